// Writers of the chapter list, copyright notices, metadata item children and hint
// information.
#include <cassert>

#include "container/core/box_types.h"
#include "container/core/write.h"
#include "container/core/write/write_common.h"

int32_t isom_write_chpl(velmor_bs_t *bs, isom_box_t *box)
{
    isom_chpl_t *chpl = static_cast<isom_chpl_t *>(box);
    assert(chpl->list && "chpl->list");
    // Version 0 counts its chapters in one byte: more would be written under a wrong count.
    if (chpl->version != 1 && chpl->list->entry_count > UINT8_MAX)
        return -1;
    isom_write_box_header(bs, chpl);
    if (chpl->version == 1) {
        velmor_bs_write_u8(bs, chpl->unknown);
        velmor_bs_write_be32(bs, chpl->list->entry_count);
    } else {
        velmor_bs_write_u8(bs, (uint8_t)chpl->list->entry_count);
    }
    for (velmor_entry_t *e = chpl->list->head; e; e = e->next) {
        isom_chpl_entry_t *chapter = (isom_chpl_entry_t *)e->data;
        if (!chapter)
            return -1;
        velmor_bs_write_be64(bs, chapter->start_time);
        velmor_bs_write_u8(bs, chapter->chapter_name_length);
        isom_write_stored(bs, chapter->chapter_name_length, chapter->chapter_name);
    }
    return 0;
}

int32_t isom_write_mean(velmor_bs_t *bs, isom_box_t *box)
{
    // 'mean' and 'name' hold one counted string.
    static_assert(sizeof(isom_mean_t) == sizeof(isom_name_t), "string boxes share a layout");
    isom_mean_t *mean = static_cast<isom_mean_t *>(box);
    isom_write_box_header(bs, mean);
    isom_write_stored(bs, mean->meaning_string_length, mean->meaning_string);
    return 0;
}

int32_t isom_write_data(velmor_bs_t *bs, isom_box_t *box)
{
    isom_data_t *data = static_cast<isom_data_t *>(box);
    isom_write_box_header(bs, data);
    velmor_bs_write_be16(bs, data->reserved);
    velmor_bs_write_u8(bs, data->type_set_identifier);
    velmor_bs_write_u8(bs, data->type_code);
    velmor_bs_write_be32(bs, data->the_locale);
    isom_write_stored(bs, data->value_length, data->value);
    return 0;
}

int32_t isom_write_cprt(velmor_bs_t *bs, isom_box_t *box)
{
    isom_cprt_t *cprt = static_cast<isom_cprt_t *>(box);
    isom_write_box_header(bs, cprt);
    velmor_bs_write_be16(bs, cprt->language);
    isom_write_stored(bs, cprt->notice_length, cprt->notice);
    return 0;
}

int32_t isom_write_rtp(velmor_bs_t *bs, isom_box_t *box)
{
    isom_rtp_t *rtp = static_cast<isom_rtp_t *>(box);
    isom_write_box_header(bs, rtp);
    velmor_bs_write_be32(bs, rtp->description_format);
    isom_write_stored(bs, rtp->sdp_length, rtp->sdptext);
    return 0;
}

int32_t isom_write_sdp(velmor_bs_t *bs, isom_box_t *box)
{
    isom_sdp_t *sdp = static_cast<isom_sdp_t *>(box);
    isom_write_box_header(bs, sdp);
    isom_write_stored(bs, sdp->sdp_length, sdp->sdptext);
    return 0;
}
