/*
 * Parses H.264 parameter sets and finds NAL unit boundaries in a byte stream.
 * h264_parse_state_init must run first: it sets up the record lists and the shared bit reader that
 * the SPS and PPS parsers draw on. An SPS has to be parsed before a PPS that refers to it, because
 * the PPS syntax depends on the picture size and chroma format. Both parsers store their result in
 * a list record found by id, mark it present once the whole payload has been accepted, and then
 * copy it to the active sets. Errors are negative: -1 for missing or failed data, -2 for failed
 * setup, -3 for values that are refused.
 */
#include "container/codecs/h264.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// Shared eliminator of the three lists. It releases one flat block, so records must come from the
// malloc family and must not own further memory.
static void free_record(void *record)
{
    free(record);
}

// Whatever info held before is overwritten without being freed, so a used state needs
// h264_parse_state_cleanup before a second init. Returns -2 when the buffers cannot be set up.
int h264_parse_state_init(h264_parse_state_t *info, uint32_t buffer_size)
{
    assert(info && "info");
    memset(info, 0, sizeof(*info));
    // The field stores the size minus one, so 3 means four-byte NAL length prefixes.
    info->config.lengthSizeMinusOne = 3;
    info->next_config.lengthSizeMinusOne = 3;
    if (nal_stream_buffers_init(&info->bank, &info->rbsp, &info->access_unit.data,
                                &info->access_unit.incomplete_data, &info->bits, buffer_size) < 0)
        return -2;
    info->sps_list.eliminator = free_record;
    info->pps_list.eliminator = free_record;
    info->slice_list.eliminator = free_record;
    return 0;
}

// Accepts null and leaves info itself to the caller. config and next_config must not share one
// parameter_sets block, since it is freed through each of them in turn.
void h264_parse_state_cleanup(h264_parse_state_t *info)
{
    if (!info)
        return;
    velmor_list_clear(&info->sps_list);
    velmor_list_clear(&info->pps_list);
    velmor_list_clear(&info->slice_list);
    h264_free_param_set_lists(&info->config);
    h264_free_param_set_lists(&info->next_config);
    nal_stream_buffers_free(&info->bank, &info->rbsp, &info->bits);
}

// Bytes buffered but not yet consumed. The subtraction is unsigned, so pos must not pass store.
static uint64_t unread(velmor_bs_t *bs)
{
    return bs->buffer.store - bs->buffer.pos;
}

// Gives every output a defined value on failure. The forbidden bit is set so that the header
// cannot be mistaken for a valid NAL unit of type 0.
static int64_t failed_search(h264_nalu_header_t *header, uint64_t *start_code_length,
                             uint64_t *trailing_zero_bytes)
{
    header->forbidden_zero_bit = 1;
    header->nal_ref_idc = 0;
    header->nal_unit_type = 0;
    header->length = 0;
    *start_code_length = 0;
    *trailing_zero_bytes = 0;
    return -1;
}

// Expects a start code at the current position and only peeks, so the caller must skip the bytes
// itself. Returns the NAL unit's size from its header byte on, without start code or trailing
// zeros, or -1 when there is no acceptable unit here.
int64_t h264_find_next_nal_unit(velmor_bs_t *bs, h264_nalu_header_t *header,
                                uint64_t *start_code_length, uint64_t *trailing_zero_bytes)
{
    uint32_t sc_length = 0;
    // The peeked value is dropped: the call comes first so that the end-of-file test below sees
    // the buffer after an attempt to reach the header byte. With four bytes or fewer left at the
    // end, a four-byte start code would have no header behind it.
    velmor_bs_peek_u8(bs, 4);
    if (!(bs->eof && unread(bs) <= 4) && velmor_bs_peek_be32(bs, 0) == 1)
        sc_length = 4;
    else {
        velmor_bs_peek_u8(bs, 3);
        if ((bs->eof && unread(bs) <= 3) || velmor_bs_peek_be24(bs, 0) != 1)
            return failed_search(header, start_code_length, trailing_zero_bytes);
        sc_length = 3;
    }
    // The header packs three fields into one byte. For example 0x67 is 0 11 00111 in binary:
    // forbidden bit 0, nal_ref_idc 3, type 7, which is an SPS.
    uint8_t byte = velmor_bs_peek_u8(bs, sc_length);
    header->forbidden_zero_bit = byte >> 7;
    header->nal_ref_idc = (byte >> 5) & 3;
    header->nal_unit_type = byte & 0x1F;
    header->length = 1;
    uint32_t type = header->nal_unit_type;
    // Combinations refused here: the extension types 14, 20 and 21; an SPS, PPS or access unit
    // delimiter behind a three-byte start code; a non-zero nal_ref_idc on types 6 and 9 to 12; and
    // an IDR slice (type 5) with nal_ref_idc 0.
    if (header->forbidden_zero_bit || type == 14 || type == 20 || type == 21 ||
        (sc_length == 3 && (type == 7 || type == 8 || type == 9)) ||
        (header->nal_ref_idc != 0 && (type == 6 || (type >= 9 && type <= 12))) ||
        (header->nal_ref_idc == 0 && type == 5))
        return failed_search(header, start_code_length, trailing_zero_bytes);
    *start_code_length = sc_length;
    // The search starts after the header byte, and e is an offset from the current position, so it
    // still includes the start code.
    uint64_t e = nal_find_next_start_code(bs, sc_length + 1);
    uint64_t zeros = 0;
    // Zeros in front of the next start code do not belong to this unit. The lower bound keeps the
    // header byte, so the returned size is at least 1.
    while (e > sc_length + 1 && velmor_bs_peek_u8(bs, (uint32_t)(e - 1)) == 0) {
        e--;
        zeros++;
    }
    *trailing_zero_bytes = zeros ? zeros - 1 : 0;
    return (int64_t)(e - sc_length);
}

// Ids above 31 are outside the SPS range and give null without touching the list. Callers must
// check for null in any case.
h264_sps_t *h264_get_sps(velmor_entry_list_t *sps_list, uint8_t id)
{
    return id > 31 ? nullptr : nal_get_record<h264_sps_t, &h264_sps_t::seq_parameter_set_id>(sps_list, id);
}

// No range check is needed: PPS ids run from 0 to 255, which is just what uint8_t can hold.
h264_pps_t *h264_get_pps(velmor_entry_list_t *pps_list, uint8_t id)
{
    return nal_get_record<h264_pps_t, &h264_pps_t::pic_parameter_set_id>(pps_list, id);
}

h264_slice_info_t *h264_get_slice_info(velmor_entry_list_t *slice_list, uint8_t slice_id)
{
    return nal_get_record<h264_slice_info_t, &h264_slice_info_t::slice_id>(slice_list, slice_id);
}

// Consumes one scaling list without keeping its values. They still have to be tracked, because
// they decide how many deltas the stream contains.
int h264_skip_scaling_list(velmor_bitstream_t *bits, int size)
{
    int last_scale = 8;
    for (int j = 0; j < size; j++) {
        int64_t delta_scale = velmor_bitstream_read_se(bits);
        if (delta_scale < -128 || delta_scale > 127)
            return -3;
        // Adding 256 keeps the left side of the modulo from going negative. With last_scale 8 and
        // a delta of -8 the result is 0, which ends the list early: no further deltas are coded
        // for it.
        int next_scale = (last_scale + (int)delta_scale + 256) % 256;
        if (next_scale == 0)
            break;
        last_scale = next_scale;
    }
    return 0;
}

// Keeps just the two delay lengths and reads past the rest. Every field must still be consumed in
// order, or whatever follows the HRD block would be misread.
int h264_parse_hrd_parameters(velmor_bitstream_t *bits, h264_hrd_t *hrd)
{
    uint64_t cpb_cnt_minus1 = velmor_bitstream_read_ue(bits);
    // Bounds the loop below to at most 32 entries, whatever the stream claims.
    if (cpb_cnt_minus1 > 31)
        return -3;
    velmor_bitstream_read(bits, 4); // bit_rate_scale
    velmor_bitstream_read(bits, 4); // cpb_size_scale
    for (uint64_t i = 0; i <= cpb_cnt_minus1; i++) {
        velmor_bitstream_read_ue(bits); // bit_rate_value_minus1
        velmor_bitstream_read_ue(bits); // cpb_size_value_minus1
        velmor_bitstream_read(bits, 1); // cbr_flag
    }
    velmor_bitstream_read(bits, 5); // initial_cpb_removal_delay_length_minus1
    // Coded as length minus one in five bits, so the stored lengths run from 1 to 32; a coded 23
    // means 24 bits.
    hrd->cpb_removal_delay_length = (uint8_t)(velmor_bitstream_read(bits, 5) + 1);
    hrd->dpb_output_delay_length = (uint8_t)(velmor_bitstream_read(bits, 5) + 1);
    velmor_bitstream_read(bits, 5); // time_offset_length
    return 0;
}

static int import_payload(velmor_bitstream_t *bits, uint8_t *rbsp, const uint8_t *payload,
                          uint32_t length)
{
    return nal_import_rbsp(bits, rbsp, payload, length);
}

// Profiles whose SPS carries chroma format, bit depths and scaling lists. The answer decides which
// bits are read next, so a wrong entry here would shift every later field.
static bool is_high_profile_with_chroma(uint8_t profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44:
    case 83: case 86: case 118: case 128: case 138:
        return true;
    default:
        return false;
    }
}

// Each list has its own presence flag. The first six are 4x4 lists with 16 entries, the others 8x8
// lists with 64.
static int skip_scaling_matrix(velmor_bitstream_t *bits, int count)
{
    for (int i = 0; i < count; i++) {
        if (velmor_bitstream_read(bits, 1)) {
            int err = h264_skip_scaling_list(bits, i < 6 ? 16 : 64);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

// Reads up to and including the scaling lists and leaves the reader in front of
// log2_max_frame_num_minus4, where h264_parse_sps_size continues. The whole record is cleared
// first, so later optional fields that are absent read as zero.
static int parse_sps_head_bits(velmor_bitstream_t *bits, h264_sps_t *sps)
{
    memset(sps, 0, sizeof(*sps));
    sps->profile_idc = (uint8_t)velmor_bitstream_read(bits, 8);
    sps->constraint_set_flags = (uint8_t)velmor_bitstream_read(bits, 8);
    sps->level_idc = (uint8_t)velmor_bitstream_read(bits, 8);
    uint64_t id = velmor_bitstream_read_ue(bits);
    // Checked before the cast, which would otherwise fold a large id such as 256 onto 0.
    if (id > 31)
        return -3;
    sps->seq_parameter_set_id = (uint8_t)id;
    if (is_high_profile_with_chroma(sps->profile_idc)) {
        uint64_t chroma_format_idc = velmor_bitstream_read_ue(bits);
        // Only 0 to 3 name a chroma format: the crop units and scaling-list counts need one.
        if (chroma_format_idc > 3)
            return -3;
        sps->chroma_format_idc = (uint8_t)chroma_format_idc;
        if (sps->chroma_format_idc == 3)
            sps->separate_colour_plane_flag = (uint8_t)velmor_bitstream_read(bits, 1);
        uint64_t luma = velmor_bitstream_read_ue(bits);
        uint64_t chroma = velmor_bitstream_read_ue(bits);
        if (luma > 6 || chroma > 6)
            return -3;
        sps->bit_depth_luma_minus8 = (uint8_t)luma;
        sps->bit_depth_chroma_minus8 = (uint8_t)chroma;
        velmor_bitstream_read(bits, 1); // qpprime_y_zero_transform_bypass_flag
        if (velmor_bitstream_read(bits, 1)) {
            int err = skip_scaling_matrix(bits, sps->chroma_format_idc == 3 ? 12 : 8);
            if (err < 0)
                return err;
        }
    } else {
        // Other profiles do not code these fields; 4:2:0 with 8-bit samples is implied.
        sps->chroma_format_idc = 1;
        sps->separate_colour_plane_flag = 0;
        sps->bit_depth_luma_minus8 = 0;
        sps->bit_depth_chroma_minus8 = 0;
    }
    return bits->bs->error ? -1 : 0;
}

int h264_parse_sps_head(velmor_bitstream_t *bits, h264_sps_t *sps, uint8_t *rbsp,
                        const uint8_t *payload, uint32_t length)
{
    int err = import_payload(bits, rbsp, payload, length);
    if (err < 0)
        return err;
    return parse_sps_head_bits(bits, sps);
}

// Must follow directly on a successful head parse with the same reader. It does not look at the
// stream's error flag, so the caller has to test that before relying on the sizes.
int h264_parse_sps_size(velmor_bitstream_t *bits, h264_sps_t *sps)
{
    // Separately coded colour planes are handled like monochrome, which also selects the crop
    // units further down.
    sps->ChromaArrayType = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;
    uint64_t log2_max_frame_num_minus4 = velmor_bitstream_read_ue(bits);
    // Limits the exponent to 4 to 16, so MaxFrameNum lies between 16 and 65536.
    if (log2_max_frame_num_minus4 > 12)
        return -3;
    sps->log2_max_frame_num = (uint8_t)(log2_max_frame_num_minus4 + 4);
    sps->MaxFrameNum = UINT32_C(1) << sps->log2_max_frame_num;
    uint64_t poc_type = velmor_bitstream_read_ue(bits);
    if (poc_type > 2)
        return -3;
    sps->pic_order_cnt_type = (uint8_t)poc_type;
    if (poc_type == 0) {
        uint64_t lsb_minus4 = velmor_bitstream_read_ue(bits);
        if (lsb_minus4 > 12)
            return -3;
        sps->log2_max_pic_order_cnt_lsb = (uint32_t)lsb_minus4 + 4;
        sps->MaxPicOrderCntLsb = UINT32_C(1) << sps->log2_max_pic_order_cnt_lsb;
    } else if (poc_type == 1) {
        sps->delta_pic_order_always_zero_flag = (uint8_t)velmor_bitstream_read(bits, 1);
        int64_t non_ref = velmor_bitstream_read_se(bits);
        int64_t top_to_bottom = velmor_bitstream_read_se(bits);
        // The range is symmetric: INT32_MIN is refused too, so a stored offset can be negated
        // without overflow.
        if (non_ref < -INT32_MAX || non_ref > INT32_MAX || top_to_bottom < -INT32_MAX ||
            top_to_bottom > INT32_MAX)
            return -3;
        sps->offset_for_non_ref_pic = (int32_t)non_ref;
        sps->offset_for_top_to_bottom_field = (int32_t)top_to_bottom;
        uint64_t cycle = velmor_bitstream_read_ue(bits);
        if (cycle > 255)
            return -3;
        sps->num_ref_frames_in_pic_order_cnt_cycle = (uint8_t)cycle;
        sps->ExpectedDeltaPerPicOrderCntCycle = 0;
        for (uint64_t i = 0; i < cycle; i++) {
            int64_t offset = velmor_bitstream_read_se(bits);
            if (offset < -INT32_MAX || offset > INT32_MAX)
                return -3;
            sps->offset_for_ref_frame[i] = (int32_t)offset;
            sps->ExpectedDeltaPerPicOrderCntCycle += offset;
        }
    }
    sps->max_num_ref_frames = (uint32_t)velmor_bitstream_read_ue(bits);
    velmor_bitstream_read(bits, 1); // gaps_in_frame_num_value_allowed_flag
    uint64_t w = velmor_bitstream_read_ue(bits);
    uint64_t h = velmor_bitstream_read_ue(bits);
    sps->frame_mbs_only_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    if (!sps->frame_mbs_only_flag)
        velmor_bitstream_read(bits, 1); // mb_adaptive_frame_field_flag
    velmor_bitstream_read(bits, 1);     // direct_8x8_inference_flag
    // A picture of more than 65535 macroblocks a side exceeds every level; refusing it keeps
    // the derived sizes within 32 bits.
    if (w > 0xFFFE || h > 0xFFFE)
        return -3;
    // The coded height counts map units. When frame_mbs_only_flag is 0 each covers two macroblock
    // rows of the frame, hence the factor 2.
    uint32_t frame_height_factor = 2 - sps->frame_mbs_only_flag;
    sps->cropped_width = (uint32_t)(w + 1) * 16;
    // At the limit this is 65535 * 65535 = 4294836225, which still fits in 32 bits.
    sps->PicSizeInMapUnits = (uint32_t)((w + 1) * (h + 1));
    sps->cropped_height = frame_height_factor * (uint32_t)(h + 1) * 16;
    if (velmor_bitstream_read(bits, 1)) { // frame_cropping_flag
        static const uint32_t sub_width_c[4] = {1, 2, 2, 1};
        static const uint32_t sub_height_c[4] = {1, 2, 1, 1};
        uint32_t crop_unit_x, crop_unit_y;
        // Crop offsets count chroma samples, or luma samples when ChromaArrayType is 0; vertically
        // they double for streams that may hold fields.
        if (sps->ChromaArrayType == 0) {
            crop_unit_x = 1;
            crop_unit_y = frame_height_factor;
        } else {
            crop_unit_x = sub_width_c[sps->chroma_format_idc & 3];
            crop_unit_y = sub_height_c[sps->chroma_format_idc & 3] * frame_height_factor;
        }
        uint64_t left = velmor_bitstream_read_ue(bits);
        uint64_t right = velmor_bitstream_read_ue(bits);
        uint64_t top = velmor_bitstream_read_ue(bits);
        uint64_t bottom = velmor_bitstream_read_ue(bits);
        // The window must leave a picture; beyond that the subtraction would wrap.
        if (left > 0xFFFFF || right > 0xFFFFF || top > 0xFFFFF || bottom > 0xFFFFF ||
            (left + right) * crop_unit_x >= sps->cropped_width ||
            (top + bottom) * crop_unit_y >= sps->cropped_height)
            return -3;
        // Example: 120 by 68 macroblocks give 1920x1088. With 4:2:0 frames the vertical unit is 2,
        // so a bottom offset of 4 removes 8 rows and leaves 1080.
        sps->cropped_width -= (uint32_t)((left + right) * crop_unit_x);
        sps->cropped_height -= (uint32_t)((top + bottom) * crop_unit_y);
    }
    return 0;
}

static int parse_vui(velmor_bitstream_t *bits, h264_sps_t *sps)
{
    if (velmor_bitstream_read(bits, 1)) { // aspect_ratio_info_present_flag
        uint8_t idc = (uint8_t)velmor_bitstream_read(bits, 8);
        // 255 announces an explicit ratio in the stream; other values are looked up in a table.
        if (idc == 255) {
            sps->sar_width = (uint16_t)velmor_bitstream_read(bits, 16);
            sps->sar_height = (uint16_t)velmor_bitstream_read(bits, 16);
        } else
            nal_sample_aspect_ratio(idc, &sps->sar_width, &sps->sar_height);
    }
    if (velmor_bitstream_read(bits, 1)) // overscan_info_present_flag
        velmor_bitstream_read(bits, 1);
    if (velmor_bitstream_read(bits, 1)) { // video_signal_type_present_flag
        velmor_bitstream_read(bits, 3);   // video_format
        sps->video_full_range_flag = (uint8_t)velmor_bitstream_read(bits, 1);
        if (velmor_bitstream_read(bits, 1)) {
            sps->colour_primaries = (uint8_t)velmor_bitstream_read(bits, 8);
            sps->transfer_characteristics = (uint8_t)velmor_bitstream_read(bits, 8);
            sps->matrix_coefficients = (uint8_t)velmor_bitstream_read(bits, 8);
        }
    }
    if (velmor_bitstream_read(bits, 1)) { // chroma_loc_info_present_flag
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
    }
    if (velmor_bitstream_read(bits, 1)) { // timing_info_present_flag
        sps->num_units_in_tick = (uint32_t)velmor_bitstream_read(bits, 32);
        sps->time_scale = (uint32_t)velmor_bitstream_read(bits, 32);
        sps->fixed_frame_rate_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    } else {
        // Without timing information 50 ticks per second are assumed, the same default
        // h264_parse_sps uses when there is no VUI at all.
        sps->num_units_in_tick = 1;
        sps->time_scale = 50;
        sps->fixed_frame_rate_flag = 0;
    }
    int nal_hrd = (int)velmor_bitstream_read(bits, 1);
    if (nal_hrd) {
        int err = h264_parse_hrd_parameters(bits, &sps->hrd);
        if (err < 0)
            return err;
    }
    // Both HRD blocks write to the same record, so when both are present the VCL lengths replace
    // the NAL ones.
    int vcl_hrd = (int)velmor_bitstream_read(bits, 1);
    if (vcl_hrd) {
        int err = h264_parse_hrd_parameters(bits, &sps->hrd);
        if (err < 0)
            return err;
    }
    if (nal_hrd || vcl_hrd) {
        sps->hrd.present = 1;
        sps->hrd.CpbDpbDelaysPresentFlag = 1;
        velmor_bitstream_read(bits, 1); // low_delay_hrd_flag
    }
    sps->pic_struct_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    if (velmor_bitstream_read(bits, 1)) { // bitstream_restriction_flag
        velmor_bitstream_read(bits, 1);
        for (int i = 0; i < 6; i++)
            velmor_bitstream_read_ue(bits);
    }
    return 0;
}

// A failure in the later fields leaves the stored record overwritten and not present, while
// active_sps keeps its earlier content.
int h264_parse_sps(h264_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length)
{
    if (info->bank && length > info->bank->size)
        return -3;
    velmor_bitstream_t *bits = info->bits;
    // The head goes to the stack because the id must be known before a record can be chosen. A
    // broken head therefore leaves the stored sets untouched.
    h264_sps_t head;
    int err = h264_parse_sps_head(bits, &head, rbsp, payload, length);
    if (err < 0)
        return err;
    h264_sps_t *sps = h264_get_sps(&info->sps_list, head.seq_parameter_set_id);
    if (!sps)
        return -1;
    *sps = head;
    sps->present = 0;
    err = h264_parse_sps_size(bits, sps);
    if (err < 0)
        return err;
    if (velmor_bitstream_read(bits, 1)) { // vui_parameters_present_flag
        err = parse_vui(bits, sps);
        if (err < 0)
            return err;
    } else {
        sps->video_full_range_flag = 0;
        sps->num_units_in_tick = 1;
        sps->time_scale = 50;
        sps->fixed_frame_rate_flag = 0;
    }
    if (velmor_bitstream_read(bits, 1) == 0) // rbsp_stop_one_bit
        return -3;
    velmor_bitstream_align_read(bits);
    // Reads above are not checked one by one; this test catches a payload that ran short before
    // the record is marked present.
    if (bits->bs->error)
        return -1;
    sps->present = 1;
    info->active_sps = *sps;
    return 0;
}

// True when what is left of the RBSP is only rbsp_trailing_bits(); sets the stream's error
// flag when nothing at all is left.
static bool more_rbsp_data(velmor_bitstream_t *bits)
{
    // The result tells h264_parse_pps whether the optional PPS tail follows: false when just the
    // stop bit and its padding remain. Nothing is consumed.
    velmor_bs_t *bs = bits->bs;
    uint64_t left = bs->buffer.store - bs->buffer.pos;
    if (bits->bit_count) {
        // Isolates the unread bits of the current byte. With three left, the pattern 100 equals 1
        // << 2 and, with no bytes after it, is only the stop bit and padding.
        uint8_t rest = (uint8_t)(bits->bits & ((1u << bits->bit_count) - 1));
        if (left == 0 && rest == (1u << (bits->bit_count - 1)))
            return false;
        return true;
    }
    if (left == 0) {
        bs->error = 1;
        return false;
    }
    // On a byte boundary the trailing bits are one whole byte: a stop bit and seven zeros, 0x80.
    if (left == 1 && bs->buffer.data[bs->buffer.pos] == 0x80)
        return false;
    return true;
}

int h264_parse_pps(h264_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length)
{
    if (info->bank && length > info->bank->size)
        return -3;
    velmor_bitstream_t *bits = info->bits;
    int err = import_payload(bits, rbsp, payload, length);
    if (err < 0)
        return err;
    uint64_t pps_id = velmor_bitstream_read_ue(bits);
    if (pps_id > 255)
        return -3;
    // Tested before the record is looked up and cleared, so a payload too short to hold an id
    // cannot wipe a stored PPS.
    if (bits->bs->error)
        return -1;
    h264_pps_t *pps = h264_get_pps(&info->pps_list, (uint8_t)pps_id);
    if (!pps)
        return -1;
    // Clearing also resets present, so any failure from here on leaves this id marked unusable.
    memset(pps, 0, sizeof(*pps));
    pps->pic_parameter_set_id = (uint8_t)pps_id;
    uint64_t sps_id = velmor_bitstream_read_ue(bits);
    if (sps_id > 31)
        return -3;
    // The SPS supplies PicSizeInMapUnits for the slice group checks and chroma_format_idc for the
    // number of scaling lists.
    h264_sps_t *sps = h264_get_sps(&info->sps_list, (uint8_t)sps_id);
    if (!sps)
        return -1;
    pps->seq_parameter_set_id = (uint8_t)sps_id;
    pps->entropy_coding_mode_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    pps->bottom_field_pic_order_in_frame_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    uint64_t groups = velmor_bitstream_read_ue(bits);
    if (groups > 7)
        return -3;
    pps->num_slice_groups_minus1 = (uint8_t)groups;
    if (groups > 0) {
        uint64_t map_type = velmor_bitstream_read_ue(bits);
        if (map_type > 6)
            return -3;
        pps->slice_group_map_type = (uint8_t)map_type;
        // Each map type has its own payload, skipped here except for the change rate. Type 1 has
        // none and falls through all branches.
        if (map_type == 0) {
            for (uint64_t i = 0; i <= groups; i++)
                velmor_bitstream_read_ue(bits); // run_length_minus1
        } else if (map_type == 2) {
            for (uint64_t i = 0; i < groups; i++) {
                velmor_bitstream_read_ue(bits); // top_left
                velmor_bitstream_read_ue(bits); // bottom_right
            }
        } else if (map_type >= 3 && map_type <= 5) {
            velmor_bitstream_read(bits, 1); // slice_group_change_direction_flag
            uint64_t rate_minus1 = velmor_bitstream_read_ue(bits);
            // The zero test comes first because PicSizeInMapUnits - 1 would wrap to a huge limit.
            if (sps->PicSizeInMapUnits == 0 || rate_minus1 > sps->PicSizeInMapUnits - 1)
                return -3;
            pps->SliceGroupChangeRate = (uint32_t)rate_minus1 + 1;
        } else if (map_type == 6) {
            uint64_t size_minus1 = velmor_bitstream_read_ue(bits);
            // One id per map unit of the picture: more than that cannot be meant.
            if (size_minus1 >= sps->PicSizeInMapUnits)
                return -3;
            // Three groups need ceil_log2(3) = 2 bits per id. Two bits can also hold 3, which
            // names no group, so each id is compared with groups.
            uint32_t id_bits = (uint32_t)ceil_log2(groups + 1);
            for (uint64_t i = 0; i <= size_minus1; i++) {
                if (velmor_bitstream_read(bits, id_bits) > groups)
                    return -3;
            }
        }
    }
    pps->num_ref_idx_l0_default_active_minus1 = (uint8_t)velmor_bitstream_read_ue(bits);
    pps->num_ref_idx_l1_default_active_minus1 = (uint8_t)velmor_bitstream_read_ue(bits);
    pps->weighted_pred_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    pps->weighted_bipred_idc = (uint8_t)velmor_bitstream_read(bits, 2);
    // These three are signed in the syntax, but signed and unsigned Exp-Golomb codes have the same
    // length, so either read skips them correctly.
    velmor_bitstream_read_ue(bits); // pic_init_qp_minus26
    velmor_bitstream_read_ue(bits); // pic_init_qs_minus26
    velmor_bitstream_read_ue(bits); // chroma_qp_index_offset
    pps->deblocking_filter_control_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    velmor_bitstream_read(bits, 1); // constrained_intra_pred_flag
    pps->redundant_pic_cnt_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    if (more_rbsp_data(bits)) {
        uint32_t transform_8x8_mode_flag = (uint32_t)velmor_bitstream_read(bits, 1);
        if (velmor_bitstream_read(bits, 1)) { // pic_scaling_matrix_present_flag
            // Six 4x4 lists are always flagged. With 8x8 transforms there are two more, or six
            // more for 4:4:4, giving 8 or 12.
            int count = 6 + (sps->chroma_format_idc == 3 ? 6 : 2) * (int)transform_8x8_mode_flag;
            err = skip_scaling_matrix(bits, count);
            if (err < 0)
                return err;
        }
        velmor_bitstream_read_ue(bits); // second_chroma_qp_index_offset
    }
    if (velmor_bitstream_read(bits, 1) == 0) // rbsp_stop_one_bit
        return -3;
    velmor_bitstream_align_read(bits);
    if (bits->bs->error)
        return -1;
    pps->present = 1;
    // The SPS this PPS refers to becomes active with it, so the two active copies match even if
    // another SPS was parsed in between.
    info->active_sps = *sps;
    info->active_pps = *pps;
    return 0;
}

// The id of a parameter set from its first payload bytes, on the stack.
static int read_id(const uint8_t *payload, uint32_t length, uint32_t max_bytes,
                   uint32_t skip_bits, uint64_t limit, uint8_t *id)
{
    if (!payload || length == 0 || !id)
        return -1;
    // Removing emulation bytes never lengthens the data, so max_bytes must not exceed 8. The
    // callers pass 6 and 4.
    uint8_t rbsp[8];
    uint64_t rbsp_length = 0;
    nal_remove_emulation_prevention(payload, length < max_bytes ? length : max_bytes, rbsp,
                                    &rbsp_length);
    velmor_bs_t bs;
    memset(&bs, 0, sizeof(bs));
    bs.unseekable = 1;
    bs.buffer.data = rbsp;
    bs.buffer.store = rbsp_length;
    bs.buffer.alloc = sizeof(rbsp);
    bs.buffer.max_size = sizeof(rbsp);
    velmor_bitstream_t bits = {&bs, 0, 0};
    velmor_bitstream_read(&bits, skip_bits);
    uint64_t value = velmor_bitstream_read_ue(&bits);
    // The error flag is tested before the value, which means nothing if the bytes ran out. The
    // caller's id is written only on success.
    if (bs.error)
        return -1;
    if (value > limit)
        return -3;
    *id = (uint8_t)value;
    return 0;
}

int h264_get_sps_id(const uint8_t *payload, uint32_t length, uint8_t *id)
{
    // Skips the profile, constraint and level bytes. Id 31 takes 11 bits, so 35 bits or five bytes
    // are needed; the sixth leaves room for one emulation prevention byte.
    return read_id(payload, length, 6, 24, 31, id);
}

int h264_get_pps_id(const uint8_t *payload, uint32_t length, uint8_t *id)
{
    // The id comes first in a PPS. 255 takes 17 bits, so three bytes, plus one to spare for
    // emulation prevention.
    return read_id(payload, length, 4, 0, 255, id);
}

void h264_free_param_set_lists(h264_specific_params_t *params)
{
    if (!params || !params->parameter_sets)
        return;
    // The lists live inside the block, so they are emptied before it is freed. Resetting the
    // pointer makes a second call harmless; params itself stays with the caller.
    velmor_list_clear(&params->parameter_sets->sps_list);
    velmor_list_clear(&params->parameter_sets->pps_list);
    velmor_list_clear(&params->parameter_sets->spsext_list);
    free(params->parameter_sets);
    params->parameter_sets = nullptr;
}
