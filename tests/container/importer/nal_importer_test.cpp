// The H.264 and HEVC importers over raw Annex B streams made by ffmpeg: each access unit
// (count, payload size, duration, decoding time, key flag) equals ffprobe's packets of the
// raw stream, the composition times equal those of the same stream in ffmpeg's MP4, a change
// of parameter sets brings a new summary at the picture that uses it, and damaged or foreign
// input is refused or read to its last whole picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/core/box/box.h"
#include "container/codecs/summary.h"
#include "container/core/box/file_record.h"
#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"
#include "importer_fixture.h"
#include "support/media.h"

namespace {

struct imported_sample {
    uint64_t dts, cts;
    uint32_t length;
    uint32_t ra_flags;
    uint8_t leading;
    int result; // 1: the first access unit of a new summary
    uint32_t width, height; // of summary 1 after the call
    std::vector<uint8_t> data;
};

struct imported_stream {
    int selected = -100;  // the probe's result
    std::string importer; // the selected importer's name
    uint32_t timescale = 0, timebase = 0, width = 0, height = 0;
    std::vector<imported_sample> samples;
    int end = 0; // the result that ended the import pass
    uint32_t last_delta = 0;
};

// Probes `a` with `ops` (or the whole registry with null), then reads every access unit.
imported_stream import_all(attached_importer &a, const importer_ops_t *ops = nullptr)
{
    imported_stream out;
    if (!a.importer)
        return out;
    out.selected = ops ? a.probe(*ops) : a.select();
    if (out.selected != 0)
        return out;
    importer_t *importer = a.importer;
    out.importer = importer->funcs.name;
    auto *summary = (isom_video_summary_t *)velmor_list_at(importer->summaries, 1)->data;
    out.timescale = summary->timescale;
    out.timebase = summary->timebase;
    out.width = summary->width;
    out.height = summary->height;
    EXPECT_EQ(a.last_delta(), 0u) << "before the end";
    for (;;) {
        velmor_sample_t *sample = nullptr;
        int r = a.next(&sample);
        if (sample) {
            summary = (isom_video_summary_t *)velmor_list_at(importer->summaries, 1)->data;
            out.samples.push_back({sample->dts, sample->cts, sample->length, sample->prop.ra_flags,
                                   sample->prop.leading, r, summary->width, summary->height,
                                   std::vector<uint8_t>(sample->data, sample->data + sample->length)});
            free_sample(sample);
        }
        if (r != 0 && r != 1) {
            out.end = r;
            break;
        }
    }
    out.last_delta = a.last_delta();
    velmor_sample_t *none = nullptr;
    EXPECT_EQ(importer->funcs.next_access_unit(importer, 2, &none), -4);
    EXPECT_EQ(a.next(&none), out.end) << "the end stays";
    return out;
}

imported_stream import_file(const std::string &path, const importer_ops_t *ops = nullptr)
{
    attached_importer a(path);
    return import_all(a, ops);
}

imported_stream import_bytes(const std::vector<uint8_t> &bytes, const importer_ops_t *ops)
{
    attached_importer a(bytes);
    return import_all(a, ops);
}

int64_t field(const std::vector<std::string> &row, size_t i)
{
    return i < row.size() && row[i] != "N/A" ? strtoll(row[i].c_str(), nullptr, 10) : -1;
}

// What an access unit holds of a raw packet: each NAL unit but parameter sets, access unit
// delimiters and filler, behind a 4-byte length.
uint32_t length_prefixed_size(const std::vector<uint8_t> &raw, size_t pos, size_t size, bool hevc)
{
    size_t end = std::min(pos + size, raw.size());
    std::vector<std::pair<size_t, size_t>> units; // payload start, start-code start
    for (size_t i = pos; i + 3 <= end; i++)
        if (raw[i] == 0 && raw[i + 1] == 0 && raw[i + 2] == 1) {
            units.push_back({i + 3, i});
            i += 2;
        }
    uint32_t total = 0;
    for (size_t u = 0; u < units.size(); u++) {
        size_t b = units[u].first;
        size_t e = u + 1 < units.size() ? units[u + 1].second : end;
        while (e > b && raw[e - 1] == 0)
            e--; // zero bytes before the next start code
        unsigned type = hevc ? (raw[b] >> 1) & 0x3F : raw[b] & 0x1F;
        bool dropped = hevc ? (type >= 32 && type <= 35) || type == 38
                            : type == 7 || type == 8 || type == 9 || type == 12 || type == 13;
        if (!dropped)
            total += 4 + (uint32_t)(e - b);
    }
    return total;
}

// The type of the first slice NAL unit of an access unit (4-byte lengths).
unsigned first_slice_type(const std::vector<uint8_t> &au, bool hevc)
{
    for (size_t i = 0; i + 5 <= au.size();) {
        size_t n = (size_t)au[i] << 24 | (size_t)au[i + 1] << 16 | (size_t)au[i + 2] << 8 | au[i + 3];
        unsigned type = hevc ? (au[i + 4] >> 1) & 0x3F : au[i + 4] & 0x1F;
        if (hevc ? type <= 21 : type >= 1 && type <= 5)
            return type;
        i += 4 + n;
    }
    return 99;
}

// The random-access flags a picture gets by its first slice: IDR (and BLA without leading
// RASL pictures) a closed sync point, CRA and BLA_W_LP an open one; an H.264 I picture with a
// recovery point (all ffprobe's other key frames here) a partial sync point.
uint32_t expected_ra_flags(unsigned slice_type, bool hevc, bool key)
{
    if (hevc) {
        if (slice_type >= 17 && slice_type <= 20)
            return VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC | VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_CLOSED_RAP;
        if (slice_type == 16 || slice_type == 21)
            return VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC | VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP;
        return 0;
    }
    if (slice_type == 5)
        return VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
    return key ? (uint32_t)VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PARTIAL_SYNC : 0;
}

struct stream_case {
    const char *name;
    const char *importer;
    const char *mp4; // the same stream in ffmpeg's MP4, or null
    // HEVC field pictures: a field lasts half the clock tick that ffmpeg gives each picture
    // (and the pictures without picture timing a whole one), so only sizes and flags compare.
    bool times = true;
};

class nal_importer_oracle : public ::testing::TestWithParam<stream_case> {};

TEST_P(nal_importer_oracle, access_units_equal_ffprobe_packets_and_mp4_times)
{
    const stream_case &c = GetParam();
    std::string path = velmo_test::media_path(c.name);
    bool hevc = std::string(c.importer) == "HEVC";
    imported_stream s = import_file(path);
    ASSERT_EQ(s.selected, 0);
    EXPECT_EQ(s.importer, c.importer);
    EXPECT_EQ(s.end, IMPORT_STATUS_END);
    ASSERT_GT(s.timescale, 0u);

    // Fields in ffprobe's order: duration, size, pos, flags.
    auto packets = velmo_test::ffprobe_rows(path, "v:0", "packet", "duration,size,pos,flags");
    auto tb = velmo_test::ffprobe_rows(path, "v:0", "stream", "time_base");
    ASSERT_FALSE(tb.empty());
    int64_t tb_num = 0, tb_den = 0;
    ASSERT_EQ(sscanf(tb[0][0].c_str(), "%ld/%ld", &tb_num, &tb_den), 2);
    auto raw = velmo_test::read_file(path);
    ASSERT_EQ(s.samples.size(), packets.size());
    // Times compare as exact rationals: ours in ticks of timebase/timescale seconds,
    // ffprobe's in its time base.
    int64_t probe_dts = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        const auto &p = packets[i];
        const imported_sample &a = s.samples[i];
        SCOPED_TRACE("access unit " + std::to_string(i));
        EXPECT_EQ(a.length, length_prefixed_size(raw, field(p, 2), field(p, 1), hevc));
        uint64_t duration = i + 1 < s.samples.size() ? s.samples[i + 1].dts - a.dts : s.last_delta;
        if (c.times) {
            EXPECT_EQ((int64_t)a.dts * s.timebase * tb_den, probe_dts * tb_num * s.timescale);
            EXPECT_EQ((int64_t)duration * s.timebase * tb_den, field(p, 0) * tb_num * s.timescale);
        }
        EXPECT_EQ(a.ra_flags != 0, p[3][0] == 'K') << "flags " << p[3];
        unsigned slice_type = first_slice_type(a.data, hevc);
        EXPECT_EQ(a.ra_flags, expected_ra_flags(slice_type, hevc, p[3][0] == 'K'));
        if (hevc && (slice_type == 6 || slice_type == 7)) {
            EXPECT_EQ(a.leading, 3) << "RADL";
        }
        if (hevc && (slice_type == 8 || slice_type == 9)) {
            EXPECT_EQ(a.leading, 1) << "RASL";
        }
        EXPECT_LE(a.dts, a.cts);
        probe_dts += field(p, 0);
    }
    if (!c.mp4 || !c.times)
        return;
    // ffmpeg's MP4 of the same stream, read without its edit list.
    std::string mp4 = velmo_test::media_path(c.mp4);
    std::string times = velmo_test::run_capture(
        "ffprobe -v error -ignore_editlist 1 -select_streams v:0 -show_entries packet=pts -of "
        "csv=p=0 " + velmo_test::shell_quote(mp4));
    auto mp4_tb = velmo_test::ffprobe_rows(mp4, "v:0", "stream", "time_base");
    ASSERT_FALSE(mp4_tb.empty());
    ASSERT_EQ(sscanf(mp4_tb[0][0].c_str(), "%ld/%ld", &tb_num, &tb_den), 2);
    std::vector<int64_t> pts;
    for (size_t b = 0, e; b < times.size(); b = e + 1) {
        e = times.find('\n', b);
        if (e == std::string::npos)
            e = times.size();
        if (e > b)
            pts.push_back(strtoll(times.c_str() + b, nullptr, 10));
    }
    ASSERT_EQ(pts.size(), s.samples.size());
    // The delay before the first picture is the encoder's choice, so presentation starts at
    // the earliest composition time on both sides.
    int64_t first_pts = *std::min_element(pts.begin(), pts.end());
    uint64_t first_cts = UINT64_MAX;
    for (auto &a : s.samples)
        first_cts = std::min(first_cts, a.cts);
    for (size_t i = 0; i < pts.size(); i++)
        EXPECT_EQ((int64_t)(s.samples[i].cts - first_cts) * s.timebase * tb_den,
                  (pts[i] - first_pts) * tb_num * s.timescale)
            << "access unit " << i;
}

INSTANTIATE_TEST_SUITE_P(
    streams, nal_importer_oracle,
    ::testing::Values(stream_case{"nal_avc_high.264", "H.264", "nal_avc_high.264.mp4"},
                      stream_case{"nal_avc_422p10.264", "H.264", "nal_avc_422p10.264.mp4"},
                      stream_case{"nal_avc_444_odd.264", "H.264", "nal_avc_444_odd.264.mp4"},
                      stream_case{"nal_avc_mbaff.264", "H.264", "nal_avc_mbaff.264.mp4"},
                      stream_case{"nal_avc_hrd.264", "H.264", "nal_avc_hrd.264.mp4"},
                      stream_case{"nal_avc_opengop.264", "H.264", "nal_avc_opengop.264.mp4"},
                      stream_case{"nal_avc_baseline.264", "H.264", "nal_avc_baseline.264.mp4"},
                      stream_case{"nal_avc_changes.264", "H.264", nullptr},
                      stream_case{"nal_hevc_main.265", "HEVC", "nal_hevc_main.265.mp4"},
                      stream_case{"nal_hevc_422p10.265", "HEVC", "nal_hevc_422p10.265.mp4"},
                      stream_case{"nal_hevc_444_odd.265", "HEVC", "nal_hevc_444_odd.265.mp4"},
                      stream_case{"nal_hevc_opengop.265", "HEVC", "nal_hevc_opengop.265.mp4"},
                      stream_case{"nal_hevc_fields.265", "HEVC", "nal_hevc_fields.265.mp4", false},
                      stream_case{"nal_hevc_hrd.265", "HEVC", "nal_hevc_hrd.265.mp4"},
                      stream_case{"nal_hevc_changes.265", "HEVC", nullptr}),
    [](const ::testing::TestParamInfo<stream_case> &info) {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

// The size and profile change twice in a row (a one-picture stream between two others):
// each picture carries the summary of its own parameter sets, the first of each new set
// returned with 1, and the summary follows ffprobe's decoded size.
TEST(nal_importer, parameter_set_changes_bring_new_summaries)
{
    for (const char *name : {"nal_avc_changes.264", "nal_hevc_changes.265"}) {
        SCOPED_TRACE(name);
        std::string path = velmo_test::media_path(name);
        imported_stream s = import_file(path);
        ASSERT_EQ(s.selected, 0);
        std::vector<std::vector<std::string>> frames;
        for (auto &row : velmo_test::ffprobe_rows(path, "v:0", "frame", "width,height"))
            if (row.size() >= 2 && !row[0].empty()) // side-data sections print blank rows
                frames.push_back({row[0], row[1]});
        ASSERT_EQ(frames.size(), s.samples.size());
        int changes = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            const imported_sample &a = s.samples[i];
            EXPECT_EQ(a.width, (uint32_t)field(frames[i], 0)) << i;
            EXPECT_EQ(a.height, (uint32_t)field(frames[i], 1)) << i;
            bool changed = i > 0 && frames[i] != frames[i - 1];
            EXPECT_EQ(a.result, changed ? 1 : 0) << i;
            changes += a.result;
        }
        EXPECT_EQ(changes, 2);
    }
}

std::vector<uint8_t> media_bytes(const char *name)
{
    return velmo_test::read_file(velmo_test::media_path(name));
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Offset of the start code of the n-th (from 0) NAL unit of `type` (H.264 numbering).
size_t h264_unit_offset(const std::vector<uint8_t> &raw, unsigned type, int n)
{
    for (size_t i = 0; i + 4 < raw.size(); i++)
        if (raw[i] == 0 && raw[i + 1] == 0 && raw[i + 2] == 1 && (raw[i + 3] & 0x1F) == type &&
            n-- == 0)
            return i > 0 && raw[i - 1] == 0 ? i - 1 : i;
    return raw.size();
}

std::vector<uint8_t> insert_at(std::vector<uint8_t> raw, size_t at, std::vector<uint8_t> bytes)
{
    raw.insert(raw.begin() + (std::ptrdiff_t)at, bytes.begin(), bytes.end());
    return raw;
}

// An HEVC prefix SEI of one user-data payload of `size` bytes.
std::vector<uint8_t> hevc_user_data_sei(size_t size)
{
    std::vector<uint8_t> sei = {0, 0, 0, 1, 0x4E, 0x01, 5};
    for (size_t left = size; ; left -= 255) {
        sei.push_back((uint8_t)(left >= 255 ? 255 : left));
        if (left < 255)
            break;
    }
    sei.insert(sei.end(), size, 0x11);
    sei.push_back(0x80);
    return sei;
}

// Offset of the start code of the first HEVC slice NAL unit.
size_t hevc_first_slice_offset(const std::vector<uint8_t> &raw)
{
    for (size_t i = 1; i + 4 < raw.size(); i++)
        if (raw[i] == 0 && raw[i + 1] == 0 && raw[i + 2] == 1 && ((raw[i + 3] >> 1) & 0x3F) <= 21)
            return i - 1;
    return raw.size();
}

// Damaged, foreign and borderline input: each probe refuses with its code, or accepts and
// delivers the pictures that are there; none crashes or loops.
TEST(nal_importer, hostile_input_is_refused_or_read_to_the_last_picture)
{
    auto avc = media_bytes("nal_avc_high.264");
    auto hevc = media_bytes("nal_hevc_main.265");
    auto hrd = media_bytes("nal_avc_hrd.264");
    size_t avc_units = import_bytes(avc, &h264_importer_ops).samples.size();
    size_t hevc_units = import_bytes(hevc, &hevc_importer_ops).samples.size();
    ASSERT_GT(avc_units, 10u);
    ASSERT_GT(hevc_units, 10u);
    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (uint8_t)(i * 7919 + 13);
    const std::vector<uint8_t> filler = {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF, 0x80};
    // A NAL unit with its forbidden bit set, between two pictures.
    const std::vector<uint8_t> forbidden = {0, 0, 0, 1, 0x81, 0x23, 0x45};
    struct hostile_case {
        const char *name;
        std::vector<uint8_t> bytes;
        const importer_ops_t *ops;
        int selected;
        size_t units; // when accepted
    };
    const hostile_case cases[] = {
        {"empty", {}, &h264_importer_ops, -3, 0},
        {"three bytes", {0, 0, 1}, &hevc_importer_ops, -3, 0},
        {"garbage", garbage, &h264_importer_ops, -3, 0},
        {"garbage as HEVC", garbage, &hevc_importer_ops, -3, 0},
        {"three-byte first start code", std::vector<uint8_t>(avc.begin() + 1, avc.end()),
         &h264_importer_ops, -3, 0},
        {"three-byte first start code HEVC", std::vector<uint8_t>(hevc.begin() + 1, hevc.end()),
         &hevc_importer_ops, -3, 0},
        // Prefix NAL units belong to the scalable extension, which is not read.
        {"prefix NAL unit", insert_at(avc, h264_unit_offset(avc, 1, 3), {0, 0, 0, 1, 0x6E, 0x80}),
         &h264_importer_ops, -3, 0},
        {"leading zero bytes", concat(std::vector<uint8_t>(5, 0), avc), &h264_importer_ops, 0,
         avc_units},
        {"leading zero bytes HEVC", concat(std::vector<uint8_t>(3, 0), hevc), &hevc_importer_ops, 0,
         hevc_units},
        {"parameter sets only", std::vector<uint8_t>(avc.begin(), avc.begin() + h264_unit_offset(avc, 6, 0)),
         &h264_importer_ops, -3, 0},
        {"HEVC read as H.264", hevc, &h264_importer_ops, -3, 0},
        {"H.264 read as HEVC", avc, &hevc_importer_ops, -3, 0},
        {"H.264 then HEVC", concat(avc, hevc), &h264_importer_ops, -3, 0},
        {"HEVC then H.264", concat(hevc, avc), &hevc_importer_ops, -3, 0},
        // Without a start code the garbage is the tail of the last NAL unit.
        {"garbage after the last picture", concat(avc, garbage), &h264_importer_ops, 0, avc_units},
        {"start code and garbage after the last picture",
         concat(avc, concat({0, 0, 0, 1, 0x81}, garbage)), &h264_importer_ops, -3, 0},
        {"forbidden unit between pictures", insert_at(avc, h264_unit_offset(avc, 1, 3), forbidden),
         &h264_importer_ops, -3, 0},
        {"filler without HRD", insert_at(avc, h264_unit_offset(avc, 1, 3), filler),
         &h264_importer_ops, 0, avc_units},
        {"filler with HRD", insert_at(hrd, h264_unit_offset(hrd, 1, 3), filler),
         &h264_importer_ops, -5, 0},
        // Parsed in the work buffer, which must first grow to hold it (past all three buffers).
        {"HEVC SEI larger than the work buffer",
         insert_at(hevc, hevc_first_slice_offset(hevc), hevc_user_data_sei(300000)),
         &hevc_importer_ops, 0, hevc_units},
        {"cut in a slice", std::vector<uint8_t>(avc.begin(), avc.begin() + h264_unit_offset(avc, 1, 5) + 40),
         &h264_importer_ops, 0, 7},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        imported_stream s = import_bytes(c.bytes, c.ops);
        EXPECT_EQ(s.selected, c.selected);
        if (s.selected != 0)
            continue;
        EXPECT_EQ(s.end, IMPORT_STATUS_END);
        EXPECT_EQ(s.samples.size(), c.units);
    }
}

// The import pass reads the input again: pictures the analysis did not see (here larger ones)
// are an error, not a copy past the samples' size.
TEST(nal_importer, input_changed_after_the_analysis_is_an_error)
{
    for (auto files : {std::make_pair("nal_avc_high.264", "nal_avc_mbaff.264"),
                       std::make_pair("nal_hevc_main.265", "nal_hevc_hrd.265")}) {
        SCOPED_TRACE(files.first);
        attached_importer a(media_bytes(files.first));
        ASSERT_EQ(a.probe(std::string(files.first).find("hevc") != std::string::npos
                              ? hevc_importer_ops
                              : h264_importer_ops),
                  0);
        a.source.data = media_bytes(files.second);
        velmor_sample_t *sample = nullptr;
        EXPECT_EQ(a.next(&sample), -1);
        free_sample(sample);
        EXPECT_EQ(a.importer->status, IMPORT_STATUS_ERROR);
        EXPECT_EQ(a.next(&sample), -1);
        EXPECT_EQ(sample, nullptr);
    }
}

} // namespace
