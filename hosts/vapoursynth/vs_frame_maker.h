// Host frames made on one thread of the source's own. The host allocates a frame's planes on the
// thread that asks for the frame, and the C library serves each thread from a heap (arena) of
// its own that keeps what it held at its peak. The host calls a source on any of its worker
// threads and keeps 2 x threads + 20 frames of a linear source in its cache, so that every
// worker's heap grew to hold most of that cache: a 1080p clip read in order then took about
// three times the memory its frames need. Made on one thread, the frames fill one heap.
#pragma once

#include "hosts/vapoursynth/vapoursynth_api.h"

struct vs_frame_maker_t;

// Null when no thread can be started (frames are then made on the caller's thread). The library
// stays loaded from then on (keep_library_loaded).
vs_frame_maker_t *vs_frame_maker_create();

// Stops the thread and frees the record; clears `*maker`. No call may be under way.
void vs_frame_maker_free(vs_frame_maker_t **maker);

// newVideoFrame(format, width, height, no property source, core) made on the maker's thread
// (on this one when `maker` is null). Safe on any thread.
VSFrameRef *vs_frame_maker_new(vs_frame_maker_t *maker, const VSFormat *format, int width,
                               int height, VSCore *core, const VSAPI *vsapi);

// A copy of `source` whose planes are its own already (getWritePtr copies a shared plane), made
// like vs_frame_maker_new.
VSFrameRef *vs_frame_maker_copy(vs_frame_maker_t *maker, const VSFrameRef *source, VSCore *core,
                                const VSAPI *vsapi);
