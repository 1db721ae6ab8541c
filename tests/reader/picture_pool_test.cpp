// Pictures drawn from a reader's pool: laid out as libavcodec lays them out, the same pixels,
// and the buffers of a freed context serving the next one.
#include "reader/decode.h"
#include "reader/picture_pool.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using velmo_test::media_path;

struct decoded_picture {
    std::string md5;
    int linesize[4];
    const uint8_t *plane;
};

// Decodes every picture of the file's video stream with a new decoder of `threads` threads,
// drawing from `pool` when given; the pictures stay referenced in `held` when it is given.
std::vector<decoded_picture> decode_file(const std::string &name, picture_pool_t *pool,
                                         int threads, std::vector<AVFrame *> *held = nullptr)
{
    std::vector<decoded_picture> pictures;
    AVFormatContext *fmt = nullptr;
    std::string path = media_path(name);
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return pictures;
    avformat_find_stream_info(fmt, nullptr);
    int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVCodecContext *ctx = nullptr;
    if (stream < 0 || open_decoder_for_stream(&ctx, fmt->streams[stream]->codecpar, nullptr,
                                              threads, 1) < 0) {
        avformat_close_input(&fmt);
        return pictures;
    }
    if (pool)
        picture_pool_install(pool, ctx);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto keep = [&] {
        decoded_picture p = {};
        int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format),
                                            frame->width, frame->height, 1);
        std::vector<uint8_t> packed(static_cast<size_t>(size));
        av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize,
                                static_cast<AVPixelFormat>(frame->format), frame->width,
                                frame->height, 1);
        p.md5 = velmo_test::md5_hex(packed.data(), packed.size());
        for (int i = 0; i < 4; i++)
            p.linesize[i] = frame->linesize[i];
        p.plane = frame->data[0];
        pictures.push_back(p);
        if (held)
            held->push_back(av_frame_clone(frame));
    };
    int got = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            EXPECT_EQ(decode_video_step(ctx, frame, &got, pkt), 0);
            if (got)
                keep();
        }
        av_packet_unref(pkt);
    }
    EXPECT_EQ(decode_video_step(ctx, frame, &got, pkt), 0); // an empty packet drains
    while (got) {
        keep();
        EXPECT_EQ(decode_video_step(ctx, frame, &got, nullptr), 0);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return pictures;
}

} // namespace

// Frame threads and one thread, 8-bit 4:2:0 H.264 and 10-bit FFV1: every picture from the pool
// has the pixels and line sizes of libavcodec's own allocation.
TEST(PicturePool, PicturesAreTheDecodersOwn)
{
    for (const char *name : {"h264.mp4", "ffv1_yuv420p10.mkv"}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::string(name) + " threads " + std::to_string(threads));
            picture_pool_t *pool = picture_pool_create();
            ASSERT_NE(pool, nullptr);
            std::vector<decoded_picture> own = decode_file(name, nullptr, threads);
            std::vector<decoded_picture> pooled = decode_file(name, pool, threads);
            picture_pool_free(&pool);
            ASSERT_FALSE(own.empty());
            ASSERT_EQ(pooled.size(), own.size());
            for (size_t i = 0; i < own.size(); i++) {
                EXPECT_EQ(pooled[i].md5, own[i].md5) << "picture " << i;
                for (int p = 0; p < 4; p++)
                    EXPECT_EQ(pooled[i].linesize[p], own[i].linesize[p]) << "picture " << i;
            }
        }
    }
}

// The next context draws the buffers a freed one returned; pictures still held when the pool
// is freed stay valid and are freed with their last reference (the sanitizers watch both).
TEST(PicturePool, BuffersServeTheNextContextAndOutliveThePool)
{
    picture_pool_t *pool = picture_pool_create();
    ASSERT_NE(pool, nullptr);
    std::vector<decoded_picture> first = decode_file("h264.mp4", pool, 4);
    std::vector<AVFrame *> held;
    std::vector<decoded_picture> second = decode_file("h264.mp4", pool, 4, &held);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(second.size(), first.size());
    std::set<const uint8_t *> returned;
    for (const decoded_picture &p : first)
        returned.insert(p.plane);
    EXPECT_NE(returned.count(second[0].plane), 0u);
    // Every picture of the second pass is held: the pool had to grow for them.
    std::set<const uint8_t *> planes;
    for (const decoded_picture &p : second)
        planes.insert(p.plane);
    EXPECT_EQ(planes.size(), second.size());

    picture_pool_free(&pool);
    EXPECT_EQ(pool, nullptr);
    for (size_t i = 0; i < held.size(); i++) {
        AVFrame *f = held[i];
        int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width,
                                            f->height, 1);
        std::vector<uint8_t> packed(static_cast<size_t>(size));
        av_image_copy_to_buffer(packed.data(), size, f->data, f->linesize,
                                static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
        EXPECT_EQ(velmo_test::md5_hex(packed.data(), packed.size()), second[i].md5);
        av_frame_free(&f);
    }
}

// A picture size the pool cannot lay out goes to libavcodec's allocator and gets its answer;
// the pool serves the sizes it can lay out as before.
TEST(PicturePool, SizesWithoutALayoutGoToTheDecodersAllocator)
{
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = 64;
    par->height = 48;
    par->format = AV_PIX_FMT_YUV420P;
    AVCodecContext *ctx = nullptr;
    ASSERT_GE(open_decoder_for_stream(&ctx, par, nullptr, 1, 1), 0);
    avcodec_parameters_free(&par);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    picture_pool_t *pool = picture_pool_create();
    picture_pool_install(pool, ctx);
    auto request = [&](int width, int height, AVFrame *frame, bool own) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        return own ? avcodec_default_get_buffer2(ctx, frame, 0) : ctx->get_buffer2(ctx, frame, 0);
    };
    AVFrame *frame = av_frame_alloc();
    AVFrame *own = av_frame_alloc();
    ASSERT_EQ(request(64, 48, frame, false), 0);
    av_frame_unref(frame);
    // Planes beyond what a buffer of libavcodec can hold.
    const int refused = request(50000, 50000, own, true);
    EXPECT_LT(refused, 0);
    EXPECT_EQ(request(50000, 50000, frame, false), refused);
    EXPECT_EQ(frame->buf[0], nullptr);
    av_frame_unref(frame);
    // The pool's own layout again: libavcodec's line sizes, buffers of the pool.
    ASSERT_EQ(request(64, 48, frame, false), 0);
    ASSERT_EQ(request(64, 48, own, true), 0);
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(frame->linesize[p], own->linesize[p]) << "plane " << p;
    EXPECT_NE(frame->buf[0], nullptr);
    av_frame_free(&frame);
    av_frame_free(&own);
    avcodec_free_context(&ctx);
    picture_pool_free(&pool);
}
