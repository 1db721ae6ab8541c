// HEVC (ITU-T H.265) bitstream parser of the container library: NAL units, parameter sets,
// SEI, slice segment headers and picture analysis of an Annex B stream, and the 'hvcC'
// configuration record.
#pragma once

#include "container/codecs/nalu.h"
#include "container/core/box/box.h"

#include <cstdint>
#include <cstdio>

struct isom_codec_specific_t;

enum {
    HEVC_NALU_TYPE_TRAIL_N = 0,
    HEVC_NALU_TYPE_RADL_N = 6,
    HEVC_NALU_TYPE_RADL_R = 7,
    HEVC_NALU_TYPE_RASL_N = 8,
    HEVC_NALU_TYPE_RASL_R = 9,
    HEVC_NALU_TYPE_BLA_W_LP = 16,
    HEVC_NALU_TYPE_BLA_W_RADL = 17,
    HEVC_NALU_TYPE_BLA_N_LP = 18,
    HEVC_NALU_TYPE_IDR_W_RADL = 19,
    HEVC_NALU_TYPE_IDR_N_LP = 20,
    HEVC_NALU_TYPE_CRA = 21,
    HEVC_NALU_TYPE_VPS = 32,
    HEVC_NALU_TYPE_SPS = 33,
    HEVC_NALU_TYPE_PPS = 34,
    HEVC_NALU_TYPE_AUD = 35,
    HEVC_NALU_TYPE_EOS = 36,
    HEVC_NALU_TYPE_EOB = 37,
    HEVC_NALU_TYPE_PREFIX_SEI = 39,
    HEVC_NALU_TYPE_SUFFIX_SEI = 40,
    HEVC_NALU_TYPE_NONE = 64, // no valid header
};

struct hevc_nalu_header_t {
    uint32_t forbidden_zero_bit : 1;
    uint32_t nal_unit_type : 7;
    uint32_t nuh_layer_id : 6;
    uint32_t TemporalId : 3;
    uint32_t length : 15; // always 2
};

struct hevc_ptl_common_t {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    uint32_t profile_compatibility_flags; // flag j in bit 31 - j
    uint8_t progressive_source_flag;
    uint8_t interlaced_source_flag;
    uint8_t non_packed_constraint_flag;
    uint8_t frame_only_constraint_flag;
    uint64_t reserved_44bits;
    uint8_t level_idc;
};

struct hevc_ptl_t {
    hevc_ptl_common_t general;
    hevc_ptl_common_t sub_layer[6];
};

struct hevc_hrd_t {
    uint8_t CpbDpbDelaysPresentFlag;
    uint8_t sub_pic_hrd_params_present_flag;
    uint8_t du_cpb_removal_delay_increment_length;
    uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag;
    uint8_t dpb_output_delay_du_length;
    uint8_t au_cpb_removal_delay_length;
    uint8_t dpb_output_delay_length;
    uint8_t fixed_pic_rate_general_flag[7];
    uint16_t elemental_duration_in_tc[7];
};

struct hevc_vps_t {
    uint8_t present;
    uint8_t video_parameter_set_id;
    uint8_t vps_max_sub_layers_minus1;
    uint8_t vps_temporal_id_nesting_flag;
    uint8_t vps_timing_info_present_flag;
    uint8_t frame_field_info_present_flag;
    uint16_t vps_num_hrd_parameters;
    hevc_ptl_t ptl;
    hevc_hrd_t hrd[2];
};

struct hevc_st_rps_t {
    uint8_t NumNegativePics;
    uint8_t NumPositivePics;
    uint8_t NumDeltaPocs;
    uint8_t UsedByCurrPicS0[16];
    uint8_t UsedByCurrPicS1[16];
    int32_t DeltaPocS0[16];
    int32_t DeltaPocS1[16];
};

struct hevc_ratio_t {
    uint32_t n;
    uint32_t d;
};

struct hevc_crop_t {
    hevc_ratio_t top;
    hevc_ratio_t left;
    hevc_ratio_t bottom;
    hevc_ratio_t right;
};

struct hevc_vui_t {
    uint8_t present;
    uint16_t sar_width;
    uint16_t sar_height;
    uint8_t video_full_range_flag;
    uint8_t colour_description_present_flag;
    uint8_t colour_primaries;
    uint8_t transfer_characteristics;
    uint8_t matrix_coeffs;
    uint8_t field_seq_flag;
    uint8_t frame_field_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint16_t min_spatial_segmentation_idc;
    hevc_crop_t def_disp_win_offset;
    hevc_hrd_t hrd;
};

struct hevc_sps_t {
    uint8_t present;
    uint8_t video_parameter_set_id;
    uint8_t sps_max_sub_layers_minus1;
    uint8_t sps_temporal_id_nesting_flag;
    hevc_ptl_t ptl;
    uint8_t seq_parameter_set_id;
    uint8_t chroma_format_idc;
    uint8_t separate_colour_plane_flag;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint8_t log2_max_pic_order_cnt_lsb;
    uint8_t num_short_term_ref_pic_sets;
    uint8_t long_term_ref_pics_present_flag;
    uint8_t num_long_term_ref_pics_sps;
    uint8_t sps_temporal_mvp_enabled_flag;
    uint32_t cropped_width;
    uint32_t cropped_height;
    uint32_t PicWidthInCtbsY;
    uint32_t PicHeightInCtbsY;
    uint64_t PicSizeInCtbsY;
    hevc_st_rps_t st_rps[65]; // 64 coded in the SPS, one more for a slice's own set
    hevc_vui_t vui;
};

struct hevc_pps_t {
    uint8_t present;
    uint8_t pic_parameter_set_id;
    uint8_t seq_parameter_set_id;
    uint8_t dependent_slice_segments_enabled_flag;
    uint8_t output_flag_present_flag;
    uint8_t num_extra_slice_header_bits;
    uint8_t tiles_enabled_flag;
    uint8_t entropy_coding_sync_enabled_flag;
    uint32_t num_tile_columns_minus1;
    uint32_t num_tile_rows_minus1;
    uint64_t column_capacity; // bytes allocated at colWidth
    uint64_t row_capacity;    // bytes allocated at rowHeight
    uint32_t *colWidth;       // owned; colBd follows the widths
    uint32_t *colBd;
    uint32_t *rowHeight;      // owned; rowBd follows the heights
    uint32_t *rowBd;
};

struct hevc_sei_t {
    uint8_t pic_timing_present;
    uint8_t pic_struct;
    uint8_t recovery_point_present;
    uint8_t broken_link_flag;
    int32_t recovery_poc_cnt;
};

struct hevc_slice_info_t {
    uint8_t present;
    uint8_t nal_unit_type;
    uint8_t TemporalId;
    uint8_t slice_type; // 0 B, 1 P, 2 I
    uint8_t video_parameter_set_id;
    uint8_t seq_parameter_set_id;
    uint8_t pic_parameter_set_id;
    uint8_t first_slice_segment_in_pic_flag;
    uint8_t dependent_slice_segment_flag;
    uint64_t slice_segment_address;
    int32_t pic_order_cnt_lsb;
};

enum {
    HEVC_PICTURE_TYPE_I = 0,
    HEVC_PICTURE_TYPE_I_P = 1,
    HEVC_PICTURE_TYPE_I_P_B = 2,
    HEVC_PICTURE_TYPE_NONE = 6,
};

struct hevc_picture_info_t {
    uint32_t type;
    uint8_t irap;
    uint8_t idr;
    uint8_t broken_link;
    uint8_t radl;
    uint8_t rasl;
    uint8_t sublayer_nonreference;
    uint8_t closed_rap;
    uint8_t random_accessible;
    uint8_t TemporalId;
    uint8_t intra;
    uint8_t field_coded;
    uint8_t pic_parameter_set_id;
    uint8_t independent;
    uint8_t delta; // display duration in field periods
    uint16_t pic_order_cnt_lsb;
    int32_t poc_msb;  // order-count values the importer derives
    int32_t poc;
    int32_t tid0_poc;
    int32_t recovery_poc_cnt;
};

// 'hvcC' parameter-set arrays, by index.
enum {
    HEVC_ARRAY_VPS = 0,
    HEVC_ARRAY_SPS = 1,
    HEVC_ARRAY_PPS = 2,
    HEVC_ARRAY_PREFIX_SEI = 3,
    HEVC_ARRAY_SUFFIX_SEI = 4,
    HEVC_ARRAY_COUNT = 5,
};

struct hevc_param_set_array_t {
    uint8_t array_completeness;
    uint8_t NAL_unit_type;
    velmor_entry_list_t list; // param_set_entry_t
};

// 'hvcC' (HEVCDecoderConfigurationRecord), codec-specific type 3.
struct hevc_specific_params_t {
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags; // low 48 bits
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;
    uint8_t parallelismType;
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t lengthSizeMinusOne;
    hevc_param_set_array_t *parameter_arrays; // five; null until needed; owned
};

struct hevc_access_unit_t {
    uint8_t *data;            // buffer 1 of the bank
    uint8_t *incomplete_data; // buffer 2
    uint32_t length;
    uint32_t incomplete_length;
    uint32_t number;
    uint8_t TemporalId; // of the finished access unit
};

struct hevc_parse_state_t {
    hevc_specific_params_t config;
    hevc_specific_params_t next_config;
    uint64_t importer_slot;
    velmor_entry_list_t vps_list;
    velmor_entry_list_t sps_list;
    velmor_entry_list_t pps_list;
    hevc_vps_t active_vps;
    hevc_sps_t active_sps;
    hevc_pps_t active_pps; // shares the stored PPS's tile arrays
    hevc_sei_t sei;
    hevc_slice_info_t slice;
    hevc_access_unit_t access_unit;
    hevc_picture_info_t picture;
    uint8_t previous_nal_unit_type;
    uint8_t config_pending;
    uint8_t start_of_sequence; // the next IRAP picture begins a coded video sequence
    velmor_bitstream_t *bits;
    velmor_buffer_bank_t *bank;
    uint8_t *rbsp; // buffer 0
};

// The size of each scratch buffer of a parse state, the longest unit its parsers take.
constexpr uint32_t HEVC_BUFFER_SIZE = 0x10000;

// Parse state. `buffer_size` below HEVC_BUFFER_SIZE suits a caller that makes room for each
// unit before parsing it (importer_reserve_nal_buffers).
int hevc_parse_state_init(hevc_parse_state_t *info, uint32_t buffer_size = HEVC_BUFFER_SIZE);
void hevc_parse_state_cleanup(hevc_parse_state_t *info);

// NAL units.
int64_t hevc_find_next_nal_unit(velmor_bs_t *bs, hevc_nalu_header_t *header,
                                uint64_t *start_code_length, uint64_t *trailing_zero_bytes);
int hevc_parse_nal_header(velmor_bs_t *bs, hevc_nalu_header_t *header, int long_start_code);

// Stored parameter sets by id.
hevc_vps_t *hevc_get_vps(velmor_entry_list_t *vps_list, uint8_t id);
hevc_sps_t *hevc_get_sps(velmor_entry_list_t *sps_list, uint8_t id);
hevc_pps_t *hevc_get_pps(velmor_entry_list_t *pps_list, uint8_t id);
int hevc_activate_vps(hevc_parse_state_t *info, uint8_t id);

// Syntax structures.
void hevc_parse_profile_tier_level(velmor_bitstream_t *bits, hevc_ptl_t *ptl,
                                   int maxNumSubLayersMinus1);
void hevc_parse_hrd_parameters(velmor_bitstream_t *bits, hevc_hrd_t *hrd,
                               int commonInfPresentFlag, int maxNumSubLayersMinus1);
int hevc_parse_st_ref_pic_set(velmor_bitstream_t *bits, hevc_sps_t *sps, int stRpsIdx);

// Parameter sets. `payload` follows the two header bytes; `rbsp` holds at least `length`
// bytes. The parse functions store nothing; the store functions keep the set by id and
// activate it.
int hevc_parse_vps(velmor_bitstream_t *bits, hevc_vps_t *vps, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length);
int hevc_parse_sps(velmor_bitstream_t *bits, hevc_sps_t *sps, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length);
int hevc_parse_pps(velmor_bitstream_t *bits, hevc_pps_t *pps, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length);
int hevc_store_vps(hevc_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length);
int hevc_store_sps(hevc_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length);
int hevc_store_pps(hevc_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length);
int hevc_alloc_tile_arrays(hevc_pps_t *pps, uint64_t columns, uint64_t rows);
void hevc_free_pps(void *pps);
int hevc_get_vps_id(const uint8_t *payload, uint32_t length, uint8_t *id);
int hevc_get_sps_id(const uint8_t *payload, uint32_t length, uint8_t *id);
int hevc_get_pps_id(const uint8_t *payload, uint32_t length, uint8_t *id);

// SEI, slices and pictures.
int hevc_parse_sei(velmor_bitstream_t *bits, hevc_vps_t *vps, hevc_sps_t *sps, hevc_sei_t *sei,
                   hevc_nalu_header_t *header, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length);
int hevc_parse_slice_segment_header(hevc_parse_state_t *info, hevc_nalu_header_t *header,
                                    uint8_t *rbsp, const uint8_t *payload, uint32_t length);
int hevc_starts_new_picture(hevc_parse_state_t *info, hevc_slice_info_t *slice,
                            hevc_slice_info_t *prev_slice);
uint64_t hevc_ctb_addr_rs_to_ts(hevc_sps_t *sps, hevc_pps_t *pps, uint64_t ctbAddrRs,
                                uint64_t *tile_index);
void hevc_set_picture_info(hevc_parse_state_t *info, hevc_picture_info_t *picture,
                           hevc_slice_info_t *slice, hevc_sps_t *sps, hevc_sei_t *sei);
void hevc_update_picture_info(hevc_parse_state_t *info, hevc_picture_info_t *picture,
                              hevc_slice_info_t *slice);

// 'hvcC'.
hevc_param_set_array_t *hevc_param_arrays_create(void);
int hevc_ensure_param_arrays(hevc_specific_params_t *param);
void hevc_param_arrays_destroy(hevc_specific_params_t *param);
void hevc_free_specific_params(void *param);
uint8_t *hevc_build_hvcc_box(hevc_specific_params_t *param, uint32_t *size);
// Codec-specific record plumbing (type 3): the parser from an unstructured record's box
// bytes into a structured record, and the deep copy between two structured records.
int hevc_hvcc_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int hevc_copy_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
// The body of the 'hvcC' parser: whole box bytes into a structured record.
int hevc_parse_hvcc_bytes(hevc_specific_params_t *param, const uint8_t *data, uint32_t size);
// Deep copy of the fields and of the parameter sets in use. 0 or -2.
int hevc_copy_specific_params(hevc_specific_params_t *dst, const hevc_specific_params_t *src);
int hevc_print_hvcc_box(FILE *fp, velmor_file_t *file, isom_box_t *box, int level);
velmor_entry_t *hevc_find_param_set(hevc_specific_params_t *param, int array_index, uint8_t id);
int hevc_check_sps_compatibility(velmor_bitstream_t *bits, uint8_t *buffer,
                                 hevc_specific_params_t *param, const uint8_t *nalu,
                                 uint32_t length, velmor_entry_list_t *sps_list);
int hevc_check_param_set_appendable(hevc_specific_params_t *param, int array_index,
                                    const uint8_t *nalu, uint32_t length);
int hevc_append_param_set(hevc_specific_params_t *param, int array_index, const uint8_t *nalu,
                          uint32_t length);
int hevc_update_param_set(hevc_parse_state_t *info, int kind, const uint8_t *nalu,
                          uint32_t length);
int hevc_move_param_sets(hevc_specific_params_t *dst, hevc_specific_params_t *src,
                         int array_index);
