// The "ISOBMFF/QTFF" importer: its probe reads the whole box tree of an ISO base media or
// QuickTime file; timelines are built later, one track at a time. Access-unit delivery
// (`is_adhoc`) hands out the samples of track 1 with times reduced by their common divisor.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <numeric>

#include "container/core/box/box.h"
#include "container/codecs/description/description.h"
#include "container/codecs/summary.h"
#include "container/core/box/file_record.h"
#include "container/core/movie/brands.h"
#include "container/core/movie/isom.h"
#include "container/core/print/print.h"
#include "container/core/read/read.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"

// Turns a box-structured movie file into a movie and, in access-unit mode, hands its first track
// out sample by sample. The probe parses the boxes and keeps this record as the importer's private
// state, with a summary of the track's first description already listed. Building the timeline
// must come next: it makes the samples reachable and, for video, finds the tick by which delivery
// then divides the times. Delivery counts samples from 1 and replaces the summary when a sample
// refers to another description.
struct isobmff_importer_t {
    uint64_t timestamp_divisor; // starts at 1
    uint32_t track_ID;
    uint32_t description_index;
    uint32_t au_number; // access units handed out
};

const importer_ops_t isobmff_importer_ops = {
    "ISOBMFF/QTFF",           offsetof(importer_t, log_level), 1,
    isobmff_probe,            isobmff_next_access_unit,        isobmff_last_sample_delta,
    importer_release_state,   isobmff_build_timeline,
};

namespace {

enum : uint32_t {
    MOVIE_FILE_MODES = VELMOR_FILE_FRAGMENTED | VELMOR_FILE_BOXES | VELMOR_FILE_INITIAL_MOVIE |
                       VELMOR_FILE_MEDIA_DATA | VELMOR_FILE_SEGMENT_INDEX | VELMOR_FILE_SEGMENT,
};

// The record is attached to the importer only at the end of a successful probe, so a failing one
// has to free it here.
int fail_probe(importer_t *importer, isobmff_importer_t *state, int code)
{
    free(state);
    importer->info = nullptr;
    return code;
}

// Adds up the header sizes of the boxes read until the reader returns nonzero or the stream ends
// or fails. The box that stopped the reader is not added. A positive result ends the loop without
// being a failure, as the probe refuses only negative ones.
int read_top_level_boxes(velmor_file_t *file, velmor_bs_t *bs)
{
    file->size = UINT64_MAX;
    uint64_t read_so_far = 0;
    isom_box_t hdr{};
    int result;
    for (;;) {
        result = isom_dispatch_box_read(file, &hdr, file, read_so_far, 0);
        if (result != 0)
            break;
        read_so_far += hdr.size;
        if (read_so_far >= file->size || bs->eob || bs->error)
            break;
    }
    file->size = read_so_far;
    return result;
}

} // namespace

int isobmff_probe(importer_t *importer)
{
    isobmff_importer_t *state = (isobmff_importer_t *)calloc(1, sizeof(isobmff_importer_t));
    if (!state)
        return -2;
    state->timestamp_divisor = 1;
    velmor_file_t *file = importer->file;
    velmor_bs_t *bs = file ? file->bs : nullptr;
    if (!bs)
        return fail_probe(importer, state, -1);
    if (!bs->unseekable && bs->seek) {
        int64_t size = velmor_bs_seek(bs, 0, SEEK_END);
        if (size < 0)
            return fail_probe(importer, state, (int)size);
        bs->written = (uint64_t)size;
        velmor_bs_seek(bs, 0, SEEK_SET);
    }
    bs->buffer.count = 0;
    if ((file->mode & VELMOR_FILE_DUMP) && !file->print) {
        file->print = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
        if (!file->print)
            return fail_probe(importer, state, -2);
        file->print->eliminator = isom_free_print_entry;
    }
    int result = read_top_level_boxes(file, bs);
    velmor_bs_empty(bs);
    // Reading up to the end may have raised the error flag, which must not linger for later reads;
    // a real failure is still carried in the result.
    bs->error = 0;
    if (result < 0)
        return fail_probe(importer, state, result);
    result = isom_derive_brand_flags(file);
    if (result < 0)
        return fail_probe(importer, state, result);
    if (!(file->mode & MOVIE_FILE_MODES))
        return fail_probe(importer, state, -3);
    // Set only after the test above: the flag is part of the tested mask, so setting it earlier
    // would let any file through.
    file->mode |= VELMOR_FILE_BOXES;
    if (importer->is_adhoc) {
        state->track_ID = velmor_track_id_at(importer->root, 1);
        if (state->track_ID == 0)
            return fail_probe(importer, state, -5);
        isom_summary_t *summary = velmor_summary_of_entry(importer->root, state->track_ID, 1);
        if (!summary)
            return fail_probe(importer, state, -1);
        if (velmor_list_append(importer->summaries, summary) < 0) {
            velmor_free_summary(summary);
            return fail_probe(importer, state, -2);
        }
        // Matches the summary just added, so a first sample that uses description 1 announces no
        // change.
        state->description_index = 1;
    }
    importer->info = state;
    importer->status = IMPORT_STATUS_OK;
    return 0;
}

namespace {

// The largest tick that divides the last duration and every DTS and CTS step.
uint64_t timestamp_divisor(velmor_timestamp_list_t *list, uint32_t last_duration)
{
    // The last sample has no successor to measure against, so its duration seeds the result. A
    // seed of 0 drops out, since gcd(0, d) is d. With a last duration of 1001 and steps of 1001
    // and 2002 the divisor is 1001.
    uint64_t divisor = last_duration;
    velmor_timestamp_t *ts = list->timestamp;
    for (uint32_t i = 1; i < list->sample_count; i++) {
        uint64_t d = ts[i].dts - ts[i - 1].dts;
        if (d)
            divisor = std::gcd(divisor, d);
    }
    // The DTS loop needs decoding order, so it has to run before this sort reorders the caller's
    // list. Once sorted by CTS, neighbours differ by non-negative steps; the signed comparison
    // puts negative CTS first.
    std::sort(ts, ts + list->sample_count, [](const velmor_timestamp_t &a,
                                               const velmor_timestamp_t &b) {
        return (int64_t)a.cts < (int64_t)b.cts;
    });
    for (uint32_t i = 1; i < list->sample_count; i++) {
        uint64_t d = ts[i].cts - ts[i - 1].cts;
        if (d)
            divisor = std::gcd(divisor, d);
    }
    return divisor ? divisor : 1;
}

} // namespace

// Outside access-unit mode the work ends with the timeline itself. In that mode the summary also
// receives the largest sample size and, for video, the common tick.
int isobmff_build_timeline(importer_t *importer, uint32_t track_number)
{
    if (!importer)
        return -1;
    uint32_t track_ID = velmor_track_id_at(importer->root, track_number);
    int result = isom_build_timeline(importer->root, track_ID);
    if (result < 0)
        return result;
    if (!importer->is_adhoc)
        return 0;
    velmor_entry_t *entry = importer->summaries ? velmor_list_at(importer->summaries, track_number)
                                                : nullptr;
    isom_summary_t *summary = entry ? (isom_summary_t *)entry->data : nullptr;
    if (!summary)
        return -1;
    isom_timeline_t *timeline = isom_find_timeline(importer->root, track_ID);
    summary->max_au_length = timeline ? timeline->max_sample_size : 0;
    // Other kinds of track keep the divisor of 1, so their times are delivered unreduced.
    if (summary->summary_type != VELMOR_SUMMARY_TYPE_VIDEO)
        return 0;
    velmor_timestamp_list_t list{};
    result = velmor_export_timestamps(importer->root, track_ID, &list);
    if (result < 0)
        return result;
    if (!timeline) {
        free(list.timestamp);
        return -1;
    }
    uint32_t last_duration = 0;
    result = timeline->get_sample_duration(timeline, timeline->sample_count, &last_duration);
    if (result < 0) {
        free(list.timestamp);
        return result;
    }
    uint64_t divisor = timestamp_divisor(&list, last_duration);
    free(list.timestamp);
    isobmff_importer_t *state = (isobmff_importer_t *)importer->info;
    if (state)
        state->timestamp_divisor = divisor;
    isom_video_summary_t *video = (isom_video_summary_t *)summary;
    // One delivered tick lasts timebase / timescale seconds. With a timescale of 30000 and a
    // divisor of 1001, a DTS of 3003 goes out as 3, meaning 3 * 1001 / 30000 s.
    video->timebase = (uint32_t)divisor;
    video->timescale = velmor_media_timescale_of(importer->root, track_ID);
    return 0;
}

// Gives 0 for a sample, IMPORT_STATUS_CHANGED for the first one under a new summary,
// IMPORT_STATUS_END, or a negative code. The caller owns the returned sample; on failure the
// output pointer is untouched and the counter stays, so the same sample number is tried again.
int isobmff_next_access_unit(importer_t *importer, uint32_t track_number,
                             velmor_sample_t **sample_out)
{
    isobmff_importer_t *state = importer ? (isobmff_importer_t *)importer->info : nullptr;
    if (!state)
        return -1;
    if (track_number != 1)
        return -4;
    if (importer->status == IMPORT_STATUS_ERROR)
        return -1;
    if (importer->status == IMPORT_STATUS_END)
        return IMPORT_STATUS_END;
    if (velmor_track_id_at(importer->root, 1) != state->track_ID)
        return -5;
    isom_timeline_t *timeline = isom_find_timeline(importer->root, state->track_ID);
    uint32_t next = state->au_number + 1;
    velmor_sample_t *sample = timeline ? timeline->get_sample(timeline, next) : nullptr;
    if (!sample) {
        // A missing sample that the timeline still lists could not be fetched, which is an error;
        // a number beyond the timeline is the normal end.
        if (timeline && timeline->check_sample_existence(timeline, next))
            return -1;
        importer->status = IMPORT_STATUS_END;
        return IMPORT_STATUS_END;
    }
    sample->dts /= state->timestamp_divisor;
    sample->cts /= state->timestamp_divisor;
    int result = importer->status;
    if (sample->index != state->description_index) {
        isom_summary_t *summary =
            velmor_summary_of_entry(importer->root, state->track_ID, sample->index);
        if (!summary) {
            free(sample->data);
            free(sample);
            return -1;
        }
        velmor_entry_t *first = velmor_list_at(importer->summaries, 1);
        if (first)
            velmor_list_remove(importer->summaries, first);
        if (velmor_list_append(importer->summaries, summary) < 0) {
            velmor_free_summary(summary);
            free(sample->data);
            free(sample);
            return -2;
        }
        state->description_index = sample->index;
        importer->status = IMPORT_STATUS_OK;
        result = IMPORT_STATUS_CHANGED;
    }
    *sample_out = sample;
    state->au_number++;
    return result;
}

// Returns the last duration in the reduced ticks of delivery: 1001 with a divisor of 1001 gives 1.
// Failures give 0.
uint32_t isobmff_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    isobmff_importer_t *state = importer ? (isobmff_importer_t *)importer->info : nullptr;
    if (!state || track_number != 1)
        return 0;
    isom_timeline_t *timeline = isom_find_timeline(importer->root, state->track_ID);
    uint32_t duration;
    if (!timeline || timeline->get_sample_duration(timeline, timeline->sample_count, &duration) < 0)
        return 0;
    return (uint32_t)(duration / state->timestamp_divisor);
}
