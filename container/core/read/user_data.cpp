// Readers of user data ('udta' with 'chpl', 'cprt' and the QuickTime user-data atoms), of
// metadata ('meta' in ISO and QuickTime form, 'keys', 'ilst', its items and their 'mean',
// 'name' and 'data'), and of free space and media data, which are passed over unread.
#include <cstdlib>

#include "container/core/new/box_new_common.h"
#include "container/core/new/box_new.h"
#include "container/core/print/print.h"
#include "container/core/read/readers.h"

namespace {

bool parent_is(const isom_box_t *parent, const isom_type_tag_t &type)
{
    return isom_type_equal(parent->type, type);
}

// A QuickTime 'meta' may carry either type tag, so an ISO tag counts only together with the
// VELMOR_QT_FORM flag. isom_read_keys depends on this distinction.
bool is_qt_meta(const isom_box_t *box)
{
    return isom_type_equal(box->type, VELMOR_BOX_TYPE_QT_META) ||
           (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_META) && (box->manager & VELMOR_QT_FORM));
}

// Accepts both forms whatever the flag says, which suits 'ilst', as that box occurs in either.
bool is_meta(const isom_box_t *box)
{
    return isom_type_equal(box->type, VELMOR_BOX_TYPE_QT_META) ||
           isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_META);
}

// A box without a constructor, made under `parent` and put into `*slot`; null when memory
// runs out.
template <typename T>
T *make_in_slot(isom_box_t *parent, T *&slot, const T &sentinel, const isom_type_tag_t &type,
                uint64_t precedence, isom_destruct_t destruct)
{
    // `slot` is written only after the box exists, so a failed allocation leaves the parent as it
    // was.
    T *box = isom_make_read_box(parent, sentinel, type, precedence, destruct);
    if (box) {
        slot = box;
        // The offset is the distance in bytes from the start of the parent to the slot. `slot`
        // must therefore refer to a member of the very object `parent` points to; a reference to a
        // local copy of the pointer would give a meaningless offset.
        box->offset_in_parent = (uint64_t)((char *)&slot - (char *)parent);
    }
    return box;
}

// The same for a box owning an entry list; null (nothing left behind) when either fails.
template <typename T>
T *make_list_box_in_slot(isom_box_t *parent, T *&slot, const T &sentinel,
                         const isom_type_tag_t &type, uint64_t precedence,
                         void (*eliminator)(void *))
{
    T *box = isom_make_read_box(parent, sentinel, type, precedence, isom_destroy_entry_list_box);
    if (!box)
        return nullptr;
    // The eliminator is the function that frees one entry, so it must match the entry type the
    // caller appends.
    box->list = isom_new_detail::new_entry_list(eliminator);
    if (!box->list) {
        isom_box_remove(box);
        return nullptr;
    }
    // The slot is filled last, after both allocations have succeeded. Callers can thus use
    // box->list without testing it, and a failure never leaves the slot pointing to a removed box.
    slot = box;
    box->offset_in_parent = (uint64_t)((char *)&slot - (char *)parent);
    return box;
}

// One of the QuickTime user-data atoms in its slot of the 'udta'.
template <typename T, typename F>
int read_udta_atom(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level,
                   T *isom_udta_t::*slot, const T &sentinel, const isom_type_tag_t &type,
                   uint64_t precedence, F read)
{
    // The parent's type is tested before the member pointer is applied, since that needs the cast
    // to isom_udta_t. A repeated atom finds its slot taken and goes to the unknown-box reader.
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_UDTA) ||
        !isom_slot_is_empty(static_cast<isom_udta_t *>(parent)->*slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    T *box = make_in_slot(parent, static_cast<isom_udta_t *>(parent)->*slot, sentinel, type,
                          precedence, isom_release_parent_slot);
    if (!box)
        return -1;
    box_payload_t payload(file->bs, hdr);
    // `read` takes the payload by reference, so the bytes it finds missing are already counted
    // when payload.missing is passed on below. It returns nothing and cannot report an error in
    // any other way.
    read(box, payload);
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// A string that is the rest of the box ('mean', 'name'); -1 when it cannot be read.
template <typename T>
int read_item_string(velmor_file_t *file, isom_box_t *hdr, int level, T *box, uint8_t **text,
                     uint32_t *length)
{
    box_payload_t payload(file->bs, hdr);
    // `text` and `length` point into `box` itself, so the string becomes part of the box. On
    // failure the box is not removed here; it stays where its constructor put it.
    if (payload.rest(text, length) < 0)
        return -1;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// 'free', 'skip' and 'mdat': a record made only to be printed; the content is passed over.
int pass_over(velmor_file_t *file, isom_box_t *hdr, int level, const isom_box_t &sentinel,
              uint64_t record_size)
{
    // The sentinel arrives as a plain isom_box_t, so its full size cannot be taken from the type.
    // `record_size` must be the sizeof of the struct the sentinel really is.
    isom_box_t *record = isom_copy_box_template(sentinel, record_size);
    if (!record)
        return -2;
    // Clears whatever flags came along with the template before the record gets its own state.
    record->manager = 0;
    record->class_ = &velmor_box_class;
    isom_skip_box_rest(file->bs, hdr);
    // Set before isom_copy_box_header, which fills the record from this header.
    hdr->manager |= VELMOR_PRINT_ONLY_BOX;
    isom_copy_box_header(record, hdr);
    int result = isom_queue_print_entry(file, record, level);
    // The record is attached to no parent, so if it cannot be queued nothing else would release
    // it. After success it must stay alive for the print queue.
    if (result < 0) {
        isom_box_remove(record);
        return result;
    }
    return 0;
}

} // namespace

int isom_read_udta(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_udta_t *slot = nullptr;
    // `slot` is null both for an accepted parent without user data and for a parent of the wrong
    // type, so the pointer alone cannot tell them apart; this flag does.
    bool accepted = false;
    if (parent_is(parent, VELMOR_BOX_TYPE_ISO_MOOV)) {
        slot = static_cast<isom_moov_t *>(parent)->udta;
        accepted = true;
    } else if (parent_is(parent, VELMOR_BOX_TYPE_ISO_TRAK)) {
        slot = static_cast<isom_trak_t *>(parent)->udta;
        accepted = true;
    }
    if (!accepted || !isom_slot_is_empty(slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_udta_t *box = isom_new_udta(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_chpl(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // One chapter list for each 'udta': a second 'chpl' goes to the unknown-box reader and leaves
    // the first untouched.
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_UDTA) ||
        !isom_slot_is_empty(static_cast<isom_udta_t *>(parent)->chpl))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_udta_t *udta = static_cast<isom_udta_t *>(parent);
    isom_chpl_t *box = make_list_box_in_slot(parent, udta->chpl, isom_chpl_sentinel,
                                             VELMOR_BOX_TYPE_ISO_CHPL, VELMOR_PRECEDENCE_DEFAULT,
                                             isom_free_chpl_entry);
    if (!box)
        return -1;
    box_payload_t payload(file->bs, hdr);
    // The meaning of this byte depends on the version. In version 1 it is kept in `unknown` and a
    // 32-bit count follows, so the bytes 00 00 00 00 05 give unknown 0 and count 5. In other
    // versions it is the count itself, so a single 05 means five chapters.
    uint32_t count = payload.u8();
    if (hdr->version == 1) {
        box->unknown = (uint8_t)count;
        count = payload.be32();
    }
    // The list's own entry_count serves as the loop counter, which each append moves on. The
    // declared count is only an upper limit: if it says 200 but the payload ends after three
    // chapters, the loop stops at three.
    while (payload.more() && box->list->entry_count < count) {
        // Zeroed because the entry joins the list before it is filled. If the name cannot be
        // allocated, the list is left with an entry whose chapter_name is null and not a stray
        // pointer.
        isom_chpl_entry_t *entry = (isom_chpl_entry_t *)calloc(1, sizeof(isom_chpl_entry_t));
        if (!entry)
            return -2;
        if (velmor_list_append(box->list, entry) < 0) {
            free(entry);
            return -2;
        }
        entry->start_time = payload.be64();
        entry->chapter_name_length = payload.u8();
        // The extra zero byte ends the string, as the stored name has no terminator of its own.
        // The length is one byte, so at most 256 bytes are allocated, and a length of 0 gives an
        // empty string.
        entry->chapter_name = (char *)calloc(1, (size_t)entry->chapter_name_length + 1);
        if (!entry->chapter_name)
            return -2;
        payload.bytes(entry->chapter_name, entry->chapter_name_length);
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_cprt(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!parent_is(parent, VELMOR_BOX_TYPE_ISO_UDTA))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_cprt_t *box = isom_new_cprt(static_cast<isom_udta_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    hdr->parent = parent;
    box_payload_t payload(file->bs, hdr);
    box->language = payload.be16();
    // The notice has no length field; it is whatever follows the 16-bit language code.
    if (payload.rest(&box->notice, &box->notice_length) < 0)
        return -1;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_wloc(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // The precedences of the four atoms fall in equal steps from WLOC through LOOP and SelO to
    // AllF, so a new atom needs a value that keeps their order distinct.
    return read_udta_atom(file, hdr, parent, level, &isom_udta_t::WLOC, isom_WLOC_sentinel,
                          VELMOR_BOX_TYPE_QT_WLOC, 0x007FF80000000000ULL,
                          [](isom_WLOC_t *box, box_payload_t &p) {
                              box->x = p.be16();
                              box->y = p.be16();
                          });
}

int isom_read_loop(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_udta_atom(file, hdr, parent, level, &isom_udta_t::LOOP, isom_LOOP_sentinel,
                          VELMOR_BOX_TYPE_QT_LOOP, 0x007FF70000000000ULL,
                          [](isom_LOOP_t *box, box_payload_t &p) { box->looping_mode = p.be32(); });
}

int isom_read_selo(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // The flag is a single byte here and in 'AllF', whereas 'LOOP' stores its mode in 32 bits.
    return read_udta_atom(file, hdr, parent, level, &isom_udta_t::SelO, isom_SelO_sentinel,
                          VELMOR_BOX_TYPE_QT_SELO, 0x007FF60000000000ULL,
                          [](isom_SelO_t *box, box_payload_t &p) { box->selection_only = p.u8(); });
}

int isom_read_allf(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    return read_udta_atom(file, hdr, parent, level, &isom_udta_t::AllF, isom_AllF_sentinel,
                          VELMOR_BOX_TYPE_QT_ALLF, 0x007FF50000000000ULL,
                          [](isom_AllF_t *box, box_payload_t &p) { box->play_all_frames = p.u8(); });
}

int isom_read_meta(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    isom_meta_t *slot = nullptr;
    bool accepted = true;
    // The file record is recognised by its own test and not by a type tag, and it is cast to
    // velmor_file_t. Each branch copies the slot of its parent, so that one emptiness test below
    // serves all four.
    if (isom_is_file_record(parent))
        slot = static_cast<velmor_file_t *>(parent)->meta;
    else if (parent_is(parent, VELMOR_BOX_TYPE_ISO_MOOV))
        slot = static_cast<isom_moov_t *>(parent)->meta;
    else if (parent_is(parent, VELMOR_BOX_TYPE_ISO_TRAK))
        slot = static_cast<isom_trak_t *>(parent)->meta;
    else if (parent_is(parent, VELMOR_BOX_TYPE_ISO_UDTA))
        slot = static_cast<isom_udta_t *>(parent)->meta;
    else
        accepted = false;
    if (!accepted || !isom_slot_is_empty(slot))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_meta_t *box = isom_new_meta(parent);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    // The flag must be set before isom_finish_container, which is given this header and goes on to
    // the children. Among them, 'keys' is accepted only when is_qt_meta holds for its parent.
    if (isom_type_equal(hdr->type, VELMOR_BOX_TYPE_QT_META))
        hdr->manager |= VELMOR_QT_FORM;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_keys(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // An ISO 'meta' without the QuickTime flag is refused here, although isom_read_ilst would
    // accept it as a parent.
    if (!is_qt_meta(parent) || !isom_slot_is_empty(static_cast<isom_meta_t *>(parent)->keys))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_meta_t *meta = static_cast<isom_meta_t *>(parent);
    isom_keys_t *box = make_list_box_in_slot(parent, meta->keys, isom_keys_sentinel,
                                             VELMOR_BOX_TYPE_QT_KEYS, 0x007FFF0000000000ULL,
                                             isom_free_buffer_entry);
    if (!box)
        return -1;
    box_payload_t payload(file->bs, hdr);
    uint32_t count = payload.be32();
    // Stops at the declared count or at the end of the payload, whichever comes first, so an
    // overstated count adds no entries beyond the data.
    while (payload.more() && box->list->entry_count < count) {
        // Zeroed so that key_value stays null for a key without a value, and also when reading the
        // value fails after the entry has joined the list.
        isom_keys_entry_t *entry = (isom_keys_entry_t *)calloc(1, sizeof(isom_keys_entry_t));
        if (!entry)
            return -2;
        if (velmor_list_append(box->list, entry) < 0) {
            free(entry);
            return -2;
        }
        entry->key_size = payload.be32();
        entry->key_namespace = payload.be32();
        // key_size includes the 8 bytes of the size and namespace fields, so a key_size of 28
        // means a value of 20 bytes. Sizes of 8 or less carry no value; without this test the
        // unsigned subtraction would wrap to a huge number.
        if (entry->key_size > 8) {
            uint64_t value_size = entry->key_size - 8;
            // With key_size 28 and only 12 bytes left, value_size is 20, missing grows by 8,
            // value_size drops to 12 and key_size becomes 20. Missing has to be updated first,
            // while value_size still holds the declared length.
            if (value_size > payload.left()) {
                // The key's value runs past the box: keep what the box holds.
                payload.missing += value_size - payload.left();
                value_size = payload.left();
                // Keeps key_size equal to the stored value's length plus 8, so whoever derives the
                // length from it stays within the buffer. The cast loses nothing, since the value
                // has only become shorter.
                entry->key_size = (uint32_t)(value_size + 8);
            }
            // Nothing may be left after the shortening above. Skipping the read then leaves
            // key_value null without taking that null for a failure.
            if (value_size) {
                entry->key_value = velmor_bs_read_alloc(file->bs, (uint32_t)value_size);
                if (!entry->key_value)
                    return -1;
            }
        }
    }
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

int isom_read_ilst(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!is_meta(parent) || !isom_slot_is_empty(static_cast<isom_meta_t *>(parent)->ilst))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_ilst_t *box = isom_new_ilst(static_cast<isom_meta_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_ilst_item(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // The list may carry the ISO or the QuickTime tag, and both are handled as isom_ilst_t. The
    // item has no fixed type, so its constructor is given the four-character code from the header.
    if (!isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_ILST) &&
        !isom_type_equal(parent->type, isom_qt_type(VELMOR_4CC('i', 'l', 's', 't'))))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_metaitem_t *box = isom_new_ilst_item(static_cast<isom_ilst_t *>(parent), hdr->type.fourcc);
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    hdr->parent = parent;
    return isom_finish_container(file, hdr, level, box);
}

int isom_read_mean(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // 'mean' and 'name' belong only to items of type '----'; under another item they go to the
    // unknown-box reader. The slot test comes last because it relies on the parent being a
    // metadata item.
    if (!isom_is_metadata_item(parent) || parent->type.fourcc != VELMOR_4CC('-', '-', '-', '-') ||
        !isom_slot_is_empty(static_cast<isom_metaitem_t *>(parent)->mean))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_mean_t *box = isom_new_mean(static_cast<isom_metaitem_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return read_item_string(file, hdr, level, box, &box->meaning_string,
                            &box->meaning_string_length);
}

int isom_read_name(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (!isom_is_metadata_item(parent) || parent->type.fourcc != VELMOR_4CC('-', '-', '-', '-') ||
        !isom_slot_is_empty(static_cast<isom_metaitem_t *>(parent)->name))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_name_t *box = isom_new_name(static_cast<isom_metaitem_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    return read_item_string(file, hdr, level, box, &box->name, &box->name_length);
}

int isom_read_data(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // Unlike 'mean' and 'name', this is accepted under an item of any type, but only once: a
    // further 'data' finds the slot taken and goes to the unknown-box reader.
    if (!isom_is_metadata_item(parent) || !isom_slot_is_empty(static_cast<isom_metaitem_t *>(parent)->data))
        return isom_read_unknown_box(file, hdr, parent, level);
    isom_data_t *box = isom_new_data(static_cast<isom_metaitem_t *>(parent));
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    box_payload_t payload(file->bs, hdr);
    // The fixed part takes 2 + 1 + 1 + 4 = 8 bytes and the value is all that follows, so a payload
    // of 20 bytes leaves a value of 12. The fields must be read before rest(), which takes what
    // remains.
    box->reserved = payload.be16();
    box->type_set_identifier = payload.u8();
    box->type_code = payload.u8();
    box->the_locale = payload.be32();
    if (payload.rest(&box->value, &box->value_length) < 0)
        return -1;
    return isom_finish_leaf_box(file, hdr, level, box, payload.missing);
}

// The parent is left unnamed because it is not examined: free space is passed over at whatever
// level it occurs.
int isom_read_free(velmor_file_t *file, isom_box_t *hdr, isom_box_t *, int level)
{
    return pass_over(file, hdr, level, isom_free_sentinel, sizeof(isom_free_t));
}

int isom_read_mdat(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    // Media data counts only at the top level of the file; inside another box it goes to the
    // unknown-box reader and the mode flag stays as it was.
    if (!isom_is_file_record(parent))
        return isom_read_unknown_box(file, hdr, parent, level);
    // Notes in the file's mode that media data was met, since pass_over keeps none of its content.
    file->mode |= VELMOR_FILE_MEDIA_DATA;
    return pass_over(file, hdr, level, isom_mdat_sentinel, sizeof(isom_mdat_t));
}
