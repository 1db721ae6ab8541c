/*
 * Moves bit fields of up to 64 bits through a byte stream, holding at most eight bits between
 * calls, and manages one allocation cut into equal buffers. Reading and writing share `bits` and
 * `bit_count` with different meanings, so a stream must not change direction while bits are held.
 * The last written bits reach the byte stream only through the flush, and the align call drops
 * what is left of one unit before the next is read.
 */
#include "container/common/bits.h"

#include <cstdlib>
#include <cstring>

static const uint64_t BANK_BYTES_MAX = 0xFFFFFFFF;

static uint64_t low_bits(uint64_t value, uint32_t n)
{
    // Shifting a 64-bit value by 64 is undefined, so the full width skips the mask.
    return n >= 64 ? value : value & ((UINT64_C(1) << n) - 1);
}

velmor_bitstream_t *velmor_bitstream_new_memory(void)
{
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return nullptr;
    velmor_bitstream_t *bitstream = (velmor_bitstream_t *)calloc(1, sizeof(velmor_bitstream_t));
    if (!bitstream) {
        velmor_bs_destroy(bs);
        return nullptr;
    }
    bitstream->bs = bs;
    return bitstream;
}

void velmor_bitstream_free_memory(velmor_bitstream_t *bitstream)
{
    if (!bitstream)
        return;
    velmor_bs_destroy(bitstream->bs);
    free(bitstream);
}

void velmor_bitstream_align_read(velmor_bitstream_t *bitstream)
{
    if (!bitstream)
        return;
    if (bitstream->bs) {
        velmor_bs_empty(bitstream->bs);
        // The next unit starts afresh: an over-read of this one must not blank it.
        bitstream->bs->eob = 0;
    }
    bitstream->bit_count = 0;
    bitstream->bits = 0;
}

// Cached bits are used first, then whole bytes, then the top of one more byte whose rest is
// cached. With 3 bits cached, a read of 12 takes those 3, one whole byte and 1 bit of the next,
// leaving 7 cached.
uint64_t velmor_bitstream_read(velmor_bitstream_t *bitstream, uint32_t n)
{
    if (!bitstream || n == 0)
        return 0;
    if (n > 64)
        n = 64;
    uint32_t cached = bitstream->bit_count;
    if (cached >= n) {
        cached -= n;
        bitstream->bit_count = (uint8_t)cached;
        return low_bits(bitstream->bits >> cached, n);
    }
    uint64_t value = 0;
    if (cached) {
        value = low_bits(bitstream->bits, cached);
        bitstream->bit_count = 0;
        n -= cached;
    }
    // Whole bytes go straight to the byte getter.
    while (n > 8) {
        value = (value << 8) | velmor_bs_read_u8(bitstream->bs);
        n -= 8;
    }
    uint8_t byte = velmor_bs_read_u8(bitstream->bs);
    bitstream->bits = byte;
    bitstream->bit_count = (uint8_t)(8 - n);
    return (value << n) | (uint64_t)(byte >> (8 - n));
}

void velmor_bitstream_write(velmor_bitstream_t *bitstream, uint32_t n, uint64_t value)
{
    if (!bitstream || n == 0)
        return;
    if (n > 64)
        n = 64;
    uint32_t pending = bitstream->bit_count;
    if (pending > 0 && pending + n < 8) {
        bitstream->bits = (uint8_t)((bitstream->bits << n) | low_bits(value, n));
        bitstream->bit_count = (uint8_t)(pending + n);
        return;
    }
    if (pending > 0) {
        // With 101 pending, writing the 7 bits 1010101 has room for 5: the byte becomes 10110101
        // and the last two bits, 01, stay pending.
        uint32_t room = 8 - pending; // 0 when eight bits are pending
        uint8_t byte = (uint8_t)(bitstream->bits << room);
        // Skipped for a room of 0, since a 64-bit write would then shift by 64.
        if (room)
            byte |= (uint8_t)low_bits(value >> (n - room), room);
        velmor_bs_write_u8(bitstream->bs, byte);
        bitstream->bit_count = 0;
        bitstream->bits = 0;
        n -= room;
    }
    while (n > 8) {
        velmor_bs_write_u8(bitstream->bs, (uint8_t)(value >> (n - 8)));
        n -= 8;
    }
    // A write ending on a byte boundary keeps its last byte pending.
    if (n > 0) {
        bitstream->bits = (uint8_t)low_bits(value, n);
        bitstream->bit_count = (uint8_t)n;
    }
}

void velmor_bitstream_flush(velmor_bitstream_t *bitstream)
{
    if (!bitstream || bitstream->bit_count == 0)
        return;
    // Pending 101 goes out as 0xA0.
    velmor_bs_write_u8(bitstream->bs, (uint8_t)(bitstream->bits << (8 - bitstream->bit_count)));
}

velmor_buffer_bank_t *velmor_buffer_bank_new(uint32_t count, uint32_t size)
{
    uint64_t bytes = (uint64_t)count * size;
    if (bytes > BANK_BYTES_MAX)
        return nullptr;
    velmor_buffer_bank_t *bank = (velmor_buffer_bank_t *)malloc(sizeof(velmor_buffer_bank_t));
    if (!bank)
        return nullptr;
    // An allocation of 0 bytes may return null, which would pass for a failure; hence at least one
    // byte.
    bank->data = (uint8_t *)malloc(bytes ? (size_t)bytes : 1);
    if (!bank->data) {
        free(bank);
        return nullptr;
    }
    bank->count = count;
    bank->size = size;
    return bank;
}

// The block may move, so pointers into the bank have to be taken again after a successful resize.
velmor_buffer_bank_t *velmor_buffer_bank_resize(velmor_buffer_bank_t *bank, uint32_t size)
{
    if (!bank)
        return nullptr;
    uint32_t old_size = bank->size;
    if (size == old_size)
        return bank;
    uint64_t bytes = (uint64_t)bank->count * size;
    if (bytes > BANK_BYTES_MAX)
        return nullptr;
    if (size > old_size) {
        uint8_t *data = (uint8_t *)realloc(bank->data, (size_t)bytes);
        if (!data)
            return nullptr;
        bank->data = data;
        // Growing moves the last buffer first, so none lands on bytes still to be moved: from size
        // 4 to 6, buffer 2 goes from 8 to 12 before buffer 1 goes from 4 to 6. Buffer 0 stays in
        // place.
        for (uint32_t i = bank->count; i-- > 1;)
            memmove(data + (uint64_t)i * size, data + (uint64_t)i * old_size, old_size);
    } else {
        // Shrinking moves towards the front, so the lowest buffer has to go first.
        for (uint32_t i = 1; i < bank->count; i++)
            memmove(bank->data + (uint64_t)i * size, bank->data + (uint64_t)i * old_size, size);
        // The buffers have moved already: should the smaller allocation fail, the larger
        // one still holds them.
        uint8_t *data = bytes ? (uint8_t *)realloc(bank->data, (size_t)bytes) : nullptr;
        if (data)
            bank->data = data;
    }
    bank->size = size;
    return bank;
}
