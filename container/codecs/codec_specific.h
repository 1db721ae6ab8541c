// Codec-specific records: one configuration item of a sample description (a decoder
// configuration box such as 'avcC' or 'esds', or a small sample-entry extension such as 'btrt'),
// held either parsed (structured form) or as the complete box bytes (unstructured form).
// A summary's `codec_specific` list owns its records; isom_codec_specific_destroy is that
// list's eliminator.
//
// Each codec with a structured record of its own plugs into the dispatch here through one
// constant hooks record, defined in that codec's file (size, release, copy, parser, builder):
//   type 1 'esds'  isom_mp4sys_specific_hooks  codecs/mp4sys.cpp
//   type 2 'avcC'  isom_h264_specific_hooks    codecs/h264 (h264_free_specific_params,
//                                              h264_copy_record, h264_avcc_box_to_record,
//                                              h264_build_avcc_box)
//   type 3 'hvcC'  isom_hevc_specific_hooks    codecs/hevc (hevc_free_specific_params,
//                                              hevc_copy_record, hevc_hvcc_box_to_record,
//                                              hevc_build_hvcc_box)
//   type 4 'dvc1'  isom_vc1_specific_hooks     codecs/vc1 (vc1_free_specific_params,
//                                              vc1_copy_record, vc1_dvc1_box_to_record,
//                                              vc1_build_dvc1_box)
//   type 5 'dac3'  isom_ac3_specific_hooks     codecs/a52 (plain free, field copy,
//                                              ac3_dac3_box_to_record, ac3_build_dac3_box)
//   type 6 'dec3'  isom_eac3_specific_hooks    codecs/a52 (plain free, field copy,
//                                              eac3_dec3_box_to_record, eac3_build_dec3_box)
//   type 7 'ddts'  isom_dts_specific_hooks     codecs/dts (dts_record_free; a copy that gives
//                                              the destination its own extension bytes through
//                                              dts_append_extension_bytes; dts_import_ddts,
//                                              dts_export_ddts)
//   type 8 'alac'  isom_alac_specific_hooks    codecs/alac (plain free, field copy,
//                                              alac_alac_box_to_record, alac_build_alac_box)
// Types 9 to 23 are the small extensions defined below and handled in codec_specific.cpp.
#pragma once

#include <cstdint>

#include "container/core/box/box_types.h"

enum : uint32_t {
    VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED = 0,
    VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED = 1,
};

enum : uint32_t {
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN = 0, // kept only as bytes ('damr', unmapped fourccs)
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG = 1,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264 = 2,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC = 3,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1 = 4,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3 = 5,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3 = 6,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS = 7,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC = 8,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_SAMPLE_SCALE = 9,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE = 10,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_RTP_HINT = 11,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_VIDEO_COMMON = 12,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_COMMON = 13,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS = 14,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_DECOMPRESSION_PARAMETERS = 15, // 'wave', bytes only
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO = 16,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_PIXEL_FORMAT = 17,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_SIGNIFICANT_BITS = 18,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_GAMMA_LEVEL = 19,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_CONTENT_LIGHT_LEVEL = 20,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_MASTERING_DISPLAY = 21,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT = 22,
    VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER = 23,
};

struct isom_codec_specific_t {
    uint32_t type;   // VELMOR_CODEC_SPECIFIC_DATA_TYPE_*
    uint32_t format; // VELMOR_CODEC_SPECIFIC_FORMAT_*
    union {
        void *structured;      // the type's structured record
        uint8_t *unstructured; // one whole box: size, fourcc, [64-bit size], payload
    } data;
    uint32_t size;                 // unstructured: bytes in data; structured: record size, 0 if none
    void (*destruct)(void *data);  // releases data; called only when both are set
};

// LPCM format flags of QuickTime sound descriptions (type 14).
enum : uint32_t {
    QT_LPCM_FORMAT_FLAG_FLOAT = 0x01,       // else integer
    QT_LPCM_FORMAT_FLAG_BIG_ENDIAN = 0x02,  // else little-endian
    QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER = 0x04,
    QT_LPCM_FORMAT_FLAG_PACKED = 0x08,
    QT_LPCM_FORMAT_FLAG_ALIGNED_HIGH = 0x10, // else aligned low
    QT_LPCM_FORMAT_FLAG_NON_INTERLEAVED = 0x20,
};

// Structured records of types 9 to 23.

struct sample_scale_params_t { // 'stsl'
    uint8_t constraint_flag;
    uint32_t scale_method; // 8 bits
    int16_t display_center_x;
    int16_t display_center_y;
};

struct bitrate_params_t { // 'btrt'
    uint32_t bufferSizeDB;
    uint32_t maxBitrate;
    uint32_t avgBitrate;
};

struct rtp_hint_common_params_t {
    uint32_t timescale;     // 'tims'
    int32_t time_offset;    // 'tsro'
    uint8_t timestamp_sync; // 'tssy'
};

struct qt_video_common_params_t {
    int16_t revision_level;
    uint32_t vendor;
    uint32_t temporalQuality;
    uint32_t spatialQuality;
    uint32_t horizresolution; // 16.16
    uint32_t vertresolution;  // 16.16
    uint32_t dataSize;
    uint16_t frame_count;
    int16_t color_table_ID;
    uint32_t ctSeed;
    uint16_t ctFlags;
    uint16_t ctSize;
    isom_color_table_entry_t ctTable[256];
};

struct qt_audio_common_params_t {
    int16_t revision_level;
    uint32_t vendor;
    int32_t compression_ID; // the entry's signed 16-bit value
};

struct qt_format_flags_params_t {
    uint32_t format_flags; // QT_LPCM_FORMAT_FLAG_*
};

struct field_info_params_t { // 'fiel'
    uint32_t fields; // 8 bits
    uint32_t detail; // 8 bits
};

struct pixel_format_params_t { // 'cspc'
    uint32_t pixel_format;
};

struct significant_bits_params_t { // 'sgbt'
    uint8_t significantBits;
};

struct gamma_level_params_t { // 'gama'
    uint32_t level; // 16.16
};

struct content_light_level_params_t { // 'clli'
    uint16_t max_content_light_level;
    uint16_t max_pic_average_light_level;
};

struct mastering_display_params_t { // 'mdcv'
    uint16_t display_primaries_g_x;
    uint16_t display_primaries_g_y;
    uint16_t display_primaries_b_x;
    uint16_t display_primaries_b_y;
    uint16_t display_primaries_r_x;
    uint16_t display_primaries_r_y;
    uint16_t white_point_x;
    uint16_t white_point_y;
    uint32_t max_display_mastering_luminance;
    uint32_t min_display_mastering_luminance;
};

struct channel_layout_params_t { // 'chan'; channel descriptions are not carried
    uint32_t channelLayoutTag;
    uint32_t channelBitmap;
};

struct global_header_params_t { // 'glbl'
    uint32_t header_size;
    uint8_t *header_data; // owned; null when header_size is 0; freed by isom_free_buffer_entry
};

// What a codec provides for its structured record. Function shapes are exact: a codec whose
// functions take its own record type wraps them rather than casting the pointers.
struct isom_codec_specific_hooks_t {
    uint32_t size;                // bytes of the structured record; 0: the type has no storage
    void (*destruct)(void *data); // releases the record and what it owns; null: free()
    // Deep copy between two structured records of the type, both with storage; null: every
    // byte is copied. 0 or a negative code.
    int (*copy)(isom_codec_specific_t *dst, isom_codec_specific_t *src);
    // Box bytes (unstructured `src`) into the structured `dst`; null: no parser. 0, -2, -3.
    int (*parse)(isom_codec_specific_t *dst, isom_codec_specific_t *src);
    // New box bytes from the structured record, their count stored in `size`; null on failure.
    // Null hook: the type cannot be turned into bytes.
    uint8_t *(*build)(void *structured, uint32_t *size);
};

extern const isom_codec_specific_hooks_t isom_mp4sys_specific_hooks;
extern const isom_codec_specific_hooks_t isom_h264_specific_hooks;
extern const isom_codec_specific_hooks_t isom_hevc_specific_hooks;
extern const isom_codec_specific_hooks_t isom_vc1_specific_hooks;
extern const isom_codec_specific_hooks_t isom_ac3_specific_hooks;
extern const isom_codec_specific_hooks_t isom_eac3_specific_hooks;
extern const isom_codec_specific_hooks_t isom_dts_specific_hooks;
extern const isom_codec_specific_hooks_t isom_alac_specific_hooks;

// A new record of that type and form: structured storage by type (zero-filled), or an empty
// unstructured record. Null when memory runs out.
isom_codec_specific_t *isom_codec_specific_create(uint32_t type, uint32_t format);
// Gives a structured record its storage by type. 0, or -2 (`size` 0, no destructor).
int isom_codec_specific_alloc(isom_codec_specific_t *specific);
// Releases the data through `destruct`, then the record. Null is ignored.
void isom_codec_specific_destroy(isom_codec_specific_t *specific);
// Copies the structured contents of `src` into `dst` (same type, both with storage). 0; -1
// for a type that cannot be copied; -2 (memory); or the codec's own copy result.
int isom_codec_specific_copy(isom_codec_specific_t *dst, isom_codec_specific_t *src);
// A new record equal to `src` in type, form, contents and size, or null.
isom_codec_specific_t *isom_codec_specific_duplicate(isom_codec_specific_t *src);
// A new record holding `src` in the form asked for (a duplicate for its own form), or null.
// `src` is left unchanged.
isom_codec_specific_t *isom_codec_specific_convert(isom_codec_specific_t *src, uint32_t format);
// The type of an extension box fourcc, or 0 ('wave' is not mapped).
uint32_t isom_codec_specific_kind(uint32_t fourcc);

// Parsers of 'glbl' (type 23) and 'chan' (type 22): structured `dst`, unstructured `src`.
// 0; -3 for box bytes that are too short or whose size field differs from `src->size`; -2.
int isom_parse_global_header(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int isom_parse_channel_layout(isom_codec_specific_t *dst, isom_codec_specific_t *src);
