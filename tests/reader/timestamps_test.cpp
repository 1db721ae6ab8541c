/*
 * Checks how a reader's frame lists are put in order, timed, paired into output frames and lined
 * up with audio. Part of the tests take their lists from media files through ffprobe and compare
 * with what ffprobe decodes; the others build small lists by hand with the expected numbers beside
 * them. Either way the entries go into a reader_fixture, whose list the code under test changes in
 * place. For video the order of calls is set_list, then choose_video_seek_base, then
 * measure_video_timing or setup_repeat_control, and compute_av_start_gap comes last because it
 * reads both readers and the video output. Tests that enter at a later step set seek_base by hand
 * where that step depends on it.
 */
#include "reader/timestamps.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <sstream>

using namespace velmo_test;

namespace {

typedef std::map<std::string, std::string> probe_row;

// ffprobe rows as key=value maps, so the fields' order does not matter.
std::vector<probe_row> probe(const std::string &path, const std::string &stream,
                             const std::string &section, const std::string &entries)
{
    // The compact writer with p=0 leaves out the section name, so each line is just key=value
    // fields joined by '|', which is what the parsing below splits on.
    std::string cmd = "ffprobe -v error -select_streams " + stream + " -show_entries " + section +
                      "=" + entries + " -of compact=p=0 " + shell_quote(path);
    std::istringstream lines(run_capture(cmd));
    std::vector<probe_row> rows;
    std::string line;
    while (std::getline(lines, line)) {
        probe_row row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            // A field without '=' is skipped, and a line that yields no pair at all adds no row.
            // Callers that use at(0) therefore throw when ffprobe printed nothing, rather than
            // reading an empty row.
            size_t eq = field.find('=');
            if (eq != std::string::npos)
                row[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (!row.empty())
            rows.push_back(row);
    }
    return rows;
}

// Absent, empty and "N/A" values all become AV_NOPTS_VALUE, the marker the frame lists use for a
// missing timestamp. Positions and sample counts are read through here too, so a missing position
// also arrives as AV_NOPTS_VALUE and not as the -1 that the hand-made lists use.
int64_t ts_of(const probe_row &row, const std::string &key)
{
    auto it = row.find(key);
    if (it == row.end() || it->second.empty() || it->second == "N/A")
        return AV_NOPTS_VALUE;
    return std::stoll(it->second);
}

// sscanf fills the two parts in place, so "25/1" gives 25/1, a bare "25" keeps the preset
// denominator 1, and text that is no number leaves 0/1.
AVRational rational_of(const std::string &text)
{
    AVRational q{0, 1};
    sscanf(text.c_str(), "%d/%d", &q.num, &q.den);
    return q;
}

// What the demuxer says about a file: the source record's fields and the streams' time bases.
struct media_info {
    std::string format_name;
    int32_t format_flags = 0;
    int32_t raw_demuxer = 0;
    AVRational video_tb{0, 1}, audio_tb{0, 1};
    int32_t video_codec = 0;
    int32_t sample_rate = 0;
};

// Copies what the tests need out of the demuxer context before closing it. When the file cannot be
// opened, the defaults come back: an empty format name and time bases of 0/1.
media_info open_info(const std::string &path)
{
    media_info info;
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
        return info;
    avformat_find_stream_info(ctx, nullptr);
    // The name goes into a std::string, so it does not depend on the context that is closed below.
    info.format_name = ctx->iformat->name;
    info.format_flags = ctx->iformat->flags;
    info.raw_demuxer = ctx->iformat->raw_codec_id != 0;
    // av_find_best_stream returns a negative error code when the file has no such stream, hence
    // the checks before indexing; the fields of a stream that was not found keep their defaults.
    int v = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (v >= 0) {
        info.video_tb = ctx->streams[v]->time_base;
        info.video_codec = ctx->streams[v]->codecpar->codec_id;
    }
    if (a >= 0) {
        info.audio_tb = ctx->streams[a]->time_base;
        info.sample_rate = ctx->streams[a]->codecpar->sample_rate;
    }
    avformat_close_input(&ctx);
    return info;
}

// Log callback for the fixture: priv carries the address of its log vector, so each message ends
// up there as one element. The level argument is ignored.
void collect_line(const log_sink_t *sink, int32_t, const char *line)
{
    static_cast<std::vector<std::string> *>(sink->priv)->push_back(line);
}

// Looks for the text anywhere inside a line, so a prefix or suffix around the message does not
// matter.
bool logged(const std::vector<std::string> &lines, const std::string &text)
{
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// A reader state over its own list (1-based, slot 0 and the slot after the last zero, sized
// exactly so the sanitizer sees any read past it), released as the readers release theirs.
struct reader_fixture {
    // The braces zero these structs, so pointers that no test sets are null when the destructor
    // frees them. Do not copy a fixture: the log sink points into this object, src may point at
    // its format_name, and two destructors would free the same lists.
    lavf_source_t src{};
    lavf_stream_reader_t reader{};
    video_output_t vo{};
    lavf_index_options_t opt{};
    std::vector<std::string> log;
    std::string format_name;

    reader_fixture()
    {
        reader.stream_index = 0;
        reader.log_sink.level = 0;
        reader.log_sink.priv = &log;
        reader.log_sink.show = collect_line;
    }
    void use_info(const media_info &info, bool video)
    {
        // src.format_name is a bare pointer, and some tests pass use_info a temporary media_info.
        // The fixture therefore keeps its own copy of the string and points src at that. A test
        // may later point src at a literal instead.
        format_name = info.format_name;
        src.format_name = format_name.c_str();
        src.format_flags = info.format_flags;
        src.raw_demuxer = info.raw_demuxer;
        reader.time_base = video ? info.video_tb : info.audio_tb;
        reader.codec_id = video ? info.video_codec : AV_CODEC_ID_NONE;
    }
    template <typename Entry> void set_list(const std::vector<Entry> &frames)
    {
        // Copies the caller's entries, so the caller's vector stays in decode order while the code
        // under test reorders the fixture's list. Three frames take five slots: 0 and 4 stay zero
        // from calloc, and 1 to 3 hold the frames. Call it once per fixture, since an earlier list
        // is not freed here.
        size_t n = frames.size();
        Entry *list = static_cast<Entry *>(calloc(n + 2, sizeof(Entry)));
        for (size_t i = 0; i < n; i++) {
            list[i + 1] = frames[i];
            // Decode numbers are given here whatever the entry held before. They travel with the
            // entries when the list is sorted, which is how list_numbers can later tell where each
            // frame went.
            list[i + 1].number = static_cast<uint32_t>(i + 1);
        }
        store_list(list);
        reader.frame_count = static_cast<uint32_t>(n);
        // One byte per frame plus the unused slot 0, indexed by decode number; there is no slot
        // after the last one.
        reader.video.keyframe_list = static_cast<uint8_t *>(calloc(n + 1, 1));
    }
    // The two overloads let the set_list template store either entry type: the type of the list
    // picks the matching member of frame_list.
    void store_list(video_frame_entry_t *list) { reader.frame_list.video = list; }
    void store_list(audio_frame_entry_t *list) { reader.frame_list.audio = list; }
    video_frame_entry_t &v(uint32_t i) { return reader.frame_list.video[i]; }
    audio_frame_entry_t &a(uint32_t i) { return reader.frame_list.audio[i]; }
    ~reader_fixture()
    {
        // free accepts null, so this also works for tests that end without an order converter or
        // without any list.
        free(reader.frame_list.video);
        free(reader.video.order_converter);
        free(reader.video.keyframe_list);
        cleanup_video_output(&vo);
    }
};

video_frame_entry_t video_entry(int64_t pts, int64_t dts, int64_t pos, bool key,
                                int32_t pict_type = AV_PICTURE_TYPE_NONE)
{
    // Whatever is not set here stays zero: field 0 means unknown parity and poc 0 gives no order.
    // A repeat of 1 is a whole frame, and set_list fills in the number.
    video_frame_entry_t e{};
    e.pts = pts;
    e.dts = dts;
    e.pos = pos;
    e.flags = key ? VFRAME_KEY : 0;
    e.pict_type = pict_type;
    e.repeat = 1;
    return e;
}

// The video packets of a file in decode order, as the indexing pass records them, with each
// packet's picture type from ffprobe's decode (matched by packet position).
std::vector<video_frame_entry_t> probe_video_list(const std::string &path)
{
    // ffprobe's frame section comes out in shown order and its packet section in decode order, so
    // rows cannot be matched by index. The byte position links a decoded picture to its packet.
    std::map<int64_t, char> types;
    for (const auto &row : probe(path, "v:0", "frame", "pkt_pos,pict_type"))
        types[ts_of(row, "pkt_pos")] = row.at("pict_type")[0];
    std::vector<video_frame_entry_t> frames;
    for (const auto &row : probe(path, "v:0", "packet", "pts,dts,pos,flags")) {
        int64_t pos = ts_of(row, "pos");
        // A packet with no decoded picture at its position gets '?' and so picture type 0, the
        // same value as AV_PICTURE_TYPE_NONE.
        char t = types.count(pos) ? types[pos] : '?';
        int32_t pict = t == 'I' ? AV_PICTURE_TYPE_I : t == 'P' ? AV_PICTURE_TYPE_P : t == 'B' ? AV_PICTURE_TYPE_B : 0;
        // ffprobe prints packet flags as a short string whose first character is 'K' for a key
        // packet.
        frames.push_back(video_entry(ts_of(row, "pts"), ts_of(row, "dts"), pos,
                                     row.at("flags")[0] == 'K', pict));
    }
    return frames;
}

// Decode numbers (1-based) in the order the frames are shown, by the packets' PTS.
std::vector<uint32_t> presentation_order(const std::vector<video_frame_entry_t> &frames)
{
    // Four frames with PTS 0, 3, 1, 2 in decode order give {1, 3, 4, 2}: the second decoded frame
    // is shown last. The sort is stable, so frames with equal PTS keep their decode order.
    std::vector<uint32_t> order(frames.size());
    std::iota(order.begin(), order.end(), 1u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return frames[a - 1].pts < frames[b - 1].pts; });
    return order;
}

// Stand-in picture order counts: rank in presentation order since the last key frame, 2 per
// frame as encoders count them.
void give_pocs(std::vector<video_frame_entry_t> &frames)
{
    std::vector<uint32_t> order = presentation_order(frames);
    // rank is the inverse of order: indexed by decode position, it holds the place at which that
    // frame is shown, from 0.
    std::vector<int32_t> rank(frames.size());
    for (size_t r = 0; r < order.size(); r++)
        rank[order[r] - 1] = static_cast<int32_t>(r);
    int32_t group_rank = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        // Counting restarts at each key frame. PTS 0, 3, 1, 2 with a single key frame at the start
        // give 0, 6, 2, 4. A frame decoded after a later key frame but shown before it gets a
        // negative count, for example -4 when it is shown two places earlier.
        if (frames[i].flags & VFRAME_KEY)
            group_rank = rank[i];
        frames[i].poc = 2 * (rank[i] - group_rank);
    }
}

AVRational frame_duration_of(const lavf_stream_reader_t &r)
{
    return r.video.frame_duration;
}

// Reads the PTS in the list's present order, which is decode order before choose_video_seek_base
// and presentation order after it. Slots 0 and frame_count + 1 are left out.
std::vector<int64_t> list_pts(reader_fixture &f)
{
    std::vector<int64_t> pts;
    for (uint32_t i = 1; i <= f.reader.frame_count; i++)
        pts.push_back(f.v(i).pts);
    return pts;
}

// The decode number at each list position. After the reordering this can be compared directly with
// the result of presentation_order.
std::vector<uint32_t> list_numbers(reader_fixture &f)
{
    std::vector<uint32_t> numbers;
    for (uint32_t i = 1; i <= f.reader.frame_count; i++)
        numbers.push_back(f.v(i).number);
    return numbers;
}

} // namespace

// Real files: B-frame reordering, key flags, frame and stream durations against ffprobe.
struct real_file_case {
    const char *name;
    int32_t expected_seek_base;
};

// gtest finds PrintTo by argument type and uses it to name the parameter in failure output;
// without it the struct would be printed as raw bytes.
void PrintTo(const real_file_case &c, std::ostream *os) { *os << c.name; }

class VideoListFromFile : public ::testing::TestWithParam<real_file_case> {};

// Runs a whole file through ordering and timing. `frames` stays untouched in decode order and
// serves as the reference, while the fixture's copy is reordered by the call under test.
TEST_P(VideoListFromFile, PresentationOrderAndTimingMatchFfprobe)
{
    const real_file_case &c = GetParam();
    std::string path = media_path(c.name);
    media_info info = open_info(path);
    std::vector<video_frame_entry_t> frames = probe_video_list(path);
    // Guards against a failed or empty ffprobe run, with which the comparisons below would have
    // next to nothing to compare.
    ASSERT_GT(frames.size(), 10u);
    uint32_t n = static_cast<uint32_t>(frames.size());

    reader_fixture f;
    f.use_info(info, true);
    f.set_list(frames);
    ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, n), 0);
    EXPECT_EQ(f.reader.seek_base, c.expected_seek_base);

    // Presentation order: the decoder's output order of PTS, and decode numbers by PTS rank.
    std::vector<int64_t> shown;
    // Decoded frames are printed in output order, so this sequence does not rely on the sort in
    // presentation_order and checks the list on its own.
    for (const auto &row : probe(path, "v:0", "frame", "pts"))
        shown.push_back(ts_of(row, "pts"));
    EXPECT_EQ(list_pts(f), shown);
    std::vector<uint32_t> order = presentation_order(frames);
    EXPECT_EQ(list_numbers(f), order);
    ASSERT_NE(f.reader.video.order_converter, nullptr);
    // The converter goes the other way from the order: indexed by decode number, it gives the
    // shown position. With the order {1, 3, 4, 2} it must hold 1 for frame 1, 4 for frame 2, 2 for
    // frame 3 and 3 for frame 4.
    for (uint32_t p = 1; p <= n; p++)
        EXPECT_EQ(f.reader.video.order_converter[order[p - 1]], p) << "decode number " << order[p - 1];
    EXPECT_EQ(f.reader.video.first_timestamp, shown[0]);

    // Every key packet stays a random access point, by decode number.
    for (uint32_t j = 1; j <= n; j++)
        EXPECT_EQ(f.reader.video.keyframe_list[j], (frames[j - 1].flags & VFRAME_KEY) ? 1 : 0) << j;

    // Constant 25 fps: one frame is 1/25 s, the stream one frame past the last.
    measure_video_timing(&f.src, &f.reader, 0);
    auto stream = probe(path, "v:0", "stream", "avg_frame_rate");
    AVRational fps = rational_of(stream.at(0).at("avg_frame_rate"));
    AVRational frame_duration = frame_duration_of(f.reader);
    // av_cmp_q compares the values of the fractions, so 40/1000 is accepted as 1/25.
    EXPECT_EQ(av_cmp_q(frame_duration, av_inv_q(fps)), 0)
        << frame_duration.num << "/" << frame_duration.den;
    EXPECT_EQ(f.reader.video.strict_cfr, 1);
    // n frames rescaled to the stream's time base. At 25 fps in a 1/12800 base a frame is 512
    // ticks, so 50 frames would make 25600.
    EXPECT_EQ(f.reader.video.stream_duration,
              av_rescale_q(n, av_inv_q(fps), info.video_tb));
}

// The transport stream is the one case here expected to have TS_POS_USABLE, and the Matroska file
// the one without TS_DTS_USABLE. gtest allows just letters, digits and underscores in a test's
// name, hence the replaced dots.
INSTANTIATE_TEST_SUITE_P(
    Reordered, VideoListFromFile,
    ::testing::Values(real_file_case{"h264.mp4", TS_DTS_USABLE | TS_PTS_USABLE | TS_POS_ORDERED},
                      real_file_case{"hevc.mp4", TS_DTS_USABLE | TS_PTS_USABLE | TS_POS_ORDERED},
                      real_file_case{"h264.mkv", TS_PTS_USABLE | TS_POS_ORDERED},
                      real_file_case{"mpeg2.ts", TS_DTS_USABLE | TS_PTS_USABLE | TS_POS_USABLE | TS_POS_ORDERED}),
    [](const ::testing::TestParamInfo<real_file_case> &p) {
        std::string s = p.param.name;
        std::replace(s.begin(), s.end(), '.', '_');
        return s;
    });

TEST(VideoTiming, MpegTransportStreamIPBBMapsDecodeNumbersToShownPositions)
{
    std::string path = media_path("mpeg2.ts");
    reader_fixture f;
    f.use_info(open_info(path), true);
    std::vector<video_frame_entry_t> frames = probe_video_list(path);
    // Confirms that the second packet is a P picture; the mapping expected below depends on the
    // file starting with I, P, B, B in decode order.
    ASSERT_EQ(frames[1].pict_type, AV_PICTURE_TYPE_P);
    f.set_list(frames);
    ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, f.reader.frame_count), 0);
    ASSERT_NE(f.reader.video.order_converter, nullptr);
    // The range covers converter slots 1 to 4 and skips the unused slot 0. The P picture, decoded
    // second, is shown fourth, and the two B pictures after it move up to places 2 and 3.
    EXPECT_EQ(std::vector<uint32_t>(f.reader.video.order_converter + 1, f.reader.video.order_converter + 5),
              (std::vector<uint32_t>{1, 4, 2, 3}));
}

TEST(VideoTiming, VariableFrameRateGivesCommonDivisorAndFullDuration)
{
    std::string path = media_path("vfr.mkv");
    media_info info = open_info(path);
    reader_fixture f;
    f.use_info(info, true);
    f.set_list(probe_video_list(path));
    ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, f.reader.frame_count), 0);
    // The last argument is the duration the container gives. Passing 0 offers none, so the stream
    // duration checked below has to come from the timestamps.
    measure_video_timing(&f.src, &f.reader, 0);

    // Frame intervals of ffprobe's decode: 40 ms, then 20 ms.
    std::vector<int64_t> shown;
    for (const auto &row : probe(path, "v:0", "frame", "pts"))
        shown.push_back(ts_of(row, "pts"));
    EXPECT_EQ(list_pts(f), shown);
    // std::gcd(0, x) is x, so starting from 0 lets the first interval set the value. Intervals of
    // 40 ms and 20 ms leave 20 ms, which is the 1/50 s expected below.
    int64_t g = 0;
    for (size_t i = 1; i < shown.size(); i++)
        g = std::gcd(g, shown[i] - shown[i - 1]);
    AVRational frame_duration = frame_duration_of(f.reader);
    EXPECT_EQ(av_cmp_q(frame_duration, av_mul_q(AVRational{static_cast<int>(g), 1}, info.video_tb)), 0);
    EXPECT_EQ(av_cmp_q(frame_duration, AVRational{1, 50}), 0);
    EXPECT_EQ(f.reader.video.strict_cfr, 0);
    double format_duration = std::stod(probe(path, "v:0", "format", "duration").at(0).at("duration"));
    // The duration in seconds is divided by the time base and rounded to the nearest tick by
    // adding 0.5 before the cast.
    EXPECT_EQ(f.reader.video.stream_duration, static_cast<int64_t>(format_duration / av_q2d(info.video_tb) + 0.5));
}

// Missing PTS, made again: from picture types (MPEG-2) or picture order counts (H.264, HEVC).
struct missing_pts_case {
    const char *name;
    int blank_every; // blank the PTS of every k-th frame; 1 = all
    bool raw;        // as a raw stream: no DTS either
};

void PrintTo(const missing_pts_case &c, std::ostream *os)
{
    *os << c.name << " blanking every " << c.blank_every << (c.raw ? " as raw" : "");
}

// The parameter chooses the file, how densely PTS are blanked, and whether the stream passes for a
// raw one.
class MissingPts : public ::testing::TestWithParam<missing_pts_case> {};

// Takes the true order from the file's own PTS, removes some or all of them, and expects the code
// to find the same order again from picture types or order counts.
TEST_P(MissingPts, MadePtsGivePresentationOrder)
{
    const missing_pts_case &c = GetParam();
    std::string path = media_path(c.name);
    media_info info = open_info(path);
    std::vector<video_frame_entry_t> frames = probe_video_list(path);
    // Both this and the reference order need the real PTS, so they must be worked out before the
    // blanking.
    give_pocs(frames);
    std::vector<uint32_t> order = presentation_order(frames);
    std::vector<video_frame_entry_t> blanked = frames;
    for (size_t i = 0; i < blanked.size(); i++) {
        // Counts from the first packet in decode order: with 7, the frames at index 0, 7, 14 and
        // so on lose their PTS, so the first frame is blanked in every case.
        if (i % c.blank_every == 0)
            blanked[i].pts = AV_NOPTS_VALUE;
        if (c.raw)
            blanked[i].pts = blanked[i].dts = AV_NOPTS_VALUE;
    }

    reader_fixture f;
    f.use_info(info, true);
    // Replaces the demuxer's own answer, so a file in a container can stand for a raw stream. The
    // format name remains the container's.
    f.src.raw_demuxer = c.raw;
    f.set_list(blanked);
    ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, f.reader.frame_count), 0);
    // One missing PTS is enough to give up the stored ones: the blank-every-3 and blank-every-7
    // cases expect the same flags as a list with no PTS at all.
    EXPECT_TRUE(f.reader.seek_base & TS_PTS_MADE);
    EXPECT_FALSE(f.reader.seek_base & TS_PTS_USABLE);
    EXPECT_EQ(list_numbers(f), order);
    std::vector<int64_t> pts = list_pts(f);
    // Strictly rising, so two frames given the same made PTS fail here even when the order itself
    // is right.
    for (size_t i = 1; i < pts.size(); i++)
        ASSERT_LT(pts[i - 1], pts[i]) << "list position " << i + 1;
    EXPECT_EQ(f.reader.video.first_timestamp, pts[0]);

    // H.264 and HEVC with their DTS only (as AVI gives them): the made PTS keep the spacing of
    // the container's own.
    if ((info.video_codec == AV_CODEC_ID_H264 || info.video_codec == AV_CODEC_ID_HEVC) &&
        !c.raw && c.blank_every == 1) {
        // Compares distances and not absolute values, because the whole made sequence may sit at a
        // different offset from the container's. order[i] leads back to the same frame in the
        // untouched list.
        for (size_t i = 1; i < pts.size(); i++)
            EXPECT_EQ(pts[i] - pts[i - 1], frames[order[i] - 1].pts - frames[order[i - 1] - 1].pts)
                << "list position " << i + 1;
    }
    // MPEG-2 with its DTS: the made PTS are the container's own, the last one extrapolated.
    if (info.video_codec == AV_CODEC_ID_MPEG2VIDEO && !c.raw) {
        // Stricter than the check above: the values themselves must match, the last frame
        // included.
        std::vector<int64_t> shown;
        for (uint32_t j : order)
            shown.push_back(frames[j - 1].pts);
        EXPECT_EQ(pts, shown);
    }
}

// Several rows use the same file, so the name also carries the blanking interval and the raw mark;
// gtest needs each name in the suite to be unique.
INSTANTIATE_TEST_SUITE_P(
    Blanked, MissingPts,
    ::testing::Values(missing_pts_case{"mpeg2.ts", 1, false}, missing_pts_case{"mpeg2.ts", 1, true},
                      missing_pts_case{"h264.mp4", 1, false}, missing_pts_case{"h264.mp4", 7, false},
                      missing_pts_case{"hevc.mp4", 1, false}, missing_pts_case{"h264.mkv", 3, false}),
    [](const ::testing::TestParamInfo<missing_pts_case> &p) {
        std::string s = p.param.name;
        std::replace(s.begin(), s.end(), '.', '_');
        return s + "_every" + std::to_string(p.param.blank_every) + (p.param.raw ? "_raw" : "");
    });

TEST(VideoSeekBase, RawStreamAlwaysMakesPtsFromPictureOrder)
{
    // A raw H.264 stream whose packets carry (wrong, constant-step) PTS: POC decides.
    std::string path = media_path("h264.mp4");
    std::vector<video_frame_entry_t> frames = probe_video_list(path);
    give_pocs(frames);
    std::vector<uint32_t> order = presentation_order(frames);
    // These values rise in decode order, so an ordering that used them would leave the list as
    // decoded and fail the comparison with the true order below.
    for (size_t i = 0; i < frames.size(); i++)
        frames[i].pts = frames[i].dts = static_cast<int64_t>(i) * 48000;
    reader_fixture f;
    f.use_info(open_info(path), true);
    // Set after use_info, which would otherwise put the container's name back.
    f.src.format_name = "h264";
    f.src.raw_demuxer = 1;
    f.set_list(frames);
    ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, f.reader.frame_count), 0);
    EXPECT_TRUE(f.reader.seek_base & TS_PTS_MADE);
    EXPECT_EQ(list_numbers(f), order);
}

// Made timestamps step one time-base numerator per field: from the last frame that has one
// (unless they would not fit beside it), or else from a start (0 for DTS; for PTS past the largest lead of a DTS over its decode index),
// two steps after a whole frame and one after a single field (repeat 0). A container that gives
// every frame a DTS but no PTS (AVI) times every packet: its DTS are handed out in picture
// order, moved up so that no frame is shown before it is decoded.
TEST(VideoSeekBase, MadeTimestampsStepByFieldFromTheirAnchor)
{
    const int64_t none = AV_NOPTS_VALUE;
    // Each row's pts, dts, repeat, poc and numbers belong to one short stream: the inputs are in
    // decode order, while numbers and made are in shown order. An empty poc stands for zero on
    // each frame.
    struct made_case {
        const char *what;
        enum AVCodecID codec;
        int32_t raw;
        std::vector<int64_t> pts, dts;
        std::vector<int32_t> repeat, poc;
        std::vector<uint32_t> numbers; // decode numbers in presentation order
        std::vector<int64_t> made;     // PTS in presentation order
    };
    // One step is 10 ticks. In the first row frames 1 and 2 are whole and add 20 each, and the
    // fields 3 and 4 add 10 each: 0, 20, 40, 50, 60. In the third, DTS 7 at index 1 leads by 6, so
    // the start is 6 steps, or 60; then 20, 10 and 20 follow for 80, 90 and 110.
    const std::vector<made_case> cases = {
        {"MPEG-2 raw, no DTS: from 0", AV_CODEC_ID_MPEG2VIDEO, 1, {none, none, none, none, none},
         {none, none, none, none, none}, {1, 1, 0, 0, 1}, {}, {1, 2, 3, 4, 5}, {0, 20, 40, 50, 60}},
        {"MPEG-2 raw, one DTS: around it", AV_CODEC_ID_MPEG2VIDEO, 1, {none, none, none, none},
         {none, none, 500, none}, {1, 1, 1, 1}, {}, {1, 2, 3, 4}, {480, 490, 500, 510}},
        {"H.264, one DTS leading its index", AV_CODEC_ID_H264, 0, {none, none, none, none},
         {none, 7, none, none}, {1, 0, 1, 1}, {0, 2, 4, 6}, {1, 2, 3, 4}, {60, 80, 90, 110}},
        {"H.264, one PTS: around it", AV_CODEC_ID_H264, 0, {none, 1000, none, none},
         {none, none, none, none}, {1, 1, 1, 1}, {0, 2, 4, 6}, {1, 2, 3, 4}, {990, 1000, 1010, 1020}},
        // An anchor no ladder fits beside (a damaged index): made as if it were absent.
        {"H.264, one PTS at the largest value", AV_CODEC_ID_H264, 0, {none, INT64_MAX, none, none},
         {none, none, none, none}, {1, 1, 1, 1}, {0, 2, 4, 6}, {1, 2, 3, 4}, {0, 20, 40, 60}},
        {"MPEG-2 raw, one DTS just above the absent value", AV_CODEC_ID_MPEG2VIDEO, 1,
         {none, none, none, none}, {none, none, none + 1, none}, {1, 1, 1, 1}, {}, {1, 2, 3, 4},
         {0, 20, 40, 60}},
        {"H.264 reordered by POC", AV_CODEC_ID_H264, 0, {none, none, none, none},
         {none, none, none, none}, {1, 1, 1, 1}, {0, 4, 2, 6}, {1, 3, 2, 4}, {0, 20, 40, 60}},
        {"H.264 with DTS only, reordered", AV_CODEC_ID_H264, 0, {none, none, none, none, none},
         {0, 10, 20, 30, 40}, {1, 1, 1, 1, 1}, {0, 6, 2, 4, 8}, {1, 3, 4, 2, 5},
         {10, 20, 30, 40, 50}},
        {"HEVC with DTS only, field pictures", AV_CODEC_ID_HEVC, 0, {none, none, none, none},
         {0, 10, 20, 30}, {0, 0, 0, 0}, {0, 3, 1, 2}, {1, 3, 4, 2}, {10, 20, 30, 40}},
    };
    // Around an anchor the expected values lie one step apart even for whole frames: DTS 500 on
    // the third frame gives 480, 490, 500, 510. With INT64_MAX as anchor nothing fits after it,
    // and just above the absent value nothing fits before it, so those rows start from 0 with 20
    // per frame.
    for (const made_case &c : cases) {
        SCOPED_TRACE(c.what);
        reader_fixture f;
        f.src.format_name = c.raw ? "rawvideo" : "matroska,webm";
        f.src.raw_demuxer = c.raw;
        f.reader.time_base = {10, 1000};
        f.reader.codec_id = c.codec;
        std::vector<video_frame_entry_t> frames;
        for (size_t i = 0; i < c.pts.size(); i++) {
            // Each picture is of type I, so the MPEG-2 rows have nothing to reorder and keep
            // decode order. In the H.264 and HEVC rows the order comes from poc.
            frames.push_back(video_entry(c.pts[i], c.dts[i], -1, i == 0, AV_PICTURE_TYPE_I));
            frames.back().repeat = c.repeat[i];
            frames.back().poc = c.poc.empty() ? 0 : c.poc[i];
        }
        f.set_list(frames);
        ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, f.reader.frame_count), 0);
        EXPECT_TRUE(f.reader.seek_base & TS_PTS_MADE);
        EXPECT_EQ(list_numbers(f), c.numbers);
        // For DTS 0 to 40 with the shown order 1, 3, 4, 2, 5, handing the DTS out in turn would
        // show frame 3 at 10 although it is decoded at 20. The whole row therefore moves up by 10
        // and becomes 10 to 50.
        EXPECT_EQ(list_pts(f), c.made);
    }
}

// An HEVC decoder hands out each field picture alone, H.264 and MPEG-2 decoders weave two into
// one frame: only HEVC fields count as whole pictures, and then no repeat control pairs them.
TEST(FieldPictures, OnlyHevcFieldsCountAsWholePictures)
{
    // The same six alternating fields run under each codec, so a different result can come from
    // the codec alone.
    for (enum AVCodecID codec : {AV_CODEC_ID_HEVC, AV_CODEC_ID_H264, AV_CODEC_ID_MPEG2VIDEO}) {
        SCOPED_TRACE(avcodec_get_name(codec));
        reader_fixture f;
        f.src.format_name = "matroska,webm";
        f.reader.time_base = {1, 1000};
        f.reader.codec_id = codec;
        std::vector<video_frame_entry_t> frames;
        for (int i = 0; i < 6; i++) {
            frames.push_back(video_entry(i * 20, i * 20, -1, i == 0, AV_PICTURE_TYPE_I));
            frames.back().repeat = 0;
            frames.back().field = i % 2 ? 2 : 1;
        }
        f.set_list(frames);
        // Has to run before the repeat control is set up, since that reads the repeat values
        // changed here.
        mark_field_pictures_whole(&f.reader);
        const bool whole = codec == AV_CODEC_ID_HEVC;
        for (uint32_t i = 1; i <= 6; i++) {
            EXPECT_EQ(f.v(i).repeat, whole ? 1 : 0) << i;
            // Becoming a whole picture must not lose the parity: i counts from 1 here, so odd
            // entries are still top fields (1) and even ones bottom fields (2).
            EXPECT_EQ(f.v(i).field, i % 2 ? 1 : 2) << i;
        }
        ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, 6), 0);
        setup_repeat_control(&f.reader, &f.vo, &f.opt);
        // The repeat option is left at 0, so pairing of single fields does not depend on it. Six
        // H.264 or MPEG-2 fields become three output frames, while six HEVC pictures stay six with
        // no order list needed.
        EXPECT_EQ(f.vo.repeat_control, whole ? 0 : 1);
        EXPECT_EQ(f.vo.frame_count, whole ? 6u : 3u);
    }
}

TEST(VideoSeekBase, PtsNeverDecreasingWithUsableDtsBecomeDts)
{
    reader_fixture f;
    f.src.format_name = "mpegts";
    f.reader.time_base = {1, 90000};
    f.reader.codec_id = AV_CODEC_ID_H264;
    f.set_list(std::vector<video_frame_entry_t>{video_entry(7200, 3600, 100, true),
                                                video_entry(10800, 7200, 200, false),
                                                video_entry(14400, 10800, 300, false)});
    ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, 3), 0);
    // PTS and DTS both rise, so there is nothing to reorder and no converter is made. The list
    // then carries the DTS: 7200 becomes 3600, and the first timestamp follows it.
    EXPECT_EQ(f.reader.video.order_converter, nullptr);
    EXPECT_EQ(list_pts(f), (std::vector<int64_t>{3600, 7200, 10800}));
    EXPECT_EQ(f.reader.video.first_timestamp, 3600);
}

// Key flags: a value a seek cannot tell apart costs both neighbours their flag.
TEST(VideoSeekBase, KeyFramesSharingOrMissingTheSeekValueLoseTheirFlag)
{
    // The expected keys are what is left of the flags set in the entries: the code under test can
    // take a flag away but is not expected to add one.
    struct key_case {
        const char *format;
        std::vector<video_frame_entry_t> frames;
        std::vector<uint8_t> keys; // key-frame list by decode number, from 1
    };
    const int64_t none = AV_NOPTS_VALUE;
    std::vector<key_case> cases = {
        // Position base: frames 2 and 3 share one byte position; frame 4 has none.
        {"mpegts",
         {video_entry(0, 0, 10, true), video_entry(1, 1, 20, true), video_entry(2, 2, 20, true),
          video_entry(3, 3, -1, true), video_entry(4, 4, 40, true)},
         {1, 0, 0, 0, 1}},
        // PTS base (no byte seeking): two frames shown at once.
        {"matroska,webm",
         {video_entry(0, none, 10, true), video_entry(5, none, 20, true), video_entry(5, none, 30, true),
          video_entry(9, none, 40, true)},
         {1, 0, 0, 1}},
        // Neither PTS nor DTS nor position: flags stay.
        {"matroska,webm",
         {video_entry(none, none, -1, true), video_entry(none, none, -1, false)},
         {1, 0}},
    };
    for (const auto &c : cases) {
        reader_fixture f;
        f.src.format_name = c.format;
        f.reader.time_base = {1, 1000};
        f.reader.codec_id = AV_CODEC_ID_FFV1;
        f.set_list(c.frames);
        uint32_t n = static_cast<uint32_t>(c.frames.size());
        ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, n), 0);
        // Reads slots 1 to n and skips slot 0. In the first row positions 10 and 40 are unique and
        // keep their flag, while the two frames at 20 and the one without a position lose theirs.
        EXPECT_EQ(std::vector<uint8_t>(f.reader.video.keyframe_list + 1, f.reader.video.keyframe_list + n + 1), c.keys)
            << c.format << " with " << n << " frames";
    }
}

// Bad frame lists: nothing read past the list, nothing divided by zero, flags as they are.
TEST(VideoSeekBase, BadListsAreHandled)
{
    const int64_t none = AV_NOPTS_VALUE;
    {   // Empty list.
        reader_fixture f;
        f.src.format_name = "mpegts";
        f.reader.time_base = {1, 90000};
        f.set_list(std::vector<video_frame_entry_t>{});
        // An empty list counts as success, not as an error. The fixture still allocates the two
        // zero slots and one key byte, so a read of the slots on either side of the list stays
        // inside the block.
        EXPECT_EQ(choose_video_seek_base(&f.src, &f.reader, 0), 0);
        EXPECT_EQ(f.reader.video.first_timestamp, none);
        EXPECT_EQ(f.reader.video.order_converter, nullptr);
        measure_video_timing(&f.src, &f.reader, 1234);
        setup_repeat_control(&f.reader, &f.vo, &f.opt);
        EXPECT_EQ(f.vo.frame_count, 0u);
        EXPECT_EQ(f.vo.repeat_control, 0);
    }
    {   // DTS going backwards and a hidden frame without one: DTS not usable.
        reader_fixture f;
        f.src.format_name = "matroska,webm";
        f.reader.time_base = {1, 1000};
        f.reader.codec_id = AV_CODEC_ID_VP9;
        std::vector<video_frame_entry_t> frames = {video_entry(0, 0, 1, true), video_entry(40, 40, 2, false),
                                                   video_entry(80, 30, 3, false)};
        f.set_list(frames);
        ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, 3), 0);
        // DTS 0, 40, 30 goes back at the third frame, so the DTS flag must be absent while the
        // rising PTS keep theirs.
        EXPECT_EQ(f.reader.seek_base, TS_PTS_USABLE | TS_POS_ORDERED);
        frames[2].dts = none;
        // The third frame's DTS is now missing, but the frame is hidden and so does not count
        // against the DTS. The other two, 0 and 40, rise, and the flag comes back.
        frames[2].flags |= VFRAME_HIDDEN;
        // A fresh fixture, because the first one's list has already been processed and set_list
        // may run once per fixture.
        reader_fixture g;
        g.src = f.src;
        g.reader.time_base = f.reader.time_base;
        g.reader.codec_id = AV_CODEC_ID_VP9;
        g.set_list(frames);
        ASSERT_EQ(choose_video_seek_base(&g.src, &g.reader, 3), 0);
        EXPECT_EQ(g.reader.seek_base, TS_DTS_USABLE | TS_PTS_USABLE | TS_POS_ORDERED);
    }
    {   // H.264 without any timestamp and a zero or negative time base: PTS still made in
        // picture order, one tick apart.
        for (AVRational tb : {AVRational{0, 0}, AVRational{-1, 25}, AVRational{1, -25}}) {
            reader_fixture f;
            f.src.format_name = "matroska,webm";
            f.reader.time_base = tb;
            f.reader.codec_id = AV_CODEC_ID_H264;
            std::vector<video_frame_entry_t> frames = {video_entry(none, none, 1, true), video_entry(none, none, 2, false),
                                                       video_entry(none, none, 3, false)};
            frames[0].poc = 0;
            frames[1].poc = 4;
            frames[2].poc = 2;
            f.set_list(frames);
            ASSERT_EQ(choose_video_seek_base(&f.src, &f.reader, 3), 0);
            EXPECT_EQ(list_numbers(f), (std::vector<uint32_t>{1, 3, 2}));
            std::vector<int64_t> pts = list_pts(f);
            // Checks that the values rise and leaves their size open; with a broken time base the
            // step has no meaning in seconds.
            EXPECT_TRUE(pts[0] < pts[1] && pts[1] < pts[2]);
            measure_video_timing(&f.src, &f.reader, 77);
            EXPECT_EQ(frame_duration_of(f.reader).num, 0); // no duration from a broken time base
        }
    }
}

// A duplicate leaves the frame duration unknown (warned once); the stream duration is the
// container's, or where it gives none, one frame past the span of the distinct timestamps.
TEST(VideoTiming, DuplicateTimestampKeepsGivenDurationAndWarns)
{
    // given is the container's duration passed in, and duration is what must be stored.
    // AV_NOPTS_VALUE and 0 both count as no duration given.
    struct dup_case {
        const char *format;
        int32_t flags;
        const char *message;
        int64_t given, duration;
    };
    // The distinct timestamps 40, 80 and 120 span 80 ticks, and one more interval of 40 gives 120.
    // The format with AVFMT_TS_DISCONT is timed by DTS, which is why its message names DTS.
    for (const dup_case &c : {dup_case{"matroska,webm", 0, "Detected PTS 80 duplication at frame 3", 5555, 5555},
                              dup_case{"mpegts", AVFMT_TS_DISCONT, "Detected DTS 80 duplication at frame 3", 5555, 5555},
                              dup_case{"matroska,webm", 0, "Detected PTS 80 duplication at frame 3", AV_NOPTS_VALUE, 120},
                              dup_case{"matroska,webm", 0, "Detected PTS 80 duplication at frame 3", 0, 120}}) {
        SCOPED_TRACE(std::string(c.format) + " given " + std::to_string(c.given));
        reader_fixture f;
        f.src.format_name = c.format;
        f.src.format_flags = c.flags;
        f.reader.time_base = {1, 1000};
        f.reader.codec_id = AV_CODEC_ID_FFV1;
        f.set_list(std::vector<video_frame_entry_t>{video_entry(40, 40, 1, true), video_entry(80, 80, 2, false),
                                                    video_entry(80, 80, 3, false), video_entry(120, 120, 4, false),
                                                    video_entry(120, 120, 5, false)});
        // The ordering step is left out here, so the flags it would have set are written by hand;
        // measure_video_timing reads them to decide which timestamps it may use.
        f.reader.seek_base = TS_PTS_USABLE | TS_DTS_USABLE;
        measure_video_timing(&f.src, &f.reader, c.given);
        EXPECT_EQ(f.reader.video.stream_duration, c.duration);
        EXPECT_EQ(frame_duration_of(f.reader).num, 0);
        EXPECT_EQ(f.reader.video.strict_cfr, 0);
        EXPECT_TRUE(logged(f.log, c.message)) << c.message;
        // Frame 5 repeats a timestamp as well, yet there must be a single line in the log.
        EXPECT_EQ(f.log.size(), 1u);
    }
}

TEST(VideoTiming, DurationsFromFewOrUnusableTimestamps)
{
    const int64_t none = AV_NOPTS_VALUE;
    struct timing_case {
        int32_t seek_base;
        int32_t format_flags;
        std::vector<int64_t> ts; // used as both PTS and DTS
        int64_t stream_duration;
        int32_t frame_num, frame_den;
        int32_t strict;
    };
    // Four frames 3003 apart end at 9009, and one more interval makes 12012. With a last gap of
    // 6006 the duration is 12012 + 6006 = 18018, so the gap is added and not the common divisor
    // 3003. A falling list gives a negative duration, -6006 - 3003 = -9009, but a positive frame
    // duration.
    std::vector<timing_case> cases = {
        {TS_PTS_USABLE, 0, {0, 3003, 6006, 9009}, 12012, 3003, 90000, 1},
        {TS_PTS_USABLE, 0, {0, 3003, 6006, 12012}, 18018, 3003, 90000, 0},
        {TS_PTS_USABLE, 0, {500}, 0, 0, 0, 0},                      // one frame
        {TS_DTS_USABLE, AVFMT_TS_DISCONT, {500}, 99, 0, 0, 0},      // one frame by DTS
        {TS_PTS_USABLE, 0, {none, 100, none}, 99, 0, 0, 0},         // one usable timestamp
        {0, 0, {0, 3003, 6006}, 99, 0, 0, 0},                       // no usable base
        {TS_PTS_USABLE, 0, {9009, 6006, 3003}, -9009, 3003, 90000, 1}, // backwards
    };
    for (const auto &c : cases) {
        reader_fixture f;
        f.src.format_flags = c.format_flags;
        f.reader.time_base = {1, 90000};
        std::vector<video_frame_entry_t> frames;
        for (int64_t t : c.ts)
            frames.push_back(video_entry(t, t, -1, false));
        f.set_list(frames);
        f.reader.seek_base = c.seek_base;
        // 99 is a recognisable container duration: rows that expect 99 fall back to it, and the
        // others must work out their own or, for a single frame timed by PTS, store 0.
        measure_video_timing(&f.src, &f.reader, 99);
        SCOPED_TRACE(::testing::PrintToString(c.ts));
        EXPECT_EQ(f.reader.video.stream_duration, c.stream_duration);
        // Numerator and denominator are compared separately, so 3003/90000 must not come back
        // reduced to 1001/30000. An unknown duration is 0/0.
        EXPECT_EQ(frame_duration_of(f.reader).num, c.frame_num);
        EXPECT_EQ(frame_duration_of(f.reader).den, c.frame_den);
        EXPECT_EQ(f.reader.video.strict_cfr, c.strict);
    }
}

// Audio.
std::vector<audio_frame_entry_t> probe_audio_list(const std::string &path)
{
    // Sample counts are known after decoding, so they are gathered from the frame rows and then
    // attached to the packets by byte position.
    std::map<int64_t, int32_t> samples;
    for (const auto &row : probe(path, "a:0", "frame", "pkt_pos,nb_samples"))
        samples[ts_of(row, "pkt_pos")] = static_cast<int32_t>(ts_of(row, "nb_samples"));
    std::vector<audio_frame_entry_t> frames;
    for (const auto &row : probe(path, "a:0", "packet", "pts,dts,pos")) {
        audio_frame_entry_t e{};
        e.pts = ts_of(row, "pts");
        e.dts = ts_of(row, "dts");
        e.pos = ts_of(row, "pos");
        // -1 marks an unknown length, for packets at whose position ffprobe decoded no frame.
        e.length = samples.count(e.pos) ? samples[e.pos] : -1;
        frames.push_back(e);
    }
    return frames;
}

TEST(AudioSeekBase, FlagsAndKeyFrames)
{
    const int64_t none = AV_NOPTS_VALUE;
    // The length stays 0, as the seek base tests do not look at it.
    auto entry = [](int64_t pts, int64_t dts, int64_t pos) {
        audio_frame_entry_t e{};
        e.pts = pts;
        e.dts = dts;
        e.pos = pos;
        return e;
    };
    struct audio_case {
        const char *format;
        int32_t format_flags;
        std::vector<audio_frame_entry_t> frames;
        int32_t seek_base;
        std::vector<int64_t> pts_after;
        std::vector<uint8_t> keys;
    };
    // In the first row the two entries at position 20 cannot be told apart, so neither is a key
    // frame. In the second the positions differ, but the format forbids byte seeking; the frames
    // then go by the DTS copied into their PTS, and the two at 10 lose their flag.
    std::vector<audio_case> cases = {
        // By position; two frames in one packet.
        {"mpegts", 0, {entry(0, 0, 10), entry(10, 10, 20), entry(20, 20, 20), entry(30, 30, 30)},
         15, {0, 10, 20, 30}, {1, 0, 0, 1}},
        // No byte seeking: by PTS; PTS missing takes the DTS.
        {"mpegts", AVFMT_NO_BYTE_SEEK, {entry(none, 0, 10), entry(none, 10, 20), entry(none, 10, 30)},
         TS_DTS_USABLE | TS_POS_ORDERED, {0, 10, 10}, {1, 0, 0}},
        // Nothing usable: every frame is a key frame.
        {"matroska,webm", 0, {entry(none, none, -1), entry(none, none, -1)}, TS_POS_ORDERED, {none, none}, {1, 1}},
        // By PTS (no byte seeking for this demuxer): equal PTS, neither frame can be sought.
        {"matroska,webm", 0, {entry(0, 0, -1), entry(0, 0, 5)}, TS_DTS_USABLE | TS_PTS_USABLE | TS_POS_ORDERED,
         {0, 0}, {0, 0}},
    };
    for (const auto &c : cases) {
        reader_fixture f;
        f.src.format_name = c.format;
        f.src.format_flags = c.format_flags;
        f.set_list(c.frames);
        uint32_t n = static_cast<uint32_t>(c.frames.size());
        choose_audio_seek_base(&f.src, &f.reader, n);
        SCOPED_TRACE(c.format);
        EXPECT_EQ(f.reader.seek_base, c.seek_base);
        std::vector<int64_t> pts;
        std::vector<uint8_t> keys;
        for (uint32_t i = 1; i <= n; i++) {
            // For audio the key flag is a field of the entry itself and is read by list position;
            // the fixture's separate key list is for video.
            pts.push_back(f.a(i).pts);
            keys.push_back(f.a(i).keyframe);
        }
        EXPECT_EQ(pts, c.pts_after);
        EXPECT_EQ(keys, c.keys);
    }
}

// Audio/video start gap on real files, against ffprobe's first timestamps.
struct gap_case {
    const char *name;
    // Must be smaller than the number of audio packets in the file, because the test blanks that
    // many entries from the front without a check.
    int blank_leading_audio; // leading audio frames whose timestamps are removed
};

void PrintTo(const gap_case &c, std::ostream *os)
{
    *os << c.name << " without " << c.blank_leading_audio << " leading audio timestamps";
}

class StartGap : public ::testing::TestWithParam<gap_case> {};

// Works out the gap a second time straight from ffprobe's first audio and video timestamps, both
// turned into samples, and compares. A positive gap means that the audio starts later.
TEST_P(StartGap, MatchesFirstTimestamps)
{
    const gap_case &c = GetParam();
    std::string path = media_path(c.name);
    media_info info = open_info(path);
    std::vector<audio_frame_entry_t> audio = probe_audio_list(path);
    std::vector<video_frame_entry_t> video = probe_video_list(path);
    ASSERT_FALSE(audio.empty());
    // Saved before the blanking, since this value is what the code has to recover from the first
    // frame that still has a timestamp.
    int64_t first_audio = audio[0].pts;
    for (int i = 0; i < c.blank_leading_audio; i++)
        audio[i].pts = audio[i].dts = AV_NOPTS_VALUE;

    // Audio and video each get a reader of their own, so each list has its own time base and its
    // own seek flags.
    reader_fixture v, a;
    v.use_info(info, true);
    a.use_info(info, false);
    v.set_list(video);
    a.set_list(audio);
    ASSERT_EQ(choose_video_seek_base(&v.src, &v.reader, v.reader.frame_count), 0);
    choose_audio_seek_base(&a.src, &a.reader, a.reader.frame_count);
    int64_t gap = compute_av_start_gap(&v.reader, &v.vo, &a.reader, info.sample_rate);

    AVRational sample_tb{1, info.sample_rate};
    int64_t expected = av_rescale_q(first_audio, info.audio_tb, sample_tb) -
                       av_rescale_q(video[0].pts, info.video_tb, sample_tb);
    // Counting back over frame lengths rounds once per frame in a coarse audio time base.
    int64_t slack = c.blank_leading_audio * av_rescale_q(1, info.audio_tb, sample_tb);
    EXPECT_NEAR(gap, expected, slack);
}

// Files occur with different numbers of blanked frames, so that number is part of the test's name
// to keep the names apart.
INSTANTIATE_TEST_SUITE_P(
    Files, StartGap,
    ::testing::Values(gap_case{"audio_late.mkv", 0}, gap_case{"audio_late.mkv", 3}, gap_case{"h264.mp4", 0},
                      gap_case{"h264.mp4", 2}, gap_case{"mpeg2.ts", 0}),
    [](const ::testing::TestParamInfo<gap_case> &p) {
        std::string s = p.param.name;
        std::replace(s.begin(), s.end(), '.', '_');
        return s + "_blank" + std::to_string(p.param.blank_leading_audio);
    });

// Checks the gap against the half second by which this file's audio is late and not against
// ffprobe's timestamps, which gives a second check that does not depend on the first.
TEST(StartGap, AudioStartingHalfASecondLate)
{
    std::string path = media_path("audio_late.mkv");
    media_info info = open_info(path);
    reader_fixture v, a;
    v.use_info(info, true);
    a.use_info(info, false);
    v.set_list(probe_video_list(path));
    a.set_list(probe_audio_list(path));
    ASSERT_EQ(choose_video_seek_base(&v.src, &v.reader, v.reader.frame_count), 0);
    choose_audio_seek_base(&a.src, &a.reader, a.reader.frame_count);
    int64_t gap = compute_av_start_gap(&v.reader, &v.vo, &a.reader, info.sample_rate);
    // Half a second, less at most one AAC frame of encoder priming.
    EXPECT_LE(gap, info.sample_rate / 2);
    // At 48000 Hz the allowed range would be 22976 to 24000 samples.
    EXPECT_GE(gap, info.sample_rate / 2 - 1024);
}

TEST(StartGap, UnknownLengthsAndBrokenInput)
{
    const int64_t none = AV_NOPTS_VALUE;
    // PTS and DTS get the same value and the position is absent, so the timestamp and the length
    // are all that a row varies.
    auto audio_entry = [](int64_t pts, int32_t length) {
        audio_frame_entry_t e{};
        e.pts = e.dts = pts;
        e.pos = -1;
        e.length = length;
        return e;
    };
    struct gap_input {
        std::vector<audio_frame_entry_t> audio;
        AVRational video_tb, audio_tb;
        int rate;
        int64_t gap;
    };
    // In the second row the frames before the stamped one hold 1000 and 500 samples, so the audio
    // starts at 48000 - 1500 = 46500. In the third the length of frame 1 is unknown, and the
    // expected 47000 takes off just the 1000 of frame 2. Rows with missing or broken input expect
    // 0, the same value as no gap at all.
    std::vector<gap_input> cases = {
        // Audio at 1 s (48000 ticks of 1/48000), video at 0.
        {{audio_entry(48000, 1024)}, {1, 1000}, {1, 48000}, 48000, 48000},
        // First stamped frame is 3; frames 1 and 2 are counted back by their lengths.
        {{audio_entry(none, 1000), audio_entry(none, 500), audio_entry(48000, 1024)}, {1, 1000}, {1, 48000}, 48000, 46500},
        // An unknown length shifts the counting one frame on.
        {{audio_entry(none, -1), audio_entry(none, 1000), audio_entry(48000, 500)}, {1, 1000}, {1, 48000}, 48000, 47000},
        // No audio timestamp at all.
        {{audio_entry(none, 1000)}, {1, 1000}, {1, 48000}, 48000, 0},
        // Zero or negative time bases and rates.
        {{audio_entry(48000, 1024)}, {0, 0}, {1, 48000}, 48000, 0},
        {{audio_entry(48000, 1024)}, {1, 1000}, {-1, 48000}, 48000, 0},
        {{audio_entry(48000, 1024)}, {1, 1000}, {1, 48000}, 0, 0},
        {{audio_entry(INT64_MAX - 1, 1024)}, {1, 1000}, {1000, 1}, 48000, 0}, // does not fit
        {{}, {1, 1000}, {1, 48000}, 48000, 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const gap_input &c = cases[i];
        reader_fixture v, a;
        v.reader.time_base = c.video_tb;
        // choose_video_seek_base and its audio counterpart are not called, so both readers are
        // told by hand that their PTS may be used.
        v.reader.seek_base = TS_PTS_USABLE;
        v.set_list(std::vector<video_frame_entry_t>{video_entry(0, 0, -1, true)});
        a.reader.time_base = c.audio_tb;
        a.reader.seek_base = TS_PTS_USABLE;
        a.set_list(c.audio);
        EXPECT_EQ(compute_av_start_gap(&v.reader, &v.vo, &a.reader, c.rate), c.gap) << "case " << i;
    }
}

// Repeat control.
namespace {

// repeat is the number of fields to show less one: 0 is a single field, 1 a whole frame, 2 three
// fields, 3 the frame twice and 5 three times. field is the first field's parity: 1 top, 2 bottom,
// 0 unknown.
video_frame_entry_t field_entry(int64_t pts, int32_t repeat, int32_t field)
{
    video_frame_entry_t e = video_entry(pts, pts, -1, false);
    e.repeat = repeat;
    e.field = field;
    return e;
}

// Leaves out the zero pairs in slot 0 and after the last entry, so that the result can be compared
// with the plain expected list.
std::vector<std::pair<uint32_t, uint32_t>> order_pairs(const video_output_t &vo)
{
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t i = 1; i <= vo.order_count; i++)
        pairs.push_back({vo.order_list[i].top, vo.order_list[i].bottom});
    return pairs;
}

} // namespace

TEST(RepeatControl, OrderListsFromFieldsAndRepeatFlags)
{
    typedef std::vector<std::pair<uint32_t, uint32_t>> pairs_t;
    // Each output frame is a pair of list positions, the source of its top field first and of its
    // bottom field second, whichever of the two is shown first.
    struct repeat_case {
        const char *what;
        int32_t codec;
        std::vector<std::pair<int32_t, int32_t>> repeat_field; // per frame
        int32_t repeat_option, dominance;
        pairs_t pairs; // empty: no repeat control
    };
    // The 3:2 row shows the fields 1T 1B 1T, 2B 2T, 3B 3T 3B, 4T 4B. Taken two at a time, these
    // ten fields make the five pairs {1,1}, {1,2}, {2,3}, {3,3}, {4,4}. In the last row frame 1
    // ends on a top field and frame 2 begins with another, so nothing fits and no repeat control
    // is made.
    std::vector<repeat_case> cases = {
        {"3:2 pulldown", AV_CODEC_ID_MPEG2VIDEO, {{2, 1}, {1, 2}, {2, 2}, {1, 1}}, 1, 0,
         {{1, 1}, {1, 2}, {2, 3}, {3, 3}, {4, 4}}},
        // An odd number of three-field pictures leaves one field over at the end: dropped.
        {"3:2 pulldown cut after three fields", AV_CODEC_ID_MPEG2VIDEO, {{2, 1}, {1, 2}, {2, 2}, {1, 1}, {2, 1}}, 1, 0,
         {{1, 1}, {1, 2}, {2, 3}, {3, 3}, {4, 4}, {5, 5}}},
        {"a single three-field picture", AV_CODEC_ID_MPEG2VIDEO, {{2, 0}}, 1, 0, {{1, 1}}},
        {"3:2 pulldown, flags ignored", AV_CODEC_ID_MPEG2VIDEO, {{2, 1}, {1, 2}, {2, 2}, {1, 1}}, 0, 0, {}},
        // Soft telecine: the parser knows no field order of progressive pictures. The first
        // picture starts with the top field unless the dominance names the bottom one; the
        // fields of the others follow from it.
        {"3:2 pulldown, fields unknown", AV_CODEC_ID_MPEG2VIDEO, {{2, 0}, {1, 0}, {2, 0}, {1, 0}}, 1, 0,
         {{1, 1}, {1, 2}, {2, 3}, {3, 3}, {4, 4}}},
        {"3:2 pulldown, fields unknown, bottom first", AV_CODEC_ID_MPEG2VIDEO, {{2, 0}, {1, 0}, {2, 0}, {1, 0}}, 1, 2,
         {{1, 1}, {2, 1}, {3, 2}, {3, 3}, {4, 4}}},
        {"frame doubling and tripling", AV_CODEC_ID_H264, {{3, 1}, {5, 1}, {1, 1}}, 1, 0,
         {{1, 1}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, {3, 3}}},
        {"tripling counts once for MPEG-2", AV_CODEC_ID_MPEG2VIDEO, {{5, 1}, {1, 1}}, 1, 0, {{1, 1}, {1, 1}, {2, 2}}},
        {"field pictures", AV_CODEC_ID_H264, {{0, 1}, {0, 2}, {0, 1}, {0, 2}}, 0, 0, {{1, 2}, {3, 4}}},
        {"field of unknown parity follows", AV_CODEC_ID_H264, {{0, 1}, {0, 0}, {0, 1}, {0, 0}}, 0, 0, {{1, 2}, {3, 4}}},
        {"lone field dropped", AV_CODEC_ID_H264, {{0, 1}, {0, 2}, {0, 1}, {0, 1}, {0, 2}}, 0, 0, {{1, 2}, {4, 5}}},
        {"bottom first forced on top-first fields", AV_CODEC_ID_H264, {{0, 1}, {0, 2}, {0, 1}, {0, 2}}, 0, 2,
         {{1, 1}, {3, 2}, {4, 4}}},
        {"progressive frames", AV_CODEC_ID_H264, {{1, 1}, {1, 1}, {1, 1}}, 1, 0, {}},
        {"field mismatch inside three fields", AV_CODEC_ID_H264, {{2, 1}, {1, 1}}, 1, 0, {}},
    };
    // With bottom first forced on the fields 1T 2B 3T 4B, field 1 has no bottom field before it
    // and is paired with itself. Then 2B joins 3T as {3,2}, and 4B is left to pair with itself,
    // giving {1,1}, {3,2}, {4,4}.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reader_fixture f;
        f.reader.time_base = {1, 50};
        f.reader.codec_id = c.codec;
        f.reader.seek_base = TS_PTS_USABLE;
        std::vector<video_frame_entry_t> frames;
        for (size_t i = 0; i < c.repeat_field.size(); i++)
            frames.push_back(field_entry(static_cast<int64_t>(i) * 2, c.repeat_field[i].first, c.repeat_field[i].second));
        f.set_list(frames);
        f.opt.repeat = c.repeat_option;
        f.opt.dominance = c.dominance;
        setup_repeat_control(&f.reader, &f.vo, &f.opt);
        uint32_t n = static_cast<uint32_t>(frames.size());
        // Without repeat control the output shows the list as it is: the frame count stays n and
        // no order list may be left behind.
        if (c.pairs.empty()) {
            EXPECT_EQ(f.vo.repeat_control, 0);
            EXPECT_EQ(f.vo.frame_count, n);
            EXPECT_EQ(f.vo.order_list, nullptr);
            continue;
        }
        ASSERT_EQ(f.vo.repeat_control, 1);
        EXPECT_EQ(order_pairs(f.vo), c.pairs);
        EXPECT_EQ(f.vo.frame_count, c.pairs.size());
        // The bitwise or is 0 just when both halves are, so one comparison covers the pair. These
        // zero entries bound the list at slot 0 and after the last frame.
        EXPECT_EQ(f.vo.order_list[0].top | f.vo.order_list[0].bottom, 0u);
        EXPECT_EQ(f.vo.order_list[c.pairs.size() + 1].top | f.vo.order_list[c.pairs.size() + 1].bottom, 0u);
        EXPECT_NE(f.vo.cached_frames[0], nullptr);
        EXPECT_NE(f.vo.cached_frames[1], nullptr);
        // One field of PTS step 2 when the first picture starts with the field put second.
        EXPECT_EQ(f.vo.lone_field_shift, c.dominance == 2 && c.repeat_field[0].second == 1 ? 2 : 0);
    }
}

// Progressive pictures of unknown field order, and frames repeated whole, keep their fields
// unknown: only three-field pictures need a field order to weave.
TEST(RepeatControl, UnknownFieldsStayUnknownWithoutThreeFieldPictures)
{
    for (int32_t repeat : {1, 3}) {
        reader_fixture f;
        f.reader.time_base = {1, 50};
        f.reader.codec_id = AV_CODEC_ID_MPEG2VIDEO;
        f.reader.seek_base = TS_PTS_USABLE;
        // The middle frame is the one that varies: repeat 3 shows it twice, which turns repeat
        // control on, while repeat 1 leaves nothing to repeat.
        f.set_list(std::vector<video_frame_entry_t>{field_entry(0, 1, 0), field_entry(2, repeat, 0),
                                                    field_entry(4, 1, 0)});
        f.opt.repeat = 1;
        setup_repeat_control(&f.reader, &f.vo, &f.opt);
        EXPECT_EQ(f.vo.repeat_control, repeat == 3 ? 1 : 0);
        for (uint32_t k = 1; k <= 3; k++)
            EXPECT_EQ(f.reader.frame_list.video[k].field, 0) << "repeat " << repeat << " frame " << k;
    }
}

TEST(RepeatControl, LoneFieldShiftMovesTheAudioGap)
{
    reader_fixture v, a;
    v.reader.time_base = {1, 1000};
    v.reader.seek_base = TS_PTS_USABLE;
    v.reader.codec_id = AV_CODEC_ID_H264;
    v.set_list(std::vector<video_frame_entry_t>{field_entry(0, 0, 1), field_entry(20, 0, 2), field_entry(40, 0, 1),
                                                field_entry(60, 0, 2)});
    // Asks for the bottom field first although the first entry is a top field. That field then
    // stands alone and moves the output by one field, here 20 ticks.
    v.opt.dominance = 2;
    setup_repeat_control(&v.reader, &v.vo, &v.opt);
    ASSERT_EQ(v.vo.repeat_control, 1);
    ASSERT_EQ(v.vo.lone_field_shift, 20);
    a.reader.time_base = {1, 1000};
    a.reader.seek_base = TS_PTS_USABLE;
    audio_frame_entry_t e{};
    e.pts = e.dts = 100;
    a.set_list(std::vector<audio_frame_entry_t>{e});
    // Audio at 100 ms is 4800 samples at 48000 Hz, and the 20 ms shift of the lone field adds 960.
    EXPECT_EQ(compute_av_start_gap(&v.reader, &v.vo, &a.reader, 48000), 4800 + 960);
}

TEST(RepeatControl, ConstantRateFrameCount)
{
    // frame_count is the number of output frames. Where the rate cannot be used, it must stay at
    // the 50 frames of the list.
    struct cfr_case {
        AVRational tb;
        int64_t duration;
        int32_t seek_base;
        uint32_t num, den;
        int32_t constant_rate;
        uint32_t frame_count;
    };
    // 25600 ticks of 1/12800 s are 2 s, so 24 fps gives 48 frames. In the last row the duration
    // times 1000 is far beyond the 32-bit count, and the rate must be refused rather than cut down
    // to fit.
    std::vector<cfr_case> cases = {
        {{1, 12800}, 25600, TS_PTS_USABLE, 30000, 1001, 1, 60}, // 2 s at 29.97 fps: 59.94 -> 60
        {{1, 12800}, 25600, TS_PTS_USABLE, 24, 1, 1, 48},
        {{1, 12800}, 0, TS_PTS_USABLE, 24, 1, 0, 50},           // no duration
        {{1, 12800}, 25600, 0, 24, 1, 0, 50},                   // no timestamps
        {{0, 0}, 25600, TS_PTS_USABLE, 24, 1, 0, 50},           // broken time base
        {{1, -5}, 25600, TS_PTS_USABLE, 24, 1, 0, 50},
        {{1, 12800}, 25600, TS_PTS_USABLE, 24, 0, 0, 50},       // zero rate denominator
        {{1, 1}, INT64_MAX, TS_PTS_USABLE, 1000, 1, 0, 50},     // count does not fit
    };
    for (const auto &c : cases) {
        reader_fixture f;
        f.reader.time_base = c.tb;
        f.reader.seek_base = c.seek_base;
        std::vector<video_frame_entry_t> frames;
        for (int i = 0; i < 50; i++)
            frames.push_back(field_entry(i * 512, 1, 1));
        f.set_list(frames);
        f.reader.video.stream_duration = c.duration;
        f.opt.constant_rate = 1;
        f.opt.constant_rate_num = c.num;
        f.opt.constant_rate_den = c.den;
        // Switched on beforehand so that the check at the end can see it being switched off.
        f.opt.repeat = 1;
        setup_repeat_control(&f.reader, &f.vo, &f.opt);
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den) + " tb " + std::to_string(c.tb.den));
        EXPECT_EQ(f.vo.constant_rate, c.constant_rate);
        EXPECT_EQ(f.vo.frame_count, c.frame_count);
        EXPECT_EQ(f.vo.repeat_control, 0);
        // This also holds for rows where the rate is refused for another reason, such as a zero
        // denominator. The row without usable timestamps makes no claim about the option.
        if (c.seek_base) {
            EXPECT_EQ(f.opt.repeat, 0); // a constant rate switches repeat flags off
        }
    }
}

// Any mixture of fields and repeat counts gives an order list that names only frames of the
// list, with its zero pairs in place, or no repeat control at all.
TEST(RepeatControl, ArbitraryFieldsNeverNameFramesOutsideTheList)
{
    // The fixed seed repeats the same rounds on each run of a build, so the round number in a
    // failure message is enough to find the case again.
    std::mt19937 rng(12345);
    // Zero is listed three times, so about a third of the frames are single fields, which gives
    // the pairing many chances to meet lone or mismatched ones. -1 is there as a value that is no
    // valid count.
    const int32_t repeats[] = {-1, 0, 0, 0, 1, 2, 3, 5, 7};
    for (int round = 0; round < 3000; round++) {
        uint32_t n = 1 + rng() % 12;
        std::vector<video_frame_entry_t> frames;
        for (uint32_t i = 0; i < n; i++)
            frames.push_back(field_entry(static_cast<int64_t>(rng() % 5) * 10, repeats[rng() % 9], static_cast<int32_t>(rng() % 3)));
        reader_fixture f;
        f.reader.time_base = {1, 1000};
        f.reader.seek_base = TS_PTS_USABLE;
        f.reader.codec_id = rng() % 2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_H264;
        f.set_list(frames);
        f.opt.repeat = static_cast<int32_t>(rng() % 2);
        f.opt.dominance = static_cast<int32_t>(rng() % 4);
        setup_repeat_control(&f.reader, &f.vo, &f.opt);
        if (!f.vo.repeat_control) {
            ASSERT_EQ(f.vo.frame_count, n);
            continue;
        }
        ASSERT_EQ(f.vo.frame_count, f.vo.order_count);
        ASSERT_GE(f.vo.order_count, 1u);
        // Both halves must name a real slot: 0 or n + 1 would point at one of the zero entries
        // that frame the list.
        for (uint32_t i = 1; i <= f.vo.order_count; i++) {
            ASSERT_GE(f.vo.order_list[i].top, 1u) << "round " << round;
            ASSERT_LE(f.vo.order_list[i].top, n);
            ASSERT_GE(f.vo.order_list[i].bottom, 1u);
            ASSERT_LE(f.vo.order_list[i].bottom, n);
        }
        ASSERT_EQ(f.vo.order_list[f.vo.order_count + 1].top, 0u);
        ASSERT_EQ(f.vo.order_list[f.vo.order_count + 1].bottom, 0u);
    }
}

// Invisible frames.
TEST(InvisibleFrames, HiddenFramesAreLeftOutOfTheOrderList)
{
    // stated is the count of hidden frames handed to the function and may disagree with the flags
    // on purpose. repeat_already stands for a video output that already has repeat control.
    struct hidden_case {
        const char *what;
        uint32_t n;
        std::vector<uint32_t> hidden; // list positions
        uint32_t stated;              // invisible count given
        int32_t constant_rate;
        bool repeat_already;
        int32_t repeat_control;
        uint32_t frame_count;
    };
    // Where the stated count matches the flags, the hidden frames drop out: 100 - 3 = 97. A wrong
    // count, a count above the list and a list with nothing visible are refused, and the output
    // then keeps all its frames.
    std::vector<hidden_case> cases = {
        {"3 of 100 hidden", 100, {5, 50, 100}, 3, 0, false, 1, 97},
        {"count disagrees with the flags", 100, {5, 50, 100}, 4, 0, false, 0, 100},
        {"count above the list", 2, {1}, 3, 0, false, 0, 2},
        {"every frame hidden", 3, {1, 2, 3}, 3, 0, false, 0, 3},
        {"none", 10, {}, 0, 0, false, 0, 10},
        {"repeat control already on", 10, {2}, 1, 0, true, 1, 7},
        {"constant rate", 6, {1, 3, 4}, 3, 1, false, 1, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reader_fixture f;
        f.reader.time_base = {1, 1000};
        std::vector<video_frame_entry_t> frames;
        for (uint32_t i = 1; i <= c.n; i++) {
            frames.push_back(video_entry(i * 40, i * 40, -1, false));
            if (std::count(c.hidden.begin(), c.hidden.end(), i))
                frames.back().flags |= VFRAME_HIDDEN;
        }
        f.set_list(frames);
        // 77 has no relation to the list length, so the check below shows that at a constant rate
        // the frame count is left as it was.
        f.vo.frame_count = c.constant_rate ? 77 : c.n;
        f.vo.constant_rate = c.constant_rate;
        // An order list already in use must not be replaced: both the flag and the count of 7 have
        // to come through unchanged.
        if (c.repeat_already) {
            f.vo.repeat_control = 1;
            f.vo.frame_count = 7;
        }
        setup_invisible_frame_control(&f.reader, &f.vo, c.stated);
        EXPECT_EQ(f.vo.repeat_control, c.repeat_control);
        EXPECT_EQ(f.vo.frame_count, c.frame_count);
        if (c.repeat_already)
            continue;
        if (!c.repeat_control) {
            EXPECT_EQ(f.vo.order_list, nullptr);
            EXPECT_EQ(f.vo.order_count, 0u);
            // With a stated count of 0 there is nothing to do, which is not a failure, so the
            // message is asked for just in the refused rows.
            if (c.stated) {
                EXPECT_TRUE(logged(f.log, "Failed to create invisible frame control."));
            }
            continue;
        }
        // Every output frame names one visible frame twice, in order; a zero pair follows.
        std::vector<uint32_t> named;
        for (uint32_t i = 1; i <= f.vo.order_count; i++) {
            ASSERT_EQ(f.vo.order_list[i].top, f.vo.order_list[i].bottom);
            named.push_back(f.vo.order_list[i].top);
        }
        EXPECT_EQ(f.vo.order_list[f.vo.order_count + 1].top, 0u);
        std::vector<uint32_t> expected;
        uint32_t last_visible = 0;
        // Without a constant rate the list holds just the visible frames. With one it has an entry
        // per list position, and a hidden frame is replaced by the last visible one before it. For
        // six frames with 1, 3 and 4 hidden this first gives 0, 2, 2, 2, 5, 6.
        for (uint32_t i = 1; i <= c.n; i++) {
            bool hidden = std::count(c.hidden.begin(), c.hidden.end(), i) != 0;
            if (!hidden)
                last_visible = i;
            if (c.constant_rate)
                expected.push_back(last_visible); // the frame on screen at list position i
            else if (!hidden)
                expected.push_back(i);
        }
        // Position 1 comes before any visible frame and still holds 0. It takes the first visible
        // frame, which is 2 in the one constant-rate row, so the list becomes 2, 2, 2, 2, 5, 6. A
        // new row with another first visible frame needs a different value here.
        if (c.constant_rate)
            std::replace(expected.begin(), expected.end(), 0u, 2u); // before any: the first visible
        EXPECT_EQ(named, expected);
    }
}
