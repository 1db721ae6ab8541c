// MPEG-4 Systems descriptors (the trees of 'esds' and 'iods') and the structured MPEG-4
// decoder parameters, codec-specific type 1.
#pragma once

#include <cstdint>

#include "container/codecs/codec_specific.h"

// DecoderSpecificInfo bytes of the decoder parameters.
struct mp4sys_decoder_specific_info_t {
    uint8_t *payload; // owned
    uint32_t payload_length;
};

// The structured record of codec-specific type 1.
struct mp4sys_decoder_params_t {
    uint32_t objectTypeIndication;
    uint32_t streamType;
    uint32_t bufferSizeDB;
    uint32_t maxBitrate;
    uint32_t avgBitrate;
    mp4sys_decoder_specific_info_t *dsi; // owned, or null
};

// Replaces the parameters' DecoderSpecificInfo by a copy of `length` bytes. 0; -4 (null
// parameters or bytes, or length 0); -2 (memory; the old bytes stay).
int mp4sys_set_decoder_specific_info(mp4sys_decoder_params_t *params, const uint8_t *payload,
                                     uint32_t length);
// Frees the DecoderSpecificInfo and the record; the type-1 destructor. Null is ignored.
void mp4sys_free_decoder_params(void *params);
