// The "H.264" importer: an Annex B byte stream becomes one video track of 'avc1' access units
// (one coded picture each, NAL units behind 4-byte lengths, parameter sets moved into 'avcC'
// configurations). Timestamps follow from the picture order counts of the whole stream, so
// the probe analyses the stream to its end, then rewinds for the import pass.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/h264.h"
#include "container/codecs/summary.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/elementary.h"
#include "container/importer/importer.h"
#include "container/importer/picture_order.h"

namespace {

// Serves two passes over the stream. In the probe, h264_analyze_stream runs h264_read_access_unit
// in analysis mode to the end and gathers picture order counts, configurations and the largest
// picture, from which the timestamps follow. h264_next_access_unit then reads the pictures again
// with their bytes and finds each timestamp by the picture's number. Both passes must cut the
// stream into the same pictures, or samples and timestamps no longer match.
struct h264_importer_t {
    nal_importer_common_t common; // first: the shared helpers find it at the state
    h264_parse_state_t info;
    // Composition time of the latest IDR picture delivered; a dependent picture shown before it is
    // a leading one that can be decoded.
    uint64_t last_idr_cts;
    // The SPS active when the first change of configuration came: the active SPS at the end
    // of the analysis belongs to the last configuration.
    h264_sps_t first_sps;
    uint8_t first_sps_taken;
    // Becomes nonzero with the first field picture of the analysis and stays so.
    uint8_t field_pictures;
};

// Declared ahead because the table below names them before their definitions.
int h264_probe(importer_t *importer);
int h264_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample);
uint32_t h264_last_sample_delta(importer_t *importer, uint32_t track_number);
void h264_release(importer_t *importer);

} // namespace

const importer_ops_t h264_importer_ops = {
    "H.264",       offsetof(importer_t, log_level), 1, h264_probe, h264_next_access_unit,
    h264_last_sample_delta, h264_release, nullptr,
};

namespace {

// H.264 clause 7.4.1.2.4: whether `slice` continues the picture of `prev`.
bool same_picture(const h264_slice_info_t *slice, const h264_slice_info_t *prev)
{
    if (slice->frame_num != prev->frame_num)
        return false;
    // Only types 0 and 1 carry order count values in the slice header; for type 2 the order
    // follows from frame_num, so there is nothing to compare.
    if (slice->pic_order_cnt_type == 0 && prev->pic_order_cnt_type == 0) {
        if (slice->pic_order_cnt_lsb != prev->pic_order_cnt_lsb ||
            slice->delta_pic_order_cnt_bottom != prev->delta_pic_order_cnt_bottom)
            return false;
    } else if (slice->pic_order_cnt_type == 1 && prev->pic_order_cnt_type == 1) {
        if (slice->delta_pic_order_cnt[0] != prev->delta_pic_order_cnt[0] ||
            slice->delta_pic_order_cnt[1] != prev->delta_pic_order_cnt[1])
            return false;
    }
    if (slice->field_pic_flag != prev->field_pic_flag ||
        slice->bottom_field_flag != prev->bottom_field_flag)
        return false;
    if (slice->IdrPicFlag != prev->IdrPicFlag ||
        slice->pic_parameter_set_id != prev->pic_parameter_set_id)
        return false;
    // Only zero against nonzero matters: values 1 and 3 may occur in one picture, 0 and 1 may not.
    if ((slice->nal_ref_idc != 0) != (prev->nal_ref_idc != 0))
        return false;
    // Two IDR pictures in a row can agree in all the fields above; idr_pic_id then tells them
    // apart.
    if (slice->IdrPicFlag && prev->IdrPicFlag && slice->idr_pic_id != prev->idr_pic_id)
        return false;
    return true;
}

// A picture of redundant slices only is never completed.
int h264_complete_picture(h264_access_unit_t *au, int analysis)
{
    // On 0 the gathered bytes stay where they are, and the next NAL units are added behind them.
    if (!au->picture.has_primary || au->incomplete_length == 0)
        return 0;
    // In analysis no bytes were gathered, but the length is still recorded, since the largest one
    // becomes max_au_length.
    if (!analysis)
        memcpy(au->data, au->incomplete_data, au->incomplete_length);
    au->length = au->incomplete_length;
    au->incomplete_length = 0;
    au->picture.has_primary = 0;
    return 1;
}

// Must run before h264_apply_pending_param_sets, while info.config is still the configuration of
// the pictures read so far.
int h264_store_param_sets(h264_importer_t *state)
{
    return importer_store_configuration(&state->common.configurations,
                                        VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, &state->info.config,
                                        sizeof(h264_specific_params_t));
}

isom_summary_t *h264_create_summary(h264_specific_params_t *config, h264_sps_t *sps,
                                    uint32_t max_au_length)
{
    isom_video_summary_t *summary =
        (isom_video_summary_t *)velmor_new_summary(VELMOR_SUMMARY_TYPE_VIDEO);
    if (!summary)
        return nullptr;
    isom_codec_specific_t *specific = isom_codec_specific_create(
        VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    // The record takes over the built box, with its size written straight into the record. Record
    // and summary are tied together only by the append, so until then a failure has to release
    // both.
    if (specific)
        specific->data.unstructured = h264_build_avcc_box(config, &specific->size);
    if (!specific || !specific->data.unstructured ||
        velmor_list_append(summary->codec_specific, specific) < 0) {
        isom_codec_specific_destroy(specific);
        velmor_free_summary(summary);
        return nullptr;
    }
    summary->codec_type = VELMOR_CODEC_TYPE_ISO_AVC1;
    summary->max_au_length = max_au_length;
    summary->timescale = sps->time_scale;
    summary->timebase = sps->num_units_in_tick;
    // Without the SPS's promise of a fixed frame rate the track counts as variable.
    summary->vfr = !sps->fixed_frame_rate_flag;
    summary->sample_per_field = 0;
    summary->width = sps->cropped_width;
    summary->height = sps->cropped_height;
    summary->aspect_h = sps->sar_width;
    summary->aspect_v = sps->sar_height;
    summary->colour.primaries = sps->colour_primaries;
    summary->colour.transfer = sps->transfer_characteristics;
    summary->colour.matrix = sps->matrix_coefficients;
    summary->colour.full_range = sps->video_full_range_flag;
    return summary;
}

// Gives h264_create_summary the untyped signature that the shared NAL helpers call. The const of
// the SPS is cast away, but the SPS is only read.
isom_summary_t *h264_summary_of(void *config, const void *sps, uint32_t max_au_length)
{
    return h264_create_summary((h264_specific_params_t *)config, (h264_sps_t *)sps, max_au_length);
}

// The caller passes only types 7, 8 and 13, so the default stands for 13, the SPS extension.
int parameter_set_kind(uint8_t nal_unit_type)
{
    switch (nal_unit_type) {
    case 7: return H264_PARAMETER_SET_TYPE_SPS;
    case 8: return H264_PARAMETER_SET_TYPE_PPS;
    default: return H264_PARAMETER_SET_TYPE_SPSEXT;
    }
}

// A parameter set goes into the current configuration, or into the pending one when the
// current cannot take it.
int h264_take_param_set(h264_parse_state_t *info, uint8_t type, const uint8_t *nalu,
                        uint32_t size)
{
    int kind = parameter_set_kind(type);
    // The check is made against the current configuration. On 0 the set is neither parsed nor
    // added.
    int r = h264_check_param_set_appendable(&info->config, kind, nalu, size);
    if (r == 0)
        return 0;
    h264_specific_params_t *target;
    // Once a change is pending, further sets join it, so the current configuration stays as the
    // pictures before the change need it.
    if (r == 1)
        target = info->config_pending ? &info->next_config : &info->config;
    else if (r == -2 || r == -3) {
        // The set cannot join the current configuration. It waits in next_config until
        // h264_read_access_unit meets the next slice, which puts it in force.
        info->config_pending = 1;
        target = &info->next_config;
    } else
        return -1;
    int err = 0;
    // Parsed before it is appended, so a set that fails to parse does not enter the configuration.
    // nalu + 1 skips the NAL header byte; an SPS extension is stored unparsed.
    if (type == 7)
        err = h264_parse_sps(info, info->rbsp, nalu + 1, size - 1);
    else if (type == 8)
        err = h264_parse_pps(info, info->rbsp, nalu + 1, size - 1);
    if (err < 0)
        return err;
    return h264_append_param_set(target, kind, nalu, size);
}

// After a slice (1 to 5), filler data (12) or an auxiliary slice (19) the picture's own slices
// have passed, so a following SEI, parameter set or delimiter opens the next picture. After an SEI
// the answer is false, so a run of such units ends a picture only once.
bool ends_picture_before(uint8_t previous_type)
{
    return (previous_type >= 1 && previous_type <= 5) || previous_type == 12 || previous_type == 19;
}

// Reads NAL units up to the end of one picture; in analysis mode nothing is copied.
// 0 with a picture finished, else negative.
int h264_read_access_unit(importer_t *importer, int analysis)
{
    h264_importer_t *state = (h264_importer_t *)importer->info;
    h264_parse_state_t *info = &state->info;
    velmor_bs_t *bs = importer->bs;
    h264_access_unit_t *au = &info->access_unit;
    h264_picture_info_t *picture = &au->picture;
    h264_slice_info_t *slice = &info->slice;
    h264_sei_t *sei = &info->sei;
    // Only the finished length is cleared. incomplete_length stays, because the NAL unit that
    // ended the previous picture may already have been gathered as the first of this one.
    au->length = 0;
    picture->random_accessible = 0;
    picture->has_redundancy = 0;
    picture->broken_link_flag = 0;
    picture->has_mmco5 = 0;
    picture->recovery_frame_cnt = 0;
    picture->type = H264_PICTURE_TYPE_NONE;
    // Set when a picture is complete. The NAL unit that revealed its end is still processed for
    // the next picture, and only then does the loop return.
    int finished = 0;
    // A failure after a picture was finished still counts that picture.
    auto fail = [&](int code) {
        if (finished)
            au->number++;
        return code;
    };
    for (;;) {
        h264_nalu_header_t header;
        uint64_t start_code_length, trailing_zeros;
        int64_t found = h264_find_next_nal_unit(bs, &header, &start_code_length, &trailing_zeros);
        // No further NAL unit: what was gathered becomes the last picture. This happens when the
        // last NAL unit of the stream both ended one picture and began another.
        if (found < 0) {
            h264_set_picture_info(info, picture, slice, sei);
            if (h264_complete_picture(au, analysis)) {
                au->number++;
                return 0;
            }
            return -3;
        }
        uint32_t size = (uint32_t)found;
        // Position of the next start code: a head at 100, a 4-byte start code, 50 bytes of NAL
        // unit and 1 trailing zero give 155.
        uint64_t next_pos = state->common.sc_head_pos + start_code_length + size + trailing_zeros;
        uint8_t type = header.nal_unit_type;
        if (type == 12) {
            // Filler data counts against the HRD's buffer model, which 4-byte lengths break.
            if (info->active_sps.hrd.present)
                return fail(-5);
        } else if ((type >= 1 && type <= 11) || type == 13 || type == 19) {
            // Room for what is gathered plus a 4-byte length and this unit: 1000 + 4 + 200 = 1204.
            // The cast keeps the sum from wrapping in 32 bits.
            int err = importer_reserve_nal_buffers(importer, &info->bank, &info->rbsp, &au->data,
                                                   &au->incomplete_data,
                                                   (uint64_t)au->incomplete_length + 4 + size);
            if (err < 0)
                return fail(err);
            // In the buffer until the next peek.
            const uint8_t *nalu = bs->buffer.data + bs->buffer.pos + start_code_length;
            if (type <= 5) {
                // Copied because the parser writes into the same structure, and the end of a
                // picture shows only by comparing the two slices.
                h264_slice_info_t prev_slice = *slice;
                err = h264_parse_slice(info, &header, info->rbsp, nalu + 1, size - 1);
                if (err < 0)
                    return fail(err);
                // In analysis the old configuration is stored before the pending one replaces it
                // below.
                if (analysis && info->config_pending && (err = h264_store_param_sets(state)) < 0)
                    return fail(err);
                // Adds one when a change is about to take effect; read before the apply call,
                // while the flag still tells.
                state->common.configurations_applied += info->config_pending;
                if ((err = h264_apply_pending_param_sets(info)) < 0)
                    return fail(err);
                // The first slice has no predecessor, so there is no picture to continue or end.
                if (prev_slice.present) {
                    if (same_picture(slice, &prev_slice))
                        h264_update_picture_info(info, picture, &prev_slice);
                    else {
                        // The picture is described by its own last slice, not by the one just
                        // parsed, which already belongs to the next.
                        h264_set_picture_info(info, picture, &prev_slice, sei);
                        finished |= h264_complete_picture(au, analysis);
                    }
                }
                // Comes after the completion, which set the gathered length back to 0; a slice of
                // a new picture thus starts the next access unit.
                importer_append_nal_unit(au->incomplete_data, &au->incomplete_length, nalu, size,
                                         analysis);
                slice->present = 1;
            } else {
                if (type <= 9 && ends_picture_before(info->previous_nal_unit_type)) {
                    h264_set_picture_info(info, picture, slice, sei);
                    finished |= h264_complete_picture(au, analysis);
                }
                // An SEI is parsed for the picture to come and also kept in the access unit.
                // Parameter sets are kept out of it, and a delimiter (9) is dropped.
                if (type == 6) {
                    err = h264_parse_sei(info->bits, &info->active_sps, sei, info->rbsp, nalu + 1,
                                         size - 1);
                    if (err < 0)
                        return fail(err);
                    importer_append_nal_unit(au->incomplete_data, &au->incomplete_length, nalu,
                                             size, analysis);
                } else if (type == 7 || type == 8 || type == 13) {
                    // The active SPS is copied before the new set is taken, because only
                    // afterwards is it known whether that set starts the first change.
                    bool first_change = analysis && !state->first_sps_taken && !info->config_pending;
                    h264_sps_t before = first_change ? info->active_sps : h264_sps_t{};
                    if ((err = h264_take_param_set(info, type, nalu, size)) < 0)
                        return fail(err);
                    if (first_change && info->config_pending) {
                        state->first_sps = before;
                        state->first_sps_taken = 1;
                    }
                } else if (type != 9)
                    importer_append_nal_unit(au->incomplete_data, &au->incomplete_length, nalu,
                                             size, analysis);
                // The change is announced as soon as its parameter set is read, before the slice
                // that puts it in force.
                if (info->config_pending)
                    importer->status = IMPORT_STATUS_CHANGED;
            }
        }
        info->previous_nal_unit_type = type;
        if (importer_seek_next_start_code(importer, next_pos) < 0)
            return fail(-1);
        // Fewer bytes remain than a start code needs, so this was the last NAL unit. If it did not
        // finish an earlier picture, its own is finished here; otherwise length is nonzero and the
        // rest waits for the next call.
        if (importer_input_ends_within(bs, 3)) {
            if (au->incomplete_length && au->length == 0) {
                h264_set_picture_info(info, picture, slice, sei);
                if (h264_complete_picture(au, analysis)) {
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

// Folds ten counters into seven figures: with 2 pictures in counts[4] and 3 in counts[6], "SI: 5"
// is printed.
void print_counts(const uint32_t *counts)
{
    importer_log_object_t log("H.264");
    importer_blank_progress_line();
    velmor_log_message(&log, VELMOR_LOG_INFO,
                       "IDR: %u, I: %u, P: %u, B: %u, SI: %u, SP: %u, Unknown: %u\n", counts[0],
                       counts[1], counts[2], counts[3], counts[4] + counts[6],
                       counts[5] + counts[7] + counts[8], counts[9]);
}

int h264_analyze_stream(importer_t *importer)
{
    h264_importer_t *state = (h264_importer_t *)importer->info;
    h264_parse_state_t *info = &state->info;
    h264_access_unit_t *au = &info->access_unit;
    importer_log_object_t log("H.264");
    poc_list_t pictures;
    if (pictures.init() < 0)
        return -2;
    // The carriage return leaves the cursor on this line, which is why each way out of the loop
    // blanks it before anything else is shown.
    velmor_log_message(&log, VELMOR_LOG_INFO, "Analyzing stream as H.264\r");
    importer->status = IMPORT_STATUS_OK;
    // Index 0: IDR; 1 to 8: picture types; 9: unknown.
    uint32_t counts[10] = {};
    auto fail = [&](int code) {
        importer_blank_progress_line();
        return code;
    };
    while (importer->status != IMPORT_STATUS_END) {
        // Saved before the read overwrites it, since the order count of a picture is computed from
        // its predecessor.
        h264_picture_info_t prev_picture = au->picture;
        int err = h264_read_access_unit(importer, 1);
        if (err < 0 || (err = h264_compute_poc(info, &au->picture, &prev_picture)) < 0)
            return fail(err);
        importer_update_nal_status(importer, au->incomplete_length, 3);
        // A field counts as 1 and a frame as 2, so two fields weigh as much as one frame.
        poc_entry_t entry{au->picture.PicOrderCnt, au->picture.delta,
                          (uint16_t)(au->picture.field_pic_flag ? 1 : 2), au->picture.has_mmco5};
        if (pictures.append(entry) < 0)
            return fail(-2);
        state->field_pictures |= au->picture.field_pic_flag;
        if (au->length > state->common.max_au_length)
            state->common.max_au_length = au->length;
        // An IDR picture goes to index 0 whatever its type; types from H264_PICTURE_TYPE_NONE on
        // go to 9, which keeps the index within the array.
        if (au->picture.idr)
            counts[0]++;
        else
            counts[au->picture.type < H264_PICTURE_TYPE_NONE ? au->picture.type : 9]++;
    }
    print_counts(counts);
    // Without a change the active SPS at the end is also that of the first configuration.
    const h264_sps_t *first_sps = state->first_sps_taken ? &state->first_sps : &info->active_sps;
    int err = nal_importer_first_summary(importer, &state->common,
                                         VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, &info->config,
                                         sizeof(h264_specific_params_t), h264_summary_of, first_sps,
                                         state->field_pictures);
    if (err < 0)
        return err;
    return nal_importer_build_timestamps(importer, &state->common, &pictures, 32, false);
}

// Shared by h264_release and the probe's failure path. The cleared info makes a second call return
// at once.
void h264_free_state(importer_t *importer)
{
    h264_importer_t *state = (h264_importer_t *)importer->info;
    if (!state)
        return;
    nal_importer_common_free(&state->common);
    h264_parse_state_cleanup(&state->info);
    free(state);
    importer->info = nullptr;
}

int h264_probe(importer_t *importer)
{
    h264_importer_t *state = (h264_importer_t *)calloc(1, sizeof(h264_importer_t));
    if (!state)
        return -2;
    if (h264_parse_state_init(&state->info, IMPORTER_NAL_BUFFER_START) < 0) {
        // The state is not yet attached to the importer, so h264_free_state could not find it and
        // it is freed directly.
        free(state);
        return -2;
    }
    nal_importer_common_init(&state->common);
    // Must be attached before the probe runs, because h264_analyze_stream takes its state from the
    // importer. h264_free_state is handed over for the cleanup.
    importer->info = state;
    int err = nal_importer_probe_stream(importer, &state->common, h264_analyze_stream,
                                        h264_free_state);
    if (err < 0)
        return err;
    // The import pass reads the stream again from the first start code with a fresh parse
    // state; the stored parameter-set records, configurations and timestamps stay.
    h264_parse_state_t *info = &state->info;
    info->previous_nal_unit_type = 0;
    h264_access_unit_t *au = &info->access_unit;
    // The number must restart at 0, because h264_next_access_unit uses it as an index into the
    // timestamps.
    au->length = au->incomplete_length = au->number = 0;
    memset(&au->picture, 0, sizeof(au->picture));
    memset(&info->slice, 0, sizeof(info->slice));
    memset(&info->sei, 0, sizeof(info->sei));
    memset(&info->active_sps, 0, sizeof(info->active_sps));
    memset(&info->active_pps, 0, sizeof(info->active_pps));
    // The lists are emptied so that the sets count as new in the second pass. A set that needs no
    // adding is not parsed either, and the active SPS and PPS were just wiped.
    if (h264_param_set_lists_t *lists = info->config.parameter_sets) {
        velmor_list_clear(&lists->sps_list);
        velmor_list_clear(&lists->pps_list);
        velmor_list_clear(&lists->spsext_list);
    }
    // A change still pending at the end of the stream has no picture; the import pass finds
    // the same parameter sets again.
    h264_discard_pending_config(info);
    return 0;
}

int h264_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **out)
{
    int checked = importer_au_gate(importer, track_number, 1);
    if (checked != 0)
        return checked;
    h264_importer_t *state = (h264_importer_t *)importer->info;
    h264_parse_state_t *info = &state->info;
    h264_access_unit_t *au = &info->access_unit;
    h264_picture_info_t *picture = &au->picture;
    velmor_sample_t *sample = nullptr;
    int result = nal_importer_read_sample(importer, &state->common, h264_read_access_unit, au, 3,
                                          h264_summary_of, &info->active_sps, &info->config_pending,
                                          out, &sample);
    // No sample means the end or a failure, and the result says which; the properties below need a
    // picture.
    if (!sample)
        return result;
    // Pictures are numbered from 1 in decoding order, so the first one uses entry 0.
    const velmor_timestamp_t &ts = state->common.timestamps[au->number - 1];
    velmor_sample_property_t &prop = sample->prop;
    // 2 marks a picture that is not leading, 1 a leading one that needs pictures before the intra
    // picture, 3 a leading one that can be decoded. A dependent picture at 7 after an intra
    // picture at 10 gets 3 if that one was an IDR picture, and 1 if the last IDR picture was at 0.
    if (au->number < state->common.num_undecodable)
        prop.leading = 1;
    else if (picture->independent || ts.cts >= state->common.last_intra_cts)
        prop.leading = 2;
    else if (ts.cts < state->last_idr_cts)
        prop.leading = 3;
    else
        prop.leading = 1;
    prop.allow_earlier = state->common.composition_reordering && !picture->disposable && !picture->idr;
    // In these three properties 0 would mean unknown, so both answers are nonzero: 2 for a picture
    // that depends on no other, 2 for one no other depends on, and 2 for one without redundant
    // slices.
    prop.independent = picture->independent ? 2 : 1;
    prop.disposable = picture->disposable ? 2 : 1;
    prop.redundant = picture->has_redundancy ? 1 : 2;
    prop.post_roll.identifier = picture->frame_num;
    // A picture that is no entry point leaves ra_flags as the sample came.
    if (picture->random_accessible) {
        if (picture->idr)
            prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
        else if (picture->recovery_frame_cnt) {
            prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_POST_ROLL_START;
            uint32_t max_frame_num = info->active_sps.MaxFrameNum;
            // Recovery is complete recovery_frame_cnt frames later, and frame numbers wrap at
            // MaxFrameNum: 14 + 4 with a maximum of 16 gives 2. A maximum of 0 would make the
            // division invalid, so the plain sum is used then.
            uint64_t complete = (uint64_t)picture->frame_num + picture->recovery_frame_cnt;
            prop.post_roll.complete = (uint32_t)(max_frame_num ? complete % max_frame_num : complete);
        } else
            prop.ra_flags = picture->broken_link_flag ? VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP
                                                      : VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PARTIAL_SYNC;
    }
    // These times serve the calls that follow: a dependent picture delivered later but shown
    // before them is a leading one.
    if (picture->independent)
        state->common.last_intra_cts = ts.cts;
    if (picture->idr)
        state->last_idr_cts = ts.cts;
    return result;
}

uint32_t h264_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    return nal_importer_last_sample_delta(importer, track_number);
}

void h264_release(importer_t *importer)
{
    // h264_free_state reads importer->info at once, so a null importer must be stopped here; a
    // null state is handled there.
    if (importer)
        h264_free_state(importer);
}

} // namespace
