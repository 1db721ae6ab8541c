// The libavformat reader's video side: any frame of the indexed list (presentation order,
// 1-based) on request. It keeps the frame output last, decodes forward when the target is
// close, otherwise seeks to the random access point before it, follows the decoder's delay by
// the list positions it tags packets with, and retries at earlier random access points as the
// seek mode allows.
#pragma once

#include <cstdint>

#include "reader/lavf_records.h"
#include "reader/output.h"

// Seek modes (`seek_mode` of the reader).
enum {
    SEEK_MODE_NORMAL = 0,     // retry earlier random access points, then once ignoring errors
    SEEK_MODE_UNSAFE = 1,     // decode errors after a seek are ignored; retries as normal
    SEEK_MODE_AGGRESSIVE = 2, // a failed decode fails the request at once
};

// Opens `path` again for decoding into the reader's format context (or takes the one an index
// pass left there) and opens the stream's decoder. 0, or -1 after releasing the reader's lists
// and closing the format context.
int lavf_open_for_decoding(const char *path, lavf_stream_reader_t *vr, int thread_count);

// The frame rate the host shows: the constant rate when mapping to one, else measured from the
// index, else the stream's average rate.
void lavf_frame_rate(const lavf_source_t *src, const lavf_stream_reader_t *vr,
                     const video_output_t *vo, uint64_t *num, uint64_t *den);

// Decodes from the start until the first picture comes out; frames before it are answered with
// it later. Also sets the seek flags. 0, or -1.
int lavf_find_first_frame(lavf_stream_reader_t *vr);

// List position `n` (clamped to the list) into `frame`. 0, or -1.
int lavf_decode_frame(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t n);

// The timestamp `av_seek_frame` is given for the frame of decode number `g`.
int64_t lavf_seek_timestamp(const lavf_stream_reader_t *vr, uint32_t g);

// Positions the demuxer at random access point `g` and decodes until list position `n` or the
// decoder's delay past it; with `drain` (and frame threads) up to `n`'s own packet, then drains
// the decoder (`decoder_drained`: the frame holds `n`). Returns the next decode number, or 0
// when the seek failed.
uint32_t lavf_seek_video(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t n, uint32_t g,
                         int64_t seek_timestamp, int ignore_errors, int drain);

// Reads and decodes the stream's next packet as decode number `*number` (from random access
// point `g`), correcting a demuxer that landed early. `*got_picture` tells whether a picture
// came into `frame`; `*packet_tag` receives the list position the packet was tagged with.
// 0, 1 at end of input, -1 on a decode error, -2 when the landing frame is lost.
int lavf_decode_packet(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t *number, uint32_t g,
                       int *got_picture, int64_t *packet_tag);

// Decodes forward from decode number `i` until `frame` holds list position `n`. 0, or -1.
int lavf_decode_to_target(lavf_stream_reader_t *vr, AVFrame *frame, uint32_t i, uint32_t n,
                          uint32_t g);

// Makes `frame` a reference to the held frame (nothing when it is the held frame).
int lavf_reuse_held_frame(lavf_stream_reader_t *vr, AVFrame *frame);

// Which field of list position `n` comes first in `frame`: 1 top, 2 bottom, 0 unknown.
int lavf_field_order(const lavf_stream_reader_t *vr, const AVFrame *frame, uint32_t n);

// Everything the video reader owns, and the record; null is ignored.
void lavf_free_video_reader(lavf_stream_reader_t *vr);
