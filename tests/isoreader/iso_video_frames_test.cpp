// Video frames through the ISO-media reader itself: the timing it works out, the constant-rate
// mapping over variable-rate video, a one-frame track, the decoder's threads at open and after,
// draining frame threads at seek pairs, and the pictures of a track whose sample descriptions
// differ in size and chroma format, each against ffprobe's or ffmpeg's view of the same file.
#include "iso_fixture.h"

#include "reader/decoder_reserve.h"
#include "reader/lavf_fixture.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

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
        // Composition times rounded to milliseconds around a constant rate (also Matroska's,
        // copied into timescale 16000).
        {"iso_ms_24000_1001.mp4", true}, {"iso_ms_30000_1001.mp4", true},
        {"iso_ms_60000_1001.mp4", true}, {"iso_ms_25.mp4", true},
        {"h264_ntsc24_remux.mp4", true},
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

// A constant rate over variable-rate video with B-frames, whose decode durations add up to
// more (25 then 50 fps) or less (50 then 25 fps) than the two seconds presented: 100 frames of
// 50 fps, each ffmpeg's fps filter's frame. (That filter ends the second file one frame early,
// at the 1/50 s its encoder gave every frame; the last frame is shown through the end.)
TEST(IsoVideoFrames, ConstantRateOverVariableRateCoversThePresentedTime)
{
    for (const char *file : {"iso_vfr.mp4", "iso_vfr_rev.mp4"}) {
        const std::vector<std::string> reference =
            ffmpeg_video_md5s(media_path(file), "yuv420p", "", "-vf fps=50");
        ASSERT_GE(reference.size(), 99u) << file;
        iso_video_source_t src;
        src.fps_num = 50;
        src.fps_den = 1;
        ASSERT_EQ(src.open_frames(media_path(file)), 0) << file << src.log.text;
        EXPECT_EQ(src.rate_num, 50u) << file;
        EXPECT_EQ(src.rate_den, 1u) << file;
        ASSERT_EQ(src.vo->frame_count, 100u) << file;
        for (uint32_t n = 100; n >= 1; n--) {
            ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0) << file << " frame " << n;
            EXPECT_EQ(picture_md5(src.reader->frame), reference[std::min<size_t>(n, reference.size()) - 1])
                << file << " frame " << n;
        }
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

// Frame threads, every order (seek pairs followed by frames just after among them) of
// ffmpeg's frames. A seek following a seek takes the samples up to its target's own and draws
// the target out at once (where frame threads run: not MPEG-2's, which has slice threads only).
// HEVC and VP9 are drained: the request after it seeks again on a fresh decoder, even one
// frame on, but as a forward one: it does not drain, so the request after that goes on. H.264
// is pushed through and goes on. H.264 from random access points that are no IDR pictures
// withholds at a drain pictures it gives when decoding goes on: the first drain that loses its
// target is decoded again the usual way, and seeks drain no more.
TEST(IsoVideoFrames, SeekPairsDrainFrameThreadsAndKeepEveryFrameExact)
{
    struct case_t {
        const char *file;
        bool frame_threads, drains, pushes;
    } cases[] = {
        {"h264.mp4", true, false, true},    {"hevc.mp4", true, true, false},
        {"iso_vp9.mp4", true, true, false}, {"iso_opengop.mp4", true, false, false},
        {"iso_mpeg2.mov", false, false, false}, {"iso_frag_dur.mp4", true, false, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = media_path(c.file);
        const std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p", "-ignore_editlist 1");
        iso_video_source_t src;
        ASSERT_EQ(src.open_frames(path, AV_PIX_FMT_YUV420P, 0, 4), 0) << src.log.text;
        ASSERT_EQ(src.reader->pts_reliable, 1);
        src.reader->seek_threshold = 10; // the hosts' default
        const uint32_t count = src.reader->sample_count;
        ASSERT_EQ(reference.size(), count);
        auto read = [&](uint32_t n) {
            if (iso_read_video_frame(src.reader, src.vo, n) < 0)
                return std::string("(request failed)");
            return picture_md5(src.reader->frame);
        };
        int failures = 0;
        for (const char *order : {"forward", "reverse", "random", "jumps"})
            for (uint32_t n : request_order(count, order))
                if (read(n) != reference[n - 1] && failures++ < 5)
                    ADD_FAILURE() << order << " frame " << n;
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(frame_thread_delay(src.reader->config.ctx) > 0, c.frame_threads);
        EXPECT_EQ(src.reader->drain_failed, c.frame_threads && !c.drains && !c.pushes ? 1 : 0);
        for (uint32_t n : {count - 1, count / 2, count / 4})
            EXPECT_EQ(read(n), reference[n - 1]) << n;
        EXPECT_EQ(src.reader->decoder_drained, c.drains ? 1 : 0);
        const AVCodecContext *sought = src.reader->config.ctx;
        EXPECT_EQ(read(count / 4 + 1), reference[count / 4]);
        if (c.drains) {
            EXPECT_NE(src.reader->config.ctx, sought);
        }
        if (c.pushes) {
            EXPECT_EQ(src.reader->config.ctx, sought);
        }
        EXPECT_EQ(src.reader->decoder_drained, 0);
        const AVCodecContext *going_on = src.reader->config.ctx;
        EXPECT_EQ(read(count / 4 + 2), reference[count / 4 + 1]);
        EXPECT_EQ(src.reader->config.ctx, going_on);
        EXPECT_EQ(src.reader->config.error, 0);
    }
}

// The composition times of the pictures a decoder allocates, one thread: the frame carries
// its packet's timestamp when the decoder asks for its buffer.
std::vector<int64_t> allocated_pts;
int recording_get_buffer(AVCodecContext *ctx, AVFrame *frame, int flags)
{
    allocated_pts.push_back(frame->pts);
    return avcodec_default_get_buffer2(ctx, frame, flags);
}

// Whether the first slice of an H.264 sample (4-byte lengths) has nal_ref_idc 0.
bool unreferenced_picture(const velmor_sample_t &sample)
{
    for (uint32_t at = 0; at + 5 <= sample.length;) {
        const uint8_t *unit = sample.data + at + 4;
        const uint32_t size = (uint32_t)sample.data[at] << 24 | sample.data[at + 1] << 16 |
                              sample.data[at + 2] << 8 | sample.data[at + 3];
        const int type = unit[0] & 0x1f;
        if (type >= 1 && type <= 5)
            return (unit[0] & 0x60) == 0;
        at += 4 + size;
    }
    return false;
}

// A target known by its timestamp: the unreferenced pictures shown before it are not decoded
// (nothing refers to them), the referenced ones are, and the target is ffmpeg's.
TEST(IsoVideoFrames, UnreferencedPicturesBeforeTheTargetAreNotDecoded)
{
    const std::string path = media_path("h264.mp4");
    const std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p", "-ignore_editlist 1");
    iso_video_source_t src;
    ASSERT_EQ(src.open_frames(path), 0) << src.log.text;
    ASSERT_EQ(src.reader->pts_reliable, 1);
    isom_timeline_t *timeline = isom_find_timeline(src.root, src.reader->track_id);
    ASSERT_NE(timeline, nullptr);
    // In decode order: each sample's composition time, whether anything refers to it and
    // whether decoding may start there.
    struct sample_t {
        int64_t cts;
        bool unreferenced, sync;
    };
    std::vector<sample_t> samples;
    for (uint32_t i = 1; i <= src.reader->sample_count; i++) {
        velmor_sample_t *sample = timeline->get_sample(timeline, i);
        ASSERT_NE(sample, nullptr);
        samples.push_back({(int64_t)sample->cts, unreferenced_picture(*sample),
                           (sample->prop.ra_flags & VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC) != 0});
        free(sample->data);
        free(sample);
    }
    src.reader->config.get_buffer = recording_get_buffer;
    // The last picture shown of the second group, then one of the first: each a fresh seek.
    for (uint32_t n : {24u, 11u}) {
        SCOPED_TRACE("frame " + std::to_string(n));
        allocated_pts.clear();
        ASSERT_EQ(iso_read_video_frame(src.reader, src.vo, n), 0) << src.log.text;
        EXPECT_EQ(picture_md5(src.reader->frame), reference[n - 1]);
        const int64_t target = src.reader->target_pts;
        std::set<int64_t> decoded(allocated_pts.begin(), allocated_pts.end());
        // From the group's sync sample to the target in decode order: what is shown before
        // the target is decoded exactly when something refers to it.
        size_t at = 0;
        while (at < samples.size() && samples[at].cts != target)
            at++;
        ASSERT_LT(at, samples.size());
        size_t start = at;
        while (start > 0 && !samples[start].sync)
            start--;
        int left_out = 0;
        for (size_t i = start; i < at; i++) {
            if (samples[i].cts > target)
                continue;
            EXPECT_EQ(decoded.count(samples[i].cts), samples[i].unreferenced ? 0u : 1u)
                << "sample " << i + 1 << (samples[i].unreferenced ? " (unreferenced)" : "");
            left_out += samples[i].unreferenced;
        }
        EXPECT_TRUE(decoded.count(target));
        EXPECT_GT(left_out, 0);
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

// A file cut short after its movie box is read whole, whether its media data box has a 32-bit
// or a 64-bit size: the frames whose samples lie before the cut are ffmpeg's.
TEST(IsoVideoFrames, FramesBeforeTheCutOfATruncatedFile)
{
    const std::string dir = make_scratch_dir("iso_cut");
    const std::string whole = dir + "/whole.mp4";
    int status = 0;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y "
                "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v libx264 -preset veryfast "
                "-pix_fmt yuv420p -g 10 -movflags +faststart " +
                    shell_quote(whole) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    std::vector<unsigned char> bytes = read_file(whole);
    // ffmpeg ends a fast-start file with 'free' (8 bytes) and 'mdat': the two headers make one
    // 16-byte 'mdat' header with a 64-bit size, and every sample stays where it was.
    size_t at = 0;
    while (at + 8 <= bytes.size() && memcmp(&bytes[at + 4], "free", 4) != 0)
        at += (size_t)bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    ASSERT_LE(at + 16, bytes.size());
    ASSERT_EQ(memcmp(&bytes[at + 12], "mdat", 4), 0);
    const uint64_t mdat_size = (uint64_t)bytes[at + 8] << 24 | bytes[at + 9] << 16 |
                               bytes[at + 10] << 8 | bytes[at + 11];
    std::vector<unsigned char> large = bytes;
    const unsigned char header[8] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    memcpy(&large[at], header, 8);
    for (int i = 0; i < 8; i++)
        large[at + 8 + i] = (unsigned char)((mdat_size + 8) >> (56 - 8 * i));
    const size_t cut = bytes.size() * 2 / 3;

    struct cut_case {
        const char *name;
        const std::vector<unsigned char> *source;
    } cases[] = {{"cut32.mp4", &bytes}, {"cut64.mp4", &large}};
    for (const cut_case &c : cases) {
        const std::string path = dir + "/" + c.name;
        write_file(path, c.source->data(), cut);
        const std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
        ASSERT_GT(reference.size(), 10u) << c.name;
        ASSERT_LT(reference.size(), 50u) << c.name;
        iso_video_source_t src;
        ASSERT_EQ(src.open_frames(path), 0) << c.name << src.log.text;
        EXPECT_EQ(src.reader->sample_count, 50u) << c.name;
        const uint32_t present = static_cast<uint32_t>(reference.size());
        for (uint32_t n : shuffled_frames(present, 5)) {
            ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0) << c.name << " " << n;
            EXPECT_EQ(picture_md5(src.reader->frame), reference[n - 1]) << c.name << " " << n;
        }
        // Past the cut a request fails, and the frames before it are served again after it.
        EXPECT_LT(iso_read_video_frame(src.reader, src.vo, 50), 0) << c.name;
        ASSERT_GE(iso_read_video_frame(src.reader, src.vo, 1), 0) << c.name;
        EXPECT_EQ(picture_md5(src.reader->frame), reference[0]) << c.name;
    }
}

} // namespace
