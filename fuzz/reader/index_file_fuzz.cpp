// The index file reader on any bytes: the version lines and the whole load, read from memory
// through the same calls the open makes, once with the stored streams and once with forced
// streams, repeat control and a constant rate, up to where the saved entries would go to the
// demuxer. A load either fails cleanly or leaves frame lists whose counts hold.
#include "fuzz/reader/reader_state.h"
#include "reader/index_file.h"
#include "reader/index_load.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

static void load_once(const uint8_t *data, size_t size, bool forced)
{
    FILE *index = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!index)
        return;
    fuzz_reader_state s;
    if (!s.ready()) {
        fclose(index);
        return;
    }
    lavf_index_options_t opt{};
    opt.path = "fuzz.tqi"; // an index named by its own path takes the source path it stores
    opt.threads = 1;
    opt.video_stream = -1;
    opt.audio_stream = -1;
    if (forced) {
        opt.video_forced = 1;
        opt.video_stream = 0;
        opt.audio_forced = 1;
        opt.audio_stream = 1;
        opt.repeat = 1;
        opt.dominance = 1;
        opt.constant_rate = 1;
        opt.constant_rate_num = 30000;
        opt.constant_rate_den = 1001;
    }
    if (read_index_version(index) == 0 &&
        load_index_file(&s.src, s.vr, s.vo, s.ar, s.ao, &opt, index) == 0) {
        // What a load hands on: lists as long as their counts say (every entry is touched, so
        // a short list is an out-of-bounds read) and entries as counted.
        volatile uint64_t sum = 0; // unsigned: the values are any the file held
        if (s.vr->frame_count && (!s.vr->frame_list.video || !s.vr->video.keyframe_list))
            abort();
        for (uint32_t i = 1; i <= s.vr->frame_count; i++)
            sum = sum + static_cast<uint64_t>(s.vr->frame_list.video[i].pts) +
                  s.vr->video.keyframe_list[i];
        if (s.ar->frame_count && !s.ar->frame_list.audio)
            abort();
        for (uint32_t i = 1; i <= s.ar->frame_count; i++)
            sum = sum + static_cast<uint64_t>(s.ar->frame_list.audio[i].length);
        for (const lavf_stream_reader_t *r : {s.vr, s.ar}) {
            if (r->index_entries_count < 0 || (r->index_entries_count && !r->index_entries))
                abort();
            for (int32_t i = 0; i < r->index_entries_count; i++)
                sum = sum + static_cast<uint64_t>(r->index_entries[i].timestamp);
        }
    }
    fclose(index);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    if (size == 0)
        return 0;
    load_once(data, size, false);
    load_once(data, size, true);
    return 0;
}
