// The importers over bytes in memory: every registered importer probes the input, and an
// accepted one builds its timeline (reading every sample) or delivers its access units to the
// end; the registry selects among them from a seekable and from an unseekable input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/container/importer/importer_fixture.h"

namespace {

// Enough for any input the fuzzer makes: every access unit consumes input bytes.
constexpr size_t max_access_units = 1 << 16;
constexpr uint32_t timeline_samples_read = 256;

void exercise(attached_importer &a)
{
    importer_t *importer = a.importer;
    if (importer->funcs.build_timeline) {
        if (importer->funcs.build_timeline(importer, 1) == 0) {
            isom_timeline_t *t = isom_find_timeline(a.root, 1);
            // Samples past the first few hundred are found and read the same way (an LPCM
            // track has one per audio frame); the last one is read for the far lookup.
            uint32_t count = t ? t->sample_count : 0;
            for (uint32_t n = 1; n <= count && n <= timeline_samples_read; n++)
                free_sample(t->get_sample(t, n));
            if (count > timeline_samples_read)
                free_sample(t->get_sample(t, count));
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
    // From a seekable input the registry probes each detectable importer in turn until one
    // accepts, and that choice is read to the end; every importer it did not probe then probes
    // the input on its own, so that each importer sees every input once.
    const importer_ops_t *chosen = nullptr;
    {
        attached_importer a(bytes, true);
        if (a.importer && a.select() == 0) {
            chosen = a.importer->class_;
            exercise(a);
        }
    }
    bool probed_by_registry = true;
    for (const importer_ops_t *const *ops = importer_registry; *ops; ops++) {
        if (probed_by_registry && (*ops)->detectable) {
            probed_by_registry = *ops != chosen;
            continue;
        }
        attached_importer a(bytes);
        if (a.importer && a.probe(**ops) == 0)
            exercise(a);
    }
    // The choice from an unseekable input, which stops at the first refusal, is read too.
    {
        attached_importer a(bytes, false);
        if (a.importer && a.select() == 0)
            exercise(a);
    }
    return 0;
}
