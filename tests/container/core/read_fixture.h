// Reading a box tree for the reader tests: bytes in memory (seekable or not) or a file on
// disk become a file record under a ROOT, whose top-level boxes are read the way the ISO
// importer reads them: the dispatcher with the file record as parent until it stops.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "container/core/file.h"
#include "container/core/print/print.h"
#include "container/core/read/read.h"
#include "container/common/bytes.h"

// A byte source for the stream callbacks.
struct memory_source {
    std::vector<uint8_t> data;
    size_t position = 0;

    static int32_t read(void *handle, uint8_t *destination, int32_t size)
    {
        memory_source *s = (memory_source *)handle;
        size_t left = s->data.size() - s->position;
        size_t n = (size_t)size < left ? (size_t)size : left;
        if (n)
            memcpy(destination, s->data.data() + s->position, n);
        s->position += n;
        return (int32_t)n;
    }
    static int64_t seek(void *handle, int64_t offset, int32_t origin)
    {
        memory_source *s = (memory_source *)handle;
        int64_t base = origin == 0 ? 0 : origin == 1 ? (int64_t)s->position : (int64_t)s->data.size();
        int64_t target;
        if (__builtin_add_overflow(base, offset, &target))
            target = offset < 0 ? -1 : INT64_MAX;
        if (target < 0)
            return -1;
        s->position = (size_t)target > s->data.size() ? s->data.size() : (size_t)target;
        return (int64_t)s->position;
    }
};

// Reads the top-level boxes of the file's stream the way the importer does; the last
// dispatcher result (1, the end of the stream, counts as success for the importer).
inline int read_top_level_boxes(velmor_file_t *file)
{
    velmor_bs_t *bs = file->bs;
    if (!bs->unseekable) {
        int64_t size = velmor_bs_seek(bs, 0, 2);
        if (size < 0)
            return (int)size;
        bs->written = (uint64_t)size;
        velmor_bs_seek(bs, 0, 0);
    }
    bs->buffer.count = 0;
    if (file->mode & VELMOR_FILE_DUMP) {
        file->print = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
        if (!file->print)
            return -2;
        file->print->eliminator = isom_free_print_entry;
    }
    file->size = UINT64_MAX;
    uint64_t read_so_far = 0;
    isom_box_t hdr{};
    int result;
    for (;;) {
        result = isom_dispatch_box_read(file, &hdr, file, read_so_far, 0);
        if (result != 0)
            break;
        read_so_far += hdr.size;
        if (read_so_far >= file->size || bs->eob || bs->error)
            break;
    }
    file->size = read_so_far;
    return result;
}

// A ROOT with one file read from memory or from a path. Removing the ROOT at the end releases
// the whole tree.
struct read_tree {
    velmor_root_t *root = velmor_create_root();
    velmor_file_t *file = nullptr;
    velmor_file_param_t param{};
    memory_source source;
    bool opened = false;
    int result = -1;

    // Reads `bytes`; `dump` keeps the print queue, `seekable` gives the stream a seek callback.
    read_tree(std::vector<uint8_t> bytes, bool dump = false, bool seekable = true)
    {
        source.data = std::move(bytes);
        param.mode = VELMOR_FILE_READ | (dump ? (uint32_t)VELMOR_FILE_DUMP : 0u);
        param.handle = &source;
        param.read = memory_source::read;
        param.seek = seekable ? memory_source::seek : nullptr;
        param.read_size_limit = 1 << 16;
        read_all();
    }
    // Reads the file at `path`.
    read_tree(const std::string &path, bool dump)
    {
        if (velmor_open_input_file(path.c_str(), &param) == 0) {
            opened = true;
            if (dump)
                param.mode |= VELMOR_FILE_DUMP;
            read_all();
        }
    }
    ~read_tree()
    {
        if (opened)
            velmor_close_input_file(&param);
        isom_box_remove(root);
    }
    read_tree(const read_tree &) = delete;
    read_tree &operator=(const read_tree &) = delete;

  private:
    void read_all()
    {
        file = velmor_add_file_to_root(root, &param);
        if (file)
            result = read_top_level_boxes(file);
    }
};

// Big-endian byte building for fixtures.
struct bytes_builder {
    std::vector<uint8_t> b;
    bytes_builder &u8(uint32_t v)
    {
        b.push_back((uint8_t)v);
        return *this;
    }
    bytes_builder &u16(uint32_t v) { return u8(v >> 8).u8(v); }
    bytes_builder &u24(uint32_t v) { return u8(v >> 16).u16(v); }
    bytes_builder &u32(uint32_t v) { return u16(v >> 16).u16(v); }
    bytes_builder &u64(uint64_t v) { return u32((uint32_t)(v >> 32)).u32((uint32_t)v); }
    bytes_builder &fourcc(const char *c) { return u8(c[0]).u8(c[1]).u8(c[2]).u8(c[3]); }
    bytes_builder &zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    bytes_builder &raw(const std::vector<uint8_t> &more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // A box: 32-bit size, code, payload.
    bytes_builder &box(const char *code, const std::vector<uint8_t> &payload)
    {
        return u32((uint32_t)(8 + payload.size())).fourcc(code).raw(payload);
    }
    // A full box: the payload after version and flags.
    bytes_builder &full(const char *code, uint8_t version, uint32_t flags,
                        const std::vector<uint8_t> &payload)
    {
        return u32((uint32_t)(12 + payload.size())).fourcc(code).u8(version).u24(flags).raw(payload);
    }
};

// Fixture pieces: a box, a full box, and boxes one after another.
namespace read_fixture {

using bytes = std::vector<uint8_t>;

inline bytes box(const char *code, const bytes &payload)
{
    return bytes_builder().box(code, payload).b;
}

inline bytes full(const char *code, uint8_t version, uint32_t flags, const bytes &payload)
{
    return bytes_builder().full(code, version, flags, payload).b;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A movie of one track with the handler, whose sample table holds `stbl_children`.
inline bytes track_with(const char *handler, const bytes &stbl_children)
{
    bytes hdlr = full("hdlr", 0, 0, bytes_builder().u32(0).fourcc(handler).zeros(12).fourcc("Name").b);
    return box("moov", box("trak", box("mdia", cat({hdlr, box("minf", box("stbl", stbl_children))}))));
}

inline bytes stsd_with(uint8_t version, uint32_t count, const bytes &entries)
{
    return full("stsd", version, 0, cat({bytes_builder().u32(count).b, entries}));
}

// Sound description fields of version `version` (after the 8-byte header).
inline bytes sound_fields(uint16_t version)
{
    return bytes_builder().zeros(6).u16(1).u16(version).u16(0).u32(0).u16(2).u16(16).u16(0).u16(0)
        .u32(48000u << 16).b;
}

inline bytes visual_fields(int16_t color_table_id)
{
    return bytes_builder().zeros(6).u16(1).u16(0).u16(0).u32(0).u32(0).u32(0).u16(64).u16(48)
        .u32(0x480000).u32(0x480000).u32(0).u16(1).zeros(32).u16(24).u16((uint16_t)color_table_id).b;
}

} // namespace read_fixture
