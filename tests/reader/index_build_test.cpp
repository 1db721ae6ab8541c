// The indexing pass: the index file's records against ffprobe's packet list, the readers' frame
// lists, stream choice (forced, switching, cover pictures), progress, and index files switched off.
#include "reader/index_build.h"
#include "reader/index_load.h"
#include "tests/reader/index_fixture.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace velmo_test;

namespace {

// What the progress callbacks saw.
struct progress_log {
    int opens = 0;
    int updates = 0;
    int closes = 0;
    // Counts updates whose percentage falls outside 0 to 100, so a test can check the range once
    // after the run instead of inside the callback.
    int bad_percent = 0;
    // Keeps only the text of the latest update, copied into the string so that it can still be
    // read once the callback's pointer is gone.
    std::string message;
};
// The callbacks ignore their void pointer and reach the log through this global instead.
// open_index sets it before it hands the callbacks over. It keeps pointing at the last log given,
// so that log must outlive any run that uses the callbacks.
progress_log *g_progress = nullptr;

void on_open(void *) { g_progress->opens++; }
int32_t on_update(void *, const char *message, int32_t percent)
{
    g_progress->updates++;
    g_progress->message = message;
    if (percent < 0 || percent > 100)
        g_progress->bad_percent++;
    return 0;
}
void on_close(void *) { g_progress->closes++; }

// The outcome is stored in oi->result rather than returned, so each caller has to check it before
// it reads the lists. opt is taken by value, which lets a caller pass a temporary such as
// default_options(path) while the call below still gets an address.
void open_index(opened_index *oi, lavf_index_options_t opt, progress_log *log = nullptr,
                const log_sink_t *given_sink = nullptr)
{
    // Stays zeroed when no log is given, so the callbacks are then null and g_progress, which may
    // be null or belong to an earlier run, isn't used.
    index_progress_t progress{};
    if (log) {
        g_progress = log;
        progress = index_progress_t{on_open, on_update, on_close};
    }
    log_sink_t sink{};
    oi->result = open_or_build_index(&oi->src, oi->vr, oi->vo, oi->ar, oi->ao,
                                     given_sink ? given_sink : &sink, &opt, &progress);
}

// A sink that keeps every line it is shown.
struct kept_lines {
    std::string text;
    // priv points back at this object so that the static function can find its text. A copy of the
    // struct would still write into the original, so tests use it in place and pass the address of
    // its sink.
    log_sink_t sink{nullptr, LOG_LEVEL_INFO, this, show};
    static void show(const log_sink_t *sink, int32_t, const char *line)
    {
        // Lines are joined with nothing between them. A test that compares the whole text with one
        // message therefore also proves that no other line was shown.
        static_cast<kept_lines *>(sink->priv)->text += line;
    }
};

// One packet record of an index file, as this test reads the text itself.
struct packet_row {
    // An absent position is -1 and an absent timestamp is AV_NOPTS_VALUE in the rows made from
    // ffprobe. The index file's numbers are stored as read, so the two sides match only if the
    // file uses the same values.
    int64_t pos, pts, dts;
    int key;
};

// ffprobe prints N/A where a packet has no such value. The caller chooses what stands for that,
// because a position and a timestamp have different markers.
int64_t ffprobe_value(const std::string &field, int64_t absent)
{
    return field == "N/A" || field.empty() ? absent : strtoll(field.c_str(), nullptr, 10);
}

// ffprobe's packets of every stream, in demuxing order, by stream index.
std::map<int, std::vector<packet_row>> ffprobe_packets(const std::string &path)
{
    // The fields come out as stream, pts, dts, pos, flags, which isn't the order of packet_row. A
    // line "0,512,0,48,K__" becomes stream 0 with pos 48, pts 512, dts 0 and key 1.
    std::istringstream lines(run_capture(
        "ffprobe -v error -show_entries packet=stream_index,pts,dts,pos,flags -of csv=p=0 " +
        shell_quote(path)));
    std::map<int, std::vector<packet_row>> out;
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string item;
        while (std::getline(ss, item, ','))
            f.push_back(item);
        // Lines with fewer than five fields, blank ones included, can't be a packet and are passed
        // over. Fields after the fifth are ignored.
        if (f.size() < 5)
            continue;
        packet_row row{ffprobe_value(f[3], -1), ffprobe_value(f[1], AV_NOPTS_VALUE),
                       ffprobe_value(f[2], AV_NOPTS_VALUE), f[4].find('K') != std::string::npos};
        // The map entry appears with a stream's first packet, so a stream without packets has
        // none. Order is kept within a stream, but the interleaving between streams is lost.
        out[atoi(f[0].c_str())].push_back(row);
    }
    return out;
}

// The packet records of an index file by stream (drain records, EDI=-1, left out), and the
// active-stream lines.
struct index_text {
    std::map<int, std::vector<packet_row>> packets;
    // The Type number of each stream that has at least one kept record. Type 0 is video, the only
    // kind whose key flag is read.
    std::map<int, int> types;
    std::string active_video, active_audio;
    // active_video holds just the last such line, so this count is what reveals a second one.
    int active_video_lines = 0;
};

// Picks out the lines it knows and passes over the rest without complaint. Whether the file as a
// whole is well formed is checked by reprinted_index, not here.
index_text read_index_text(const std::string &path)
{
    auto bytes = read_file(path);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    index_text out;
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with a start position of 0 can match only at the beginning of the line, which
        // makes this a prefix test that doesn't search the rest.
        if (line.rfind("<ActiveVideoStreamIndex>", 0) == 0) {
            out.active_video = line;
            out.active_video_lines++;
        }
        if (line.rfind("<ActiveAudioStreamIndex>", 0) == 0)
            out.active_audio = line;
        int index, type, codec, num, den, edi;
        long long pos, pts, dts;
        if (sscanf(line.c_str(),
                   "Index=%d,Type=%d,Codec=%d,TimeBase=%d/%d,POS=%lld,PTS=%lld,DTS=%lld,EDI=%d",
                   &index, &type, &codec, &num, &den, &pos, &pts, &dts, &edi) != 9)
            continue;
        // A record is two lines. The second is taken before the EDI test so that a drain record is
        // skipped as a whole and the loop goes on at the next record.
        std::string second;
        std::getline(lines, second);
        if (edi < 0)
            continue;
        // Stays 0 for audio, whose second line has no Key field. Callers compare keys for type 0
        // only.
        int key = 0;
        if (type == 0)
            sscanf(second.c_str(), "Key=%d", &key);
        out.packets[index].push_back(packet_row{pos, pts, dts, key});
        out.types[index] = type;
    }
    return out;
}

// The index file printed again from its own values, line by line, with the formats of the
// format description and printf: a file the pass wrote must come out byte for byte the same.
// Each line is read back with sscanf (the whole line must be consumed) in the order the
// sections come; an empty result marks a line out of place or not of its format.
std::string reprinted_index(const std::vector<uint8_t> &bytes)
{
    // The text is kept as one string with a read offset, not as a list of lines, because the
    // extradata sections hold raw bytes that can contain line feeds. at is the offset of the next
    // unread byte.
    const std::string text(bytes.begin(), bytes.end());
    size_t at = 0;
    // A last line without a line feed is refused, so the file has to end in one. The line is
    // handed back without its line feed, which the print formats add again.
    auto next_line = [&](std::string *line) {
        size_t lf = text.find('\n', at);
        if (lf == std::string::npos)
            return false;
        *line = text.substr(at, lf - at);
        at = lf + 1;
        return true;
    };
    // The longest text read below is 1000 characters plus its tags, which fits the buffer.
    // Anything longer would be cut by snprintf and so show up as a difference.
    auto printed = [](const char *format, auto... values) {
        char buf[2048];
        snprintf(buf, sizeof buf, format, values...);
        return std::string(buf);
    };
    std::string out, line;
    // Room for the 1000 characters that the scans allow and the closing zero. The %[ conversion
    // needs at least one character, so an empty name fails the scan.
    char name[1024];
    int n = -1;
    // %n stores how many characters were consumed and isn't counted in sscanf's result.
    // "<LibavReaderIndexFile=1>" has 24 characters and sets n to 24; with one more character after
    // it the line has 25 and is refused. When matching stops before %n, n stays at -1.
    auto whole = [&] { return n >= 0 && (size_t)n == line.size(); };

    unsigned char v[4];
    int number;
    // n is reset between reading the line and scanning it. Without that, a count left from an
    // earlier line could happen to equal this line's length and let a partly matched line through.
    if (!next_line(&line) || (n = -1, sscanf(line.c_str(), "<VELMORWorksIndexVersion=%hhu.%hhu.%hhu.%hhu>%n",
                                             &v[0], &v[1], &v[2], &v[3], &n)) != 4 || !whole())
        return "";
    // Printing the values again catches what sscanf tolerates. "Key= 1" scans as 1 but is printed
    // as "Key=1", one byte shorter, so the caller's comparison fails.
    out += printed("<VELMORWorksIndexVersion=%hhu.%hhu.%hhu.%hhu>\n", v[0], v[1], v[2], v[3]);
    if (!next_line(&line) || (n = -1, sscanf(line.c_str(), "<LibavReaderIndexFile=%d>%n", &number, &n)) != 1 ||
        !whole())
        return "";
    out += printed("<LibavReaderIndexFile=%d>\n", number);
    if (!next_line(&line) || (n = -1, sscanf(line.c_str(), "<InputFilePath>%1000[^<]</InputFilePath>%n", name, &n)) != 1 ||
        !whole())
        return "";
    out += printed("<InputFilePath>%s</InputFilePath>\n", name);
    unsigned flags;
    int raw;
    if (!next_line(&line) || (n = -1, sscanf(line.c_str(), "<LibavReaderIndex=0x%x,%d,%1000[^>]>%n", &flags, &raw, name, &n)) != 3 ||
        !whole())
        return "";
    // The flags are scanned at any width but printed with eight digits, so a file that leaves out
    // leading zeros comes out different.
    out += printed("<LibavReaderIndex=0x%08x,%d,%s>\n", flags, raw, name);
    for (const char *tag : {"ActiveVideoStreamIndex", "ActiveAudioStreamIndex"}) {
        int index;
        const std::string format = std::string("<") + tag + ">%d</" + tag + ">%n";
        if (!next_line(&line) || (n = -1, sscanf(line.c_str(), format.c_str(), &index, &n)) != 1 || !whole())
            return "";
        // A sign and ten digits give 1 as +0000000001 and -1 as -0000000001. The line has the same
        // length whatever the stream index is.
        out += printed((std::string("<") + tag + ">%+011d</" + tag + ">\n").c_str(), index);
    }
    std::map<int, int> types;
    // Reads two-line packet records until a line doesn't scan as one. That line must then be the
    // closing tag, so a damaged record isn't mistaken for the end of the section.
    for (;;) {
        if (!next_line(&line))
            return "";
        int index, type, codec, num, den, edi;
        long long pos, pts, dts;
        n = -1;
        if (sscanf(line.c_str(),
                   "Index=%d,Type=%d,Codec=%d,TimeBase=%d/%d,POS=%lld,PTS=%lld,DTS=%lld,EDI=%d%n",
                   &index, &type, &codec, &num, &den, &pos, &pts, &dts, &edi, &n) != 9) {
            if (line != "</LibavReaderIndex>")
                return "";
            out += "</LibavReaderIndex>\n";
            break;
        }
        if (!whole())
            return "";
        out += printed("Index=%d,Type=%d,Codec=%d,TimeBase=%d/%d,POS=%lld,PTS=%lld,DTS=%lld,EDI=%d\n",
                       index, type, codec, num, den, pos, pts, dts, edi);
        if (!next_line(&line))
            return "";
        char format[256];
        n = -1;
        // The second line's layout depends on the type given in the first: 0 has the picture
        // fields, and every other type is read with the audio fields.
        if (type == 0) {
            int key, pic, poc, repeat, field, width, height, colorspace;
            // The format name is taken up to the next comma, at most 255 characters, which leaves
            // room for the closing zero in the 256-byte buffer.
            if (sscanf(line.c_str(),
                       "Key=%d,Pic=%d,POC=%d,Repeat=%d,Field=%d,Width=%d,Height=%d,Format=%255[^,],"
                       "ColorSpace=%d%n",
                       &key, &pic, &poc, &repeat, &field, &width, &height, format, &colorspace, &n) != 9 ||
                !whole())
                return "";
            out += printed("Key=%d,Pic=%d,POC=%d,Repeat=%d,Field=%d,Width=%d,Height=%d,Format=%s,"
                           "ColorSpace=%d\n",
                           key, pic, poc, repeat, field, width, height, format, colorspace);
        } else {
            int channels, rate, bps, length;
            unsigned long long layout;
            if (sscanf(line.c_str(), "Channels=%d:0x%llx,Rate=%d,Format=%255[^,],BPS=%d,Length=%d%n",
                       &channels, &layout, &rate, format, &bps, &length, &n) != 6 ||
                !whole())
                return "";
            out += printed("Channels=%d:0x%llx,Rate=%d,Format=%s,BPS=%d,Length=%d\n", channels,
                           layout, rate, format, bps, length);
        }
    }
    // One line is read ahead for the three sections that follow. Each loop tries its own header on
    // that line and, if it doesn't match, leaves it for the next loop. Any of the sections may
    // therefore be absent, but their order is fixed, and each pass through a loop must end by
    // reading the next line.
    if (!next_line(&line))
        return "";
    for (;;) {
        int index, type;
        long long duration;
        n = -1;
        if (sscanf(line.c_str(), "<StreamDuration=%d,%d>%lld</StreamDuration>%n", &index, &type,
                   &duration, &n) != 3 || !whole())
            break;
        out += printed("<StreamDuration=%d,%d>%lld</StreamDuration>\n", index, type, duration);
        types[index] = type;
        if (!next_line(&line))
            return "";
    }
    for (;;) {
        int index, type, count;
        n = -1;
        if (sscanf(line.c_str(), "<StreamIndexEntries=%d,%d,%d>%n", &index, &type, &count, &n) != 3 ||
            !whole())
            break;
        out += printed("<StreamIndexEntries=%d,%d,%d>\n", index, type, count);
        // The count in the header must agree with the lines that follow. With one entry too few,
        // the closing tag is scanned as an entry and fails; with one too many, the check for the
        // closing tag fails.
        for (int i = 0; i < count; i++) {
            long long pos, ts;
            unsigned eflags;
            int size, distance;
            n = -1;
            if (!next_line(&line) ||
                sscanf(line.c_str(), "POS=%lld,TS=%lld,Flags=%x,Size=%d,Distance=%d%n", &pos, &ts,
                       &eflags, &size, &distance, &n) != 5 ||
                !whole())
                return "";
            out += printed("POS=%lld,TS=%lld,Flags=%x,Size=%d,Distance=%d\n", pos, ts, eflags,
                           size, distance);
        }
        if (!next_line(&line) || line != "</StreamIndexEntries>")
            return "";
        out += "</StreamIndexEntries>\n";
        if (!next_line(&line))
            return "";
    }
    for (;;) {
        int index, type, count;
        n = -1;
        if (sscanf(line.c_str(), "<ExtraDataList=%d,%d,%d>%n", &index, &type, &count, &n) != 3 ||
            !whole())
            break;
        out += printed("<ExtraDataList=%d,%d,%d>\n", index, type, count);
        for (int i = 0; i < count; i++) {
            // a and b serve both kinds of entry: width and height for video, while audio uses only
            // a, for the sample rate.
            int size, codec, a, b, bps, align;
            unsigned tag;
            unsigned long long layout;
            char format[256];
            n = -1;
            if (!next_line(&line))
                return "";
            if (type == 0) {
                if (sscanf(line.c_str(), "Size=%d,Codec=%d,4CC=0x%x,Width=%d,Height=%d,Format=%255[^,],BPS=%d%n",
                           &size, &codec, &tag, &a, &b, format, &bps, &n) != 7 || !whole())
                    return "";
                out += printed("Size=%d,Codec=%d,4CC=0x%x,Width=%d,Height=%d,Format=%s,BPS=%d\n",
                               size, codec, tag, a, b, format, bps);
            } else {
                if (sscanf(line.c_str(),
                           "Size=%d,Codec=%d,4CC=0x%x,Layout=0x%llx,Rate=%d,Format=%255[^,],BPS=%d,Align=%d%n",
                           &size, &codec, &tag, &layout, &a, format, &bps, &align, &n) != 8 ||
                    !whole())
                    return "";
                out += printed("Size=%d,Codec=%d,4CC=0x%x,Layout=0x%llx,Rate=%d,Format=%s,BPS=%d,Align=%d\n",
                               size, codec, tag, layout, a, format, bps, align);
            }
            // The raw bytes follow their text line and end in a line feed of their own. With at =
            // 100 and size = 3, the text must reach at least 104 bytes, offset 103 must be the
            // line feed, and reading goes on at 104. The range is tested first, so the character
            // is looked up only when it lies inside the text.
            if (size < 0 || at + (size_t)size + 1 > text.size() || text[at + size] != '\n')
                return "";
            out += text.substr(at, (size_t)size + 1);
            at += (size_t)size + 1;
        }
        if (!next_line(&line) || line != "</ExtraDataList>")
            return "";
        out += "</ExtraDataList>\n";
        if (!next_line(&line))
            return "";
    }
    // Whichever line ended the last loop must be the final tag, and no byte may follow it.
    if (line != "</LibavReaderIndexFile>" || at != text.size())
        return "";
    return out + "</LibavReaderIndexFile>\n";
}

bool file_exists(const std::string &path)
{
    // stat also succeeds for a folder, so true means only that the name is taken. Any failure of
    // stat counts as absent.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

// Every packet of every video and audio stream is recorded in demuxing order with ffprobe's
// position, timestamps and (video) key flag; the active streams' lists hold one entry a packet.
TEST(IndexBuild, RecordsMatchFfprobePacketsStreamByStream)
{
    const char *files[] = {"h264.mp4",       "h264.mkv", "hevc.mp4",   "mpeg2.ts",
                           "h264_interlaced.mkv", "audio_late.mkv", "vfr.mkv",
                           "ffv1_yuv420p10.mkv", "aac.m4a",  "ac3.ac3",    "pcm_s16.wav",
                           "mp3.mp3",        "flac.flac", "param_change.ts", "multi_stream.mkv",
                           "wmv2.asf"};
    for (const char *name : files) {
        SCOPED_TRACE(name);
        // The index file is written beside its source under the same name plus .tqi, so the media
        // file is copied into a scratch folder and the shared original stays without one.
        std::string dir = make_scratch_dir("index_build");
        std::string path = copy_media_to(name, dir);
        opened_index oi;
        open_index(&oi, default_options(path));
        ASSERT_EQ(oi.result, 0);
        index_text text = read_index_text(path + ".tqi");
        auto probe = ffprobe_packets(path);
        // If ffprobe printed nothing, the loop below would have no rounds and the test would pass
        // without comparing anything.
        ASSERT_FALSE(probe.empty());
        for (auto &[stream, rows] : probe) {
            SCOPED_TRACE("stream " + std::to_string(stream));
            // A stream that has no records in the index file yields an empty list here, which then
            // fails the size check.
            const auto &ours = text.packets[stream];
            // This has to end the test on a mismatch, because the loop below uses ffprobe's row
            // count to index our records.
            ASSERT_EQ(ours.size(), rows.size());
            for (size_t i = 0; i < rows.size(); i++) {
                SCOPED_TRACE("packet " + std::to_string(i));
                EXPECT_EQ(ours[i].pos, rows[i].pos);
                EXPECT_EQ(ours[i].pts, rows[i].pts);
                EXPECT_EQ(ours[i].dts, rows[i].dts);
                if (text.types[stream] == 0) {
                    EXPECT_EQ(ours[i].key, rows[i].key);
                }
            }
        }
        // The list includes files that have only one kind of stream. An index below 0 means none
        // was chosen, and the checks for that kind are left out.
        if (oi.vr->stream_index >= 0) {
            EXPECT_EQ(oi.vr->frame_count, probe[oi.vr->stream_index].size());
            EXPECT_GT(oi.vr->frame_count, 0u);
            EXPECT_NE(oi.vr->video.pix_fmt, AV_PIX_FMT_NONE);
            EXPECT_GT(oi.vr->time_base.den, 0);
            EXPECT_NE(oi.vr->video.keyframe_list, nullptr);
            EXPECT_GE(oi.vr->extradata.count, 1);
        }
        if (oi.ar->stream_index >= 0) {
            EXPECT_EQ(oi.ar->frame_count, probe[oi.ar->stream_index].size());
            EXPECT_GE(oi.ar->extradata.count, 1);
        }
        // Decoder contexts belonged to the pass; format contexts to the caller.
        EXPECT_EQ(oi.vr->codec_ctx, nullptr);
        EXPECT_EQ(oi.ar->codec_ctx, nullptr);
        EXPECT_EQ(oi.vr->format_ctx, nullptr);
    }
}

// The file the pass writes (through its background writer) is, line for line, what printf
// makes of the formats with the values the file holds, and it ends where the last section does.
TEST(IndexBuild, IndexFileIsItsFormatsByteForByte)
{
    const char *files[] = {"h264.mp4", "hevc.mp4", "mpeg2.ts", "h264_interlaced.mkv", "aac.m4a",
                           "ac3.ac3", "mp3.mp3", "param_change.ts", "multi_stream.mkv", "wmv2.asf",
                           "vp9.webm", "vp8.webm", "iso_mpeg4.mp4", "h264_cut.mp4", "h264_opengop.mkv"};
    for (const char *name : files) {
        SCOPED_TRACE(name);
        std::string dir = make_scratch_dir("index_format");
        std::string path = copy_media_to(name, dir);
        opened_index oi;
        open_index(&oi, default_options(path));
        ASSERT_EQ(oi.result, 0);
        const std::vector<uint8_t> bytes = read_file(path + ".tqi");
        ASSERT_GT(bytes.size(), 100u);
        const std::string again = reprinted_index(bytes);
        ASSERT_FALSE(again.empty()) << "a line out of place or not of its format";
        // Compared on its own so that a failure shows the two sizes. The contents are compared
        // through a plain bool, which keeps gtest from printing a whole index file with its raw
        // bytes.
        EXPECT_EQ(again.size(), bytes.size());
        EXPECT_TRUE(again == std::string(bytes.begin(), bytes.end()));
    }
}

// Frame lists are 1-based with an empty slot 0 and a zero slot after the last entry; decode
// numbers count the packets, and a known audio frame length is stored in its entry.
TEST(IndexBuild, FrameListsAreOneBasedWithLengths)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("h264.mkv", dir);
    opened_index oi;
    open_index(&oi, default_options(path));
    ASSERT_EQ(oi.result, 0);
    ASSERT_EQ(oi.vr->stream_index, 0);
    ASSERT_EQ(oi.ar->stream_index, 1);
    // Entries run from 1 to frame_count, so an array has frame_count + 2 slots and the last index
    // is frame_count + 1. memcmp covers the whole entry, padding included, so both end slots must
    // be zero in every byte.
    const video_frame_entry_t zero_v{};
    const audio_frame_entry_t zero_a{};
    EXPECT_EQ(memcmp(&oi.vr->frame_list.video[0], &zero_v, sizeof zero_v), 0);
    EXPECT_EQ(memcmp(&oi.vr->frame_list.video[oi.vr->frame_count + 1], &zero_v, sizeof zero_v), 0);
    EXPECT_EQ(memcmp(&oi.ar->frame_list.audio[0], &zero_a, sizeof zero_a), 0);
    EXPECT_EQ(memcmp(&oi.ar->frame_list.audio[oi.ar->frame_count + 1], &zero_a, sizeof zero_a), 0);
    // Every AC-3 frame holds 1536 samples.
    for (uint32_t i = 1; i <= oi.ar->frame_count; i++) {
        EXPECT_EQ(oi.ar->frame_list.audio[i].length, 1536) << i;
        // Unlike the video list, the audio list stays in decode order, so each entry's number
        // equals its own index.
        EXPECT_EQ(oi.ar->frame_list.audio[i].number, i);
    }
    // The video list is in presentation order now; its decode numbers are a permutation.
    std::vector<int> seen(oi.vr->frame_count + 1, 0);
    for (uint32_t i = 1; i <= oi.vr->frame_count; i++) {
        uint32_t n = oi.vr->frame_list.video[i].number;
        // Both bounds are asserted before n is used as an index into seen. Slot 0 of seen is never
        // written, as decode numbers start at 1.
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, oi.vr->frame_count);
        seen[n]++;
    }
    for (uint32_t n = 1; n <= oi.vr->frame_count; n++)
        EXPECT_EQ(seen[n], 1) << n;
    EXPECT_EQ(oi.ao->output_sample_rate, 48000);
    EXPECT_EQ(oi.ao->output_channel_layout, (uint64_t)AV_CH_LAYOUT_STEREO);
}

// The larger second video stream takes over at its first packet and its list restarts; the
// file keeps a single active-video line naming it.
TEST(IndexBuild, LargerVideoStreamTakesOver)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("multi_stream.mkv", dir);
    opened_index oi;
    open_index(&oi, default_options(path));
    ASSERT_EQ(oi.result, 0);
    EXPECT_EQ(oi.vr->stream_index, 1);
    EXPECT_EQ(oi.vr->video.max_width, 320);
    EXPECT_EQ(oi.vr->video.max_height, 240);
    EXPECT_EQ(oi.ar->stream_index, 2);
    auto probe = ffprobe_packets(path);
    // Had the packets of stream 0 that came before the switch stayed in the list, the count would
    // be larger than stream 1's own.
    EXPECT_EQ(oi.vr->frame_count, probe[1].size());
    index_text text = read_index_text(path + ".tqi");
    EXPECT_EQ(text.active_video_lines, 1);
    EXPECT_EQ(text.active_video, "<ActiveVideoStreamIndex>+0000000001</ActiveVideoStreamIndex>");
    EXPECT_EQ(text.active_audio, "<ActiveAudioStreamIndex>+0000000002</ActiveAudioStreamIndex>");
}

// A cover picture met first gives way to the film, whatever their sizes.
TEST(IndexBuild, FilmReplacesCoverPicture)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("cover.mp4", dir);
    auto streams = run_capture("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 " +
                               shell_quote(path));
    // The test doesn't rely on where the cover picture sits in the file: ffprobe says whether
    // stream 0 is the H.264 one, and otherwise stream 1 is taken as the film.
    int film = streams.find("0,h264") != std::string::npos ? 0 : 1;
    opened_index oi;
    open_index(&oi, default_options(path));
    ASSERT_EQ(oi.result, 0);
    EXPECT_EQ(oi.vr->stream_index, film);
    EXPECT_EQ(oi.vr->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(oi.vr->video.max_width, 160);
    EXPECT_EQ(oi.vr->frame_count, ffprobe_packets(path)[film].size());
}

// Forced streams are taken as given; -1 means none of that kind.
TEST(IndexBuild, ForcedStreams)
{
    struct forced_case {
        // The stream number counts only together with its flag. Video -1 with the flag at 0 leaves
        // the choice to the pass, which takes stream 1 here, while -1 with the flag at 1 gives no
        // video.
        int video_forced, video_stream, audio_forced, audio_stream;
        int want_video, want_audio;
    };
    const forced_case cases[] = {
        {1, 0, 0, -1, 0, 2},
        {0, -1, 1, 3, 1, 3},
        {1, -1, 1, 2, -1, 2},
        {1, 1, 1, -1, 1, -1},
        {1, 7, 1, 9, -1, -1}, // streams the file does not have
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.video_stream) + "/" + std::to_string(c.audio_stream));
        std::string dir = make_scratch_dir("index_build");
        std::string path = copy_media_to("multi_stream.mkv", dir);
        lavf_index_options_t opt = default_options(path);
        opt.video_forced = c.video_forced;
        opt.video_stream = c.video_stream;
        opt.audio_forced = c.audio_forced;
        opt.audio_stream = c.audio_stream;
        opened_index oi;
        open_index(&oi, opt);
        // Holds for the last case too: when neither forced stream exists, the call still succeeds,
        // with both indices at -1 and no lists.
        ASSERT_EQ(oi.result, 0);
        EXPECT_EQ(oi.vr->stream_index, c.want_video);
        EXPECT_EQ(oi.ar->stream_index, c.want_audio);
        auto probe = ffprobe_packets(path);
        if (c.want_video >= 0)
            EXPECT_EQ(oi.vr->frame_count, probe[c.want_video].size());
        else
            EXPECT_EQ(oi.vr->frame_list.video, nullptr);
        if (c.want_audio >= 0)
            EXPECT_EQ(oi.ar->frame_count, probe[c.want_audio].size());
        else
            EXPECT_EQ(oi.ar->frame_list.audio, nullptr);
        char line[80];
        // The active-video line is present even when no video is chosen; it then holds
        // -0000000001.
        snprintf(line, sizeof line, "<ActiveVideoStreamIndex>%+011d</ActiveVideoStreamIndex>",
                 c.want_video);
        EXPECT_EQ(read_index_text(path + ".tqi").active_video, line);
    }
}

// With index files off the pass builds the same lists, writes nothing and says so in progress.
TEST(IndexBuild, NoIndexFileGivesSameListsAndTouchesNothing)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("h264.mp4", dir);
    progress_log with_file, without_file;
    opened_index a;
    open_index(&a, default_options(path), &with_file);
    ASSERT_EQ(a.result, 0);

    // The second run gets a copy in another folder. Beside the first copy there is already an
    // index file, and this run has to show that none is created.
    std::string dir2 = make_scratch_dir("index_build");
    std::string path2 = copy_media_to("h264.mp4", dir2);
    lavf_index_options_t opt = default_options(path2);
    opt.no_index_file = 1;
    opened_index b;
    open_index(&b, opt, &without_file);
    ASSERT_EQ(b.result, 0);
    EXPECT_FALSE(file_exists(path2 + ".tqi"));

    EXPECT_EQ(with_file.message, "Creating Index file");
    EXPECT_EQ(without_file.message, "Parsing input file");
    for (progress_log *p : {&with_file, &without_file}) {
        EXPECT_EQ(p->opens, 1);
        EXPECT_EQ(p->closes, 1);
        EXPECT_GT(p->updates, 0);
        EXPECT_EQ(p->bad_percent, 0);
    }
    // The counts are asserted first because the lengths compared below come from the first run
    // alone. The 2 added to each count takes in the empty slot 0 and the zero slot at the end, so
    // 25 frames would mean 27 entries.
    ASSERT_EQ(a.vr->frame_count, b.vr->frame_count);
    ASSERT_EQ(a.ar->frame_count, b.ar->frame_count);
    EXPECT_EQ(memcmp(a.vr->frame_list.video, b.vr->frame_list.video,
                     (a.vr->frame_count + 2) * sizeof(video_frame_entry_t)),
              0);
    EXPECT_EQ(memcmp(a.ar->frame_list.audio, b.ar->frame_list.audio,
                     (a.ar->frame_count + 2) * sizeof(audio_frame_entry_t)),
              0);
    EXPECT_EQ(a.vr->seek_base, b.vr->seek_base);
    EXPECT_EQ(a.vr->index_entries_count, b.vr->index_entries_count);
    EXPECT_EQ(a.vo->frame_count, b.vo->frame_count);
}

// A source libavformat cannot open fails with the Fatal line; nothing is written.
TEST(IndexBuild, UnopenableSourceFails)
{
    // The null entry stands for a path at which no file exists.
    const char *files[] = {"empty.mp4", "truncated.mp4", nullptr};
    for (const char *name : files) {
        SCOPED_TRACE(name ? name : "missing file");
        std::string dir = make_scratch_dir("index_build");
        std::string path = name ? copy_media_to(name, dir) : dir + "/missing.mkv";
        // Keeps each line with its level in front, since the text alone wouldn't show how severe
        // it is. A line at level 3 is stored starting with "3:", which is what the check below
        // looks for.
        struct captured {
            static void show(const log_sink_t *sink, int32_t level, const char *line)
            {
                auto *out = static_cast<std::string *>(sink->priv);
                *out += std::to_string(level) + ":" + line;
            }
        };
        std::string lines;
        log_sink_t sink{nullptr, 0, &lines, captured::show};
        opened_index oi;
        lavf_index_options_t opt = default_options(path);
        index_progress_t progress{};
        EXPECT_EQ(open_or_build_index(&oi.src, oi.vr, oi.vo, oi.ar, oi.ao, &sink, &opt, &progress),
                  -1);
        EXPECT_NE(lines.find("3:"), std::string::npos);
        EXPECT_NE(lines.find("Failed to avformat_open_input."), std::string::npos);
        // A failed open leaves no path behind in the source.
        EXPECT_EQ(oi.src.path, nullptr);
        EXPECT_FALSE(file_exists(path + ".tqi"));
    }
}

// The list doubles once the slot after the last entry would be its last.
TEST(IndexBuild, FrameListGrowsByDoubling)
{
    uint32_t capacity = FRAME_LIST_INITIAL_CAPACITY;
    // The element size is passed in because the same functions serve lists of different entry
    // types through a void pointer.
    void *list = alloc_frame_list(sizeof(video_frame_entry_t));
    ASSERT_NE(list, nullptr);
    // A capacity of 65536 gives slots 0 to 65535. The call with 65534 leaves it at that, and the
    // call with 65535, the number of the last slot, doubles it to 131072.
    EXPECT_EQ(grow_frame_list(&list, &capacity, 65534, sizeof(video_frame_entry_t)), 0);
    EXPECT_EQ(capacity, 65536u);
    EXPECT_EQ(grow_frame_list(&list, &capacity, 65535, sizeof(video_frame_entry_t)), 0);
    EXPECT_EQ(capacity, 131072u);
    const video_frame_entry_t zero{};
    // Taken only after the last growth, since growing goes through the address of list and may
    // move the block.
    auto *v = static_cast<video_frame_entry_t *>(list);
    // The last slot of the doubled list must be zero, so the added half has to be cleared as well;
    // the list's end relies on an empty slot after its last entry.
    EXPECT_EQ(memcmp(&v[131071], &zero, sizeof zero), 0);
    free(list);
}

// A stream whose parameter sets change mid-way gets two extradata variants; frames name the one
// in force, and the largest picture size is the largest over the stream.
TEST(IndexBuild, ParameterChangeGivesTwoVariants)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("param_change.ts", dir);
    opened_index oi;
    open_index(&oi, default_options(path));
    ASSERT_EQ(oi.result, 0);
    ASSERT_GE(oi.vr->stream_index, 0);
    // Asserted because the checks below read the entry at index 1.
    ASSERT_EQ(oi.vr->extradata.count, 2);
    // The pass leaves the current variant at the first one, although the last frame in the list
    // uses the second.
    EXPECT_EQ(oi.vr->extradata.current, 0);
    EXPECT_EQ(oi.vr->extradata.entries[0].width, 160);
    EXPECT_EQ(oi.vr->extradata.entries[1].width, 176);
    EXPECT_EQ(oi.vr->extradata.entries[1].height, 144);
    EXPECT_EQ(oi.vr->video.initial_width, 160);
    EXPECT_EQ(oi.vr->video.initial_height, 120);
    EXPECT_EQ(oi.vr->video.max_width, 176);
    EXPECT_EQ(oi.vr->video.max_height, 144);
    const video_frame_entry_t *list = oi.vr->frame_list.video;
    // The variant is recorded per frame: the first picture shown uses index 0 and the last uses
    // index 1.
    EXPECT_EQ(list[1].extradata_index, 0);
    EXPECT_EQ(list[oi.vr->frame_count].extradata_index, 1);
}

// libavcodec's MPEG-1/2 decoder drops the reference picture it holds back where a sequence
// header makes it start afresh (another picture size or aspect ratio): that picture is hidden,
// so the clip has the frames ffmpeg shows, and written with EDI=-1, which a load reads back as
// the same list. A header that leaves the decoder as it was (another bit rate), or a low-delay
// stream, which holds nothing back, hides nothing.
TEST(IndexBuild, PictureTheMpegDecoderDropsAtASequenceChangeIsHidden)
{
    struct joined_case {
        const char *name;  // the format follows from the extension
        const char *first; // ffmpeg's coding arguments of each half
        const char *second;
        // Whether the second half keeps 160x120 or is made at 176x144.
        bool same_size;
        // How many pictures the decoder is expected to lose at the join, which is also the number
        // of hidden entries.
        int dropped;
    };
    // size_no_b.ts and low_delay.ts both change the picture size and have no B-frames, and differ
    // only in the low-delay flag. The first still loses a picture and the second doesn't, so it is
    // the held-back picture that matters, not the use of B-frames.
    const joined_case cases[] = {
        {"size.m2v", "-c:v mpeg2video -g 12 -bf 2", "-c:v mpeg2video -g 12 -bf 2", false, 1},
        {"size_no_b.ts", "-c:v mpeg2video -g 12 -bf 0", "-c:v mpeg2video -g 12 -bf 0", false, 1},
        {"aspect.ts", "-c:v mpeg2video -g 12 -bf 2 -aspect 4:3",
         "-c:v mpeg2video -g 12 -bf 2 -aspect 16:9", true, 1},
        {"bit_rate.ts", "-c:v mpeg2video -g 12 -bf 2 -b:v 300k",
         "-c:v mpeg2video -g 12 -bf 2 -b:v 900k", true, 0},
        {"low_delay.ts", "-c:v mpeg2video -g 12 -bf 0 -flags +low_delay",
         "-c:v mpeg2video -g 12 -bf 0 -flags +low_delay", false, 0},
        {"mpeg1.ts", "-c:v mpeg1video -g 12 -bf 2", "-c:v mpeg1video -g 12 -bf 2", false, 1},
    };
    std::string dir = make_scratch_dir("index_sequence_change");
    // Starts with a ready-made clip; the clips generated below are added to it and go through the
    // same checks.
    std::vector<std::pair<std::string, int>> files = {
        {copy_media_to("mpeg2_size_change.ts", dir), 1}};
    for (const joined_case &c : cases) {
        const std::string name = c.name;
        const std::string ext = name.substr(name.rfind('.'));
        // Encodes one second at 25 pictures a second, so each half has 25. The output's extension
        // picks the container. A failure here is noted without leaving the test, which then stops
        // at the status check after joining if no usable file came out.
        auto half = [&](const char *size, const char *args, const std::string &out) {
            int status = -1;
            const std::string input = std::string(size) + ":rate=25:duration=1 ";
            run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i " + input +
                            args + " " + shell_quote(out),
                        &status);
            EXPECT_EQ(status, 0) << out;
        };
        const std::string pa = dir + "/a_" + name, pb = dir + "/b_" + name, path = dir + "/" + name;
        half("testsrc2=size=160x120", c.first, pa);
        half(c.same_size ? "testsrc=size=160x120" : "testsrc=size=176x144", c.second, pb);
        int status = -1;
        // The concat protocol puts the two files end to end and -c copy keeps the coded pictures
        // as they are, so the second half's sequence header arrives in the middle of the stream.
        // The whole argument is quoted because the shell would take the bar as a pipe.
        run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                        shell_quote("concat:" + pa + "|" + pb) + " -c copy -f " +
                        (ext == ".ts" ? "mpegts " : "mpeg2video ") + shell_quote(path),
                    &status);
        ASSERT_EQ(status, 0) << path;
        files.push_back({path, c.dropped});
    }
    for (const auto &[path, dropped] : files) {
        SCOPED_TRACE(path);
        const int frames = ffprobe_count(path, "v:0", "frames");
        // Checks the clip itself before the code under test. Two halves of 25 pictures make 50
        // packets, and where one picture is dropped ffprobe decodes 49 frames. If libavcodec
        // behaved otherwise, the expectations below would have no ground.
        ASSERT_EQ(ffprobe_count(path, "v:0", "packets") - frames, dropped);
        opened_index built;
        open_index(&built, default_options(path));
        ASSERT_EQ(built.result, 0);
        ASSERT_GT(built.vr->frame_count, 0u);
        const video_frame_entry_t *list = built.vr->frame_list.video;
        int hidden = 0;
        // A hidden picture keeps its entry in the reader's list and is only flagged, so
        // vr->frame_count includes it while vo->frame_count, checked below, doesn't.
        for (uint32_t i = 1; i <= built.vr->frame_count; i++)
            hidden += (list[i].flags & VFRAME_HIDDEN) != 0;
        EXPECT_EQ(hidden, dropped);
        EXPECT_EQ(built.vo->frame_count, static_cast<uint32_t>(frames));
        const std::vector<uint8_t> bytes = read_file(path + ".tqi");
        const std::string text(bytes.begin(), bytes.end());
        int unshown = 0;
        // The Key= after the line feed limits the count to video records, since an audio record's
        // second line starts with Channels=. Moving on by one character keeps the search from
        // finding the same place again.
        for (size_t at = 0; (at = text.find(",EDI=-1\nKey=", at)) != std::string::npos; at++)
            unshown++;
        EXPECT_EQ(unshown, dropped);

        // The file is loaded (no pass runs): the same frames are hidden, with the same variants.
        progress_log log;
        opened_index loaded;
        open_index(&loaded, default_options(path), &log);
        ASSERT_EQ(loaded.result, 0);
        // With the index file now beside the source, zero updates shows that the lists came from
        // the file and not from a second pass.
        EXPECT_EQ(log.updates, 0);
        // The loop below indexes the loaded list with the built list's count, so the two must be
        // equal before it runs.
        ASSERT_EQ(loaded.vr->frame_count, built.vr->frame_count);
        EXPECT_EQ(loaded.vo->frame_count, built.vo->frame_count);
        for (uint32_t i = 1; i <= built.vr->frame_count; i++) {
            EXPECT_EQ(loaded.vr->frame_list.video[i].flags, list[i].flags) << i;
            EXPECT_EQ(loaded.vr->frame_list.video[i].extradata_index, list[i].extradata_index) << i;
        }
    }
}

// With audio/video synchronisation on, the gap between the first audio and the first video
// timestamp is measured in samples of the first audio sample rate.
TEST(IndexBuild, AvSyncMeasuresLateAudio)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("audio_late.mkv", dir);
    lavf_index_options_t opt = default_options(path);
    opt.av_sync = 1;
    opened_index oi;
    open_index(&oi, opt);
    ASSERT_EQ(oi.result, 0);
    auto probe = ffprobe_packets(path);
    // The minimum is needed because packets come in decoding order, and with B-frames the first of
    // them need not have the smallest pts. For audio the first packet is taken as it comes.
    int64_t first_video = INT64_MAX;
    for (const packet_row &row : probe[0])
        first_video = std::min(first_video, row.pts);
    int64_t first_audio = probe[1][0].pts;
    // Both streams count in milliseconds here.
    ASSERT_EQ(oi.vr->time_base.den, 1000);
    ASSERT_EQ(oi.ar->time_base.den, 1000);
    // Milliseconds times 48000 / 1000 gives samples: audio that starts 500 ms after the video
    // would make a gap of 24000. One sample of difference is allowed below for rounding.
    int64_t expected = (first_audio - first_video) * 48000 / 1000;
    EXPECT_NEAR((double)oi.src.av_gap, (double)expected, 1.0);
    // 20000 samples are about 417 ms. This makes sure the clip really has late audio, since two
    // gaps of zero would agree as well.
    EXPECT_GT(oi.src.av_gap, 20000);
}

// ASF keeps no index of its own: the video stream's entries are the key frames of the list,
// the audio stream's every audio frame.
TEST(IndexBuild, AsfIndexEntriesComeFromTheLists)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("wmv2.asf", dir);
    opened_index oi;
    open_index(&oi, default_options(path));
    ASSERT_EQ(oi.result, 0);
    ASSERT_GE(oi.vr->stream_index, 0);
    ASSERT_GE(oi.ar->stream_index, 0);
    auto probe = ffprobe_packets(path);
    // Collected in demuxing order, the order in which the entries are then compared one by one.
    std::vector<packet_row> keys;
    for (const packet_row &row : probe[oi.vr->stream_index])
        if (row.key)
            keys.push_back(row);
    ASSERT_EQ(oi.vr->index_entries_count, (int)keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(oi.vr->index_entries[i].pos, keys[i].pos);
        // The entry's timestamp is the packet's pts, not its dts.
        EXPECT_EQ(oi.vr->index_entries[i].timestamp, keys[i].pts);
        EXPECT_EQ(oi.vr->index_entries[i].flags, AVINDEX_KEYFRAME);
    }
    EXPECT_EQ(oi.ar->index_entries_count, (int)probe[oi.ar->stream_index].size());
}

// An index file that cannot be created (here its name is taken by a folder) leaves the source
// indexed in memory, as with index files off, with a warning that says why.
TEST(IndexBuild, IndexFileThatCannotBeCreatedIndexesInMemory)
{
    std::string dir = make_scratch_dir("index_build");
    std::string path = copy_media_to("h264.mp4", dir);
    // A folder under the index file's name makes opening that name for writing fail with EISDIR,
    // whichever user runs the test.
    ASSERT_EQ(mkdir((path + ".tqi").c_str(), 0755), 0);
    lavf_index_options_t opt = default_options(path);
    // The reference run has index files off, so it can share the folder with the blocked name and
    // still gives the lists to compare with.
    opt.no_index_file = 1;
    opened_index off;
    open_index(&off, opt);
    ASSERT_EQ(off.result, 0);
    ASSERT_EQ(off.vr->stream_index, 0);
    // Makes sure the reference isn't empty, as two empty lists would also be equal.
    ASSERT_GT(off.vr->frame_count, 0u);

    progress_log log;
    kept_lines lines;
    opened_index oi;
    open_index(&oi, default_options(path), &log, &lines.sink);
    // Failing to write the index file isn't a failure of the call. The reason is kept in
    // index_write_error, checked below, as an errno value.
    EXPECT_EQ(oi.result, 0);
    EXPECT_EQ(oi.vr->stream_index, off.vr->stream_index);
    EXPECT_EQ(oi.ar->stream_index, off.ar->stream_index);
    ASSERT_EQ(oi.vr->frame_count, off.vr->frame_count);
    EXPECT_EQ(oi.ar->frame_count, off.ar->frame_count);
    for (uint32_t i = 1; i <= oi.vr->frame_count; i++)
        EXPECT_EQ(oi.vr->frame_list.video[i].pts, off.vr->frame_list.video[i].pts) << i;
    EXPECT_EQ(oi.src.index_write_error, EISDIR);
    // The last update carries the text used when index files are off, not the one for creating a
    // file.
    EXPECT_EQ(log.message, "Parsing input file");
    // Equality, not a search, so the warning must be the only line this sink was shown during the
    // run.
    EXPECT_EQ(lines.text, "[Warning]: Failed to write the index file \"" + path +
                              ".tqi\": " + strerror(EISDIR) +
                              ". The index is kept in memory only.");
    // The folder must still be there: the pass neither removes nor replaces what already holds the
    // name.
    struct stat st;
    ASSERT_EQ(stat((path + ".tqi").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}
