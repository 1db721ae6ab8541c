// VapourSynth picture output through TQLibavSource: the output format for each decoded pixel
// format, black backgrounds around smaller pictures, variable-format mode across a size change,
// direct rendering into host frames, the range property of full-range pictures, the colour
// properties of frames converted from RGB, the aspect ratio properties of both sources and a
// chroma location outside libavcodec's enumeration.
#include "hosts/vs_host_run.h"
#include "reader/pulldown_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace velmo_test;

namespace {

const char ffmpeg_quiet[] = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// A short clip of `pix_fmt` pictures, stored as they are (rawvideo in NUT).
std::string make_raw_clip(const std::string &dir, const std::string &pix_fmt)
{
    std::string path = dir + "/" + pix_fmt + ".nut";
    run_capture(std::string(ffmpeg_quiet) +
                "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.32 -pix_fmt " + pix_fmt +
                " -c:v rawvideo " + shell_quote(path));
    return path;
}

// The per-frame md5s ffmpeg prints for `path` decoded with `options`, in output order.
std::vector<std::string> framemd5s(const std::string &path, const std::string &options)
{
    std::istringstream lines(run_capture(std::string(ffmpeg_quiet) + "-i " + shell_quote(path) +
                                         " " + options + " -f framemd5 -"));
    std::vector<std::string> md5s;
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            md5s.push_back(line.substr(line.find_last_of(", ") + 1));
    return md5s;
}

// ffmpeg's decode at each picture's own size, in `pix_fmt`, converted with `options`.
std::vector<std::string> native_size_md5s(const std::string &path, const std::string &pix_fmt,
                                          const std::string &options = "")
{
    return framemd5s(path, "-map 0:v:0 -fps_mode passthrough -autoscale 0 " + options +
                               " -pix_fmt " + pix_fmt);
}

// The frames of a file the host wrote, through `filter` when not empty.
std::vector<std::string> written_md5s(const std::string &path, const std::string &filter = "")
{
    return framemd5s(path, filter.empty() ? "" : "-vf " + filter);
}

// The frames of a YUV4MPEG2 file: the header's size and each frame's bytes.
struct y4m_t {
    int width = 0;
    int height = 0;
    std::vector<std::string> frames;
};

y4m_t read_y4m(const std::string &path, int bytes_per_sample)
{
    auto bytes = read_file(path);
    std::string data(bytes.begin(), bytes.end());
    y4m_t y;
    size_t end = data.find('\n');
    std::istringstream header(data.substr(0, end));
    std::string word;
    while (header >> word) {
        if (word[0] == 'W')
            y.width = std::stoi(word.substr(1));
        if (word[0] == 'H')
            y.height = std::stoi(word.substr(1));
    }
    size_t frame_size = static_cast<size_t>(y.width) * y.height * 3 / 2 * bytes_per_sample;
    size_t pos = end + 1;
    while (pos < data.size()) {
        pos = data.find('\n', pos) + 1; // "FRAME" line
        y.frames.push_back(data.substr(pos, frame_size));
        pos += frame_size;
    }
    return y;
}

// Sample (x, y) of plane p of a 4:2:0 frame.
unsigned sample_at(const y4m_t &y, const std::string &frame, int plane, int x, int row, int bytes)
{
    size_t luma = static_cast<size_t>(y.width) * y.height;
    size_t chroma_width = y.width / 2, chroma_height = y.height / 2;
    size_t offset = plane == 0 ? (static_cast<size_t>(row) * y.width + x)
                               : luma + (plane - 1) * chroma_width * chroma_height +
                                     static_cast<size_t>(row) * chroma_width + x;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(frame.data()) + offset * bytes;
    return bytes == 1 ? p[0] : p[0] | (p[1] << 8);
}

} // namespace

// Each decoded pixel format gets its preset, and the picture arrives unchanged.
TEST(VsVideoOutput, DecodedFormatsGetTheirPresets)
{
    std::string dir = make_scratch_dir("vs_formats");
    struct case_t {
        const char *source;   // pixel format of the stored pictures
        const char *format;   // the clip's preset
        const char *compare;  // ffmpeg's pixel format for the same samples
    };
    const case_t cases[] = {
        {"nv12", "YUV420P8", "yuv420p"},         {"nv21", "YUV420P8", "yuv420p"},
        {"yuyv422", "YUV422P8", "yuv422p"},      {"uyvy422", "YUV422P8", "yuv422p"},
        {"yuv411p", "YUV411P8", "yuv411p"},      {"yuv410p", "YUV410P8", "yuv410p"},
        {"yuv440p", "YUV440P8", "yuv440p"},      {"yuv420p10be", "YUV420P10", "yuv420p10le"},
        {"yuv422p12le", "YUV422P12", "yuv422p12le"}, {"yuv444p16be", "YUV444P16", "yuv444p16le"},
        {"yuv420p9le", "YUV420P9", "yuv420p9le"}, {"yuv444p14be", "YUV444P14", "yuv444p14le"},
        {"gray", "Gray8", "gray"},               {"gray16be", "Gray16", "gray16le"},
        {"rgb24", "RGB24", "gbrp"},              {"bgr24", "RGB24", "gbrp"},
        {"argb", "RGB24", "gbrp"},               {"rgba", "RGB24", "gbrp"},
        {"abgr", "RGB24", "gbrp"},               {"bgra", "RGB24", "gbrp"},
        {"gbrp", "RGB24", "gbrp"},               {"gbrp9be", "RGB27", "gbrp9le"},
        {"gbrp10be", "RGB30", "gbrp10le"},       {"gbrp16le", "RGB48", "gbrp16le"},
        {"bgr48le", "RGB48", "gbrp16le"},        {"bgr48be", "RGB48", "gbrp16le"},
        // Every 16-bit packed RGB input, as format "RGB48" takes them (a 16-bit PNG is rgb48be).
        {"rgb48le", "RGB48", "gbrp16le"},        {"rgb48be", "RGB48", "gbrp16le"},
        {"rgba64le", "RGB48", "gbrp16le"},       {"bgra64be", "RGB48", "gbrp16le"},
    };
    for (const case_t &c : cases) {
        std::string path = make_raw_clip(dir, c.source);
        std::vector<std::string> reference = ffmpeg_video_md5s(path, c.compare);
        ASSERT_EQ(reference.size(), 8u) << c.source;
        vs_run_t r = run_vs("--md5 --frames 5,0,7,3", "TQLibavSource", path);
        ASSERT_EQ(r.status, 0) << c.source << ": " << r.err;
        EXPECT_EQ(r.prop("format"), c.format) << c.source;
        EXPECT_EQ(r.prop("width") + "x" + r.prop("height"), "64x48") << c.source;
        expect_frames_exact(r.md5s, {5, 0, 7, 3}, reference, c.source);
    }
}

TEST(VsVideoOutput, NamedFormatOverridesTheDecodedOne)
{
    std::string dir = make_scratch_dir("vs_named");
    std::string nv12 = make_raw_clip(dir, "nv12");
    vs_run_t r = run_vs("--md5 --frames 2", "TQLibavSource", nv12, "format=YUV444P8");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("format"), "YUV444P8");
    // A packed RGB source asked for planar RGB of more bits goes through the converter (which
    // uses the fast bilinear flags).
    std::string rgb = make_raw_clip(dir, "rgb24");
    vs_run_t wide = run_vs("--md5 --frames 2", "TQLibavSource", rgb, "format=RGB48");
    ASSERT_EQ(wide.status, 0) << wide.err;
    EXPECT_EQ(wide.prop("format"), "RGB48");
    expect_frames_exact(wide.md5s, {2}, native_size_md5s(rgb, "gbrp16le", "-sws_flags fast_bilinear"));
    // A packed 4:2:2 source without a preset of its own, asked for planar 4:2:2: its samples.
    std::string yvyu = make_raw_clip(dir, "yvyu422");
    vs_run_t planar = run_vs("--md5 --frames 6,1", "TQLibavSource", yvyu, "format=YUV422P8");
    ASSERT_EQ(planar.status, 0) << planar.err;
    EXPECT_EQ(planar.prop("format"), "YUV422P8");
    expect_frames_exact(planar.md5s, {6, 1}, native_size_md5s(yvyu, "yuv422p"));
}

// Every format name, asked of a 4:2:0 source: the clip has that preset and its frames are
// what libswscale makes of the source with the converter's flags.
TEST(VsVideoOutput, EveryFormatNameGivesItsPreset)
{
    std::string path = make_raw_clip(make_scratch_dir("vs_every_format"), "yuv420p");
    struct case_t {
        const char *name;
        const char *format; // the host's name of the preset
        const char *native;
    };
    const case_t cases[] = {
        {"YUV420P8", "YUV420P8", "yuv420p"},       {"YUV422P8", "YUV422P8", "yuv422p"},
        {"YUV444P8", "YUV444P8", "yuv444p"},       {"YUV410P8", "YUV410P8", "yuv410p"},
        {"YUV411P8", "YUV411P8", "yuv411p"},       {"YUV440P8", "YUV440P8", "yuv440p"},
        {"YUV420P9", "YUV420P9", "yuv420p9le"},    {"YUV422P9", "YUV422P9", "yuv422p9le"},
        {"YUV444P9", "YUV444P9", "yuv444p9le"},    {"YUV420P10", "YUV420P10", "yuv420p10le"},
        {"YUV422P10", "YUV422P10", "yuv422p10le"}, {"YUV444P10", "YUV444P10", "yuv444p10le"},
        {"YUV420P12", "YUV420P12", "yuv420p12le"}, {"YUV422P12", "YUV422P12", "yuv422p12le"},
        {"YUV444P12", "YUV444P12", "yuv444p12le"}, {"YUV420P14", "YUV420P14", "yuv420p14le"},
        {"YUV422P14", "YUV422P14", "yuv422p14le"}, {"YUV444P14", "YUV444P14", "yuv444p14le"},
        {"YUV420P16", "YUV420P16", "yuv420p16le"}, {"YUV422P16", "YUV422P16", "yuv422p16le"},
        {"YUV444P16", "YUV444P16", "yuv444p16le"}, {"Y8", "Gray8", "gray"},
        {"Y16", "Gray16", "gray16le"},             {"RGB24", "RGB24", "gbrp"},
        {"RGB27", "RGB27", "gbrp9le"},             {"RGB30", "RGB30", "gbrp10le"},
        {"RGB48", "RGB48", "gbrp16le"},
    };
    for (const case_t &c : cases) {
        vs_run_t r = run_vs("--md5 --frames 6,3", "TQLibavSource", path, std::string("format=") + c.name);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.prop("format"), c.format) << c.name;
        EXPECT_EQ(r.prop("pix_fmt"), c.native) << c.name;
        std::vector<std::string> reference = native_size_md5s(path, c.native, "-sws_flags fast_bilinear");
        ASSERT_EQ(reference.size(), 8u) << c.name;
        expect_frames_exact(r.md5s, {6, 3}, reference, c.name);
    }
}

TEST(VsVideoOutput, FormatsWithoutPresetFailAtCreation)
{
    std::string dir = make_scratch_dir("vs_unsupported");
    for (const char *source : {"rgb565le"}) {
        vs_run_t r = run_vs("--frames 0", "TQLibavSource", make_raw_clip(dir, source));
        EXPECT_EQ(r.status, 1) << source;
        EXPECT_NE(r.err.find(std::string("velmo: ") + source + " is not supported\n"), std::string::npos)
            << r.err;
    }
    // A format with an alpha plane is served as its colour planes (the alpha dropped).
    vs_run_t alpha = run_vs("--frames 0", "TQLibavSource", make_raw_clip(dir, "yuva420p"));
    EXPECT_EQ(alpha.status, 0) << alpha.err;
    EXPECT_EQ(alpha.prop("pix_fmt"), "yuv420p");
    // With a preset named, the converter takes any format.
    vs_run_t named = run_vs("--frames 0", "TQLibavSource", make_raw_clip(dir, "yuva420p"),
                            "format=YUV420P8");
    EXPECT_EQ(named.status, 0) << named.err;
}

// Pictures smaller than the clip (before a mid-stream size change) sit on black.
TEST(VsVideoOutput, SmallerPicturesSitOnBlack)
{
    std::string path = copy_media_to("param_change.ts", make_scratch_dir("vs_black"));
    std::vector<std::string> reference = native_size_md5s(path, "yuv420p");
    ASSERT_EQ(reference.size(), 50u);
    struct case_t {
        const char *format;
        int bytes;
        unsigned chroma_black;
    };
    for (const case_t &c : {case_t{"YUV420P8", 1, 128}, case_t{"YUV420P10", 2, 512},
                            case_t{"YUV420P16", 2, 32768}}) {
        SCOPED_TRACE(c.format);
        std::string out = make_scratch_dir("vs_black_out") + "/out.y4m";
        vs_run_t r = run_vs("--frames 3,40 --out " + shell_quote(out), "TQLibavSource", path,
                            std::string("format=") + c.format);
        ASSERT_EQ(r.status, 0) << r.err;
        y4m_t y = read_y4m(out, c.bytes);
        ASSERT_EQ(y.width, 176);
        ASSERT_EQ(y.height, 144);
        ASSERT_EQ(y.frames.size(), 2u);
        const std::string &small = y.frames[0];
        for (int row = 0; row < 144; row += 7)
            for (int x = (row < 120 ? 160 : 0); x < 176; x += 3)
                ASSERT_EQ(sample_at(y, small, 0, x, row, c.bytes), 0u) << x << "," << row;
        for (int plane = 1; plane < 3; plane++)
            for (int row = 0; row < 72; row += 5)
                for (int x = (row < 60 ? 80 : 0); x < 88; x += 3)
                    ASSERT_EQ(sample_at(y, small, plane, x, row, c.bytes), c.chroma_black)
                        << plane << ": " << x << "," << row;
    }
    // The 8-bit picture itself is unchanged in its corner, and the larger one fills the frame.
    std::string out = make_scratch_dir("vs_black_out") + "/out.y4m";
    ASSERT_EQ(run_vs("--frames 3,40 --out " + shell_quote(out), "TQLibavSource", path).status, 0);
    std::vector<std::string> cropped = written_md5s(out, "crop=160:120:0:0");
    std::vector<std::string> whole = written_md5s(out);
    ASSERT_EQ(cropped.size(), 2u);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(cropped[0], reference[3]);
    EXPECT_EQ(whole[1], reference[40]);
}

TEST(VsVideoOutput, VariableModeGivesEachPictureItsOwnSize)
{
    std::string path = copy_media_to("param_change.ts", make_scratch_dir("vs_variable_size"));
    std::vector<std::string> reference = native_size_md5s(path, "yuv420p");
    ASSERT_EQ(reference.size(), 50u);
    // Direct rendering would give the decoder's aligned size: it stays off.
    for (const char *args : {"variable=1", "variable=1 dr=1"}) {
        vs_run_t r = run_vs("--md5 --frames 30,3,49,24,25,0", "TQLibavSource", path, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.prop("format"), "YUV420P8") << args;
        EXPECT_EQ(r.prop("width") + "x" + r.prop("height"), "0x0") << args;
        expect_frames_exact(r.md5s, {30, 3, 49, 24, 25, 0}, reference, args);
    }
}

// A picture that needs a conversion (gray 10-bit into Gray16) is never drawn raw into a host
// frame: with direct rendering asked for, in fixed or variable mode, it is scaled into the clip's
// format as without, and the clip keeps the picture's size.
TEST(VsVideoOutput, DirectRenderingGivesTheFramesOfTheConverter)
{
    std::string dir = make_scratch_dir("vs_dr_gray10");
    std::string path = dir + "/gray10.mkv";
    run_capture(std::string(ffmpeg_quiet) + "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.4 "
                "-pix_fmt gray10le -c:v ffv1 " + shell_quote(path));
    std::vector<std::string> reference = native_size_md5s(path, "gray16le", "-sws_flags fast_bilinear");
    ASSERT_EQ(reference.size(), 10u);
    for (const char *args : {"", "dr=1", "dr=1 variable=1", "variable=1"}) {
        vs_run_t r = run_vs("--md5 --frames 4,0,9,4", "TQLibavSource", path, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.prop("format"), "Gray16") << args;
        EXPECT_EQ(r.prop("width") + "x" + r.prop("height"),
                  std::strstr(args, "variable") ? "0x0" : "64x48")
            << args;
        expect_frames_exact(r.md5s, {4, 0, 9, 4}, reference, args);
    }
}

// A picture drawn into a host frame and delivered twice (the same request again, or two output
// frames of one source frame at a doubled rate) is handed over as two frames: the properties of
// the second are never written into the first, which the host already holds. The picture area
// of each is ffmpeg's frame.
TEST(VsVideoOutput, DirectlyRenderedPictureDeliveredTwiceKeepsTheFirstFrameIntact)
{
    std::string dir = make_scratch_dir("vs_dr_twice");
    std::string path = copy_media_to("h264.mkv", dir);
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_GT(reference.size(), 3u);
    std::string out = dir + "/twice.y4m";
    const std::vector<int> order = {2, 3, 3, 6, 7, 7};
    vs_run_t r = run_vs("--frames " + frame_list(order) + " --props 7 --out " + shell_quote(out),
                        "TQLibavSource", path, "dr=1 fpsnum=50 fpsden=1");
    ASSERT_EQ(r.status, 0) << r.err; // the stand-in ends the run on a write to a delivered frame
    ASSERT_GT(std::stoi(r.prop("height")), 120); // aligned for the decoder: direct rendering is on
    EXPECT_EQ(r.frame_prop("_DurationDen"), "50");
    std::vector<std::string> got = written_md5s(out, "crop=160:120:0:0");
    ASSERT_EQ(got.size(), order.size());
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(got[i], reference[order[i] / 2]) << "request " << i << ": frame " << order[i];
}

// Direct rendering: the clip takes the decoder's aligned size and the pictures are the
// decoder's own, with one decoder thread or several (frame threads hold and release the host
// frames they draw into); with a format named it stays off.
TEST(VsVideoOutput, DirectRenderingDrawsIntoHostFrames)
{
    std::string dir = make_scratch_dir("vs_dr");
    for (const char *name : {"h264.mkv", "ffv1_yuv422p.mkv", "mpeg2.ts"}) {
        std::string path = copy_media_to(name, dir);
        std::string pix_fmt = std::strstr(name, "422") ? "yuv422p" : "yuv420p";
        std::vector<std::string> reference = ffmpeg_video_md5s(path, pix_fmt);
        for (const char *threads : {"threads=1", "threads=4"}) {
            SCOPED_TRACE(std::string(name) + " " + threads);
            std::string out = dir + "/dr.y4m";
            const std::vector<int> order = {9, 2, 30, 31, 32, 33, 0, 45};
            vs_run_t r = run_vs("--frames " + frame_list(order) + " --out " + shell_quote(out),
                                "TQLibavSource", path, std::string("dr=1 ") + threads);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_GT(std::stoi(r.prop("height")), 120);
            EXPECT_GE(std::stoi(r.prop("width")), 160);
            std::vector<std::string> cropped = written_md5s(out, "crop=160:120:0:0");
            ASSERT_EQ(cropped.size(), order.size());
            for (size_t i = 0; i < order.size(); i++)
                EXPECT_EQ(cropped[i], reference[order[i]]) << "frame " << order[i];
        }
        vs_run_t off = run_vs("", "TQLibavSource", path, "dr=1 format=" + std::string(pix_fmt == "yuv422p" ? "YUV422P8" : "YUV420P8"));
        ASSERT_EQ(off.status, 0) << off.err;
        EXPECT_EQ(off.prop("width") + "x" + off.prop("height"), "160x120");
    }
}

// Soft telecine through repeat control with direct rendering: frame 4 is a picture decoded
// straight into a host frame and delivered as it is; frame 1 then weaves two pictures, which
// must go into a frame of its own, never into the one already delivered for frame 4.
TEST(VsVideoOutput, WovenFramesAfterDirectlyRenderedOnesAreExact)
{
    std::string dir = make_scratch_dir("vs_dr_repeat");
    std::string es = dir + "/progressive.m2v";
    run_capture(std::string(ffmpeg_quiet) +
                "-f lavfi -i testsrc2=size=160x120:rate=24000/1001 -frames:v 24 "
                "-c:v mpeg2video -bf 0 -g 12 -b:v 600k -f mpeg2video " + shell_quote(es));
    std::vector<unsigned char> bytes = read_file(es);
    std::vector<uint8_t> stream(bytes.begin(), bytes.end());
    ASSERT_EQ(apply_soft_pulldown(stream, three_two_pulldown), 24);
    write_file(es, stream.data(), stream.size());
    std::string path = dir + "/pulldown.ts";
    run_capture(std::string(ffmpeg_quiet) + "-fflags +genpts -i " + shell_quote(es) +
                " -c copy -f mpegts " + shell_quote(path));
    std::vector<std::string> expected = native_size_md5s(path, "yuv420p", "-vf repeatfields");
    ASSERT_EQ(expected.size(), 30u);

    const std::vector<int> order = {0, 4, 1, 2, 3, 9, 5, 6, 7, 29, 26, 27, 4, 1};
    for (const char *threads : {"threads=1", "threads=4"}) {
        SCOPED_TRACE(threads);
        std::string out = dir + "/out.y4m";
        vs_run_t r = run_vs("--frames " + frame_list(order) + " --out " + shell_quote(out),
                            "TQLibavSource", path, std::string("repeat=1 dr=1 ") + threads);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_GT(std::stoi(r.prop("height")), 120); // aligned for the decoder: direct rendering is on
        std::vector<std::string> got = written_md5s(out, "crop=160:120:0:0");
        ASSERT_EQ(got.size(), order.size());
        for (size_t i = 0; i < order.size(); i++)
            EXPECT_EQ(got[i], expected[order[i]]) << "request " << i << ": frame " << order[i];
    }
}

// Full-range pictures are taken as their plain formats and say so in "_ColorRange".
TEST(VsVideoOutput, FullRangePicturesKeepTheirSamples)
{
    std::string dir = make_scratch_dir("vs_jpeg");
    std::string path = dir + "/mjpeg.mkv";
    run_capture(std::string(ffmpeg_quiet) + "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.32 "
                "-pix_fmt yuvj420p -c:v mjpeg " + shell_quote(path));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuvj420p");
    vs_run_t r = run_vs("--md5 --frames 4,1 --props 2", "TQLibavSource", path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("format"), "YUV420P8");
    expect_frames_exact(r.md5s, {4, 1}, reference);
    EXPECT_EQ(r.frame_prop("_ColorRange"), "0");
    // The decoder's own full-range format is not one the decoder may draw into a host frame
    // in: direct rendering stays off and the clip keeps the picture's size.
    vs_run_t dr = run_vs("--md5 --frames 4", "TQLibavSource", path, "dr=1");
    ASSERT_EQ(dr.status, 0) << dr.err;
    EXPECT_EQ(dr.prop("width") + "x" + dr.prop("height"), "64x48");
    expect_frames_exact(dr.md5s, {4}, reference, "dr=1");
    // RGB frames carry no colour properties.
    vs_run_t rgb = run_vs("--props 2", "TQLibavSource", make_raw_clip(dir, "bgr24"));
    ASSERT_EQ(rgb.status, 0) << rgb.err;
    EXPECT_TRUE(rgb.has_frame_prop("_PictType"));
    for (const char *key : {"_ColorRange", "_Primaries", "_Transfer", "_Matrix", "_ChromaLocation"})
        EXPECT_FALSE(rgb.has_frame_prop(key)) << key;
}

// YUV and grey frames made from RGB or palette pictures carry the matrix and range the
// converter applied, whatever the picture's own colour space says: their planes are ffmpeg's
// conversion with that matrix and range. RGB frames from YUV carry no colour property.
TEST(VsVideoOutput, FramesConvertedFromRgbCarryTheConvertersMatrix)
{
    std::string dir = make_scratch_dir("vs_rgb_matrix");
    std::string bt2020c = dir + "/gbrp10_bt2020c.mkv";
    run_capture(std::string(ffmpeg_quiet) + "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.32 "
                "-c:v ffv1 -pix_fmt gbrp10le -colorspace bt2020c -color_range pc " +
                shell_quote(bt2020c));
    struct case_t {
        std::string path;
        const char *format;
        const char *matrix;   // "_Matrix"
        const char *range;    // "_ColorRange"
        const char *oracle;   // ffmpeg's conversion, or null for an RGB frame
        const char *pix_fmt;
    };
    const case_t cases[] = {
        // Tagged RGB ("gbr"), full range: BT.709 coefficients.
        {copy_media_to("ffv1_rgb.mkv", dir), "YUV420P8", "1", "0",
         "out_color_matrix=bt709:out_range=pc", "yuv420p"},
        {copy_media_to("ffv1_rgb.mkv", dir), "Y8", "1", "0", "out_color_matrix=bt709:out_range=pc",
         "gray"},
        // Nothing stated: BT.601, limited range.
        {make_raw_clip(dir, "rgb24"), "YUV444P8", "5", "1", "out_color_matrix=bt601:out_range=tv",
         "yuv444p"},
        // A palette becomes YUV through BT.601 whatever the colour space.
        {make_raw_clip(dir, "pal8"), "YUV444P8", "5", "1", "out_range=tv", "yuv444p"},
        // Constant-luminance BT.2020 is converted as the non-constant one.
        {bt2020c, "YUV444P16", "9", "0", "out_color_matrix=bt2020:out_range=pc", "yuv444p16le"},
        {copy_media_to("h264.mp4", dir), "RGB24", "<absent>", "<absent>", nullptr, nullptr},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.path + " " + c.format);
        vs_run_t r = run_vs("--md5 --frames 3,0 --props 3", "TQLibavSource", c.path,
                            std::string("format=") + c.format);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.frame_prop("_Matrix"), c.matrix);
        EXPECT_EQ(r.frame_prop("_ColorRange"), c.range);
        if (!c.oracle)
            continue;
        expect_frames_exact(r.md5s, {3, 0},
                            native_size_md5s(c.path, c.pix_fmt,
                                             std::string("-vf scale=flags=fast_bilinear:") +
                                                 c.oracle));
    }
}

// "_SARNum"/"_SARDen" are the picture's aspect ratio; a picture that states none takes the
// container's (a WebM display size, a Matroska display aspect, a QuickTime 'pasp').
TEST(VsVideoOutput, AspectRatioIsThePicturesElseTheContainers)
{
    std::string dir = make_scratch_dir("vs_aspect");
    struct case_t {
        const char *file;
        bool iso; // LibavVELMORSource too
        const char *sar;
    };
    const case_t cases[] = {
        {"vp9_aspect.webm", false, "213/160"},
        {"vp9.webm", false, "1/1"},
        {"ffv1_aspect.mkv", false, "4/3"},
        {"prores_aspect.mov", true, "4/3"},
        // Only in the H.264 stream.
        {"h264_aspect.ts", false, "4/3"},
        // 1:1 in the H.264 stream, 4:3 in 'pasp': the picture's own.
        {"h264_container_aspect.mp4", true, "1/1"},
    };
    for (const case_t &c : cases) {
        std::string path = copy_media_to(c.file, dir);
        for (const char *function : {"TQLibavSource", "LibavVELMORSource"}) {
            if (!c.iso && std::strcmp(function, "LibavVELMORSource") == 0)
                continue;
            SCOPED_TRACE(std::string(c.file) + " " + function);
            vs_run_t r = run_vs("--props 4", function, path);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.frame_prop("_SARNum") + "/" + r.frame_prop("_SARDen"), c.sar);
        }
    }
}

// A damaged SPS gives libavcodec a chroma location outside its enumeration (33):
// "_ChromaLocation" is left out instead of naming a location the host does not know.
TEST(VsVideoOutput, ChromaLocationOutsideTheEnumerationIsLeftOut)
{
    std::string path = copy_media_to("chroma_damaged.mp4", make_scratch_dir("vs_chroma_location"));
    vs_run_t r = run_vs("--props 0", "TQLibavSource", path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.frame_prop("_ChromaLocation"), "<absent>");
}

// A stream whose chroma format changes from 4:2:0 to 4:2:2 (a new sequence mid-stream): both
// modes convert the 4:2:2 part to the clip's 4:2:0, since the host takes no format that varies
// per frame from an API-3 filter (variable mode varies the size only).
TEST(VsVideoOutput, ChromaFormatChangeMidStream)
{
    std::string dir = make_scratch_dir("vs_format_change");
    const std::string x264 = "-c:v libx264 -preset veryfast -x264-params "
                             "keyint=12:min-keyint=12:bframes=3:scenecut=0 -bsf:v h264_mp4toannexb ";
    std::string first = dir + "/a.ts", second = dir + "/b.ts", path = dir + "/change.ts";
    for (const auto &seg : {std::make_pair(first, "yuv420p"), std::make_pair(second, "yuv422p")})
        run_capture(std::string(ffmpeg_quiet) + "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.48 " +
                    x264 + "-pix_fmt " + seg.second + " " + shell_quote(seg.first));
    run_capture(std::string(ffmpeg_quiet) + "-i " + shell_quote("concat:" + first + "|" + second) +
                " -c copy -f mpegts " + shell_quote(path));
    std::vector<std::string> converted = ffmpeg_video_md5s(first, "yuv420p");
    ASSERT_EQ(converted.size(), 12u);
    for (const std::string &md5 : native_size_md5s(second, "yuv420p", "-sws_flags fast_bilinear"))
        converted.push_back(md5);
    const std::vector<int> order = {0, 5, 12, 20, 13, 23, 11};
    const std::string frames = "--md5 --frames " + frame_list(order);
    for (const char *args : {"", "variable=1"}) {
        vs_run_t r = run_vs(frames, "TQLibavSource", path, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.prop("format"), "YUV420P8") << args;
        expect_frames_exact(r.md5s, order, converted, args);
    }
}

// An RGB clip whose pictures change between packed RGB, grey and packed RGB with alpha: the
// writer and the converter's destination follow each change (component copies, then the
// converter into planar RGB, then copies with the other component order).
TEST(VsVideoOutput, PackedAndPlanarRgbChangesMidStream)
{
    std::string dir = make_scratch_dir("vs_rgb_change");
    std::string list = dir + "/list.txt", path = dir + "/mixed.mkv";
    std::string lines;
    std::vector<std::string> reference;
    for (const char *pix_fmt : {"rgb24", "gray", "rgba"}) {
        std::string part = dir + "/" + pix_fmt + ".mkv";
        run_capture(std::string(ffmpeg_quiet) + "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 "
                    "-c:v png -pix_fmt " + pix_fmt + " " + shell_quote(part));
        lines += "file '" + part + "'\n";
        for (const std::string &md5 : native_size_md5s(part, "gbrp", "-sws_flags fast_bilinear"))
            reference.push_back(md5);
    }
    write_file(list, lines.data(), lines.size());
    run_capture(std::string(ffmpeg_quiet) + "-f concat -safe 0 -i " + shell_quote(list) +
                " -c copy " + shell_quote(path));
    ASSERT_EQ(reference.size(), 15u);
    vs_run_t r = run_vs("--md5 --frames 0,7,12,3,8,14,6,1", "TQLibavSource", path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("format"), "RGB24");
    expect_frames_exact(r.md5s, {0, 7, 12, 3, 8, 14, 6, 1}, reference);
}
