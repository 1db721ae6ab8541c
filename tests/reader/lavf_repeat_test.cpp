// Repeat control (output frames woven from the fields that repeat flags name) on a
// soft-telecined MPEG-2 stream, and the constant-rate mapping on variable- and constant-rate
// files, against ffmpeg's decode of the same pictures.
#include "tests/reader/lavf_fixture.h"
#include "reader/lavf_frame_request.h"
#include "tests/reader/pulldown_fixture.h"

#include "reader/lavf_repeat.h"
#include "reader/timestamps.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/parseutils.h>
}

#include <algorithm>
#include <functional>
#include <numeric>

using namespace velmo_test;

namespace {

const char FF[] = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// A soft-telecined MPEG-2 stream in a transport stream (or the program stream of a DVD,
// `container` "vob"): `pictures` progressive pictures at 24000/1001 with the fields `flags_of`
// gives.
std::string make_pulldown_file(const std::string &dir, int pictures,
                               const std::function<field_flags(int)> &flags_of,
                               const std::string &container = "mpegts")
{
    std::string es = dir + "/progressive.m2v";
    run_capture(std::string(FF) + "-f lavfi -i testsrc2=size=160x120:rate=24000/1001 -frames:v " +
                std::to_string(pictures) +
                " -c:v mpeg2video -bf 0 -g 12 -b:v 600k -f mpeg2video " + shell_quote(es));
    std::vector<unsigned char> bytes = read_file(es);
    std::vector<uint8_t> stream(bytes.begin(), bytes.end());
    EXPECT_EQ(apply_soft_pulldown(stream, flags_of), pictures);
    std::string pulled = dir + "/pulled.m2v";
    write_file(pulled, stream.data(), stream.size());
    std::string out = dir + (container == "vob" ? "/pulldown.vob" : "/pulldown.ts");
    run_capture(std::string(FF) + "-fflags +genpts -i " + shell_quote(pulled) + " -c copy -f " +
                container + " " + shell_quote(out));
    return out;
}

// ffmpeg's per-frame md5s of the first video stream after `filter`, in output order.
std::vector<std::string> ffmpeg_filtered_md5s(const std::string &path, const std::string &filter)
{
    return ffmpeg_framemd5s(path, "-map 0:v:0 -vf " + filter +
                                      " -fps_mode passthrough -pix_fmt yuv420p");
}

// ffmpeg's decoded pictures as tightly packed yuv420p frames.
std::vector<std::vector<uint8_t>> ffmpeg_pictures(const std::string &path, int width, int height)
{
    std::string out = make_scratch_dir("pictures") + "/raw.yuv";
    run_capture(std::string(FF) + "-i " + shell_quote(path) +
                " -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f rawvideo " +
                shell_quote(out) + " 2>/dev/null");
    std::vector<unsigned char> raw = read_file(out);
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<std::vector<uint8_t>> pictures;
    for (size_t at = 0; at + size <= raw.size(); at += size)
        pictures.emplace_back(raw.begin() + at, raw.begin() + at + size);
    return pictures;
}

// md5 of the yuv420p frame whose even lines come from `top` and odd lines from `bottom`.
std::string woven_md5(const std::vector<uint8_t> &top, const std::vector<uint8_t> &bottom,
                      int width, int height)
{
    std::vector<uint8_t> out(top.size());
    size_t at = 0;
    for (int plane = 0; plane < 3; plane++) {
        int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
        for (int y = 0; y < h; y++, at += w)
            std::copy_n((y & 1 ? bottom : top).begin() + at, w, out.begin() + at);
    }
    return md5_hex(out.data(), out.size());
}

// Soft-telecined fixtures (3:2, starting with a top and with a bottom field; in a transport
// stream and in a DVD's program stream) read through repeat control with the order list of
// their flags (for the top-first one {1,1}, {1,2}, {2,3}, {3,3}, {4,4} per four pictures):
// every output frame, in order, in reverse and at random, is woven from ffmpeg's pictures as
// the flags say.
TEST(LavfRepeatControl, SoftTelecineWeavesFieldsAsTheFlagsSay)
{
    const int pictures = 24;
    struct case_t {
        field_flags (*flags_of)(int);
        const char *container;
    } cases[] = {{three_two_pulldown, "mpegts"},
                 {three_two_pulldown_bottom_first, "mpegts"},
                 {three_two_pulldown, "vob"}};
    for (const case_t &c : cases) {
        auto flags_of = c.flags_of;
        SCOPED_TRACE(c.container);
        std::string path =
            make_pulldown_file(make_scratch_dir("pulldown"), pictures, flags_of, c.container);

        // The fixture carries what was written: ffprobe's view of each picture.
        auto rows = ffprobe_rows(path, "v:0", "frame", "top_field_first,repeat_pict");
        auto interlaced = ffprobe_rows(path, "v:0", "frame", "interlaced_frame");
        ASSERT_EQ(rows.size(), static_cast<size_t>(pictures));
        for (int k = 0; k < pictures; k++) {
            field_flags f = flags_of(k);
            EXPECT_EQ(rows[k][0], std::to_string(f.top_field_first)) << "picture " << k;
            EXPECT_EQ(rows[k][1], std::to_string(f.repeat_first_field)) << "picture " << k;
        }
        // The expected frames: ffmpeg's pictures woven by the flags. For the top-first cadence
        // they are what ffmpeg's own repeat-field filter makes.
        auto pairs = woven_pairs(pictures, flags_of);
        ASSERT_EQ(pairs.size(), static_cast<size_t>(pictures / 4 * 5));
        auto decoded = ffmpeg_pictures(path, 160, 120);
        ASSERT_EQ(decoded.size(), static_cast<size_t>(pictures));
        std::vector<std::string> expected;
        for (const auto &p : pairs)
            expected.push_back(woven_md5(decoded[p.first - 1], decoded[p.second - 1], 160, 120));
        if (flags_of(0).top_field_first) {
            EXPECT_EQ(ffmpeg_filtered_md5s(path, "repeatfields"), expected);
        }

        lavf_session s;
        ASSERT_EQ(s.open(path), "");
        ASSERT_EQ(s.vr->frame_count, static_cast<uint32_t>(pictures));
        for (uint32_t k = 1; k <= s.vr->frame_count; k++) // the index saw the repeat flags
            EXPECT_EQ(s.vr->frame_list.video[k].repeat, flags_of(k - 1).repeat_first_field ? 2 : 1);
        // Repeat control as its set-up leaves it, with this order list.
        ASSERT_EQ(alloc_repeat_frame_cache(s.vo), 0);
        s.vo->order_list =
            static_cast<order_pair_t *>(calloc(pairs.size() + 2, sizeof(order_pair_t)));
        for (size_t i = 0; i < pairs.size(); i++)
            s.vo->order_list[i + 1] = order_pair_t{pairs[i].first, pairs[i].second};
        s.vo->order_count = s.vo->frame_count = static_cast<uint32_t>(pairs.size());
        s.vo->repeat_control = 1;

        std::vector<uint32_t> order(pairs.size());
        std::iota(order.begin(), order.end(), 1u);
        std::vector<uint32_t> backwards(order.rbegin(), order.rend());
        std::vector<uint32_t> random = shuffled_frames(static_cast<uint32_t>(pairs.size()), 99);
        for (const auto *requests : {&order, &backwards, &random}) {
            for (uint32_t i : *requests) {
                ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, i), 0) << "output " << i;
                EXPECT_EQ(picture_md5(s.vr->frame), expected[i - 1])
                    << "output " << i << " = {" << pairs[i - 1].first << ", "
                    << pairs[i - 1].second << "}";
                // Fields of two pictures: interlaced, the earlier picture's field first. One
                // picture whole: its own interlacing.
                const auto &p = pairs[i - 1];
                if (p.first != p.second) {
                    EXPECT_EQ(s.vr->frame->interlaced_frame, 1) << "output " << i;
                    EXPECT_EQ(s.vr->frame->top_field_first, p.first < p.second ? 1 : 0)
                        << "output " << i;
                } else {
                    EXPECT_EQ(std::to_string(s.vr->frame->interlaced_frame),
                              interlaced.at(p.first - 1).at(0))
                        << "output " << i;
                }
            }
        }
        // Positions outside the order list are refused.
        EXPECT_EQ(lavf_output_repeat_frame(s.vr, s.vo, 0), -1);
        EXPECT_EQ(lavf_output_repeat_frame(s.vr, s.vo, s.vo->order_count + 1), -1);
    }
}

// The whole path of a soft-telecined stream: the index of the file, the order list its set-up
// builds from the flags (the parser gives no field order for these progressive pictures, so the
// first picture takes the dominance, or the top field when that is automatic), and the frames
// woven from it are ffmpeg's pictures as the flags say; for the top-first cadence, what ffmpeg's
// repeat-field filter makes.
TEST(LavfRepeatControl, OrderListBuiltFromTheIndexWeavesTheFlaggedFields)
{
    struct case_t {
        const char *what;
        field_flags (*flags_of)(int);
        int dominance;
        int pictures; // 25: the cadence stops after three fields, one field is left over
    } cases[] = {{"top first, automatic", three_two_pulldown, 0, 24},
                 {"top first, top dominance, cut", three_two_pulldown, 1, 25},
                 {"bottom first, bottom dominance", three_two_pulldown_bottom_first, 2, 24}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        const int pictures = c.pictures;
        std::string path =
            make_pulldown_file(make_scratch_dir("pulldown_index"), pictures, c.flags_of);
        auto pairs = woven_pairs(pictures, c.flags_of);
        auto decoded = ffmpeg_pictures(path, 160, 120);
        ASSERT_EQ(decoded.size(), static_cast<size_t>(pictures));
        std::vector<std::string> expected;
        for (const auto &p : pairs)
            expected.push_back(woven_md5(decoded[p.first - 1], decoded[p.second - 1], 160, 120));
        if (c.flags_of(0).top_field_first) {
            EXPECT_EQ(ffmpeg_filtered_md5s(path, "repeatfields"), expected);
        }

        lavf_session s;
        source_options o;
        o.repeat = 1;
        o.dominance = c.dominance;
        ASSERT_EQ(s.open(path, o), "");
        ASSERT_EQ(s.vo->repeat_control, 1);
        ASSERT_EQ(s.vo->order_count, pairs.size());
        ASSERT_EQ(s.vo->frame_count, pairs.size());
        for (size_t i = 0; i < pairs.size(); i++) {
            EXPECT_EQ(s.vo->order_list[i + 1].top, pairs[i].first) << "output " << i + 1;
            EXPECT_EQ(s.vo->order_list[i + 1].bottom, pairs[i].second) << "output " << i + 1;
        }
        std::vector<uint32_t> order(pairs.size());
        std::iota(order.begin(), order.end(), 1u);
        std::vector<uint32_t> random = shuffled_frames(static_cast<uint32_t>(pairs.size()), 5);
        order.insert(order.end(), random.begin(), random.end());
        for (uint32_t i : order) {
            ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, i), 0) << "output " << i;
            EXPECT_EQ(picture_md5(s.vr->frame), expected[i - 1]) << "output " << i;
        }
    }
}

// Field copies on 4:2:0 pictures: chroma line counts follow the luma height, a destination that
// cannot be written becomes a private copy first.
TEST(LavfRepeatControl, CopyFieldAndReference)
{
    log_sink_t sink{};
    auto make = [](int height, uint8_t fill) {
        AVFrame *f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = 16;
        f->height = height;
        av_frame_get_buffer(f, 0);
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? (height + 1) / 2 : height); y++)
                memset(f->data[p] + y * f->linesize[p], fill, p ? 8 : 16);
        return f;
    };
    AVFrame *top = make(6, 10), *bottom = make(6, 20);
    AVFrame *dst = av_frame_alloc();
    ASSERT_EQ(av_frame_ref(dst, top), 0); // shared with `top`: not writable
    dst->opaque = &sink;
    ASSERT_EQ(copy_field(&sink, dst, top, 0), 0);
    EXPECT_NE(dst->data[0], top->data[0]); // a private copy
    EXPECT_EQ(dst->opaque, nullptr);
    EXPECT_EQ(dst->interlaced_frame, 1);
    ASSERT_EQ(copy_field(&sink, dst, bottom, 1), 0);
    for (int y = 0; y < 6; y++)
        EXPECT_EQ(dst->data[0][y * dst->linesize[0]], y & 1 ? 20 : 10) << "luma line " << y;
    // h = 6: each field copies 6 >> 2 = 1 chroma line; chroma line 2 keeps the top picture.
    EXPECT_EQ(dst->data[1][0], 10);
    EXPECT_EQ(dst->data[1][dst->linesize[1]], 20);
    EXPECT_EQ(dst->data[1][2 * dst->linesize[1]], 10);

    AVFrame *ref = av_frame_alloc();
    bottom->interlaced_frame = 0;
    ASSERT_EQ(reference_video_frame(&sink, ref, bottom), 0);
    EXPECT_EQ(ref->data[0], bottom->data[0]);
    EXPECT_EQ(ref->interlaced_frame, 0); // a whole picture keeps its own
    av_frame_free(&ref);
    av_frame_free(&dst);
    av_frame_free(&top);
    av_frame_free(&bottom);
}

// A reader over a made-up list of frames at `times` (milliseconds, time base 1/1000).
struct cfr_reader {
    lavf_stream_reader_t *vr = static_cast<lavf_stream_reader_t *>(malloc_zeroed(sizeof *vr));
    video_output_t vo{};
    explicit cfr_reader(const std::vector<int64_t> &times, uint32_t num, uint32_t den)
    {
        vr->frame_count = static_cast<uint32_t>(times.size());
        vr->frame_list.video = static_cast<video_frame_entry_t *>(
            calloc(times.size() + 2, sizeof(video_frame_entry_t)));
        for (size_t i = 0; i < times.size(); i++)
            vr->frame_list.video[i + 1].pts = times[i];
        vr->seek_base = TS_PTS_USABLE;
        vr->time_base = AVRational{1, 1000};
        vr->video.first_timestamp = 0;
        vr->video.constant_rate_last_frame = vr->frame_count;
        vr->stream_index = -1;
        vo.constant_rate = 1;
        vo.constant_rate_num = num;
        vo.constant_rate_den = den;
    }
    ~cfr_reader() { lavf_free_video_reader(vr); }
};

TEST(LavfConstantRate, MappingSearchesBothWays)
{
    cfr_reader r({0, 40, 80}, 50, 1);
    const uint32_t expected[] = {1, 1, 2, 2, 3, 3, 3};
    for (uint32_t n = 1; n <= 7; n++)
        EXPECT_EQ(lavf_map_cfr_frame(r.vr, &r.vo, n), expected[n - 1]) << "output " << n;
    EXPECT_EQ(lavf_map_cfr_frame(r.vr, &r.vo, 1), 1u); // back again from the end

    // Frames without a time are stepped over; before every timed frame there is none.
    cfr_reader gaps({AV_NOPTS_VALUE, 40, AV_NOPTS_VALUE, 120}, 25, 1);
    EXPECT_EQ(lavf_map_cfr_frame(gaps.vr, &gaps.vo, 4), 4u);
    EXPECT_EQ(lavf_map_cfr_frame(gaps.vr, &gaps.vo, 3), 2u);
    EXPECT_EQ(lavf_map_cfr_frame(gaps.vr, &gaps.vo, 1), 0u);
    EXPECT_EQ(gaps.vr->video.constant_rate_last_frame, 2u); // unchanged by the failed search
    EXPECT_EQ(lavf_read_video_frame(gaps.vr, &gaps.vo, 1), -1);
}

// Constant-rate output of real files: output n is the source frame shown at (n - 1) / rate,
// by ffprobe's timestamps (a frame up to half a time-base tick late, by the container's
// rounding, counts as shown then), and its picture is ffmpeg's. Mapped to its own rate a clip
// shows every source frame once.
TEST(LavfConstantRate, OutputFramesAreTheFramesShownAtTheirTimes)
{
    struct case_t {
        const char *file;
        uint32_t num, den;
    } cases[] = {{"vfr.mkv", 25, 1}, {"vfr.mkv", 30000, 1001}, {"h264.mp4", 50, 1},
                 {"mpeg2.ts", 24000, 1001}, {"h264_24fps.mkv", 24, 1},
                 {"h264_ties.mkv", 30000, 1001}}; // tied timestamps: no frame duration
    for (const case_t &c : cases) {
        std::string path = copy_media_to(c.file, make_scratch_dir("cfr"));
        std::vector<std::string> md5s = ffmpeg_video_md5s(path, "yuv420p");
        auto rows = ffprobe_rows(path, "v:0", "frame", "pts_time");
        std::vector<double> times;
        for (auto &row : rows)
            times.push_back(std::stod(row[0]));
        ASSERT_EQ(times.size(), md5s.size()) << c.file;
        auto tb_row = ffprobe_rows(path, "v:0", "stream", "time_base");
        ASSERT_FALSE(tb_row.empty());
        AVRational tb{};
        ASSERT_EQ(av_parse_ratio(&tb, tb_row[0][0].c_str(), 1 << 30, 0, nullptr), 0);
        const double half_tick = 0.5 * tb.num / tb.den;
        lavf_session s;
        source_options o;
        o.constant_rate = 1;
        o.rate_num = c.num;
        o.rate_den = c.den;
        ASSERT_EQ(s.open(path, o), "") << c.file;
        ASSERT_EQ(s.vo->constant_rate, 1) << c.file;
        const double span = times.back() + (times.back() - times[times.size() - 2]) - times[0];
        EXPECT_NEAR(s.vo->frame_count, span * c.num / c.den, 1.0) << c.file;
        std::vector<uint32_t> outputs(s.vo->frame_count);
        std::iota(outputs.begin(), outputs.end(), 1u);
        std::vector<uint32_t> random = shuffled_frames(s.vo->frame_count, 7);
        outputs.insert(outputs.end(), random.begin(), random.end());
        int failures = 0;
        for (uint32_t n : outputs) {
            const double t = static_cast<double>(n - 1) * c.den / c.num;
            size_t source = 0;
            for (size_t k = 0; k < times.size(); k++)
                if (times[k] - times[0] <= t + half_tick + 1e-9)
                    source = k; // times are in presentation order
            ASSERT_GE(lavf_read_video_frame(s.vr, s.vo, n), 0) << c.file << " output " << n;
            if (picture_md5(s.vr->frame) != md5s[source] && failures++ < 5)
                ADD_FAILURE() << c.file << " at " << c.num << "/" << c.den << ": output " << n
                              << " should be source frame " << source + 1;
        }
        EXPECT_EQ(failures, 0) << c.file;
        if (std::string(c.file) == "h264_24fps.mkv") {
            ASSERT_EQ(s.vo->frame_count, md5s.size());
            for (uint32_t n = 1; n <= s.vo->frame_count; n++) {
                ASSERT_GE(lavf_read_video_frame(s.vr, s.vo, n), 0);
                EXPECT_EQ(picture_md5(s.vr->frame), md5s[n - 1]) << "output " << n;
            }
        }
    }
}

} // namespace
