// The libavformat video reader against ffmpeg's own sequential decode of the same files.
#include "tests/reader/lavf_fixture.h"

#include "reader/decoder_reserve.h"
#include "reader/lavf_frame_request.h"
#include "reader/timestamps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

using namespace velmo_test;

namespace {

std::string scratch_copy(const std::string &name)
{
    return copy_media_to(name, make_scratch_dir("lavf_video"));
}

// Frame n (from 1) through the reader; its planes' md5, or a note when the request failed.
std::string reader_md5(lavf_session &s, uint32_t n)
{
    int ret = lavf_read_video_frame(s.vr, s.vo, n);
    if (ret < 0)
        return "(request failed: " + std::to_string(ret) + ")";
    return picture_md5(s.vr->frame);
}

// Frames of every order asked for through `s` that differ from ffmpeg's (the first five are
// reported), frames from `last` on left out.
int frames_unlike_ffmpeg(lavf_session &s, const std::vector<std::string> &expected,
                         const std::vector<const char *> &orders, const char *file, uint32_t last)
{
    int failures = 0;
    for (const char *order : orders)
        for (uint32_t n : request_order(s.vr->frame_count, order))
            if (n < last && reader_md5(s, n) != expected[n - 1] && failures++ < 5)
                ADD_FAILURE() << file << " " << order << " frame " << n;
    return failures;
}

// ffmpeg's per-frame md5s of stream `stream` at each picture's own size (no scaling to the
// first size).
std::vector<std::string> ffmpeg_native_md5s(const std::string &path, int stream,
                                            const std::string &pix_fmt)
{
    return ffmpeg_framemd5s(path, "-map 0:" + std::to_string(stream) +
                                      " -fps_mode passthrough -autoscale 0 -pix_fmt " + pix_fmt);
}

// The stream the reader takes: the video stream of the largest picture that is not a cover.
struct accuracy_case {
    const char *file;
    int stream;
    // False where libavcodec cannot give some frame from its nearest random access point
    // (h264 loses the last P-picture after an open-GOP I-picture whose leading pictures lack
    // their references; a gradual refresh is complete only some pictures after its random
    // access point), which seek mode 2 never looks behind by its definition.
    bool nearest_rap_decodes_all = true;
};
const accuracy_case accuracy_files[] = {
    {"h264.mp4", 0},          {"h264.mkv", 0},         {"hevc.mp4", 0},
    {"mpeg2.ts", 0},          {"h264_interlaced.mkv", 0}, {"param_change.ts", 0},
    {"vfr.mkv", 0},           {"h264_opengop.mkv", 0}, {"ffv1_yuv420p10.mkv", 0},
    {"ffv1_yuv422p.mkv", 0},  {"ffv1_yuv444p.mkv", 0}, {"ffv1_rgb.mkv", 0},
    {"audio_late.mkv", 0},    {"multi_stream.mkv", 1}, {"cover.mp4", 0},
    {"wmv2.asf", 0},          {"png.mkv", 0},          {"vp9.webm", 0},
    {"vp8.webm", 0},          {"h264_24fps.mkv", 0},   {"prores_alpha.mov", 0},
    {"av1_aom.mkv", 0},       {"av1_svt.mp4", 0},      {"mpeg1.mpg", 0},
    {"mpeg2.vob", 0},         {"mpeg2_interlaced.vob", 0}, {"h264_cut.mp4", 0},
    {"h264_ties.mkv", 0},     {"joined.ts", 0},        {"h264_opengop_cut.mp4", 0, false},
    {"theora.ogv", 0},        {"h264_mbaff.ts", 0},    {"hevc_opengop.ts", 0},
    {"dnxhr.mxf", 0},         {"h264_bframes.avi", 0}, {"h264_ntsc.avi", 0},
    {"hevc_fields.mkv", 0},   {"nal_hevc_fields.265", 0}, {"h264_interlaced_cut.mp4", 0},
    {"mpeg4.avi", 0},         {"xvid_packed.avi", 0},  {"h264_bframes.nut", 0},
    {"mpeg2_size_change.ts", 0}, {"h264_ir.mp4", 0, false}, {"h264_ir.ts", 0, false},
    {"xvid_bframes.mkv", 0},  {"xvid_bframes.mp4", 0}};

struct accuracy_pass {
    int mode;
    int threads; // 0: the decoder's default
    std::vector<const char *> orders;
};

// Every file of the table, each pass, in order, in reverse and at random: frame n is ffmpeg's
// frame n, there are as many frames as ffprobe counts, and every open (the first builds the
// index, the later ones load it) shows the same clip.
void expect_every_frame_exact(const std::vector<accuracy_pass> &passes)
{
    const char *only = std::getenv("VELMO_ACCURACY_FILE"); // one file while debugging
    for (const accuracy_case &c : accuracy_files) {
        const char *file = c.file;
        if (only && std::string(only) != file)
            continue;
        std::string path = scratch_copy(file);
        std::vector<std::string> expected;
        std::string rate;
        for (const accuracy_pass &pass : passes) {
            const int mode = pass.mode;
            if (mode == 2 && !c.nearest_rap_decodes_all)
                continue;
            lavf_session s;
            source_options o;
            o.seek_mode = mode;
            o.threads = pass.threads;
            ASSERT_EQ(s.open(path, o), "") << file;
            ASSERT_EQ(s.vr->stream_index, c.stream) << file;
            if (expected.empty()) {
                ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, 1), 0) << file;
                const char *fmt = av_get_pix_fmt_name(
                    static_cast<enum AVPixelFormat>(s.vr->frame->format));
                ASSERT_NE(fmt, nullptr);
                expected = ffmpeg_native_md5s(path, c.stream, fmt);
                EXPECT_EQ(static_cast<int>(expected.size()),
                          ffprobe_count(path, std::to_string(c.stream), "frames"))
                    << file;
            }
            ASSERT_EQ(expected.size(), s.vo->frame_count) << file;
            // The first open builds the index, the later ones load it: the same clip.
            uint64_t num = 0, den = 0;
            lavf_frame_rate(&s.src, s.vr, s.vo, &num, &den);
            std::string rate_now = std::to_string(num) + "/" + std::to_string(den);
            if (rate.empty())
                rate = rate_now;
            EXPECT_EQ(rate_now, rate) << file << " mode " << mode;
            if (!s.vo->repeat_control) {
                ASSERT_EQ(s.vo->frame_count, s.vr->frame_count) << file;
            }
            if (std::string(file) == "h264_opengop.mkv" || std::string(file) == "mpeg2.ts") {
                // Open GOPs: pictures shown before their key frame need the one before it.
                int leading = 0;
                for (uint32_t k = 1; k <= s.vr->frame_count; k++)
                    leading += (s.vr->frame_list.video[k].flags & VFRAME_BEFORE_KEY) != 0;
                EXPECT_GT(leading, 0) << file;
            }
            int failures = 0;
            for (const char *order : pass.orders) {
                for (uint32_t n : request_order(s.vo->frame_count, order)) {
                    std::string got = reader_md5(s, n);
                    if (got != expected[n - 1] && failures++ < 5)
                        ADD_FAILURE() << file << " mode " << mode << " threads "
                                      << pass.threads << " " << order << " frame " << n
                                      << ": reader " << got << ", ffmpeg " << expected[n - 1];
                }
            }
            EXPECT_EQ(failures, 0) << file << " mode " << mode << " threads " << pass.threads;
            EXPECT_EQ(s.log.count_containing("reopen"), 0) << file;
        }
    }
}

// Every seek mode with one decoder thread.
TEST(LavfVideoReader, EveryFrameMatchesFfmpegInAnyOrderAndSeekMode)
{
    const std::vector<const char *> orders = {"forward", "reverse", "random"};
    expect_every_frame_exact({{0, 1, orders}, {1, 1, orders}, {2, 1, orders}});
}

// The decoder's default threads (frame threads hold pictures back beyond the codec's delay).
// Random requests mix forward decoding and seeks; a decoder of many threads is slow to reopen.
// Seeks in pairs draw the second target out at once, and the frames just after it follow.
TEST(LavfVideoReader, EveryFrameMatchesFfmpegWithDefaultThreads)
{
    expect_every_frame_exact({{0, 0, {"random", "jumps"}}});
}

// Frame threading holds pictures back beyond the codec's own delay.
TEST(LavfVideoReader, FrameThreadsKeepEveryFrameExact)
{
    for (const char *file : {"h264.mkv", "hevc.mp4", "mpeg2.ts", "h264_opengop.mkv"}) {
        std::string path = scratch_copy(file);
        std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
        lavf_session s;
        source_options o;
        o.threads = 4;
        ASSERT_EQ(s.open(path, o), "") << file;
        ASSERT_EQ(expected.size(), s.vr->frame_count) << file;
        // The pictures decoded while opening need no threads; the first seek brings the four.
        EXPECT_EQ(s.vr->codec_ctx->thread_count, 1) << file;
        EXPECT_EQ(frames_unlike_ffmpeg(s, expected, {"forward", "reverse", "random", "jumps"}, file,
                                       s.vr->frame_count + 1),
                  0)
            << file;
        // H.264 and MPEG-2 with B-pictures leave the unreferenced ones before a target undecoded.
        const bool skippable = std::string(file) != "hevc.mp4";
        EXPECT_EQ(s.vr->video.skip_unreferenced, skippable ? 1 : 0) << file;
        EXPECT_EQ(s.vr->codec_ctx->thread_count, 4) << file;
        // The seeks took decoders opened ahead of them.
        ASSERT_NE(s.vr->video.reserve, nullptr) << file;
        EXPECT_GT(decoder_reserve_taken(s.vr->video.reserve), 0u) << file;
        // A seek after a seek takes packets up to its target's and draws the target out of a
        // frame-threaded decoder at once (not MPEG-2's, which has slice threads only). HEVC's is
        // drained: the request after it seeks again, even one frame on. H.264's is pushed
        // through and goes on.
        const uint32_t count = s.vr->frame_count;
        for (uint32_t n : {count - 1, count / 2, count / 4})
            EXPECT_EQ(reader_md5(s, n), expected[n - 1]) << file;
        const bool drains = std::string(file) == "hevc.mp4";
        const bool pushes = std::string(file).rfind("h264", 0) == 0;
        EXPECT_EQ(s.vr->video.decoder_drained, drains ? 1 : 0) << file;
        const AVCodecContext *sought = s.vr->codec_ctx;
        EXPECT_EQ(reader_md5(s, count / 4 + 1), expected[count / 4]) << file;
        if (drains) {
            EXPECT_NE(s.vr->codec_ctx, sought) << file;
        }
        if (pushes) {
            EXPECT_EQ(s.vr->codec_ctx, sought) << file;
        }
        // That seek was for a request going forward: it does not drain, so the next one goes on.
        EXPECT_EQ(s.vr->video.decoder_drained, 0) << file;
        const AVCodecContext *going_on = s.vr->codec_ctx;
        EXPECT_EQ(reader_md5(s, count / 4 + 2), expected[count / 4 + 1]) << file;
        EXPECT_EQ(s.vr->codec_ctx, going_on) << file;
    }
}

// Seek pairs in seek mode 2, which fails a request at its first failed decode, answer every
// request, from random access points that are no IDR pictures too: H.264 pushed through its
// target keeps every picture there (a drain lost some, and the source then decoded again from the
// same point and drained no more), and so do HEVC's drains from CRA pictures. (Not the open-GOP
// file's last frame: libavcodec loses that P-picture from its nearest random access point, which
// mode 2 never looks behind.)
TEST(LavfVideoReader, SeekPairsAnswerInSeekModeTwo)
{
    for (const char *file : {"h264.mkv", "hevc.mp4", "h264_opengop.mkv", "hevc_opengop.ts"}) {
        std::string path = scratch_copy(file);
        std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
        lavf_session s;
        source_options o;
        o.threads = 4;
        o.seek_mode = SEEK_MODE_AGGRESSIVE;
        ASSERT_EQ(s.open(path, o), "") << file;
        EXPECT_EQ(frames_unlike_ffmpeg(s, expected, {"reverse", "jumps"}, file, s.vr->frame_count), 0)
            << file;
        EXPECT_EQ(s.log.count_containing("Couldn't get"), 0) << file;
        EXPECT_EQ(s.vr->video.drains_after_seeks, 1) << file;
    }
}

// The frame just output is answered at once; the next one decodes forward without a seek;
// one past the threshold seeks.
TEST(LavfVideoReader, HeldFrameAndForwardDecoding)
{
    lavf_session s;
    ASSERT_EQ(s.open(scratch_copy("h264.mkv")), "");
    // A seek reopens the decoder (a new context); decoding forward keeps it.
    ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, 14), 0);
    EXPECT_EQ(lavf_read_video_frame(s.vr, s.vo, 14), 1);
    const AVCodecContext *ctx = s.vr->codec_ctx;
    uint32_t decoded = s.vr->video.last_decoded_number;
    ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, 15), 0);
    EXPECT_EQ(s.vr->video.last_decoded_number, decoded + 1);
    // 15 + 10 is still within the threshold; so is a frame past it from the same key frame.
    ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, 25), 0);
    EXPECT_EQ(s.vr->video.last_decoded_number, decoded + 11);
    ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, 36), 0);
    EXPECT_EQ(s.vr->codec_ctx, ctx);
    // Behind the held frame: seeks.
    ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, 35), 0);
    EXPECT_NE(s.vr->codec_ctx, ctx);
    // Past the end answers with the last frame.
    std::vector<std::string> expected = ffmpeg_video_md5s(s.src.path, "yuv420p");
    EXPECT_EQ(reader_md5(s, s.vr->frame_count + 7), expected.back());
    EXPECT_EQ(s.vr->video.last_frame_number, s.vr->frame_count);
}

// The frame rate shown: the stream's rate for constant-rate files, the constant rate when
// mapping to one.
TEST(LavfVideoReader, FrameRate)
{
    // AVI keeps no PTS: those made for its B-pictures keep the container's clock. HEVC fields
    // are pictures of their own. Matroska's millisecond timestamps measure 24 and 30000/1001
    // fps only to within their rounding. XviD's PTS in Matroska run in decode order and skip
    // two frame times after the first picture: the PTS made from its picture types do not.
    for (const char *file : {"h264.mp4", "hevc.mp4", "mpeg2.ts", "ffv1_yuv422p.mkv",
                             "h264_bframes.avi", "h264_ntsc.avi", "nal_hevc_fields.265.mp4",
                             "h264_24fps.mkv", "hevc_fields.mkv", "xvid_bframes.mkv"}) {
        lavf_session s;
        ASSERT_EQ(s.open(scratch_copy(file)), "") << file;
        uint64_t num = 0, den = 0;
        lavf_frame_rate(&s.src, s.vr, s.vo, &num, &den);
        auto rows = ffprobe_rows(s.src.path, "v:0", "stream", "avg_frame_rate");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(std::to_string(num) + "/" + std::to_string(den), rows[0][0]) << file;
    }
    {
        // Matroska's millisecond timestamps copied into MP4, whose average rate is off by their
        // rounding: the rate they were rounded from, ffprobe's r_frame_rate.
        lavf_session s;
        ASSERT_EQ(s.open(scratch_copy("h264_ntsc24_remux.mp4")), "");
        uint64_t num = 0, den = 0;
        lavf_frame_rate(&s.src, s.vr, s.vo, &num, &den);
        EXPECT_EQ(std::to_string(num) + "/" + std::to_string(den), "24000/1001");
        auto rows = ffprobe_rows(s.src.path, "v:0", "stream", "r_frame_rate");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0][0], "24000/1001");
    }
    lavf_session s;
    source_options o;
    o.constant_rate = 1;
    o.rate_num = 30000;
    o.rate_den = 1001;
    ASSERT_EQ(s.open(scratch_copy("vfr.mkv"), o), "");
    uint64_t num = 0, den = 0;
    lavf_frame_rate(&s.src, s.vr, s.vo, &num, &den);
    EXPECT_EQ(num, 30000u);
    EXPECT_EQ(den, 1001u);
}

// Every frame of every file carries its picture's own interlacing, as ffprobe reports it:
// progressive frames of a cut MP4 (whose frames outside the edit list are left out through an
// order list) stay progressive, interlaced ones keep their field order.
TEST(LavfVideoReader, InterlacingOfEveryFrameMatchesFfprobe)
{
    for (const accuracy_case &c : accuracy_files) {
        std::string path = scratch_copy(c.file);
        auto rows = ffprobe_rows(path, std::to_string(c.stream), "frame",
                                 "interlaced_frame,top_field_first");
        lavf_session s;
        ASSERT_EQ(s.open(path), "") << c.file;
        ASSERT_EQ(rows.size(), s.vo->frame_count) << c.file;
        int failures = 0;
        for (uint32_t n = 1; n <= s.vo->frame_count; n++) {
            ASSERT_GE(lavf_read_video_frame(s.vr, s.vo, n), 0) << c.file << " frame " << n;
            ASSERT_GE(rows[n - 1].size(), 2u) << c.file;
            const AVFrame *f = s.vr->frame;
            std::string got = std::to_string(f->interlaced_frame) + "," +
                              (f->interlaced_frame ? std::to_string(f->top_field_first) : "-");
            std::string want = rows[n - 1][0] + "," + (rows[n - 1][0] == "1" ? rows[n - 1][1] : "-");
            if (got != want && failures++ < 3)
                ADD_FAILURE() << c.file << " frame " << n << ": interlaced,tff " << got
                              << ", ffprobe " << want;
        }
    }
}

// A stream cut inside an open GOP starts with B-pictures that refer to a picture it no longer
// has: where ffmpeg shows none of them, the reader answers each with the first decodable one.
TEST(LavfVideoReader, LeadingPicturesBeforeTheFirstDecodableFrame)
{
    struct cut_case_t {
        const char *source;
        const char *cut; // written by ffmpeg -ss 0.5 -c copy
        uint32_t leading;
    };
    const cut_case_t cases[] = {
        {"mpeg2.ts", "cut.ts", 2},
        {"h264_opengop.mkv", "cut_h264.mkv", 0}, // ffmpeg shows them
        {"hevc_opengop.ts", "cut_hevc.ts", 3},
    };
    std::string dir = make_scratch_dir("lavf_video_cut");
    for (const cut_case_t &c : cases) {
        std::string path = dir + "/" + c.cut;
        run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -ss 0.5 -i " +
                    shell_quote(media_path(c.source)) + " -map 0:v -c copy " + shell_quote(path));
        std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
        ASSERT_FALSE(expected.empty()) << c.cut;
        lavf_session s;
        ASSERT_EQ(s.open(path), "") << c.cut;
        ASSERT_GE(s.vr->frame_count, expected.size()) << c.cut;
        const uint32_t leading = s.vr->frame_count - static_cast<uint32_t>(expected.size());
        EXPECT_EQ(leading, c.leading) << c.cut;
        EXPECT_EQ(s.vr->video.first_valid_number, leading + 1) << c.cut;
        std::vector<uint32_t> requests = request_order(s.vr->frame_count, "random");
        requests.insert(requests.begin(), {1, 2, leading + 1, 2, 1});
        for (uint32_t n : requests)
            EXPECT_EQ(reader_md5(s, n), expected[n <= leading ? 0 : n - leading - 1])
                << c.cut << " frame " << n;
    }
}

// A demuxer that lands before the random access point it was sent to: the packets before it
// are dropped by their DTS and decoding starts at the random access point itself.
TEST(LavfVideoReader, EarlyLandingIsCorrected)
{
    std::string path = scratch_copy("h264.mp4");
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
    lavf_session s;
    ASSERT_EQ(s.open(path), "");
    ASSERT_EQ(s.vr->seek_base & (TS_POS_USABLE | TS_PTS_USABLE), TS_PTS_USABLE);
    // Random access points by decode number, and the list entry of each decode number.
    std::vector<uint32_t> raps, entry_of(s.vr->frame_count + 1);
    for (uint32_t k = 1; k <= s.vr->frame_count; k++) {
        entry_of[s.vr->frame_list.video[k].number] = k;
        if (s.vr->video.keyframe_list[k])
            raps.push_back(k);
    }
    ASSERT_GE(raps.size(), 3u);
    // Send seeks for the third random access point to a time inside the GOP before it: the
    // demuxer lands on the second one.
    video_frame_entry_t &third = s.vr->frame_list.video[entry_of[raps[2]]];
    third.pts = s.vr->frame_list.video[entry_of[raps[2] - 2]].pts;
    for (uint32_t n = entry_of[raps[2]] + 3; n >= entry_of[raps[2]] - 1; n--)
        EXPECT_EQ(reader_md5(s, n), expected[n - 1]) << "frame " << n;
    EXPECT_EQ(s.vr->video.last_rap_number, raps[2]);
}

// A file of one frame answers every request with it.
TEST(LavfVideoReader, SingleFrameFile)
{
    std::string path = make_scratch_dir("lavf_video_one") + "/one.mkv";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "testsrc2=size=160x120:rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p " +
                shell_quote(path));
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(expected.size(), 1u);
    lavf_session s;
    ASSERT_EQ(s.open(path), "");
    ASSERT_EQ(s.vr->frame_count, 1u);
    for (uint32_t n : {1u, 1u, 2u, 1u})
        EXPECT_EQ(reader_md5(s, n), expected[0]) << "request " << n;
}

// Damages the `nth` (from 1) PNG picture of a file by its signature.
void damage_png_picture(const std::string &path, int nth)
{
    std::vector<unsigned char> bytes = read_file(path);
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto at = bytes.begin();
    for (int i = 0; i < nth; i++) {
        at = std::search(i ? at + 1 : at, bytes.end(), std::begin(signature), std::end(signature));
        ASSERT_NE(at, bytes.end());
    }
    std::fill(at, at + sizeof signature, 0);
    write_file(path, bytes.data(), bytes.size());
}

// A picture the decoder rejects: seek mode 2 fails at once; mode 1 (errors ignored) tries
// three earlier random access points; mode 0 tries those and then once with errors ignored.
// No mode answers with another picture, and the reader stays usable.
TEST(LavfVideoReader, SeekModesOnADecodeFailure)
{
    std::string path = scratch_copy("png.mkv");
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "rgb24");
    {
        lavf_session index_only;
        ASSERT_EQ(index_only.open(path), ""); // index written before the damage
    }
    damage_png_picture(path, 13);
    struct case_t {
        int mode;
        int ret;
        int decode_errors;
    } cases[] = {{2, -1, 1}, {1, -1, 4}, {0, -1, 5}};
    for (const case_t &c : cases) {
        lavf_session s;
        source_options o;
        o.seek_mode = c.mode;
        ASSERT_EQ(s.open(path, o), "");
        ASSERT_EQ(s.vr->frame_count, 25u);
        EXPECT_EQ(lavf_read_video_frame(s.vr, s.vo, 13) < 0 ? -1 : 0, c.ret) << "mode " << c.mode;
        EXPECT_EQ(s.log.count_containing("Failed to decode a video frame."), c.decode_errors)
            << "mode " << c.mode;
        EXPECT_EQ(s.log.count_containing("Couldn't get the requested video frame."),
                  c.ret < 0 ? 1 : 0);
        EXPECT_EQ(s.vr->error, 0);
        EXPECT_EQ(reader_md5(s, 20), expected[19]) << "mode " << c.mode;
        EXPECT_EQ(reader_md5(s, 2), expected[1]) << "mode " << c.mode;
    }
}

// A decoder that cannot be reopened sets the sticky error with its advice shown once; every
// later request fails at once, the held frame too.
TEST(LavfVideoReader, StickyErrorAfterAFailedReset)
{
    lavf_session s;
    ASSERT_EQ(s.open(scratch_copy("h264.mp4")), "");
    ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, 5), 0);
    // Parameters no video decoder can open with.
    s.vr->format_ctx->streams[s.vr->stream_index]->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    EXPECT_LT(lavf_read_video_frame(s.vr, s.vo, 40), 0);
    EXPECT_EQ(s.vr->error, 1);
    EXPECT_EQ(s.log.count_containing("It is recommended you reopen the file."), 1);
    size_t lines = s.log.lines.size();
    EXPECT_LT(lavf_read_video_frame(s.vr, s.vo, 5), 0);
    EXPECT_LT(lavf_read_video_frame(s.vr, s.vo, 6), 0);
    EXPECT_LT(lavf_read_video_frame(s.vr, s.vo, 1), 0);
    EXPECT_EQ(s.log.lines.size(), lines);
}

// md5 of the rows of one parity (0: top field) of every plane of an 8-bit planar picture, as
// ffmpeg's "field" filter cuts a field out of a frame.
std::string field_md5(const AVFrame *frame, int parity)
{
    const AVPixFmtDescriptor *desc =
        av_pix_fmt_desc_get(static_cast<enum AVPixelFormat>(frame->format));
    std::vector<uint8_t> packed;
    for (int p = 0; p < av_pix_fmt_count_planes(static_cast<enum AVPixelFormat>(frame->format)); p++) {
        int width = p == 1 || p == 2 ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
        int height = p == 1 || p == 2 ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        for (int y = parity; y < height; y += 2) {
            const uint8_t *row = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
            packed.insert(packed.end(), row, row + width);
        }
    }
    return md5_hex(packed.data(), packed.size());
}

// An index whose values no longer fit the file (damaged or hand-edited): timestamps,
// positions, variants, flags, repeat counts, fields and key frames scrambled. Every request
// ends with a clean failure or a picture made of the source's own pictures: each of its two
// fields is that field of one of ffmpeg's frames (a whole frame when both come from one),
// never a picture decoded from a wrong start.
TEST(LavfVideoReader, ScrambledIndexValuesFailCleanly)
{
    const int64_t stamps[] = {AV_NOPTS_VALUE, -1, 0, 3, INT64_MAX};
    const int32_t variants[] = {-2, 0, 1, 9};
    for (const char *file : {"h264.mkv", "mpeg2.ts", "param_change.ts", "hevc.mp4", "hevc_opengop.ts"}) {
        std::string path = scratch_copy(file);
        std::set<std::string> fields[2];
        for (int parity = 0; parity < 2; parity++) {
            for (const std::string &md5 :
                 ffmpeg_framemd5s(path, std::string("-map 0:v:0 -fps_mode passthrough -autoscale 0 "
                                                    "-vf field=") +
                                            (parity ? "bottom" : "top") + " -pix_fmt yuv420p"))
                fields[parity].insert(md5);
            ASSERT_GE(fields[parity].size(), 40u) << file;
        }
        lavf_session s;
        ASSERT_EQ(s.open(path), "") << file;
        fixed_random rng{99};
        auto next = [&rng](uint32_t n) { return rng.next(n); };
        const uint32_t count = s.vr->frame_count;
        for (uint32_t i = 1; i <= count; i++) {
            video_frame_entry_t &e = s.vr->frame_list.video[i];
            if (next(5) == 0)
                e.pts = stamps[next(5)];
            if (next(5) == 0)
                e.dts = stamps[next(5)];
            if (next(5) == 0)
                e.pos = stamps[next(5)];
            if (next(6) == 0)
                e.extradata_index = variants[next(4)];
            e.flags ^= next(32) & ~VFRAME_LONE_FIELD;
            // Mostly two or three fields of unknown order, so that an order list is built.
            e.repeat = static_cast<int32_t>(next(10) == 0 ? next(6) : 1 + next(2));
            e.field = static_cast<int32_t>(i == 1 ? next(3) : 0);
            s.vr->video.keyframe_list[i] = next(4) == 0;
        }
        s.vr->video.first_timestamp = -5;
        // Plain requests, then requests mapped to a constant rate over those timestamps, then
        // output frames woven by an order list built from those fields and repeat counts.
        for (int r = 0; r < 180; r++) {
            if (r == 60) {
                s.vo->constant_rate = 1;
                s.vo->constant_rate_num = 25;
                s.vo->constant_rate_den = 1;
            } else if (r == 120) {
                s.vo->constant_rate = 0;
                lavf_index_options_t opt{};
                opt.repeat = 1;
                opt.dominance = static_cast<int32_t>(next(3));
                setup_repeat_control(s.vr, s.vo, &opt);
                EXPECT_EQ(s.vo->repeat_control, 1) << file;
            }
            uint32_t n = next((s.vo->repeat_control ? s.vo->order_count : count) + 3);
            int ret = lavf_read_video_frame(s.vr, s.vo, n);
            EXPECT_TRUE(ret == 0 || ret == 1 || ret == -1) << file << " frame " << n;
            if (ret == 0) {
                ASSERT_EQ(s.vr->frame->format, AV_PIX_FMT_YUV420P) << file << " frame " << n;
                for (int parity = 0; parity < 2; parity++)
                    EXPECT_TRUE(fields[parity].count(field_md5(s.vr->frame, parity)))
                        << file << " request " << r << " frame " << n << ": field " << parity
                        << " is no field of the source";
            }
        }
    }
}

// A file cut short after it was indexed: the frames still there are exact, the missing ones
// fail cleanly, and the reader recovers for earlier frames. The cut takes the media data, not
// the structure the demuxer opens by: the MP4 gets its movie box first.
TEST(LavfVideoReader, FileTruncatedAfterIndexing)
{
    for (const char *file : {"h264.mkv", "mpeg2.ts", "h264.mp4"}) {
        std::string path = scratch_copy(file);
        if (std::string(file) == "h264.mp4") {
            std::string moov_first = path + ".moov_first.mp4";
            run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + shell_quote(path) +
                        " -c copy -movflags +faststart " + shell_quote(moov_first));
            path = moov_first;
        }
        std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
        ASSERT_EQ(expected.size(), 50u) << file;
        {
            lavf_session index_only;
            ASSERT_EQ(index_only.open(path), "") << file;
        }
        std::vector<unsigned char> bytes = read_file(path);
        size_t keep = bytes.size() / 2;
        write_file(path, bytes.data(), keep);
        lavf_session s;
        ASSERT_EQ(s.open(path), "") << file;
        EXPECT_EQ(s.vr->frame_count, 50u) << file; // the index still describes the whole file
        EXPECT_EQ(reader_md5(s, 3), expected[2]) << file;
        int failed = 0;
        for (uint32_t n = s.vr->frame_count; n > s.vr->frame_count - 5; n--)
            failed += lavf_read_video_frame(s.vr, s.vo, n) < 0;
        EXPECT_GT(failed, 0) << file;
        EXPECT_EQ(reader_md5(s, 2), expected[1]) << file;
        EXPECT_EQ(reader_md5(s, 1), expected[0]) << file;
    }
}

// As the hosts open a source: an index file that loads has the demuxer opened meanwhile, which
// the decoding side takes; one that fails to load after its source line has it closed again
// and the pass's own demuxer serves. A source freed before it decodes leaves nothing behind.
TEST(LavfVideoReader, DemuxerOpenedWhileTheIndexFileIsRead)
{
    for (const char *file : {"h264.mp4", "mpeg2.ts", "h264.mkv"}) {
        std::string path = scratch_copy(file);
        std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
        source_options o;
        o.keep_pass_demuxer = true;
        o.threads = 0;
        {
            lavf_session built; // the pass leaves its demuxer
            ASSERT_EQ(built.open(path, o), "") << file;
            EXPECT_EQ(built.vr->video.demuxer_prefetch, nullptr) << file;
        }
        {
            lavf_session unused; // freed while its demuxer may still be opening
            ASSERT_TRUE(unused.index(path, o)) << file;
            EXPECT_NE(unused.vr->video.demuxer_prefetch, nullptr) << file;
        }
        lavf_session s;
        ASSERT_TRUE(s.index(path, o)) << file;
        ASSERT_NE(s.vr->video.demuxer_prefetch, nullptr) << file;
        ASSERT_EQ(s.open_video(o), "") << file;
        EXPECT_EQ(s.vr->video.demuxer_prefetch, nullptr) << file;
        ASSERT_EQ(expected.size(), s.vr->frame_count) << file;
        int failures = 0;
        for (uint32_t n : request_order(s.vr->frame_count, "random"))
            if (reader_md5(s, n) != expected[n - 1] && failures++ < 5)
                ADD_FAILURE() << file << " frame " << n;
        EXPECT_EQ(failures, 0) << file;

        const std::string index = path + ".tqi";
        const std::vector<unsigned char> whole = read_file(index);
        write_file(index, whole.data(), whole.size() / 3);
        lavf_session again;
        ASSERT_EQ(again.open(path, o), "") << file;
        EXPECT_EQ(read_file(index).size(), whole.size()) << file << ": indexed again";
        EXPECT_EQ(again.vr->video.demuxer_prefetch, nullptr) << file;
        ASSERT_EQ(expected.size(), again.vr->frame_count) << file;
        EXPECT_EQ(reader_md5(again, again.vr->frame_count), expected.back()) << file;
        EXPECT_EQ(reader_md5(again, 1), expected.front()) << file;
    }
}

} // namespace

namespace {

struct fatal_raised {
    std::string line;
};

// As the AviSynth+ host does: a Fatal line raises the host's error and never returns.
void throw_on_fatal(const log_sink_t *, int32_t level, const char *line)
{
    if (level >= LOG_LEVEL_FATAL)
        throw fatal_raised{line};
}

} // namespace

// The decoding demuxer fails to open (the file went away after indexing) with a sink that
// throws: the reader is left released, as after a returning sink.
TEST(LavfVideoReader, ThrowingSinkOnAFailedDecodingOpenLeavesTheReaderReleased)
{
    std::string path = scratch_copy("h264.mp4");
    lavf_session s;
    lavf_index_options_t opt{};
    opt.path = path.c_str();
    opt.threads = 1;
    opt.video_stream = opt.audio_stream = -1;
    index_progress_t progress{};
    ASSERT_EQ(open_or_build_index(&s.src, s.vr, s.vo, s.ar, s.ao, &s.sink, &opt, &progress), 0);
    ASSERT_GT(s.vr->frame_count, 0u);
    ASSERT_EQ(remove(path.c_str()), 0);
    s.vr->log_sink.show = throw_on_fatal;
    std::string raised;
    try {
        lavf_open_for_decoding(s.src.path, s.vr, 1);
    } catch (const fatal_raised &e) {
        raised = e.line;
    }
    EXPECT_NE(raised.find("Failed to avformat_open_input."), std::string::npos) << raised;
    EXPECT_EQ(s.vr->format_ctx, nullptr);
    EXPECT_EQ(s.vr->frame_list.video, nullptr);
    EXPECT_EQ(s.vr->frame_count, 0u);
}

// A converter that cannot be built fails the request, and asking for the same frame again
// fails again instead of answering "already held" without a converter; once a converter can
// be built the held frame is served, and it is ffmpeg's frame.
TEST(LavfVideoReader, FailedConverterBuildIsNotAHeldFrame)
{
    std::string path = scratch_copy("h264.mp4");
    lavf_session s;
    ASSERT_EQ(s.open(path), "");
    const uint32_t n = 5;
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_GE(expected.size(), n);
    enum AVPixelFormat wanted = s.vo->output_pixel_format;
    s.vo->output_pixel_format = AV_PIX_FMT_VAAPI; // no software converter goes there
    EXPECT_EQ(lavf_read_video_frame(s.vr, s.vo, n), -1);
    EXPECT_EQ(lavf_read_video_frame(s.vr, s.vo, n), -1);
    EXPECT_EQ(s.vo->scaler, nullptr);
    s.vo->output_pixel_format = wanted;
    ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, n), 0);
    EXPECT_NE(s.vo->scaler, nullptr);
    EXPECT_EQ(picture_md5(s.vr->frame), expected[n - 1]);
}
