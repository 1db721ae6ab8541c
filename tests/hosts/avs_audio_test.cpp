// TQLibavAudioSource end to end through the stand-in AviSynth+ host: sample ranges at random
// starts against ffmpeg's decode in the same format, conversions of layout and rate, silence
// before the start and inside the audio/video gap, and the errors of bad input.
#include "tests/hosts/avs_audio_ranges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace velmo_test;

namespace {

audio_ranges_t request_ranges(const std::string &path, const std::string &args,
                              const std::vector<std::pair<int64_t, int64_t>> &ranges)
{
    return request_ranges_of("TQLibavAudioSource", path, args, ranges);
}

class AvsAudioRanges : public ::testing::TestWithParam<audio_case_t> {};

TEST_P(AvsAudioRanges, MatchFfmpegAtRandomStarts)
{
    const audio_case_t &c = GetParam();
    check_ranges_against_ffmpeg("TQLibavAudioSource",
                                copy_media_to(c.file, make_scratch_dir("avs_audio")), c);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AvsAudioRanges,
    ::testing::Values(audio_case_t{"h264.mkv", "", "float", "", "", 1e-3, 0},
                      audio_case_t{"ac3.ac3", "", "float", "", "", 1e-3, 0},
                      audio_case_t{"mpeg2.ts", "", "int16", "", "", 1, 0},
                      audio_case_t{"pcm_s16.wav", "", "int16", "", "", 0, 0},
                      audio_case_t{"flac.flac", "", "int24", "", "", 0, 0},
                      audio_case_t{"multi_stream.mkv", "", "float", "", "", 5e-3, 0},
                      audio_case_t{"multi_stream.mkv", "stream_index=2 cache=false", "float", "",
                                   "", 5e-3, 0},
                      audio_case_t{"h264.mkv", "layout=mono", "float", "-ac 1", "", 1e-3, 0},
                      audio_case_t{"pcm_s16.wav", "layout=mono", "int16", "-ac 1", "", 1, 0}));

// Encoder priming (AAC in MP4, MP3) is served as the decoder outputs it when told to leave
// skipping to its caller, as the index counts it; with av_sync the negative first timestamp of
// AAC in MP4 shifts the priming out, giving what a plain decode gives. MP3 warms up for four
// frames after a new position.
INSTANTIATE_TEST_SUITE_P(
    PrimingKept, AvsAudioRanges,
    ::testing::Values(
        audio_case_t{"aac.m4a", "", "float", "", "-flags2 +skip_manual", 5e-3, 0},
        audio_case_t{"h264.mp4", "", "float", "", "-flags2 +skip_manual", 5e-3, 0},
        audio_case_t{"mp3.mp3", "", "float", "", "-flags2 +skip_manual", 1e-4, 4 * 1152},
        audio_case_t{"h264.mp4", "av_sync=true", "float", "", "", 5e-3, 0}));

// Recordings of other sample rates joined, played at the first rate: the frames after the
// change are resampled from their own rate, and the length counts them at the output rate.
INSTANTIATE_TEST_SUITE_P(
    RateChange, AvsAudioRanges,
    ::testing::Values(audio_case_t{"ratechange.aac", "", "float",
                                   "-af aformat=sample_rates=48000", "-flags2 +skip_manual",
                                   5e-3, 0}));

// MP2 at 44.1 then 48 kHz. ffmpeg's decoder labels the first frame after the change with the
// old rate, so the reference is its decode of each part, the second resampled; the filter bank
// carries over the join, which a decode of the second part alone starts without.
TEST(AvsAudioRateChange, Mp2PartsAtTheFirstRate)
{
    const std::string dir = make_scratch_dir("avs_audio_rate");
    std::vector<unsigned char> pcm = ffmpeg_audio_pcm(media_path("ratechange_a.mp2"), "s16le");
    const std::vector<unsigned char> b =
        ffmpeg_audio_pcm(media_path("ratechange_b.mp2"), "s16le", "-af aformat=sample_rates=44100");
    ASSERT_FALSE(b.empty());
    pcm.insert(pcm.end(), b.begin(), b.end());
    check_ranges_against_pcm(
        "TQLibavAudioSource", copy_media_to("ratechange.mp2", dir),
        audio_case_t{"ratechange.mp2", "", "int16", "-af aformat=sample_rates=44100", "", 32, 0},
        pcm);
}

// A stream-copy cut whose edit list starts inside the first packet, which the demuxer marks
// for the decoder to drop: its samples are kept and counted all the same.
INSTANTIATE_TEST_SUITE_P(
    CutInsideAPacket, AvsAudioRanges,
    ::testing::Values(audio_case_t{"ac3_cut.mp4", "", "float", "", "-flags2 +skip_manual", 1e-3, 0}));

// One file per audio encoder of this ffmpeg, in its usual container, made from a two-tone
// stereo source (the encoder's own rate and layout where it has one).
struct codec_case_t {
    const char *file;
    const char *encode; // ffmpeg output options
    // Largest difference from ffmpeg's decode after a new position, as a fraction of full
    // scale: lossy decoders restarted from a pre-roll settle close to, not onto, a decode from
    // the start. 0 demands equal bytes.
    double tolerance;
    // The decoder draws from a process-wide random generator (libcodec2's unvoiced phases):
    // no two decodes are equal, from the start neither.
    bool random = false;
    const char *decoder_options = ""; // ffmpeg's, before -i (an experimental decoder)
};

void PrintTo(const codec_case_t &c, std::ostream *os) { *os << c.file; }

class AvsAudioCodecs : public ::testing::TestWithParam<codec_case_t> {};

// Every sample kept as the decoder gives it (priming included) is ffmpeg's with its decoder
// told to leave trimming to the caller; the clip's length is ffmpeg's count; a position holds
// the same samples whether asked first, after another request, anew or continuing one.
TEST_P(AvsAudioCodecs, PositionsHoldFfmpegsSamplesWhateverCameBefore)
{
    const codec_case_t &c = GetParam();
    const std::string path = make_scratch_dir("avs_audio_codecs") + "/" + c.file;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "\"aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=3\" " +
                std::string(c.encode) + " " + shell_quote(path));
    avs_run_t info = run_avs("", "TQLibavAudioSource", path, "");
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string type = info.prop("sample_type");
    const sample_format_t *f = format_of(type);
    ASSERT_NE(f, nullptr) << type;
    std::vector<unsigned char> pcm = ffmpeg_audio_pcm_with_input_args(
        path, f->ffmpeg_format, std::string(c.decoder_options) + " -flags2 +skip_manual");
    const int block = f->bytes * info.int_prop("audio_channels");
    const int64_t total = static_cast<int64_t>(pcm.size()) / block;
    ASSERT_GT(total, 20000);
    EXPECT_EQ(std::stoll(info.prop("num_audio_samples")), total);

    std::mt19937 rng(std::hash<std::string>()(c.file));
    const int64_t p = total / 4 + rng() % (total / 2);
    const int64_t n = 1 + rng() % 3000;
    std::vector<std::pair<int64_t, int64_t>> ranges = {
        {p, n}, {0, 1500}, {p, n}, {p - 3000, 3000}, {p, n}};
    for (int i = 0; i < 6; i++) {
        int64_t count = 1 + rng() % 4000;
        ranges.push_back({static_cast<int64_t>(rng() % (total - count)), count});
    }
    ranges.push_back({total - 700, 700});
    ranges.push_back({total - 100, 400}); // silence after the last sample
    audio_ranges_t got = request_ranges_of("TQLibavAudioSource", path, "", ranges);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    ASSERT_EQ(got.ranges.size(), ranges.size());
    const double tolerance = type == "int16" ? c.tolerance * 32768 : c.tolerance;
    // Asked first and asked anew after another request: the same decode.
    EXPECT_TRUE(ranges_match(got.ranges[0], got.ranges[2], type, c.random ? tolerance : 0));
    const unsigned char silence = type == "int8" ? 0x80 : 0;
    for (size_t i = 0; i < ranges.size(); i++) {
        std::vector<unsigned char> want =
            expected_range(pcm, block, ranges[i].first, ranges[i].second, silence);
        // From position 0 the decoder runs as ffmpeg's does.
        EXPECT_TRUE(ranges_match(got.ranges[i], want, type,
                                 ranges[i].first == 0 && !c.random ? 0 : tolerance))
            << "range " << ranges[i].first << ":" << ranges[i].second;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, AvsAudioCodecs,
    ::testing::Values(
        codec_case_t{"pcm_s16le.wav", "-c:a pcm_s16le", 0},
        codec_case_t{"pcm_s24le.wav", "-c:a pcm_s24le", 0},
        codec_case_t{"pcm_f32le.wav", "-c:a pcm_f32le", 0},
        codec_case_t{"pcm_u8.wav", "-c:a pcm_u8", 0},
        codec_case_t{"pcm_s16be.aiff", "-c:a pcm_s16be", 0},
        codec_case_t{"pcm_alaw.wav", "-c:a pcm_alaw -ar 8000", 0},
        codec_case_t{"pcm_mulaw.wav", "-c:a pcm_mulaw -ar 8000", 0},
        codec_case_t{"s302m.ts", "-c:a s302m -strict -2", 0},
        codec_case_t{"flac.flac", "-c:a flac", 0},
        codec_case_t{"wavpack.wv", "-c:a wavpack", 0},
        codec_case_t{"alac.m4a", "-c:a alac", 0},
        codec_case_t{"tta.tta", "-c:a tta", 0},
        codec_case_t{"adpcm_ima_wav.wav", "-c:a adpcm_ima_wav", 0},
        codec_case_t{"adpcm_ms.wav", "-c:a adpcm_ms", 0},
        codec_case_t{"adpcm_swf.flv", "-c:a adpcm_swf -ar 44100", 0},
        codec_case_t{"g722.g722", "-c:a g722 -ar 16000 -ac 1", 0},
        codec_case_t{"g726.wav", "-c:a g726 -ar 8000 -ac 1", 0},
        codec_case_t{"dfpwm.dfpwm", "-c:a dfpwm -ac 1", 0},
        codec_case_t{"sbc.sbc", "-c:a sbc", 0},
        codec_case_t{"aptx.aptx", "-c:a aptx", 0},
        codec_case_t{"aptx_hd.aptxhd", "-c:a aptx_hd", 0},
        codec_case_t{"dts.dts", "-c:a dca -strict -2", 0},
        codec_case_t{"mp3.mp3", "-c:a libmp3lame", 0},
        codec_case_t{"opus.opus", "-c:a libopus", 0},
        codec_case_t{"vorbis.ogg", "-c:a libvorbis", 0},
        codec_case_t{"vorbis.mkv", "-c:a libvorbis", 0},
        codec_case_t{"mp2.mp2", "-c:a mp2", 1e-4},
        codec_case_t{"aac.m4a", "-c:a aac", 5e-3},
        codec_case_t{"aac.aac", "-c:a aac", 5e-3},
        codec_case_t{"ac3.ac3", "-c:a ac3", 1e-3},
        codec_case_t{"eac3.mp4", "-c:a eac3", 1e-3},
        codec_case_t{"eac3.eac3", "-c:a eac3", 1e-3},
        codec_case_t{"nellymoser.flv", "-c:a nellymoser -ar 44100 -ac 1", 1e-3},
        codec_case_t{"gsm.gsm", "-c:a libgsm -ar 8000 -ac 1", 1e-2},
        codec_case_t{"gsm_ms.wav", "-c:a libgsm_ms -ar 8000 -ac 1", 1e-2},
        codec_case_t{"wmav1.wma", "-c:a wmav1", 1e-3},
        codec_case_t{"wmav2.wma", "-c:a wmav2", 1e-3},
        // Decoded from a major sync, where the demuxer lands after a seek: a raw stream's and
        // MPEG-TS's parser skips to one, Matroska to the next key block (and there neighbouring
        // frames share millisecond stamps).
        codec_case_t{"truehd.thd", "-c:a truehd -strict -2", 0},
        codec_case_t{"truehd.mkv", "-c:a truehd -strict -2", 0},
        codec_case_t{"truehd.ts", "-c:a truehd -strict -2", 0},
        codec_case_t{"mlp.mlp", "-c:a mlp -strict -2", 0},
        // A demuxer whose seeks land nowhere usable: walked from the start of its data.
        codec_case_t{"roq_dpcm.roq", "-c:a roq_dpcm -ar 22050", 0},
        // Decoders whose state never settles after a restart: decoded from the first frame
        // (raw G.723.1 cannot seek either; RealMedia stamps every packet alike).
        codec_case_t{"adpcm_yamaha.wav", "-c:a adpcm_yamaha", 0},
        codec_case_t{"g723_1.tco", "-c:a g723_1 -ar 8000 -ac 1", 0},
        codec_case_t{"real_144.rm", "-c:a real_144 -ar 8000 -ac 1", 0},
        codec_case_t{"speex.spx", "-c:a libspeex -ar 16000 -ac 1", 0},
        codec_case_t{"codec2.c2", "-c:a libcodec2 -ar 8000 -ac 1", 1e-3, true},
        // ffmpeg decodes Sonic only when told to allow experimental decoders.
        codec_case_t{"sonic.mkv", "-c:a sonic -strict experimental", 0, false, "-strict experimental"},
        codec_case_t{"sonic.nut", "-c:a sonic -strict experimental", 0, false, "-strict experimental"},
        codec_case_t{"sonic.avi", "-c:a sonic -strict experimental", 0, false, "-strict experimental"}));

TEST(AvsAudio, ConvertedRateAndLayout)
{
    std::string path = copy_media_to("h264.mkv", make_scratch_dir("avs_audio_rate"));
    // Every decoded sample, priming included; AC-3's decoder restarts within 1e-3.
    check_resampled_to_44100("TQLibavAudioSource", path, "float", "-flags2 +skip_manual", 1e-3);
    check_resampled_to_44100("TQLibavAudioSource",
                             copy_media_to("flac.flac", make_scratch_dir("avs_audio_rate")),
                             "int24", "", 0);
    // A decoder that starts at major syncs only: the frames back to one are skipped at the
    // decoder's rate.
    const std::string truehd = make_scratch_dir("avs_audio_rate") + "/truehd.thd";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "\"aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=3\" -c:a truehd "
                "-strict -2 " +
                shell_quote(truehd));
    check_resampled_to_44100("TQLibavAudioSource", truehd, "int24", "", 0);

    // A layout argument sets the channel count whatever the source has; rate=0 and -1 keep
    // the decoder's rate; an unknown layout name keeps the decoder's layout.
    struct {
        const char *args;
        int channels;
        int rate;
    } cases[] = {{"layout=stereo rate=0", 2, 48000}, {"layout=5.1 rate=-1", 6, 48000},
                 {"layout=bogus rate=32000", 2, 32000}};
    for (const auto &c : cases) {
        avs_run_t r = run_avs("--md5 --audio 100:100", "TQLibavAudioSource", path, c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.int_prop("audio_channels"), c.channels) << c.args;
        EXPECT_EQ(r.int_prop("audio_rate"), c.rate) << c.args;
    }

    // A mono source upmixed: ffmpeg's float-free path may round one step differently.
    std::string mono = copy_media_to("mpeg2.ts", make_scratch_dir("avs_audio_mono"));
    std::vector<unsigned char> stereo = ffmpeg_audio_pcm(mono, "s16le", "-ac 2");
    audio_ranges_t up = request_ranges(mono, "layout=stereo", {{0, 4000}});
    ASSERT_EQ(up.run.status, 0) << up.run.err;
    ASSERT_EQ(up.ranges.size(), 1u);
    const int16_t *a = reinterpret_cast<const int16_t *>(up.ranges[0].data());
    const int16_t *b = reinterpret_cast<const int16_t *>(stereo.data());
    for (size_t k = 0; k < 8000; k++)
        ASSERT_LE(std::abs(a[k] - b[k]), 1) << "sample " << k;
}

TEST(AvsAudio, SilenceBeforeTheStartAndInsideTheAudioVideoGap)
{
    std::string path = copy_media_to("audio_late.mkv", make_scratch_dir("avs_audio_gap"));
    std::vector<unsigned char> pcm = ffmpeg_audio_pcm(path, "f32le");
    const int block = 8;
    // The gap at the audio rate, from ffprobe's start times.
    auto starts = ffprobe_rows(path, "a:0", "stream", "start_time");
    auto video_starts = ffprobe_rows(path, "v:0", "stream", "start_time");
    ASSERT_FALSE(starts.empty());
    ASSERT_FALSE(video_starts.empty());
    const int64_t gap = std::llround((std::stod(starts[0][0]) - std::stod(video_starts[0][0])) * 48000);
    ASSERT_GT(gap, 1000);

    // Without av_sync the stream starts at once; negative positions are silence.
    std::vector<std::pair<int64_t, int64_t>> plain = {{-100, 1000}, {-5000, 200}, {0, 300}};
    audio_ranges_t p = request_ranges(path, "", plain);
    ASSERT_EQ(p.run.status, 0) << p.run.err;
    EXPECT_EQ(std::stoll(p.run.prop("num_audio_samples")), static_cast<int64_t>(pcm.size()) / block);
    ASSERT_EQ(p.ranges.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) {
        EXPECT_TRUE(p.ranges[i] == expected_range(pcm, block, plain[i].first, plain[i].second))
            << "range " << plain[i].first;
    }

    // With av_sync the clip grows by the gap, which is answered with silence: wholly inside
    // it, straddling its end, and before position 0; then the stream continues.
    std::vector<std::pair<int64_t, int64_t>> synced = {
        {0, 1000},       {gap - 1000, 1000}, {gap - 10, 20},   {gap - 10 + 20, 500},
        {-300, 400},     {gap + 12345, 999}, {gap - 1, 1},     {gap + 3000, 100},
    };
    audio_ranges_t s = request_ranges(path, "av_sync=true", synced);
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_EQ(std::stoll(s.run.prop("num_audio_samples")),
              static_cast<int64_t>(pcm.size()) / block + gap);
    ASSERT_EQ(s.ranges.size(), synced.size());
    for (size_t i = 0; i < synced.size(); i++) {
        // Ranges that start at or before the stream's first sample decode from it: exact.
        double tolerance = synced[i].first <= gap ? 0 : 5e-3;
        EXPECT_TRUE(ranges_match(s.ranges[i],
                                 expected_range(pcm, block, synced[i].first - gap, synced[i].second),
                                 "float", tolerance))
            << "range " << synced[i].first;
    }
}

TEST(AvsAudio, EightBitSilenceIsMidScale)
{
    // A u8 WAVE file plays as 8-bit samples; silence before the start is 0x80.
    std::string dir = make_scratch_dir("avs_audio_u8");
    std::string path = dir + "/u8.wav";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                "\"sine=frequency=440:sample_rate=8000:duration=1\" -c:a pcm_u8 -y " +
                shell_quote(path));
    std::vector<unsigned char> pcm = ffmpeg_audio_pcm(path, "u8");
    ASSERT_EQ(pcm.size(), 8000u);
    audio_ranges_t got = request_ranges(path, "", {{-50, 100}, {7990, 30}});
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.prop("sample_type"), "int8");
    ASSERT_EQ(got.ranges.size(), 2u);
    EXPECT_TRUE(got.ranges[0] == expected_range(pcm, 1, -50, 100, 0x80));
    EXPECT_TRUE(got.ranges[1] == expected_range(pcm, 1, 7990, 30, 0x80));
}

TEST(AvsAudio, SampleTypeFollowsTheDecodedFormat)
{
    // 32-bit integers stay 32-bit, 24-bit ones are packed to 3 bytes, doubles become floats;
    // six channels without a layout play in the default six-channel layout.
    std::string dir = make_scratch_dir("avs_audio_types");
    const char *ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    const char *sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 ";
    struct {
        const char *codec;
        const char *sample_type;
        int channels;
    } cases[] = {{"pcm_s32le", "int32", 2}, {"pcm_s24le", "int24", 2}, {"pcm_f64le", "float", 2},
                 {"unknown layout", "int16", 6}};
    for (const auto &c : cases) {
        std::string path;
        if (c.channels == 6) {
            std::string raw = dir + "/six.raw";
            run_capture(std::string(ff) + sine + "-ac 6 -f s16le " + shell_quote(raw));
            path = dir + "/six.nut"; // NUT keeps the channel count but no layout
            run_capture(std::string(ff) + "-f s16le -ar 44100 -ac 6 -i " + shell_quote(raw) +
                        " -c:a pcm_s16le " + shell_quote(path));
        } else {
            path = dir + "/" + c.codec + ".wav";
            run_capture(std::string(ff) + sine + "-ac 2 -c:a " + c.codec + " " + shell_quote(path));
        }
        const sample_format_t *f = format_of(c.sample_type);
        ASSERT_NE(f, nullptr);
        std::vector<unsigned char> pcm = ffmpeg_audio_pcm(path, f->ffmpeg_format, "");
        const int block = f->bytes * c.channels;
        ASSERT_EQ(pcm.size(), static_cast<size_t>(44100) * block) << c.codec;
        audio_ranges_t got = request_ranges(path, "", {{0, 44100}, {-10, 20}, {30000, 1000}});
        ASSERT_EQ(got.run.status, 0) << c.codec << ": " << got.run.err;
        EXPECT_EQ(got.run.prop("sample_type"), c.sample_type) << c.codec;
        EXPECT_EQ(got.run.int_prop("audio_channels"), c.channels) << c.codec;
        ASSERT_EQ(got.ranges.size(), 3u) << c.codec;
        EXPECT_TRUE(got.ranges[0] == pcm) << c.codec;
        EXPECT_TRUE(got.ranges[1] == expected_range(pcm, block, -10, 20)) << c.codec;
        EXPECT_TRUE(got.ranges[2] == expected_range(pcm, block, 30000, 1000)) << c.codec;
    }
}

TEST(AvsAudio, PreferredDecoderNamesAreKeptToTheFirst511Characters)
{
    // MP3 has a float decoder (the default) and a fixed-point one named "mp3".
    std::string path = copy_media_to("mp3.mp3", make_scratch_dir("avs_audio_decoder"));
    struct {
        std::string decoder;
        const char *sample_type;
    } cases[] = {
        {"", "float"},
        {"mp3", "int16"},
        {"nonexistent,h264,mp3", "int16"}, // unknown names and other codecs' decoders skipped
        {std::string(507, 'x') + ",mp3", "int16"}, // 511 characters
        {std::string(508, 'x') + ",mp3", "float"}, // cut to ",mp"
    };
    for (const auto &c : cases) {
        std::string args = "cache=false";
        if (!c.decoder.empty())
            args += " decoder=" + shell_quote(c.decoder);
        avs_run_t r = run_avs("", "TQLibavAudioSource", path, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.prop("sample_type"), c.sample_type) << c.decoder.size() << " characters";
    }
}

class AvsAudioErrors : public ::testing::TestWithParam<audio_error_t> {};

TEST_P(AvsAudioErrors, RaiseAScriptError)
{
    const audio_error_t &c = GetParam();
    std::string dir = make_scratch_dir("avs_audio_errors");
    std::string path = std::string(c.file) == "missing.mkv" ? dir + "/missing.mkv"
                                                            : copy_media_to(c.file, dir);
    avs_run_t r = run_avs("--md5 --audio 0:10", "TQLibavAudioSource", path, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, std::string("velmohost: TQLibavAudioSource: ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, AvsAudioErrors,
    ::testing::Values(
        audio_error_t{"empty.mp4", "", "[Fatal]: Failed to avformat_open_input."},
        audio_error_t{"truncated.mp4", "", "[Fatal]: Failed to avformat_open_input."},
        audio_error_t{"missing.mkv", "", "[Fatal]: Failed to avformat_open_input."},
        audio_error_t{"not_media.txt", "", "TQLibavAudioSource: failed to get the audio track."},
        audio_error_t{"ffv1_yuv444p.mkv", "", "TQLibavAudioSource: failed to get the audio track."},
        audio_error_t{"h264.mkv", "stream_index=0",
                      "TQLibavAudioSource: failed to get the audio track."},
        audio_error_t{"h264.mkv", "stream_index=9",
                      "TQLibavAudioSource: failed to get the audio track."}));

} // namespace
