/*
 * Runs one worker thread that opens a decoder context ahead of need and flushes and frees used
 * ones, so that callers are spared both costs. decoder_reserve_replace hands in the old context
 * and asks for another like the fresh one; decoder_reserve_open takes that one if its codec,
 * thread count and parameters match, else opens its own. Shared state is guarded by one mutex,
 * which the worker releases around the slow libavcodec calls, with `opening` and `flushing`
 * telling other threads what it is busy with.
 */
#include "reader/decoder_reserve.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "reader/decode.h"

namespace {

// The worker's entry (a type of this file only: the thread's state stays out of the
// library's exported symbols).
struct worker_entry_t {
    // Borrowed: decoder_reserve_free joins the thread before deleting the reserve, so the pointer
    // holds for the whole loop.
    decoder_reserve_t *reserve;
    void operator()() const;
};

struct open_request_t {
    AVCodecParameters *par; // owned
    const AVCodec *codec;
    int thread_count;
};

} // namespace

struct decoder_reserve_t {
    std::mutex mutex;
    std::condition_variable wake;   // work queued, or stopping
    std::condition_variable opened; // the prepared context's opening ended
    std::condition_variable flushed; // no retired context holds pictures any more
    bool flushing = false;
    // Contexts the reserve owns, waiting for the worker to flush and free them.
    std::deque<AVCodecContext *> retired;
    bool stopping = false;

    // The prepared context: asked for (`wanted`), being opened (`opening`), then `ready`.
    open_request_t request = {};
    // Stays true once `ready` is set, until the context is taken or forgotten. False while
    // `opening` is true means the result is no longer wanted.
    bool wanted = false;
    bool opening = false;
    AVCodecContext *ready = nullptr;
    uint64_t taken = 0;

    std::thread worker;
};

void worker_entry_t::operator()() const
{
    decoder_reserve_t *r = reserve;
    std::unique_lock<std::mutex> lock(r->mutex);
    for (;;) {
        // Freeing first: the reader waits after its seek until the in-flight pictures are
        // finished and back in its pool (the flush); the tables are freed behind it.
        if (!r->retired.empty()) {
            AVCodecContext *ctx = r->retired.front();
            r->retired.pop_front();
            // The context has already left the queue, so without this flag
            // decoder_reserve_wait_retired would see an empty queue and return while pictures are
            // still held.
            r->flushing = true;
            lock.unlock();
            avcodec_flush_buffers(ctx);
            lock.lock();
            r->flushing = false;
            // With more contexts queued, the last one flushed does the waking.
            if (r->retired.empty())
                r->flushed.notify_all();
            lock.unlock();
            avcodec_free_context(&ctx);
            lock.lock();
            continue;
        }
        // The test of `ready` matters because `wanted` stays true after success: without it the
        // worker would open context after context.
        if (r->wanted && !r->opening && !r->ready) {
            r->opening = true;
            // Copies only the pointer to the parameters, which are read below without the lock. So
            // nobody else may free them while `opening` is true.
            open_request_t q = r->request;
            lock.unlock();
            AVCodecContext *ctx = nullptr;
            if (open_decoder_context(&ctx, q.par, q.codec, q.thread_count, 1) < 0)
                ctx = nullptr;
            lock.lock();
            r->opening = false;
            if (r->wanted && ctx) {
                r->ready = ctx;
            } else {
                // Failed (a take then opens its own), or given up while it opened.
                if (ctx)
                    r->retired.push_back(ctx);
                // Clearing this ends the wait in decoder_reserve_take, which would otherwise last
                // forever after a failed opening.
                r->wanted = false;
                avcodec_parameters_free(&r->request.par);
            }
            r->opened.notify_all();
            continue;
        }
        // Reached only with the retired queue empty, so every context handed in is freed before
        // the thread ends.
        if (r->stopping)
            return;
        // Needs no predicate: the loop tests all conditions again under the lock, which also
        // covers spurious wake-ups.
        r->wake.wait(lock);
    }
}

decoder_reserve_t *decoder_reserve_create()
{
    decoder_reserve_t *r = new (std::nothrow) decoder_reserve_t;
    if (!r)
        return nullptr;
    keep_library_loaded(); // the worker runs this code
    // The thread constructor throws when no thread can be started; the caller then gets null, as
    // when memory runs out.
    try {
        r->worker = std::thread(worker_entry_t{r});
    } catch (const std::system_error &) {
        delete r;
        return nullptr;
    }
    return r;
}

// Drops the prepared context, or the wish for one; the caller holds the lock.
static void forget_prepared(decoder_reserve_t *r)
{
    r->wanted = false;
    if (r->ready) {
        r->retired.push_back(r->ready);
        r->ready = nullptr;
        r->wake.notify_one();
    }
    // During an opening the worker still reads the parameters; it frees them itself on finding
    // `wanted` false.
    if (!r->opening)
        avcodec_parameters_free(&r->request.par);
}

void decoder_reserve_free(decoder_reserve_t **reserve)
{
    decoder_reserve_t *r = *reserve;
    if (!r)
        return;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        forget_prepared(r);
        r->stopping = true;
        r->wake.notify_one();
    }
    // Waits for an opening or flush in progress and for the rest of the queue. The lock must be
    // released by now, as the worker needs it to finish.
    r->worker.join();
    avcodec_parameters_free(&r->request.par);
    delete r;
    *reserve = nullptr;
}

void decoder_reserve_prepare(decoder_reserve_t *r, const AVCodecParameters *par,
                             const AVCodec *codec, int thread_count)
{
    std::unique_lock<std::mutex> lock(r->mutex);
    // A request still being opened keeps its parameters until it ends.
    r->opened.wait(lock, [r] { return !r->opening; });
    forget_prepared(r);
    // The worker reads the parameters after this call has returned, so it gets its own copy. If
    // copying fails, no request is left and the next take returns null at once.
    AVCodecParameters *copy = avcodec_parameters_alloc();
    if (!copy || avcodec_parameters_copy(copy, par) < 0) {
        avcodec_parameters_free(&copy);
        return;
    }
    r->request = {copy, codec, thread_count};
    r->wanted = true;
    r->wake.notify_one();
}

static bool same_bytes(const uint8_t *a, int a_size, const uint8_t *b, int b_size)
{
    // Two empty buffers are equal without memcmp, which must not be given null pointers even for
    // size 0.
    return a_size == b_size && (a_size <= 0 || memcmp(a, b, static_cast<size_t>(a_size)) == 0);
}

// What avcodec_parameters_to_context hands a decoder is the same in both.
static bool same_parameters(const AVCodecParameters *a, const AVCodecParameters *b)
{
    return a->codec_type == b->codec_type && a->codec_id == b->codec_id &&
           a->codec_tag == b->codec_tag &&
           same_bytes(a->extradata, a->extradata_size, b->extradata, b->extradata_size) &&
           a->format == b->format && a->bit_rate == b->bit_rate &&
           a->bits_per_coded_sample == b->bits_per_coded_sample &&
           a->bits_per_raw_sample == b->bits_per_raw_sample && a->profile == b->profile &&
           a->level == b->level && a->width == b->width && a->height == b->height &&
           av_cmp_q(a->sample_aspect_ratio, b->sample_aspect_ratio) == 0 &&
           a->field_order == b->field_order && a->color_range == b->color_range &&
           a->color_primaries == b->color_primaries && a->color_trc == b->color_trc &&
           a->color_space == b->color_space &&
           // Compared as stored: a damaged stream's location lies outside the enumeration.
           memcmp(&a->chroma_location, &b->chroma_location, sizeof a->chroma_location) == 0 &&
           a->video_delay == b->video_delay && av_channel_layout_compare(&a->ch_layout, &b->ch_layout) == 0 &&
           a->sample_rate == b->sample_rate && a->block_align == b->block_align &&
           a->frame_size == b->frame_size && a->initial_padding == b->initial_padding &&
           a->trailing_padding == b->trailing_padding && a->seek_preroll == b->seek_preroll;
}

AVCodecContext *decoder_reserve_take(decoder_reserve_t *r, const AVCodecParameters *par,
                                     const AVCodec *codec, int thread_count)
{
    std::unique_lock<std::mutex> lock(r->mutex);
    if (!r->wanted)
        return nullptr;
    // Blocks until the requested opening has succeeded or failed, even if the context then turns
    // out not to match.
    r->opened.wait(lock, [r] { return !r->opening && (r->ready || !r->wanted); });
    AVCodecContext *ctx = nullptr;
    if (r->ready && r->request.codec == codec && r->request.thread_count == thread_count &&
        same_parameters(r->request.par, par)) {
        ctx = r->ready;
        r->ready = nullptr;
        r->taken++;
    }
    // After a match this only clears the request; after a mismatch it also retires the unused
    // context.
    forget_prepared(r);
    return ctx;
}

uint64_t decoder_reserve_taken(decoder_reserve_t *r)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->taken;
}

void decoder_reserve_retire(decoder_reserve_t *r, AVCodecContext **ctx)
{
    if (!*ctx)
        return;
    std::lock_guard<std::mutex> lock(r->mutex);
    // Ownership passes to the worker, and the caller's pointer is cleared.
    r->retired.push_back(*ctx);
    *ctx = nullptr;
    r->wake.notify_one();
}

void decoder_reserve_wait_retired(decoder_reserve_t *r)
{
    if (!r)
        return;
    std::unique_lock<std::mutex> lock(r->mutex);
    r->flushed.wait(lock, [r] { return r->retired.empty() && !r->flushing; });
}

int decoder_reserve_open(decoder_reserve_t *reserve, AVCodecContext **ctx,
                         const AVCodecParameters *par, const AVCodec *codec, int thread_count)
{
    if (reserve) {
        *ctx = decoder_reserve_take(reserve, par, codec, thread_count);
        if (*ctx)
            return 0;
    }
    return open_decoder_context(ctx, par, codec, thread_count, 1);
}

static bool threaded_video(const AVCodecContext *ctx)
{
    return ctx && ctx->codec_type == AVMEDIA_TYPE_VIDEO && ctx->active_thread_type &&
           ctx->thread_count > 1;
}

void decoder_reserve_replace(decoder_reserve_t **reserve, AVCodecContext **old,
                             const AVCodecContext *fresh, const AVCodecParameters *par,
                             bool own_pictures)
{
    // Read before `*old` is given away and nulled below.
    const bool old_served = own_pictures && threaded_video(*old);
    const bool fresh_served = own_pictures && threaded_video(fresh);
    // The thread is started only at the first replacement where both contexts are threaded video.
    // If that fails, the old context is freed right here.
    if (!*reserve && old_served && fresh_served)
        *reserve = decoder_reserve_create();
    if (*reserve && old_served)
        decoder_reserve_retire(*reserve, old);
    else
        avcodec_free_context(old);
    // Comes after the retirement, so the worker flushes the old context before it starts opening
    // the next.
    if (*reserve && fresh_served)
        decoder_reserve_prepare(*reserve, par, fresh->codec, fresh->thread_count);
}
