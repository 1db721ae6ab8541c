/*
 * Releases print-queue entries; a box without the print-only flag is left alone, since the queue
 * does not own it.
 */
#include "container/core/print.h"

#include <cstdlib>

void isom_free_print_entry(void *entry)
{
    isom_print_entry_t *print_entry = (isom_print_entry_t *)entry;
    if (!print_entry)
        return;
    if (print_entry->box && (print_entry->box->manager & VELMOR_PRINT_ONLY_BOX))
        isom_box_remove(print_entry->box);
    free(print_entry);
}
