// DTS: the 'ddts' configuration record with its box bytes, structure dump and the codec type
// it implies, and the frame-header parsers of the core and extension substreams from which
// the elementary-stream importer derives that record.
#pragma once

#include <cstdint>
#include <cstdio>

#include "container/core/box/box.h"

struct velmor_bitstream_t;
struct velmor_root_t;
struct isom_codec_specific_t;

#define DTS_MAX_STREAM_CONSTRUCTION 21

// Coding components, as bits of the StreamConstruction table and of dts_info_t::flags.
enum : uint32_t {
    DTS_CORE_SUBSTREAM_CORE = 0x001,
    DTS_CORE_SUBSTREAM_XXCH = 0x002,
    DTS_CORE_SUBSTREAM_X96 = 0x004,
    DTS_CORE_SUBSTREAM_XCH = 0x008,
    DTS_EXT_SUBSTREAM_CORE = 0x010,
    DTS_EXT_SUBSTREAM_XBR = 0x020,
    DTS_EXT_SUBSTREAM_XXCH = 0x040,
    DTS_EXT_SUBSTREAM_X96 = 0x080,
    DTS_EXT_SUBSTREAM_LBR = 0x100,
    DTS_EXT_SUBSTREAM_XLL = 0x200,
};

// The bytes that follow the fixed fields of a 'ddts' box.
struct dts_reserved_box_t {
    uint32_t length;
    uint8_t *data; // owned
};

struct dts_specific_params_t {
    uint32_t DTSSamplingFrequency; // Hz
    uint32_t maxBitrate;           // bit/s
    uint32_t avgBitrate;           // bit/s
    uint8_t pcmSampleDepth;        // 16 or 24
    uint8_t FrameDuration;         // 512 << code samples
    uint8_t StreamConstruction;    // 0 to DTS_MAX_STREAM_CONSTRUCTION
    uint8_t CoreLFEPresent;
    uint8_t CoreLayout;            // 6 bits; 31: see ChannelLayout
    uint16_t CoreSize;             // 14 bits: core frame size less one; 0 without a core
    uint8_t StereoDownmix;
    uint8_t RepresentationType;    // 3 bits
    uint16_t ChannelLayout;        // speaker mask
    uint8_t MultiAssetFlag;
    uint8_t LBRDurationMod;
    dts_reserved_box_t *reserved_box; // owned; null without reserved bytes
};

// The coding components a StreamConstruction value stands for; 0 above the table.
uint32_t dts_stream_construction_components(uint8_t stream_construction);

// Appends `n` bytes to the reserved bytes. 0; -4 for no bytes; -2 for memory (what was there
// stays).
int dts_append_extension_bytes(dts_specific_params_t *param, const uint8_t *bytes, uint32_t n);
// Frees the reserved bytes and the record; null is ignored.
void dts_record_free(dts_specific_params_t *param);
// New 'ddts' box bytes (their count stored when `size` is given), or null.
uint8_t *dts_export_ddts(const dts_specific_params_t *param, uint32_t *size);
// 'ddts' box bytes into the record: 0, -3 for a short or mis-sized box, or the append's code.
int dts_parse_ddts_bytes(dts_specific_params_t *param, const uint8_t *data, uint64_t size);
// The codec type ('dtsc', 'dtsh', 'dtsl', 'dtse' or 'dtsx') of an entry with this record.
isom_type_tag_t dts_get_codec_type(const dts_specific_params_t *param);
// The record conversion's parser of type-7 records: 0, -3, or the append's code.
int dts_import_ddts(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int dts_print_ddts(FILE *fp, velmor_root_t *root, isom_box_t *box, int level);

struct dts_xxch_info_t {
    uint16_t size; // bytes, from an asset descriptor
    uint16_t speaker_layout;
    uint8_t extra_speakers; // bits 27 to 25 of the speaker masks read
};

struct dts_core_info_t {
    uint32_t sampling_frequency;
    uint32_t frame_duration; // samples
    uint16_t frame_size;     // bytes
    uint16_t speaker_layout; // ChannelLayout bits
    uint8_t channel_arrangement; // AMODE
    uint8_t extension_audio_id;  // EXT_AUDIO_ID
    uint8_t pcm_resolution;      // bits
    dts_xxch_info_t xxch;
};

struct dts_xll_info_t {
    uint32_t size; // bytes; the 20-bit size form does not fit 16 bits
    uint16_t speaker_layout;
    uint32_t sampling_frequency;
    uint32_t frame_duration;
    uint8_t pcm_resolution;
    uint8_t stereo_downmix;
    uint8_t extra_speakers;
    uint8_t dxpb; // the signature 02 00 08 50 follows the XLL data
};

struct dts_lbr_info_t {
    uint16_t size; // bytes, as coded
    uint16_t speaker_layout;
    uint32_t sampling_frequency;
    uint32_t frame_duration;
    uint8_t stereo_downmix;
    uint8_t duration_modifier;
    uint8_t pcm_resolution;
};

struct dts_asset_info_t {
    uint32_t size; // bytes
    uint16_t speaker_mask;
    uint8_t one_to_one;
    uint8_t representation_type;
    uint8_t coding_mode;
    uint32_t extension_mask;
    dts_core_info_t core; // its xxch holds the asset's XXCH component
    dts_xll_info_t xll;
    dts_lbr_info_t lbr;
    uint16_t xbr_size;
    uint16_t x96_size;
    uint16_t aux_size;
};

struct dts_exss_info_t {
    uint32_t max_sample_rate;
    uint32_t frame_duration;
    uint8_t asset_size_bits; // 16 or 20
    uint8_t static_fields_present;
    uint8_t mix_metadata_enabled;
    uint8_t num_mix_out_configs;
    uint8_t mix_out_channels[4];
    uint8_t num_presentations;
    uint8_t num_assets;
    uint8_t active_exss_mask[8];
    uint8_t active_asset_mask[8][4];
    uint8_t bc_core_present[8];
    uint8_t bc_core_exss_index[8];
    uint8_t bc_core_asset_index[8];
    uint8_t stereo_downmix;
    uint8_t bit_resolution;
    dts_asset_info_t assets[8];
};

// The importer allocates it zero-filled and embeds it at the start of its own record.
struct dts_info_t {
    uint32_t substream_type; // 1 core, 2 extension (kept by the importer)
    uint32_t flags;          // coding components seen
    dts_specific_params_t ddts_param;
    dts_core_info_t core; // the last core frame header of the core substream
    dts_exss_info_t exss[4];
    uint8_t ddts_param_initialized;
    uint8_t exss_index;
    uint8_t exss_count;
    uint32_t frame_duration;
    uint32_t frame_size; // bytes of the substream frame just parsed
    velmor_bitstream_t *bits; // over the importer's byte stream
};

// 1 for a core substream sync at the read position, 2 for an extension substream, else 0.
int dts_detect_substream_type(dts_info_t *info);
// The extension substream index at the read position; -3 when fewer than six bytes remain.
int dts_get_extension_index(dts_info_t *info, uint8_t *index);
// One frame header with its components. 0, -3 (invalid) or -1 (stream error).
int dts_parse_core_substream(dts_info_t *info);
int dts_parse_extension_substream(dts_info_t *info);
// Pieces of the two above; `position` is the running bit position within the substream.
int dts_parse_core_header(dts_info_t *info, uint64_t *position, dts_core_info_t *core);
int dts_parse_xxch(dts_info_t *info, uint64_t *position, dts_xxch_info_t *xxch);
int dts_parse_lbr(dts_info_t *info, uint64_t *position, dts_asset_info_t *asset);
int dts_parse_xll(dts_info_t *info, uint64_t *position, dts_asset_info_t *asset);
int dts_parse_asset_descriptor(dts_info_t *info, uint64_t *position);
void dts_parse_asset_xll(velmor_bitstream_t *bits, uint32_t *size, uint32_t size_bits,
                         uint64_t *position);

// ChannelLayout bits of an XXCH or XLL speaker activity mask.
uint16_t dts_speaker_mask_to_layout(uint32_t mask);
// Speakers of a ChannelLayout-style mask: pairs count twice.
uint32_t dts_speaker_count(uint32_t mask);
// The largest number of speakers any presentation uses.
uint32_t dts_max_channel_count(dts_info_t *info);
// Derives `ddts_param` once.
void dts_update_specific_record(dts_info_t *info);
