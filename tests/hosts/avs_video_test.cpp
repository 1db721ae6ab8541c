// TQLibavVideoSource end to end through the stand-in AviSynth+ host: frames against ffmpeg's
// decode in random order, output formats, argument clamps, constant-rate mapping, direct
// rendering with its black background, parity, registration and the errors of bad input.
#include "tests/hosts/avs_host_run.h"
#include "tests/reader/pulldown_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

using namespace velmo_test;

namespace {

// Every frame once in a shuffled order, then a few again (held frame, backwards, far jumps).
std::vector<int> random_order(int count, unsigned seed)
{
    std::vector<int> order = shuffled_range(count, seed);
    order.push_back(order.back());
    order.push_back(0);
    order.push_back(count - 1);
    order.push_back(count / 2);
    return order;
}


struct video_case_t {
    const char *file;
    const char *args;
    const char *format;       // the clip's pixel type as velmohost names it
    const char *ffmpeg_chain; // ffmpeg's conversion of the same pictures
};

void PrintTo(const video_case_t &c, std::ostream *os) { *os << c.file << " " << c.args; }

class AvsVideoFrames : public ::testing::TestWithParam<video_case_t> {};

TEST_P(AvsVideoFrames, MatchFfmpegInRandomOrder)
{
    const video_case_t &c = GetParam();
    std::string path = copy_media_to(c.file, make_scratch_dir("avs_video"));
    std::vector<std::string> expected = ffmpeg_filtered_md5s(path, c.ffmpeg_chain);
    ASSERT_FALSE(expected.empty());
    int count = static_cast<int>(expected.size());
    const std::vector<int> order = random_order(count, 7);
    avs_run_t r = run_avs("--md5 --frames " + frame_list(order), "TQLibavVideoSource", path, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("format"), c.format);
    EXPECT_EQ(r.int_prop("num_frames"), count);
    auto size = ffprobe_rows(path, "v:0", "stream", "width,height");
    ASSERT_FALSE(size.empty()); // a program listing may repeat the row
    EXPECT_EQ(r.prop("width"), size[0][0]);
    EXPECT_EQ(r.prop("height"), size[0][1]);
    expect_frames_exact(r.md5s, order, expected);
    // The index written beside the source serves a second open the same frames.
    const std::vector<int> second = {count - 1, 0, count / 3, 1};
    avs_run_t again = run_avs("--md5 --frames " + frame_list(second), "TQLibavVideoSource", path,
                              c.args);
    ASSERT_EQ(again.status, 0) << again.err;
    expect_frames_exact(again.md5s, second, expected, "second open");
}

INSTANTIATE_TEST_SUITE_P(
    Files, AvsVideoFrames,
    ::testing::Values(
        video_case_t{"h264.mp4", "", "I420", "format=yuv420p"},
        video_case_t{"h264.mkv", "", "I420", "format=yuv420p"},
        video_case_t{"hevc.mp4", "", "I420", "format=yuv420p"},
        video_case_t{"mpeg2.ts", "", "I420", "format=yuv420p"},
        video_case_t{"h264_interlaced.mkv", "", "I420", "format=yuv420p"},
        video_case_t{"h264_opengop.mkv", "", "I420", "format=yuv420p"},
        video_case_t{"vfr.mkv", "", "I420", "format=yuv420p"},
        video_case_t{"ffv1_yuv420p10.mkv", "", "YUV420P10", "format=yuv420p10le"},
        // yuv422p goes to YUY2 unless planar 4:2:2 is named.
        video_case_t{"ffv1_yuv422p.mkv", "", "YUY2", "format=yuyv422"},
        video_case_t{"ffv1_yuv422p.mkv", "format=YUV422P8", "YV16", "format=yuv422p"},
        video_case_t{"ffv1_yuv444p.mkv", "", "YV24", "format=yuv444p"},
        video_case_t{"ffv1_yuv444p.mkv", "format=yuv444p16", "YUV444P16", "format=yuv444p16le"},
        // Packed RGB is stored bottom-up; the host hashes it top row first.
        video_case_t{"ffv1_rgb.mkv", "format=RGB32", "BGR32", "format=bgra"},
        video_case_t{"ffv1_rgb.mkv", "format=RGB24", "BGR24", "format=bgr24"},
        video_case_t{"png.mkv", "", "BGR24", "format=bgr24"},
        // An alpha plane is dropped: the colour planes are served.
        video_case_t{"prores_alpha.mov", "", "YUV444P12", "format=yuv444p12le"},
        video_case_t{"h264.mp4", "format=Y8", "Y8", "scale=flags=fast_bilinear,format=gray"},
        // Clamped numbers still serve the same frames.
        video_case_t{"h264.mp4", "seek_threshold=0 seek_mode=-3 threads=-4", "I420",
                     "format=yuv420p"},
        video_case_t{"h264.mp4", "seek_threshold=-1 seek_mode=9", "I420", "format=yuv420p"},
        video_case_t{"mpeg2.ts", "seek_threshold=5000 seek_mode=2 threads=1", "I420",
                     "format=yuv420p"},
        video_case_t{"h264.mkv", "stream_index=0 cache=false decoder=nonexistent,h264", "I420",
                     "format=yuv420p"},
        video_case_t{"h264_interlaced.mkv", "repeat=true dominance=9", "I420", "format=yuv420p"},
        video_case_t{"h264_interlaced.mkv", "repeat=true dominance=-1", "I420", "format=yuv420p"},
        // A named format the table does not know is automatic choice.
        video_case_t{"h264.mkv", "format=NV12", "I420", "format=yuv420p"}));

struct pixel_type_case_t {
    const char *source_pix_fmt;
    const char *codec; // rawvideo stores the pictures as they are
    const char *args;
    const char *format;       // the clip's pixel type as velmohost names it
    const char *ffmpeg_chain; // ffmpeg's conversion of the same pictures
};

void PrintTo(const pixel_type_case_t &c, std::ostream *os)
{
    *os << c.source_pix_fmt << " " << c.args;
}

class AvsPixelTypes : public ::testing::TestWithParam<pixel_type_case_t> {};

// The pixel types the generated files do not reach, from short clips of the source format.
TEST_P(AvsPixelTypes, FramesMatchFfmpegInRandomOrder)
{
    const pixel_type_case_t &c = GetParam();
    std::string path = make_scratch_dir("avs_pixel_types") + "/" + c.source_pix_fmt +
                       (std::string(c.codec) == "rawvideo" ? ".nut" : ".mkv");
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                "testsrc2=size=64x48:rate=25:duration=0.4 -pix_fmt " +
                std::string(c.source_pix_fmt) + " -c:v " + c.codec + " -y " + shell_quote(path));
    std::vector<std::string> expected = ffmpeg_filtered_md5s(path, c.ffmpeg_chain);
    ASSERT_EQ(expected.size(), 10u);
    const std::vector<int> order = random_order(10, 3);
    avs_run_t r = run_avs("--md5 --frames " + frame_list(order), "TQLibavVideoSource", path,
                          c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("format"), c.format);
    EXPECT_EQ(r.prop("width"), "64");
    EXPECT_EQ(r.prop("height"), "48");
    expect_frames_exact(r.md5s, order, expected);
}

INSTANTIATE_TEST_SUITE_P(
    ShortClips, AvsPixelTypes,
    ::testing::Values(
        pixel_type_case_t{"yuv420p16le", "rawvideo", "", "YUV420P16", "format=yuv420p16le"},
        pixel_type_case_t{"yuv420p12le", "rawvideo", "", "YUV420P12", "format=yuv420p12le"},
        pixel_type_case_t{"yuv420p14be", "rawvideo", "", "YUV420P14", "format=yuv420p14le"},
        pixel_type_case_t{"yuv422p10le", "rawvideo", "", "YUV422P10", "format=yuv422p10le"},
        pixel_type_case_t{"yuv422p12le", "rawvideo", "", "YUV422P12", "format=yuv422p12le"},
        pixel_type_case_t{"yuv422p14le", "rawvideo", "", "YUV422P14", "format=yuv422p14le"},
        pixel_type_case_t{"yuv422p16be", "rawvideo", "", "YUV422P16", "format=yuv422p16le"},
        pixel_type_case_t{"yuv444p10be", "rawvideo", "", "YUV444P10", "format=yuv444p10le"},
        pixel_type_case_t{"yuv444p12le", "rawvideo", "", "YUV444P12", "format=yuv444p12le"},
        pixel_type_case_t{"yuv444p14le", "rawvideo", "", "YUV444P14", "format=yuv444p14le"},
        // The host makes no 4:1:0 frames: 4:2:0 through the converter holds all of it.
        // ffmpeg's sliced filter threads interpolate chroma rows differently at the slice
        // edges, so its reference is made with one.
        pixel_type_case_t{"yuv410p", "rawvideo", "", "I420",
                          "scale=flags=fast_bilinear,format=yuv420p -filter_threads 1"},
        pixel_type_case_t{"yuv411p", "rawvideo", "", "YV411", "format=yuv411p"},
        pixel_type_case_t{"gray10be", "rawvideo", "", "Y10", "format=gray10le"},
        pixel_type_case_t{"gray12le", "rawvideo", "", "Y12", "format=gray12le"},
        pixel_type_case_t{"gray16le", "rawvideo", "", "Y16", "format=gray16le"},
        pixel_type_case_t{"gray", "rawvideo", "", "Y8", "format=gray"},
        pixel_type_case_t{"rgb48le", "rawvideo", "", "BGR48", "format=bgr48le"},
        pixel_type_case_t{"argb", "rawvideo", "", "BGR32", "format=bgra"},
        pixel_type_case_t{"nv12", "rawvideo", "", "I420", "format=yuv420p"},
        // Packed 4:2:2 of another order: its samples reordered.
        pixel_type_case_t{"uyvy422", "rawvideo", "", "YUY2", "format=yuyv422"},
        pixel_type_case_t{"yvyu422", "rawvideo", "format=YUY2", "YUY2", "format=yuyv422"},
        // A full-range picture is handled as its plain layout with its range: kept as it is.
        pixel_type_case_t{"yuvj420p", "mjpeg", "", "I420", "format=yuvj420p"},
        // A named format takes its row whatever the decoded format.
        pixel_type_case_t{"yuv422p10le", "rawvideo", "format=YUV422P10", "YUV422P10",
                          "format=yuv422p10le"},
        pixel_type_case_t{"yuv444p16le", "rawvideo", "format=yuv444p16", "YUV444P16",
                          "format=yuv444p16le"}));

TEST(AvsVideo, ConstantRateMapsOutputFramesToSourceFrames)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("avs_cfr"));
    std::vector<std::string> source = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(source.size(), 50u);

    const std::vector<int> order = {99, 0, 1, 37, 2, 98, 51};
    avs_run_t r = run_avs("--md5 --frames " + frame_list(order), "TQLibavVideoSource", path,
                          "fpsnum=50 fpsden=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.int_prop("fps_num"), 50);
    EXPECT_EQ(r.int_prop("fps_den"), 1);
    EXPECT_EQ(r.int_prop("num_frames"), 100);
    // Twice the source rate: output frames 2k and 2k+1 are source frame k.
    expect_frames_as(r.md5s, order, [&](int n) { return source.at(n / 2); });

    // A non-positive numerator or denominator leaves the source rate.
    for (const char *args : {"fpsnum=30000 fpsden=0", "fpsnum=0 fpsden=1", "fpsnum=-5 fpsden=-1"}) {
        avs_run_t off = run_avs("", "TQLibavVideoSource", path, args);
        ASSERT_EQ(off.status, 0) << args << ": " << off.err;
        EXPECT_EQ(off.int_prop("fps_num"), 25) << args;
        EXPECT_EQ(off.int_prop("fps_den"), 1) << args;
        EXPECT_EQ(off.int_prop("num_frames"), 50) << args;
    }

    // One picture in Matroska spans no time to map onto: refused, not served at its own rate.
    std::string still = make_scratch_dir("avs_cfr_still") + "/still.mkv";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "testsrc2=size=64x48:rate=25 -frames:v 1 -c:v ffv1 " + shell_quote(still));
    avs_run_t refused = run_avs("", "TQLibavVideoSource", still, "fpsnum=50 fpsden=1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "velmohost: TQLibavVideoSource: TQLibavVideoSource: no timestamps to "
                           "map to a constant frame rate.\n");
}

TEST(AvsVideo, ConstantRateClipLengthFitsTheHost)
{
    // A rate whose clip is longer than the host's int counts is held at the largest count (not
    // wrapped negative); one that rounds the clip to no frame is refused at creation.
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("avs_cfr_limits"));
    std::vector<std::string> source = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(source.size(), 50u);
    const double seconds = source.size() / 25.0;
    const int64_t largest = 2147483647;
    struct {
        int64_t num, den;
        std::vector<int> frames; // output frames to request, the last of the clip included
    } cases[] = {
        {largest, 1, {0, 1, largest - 1}},
        {largest, largest, {0, 1}},
        {1, 2, {0}},
        {1, largest, {}},
    };
    for (const auto &c : cases) {
        std::string args = "fpsnum=" + std::to_string(c.num) + " fpsden=" + std::to_string(c.den);
        const int64_t length = std::min<int64_t>(
            largest, std::llround(seconds * static_cast<double>(c.num) / c.den));
        avs_run_t r = run_avs("--md5 --frames " + (c.frames.empty() ? "0" : frame_list(c.frames)),
                              "TQLibavVideoSource", path, args);
        if (length == 0) {
            EXPECT_EQ(r.status, 1) << args;
            EXPECT_EQ(r.err, "velmohost: TQLibavVideoSource: TQLibavVideoSource: no video frame "
                             "to output.\n")
                << args;
            continue;
        }
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.prop("fps_num") + "/" + r.prop("fps_den"),
                  std::to_string(c.num) + "/" + std::to_string(c.den));
        EXPECT_EQ(std::stoll(r.prop("num_frames")), length) << args;
        // Output frame n shows the source frame at time n * den / num.
        expect_frames_as(r.md5s, c.frames, [&](int n) {
            return source.at(static_cast<size_t>(static_cast<double>(n) * c.den / c.num * 25));
        }, args);
    }
}

struct plane_layout_t {
    int bytes; // per sample
    int ssw;   // log2 chroma subsampling
    int ssh;
};

// Bytes of one y4m frame: three planes of full_width x full_height, chroma subsampled.
size_t y4m_frame_bytes(const plane_layout_t &l, int full_width, int full_height)
{
    return (static_cast<size_t>(full_width) * full_height +
            2 * static_cast<size_t>(full_width >> l.ssw) * (full_height >> l.ssh)) * l.bytes;
}

// The planes of a y4m frame cut to width x height and packed, as ffmpeg hashes a picture.
std::string cropped_md5(const std::vector<unsigned char> &frame, const plane_layout_t &l, int width,
                        int height, int full_width, int full_height)
{
    std::vector<unsigned char> packed;
    size_t offset = 0;
    for (int p = 0; p < 3; p++) {
        size_t row = static_cast<size_t>(p ? full_width >> l.ssw : full_width) * l.bytes;
        int rows = p ? full_height >> l.ssh : full_height;
        size_t w = static_cast<size_t>(p ? width >> l.ssw : width) * l.bytes;
        int h = p ? height >> l.ssh : height;
        for (int y = 0; y < h; y++)
            packed.insert(packed.end(), frame.begin() + offset + y * row,
                          frame.begin() + offset + y * row + w);
        offset += row * rows;
    }
    return md5_hex(packed.data(), packed.size());
}

struct dr_case_t {
    const char *file;
    const char *args;
    const char *pix_fmt;
    plane_layout_t layout;
};

void PrintTo(const dr_case_t &c, std::ostream *os) { *os << c.file << " " << c.args; }

class AvsDirectRendering : public ::testing::TestWithParam<dr_case_t> {};

TEST_P(AvsDirectRendering, DecoderDrawsIntoAlignedHostFrames)
{
    const dr_case_t &c = GetParam();
    std::string dir = make_scratch_dir("avs_dr");
    std::string path = copy_media_to(c.file, dir);
    std::vector<std::string> expected = ffmpeg_video_md5s(path, c.pix_fmt);
    auto size = ffprobe_rows(path, "v:0", "stream", "width,height");
    ASSERT_FALSE(size.empty());
    const int width = std::stoi(size[0][0]), height = std::stoi(size[0][1]);
    const std::vector<int> order = {10, 3, 49, 0, 25, 26, 1};
    std::string y4m = dir + "/out.y4m";
    avs_run_t r = run_avs("--frames " + frame_list(order) + " --out " + shell_quote(y4m),
                          "TQLibavVideoSource", path, std::string("dr=true ") + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The host frame has the decoder's aligned size; the picture is its top-left corner.
    const int full_width = r.int_prop("width"), full_height = r.int_prop("height");
    EXPECT_EQ(full_width % 16, 0);
    EXPECT_GE(full_width, width);
    EXPECT_GT(full_height, height);
    y4m_file_t frames = read_y4m(y4m, y4m_frame_bytes(c.layout, full_width, full_height));
    ASSERT_EQ(frames.frames.size(), order.size());
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(cropped_md5(frames.frames[i], c.layout, width, height, full_width, full_height),
                  expected[order[i]])
            << "frame " << order[i];
}

INSTANTIATE_TEST_SUITE_P(
    Files, AvsDirectRendering,
    ::testing::Values(dr_case_t{"h264.mp4", "", "yuv420p", {1, 1, 1}},
                      dr_case_t{"h264_interlaced.mkv", "threads=4", "yuv420p", {1, 1, 1}},
                      dr_case_t{"mpeg2.ts", "threads=1", "yuv420p", {1, 1, 1}},
                      dr_case_t{"hevc.mp4", "", "yuv420p", {1, 1, 1}},
                      dr_case_t{"ffv1_yuv420p10.mkv", "", "yuv420p10le", {2, 1, 1}},
                      dr_case_t{"ffv1_yuv444p.mkv", "", "yuv444p", {1, 0, 0}}));

TEST(AvsVideo, PackedRgbKeepsItsOrientationWithDirectRendering)
{
    // The targa decoder renders bgr24 and bgra directly; the host keeps them bottom-up.
    std::string dir = make_scratch_dir("avs_dr_rgb");
    for (const char *pix_fmt : {"bgr24", "bgra"}) {
        std::string path = dir + "/targa_" + pix_fmt + ".mkv";
        run_capture("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                    "testsrc2=size=160x120:rate=25:duration=1 -c:v targa -pix_fmt " +
                    std::string(pix_fmt) + " -y " + shell_quote(path));
        std::vector<std::string> expected = ffmpeg_video_md5s(path, pix_fmt);
        ASSERT_EQ(expected.size(), 25u) << pix_fmt;
        avs_run_t r = run_avs("--md5 --frames 3,0,24,12", "TQLibavVideoSource", path, "dr=true");
        ASSERT_EQ(r.status, 0) << r.err;
        expect_frames_exact(r.md5s, {3, 0, 24, 12}, expected, pix_fmt);
    }
}

TEST(AvsVideo, WovenFramesLeaveDirectlyRenderedFramesAlreadyDeliveredAlone)
{
    // Soft telecine through repeat control: frame 4 is a picture decoded straight into a host
    // frame, frame 1 weaves two other pictures. velmohost keeps what it was given and fails
    // when a delivered frame changes afterwards.
    std::string dir = make_scratch_dir("avs_dr_repeat");
    const char *ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    std::string es = dir + "/progressive.m2v";
    run_capture(std::string(ff) + "-f lavfi -i testsrc2=size=160x120:rate=24000/1001 -frames:v 24 "
                "-c:v mpeg2video -bf 0 -g 12 -b:v 600k -f mpeg2video " + shell_quote(es));
    std::vector<unsigned char> bytes = read_file(es);
    std::vector<uint8_t> stream(bytes.begin(), bytes.end());
    ASSERT_EQ(apply_soft_pulldown(stream, three_two_pulldown), 24);
    write_file(es, stream.data(), stream.size());
    std::string path = dir + "/pulldown.ts";
    run_capture(std::string(ff) + "-fflags +genpts -i " + shell_quote(es) + " -c copy -f mpegts " +
                shell_quote(path));
    std::vector<std::string> expected = ffmpeg_filtered_md5s(path, "repeatfields,format=yuv420p");
    ASSERT_EQ(expected.size(), 30u);

    const std::vector<int> order = {0, 4, 1, 2, 3, 9, 5, 6, 7, 29, 26, 27};
    std::string y4m = dir + "/out.y4m";
    avs_run_t r = run_avs("--frames " + frame_list(order) + " --out " + shell_quote(y4m),
                          "TQLibavVideoSource", path, "repeat=true dr=true");
    ASSERT_EQ(r.status, 0) << r.err;
    const int full_width = r.int_prop("width"), full_height = r.int_prop("height");
    ASSERT_GT(full_height, 120); // aligned for the decoder: direct rendering is on
    const plane_layout_t layout = {1, 1, 1};
    y4m_file_t frames = read_y4m(y4m, y4m_frame_bytes(layout, full_width, full_height));
    ASSERT_EQ(frames.frames.size(), order.size());
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(cropped_md5(frames.frames[i], layout, 160, 120, full_width, full_height),
                  expected[order[i]])
            << "frame " << order[i];
}

TEST(AvsVideo, NamedFormatSwitchesDirectRenderingOff)
{
    // A known format keeps the picture size; an unknown name leaves direct rendering requested.
    std::string path = copy_media_to("h264.mp4", make_scratch_dir("avs_dr_off"));
    avs_run_t named = run_avs("", "TQLibavVideoSource", path, "dr=true format=YUV420P8");
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.int_prop("height"), 120);
    avs_run_t unknown = run_avs("", "TQLibavVideoSource", path, "dr=true format=bogus");
    ASSERT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_GT(unknown.int_prop("height"), 120);
}

TEST(AvsVideo, PictureSmallerThanTheClipGetsABlackBackground)
{
    // dr=true on yuv422p aligns the clip for YUY2, but the decoder's format is not YUY2: each
    // picture is converted into a taller frame whose extra rows must be YUY2 black.
    std::string dir = make_scratch_dir("avs_black");
    std::string path = copy_media_to("ffv1_yuv422p.mkv", dir);
    avs_run_t r = run_avs("--md5 --frames 7,2", "TQLibavVideoSource", path, "dr=true");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.prop("format"), "YUY2");
    int width = r.int_prop("width"), height = r.int_prop("height");
    ASSERT_EQ(width, 160);
    ASSERT_GT(height, 120);

    std::string raw = dir + "/frames.yuyv";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -i " + shell_quote(path) +
                " -map 0:v:0 -pix_fmt yuyv422 -f rawvideo -y " + shell_quote(raw));
    std::vector<unsigned char> all = read_file(raw);
    const size_t picture = 160 * 120 * 2;
    ASSERT_GE(all.size(), picture * 8);
    expect_frames_as(r.md5s, {7, 2}, [&](int n) {
        std::vector<unsigned char> frame(all.begin() + picture * n,
                                         all.begin() + picture * (n + 1));
        for (int i = 0; i < width * (height - 120); i++) { // Y 0, U 128, Y 0, V 128
            frame.push_back(0x00);
            frame.push_back(0x80);
        }
        return md5_hex(frame.data(), frame.size());
    });
}

// A request the reader cannot serve raises that frame's script error with the reader's reason;
// the clip serves the next request.
TEST(AvsVideo, FailedRequestRaisesItsErrorAndTheClipGoesOn)
{
    // Indexed whole, then cut: the frames past the cut cannot be decoded any more.
    std::string dir = make_scratch_dir("avs_cut");
    std::string path = copy_media_to("h264.mkv", dir);
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(run_avs("", "TQLibavVideoSource", path).status, 0);
    std::vector<unsigned char> bytes = read_file(path);
    write_file(path, bytes.data(), bytes.size() / 2);

    avs_run_t r = run_avs("--md5 --frames 0,49,1,48,2", "TQLibavVideoSource", path);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_frames_exact(r.md5s, {0, 1, 2}, expected);
    for (int n : {49, 48})
        EXPECT_NE(r.err.find("velmohost: frame " + std::to_string(n) +
                             ": TQLibavVideoSource: failed to output frame " + std::to_string(n) +
                             ": [Error]: Couldn't get the requested video frame.\n"),
                  std::string::npos)
            << r.err;
}

TEST(AvsVideo, PictureTheConverterCannotReadFailsEveryRequestWithoutACrash)
{
    // uyyvyy411 has a row in the table (to YV411), but the converter cannot read it: every
    // request fails in the reader, the repeated one too (a held picture without a converter is
    // not served), each with its own script error.
    std::string dir = make_scratch_dir("avs_no_scaler");
    std::vector<unsigned char> raw(160 * 120 * 3 / 2 * 4, 0x40);
    write_file(dir + "/raw.bin", raw.data(), raw.size());
    std::string path = dir + "/y411.nut";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt uyyvyy411 "
                "-s 160x120 -r 25 -i " + shell_quote(dir + "/raw.bin") + " -c:v copy -y " +
                shell_quote(path));
    ASSERT_EQ(ffprobe_rows(path, "v:0", "stream", "pix_fmt").at(0).at(0), "uyyvyy411");
    avs_run_t r = run_avs("--md5 --frames 2,2,3", "TQLibavVideoSource", path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.prop("format"), "YV411");
    EXPECT_TRUE(r.md5s.empty());
    for (const char *line : {"velmohost: frame 2: TQLibavVideoSource: failed to output frame 2",
                             "velmohost: frame 3: TQLibavVideoSource: failed to output frame 3"})
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    size_t repeated = 0;
    for (size_t at = r.err.find("velmohost: frame 2: "); at != std::string::npos;
         at = r.err.find("velmohost: frame 2: ", at + 1))
        repeated++;
    EXPECT_EQ(repeated, 2u) << r.err; // the repeated request fails again
}

// A request past the last frame gives the last frame, the first request of a clip too (not the
// first picture the reader holds from its set-up); a negative one gives the first frame.
TEST(AvsVideo, RequestsPastEitherEndGiveTheNearestEndFrame)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("avs_past_end"));
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(expected.size(), 50u);
    for (const std::vector<int> &frames : std::vector<std::vector<int>>{
             {50}, {2147483647}, {60, 0, 50}, {3, 49, 50, 51, 1},
             {-1}, {-2147483647, 49}, {30, -3, 0, -1}}) {
        avs_run_t r = run_avs("--md5 --frames " + frame_list(frames), "TQLibavVideoSource", path);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_frames_as(r.md5s, frames, [&](int n) { return expected[std::min(std::max(n, 0), 49)]; },
                         frame_list(frames));
    }
}

// 16-bit packed RGB of any byte and component order gets the RGB48 output by default, as with
// format="RGB48".
TEST(AvsVideo, EverySixteenBitPackedRgbGetsRgb48)
{
    std::string dir = make_scratch_dir("avs_rgb48");
    for (const char *pix_fmt : {"rgb48be", "rgb48le", "bgr48le", "bgr48be", "rgba64le", "bgra64be"}) {
        std::string path = dir + "/" + pix_fmt + ".nut";
        run_capture("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                    "testsrc2=size=64x48:rate=25:duration=0.2 -pix_fmt " + std::string(pix_fmt) +
                    " -c:v rawvideo -y " + shell_quote(path));
        std::vector<std::string> expected = ffmpeg_filtered_md5s(path, "format=bgr48le");
        ASSERT_EQ(expected.size(), 5u) << pix_fmt;
        for (const char *args : {"", "format=RGB48"}) {
            avs_run_t r = run_avs("--md5 --frames 3,0,4", "TQLibavVideoSource", path, args);
            ASSERT_EQ(r.status, 0) << pix_fmt << " " << args << ": " << r.err;
            EXPECT_EQ(r.prop("format"), "BGR48") << pix_fmt;
            expect_frames_exact(r.md5s, {3, 0, 4}, expected, std::string(pix_fmt) + " " + args);
        }
    }
}

TEST(AvsVideo, ClipTakesTheLargestPictureAndBlackensAroundSmallerOnes)
{
    // 160x120 for one second, then 176x144.
    std::string dir = make_scratch_dir("avs_param_change");
    std::string path = copy_media_to("param_change.ts", dir);
    std::vector<std::string> native = ffmpeg_video_md5s(path, "yuv420p");
    // ffmpeg scales every picture to the size its output started with; at 176x144 that
    // leaves the large pictures untouched.
    std::vector<std::string> large = ffmpeg_filtered_md5s(path, "scale=176:144,format=yuv420p");
    ASSERT_EQ(native.size(), 50u);
    ASSERT_EQ(large.size(), 50u);
    std::string y4m = dir + "/out.y4m";
    const std::vector<int> order = {40, 3, 49, 0, 24, 25};
    avs_run_t r = run_avs("--frames " + frame_list(order) + " --out " + shell_quote(y4m),
                          "TQLibavVideoSource", path);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.int_prop("width"), 176);
    ASSERT_EQ(r.int_prop("height"), 144);
    const plane_layout_t layout = {1, 1, 1};
    y4m_file_t frames = read_y4m(y4m, y4m_frame_bytes(layout, 176, 144));
    ASSERT_EQ(frames.frames.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) {
        const std::vector<unsigned char> &f = frames.frames[i];
        if (order[i] >= 25) {
            EXPECT_EQ(md5_hex(f.data(), f.size()), large[order[i]]) << "frame " << order[i];
            continue;
        }
        EXPECT_EQ(cropped_md5(f, layout, 160, 120, 176, 144), native[order[i]])
            << "frame " << order[i];
        // Outside the picture: Y 0, U and V 128.
        for (int y = 0; y < 144; y++)
            for (int x = y < 120 ? 160 : 0; x < 176; x++)
                ASSERT_EQ(f[y * 176 + x], 0) << "frame " << order[i] << " " << x << "," << y;
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < 72; y++)
                for (int x = y < 60 ? 80 : 0; x < 88; x++)
                    ASSERT_EQ(f[176 * 144 + p * 88 * 72 + y * 88 + x], 128)
                        << "frame " << order[i] << " plane " << p + 1 << " " << x << "," << y;
    }
}

TEST(AvsVideo, HighBitDepthBackgroundIsBlack)
{
    // yuv420p9 is eligible for direct rendering (the clip is aligned) but is converted to
    // 10 bits, so each picture lands on a black background: Y 0, chroma 512.
    std::string dir = make_scratch_dir("avs_black10");
    std::string path = dir + "/p9.mkv";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                "testsrc2=size=160x120:rate=25:duration=1 -c:v ffv1 -pix_fmt yuv420p9le -y " +
                shell_quote(path));
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p10le");
    ASSERT_EQ(expected.size(), 25u);
    std::string y4m = dir + "/out.y4m";
    avs_run_t r = run_avs("--frames 6,2 --out " + shell_quote(y4m), "TQLibavVideoSource", path,
                          "dr=true");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.prop("format"), "YUV420P10");
    const int width = r.int_prop("width"), height = r.int_prop("height");
    ASSERT_GT(height, 120);
    const plane_layout_t layout = {2, 1, 1};
    y4m_file_t frames = read_y4m(y4m, y4m_frame_bytes(layout, width, height));
    ASSERT_EQ(frames.frames.size(), 2u);
    const int order[] = {6, 2};
    for (int i = 0; i < 2; i++) {
        const std::vector<unsigned char> &f = frames.frames[i];
        EXPECT_EQ(cropped_md5(f, layout, 160, 120, width, height), expected[order[i]]);
        auto sample = [&](size_t offset) { return f[offset] | f[offset + 1] << 8; };
        const size_t luma = static_cast<size_t>(width) * height * 2;
        const size_t chroma = static_cast<size_t>(width / 2) * (height / 2) * 2;
        for (int y = 120; y < height; y++)
            for (int x = 0; x < width; x++)
                ASSERT_EQ(sample((static_cast<size_t>(y) * width + x) * 2), 0) << x << "," << y;
        for (int p = 0; p < 2; p++)
            for (int y = 60; y < height / 2; y++)
                for (int x = 0; x < width / 2; x++)
                    ASSERT_EQ(sample(luma + p * chroma + (static_cast<size_t>(y) * (width / 2) + x) * 2),
                              512)
                        << "plane " << p + 1 << " " << x << "," << y;
    }
}

// True for a top field first, as ffprobe sees the frame; also for the frames of a cut MP4,
// whose frames outside the edit list are left out through an order list.
TEST(AvsVideo, ParityFollowsTheIndexedFieldOrder)
{
    std::string dir = make_scratch_dir("avs_parity");
    struct {
        const char *file;
        int frame;
    } cases[] = {
        {"h264_interlaced.mkv", 0}, {"h264_interlaced.mkv", 31}, {"h264.mp4", 3},
        {"h264_interlaced_cut.mp4", 0}, {"h264_interlaced_cut.mp4", 20}, {"h264_cut.mp4", 3},
        {"mpeg2_interlaced.vob", 5},
    };
    for (const auto &c : cases) {
        std::string path = copy_media_to(c.file, dir);
        auto rows = ffprobe_rows(path, "v:0", "frame", "interlaced_frame,top_field_first");
        ASSERT_GT(rows.size(), static_cast<size_t>(c.frame)) << c.file;
        ASSERT_GE(rows[c.frame].size(), 2u) << c.file;
        const bool top_first = rows[c.frame][0] == "1" && rows[c.frame][1] == "1";
        avs_run_t r = run_avs("--props " + std::to_string(c.frame), "TQLibavVideoSource", path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.prop("parity"), top_first ? "1" : "0") << c.file << " frame " << c.frame;
    }
    // Beyond the indexed frames.
    avs_run_t r = run_avs("--props 50", "TQLibavVideoSource", copy_media_to("h264_interlaced.mkv", dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("parity"), "0");
}

TEST(AvsEntry, RegistersTheFourFunctionsWithTheirParameters)
{
    int status = -1;
    std::string out = run_capture(std::string(VELMO_HOST_PATH) + " --avs --plugin " +
                                      shell_quote(VELMO_PLUGIN_PATH) + " --list",
                                  &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out,
              "description=VELMORSource\n"
              "function=VELMORVideoSource [source]s[track]i[threads]i[seek_mode]i"
              "[seek_threshold]i[dr]b[fpsnum]i[fpsden]i[format]s[decoder]s\n"
              "function=VELMORAudioSource [source]s[track]i[skip_priming]b[layout]s[rate]i"
              "[decoder]s\n"
              "function=TQLibavVideoSource [source]s[stream_index]i[threads]i[cache]b"
              "[seek_mode]i[seek_threshold]i[dr]b[fpsnum]i[fpsden]i[repeat]b[dominance]i"
              "[format]s[decoder]s\n"
              "function=TQLibavAudioSource [source]s[stream_index]i[cache]b[av_sync]b[layout]s"
              "[rate]i[decoder]s\n");
}

TEST(AvsEntry, SecondInitialisationMakesTheNewTableTheOneInUse)
{
    // The host turns the first table into traps after the second call.
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("avs_reinit"));
    std::vector<std::string> expected = ffmpeg_video_md5s(path, "yuv420p");
    avs_run_t r = run_avs("--reinit --md5 --frames 4,40,1", "TQLibavVideoSource", path);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_frames_exact(r.md5s, {4, 40, 1}, expected);
}

struct error_case_t {
    const char *function;
    const char *file; // a generated file, a raw clip made here, or a name that does not exist
    const char *args;
    const char *message;
};

void PrintTo(const error_case_t &c, std::ostream *os)
{
    *os << c.function << " " << c.file << " " << c.args;
}

class AvsErrors : public ::testing::TestWithParam<error_case_t> {};

// Creation fails with the host's error and the text of the failure; nothing crashes and
// nothing leaks (the host runs under the sanitizers, which would report either).
TEST_P(AvsErrors, RaiseAScriptError)
{
    const error_case_t &c = GetParam();
    std::string dir = make_scratch_dir("avs_errors");
    std::string path = dir + "/" + c.file;
    if (std::string(c.file) == "gbrp9le.nut")
        run_capture("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                    "testsrc2=size=64x48:rate=25:duration=0.2 -pix_fmt gbrp9le -c:v rawvideo -y " +
                    shell_quote(path));
    else if (std::string(c.file) != "missing.mkv")
        path = copy_media_to(c.file, dir);
    avs_run_t r = run_avs("--md5 --frames 0", c.function, path, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, std::string("velmohost: ") + c.function + ": " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, AvsErrors,
    ::testing::Values(
        error_case_t{"TQLibavVideoSource", "empty.mp4", "", "[Fatal]: Failed to avformat_open_input."},
        error_case_t{"TQLibavVideoSource", "truncated.mp4", "",
                     "[Fatal]: Failed to avformat_open_input."},
        error_case_t{"TQLibavVideoSource", "missing.mkv", "",
                     "[Fatal]: Failed to avformat_open_input."},
        error_case_t{"TQLibavVideoSource", "aac.m4a", "",
                     "TQLibavVideoSource: failed to get the video track."},
        error_case_t{"TQLibavVideoSource", "h264.mp4", "stream_index=1",
                     "TQLibavVideoSource: failed to get the video track."},
        error_case_t{"TQLibavVideoSource", "h264.mp4", "stream_index=7",
                     "TQLibavVideoSource: failed to get the video track."},
        error_case_t{"TQLibavVideoSource", "ffv1_rgb.mkv", "",
                     "TQLibavVideoSource: bgr0 is not supported"},
        error_case_t{"TQLibavVideoSource", "h264.mp4", "format=YUV420P9",
                     "TQLibavVideoSource: yuv420p is not supported"},
        error_case_t{"TQLibavVideoSource", "ffv1_yuv422p.mkv", "format=YUV440P8",
                     "TQLibavVideoSource: yuv422p is not supported"},
        // The host has no 4:1:0 frames to name.
        error_case_t{"TQLibavVideoSource", "h264.mp4", "format=YUV410P8",
                     "TQLibavVideoSource: AviSynth+ cannot hold 4:1:0 frames (YUV410P8); leave "
                     "\"format\" out to get 4:2:0"},
        // The table has a row for gbrp9be but none for gbrp9le.
        error_case_t{"TQLibavVideoSource", "gbrp9le.nut", "",
                     "TQLibavVideoSource: gbrp9le is not supported"},
        error_case_t{"VELMORVideoSource", "h264.mp4", "track=-1",
                     "VELMORVideoSource: the number of tracks equals 2."}));

} // namespace
