/*
 * Frees each entry's data before the array, which holds the only pointers used to reach it.
 */
#include "reader/lavf_records.h"

#include <cstdlib>

void free_extradata_list(extradata_list_t *list)
{
    if (!list)
        return;
    if (list->entries) {
        for (int32_t i = 0; i < list->count; i++)
            av_freep(&list->entries[i].data);
        free(list->entries);
    }
    // A second call then finds nothing to free.
    list->entries = nullptr;
    list->count = 0;
    list->current = 0;
}
