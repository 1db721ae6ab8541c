// Opens a file with the ISO-media reader the way the host bindings do at creation: the source,
// the video track, its decoder configuration. Releases everything in the bindings' order.
#pragma once

#include "container/core/box/box.h"
#include "container/core/file.h"
#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"
#include "isoreader/iso_reader.h"
#include "reader/output.h"
#include "reader/utils.h"

#include <cstdlib>
#include <string>

namespace velmo_test {

// A sink that keeps every line it is shown.
struct iso_log_t {
    std::string text;
    log_sink_t sink{nullptr, LOG_LEVEL_INFO, this, show};
    static void show(const log_sink_t *sink, int32_t, const char *line)
    {
        static_cast<iso_log_t *>(sink->priv)->text += line;
    }
};

struct iso_source_t {
    iso_log_t log;
    velmor_file_param_t file_params{};
    velmor_movie_params_t movie{};
    AVFormatContext *format_ctx = nullptr;
    velmor_root_t *root = nullptr;

    bool open(const std::string &path)
    {
        root = iso_open_source(&format_ctx, path.c_str(), &file_params, &movie, &log.sink);
        return root != nullptr;
    }
    ~iso_source_t()
    {
        avformat_close_input(&format_ctx);
        velmor_close_input_file(&file_params);
        if (root)
            isom_box_remove(root);
    }
};

// A video reader set up up to its decoder configuration (the maxima over all descriptions).
struct iso_video_source_t : iso_source_t {
    iso_video_reader_t *reader = nullptr;

    // 0 when every step succeeded; else the number of the step that failed (1 open, 2 track,
    // 3 decoder).
    int open_video(const std::string &path, uint32_t track = 0, int threads = 1)
    {
        if (!open(path))
            return 1;
        reader = static_cast<iso_video_reader_t *>(malloc_zeroed(sizeof(iso_video_reader_t)));
        reader->frame = av_frame_alloc();
        reader->root = root;
        reader->config.sink = log.sink;
        if (iso_open_video_track(reader, track) < 0)
            return 2;
        if (iso_open_video_decoder(reader, format_ctx, threads) < 0)
            return 3;
        return 0;
    }
    // The timing and first-frame set-up, with an output stage converting to `output_format`.
    // 0, or the failing step as above (4 timing, 5 first frame).
    int open_frames(const std::string &path, enum AVPixelFormat output_format = AV_PIX_FMT_YUV420P,
                    uint32_t track = 0, int threads = 1)
    {
        int step = open_video(path, track, threads);
        if (step)
            return step;
        vo = static_cast<video_output_t *>(malloc_zeroed(sizeof(video_output_t)));
        init_video_output(vo, reader->config.max_width, reader->config.max_height, output_format,
                          nullptr, nullptr);
        vo->constant_rate = fps_num > 0 && fps_den > 0;
        vo->constant_rate_num = fps_num;
        vo->constant_rate_den = fps_den;
        reader->config.get_buffer = reader->config.ctx->get_buffer2;
        uint64_t num = 25, den = 1;
        iso_setup_video_timing(reader, vo, &num, &den);
        rate_num = num;
        rate_den = den;
        if (reader->config.error)
            return 4;
        if (iso_find_first_frame(reader) < 0)
            return 5;
        reader->last_output_frame = reader->sample_count + 1;
        return 0;
    }
    video_output_t *vo = nullptr;
    uint64_t rate_num = 0, rate_den = 0;
    uint32_t fps_num = 0, fps_den = 0; // set before open_frames: the constant-rate mapping

    ~iso_video_source_t()
    {
        free_video_output(vo);
        iso_free_video_reader(reader);
    }
};

// An audio reader set up as the AviSynth+ audio clip sets it up, up to its decoder
// configuration: the track, its sample count and timescale, the decoder of libavformat's stream
// of that track and the maxima over all descriptions.
struct iso_audio_source_t : iso_source_t {
    iso_audio_reader_t *reader = nullptr;

    // 0 when every step succeeded; else the number of the step that failed (1 open, 2 track,
    // 3 decoder).
    int open_audio(const std::string &path, uint32_t track = 0)
    {
        if (!open(path))
            return 1;
        reader = static_cast<iso_audio_reader_t *>(malloc_zeroed(sizeof(iso_audio_reader_t)));
        reader->frame = av_frame_alloc();
        reader->root = root;
        reader->config.sink = log.sink;
        reader->track_id = iso_select_track(root, 0x736F756E /* 'soun' */, track, &log.sink);
        if (!reader->track_id)
            return 2;
        isom_timeline_t *timeline = isom_find_timeline(root, reader->track_id);
        reader->frame_count = timeline ? timeline->sample_count : 0;
        reader->media_timescale = timeline ? timeline->media_timescale : 0;
        const AVStream *stream =
            iso_find_track_stream(format_ctx, root, reader->track_id, AVMEDIA_TYPE_AUDIO);
        if (iso_load_descriptions(root, reader->track_id, &reader->config) < 0 || !stream ||
            iso_find_and_open_decoder(&reader->config, stream->codecpar, 0, 0) < 0 ||
            iso_init_config(root, reader->track_id, &reader->config) < 0)
            return 3;
        return 0;
    }
    ~iso_audio_source_t() { iso_free_audio_reader(reader); }
};

} // namespace velmo_test
