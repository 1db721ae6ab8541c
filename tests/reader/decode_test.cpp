#include "reader/decode.h"
#include "reader/decoder_reserve.h"
#include "reader/utils.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using velmo_test::media_path;

// The packets of one stream of a generated file, read with libavformat.
struct demuxed_stream {
    AVFormatContext *fmt = nullptr;
    int index = -1;
    std::vector<AVPacket *> packets;

    demuxed_stream(const std::string &name, enum AVMediaType type)
    {
        std::string path = media_path(name);
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
            return;
        if (avformat_find_stream_info(fmt, nullptr) < 0)
            return;
        index = av_find_best_stream(fmt, type, -1, -1, nullptr, 0);
        if (index < 0)
            return;
        AVPacket *pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index)
                packets.push_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    ~demuxed_stream()
    {
        for (AVPacket *p : packets)
            av_packet_free(&p);
        avformat_close_input(&fmt);
    }
    bool ok() const { return index >= 0 && !packets.empty(); }
    const AVCodecParameters *par() const { return fmt->streams[index]->codecpar; }
};

struct codec_context {
    AVCodecContext *ctx = nullptr;
    ~codec_context() { avcodec_free_context(&ctx); }
};

struct frame_holder {
    AVFrame *frame = av_frame_alloc();
    ~frame_holder() { av_frame_free(&frame); }
};

// Takes a preference text as the option gives it; split_list owns nothing of it.
struct preference_list {
    std::vector<char> text;
    char **list = nullptr;
    explicit preference_list(const char *s)
    {
        if (!s)
            return;
        text.assign(s, s + strlen(s) + 1);
        list = split_list(text.data());
    }
    ~preference_list() { free(list); }
};

TEST(PickDecoder, PreferredNamesFirst)
{
    struct {
        enum AVCodecID id;
        const char *preferred;
        const char *expected; // null: no decoder
    } cases[] = {
        // A decoder of another codec first, one of the right codec second.
        {AV_CODEC_ID_MPEG2VIDEO, "h264,mpegvideo", "mpegvideo"},
        {AV_CODEC_ID_MPEG2VIDEO, "mpegvideo,mpeg2video", "mpegvideo"},
        {AV_CODEC_ID_MPEG2VIDEO, "mpeg2video,mpegvideo", "mpeg2video"},
        // Unknown names, encoder-only names and empty entries are skipped.
        {AV_CODEC_ID_MPEG2VIDEO, "no_such_decoder,,libx264", "mpeg2video"},
        {AV_CODEC_ID_H264, "libx264", "h264"},
        {AV_CODEC_ID_H264, nullptr, "h264"},
        {AV_CODEC_ID_AAC, "h264,aac", "aac"},
        // No decoder for the id: the list does not matter.
        {AV_CODEC_ID_NONE, "h264", nullptr},
        {AV_CODEC_ID_NONE, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        preference_list list(c.preferred);
        const AVCodec *codec = pick_decoder(c.id, list.list);
        const char *label = c.preferred ? c.preferred : "(none)";
        if (!c.expected) {
            EXPECT_EQ(codec, nullptr) << label;
            continue;
        }
        ASSERT_NE(codec, nullptr) << label;
        EXPECT_STREQ(codec->name, c.expected) << label;
        EXPECT_EQ(codec->id, c.id) << label;
    }
}

// Drains the decoder through decode_video_step, handing each picture left to `keep`.
template <class Keep> void drain_video(AVCodecContext *ctx, AVFrame *frame, Keep keep)
{
    // An empty packet starts draining, as the readers' flush packets do.
    AVPacket *flush = av_packet_alloc();
    int got = 0;
    EXPECT_EQ(decode_video_step(ctx, frame, &got, flush), 0);
    av_packet_free(&flush);
    while (got) {
        keep();
        EXPECT_EQ(decode_video_step(ctx, frame, &got, nullptr), 0);
    }
}

// Feeds every packet through decode_video_step, then drains; returns the frames' timestamps.
std::vector<int64_t> decode_all_video(AVCodecContext *ctx, const demuxed_stream &in)
{
    std::vector<int64_t> pts;
    frame_holder f;
    int got = 0;
    for (const AVPacket *pkt : in.packets) {
        EXPECT_EQ(decode_video_step(ctx, f.frame, &got, pkt), 0);
        if (got)
            pts.push_back(f.frame->best_effort_timestamp);
    }
    drain_video(ctx, f.frame, [&] { pts.push_back(f.frame->best_effort_timestamp); });
    return pts;
}

TEST(DecodeVideoStep, DecodesEveryFrameAndDrains)
{
    for (const char *name : {"h264.mp4", "mpeg2.ts", "hevc.mp4"}) {
        SCOPED_TRACE(name);
        demuxed_stream in(name, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(in.ok());
        codec_context dec;
        ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 1), 0);
        EXPECT_EQ(dec.ctx->codec_id, in.par()->codec_id);
        EXPECT_EQ(dec.ctx->thread_count, 1);

        std::vector<int64_t> pts = decode_all_video(dec.ctx, in);
        // ffprobe's decode of the same stream: same frames in the same order.
        auto rows = velmo_test::ffprobe_rows(media_path(name), "v:0", "frame", "best_effort_timestamp");
        ASSERT_EQ(pts.size(), rows.size());
        for (size_t i = 0; i < rows.size(); i++)
            EXPECT_EQ(std::to_string(pts[i]), rows[i][0]) << "frame " << i;

        // A drained decoder gives nothing, without an error, and clears the flag.
        frame_holder f;
        int got = 1;
        EXPECT_EQ(decode_video_step(dec.ctx, f.frame, &got, nullptr), 0);
        EXPECT_EQ(got, 0);
    }
}

// A decoded 8-bit 4:2:0 picture as its timestamp and the md5 of its planes.
std::string picture_line(const AVFrame *p)
{
    std::string planes;
    for (int i = 0; i < 3; i++) {
        const int h = i ? AV_CEIL_RSHIFT(p->height, 1) : p->height;
        const int w = i ? AV_CEIL_RSHIFT(p->width, 1) : p->width;
        for (int y = 0; y < h; y++)
            planes.append(reinterpret_cast<const char *>(p->data[i] + y * p->linesize[i]), w);
    }
    return std::to_string(p->pts) + " " + velmo_test::md5_hex(planes.data(), planes.size());
}

// Pictures of a stream decoded with unreferenced ones dropped: timestamp and md5 of each, in
// output order; the packets decoder_drops_packet leaves out are not sent when `leave_out`.
std::vector<std::string> decode_dropping_unreferenced(const demuxed_stream &in, bool leave_out,
                                                      size_t *left_out)
{
    codec_context dec;
    std::vector<std::string> pictures;
    if (open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 1) < 0)
        return pictures;
    dec.ctx->skip_frame = AVDISCARD_NONREF;
    frame_holder f;
    auto keep = [&] { pictures.push_back(picture_line(f.frame)); };
    int got = 0;
    for (const AVPacket *pkt : in.packets) {
        if (leave_out && decoder_drops_packet(dec.ctx, pkt)) {
            ++*left_out;
            continue;
        }
        EXPECT_EQ(decode_video_step(dec.ctx, f.frame, &got, pkt), 0);
        if (got)
            keep();
    }
    drain_video(dec.ctx, f.frame, keep);
    return pictures;
}

// Leaving out the packets decoder_drops_packet names changes no picture of a decoder that
// drops unreferenced pictures itself: H.264 with B-frames length-prefixed (MP4) and Annex B
// (a raw stream).
TEST(DecoderDropsPacket, LeavingThePacketsOutChangesNoPicture)
{
    for (const char *name : {"h264.mp4", "nal_avc_high.264"}) {
        SCOPED_TRACE(name);
        demuxed_stream in(name, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(in.ok());
        size_t left_out = 0;
        std::vector<std::string> all = decode_dropping_unreferenced(in, false, &left_out);
        std::vector<std::string> fewer = decode_dropping_unreferenced(in, true, &left_out);
        EXPECT_GT(left_out, 0u);
        EXPECT_FALSE(all.empty());
        EXPECT_EQ(fewer, all);
    }
}

// Which access units may be left out, by their NAL units (length-prefixed and Annex B).
TEST(DecoderDropsPacket, OnlyUnreferencedSlicesWithNothingElse)
{
    // avcC with 4-byte lengths; the decoder never opens, only its settings are read.
    static const uint8_t avcc[] = {1, 0x64, 0, 0x1f, 0xff, 0xe0, 0};
    struct unit_case {
        const char *label;
        std::vector<uint8_t> units; // header bytes, one per unit, each followed by two bytes
        bool dropped;
    };
    const unit_case cases[] = {
        {"unreferenced slice", {0x01}, true},
        {"delimiter, unreferenced slice, filler", {0x09, 0x01, 0x0c}, true},
        {"unreferenced slice in partitions", {0x02, 0x03, 0x04}, true},
        {"unreferenced slice, then a referenced one", {0x01, 0x41}, false},
        {"referenced slice", {0x21}, false},
        {"IDR slice", {0x65}, false},
        {"SEI before an unreferenced slice", {0x06, 0x01}, false},
        {"parameter sets before an unreferenced slice", {0x67, 0x68, 0x01}, false},
        {"end of sequence after an unreferenced slice", {0x01, 0x0a}, false},
        {"forbidden bit set", {0x81}, false},
        {"no slice", {0x09}, false},
    };
    codec_context dec;
    dec.ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(dec.ctx, nullptr);
    dec.ctx->codec_id = AV_CODEC_ID_H264;
    dec.ctx->skip_frame = AVDISCARD_NONREF;
    AVPacket *pkt = av_packet_alloc();
    auto set_avcc = [&](bool present) {
        av_freep(&dec.ctx->extradata);
        dec.ctx->extradata_size = 0;
        if (!present)
            return;
        dec.ctx->extradata =
            static_cast<uint8_t *>(av_mallocz(sizeof avcc + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(dec.ctx->extradata, avcc, sizeof avcc);
        dec.ctx->extradata_size = sizeof avcc;
    };
    for (bool annex_b : {false, true}) {
        set_avcc(!annex_b);
        for (const unit_case &c : cases) {
            std::vector<uint8_t> bytes;
            for (uint8_t header : c.units) {
                const uint8_t prefix[] = {0, 0, 0, annex_b ? uint8_t(1) : uint8_t(3)};
                bytes.insert(bytes.end(), prefix, prefix + 4);
                bytes.insert(bytes.end(), {header, 0x88, 0x84});
            }
            pkt->data = bytes.data();
            pkt->size = static_cast<int>(bytes.size());
            EXPECT_EQ(decoder_drops_packet(dec.ctx, pkt), c.dropped)
                << c.label << (annex_b ? " (Annex B)" : " (length-prefixed)");
        }
    }
    // A length past the packet, an Annex B packet without a start code, the decoder keeping
    // every picture, another codec: nothing is left out.
    std::vector<uint8_t> unreferenced = {0, 0, 0, 3, 0x01, 0x88, 0x84};
    pkt->data = unreferenced.data();
    pkt->size = static_cast<int>(unreferenced.size());
    set_avcc(true);
    EXPECT_TRUE(decoder_drops_packet(dec.ctx, pkt));
    unreferenced[3] = 4;
    EXPECT_FALSE(decoder_drops_packet(dec.ctx, pkt));
    unreferenced[3] = 3;
    dec.ctx->skip_frame = AVDISCARD_DEFAULT;
    EXPECT_FALSE(decoder_drops_packet(dec.ctx, pkt));
    dec.ctx->skip_frame = AVDISCARD_NONREF;
    dec.ctx->codec_id = AV_CODEC_ID_HEVC;
    EXPECT_FALSE(decoder_drops_packet(dec.ctx, pkt));
    dec.ctx->codec_id = AV_CODEC_ID_H264;
    set_avcc(false);
    std::vector<uint8_t> no_start_code = {0x01, 0x88, 0x84, 0x00};
    pkt->data = no_start_code.data();
    pkt->size = static_cast<int>(no_start_code.size());
    EXPECT_FALSE(decoder_drops_packet(dec.ctx, pkt));
    pkt->data = nullptr;
    pkt->size = 0;
    av_packet_free(&pkt);
}

// Every picture of a stream, in output order, from a decoder of `threads` frame threads; with
// `delimiters`, every seventh packet is followed by thread_count - 1 delimiter packets, after
// which every picture sent before them has come out but those the decoder holds to reorder.
std::vector<std::string> decode_with_delimiters(const demuxed_stream &in, int threads,
                                                bool delimiters)
{
    codec_context dec;
    std::vector<std::string> pictures;
    if (open_decoder_for_stream(&dec.ctx, in.par(), nullptr, threads, 1) < 0)
        return pictures;
    frame_holder f;
    AVPacket *delimiter = av_packet_alloc();
    EXPECT_EQ(h264_delimiter_packet(dec.ctx, delimiter), 0);
    int got = 0;
    for (size_t i = 0; i < in.packets.size(); i++) {
        EXPECT_EQ(decode_video_step(dec.ctx, f.frame, &got, in.packets[i]), 0);
        if (got)
            pictures.push_back(picture_line(f.frame));
        if (!delimiters || i % 7 != 6)
            continue;
        dec.ctx->skip_frame = AVDISCARD_NONREF;
        for (int turn = 1; turn < threads; turn++) {
            EXPECT_EQ(decode_video_step(dec.ctx, f.frame, &got, delimiter), 0);
            if (got)
                pictures.push_back(picture_line(f.frame));
        }
        dec.ctx->skip_frame = AVDISCARD_DEFAULT;
        EXPECT_GE(pictures.size() + std::max(dec.ctx->has_b_frames, 0), i + 1) << "packet " << i;
    }
    av_packet_free(&delimiter);
    drain_video(dec.ctx, f.frame, [&] { pictures.push_back(picture_line(f.frame)); });
    return pictures;
}

// Delimiter packets take frame threads' turns and change no picture: H.264 with B-frames
// length-prefixed (MP4), Annex B (a raw stream) and with open GOPs (Matroska).
TEST(H264DelimiterPacket, TakesFrameThreadTurnsAndChangesNoPicture)
{
    for (const char *name : {"h264.mp4", "nal_avc_high.264", "h264_opengop.mkv"}) {
        SCOPED_TRACE(name);
        demuxed_stream in(name, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(in.ok());
        std::vector<std::string> plain = decode_with_delimiters(in, 1, false);
        EXPECT_EQ(plain.size(), in.packets.size());
        EXPECT_EQ(decode_with_delimiters(in, 4, true), plain);
    }
}

// The delimiter in each framing: the avcC record's length size, else a start code.
TEST(H264DelimiterPacket, FramingFollowsTheDecoderSettings)
{
    codec_context dec;
    dec.ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(dec.ctx, nullptr);
    AVPacket *pkt = av_packet_alloc();
    auto bytes = [&] { return std::vector<uint8_t>(pkt->data, pkt->data + pkt->size); };
    ASSERT_EQ(h264_delimiter_packet(dec.ctx, pkt), 0);
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xf0}));
    for (uint8_t size_code : {0, 1, 3}) {
        const uint8_t avcc[] = {1, 0x64, 0, 0x1f, uint8_t(0xfc | size_code), 0xe0, 0};
        av_freep(&dec.ctx->extradata);
        dec.ctx->extradata =
            static_cast<uint8_t *>(av_mallocz(sizeof avcc + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(dec.ctx->extradata, avcc, sizeof avcc);
        dec.ctx->extradata_size = sizeof avcc;
        ASSERT_EQ(h264_delimiter_packet(dec.ctx, pkt), 0);
        std::vector<uint8_t> expected(size_code + 1u, 0);
        expected.back() = 2;
        expected.insert(expected.end(), {0x09, 0xf0});
        EXPECT_EQ(bytes(), expected) << "length size " << size_code + 1;
    }
    av_packet_free(&pkt);
}

// A packet the decoder refuses while it holds output (frame threads; a VP9 superframe whose
// pictures come out together) is sent again after a frame is taken, never dropped.
TEST(DecodeVideoStep, FrameThreadsLoseNoFrame)
{
    for (const char *name : {"h264.mp4", "vp9.webm"}) {
        demuxed_stream in(name, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(in.ok()) << name;
        codec_context dec;
        ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 4, 1), 0);
        auto rows = velmo_test::ffprobe_rows(media_path(name), "v:0", "frame", "best_effort_timestamp");
        EXPECT_EQ(decode_all_video(dec.ctx, in).size(), rows.size()) << name;
    }
}

// Sends packets without receiving until the decoder refuses one; returns that packet's index.
size_t send_until_refused(AVCodecContext *ctx, const demuxed_stream &in)
{
    size_t i = 0;
    while (i < in.packets.size() && avcodec_send_packet(ctx, in.packets[i]) == 0)
        i++;
    return i;
}

struct reserve_holder {
    decoder_reserve_t *reserve = decoder_reserve_create();
    ~reserve_holder() { decoder_reserve_free(&reserve); }
};

// A prepared context is the one open_decoder_context makes: it decodes the same frames.
TEST(DecoderReserve, PreparedContextDecodesAsAFreshOne)
{
    demuxed_stream in("h264.mp4", AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(in.ok());
    const AVCodec *codec = pick_decoder(in.par()->codec_id, nullptr);
    reserve_holder r;
    ASSERT_NE(r.reserve, nullptr);
    decoder_reserve_prepare(r.reserve, in.par(), codec, 4);
    codec_context taken;
    taken.ctx = decoder_reserve_take(r.reserve, in.par(), codec, 4);
    ASSERT_NE(taken.ctx, nullptr);
    EXPECT_EQ(taken.ctx->thread_count, 4);
    EXPECT_TRUE(taken.ctx->active_thread_type & FF_THREAD_FRAME);
    codec_context fresh;
    ASSERT_GE(open_decoder_context(&fresh.ctx, in.par(), codec, 4, 1), 0);
    std::vector<int64_t> expected = decode_all_video(fresh.ctx, in);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(decode_all_video(taken.ctx, in), expected);
    // Taken once: nothing is held any more.
    EXPECT_EQ(decoder_reserve_take(r.reserve, in.par(), codec, 4), nullptr);
    EXPECT_EQ(decoder_reserve_taken(r.reserve), 1u);
}

// A reopen with other settings than the prepared ones opens its own; the prepared context is
// dropped, and so is one prepared before the last.
TEST(DecoderReserve, OtherSettingsTakeNothing)
{
    demuxed_stream in("h264.mp4", AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(in.ok());
    const AVCodec *codec = pick_decoder(in.par()->codec_id, nullptr);
    AVCodecParameters *wider = avcodec_parameters_alloc();
    ASSERT_GE(avcodec_parameters_copy(wider, in.par()), 0);
    wider->width += 16;
    AVCodecParameters *other_extradata = avcodec_parameters_alloc();
    ASSERT_GE(avcodec_parameters_copy(other_extradata, in.par()), 0);
    ASSERT_GT(other_extradata->extradata_size, 8);
    other_extradata->extradata[other_extradata->extradata_size - 1] ^= 1;
    const AVCodec *hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    struct {
        const char *what;
        const AVCodecParameters *par;
        const AVCodec *codec;
        int threads;
    } cases[] = {{"thread count", in.par(), codec, 2},
                 {"decoder", in.par(), hevc, 4},
                 {"picture size", wider, codec, 4},
                 {"extradata", other_extradata, codec, 4}};
    reserve_holder r;
    ASSERT_NE(r.reserve, nullptr);
    for (const auto &c : cases) {
        decoder_reserve_prepare(r.reserve, in.par(), codec, 4);
        EXPECT_EQ(decoder_reserve_take(r.reserve, c.par, c.codec, c.threads), nullptr) << c.what;
        EXPECT_EQ(decoder_reserve_take(r.reserve, in.par(), codec, 4), nullptr) << c.what;
    }
    decoder_reserve_prepare(r.reserve, in.par(), codec, 2);
    decoder_reserve_prepare(r.reserve, in.par(), codec, 4);
    codec_context taken;
    taken.ctx = decoder_reserve_take(r.reserve, in.par(), codec, 4);
    EXPECT_NE(taken.ctx, nullptr);
    avcodec_parameters_free(&wider);
    avcodec_parameters_free(&other_extradata);
}

// Pictures drawn through a counting allocator: how many of them are alive.
std::atomic<int> live_pictures{0};

void count_freed_picture(void *opaque, uint8_t *)
{
    live_pictures--;
    av_buffer_unref(reinterpret_cast<AVBufferRef **>(&opaque));
}

int counting_get_buffer(AVCodecContext *ctx, AVFrame *frame, int flags)
{
    int ret = avcodec_default_get_buffer2(ctx, frame, flags);
    if (ret < 0)
        return ret;
    AVBufferRef *inner = frame->buf[0];
    frame->buf[0] = av_buffer_create(inner->data, inner->size, count_freed_picture, inner, 0);
    if (!frame->buf[0]) {
        frame->buf[0] = inner;
        av_frame_unref(frame);
        return AVERROR(ENOMEM);
    }
    live_pictures++;
    return 0;
}

// Once the wait for retired contexts returns, every picture they held, in flight on their
// threads or as references, is released; with nothing retired it returns at once.
TEST(DecoderReserve, WaitingForRetiredContextsReleasesTheirPictures)
{
    demuxed_stream in("h264.mp4", AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(in.ok());
    const AVCodec *codec = pick_decoder(in.par()->codec_id, nullptr);
    reserve_holder r;
    ASSERT_NE(r.reserve, nullptr);
    decoder_reserve_wait_retired(r.reserve);
    decoder_reserve_wait_retired(nullptr);
    for (int k = 0; k < 3; k++) {
        AVCodecContext *ctx = nullptr;
        ASSERT_GE(open_decoder_context(&ctx, in.par(), codec, 4, 1), 0);
        ctx->get_buffer2 = counting_get_buffer;
        compat_mark_callback_thread_safe(ctx);
        send_until_refused(ctx, in);
        EXPECT_GT(live_pictures.load(), 0);
        decoder_reserve_retire(r.reserve, &ctx);
        decoder_reserve_prepare(r.reserve, in.par(), codec, 4);
        decoder_reserve_wait_retired(r.reserve);
        EXPECT_EQ(live_pictures.load(), 0) << "round " << k;
    }
}

// Retired contexts, even with pictures still in flight on their threads, and a context still
// being opened are all freed with the reserve (the leak checker sees any left over).
TEST(DecoderReserve, RetiredAndPendingContextsAreFreed)
{
    demuxed_stream in("h264.mp4", AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(in.ok());
    const AVCodec *codec = pick_decoder(in.par()->codec_id, nullptr);
    reserve_holder r;
    ASSERT_NE(r.reserve, nullptr);
    for (int k = 0; k < 3; k++) {
        AVCodecContext *ctx = nullptr;
        ASSERT_GE(open_decoder_context(&ctx, in.par(), codec, 4, 1), 0);
        send_until_refused(ctx, in);
        decoder_reserve_retire(r.reserve, &ctx);
        EXPECT_EQ(ctx, nullptr);
    }
    decoder_reserve_prepare(r.reserve, in.par(), codec, 4);
    decoder_reserve_free(&r.reserve);
    EXPECT_EQ(r.reserve, nullptr);
}

TEST(DecodeVideoStep, FullDecoderIsNotAnError)
{
    demuxed_stream in("h264.mp4", AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(in.ok());
    codec_context dec;
    ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 1), 0);
    size_t i = send_until_refused(dec.ctx, in);
    ASSERT_LT(i, in.packets.size());
    ASSERT_EQ(avcodec_send_packet(dec.ctx, in.packets[i]), AVERROR(EAGAIN));
    frame_holder f;
    int got = 0;
    EXPECT_EQ(decode_video_step(dec.ctx, f.frame, &got, in.packets[i]), 0);
    EXPECT_EQ(got, 1);
}

TEST(DecodeVideoStep, ErrorsAreReturnedWithTheFlagClear)
{
    // A context that was never opened refuses every packet.
    AVCodecContext *closed = avcodec_alloc_context3(nullptr);
    ASSERT_NE(closed, nullptr);
    AVPacket *pkt = av_packet_alloc();
    frame_holder f;
    int got = 1;
    EXPECT_LT(decode_video_step(closed, f.frame, &got, pkt), 0);
    EXPECT_EQ(got, 0);
    got = 1;
    EXPECT_LT(decode_audio_step(closed, f.frame, &got, pkt), 0);
    EXPECT_EQ(got, 0);
    av_packet_free(&pkt);
    avcodec_free_context(&closed);
}

TEST(OpenDecoder, AdoptsTheDecodersCodecId)
{
    // Parameters that name another codec, as a sample description of another codec gives them.
    demuxed_stream in("h264.mp4", AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(in.ok());
    AVCodecParameters *par = avcodec_parameters_alloc();
    ASSERT_GE(avcodec_parameters_copy(par, in.par()), 0);
    par->codec_id = AV_CODEC_ID_HEVC;
    codec_context dec;
    ASSERT_GE(open_decoder_context(&dec.ctx, par, avcodec_find_decoder(AV_CODEC_ID_H264), 2, 0), 0);
    avcodec_parameters_free(&par);
    EXPECT_EQ(dec.ctx->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(dec.ctx->thread_count, 2);
    // And it decodes the stream.
    auto rows = velmo_test::ffprobe_rows(media_path("h264.mp4"), "v:0", "frame", "best_effort_timestamp");
    EXPECT_EQ(decode_all_video(dec.ctx, in).size(), rows.size());
}

TEST(OpenDecoder, FailuresStoreNothing)
{
    demuxed_stream video("h264.mp4", AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video.ok());
    AVCodecParameters *unknown = avcodec_parameters_alloc();
    ASSERT_GE(avcodec_parameters_copy(unknown, video.par()), 0);
    unknown->codec_id = AV_CODEC_ID_NONE;
    AVCodecContext *const untouched = reinterpret_cast<AVCodecContext *>(0x1);
    struct {
        const char *what;
        const AVCodecParameters *par;
        const AVCodec *codec; // null: open_decoder_for_stream picks
        bool minus_one;
    } cases[] = {
        {"video parameters, audio decoder", video.par(), avcodec_find_decoder(AV_CODEC_ID_AAC), false},
        {"no decoder for the id", unknown, nullptr, true},
        {"no decoder given", video.par(), nullptr, true},
    };
    for (const auto &c : cases) {
        AVCodecContext *ctx = untouched;
        int ret;
        if (c.codec || c.par == video.par())
            ret = open_decoder_context(&ctx, c.par, c.codec, 1, 1);
        else
            ret = open_decoder_for_stream(&ctx, c.par, nullptr, 1, 1);
        if (c.minus_one)
            EXPECT_EQ(ret, -1) << c.what;
        else
            EXPECT_LT(ret, 0) << c.what;
        EXPECT_EQ(ctx, untouched) << c.what;
    }
    avcodec_parameters_free(&unknown);
}

struct audio_totals {
    int64_t consumed = 0;
    int64_t samples = 0;
};

// Every packet through decode_audio_step, each accepted one counted in bytes, then drained.
audio_totals decode_all_audio(AVCodecContext *ctx, const demuxed_stream &in)
{
    audio_totals t;
    frame_holder f;
    int got = 0;
    for (const AVPacket *pkt : in.packets) {
        int ret = decode_audio_step(ctx, f.frame, &got, pkt);
        EXPECT_EQ(ret, pkt->size);
        t.consumed += ret;
        while (got) {
            t.samples += f.frame->nb_samples;
            EXPECT_EQ(decode_audio_step(ctx, f.frame, &got, nullptr), 0);
        }
    }
    AVPacket *flush = av_packet_alloc();
    EXPECT_EQ(decode_audio_step(ctx, f.frame, &got, flush), 0);
    av_packet_free(&flush);
    while (got) {
        t.samples += f.frame->nb_samples;
        EXPECT_EQ(decode_audio_step(ctx, f.frame, &got, nullptr), 0);
    }
    got = 1;
    EXPECT_EQ(decode_audio_step(ctx, f.frame, &got, nullptr), 0);
    EXPECT_EQ(got, 0);
    return t;
}

TEST(DecodeAudioStep, CountsConsumedBytesAndDecodesEverySample)
{
    for (const char *name : {"aac.m4a", "ac3.ac3", "pcm_s16.wav", "mp3.mp3"}) {
        SCOPED_TRACE(name);
        demuxed_stream in(name, AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(in.ok());
        codec_context dec;
        ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 0), 0);
        audio_totals t = decode_all_audio(dec.ctx, in);
        int64_t packet_bytes = 0;
        for (const AVPacket *p : in.packets)
            packet_bytes += p->size;
        EXPECT_EQ(t.consumed, packet_bytes);
        // ffmpeg's own decode of the file, as 32-bit float samples.
        auto pcm = velmo_test::ffmpeg_audio_pcm(media_path(name), "f32le");
        int channels = in.par()->ch_layout.nb_channels;
        EXPECT_EQ(t.samples, (int64_t)(pcm.size() / (4 * channels)));
    }
}

TEST(DecodeAudioStep, PacketTheDecoderCannotTakeNowCountsZero)
{
    demuxed_stream in("aac.m4a", AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(in.ok());
    codec_context dec;
    ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 0), 0);
    size_t i = send_until_refused(dec.ctx, in);
    ASSERT_LT(i, in.packets.size());
    frame_holder f;
    int got = 0;
    EXPECT_EQ(decode_audio_step(dec.ctx, f.frame, &got, in.packets[i]), 0);
    EXPECT_EQ(got, 1);
    // Once a frame was taken out the same packet is accepted whole.
    while (got)
        decode_audio_step(dec.ctx, f.frame, &got, nullptr);
    EXPECT_EQ(decode_audio_step(dec.ctx, f.frame, &got, in.packets[i]), in.packets[i]->size);
}

TEST(DecodeAudioStep, RejectedPacketIsAnError)
{
    demuxed_stream in("pcm_s16.wav", AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(in.ok());
    codec_context dec;
    ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 0), 0);
    // One byte of a stereo 16-bit stream is less than one sample.
    AVPacket *pkt = av_packet_alloc();
    ASSERT_GE(av_new_packet(pkt, 1), 0);
    frame_holder f;
    int got = 1;
    EXPECT_LT(decode_audio_step(dec.ctx, f.frame, &got, pkt), 0);
    EXPECT_EQ(got, 0);
    av_packet_free(&pkt);
}

TEST(PrimeQsvDecoder, SetsTheDelayAndPrimesOnlyH264)
{
    // Software decoders stand in for QSV ones. Told that packets may hold partial pictures,
    // the H.264 decoder takes the priming packet (parameter sets and a bare IDR slice header).
    for (const char *name : {"hevc.mp4", "h264.mp4", "param_change.ts"}) {
        SCOPED_TRACE(name);
        demuxed_stream in(name, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(in.ok());
        codec_context dec;
        ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 1), 0);
        dec.ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        std::vector<uint8_t> extradata(dec.ctx->extradata, dec.ctx->extradata + dec.ctx->extradata_size);
        EXPECT_EQ(prime_qsv_decoder(dec.ctx), 0);
        EXPECT_EQ(dec.ctx->has_b_frames, 16);
        // The context's own codec record is left as it was (the filter works on a copy).
        EXPECT_EQ(std::vector<uint8_t>(dec.ctx->extradata, dec.ctx->extradata + dec.ctx->extradata_size),
                  extradata);
        // The stream still decodes.
        EXPECT_FALSE(decode_all_video(dec.ctx, in).empty());
    }
}

TEST(PrimeQsvDecoder, DecoderRefusingThePrimingPacketIsAnError)
{
    // Expecting whole pictures, the software H.264 decoder rejects the bare slice header:
    // its error comes back (avcC record and Annex B parameter sets alike).
    struct {
        const char *name;
        bool avcc;
    } cases[] = {{"h264.mp4", true}, {"param_change.ts", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        demuxed_stream in(c.name, AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(in.ok());
        ASSERT_GT(in.par()->extradata_size, 0);
        EXPECT_EQ(in.par()->extradata[0] == 1, c.avcc);
        codec_context dec;
        ASSERT_GE(open_decoder_for_stream(&dec.ctx, in.par(), nullptr, 1, 1), 0);
        EXPECT_EQ(prime_qsv_decoder(dec.ctx), AVERROR_INVALIDDATA);
    }
}

} // namespace
