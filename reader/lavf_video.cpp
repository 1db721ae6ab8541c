#include "reader/lavf_video.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "reader/decode.h"
#include "reader/decoder_reserve.h"
#include "reader/demuxer_prefetch.h"
#include "reader/picture_pool.h"
#include "reader/lavf_stream.h"
#include "reader/media_input.h"
#include "reader/timestamps.h"
#include "reader/utils.h"

static const char FRAME_UNOBTAINABLE[] = "Couldn't get the requested video frame.";

// ---------------------------------------------------------------------------------------------
// Small helpers

static AVStream *video_stream(const lavf_stream_reader_t *vr)
{
    if (!vr->format_ctx || vr->stream_index < 0 ||
        static_cast<unsigned>(vr->stream_index) >= vr->format_ctx->nb_streams)
        return nullptr;
    return vr->format_ctx->streams[vr->stream_index];
}

// List entry at position `n`; null outside the list.
static const video_frame_entry_t *list_entry(const lavf_stream_reader_t *vr, int64_t n)
{
    if (!vr->frame_list.video || n < 1 || n > vr->frame_count)
        return nullptr;
    return &vr->frame_list.video[n];
}

// List position of decode number `i` (0 outside the list).
static uint32_t list_position(const lavf_stream_reader_t *vr, uint32_t i)
{
    if (i < 1 || i > vr->frame_count)
        return 0;
    return vr->video.order_converter ? vr->video.order_converter[i] : i;
}

static const video_frame_entry_t *decode_entry(const lavf_stream_reader_t *vr, uint32_t i)
{
    return list_entry(vr, list_position(vr, i));
}

// List position `n` is a single field picture.
static bool is_field(const lavf_stream_reader_t *vr, int64_t n)
{
    const video_frame_entry_t *e = list_entry(vr, n);
    return e && e->repeat == 0;
}

// Decode number `i` carries a single field picture.
static bool is_field_packet(const lavf_stream_reader_t *vr, uint32_t i)
{
    const video_frame_entry_t *e = decode_entry(vr, i);
    return e && e->repeat == 0;
}

// The delay of a stream coded in fields: both fields of every held-back frame.
static uint32_t field_decoder_delay(const AVCodecContext *ctx)
{
    return 2 * static_cast<uint32_t>(std::max(ctx->has_b_frames, 0)) + 1 + frame_thread_delay(ctx);
}

// The packet of decode number `i` tells the decoder which list position it carries.
static void tag_packet(const lavf_stream_reader_t *vr, AVPacket *pkt, uint32_t i)
{
    if (vr->video.order_converter) {
        uint32_t position = list_position(vr, i);
        pkt->pts = position ? position : AV_NOPTS_VALUE;
        pkt->dts = i;
    } else if (vr->seek_base & TS_DTS_USABLE) {
        pkt->pts = i;
        pkt->dts = i;
    } else {
        pkt->pts = AV_NOPTS_VALUE;
        pkt->dts = AV_NOPTS_VALUE;
    }
}

// Packets carry their list positions through the decoder.
static bool packets_tagged(const lavf_stream_reader_t *vr)
{
    return vr->video.order_converter || (vr->seek_base & TS_DTS_USABLE);
}

// Random access point for list position `n`: the key frame at or before its decode number, one
// further back for a picture shown before its key frame.
static uint32_t find_rap(const lavf_stream_reader_t *vr, uint32_t n)
{
    const video_frame_entry_t *e = list_entry(vr, n);
    if (!e || !vr->video.keyframe_list)
        return 1;
    bool pass_one = (e->flags & VFRAME_BEFORE_KEY) != 0;
    for (uint32_t i = std::min(e->number, vr->frame_count); i > 0; i--) {
        if (!vr->video.keyframe_list[i])
            continue;
        if (pass_one) {
            pass_one = false;
            continue;
        }
        return i;
    }
    return 1;
}

// The random access point before decode number `g`, for a retry.
static uint32_t earlier_rap(const lavf_stream_reader_t *vr, uint32_t g)
{
    if (!vr->video.keyframe_list)
        return 1;
    for (uint32_t i = std::min(g - 1, vr->frame_count); i > 0; i--)
        if (vr->video.keyframe_list[i])
            return i;
    return 1;
}

// Decode number where decoding for random access point `g` starts. An H.264 random access point
// that is a P- or B-picture (gradual refresh) is decoded from the packet before it: after a
// flush libavcodec makes no stand-ins for the missing references of a first picture of
// frame_num 0 (no frame_num gap), loses its slices and yet counts the refresh as done. From the
// packet before, it fills the gap. (Not across a change of parameter sets.)
static uint32_t decode_start(const lavf_stream_reader_t *vr, uint32_t g)
{
    const video_frame_entry_t *e = decode_entry(vr, g);
    const video_frame_entry_t *before = decode_entry(vr, g - 1);
    if (!e || !before || !vr->codec_ctx || vr->codec_ctx->codec_id != AV_CODEC_ID_H264 ||
        (e->pict_type != AV_PICTURE_TYPE_P && e->pict_type != AV_PICTURE_TYPE_B) ||
        before->extradata_index != e->extradata_index)
        return g;
    return g - 1;
}

int lavf_field_order(const lavf_stream_reader_t *vr, const AVFrame *frame, uint32_t n)
{
    const video_frame_entry_t *e = list_entry(vr, n);
    if (!e)
        return 0;
    if (frame->top_field_first)
        return e->field == 1 ? 1 : e->field == 2 ? 2 : 0;
    return e->field == 1 ? 2 : e->field == 2 ? 1 : 0;
}

int lavf_reuse_held_frame(lavf_stream_reader_t *vr, AVFrame *frame)
{
    AVFrame *held = vr->video.held_frame;
    if (frame == held)
        return 0;
    av_frame_unref(frame);
    if (!held)
        return -1;
    return av_frame_ref(frame, held);
}

int64_t lavf_seek_timestamp(const lavf_stream_reader_t *vr, uint32_t g)
{
    const video_frame_entry_t *e = decode_entry(vr, g);
    if (!e)
        return g;
    if (vr->seek_base & TS_POS_USABLE)
        return e->pos;
    if (vr->seek_base & TS_PTS_USABLE)
        return e->pts;
    if (vr->seek_base & TS_DTS_USABLE)
        return e->dts;
    return e->number;
}

// Positions the demuxer at `ts` with the reader's seek flags, else at any packet there.
static void seek_video_stream(lavf_stream_reader_t *vr, int64_t ts)
{
    if (av_seek_frame(vr->format_ctx, vr->stream_index, ts, vr->seek_flags) < 0)
        av_seek_frame(vr->format_ctx, vr->stream_index, ts, vr->seek_flags | AVSEEK_FLAG_ANY);
}

// ---------------------------------------------------------------------------------------------
// Opening

static void release_lists(lavf_stream_reader_t *vr)
{
    av_freep(&vr->index_entries);
    vr->index_entries_count = 0;
    free(vr->frame_list.video);
    vr->frame_list.video = nullptr;
    vr->frame_count = 0;
    free(vr->video.order_converter);
    vr->video.order_converter = nullptr;
    free(vr->video.keyframe_list);
    vr->video.keyframe_list = nullptr;
}

int lavf_open_for_decoding(const char *path, lavf_stream_reader_t *vr, int thread_count)
{
    AVStream *st = nullptr;
    const char *fatal = nullptr;
    bool demuxer_ready;
    if (vr->stream_index < 0 || vr->frame_count == 0 || !vr->frame_list.video)
        goto fail;
    // An index pass of this same creation may have left its demuxer, or the reading of its
    // index file opened one (see open_or_build_index).
    if (!vr->format_ctx)
        vr->format_ctx = demuxer_prefetch_take(&vr->video.demuxer_prefetch);
    demuxer_prefetch_cancel(&vr->video.demuxer_prefetch);
    demuxer_ready = vr->format_ctx != nullptr;
    if (!vr->format_ctx && open_media_input(&vr->format_ctx, path) < 0) {
        fatal = "Failed to avformat_open_input.";
        goto fail;
    }
    if (!demuxer_ready && avformat_find_stream_info(vr->format_ctx, nullptr) < 0) {
        fatal = "Failed to avformat_find_stream_info.";
        goto fail;
    }
    // The index may name a stream this file no longer has.
    st = video_stream(vr);
    if (!st || st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        goto fail;
    // The few pictures decoded while opening need no frame threads, each of which would hold
    // picture buffers: every seek reopens the decoder, and the first gives it its threads.
    if (open_decoder_for_stream(&vr->codec_ctx, st->codecpar, vr->preferred_decoders, 1, 1) < 0)
        goto fail;
    vr->video.threads_deferred = thread_count != 1;
    vr->video.decoding_threads = thread_count;
    return 0;
fail:
    release_lists(vr);
    if (vr->format_ctx)
        close_media_input(&vr->format_ctx);
    // Shown last: a Fatal line may not return.
    if (fatal)
        log_message(&vr->log_sink, LOG_LEVEL_FATAL, "%s", fatal);
    return -1;
}

static uint64_t gcd_u64(uint64_t a, uint64_t b)
{
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Timestamps rounded to the time base (Matroska's milliseconds) measure a span of `frames`
// to within two ticks (the span's end is extrapolated from the last two timestamps): a stream
// rate whose frames fill the measured span as closely is the rate they were made at.
static bool stream_rate_fits_span(const lavf_stream_reader_t *vr, AVRational rate, uint32_t frames)
{
    const AVRational tb = vr->time_base;
    if (rate.num <= 0 || rate.den <= 0 || tb.num <= 0 || tb.den <= 0 || frames == 0)
        return false;
    const double tick = static_cast<double>(tb.num) / tb.den;
    const double measured = static_cast<double>(vr->video.stream_duration) * tick;
    const double expected = static_cast<double>(frames) * rate.den / rate.num;
    return std::fabs(expected - measured) <= 2 * tick;
}

void lavf_frame_rate(const lavf_source_t *src, const lavf_stream_reader_t *vr,
                     const video_output_t *vo, uint64_t *num, uint64_t *den)
{
    if (vo->constant_rate) {
        *num = vo->constant_rate_num;
        *den = vo->constant_rate_den;
        return;
    }
    AVStream *st = video_stream(vr);
    AVRational avg = st ? st->avg_frame_rate : AVRational{0, 1};
    auto use_average = [&]() {
        *num = avg.num > 0 ? static_cast<uint64_t>(avg.num) : 0;
        *den = avg.den > 0 ? static_cast<uint64_t>(avg.den) : 0;
    };
    const AVRational fd = vr->video.frame_duration;
    if (vr->frame_count == 1 || src->raw_demuxer || fd.num <= 0 || fd.den <= 0 ||
        ((src->format_flags & AVFMT_TS_DISCONT) && !(vr->seek_base & TS_DTS_USABLE)) ||
        !(vr->seek_base & (TS_DTS_USABLE | TS_PTS_USABLE | TS_PTS_MADE))) {
        use_average();
        return;
    }
    uint64_t g = gcd_u64(static_cast<uint64_t>(fd.num), static_cast<uint64_t>(fd.den));
    uint64_t a = static_cast<uint64_t>(fd.num) / g;
    uint64_t b = static_cast<uint64_t>(fd.den) / g;
    int64_t span = vr->time_base.num > 0 && vr->video.stream_duration > 0
                       ? static_cast<int64_t>(vr->time_base.num) * vr->video.stream_duration /
                             static_cast<int64_t>(g)
                       : 0;
    uint32_t frames = vo->frame_count - (vo->lone_field_shift != 0 && vo->frame_count ? 1 : 0);
    if (span <= 0) {
        use_average();
        return;
    }
    double rate = static_cast<double>(b) / static_cast<double>(span) * frames;
    if (!vr->video.strict_cfr && stream_rate_fits_span(vr, avg, frames)) {
        use_average();
        return;
    }
    const AVRational rounded = vr->video.rounded_rate;
    if (!vr->video.strict_cfr && rounded.num > 0 && rounded.den > 0) {
        *num = static_cast<uint64_t>(rounded.num);
        *den = static_cast<uint64_t>(rounded.den);
        return;
    }
    if (!vr->video.strict_cfr && approximate_rate(rate, num, den, a))
        return;
    if (a <= INT32_MAX) {
        uint64_t n = static_cast<uint64_t>(a * rate + 0.5);
        if (n <= INT32_MAX && n != 0 && a != 0) {
            uint64_t r = gcd_u64(n, a);
            *num = n / r;
            *den = a / r;
            return;
        }
        if (n == 0) {
            if (avg.num == 0 || avg.den == 0) {
                *num = 1;
                *den = 1;
            } else {
                use_average();
            }
            return;
        }
    }
    use_average();
}

// ---------------------------------------------------------------------------------------------
// Decoding steps

int lavf_decode_packet(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t *number, uint32_t g,
                       int *got_picture, int64_t *packet_tag)
{
    lavf_video_tail_t *v = &vr->video;
    AVPacket *pkt = &v->packet;
    *got_picture = 0;
    *packet_tag = AV_NOPTS_VALUE;
    uint32_t i = *number;
    // The index ends the stream: a packet after its last frame (the damaged tail of a file cut
    // inside a packet) is not fed; the decoder is drained instead.
    if (i > vr->frame_count)
        return 1;
    if (lavf_read_stream_packet(vr->format_ctx, vr->stream_index, pkt))
        return 1;
    bool landed = false;
    if (i == g && (vr->seek_flags & AVSEEK_FLAG_BYTE) && !(pkt->flags & AV_PKT_FLAG_KEY) &&
        v->keyframe_list && v->keyframe_list[i]) {
        // After a seek by position the parser may first hand over the tail of the picture
        // before the landing, carrying the key frame's timestamps and position: the key
        // frame is the packet after it.
        if (lavf_read_stream_packet(vr->format_ctx, vr->stream_index, pkt))
            return 1;
        if (!(pkt->flags & AV_PKT_FLAG_KEY))
            return -2;
        landed = true;
    }
    // The landing packet is told by its DTS (its PTS where the list's DTS are the container's
    // PTS), else by its position: a demuxer may give the first packets of a stream no DTS,
    // after a seek as at the start (NUT with B-pictures, which also lands a key frame early).
    const int64_t pkt_dts = (vr->seek_base & TS_DTS_FROM_PTS) ? pkt->pts : pkt->dts;
    const bool by_dts = (vr->seek_base & TS_DTS_USABLE) && pkt_dts != AV_NOPTS_VALUE;
    const bool by_pos = (vr->seek_base & TS_POS_ORDERED) && (by_dts || pkt->pos != -1);
    if (!landed && i == g && (by_dts || by_pos)) {
        const video_frame_entry_t *expected = decode_entry(vr, i);
        if (expected && (!by_dts || expected->dts != pkt_dts) &&
            (!by_pos || expected->pos != pkt->pos)) {
            if (by_dts ? pkt_dts > expected->dts : pkt->pos > expected->pos)
                return -2;
            // The demuxer landed early: find the packet's decode number and drop up to `i`.
            uint32_t j = 0;
            for (uint32_t m = i - 1; m >= 1; m--) {
                const video_frame_entry_t *e = decode_entry(vr, m);
                if (e && ((by_dts && e->dts == pkt_dts) || (by_pos && e->pos == pkt->pos))) {
                    j = m;
                    break;
                }
            }
            if (j == 0)
                return -2;
            for (uint32_t m = j; m < i; m++) {
                if (lavf_read_stream_packet(vr->format_ctx, vr->stream_index, pkt))
                    return 1;
                if (pkt->flags & AV_PKT_FLAG_KEY)
                    v->last_rap_number = m + 1;
            }
        }
    }
    if (i == g && !packet_may_start_decoding(vr->codec_ctx, pkt))
        return -2;
    if (pkt->flags & AV_PKT_FLAG_KEY)
        v->last_rap_number = i;
    av_frame_unref(v->decode_frame);
    if (v->skip_unreferenced) {
        // A picture shown before the target is never output; when no other picture refers to
        // it the decoder drops it unread, or it is not sent at all (decoder_drops_packet).
        const uint32_t position = list_position(vr, i);
        vr->codec_ctx->skip_frame = position != 0 && position < v->decode_target
                                        ? AVDISCARD_NONREF
                                        : AVDISCARD_DEFAULT;
    }
    tag_packet(vr, pkt, i);
    *packet_tag = pkt->pts;
    int got = 0;
    int ret = decoder_drops_packet(vr->codec_ctx, pkt)
                  ? 0
                  : decode_video_step(vr->codec_ctx, v->decode_frame, &got, pkt);
    v->last_decoded_number = i;
    if (got) {
        av_frame_unref(frame);
        av_frame_move_ref(frame, v->decode_frame);
        v->last_picture_frame = frame;
        *got_picture = 1;
    }
    if (ret < 0) {
        log_message(&vr->log_sink, LOG_LEVEL_ERROR, "Failed to decode a video frame.");
        return -1;
    }
    return 0;
}

static bool is_soft_error(int ret)
{
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF;
}

// Decodes the video packets of the current variant from `start` on until the context knows the
// picture size and format.
static void learn_video_params(lavf_stream_reader_t *r, uint32_t start, int64_t seek_timestamp,
                               AVFrame *frame)
{
    AVFormatContext *fmt = r->format_ctx;
    AVCodecContext *ctx = r->codec_ctx;
    AVPacket *pkt = &r->video.packet;
    if (av_seek_frame(fmt, r->stream_index, seek_timestamp, r->seek_flags) < 0)
        av_seek_frame(fmt, r->stream_index, seek_timestamp, r->seek_flags | AVSEEK_FLAG_ANY);
    for (uint32_t i = start; i <= r->frame_count && lavf_entry_variant(r, i, true) == r->extradata.current;
         i++) {
        if (lavf_read_stream_packet(fmt, r->stream_index, pkt))
            break;
        av_frame_unref(frame);
        int ret = avcodec_send_packet(ctx, pkt);
        if (ret >= 0 || is_soft_error(ret))
            avcodec_receive_frame(ctx, frame);
        if (ctx->width && ctx->height && ctx->pix_fmt != AV_PIX_FMT_NONE)
            break;
    }
    av_packet_unref(pkt);
    av_frame_free(&frame);
}

enum push_result_t { PUSH_OUT, PUSH_LOST, PUSH_DRAIN };

// H.264 under frame threads, after the target's packet (decode number `*i` - 1): the pictures
// that make the decoder show the target (it holds has_b_frames pictures shown after it before
// it shows it, and goes on past the target's place), then access unit delimiters until it comes
// out. The delimiters take the frame threads' turns without a picture's work and leave the
// decoder as the last picture did, so a request going forward goes on from it. PUSH_DRAIN when
// the target did not come out so (a reorder delay the decoder learns on the way, a packet it
// refused): the caller drains.
static push_result_t push_to_target(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t n,
                                    uint32_t g, uint32_t *i, uint32_t *packets_before_wait)
{
    lavf_video_tail_t *v = &vr->video;
    AVCodecContext *ctx = vr->codec_ctx;
    const uint32_t reorder = ctx->has_b_frames > 0 ? static_cast<uint32_t>(ctx->has_b_frames) : 0;
    uint32_t shown_after = 0;
    for (uint32_t m = g; m < *i; m++)
        shown_after += list_position(vr, m) > n;
    for (; shown_after < reorder || *i <= n; ++*i) {
        if (*i > vr->frame_count)
            return PUSH_DRAIN;
        shown_after += list_position(vr, *i) > n;
        int got = 0;
        int64_t packet_tag = AV_NOPTS_VALUE;
        int ret = lavf_decode_packet(vr, frame, i, g, &got, &packet_tag);
        if (*packets_before_wait > 0 && --*packets_before_wait == 0)
            decoder_reserve_wait_retired(v->reserve);
        if (ret != 0)
            return PUSH_DRAIN;
        if (got && frame->pts == n) {
            vr->delay_count = *i > n ? *i - n : 0;
            ++*i;
            return PUSH_OUT;
        }
        if (got && frame->pts != AV_NOPTS_VALUE && frame->pts > n)
            return PUSH_LOST;
    }
    struct push_t {
        lavf_stream_reader_t *vr;
        AVFrame *frame;
        uint32_t n, next;
        push_result_t result;
    } push = {vr, frame, n, *i, PUSH_DRAIN};
    auto picture = [](void *arg, AVFrame *out) {
        push_t *p = static_cast<push_t *>(arg);
        av_frame_unref(p->frame);
        av_frame_move_ref(p->frame, out);
        p->vr->video.last_picture_frame = p->frame;
        const int64_t t = p->frame->pts;
        if (t == p->n) {
            // As after the usual decode: the next packet is `next`, past the target's place.
            p->vr->delay_count = p->next - 1 - p->n;
            p->result = PUSH_OUT;
        } else if (t != AV_NOPTS_VALUE && t > p->n) {
            p->result = PUSH_LOST;
        }
        return p->result != PUSH_DRAIN;
    };
    push_h264_delimiters(ctx, v->decode_frame, picture, &push);
    return push.result;
}

// Packets from random access point `g` up to the target's own, then the target is drawn out
// at once: with frame threads it would otherwise come out only after thread_count - 1 more
// packets, decoded for nothing when the next request seeks again (and waited for by its seek,
// see decoder_reserve_wait_retired). H.264 is pushed through (push_to_target) and can go on;
// other decoders are drained and cannot: the next request seeks. Returns as lavf_seek_video.
static uint32_t drain_to_target(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t n, uint32_t g,
                                int ignore_errors)
{
    lavf_video_tail_t *v = &vr->video;
    const video_frame_entry_t *target = list_entry(vr, n);
    if (!target || target->number < g)
        return 0;
    v->decoder_drained = 1;
    vr->delay_count = 0;
    v->last_is_field = 0;
    int64_t rap_tag = AV_NOPTS_VALUE;
    uint32_t packets_before_wait = PACKETS_BEFORE_RETIRED_WAIT;
    uint32_t i = g;
    for (; i <= target->number; i++) {
        int got = 0;
        int64_t packet_tag = AV_NOPTS_VALUE;
        int ret = lavf_decode_packet(vr, frame, &i, g, &got, &packet_tag);
        if (packets_before_wait > 0 && --packets_before_wait == 0)
            decoder_reserve_wait_retired(v->reserve);
        if (ret == -2 || ret == 1)
            return 0;
        if (i == g)
            rap_tag = packet_tag;
        // Errors at leading pictures shown before the random access point are expected.
        if (ret == -1 && !ignore_errors && (packet_tag == AV_NOPTS_VALUE || packet_tag >= rap_tag))
            return 0;
        if (got && frame->pts == n)
            return i + 1;
        if (got && frame->pts != AV_NOPTS_VALUE && frame->pts > n)
            return 0;
    }
    if (vr->codec_ctx->codec_id == AV_CODEC_ID_H264) {
        switch (push_to_target(vr, frame, n, g, &i, &packets_before_wait)) {
        case PUSH_OUT:
            v->decoder_drained = 0;
            return i;
        case PUSH_LOST:
            return 0;
        case PUSH_DRAIN:
            break;
        }
    }
    avcodec_send_packet(vr->codec_ctx, nullptr);
    for (;;) {
        av_frame_unref(v->decode_frame);
        int ret = avcodec_receive_frame(vr->codec_ctx, v->decode_frame);
        if (ret < 0)
            return 0;
        av_frame_unref(frame);
        av_frame_move_ref(frame, v->decode_frame);
        v->last_picture_frame = frame;
        if (frame->pts == n)
            return i;
        if (frame->pts != AV_NOPTS_VALUE && frame->pts > n)
            return 0;
    }
}

uint32_t lavf_seek_video(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t n, uint32_t g,
                         int64_t seek_timestamp, int ignore_errors, int drain)
{
    lavf_video_tail_t *v = &vr->video;
    v->decode_target = n;
    v->decoder_drained = 0;
    const video_frame_entry_t *rap = decode_entry(vr, g);
    if (rap && rap->extradata_index == vr->extradata.current)
        lavf_reset_decoder(vr);
    else
        lavf_switch_extradata(vr, g, rap ? rap->extradata_index : -1, seek_timestamp,
                              learn_video_params);
    if (vr->error)
        return 0;
    seek_video_stream(vr, seek_timestamp);

    AVCodecContext *ctx = vr->codec_ctx;
    if (drain && frame_thread_delay(ctx) > 0) {
        const uint32_t next = drain_to_target(vr, frame, n, g, ignore_errors);
        if (next != 0)
            return next;
        // H.264 from a random access point that is no IDR picture gives some pictures only
        // decoding on, not at a drain: the usual decode from the same point, and no more drains.
        v->drains_after_seeks = 0;
        frame->pts = AV_NOPTS_VALUE;
        return lavf_seek_video(vr, frame, n, g, seek_timestamp, ignore_errors, 0);
    }
    int64_t d = decoder_delay(ctx);
    int64_t delay = 0;
    vr->delay_count = 0;
    v->last_is_field = 0;
    int64_t limit = static_cast<int64_t>(n) + d;
    int64_t rap_tag = AV_NOPTS_VALUE;
    bool any_picture = false;
    uint32_t packets_before_wait = PACKETS_BEFORE_RETIRED_WAIT;
    uint32_t i = g;
    while (static_cast<int64_t>(i) <= limit) {
        int got = 0;
        int64_t packet_tag = AV_NOPTS_VALUE;
        int ret = lavf_decode_packet(vr, frame, &i, g, &got, &packet_tag);
        if (packets_before_wait > 0 && --packets_before_wait == 0)
            decoder_reserve_wait_retired(v->reserve);
        if (ret == -2)
            return 0;
        if (ret == 1)
            break;
        if (i == g)
            rap_tag = packet_tag;
        // Errors at leading pictures shown before the random access point are expected.
        if (ret == -1 && !ignore_errors && (packet_tag == AV_NOPTS_VALUE || packet_tag >= rap_tag))
            return 0;
        if (got) {
            any_picture = true;
            delay = std::min<int64_t>(d, static_cast<int64_t>(i) - g);
            int64_t t = frame->pts;
            if (t != AV_NOPTS_VALUE) {
                int64_t expected = static_cast<int64_t>(i) - delay;
                if (t != expected) {
                    delay -= t - expected;
                    limit -= t - expected;
                }
                v->last_is_field = is_field(vr, t);
                if (t == n) {
                    vr->delay_count = static_cast<uint32_t>(std::max<int64_t>(delay, 0));
                    return i + 1;
                }
                // A full picture past the target: the target cannot come from this point.
                if (t > n && !is_field(vr, t))
                    return 0;
                d = delay;
            } else {
                if (d > delay) {
                    limit -= d - delay;
                    d = delay;
                }
                v->last_is_field = is_field(vr, static_cast<int64_t>(i) - delay);
            }
        } else if (i <= vr->frame_count && i >= g + d && is_field_packet(vr, i)) {
            int64_t fd = field_decoder_delay(ctx);
            if (d < fd) {
                limit += fd - d;
                d = fd;
            }
        } else if (any_picture) {
            d++;
            limit++;
            v->last_is_field = is_field(vr, static_cast<int64_t>(i) - delay);
        }
        i++;
    }
    delay = std::min<int64_t>(d, static_cast<int64_t>(i) - g);
    vr->delay_count = static_cast<uint32_t>(std::max<int64_t>(delay, 0));
    if (i <= g)
        v->last_is_field = 0;
    return i;
}

// The last picture holds list position `e` by its tag, or by being the first field of it.
static bool picture_holds(const lavf_stream_reader_t *vr, const AVFrame *picture, int64_t e)
{
    if (!picture || picture->pts == AV_NOPTS_VALUE)
        return false;
    int64_t t = picture->pts;
    if (t == e)
        return true;
    if (!is_field(vr, t))
        return false;
    int order = lavf_field_order(vr, picture, static_cast<uint32_t>(t));
    return (order == 1 && e == t + 1) || (order == 2 && e == t - 1);
}

// Answer for a target found in the last picture.
static int answer_from_last_picture(lavf_stream_reader_t *vr, AVFrame *frame)
{
    if (vr->video.last_picture_frame == vr->video.held_frame)
        return lavf_reuse_held_frame(vr, frame) < 0 ? -1 : 0;
    return 0;
}

static void correct_delay(lavf_stream_reader_t *vr, int64_t t, int64_t e, int64_t *limit)
{
    if (t == e)
        return;
    int64_t delay = static_cast<int64_t>(vr->delay_count) - (t - e);
    *limit -= t - e;
    vr->delay_count = static_cast<uint32_t>(std::max<int64_t>(delay, 0));
}

int lavf_decode_to_target(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t i, uint32_t n,
                          uint32_t g)
{
    lavf_video_tail_t *v = &vr->video;
    v->decode_target = n;
    int64_t limit = static_cast<int64_t>(n) + vr->delay_count;
    if (static_cast<int64_t>(i) > limit) {
        // (The held frame may be gone: the repeat-control output took its frame over.)
        if (n == v->last_frame_number && v->held_frame)
            return lavf_reuse_held_frame(vr, frame) < 0 ? -1 : 0;
        // With tagged packets the picture must say it is the target (or holds its field):
        // a target that never came out is not answered with whatever the frame held.
        if (packets_tagged(vr)) {
            int64_t t = frame->pts;
            bool holds = t == n || (is_field(vr, t) && (t == static_cast<int64_t>(n) + 1 ||
                                                        t == static_cast<int64_t>(n) - 1));
            if (!holds)
                return -1;
        }
        return 0;
    }
    bool got_last = false;
    bool ended = false;
    while (static_cast<int64_t>(i) <= limit) {
        int got = 0;
        int64_t packet_tag;
        int ret = lavf_decode_packet(vr, frame, &i, g, &got, &packet_tag);
        if (ret < 0)
            return -1;
        if (ret == 1) {
            ended = true;
            break; // end of input: drain below
        }
        got_last = got != 0;
        int64_t e = static_cast<int64_t>(i) - vr->delay_count;
        if (got) {
            int64_t t = frame->pts;
            if (t != AV_NOPTS_VALUE) {
                v->last_is_field = is_field(vr, t);
                correct_delay(vr, t, e, &limit);
                if (t == n)
                    return 0;
                if (is_field(vr, t) && t == static_cast<int64_t>(n) + 1 &&
                    lavf_field_order(vr, frame, static_cast<uint32_t>(t)) == 2)
                    return 0;
                if (t > n)
                    return -1;
            } else {
                v->last_is_field = is_field(vr, e);
            }
        } else {
            v->last_is_field = is_field(vr, e);
            if (!is_field(vr, e)) {
                vr->delay_count++;
                limit++;
            } else if (static_cast<int64_t>(i) == limit) {
                AVFrame *last = v->last_picture_frame;
                if (picture_holds(vr, last, e))
                    return answer_from_last_picture(vr, frame);
                if (last && last->pts == AV_NOPTS_VALUE && e == v->last_frame_number + 1)
                    return lavf_reuse_held_frame(vr, frame) < 0 ? -1 : 0;
                vr->delay_count++;
                limit++;
            }
        }
        i++;
    }

    if ((ended || i > vr->frame_count) && vr->delay_count != 0) {
        // Past the last packet (or the input ends early: a file cut short after it was
        // indexed): drain the pictures the decoder still holds.
        AVPacket *flush = av_packet_alloc();
        if (!flush)
            return -1;
        while (static_cast<int64_t>(i) <= limit) {
            int64_t e = static_cast<int64_t>(i) - vr->delay_count;
            AVFrame *last = v->last_picture_frame;
            if (static_cast<int64_t>(i) == limit && picture_holds(vr, last, e)) {
                v->last_is_field = is_field(vr, e);
                v->last_decoded_number = i;
                av_packet_free(&flush);
                return answer_from_last_picture(vr, frame);
            }
            if (last && last->pts == AV_NOPTS_VALUE && is_field(vr, e)) {
                int order = lavf_field_order(vr, last, v->last_frame_number);
                bool next = order == 1 && e == static_cast<int64_t>(v->last_frame_number) + 1;
                bool previous = order == 2 && e == static_cast<int64_t>(v->last_frame_number) - 1;
                if (next || previous) {
                    v->last_is_field = 1;
                    v->last_decoded_number = i;
                    if (static_cast<int64_t>(i) == limit) {
                        av_packet_free(&flush);
                        if (next)
                            return lavf_reuse_held_frame(vr, frame) < 0 ? -1 : 0;
                        return 0;
                    }
                    i++;
                    continue;
                }
            }
            int got = 0;
            int ret = decode_video_step(vr->codec_ctx, frame, &got, flush);
            if (ret < 0) {
                log_message(&vr->log_sink, LOG_LEVEL_ERROR,
                            "Failed to decode and flush a video frame.");
                av_packet_free(&flush);
                return -1;
            }
            if (!got) {
                av_packet_free(&flush);
                return -1;
            }
            got_last = true;
            v->last_picture_frame = frame;
            // Counts as a decode step: a later forward request drains on from here.
            v->last_decoded_number = i;
            int64_t t = frame->pts;
            if (t != AV_NOPTS_VALUE) {
                correct_delay(vr, t, e, &limit);
                if (t > n && !is_field(vr, t)) {
                    av_packet_free(&flush);
                    return -1;
                }
            }
            const video_frame_entry_t *entry = list_entry(vr, t != AV_NOPTS_VALUE ? t : e);
            i += entry && (entry->flags & VFRAME_LONE_FIELD) ? 2 : 1;
        }
        av_packet_free(&flush);
    }
    return got_last ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Requests

// Picture held for list position `n` becomes the answer.
static int finish_frame(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t n)
{
    vr->video.held_frame = frame;
    const video_frame_entry_t *e = list_entry(vr, n);
    if (!e)
        return 0;
    const extradata_list_t *list = &vr->extradata;
    if (vr->codec_ctx && e->extradata_index >= 0 && e->extradata_index < list->count) {
        const extradata_entry_t *variant = &list->entries[e->extradata_index];
        if (vr->codec_ctx->width > variant->width)
            vr->codec_ctx->width = variant->width;
        if (vr->codec_ctx->height > variant->height)
            vr->codec_ctx->height = variant->height;
    }
    // The picture keeps its tag in `pts`: later requests tell by it which list position the
    // held picture is, and a timestamp there could pass for another position (AVI's PTS count
    // frames as the tags do).
    return 0;
}

static int answer_with(lavf_stream_reader_t *vr, AVFrame *frame, AVFrame *source)
{
    if (frame == source)
        return 0;
    av_frame_unref(frame);
    if (!source || av_frame_ref(frame, source) < 0) {
        log_message(&vr->log_sink, LOG_LEVEL_ERROR, FRAME_UNOBTAINABLE);
        return -1;
    }
    return 0;
}

int lavf_decode_frame(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t n)
{
    lavf_video_tail_t *v = &vr->video;
    if (vr->error || vr->frame_count == 0 || !vr->codec_ctx || !v->decode_frame)
        return -1;
    if (n > vr->frame_count)
        n = vr->frame_count;
    if (n < 1)
        n = 1;

    int64_t shift = 0;
    if (v->last_is_field && v->held_frame) {
        int order = lavf_field_order(vr, v->held_frame, v->last_frame_number);
        shift = order == 1 ? 1 : order == 2 ? -1 : 0;
    }
    const int64_t last = v->last_frame_number;
    if (v->held_frame && (n == last || n == last + shift)) {
        if (answer_with(vr, frame, v->held_frame) < 0)
            return -1;
        return finish_frame(vr, frame, n);
    }
    if (n < v->first_valid_number || vr->frame_count == 1) {
        if (answer_with(vr, frame, v->first_valid_frame) < 0)
            return -1;
        v->last_frame_number = vr->frame_count + 1;
        return finish_frame(vr, frame, v->first_valid_number ? v->first_valid_number : 1);
    }

    uint32_t g;
    uint32_t s; // decode number decoding starts at
    uint32_t start;
    const int64_t from = last + shift;
    int mode = v->seek_mode;
    // A drained decoder cannot go on: a request forward from it seeks, but stays a forward one.
    // (A pushed one goes on: see drain_to_target.)
    bool forward = n > from && n - from <= v->seek_threshold;
    g = forward ? v->last_rap_number : find_rap(vr, n);
    forward = forward || (g == v->last_rap_number && n > last);
    if (forward && !v->decoder_drained) {
        s = g;
        start = v->last_decoded_number + 1;
    } else {
        if (forward)
            g = find_rap(vr, n);
        v->last_rap_number = g;
        frame->pts = AV_NOPTS_VALUE; // what the frame holds is not from this seek
        // A seek after a seek: the next request most likely seeks too.
        const int drain = !forward && v->sought_last && v->drains_after_seeks;
        s = decode_start(vr, g);
        start = lavf_seek_video(vr, frame, n, s, lavf_seek_timestamp(vr, s), mode != 0, drain);
    }
    v->sought_last = !forward;

    for (int attempts = 0;;) {
        int ret = start == 0                ? -1
                  : v->decoder_drained      ? 0 // the frame holds the target
                                            : lavf_decode_to_target(vr, frame, start, n, s);
        if (ret == 0)
            break;
        attempts++;
        if (vr->error || mode == SEEK_MODE_AGGRESSIVE || (attempts > 3 && mode == SEEK_MODE_UNSAFE)) {
            // The decoder was left anywhere: the next request seeks rather than go on from it.
            v->last_frame_number = vr->frame_count + 1;
            v->last_is_field = 0;
            log_message(&vr->log_sink, LOG_LEVEL_ERROR, FRAME_UNOBTAINABLE);
            return -1;
        }
        if (attempts <= 3) {
            if (g > 1)
                g = earlier_rap(vr, g);
        } else {
            mode = SEEK_MODE_AGGRESSIVE; // one last attempt, errors ignored
        }
        v->last_rap_number = g;
        frame->pts = AV_NOPTS_VALUE;
        s = decode_start(vr, g);
        start = lavf_seek_video(vr, frame, n, s, lavf_seek_timestamp(vr, s), mode != 0, 0);
        v->sought_last = 1;
    }
    v->last_frame_number = n;
    return finish_frame(vr, frame, n);
}

// Whether pictures that no other picture refers to may be left undecoded on the way to a
// target: only where the decoder knows such pictures for certain (H.264 by nal_ref_idc, MPEG-1/2
// B-pictures), the packets carry their list positions (reordered streams), and every picture is
// a progressive frame, so a dropped picture is never half of a field pair.
static int unreferenced_pictures_skippable(const lavf_stream_reader_t *vr, const AVCodecContext *ctx)
{
    if (!vr->video.order_converter ||
        (ctx->codec_id != AV_CODEC_ID_H264 && ctx->codec_id != AV_CODEC_ID_MPEG1VIDEO &&
         ctx->codec_id != AV_CODEC_ID_MPEG2VIDEO))
        return 0;
    for (uint32_t n = 1; n <= vr->frame_count; n++) {
        const video_frame_entry_t *e = list_entry(vr, n);
        if (!e || e->field != 0 || e->repeat == 0)
            return 0;
    }
    return 1;
}

// Whether a seek may drain the decoder at its target (drain_to_target): every picture says by
// its tag which list position it is, and is a whole frame shown once.
static int target_drain_possible(const lavf_stream_reader_t *vr)
{
    if (!packets_tagged(vr))
        return 0;
    for (uint32_t n = 1; n <= vr->frame_count; n++) {
        const video_frame_entry_t *e = list_entry(vr, n);
        if (!e || e->field != 0 || e->repeat == 0 || (e->flags & VFRAME_HIDDEN))
            return 0;
    }
    return 1;
}

// Seeks to the first random-access point (when there is more than one frame) and decodes
// until the first picture comes out: its number becomes the first valid one. 0 when found,
// -1 when the input ends first or memory runs out, 1 when `number_only` and the picture would
// have to be kept (it is not the first frame).
static int search_first_picture(lavf_stream_reader_t *vr, bool number_only)
{
    lavf_video_tail_t *v = &vr->video;
    AVCodecContext *ctx = vr->codec_ctx;
    if (vr->frame_count > 1) {
        seek_video_stream(vr, lavf_seek_timestamp(vr, find_rap(vr, 1)));
    }

    uint32_t d = decoder_delay(ctx);
    vr->delay_count = 0;
    AVPacket *pkt = &v->packet;
    AVFrame *frame = vr->frame;
    for (uint32_t i = 1; static_cast<uint64_t>(i) <= static_cast<uint64_t>(vr->frame_count) + vr->delay_count;
         i++) {
        bool end_of_input = lavf_read_stream_packet(vr->format_ctx, vr->stream_index, pkt) != 0;
        tag_packet(vr, pkt, i);
        int got = 0;
        decode_video_step(ctx, frame, &got, pkt); // errors just move on
        if (!got) {
            if (end_of_input)
                return -1;
            if (i <= vr->frame_count && i > d && is_field_packet(vr, i))
                d = std::max(d, field_decoder_delay(ctx));
            vr->delay_count++;
            continue;
        }
        int64_t first = frame->pts != AV_NOPTS_VALUE
                            ? frame->pts
                            : static_cast<int64_t>(i) - std::min(d, vr->delay_count);
        first = std::min<int64_t>(std::max<int64_t>(first, 0), vr->frame_count);
        v->first_valid_number = static_cast<uint32_t>(first);
        if (first <= 1 && vr->frame_count > 1)
            return 0;
        if (number_only)
            return 1;
        av_frame_free(&v->first_valid_frame);
        v->first_valid_frame = av_frame_clone(frame);
        if (!v->first_valid_frame)
            return -1;
        const video_frame_entry_t *e = list_entry(vr, first ? first : 1);
        v->first_valid_frame->pts = e ? e->pts : AV_NOPTS_VALUE;
        av_frame_unref(frame);
        return 0;
    }
    return 0;
}

// The first picture out is frame 1 when the packet decoded first is a random access point,
// is shown first and decodes on its own: one packet and a drain then tell what the search
// tells. 1 when so; 0 when the search must run (the decoder is flushed for it).
static int first_packet_is_first_frame(lavf_stream_reader_t *vr)
{
    const lavf_video_tail_t *v = &vr->video;
    if (vr->frame_count <= 1 || !packets_tagged(vr) || !v->keyframe_list || !v->keyframe_list[1] ||
        find_rap(vr, 1) != 1 || list_position(vr, 1) != 1 || is_field_packet(vr, 1))
        return 0;
    AVCodecContext *ctx = vr->codec_ctx;
    seek_video_stream(vr, lavf_seek_timestamp(vr, 1));
    AVPacket *pkt = &vr->video.packet;
    AVFrame *frame = vr->frame;
    int got = 0;
    if (lavf_read_stream_packet(vr->format_ctx, vr->stream_index, pkt) == 0) {
        tag_packet(vr, pkt, 1);
        if (decode_video_step(ctx, frame, &got, pkt) >= 0 && !got &&
            avcodec_send_packet(ctx, nullptr) >= 0)
            got = avcodec_receive_frame(ctx, frame) >= 0;
    }
    const bool first = got && frame->pts == 1;
    av_frame_unref(frame);
    avcodec_flush_buffers(ctx);
    if (!first)
        return 0;
    vr->video.first_valid_number = 1;
    vr->delay_count = 0;
    return 1;
}

int lavf_find_first_frame(lavf_stream_reader_t *vr)
{
    lavf_video_tail_t *v = &vr->video;
    AVStream *st = video_stream(vr);
    AVCodecContext *ctx = vr->codec_ctx;
    if (!st || !ctx || !vr->frame)
        return -1;
    v->decode_frame = av_frame_alloc();
    if (!v->decode_frame)
        return -1;
    if (ctx->codec && ctx->codec->pix_fmts) {
        enum AVPixelFormat fmt = avcodec_find_best_pix_fmt_of_list(
            ctx->codec->pix_fmts, static_cast<enum AVPixelFormat>(st->codecpar->format), 1,
            nullptr);
        st->codecpar->format = fmt;
        ctx->pix_fmt = fmt;
    }
    v->constant_rate_last_frame = vr->frame_count;
    v->skip_unreferenced = unreferenced_pictures_skippable(vr, ctx);
    v->drains_after_seeks = target_drain_possible(vr);
    if (vr->seek_base & TS_POS_USABLE)
        vr->seek_flags = AVSEEK_FLAG_BYTE;
    else
        vr->seek_flags = vr->seek_base == 0 ? AVSEEK_FLAG_FRAME : 0;
    if (vr->frame_count > 1)
        vr->seek_flags |= AVSEEK_FLAG_BACKWARD;

    // Mostly the first picture out is the first frame and only its number is kept: for H.264
    // and HEVC one packet tells when it is a random access point shown first, else the search
    // decodes without the in-loop filters, which decide nothing about which picture comes out
    // or when; the first request seeks and decodes afresh. A later first picture is kept to
    // answer the frames before it, so the search runs again in full.
    if (vr->frame_count > 1 &&
        (ctx->codec_id == AV_CODEC_ID_H264 || ctx->codec_id == AV_CODEC_ID_HEVC)) {
        const enum AVDiscard loop_filter = ctx->skip_loop_filter;
        ctx->skip_loop_filter = AVDISCARD_ALL;
        int found = first_packet_is_first_frame(vr) ? 0 : search_first_picture(vr, true);
        ctx->skip_loop_filter = loop_filter;
        av_frame_unref(vr->frame);
        if (found <= 0)
            return found;
        avcodec_flush_buffers(ctx);
    }
    return search_first_picture(vr, false);
}

void lavf_free_video_reader(lavf_stream_reader_t *vr)
{
    if (!vr)
        return;
    free_extradata_list(&vr->extradata);
    av_packet_unref(&vr->video.packet);
    release_lists(vr);
    av_frame_free(&vr->frame);
    av_frame_free(&vr->video.first_valid_frame);
    av_frame_free(&vr->video.decode_frame);
    decoder_reserve_free(&vr->video.reserve);
    avcodec_free_context(&vr->codec_ctx);
    picture_pool_free(&vr->video.picture_pool);
    demuxer_prefetch_cancel(&vr->video.demuxer_prefetch);
    if (vr->format_ctx)
        close_media_input(&vr->format_ctx);
    free(vr);
}
