// Writers of the chapter list, copyright notices, metadata item children and hint
// information.
#include <cassert>

#include "container/core/box/box_types.h"
#include "container/core/write/write.h"
#include "container/core/write/write_common.h"

namespace {

// Serves both 'mean' and 'name' boxes: a 'name' box is read through the isom_mean_t cast too,
// which holds only while the two structs keep the same layout. Both the ISO writer and the
// fallback for other known boxes come through here, so a change to the fields reaches both.
void write_mean_fields(velmor_bs_t *bs, isom_box_t *box)
{
    isom_mean_t *mean = static_cast<isom_mean_t *>(box);
    isom_write_stored(bs, mean->meaning_string_length, mean->meaning_string);
}

void write_data_fields(velmor_bs_t *bs, isom_box_t *box)
{
    isom_data_t *data = static_cast<isom_data_t *>(box);
    velmor_bs_write_be16(bs, data->reserved);
    velmor_bs_write_u8(bs, data->type_set_identifier);
    velmor_bs_write_u8(bs, data->type_code);
    velmor_bs_write_be32(bs, data->the_locale);
    // The length is not put in the stream, only the bytes, so the value's extent follows from the
    // box size alone.
    isom_write_stored(bs, data->value_length, data->value);
}

// A child of a metadata item under either form of 'ilst'.
bool is_item_child(const isom_box_t *box)
{
    // The box's parent is the item and its grandparent the list, so two levels must exist; a box
    // with no parent, or whose parent is the top, gives false.
    const isom_box_t *ilst = box->parent ? box->parent->parent : nullptr;
    return ilst && (isom_type_equal(ilst->type, VELMOR_BOX_TYPE_ISO_ILST) ||
                    isom_type_equal(ilst->type, VELMOR_BOX_TYPE_QT_ILST));
}

} // namespace

int32_t isom_write_chpl(velmor_bs_t *bs, isom_box_t *box)
{
    isom_chpl_t *chpl = static_cast<isom_chpl_t *>(box);
    // The list must exist even when it has no chapters, since its count is read right below.
    assert(chpl->list && "chpl->list");
    // Version 0 counts its chapters in one byte: more would be written under a wrong count.
    if (chpl->version != 1 && chpl->list->entry_count > UINT8_MAX)
        return -1;
    // The header comes after the count check, so a refused chapter list puts nothing in the
    // stream.
    isom_write_box_header(bs, chpl);
    if (chpl->version == 1) {
        velmor_bs_write_u8(bs, chpl->unknown);
        velmor_bs_write_be32(bs, chpl->list->entry_count);
    } else {
        velmor_bs_write_u8(bs, (uint8_t)chpl->list->entry_count);
    }
    // A chapter takes 9 bytes plus its name: a 5-byte name gives 8 + 1 + 5 = 14. An entry without
    // data fails the whole box, with the header and earlier chapters already put; in a tree write
    // the measuring pass meets this first, on the counting stream.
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
    isom_write_box_header(bs, box);
    write_mean_fields(bs, box);
    return 0;
}

int32_t isom_write_data(velmor_bs_t *bs, isom_box_t *box)
{
    isom_write_box_header(bs, box);
    write_data_fields(bs, box);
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
    // This field is all that sets the layout apart from isom_write_sdp; the text follows without
    // its length.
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

bool isom_write_other_known_fields(velmor_bs_t *bs, isom_box_t *box)
{
    const isom_type_tag_t &type = box->type;
    // The item children of a QuickTime 'ilst' are the same records as under the ISO form.
    if (is_item_child(box) && (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_MEAN) ||
                               isom_type_equal(type, VELMOR_BOX_TYPE_ISO_NAME))) {
        write_mean_fields(bs, box);
    } else if (is_item_child(box) && isom_type_equal(type, VELMOR_BOX_TYPE_ISO_DATA)) {
        write_data_fields(bs, box);
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_SRAT)) {
        velmor_bs_write_be32(bs, static_cast<isom_srat_t *>(box)->sampling_rate);
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_KEYS)) {
        // A missing list still counts as handled but puts not even a count, whereas an empty list
        // puts a count of 0.
        isom_keys_t *keys = static_cast<isom_keys_t *>(box);
        if (!keys->list)
            return true;
        // Entries without data are skipped here rather than refused, so they are counted out
        // first: with 3 entries, one of them empty, the count is 2 and two records follow.
        uint32_t count = 0;
        for (velmor_entry_t *e = keys->list->head; e; e = e->next)
            count += e->data != nullptr;
        velmor_bs_write_be32(bs, count);
        for (velmor_entry_t *e = keys->list->head; e; e = e->next) {
            isom_keys_entry_t *key = (isom_keys_entry_t *)e->data;
            if (!key)
                continue;
            // key_size covers its own 4 bytes and the 4 of the namespace, so a size of 12 leaves 4
            // value bytes. At 8 or less no value is put, and the unsigned subtraction below cannot
            // wrap.
            velmor_bs_write_be32(bs, key->key_size);
            velmor_bs_write_be32(bs, key->key_namespace);
            if (key->key_size > 8)
                isom_write_stored(bs, key->key_size - 8, key->key_value);
        }
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_WLOC)) {
        velmor_bs_write_be16(bs, static_cast<isom_WLOC_t *>(box)->x);
        velmor_bs_write_be16(bs, static_cast<isom_WLOC_t *>(box)->y);
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_LOOP)) {
        velmor_bs_write_be32(bs, static_cast<isom_LOOP_t *>(box)->looping_mode);
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_SELO)) {
        velmor_bs_write_u8(bs, static_cast<isom_SelO_t *>(box)->selection_only);
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_ALLF)) {
        velmor_bs_write_u8(bs, static_cast<isom_AllF_t *>(box)->play_all_frames);
    } else {
        // Reached before any put, so the stream is untouched. A 'mean', 'name' or 'data' box
        // outside an item also ends here.
        return false;
    }
    return true;
}
