// NAL-unit services shared by the H.264 and HEVC parsers: parameter-set entries as carried in
// 'avcC' and 'hvcC', the first-start-code test of a raw stream, Exp-Golomb codes, removal of
// emulation-prevention bytes and the resizing of a parse state's scratch buffers.
#pragma once

#include "container/common/bits.h"
#include "container/common/bytes.h"
#include "container/common/list.h"

#include <cstdint>
#include <cstdlib>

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

// Offset of the first three-byte start code at `from` or after it that has a byte behind it,
// buffering as far as needed; the count of unread bytes when there is none. Consumes nothing.
uint64_t nal_find_next_start_code(velmor_bs_t *bs, uint64_t from);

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

// A bit stream over a memory byte stream that holds `size` bytes before it grows: parsers empty
// it after each unit, which clears its whole allocation, so it is kept to the unit size.
velmor_bitstream_t *nal_bitstream_new(uint32_t size);

// The scratch of an H.264 or HEVC parse state: three buffers of `size` bytes (0 the RBSP work
// buffer, 1 and 2 the importer's access unit) and the bit stream. 0, or -2 with nothing made.
int nal_stream_buffers_init(velmor_buffer_bank_t **bank, uint8_t **rbsp, uint8_t **au_data,
                            uint8_t **au_incomplete_data, velmor_bitstream_t **bits, uint32_t size);
void nal_stream_buffers_free(velmor_buffer_bank_t **bank, uint8_t **rbsp, velmor_bitstream_t **bits);

// A bit stream and a work buffer of its own, for one parse of at most `size` bytes.
struct nal_scratch_t {
    velmor_bitstream_t *bits = nullptr;
    uint8_t *buffer = nullptr;
    bool make(uint32_t size);
    ~nal_scratch_t();
};

// Entries in use, walking from the head and stopping at `limit`; -1 at an entry without data.
int64_t param_set_list_count_in_use(velmor_entry_list_t *list, uint32_t limit);

// Reads the id of a parameter set from its payload (the unit after its header).
typedef int (*nal_id_reader_t)(const uint8_t *payload, uint32_t length, uint8_t *id);
// The id of a whole unit whose header has `header_length` bytes; -1 for a unit no longer
// than its header, else the reader's code.
int param_set_unit_id(nal_id_reader_t reader, uint32_t header_length, const uint8_t *unit,
                      uint32_t length, uint8_t *id);
// Moves every parameter set of `src` into `dst`: one of the same id in `dst` is released and
// replaced, any other is appended; each source node is left without data. 0, -2, or the id
// reader's code.
int param_set_list_move(velmor_entry_list_t *dst, velmor_entry_list_t *src, nal_id_reader_t reader,
                        uint32_t header_length);

// Moves `entry`, a set of id `id` just appended, next to its neighbour by id: after the first
// set of the greatest id from 1 to `id` - 1, else before the first set of the least id from
// `id` + 1 to `last`. Each id is read once; the walk ends at an entry without data or with an
// unreadable id, as the lookups by id do.
void nal_reorder_param_set(velmor_entry_list_t *list, velmor_entry_t *entry, uint8_t id,
                           uint32_t last, nal_id_reader_t reader, uint32_t header_length);

// Moves `entry` directly after (or before) `anchor`, keeping links, head and tail consistent.
void nal_list_move_entry(velmor_entry_list_t *list, velmor_entry_t *entry, velmor_entry_t *anchor,
                         bool after);

// The sample aspect ratio of aspect_ratio_idc 0 to 16 (Table E-1 of both standards); 0:0 for
// the others.
void nal_sample_aspect_ratio(uint8_t idc, uint16_t *width, uint16_t *height);

// An SEI payloadType or payloadSize: bytes added up to the first that is not 0xFF, each
// counted in `pos`.
uint64_t nal_read_sei_number(velmor_bitstream_t *bits, uint64_t *pos);

// The payload offset of whole box bytes (8, or 16 after a 64-bit size), or 0 when the box's
// size field is not `size`.
uint32_t nal_box_payload_offset(const uint8_t *box, uint32_t size);

// The stored parameter-set record of `id` in a list of records keyed by their member `Id`,
// appended zero-filled (with its id) when missing; null for a null list, an entry without
// data or exhausted memory.
template <typename T, uint8_t T::*Id>
T *nal_get_record(velmor_entry_list_t *list, uint8_t id)
{
    if (!list)
        return nullptr;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        T *record = (T *)e->data;
        if (!record)
            return nullptr;
        if (record->*Id == id)
            return record;
    }
    T *record = (T *)calloc(1, sizeof(T));
    if (!record)
        return nullptr;
    record->*Id = id;
    if (velmor_list_append(list, record) < 0) {
        free(record);
        return nullptr;
    }
    return record;
}

// Resizes every buffer of a parse state's bank (buffer 0 is the RBSP work buffer, buffers 1
// and 2 the importer's access-unit data): -2 with nothing changed, or 0 with `*rbsp` and, when
// given and the bank has three buffers, `*au_data` and `*au_incomplete_data` pointed anew.
int nal_resize_stream_buffers(velmor_buffer_bank_t **bank, uint8_t **rbsp, uint8_t **au_data,
                              uint8_t **au_incomplete_data, uint32_t size);

// Appends a copy of a whole unit. 0, or -2 with nothing appended.
int param_set_list_append_copy(velmor_entry_list_t *list, const uint8_t *unit, uint32_t length);
// Takes up a unit whose id `found` (or null) already carries in `list`: an obsolete entry is
// made to hold the unit and is in use again, else a copy is appended and *appended is set.
// 0; -4 when `found` is still in use; -2 when memory runs out.
int param_set_list_reuse_or_append(velmor_entry_list_t *list, velmor_entry_t *found,
                                   const uint8_t *unit, uint32_t length, bool *appended);
