// Writing box trees in the writer tests: writer output of one box or a whole tree into memory,
// and a file read into a tree written back over its own media data.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "container/common/bytes.h"
#include "container/core/write/write.h"
#include "read_fixture.h"

// A byte stream into memory through the write callback: what the writers flush lands in
// `data`, so a short or failing write can be played by `fail_after`.
struct memory_sink {
    std::vector<uint8_t> data;
    uint64_t fail_after = UINT64_MAX; // bytes accepted before every write falls short
    std::vector<int32_t> writes;      // the size of each write call
    velmor_bs_t *bs = velmor_bs_create();

    memory_sink()
    {
        bs->stream = this;
        bs->write = write;
        bs->seek = seek;
        bs->unseekable = 0;
    }
    ~memory_sink() { velmor_bs_destroy(bs); }
    memory_sink(const memory_sink &) = delete;
    memory_sink &operator=(const memory_sink &) = delete;

    size_t position = 0;
    static int32_t write(void *handle, const uint8_t *source, int32_t size)
    {
        memory_sink *s = (memory_sink *)handle;
        s->writes.push_back(size);
        uint64_t room = s->fail_after > s->position ? s->fail_after - s->position : 0;
        int32_t n = (uint64_t)size < room ? size : (int32_t)room;
        if (s->data.size() < s->position + n)
            s->data.resize(s->position + n);
        if (n)
            memcpy(s->data.data() + s->position, source, n);
        s->position += n;
        return n;
    }
    static int64_t seek(void *handle, int64_t offset, int32_t origin)
    {
        memory_sink *s = (memory_sink *)handle;
        int64_t base = origin == 0 ? 0 : origin == 1 ? (int64_t)s->position : (int64_t)s->data.size();
        if (base + offset < 0)
            return -1;
        s->position = (size_t)(base + offset);
        return (int64_t)s->position;
    }
};

// What one box's own writer puts (header and fields, no children), into a memory stream.
inline std::vector<uint8_t> own_bytes_of(isom_box_t *box, int32_t *result = nullptr)
{
    velmor_bs_t *bs = velmor_bs_create();
    int32_t r = box->write ? box->write(bs, box) : -100;
    if (result)
        *result = r;
    uint32_t size = 0;
    uint8_t *data = velmor_bs_export(bs, &size);
    std::vector<uint8_t> out(data, data + size);
    free(data);
    velmor_bs_destroy(bs);
    return out;
}

// A box and everything under it through the tree driver.
inline std::vector<uint8_t> tree_bytes_of(isom_box_t *box, int *result = nullptr)
{
    memory_sink sink;
    int r = isom_write_box(sink.bs, box);
    if (result)
        *result = r;
    return sink.data;
}
