// HEVC NAL units and parameter sets.
#include "container/codecs/hevc.h"

#include "container/common/utils.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// Beyond every level's largest picture; keeps the CTB counts and tile arrays small.
static const uint64_t HEVC_PICTURE_SIDE_MAX = 0xFFFF;

// Prepares a parser state for first use and returns 0, or -2 when the stream buffers can't be set
// up. The memset overwrites whatever the structure held without freeing it, so a state already in
// use has to go through hevc_parse_state_cleanup first.
int hevc_parse_state_init(hevc_parse_state_t *info, uint32_t buffer_size)
{
    assert(info && "info");
    memset(info, 0, sizeof(*info));
    // A value of 3 means that each NAL unit in length-prefixed samples is preceded by a four-byte
    // size.
    info->config.lengthSizeMinusOne = 3;
    info->next_config.lengthSizeMinusOne = 3;
    if (nal_stream_buffers_init(&info->bank, &info->rbsp, &info->access_unit.data,
                                &info->access_unit.incomplete_data, &info->bits, buffer_size) < 0)
        return -2;
    // The eliminator is the routine that frees a list's records. VPS and SPS records are single
    // blocks, while a PPS record also owns its tile arrays and so needs hevc_free_pps.
    info->vps_list.eliminator = velmor_release;
    info->sps_list.eliminator = velmor_release;
    info->pps_list.eliminator = hevc_free_pps;
    info->previous_nal_unit_type = HEVC_NALU_TYPE_NONE;
    return 0;
}

// Releases what the state owns: the three record lists, both configurations and the stream
// buffers. A null state is accepted. The structure itself stays with the caller.
void hevc_parse_state_cleanup(hevc_parse_state_t *info)
{
    if (!info)
        return;
    velmor_list_clear(&info->vps_list);
    velmor_list_clear(&info->sps_list);
    velmor_list_clear(&info->pps_list);
    hevc_param_arrays_destroy(&info->config);
    hevc_param_arrays_destroy(&info->next_config);
    nal_stream_buffers_free(&info->bank, &info->rbsp, &info->bits);
    // The active PPS shared the arrays just freed.
    memset(&info->active_pps, 0, sizeof(info->active_pps));
}

// Counts the bytes already loaded in the buffer but not yet consumed. Unless eof is set, more may
// still follow from the source.
static uint64_t unread(velmor_bs_t *bs)
{
    return bs->buffer.store - bs->buffer.pos;
}

// Marks a header as unusable. The forbidden bit is 1 here and 0 in every header that
// hevc_parse_nal_header accepts, so callers can tell the two apart without a separate flag.
static void invalid_header(hevc_nalu_header_t *header)
{
    header->forbidden_zero_bit = 1;
    header->nal_unit_type = HEVC_NALU_TYPE_NONE;
    header->nuh_layer_id = 0;
    header->TemporalId = 0;
    header->length = 0;
}

// Decodes the two header bytes behind a start code by peeking, so the read position does not move.
// For bytes 0x40 0x01 the value is 0x4001: forbidden bit 0, type 32 (a VPS), layer 0, and temporal
// id plus one equal to 1, which gives TemporalId 0. Returns -3 for a header that breaks a rule and
// -1 for missing data or a layer other than the base one.
int hevc_parse_nal_header(velmor_bs_t *bs, hevc_nalu_header_t *header, int long_start_code)
{
    uint32_t sc = long_start_code ? 4 : 3;
    // The second header byte sits at offset sc + 1, the furthest byte this function looks at.
    if (velmor_bs_is_end(bs, sc + 1))
        return -1;
    uint16_t value = (uint16_t)((velmor_bs_peek_u8(bs, sc) << 8) | velmor_bs_peek_u8(bs, sc + 1));
    header->forbidden_zero_bit = value >> 15;
    header->nal_unit_type = (value >> 9) & 0x3F;
    header->nuh_layer_id = (value >> 3) & 0x3F;
    uint32_t temporal_id_plus1 = value & 7;
    // The coded value is the temporal id plus one, so 0 is illegal. It has to be refused before
    // the subtraction below, which would otherwise wrap.
    if (header->forbidden_zero_bit || temporal_id_plus1 == 0)
        return -3;
    header->TemporalId = temporal_id_plus1 - 1;
    header->length = 2;
    // Only the base layer is handled. The header fields are already filled in at this point,
    // although the result is an error.
    if (header->nuh_layer_id)
        return -1;
    uint32_t type = header->nal_unit_type;
    // Random access pictures (16 to 23), VPS, SPS, end of sequence and end of bitstream must lie
    // in the lowest temporal sub-layer. Types 2 to 5 mark switching points between sub-layers and
    // are the reverse case: they make no sense at TemporalId 0.
    if (header->TemporalId) {
        if ((type >= 16 && type <= 23) || type == 32 || type == 33 || type == 36 || type == 37)
            return -3;
    } else if (type >= 2 && type <= 5)
        return -3;
    // Parameter sets and access unit delimiters (32 to 35) must follow a four-byte start code in a
    // byte stream, so a three-byte one in front of them is rejected.
    if (!long_start_code && type >= 32 && type <= 35)
        return -3;
    return 0;
}

// Measures the NAL unit whose start code lies at the current read position, without consuming it.
// The result is the unit's size with its two header bytes but without the start code and the zeros
// after it. When no valid unit begins here, the result is -1, the header is marked invalid and
// both lengths are 0.
int64_t hevc_find_next_nal_unit(velmor_bs_t *bs, hevc_nalu_header_t *header,
                                uint64_t *start_code_length, uint64_t *trailing_zero_bytes)
{
    uint32_t sc = 0;
    // The peeked value is dropped; the call matters for its effect on the buffer, since the next
    // test looks at eof and at the number of loaded bytes.
    velmor_bs_peek_u8(bs, 4);
    // The long form is tried first. At the end of the data more than four bytes must remain,
    // because a start code with nothing behind it is no unit.
    if (!(bs->eof && unread(bs) <= 4) && velmor_bs_peek_be32(bs, 0) == 1)
        sc = 4;
    else {
        velmor_bs_peek_u8(bs, 3);
        // The same test for the short form 00 00 01, which needs more than three remaining bytes
        // at the end of the data.
        if (!((bs->eof && unread(bs) <= 3) || velmor_bs_peek_be24(bs, 0) != 1))
            sc = 3;
    }
    // A header error of either kind ends here with -1, so the caller can't tell an illegal header
    // from a unit of another layer.
    if (!sc || hevc_parse_nal_header(bs, header, sc == 4) != 0) {
        invalid_header(header);
        *start_code_length = 0;
        *trailing_zero_bytes = 0;
        return -1;
    }
    // The search begins behind the start code and the two header bytes, so it can't find the
    // current start code again. The offset o counts from the read position, not from the start of
    // the unit.
    uint64_t o = nal_find_next_start_code(bs, sc + 2);
    uint64_t zeros = 0;
    // The header's second byte is never 0 (temporal id plus one), so this stops there.
    while (o > sc + 2 && velmor_bs_peek_u8(bs, (uint32_t)(o - 1)) == 0) {
        o--;
        zeros++;
    }
    *trailing_zero_bytes = zeros ? zeros - 1 : 0;
    *start_code_length = sc;
    // Both the start code and the stripped zeros are left out: with sc = 4 and o = 20 after
    // stripping, the unit is 16 bytes long. The reported trailing count is one less than the zeros
    // stripped, so three zeros give 2, and one or none gives 0.
    return (int64_t)(o - sc);
}

// Looks up the record for a VPS id; ids have four bits, so anything above 15 yields null.
// hevc_store_vps writes new content straight through the returned pointer, so it refers to the
// list's own record and not to a copy.
hevc_vps_t *hevc_get_vps(velmor_entry_list_t *vps_list, uint8_t id)
{
    return id > 15 ? nullptr : nal_get_record<hevc_vps_t, &hevc_vps_t::video_parameter_set_id>(vps_list, id);
}

hevc_sps_t *hevc_get_sps(velmor_entry_list_t *sps_list, uint8_t id)
{
    return id > 15 ? nullptr : nal_get_record<hevc_sps_t, &hevc_sps_t::seq_parameter_set_id>(sps_list, id);
}

// PPS ids run to 63, unlike the limit of 15 for VPS and SPS ids. The value 255, which
// hevc_parse_pps stores for oversized ids, is therefore refused here too.
hevc_pps_t *hevc_get_pps(velmor_entry_list_t *pps_list, uint8_t id)
{
    return id > 63 ? nullptr : nal_get_record<hevc_pps_t, &hevc_pps_t::pic_parameter_set_id>(pps_list, id);
}

// Copies the record into active_vps. Because it is a copy, a later change to the list record shows
// only after another activation. When the lookup gives null, the previous active VPS stays.
int hevc_activate_vps(hevc_parse_state_t *info, uint8_t id)
{
    hevc_vps_t *vps = hevc_get_vps(&info->vps_list, id);
    if (!vps)
        return -1;
    info->active_vps = *vps;
    return 0;
}

// Reads the 88 bits that the general and the sub-layer entries have in common: 8 for space, tier
// and profile, 32 compatibility flags, 4 source and constraint flags and 44 reserved bits. The
// level is left to the caller, because for sub-layers it depends on a flag of its own.
static void parse_ptl_common(velmor_bitstream_t *bits, hevc_ptl_common_t *p)
{
    p->profile_space = (uint8_t)velmor_bitstream_read(bits, 2);
    p->tier_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    p->profile_idc = (uint8_t)velmor_bitstream_read(bits, 5);
    p->profile_compatibility_flags = (uint32_t)velmor_bitstream_read(bits, 32);
    p->progressive_source_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    p->interlaced_source_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    p->non_packed_constraint_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    p->frame_only_constraint_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    p->reserved_44bits = velmor_bitstream_read(bits, 44);
}

// Reads the general profile and level, then those of the lower sub-layers. Sub-layer fields whose
// flag is 0 are not written, so a caller that wants to read them must clear the structure
// beforehand, as the VPS and SPS parsers do.
void hevc_parse_profile_tier_level(velmor_bitstream_t *bits, hevc_ptl_t *ptl,
                                   int maxNumSubLayersMinus1)
{
    parse_ptl_common(bits, &ptl->general);
    ptl->general.level_idc = (uint8_t)velmor_bitstream_read(bits, 8);
    // With a single sub-layer neither the flag pairs nor their padding are coded, so reading on
    // would consume bits of the next syntax element.
    if (maxNumSubLayersMinus1 == 0)
        return;
    assert(maxNumSubLayersMinus1 <= 6 && "maxNumSubLayersMinus1 <= 6");
    // The flags of all sub-layers come before the first sub-layer's data, so they have to be kept
    // until the second loop.
    uint8_t profile_present[6] = {0}, level_present[6] = {0};
    for (int i = 0; i < maxNumSubLayersMinus1; i++) {
        profile_present[i] = (uint8_t)velmor_bitstream_read(bits, 1);
        level_present[i] = (uint8_t)velmor_bitstream_read(bits, 1);
    }
    // The flag pairs are padded to eight. With two lower sub-layers, two real pairs and six
    // reserved ones make 16 bits, which keeps the following data byte aligned relative to the
    // structure's start.
    for (int i = maxNumSubLayersMinus1; i < 8; i++)
        velmor_bitstream_read(bits, 2); // reserved_zero_2bits
    for (int i = 0; i < maxNumSubLayersMinus1; i++) {
        if (profile_present[i])
            parse_ptl_common(bits, &ptl->sub_layer[i]);
        if (level_present[i])
            ptl->sub_layer[i].level_idc = (uint8_t)velmor_bitstream_read(bits, 8);
    }
}

// Steps over one sub-layer's table of bit rates and buffer sizes. The count passed in is the coded
// "minus one" value, hence the inclusive loop: 0 still means one entry. An entry has two
// variable-length codes, or four with sub-picture parameters, followed by one flag.
static void skip_sub_layer_hrd(velmor_bitstream_t *bits, uint32_t cpb_cnt, bool sub_pic)
{
    for (uint32_t i = 0; i <= cpb_cnt; i++) {
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
        if (sub_pic) {
            velmor_bitstream_read_ue(bits);
            velmor_bitstream_read_ue(bits);
        }
        velmor_bitstream_read(bits, 1);
    }
}

// Parses the HRD parameters, keeping the flags and field lengths that the structure has room for
// and reading the rest only to move the bit position. Dropped fields must still be read at their
// exact width, or everything after them is misread.
void hevc_parse_hrd_parameters(velmor_bitstream_t *bits, hevc_hrd_t *hrd,
                               int commonInfPresentFlag, int maxNumSubLayersMinus1)
{
    // Many fields are coded only under a condition; clearing first makes an absent one read as 0.
    memset(hrd, 0, sizeof(*hrd));
    int nal = 0, vcl = 0;
    if (commonInfPresentFlag) {
        nal = (int)velmor_bitstream_read(bits, 1);
        vcl = (int)velmor_bitstream_read(bits, 1);
        if (nal || vcl) {
            hrd->CpbDpbDelaysPresentFlag = 1;
            hrd->sub_pic_hrd_params_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
            if (hrd->sub_pic_hrd_params_present_flag) {
                velmor_bitstream_read(bits, 8); // tick_divisor_minus2
                // Lengths are coded as five bits holding the value minus one, so the stored result
                // ranges from 1 to 32 bits.
                hrd->du_cpb_removal_delay_increment_length = (uint8_t)(velmor_bitstream_read(bits, 5) + 1);
                hrd->sub_pic_cpb_params_in_pic_timing_sei_flag = (uint8_t)velmor_bitstream_read(bits, 1);
                hrd->dpb_output_delay_du_length = (uint8_t)(velmor_bitstream_read(bits, 5) + 1);
            }
            velmor_bitstream_read(bits, 4); // bit_rate_scale
            velmor_bitstream_read(bits, 4); // cpb_size_scale
            if (hrd->sub_pic_hrd_params_present_flag)
                velmor_bitstream_read(bits, 4); // cpb_size_du_scale
            velmor_bitstream_read(bits, 5); // initial_cpb_removal_delay_length_minus1
            hrd->au_cpb_removal_delay_length = (uint8_t)(velmor_bitstream_read(bits, 5) + 1);
            hrd->dpb_output_delay_length = (uint8_t)(velmor_bitstream_read(bits, 5) + 1);
        }
    }
    // The count is inclusive, so a value of 0 still covers one sub-layer. The second bound keeps
    // the index within the seven sub-layers that HEVC allows.
    for (int i = 0; i <= maxNumSubLayersMinus1 && i < 7; i++) {
        hrd->fixed_pic_rate_general_flag[i] = (uint8_t)velmor_bitstream_read(bits, 1);
        int fixed_within_cvs = hrd->fixed_pic_rate_general_flag[i];
        // A rate that is fixed in general is also fixed within the coded video sequence, so the
        // second flag is coded only when the first is 0.
        if (!fixed_within_cvs)
            fixed_within_cvs = (int)velmor_bitstream_read(bits, 1);
        // Either the duration or the low-delay flag is coded, never both. low_delay stays 0 when
        // the duration is present, and the buffer count below is then read.
        int low_delay = 0;
        if (fixed_within_cvs)
            hrd->elemental_duration_in_tc[i] = (uint16_t)(velmor_bitstream_read_ue(bits) + 1);
        else
            low_delay = (int)velmor_bitstream_read(bits, 1);
        // Left at 0 in the low-delay case, which means one buffer entry. The narrowing to eight
        // bits also bounds each table skipped below to 256 entries.
        uint8_t cpb_cnt_minus1 = 0;
        if (!low_delay)
            cpb_cnt_minus1 = (uint8_t)velmor_bitstream_read_ue(bits);
        if (nal)
            skip_sub_layer_hrd(bits, cpb_cnt_minus1, hrd->sub_pic_hrd_params_present_flag);
        if (vcl)
            skip_sub_layer_hrd(bits, cpb_cnt_minus1, hrd->sub_pic_hrd_params_present_flag);
    }
}

// Parses one short-term reference picture set into sps->st_rps[stRpsIdx], either predicted from an
// earlier set or coded explicitly. An index below num_short_term_ref_pic_sets belongs to the SPS;
// an index equal to it is a set coded outside the SPS list and needs a slot of its own in the
// array. Returns -3 for values out of range.
int hevc_parse_st_ref_pic_set(velmor_bitstream_t *bits, hevc_sps_t *sps, int stRpsIdx)
{
    hevc_st_rps_t *rps = &sps->st_rps[stRpsIdx];
    // The first set has no predecessor to be predicted from, so its flag is not coded and counts
    // as 0.
    int inter_ref_pic_set_prediction_flag = stRpsIdx != 0 ? (int)velmor_bitstream_read(bits, 1) : 0;
    if (inter_ref_pic_set_prediction_flag) {
        uint64_t delta_idx_minus1 = 0;
        // Within the SPS the reference is the set just before this one, and no distance is coded.
        // Only the extra set behind the list may choose a more distant one.
        if (stRpsIdx == sps->num_short_term_ref_pic_sets)
            delta_idx_minus1 = velmor_bitstream_read_ue(bits);
        // Keeps the reference index from going negative. For stRpsIdx 3, a coded 2 selects set 0,
        // while 3 would point before the array.
        if (delta_idx_minus1 >= (uint64_t)stRpsIdx)
            return -3;
        const hevc_st_rps_t *ref = &sps->st_rps[stRpsIdx - (int)(delta_idx_minus1 + 1)];
        int sign = (int)velmor_bitstream_read(bits, 1);
        uint64_t abs_delta_rps_minus1 = velmor_bitstream_read_ue(bits);
        if (abs_delta_rps_minus1 > 32767) // H.265 bounds it to 2^15 - 1
            return -3;
        // The magnitude is coded minus one, so a coded 0 with the sign bit set gives -1. A shift
        // of 0 can't occur.
        int32_t delta_rps = (int32_t)(abs_delta_rps_minus1 + 1) * (sign ? -1 : 1);
        // Room for 16 negative and 16 positive deltas of the reference set plus one entry for the
        // reference picture itself, at index NumDeltaPocs. Negative deltas come first, and
        // positive ones start at index NumNegativePics.
        uint8_t used_by_curr_pic_flag[33] = {0};
        uint8_t use_delta_flag[33] = {0};
        for (int j = 0; j <= ref->NumDeltaPocs; j++) {
            used_by_curr_pic_flag[j] = (uint8_t)velmor_bitstream_read(bits, 1);
            // The second flag is coded only when the first is 0. A picture used by the current one
            // is necessarily kept in the set.
            use_delta_flag[j] = used_by_curr_pic_flag[j] ? 1 : (uint8_t)velmor_bitstream_read(bits, 1);
        }
        // The result is built aside and copied at the end, so the target slot keeps its former
        // content if a limit is hit halfway.
        hevc_st_rps_t out;
        memset(&out, 0, sizeof(out));
        int i = 0;
        // Collects the negative deltas nearest first, which needs three passes: positive reference
        // deltas from far to near, the shift itself, then negative ones from near to far. With
        // reference deltas {-1, -3} and {2}, a shift of -4 and all flags set, this yields -2, then
        // -4, then -5 and -7.
        for (int j = ref->NumPositivePics - 1; j >= 0; j--) {
            int32_t d_poc = ref->DeltaPocS1[j] + delta_rps;
            if (d_poc < 0 && use_delta_flag[ref->NumNegativePics + j]) {
                if (i >= 16)
                    return -3;
                out.DeltaPocS0[i] = d_poc;
                out.UsedByCurrPicS0[i++] = used_by_curr_pic_flag[ref->NumNegativePics + j];
            }
        }
        // The reference picture has delta 0 relative to itself, so after the shift it stands at
        // exactly delta_rps.
        if (delta_rps < 0 && use_delta_flag[ref->NumDeltaPocs]) {
            if (i >= 16)
                return -3;
            out.DeltaPocS0[i] = delta_rps;
            out.UsedByCurrPicS0[i++] = used_by_curr_pic_flag[ref->NumDeltaPocs];
        }
        for (int j = 0; j < ref->NumNegativePics; j++) {
            int32_t d_poc = ref->DeltaPocS0[j] + delta_rps;
            if (d_poc < 0 && use_delta_flag[j]) {
                if (i >= 16)
                    return -3;
                out.DeltaPocS0[i] = d_poc;
                out.UsedByCurrPicS0[i++] = used_by_curr_pic_flag[j];
            }
        }
        out.NumNegativePics = (uint8_t)i;
        i = 0;
        // Mirror image of the passes above for the positive side. With the same reference deltas
        // and a shift of 2, the negatives contribute 1, the shift adds 2 and the positives give 4,
        // so the list is {1, 2, 4}. A sum of exactly 0 goes into neither list, because it would be
        // the current picture.
        for (int j = ref->NumNegativePics - 1; j >= 0; j--) {
            int32_t d_poc = ref->DeltaPocS0[j] + delta_rps;
            if (d_poc > 0 && use_delta_flag[j]) {
                if (i >= 16)
                    return -3;
                out.DeltaPocS1[i] = d_poc;
                out.UsedByCurrPicS1[i++] = used_by_curr_pic_flag[j];
            }
        }
        if (delta_rps > 0 && use_delta_flag[ref->NumDeltaPocs]) {
            if (i >= 16)
                return -3;
            out.DeltaPocS1[i] = delta_rps;
            out.UsedByCurrPicS1[i++] = used_by_curr_pic_flag[ref->NumDeltaPocs];
        }
        for (int j = 0; j < ref->NumPositivePics; j++) {
            int32_t d_poc = ref->DeltaPocS1[j] + delta_rps;
            if (d_poc > 0 && use_delta_flag[ref->NumNegativePics + j]) {
                if (i >= 16)
                    return -3;
                out.DeltaPocS1[i] = d_poc;
                out.UsedByCurrPicS1[i++] = used_by_curr_pic_flag[ref->NumNegativePics + j];
            }
        }
        out.NumPositivePics = (uint8_t)i;
        // This total matters to later sets as well: when one is predicted from this set, it tells
        // how many flags have to be read.
        out.NumDeltaPocs = (uint8_t)(out.NumNegativePics + out.NumPositivePics);
        *rps = out;
        return 0;
    }
    uint64_t num_negative = velmor_bitstream_read_ue(bits);
    uint64_t num_positive = velmor_bitstream_read_ue(bits);
    // The explicit form is held to 15 entries per side, which also bounds the two loops below.
    if (num_negative > 15 || num_positive > 15)
        return -3;
    rps->NumNegativePics = (uint8_t)num_negative;
    rps->NumPositivePics = (uint8_t)num_positive;
    rps->NumDeltaPocs = (uint8_t)(num_negative + num_positive);
    for (uint64_t k = 0; k < num_negative; k++) {
        // delta_poc_s0_minus1 is at most 2^15 - 1; the sum of sixteen stays in 32 bits.
        uint64_t delta = velmor_bitstream_read_ue(bits);
        if (delta > 32767)
            return -3;
        // Each code is the distance from the previous entry minus one, so the deltas accumulate
        // and fall strictly: codes 0 and 1 give -1 and -3.
        rps->DeltaPocS0[k] = (k == 0 ? 0 : rps->DeltaPocS0[k - 1]) - (int32_t)(delta + 1);
        rps->UsedByCurrPicS0[k] = (uint8_t)velmor_bitstream_read(bits, 1);
    }
    for (uint64_t k = 0; k < num_positive; k++) {
        uint64_t delta = velmor_bitstream_read_ue(bits);
        if (delta > 32767)
            return -3;
        // Same accumulation upwards: codes 0 and 1 give 1 and 3.
        rps->DeltaPocS1[k] = (k == 0 ? 0 : rps->DeltaPocS1[k - 1]) + (int32_t)(delta + 1);
        rps->UsedByCurrPicS1[k] = (uint8_t)velmor_bitstream_read(bits, 1);
    }
    return 0;
}

// Reads `n` bits and drops them, 64 at a time.
static void drop_bits(velmor_bitstream_t *bits, uint64_t n)
{
    while (n >= 64) {
        velmor_bitstream_read(bits, 64);
        n -= 64;
    }
    if (n)
        velmor_bitstream_read(bits, (uint32_t)n);
}

// Parses a VPS up to and including the layer sets and leaves the bit reader right behind them.
// hevc_store_vps relies on that position to go on with the timing information, so reads added here
// shift everything it parses.
int hevc_parse_vps(velmor_bitstream_t *bits, hevc_vps_t *vps, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length)
{
    int err = nal_import_rbsp(bits, rbsp, payload, length);
    if (err < 0)
        return err;
    memset(vps, 0, sizeof(*vps));
    vps->video_parameter_set_id = (uint8_t)velmor_bitstream_read(bits, 4);
    // The two base layer flags must both be 1, meaning the base layer is present in this stream.
    // The six bits after them are the layer count minus one and must be 0.
    if (velmor_bitstream_read(bits, 2) != 3)
        return -1;
    if (velmor_bitstream_read(bits, 6) != 0)
        return -1;
    vps->vps_max_sub_layers_minus1 = (uint8_t)velmor_bitstream_read(bits, 3);
    vps->vps_temporal_id_nesting_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    // With only one temporal sub-layer the nesting flag is required to be 1.
    if (vps->vps_max_sub_layers_minus1 == 0 && vps->vps_temporal_id_nesting_flag == 0)
        return -3;
    // Three bits can also hold 7, which is not a legal count. The check must come before the
    // profile parser, whose arrays hold six lower sub-layers.
    if (vps->vps_max_sub_layers_minus1 > 6)
        return -3;
    if (velmor_bitstream_read(bits, 16) != 0xFFFF)
        return -1;
    hevc_parse_profile_tier_level(bits, &vps->ptl, vps->vps_max_sub_layers_minus1);
    // Derived rather than read: both source flags set means that the scan type is signalled
    // picture by picture.
    vps->frame_field_info_present_flag =
        vps->ptl.general.progressive_source_flag && vps->ptl.general.interlaced_source_flag;
    int ordering_info_present = (int)velmor_bitstream_read(bits, 1);
    // When the flag is 0, only the values of the highest sub-layer are coded. With a minus-one
    // count of 2, the loop runs three times if the flag is set and once if not.
    for (int i = ordering_info_present ? 0 : vps->vps_max_sub_layers_minus1;
         i <= vps->vps_max_sub_layers_minus1; i++) {
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
    }
    uint32_t max_layer_id = (uint32_t)velmor_bitstream_read(bits, 6);
    uint64_t num_layer_sets_minus1 = velmor_bitstream_read_ue(bits);
    if (num_layer_sets_minus1 > 1023)
        return -3;
    // Set 0 is implicit; each further set carries one bit per layer id from 0 to max_layer_id. Two
    // further sets with max_layer_id 0 take 2 bits. The limit of 1023 above keeps the product at
    // 65472 bits or less.
    drop_bits(bits, num_layer_sets_minus1 * (max_layer_id + 1));
    // Single reads are not checked; the stream's error field is looked at once, after the last of
    // them.
    return bits->bs->error ? -1 : 0;
}

// Parses a VPS, files it under its id and makes it the active one. The first part goes into a
// local structure, because the id, and with it the target record, is known only after parsing, and
// because a failure there must not disturb the stored record.
int hevc_store_vps(hevc_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length)
{
    if (length > info->bank->size)
        return -3;
    velmor_bitstream_t *bits = info->bits;
    hevc_vps_t local;
    int err = hevc_parse_vps(bits, &local, rbsp, payload, length);
    if (err < 0)
        return err;
    hevc_vps_t *vps = hevc_get_vps(&info->vps_list, local.video_parameter_set_id);
    if (!vps)
        return -1;
    *vps = local;
    // Parsing continues where hevc_parse_vps stopped. The record was just overwritten with present
    // = 0, so if anything below fails, it stays marked as absent until a later VPS with that id
    // succeeds.
    vps->vps_timing_info_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    if (vps->vps_timing_info_present_flag) {
        velmor_bitstream_read(bits, 32); // vps_num_units_in_tick
        velmor_bitstream_read(bits, 32); // vps_time_scale
        if (velmor_bitstream_read(bits, 1))
            velmor_bitstream_read_ue(bits); // vps_num_ticks_poc_diff_one_minus1
        uint64_t num_hrd = velmor_bitstream_read_ue(bits);
        if (num_hrd > 1024)
            return -3;
        vps->vps_num_hrd_parameters = (uint16_t)num_hrd;
        for (uint64_t i = 0; i < num_hrd; i++) {
            velmor_bitstream_read_ue(bits); // hrd_layer_set_idx
            // The first HRD structure always includes the common part; for later ones a flag
            // decides.
            int cprms_present = i == 0 ? 1 : (int)velmor_bitstream_read(bits, 1);
            // Only the first two structures are kept. The others still have to be parsed to find
            // where they end, and scratch takes their result.
            hevc_hrd_t scratch;
            hevc_parse_hrd_parameters(bits, i < 2 ? &vps->hrd[i] : &scratch, cprms_present,
                                      vps->vps_max_sub_layers_minus1);
        }
    }
    velmor_bitstream_align_read(bits);
    if (bits->bs->error)
        return -1;
    // Set only once all reads have gone through, so a record marked present is completely parsed.
    vps->present = 1;
    info->active_vps = *vps;
    return 0;
}

// Luma samples per chroma sample across and down, indexed by chroma_format_idc: 4:2:0 (1) gives 2
// and 2, 4:2:2 (2) gives 2 and 1, monochrome (0) and 4:4:4 (3) give 1 and 1. The index must be at
// most 3, which hevc_parse_sps checks before its first use.
static const uint32_t SUB_WIDTH_C[4] = {1, 2, 2, 1};
static const uint32_t SUB_HEIGHT_C[4] = {1, 2, 1, 1};

// Steps over the scaling lists, whose length is known only by walking through them.
static void skip_scaling_list_data(velmor_bitstream_t *bits)
{
    for (int size_id = 0; size_id < 4; size_id++) {
        // The largest block size has two matrices, one intra and one inter, where the others have
        // six.
        int matrices = size_id == 3 ? 2 : 6;
        for (int m = 0; m < matrices; m++) {
            if (!velmor_bitstream_read(bits, 1))
                velmor_bitstream_read_ue(bits); // scaling_list_pred_matrix_id_delta
            else {
                // Gives 16 coefficients for the smallest size and 64 for the next. The larger two
                // would come to 256 and 1024 but are coded as 64 values plus a separate DC value
                // in front.
                int coef_num = 1 << (4 + 2 * size_id);
                if (coef_num > 64)
                    coef_num = 64;
                // Signed codes have the same length as unsigned ones.
                if (size_id > 1)
                    velmor_bitstream_read_ue(bits);
                for (int i = 0; i < coef_num; i++)
                    velmor_bitstream_read_ue(bits);
            }
        }
    }
}

// Fills in the values used when an SPS has no VUI. Code 2 stands for "unspecified" in all three
// colour fields, and the timing falls back to 25 pictures per second.
static void set_vui_defaults(hevc_sps_t *sps)
{
    hevc_vui_t *vui = &sps->vui;
    vui->colour_primaries = 2;
    vui->transfer_characteristics = 2;
    vui->matrix_coeffs = 2;
    vui->frame_field_info_present_flag =
        sps->ptl.general.progressive_source_flag && sps->ptl.general.interlaced_source_flag;
    vui->num_units_in_tick = 1;
    vui->time_scale = 25;
}

// Parses the VUI. It depends on the SPS fields read before it: the chroma format, the sub-layer
// count and the cropped height, which it may change. Fields that are not coded keep the zeros from
// the SPS parser's memset or the defaults set here.
static void parse_vui(velmor_bitstream_t *bits, hevc_sps_t *sps)
{
    hevc_vui_t *vui = &sps->vui;
    vui->colour_primaries = 2;
    vui->transfer_characteristics = 2;
    vui->matrix_coeffs = 2;
    if (velmor_bitstream_read(bits, 1)) { // aspect_ratio_info_present_flag
        uint8_t idc = (uint8_t)velmor_bitstream_read(bits, 8);
        // 255 announces an explicitly coded width and height; any other code stands for a ratio
        // looked up in the table.
        if (idc == 255) {
            vui->sar_width = (uint16_t)velmor_bitstream_read(bits, 16);
            vui->sar_height = (uint16_t)velmor_bitstream_read(bits, 16);
        } else
            nal_sample_aspect_ratio(idc, &vui->sar_width, &vui->sar_height);
    }
    if (velmor_bitstream_read(bits, 1)) // overscan_info_present_flag
        velmor_bitstream_read(bits, 1);
    if (velmor_bitstream_read(bits, 1)) { // video_signal_type_present_flag
        velmor_bitstream_read(bits, 3);
        vui->video_full_range_flag = (uint8_t)velmor_bitstream_read(bits, 1);
        vui->colour_description_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = (uint8_t)velmor_bitstream_read(bits, 8);
            vui->transfer_characteristics = (uint8_t)velmor_bitstream_read(bits, 8);
            vui->matrix_coeffs = (uint8_t)velmor_bitstream_read(bits, 8);
        }
    }
    if (velmor_bitstream_read(bits, 1)) { // chroma_loc_info_present_flag
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
    }
    velmor_bitstream_read(bits, 1); // neutral_chroma_indication_flag
    vui->field_seq_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    vui->frame_field_info_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    // With field_seq_flag set, each coded picture is one field, so the frame is twice as high: 540
    // lines become 1080. The cropping must already have been applied at this point.
    if (vui->field_seq_flag)
        sps->cropped_height *= 2;
    uint32_t sub_w = SUB_WIDTH_C[sps->chroma_format_idc];
    uint32_t sub_h = SUB_HEIGHT_C[sps->chroma_format_idc];
    if (velmor_bitstream_read(bits, 1)) { // default_display_window_flag
        uint64_t left = velmor_bitstream_read_ue(bits);
        uint64_t right = velmor_bitstream_read_ue(bits);
        uint64_t top = velmor_bitstream_read_ue(bits);
        uint64_t bottom = velmor_bitstream_read_ue(bits);
        // Offsets are coded in chroma units and converted to luma samples: in 4:2:0 a coded 8
        // becomes 16. The second number of each pair is a denominator of 1.
        vui->def_disp_win_offset.left = {(uint32_t)(left * sub_w), 1};
        vui->def_disp_win_offset.right = {(uint32_t)(right * sub_w), 1};
        vui->def_disp_win_offset.top = {(uint32_t)(top * sub_h), 1};
        vui->def_disp_win_offset.bottom = {(uint32_t)(bottom * sub_h), 1};
    }
    if (velmor_bitstream_read(bits, 1)) { // vui_timing_info_present_flag
        vui->num_units_in_tick = (uint32_t)velmor_bitstream_read(bits, 32);
        vui->time_scale = (uint32_t)velmor_bitstream_read(bits, 32);
        if (velmor_bitstream_read(bits, 1))
            velmor_bitstream_read_ue(bits); // vui_num_ticks_poc_diff_one_minus1
        // An HRD structure inside the VUI always includes the common part, hence the constant 1.
        if (velmor_bitstream_read(bits, 1))
            hevc_parse_hrd_parameters(bits, &vui->hrd, 1, sps->sps_max_sub_layers_minus1);
    } else {
        vui->num_units_in_tick = 1;
        vui->time_scale = 25;
    }
    if (velmor_bitstream_read(bits, 1)) { // bitstream_restriction_flag
        velmor_bitstream_read(bits, 3);
        vui->min_spatial_segmentation_idc = (uint16_t)velmor_bitstream_read_ue(bits);
        for (int i = 0; i < 4; i++)
            velmor_bitstream_read_ue(bits);
    }
}

// Parses an SPS through the end of its VUI into a structure that it clears itself. The checks
// along the way are ordered so that each value is bounded before it serves as an index, shift or
// loop count. A negative result means the structure is only partly filled.
int hevc_parse_sps(velmor_bitstream_t *bits, hevc_sps_t *sps, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length)
{
    int err = nal_import_rbsp(bits, rbsp, payload, length);
    if (err < 0)
        return err;
    memset(sps, 0, sizeof(*sps));
    sps->video_parameter_set_id = (uint8_t)velmor_bitstream_read(bits, 4);
    sps->sps_max_sub_layers_minus1 = (uint8_t)velmor_bitstream_read(bits, 3);
    sps->sps_temporal_id_nesting_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    if (sps->sps_max_sub_layers_minus1 > 6)
        return -3;
    hevc_parse_profile_tier_level(bits, &sps->ptl, sps->sps_max_sub_layers_minus1);
    // Ids beyond 8 bits are kept as 255, which no lookup accepts.
    uint64_t sps_id = velmor_bitstream_read_ue(bits);
    uint64_t chroma_format_idc = velmor_bitstream_read_ue(bits);
    // Must come before the lookups in SUB_WIDTH_C and SUB_HEIGHT_C, which have four entries.
    if (chroma_format_idc > 3)
        return -3;
    sps->seq_parameter_set_id = (uint8_t)(sps_id > 255 ? 255 : sps_id);
    sps->chroma_format_idc = (uint8_t)chroma_format_idc;
    if (chroma_format_idc == 3)
        sps->separate_colour_plane_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    uint64_t width = velmor_bitstream_read_ue(bits);
    uint64_t height = velmor_bitstream_read_ue(bits);
    if (width > HEVC_PICTURE_SIDE_MAX || height > HEVC_PICTURE_SIDE_MAX)
        return -3;
    sps->cropped_width = (uint32_t)width;
    sps->cropped_height = (uint32_t)height;
    uint32_t sub_w = SUB_WIDTH_C[chroma_format_idc];
    uint32_t sub_h = SUB_HEIGHT_C[chroma_format_idc];
    if (velmor_bitstream_read(bits, 1)) { // conformance_window_flag
        uint64_t left = velmor_bitstream_read_ue(bits);
        uint64_t right = velmor_bitstream_read_ue(bits);
        uint64_t top = velmor_bitstream_read_ue(bits);
        uint64_t bottom = velmor_bitstream_read_ue(bits);
        // The window must leave a picture; beyond that the subtraction would wrap.
        if (left > width || right > width || top > height || bottom > height ||
            sub_w * (left + right) >= width || sub_h * (top + bottom) >= height)
            return -3;
        // The window offsets count chroma units. A 1920x1088 picture in 4:2:0 with a bottom offset
        // of 4 loses 8 lines and ends up at 1080.
        sps->cropped_width -= (uint32_t)(sub_w * (left + right));
        sps->cropped_height -= (uint32_t)(sub_h * (top + bottom));
    }
    sps->bit_depth_luma_minus8 = (uint8_t)velmor_bitstream_read_ue(bits);
    sps->bit_depth_chroma_minus8 = (uint8_t)velmor_bitstream_read_ue(bits);
    uint64_t log2_lsb_minus4 = velmor_bitstream_read_ue(bits);
    // Limits the order count field to between 4 and 16 bits. That width is used again below for
    // the long-term entries.
    if (log2_lsb_minus4 > 12)
        return -3;
    sps->log2_max_pic_order_cnt_lsb = (uint8_t)(log2_lsb_minus4 + 4);
    int ordering_info_present = (int)velmor_bitstream_read(bits, 1);
    for (int i = ordering_info_present ? 0 : sps->sps_max_sub_layers_minus1;
         i <= sps->sps_max_sub_layers_minus1; i++) {
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
    }
    uint64_t log2_min_cb_minus3 = velmor_bitstream_read_ue(bits);
    uint64_t log2_diff_max_min = velmor_bitstream_read_ue(bits);
    // Four transform size and depth codes, read only to get past them.
    for (int i = 0; i < 4; i++)
        velmor_bitstream_read_ue(bits);
    // Coding tree blocks are at most 64 samples wide.
    if (log2_min_cb_minus3 > 3 || log2_diff_max_min > 3 || log2_min_cb_minus3 + log2_diff_max_min > 3)
        return -3;
    // The smallest coding block is 8 to 64 samples wide, and the coded size must be a multiple of
    // it. The uncropped width and height are tested here, not the cropped ones.
    uint32_t min_cb = UINT32_C(1) << (log2_min_cb_minus3 + 3);
    if (width == 0 || height == 0 || width % min_cb || height % min_cb)
        return -3;
    uint32_t ctb = UINT32_C(1) << (log2_min_cb_minus3 + 3 + log2_diff_max_min);
    // Rounds up, so a partial block at the edge counts. With 64-sample blocks, 1920x1088 gives
    // 1919 / 64 + 1 = 30 columns and 1087 / 64 + 1 = 17 rows, 510 blocks in all. hevc_store_pps
    // lays its tile grid over these counts.
    sps->PicWidthInCtbsY = ((uint32_t)width - 1) / ctb + 1;
    sps->PicHeightInCtbsY = ((uint32_t)height - 1) / ctb + 1;
    sps->PicSizeInCtbsY = (uint64_t)sps->PicWidthInCtbsY * sps->PicHeightInCtbsY;
    // The second flag is coded only when the first is 1, and the short-circuit of && reproduces
    // that. Splitting the condition into two unconditional reads would shift all later fields.
    if (velmor_bitstream_read(bits, 1) && velmor_bitstream_read(bits, 1))
        skip_scaling_list_data(bits);
    velmor_bitstream_read(bits, 1); // amp_enabled_flag
    velmor_bitstream_read(bits, 1); // sample_adaptive_offset_enabled_flag
    if (velmor_bitstream_read(bits, 1)) { // pcm_enabled_flag
        velmor_bitstream_read(bits, 4);
        velmor_bitstream_read(bits, 4);
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read_ue(bits);
        velmor_bitstream_read(bits, 1);
    }
    uint64_t num_sets = velmor_bitstream_read_ue(bits);
    if (num_sets > 64)
        return -3;
    // Has to be stored before the loop: hevc_parse_st_ref_pic_set compares its index with this
    // count to decide whether a reference distance is coded.
    sps->num_short_term_ref_pic_sets = (uint8_t)num_sets;
    for (int i = 0; i < (int)num_sets; i++) {
        err = hevc_parse_st_ref_pic_set(bits, sps, i);
        if (err < 0)
            return err;
    }
    sps->long_term_ref_pics_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    if (sps->long_term_ref_pics_present_flag) {
        uint64_t num_lt = velmor_bitstream_read_ue(bits);
        if (num_lt > 32)
            return -3;
        sps->num_long_term_ref_pics_sps = (uint8_t)num_lt;
        for (uint64_t i = 0; i < num_lt; i++) {
            // The order count of a long-term entry has no fixed width; it uses the bit length
            // established earlier.
            velmor_bitstream_read(bits, sps->log2_max_pic_order_cnt_lsb);
            velmor_bitstream_read(bits, 1);
        }
    }
    sps->sps_temporal_mvp_enabled_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    velmor_bitstream_read(bits, 1); // strong_intra_smoothing_enabled_flag
    sps->vui.present = (uint8_t)velmor_bitstream_read(bits, 1);
    if (sps->vui.present)
        parse_vui(bits, sps);
    else
        set_vui_defaults(sps);
    return bits->bs->error ? -1 : 0;
}

// Parses an SPS, files it under its id and makes it and the VPS it names active. Up to the lookup,
// a failure leaves the stored record untouched, and the temporary copy is freed on each path.
int hevc_store_sps(hevc_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length)
{
    if (length > info->bank->size)
        return -3;
    velmor_bitstream_t *bits = info->bits;
    // The record is large: parse into the heap rather than the stack.
    hevc_sps_t *local = (hevc_sps_t *)malloc(sizeof(hevc_sps_t));
    if (!local)
        return -2;
    int err = hevc_parse_sps(bits, local, rbsp, payload, length);
    if (err < 0) {
        free(local);
        return err;
    }
    hevc_sps_t *sps = hevc_get_sps(&info->sps_list, local->seq_parameter_set_id);
    if (!sps) {
        free(local);
        return -1;
    }
    *sps = *local;
    free(local);
    velmor_bitstream_align_read(bits);
    if (bits->bs->error)
        return -1;
    // The copied record came with present = 0 and counts as present only after the alignment read
    // has succeeded.
    sps->present = 1;
    info->active_sps = *sps;
    // The result is ignored on purpose of the return value: the SPS is stored and active even when
    // no VPS could be activated.
    hevc_activate_vps(info, sps->video_parameter_set_id);
    return 0;
}

// Parses the part of a PPS that can be read without its SPS and stops in front of the tile grid.
// hevc_store_pps then looks up the SPS, whose picture size limits the grid, and goes on from the
// same bit position.
int hevc_parse_pps(velmor_bitstream_t *bits, hevc_pps_t *pps, uint8_t *rbsp,
                   const uint8_t *payload, uint32_t length)
{
    int err = nal_import_rbsp(bits, rbsp, payload, length);
    if (err < 0)
        return err;
    // Everything up to the column arrays; the row arrays of a stored record stay.
    pps->present = 0;
    pps->dependent_slice_segments_enabled_flag = 0;
    pps->output_flag_present_flag = 0;
    pps->num_extra_slice_header_bits = 0;
    pps->tiles_enabled_flag = 0;
    pps->entropy_coding_sync_enabled_flag = 0;
    pps->num_tile_columns_minus1 = 0;
    pps->num_tile_rows_minus1 = 0;
    pps->column_capacity = 0;
    pps->row_capacity = 0;
    // The column pointers are dropped, not freed, so a structure that owns column arrays must not
    // be passed in. hevc_store_pps passes a zeroed local one.
    pps->colWidth = nullptr;
    pps->colBd = nullptr;
    // Ids beyond 8 bits are kept as 255, which no lookup accepts.
    uint64_t pps_id = velmor_bitstream_read_ue(bits);
    uint64_t sps_id = velmor_bitstream_read_ue(bits);
    pps->pic_parameter_set_id = (uint8_t)(pps_id > 255 ? 255 : pps_id);
    pps->seq_parameter_set_id = (uint8_t)(sps_id > 255 ? 255 : sps_id);
    pps->dependent_slice_segments_enabled_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    pps->output_flag_present_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    pps->num_extra_slice_header_bits = (uint8_t)velmor_bitstream_read(bits, 3);
    velmor_bitstream_read(bits, 1); // sign_data_hiding_enabled_flag
    velmor_bitstream_read(bits, 1); // cabac_init_present_flag
    velmor_bitstream_read_ue(bits); // num_ref_idx_l0_default_active_minus1
    velmor_bitstream_read_ue(bits); // num_ref_idx_l1_default_active_minus1
    // This value and the two chroma offsets are signed codes. Since they are discarded, reading
    // them as unsigned does no harm: both kinds occupy the same number of bits.
    velmor_bitstream_read_ue(bits); // init_qp_minus26
    velmor_bitstream_read(bits, 1); // constrained_intra_pred_flag
    velmor_bitstream_read(bits, 1); // transform_skip_enabled_flag
    if (velmor_bitstream_read(bits, 1)) // cu_qp_delta_enabled_flag
        velmor_bitstream_read_ue(bits); // diff_cu_qp_delta_depth
    velmor_bitstream_read_ue(bits); // pps_cb_qp_offset
    velmor_bitstream_read_ue(bits); // pps_cr_qp_offset
    velmor_bitstream_read(bits, 4); // four flags
    pps->tiles_enabled_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    pps->entropy_coding_sync_enabled_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    return bits->bs->error ? -1 : 0;
}

// Makes room for the tile grid. Sizes and start positions of one direction share a single block:
// four columns take 32 bytes, widths in the first half and positions in the second. Blocks only
// grow, so storing a PPS again with a smaller grid reuses them.
int hevc_alloc_tile_arrays(hevc_pps_t *pps, uint64_t columns, uint64_t rows)
{
    uint64_t column_bytes = 2 * columns * sizeof(uint32_t);
    if (column_bytes > pps->column_capacity) {
        uint32_t *grown = (uint32_t *)realloc(pps->colWidth, (size_t)column_bytes);
        // When realloc fails, the old block remains valid and still belongs to the record, so
        // pointer and capacity are left as they were.
        if (!grown)
            return -2;
        pps->colWidth = grown;
        pps->column_capacity = column_bytes;
    }
    uint64_t row_bytes = 2 * rows * sizeof(uint32_t);
    if (row_bytes > pps->row_capacity) {
        uint32_t *grown = (uint32_t *)realloc(pps->rowHeight, (size_t)row_bytes);
        if (!grown)
            return -2;
        pps->rowHeight = grown;
        pps->row_capacity = row_bytes;
    }
    // Recomputed on every call, even without growth, because the second half begins at a place
    // that depends on the current count.
    pps->colBd = pps->colWidth + columns;
    pps->rowBd = pps->rowHeight + rows;
    return 0;
}

// Frees a PPS record together with its arrays; installed as the eliminator of the PPS list. colBd
// and rowBd point into the same two blocks and must not be freed separately.
void hevc_free_pps(void *record)
{
    hevc_pps_t *pps = (hevc_pps_t *)record;
    if (!pps)
        return;
    free(pps->colWidth);
    free(pps->rowHeight);
    free(pps);
}

// Sizes of `count` tiles over `total` CTBs, uniform or as coded; false when the coded sizes
// leave nothing for the last tile.
static bool tile_sizes(velmor_bitstream_t *bits, bool uniform, uint32_t count, uint32_t total,
                       uint32_t *size)
{
    if (uniform) {
        // Differences of rounded-down multiples spread the remainder and always add up to the
        // total: 10 blocks over 3 tiles give 3, 3 and 4.
        for (uint32_t k = 0; k < count; k++)
            size[k] = (uint32_t)(((uint64_t)(k + 1) * total) / count - ((uint64_t)k * total) / count);
        return true;
    }
    // The last size is not coded but is whatever remains. With a total of 10, three tiles and
    // codes 3 and 2, the sizes are 4, 3 and 3.
    uint64_t left = total;
    for (uint32_t k = 0; k + 1 < count; k++) {
        uint64_t s = velmor_bitstream_read_ue(bits) + 1;
        // s is 0 only if the addition wrapped around. A size equal to the remainder is refused as
        // well, since it would leave an empty tile.
        if (s == 0 || s >= left)
            return false;
        size[k] = (uint32_t)s;
        left -= s;
    }
    size[count - 1] = (uint32_t)left;
    return true;
}

// Parses a PPS, builds its tile grid and makes it active along with the SPS and VPS it refers to.
// The grid depends on the picture size, so the SPS has to be known first. On failure the former
// active SPS is put back and active_pps is not touched.
int hevc_store_pps(hevc_parse_state_t *info, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length)
{
    if (length > info->bank->size)
        return -3;
    velmor_bitstream_t *bits = info->bits;
    // A separate structure is needed because hevc_parse_pps clears the column pointers; run
    // directly on the stored record, it would lose the arrays that record owns.
    hevc_pps_t head;
    memset(&head, 0, sizeof(head));
    int err = hevc_parse_pps(bits, &head, rbsp, payload, length);
    if (err < 0)
        return err;
    hevc_pps_t *pps = hevc_get_pps(&info->pps_list, head.pic_parameter_set_id);
    if (!pps)
        return -1;
    pps->present = 0;
    // Copied field by field rather than as a whole, so that the record keeps its array pointers
    // and capacities for reuse.
    pps->pic_parameter_set_id = head.pic_parameter_set_id;
    pps->seq_parameter_set_id = head.seq_parameter_set_id;
    pps->dependent_slice_segments_enabled_flag = head.dependent_slice_segments_enabled_flag;
    pps->output_flag_present_flag = head.output_flag_present_flag;
    pps->num_extra_slice_header_bits = head.num_extra_slice_header_bits;
    pps->tiles_enabled_flag = head.tiles_enabled_flag;
    pps->entropy_coding_sync_enabled_flag = head.entropy_coding_sync_enabled_flag;
    // Backup of the active SPS for the error path, on the heap because of its size. It must be
    // freed on each way out from here on.
    hevc_sps_t *saved = (hevc_sps_t *)malloc(sizeof(hevc_sps_t));
    if (!saved)
        return -2;
    *saved = info->active_sps;
    hevc_sps_t *sps = hevc_get_sps(&info->sps_list, pps->seq_parameter_set_id);
    if (!sps) {
        free(saved);
        return -1;
    }
    // A PPS brings its SPS into force. The picture size in coding tree blocks for the grid is
    // taken from this copy.
    info->active_sps = *sps;
    uint32_t width = info->active_sps.PicWidthInCtbsY;
    uint32_t height = info->active_sps.PicHeightInCtbsY;
    if (pps->tiles_enabled_flag) {
        uint64_t columns_minus1 = velmor_bitstream_read_ue(bits);
        uint64_t rows_minus1 = velmor_bitstream_read_ue(bits);
        // A tile is at least one block wide and high, so there can't be more tiles than blocks.
        // Comparing the 64-bit values before any narrowing also bounds the allocation.
        if (columns_minus1 >= width || rows_minus1 >= height)
            err = -3;
        else
            err = hevc_alloc_tile_arrays(pps, columns_minus1 + 1, rows_minus1 + 1);
        if (err == 0) {
            pps->num_tile_columns_minus1 = (uint32_t)columns_minus1;
            pps->num_tile_rows_minus1 = (uint32_t)rows_minus1;
            bool uniform = velmor_bitstream_read(bits, 1) != 0;
            if (!tile_sizes(bits, uniform, (uint32_t)columns_minus1 + 1, width, pps->colWidth) ||
                !tile_sizes(bits, uniform, (uint32_t)rows_minus1 + 1, height, pps->rowHeight))
                err = -3;
        }
        if (err == 0) {
            // Start positions are running sums of the sizes: widths 3, 3 and 4 give 0, 3 and 6.
            pps->colBd[0] = 0;
            for (uint32_t k = 0; k < pps->num_tile_columns_minus1; k++)
                pps->colBd[k + 1] = pps->colBd[k] + pps->colWidth[k];
            pps->rowBd[0] = 0;
            for (uint32_t k = 0; k < pps->num_tile_rows_minus1; k++)
                pps->rowBd[k + 1] = pps->rowBd[k] + pps->rowHeight[k];
            velmor_bitstream_read(bits, 1); // loop_filter_across_tiles_enabled_flag
        }
    } else {
        // Without tiles the record gets a grid of one tile covering the whole picture, so code
        // that walks the arrays needs no special case.
        err = hevc_alloc_tile_arrays(pps, 1, 1);
        if (err == 0) {
            pps->num_tile_columns_minus1 = 0;
            pps->num_tile_rows_minus1 = 0;
            pps->colWidth[0] = width;
            pps->rowHeight[0] = height;
            pps->colBd[0] = 0;
            pps->rowBd[0] = 0;
        }
    }
    if (err == 0) {
        velmor_bitstream_align_read(bits);
        if (bits->bs->error)
            err = -1;
    }
    if (err < 0) {
        // A failed grid leaves the record without tiles, so no slice walks a partial one.
        pps->num_tile_columns_minus1 = 0;
        pps->num_tile_rows_minus1 = 0;
        info->active_sps = *saved;
        free(saved);
        return err;
    }
    free(saved);
    pps->present = 1;
    // This copies the array pointers but not the arrays. The list record remains their owner, so
    // active_pps must never be released on its own.
    info->active_pps = *pps;
    hevc_activate_vps(info, info->active_sps.video_parameter_set_id);
    return 0;
}

// A memory byte stream over a caller's buffer, without allocation.
static void stack_stream(velmor_bs_t *bs, velmor_bitstream_t *bits, uint8_t *data, uint64_t size,
                         uint64_t capacity)
{
    memset(bs, 0, sizeof(*bs));
    bs->unseekable = 1;
    bs->buffer.data = data;
    // store is the number of valid bytes and capacity only the size of the array. The bit cache is
    // emptied below so that the first read starts at the first byte.
    bs->buffer.store = size;
    bs->buffer.alloc = capacity;
    bs->buffer.max_size = capacity;
    bits->bs = bs;
    bits->bit_count = 0;
    bits->bits = 0;
}

// Reads the VPS id from a payload that begins behind the NAL header. It fills the upper half of
// the first byte, so 0x1C gives id 1, and no emulation prevention has to be removed for a single
// byte.
int hevc_get_vps_id(const uint8_t *payload, uint32_t length, uint8_t *id)
{
    if (!payload || length == 0 || !id)
        return -1;
    *id = payload[0] >> 4;
    return 0;
}

// Reads only the SPS id, without a parser state or heap memory. The id lies behind the
// variable-length profile and level data, so that has to be parsed first.
int hevc_get_sps_id(const uint8_t *payload, uint32_t length, uint8_t *id)
{
    if (!payload || length == 0 || !id)
        return -1;
    // Large enough for the longest prefix: 1 byte, 12 for the general profile and level, 2 for the
    // flags and 6 times 12 for the sub-layers make 87 bytes, and the id follows.
    uint8_t rbsp[128];
    uint64_t size = 0;
    nal_remove_emulation_prevention(payload, length < 128 ? length : 128, rbsp, &size);
    velmor_bs_t bs;
    velmor_bitstream_t bits;
    stack_stream(&bs, &bits, rbsp, size, sizeof(rbsp));
    // The first byte holds four bits of VPS id, three bits of sub-layer count and the nesting
    // flag; the shift and mask pick out the middle three.
    int max_sub_layers_minus1 = (int)((velmor_bitstream_read(&bits, 8) >> 1) & 7);
    if (max_sub_layers_minus1 > 6)
        return -3;
    // Left uninitialised because its content is never read; the call serves to move the bit
    // position up to the id.
    hevc_ptl_t ptl;
    hevc_parse_profile_tier_level(&bits, &ptl, max_sub_layers_minus1);
    uint64_t value = velmor_bitstream_read_ue(&bits);
    if (bs.error)
        return -1;
    if (value > 15)
        return -3;
    *id = (uint8_t)value;
    return 0;
}

// Reads the PPS id, which is the first code of the payload, so no other syntax has to be parsed.
int hevc_get_pps_id(const uint8_t *payload, uint32_t length, uint8_t *id)
{
    if (!payload || length == 0 || !id)
        return -1;
    // The largest id, 63, is coded as 6 zeros followed by the 7 bits of 64, which is 13 bits and
    // fits well within three bytes.
    uint8_t rbsp[3];
    uint64_t size = 0;
    nal_remove_emulation_prevention(payload, length < 3 ? length : 3, rbsp, &size);
    velmor_bs_t bs;
    velmor_bitstream_t bits;
    stack_stream(&bs, &bits, rbsp, size, sizeof(rbsp));
    uint64_t value = velmor_bitstream_read_ue(&bits);
    if (bs.error)
        return -1;
    if (value > 63)
        return -3;
    *id = (uint8_t)value;
    return 0;
}

// Empties a configuration's parameter arrays. The pointer is reset afterwards, so a second call,
// or one on a configuration that never had arrays, does nothing.
void hevc_param_arrays_destroy(hevc_specific_params_t *param)
{
    if (!param || !param->parameter_arrays)
        return;
    // The list heads live inside the block freed below, so the lists have to be cleared first.
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++)
        velmor_list_clear(&param->parameter_arrays[i].list);
    free(param->parameter_arrays);
    param->parameter_arrays = nullptr;
}
