// The structure dump of a file by path: opened in dump mode, read through the ISO base media /
// QuickTime importer, then printed from its print list.
#include "container/core/dump.h"

#include <cstdio>

#include "container/core/file.h"
#include "container/core/print/print.h"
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
