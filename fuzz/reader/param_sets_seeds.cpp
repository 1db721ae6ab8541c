// Seeds for the parameter-set target: the first packets (and the extradata) of the video
// stream of each generated media file whose codec the splitter knows, in start-code form as
// the probe sees them, each behind the byte that picks its codec.
//   seed_param_sets MEDIA_DIR OUT_DIR
#include "fuzz/fuzz_files.h"
#include "fuzz/reader/param_set_codecs.h"

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

// Each file goes from main to seed_file, which opens it with libavformat, picks its best video
// stream and looks the codec up in the table shared with the fuzz target. Extradata that needs no
// start-code filter becomes a seed of its own, and up to six packets follow, filtered where the
// stream calls for it. Both kinds pass through write_seed, the one place that advances this
// counter, and main turns the counter into the exit status.
static int written = 0;

static void write_seed(const std::string &path, int codec_byte, const uint8_t *data, int size)
{
    std::string seed(1, static_cast<char>(codec_byte));
    // An empty payload still gives a one-byte seed, the codec byte alone.
    if (size > 0)
        seed.append(reinterpret_cast<const char *>(data), size);
    if (write_file_bytes(path, seed))
        written++;
}

// Length-prefixed H.264 or HEVC (extradata in the "avcC"/"hvcC" form) goes through libavcodec's
// start-code filter, as the probe does.
static const char *annexb_filter(const AVCodecParameters *par)
{
    // The avcC and hvcC forms begin with version byte 1, while start-code extradata begins with 0
    // and so needs no filter.
    if (par->extradata_size < 1 || par->extradata[0] != 1)
        return nullptr;
    return par->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
           : par->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                               : nullptr;
}

static void seed_file(const std::string &path, const std::string &out, const std::string &name)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return;
    int stream = avformat_find_stream_info(fmt, nullptr) < 0
                     ? -1
                     : av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters *par = stream >= 0 ? fmt->streams[stream]->codecpar : nullptr;
    const int codec_byte = par ? param_set_codec_byte(par->codec_id) : -1;
    AVBSFContext *bsf = nullptr;
    if (codec_byte >= 0 && annexb_filter(par)) {
        const AVBitStreamFilter *filter = av_bsf_get_by_name(annexb_filter(par));
        // A failure at any step frees the filter and sets bsf back to null, which the packet loop
        // reads as "filter needed but not available" and writes no packets.
        if (!filter || av_bsf_alloc(filter, &bsf) < 0 ||
            avcodec_parameters_copy(bsf->par_in, par) < 0 || av_bsf_init(bsf) < 0)
            av_bsf_free(&bsf);
    } else if (codec_byte >= 0 && par->extradata_size > 0) {
        write_seed(out + "/" + name + ".extradata", codec_byte, par->extradata, par->extradata_size);
    }
    AVPacket *pkt = av_packet_alloc();
    int packets = 0;
    // Testing codec_byte first also keeps a null par away from annexb_filter. The count rises only
    // when a packet is handed to write_seed, so the names run from .0 to at most .5 however many
    // packets of other streams lie between.
    while (codec_byte >= 0 && pkt && packets < 6 && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream && (!annexb_filter(par) || bsf)) {
            // A successful send takes over the packet's reference and leaves pkt blank, so the
            // same pkt can receive the filtered output.
            if (bsf && (av_bsf_send_packet(bsf, pkt) < 0 || av_bsf_receive_packet(bsf, pkt) < 0)) {
                av_packet_unref(pkt);
                continue;
            }
            write_seed(out + "/" + name + "." + std::to_string(packets++), codec_byte, pkt->data,
                       pkt->size);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_bsf_free(&bsf);
    avformat_close_input(&fmt);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: seed_param_sets MEDIA_DIR OUT_DIR\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    const std::string media = argv[1], out = argv[2];
    mkdir(out.c_str(), 0755);
    std::vector<std::string> names;
    if (!list_folder(media, &names)) {
        fprintf(stderr, "seed_param_sets: cannot read %s\n", media.c_str());
        return 1;
    }
    for (const std::string &name : names)
        seed_file(media + "/" + name, out, name);
    printf("seed_param_sets: %d seeds\n", written);
    return written > 0 ? 0 : 1;
}
