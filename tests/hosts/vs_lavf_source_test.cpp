// TQLibavSource end to end through the stand-in VapourSynth host: frames against ffmpeg's own
// decode in random order, clip and frame properties against ffprobe, every argument's default
// and clamp, the index file beside the source, and bad input.
#include "hosts/vs_host_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

extern "C" {
#include <libavutil/pixdesc.h>
}

using namespace velmo_test;

namespace {

// A request order that jumps both ways, repeats a frame, and ends on the last and the first.
std::vector<int> shuffled_frames(int count, unsigned seed)
{
    std::vector<int> all = shuffled_range(count, seed);
    std::vector<int> order(all.begin(), all.begin() + std::min(count, 16));
    order.push_back(order.back());
    order.push_back(count - 1);
    order.push_back(0);
    return order;
}

std::string probe_one(const std::string &path, const std::string &stream, const std::string &section,
                      const std::string &entry, size_t row = 0)
{
    auto rows = ffprobe_rows(path, stream, section, entry);
    return row < rows.size() && !rows[row].empty() ? rows[row][0] : "";
}

std::string reduced(const std::string &num, const std::string &den)
{
    long long a = std::stoll(num), b = std::stoll(den), x = a, y = b;
    while (y) {
        long long t = x % y;
        x = y;
        y = t;
    }
    return std::to_string(a / x) + "/" + std::to_string(b / x);
}

} // namespace

// ---- Frame accuracy ----------------------------------------------------------------------

TEST(VsLavfSource, FramesMatchFfmpegInRandomOrder)
{
    const char *files[] = {"h264.mp4", "h264.mkv", "mpeg2.ts", "hevc.mp4", "vfr.mkv",
                           "ffv1_yuv420p10.mkv", "h264_interlaced.mkv", "prores_alpha.mov"};
    std::string dir = make_scratch_dir("vs_frames");
    unsigned seed = 20261221;
    for (const char *name : files) {
        std::string path = copy_media_to(name, dir);
        // First open builds the index; the second reuses it.
        for (int pass = 0; pass < 2; pass++) {
            vs_run_t clip = run_vs("", "TQLibavSource", path);
            ASSERT_EQ(clip.status, 0) << name << ": " << clip.err;
            std::vector<std::string> reference = ffmpeg_video_md5s(path, clip.prop("pix_fmt"));
            ASSERT_EQ(clip.prop("num_frames"), std::to_string(reference.size())) << name;
            std::vector<int> order = shuffled_frames(static_cast<int>(reference.size()), seed++);
            vs_run_t r = run_vs("--md5 --frames " + frame_list(order), "TQLibavSource", path);
            ASSERT_EQ(r.status, 0) << name << ": " << r.err;
            expect_frames_exact(r.md5s, order, reference,
                                std::string(name) + " seed " + std::to_string(seed - 1));
        }
    }
}

// The first open reads frames through the demuxer that built the index; a later open reads
// the index back and opens the file afresh. Both must serve the same clip, frame for frame.
TEST(VsLavfSource, FirstOpenServesWhatAnIndexedOpenServes)
{
    const char *files[] = {"h264.mp4",         "h264.mkv",     "mpeg2.ts",
                           "hevc_opengop.ts",  "iso_frag.mp4", "h264_opengop.mkv",
                           "vfr.mkv",          "mpeg2.vob",    "wmv2.asf"};
    std::string dir = make_scratch_dir("vs_first_open");
    unsigned seed = 20261227;
    for (const char *name : files) {
        std::string path = copy_media_to(name, dir);
        remove((path + ".tqi").c_str());
        vs_run_t probe = run_vs("--props 0", "TQLibavSource", path, "cache=0");
        ASSERT_EQ(probe.status, 0) << name << ": " << probe.err;
        std::vector<std::string> reference = ffmpeg_video_md5s(path, probe.prop("pix_fmt"));
        ASSERT_EQ(probe.prop("num_frames"), std::to_string(reference.size())) << name;
        std::vector<int> order = shuffled_frames(static_cast<int>(reference.size()), seed++);
        const std::string options = "--md5 --props 0 --frames " + frame_list(order);
        vs_run_t first = run_vs(options, "TQLibavSource", path);
        ASSERT_EQ(first.status, 0) << name << ": " << first.err;
        vs_run_t indexed = run_vs(options, "TQLibavSource", path);
        ASSERT_EQ(indexed.status, 0) << name << ": " << indexed.err;
        expect_frames_exact(first.md5s, order, reference, std::string(name) + " first open");
        EXPECT_EQ(first.md5s, indexed.md5s) << name;
        EXPECT_EQ(first.props, indexed.props) << name;
        EXPECT_EQ(first.frame_props, indexed.frame_props) << name;
        EXPECT_EQ(first.frame_props, probe.frame_props) << name;
    }
}

// The host refuses a request outside the clip; the requests before it are served, none after.
TEST(VsLavfSource, RequestsOutsideTheClipAreRefusedByTheHost)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("vs_end"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(reference.size(), 50u);
    struct case_t {
        std::vector<int> served;
        int refused;
    } cases[] = {{{49}, 50}, {{0, 49}, 1000}, {{}, 2147483647}, {{3}, -1}};
    for (const case_t &c : cases)
        expect_refused_after("TQLibavSource", path, c.served, c.refused, reference);
}

// ---- Properties --------------------------------------------------------------------------

TEST(VsLavfSource, ClipPropertiesMatchFfprobe)
{
    std::string dir = make_scratch_dir("vs_clip_props");
    for (const char *name : {"h264.mp4", "mpeg2.ts", "hevc.mp4", "h264_interlaced.mkv",
                             "h264_bframes.avi", "h264_ntsc.avi", "nal_hevc_fields.265.mp4"}) {
        std::string path = copy_media_to(name, dir);
        vs_run_t r = run_vs("", "TQLibavSource", path);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.prop("width"), probe_one(path, "v:0", "stream", "width")) << name;
        EXPECT_EQ(r.prop("height"), probe_one(path, "v:0", "stream", "height")) << name;
        EXPECT_EQ(r.prop("pix_fmt"), probe_one(path, "v:0", "stream", "pix_fmt")) << name;
        std::string rate = probe_one(path, "v:0", "stream", "avg_frame_rate");
        size_t slash = rate.find('/');
        ASSERT_NE(slash, std::string::npos) << name;
        EXPECT_EQ(reduced(r.prop("fps_num"), r.prop("fps_den")),
                  reduced(rate.substr(0, slash), rate.substr(slash + 1)))
            << name;
        EXPECT_EQ(r.prop("filter_mode"), "300");
        EXPECT_EQ(r.prop("filter_flags"), "4");
    }
}

// Frame properties of pictures in presentation order, as ffprobe reports them.
TEST(VsLavfSource, FramePropertiesMatchFfprobe)
{
    std::string dir = make_scratch_dir("vs_frame_props");
    // A tagged source: every colour property known, limited range, chroma sited left.
    std::string tagged = dir + "/tagged.mkv";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "testsrc2=size=64x48:rate=25:duration=0.4 -c:v libx264 -preset veryfast "
                "-pix_fmt yuv420p -color_primaries bt470bg -color_trc smpte170m -colorspace "
                "bt470bg -color_range tv -chroma_sample_location left -aspect 16:9 " +
                shell_quote(tagged));
    struct probe_case_t {
        std::string path;
        std::vector<int> frames;
    };
    const std::vector<probe_case_t> cases = {
        {copy_media_to("h264.mp4", dir), {0, 1, 7}},
        {copy_media_to("mpeg2.ts", dir), {2, 12}},
        {copy_media_to("h264_interlaced.mkv", dir), {0, 3}},
        {copy_media_to("h264_bframes.avi", dir), {0, 7}},
        {copy_media_to("h264_cut.mp4", dir), {0, 5}},
        {copy_media_to("h264_interlaced_cut.mp4", dir), {0, 20}},
        {tagged, {0, 2}},
    };
    for (const probe_case_t &c : cases) {
        vs_run_t clip = run_vs("", "TQLibavSource", c.path);
        ASSERT_EQ(clip.status, 0) << c.path << ": " << clip.err;
        auto frame_entry = [&](const std::string &entry) {
            std::vector<std::string> values;
            for (const auto &row : ffprobe_rows(c.path, "v:0", "frame", entry))
                values.push_back(row.empty() ? "" : row[0]);
            return values;
        };
        auto pict_types = frame_entry("pict_type");
        auto sars = frame_entry("sample_aspect_ratio");
        auto interlaced = frame_entry("interlaced_frame");
        auto tff = frame_entry("top_field_first");
        auto matrix = frame_entry("color_space");
        auto primaries = frame_entry("color_primaries");
        auto transfer = frame_entry("color_transfer");
        auto range = frame_entry("color_range");
        auto chroma = frame_entry("chroma_location");
        for (int n : c.frames) {
            SCOPED_TRACE(c.path + " frame " + std::to_string(n));
            vs_run_t r = run_vs("--props " + std::to_string(n), "TQLibavSource", c.path);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_LT(static_cast<size_t>(n), pict_types.size());
            EXPECT_EQ(r.frame_prop("_PictType"), pict_types[n]);
            std::string sar = sars[n];
            size_t colon = sar.find(':');
            if (colon != std::string::npos) {
                EXPECT_EQ(r.frame_prop("_SARNum"), sar.substr(0, colon));
                EXPECT_EQ(r.frame_prop("_SARDen"), sar.substr(colon + 1));
            } else {
                EXPECT_EQ(r.frame_prop("_SARNum"), "0");
            }
            EXPECT_EQ(r.frame_prop("_DurationNum"), clip.prop("fps_den"));
            EXPECT_EQ(r.frame_prop("_DurationDen"), clip.prop("fps_num"));
            std::string field = interlaced[n] == "1" ? (tff[n] == "1" ? "2" : "1") : "0";
            EXPECT_EQ(r.frame_prop("_FieldBased"), field);
            auto number = [](int v) { return std::to_string(v); };
            EXPECT_EQ(r.frame_prop("_Matrix"), number(av_color_space_from_name(matrix[n].c_str()) < 0
                                                          ? AVCOL_SPC_UNSPECIFIED
                                                          : av_color_space_from_name(matrix[n].c_str())));
            EXPECT_EQ(r.frame_prop("_Primaries"),
                      number(av_color_primaries_from_name(primaries[n].c_str()) < 0
                                 ? AVCOL_PRI_UNSPECIFIED
                                 : av_color_primaries_from_name(primaries[n].c_str())));
            EXPECT_EQ(r.frame_prop("_Transfer"),
                      number(av_color_transfer_from_name(transfer[n].c_str()) < 0
                                 ? AVCOL_TRC_UNSPECIFIED
                                 : av_color_transfer_from_name(transfer[n].c_str())));
            EXPECT_EQ(r.frame_prop("_ColorRange"),
                      range[n] == "tv" ? "1" : range[n] == "pc" ? "0" : "<absent>");
            int location = av_chroma_location_from_name(chroma[n].c_str());
            EXPECT_EQ(r.frame_prop("_ChromaLocation"),
                      location > 0 ? number(location - 1) : "<absent>");
        }
    }
}

// "_FieldBased" of both sources follows the picture's own interlacing, whatever the file kind;
// a cut MP4 (frames outside its edit list left out) included.
TEST(VsLavfSource, FieldBasedOfEveryFileKindMatchesFfprobe)
{
    std::string dir = make_scratch_dir("vs_field_based");
    struct field_case_t {
        const char *file;
        bool iso; // LibavVELMORSource reads it too
    } cases[] = {{"h264.mp4", true},           {"h264_cut.mp4", true},
                 {"h264_interlaced_cut.mp4", true}, {"nal_hevc_fields.265.mp4", true},
                 {"h264_interlaced.mkv", false}, {"h264_mbaff.ts", false},
                 {"mpeg2_interlaced.vob", false}, {"hevc_fields.mkv", false},
                 {"mpeg2.ts", false}};
    for (const field_case_t &c : cases) {
        std::string path = copy_media_to(c.file, dir);
        auto rows = ffprobe_rows(path, "v:0", "frame", "interlaced_frame,top_field_first");
        ASSERT_GT(rows.size(), 9u) << c.file;
        for (const char *function : {"TQLibavSource", "LibavVELMORSource"}) {
            if (!c.iso && std::string(function) == "LibavVELMORSource")
                continue;
            for (int n : {0, 1, 9}) {
                vs_run_t r = run_vs("--props " + std::to_string(n), function, path);
                ASSERT_EQ(r.status, 0) << c.file << " " << function << ": " << r.err;
                ASSERT_GE(rows[n].size(), 2u);
                std::string field = rows[n][0] == "1" ? (rows[n][1] == "1" ? "2" : "1") : "0";
                EXPECT_EQ(r.frame_prop("_FieldBased"), field)
                    << c.file << " " << function << " frame " << n;
            }
        }
    }
}

// ---- Arguments ---------------------------------------------------------------------------

// Each value at and past its bounds still serves the right frames.
TEST(VsLavfSource, ClampedArgumentsKeepFramesExact)
{
    std::string path = copy_media_to("h264.mp4", make_scratch_dir("vs_clamps"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    const char *cases[] = {
        "seek_threshold=0",  "seek_threshold=-5", "seek_threshold=1", "seek_threshold=999",
        "seek_threshold=1000", "seek_mode=-1",    "seek_mode=0",      "seek_mode=1",
        "seek_mode=2",       "seek_mode=7",       "threads=-3",       "threads=1",
        "repeat=1 dominance=-1", "repeat=1 dominance=3", "variable=-2",
        "fpsnum=24000 fpsden=0", "fpsnum=0 fpsden=1001", "fpsnum=-30000 fpsden=1001",
        "dr=-1",
    };
    std::vector<int> order = {17, 3, 30, 29, 0, 49, 12, 13, 48, 5};
    for (const char *args : cases) {
        vs_run_t r = run_vs("--md5 --frames " + frame_list(order), "TQLibavSource", path, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.prop("format"), "YUV420P8") << args;
        EXPECT_EQ(r.prop("fps_num") + "/" + r.prop("fps_den"), "25/1") << args;
        EXPECT_EQ(r.prop("num_frames"), "50") << args;
        expect_frames_exact(r.md5s, order, reference, args);
    }
}

// Variable mode: the size varies per frame; the format is the one chosen from the stream
// (a "format" argument is ignored), since the host takes no varying format from an API-3 filter.
TEST(VsLavfSource, VariableModeAboveOneIsOn)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("vs_variable"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    for (const char *args : {"variable=1", "variable=5", "variable=1 format=RGB24"}) {
        vs_run_t r = run_vs("--md5 --frames 9,2,40", "TQLibavSource", path, args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.prop("format"), "YUV420P8") << args;
        EXPECT_EQ(r.prop("width"), "0") << args;
        EXPECT_EQ(r.prop("height"), "0") << args;
        expect_frames_exact(r.md5s, {9, 2, 40}, reference, args);
    }
}

TEST(VsLavfSource, ConstantRateMapsFramesOfTheSource)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("vs_cfr"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    vs_run_t r = run_vs("--md5 --frames 0-99", "TQLibavSource", path, "fpsnum=50 fpsden=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("fps_num") + "/" + r.prop("fps_den"), "50/1");
    EXPECT_EQ(r.prop("num_frames"), "100");
    // Twice the source rate: output frames 2k and 2k+1 are source frame k.
    expect_frames_as(r.md5s, frame_range(0, 99), [&](int n) { return reference.at(n / 2); });
    // The host ends the process on a rate that is not a reduced fraction: 50/2 is handed over
    // as 25/1, and maps as the source's own rate.
    vs_run_t reduced = run_vs("--md5 --frames 7,3", "TQLibavSource", path, "fpsnum=50 fpsden=2");
    ASSERT_EQ(reduced.status, 0) << reduced.err;
    EXPECT_EQ(reduced.prop("fps_num") + "/" + reduced.prop("fps_den"), "25/1");
    expect_frames_exact(reduced.md5s, {7, 3}, reference, "50/2");
    vs_run_t props = run_vs("--props 7", "TQLibavSource", path, "fpsnum=50 fpsden=1");
    EXPECT_EQ(props.frame_prop("_DurationNum"), "1");
    EXPECT_EQ(props.frame_prop("_DurationDen"), "50");
    // A rate past 32 bits is not wrapped into a small one (2^32 + 1 is not 1 frame a second):
    // held at the largest, the clip would be too long to map, and the source's rate stays.
    vs_run_t huge = run_vs("--md5 --frames 3", "TQLibavSource", path, "fpsnum=4294967297 fpsden=1");
    ASSERT_EQ(huge.status, 0) << huge.err;
    EXPECT_EQ(huge.prop("fps_num") + "/" + huge.prop("fps_den"), "25/1");
    EXPECT_EQ(huge.prop("num_frames"), "50");
    expect_frames_exact(huge.md5s, {3}, reference, "rate past 32 bits");
    // A rate so low that the clip rounds to no frame at all is refused at creation.
    vs_run_t none = run_vs("--frames 0", "TQLibavSource", path, "fpsnum=1 fpsden=2147483647");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("TQLibavSource: velmo: no video frame to output."), std::string::npos)
        << none.err;
}

// Frames sharing a millisecond leave no frame duration, but the span of their timestamps
// still maps: output n is the frame shown at n x 1001/30000 s, on the open that builds the
// index and on the one that loads it. One picture in Matroska spans nothing: the filter says so.
TEST(VsLavfSource, ConstantRateOverTiedTimestampsAndWithoutASpan)
{
    std::string dir = make_scratch_dir("vs_cfr_ties");
    std::string path = copy_media_to("h264_ties.mkv", dir);
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    std::vector<double> times;
    for (const auto &row : ffprobe_rows(path, "v:0", "frame", "pts_time"))
        times.push_back(std::stod(row.at(0)));
    ASSERT_EQ(times.size(), reference.size());
    for (int pass = 0; pass < 2; pass++) {
        vs_run_t r = run_vs("--md5 --frames all", "TQLibavSource", path, "fpsnum=30000 fpsden=1001");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.prop("fps_num") + "/" + r.prop("fps_den"), "30000/1001");
        const double span = times.back() + (times.back() - times[times.size() - 2]) - times[0];
        EXPECT_NEAR(std::stoi(r.prop("num_frames")), span * 30000 / 1001, 1.0);
        expect_frames_as(r.md5s, frame_range(0, std::stoi(r.prop("num_frames")) - 1), [&](int n) {
            size_t shown = 0;
            for (size_t k = 0; k < times.size(); k++)
                if (times[k] - times[0] <= n * 1001.0 / 30000 + 0.0005 + 1e-9)
                    shown = k; // half a millisecond: the container's rounding
            return reference.at(shown);
        });
    }

    std::string still = dir + "/still.mkv";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "testsrc2=size=64x48:rate=25 -frames:v 1 -c:v ffv1 " + shell_quote(still));
    vs_run_t plain = run_vs("--frames 0", "TQLibavSource", still);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.prop("num_frames"), "1");
    vs_run_t mapped = run_vs("--frames 0", "TQLibavSource", still, "fpsnum=30000 fpsden=1001");
    EXPECT_EQ(mapped.status, 1);
    EXPECT_NE(mapped.err.find("velmo: no timestamps to map to a constant frame rate."),
              std::string::npos)
        << mapped.err;
}

TEST(VsLavfSource, FormatNamesAndDecoderNames)
{
    std::string path = copy_media_to("h264.mp4", make_scratch_dir("vs_names"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    struct case_t {
        std::string args;
        std::string format;
    };
    const std::vector<case_t> cases = {
        {"format=yuv444p8", "YUV444P8"},        // case does not matter
        {"format=Y8", "Gray8"},
        {"format=RGB24", "RGB24"},
        {"format=YUV420P10", "YUV420P10"},
        {"format=NV12", "YUV420P8"},            // not a name: automatic
        {"decoder=nonexistent,h264", "YUV420P8"},
        {"decoder=" + std::string(600, 'x'), "YUV420P8"}, // cut to 511, unknown: the default decoder
    };
    for (const case_t &c : cases) {
        vs_run_t r = run_vs("--md5 --frames 4,1", "TQLibavSource", path, shell_quote(c.args));
        ASSERT_EQ(r.status, 0) << c.args.substr(0, 40) << ": " << r.err;
        EXPECT_EQ(r.prop("format"), c.format) << c.args.substr(0, 40);
        ASSERT_EQ(r.md5s.size(), 2u);
        if (c.format == "YUV420P8")
            expect_frames_exact(r.md5s, {4, 1}, reference, c.args.substr(0, 40));
    }
}

TEST(VsLavfSource, StreamIndexForcesTheVideoStream)
{
    std::string path = copy_media_to("multi_stream.mkv", make_scratch_dir("vs_stream"));
    vs_run_t r = run_vs("--md5 --frames 3", "TQLibavSource", path, "stream_index=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("width"), probe_one(path, "v:1", "stream", "width"));
    EXPECT_EQ(r.prop("height"), probe_one(path, "v:1", "stream", "height"));
    std::string second = make_scratch_dir("vs_stream_ref") + "/second.mkv";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + shell_quote(path) +
                " -map 0:v:1 -c copy " + shell_quote(second));
    expect_frames_exact(r.md5s, {3}, ffmpeg_video_md5s(second, "yuv420p"), "second stream");
}

TEST(VsLavfSource, CacheDecidesWhetherTheIndexFileIsWritten)
{
    std::string dir = make_scratch_dir("vs_cache");
    std::string path = copy_media_to("h264.mkv", dir);
    vs_run_t off = run_vs("--frames 3", "TQLibavSource", path, "cache=0");
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(read_file(path + ".tqi").empty());
    vs_run_t on = run_vs("--frames 3", "TQLibavSource", path);
    ASSERT_EQ(on.status, 0) << on.err;
    auto index = read_file(path + ".tqi");
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(std::string(index.begin(), index.begin() + 33), "<VELMORWorksIndexVersion=0.0.2.0>");
}

// ---- Bad input ---------------------------------------------------------------------------

TEST(VsLavfSource, FilesThatCannotBeServedFailWithTheirError)
{
    std::string dir = make_scratch_dir("vs_bad");
    struct case_t {
        std::string path;
        std::string message;
    };
    const std::vector<case_t> cases = {
        {dir + "/missing.mkv", "velmo: failed to construct index."},
        // libavformat reads text as a picture ("tty"), in a format no preset takes.
        {copy_media_to("not_media.txt", dir), "velmo: pal8 is not supported"},
        {copy_media_to("empty.mp4", dir), "velmo: failed to construct index."},
        {copy_media_to("mp3.mp3", dir), "velmo: no video stream to output."},
    };
    for (const case_t &c : cases) {
        vs_run_t r = run_vs("--md5 --frames 0", "TQLibavSource", c.path);
        EXPECT_EQ(r.status, 1) << c.path << ": " << r.err;
        EXPECT_NE(r.err.find("TQLibavSource: " + c.message), std::string::npos) << c.path << ": " << r.err;
    }
}

// h264.mp4 remuxed with its movie box first and cut where video packet `packet` (in decode
// order) starts: the sample tables still describe the whole film, its media data ends there.
std::string moov_first_cut_at_packet(const std::string &dir, size_t packet, size_t extra_bytes)
{
    std::string source = copy_media_to("h264.mp4", dir);
    std::string path = dir + "/moov_first.mp4";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + shell_quote(source) +
                " -c copy -movflags +faststart " + shell_quote(path));
    auto positions = ffprobe_rows(path, "v:0", "packet", "pos");
    if (positions.size() <= packet || positions[packet].empty())
        return "";
    auto bytes = read_file(path);
    size_t keep = std::stoul(positions[packet][0]) + extra_bytes;
    write_file(path, bytes.data(), std::min(keep, bytes.size()));
    return path;
}

// A file cut short before it was ever indexed: the frames that are there are served, each the
// source's frame of that number, and nothing else is. The shared cut MP4 lost its movie box:
// an error at creation. A copy with the movie box first, cut before the key picture that opens
// the third group of 12, keeps the first two groups whole.
// An index that names, as the video stream, one the file has as audio (well formed, so it is
// believed): the creation fails with an error, never with neither a clip nor an error.
TEST(VsLavfSource, IndexNamingAStreamThatIsNotVideoFailsWithAnError)
{
    std::string path = copy_media_to("multi_stream.mkv", make_scratch_dir("vs_not_video"));
    ASSERT_EQ(run_vs("--frames 0", "TQLibavSource", path).status, 0);
    auto bytes = read_file(path + ".tqi");
    std::string index(bytes.begin(), bytes.end());
    auto swap = [&](const std::string &from, const std::string &to) {
        size_t count = 0;
        for (size_t at = index.find(from); at != std::string::npos;
             at = index.find(from, at + to.size())) {
            index.replace(at, from.size(), to);
            count++;
        }
        return count;
    };
    // Stream 1 (video) and stream 2 (audio) trade places in the index only.
    ASSERT_EQ(swap("<ActiveVideoStreamIndex>+0000000001", "<ActiveVideoStreamIndex>+0000000002"), 1u);
    ASSERT_EQ(swap("<ActiveAudioStreamIndex>+0000000002", "<ActiveAudioStreamIndex>+0000000001"), 1u);
    ASSERT_GT(swap("Index=1,Type=0", "Index=X,Type=0"), 0u);
    ASSERT_GT(swap("Index=2,Type=1", "Index=1,Type=1"), 0u);
    swap("Index=X,Type=0", "Index=2,Type=0");
    write_file(path + ".tqi", index.data(), index.size());
    vs_run_t r = run_vs("--md5 --frames 0", "TQLibavSource", path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("velmohost: TQLibavSource: velmo: failed to get the video track."),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.md5s.empty());
}

TEST(VsLavfSource, TruncatedFileGivesExactFramesOrAnError)
{
    std::string dir = make_scratch_dir("vs_truncated");
    std::vector<std::string> reference = ffmpeg_video_md5s(media_path("h264.mp4"), "yuv420p");
    ASSERT_EQ(reference.size(), 50u);

    vs_run_t lost_moov = run_vs("--md5 --frames all", "TQLibavSource",
                                copy_media_to("truncated.mp4", dir));
    EXPECT_EQ(lost_moov.status, 1) << lost_moov.err;
    EXPECT_NE(lost_moov.err.find("TQLibavSource: velmo: "), std::string::npos) << lost_moov.err;
    EXPECT_TRUE(lost_moov.md5s.empty());

    std::string cut = moov_first_cut_at_packet(dir, 24, 0);
    ASSERT_FALSE(cut.empty());
    vs_run_t r = run_vs("--md5 --frames all", "TQLibavSource", cut);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("num_frames"), "24");
    expect_frames_exact(r.md5s, frame_range(0, 23), reference, "cut before packet 24");
}

// A file cut inside a packet (a download cut short): the one damaged last packet does not fail
// the indexing pass; the frames before it are served, as many as ffmpeg decodes.
TEST(VsLavfSource, FileCutInsideAPacketServesTheFramesBeforeTheCut)
{
    std::string dir = make_scratch_dir("vs_cut_mid_packet");
    std::vector<std::string> reference = ffmpeg_video_md5s(media_path("h264.mp4"), "yuv420p");
    std::string cut = moov_first_cut_at_packet(dir, 24, 700);
    ASSERT_FALSE(cut.empty());
    std::vector<std::string> decodable = ffmpeg_video_md5s(cut, "yuv420p");
    ASSERT_GE(decodable.size(), 24u);
    vs_run_t r = run_vs("--md5 --frames 0-23", "TQLibavSource", cut);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.prop("num_frames"), std::to_string(decodable.size()));
    expect_frames_exact(r.md5s, frame_range(0, 23), reference, "cut inside packet 24");
}

// A damaged or foreign index beside a good source is rebuilt, and the frames stay exact.
TEST(VsLavfSource, CorruptIndexFileIsRebuilt)
{
    std::string dir = make_scratch_dir("vs_corrupt_index");
    std::string path = copy_media_to("h264.mp4", dir);
    std::string other = copy_media_to("h264.mkv", dir);
    ASSERT_EQ(run_vs("--frames 0", "TQLibavSource", path).status, 0);
    ASSERT_EQ(run_vs("--frames 0", "TQLibavSource", other).status, 0);
    auto good = read_file(path + ".tqi");
    auto foreign = read_file(other + ".tqi");
    ASSERT_GT(good.size(), 200u);
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");

    std::string garbage(4096, '\0');
    std::mt19937 rng(7);
    for (char &c : garbage)
        c = static_cast<char>(rng());
    std::string text(good.begin(), good.end());
    std::string bad_version = text;
    bad_version.replace(bad_version.find("0.0.2.0"), 7, "0.0.1.9");
    std::string oversized = text;
    for (size_t at = oversized.find("Width=160,Height=120"); at != std::string::npos;
         at = oversized.find("Width=160,Height=120", at))
        oversized.replace(at, 20, "Width=99999,Height=99999");
    std::string flipped = text;
    for (size_t i = text.size() / 3; i < text.size(); i += 97)
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    const std::vector<std::pair<std::string, std::string>> variants = {
        {"random bytes", garbage},
        {"header only", text.substr(0, text.find('\n', 40) + 1)},
        {"cut in half", text.substr(0, text.size() / 2)},
        {"cut near the end", text.substr(0, text.size() - 30)},
        {"old version", bad_version},
        {"picture size no decoder takes", oversized}, // not a host frame of 99999x99999
        {"bytes flipped", flipped},
        {"another file's index", std::string(foreign.begin(), foreign.end())},
        {"empty", ""},
    };
    for (const auto &v : variants) {
        write_file(path + ".tqi", v.second.data(), v.second.size());
        vs_run_t r = run_vs("--md5 --frames 5,2,9,49,0", "TQLibavSource", path);
        ASSERT_EQ(r.status, 0) << v.first << ": " << r.err;
        EXPECT_EQ(r.prop("num_frames"), "50") << v.first;
        expect_frames_exact(r.md5s, {5, 2, 9, 49, 0}, reference, v.first);
        auto rebuilt = read_file(path + ".tqi");
        EXPECT_EQ(std::string(rebuilt.begin(), rebuilt.end()).substr(0, 33),
                  "<VELMORWorksIndexVersion=0.0.2.0>")
            << v.first;
    }
}

// A source cut short after it was indexed: the index still loads, a frame that is gone fails
// the request with the filter's error, a frame still there is exact, and nothing crashes. One
// decoder thread (frame threads: the test below).
TEST(VsLavfSource, FramesMissingFromAnIndexedSourceFailTheRequest)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("vs_cut"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(run_vs("--frames 0", "TQLibavSource", path).status, 0);
    auto bytes = read_file(path);
    for (size_t keep : {bytes.size() / 3, bytes.size() / 2}) {
        write_file(path, bytes.data(), keep);
        vs_run_t r = run_vs("--md5 --frames 0,45", "TQLibavSource", path, "threads=1");
        EXPECT_EQ(r.status, 1) << keep;
        EXPECT_EQ(r.prop("num_frames"), "50") << keep;
        // Frame 0 is still there and served; the host stops at the failed request for 45.
        expect_frames_exact(r.md5s, {0}, reference, "cut to " + std::to_string(keep));
        EXPECT_NE(r.err.find(": velmo: failed to output a video frame."), std::string::npos) << r.err;
    }
}

// With frame threads the decoder holds pictures back: where a source cut short after it was
// indexed ends early, they are drained, so the frames before the cut (the first 12 are whole;
// ffmpeg decodes each) are served exactly, never another frame's picture.
TEST(VsLavfSource, FramesBeforeACutAfterIndexingAreExactWithFrameThreads)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("vs_cut_threads"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(run_vs("--frames 0", "TQLibavSource", path).status, 0);
    auto bytes = read_file(path);
    write_file(path, bytes.data(), 15000);
    ASSERT_GE(ffmpeg_video_md5s(path, "yuv420p").size(), 12u);
    for (const char *threads : {"threads=0", "threads=8"}) {
        vs_run_t r = run_vs("--md5 --frames 0,1,5,11", "TQLibavSource", path, threads);
        EXPECT_EQ(r.status, 0) << threads << ": " << r.err;
        expect_frames_exact(r.md5s, {0, 1, 5, 11}, reference, threads);
    }
}

// An index that understates the largest picture (edited by hand, still well formed): a larger
// picture must not be written into the smaller clip frame; its request fails instead.
TEST(VsLavfSource, PictureLargerThanTheIndexedSizeFailsItsRequest)
{
    std::string path = copy_media_to("param_change.ts", make_scratch_dir("vs_understated"));
    std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    ASSERT_EQ(run_vs("--frames 0", "TQLibavSource", path).status, 0);
    auto bytes = read_file(path + ".tqi");
    std::string index(bytes.begin(), bytes.end());
    const std::string large = "Width=176,Height=144", small = "Width=160,Height=120";
    size_t replaced = 0;
    for (size_t at = index.find(large); at != std::string::npos; at = index.find(large, at)) {
        index.replace(at, large.size(), small);
        replaced++;
    }
    ASSERT_GT(replaced, 0u);
    write_file(path + ".tqi", index.data(), index.size());
    vs_run_t r = run_vs("--md5 --frames 3,30", "TQLibavSource", path);
    EXPECT_EQ(r.prop("width") + "x" + r.prop("height"), "160x120");
    EXPECT_EQ(r.status, 1);
    expect_frames_exact(r.md5s, {3}, reference);
    EXPECT_NE(r.err.find("frame 30: velmo: failed to output a video frame."), std::string::npos) << r.err;
}
