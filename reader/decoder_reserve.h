// Decoder contexts opened and freed off the request path. Every seek reopens the decoder; for a
// frame-threaded decoder that costs about a fifth of a random request: the new context starts
// its threads, and the old one first finishes the pictures still in flight before it joins its
// own. A reserve opens the next context in the background while the current one decodes, and
// frees the retired ones behind the requests, on one thread of its own. A seek hands the fresh
// context its first few packets, then waits until the retired ones have finished their pictures
// in flight and given them back before it sends more: two threaded decoders' pictures and
// tables side by side would make the reader's peak memory hold both.
#pragma once

#include "reader/ffcompat.h"

struct decoder_reserve_t;

// Null when no thread can be started (callers then open and free contexts themselves). The
// library stays loaded from then on (keep_library_loaded).
decoder_reserve_t *decoder_reserve_create();

// Waits for the work under way, frees the context held ready and the reserve; clears `*reserve`.
void decoder_reserve_free(decoder_reserve_t **reserve);

// Opens, in the background, the context open_decoder_context(par, codec, thread_count) makes,
// from a copy of `par`. A context prepared before and not taken is freed.
void decoder_reserve_prepare(decoder_reserve_t *reserve, const AVCodecParameters *par,
                             const AVCodec *codec, int thread_count);

// The prepared context when it was prepared with `codec`, `thread_count` and parameters equal
// to `par` (waiting for its opening to end); null when there is none, it differs (it is freed)
// or its opening failed.
AVCodecContext *decoder_reserve_take(decoder_reserve_t *reserve, const AVCodecParameters *par,
                                     const AVCodec *codec, int thread_count);

// How many prepared contexts were taken so far.
uint64_t decoder_reserve_taken(decoder_reserve_t *reserve);

// Frees `*ctx` in the background; clears `*ctx`.
void decoder_reserve_retire(decoder_reserve_t *reserve, AVCodecContext **ctx);

// Waits until every retired context holds no picture any more (each is flushed; its pictures
// are back in the reader's pool, its tables freed behind), so that a fresh context does not
// fill its threads beside the one it replaced. Null: returns.
void decoder_reserve_wait_retired(decoder_reserve_t *reserve);

// Packets a seek sends the fresh context before it waits for the retired ones: they decode while
// the retired contexts finish (each more adds about a picture and a thread's tables to the peak;
// 1080p H.264 random access: 4 take about 4 % off the time for 8 % more memory than 1).
const uint32_t PACKETS_BEFORE_RETIRED_WAIT = 4;

// Reopening through a reserve. The context open_decoder_context(par, codec, thread_count) makes,
// taken from `reserve` (may be null) when it holds one prepared alike. Returns as
// open_decoder_context.
int decoder_reserve_open(decoder_reserve_t *reserve, AVCodecContext **ctx,
                         const AVCodecParameters *par, const AVCodec *codec, int thread_count);

// After `fresh` was opened from `par` in place of `*old`: frees `*old` (clearing it) and
// prepares the next context. Only threaded video decoders that draw into pictures of their own
// or of the reader (`own_pictures`: no host callback can then run on the reserve's thread) are
// freed and prepared by the reserve; it is made at the second such reopen (the first one only
// starts the decoding, seeking begins with the second).
void decoder_reserve_replace(decoder_reserve_t **reserve, AVCodecContext **old,
                             const AVCodecContext *fresh, const AVCodecParameters *par,
                             bool own_pictures);
