// What the importers of syncframe streams (AC-3, Enhanced AC-3, DTS) share: they read each
// frame at an absolute position through a window of the byte stream, parse its header with a
// bit reader over the same stream, and collect frames into access units in a bank of two
// buffers.
#pragma once

#include <cstdint>

#include "container/common/bits.h"
#include "container/codecs/summary.h"

// A bit reader over `bs` (not owned), or null. Released with free().
velmor_bitstream_t *syncframe_bit_reader(velmor_bs_t *bs);

// Positions the stream at `position` and copies up to `size` bytes from there into `window`,
// consuming none; bytes the stream lacks are zero in the window. The bytes copied, or -1 when
// the stream cannot go there or fails.
int64_t syncframe_load_window(velmor_bs_t *bs, uint64_t position, uint8_t *window,
                              uint32_t size);

// The stream ends at its read position: a read ran past its data, or the source is exhausted
// with fewer than `least` unread bytes.
bool syncframe_stream_ended(velmor_bs_t *bs, uint32_t least);

// Gives the first record of `type` in the summary's list the box bytes `bytes` (taken over) in
// place of its own. 0; -1 (the bytes freed) when the summary has no such record.
int syncframe_replace_record_bytes(isom_summary_t *summary, uint32_t type, uint8_t *bytes,
                                   uint32_t size);

// Access units built frame by frame: buffer 1 of the bank collects the frames of the access
// unit being assembled, buffer 0 holds the complete one.
struct syncframe_assembly_t {
    velmor_buffer_bank_t *bank;
    uint32_t growth;         // least step both buffers grow by when a frame does not fit
    uint32_t au_length;      // bytes in buffer 0
    uint32_t pending_length; // bytes in buffer 1
};

// A bank of two buffers of `size` bytes that grows in steps of at least `size`. 0 or -2.
int syncframe_assembly_init(syncframe_assembly_t *assembly, uint32_t size);
void syncframe_assembly_free(syncframe_assembly_t *assembly);
// Appends `length` bytes to the access unit being assembled. 0 or -2.
int syncframe_assembly_append(syncframe_assembly_t *assembly, const uint8_t *frame,
                              uint32_t length);
// The access unit being assembled becomes the complete one; a new one begins empty.
void syncframe_assembly_complete(syncframe_assembly_t *assembly);
// The complete access unit's bytes.
const uint8_t *syncframe_assembly_unit(const syncframe_assembly_t *assembly);
