// The structure dump over bytes in memory: the tree is read in dump mode and every box of the
// print list printed, once with the flags the brands give and once with the QuickTime and
// AVC-extension flags turned the other way, so that both sets of field names are read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "container/core/print/print.h"
#include "container/core/movie/brands.h"
#include "tests/container/core/read_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    std::vector<uint8_t> bytes(data, data + size);
    read_tree tree(bytes, true, true);
    if (!tree.file || !sink)
        return 0;
    isom_derive_brand_flags(tree.file);
    isom_print_dump(sink, tree.file, size);
    tree.file->qt_compatible = !tree.file->qt_compatible;
    tree.file->avc_extensions = !tree.file->avc_extensions;
    isom_print_dump(sink, tree.file, size);
    return 0;
}
