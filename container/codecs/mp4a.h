// MPEG-4 audio decoder configuration: AudioSpecificConfig with the GASpecificConfig,
// MPEG_1_2_SpecificConfig and ALSSpecificConfig that the library knows, built, written,
// parsed and printed; and the MPEG-4 audio sampling-frequency table.
#pragma once

#include <cstdint>
#include <cstdio>

#include "container/common/bits.h"
#include "container/common/bytes.h"

// SBR signalling modes.
enum : uint32_t {
    MP4A_SBR_NONE = 0,
    MP4A_SBR_BACKWARD_COMPATIBLE_ABSENT = 1,
    MP4A_SBR_BACKWARD_COMPATIBLE_PRESENT = 2,
    MP4A_SBR_HIERARCHICAL = 3, // the SBR object type comes first
};

enum : uint32_t {
    MP4A_AUDIO_OBJECT_TYPE_AAC_MAIN = 1,
    MP4A_AUDIO_OBJECT_TYPE_AAC_LC = 2,
    MP4A_AUDIO_OBJECT_TYPE_AAC_SSR = 3,
    MP4A_AUDIO_OBJECT_TYPE_AAC_LTP = 4,
    MP4A_AUDIO_OBJECT_TYPE_SBR = 5,
    MP4A_AUDIO_OBJECT_TYPE_ESCAPE = 31,
    MP4A_AUDIO_OBJECT_TYPE_LAYER_1 = 32,
    MP4A_AUDIO_OBJECT_TYPE_LAYER_2 = 33,
    MP4A_AUDIO_OBJECT_TYPE_LAYER_3 = 34,
    MP4A_AUDIO_OBJECT_TYPE_ALS = 36,
};

struct mp4a_sampling_frequency_row_t {
    uint32_t lower_bound;   // the row serves frequencies from here up to the previous row's bound
    uint32_t frequency;
    uint32_t index_0_11;    // samplingFrequencyIndex limited to 0..11 (7350 carries 11)
    uint32_t doubled_index; // index of twice the frequency; 15: none
    uint32_t index;         // samplingFrequencyIndex, the row number
};
extern const mp4a_sampling_frequency_row_t mp4a_sampling_frequency_table[13];

// GASpecificConfig: `bits` holds frameLengthFlag (bit 0), dependsOnCoreCoder (1),
// coreCoderDelay (2-15), extensionFlag (16).
struct ga_specific_config_t {
    uint32_t bits;
    void *extension; // never filled
};

struct mpeg_1_2_specific_config_t {
    uint8_t extension; // 1 bit
};

struct als_specific_config_t {
    uint32_t size;  // bytes given to a builder
    uint8_t *data;  // owned copy of them
    uint32_t als_id;
    uint32_t samp_freq;
    uint32_t samples;
    uint16_t channels;
    uint8_t format_bits; // file_type (0-2), resolution (3-5), floating (6), msb_first (7)
    uint16_t frame_length;
    uint8_t random_access;
    // ra_flag (0-1), adapt_order (2), coef_table (3-4), long_term_prediction (5), max_order
    // (6-15), block_switching (16-17), bgmc_mode (18), sb_part (19), joint_stereo (20),
    // mc_coding (21), chan_config (22), chan_sort (23), crc_enabled (24), RLSLMS (25),
    // reserved (26-30), aux_data_enabled (31)
    uint32_t coding_bits;
};

struct audio_specific_config_t {
    uint32_t sbr_mode;
    uint32_t audioObjectType;
    // samplingFrequencyIndex (0-3), samplingFrequency (4-27, used with index 15),
    // channelConfiguration (28-31)
    uint32_t frequency_word;
    uint32_t extensionAudioObjectType;
    // extensionSamplingFrequencyIndex (0-3), extensionSamplingFrequency (4-27),
    // extensionChannelConfiguration (28-31)
    uint32_t extension_frequency_word;
    void *specific; // ga_specific_config_t, mpeg_1_2_specific_config_t or als_specific_config_t
};

// Field access to the packed words.
inline uint32_t mp4a_sampling_frequency_index(uint32_t word) { return word & 0xF; }
inline uint32_t mp4a_sampling_frequency(uint32_t word) { return (word >> 4) & 0xFFFFFF; }
inline uint32_t mp4a_channel_configuration(uint32_t word) { return word >> 28; }
inline uint32_t mp4a_frequency_word(uint32_t index, uint32_t frequency, uint32_t channel_configuration)
{
    return (index & 0xF) | (frequency & 0xFFFFFF) << 4 | (channel_configuration & 0xF) << 28;
}
inline uint32_t ga_frame_length_flag(const ga_specific_config_t *ga) { return ga->bits & 1; }
inline uint32_t ga_depends_on_core_coder(const ga_specific_config_t *ga) { return (ga->bits >> 1) & 1; }
inline uint32_t ga_core_coder_delay(const ga_specific_config_t *ga) { return (ga->bits >> 2) & 0x3FFF; }
inline uint32_t ga_extension_flag(const ga_specific_config_t *ga) { return (ga->bits >> 16) & 1; }
inline uint32_t als_resolution(const als_specific_config_t *als) { return (als->format_bits >> 3) & 7; }

// The AudioSpecificConfig bytes for these values (the ALS bytes are the ALSSpecificConfig of
// object type 36), their count in `length` when given; null when refused or on failure.
uint8_t *build_decoder_specific_info(uint32_t audio_object_type, uint32_t frequency,
                                     uint32_t channels, uint32_t sbr_mode, const uint8_t *als,
                                     uint32_t als_length, uint32_t *length);
// A configuration of object type 1-4, 32-34 or 36, a non-zero frequency and 1 to 6 or 8
// channels; null when refused or on failure.
audio_specific_config_t *audio_specific_config_create(uint32_t audio_object_type,
                                                      uint32_t frequency, uint32_t channels,
                                                      uint32_t sbr_mode, const uint8_t *als,
                                                      uint32_t als_length);
// Appends the bit string to the byte stream.
void audio_specific_config_write(velmor_bs_t *bs, const audio_specific_config_t *asc);
// Parses DecoderSpecificInfo bytes; null when memory runs out or the ALS part fails.
audio_specific_config_t *audio_specific_config_parse(const uint8_t *bytes, uint32_t length);
// Reads the ALSSpecificConfig fields; 0, or -2.
int als_specific_config_parse(velmor_bitstream_t *bits, audio_specific_config_t *asc);
// Releases the record with its specific configuration. Null is ignored.
void audio_specific_config_free(audio_specific_config_t *asc);
// Parses and prints; prints nothing when the bytes do not parse.
void print_audio_specific_config(FILE *fp, const uint8_t *dsi_payload, uint32_t dsi_payload_length,
                                 int indent);
void print_als_specific_config(FILE *fp, const als_specific_config_t *als, int indent);
