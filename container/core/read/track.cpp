// Readers of a track's boxes: 'trak', 'tkhd', the QuickTime aperture boxes, the edit list and
// the track references.
#include <cstdlib>

#include "container/core/new/box_new_common.h"
#include "container/core/new/box_new.h"
#include "container/core/read/readers.h"

namespace {

// The readers below that downcast `parent` themselves do so only after this test, since a
// static_cast checks nothing: with the wrong parent they would read and write fields of another
// struct.
bool parent_is(const isom_box_t *parent, const isom_type_tag_t &type)
{
    return isom_type_equal(parent->type, type);
}

// 'clef', 'prof' and 'enof' hold the same two fields.
template <typename T>
int read_aperture(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level,
                  T *isom_tapt_t::*slot, T *(*make)(isom_tapt_t *))
{
    // T is deduced from both `slot` and `make`, so a constructor that does not match its slot
    // fails to compile.
    return isom_read_leaf_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_QT_TAPT, slot, make,
                                  [](T *box, box_payload_t &p) {
                                      box->width = p.be32();
                                      box->height = p.be32();
                                  });
}

isom_tref_t *new_tref(isom_trak_t *trak)
{
    using namespace isom_new_detail;
    // Has the signature isom_read_container_in_slot expects of a constructor, so isom_read_tref
    // can pass it just as isom_read_tapt passes isom_new_tapt.
    return new_in_slot(trak, &isom_trak_t::tref, isom_tref_sentinel, VELMOR_BOX_TYPE_ISO_TREF,
                       below_default(3), isom_release_parent_slot);
}

} // namespace

int isom_read_trak(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // A misplaced 'trak' goes to the unknown-box reader instead of failing the file. There is no
    // empty-slot test as in 'edts', because a movie may hold many tracks.
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_MOOV))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_trak_t *box = isom_new_trak(static_cast<isom_moov_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_tkhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // Any nonzero version widens the two times and the duration to 64 bits, which makes the
    // payload 12 bytes longer. track_ID and the reserved word between them stay at 32 bits, so the
    // order of the reads matters.
    bool wide = hdr->version != 0;
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_TRAK, &isom_trak_t::tkhd, isom_new_tkhd,
        [wide](isom_tkhd_t *box, box_payload_t &payload) {
            box->creation_time = payload.be32_or_64(wide);
            box->modification_time = payload.be32_or_64(wide);
            box->track_ID = payload.be32();
            box->reserved1 = payload.be32();
            box->duration = payload.be32_or_64(wide);
            box->reserved2[0] = payload.be32();
            box->reserved2[1] = payload.be32();
            // The cast brings back the sign: a stored 0xFFFF is layer -1, not 65535.
            box->layer = (int16_t)payload.be16();
            box->alternate_group = (int16_t)payload.be16();
            box->volume = (int16_t)payload.be16();
            box->reserved3 = payload.be16();
            for (int32_t &value : box->matrix)
                value = (int32_t)payload.be32();
            box->width = payload.be32();
            box->height = payload.be32();
        });
}

int isom_read_tapt(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_container_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_TRAK,
                                       &isom_trak_t::tapt, isom_new_tapt);
}

int isom_read_clef(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_aperture(file, hdr, parent, level, &isom_tapt_t::clef, isom_new_clef);
}

int isom_read_prof(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_aperture(file, hdr, parent, level, &isom_tapt_t::prof, isom_new_prof);
}

int isom_read_enof(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_aperture(file, hdr, parent, level, &isom_tapt_t::enof, isom_new_enof);
}

int isom_read_edts(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // The type test must come first, because the slot test already casts `parent`. A second 'edts'
    // in the same track goes to the unknown-box reader, so the first keeps its slot.
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_TRAK) ||
        !isom_slot_is_empty(static_cast<isom_trak_t *>(parent)->edts))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_edts_t *box = isom_new_edts(static_cast<isom_trak_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    isom_copy_box_header(box, hdr);
    // Queued before the children are read, so that 'edts' stands ahead of any print entries they
    // add.
    if (isom_queue_print_entry(file, box, level) < 0)
        return -1;
    return isom_read_child_boxes(file, hdr, box, level);
}

int isom_read_elst(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_EDTS) ||
        !isom_slot_is_empty(static_cast<isom_edts_t *>(parent)->elst))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_elst_t *box = isom_new_elst(static_cast<isom_edts_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    uint32_t entry_count = payload.be32();
    // Only version 1 is wide here; any other version is read with 32-bit fields, whereas 'tkhd'
    // widens for every nonzero version.
    bool wide = hdr->version == 1;
    // An entry takes 8 + 8 + 4 = 20 bytes when wide and 4 + 4 + 4 = 12 otherwise, so 36 bytes hold
    // three narrow entries. Bounding the declared count by the space keeps a huge value from
    // driving the allocations below.
    uint64_t count = payload.entries_that_fit(entry_count, wide ? 20 : 12);
    // The eob test also ends the loop when the stream stops before the size given in the header.
    for (uint64_t i = 0; i < count && !file->bs->eob; i++) {
        isom_elst_entry_t *entry = (isom_elst_entry_t *)malloc(sizeof(isom_elst_entry_t));
        if (!entry)
            return -2;
        // Once appended, the entry belongs to the list and must not be freed here. Its memory is
        // not zeroed, so the fields below have to be set without an early return in between.
        if (velmor_list_append(box->list, entry) < 0) {
            free(entry);
            return -2;
        }
        if (wide) {
            entry->segment_duration = payload.be64();
            entry->media_time = (int64_t)payload.be64();
        } else {
            entry->segment_duration = payload.be32();
            // Going through int32_t extends the sign: 0xFFFFFFFF becomes -1, the mark of an empty
            // edit, and not 4294967295.
            entry->media_time = (int32_t)payload.be32();
        }
        entry->media_rate = (int32_t)payload.be32();
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_tref(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_container_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_TRAK,
                                       &isom_trak_t::tref, new_tref);
}

int isom_read_tref_type(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_TREF))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_tref_t *tref = static_cast<isom_tref_t *>(parent);
    // The type comes from the header because this one reader serves every kind of reference; the
    // four-character code is what tells them apart.
    isom_tref_type_t *box = isom_make_read_box(tref, isom_tref_type_sentinel,
                                               isom_iso_type(hdr->type.fourcc),
                                               VELMOR_PRECEDENCE_DEFAULT, isom_destroy_tref_type);
    if (!box)
        return -1;
    // Until the append succeeds the list does not hold the box, so a failure has to remove it
    // here. The later error return leaves it in place, as ref_list then refers to it.
    if (velmor_list_append(&tref->ref_list, box) < 0) {
        isom_box_remove(box);
        return -1;
    }
    box->offset_in_parent = VELMOR_MEMBER_OFFSET(tref, ref_list);
    box_payload_t payload(file->bs, hdr);
    // The box stores no count, so it is derived from the size: 12 bytes give three track IDs, and
    // 14 bytes also give three, as the division drops the remainder.
    int result = isom_read_array(payload, payload.left() / 4, &box->track_ID, &box->ref_count,
                                 [&](uint32_t *id) { *id = payload.be32(); });
    if (result < 0)
        return result;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}
