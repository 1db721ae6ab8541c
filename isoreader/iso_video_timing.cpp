// The video track's timing, worked out once at creation: the order converter from
// presentation to decode order, the frame rate and frame count, the first presented
// composition time and the first frame the decoder produces; and the constant-rate mapping
// from output frames to source frames.
#include "isoreader/iso_video.h"

#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"
#include "reader/decode.h"
#include "reader/utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

uint64_t round_half_up(double value)
{
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709549568.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(value + 0.5);
}

struct timed_sample_t {
    uint32_t decode_number; // from 1
    uint64_t key;           // composition time made unsigned by the timeline's shift
};

// The rate over the composition times in presentation order. 0, or 1 when two frames share a
// composition time (the rate is then left as it was).
int rate_from_composition_times(iso_video_reader_t *reader, const std::vector<timed_sample_t> &sorted,
                                uint64_t timescale, uint64_t *rate_num, uint64_t *rate_den)
{
    const size_t count = sorted.size();
    const uint64_t first_interval = sorted[1].key - sorted[0].key;
    bool constant = true;
    uint64_t g = 0;
    for (size_t k = 1; k < count; k++) {
        const uint64_t d = sorted[k].key - sorted[k - 1].key;
        if (d == 0) {
            log_message(&reader->config.sink, LOG_LEVEL_WARNING,
                        "Detected CTS duplication at frame %u", static_cast<unsigned>(k));
            return 1;
        }
        constant = constant && d == first_interval;
        g = std::gcd(g, d);
    }
    if (!constant && timescale <= INT64_MAX) {
        // Composition times rounded to a coarse timescale around a standard rate.
        auto *times = static_cast<int64_t *>(malloc(count * sizeof(int64_t)));
        for (size_t k = 0; times && k < count; k++)
            times[k] = static_cast<int64_t>(sorted[k].key - sorted[0].key);
        const bool rounded =
            times && rounded_standard_rate(times, count, 1, static_cast<int64_t>(timescale),
                                           rate_num, rate_den);
        free(times);
        if (rounded)
            return 0;
    }
    const uint64_t o = std::gcd(g, timescale);
    const uint64_t t = timescale / o;
    const uint64_t g_reduced = g / o;
    // The presented time, counting one more interval as long as the last.
    const uint64_t span =
        (2 * sorted[count - 1].key - sorted[0].key - sorted[count - 2].key) / o;
    const double estimate =
        span ? static_cast<double>(t) / static_cast<double>(span) * static_cast<double>(count) : 0.0;
    uint64_t num = 0, den = 0;
    if (constant || !approximate_rate(estimate, &num, &den, g_reduced)) {
        num = round_half_up(static_cast<double>(g_reduced) * estimate);
        den = g_reduced;
        if (num == 0 || den == 0) {
            num = den = 1;
        } else {
            const uint64_t r = std::gcd(num, den);
            num /= r;
            den /= r;
        }
    }
    *rate_num = num;
    *rate_den = den;
    return 0;
}

// Order converter and rate from the track's timestamps. 0, or -1 with the reason logged.
int timing_from_timestamps(iso_video_reader_t *reader, isom_timeline_t *timeline,
                           uint64_t timescale, uint64_t *rate_num, uint64_t *rate_den)
{
    const log_sink_t *sink = &reader->config.sink;
    velmor_timestamp_list_t list{};
    if (velmor_export_timestamps(reader->root, reader->track_id, &list) < 0) {
        log_message(sink, LOG_LEVEL_ERROR, "Failed to get timestamps.");
        return -1;
    }
    std::vector<timed_sample_t> sorted;
    bool counted = list.sample_count == reader->sample_count && list.timestamp;
    try {
        if (counted) {
            sorted.resize(list.sample_count);
            // Keys shifted by the most negative offset keep signed composition times in order.
            const uint64_t shift = timeline ? timeline->ctd_shift : 0;
            for (uint32_t i = 0; i < list.sample_count; i++)
                sorted[i] = {i + 1, list.timestamp[i].cts + shift};
        }
    } catch (...) {
        free(list.timestamp);
        log_message(sink, LOG_LEVEL_ERROR, "Failed to get composition delay.");
        return -1;
    }
    free(list.timestamp);
    if (!counted) {
        log_message(sink, LOG_LEVEL_ERROR, "Failed to count number of video samples.");
        return -1;
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const timed_sample_t &a, const timed_sample_t &b) { return a.key < b.key; });
    uint32_t depth = 0;
    for (uint32_t p = 0; p < sorted.size(); p++)
        if (sorted[p].decode_number - 1 > p)
            depth = std::max(depth, sorted[p].decode_number - 1 - p);
    if (depth) {
        auto *converter = static_cast<uint32_t *>(
            malloc_zeroed((static_cast<size_t>(reader->sample_count) + 1) * sizeof(uint32_t)));
        if (!converter) {
            log_message(sink, LOG_LEVEL_ERROR, "Failed to allocate memory.");
            return -1;
        }
        for (uint32_t p = 0; p < sorted.size(); p++)
            converter[p + 1] = sorted[p].decode_number;
        free(reader->order_converter);
        reader->order_converter = converter;
    }
    reader->timestamps_unique =
        rate_from_composition_times(reader, sorted, timescale, rate_num, rate_den) == 0;
    return 0;
}

// Presentation time of frame p in seconds; false when it cannot be looked up.
bool presentation_time(iso_video_reader_t *reader, isom_timeline_t *timeline, uint32_t p,
                       double *seconds)
{
    const uint32_t s = reader->order_converter ? reader->order_converter[p] : p;
    uint64_t cts = 0;
    if (s == 0 || timeline->get_cts(timeline, s, &cts) < 0 || reader->media_timescale == 0)
        return false;
    *seconds = static_cast<double>(static_cast<int64_t>(cts - static_cast<uint64_t>(reader->min_cts))) /
               reader->media_timescale;
    return true;
}

// Ticks from the first presented frame to the end of the last one (its composition time plus
// its duration): with B-frames across a change of rate the decode durations add up to more or
// less than that. `fallback` when a time cannot be looked up.
uint64_t presented_duration(const iso_video_reader_t *reader, isom_timeline_t *timeline,
                            uint64_t fallback)
{
    const uint32_t count = reader->sample_count;
    if (!timeline || count < 2)
        return fallback;
    const uint32_t first = reader->order_converter ? reader->order_converter[1] : 1;
    const uint32_t last = reader->order_converter ? reader->order_converter[count] : count;
    uint64_t first_cts = 0, last_cts = 0;
    uint32_t last_duration = 0;
    if (first == 0 || last == 0 || timeline->get_cts(timeline, first, &first_cts) < 0 ||
        timeline->get_cts(timeline, last, &last_cts) < 0 ||
        timeline->get_sample_duration(timeline, last, &last_duration) < 0 ||
        first_cts == UINT64_MAX || last_cts == UINT64_MAX)
        return fallback;
    const int64_t span = static_cast<int64_t>(last_cts - first_cts);
    if (span < 0 || static_cast<uint64_t>(span) > UINT64_MAX - last_duration)
        return fallback;
    const uint64_t total = static_cast<uint64_t>(span) + last_duration;
    return total ? total : fallback;
}

} // namespace

int iso_setup_video_timing(iso_video_reader_t *reader, video_output_t *vo, uint64_t *rate_num,
                           uint64_t *rate_den)
{
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    uint64_t timescale = velmor_media_timescale_of(reader->root, reader->track_id);
    uint64_t duration = timeline && timeline->media_duration ? timeline->media_duration : 0x7FFFFFFF;
    reader->media_duration = duration;
    int result = 0;
    if (reader->sample_count == 1) {
        // One frame lasting the whole track.
        const uint64_t g = std::gcd(timescale, duration);
        timescale /= g;
        duration /= g;
        *rate_num = timescale;
        *rate_den = duration;
        reader->timestamps_unique = 1;
    } else if (reader->sample_count > 1) {
        result = timing_from_timestamps(reader, timeline, timescale, rate_num, rate_den);
    }

    if (vo->constant_rate) {
        *rate_num = vo->constant_rate_num;
        *rate_den = vo->constant_rate_den;
        const uint64_t presented = presented_duration(reader, timeline, duration);
        const double seconds =
            timescale ? static_cast<double>(presented) / static_cast<double>(timescale) : 0.0;
        const uint64_t count = round_half_up(static_cast<double>(vo->constant_rate_num) /
                                             vo->constant_rate_den * seconds);
        vo->frame_count = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    } else {
        vo->frame_count = reader->sample_count;
    }

    const uint32_t first = reader->order_converter ? reader->order_converter[1] : 1;
    if (first == 0) {
        reader->config.error = -4;
    } else if (!timeline || first > timeline->sample_count) {
        reader->config.error = -1;
    } else {
        uint64_t cts = 0;
        reader->config.error = timeline->get_cts(timeline, first, &cts);
        reader->min_cts = static_cast<int64_t>(cts);
    }
    return result;
}

int iso_find_first_frame(iso_video_reader_t *reader)
{
    iso_decoder_config_t *config = &reader->config;
    AVCodecContext *ctx = config->ctx;
    if (!ctx)
        return 0;
    const uint64_t limit = static_cast<uint64_t>(ctx->has_b_frames) + reader->sample_count +
                           frame_thread_delay(ctx);
    uint64_t i = 1;
    bool got = false;
    for (; i <= limit && !got; i++) {
        AVPacket pkt;
        iso_read_sample(reader->root, reader->track_id, static_cast<uint32_t>(i), config, &pkt);
        av_frame_unref(reader->frame);
        int got_frame = 0;
        decode_video_step(ctx, reader->frame, &got_frame, &pkt);
        got = got_frame != 0;
        if (!got && pkt.data)
            config->delay_count++;
    }
    // Requests start by reopening the decoder: from then on it runs its threads.
    config->threads_deferred = config->decoding_threads != 1;
    if (!got)
        return 0;
    i--;
    const uint32_t delay = std::min<uint32_t>(config->delay_count, decoder_delay(ctx));
    reader->first_valid_frame = static_cast<uint32_t>(i) - delay;
    // A decoder that gives the first picture its own packet's timestamp is trusted to do so for
    // every picture, where a timestamp names one frame only.
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    const uint32_t first = reader->first_valid_frame;
    const uint32_t sample =
        first >= 1 && first <= reader->sample_count
            ? (reader->order_converter ? reader->order_converter[first] : first)
            : 0;
    uint64_t cts = 0;
    reader->pts_reliable = reader->timestamps_unique && timeline && sample &&
                           timeline->get_cts(timeline, sample, &cts) == 0 &&
                           reader->frame->pts != AV_NOPTS_VALUE &&
                           reader->frame->pts == static_cast<int64_t>(cts);
    if (reader->first_valid_frame > 1 || reader->sample_count == 1) {
        av_frame_free(&reader->first_valid_frame_copy);
        reader->first_valid_frame_copy = av_frame_clone(reader->frame);
        if (!reader->first_valid_frame_copy)
            return -1;
        av_frame_unref(reader->frame);
    }
    return 0;
}

uint32_t iso_map_cfr_frame(iso_video_reader_t *reader, video_output_t *vo, uint32_t n)
{
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    if (!timeline || vo->constant_rate_num == 0 || n == 0)
        return 0;
    const double target = static_cast<double>(static_cast<uint64_t>(vo->constant_rate_den) * (n - 1)) /
                          vo->constant_rate_num;
    const uint32_t count = reader->sample_count;
    const uint32_t last = reader->last_output_frame;
    double time = 0;
    bool later = last == 0 || last > count;
    if (!later) {
        if (!presentation_time(reader, timeline, last, &time))
            return 0;
        if (time == target)
            return last;
        later = time > target;
    }
    if (later) {
        for (uint32_t p = later && (last == 0 || last > count) ? count : last - 1; p >= 1; p--) {
            if (!presentation_time(reader, timeline, p, &time))
                return 0;
            if (time <= target)
                return p;
        }
        return 0;
    }
    for (uint32_t p = last + 1; p <= count; p++) {
        if (!presentation_time(reader, timeline, p, &time))
            return 0;
        if (time > target)
            return p - 1;
    }
    return count;
}
