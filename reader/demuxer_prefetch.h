// The video reader's demuxer opened on a thread of its own while the index file is read. Both
// take about as long for an hour of video (the demuxer reads the file's whole sample tables),
// and neither needs the other: the index names the file to open, the demuxer is used once the
// index is in.
#pragma once

#include "reader/ffcompat.h"

struct demuxer_prefetch_t;

// Starts open_media_input and avformat_find_stream_info of `path` in the background. Null
// when no thread can be started (the reader then opens the file itself). The source's creation
// takes or cancels it before it returns, so the thread never outlives a call into the library.
demuxer_prefetch_t *demuxer_prefetch_start(const char *path);

// Waits for the opening to end and frees the record; clears `*prefetch`. The demuxer, ready to
// read, or null when either call failed (the reader then opens the file itself and reports
// what fails). Null `*prefetch`: returns null.
AVFormatContext *demuxer_prefetch_take(demuxer_prefetch_t **prefetch);

// demuxer_prefetch_take, closing what it gives.
void demuxer_prefetch_cancel(demuxer_prefetch_t **prefetch);
