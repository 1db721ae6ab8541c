// The box reader over bytes in memory: the whole tree is read as the ISO importer reads it,
// from a seekable input in dump mode and from an unseekable one, the second tree is written
// back box by box, and both are released.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/core/write/write.h"
#include "tests/container/core/read_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    {
        read_tree seekable(bytes, true, true);
    }
    {
        read_tree unseekable(bytes, false, false);
        if (unseekable.file) {
            velmor_bs_t *out = velmor_bs_create();
            for (velmor_entry_t *e = unseekable.file->children.head; e && out; e = e->next)
                isom_write_box(out, (isom_box_t *)e->data);
            velmor_bs_destroy(out);
        }
    }
    return 0;
}
