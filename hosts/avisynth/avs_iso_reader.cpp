// The ISO-media reader as the AviSynth+ clips reach it.
#include "hosts/avisynth/avs_iso_reader.h"

#include "container/core/box/box.h"
#include "container/core/movie/isom.h"

// Filled by position, so the order must follow the members of avs_iso_reader_calls_t. The compiler
// catches a swap only where the two signatures differ.
const avs_iso_reader_calls_t avs_iso_reader = {
    iso_open_source,
    iso_select_track,
    iso_load_descriptions,
    iso_find_track_stream,
    iso_find_and_open_decoder,
    iso_init_config,
    iso_count_pcm_samples,
    iso_read_pcm,
    iso_free_audio_reader,
    iso_open_video_track,
    iso_open_video_decoder,
    iso_setup_video_timing,
    iso_read_video_frame,
    iso_find_first_frame,
    iso_free_video_reader,
    isom_find_timeline,
};

bool avs_iso_reader_available(avs_iso_side_t side)
{
    const avs_iso_reader_calls_t &c = avs_iso_reader;
    const bool shared = c.open_source && c.select_track && c.load_descriptions &&
                        c.find_track_stream &&
                        c.find_and_open_decoder && c.init_config && c.find_timeline;
    if (side == AVS_ISO_AUDIO)
        return shared && c.count_pcm_samples && c.read_pcm && c.free_audio_reader;
    return shared && c.open_video_track && c.open_video_decoder && c.setup_video_timing &&
           c.read_video_frame && c.find_first_frame && c.free_video_reader;
}

void avs_iso_require_reader(avs_iso_side_t side, const char *name, const char *alternative,
                            IScriptEnvironment *env)
{
    if (!avs_iso_reader_available(side))
        env->ThrowError("%s: the ISO-media reader is not available in this build; use %s.", name,
                        alternative);
}

avs_iso_input_t::~avs_iso_input_t()
{
    // This also runs when the clip's constructor raised before anything was opened; file_params is
    // then still zero-filled and `root` null.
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
    // Stored before the checks below, so that the destructor of `input` removes the ROOT when one
    // of them raises. The pointer returned at the end is a second, non-owning one.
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
    // This empties the file's list of children; the ROOT and the file record stay, and
    // ~avs_iso_input_t removes the ROOT later. Set-up steps that look up boxes therefore belong
    // before this call, which the video clip makes last in its constructor.
    if (VELMOR_IS_EXISTING_BOX(root) && VELMOR_IS_EXISTING_BOX(root->file))
        velmor_list_clear(&root->file->children);
}
