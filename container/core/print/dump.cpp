// The structure dump of a file read in dump mode: every entry of its print list through the
// printer chosen for it, with notes on what could not be read or printed.
#include "container/core/print/printers.h"

int isom_print_dump(FILE *fp, velmor_file_t *file, uint64_t input_size)
{
    if (!file || !file->print)
        return -1;
    int first_failure = 0;
    bool cut_short = false;
    for (velmor_entry_t *e = file->print->head; e; e = e->next) {
        const isom_print_entry_t *entry = (const isom_print_entry_t *)e->data;
        if (!entry || !entry->box || !entry->func)
            continue;
        isom_box_t *box = entry->box;
        int level = entry->level;
        int result = entry->func(fp, file, box, level);
        if (result < 0) {
            velmor_print_indented(fp, level + 1, "(not printed in full: %s)\n",
                                  result == -2 ? "memory exhausted"
                                               : "its table or a value it needs is missing");
            if (first_failure == 0)
                first_failure = result;
        }
        if (box->manager & VELMOR_UNKNOWN_BOX)
            velmor_print_indented(fp, level + 1, "(kept raw: its contents are not interpreted)\n");
        // A box whose size reaches past the end of the input is cut short too, though
        // passing over its content did not notice.
        bool past_end =
            input_size && (box->pos > input_size || box->size > input_size - box->pos);
        if ((box->manager & VELMOR_INCOMPLETE_BOX) || past_end) {
            velmor_print_indented(fp, level + 1,
                                  "(incomplete: what lies past the end of the data was not read)\n");
            cut_short = true;
        }
    }
    if (first_failure == 0 && cut_short)
        return 1;
    return first_failure;
}
