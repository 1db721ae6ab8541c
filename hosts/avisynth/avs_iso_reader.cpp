// The ISO-media reader as the AviSynth+ clips reach it.
#include "hosts/avisynth/avs_iso_reader.h"

#include "container/core/box.h"
#include "container/core/isom.h"

// Filled with the reader's functions once the ISO-media reader is built into the plugin.
const avs_iso_reader_calls_t avs_iso_reader = {};

bool avs_iso_reader_available()
{
    const avs_iso_reader_calls_t &c = avs_iso_reader;
    return c.open_source && c.select_track && c.load_descriptions && c.find_and_open_decoder &&
           c.init_config && c.count_pcm_samples && c.read_pcm && c.free_audio_reader &&
           c.open_video_track && c.open_video_decoder && c.setup_video_timing &&
           c.read_video_frame && c.find_first_frame && c.free_video_reader && c.find_timeline;
}

avs_iso_input_t::~avs_iso_input_t()
{
    velmor_close_input_file(file_params);
    if (root)
        isom_box_remove(root);
}

velmor_root_t *avs_iso_open_source(AVFormatContext **format_ctx, const char *source,
                                   avs_iso_input_t *input, const log_sink_t *sink,
                                   uint32_t *track_count, const char *name,
                                   IScriptEnvironment *env)
{
    velmor_movie_params_t movie = {};
    velmor_root_t *root =
        avs_iso_reader.open_source(format_ctx, source, input->file_params, &movie, sink);
    input->root = root;
    if (!root)
        env->ThrowError("%s: failed to open the source file.", name);
    *track_count = movie.number_of_tracks;
    return root;
}

void avs_iso_clear_box_tree(velmor_root_t *root)
{
    if (VELMOR_IS_EXISTING_BOX(root) && VELMOR_IS_EXISTING_BOX(root->file))
        velmor_list_clear(&root->file->children);
}
