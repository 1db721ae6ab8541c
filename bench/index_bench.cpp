// Time of the indexing pass against plain libavformat loops over the same file: one that only
// reads every packet, and one that also runs each video packet through the bitstream filter and
// parser the pass uses for picture types, so the ratio shows what the pass adds on top.
// Usage: index_bench [FILE|""] [RUNS=3] [THREADS=0]
// Without FILE a 1-minute 1080p H.264 + AAC MP4 is generated with ffmpeg into a temp folder.
#include "reader/index_build.h"
#include "reader/index_load.h"
#include "reader/output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seconds on the steady clock, which has no meaningful zero: only the difference of two calls is a
// time. A change of the system date during a run does not disturb it.
double now_seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// An empty file counts as missing, so a zero-byte leftover is made again instead of being
// measured.
bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The word in single quotes for /bin/sh, so a folder name cannot change the command.
std::string shell_quote(const std::string &word)
{
    // A quote inside the word closes the string, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Path of the cached clip, made on the first call. The cache is keyed by file name alone, so a
// change to the ffmpeg arguments takes effect only under a new name or once the old file is
// deleted.
std::string generated_file()
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmo_index_bench";
    // The result is ignored because the folder usually exists from an earlier run.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/h264_1080p_60s.mp4";
    if (file_exists(path))
        return path;
    // Encoding goes to a second name and is renamed only after ffmpeg succeeds, so an interrupted
    // encode is never taken for the finished clip. The name still ends in .mp4 because ffmpeg
    // picks the container from it.
    std::string part = path + ".part.mp4";
    std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y"
        " -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60"
        " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60"
        " -c:v libx264 -preset veryfast -x264-params keyint=50:bframes=3 -pix_fmt yuv420p"
        " -c:a aac -b:a 128k -shortest " + shell_quote(part);
    fprintf(stderr, "generating %s ...\n", path.c_str());
    if (system(cmd.c_str()) != 0 || rename(part.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "ffmpeg failed\n");
        exit(1);
    }
    return path;
}

// Plain loop: every packet read and released.
double time_read_only(const char *path, long *packets)
{
    // The clock starts before the file is opened, so opening and stream probing count here as they
    // do in the other two measurements.
    double start = now_seconds();
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) != 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(1);
    }
    AVPacket *pkt = av_packet_alloc();
    long n = 0;
    for (;;) {
        int ret = av_read_frame(fmt, pkt);
        // EAGAIN means no packet yet, so the read is repeated; any other negative value, end of
        // file included, ends the loop.
        if (ret == AVERROR(EAGAIN))
            continue;
        if (ret < 0)
            break;
        n++;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    *packets = n;
    return now_seconds() - start;
}

// Read loop plus, per video packet, the Annex B filter (when the stream is in avcC form) and
// one parser call: the per-packet work that tells picture type, fields and order.
double time_read_and_parse(const char *path)
{
    double start = now_seconds();
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) != 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0)
        exit(1);
    // Without a video stream this is negative, no parser is set up, and the loop below merely
    // reads packets.
    int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVCodecParserContext *parser = nullptr;
    AVCodecContext *ctx = nullptr;
    AVBSFContext *bsf = nullptr;
    if (video >= 0) {
        AVCodecParameters *par = fmt->streams[video]->codecpar;
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, par);
        parser = av_parser_init(par->codec_id);
        // The demuxer delivers whole frames, so the parser is told not to search for frame
        // boundaries or join packets.
        if (parser)
            parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        // A first byte of 1 marks avcC extradata; Annex B extradata begins with a start code,
        // whose first byte is 0. The size is tested first so that the byte can be read.
        if (par->codec_id == AV_CODEC_ID_H264 && par->extradata_size >= 8 &&
            par->extradata[0] == 1) {
            // The input parameters and time base have to be in place before av_bsf_init, which
            // reads them.
            av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf);
            avcodec_parameters_copy(bsf->par_in, par);
            bsf->time_base_in = fmt->streams[video]->time_base;
            av_bsf_init(bsf);
        }
    }
    AVPacket *pkt = av_packet_alloc();
    AVPacket *filtered = av_packet_alloc();
    for (;;) {
        int ret = av_read_frame(fmt, pkt);
        if (ret == AVERROR(EAGAIN))
            continue;
        if (ret < 0)
            break;
        if (pkt->stream_index == video && parser) {
            AVPacket *in = pkt;
            // A successful send moves the packet's data into the filter and leaves pkt blank, so
            // from then on the parser has to be given the filtered packet.
            if (bsf && av_bsf_send_packet(bsf, pkt) >= 0 &&
                av_bsf_receive_packet(bsf, filtered) >= 0)
                in = filtered;
            uint8_t *out;
            int out_size;
            av_parser_parse2(parser, ctx, &out, &out_size, in->data, in->size, in->pts, in->dts,
                             in->pos);
            // Released only after the parser call, which reads the data through in. On a packet
            // the filter never filled this does nothing.
            av_packet_unref(filtered);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&filtered);
    av_packet_free(&pkt);
    av_bsf_free(&bsf);
    if (parser)
        av_parser_close(parser);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return now_seconds() - start;
}

// Frees what the reader holds before the reader itself, which must come from calloc or malloc.
void release_reader(lavf_stream_reader_t *r)
{
    lavf_reset_stream_index(r);
    free_extradata_list(&r->extradata);
    av_frame_free(&r->frame);
    free(r);
}

// open_or_build_index as a host opens a file, with no index file present: one full pass.
double time_index_pass(const char *path, int threads, uint32_t *video_frames,
                       uint32_t *audio_frames)
{
    // Deletes any .tqi beside the measured file, the user's own FILE included, so that every run
    // indexes afresh. It happens before the clock starts.
    std::string index = std::string(path) + ".tqi";
    unlink(index.c_str());
    double start = now_seconds();
    lavf_source_t src{};
    auto *vr = static_cast<lavf_stream_reader_t *>(calloc(1, sizeof(lavf_stream_reader_t)));
    auto *ar = static_cast<lavf_stream_reader_t *>(calloc(1, sizeof(lavf_stream_reader_t)));
    auto *vo = static_cast<video_output_t *>(calloc(1, sizeof(video_output_t)));
    auto *ao = static_cast<audio_output_t *>(calloc(1, sizeof(audio_output_t)));
    vr->frame = av_frame_alloc();
    ar->frame = av_frame_alloc();
    lavf_index_options_t opt{};
    opt.path = path;
    opt.threads = threads;
    opt.video_stream = -1;
    opt.audio_stream = -1;
    index_progress_t progress{};
    log_sink_t sink{};
    // A file without a video stream also ends the bench here, even if its audio could be indexed.
    if (open_or_build_index(&src, vr, vo, ar, ao, &sink, &opt, &progress) != 0 ||
        vr->stream_index < 0) {
        fprintf(stderr, "indexing failed\n");
        exit(1);
    }
    *video_frames = vr->frame_count;
    *audio_frames = ar->frame_count;
    release_reader(vr);
    release_reader(ar);
    free_video_output(vo);
    free_audio_output(ao);
    free(src.path);
    return now_seconds() - start;
}

} // namespace

int main(int argc, char **argv)
{
    av_log_set_level(AV_LOG_QUIET);
    // An empty first argument selects the generated clip, which lets RUNS and THREADS be given
    // without a FILE.
    std::string path = argc > 1 && argv[1][0] ? argv[1] : generated_file();
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    if (runs < 1)
        runs = 1;
    int threads = argc > 3 ? atoi(argv[3]) : 0;

    // Larger than any real time, so the first run always replaces it.
    double best_read = 1e30, best_parse = 1e30, best_pass = 1e30;
    long packets = 0;
    uint32_t video_frames = 0, audio_frames = 0;
    // Each run times all three in turn and keeps each one's minimum. With RUNS=1 the read-only
    // loop goes first and may alone pay for a cold file cache, which raises its time and lowers
    // the first ratio.
    for (int i = 0; i < runs; i++) {
        double t = time_read_only(path.c_str(), &packets);
        best_read = t < best_read ? t : best_read;
        t = time_read_and_parse(path.c_str());
        best_parse = t < best_parse ? t : best_parse;
        t = time_index_pass(path.c_str(), threads, &video_frames, &audio_frames);
        best_pass = t < best_pass ? t : best_pass;
    }
    printf("file: %s (%ld packets; indexed %u video, %u audio frames)\n", path.c_str(), packets,
           video_frames, audio_frames);
    printf("best of %d runs:\n", runs);
    printf("  read packets only        %8.3f s\n", best_read);
    printf("  read + filter + parse    %8.3f s\n", best_parse);
    printf("  indexing pass            %8.3f s\n", best_pass);
    // Above 1 the pass is slower: 1.2 s against 0.4 s prints 3.00.
    printf("ratio pass / read only:          %.2f\n", best_pass / best_read);
    printf("ratio pass / read+filter+parse:  %.2f\n", best_pass / best_parse);
    return 0;
}
