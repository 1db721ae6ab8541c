// The FFmpeg 4.1 calls the readers are written against, kept working on FFmpeg 5.1.
// Every mapping says what it keeps; everything else is used as FFmpeg declares it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>

#if LIBAVFORMAT_VERSION_MAJOR >= 58 && !defined(av_register_all)
// 5.1 registers every demuxer and protocol itself: the call keeps its place and does nothing.
#define av_register_all() ((void)0)
#endif
#if LIBAVCODEC_VERSION_MAJOR >= 58 && !defined(avcodec_register_all)
// 5.1 registers every codec, parser and bitstream filter itself.
#define avcodec_register_all() ((void)0)
#endif

// A chroma location field as libavcodec filled it. The H.264 decoder stores the location a
// damaged VUI states unchecked (up to 33): the field is read as the int it holds, and a value
// outside the enumeration is unspecified.
static inline enum AVChromaLocation compat_chroma_location(const enum AVChromaLocation *field)
{
    static_assert(sizeof(enum AVChromaLocation) == sizeof(int), "enum stored as an int");
    int value;
    memcpy(&value, field, sizeof value);
    return value > AVCHROMA_LOC_UNSPECIFIED && value < AVCHROMA_LOC_NB
               ? static_cast<enum AVChromaLocation>(value)
               : AVCHROMA_LOC_UNSPECIFIED;
}

// Old-style channel layout masks (the index file and the resampler options speak them).

// The mask of a layout; 0 when it has no native channel order (count only), as an unset layout.
static inline uint64_t compat_layout_mask(const AVChannelLayout *layout)
{
    return layout->order == AV_CHANNEL_ORDER_NATIVE ? layout->u.mask : 0;
}

// av_get_default_channel_layout(): the default mask for a channel count.
static inline uint64_t compat_default_channel_layout(int channels)
{
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    uint64_t mask = compat_layout_mask(&layout);
    av_channel_layout_uninit(&layout);
    return mask;
}

// av_get_channel_layout_nb_channels(): channels in a mask.
static inline int compat_layout_channels(uint64_t mask)
{
    return av_popcount64(mask);
}

// AVCodecContext.channels / .channel_layout of a decoder.
static inline int compat_codec_channels(const AVCodecContext *ctx)
{
    return ctx->ch_layout.nb_channels;
}
static inline uint64_t compat_codec_channel_layout(const AVCodecContext *ctx)
{
    return compat_layout_mask(&ctx->ch_layout);
}

// AVFrame.channels / .channel_layout of a decoded frame.
static inline int compat_frame_channels(const AVFrame *frame)
{
    return frame->ch_layout.nb_channels;
}
static inline uint64_t compat_frame_channel_layout(const AVFrame *frame)
{
    return compat_layout_mask(&frame->ch_layout);
}

// AVStream.index_entries / .nb_index_entries: read through the public index API.
// The returned entry is copied at once: FFmpeg may move its array on the next call.
static inline int compat_index_entry_count(AVStream *st)
{
    return avformat_index_get_entries_count(st);
}
static inline AVIndexEntry compat_index_entry(AVStream *st, int i)
{
    const AVIndexEntry *e = avformat_index_get_entry(st, i);
    AVIndexEntry copy{};
    if (e)
        copy = *e;
    return copy;
}

// swresample "in_channel_layout"/"out_channel_layout" by mask, through the 5.1 layout options;
// the deprecated mask and count options are cleared so an earlier 4.1-style setting cannot win.
static inline int compat_swr_set_channel_layouts(SwrContext *swr, uint64_t in_mask,
                                                 uint64_t out_mask)
{
    AVChannelLayout in{}, out{};
    int ret = av_channel_layout_from_mask(&in, in_mask);
    if (ret >= 0)
        ret = av_channel_layout_from_mask(&out, out_mask);
    if (ret >= 0)
        ret = av_opt_set_chlayout(swr, "in_chlayout", &in, 0);
    if (ret >= 0)
        ret = av_opt_set_chlayout(swr, "out_chlayout", &out, 0);
    av_opt_set_int(swr, "in_channel_layout", 0, 0);
    av_opt_set_int(swr, "out_channel_layout", 0, 0);
    av_opt_set_int(swr, "in_channel_count", 0, 0);
    av_opt_set_int(swr, "out_channel_count", 0, 0);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    return ret;
}

// Whether the stream's index already is `entries`, entry for entry, with timestamps adding would
// leave as they are (no wrap correction: 63 timestamp bits or more; none in the range
// libavformat treats as relative). The stream then holds what replacing its index gives. Such
// an index may repeat or go back in time (mov fills it from an edit list itself); adding it
// again would merge or misplace those entries, each after a search that steps over every
// discarded one.
static inline bool compat_index_holds_entries(AVStream *st, const AVIndexEntry *entries,
                                              int count)
{
    const int64_t relative_min = INT64_MAX - (INT64_C(1) << 49);
    if (st->pts_wrap_bits < 63 || avformat_index_get_entries_count(st) != count)
        return false;
    for (int i = 0; i < count; i++) {
        const AVIndexEntry *own = avformat_index_get_entry(st, i);
        const AVIndexEntry *e = &entries[i];
        if (!own || e->timestamp == AV_NOPTS_VALUE || e->timestamp >= relative_min ||
            own->pos != e->pos || own->timestamp != e->timestamp || own->size != e->size ||
            own->min_distance != e->min_distance || (own->flags & 3) != (e->flags & 3))
            return false;
    }
    return true;
}

// AVStream.index_entries replaced by saved entries: 5.1 can only add to a stream's index, so
// each saved entry is added (merged with the demuxer's own; one without timestamp, which 5.1
// refuses, is left out). Seeking then finds every saved entry.
static inline void compat_install_index_entries(AVStream *st, const AVIndexEntry *entries,
                                                int count)
{
    for (int i = 0; i < count; i++) {
        const AVIndexEntry *e = &entries[i];
        if (e->timestamp == AV_NOPTS_VALUE)
            continue;
        av_add_index_entry(st, e->pos, e->timestamp, e->size, e->min_distance, e->flags & 3);
    }
}

// av_init_packet(): deprecated in 5.1; the same fields set by hand (no payload, no timestamps).
static inline void compat_init_packet(AVPacket *pkt)
{
    *pkt = AVPacket{};
    pkt->pts = AV_NOPTS_VALUE;
    pkt->dts = AV_NOPTS_VALUE;
    pkt->pos = -1;
}

// AVCodecParameters.channels := count: the layout is replaced by the default one for the count
// only when its own count differs, so a matching layout is kept.
static inline void compat_set_parameters_channels(AVCodecParameters *par, int channels)
{
    if (channels <= 0 || par->ch_layout.nb_channels == channels)
        return;
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, channels);
}

// Marks a decoder's own get_buffer2 as safe to call from its frame threads. Before libavcodec
// 60 a callback other than the default one is otherwise run by the thread that sends the
// packets, one picture at a time; from 60 on every callback is called that way.
static inline void compat_mark_callback_thread_safe(AVCodecContext *ctx)
{
#if LIBAVCODEC_VERSION_MAJOR < 60
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    ctx->thread_safe_callbacks = 1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#else
    (void)ctx;
#endif
}
