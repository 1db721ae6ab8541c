/*
 * Reopens a reader's decoder for a new start point and reads its stream's packets. A plain reopen
 * opens a fresh context from the stream's codec parameters and swaps it for the old one. A change
 * of extradata variant first rewrites those parameters, opens a temporary context and lets the
 * caller's learn step decode into it, then takes the plain reopen for the final context. Learning
 * moves the demuxer, so the caller has to seek again afterwards, once it has checked the sticky
 * `error`.
 */
#include "reader/lavf_stream.h"

#include <cstring>

#include "reader/decode.h"
#include "reader/decoder_reserve.h"
#include "reader/picture_pool.h"

static const char REOPEN_ADVICE[] = "It is recommended you reopen the file.";

static AVStream *reader_stream(const lavf_stream_reader_t *r)
{
    if (!r->format_ctx || r->stream_index < 0 ||
        static_cast<unsigned>(r->stream_index) >= r->format_ctx->nb_streams)
        return nullptr;
    return r->format_ctx->streams[r->stream_index];
}

static get_buffer2_func installed_get_buffer(const lavf_stream_reader_t *r)
{
    // A reader without a callback gets libavcodec's default, so host_draws also treats a callback
    // set to that default as no host drawing.
    return r->get_buffer ? r->get_buffer : avcodec_default_get_buffer2;
}

// Whether the host draws the pictures (direct rendering).
static bool host_draws(const lavf_stream_reader_t *r)
{
    return installed_get_buffer(r) != avcodec_default_get_buffer2;
}

// Gives a reopened context the reader's callbacks: the host's, or, for video without one, the
// reader's picture pool (made at the first reopen).
static void install_callbacks(lavf_stream_reader_t *r, AVCodecContext *ctx, void *opaque)
{
    ctx->get_buffer2 = installed_get_buffer(r);
    ctx->opaque = opaque;
    if (host_draws(r) || ctx->codec_type != AVMEDIA_TYPE_VIDEO)
        return;
    // The pool belongs to the reader, not the context, so it outlives each decoder replaced here.
    if (!r->video.picture_pool)
        r->video.picture_pool = picture_pool_create();
    picture_pool_install(r->video.picture_pool, ctx);
}

// Audio positions follow the index's frame lengths, which count every decoded sample. The
// demuxer asks the decoder to drop the encoder's priming only after a seek to the very start:
// dropping it there would shift that path against every other.
static void keep_every_sample(AVCodecContext *ctx)
{
    if (ctx->codec_type == AVMEDIA_TYPE_AUDIO)
        ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
}

// The thread count a reopened decoder gets: the one deferred while opening, else the current.
static int reopen_thread_count(const lavf_stream_reader_t *r, const AVCodecContext *old)
{
    // Opened with one thread and 8 requested, the first reset takes 8 from `decoding_threads`;
    // later ones copy the count of the context they replace.
    return r->video.threads_deferred ? r->video.decoding_threads : old->thread_count;
}

void lavf_reset_decoder(lavf_stream_reader_t *r)
{
    AVCodecContext *old = r->codec_ctx;
    AVStream *st = reader_stream(r);
    AVCodecContext *fresh = nullptr;
    // Stays negative when there is no context or stream, so both take the failure path.
    int ret = -1;
    if (old && st)
        ret = decoder_reserve_open(r->video.reserve, &fresh, st->codecpar, old->codec,
                                   reopen_thread_count(r, old));
    if (ret < 0) {
        if (old)
            avcodec_flush_buffers(old);
        r->error = 1;
        log_message(&r->log_sink, LOG_LEVEL_FATAL, "Failed to flush buffers by a reliable way.\n%s",
                    REOPEN_ADVICE);
    } else {
        // The private pointer moves to the fresh context; the old one loses it before the reserve
        // gets that context.
        void *opaque = old->opaque;
        old->opaque = nullptr;
        decoder_reserve_replace(&r->video.reserve, &old, fresh, st->codecpar, !host_draws(r));
        install_callbacks(r, fresh, opaque);
        keep_every_sample(fresh);
        r->codec_ctx = fresh;
        // Cleared only on success: after a failed reopen the deferred count still waits for the
        // next one.
        r->video.threads_deferred = 0;
    }
    r->delay_count = 0;
}

// Frame `n` of the reader's list by its kind; null outside the list.
static const video_frame_entry_t *video_entry(const lavf_stream_reader_t *r, uint32_t n)
{
    // Lists count from 1: with `frame_count` 3, entries 1 to 3 are valid and 0 is no frame.
    if (!r->frame_list.video || n < 1 || n > r->frame_count)
        return nullptr;
    return &r->frame_list.video[n];
}

static const audio_frame_entry_t *audio_entry(const lavf_stream_reader_t *r, uint32_t n)
{
    if (!r->frame_list.audio || n < 1 || n > r->frame_count)
        return nullptr;
    return &r->frame_list.audio[n];
}

int lavf_entry_variant(const lavf_stream_reader_t *r, uint32_t n, bool video)
{
    if (video) {
        const video_frame_entry_t *e = video_entry(r, n);
        return e ? e->extradata_index : -1;
    }
    const audio_frame_entry_t *e = audio_entry(r, n);
    return e ? e->extradata_index : -1;
}

void lavf_switch_extradata(lavf_stream_reader_t *r, uint32_t start, int variant,
                           int64_t seek_timestamp, lavf_learn_params_func learn)
{
    extradata_list_t *list = &r->extradata;
    if (list->count <= 0 || variant < 0 || variant >= list->count || !r->codec_ctx) {
        // An index that names a variant it does not hold is handled as a stream without any.
        list->current = variant;
        // `current` now equals the requested variant, so the next seek to a frame of that variant
        // finds a match and does a plain reset.
        lavf_reset_decoder(r);
        return;
    }
    AVCodecContext *old = r->codec_ctx;
    void *opaque = old->opaque;
    // Read before the old context is freed, since the count may come from it.
    int thread_count = reopen_thread_count(r, old);
    int refcounted = old->codec_type == AVMEDIA_TYPE_VIDEO;
    old->opaque = nullptr;
    // Unlike in lavf_reset_decoder, the old decoder goes first: if opening fails below, there is
    // none to fall back on.
    avcodec_free_context(&r->codec_ctx);

    const char *message = nullptr;
    const extradata_entry_t *target = &list->entries[variant];
    const AVCodec *codec = pick_decoder(static_cast<enum AVCodecID>(target->codec_id),
                                        r->preferred_decoders);
    AVStream *st = reader_stream(r);
    AVFrame *frame = nullptr;
    if (!codec || !st) {
        message = "Failed to find the decoder.\n";
    } else {
        const bool video = codec->type == AVMEDIA_TYPE_VIDEO;
        AVCodecParameters *par = st->codecpar;
        int frame_variant = lavf_entry_variant(r, start, video);
        // Size and sample format follow the variant listed for frame `start`, or the target when
        // that index is out of range; extradata and codec tag come from the target.
        const extradata_entry_t *params =
            frame_variant >= 0 && frame_variant < list->count ? &list->entries[frame_variant]
                                                              : target;
        if (video) {
            par->width = params->width;
            par->height = params->height;
            par->bits_per_coded_sample = params->bits_per_sample;
            enum AVPixelFormat pix_fmt = static_cast<enum AVPixelFormat>(params->pix_fmt);
            // The 1 marks the source as having alpha, so formats that lose it rank lower.
            if (codec->pix_fmts)
                pix_fmt = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, pix_fmt, 1, nullptr);
            par->format = pix_fmt;
        } else {
            par->sample_rate = params->sample_rate;
            // Uninit zeroes the layout, so a variant with mask 0 leaves it unset.
            av_channel_layout_uninit(&par->ch_layout);
            if (params->channel_layout)
                av_channel_layout_from_mask(&par->ch_layout, params->channel_layout);
            par->format = params->sample_fmt;
            par->bits_per_coded_sample = params->bits_per_sample;
            par->block_align = params->block_align;
        }
        av_freep(&par->extradata);
        par->extradata_size = 0;
        if (target->size > 0 && target->data) {
            // The codec parameters own and free their extradata, hence a copy; the zeroed padding
            // is for parsers that read past the end and is not counted in `extradata_size`.
            par->extradata = static_cast<uint8_t *>(
                av_malloc(static_cast<size_t>(target->size) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) {
                message = "Failed to allocate extradata.\n";
            } else {
                memcpy(par->extradata, target->data, target->size);
                memset(par->extradata + target->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
                par->extradata_size = target->size;
            }
        }
        par->codec_tag = target->codec_tag;
        if (!message && open_decoder_context(&r->codec_ctx, par, codec, 1, refcounted) < 0)
            message = "Failed to open decoder.\n";
        if (!message) {
            // Must precede `learn`: learn_video_params stops at the first frame whose variant
            // differs from `current`.
            list->current = variant;
            r->delay_count = 0;
            frame = av_frame_alloc();
            if (!frame)
                message = "Failed to alloc AVFrame to set up a decoder configuration.\n";
            else
                learn(r, start, seek_timestamp, frame);
        }
    }
    if (message) {
        // State is settled before logging, because a Fatal line may not return.
        r->delay_count = 0;
        r->error = 1;
        log_message(&r->log_sink, LOG_LEVEL_FATAL, "%s%s", message, REOPEN_ADVICE);
        return;
    }
    AVCodecContext *ctx = r->codec_ctx;
    // lavf_reset_decoder reads the count from the context it replaces; without this it would copy
    // that of the learning context.
    ctx->thread_count = thread_count;
    // The reset opens from the stream's parameters, which hold the listed size, so the size the
    // decoder learned is carried over by hand.
    int width = ctx->width;
    int height = ctx->height;
    lavf_reset_decoder(r);
    if (r->error)
        return;
    ctx = r->codec_ctx;
    // The learning context never received the host's pointer, so the reset had none to pass on; it
    // is put back here.
    install_callbacks(r, ctx, opaque);
    ctx->width = width;
    ctx->height = height;
}

int lavf_read_stream_packet(AVFormatContext *format_ctx, int stream_index, AVPacket *packet)
{
    av_packet_unref(packet);
    for (;;) {
        int ret = av_read_frame(format_ctx, packet);
        // No packet yet is not the end of input: ask again at once.
        if (ret == AVERROR(EAGAIN))
            continue;
        if (ret < 0) {
            av_packet_unref(packet);
            return 1;
        }
        if (packet->stream_index == stream_index)
            return 0;
        // Packets of other streams are released here, as the next read overwrites the packet and
        // would leak their data.
        av_packet_unref(packet);
    }
}
