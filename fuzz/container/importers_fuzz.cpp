// The importers over bytes in memory: every registered importer probes the input on its own,
// and an accepted one builds its timeline (reading every sample) or delivers its access units
// to the end; then the registry selects among all of them, from a seekable and from an
// unseekable input, and the unseekable choice is read to the end too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/container/importer/importer_fixture.h"

namespace {

// Enough for any input the fuzzer makes: every access unit consumes input bytes.
constexpr size_t max_access_units = 1 << 16;

void exercise(attached_importer &a)
{
    importer_t *importer = a.importer;
    if (importer->funcs.build_timeline) {
        if (importer->funcs.build_timeline(importer, 1) == 0) {
            isom_timeline_t *t = isom_find_timeline(a.root, 1);
            for (uint32_t n = 1; t && n <= t->sample_count && n <= max_access_units; n++)
                free_sample(t->get_sample(t, n));
        }
        return;
    }
    if (!importer->funcs.next_access_unit)
        return;
    for (size_t i = 0; i < max_access_units; i++) {
        velmor_sample_t *sample = nullptr;
        int result = a.next(&sample);
        free_sample(sample);
        if (result != IMPORT_STATUS_OK && result != IMPORT_STATUS_CHANGED)
            break;
    }
    a.last_delta();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    for (const importer_ops_t *const *ops = importer_registry; *ops; ops++) {
        attached_importer a(bytes);
        if (a.importer && a.probe(**ops) == 0)
            exercise(a);
    }
    // From a seekable input the registry takes the first importer above that accepted, which
    // has been read to the end already; the choice from an unseekable input is read as well.
    for (bool seekable : {true, false}) {
        attached_importer a(bytes, seekable);
        if (a.importer && a.select() == 0 && !seekable)
            exercise(a);
    }
    return 0;
}
