/*
 * Buffers bytes between callers and a callback source, or holds them purely in memory. In
 * `buffer`, `store` counts the bytes held and `pos` is the read cursor; for a callback source
 * `offset` is the position just after the held bytes, and `written` the furthest position known.
 * Reads drain the buffer and refill it when it runs dry, while writes append to it until a flush
 * hands them to the write callback. `eof` means the source has ended, `eob` that a read wanted
 * more than was left. `error` stays set after a failed growth, fill or flush, so it can be checked
 * after a run of calls.
 */
#include "container/common/bytes.h"

#include "container/common/utils.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

static const uint64_t DEFAULT_READ_LIMIT = 0x400000;
static const uint64_t MEMORY_GROWTH_MIN = 256; // the first buffer of a memory stream
// The callbacks take and return the byte count as int32_t.
static const uint64_t CALLBACK_SIZE_MAX = 0x7FFFFFFF;
// Smallest growth step of a block that grows with the bytes a source yields.
static const uint64_t MIN_GROWTH_STEP = 0x10000;

// Without callbacks the result is a memory stream. A caller attaching a source sets the callbacks,
// and clears `unseekable` if seeks may reach the seek callback.
velmor_bs_t *velmor_bs_create(void)
{
    velmor_bs_t *bs = (velmor_bs_t *)calloc(1, sizeof(velmor_bs_t));
    if (!bs)
        return nullptr;
    bs->unseekable = 1;
    bs->buffer.internal = 1;
    bs->buffer.max_size = DEFAULT_READ_LIMIT;
    return bs;
}

// Only a buffer the stream owns is freed; `stream` itself is not closed here.
void velmor_bs_destroy(velmor_bs_t *bs)
{
    if (!bs)
        return;
    if (bs->buffer.internal)
        free(bs->buffer.data);
    free(bs);
}

void velmor_bs_free_buffer(velmor_bs_t *bs)
{
    if (!bs)
        return;
    if (bs->buffer.internal)
        free(bs->buffer.data);
    bs->buffer.data = nullptr;
    bs->buffer.store = 0;
    bs->buffer.alloc = 0;
    bs->buffer.pos = 0;
}

// Keeps the allocation for reuse but zeroes it all. The `eof`, `eob` and `error` flags are
// untouched, so a reader that ran past the end must also reset `eob`.
void velmor_bs_empty(velmor_bs_t *bs)
{
    if (!bs)
        return;
    if (bs->buffer.data)
        memset(bs->buffer.data, 0, (size_t)bs->buffer.alloc);
    bs->buffer.store = 0;
    bs->buffer.pos = 0;
}

// Makes the capacity at least `size`, counted from the start of the buffer and not from the
// cursor. Failure shows only in `error`, which callers test before they touch the data.
void velmor_bs_reserve(velmor_bs_t *bs, uint64_t size)
{
    if (bs->buffer.alloc >= size || bs->error)
        return;
    // A buffer owned by someone else cannot be reallocated.
    if (!bs->buffer.internal) {
        bs->error = 1;
        return;
    }
    // A growing buffer jumps to the read limit at once, beyond it to the exact size: the
    // capacity is what a fill reads ahead. A memory stream reads nothing ahead and holds only
    // what is put in it, so its buffer doubles towards the read limit instead.
    uint64_t capacity = bs->buffer.max_size;
    // A memory stream goes from 0 to 256, then 512, 1024 and so on. With a source attached, a
    // request for 10 bytes gets 4 MiB at the default limit, and one for 5 MiB gets exactly that.
    if (!bs->stream) {
        const uint64_t doubled = bs->buffer.alloc > MEMORY_GROWTH_MIN / 2 ? bs->buffer.alloc * 2
                                                                           : MEMORY_GROWTH_MIN;
        if (doubled < capacity)
            capacity = doubled;
    }
    if (capacity < size)
        capacity = size;
    uint8_t *data = capacity <= SIZE_MAX ? (uint8_t *)realloc(bs->buffer.data, (size_t)capacity) : nullptr;
    // A failed realloc leaves the old block allocated, so it is released here before the stream is
    // marked failed.
    if (!data) {
        velmor_bs_free_buffer(bs);
        bs->error = 1;
        return;
    }
    bs->buffer.internal = 1;
    bs->buffer.data = data;
    bs->buffer.alloc = capacity;
}

// Moves the unread bytes to the front, which frees the consumed space for the next fill. `offset`
// needs no change, as it marks the end of the held bytes, not their start.
void velmor_bs_compact(velmor_bs_t *bs)
{
    assert(bs->buffer.pos <= bs->buffer.store);
    if (bs->buffer.pos == 0)
        return;
    uint64_t unread = bs->buffer.store - bs->buffer.pos;
    if (unread)
        memmove(bs->buffer.data, bs->buffer.data + bs->buffer.pos, (size_t)unread);
    bs->buffer.store = unread;
    bs->buffer.pos = 0;
}

// Accounts for `count` bytes just read from the source into the buffer.
static void add_read_bytes(velmor_bs_t *bs, uint64_t count)
{
    bs->offset += count;
    bs->buffer.store += count;
    if (bs->written < bs->offset)
        bs->written = bs->offset;
}

// Tops the buffer up to its capacity, calling the source again after short reads until it yields
// 0. A buffer already full of unread bytes gains nothing, so a caller that needs more must reserve
// first.
void velmor_bs_fill(velmor_bs_t *bs)
{
    if (bs->eof || bs->error)
        return;
    // Without a source the held bytes are all there is; a memory stream reaches its end this way.
    if (!bs->read || !bs->stream || bs->buffer.max_size == 0) {
        bs->eof = 1;
        return;
    }
    if (!bs->buffer.data) {
        velmor_bs_reserve(bs, bs->buffer.max_size);
        if (bs->error)
            return;
    }
    velmor_bs_compact(bs);
    assert(bs->buffer.store <= bs->offset);
    while (bs->buffer.store < bs->buffer.alloc) {
        uint64_t want = bs->buffer.alloc - bs->buffer.store;
        if (want > bs->buffer.max_size)
            want = bs->buffer.max_size;
        if (want > CALLBACK_SIZE_MAX)
            want = CALLBACK_SIZE_MAX;
        int32_t got = bs->read(bs->stream, bs->buffer.data + bs->buffer.store, (int32_t)want);
        if (got == 0) {
            bs->eof = 1;
            return;
        }
        // A count above the request cannot be trusted as a length, so it is handled like a
        // negative result.
        if (got < 0 || (uint64_t)got > want) {
            bs->error = 1;
            return;
        }
        add_read_bytes(bs, (uint64_t)got);
    }
}

// Appends behind the held bytes and leaves the cursor alone, so imported data is read after
// whatever is still unread. An empty import is refused with -4.
int velmor_bs_import(velmor_bs_t *bs, const void *data, uint32_t size)
{
    if (!bs || !data || size == 0)
        return -4;
    if (bs->error)
        return -1;
    velmor_bs_reserve(bs, bs->buffer.store + size);
    if (bs->error) {
        velmor_bs_free_buffer(bs);
        return -1;
    }
    memcpy(bs->buffer.data + bs->buffer.store, data, size);
    bs->buffer.store += size;
    return 0;
}

// Copies from the start of the buffer, bytes already consumed included, and leaves the stream as
// it is. `size` is set only on success.
uint8_t *velmor_bs_export(velmor_bs_t *bs, uint32_t *size)
{
    if (!bs || !bs->buffer.data || bs->buffer.store == 0 || bs->error || bs->buffer.store > UINT32_MAX)
        return nullptr;
    uint8_t *copy = (uint8_t *)velmor_copy_block(bs->buffer.data, bs->buffer.store);
    if (copy && size)
        *size = (uint32_t)bs->buffer.store;
    return copy;
}

// Makes a single callback call straight behind the held bytes, without compacting or moving the
// cursor. The result may be less than `size`; 0 for a nonzero request means the source has ended.
int32_t velmor_bs_read_append(velmor_bs_t *bs, uint32_t size)
{
    if (!bs || size > CALLBACK_SIZE_MAX)
        return -4;
    if (size == 0)
        return 0;
    velmor_bs_reserve(bs, bs->buffer.store + size);
    if (bs->error)
        return -1;
    if (!bs->stream || !bs->read) {
        bs->error = 1;
        return -1;
    }
    int32_t got = bs->read(bs->stream, bs->buffer.data + bs->buffer.store, (int32_t)size);
    if (got == 0) {
        bs->eof = 1;
        return 0;
    }
    if (got < 0 || (uint32_t)got > size) {
        bs->error = 1;
        return -1;
    }
    add_read_bytes(bs, (uint64_t)got);
    return got;
}

uint64_t velmor_bs_position(velmor_bs_t *bs)
{
    assert(bs->buffer.pos <= bs->buffer.store);
    // A memory stream keeps `offset` at 0: its position is the cursor.
    if (bs->offset < bs->buffer.store)
        return bs->buffer.pos;
    // With `offset` 4096, 1000 bytes held and the cursor at 200, the buffer starts at 3096 and the
    // position is 3296.
    return bs->offset - bs->buffer.store + bs->buffer.pos;
}

uint64_t velmor_bs_remaining(velmor_bs_t *bs)
{
    assert(bs->buffer.store >= bs->buffer.pos);
    return bs->buffer.store - bs->buffer.pos;
}

// Works out a target position limited to 0..`written` and moves only the cursor if that byte is
// held. Otherwise the callback gets `offset` and `whence`, and the buffer is dropped because it no
// longer matches the source.
int64_t velmor_bs_seek(velmor_bs_t *bs, int64_t offset, int whence)
{
    if (whence < 0 || whence > 2)
        return -4;
    assert(bs->offset >= bs->buffer.store);
    // With `offset` 1000, 400 bytes held and the cursor at 100, the reader is at 700. A move by 50
    // becomes 50 - 300 = -250, giving the target 750, which is cursor 150 in the held bytes.
    if (whence == 1) {
        // Relative to the underlying stream, which is ahead of the cursor by the unread bytes.
        int64_t unread = (int64_t)(bs->buffer.store - bs->buffer.pos);
        offset = offset < INT64_MIN + unread ? INT64_MIN : offset - unread;
    }
    uint64_t target;
    if (whence == 0) {
        assert(offset >= 0);
        target = offset < 0 ? 0 : (uint64_t)offset;
        if (target > bs->written)
            target = bs->written;
    } else if (whence == 1) {
        if (offset < 0) {
            // Negating as unsigned gives the right magnitude even for INT64_MIN.
            uint64_t back = 0 - (uint64_t)offset;
            target = back > bs->offset ? 0 : bs->offset - back;
        } else {
            uint64_t ahead = (uint64_t)offset;
            target = ahead > bs->written - bs->offset ? bs->written : bs->offset + ahead;
        }
    } else {
        assert(offset <= 0);
        uint64_t back = offset > 0 ? 0 : 0 - (uint64_t)offset;
        target = back > bs->written ? 0 : bs->written - back;
    }
    // Inside the buffered bytes only the cursor moves.
    uint64_t base = bs->offset - bs->buffer.store;
    if (base <= target && target < bs->offset) {
        // `eof` stays as it was, since the source itself has not moved.
        bs->eob = 0;
        bs->buffer.pos = target - base;
        return (int64_t)target;
    }
    if (bs->unseekable || !bs->seek)
        return -1;
    int64_t result = bs->seek(bs->stream, offset, whence);
    if (result < 0)
        return result;
    bs->offset = (uint64_t)result;
    if (bs->written < bs->offset)
        bs->written = bs->offset;
    bs->eof = 0;
    bs->eob = 0;
    // Emptied, not cleared: nothing reads past `buffer.store`, and a read buffer of several
    // MiB would be cleared at every far seek.
    bs->buffer.store = 0;
    bs->buffer.pos = 0;
    return result;
}

// Goes to the callback even when the position is buffered, and leaves `store` and `pos` as they
// are.
int64_t velmor_bs_seek_absolute(velmor_bs_t *bs, uint64_t position)
{
    if (bs->unseekable || !bs->seek || position > (uint64_t)INT64_MAX)
        return -1;
    int64_t result = bs->seek(bs->stream, (int64_t)position, 0);
    if (result >= 0) {
        bs->offset = position < bs->written ? position : bs->written;
        bs->eof = 0;
        bs->eob = 0;
    }
    return result;
}

// Once `eob` is set every further read gives 0 without asking the source again, until a seek or
// the bit reader's align call clears it. `count` grows only for bytes really delivered.
uint8_t velmor_bs_read_u8(velmor_bs_t *bs)
{
    if (bs->eob || bs->error)
        return 0;
    if (bs->buffer.pos >= bs->buffer.store) {
        velmor_bs_fill(bs);
        if (bs->error)
            return 0;
        if (bs->buffer.pos >= bs->buffer.store) {
            bs->eob = 1;
            return 0;
        }
    }
    bs->buffer.count++;
    return bs->buffer.data[bs->buffer.pos++];
}

// Bytes missing at the end read as 0: a lone 0x12 gives 0x1200, with `eob` set to tell it from
// real data. The wider readers behave alike.
uint16_t velmor_bs_read_be16(velmor_bs_t *bs)
{
    uint16_t value = velmor_bs_read_u8(bs);
    return (uint16_t)((value << 8) | velmor_bs_read_u8(bs));
}

uint64_t velmor_bs_read_be24(velmor_bs_t *bs)
{
    uint64_t value = velmor_bs_read_u8(bs);
    value = (value << 8) | velmor_bs_read_u8(bs);
    return (value << 8) | velmor_bs_read_u8(bs);
}

uint32_t velmor_bs_read_be32(velmor_bs_t *bs)
{
    uint32_t value = velmor_bs_read_u8(bs);
    for (int i = 1; i < 4; i++)
        value = (value << 8) | velmor_bs_read_u8(bs);
    return value;
}

uint64_t velmor_bs_read_be64(velmor_bs_t *bs)
{
    uint64_t value = velmor_bs_read_u8(bs);
    for (int i = 1; i < 8; i++)
        value = (value << 8) | velmor_bs_read_u8(bs);
    return value;
}

uint32_t velmor_bs_read_le32(velmor_bs_t *bs)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value |= (uint32_t)velmor_bs_read_u8(bs) << (8 * i);
    return value;
}

// The `_fn` readers widen their result to uint64_t, so the different widths share one signature.
uint64_t velmor_bs_read_u8_fn(velmor_bs_t *bs)
{
    return velmor_bs_read_u8(bs);
}

uint64_t velmor_bs_read_be16_fn(velmor_bs_t *bs)
{
    return velmor_bs_read_be16(bs);
}

uint64_t velmor_bs_read_be32_fn(velmor_bs_t *bs)
{
    return velmor_bs_read_be32(bs);
}

// Discards held bytes and refills until the rest lies in the buffer. With 10 unread, a skip of 25
// drops those 10, fills, and then moves the cursor by 15.
void velmor_bs_skip(velmor_bs_t *bs, uint32_t size)
{
    if (bs->eob || bs->error || size == 0)
        return;
    uint64_t wanted = size;
    uint64_t skipped = 0;
    for (;;) {
        uint64_t unread = bs->buffer.store - bs->buffer.pos;
        if (unread >= wanted)
            break;
        bs->buffer.pos = bs->buffer.store;
        skipped += unread;
        wanted -= unread;
        if (bs->eof) {
            // The source ended short of the request: the cursor stays at the end, and `count`
            // grows only by the bytes that existed.
            bs->eob = 1;
            break;
        }
        velmor_bs_fill(bs);
        if (bs->error)
            break;
    }
    uint64_t unread = bs->buffer.store - bs->buffer.pos;
    uint64_t step = wanted < unread ? wanted : unread;
    bs->buffer.pos += step;
    bs->buffer.count += skipped + step;
}

// Splits the distance into pieces that fit 32 bits and stops early at the end of the data or on an
// error.
void velmor_bs_skip_64(velmor_bs_t *bs, uint64_t size)
{
    while (size && !bs->eob) {
        uint32_t piece = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
        velmor_bs_skip(bs, piece);
        if (bs->error)
            return;
        size -= piece;
    }
}

// Returns the bytes copied, or -1 on an error. Whatever could not be read is zeroed, so the
// destination is fully defined in either case. Ending exactly on the last byte does not set `eob`.
int64_t velmor_bs_read_into(velmor_bs_t *bs, uint32_t size, void *destination)
{
    uint8_t *out = (uint8_t *)destination;
    uint64_t wanted = size;
    uint64_t copied = 0;
    for (;;) {
        uint64_t unread = bs->buffer.store - bs->buffer.pos;
        if (unread >= wanted) {
            // A read of 0 bytes may meet a null buffer, which must not go to memcpy.
            if (wanted)
                memcpy(out + copied, bs->buffer.data + bs->buffer.pos, (size_t)wanted);
            bs->buffer.pos += wanted;
            copied += wanted;
            break;
        }
        if (unread)
            memcpy(out + copied, bs->buffer.data + bs->buffer.pos, (size_t)unread);
        bs->buffer.pos += unread;
        copied += unread;
        wanted -= unread;
        if (bs->eof) {
            bs->eob = 1;
            break;
        }
        velmor_bs_fill(bs);
        if (bs->error) {
            bs->buffer.count += copied;
            // Leave no stale bytes behind in the destination either.
            memset(out + copied, 0, (size_t)(size - copied));
            return -1;
        }
    }
    bs->buffer.count += copied;
    if (copied < size)
        memset(out + copied, 0, (size_t)(size - copied));
    return (int64_t)copied;
}

// The caller owns the block and releases it with free. It is returned complete or not at all.
uint8_t *velmor_bs_read_alloc(velmor_bs_t *bs, uint32_t size)
{
    if (size == 0 || bs->eob || bs->error)
        return nullptr;
    // The block grows with the bytes the source yields, so a size taken from a damaged file
    // allocates no more than the file holds; a source that ends first gives null (eob set).
    uint64_t step = velmor_bs_remaining(bs);
    if (step < bs->buffer.max_size)
        step = bs->buffer.max_size;
    if (step < MIN_GROWTH_STEP)
        step = MIN_GROWTH_STEP;
    uint8_t *data = nullptr;
    uint64_t have = 0;
    while (have < size) {
        uint64_t want = size - have < step ? size - have : step;
        uint8_t *grown = (uint8_t *)realloc(data, (size_t)(have + want));
        if (!grown) {
            free(data);
            bs->error = 1;
            return nullptr;
        }
        data = grown;
        if (velmor_bs_read_into(bs, (uint32_t)want, data + have) != (int64_t)want) {
            free(data);
            return nullptr;
        }
        have += want;
        // The next piece may be as large as all bytes so far, which doubles the block. With a 4
        // MiB first step, 10 MiB arrive as 4, 4 and 2.
        step = have;
    }
    return data;
}

// The byte `n` places after the cursor, buffering as far as needed; 0 beyond the source.
static uint8_t peek_at(velmor_bs_t *bs, uint64_t n)
{
    if (bs->error)
        return 0;
    // Peeking leaves `count` and `eob` alone, but the fill may compact the buffer, so `pos` is
    // read afresh afterwards.
    if (bs->buffer.store - bs->buffer.pos <= n) {
        velmor_bs_fill(bs);
        if (bs->error)
            return 0;
        // The buffer is full of unread bytes: grow it towards the byte, doubling, so that a
        // far peek past a short source allocates no more than the source holds.
        while (bs->buffer.store - bs->buffer.pos <= n) {
            if (bs->eof)
                return 0;
            uint64_t needed = bs->buffer.pos + n + 1;
            uint64_t doubled = bs->buffer.alloc * 2 > MIN_GROWTH_STEP ? bs->buffer.alloc * 2
                                                                       : MIN_GROWTH_STEP;
            velmor_bs_reserve(bs, doubled < needed ? doubled : needed);
            velmor_bs_fill(bs);
            if (bs->error)
                return 0;
        }
    }
    return bs->buffer.data[bs->buffer.pos + n];
}

uint8_t velmor_bs_peek_u8(velmor_bs_t *bs, uint32_t n)
{
    return peek_at(bs, n);
}

uint32_t velmor_bs_peek_be24(velmor_bs_t *bs, uint32_t n)
{
    uint32_t value = peek_at(bs, n);
    // Widened before the addition, so an `n` near the 32-bit limit does not wrap to a byte near
    // the cursor.
    value = (value << 8) | peek_at(bs, (uint64_t)n + 1);
    return (value << 8) | peek_at(bs, (uint64_t)n + 2);
}

uint32_t velmor_bs_peek_be32(velmor_bs_t *bs, uint32_t n)
{
    uint32_t value = peek_at(bs, n);
    for (uint64_t i = 1; i < 4; i++)
        value = (value << 8) | peek_at(bs, n + i);
    return value;
}

// 1 when fewer than `n` + 1 bytes are left. The peek comes first because the source reveals its
// end only when asked for more; `eof` alone is not enough, as held bytes may still be unread.
int velmor_bs_is_end(velmor_bs_t *bs, uint32_t n)
{
    peek_at(bs, n);
    if (!bs->eof)
        return 0;
    return n >= bs->buffer.store - bs->buffer.pos ? 1 : 0;
}

// Puts `size` bytes: stored in the buffer, dropped once `error` is set, or only counted on a
// counting stream (no buffer of its own).
static void put_bytes(velmor_bs_t *bs, const uint8_t *bytes, uint64_t size)
{
    // The count lives in `store`, with no memory behind it.
    if (!bs->buffer.internal && !bs->buffer.data) {
        bs->buffer.store += size;
        return;
    }
    velmor_bs_reserve(bs, bs->buffer.store + size);
    if (bs->error)
        return;
    memcpy(bs->buffer.data + bs->buffer.store, bytes, (size_t)size);
    bs->buffer.store += size;
}

void velmor_bs_write_u8(velmor_bs_t *bs, uint8_t value)
{
    put_bytes(bs, &value, 1);
}

void velmor_bs_write_be16(velmor_bs_t *bs, uint16_t value)
{
    velmor_bs_write_u8(bs, (uint8_t)(value >> 8));
    velmor_bs_write_u8(bs, (uint8_t)value);
}

// Only the low 24 bits are written; the cast in the second call drops the rest.
void velmor_bs_write_be24(velmor_bs_t *bs, uint64_t value)
{
    velmor_bs_write_u8(bs, (uint8_t)(value >> 16));
    velmor_bs_write_be16(bs, (uint16_t)value);
}

void velmor_bs_write_be32(velmor_bs_t *bs, uint64_t value)
{
    velmor_bs_write_be16(bs, (uint16_t)(value >> 16));
    velmor_bs_write_be16(bs, (uint16_t)value);
}

void velmor_bs_write_be64(velmor_bs_t *bs, uint64_t value)
{
    // Four 16-bit halves from the top, at shifts 48, 32, 16 and 0.
    for (int shift = 48; shift >= 0; shift -= 16)
        velmor_bs_write_be16(bs, (uint16_t)(value >> shift));
}

void velmor_bs_write_le16(velmor_bs_t *bs, uint16_t value)
{
    velmor_bs_write_u8(bs, (uint8_t)value);
    velmor_bs_write_u8(bs, (uint8_t)(value >> 8));
}

void velmor_bs_write_u8_fn(velmor_bs_t *bs, uint64_t value)
{
    velmor_bs_write_u8(bs, (uint8_t)value);
}

void velmor_bs_write_be16_fn(velmor_bs_t *bs, uint64_t value)
{
    velmor_bs_write_be16(bs, (uint16_t)value);
}

void velmor_bs_write_bytes(velmor_bs_t *bs, uint32_t size, const void *data)
{
    if (size == 0 || !data)
        return;
    put_bytes(bs, (const uint8_t *)data, size);
}

// Hands the held bytes to the write callback and empties the buffer. Without a write callback the
// bytes are simply dropped, so a memory stream has to be exported first.
int velmor_bs_flush(velmor_bs_t *bs)
{
    if (!bs)
        return -4;
    if (bs->buffer.store == 0)
        return 0;
    bool to_callback = bs->stream && bs->write;
    // Returns before `store` is reset, so the count survives.
    if (to_callback && !bs->buffer.data)
        return 0; // a counting stream over a file
    bool failed = bs->error != 0;
    for (uint64_t done = 0; !failed && to_callback && done < bs->buffer.store;) {
        uint64_t piece = bs->buffer.store - done;
        if (piece > CALLBACK_SIZE_MAX)
            piece = CALLBACK_SIZE_MAX;
        // A short write counts as a failure and is not retried.
        failed = bs->write(bs->stream, bs->buffer.data + done, (int32_t)piece) != (int32_t)piece;
        done += piece;
    }
    if (failed) {
        velmor_bs_free_buffer(bs);
        bs->error = 1;
        return -1;
    }
    // Positions move only after all pieces have gone out.
    if (bs->write) {
        bs->written += bs->buffer.store;
        bs->offset += bs->buffer.store;
    }
    bs->buffer.store = 0;
    return 0;
}

// Writes directly to the callback, so bytes still held would land behind the zeros: flush first. A
// size of 150 goes out as 64, 64 and 22.
int velmor_bs_write_zero_block(velmor_bs_t *bs, uint32_t size)
{
    static const uint8_t zeros[64] = {0};
    if (size > CALLBACK_SIZE_MAX)
        return -4;
    if (size == 0)
        return 0;
    if (bs->error || !bs->stream || !bs->write) {
        velmor_bs_free_buffer(bs);
        bs->error = 1;
        return -1;
    }
    // Bypasses the buffer; pieces of the static block cover any size.
    uint32_t done = 0;
    while (done < size) {
        int32_t piece = size - done > sizeof(zeros) ? (int32_t)sizeof(zeros) : (int32_t)(size - done);
        int32_t count = bs->write(bs->stream, zeros, piece);
        // A partial write is still counted before the -1, keeping `offset` in step with what the
        // callback accepted.
        if (count > 0) {
            bs->written += (uint64_t)count;
            bs->offset += (uint64_t)count;
        }
        if (count != piece)
            return -1;
        done += (uint32_t)piece;
    }
    return 0;
}
