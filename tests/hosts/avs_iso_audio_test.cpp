// VELMORAudioSource end to end through the stand-in AviSynth+ host: the audio tracks of MP4,
// MOV and WAVE files served from any start against ffmpeg's decode of the same file (which
// drops the priming that the edit list or the gapless metadata names), at another rate and
// layout, and the errors of files that are not what they claim.
#include "tests/hosts/avs_audio_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace velmo_test;

namespace {

const char source[] = "VELMORAudioSource";

audio_ranges_t request_ranges(const std::string &path, const std::string &args,
                              const std::vector<std::pair<int64_t, int64_t>> &ranges)
{
    return request_ranges_of(source, path, args, ranges);
}

class AvsIsoAudioRanges : public ::testing::TestWithParam<audio_case_t> {};

TEST_P(AvsIsoAudioRanges, MatchFfmpegAtRandomStarts)
{
    const audio_case_t &c = GetParam();
    check_ranges_against_ffmpeg(source, copy_media_to(c.file, make_scratch_dir("avs_iso_audio")),
                                c, true);
}

// AAC starts a frame early (its roll groups), MP3 and AC-3 by what their decoders need; a
// restarted AAC or AC-3 decoder differs from a continuous one by rounding only. Opus starts a
// second early and gives a continuous decode's bytes; its priming is the edit list's pre-skip,
// else the decoder's own, dropped once.
INSTANTIATE_TEST_SUITE_P(
    Files, AvsIsoAudioRanges,
    ::testing::Values(audio_case_t{"aac.m4a", "", "float", "", "", 5e-3, 0},
                      audio_case_t{"iso_opus.mp4", "", "float", "", "", 0, 0},
                      audio_case_t{"iso_opus.mp4", "skip_priming=false", "float", "",
                                   "-flags2 +skip_manual", 0, 0},
                      audio_case_t{"iso_opus_noedit.mp4", "", "float", "", "", 0, 0},
                      audio_case_t{"h264.mp4", "", "float", "", "", 5e-3, 0},
                      audio_case_t{"iso_frag.mp4", "", "float", "", "", 5e-3, 0},
                      audio_case_t{"iso_mp3.mp4", "", "float", "", "", 0, 0},
                      audio_case_t{"iso_ac3.mp4", "", "float", "", "", 1e-3, 0},
                      audio_case_t{"iso_alac.m4a", "", "int24", "", "", 0, 0},
                      audio_case_t{"iso_pcm_s24be.mov", "", "int24", "", "", 0, 0},
                      audio_case_t{"iso_pcm_f32.mov", "", "float", "", "", 0, 0},
                      audio_case_t{"iso_pcm_u8.mov", "", "int8", "", "", 0, 0},
                      audio_case_t{"iso_pcm_s8.mov", "", "int8", "", "", 0, 0},
                      audio_case_t{"iso.mov", "", "int16", "", "", 0, 0},
                      audio_case_t{"pcm_s16.wav", "", "int16", "", "", 0, 0},
                      audio_case_t{"aac.m4a", "layout=mono", "float", "-ac 1", "", 5e-3, 0},
                      audio_case_t{"pcm_s16.wav", "layout=mono", "int16", "-ac 1", "", 1, 0}));

// The second audio track of another codec and rate is served whole, by its own decoder.
TEST(AvsIsoAudio, SecondTrackOfAnotherCodec)
{
    const std::string path = make_scratch_dir("avs_iso_audio_track") + "/aac_ac3.mp4";
    int status = 0;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y "
                "-f lavfi -i sine=f=440:r=44100:d=2 -f lavfi -i sine=f=660:r=48000:d=1.85 "
                "-map 0 -map 1 -c:a:0 aac -c:a:1 ac3 " +
                    shell_quote(path) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    const audio_case_t c{"aac_ac3.mp4", "track=2", "float", "-map -0:a:0 -map 0:a:1", "", 1e-3, 0};
    check_ranges_against_ffmpeg(source, path, c, true);
    EXPECT_EQ(run_avs("", source, path, "track=2").int_prop("audio_rate"), 48000);
}

// 8-bit samples of a version-0 description are two's complement under 'twos': ffmpeg's 'sowt'
// file relabelled, served as ffmpeg decodes the relabelled file.
TEST(AvsIsoAudio, EightBitTwosIsSigned)
{
    std::vector<unsigned char> file = read_file(media_path("iso_pcm_s8.mov"));
    auto stsd = std::search(file.begin(), file.end(), "stsd", "stsd" + 4);
    auto sowt = std::search(stsd, file.end(), "sowt", "sowt" + 4);
    ASSERT_NE(sowt, file.end());
    std::copy_n("twos", 4, sowt);
    const std::string path = make_scratch_dir("avs_iso_audio_twos") + "/twos8.mov";
    write_file(path, file.data(), file.size());
    ASSERT_EQ(ffprobe_rows(path, "a:0", "stream", "codec_tag_string,codec_name"),
              (std::vector<std::vector<std::string>>{{"pcm_s8", "twos"}}));
    check_ranges_against_ffmpeg(source, path, audio_case_t{"twos8.mov", "", "int8", "", "", 0, 0},
                                true);
}

TEST(AvsIsoAudio, ConvertedRate)
{
    // After the priming, as ffmpeg trims it; AAC's decoder restarts within 5e-3.
    check_resampled_to_44100(source, copy_media_to("aac.m4a", make_scratch_dir("avs_iso_audio_rate")),
                             "float", "", 5e-3);
    check_resampled_to_44100(
        source, copy_media_to("iso_alac.m4a", make_scratch_dir("avs_iso_audio_rate")), "int24", "", 0);
}

// A 'udta'/'meta'/'ilst' holding one free-form "iTunSMPB" item whose second field is `delay`,
// in place of the movie's own 'udta'. The movie box must be the file's last box, so that no
// chunk offset moves.
std::vector<unsigned char> with_gapless_item(std::vector<unsigned char> file, uint32_t delay)
{
    auto be32 = [](const unsigned char *p) {
        return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    auto box = [](const char *type, const std::string &payload) {
        uint32_t size = static_cast<uint32_t>(8 + payload.size());
        std::string b = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                         static_cast<char>(size >> 8), static_cast<char>(size)};
        return b + std::string(type, 4) + payload;
    };
    size_t moov = 0;
    for (size_t pos = 0; pos + 8 <= file.size();) {
        uint32_t size = be32(&file[pos]);
        if (size < 8)
            return {};
        if (!memcmp(&file[pos + 4], "moov", 4))
            moov = pos;
        pos += size;
    }
    if (!moov || moov + be32(&file[moov]) != file.size())
        return {};
    std::string children;
    for (size_t pos = moov + 8; pos + 8 <= file.size();) {
        uint32_t size = be32(&file[pos]);
        if (size < 8 || pos + size > file.size())
            return {};
        if (memcmp(&file[pos + 4], "udta", 4))
            children.append(reinterpret_cast<const char *>(&file[pos]), size);
        pos += size;
    }
    char fields[160];
    snprintf(fields, sizeof fields,
             " 00000000 %08X 000001CA 00000000003F31F6 00000000 00000000 00000000 00000000 "
             "00000000 00000000 00000000 00000000",
             delay);
    const std::string zero4(4, '\0');
    std::string item = box("----", box("mean", zero4 + "com.apple.iTunes") +
                                        box("name", zero4 + "iTunSMPB") +
                                        box("data", std::string("\0\0\0\1", 4) + zero4 + fields));
    std::string hdlr = box("hdlr", zero4 + zero4 + "mdirappl" + std::string(9, '\0'));
    std::string udta = box("udta", box("meta", zero4 + hdlr + box("ilst", item)));
    std::string moov_box = box("moov", children + udta);
    file.resize(moov);
    file.insert(file.end(), moov_box.begin(), moov_box.end());
    return file;
}

TEST(AvsIsoAudio, GaplessMetadataNamesThePriming)
{
    // AAC without an edit list: ffmpeg drops the delay the "iTunSMPB" item names, as the clip
    // does (2112, not the encoder's 1024, so that the two could not agree by chance).
    std::string dir = make_scratch_dir("avs_iso_audio_gapless");
    std::vector<unsigned char> patched =
        with_gapless_item(read_file(media_path("iso_aac_noedit.m4a")), 2112);
    ASSERT_FALSE(patched.empty());
    std::string path = dir + "/gapless.m4a";
    write_file(path, patched.data(), patched.size());

    struct {
        const char *args;
        const char *ffmpeg_input_args;
        const char *ffmpeg_args;
        int rate;
    } cases[] = {
        {"", "", "", 48000},
        // The delay counts decoded samples, whatever rate the clip plays at.
        {"rate=44100", "", "-ar 44100", 44100},
        // Everything the decoder gives.
        {"skip_priming=false", "-flags2 +skip_manual", "", 48000},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> pcm =
            ffmpeg_audio_pcm_with_input_args(path, "f32le", c.ffmpeg_input_args, c.ffmpeg_args);
        ASSERT_FALSE(pcm.empty()) << c.args;
        const int64_t decoded = static_cast<int64_t>(pcm.size() / 8);
        std::vector<std::pair<int64_t, int64_t>> ranges = {
            {0, 4000}, {4000, 3000}, {40000, 2500}, {decoded - 200, 500}};
        audio_ranges_t got = request_ranges(path, c.args, ranges);
        ASSERT_EQ(got.run.status, 0) << c.args << ": " << got.run.err;
        EXPECT_EQ(got.run.int_prop("audio_rate"), c.rate) << c.args;
        EXPECT_NEAR(std::stod(got.run.prop("num_audio_samples")), static_cast<double>(decoded),
                    c.rate == 48000 ? 0.0 : 1.0)
            << c.args;
        ASSERT_EQ(got.ranges.size(), ranges.size()) << c.args;
        for (size_t i = 0; i < ranges.size(); i++) {
            // A priming taken from metadata starts decoding a frame before the position (the
            // track's roll distance), not at the first sample: rounding apart from ffmpeg's.
            // A restarted resampler settles within its filter length.
            const size_t settle = c.rate == 48000 || i == 1 ? 0 : 2 * 64;
            EXPECT_LE(worst_float_difference(got.ranges[i],
                                             expected_range(pcm, 8, ranges[i].first, ranges[i].second),
                                             settle),
                      c.rate == 48000 ? 5e-3f : 0.02f)
                << c.args << " range " << ranges[i].first;
        }
    }
}

// A copy of a generated file in `dir` with its movie box moved before the media data.
std::string faststart_copy(const std::string &name, const std::string &dir)
{
    std::string path = dir + "/faststart_" + name;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                shell_quote(media_path(name)) + " -c copy -movflags +faststart " +
                shell_quote(path));
    return path;
}

TEST(AvsIsoAudio, FileCutInsideTheMediaDataPlaysToTheCutThenSilence)
{
    // The sample tables come first and promise more than the file holds: samples past the cut
    // cannot be read, and the clip gives silence there instead of stale bytes.
    std::string dir = make_scratch_dir("avs_iso_audio_cut");
    std::string whole = faststart_copy("aac.m4a", dir);
    std::vector<unsigned char> bytes = read_file(whole);
    ASSERT_GT(bytes.size(), 12000u);
    std::string cut = dir + "/cut.mp4";
    write_file(cut, bytes.data(), bytes.size() * 2 / 3);
    std::vector<unsigned char> pcm = ffmpeg_audio_pcm(whole, "f32le");

    avs_run_t info = run_avs("", source, cut);
    ASSERT_EQ(info.status, 0) << info.err;
    const int64_t length = std::stoll(info.prop("num_audio_samples"));
    EXPECT_EQ(length, static_cast<int64_t>(pcm.size() / 8));
    audio_ranges_t got = request_ranges(cut, "", {{0, length}, {length - 1000, 1000}, {0, 2000}});
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    ASSERT_EQ(got.ranges.size(), 3u);
    const std::vector<unsigned char> &all = got.ranges[0];
    // Where the samples stop, silence begins and lasts to the end.
    size_t last_sound = 0;
    for (size_t k = 0; k < all.size(); k++)
        if (all[k])
            last_sound = k;
    const size_t served = last_sound / 8 + 1;
    EXPECT_GT(served, static_cast<size_t>(length) / 3);
    EXPECT_LT(served, static_cast<size_t>(length) * 5 / 6);
    // Up to the cut the decode runs as ffmpeg's does on the whole file.
    const size_t before_cut = (served - 2048) * 8;
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + before_cut, pcm.begin()));
    EXPECT_EQ(got.ranges[1], std::vector<unsigned char>(8000, 0));
    EXPECT_EQ(got.ranges[2], expected_range(pcm, 8, 0, 2000));
}

TEST(AvsIsoAudio, DamagedSampleTablesGiveAnErrorOrSilenceNeverAFault)
{
    // Fields of a faststart file's sample tables overwritten in place. Each either fails at
    // creation with the reader's reason or plays, what cannot be read being silence; the
    // sanitizer build fails the run on any bad access, leak or allocation sized by a field the
    // file cannot back.
    const host_allocation_cap_t cap(256);
    std::string dir = make_scratch_dir("avs_iso_audio_damaged");
    std::string whole = faststart_copy("aac.m4a", dir);
    const std::vector<unsigned char> bytes = read_file(whole);
    ASSERT_FALSE(bytes.empty());
    // Offset of a box's header (its size field) by its type.
    auto box_at = [&bytes](const char *type) {
        for (size_t i = 4; i + 4 <= bytes.size(); i++)
            if (!memcmp(&bytes[i], type, 4))
                return i - 4;
        return size_t(0);
    };
    struct {
        const char *what;
        const char *box;
        size_t offset; // from the box's header
        uint32_t value;
    } cases[] = {
        {"a sample larger than the file", "stsz", 20 + 4 * 10, 0x7FFFFF00},
        {"sample count beyond the table", "stsz", 16, 0xFFFFFFFF},
        {"chunk past the end of the file", "stco", 16, 0x7FFFFFFF},
        {"description index beyond the table", "stsc", 24, 7},
        {"description index 0", "stsc", 24, 0},
        {"zero duration", "stts", 20, 0},
        {"huge duration", "stts", 20, 0xFFFFFFFF},
        {"no description", "stsd", 12, 0},
        {"timescale 0", "mdhd", 20, 0},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> damaged = bytes;
        size_t at = box_at(c.box);
        ASSERT_NE(at, 0u) << c.box;
        ASSERT_LE(at + c.offset + 4, damaged.size());
        for (int k = 0; k < 4; k++)
            damaged[at + c.offset + k] = static_cast<unsigned char>(c.value >> (24 - 8 * k));
        std::string path = dir + "/damaged.m4a";
        write_file(path, damaged.data(), damaged.size());
        avs_run_t r = run_avs("--md5 --audio 0:200000 --audio 50000:1000 --audio -10:20", source,
                              path);
        if (r.status == 1)
            EXPECT_NE(r.err.find("velmohost: VELMORAudioSource: "), std::string::npos)
                << c.what << ": " << r.err;
        else
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    }
}

// WAVE files of every integer sample size, with more than two channels (the extensible form),
// streamed (sizes unknown) and cut short (sizes past the end): served from any start as
// ffmpeg decodes them.
TEST(AvsIsoAudio, WaveFilesMatchFfmpeg)
{
    struct wave_case {
        const char *name;
        const char *encode; // ffmpeg's output options
        const char *sample_type;
        wave_output output;
    } cases[] = {
        {"s24.wav", "-c:a pcm_s24le", "int24", wave_output::written},
        {"s32.wav", "-c:a pcm_s32le", "int32", wave_output::written},
        {"six.wav", "-af 'pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1' -c:a pcm_s16le", "int16",
         wave_output::written},
        {"streamed.wav", "-c:a pcm_s16le", "int16", wave_output::piped},
        {"cut.wav", "-c:a pcm_s16le", "int16", wave_output::cut},
    };
    std::string dir = make_scratch_dir("avs_iso_wave");
    for (const wave_case &c : cases) {
        std::string path = dir + "/" + c.name;
        ASSERT_EQ(make_wave(path, c.encode, c.output, 1), 0) << c.name;
        SCOPED_TRACE(c.name);
        check_ranges_against_ffmpeg(source, path,
                                    audio_case_t{c.name, "", c.sample_type, "", "", 0, 0}, true);
    }
    // 8-bit WAVE is unsigned: its silence before the start and after the end is mid-scale.
    std::string path = dir + "/u8.wav";
    ASSERT_EQ(make_wave(path, "-c:a pcm_u8", wave_output::written, 1), 0);
    std::vector<unsigned char> pcm = ffmpeg_audio_pcm(path, "u8");
    ASSERT_EQ(pcm.size(), 2u * 22050);
    audio_ranges_t got = request_ranges(path, "", {{-50, 100}, {9000, 3000}, {22000, 100}});
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.prop("sample_type"), "int8");
    ASSERT_EQ(got.ranges.size(), 3u);
    EXPECT_TRUE(got.ranges[0] == expected_range(pcm, 2, -50, 100, 0x80));
    EXPECT_TRUE(got.ranges[1] == expected_range(pcm, 2, 9000, 3000, 0x80));
    EXPECT_TRUE(got.ranges[2] == expected_range(pcm, 2, 22000, 100, 0x80));
}

class AvsIsoAudioErrors : public ::testing::TestWithParam<audio_error_t> {};

// Creation fails with the reader's reason (its own line, ending in a line break), and releases
// what it opened (the sanitizer build fails the run on a leak).
TEST_P(AvsIsoAudioErrors, RaiseAScriptError)
{
    const audio_error_t &c = GetParam();
    std::string dir = make_scratch_dir("avs_iso_audio_errors");
    std::string path;
    if (!strcmp(c.file, "missing.mp4")) {
        path = dir + "/missing.mp4";
    } else if (!strcmp(c.file, "movie box cut short")) {
        // The movie box comes last in ffmpeg's files: its sample tables end early, and
        // libavformat, opened alongside, refuses the file.
        std::vector<unsigned char> bytes = read_file(media_path("aac.m4a"));
        path = dir + "/cut.m4a";
        write_file(path, bytes.data(), bytes.size() - 300);
    } else {
        path = copy_media_to(c.file, dir);
    }
    avs_run_t r = run_avs("--md5 --audio 0:10", source, path, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    // The container library's own diagnostics may come first.
    const std::string line = std::string("velmohost: VELMORAudioSource: ") + c.message + "\n";
    EXPECT_TRUE(r.err.size() >= line.size() &&
                r.err.compare(r.err.size() - line.size(), line.size(), line) == 0)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, AvsIsoAudioErrors,
    ::testing::Values(
        audio_error_t{"missing.mp4", "",
                          "VELMORAudioSource [Fatal]: Failed to open an input file.\n"},
        audio_error_t{"not_media.txt", "",
                          "VELMORAudioSource [Fatal]: Failed to read an input file\n"},
        audio_error_t{"empty.mp4", "",
                          "VELMORAudioSource [Fatal]: Failed to read an input file\n"},
        audio_error_t{"movie box cut short", "",
                          "VELMORAudioSource [Fatal]: Failed to avformat_open_input.\n"},
        audio_error_t{"truncated.mp4", "",
                          "VELMORAudioSource [Fatal]: The number of tracks equals 0.\n"},
        audio_error_t{"hevc.mp4", "",
                          "VELMORAudioSource [Fatal]: Failed to find the first audio track.\n"},
        // Raw streams are recognised by their importers, which make no track.
        audio_error_t{"mp3.mp3", "",
                          "VELMORAudioSource [Fatal]: The number of tracks equals 0.\n"},
        audio_error_t{"ac3.ac3", "",
                          "VELMORAudioSource [Fatal]: The number of tracks equals 0.\n"},
        audio_error_t{"h264.mp4", "track=1",
                          "VELMORAudioSource [Fatal]: the track you specified is not audio track.\n"},
        audio_error_t{"h264.mp4", "track=3",
                          "VELMORAudioSource: the number of tracks equals 2."},
        audio_error_t{"h264.mp4", "track=-1",
                          "VELMORAudioSource: the number of tracks equals 2."}));

} // namespace
