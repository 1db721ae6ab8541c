// The calls the ISO-media clips make into the ISO-media reader and the track timelines, and
// the parts of those clips that both share.
#pragma once

#include "container/core/file.h"
#include "container/core/timeline/timeline.h"
#include "hosts/avisynth/avisynth_api.h"
#include "hosts/avisynth/avs_clips.h"
#include "isoreader/iso_reader.h"

#include <cstdlib>

// Null members: the reader is not part of this build, and the ISO-media clips refuse to open.
struct avs_iso_reader_calls_t {
    decltype(&iso_open_source) open_source;
    decltype(&iso_select_track) select_track;
    decltype(&iso_load_descriptions) load_descriptions;
    decltype(&iso_find_track_stream) find_track_stream;
    decltype(&iso_find_and_open_decoder) find_and_open_decoder;
    decltype(&iso_init_config) init_config;
    decltype(&iso_count_pcm_samples) count_pcm_samples;
    decltype(&iso_read_pcm) read_pcm;
    decltype(&iso_free_audio_reader) free_audio_reader;
    decltype(&iso_open_video_track) open_video_track;
    decltype(&iso_open_video_decoder) open_video_decoder;
    decltype(&iso_setup_video_timing) setup_video_timing;
    decltype(&iso_read_video_frame) read_video_frame;
    decltype(&iso_find_first_frame) find_first_frame;
    decltype(&iso_free_video_reader) free_video_reader;
    decltype(&isom_find_timeline) find_timeline;
};

extern const avs_iso_reader_calls_t avs_iso_reader;

// Which clip asks: each needs the shared calls and those of its own side.
enum avs_iso_side_t { AVS_ISO_AUDIO, AVS_ISO_VIDEO };

// True when every call the side needs is present.
bool avs_iso_reader_available(avs_iso_side_t side);

// Raises "<name>: the ISO-media reader is not available ..." (pointing at `alternative`) when
// a call the side needs is missing.
void avs_iso_require_reader(avs_iso_side_t side, const char *name, const char *alternative,
                            IScriptEnvironment *env);

// Releases an ISO reader record with what the clip hung on it (the preferred-decoder list):
// through the reader's own free once the reader is built in, else its frame and the record.
template <typename R> void avs_iso_free_reader(R *reader, void (*reader_free)(R *))
{
    free(reader->config.preferred_decoders);
    reader->config.preferred_decoders = nullptr;
    if (reader_free) {
        reader_free(reader);
        return;
    }
    av_frame_free(&reader->frame);
    free(reader);
}

// The input file and the ROOT of an ISO-media clip. Declared after the clip's reader and
// output states, it goes first: the file is closed, then the ROOT removed, also when
// construction stops half-way.
struct avs_iso_input_t {
    velmor_file_param_t *file_params;
    velmor_root_t *root = nullptr;

    explicit avs_iso_input_t(velmor_file_param_t *params) : file_params(params) {}
    ~avs_iso_input_t();
    avs_iso_input_t(const avs_iso_input_t &) = delete;
    avs_iso_input_t &operator=(const avs_iso_input_t &) = delete;
};

// Opens `source` with the ISO-media reader into the clip's members and checks that a track
// number other than 0 is one of the movie's. A failure is raised through `sink` (or with
// "<name>: ..." when the sink did not raise it).
velmor_root_t *avs_iso_open_source(owned_ptr<AVFormatContext> *format_ctx, const char *source,
                                   avs_iso_input_t *input, const log_sink_t *sink, int track,
                                   const char *name, IScriptEnvironment *env);

// Only the file record, its byte stream and the track timelines stay after set-up.
void avs_iso_clear_box_tree(velmor_root_t *root);
