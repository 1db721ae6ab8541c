// Readers of movie fragments: 'mvex' with 'mehd' and 'trex', the top-level 'moof' with
// 'mfhd', 'traf', 'tfhd', 'tfdt' and 'trun', and the random-access index 'mfra' with 'tfra'
// and 'mfro'.
#include <cstdlib>
#include <initializer_list>

#include "container/core/new/box_new_common.h"
#include "container/core/new/box_new.h"
#include "container/core/read/readers.h"

namespace {

// Each reader calls this before it casts `parent` with static_cast. The type tag is what tells
// which record the pointer really addresses, so a cast without this test could write into a record
// of another layout.
bool parent_is(const isom_box_t *parent, const isom_type_tag_t &type)
{
    return isom_type_equal(parent->type, type);
}

// Unpacks the 32-bit flags word from the top down: 4 bits reserved, four 2-bit fields, a 3-bit
// padding value, the non-sync bit and a 16-bit priority. For 0x01010000, `sample_depends_on` is 1,
// `sample_is_non_sync_sample` is 1 and the rest is 0.
isom_sample_flags_t split_sample_flags(uint32_t word)
{
    isom_sample_flags_t flags;
    flags.reserved = (uint8_t)(word >> 28);
    flags.is_leading = (word >> 26) & 0x3;
    flags.sample_depends_on = (word >> 24) & 0x3;
    flags.sample_is_depended_on = (word >> 22) & 0x3;
    flags.sample_has_redundancy = (word >> 20) & 0x3;
    flags.sample_padding_value = (word >> 17) & 0x7;
    flags.sample_is_non_sync_sample = (word >> 16) & 0x1;
    flags.sample_degradation_priority = (uint16_t)word;
    return flags;
}

// The entries of a 'trun' or 'tfra': `count` records of `record_size` bytes, cut to what the
// box holds (the rest counts as missing), appended to a new list in `*list`. The number read
// is returned in `*count_read`.
template <typename T, typename F>
int read_rows(box_payload_t &payload, velmor_entry_list_t **list, uint64_t count,
              uint32_t record_size, uint32_t *count_read, F read)
{
    *list = isom_new_detail::new_entry_list(velmor_release);
    // The list is stored through `list` before any row is read, so the box already holds it when
    // reading fails part way and the caller returns early.
    if (!*list)
        return -2;
    // A negative result still lets `*count_read` be set below, so the count agrees with the list
    // even on failure.
    int result = isom_read_table_entries<T>(payload, *list, count, record_size, read);
    *count_read = (*list)->entry_count;
    return result;
}

} // namespace

// Takes the four bytes straight from the stream, most significant first, with no check against the
// end of a box. Readers that work on a box payload use isom_read_sample_flags instead, which goes
// through the payload's own accounting.
isom_sample_flags_t read_sample_flags(velmor_bs_t *bs)
{
    uint32_t word = 0;
    for (int i = 0; i < 4; i++)
        word = word << 8 | velmor_bs_read_u8(bs);
    return split_sample_flags(word);
}

// Both flag readers share split_sample_flags, so the bit layout is kept in one place.
isom_sample_flags_t isom_read_sample_flags(box_payload_t &payload)
{
    return split_sample_flags(payload.be32());
}

// Accepts one 'mvex' per 'moov'. A second one, or one under another parent, goes to
// isom_read_unknown_box, which keeps its bytes as raw payload instead of replacing the first.
int isom_read_mvex(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_MOOV) ||
        !isom_slot_is_empty(static_cast<isom_moov_t *>(parent)->mvex))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_mvex_t *box = isom_new_mvex(static_cast<isom_moov_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    // Set as soon as the box exists and before its children are read, so the file counts as
    // fragmented even if a child fails.
    file->mode |= VELMOR_FILE_FRAGMENTED;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_mehd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MVEX, &isom_mvex_t::mehd,
                          isom_new_mehd, [&](isom_mehd_t *box, box_payload_t &p) {
                              // Version 1 stores the duration in 64 bits, other versions in 32.
                              // `hdr->version` must therefore have been read before this callback
                              // runs.
                              box->fragment_duration = p.be32_or_64(hdr->version == 1);
                          });
}

// There is no test for an empty slot here, unlike for 'mehd', because an 'mvex' may hold one
// 'trex' for each track.
int isom_read_trex(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_MVEX))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_trex_t *box = isom_new_trex(static_cast<isom_mvex_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    // isom_finish_leaf_box copies the header over the box, parent pointer included. Without this
    // line the box would take whatever parent `hdr` still carried.
    hdr->parent = parent;
    box_payload_t payload(file->bs, hdr);
    box->track_ID = payload.be32();
    box->default_sample_description_index = payload.be32();
    box->default_sample_duration = payload.be32();
    box->default_sample_size = payload.be32();
    box->default_sample_flags = isom_read_sample_flags(payload);
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// A 'moof' is accepted only at the top level, where `parent` is the file record itself. A file may
// hold many of them, so each one makes a new box and no slot is tested.
int isom_read_moof(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!isom_is_file_record(parent))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_moof_t *box = isom_new_moof(file);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    // The copy in isom_finish_container must see the file as parent, and it has to happen before
    // the children are read, since they reuse `hdr`.
    hdr->parent = file;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_mfhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MOOF, &isom_moof_t::mfhd,
                          isom_new_mfhd, [](isom_mfhd_t *box, box_payload_t &p) {
                              box->sequence_number = p.be32();
                          });
}

// Several 'traf' boxes may stand in one 'moof', so only the parent type is tested. The box read
// here then serves as `parent` for the 'tfhd', 'tfdt' and 'trun' readers.
int isom_read_traf(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_MOOF))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_traf_t *box = isom_new_traf(static_cast<isom_moof_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    hdr->parent = parent;
    return isom_finish_container(file, hdr, level, box);
}

// Only `track_ID` is stored in each 'tfhd'. Each other field is present when its flag bit is set,
// and an absent one keeps the value that isom_new_tfhd gave it.
int isom_read_tfhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_TRAF, &isom_traf_t::tfhd,
                          isom_new_tfhd, [&](isom_tfhd_t *box, box_payload_t &p) {
                              uint32_t flags = hdr->flags;
                              box->track_ID = p.be32();
                              // The tests must stay in this order, since the fields follow each
                              // other in the file without any tag. With flags 0x00000A the payload
                              // is `track_ID`, the description index and the duration, 12 bytes in
                              // all.
                              if (flags & 0x000001)
                                  box->base_data_offset = p.be64();
                              if (flags & 0x000002)
                                  box->sample_description_index = p.be32();
                              if (flags & 0x000008)
                                  box->default_sample_duration = p.be32();
                              if (flags & 0x000010)
                                  box->default_sample_size = p.be32();
                              if (flags & 0x000020)
                                  box->default_sample_flags = isom_read_sample_flags(p);
                          });
}

int isom_read_tfdt(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_TRAF, &isom_traf_t::tfdt,
                          isom_new_tfdt, [&](isom_tfdt_t *box, box_payload_t &p) {
                              // As in 'mehd', only version 1 widens the value to 64 bits.
                              box->baseMediaDecodeTime = p.be32_or_64(hdr->version == 1);
                          });
}

// Reads a run of samples: the count, two optional fields for the whole run, then one row per
// sample with the columns that the flags select. A 'traf' may hold several runs, so no slot is
// tested.
int isom_read_trun(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_TRAF))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_trun_t *box = isom_new_trun(static_cast<isom_traf_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    hdr->parent = parent;
    box_payload_t payload(file->bs, hdr);
    uint32_t flags = hdr->flags;
    box->sample_count = payload.be32();
    // The offset is signed: 0xFFFFFFF0 in the file becomes -16.
    if (flags & 0x000001)
        box->data_offset = (int32_t)payload.be32();
    if (flags & 0x000004)
        box->first_sample_flags = isom_read_sample_flags(payload);
    // Each selected column takes 4 bytes, and the sum lets read_rows work out how many whole rows
    // fit. Flags 0x000301 give a row of 8 bytes, duration and size; the lowest bit concerns
    // `data_offset` and adds nothing.
    uint32_t row_size = 0;
    for (uint32_t bit : {0x000100u, 0x000200u, 0x000400u, 0x000800u})
        if (flags & bit)
            row_size += 4;
    // With no column selected there is nothing to read per sample, so the declared count stays and
    // no list is made. Otherwise a count of 10 with 56 bytes left and rows of 8 becomes 7.
    if (box->sample_count && row_size) {
        // Only the rows that the box holds are read, and the sample count becomes their
        // number, so that every sample the count names has its row.
        int result = read_rows<isom_trun_row_t>(
            payload, &box->optional_rows, box->sample_count, row_size, &box->sample_count,
            [&](isom_trun_row_t *row) {
                // The columns are read in the order of their bits, and they must be the same four
                // that `row_size` counts. A column added in one place only would put all later
                // rows out of step.
                if (flags & 0x000100)
                    row->sample_duration = payload.be32();
                if (flags & 0x000200)
                    row->sample_size = payload.be32();
                if (flags & 0x000400)
                    row->sample_flags = isom_read_sample_flags(payload);
                if (flags & 0x000800)
                    row->sample_composition_time_offset = payload.be32();
            });
        if (result < 0)
            return result;
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// One 'mfra' is kept per file, at the top level; a further one falls to isom_read_unknown_box.
int isom_read_mfra(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!isom_is_file_record(parent) || !isom_slot_is_empty(file->mfra))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_mfra_t *box = isom_new_mfra(file);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_tfra(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_MFRA))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_tfra_t *box = isom_new_tfra(static_cast<isom_mfra_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    hdr->parent = parent;
    box_payload_t payload(file->bs, hdr);
    box->track_ID = payload.be32();
    // One word holds three 2-bit length sizes below 26 reserved bits, each a byte count less one.
    // A word of 0x1B gives 1, 2 and 3, so the three numbers take 2, 3 and 4 bytes.
    uint32_t word = payload.be32();
    box->reserved = word >> 6;
    box->length_size_of_traf_num = (word >> 4) & 0x3;
    box->length_size_of_trun_num = (word >> 2) & 0x3;
    box->length_size_of_sample_num = word & 0x3;
    box->number_of_entry = payload.be32();
    if (box->number_of_entry) {
        bool wide = hdr->version == 1;
        // Time and offset take 4 bytes each, or 8 in version 1. With the length sizes 1, 2 and 3 a
        // record is 8 + 2 + 3 + 4 = 17 bytes, or 25 in version 1.
        uint32_t record_size = (wide ? 16 : 8) + box->length_size_of_traf_num + 1 +
                               box->length_size_of_trun_num + 1 + box->length_size_of_sample_num + 1;
        // A field of 1 to 4 bytes, as its length size is 0 to 3.
        auto read_sized = [&](uint8_t length_size) -> uint32_t {
            switch (length_size) {
            case 0:
                return payload.u8();
            case 1:
                return payload.be16();
            case 2:
                return payload.be24();
            default:
                return payload.be32();
            }
        };
        // The entry count is passed by value and also as the output, so after the call it names
        // the entries in the list rather than the number declared.
        int result = read_rows<isom_tfra_entry_t>(
            payload, &box->list, box->number_of_entry, record_size, &box->number_of_entry,
            [&](isom_tfra_entry_t *entry) {
                entry->time = payload.be32_or_64(wide);
                entry->moof_offset = payload.be32_or_64(wide);
                entry->traf_number = read_sized(box->length_size_of_traf_num);
                entry->trun_number = read_sized(box->length_size_of_trun_num);
                entry->sample_number = read_sized(box->length_size_of_sample_num);
            });
        if (result < 0)
            return result;
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_mfro(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MFRA, &isom_mfra_t::mfro,
                          isom_new_mfro, [](isom_mfro_t *box, box_payload_t &p) {
                              // The value is stored as read; nothing here compares it with the
                              // size of the enclosing 'mfra'.
                              box->length = p.be32();
                          });
}
