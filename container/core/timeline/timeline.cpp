// Timeline records: the sample handed to callers, the timeline with its four lists, lookup by
// track and the appending of copies.
#include "container/core/timeline/timeline.h"

#include <cstdlib>
#include <cstring>

#include "container/common/utils.h"
#include "container/core/box/box.h"
#include "container/core/box/file_record.h"

const velmor_class_t isom_timeline_class = {"timeline", 0};

// calloc zeroes every field, so a size of 0 leaves `data` null and `length` 0.
// isom_read_sample_payload asks for such a bare record and attaches its own buffer.
velmor_sample_t *velmor_new_sample(uint32_t size)
{
    velmor_sample_t *sample = (velmor_sample_t *)calloc(1, sizeof(velmor_sample_t));
    if (!sample)
        return nullptr;
    if (size) {
        sample->data = (uint8_t *)malloc(size);
        if (!sample->data) {
            free(sample);
            return nullptr;
        }
        sample->length = size;
    }
    return sample;
}

isom_timeline_t *isom_new_timeline(void)
{
    isom_timeline_t *timeline = (isom_timeline_t *)calloc(1, sizeof(isom_timeline_t));
    if (!timeline)
        return nullptr;
    timeline->class_ = &isom_timeline_class;
    // The lists own the separately allocated copies that append_copy puts in them, so one freeing
    // eliminator serves all four.
    timeline->edit_list.eliminator = velmor_release;
    timeline->chunk_list.eliminator = velmor_release;
    timeline->info_list.eliminator = velmor_release;
    timeline->bunch_list.eliminator = velmor_release;
    return timeline;
}

void isom_free_timeline(void *timeline_ptr)
{
    isom_timeline_t *timeline = (isom_timeline_t *)timeline_ptr;
    if (!timeline)
        return;
    // Sample and bunch records point at chunks without owning them, so freeing a record leaves its
    // chunk to chunk_list.
    velmor_list_clear(&timeline->edit_list);
    velmor_list_clear(&timeline->chunk_list);
    velmor_list_clear(&timeline->info_list);
    velmor_list_clear(&timeline->bunch_list);
    free(timeline);
}

void isom_free_pool_entry(void *entry_ptr)
{
    isom_pool_entry_t *entry = (isom_pool_entry_t *)entry_ptr;
    if (!entry)
        return;
    // The buffer has to go first, since its address is kept only in the entry being freed.
    free(entry->data);
    free(entry);
}

isom_timeline_t *isom_find_timeline(velmor_root_t *root, uint32_t track_ID)
{
    // The tests run left to right: the root must pass before its file is read.
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) || track_ID == 0)
        return nullptr;
    velmor_file_t *file = root->file;
    if (!VELMOR_IS_EXISTING_BOX(file->initializer) || !file->timeline)
        return nullptr;
    for (velmor_entry_t *entry = file->timeline->head; entry; entry = entry->next) {
        isom_timeline_t *timeline = (isom_timeline_t *)entry->data;
        if (timeline && timeline->track_ID == track_ID)
            return timeline;
    }
    return nullptr;
}

namespace {

// The copy is shallow: pointers inside the record, such as `chunk` and `file`, are taken over
// unchanged. The caller may reuse its own record afterwards.
int append_copy(velmor_entry_list_t *list, const void *record, size_t size)
{
    void *copy = velmor_copy_block(record, size);
    if (!copy)
        return -2;
    if (velmor_list_append(list, copy) < 0) {
        // The list has not taken the copy, so it is still owned here.
        free(copy);
        return -2;
    }
    return 0;
}

} // namespace

int isom_timeline_add_sample_info(isom_timeline_t *timeline, const isom_sample_info_t *info)
{
    if (!timeline || !info)
        return -2;
    // The stored record keeps the caller's `chunk` pointer, so that chunk must outlive the
    // timeline's use of it.
    return append_copy(&timeline->info_list, info, sizeof(*info));
}

int isom_timeline_add_lpcm_bunch(isom_timeline_t *timeline, const isom_lpcm_bunch_t *bunch)
{
    if (!timeline || !bunch)
        return -2;
    return append_copy(&timeline->bunch_list, bunch, sizeof(*bunch));
}

int isom_timeline_add_chunk(isom_timeline_t *timeline, const isom_chunk_t *chunk)
{
    if (!timeline || !chunk)
        return -2;
    // The list holds a new copy at another address. A `chunk` pointer to the caller's record does
    // not refer to this copy and sees none of its later changes.
    return append_copy(&timeline->chunk_list, chunk, sizeof(*chunk));
}
