// The audio output stage against ffmpeg's own conversion of the same decoded audio.
#include "reader/decode.h"
#include "reader/output.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace velmo_test;

namespace {

// What the host binding's set-up would leave for an output format (input side still unset, so
// the first frame builds the resampler).
audio_output_t *new_audio_output(enum AVSampleFormat format, int bits, uint64_t layout, int rate)
{
    auto *ao = static_cast<audio_output_t *>(calloc(1, sizeof(audio_output_t)));
    ao->resampler = swr_alloc();
    ao->output_channel_layout = layout;
    ao->output_sample_format = format;
    ao->output_sample_rate = rate;
    ao->output_bits_per_sample = bits;
    ao->pack_24bit = format == AV_SAMPLE_FMT_S32 && bits == 24;
    ao->output_block_align = bits * compat_layout_channels(layout) / 8;
    return ao;
}

// The first audio stream of a file and its decoder.
struct audio_source {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *ctx = nullptr;
    int stream = -1;
    AVPacket *packet = av_packet_alloc(); // the packet being decoded (data null: drain)
    AVFrame *frame = av_frame_alloc();
    bool end_of_file = false;

    explicit audio_source(const std::string &path)
    {
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0)
            return;
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream >= 0 &&
            open_decoder_for_stream(&ctx, fmt->streams[stream]->codecpar, nullptr, 1, 0) < 0)
            ctx = nullptr;
    }
    ~audio_source()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    // Makes `packet` the next packet of the stream, or a drain packet at the end.
    void next_packet()
    {
        av_packet_unref(packet);
        while (!end_of_file) {
            if (av_read_frame(fmt, packet) < 0) {
                end_of_file = true;
                break;
            }
            if (packet->stream_index == stream)
                return;
            av_packet_unref(packet);
        }
    }
};

// Decodes the whole stream through the stage in requests of `chunk` samples, as a reader does:
// each request first takes what the resampler still holds, then decodes packets.
std::vector<uint8_t> decode_through_stage(audio_source &src, audio_output_t *ao, int chunk)
{
    std::vector<uint8_t> out;
    bool drained = false;
    while (!drained) {
        size_t base = out.size();
        out.resize(base + static_cast<size_t>(chunk) * ao->output_block_align);
        uint8_t *cursor = out.data() + base;
        ao->request_remaining = static_cast<uint64_t>(chunk);
        if (ao->input_sample_rate > 0)
            ao->request_remaining -= resample_audio(ao, src.frame, 0, chunk, &cursor, 0);
        while (ao->request_remaining > 0) {
            if (src.packet->size <= 0)
                src.next_packet();
            int status = 0;
            decode_and_output_audio(ao, src.ctx, src.packet, src.frame, &cursor, &status);
            EXPECT_EQ(status & (AUDIO_STATUS_DECODE_ERROR | AUDIO_STATUS_RESAMPLER_ERROR), 0);
            if (status & (AUDIO_STATUS_DECODE_ERROR | AUDIO_STATUS_RESAMPLER_ERROR))
                return out;
            if ((status & AUDIO_STATUS_DONE) && !src.packet->data && ao->request_remaining > 0) {
                drained = true;
                break;
            }
        }
        out.resize(static_cast<size_t>(cursor - out.data()));
    }
    return out;
}

// Samples of raw little-endian PCM as doubles on a full scale of 1.
std::vector<double> samples_of(const std::vector<uint8_t> &bytes, const std::string &fmt)
{
    std::vector<double> v;
    if (fmt == "u8") {
        for (uint8_t b : bytes)
            v.push_back((b - 128) / 128.0);
    } else if (fmt == "s16le") {
        for (size_t i = 0; i + 2 <= bytes.size(); i += 2)
            v.push_back(int16_t(bytes[i] | bytes[i + 1] << 8) / 32768.0);
    } else if (fmt == "s24le") {
        for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
            int32_t s = int32_t(uint32_t(bytes[i]) << 8 | uint32_t(bytes[i + 1]) << 16 |
                                uint32_t(bytes[i + 2]) << 24);
            v.push_back((s >> 8) / 8388608.0);
        }
    } else if (fmt == "s32le") {
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            int32_t s;
            memcpy(&s, &bytes[i], 4);
            v.push_back(s / 2147483648.0);
        }
    } else if (fmt == "f32le") {
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            float f;
            memcpy(&f, &bytes[i], 4);
            v.push_back(f);
        }
    }
    return v;
}

struct comparison {
    size_t ours = 0, theirs = 0, differing = 0;
    double worst = 0;
};

comparison compare(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs,
                   const std::string &fmt)
{
    comparison c;
    std::vector<double> a = samples_of(ours, fmt), b = samples_of(theirs, fmt);
    c.ours = a.size();
    c.theirs = b.size();
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        double d = std::fabs(a[i] - b[i]);
        c.differing += d > 0;
        c.worst = std::max(c.worst, d);
    }
    return c;
}

struct format_case {
    const char *file;
    enum AVSampleFormat format;
    int bits;
    const char *ffmpeg_format;
};

std::ostream &operator<<(std::ostream &os, const format_case &c)
{
    return os << c.file << " -> " << c.ffmpeg_format;
}

class AudioFormats : public ::testing::TestWithParam<format_case> {};

} // namespace

// Decoded AAC (float planar) and PCM (16-bit packed) come out in each host sample format
// exactly as ffmpeg converts them.
TEST_P(AudioFormats, MatchFfmpeg)
{
    const format_case &c = GetParam();
    std::string path = media_path(c.file);
    std::vector<uint8_t> expected = ffmpeg_audio_pcm(path, c.ffmpeg_format, "-ac 2 -ar 48000");
    ASSERT_FALSE(expected.empty());

    audio_source src(path);
    ASSERT_NE(src.ctx, nullptr);
    audio_output_t *ao = new_audio_output(c.format, c.bits, AV_CH_LAYOUT_STEREO, 48000);
    std::vector<uint8_t> actual = decode_through_stage(src, ao, 1000);
    EXPECT_EQ(ao->input_sample_format, src.ctx->sample_fmt);
    EXPECT_EQ(ao->input_sample_rate, 48000);
    EXPECT_EQ(ao->input_channel_layout, uint64_t(AV_CH_LAYOUT_STEREO));
    free_audio_output(ao);

    EXPECT_EQ(actual.size(), expected.size());
    comparison cmp = compare(actual, expected, c.ffmpeg_format);
    EXPECT_EQ(cmp.differing, 0u) << "worst difference " << cmp.worst;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFormats,
    ::testing::Values(format_case{"h264.mp4", AV_SAMPLE_FMT_U8, 8, "u8"},
                      format_case{"h264.mp4", AV_SAMPLE_FMT_S16, 16, "s16le"},
                      format_case{"h264.mp4", AV_SAMPLE_FMT_S32, 24, "s24le"},
                      format_case{"h264.mp4", AV_SAMPLE_FMT_S32, 32, "s32le"},
                      format_case{"h264.mp4", AV_SAMPLE_FMT_FLT, 32, "f32le"},
                      format_case{"pcm_s16.wav", AV_SAMPLE_FMT_U8, 8, "u8"},
                      format_case{"pcm_s16.wav", AV_SAMPLE_FMT_S16, 16, "s16le"},
                      format_case{"pcm_s16.wav", AV_SAMPLE_FMT_S32, 24, "s24le"},
                      format_case{"pcm_s16.wav", AV_SAMPLE_FMT_S32, 32, "s32le"},
                      format_case{"pcm_s16.wav", AV_SAMPLE_FMT_FLT, 32, "f32le"}));

// Rate conversion follows ffmpeg's resampler to within its rounding, across requests that cut
// frames anywhere.
TEST(AudioOutput, ResamplesLikeFfmpeg)
{
    std::string path = media_path("pcm_s16.wav");
    std::vector<uint8_t> expected = ffmpeg_audio_pcm(path, "s16le", "-ac 2 -ar 44100");
    audio_source src(path);
    ASSERT_NE(src.ctx, nullptr);
    audio_output_t *ao = new_audio_output(AV_SAMPLE_FMT_S16, 16, AV_CH_LAYOUT_STEREO, 44100);
    std::vector<uint8_t> actual = decode_through_stage(src, ao, 1000);
    free_audio_output(ao);

    comparison cmp = compare(actual, expected, "s16le");
    EXPECT_NEAR(double(cmp.ours), double(cmp.theirs), 2 * 64.0);
    EXPECT_LE(cmp.worst, 2 / 32768.0);
}

// The output length of a count of input samples, the resampler's tail included, is ffmpeg's,
// for counts of every phase against the two sample grids and short ones.
TEST(AudioOutput, ResampledLengthIsFfmpegs)
{
    struct {
        int in_rate, out_rate;
        uint64_t samples;
    } cases[] = {{48000, 44100, 159},    {48000, 44100, 1000},  {48000, 44100, 1088},
                 {48000, 44100, 1089},   {48000, 44100, 288001}, {44100, 48000, 100003},
                 {8000, 44100, 12345},   {48000, 32000, 99999}, {22050, 44100, 5001},
                 {96000, 44100, 200000}, {44100, 44100, 777}};
    const std::string dir = make_scratch_dir("resampled_length");
    for (const auto &c : cases) {
        const std::string path = dir + "/in.wav";
        run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i sine=f=440:r=" +
                    std::to_string(c.in_rate) + ":d=10 -af atrim=end_sample=" +
                    std::to_string(c.samples) + " -c:a pcm_s16le " + shell_quote(path));
        ASSERT_EQ(ffmpeg_audio_pcm(path, "s16le").size(), c.samples * 2);
        const size_t resampled =
            ffmpeg_audio_pcm(path, "s16le", "-ar " + std::to_string(c.out_rate)).size() / 2;
        EXPECT_EQ(resampled_length(c.in_rate, c.out_rate, c.samples), resampled)
            << c.in_rate << " to " << c.out_rate << ", " << c.samples;
    }
}

// A change of layout, format or rate in the decoded audio rebuilds the resampler, and what
// follows is converted as ffmpeg converts that input on its own.
TEST(AudioOutput, RebuildsOnDecodedFormatChange)
{
    std::string dir = make_scratch_dir("audio_rate");
    std::string rate_44k = dir + "/sine44k.wav";
    int status = -1;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "sine=frequency=500:sample_rate=44100:duration=1 -ac 2 -c:a pcm_s16le " +
                    shell_quote(rate_44k),
                &status);
    ASSERT_EQ(status, 0);

    struct segment {
        std::string path;
        uint64_t layout;
        int rate;
        double tolerance; // resampling rounds differently from ffmpeg's 16-bit internal path
    };
    const segment segments[] = {
        {media_path("h264.mp4"), AV_CH_LAYOUT_STEREO, 48000, 0},      // float planar stereo
        {media_path("mpeg2.ts"), AV_CH_LAYOUT_MONO, 48000, 1 / 32768.0}, // 16-bit planar mono
        {media_path("pcm_s16.wav"), AV_CH_LAYOUT_STEREO, 48000, 0},    // 16-bit packed stereo
        {rate_44k, AV_CH_LAYOUT_STEREO, 44100, 2 / 32768.0},           // another rate
    };
    audio_output_t *ao = new_audio_output(AV_SAMPLE_FMT_S16, 16, AV_CH_LAYOUT_STEREO, 48000);
    for (const segment &s : segments) {
        SCOPED_TRACE(s.path);
        audio_source src(s.path);
        ASSERT_NE(src.ctx, nullptr);
        std::vector<uint8_t> actual = decode_through_stage(src, ao, 1500);
        EXPECT_EQ(ao->input_channel_layout, s.layout);
        EXPECT_EQ(ao->input_sample_rate, s.rate);
        EXPECT_EQ(ao->input_sample_format, src.ctx->sample_fmt);
        bool planar = av_sample_fmt_is_planar(src.ctx->sample_fmt);
        int channels = compat_layout_channels(s.layout);
        EXPECT_EQ(ao->input_planes, planar ? channels : 1);
        EXPECT_EQ(ao->input_block_align, av_get_bytes_per_sample(src.ctx->sample_fmt) *
                                             (planar ? 1 : channels));

        std::vector<uint8_t> expected = ffmpeg_audio_pcm(s.path, "s16le", "-ac 2 -ar 48000");
        comparison cmp = compare(actual, expected, "s16le");
        if (s.rate == 48000)
            EXPECT_EQ(cmp.ours, cmp.theirs);
        else
            EXPECT_NEAR(double(cmp.ours), double(cmp.theirs), 2 * 64.0);
        EXPECT_LE(cmp.worst, s.tolerance);
    }
    free_audio_output(ao);
}

namespace {

// A PCM decoder fed with packets made here: frames of exactly the samples given.
struct pcm_decoder {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = av_frame_alloc();

    pcm_decoder(AVCodecID id, int rate, int channels)
    {
        AVCodecParameters *par = avcodec_parameters_alloc();
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = id;
        par->sample_rate = rate;
        av_channel_layout_default(&par->ch_layout, channels);
        if (open_decoder_for_stream(&ctx, par, nullptr, 1, 0) < 0)
            ctx = nullptr;
        avcodec_parameters_free(&par);
    }
    ~pcm_decoder()
    {
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

AVPacket *packet_of(const void *data, int size)
{
    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, size);
    memcpy(pkt->data, data, static_cast<size_t>(size));
    return pkt;
}

} // namespace

// 32-bit samples reach a 24-bit host as their top three bytes; the input offset selects the
// first sample converted.
TEST(AudioOutput, Packs24BitAndHonoursInputOffset)
{
    pcm_decoder dec(AV_CODEC_ID_PCM_S32LE, 48000, 2);
    ASSERT_NE(dec.ctx, nullptr);
    int32_t input[2 * 10];
    for (int i = 0; i < 20; i++)
        input[i] = int32_t(0x01000000u * uint32_t(i + 1) + 0x00030201u * uint32_t(i + 1) % 0xffffff);
    AVPacket *pkt = packet_of(input, sizeof input);
    audio_output_t *ao = new_audio_output(AV_SAMPLE_FMT_S32, 24, AV_CH_LAYOUT_STEREO, 48000);
    ASSERT_EQ(ao->pack_24bit, 1);
    ASSERT_EQ(ao->output_block_align, 6);

    // Skip the frame once so the resampler is built, then convert it by hand.
    std::vector<uint8_t> out(80, 0xEE);
    uint8_t *cursor = out.data();
    ao->request_remaining = 100;
    ao->skip_remaining = 10;
    int status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, pkt, dec.frame, &cursor, &status), 0);
    EXPECT_EQ(ao->skip_remaining, 0u);
    ASSERT_EQ(dec.frame->nb_samples, 10);

    EXPECT_EQ(resample_audio(ao, dec.frame, 10, 10, &cursor, 0), 10);
    ASSERT_EQ(cursor - out.data(), 60);
    for (int i = 0; i < 20; i++) {
        uint32_t s = uint32_t(input[i]);
        EXPECT_EQ(out[3 * i + 0], uint8_t(s >> 8)) << i;
        EXPECT_EQ(out[3 * i + 1], uint8_t(s >> 16)) << i;
        EXPECT_EQ(out[3 * i + 2], uint8_t(s >> 24)) << i;
    }
    EXPECT_EQ(out[60], 0xEE);

    cursor = out.data();
    EXPECT_EQ(resample_audio(ao, dec.frame, 6, 10, &cursor, 4), 6);
    ASSERT_EQ(cursor - out.data(), 36);
    EXPECT_EQ(out[2], uint8_t(uint32_t(input[8]) >> 24));
    EXPECT_EQ(out[35], uint8_t(uint32_t(input[19]) >> 24));
    av_packet_free(&pkt);
    free_audio_output(ao);
}

// Skipping, request limits and the status bits of the decode loop.
TEST(AudioOutput, DecodeLoopSkipsLimitsAndReports)
{
    pcm_decoder dec(AV_CODEC_ID_PCM_S16LE, 48000, 1);
    ASSERT_NE(dec.ctx, nullptr);
    int16_t input[8] = {100, 200, 300, 400, 500, 600, 700, 800};
    audio_output_t *ao = new_audio_output(AV_SAMPLE_FMT_S16, 16, AV_CH_LAYOUT_MONO, 48000);
    std::vector<int16_t> out(16, -1);
    auto bytes = [&](uint8_t *cursor) { return cursor - reinterpret_cast<uint8_t *>(out.data()); };

    // A frame of exactly the skip writes nothing and uses the skip up.
    AVPacket *pkt = packet_of(input, sizeof input);
    uint8_t *cursor = reinterpret_cast<uint8_t *>(out.data());
    ao->request_remaining = 16;
    ao->skip_remaining = 8;
    int status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, pkt, dec.frame, &cursor, &status), 0);
    EXPECT_EQ(status, AUDIO_STATUS_CONSUMED);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(ao->skip_remaining, 0u);
    EXPECT_EQ(bytes(cursor), 0);
    av_packet_free(&pkt);

    // One sample more than the skip writes the last sample.
    pkt = packet_of(input, sizeof input);
    ao->skip_remaining = 7;
    status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, pkt, dec.frame, &cursor, &status), 1);
    EXPECT_EQ(out[0], 800);
    EXPECT_EQ(ao->request_remaining, 15u);
    av_packet_free(&pkt);

    // A request the frame more than fills ends the call as complete; the rest stays in the
    // resampler for the next request.
    pkt = packet_of(input, sizeof input);
    cursor = reinterpret_cast<uint8_t *>(out.data());
    ao->request_remaining = 3;
    status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, pkt, dec.frame, &cursor, &status), 3);
    EXPECT_EQ(status, AUDIO_STATUS_DONE | AUDIO_STATUS_CONSUMED);
    EXPECT_EQ(ao->request_remaining, 0u);
    EXPECT_EQ(resample_audio(ao, dec.frame, 0, 16, &cursor, 0), 5);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 8),
              std::vector<int16_t>(input, input + 8));
    av_packet_free(&pkt);

    // Draining a decoder with nothing left: done, not "no frame".
    AVPacket *drain = av_packet_alloc();
    ao->request_remaining = 16;
    status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, drain, dec.frame, &cursor, &status), 0);
    EXPECT_EQ(status, AUDIO_STATUS_DONE);

    // A packet sent to the drained decoder is refused for good: the call returns instead of
    // retrying forever, reporting that no frame came out.
    pkt = packet_of(input, sizeof input);
    status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, pkt, dec.frame, &cursor, &status), 0);
    EXPECT_EQ(status, AUDIO_STATUS_NO_FRAME);
    EXPECT_EQ(pkt->size, int(sizeof input));
    av_packet_free(&pkt);
    av_packet_free(&drain);
    free_audio_output(ao);
}

// Decoder errors and a resampler that cannot be rebuilt are reported, not retried.
TEST(AudioOutput, ReportsDecodeAndResamplerFailures)
{
    av_log_set_level(AV_LOG_QUIET);
    pcm_decoder dec(AV_CODEC_ID_PCM_S16LE, 48000, 2);
    ASSERT_NE(dec.ctx, nullptr);
    audio_output_t *ao = new_audio_output(AV_SAMPLE_FMT_S16, 16, AV_CH_LAYOUT_STEREO, 48000);
    std::vector<uint8_t> out(64);
    uint8_t *cursor = out.data();
    ao->request_remaining = 16;

    // Less than one sample frame of stereo 16-bit PCM.
    uint8_t odd = 0;
    AVPacket *pkt = packet_of(&odd, 1);
    int status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, pkt, dec.frame, &cursor, &status), 0);
    EXPECT_EQ(status, AUDIO_STATUS_DECODE_ERROR);
    EXPECT_EQ(pkt->size, 0);
    av_packet_free(&pkt);

    // No resampler can deliver rate 0.
    int16_t input[4] = {1, 2, 3, 4};
    ao->output_sample_rate = 0;
    pkt = packet_of(input, sizeof input);
    status = 0;
    EXPECT_EQ(decode_and_output_audio(ao, dec.ctx, pkt, dec.frame, &cursor, &status), 0);
    EXPECT_TRUE(status & AUDIO_STATUS_RESAMPLER_ERROR);
    EXPECT_EQ(ao->input_sample_rate, 0);
    EXPECT_EQ(resample_audio(ao, dec.frame, dec.frame->nb_samples, 16, &cursor, 0), 0);
    EXPECT_EQ(cursor, out.data());
    av_packet_free(&pkt);
    free_audio_output(ao);
    free_audio_output(nullptr);
}
