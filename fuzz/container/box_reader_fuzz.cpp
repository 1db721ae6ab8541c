// The box reader over bytes in memory: the whole tree is read as the ISO importer reads it,
// from a seekable input in dump mode and from an unseekable one, the first tree's sample
// entries are made into summaries, the second tree is written back box by box, and both are
// released.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/codecs/description/description.h"
#include "container/codecs/summary.h"
#include "container/core/write/write.h"
#include "tests/container/core/read_fixture.h"

namespace {

// Every sample entry of every track through the summary of its kind.
void summarise_entries(velmor_file_t *file)
{
    if (!file || !VELMOR_IS_EXISTING_BOX(file->moov))
        return;
    for (velmor_entry_t *t = file->moov->trak_list.head; t; t = t->next) {
        isom_trak_t *trak = (isom_trak_t *)t->data;
        if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->mdia) ||
            !VELMOR_IS_EXISTING_BOX(trak->mdia->minf) ||
            !VELMOR_IS_EXISTING_BOX(trak->mdia->minf->stbl) ||
            !VELMOR_IS_EXISTING_BOX(trak->mdia->minf->stbl->stsd))
            continue;
        for (velmor_entry_t *e = trak->mdia->minf->stbl->stsd->list.head; e; e = e->next) {
            isom_box_t *entry = (isom_box_t *)e->data;
            if (!VELMOR_IS_EXISTING_BOX(entry))
                continue;
            if (entry->manager & VELMOR_VISUAL_ENTRY)
                velmor_free_summary(isom_video_summary_of_entry(entry));
            else if (entry->manager & VELMOR_AUDIO_ENTRY)
                velmor_free_summary(isom_audio_summary_of_entry(entry));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    {
        read_tree seekable(bytes, true, true);
        summarise_entries(seekable.file);
    }
    {
        read_tree unseekable(bytes, false, false);
        if (unseekable.file) {
            velmor_bs_t *out = velmor_bs_create();
            for (velmor_entry_t *e = unseekable.file->children.head; e && out; e = e->next)
                isom_write_box(out, (isom_box_t *)e->data);
            velmor_bs_destroy(out);
        }
    }
    return 0;
}
