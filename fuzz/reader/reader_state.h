// The reader states an index load fills, allocated and released as the host bindings do.
#pragma once

#include "reader/lavf_audio.h"
#include "reader/lavf_records.h"
#include "reader/lavf_video.h"
#include "reader/output.h"
#include "reader/utils.h"

#include <cstdlib>

// Owns everything one index load works on, from construction to destruction; a caller checks
// ready() before using the pointers, and copying is deleted because two owners would free the same
// memory twice.
struct fuzz_reader_state {
    lavf_source_t src{};
    lavf_stream_reader_t *vr = nullptr;
    video_output_t *vo = nullptr;
    lavf_stream_reader_t *ar = nullptr;
    audio_output_t *ao = nullptr;

    fuzz_reader_state()
    {
        vr = static_cast<lavf_stream_reader_t *>(malloc_zeroed(sizeof *vr));
        if (vr)
            vr->frame = av_frame_alloc();
        vo = static_cast<video_output_t *>(malloc_zeroed(sizeof *vo));
        ar = lavf_alloc_audio_reader();
        ao = static_cast<audio_output_t *>(malloc_zeroed(sizeof *ao));
    }
    ~fuzz_reader_state()
    {
        lavf_free_video_reader(vr);
        free_video_output(vo);
        lavf_free_audio_reader(ar);
        free_audio_output(ao);
        // The path must come from malloc; one never set is null, which free ignores.
        free(src.path);
    }
    // The constructor reports no failure itself, so a failed allocation shows up here.
    bool ready() const { return vr && vr->frame && vo && ar && ao; }
    fuzz_reader_state(const fuzz_reader_state &) = delete;
    fuzz_reader_state &operator=(const fuzz_reader_state &) = delete;
};
