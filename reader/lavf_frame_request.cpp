/*
 * Resolves a request in stages, where a sticky error, failed mapping or failed decode ends it
 * early.
 */
#include "reader/lavf_frame_request.h"

#include "reader/lavf_repeat.h"
#include "reader/lavf_video.h"

int lavf_read_video_frame(lavf_stream_reader_t *vr, video_output_t *vo, uint32_t n)
{
    if (vr->error)
        return -1;
    if (vo->constant_rate) {
        n = lavf_map_cfr_frame(vr, vo, n);
        // Zero is never a list entry; it comes back, for example, when no timestamp is early
        // enough.
        if (n == 0)
            return -1;
    }
    int ret;
    if (vo->repeat_control)
        ret = lavf_output_repeat_frame(vr, vo, n);
    else if (n == vr->video.last_frame_number && vo->scaler)
        return 1; // a failed converter build leaves no scaler: the held frame is tried again
    else
        ret = lavf_decode_frame(vr, vr->frame, n);
    // A held frame (1) also leaves here, before the converter check.
    if (ret != 0)
        return ret;
    if (update_scaler_if_needed(vo, &vr->log_sink, vr->frame) < 0)
        return -1;
    return 0;
}
