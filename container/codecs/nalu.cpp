/*
 * Splits byte streams at NAL start codes, strips emulation prevention bytes, reads Exp-Golomb
 * numbers and keeps lists of parameter sets. nal_import_rbsp cleans a payload into a scratch
 * buffer and loads the result into a bit reader, from which the ue and se functions can then
 * decode. The working buffers are slices of one bank, so their pointers go stale together when it
 * is resized or freed. A parameter set entry owns its bytes; one marked obsolete stays in its
 * list, but the lookup and the count pass over it until param_set_list_reuse_or_append revives it.
 */
#include "container/codecs/nalu.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// Copies the bytes, so the caller keeps its own buffer. Lengths above 65535 are refused because
// nalUnitLength has 16 bits; null also stands for missing or empty input and for exhausted memory.
param_set_entry_t *param_set_entry_new(const void *bytes, uint32_t length)
{
    if (!bytes || length == 0 || length > UINT16_MAX)
        return nullptr;
    param_set_entry_t *entry = (param_set_entry_t *)malloc(sizeof(param_set_entry_t));
    if (!entry)
        return nullptr;
    entry->nalUnit = (uint8_t *)malloc(length);
    if (!entry->nalUnit) {
        free(entry);
        return nullptr;
    }
    memcpy(entry->nalUnit, bytes, length);
    entry->nalUnitLength = (uint16_t)length;
    entry->obsolete = 0;
    return entry;
}

void param_set_entry_free(void *entry)
{
    if (!entry)
        return;
    free(((param_set_entry_t *)entry)->nalUnit);
    free(entry);
}

// Gives 1 for an identical entry in use, 0 for none, and -1 when an entry without data is met
// before a match. A null list counts as empty.
int param_set_list_contains(velmor_entry_list_t *list, const uint8_t *bytes, uint32_t length)
{
    if (!list)
        return 0;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (!ps)
            return -1;
        if (!ps->obsolete && ps->nalUnitLength == length && ps->nalUnit &&
            memcmp(ps->nalUnit, bytes, length) == 0)
            return 1;
    }
    return 0;
}

int param_set_list_read(velmor_bs_t *bs, velmor_entry_list_t *list, uint8_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        param_set_entry_t *entry = (param_set_entry_t *)calloc(1, sizeof(param_set_entry_t));
        if (!entry)
            return -2;
        // The entry joins the list before its bytes are read, so from here on the list holds it
        // and a later failure must not free it separately.
        if (!list || velmor_list_append(list, entry) < 0) {
            free(entry);
            return -2;
        }
        // The length is a big-endian 16-bit number: bytes 0x01 0x02 give 258.
        uint16_t length = (uint16_t)(velmor_bs_read_u8(bs) << 8);
        length |= velmor_bs_read_u8(bs);
        entry->nalUnitLength = length;
        entry->obsolete = 0;
        entry->nalUnit = velmor_bs_read_alloc(bs, length);
        if (!entry->nalUnit) {
            // A failed read empties the whole list, including entries that were there before this
            // call. The -2 returns above leave earlier entries in place.
            velmor_list_clear(list);
            return -1;
        }
    }
    return 0;
}

// Accepts nothing but zero bytes ahead of the four-byte code 00 00 00 01 and returns the code's
// offset: 00 00 00 00 01 67 gives 1. A different leading byte, or an end of stream too early,
// gives -1; a stream error gives -2.
int64_t nal_find_first_start_code(velmor_bs_t *bs)
{
    for (uint32_t i = 0; !bs->error; i++) {
        velmor_bs_peek_u8(bs, i + 4);
        if (bs->error)
            break;
        // At the end of the stream a code needs at least one byte behind it, so 00 00 00 01 alone
        // gives -1 (4 bytes held, more than 4 needed).
        if (bs->eof && bs->buffer.store - bs->buffer.pos <= (uint64_t)i + 4)
            return -1;
        if (velmor_bs_peek_u8(bs, i) != 0)
            return -1;
        if (velmor_bs_peek_be32(bs, i) == 1)
            return i;
        // Stops before i + 4 could wrap around 32 bits.
        if (i == UINT32_MAX - 8)
            return -1;
    }
    return -2;
}

// Finds the three-byte code 00 00 01 at or after `from`, both counted from the current stream
// position, and returns the offset of its first zero. Of a four-byte code this is the second zero:
// 00 00 00 01 65 gives 1. Without a match the result is the number of bytes remaining, so the last
// unit ends where the data does.
uint64_t nal_find_next_start_code(velmor_bs_t *bs, uint64_t from)
{
    for (uint64_t at = from;;) {
        if (at + 3 >= UINT32_MAX)
            return velmor_bs_remaining(bs);
        velmor_bs_peek_u8(bs, (uint32_t)(at + 3));
        uint64_t buffered = velmor_bs_remaining(bs);
        if (bs->error || buffered <= at + 3)
            return buffered;
        // Searched in the buffered bytes for the 1 that ends a start code, rather than byte by
        // byte through the stream; a code whose next byte is not buffered yet is searched
        // again once more is.
        const uint8_t *data = bs->buffer.data + bs->buffer.pos;
        // The last offset at which a code and one byte behind it are buffered. The check above
        // guarantees more than at + 3 bytes, so the subtraction cannot wrap and `last` is not
        // below `at`.
        uint64_t last = buffered - 4 < UINT32_MAX - 4 ? buffered - 4 : UINT32_MAX - 4;
        for (const uint8_t *p = data + at + 2; p <= data + last + 2;) {
            p = (const uint8_t *)memchr(p, 1, (size_t)(data + last + 3 - p));
            if (!p)
                break;
            // p starts two bytes past `at`, so looking back stays within the searched range and a
            // match cannot begin before `from`.
            if (p[-1] == 0 && p[-2] == 0)
                return (uint64_t)(p - 2 - data);
            p++;
        }
        at = last + 1;
    }
}

// Counts zero bits up to the first 1, then reads as many bits again: 00101 has two zeros, giving 3
// + 1 = 4. Sixty-four zeros give UINT64_MAX, which bounds the loop and keeps the shift below 64.
uint64_t velmor_bitstream_read_ue(velmor_bitstream_t *bits)
{
    uint32_t zeros = 0;
    while (velmor_bitstream_read(bits, 1) == 0) {
        if (++zeros == 64)
            return UINT64_MAX;
    }
    if (zeros == 0)
        return 0;
    return (UINT64_C(1) << zeros) - 1 + velmor_bitstream_read(bits, zeros);
}

// Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even ones
// negative or zero.
int64_t velmor_bitstream_read_se(velmor_bitstream_t *bits)
{
    uint64_t k = velmor_bitstream_read_ue(bits);
    if (k & 1)
        return (int64_t)((k >> 1) + 1);
    return -(int64_t)(k >> 1);
}

// Rounds up: 5 gives 3, 8 gives 3 and 1 gives 0. Zero has no logarithm and breaks the
// precondition.
uint64_t ceil_log2(uint64_t value)
{
    assert(value >= 1);
    uint64_t bits = 0;
    for (uint64_t v = value; v > 1; v >>= 1)
        bits++;
    // `bits` is floor(log2); one more unless value is a power of two.
    return (value & (value - 1)) ? bits + 1 : bits;
}

// Turns 00 00 03 into 00 00, also at the very end of the payload: 67 00 00 03 01 becomes 67 00 00
// 01. `rbsp` needs room for `length` bytes. It may be the payload itself, since output never gets
// ahead of input and runs are moved with memmove.
void nal_remove_emulation_prevention(const uint8_t *payload, uint64_t length, uint8_t *rbsp,
                                     uint64_t *rbsp_length)
{
    uint64_t out = 0;
    for (uint64_t p = 0; p < length;) {
        // Only a zero byte can begin an emulation prevention sequence: the bytes up to the
        // next one are copied as they are.
        const uint8_t *zero = (const uint8_t *)memchr(payload + p, 0, (size_t)(length - p));
        uint64_t run = zero ? (uint64_t)(zero - payload) - p : length - p;
        memmove(rbsp + out, payload + p, (size_t)run);
        out += run;
        p += run;
        if (p == length)
            break;
        if (p + 2 < length && payload[p + 1] == 0 && payload[p + 2] == 3) {
            rbsp[out++] = 0;
            rbsp[out++] = 0;
            p += 3;
        } else
            rbsp[out++] = payload[p++];
    }
    *rbsp_length = out;
}

// `rbsp` is scratch space of at least `length` bytes. Returns -4 for missing or empty input, -3
// for a length beyond 32 bits, otherwise the result of the import.
int nal_import_rbsp(velmor_bitstream_t *bits, uint8_t *rbsp, const uint8_t *payload,
                    uint64_t length)
{
    if (!payload || length == 0)
        return -4;
    if (length > UINT32_MAX)
        return -3;
    uint64_t rbsp_length = 0;
    nal_remove_emulation_prevention(payload, length, rbsp, &rbsp_length);
    return velmor_bs_import(bits->bs, rbsp, (uint32_t)rbsp_length);
}

// Resizing may move the memory, so the pointers are derived anew from the bank; copies of the old
// ones held elsewhere become invalid. On failure the caller's pointers are not changed.
int nal_resize_stream_buffers(velmor_buffer_bank_t **bank, uint8_t **rbsp, uint8_t **au_data,
                              uint8_t **au_incomplete_data, uint32_t size)
{
    velmor_buffer_bank_t *resized = velmor_buffer_bank_resize(*bank, size);
    if (!resized)
        return -2;
    *bank = resized;
    *rbsp = resized->count ? resized->data : nullptr;
    // The access unit pointers are set just for a bank of three buffers. The offset of the third
    // is computed in 64 bits because twice a 32-bit size can wrap.
    if (au_data && au_incomplete_data && resized->count == 3) {
        *au_data = resized->data + resized->size;
        *au_incomplete_data = resized->data + 2 * (uint64_t)resized->size;
    }
    return 0;
}

velmor_bitstream_t *nal_bitstream_new(uint32_t size)
{
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    // A limit of at least 1 is kept even when a size of 0 is asked for.
    if (bits)
        bits->bs->buffer.max_size = size ? size : 1;
    return bits;
}

// Lays out one allocation as three equal parts: rbsp at 0, au_data at size, au_incomplete_data at
// twice size. If the bit reader cannot be made the bank is released again, and the three data
// pointers are not set.
int nal_stream_buffers_init(velmor_buffer_bank_t **bank, uint8_t **rbsp, uint8_t **au_data,
                            uint8_t **au_incomplete_data, velmor_bitstream_t **bits, uint32_t size)
{
    *bank = velmor_buffer_bank_new(3, size);
    if (!*bank)
        return -2;
    *bits = nal_bitstream_new(size);
    if (!*bits) {
        free((*bank)->data);
        free(*bank);
        *bank = nullptr;
        return -2;
    }
    *rbsp = (*bank)->data;
    *au_data = (*bank)->data + size;
    *au_incomplete_data = (*bank)->data + 2 * (uint64_t)size;
    return 0;
}

// The au_data and au_incomplete_data pointers of the caller lie in the freed block and are not
// cleared here, so they must not be used afterwards.
void nal_stream_buffers_free(velmor_buffer_bank_t **bank, uint8_t **rbsp, velmor_bitstream_t **bits)
{
    if (*bank) {
        free((*bank)->data);
        free(*bank);
        *bank = nullptr;
    }
    *rbsp = nullptr;
    velmor_bitstream_free_memory(*bits);
    *bits = nullptr;
}

// Both parts are attempted even if the first fails; whatever was obtained is released by the
// destructor. Call it once per object, since a second call would overwrite the pointers it holds.
bool nal_scratch_t::make(uint32_t size)
{
    bits = nal_bitstream_new(size);
    buffer = (uint8_t *)malloc(size ? size : 1);
    return bits && buffer;
}

nal_scratch_t::~nal_scratch_t()
{
    velmor_bitstream_free_memory(bits);
    free(buffer);
}

// Stops as soon as `limit` is reached, so the result is at most `limit` and entries further back
// are not examined. An entry without data met before that gives -1.
int64_t param_set_list_count_in_use(velmor_entry_list_t *list, uint32_t limit)
{
    int64_t count = 0;
    for (velmor_entry_t *e = list->head; e && count < limit; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (!ps)
            return -1;
        if (!ps->obsolete)
            count++;
    }
    return count;
}

// Relinks the existing node, so the data stays where it is. `anchor` must belong to the same list;
// moving an entry next to itself does nothing, as it would otherwise be linked to itself.
void nal_list_move_entry(velmor_entry_list_t *list, velmor_entry_t *entry, velmor_entry_t *anchor,
                         bool after)
{
    if (entry == anchor)
        return;
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        list->head = entry->next;
    if (entry->next)
        entry->next->prev = entry->prev;
    else
        list->tail = entry->prev;
    // The anchor's neighbours are read after the unlinking, which matters when the two are
    // adjacent: moving A behind B in A B C first leaves B C, then gives B A C.
    if (after) {
        entry->prev = anchor;
        entry->next = anchor->next;
        if (anchor->next)
            anchor->next->prev = entry;
        else
            list->tail = entry;
        anchor->next = entry;
    } else {
        entry->next = anchor;
        entry->prev = anchor->prev;
        if (anchor->prev)
            anchor->prev->next = entry;
        else
            list->head = entry;
        anchor->prev = entry;
    }
    // The numbering of the entries changed.
    list->last_accessed_entry = nullptr;
    list->last_accessed_number = 0;
}

// Looks up a width to height ratio, such as 12:11 for 2. Values above 16 give 0:0, like index 0.
void nal_sample_aspect_ratio(uint8_t idc, uint16_t *width, uint16_t *height)
{
    static const uint16_t table[17][2] = {
        {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
    *width = idc <= 16 ? table[idc][0] : 0;
    *height = idc <= 16 ? table[idc][1] : 0;
}

// Sums bytes up to and including the first that is not 0xFF: FF FF 05 gives 515 and advances `pos`
// by 3. The end of the bits also stops it, so a run of 0xFF cannot loop on.
uint64_t nal_read_sei_number(velmor_bitstream_t *bits, uint64_t *pos)
{
    uint64_t value = 0;
    for (;;) {
        uint8_t byte = (uint8_t)velmor_bitstream_read(bits, 8);
        ++*pos;
        value += byte;
        if (byte != 0xFF || bits->bs->eob)
            return value;
    }
}

static uint64_t read_be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Gives 8, or 16 when a 32-bit size of 1 announces a 64-bit size behind the type. The stated size
// must equal `size` exactly; a mismatch or a truncated header gives 0.
uint32_t nal_box_payload_offset(const uint8_t *box, uint32_t size)
{
    if (size < 8)
        return 0;
    uint64_t box_size = read_be(box, 4);
    uint32_t offset = 8;
    if (box_size == 1) {
        if (size < 16)
            return 0;
        box_size = read_be(box + 8, 8);
        offset = 16;
    }
    return box_size == size ? offset : 0;
}

// The reader gets the bytes behind the unit header, and a unit with nothing behind it is refused
// with -1.
int param_set_unit_id(nal_id_reader_t reader, uint32_t header_length, const uint8_t *unit,
                      uint32_t length, uint8_t *id)
{
    if (!unit || length <= header_length)
        return -1;
    return reader(unit + header_length, length - header_length, id);
}

// Puts the entry directly behind the nearest lower id or, without one, directly before the nearest
// higher id up to `last`. With ids 0, 2, 5 and a new 3 at the end, the order becomes 0, 2, 3, 5.
// Id 0 does not count as a lower neighbour, and with no neighbour at all the entry stays put.
void nal_reorder_param_set(velmor_entry_list_t *list, velmor_entry_t *entry, uint8_t id,
                           uint32_t last, nal_id_reader_t reader, uint32_t header_length)
{
    velmor_entry_t *below = nullptr, *above = nullptr;
    uint8_t below_id = 0, above_id = 0;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        uint8_t entry_id;
        // An unreadable entry ends the scan, but neighbours found before it are still used.
        if (!ps || param_set_unit_id(reader, header_length, ps->nalUnit, ps->nalUnitLength, &entry_id) < 0)
            break;
        if (e == entry)
            continue;
        if (entry_id >= 1 && entry_id < id && (!below || entry_id > below_id)) {
            below = e;
            below_id = entry_id;
        } else if (entry_id > id && entry_id <= last && (!above || entry_id < above_id)) {
            above = e;
            above_id = entry_id;
        }
    }
    if (below)
        nal_list_move_entry(list, entry, below, true);
    else if (above)
        nal_list_move_entry(list, entry, above, false);
}

// Moves the entries over by id: ids 1, 2 moved into 0, 1 give 0, the new 1, and 2. A replaced set
// is freed and its place in the order kept. After an error, entries already moved stay in `dst`.
int param_set_list_move(velmor_entry_list_t *dst, velmor_entry_list_t *src, nal_id_reader_t reader,
                        uint32_t header_length)
{
    for (velmor_entry_t *src_entry = src->head; src_entry; src_entry = src_entry->next) {
        param_set_entry_t *src_ps = (param_set_entry_t *)src_entry->data;
        if (!src_ps)
            continue;
        uint8_t id;
        int err = param_set_unit_id(reader, header_length, src_ps->nalUnit, src_ps->nalUnitLength, &id);
        if (err < 0)
            return err;
        velmor_entry_t *dst_entry = dst->head;
        for (; dst_entry; dst_entry = dst_entry->next) {
            param_set_entry_t *dst_ps = (param_set_entry_t *)dst_entry->data;
            if (!dst_ps)
                continue;
            uint8_t dst_id;
            err = param_set_unit_id(reader, header_length, dst_ps->nalUnit, dst_ps->nalUnitLength, &dst_id);
            if (err < 0)
                return err;
            if (dst_id == id)
                break;
        }
        if (dst_entry) {
            // The same object in both lists would be freed here and then stored.
            assert(dst_entry->data != src_entry->data && "dst_entry->data != src_entry->data");
            param_set_entry_free(dst_entry->data);
            dst_entry->data = src_ps;
        } else if (velmor_list_append(dst, src_ps) < 0)
            return -2;
        // Ownership has passed to `dst`. The emptied node stays in `src`, where the lookup and the
        // count would answer -1 on meeting it.
        src_entry->data = nullptr;
    }
    return 0;
}

// Returns -2 for exhausted memory and also for bytes that param_set_entry_new refuses.
int param_set_list_append_copy(velmor_entry_list_t *list, const uint8_t *unit, uint32_t length)
{
    param_set_entry_t *ps = param_set_entry_new(unit, length);
    if (!ps)
        return -2;
    if (velmor_list_append(list, ps) < 0) {
        param_set_entry_free(ps);
        return -2;
    }
    return 0;
}

// Without `found` a copy is appended; an obsolete `found` is revived with the new bytes in its old
// position. One still in use gives -4. `appended` is true just when the list grew.
int param_set_list_reuse_or_append(velmor_entry_list_t *list, velmor_entry_t *found,
                                   const uint8_t *unit, uint32_t length, bool *appended)
{
    *appended = false;
    if (!found) {
        int err = param_set_list_append_copy(list, unit, length);
        if (err < 0)
            return err;
        *appended = true;
        return 0;
    }
    param_set_entry_t *ps = (param_set_entry_t *)found->data;
    if (!ps->obsolete)
        return -4;
    // `unit` may be the entry's own buffer, in which case freeing it would destroy the source.
    // Otherwise the copy is made first, so a failure leaves the entry as it was.
    if (ps->nalUnit != unit) {
        param_set_entry_t *copy = param_set_entry_new(unit, length);
        if (!copy)
            return -2;
        free(ps->nalUnit);
        ps->nalUnit = copy->nalUnit;
        ps->nalUnitLength = copy->nalUnitLength;
        // Frees just the shell, because its bytes now belong to `ps`.
        free(copy);
    }
    ps->obsolete = 0;
    return 0;
}
