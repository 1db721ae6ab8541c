// Two ways the libavformat video reader presents a stream differently from its coded frames:
// repeat control, which weaves each output frame from the fields of one or two source frames
// named by the order list (with a two-frame cache for frames that neighbours share), and the
// mapping of constant-rate output numbers to the source frame shown at that time.
#pragma once

#include <cstdint>

#include "reader/lavf_records.h"
#include "reader/log_sink.h"
#include "reader/output.h"

// `dst` becomes a new reference to `src`, with its own interlacing flags. 0, or -1.
int reference_video_frame(const log_sink_t *sink, AVFrame *dst, const AVFrame *src);

// Copies field `parity` (0 top, 1 bottom) of `src` into `dst`; a destination it may not write
// into becomes a private copy of `src` first. Marks `dst` interlaced. 0, or -1.
int copy_field(const log_sink_t *sink, AVFrame *dst, const AVFrame *src, int parity);

// Output frame `position` (1..order_count) into the reader's `frame`. 0, or -1. A whole
// source frame keeps its interlacing flags; one woven from two is interlaced, its first field
// the one of the lower-numbered frame.
int lavf_output_repeat_frame(lavf_stream_reader_t *vr, video_output_t *vo, uint32_t position);

// The source frame shown at the time of constant-rate output frame `n` (from 1); 0 when no
// source frame lies at or before that time.
uint32_t lavf_map_cfr_frame(lavf_stream_reader_t *vr, video_output_t *vo, uint32_t n);
