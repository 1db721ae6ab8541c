// Print queue entries of a file opened for dumping.
#pragma once

#include "container/core/box.h"

struct isom_print_entry_t {
    int level;       // indentation level of the box in the dump
    isom_box_t *box; // the box to print
};

// Eliminator of a file's `print` list: removes the entry's box when it was made only to be
// printed, then frees the entry. Null is ignored.
void isom_free_print_entry(void *entry);
