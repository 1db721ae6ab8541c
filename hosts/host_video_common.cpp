#include "hosts/host_video_common.h"

int host_decoder_has_dr1(const AVCodecContext *ctx)
{
    // A picture with an alpha plane is served without it: host frames cannot take it.
    const AVPixFmtDescriptor *desc = ctx ? av_pix_fmt_desc_get(ctx->pix_fmt) : nullptr;
    if (desc && (desc->flags & AV_PIX_FMT_FLAG_ALPHA))
        return 0;
    return ctx && ctx->codec && (ctx->codec->capabilities & AV_CODEC_CAP_DR1) ? 1 : 0;
}

int host_pixel_format_listed(enum AVPixelFormat pix_fmt, const enum AVPixelFormat *formats,
                             size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (formats[i] == pix_fmt)
            return 1;
    return 0;
}

// Free callback of each plane buffer: one reference to the holder fewer.
static void unref_plane_holder(void *opaque, uint8_t *)
{
    AVBufferRef *holder = static_cast<AVBufferRef *>(opaque);
    av_buffer_unref(&holder);
}

int host_wrap_planes(AVFrame *picture, void *held, host_release_func release, int planes,
                     uint8_t *const data[], const int linesize[], const size_t size[])
{
    for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
        picture->buf[i] = nullptr;
        picture->data[i] = nullptr;
        picture->linesize[i] = 0;
    }
    AVBufferRef *holder = av_buffer_create(nullptr, 0, release, held, 0);
    if (!holder) {
        release(held, nullptr);
        av_frame_unref(picture);
        return AVERROR(ENOMEM);
    }
    for (int i = 0; i < planes && i < AV_NUM_DATA_POINTERS; i++) {
        AVBufferRef *ref = av_buffer_ref(holder);
        AVBufferRef *buf =
            ref && data[i] ? av_buffer_create(data[i], size[i], unref_plane_holder, ref, 0) : nullptr;
        if (!buf) {
            av_buffer_unref(&ref);
            // The plane buffers made so far hold their references; unreferencing the picture
            // drops them, and the last one releases the host frame.
            av_frame_unref(picture);
            av_buffer_unref(&holder);
            return AVERROR(ENOMEM);
        }
        picture->buf[i] = buf;
        picture->data[i] = buf->data;
        picture->linesize[i] = linesize[i];
    }
    av_buffer_unref(&holder);
    picture->opaque = held;
    picture->extended_data = picture->data;
    picture->nb_extended_buf = 0;
    return 0;
}
