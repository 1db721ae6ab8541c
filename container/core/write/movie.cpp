// Writers of the movie header, the track header and aperture boxes, edit lists, track
// references and the descriptor boxes 'iods' and 'esds'.
#include <cassert>

#include "container/codecs/mp4sys.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/write/write.h"
#include "container/core/write/write_common.h"

// Serializes movie-level and track-level boxes as big-endian fields through a byte stream. A
// writer casts the generic box to its own type, settles whatever the layout depends on, then emits
// the box header followed by the fields in file order. Boxes with times share three helpers: one
// asks whether the owning file permits 64-bit times, one derives the version from the values, and
// one writes a value at the width that version calls for. The version is stored in the box before
// the header is written, since the fields after it follow the same choice. Zero means success and
// a negative result a box that could not be written.
int isom_times_allow_version1(const isom_box_t *box)
{
    const velmor_file_t *file = box->file;
    return VELMOR_IS_EXISTING_BOX(file) && !file->times_32bit_only;
}

// Writes eight bytes for version 1 and four otherwise. In the narrow form a larger value saturates
// instead of wrapping: 4294967296 becomes 4294967295, not 0. This matters when the file rules out
// version 1 and the value still exceeds 32 bits.
void isom_write_time(velmor_bs_t *bs, uint8_t version, uint64_t value)
{
    if (version == 1)
        velmor_bs_write_be64(bs, value);
    else
        velmor_bs_write_be32(bs, value > UINT32_MAX ? UINT32_MAX : value);
}

// One version covers all three values, so a single large one widens the others too. A duration of
// 4294967295 still gives 0, while 4294967296 gives 1. Without an existing file, or with one
// limited to 32-bit times, the answer is 0 whatever the values are.
uint8_t isom_choose_time_version(const isom_box_t *box, uint64_t creation, uint64_t modification,
                                 uint64_t duration)
{
    if (!isom_times_allow_version1(box))
        return 0;
    return creation > UINT32_MAX || modification > UINT32_MAX || duration > UINT32_MAX ? 1 : 0;
}

int32_t isom_write_mvhd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_mvhd_t *mvhd = static_cast<isom_mvhd_t *>(box);
    // The version has to be stored before the time fields go out, because the three
    // isom_write_time calls below take it from the box. Together they occupy 12 bytes in version 0
    // and 24 in version 1; the other fields keep their width.
    mvhd->version = isom_choose_time_version(mvhd, mvhd->creation_time, mvhd->modification_time,
                                             mvhd->duration);
    isom_write_box_header(bs, mvhd);
    isom_write_time(bs, mvhd->version, mvhd->creation_time);
    isom_write_time(bs, mvhd->version, mvhd->modification_time);
    velmor_bs_write_be32(bs, mvhd->timescale);
    isom_write_time(bs, mvhd->version, mvhd->duration);
    // The casts keep the bit pattern of the field, so a negative value leaves in two's complement
    // form.
    velmor_bs_write_be32(bs, (uint32_t)mvhd->rate);
    velmor_bs_write_be16(bs, (uint16_t)mvhd->volume);
    velmor_bs_write_be16(bs, mvhd->reserved);
    velmor_bs_write_be32(bs, mvhd->preferredLong1);
    velmor_bs_write_be32(bs, mvhd->preferredLong2);
    for (int32_t value : mvhd->matrix)
        velmor_bs_write_be32(bs, (uint32_t)value);
    velmor_bs_write_be32(bs, mvhd->previewTime);
    velmor_bs_write_be32(bs, mvhd->previewDuration);
    velmor_bs_write_be32(bs, mvhd->posterTime);
    velmor_bs_write_be32(bs, mvhd->selectionTime);
    velmor_bs_write_be32(bs, mvhd->selectionDuration);
    velmor_bs_write_be32(bs, mvhd->currentTime);
    velmor_bs_write_be32(bs, mvhd->next_track_ID);
    return 0;
}

int32_t isom_write_tkhd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_tkhd_t *tkhd = static_cast<isom_tkhd_t *>(box);
    tkhd->version = isom_choose_time_version(tkhd, tkhd->creation_time, tkhd->modification_time,
                                             tkhd->duration);
    isom_write_box_header(bs, tkhd);
    isom_write_time(bs, tkhd->version, tkhd->creation_time);
    isom_write_time(bs, tkhd->version, tkhd->modification_time);
    // Unlike in the movie header, the track ID and a reserved word stand between the modification
    // time and the duration, so the three times are not adjacent.
    velmor_bs_write_be32(bs, tkhd->track_ID);
    velmor_bs_write_be32(bs, tkhd->reserved1);
    isom_write_time(bs, tkhd->version, tkhd->duration);
    velmor_bs_write_be32(bs, tkhd->reserved2[0]);
    velmor_bs_write_be32(bs, tkhd->reserved2[1]);
    // Negative values pass through the cast unchanged in their bits: a layer of -1 is written as
    // 0xFFFF.
    velmor_bs_write_be16(bs, (uint16_t)tkhd->layer);
    velmor_bs_write_be16(bs, (uint16_t)tkhd->alternate_group);
    velmor_bs_write_be16(bs, (uint16_t)tkhd->volume);
    velmor_bs_write_be16(bs, tkhd->reserved3);
    for (int32_t value : tkhd->matrix)
        velmor_bs_write_be32(bs, (uint32_t)value);
    velmor_bs_write_be32(bs, tkhd->width);
    velmor_bs_write_be32(bs, tkhd->height);
    return 0;
}

int32_t isom_write_clef(velmor_bs_t *bs, isom_box_t *box)
{
    // 'clef', 'prof' and 'enof' share one layout.
    static_assert(sizeof(isom_clef_t) == sizeof(isom_prof_t) &&
                      sizeof(isom_clef_t) == sizeof(isom_enof_t),
                  "aperture boxes share their layout");
    // Boxes of all three types are read through this one type. The assertion above compares sizes
    // alone, so width and height must also keep the same places in each of them.
    isom_clef_t *clef = static_cast<isom_clef_t *>(box);
    isom_write_box_header(bs, clef);
    velmor_bs_write_be32(bs, clef->width);
    velmor_bs_write_be32(bs, clef->height);
    return 0;
}

int32_t isom_write_elst(velmor_bs_t *bs, isom_box_t *box)
{
    isom_elst_t *elst = static_cast<isom_elst_t *>(box);
    assert(elst->list && "elst->list");
    // An edit list without entries leaves no trace in the output, not even a header, and counts as
    // success.
    if (elst->list->entry_count == 0)
        return 0;
    velmor_file_t *file = elst->file;
    bool has_file = VELMOR_IS_EXISTING_BOX(file);
    elst->version = 0;
    // The scan runs only where version 1 is permitted. One entry out of 32-bit range is enough to
    // widen the whole table, and the loop still goes on to the end, so an entry without data is
    // found here before anything is written.
    if (has_file && !file->times_32bit_only) {
        for (velmor_entry_t *e = elst->list->head; e; e = e->next) {
            isom_elst_entry_t *entry = (isom_elst_entry_t *)e->data;
            if (!entry)
                return -1;
            // The duration is tested against the unsigned limit and the media time against the
            // signed one. A duration of 3000000000 fits version 0, while the same number as a
            // media time forces version 1.
            if (entry->segment_duration > UINT32_MAX || entry->media_time > INT32_MAX ||
                entry->media_time < INT32_MIN)
                elst->version = 1;
        }
    }
    // Fragmented writing rewrites the edits once the fragments are known.
    if (has_file && file->fragment && file->bs && !file->bs->unseekable)
        elst->pos = file->bs->written;
    // The position is recorded ahead of this call so that it refers to the stream before the
    // header of this box is added.
    isom_write_box_header(bs, elst);
    velmor_bs_write_be32(bs, elst->list->entry_count);
    for (velmor_entry_t *e = elst->list->head; e; e = e->next) {
        isom_elst_entry_t *entry = (isom_elst_entry_t *)e->data;
        if (!entry)
            return -1;
        if (elst->version == 1) {
            velmor_bs_write_be64(bs, entry->segment_duration);
            velmor_bs_write_be64(bs, (uint64_t)entry->media_time);
        } else {
            // Reached with an oversized duration only when version 1 was not permitted; the value
            // then saturates at 4294967295.
            velmor_bs_write_be32(bs, entry->segment_duration > UINT32_MAX ? UINT32_MAX
                                                                          : entry->segment_duration);
            // A media time of -1 becomes 0xFFFFFFFF. Positive values stop at 2147483647, since
            // anything above would set the sign bit and read back as negative.
            velmor_bs_write_be32(bs, entry->media_time < 0 ? (uint32_t)entry->media_time
                                     : entry->media_time > INT32_MAX ? (uint32_t)INT32_MAX
                                                                     : (uint32_t)entry->media_time);
        }
        // The rate takes 32 bits in both versions, which makes an entry 12 bytes in version 0 and
        // 20 in version 1.
        velmor_bs_write_be32(bs, (uint32_t)entry->media_rate);
    }
    return 0;
}

int32_t isom_write_tref_type(velmor_bs_t *bs, isom_box_t *box)
{
    isom_tref_type_t *ref = static_cast<isom_tref_type_t *>(box);
    isom_write_box_header(bs, ref);
    // The IDs follow the header without a count, so a reader derives their number from the box
    // size. With no array, the box is a bare header.
    if (ref->track_ID)
        for (uint32_t i = 0; i < ref->ref_count; i++)
            velmor_bs_write_be32(bs, ref->track_ID[i]);
    return 0;
}

int32_t isom_write_esds(velmor_bs_t *bs, isom_box_t *box)
{
    // 'iods' and both forms of 'esds' hold one descriptor tree behind the header.
    static_assert(sizeof(isom_iods_t) == sizeof(isom_esds_t), "descriptor boxes share a layout");
    mp4sys_descriptor_t *tree = static_cast<isom_esds_t *>(box)->ES;
    // A damaged box can be read without its tree; it cannot be written back.
    if (!tree)
        return -1;
    // Descriptors carry their length ahead of their content, so the sizes in the tree are brought
    // up to date before the tree is written.
    mp4sys_update_sizes(tree);
    isom_write_box_header(bs, box);
    return mp4sys_write_descriptor(bs, tree);
}
