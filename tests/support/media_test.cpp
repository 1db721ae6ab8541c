// The oracle itself: generated media exist and ffmpeg/ffprobe answer for them.
#include "support/media.h"

#include <gtest/gtest.h>

using namespace velmo_test;

TEST(TestMedia, FfmpegDecodesEveryGeneratedVideo)
{
    for (const char *name : {"h264.mp4", "h264.mkv", "hevc.mp4", "mpeg2.ts", "h264_interlaced.mkv",
                             "param_change.ts", "vfr.mkv"}) {
        auto md5s = ffmpeg_video_md5s(media_path(name), "yuv420p");
        // A failed ffmpeg run gives an empty list, which this catches; the loop below would pass
        // over it silently.
        EXPECT_GE(md5s.size(), 48u) << name;
        for (auto &m : md5s)
            EXPECT_EQ(m.size(), 32u) << name;
    }
}

TEST(TestMedia, InterlacedFileIsTopFieldFirst)
{
    auto rows = ffprobe_rows(media_path("h264_interlaced.mkv"), "v:0", "stream", "field_order");
    // Asserted, not expected, because the next line indexes the first row.
    ASSERT_EQ(rows.size(), 1u);
    // "tt" means top field coded and shown first.
    EXPECT_EQ(rows[0][0], "tt");
}
