#include "reader/timestamps.h"

#include "reader/log_sink.h"
#include "reader/utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

// Timestamps come from files and index files: arithmetic on them wraps instead of overflowing,
// so a hostile value gives a wrong number, never undefined behaviour.
static int64_t wrap_add(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
static int64_t wrap_sub(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
static int64_t wrap_mul(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// |a - b| without overflow.
static uint64_t distance_u64(int64_t a, int64_t b)
{
    return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                 : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

static video_frame_entry_t *video_list(const lavf_stream_reader_t *r)
{
    return r->frame_list.video;
}
static audio_frame_entry_t *audio_list(const lavf_stream_reader_t *r)
{
    return r->frame_list.audio;
}

// Step of the generators: one time-base numerator per field (at least 1, so a broken time
// base still gives increasing timestamps).
static int64_t generator_step(const lavf_stream_reader_t *r)
{
    return r->time_base.num > 0 ? r->time_base.num : 1;
}

static bool time_base_valid(AVRational tb)
{
    return tb.num > 0 && tb.den > 0;
}

// qsort-style comparators: records that start with a signed 64-bit value, and records that
// start with two of them, by the second.
static int compare_i64(const void *a, const void *b)
{
    int64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return (x > y) - (x < y);
}
struct i64_pair_t {
    int64_t first, second;
};
static int compare_i64_pair_by_second(const void *a, const void *b)
{
    return compare_i64(static_cast<const char *>(a) + sizeof(int64_t),
                       static_cast<const char *>(b) + sizeof(int64_t));
}

// Sorts with a qsort-style comparator, keeping equal elements in their order (so equal
// timestamps give the same list on every platform).
template <typename T> static void stable_sort_by(T *first, size_t count, int (*cmp)(const void *, const void *))
{
    std::stable_sort(first, first + count, [cmp](const T &a, const T &b) { return cmp(&a, &b) < 0; });
}

int32_t lavf_seek_base_for_format(const lavf_source_t *src)
{
    const int32_t all = TS_DTS_USABLE | TS_PTS_USABLE | TS_POS_USABLE | TS_POS_ORDERED;
    if (src->raw_demuxer)
        return all;
    if (src->format_name &&
        (strcmp(src->format_name, "mpeg") == 0 || strcmp(src->format_name, "mpegts") == 0))
        return all;
    return TS_DTS_USABLE | TS_PTS_USABLE | TS_POS_ORDERED;
}

// The timestamp generators' ladder over `count` items, `ts` naming the timestamp filled in.
// Anchored at the last item that has one: earlier items one `step` below the next, later ones
// one above the previous; true then. Without any, false and nothing changes; likewise when
// the ladder would not fit between the absent value and the largest timestamp (an anchor
// near either end, which only a damaged file holds): the items count as having none.
template <typename T>
static bool ladder_from_last_present(T *items, uint32_t count, int64_t T::*ts, int64_t step)
{
    int64_t last = -1;
    for (uint32_t i = 0; i < count; i++)
        if (items[i].*ts != AV_NOPTS_VALUE)
            last = i;
    if (last < 0)
        return false;
    int64_t below, above, lowest, highest;
    if (__builtin_mul_overflow(last, step, &below) ||
        __builtin_mul_overflow(static_cast<int64_t>(count) - 1 - last, step, &above) ||
        __builtin_sub_overflow(items[last].*ts, below, &lowest) || lowest == AV_NOPTS_VALUE ||
        __builtin_add_overflow(items[last].*ts, above, &highest))
        return false;
    for (int64_t i = last - 1; i >= 0; i--)
        items[i].*ts = wrap_sub(items[i + 1].*ts, step);
    for (uint32_t i = static_cast<uint32_t>(last) + 1; i < count; i++)
        items[i].*ts = wrap_add(items[i - 1].*ts, step);
    return true;
}

// The ladder from `start` when no item has a timestamp: item i (i >= 1) is one `step` past
// item i-1, two when frame i of the 1-based decode-order `list` repeats.
template <typename T>
static void ladder_from_start(T *items, uint32_t count, int64_t T::*ts, int64_t start,
                              int64_t step, const video_frame_entry_t *list)
{
    if (count == 0)
        return;
    items[0].*ts = start;
    for (uint32_t i = 1; i < count; i++)
        items[i].*ts = wrap_add(items[i - 1].*ts, list[i].repeat ? 2 * step : step);
}

// Every frame of the 1-based `list` gets a DTS: a ladder around the last frame that has one,
// or from 0 when none has.
static void interpolate_dts(video_frame_entry_t *list, uint32_t count, int64_t step)
{
    if (!ladder_from_last_present(list + 1, count, &video_frame_entry_t::dts, step))
        ladder_from_start(list + 1, count, &video_frame_entry_t::dts, 0, step, list);
}

// Adds VFRAME_BEFORE_KEY to every frame (decode order) whose PTS lies below the PTS of the
// last key frame before it.
static void mark_before_key(video_frame_entry_t *list, uint32_t n)
{
    bool have_key = false;
    int64_t key_pts = 0;
    for (uint32_t i = 1; i <= n; i++) {
        video_frame_entry_t *f = &list[i];
        if (f->pts == AV_NOPTS_VALUE)
            continue;
        if (have_key && f->pts < key_pts)
            f->flags |= VFRAME_BEFORE_KEY;
        if (f->flags & VFRAME_KEY) {
            have_key = true;
            key_pts = f->pts;
        }
    }
}

// MPEG-style reordering from DTS and picture types: a B-picture is shown at its own DTS, a
// reference picture at the DTS of the next reference picture.
static void lavf_reorder_generated_pts(lavf_stream_reader_t *vr)
{
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = vr->frame_count;
    uint32_t run = 0;
    bool any_b = false, all_b = true;
    for (uint32_t i = 1; i <= n; i++) {
        if (list[i].pict_type == AV_PICTURE_TYPE_B) {
            list[i].pts = list[i].dts;
            run++;
            any_b = true;
        } else {
            if (i >= run + 2)
                list[i - run - 1].pts = list[i].dts;
            run = 0;
            all_b = false;
        }
    }
    if (!any_b || all_b) {
        for (uint32_t i = 1; i <= n; i++)
            list[i].pts = list[i].dts;
        return;
    }
    // The last reference picture has no later reference to take its PTS from: a PTS that
    // another frame already shows at is stale; a missing one is extrapolated one frame past
    // the last DTS.
    video_frame_entry_t *last_ref = &list[n - run];
    for (uint32_t j = n; j >= 1 && !(last_ref->pts < list[j].dts); j--) {
        if (&list[j] != last_ref && list[j].pts == last_ref->pts) {
            last_ref->pts = AV_NOPTS_VALUE;
            break;
        }
    }
    if (last_ref->pts == AV_NOPTS_VALUE)
        last_ref->pts = wrap_sub(wrap_mul(2, list[n].dts), list[n - 1].dts);
    mark_before_key(list, n);
}

// Work item of the POC generator.
struct poc_item_t {
    int64_t key;   // POC made continuous over the stream
    int64_t index; // decode position (0-based)
    int64_t pts;
    int64_t dts;
};

// PTS ladder along the items' order: anchored at the last item that has a PTS, else started
// past the largest DTS lead and the reorder distance.
static void assign_pts_from_order(const video_frame_entry_t *list, poc_item_t *items,
                                  uint32_t count, int64_t step, int64_t min_reorder)
{
    if (ladder_from_last_present(items, count, &poc_item_t::pts, step))
        return;
    int64_t start = min_reorder;
    for (uint32_t j = 0; j < count; j++)
        if (items[j].dts != AV_NOPTS_VALUE && items[j].dts > static_cast<int64_t>(j))
            start = std::max(start, items[j].dts - static_cast<int64_t>(j));
    ladder_from_start(items, count, &poc_item_t::pts, wrap_mul(step, start), step, list);
}

// Items in presentation order take the container's DTS, which count every packet whatever
// its fields: the k-th shown frame gets the k-th DTS of decode order, all moved up just enough
// that no frame is shown before it is decoded.
static void assign_pts_from_dts(const video_frame_entry_t *list, poc_item_t *items,
                                uint32_t count)
{
    int64_t shift = 0;
    for (uint32_t k = 0; k < count; k++) {
        const int64_t own = items[k].dts;
        const int64_t slot = list[k + 1].dts;
        if (own > slot)
            shift = std::max<int64_t>(shift, static_cast<int64_t>(distance_u64(own, slot)));
    }
    for (uint32_t k = 0; k < count; k++)
        items[k].pts = wrap_add(list[k + 1].dts, shift);
}

// PTS from picture order counts (H.264, HEVC): the POCs, restarting at each 0, are joined into
// one increasing count; negative POCs within `window` frames of a restart belong to that
// group (leading pictures), others are placed after it. With `container_dts` every frame has
// a DTS from the container, whose spacing the made PTS keep.
static int lavf_generate_pts_from_poc(lavf_stream_reader_t *vr, int window, bool container_dts)
{
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = vr->frame_count;
    if (n == 0)
        return 0;
    poc_item_t *items = static_cast<poc_item_t *>(malloc_zeroed(sizeof(poc_item_t) * n));
    if (!items)
        return -1;
    for (uint32_t i = 0; i < n; i++) {
        items[i].key = list[i + 1].poc;
        items[i].index = i;
        items[i].pts = list[i + 1].pts;
        items[i].dts = list[i + 1].dts;
    }

    int64_t offset = 0;
    int64_t largest_distance = 0;
    // Current segment: [seg_begin, i) in 0-based item indices; a group when has_group.
    uint32_t seg_begin = 0;
    bool has_group = false;
    int64_t m = 0, m2 = 0;
    int64_t first_outlier = -1;
    for (uint32_t i = 0; i <= n; i++) {
        if (i == n || items[i].key == 0) {
            if (i > seg_begin) {
                offset -= m;
                int64_t largest = offset - 1;
                for (uint32_t j = seg_begin; j < i; j++) {
                    if (items[j].key >= 0 || (has_group && j - seg_begin <= static_cast<uint32_t>(window))) {
                        items[j].key += offset;
                        largest = std::max(largest, items[j].key);
                    }
                }
                offset = largest + 1;
                if (first_outlier >= 0) {
                    offset -= m2;
                    for (uint32_t j = static_cast<uint32_t>(first_outlier); j < i; j++) {
                        if (items[j].key < 0) {
                            items[j].key += offset;
                            largest = std::max(largest, items[j].key);
                        }
                    }
                    offset = largest + 1;
                }
            }
            if (i == n)
                break;
            seg_begin = i;
            has_group = true;
            m = m2 = 0;
            first_outlier = -1;
            continue;
        }
        if (items[i].key < 0) {
            int64_t distance = static_cast<int64_t>(i) - seg_begin;
            if (has_group && distance <= window) {
                m = std::min(m, items[i].key);
                largest_distance = std::max(largest_distance, distance);
            } else {
                m2 = std::min(m2, items[i].key);
                if (first_outlier < 0)
                    first_outlier = i;
            }
        }
    }

    bool reordered = largest_distance > 0;
    for (uint32_t i = 1; i < n && !reordered; i++)
        reordered = items[i].key < items[i - 1].key;

    int64_t step = generator_step(vr);
    if (reordered) {
        stable_sort_by(items, n, compare_i64);
        bool any_pts = false;
        for (uint32_t i = 0; i < n && !any_pts; i++)
            any_pts = items[i].pts != AV_NOPTS_VALUE;
        if (container_dts && !any_pts)
            assign_pts_from_dts(list, items, n);
        else
            assign_pts_from_order(list, items, n, step, largest_distance);
        stable_sort_by(items, n, compare_i64_pair_by_second);
    } else {
        assign_pts_from_order(list, items, n, step, 0);
    }
    for (uint32_t i = 0; i < n; i++) {
        list[i + 1].pts = items[i].pts;
        list[i + 1].dts = items[i].dts;
    }
    if (reordered)
        mark_before_key(list, n);
    free(items);
    return 0;
}

static bool codec_reorders_by_picture_type(int32_t codec_id)
{
    switch (codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_WMV3:
    case AV_CODEC_ID_WMV3IMAGE:
    case AV_CODEC_ID_VC1IMAGE:
        return true;
    default:
        return false;
    }
}

// List position of the first frame that is not hidden; 0 when there is none.
static uint32_t first_shown_position(const video_frame_entry_t *list, uint32_t n)
{
    for (uint32_t k = 1; k <= n; k++)
        if (!(list[k].flags & VFRAME_HIDDEN))
            return k;
    return 0;
}

static int compare_i64_values(const void *a, const void *b)
{
    return compare_i64(a, b);
}

void mark_field_pictures_whole(lavf_stream_reader_t *vr)
{
    video_frame_entry_t *list = video_list(vr);
    if (!list || vr->codec_id != AV_CODEC_ID_HEVC)
        return;
    for (uint32_t i = 1; i <= vr->frame_count; i++)
        if (list[i].repeat == 0)
            list[i].repeat = 1;
}

uint32_t mark_discarded_frames(lavf_stream_reader_t *vr)
{
    video_frame_entry_t *list = video_list(vr);
    const uint32_t n = list ? vr->frame_count : 0;
    const AVIndexEntry *entries = vr->index_entries;
    if (n == 0 || !entries || vr->index_entries_count <= 0)
        return 0;
    size_t count = 0;
    for (int32_t i = 0; i < vr->index_entries_count; i++)
        count += (entries[i].flags & AVINDEX_DISCARD_FRAME) && entries[i].pos >= 0;
    if (count == 0)
        return 0;
    int64_t *discarded = static_cast<int64_t *>(malloc(count * sizeof(int64_t)));
    if (!discarded)
        return 0;
    count = 0;
    for (int32_t i = 0; i < vr->index_entries_count; i++)
        if ((entries[i].flags & AVINDEX_DISCARD_FRAME) && entries[i].pos >= 0)
            discarded[count++] = entries[i].pos;
    qsort(discarded, count, sizeof(int64_t), compare_i64_values);
    uint32_t marked = 0;
    for (uint32_t k = 1; k <= n; k++) {
        video_frame_entry_t *f = &list[k];
        if ((f->flags & VFRAME_HIDDEN) || f->pos < 0 ||
            !bsearch(&f->pos, discarded, count, sizeof(int64_t), compare_i64_values))
            continue;
        f->flags |= VFRAME_HIDDEN;
        marked++;
    }
    free(discarded);
    return marked;
}

// Sorts the list into presentation order and builds the order converter.
static int sort_into_presentation_order(lavf_stream_reader_t *vr)
{
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = vr->frame_count;
    free(vr->video.order_converter);
    vr->video.order_converter = static_cast<uint32_t *>(malloc_zeroed(sizeof(uint32_t) * (n + 1ull)));
    if (!vr->video.order_converter) {
        log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory.");
        return -1;
    }
    // Equal PTS (a container's rounding, as Matroska's milliseconds) are ordered by picture
    // order count within its run from one count reset (POC 0, in decode order) to the next;
    // without counts every frame starts a run, which keeps decode order.
    uint32_t *run = static_cast<uint32_t *>(malloc_zeroed(sizeof(uint32_t) * (n + 1ull)));
    if (!run) {
        free(vr->video.order_converter);
        vr->video.order_converter = nullptr;
        log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory.");
        return -1;
    }
    // Recordings joined one after the other (each restarting its timestamps) are shown one
    // after the other: a DTS going back in decode order starts a new segment, and each
    // segment is ordered by itself.
    uint32_t *segment = static_cast<uint32_t *>(malloc_zeroed(sizeof(uint32_t) * (n + 1ull)));
    if (!segment) {
        free(run);
        free(vr->video.order_converter);
        vr->video.order_converter = nullptr;
        log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory.");
        return -1;
    }
    uint32_t runs = 0, segments = 1;
    int64_t last_dts = AV_NOPTS_VALUE;
    for (uint32_t k = 1; k <= n; k++) {
        const video_frame_entry_t &f = list[k];
        if (f.poc == 0 || runs == 0)
            runs++;
        if (!(f.flags & VFRAME_HIDDEN) && f.dts != AV_NOPTS_VALUE) {
            if (last_dts != AV_NOPTS_VALUE && f.dts < last_dts)
                segments++;
            last_dts = f.dts;
        }
        if (f.number >= 1 && f.number <= n) {
            run[f.number] = runs;
            segment[f.number] = segments;
        }
    }
    if (segments > 1) {
        // Leading pictures are those before the last key frame of their own segment.
        int64_t key_pts = AV_NOPTS_VALUE;
        uint32_t key_segment = 0;
        for (uint32_t k = 1; k <= n; k++) {
            video_frame_entry_t &f = list[k];
            const uint32_t seg = f.number >= 1 && f.number <= n ? segment[f.number] : 0;
            if (seg != key_segment)
                key_pts = AV_NOPTS_VALUE;
            f.flags &= ~VFRAME_BEFORE_KEY;
            if (f.pts != AV_NOPTS_VALUE && key_pts != AV_NOPTS_VALUE && f.pts < key_pts)
                f.flags |= VFRAME_BEFORE_KEY;
            if (f.flags & VFRAME_KEY) {
                key_pts = f.pts;
                key_segment = seg;
            }
        }
    }
    auto run_of = [&](const video_frame_entry_t &f) {
        return f.number >= 1 && f.number <= n ? run[f.number] : 0u;
    };
    auto segment_of = [&](const video_frame_entry_t &f) {
        return f.number >= 1 && f.number <= n ? segment[f.number] : 0u;
    };
    std::stable_sort(list + 1, list + 1 + n,
                     [&](const video_frame_entry_t &a, const video_frame_entry_t &b) {
                         if (segment_of(a) != segment_of(b))
                             return segment_of(a) < segment_of(b);
                         if (a.pts != b.pts)
                             return a.pts < b.pts;
                         if (run_of(a) != run_of(b))
                             return run_of(a) < run_of(b);
                         return a.poc < b.poc;
                     });
    free(run);
    free(segment);
    i64_pair_t *pairs = static_cast<i64_pair_t *>(malloc_zeroed(sizeof(i64_pair_t) * n));
    if (!pairs) {
        free(vr->video.order_converter);
        vr->video.order_converter = nullptr;
        log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory of video timestamps.");
        return -1;
    }
    // {list position, decode number}, put in decode order.
    for (uint32_t p = 1; p <= n; p++)
        pairs[p - 1] = {p, list[p].number};
    stable_sort_by(pairs, n, compare_i64_pair_by_second);
    for (uint32_t j = 1; j <= n; j++)
        vr->video.order_converter[j] = static_cast<uint32_t>(pairs[j - 1].first);
    free(pairs);
    return 0;
}

// List position of decode number j.
static uint32_t list_position(const lavf_stream_reader_t *vr, uint32_t j)
{
    return vr->video.order_converter ? vr->video.order_converter[j] : j;
}

// A key frame whose seek value is missing or shared with a neighbour cannot be told apart by
// a seek: it loses its key flag. Positions and DTS are compared in decode order, where they
// increase; PTS in list order.
static void drop_ambiguous_key_flags(lavf_stream_reader_t *vr)
{
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = vr->frame_count;
    int32_t sb = vr->seek_base;
    enum { BY_POS, BY_PTS, BY_DTS } base;
    if (sb & TS_POS_USABLE)
        base = BY_POS;
    else if (sb & TS_PTS_USABLE)
        base = BY_PTS;
    else if (sb & TS_DTS_USABLE)
        base = BY_DTS;
    else
        return;
    auto value = [&](const video_frame_entry_t &f) {
        return base == BY_POS ? f.pos : base == BY_PTS ? f.pts : f.dts;
    };
    auto absent = [&](int64_t v) { return base == BY_POS ? v == -1 : v == AV_NOPTS_VALUE; };
    video_frame_entry_t *prev = nullptr;
    for (uint32_t k = 1; k <= n; k++) {
        uint32_t p = base == BY_PTS ? k : list_position(vr, k);
        if (p < 1 || p > n)
            continue;
        video_frame_entry_t *f = &list[p];
        if (f->flags & VFRAME_HIDDEN)
            continue; // never a seek target, and without timestamps
        int64_t v = value(*f);
        if (absent(v))
            f->flags &= ~VFRAME_KEY;
        else if (prev && value(*prev) == v) {
            // A timestamp seek goes to a key frame: a tie of a key frame with a frame that is
            // not one leaves the key frame found. Positions (and two key frames) are ambiguous.
            const bool one_key = ((f->flags ^ prev->flags) & VFRAME_KEY) != 0;
            if (base == BY_POS || !one_key) {
                f->flags &= ~VFRAME_KEY;
                prev->flags &= ~VFRAME_KEY;
            }
        }
        prev = f;
    }
}

// PTS that every frame has and that increase in decode order although B-pictures follow their
// reference pictures there: a B-picture is shown before the reference decoded ahead of it, so
// these PTS are decode times.
static bool pts_stamp_decode_order(const lavf_stream_reader_t *vr, uint32_t n)
{
    if (!(vr->seek_base & TS_PTS_USABLE) || !codec_reorders_by_picture_type(vr->codec_id))
        return false;
    const video_frame_entry_t *list = video_list(vr);
    bool reference_seen = false, b_after_reference = false;
    for (uint32_t i = 1; i <= n; i++) {
        if (list[i].flags & VFRAME_HIDDEN)
            return false;
        if (i > 1 && list[i].pts <= list[i - 1].pts)
            return false;
        if (list[i].pict_type == AV_PICTURE_TYPE_B)
            b_after_reference |= reference_seen;
        else
            reference_seen = true;
    }
    return b_after_reference;
}

int choose_video_seek_base(const lavf_source_t *src, lavf_stream_reader_t *vr,
                           uint32_t frame_count)
{
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = list ? frame_count : 0;
    vr->frame_count = n;
    int32_t sb = lavf_seek_base_for_format(src);

    // Which timestamps every frame has, and whether they increase. Hidden frames (kept
    // without timestamps or position, as the index file holds them) are passed over: shown
    // frames are compared with the shown frame before them.
    bool any_pos = false;
    const video_frame_entry_t *prev = nullptr;
    for (uint32_t i = 1; i <= n; i++) {
        const video_frame_entry_t *f = &list[i];
        if (f->pos != -1)
            any_pos = true;
        if (f->flags & VFRAME_HIDDEN)
            continue;
        if (f->pts == AV_NOPTS_VALUE)
            sb &= ~TS_PTS_USABLE;
        if (!prev) {
            if (f->dts == AV_NOPTS_VALUE)
                sb &= ~TS_DTS_USABLE;
            if (f->pos == -1)
                sb &= ~TS_POS_ORDERED;
        } else {
            if (f->dts == AV_NOPTS_VALUE || f->dts <= prev->dts)
                sb &= ~TS_DTS_USABLE;
            if (f->pos == -1 || f->pos <= prev->pos)
                sb &= ~TS_POS_ORDERED;
        }
        prev = f;
    }
    if (n == 0)
        sb &= ~(TS_DTS_USABLE | TS_POS_ORDERED);
    if ((src->format_flags & AVFMT_NO_BYTE_SEEK) || !any_pos)
        sb &= ~TS_POS_USABLE;
    vr->seek_base = sb;

    // MPEG-4 Part 2 with packed B-pictures (XviD, DivX in AVI): the placeholder packet after a
    // packed pair may carry the key flag of the picture the pair began with. The index pass
    // unpacks the stream, so that placeholder is typed as the B-picture it stands for, and a
    // decoder started there has no reference: no B-picture is a random access point.
    if (vr->codec_id == AV_CODEC_ID_MPEG4)
        for (uint32_t i = 1; i <= n; i++)
            if (list[i].pict_type == AV_PICTURE_TYPE_B)
                list[i].flags &= ~VFRAME_KEY;

    // PTS made where the container gave none (raw streams: always).
    bool raw = src->raw_demuxer != 0;
    if (!raw && pts_stamp_decode_order(vr, n)) {
        // The container's PTS are decode times (FFmpeg's libxvid into Matroska or MP4): they
        // stand for the DTS, and the PTS are made from the picture types.
        for (uint32_t i = 1; i <= n; i++) {
            list[i].dts = list[i].pts;
            list[i].pts = AV_NOPTS_VALUE;
        }
        sb = (sb & ~TS_PTS_USABLE) | TS_DTS_USABLE | TS_DTS_FROM_PTS;
        vr->seek_base = sb;
    }
    bool dts_usable = sb & TS_DTS_USABLE;
    bool pts_usable = sb & TS_PTS_USABLE;
    bool have_pts = true;
    if ((raw || (dts_usable && !pts_usable)) && codec_reorders_by_picture_type(vr->codec_id)) {
        if (!dts_usable)
            interpolate_dts(list, n, generator_step(vr));
        lavf_reorder_generated_pts(vr);
        vr->seek_base |= TS_PTS_MADE;
    } else if ((raw || !pts_usable) &&
               (vr->codec_id == AV_CODEC_ID_H264 || vr->codec_id == AV_CODEC_ID_HEVC)) {
        // A container without PTS (AVI) still times its packets by DTS, one per packet, where
        // the parser's repeat counts are in fields; a raw stream's DTS are the parser's own.
        const bool container_dts = !raw && dts_usable;
        if (lavf_generate_pts_from_poc(vr, vr->codec_id == AV_CODEC_ID_H264 ? 32 : 15,
                                       container_dts) < 0) {
            log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory for PTS generation.");
            return -1;
        }
        vr->seek_base |= TS_PTS_MADE;
    } else if (!pts_usable) {
        have_pts = false;
    }

    // Presentation order; a list shown in decode order is identified by its DTS.
    bool reordered = false;
    if (have_pts) {
        const video_frame_entry_t *shown = nullptr;
        for (uint32_t i = 1; i <= n && !reordered; i++) {
            if (list[i].flags & VFRAME_HIDDEN)
                continue;
            reordered = shown && list[i].pts < shown->pts;
            shown = &list[i];
        }
        if (reordered && sort_into_presentation_order(vr) < 0)
            return -1;
    }
    if (!reordered && dts_usable)
        for (uint32_t i = 1; i <= n; i++)
            list[i].pts = list[i].dts;

    // The timestamp that frame times are counted from: that of the first frame shown.
    sb = vr->seek_base;
    const uint32_t first = first_shown_position(list, n);
    if (first == 0)
        vr->video.first_timestamp = AV_NOPTS_VALUE;
    else if (sb & (TS_PTS_USABLE | TS_PTS_MADE))
        vr->video.first_timestamp = list[first].pts;
    else if (sb & TS_DTS_USABLE)
        vr->video.first_timestamp = list[first].dts;
    else
        vr->video.first_timestamp = AV_NOPTS_VALUE;

    // Key flags, and the key-frame list by decode number.
    drop_ambiguous_key_flags(vr);
    if (vr->video.keyframe_list)
        for (uint32_t i = 1; i <= n; i++)
            if (list[i].number >= 1 && list[i].number <= n)
                vr->video.keyframe_list[list[i].number] = (list[i].flags & VFRAME_KEY) ? 1 : 0;
    return 0;
}

void choose_audio_seek_base(const lavf_source_t *src, lavf_stream_reader_t *ar,
                            uint32_t frame_count)
{
    audio_frame_entry_t *list = audio_list(ar);
    uint32_t n = list ? frame_count : 0;
    ar->frame_count = n;
    int32_t sb = lavf_seek_base_for_format(src);
    bool any_pos = false;
    for (uint32_t i = 1; i <= n; i++) {
        if (list[i].pts == AV_NOPTS_VALUE)
            sb &= ~TS_PTS_USABLE;
        if (list[i].dts == AV_NOPTS_VALUE)
            sb &= ~TS_DTS_USABLE;
        if (list[i].pos != -1)
            any_pos = true;
    }
    if ((src->format_flags & AVFMT_NO_BYTE_SEEK) || !any_pos)
        sb &= ~TS_POS_USABLE;
    ar->seek_base = sb;

    if (!(sb & TS_PTS_USABLE) && (sb & TS_DTS_USABLE))
        for (uint32_t i = 1; i <= n; i++)
            list[i].pts = list[i].dts;

    enum { NONE, BY_POS, BY_PTS, BY_DTS } base = NONE;
    if (sb & TS_POS_USABLE)
        base = BY_POS;
    else if (sb & TS_PTS_USABLE)
        base = BY_PTS;
    else if (sb & TS_DTS_USABLE)
        base = BY_DTS;
    if (base == NONE) {
        for (uint32_t i = 1; i <= n; i++)
            list[i].keyframe = 1;
        return;
    }
    auto value = [&](const audio_frame_entry_t &f) {
        return base == BY_POS ? f.pos : base == BY_PTS ? f.pts : f.dts;
    };
    auto present = [&](int64_t v) { return base == BY_POS ? v != -1 : v != AV_NOPTS_VALUE; };
    for (uint32_t i = 1; i <= n; i++) {
        int64_t v = value(list[i]);
        list[i].keyframe = present(v) ? 1 : 0;
        if (i >= 2 && present(v) && v == value(list[i - 1])) {
            list[i].keyframe = 0;
            list[i - 1].keyframe = 0;
        }
    }
}

void measure_video_timing(const lavf_source_t *src, lavf_stream_reader_t *vr,
                          int64_t stream_duration)
{
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = list ? vr->frame_count : 0;
    int32_t sb = vr->seek_base;
    vr->video.rounded_rate = AVRational{0, 0};
    bool by_pts;
    if (!(src->format_flags & AVFMT_TS_DISCONT) && (sb & (TS_PTS_USABLE | TS_PTS_MADE)))
        by_pts = true;
    else if (sb & (TS_DTS_USABLE | TS_PTS_USABLE | TS_PTS_MADE))
        by_pts = false;
    else {
        vr->video.stream_duration = stream_duration;
        return;
    }
    if (by_pts && n <= 1) {
        vr->video.stream_duration = 0;
        return;
    }

    // Walk the used timestamps: PTS in list order, or DTS of visible frames in decode order.
    // Missing ones are passed over.
    uint32_t used = 0;
    int64_t first = 0, previous = 0, before_previous = 0;
    uint64_t first_difference = 0, g = 0;
    int32_t strict = 0;
    bool duplicate = false;
    // Without memory for them the rounded-rate check is left out.
    auto *times = static_cast<int64_t *>(malloc(static_cast<size_t>(n ? n : 1) * sizeof(int64_t)));
    for (uint32_t k = 1; k <= n; k++) {
        uint32_t p = by_pts ? k : list_position(vr, k);
        if (p < 1 || p > n)
            continue;
        const video_frame_entry_t *f = &list[p];
        if (f->flags & VFRAME_HIDDEN)
            continue;
        int64_t ts = by_pts ? f->pts : f->dts;
        if (ts == AV_NOPTS_VALUE)
            continue;
        if (used == 0) {
            first = previous = ts;
            if (times)
                times[0] = ts;
            used = 1;
            continue;
        }
        uint64_t difference = distance_u64(ts, previous);
        if (difference == 0) {
            // No frame duration then; the span is still measured over the distinct
            // timestamps, for a stream whose container gives no duration.
            if (!duplicate)
                log_message(&vr->log_sink, LOG_LEVEL_WARNING,
                            "Detected %s %lld duplication at frame %u", by_pts ? "PTS" : "DTS",
                            static_cast<long long>(ts), p);
            duplicate = true;
            continue;
        }
        if (used == 1) {
            first_difference = difference;
            strict = 1;
        } else if (difference != first_difference)
            strict = 0;
        g = std::gcd(g, difference);
        before_previous = previous;
        previous = ts;
        if (times)
            times[used] = ts;
        used++;
    }
    vr->video.strict_cfr = duplicate ? 0 : strict;
    uint64_t rounded_num = 0, rounded_den = 0;
    if (!duplicate && !strict && times && time_base_valid(vr->time_base) &&
        rounded_standard_rate(times, used, vr->time_base.num, vr->time_base.den, &rounded_num,
                              &rounded_den))
        vr->video.rounded_rate =
            AVRational{static_cast<int>(rounded_num), static_cast<int>(rounded_den)};
    free(times);
    if (used < 2 || (duplicate && stream_duration > 0)) {
        vr->video.stream_duration = stream_duration;
        return;
    }

    // One frame past the span.
    vr->video.stream_duration = wrap_sub(wrap_sub(wrap_mul(2, previous), before_previous), first);
    if (duplicate)
        return;

    // g x time-base numerator / time-base denominator, reduced only when it would not fit.
    AVRational tb = vr->time_base;
    if (!time_base_valid(tb) || g > static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(tb.num))
        return;
    int64_t num = static_cast<int64_t>(g) * tb.num;
    int reduced_num, reduced_den;
    if (num <= INT32_MAX) {
        vr->video.frame_duration = AVRational{static_cast<int32_t>(num), tb.den};
    } else if (av_reduce(&reduced_num, &reduced_den, num, tb.den, INT32_MAX)) {
        vr->video.frame_duration = AVRational{reduced_num, reduced_den};
    }
}

// a rescaled from time base `from` to `to`; false when it does not fit.
static bool rescale_checked(int64_t a, AVRational from, AVRational to, int64_t *out)
{
    if (a == AV_NOPTS_VALUE)
        return false;
    int64_t r = av_rescale_q(a, from, to);
    if (r == INT64_MIN)
        return false;
    *out = r;
    return true;
}

int64_t compute_av_start_gap(const lavf_stream_reader_t *vr, const video_output_t *vo,
                             const lavf_stream_reader_t *ar, int sample_rate)
{
    if (!vr || !ar || sample_rate <= 0 || !time_base_valid(vr->time_base) ||
        !time_base_valid(ar->time_base))
        return 0;
    const AVRational sample_tb = {1, sample_rate};

    // The first frame shown: hidden and discarded frames are never on screen.
    int64_t video_ts = 0;
    const video_frame_entry_t *vlist = video_list(vr);
    uint32_t first_shown = vlist ? first_shown_position(vlist, vr->frame_count) : 0;
    if (first_shown) {
        int64_t v = (vr->seek_base & TS_PTS_USABLE) ? vlist[first_shown].pts
                                                    : vlist[first_shown].dts;
        if (v != AV_NOPTS_VALUE)
            video_ts = v;
    }

    int64_t audio_ts = 0;
    const audio_frame_entry_t *alist = audio_list(ar);
    uint32_t acount = alist ? ar->frame_count : 0;
    bool audio_by_pts = ar->seek_base & TS_PTS_USABLE;
    uint32_t first_with_ts = 0;
    for (uint32_t i = 1; i <= acount; i++) {
        int64_t a = audio_by_pts ? alist[i].pts : alist[i].dts;
        if (a != AV_NOPTS_VALUE) {
            audio_ts = a;
            first_with_ts = i;
            break;
        }
    }
    // Count back over the frames before it, by their lengths; an unknown length (-1) means
    // the lengths lag one frame behind, so one more frame is counted.
    for (uint32_t j = 1; first_with_ts && j < std::min(first_with_ts, acount); j++) {
        if (alist[j].length == -1) {
            first_with_ts++;
            continue;
        }
        int64_t length;
        if (!rescale_checked(alist[j].length, sample_tb, ar->time_base, &length) ||
            __builtin_sub_overflow(audio_ts, length, &audio_ts))
            return 0;
    }

    if (video_ts == 0 && audio_ts == 0)
        return 0;
    int64_t audio_samples, video_samples, gap;
    if (!rescale_checked(audio_ts, ar->time_base, sample_tb, &audio_samples) ||
        !rescale_checked(video_ts, vr->time_base, sample_tb, &video_samples) ||
        __builtin_sub_overflow(audio_samples, video_samples, &gap))
        return 0;
    if (vo && vo->repeat_control && vo->lone_field_shift) {
        int64_t shift;
        if (!rescale_checked(vo->lone_field_shift, vr->time_base, sample_tb, &shift) ||
            __builtin_add_overflow(gap, shift, &gap))
            return 0;
    }
    return gap;
}

int alloc_repeat_frame_cache(video_output_t *vo)
{
    for (int i = 0; i < 2; i++) {
        av_frame_free(&vo->cached_frames[i]);
        vo->cached_frames[i] = av_frame_alloc();
        vo->cached_frame_numbers[i] = 0;
    }
    return vo->cached_frames[0] && vo->cached_frames[1] ? 0 : -1;
}

// Output frames of one repeat-control count: c may grow to about 3 per source frame.
static order_pair_t *alloc_order_list(uint64_t pairs)
{
    if (pairs > SIZE_MAX / sizeof(order_pair_t))
        return nullptr;
    return static_cast<order_pair_t *>(malloc_zeroed(pairs * sizeof(order_pair_t)));
}

static void set_plain_frame_count(lavf_stream_reader_t *vr, video_output_t *vo,
                                  const lavf_index_options_t *opt, bool repeat_requested)
{
    vo->repeat_control = 0;
    vo->lone_field_shift = 0;
    vo->order_count = 0;
    free(vo->order_list);
    vo->order_list = nullptr;
    vo->frame_count = vr->frame_count;
    if (opt->constant_rate) {
        vo->constant_rate = 0;
        AVRational tb = vr->time_base;
        if (constant_rate_mappable(vr) && opt->constant_rate_num > 0 &&
            opt->constant_rate_den > 0) {
            double count = static_cast<double>(tb.num) * static_cast<double>(vr->video.stream_duration) /
                               static_cast<double>(tb.den) *
                               (static_cast<double>(opt->constant_rate_num) / opt->constant_rate_den) +
                           0.5;
            if (count >= 0 && count < 4294967296.0) {
                vo->constant_rate = 1;
                vo->constant_rate_num = opt->constant_rate_num;
                vo->constant_rate_den = opt->constant_rate_den;
                vo->frame_count = static_cast<uint32_t>(count);
            }
        }
    }
    if (repeat_requested)
        log_message(&vr->log_sink, LOG_LEVEL_INFO, "Disable repeat control.");
}

bool constant_rate_mappable(const lavf_stream_reader_t *vr)
{
    return vr->video.stream_duration > 0 &&
           (vr->seek_base & (TS_DTS_USABLE | TS_PTS_USABLE | TS_PTS_MADE)) &&
           time_base_valid(vr->time_base);
}

void setup_repeat_control(lavf_stream_reader_t *vr, video_output_t *vo,
                          lavf_index_options_t *opt)
{
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = list ? vr->frame_count : 0;
    bool repeat_requested = opt->repeat != 0;
    if (!(vr->seek_base & (TS_PTS_USABLE | TS_PTS_MADE)) || n == 0) {
        set_plain_frame_count(vr, vo, opt, repeat_requested);
        return;
    }
    if (opt->constant_rate)
        opt->repeat = 0;
    bool repeat = opt->repeat != 0;
    bool mpeg2 = vr->codec_id == AV_CODEC_ID_MPEG2VIDEO;
    int32_t dominance = opt->dominance == 0 ? 0 : opt->dominance == 1 ? 1 : 2;
    // The parser gives no field order for progressive pictures, so soft-pulldown streams come
    // without one: when three-field pictures are to be woven, their first picture starts with
    // the field the dominance names, or with the top field, as telecined film is coded. The
    // fields of later pictures follow from it. Other streams keep their fields unknown.
    int32_t first_field = list[1].field;
    for (uint32_t k = 1; k <= n && first_field == 0 && repeat; k++)
        if (list[k].repeat == 2)
            first_field = dominance != 0 ? dominance : 1;
    // An output frame more when the first frame starts with the field that the chosen
    // dominance puts second.
    bool lead_shift = (dominance == 1 && first_field == 2) || (dominance == 2 && first_field == 1);

    // Counting pass.
    int64_t c = lead_shift ? 1 : 0;
    int32_t expected = first_field;
    int32_t pairing = 1, three_field = 1;
    bool activity = false;
    for (uint32_t k = 1; k <= n; k++) {
        video_frame_entry_t *f = &list[k];
        if (f->field == 0)
            f->field = expected;
        if (f->field != expected) {
            if (pairing == 0) {
                if (k >= 2)
                    list[k - 1].flags |= VFRAME_LONE_FIELD;
                pairing = 1;
                c--;
            } else if (three_field == 0) {
                set_plain_frame_count(vr, vo, opt, repeat_requested);
                return;
            }
        }
        int32_t r = f->repeat;
        if (repeat && r == 2) {
            three_field ^= 1;
            c += three_field;
            activity = true;
        } else if (repeat && r == 3) {
            c += 1;
            activity = true;
        } else if (repeat && r == 5) {
            c += mpeg2 ? 1 : 2;
            activity = true;
        } else if (r == 0 && !(f->flags & VFRAME_LONE_FIELD)) {
            pairing ^= 1;
            c -= pairing;
            activity = true;
        }
        // The next picture starts with the other field after an odd number of fields.
        expected = r % 2 == 0 ? (f->field == 1 ? 2 : 1) : f->field;
        c++;
    }
    if (!activity || c <= 0 || c > static_cast<int64_t>(UINT32_MAX) - 2) {
        set_plain_frame_count(vr, vo, opt, repeat_requested);
        return;
    }

    if (alloc_repeat_frame_cache(vo) < 0) {
        set_plain_frame_count(vr, vo, opt, repeat_requested);
        return;
    }
    order_pair_t *pairs = alloc_order_list(c + 2);
    if (!pairs) {
        log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory to the frame order list for video.");
        set_plain_frame_count(vr, vo, opt, repeat_requested);
        return;
    }

    // Building pass. Writes are kept inside the list; a pass that does not come out as the
    // counting pass said (only possible with inconsistent entries) abandons repeat control.
    int64_t t = 1, b = 1;
    int64_t shift = 0;
    if (lead_shift) {
        if (dominance == 1)
            pairs[t++].top = 1;
        else
            pairs[b++].bottom = 1;
        int64_t divisor = static_cast<int64_t>(list[1].repeat) + 1;
        if (n >= 2 && divisor > 0 && list[1].pts != AV_NOPTS_VALUE && list[2].pts != AV_NOPTS_VALUE)
            shift = wrap_sub(list[2].pts, list[1].pts) / divisor;
    }
    bool consistent = true;
    auto put_top = [&](uint32_t k) {
        if (t > c + 1)
            consistent = false;
        else
            pairs[t++].top = k;
    };
    auto put_bottom = [&](uint32_t k) {
        if (b > c + 1)
            consistent = false;
        else
            pairs[b++].bottom = k;
    };
    for (uint32_t k = 1; k <= n && consistent; k++) {
        const video_frame_entry_t *f = &list[k];
        int32_t r = f->repeat;
        put_top(k);
        put_bottom(k);
        if (repeat && r == 2) {
            // The third field repeats the first (every field is known after the counting pass).
            if (f->field == 1)
                put_top(k);
            else
                put_bottom(k);
        } else if (repeat && (r == 3 || r == 5)) {
            int extra = r == 3 || mpeg2 ? 1 : 2;
            for (int e = 0; e < extra; e++) {
                put_top(k);
                put_bottom(k);
            }
        }
        if (r == 0) {
            if (f->flags & VFRAME_LONE_FIELD) {
                t--;
                b--;
            } else if (f->field == 2)
                t--;
            else
                b--;
        }
    }
    // A field left without its partner at the end (an odd number of three-field pictures)
    // reaches position c + 1: pair c becomes the last frame whole and that field is dropped.
    int64_t last_top = t - 1, last_bottom = b - 1;
    if (consistent && last_top != last_bottom)
        pairs[c].top = pairs[c].bottom = n;
    pairs[c + 1].top = pairs[c + 1].bottom = 0;
    for (int64_t i = 1; i <= c && consistent; i++)
        consistent = pairs[i].top >= 1 && pairs[i].top <= n && pairs[i].bottom >= 1 && pairs[i].bottom <= n;
    if (!consistent || std::min(last_top, last_bottom) > c) {
        free(pairs);
        set_plain_frame_count(vr, vo, opt, repeat_requested);
        return;
    }

    free(vo->order_list);
    vo->order_list = pairs;
    vo->repeat_control = 1;
    vo->lone_field_shift = shift;
    vo->order_count = vo->frame_count = static_cast<uint32_t>(c);
    log_message(&vr->log_sink, LOG_LEVEL_INFO,
                "Enable repeat control. frame_count = %u, order_count = %u, t_count = %u, b_count = %u",
                n, static_cast<uint32_t>(c), static_cast<uint32_t>(last_top),
                static_cast<uint32_t>(last_bottom));
}

void setup_invisible_frame_control(lavf_stream_reader_t *vr, video_output_t *vo,
                                   uint32_t invisible_count)
{
    if (vo->repeat_control || invisible_count == 0)
        return;
    video_frame_entry_t *list = video_list(vr);
    uint32_t n = list ? vr->frame_count : 0;
    uint32_t visible = 0, first_visible = 0;
    for (uint32_t i = 1; i <= n; i++)
        if (!(list[i].flags & VFRAME_HIDDEN)) {
            if (!first_visible)
                first_visible = i;
            visible++;
        }

    order_pair_t *pairs = nullptr;
    bool ok;
    if (vo->constant_rate) {
        // The constant-rate mapping names list positions: each shows the last visible frame
        // at or before it (the first visible frame before there is one).
        ok = visible > 0 && alloc_repeat_frame_cache(vo) == 0;
        if (ok && !(pairs = alloc_order_list(n + 2ull))) {
            log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory to the frame order list for video.");
            ok = false;
        }
        if (ok) {
            uint32_t shown = first_visible;
            for (uint32_t i = 1; i <= n; i++) {
                if (!(list[i].flags & VFRAME_HIDDEN))
                    shown = i;
                pairs[i].top = pairs[i].bottom = shown;
            }
            vo->order_count = n;
        }
    } else {
        // The cache too: the order list is read by the repeat-control output, which needs it.
        ok = visible > 0 && invisible_count <= n && visible == n - invisible_count &&
             alloc_repeat_frame_cache(vo) == 0;
        if (ok && !(pairs = alloc_order_list(visible + 2ull))) {
            log_message(&vr->log_sink, LOG_LEVEL_FATAL, "Failed to allocate memory to the frame order list for video.");
            ok = false;
        }
        if (ok) {
            uint32_t j = 0;
            for (uint32_t i = 1; i <= n; i++)
                if (!(list[i].flags & VFRAME_HIDDEN)) {
                    ++j;
                    pairs[j].top = pairs[j].bottom = i;
                }
            vo->frame_count = vo->order_count = visible;
        }
    }
    free(vo->order_list);
    vo->order_list = nullptr;
    vo->lone_field_shift = 0;
    if (!ok) {
        vo->repeat_control = 0;
        vo->order_count = 0;
        if (!vo->constant_rate)
            vo->frame_count = n;
        log_message(&vr->log_sink, LOG_LEVEL_INFO, "Failed to create invisible frame control.");
        return;
    }
    vo->order_list = pairs;
    vo->repeat_control = 1;
}
