// The stages of the ISO-media reader's video path that the request code and the timing share.
#pragma once

#include "isoreader/iso_reader.h"
#include "reader/decode.h"

// The source frame shown at output frame n of the constant rate; 0 on failure.
uint32_t iso_map_cfr_frame(iso_video_reader_t *reader, video_output_t *vo, uint32_t n);

// Decodes presentation frame n into `frame`. 0, or -1.
int iso_decode_frame(iso_video_reader_t *reader, AVFrame *frame, uint32_t n);

// Sends sample i and receives at most one frame. 0, 1 (no such sample), 2 (a description
// change is queued) or -1.
int iso_decode_sample(iso_video_reader_t *reader, AVFrame *frame, int *got_frame, uint32_t i);

// Where decoding starts for presentation frame n (or at or before decode number `hint` when
// non-zero). 1 when the start is a roll-recovery point, else 0.
int iso_find_random_access_point(iso_video_reader_t *reader, uint32_t n, uint32_t hint,
                                 uint32_t *start);

// Resets (or reconfigures) the decoder and decodes from `start` up to n plus the delay; with
// `drain` (where the target is known, see target_drain_sample) up to n's own sample, then draws
// n out at once: H.264 is pushed through and goes on, other decoders are drained
// (`decoder_drained`). The next sample to decode, or 0 on failure.
uint32_t iso_seek_video(iso_video_reader_t *reader, AVFrame *frame, uint32_t n, uint32_t start,
                        int ignore_errors, bool drain);
