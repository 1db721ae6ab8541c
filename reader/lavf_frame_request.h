// The entry of a video frame request of the libavformat reader: the constant-rate mapping and
// repeat control when the output asks for them, else the frame itself; then the converter is
// kept current. It sits above repeat control, which sits above frame decoding.
#pragma once

#include <cstdint>

#include "reader/lavf_records.h"
#include "reader/output.h"

// Output frame `n` (from 1) into the reader's `frame` with the converter kept current.
// 0: decoded; 1: the frame already held; negative: failed.
int lavf_read_video_frame(lavf_stream_reader_t *vr, video_output_t *vo, uint32_t n);
