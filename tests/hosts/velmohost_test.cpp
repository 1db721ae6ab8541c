// The stand-in host against a fake plugin with known frames and samples: properties,
// request order, hashes, output files and error reporting on both host sides.
#include "support/host_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

using namespace velmo_test;

namespace {

// One host run, split for checking. `out` keeps the whole of standard output beside the parsed
// `props` and `md5s`, since a repeated key such as `function` can't be held in the map.
struct host_result_t {
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::string> props;     // key=value lines
    std::vector<std::pair<int, std::string>> md5s; // "N MD5" lines, in order
};

// Runs the host in a process of its own, with `args` put into the command unquoted, so its spaces
// separate options, function and plugin arguments as on a command line. Only the plugin path is
// quoted. Nothing is asserted here: a failed run comes back with its status and messages for the
// caller to compare.
host_result_t run_host(const std::string &args, const std::string &plugin = VELMO_FAKE_PLUGIN_PATH)
{
    host_output_t run = run_host_command(std::string(VELMO_HOST_PATH) + " --plugin " +
                                         shell_quote(plugin) + " " + args);
    host_result_t r;
    r.status = run.status;
    r.out = run.out;
    r.err = run.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        int n;
        std::string md5;
        // A frame hash line is recognised first and never reaches the properties. Other lines
        // split at their first '=', so a value may hold further ones, and the first value of a key
        // wins: a later line of the same name doesn't replace it. Lines of neither kind stay in
        // `out` alone.
        if (parse_frame_md5_line(line, &n, &md5))
            r.md5s.emplace_back(n, md5);
        else if (eq != std::string::npos && !r.props.count(line.substr(0, eq)))
            r.props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// The fake plugin's picture: sample (x, y) of plane p in frame n.
unsigned pattern_sample(int n, int p, int x, int y, int bits)
{
    // Must stay the formula the fake plugin draws with, or every expected hash is wrong. The
    // conversion to unsigned makes the mask a modulo for negative sums too: at x=63, y=47, n=9,
    // p=0 the sum 519 gives 7 in 8 bits and stays 519 in 10, while n=-2 with the rest zero gives
    // -14, which is 242 in 8 bits.
    return static_cast<unsigned>(x * 5 + y * 3 + n * 7 + p * 50) & ((1u << bits) - 1);
}

// The size counts samples, not pixels: a packed format is one plane whose width is pixels times
// samples per pixel, as 64 * 3 for BGR24.
struct plane_shape_t {
    int plane; // the host's plane index, in the order ffmpeg stores the planes
    int width;
    int height;
};

// Planes packed tightly, little-endian samples of `bits` bits in 1 or 2 bytes.
std::vector<uint8_t> packed_planes(int n, const std::vector<plane_shape_t> &planes, int bits)
{
    std::vector<uint8_t> bytes;
    // Planes are appended in list order, not by index, because the hash depends on the byte order.
    // The index still goes into each sample's value, so two planes of equal size that were swapped
    // would change the hash.
    for (const plane_shape_t &s : planes)
        for (int y = 0; y < s.height; y++)
            for (int x = 0; x < s.width; x++) {
                unsigned v = pattern_sample(n, s.plane, x, y, bits);
                bytes.push_back(static_cast<uint8_t>(v));
                // The low byte has gone in already and the high one follows: 519 in 10 bits
                // becomes the bytes 07 02.
                if (bits > 8)
                    bytes.push_back(static_cast<uint8_t>(v >> 8));
            }
    return bytes;
}

// A format name as the fake function takes it, with the layout its frames must hash to. The tests
// pass no size with these cases, so the shapes have to match the size the fake uses by default.
struct picture_case_t {
    const char *format;
    std::vector<plane_shape_t> planes; // for a 64x48 picture
    int bits;
};

// The YUV4MPEG2 test takes entries 0 and 4 by position for its 4:2:0 and gray sizes, so new
// formats belong at the end.
const std::vector<picture_case_t> vs_pictures = {
    {"YUV420P8", {{0, 64, 48}, {1, 32, 24}, {2, 32, 24}}, 8},
    {"YUV420P10", {{0, 64, 48}, {1, 32, 24}, {2, 32, 24}}, 10},
    {"YUV422P8", {{0, 64, 48}, {1, 32, 48}, {2, 32, 48}}, 8},
    {"RGB24", {{1, 64, 48}, {2, 64, 48}, {0, 64, 48}}, 8}, // hashed as gbrp: G, B, R
    {"Gray8", {{0, 64, 48}}, 8},
};

// The hash is over the samples alone, with no row padding and no header, so the host has to drop
// any pitch beyond the row width to match it.
std::string expected_md5(int n, const std::vector<plane_shape_t> &planes, int bits)
{
    auto bytes = packed_planes(n, planes, bits);
    return md5_hex(bytes.data(), bytes.size());
}

// The same request twice, as numbers and as the host's list syntax, so the two must be changed
// together. The list mixes single numbers, a rising range (0-1) and a falling one (8-6 is 8, 7,
// 6), and isn't sorted, so hashes printed in frame order would fail.
const std::vector<int> requested_order = {5, 2, 9, 0, 1, 8, 7, 6};
const char requested_list[] = "5,2,9,0-1,8-6";

// Each picture case requested in `requested_order`: the hashes come in that order and are
// those of ffmpeg's packing; --trust-frames only drops the host's own second hash of each frame
// and hands out the buffers of released frames again.
void expect_hashes_in_request_order(const std::string &side, const std::string &function,
                                    const std::vector<picture_case_t> &pictures)
{
    // Shared by both host sides: `side` is empty for VapourSynth or "--avs " for AviSynth+. The
    // same hashes are expected with and without --trust-frames, so a reused buffer that kept
    // samples of an earlier frame would show up here.
    for (const char *trust : {"", "--trust-frames "})
        for (const picture_case_t &c : pictures) {
            auto r = run_host(trust + side + "--frames " + requested_list + " --md5 " + function +
                              " x format=" + c.format);
            ASSERT_EQ(r.status, 0) << trust << c.format << ": " << r.err;
            // The count has to be asserted before the loop, which indexes the parsed hashes by
            // request position and would otherwise read past their end after a short run.
            ASSERT_EQ(r.md5s.size(), requested_order.size()) << trust << c.format;
            for (size_t i = 0; i < requested_order.size(); i++) {
                EXPECT_EQ(r.md5s[i].first, requested_order[i]) << trust << c.format;
                EXPECT_EQ(r.md5s[i].second, expected_md5(requested_order[i], c.planes, c.bits))
                    << trust << c.format << " frame " << requested_order[i];
            }
        }
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    // The top byte is widened to unsigned before its shift, since a value of 0x80 or more moved up
    // 24 bits doesn't fit a signed int. The bytes 00 7D 00 00 read as 32000. The caller makes sure
    // that four bytes exist at the offset.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

unsigned le16(const std::vector<uint8_t> &b, size_t at) { return b[at] | b[at + 1] << 8; }

} // namespace

TEST(VelmohostVapourSynth, PrintsTheClipAndThePluginRegistration)
{
    auto r = run_host("Blank anything format=YUV420P10 width=96 height=32 length=7 fpsnum=30000 fpsden=1001");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> want = {
        {"width", "96"},         {"height", "32"},          {"format", "YUV420P10"},
        {"pix_fmt", "yuv420p10le"}, {"fps_num", "30000"},   {"fps_den", "1001"},
        {"num_frames", "7"},     {"filter_name", "Blank"},  {"filter_mode", "300"},
        {"filter_flags", "4"}};
    // Indexing the map adds an empty string for a key the host didn't print, so a missing property
    // fails the comparison under its own name and the remaining ones are still checked.
    for (auto &kv : want)
        EXPECT_EQ(r.props[kv.first], kv.second) << kv.first;
    EXPECT_TRUE(r.md5s.empty()); // no frame requested without --frames

    auto list = run_host("--list");
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.props["identifier"], "com.example.fake");
    EXPECT_EQ(list.props["namespace"], "fake");
    EXPECT_EQ(list.props["name"], "Fake source");
    EXPECT_EQ(list.props["api_version"], "3.6");
    EXPECT_EQ(list.props["read_only"], "1");
    // Looked up in the raw output because each function has its own `function=` line and the map
    // keeps just the first of them.
    EXPECT_NE(list.out.find("function=Fail source:data;\n"), std::string::npos) << list.out;
}

TEST(VelmohostVapourSynth, HashesEachFrameInRequestOrderAsFfmpegPacksIt)
{
    expect_hashes_in_request_order("", "Blank", vs_pictures);
    // --md5 alone hashes every frame.
    auto all = run_host("--md5 Blank x length=3");
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(all.md5s.size(), 3u);
    EXPECT_EQ(all.md5s[2].first, 2);
}

// A clip of variable size (0x0) gets frames of each one's own size; the format stays fixed.
TEST(VelmohostVapourSynth, VariableSizeFramesAreHashedAtTheirOwnSize)
{
    auto r = run_host("--frames all --md5 Blank x width=0 height=0 length=4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.props["format"], "YUV420P8");
    EXPECT_EQ(r.props["width"], "0");
    ASSERT_EQ(r.md5s.size(), 4u);
    for (int n = 0; n < 4; n++) {
        // Even frames are 32x16 and odd ones 16x8. Frame 1 therefore has 8x4 chroma planes and
        // hashes 128 + 32 + 32 = 192 bytes; a host that used one size for the whole clip would
        // miss every second frame.
        int w = n % 2 ? 16 : 32, h = n % 2 ? 8 : 16;
        std::vector<plane_shape_t> planes = {{0, w, h}, {1, w / 2, h / 2}, {2, w / 2, h / 2}};
        EXPECT_EQ(r.md5s[n].second, expected_md5(n, planes, 8)) << n;
    }
}

TEST(VelmohostVapourSynth, PrintsFramePropertiesOfOneFrameAfterTheList)
{
    // The value 0.25 is exact in binary, so the property can be compared as text without rounding.
    // No --md5 is given: the listed frames are still requested, which the request counter below
    // relies on.
    auto r = run_host("--frames 3,1 --props 2 Blank x gain=0.25");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.props["_PictType"], "I");
    EXPECT_EQ(r.props["_DurationNum"], "1");
    EXPECT_EQ(r.props["_DurationDen"], "25");
    EXPECT_EQ(r.props["FakeGain"], "0.25");   // a float argument reaches the plugin typed
    EXPECT_EQ(r.props["FakeRequest"], "3");   // each listed frame requested once, then frame 2
}

TEST(VelmohostVapourSynth, WritesYuv4mpegThatFfmpegReadsBackToTheSameHashes)
{
    std::string dir = make_scratch_dir("velmohost_y4m");
    for (auto c : {std::make_pair("YUV420P8", "yuv420p"), std::make_pair("YUV420P10", "yuv420p10le"),
                   std::make_pair("Gray8", "gray")}) {
        std::string out = dir + "/" + c.first + ".y4m";
        // Frame 4 is asked for ahead of 0 to 2, so the file has to hold the frames in request
        // order and not by number.
        auto r = run_host("--frames 4,0-2 --md5 --out " + out + " Blank x format=" + c.first);
        ASSERT_EQ(r.status, 0) << r.err;
        auto bytes = read_file(out);
        std::string text(bytes.begin(), bytes.end());
        // The names are plain character pointers here, so they are wrapped in std::string before
        // ==, which would otherwise compare addresses.
        std::string tag = std::string(c.first) == "Gray8" ? "mono" : std::string(c.first) == "YUV420P8" ? "420jpeg" : "420p10";
        std::string header = "YUV4MPEG2 W64 H48 F25:1 Ip A0:0 C" + tag + "\n";
        EXPECT_EQ(text.compare(0, header.size(), header), 0) << text.substr(0, 60);
        // Only the size is used, so the frame number doesn't matter, and the YUV420P8 shapes serve
        // YUV420P10 too, with two bytes a sample: 4608 bytes for 8-bit 4:2:0, 9216 for 10-bit and
        // 3072 for gray.
        size_t frame_bytes = packed_planes(0, std::string(c.first) == "Gray8" ? vs_pictures[4].planes
                                                                              : vs_pictures[0].planes,
                                           std::string(c.first) == "YUV420P10" ? 10 : 8)
                                 .size();
        // Each frame has the six bytes "FRAME" and a newline before its planes. The 8-bit 4:2:0
        // file is thus its header plus 4 * (6 + 4608) = 18456 bytes.
        EXPECT_EQ(bytes.size(), header.size() + 4 * (6 + frame_bytes));
        auto back = ffmpeg_video_md5s(out, c.second);
        ASSERT_EQ(back.size(), 4u) << c.first;
        // Both lists are in file order, so position i is the same frame in each; position 0 is
        // frame 4.
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(back[i], r.md5s[i].second) << c.first << " " << i;
    }
}

TEST(VelmohostVapourSynth, FailuresExitNonZeroWithTheReason)
{
    // The expected status tells who failed: 1 for an error the plugin or the filter's creation
    // reports, 2 for a command line the host can't carry out, 3 for what the host refuses or ends
    // the process over. A new case needs the status of its group as well as the text.
    struct {
        std::string args;
        int status;
        // Searched for as a part of standard error. The Fail text includes the "velmohost: "
        // prefix, the newline and a percent sign, which must come through unchanged.
        std::string err;
    } cases[] = {
        {"Fail some/file.mp4", 1, "velmohost: Fail: fake: cannot open some/file.mp4: 100% broken\n"},
        // What R65 refuses, or ends the process for (status 3). A refused filter's instance
        // is freed by the plugin, never by the host (a leak or a double free fails the run).
        {"--frames 0 Blank x mismatch=1", 3, "returned a 64x48 YUV444P8 frame for a 64x48 YUV420P8 clip"},
        {"Blank x fpsnum=50 fpsden=2", 3, "the frame rate 50/2 is not a reduced fraction"},
        {"Blank x width=0", 3, "both width and height zero"},
        {"Blank x length=0", 1, "velmohost: Blank: Filter Blank returned zero or negative frame count"},
        {"Blank x format=none", 1, "velmohost: Blank: Filter Blank didn't set videoinfo"},
        // A script would get no clip and no message.
        {"Nothing x", 3, "velmohost: Nothing returned neither a clip nor an error"},
        {"Blank x nosuch=1", 2, "Blank has no argument nosuch"},
        {"Blank x source=y", 2, "argument source given twice"},
        {"Blank x width=abc", 2, "width needs an integer"},
        {"Nope x", 2, "registers no function Nope"},
        {"--frames 3- Blank x", 2, "bad frame list item \"3-\""},
        {"--frames 1,,2 Blank x", 2, "bad frame list item \"\""},
        {"--frames -3-5 Blank x", 2, "bad frame list item \"-3-5\""}, // a range starts at 0 or above
        {"--frames --1 Blank x", 2, "bad frame list item \"--1\""},
        {"--frames 2,- Blank x", 2, "bad frame list item \"-\""},
        {"--frames 3--1 Blank x", 2, "bad frame list item \"3--1\""},
        {"--out /tmp/never.y4m Blank x format=RGB24", 2, "YUV4MPEG2 cannot hold 64x48 RGB24"},
        {"--out /tmp/never.y4m Blank x width=0 height=0", 2, "YUV4MPEG2 cannot hold"},
        {"--audio 0:10 Blank x", 2, "--audio needs --avs"},
        {"Blank", 2, "a function and a media file are needed"},
    };
    // Every case starts a new host, so one that ends its process with status 3 doesn't affect
    // those after it.
    for (auto &c : cases) {
        auto r = run_host(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    }
    // Each setError replaces the one before, as in the host: the script sees the last only.
    auto replaced = run_host("Fail some/file.mp4");
    EXPECT_EQ(replaced.err.find("no such file"), std::string::npos) << replaced.err;
    auto missing = run_host("Blank x", "/nonexistent/plugin.so");
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("cannot load /nonexistent/plugin.so"), std::string::npos) << missing.err;
}

// What R65 loads as an API-3 plugin: API 3.0 to 3.6 (a value below 0x10000 is the major
// alone), not 3.7 nor 4.0, and not a library that also exports the API-4 entry point.
TEST(VelmohostVapourSynth, LoadsOnlyWhatTheHostLoadsAsAnApi3Plugin)
{
    struct {
        // The major version is in the upper 16 bits and the minor in the lower: 196614 is 3 *
        // 65536 + 6, so 3.6, and 196615 is 3.7. The plain 3 takes the other form and must be read
        // as 3.0.
        const char *api;
        int status;
        std::string text;
    } cases[] = {
        {"196614", 0, "api_version=3.6\n"},
        {"196608", 0, "api_version=3.0\n"},
        {"3", 0, "api_version=3.0\n"},
        {"196615", 3, "requires API R3.7"},
        {"262144", 3, "asks for API 4.0"},
        {"131072", 3, "requires API R2.0"},
    };
    for (auto &c : cases) {
        // The host process inherits the variable and the fake plugin in it reports that API
        // version. The loop uses EXPECT checks, which don't leave the test, so the variable is
        // removed after it even when a case fails.
        setenv("VELMO_FAKE_VS_API", c.api, 1);
        auto r = run_host("--list");
        EXPECT_EQ(r.status, c.status) << c.api << ": " << r.err;
        // An accepted version is printed by the list on standard output and a refusal goes to
        // standard error, so one search over both covers either kind of case.
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << c.api << ": " << r.out << r.err;
    }
    unsetenv("VELMO_FAKE_VS_API");

    auto api4 = run_host("--list", VELMO_FAKE_API4_PLUGIN_PATH);
    EXPECT_EQ(api4.status, 3);
    EXPECT_NE(api4.err.find("exports VapourSynthPluginInit2"), std::string::npos) << api4.err;

    // A refused registration is reported; the plugin loads without that function.
    setenv("VELMO_FAKE_VS_BAD_ARGS", "1", 1);
    auto bad = run_host("--list");
    // Removed before the assertion: a failing ASSERT returns from the test at once and would leave
    // the variable set for the tests that run later in this process.
    unsetenv("VELMO_FAKE_VS_BAD_ARGS");
    ASSERT_EQ(bad.status, 0) << bad.err;
    for (const char *name : {"Api4Names", "TwiceOpt", "EmptyScalar", "9lives"}) {
        EXPECT_NE(bad.err.find(std::string("API MISUSE! registerFunction ") + name), std::string::npos)
            << bad.err;
        EXPECT_EQ(bad.out.find(std::string("function=") + name), std::string::npos) << name;
    }
    // The duplicate is checked apart from the loop because the earlier registration of Fail
    // stands, so its name can't be expected to be absent from the list.
    EXPECT_NE(bad.err.find("registerFunction Fail \"source:data;\": a function of that name"),
              std::string::npos)
        << bad.err;
}

TEST(VelmohostVapourSynth, AFrameFailureStopsTheListAndReportsTheFilterError)
{
    // Frame 4 could be served, but the VapourSynth side ends the list at the first failed request,
    // so one hash is expected. The AviSynth+ side goes on after a frame error, which has its own
    // test further down.
    auto r = run_host("--frames 1,3,4 --md5 Blank x fail_at=3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("velmohost: frame 3: fake: decoding failed\n"
                         "velmohost: frame 3: fake: frame 3 is broken\n"),
              std::string::npos)
        << r.err; // every error of the request, in order
    ASSERT_EQ(r.md5s.size(), 1u); // frame 1 only
    EXPECT_EQ(r.md5s[0].first, 1);
}

// R65 refuses a number outside the clip itself: the filter never sees it (Blank fails the frame
// of fail_at, -1 by default), the requests before it are served and none after it.
TEST(VelmohostVapourSynth, FrameNumbersOutsideTheClipAreRefusedByTheHost)
{
    // With 7 frames the valid numbers are 0 to 6: -1 is just below them, 7 just above, and
    // 2147483647 is the largest int. Passing the same number as fail_at makes the filter report a
    // broken frame if the request ever reaches it.
    for (int refused : {-1, 7, 2147483647}) {
        const std::string n = std::to_string(refused);
        auto r = run_host("--frames 1," + n + ",2 --md5 Blank x length=7 fail_at=" + n);
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_NE(r.err.find("velmohost: frame " + n + ": Invalid frame number " + n +
                             " requested, clip only has 7 frames\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("broken"), std::string::npos) << r.err;
        ASSERT_EQ(r.md5s.size(), 1u) << n;
        EXPECT_EQ(r.md5s[0].first, 1);
    }
}

namespace {

// BGR24 and YUY2 are packed into one plane, so their widths are bytes: 192 and 128 a row. Entry 0
// is also the expectation of tests that name no format, so it has to remain the layout FakeVideo
// gives by default.
const std::vector<picture_case_t> avs_pictures = {
    {"I420", {{0, 64, 48}, {1, 32, 24}, {2, 32, 24}}, 8},
    {"YUV420P10", {{0, 64, 48}, {1, 32, 24}, {2, 32, 24}}, 10},
    {"BGR24", {{0, 64 * 3, 48}}, 8}, // stored bottom-up, hashed top row first like ffmpeg's bgr24
    {"YUY2", {{0, 64 * 2, 48}}, 8},
};

// The fake audio clip's samples: channel c at position p is p * 3 + c * 1000 in the type's width.
std::vector<uint8_t> expected_samples(const std::string &type, int channels, int64_t start, int64_t count)
{
    int bytes = type == "int8" ? 1 : type == "int16" ? 2 : type == "int24" ? 3 : 4;
    std::vector<uint8_t> out;
    for (int64_t i = start; i < start + count; i++)
        for (int c = 0; c < channels; c++) {
            // Keeping the low bytes of the two's complement value gives each integer type its
            // wrapped sample. Position 20 of channel 2 is 2060 (0x080C): 0C 08 as int16 and 0C as
            // int8. Position -5 of channel 0 is -15, or F1 FF as int16.
            int64_t v = i * 3 + c * 1000;
            uint32_t word = static_cast<uint32_t>(v);
            if (type == "float") {
                // Dividing by a power of two is exact for values this small, so the float's bits
                // can be compared through a hash. They are copied into the word and then written
                // low byte first like the integers.
                float f = static_cast<float>(v) / 65536.0f;
                memcpy(&word, &f, 4);
            }
            for (int b = 0; b < bytes; b++)
                out.push_back(static_cast<uint8_t>(word >> (8 * b)));
        }
    return out;
}

} // namespace

TEST(VelmohostAvisynth, PrintsVideoAndAudioProperties)
{
    auto v = run_host("--avs FakeVideo x format=YUV420P10 width=32 height=16 length=5");
    ASSERT_EQ(v.status, 0) << v.err;
    std::map<std::string, std::string> want_video = {
        {"width", "32"},        {"height", "16"},         {"format", "YUV420P10"},
        {"pix_fmt", "yuv420p10le"}, {"fps_num", "30000"}, {"fps_den", "1001"},
        {"num_frames", "5"},    {"audio_rate", "0"},      {"sample_type", "none"},
        {"interface_version", "6"}};
    for (auto &kv : want_video)
        EXPECT_EQ(v.props[kv.first], kv.second) << kv.first;

    // An audio clip without video must report no frames and no format, the counterpart of the
    // video clip above with its zero audio rate and its sample type of none.
    auto a = run_host("--avs FakeAudio x type=int24 channels=6 rate=44100 length=12345");
    ASSERT_EQ(a.status, 0) << a.err;
    std::map<std::string, std::string> want_audio = {
        {"num_frames", "0"},         {"format", "none"},        {"audio_rate", "44100"},
        {"audio_channels", "6"},     {"sample_type", "int24"},  {"num_audio_samples", "12345"}};
    for (auto &kv : want_audio)
        EXPECT_EQ(a.props[kv.first], kv.second) << kv.first;

    auto list = run_host("--avs --list");
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.props["description"], "FakeSource");
    EXPECT_NE(list.out.find("function=FakeFail [source]s\n"), std::string::npos) << list.out;
}

TEST(VelmohostAvisynth, HashesEachFrameInRequestOrderAsFfmpegPacksIt)
{
    // The function is asked for in lower case although the other tests write FakeVideo: AviSynth+
    // names ignore case, and the host has to find it either way.
    expect_hashes_in_request_order("--avs ", "fakevideo", avs_pictures);
}

// AviSynth+ hands any number to GetFrame; the fake clip draws negative ones as it draws others.
TEST(VelmohostAvisynth, NegativeFrameNumbersReachTheClip)
{
    // The list text starts with a minus sign and has another inside it, so the host must read
    // those as signs and not as ranges. Frame -1000 adds -7000 to each sample, which is 168 modulo
    // 256.
    const std::vector<int> order = {-2, 3, -1000, 0};
    auto r = run_host("--avs --frames " + frame_list(order) + " --md5 FakeVideo x format=I420");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.md5s.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) {
        EXPECT_EQ(r.md5s[i].first, order[i]);
        EXPECT_EQ(r.md5s[i].second, expected_md5(order[i], avs_pictures[0].planes, 8)) << order[i];
    }
}

TEST(VelmohostAvisynth, ReinitTrapsEveryUseOfTheEarlierLinkageTable)
{
    // The good run shows that a plugin using the newest table still draws correct frames after a
    // second initialisation. The stale one uses the table of the first call and must end with
    // status 3, even though no hash is asked for.
    auto good = run_host("--avs --reinit --frames 1 --md5 FakeVideo x");
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_EQ(good.md5s.size(), 1u);
    EXPECT_EQ(good.md5s[0].second, expected_md5(1, avs_pictures[0].planes, 8));

    auto stale = run_host("--avs --reinit --frames 1 FakeVideo x stale=true");
    EXPECT_EQ(stale.status, 3);
    EXPECT_NE(stale.err.find("linkage table of an earlier AvisynthPluginInit3 call"), std::string::npos)
        << stale.err;
    // With one initialisation the first table is the latest one.
    EXPECT_EQ(run_host("--avs --frames 1 FakeVideo x stale=true").status, 0);
}

TEST(VelmohostAvisynth, AnswersParityThroughProps)
{
    // An odd and an even frame are both needed: a host that printed a fixed answer would pass with
    // one of them.
    EXPECT_EQ(run_host("--avs --props 3 FakeVideo x").props["parity"], "1");
    EXPECT_EQ(run_host("--avs --props 2 FakeVideo x").props["parity"], "0");
}

TEST(VelmohostAvisynth, DeliversAudioRangesInOrderToMd5AndWave)
{
    std::string dir = make_scratch_dir("velmohost_wav");
    struct {
        const char *type;
        int bits;
        // The format tag of the WAVE header: 1 for integer PCM, 3 for IEEE float. It is what tells
        // int32 from float, which have the same 32 bits.
        int tag;
    } types[] = {{"int8", 8, 1}, {"int16", 16, 1}, {"int24", 24, 1}, {"int32", 32, 1}, {"float", 32, 3}};
    // The first range begins before sample 0, the second carries on where it ends (-5 + 20 = 15),
    // and the last is empty: it still prints a line, with the hash of no bytes, and adds nothing
    // to the file.
    const std::vector<std::pair<int64_t, int64_t>> ranges = {{-5, 20}, {15, 7}, {1000, 0}};
    for (auto &t : types) {
        std::string wav = dir + "/" + t.type + ".wav";
        auto r = run_host(std::string("--avs --md5 --audio -5:20 --audio 15:7 --audio 1000:0 --out ") + wav +
                          " FakeAudio x channels=3 rate=32000 type=" + t.type);
        ASSERT_EQ(r.status, 0) << t.type << ": " << r.err;
        EXPECT_TRUE(r.md5s.empty()); // --md5 with --audio alone hashes no frame
        std::vector<uint8_t> all;
        for (auto &range : ranges) {
            auto samples = expected_samples(t.type, 3, range.first, range.second);
            std::string line = "audio " + std::to_string(range.first) + ":" + std::to_string(range.second) +
                               " " + md5_hex(samples.data(), samples.size()) + "\n";
            EXPECT_NE(r.out.find(line), std::string::npos) << t.type << ": " << r.out;
            all.insert(all.end(), samples.begin(), samples.end());
        }
        auto file = read_file(wav);
        // The checks below read fixed offsets of a 44-byte header, the last being the four bytes
        // at 40, so a shorter file has to stop the test here.
        ASSERT_GE(file.size(), 44u) << t.type;
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le16(file, 20), unsigned(t.tag)) << t.type;
        EXPECT_EQ(le16(file, 22), 3u);
        EXPECT_EQ(le32(file, 24), 32000u);
        // Bytes a second are rate times channels times bytes a sample: 192000 for int16, with 6
        // bytes for one sample of all three channels in the field at 32.
        EXPECT_EQ(le32(file, 28), 32000u * 3 * (t.bits / 8));
        EXPECT_EQ(le16(file, 32), 3u * (t.bits / 8));
        EXPECT_EQ(le16(file, 34), unsigned(t.bits));
        EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
        // The ranges hold 20 + 7 + 0 = 27 positions, so three int16 channels make 162 bytes of
        // data. The field at 4 counts the file without its first eight bytes.
        EXPECT_EQ(le32(file, 40), all.size());
        EXPECT_EQ(le32(file, 4), file.size() - 8);
        // The comparison covers exactly the expected samples. The int8 and int24 data have odd
        // lengths, 81 and 243 bytes, and a padding byte after them would not matter here.
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + 44, file.begin() + 44 + all.size()), all) << t.type;
    }
    // ffmpeg reads the file back as the same samples.
    auto pcm = ffmpeg_audio_pcm(dir + "/int16.wav", "s16le");
    // Built again for int16, because the list inside the loop belongs to one type and is gone by
    // now.
    std::vector<uint8_t> all;
    for (auto &range : ranges) {
        auto samples = expected_samples("int16", 3, range.first, range.second);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(pcm.begin(), pcm.end()), all);
}

TEST(VelmohostAvisynth, ThrowErrorReachesTheUserAndTheExitStatus)
{
    // The statuses mean what they do on the VapourSynth side. A frame that can't be made, as with
    // YUV9, gives status 1 at its request: the clip itself was created.
    struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"FakeFail some/file.mp4", 1, "velmohost: FakeFail: FakeFail: cannot open some/file.mp4 (100% sure)\n"},
        {"FakeVideo x format=nope", 1, "FakeVideo: unknown format nope"},
        // A frame's script error is that frame's; the next request is served.
        {"--frames 2,3,4 --md5 FakeVideo x fail_at=3", 1,
         "velmohost: frame 3: FakeVideo: frame 3 is broken"},
        // AviSynth+ makes no 4:1:0 frames.
        {"--frames 0 FakeVideo x format=YUV9", 1,
         "velmohost: frame 0: Filter Error: Filter attempted to create VideoFrame with invalid pixel_type."},
        {"--audio 0:10 FakeVideo x", 2, "the clip has no audio"},
        {"--frames 0 FakeAudio x", 2, "the clip has no video"},
        {"--out /tmp/never.y4m FakeAudio x", 2, "the clip has no video"},
        {"--out /tmp/never.y4m FakeVideo x format=BGR24", 2, "YUV4MPEG2 cannot hold BGR24"},
        {"FakeVideo x width=1.5", 2, "width needs an integer"},
        {"FakeVideo x nosuch=1", 2, "FakeVideo has no argument nosuch"},
        {"FakeVideo x SOURCE=y", 2, "argument SOURCE given twice"}, // names ignore case
        {"Blank x", 2, "adds no function Blank"},
        {"--out /tmp/never.wav FakeAudio x", 2, "a .wav output needs --audio"},
    };
    for (auto &c : cases) {
        auto r = run_host("--avs " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
    }
}

TEST(VelmohostAvisynth, AFrameErrorIsThatFramesAndTheNextRequestIsServed)
{
    auto r = run_host("--avs --frames 2,3,4 --md5 FakeVideo x fail_at=3");
    // The failed frame still decides the exit status although the request after it succeeded, so a
    // script that checks the status alone learns of the error.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("velmohost: frame 3: FakeVideo: frame 3 is broken\n"), std::string::npos)
        << r.err;
    // Frame 3 leaves no line, so the two hashes are of frames 2 and 4, and the second also shows
    // that the error left the clip usable.
    ASSERT_EQ(r.md5s.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        int n = i ? 4 : 2;
        EXPECT_EQ(r.md5s[i].first, n);
        EXPECT_EQ(r.md5s[i].second, expected_md5(n, avs_pictures[0].planes, 8)) << n;
    }
}
