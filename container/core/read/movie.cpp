// Readers of the file-level boxes ('ftyp', 'styp', 'sidx', 'moov') and of the movie's own
// children ('mvhd', 'iods', 'ctab').
#include <cstdlib>
#include <cstring>

#include "container/codecs/mp4sys.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/read/readers.h"

namespace {

// 'ftyp' and 'styp' share their syntax. The file keeps the first brand list read.
int read_brands(velmor_file_t *file, isom_box_t *hdr, int level, isom_ftyp_t *box)
{
    // The reader is bounded by hdr->size, so a box too short for these two fields gives zeros and
    // a missing count rather than a read into the next box.
    box_payload_t payload(file->bs, hdr);
    box->major_brand = payload.be32();
    box->minor_version = payload.be32();
    // The count is taken after the two fixed fields are consumed: 8 bytes left give 2 brands, and
    // 10 bytes also give 2, the odd 2 being left to the closing size check.
    int result = isom_read_array(payload, payload.left() / 4, &box->compatible_brands,
                                 &box->brand_count,
                                 [&](uint32_t *brand) { *brand = payload.be32(); });
    if (result < 0)
        return result;
    // An empty list leaves file->brands null, so a later brand box can still supply it.
    if (box->brand_count) {
        if (!file->brands) {
            // The file record gets a block of its own, separate from the box's array; brand_count
            // is set only once that block exists, so the two stay in step.
            file->brands = (uint32_t *)velmor_copy_block(box->compatible_brands,
                                                          sizeof(uint32_t) * box->brand_count);
            if (!file->brands)
                return -2;
            file->brand_count = box->brand_count;
        }
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

} // namespace

int isom_read_ftyp(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // Only the first 'ftyp' at file level fills the slot; a repeated or nested one is kept raw.
    if (!isom_is_file_record(parent) || !isom_slot_is_empty(file->ftyp))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_ftyp_t *box = isom_new_ftyp(file);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return read_brands(file, hdr, level, box);
}

int isom_read_styp(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // No slot is tested here, so unlike 'ftyp' this box may occur repeatedly in a file.
    if (!isom_is_file_record(parent))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_styp_t *box = isom_new_styp(file);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    file->mode |= VELMOR_FILE_SEGMENT;
    return read_brands(file, hdr, level, box);
}

int isom_read_sidx(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!isom_is_file_record(parent))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_sidx_t *box = isom_new_sidx(file);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->reference_ID = payload.be32();
    box->timescale = payload.be32();
    // A non-zero version widens both this field and first_offset to 64 bits; the fields around
    // them keep their width.
    box->earliest_presentation_time = payload.be32_or_64(hdr->version != 0);
    box->first_offset = payload.be32_or_64(hdr->version != 0);
    box->reserved = payload.be16();
    box->reference_count = payload.be16();
    // Each item is three 32-bit words, 12 bytes. With 10 declared and 60 bytes left, 5 are read.
    uint64_t count = payload.entries_that_fit(box->reference_count, 12);
    int result = isom_read_entries<isom_sidx_referenced_item_t>(
        payload, box->list, count, [&](isom_sidx_referenced_item_t *item) {
            // The top bit is the type and the low 31 bits are the size: 0x80000064 gives type 1
            // and size 100.
            uint32_t word = payload.be32();
            item->reference_type = (uint8_t)(word >> 31);
            item->reference_size = word & 0x7FFFFFFF;
            item->subsegment_duration = payload.be32();
            // Split 1, 3 and 28 bits from the top: 0x90000000 gives starts_with_SAP 1, SAP_type 1
            // and a delta of 0.
            word = payload.be32();
            item->starts_with_SAP = (uint8_t)(word >> 31);
            item->SAP_type = (uint8_t)((word >> 28) & 0x7);
            item->SAP_delta_time = word & 0x0FFFFFFF;
        });
    if (result < 0)
        return result;
    file->mode |= VELMOR_FILE_SEGMENT_INDEX;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_moov(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!isom_is_file_record(parent) || !isom_slot_is_empty(file->moov))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_moov_t *box = isom_new_moov(file);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    // The mode flag and initializer are set before isom_finish_container, which reads the
    // children, so both are in place while the child readers run.
    file->mode |= VELMOR_FILE_INITIAL_MOVIE;
    file->initializer = file;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_mvhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    bool wide = hdr->version != 0;
    // The helper checks the parent type and the empty slot, creates the box and closes it; the
    // lambda only fills fields, which need no length checks because those past the end read as 0.
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MOOV, &isom_moov_t::mvhd, isom_new_mvhd,
        [wide](isom_mvhd_t *box, box_payload_t &payload) {
            box->creation_time = payload.be32_or_64(wide);
            box->modification_time = payload.be32_or_64(wide);
            box->timescale = payload.be32();
            box->duration = payload.be32_or_64(wide);
            // The cast keeps the bit pattern and restores the sign, as it does for volume and the
            // matrix.
            box->rate = (int32_t)payload.be32();
            box->volume = (int16_t)payload.be16();
            box->reserved = payload.be16();
            box->preferredLong1 = payload.be32();
            box->preferredLong2 = payload.be32();
            for (int32_t &value : box->matrix)
                value = (int32_t)payload.be32();
            box->previewTime = payload.be32();
            box->previewDuration = payload.be32();
            box->posterTime = payload.be32();
            box->selectionTime = payload.be32();
            box->selectionDuration = payload.be32();
            box->currentTime = payload.be32();
            box->next_track_ID = payload.be32();
        });
}

int isom_read_iods(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MOOV))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_iods_t *box = isom_new_iods(static_cast<isom_moov_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // The descriptor parser reads the stream directly, limited to the bytes left in the box.
    // Nothing passes through the payload's field readers, so no missing count is handed on below.
    box->OD = mp4sys_read_descriptor_within(file->bs, nullptr, payload.left());
    if (!box->OD)
        return -3;
    return isom_finish_leaf_box(file, hdr, level, box);
}

int isom_read_color_table(box_payload_t &payload, isom_color_table_t *table)
{
    table->ctSeed = payload.be32();
    table->ctFlags = payload.be16();
    table->ctSize = payload.be16();
    // Only the end of the stream fails here. A box that ends early gives ctSize 0, hence one
    // declared entry with no room for it.
    if (payload.bs->eob)
        return -3;
    // The table holds the whole entries that the box and the stream hold, and at least one
    // (zero when none is there), so that ctSize, which becomes their number minus one, still
    // counts what is held. Entries declared past the end of the box are reported as missing
    // bytes by the size check; the end of the stream simply ends the table.
    uint32_t declared = (uint32_t)table->ctSize + 1;
    // At most 65536 entries can be declared, so the narrowing loses nothing.
    uint32_t room = (uint32_t)payload.entries_that_fit(declared, 8);
    isom_color_table_entry_t *array = nullptr;
    uint32_t held = 0, capacity = 0;
    while (held < room) {
        // An entry is read as one 8-byte word, so it is either stored whole or dropped.
        uint64_t word = payload.be64();
        if (payload.bs->eob || payload.bs->error)
            break;
        // For a room of 200 the capacity goes 64, 128, 200: doubling stops once it could pass
        // room.
        if (held == capacity) {
            // Grown with the entries read, so that a table declared larger than the
            // stream costs only what the stream holds.
            capacity = capacity ? (capacity < room / 2 ? capacity * 2 : room) : (room < 64 ? room : 64);
            auto *grown = (isom_color_table_entry_t *)realloc(array, capacity * sizeof(*array));
            // A failed realloc leaves the old block allocated, so it is released here.
            if (!grown) {
                free(array);
                return -2;
            }
            array = grown;
        }
        // The four 16-bit fields are taken from the top of the word down, which is their order in
        // the stream.
        array[held++] = {(uint16_t)(word >> 48), (uint16_t)(word >> 32), (uint16_t)(word >> 16),
                         (uint16_t)word};
    }
    if (held == 0) {
        free(array);
        array = (isom_color_table_entry_t *)calloc(1, sizeof(*array));
        if (!array)
            return -2;
        held = 1;
    }
    // The table receives the array only here, after the last failure exit, so an error never
    // leaves it pointing at a freed block.
    table->array = array;
    table->ctSize = (uint16_t)(held - 1);
    // With ctSize 255 and 80 bytes left, room is 10 and 246 entries, 1968 bytes, are added as
    // missing.
    payload.missing += (uint64_t)(declared - room) * 8;
    return 0;
}

int isom_read_ctab(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_ctab_t *box = isom_new_ctab(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // The same payload object is passed on, so the shortfall counted inside reaches
    // isom_finish_leaf_box.
    int result = isom_read_color_table(payload, &box->color_table);
    if (result < 0)
        return result;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}
