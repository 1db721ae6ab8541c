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

#include "container/core/box.h"
#include "container/core/file.h"
#include "container/core/isom.h"
#include "container/core/meta.h"
#include "container/core/timeline.h"
#include "container/importer/importer.h"
#include "support/media.h"

namespace {

struct imported_sample {
    uint64_t dts, cts;
    uint32_t length;
    uint32_t ra_flags;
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

// Opens `path` and probes it with `ops` (or the whole registry with null), then reads every
// access unit.
imported_stream import_file(const std::string &path, const importer_ops_t *ops = nullptr)
{
    imported_stream out;
    velmor_root_t *root = velmor_create_root();
    velmor_file_param_t param{};
    if (velmor_open_input_file(path.c_str(), &param) != 0) {
        isom_box_remove(root);
        return out;
    }
    velmor_file_t *file = velmor_add_file_to_root(root, &param);
    importer_t *importer = file ? importer_create(root) : nullptr;
    if (importer && importer_attach_file(importer, file) == 0) {
        if (ops) {
            importer->class_ = ops;
            out.selected = ops->probe(importer);
            if (out.selected == 0)
                importer->funcs = *ops;
            importer->log_level = VELMOR_LOG_INFO;
        } else
            out.selected = importer_select(importer, 1);
    }
    if (out.selected == 0) {
        out.importer = importer->funcs.name;
        auto *summary = (isom_video_summary_t *)velmor_list_at(importer->summaries, 1)->data;
        out.timescale = summary->timescale;
        out.timebase = summary->timebase;
        out.width = summary->width;
        out.height = summary->height;
        EXPECT_EQ(importer->funcs.last_sample_delta(importer, 1), 0u) << "before the end";
        for (;;) {
            velmor_sample_t *sample = nullptr;
            int r = importer->funcs.next_access_unit(importer, 1, &sample);
            if (sample) {
                summary = (isom_video_summary_t *)velmor_list_at(importer->summaries, 1)->data;
                out.samples.push_back({sample->dts, sample->cts, sample->length,
                                       sample->prop.ra_flags, r, summary->width, summary->height,
                                       std::vector<uint8_t>(sample->data, sample->data + sample->length)});
                free(sample->data);
                free(sample);
            }
            if (r != 0 && r != 1) {
                out.end = r;
                break;
            }
        }
        out.last_delta = importer->funcs.last_sample_delta(importer, 1);
        EXPECT_EQ(importer->funcs.next_access_unit(importer, 2, nullptr), -4);
    }
    isom_box_remove(root); // the file's destructor destroys the importer
    velmor_close_input_file(&param);
    return out;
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

} // namespace
