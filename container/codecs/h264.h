// H.264 (ISO/IEC 14496-10) bitstream parser of the container library: the parse state of the
// elementary-stream importer, NAL-unit search, sequence and picture parameter sets, slice
// headers, SEI, picture order counts and picture types; and the 'avcC' configuration record.
#pragma once

#include "container/codecs/nalu.h"
#include "container/core/box/box.h"

#include <cstdint>
#include <cstdio>

struct isom_codec_specific_t;

// 'avcC' (AVCDecoderConfigurationRecord), codec-specific type 2.
struct h264_specific_params_t {
    uint8_t AVCProfileIndication;
    uint8_t profile_compatibility;
    uint8_t AVCLevelIndication;
    uint8_t lengthSizeMinusOne; // 0, 1 or 3
    uint8_t chroma_format;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    struct h264_param_set_lists_t *parameter_sets; // owned; may be null
};

// Parameter-set lists of an 'avcC', indexed by list type.
enum {
    H264_PARAMETER_SET_TYPE_SPS = 0,
    H264_PARAMETER_SET_TYPE_PPS = 1,
    H264_PARAMETER_SET_TYPE_SPSEXT = 2,
};
struct h264_param_set_lists_t {
    velmor_entry_list_t sps_list;    // nal_unit_type 7
    velmor_entry_list_t pps_list;    // nal_unit_type 8
    velmor_entry_list_t spsext_list; // nal_unit_type 13
};

struct h264_nalu_header_t {
    uint32_t forbidden_zero_bit : 1;
    uint32_t nal_ref_idc : 2;
    uint32_t nal_unit_type : 5;
    uint8_t length; // header bytes: 1, or 0 after a failed search
};

struct h264_hrd_t {
    uint8_t present;
    uint8_t CpbDpbDelaysPresentFlag;
    uint8_t cpb_removal_delay_length;
    uint8_t dpb_output_delay_length;
};

struct h264_sps_t {
    uint8_t present;
    uint8_t profile_idc;
    uint8_t constraint_set_flags;
    uint8_t level_idc;
    uint8_t seq_parameter_set_id;
    uint8_t chroma_format_idc;
    uint8_t separate_colour_plane_flag;
    uint8_t ChromaArrayType;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint8_t log2_max_frame_num;
    uint8_t pic_order_cnt_type;
    uint8_t delta_pic_order_always_zero_flag;
    uint8_t num_ref_frames_in_pic_order_cnt_cycle;
    uint8_t frame_mbs_only_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t offset_for_ref_frame[255];
    int64_t ExpectedDeltaPerPicOrderCntCycle;
    uint32_t max_num_ref_frames;
    uint32_t MaxFrameNum;
    uint32_t log2_max_pic_order_cnt_lsb;
    uint32_t MaxPicOrderCntLsb;
    uint32_t PicSizeInMapUnits;
    uint32_t cropped_width;
    uint32_t cropped_height;
    uint16_t sar_width;
    uint16_t sar_height;
    uint8_t video_full_range_flag;
    uint8_t colour_primaries;
    uint8_t transfer_characteristics;
    uint8_t matrix_coefficients;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint8_t fixed_frame_rate_flag;
    uint8_t pic_struct_present_flag;
    h264_hrd_t hrd;
};

struct h264_pps_t {
    uint8_t present;
    uint8_t pic_parameter_set_id;
    uint8_t seq_parameter_set_id;
    uint8_t entropy_coding_mode_flag;
    uint8_t bottom_field_pic_order_in_frame_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t slice_group_map_type;
    uint8_t num_ref_idx_l0_default_active_minus1;
    uint8_t num_ref_idx_l1_default_active_minus1;
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_idc;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint32_t SliceGroupChangeRate;
};

struct h264_slice_info_t {
    uint8_t present;
    uint8_t slice_id;
    uint8_t slice_type; // 0 P, 1 B, 2 I, 3 SP, 4 SI
    uint8_t pic_order_cnt_type;
    uint8_t nal_ref_idc;
    uint8_t IdrPicFlag;
    uint8_t seq_parameter_set_id;
    uint8_t pic_parameter_set_id;
    uint8_t field_pic_flag;
    uint8_t bottom_field_flag;
    uint8_t has_mmco5;
    uint8_t has_redundancy;
    uint16_t idr_pic_id;
    uint32_t frame_num;
    int32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
};

enum {
    H264_SLICE_TYPE_P = 0,
    H264_SLICE_TYPE_B = 1,
    H264_SLICE_TYPE_I = 2,
    H264_SLICE_TYPE_SP = 3,
    H264_SLICE_TYPE_SI = 4,
};

struct h264_sei_t {
    struct {
        uint8_t present;
        uint8_t pic_struct;
    } pic_timing;
    struct {
        uint8_t present;
        uint8_t random_accessible;
        uint8_t broken_link_flag;
        uint32_t recovery_frame_cnt;
    } recovery_point;
};

// The set of slice kinds a picture may hold: primary_pic_type + 1.
enum {
    H264_PICTURE_TYPE_I = 1,
    H264_PICTURE_TYPE_I_P = 2,
    H264_PICTURE_TYPE_I_P_B = 3,
    H264_PICTURE_TYPE_SI = 4,
    H264_PICTURE_TYPE_SI_SP = 5,
    H264_PICTURE_TYPE_I_SI = 6,
    H264_PICTURE_TYPE_I_SI_P_SP = 7,
    H264_PICTURE_TYPE_I_SI_P_SP_B = 8,
    H264_PICTURE_TYPE_NONE = 9,
};

struct h264_picture_info_t {
    uint32_t type;
    uint8_t idr;
    uint8_t random_accessible;
    uint8_t independent;
    uint8_t disposable;
    uint8_t has_redundancy;
    uint8_t has_primary;
    uint8_t pic_parameter_set_id;
    uint8_t field_pic_flag;
    uint8_t bottom_field_flag;
    uint8_t delta; // duration in fields
    uint8_t broken_link_flag;
    uint8_t has_mmco5;
    uint8_t ref_pic_has_mmco5;
    uint8_t ref_pic_bottom_field_flag;
    int32_t ref_pic_TopFieldOrderCnt;
    int32_t ref_pic_PicOrderCntMsb;
    int32_t ref_pic_PicOrderCntLsb;
    int32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    int32_t PicOrderCnt;
    int32_t FrameNumOffset;
    uint32_t recovery_frame_cnt;
    uint32_t frame_num;
};

struct h264_access_unit_t {
    uint8_t *data;            // buffer 1 of the bank
    uint8_t *incomplete_data; // buffer 2
    uint32_t length;
    uint32_t incomplete_length;
    uint32_t number;
    h264_picture_info_t picture;
};

struct h264_parse_state_t {
    h264_specific_params_t config;
    h264_specific_params_t next_config;
    velmor_entry_list_t sps_list;   // h264_sps_t, one per id
    velmor_entry_list_t pps_list;   // h264_pps_t, one per id
    velmor_entry_list_t slice_list; // h264_slice_info_t of data partition A, one per slice_id
    h264_sps_t active_sps;
    h264_pps_t active_pps;
    h264_sei_t sei;
    h264_slice_info_t slice;
    h264_access_unit_t access_unit;
    uint8_t previous_nal_unit_type;
    uint8_t config_pending;
    velmor_bitstream_t *bits;
    velmor_buffer_bank_t *bank; // three buffers, H264_BUFFER_SIZE bytes each unless made smaller
    uint8_t *rbsp;              // buffer 0
};

// The size of each scratch buffer of a parse state, the longest unit its parsers take.
constexpr uint32_t H264_BUFFER_SIZE = 65536;

// Parse state. `buffer_size` below H264_BUFFER_SIZE suits a caller that makes room for each
// unit before parsing it (importer_reserve_nal_buffers).
int h264_parse_state_init(h264_parse_state_t *info, uint32_t buffer_size = H264_BUFFER_SIZE);
void h264_parse_state_cleanup(h264_parse_state_t *info);

// The NAL unit at the read cursor: its length from the header byte to its last non-zero
// byte, or -1 (header marked invalid, both counts 0). Consumes nothing.
int64_t h264_find_next_nal_unit(velmor_bs_t *bs, h264_nalu_header_t *header,
                                uint64_t *start_code_length, uint64_t *trailing_zero_bytes);

// Stored records by id, appended zero-filled when missing; null for an id out of range, an
// entry without data or exhausted memory.
h264_sps_t *h264_get_sps(velmor_entry_list_t *sps_list, uint8_t id);
h264_pps_t *h264_get_pps(velmor_entry_list_t *pps_list, uint8_t id);
h264_slice_info_t *h264_get_slice_info(velmor_entry_list_t *slice_list, uint8_t slice_id);

// Parameter sets. `payload` is the NAL unit after its header byte; `rbsp` holds at least
// `length` bytes.
int h264_parse_sps_head(velmor_bitstream_t *bits, h264_sps_t *sps, uint8_t *rbsp,
                        const uint8_t *payload, uint32_t length);
int h264_parse_sps(h264_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length);
int h264_parse_pps(h264_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length);
// After the head: frame numbers, order counts, reference frames and the cropped size.
int h264_parse_sps_size(velmor_bitstream_t *bits, h264_sps_t *sps);
int h264_skip_scaling_list(velmor_bitstream_t *bits, int size);
int h264_parse_hrd_parameters(velmor_bitstream_t *bits, h264_hrd_t *hrd);
int h264_get_sps_id(const uint8_t *payload, uint32_t length, uint8_t *id);
int h264_get_pps_id(const uint8_t *payload, uint32_t length, uint8_t *id);

// Slices, SEI and pictures.
int h264_parse_slice(h264_parse_state_t *info, h264_nalu_header_t *header, uint8_t *rbsp,
                     const uint8_t *payload, uint32_t length);
int h264_parse_slice_header(h264_parse_state_t *info, h264_nalu_header_t *header);
int h264_parse_sei(velmor_bitstream_t *bits, h264_sps_t *sps, h264_sei_t *sei, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length);
int h264_compute_poc(h264_parse_state_t *info, h264_picture_info_t *picture,
                     h264_picture_info_t *prev_picture);
void h264_update_picture_type(h264_picture_info_t *picture, h264_slice_info_t *slice);
void h264_update_picture_info(h264_parse_state_t *info, h264_picture_info_t *picture,
                              h264_slice_info_t *slice);
void h264_set_picture_info(h264_parse_state_t *info, h264_picture_info_t *picture,
                           h264_slice_info_t *slice, h264_sei_t *sei);

// 'avcC'.
h264_param_set_lists_t *h264_alloc_param_set_lists(void);
void h264_free_param_set_lists(h264_specific_params_t *params); // the lists only
void h264_free_specific_params(void *params);
uint8_t *h264_build_avcc_box(h264_specific_params_t *params, uint32_t *size);
// Codec-specific record plumbing (type 2): the parser from an unstructured record's box
// bytes into a structured record, and the deep copy between two structured records.
int h264_avcc_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
int h264_copy_record(isom_codec_specific_t *dst, isom_codec_specific_t *src);
// The body of the 'avcC' parser: whole box bytes into a structured record. 0, -2 or -3.
int h264_parse_avcc_bytes(h264_specific_params_t *params, const uint8_t *data, uint32_t size);
// Deep copy of the fields and of the parameter sets in use. 0 or -2.
int h264_copy_specific_params(h264_specific_params_t *dst, const h264_specific_params_t *src);
void h264_write_param_set_list(velmor_bs_t *bs, velmor_entry_list_t *list, uint32_t n);
velmor_entry_t *h264_find_param_set(h264_specific_params_t *params, int list_type, uint8_t id);
int h264_check_param_set_appendable(h264_specific_params_t *params, int list_type,
                                    const uint8_t *nalu, uint32_t length);
int h264_append_param_set(h264_specific_params_t *params, int list_type, const uint8_t *nalu,
                          uint32_t length);
int h264_move_param_sets(h264_specific_params_t *dst, h264_specific_params_t *src,
                         int list_type);
int h264_apply_pending_param_sets(h264_parse_state_t *info);
// The pending configuration and its parameter sets dropped; its NAL length size stays.
void h264_discard_pending_config(h264_parse_state_t *info);
velmor_entry_list_t *h264_get_param_set_list(h264_specific_params_t *params, int list_type);
// Structure dumps of an 'avcC' held as raw bytes and of a 'btrt'.
int h264_print_avcc_box(FILE *fp, velmor_file_t *file, isom_box_t *box, int indent);
int print_btrt_box(FILE *fp, velmor_file_t *file, isom_box_t *box, int indent);
