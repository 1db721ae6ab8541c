// Stand-ins for the releases of parts of the library that are not built yet; each is replaced
// by the real release when its part lands. Nothing can make these records so far, so freeing
// the record (with the lists it is declared to hold) is all there is to do.
#include "container/core/read_stubs.h"

#include <cstdlib>

#include "container/common/list.h"
#include "container/core/timeline.h"

void importer_destroy(importer_t *importer)
{
    free(importer);
}

void isom_free_timeline(void *timeline)
{
    if (!timeline)
        return;
    velmor_list_clear(&((isom_timeline_t *)timeline)->edit_list);
    free(timeline);
}

void isom_free_pool_entry(void *entry)
{
    free(entry);
}
