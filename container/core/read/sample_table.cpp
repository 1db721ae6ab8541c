// Readers of the sample tables: decoding times, composition offsets and shifts, sync and
// partial-sync samples, dependencies, sample-to-chunk runs, sample sizes, chunk offsets and
// sample groups. Every table is kept as a list of entries in stream order; only the entries
// that the box holds are read, whatever count it declares.
#include <cstdlib>

#include "container/core/new/box_new_common.h"
#include "container/core/new/box_new.h"
#include "container/core/read/readers.h"

namespace {

// The parent is used without an existence test, unlike has_type in the sample description readers,
// so callers must pass a real box.
bool parent_is(const isom_box_t *parent, const isom_type_tag_t &type)
{
    return isom_type_equal(parent->type, type);
}

// A table box in a slot of the 'stbl', read as entry_count, then entries of `entry_size`
// bytes each.
template <typename B, typename T, typename F>
int read_stbl_table(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level,
                    B *isom_stbl_t::*slot, B *(*make)(isom_stbl_t *), uint32_t entry_size, F read)
{
    // The type is tested first because the slot can be looked at only once the parent is known to
    // be an 'stbl'. A second table of the same kind finds its slot filled and is kept as an
    // unknown box, so the first one stays in use.
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL) ||
        !isom_slot_is_empty(static_cast<isom_stbl_t *>(parent)->*slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    B *box = make(static_cast<isom_stbl_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    uint32_t entry_count = payload.be32();
    // The entry size serves to work out how many entries the box can hold, while `read` does the
    // consuming. The two must agree: a caller that passes 8 has to read exactly 8 bytes per entry,
    // or the entry limit and the shortage would be wrong.
    int result = isom_read_table_entries<T>(payload, box->list, entry_count, entry_size,
                                            [&](T *entry) { read(entry, payload); });
    if (result < 0)
        return result;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// The 'sdtp', 'sgpd' or 'sbgp' parents: an ISO 'stbl' or an ISO 'traf'.
bool is_table_parent(const isom_box_t *parent)
{
    return parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL) || parent_is(parent, VELMOR_BOX_TYPE_ISO_TRAF);
}

} // namespace

// Entries are runs: a count of 3 with a delta of 1024 gives three samples that last 1024 ticks
// each. They are stored as runs and not expanded.
int isom_read_stts(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_stbl_table<isom_stts_t, isom_stts_entry_t>(
        file, hdr, parent, level, &isom_stbl_t::stts, isom_new_stts, 8,
        [](isom_stts_entry_t *e, box_payload_t &p) {
            e->sample_count = p.be32();
            e->sample_delta = p.be32();
        });
}

// The box version is not consulted: the 32 bits of the offset are read the same way for every
// version, and their meaning as signed or unsigned is not settled here.
int isom_read_ctts(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_stbl_table<isom_ctts_t, isom_ctts_entry_t>(
        file, hdr, parent, level, &isom_stbl_t::ctts, isom_new_ctts, 8,
        [](isom_ctts_entry_t *e, box_payload_t &p) {
            e->sample_count = p.be32();
            e->sample_offset = p.be32();
        });
}

int isom_read_stss(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_stbl_table<isom_stss_t, isom_stss_entry_t>(
        file, hdr, parent, level, &isom_stbl_t::stss, isom_new_stss, 4,
        [](isom_stss_entry_t *e, box_payload_t &p) { e->sample_number = p.be32(); });
}

// Shares the entry type of 'stss', as both tables list sample numbers, but fills its own slot, so
// a track can have both.
int isom_read_stps(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_stbl_table<isom_stps_t, isom_stss_entry_t>(
        file, hdr, parent, level, &isom_stbl_t::stps, isom_new_stps, 4,
        [](isom_stss_entry_t *e, box_payload_t &p) { e->sample_number = p.be32(); });
}

// An entry applies from its first chunk up to the one before the next entry's first chunk. With
// first chunks 1 and 4, the first entry covers chunks 1 to 3. The order of the list therefore
// carries meaning and must be kept.
int isom_read_stsc(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_stbl_table<isom_stsc_t, isom_stsc_entry_t>(
        file, hdr, parent, level, &isom_stbl_t::stsc, isom_new_stsc, 12,
        [](isom_stsc_entry_t *e, box_payload_t &p) {
            e->first_chunk = p.be32();
            e->samples_per_chunk = p.be32();
            e->sample_description_index = p.be32();
        });
}

// Five fixed values and no entry list, so the table helper does not apply, though the same parent
// and slot tests come first. The values are signed, as shifts and deltas can be negative.
int isom_read_cslg(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL) ||
        !isom_slot_is_empty(static_cast<isom_stbl_t *>(parent)->cslg))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_cslg_t *box = isom_new_cslg(static_cast<isom_stbl_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->compositionToDTSShift = (int32_t)payload.be32();
    box->leastDecodeToDisplayDelta = (int32_t)payload.be32();
    box->greatestDecodeToDisplayDelta = (int32_t)payload.be32();
    box->compositionStartTime = (int32_t)payload.be32();
    box->compositionEndTime = (int32_t)payload.be32();
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_sdtp(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // Both possible parents have an 'sdtp' slot, but in different structures. Taking the slot's
    // address lets one emptiness test serve both, and a null pointer stands for a parent of
    // another type.
    isom_sdtp_t **slot = nullptr;
    if (parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL))
        slot = &static_cast<isom_stbl_t *>(parent)->sdtp;
    else if (parent_is(parent, VELMOR_BOX_TYPE_ISO_TRAF))
        slot = &static_cast<isom_traf_t *>(parent)->sdtp;
    if (!slot || !isom_slot_is_empty(*slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_sdtp_t *box = isom_new_sdtp(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // One byte a sample to the end of the box: no count, so nothing can be missing.
    int result = isom_read_entries<isom_sdtp_entry_t>(payload, box->list, payload.left(),
                                                      [&](isom_sdtp_entry_t *e) {
                                                          // Four fields of two bits share the byte, from the
                                                          // top down. For example, 0x24 is 00 10 01 00:
                                                          // is_leading 0, sample_depends_on 2,
                                                          // sample_is_depended_on 1, sample_has_redundancy 0.
                                                          uint8_t byte = payload.u8();
                                                          e->is_leading = (byte >> 6) & 0x3;
                                                          e->sample_depends_on = (byte >> 4) & 0x3;
                                                          e->sample_is_depended_on = (byte >> 2) & 0x3;
                                                          e->sample_has_redundancy = byte & 0x3;
                                                      });
    if (result < 0)
        return result;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// Reads a constant sample size, or a list of sizes when that value is 0. The list is created here
// on demand, so code that uses the box must expect a null list.
int isom_read_stsz(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL) ||
        !isom_slot_is_empty(static_cast<isom_stbl_t *>(parent)->stsz))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stsz_t *box = isom_new_stsz(static_cast<isom_stbl_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->sample_size = payload.be32();
    box->sample_count = payload.be32();
    // The size list exists only when the box holds bytes for it.
    if (payload.left() > 0 && payload.missing == 0) {
        box->list = isom_new_detail::new_entry_list(velmor_release);
        if (!box->list)
            return -2;
    }
    auto read_size = [&](isom_stsz_entry_t *e) { e->entry_size = payload.be32(); };
    int result;
    // Zero means that sizes are listed per sample: 100 samples need 400 bytes, and a box with
    // fewer has the rest counted as missing.
    if (box->sample_size == 0)
        result = isom_read_table_entries<isom_stsz_entry_t>(payload, box->list, box->sample_count,
                                                            4, read_size);
    else // a constant size lists no entries: sizes after it are kept, none are missing
        result = isom_read_entries<isom_stsz_entry_t>(
            payload, box->list, payload.entries_that_fit(box->sample_count, 4), read_size);
    if (result < 0)
        return result;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// Reads the compact form of the sample size table, in which an entry may be 4, 8 or 16 bits wide.
// It has its own slot and is independent of 'stsz', but stores its sizes in the same entry type.
int isom_read_stz2(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL) ||
        !isom_slot_is_empty(static_cast<isom_stbl_t *>(parent)->stz2))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stz2_t *box = isom_new_stz2(static_cast<isom_stbl_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // The word is split into 24 reserved bits and the width in the low byte: 0x00000010 gives a
    // width of 16.
    uint32_t word = payload.be32();
    box->reserved = word >> 8;
    box->field_size = (uint8_t)word;
    box->sample_count = payload.be32();
    bool known_width = box->field_size == 4 || box->field_size == 8 || box->field_size == 16;
    // An unknown width makes entries unreadable, so a box that still holds bytes is refused with
    // -3. One without entry bytes passes and is finished with no sizes read.
    if (payload.left() > 0 && payload.missing == 0 && !known_width)
        return -3;
    if (known_width) {
        // Sizes of 4 bits come two to a byte, the high half first.
        uint8_t pending = 0;
        // The entry counter and the pending byte live outside the lambda because they must survive
        // from one entry to the next.
        uint64_t n = 0;
        int result = isom_read_packed_table_entries<isom_stsz_entry_t>(
            payload, box->list, box->sample_count, box->field_size, [&](isom_stsz_entry_t *e) {
                if (box->field_size == 4) {
                    // An even entry fetches a new byte and an odd one uses its lower half: 0x5A
                    // gives sizes 5 and 10. Three entries consume two bytes, and the last half is
                    // left unused.
                    if (n % 2 == 0) {
                        pending = payload.u8();
                        e->entry_size = pending >> 4;
                    } else {
                        e->entry_size = pending & 0xF;
                    }
                } else if (box->field_size == 8) {
                    e->entry_size = payload.u8();
                } else {
                    e->entry_size = payload.be16();
                }
                n++;
            });
        if (result < 0)
            return result;
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// Handles 32-bit and 64-bit chunk offsets together. Both kinds share the 'stco' slot, so whichever
// comes first blocks the other, and the later one is kept as an unknown box.
int isom_read_stco(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // The type is put into its ISO form first, because the comparison that picks the offset width
    // needs it.
    hdr->type = isom_iso_type(hdr->type.fourcc);
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL) ||
        !isom_slot_is_empty(static_cast<isom_stbl_t *>(parent)->stco))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stbl_t *stbl = static_cast<isom_stbl_t *>(parent);
    bool small = isom_type_equal(hdr->type, VELMOR_BOX_TYPE_ISO_STCO);
    isom_stco_t *box = small ? isom_new_stco(stbl) : isom_new_co64(stbl);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    uint32_t entry_count = payload.be32();
    int result;
    // The two widths use different entry types in the same list field, so code that walks the list
    // must check the box type before it casts an entry.
    if (small)
        result = isom_read_table_entries<isom_stco_entry_t>(
            payload, box->list, entry_count, 4,
            [&](isom_stco_entry_t *e) { e->chunk_offset = payload.be32(); });
    else
        result = isom_read_table_entries<isom_co64_entry_t>(
            payload, box->list, entry_count, 8,
            [&](isom_co64_entry_t *e) { e->chunk_offset = payload.be64(); });
    if (result < 0)
        return result;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// There is no slot test here, unlike the single tables above, because a parent may hold several of
// these boxes, for instance one for each grouping type.
int isom_read_sgpd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!is_table_parent(parent))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_sgpd_t *box = isom_new_sgpd(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->grouping_type = payload.be32();
    // The word after the grouping type depends on the version: a length in version 1, a default
    // index from version 2 on, and nothing in version 0. Reading it in the wrong case would shift
    // the entry count that follows.
    if (hdr->version == 1)
        box->default_length = payload.be32();
    else if (hdr->version >= 2)
        box->default_group_description_index = payload.be32();
    uint32_t entry_count = payload.be32();
    // 'prol' descriptions have the same layout as 'roll', a signed 16-bit distance, so both share
    // one path. For other grouping types the box is kept without its descriptions.
    bool roll = box->grouping_type == VELMOR_4CC('r', 'o', 'l', 'l') ||
                box->grouping_type == VELMOR_4CC('p', 'r', 'o', 'l');
    bool rap = box->grouping_type == VELMOR_4CC('r', 'a', 'p', ' ');
    if (roll || rap) {
        // Version 1 gives each description a length: a fixed one, or (default_length 0) one
        // in front of each description. Bytes of a description beyond its fields are skipped.
        bool variable = hdr->version == 1 && box->default_length == 0;
        uint32_t fields = roll ? 2 : 1;
        uint64_t fixed = hdr->version == 1 && box->default_length ? box->default_length : fields;
        // With a length in front, a 'roll' description takes at least 4 + 2 = 6 bytes. This lower
        // bound limits how many descriptions can fit before any of them is read.
        uint64_t smallest = variable ? 4 + (uint64_t)fields : fixed;
        if (smallest < fields)
            smallest = fields;
        uint64_t count = payload.entries_that_fit(entry_count, smallest);
        // The count is only an upper limit, since descriptions with their own length may be longer
        // than the smallest one. The payload test ends the loop when they use up the box sooner.
        for (uint64_t i = 0; i < count && payload.more(); i++) {
            uint64_t length = fixed;
            uint32_t description_length = 0;
            if (variable) {
                description_length = payload.be32();
                length = description_length;
            }
            void *entry;
            if (roll) {
                isom_roll_entry_t *e = (isom_roll_entry_t *)calloc(1, sizeof(isom_roll_entry_t));
                entry = e;
                if (e) {
                    e->description_length = description_length;
                    if (length >= 2)
                        e->roll_distance = (int16_t)payload.be16();
                }
            } else {
                isom_rap_entry_t *e = (isom_rap_entry_t *)calloc(1, sizeof(isom_rap_entry_t));
                entry = e;
                if (e) {
                    e->description_length = description_length;
                    if (length >= 1) {
                        // The top bit tells whether the number is known and the other seven hold
                        // it: 0x83 gives known 1 and 3 leading samples.
                        uint8_t byte = payload.u8();
                        e->num_leading_samples_known = byte >> 7;
                        e->num_leading_samples = byte & 0x7F;
                    }
                }
            }
            if (!entry)
                return -2;
            // Both kinds of description meet here through the untyped pointer, so one append and
            // one failure path serve them. An entry that could not be appended belongs to nobody
            // and is freed.
            if (velmor_list_append(box->list, entry) < 0) {
                free(entry);
                return -2;
            }
            // A 'roll' description of length 6 has 4 bytes beyond its distance. Skipping them puts
            // the stream at the start of the next description.
            uint64_t extra = length > fields ? length - fields : 0;
            if (extra) {
                if (extra > payload.left()) {
                    // The skip is held within the box, and the part that lies outside is counted
                    // as missing: 10 extra bytes with 4 left skip 4 and add 6. Without this limit,
                    // a large length would carry the stream into the boxes that follow.
                    payload.missing += extra - payload.left();
                    extra = payload.left();
                }
                velmor_bs_skip_64(file->bs, extra);
            }
        }
        // Descriptions not held count at their smallest length.
        isom_count_entries_not_held(payload, entry_count, box->list->entry_count, smallest * 8);
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// Like 'sgpd', this box has no slot test and may occur more than once under a parent. Its entries
// are runs of samples, stored unexpanded, and the grouping type is what links them to a
// description box.
int isom_read_sbgp(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!is_table_parent(parent))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_sbgp_t *box = isom_new_sbgp(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->grouping_type = payload.be32();
    // Version 1 alone has this extra word before the entry count; skipping the test would take the
    // count of another version for the parameter.
    if (hdr->version == 1)
        box->grouping_type_parameter = payload.be32();
    uint32_t entry_count = payload.be32();
    int result = isom_read_table_entries<isom_group_assignment_entry_t>(
        payload, box->list, entry_count, 8, [&](isom_group_assignment_entry_t *e) {
            e->sample_count = payload.be32();
            e->group_description_index = payload.be32();
        });
    if (result < 0)
        return result;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}
