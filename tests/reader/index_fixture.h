// Readers and output states as a host binding allocates them, for the tests that build and load
// index files through open_or_build_index.
#pragma once

#include "reader/index_build.h"
#include "reader/index_load.h"
#include "reader/media_input.h"

#include <cstdlib>
#include <string>

namespace velmo_test {

struct opened_index {
    lavf_source_t src{};
    lavf_stream_reader_t *vr = nullptr;
    lavf_stream_reader_t *ar = nullptr;
    video_output_t *vo = nullptr;
    audio_output_t *ao = nullptr;
    int result = -1;

    opened_index()
    {
        vr = static_cast<lavf_stream_reader_t *>(calloc(1, sizeof(lavf_stream_reader_t)));
        ar = static_cast<lavf_stream_reader_t *>(calloc(1, sizeof(lavf_stream_reader_t)));
        vo = static_cast<video_output_t *>(calloc(1, sizeof(video_output_t)));
        ao = static_cast<audio_output_t *>(calloc(1, sizeof(audio_output_t)));
        vr->frame = av_frame_alloc();
        ar->frame = av_frame_alloc();
        vr->stream_index = ar->stream_index = -1;
    }
    ~opened_index()
    {
        for (lavf_stream_reader_t *r : {vr, ar}) {
            lavf_reset_stream_index(r);
            free_extradata_list(&r->extradata);
            av_frame_free(&r->frame);
            if (r->format_ctx)
                close_media_input(&r->format_ctx);
            free(r);
        }
        free_video_output(vo);
        free_audio_output(ao);
        free(src.path);
    }
    opened_index(const opened_index &) = delete;
    opened_index &operator=(const opened_index &) = delete;
};

// Options of an automatic choice of streams, with index files on.
inline lavf_index_options_t default_options(const std::string &path)
{
    lavf_index_options_t opt{};
    opt.path = path.c_str();
    opt.video_stream = -1;
    opt.audio_stream = -1;
    return opt;
}

} // namespace velmo_test
