/*
 * Fills a file's print list while boxes are being read and later releases its entries; a
 * print-only box that was queued is removed with its entry, while for other boxes just the entry
 * is freed.
 */
#include "container/core/print/print.h"

#include <cassert>
#include <cstdlib>

#include "container/core/box/file_record.h"

int isom_queue_print_entry(velmor_file_t *file, isom_box_t *box, int level)
{
    if (!(file->mode & VELMOR_FILE_DUMP)) {
        if (box->manager & VELMOR_PRINT_ONLY_BOX)
            isom_box_remove(box);
        return 0;
    }
    isom_print_entry_t *entry = (isom_print_entry_t *)malloc(sizeof(isom_print_entry_t));
    if (!entry)
        return -2;
    entry->level = level;
    entry->box = box;
    entry->func = isom_choose_printer(box);
    assert(entry->func && "data->func");
    if (velmor_list_append(file->print, entry) < 0) {
        // Plain free() here, because isom_free_print_entry would also remove a print-only box that
        // the caller still holds.
        free(entry);
        return -2;
    }
    return 0;
}

void isom_free_print_entry(void *entry)
{
    isom_print_entry_t *print_entry = (isom_print_entry_t *)entry;
    if (!print_entry)
        return;
    if (print_entry->box && (print_entry->box->manager & VELMOR_PRINT_ONLY_BOX))
        isom_box_remove(print_entry->box);
    free(print_entry);
}
