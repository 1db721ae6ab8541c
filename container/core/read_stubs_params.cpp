/*
 * Neither lookup reads its entry; both simply answer null.
 */
#include "container/core/read_stubs_params.h"

#include <cstdlib>

isom_summary_t *isom_video_summary_of_entry(isom_box_t *)
{
    return nullptr;
}

isom_summary_t *isom_audio_summary_of_entry(isom_box_t *)
{
    return nullptr;
}
