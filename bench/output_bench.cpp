// Frames per second of the video output stage against a plain libswscale loop doing the same
// conversion of the same decoded frames.
// Usage: output_bench FILE [PIX_FMT=bgra] [FRAMES=2000]
#include "reader/decode.h"
#include "reader/output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Decodes up to `limit` frames of the first video stream into memory (those of the first
// frame's size and format).
std::vector<AVFrame *> decode_frames(const char *path, size_t limit)
{
    std::vector<AVFrame *> frames;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) != 0)
        return frames;
    AVCodecContext *ctx = nullptr;
    int stream = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0)
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0 ||
        open_decoder_for_stream(&ctx, fmt->streams[stream]->codecpar, nullptr, 0, 1) < 0) {
        avformat_close_input(&fmt);
        return frames;
    }
    AVPacket *pkt = av_packet_alloc();
    AVPacket *flush = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int got = 0;
    bool end = false;
    while (frames.size() < limit && !end) {
        const AVPacket *send = flush;
        av_packet_unref(pkt);
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream) {
                send = pkt;
                break;
            }
            av_packet_unref(pkt);
        }
        if (decode_video_step(ctx, frame, &got, send) < 0)
            break;
        // One size and format throughout, so the plain loop's single context fits every frame.
        bool same = frames.empty() || (frame->width == frames[0]->width &&
                                       frame->height == frames[0]->height &&
                                       frame->format == frames[0]->format);
        if (got && same)
            frames.push_back(av_frame_clone(frame));
        else if (send == flush)
            end = true;
    }
    av_frame_free(&frame);
    av_packet_free(&flush);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [PIX_FMT=bgra] [FRAMES=2000]\n", argv[0]);
        return 2;
    }
    enum AVPixelFormat output = av_get_pix_fmt(argc > 2 ? argv[2] : "bgra");
    long count = argc > 3 ? atol(argv[3]) : 2000;
    if (output == AV_PIX_FMT_NONE || count <= 0) {
        fprintf(stderr, "bad pixel format or frame count\n");
        return 2;
    }
    std::vector<AVFrame *> frames = decode_frames(argv[1], 250);
    if (frames.empty()) {
        fprintf(stderr, "no video frames in %s\n", argv[1]);
        return 1;
    }
    int w = frames[0]->width, h = frames[0]->height;
    uint8_t *planes[4];
    int linesizes[4];
    if (av_image_alloc(planes, linesizes, w, h, output, 64) < 0)
        return 1;

    // The stage: converter update per picture, then the conversion.
    video_output_t *vo = static_cast<video_output_t *>(calloc(1, sizeof(video_output_t)));
    init_video_output(vo, w, h, output, nullptr, nullptr);
    SwsContext *sws = nullptr;
    double stage = 1e300, plain = 1e300;
    // Alternating rounds, best of each, so neither side pays for a cold cache.
    for (int round = 0; round < 3; round++) {
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; i++) {
            AVFrame *f = frames[static_cast<size_t>(i) % frames.size()];
            if (update_scaler_if_needed(vo, nullptr, f) < 0) {
                fprintf(stderr, "converter could not be built\n");
                return 1;
            }
            sws_scale(vo->scaler, f->data, f->linesize, 0, f->height, planes, linesizes);
        }
        stage = std::min(stage, seconds_since(start));

        // Plain libswscale: one context built up front with the same flags.
        if (!sws)
            sws = sws_getContext(w, h, static_cast<enum AVPixelFormat>(frames[0]->format), w, h,
                                 output, vo->scaler_flags, nullptr, nullptr, nullptr);
        if (!sws)
            return 1;
        start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; i++) {
            AVFrame *f = frames[static_cast<size_t>(i) % frames.size()];
            sws_scale(sws, f->data, f->linesize, 0, f->height, planes, linesizes);
        }
        plain = std::min(plain, seconds_since(start));
    }
    sws_freeContext(sws);
    free_video_output(vo);

    printf("%ld frames %dx%d %s -> %s\n", count, w, h,
           av_get_pix_fmt_name(static_cast<enum AVPixelFormat>(frames[0]->format)),
           av_get_pix_fmt_name(output));
    printf("output stage:    %10.1f fps\n", count / stage);
    printf("plain swscale:   %10.1f fps\n", count / plain);
    printf("stage / plain:   %10.3f\n", plain / stage);
    av_freep(&planes[0]);
    for (AVFrame *f : frames)
        av_frame_free(&f);
    return 0;
}
