// Operations both libavformat stream readers (video and audio) share, below them: reading the
// stream's packets, the extradata variant of a listed frame, reopening the decoder, and
// switching it to another extradata variant of the same stream.
#pragma once

#include <cstdint>

#include "reader/lavf_records.h"

// Releases `packet` and reads until a packet of `stream_index` comes. 0, or 1 at end of input
// (or any read error) with the packet left empty.
int lavf_read_stream_packet(AVFormatContext *format_ctx, int stream_index, AVPacket *packet);

// The extradata variant of frame `n` of the reader's video or audio list; -1 outside the list.
int lavf_entry_variant(const lavf_stream_reader_t *r, uint32_t n, bool video);

// Reopens the reader's decoder (video or audio) from the stream's codec parameters, keeping the
// host's buffer callback and private pointer. On failure flushes the old one and sets the sticky
// error. `delay_count` becomes 0.
void lavf_reset_decoder(lavf_stream_reader_t *r);

// Learns the stream's parameters from the packets of the current variant from frame `start` on
// (video seeks there by `seek_timestamp`) until the decoder context knows them. Frees `frame`.
typedef void (*lavf_learn_params_func)(lavf_stream_reader_t *r, uint32_t start,
                                       int64_t seek_timestamp, AVFrame *frame);

// Reopens the decoder with extradata variant `variant`, learning the stream's parameters through
// `learn`, the step of the reader (video or audio) that switches. Failures set the sticky error.
void lavf_switch_extradata(lavf_stream_reader_t *r, uint32_t start, int variant,
                           int64_t seek_timestamp, lavf_learn_params_func learn);
