// Readers of the boxes between a track and its sample tables: the media box with its header
// and handler, the media information box with its media headers, the data references, the
// sample table box and the sample description box with its own entry loop.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "container/core/new/box_new.h"
#include "container/core/read/readers.h"

namespace {

// The readers test the tag before they cast `parent`, since the tag alone tells which record type
// it is.
bool parent_is(const isom_box_t *parent, const isom_type_tag_t &type)
{
    return isom_type_equal(parent->type, type);
}

// The 'hdlr' slot of the parents that may hold one; null for any other parent.
isom_hdlr_t **hdlr_slot(isom_box_t *parent)
{
    // The address of the slot is returned, not its content, so the caller can tell "no such slot"
    // (null) from "slot still empty". Both 'meta' tags share one record type and so one cast.
    if (parent_is(parent, VELMOR_BOX_TYPE_ISO_MDIA))
        return &static_cast<isom_mdia_t *>(parent)->hdlr;
    if (parent_is(parent, VELMOR_BOX_TYPE_ISO_META) || parent_is(parent, VELMOR_BOX_TYPE_QT_META))
        return &static_cast<isom_meta_t *>(parent)->hdlr;
    if (parent_is(parent, VELMOR_BOX_TYPE_ISO_MINF))
        return &static_cast<isom_minf_t *>(parent)->hdlr;
    return nullptr;
}

// Same contract as hdlr_slot, but a 'mdia' has no place for a 'dinf' and gives null.
isom_dinf_t **dinf_slot(isom_box_t *parent)
{
    if (parent_is(parent, VELMOR_BOX_TYPE_ISO_MINF))
        return &static_cast<isom_minf_t *>(parent)->dinf;
    if (parent_is(parent, VELMOR_BOX_TYPE_ISO_META) || parent_is(parent, VELMOR_BOX_TYPE_QT_META))
        return &static_cast<isom_meta_t *>(parent)->dinf;
    return nullptr;
}

} // namespace

// The header is followed directly by child boxes, so there are no fields to read. The media
// header, the handler and the media information box then find this box as their parent.
int isom_read_mdia(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_container_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_TRAK, &isom_trak_t::mdia,
                                       isom_new_mdia);
}

int isom_read_mdhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // Any version but 0 is read with 64-bit times, whereas the fragment readers widen for version
    // 1 alone. The fields take 20 bytes in version 0 and 32 otherwise; `timescale` stays at 32
    // bits in both.
    bool wide = hdr->version != 0;
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MDIA, &isom_mdia_t::mdhd, isom_new_mdhd,
        [wide](isom_mdhd_t *box, box_payload_t &payload) {
            box->creation_time = payload.be32_or_64(wide);
            box->modification_time = payload.be32_or_64(wide);
            box->timescale = payload.be32();
            box->duration = payload.be32_or_64(wide);
            box->language = payload.be16();
            box->pre_defined = payload.be16();
        });
}

// Written out in full rather than through isom_read_leaf_in_slot because the box has several
// possible parents and ends in a name of variable length.
int isom_read_hdlr(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_hdlr_t **slot = hdlr_slot(parent);
    if (!slot || !isom_slot_is_empty(*slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_hdlr_t *box = isom_new_hdlr(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    box->pre_defined = payload.be32();
    box->handler_type = payload.be32();
    for (uint32_t &word : box->reserved)
        word = payload.be32();
    // The name is all that remains of the box, kept byte for byte with its length; neither a
    // leading length nor a closing zero is interpreted. An empty rest leaves a null name of length
    // 0.
    int result = payload.rest(&box->name, &box->name_length);
    // Only -2 stops the read. After -1 the name is null with length 0 and the box is still
    // finished, so its size is checked and its header copied.
    if (result == -2)
        return -2;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// Its slots for the media headers, the data information and the sample table are filled by the
// readers below, which test for this box's type.
int isom_read_minf(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_container_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MDIA, &isom_mdia_t::minf,
                                       isom_new_minf);
}

int isom_read_vmhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MINF, &isom_minf_t::vmhd, isom_new_vmhd,
        [](isom_vmhd_t *box, box_payload_t &payload) {
            box->graphicsmode = payload.be16();
            for (uint16_t &value : box->opcolor)
                value = payload.be16();
        });
}

int isom_read_smhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MINF, &isom_minf_t::smhd, isom_new_smhd,
        [](isom_smhd_t *box, box_payload_t &payload) {
            // The cast restores the sign: 0xFF00 in the file becomes -256.
            box->balance = (int16_t)payload.be16();
            box->reserved = payload.be16();
        });
}

int isom_read_hmhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MINF, &isom_minf_t::hmhd, isom_new_hmhd,
        [](isom_hmhd_t *box, box_payload_t &payload) {
            box->maxPDUsize = payload.be16();
            box->avgPDUsize = payload.be16();
            box->maxbitrate = payload.be32();
            box->avgbitrate = payload.be32();
            box->reserved = payload.be32();
        });
}

// The box has no fields beyond version and flags. The empty callback still lets it pass through
// the common path, so it takes its slot in the 'minf' like the other media headers.
int isom_read_nmhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MINF, &isom_minf_t::nmhd, isom_new_nmhd,
        [](isom_nmhd_t *, box_payload_t &) {
        });
}

// A container in the place of the media headers above; 'gmin' and 'text' are accepted only inside
// it.
int isom_read_gmhd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_container_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MINF, &isom_minf_t::gmhd,
                                       isom_new_gmhd);
}

int isom_read_gmin(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_QT_GMHD, &isom_gmhd_t::gmin, isom_new_gmin,
        [](isom_gmin_t *box, box_payload_t &payload) {
            // Holds in one box what 'vmhd' and 'smhd' hold apart: the graphics mode and colour
            // first, then the signed balance and the reserved field.
            box->graphicsmode = payload.be16();
            for (uint16_t &value : box->opcolor)
                value = payload.be16();
            box->balance = (int16_t)payload.be16();
            box->reserved = payload.be16();
        });
}

int isom_read_text(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_leaf_in_slot(
        file, hdr, parent, level, VELMOR_BOX_TYPE_QT_GMHD, &isom_gmhd_t::text, isom_new_text,
        [](isom_text_t *box, box_payload_t &payload) {
            // The matrix entries are signed, so 0xFFFF0000 is stored as -65536.
            for (int32_t &value : box->matrix)
                value = (int32_t)payload.be32();
        });
}

// isom_read_container_in_slot takes one parent type and one slot, while a 'dinf' may stand in a
// 'minf' or a 'meta'; hence the lookup by dinf_slot.
int isom_read_dinf(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_dinf_t **slot = dinf_slot(parent);
    if (!slot || !isom_slot_is_empty(*slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_dinf_t *box = isom_new_dinf(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_dref(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_DINF) ||
        !isom_slot_is_empty(static_cast<isom_dinf_t *>(parent)->dref))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_dref_t *box = isom_new_dref(static_cast<isom_dinf_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    // The count must be consumed before isom_finish_container, as the child loop starts from the
    // bytes read so far. Left unread, its 4 bytes would be taken for the start of the first
    // entry's header.
    box_payload_t payload(file->bs, hdr);
    // The declared count stands until the first entry is read (see the entry reader).
    box->list.entry_count = payload.be32();
    return isom_finish_container(file, hdr, level, box);
}

// Reads any entry of a 'dref'; `hdr->type` is passed on so that the new box keeps the kind found
// in the file.
int isom_read_dref_entry(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_DREF))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_dref_t *dref = static_cast<isom_dref_t *>(parent);
    // An empty list means that this is the first entry. The declared count is dropped here so that
    // the count follows the entries really added; with a declared 3 left in place, it would go on
    // from 3.
    if (!dref->list.head)
        dref->list.entry_count = 0;
    isom_dref_entry_t *box = isom_new_dref_entry(dref, hdr->type);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // Only a 'url ' entry has its payload kept, as the location. For other types the bytes stay
    // unread, and isom_finish_leaf_box passes over them by way of isom_check_box_size.
    if (isom_type_equal(hdr->type, VELMOR_BOX_TYPE_ISO_URL)) {
        uint8_t *location;
        // `location` is uninitialised until this call, which sets it to null before anything else,
        // so the assignment below is defined on failure too.
        int result = payload.rest(&location, &box->location_length);
        box->location = (char *)location;
        if (result == -2)
            return -2;
    }
    // Flag bit 0 says that the media data lies in the same file, so the entry refers to the file
    // that holds it.
    if (hdr->flags & 0x000001)
        box->ref_file = box->file;
    hdr->parent = dref;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_stbl(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return isom_read_container_in_slot(file, hdr, parent, level, VELMOR_BOX_TYPE_ISO_MINF, &isom_minf_t::stbl,
                                       isom_new_stbl);
}

// Reads the entry count and then runs its own loop, because the generic child loop goes by size
// alone while this one also heeds the declared count.
int isom_read_stsd(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_STBL) ||
        !isom_slot_is_empty(static_cast<isom_stbl_t *>(parent)->stsd))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_stsd_t *box = isom_new_stsd(static_cast<isom_stbl_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    velmor_bs_t *bs = file->bs;
    box_payload_t payload(bs, hdr);
    uint32_t entry_count = payload.be32();
    // `box` must have its header before the loop starts, since `hdr` is overwritten by each entry
    // and the loop measures against `box->size`.
    isom_copy_box_header(box, hdr);
    // The entry readers test the version that the box carried in the file.
    box->version = hdr->version;
    box->flags = hdr->flags;
    int result = isom_queue_print_entry(file, box, level);
    if (result < 0)
        return result;
    uint64_t read_so_far = bs->buffer.count;
    // Goes on while declared entries are due or at least 8 bytes, the smallest header, remain.
    // With a size of 216, a count of 1 and two entries of 100 bytes, 16 bytes are read first; the
    // first entry leads to 116, and the second is read as well although undeclared.
    for (uint32_t i = 0; i < entry_count || read_so_far + 8 <= box->size; i++) {
        if (read_so_far >= box->size && i >= entry_count)
            break;
        result = isom_dispatch_box_read(file, hdr, box, read_so_far, level);
        if (result != 0)
            break;
        read_so_far += hdr->size;
        // Stops at the end of the box whatever the count says, so an excessive count cannot run
        // on. An entry of size 0 stops it too, as the position would not move.
        if (read_so_far >= box->size || bs->eob || bs->error || hdr->size == 0)
            break;
    }
    // Entries are cut at the end of the box, so they never run past it.
    hdr->size = box->size > read_so_far ? box->size : read_so_far;
    return result;
}
