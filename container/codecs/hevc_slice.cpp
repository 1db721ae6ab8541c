// HEVC SEI messages, slice segment headers and picture analysis.
#include "container/codecs/hevc.h"

#include "container/common/logger.h"

#include <cassert>
#include <cstring>

// Only pic_struct and the presence flag are kept; the other fields are read to stay in step with
// the syntax. An early return is harmless to the message loop, since hevc_parse_sei finds the next
// message from the payload size and not from where this function stopped.
static void parse_pic_timing(velmor_bitstream_t *bits, hevc_vps_t *vps, hevc_sps_t *sps,
                             const hevc_hrd_t *hrd, hevc_sei_t *sei, uint64_t payload_size)
{
    sei->pic_timing_present = 1;
    // Either parameter set may be null, so each is tested before its flag; one set flag is enough
    // for the 4+2+1 bits to be present.
    if ((sps && sps->vui.frame_field_info_present_flag) ||
        (vps && vps->frame_field_info_present_flag)) {
        sei->pic_struct = (uint8_t)velmor_bitstream_read(bits, 4);
        velmor_bitstream_read(bits, 2); // source_scan_type
        velmor_bitstream_read(bits, 1); // duplicate_flag
    }
    if (!hrd->CpbDpbDelaysPresentFlag)
        return;
    velmor_bitstream_read(bits, hrd->au_cpb_removal_delay_length);
    velmor_bitstream_read(bits, hrd->dpb_output_delay_length);
    if (hrd->sub_pic_hrd_params_present_flag)
        velmor_bitstream_read(bits, hrd->dpb_output_delay_du_length);
    if (!hrd->sub_pic_cpb_params_in_pic_timing_sei_flag)
        return;
    // For a 4-byte payload the check below rejects any value of 32 or more, which bounds the loop
    // before it starts.
    uint64_t num_decoding_units_minus1 = velmor_bitstream_read_ue(bits);
    // Each unit costs at least one bit: a count beyond the payload's bits is not data.
    if (num_decoding_units_minus1 >= payload_size * 8)
        return;
    int common = (int)velmor_bitstream_read(bits, 1);
    if (common)
        velmor_bitstream_read(bits, hrd->du_cpb_removal_delay_increment_length);
    for (uint64_t i = 0; i <= num_decoding_units_minus1; i++) {
        velmor_bitstream_read_ue(bits); // num_nalus_in_du_minus1
        // The last unit carries no increment of its own: with num_decoding_units_minus1 at 2,
        // units 0 and 1 read one and unit 2 does not. A common increment, read once above,
        // replaces them all.
        if (!common && i < num_decoding_units_minus1)
            velmor_bitstream_read(bits, hrd->du_cpb_removal_delay_increment_length);
    }
}

// Walks the SEI messages of one NAL unit and stores picture timing and recovery point data in sei
// for hevc_set_picture_info. Returns 0 on success, the import error as it is, -5 on payload type
// 3, -3 when a size runs past the data and -1 on a reader error. Values stored before a failure
// stay in sei.
int hevc_parse_sei(velmor_bitstream_t *bits, hevc_vps_t *vps, hevc_sps_t *sps, hevc_sei_t *sei,
                   hevc_nalu_header_t *header, uint8_t *rbsp, const uint8_t *payload,
                   uint32_t length)
{
    int err = nal_import_rbsp(bits, rbsp, payload, length);
    if (err < 0)
        return err;
    velmor_bs_t *bs = bits->bs;
    // Offsets below count from base, the reader's position after the import, so buffer.data must
    // be indexed with base + pos.
    uint64_t base = bs->buffer.pos;
    uint64_t rbsp_length = bs->buffer.store - base;
    uint64_t pos = 0;
    // The SPS timing parameters win over the first VPS entry. With neither set present hrd is
    // null, and a picture timing message is skipped by its size because its field widths are
    // unknown.
    const hevc_hrd_t *hrd = sps ? &sps->vui.hrd : vps ? &vps->hrd[0] : nullptr;
    for (;;) {
        uint64_t payload_type = nal_read_sei_number(bits, &pos);
        uint64_t payload_size = nal_read_sei_number(bits, &pos);
        if (header->nal_unit_type == HEVC_NALU_TYPE_PREFIX_SEI) {
            if (payload_type == 1 && hrd)
                parse_pic_timing(bits, vps, sps, hrd, sei, payload_size);
            else if (payload_type == 3)
                return -5;
            else if (payload_type == 6) {
                sei->recovery_point_present = 1;
                sei->recovery_poc_cnt = (int32_t)velmor_bitstream_read_se(bits);
                velmor_bitstream_read(bits, 1); // exact_match_flag
                sei->broken_link_flag = (uint8_t)velmor_bitstream_read(bits, 1);
            }
        } else if (header->nal_unit_type == HEVC_NALU_TYPE_SUFFIX_SEI && payload_type == 3)
            return -5;
        // Drops bits left over from a payload that ended inside a byte, so the next message header
        // is read from a byte boundary.
        bits->bit_count = 0;
        pos += payload_size;
        // With 10 RBSP bytes, a two-byte message header and a size of 9, pos becomes 11 and the
        // message cannot fit.
        if (pos > rbsp_length) {
            // The RBSP's last byte decides: its stop bit still there means only the sizes
            // are off.
            if (rbsp_length && bs->buffer.data[base + rbsp_length - 1] == 0x80) {
                velmor_log_message(nullptr, VELMOR_LOG_WARNING,
                                   "Invalid payloadSize is there within H.265/HEVC sei_message().\n");
                break;
            }
            velmor_log_message(nullptr, VELMOR_LOG_ERROR,
                               "Invalid payloadSize is there within H.265/HEVC sei_message().\n");
            return -3;
        }
        // The equality test has to come first: it keeps the lookup of the trailing byte inside the
        // RBSP.
        if (pos == rbsp_length || bs->buffer.data[base + pos] == 0x80)
            break;
        // The next message starts at pos, whatever the payload parser consumed.
        bs->buffer.pos = base + pos;
        // A payload parser may have read up to the end; after the position is moved, that end mark
        // no longer applies.
        bs->eob = 0;
    }
    velmor_bitstream_align_read(bits);
    return bs->error ? -1 : 0;
}

// Fills info->slice from the start of a segment header, following the chain from PPS id to PPS to
// SPS, because the widths and presence of later fields depend on both sets. They must therefore be
// stored beforehand; a missing one gives -1. Values that contradict the sets give -3. After a
// failure info->slice may be partly filled, while the active sets are unchanged.
int hevc_parse_slice_segment_header(hevc_parse_state_t *info, hevc_nalu_header_t *header,
                                    uint8_t *rbsp, const uint8_t *payload, uint32_t length)
{
    velmor_bitstream_t *bits = info->bits;
    // The wanted fields sit at the front of the segment, so at most 50 payload bytes are imported
    // and the bulk of the slice data is left alone.
    int err = nal_import_rbsp(bits, rbsp, payload, length < 50 ? length : 50);
    if (err < 0)
        return err;
    hevc_slice_info_t *slice = &info->slice;
    // Fields absent from the header must read as 0, such as the address of a first segment or the
    // order count of an IDR picture.
    memset(slice, 0, sizeof(*slice));
    slice->nal_unit_type = header->nal_unit_type;
    slice->TemporalId = header->TemporalId;
    slice->first_slice_segment_in_pic_flag = (uint8_t)velmor_bitstream_read(bits, 1);
    // Types 16 to 23 are the range set aside for random access pictures, and only they carry this
    // bit. Reading it elsewhere would shift every later field.
    if (header->nal_unit_type >= 16 && header->nal_unit_type <= 23)
        velmor_bitstream_read(bits, 1); // no_output_of_prior_pics_flag
    uint64_t pps_id = velmor_bitstream_read_ue(bits);
    // Checked before the cast to eight bits, where an id of 256 would turn into 0 and select the
    // wrong set.
    if (pps_id > 63)
        return -1;
    slice->pic_parameter_set_id = (uint8_t)pps_id;
    hevc_pps_t *pps = hevc_get_pps(&info->pps_list, slice->pic_parameter_set_id);
    if (!pps)
        return -1;
    hevc_sps_t *sps = hevc_get_sps(&info->sps_list, pps->seq_parameter_set_id);
    if (!sps)
        return -1;
    slice->video_parameter_set_id = sps->video_parameter_set_id;
    slice->seq_parameter_set_id = pps->seq_parameter_set_id;
    if (!slice->first_slice_segment_in_pic_flag) {
        // An address needs a picture: a parameter set never stored has none.
        if (sps->PicSizeInCtbsY == 0)
            return -3;
        if (pps->dependent_slice_segments_enabled_flag)
            slice->dependent_slice_segment_flag = (uint8_t)velmor_bitstream_read(bits, 1);
        // The address takes just enough bits to number every block: a picture of 30 by 17 blocks
        // has 510, so 9 bits are read.
        slice->slice_segment_address =
            velmor_bitstream_read(bits, (uint32_t)ceil_log2(sps->PicSizeInCtbsY));
    }
    if (!slice->dependent_slice_segment_flag) {
        velmor_bitstream_read(bits, pps->num_extra_slice_header_bits);
        uint64_t slice_type = velmor_bitstream_read_ue(bits);
        // Clamped because a plain cast would turn 256 into 0, a valid slice type. 255 matches no
        // case in hevc_update_picture_info and leaves the picture type as it is.
        slice->slice_type = (uint8_t)(slice_type > 255 ? 255 : slice_type);
        if (pps->output_flag_present_flag)
            velmor_bitstream_read(bits, 1); // pic_output_flag
        if (sps->separate_colour_plane_flag)
            velmor_bitstream_read(bits, 2); // colour_plane_id
        // IDR pictures code neither an order count nor reference picture sets, so
        // pic_order_cnt_lsb keeps its 0.
        if (header->nal_unit_type != HEVC_NALU_TYPE_IDR_W_RADL &&
            header->nal_unit_type != HEVC_NALU_TYPE_IDR_N_LP) {
            slice->pic_order_cnt_lsb =
                (int32_t)velmor_bitstream_read(bits, sps->log2_max_pic_order_cnt_lsb);
            if (velmor_bitstream_read(bits, 1)) { // short_term_ref_pic_set_sps_flag
                if (sps->num_short_term_ref_pic_sets == 0)
                    return -3;
                // The index is coded only if there is a choice: one set needs 0 bits, five sets
                // need 3.
                uint32_t idx_bits = (uint32_t)ceil_log2(sps->num_short_term_ref_pic_sets);
                if (idx_bits)
                    velmor_bitstream_read(bits, idx_bits);
            } else {
                // SPS sets are numbered from 0, so the count itself is the index of the extra set
                // coded in this header.
                err = hevc_parse_st_ref_pic_set(bits, sps, sps->num_short_term_ref_pic_sets);
                if (err < 0)
                    return err;
            }
            if (sps->long_term_ref_pics_present_flag) {
                uint64_t num_long_term_sps = 0;
                if (sps->num_long_term_ref_pics_sps > 0)
                    num_long_term_sps = velmor_bitstream_read_ue(bits);
                uint64_t num_long_term_pics = velmor_bitstream_read_ue(bits);
                // A reference picture set holds at most 32 long-term pictures.
                if (num_long_term_sps > sps->num_long_term_ref_pics_sps || num_long_term_pics > 32)
                    return -3;
                uint32_t lt_idx_bits = sps->num_long_term_ref_pics_sps
                                           ? (uint32_t)ceil_log2(sps->num_long_term_ref_pics_sps)
                                           : 0;
                // Entries taken from the SPS come first, as indices; the rest spell out their
                // order count bits and a flag. With 2 and 1 of them, i = 0 and 1 are indices and i
                // = 2 is explicit. The limits checked above bound this loop.
                for (uint64_t i = 0; i < num_long_term_sps + num_long_term_pics; i++) {
                    if (i < num_long_term_sps) {
                        if (lt_idx_bits)
                            velmor_bitstream_read(bits, lt_idx_bits);
                    } else {
                        velmor_bitstream_read(bits, sps->log2_max_pic_order_cnt_lsb);
                        velmor_bitstream_read(bits, 1);
                    }
                    if (velmor_bitstream_read(bits, 1)) // delta_poc_msb_present_flag
                        velmor_bitstream_read_ue(bits);
                }
            }
            if (sps->sps_temporal_mvp_enabled_flag)
                velmor_bitstream_read(bits, 1); // slice_temporal_mvp_enabled_flag
        }
    }
    velmor_bitstream_align_read(bits);
    // The single reads above are not checked one by one, so the reader's error state is tested
    // here, before the active sets are replaced.
    if (bits->bs->error)
        return -1;
    info->active_sps = *sps;
    info->active_pps = *pps;
    return 0;
}

// Converts a block address in raster order to its position in tile order and reports the tile.
// Take a width of 10, columns of 5 and 5, and rows of 4 and 4: address 57 is x 7, y 5, in tile 3.
// Left of it in its tile row lie 20 blocks, above that row 40, and inside the tile 5 + 2 come
// before it, giving 67.
uint64_t hevc_ctb_addr_rs_to_ts(hevc_sps_t *sps, hevc_pps_t *pps, uint64_t ctbAddrRs,
                                uint64_t *tile_index)
{
    uint64_t width = sps->PicWidthInCtbsY;
    // Without tile geometry the picture is treated as one tile, where raster order and tile order
    // agree. This also avoids dividing by a zero width.
    if (width == 0 || !pps->colWidth || !pps->rowHeight) {
        *tile_index = 0;
        return ctbAddrRs;
    }
    uint64_t tb_x = ctbAddrRs % width;
    uint64_t tb_y = ctbAddrRs / width;
    uint32_t tile_x = pps->num_tile_columns_minus1;
    // Keeps the last column whose boundary is not past tb_x, which relies on colBd being in
    // ascending order. The row search below works the same way.
    for (uint32_t i = 0; i <= pps->num_tile_columns_minus1; i++)
        if (tb_x >= pps->colBd[i])
            tile_x = i;
    uint32_t tile_y = pps->num_tile_rows_minus1;
    for (uint32_t j = 0; j <= pps->num_tile_rows_minus1; j++)
        if (tb_y >= pps->rowBd[j])
            tile_y = j;
    uint64_t ts = 0;
    for (uint32_t i = 0; i < tile_x; i++)
        ts += (uint64_t)pps->rowHeight[tile_y] * pps->colWidth[i];
    // Tile rows above span the full picture width, so each adds width times its height.
    for (uint32_t j = 0; j < tile_y; j++)
        ts += width * pps->rowHeight[j];
    ts += (tb_y - pps->rowBd[tile_y]) * pps->colWidth[tile_x] + tb_x - pps->colBd[tile_x];
    *tile_index = (uint64_t)tile_y * (pps->num_tile_columns_minus1 + 1) + tile_x;
    return ts;
}

// Returns 1 if slice begins another picture than prev_slice. The new slice is measured with the
// active sets, so it must be the one whose header was parsed last; the previous one is looked up
// through its own PPS id. If its sets are gone, no comparison is possible and the answer is 0.
int hevc_starts_new_picture(hevc_parse_state_t *info, hevc_slice_info_t *slice,
                            hevc_slice_info_t *prev_slice)
{
    if (slice->TemporalId != prev_slice->TemporalId)
        return 1;
    hevc_pps_t *prev_pps = hevc_get_pps(&info->pps_list, prev_slice->pic_parameter_set_id);
    if (!prev_pps)
        return 0;
    hevc_sps_t *prev_sps = hevc_get_sps(&info->sps_list, prev_pps->seq_parameter_set_id);
    if (!prev_sps)
        return 0;
    uint64_t tile, prev_tile;
    uint64_t ts = hevc_ctb_addr_rs_to_ts(&info->active_sps, &info->active_pps,
                                         slice->slice_segment_address, &tile);
    uint64_t prev_ts = hevc_ctb_addr_rs_to_ts(prev_sps, prev_pps, prev_slice->slice_segment_address,
                                              &prev_tile);
    // Within a picture, segments advance in tile order. Going from position 40 back to 0 means a
    // new picture, and so does an equal position, since a picture does not code the same block
    // twice.
    if (prev_tile > tile || (prev_tile == tile && prev_ts >= ts))
        return 1;
    return 0;
}

// Takes a parameter set that the configuration had set aside back into use.
static void revive_param_set(hevc_specific_params_t *config, int array_index, uint8_t id)
{
    velmor_entry_t *entry = hevc_find_param_set(config, array_index, id);
    if (!entry || !entry->data)
        return;
    param_set_entry_t *ps = (param_set_entry_t *)entry->data;
    // Appending again needs the stored NAL unit bytes; a set still in use or without those bytes
    // is left untouched.
    if (ps->obsolete && ps->nalUnit)
        hevc_append_param_set(config, array_index, ps->nalUnit, ps->nalUnitLength);
}

void hevc_update_picture_info(hevc_parse_state_t *info, hevc_picture_info_t *picture,
                              hevc_slice_info_t *slice)
{
    assert(info && "info");
    picture->independent |= slice->dependent_slice_segment_flag == 0;
    if (picture->type == HEVC_PICTURE_TYPE_NONE) {
        if (slice->slice_type == 2)
            picture->type = HEVC_PICTURE_TYPE_I;
        else if (slice->slice_type == 1)
            picture->type = HEVC_PICTURE_TYPE_I_P;
        else if (slice->slice_type == 0)
            picture->type = HEVC_PICTURE_TYPE_I_P_B;
    } else if (picture->type == HEVC_PICTURE_TYPE_I) {
        if (slice->slice_type == 1)
            picture->type = HEVC_PICTURE_TYPE_I_P;
        else if (slice->slice_type == 0)
            picture->type = HEVC_PICTURE_TYPE_I_P_B;
    } else if (picture->type == HEVC_PICTURE_TYPE_I_P && slice->slice_type == 0)
        picture->type = HEVC_PICTURE_TYPE_I_P_B;
    // The slice proves that these three sets are needed, so any that were set aside return to the
    // configuration.
    revive_param_set(&info->config, HEVC_ARRAY_VPS, slice->video_parameter_set_id);
    revive_param_set(&info->config, HEVC_ARRAY_SPS, slice->seq_parameter_set_id);
    revive_param_set(&info->config, HEVC_ARRAY_PPS, slice->pic_parameter_set_id);
    slice->present = 0;
}

// Sets up a picture from a slice and uses up the pending SEI data, so the SEI messages belonging
// to the picture must be parsed before this call. It merges the slice itself through
// hevc_update_picture_info.
void hevc_set_picture_info(hevc_parse_state_t *info, hevc_picture_info_t *picture,
                           hevc_slice_info_t *slice, hevc_sps_t *sps, hevc_sei_t *sei)
{
    uint8_t type = slice->nal_unit_type;
    // In the HEVC numbering, 16 to 18 are broken link pictures, 19 and 20 IDR, and 21 CRA; the
    // flags below are slices of that range.
    picture->irap = type >= 16 && type <= 21;
    picture->idr = type == 19 || type == 20;
    picture->broken_link = type >= 16 && type <= 18;
    picture->radl = type == 6 || type == 7;
    picture->rasl = type == 8 || type == 9;
    // Up to 15, even types are the non-reference variants of their sublayer: 0 qualifies, 1 does
    // not.
    picture->sublayer_nonreference = type <= 15 && (type & 1) == 0;
    // Leaves out 16 and 21, the random access types that may be followed by leading pictures which
    // cannot be decoded when starting there.
    picture->closed_rap = type >= 17 && type <= 20;
    picture->random_accessible = picture->irap;
    picture->TemporalId = slice->TemporalId;
    picture->pic_parameter_set_id = slice->pic_parameter_set_id;
    picture->pic_order_cnt_lsb = (uint16_t)slice->pic_order_cnt_lsb;
    hevc_update_picture_info(info, picture, slice);
    // Has to follow the merge above, which brings this slice's type into picture->type.
    picture->intra = picture->type == HEVC_PICTURE_TYPE_I;
    picture->field_coded = sps->vui.field_seq_flag;
    static const uint8_t fields_of_pic_struct[13] = {2, 1, 1, 2, 2, 3, 3, 4, 6, 1, 1, 1, 1};
    uint8_t default_delta = picture->field_coded ? 1 : 2;
    if (sei->pic_timing_present) {
        // pic_struct is read from 4 bits and can reach 15, so values 13 to 15 fall back to the
        // default instead of indexing past the table.
        picture->delta = sei->pic_struct < 13 ? fields_of_pic_struct[sei->pic_struct] : default_delta;
        // Cleared so that one timing message affects one picture; the next needs its own or gets
        // the default.
        sei->pic_timing_present = 0;
    } else
        picture->delta = default_delta;
    if (sei->recovery_point_present) {
        // A recovery point makes a picture a possible entry point even if its NAL type is not a
        // random access one. The flags are combined with OR, so the message can add to what the
        // type gave but not withdraw it.
        picture->random_accessible |= 1;
        picture->recovery_poc_cnt = sei->recovery_poc_cnt;
        picture->broken_link |= sei->broken_link_flag;
        sei->recovery_point_present = 0;
    } else
        picture->recovery_poc_cnt = 0;
}
