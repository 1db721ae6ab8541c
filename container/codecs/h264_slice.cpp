// H.264 slice headers, SEI messages, picture order counts and picture analysis.
#include "container/codecs/h264.h"

#include "container/common/logger.h"

#include <cassert>
#include <cstring>

// Turns H.264 slice NAL units and SEI messages into per-picture state, reading just enough bits to
// reach the values it keeps. h264_parse_slice loads the payload into info->bits and fills
// info->slice, or for partitions B and C updates the record stored when partition A was parsed.
// h264_set_picture_info copies a slice and pending SEI data into a picture,
// h264_update_picture_info merges a slice's flags and type, and h264_compute_poc derives the
// output order from that picture and the previous one. Parameter sets must be in the lists before
// slices that name them. Failures return -1 for a missing record or read error, -3 for an illegal
// value and -5 for unsupported syntax.
static bool is_p_or_sp(uint8_t t)
{
    return t == H264_SLICE_TYPE_P || t == H264_SLICE_TYPE_SP;
}

static bool is_i_or_si(uint8_t t)
{
    return t == H264_SLICE_TYPE_I || t == H264_SLICE_TYPE_SI;
}

// Consumes one reference list's commands and keeps none of them. A clear leading flag means there
// is no list; otherwise code and operand pairs run until code 3, which has no operand.
static int skip_ref_pic_list_modification(velmor_bitstream_t *bits)
{
    if (!velmor_bitstream_read(bits, 1))
        return 0;
    for (;;) {
        uint64_t idc = velmor_bitstream_read_ue(bits);
        if (idc == 3)
            return 0;
        // 0 to 5 are the only commands; data that ends inside the loop reads as the
        // overlong code and stops it here.
        if (idc > 5)
            return -3;
        velmor_bitstream_read_ue(bits);
    }
}

// Steps over the explicit weights of one reference list. count is the real number of references,
// so callers add 1 to their minus1 values. Weights and offsets are signed, but signed and unsigned
// Exp-Golomb codes have the same length, so the unsigned reader moves the position correctly.
static void skip_weights(velmor_bitstream_t *bits, uint32_t count, bool chroma)
{
    for (uint32_t i = 0; i < count; i++) {
        if (velmor_bitstream_read(bits, 1)) {
            velmor_bitstream_read_ue(bits);
            velmor_bitstream_read_ue(bits);
        }
        // The test order matters: without chroma the flag is not in the stream, and reading it
        // would shift everything that follows. The four values are a weight and an offset for each
        // of the two chroma planes.
        if (chroma && velmor_bitstream_read(bits, 1)) {
            for (int j = 0; j < 4; j++)
                velmor_bitstream_read_ue(bits);
        }
    }
}

// Parses the header in strict bitstream order, because the presence and width of later fields
// depend on earlier ones and on the SPS and PPS. Values that are not kept must still be read to
// hold the position. On failure info->slice may be partly filled, while active_sps and active_pps
// keep their former contents.
int h264_parse_slice_header(h264_parse_state_t *info, h264_nalu_header_t *header)
{
    velmor_bitstream_t *bits = info->bits;
    h264_slice_info_t *slice = &info->slice;
    memset(slice, 0, sizeof(*slice));
    velmor_bitstream_read_ue(bits); // first_mb_in_slice
    uint64_t slice_type = velmor_bitstream_read_ue(bits);
    if (slice_type > 9)
        return -3;
    slice->slice_type = (uint8_t)(slice_type > 4 ? slice_type - 5 : slice_type);
    uint64_t pps_id = velmor_bitstream_read_ue(bits);
    // The range is checked before narrowing to 8 bits; otherwise an id of 256 would look up PPS 0.
    if (pps_id > 255)
        return -3;
    h264_pps_t *pps = h264_get_pps(&info->pps_list, (uint8_t)pps_id);
    if (!pps)
        return -1;
    h264_sps_t *sps = h264_get_sps(&info->sps_list, pps->seq_parameter_set_id);
    if (!sps)
        return -1;
    slice->pic_parameter_set_id = (uint8_t)pps_id;
    slice->seq_parameter_set_id = pps->seq_parameter_set_id;
    slice->nal_ref_idc = header->nal_ref_idc;
    slice->IdrPicFlag = header->nal_unit_type == 5;
    slice->pic_order_cnt_type = sps->pic_order_cnt_type;
    if ((slice->IdrPicFlag || sps->max_num_ref_frames == 0) && !is_i_or_si(slice->slice_type))
        return -3;
    if (sps->separate_colour_plane_flag)
        velmor_bitstream_read(bits, 2); // colour_plane_id
    // The field width comes from the SPS, so a wrong SPS would misplace every later field as well.
    slice->frame_num = (uint32_t)velmor_bitstream_read(bits, sps->log2_max_frame_num);
    if (slice->IdrPicFlag && slice->frame_num != 0)
        return -3;
    // When the SPS allows only frames neither flag is coded, and both stay 0 from the memset,
    // which reads as a frame.
    if (!sps->frame_mbs_only_flag) {
        slice->field_pic_flag = (uint8_t)velmor_bitstream_read(bits, 1);
        if (slice->field_pic_flag)
            slice->bottom_field_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    }
    if (slice->IdrPicFlag) {
        uint64_t idr_pic_id = velmor_bitstream_read_ue(bits);
        if (idr_pic_id > 65535)
            return -3;
        slice->idr_pic_id = (uint16_t)idr_pic_id;
    }
    // The separate bottom field delta exists only for a frame, which carries both fields; a single
    // field has just its own count.
    bool bottom_in_frame = pps->bottom_field_pic_order_in_frame_present_flag && !slice->field_pic_flag;
    // Type 0 sends the low bits of the count, type 1 sends corrections to a predicted count unless
    // the SPS says they are always zero, and type 2 sends nothing here.
    if (sps->pic_order_cnt_type == 0) {
        slice->pic_order_cnt_lsb =
            (int32_t)velmor_bitstream_read(bits, sps->log2_max_pic_order_cnt_lsb);
        if (bottom_in_frame)
            slice->delta_pic_order_cnt_bottom = (int32_t)velmor_bitstream_read_se(bits);
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        slice->delta_pic_order_cnt[0] = (int32_t)velmor_bitstream_read_se(bits);
        if (bottom_in_frame)
            slice->delta_pic_order_cnt[1] = (int32_t)velmor_bitstream_read_se(bits);
    }
    if (pps->redundant_pic_cnt_present_flag) {
        uint64_t redundant_pic_cnt = velmor_bitstream_read_ue(bits);
        if (redundant_pic_cnt > 127)
            return -3;
        // Only the difference between a primary slice (count 0) and a redundant one is kept.
        slice->has_redundancy = redundant_pic_cnt != 0;
    }
    uint8_t type = slice->slice_type;
    if (type == H264_SLICE_TYPE_B)
        velmor_bitstream_read(bits, 1); // direct_spatial_mv_pred_flag
    // The PPS defaults hold unless the slice overrides them. The final values decide how many
    // weight entries are skipped below, so an error here would desynchronise the rest of the
    // header.
    uint32_t l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
    uint32_t l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    if (is_p_or_sp(type) || type == H264_SLICE_TYPE_B) {
        if (velmor_bitstream_read(bits, 1)) { // num_ref_idx_active_override_flag
            uint64_t l0 = velmor_bitstream_read_ue(bits);
            if (l0 > 31)
                return -3;
            l0_active_minus1 = (uint32_t)l0;
            if (type == H264_SLICE_TYPE_B) {
                uint64_t l1 = velmor_bitstream_read_ue(bits);
                if (l1 > 31)
                    return -3;
                l1_active_minus1 = (uint32_t)l1;
            }
        }
    }
    // NAL types 20 and 21 use a different list modification syntax from the one handled next, so
    // parsing stops before misreading it.
    if (header->nal_unit_type == 20 || header->nal_unit_type == 21)
        return -5;
    if (is_p_or_sp(type) || type == H264_SLICE_TYPE_B) {
        int err = skip_ref_pic_list_modification(bits);
        if (err < 0)
            return err;
        // B slices carry a second command list for reference list 1, directly after list 0.
        if (type == H264_SLICE_TYPE_B) {
            err = skip_ref_pic_list_modification(bits);
            if (err < 0)
                return err;
        }
    }
    // A weight table is present only with explicit weighting: the PPS flag for P and SP, or bipred
    // mode 1 for B. Other bipred modes send no table.
    if ((pps->weighted_pred_flag && is_p_or_sp(type)) ||
        (pps->weighted_bipred_idc == 1 && type == H264_SLICE_TYPE_B)) {
        bool chroma = sps->ChromaArrayType != 0;
        velmor_bitstream_read_ue(bits); // luma_log2_weight_denom
        if (chroma)
            velmor_bitstream_read_ue(bits); // chroma_log2_weight_denom
        skip_weights(bits, l0_active_minus1 + 1, chroma);
        if (type == H264_SLICE_TYPE_B)
            skip_weights(bits, l1_active_minus1 + 1, chroma);
    }
    // Marking syntax exists only for reference pictures. IDR slices have two plain flags, while
    // other slices may hold a command list ended by 0.
    if (header->nal_ref_idc) {
        if (slice->IdrPicFlag) {
            velmor_bitstream_read(bits, 1); // no_output_of_prior_pics_flag
            velmor_bitstream_read(bits, 1); // long_term_reference_flag
        } else if (velmor_bitstream_read(bits, 1)) { // adaptive_ref_pic_marking_mode_flag
            for (;;) {
                uint64_t mmco = velmor_bitstream_read_ue(bits);
                if (mmco == 0)
                    break;
                if (mmco > 6)
                    return -3;
                // Command 5 takes no operand and is remembered because it resets the order count
                // state used by the next picture. Command 3 takes two operands, and 1, 2, 4 and 6
                // take one.
                if (mmco == 5)
                    slice->has_mmco5 = 1;
                else {
                    velmor_bitstream_read_ue(bits);
                    if (mmco == 3)
                        velmor_bitstream_read_ue(bits);
                }
            }
        }
    }
    // Only partition A needs the remaining fields, because its slice_id comes after them. That id
    // is what later links partitions B and C to this header.
    if (header->nal_unit_type == 2) {
        if (pps->entropy_coding_mode_flag && !is_i_or_si(type))
            velmor_bitstream_read_ue(bits); // cabac_init_idc
        velmor_bitstream_read_ue(bits);     // slice_qp_delta
        if (type == H264_SLICE_TYPE_SP) {
            velmor_bitstream_read(bits, 1); // sp_for_switch_flag
            velmor_bitstream_read_ue(bits); // slice_qs_delta
        } else if (type == H264_SLICE_TYPE_SI)
            velmor_bitstream_read_ue(bits); // slice_qs_delta
        if (pps->deblocking_filter_control_present_flag) {
            uint64_t disable = velmor_bitstream_read_ue(bits);
            // A value of 1 turns the deblocking filter off, and then no offsets are coded.
            if (disable != 1) {
                int64_t alpha = velmor_bitstream_read_se(bits);
                int64_t beta = velmor_bitstream_read_se(bits);
                if (alpha < -6 || alpha > 6 || beta < -6 || beta > 6)
                    return -3;
            }
        }
        if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 &&
            pps->slice_group_map_type <= 5) {
            if (pps->SliceGroupChangeRate == 0)
                return -3;
            // m is the map unit count divided by the change rate, rounded up: 99 units at rate 10
            // give 98 / 10 + 1 = 10. The field must be wide enough for 0 to m, and a larger value
            // is rejected.
            uint64_t m = (uint64_t)(sps->PicSizeInMapUnits - 1) / pps->SliceGroupChangeRate + 1;
            if (velmor_bitstream_read(bits, (uint32_t)ceil_log2(m + 1)) > m)
                return -3;
        }
        uint64_t slice_id = velmor_bitstream_read_ue(bits);
        // The stored records are keyed by 8 bits.
        if (slice_id > 255)
            return -3;
        slice->slice_id = (uint8_t)slice_id;
        h264_slice_info_t *stored = h264_get_slice_info(&info->slice_list, slice->slice_id);
        if (!stored)
            return -1;
        *stored = *slice;
    }
    velmor_bitstream_align_read(bits);
    // Reads are not checked one by one; the stream's error flag is tested here, before the
    // parameter sets become active.
    if (bits->bs->error)
        return -1;
    info->active_sps = *sps;
    info->active_pps = *pps;
    return 0;
}

// Partitions B and C have no full header, only a slice_id that selects the stored record of
// partition A. The PPS and SPS are found through that record, and info->slice is left untouched.
static int parse_partition_b_or_c(h264_parse_state_t *info)
{
    velmor_bitstream_t *bits = info->bits;
    uint64_t slice_id = velmor_bitstream_read_ue(bits);
    if (slice_id > 255)
        return -3;
    h264_slice_info_t *stored = h264_get_slice_info(&info->slice_list, (uint8_t)slice_id);
    if (!stored)
        return -1;
    h264_pps_t *pps = h264_get_pps(&info->pps_list, stored->pic_parameter_set_id);
    if (!pps)
        return -1;
    h264_sps_t *sps = h264_get_sps(&info->sps_list, pps->seq_parameter_set_id);
    if (!sps)
        return -1;
    // The SPS id is refreshed from the PPS as it stands now, keeping the record in line with the
    // sets made active below.
    stored->seq_parameter_set_id = pps->seq_parameter_set_id;
    if (sps->separate_colour_plane_flag)
        velmor_bitstream_read(bits, 2); // colour_plane_id
    if (pps->redundant_pic_cnt_present_flag) {
        uint64_t redundant_pic_cnt = velmor_bitstream_read_ue(bits);
        if (redundant_pic_cnt > 127)
            return -3;
        stored->has_redundancy = redundant_pic_cnt != 0;
    }
    velmor_bitstream_align_read(bits);
    if (bits->bs->error)
        return -1;
    info->active_sps = *sps;
    info->active_pps = *pps;
    return 0;
}

// Entry point for slice NAL units. It imports at most the first 1000 or 100 payload bytes, since
// only the header is parsed and the macroblock data after it is not needed.
int h264_parse_slice(h264_parse_state_t *info, h264_nalu_header_t *header, uint8_t *rbsp,
                     const uint8_t *payload, uint32_t length)
{
    // Non-IDR reference slices get the larger limit because they alone can carry the open-ended
    // list of marking commands. A type 1 slice with nal_ref_idc 2 gets 1000 bytes, an IDR slice
    // gets 100.
    uint32_t limit = (header->nal_unit_type != 5 && header->nal_ref_idc != 0) ? 1000 : 100;
    if (length > limit)
        length = limit;
    int err = nal_import_rbsp(info->bits, rbsp, payload, length);
    if (err < 0)
        return err;
    if (header->nal_unit_type == 3 || header->nal_unit_type == 4)
        return parse_partition_b_or_c(info);
    return h264_parse_slice_header(info, header);
}

// Skips n bits in three steps. With 3 bits cached and n = 21, three single reads empty the cache,
// 18 / 8 skips 2 bytes, and the last 2 bits are read normally.
static void skip_bits(velmor_bitstream_t *bits, uint64_t n)
{
    // Whole bytes go to the byte stream at once.
    while (n && bits->bit_count) {
        velmor_bitstream_read(bits, 1);
        n--;
    }
    if (n >= 8) {
        velmor_bs_skip_64(bits->bs, n / 8);
        n %= 8;
    }
    if (n)
        velmor_bitstream_read(bits, (uint32_t)n);
}

// Walks the messages of one SEI NAL unit, keeping picture timing and recovery point data and
// skipping other types, except type 3, which ends the parse with -5. Results from messages read
// before a failure stay in sei.
int h264_parse_sei(velmor_bitstream_t *bits, h264_sps_t *sps, h264_sei_t *sei, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length)
{
    int err = nal_import_rbsp(bits, rbsp, payload, length);
    if (err < 0)
        return err;
    // pos counts bytes from data, the first unread byte at this point. It is tracked apart from
    // the reader so that message boundaries depend on the coded sizes alone.
    uint64_t rbsp_length = bits->bs->buffer.store - bits->bs->buffer.pos;
    const uint8_t *data = bits->bs->buffer.data + bits->bs->buffer.pos;
    uint64_t pos = 0;
    for (;;) {
        uint64_t payload_type = nal_read_sei_number(bits, &pos);
        uint64_t payload_size = nal_read_sei_number(bits, &pos);
        if (payload_type == 1) {
            // The lengths of the delay fields are known only from the SPS, so without one the
            // message is stepped over whole.
            if (!sps)
                skip_bits(bits, payload_size * 8);
            else {
                sei->pic_timing.present = 1;
                uint64_t delays = 0;
                if (sps->hrd.CpbDpbDelaysPresentFlag) {
                    velmor_bitstream_read(bits, sps->hrd.cpb_removal_delay_length);
                    velmor_bitstream_read(bits, sps->hrd.dpb_output_delay_length);
                    delays = (uint64_t)sps->hrd.cpb_removal_delay_length +
                             sps->hrd.dpb_output_delay_length;
                }
                if (sps->pic_struct_present_flag) {
                    sei->pic_timing.pic_struct = (uint8_t)velmor_bitstream_read(bits, 4);
                    // The bits already used are the 4 of pic_struct plus both delays. With delays
                    // of 24 and 24 bits and a 7 byte payload, 56 - 52 leaves 4 bits to skip.
                    uint64_t read = 4 + delays;
                    if (payload_size * 8 > read)
                        skip_bits(bits, payload_size * 8 - read);
                }
            }
        } else if (payload_type == 3)
            return -5;
        else if (payload_type == 6) {
            sei->recovery_point.present = 1;
            sei->recovery_point.random_accessible = 1;
            sei->recovery_point.recovery_frame_cnt = (uint32_t)velmor_bitstream_read_ue(bits);
            velmor_bitstream_read(bits, 1); // exact_match_flag
            sei->recovery_point.broken_link_flag = (uint8_t)velmor_bitstream_read(bits, 1);
            velmor_bitstream_read(bits, 2); // changing_slice_group_idc
        } else
            skip_bits(bits, payload_size * 8);
        // Drops any bits cached from the finished payload so that the next message starts on a
        // byte boundary.
        bits->bit_count = 0;
        pos += payload_size;
        // A size that reaches or passes the end leaves no room for the trailing byte. If the data
        // still ends in 0x80, the messages read so far are accepted with a warning; otherwise the
        // unit is rejected.
        if (pos >= rbsp_length) {
            if (rbsp_length && data[rbsp_length - 1] == 0x80) {
                velmor_log_message(nullptr, VELMOR_LOG_WARNING,
                                   "Invalid payloadSize is there within H.264/AVC sei_message().\n");
                break;
            }
            velmor_log_message(nullptr, VELMOR_LOG_ERROR,
                               "Invalid payloadSize is there within H.264/AVC sei_message().\n");
            return -3;
        }
        // 0x80 at a message boundary is the stop bit with its padding, so the list is complete.
        if (data[pos] == 0x80)
            break;
        // The next message starts at pos: realign the reader there, whatever the payload
        // parser consumed.
        velmor_bs_t *bs = bits->bs;
        // pos is relative to data while buffer.pos is relative to the buffer start, so the offset
        // between them is added. The end flag is cleared because the position may have moved back
        // from the end.
        bs->buffer.pos = (uint64_t)(data - bs->buffer.data) + pos;
        bs->eob = 0;
    }
    velmor_bitstream_align_read(bits);
    return bits->bs->error ? -1 : 0;
}

static bool out_of_int32(int64_t v)
{
    return v < INT32_MIN || v > INT32_MAX;
}

// Computes PicOrderCnt and stores in picture the state that the following call reads through
// prev_picture, so pictures must be handled in decoding order. Types 1 and 2 read prev_picture
// even for an IDR picture. Sums use 64 bits so that overflow can be detected before narrowing.
int h264_compute_poc(h264_parse_state_t *info, h264_picture_info_t *picture,
                     h264_picture_info_t *prev_picture)
{
    h264_pps_t *pps = h264_get_pps(&info->pps_list, picture->pic_parameter_set_id);
    if (!pps)
        return -1;
    h264_sps_t *sps = h264_get_sps(&info->sps_list, pps->seq_parameter_set_id);
    if (!sps)
        return -1;
    int64_t top = 0, bottom = 0;
    if (sps->pic_order_cnt_type == 0) {
        int64_t prev_msb, prev_lsb;
        if (picture->idr) {
            prev_msb = 0;
            prev_lsb = 0;
        } else if (prev_picture->ref_pic_has_mmco5) {
            prev_msb = 0;
            prev_lsb = prev_picture->ref_pic_bottom_field_flag ? 0 : prev_picture->ref_pic_TopFieldOrderCnt;
        } else {
            prev_msb = prev_picture->ref_pic_PicOrderCntMsb;
            prev_lsb = prev_picture->ref_pic_PicOrderCntLsb;
        }
        int64_t lsb = picture->pic_order_cnt_lsb;
        int64_t max = sps->MaxPicOrderCntLsb;
        int64_t msb;
        // A jump of half the range or more is taken as a wrap of the low bits. With max 256, going
        // from 250 to 4 adds 256 to the high part, and going from 4 back to 250 subtracts 256. A
        // rise of exactly 128 is no wrap, but a fall of 128 is.
        if (lsb < prev_lsb && prev_lsb - lsb >= max / 2)
            msb = prev_msb + max;
        else if (lsb > prev_lsb && lsb - prev_lsb > max / 2)
            msb = prev_msb - max;
        else
            msb = prev_msb;
        if (out_of_int32(msb))
            return -3;
        top = msb + lsb;
        bottom = picture->field_pic_flag ? top : top + picture->delta_pic_order_cnt_bottom;
        if (out_of_int32(top) || out_of_int32(bottom))
            return -3;
        // Only reference pictures serve as the base for later type 0 counts. A disposable picture
        // leaves the ref_pic_ values already in it unchanged.
        if (!picture->disposable) {
            picture->ref_pic_has_mmco5 = picture->has_mmco5;
            picture->ref_pic_bottom_field_flag = picture->bottom_field_flag;
            picture->ref_pic_TopFieldOrderCnt = (int32_t)top;
            picture->ref_pic_PicOrderCntMsb = (int32_t)msb;
            picture->ref_pic_PicOrderCntLsb = (int32_t)lsb;
        }
    } else if (sps->pic_order_cnt_type == 1 || sps->pic_order_cnt_type == 2) {
        // These types compare with the previous picture whether or not it was a reference. After
        // command 5 its frame number and offset count as 0.
        int64_t prev_frame_num = prev_picture->has_mmco5 ? 0 : prev_picture->frame_num;
        int64_t prev_offset = prev_picture->has_mmco5 ? 0 : prev_picture->FrameNumOffset;
        int64_t frame_num_offset = 0;
        if (!picture->idr) {
            // A smaller frame_num than before means the counter wrapped. With MaxFrameNum 16,
            // going from 15 to 0 raises the offset by 16, so offset plus frame_num keeps growing.
            frame_num_offset = prev_offset + (prev_frame_num > picture->frame_num ? sps->MaxFrameNum : 0);
            if (frame_num_offset < 0 || frame_num_offset > INT32_MAX)
                return -3;
        }
        if (sps->pic_order_cnt_type == 1) {
            int64_t expected = 0;
            uint32_t n = sps->num_ref_frames_in_pic_order_cnt_cycle;
            if (n != 0) {
                int64_t abs_frame_num = frame_num_offset + picture->frame_num;
                // A disposable picture is predicted from the reference frame before it, hence one
                // less; offset_for_non_ref_pic then moves it from there.
                if (picture->disposable && abs_frame_num != 0)
                    abs_frame_num--;
                if (abs_frame_num != 0) {
                    // Whole cycles are added at once, then the offsets up to the current place.
                    // With n = 2, offsets 2 and 4, a cycle sum of 6 and frame 4, cycle is 1 and
                    // in_cycle is 1, giving 6 + 2 + 4 = 12.
                    int64_t cycle = (abs_frame_num - 1) / n;
                    int64_t in_cycle = (abs_frame_num - 1) % n;
                    expected = cycle * sps->ExpectedDeltaPerPicOrderCntCycle;
                    for (int64_t i = 0; i <= in_cycle; i++)
                        expected += sps->offset_for_ref_frame[i];
                }
            }
            if (picture->disposable)
                expected += sps->offset_for_non_ref_pic;
            top = expected + picture->delta_pic_order_cnt[0];
            bottom = top + sps->offset_for_top_to_bottom_field;
            if (!picture->field_pic_flag)
                bottom += picture->delta_pic_order_cnt[1];
        } else if (!picture->idr) {
            // In type 2 output order equals decoding order. Offset 16 and frame_num 2 give 36 for
            // a reference picture and 35 for a disposable one. An IDR picture skips this and keeps
            // 0.
            top = 2 * (frame_num_offset + picture->frame_num) - (picture->disposable ? 1 : 0);
            bottom = top;
        }
        if (out_of_int32(top) || out_of_int32(bottom))
            return -3;
        picture->FrameNumOffset = (int32_t)frame_num_offset;
    }
    // A frame is ordered by the earlier of its two fields, a single field by its own count.
    if (!picture->field_pic_flag)
        picture->PicOrderCnt = (int32_t)(top < bottom ? top : bottom);
    else
        picture->PicOrderCnt = (int32_t)(picture->bottom_field_flag ? bottom : top);
    return 0;
}

void h264_update_picture_type(h264_picture_info_t *picture, h264_slice_info_t *slice)
{
    // Rows: old type 1 to 9; columns: slice kind P, B, I, SP, SI. 0 leaves the type.
    static const uint8_t next[10][5] = {
        {0, 0, 0, 0, 0}, // no type 0
        {2, 3, 0, 7, 6}, // I
        {0, 3, 0, 7, 7}, // I, P
        {0, 0, 0, 8, 8}, // I, P, B
        {7, 8, 6, 5, 0}, // SI
        {7, 8, 7, 0, 0}, // SI, SP
        {7, 8, 0, 7, 0}, // I, SI
        {0, 8, 0, 0, 0}, // I, SI, P, SP
        {0, 0, 0, 0, 0}, // everything
        {2, 3, 1, 5, 4}, // none yet
    };
    // Both values index the table, so anything beyond its 10 rows or 5 columns is ignored.
    if (picture->type > 9 || slice->slice_type > 4)
        return;
    uint8_t type = next[picture->type][slice->slice_type];
    if (type)
        picture->type = type;
}

// Takes a parameter set that the configuration had set aside back into use.
static void revive_param_set(h264_specific_params_t *config, int list_type, uint8_t id)
{
    velmor_entry_t *entry = h264_find_param_set(config, list_type, id);
    if (!entry || !entry->data)
        return;
    param_set_entry_t *ps = (param_set_entry_t *)entry->data;
    // Sets still in use are left alone; only an obsolete one that still has its NAL bytes is
    // appended again.
    if (ps->obsolete && ps->nalUnit)
        h264_append_param_set(config, list_type, ps->nalUnit, ps->nalUnitLength);
}

// Merges one slice into a picture. The flags are only ever ORed in, so they must be cleared, and
// the type set to 9, before the first slice of a picture.
void h264_update_picture_info(h264_parse_state_t *info, h264_picture_info_t *picture,
                              h264_slice_info_t *slice)
{
    assert(info && "info");
    picture->has_mmco5 |= slice->has_mmco5;
    picture->has_redundancy |= slice->has_redundancy;
    // Tracked separately from has_redundancy because one picture can contain both primary and
    // redundant slices.
    picture->has_primary |= !slice->has_redundancy;
    h264_update_picture_type(picture, slice);
    revive_param_set(&info->config, H264_PARAMETER_SET_TYPE_SPS, slice->seq_parameter_set_id);
    revive_param_set(&info->config, H264_PARAMETER_SET_TYPE_PPS, slice->pic_parameter_set_id);
    // Marks the slice as consumed so that it is not taken for one still waiting to be merged.
    slice->present = 0;
}

// Starts a picture from a slice: fields that describe the whole picture are copied, then the
// mergeable ones go through h264_update_picture_info. Pending SEI data is used up here, so the SEI
// must be parsed before this call.
void h264_set_picture_info(h264_parse_state_t *info, h264_picture_info_t *picture,
                           h264_slice_info_t *slice, h264_sei_t *sei)
{
    picture->frame_num = slice->frame_num;
    picture->pic_order_cnt_lsb = slice->pic_order_cnt_lsb;
    picture->delta_pic_order_cnt_bottom = slice->delta_pic_order_cnt_bottom;
    picture->delta_pic_order_cnt[0] = slice->delta_pic_order_cnt[0];
    picture->delta_pic_order_cnt[1] = slice->delta_pic_order_cnt[1];
    picture->field_pic_flag = slice->field_pic_flag;
    picture->bottom_field_flag = slice->bottom_field_flag;
    picture->idr = slice->IdrPicFlag;
    picture->pic_parameter_set_id = slice->pic_parameter_set_id;
    picture->disposable = slice->nal_ref_idc == 0;
    picture->random_accessible = slice->IdrPicFlag;
    h264_update_picture_info(info, picture, slice);
    // Must come after the update above, which is what brings the slice's kind into picture->type.
    picture->independent = picture->type == H264_PICTURE_TYPE_I || picture->type == H264_PICTURE_TYPE_I_SI;
    // Display length in fields, indexed by pic_struct: 0 is a frame of 2 fields, 5 repeats a field
    // for 3, and 8 shows the frame three times for 6. Larger values fall back to the field or
    // frame length.
    static const uint8_t fields_of_pic_struct[9] = {2, 1, 1, 2, 2, 3, 3, 4, 6};
    if (sei->pic_timing.present && sei->pic_timing.pic_struct < 9)
        picture->delta = fields_of_pic_struct[sei->pic_timing.pic_struct];
    else
        picture->delta = picture->field_pic_flag ? 1 : 2;
    // Clearing the flag keeps this timing from being applied to the next picture too.
    sei->pic_timing.present = 0;
    if (sei->recovery_point.present) {
        // ORed so that an IDR picture stays random accessible whatever the recovery point says.
        picture->random_accessible |= sei->recovery_point.random_accessible;
        picture->broken_link_flag |= sei->recovery_point.broken_link_flag;
        picture->recovery_frame_cnt = sei->recovery_point.recovery_frame_cnt;
        sei->recovery_point.present = 0;
    }
}
