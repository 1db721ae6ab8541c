// Internal to the box reader: the bounded field reader every per-type reader reads through,
// the shared creation helpers, and the per-type readers that the dispatcher chooses.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "container/common/bytes.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/print/print.h"
#include "container/core/read/read.h"

// The payload of the box whose header is in `hdr`, read from the file's byte stream. A field
// that does not fit in what is left of the box reads as 0 and consumes nothing; so does every
// field after it, and their bytes are added to `missing`.
struct box_payload_t {
    velmor_bs_t *bs;
    isom_box_t *hdr;
    uint64_t missing = 0;

    box_payload_t(velmor_bs_t *stream, isom_box_t *header) : bs(stream), hdr(header) {}

    // Bytes of the box not yet consumed.
    uint64_t left() const
    {
        return hdr->size > bs->buffer.count ? hdr->size - bs->buffer.count : 0;
    }
    // True while a loop that reads until the end of the box has more to read: bytes are
    // left, no field has fallen short and the stream has not ended, so every pass advances.
    bool more() const { return left() > 0 && missing == 0 && !bs->eob && !bs->error; }
    bool fits(uint64_t n)
    {
        if (missing == 0 && left() >= n)
            return true;
        missing += n;
        return false;
    }
    uint8_t u8() { return fits(1) ? velmor_bs_read_u8(bs) : 0; }
    uint16_t be16() { return fits(2) ? velmor_bs_read_be16(bs) : 0; }
    uint32_t be24() { return fits(3) ? (uint32_t)velmor_bs_read_be24(bs) : 0; }
    uint32_t be32() { return fits(4) ? velmor_bs_read_be32(bs) : 0; }
    uint64_t be64() { return fits(8) ? velmor_bs_read_be64(bs) : 0; }
    // 64 bits when `wide`, else 32 bits widened without sign.
    uint64_t be32_or_64(bool wide) { return wide ? be64() : be32(); }
    // `n` bytes into `destination`, zero-filled where the box or the stream ends.
    void bytes(void *destination, uint32_t n);
    // The rest of the box as a new block (`*length` its size, taken on 32 bits; 0 and null when
    // nothing is left). 0; -2 when memory runs out; -1 when the stream ended or failed first.
    int rest(uint8_t **block, uint32_t *length);
    // How many entries of `entry_size` bytes fit in what is left, at most `count`.
    uint64_t entries_that_fit(uint64_t count, uint64_t entry_size) const
    {
        uint64_t room = left() / entry_size;
        return count < room ? count : room;
    }
};

// Appends up to `count` entries of T to `list`, each filled by `read` (entry pointer → void);
// stops at the end of the stream. A null list takes none. 0, or -2 when memory runs out.
template <typename T, typename F>
int isom_read_entries(box_payload_t &payload, velmor_entry_list_t *list, uint64_t count, F read)
{
    for (uint64_t i = 0; list && i < count && !payload.bs->eob && !payload.bs->error; i++) {
        T *entry = (T *)calloc(1, sizeof(T));
        if (!entry)
            return -2;
        if (velmor_list_append(list, entry) < 0) {
            free(entry);
            return -2;
        }
        read(entry);
    }
    return 0;
}

// A table that declares `declared` entries of `entry_bits` bits each, packed without padding,
// of which the box holds `held`: the rest counts as missing bytes, so that the box is
// reported and marked incomplete.
inline void isom_count_entries_not_held(box_payload_t &payload, uint64_t declared, uint64_t held,
                                        uint64_t entry_bits)
{
    if (held >= declared || entry_bits == 0)
        return;
    uint64_t bytes;
    if (entry_bits % 8 == 0) {
        uint64_t n = declared - held, size = entry_bits / 8;
        bytes = n > UINT64_MAX / size ? UINT64_MAX : n * size;
    } else {
        // Entries smaller than a byte, two or more to a byte, of a 32-bit count: a byte
        // partly held is held.
        bytes = (declared * entry_bits + 7) / 8 - (held * entry_bits + 7) / 8;
    }
    payload.missing = bytes > UINT64_MAX - payload.missing ? UINT64_MAX : payload.missing + bytes;
}

// The entries of a table that declares `declared` entries of `entry_bits` bits each, packed
// without padding: those the box holds are appended to `list` (null: none), and the rest count
// as missing bytes, so that the box is reported and marked incomplete. 0, or -2.
template <typename T, typename F>
int isom_read_packed_table_entries(box_payload_t &payload, velmor_entry_list_t *list,
                                   uint64_t declared, uint64_t entry_bits, F read)
{
    uint64_t left = payload.left();
    uint64_t whole = left / entry_bits;
    uint64_t room = whole > UINT64_MAX / 8
                        ? UINT64_MAX
                        : whole * 8 + (left % entry_bits) * 8 / entry_bits;
    int result = isom_read_entries<T>(payload, list, declared < room ? declared : room, read);
    if (result < 0)
        return result;
    isom_count_entries_not_held(payload, declared, list ? list->entry_count : 0, entry_bits);
    return 0;
}

// The same for entries of `entry_size` whole bytes.
template <typename T, typename F>
int isom_read_table_entries(box_payload_t &payload, velmor_entry_list_t *list, uint64_t declared,
                            uint32_t entry_size, F read)
{
    return isom_read_packed_table_entries<T>(payload, list, declared, (uint64_t)entry_size * 8,
                                             read);
}

// Reads up to `count` records through `read_one` (record pointer → void) into a new array
// that grows as records arrive, so that a count from a damaged file allocates no more than the
// stream really holds. `*array` and `*read` receive the records read (none: null and 0); 0, or
// -2 when memory runs out (what was read is kept).
template <typename T, typename F>
int isom_read_array(box_payload_t &payload, uint64_t count, T **array, uint32_t *read,
                    F read_one)
{
    *array = nullptr;
    *read = 0;
    if (count > UINT32_MAX)
        count = UINT32_MAX;
    uint64_t capacity = 0;
    T *records = nullptr;
    uint64_t n = 0;
    int result = 0;
    while (n < count && !payload.bs->eob && !payload.bs->error) {
        if (n == capacity) {
            uint64_t grown = capacity ? capacity * 2 : 256;
            if (grown > count)
                grown = count;
            T *bigger = (T *)realloc(records, (size_t)(grown * sizeof(T)));
            if (!bigger) {
                result = -2;
                break;
            }
            records = bigger;
            capacity = grown;
        }
        read_one(&records[n]);
        n++;
    }
    *array = records;
    *read = (uint32_t)n;
    return result;
}

// A live copy of a box sentinel with an empty `children` list, not set up; null when memory
// runs out. Released with free() until it is attached.
isom_box_t *isom_copy_box_template(const isom_box_t &sentinel, uint64_t record_size);
template <typename T> T *isom_new_from_template(const T &sentinel)
{
    return static_cast<T *>(isom_copy_box_template(sentinel, sizeof(T)));
}

// A box the reader makes itself (a type without a constructor): a copy of `sentinel` set up
// under `parent` and attached to its children; null when memory runs out (nothing is left).
isom_box_t *isom_make_read_box(isom_box_t *parent, const isom_box_t &sentinel,
                               uint64_t record_size, const isom_type_tag_t &type,
                               uint64_t precedence, isom_destruct_t destruct);
template <typename T>
T *isom_make_read_box(isom_box_t *parent, const T &sentinel, const isom_type_tag_t &type,
                      uint64_t precedence, isom_destruct_t destruct)
{
    return static_cast<T *>(
        isom_make_read_box(parent, sentinel, sizeof(T), type, precedence, destruct));
}

// True for a null slot or one that holds a sentinel.
template <typename T> bool isom_slot_is_empty(const T *slot)
{
    return !VELMOR_IS_EXISTING_BOX(slot);
}

// True when the box is the file record.
inline bool isom_is_file_record(const isom_box_t *box)
{
    return box && box->file == box;
}

// A metadata item: a child of a metadata list. Items are named by any code, so an item may
// carry the type of any box ('meta', 'ilst', 'moov' ...); only this test tells them apart.
bool isom_is_metadata_item(const isom_box_t *box);

// Container finish: header copy, print queue, children.
int isom_finish_container(velmor_file_t *file, isom_box_t *hdr, int level, isom_box_t *box);

// The shape of a box held in a slot of its parent: the parent must be of `parent_type` with
// that slot empty, else the box is kept raw under it; `make` creates the box (its sentinel:
// -1). A leaf then has its fields filled by `read` (box, payload); a container reads its
// children.
template <typename P, typename T>
bool isom_slot_open(isom_box_t *parent, const isom_type_tag_t &parent_type, T *P::*slot)
{
    return isom_type_equal(parent->type, parent_type) &&
           isom_slot_is_empty(static_cast<P *>(parent)->*slot);
}

template <typename P, typename T, typename F>
int isom_read_leaf_in_slot(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level,
                           const isom_type_tag_t &parent_type, T *P::*slot, T *(*make)(P *),
                           F read)
{
    if (!isom_slot_open(parent, parent_type, slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    T *box = make(static_cast<P *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    read(box, payload);
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

template <typename P, typename T>
int isom_read_container_in_slot(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent,
                                int level, const isom_type_tag_t &parent_type, T *P::*slot,
                                T *(*make)(P *))
{
    if (!isom_slot_open(parent, parent_type, slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    T *box = make(static_cast<P *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return isom_finish_container(file, hdr, level, box);
}

// Reads a QuickTime colour table bounded to the box in `payload`. 0, -2 (memory), -3 (the
// stream ran out before the entries).
int isom_read_color_table(box_payload_t &payload, isom_color_table_t *table);

// The sample-flags word through the bounded reader.
isom_sample_flags_t isom_read_sample_flags(box_payload_t &payload);

typedef int (*isom_reader_t)(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent,
                             int level);

// File level, movie and track (movie.cpp, track.cpp).
int isom_read_ftyp(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_styp(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_sidx(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_moov(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mvhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_iods(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_ctab(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_trak(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tkhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tapt(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_clef(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_prof(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_enof(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_edts(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_elst(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tref(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tref_type(velmor_file_t *, isom_box_t *, isom_box_t *, int);

// Media, media information, data references, sample-table containers (media.cpp).
int isom_read_mdia(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mdhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_hdlr(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_minf(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_vmhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_smhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_hmhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_nmhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_gmhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_gmin(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_text(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_dinf(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_dref(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_dref_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stbl(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stsd(velmor_file_t *, isom_box_t *, isom_box_t *, int);

// Sample descriptions and extension boxes (sample_description.cpp).
int isom_read_codec_binary_box(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_visual_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_audio_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_text_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_other_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_qt_text_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tx3g_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mp4s_entry(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_esds(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_btrt(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_glbl(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_clap(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_pasp(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_colr(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_gama(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_fiel(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_clli(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mdcv(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_cspc(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_sgbt(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stsl(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_chan(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_srat(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_wave(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_frma(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_enda(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_terminator(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_ftab(velmor_file_t *, isom_box_t *, isom_box_t *, int);

// Sample tables (sample_table.cpp).
int isom_read_stts(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_ctts(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_cslg(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stss(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stps(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_sdtp(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stsc(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stsz(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stz2(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_stco(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_sgpd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_sbgp(velmor_file_t *, isom_box_t *, isom_box_t *, int);

// Movie fragments and fragment random access (fragment.cpp).
int isom_read_mvex(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mehd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_trex(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_moof(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mfhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_traf(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tfhd(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tfdt(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_trun(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mfra(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_tfra(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mfro(velmor_file_t *, isom_box_t *, isom_box_t *, int);

// User data, metadata, free space and media data (user_data.cpp).
int isom_read_udta(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_chpl(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_cprt(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_wloc(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_loop(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_selo(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_allf(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_meta(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_keys(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_ilst(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_ilst_item(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mean(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_name(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_data(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_free(velmor_file_t *, isom_box_t *, isom_box_t *, int);
int isom_read_mdat(velmor_file_t *, isom_box_t *, isom_box_t *, int);
