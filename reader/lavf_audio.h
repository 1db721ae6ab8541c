// The libavformat reader's audio side: sample-exact requests at the output rate turned into
// seeks, packet reads and decoder calls, continuing without a seek where the previous request
// ended.
#pragma once

#include <cstdint>

#include "reader/lavf_records.h"
#include "reader/output.h"

// A zero-filled audio reader with its `frame` allocated; null when memory runs out.
lavf_stream_reader_t *lavf_alloc_audio_reader(void);

// Everything the audio reader owns, and the record; null is ignored.
void lavf_free_audio_reader(lavf_stream_reader_t *ar);

// Writes `count` sample frames from output position `start` (both at the output rate) into
// `buffer`; positions before 0 are silence. Returns the sample frames written (0 with the
// sticky error set, or for a count of 0 or less).
int64_t lavf_read_pcm(lavf_stream_reader_t *ar, audio_output_t *ao, void *buffer, int64_t start,
                      int64_t count);

// Output samples of the indexed frames at `output_sample_rate`: runs of one rate resampled
// as a whole, as the resampler gives them (its tail included). A frame rate of 0 or less is the
// decoder's.
uint64_t lavf_count_output_samples(const lavf_stream_reader_t *ar, int output_sample_rate);

// The frame to start decoding at for output position `position` at `output_sample_rate`:
// where the resampler keeps its phase (on both sample grids, some way before the position),
// moved back for a lossy codec so that its decoder warms up. `*skip` receives the decoded
// samples (at the frame's own rate) to drop before the resampler, `*discard` (may be null) the
// resampled samples to drop after it. Frame count + 1 past the end.
uint32_t lavf_find_audio_start_frame(lavf_stream_reader_t *ar, int output_sample_rate,
                                     uint64_t position, uint64_t *skip, uint64_t *discard);

// Decodes the stream's first packet on a freshly opened decoder, as every positioning does, and
// makes the first frame's length what comes out: the index may have it from a decode that
// dropped the encoder's priming, or from a parser that counts samples the decoder never gives.
// A decoder that gives nothing at all for it is marked as one that swallows its first packet.
// The last frame likewise, where its packet alone gives fewer samples (cut short). Leaves the
// decoder drained: the next request positions anew.
void lavf_learn_edge_audio_frames(lavf_stream_reader_t *ar);

// 0 when `n` is past the frame count, 1 for 0; else the nearest key frame at or before `n`,
// or 1 when there is none.
uint32_t lavf_audio_rap_at_or_before(const lavf_stream_reader_t *ar, uint32_t n);

// Seeks to start frame `k` (0: the key frame at or before `n`) and reads up to frame `n`,
// identifying the landing packet and retrying at earlier key frames; a demuxer that cannot
// seek, or loses its way from the first frame, is read from the start of its data. For codecs
// that start only at sync points the landing's frame is told by the packets after it. With
// `preroll` the packets before `n` are decoded into it. `packet` ends holding frame n's packet
// (empty at end of input). Returns the start frame, or 0 when none exists.
uint32_t lavf_seek_audio(lavf_stream_reader_t *ar, uint32_t n, uint32_t k, AVPacket *packet,
                         AVFrame *preroll);

// Feeds the whole packet to the decoder, receiving into `frame` as it goes; the packet's data
// pointer and size follow what the decoder took.
void decode_audio_packet(AVCodecContext *ctx, AVPacket *packet, AVFrame *frame);

// Decodes the packets of the current variant from frame `start` on until the decoder context
// knows its rate, sample format and channel layout. Frees `frame`. Returns 0.
int lavf_probe_audio_params(lavf_stream_reader_t *ar, uint32_t start, AVFrame *frame);
