// AviSynth+ video output: the choice of the host pixel type, black backgrounds, the picture
// writers and direct rendering into host frames.
#pragma once

#include "hosts/avisynth/avisynth_api.h"
#include "reader/output.h"

// Hung on video_output_t as `host_output`; allocated zero-filled, released by
// avs_free_video_output.
struct avs_video_output_t {
    void (*make_black_background)(PVideoFrame &frame, int bit_depth_minus_8);
    // Rows written, or -1.
    int (*write_picture)(video_output_t *vo, const AVFrame *picture, PVideoFrame &dst);
    IScriptEnvironment *env;
    VideoInfo *vi;
    int32_t bit_depth_minus_8;
    // A reference to the directly rendered picture last handed to the host, kept until the
    // next frame is made: the reader then sees the picture shared and never writes into it
    // (a field copy in place would change a frame the host already holds).
    AVBufferRef *delivered_picture;
};

// The pixel format of a "format" name (case ignored); AV_PIX_FMT_NONE for none or an unknown name.
enum AVPixelFormat avs_pixel_format_from_name(const char *name);

// Chooses the output format, the clip's pixel type (in the record's `vi`), the black fill and
// the writer, decides direct rendering and sets up the output stage; `vi` gets the output
// size. `pixel_format` AV_PIX_FMT_NONE chooses from the decoder's format. An output without a
// writer raises "<name>: <format> is not supported".
void avs_setup_video_output(video_output_t *vo, AVCodecContext *ctx, const char *name,
                            int direct_rendering, enum AVPixelFormat pixel_format, int width,
                            int height);

// Makes `dst` show `picture`: the host frame the decoder drew into, or a new frame written
// through the converter. The writer's result (0 for a directly rendered picture), negative on
// failure.
int avs_make_frame(video_output_t *vo, AVFrame *picture, PVideoFrame &dst, IScriptEnvironment *env);

// get_buffer2 for direct rendering: the decoder draws into a host frame.
int avs_get_buffer(AVCodecContext *ctx, AVFrame *picture, int flags);

void avs_free_video_output(void *host_output);
