// Files made by ffmpeg opened through the importer registry: each track's timeline (decoding
// and composition time, size, position, sync flag) equals ffprobe's packets read without the
// edit list, and the random-access search agrees with ffprobe's key flags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "container/core/box/box.h"
#include "container/codecs/description/description.h"
#include "container/codecs/summary.h"
#include "container/core/file.h"
#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"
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
};
// iso.mov's track 2 is PCM, whose samples are counted one frame a packet (the test below).
// Decoding times are the sums of the sample durations; 'tfdt' is not consulted. The audio of
// iso_frag_each.mp4 has 'tfdt' jumps that its durations do not show, so only its video is
// compared; its fragment random-access table lists every fragment, key picture or not.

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
                      oracle_case{"iso_frag_moof.mp4", 3}, oracle_case{"iso_frag_each.mp4", 1},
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

// Each track's first sample description of a file read through the importer yields a summary
// of its kind whose codec and stream parameters are ffprobe's; a description past the last does
// not.
TEST(Summary, OfEntryOfEachTrackOfAReadFile)
{
    std::string path = velmo_test::media_path("iso_faststart.mp4");
    opened_file f(path);
    ASSERT_EQ(f.selected, 0);
    std::istringstream streams(velmo_test::run_capture(
        "ffprobe -v error -show_entries stream=codec_tag_string,width,height,sample_rate,channels "
        "-of csv=p=0 " + velmo_test::shell_quote(path)));
    // ffprobe's csv keeps the order of the stream section: codec tag, then the kind's fields.
    std::string video_line, audio_line;
    ASSERT_TRUE(std::getline(streams, video_line) && std::getline(streams, audio_line));
    char tag[8] = {};
    uint32_t width = 0, height = 0, rate = 0, channels = 0;
    ASSERT_EQ(sscanf(video_line.c_str(), "%7[^,],%u,%u", tag, &width, &height), 3) << video_line;
    EXPECT_STREQ(tag, "avc1");
    ASSERT_EQ(sscanf(audio_line.c_str(), "%7[^,],%u,%u", tag, &rate, &channels), 3) << audio_line;
    EXPECT_STREQ(tag, "mp4a");

    auto *video = (isom_video_summary_t *)velmor_summary_of_entry(f.root, 1, 1);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->summary_type, (uint32_t)VELMOR_SUMMARY_TYPE_VIDEO);
    EXPECT_EQ(video->codec_type.fourcc, VELMOR_4CC('a', 'v', 'c', '1'));
    EXPECT_EQ(video->width, width);
    EXPECT_EQ(video->height, height);
    EXPECT_GT(video->codec_specific->entry_count, 0u) << "the avcC record";
    velmor_free_summary(video);

    auto *audio = (isom_audio_summary_t *)velmor_summary_of_entry(f.root, 2, 1);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->summary_type, (uint32_t)VELMOR_SUMMARY_TYPE_AUDIO);
    EXPECT_EQ(audio->codec_type.fourcc, VELMOR_4CC('m', 'p', '4', 'a'));
    EXPECT_EQ(audio->frequency, rate);
    EXPECT_EQ(audio->channels, channels);
    EXPECT_EQ(audio->audio_object_type, 2u) << "AAC-LC";
    velmor_free_summary(audio);

    EXPECT_EQ(velmor_summary_of_entry(f.root, 1, 2), nullptr) << "one description only";
}

} // namespace
