// Files made by ffmpeg opened through the importer registry: each track's timeline (decoding
// and composition time, size, position, sync flag) equals ffprobe's packets read without the
// edit list, and the random-access search agrees with ffprobe's key flags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "container/core/box.h"
#include "container/core/file.h"
#include "container/core/isom.h"
#include "container/core/timeline.h"
#include "container/importer/importer.h"
#include "support/media.h"

namespace {

struct probe_packet {
    int64_t pts, dts;
    uint64_t size, pos;
    bool key;
};

std::vector<probe_packet> ffprobe_packets(const std::string &path, int stream)
{
    std::string out = velmo_test::run_capture(
        "ffprobe -v error -ignore_editlist 1 -select_streams " + std::to_string(stream) +
        " -show_entries packet=pts,dts,size,pos,flags -of csv=p=0 " +
        velmo_test::shell_quote(path));
    std::vector<probe_packet> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        probe_packet p{};
        char flags[8] = {};
        if (sscanf(line.c_str(), "%ld,%ld,%lu,%lu,%7s", &p.pts, &p.dts, &p.size, &p.pos, flags) ==
            5) {
            p.key = flags[0] == 'K';
            packets.push_back(p);
        }
    }
    return packets;
}

// A ROOT with one file opened through the registry.
struct opened_file {
    velmor_root_t *root = velmor_create_root();
    velmor_file_param_t param{};
    importer_t *importer = nullptr;
    int selected = -1;

    explicit opened_file(const std::string &path)
    {
        if (velmor_open_input_file(path.c_str(), &param) != 0)
            return;
        velmor_file_t *file = velmor_add_file_to_root(root, &param);
        importer = file ? importer_create(root) : nullptr;
        if (importer && importer_attach_file(importer, file) == 0)
            selected = importer_select(importer, 1);
    }
    ~opened_file()
    {
        isom_box_remove(root); // the file's destructor destroys the importer
        velmor_close_input_file(&param);
    }
    int build(uint32_t track_number)
    {
        return importer->funcs.build_timeline(importer, track_number);
    }
};

struct oracle_case {
    const char *name;
    uint32_t tracks; // bit n-1: track n is compared packet by packet
    // The fragment random-access table lists every fragment's first sample, and every
    // fragment holds one sample: each is a random access point, whatever ffprobe's key flag.
    bool tfra_lists_every_sample = false;
};
// iso.mov's track 2 is PCM, whose samples are counted one frame a packet (the test below).
// Decoding times are the sums of the sample durations; 'tfdt' is not consulted. The audio of
// iso_frag_each.mp4 has 'tfdt' jumps that its durations do not show, so only its video is
// compared.

class TimelineOracle : public ::testing::TestWithParam<oracle_case> {};

TEST_P(TimelineOracle, SamplesEqualFfprobePackets)
{
    const oracle_case &c = GetParam();
    std::string path = velmo_test::media_path(c.name);
    opened_file f(path);
    ASSERT_EQ(f.selected, 0);
    EXPECT_STREQ(f.importer->funcs.name, "ISOBMFF/QTFF");
    for (uint32_t track = 1; track <= 32; track++) {
        if (!(c.tracks & (1u << (track - 1))))
            continue;
        SCOPED_TRACE("track " + std::to_string(track));
        ASSERT_EQ(f.build(track), 0);
        uint32_t track_ID = velmor_track_id_at(f.root, track);
        isom_timeline_t *timeline = isom_find_timeline(f.root, track_ID);
        ASSERT_NE(timeline, nullptr);
        std::vector<probe_packet> packets = ffprobe_packets(path, (int)track - 1);
        if (c.tfra_lists_every_sample)
            for (probe_packet &p : packets)
                p.key = true;
        ASSERT_EQ(timeline->sample_count, packets.size());
        // ffmpeg moves decoding times back by the composition shift; composition times stay.
        const int64_t shift = timeline->ctd_shift;
        for (uint32_t n = 1; n <= timeline->sample_count; n++) {
            SCOPED_TRACE("sample " + std::to_string(n));
            velmor_sample_t s{};
            ASSERT_EQ(timeline->get_sample_info(timeline, n, &s), 0);
            const probe_packet &p = packets[n - 1];
            EXPECT_EQ((int64_t)s.dts - shift, p.dts);
            EXPECT_EQ((int64_t)s.cts, p.pts);
            EXPECT_EQ(s.length, p.size);
            EXPECT_EQ(s.pos, p.pos);
            EXPECT_EQ(s.index, 1u);
            EXPECT_EQ(s.prop.ra_flags != 0, p.key);
            // Random access: the nearest key packet at or before n, else after it.
            uint32_t rap = 0;
            int expected = -1;
            uint32_t expected_rap = 0;
            for (uint32_t i = n; i >= 1 && expected < 0; i--)
                if (packets[i - 1].key)
                    expected = 0, expected_rap = i;
            for (uint32_t i = n + 1; i <= packets.size() && expected < 0; i++)
                if (packets[i - 1].key)
                    expected = 0, expected_rap = i;
            ASSERT_EQ(isom_timeline_find_rap(timeline, n, &rap), expected);
            if (expected == 0) {
                EXPECT_EQ(rap, expected_rap);
            }
        }
        velmor_sample_t *last = timeline->get_sample(timeline, timeline->sample_count);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->length, packets.back().size);
        free(last->data);
        free(last);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TimelineOracle,
    ::testing::Values(oracle_case{"h264.mp4", 3}, oracle_case{"hevc.mp4", 1},
                      oracle_case{"iso_faststart.mp4", 3}, oracle_case{"iso_negcts.mp4", 1},
                      oracle_case{"iso_frag.mp4", 3}, oracle_case{"iso_dash.mp4", 3},
                      oracle_case{"iso_frag_moof.mp4", 3}, oracle_case{"iso_frag_each.mp4", 1, true},
                      oracle_case{"iso.mov", 5}, oracle_case{"iso.3gp", 3},
                      oracle_case{"iso.m4a", 1}, oracle_case{"h264_cut.mp4", 1}),
    [](const ::testing::TestParamInfo<oracle_case> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return name;
    });

} // namespace

namespace {

// QuickTime PCM: one packet a frame, kept as runs of equal packets; the bytes and the time
// they cover equal ffprobe's packets (which hold many frames each).
TEST(LpcmTimeline, PacketsCoverFfprobesBytesAndTime)
{
    std::string path = velmo_test::media_path("iso.mov");
    opened_file f(path);
    ASSERT_EQ(f.selected, 0);
    ASSERT_EQ(f.build(2), 0);
    isom_timeline_t *timeline = isom_find_timeline(f.root, velmor_track_id_at(f.root, 2));
    ASSERT_NE(timeline, nullptr);
    EXPECT_EQ(timeline->info_list.entry_count, 0u);
    EXPECT_GT(timeline->bunch_list.entry_count, 0u);
    EXPECT_LT(timeline->bunch_list.entry_count, 100u);
    std::vector<probe_packet> packets = ffprobe_packets(path, 1);
    ASSERT_FALSE(packets.empty());
    uint64_t bytes = 0;
    for (const probe_packet &p : packets)
        bytes += p.size;
    EXPECT_EQ((uint64_t)timeline->sample_count * 4, bytes); // stereo, 16 bits
    EXPECT_EQ(timeline->media_duration, timeline->sample_count);
    velmor_sample_t first{};
    ASSERT_EQ(timeline->get_sample_info(timeline, 1, &first), 0);
    EXPECT_EQ(first.pos, packets[0].pos);
    // The first frame of every ffprobe packet lies where ffprobe says, at the time it says.
    for (const probe_packet &p : packets) {
        uint32_t n = (uint32_t)p.dts + 1;
        velmor_sample_t s{};
        ASSERT_EQ(timeline->get_sample_info(timeline, n, &s), 0);
        EXPECT_EQ(s.pos, p.pos);
        EXPECT_EQ((int64_t)s.dts, p.dts);
        EXPECT_EQ(s.length, 4u);
        EXPECT_EQ(s.prop.ra_flags, VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC);
    }
    velmor_sample_t *last = timeline->get_sample(timeline, timeline->sample_count);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->length, 4u);
    free(last->data);
    free(last);
    EXPECT_EQ(timeline->get_sample(timeline, timeline->sample_count + 1), nullptr);
    uint32_t rap = 0, flags = 0, leading = 9, distance = 9;
    ASSERT_EQ(velmor_find_closest_rap(f.root, timeline->track_ID, 1000, &rap, &flags, &leading,
                                      &distance),
              0);
    EXPECT_EQ(rap, 1000u);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(leading, 0u);
    EXPECT_EQ(distance, 0u);
    velmor_timestamp_list_t ts{};
    ASSERT_EQ(velmor_export_timestamps(f.root, timeline->track_ID, &ts), 0);
    ASSERT_EQ(ts.sample_count, timeline->sample_count);
    EXPECT_EQ(ts.timestamp[ts.sample_count - 1].dts, ts.sample_count - 1);
    free(ts.timestamp);
}

// Selection: the stream probes refuse and the ISO importer accepts; an unseekable input is
// probed by the ISO importer alone; a file of only 'ftyp' and 'free' is refused with -3.
TEST(ImporterRegistry, SelectsTheIsoImporterOrRefuses)
{
    opened_file f(velmo_test::media_path("iso_faststart.mp4"));
    ASSERT_EQ(f.selected, 0);
    EXPECT_STREQ(f.importer->funcs.name, "ISOBMFF/QTFF");
    EXPECT_EQ(f.importer->log_level, 3);
    EXPECT_EQ(f.importer->status, IMPORT_STATUS_OK);
    velmor_file_t *file = f.root->file;
    EXPECT_TRUE(file->mode & VELMOR_FILE_BOXES);
    EXPECT_EQ(file->importer, f.importer);
    EXPECT_EQ(isom_find_timeline(f.root, 1), nullptr);
    EXPECT_EQ(isom_build_timeline(f.root, 99), -3);

    std::string dir = velmo_test::make_scratch_dir("registry");
    std::string only_ftyp = dir + "/ftyp_free.mp4";
    const unsigned char boxes[] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                                   0, 0, 2,  0, 0,   0,   0,   8,   'f', 'r', 'e', 'e'};
    velmo_test::write_file(only_ftyp, boxes, sizeof boxes);
    opened_file refused(only_ftyp);
    EXPECT_EQ(refused.selected, -3);
    EXPECT_STREQ(refused.importer->class_->name, "importer");

    // Another ROOT's file cannot be attached.
    velmor_root_t *other = velmor_create_root();
    importer_t *importer = importer_create(other);
    ASSERT_NE(importer, nullptr);
    EXPECT_EQ(importer_attach_file(importer, file), -1);
    EXPECT_EQ(file->importer, f.importer);
    importer_destroy(importer);
    isom_box_remove(other);
}

} // namespace
