/*
 * Creates and releases the per-description summaries in their three forms, the link between the
 * two ends being the list's eliminator, set at creation so that clearing the list on release also
 * destroys the codec-specific records in it.
 */
#include "container/codecs/summary.h"

#include <cstdlib>

#include "container/codecs/codec_specific.h"

namespace {

void destroy_codec_specific_entry(void *specific)
{
    isom_codec_specific_destroy((isom_codec_specific_t *)specific);
}

} // namespace

isom_summary_t *velmor_new_summary(uint32_t summary_type)
{
    size_t size;
    switch (summary_type) {
    case VELMOR_SUMMARY_TYPE_VIDEO:
        size = sizeof(isom_video_summary_t);
        break;
    case VELMOR_SUMMARY_TYPE_AUDIO:
        size = sizeof(isom_audio_summary_t);
        break;
    case VELMOR_SUMMARY_TYPE_HINT:
        size = sizeof(isom_hint_summary_t);
        break;
    default:
        return nullptr;
    }
    // The whole form is allocated and zeroed although only its head is returned, so the pointer
    // may be cast to the form that summary_type names.
    isom_summary_t *summary = (isom_summary_t *)calloc(1, size);
    if (!summary)
        return nullptr;
    summary->codec_specific = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
    if (!summary->codec_specific) {
        free(summary);
        return nullptr;
    }
    summary->codec_specific->eliminator = destroy_codec_specific_entry;
    summary->summary_type = summary_type;
    summary->data_reference_index = 1;
    return summary;
}

void velmor_free_summary(isom_summary_t *summary)
{
    if (!summary)
        return;
    if (summary->codec_specific) {
        // The records go first, since the list is the only path to them.
        velmor_list_clear(summary->codec_specific);
        free(summary->codec_specific);
    }
    free(summary);
}
