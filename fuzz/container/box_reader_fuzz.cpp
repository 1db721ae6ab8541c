// The box reader over bytes in memory: the whole tree is read as the ISO importer reads it,
// from a seekable input in dump mode and from an unseekable one, and released.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/container/core/read_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    {
        read_tree seekable(bytes, true, true);
    }
    {
        read_tree unseekable(bytes, false, false);
    }
    return 0;
}
