// Opens a libavformat source the way a host binding does: index (built or loaded), the
// decoding demuxer with the saved index entries, the decoder, the first decodable frame, and
// the output states. Shared by the video, repeat-control and audio reader tests.
#pragma once

#include "reader/decode.h"
#include "reader/index_load.h"
#include "reader/lavf_audio.h"
#include "reader/lavf_video.h"
#include "reader/output.h"
#include "reader/utils.h"
#include "support/media.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velmo_test {

struct captured_log {
    std::vector<std::pair<int, std::string>> lines;
    int count_containing(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.second.find(text) != std::string::npos;
        return n;
    }
};

inline void capture_log_line(const log_sink_t *sink, int32_t level, const char *line)
{
    static_cast<captured_log *>(sink->priv)->lines.emplace_back(level, line);
}

struct source_options {
    int repeat = 0;
    int dominance = 0;
    int constant_rate = 0;
    uint32_t rate_num = 0;
    uint32_t rate_den = 0;
    int threads = 1;
    int seek_mode = 0;
    int seek_threshold = 10;
    bool video = true;
    bool audio = false;
    bool keep_pass_demuxer = false; // the index step may leave the video reader its demuxer
};

// One opened source with both readers; every part released by the destructor.
struct lavf_session {
    lavf_source_t src{};
    lavf_stream_reader_t *vr = nullptr;
    video_output_t *vo = nullptr;
    lavf_stream_reader_t *ar = nullptr;
    audio_output_t *ao = nullptr;
    captured_log log;
    log_sink_t sink{};

    lavf_session()
    {
        av_log_set_level(AV_LOG_QUIET);
        sink.name = "test";
        sink.level = 0;
        sink.priv = &log;
        sink.show = capture_log_line;
        vr = static_cast<lavf_stream_reader_t *>(malloc_zeroed(sizeof *vr));
        vr->frame = av_frame_alloc();
        vo = static_cast<video_output_t *>(malloc_zeroed(sizeof *vo));
        ar = lavf_alloc_audio_reader();
        ao = static_cast<audio_output_t *>(malloc_zeroed(sizeof *ao));
        vr->log_sink = sink;
        ar->log_sink = sink;
    }
    ~lavf_session()
    {
        lavf_free_video_reader(vr);
        free_video_output(vo);
        lavf_free_audio_reader(ar);
        free_audio_output(ao);
        free(src.path);
    }
    lavf_session(const lavf_session &) = delete;
    lavf_session &operator=(const lavf_session &) = delete;

    // Index, then the video side as a host opens it. Empty string on success, else what failed.
    std::string open(const std::string &path, const source_options &o = source_options())
    {
        if (!index(path, o))
            return "open_or_build_index failed";
        if (o.video) {
            std::string failed = open_video(o);
            if (!failed.empty())
                return failed;
        }
        if (o.audio && !open_audio(o))
            return "audio open failed";
        return "";
    }

    // The index step alone: loaded, or built by a pass.
    bool index(const std::string &path, const source_options &o = source_options())
    {
        lavf_index_options_t opt{};
        opt.path = path.c_str();
        opt.threads = o.threads;
        opt.video_forced = o.video ? 0 : 1;
        opt.video_stream = -1;
        opt.audio_forced = 0;
        opt.audio_stream = -1;
        opt.repeat = o.repeat;
        opt.dominance = o.dominance;
        opt.constant_rate = o.constant_rate;
        opt.constant_rate_num = o.rate_num;
        opt.constant_rate_den = o.rate_den;
        opt.keep_pass_demuxer = o.keep_pass_demuxer;
        index_progress_t progress{};
        return open_or_build_index(&src, vr, vo, ar, ao, &sink, &opt, &progress) == 0;
    }

    std::string open_video(const source_options &o)
    {
        if (vr->stream_index < 0)
            return "no video stream";
        vr->video.seek_mode = o.seek_mode;
        vr->video.seek_threshold = o.seek_threshold;
        if (lavf_open_for_decoding(src.path, vr, o.threads) != 0)
            return "lavf_open_for_decoding";
        install_index_entries(vr);
        init_video_output(vo, vr->video.max_width, vr->video.max_height,
                          static_cast<enum AVPixelFormat>(vr->codec_ctx->pix_fmt), vr->codec_ctx,
                          nullptr);
        if (lavf_find_first_frame(vr) != 0)
            return "lavf_find_first_frame";
        vr->video.last_frame_number = vr->frame_count + 1;
        return "";
    }

    // The audio side as the audio source opens it: its own demuxer, the decoder, the saved
    // index entries, and an output of `format` at the stream's own layout and rate.
    bool open_audio(const source_options &o, enum AVSampleFormat format = AV_SAMPLE_FMT_S16)
    {
        if (ar->stream_index < 0)
            return false;
        if (avformat_open_input(&ar->format_ctx, src.path, nullptr, nullptr) < 0 ||
            avformat_find_stream_info(ar->format_ctx, nullptr) < 0)
            return false;
        AVStream *st = ar->format_ctx->streams[ar->stream_index];
        if (open_decoder_for_stream(&ar->codec_ctx, st->codecpar, nullptr, o.threads, 0) < 0)
            return false;
        install_index_entries(ar);
        lavf_learn_edge_audio_frames(ar);
        uint64_t layout = compat_layout_mask(&st->codecpar->ch_layout);
        if (!layout)
            layout = compat_default_channel_layout(st->codecpar->ch_layout.nb_channels);
        set_audio_output(layout, format, st->codecpar->sample_rate);
        return true;
    }

    void set_audio_output(uint64_t layout, enum AVSampleFormat format, int rate)
    {
        ao->output_channel_layout = layout;
        ao->output_sample_format = format;
        ao->output_sample_rate = rate;
        ao->output_bits_per_sample = av_get_bytes_per_sample(format) * 8;
        ao->output_block_align = av_get_bytes_per_sample(format) * compat_layout_channels(layout);
        // Stream length at the output rate, and a first request that always positions.
        ar->audio.pcm_count = static_cast<int64_t>(lavf_count_output_samples(ar, rate));
        ar->audio.next_pcm_position = ar->audio.pcm_count + 1;
    }
};

// md5 of a picture's planes packed tightly, as ffmpeg's framemd5 hashes raw video.
inline std::string picture_md5(const AVFrame *frame)
{
    enum AVPixelFormat fmt = static_cast<enum AVPixelFormat>(frame->format);
    int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
    if (size <= 0)
        return "(no picture)";
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, fmt, frame->width,
                            frame->height, 1);
    return md5_hex(packed.data(), packed.size());
}

// A fixed pseudo-random sequence (LCG), the same on every run.
struct fixed_random {
    uint32_t state;
    uint32_t next(uint32_t n)
    {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    }
};

// 1 .. count in a fixed pseudo-random order.
inline std::vector<uint32_t> shuffled_frames(uint32_t count, uint32_t seed)
{
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; i++)
        order[i] = i + 1;
    fixed_random rng{seed};
    for (uint32_t i = count > 0 ? count - 1 : 0; i > 0; i--)
        std::swap(order[i], order[rng.next(i + 1)]);
    return order;
}

// Frames 1..count in one of the orders "forward", "reverse", "random" (seeded) and "jumps"
// (seek pairs followed by frames just after, seek_pair_frames).
inline std::vector<uint32_t> request_order(uint32_t count, const std::string &order)
{
    if (order == "random")
        return shuffled_frames(count, 12345);
    if (order == "jumps")
        return seek_pair_frames(count);
    std::vector<uint32_t> frames(count);
    for (uint32_t i = 0; i < count; i++)
        frames[i] = order == "reverse" ? count - i : i + 1;
    return frames;
}

// ffmpeg's per-frame md5s (framemd5) of `path` decoded with `options` after the input, in
// output order.
inline std::vector<std::string> ffmpeg_framemd5s(const std::string &path,
                                                 const std::string &options)
{
    std::string out = run_capture("ffmpeg -hide_banner -loglevel error -nostdin -i " +
                                  shell_quote(path) + " " + options + " -f framemd5 - 2>/dev/null");
    std::vector<std::string> md5s;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        if (!line.empty() && line[0] != '#')
            md5s.push_back(line.substr(line.find_last_of(", ") + 1));
        at = end + 1;
    }
    return md5s;
}

} // namespace velmo_test
