// Print queue of a file opened for dumping: every box the reader finishes is queued here with
// its level and printer, in reading order. Without dump mode the queue keeps nothing and only
// releases the boxes that were made to be printed.
#pragma once

#include <cstdio>

#include "container/core/box.h"

struct velmor_file_t;

// Prints one box of the dump at `level`; 0 or negative.
typedef int (*isom_printer_t)(FILE *stream, velmor_file_t *file, isom_box_t *box, int level);

struct isom_print_entry_t {
    int level;           // depth at which the box was read: 1 for a top-level box
    isom_box_t *box;     // the box to print
    isom_printer_t func; // never null
};

// The printer of a box. The per-type printers are not built yet: every box gets one that
// prints nothing and reports the box as unsupported.
isom_printer_t isom_choose_printer(const isom_box_t *box);

// Queues the box just read. Outside dump mode: removes a print-only box and returns 0. In dump
// mode: appends an entry to the file's print list; 0, or -2 when the entry or its list node
// cannot be allocated (the box is then left to the caller).
int isom_queue_print_entry(velmor_file_t *file, isom_box_t *box, int level);

// Eliminator of a file's `print` list: removes the entry's box when it was made only to be
// printed, then frees the entry. Null is ignored.
void isom_free_print_entry(void *entry);
