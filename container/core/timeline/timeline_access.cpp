// Timeline access: the per-sample and the LPCM-bunch accessor sets, payload reading, the
// random-access search and the export of all timestamps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/core/box/box.h"
#include "container/core/box/file_record.h"
#include "container/core/timeline/timeline.h"

namespace {

// Sample n is the n-th list entry, counted from 1, so 0 is turned away before the list is asked.
isom_sample_info_t *info_at(isom_timeline_t *timeline, uint32_t n)
{
    if (n == 0)
        return nullptr;
    velmor_entry_t *entry = velmor_list_at(&timeline->info_list, n);
    return entry ? (isom_sample_info_t *)entry->data : nullptr;
}

// Decoding time plus the stored offset: signed when the timeline shifts composition times.
uint64_t composition_time(const isom_timeline_t *timeline, uint64_t dts, uint32_t offset)
{
    // This test must come before the arithmetic: read as a signed number the marker would be
    // -2147483648 and yield an ordinary-looking time.
    if (offset == ISOM_NON_OUTPUT_SAMPLE_OFFSET)
        return UINT64_MAX;
    // The casts sign-extend the 32-bit offset before the 64-bit addition. With DTS 10 and offset
    // 0xFFFFFFFE this gives 10 - 2 = 8; the unsigned branch below would give 4294967304.
    if (timeline->ctd_shift)
        return dts + (uint64_t)(int64_t)(int32_t)offset;
    return dts + offset;
}

// The composition time with the shift added, as the leading-sample count compares them.
uint64_t shifted_composition_time(const isom_timeline_t *timeline, uint64_t dts, uint32_t offset)
{
    uint64_t cts = composition_time(timeline, dts, offset);
    // The all-ones value must pass through unchanged, because adding the shift would wrap it into
    // a small time. Otherwise DTS 10, offset -2 and shift 2 give 8 + 2 = 10.
    if (cts == UINT64_MAX || !timeline->ctd_shift)
        return cts;
    return cts + timeline->ctd_shift;
}

// Shared by both accessor sets so that they derive composition times alike. `data` is left as it
// was: the info accessors keep the caller's pointer and the sample accessors keep the payload just
// read.
void fill_sample_fields(const isom_timeline_t *timeline, velmor_sample_t *sample, uint64_t dts,
                        uint64_t pos, uint32_t offset, uint32_t length, uint32_t index,
                        const velmor_sample_property_t &prop)
{
    sample->dts = dts;
    sample->cts = composition_time(timeline, dts, offset);
    sample->pos = pos;
    sample->length = length;
    sample->index = index;
    sample->prop = prop;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Per-sample set.

int isom_timeline_get_dts(isom_timeline_t *timeline, uint32_t n, uint64_t *dts)
{
    // The range comes from info_list, so a timeline that holds only bunches fails here for every
    // number.
    if (!timeline || !dts || n == 0 || n > timeline->info_list.entry_count)
        return -1;
    // A cached number of 0 means that no lookup has succeeded yet, since samples count from 1.
    uint32_t cached = timeline->last_accessed_sample_number;
    uint64_t value;
    if (cached != 0 && n == cached) {
        value = timeline->last_accessed_sample_dts;
    } else if (n == 1) {
        value = 0;
    } else {
        // From the head, or by steps from the last sample reached when that is nearer:
        // lookups mostly move by a few samples, in either direction.
        velmor_entry_t *entry = nullptr;
        // Both walks below keep one invariant: `entry` is sample i and `value` is the DTS of
        // sample i.
        uint32_t i = 1;
        value = 0;
        const uint32_t from_cached = n > cached ? n - cached : cached - n;
        // Walking from the head costs n - 1 steps. With sample 100 cached and n = 98, two steps
        // back beat 97 steps forward; with n = 3, the head wins with 2 steps against 97.
        if (cached != 0 && from_cached < n - 1)
            entry = velmor_list_at(&timeline->info_list, cached);
        if (entry) {
            i = cached;
            value = timeline->last_accessed_sample_dts;
        } else {
            entry = timeline->info_list.head;
        }
        // Going forward, the duration of the sample being left is added before stepping on.
        for (; entry && i < n; entry = entry->next, i++) {
            const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
            if (!info)
                return -1;
            value += info->duration;
        }
        // Going back, the step comes first and the duration of the sample reached is subtracted.
        // With durations 10, 20, 30 the times are 0, 10, 30, so from sample 3 to sample 2 it is 30
        // - 20 = 10.
        for (; entry && i > n; i--) {
            entry = entry->prev;
            const isom_sample_info_t *info = entry ? (const isom_sample_info_t *)entry->data : nullptr;
            if (!info)
                return -1;
            value -= info->duration;
        }
        if (!entry)
            return -1;
    }
    // The number and its time are stored together and only on success; a failed walk leaves the
    // earlier pair valid. Code that changes durations or reorders the list must reset the number
    // to 0, or later lookups build on a stale time.
    timeline->last_accessed_sample_number = n;
    timeline->last_accessed_sample_dts = value;
    *dts = value;
    return 0;
}

int isom_timeline_get_cts(isom_timeline_t *timeline, uint32_t n, uint64_t *cts)
{
    uint64_t dts;
    // The DTS lookup also rejects a null timeline and a number out of range, which is why info_at
    // can be called without further checks.
    if (!cts || isom_timeline_get_dts(timeline, n, &dts) < 0)
        return -1;
    isom_sample_info_t *info = info_at(timeline, n);
    if (!info)
        return -1;
    *cts = composition_time(timeline, dts, info->offset);
    return 0;
}

int isom_timeline_get_sample_duration(isom_timeline_t *timeline, uint32_t n, uint32_t *duration)
{
    if (!timeline || !duration)
        return -1;
    // A duration needs no running sum, so the DTS cache is neither used nor moved.
    isom_sample_info_t *info = info_at(timeline, n);
    if (!info)
        return -1;
    *duration = info->duration;
    return 0;
}

int isom_timeline_get_sample_info(isom_timeline_t *timeline, uint32_t n, velmor_sample_t *sample)
{
    uint64_t dts;
    // This works without the payload: a sample whose chunk or file is absent still reports its
    // times, position and length.
    if (!sample || isom_timeline_get_dts(timeline, n, &dts) < 0)
        return -1;
    isom_sample_info_t *info = info_at(timeline, n);
    if (!info)
        return -1;
    fill_sample_fields(timeline, sample, dts, info->pos, info->offset, info->length, info->index,
                       info->prop);
    return 0;
}

velmor_sample_t *isom_timeline_get_sample(isom_timeline_t *timeline, uint32_t n)
{
    uint64_t dts;
    if (isom_timeline_get_dts(timeline, n, &dts) < 0)
        return nullptr;
    isom_sample_info_t *info = info_at(timeline, n);
    // A record without a chunk names no file to read from. A chunk with a null file is turned away
    // by isom_read_sample_payload, so both cases end in null.
    if (!info || !info->chunk)
        return nullptr;
    velmor_sample_t *sample = isom_read_sample_payload(info->chunk->file, info->length, info->pos);
    if (!sample)
        return nullptr;
    // The reader sets only `data`, so the length and all other fields have to be filled in here.
    fill_sample_fields(timeline, sample, dts, info->pos, info->offset, info->length, info->index,
                       info->prop);
    return sample;
}

int isom_timeline_get_sample_property(isom_timeline_t *timeline, uint32_t n,
                                      velmor_sample_property_t *property)
{
    if (!timeline || !property)
        return -1;
    isom_sample_info_t *info = info_at(timeline, n);
    if (!info)
        return -1;
    *property = info->prop;
    return 0;
}

int isom_timeline_check_sample_existence(isom_timeline_t *timeline, uint32_t n)
{
    if (!timeline)
        return 0;
    isom_sample_info_t *info = info_at(timeline, n);
    // A sample can have valid times and still fail this check, namely when its data lies outside
    // every opened file.
    return info && info->chunk && info->chunk->file;
}

// ---------------------------------------------------------------------------------------
// LPCM-bunch set.

isom_lpcm_bunch_t *isom_timeline_get_bunch(isom_timeline_t *timeline, uint32_t n)
{
    // The lookup has three cases: n inside the cached bunch is answered at once, n after it
    // resumes the walk at the next bunch, and n before it restarts from the first bunch. On
    // success the cache describes the bunch returned, which bunch_of depends on.
    if (!timeline || n == 0)
        return nullptr;
    uint32_t number = 1;
    // Kept in 64 bits so that first sample plus count cannot wrap when the numbers come near the
    // 32-bit limit.
    uint64_t first_sample = 1;
    uint64_t first_dts = 0;
    if (timeline->last_accessed_bunch_number != 0) {
        uint64_t cached_first = timeline->last_accessed_bunch_first_sample;
        uint64_t cached_end = cached_first + timeline->last_accessed_bunch_sample_count;
        if (cached_first <= n && n < cached_end) {
            velmor_entry_t *entry =
                velmor_list_at(&timeline->bunch_list, timeline->last_accessed_bunch_number);
            // The cached fields already describe this bunch, so they need no update.
            return entry ? (isom_lpcm_bunch_t *)entry->data : nullptr;
        }
        if (n >= cached_end) {
            // Resumes just past the cached bunch. If bunch 2 starts at sample 101 and DTS 100 with
            // 50 samples of duration 1, then n = 160 starts the walk at bunch 3 with first sample
            // 151 and first DTS 150.
            number = timeline->last_accessed_bunch_number + 1;
            first_sample = cached_end;
            first_dts = timeline->last_accessed_bunch_first_dts +
                        (uint64_t)timeline->last_accessed_bunch_duration *
                            timeline->last_accessed_bunch_sample_count;
        }
    }
    for (velmor_entry_t *entry = velmor_list_at(&timeline->bunch_list, number); entry;
         entry = entry->next, number++) {
        isom_lpcm_bunch_t *bunch = (isom_lpcm_bunch_t *)entry->data;
        if (!bunch)
            return nullptr;
        // Only the upper bound needs a test: the walk starts at or before n and moves on only when
        // n lies beyond the current bunch. An empty bunch is passed over for the same reason.
        if (n < first_sample + bunch->sample_count) {
            timeline->last_accessed_bunch_number = number;
            timeline->last_accessed_bunch_duration = bunch->duration;
            timeline->last_accessed_bunch_sample_count = bunch->sample_count;
            // The cast loses nothing, because first_sample is at most n, a 32-bit number.
            timeline->last_accessed_bunch_first_sample = (uint32_t)first_sample;
            timeline->last_accessed_bunch_first_dts = first_dts;
            return bunch;
        }
        // Both sums must advance together, so that first_dts remains the decoding time of
        // first_sample.
        first_sample += bunch->sample_count;
        first_dts += (uint64_t)bunch->sample_count * bunch->duration;
    }
    // Past the last bunch the cache is left alone and still describes the last bunch found.
    return nullptr;
}

namespace {

// Sample n's bunch with the offset of n in it and its decoding time.
isom_lpcm_bunch_t *bunch_of(isom_timeline_t *timeline, uint32_t n, uint64_t *k, uint64_t *dts)
{
    // The cache must be read right after this call, before another lookup moves it. With first
    // sample 101, first DTS 100 and duration 1, n = 105 gives k = 4 and DTS 104.
    isom_lpcm_bunch_t *bunch = isom_timeline_get_bunch(timeline, n);
    if (!bunch)
        return nullptr;
    *k = n - timeline->last_accessed_bunch_first_sample;
    *dts = timeline->last_accessed_bunch_first_dts + *k * bunch->duration;
    return bunch;
}

} // namespace

int isom_timeline_lpcm_get_dts(isom_timeline_t *timeline, uint32_t n, uint64_t *dts)
{
    uint64_t k;
    // bunch_of writes straight into the caller's `dts`, and only once the bunch has been found.
    if (!dts || !bunch_of(timeline, n, &k, dts))
        return -1;
    return 0;
}

int isom_timeline_lpcm_get_cts(isom_timeline_t *timeline, uint32_t n, uint64_t *cts)
{
    uint64_t k, dts;
    // Checking the output pointer first avoids a lookup, and a move of the cache, for a call that
    // must fail anyway. The whole bunch shares one composition offset, so only the DTS varies with
    // n.
    isom_lpcm_bunch_t *bunch = cts ? bunch_of(timeline, n, &k, &dts) : nullptr;
    if (!bunch)
        return -1;
    *cts = composition_time(timeline, dts, bunch->offset);
    return 0;
}

int isom_timeline_lpcm_get_sample_duration(isom_timeline_t *timeline, uint32_t n,
                                           uint32_t *duration)
{
    isom_lpcm_bunch_t *bunch = duration ? isom_timeline_get_bunch(timeline, n) : nullptr;
    if (!bunch)
        return -1;
    *duration = bunch->duration;
    return 0;
}

int isom_timeline_lpcm_get_sample_info(isom_timeline_t *timeline, uint32_t n,
                                       velmor_sample_t *sample)
{
    uint64_t k, dts;
    isom_lpcm_bunch_t *bunch = sample ? bunch_of(timeline, n, &k, &dts) : nullptr;
    if (!bunch)
        return -1;
    // Packets lie back to back: with the bunch at 1000 and packets of 4 bytes, k = 3 is at 1012. k
    // is 64 bits wide, so the product is not cut to 32 bits.
    fill_sample_fields(timeline, sample, dts, bunch->pos + k * bunch->length, bunch->offset,
                       bunch->length, bunch->index, bunch->prop);
    return 0;
}

velmor_sample_t *isom_timeline_lpcm_get_sample(isom_timeline_t *timeline, uint32_t n)
{
    uint64_t k, dts;
    isom_lpcm_bunch_t *bunch = bunch_of(timeline, n, &k, &dts);
    if (!bunch || !bunch->chunk)
        return nullptr;
    // The position is computed once, so the place read and the `pos` reported agree.
    uint64_t pos = bunch->pos + k * bunch->length;
    velmor_sample_t *sample = isom_read_sample_payload(bunch->chunk->file, bunch->length, pos);
    if (!sample)
        return nullptr;
    fill_sample_fields(timeline, sample, dts, pos, bunch->offset, bunch->length, bunch->index,
                       bunch->prop);
    return sample;
}

int isom_timeline_lpcm_get_sample_property(isom_timeline_t *, uint32_t,
                                           velmor_sample_property_t *property)
{
    if (!property)
        return -1;
    // Clearing the whole property first leaves no roll distance or other old value beside the sync
    // flag. Neither the timeline nor the number is looked at, so a result of 0 does not show that
    // the sample exists.
    memset(property, 0, sizeof(*property));
    property->ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
    return 0;
}

int isom_timeline_lpcm_check_sample_existence(isom_timeline_t *timeline, uint32_t n)
{
    isom_lpcm_bunch_t *bunch = isom_timeline_get_bunch(timeline, n);
    // All packets of a bunch share one chunk, so they exist or are absent together.
    return bunch && bunch->chunk && bunch->chunk->file;
}

// ---------------------------------------------------------------------------------------
// Payload.

velmor_sample_t *isom_read_sample_payload(velmor_file_t *file, uint32_t length, uint64_t position)
{
    // The seek takes a signed 64-bit offset, so a larger position would turn negative in the cast.
    if (!file || !file->bs || length == 0 || position > (uint64_t)INT64_MAX)
        return nullptr;
    // Size 0 because velmor_bs_read_alloc supplies the buffer; allocating one here as well would
    // leak it.
    velmor_sample_t *sample = velmor_new_sample(0);
    if (!sample)
        return nullptr;
    velmor_bs_t *bs = file->bs;
    // This moves the position of the file's shared stream and does not restore it, so other users
    // of the stream must seek for themselves.
    if (velmor_bs_seek(bs, (int64_t)position, SEEK_SET) < 0) {
        free(sample);
        return nullptr;
    }
    sample->data = velmor_bs_read_alloc(bs, length);
    if (!sample->data) {
        // `data` is still null here, so freeing the record is enough.
        free(sample);
        return nullptr;
    }
    return sample;
}

// ---------------------------------------------------------------------------------------
// Random access points.

int isom_timeline_find_rap_backward(isom_timeline_t *timeline, uint32_t n, uint32_t *rap_number)
{
    if (!timeline || !rap_number)
        return -1;
    // The search includes n itself, and i is kept in step with the entry so that it can be
    // returned as the sample number. A start of 0 finds nothing.
    velmor_entry_t *entry = n ? velmor_list_at(&timeline->info_list, n) : nullptr;
    for (uint32_t i = n; entry && i > 0; entry = entry->prev, i--) {
        const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
        if (!info)
            return -1;
        // Any flag counts, so roll recovery points are found too; velmor_find_closest_rap sorts
        // out what they require.
        if (info->prop.ra_flags != VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_NONE) {
            *rap_number = i;
            return 0;
        }
    }
    return -1;
}

int isom_timeline_find_rap(isom_timeline_t *timeline, uint32_t n, uint32_t *rap_number)
{
    if (!timeline || !rap_number)
        return -1;
    // An earlier point is preferred however far away it is. With points at 5 and 9, n = 8 gives 5,
    // while n = 3 has none before it and gives 5 from the forward search.
    if (isom_timeline_find_rap_backward(timeline, n, rap_number) == 0)
        return 0;
    // Nothing follows the last sample, so the forward search has no place to start.
    if (n >= timeline->info_list.entry_count)
        return -1;
    uint32_t i = n + 1;
    for (velmor_entry_t *entry = velmor_list_at(&timeline->info_list, i); entry;
         entry = entry->next, i++) {
        const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
        if (!info)
            return -1;
        if (info->prop.ra_flags != VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_NONE) {
            *rap_number = i;
            return 0;
        }
    }
    return -1;
}

namespace {

// Samples after the random access point that decode after it but are shown before it.
uint32_t count_leading_samples(isom_timeline_t *timeline, velmor_entry_t *rap_entry,
                               uint64_t rap_dts)
{
    const isom_sample_info_t *rap = (const isom_sample_info_t *)rap_entry->data;
    uint64_t rap_cts = shifted_composition_time(timeline, rap_dts, rap->offset);
    // A random access point without composition time gives nothing to compare with.
    if (rap_cts == UINT64_MAX)
        return 0;
    uint32_t leading = 0;
    // The walk starts at the sample after the random access point, whose DTS is the point's own
    // plus its duration.
    uint64_t dts = rap_dts + rap->duration;
    // Once decoding reaches the point's composition time the walk can stop, given that shifted
    // composition times are not below their decoding times. For a point with DTS 10, duration 1
    // and CTS 13, followed by samples shown at 11 and 12, it counts 2 and stops at DTS 13.
    for (velmor_entry_t *entry = rap_entry->next; entry && dts < rap_cts; entry = entry->next) {
        const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
        if (!info)
            break;
        // A sample with undefined composition time compares as the largest value and is never
        // counted.
        if (shifted_composition_time(timeline, dts, info->offset) < rap_cts)
            leading++;
        dts += info->duration;
    }
    return leading;
}

} // namespace

int velmor_find_closest_rap(velmor_root_t *root, uint32_t track_ID, uint32_t n,
                            uint32_t *rap_number, uint32_t *ra_flags, uint32_t *leading,
                            uint32_t *distance)
{
    isom_timeline_t *timeline = isom_find_timeline(root, track_ID);
    if (!timeline || !rap_number)
        return -1;
    // A timeline without per-sample records holds LPCM bunches, where each packet can be decoded
    // alone. n is handed back as its own random access point without a check that it exists.
    if (timeline->info_list.entry_count == 0) {
        *rap_number = n;
        if (ra_flags)
            *ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
        if (leading)
            *leading = 0;
        if (distance)
            *distance = 0;
        return 0;
    }
    uint32_t rap;
    if (isom_timeline_find_rap(timeline, n, &rap) < 0)
        return -1;
    velmor_entry_t *rap_entry = velmor_list_at(&timeline->info_list, rap);
    const isom_sample_info_t *r = rap_entry ? (const isom_sample_info_t *)rap_entry->data : nullptr;
    if (!r)
        return -1;
    *rap_number = rap;
    if (ra_flags)
        *ra_flags = r->prop.ra_flags;
    // Zeroed before the branches, so that each early success below leaves defined outputs.
    if (leading)
        *leading = 0;
    if (distance)
        *distance = 0;
    // The point came from the forward search: nothing before it can be decoded from it, so only
    // its number and flags are reported.
    if (n < rap)
        return 0;
    // Plain random access points are finished in this block; the code after it deals only with
    // roll recovery.
    if (!(r->prop.ra_flags & VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_ROLL)) {
        if (leading) {
            uint64_t rap_dts;
            if (isom_timeline_get_dts(timeline, rap, &rap_dts) < 0)
                return -1;
            *leading = count_leading_samples(timeline, rap_entry, rap_dts);
        }
        // For samples after the point, the distance reaches back to the nearest earlier point that
        // is not a roll point. With points at 1, 11 and 21, n = 23 selects 21 and gives 10. It
        // stays 0 when n is the point itself or no such earlier point exists.
        if (distance && n != rap) {
            uint32_t i = rap - 1;
            for (velmor_entry_t *entry = rap_entry->prev; entry; entry = entry->prev, i--) {
                const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
                if (!info)
                    return -1;
                uint32_t flags = info->prop.ra_flags;
                if (flags && !(flags & VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_ROLL)) {
                    *distance = rap - i;
                    break;
                }
            }
        }
        return 0;
    }
    if (!distance)
        return 0;
    uint32_t d = r->prop.pre_roll.distance;
    // A non-zero pre-roll distance selects the pre-roll rule; with 0 the post-roll rule further
    // down applies.
    if (d != 0) {
        // Pre-roll: the distance holds once an earlier random access point lies at or before
        // RAP - d; without one the decoder cannot reach back that far, so it starts at the RAP.
        uint32_t i = rap - 1;
        for (velmor_entry_t *entry = rap_entry->prev; entry; entry = entry->prev, i--) {
            const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
            if (!info)
                return -1;
            // For RAP 20 and d = 3, a point at 18 fails (21 > 20) and the search goes on, while
            // one at 15 passes (18 <= 20) and the distance is 3.
            if (info->prop.ra_flags && i + d <= rap) {
                *distance = d;
                return 0;
            }
        }
        *distance = 0;
        return 0;
    }
    // Post-roll.
    if (n >= r->prop.post_roll.complete)
        return 0;
    // Here n comes before this point's recovery is complete, so decoding has to start at an
    // earlier point that is ready by n.
    uint32_t i = rap - 1;
    for (velmor_entry_t *entry = rap_entry->prev; entry; entry = entry->prev, i--) {
        const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
        if (!info)
            return -1;
        uint32_t flags = info->prop.ra_flags;
        if (!flags)
            continue;
        // An earlier roll point that completes only after n is of no use either. For RAP 20 and n
        // = 22, a roll point at 17 completing at 24 is skipped, and one at 15 completing at 21 is
        // taken with distance 5. An earlier point without the roll flag is taken at once.
        if ((flags & VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_ROLL) && info->prop.post_roll.complete > n)
            continue;
        *distance = rap - i;
        return 0;
    }
    // No earlier point qualifies, so the distance keeps its 0 and decoding starts at the point
    // found.
    return 0;
}

// ---------------------------------------------------------------------------------------
// Timestamps.

int velmor_export_timestamps(velmor_root_t *root, uint32_t track_ID,
                             velmor_timestamp_list_t *timestamps)
{
    isom_timeline_t *timeline = isom_find_timeline(root, track_ID);
    if (!timeline || !timestamps)
        return -1;
    uint32_t count = timeline->sample_count;
    // An empty track is a success with a null array, so callers must go by the count and not take
    // null for an error.
    if (count == 0) {
        timestamps->sample_count = 0;
        timestamps->timestamp = nullptr;
        return 0;
    }
    velmor_timestamp_t *ts = (velmor_timestamp_t *)malloc(sizeof(velmor_timestamp_t) * count);
    if (!ts)
        return -2;
    uint64_t dts = 0;
    uint32_t i = 0;
    // The two kinds of timeline are told apart by whether per-sample records exist. One running
    // sum gives every DTS in a single pass and leaves the accessors' caches untouched.
    if (timeline->info_list.entry_count) {
        for (velmor_entry_t *entry = timeline->info_list.head; entry && i < count;
             entry = entry->next, i++) {
            const isom_sample_info_t *info = (const isom_sample_info_t *)entry->data;
            if (!info)
                break;
            ts[i].dts = dts;
            // The value matches what the accessors return: ctd_shift is not added, and samples
            // without composition time get all ones.
            ts[i].cts = composition_time(timeline, dts, info->offset);
            dts += info->duration;
        }
    } else {
        for (velmor_entry_t *entry = timeline->bunch_list.head; entry && i < count;
             entry = entry->next) {
            const isom_lpcm_bunch_t *bunch = (const isom_lpcm_bunch_t *)entry->data;
            if (!bunch)
                break;
            // Each bunch is expanded into its packets. The test on i keeps writes inside the array
            // when the bunches hold more packets than sample_count.
            for (uint32_t k = 0; k < bunch->sample_count && i < count; k++, i++) {
                ts[i].dts = dts;
                ts[i].cts = composition_time(timeline, dts, bunch->offset);
                dts += bunch->duration;
            }
        }
    }
    // The lists ended before sample_count, so the tail of the array is unset. It is dropped and
    // the caller's structure stays unchanged.
    if (i != count) {
        free(ts);
        return -1;
    }
    timestamps->sample_count = count;
    timestamps->timestamp = ts;
    return 0;
}
