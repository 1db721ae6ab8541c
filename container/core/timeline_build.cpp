// Timeline construction from a track's sample tables and its movie fragments.
#include "container/core/timeline.h"

#include "container/core/box.h"
#include "container/core/file.h"

// Gives fixed answers for a track's timeline: no sample entry counts as LPCM, a packet is one
// frame of zero bytes, and a build ends in a negative code.
int isom_is_lpcm_audio_entry(const isom_box_t *)
{
    return 0;
}

void isom_lpcm_packet_layout(isom_timeline_t *, const isom_audio_sample_entry_t *,
                             uint32_t *frames_per_packet, uint32_t *bytes_per_packet)
{
    *frames_per_packet = 1;
    *bytes_per_packet = 0;
}

int isom_build_timeline(velmor_root_t *root, uint32_t)
{
    // A missing root, file or initializer gives -4, to tell it from the -3 of other calls.
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) ||
        !VELMOR_IS_EXISTING_BOX(root->file->initializer))
        return -4;
    return -3;
}
