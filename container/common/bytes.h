// Byte stream of the container library: big-endian getters and putters over a stream handle
// with callbacks (read ahead through a buffer) or over memory.
//
// Reads never fail loudly: past the end the getters return 0 and set the sticky `eob` flag;
// callers read a group of fields and then test `eob` and `error`.
#pragma once

#include <cstdint>

typedef int32_t (*velmor_bs_read_callback_t)(void *stream, uint8_t *destination, int32_t size);
typedef int32_t (*velmor_bs_write_callback_t)(void *stream, const uint8_t *source, int32_t size);
// origin 0 from the start, 1 from the current position, 2 from the end; returns the new
// position, negative on failure.
typedef int64_t (*velmor_bs_seek_callback_t)(void *stream, int64_t offset, int32_t origin);

struct velmor_bs_buffer_t {
    int32_t internal;  // the stream owns `data`: it may grow and frees it
    uint8_t *data;     // null until first needed
    uint64_t store;    // valid bytes (writing: bytes waiting for the flush, or bytes counted)
    uint64_t alloc;    // capacity of `data`
    uint64_t pos;      // read cursor inside `data`
    uint64_t max_size; // read limit: smallest capacity of a growing buffer, largest read request
    uint64_t count;    // bytes consumed by getters, skips and copies; only ever added to
};

struct velmor_bs_t {
    void *stream;       // handle for the callbacks; null for a memory stream; not owned
    uint8_t eof;        // the source is exhausted
    uint8_t eob;        // a read ran past the last byte; sticky until a seek
    uint8_t error;      // sticky failure; never cleared
    uint8_t unseekable; // no seek callback
    uint64_t written;   // known extent: largest `offset` reached, or bytes written
    uint64_t offset;    // position of the underlying stream after the buffered bytes
    velmor_bs_buffer_t buffer;
    velmor_bs_read_callback_t read;   // 0 at the end of data, negative on error
    velmor_bs_write_callback_t write; // any count other than the size is a failure
    velmor_bs_seek_callback_t seek;
};

// Life and buffer.
velmor_bs_t *velmor_bs_create(void); // a memory stream with a 4 MiB read limit; null on failure
void velmor_bs_destroy(velmor_bs_t *bs);
void velmor_bs_free_buffer(velmor_bs_t *bs);
void velmor_bs_empty(velmor_bs_t *bs); // zeroes the allocation; store and pos 0
void velmor_bs_reserve(velmor_bs_t *bs, uint64_t size);
void velmor_bs_compact(velmor_bs_t *bs);
void velmor_bs_fill(velmor_bs_t *bs); // read ahead until the buffer is full or the source ends
int velmor_bs_import(velmor_bs_t *bs, const void *data, uint32_t size);
// A malloc'ed copy of the buffered bytes, their number stored in `size` when given.
uint8_t *velmor_bs_export(velmor_bs_t *bs, uint32_t *size);
int32_t velmor_bs_read_append(velmor_bs_t *bs, uint32_t size);

// Position.
uint64_t velmor_bs_position(velmor_bs_t *bs); // stream position of the read cursor
uint64_t velmor_bs_remaining(velmor_bs_t *bs); // unread buffered bytes
int64_t velmor_bs_seek(velmor_bs_t *bs, int64_t offset, int whence);
int64_t velmor_bs_seek_absolute(velmor_bs_t *bs, uint64_t position);

// Getters.
uint8_t velmor_bs_read_u8(velmor_bs_t *bs);
uint16_t velmor_bs_read_be16(velmor_bs_t *bs);
uint64_t velmor_bs_read_be24(velmor_bs_t *bs);
uint32_t velmor_bs_read_be32(velmor_bs_t *bs);
uint64_t velmor_bs_read_be64(velmor_bs_t *bs);
uint32_t velmor_bs_read_le32(velmor_bs_t *bs);
// Table forms, for fields whose width is itself read from the file.
uint64_t velmor_bs_read_u8_fn(velmor_bs_t *bs);
uint64_t velmor_bs_read_be16_fn(velmor_bs_t *bs);
uint64_t velmor_bs_read_be32_fn(velmor_bs_t *bs);
void velmor_bs_skip(velmor_bs_t *bs, uint32_t size);
void velmor_bs_skip_64(velmor_bs_t *bs, uint64_t size);
// Copies `size` bytes, zero-filling what the source lacks; the count copied, or -1.
int64_t velmor_bs_read_into(velmor_bs_t *bs, uint32_t size, void *destination);
// A new block of the next `size` bytes, released with free(); null for 0, on a stream that has
// ended or failed, when memory runs out (`error` set) or when the source ends first (`eob`
// set, the bytes that were there consumed).
uint8_t *velmor_bs_read_alloc(velmor_bs_t *bs, uint32_t size);
// Peeks consume nothing; `n` counts from the read cursor.
uint8_t velmor_bs_peek_u8(velmor_bs_t *bs, uint32_t n);
uint32_t velmor_bs_peek_be24(velmor_bs_t *bs, uint32_t n);
uint32_t velmor_bs_peek_be32(velmor_bs_t *bs, uint32_t n);
int velmor_bs_is_end(velmor_bs_t *bs, uint32_t n);

// Putters; the caller tests `error`.
void velmor_bs_write_u8(velmor_bs_t *bs, uint8_t value);
void velmor_bs_write_be16(velmor_bs_t *bs, uint16_t value);
void velmor_bs_write_be24(velmor_bs_t *bs, uint64_t value);
void velmor_bs_write_be32(velmor_bs_t *bs, uint64_t value);
void velmor_bs_write_be64(velmor_bs_t *bs, uint64_t value);
void velmor_bs_write_le16(velmor_bs_t *bs, uint16_t value);
void velmor_bs_write_u8_fn(velmor_bs_t *bs, uint64_t value);
void velmor_bs_write_be16_fn(velmor_bs_t *bs, uint64_t value);
void velmor_bs_write_bytes(velmor_bs_t *bs, uint32_t size, const void *data);
int velmor_bs_flush(velmor_bs_t *bs);
int velmor_bs_write_zero_block(velmor_bs_t *bs, uint32_t size);
