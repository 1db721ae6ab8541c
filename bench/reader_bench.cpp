// The libavformat video reader on a generated 1080p H.264 file:
//  (a) sequential decode of every frame through the reader against `ffmpeg -benchmark` decoding
//      the same file to the null muxer;
//  (b) the mean time of 200 random-frame requests through the reader against a plain
//      libavformat/libavcodec loop that, per request, seeks back to the key frame before the
//      target and decodes forward to it.
// Both sides decode with one thread. Usage: reader_bench [SECONDS=10] [WORK_DIR=/tmp]
#include "reader/decode.h"
#include "reader/index_load.h"
#include "reader/lavf_video.h"
#include "reader/output.h"
#include "reader/utils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Reads steady_clock, which is monotonic, so a change of the system time during a run cannot
// distort the result.
double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is dropped, so a command that fails shows up only as empty or unexpected output, and standard
// error is captured only if the command redirects it.
std::string run(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    // Reads until fread returns 0, at end of output or on an error. Draining the pipe before
    // pclose keeps the child from blocking on a full pipe while pclose waits for it.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// The reader as a host opens it, without index file caching concerns: the index is built once.
struct reader_source {
    lavf_source_t src{};
    lavf_stream_reader_t *vr = nullptr;
    video_output_t *vo = nullptr;
    lavf_stream_reader_t *ar = nullptr;
    audio_output_t *ao = nullptr;

    // The order of the steps matters: the index call fills src.path, which the decoder open then
    // uses, and the output setup reads the pixel format from the codec context. On false the
    // object may be half built, and the destructor releases what was allocated.
    bool open(const std::string &path)
    {
        vr = static_cast<lavf_stream_reader_t *>(malloc_zeroed(sizeof *vr));
        vr->frame = av_frame_alloc();
        vo = static_cast<video_output_t *>(malloc_zeroed(sizeof *vo));
        ar = static_cast<lavf_stream_reader_t *>(malloc_zeroed(sizeof *ar));
        ao = static_cast<audio_output_t *>(malloc_zeroed(sizeof *ao));
        lavf_index_options_t opt{};
        opt.path = path.c_str();
        opt.threads = 1;
        opt.video_stream = -1;
        opt.audio_forced = 1;
        opt.audio_stream = -1;
        index_progress_t progress{};
        log_sink_t sink{};
        // The call can succeed without finding a video track, so the stream index is checked as
        // well.
        if (open_or_build_index(&src, vr, vo, ar, ao, &sink, &opt, &progress) != 0 ||
            vr->stream_index < 0)
            return false;
        vr->video.seek_threshold = 10;
        if (lavf_open_for_decoding(src.path, vr, 1) != 0)
            return false;
        install_index_entries(vr);
        init_video_output(vo, vr->video.max_width, vr->video.max_height, vr->codec_ctx->pix_fmt,
                          vr->codec_ctx, nullptr);
        if (lavf_find_first_frame(vr) != 0)
            return false;
        // Valid frame numbers run from 1 to frame_count, so this value matches no frame that can
        // be requested. With 250 frames it is 251.
        vr->video.last_frame_number = vr->frame_count + 1;
        return true;
    }
    ~reader_source()
    {
        lavf_free_video_reader(vr);
        free_video_output(vo);
        free(ar);
        free(ao);
        free(src.path);
    }
};

// Plain libavformat/libavcodec random access: seek back to the key frame before the target's
// presentation time and decode until the picture with that time comes out.
struct plain_source {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *ctx = nullptr;
    int stream = -1;
    std::vector<int64_t> pts; // presentation order
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();

    // Reads the whole file once to collect the presentation times. B-frames make packets arrive in
    // decode order, so the times are sorted, and pts[n] is then the picture shown at position n,
    // counted from 0. The demuxer is left at the end of the file, which is harmless because get()
    // seeks first.
    bool open(const std::string &path)
    {
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0)
            return false;
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream < 0)
            return false;
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE)
                pts.push_back(pkt->pts);
            av_packet_unref(pkt);
        }
        std::sort(pts.begin(), pts.end());
        return open_decoder_for_stream(&ctx, fmt->streams[stream]->codecpar, nullptr, 1, 1) >= 0;
    }
    // Needs n below pts.size(). With a key frame every 50 pictures, n = 120 seeks to picture 100,
    // and 21 pictures come out of the decoder before the target is returned.
    bool get(size_t n)
    {
        int64_t target = pts[n];
        if (av_seek_frame(fmt, stream, target, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        // Drops the pictures held over from the previous request and ends the draining state that
        // a null packet may have started. Without it the decoder would refuse new packets after a
        // request near the end of the file.
        avcodec_flush_buffers(ctx);
        bool end = false;
        for (;;) {
            int ret;
            if (!end) {
                ret = av_read_frame(fmt, pkt);
                if (ret < 0) {
                    end = true;
                    // A null packet starts draining. The last pictures wait in the decoder for
                    // reordering and come out only this way.
                    avcodec_send_packet(ctx, nullptr);
                } else if (pkt->stream_index != stream) {
                    av_packet_unref(pkt);
                    continue;
                } else {
                    avcodec_send_packet(ctx, pkt);
                    av_packet_unref(pkt);
                }
            }
            while ((ret = avcodec_receive_frame(ctx, frame)) >= 0) {
                if (frame->pts == target)
                    return true;
                // Pictures come out in presentation order, so one later than the target means the
                // target will not follow.
                if (frame->pts > target)
                    return false;
            }
            // EAGAIN only asks for another packet. Any other error, or running dry after draining
            // began, ends the search.
            if (end || (ret < 0 && ret != AVERROR(EAGAIN)))
                return false;
        }
    }
    // These calls accept null pointers, so this also works after an open() that stopped early.
    ~plain_source()
    {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
};

// ffmpeg's own decode time to the null muxer, from its -benchmark line ("rtime=...s").
double ffmpeg_decode_seconds(const std::string &path)
{
    // ffmpeg writes its report to standard error, hence the redirect. The last "rtime=" is used,
    // and atof stops at the "s" after the number; -1 means that no such line was found.
    std::string out = run("ffmpeg -hide_banner -nostdin -benchmark -threads 1 -i '" + path +
                          "' -map 0:v:0 -f null - 2>&1");
    size_t at = out.rfind("rtime=");
    return at == std::string::npos ? -1.0 : atof(out.c_str() + at + 6);
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    av_log_set_level(AV_LOG_QUIET);
    const std::string path = dir + "/reader_bench_1080p.mkv";
    std::remove((path + ".tqi").c_str());
    std::printf("making %d s of 1080p H.264 at 25 fps: %s\n", seconds, path.c_str());
    // Fixed key frames every 50 pictures, or 2 s, give random access a known cost, and three
    // B-frames force reordering. A failed encode is not noticed here but when the reader opens the
    // file.
    run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
        "-t " + std::to_string(seconds) +
        " -c:v libx264 -preset veryfast -x264-params keyint=50:min-keyint=50:bframes=3:scenecut=0 "
        "-pix_fmt yuv420p '" + path + "'");

    reader_source reader;
    if (!reader.open(path)) {
        std::fprintf(stderr, "cannot open %s through the reader\n", path.c_str());
        return 1;
    }
    const uint32_t frames = reader.vr->frame_count;

    // (a) sequential decode
    auto start = clock_type::now();
    for (uint32_t n = 1; n <= frames; n++) {
        if (lavf_read_video_frame(reader.vr, reader.vo, n) < 0) {
            std::fprintf(stderr, "frame %u failed\n", n);
            return 1;
        }
    }
    const double reader_sequential = seconds_since(start);
    const double ffmpeg_sequential = ffmpeg_decode_seconds(path);
    // Without an ffmpeg time the ratio is printed as 0.00.
    std::printf("(a) sequential, %u frames: reader %.3f s, ffmpeg %.3f s, ratio %.2f\n", frames,
                reader_sequential, ffmpeg_sequential,
                ffmpeg_sequential > 0 ? reader_sequential / ffmpeg_sequential : 0.0);

    // (b) 200 random requests, the same frames for both sides
    plain_source plain;
    // Both sides must count the same pictures, or frame n of the reader and pts[n - 1] would be
    // different ones.
    if (!plain.open(path) || plain.pts.size() != frames) {
        std::fprintf(stderr, "cannot open %s through libavformat\n", path.c_str());
        return 1;
    }
    std::vector<uint32_t> targets;
    // The fixed seed gives the same requests in every run. Unsigned arithmetic wraps modulo 2^32,
    // and the shift discards the low bits, which repeat quickly in this kind of generator. The
    // first state is 131874305; shifted it is 515134, and with 250 frames that gives frame 135.
    uint32_t state = 2024;
    for (int i = 0; i < 200; i++) {
        state = state * 1103515245u + 12345u;
        targets.push_back(1 + (state >> 8) % frames);
    }
    start = clock_type::now();
    for (uint32_t n : targets)
        if (lavf_read_video_frame(reader.vr, reader.vo, n) < 0) {
            std::fprintf(stderr, "reader frame %u failed\n", n);
            return 1;
        }
    const double reader_random = seconds_since(start) / targets.size();
    start = clock_type::now();
    // The reader counts frames from 1 and pts from 0.
    for (uint32_t n : targets)
        if (!plain.get(n - 1)) {
            std::fprintf(stderr, "plain frame %u failed\n", n);
            return 1;
        }
    const double plain_random = seconds_since(start) / targets.size();
    std::printf("(b) random, 200 requests: reader %.2f ms, plain seek-and-decode %.2f ms, ratio %.2f\n",
                reader_random * 1e3, plain_random * 1e3, reader_random / plain_random);
    std::remove((path + ".tqi").c_str());
    std::remove(path.c_str());
    return 0;
}
