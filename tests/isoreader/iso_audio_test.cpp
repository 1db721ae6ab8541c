// The audio path's positions: a track's length at the output rate across a change of sample
// rate, the frame that holds a position with the decoded samples to drop before it, and the
// frames decoding starts early by.
#include "tests/isoreader/iso_fixture.h"
#include "tests/support/media.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace velmo_test;

namespace {

// aac.m4a (95 frames of 1024 at 48000 Hz, roll distance 1) with its first 40 frames moved to a
// second description at 44100 Hz.
struct rate_change_t : iso_audio_source_t {
    bool make()
    {
        if (open_audio(media_path("aac.m4a")) != 0 || reader->frame_count != 95)
            return false;
        iso_decoder_config_t &c = reader->config;
        auto *entries = static_cast<iso_description_entry_t *>(calloc(2, sizeof(iso_description_entry_t)));
        if (!entries)
            return false;
        entries[0] = c.entries[0];
        free(c.entries);
        c.entries = entries;
        c.entry_count = 2;
        entries[0].sample_rate = 44100;
        entries[0].frame_length = 1024;
        entries[1].sample_rate = 48000;
        entries[1].frame_length = 1024;
        isom_timeline_t *timeline = isom_find_timeline(root, reader->track_id);
        uint32_t n = 1;
        for (velmor_entry_t *e = timeline->info_list.head; e; e = e->next, n++)
            static_cast<isom_sample_info_t *>(e->data)->index = n <= 40 ? 1 : 2;
        return true;
    }
};

TEST(IsoAudio, CountsRunsAtTheOutputRate)
{
    iso_audio_source_t plain;
    ASSERT_EQ(plain.open_audio(media_path("aac.m4a")), 0) << plain.log.text;
    ASSERT_EQ(plain.reader->frame_count, 95u);
    ASSERT_EQ(plain.reader->media_timescale, 48000u);
    rate_change_t changed;
    ASSERT_TRUE(changed.make()) << changed.log.text;

    struct {
        iso_audio_reader_t *reader;
        int output_rate;
        uint64_t priming; // media timescale units
        uint64_t expected;
    } cases[] = {
        {plain.reader, 48000, 1024, 95 * 1024 - 1024},
        {plain.reader, 48000, 0, 95 * 1024},
        {plain.reader, 44100, 0, 89376},              // 97280 × 44100 / 48000
        {plain.reader, 44100, 1024, 88436},           // the 96256 samples after the priming
        {plain.reader, 48000, 200000, 0},             // more priming than audio
        {changed.reader, 48000, 0, 44583 + 55 * 1024}, // 40960 at 44100 Hz rounded up once
        {changed.reader, 48000, 1024, 44583 + 55 * 1024 - 1024},
        {changed.reader, 44100, 0, 40 * 1024 + 51744}, // 56320 at 48000 Hz
    };
    for (const auto &c : cases) {
        EXPECT_EQ(iso_count_pcm_samples(c.reader, c.output_rate, c.priming), c.expected)
            << c.output_rate << " " << c.priming;
        EXPECT_EQ(c.reader->pcm_count, c.expected);
    }
}

TEST(IsoAudio, StartFrameHoldsThePositionLessItsPreroll)
{
    rate_change_t changed;
    ASSERT_TRUE(changed.make()) << changed.log.text;
    // At 48000 Hz out, the 44100 Hz run of 40 frames gives 44583 samples. Within it the
    // resampler restarts where both grids meet (every 147 decoded, 160 output samples), two
    // periods before the one holding the position.
    struct {
        uint64_t position;
        uint32_t frame;
        uint64_t discard;        // decoded samples, at the frame's own rate
        uint64_t output_discard; // resampled samples
    } cases[] = {
        {0, 1, 0, 0},                 // the first frame has nothing before it
        {1023, 1, 588, 383},          // from decoded sample 4 × 147, output 4 × 160
        {2000, 1, 446 + 1024, 400},   // 1470 lies in frame 2; one frame of roll before it
        {44582, 39, 636 + 1024, 422}, // the last sample of the run: from 276 × 147 in frame 40
        {44583, 40, 1024, 0},         // the first of frame 41, the first at 48000 Hz
        {44583 + 1024, 41, 1024, 0},
        {44583 + 55 * 1024, 96, 0, 0}, // past the end
    };
    for (const auto &c : cases) {
        uint64_t discard = 12345, output_discard = 12345;
        EXPECT_EQ(iso_find_audio_start_frame(changed.reader, 48000, 0, c.position, &discard,
                                             &output_discard),
                  c.frame)
            << c.position;
        EXPECT_EQ(discard, c.discard) << c.position;
        EXPECT_EQ(output_discard, c.output_discard) << c.position;
    }
}

TEST(IsoAudio, PrerollFromDistanceGaplessPrimingOrWarmUp)
{
    struct {
        const char *file;
        int implicit;          // the priming came from gapless metadata
        uint64_t implicit_skip; // decoded samples
        uint32_t sample;
        uint32_t expected_sample;
        uint64_t expected_samples;
    } cases[] = {
        {"aac.m4a", 0, 0, 10, 9, 1024},          // its roll distance
        {"aac.m4a", 1, 2112, 10, 9, 1024},       // the distance wins over the priming
        {"aac.m4a", 0, 0, 1, 1, 0},
        {"iso_mp3.mp4", 1, 2112, 10, 8, 2304},   // 2112 spans two frames of 1152
        {"iso_mp3.mp4", 0, 2112, 20, 10, 11520}, // no distance: MP3 warms up over ten frames
        {"iso_mp3.mp4", 0, 0, 4, 1, 3456},       // as far as the track goes back
        {"iso_ac3.mp4", 0, 0, 5, 4, 1536},       // a lossy codec: one frame
        {"iso_alac.m4a", 0, 0, 5, 5, 0},         // lossless: none
    };
    for (const auto &c : cases) {
        iso_audio_source_t s;
        ASSERT_EQ(s.open_audio(media_path(c.file)), 0) << c.file << s.log.text;
        s.reader->implicit_preroll = c.implicit;
        uint32_t n = c.sample;
        EXPECT_EQ(iso_apply_audio_preroll(s.reader, c.implicit_skip, &n), c.expected_samples)
            << c.file << " " << c.sample;
        EXPECT_EQ(n, c.expected_sample) << c.file << " " << c.sample;
    }
}

} // namespace
