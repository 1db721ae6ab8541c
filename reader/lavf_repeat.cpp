#include "reader/lavf_repeat.h"

#include <algorithm>

#include "reader/lavf_video.h"
#include "reader/timestamps.h"

static const char REFERENCE_FAILED[] = "Failed to reference a video frame.\n";

int reference_video_frame(const log_sink_t *sink, AVFrame *dst, const AVFrame *src)
{
    av_frame_unref(dst);
    if (av_frame_ref(dst, src) < 0) {
        log_message(sink, LOG_LEVEL_ERROR, "%s", REFERENCE_FAILED);
        return -1;
    }
    return 0;
}

int copy_field(const log_sink_t *sink, AVFrame *dst, const AVFrame *src, int parity)
{
    // Writing in place needs the same layout on both sides; anything else starts from a copy.
    if (dst->buf[0] && av_frame_is_writable(dst) && dst->format == src->format &&
        dst->width == src->width && dst->height == src->height) {
        const AVPixFmtDescriptor *desc =
            av_pix_fmt_desc_get(static_cast<enum AVPixelFormat>(dst->format));
        int planes = av_pix_fmt_count_planes(static_cast<enum AVPixelFormat>(dst->format));
        if (!desc || planes <= 0)
            return -1;
        const int h = std::min(dst->height, src->height);
        for (int k = 0; k < planes && k < AV_NUM_DATA_POINTERS; k++) {
            if (!dst->data[k] || !src->data[k])
                continue;
            const int shift = (k == 1 || k == 2) ? desc->log2_chroma_h : 0;
            int lines = h >> (shift + 1);
            if (parity == 0 && (h & 1))
                lines++;
            const int bytes = std::min(dst->linesize[k], src->linesize[k]);
            av_image_copy_plane(dst->data[k] + parity * dst->linesize[k], 2 * dst->linesize[k],
                                src->data[k] + parity * src->linesize[k], 2 * src->linesize[k],
                                bytes, lines);
        }
    } else {
        av_frame_unref(dst);
        if (av_frame_ref(dst, src) < 0) {
            log_message(sink, LOG_LEVEL_ERROR, "%s", REFERENCE_FAILED);
            return -1;
        }
        if (av_frame_make_writable(dst) < 0) {
            log_message(sink, LOG_LEVEL_ERROR, "Failed to make a video frame writable.\n");
            return -1;
        }
        // The private copy is no longer the picture a host frame was rendered into.
        dst->opaque = nullptr;
    }
    dst->interlaced_frame = 1;
    return 0;
}

// Decodes source frame `f` into cache slot `slot`; the slot names no frame after a failure.
static int decode_into_cache(lavf_stream_reader_t *vr, video_output_t *vo, int slot, uint32_t f)
{
    vo->cached_frame_numbers[slot] = 0;
    if (lavf_decode_frame(vr, vo->cached_frames[slot], f) < 0)
        return -1;
    vo->cached_frame_numbers[slot] = f;
    return 0;
}

// Puts `f` into the slot of the lower-numbered cached frame; returns the slot or -1.
static int fill_cache(lavf_stream_reader_t *vr, video_output_t *vo, uint32_t f)
{
    int slot = vo->cached_frame_numbers[1] < vo->cached_frame_numbers[0] ? 1 : 0;
    return decode_into_cache(vr, vo, slot, f) < 0 ? -1 : slot;
}

static bool pair_names(const video_output_t *vo, int64_t position, uint32_t f)
{
    if (position < 1 || position > vo->order_count)
        return false;
    const order_pair_t &p = vo->order_list[position];
    return p.top == f || p.bottom == f;
}

static bool same_picture(const AVFrame *a, const AVFrame *b)
{
    for (int k = 0; k < AV_NUM_DATA_POINTERS; k++)
        if (a->data[k] != b->data[k] || a->linesize[k] != b->linesize[k])
            return false;
    return true;
}

// Fields of two source frames make an interlaced frame whose first field is the earlier
// frame's.
static int woven(AVFrame *dst, uint32_t top, uint32_t bottom)
{
    dst->interlaced_frame = 1;
    dst->top_field_first = top < bottom;
    return 0;
}

int lavf_output_repeat_frame(lavf_stream_reader_t *vr, video_output_t *vo, uint32_t position)
{
    if (!vo->order_list || position < 1 || position > vo->order_count || !vo->cached_frames[0] ||
        !vo->cached_frames[1])
        return -1;
    const log_sink_t *sink = &vr->log_sink;
    AVFrame *dst = vr->frame;
    AVFrame **cache = vo->cached_frames;
    uint32_t *numbers = vo->cached_frame_numbers;
    const uint32_t top = vo->order_list[position].top;
    const uint32_t bottom = vo->order_list[position].bottom;
    // The output frame is about to change: it can no longer stand for the source frame it
    // held. The reader keeps its position and decodes that frame again when asked.
    if (vr->video.held_frame == dst)
        vr->video.held_frame = nullptr;

    if (top == bottom) {
        for (int slot = 0; slot < 2; slot++)
            if (top == numbers[slot])
                return reference_video_frame(sink, dst, cache[slot]);
        if (!pair_names(vo, static_cast<int64_t>(position) - 1, top) &&
            !pair_names(vo, static_cast<int64_t>(position) + 1, top)) {
            // No neighbour shares it: no need to keep it.
            return lavf_decode_frame(vr, dst, top) < 0 ? -1 : 0;
        }
        int slot = fill_cache(vr, vo, top);
        if (slot < 0)
            return -1;
        return reference_video_frame(sink, dst, cache[slot]);
    }

    bool top_done = false;
    bool bottom_done = false;
    for (int slot = 0; slot < 2; slot++) {
        if (!top_done && top == numbers[slot]) {
            if (copy_field(sink, dst, cache[slot], 0) < 0)
                return -1;
            top_done = true;
        }
        if (!bottom_done && bottom == numbers[slot]) {
            if (copy_field(sink, dst, cache[slot], 1) < 0)
                return -1;
            bottom_done = true;
        }
    }
    if (top_done && bottom_done)
        return woven(dst, top, bottom);
    if (!top_done && !bottom_done) {
        const uint32_t lo = std::min(top, bottom);
        const uint32_t hi = std::max(top, bottom);
        if (decode_into_cache(vr, vo, 0, lo) < 0 || decode_into_cache(vr, vo, 1, hi) < 0)
            return -1;
        if (same_picture(cache[0], cache[1]))
            return reference_video_frame(sink, dst, cache[0]);
        const int lo_parity = lo == top ? 0 : 1;
        if (copy_field(sink, dst, cache[0], lo_parity) < 0 ||
            copy_field(sink, dst, cache[1], 1 - lo_parity) < 0)
            return -1;
        return woven(dst, top, bottom);
    }
    const uint32_t missing = top_done ? bottom : top;
    int slot = fill_cache(vr, vo, missing);
    if (slot < 0 || copy_field(sink, dst, cache[slot], top_done ? 1 : 0) < 0)
        return -1;
    return woven(dst, top, bottom);
}

uint32_t lavf_map_cfr_frame(lavf_stream_reader_t *vr, video_output_t *vo, uint32_t n)
{
    const uint32_t count = vr->frame_count;
    const video_frame_entry_t *list = vr->frame_list.video;
    if (count == 0 || !list || n == 0)
        return 0;
    AVRational tb = vr->time_base;
    if (vr->format_ctx && vr->stream_index >= 0 &&
        static_cast<unsigned>(vr->stream_index) < vr->format_ctx->nb_streams)
        tb = vr->format_ctx->streams[vr->stream_index]->time_base;
    const double target = static_cast<double>(static_cast<uint64_t>(vo->constant_rate_den) *
                                              (n - 1)) /
                          vo->constant_rate_num;
    const bool use_pts = (vr->seek_base & (TS_PTS_USABLE | TS_PTS_MADE)) != 0;
    const bool use_dts = !use_pts && (vr->seek_base & TS_DTS_USABLE);
    const int64_t first = vr->video.first_timestamp;
    // Time of entry k in seconds; false when it has none.
    auto time_of = [&](uint32_t k, double *t) {
        int64_t ts = use_pts ? list[k].pts : use_dts ? list[k].dts : AV_NOPTS_VALUE;
        if (ts == AV_NOPTS_VALUE || tb.den == 0)
            return false;
        // In doubles: a damaged index may hold timestamps whose difference overflows.
        *t = (static_cast<double>(ts) - static_cast<double>(first)) * tb.num / tb.den;
        return true;
    };

    // A frame whose timestamp was rounded to the time base (Matroska's milliseconds: 24 fps
    // frames 42 ms apart against 41.67) may lie up to half a tick after its true time: it
    // still counts as shown at that time, so that the clip's own rate gives every frame once.
    // Never more than a quarter of an output frame, so fast output rates stay exact.
    const double half_tick = tb.den > 0 ? 0.5 * tb.num / tb.den : 0.0;
    const double quarter_frame = 0.25 * vo->constant_rate_den / vo->constant_rate_num;
    const double limit = target + std::min(half_tick, quarter_frame);
    uint32_t k = std::min(std::max(vr->video.constant_rate_last_frame, 1u), count);
    double t;
    bool has_time = time_of(k, &t);
    if (has_time && t == target)
        return k;
    if (!has_time || t > limit) {
        for (uint32_t m = k - 1; m >= 1; m--) {
            double tm;
            if (time_of(m, &tm) && tm <= limit) {
                vr->video.constant_rate_last_frame = m;
                return m;
            }
        }
        return 0;
    }
    uint32_t result = count;
    for (uint32_t j = k + 1; j <= count; j++) {
        double tj;
        if (time_of(j, &tj) && tj > limit) {
            result = k;
            for (uint32_t m = j - 1; m > k; m--) {
                double tm;
                if (time_of(m, &tm)) {
                    result = m;
                    break;
                }
            }
            break;
        }
    }
    vr->video.constant_rate_last_frame = result;
    return result;
}
