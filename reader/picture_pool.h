// Picture buffers that outlive the decoder contexts drawing into them. The readers reopen
// their decoder at every seek, and libavcodec's own allocator gives each new context an empty
// pool of its own: every picture after a seek is then fresh memory that the system maps and
// zeroes page by page, on the path of the request. A reader's pictures come from one pool
// instead, which the pictures of retired contexts return to and the next context draws from.
#pragma once

#include "reader/ffcompat.h"

struct picture_pool_t;

// Null when memory runs out (the reader then keeps libavcodec's allocator).
picture_pool_t *picture_pool_create();

// Frees the record and clears `*pool`; buffers still held by pictures are freed with the last
// of them. Every decoder context using the pool must be freed first.
void picture_pool_free(picture_pool_t **pool);

// Makes the video decoder `ctx` draw from `pool` (its get_buffer2 and opaque), from its frame
// threads themselves.
void picture_pool_install(picture_pool_t *pool, AVCodecContext *ctx);

// get_buffer2 of an installed pool: the layout libavcodec's own allocator gives (the sizes of
// avcodec_align_dimensions2, line sizes aligned as it aligns them, the same padding). Anything
// that allocator would not lay out the same way goes to it: hardware frames, decoders without
// AV_CODEC_CAP_DR1, a picture format other than the context's. Safe on any thread.
int picture_pool_get_buffer(AVCodecContext *ctx, AVFrame *frame, int flags);
