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

void avs_iso_require_reader(const char *name, const char *alternative, IScriptEnvironment *env)
{
    if (!avs_iso_reader_available())
        env->ThrowError("%s: the ISO-media reader is not available in this build; use %s.", name,
                        alternative);
}

avs_iso_input_t::~avs_iso_input_t()
{
    velmor_close_input_file(file_params);
    if (root)
        isom_box_remove(root);
}

velmor_root_t *avs_iso_open_source(owned_ptr<AVFormatContext> *format_ctx, const char *source,
                                   avs_iso_input_t *input, const log_sink_t *sink, int track,
                                   const char *name, IScriptEnvironment *env)
{
    velmor_movie_params_t movie = {};
    AVFormatContext *ctx = nullptr;
    velmor_root_t *root =
        avs_iso_reader.open_source(&ctx, source, input->file_params, &movie, sink);
    format_ctx->reset(ctx); // owned before anything below can raise
    input->root = root;
    if (!root)
        env->ThrowError("%s: failed to open the source file.", name);
    // Compared as unsigned: a negative track fails here.
    if (track != 0 && static_cast<uint32_t>(track) > movie.number_of_tracks)
        env->ThrowError("%s: the number of tracks equals %u.", name, movie.number_of_tracks);
    return root;
}

void avs_iso_clear_box_tree(velmor_root_t *root)
{
    if (VELMOR_IS_EXISTING_BOX(root) && VELMOR_IS_EXISTING_BOX(root->file))
        velmor_list_clear(&root->file->children);
}
