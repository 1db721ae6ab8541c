// A track other than the first of its kind: its decoder starts from libavformat's stream of
// that track, so its size, codec and sample count are its own, against ffmpeg's decode of the
// same stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iso_fixture.h"
#include "reader/lavf_fixture.h"
#include "support/media.h"

using namespace velmo_test;

namespace {

// ffmpeg's stream `map` of `path` alone in an MP4 of its own (stream copy).
std::string copy_stream(const std::string &path, const std::string &map, const std::string &out)
{
    int status = 0;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + shell_quote(path) +
                    " -map " + map + " -c copy " + shell_quote(out) + " 2>&1",
                &status);
    // An empty string stands for failure, so callers must test the result before they use it as a
    // path.
    return status == 0 ? out : "";
}

// The two streams differ in both size and codec, so a decoder set up from the wrong one fails the
// checks on its configuration before any picture is compared.
TEST(IsoTracks, SecondVideoTrackDecodesAsItsOwnStream)
{
    const std::string dir = make_scratch_dir("iso_tracks_video");
    const std::string path = dir + "/two_video.mp4";
    int status = 0;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y "
                "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 "
                "-f lavfi -i testsrc2=size=176x144:rate=25:duration=2 -map 0 -map 1 "
                "-c:v:0 libx264 -preset veryfast -pix_fmt yuv420p -c:v:1 mpeg4 -g 12 " +
                    shell_quote(path) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    // Track 0 asks for no particular track and must behave as track 1, the first video track,
    // which is why both map to the same ffmpeg stream.
    struct track_case {
        uint32_t track;
        const char *map;
        int width, height;
        enum AVCodecID codec_id;
    } cases[] = {
        {0, "0:v:0", 320, 240, AV_CODEC_ID_H264},
        {1, "0:v:0", 320, 240, AV_CODEC_ID_H264},
        {2, "0:v:1", 176, 144, AV_CODEC_ID_MPEG4},
    };
    for (const track_case &c : cases) {
        // Stream copy keeps the coded pictures unchanged, so the checksums of the lone stream can
        // be required to match exactly.
        const std::string alone =
            copy_stream(path, c.map, dir + "/track" + std::to_string(c.track) + ".mp4");
        ASSERT_FALSE(alone.empty()) << c.track;
        const std::vector<std::string> reference = ffmpeg_video_md5s(alone, "yuv420p");
        // Two seconds at 25 frames per second make 50 frames, and reference is indexed up to 49
        // below.
        ASSERT_EQ(reference.size(), 50u) << c.track;

        iso_video_source_t src;
        ASSERT_EQ(src.open_frames(path, AV_PIX_FMT_YUV420P, c.track), 0) << c.track << src.log.text;
        EXPECT_EQ(src.reader->config.max_width, c.width) << c.track;
        EXPECT_EQ(src.reader->config.max_height, c.height) << c.track;
        ASSERT_NE(src.reader->config.ctx, nullptr);
        EXPECT_EQ(src.reader->config.ctx->codec_id, c.codec_id) << c.track;
        ASSERT_EQ(src.reader->sample_count, 50u) << c.track;
        // In order, then from the end backwards (every one a seek).
        std::vector<uint32_t> order;
        for (uint32_t n = 1; n <= 50; n++)
            order.push_back(n);
        // Gives 50, 43, 36 and so on down to 1. The counter is signed because the step after 1 is
        // -6, which ends the loop; an unsigned one would wrap to a huge number and carry on.
        for (int n = 50; n >= 1; n -= 7)
            order.push_back(static_cast<uint32_t>(n));
        for (uint32_t n : order) {
            ASSERT_GE(iso_read_video_frame(src.reader, src.vo, n), 0)
                << c.track << " " << n << src.log.text;
            // Checks the decoded picture itself, where the earlier check saw only the configured
            // maximum.
            EXPECT_EQ(src.reader->frame->width, c.width);
            EXPECT_EQ(picture_md5(src.reader->frame), reference[n - 1])
                << "track " << c.track << " frame " << n;
        }
    }
}

TEST(IsoTracks, SecondAudioTrackCountsWithItsOwnCodec)
{
    const std::string dir = make_scratch_dir("iso_tracks_audio");
    const std::string path = dir + "/two_audio.mp4";
    int status = 0;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y "
                "-f lavfi -i sine=f=440:r=44100:d=2 -f lavfi -i sine=f=660:r=48000:d=1.85 "
                "-map 0 -map 1 -c:a:0 aac -c:a:1 ac3 " +
                    shell_quote(path) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    struct track_case {
        uint32_t track;
        const char *map;
        int rate;
        enum AVCodecID codec_id;
    } cases[] = {
        {1, "0:a:0", 44100, AV_CODEC_ID_AAC},
        {2, "0:a:1", 48000, AV_CODEC_ID_AC3},
    };
    for (const track_case &c : cases) {
        const std::string alone =
            copy_stream(path, c.map, dir + "/track" + std::to_string(c.track) + ".mp4");
        ASSERT_FALSE(alone.empty()) << c.track;
        // Every decoded sample, priming included, as the count below has them.
        const size_t decoded =
            ffmpeg_audio_pcm_with_input_args(alone, "s16le", "-flags2 +skip_manual").size() / 2;
        // A sample takes two bytes in s16le and the sine source is mono, so half the byte count is
        // the number of samples. Zero is ruled out so that an empty decode cannot agree with an
        // empty count.
        ASSERT_GT(decoded, 0u);

        iso_audio_source_t src;
        ASSERT_EQ(src.open_audio(path, c.track), 0) << c.track << src.log.text;
        // Asserted, not merely expected, because the next line dereferences it.
        ASSERT_NE(src.reader->config.ctx, nullptr);
        EXPECT_EQ(src.reader->config.ctx->codec_id, c.codec_id) << c.track;
        EXPECT_EQ(src.reader->config.sample_rate, c.rate) << c.track;
        // The count is asked for at the track's own rate, so that it compares directly with
        // ffmpeg's output, which was not resampled either.
        EXPECT_EQ(iso_count_pcm_samples(src.reader, c.rate, 0), decoded) << c.track;
    }
}

} // namespace
