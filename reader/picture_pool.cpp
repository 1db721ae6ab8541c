/*
 * Serves a video decoder's pictures from one buffer pool per plane, kept in a record that the
 * callback finds through the context's opaque pointer. A request either goes to libavcodec's
 * default allocator or, under the record's lock, is met from the plane pools. These are rebuilt
 * first when codec, pixel format or picture size differ from the last layout, so contexts of
 * different sizes sharing a record would rebuild at every switch.
 */
#include "reader/picture_pool.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

// libavcodec pads every plane by 16 bytes plus its stride alignment (64 at most) for the
// decoders' over-reads.
static const size_t plane_padding = 16 + 64 - 1;

struct picture_pool_t {
    std::mutex lock;
    // The layout the plane pools were made for.
    enum AVCodecID codec_id = AV_CODEC_ID_NONE;
    enum AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    int linesize[4] = {};
    // Filled from index 0 without gaps; the first null entry ends the picture's planes.
    AVBufferPool *planes[4] = {};
};

static void release_planes(picture_pool_t *pool)
{
    for (AVBufferPool *&plane : pool->planes)
        av_buffer_pool_uninit(&plane);
    // No request that reaches the layout check has this format, so the next one must rebuild the
    // pools.
    pool->format = AV_PIX_FMT_NONE;
}

picture_pool_t *picture_pool_create()
{
    return new (std::nothrow) picture_pool_t;
}

void picture_pool_free(picture_pool_t **pool)
{
    if (!*pool)
        return;
    release_planes(*pool);
    delete *pool;
    *pool = nullptr;
}

void picture_pool_install(picture_pool_t *pool, AVCodecContext *ctx)
{
    if (!pool || !ctx || ctx->codec_type != AVMEDIA_TYPE_VIDEO)
        return;
    ctx->get_buffer2 = picture_pool_get_buffer;
    ctx->opaque = pool;
    compat_mark_callback_thread_safe(ctx);
}

// Plane pools for pictures of `ctx` of `width` x `height`, laid out as libavcodec's allocator
// lays them out; false when the sizes give no layout.
static bool make_planes(picture_pool_t *pool, AVCodecContext *ctx, int width, int height)
{
    int w = width, h = height;
    int stride_align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &w, &h, stride_align);
    int linesize[4];
    for (;;) {
        if (av_image_fill_linesizes(linesize, ctx->pix_fmt, w) < 0)
            return false;
        bool unaligned = false;
        for (int i = 0; i < 4; i++)
            unaligned |= stride_align[i] > 0 && linesize[i] % stride_align[i] != 0;
        if (!unaligned)
            break;
        // Adding the lowest set bit at most doubles w, so this bound keeps the sum within int.
        if (w > INT_MAX / 2)
            return false;
        // For 8-bit 4:2:0 with alignments of 32, w = 1928 goes to 1936, 1952, then 1984: at 1952
        // the chroma line of 976 bytes still fails, at 1984 it is 992 and passes.
        w += w & ~(w - 1); // the next multiple of w's lowest set bit
    }
    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; i++)
        linesizes[i] = linesize[i];
    size_t size[4];
    if (av_image_fill_plane_sizes(size, ctx->pix_fmt, h, linesizes) < 0)
        return false;
    // Done only once the sizes are known, so a failure above leaves the previous layout usable.
    release_planes(pool);
    for (int i = 0; i < 4 && size[i]; i++) {
        if (size[i] > INT_MAX - plane_padding)
            return false;
        // Zeroing happens when a buffer is first allocated; a reused one still holds its old
        // picture.
        pool->planes[i] = av_buffer_pool_init(size[i] + plane_padding, av_buffer_allocz);
        if (!pool->planes[i]) {
            release_planes(pool);
            return false;
        }
    }
    memcpy(pool->linesize, linesize, sizeof linesize);
    pool->codec_id = ctx->codec_id;
    pool->format = ctx->pix_fmt;
    // The requested size, not the aligned w and h, because requests are compared by frame size.
    pool->width = width;
    pool->height = height;
    return true;
}

int picture_pool_get_buffer(AVCodecContext *ctx, AVFrame *frame, int flags)
{
    picture_pool_t *pool = static_cast<picture_pool_t *>(ctx->opaque);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<enum AVPixelFormat>(frame->format));
    if (!pool || ctx->codec_type != AVMEDIA_TYPE_VIDEO || ctx->hw_frames_ctx || !desc ||
        (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || !ctx->codec ||
        !(ctx->codec->capabilities & AV_CODEC_CAP_DR1) || frame->format != ctx->pix_fmt ||
        frame->width <= 0 || frame->height <= 0 || frame->data[0])
        return avcodec_default_get_buffer2(ctx, frame, flags);

    {
        // Held until the buffers are taken, so another thread cannot replace the pools between
        // check and use.
        std::lock_guard<std::mutex> hold(pool->lock);
        const bool laid_out = pool->codec_id == ctx->codec_id && pool->format == ctx->pix_fmt &&
                              pool->width == frame->width && pool->height == frame->height;
        if (laid_out || make_planes(pool, ctx, frame->width, frame->height)) {
            for (int i = 0; i < 4 && pool->planes[i]; i++) {
                frame->buf[i] = av_buffer_pool_get(pool->planes[i]);
                if (!frame->buf[i]) {
                    // Gives back the buffers already taken for lower planes.
                    av_frame_unref(frame);
                    return AVERROR(ENOMEM);
                }
                frame->data[i] = frame->buf[i]->data;
                frame->linesize[i] = pool->linesize[i];
            }
            frame->extended_data = frame->data;
            return 0;
        }
    }
    // Sizes without a layout here: libavcodec's allocator says what is wrong with them.
    return avcodec_default_get_buffer2(ctx, frame, flags);
}
