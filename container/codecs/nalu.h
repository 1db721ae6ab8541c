// NAL-unit services shared by the H.264 and HEVC parsers: parameter-set entries as carried in
// 'avcC' and 'hvcC', the first-start-code test of a raw stream, Exp-Golomb codes, removal of
// emulation-prevention bytes and the resizing of a parse state's scratch buffers.
#pragma once

#include "container/common/bits.h"
#include "container/common/bytes.h"
#include "container/common/list.h"

#include <cstdint>

// One whole NAL unit (header included, emulation prevention as in the stream, no start code).
struct param_set_entry_t {
    uint16_t nalUnitLength;
    uint8_t *nalUnit;  // owned
    uint32_t obsolete; // still listed, but replaced by a configuration switch
};

// A copy of `length` bytes; null for null bytes, a length of 0 or above 65535 (the entry's
// length field has 16 bits), or exhausted memory.
param_set_entry_t *param_set_entry_new(const void *bytes, uint32_t length);
void param_set_entry_free(void *entry); // null is ignored; the eliminator of entry lists

// 1 when an entry in use holds exactly these bytes, -1 at an entry without data, else 0.
int param_set_list_contains(velmor_entry_list_t *list, const uint8_t *bytes, uint32_t length);

// Appends `count` entries, each a 16-bit length and that many bytes. 0; -2 when memory runs
// out or the list is null; -1 when an entry's bytes cannot be read (the list is then emptied).
int param_set_list_read(velmor_bs_t *bs, velmor_entry_list_t *list, uint8_t count);

// Offset of a four-byte start code preceded only by zero bytes; -1 for anything else or a
// start code with nothing behind it; -2 on a stream error. Consumes nothing.
int64_t nal_find_first_start_code(velmor_bs_t *bs);

// ue(v). A prefix of 64 zero bits (the data having ended, or a code too long for 64 bits)
// gives UINT64_MAX, which every range check refuses.
uint64_t velmor_bitstream_read_ue(velmor_bitstream_t *bits);
// se(v), from the ue(v) value k: (k + 1) / 2 for odd k, -(k / 2) for even k.
int64_t velmor_bitstream_read_se(velmor_bitstream_t *bits);

// Ceil(Log2(value)) for value >= 1.
uint64_t ceil_log2(uint64_t value);

// Copies `length` payload bytes into `rbsp` dropping each 03 of 00 00 03 that lies inside the
// payload, and stores the number of bytes written. `rbsp` holds at least `length` bytes.
void nal_remove_emulation_prevention(const uint8_t *payload, uint64_t length, uint8_t *rbsp,
                                     uint64_t *rbsp_length);
// The same, then hands the RBSP to the bit stream's byte stream; the import's code (0 on
// success, -4 for an empty payload).
int nal_import_rbsp(velmor_bitstream_t *bits, uint8_t *rbsp, const uint8_t *payload,
                    uint64_t length);

// Resizes every buffer of a parse state's bank (buffer 0 is the RBSP work buffer, buffers 1
// and 2 the importer's access-unit data): -2 with nothing changed, or 0 with `*rbsp` and, when
// given and the bank has three buffers, `*au_data` and `*au_incomplete_data` pointed anew.
int nal_resize_stream_buffers(velmor_buffer_bank_t **bank, uint8_t **rbsp, uint8_t **au_data,
                              uint8_t **au_incomplete_data, uint32_t size);
