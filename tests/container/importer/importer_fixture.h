// Importer tests: bytes in memory (or a file on disk) attached to an importer, probed by one
// importer directly or selected through the registry, and their access units drained.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "container/core/box/box.h"
#include "container/core/file.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"
#include "../core/read_fixture.h"

struct attached_importer {
    velmor_root_t *root = velmor_create_root();
    velmor_file_t *file = nullptr;
    importer_t *importer = nullptr;
    velmor_file_param_t param{};
    memory_source source;
    bool opened = false;

    explicit attached_importer(std::vector<uint8_t> bytes, bool seekable = true)
    {
        source.data = std::move(bytes);
        param.mode = VELMOR_FILE_READ;
        param.handle = &source;
        param.read = memory_source::read;
        param.seek = seekable ? memory_source::seek : nullptr;
        param.read_size_limit = 1 << 16;
        attach();
    }
    explicit attached_importer(const std::string &path)
    {
        if (velmor_open_input_file(path.c_str(), &param) == 0) {
            opened = true;
            attach();
        }
    }
    ~attached_importer()
    {
        isom_box_remove(root); // the file's destructor destroys the importer
        if (opened)
            velmor_close_input_file(&param);
    }
    attached_importer(const attached_importer &) = delete;
    attached_importer &operator=(const attached_importer &) = delete;

    // One importer's probe, selected the way the registry selects on acceptance.
    int probe(const importer_ops_t &ops)
    {
        importer->class_ = &ops;
        importer->log_level = 0;
        int result = ops.probe(importer);
        importer->log_level = 3;
        if (result == 0)
            importer->funcs = ops;
        return result;
    }
    // `probe` returning `expected`; a refused stream must leave neither the importer's
    // private state nor a summary behind.
    ::testing::AssertionResult probes_as(const importer_ops_t &ops, int expected)
    {
        int result = probe(ops);
        if (result != expected)
            return ::testing::AssertionFailure() << "probe returned " << result << ", not " << expected;
        if (result != 0 && importer->info)
            return ::testing::AssertionFailure() << "a refused probe left its private state";
        if (result != 0 && importer->summaries->entry_count)
            return ::testing::AssertionFailure() << "a refused probe left "
                                                 << importer->summaries->entry_count << " summaries";
        return ::testing::AssertionSuccess();
    }
    int select() { return importer_select(importer, 1); }

    // The next access unit; the sample (or null) through `sample`, owned by the caller.
    int next(velmor_sample_t **sample)
    {
        *sample = nullptr;
        return importer->funcs.next_access_unit(importer, 1, sample);
    }
    uint32_t last_delta() { return importer->funcs.last_sample_delta(importer, 1); }

  private:
    void attach()
    {
        file = velmor_add_file_to_root(root, &param);
        importer = file ? importer_create(root) : nullptr;
        if (importer && importer_attach_file(importer, file) != 0)
            importer = nullptr;
    }
};

inline void free_sample(velmor_sample_t *sample)
{
    if (!sample)
        return;
    free(sample->data);
    free(sample);
}

// An access unit as the tests compare it.
struct delivered_unit {
    uint32_t length;
    uint64_t dts, cts;
    uint32_t ra_flags, pre_roll;
    std::vector<uint8_t> data;
};

// Drains access units until a call returns anything but 0 (at most `limit`); that call's
// result through `last_result`.
inline std::vector<delivered_unit> drain_units(attached_importer &a, int *last_result,
                                               size_t limit = 1000000)
{
    std::vector<delivered_unit> units;
    int result = 0;
    while (units.size() < limit) {
        velmor_sample_t *s = nullptr;
        result = a.next(&s);
        if (result == 0 || result == 1) {
            if (s)
                units.push_back({s->length, s->dts, s->cts, s->prop.ra_flags,
                                 s->prop.pre_roll.distance,
                                 std::vector<uint8_t>(s->data, s->data + s->length)});
            free_sample(s);
            if (result == 0 || s)
                continue;
        }
        free_sample(s);
        break;
    }
    if (last_result)
        *last_result = result;
    return units;
}

// The sizes of the access units, in order.
inline std::vector<uint32_t> unit_sizes(const std::vector<delivered_unit> &units)
{
    std::vector<uint32_t> sizes;
    for (const delivered_unit &u : units)
        sizes.push_back(u.length);
    return sizes;
}

// A fixture description with its defaults changed by `change`.
template <typename T> T changed(void (*change)(T &))
{
    T value{};
    change(value);
    return value;
}
