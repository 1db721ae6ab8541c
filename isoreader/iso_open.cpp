// Opening a file and its tracks: the summaries of a track's sample descriptions.
#include "isoreader/iso_reader.h"

#include "container/core/box_types.h"
#include "container/core/file.h"
#include "container/core/isom.h"
#include "container/core/meta.h"

#include <cstdlib>

namespace {

// Sample descriptions of the track, or 0 when a box on the way is missing.
uint32_t description_count(velmor_root_t *root, uint32_t track_id)
{
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) || track_id == 0)
        return 0;
    velmor_file_t *file = root->file->initializer;
    if (!VELMOR_IS_EXISTING_BOX(file))
        return 0;
    isom_trak_t *trak = isom_find_trak(file, track_id);
    if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->mdia))
        return 0;
    isom_mdia_t *mdia = trak->mdia;
    if (!VELMOR_IS_EXISTING_BOX(mdia->mdhd) || !VELMOR_IS_EXISTING_BOX(mdia->hdlr) ||
        !VELMOR_IS_EXISTING_BOX(mdia->minf) || !VELMOR_IS_EXISTING_BOX(mdia->minf->stbl) ||
        !VELMOR_IS_EXISTING_BOX(mdia->minf->stbl->stsd))
        return 0;
    return mdia->minf->stbl->stsd->list.entry_count;
}

int fail_loading(iso_decoder_config_t *config, const char *text)
{
    config->error = 1;
    log_message(&config->sink, LOG_LEVEL_FATAL, "%s", text);
    return -1;
}

} // namespace

int iso_load_descriptions(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config)
{
    uint32_t count = description_count(root, track_id);
    if (count == 0)
        return fail_loading(config, "Failed to find valid summaries.\n");
    auto *entries = static_cast<iso_description_entry_t *>(calloc(count, sizeof(iso_description_entry_t)));
    if (!entries)
        return fail_loading(config, "Failed to alloc input summaries.\n");
    // A description no summary can be made of keeps an empty entry.
    for (uint32_t i = 1; i <= count; i++)
        entries[i - 1].summary = velmor_summary_of_entry(root, track_id, i);
    config->entries = entries;
    config->entry_count = count;
    return 0;
}
