// VapourSynth picture output: the output format chosen for the decoded pixel format (or the
// one the user named), black background frames, the picture writers, direct rendering into
// host frames and the frame properties.
#pragma once

#include "hosts/vapoursynth/vapoursynth_api.h"
#include "reader/output.h"

#include <cstdint>

struct vs_video_output_t;
struct vs_frame_maker_t;

typedef void (*vs_black_fill_func)(VSFrameRef *frame, const VSAPI *vsapi);
typedef void (*vs_write_picture_func)(video_output_t *vo, const AVFrame *picture,
                                      const int32_t *component_order, VSFrameRef *frame,
                                      VSFrameContext *frame_ctx, const VSAPI *vsapi);

// Hung on video_output_t as `host_output`; released by vs_free_video_output().
struct vs_video_output_t {
    int32_t variable_info;            // 1: every picture gets a frame of its own size
    int32_t direct_rendering;         // 1 while the decoder draws into host frames
    const int32_t *component_order;   // row of the current output pixel format (four entries)
    int32_t output_preset;            // VSPresetFormat of the output; 0 = none chosen yet
    VSFrameRef *background_frame;     // black frame of the clip's format (fixed mode only)
    vs_black_fill_func make_black_background;
    vs_write_picture_func write_picture;
    VSFrameContext *frame_ctx;        // of the current request; null during creation
    VSCore *core;                     // of the current call
    const VSAPI *vsapi;               // of the current call
    // A reference to the directly rendered picture last handed to the host, kept until the
    // next frame is made: the reader then sees the picture shared and never writes into it
    // (a field copy in place would change a frame the host already holds).
    AVBufferRef *delivered_picture;
    vs_frame_maker_t *frame_maker;    // makes the frames of the requests; owned (may be null)
};

// A host frame the decoder draws into; freed with the last plane buffer of its picture.
struct vs_dr_holder_t {
    VSFrameRef *frame;
    const VSAPI *vsapi;
};

// Preset of a "format" argument (case-insensitive); 0 for none or an unknown name.
int vs_preset_from_name(const char *name);

// Component-order row of an output pixel format: for planar formats the host plane that
// receives converter plane K; for packed RGB the offsets of R, G, B and the fourth component.
const int32_t *vs_component_order(enum AVPixelFormat pix_fmt);

// Chooses preset, output pixel format, component order, black fill and writer for a decoded
// pixel format. 0, or -1 (with *output_pixel_format = AV_PIX_FMT_NONE when there is no format).
int vs_choose_conversion(vs_video_output_t *host, enum AVPixelFormat decoded_pix_fmt,
                         enum AVPixelFormat *output_pixel_format);

// Output set-up for the decoder context: conversion, direct rendering, the output stage, the
// clip's format and size and the black background. 0, or -1 with the error on `out`. The
// host record's `core` and `vsapi` must be set.
int vs_setup_video_output(video_output_t *vo, AVCodecContext *ctx, VSVideoInfo *vi, VSMap *out,
                          int width, int height);

// The host frame for a decoded picture (the frame the decoder drew into, or a new one written
// through the converter); null on failure, with an error on the request when one is known.
VSFrameRef *vs_make_frame(video_output_t *vo, AVFrame *picture);

// The destination frame for a picture of `pix_fmt` (after the full-range mapping), choosing
// the conversion again first when `format_changed`: variable mode makes a frame of `width` x
// `height`; fixed mode copies the background or, when the caller will write every pixel
// (`written_whole`), makes a new frame of the background's format and size. Returns -1 when no
// conversion fits; otherwise 0 with the frame (null when allocation failed) in *frame.
int vs_alloc_output_frame(video_output_t *vo, enum AVPixelFormat pix_fmt, int width, int height,
                          int format_changed, int written_whole, VSFrameRef **frame);

// get_buffer2 for direct rendering; the decoder context's `opaque` is the video_output_t.
int vs_get_buffer(AVCodecContext *ctx, AVFrame *picture, int flags);

// "_SARNum", "_SARDen" (the picture's aspect ratio, else the container's `stream_sar` when the
// picture states none), "_DurationNum", "_DurationDen", the colour properties (not on RGB
// frames), "_PictType" and "_FieldBased".
void vs_set_frame_props(const AVFrame *picture, AVRational stream_sar, int64_t duration_num,
                        int64_t duration_den, VSFrameRef *frame, const VSAPI *vsapi);

// Stores the call's context in the output's host record (`frame_ctx` null during creation):
// the writers and direct rendering use it until the next call.
void vs_set_call_context(video_output_t *vo, VSFrameContext *frame_ctx, VSCore *core,
                         const VSAPI *vsapi);

// free_host_output of the output state: the frame maker, the delivered picture's reference,
// the background frame, then the record.
void vs_free_video_output(void *host_output);
