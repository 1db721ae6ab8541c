// The libavformat audio reader against ffmpeg's own decode of the same streams, and the decoder
// reopening both readers share.
#include "tests/reader/lavf_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "reader/lavf_frame_request.h"

using namespace velmo_test;

namespace {

std::string scratch_copy(const std::string &name)
{
    return copy_media_to(name, make_scratch_dir("lavf_audio"));
}

// An audio reader over a made-up list of `count` frames of `length` samples at `rate`, with one
// variant of `codec`; every `key_every`-th frame is a key frame (0: none).
struct synthetic_audio {
    lavf_stream_reader_t *ar = lavf_alloc_audio_reader();
    synthetic_audio(uint32_t count, int32_t length, int32_t rate, enum AVCodecID codec,
                    uint32_t key_every)
    {
        ar->frame_count = count;
        ar->frame_list.audio =
            static_cast<audio_frame_entry_t *>(calloc(count + 2, sizeof(audio_frame_entry_t)));
        for (uint32_t i = 1; i <= count; i++) {
            audio_frame_entry_t &e = ar->frame_list.audio[i];
            e.number = i;
            e.pos = 100 * i;
            e.length = length;
            e.sample_rate = rate;
            e.keyframe = key_every && i % key_every == 0;
        }
        ar->extradata.count = 1;
        ar->extradata.entries =
            static_cast<extradata_entry_t *>(calloc(1, sizeof(extradata_entry_t)));
        ar->extradata.entries[0].codec_id = codec;
    }
    ~synthetic_audio() { lavf_free_audio_reader(ar); }
};

TEST(LavfAudioReader, StartFrameSkipAndRandomAccessPoints)
{
    struct case_t {
        enum AVCodecID codec;
        int output_rate;
        uint64_t position;
        uint32_t frame;
        uint64_t skip;    // decoded samples before the resampler
        uint64_t discard; // resampled samples after it
    } cases[] = {
        // 1,152-sample frames at 44,100 Hz read at 48,000 Hz: the resampler starts where both
        // grids meet (every 147 decoded, 160 output samples), two periods before the one
        // holding the position: output 47,680, decoded sample 43,806 in frame 39.
        {AV_CODEC_ID_FLAC, 48000, 48000, 39, 30, 320},
        {AV_CODEC_ID_AC3, 48000, 48000, 38, 30 + 1152, 320}, // a lossy codec one frame earlier
        {AV_CODEC_ID_MP3, 48000, 48000, 29, 30 + 11520, 320}, // MP3 ten (its bit reservoir)
        {AV_CODEC_ID_FLAC, 48000, 0, 1, 0, 0},
        {AV_CODEC_ID_MP3, 48000, 0, 1, 0, 0},
        {AV_CODEC_ID_MP3, 48000, 3456, 1, 2793, 416}, // as far back as the stream goes
        {AV_CODEC_ID_FLAC, 48000, 479, 1, 0, 479},    // too close to the start for a period
        {AV_CODEC_ID_FLAC, 48000, 10000000, 101, 0, 0}, // past the end
        {AV_CODEC_ID_FLAC, 44100, 48000, 42, 768, 0},   // no resampling: the position itself
        // Decoders whose state never settles after a restart: from the first frame.
        {AV_CODEC_ID_ADPCM_YAMAHA, 44100, 100000, 1, 100000, 0},
        {AV_CODEC_ID_G723_1, 48000, 48000, 1, 43806, 320},
    };
    for (const case_t &c : cases) {
        synthetic_audio a(100, 1152, 44100, c.codec, 0);
        uint64_t skip = 99, discard = 99;
        EXPECT_EQ(lavf_find_audio_start_frame(a.ar, c.output_rate, c.position, &skip, &discard),
                  c.frame)
            << avcodec_get_name(c.codec) << " at " << c.position;
        EXPECT_EQ(skip, c.skip) << avcodec_get_name(c.codec) << " at " << c.position;
        EXPECT_EQ(discard, c.discard) << avcodec_get_name(c.codec) << " at " << c.position;
    }
    // No output rate known: positions count at the frames' own rate.
    synthetic_audio flac(100, 1152, 44100, AV_CODEC_ID_FLAC, 0);
    uint64_t skip = 0;
    EXPECT_EQ(lavf_find_audio_start_frame(flac.ar, 0, 1152 * 3 + 5, &skip, nullptr), 4u);
    EXPECT_EQ(skip, 5u);
    synthetic_audio none(100, 1152, 44100, AV_CODEC_ID_MP3, 0);
    EXPECT_EQ(lavf_audio_rap_at_or_before(none.ar, 57), 1u); // no key frame: from frame 1
    synthetic_audio keyed(100, 1152, 44100, AV_CODEC_ID_MP3, 10);
    EXPECT_EQ(lavf_audio_rap_at_or_before(keyed.ar, 57), 50u);
    EXPECT_EQ(lavf_audio_rap_at_or_before(keyed.ar, 50), 50u);
    EXPECT_EQ(lavf_audio_rap_at_or_before(keyed.ar, 9), 1u);
    EXPECT_EQ(lavf_audio_rap_at_or_before(keyed.ar, 0), 1u);
    EXPECT_EQ(lavf_audio_rap_at_or_before(keyed.ar, 101), 0u);
}

// Requests at fixed pseudo-random offsets and lengths, plus a run of continuing requests.
std::vector<std::pair<int64_t, int64_t>> request_ranges(int64_t total)
{
    std::vector<std::pair<int64_t, int64_t>> ranges = {
        {0, 1000}, {1000, 1000}, {2000, 4096}, {total - 700, 700}, {0, total}, {1, 5}};
    fixed_random rng{777};
    for (int i = 0; i < 12; i++) {
        int64_t count = 1 + rng.next(6000);
        int64_t start = rng.next(static_cast<uint32_t>(total - count));
        ranges.push_back({start, count});
        ranges.push_back({start + count, 1500}); // continues the previous request
    }
    return ranges;
}

struct pcm_reader {
    lavf_session s;
    int channels = 0;
    int bytes = 0;
    explicit pcm_reader(const std::string &path, enum AVSampleFormat format)
    {
        source_options o;
        o.video = false;
        o.audio = false;
        EXPECT_EQ(s.open(path, o), "");
        EXPECT_TRUE(s.open_audio(o, format));
        channels = compat_layout_channels(s.ao->output_channel_layout);
        bytes = av_get_bytes_per_sample(format);
    }
    std::vector<uint8_t> read(int64_t start, int64_t count, int64_t *written)
    {
        std::vector<uint8_t> out(static_cast<size_t>(count) * channels * bytes + 64, 0xEE);
        *written = lavf_read_pcm(s.ar, s.ao, out.data(), start, count);
        return out;
    }
};

// Lossless and PCM sources: every range is ffmpeg's PCM byte for byte.
TEST(LavfAudioReader, RangesAreSampleExactForLosslessSources)
{
    for (const char *file : {"flac.flac", "pcm_s16.wav"}) {
        std::string path = scratch_copy(file);
        std::vector<unsigned char> expected = ffmpeg_audio_pcm(path, "s16le");
        pcm_reader r(path, AV_SAMPLE_FMT_S16);
        const int frame_bytes = r.channels * 2;
        const int64_t total = static_cast<int64_t>(expected.size()) / frame_bytes;
        ASSERT_GT(total, 10000) << file;
        EXPECT_EQ(r.s.ar->audio.pcm_count, total) << file;
        for (auto range : request_ranges(total)) {
            int64_t written = 0;
            std::vector<uint8_t> got = r.read(range.first, range.second, &written);
            int64_t want = std::min(range.second, total - range.first);
            ASSERT_EQ(written, want) << file << " at " << range.first << " +" << range.second;
            EXPECT_EQ(memcmp(got.data(), expected.data() + range.first * frame_bytes,
                             static_cast<size_t>(want) * frame_bytes),
                      0)
                << file << " at " << range.first << " +" << range.second;
            EXPECT_EQ(got[static_cast<size_t>(want) * frame_bytes], 0xEE) << "wrote past the count";
        }
    }
}

// ffmpeg's decode as f32le keeping every decoded sample (encoder priming included), as the
// index counts them.
std::vector<float> ffmpeg_float_pcm(const std::string &path)
{
    std::string out = make_scratch_dir("pcm") + "/out.raw";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -flags2 +skip_manual -i " +
                shell_quote(path) + " -map 0:a:0 -f f32le " + shell_quote(out));
    std::vector<unsigned char> raw = read_file(out);
    std::vector<float> samples(raw.size() / 4);
    memcpy(samples.data(), raw.data(), samples.size() * 4);
    return samples;
}

double max_difference(const float *a, const float *b, size_t n)
{
    double worst = 0;
    for (size_t i = 0; i < n; i++)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

// Lossy sources decoded from a pre-roll before the start (one frame, the stream's seek
// pre-roll for Opus, the bit reservoir's reach for MP3) match ffmpeg's sequential decode:
// exactly for Opus and MP3; AAC and AC-3 within a tolerance, as their decoders' noise
// substitution and dither differ after any seek (the tones' amplitudes are 0.3 to 0.4).
TEST(LavfAudioReader, LossyRangesMatchFfmpegFromAPreRoll)
{
    struct case_t {
        const char *file;
        double tolerance;
    } cases[] = {{"aac.m4a", 5e-3},  {"h264.mp4", 5e-3}, {"ac3.ac3", 1e-4},
                 {"h264.mkv", 1e-4}, {"mpeg2.ts", 1e-4}, {"mp3.mp3", 0},
                 {"opus.opus", 0},   {"opus.mkv", 0}};
    for (const case_t &c : cases) {
        std::string path = scratch_copy(c.file);
        std::vector<float> pcm = ffmpeg_float_pcm(path);
        const float *expected = pcm.data();
        pcm_reader r(path, AV_SAMPLE_FMT_FLT);
        const int64_t total = static_cast<int64_t>(pcm.size()) / r.channels;
        ASSERT_GT(total, 10000) << c.file;
        // The index counts the same samples: priming and the last frame's padding included.
        EXPECT_EQ(r.s.ar->audio.pcm_count, total) << c.file;
        for (auto range : request_ranges(total)) {
            int64_t written = 0;
            std::vector<uint8_t> got = r.read(range.first, range.second, &written);
            int64_t want = std::min(range.second, total - range.first);
            ASSERT_EQ(written, want) << c.file << " at " << range.first;
            EXPECT_LE(max_difference(reinterpret_cast<const float *>(got.data()),
                                     expected + range.first * r.channels,
                                     static_cast<size_t>(want) * r.channels),
                      c.tolerance)
                << c.file << " at " << range.first << " +" << range.second;
        }
    }
}

// Negative positions are silence (0x80 for 8-bit output); continuing requests do not reopen
// the decoder, and a start of 0 always positions anew.
TEST(LavfAudioReader, SilenceContinuationAndRepositioning)
{
    std::string path = scratch_copy("pcm_s16.wav");
    std::vector<unsigned char> expected = ffmpeg_audio_pcm(path, "s16le");
    pcm_reader r(path, AV_SAMPLE_FMT_S16);
    int64_t written = 0;
    std::vector<uint8_t> got = r.read(-100, 1000, &written);
    ASSERT_EQ(written, 1000);
    EXPECT_EQ(std::count(got.begin(), got.begin() + 400, 0), 400);
    EXPECT_EQ(memcmp(got.data() + 400, expected.data(), 900 * 4), 0);

    const AVCodecContext *ctx = r.s.ar->codec_ctx;
    got = r.read(900, 1000, &written); // continues where the last request ended
    EXPECT_EQ(r.s.ar->codec_ctx, ctx);
    EXPECT_EQ(memcmp(got.data(), expected.data() + 900 * 4, 1000 * 4), 0);
    got = r.read(-1000, 1000, &written); // wholly silence, ends at 0
    EXPECT_EQ(written, 1000);
    EXPECT_EQ(std::count(got.begin(), got.begin() + 4000, 0), 4000);
    ctx = r.s.ar->codec_ctx;
    got = r.read(0, 1000, &written);
    EXPECT_NE(r.s.ar->codec_ctx, ctx);
    EXPECT_EQ(memcmp(got.data(), expected.data(), 1000 * 4), 0);

    pcm_reader u8(path, AV_SAMPLE_FMT_U8);
    got = u8.read(-100, 300, &written);
    EXPECT_EQ(written, 300);
    EXPECT_EQ(std::count(got.begin(), got.begin() + 200, 0x80), 200);
}

// Counts of 0 or less write nothing; a request past the end returns what is left (nothing past
// the last sample); a file cut short after indexing still serves what it holds.
TEST(LavfAudioReader, BadRequestsAndStaleIndex)
{
    std::string path = scratch_copy("flac.flac");
    std::vector<unsigned char> expected = ffmpeg_audio_pcm(path, "s16le");
    const int64_t total = static_cast<int64_t>(expected.size()) / 4;
    {
        pcm_reader r(path, AV_SAMPLE_FMT_S16);
        int64_t written = -1;
        for (int64_t count : {0, -1, -1000000}) {
            uint8_t guard[16];
            memset(guard, 0xEE, sizeof guard);
            EXPECT_EQ(lavf_read_pcm(r.s.ar, r.s.ao, guard, 500, count), 0);
            EXPECT_EQ(guard[0], 0xEE);
        }
        r.read(total + 5000, 1000, &written);
        EXPECT_EQ(written, 0);
        std::vector<uint8_t> got = r.read(total - 300, 1000, &written);
        EXPECT_EQ(written, 300);
        EXPECT_EQ(memcmp(got.data(), expected.data() + (total - 300) * 4, 300 * 4), 0);
        EXPECT_EQ(r.s.ar->error, 0);
    }
    std::vector<unsigned char> bytes = read_file(path);
    write_file(path, bytes.data(), bytes.size() / 2);
    pcm_reader r(path, AV_SAMPLE_FMT_S16); // the index still describes the whole file
    int64_t written = 0;
    std::vector<uint8_t> got = r.read(1000, 2000, &written);
    ASSERT_EQ(written, 2000);
    EXPECT_EQ(memcmp(got.data(), expected.data() + 1000 * 4, 2000 * 4), 0);
    r.read(total - 5000, 4000, &written);
    EXPECT_LT(written, 4000);
    r.read(total / 4, 100, &written);
    EXPECT_EQ(written, 100);
}

// An index whose values no longer fit the file (damaged or hand-edited): lengths, rates,
// variants, key flags and timestamps scrambled. Requests anywhere write at most what was asked,
// never past the buffer, and end.
TEST(LavfAudioReader, ScrambledIndexValuesNeverOverrun)
{
    const int32_t lengths[] = {-7, 0, 1, 1152, 1 << 20, INT32_MAX};
    const int32_t rates[] = {-1, 0, 1, 8000, 44100, 768000};
    const int32_t variants[] = {-3, 0, 0, 1, 7};
    const int64_t stamps[] = {AV_NOPTS_VALUE, -1, 0, 5, INT64_MAX};
    for (const char *file : {"flac.flac", "mp3.mp3", "aac.m4a", "mpeg2.ts"}) {
        std::string path = scratch_copy(file);
        pcm_reader r(path, AV_SAMPLE_FMT_S16);
        ASSERT_GT(r.s.ar->frame_count, 0u) << file;
        fixed_random rng{4242};
        auto next = [&rng](uint32_t n) { return rng.next(n); };
        for (uint32_t i = 1; i <= r.s.ar->frame_count; i++) {
            audio_frame_entry_t &e = r.s.ar->frame_list.audio[i];
            if (next(3) == 0)
                e.length = lengths[next(6)];
            if (next(4) == 0)
                e.sample_rate = rates[next(6)];
            if (next(8) == 0)
                e.extradata_index = variants[next(5)];
            e.keyframe = next(3) != 0;
            if (next(6) == 0)
                e.pts = e.dts = stamps[next(5)];
            if (next(6) == 0)
                e.pos = stamps[next(5)];
        }
        const int64_t total = r.s.ar->audio.pcm_count;
        const std::pair<int64_t, int64_t> ranges[] = {
            {0, 3000},      {3000, 2000},  {-500, 1000},        {total / 2, 4000},
            {total / 3, 1}, {total - 10, 5000}, {total + 1, 100}, {INT64_MAX / 4, 10},
            {1, 20000}};
        for (auto range : ranges) {
            int64_t written = -1;
            std::vector<uint8_t> out = r.read(range.first, range.second, &written);
            EXPECT_GE(written, 0) << file << " at " << range.first;
            EXPECT_LE(written, range.second) << file << " at " << range.first;
            const size_t end = static_cast<size_t>(range.second) * r.channels * r.bytes;
            for (size_t b = end; b < out.size(); b++)
                ASSERT_EQ(out[b], 0xEE) << file << " wrote past the request at " << range.first;
        }
    }
}

// Switching the decoder between extradata variants. The generated files carry one audio
// variant each, so the second half of a FLAC stream is marked as a second variant with the same
// configuration: every position there reopens the decoder through a switch, and ranges on either
// side and across the change, in any order, stay sample-exact.
TEST(LavfAudioReader, SwitchingBetweenExtradataVariants)
{
    std::string path = scratch_copy("flac.flac");
    std::vector<unsigned char> expected = ffmpeg_audio_pcm(path, "s16le");
    const int64_t total = static_cast<int64_t>(expected.size()) / 4;
    pcm_reader r(path, AV_SAMPLE_FMT_S16);
    extradata_list_t *list = &r.s.ar->extradata;
    ASSERT_EQ(list->count, 1);
    extradata_entry_t copy = list->entries[0];
    copy.data = static_cast<uint8_t *>(av_mallocz(copy.size + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(copy.data, list->entries[0].data, copy.size);
    list->entries =
        static_cast<extradata_entry_t *>(realloc(list->entries, 2 * sizeof(extradata_entry_t)));
    list->entries[1] = copy;
    list->count = 2;
    const uint32_t half = r.s.ar->frame_count / 2;
    for (uint32_t i = half; i <= r.s.ar->frame_count; i++)
        r.s.ar->frame_list.audio[i].extradata_index = 1;
    const int64_t change = total / 2;
    // The third request runs across the change and the fourth continues it: sequential
    // decoding goes on with the open decoder; every other request positions and switches.
    const std::pair<int64_t, int64_t> ranges[] = {
        {total - 9000, 3000}, {10000, 3000}, {change - 9000, 20000}, {change + 11000, 2000},
        {change + 20000, 500}, {3000, 500},  {total - 4000, 4000}};
    int64_t previous_end = -1;
    for (auto range : ranges) {
        const bool positions = range.first != previous_end;
        previous_end = range.first + range.second;
        int64_t written = 0;
        std::vector<uint8_t> got = r.read(range.first, range.second, &written);
        ASSERT_EQ(written, range.second) << range.first;
        EXPECT_EQ(memcmp(got.data(), expected.data() + range.first * 4, written * 4), 0)
            << "at " << range.first;
        if (positions) {
            EXPECT_EQ(list->current, range.first > change ? 1 : 0) << "at " << range.first;
        }
    }
    EXPECT_EQ(r.s.ar->error, 0);
    EXPECT_EQ(r.s.log.count_containing("reopen"), 0);
}

// A decoder that cannot be reopened: the sticky error with its advice once, then every request
// returns nothing at once.
TEST(LavfAudioReader, StickyErrorRefusesLaterRequests)
{
    std::string path = scratch_copy("flac.flac");
    pcm_reader r(path, AV_SAMPLE_FMT_S16);
    int64_t written = 0;
    r.read(0, 1000, &written);
    ASSERT_EQ(written, 1000);
    r.s.ar->format_ctx->streams[r.s.ar->stream_index]->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    r.read(50000, 1000, &written);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(r.s.ar->error, 1);
    EXPECT_EQ(r.s.log.count_containing("It is recommended you reopen the file."), 1);
    r.read(1000, 1000, &written); // would have continued
    EXPECT_EQ(written, 0);
    r.read(0, 1000, &written);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(r.s.log.count_containing("It is recommended you reopen the file."), 1);
}

int host_buffer_calls = 0;

int host_get_buffer(AVCodecContext *ctx, AVFrame *frame, int flags)
{
    host_buffer_calls++;
    return avcodec_default_get_buffer2(ctx, frame, flags);
}

// A reset or a switch to another extradata variant keeps the host's buffer callback and
// private pointer on the decoder, and the callback keeps receiving the pictures.
TEST(LavfAudioReader, DecoderReopenKeepsTheHostBufferCallback)
{
    lavf_session s;
    std::string path = scratch_copy("param_change.ts");
    source_options o;
    ASSERT_EQ(s.open(path, o), "");
    ASSERT_EQ(s.vr->extradata.count, 2);
    // Direct rendering as a host binding installs it.
    s.vr->get_buffer = host_get_buffer;
    init_video_output(s.vo, s.vr->video.max_width, s.vr->video.max_height, s.vr->codec_ctx->pix_fmt,
                      s.vr->codec_ctx, host_get_buffer);
    void *opaque = s.vr->codec_ctx->opaque;
    ASSERT_EQ(opaque, s.vo);
    for (uint32_t n : {40u, 5u, 30u, 12u, 50u}) {
        host_buffer_calls = 0;
        const AVCodecContext *before = s.vr->codec_ctx;
        ASSERT_EQ(lavf_read_video_frame(s.vr, s.vo, n), 0) << n;
        EXPECT_NE(s.vr->codec_ctx, before) << n;
        EXPECT_EQ(s.vr->codec_ctx->get_buffer2, &host_get_buffer) << n;
        EXPECT_EQ(s.vr->codec_ctx->opaque, opaque) << n;
        EXPECT_GT(host_buffer_calls, 0) << n;
    }
    EXPECT_EQ(s.vr->error, 0);
}

} // namespace
