// Apple Lossless: the 'alac' configuration box in structured form, its box bytes and its
// structure printer.
#pragma once

#include <cstdint>
#include <cstdio>

struct velmor_root_t;
struct isom_box_t;
struct isom_codec_specific_t;

// compatibleVersion, pb, mb, kb and maxRun are not kept: the builder writes their usual values.
struct alac_specific_params_t {
    uint32_t frameLength;
    uint8_t bitDepth;
    uint8_t numChannels;
    uint32_t maxFrameBytes;
    uint32_t avgBitrate;
    uint32_t sampleRate;
};

// The 36 box bytes in a new allocation (36 stored when `size` is given); null for memory.
uint8_t *alac_build_alac_box(const alac_specific_params_t *params, uint32_t *size);
// 'alac' box bytes into the record; 0, or -3 for bytes that are no valid 'alac' box.
int alac_parse_alac_bytes(alac_specific_params_t *params, const uint8_t *data, uint64_t size);
// The record conversion's parser of type-8 records.
int alac_alac_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int alac_print_alac_box(FILE *fp, velmor_root_t *root, isom_box_t *box, int level);
