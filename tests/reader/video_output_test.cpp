// The video output stage against ffmpeg's own conversion of the same decoded frames.
#include "reader/decode.h"
#include "reader/output.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace velmo_test;

namespace {

struct captured_log {
    std::vector<std::pair<int, std::string>> lines;
};

void capture_line(const log_sink_t *sink, int32_t level, const char *line)
{
    static_cast<captured_log *>(sink->priv)->lines.emplace_back(level, line);
}

video_output_t *new_video_output()
{
    return static_cast<video_output_t *>(calloc(1, sizeof(video_output_t)));
}

// Decodes every frame of the first video stream in output order, handing each to `fn`.
void for_each_video_frame(const std::string &path, const std::function<void(AVFrame *)> &fn)
{
    AVFormatContext *fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0) << path;
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(stream, 0);
    AVCodecContext *ctx = nullptr;
    ASSERT_GE(open_decoder_for_stream(&ctx, fmt->streams[stream]->codecpar, nullptr, 1, 1), 0);
    AVPacket *pkt = av_packet_alloc();
    AVPacket *flush = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int got = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            ASSERT_EQ(decode_video_step(ctx, frame, &got, pkt), 0);
            if (got)
                fn(frame);
        }
        av_packet_unref(pkt);
    }
    do {
        ASSERT_EQ(decode_video_step(ctx, frame, &got, flush), 0);
        if (got)
            fn(frame);
    } while (got);
    av_frame_free(&frame);
    av_packet_free(&flush);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
}

// Converts `frame` through the stage; md5 of the planes packed tightly.
std::string convert_and_hash(video_output_t *vo, const AVFrame *frame)
{
    uint8_t *planes[4];
    int linesizes[4];
    int w = frame->width, h = frame->height;
    enum AVPixelFormat fmt = vo->output_pixel_format;
    if (av_image_alloc(planes, linesizes, w, h, fmt, 64) < 0)
        return "alloc failed";
    int rows = convert_picture(vo, frame, planes, linesizes);
    std::vector<uint8_t> packed(static_cast<size_t>(av_image_get_buffer_size(fmt, w, h, 1)));
    av_image_copy_to_buffer(packed.data(), static_cast<int>(packed.size()), planes, linesizes,
                            fmt, w, h, 1);
    av_freep(&planes[0]);
    if (rows != h)
        return "the conversion gave " + std::to_string(rows) + " rows";
    return md5_hex(packed.data(), packed.size());
}

// ffmpeg's framemd5 after converting to `pix_fmt` with the given libswscale flags.
std::vector<std::string> ffmpeg_md5s_with_flags(const std::string &path, const std::string &pix_fmt,
                                                const std::string &sws_flags)
{
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -i " + shell_quote(path) +
                      " -map 0:v:0 -fps_mode passthrough -sws_flags " + sws_flags +
                      " -pix_fmt " + pix_fmt + " -f framemd5 -";
    std::istringstream lines(run_capture(cmd));
    std::vector<std::string> md5s;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        md5s.push_back(line.substr(line.find_last_of(", ") + 1));
    }
    return md5s;
}

struct conversion_case {
    const char *file;
    enum AVPixelFormat output;
    int sws_flags;
    const char *ffmpeg_flags;
};

std::ostream &operator<<(std::ostream &os, const conversion_case &c)
{
    return os << c.file << " -> " << av_get_pix_fmt_name(c.output) << " (" << c.ffmpeg_flags << ")";
}

class VideoConversion : public ::testing::TestWithParam<conversion_case> {};

} // namespace

// Every frame converted by the stage hashes as ffmpeg's conversion of the same frame, on the
// caller's thread alone and with the rows spread over the converter's threads.
TEST_P(VideoConversion, MatchesFfmpeg)
{
    const conversion_case &c = GetParam();
    std::string path = media_path(c.file);
    std::vector<std::string> expected =
        ffmpeg_md5s_with_flags(path, av_get_pix_fmt_name(c.output), c.ffmpeg_flags);
    ASSERT_FALSE(expected.empty());

    for (int threads : {1, static_cast<int>(CONVERTER_THREADS)}) {
        SCOPED_TRACE("converter threads " + std::to_string(threads));
        video_output_t *vo = new_video_output();
        init_video_output(vo, 160, 120, c.output, nullptr, nullptr);
        vo->scaler_flags = c.sws_flags;
        vo->scaler_threads = threads;
        std::vector<std::string> actual;
        int rebuilds = 0;
        for_each_video_frame(path, [&](AVFrame *frame) {
            int ret = update_scaler_if_needed(vo, nullptr, frame);
            ASSERT_GE(ret, 0);
            rebuilds += ret;
            actual.push_back(convert_and_hash(vo, frame));
        });
        free_video_output(vo);
        EXPECT_EQ(rebuilds, 1);
        EXPECT_EQ(actual, expected);
    }
}

// One decoding thread asked for keeps the conversion on the caller's thread.
TEST(VideoOutput, ConverterThreadsFollowTheDecoderThreads)
{
    EXPECT_EQ(converter_threads(1), 1);
    EXPECT_EQ(converter_threads(0), CONVERTER_THREADS);
    EXPECT_EQ(converter_threads(8), CONVERTER_THREADS);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VideoConversion,
    ::testing::Values(
        // 8-bit 4:2:0 kept, and into packed RGB (the plugin's default flags, then flags that
        // change the result, to show they reach the converter).
        conversion_case{"h264.mp4", AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, "fast_bilinear"},
        conversion_case{"h264.mp4", AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, "fast_bilinear"},
        conversion_case{"h264.mp4", AV_PIX_FMT_BGRA, SWS_BICUBIC | SWS_ACCURATE_RND,
                        "bicubic+accurate_rnd"},
        // 10-bit 4:2:0 kept and dithered down to 8 bits.
        conversion_case{"ffv1_yuv420p10.mkv", AV_PIX_FMT_YUV420P10LE, SWS_FAST_BILINEAR,
                        "fast_bilinear"},
        conversion_case{"ffv1_yuv420p10.mkv", AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                        "fast_bilinear"},
        // 4:2:2 kept and packed (YUY2).
        conversion_case{"ffv1_yuv422p.mkv", AV_PIX_FMT_YUV422P, SWS_FAST_BILINEAR,
                        "fast_bilinear"},
        conversion_case{"ffv1_yuv422p.mkv", AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR,
                        "fast_bilinear"},
        // 4:4:4 kept and into packed 24-bit RGB.
        conversion_case{"ffv1_yuv444p.mkv", AV_PIX_FMT_YUV444P, SWS_FAST_BILINEAR,
                        "fast_bilinear"},
        conversion_case{"ffv1_yuv444p.mkv", AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR,
                        "fast_bilinear"},
        // RGB source into packed and planar RGB.
        conversion_case{"ffv1_rgb.mkv", AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, "fast_bilinear"},
        conversion_case{"ffv1_rgb.mkv", AV_PIX_FMT_GBRP, SWS_FAST_BILINEAR, "fast_bilinear"},
        // Packed 4:2:2 reordered without a direct path in libswscale: the samples move
        // unchanged under the default flags, as in ffmpeg's own conversion.
        conversion_case{"uyvy422.mov", AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, "bicubic"},
        conversion_case{"yvyu422.nut", AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, "bicubic"},
        conversion_case{"yvyu422.nut", AV_PIX_FMT_YUV422P, SWS_FAST_BILINEAR, "bicubic"}));

// The converter is built for the first picture, kept while nothing changes, and rebuilt
// exactly where the picture size changes mid-stream.
TEST(VideoOutput, RebuildsOnlyOnSizeChange)
{
    std::string path = media_path("param_change.ts");
    std::vector<std::pair<int, int>> sizes;
    for (const auto &row : ffprobe_rows(path, "v:0", "frame", "width,height"))
        sizes.emplace_back(std::atoi(row.at(0).c_str()), std::atoi(row.at(1).c_str()));
    ASSERT_FALSE(sizes.empty());

    video_output_t *vo = new_video_output();
    init_video_output(vo, 176, 144, AV_PIX_FMT_YUV420P, nullptr, nullptr);
    std::vector<int> results;
    std::vector<uint32_t> changes;
    std::vector<std::pair<int, int>> seen;
    for_each_video_frame(path, [&](AVFrame *frame) {
        SwsContext *before = vo->scaler;
        int ret = update_scaler_if_needed(vo, nullptr, frame);
        if (ret == 0) {
            EXPECT_EQ(vo->scaler, before);
        }
        results.push_back(ret);
        changes.push_back(vo->scaler_change);
        seen.emplace_back(vo->input_width, vo->input_height);
    });
    free_video_output(vo);

    ASSERT_EQ(seen, sizes);
    for (size_t i = 0; i < results.size(); i++) {
        bool first = i == 0;
        bool resized = !first && sizes[i] != sizes[i - 1];
        EXPECT_EQ(results[i], first || resized ? 1 : 0) << "frame " << i;
        uint32_t expected_change = 0;
        if (first)
            expected_change = SCALER_CHANGE_WIDTH | SCALER_CHANGE_HEIGHT | SCALER_CHANGE_FORMAT;
        else if (resized)
            expected_change = SCALER_CHANGE_WIDTH | SCALER_CHANGE_HEIGHT;
        EXPECT_EQ(changes[i], expected_change) << "frame " << i;
    }
    EXPECT_EQ(sizes.front(), std::make_pair(160, 120));
    EXPECT_EQ(sizes.back(), std::make_pair(176, 144));
}

namespace {

// One decoded H.264 picture to change the properties of.
AVFrame *first_h264_frame()
{
    AVFrame *copy = nullptr;
    for_each_video_frame(media_path("h264.mp4"), [&](AVFrame *frame) {
        if (!copy)
            copy = av_frame_clone(frame);
    });
    return copy;
}

} // namespace

// Colour space and range alone rebuild the converter; full-range formats are handled as the
// plain format with full range, unless the frame says limited range.
TEST(VideoOutput, ColourPropertiesAndFullRangeMapping)
{
    AVFrame *frame = first_h264_frame();
    ASSERT_NE(frame, nullptr);
    video_output_t *vo = new_video_output();
    init_video_output(vo, 160, 120, AV_PIX_FMT_BGRA, nullptr, nullptr);

    frame->color_range = AVCOL_RANGE_UNSPECIFIED;
    frame->colorspace = AVCOL_SPC_UNSPECIFIED;
    EXPECT_EQ(update_scaler_if_needed(vo, nullptr, frame), 1);
    EXPECT_EQ(update_scaler_if_needed(vo, nullptr, frame), 0);
    EXPECT_EQ(vo->scaler_change, 0u);
    std::string limited_601 = convert_and_hash(vo, frame);

    frame->colorspace = AVCOL_SPC_BT709;
    EXPECT_EQ(update_scaler_if_needed(vo, nullptr, frame), 1);
    EXPECT_EQ(vo->scaler_change, uint32_t(SCALER_CHANGE_COLORSPACE));
    EXPECT_EQ(vo->input_colorspace, AVCOL_SPC_BT709);
    EXPECT_NE(convert_and_hash(vo, frame), limited_601);
    frame->colorspace = AVCOL_SPC_UNSPECIFIED;
    EXPECT_EQ(update_scaler_if_needed(vo, nullptr, frame), 1);

    // yuvj420p with no range given: yuv420p, full range.
    frame->format = AV_PIX_FMT_YUVJ420P;
    EXPECT_EQ(update_scaler_if_needed(vo, nullptr, frame), 1);
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(vo->input_pixel_format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(vo->input_full_range, 1);
    EXPECT_EQ(vo->scaler_change, uint32_t(SCALER_CHANGE_RANGE));
    std::string full_601 = convert_and_hash(vo, frame);
    EXPECT_NE(full_601, limited_601);

    // The same picture marked limited range converts as limited range.
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->color_range = AVCOL_RANGE_MPEG;
    EXPECT_EQ(update_scaler_if_needed(vo, nullptr, frame), 1);
    EXPECT_EQ(vo->input_full_range, 0);
    EXPECT_EQ(convert_and_hash(vo, frame), limited_601);

    // A plain format marked full range converts as full range.
    frame->color_range = AVCOL_RANGE_JPEG;
    EXPECT_EQ(update_scaler_if_needed(vo, nullptr, frame), 1);
    EXPECT_EQ(vo->input_full_range, 1);
    EXPECT_EQ(convert_and_hash(vo, frame), full_601);

    free_video_output(vo);
    av_frame_free(&frame);
}

// A converter that cannot be built warns, keeps the last good input and is retried.
TEST(VideoOutput, FailedBuildWarnsAndRetries)
{
    AVFrame *frame = first_h264_frame();
    ASSERT_NE(frame, nullptr);
    captured_log log;
    log_sink_t sink{nullptr, 0, &log, capture_line};
    video_output_t *vo = new_video_output();
    init_video_output(vo, 160, 120, AV_PIX_FMT_YUV420P, nullptr, nullptr);
    ASSERT_EQ(update_scaler_if_needed(vo, &sink, frame), 1);

    // No converter gives a hardware surface format.
    av_log_set_level(AV_LOG_QUIET);
    vo->output_pixel_format = AV_PIX_FMT_VAAPI;
    frame->width = 176;
    EXPECT_EQ(update_scaler_if_needed(vo, &sink, frame), -1);
    EXPECT_EQ(vo->scaler, nullptr);
    EXPECT_EQ(vo->input_width, 160);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, LOG_LEVEL_WARNING);
    EXPECT_EQ(log.lines[0].second, "[Warning]: Failed to update video scaler configuration.");

    // Without a converter the same picture is tried again.
    vo->output_pixel_format = AV_PIX_FMT_YUV420P;
    frame->width = 160;
    EXPECT_EQ(update_scaler_if_needed(vo, &sink, frame), 1);
    EXPECT_NE(vo->scaler, nullptr);
    free_video_output(vo);
    av_frame_free(&frame);
}

namespace {
int dummy_get_buffer(AVCodecContext *, AVFrame *, int) { return -1; }
int freed_host_outputs = 0;
void count_free(void *host) { freed_host_outputs += host != nullptr; }
} // namespace

// Direct rendering aligns the host frame size for the output format and installs the callback;
// without it the size is kept as given.
TEST(VideoOutput, SetUpAndDirectRendering)
{
    video_output_t *plain = new_video_output();
    plain->constant_rate = 1;
    init_video_output(plain, 161, 121, AV_PIX_FMT_YUV420P, nullptr, dummy_get_buffer);
    EXPECT_EQ(plain->output_width, 161);
    EXPECT_EQ(plain->output_height, 121);
    EXPECT_EQ(plain->scaler_flags, SWS_FAST_BILINEAR);
    EXPECT_EQ(plain->input_pixel_format, AV_PIX_FMT_NONE);
    EXPECT_EQ(plain->input_colorspace, AVCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(plain->constant_rate, 1);
    free_video_output(plain);

    AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ASSERT_NE(ctx, nullptr);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    int expected_w = 161, expected_h = 121, align[AV_NUM_DATA_POINTERS];
    ctx->pix_fmt = AV_PIX_FMT_YUV444P;
    avcodec_align_dimensions2(ctx, &expected_w, &expected_h, align);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P10LE;

    video_output_t *direct = new_video_output();
    init_video_output(direct, 161, 121, AV_PIX_FMT_YUV444P, ctx, dummy_get_buffer);
    EXPECT_EQ(direct->output_width, expected_w);
    EXPECT_EQ(direct->output_height, expected_h);
    EXPECT_GT(direct->output_width, 161);
    EXPECT_EQ(ctx->pix_fmt, AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(ctx->get_buffer2, dummy_get_buffer);
    EXPECT_EQ(ctx->opaque, direct);

    // Clean-up releases the host's record through its own function.
    static int host_record;
    direct->host_output = &host_record;
    direct->free_host_output = count_free;
    direct->order_list = static_cast<order_pair_t *>(calloc(3, sizeof(order_pair_t)));
    direct->cached_frames[0] = av_frame_alloc();
    freed_host_outputs = 0;
    cleanup_video_output(direct);
    EXPECT_EQ(freed_host_outputs, 1);
    EXPECT_EQ(direct->host_output, nullptr);
    EXPECT_EQ(direct->order_list, nullptr);
    EXPECT_EQ(direct->cached_frames[0], nullptr);
    free_video_output(direct);
    free_video_output(nullptr);
    avcodec_free_context(&ctx);
}
