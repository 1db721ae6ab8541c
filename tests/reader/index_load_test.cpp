// Loading and reusing index files: a second open reuses the file and rebuilds the same reader
// states, forced streams rewrite the active-stream lines, damaged or foreign index files send
// the open to a fresh pass, an aborted pass leaves a file that is not trusted, and the saved
// demuxer index entries go back to a decoding demuxer.
#include "reader/index_build.h"
#include "reader/index_file.h"
#include "reader/index_load.h"
#include "tests/reader/index_fixture.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

using namespace velmo_test;

namespace {

// Counts the pass's progress updates; aborts after `abort_after` of them when that is positive.
int g_updates = 0;
int g_abort_after = 0;
int32_t count_update(void *, const char *, int32_t)
{
    g_updates++;
    return g_abort_after > 0 && g_updates >= g_abort_after ? 1 : 0;
}

// Opens through open_or_build_index; returns the number of progress updates (0: no pass ran).
int open_index(opened_index *oi, lavf_index_options_t opt, int abort_after = 0)
{
    g_updates = 0;
    g_abort_after = abort_after;
    index_progress_t progress{nullptr, count_update, nullptr};
    log_sink_t sink{};
    oi->result = open_or_build_index(&oi->src, oi->vr, oi->vo, oi->ar, oi->ao, &sink, &opt,
                                     &progress);
    return g_updates;
}

std::string text_of(const std::string &path)
{
    auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const std::string &path, const std::string &text)
{
    write_file(path, text.data(), text.size());
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct timespec mtime_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

// The reader states two opens must agree on.
// `with_audio` false compares the source and the video side only.
void expect_same_readers(const opened_index &a, const opened_index &b, bool with_audio = true)
{
    EXPECT_STREQ(a.src.path, b.src.path);
    EXPECT_EQ(a.src.format_flags, b.src.format_flags);
    EXPECT_EQ(a.src.raw_demuxer, b.src.raw_demuxer);
    EXPECT_EQ(a.src.av_gap, b.src.av_gap);
    const lavf_stream_reader_t *ra[] = {a.vr, a.ar}, *rb[] = {b.vr, b.ar};
    for (int k = 0; k < (with_audio ? 2 : 1); k++) {
        SCOPED_TRACE(k == 0 ? "video" : "audio");
        const lavf_stream_reader_t *x = ra[k], *y = rb[k];
        ASSERT_EQ(x->stream_index, y->stream_index);
        ASSERT_EQ(x->frame_count, y->frame_count);
        EXPECT_EQ(x->codec_id, y->codec_id);
        EXPECT_EQ(x->time_base.num, y->time_base.num);
        EXPECT_EQ(x->time_base.den, y->time_base.den);
        EXPECT_EQ(x->seek_base, y->seek_base);
        EXPECT_EQ(x->dv_in_avi, y->dv_in_avi);
        ASSERT_EQ(x->index_entries_count, y->index_entries_count);
        for (int i = 0; i < x->index_entries_count; i++) {
            EXPECT_EQ(x->index_entries[i].pos, y->index_entries[i].pos);
            EXPECT_EQ(x->index_entries[i].timestamp, y->index_entries[i].timestamp);
            EXPECT_EQ(x->index_entries[i].flags, y->index_entries[i].flags);
            EXPECT_EQ(x->index_entries[i].size, y->index_entries[i].size);
            EXPECT_EQ(x->index_entries[i].min_distance, y->index_entries[i].min_distance);
        }
        ASSERT_EQ(x->extradata.count, y->extradata.count);
        EXPECT_EQ(x->extradata.current, y->extradata.current);
        for (int i = 0; i < x->extradata.count; i++) {
            const extradata_entry_t &p = x->extradata.entries[i], &q = y->extradata.entries[i];
            ASSERT_EQ(p.size, q.size);
            if (p.size > 0) {
                EXPECT_EQ(memcmp(p.data, q.data, p.size), 0);
            }
            EXPECT_EQ(p.codec_id, q.codec_id);
            EXPECT_EQ(p.codec_tag, q.codec_tag);
            EXPECT_EQ(p.width, q.width);
            EXPECT_EQ(p.height, q.height);
            EXPECT_EQ(p.pix_fmt, q.pix_fmt);
            EXPECT_EQ(p.channel_layout, q.channel_layout);
            EXPECT_EQ(p.sample_fmt, q.sample_fmt);
            EXPECT_EQ(p.sample_rate, q.sample_rate);
            EXPECT_EQ(p.bits_per_sample, q.bits_per_sample);
            EXPECT_EQ(p.block_align, q.block_align);
        }
    }
    if (a.vr->stream_index >= 0) {
        size_t n = a.vr->frame_count + 2;
        EXPECT_EQ(memcmp(a.vr->frame_list.video, b.vr->frame_list.video,
                         n * sizeof(video_frame_entry_t)),
                  0);
        EXPECT_EQ(memcmp(a.vr->video.keyframe_list, b.vr->video.keyframe_list,
                         a.vr->frame_count + 1),
                  0);
        EXPECT_EQ(a.vr->video.order_converter == nullptr, b.vr->video.order_converter == nullptr);
        if (a.vr->video.order_converter && b.vr->video.order_converter) {
            EXPECT_EQ(memcmp(a.vr->video.order_converter, b.vr->video.order_converter,
                             (a.vr->frame_count + 1) * sizeof(uint32_t)),
                      0);
        }
        EXPECT_EQ(a.vr->video.initial_width, b.vr->video.initial_width);
        EXPECT_EQ(a.vr->video.initial_height, b.vr->video.initial_height);
        EXPECT_EQ(a.vr->video.max_width, b.vr->video.max_width);
        EXPECT_EQ(a.vr->video.max_height, b.vr->video.max_height);
        EXPECT_EQ(a.vr->video.pix_fmt, b.vr->video.pix_fmt);
        EXPECT_EQ(a.vr->video.colorspace, b.vr->video.colorspace);
        EXPECT_EQ(a.vr->video.stream_duration, b.vr->video.stream_duration);
        EXPECT_EQ(a.vr->video.first_timestamp, b.vr->video.first_timestamp);
        EXPECT_EQ(a.vr->video.frame_duration.num, b.vr->video.frame_duration.num);
        EXPECT_EQ(a.vr->video.frame_duration.den, b.vr->video.frame_duration.den);
        EXPECT_EQ(a.vr->video.strict_cfr, b.vr->video.strict_cfr);
        EXPECT_EQ(a.vo->frame_count, b.vo->frame_count);
        EXPECT_EQ(a.vo->repeat_control, b.vo->repeat_control);
        EXPECT_EQ(a.vo->order_count, b.vo->order_count);
    }
    if (with_audio && a.ar->stream_index >= 0) {
        size_t n = a.ar->frame_count + 2;
        EXPECT_EQ(memcmp(a.ar->frame_list.audio, b.ar->frame_list.audio,
                         n * sizeof(audio_frame_entry_t)),
                  0);
        EXPECT_EQ(a.ao->output_channel_layout, b.ao->output_channel_layout);
        EXPECT_EQ(a.ao->output_sample_format, b.ao->output_sample_format);
        EXPECT_EQ(a.ao->output_sample_rate, b.ao->output_sample_rate);
        EXPECT_EQ(a.ao->output_bits_per_sample, b.ao->output_bits_per_sample);
    }
}

} // namespace

// A second open reads the index instead of running a pass (no progress update, file untouched)
// and rebuilds exactly the reader states of the pass.
TEST(IndexLoad, SecondOpenReusesIndexWithSameStates)
{
    const char *files[] = {"h264.mp4", "h264.mkv", "mpeg2.ts", "h264_interlaced.mkv",
                           "audio_late.mkv", "vfr.mkv", "aac.m4a", "mp3.mp3", "param_change.ts",
                           "wmv2.asf", "hevc.mp4", "flac.flac", "pcm_s16.wav", "vp8.webm",
                           "vp9.webm", "mpeg2_size_change.ts"};
    for (const char *name : files) {
        SCOPED_TRACE(name);
        std::string dir = make_scratch_dir("index_load");
        std::string path = copy_media_to(name, dir);
        lavf_index_options_t opt = default_options(path);
        opt.av_sync = 1;
        opened_index first;
        EXPECT_GT(open_index(&first, opt), 0);
        ASSERT_EQ(first.result, 0);
        std::string index = path + ".tqi";
        std::string bytes = text_of(index);
        struct timespec before = mtime_of(index);

        opened_index second;
        EXPECT_EQ(open_index(&second, opt), 0);
        ASSERT_EQ(second.result, 0);
        EXPECT_EQ(text_of(index), bytes);
        struct timespec after = mtime_of(index);
        EXPECT_EQ(before.tv_sec, after.tv_sec);
        EXPECT_EQ(before.tv_nsec, after.tv_nsec);
        expect_same_readers(first, second);
        EXPECT_EQ(second.src.threads, opt.threads);
    }
}

// A video-only open passes over the audio stream's lines: its video side is that of a full
// load, the index file is not touched, and the audio reader is left without a stream. A video
// stream whose records are missing still sends it to a fresh pass; damaged audio lines do not.
TEST(IndexLoad, VideoOnlyOpenLoadsTheVideoOfAFullLoad)
{
    for (const char *name : {"h264.mp4", "h264.mkv", "mpeg2.ts", "audio_late.mkv", "vfr.mkv",
                             "wmv2.asf", "vp9.webm", "multi_stream.mkv"}) {
        SCOPED_TRACE(name);
        std::string dir = make_scratch_dir("index_load");
        std::string path = copy_media_to(name, dir);
        lavf_index_options_t opt = default_options(path);
        opened_index first;
        EXPECT_GT(open_index(&first, opt), 0);
        ASSERT_EQ(first.result, 0);
        std::string index = path + ".tqi";
        const std::string bytes = text_of(index);
        opened_index full;
        EXPECT_EQ(open_index(&full, opt), 0);
        opt.video_only = 1;
        opened_index video;
        EXPECT_EQ(open_index(&video, opt), 0);
        ASSERT_EQ(video.result, 0);
        expect_same_readers(full, video, false);
        EXPECT_EQ(video.ar->stream_index, -1);
        EXPECT_EQ(video.ar->frame_count, 0u);
        EXPECT_EQ(text_of(index), bytes);
    }

    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mp4", dir);
    lavf_index_options_t opt = default_options(path);
    opened_index first;
    open_index(&first, opt);
    ASSERT_GE(first.ar->stream_index, 0);
    std::string index = path + ".tqi";
    const std::string bytes = text_of(index);
    const std::string audio_head = "Index=" + std::to_string(first.ar->stream_index) + ",Type=1,";
    opt.video_only = 1;
    // Every audio line past the first record damaged: read over, not parsed.
    std::string damaged = bytes;
    size_t at = damaged.find(audio_head);
    ASSERT_NE(at, std::string::npos);
    at = damaged.find(audio_head, at + 1);
    ASSERT_NE(at, std::string::npos);
    for (; at != std::string::npos; at = damaged.find(audio_head, at + 1)) {
        size_t second = damaged.find('\n', at) + 1;
        damaged.replace(second, damaged.find('\n', second) - second, "Channels=junk");
    }
    write_text(index, damaged);
    opened_index video;
    EXPECT_EQ(open_index(&video, opt), 0);
    EXPECT_EQ(video.vr->frame_count, first.vr->frame_count);
    EXPECT_EQ(text_of(index), damaged);
    // A damaged video line still fails the load, which rebuilds the index.
    std::string video_damaged = bytes;
    const std::string video_head = "Index=" + std::to_string(first.vr->stream_index) + ",Type=0,";
    at = video_damaged.find(video_head, video_damaged.find(video_head) + 1);
    ASSERT_NE(at, std::string::npos);
    size_t second = video_damaged.find('\n', at) + 1;
    video_damaged.replace(second, video_damaged.find('\n', second) - second, "Key=junk");
    write_text(index, video_damaged);
    opened_index rebuilt;
    EXPECT_GT(open_index(&rebuilt, opt), 0);
    EXPECT_EQ(rebuilt.vr->frame_count, first.vr->frame_count);
    EXPECT_EQ(text_of(index), bytes);
}

// A fresh pass over the same source writes the same bytes as the first, and opening with the
// stored streams forced (an update open) leaves them as they are.
TEST(IndexLoad, WrittenReloadedAndWrittenAgainIsIdentical)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mkv", dir);
    std::string index = path + ".tqi";
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    std::string bytes = text_of(index);

    lavf_index_options_t forced = default_options(path);
    forced.video_forced = forced.audio_forced = 1;
    forced.video_stream = first.vr->stream_index;
    forced.audio_stream = first.ar->stream_index;
    opened_index reloaded;
    EXPECT_EQ(open_index(&reloaded, forced), 0);
    ASSERT_EQ(reloaded.result, 0);
    EXPECT_EQ(text_of(index), bytes);

    remove(index.c_str());
    opened_index again;
    EXPECT_GT(open_index(&again, default_options(path)), 0);
    EXPECT_EQ(text_of(index), bytes);
}

// Forcing another stream that the index holds selects it from the index, and the active-stream
// lines are rewritten in place to name it; the rest of the file stays byte for byte.
TEST(IndexLoad, ForcedStreamSelectsFromIndexAndRewritesActiveLines)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("multi_stream.mkv", dir);
    std::string index = path + ".tqi";
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(first.vr->stream_index, 1);
    ASSERT_EQ(first.ar->stream_index, 2);
    std::string bytes = text_of(index);

    lavf_index_options_t opt = default_options(path);
    opt.video_forced = opt.audio_forced = 1;
    opt.video_stream = 0;
    opt.audio_stream = 3;
    opened_index forced;
    EXPECT_EQ(open_index(&forced, opt), 0);
    ASSERT_EQ(forced.result, 0);
    EXPECT_EQ(forced.vr->stream_index, 0);
    EXPECT_EQ(forced.ar->stream_index, 3);
    EXPECT_EQ(forced.vr->video.max_width, 160);

    std::string expected = bytes;
    auto replace = [&](const std::string &from, const std::string &to) {
        size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, from.size(), to);
    };
    replace("<ActiveVideoStreamIndex>+0000000001<", "<ActiveVideoStreamIndex>+0000000000<");
    replace("<ActiveAudioStreamIndex>+0000000002<", "<ActiveAudioStreamIndex>+0000000003<");
    EXPECT_EQ(text_of(index), expected);

    // The same choice made by a fresh pass gives the same readers.
    std::string dir2 = make_scratch_dir("index_load");
    std::string path2 = copy_media_to("multi_stream.mkv", dir2);
    lavf_index_options_t opt2 = opt;
    opt2.path = path2.c_str();
    opened_index fresh;
    EXPECT_GT(open_index(&fresh, opt2), 0);
    ASSERT_EQ(fresh.result, 0);
    free(fresh.src.path);
    fresh.src.path = strdup(forced.src.path);
    expect_same_readers(forced, fresh);
}

// An index path names the index itself; the media path comes from its source line. When the
// index cannot be read, the path without ".tqi" is indexed and the index written under the
// given name.
TEST(IndexLoad, IndexPathNamesTheIndex)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mp4", dir);
    std::string index = path + ".tqi";
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);

    opened_index by_index;
    EXPECT_EQ(open_index(&by_index, default_options(index)), 0);
    ASSERT_EQ(by_index.result, 0);
    EXPECT_STREQ(by_index.src.path, path.c_str());
    expect_same_readers(first, by_index);

    std::string bytes = text_of(index);
    write_text(index, "<VELMORWorksIndexVersion=0.0.1.9>\n");
    opened_index rebuilt;
    EXPECT_GT(open_index(&rebuilt, default_options(index)), 0);
    ASSERT_EQ(rebuilt.result, 0);
    EXPECT_STREQ(rebuilt.src.path, path.c_str());
    EXPECT_EQ(text_of(index), bytes);
}

// Damaged, foreign or hostile index files are not trusted: a fresh pass runs, succeeds and
// writes a good index again. Never a crash, an allocation sized by the file or a read past a
// buffer (the sanitizers watch).
TEST(IndexLoad, BadIndexFilesRunFreshPass)
{
    std::string dir = make_scratch_dir("index_load");
    std::string good_path = copy_media_to("h264.mkv", dir);
    opened_index reference;
    open_index(&reference, default_options(good_path));
    ASSERT_EQ(reference.result, 0);
    const std::string good = text_of(good_path + ".tqi");
    std::string other = copy_media_to("h264.mp4", dir);

    auto replace_first = [](std::string s, const std::string &from, const std::string &to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            s.replace(at, from.size(), to);
        return s;
    };
    // Replaces the line that begins with `prefix`.
    auto replace_line = [](std::string s, const std::string &prefix, const std::string &to) {
        size_t at = s.find("\n" + prefix);
        EXPECT_NE(at, std::string::npos) << prefix;
        if (at == std::string::npos)
            return s;
        size_t end = s.find('\n', at + 1);
        s.replace(at + 1, end - at - 1, to);
        return s;
    };
    auto replace_all = [](std::string s, const std::string &from, const std::string &to) {
        size_t n = 0;
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
            n++;
        }
        EXPECT_GT(n, 0u) << from;
        return s;
    };
    size_t records = good.find("Index=");
    size_t trailer = good.find("</LibavReaderIndex>");
    size_t entries_block = good.find("<StreamIndexEntries=0,");
    size_t extradata_block = good.find("<ExtraDataList=0,");
    ASSERT_NE(entries_block, std::string::npos);
    ASSERT_NE(extradata_block, std::string::npos);

    struct bad_case {
        const char *what;
        std::string text;
    };
    std::vector<bad_case> cases = {
        {"empty", ""},
        {"version only", good.substr(0, good.find('\n') + 1)},
        {"cut in the records", good.substr(0, (records + trailer) / 2)},
        {"cut before the records end", good.substr(0, trailer)},
        {"cut in the extradata", good.substr(0, extradata_block + 60)},
        {"no final tag", good.substr(0, good.rfind("</LibavReaderIndexFile>"))},
        {"wrong version", replace_first(good, "0.0.2.0", "0.0.1.9")},
        {"wrong file number", replace_first(good, "<LibavReaderIndexFile=13>", "<LibavReaderIndexFile=12>")},
        {"garbage header", "garbage\n" + good},
        {"garbage line among records",
         good.substr(0, records) + "Index=0,Type=0,bogus\n" + good.substr(records)},
        {"binary junk among records",
         good.substr(0, records) + std::string("\x01\xff\xfe", 3) + std::string(2000, 'x') + "\n" +
             good.substr(records)},
        {"record without second line", good.substr(0, trailer) + "Index=0,Type=0,Codec=27,TimeBase=1/1000,POS=1,PTS=1,DTS=1,EDI=0\n"},
        {"bad video second line",
         replace_first(good, "\nKey=", "\nKee=")},
        {"negative index-entry count",
         replace_line(good, "<StreamIndexEntries=0,", "<StreamIndexEntries=0,0,-5>")},
        {"huge extradata count",
         replace_line(good, "<ExtraDataList=0,", "<ExtraDataList=0,0,2147483647>")},
        {"huge audio extradata count",
         replace_line(good, "<ExtraDataList=1,", "<ExtraDataList=1,1,2147483647>")},
        {"huge extradata size", replace_first(good, "\nSize=", "\nSize=2147483647")},
        {"number too large for its field", replace_first(good, "\nSize=", "\nSize=99999999999999")},
        {"negative extradata size", replace_first(good, "\nSize=", "\nSize=-7")},
        {"extradata variant out of range", replace_first(good, ",EDI=0\n", ",EDI=2147483647\n")},
        {"active stream without records",
         replace_first(good, "<ActiveVideoStreamIndex>+0000000000<",
                       "<ActiveVideoStreamIndex>+2147483647<")},
        // No active stream (-1) and a record of stream -1: not taken for that stream's.
        {"negative stream of a video record",
         replace_first(replace_first(good, "<ActiveVideoStreamIndex>+0000000000<",
                                     "<ActiveVideoStreamIndex>-1<"),
                       "\nIndex=0,", "\nIndex=-1,")},
        {"negative stream of an audio record",
         replace_first(replace_first(good, "<ActiveAudioStreamIndex>+0000000001<",
                                     "<ActiveAudioStreamIndex>-1<"),
                       "\nIndex=1,", "\nIndex=-1,")},
        {"source path too long",
         replace_line(good, "<InputFilePath>", "<InputFilePath>" + std::string(600, 'a') + "</InputFilePath>")},
        {"names another source",
         replace_line(good, "<InputFilePath>", "<InputFilePath>" + other + "</InputFilePath>")},
        {"names a missing source",
         replace_line(good, "<InputFilePath>", "<InputFilePath>" + dir + "/gone.mkv</InputFilePath>")},
        // Values a pass never writes: a picture size no decoder takes (it would size every
        // host frame), a time base that is not positive.
        {"absurd picture size", replace_first(good, "Width=160,Height=120,Format",
                                              "Width=100000,Height=100000,Format")},
        {"negative picture size", replace_first(good, "Width=160,Height=120,Format",
                                                "Width=-160,Height=120,Format")},
        {"zero time base", replace_all(good, "TimeBase=1/1000", "TimeBase=1/0")},
        {"negative time base", replace_first(good, "TimeBase=1/1000", "TimeBase=-1/1000")},
        {"line longer than the buffer",
         good.substr(0, records) + std::string(5000, '9') + "\n" + good.substr(records)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = copy_media_to("h264.mkv", make_scratch_dir("index_load"));
        std::string index = path + ".tqi";
        // The damaged file names this copy as its source (unless the case says otherwise).
        std::string text = c.text;
        size_t at = text.find(good_path);
        if (at != std::string::npos)
            text.replace(at, good_path.size(), path);
        write_text(index, text);
        opened_index oi;
        EXPECT_GT(open_index(&oi, default_options(path)), 0) << "the damaged index was trusted";
        ASSERT_EQ(oi.result, 0);
        EXPECT_STREQ(oi.src.path, path.c_str());
        EXPECT_EQ(oi.vr->stream_index, reference.vr->stream_index);
        EXPECT_EQ(oi.vr->frame_count, reference.vr->frame_count);
        EXPECT_EQ(oi.ar->frame_count, reference.ar->frame_count);
        std::string rewritten = text_of(index);
        size_t p = good.find(good_path);
        std::string expected = good;
        expected.replace(p, good_path.size(), path);
        EXPECT_EQ(rewritten, expected);
    }
}

// The records of a raw H.264 stream carry no PTS (they are made from picture order counts). A
// stored PTS at either end of the range, which no made PTS around it fit beside, loads the
// reader states of a fresh pass.
TEST(IndexLoad, RawStreamPtsAtTheEndsOfTheRangeGiveTheFreshStates)
{
    std::string path = copy_media_to("nal_avc_high.264", make_scratch_dir("index_load"));
    opened_index reference;
    open_index(&reference, default_options(path));
    ASSERT_EQ(reference.result, 0);
    const std::string index = path + ".tqi";
    const std::string good = text_of(index);
    const std::string absent = ",PTS=-9223372036854775808,";
    for (const std::string pts : {",PTS=9223372036854775807,", ",PTS=-9223372036854775807,"}) {
        SCOPED_TRACE(pts);
        std::string text = good;
        size_t at = text.find(absent, text.size() / 2);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, absent.size(), pts);
        write_text(index, text);
        opened_index oi;
        EXPECT_EQ(open_index(&oi, default_options(path)), 0);
        ASSERT_EQ(oi.result, 0);
        expect_same_readers(reference, oi);
    }
}

// A truncated index-entry block (5 announced, 3 present) loads the 3; a discard entry's flag
// comes back as 2. An absurd announced count loads the entries present, no more.
TEST(IndexLoad, ShortIndexEntryBlockLoadsWhatIsThere)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mp4", dir);
    std::string index = path + ".tqi";
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    ASSERT_GE(first.vr->index_entries_count, 3);
    std::string text = text_of(index);
    size_t block = text.find("<StreamIndexEntries=0,0,");
    ASSERT_NE(block, std::string::npos);
    size_t first_entry = text.find('\n', block) + 1;
    size_t end = text.find("</StreamIndexEntries>", block);
    // Keep three entries, the second marked discard, and announce five.
    size_t cut = first_entry;
    for (int i = 0; i < 3; i++)
        cut = text.find('\n', cut) + 1;
    std::string entries = text.substr(first_entry, cut - first_entry);
    size_t second = entries.find('\n') + 1;
    size_t flags = entries.find("Flags=", second) + 6;
    entries.replace(flags, entries.find(',', flags) - flags, "fffffffe");
    text = text.substr(0, block) + "<StreamIndexEntries=0,0,5>\n" + entries + text.substr(end);
    write_text(index, text);

    opened_index loaded;
    EXPECT_EQ(open_index(&loaded, default_options(path)), 0);
    ASSERT_EQ(loaded.result, 0);
    ASSERT_EQ(loaded.vr->index_entries_count, 3);
    EXPECT_EQ(loaded.vr->index_entries[1].flags & 3, AVINDEX_DISCARD_FRAME);
    EXPECT_EQ(loaded.vr->index_entries[2].timestamp, first.vr->index_entries[2].timestamp);

    text = text_of(index);
    size_t at = text.find("<StreamIndexEntries=0,0,5>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, strlen("<StreamIndexEntries=0,0,5>"), "<StreamIndexEntries=0,0,2147483647>");
    write_text(index, text);
    opened_index huge;
    EXPECT_EQ(open_index(&huge, default_options(path)), 0);
    ASSERT_EQ(huge.result, 0);
    EXPECT_EQ(huge.vr->index_entries_count, 3);
}

// A pass aborted by the progress callback leaves both readers empty and a file the next open
// does not trust: that open runs a fresh pass and succeeds.
TEST(IndexLoad, AbortedPassIsNotTrustedNextTime)
{
    const int abort_points[] = {1, 20, 90};
    for (int abort_after : abort_points) {
        SCOPED_TRACE(abort_after);
        std::string dir = make_scratch_dir("index_load");
        std::string path = copy_media_to("h264.mkv", dir);
        std::string index = path + ".tqi";
        opened_index aborted;
        EXPECT_EQ(open_index(&aborted, default_options(path), abort_after), abort_after);
        EXPECT_EQ(aborted.result, 0);
        EXPECT_EQ(aborted.vr->stream_index, -1);
        EXPECT_EQ(aborted.ar->stream_index, -1);
        EXPECT_EQ(aborted.vr->frame_list.video, nullptr);
        EXPECT_EQ(aborted.ar->frame_list.audio, nullptr);
        EXPECT_EQ(aborted.vr->extradata.count, 0);
        EXPECT_EQ(aborted.vr->index_entries, nullptr);
        std::string cut = text_of(index);
        EXPECT_FALSE(cut.empty());
        EXPECT_EQ(cut.find("</LibavReaderIndexFile>"), std::string::npos);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"h264.mkv", "h264.mkv.tqi"}));

        opened_index next;
        EXPECT_GT(open_index(&next, default_options(path)), abort_after);
        ASSERT_EQ(next.result, 0);
        EXPECT_EQ(next.vr->stream_index, 0);
        EXPECT_GT(next.vr->frame_count, 0u);
        opened_index third;
        EXPECT_EQ(open_index(&third, default_options(path)), 0);
        expect_same_readers(next, third);
    }
}

// A pass replaces the index file it does not trust instead of cutting it short and writing it
// again: another source still reading the old file (the reader maps a large one, and a mapped
// file cut short faults) reads it whole. The new file takes the index's name only once written,
// and nothing else is left in the folder.
TEST(IndexLoad, PassReplacesTheOldIndexFileWithoutCuttingItShort)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mp4", dir);
    std::string index = path + ".tqi";
    // Larger than the smallest file the reader maps.
    const std::string old_text = "<not an index>\n" + std::string(INDEX_CURSOR_MAP_MIN * 2, 'x');
    write_text(index, old_text);
    FILE *reader = fopen(index.c_str(), "rb");
    ASSERT_NE(reader, nullptr);

    opened_index built;
    EXPECT_GT(open_index(&built, default_options(path)), 0);
    ASSERT_EQ(built.result, 0);
    EXPECT_EQ(built.src.index_write_error, 0);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"h264.mp4", "h264.mp4.tqi"}));

    std::string still_read(old_text.size() + 1, '\0');
    EXPECT_EQ(fread(&still_read[0], 1, still_read.size(), reader), old_text.size());
    still_read.resize(old_text.size());
    EXPECT_TRUE(still_read == old_text);
    fclose(reader);

    opened_index reopened;
    EXPECT_EQ(open_index(&reopened, default_options(path)), 0); // no pass: the new file is whole
    ASSERT_EQ(reopened.result, 0);
    expect_same_readers(built, reopened);
}

// An index written while VP9 superframes (a hidden alt-ref frame with a shown one) were listed
// as hidden frames is stale: it is indexed again, and every superframe is a shown frame.
TEST(IndexLoad, Vp9IndexWithHiddenRecordsIsRebuilt)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("vp9.webm", dir);
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    const uint32_t count = first.vr->frame_count;
    std::string index = path + ".tqi";
    std::string text = text_of(index);
    // The third record of the stream as the old pass wrote a superframe.
    size_t at = 0;
    for (int k = 0; k < 3; k++)
        at = text.find("Index=0,Type=0,", at + 1);
    ASSERT_NE(at, std::string::npos);
    size_t pos = text.find("POS=", at), edi = text.find(",EDI=", at);
    text.replace(pos, edi - pos, "POS=-1,PTS=-9223372036854775808,DTS=-9223372036854775808");
    write_text(index, text);
    opened_index second;
    EXPECT_GT(open_index(&second, default_options(path)), 0);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(second.vr->frame_count, count);
    EXPECT_EQ(second.vo->repeat_control, 0);
    EXPECT_NE(text_of(index), text);
}

// A stream whose sample total passes the limit (2^31 - 1) is cut where the pass cuts it: the
// packet that carries the total past the limit has no entry, and a load of the index counts
// the same. Every record's length is made 400,000,000: five fit, the sixth passes.
TEST(IndexLoad, AudioCutAtTheSampleLimitAsThePassCutsIt)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("mp3.mp3", dir);
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    ASSERT_GT(first.ar->frame_count, 6u);
    std::string index = path + ".tqi";
    std::string text = text_of(index);
    size_t changed = 0;
    for (size_t at = text.find(",Length="); at != std::string::npos;
         at = text.find(",Length=", at + 1)) {
        size_t end = text.find('\n', at);
        text.replace(at, end - at, ",Length=400000000");
        changed++;
    }
    ASSERT_GT(changed, 6u);
    write_text(index, text);
    opened_index loaded;
    EXPECT_EQ(open_index(&loaded, default_options(path)), 0);
    ASSERT_EQ(loaded.result, 0);
    ASSERT_EQ(loaded.ar->frame_count, 5u);
    for (uint32_t k = 1; k <= 5; k++)
        EXPECT_EQ(loaded.ar->frame_list.audio[k].length, 400000000) << k;
}

// With index files off an existing index is still read; a missing one stays missing.
TEST(IndexLoad, NoIndexFileStillReusesExistingIndex)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mp4", dir);
    opened_index first;
    open_index(&first, default_options(path));
    lavf_index_options_t opt = default_options(path);
    opt.no_index_file = 1;
    opened_index second;
    EXPECT_EQ(open_index(&second, opt), 0);
    ASSERT_EQ(second.result, 0);
    expect_same_readers(first, second);

    // A damaged index is not repaired when index files are off.
    std::string index = path + ".tqi";
    write_text(index, "junk\n");
    opened_index third;
    EXPECT_GT(open_index(&third, opt), 0);
    EXPECT_EQ(third.vr->frame_count, first.vr->frame_count);
    EXPECT_EQ(text_of(index), "junk\n");
}

// Installed into a decoding demuxer, the saved entries are what its seeks search, and the
// reader no longer holds them.
TEST(IndexLoad, InstalledEntriesReachTheDemuxer)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mkv", dir);
    opened_index first;
    open_index(&first, default_options(path));
    opened_index oi;
    open_index(&oi, default_options(path)); // loaded from the index
    ASSERT_EQ(oi.result, 0);
    ASSERT_GT(oi.vr->index_entries_count, 1);
    std::vector<AVIndexEntry> saved(oi.vr->index_entries,
                                    oi.vr->index_entries + oi.vr->index_entries_count);

    ASSERT_EQ(avformat_open_input(&oi.vr->format_ctx, oi.src.path, nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(oi.vr->format_ctx, nullptr), 0);
    AVStream *st = oi.vr->format_ctx->streams[oi.vr->stream_index];
    EXPECT_EQ(install_index_entries(oi.vr), 0);
    EXPECT_EQ(oi.vr->index_entries, nullptr);
    EXPECT_EQ(oi.vr->index_entries_count, 0);
    EXPECT_GE(compat_index_entry_count(st), (int)saved.size());
    for (const AVIndexEntry &e : saved) {
        int at = av_index_search_timestamp(st, e.timestamp, AVSEEK_FLAG_BACKWARD);
        ASSERT_GE(at, 0);
        AVIndexEntry found = compat_index_entry(st, at);
        EXPECT_EQ(found.timestamp, e.timestamp);
        EXPECT_EQ(found.pos, e.pos);
    }
    // A seek to the last saved key entry lands on its packet.
    const AVIndexEntry &last = saved.back();
    ASSERT_GE(av_seek_frame(oi.vr->format_ctx, oi.vr->stream_index, last.timestamp,
                            AVSEEK_FLAG_BACKWARD),
              0);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(oi.vr->format_ctx, pkt) >= 0 && pkt->stream_index != oi.vr->stream_index)
        av_packet_unref(pkt);
    EXPECT_EQ(pkt->pts, last.timestamp);
    EXPECT_TRUE(pkt->flags & AV_PKT_FLAG_KEY);
    av_packet_free(&pkt);
    // Nothing saved: nothing to do.
    EXPECT_EQ(install_index_entries(oi.vr), 0);

    // Saved entries out of timestamp order (a damaged index) give the demuxer the same array.
    auto demuxer_entries = [&](const std::vector<AVIndexEntry> &entries) {
        opened_index other;
        other.vr->stream_index = oi.vr->stream_index;
        EXPECT_EQ(avformat_open_input(&other.vr->format_ctx, oi.src.path, nullptr, nullptr), 0);
        EXPECT_GE(avformat_find_stream_info(other.vr->format_ctx, nullptr), 0);
        other.vr->index_entries =
            static_cast<AVIndexEntry *>(av_malloc(entries.size() * sizeof(AVIndexEntry)));
        std::copy(entries.begin(), entries.end(), other.vr->index_entries);
        other.vr->index_entries_count = static_cast<int32_t>(entries.size());
        install_index_entries(other.vr);
        AVStream *s = other.vr->format_ctx->streams[other.vr->stream_index];
        std::vector<std::pair<int64_t, int64_t>> out;
        for (int i = 0; i < compat_index_entry_count(s); i++)
            out.emplace_back(compat_index_entry(s, i).timestamp, compat_index_entry(s, i).pos);
        return out;
    };
    std::vector<AVIndexEntry> reversed(saved.rbegin(), saved.rend());
    EXPECT_EQ(demuxer_entries(reversed), demuxer_entries(saved));
}

// An MP4 demuxer builds its whole index from the sample tables: saved entries equal to it leave
// it as it is, and saved entries that differ from it are still merged into it.
TEST(IndexLoad, EntriesTheDemuxerHoldsLeaveItsIndexAsItIs)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mp4", dir);
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    ASSERT_GT(first.vr->index_entries_count, 2);
    const std::vector<AVIndexEntry> saved(first.vr->index_entries,
                                          first.vr->index_entries + first.vr->index_entries_count);
    auto installed = [&](const std::vector<AVIndexEntry> &entries) {
        opened_index other;
        other.vr->stream_index = first.vr->stream_index;
        EXPECT_EQ(avformat_open_input(&other.vr->format_ctx, path.c_str(), nullptr, nullptr), 0);
        EXPECT_GE(avformat_find_stream_info(other.vr->format_ctx, nullptr), 0);
        AVStream *st = other.vr->format_ctx->streams[other.vr->stream_index];
        std::vector<std::array<int64_t, 5>> before, after;
        auto take = [&](std::vector<std::array<int64_t, 5>> *out) {
            for (int i = 0; i < compat_index_entry_count(st); i++) {
                AVIndexEntry e = compat_index_entry(st, i);
                out->push_back({e.pos, e.timestamp, e.size, e.min_distance, e.flags & 3});
            }
        };
        take(&before);
        other.vr->index_entries =
            static_cast<AVIndexEntry *>(av_malloc(entries.size() * sizeof(AVIndexEntry)));
        std::copy(entries.begin(), entries.end(), other.vr->index_entries);
        other.vr->index_entries_count = static_cast<int32_t>(entries.size());
        EXPECT_EQ(install_index_entries(other.vr), 0);
        take(&after);
        return std::make_pair(before, after);
    };
    auto same = installed(saved);
    EXPECT_EQ(same.first.size(), saved.size());
    EXPECT_EQ(same.first, same.second);

    std::vector<AVIndexEntry> moved = saved;
    moved[1].pos += 7;
    moved[1].min_distance += 3;
    auto merged = installed(moved);
    ASSERT_EQ(merged.second.size(), saved.size());
    EXPECT_EQ(merged.second[1][0], saved[1].pos + 7);
    EXPECT_EQ(merged.second[1][3], saved[1].min_distance + 3);
    merged.second[1] = merged.first[1];
    EXPECT_EQ(merged.first, merged.second);
}

// h264.mp4 with its video edit list replaced by `count` entries of `duration` movie ticks from
// `media_time`; moov follows mdat, so growing it moves no sample.
std::string with_edit_list(const std::string &dir, const std::string &name, uint32_t count,
                           uint32_t duration, int32_t media_time)
{
    std::vector<unsigned char> d = read_file(media_path("h264.mp4"));
    auto be32 = [&](size_t at) {
        return (uint32_t)d[at] << 24 | (uint32_t)d[at + 1] << 16 | (uint32_t)d[at + 2] << 8 | d[at + 3];
    };
    auto put32 = [](std::vector<unsigned char> *out, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            (*out)[at + i] = (unsigned char)(v >> (24 - 8 * i));
    };
    // The first box of `type` in [begin, end).
    auto find = [&](size_t begin, size_t end, const char *type) -> size_t {
        for (size_t at = begin; at + 8 <= end && be32(at) >= 8; at += be32(at))
            if (memcmp(&d[at + 4], type, 4) == 0)
                return at;
        return std::string::npos;
    };
    std::vector<size_t> path;
    size_t begin = 0, end = d.size();
    for (const char *type : {"moov", "trak", "edts", "elst"}) {
        size_t at = find(begin, end, type);
        if (at == std::string::npos)
            return "";
        path.push_back(at);
        begin = at + 8;
        end = at + be32(at);
    }
    size_t elst = path.back(), old_size = be32(elst);
    std::vector<unsigned char> box(16 + 12 * (size_t)count);
    put32(&box, 0, (uint32_t)box.size());
    memcpy(&box[4], "elst", 4);
    put32(&box, 12, count);
    for (uint32_t i = 0; i < count; i++) {
        put32(&box, 16 + 12 * i, duration);
        put32(&box, 20 + 12 * i, (uint32_t)media_time);
        put32(&box, 24 + 12 * i, 0x10000);
    }
    const uint32_t grow = (uint32_t)(box.size() - old_size);
    for (size_t k = 0; k + 1 < path.size(); k++)
        put32(&d, path[k], be32(path[k]) + grow);
    d.erase(d.begin() + elst, d.begin() + elst + old_size);
    d.insert(d.begin() + elst, box.begin(), box.end());
    std::string out = dir + "/" + name;
    write_file(out, d.data(), d.size());
    return out;
}

// Many edit-list entries: mov fills its index from them itself, with entries that share a
// timestamp or go back in time (the same packets once per entry, all discarded when no entry
// shows a frame). The decoding demuxer builds that index again and keeps it: nothing is added
// one by one (each addition would search past every discarded entry).
TEST(IndexLoad, EditListIndexTheDemuxerBuildsIsKept)
{
    std::string dir = make_scratch_dir("index_load");
    const struct {
        const char *name;
        uint32_t duration;
        int32_t media_time;
    } cases[] = {
        {"one_tick_edits.mp4", 1, 0},       // no edit shows a frame: shared timestamps
        {"first_frame_edits.mp4", 40, 1024}, // each edit shows the first frame again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = with_edit_list(dir, c.name, 300, c.duration, c.media_time);
        ASSERT_FALSE(path.empty());
        opened_index first;
        open_index(&first, default_options(path));
        ASSERT_EQ(first.result, 0);
        ASSERT_GT(first.vr->index_entries_count, 300);
        const std::vector<AVIndexEntry> saved(
            first.vr->index_entries, first.vr->index_entries + first.vr->index_entries_count);
        EXPECT_FALSE(std::is_sorted(saved.begin(), saved.end(),
                                    [](const AVIndexEntry &a, const AVIndexEntry &b) {
                                        return a.timestamp <= b.timestamp;
                                    }));

        opened_index other;
        other.vr->stream_index = first.vr->stream_index;
        ASSERT_EQ(avformat_open_input(&other.vr->format_ctx, path.c_str(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(other.vr->format_ctx, nullptr), 0);
        AVStream *st = other.vr->format_ctx->streams[other.vr->stream_index];
        EXPECT_TRUE(compat_index_holds_entries(st, saved.data(), (int)saved.size()));
        other.vr->index_entries =
            static_cast<AVIndexEntry *>(av_malloc(saved.size() * sizeof(AVIndexEntry)));
        std::copy(saved.begin(), saved.end(), other.vr->index_entries);
        other.vr->index_entries_count = static_cast<int32_t>(saved.size());
        EXPECT_EQ(install_index_entries(other.vr), 0);
        EXPECT_EQ(other.vr->index_entries, nullptr);
        ASSERT_EQ(compat_index_entry_count(st), (int)saved.size());
        for (size_t i = 0; i < saved.size(); i++) {
            AVIndexEntry e = compat_index_entry(st, (int)i);
            ASSERT_EQ(e.timestamp, saved[i].timestamp) << i;
            ASSERT_EQ(e.pos, saved[i].pos) << i;
        }
    }
}

// Audio frames whose length the decoder gave late: after k records of Length=-1 each length
// belongs k frames earlier, and the drain records at the end fill the last k frames in order;
// a drain record beyond them (samples the decoder held past the last packet) adds to the last.
TEST(IndexLoad, DrainRecordsFillTheLastLengthsInOrder)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mkv", dir);
    std::string index = path + ".tqi";
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(first.ar->stream_index, 1);
    uint32_t n = first.ar->frame_count;
    ASSERT_GT(n, 4u);

    std::string text = text_of(index);
    size_t at = 0;
    for (int k = 0; k < 2; k++) {
        at = text.find("\nIndex=1,Type=1,", at);
        ASSERT_NE(at, std::string::npos);
        at = text.find(",Length=1536\n", at);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, strlen(",Length=1536"), ",Length=-1");
    }
    const char *drain = "Index=1,Type=1,Codec=86019,TimeBase=1/1000,POS=-1,"
                        "PTS=-9223372036854775808,DTS=-9223372036854775808,EDI=-1\n"
                        "Channels=0:0x0,Rate=0,Format=none,BPS=0,Length=";
    size_t end = text.find("</LibavReaderIndex>\n");
    text.insert(end, std::string(drain) + "100\n" + drain + "200\n" + drain + "300\n");
    write_text(index, text);

    opened_index loaded;
    EXPECT_EQ(open_index(&loaded, default_options(path)), 0);
    ASSERT_EQ(loaded.result, 0);
    ASSERT_EQ(loaded.ar->frame_count, n);
    const audio_frame_entry_t *list = loaded.ar->frame_list.audio;
    for (uint32_t i = 1; i <= n - 2; i++)
        EXPECT_EQ(list[i].length, 1536) << i;
    EXPECT_EQ(list[n - 1].length, 100);
    EXPECT_EQ(list[n].length, 500);
}

namespace {

// Runs the loader alone over `text` written as the index of `path`: the version lines, then
// load_index_file. Returns its result.
int load_text(opened_index *oi, const std::string &path, const std::string &text)
{
    std::string index = path + ".tqi";
    write_text(index, text);
    FILE *f = fopen(index.c_str(), "rb");
    if (!f)
        return -2;
    lavf_index_options_t opt = default_options(path);
    int r = read_index_version(f) == 0 ? load_index_file(&oi->src, oi->vr, oi->vo, oi->ar, oi->ao,
                                                         &opt, f)
                                       : -1;
    fclose(f);
    return r;
}

void expect_nothing_loaded(const opened_index &oi)
{
    for (const lavf_stream_reader_t *r : {oi.vr, oi.ar}) {
        EXPECT_EQ(r->stream_index, -1);
        EXPECT_EQ(r->frame_list.video, nullptr);
        EXPECT_EQ(r->frame_count, 0u);
        EXPECT_EQ(r->index_entries, nullptr);
        EXPECT_EQ(r->extradata.entries, nullptr);
        EXPECT_EQ(r->video.keyframe_list, nullptr);
        EXPECT_EQ(r->time_base.num, 0);
    }
    EXPECT_EQ(oi.ao->output_channel_layout, 0u);
}

} // namespace

// An index cut anywhere before its final tag is refused and leaves nothing in the readers; bytes
// changed anywhere never make the loader crash or read out of bounds (the sanitizers watch).
TEST(IndexLoad, CutOrCorruptedAnywhere)
{
    std::string dir = make_scratch_dir("index_load");
    std::string path = copy_media_to("h264.mkv", dir);
    opened_index first;
    open_index(&first, default_options(path));
    ASSERT_EQ(first.result, 0);
    const std::string good = text_of(path + ".tqi");
    {
        opened_index oi;
        ASSERT_EQ(load_text(&oi, path, good), 0);
    }
    size_t step = good.size() / 250 + 1;
    for (size_t cut = 0; cut + 1 < good.size(); cut += step) {
        SCOPED_TRACE(cut);
        opened_index oi;
        ASSERT_EQ(load_text(&oi, path, good.substr(0, cut)), -1);
        expect_nothing_loaded(oi);
    }
    const char replacements[] = {'\0', '\n', '9', '-', ',', '<', 'x', '\xff'};
    uint32_t seed = 12345;
    for (int i = 0; i < 250; i++) {
        seed = seed * 1103515245u + 12345u;
        size_t at = (seed >> 8) % good.size();
        std::string text = good;
        text[at] = replacements[(seed >> 4) % sizeof replacements];
        opened_index oi;
        if (load_text(&oi, path, text) != 0)
            expect_nothing_loaded(oi);
    }
}

namespace {

struct fatal_raised {
    std::string line;
};

// As the AviSynth+ host does: a Fatal line raises the host's error and never returns.
void throw_on_fatal(const log_sink_t *, int32_t level, const char *line)
{
    if (level >= LOG_LEVEL_FATAL)
        throw fatal_raised{line};
}

} // namespace

// A sink that throws out of a Fatal line leaves nothing behind (checked by LeakSanitizer) and
// the source record as a returning sink would: the line is shown after the cleanup.
TEST(IndexLoad, ThrowingSinkOnAFailedOpenLeaksNothing)
{
    std::string dir = make_scratch_dir("index_load_throw");
    struct case_t {
        const char *name;
        std::string path;
    } cases[] = {{"missing file", dir + "/missing.mp4"},
                 {"empty.mp4", copy_media_to("empty.mp4", dir)},
                 {"truncated.mp4", copy_media_to("truncated.mp4", dir)}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        opened_index oi;
        lavf_index_options_t opt = default_options(c.path);
        log_sink_t sink{"test", 0, &oi, throw_on_fatal};
        index_progress_t progress{};
        std::string raised;
        try {
            oi.result =
                open_or_build_index(&oi.src, oi.vr, oi.vo, oi.ar, oi.ao, &sink, &opt, &progress);
        } catch (const fatal_raised &e) {
            raised = e.line;
        }
        EXPECT_NE(raised.find("Failed to avformat_open_input."), std::string::npos) << raised;
        EXPECT_EQ(oi.src.path, nullptr);
    }
}
