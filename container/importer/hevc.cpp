// The "HEVC" importer: an Annex B H.265 byte stream becomes one video track of 'hvc1' access
// units (one picture each, NAL units behind 4-byte lengths; VPS, SPS and PPS moved into
// 'hvcC' configurations), in the two passes of the H.264 importer: the probe analyses the
// whole stream for the picture order counts, then rewinds for the import pass.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/description/description.h"
#include "container/codecs/hevc.h"
#include "container/codecs/summary.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/elementary.h"
#include "container/importer/importer.h"
#include "container/importer/picture_order.h"

namespace {

// State kept in importer->info for both passes. The analysis pass fills first_sps, field_coding
// and max_TemporalId along with the shared data in common; the import pass then reads the stream
// again with the same info and labels samples from what the analysis found. The state is
// zero-filled when allocated, so the flags and maxima below start at 0.
struct hevc_importer_t {
    nal_importer_common_t common; // first: the shared helpers find it at the state
    // Parser state: the picture being gathered, the configuration in force (config) and the one
    // waiting for its first slice (next_config).
    hevc_parse_state_t info;
    // The SPS active when the first change of configuration came: the active SPS at the end
    // of the analysis belongs to the last configuration.
    hevc_sps_t first_sps;
    // Set once first_sps holds the SPS from before a real change; later changes must not overwrite
    // it.
    uint8_t first_sps_taken;
    uint8_t field_coding;
    // Highest TemporalId of the whole stream. It has to be known before the first sample is
    // labelled, so the analysis gathers it and the import pass only compares with it.
    uint8_t max_TemporalId;
    // PicOrderCntMsb and slice_pic_order_cnt_lsb of the last TemporalId-0 reference picture.
    int64_t prev_poc_msb;
    // Together with the MSB part this anchors the next picture's count; hevc_compute_poc updates
    // both only after its range check has passed.
    int64_t prev_poc_lsb;
};

// Declared ahead because the operations table names these functions before their definitions.
int hevc_probe(importer_t *importer);
int hevc_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample);
uint32_t hevc_last_sample_delta(importer_t *importer, uint32_t track_number);
void hevc_release(importer_t *importer);

} // namespace

const importer_ops_t hevc_importer_ops = {
    "HEVC",        offsetof(importer_t, log_level), 1, hevc_probe, hevc_next_access_unit,
    hevc_last_sample_delta, hevc_release, nullptr,
};

namespace {

// Turns the gathered bytes into the finished access unit. Gathering and finished data use separate
// buffers because the NAL unit that reveals a picture's end is often the first one of the next
// picture. Returns 1 when a picture was finished, 0 when none is marked ready or nothing has been
// gathered.
int hevc_complete_picture(hevc_parse_state_t *info, int analysis)
{
    hevc_access_unit_t *au = &info->access_unit;
    if (!info->picture.independent || au->incomplete_length == 0)
        return 0;
    // The analysis needs the length alone, so the bytes are copied in the import pass only.
    if (!analysis)
        memcpy(au->data, au->incomplete_data, au->incomplete_length);
    au->length = au->incomplete_length;
    au->TemporalId = info->picture.TemporalId;
    au->incomplete_length = 0;
    // Clearing the mark and the gathered length keeps the same picture from being delivered twice.
    info->picture.independent = 0;
    return 1;
}

// Records info.config as it stands. It has to run before hevc_apply_pending_param_sets, which
// overwrites that configuration.
int hevc_store_param_sets(hevc_importer_t *state)
{
    return importer_store_configuration(&state->common.configurations,
                                        VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, &state->info.config,
                                        sizeof(hevc_specific_params_t));
}

// The pending configuration replaces the current one: the current sets are retired (kept for
// the ids the new sets do not replace) and the pending header fields are taken over.
int hevc_apply_pending_param_sets(hevc_parse_state_t *info)
{
    hevc_specific_params_t *config = &info->config;
    hevc_specific_params_t *next = &info->next_config;
    // Both sides need their arrays before the loops below walk them; a configuration that has not
    // yet received a set may have none.
    if (hevc_ensure_param_arrays(config) < 0 || hevc_ensure_param_arrays(next) < 0)
        return -2;
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++)
        for (velmor_entry_t *e = config->parameter_arrays[i].list.head; e; e = e->next)
            if (e->data)
                ((param_set_entry_t *)e->data)->obsolete = 1;
    // A failure here returns with config_pending still set and possibly with some arrays already
    // moved, so the caller must treat it as final.
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++) {
        int err = hevc_move_param_sets(config, next, i);
        if (err < 0)
            return err;
    }
    // The structure assignment would replace this pointer with next's arrays, which are destroyed
    // right after. Saving and restoring it keeps the merged sets with config.
    hevc_param_set_array_t *arrays = config->parameter_arrays;
    *config = *next;
    config->parameter_arrays = arrays;
    hevc_param_arrays_destroy(next);
    // The NAL length size outlives the reset, so the next pending configuration starts with the
    // same value while every other field returns to zero.
    uint8_t length_size = next->lengthSizeMinusOne;
    memset(next, 0, sizeof(*next));
    next->lengthSizeMinusOne = length_size;
    info->config_pending = 0;
    return 0;
}

// Colour code 2 means "unspecified" in H.265, and the summary gets 0 for it. Other codes pass
// through: 2 gives 0, 9 stays 9.
uint8_t unspecified_to_zero(uint8_t value)
{
    return value == 2 ? 0 : value;
}

// Builds the video summary from the hvcC fields and the SPS. The caller owns the result; nullptr
// means that an allocation, the hvcC box or the list append failed, and the partial objects have
// been released.
isom_summary_t *hevc_create_summary(hevc_specific_params_t *config, hevc_sps_t *sps,
                                    uint32_t max_au_length)
{
    isom_video_summary_t *summary =
        (isom_video_summary_t *)velmor_new_summary(VELMOR_SUMMARY_TYPE_VIDEO);
    if (!summary)
        return nullptr;
    isom_codec_specific_t *specific = isom_codec_specific_create(
        VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    if (specific)
        specific->data.unstructured = hevc_build_hvcc_box(config, &specific->size);
    // Until the append succeeds the codec specific data is not in the summary's list, so the
    // failure path destroys it separately from the summary.
    if (!specific || !specific->data.unstructured ||
        velmor_list_append(summary->codec_specific, specific) < 0) {
        isom_codec_specific_destroy(specific);
        velmor_free_summary(summary);
        return nullptr;
    }
    const hevc_vui_t &vui = sps->vui;
    summary->codec_type = VELMOR_CODEC_TYPE_ISO_HVC1;
    summary->max_au_length = max_au_length;
    summary->timescale = vui.time_scale;
    summary->timebase = vui.num_units_in_tick;
    // Unless the configuration promises a constant frame rate, the track is treated as variable.
    summary->vfr = !config->constantFrameRate;
    summary->sample_per_field = 0;
    summary->width = sps->cropped_width;
    summary->height = sps->cropped_height;
    summary->aspect_h = vui.sar_width;
    summary->aspect_v = vui.sar_height;
    summary->colour.primaries = unspecified_to_zero(vui.colour_primaries);
    summary->colour.transfer = unspecified_to_zero(vui.transfer_characteristics);
    summary->colour.matrix = unspecified_to_zero(vui.matrix_coeffs);
    summary->colour.full_range = vui.video_full_range_flag;
    const hevc_crop_t &w = vui.def_disp_win_offset;
    // The initialiser goes by position: top, left, bottom, right, each a numerator and a
    // denominator. The clean aperture is worked out against the cropped width and height set
    // above, not the coded size.
    isom_crop_t crop{{w.top.n, w.top.d}, {w.left.n, w.left.d}, {w.bottom.n, w.bottom.d},
                     {w.right.n, w.right.d}};
    isom_clap_to_crop(&crop, summary->width, summary->height, summary->clean_aperture);
    return summary;
}

// Adapter with the untyped signature that the shared NAL helpers call back. The cast drops const
// only to fit hevc_create_summary, which just reads the SPS.
isom_summary_t *hevc_summary_of(void *config, const void *sps, uint32_t max_au_length)
{
    return hevc_create_summary((hevc_specific_params_t *)config, (hevc_sps_t *)sps, max_au_length);
}

// Slice segment types of H.265: 0 to 9 for ordinary and leading pictures, 16 to 21 for random
// access pictures. Reserved types such as 10 or 22 are not accepted.
bool is_vcl(uint8_t type)
{
    return type <= 9 || (type >= 16 && type <= 21);
}

// Reads NAL units up to the end of one picture; in analysis mode nothing is copied.
// 0 with a picture finished, else negative.
int hevc_read_access_unit(importer_t *importer, int analysis)
{
    hevc_importer_t *state = (hevc_importer_t *)importer->info;
    hevc_parse_state_t *info = &state->info;
    velmor_bs_t *bs = importer->bs;
    hevc_access_unit_t *au = &info->access_unit;
    hevc_picture_info_t *picture = &info->picture;
    hevc_slice_info_t *slice = &info->slice;
    hevc_sei_t *sei = &info->sei;
    // Zero stands for "no picture finished in this call", which the end-of-input test below relies
    // on. The picture fields are cleared so that values of the previous picture do not carry over.
    au->length = 0;
    picture->random_accessible = 0;
    picture->recovery_poc_cnt = 0;
    picture->type = HEVC_PICTURE_TYPE_NONE;
    // The NAL unit that ends a picture is still handled completely before the function returns.
    // This flag remembers the finished picture meanwhile, and fail counts that picture even when
    // the later handling goes wrong.
    int finished = 0;
    auto fail = [&](int code) {
        if (finished)
            au->number++;
        return code;
    };
    for (;;) {
        hevc_nalu_header_t header;
        uint64_t start_code_length, trailing_zeros;
        int64_t found = hevc_find_next_nal_unit(bs, &header, &start_code_length, &trailing_zeros);
        // With no further NAL unit there is nothing to reveal the end of the last picture, so the
        // gathered bytes are closed here. If they make no picture, the result is -3.
        if (found < 0) {
            hevc_set_picture_info(info, picture, slice, &info->active_sps, sei);
            if (hevc_complete_picture(info, analysis)) {
                au->number++;
                return 0;
            }
            return -3;
        }
        uint32_t size = (uint32_t)found;
        // Stream position of the following start code. With the current one at 100, a 4-byte start
        // code, a 20-byte unit and 1 trailing zero, it is 125.
        uint64_t next_pos = state->common.sc_head_pos + start_code_length + size + trailing_zeros;
        uint8_t type = header.nal_unit_type;
        uint8_t previous = info->previous_nal_unit_type;
        if (previous == HEVC_NALU_TYPE_EOS || previous == HEVC_NALU_TYPE_EOB)
            info->start_of_sequence = 1;
        // Besides slices, this accepts VPS, SPS, PPS, AUD, end of sequence, end of bitstream and
        // both SEI types. Filler data (38) and reserved or unspecified types are passed over and
        // do not reach the sample.
        bool kept = is_vcl(type) || (type >= 32 && type <= 37) || type == 39 || type == 40;
        // The room asked for covers the bytes already gathered, the 4-byte length and the unit
        // itself: 1000 gathered bytes and a 200-byte unit need 1204.
        if (kept && type != HEVC_NALU_TYPE_AUD) {
            // Parameter sets and SEI are parsed in the work buffer too, so every kept unit
            // makes room.
            int err = importer_reserve_nal_buffers(importer, &info->bank, &info->rbsp, &au->data,
                                                   &au->incomplete_data,
                                                   (uint64_t)au->incomplete_length + 4 + size);
            if (err < 0)
                return fail(err);
        }
        // Points at the two-byte NAL unit header. The parsers get nalu + 2 and size - 2 because
        // the header is already decoded, while the sample keeps the whole unit.
        const uint8_t *nalu = bs->buffer.data + bs->buffer.pos + start_code_length;
        if (is_vcl(type)) {
            // Parsing the header replaces info->slice, and both the new-picture test and the
            // closing of the old picture need the previous slice, so it is copied first.
            hevc_slice_info_t prev_slice = *slice;
            int err = hevc_parse_slice_segment_header(info, &header, info->rbsp, nalu + 2, size - 2);
            if (err < 0)
                return fail(err);
            // New parameter sets take effect at the first slice after them. The analysis stores
            // the outgoing configuration before it is overwritten; both passes count the switch,
            // so the import pass can follow the stored list in step.
            if (info->config_pending) {
                if (analysis && (err = hevc_store_param_sets(state)) < 0)
                    return fail(err);
                state->common.configurations_applied++;
                if ((err = hevc_apply_pending_param_sets(info)) < 0)
                    return fail(err);
            }
            // The very first slice has no predecessor to compare with. Otherwise a slice of the
            // same picture only updates the picture information, while one that starts a new
            // picture closes the old one.
            if (prev_slice.present) {
                if (!slice->first_slice_segment_in_pic_flag &&
                    !hevc_starts_new_picture(info, slice, &prev_slice))
                    hevc_update_picture_info(info, picture, &prev_slice);
                else {
                    hevc_set_picture_info(info, picture, &prev_slice, &info->active_sps, sei);
                    finished |= hevc_complete_picture(info, analysis);
                }
            }
            // Appending comes after the closing above; in the other order the first slice of a new
            // picture would end up in the old one.
            importer_append_nal_unit(au->incomplete_data, &au->incomplete_length, nalu, size,
                                     analysis);
            slice->present = 1;
        } else if (kept) {
            // After slice data, a parameter set, AUD or prefix SEI belongs to the next picture:
            // slice type 1 followed by PPS (34) ends the picture. A suffix SEI (40) or an
            // end-of-sequence unit stays with the picture it follows, and the unit after an end of
            // sequence or bitstream then closes it.
            bool picture_ends = (previous < 32 && (type <= HEVC_NALU_TYPE_AUD ||
                                                   type == HEVC_NALU_TYPE_PREFIX_SEI)) ||
                                (previous == HEVC_NALU_TYPE_EOS && type != HEVC_NALU_TYPE_EOB) ||
                                previous == HEVC_NALU_TYPE_EOB;
            if (picture_ends) {
                hevc_set_picture_info(info, picture, slice, &info->active_sps, sei);
                finished |= hevc_complete_picture(info, analysis);
            }
            int err = 0;
            if (type <= HEVC_NALU_TYPE_PPS) {
                // The update may change active_sps, so a copy is taken beforehand. It counts as
                // taken only if the update really left a configuration pending; otherwise the next
                // parameter set takes a fresh copy.
                bool first_change = analysis && !state->first_sps_taken && !info->config_pending;
                if (first_change)
                    state->first_sps = info->active_sps;
                // The subtraction turns the type into an array index: VPS 32 gives 0, SPS 33 gives
                // 1, PPS 34 gives 2. Parameter sets are not appended to the access unit.
                err = hevc_update_param_set(info, type - HEVC_NALU_TYPE_VPS, nalu, size);
                state->first_sps_taken |= first_change && info->config_pending;
            }
            else if (type == HEVC_NALU_TYPE_PREFIX_SEI || type == HEVC_NALU_TYPE_SUFFIX_SEI) {
                err = hevc_parse_sei(info->bits, &info->active_vps, &info->active_sps, sei, &header,
                                     info->rbsp, nalu + 2, size - 2);
                if (err >= 0)
                    importer_append_nal_unit(au->incomplete_data, &au->incomplete_length, nalu,
                                             size, analysis);
            } else if (type != HEVC_NALU_TYPE_AUD)
                importer_append_nal_unit(au->incomplete_data, &au->incomplete_length, nalu, size,
                                         analysis);
            if (err < 0)
                return fail(err);
            if (info->config_pending)
                importer->status = IMPORT_STATUS_CHANGED;
        }
        info->previous_nal_unit_type = type;
        // The reader moves on before any return, so the next call begins at the following NAL unit
        // instead of reading this one again.
        if (importer_seek_next_start_code(importer, next_pos) < 0)
            return fail(-1);
        // Fewer bytes than a start code are left, so the gathered picture can be closed at once.
        // This is allowed only if no picture was finished in this call, since closing a second one
        // would overwrite the first; in that case the rest is left for the next call.
        if (importer_input_ends_within(bs, 3)) {
            if (au->incomplete_length && au->length == 0) {
                hevc_set_picture_info(info, picture, slice, &info->active_sps, sei);
                if (hevc_complete_picture(info, analysis)) {
                    au->number++;
                    return 0;
                }
            }
        } else
            state->common.sc_head_pos = next_pos;
        if (finished) {
            au->number++;
            return 0;
        }
    }
}

// PicOrderCnt of H.265 clause 8.3.1 for the picture just read. 0; -1 when its PPS or SPS
// record cannot be had; -3 when the count leaves the signed 32-bit range.
int hevc_compute_poc(hevc_importer_t *state, int64_t *poc)
{
    hevc_parse_state_t *info = &state->info;
    hevc_picture_info_t *picture = &info->picture;
    hevc_pps_t *pps = hevc_get_pps(&info->pps_list, picture->pic_parameter_set_id);
    hevc_sps_t *sps = pps ? hevc_get_sps(&info->sps_list, pps->seq_parameter_set_id) : nullptr;
    if (!sps)
        return -1;
    // An IRAP picture restarts the count if it is IDR, has a broken link or opens a sequence. Its
    // MSB part is then 0 whatever the earlier pictures had.
    bool sequence_start =
        picture->irap && (picture->idr || picture->broken_link || info->start_of_sequence);
    if (picture->irap)
        info->start_of_sequence = 0;
    int64_t lsb = picture->pic_order_cnt_lsb;
    int64_t msb = 0;
    if (!sequence_start) {
        int64_t prev_msb = picture->idr ? 0 : state->prev_poc_msb;
        int64_t prev_lsb = picture->idr ? 0 : state->prev_poc_lsb;
        // The LSB counter wraps at this value, and a jump of about half of it is read as a wrap.
        // With 256, a previous MSB of 0 and LSB of 250, an LSB of 3 gives MSB 256 and count 259.
        // Backwards, a previous MSB of 256 and LSB of 2 followed by LSB 254 gives MSB 0 and count
        // 254.
        int64_t max_lsb = (int64_t)1 << (sps->log2_max_pic_order_cnt_lsb & 31);
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
            msb = prev_msb + max_lsb;
        else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
            msb = prev_msb - max_lsb;
        else
            msb = prev_msb;
    }
    // Checked in 64 bits before the narrowing casts below, which would otherwise change the value
    // silently.
    if (msb + lsb < INT32_MIN || msb + lsb > INT32_MAX)
        return -3;
    picture->poc_msb = (int32_t)msb;
    picture->poc = (int32_t)(msb + lsb);
    // Only a TemporalId-0 picture that is neither leading nor a sub-layer non-reference may become
    // the anchor. The others can be dropped from a stream, and later counts must come out the same
    // without them.
    if (picture->TemporalId == 0 && !picture->radl && !picture->rasl &&
        !picture->sublayer_nonreference) {
        state->prev_poc_msb = msb;
        state->prev_poc_lsb = lsb;
    }
    *poc = msb + lsb;
    return 0;
}

// Runs the reader over the whole stream without copying and collects one count per picture in
// decoding order, the longest access unit and the picture statistics. It then builds the first
// summary and the timestamps. Any read or count error ends the analysis.
int hevc_analyze_stream(importer_t *importer)
{
    hevc_importer_t *state = (hevc_importer_t *)importer->info;
    hevc_parse_state_t *info = &state->info;
    hevc_access_unit_t *au = &info->access_unit;
    hevc_picture_info_t *picture = &info->picture;
    importer_log_object_t log("HEVC");
    poc_list_t pictures;
    if (pictures.init() < 0)
        return -2;
    velmor_log_message(&log, VELMOR_LOG_INFO, "Analyzing stream as HEVC\r");
    importer->status = IMPORT_STATUS_OK;
    enum { IDR, CRA, BLA, I, P, B, UNKNOWN };
    uint32_t counts[7] = {};
    auto fail = [&](int code) {
        importer_blank_progress_line();
        return code;
    };
    while (importer->status != IMPORT_STATUS_END) {
        int err = hevc_read_access_unit(importer, 1);
        int64_t poc = 0;
        if (err < 0 || (err = hevc_compute_poc(state, &poc)) < 0)
            return fail(err);
        importer_update_nal_status(importer, au->incomplete_length, 4);
        if (pictures.append(poc_entry_t{poc, picture->delta, 1, 0}) < 0)
            return fail(-2);
        // One field-coded picture is enough to mark the whole stream.
        state->field_coding |= picture->field_coded;
        if (au->length > state->common.max_au_length)
            state->common.max_au_length = au->length;
        if (au->TemporalId > state->max_TemporalId)
            state->max_TemporalId = au->TemporalId;
        if (picture->idr)
            counts[IDR]++;
        else if (picture->irap)
            counts[picture->broken_link ? BLA : CRA]++;
        else if (picture->type <= HEVC_PICTURE_TYPE_I_P_B)
            counts[I + picture->type]++;
        else
            counts[UNKNOWN]++;
    }
    importer_blank_progress_line();
    velmor_log_message(&log, VELMOR_LOG_INFO,
                       "IDR: %u, CRA: %u, BLA: %u, I: %u, P: %u, B: %u, Unknown: %u\n",
                       counts[IDR], counts[CRA], counts[BLA], counts[I], counts[P], counts[B],
                       counts[UNKNOWN]);
    // The first summary must describe the start of the stream. Without a configuration change the
    // SPS active at the end is still the right one; after a change, the saved copy is.
    const hevc_sps_t *first_sps = state->first_sps_taken ? &state->first_sps : &info->active_sps;
    int err = nal_importer_first_summary(importer, &state->common,
                                         VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, &info->config,
                                         sizeof(hevc_specific_params_t), hevc_summary_of, first_sps,
                                         state->field_coding);
    if (err < 0)
        return err;
    return nal_importer_build_timestamps(importer, &state->common, &pictures, 15, true);
}

// Frees what the state holds before the state itself, then clears importer->info, so that a second
// call returns without doing anything. Both the probe helper and hevc_release use it.
void hevc_free_state(importer_t *importer)
{
    hevc_importer_t *state = (hevc_importer_t *)importer->info;
    if (!state)
        return;
    nal_importer_common_free(&state->common);
    hevc_parse_state_cleanup(&state->info);
    free(state);
    importer->info = nullptr;
}

int hevc_probe(importer_t *importer)
{
    hevc_importer_t *state = (hevc_importer_t *)calloc(1, sizeof(hevc_importer_t));
    if (!state)
        return -2;
    // Nothing is attached to the importer yet, so freeing the state is enough here.
    if (hevc_parse_state_init(&state->info, IMPORTER_NAL_BUFFER_START) < 0) {
        free(state);
        return -2;
    }
    nal_importer_common_init(&state->common);
    // The stream start counts as a sequence start, so a stream that opens with a CRA picture also
    // begins with an MSB part of 0.
    state->info.start_of_sequence = 1;
    // Set before the probe runs, because the analysis and hevc_free_state find the state through
    // this pointer.
    importer->info = state;
    int err = nal_importer_probe_stream(importer, &state->common, hevc_analyze_stream,
                                        hevc_free_state);
    if (err < 0)
        return err;
    // The import pass reads the stream again from the first start code; the stored
    // parameter-set records, configurations and timestamps stay.
    hevc_parse_state_t *info = &state->info;
    // Left at the last type of the analysis, this would make the first NAL unit of the import pass
    // look like the end of a picture.
    info->previous_nal_unit_type = HEVC_NALU_TYPE_NONE;
    hevc_access_unit_t *au = &info->access_unit;
    au->length = au->incomplete_length = au->number = 0;
    au->TemporalId = 0;
    memset(&info->picture, 0, sizeof(info->picture));
    // This also clears the present mark, so the first slice of the import pass is not compared
    // with the last slice of the analysis.
    memset(&info->slice, 0, sizeof(info->slice));
    memset(&info->sei, 0, sizeof(info->sei));
    memset(&info->active_vps, 0, sizeof(info->active_vps));
    memset(&info->active_sps, 0, sizeof(info->active_sps));
    memset(&info->active_pps, 0, sizeof(info->active_pps));
    // The sets left here belong to the end of the stream. Emptying the lists lets the import pass
    // collect them again in stream order, while the arrays themselves are kept for reuse.
    if (info->config.parameter_arrays)
        for (int i = 0; i < HEVC_ARRAY_COUNT; i++)
            velmor_list_clear(&info->config.parameter_arrays[i].list);
    // Here the arrays go as well; hevc_apply_pending_param_sets makes sure they exist before it
    // uses them.
    hevc_param_arrays_destroy(&info->next_config);
    info->config_pending = 0;
    return 0;
}

int hevc_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **out)
{
    // Any nonzero answer of the gate is the final result of this call, and no NAL unit is read.
    int checked = importer_au_gate(importer, track_number, 1);
    if (checked != 0)
        return checked;
    hevc_importer_t *state = (hevc_importer_t *)importer->info;
    hevc_parse_state_t *info = &state->info;
    hevc_access_unit_t *au = &info->access_unit;
    hevc_picture_info_t *picture = &info->picture;
    velmor_sample_t *sample = nullptr;
    int result = nal_importer_read_sample(importer, &state->common, hevc_read_access_unit, au, 4,
                                          hevc_summary_of, &info->active_sps, &info->config_pending,
                                          out, &sample);
    // No sample to label, so the helper's result is passed on as it is.
    if (!sample)
        return result;
    // The number is raised when a picture is finished, so it counts from 1 while the timestamps
    // are indexed from 0: picture 1 uses entry 0.
    const velmor_timestamp_t &ts = state->common.timestamps[au->number - 1];
    velmor_sample_property_t &prop = sample->prop;
    // A sub-layer non-reference picture may still be referenced from higher sub-layers, so it is
    // disposable only in the highest one. With a maximum of 2, such a picture gets 2 at TemporalId
    // 2 but 1 at TemporalId 1.
    prop.disposable =
        picture->sublayer_nonreference && au->TemporalId == state->max_TemporalId ? 2 : 1;
    // The explicit RADL and RASL types decide first. For other pictures, a non-intra one shown
    // before the latest intra picture is also marked 1: with that intra picture at 40, a
    // composition time of 30 qualifies.
    if (picture->radl)
        prop.leading = 3;
    else if (picture->rasl)
        prop.leading = 1;
    else if (au->number < state->common.num_undecodable ||
             (!picture->intra && ts.cts < state->common.last_intra_cts))
        prop.leading = 1;
    else
        prop.leading = 2;
    if (picture->intra)
        state->common.last_intra_cts = ts.cts;
    prop.independent = picture->intra ? 2 : 1;
    prop.redundant = 2;
    prop.post_roll.identifier = (uint32_t)picture->poc;
    // An IRAP picture is a sync sample, closed or open according to closed_rap. A recovery point
    // is never marked sync: with a count of 0 it is a plain random access point, otherwise it
    // starts a post-roll.
    if (picture->random_accessible) {
        if (picture->irap)
            prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC |
                            (picture->closed_rap ? VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_CLOSED_RAP
                                                 : VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP);
        else if (picture->recovery_poc_cnt == 0)
            prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP;
        else {
            prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_POST_ROLL_START;
            prop.post_roll.complete = (uint32_t)((int64_t)picture->poc + picture->recovery_poc_cnt);
        }
    }
    return result;
}

uint32_t hevc_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    return nal_importer_last_sample_delta(importer, track_number);
}

void hevc_release(importer_t *importer)
{
    if (importer)
        hevc_free_state(importer);
}

} // namespace
