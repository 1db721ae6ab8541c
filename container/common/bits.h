// Bit reader and writer over a byte stream, most significant bit first, and the buffer bank:
// equally sized scratch buffers in one allocation.
#pragma once

#include "container/common/bytes.h"

#include <cstdint>

struct velmor_bitstream_t {
    velmor_bs_t *bs;   // owned when made by velmor_bitstream_new_memory
    uint8_t bit_count; // reading: bits of `bits` not yet consumed; writing: bits pending
    uint8_t bits;      // reading: the last byte taken; writing: the pending bits, right-aligned
};

struct velmor_buffer_bank_t {
    uint32_t count; // number of buffers
    uint32_t size;  // bytes in each buffer; count * size never exceeds 0xFFFFFFFF
    uint8_t *data;  // buffer i begins at i * size
};

// A bit stream over a new memory byte stream; null when either allocation fails.
velmor_bitstream_t *velmor_bitstream_new_memory(void);
void velmor_bitstream_free_memory(velmor_bitstream_t *bitstream);
// Discards the cached bits and every byte still in the byte stream, ready for the next unit.
void velmor_bitstream_align_read(velmor_bitstream_t *bitstream);
// The next `n` bits (1 to 64), first bit most significant; missing bits read as 0.
uint64_t velmor_bitstream_read(velmor_bitstream_t *bitstream, uint32_t n);
// Appends the low `n` bits (1 to 64) of `value`, most significant first.
void velmor_bitstream_write(velmor_bitstream_t *bitstream, uint32_t n, uint64_t value);
// Puts the pending bits as one byte padded with zero bits; done once, when writing ends.
void velmor_bitstream_flush(velmor_bitstream_t *bitstream);

// `count` buffers of `size` bytes (contents undefined); null when count * size exceeds
// 0xFFFFFFFF or an allocation fails. Released by freeing `data` and then the bank.
velmor_buffer_bank_t *velmor_buffer_bank_new(uint32_t count, uint32_t size);
// Changes the size of every buffer, each keeping its first bytes; null on failure (the bank
// is then unchanged).
velmor_buffer_bank_t *velmor_buffer_bank_resize(velmor_buffer_bank_t *bank, uint32_t size);
