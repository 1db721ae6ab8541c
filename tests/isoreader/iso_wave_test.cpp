// WAVE files made by ffmpeg through the ISO-media reader: the WAVE importer's movie opens with
// one sound track, the decoder its 'lpcm' description calls for is opened, and decoding every
// sample read through the reader gives ffmpeg's own decode sample for sample; also for a
// streamed WAVE (sizes unknown), one cut short (sizes past the end), whose samples present
// are served, one whose sizes a piped writer left at 0 (the data runs to the end of the file),
// and 32-bit samples declaring 24 valid bits (the container size lays them out).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iso_fixture.h"
#include "isoreader/iso_config.h"
#include "support/media.h"

using namespace velmo_test;

namespace {

// Byte changes other writers make to an ffmpeg WAVE file.
enum class wave_patch {
    none,
    data_size_zero,  // a piped writer's header: RIFF and data sizes left at 0
    valid_bits_24,   // extensible 32-bit samples declaring 24 valid bits
};

uint32_t le32_at(const std::vector<unsigned char> &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Position of the chunk `id`'s header, 0 when there is none.
size_t chunk_at(const std::vector<unsigned char> &b, const char *id)
{
    for (size_t at = 12; at + 8 <= b.size(); at += 8 + ((le32_at(b, at + 4) + 1) & ~1u))
        if (memcmp(&b[at], id, 4) == 0)
            return at;
    return 0;
}

void patch_wave(const std::string &path, wave_patch patch)
{
    if (patch == wave_patch::none)
        return;
    std::vector<unsigned char> b = read_file(path);
    ASSERT_GT(b.size(), 44u);
    if (patch == wave_patch::data_size_zero) {
        size_t data = chunk_at(b, "data");
        ASSERT_NE(0u, data);
        memset(&b[4], 0, 4);
        memset(&b[data + 4], 0, 4);
    } else {
        size_t fmt = chunk_at(b, "fmt ");
        ASSERT_NE(0u, fmt);
        ASSERT_EQ(0xFFFEu, b[fmt + 8] | b[fmt + 9] << 8u);
        ASSERT_EQ(32u, b[fmt + 22] | b[fmt + 23] << 8u);
        b[fmt + 26] = 24; // valid bits per sample
        b[fmt + 27] = 0;
    }
    write_file(path, b.data(), b.size());
}

TEST(IsoWave, SamplesDecodeAsFfmpegDecodes)
{
    struct wave_case {
        const char *name;
        const char *codec; // ffmpeg's encoder, and our decoder
        const char *pcm;   // ffmpeg's decode in the decoder's output format
        const char *filter;
        enum AVCodecID codec_id;
        int channels;
        wave_output output = wave_output::written;
        wave_patch patch = wave_patch::none;
        // Before ffmpeg's -i: 5.1 reads 24 valid bits as 24-bit float, so the oracle is told
        // the layout the container sizes give.
        const char *oracle_input = "";
    } cases[] = {
        {"u8.wav", "pcm_u8", "u8", "", AV_CODEC_ID_PCM_U8, 2},
        {"s16.wav", "pcm_s16le", "s16le", "", AV_CODEC_ID_PCM_S16LE, 2},
        {"s24.wav", "pcm_s24le", "s32le", "", AV_CODEC_ID_PCM_S24LE, 2},
        {"s32.wav", "pcm_s32le", "s32le", "", AV_CODEC_ID_PCM_S32LE, 2},
        {"s16_6ch.wav", "pcm_s16le", "s16le",
         "-af 'pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1'", AV_CODEC_ID_PCM_S16LE, 6},
        {"streamed.wav", "pcm_s16le", "s16le", "", AV_CODEC_ID_PCM_S16LE, 2, wave_output::piped},
        {"cut.wav", "pcm_s16le", "s16le", "", AV_CODEC_ID_PCM_S16LE, 2, wave_output::cut},
        {"size0.wav", "pcm_s16le", "s16le", "", AV_CODEC_ID_PCM_S16LE, 2, wave_output::written,
         wave_patch::data_size_zero},
        {"size0_s24.wav", "pcm_s24le", "s32le", "", AV_CODEC_ID_PCM_S24LE, 2,
         wave_output::written, wave_patch::data_size_zero},
        {"s24in32.wav", "pcm_s32le", "s32le", "", AV_CODEC_ID_PCM_S32LE, 2, wave_output::written,
         wave_patch::valid_bits_24, "-c:a pcm_s32le"},
        {"s24in32_6ch.wav", "pcm_s32le", "s32le",
         "-af 'pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1'", AV_CODEC_ID_PCM_S32LE, 6,
         wave_output::written, wave_patch::valid_bits_24, "-c:a pcm_s32le"},
    };
    std::string dir = make_scratch_dir("iso_wave");
    for (const wave_case &c : cases) {
        std::string path = dir + "/" + c.name;
        int status = make_wave(path, std::string(c.filter) + " -c:a " + c.codec, c.output, 0.2);
        ASSERT_EQ(0, status) << c.name;
        patch_wave(path, c.patch);

        iso_source_t src;
        ASSERT_TRUE(src.open(path)) << c.name << src.log.text;
        EXPECT_EQ(1u, src.movie.number_of_tracks) << c.name;
        EXPECT_EQ(22050u, src.movie.timescale) << c.name;
        uint32_t track = iso_select_track(src.root, VELMOR_4CC('s', 'o', 'u', 'n'), 0, &src.log.sink);
        ASSERT_EQ(1u, track) << c.name << src.log.text;
        // The decoder is opened the way the host bindings open it: for libavformat's stream,
        // then configured from the track's descriptions.
        iso_decoder_config_t config{};
        config.sink = src.log.sink;
        ASSERT_EQ(0, iso_load_descriptions(src.root, track, &config)) << c.name << src.log.text;
        ASSERT_NE(nullptr, src.format_ctx);
        ASSERT_EQ(1u, src.format_ctx->nb_streams);
        ASSERT_EQ(0, iso_find_and_open_decoder(&config, src.format_ctx->streams[0]->codecpar, 1, 1))
            << c.name << src.log.text;
        ASSERT_EQ(0, iso_init_config(src.root, track, &config)) << c.name << src.log.text;
        ASSERT_NE(nullptr, config.ctx) << c.name;
        EXPECT_EQ(c.codec_id, config.ctx->codec_id) << c.name;
        EXPECT_EQ(22050, config.ctx->sample_rate) << c.name;

        isom_timeline_t *timeline = isom_find_timeline(src.root, track);
        ASSERT_NE(nullptr, timeline) << c.name;
        std::vector<unsigned char> ours;
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        for (uint32_t n = 1; n <= timeline->sample_count; n++) {
            ASSERT_EQ(0, iso_read_sample(src.root, track, n, &config, pkt)) << c.name << " " << n;
            ASSERT_EQ(0, avcodec_send_packet(config.ctx, pkt)) << c.name << " " << n;
            while (avcodec_receive_frame(config.ctx, frame) == 0) {
                int bytes = av_get_bytes_per_sample((AVSampleFormat)frame->format) *
                            frame->nb_samples * c.channels;
                ours.insert(ours.end(), frame->data[0], frame->data[0] + bytes);
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        iso_cleanup_config(&config);
        std::vector<unsigned char> theirs =
            ffmpeg_audio_pcm_with_input_args(path, c.pcm, c.oracle_input);
        EXPECT_FALSE(theirs.empty()) << c.name;
        EXPECT_EQ(theirs.size(), ours.size()) << c.name;
        EXPECT_TRUE(theirs == ours) << c.name;
    }
}

} // namespace
