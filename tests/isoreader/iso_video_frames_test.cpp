// Video frames through the ISO-media reader itself: the timing it works out, a one-frame
// track, the decoder's threads at open and after, and the pictures of a track whose sample descriptions differ in size and chroma
// format, each against ffprobe's or ffmpeg's view of the same file.
#include "iso_fixture.h"

#include "reader/decoder_reserve.h"
#include "reader/lavf_fixture.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmo_test;

namespace {

TEST(IsoVideoFrames, TimingMatchesFfprobe)
{
    struct case_t {
        const char *file;
        bool reordered; // B-frames: presentation order differs from decode order
    } cases[] = {
        {"h264.mp4", true},       {"iso_mjpeg.mov", false}, {"iso_negcts.mp4", true},
        {"iso_frag.mp4", true},   {"iso_descriptions.mp4", true}, {"iso_one_frame.mp4", false},
    };
    for (const case_t &c : cases) {
        iso_video_source_t src;
        ASSERT_EQ(src.open_frames(media_path(c.file)), 0) << c.file << src.log.text;
        auto rate = ffprobe_rows(media_path(c.file), "v:0", "stream", "r_frame_rate");
        ASSERT_FALSE(rate.empty());
        EXPECT_EQ(std::to_string(src.rate_num) + "/" + std::to_string(src.rate_den), rate[0][0])
            << c.file;
        EXPECT_EQ(src.vo->frame_count, src.reader->sample_count) << c.file;
        EXPECT_EQ(src.reader->order_converter != nullptr, c.reordered) << c.file;
        EXPECT_EQ(src.reader->first_valid_frame, 1u) << c.file;
        EXPECT_EQ(src.reader->pts_reliable, 1) << c.file;
        EXPECT_EQ(src.log.text, "") << c.file;
    }
}

// Every frame at one composition time: the rate stays the caller's, and pictures are known by
// counting alone (a timestamp names no single frame).
TEST(IsoVideoFrames, DuplicateCompositionTimesKeepThePresetRate)
{
    std::vector<unsigned char> bytes = read_file(media_path("iso_mjpeg.mov"));
    const char stts[] = "stts";
    auto at = std::search(bytes.begin(), bytes.end(), stts, stts + 4);
    ASSERT_NE(at, bytes.end());
    const size_t delta = static_cast<size_t>(at - bytes.begin()) + 16;
    std::fill(bytes.begin() + delta, bytes.begin() + delta + 4, 0);
    const std::string path = make_scratch_dir("iso_ties") + "/ties.mov";
    write_file(path, bytes.data(), bytes.size());
    iso_video_source_t src;
    ASSERT_EQ(src.open_frames(path), 0) << src.log.text;
    EXPECT_EQ(src.log.text, "[Warning]: Detected CTS duplication at frame 1");
    EXPECT_EQ(src.rate_num, 25u);
    EXPECT_EQ(src.rate_den, 1u);
    EXPECT_EQ(src.reader->pts_reliable, 0);
    const std::vector<std::string> reference = ffmpeg_video_md5s(media_path("iso_mjpeg.mov"), "yuvj420p");
    ASSERT_EQ(reference.size(), 50u);
    for (uint32_t n : {50u, 3u, 2u, 40u, 41u, 1u}) {
        ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0) << n;
        EXPECT_EQ(picture_md5(src.reader->frame), reference[n - 1]) << n;
    }
}

TEST(IsoVideoFrames, OneFrameTrackAnswersEveryRequestWithItsFrame)
{
    iso_video_source_t src;
    ASSERT_EQ(src.open_frames(media_path("iso_one_frame.mp4")), 0) << src.log.text;
    ASSERT_EQ(src.reader->sample_count, 1u);
    ASSERT_NE(src.reader->first_valid_frame_copy, nullptr);
    const std::vector<std::string> reference = ffmpeg_video_md5s(media_path("iso_one_frame.mp4"), "yuv420p");
    ASSERT_EQ(reference.size(), 1u);
    for (uint32_t n : {1u, 1u, 2u, 1u}) {
        ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0) << n;
        EXPECT_EQ(picture_md5(src.reader->frame), reference[0]) << n;
    }
}

// Opening decodes its few pictures on one thread; the first request reopens the decoder with
// the threads asked for.
TEST(IsoVideoFrames, OpenDecodesOnOneThreadAndRequestsOnTheThreadsAsked)
{
    const std::vector<std::string> reference = ffmpeg_video_md5s(media_path("iso_opengop.mp4"), "yuv420p");
    ASSERT_GT(reference.size(), 30u);
    iso_video_source_t src;
    ASSERT_EQ(src.open_frames(media_path("iso_opengop.mp4"), AV_PIX_FMT_YUV420P, 0, 4), 0)
        << src.log.text;
    EXPECT_EQ(src.reader->config.ctx->thread_count, 1);
    for (uint32_t n : {30u, 5u, 31u}) {
        ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0) << n << src.log.text;
        EXPECT_EQ(src.reader->config.ctx->thread_count, 4) << n;
        EXPECT_EQ(picture_md5(src.reader->frame), reference[n - 1]) << n;
    }
}

// Each picture in its own size and format, whatever order the requests come in: the decoder
// is reopened for the description of the frame asked.
TEST(IsoVideoFrames, PicturesKeepTheirSampleDescriptionsSizeAndFormat)
{
    std::vector<std::string> reference = ffmpeg_video_md5s(media_path("desc_a.mp4"), "yuv420p");
    const std::vector<std::string> second = ffmpeg_video_md5s(media_path("desc_b.mp4"), "yuv444p");
    ASSERT_EQ(reference.size(), 25u);
    ASSERT_EQ(second.size(), 25u);
    reference.insert(reference.end(), second.begin(), second.end());
    for (int threads : {1, 4}) {
        iso_video_source_t src;
        ASSERT_EQ(src.open_frames(media_path("iso_descriptions.mp4"), AV_PIX_FMT_YUV420P, 0, threads), 0)
            << src.log.text;
        const iso_decoder_config_t &config = src.reader->config;
        ASSERT_EQ(config.entry_count, 2u);
        EXPECT_EQ(config.max_width, 176);
        EXPECT_EQ(config.max_height, 144);
        EXPECT_EQ(config.entries[0].width, 160);
        EXPECT_EQ(config.entries[1].height, 144);
        std::vector<uint32_t> order;
        for (uint32_t n = 50; n >= 1; n--)
            order.push_back(n);
        for (uint32_t n : shuffled_frames(50, 21))
            order.push_back(n);
        for (uint32_t n = 20; n <= 30; n++)
            order.push_back(n);
        for (uint32_t n : order) {
            ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0) << n << src.log.text;
            const AVFrame *frame = src.reader->frame;
            EXPECT_EQ(frame->width, n <= 25 ? 160 : 176) << n;
            EXPECT_EQ(frame->format, n <= 25 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P) << n;
            EXPECT_EQ(picture_md5(frame), reference[n - 1]) << "threads " << threads << " frame " << n;
        }
        EXPECT_EQ(config.error, 0);
        if (threads > 1) {
            // The seeks within a description took decoders opened ahead of them.
            ASSERT_NE(config.reserve, nullptr);
            EXPECT_GT(decoder_reserve_taken(config.reserve), 0u);
        }
    }
}

} // namespace
