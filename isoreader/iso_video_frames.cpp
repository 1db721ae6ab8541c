// Video frames on request: decoding on from the previous request, or seeking to a random
// access point of the target's own sample description and decoding up to the target with the
// decoder's delay allowed for, retrying from earlier points as the seek mode allows.
#include "isoreader/iso_video.h"

#include "container/core/timeline/timeline.h"
#include "reader/decode.h"
#include "reader/decoder_reserve.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Description changes met while decoding towards one frame before the request gives up: each
// reseek applies the change, so more than a few means two descriptions keep taking turns.
constexpr int MAX_ATTEMPTS = 16;
// Earlier random access points tried one by one after a failed start, then starts that step
// back by the span tried so far.
constexpr int EARLIER_POINTS = 3;
constexpr int WIDER_STEPS = 8;

uint32_t decode_number(const iso_video_reader_t *reader, uint32_t n)
{
    if (n == 0 || n > reader->sample_count)
        return 0;
    return reader->order_converter ? reader->order_converter[n] : n;
}

int description_of(isom_timeline_t *timeline, uint32_t sample, uint32_t *index)
{
    velmor_sample_t info{};
    if (!timeline || sample == 0 || timeline->get_sample_info(timeline, sample, &info) != 0)
        return -1;
    *index = info.index;
    return 0;
}

// The picture of description `index` is never reported larger than that description.
int finish_frame(iso_video_reader_t *reader, uint32_t index)
{
    iso_decoder_config_t *config = &reader->config;
    if (config->ctx && config->entries && index >= 1 && index <= config->entry_count) {
        const iso_description_entry_t &entry = config->entries[index - 1];
        if (entry.width < config->ctx->width)
            config->ctx->width = entry.width;
        if (entry.height < config->ctx->height)
            config->ctx->height = entry.height;
    }
    return 0;
}

int fail_frame(iso_video_reader_t *reader)
{
    log_message(&reader->config.sink, LOG_LEVEL_WARNING, "Couldn't read video frame.");
    return -1;
}

// Records a picture just received and whether it is the requested one.
void note_picture(iso_video_reader_t *reader, const AVFrame *frame)
{
    reader->decoded_pts = frame->pts;
    if (reader->pts_reliable && reader->target_pts != AV_NOPTS_VALUE &&
        frame->pts == reader->target_pts)
        reader->target_seen = 1;
}

// The composition time of presentation frame n, or AV_NOPTS_VALUE.
int64_t composition_time_of(iso_video_reader_t *reader, uint32_t n)
{
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    uint64_t cts = 0;
    const uint32_t s = decode_number(reader, n);
    if (!timeline || s == 0 || timeline->get_cts(timeline, s, &cts) < 0 || cts == UINT64_MAX)
        return AV_NOPTS_VALUE;
    return static_cast<int64_t>(cts);
}

// Pictures shown before the target may go undecoded where the decoder knows for certain that
// nothing refers to them (H.264 by nal_ref_idc, MPEG-1/2 B-pictures) and the target is known by
// its timestamp, so no picture has to be counted.
bool unreferenced_pictures_skippable(const iso_video_reader_t *reader, const AVCodecContext *ctx)
{
    return reader->pts_reliable && reader->target_pts != AV_NOPTS_VALUE &&
           (ctx->codec_id == AV_CODEC_ID_H264 || ctx->codec_id == AV_CODEC_ID_MPEG1VIDEO ||
            ctx->codec_id == AV_CODEC_ID_MPEG2VIDEO);
}

// Frames before the first one the decoder produces are answered with a copy of that one.
int answer_with_first_valid_frame(iso_video_reader_t *reader, AVFrame *frame)
{
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    uint32_t index = 0;
    const uint32_t first = reader->first_valid_frame ? reader->first_valid_frame : 1;
    if (!reader->first_valid_frame_copy ||
        description_of(timeline, decode_number(reader, first), &index) < 0)
        return fail_frame(reader);
    av_frame_unref(frame);
    if (av_frame_ref(frame, reader->first_valid_frame_copy) < 0)
        return fail_frame(reader);
    reader->last_output_frame = reader->sample_count + 1;
    return finish_frame(reader, index);
}

// Drains the decoder for the samples past the last one. 0 with `*got` telling whether the last
// drain gave a picture, or -1.
int drain_to(iso_video_reader_t *reader, AVFrame *frame, uint32_t *i, uint32_t end, bool *got)
{
    AVCodecContext *ctx = reader->config.ctx;
    for (; *i <= end; (*i)++) {
        av_frame_unref(frame);
        int got_frame = 0;
        AVPacket pkt;
        compat_init_packet(&pkt);
        if (decode_video_step(ctx, frame, &got_frame, &pkt) < 0) {
            log_message(&reader->config.sink, LOG_LEVEL_WARNING,
                        "Failed to decode and flush a video frame.");
            return -1;
        }
        *got = got_frame != 0;
        if (*got)
            note_picture(reader, frame);
        if (reader->target_seen) {
            (*i)++;
            break;
        }
    }
    return 0;
}

// When counting packets ends on a picture before the requested one (frame threads gave it
// back late), decodes on until the requested one comes out or a later one shows it passed.
// 0, or -1 for a decoding failure.
int decode_on_to_target(iso_video_reader_t *reader, AVFrame *frame, uint32_t *i)
{
    iso_decoder_config_t *config = &reader->config;
    // Enough for every packet a decoder can hold: reordering plus one per frame thread.
    const uint32_t limit = 2 * decoder_delay(config->ctx) + 16;
    for (uint32_t step = 0; step < limit && !reader->target_seen; step++) {
        if (reader->decoded_pts != AV_NOPTS_VALUE && reader->decoded_pts > reader->target_pts)
            return 0;
        int got_frame = 0;
        if (*i <= reader->sample_count) {
            int result = iso_decode_sample(reader, frame, &got_frame, *i);
            if (result < 0)
                return -1;
            if (result == 2 || config->update_pending)
                return 0;
            (*i)++;
            if (result == 1)
                *i = reader->sample_count + 1;
        } else {
            bool got = false;
            if (drain_to(reader, frame, i, *i, &got) < 0)
                return -1;
            if (!got)
                return 0;
        }
    }
    return 0;
}

// Sample where decoding for random access point `g` starts. An H.264 random access point that
// is a P- or B-picture (gradual refresh) is decoded from the sample before it: after a flush
// libavcodec makes no stand-ins for the missing references of a first picture of frame_num 0
// (no frame_num gap), loses its slices and yet counts the refresh as done. From the sample
// before, it fills the gap. Only within the description the decoder is open for.
uint32_t decode_start(iso_video_reader_t *reader, uint32_t g)
{
    const iso_decoder_config_t *config = &reader->config;
    if (g <= 1 || !config->ctx || config->ctx->codec_id != AV_CODEC_ID_H264 ||
        config->update_pending)
        return g;
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    uint32_t index = 0, before = 0;
    if (description_of(timeline, g, &index) < 0 || description_of(timeline, g - 1, &before) < 0 ||
        index != config->active_index || before != index)
        return g;
    velmor_sample_t *sample = timeline->get_sample(timeline, g);
    if (!sample)
        return g;
    const bool predicted =
        sample->data && sample->length <= INT32_MAX &&
        h264_predicted_access_unit(config->ctx, sample->data, static_cast<int>(sample->length));
    free(sample->data);
    free(sample);
    return predicted ? g - 1 : g;
}

// Decodes sample i of a seek to random access point `rap`. The sample before the point
// (decode_start) gives no picture that is output: its errors do not count, and the random
// access point stays the one sought.
int decode_seek_sample(iso_video_reader_t *reader, AVFrame *frame, int *got, uint32_t i,
                       uint32_t rap)
{
    const int result = iso_decode_sample(reader, frame, got, i);
    if (i >= rap)
        return result;
    reader->last_random_access_point = rap;
    return result < 0 ? 0 : result;
}

// The target's own sample (decode order) where a seek from `start` may drain the decoder there
// for presentation frame n, else 0: the target is known by its timestamp, the decoder holds
// pictures back on frame threads, and every sample from `start` to the target's own is of the
// description the decoder is open for, so no change applies on the way. Not after a drain that
// lost its target.
uint32_t target_drain_sample(iso_video_reader_t *reader, uint32_t n, uint32_t start)
{
    const iso_decoder_config_t *config = &reader->config;
    if (reader->drain_failed || !reader->pts_reliable || reader->target_pts == AV_NOPTS_VALUE ||
        config->update_pending || !config->ctx || frame_thread_delay(config->ctx) == 0)
        return 0;
    const uint32_t own = decode_number(reader, n);
    if (own == 0 || start == 0 || start > own)
        return 0;
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    for (uint32_t k = start; k <= own; k++) {
        uint32_t index = 0;
        if (description_of(timeline, k, &index) < 0 || index != config->active_index)
            return 0;
    }
    return own;
}

// Whether sample `s` is shown after the target.
bool shown_after_target(const iso_video_reader_t *reader, isom_timeline_t *timeline, uint32_t s)
{
    uint64_t cts = 0;
    return timeline && timeline->get_cts(timeline, s, &cts) >= 0 && cts != UINT64_MAX &&
           static_cast<int64_t>(cts) > reader->target_pts;
}

// H.264 under frame threads, after the target's own sample (`own`, decoded from `start`): the
// samples that make the decoder show the target (it holds has_b_frames pictures shown after it
// before it shows it, and goes on past the target's place), all of the description the decoder
// is open for, then access unit delimiters until it comes out (push_h264_delimiters). The
// delimiters take the frame threads' turns without a picture's work and leave the decoder as
// the last picture did, so a request going forward goes on from it. The next sample to decode,
// or 0 when the target did not come out so (a reorder delay the decoder learns on the way, a
// sample it refused): the caller drains.
uint32_t push_to_target(iso_video_reader_t *reader, AVFrame *frame, uint32_t n, uint32_t start,
                        uint32_t own)
{
    iso_decoder_config_t *config = &reader->config;
    AVCodecContext *ctx = config->ctx;
    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    const uint32_t reorder = ctx->has_b_frames > 0 ? static_cast<uint32_t>(ctx->has_b_frames) : 0;
    uint32_t shown_after = 0;
    for (uint32_t k = start; k <= own; k++)
        shown_after += shown_after_target(reader, timeline, k);
    uint32_t i = own + 1;
    for (; shown_after < reorder || i <= n; i++) {
        uint32_t index = 0;
        if (i > reader->sample_count || description_of(timeline, i, &index) < 0 ||
            index != config->active_index)
            return 0;
        shown_after += shown_after_target(reader, timeline, i);
        int got = 0;
        if (iso_decode_sample(reader, frame, &got, i) != 0 || config->update_pending)
            return 0;
        if (reader->target_seen)
            return i + 1;
    }
    auto picture = [](void *arg, AVFrame *out) {
        iso_video_reader_t *r = static_cast<iso_video_reader_t *>(arg);
        note_picture(r, out);
        return r->target_seen != 0;
    };
    return push_h264_delimiters(ctx, frame, picture, reader) ? i : 0;
}

// Samples from `start` up to the target's own (`own`), then the target is drawn out at once:
// with frame threads it would otherwise come out only after thread_count - 1 more samples,
// decoded for nothing when the next request seeks again (and waited for by its seek, see
// decoder_reserve_wait_retired). H.264 is pushed through (push_to_target) and can go on; other
// decoders are drained and cannot (`decoder_drained`): the next request seeks. `start` is
// random access point `rap` or the sample before it (decode_start).
// The next sample to decode, or 0 when the target did not come out.
uint32_t drain_at_target(iso_video_reader_t *reader, AVFrame *frame, uint32_t n, uint32_t start,
                         uint32_t rap, uint32_t own, int ignore_errors)
{
    iso_decoder_config_t *config = &reader->config;
    config->delay_count = 0;
    int64_t rap_pts = 0;
    for (uint32_t i = start; i <= own; i++) {
        int got = 0;
        const int result = decode_seek_sample(reader, frame, &got, i, rap);
        if (i - start + 1 == PACKETS_BEFORE_RETIRED_WAIT)
            decoder_reserve_wait_retired(config->reserve);
        if (i == reader->last_random_access_point)
            rap_pts = frame->pts;
        // Leading pictures before the random access point may fail to decode.
        if ((result < 0 && frame->pts >= rap_pts && !ignore_errors) || result > 0 ||
            config->update_pending)
            return 0;
        // A decoder without delay of its own (VP9) drains only what its frame threads hold, and
        // loses a picture there unless every picture ready is taken before the next sample.
        const bool own_delay = config->ctx->codec->capabilities & AV_CODEC_CAP_DELAY;
        while (got && !reader->target_seen && !own_delay) {
            av_frame_unref(frame);
            if (decode_video_step(config->ctx, frame, &got, nullptr) < 0)
                return 0;
            if (got)
                note_picture(reader, frame);
        }
        if (reader->target_seen)
            return i + 1; // out before the drain: the decoder goes on
    }
    if (config->ctx->codec_id == AV_CODEC_ID_H264) {
        if (const uint32_t next = push_to_target(reader, frame, n, start, own))
            return next;
        if (reader->decoded_pts != AV_NOPTS_VALUE && reader->decoded_pts > reader->target_pts)
            return 0; // a picture after the target came out first
    }
    reader->decoder_drained = 1;
    // Each sample sent gives at most one picture; the drain ends with the last.
    for (uint64_t step = 0; step <= static_cast<uint64_t>(own - start) + 16; step++) {
        av_frame_unref(frame);
        int got = 0;
        AVPacket pkt;
        compat_init_packet(&pkt);
        if (decode_video_step(config->ctx, frame, &got, &pkt) < 0 || !got)
            return 0;
        note_picture(reader, frame);
        if (reader->target_seen)
            return own + 1;
    }
    return 0;
}

} // namespace

int iso_decode_sample(iso_video_reader_t *reader, AVFrame *frame, int *got_frame, uint32_t i)
{
    iso_decoder_config_t *config = &reader->config;
    *got_frame = 0;
    AVPacket pkt;
    int result = iso_read_sample(reader->root, reader->track_id, i, config, &pkt);
    if (result != 0)
        return result;
    if (pkt.flags) {
        reader->last_random_access_point = i;
        pkt.flags = AV_PKT_FLAG_KEY;
    }
    av_frame_unref(frame);
    if (config->ctx && unreferenced_pictures_skippable(reader, config->ctx)) {
        // A picture shown before the target is never output; when no other picture refers to
        // it the decoder drops it unread, or it is not sent at all (decoder_drops_packet).
        config->ctx->skip_frame = pkt.pts != AV_NOPTS_VALUE && pkt.pts < reader->target_pts
                                      ? AVDISCARD_NONREF
                                      : AVDISCARD_DEFAULT;
    }
    int ret = -1;
    if (config->ctx)
        ret = decoder_drops_packet(config->ctx, &pkt)
                  ? 0
                  : decode_video_step(config->ctx, frame, got_frame, &pkt);
    if (*got_frame)
        note_picture(reader, frame);
    // The requested picture keeps its own timestamp; any other takes the packet's.
    if (!(*got_frame && reader->target_seen))
        frame->pts = pkt.pts;
    if (ret < 0) {
        log_message(&config->sink, LOG_LEVEL_WARNING, "Failed to decode a video frame.");
        return -1;
    }
    return 0;
}

int iso_find_random_access_point(iso_video_reader_t *reader, uint32_t n, uint32_t hint,
                                 uint32_t *start)
{
    const uint32_t target = hint ? hint : decode_number(reader, n);
    uint32_t rap = 1, flags = 0, leading = 0, distance = 0;
    if (target != 0 &&
        velmor_find_closest_rap(reader->root, reader->track_id, target, &rap, &flags, &leading,
                                &distance) < 0) {
        rap = 1;
        flags = leading = distance = 0;
    }
    // The search answers with the next random access point when none lies at or before the
    // target; decoding from there never reaches the target, so it starts from the first sample.
    if (target == 0 || rap > target) {
        rap = 1;
        flags = leading = distance = 0;
    }
    const int roll = (flags & VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_ROLL) ? 1 : 0;
    uint32_t subtracted = 0;
    if ((roll || (leading && target >= rap && target - rap <= leading)) && rap > distance) {
        rap -= distance;
        subtracted = distance;
    }
    *start = rap;

    isom_timeline_t *timeline = isom_find_timeline(reader->root, reader->track_id);
    const uint32_t own = decode_number(reader, n);
    uint32_t own_index = 0, start_index = 0;
    if (description_of(timeline, own, &own_index) < 0 ||
        description_of(timeline, rap, &start_index) < 0) {
        *start = reader->last_random_access_point ? reader->last_random_access_point : 1;
        return 0;
    }
    if (own_index == start_index)
        return roll;
    // Start inside the run of the target's own description: at the nearest sample of another
    // description below the target, give back the distance when that keeps the start in the
    // run, else start just after that sample.
    for (uint32_t k = own - 1; k >= 1; k--) {
        uint32_t index = 0;
        if (description_of(timeline, k, &index) < 0) {
            *start = reader->last_random_access_point ? reader->last_random_access_point : 1;
            return 0;
        }
        if (index == own_index)
            continue;
        *start = subtracted && rap + subtracted > k ? rap + subtracted : k + 1;
        break;
    }
    return roll;
}

namespace {

// Random access points claimed by a table that marks every sample (or every fragment's first
// one) can each fail to decode: the next start lies at least the span from the failed start
// to the target before it, so a few steps reach a real one far back. False when no earlier
// start is found.
bool step_back_wider(iso_video_reader_t *reader, uint32_t n, uint32_t *start, int *roll)
{
    const uint32_t own = decode_number(reader, n);
    const uint32_t span = own > *start ? own - *start : 1;
    uint32_t earlier = *start;
    const int earlier_roll =
        iso_find_random_access_point(reader, n, *start > span ? *start - span : 1, &earlier);
    if (earlier >= *start)
        return false;
    *start = earlier;
    *roll = earlier_roll;
    return true;
}

} // namespace

uint32_t iso_seek_video(iso_video_reader_t *reader, AVFrame *frame, uint32_t n, uint32_t start,
                        int ignore_errors, bool drain)
{
    iso_decoder_config_t *config = &reader->config;
    reader->decoder_drained = 0;
    const uint32_t rap = reader->last_random_access_point;
    if (config->update_pending)
        iso_apply_config(reader->root, reader->track_id, config);
    else
        iso_reset_decoder(config);
    if (config->error || !config->ctx)
        return 0;
    // `start` stays the random access point; decoding may begin before it.
    const uint32_t s = decode_start(reader, start);
    if (const uint32_t own = drain ? target_drain_sample(reader, n, s) : 0) {
        const uint32_t next = drain_at_target(reader, frame, n, s, start, own, ignore_errors);
        if (next != 0)
            return next;
        // The usual decode from the same start. H.264 from a random access point that is no IDR
        // picture gives a picture decoded before the first one came out only when decoding goes
        // on, not at a drain.
        reader->drain_failed = 1;
        reader->target_seen = 0;
        reader->decoded_pts = AV_NOPTS_VALUE;
        reader->last_random_access_point = rap;
        return iso_seek_video(reader, frame, n, start, ignore_errors, false);
    }
    uint64_t delay = decoder_delay(config->ctx);
    uint64_t end = static_cast<uint64_t>(n) + delay;
    int64_t rap_pts = 0;
    bool produced = false;
    uint32_t i = s;
    for (; i < end; i++) {
        if (config->queued_index == config->active_index)
            config->delay_count = static_cast<uint32_t>(std::min<uint64_t>(delay, i - s));
        int got = 0;
        int result = decode_seek_sample(reader, frame, &got, i, start);
        if (i - s + 1 == PACKETS_BEFORE_RETIRED_WAIT)
            decoder_reserve_wait_retired(config->reserve);
        if (got) {
            produced = true;
            if (config->delay_count < delay) {
                end -= delay - config->delay_count;
                delay = config->delay_count;
            }
        } else if (produced) {
            delay++;
            end++;
        }
        if (i == reader->last_random_access_point)
            rap_pts = frame->pts;
        if (result < 0) {
            // Leading pictures before the random access point may fail to decode.
            if (frame->pts >= rap_pts && !ignore_errors) {
                log_message(&config->sink, LOG_LEVEL_WARNING, "Failed to decode a video frame.");
                return 0;
            }
        } else if (result > 0 || config->update_pending) {
            // The track ends, or a sample of another description waits: the caller starts
            // again for it (the reader only hands over empty packets until then).
            break;
        }
        if (reader->target_seen) {
            i++;
            break;
        }
    }
    if (config->queued_index == config->active_index)
        config->delay_count = static_cast<uint32_t>(std::min<uint64_t>(delay, i - s));
    return i;
}

int iso_decode_frame(iso_video_reader_t *reader, AVFrame *frame, uint32_t n)
{
    iso_decoder_config_t *config = &reader->config;
    const uint32_t count = reader->sample_count;
    if (count == 0 || !config->ctx)
        return fail_frame(reader);
    n = std::clamp<uint32_t>(n, 1, count);
    if (n < reader->first_valid_frame || count == 1)
        return answer_with_first_valid_frame(reader, frame);

    reader->target_seen = 0;
    reader->target_pts = composition_time_of(reader, n);
    reader->decoded_pts = AV_NOPTS_VALUE;
    const uint32_t last = reader->last_output_frame;
    uint32_t mode = reader->seek_mode;
    uint32_t start = reader->last_random_access_point;
    int roll = 0;
    int retries = 0;
    uint32_t i;
    bool forward = last < n && n <= static_cast<uint64_t>(last) + reader->seek_threshold;
    if (!forward) {
        roll = iso_find_random_access_point(reader, n, 0, &start);
        forward = start == reader->last_random_access_point && last < n;
    }
    // A drained decoder cannot go on: a request forward from it seeks, but stays a forward one.
    if (forward && !reader->decoder_drained) {
        roll = 0;
        i = last + 1 + config->delay_count;
    } else {
        if (forward)
            roll = iso_find_random_access_point(reader, n, 0, &start);
        reader->last_random_access_point = start;
        // A seek after a seek: the next request most likely seeks too.
        const bool drain = !forward && reader->sought_last;
        i = iso_seek_video(reader, frame, n, start, roll || mode != 0, drain);
    }
    reader->sought_last = !forward;

    for (int attempt = 0; attempt < MAX_ATTEMPTS; attempt++) {
        if (i != 0 && !config->update_pending) {
            uint64_t end = static_cast<uint64_t>(n) + config->delay_count;
            // Only a picture decoded for this request counts: a start beyond the target's place
            // leaves the frame holding an earlier request's picture.
            bool got = false;
            bool failed = false;
            bool ended = false; // no sample i: the track ends here (or its data does)
            while (i <= end && !reader->target_seen) {
                int got_frame = 0;
                int result = iso_decode_sample(reader, frame, &got_frame, i);
                if (result < 0) {
                    failed = true;
                    break;
                }
                if (result == 1) {
                    ended = true;
                    break;
                }
                i++;
                got = got_frame != 0;
                if (config->update_pending)
                    break;
                if (!got_frame) {
                    config->delay_count++;
                    end++;
                }
            }
            if (!failed && !reader->target_seen && (i > count || ended) && !config->update_pending &&
                decoder_delay(config->ctx) != 0)
                failed = drain_to(reader, frame, &i,
                                  static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)),
                                  &got) < 0;
            const bool checked = reader->pts_reliable && reader->target_pts != AV_NOPTS_VALUE;
            if (!failed && checked && !reader->target_seen && got && i > end &&
                !config->update_pending)
                failed = decode_on_to_target(reader, frame, &i) < 0;
            // Only a picture that came out after decoding up to the target's place is the
            // target, and where timestamps tell, only the picture with its timestamp.
            if (!failed && (checked ? reader->target_seen != 0 : got && i > end)) {
                reader->last_output_frame = n;
                // The packets sent beyond the target, for decoding on at the next request.
                config->delay_count = i > n ? i - 1 - n : 0;
                return finish_frame(reader, config->active_index);
            }
        }
        if (!config->update_pending) {
            if (config->error || mode == 2)
                return fail_frame(reader);
            retries++;
            if (retries <= EARLIER_POINTS && start > 1) {
                uint32_t earlier = start;
                roll = iso_find_random_access_point(reader, n, start - 1, &earlier);
                if (earlier == reader->last_random_access_point)
                    return fail_frame(reader);
                reader->last_random_access_point = start = earlier;
            } else if (retries <= EARLIER_POINTS + WIDER_STEPS && start > 1 &&
                       step_back_wider(reader, n, &start, &roll)) {
                reader->last_random_access_point = start;
            } else {
                if (mode == 1)
                    return fail_frame(reader);
                mode = 2; // one more attempt with decoding errors ignored
            }
        } else {
            // A description change: start again from a point chosen for the target.
            roll = iso_find_random_access_point(reader, n, 0, &start);
            reader->last_random_access_point = start;
        }
        i = iso_seek_video(reader, frame, n, start, roll || mode != 0, false);
        reader->sought_last = 1;
    }
    return fail_frame(reader);
}

int iso_read_video_frame(iso_video_reader_t *reader, video_output_t *vo, uint32_t frame_number)
{
    uint32_t n = frame_number;
    if (vo->constant_rate) {
        n = iso_map_cfr_frame(reader, vo, n);
        if (n == 0)
            return -1;
    }
    if (n == reader->last_output_frame)
        return 1;
    if (iso_decode_frame(reader, reader->frame, n) < 0)
        return -1;
    return update_scaler_if_needed(vo, &reader->config.sink, reader->frame) < 0 ? -1 : 0;
}

void iso_free_video_reader(iso_video_reader_t *reader)
{
    if (!reader)
        return;
    free(reader->order_converter);
    av_frame_free(&reader->frame);
    av_frame_free(&reader->first_valid_frame_copy);
    iso_cleanup_config(&reader->config);
    free(reader);
}
