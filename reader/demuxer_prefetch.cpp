/*
 * Runs a file's opening and stream probing on a worker thread and hands the result over through a
 * heap record. The worker writes only the record's context pointer, and the taking side reads it
 * only after joining, so no lock is needed. Each started record must be taken or cancelled once,
 * which frees it.
 */
#include "reader/demuxer_prefetch.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "reader/media_input.h"


struct demuxer_prefetch_t {
    char *path = nullptr; // owned
    AVFormatContext *format_ctx = nullptr;
    std::thread worker;
};

namespace {

// The thread's entry (a type of this file only: the thread's state stays out of the library's
// exported symbols).
struct prefetch_entry_t {
    demuxer_prefetch_t *prefetch;
    void operator()() const
    {
        AVFormatContext *fmt = nullptr;
        if (open_media_input(&fmt, prefetch->path) < 0)
            return;
        if (avformat_find_stream_info(fmt, nullptr) < 0) {
            close_media_input(&fmt);
            return;
        }
        // Published only after both calls succeed; on failure the field stays null, which the
        // taker returns.
        prefetch->format_ctx = fmt;
    }
};

} // namespace

demuxer_prefetch_t *demuxer_prefetch_start(const char *path)
{
    if (!path)
        return nullptr;
    demuxer_prefetch_t *p = new (std::nothrow) demuxer_prefetch_t;
    if (!p)
        return nullptr;
    const size_t len = strlen(path);
    p->path = static_cast<char *>(malloc(len + 1));
    if (!p->path) {
        delete p;
        return nullptr;
    }
    // The worker reads this copy, so the caller's string need not outlive the call.
    memcpy(p->path, path, len + 1);
    try {
        p->worker = std::thread(prefetch_entry_t{p});
    } catch (const std::system_error &) {
        free(p->path);
        delete p;
        return nullptr;
    }
    return p;
}

AVFormatContext *demuxer_prefetch_take(demuxer_prefetch_t **prefetch)
{
    demuxer_prefetch_t *p = *prefetch;
    if (!p)
        return nullptr;
    // Must precede the delete: destroying a joinable std::thread terminates the process.
    p->worker.join();
    AVFormatContext *fmt = p->format_ctx;
    free(p->path);
    delete p;
    *prefetch = nullptr;
    return fmt;
}

void demuxer_prefetch_cancel(demuxer_prefetch_t **prefetch)
{
    // Does not interrupt the worker; it blocks until the opening ends.
    AVFormatContext *fmt = demuxer_prefetch_take(prefetch);
    if (fmt)
        close_media_input(&fmt);
}
