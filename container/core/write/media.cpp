// Writers of the media header, handler references, media information headers and data
// references.
#include "container/core/box/box_types.h"
#include "container/core/write/write.h"
#include "container/core/write/write_common.h"

int32_t isom_write_mdhd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_mdhd_t *mdhd = static_cast<isom_mdhd_t *>(box);
    mdhd->version = isom_choose_time_version(mdhd, mdhd->creation_time, mdhd->modification_time,
                                             mdhd->duration);
    isom_write_box_header(bs, mdhd);
    isom_write_time(bs, mdhd->version, mdhd->creation_time);
    isom_write_time(bs, mdhd->version, mdhd->modification_time);
    velmor_bs_write_be32(bs, mdhd->timescale);
    isom_write_time(bs, mdhd->version, mdhd->duration);
    velmor_bs_write_be16(bs, mdhd->language);
    velmor_bs_write_be16(bs, mdhd->pre_defined);
    return 0;
}

int32_t isom_write_hdlr(velmor_bs_t *bs, isom_box_t *box)
{
    isom_hdlr_t *hdlr = static_cast<isom_hdlr_t *>(box);
    isom_write_box_header(bs, hdlr);
    velmor_bs_write_be32(bs, hdlr->pre_defined);
    velmor_bs_write_be32(bs, hdlr->handler_type);
    for (uint32_t value : hdlr->reserved)
        velmor_bs_write_be32(bs, value);
    isom_write_stored(bs, hdlr->name_length, hdlr->name);
    return 0;
}

int32_t isom_write_vmhd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_vmhd_t *vmhd = static_cast<isom_vmhd_t *>(box);
    isom_write_box_header(bs, vmhd);
    velmor_bs_write_be16(bs, vmhd->graphicsmode);
    for (uint16_t value : vmhd->opcolor)
        velmor_bs_write_be16(bs, value);
    return 0;
}

int32_t isom_write_smhd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_smhd_t *smhd = static_cast<isom_smhd_t *>(box);
    isom_write_box_header(bs, smhd);
    velmor_bs_write_be16(bs, (uint16_t)smhd->balance);
    velmor_bs_write_be16(bs, smhd->reserved);
    return 0;
}

int32_t isom_write_hmhd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_hmhd_t *hmhd = static_cast<isom_hmhd_t *>(box);
    isom_write_box_header(bs, hmhd);
    velmor_bs_write_be16(bs, hmhd->maxPDUsize);
    velmor_bs_write_be16(bs, hmhd->avgPDUsize);
    velmor_bs_write_be32(bs, hmhd->maxbitrate);
    velmor_bs_write_be32(bs, hmhd->avgbitrate);
    velmor_bs_write_be32(bs, hmhd->reserved);
    return 0;
}

int32_t isom_write_gmin(velmor_bs_t *bs, isom_box_t *box)
{
    isom_gmin_t *gmin = static_cast<isom_gmin_t *>(box);
    isom_write_box_header(bs, gmin);
    velmor_bs_write_be16(bs, gmin->graphicsmode);
    for (uint16_t value : gmin->opcolor)
        velmor_bs_write_be16(bs, value);
    velmor_bs_write_be16(bs, (uint16_t)gmin->balance);
    velmor_bs_write_be16(bs, gmin->reserved);
    return 0;
}

int32_t isom_write_text(velmor_bs_t *bs, isom_box_t *box)
{
    // A QuickTime text sample entry of a track that is not a text track shares the code but
    // not the record: it is written with the fields every sample entry has.
    if (box->parent && isom_type_equal(box->parent->type, VELMOR_BOX_TYPE_ISO_STSD))
        return write_unknown_box(bs, box);
    isom_text_t *text = static_cast<isom_text_t *>(box);
    isom_write_box_header(bs, text);
    for (int32_t value : text->matrix)
        velmor_bs_write_be32(bs, (uint32_t)value);
    return 0;
}

int32_t isom_write_dref(velmor_bs_t *bs, isom_box_t *box)
{
    // 'dref' and 'stsd' both count the entries of an embedded list right after the header.
    static_assert(sizeof(isom_dref_t) == sizeof(isom_stsd_t), "entry containers share a layout");
    isom_dref_t *dref = static_cast<isom_dref_t *>(box);
    uint32_t count = dref->list.entry_count;
    if (isom_type_equal(dref->type, VELMOR_BOX_TYPE_ISO_STSD)) {
        // An entry the reader could not type stays a child (kept as an unknown box) without
        // joining the list; it is written all the same, so it is counted.
        count = 0;
        for (velmor_entry_t *e = dref->children.head; e; e = e->next)
            if (e->data && ((isom_box_t *)e->data)->write)
                count++;
    }
    isom_write_box_header(bs, dref);
    velmor_bs_write_be32(bs, count);
    return 0;
}

int32_t isom_write_url(velmor_bs_t *bs, isom_box_t *box)
{
    isom_dref_entry_t *url = static_cast<isom_dref_entry_t *>(box);
    isom_write_box_header(bs, url);
    isom_write_stored(bs, url->location_length, url->location);
    return 0;
}
