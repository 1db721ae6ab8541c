// The ISO-media video sources end to end through the stand-in hosts (LibavVELMORSource on
// VapourSynth, VELMORVideoSource on AviSynth+): every frame in order, in reverse, in a seeded
// random order and in seek pairs followed by the frames just after, in each seek mode, equals
// ffmpeg's frame of the same number with the edit list ignored (the reader serves every sample
// of the track in composition order); frame counts equal ffprobe's; ends, constant-rate
// mapping, direct rendering, variable format and damaged files.
#include "hosts/avs_host_run.h"
#include "hosts/vs_host_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace velmo_test;

namespace {

// ffmpeg's decode of the first video stream with the edit list ignored, one md5 per frame.
std::vector<std::string> reference_md5s(const std::string &path, const std::string &pix_fmt)
{
    return ffmpeg_video_md5s(path, pix_fmt, "-ignore_editlist 1");
}

std::vector<int> seeded_order(int count, unsigned seed)
{
    std::vector<int> order = shuffled_range(count, seed);
    order.push_back(order.back()); // the frame held
    return order;
}

// Seek pairs, each followed by frames just after its second target (seek_pair_frames).
std::vector<int> seek_pair_order(int count)
{
    std::vector<int> order;
    for (uint32_t n : seek_pair_frames(static_cast<uint32_t>(count)))
        order.push_back(static_cast<int>(n) - 1);
    return order;
}

struct file_case_t {
    const char *file;
    // Pictures after an open-GOP random access point can need the group before it, and a
    // gradual refresh is complete only some pictures after its random access point: seek mode
    // 2 never retries from an earlier point, so it may refuse them.
    bool open_gop = false;
    // Leading samples at the start whose references were cut away: the decoder gives no
    // picture for them, and the reader answers them with the first picture it gives.
    int undecodable_leading = 0;
};

// The stream's own pixel format: full-range formats are served as they decode.
std::string native_pix_fmt(const std::string &path)
{
    auto rows = ffprobe_rows(path, "v:0", "stream", "pix_fmt");
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

class IsoVideoFrames : public ::testing::TestWithParam<file_case_t> {};

TEST_P(IsoVideoFrames, EveryOrderAndSeekModeEqualsFfmpeg)
{
    const std::string path = media_path(GetParam().file);
    vs_run_t clip = run_vs("", "LibavVELMORSource", path);
    ASSERT_EQ(clip.status, 0) << clip.err;
    const std::vector<std::string> reference = reference_md5s(path, native_pix_fmt(path));
    const int leading = GetParam().undecodable_leading;
    const int count = static_cast<int>(reference.size()) + leading;
    ASSERT_GT(count, 0);
    EXPECT_EQ(clip.prop("num_frames"), std::to_string(count));
    EXPECT_EQ(ffprobe_count(path, "v:0", "packets", "-ignore_editlist 1"), count);
    EXPECT_EQ(ffprobe_count(path, "v:0", "frames", "-ignore_editlist 1"), count - leading);
    auto expected = [&](int n) { return reference.at(std::max(0, n - leading)); };

    struct run_t {
        std::vector<int> order;
        const char *args;
    } runs[] = {
        {frame_range(0, count - 1), "seek_mode=0"},
        {frame_range(count - 1, 0), "seek_mode=1"},
        {seeded_order(count, 2026), GetParam().open_gop ? "seek_mode=1 threads=2" : "seek_mode=2"},
        {seeded_order(count, 1227), "seek_mode=0 threads=1"},
        {seeded_order(count, 7), "seek_mode=0 seek_threshold=1 threads=3"},
        // Frame threads drain at the second seek of a pair; the frames after it seek again. A
        // drain that loses its target decodes again from the same point, not an earlier one.
        {seek_pair_order(count), GetParam().open_gop ? "seek_mode=1 threads=4" : "seek_mode=2 threads=4"},
    };
    for (const run_t &run : runs) {
        vs_run_t r = run_vs("--md5 --frames " + frame_list(run.order), "LibavVELMORSource", path,
                            run.args);
        ASSERT_EQ(r.status, 0) << run.args << ": " << r.err;
        expect_frames_as(r.md5s, run.order, expected, std::string("VapourSynth ") + run.args);
    }
    for (const run_t &run : {runs[1], runs[2]}) {
        avs_run_t r = run_avs("--md5 --frames " + frame_list(run.order), "VELMORVideoSource", path,
                              run.args);
        ASSERT_EQ(r.status, 0) << run.args << ": " << r.err;
        EXPECT_EQ(r.int_prop("num_frames"), count);
        expect_frames_as(r.md5s, run.order, expected, std::string("AviSynth+ ") + run.args);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, IsoVideoFrames,
    ::testing::Values(file_case_t{"h264.mp4"}, file_case_t{"iso_opengop.mp4", true},
                      file_case_t{"hevc.mp4"}, file_case_t{"iso_hevc10.mp4"},
                      file_case_t{"iso_mpeg4.mp4"}, file_case_t{"iso_mpeg2.mov"},
                      file_case_t{"iso_prores.mov"}, file_case_t{"iso_mjpeg.mov"},
                      file_case_t{"iso_vp9.mp4"}, file_case_t{"iso.3gp"}, file_case_t{"iso.mov"},
                      file_case_t{"iso_frag.mp4"}, file_case_t{"iso_frag_moof.mp4"},
                      file_case_t{"iso_frag_dur.mp4"},
                      file_case_t{"h264_cut.mp4"}, file_case_t{"h264_opengop_cut.mp4", true, 2},
                      file_case_t{"iso_negcts.mp4"},
                      // Periodic intra refresh: random access points that are P-pictures.
                      file_case_t{"h264_ir.mp4", true}),
    [](const ::testing::TestParamInfo<file_case_t> &info) {
        std::string name = info.param.file;
        std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
        return name;
    });

// AviSynth+ hands any number to the clip, which serves the nearest end frame; VapourSynth
// refuses a number outside the clip before the filter, after serving the requests before it.
TEST(IsoVideoSource, RequestsOutsideTheClipGiveTheNearestEndFrameOrAreRefusedByTheHost)
{
    const std::string path = media_path("h264.mp4");
    const std::vector<std::string> reference = reference_md5s(path, "yuv420p");
    ASSERT_EQ(reference.size(), 50u);
    for (const std::vector<int> &frames : std::vector<std::vector<int>>{
             {49, 50, 1000, 0}, {-1}, {-3, 0, -1}, {30, -2147483647, 49, -50}}) {
        avs_run_t avs = run_avs("--md5 --frames " + frame_list(frames), "VELMORVideoSource", path);
        ASSERT_EQ(avs.status, 0) << frame_list(frames) << ": " << avs.err;
        expect_frames_as(avs.md5s, frames, [&](int n) { return reference[std::min(std::max(n, 0), 49)]; },
                         frame_list(frames));
    }
    struct case_t {
        std::vector<int> served;
        int refused;
    } cases[] = {{{2}, -1}, {{49, 0}, 50}, {{}, 1000}};
    for (const case_t &c : cases)
        expect_refused_after("LibavVELMORSource", path, c.served, c.refused, reference);
}

// Output frame n shows the last source frame whose presentation time is at most n over the
// constant rate, above and below the track's 25 frames a second.
TEST(IsoVideoSource, ConstantRateMapsOutputFramesToSourceFrames)
{
    const std::string path = media_path("h264.mp4");
    const std::vector<std::string> reference = reference_md5s(path, "yuv420p");
    ASSERT_EQ(reference.size(), 50u);
    struct case_t {
        const char *args;
        int frames;
        int (*source)(int);
    } cases[] = {
        {"fpsnum=50 fpsden=1", 100, [](int n) { return n / 2; }},
        {"fpsnum=10 fpsden=1", 20, [](int n) { return n * 5 / 2; }},
        {"fpsnum=30000 fpsden=1001", 60, [](int n) { return static_cast<int>(n * 25 * 1001LL / 30000); }},
    };
    for (const case_t &c : cases) {
        vs_run_t r = run_vs("--md5 --frames " + frame_list(frame_range(c.frames - 1, 0)),
                            "LibavVELMORSource", path, c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.prop("num_frames"), std::to_string(c.frames)) << c.args;
        expect_frames_as(r.md5s, frame_range(c.frames - 1, 0),
                         [&](int n) { return reference.at(c.source(n)); }, c.args);
        avs_run_t a = run_avs("--md5 --frames 3,0,7", "VELMORVideoSource", path, c.args);
        ASSERT_EQ(a.status, 0) << c.args << ": " << a.err;
        EXPECT_EQ(a.int_prop("num_frames"), c.frames) << c.args;
        expect_frames_as(a.md5s, {3, 0, 7}, [&](int n) { return reference.at(c.source(n)); }, c.args);
    }
    vs_run_t props = run_vs("--props 7", "LibavVELMORSource", path, "fpsnum=10 fpsden=1");
    EXPECT_EQ(props.frame_prop("_DurationNum"), "1");
    EXPECT_EQ(props.frame_prop("_DurationDen"), "10");
    vs_run_t own = run_vs("--props 7", "LibavVELMORSource", path);
    EXPECT_EQ(own.frame_prop("_DurationNum"), "512");
    EXPECT_EQ(own.frame_prop("_DurationDen"), "12800");
}

// With direct rendering the decoder draws into host frames of its aligned size: the picture
// inside them is ffmpeg's.
std::vector<std::string> cropped_yuv420p_md5s(const std::string &y4m, int width, int height)
{
    y4m_file_t probe = read_y4m(y4m, 1);
    const int fw = probe.width, fh = probe.height;
    y4m_file_t frames = read_y4m(y4m, static_cast<size_t>(fw) * fh * 3 / 2);
    std::vector<std::string> md5s;
    for (const auto &f : frames.frames) {
        std::vector<unsigned char> packed;
        const unsigned char *plane = f.data();
        for (int p = 0; p < 3; p++) {
            const int pw = p ? fw / 2 : fw, ph = p ? fh / 2 : fh;
            const int w = p ? width / 2 : width, h = p ? height / 2 : height;
            for (int y = 0; y < h; y++)
                packed.insert(packed.end(), plane + y * pw, plane + y * pw + w);
            plane += static_cast<size_t>(pw) * ph;
        }
        md5s.push_back(md5_hex(packed.data(), packed.size()));
    }
    return md5s;
}

TEST(IsoVideoSource, DirectRenderingKeepsFramesExact)
{
    const std::string dir = make_scratch_dir("iso_dr");
    for (const char *file : {"h264.mp4", "hevc.mp4", "iso_mpeg2.mov"}) {
        const std::string path = media_path(file);
        const std::vector<std::string> reference = reference_md5s(path, "yuv420p");
        const std::vector<int> order = seeded_order(static_cast<int>(reference.size()), 99);
        const std::string y4m = dir + "/out.y4m";
        for (bool avs : {false, true}) {
            const std::string options = "--frames " + frame_list(order) + " --out " + shell_quote(y4m);
            const int status = avs ? run_avs(options, "VELMORVideoSource", path, "dr=1").status
                                   : run_vs(options, "LibavVELMORSource", path, "dr=1").status;
            ASSERT_EQ(status, 0) << file;
            std::vector<std::string> got = cropped_yuv420p_md5s(y4m, 160, 120);
            ASSERT_EQ(got.size(), order.size()) << file;
            for (size_t k = 0; k < order.size(); k++)
                EXPECT_EQ(got[k], reference[order[k]])
                    << file << (avs ? " AviSynth+" : " VapourSynth") << " dr=1 frame " << order[k];
        }
    }
}

// A track whose second sample description has another size and chroma format: in variable
// mode each frame has its picture's size. The first description's frames are ffmpeg's own;
// the second's come converted into the clip's format (the host takes no per-frame format), as
// ffmpeg converts them without scaling.
TEST(IsoVideoSource, VariableModeAcrossSampleDescriptions)
{
    const std::string path = media_path("iso_descriptions.mp4");
    std::vector<std::string> first = reference_md5s(media_path("desc_a.mp4"), "yuv420p");
    ASSERT_EQ(first.size(), 25u);
    std::vector<std::string> second =
        ffmpeg_video_md5s(media_path("desc_b.mp4"), "yuv420p", "-ignore_editlist 1", "-sws_flags fast_bilinear");
    ASSERT_EQ(second.size(), 25u);
    auto expected = [&](int n) { return n < 25 ? first[n] : second[n - 25]; };
    const std::vector<int> order = {30, 3, 24, 25, 49, 0, 26, 23, 12};
    for (const char *args : {"variable=1", "variable=1 threads=1 seek_mode=2"}) {
        vs_run_t r = run_vs("--md5 --frames " + frame_list(order), "LibavVELMORSource", path, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.prop("num_frames"), "50");
        EXPECT_EQ(r.prop("width"), "0");
        ASSERT_EQ(r.md5s.size(), order.size());
        for (size_t k = 0; k < order.size(); k++)
            EXPECT_EQ(r.md5s[k].second, expected(order[k])) << args << " frame " << order[k];
    }
    // In a clip of one size (the largest description's, aligned for direct rendering) every
    // frame is served, smaller pictures on a background: the picture area is ffmpeg's.
    const std::string y4m = make_scratch_dir("iso_descriptions") + "/out.y4m";
    for (const char *args : {"", "dr=1"}) {
        for (bool avs : {false, true}) {
            SCOPED_TRACE(std::string(avs ? "AviSynth+ " : "VapourSynth ") + args);
            const std::string options = "--frames " + frame_list(order) + " --out " + shell_quote(y4m);
            std::string size;
            if (avs) {
                avs_run_t a = run_avs(options, "VELMORVideoSource", path, args);
                ASSERT_EQ(a.status, 0) << a.err;
                size = a.prop("width") + "x" + a.prop("height");
            } else {
                vs_run_t v = run_vs(options, "LibavVELMORSource", path, args);
                ASSERT_EQ(v.status, 0) << v.err;
                size = v.prop("width") + "x" + v.prop("height");
            }
            if (!*args) {
                EXPECT_EQ(size, "176x144");
            }
            std::vector<std::string> small = cropped_yuv420p_md5s(y4m, 160, 120);
            std::vector<std::string> large = cropped_yuv420p_md5s(y4m, 176, 144);
            ASSERT_EQ(small.size(), order.size());
            for (size_t k = 0; k < order.size(); k++)
                EXPECT_EQ(order[k] < 25 ? small[k] : large[k], expected(order[k])) << "frame " << order[k];
        }
    }
}

// Sync-sample table whose first entry names the second group's start: the frames of the first
// group have no random access point at or before them, and are decoded from the first sample.
TEST(IsoVideoSource, TargetsBeforeTheFirstListedRandomAccessPoint)
{
    std::vector<unsigned char> bytes = read_file(media_path("h264.mp4"));
    const char stss[] = "stss";
    auto at = std::search(bytes.begin(), bytes.end(), stss, stss + 4);
    ASSERT_NE(at, bytes.end());
    const size_t first_entry = static_cast<size_t>(at - bytes.begin()) + 12;
    ASSERT_EQ(bytes[first_entry + 3], 1); // sample 1, then 13, 25, ...
    ASSERT_EQ(bytes[first_entry + 7], 13);
    bytes[first_entry + 3] = 13;
    const std::string path = make_scratch_dir("iso_rap") + "/late_rap.mp4";
    write_file(path, bytes.data(), bytes.size());
    const std::vector<std::string> reference = reference_md5s(media_path("h264.mp4"), "yuv420p");
    const std::vector<int> order = {30, 11, 10, 5, 0, 40, 3, 12};
    for (const char *args : {"seek_mode=0", "seek_mode=2", "seek_mode=0 threads=1"}) {
        vs_run_t vs = run_vs("--md5 --frames " + frame_list(order), "LibavVELMORSource", path, args);
        ASSERT_EQ(vs.status, 0) << args << ": " << vs.err;
        expect_frames_exact(vs.md5s, order, reference, args);
    }
}

// Damaged and cut files: a clear error at creation or at the request, never a crash nor an
// allocation sized by a field the file cannot back (the sanitizers watch every run).
TEST(IsoVideoSource, DamagedFilesFailClearly)
{
    const host_allocation_cap_t cap(256);
    const std::string dir = make_scratch_dir("iso_damaged");
    std::vector<unsigned char> whole = read_file(media_path("iso_faststart.mp4"));
    ASSERT_FALSE(whole.empty());
    auto find = [&](const char *type) {
        auto at = std::search(whole.begin(), whole.end(), type, type + 4);
        return at == whole.end() ? std::string::npos : static_cast<size_t>(at - whole.begin());
    };
    struct damage_t {
        const char *name;
        std::vector<unsigned char> bytes;
    };
    std::vector<damage_t> damaged;
    // The movie first, the media data cut after a third.
    damaged.push_back({"cut.mp4", std::vector<unsigned char>(whole.begin(), whole.begin() + whole.size() / 3)});
    // A sample size far beyond the file.
    std::vector<unsigned char> big = whole;
    size_t stsz = find("stsz");
    ASSERT_NE(stsz, std::string::npos);
    big[stsz + 16] = 0x7F;
    damaged.push_back({"huge_sample.mp4", big});
    // Samples naming a sample description the track does not have.
    std::vector<unsigned char> index = whole;
    size_t stsc = find("stsc");
    ASSERT_NE(stsc, std::string::npos);
    index[stsc + 20] = 0x09;
    damaged.push_back({"bad_description.mp4", index});
    damaged.push_back({"no_movie.mp4", read_file(media_path("truncated.mp4"))});
    damaged.push_back({"empty.mp4", {}});

    // What is intact is served exactly; the first request that cannot be served ends the run.
    const std::vector<std::string> reference = reference_md5s(media_path("iso_faststart.mp4"), "yuv420p");
    const std::vector<int> order = {0, 3, 5, 24, 12};
    struct expected_t {
        const char *name;
        size_t frames_served;
        const char *error;
    } expected[] = {
        {"cut.mp4", 3, "velmo: failed to output a video frame."},
        {"huge_sample.mp4", 0, "LibavVELMORSource: [Fatal]: Failed to read sample 1."},
        {"bad_description.mp4", 0, "Failed to get construct timeline of video track."},
        {"no_movie.mp4", 0, "The number of tracks equals 0."},
        {"empty.mp4", 0, "Failed to read an input file"},
    };
    for (const damage_t &d : damaged) {
        const std::string path = dir + "/" + d.name;
        write_file(path, d.bytes.data(), d.bytes.size());
        const expected_t &e = *std::find_if(std::begin(expected), std::end(expected),
                                            [&](const expected_t &x) { return !strcmp(x.name, d.name); });
        vs_run_t vs = run_vs("--md5 --frames " + frame_list(order), "LibavVELMORSource", path);
        EXPECT_EQ(vs.status, 1) << d.name;
        EXPECT_NE(vs.err.find(e.error), std::string::npos) << d.name << ": " << vs.err;
        EXPECT_EQ(vs.md5s.size(), e.frames_served) << d.name;
        for (size_t k = 0; k < vs.md5s.size(); k++)
            EXPECT_EQ(vs.md5s[k].second, reference[order[k]]) << d.name << " frame " << order[k];
        avs_run_t avs = run_avs("--md5 --frames " + frame_list(order), "VELMORVideoSource", path);
        EXPECT_EQ(avs.status, 1) << d.name;
        EXPECT_NE(avs.err.find("VELMORVideoSource: "), std::string::npos) << d.name << avs.err;
        if (!strcmp(d.name, "huge_sample.mp4")) {
            EXPECT_NE(avs.err.find("[Fatal]: Failed to read sample 1."), std::string::npos) << avs.err;
        }
        for (size_t k = 0; k < avs.md5s.size(); k++)
            EXPECT_EQ(avs.md5s[k].second, reference[order[k]]) << d.name << " frame " << order[k];
    }
}

} // namespace
