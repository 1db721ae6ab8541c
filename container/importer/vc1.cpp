// The "VC-1" importer: an advanced-profile elementary stream read twice. The probe analyses
// every access unit (picture order, largest unit, first sequence header, the 'dvc1' record)
// and rewinds; the import pass then hands out one access unit per frame, its data units kept
// exactly as they stand in the stream.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "container/codecs/vc1.h"
#include "container/common/bits.h"
#include "container/common/logger.h"
#include "container/importer/elementary.h"
#include "container/importer/picture_order.h"

namespace {

constexpr uint8_t VC1_BDU_END_OF_SEQUENCE = 0x0A;
constexpr uint8_t VC1_BDU_FORBIDDEN = 0xFF;
constexpr uint32_t VC1_INITIAL_KEY_BYTES = 32768;

// What the classification of a finished picture gives its access unit.
struct vc1_unit_flags_t {
    uint8_t random_accessible;
    uint8_t closed_gop;
    uint8_t independent;
    uint8_t non_bipredictive;
    uint8_t disposable;
};

struct vc1_importer_t {
    vc1_parse_state_t info;
    vc1_sequence_header_t first_sequence; // summary size, aspect ratio, frame rate, colour
    uint32_t timestamp_count;
    velmor_timestamp_t *timestamps; // per access unit in decoding order, in frames
    uint8_t composition_reordering;
    uint32_t max_au_length;
    uint64_t last_ref_cts; // of the latest independent, non-disposable access unit
    vc1_unit_flags_t unit;
    uint32_t au_number;
    uint64_t start; // the first start code
};

// Picture types as vc1_parse_frame_header stores them.
enum : uint8_t {
    VC1_PTYPE_P = 0,
    VC1_PTYPE_B = 2,
    VC1_PTYPE_I = 6,
    VC1_PTYPE_BI = 14,
};
// FPTYPE of a field-interlaced frame: I/I, I/P, P/I, P/P, B/B, B/BI, BI/B, BI/BI.
constexpr uint8_t VC1_FPTYPE_II = 0;
constexpr uint8_t VC1_FPTYPE_BIBI = 7;

// Moves the finished picture into the access unit (its bytes only in import mode) and
// classifies it. 1, or 0 when no picture is present.
int vc1_complete_picture(vc1_importer_t *state, int analysis)
{
    vc1_parse_state_t *info = &state->info;
    vc1_picture_info_t *picture = &info->picture;
    vc1_access_unit_t *au = &info->access_unit;
    if (!picture->present)
        return 0;
    if (!analysis)
        memcpy(au->data, au->incomplete_data, au->incomplete_data_length);
    au->data_length = au->incomplete_data_length;
    au->incomplete_data_length = 0;
    vc1_unit_flags_t *unit = &state->unit;
    unit->random_accessible = picture->random_accessible;
    unit->closed_gop = picture->closed_gop;
    uint8_t type = picture->type;
    if (picture->frame_coding_mode == 3) {
        unit->independent = type == VC1_FPTYPE_II || type == VC1_FPTYPE_BIBI;
        unit->non_bipredictive = type < 4 || type == VC1_FPTYPE_BIBI;
        unit->disposable = type > 3;
    } else {
        unit->independent = type == VC1_PTYPE_I || type == VC1_PTYPE_BI;
        unit->non_bipredictive = type != VC1_PTYPE_B;
        unit->disposable = type == VC1_PTYPE_B || type == VC1_PTYPE_BI;
    }
    picture->present = 0;
    picture->type = 0;
    picture->closed_gop = 0;
    picture->start_of_sequence = 0;
    picture->random_accessible = 0;
    return 1;
}

// The unit at the end of the input: the picture collected so far, or an empty unit when the
// last data units carry no frame. Those units and the few bytes left, too short for a data
// unit, are dropped, so that the input is seen to end.
int vc1_finish_at_end(importer_t *importer, vc1_importer_t *state, int analysis)
{
    if (!vc1_complete_picture(state, analysis))
        state->info.access_unit.incomplete_data_length = 0;
    velmor_bs_skip(importer->bs, (uint32_t)velmor_bs_remaining(importer->bs));
    state->au_number++;
    return 0;
}

// Reads the data units of one access unit. 0, or a negative code.
int vc1_read_access_unit(importer_t *importer, vc1_importer_t *state, int analysis)
{
    velmor_bs_t *bs = importer->bs;
    vc1_parse_state_t *info = &state->info;
    vc1_access_unit_t *au = &info->access_unit;
    vc1_picture_info_t *picture = &info->picture;
    au->data_length = 0;
    state->unit = vc1_unit_flags_t{};
    for (;;) {
        uint8_t bdu_type = VC1_BDU_FORBIDDEN;
        uint64_t trailing_zeros = 0;
        uint32_t size = vc1_find_next_ebdu(bs, &bdu_type, &trailing_zeros);
        if (size < 5 && velmor_bs_is_end(bs, size))
            return vc1_finish_at_end(importer, state, analysis);
        bool finished = false;
        // Failures after a finished unit still count it.
        auto fail = [&](int code) {
            if (finished)
                state->au_number++;
            return code;
        };
        if (bdu_type == VC1_BDU_FORBIDDEN) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "a forbidden BDU type is detected.\n");
            return -3;
        }
        if (bdu_type < VC1_BDU_END_OF_SEQUENCE || bdu_type > VC1_BDU_SEQUENCE)
            return -5;
        uint64_t next_position = info->ebdu_head_pos + size + trailing_zeros;
        if ((bdu_type > info->previous_bdu_type ||
             (bdu_type == VC1_BDU_FRAME && info->previous_bdu_type == VC1_BDU_FRAME)) &&
            vc1_complete_picture(state, analysis))
            finished = true;
        if (importer_reserve_nal_buffers(importer, &info->bank, &info->rbdu, &au->data,
                                         &au->incomplete_data,
                                         (uint64_t)au->incomplete_data_length + size) < 0)
            return fail(-2);
        // The whole unit is buffered: the search for its end peeked through it.
        const uint8_t *ebdu = bs->buffer.data + bs->buffer.pos;
        int result = 0;
        switch (bdu_type) {
        case VC1_BDU_SLICE:
            info->config.slice_present = 1;
            break;
        case VC1_BDU_FRAME:
            result = vc1_parse_frame_header(info->bits, &info->sequence, picture, info->rbdu, ebdu,
                                            size);
            if (result < 0) {
                velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to parse a frame.\n");
                return fail(result);
            }
            break;
        case VC1_BDU_ENTRY_POINT:
            result = vc1_parse_entry_point_header(info, ebdu, size, analysis);
            if (result < 0) {
                velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to parse an entry point.\n");
                return fail(result);
            }
            picture->closed_gop = info->entry_point.closed_entry_point;
            picture->random_accessible =
                info->config.multiple_sequence ? picture->start_of_sequence : 1;
            // Without a display extension the entry point gives the display size, which the
            // copy of the first sequence header has to carry for the summary.
            if (analysis && state->first_sequence.present &&
                (state->first_sequence.disp_horiz_size == 0 ||
                 state->first_sequence.disp_vert_size == 0)) {
                state->first_sequence.disp_horiz_size = info->sequence.disp_horiz_size;
                state->first_sequence.disp_vert_size = info->sequence.disp_vert_size;
            }
            break;
        case VC1_BDU_SEQUENCE:
            result = vc1_parse_sequence_header(info, ebdu, size, analysis);
            if (result < 0) {
                velmor_log_message(importer, VELMOR_LOG_ERROR,
                                   "failed to parse a sequence header.\n");
                return fail(result);
            }
            picture->start_of_sequence = 1;
            if (analysis && !state->first_sequence.present)
                state->first_sequence = info->sequence;
            break;
        default: // end of sequence, field
            break;
        }
        if (!analysis)
            memcpy(au->incomplete_data + au->incomplete_data_length, ebdu, size);
        au->incomplete_data_length += size;
        info->previous_bdu_type = bdu_type;
        if (next_position > (uint64_t)INT64_MAX ||
            velmor_bs_seek(bs, (int64_t)next_position, 0) != (int64_t)next_position) {
            velmor_log_message(importer, VELMOR_LOG_ERROR,
                               "failed to seek the next start code suffix.\n");
            return fail(-1);
        }
        if (velmor_bs_is_end(bs, 3)) {
            if (au->incomplete_data_length && au->data_length == 0)
                return vc1_finish_at_end(importer, state, analysis);
        } else {
            info->ebdu_head_pos = next_position;
        }
        if (finished) {
            state->au_number++;
            return 0;
        }
    }
}

int vc1_analyze_stream(importer_t *importer, vc1_importer_t *state)
{
    uint64_t key_capacity = VC1_INITIAL_KEY_BYTES / sizeof(uint64_t);
    uint64_t *keys = (uint64_t *)malloc(VC1_INITIAL_KEY_BYTES);
    if (!keys)
        return -2;
    importer_log_object_t progress("VC-1");
    velmor_log_message(&progress, VELMOR_LOG_INFO, "Analyzing stream as VC-1\r");
    auto fail = [&](int code) {
        importer_blank_progress_line();
        free(keys);
        return code;
    };
    importer->status = IMPORT_STATUS_OK;
    uint32_t i = 0, k = 0; // pictures; the run of disposable ones
    while (importer->status != IMPORT_STATUS_END) {
        int result = vc1_read_access_unit(importer, state, 1);
        if (result < 0)
            return fail(result);
        // Ended: nothing unread and no data unit waiting.
        importer_update_nal_status(importer, state->info.access_unit.incomplete_data_length, 0);
        if (i == UINT32_MAX)
            return fail(-2);
        if (i >= key_capacity) {
            uint64_t *grown = key_capacity <= UINT32_MAX
                                  ? (uint64_t *)realloc(keys, key_capacity * 2 * sizeof(uint64_t))
                                  : nullptr;
            if (!grown)
                return fail(-2);
            keys = grown;
            key_capacity *= 2;
        }
        if (state->unit.disposable) {
            // Shown at once.
            keys[i] = i;
            k++;
            state->info.config.bframe_present = 1;
        } else {
            // The previous reference picture is shown just before this one.
            if (i > k)
                keys[i - k - 1] = i;
            k = 0;
        }
        if (state->max_au_length < state->info.access_unit.data_length)
            state->max_au_length = state->info.access_unit.data_length;
        i++;
    }
    if (i <= k)
        return fail(-3);
    keys[i - k - 1] = i;
    velmor_timestamp_t *timestamps = (velmor_timestamp_t *)malloc((size_t)i * sizeof(*timestamps));
    if (!timestamps)
        return fail(-2);
    for (uint32_t j = 1; j < i; j++)
        if (keys[j] < keys[j - 1]) {
            state->composition_reordering = 1;
            break;
        }
    for (uint32_t j = 0; j < i; j++) {
        timestamps[j].dts = j;
        timestamps[j].cts = state->composition_reordering ? keys[j] : j;
    }
    free(keys);
    importer_blank_progress_line();
    state->timestamp_count = i;
    state->timestamps = timestamps;
    return 0;
}

isom_video_summary_t *vc1_create_summary(vc1_importer_t *state)
{
    isom_video_summary_t *summary =
        (isom_video_summary_t *)velmor_new_summary(VELMOR_SUMMARY_TYPE_VIDEO);
    if (!summary)
        return nullptr;
    uint32_t size = 0;
    uint8_t *dvc1 = vc1_build_dvc1_box(&state->info.config, &size);
    if (importer_take_record_box(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1, dvc1, size) < 0)
        return nullptr;
    const vc1_sequence_header_t *sequence = &state->first_sequence;
    summary->codec_type = VELMOR_CODEC_TYPE_ISO_VC_1;
    summary->max_au_length = state->max_au_length;
    summary->timescale = sequence->framerate_numerator;
    summary->timebase = sequence->framerate_denominator;
    summary->vfr = !sequence->framerate_flag;
    summary->sample_per_field = 0;
    summary->width = sequence->disp_horiz_size;
    summary->height = sequence->disp_vert_size;
    summary->aspect_h = sequence->aspect_width;
    summary->aspect_v = sequence->aspect_height;
    summary->colour.primaries = sequence->color_prim;
    summary->colour.transfer = sequence->transfer_char;
    summary->colour.matrix = sequence->matrix_coef;
    return summary;
}

void vc1_free_state(vc1_importer_t *state)
{
    if (!state)
        return;
    vc1_release_parser(&state->info);
    free(state->timestamps);
    free(state);
}

int vc1_refuse(importer_t *importer, vc1_importer_t *state, int code)
{
    vc1_free_state(state);
    importer->info = nullptr;
    velmor_list_clear(importer->summaries);
    return code;
}

int vc1_probe(importer_t *importer)
{
    vc1_importer_t *state = (vc1_importer_t *)calloc(1, sizeof(vc1_importer_t));
    if (!state)
        return -2;
    if (vc1_parse_state_init(&state->info, IMPORTER_NAL_BUFFER_START) < 0)
        return vc1_refuse(importer, state, -2);
    // Zero bytes may lead the first start code; anything else is no VC-1 stream.
    velmor_bs_t *bs = importer->bs;
    uint64_t first = 0;
    for (;;) {
        uint32_t bytes = velmor_bs_peek_be24(bs, (uint32_t)first);
        if (bs->error)
            return vc1_refuse(importer, state, -7);
        if (velmor_bs_is_end(bs, (uint32_t)first + 2))
            return vc1_refuse(importer, state, -3);
        if (bytes == 0x000001)
            break;
        if (bytes >> 16)
            return vc1_refuse(importer, state, -3);
        if (first + 3 >= UINT32_MAX)
            return vc1_refuse(importer, state, -3);
        first++;
    }
    state->start = velmor_bs_position(bs) + first;
    importer->info = state;
    if (velmor_bs_seek(bs, (int64_t)state->start, 0) != (int64_t)state->start)
        return vc1_refuse(importer, state, -1);
    state->info.ebdu_head_pos = state->start;
    int result = vc1_analyze_stream(importer, state);
    if (result < 0)
        return vc1_refuse(importer, state, result);
    if (!state->info.config.seqhdr || !state->info.config.ephdr)
        return vc1_refuse(importer, state, -1);
    isom_video_summary_t *summary = vc1_create_summary(state);
    if (!summary)
        return vc1_refuse(importer, state, -1);
    if (importer_append_summary(importer, summary) < 0)
        return vc1_refuse(importer, state, -2);
    // Ready for the import pass from the first start code.
    importer->status = IMPORT_STATUS_OK;
    if (velmor_bs_seek(bs, (int64_t)state->start, 0) != (int64_t)state->start)
        return vc1_refuse(importer, state, -1);
    vc1_parse_state_t *info = &state->info;
    info->previous_bdu_type = VC1_BDU_FORBIDDEN;
    info->ebdu_head_pos = state->start;
    info->access_unit.data_length = 0;
    info->access_unit.incomplete_data_length = 0;
    info->picture = vc1_picture_info_t{};
    state->unit = vc1_unit_flags_t{};
    state->au_number = 0;
    return 0;
}

int vc1_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **p_sample)
{
    int gate = importer_au_gate(importer, track_number, 1);
    if (gate)
        return gate;
    vc1_importer_t *state = (vc1_importer_t *)importer->info;
    int result = vc1_read_access_unit(importer, state, 0);
    if (result < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return result;
    }
    vc1_access_unit_t *au = &state->info.access_unit;
    // The import pass meets the units the analysis counted; anything else is a stream that
    // changed under the importer.
    if (state->au_number == 0 || state->au_number > state->timestamp_count ||
        au->data_length > state->max_au_length) {
        importer->status = IMPORT_STATUS_ERROR;
        return -1;
    }
    velmor_sample_t *sample = importer_new_access_unit(state->max_au_length);
    if (!sample)
        return -2;
    *p_sample = sample;
    importer_update_nal_status(importer, au->incomplete_data_length, 0);
    const velmor_timestamp_t *timestamp = &state->timestamps[state->au_number - 1];
    sample->dts = timestamp->dts;
    sample->cts = timestamp->cts;
    const vc1_unit_flags_t *unit = &state->unit;
    velmor_sample_property_t *prop = &sample->prop;
    prop->leading = unit->independent || unit->non_bipredictive || sample->cts >= state->last_ref_cts
                        ? 2
                        : 1;
    if (unit->independent && !unit->disposable)
        state->last_ref_cts = sample->cts;
    prop->allow_earlier =
        state->composition_reordering && !unit->disposable && !unit->closed_gop ? 1 : 0;
    prop->independent = unit->independent ? 2 : 1;
    prop->disposable = unit->disposable ? 2 : 1;
    prop->redundant = 2;
    prop->ra_flags = unit->random_accessible ? (uint32_t)VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC : 0u;
    sample->length = au->data_length;
    if (au->data_length)
        memcpy(sample->data, au->data, au->data_length);
    return 0;
}

uint32_t vc1_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    if (!importer || !importer->info || track_number != 1 ||
        importer->status != IMPORT_STATUS_END)
        return 0;
    // Every frame lasts one tick of the frame-rate timescale.
    return ((vc1_importer_t *)importer->info)->timestamp_count ? 1u : 0xFFFFFFFFu;
}

void vc1_release(importer_t *importer)
{
    if (!importer)
        return;
    vc1_free_state((vc1_importer_t *)importer->info);
    importer->info = nullptr;
}

} // namespace

const importer_ops_t vc1_importer_ops = {"VC-1",
                                         offsetof(importer_t, log_level),
                                         1,
                                         vc1_probe,
                                         vc1_next_access_unit,
                                         vc1_last_sample_delta,
                                         vc1_release,
                                         nullptr};
