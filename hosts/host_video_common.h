// What the AviSynth+ and VapourSynth video outputs share: the decoder's direct-rendering
// capability, the lookup in a host's list of formats it lets the decoder draw into, and the
// plane buffers that wrap a host frame for the decoder.
#pragma once

#include "reader/output.h"

#include <cstddef>

// 1 when the decoder of `ctx` can draw into buffers it is given (AV_CODEC_CAP_DR1).
int host_decoder_has_dr1(const AVCodecContext *ctx);

// 1 when `pix_fmt` is one of the `count` formats of `formats`.
int host_pixel_format_listed(enum AVPixelFormat pix_fmt, const enum AVPixelFormat *formats,
                             size_t count);

// Frees a held host frame: the `opaque` of host_wrap_planes.
typedef void (*host_release_func)(void *held, uint8_t *unused);

// Makes `picture` draw into the `planes` planes of a host frame (each `data`, `linesize` and
// `size` in bytes), keeping the frame `held` until the last plane buffer is released, and
// sets the picture's `opaque` to `held`. 0; on failure AVERROR(ENOMEM) with `picture`
// unreferenced and `held` released through `release`.
int host_wrap_planes(AVFrame *picture, void *held, host_release_func release, int planes,
                     uint8_t *const data[], const int linesize[], const size_t size[]);
