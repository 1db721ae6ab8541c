/*
 * Hands each frame request to a single worker thread and blocks the caller until the frame is
 * made. run_job posts a pointer to a job on the caller's stack, the worker fills in its result and
 * clears the pointer, and that clearing is what lets the caller go on. With no maker the same
 * make_frame runs directly on the calling thread.
 */
#include "hosts/vapoursynth/vs_frame_maker.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "reader/decode.h"

// What one call asks for: a new frame (`source` null) or a copy of `source`.
struct vs_frame_job_t {
    const VSFormat *format;
    int width;
    int height;
    const VSFrameRef *source;
    VSCore *core;
    const VSAPI *vsapi;
    // Written by the worker without the lock; the caller reads it only after seeing `job` cleared
    // under the mutex.
    VSFrameRef *result;
};

namespace {

// The thread's entry (a type of this file only: the thread's state stays out of the library's
// exported symbols).
struct maker_entry_t {
    vs_frame_maker_t *maker;
    void operator()() const;
};

VSFrameRef *make_frame(const vs_frame_job_t &job)
{
    const VSAPI *vsapi = job.vsapi;
    if (!job.source)
        return vsapi->newVideoFrame(job.format, job.width, job.height, nullptr, job.core);
    VSFrameRef *frame = vsapi->copyFrame(job.source, job.core);
    const VSFormat *format = frame ? vsapi->getFrameFormat(frame) : nullptr;
    // Asking for a write pointer forces the copy of each shared plane here, on this thread;
    // otherwise the first writer's thread would allocate it. A failed copyFrame skips the loop and
    // returns null.
    for (int p = 0; format && p < format->numPlanes; p++)
        vsapi->getWritePtr(frame, p);
    return frame;
}

} // namespace

struct vs_frame_maker_t {
    // Taken before `mutex` and held for the whole job.
    std::mutex callers; // one job at a time
    std::mutex mutex;
    std::condition_variable wake; // a job, or stopping
    std::condition_variable done; // the job's frame is made
    // Guarded by `mutex`, like `stopping`; non-null from posting until the frame is made.
    vs_frame_job_t *job = nullptr;
    bool stopping = false;
    std::thread worker;
};

void maker_entry_t::operator()() const
{
    vs_frame_maker_t *m = maker;
    std::unique_lock<std::mutex> lock(m->mutex);
    for (;;) {
        m->wake.wait(lock, [m] { return m->job || m->stopping; });
        // A posted job is served before a stop is obeyed.
        if (!m->job)
            return;
        vs_frame_job_t *job = m->job;
        // The host call runs unlocked, so `mutex` is held only for brief state changes.
        lock.unlock();
        job->result = make_frame(*job);
        lock.lock();
        m->job = nullptr;
        m->done.notify_all();
    }
}

vs_frame_maker_t *vs_frame_maker_create()
{
    vs_frame_maker_t *m = new (std::nothrow) vs_frame_maker_t;
    if (!m)
        return nullptr;
    keep_library_loaded(); // the thread runs this code
    try {
        m->worker = std::thread(maker_entry_t{m});
    } catch (const std::system_error &) {
        delete m;
        return nullptr;
    }
    return m;
}

void vs_frame_maker_free(vs_frame_maker_t **maker)
{
    vs_frame_maker_t *m = *maker;
    if (!m)
        return;
    {
        // Setting the flag under the lock keeps the wake-up from falling between the worker's test
        // and its wait. The lock is dropped before the join because the worker needs it to leave.
        std::lock_guard<std::mutex> lock(m->mutex);
        m->stopping = true;
        m->wake.notify_one();
    }
    m->worker.join();
    delete m;
    *maker = nullptr;
}

static VSFrameRef *run_job(vs_frame_maker_t *m, vs_frame_job_t &job)
{
    if (!m)
        return make_frame(job);
    // Without this turn a second caller could overwrite `job` while the first still waits.
    std::lock_guard<std::mutex> turn(m->callers);
    std::unique_lock<std::mutex> lock(m->mutex);
    m->job = &job;
    m->wake.notify_one();
    m->done.wait(lock, [m] { return !m->job; });
    return job.result;
}

VSFrameRef *vs_frame_maker_new(vs_frame_maker_t *maker, const VSFormat *format, int width,
                               int height, VSCore *core, const VSAPI *vsapi)
{
    vs_frame_job_t job = {format, width, height, nullptr, core, vsapi, nullptr};
    return run_job(maker, job);
}

VSFrameRef *vs_frame_maker_copy(vs_frame_maker_t *maker, const VSFrameRef *source, VSCore *core,
                                const VSAPI *vsapi)
{
    vs_frame_job_t job = {nullptr, 0, 0, source, core, vsapi, nullptr};
    return run_job(maker, job);
}
