/*
 * Tests open_media_input by opening the same name through it and through avformat_open_input, then
 * comparing the two results. Successful opens are compared by demuxer name and by packets, which
 * read_packets reduces to comparable records. Failed opens are compared by return code and by the
 * number of open descriptors. Both contexts go through the same calls in the same order, since
 * each read or seek moves the demuxer's position.
 */
#include "reader/media_input.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

namespace {

using velmo_test::make_scratch_dir;
using velmo_test::md5_hex;
using velmo_test::media_path;
using velmo_test::run_capture;
using velmo_test::shell_quote;

struct packet_seen {
    int stream;
    int64_t pos, pts, dts;
    int size, flags;
    std::string md5;
    // Lets whole vectors be compared with ==. The digest stands for the payload, so packets of
    // equal size and timing but different bytes still differ.
    bool operator==(const packet_seen &o) const
    {
        return stream == o.stream && pos == o.pos && pts == o.pts && dts == o.dts &&
               size == o.size && flags == o.flags && md5 == o.md5;
    }
};

// Up to `limit` packets from where the demuxer stands.
std::vector<packet_seen> read_packets(AVFormatContext *fmt, size_t limit = SIZE_MAX)
{
    std::vector<packet_seen> seen;
    AVPacket *pkt = av_packet_alloc();
    // The limit is tested first, so no packet beyond it is consumed. Any negative result ends the
    // loop, a read error as well as the end of the file.
    while (seen.size() < limit && av_read_frame(fmt, pkt) >= 0) {
        seen.push_back({pkt->stream_index, pkt->pos, pkt->pts, pkt->dts, pkt->size, pkt->flags,
                        md5_hex(pkt->data, (size_t)pkt->size)});
        // The packet is reused, so its data reference must be dropped before the next read; the
        // record keeps only the digest.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return seen;
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds. These
// extras are the same on every call, so only the difference between two counts is meaningful.
int open_descriptors()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        count++;
    if (d)
        closedir(d);
    return count;
}

} // namespace

// Through our I/O context a demuxer reads what it reads through libavformat's file protocol:
// every packet, the size, and the packets after a seek, in files larger than the buffer too.
TEST(MediaInput, ReadsWhatTheFileProtocolReads)
{
    for (const char *name : {"h264.mp4", "h264.mkv", "mpeg2.ts", "pcm_s16.wav", "prores_alpha.mov",
                             "h264_bframes.avi"}) {
        SCOPED_TRACE(name);
        const std::string path = media_path(name);
        AVFormatContext *ours = nullptr, *theirs = nullptr;
        ASSERT_EQ(open_media_input(&ours, path.c_str()), 0);
        ASSERT_EQ(avformat_open_input(&theirs, path.c_str(), nullptr, nullptr), 0);
        EXPECT_TRUE(reads_through_media_input(ours));
        EXPECT_FALSE(reads_through_media_input(theirs));
        ASSERT_GE(avformat_find_stream_info(ours, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(theirs, nullptr), 0);
        EXPECT_STREQ(ours->iformat->name, theirs->iformat->name);
        EXPECT_EQ(avio_size(ours->pb), avio_size(theirs->pb));

        // Reads to the end of the file, as does the read of ours below, so the seeks that follow
        // start from the end in both contexts.
        const std::vector<packet_seen> all = read_packets(theirs);
        ASSERT_GT(all.size(), 10u);
        EXPECT_TRUE(read_packets(ours) == all);

        // An unknown duration is a negative value and falls back to 0. Stream index -1 makes the
        // seek take AV_TIME_BASE units, the same as duration: a 2-second file has 2000000 and
        // seeks to 1000000.
        const int64_t middle = theirs->duration > 0 ? theirs->duration / 2 : 0;
        ASSERT_GE(av_seek_frame(ours, -1, middle, AVSEEK_FLAG_BACKWARD), 0);
        ASSERT_GE(av_seek_frame(theirs, -1, middle, AVSEEK_FLAG_BACKWARD), 0);
        const std::vector<packet_seen> after = read_packets(theirs, 20);
        EXPECT_FALSE(after.empty());
        EXPECT_TRUE(read_packets(ours, 20) == after);

        close_media_input(&ours);
        close_media_input(&theirs); // any demuxer
        EXPECT_EQ(ours, nullptr);
        EXPECT_EQ(theirs, nullptr);
        close_media_input(&ours); // null: nothing
    }
}

// A name libavformat opens its own way stays its own: a protocol, and an image sequence's
// pattern even where a regular file has that very name.
TEST(MediaInput, NamesLibavformatOpensItsOwnWayStayItsOwn)
{
    const std::string dir = make_scratch_dir("media_input");
    const std::string pattern = dir + "/img%03d.png";
    int status = 0;
    // Writes img001.png to img003.png, then copies the first to a file literally named
    // img%03d.png. The && makes a failure of either command show up in status.
    run_capture("ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=1:duration=3 " +
                    shell_quote(pattern) + " && cp " + shell_quote(dir + "/img001.png") + " " +
                    shell_quote(pattern),
                &status);
    ASSERT_EQ(status, 0);
    const std::string file_url = "file:" + media_path("h264.mp4");
    for (const std::string &name : {file_url, pattern}) {
        SCOPED_TRACE(name);
        AVFormatContext *ours = nullptr, *theirs = nullptr;
        ASSERT_EQ(open_media_input(&ours, name.c_str()), 0);
        ASSERT_EQ(avformat_open_input(&theirs, name.c_str(), nullptr, nullptr), 0);
        // Both names lead to existing files, so a successful open proves little; this shows that
        // our I/O context was left out.
        EXPECT_FALSE(reads_through_media_input(ours));
        EXPECT_STREQ(ours->iformat->name, theirs->iformat->name);
        EXPECT_TRUE(read_packets(ours) == read_packets(theirs));
        close_media_input(&ours);
        close_media_input(&theirs);
    }
}

// A failed open answers as avformat_open_input does and leaves no descriptor or context.
TEST(MediaInput, FailedOpenLeavesNothingOpen)
{
    const std::string dir = make_scratch_dir("media_input_fail");
    const std::string text = dir + "/notes.mp4";
    const std::string none = dir + "/missing.mp4";
    velmo_test::write_file(text, "not a media file\n", 17);
    // Three kinds of failure: a file that exists but holds no media, a path that does not exist,
    // and a directory.
    for (const std::string &name : {text, none, dir}) {
        SCOPED_TRACE(name);
        // Taken before both opens, so the final comparison catches a descriptor left behind by
        // either one. Nothing is closed in between, because a failed open leaves its context null.
        const int before = open_descriptors();
        AVFormatContext *ours = nullptr, *theirs = nullptr;
        const int ret = open_media_input(&ours, name.c_str());
        EXPECT_EQ(ret, avformat_open_input(&theirs, name.c_str(), nullptr, nullptr));
        EXPECT_LT(ret, 0);
        EXPECT_EQ(ours, nullptr);
        EXPECT_EQ(open_descriptors(), before);
    }
}
