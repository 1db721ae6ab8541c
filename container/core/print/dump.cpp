// The structure dump of a file read in dump mode: every entry of its print list through the
// printer chosen for it, with notes on what could not be read or printed.
#include "container/core/print/printers.h"
#include "container/importer/importer.h"

namespace {

const char *failure_reason(int code)
{
    switch (code) {
    case -2:
        return "memory exhausted";
    case -3:
        return "invalid data";
    case -4:
        return "invalid argument";
    case -1:
        return "the data cannot be read";
    default:
        return "failure";
    }
}

} // namespace

int isom_print_dump(FILE *fp, velmor_file_t *file, uint64_t input_size)
{
    if (!file || !file->print)
        return -1;
    int first_failure = 0;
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
        if ((box->manager & VELMOR_INCOMPLETE_BOX) || past_end)
            velmor_print_indented(fp, level + 1,
                                  "(incomplete: what lies past the end of the data was not read)\n");
    }
    return first_failure;
}

int isom_dump_file_structure(FILE *fp, const char *path)
{
    velmor_file_param_t param{};
    int result = velmor_open_input_file(path, &param);
    if (result < 0)
        return result;
    param.mode |= VELMOR_FILE_DUMP;
    // The size of a seekable input, for the boxes that claim to reach beyond it.
    uint64_t input_size = 0;
    if (param.seek) {
        int64_t end = param.seek(param.handle, 0, SEEK_END);
        if (end > 0)
            input_size = (uint64_t)end;
        if (param.seek(param.handle, 0, SEEK_SET) != 0) {
            velmor_close_input_file(&param);
            return -1;
        }
    }
    velmor_root_t *root = velmor_create_root();
    velmor_file_t *file = root ? velmor_add_file_to_root(root, &param) : nullptr;
    importer_t *importer = file ? importer_create(root) : nullptr;
    if (!importer) {
        if (root)
            isom_box_remove(root);
        velmor_close_input_file(&param);
        return -2;
    }
    result = importer_attach_file(importer, file);
    if (result == 0)
        result = importer_select(importer, 0);
    int printed = isom_print_dump(fp, file, input_size);
    if (result < 0) {
        if (file->print && file->print->entry_count)
            fprintf(fp, "[reading stopped: %s; the boxes after this point were not read]\n",
                    failure_reason(result));
        else
            fprintf(fp, "[no box structure could be read: %s]\n", failure_reason(result));
    }
    if (!file->importer)
        importer_destroy(importer); // not attached: the file does not own it
    velmor_close_input_file(&param);
    isom_box_remove(root);
    return result < 0 ? result : printed;
}
