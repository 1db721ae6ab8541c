// Print queue of a file opened for dumping: every box the reader finishes is queued here with
// its level and printer, in reading order. Without dump mode the queue keeps nothing and only
// releases the boxes that were made to be printed.
#pragma once

#include <cstdio>

#include "container/core/box/box.h"

struct velmor_file_t;

// Prints one box of the dump at `level`; 0 or negative.
typedef int (*isom_printer_t)(FILE *stream, velmor_file_t *file, isom_box_t *box, int level);

struct isom_print_entry_t {
    int level;           // depth at which the box was read: 1 for a top-level box
    isom_box_t *box;     // the box to print
    isom_printer_t func; // never null
};

// The printer of a box, chosen by its kind, its parent, its grandparent and its type; never
// null. Types without a printer of their own get isom_print_box_header.
isom_printer_t isom_choose_printer(const isom_box_t *box);

// The generic printer: the box's code (or its uuid), position and size; 0.
int isom_print_box_header(FILE *fp, velmor_file_t *file, isom_box_t *box, int level);

// Prints the print list of a file read in dump mode, in reading order: each box's block and,
// below it, a note when the box was kept raw, ends beyond the data read (or beyond
// `input_size`, the size of the input when known, else 0), or could not be printed whole.
// Printing goes on after a failed box. 0; 1 when a box was marked incomplete; the first
// printer's negative result; -1 when the file has no print list.
int isom_print_dump(FILE *fp, velmor_file_t *file, uint64_t input_size = 0);

// Queues the box just read. Outside dump mode: removes a print-only box and returns 0. In dump
// mode: appends an entry to the file's print list; 0, or -2 when the entry or its list node
// cannot be allocated (the box is then left to the caller).
int isom_queue_print_entry(velmor_file_t *file, isom_box_t *box, int level);

// Eliminator of a file's `print` list: removes the entry's box when it was made only to be
// printed, then frees the entry. Null is ignored.
void isom_free_print_entry(void *entry);
