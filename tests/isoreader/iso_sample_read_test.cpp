// Opening files with the ISO-media reader, selecting tracks, reading samples into packets and
// the decoder configuration over a track's descriptions, checked against ffprobe and ffmpeg.
#include "iso_fixture.h"

#include "container/core/timeline/timeline.h"
#include "reader/decode.h"
#include "reader/lavf_fixture.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace velmo_test;

namespace {

// Packs the first four characters of s in their order and checks no length, so s must have at
// least four. Callers pass four-letter literals or a brand whose size was asserted first.
uint32_t fourcc(const char *s)
{
    return VELMOR_4CC(s[0], s[1], s[2], s[3]);
}

TEST(IsoSampleRead, OpeningReportsBrandsAndFailuresClearly)
{
    struct case_t {
        const char *file;
        bool opens; // false: the open fails with `error`
        const char *error;
    } cases[] = {
        {"h264.mp4", true, ""},
        {"iso.mov", true, ""},
        {"iso.3gp", true, ""},
        {"iso_frag.mp4", true, ""},
        {"h264.mkv", false, "[Fatal]: Failed to read an input file\n"},
        {"no-such-file.mp4", false, "[Fatal]: Failed to open an input file.\n"},
    };
    for (const case_t &c : cases) {
        // A new source for each case, so the log compared below holds only what this open wrote.
        iso_source_t src;
        const bool opened = src.open(media_path(c.file));
        // Compared before the assertion on the result, so that a wrong message is still reported
        // when that assertion ends the test.
        EXPECT_EQ(src.log.text, c.error) << c.file;
        ASSERT_EQ(opened, c.opens) << c.file;
        if (!opened) {
            // A failed open must leave no format context, whether the file is absent or is present
            // but of another container.
            EXPECT_EQ(src.format_ctx, nullptr) << c.file;
            continue;
        }
        auto rows = ffprobe_rows(media_path(c.file), "v:0", "format_tags", "major_brand");
        ASSERT_FALSE(rows.empty()) << c.file;
        // A brand shorter than four letters is padded with spaces, which must survive ffprobe's
        // output and its parsing, or fourcc would read past the text.
        ASSERT_EQ(rows[0][0].size(), 4u) << c.file;
        EXPECT_EQ(src.file_params.major_brand, fourcc(rows[0][0].c_str())) << c.file;
        EXPECT_GT(src.movie.number_of_tracks, 0u) << c.file;
        ASSERT_NE(src.format_ctx, nullptr) << c.file;
    }
}

// Number 0 takes the first track of the handler. Any other number counts over tracks of every
// kind: in h264.mp4 the audio track is number 2, not 1, so asking for video track 2 finds a track
// of the wrong kind, while 9 finds none, and the two failures have different messages.
TEST(IsoSampleRead, TrackSelectionByHandlerAndNumber)
{
    const uint32_t vide = fourcc("vide"), soun = fourcc("soun");
    struct case_t {
        const char *file;
        uint32_t handler;
        uint32_t number;
        uint32_t track_id; // 0: fails with `error`
        const char *error;
    } cases[] = {
        {"h264.mp4", vide, 0, 1, ""},
        {"h264.mp4", soun, 0, 2, ""},
        {"h264.mp4", soun, 2, 2, ""},
        {"h264.mp4", vide, 2, 0, "[Fatal]: the track you specified is not video track.\n"},
        {"h264.mp4", vide, 9, 0, "[Fatal]: Failed to find video track 9.\n"},
        {"h264.mp4", soun, 9, 0, "[Fatal]: Failed to find audio track 9.\n"},
        {"aac.m4a", vide, 0, 0, "[Fatal]: Failed to find the first video track.\n"},
        {"iso.mov", soun, 3, 3, ""},
    };
    for (const case_t &c : cases) {
        iso_source_t src;
        ASSERT_TRUE(src.open(media_path(c.file))) << c.file << src.log.text;
        EXPECT_EQ(iso_select_track(src.root, c.handler, c.number, &src.log.sink), c.track_id)
            << c.file << " " << c.number;
        EXPECT_EQ(src.log.text, c.error) << c.file << " " << c.number;
        // On failure this looks up id 0, which must have no timeline; on success the chosen
        // track's timeline must be available by its id.
        isom_timeline_t *timeline = isom_find_timeline(src.root, c.track_id);
        EXPECT_EQ(timeline != nullptr, c.track_id != 0) << c.file << " " << c.number;
    }
}

// ffprobe's video packets (pts, dts, size, flags) read with the edit list ignored.
std::vector<std::vector<std::string>> packets_without_edits(const std::string &path)
{
    std::istringstream lines(run_capture(
        "ffprobe -v error -ignore_editlist 1 -select_streams v:0 -show_entries "
        "packet=pts,dts,size,flags -of csv=p=0 " + shell_quote(path)));
    std::vector<std::vector<std::string>> rows;
    std::string line, field;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        while (std::getline(in, field, ','))
            fields.push_back(field);
        // A line without exactly four fields is dropped. A trailing comma adds no field, because
        // getline finds nothing after it. A packet lost here would show up as a count mismatch in
        // the caller.
        if (fields.size() == 4)
            rows.push_back(fields);
    }
    return rows;
}

// Every sample of the video track, read through the reader, against ffprobe's packets of the
// same file without the edit list.
TEST(IsoSampleRead, SamplesEqualFfprobePacketsAndTheDecoderKnowsThePicture)
{
    for (const char *file : {"h264.mp4", "hevc.mp4", "iso.mov", "iso.3gp", "iso_frag.mp4",
                             "iso_frag_moof.mp4", "iso_negcts.mp4", "av1_svt.mp4"}) {
        iso_video_source_t src;
        ASSERT_EQ(src.open_video(media_path(file)), 0) << file << src.log.text;
        iso_decoder_config_t &config = src.reader->config;
        const std::string path = media_path(file);
        auto stream = ffprobe_rows(path, "v:0", "stream", "width,height");
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(config.max_width, std::stoi(stream[0][0])) << file;
        EXPECT_EQ(config.max_height, std::stoi(stream[0][1])) << file;
        EXPECT_EQ(config.active_index, 1u) << file;
        EXPECT_EQ(config.error, 0) << file;

        auto packets = packets_without_edits(path);
        // Asserted before the loop, since packets is indexed by sample number there.
        ASSERT_EQ(packets.size(), src.reader->sample_count) << file;
        // Sample numbers start at 1 and ffprobe's rows at 0, hence n - 1 below.
        for (uint32_t n = 1; n <= src.reader->sample_count; n++) {
            AVPacket pkt;
            ASSERT_EQ(iso_read_sample(src.root, src.reader->track_id, n, &config, &pkt), 0);
            const auto &p = packets[n - 1];
            // ffmpeg moves the decoding times of a track with negative offsets back by the
            // largest of them; the timeline keeps them from 0.
            const int64_t origin = std::stoll(packets[0][1]);
            EXPECT_EQ(pkt.pts, std::stoll(p[0])) << file << " sample " << n;
            // Only the decoding time is shifted: if the first dts is -1024, a packet at -512 must
            // read as 512, while its pts is compared as it stands.
            EXPECT_EQ(pkt.dts, std::stoll(p[1]) - origin) << file << " sample " << n;
            EXPECT_EQ(pkt.size, std::stoi(p[2])) << file << " sample " << n;
            // Any flag at all counts as the keyframe mark, so a flag set on a packet without K
            // fails too.
            EXPECT_EQ(pkt.flags != 0, p[3].find('K') != std::string::npos) << file << " sample " << n;
            // The packet points into the configuration's own buffer and holds no copy, so its
            // bytes should not be relied on after the next read.
            EXPECT_EQ(pkt.data, config.input_buffer);
        }
        AVPacket pkt;
        // One past the last sample is the end of the stream and not an error: the result is 1
        // instead of 0, the packet is empty, and the log checked below stays empty.
        EXPECT_EQ(iso_read_sample(src.root, src.reader->track_id, src.reader->sample_count + 1,
                                  &config, &pkt), 1) << file;
        EXPECT_EQ(pkt.size, 0);
        EXPECT_EQ(src.log.text, "") << file;
    }
}

} // namespace
