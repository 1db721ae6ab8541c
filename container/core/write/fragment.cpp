// Writers of the movie-extends and movie-fragment boxes, the fragment random-access boxes,
// the file and segment type boxes and the segment index.
#include <cassert>

#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/write/write.h"
#include "container/core/write/write_common.h"

// Serialises fragment-related boxes field by field, big-endian, each writer taking the stream and
// a box whose type it trusts when casting. The usual path is the header, then the fixed fields,
// then one pass over a linked list of entries. Flags and versions go out with the header and also
// select the fields that follow, so they must be final before the header is written. A list entry
// without data ends the writer with -1, and what was written up to then stays in the stream. Box
// sizes are not computed here.
void isom_write_sample_flags(velmor_bs_t *bs, const isom_sample_flags_t *flags)
{
    velmor_bs_write_be32(bs, isom_sample_flags_word(*flags));
}

int32_t isom_write_mehd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_mehd_t *mehd = static_cast<isom_mehd_t *>(box);
    // A version-1 'mehd' takes 20 bytes: 8 of size and type, 4 of version and flags, 8 of
    // duration. The 'free' box matches it as 4 + 4 + 3 * 4, so the later overwrite fits exactly
    // and readers skip the space until then.
    if (mehd->manager & VELMOR_PLACEHOLDER) {
        // Room for a version-1 'mehd', to be overwritten once the duration is known.
        velmor_file_t *file = mehd->file;
        // The position must be taken before the first byte goes out, since the overwrite has to
        // start at the size field.
        if (VELMOR_IS_EXISTING_BOX(file) && file->bs)
            mehd->pos = file->bs->written;
        velmor_bs_write_be32(bs, 20);
        velmor_bs_write_be32(bs, VELMOR_4CC('f', 'r', 'e', 'e'));
        for (int i = 0; i < 3; i++)
            velmor_bs_write_be32(bs, 0);
        return 0;
    }
    isom_write_box_header(bs, mehd);
    // The version is taken as the box holds it, not derived from the duration, so it has to be 1
    // already when the duration needs 64 bits.
    isom_write_time(bs, mehd->version == 1 ? 1 : 0, mehd->fragment_duration);
    return 0;
}

// All five 32-bit fields are always present; unlike in 'tfhd', no flag can leave one out.
int32_t isom_write_trex(velmor_bs_t *bs, isom_box_t *box)
{
    isom_trex_t *trex = static_cast<isom_trex_t *>(box);
    isom_write_box_header(bs, trex);
    velmor_bs_write_be32(bs, trex->track_ID);
    velmor_bs_write_be32(bs, trex->default_sample_description_index);
    velmor_bs_write_be32(bs, trex->default_sample_duration);
    velmor_bs_write_be32(bs, trex->default_sample_size);
    isom_write_sample_flags(bs, &trex->default_sample_flags);
    return 0;
}

int32_t isom_write_mfhd(velmor_bs_t *bs, isom_box_t *box)
{
    // 'mfhd' and 'mfro' carry one 32-bit field.
    static_assert(sizeof(isom_mfhd_t) == sizeof(isom_mfro_t), "one-field boxes share a layout");
    isom_write_box_header(bs, box);
    // For an 'mfro' this writes its `length`, which isom_write_mfra fills in, so the 'mfra' must
    // be written first. The assert above compares sizes only; the field must also sit at the same
    // place in both structs.
    velmor_bs_write_be32(bs, static_cast<isom_mfhd_t *>(box)->sequence_number);
    return 0;
}

int32_t isom_write_tfhd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_tfhd_t *tfhd = static_cast<isom_tfhd_t *>(box);
    isom_write_box_header(bs, tfhd);
    velmor_bs_write_be32(bs, tfhd->track_ID);
    // The fields have no tags, so a reader finds them by the flags and by this order. With flags
    // 0x000028, for example, track_ID, the default duration and the default sample flags follow
    // the header, 12 bytes in all.
    if (tfhd->flags & 0x000001)
        velmor_bs_write_be64(bs, tfhd->base_data_offset);
    if (tfhd->flags & 0x000002)
        velmor_bs_write_be32(bs, tfhd->sample_description_index);
    if (tfhd->flags & 0x000008)
        velmor_bs_write_be32(bs, tfhd->default_sample_duration);
    if (tfhd->flags & 0x000010)
        velmor_bs_write_be32(bs, tfhd->default_sample_size);
    if (tfhd->flags & 0x000020)
        isom_write_sample_flags(bs, &tfhd->default_sample_flags);
    return 0;
}

int32_t isom_write_tfdt(velmor_bs_t *bs, isom_box_t *box)
{
    isom_tfdt_t *tfdt = static_cast<isom_tfdt_t *>(box);
    // Set before the header, which carries it. A time of 4294967295 still fits version 0;
    // 4294967296 switches to version 1 and a 64-bit field.
    tfdt->version = tfdt->baseMediaDecodeTime > UINT32_MAX ? 1 : 0;
    isom_write_box_header(bs, tfdt);
    isom_write_time(bs, tfdt->version, tfdt->baseMediaDecodeTime);
    return 0;
}

int32_t isom_write_trun(velmor_bs_t *bs, isom_box_t *box)
{
    isom_trun_t *trun = static_cast<isom_trun_t *>(box);
    isom_write_box_header(bs, trun);
    velmor_bs_write_be32(bs, trun->sample_count);
    if (trun->flags & 0x001)
        velmor_bs_write_be32(bs, (uint32_t)trun->data_offset);
    if (trun->flags & 0x004)
        isom_write_sample_flags(bs, &trun->first_sample_flags);
    // A run without rows is valid: the sample count has gone out and the per-sample values come
    // from defaults.
    if (!trun->optional_rows)
        return 0;
    // One row is written per list entry without comparing against sample_count, so whoever fills
    // the list must keep the two equal. With flags 0x300 a row takes 8 bytes, so five samples take
    // 40.
    for (velmor_entry_t *e = trun->optional_rows->head; e; e = e->next) {
        isom_trun_row_t *row = (isom_trun_row_t *)e->data;
        if (!row)
            return -1;
        if (trun->flags & 0x100)
            velmor_bs_write_be32(bs, row->sample_duration);
        if (trun->flags & 0x200)
            velmor_bs_write_be32(bs, row->sample_size);
        if (trun->flags & 0x400)
            isom_write_sample_flags(bs, &row->sample_flags);
        if (trun->flags & 0x800)
            velmor_bs_write_be32(bs, row->sample_composition_time_offset);
    }
    return 0;
}

namespace {

// The low `bytes` bytes of a value, most significant first.
void write_sized(velmor_bs_t *bs, uint32_t bytes, uint32_t value)
{
    // For 3 bytes of 0x01020304 the shifts are 16, 8 and 0, giving 02 03 04. `bytes` must not
    // exceed 4, because a shift by 32 or more is undefined; the callers pass 1 to 4.
    for (uint32_t i = bytes; i > 0; i--)
        velmor_bs_write_u8(bs, (uint8_t)(value >> (8 * (i - 1))));
}

} // namespace

int32_t isom_write_tfra(velmor_bs_t *bs, isom_box_t *box)
{
    isom_tfra_t *tfra = static_cast<isom_tfra_t *>(box);
    isom_write_box_header(bs, tfra);
    velmor_bs_write_be32(bs, tfra->track_ID);
    // Packs 26 reserved bits and three 2-bit length codes into one word. With reserved 0 and codes
    // 0, 1 and 3 the word is 0x00000007.
    velmor_bs_write_be32(bs, (uint32_t)(tfra->reserved & 0x3FFFFFF) << 6 |
                                 (uint32_t)(tfra->length_size_of_traf_num & 3) << 4 |
                                 (uint32_t)(tfra->length_size_of_trun_num & 3) << 2 |
                                 (uint32_t)(tfra->length_size_of_sample_num & 3));
    velmor_bs_write_be32(bs, tfra->number_of_entry);
    if (!tfra->list)
        return 0;
    for (velmor_entry_t *e = tfra->list->head; e; e = e->next) {
        isom_tfra_entry_t *entry = (isom_tfra_entry_t *)e->data;
        if (!entry)
            return -1;
        // The version must already suit the entries, since version 0 has only 32 bits for each
        // time and offset.
        if (tfra->version == 1) {
            velmor_bs_write_be64(bs, entry->time);
            velmor_bs_write_be64(bs, entry->moof_offset);
        } else {
            velmor_bs_write_be32(bs, (uint32_t)entry->time);
            velmor_bs_write_be32(bs, (uint32_t)entry->moof_offset);
        }
        // A length code is the byte count less one: 0 stands for 1 byte and 3 for 4. The same
        // masking as in the packed word above keeps the two in step.
        write_sized(bs, (tfra->length_size_of_traf_num & 3) + 1u, entry->traf_number);
        write_sized(bs, (tfra->length_size_of_trun_num & 3) + 1u, entry->trun_number);
        write_sized(bs, (tfra->length_size_of_sample_num & 3) + 1u, entry->sample_number);
    }
    return 0;
}

int32_t isom_write_mfra(velmor_bs_t *bs, isom_box_t *box)
{
    isom_mfra_t *mfra = static_cast<isom_mfra_t *>(box);
    // The 'mfro' that follows the index carries the size of the whole 'mfra' in 32 bits; a
    // larger index is refused rather than announced with a truncated size.
    if (VELMOR_IS_EXISTING_BOX(mfra->mfro)) {
        // Tested before the header, so a refused index leaves no bytes in the stream. The largest
        // size accepted is 0xFFFFFFFF.
        if (mfra->size > UINT32_MAX)
            return -1;
        mfra->mfro->length = (uint32_t)mfra->size;
    }
    isom_write_box_header(bs, mfra);
    return 0;
}

int32_t isom_write_ftyp(velmor_bs_t *bs, isom_box_t *box)
{
    isom_ftyp_t *ftyp = static_cast<isom_ftyp_t *>(box);
    // With no brands the whole box is left out, header included, and this counts as success.
    if (ftyp->brand_count == 0)
        return 0;
    isom_write_box_header(bs, ftyp);
    velmor_bs_write_be32(bs, ftyp->major_brand);
    velmor_bs_write_be32(bs, ftyp->minor_version);
    if (ftyp->compatible_brands)
        for (uint32_t i = 0; i < ftyp->brand_count; i++)
            velmor_bs_write_be32(bs, ftyp->compatible_brands[i]);
    return 0;
}

int32_t isom_write_sidx(velmor_bs_t *bs, isom_box_t *box)
{
    isom_sidx_t *sidx = static_cast<isom_sidx_t *>(box);
    // One version governs both fields, so if either value needs 64 bits, both are written that
    // wide.
    sidx->version =
        sidx->earliest_presentation_time > UINT32_MAX || sidx->first_offset > UINT32_MAX ? 1 : 0;
    isom_write_box_header(bs, sidx);
    velmor_bs_write_be32(bs, sidx->reference_ID);
    velmor_bs_write_be32(bs, sidx->timescale);
    isom_write_time(bs, sidx->version, sidx->earliest_presentation_time);
    isom_write_time(bs, sidx->version, sidx->first_offset);
    velmor_bs_write_be16(bs, sidx->reserved);
    velmor_bs_write_be16(bs, sidx->reference_count);
    if (!sidx->list)
        return 0;
    for (velmor_entry_t *e = sidx->list->head; e; e = e->next) {
        isom_sidx_referenced_item_t *item = (isom_sidx_referenced_item_t *)e->data;
        if (!item)
            return -1;
        // The top bit is the reference type and the other 31 are the size: type 1 with size 1000
        // gives 0x800003E8.
        velmor_bs_write_be32(bs, (uint32_t)(item->reference_type & 1) << 31 |
                                     (item->reference_size & 0x7FFFFFFF));
        velmor_bs_write_be32(bs, item->subsegment_duration);
        // One bit, three bits and 28 bits share this word: a subsegment starting with a SAP of
        // type 1 and delta 0 gives 0x90000000.
        velmor_bs_write_be32(bs, (uint32_t)(item->starts_with_SAP & 1) << 31 |
                                     (uint32_t)(item->SAP_type & 7) << 28 |
                                     (item->SAP_delta_time & 0x0FFFFFFF));
    }
    return 0;
}
