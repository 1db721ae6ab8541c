/*
 * Exercises a line-based text index of a media file from both sides: the writer functions are
 * compared byte for byte with the text expected of them, and the readers are fed good, limiting
 * and damaged text. The header readers take their lines straight from the stream; an
 * index_cursor_t then carries on from that position, holds the current line and is passed to the
 * block readers, which leave it on the closing tag when they succeed. Parsers return 0 for an
 * accepted line and -1 for a refused one, while index_cursor_next returns 1 for a line, 0 at the
 * end and -1 for a broken line. The helpers at the top build inputs, and read_walk chains the
 * reading steps in file order for the test that cuts an index at every byte.
 */
#include "reader/index_file.h"
#include "reader/stream_probe.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A file in memory-backed temporary storage, written and then read back as text.
struct temp_file {
    // Null when tmpfile fails. The destructor allows for that, but text() and rewind_to_start()
    // need an open file, so the first writer test asserts it before use.
    FILE *file = tmpfile();
    // Closing also deletes the storage, because a file from tmpfile lasts only until it is closed.
    ~temp_file()
    {
        if (file)
            fclose(file);
    }
    // Returns the whole content and puts the position back, so a test can look at the file between
    // two writes and carry on where it was.
    std::string text()
    {
        // The stream is about to turn from writing to reading, which C permits only after a flush
        // or a reposition.
        fflush(file);
        long here = ftell(file);
        fseek(file, 0, SEEK_SET);
        std::string out;
        // An int, not a char: the extradata samples contain the byte 0xFF, which as a signed char
        // would compare equal to EOF and end the loop early.
        int c;
        while ((c = getc(file)) != EOF)
            out += (char)c;
        // Besides restoring the position, this seek makes it legal to write again after the reads,
        // and it clears the end-of-file state that the loop ran into.
        fseek(file, here, SEEK_SET);
        return out;
    }
    void rewind_to_start() { fseek(file, 0, SEEK_SET); }
};

// Gives a stream positioned at its first byte, which the caller has to close. The size is passed
// explicitly, so text with NUL bytes in it arrives whole.
FILE *file_with(const std::string &text)
{
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    fseek(f, 0, SEEK_SET);
    return f;
}

// Fills a record head from values in the order in which the head line prints them: index, type,
// codec, time base, position, pts, dts and extradata index.
index_record_head_t head_of(int32_t index, int32_t type, int32_t codec, AVRational tb, int64_t pos,
                            int64_t pts, int64_t dts, int32_t edi)
{
    index_record_head_t h{};
    h.stream_index = index;
    h.type = type;
    h.codec_id = codec;
    h.time_base = tb;
    h.pos = pos;
    h.pts = pts;
    h.dts = dts;
    h.extradata_index = edi;
    return h;
}

// Reads a whole index the way the loader does, keeping every block; true when every step held.
bool read_walk(FILE *f)
{
    // Each buffer has one byte more than the longest name or path accepted, for the terminating
    // NUL.
    char path[INDEX_PATH_MAX + 1], name[INDEX_DEMUXER_NAME_MAX + 1];
    char format[INDEX_FORMAT_NAME_MAX + 1];
    uint32_t flags;
    int32_t raw, video, audio, index, type, count;
    // The calls share one stream and each continues where the one before stopped, so their order
    // here is the order of the header lines. The first failure skips the rest.
    if (read_index_version(f) < 0 || read_index_source_line(f, path) < 0 ||
        read_index_demuxer_line(f, &flags, &raw, name) < 0 ||
        read_index_active_stream_lines(f, &video, &audio) < 0)
        return false;
    // The cursor starts at the stream position left by the header readers. It reads ahead in
    // blocks, so from here on lines have to come from the cursor and not from f.
    index_cursor_t c;
    index_cursor_init(&c, f);
    index_cursor_next(&c);
    index_record_head_t h;
    // Records have no count in front of them. The loop runs until a line is no record head, and
    // only the check after it decides whether that line was the proper end or damage.
    while (c.state == 1 && parse_index_record_head(c.line, &h) == 0) {
        index_video_line_t v;
        // A record is two lines, a head and its details. Asking for exactly 1 refuses both a file
        // that ends after the head and a broken second line. The details are parsed as video, so
        // this walk suits indexes with video records only.
        if (index_cursor_next(&c) != 1 || parse_index_video_line(c.line, &v, format) < 0)
            return false;
        // The result can be ignored here because the loop condition looks at c.state before it
        // touches the next line.
        index_cursor_next(&c);
    }
    // A cut inside a record head ends the loop above without an error of its own and is caught
    // here, as the cursor then rests on something other than the end tag.
    if (!index_cursor_at(&c, INDEX_TAG_RECORDS_END))
        return false;
    index_cursor_next(&c);
    int64_t duration;
    // This section and the two after it may be absent or repeat, one per stream. A line with
    // another tag just ends the loop and is judged by the next step.
    while (index_cursor_at(&c, INDEX_TAG_STREAM_DURATION)) {
        if (parse_stream_duration_line(c.line, &index, &type, &duration) < 0)
            return false;
        index_cursor_next(&c);
    }
    while (index_cursor_at(&c, INDEX_TAG_INDEX_ENTRIES)) {
        AVIndexEntry *entries;
        int32_t got;
        // got may be smaller than count without this being an error, since the reader stops at the
        // first line that is no entry. A cut block therefore shows up only in the end tag check
        // below.
        if (parse_stream_index_entries_header(c.line, &index, &type, &count) < 0 ||
            read_stream_index_entries(&c, count, &entries, &got) < 0)
            return false;
        // The entries belong to the caller and are released with av_free, before the tag check so
        // that a refusal does not leak them.
        av_free(entries);
        if (!index_cursor_at(&c, INDEX_TAG_INDEX_ENTRIES_END))
            return false;
        index_cursor_next(&c);
    }
    while (index_cursor_at(&c, INDEX_TAG_EXTRADATA)) {
        extradata_list_t list{};
        // The type from the list header is handed on because video and audio entries have
        // different header lines.
        if (parse_extradata_list_header(c.line, &index, &type, &count) < 0 ||
            read_extradata_list(&c, type, count, &list) < 0)
            return false;
        // A list with fewer entries than announced still reads successfully and leaves the
        // remaining ones empty: two announced and one present gives count 2 and entries[1].size 0.
        // Looking at the last size tells that apart, so this walk expects the last entry to hold
        // bytes. The count == 0 test keeps entries[-1] from being read.
        bool all_read = list.count == count && (count == 0 || list.entries[count - 1].size > 0);
        // Has to follow the computation of all_read, which still looks into the entries.
        free_extradata_list(&list);
        if (!all_read || !index_cursor_at(&c, INDEX_TAG_EXTRADATA_END))
            return false;
        index_cursor_next(&c);
    }
    // The closing tag is what marks the file as complete: an index cut between two sections passes
    // every step before this one.
    return index_cursor_at(&c, INDEX_TAG_FILE_END);
}

// The index path is the media path with the ending appended, not substituted, so the original
// extension stays visible in it.
TEST(IndexFileName, SourceAndIndexPaths)
{
    // The returned string is allocated for the caller, who releases it with free.
    char *name = index_file_path_for("/media/movie.mkv");
    EXPECT_STREQ(name, "/media/movie.mkv.tqi");
    free(name);
    // The ending must come last, is compared with regard to case, and needs at least one character
    // before it: "a.tqi" counts, ".tqi" alone does not.
    struct {
        const char *path;
        int names_index;
    } cases[] = {
        {"movie.mkv.tqi", 1}, {"a.tqi", 1}, {".tqi", 0}, {"movie.TQI", 0},
        {"movie.tqi.mkv", 0}, {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_names_index_file(c.path), c.names_index) << c.path;
}

// Fixes the exact text of each kind of line. A change that makes one of these cases fail also
// changes what is stored in index files, so the readers have to be considered with it.
TEST(IndexFileWriter, EveryLineAsSpecifiedByteForByte)
{
    extradata_entry_t video_entry{};
    // Holds an LF and a NUL on purpose. The blob must be written by its size, since a string
    // function would stop after the second byte.
    static uint8_t video_bytes[] = {0x01, 0x0A, 0x00, 0x0A, 0xFF};
    video_entry.data = video_bytes;
    video_entry.size = 5;
    video_entry.codec_id = 27;
    video_entry.codec_tag = 0x31637661;
    video_entry.width = 160;
    video_entry.height = 120;
    video_entry.pix_fmt = AV_PIX_FMT_YUV420P;
    video_entry.bits_per_sample = 24;
    // data and size stay zero, so this entry covers a header followed by an empty blob, which
    // still gets its closing LF.
    extradata_entry_t audio_entry{};
    audio_entry.codec_id = 86018;
    audio_entry.channel_layout = 0x3;
    audio_entry.sample_rate = 48000;
    audio_entry.sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio_entry.bits_per_sample = 0;
    audio_entry.block_align = 0;
    audio_entry.pix_fmt = -1;
    // Differs from the other audio entry only in the sample format: -1 has no name and must come
    // out as Format=none.
    extradata_entry_t unknown_audio = audio_entry;
    unknown_audio.sample_fmt = -1;

    const AVRational tb = {1, 90000};
    // The members are given in the order in which the line prints them, from Key to ColorSpace;
    // the audio line below follows the same pattern from Channels to Length.
    index_video_line_t vline = {1, 1, 0, 1, 0, 160, 120, "yuv420p", 2};
    index_audio_line_t aline = {2, 0x3, 48000, "fltp", 32, 1024};
    // The flags of an AVIndexEntry are a signed two-bit field and are printed as 32-bit hex. Key
    // alone is 1; discard alone is binary 10, which reads as -2 and prints fffffffe; both together
    // are 11, which is -1 and prints ffffffff.
    AVIndexEntry entries[3] = {};
    entries[0].pos = 48;
    entries[0].timestamp = -2002;
    entries[0].flags = AVINDEX_KEYFRAME;
    entries[0].size = 4916;
    entries[1].pos = 5000;
    entries[1].timestamp = 1001;
    entries[1].flags = AVINDEX_DISCARD_FRAME;
    entries[1].size = 300;
    entries[1].min_distance = 3;
    entries[2].pos = 6000;
    entries[2].timestamp = 2002;
    entries[2].flags = AVINDEX_KEYFRAME | AVINDEX_DISCARD_FRAME;
    entries[2].size = 7;
    extradata_list_t list = {0, 1, &video_entry};

    // The write step is a callable, so the loop can run the same case twice, once into a file and
    // once with no file at all.
    struct {
        const char *what;
        std::function<void(FILE *)> write;
        // A std::string and not a C string, because some of the expected texts contain NUL bytes.
        std::string expected;
    } cases[] = {
        {"video record",
         [&](FILE *f) {
             index_record_head_t h = head_of(0, 0, 27, tb, 1234, AV_NOPTS_VALUE, -3003, 0);
             write_video_record(f, &h, &vline);
         },
         "Index=0,Type=0,Codec=27,TimeBase=1/90000,POS=1234,PTS=-9223372036854775808,DTS=-3003,"
         "EDI=0\nKey=1,Pic=1,POC=0,Repeat=1,Field=0,Width=160,Height=120,Format=yuv420p,"
         "ColorSpace=2\n"},
        {"audio record",
         [&](FILE *f) {
             // A position of -1 is printed as it is, signed, just like the timestamps.
             index_record_head_t h = head_of(1, 1, 86018, {1, 48000}, -1, 0, 0, 0);
             write_audio_record(f, &h, &aline);
         },
         "Index=1,Type=1,Codec=86018,TimeBase=1/48000,POS=-1,PTS=0,DTS=0,EDI=0\n"
         "Channels=2:0x3,Rate=48000,Format=fltp,BPS=32,Length=1024\n"},
        {"audio drain record",
         [&](FILE *f) {
             // Position 99, timestamps 5 and extradata index 3 are given so that their absence can
             // be seen: a drain record takes stream, type, codec and time base from the head, and
             // prints -1 or the no-timestamp value for the others. The 960 ends up as Length.
             index_record_head_t h = head_of(1, 1, 86018, {1, 48000}, 99, 5, 5, 3);
             write_audio_drain_record(f, &h, 960);
         },
         "Index=1,Type=1,Codec=86018,TimeBase=1/48000,POS=-1,PTS=-9223372036854775808,"
         "DTS=-9223372036854775808,EDI=-1\nChannels=0:0x0,Rate=0,Format=none,BPS=0,Length=960\n"},
        {"records end", [&](FILE *f) { write_index_records_end(f); }, "</LibavReaderIndex>\n"},
        {"stream duration",
         [&](FILE *f) { write_stream_duration(f, 1, 1, AV_NOPTS_VALUE); },
         "<StreamDuration=1,1>-9223372036854775808</StreamDuration>\n"},
        {"index entries: key, discard and both flags",
         [&](FILE *f) { write_stream_index_entries(f, 0, 0, entries, 3); },
         "<StreamIndexEntries=0,0,3>\nPOS=48,TS=-2002,Flags=1,Size=4916,Distance=0\n"
         "POS=5000,TS=1001,Flags=fffffffe,Size=300,Distance=3\n"
         "POS=6000,TS=2002,Flags=ffffffff,Size=7,Distance=0\n</StreamIndexEntries>\n"},
        {"empty index entries", [&](FILE *f) { write_stream_index_entries(f, 2, 1, nullptr, 0); },
         "<StreamIndexEntries=2,1,0>\n</StreamIndexEntries>\n"},
        {"video extradata entry: raw bytes then LF",
         [&](FILE *f) { write_video_extradata_entry(f, &video_entry); },
         std::string("Size=5,Codec=27,4CC=0x31637661,Width=160,Height=120,Format=yuv420p,BPS=24\n") +
             std::string("\x01\x0A\x00\x0A\xFF", 5) + "\n"},
        {"audio extradata entry without bytes",
         [&](FILE *f) { write_audio_extradata_entry(f, &audio_entry); },
         "Size=0,Codec=86018,4CC=0x0,Layout=0x3,Rate=48000,Format=fltp,BPS=0,Align=0\n\n"},
        {"audio extradata entry of unknown format",
         [&](FILE *f) { write_audio_extradata_entry(f, &unknown_audio); },
         "Size=0,Codec=86018,4CC=0x0,Layout=0x3,Rate=48000,Format=none,BPS=0,Align=0\n\n"},
        {"extradata list",
         [&](FILE *f) { write_extradata_list(f, 0, 0, &list); },
         std::string("<ExtraDataList=0,0,1>\n"
                     "Size=5,Codec=27,4CC=0x31637661,Width=160,Height=120,Format=yuv420p,BPS=24\n") +
             std::string("\x01\x0A\x00\x0A\xFF", 5) + "\n</ExtraDataList>\n"},
        {"file end", [&](FILE *f) { write_index_file_end(f); }, "</LibavReaderIndexFile>\n"},
    };
    for (const auto &c : cases) {
        // A new file for each case, so the text compared is that of a single write call.
        temp_file t;
        ASSERT_NE(t.file, nullptr);
        c.write(t.file);
        EXPECT_EQ(t.text(), c.expected) << c.what;
        c.write(nullptr); // no file: nothing happens
    }
}

// The record and index-entry lines are built without printf: at the limits of every field
// they must still be the formats' text, and a line too long for the loader is still written.
TEST(IndexFileWriter, RecordLinesAreTheirFormatsAtTheLimits)
{
    // Holds both ends of the range, where negating or counting digits goes wrong most easily, and
    // 9 beside 10, where the number of digits changes.
    const int64_t i64[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 9, 10, INT64_MAX};
    const int32_t i32[] = {INT32_MIN, -10, 0, 7, INT32_MAX};
    // 0xf and 0x10 lie on the two sides of a change in the number of hex digits.
    const uint64_t u64[] = {0, 0xf, 0x10, 0x3f, UINT64_MAX};
    char expected[4096];
    for (int64_t wide : i64)
        for (int32_t narrow : i32) {
            // The mask keeps the index valid for negative values: -10 & 0xff is 246, and 246 % 5
            // is 1, which selects 0xf.
            const uint64_t layout = u64[(size_t)(narrow & 0xff) % 5];
            // The smallest int32 has no positive counterpart and negating it would overflow, so it
            // is paired with the largest value instead. The 64-bit line below does the same.
            const int32_t other = narrow == INT32_MIN ? INT32_MAX : -narrow;
            const int64_t wide_other = wide == INT64_MIN ? INT64_MAX : -wide;
            index_record_head_t h = head_of(narrow, other / 2, narrow, {narrow, 90000}, wide,
                                            wide_other, wide / 3, narrow);
            index_video_line_t v = {narrow, narrow, other / 3, narrow, narrow, narrow, other,
                                    "yuv420p10le", narrow};
            index_audio_line_t a = {narrow, layout, narrow, "s16p", other, narrow};
            AVIndexEntry e{};
            e.pos = wide;
            e.timestamp = wide_other;
            // Only two bits fit the flags field, and -10 & 3 leaves 2, the discard flag alone.
            e.flags = narrow & 3;
            // size is a signed 30-bit field whose largest value is 2^29 - 1, so this mask keeps
            // the number from turning negative when it is stored.
            e.size = narrow & 0x1fffffff;
            e.min_distance = narrow;
            // Works out what the two-bit field reads back as: 2 becomes -2 and 3 becomes -1, while
            // 0 and 1 stay. Printed with %x below, -2 gives fffffffe.
            const int32_t flags = (narrow & 3) >= 2 ? (narrow & 3) - 4 : narrow & 3;
            temp_file t;
            // The two records and the entry block go into one file one after the other, so a
            // missing or extra byte at the end of one also shows in the next.
            write_video_record(t.file, &h, &v);
            write_audio_record(t.file, &h, &a);
            write_stream_index_entries(t.file, 1, 0, &e, 1);
            const char *head = "Index=%d,Type=%d,Codec=%d,TimeBase=%d/%d,POS=%lld,PTS=%lld,"
                               "DTS=%lld,EDI=%d\n";
            std::string want;
            // Formats one piece with snprintf and appends it, which makes the C library the
            // reference for the hand-built lines. The 64-bit arguments are cast to long long by
            // the callers, as %lld requires.
            auto add = [&](const char *format, auto... args) {
                snprintf(expected, sizeof expected, format, args...);
                want += expected;
            };
            // Both records start with the same head, so its expected text is added twice.
            auto add_head = [&] {
                add(head, h.stream_index, h.type, h.codec_id, h.time_base.num, h.time_base.den,
                    (long long)h.pos, (long long)h.pts, (long long)h.dts, h.extradata_index);
            };
            add_head();
            add("Key=%d,Pic=%d,POC=%d,Repeat=%d,Field=%d,Width=%d,Height=%d,Format=%s,"
                "ColorSpace=%d\n",
                v.key, v.pict_type, v.poc, v.repeat, v.field, v.width, v.height, v.format,
                v.colorspace);
            add_head();
            add("Channels=%d:0x%llx,Rate=%d,Format=%s,BPS=%d,Length=%d\n", a.channels,
                (unsigned long long)a.layout, a.sample_rate, a.format, a.bits_per_sample,
                a.length);
            add("<StreamIndexEntries=%d,%d,%d>\nPOS=%lld,TS=%lld,Flags=%x,Size=%d,Distance=%d\n"
                "</StreamIndexEntries>\n",
                1, 0, 1, (long long)e.pos, (long long)e.timestamp, (unsigned)flags, (int)e.size,
                e.min_distance);
            // Stops at the first mismatch and names the pair of values that caused it, instead of
            // repeating the failure through the remaining combinations.
            ASSERT_EQ(t.text(), want) << wide << " " << narrow;
        }

    // Twice the length that the cursor accepts for a line. The video line keeps only a pointer to
    // this name, so the string has to outlive the write.
    std::string long_name(2000, 'x');
    index_video_line_t v = {1, 1, 0, 1, 0, 16, 16, long_name.c_str(), 2};
    index_record_head_t h = head_of(0, 0, 27, {1, 25}, 0, 0, 0, 0);
    temp_file t;
    write_video_record(t.file, &h, &v);
    EXPECT_EQ(t.text(), "Index=0,Type=0,Codec=27,TimeBase=1/25,POS=0,PTS=0,DTS=0,EDI=0\nKey=1,"
                        "Pic=1,POC=0,Repeat=1,Field=0,Width=16,Height=16,Format=" +
                            long_name + ",ColorSpace=2\n");
}

// The active stream lines have a fixed width, a sign and ten digits, which holds any int32. That
// is why they can be overwritten later without moving the bytes behind them.
TEST(IndexFileWriter, HeaderAndInPlaceRewriteOfTheActiveStreamLines)
{
    const std::string prefix =
        "<VELMORWorksIndexVersion=0.0.2.0>\n<LibavReaderIndexFile=13>\n"
        "<InputFilePath>/m/a b.mkv</InputFilePath>\n<LibavReaderIndex=0x04008008,0,mov,mp4>\n";
    temp_file t;
    // These receive the offsets of the first byte of the two active stream lines, which the later
    // rewrites need.
    long video_pos = 0, audio_pos = 0;
    write_index_header(t.file, "/m/a b.mkv", 0x04008008, 0, "mov,mp4", &video_pos, &audio_pos);
    // Until a stream is chosen both lines hold -1, padded to the full width.
    EXPECT_EQ(t.text(), prefix + "<ActiveVideoStreamIndex>-0000000001</ActiveVideoStreamIndex>\n"
                                 "<ActiveAudioStreamIndex>-0000000001</ActiveAudioStreamIndex>\n");
    EXPECT_EQ(video_pos, (long)prefix.size());
    EXPECT_EQ(audio_pos, (long)(prefix.size() + strlen("<ActiveVideoStreamIndex>-0000000001</ActiveVideoStreamIndex>\n")));

    // Streams switch while records are written: the lines change in place, writing resumes at the end.
    index_printf(t.file, "X\n");
    rewrite_active_video_line(t.file, video_pos, 0);
    rewrite_active_audio_line(t.file, audio_pos, 1);
    // A second rewrite of the same line replaces the first one, so +2 is expected below and not 0.
    rewrite_active_video_line(t.file, video_pos, 2);
    // Lands behind X only if each rewrite has put the position back where it was.
    index_printf(t.file, "Y\n");
    EXPECT_EQ(t.text(), prefix + "<ActiveVideoStreamIndex>+0000000002</ActiveVideoStreamIndex>\n"
                                 "<ActiveAudioStreamIndex>+0000000001</ActiveAudioStreamIndex>\nX\nY\n");

    // The loader's rewrite of both lines from the position after line 4.
    rewrite_active_stream_lines(t.file, video_pos, -1, 12345);
    EXPECT_EQ(t.text(), prefix + "<ActiveVideoStreamIndex>-0000000001</ActiveVideoStreamIndex>\n"
                                 "<ActiveAudioStreamIndex>+0000012345</ActiveAudioStreamIndex>\nX\nY\n");

    // Set to 0 beforehand, a valid offset, to show that a missing file changes both positions to
    // -1.
    long none_video = 0, none_audio = 0;
    write_index_header(nullptr, "x", 0, 0, "y", &none_video, &none_audio);
    EXPECT_EQ(none_video, -1);
    EXPECT_EQ(none_audio, -1);
}

// The background writer ends with the bytes a plain file gets from the same calls: records and
// index entries (printed on its thread), lines rewritten in place behind and inside the chunks
// it hands over, runs longer than a chunk, a line longer than the record builder, and ftell.
TEST(IndexFileWriter, BackgroundWriterWritesWhatAPlainFileGets)
{
    std::string dir = velmo_test::make_scratch_dir("index_writer");
    // Makes the same calls on whichever stream it is given and records the reported positions, so
    // the two runs can be compared in what they say along the way as well as in the final bytes.
    auto write_all = [](FILE *f, std::vector<long> *tells) {
        long video_pos = 0, audio_pos = 0;
        write_index_header(f, "/m/x.mkv", 0x100, 0, "matroska,webm", &video_pos, &audio_pos);
        tells->push_back(video_pos);
        tells->push_back(audio_pos);
        const std::string run(700000, 'r'); // more than two chunks
        // Negative numbers and INT64_MIN are included because these lines are formatted on the
        // writer's own thread, away from the calls made here.
        const index_record_head_t head = head_of(1, 0, 27, {1, 90000}, 4096, -3, INT64_MIN, 0);
        const index_video_line_t video = {1, 2, 3, 4, 1, 1920, 1080, "yuv420p10le", 9};
        const std::string long_name(300, 'n');
        // The 300-letter name makes this the line that exceeds the record builder. It is written
        // after many ordinary records and must keep its place among them.
        const index_video_line_t long_video = {0, 0, 0, 1, 0, 0, 0, long_name.c_str(), 2};
        const index_audio_line_t audio = {6, 0x3F, 48000, "fltp", 32, -1};
        AVIndexEntry entries[2] = {};
        entries[0].pos = 77;
        entries[0].timestamp = -5;
        entries[0].flags = AVINDEX_KEYFRAME;
        entries[1].size = 12345;
        entries[1].min_distance = 3;
        // Three rounds leave different numbers in the rewritten lines: 0, 1, 2 for video and 10,
        // 11, 12 for audio. A rewrite applied out of order would leave an earlier one behind.
        for (int i = 0; i < 3; i++) {
            index_printf(f, "line %d\n", i);
            fwrite(run.data(), 1, run.size(), f);
            for (int k = 0; k < 5000; k++) {
                write_video_record(f, &head, &video);
                write_audio_record(f, &head, &audio);
            }
            write_video_record(f, &head, &long_video);
            // The target lies near the start of the file, far behind the data written since. The
            // ftell that follows must nevertheless report the end of the output.
            rewrite_active_video_line(f, video_pos, i);
            tells->push_back(ftell(f));
            // Written between two rewrites, so the entry block has to keep its order relative to
            // them even though it is printed elsewhere.
            write_stream_index_entries(f, 1, 0, entries, 2);
            rewrite_active_audio_line(f, audio_pos, 10 + i);
            tells->push_back(ftell(f));
        }
        index_printf(f, "end\n");
        rewrite_active_stream_lines(f, video_pos, 7, -1);
        // The last rewrite is followed by an explicit seek to the end, so the final position
        // recorded is the full length of the output.
        fseek(f, 0, SEEK_END);
        tells->push_back(ftell(f));
    };
    const std::string plain_path = dir + "/plain.tqi", background_path = dir + "/background.tqi";
    std::vector<long> plain_tells, background_tells;
    FILE *plain = fopen(plain_path.c_str(), "wb");
    ASSERT_NE(plain, nullptr);
    write_all(plain, &plain_tells);
    fclose(plain);
    // The stream passed in is taken over: only the returned one is closed here.
    FILE *background = open_background_index_writer(fopen(background_path.c_str(), "wb"));
    ASSERT_NE(background, nullptr);
    write_all(background, &background_tells);
    // Closing has to wait until the remaining output is in the file, since the bytes are compared
    // right afterwards. A result of 0 also means that no write failed.
    EXPECT_EQ(fclose(background), 0);
    EXPECT_EQ(background_tells, plain_tells);
    // A file that cannot be opened yields an empty string, which the size check below turns into a
    // failure.
    auto bytes = [](const std::string &path) {
        std::string out;
        FILE *f = fopen(path.c_str(), "rb");
        int c;
        while (f && (c = getc(f)) != EOF)
            out += (char)c;
        if (f)
            fclose(f);
        return out;
    };
    const std::string expected = bytes(plain_path);
    // Three runs of 700000 bytes make 2100000, and the other lines come on top. Without this check
    // two empty files would count as equal.
    EXPECT_GT(expected.size(), 2100000u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, each more than
    // two megabytes long.
    EXPECT_TRUE(bytes(background_path) == expected);
    EXPECT_EQ(open_background_index_writer(nullptr), nullptr);
}

// Feeds the writer's header to the readers. The comma in the path checks that only the closing tag
// ends it.
TEST(IndexFileReader, HeaderLinesReadBack)
{
    temp_file t;
    long vp, ap;
    write_index_header(t.file, "/m/a,b.mkv", 0x00000208, 1, "mpegts", &vp, &ap);
    // Only the video line is set, so the values read back must be 0 and, for the untouched audio
    // line, -1.
    rewrite_active_video_line(t.file, vp, 0);
    t.rewind_to_start();
    ASSERT_EQ(read_index_version(t.file), 0);
    char path[INDEX_PATH_MAX + 1];
    ASSERT_EQ(read_index_source_line(t.file, path), 0);
    EXPECT_STREQ(path, "/m/a,b.mkv");
    uint32_t flags = 0;
    int32_t raw = 0;
    char name[INDEX_DEMUXER_NAME_MAX + 1];
    ASSERT_EQ(read_index_demuxer_line(t.file, &flags, &raw, name), 0);
    EXPECT_EQ(flags, 0x208u);
    EXPECT_EQ(raw, 1);
    EXPECT_STREQ(name, "mpegts");
    EXPECT_EQ(ftell(t.file), vp); // the position the loader remembers for its rewrite
    // Starts both at 7, which the file does not contain, so a reader that leaves an output unset
    // is noticed.
    int32_t video = 7, audio = 7;
    ASSERT_EQ(read_index_active_stream_lines(t.file, &video, &audio), 0);
    EXPECT_EQ(video, 0);
    EXPECT_EQ(audio, -1);
}

TEST(IndexFileReader, HeaderLinesRefused)
{
    // One byte over the limit of 511; the demuxer name below is likewise one over its limit of
    // 255.
    const std::string long_path(512, 'p');
    const std::string long_name(256, 'n');
    // Each text starts at the line its reader expects, so a refusal comes from that reader alone.
    // In the last case 9999999999 fills the ten digits of the fixed width but lies beyond the
    // int32 limit of 2147483647, so the width alone is no sufficient check.
    struct {
        const char *what;
        std::string text;
        int line; // 0 version lines, 1 source, 2 demuxer, 3 active streams
    } cases[] = {
        {"older version", "<VELMORWorksIndexVersion=0.0.1.9>\n<LibavReaderIndexFile=13>\n", 0},
        {"other file number", "<VELMORWorksIndexVersion=0.0.2.0>\n<LibavReaderIndexFile=12>\n", 0},
        {"version out of byte range", "<VELMORWorksIndexVersion=256.0.2.0>\n<LibavReaderIndexFile=13>\n", 0},
        {"version cut short", "<VELMORWorksIndexVersion=0.0.2", 0},
        {"no file-number line", "<VELMORWorksIndexVersion=0.0.2.0>\n", 0},
        {"empty file", "", 0},
        {"binary garbage", std::string("\x00\x01\x02\xff", 4), 0},
        {"path over 511 bytes", "<InputFilePath>" + long_path + "</InputFilePath>\n", 1},
        {"path holding <", "<InputFilePath>a<b</InputFilePath>\n", 1},
        {"empty path", "<InputFilePath></InputFilePath>\n", 1},
        {"demuxer name over 255 bytes", "<LibavReaderIndex=0x00000000,0," + long_name + ">\n", 2},
        {"flags beyond 32 bits", "<LibavReaderIndex=0x100000000,0,avi>\n", 2},
        {"demuxer line cut short", "<LibavReaderIndex=0x00000000,0,avi", 2},
        {"audio line missing", "<ActiveVideoStreamIndex>+0000000000</ActiveVideoStreamIndex>\n", 3},
        {"index beyond int32",
         "<ActiveVideoStreamIndex>+9999999999</ActiveVideoStreamIndex>\n"
         "<ActiveAudioStreamIndex>-0000000001</ActiveAudioStreamIndex>\n", 3},
    };
    for (const auto &c : cases) {
        FILE *f = file_with(c.text);
        char path[INDEX_PATH_MAX + 1];
        char name[INDEX_DEMUXER_NAME_MAX + 1];
        uint32_t flags;
        int32_t raw, v, a;
        int r = c.line == 0   ? read_index_version(f)
                : c.line == 1 ? read_index_source_line(f, path)
                : c.line == 2 ? read_index_demuxer_line(f, &flags, &raw, name)
                              : read_index_active_stream_lines(f, &v, &a);
        EXPECT_EQ(r, -1) << c.what;
        fclose(f);
    }
    // Limits themselves are accepted.
    FILE *f = file_with("<InputFilePath>" + std::string(511, 'p') + "</InputFilePath>\n");
    char path[INDEX_PATH_MAX + 1];
    EXPECT_EQ(read_index_source_line(f, path), 0);
    EXPECT_EQ(strlen(path), 511u);
    fclose(f);
}

TEST(IndexFileReader, RecordLinesRecognised)
{
    // One buffer serves all the format names in this test, so each name is checked before the next
    // line is parsed.
    char format[INDEX_FORMAT_NAME_MAX + 1];
    index_record_head_t h{};
    ASSERT_EQ(parse_index_record_head("Index=3,Type=1,Codec=86018,TimeBase=1/48000,POS=-1,"
                                      "PTS=-9223372036854775808,DTS=9223372036854775807,EDI=-1",
                                      &h),
              0);
    EXPECT_EQ(h.stream_index, 3);
    EXPECT_EQ(h.type, 1);
    EXPECT_EQ(h.codec_id, 86018);
    EXPECT_EQ(h.time_base.num, 1);
    EXPECT_EQ(h.time_base.den, 48000);
    EXPECT_EQ(h.pos, -1);
    // The smallest int64 is the value that stands for no timestamp, so it has to be readable as an
    // ordinary number.
    EXPECT_EQ(h.pts, AV_NOPTS_VALUE);
    EXPECT_EQ(h.dts, INT64_MAX);
    EXPECT_EQ(h.extradata_index, -1);

    index_video_line_t v{};
    ASSERT_EQ(parse_index_video_line("Key=1,Pic=3,POC=-4,Repeat=2,Field=2,Width=720,Height=576,"
                                     "Format=yuv420p10le,ColorSpace=15",
                                     &v, format),
              0);
    EXPECT_EQ(v.key, 1);
    EXPECT_EQ(v.pict_type, 3);
    EXPECT_EQ(v.poc, -4);
    EXPECT_EQ(v.repeat, 2);
    EXPECT_EQ(v.field, 2);
    EXPECT_EQ(v.width, 720);
    EXPECT_EQ(v.height, 576);
    EXPECT_STREQ(v.format, "yuv420p10le");
    EXPECT_EQ(v.colorspace, 15);

    index_audio_line_t a{};
    ASSERT_EQ(parse_index_audio_line("Channels=6:0x3f,Rate=44100,Format=s16p,BPS=16,Length=-1", &a,
                                     format),
              0);
    EXPECT_EQ(a.channels, 6);
    EXPECT_EQ(a.layout, 0x3fu);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_STREQ(a.format, "s16p");
    EXPECT_EQ(a.bits_per_sample, 16);
    EXPECT_EQ(a.length, -1);

    int32_t index, type, count;
    int64_t duration;
    ASSERT_EQ(parse_stream_duration_line("<StreamDuration=1,1>96000</StreamDuration>", &index,
                                         &type, &duration),
              0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(duration, 96000);
    ASSERT_EQ(parse_stream_index_entries_header("<StreamIndexEntries=0,0,120>", &index, &type,
                                                &count),
              0);
    EXPECT_EQ(count, 120);
    ASSERT_EQ(parse_extradata_list_header("<ExtraDataList=2,1,3>", &index, &type, &count), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(count, 3);

    // The same entry receives a video and then an audio header. At this level the format is only a
    // name in the buffer; read_extradata_list is what turns it into a pixel or sample format.
    extradata_entry_t e{};
    ASSERT_EQ(parse_video_extradata_header(
                  "Size=41,Codec=27,4CC=0x31637661,Width=160,Height=120,Format=yuv420p,BPS=24",
                  &e, format),
              0);
    EXPECT_EQ(e.size, 41);
    EXPECT_EQ(e.codec_id, 27);
    EXPECT_EQ(e.codec_tag, 0x31637661u);
    EXPECT_EQ(e.width, 160);
    EXPECT_EQ(e.height, 120);
    EXPECT_STREQ(format, "yuv420p");
    EXPECT_EQ(e.bits_per_sample, 24);
    ASSERT_EQ(parse_audio_extradata_header(
                  "Size=2,Codec=86018,4CC=0x6134706d,Layout=0x3,Rate=48000,Format=fltp,BPS=0,Align=4",
                  &e, format),
              0);
    EXPECT_EQ(e.codec_tag, 0x6134706du);
    EXPECT_EQ(e.channel_layout, 0x3u);
    EXPECT_EQ(e.sample_rate, 48000);
    EXPECT_STREQ(format, "fltp");
    EXPECT_EQ(e.block_align, 4);
}

// The hex flags are 32 bits wide in the text but only the lowest two fit the entry: fffffffe ends
// in binary 10, which is the discard flag.
TEST(IndexFileReader, IndexEntryFlagsAndSizeRestored)
{
    struct {
        const char *line;
        int flag_bits;
        int size;
    } cases[] = {
        {"POS=48,TS=-2002,Flags=1,Size=4916,Distance=0", AVINDEX_KEYFRAME, 4916},
        {"POS=1,TS=2,Flags=fffffffe,Size=300,Distance=3", AVINDEX_DISCARD_FRAME, 300},
        {"POS=1,TS=2,Flags=ffffffff,Size=0,Distance=0", AVINDEX_KEYFRAME | AVINDEX_DISCARD_FRAME, 0},
        {"POS=1,TS=2,Flags=0,Size=-5,Distance=0", 0, -5},
    };
    for (const auto &c : cases) {
        AVIndexEntry e;
        ASSERT_EQ(parse_index_entry_line(c.line, &e), 0) << c.line;
        // The mask undoes the sign of the two-bit field: both flags together read as -1, and -1 &
        // 3 is 3.
        EXPECT_EQ(e.flags & 3, c.flag_bits) << c.line;
        EXPECT_EQ(e.size, c.size) << c.line;
    }
    // What the writer prints for an entry reads back to the same entry.
    AVIndexEntry original{};
    original.pos = 123456789012LL;
    original.timestamp = -77;
    original.flags = AVINDEX_DISCARD_FRAME;
    // The largest number that the signed 30-bit size field can hold, 536870911.
    original.size = (1 << 29) - 1;
    original.min_distance = 9;
    temp_file t;
    write_stream_index_entries(t.file, 0, 0, &original, 1);
    std::string text = t.text();
    // Cuts the second line out of the block: it starts after the first LF, behind the header, and
    // runs up to the next one, without that LF.
    size_t start = text.find('\n') + 1;
    std::string line = text.substr(start, text.find('\n', start) - start);
    AVIndexEntry back;
    ASSERT_EQ(parse_index_entry_line(line.c_str(), &back), 0);
    // Comparing the raw bytes covers every member at once, including the two that share one int.
    EXPECT_EQ(memcmp(&back, &original, sizeof(back)), 0);
}

TEST(IndexFileReader, BrokenLinesRefused)
{
    char format[INDEX_FORMAT_NAME_MAX + 1];
    index_record_head_t h;
    index_video_line_t v;
    index_audio_line_t a;
    AVIndexEntry e;
    // 64 letters, one more than the longest format name accepted.
    const std::string long_format = "Key=1,Pic=1,POC=0,Repeat=1,Field=0,Width=1,Height=1,Format=" +
                                    std::string(64, 'f') + ",ColorSpace=2";
    struct {
        const char *what;
        // Wraps each call so that parsers with different outputs fit one table. The outputs are
        // shared between the cases and not looked at, as only the refusal counts here.
        std::function<int()> parse;
    } cases[] = {
        {"record head cut short",
         [&] { return parse_index_record_head("Index=0,Type=0,Codec=27,TimeBase=1/25,POS=1,PTS=2,DTS=3", &h); }},
        {"record head with letters for a number",
         [&] { return parse_index_record_head("Index=a,Type=0,Codec=27,TimeBase=1/25,POS=1,PTS=2,DTS=3,EDI=0", &h); }},
        {"timestamp beyond int64",
         [&] { return parse_index_record_head("Index=0,Type=0,Codec=27,TimeBase=1/25,POS=1,PTS=9223372036854775808,DTS=3,EDI=0", &h); }},
        {"codec beyond int32",
         [&] { return parse_index_record_head("Index=0,Type=0,Codec=2147483648,TimeBase=1/25,POS=1,PTS=2,DTS=3,EDI=0", &h); }},
        {"video line missing its colour space",
         [&] { return parse_index_video_line("Key=1,Pic=1,POC=0,Repeat=1,Field=0,Width=1,Height=1,Format=yuv420p", &v, format); }},
        {"format name over 63 bytes", [&] { return parse_index_video_line(long_format.c_str(), &v, format); }},
        {"empty format name",
         [&] { return parse_index_video_line("Key=1,Pic=1,POC=0,Repeat=1,Field=0,Width=1,Height=1,Format=,ColorSpace=2", &v, format); }},
        {"layout beyond 64 bits",
         [&] { return parse_index_audio_line("Channels=2:0x10000000000000000,Rate=1,Format=s16,BPS=16,Length=1", &a, format); }},
        {"audio line cut short",
         [&] { return parse_index_audio_line("Channels=2:0x3,Rate=48000,Format=s16,BPS=16", &a, format); }},
        {"entry line with a bad flag", [&] { return parse_index_entry_line("POS=1,TS=2,Flags=z,Size=1,Distance=0", &e); }},
        {"entry line cut short", [&] { return parse_index_entry_line("POS=1,TS=2,Flags=1,Size=1", &e); }},
        {"end tag as entry", [&] { return parse_index_entry_line("</StreamIndexEntries>", &e); }},
        {"empty line", [&] { return parse_index_record_head("", &h); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.parse(), -1) << c.what;
}

// The memo parsers give what the plain ones give, line after line: repeated lines, lines that
// differ from the one before in any one byte, refused lines between, and heads of several
// streams taking turns.
TEST(IndexFileReader, MemoParsersReadWhatThePlainOnesRead)
{
    // Streams 1 to 4 alternate with nearly identical heads, a drain-style head follows for stream
    // 1, and the last three must be refused: no number after POS, no EDI, and text after the end.
    const std::vector<std::string> heads = {
        "Index=0,Type=0,Codec=27,TimeBase=1/90000,POS=48,PTS=0,DTS=-3600,EDI=0",
        "Index=1,Type=1,Codec=86018,TimeBase=1/48000,POS=1000,PTS=0,DTS=0,EDI=0",
        "Index=2,Type=1,Codec=86018,TimeBase=1/44100,POS=1001,PTS=0,DTS=0,EDI=0",
        "Index=3,Type=1,Codec=86018,TimeBase=1/44100,POS=1002,PTS=0,DTS=0,EDI=0",
        "Index=4,Type=1,Codec=86018,TimeBase=1/44100,POS=1003,PTS=0,DTS=0,EDI=0",
        "Index=1,Type=1,Codec=86018,TimeBase=1/48000,POS=-1,PTS=-9223372036854775808,DTS=-9223372036854775808,EDI=-1",
        "Index=0,Type=0,Codec=27,TimeBase=1/90000,POS=,PTS=0,DTS=0,EDI=0",
        "Index=0,Type=0,Codec=27,TimeBase=1/90000,POS=5,PTS=0,DTS=0",
        "Index=0,Type=0,Codec=27,TimeBase=1/90000,POS=5,PTS=0,DTS=0,EDI=0 and more",
    };
    const std::vector<std::string> videos = {
        "Key=1,Pic=1,POC=0,Repeat=1,Field=0,Width=160,Height=120,Format=yuv420p,ColorSpace=2",
        "Key=0,Pic=3,POC=4,Repeat=1,Field=0,Width=160,Height=120,Format=yuv420p,ColorSpace=2",
        "Key=0,Pic=3,POC=4,Repeat=1,Field=0,Width=160,Height=120,Format=yuv420p,ColorSpace=",
        "Key=0,Pic=3,POC=4,Repeat=1,Field=0,Width=160,Height=120,Format=,ColorSpace=2",
        "Key=0,Pic=3,POC=4",
        "Key=0,Pic=3,POC=4,Repeat=1,Field=0,Width=160,Height=120,Format=yuv420p,ColorSpace=2 x",
    };
    const std::vector<std::string> audios = {
        "Channels=2:0x3,Rate=48000,Format=fltp,BPS=32,Length=1024",
        "Channels=2:0x3,Rate=48000,Format=fltp,BPS=32,Length=-1",
        "Channels=2:0x3,Rate=48000,Format=fltp,BPS=32,Length=",
        "Channels=0:0x0,Rate=0,Format=none,BPS=0,Length=960",
    };
    // Each line, then each with one byte changed, in a fixed shuffled order with repeats.
    auto variants = [](const std::vector<std::string> &lines) {
        std::vector<std::string> out;
        for (const std::string &l : lines) {
            out.push_back(l);
            // The immediate repeat is the case in which the memo has just seen exactly this line.
            out.push_back(l);
            // Changes every third byte, in turn: a line of 10 bytes is altered at 0, 3, 6 and 9.
            // Some changes break the line, as "1ndex=0" does, while others give another valid one,
            // as "Index=1" does.
            for (size_t i = 0; i < l.size(); i += 3) {
                std::string v = l;
                // The replacement is 1, or 2 where a 1 already stands, so the altered line is sure
                // to differ from the original.
                v[i] = v[i] == '1' ? '2' : '1';
                out.push_back(v);
                // Returning to the original after each altered line shows that the memo was not
                // spoiled by it, whether that line was accepted or refused.
                out.push_back(l);
            }
        }
        return out;
    };
    // One memo is used through all three loops, so what it keeps from one kind of line must not
    // affect another kind.
    index_line_memo_t memo{};
    int refused = 0;
    for (const std::string &l : variants(heads)) {
        SCOPED_TRACE(l);
        index_record_head_t a{}, b{};
        const int ra = parse_index_record_head(l.c_str(), &a);
        const int rb = parse_index_record_head_memo(&memo, l.c_str(), (int32_t)l.size(), &b);
        // Both parsers must agree on refusal too. An assertion, because comparing the outputs
        // makes sense only after equal results.
        ASSERT_EQ(ra, rb);
        refused += ra < 0;
        // After a refusal the outputs are not compared, as neither parser is held to any
        // particular content then.
        if (ra == 0) {
            EXPECT_EQ(a.stream_index, b.stream_index);
            EXPECT_EQ(a.type, b.type);
            EXPECT_EQ(a.codec_id, b.codec_id);
            EXPECT_EQ(a.time_base.num, b.time_base.num);
            EXPECT_EQ(a.time_base.den, b.time_base.den);
            EXPECT_EQ(a.pos, b.pos);
            EXPECT_EQ(a.pts, b.pts);
            EXPECT_EQ(a.dts, b.dts);
            EXPECT_EQ(a.extradata_index, b.extradata_index);
        }
    }
    for (const std::string &l : variants(videos)) {
        SCOPED_TRACE(l);
        index_video_line_t a{}, b{};
        // Separate name buffers, so that one parser's result cannot hide a name the other failed
        // to deliver.
        char fa[INDEX_FORMAT_NAME_MAX + 1], fb[INDEX_FORMAT_NAME_MAX + 1];
        const int ra = parse_index_video_line(l.c_str(), &a, fa);
        const int rb = parse_index_video_line_memo(&memo, l.c_str(), (int32_t)l.size(), &b, fb);
        ASSERT_EQ(ra, rb);
        refused += ra < 0;
        if (ra == 0) {
            EXPECT_STREQ(a.format, b.format);
            // Gathers the numbers into one comparison, and a failure prints both sets side by
            // side.
            EXPECT_EQ(std::vector<int>({a.key, a.pict_type, a.poc, a.repeat, a.field, a.width,
                                        a.height, a.colorspace}),
                      std::vector<int>({b.key, b.pict_type, b.poc, b.repeat, b.field, b.width,
                                        b.height, b.colorspace}));
        }
    }
    for (const std::string &l : variants(audios)) {
        SCOPED_TRACE(l);
        index_audio_line_t a{}, b{};
        char fa[INDEX_FORMAT_NAME_MAX + 1], fb[INDEX_FORMAT_NAME_MAX + 1];
        const int ra = parse_index_audio_line(l.c_str(), &a, fa);
        const int rb = parse_index_audio_line_memo(&memo, l.c_str(), (int32_t)l.size(), &b, fb);
        ASSERT_EQ(ra, rb);
        refused += ra < 0;
        if (ra == 0) {
            EXPECT_STREQ(a.format, b.format);
            EXPECT_EQ(a.channels, b.channels);
            EXPECT_EQ(a.layout, b.layout);
            EXPECT_EQ(a.sample_rate, b.sample_rate);
            EXPECT_EQ(a.bits_per_sample, b.bits_per_sample);
            EXPECT_EQ(a.length, b.length);
        }
    }
    // Makes sure that the lists really contained refused lines; otherwise the agreement on
    // refusals would have been tested on nothing.
    EXPECT_GT(refused, 10);
}

// Numbers are read by their value: leading zeros do not count against the type, signs are
// taken, and one past the limit is refused however it is written.
TEST(IndexFileReader, NumbersReadToTheirLimits)
{
    index_record_head_t h{};
    // Puts the text of a number into an otherwise valid head, so the result depends on that number
    // alone. POS=-1 and DTS=+7 carry the two signs along.
    auto head = [&h](const std::string &pts) {
        return parse_index_record_head(
            ("Index=0,Type=0,Codec=27,TimeBase=1/25,POS=-1,PTS=" + pts + ",DTS=+7,EDI=0").c_str(), &h);
    };
    ASSERT_EQ(head("-9223372036854775808"), 0);
    EXPECT_EQ(h.pts, INT64_MIN);
    ASSERT_EQ(head("9223372036854775807"), 0);
    EXPECT_EQ(h.pts, INT64_MAX);
    // Far more characters than an int64 has digits, yet the value is 42. A limit on the length of
    // the text would refuse it wrongly.
    ASSERT_EQ(head("000000000000000000000000000000000000042"), 0);
    EXPECT_EQ(h.pts, 42);
    EXPECT_EQ(h.dts, 7);
    EXPECT_EQ(h.pos, -1);
    // The zeros stand between the sign and the digits, and the value is exactly the lower limit,
    // whose magnitude does not fit a positive int64.
    ASSERT_EQ(head("-0000000000000000000009223372036854775808"), 0);
    EXPECT_EQ(h.pts, INT64_MIN);
    EXPECT_EQ(head("-9223372036854775809"), -1);
    // In 64-bit arithmetic this would wrap round to 0 and look like a valid timestamp, so the
    // overflow has to be noticed while the digits are read.
    EXPECT_EQ(head("18446744073709551616"), -1);   // 2^64
    EXPECT_EQ(head("99999999999999999999"), -1);   // 20 digits
    EXPECT_EQ(head("100000000000000000000000"), -1);
    int32_t index = 0, type = 0, count = 0;
    // The same limits for int32 fields: the largest and smallest values pass, and the number just
    // beyond each is refused.
    EXPECT_EQ(parse_stream_index_entries_header("<StreamIndexEntries=0,1,2147483647>", &index, &type, &count), 0);
    EXPECT_EQ(count, INT32_MAX);
    EXPECT_EQ(parse_stream_index_entries_header("<StreamIndexEntries=0,1,2147483648>", &index, &type, &count), -1);
    EXPECT_EQ(parse_stream_index_entries_header("<StreamIndexEntries=0,-2147483648,0>", &index, &type, &count), 0);
    EXPECT_EQ(type, INT32_MIN);
    EXPECT_EQ(parse_stream_index_entries_header("<StreamIndexEntries=0,-2147483649,0>", &index, &type, &count), -1);
}

TEST(IndexFileReader, CursorRefusesOverlongLinesAndNulBytes)
{
    // The middle lines lie on the two sides of the limit: 1023 bytes and a NUL fill the buffer,
    // 1024 leave no room for the NUL.
    std::string text = "short\n" + std::string(1023, 'x') + "\n" + std::string(1024, 'y') + "\nafter\n";
    FILE *f = file_with(text);
    index_cursor_t c;
    index_cursor_init(&c, f);
    EXPECT_EQ(index_cursor_next(&c), 1);
    EXPECT_STREQ(c.line, "short");
    EXPECT_EQ(index_cursor_next(&c), 1); // 1023 bytes fit the 1024-byte buffer
    EXPECT_EQ(c.length, 1023);
    EXPECT_EQ(index_cursor_next(&c), -1);
    // The line "after" is intact but is not delivered. Once a line has been refused, the cursor
    // does not pick up again further on.
    EXPECT_EQ(index_cursor_next(&c), -1); // stays broken
    fclose(f);

    // The length is given because the literal would otherwise end at its NUL. Such a line is
    // refused as a whole, since the parsers take C strings and would see only "ab".
    f = file_with(std::string("ab\0cd\n", 6));
    index_cursor_init(&c, f);
    EXPECT_EQ(index_cursor_next(&c), -1);
    fclose(f);

    f = file_with("last line without LF");
    index_cursor_init(&c, f);
    EXPECT_EQ(index_cursor_next(&c), 1);
    // Only the beginning of the line has to match, which is how a tag is recognised with its
    // numbers still behind it.
    EXPECT_TRUE(index_cursor_at(&c, "last"));
    EXPECT_EQ(index_cursor_next(&c), 0);
    // After the end there is no current line, so nothing may match, not even text from the last
    // line that was read.
    EXPECT_FALSE(index_cursor_at(&c, "last"));
    fclose(f);
}

// The cursor reads ahead in blocks: lines, a refused line and raw extradata bytes that straddle
// a block boundary (at every offset around it) read back exactly as written.
TEST(IndexFileReader, CursorAcrossReadAheadBlocks)
{
    // sizeof does not evaluate its operand, so no cursor is created here; only the size of the
    // member is taken.
    const size_t block = sizeof(index_cursor_t{}.block);
    // Around the first block boundary, then in a file large enough to be mapped.
    std::vector<size_t> pads;
    // 49 paddings move the list and its raw bytes over the block boundary one byte at a time.
    for (size_t pad = block - 40; pad <= block + 8; pad++)
        pads.push_back(pad);
    for (size_t pad = INDEX_CURSOR_MAP_MIN; pad <= INDEX_CURSOR_MAP_MIN + 3; pad++)
        pads.push_back(pad);
    for (size_t pad : pads) {
        SCOPED_TRACE(pad);
        // Contains LF, NUL and an opening bracket, all of which mean something in the text around
        // it. Only the announced size tells where the blob ends.
        static const uint8_t bytes[] = {'\n', 0, 1, '\n', 0xFF, 0, 0, 1, 0x65, '<', '\n', 7};
        extradata_entry_t e{};
        e.data = const_cast<uint8_t *>(bytes);
        e.size = sizeof(bytes);
        e.codec_id = 27;
        e.pix_fmt = AV_PIX_FMT_YUV420P;
        extradata_list_t list = {0, 1, &e};
        temp_file t;
        // Lines of 1000 bytes up to `pad`, then the list, then a line longer than the buffer.
        size_t written = 0;
        // Each line takes 1001 bytes with its LF. For a padding of 2500 that makes two lines, then
        // 498 letters b below, and the list starts at byte 2501.
        while (written + 1001 <= pad) {
            fprintf(t.file, "%s\n", std::string(1000, 'a').c_str());
            written += 1001;
        }
        fprintf(t.file, "%s\n", std::string(pad - written, 'b').c_str());
        write_extradata_list(t.file, 0, 0, &list);
        fprintf(t.file, "%s\nafter\n", std::string(2000, 'c').c_str());
        t.rewind_to_start();

        index_cursor_t c;
        index_cursor_init(&c, t.file);
        // Whether the file is mapped depends on its size, and the asserted result shows that both
        // ways of reading are covered by the paddings.
        EXPECT_EQ(c.map != nullptr, pad >= INDEX_CURSOR_MAP_MIN);
        size_t read = 0;
        while (read + 1001 <= pad) {
            ASSERT_EQ(index_cursor_next(&c), 1);
            ASSERT_EQ(c.length, 1000);
            read += 1001;
        }
        ASSERT_EQ(index_cursor_next(&c), 1);
        // The remainder lies between 0 and 1000, so this line fits the buffer for every padding.
        ASSERT_EQ(c.length, (int32_t)(pad - written));
        ASSERT_EQ(index_cursor_next(&c), 1);
        int32_t index, type, count;
        ASSERT_EQ(parse_extradata_list_header(c.line, &index, &type, &count), 0);
        extradata_list_t got{};
        ASSERT_EQ(read_extradata_list(&c, type, count, &got), 0);
        // Holds only if the bytes were counted and not searched for an LF; otherwise the cursor
        // would be left somewhere inside the blob.
        ASSERT_TRUE(index_cursor_at(&c, INDEX_TAG_EXTRADATA_END));
        ASSERT_EQ(got.count, 1);
        ASSERT_EQ(got.entries[0].size, (int)sizeof(bytes));
        EXPECT_EQ(memcmp(got.entries[0].data, bytes, sizeof(bytes)), 0);
        free_extradata_list(&got);
        EXPECT_EQ(index_cursor_next(&c), -1); // 2000 bytes do not fit the line buffer
        // Done before t closes the file, as the cursor may hold a mapping of it.
        index_cursor_release(&c);
    }
}

TEST(IndexFileBlocks, IndexEntriesStopAtTheFirstLineThatDoesNotParse)
{
    // Five announced, three held: three load and the cursor rests on the end tag.
    FILE *f = file_with("<StreamIndexEntries=0,0,5>\n"
                        "POS=1,TS=10,Flags=1,Size=5,Distance=0\n"
                        "POS=2,TS=20,Flags=0,Size=6,Distance=1\n"
                        "POS=3,TS=30,Flags=fffffffe,Size=7,Distance=2\n"
                        "</StreamIndexEntries>\n</LibavReaderIndexFile>\n");
    index_cursor_t c;
    index_cursor_init(&c, f);
    ASSERT_EQ(index_cursor_next(&c), 1);
    int32_t index, type, count;
    ASSERT_EQ(parse_stream_index_entries_header(c.line, &index, &type, &count), 0);
    ASSERT_EQ(count, 5);
    AVIndexEntry *entries = nullptr;
    int32_t got = 0;
    ASSERT_EQ(read_stream_index_entries(&c, count, &entries, &got), 0);
    // The caller has to go by got and not by the announced count: only the first three entries
    // were read.
    EXPECT_EQ(got, 3);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[2].timestamp, 30);
    EXPECT_EQ(entries[2].flags & 3, AVINDEX_DISCARD_FRAME);
    EXPECT_TRUE(index_cursor_at(&c, INDEX_TAG_INDEX_ENTRIES_END));
    av_free(entries);
    fclose(f);

    // An absurd count allocates nothing beyond the lines present; skipping ends at the file's end.
    f = file_with("<StreamIndexEntries=0,0,2147483647>\nPOS=1,TS=10,Flags=1,Size=5,Distance=0\n");
    index_cursor_init(&c, f);
    index_cursor_next(&c);
    ASSERT_EQ(read_stream_index_entries(&c, INT32_MAX, &entries, &got), 0);
    EXPECT_EQ(got, 1);
    // State 0 is the end of the file: there is no closing tag here, and the missing one does not
    // make the read fail.
    EXPECT_EQ(c.state, 0);
    av_free(entries);
    fclose(f);

    // The lines between the tags are no entries at all. Skipping does not parse them and only has
    // to arrive at the closing tag.
    f = file_with("<StreamIndexEntries=4,1,2>\nanything\nat all\n</StreamIndexEntries>\n");
    index_cursor_init(&c, f);
    index_cursor_next(&c);
    ASSERT_EQ(skip_stream_index_entries(&c, 2), 0);
    EXPECT_TRUE(index_cursor_at(&c, INDEX_TAG_INDEX_ENTRIES_END));
    fclose(f);
}

TEST(IndexFileBlocks, ExtradataRoundTripsWithLfAndNulBytes)
{
    // Two video variants (one holding LF and NUL bytes, one empty), then an audio list.
    static uint8_t tricky[] = {'\n', 0x00, 0x00, 0x01, '\n', '\n', 0x00};
    extradata_entry_t video[2] = {};
    video[0].data = tricky;
    video[0].size = sizeof(tricky);
    video[0].codec_id = 27;
    video[0].width = 176;
    video[0].height = 144;
    video[0].pix_fmt = AV_PIX_FMT_YUV420P;
    video[1].codec_id = 27;
    // No pixel format is written as a name too, and must read back as AV_PIX_FMT_NONE below.
    video[1].pix_fmt = -1;
    extradata_list_t vlist = {0, 2, video};
    static uint8_t asc[] = {0x11, 0x90};
    extradata_entry_t audio{};
    audio.data = asc;
    audio.size = 2;
    audio.codec_id = 86018;
    audio.channel_layout = 0x3;
    audio.sample_rate = 48000;
    audio.sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio.block_align = 0;
    extradata_list_t alist = {0, 1, &audio};

    temp_file t;
    // The second argument pair is stream index and type: stream 0 holds video, stream 1 audio.
    write_extradata_list(t.file, 0, 0, &vlist);
    write_extradata_list(t.file, 1, 1, &alist);
    write_index_file_end(t.file);
    t.rewind_to_start();

    index_cursor_t c;
    index_cursor_init(&c, t.file);
    int32_t index, type, count;
    ASSERT_EQ(index_cursor_next(&c), 1);
    ASSERT_EQ(parse_extradata_list_header(c.line, &index, &type, &count), 0);
    extradata_list_t got{};
    ASSERT_EQ(read_extradata_list(&c, type, count, &got), 0);
    ASSERT_TRUE(index_cursor_at(&c, INDEX_TAG_EXTRADATA_END));
    ASSERT_EQ(got.count, 2);
    ASSERT_EQ(got.entries[0].size, (int)sizeof(tricky));
    EXPECT_EQ(memcmp(got.entries[0].data, tricky, sizeof(tricky)), 0);
    // FFmpeg's bit readers may look past the end of extradata, so the buffer must be larger than
    // size by this padding, and the padding must be zero.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(got.entries[0].data[sizeof(tricky) + i], 0);
    EXPECT_EQ(got.entries[0].width, 176);
    EXPECT_EQ(got.entries[0].pix_fmt, AV_PIX_FMT_YUV420P);
    // The video entry was written with sample_fmt 0, which is a real format. The reader sets the
    // field to -1 because a video header carries no sample format.
    EXPECT_EQ(got.entries[0].sample_fmt, -1);
    EXPECT_EQ(got.entries[1].size, 0);
    // An entry of size 0 gets no buffer at all, so users have to check size or data before
    // reading.
    EXPECT_EQ(got.entries[1].data, nullptr);
    EXPECT_EQ(got.entries[1].pix_fmt, AV_PIX_FMT_NONE);
    free_extradata_list(&got);

    // The audio list: skipped this time, as for a stream the loader does not keep.
    ASSERT_EQ(index_cursor_next(&c), 1);
    ASSERT_EQ(parse_extradata_list_header(c.line, &index, &type, &count), 0);
    EXPECT_EQ(type, 1);
    // Skipping also has to step over the raw bytes, and it leaves the cursor on the closing tag
    // exactly as reading would.
    ASSERT_EQ(skip_extradata_list(&c, count), 0);
    ASSERT_TRUE(index_cursor_at(&c, INDEX_TAG_EXTRADATA_END));
    ASSERT_EQ(index_cursor_next(&c), 1);
    EXPECT_TRUE(index_cursor_at(&c, INDEX_TAG_FILE_END));
}

TEST(IndexFileBlocks, ExtradataFromDamagedFiles)
{
    const std::string header = "Size=%d,Codec=27,4CC=0x0,Width=1,Height=1,Format=yuv420p,BPS=0\n";
    // The bodies start after the list header, because read_extradata_list itself moves the cursor
    // to the first entry. The announced count is passed separately and can therefore disagree with
    // the body.
    struct {
        const char *what;
        int32_t announced;
        std::string body;
        int result;
        int entries; // entries in the list after a success
    } cases[] = {
        {"size beyond the file", 1, "Size=100000,Codec=27,4CC=0x0,Width=1,Height=1,Format=yuv420p,BPS=0\nab\n</ExtraDataList>\n", -1, 0},
        {"negative size", 1, "Size=-4,Codec=27,4CC=0x0,Width=1,Height=1,Format=yuv420p,BPS=0\n\n</ExtraDataList>\n", -1, 0},
        {"count the file cannot hold", 1000000, "</ExtraDataList>\n", -1, 0},
        {"count beyond any file", INT32_MAX, "</ExtraDataList>\n", -1, 0},
        {"negative count", -1, "</ExtraDataList>\n", -1, 0},
        {"fewer entries than announced", 2,
         "Size=1,Codec=27,4CC=0x0,Width=1,Height=1,Format=yuv420p,BPS=0\nZ\n</ExtraDataList>\n"
         "</LibavReaderIndexFile>\n</LibavReaderIndexFile>\n",
         0, 2},
        {"blob cut short at the end", 1, "Size=8,Codec=27,4CC=0x0,Width=1,Height=1,Format=yuv420p,BPS=0\nab", -1, 0},
    };
    for (const auto &c : cases) {
        FILE *f = file_with(c.body);
        index_cursor_t cursor;
        index_cursor_init(&cursor, f);
        extradata_list_t list{};
        EXPECT_EQ(read_extradata_list(&cursor, 0, c.announced, &list), c.result) << c.what;
        // After a failure the list must be empty, so no half-read entries are handed out, and the
        // call that frees it below remains valid.
        EXPECT_EQ(list.count, c.entries) << c.what;
        if (c.result == 0) {
            EXPECT_TRUE(index_cursor_at(&cursor, INDEX_TAG_EXTRADATA_END)) << c.what;
            // Index 1 exists because the one case that succeeds announces two entries. A further
            // successful case with a smaller count would need its own check.
            EXPECT_EQ(list.entries[1].size, 0) << c.what; // not read: stays empty
        }
        free_extradata_list(&list);
        fclose(f);

        // Opened again because the first cursor has already consumed the stream.
        f = file_with(c.body);
        index_cursor_init(&cursor, f);
        if (c.announced >= 0)
            skip_extradata_list(&cursor, c.announced); // must not crash or hang
        fclose(f);
    }
}

TEST(IndexFileReader, FilesThatAreNoIndexAreRefused)
{
    // Media, text and empty files handed over as an index are refused at the first line.
    for (const char *name : {"not_media.txt", "empty.mp4", "truncated.mp4", "mpeg2.ts"}) {
        // Opened as binary, so the first line is judged by the bytes as they are stored.
        FILE *f = fopen(velmo_test::media_path(name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(read_index_version(f), -1) << name;
        fclose(f);
    }
    // An index cut anywhere fails one of the steps and is rebuilt: every prefix of a complete
    // file is refused somewhere, never read past its end.
    temp_file t;
    long vp, ap;
    write_index_header(t.file, "/m/x.ts", 0, 0, "mpegts", &vp, &ap);
    // The record is a video record and the blob below is not empty, as read_walk requires of a
    // complete index.
    index_record_head_t h = head_of(0, 0, 2, {1, 90000}, 564, 129600, 126000, 0);
    index_video_line_t v = {1, 1, 0, 1, 0, 160, 120, "yuv420p", 2};
    write_video_record(t.file, &h, &v);
    write_index_records_end(t.file);
    write_stream_duration(t.file, 0, 0, 180000);
    write_stream_index_entries(t.file, 0, 0, nullptr, 0);
    // The blob ends in an LF and is followed by another. A cut between the two leaves the blob
    // complete but the closing tag missing.
    static uint8_t bytes[] = {0, 0, 1, 0xB3, '\n'};
    extradata_entry_t e{};
    e.data = bytes;
    e.size = 5;
    e.pix_fmt = -1;
    extradata_list_t list = {0, 1, &e};
    write_extradata_list(t.file, 0, 0, &list);
    write_index_file_end(t.file);
    const std::string whole = t.text();
    // Runs from the empty file to the whole one, both included, so a cut falls inside and between
    // all the sections.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        FILE *f = file_with(whole.substr(0, cut));
        bool complete = read_walk(f);
        // Two lengths count as complete: the whole file, and the one that lacks just the final LF,
        // since the cursor accepts a last line without it.
        EXPECT_EQ(complete, cut >= whole.size() - 1) << "cut at " << cut; // the last LF is optional
        fclose(f);
    }
}

} // namespace
