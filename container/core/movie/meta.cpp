/*
 * Reads and writes the item list kept in a movie's user data. Reading walks from the ROOT down to
 * the list, picks one item, and turns its data box into a value whose form follows from the item's
 * type; everything handed out is a fresh copy. Writing goes through one setter per kind of value:
 * each checks its input first, then has isom_add_metadata_item build the boxes, then fill_data
 * store the bytes. A table ties each known type to its kind and setter, and the reader uses the
 * same table. A movie must exist before anything can be added.
 */
#include "container/core/movie/meta.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_specific.h"
#include "container/common/utils.h"
#include "container/core/box/box_types.h"
#include "container/core/movie/isom.h"
#include "container/core/new/box_new.h"

namespace {

constexpr uint32_t copyright_sign = 0xA9; // the first byte of the '©xxx' item types
// The sign is kept as a uint32_t and shifted in by hand, because 0xA9 does not fit a signed char
// and could smear sign bits over the other letters. For example ('n', 'a', 'm') gives 0xA96E616D.
constexpr uint32_t itunes_sign(char b, char c, char d)
{
    return copyright_sign << 24 | VELMOR_4CC(0, b, c, d);
}

constexpr uint32_t freeform_type = VELMOR_4CC('-', '-', '-', '-');

// Pairs an item type with the number of bytes its integer takes in the file.
struct integer_width_t {
    uint32_t type;
    uint32_t width; // bytes
};

// Every integer type in velmor_metadata_types needs a row here too, or velmor_set_metadata_integer
// refuses it. The freeform type is listed only here, so an integer can be written under it
// although the type table gives it no kind.
constexpr integer_width_t integer_widths[] = {
    {VELMOR_4CC('e', 'g', 'i', 'd'), 1}, {VELMOR_4CC('g', 'n', 'r', 'e'), 2},
    {VELMOR_4CC('r', 't', 'n', 'g'), 1}, {VELMOR_4CC('s', 't', 'i', 'k'), 1},
    {VELMOR_4CC('t', 'm', 'p', 'o'), 2}, {VELMOR_4CC('t', 'v', 'e', 's'), 4},
    {VELMOR_4CC('t', 'v', 's', 'n'), 4}, {VELMOR_4CC('a', 'k', 'I', 'D'), 1},
    {VELMOR_4CC('a', 't', 'I', 'D'), 4}, {VELMOR_4CC('c', 'm', 'I', 'D'), 4},
    {VELMOR_4CC('c', 'n', 'I', 'D'), 4}, {VELMOR_4CC('g', 'e', 'I', 'D'), 4},
    {VELMOR_4CC('p', 'l', 'I', 'D'), 8}, {VELMOR_4CC('s', 'f', 'I', 'D'), 4},
    {freeform_type, 8},
};

// Linear search; 0 means the type takes no integer, which the integer setter treats as an error.
uint32_t integer_width_of(uint32_t type)
{
    for (const integer_width_t &w : integer_widths)
        if (w.type == type)
            return w.width;
    return 0;
}

// Returns 0 for a type outside the table, the freeform type included; velmor_get_metadata_item
// then falls into its binary case.
uint32_t kind_of(uint32_t type)
{
    for (const velmor_metadata_type_t &t : velmor_metadata_types)
        if (t.type == type)
            return t.kind;
    return 0;
}

// A NUL-terminated copy of `size` bytes; null when memory runs out.
char *text_copy(const uint8_t *bytes, uint32_t size)
{
    // Widened before adding one, so that a size of UINT32_MAX does not wrap to 0 in 32 bits.
    char *text = (char *)malloc((size_t)size + 1);
    if (!text)
        return nullptr;
    // Callers may pass null with size 0, and memcpy must not be given a null pointer even for no
    // bytes. The result is then an empty string, not null.
    if (size)
        memcpy(text, bytes, size);
    text[size] = 0;
    return text;
}

// Used on the reader's error paths once the texts may be set. The pointers are cleared so that a
// caller who releases the item after a failure does not free them twice.
void free_item_texts(velmor_metadata_item_t *item)
{
    free(item->meaning);
    free(item->name);
    item->meaning = nullptr;
    item->name = nullptr;
}

// The failure result of isom_add_metadata_item. The cast only fits the return type: the object is
// const, so callers must test with VELMOR_IS_EXISTING_BOX before writing to the result.
isom_data_t *data_sentinel()
{
    return const_cast<isom_data_t *>(&isom_data_sentinel);
}

// The metadata list of the movie of the ROOT's first file's initializer, or null.
isom_ilst_t *ilst_of(velmor_root_t *root)
{
    // Each level is tested before the next is followed, since any box on the way may be absent.
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file))
        return nullptr;
    velmor_file_t *file = root->file->initializer;
    if (!VELMOR_IS_EXISTING_BOX(file))
        return nullptr;
    isom_moov_t *moov = file->moov;
    if (!VELMOR_IS_EXISTING_BOX(moov) || !VELMOR_IS_EXISTING_BOX(moov->udta))
        return nullptr;
    isom_meta_t *meta = moov->udta->meta;
    if (!VELMOR_IS_EXISTING_BOX(meta) || !VELMOR_IS_EXISTING_BOX(meta->ilst))
        return nullptr;
    return meta->ilst;
}

// Gives the 'data' box its type code and a copy of the bytes. 0, or -2 after removing the item.
int fill_data(isom_data_t *data, uint32_t type_code, const void *bytes, uint32_t size)
{
    // All fields get a defined state before the copy. With size 0 the value stays null and the
    // length 0, which velmor_get_metadata_item answers with -1.
    data->type_set_identifier = 0;
    data->type_code = (uint8_t)type_code;
    data->the_locale = 0;
    data->value = nullptr;
    data->value_length = 0;
    if (size) {
        data->value = (uint8_t *)velmor_copy_block(bytes, size);
        if (!data->value) {
            // The parent is the item holding this data box, so the whole item goes rather than
            // staying in the list without a value. The caller must not touch the data box after
            // -2.
            isom_box_remove(data->parent);
            return -2;
        }
        // Set only after the copy succeeded, so a length above 0 never stands beside a null value.
        data->value_length = size;
    }
    return 0;
}

} // namespace

// Searched by kind_of in order. The size is fixed at 51, so adding a row means raising it; a new
// integer row also needs its width in integer_widths.
const velmor_metadata_type_t velmor_metadata_types[51] = {
    {itunes_sign('a', 'l', 'b'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('A', 'R', 'T'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('c', 'm', 't'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('d', 'a', 'y'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('e', 'n', 'c'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('g', 'e', 'n'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('g', 'r', 'p'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('l', 'y', 'r'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('n', 'a', 'm'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('s', 't', '3'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('t', 'o', 'o'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {itunes_sign('w', 'r', 't'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('a', 'A', 'R', 'T'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('c', 'a', 't', 'g'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('c', 'p', 'r', 't'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('d', 'e', 's', 'c'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('g', 'r', 'u', 'p'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('k', 'e', 'y', 'w'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('l', 'd', 'e', 's'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('p', 'u', 'r', 'd'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('t', 'v', 'e', 'n'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('t', 'v', 'n', 'n'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('t', 'v', 's', 'h'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('a', 'p', 'I', 'D'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('s', 'o', 'a', 'l'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('s', 'o', 'a', 'r'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('s', 'o', 'a', 'a'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('s', 'o', 'c', 'o'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('s', 'o', 'n', 'm'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('s', 'o', 's', 'n'), VELMOR_METADATA_KIND_STRING, velmor_set_metadata_string},
    {VELMOR_4CC('e', 'g', 'i', 'd'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('g', 'n', 'r', 'e'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('r', 't', 'n', 'g'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('s', 't', 'i', 'k'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('t', 'm', 'p', 'o'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('t', 'v', 'e', 's'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('t', 'v', 's', 'n'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('a', 'k', 'I', 'D'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('a', 't', 'I', 'D'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('c', 'm', 'I', 'D'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('c', 'n', 'I', 'D'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('g', 'e', 'I', 'D'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('p', 'l', 'I', 'D'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('s', 'f', 'I', 'D'), VELMOR_METADATA_KIND_INTEGER, velmor_set_metadata_integer},
    {VELMOR_4CC('c', 'p', 'i', 'l'), VELMOR_METADATA_KIND_BOOLEAN, velmor_set_metadata_boolean},
    {VELMOR_4CC('h', 'd', 'v', 'd'), VELMOR_METADATA_KIND_BOOLEAN, velmor_set_metadata_boolean},
    {VELMOR_4CC('p', 'c', 's', 't'), VELMOR_METADATA_KIND_BOOLEAN, velmor_set_metadata_boolean},
    {VELMOR_4CC('p', 'g', 'a', 'p'), VELMOR_METADATA_KIND_BOOLEAN, velmor_set_metadata_boolean},
    {VELMOR_4CC('c', 'o', 'v', 'r'), VELMOR_METADATA_KIND_BINARY, velmor_set_metadata_binary},
    {VELMOR_4CC('d', 'i', 's', 'k'), VELMOR_METADATA_KIND_BINARY, velmor_set_metadata_binary},
    {VELMOR_4CC('t', 'r', 'k', 'n'), VELMOR_METADATA_KIND_BINARY, velmor_set_metadata_binary},
};

// Returns 0; -1 when the list, entry or a non-empty value is missing; -2 when memory runs out; -3
// for an integer longer than 8 bytes; -4 for a null item. On success the caller owns the copied
// texts and value.
int velmor_get_metadata_item(velmor_root_t *root, uint32_t n, velmor_metadata_item_t *item)
{
    if (!item)
        return -4;
    // Clears whatever the struct held without freeing it, so an item being reused must be released
    // first. It also makes the pointers null on every early return.
    memset(item, 0, sizeof(*item));
    isom_ilst_t *ilst = ilst_of(root);
    if (!ilst)
        return -1;
    velmor_entry_t *entry = velmor_list_at(&ilst->item_list, n);
    if (!entry)
        return -1;
    isom_metaitem_t *metaitem = (isom_metaitem_t *)entry->data;
    if (!VELMOR_IS_EXISTING_BOX(metaitem))
        return -1;
    isom_data_t *data = metaitem->data;
    // Rejecting empty values here lets the boolean case below read the first byte without a check
    // of its own.
    if (!VELMOR_IS_EXISTING_BOX(data) || !data->value || data->value_length == 0)
        return -1;

    item->type = metaitem->type.fourcc;
    item->value_kind = kind_of(item->type);
    // A missing box leaves the text null, while a box without text gives an empty string, so the
    // caller can tell them apart.
    isom_mean_t *mean = metaitem->mean;
    if (VELMOR_IS_EXISTING_BOX(mean)) {
        item->meaning = text_copy(mean->meaning_string, mean->meaning_string ? mean->meaning_string_length : 0);
        if (!item->meaning)
            return -2;
    }
    isom_name_t *name = metaitem->name;
    if (VELMOR_IS_EXISTING_BOX(name)) {
        item->name = text_copy(name->name, name->name ? name->name_length : 0);
        if (!item->name) {
            free_item_texts(item);
            return -2;
        }
    }

    // The kind comes from the item's type, not from the type code stored in the data box.
    switch (item->value_kind) {
    case VELMOR_METADATA_KIND_STRING:
        item->value.string = text_copy(data->value, data->value_length);
        if (!item->value.string) {
            free_item_texts(item);
            return -2;
        }
        break;
    case VELMOR_METADATA_KIND_INTEGER: {
        // A uint64_t holds at most 8 bytes; the meaning and name copied above are released before
        // giving up.
        if (data->value_length > 8) {
            free_item_texts(item);
            return -3;
        }
        uint64_t value = 0;
        // The bytes are big-endian and any width from 1 to 8 is accepted, whatever integer_widths
        // says. For example 01 2C gives 1, then 1 << 8 | 0x2C = 300.
        for (uint32_t i = 0; i < data->value_length; i++)
            value = value << 8 | data->value[i];
        item->value.integer = value;
        break;
    }
    case VELMOR_METADATA_KIND_BOOLEAN:
        item->value.boolean = data->value[0] ? 1 : 0;
        break;
    // Takes the binary types and also those with no known kind; the kind is overwritten so the
    // caller knows which union member to read. The stored type code is passed on as the subtype.
    default:
        item->value_kind = VELMOR_METADATA_KIND_BINARY;
        item->value.binary.subtype = data->type_code;
        item->value.binary.size = data->value_length;
        item->value.binary.data = (uint8_t *)velmor_copy_block(data->value, data->value_length);
        if (!item->value.binary.data) {
            free_item_texts(item);
            return -2;
        }
        break;
    }
    return 0;
}

// Reuses or creates the user data, meta and list boxes, then adds an item with an empty data box
// for fill_data to complete. Returns the sentinel on failure. The meaning and name are used for
// the freeform type only and ignored for others. No search is made here for an item of the same
// type already in the list.
isom_data_t *isom_add_metadata_item(velmor_file_t *file, uint32_t type, const char *meaning,
                                    const char *name)
{
    // The movie must have been made beforehand, for instance by isom_create_movie; it is not
    // created here.
    assert(VELMOR_IS_EXISTING_BOX(file->moov));
    // A freeform item must have a non-empty meaning. Testing this first keeps a refused call from
    // creating any box.
    if (type == freeform_type && (!meaning || !meaning[0]))
        return data_sentinel();
    isom_moov_t *moov = file->moov;
    isom_udta_t *udta = VELMOR_IS_EXISTING_BOX(moov->udta) ? moov->udta : isom_new_udta(moov);
    if (!VELMOR_IS_EXISTING_BOX(udta))
        return data_sentinel();
    isom_meta_t *meta = VELMOR_IS_EXISTING_BOX(udta->meta) ? udta->meta : isom_new_meta(udta);
    if (!VELMOR_IS_EXISTING_BOX(meta))
        return data_sentinel();
    isom_ilst_t *ilst = VELMOR_IS_EXISTING_BOX(meta->ilst) ? meta->ilst : isom_new_ilst(meta);
    if (!VELMOR_IS_EXISTING_BOX(ilst))
        return data_sentinel();
    // The handler is checked separately from the list, because a meta box that already existed may
    // lack one.
    if (!VELMOR_IS_EXISTING_BOX(meta->hdlr)) {
        isom_hdlr_t *hdlr = isom_new_hdlr(meta);
        if (!VELMOR_IS_EXISTING_BOX(hdlr) ||
            isom_default_handler_name(hdlr, VELMOR_4CC('m', 'd', 'i', 'r')) < 0)
            return data_sentinel();
    }
    isom_metaitem_t *item = isom_new_ilst_item(ilst, type);
    if (!VELMOR_IS_EXISTING_BOX(item))
        return data_sentinel();
    if (type == freeform_type) {
        isom_mean_t *mean = isom_new_mean(item);
        uint32_t meaning_length = (uint32_t)strlen(meaning);
        // The text is stored without its terminating NUL, so the length field is what bounds it;
        // text_copy adds the NUL again on reading.
        if (!VELMOR_IS_EXISTING_BOX(mean) ||
            !(mean->meaning_string = (uint8_t *)velmor_copy_block(meaning, meaning_length))) {
            // From here on a failure removes the half-built item. The enclosing boxes stay and are
            // reused by the next call.
            isom_box_remove(item);
            return data_sentinel();
        }
        mean->meaning_string_length = meaning_length;
        // Unlike the meaning, the name is optional: null or empty simply means no name box.
        if (name && name[0]) {
            isom_name_t *name_box = isom_new_name(item);
            uint32_t name_length = (uint32_t)strlen(name);
            if (!VELMOR_IS_EXISTING_BOX(name_box) ||
                !(name_box->name = (uint8_t *)velmor_copy_block(name, name_length))) {
                isom_box_remove(item);
                return data_sentinel();
            }
            name_box->name_length = name_length;
        }
    }
    isom_data_t *data = isom_new_data(item);
    if (!VELMOR_IS_EXISTING_BOX(data)) {
        isom_box_remove(item);
        return data_sentinel();
    }
    return data;
}

// Returns 0; -1 for a null or too long string or when the item cannot be added; -2 when copying
// the text fails.
int velmor_set_metadata_string(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                               const char *meaning, const char *name)
{
    if (!value.string)
        return -1;
    size_t length = strlen(value.string);
    // The stored length is 32 bits wide, so this must come before the cast below.
    if (length > UINT32_MAX)
        return -1;
    // A long description moves to the long-description type: 255 bytes stay 'desc', 256 become
    // 'ldes'. The count is in bytes, not characters, and the item reads back under the new type.
    if (type == VELMOR_4CC('d', 'e', 's', 'c') && length >= 256)
        type = VELMOR_4CC('l', 'd', 'e', 's');
    isom_data_t *data = isom_add_metadata_item(file, type, meaning, name);
    if (!VELMOR_IS_EXISTING_BOX(data))
        return -1;
    return fill_data(data, 1, value.string, (uint32_t)length);
}

// The width comes from the type, not from the value. Returns 0; -1 for a type without a width or
// when the item cannot be added; -2 when memory runs out.
int velmor_set_metadata_integer(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                                const char *meaning, const char *name)
{
    uint32_t width = integer_width_of(type);
    if (width == 0)
        return -1;
    isom_data_t *data = isom_add_metadata_item(file, type, meaning, name);
    if (!VELMOR_IS_EXISTING_BOX(data))
        return -1;
    // Eight bytes cover the largest width in integer_widths; a wider row there would overrun this
    // buffer.
    uint8_t bytes[8];
    // Writes the low `width` bytes, highest first. For 'tmpo' (width 2) and 300 the shifts are 8
    // and 0, giving 01 2C.
    for (uint32_t i = 0; i < width; i++)
        bytes[i] = (uint8_t)(value.integer >> (8 * (width - 1 - i)));
    // 'gnre' is stored with type code 0, the other integers with 21. The local buffer can be
    // passed because fill_data copies it.
    return fill_data(data, type == VELMOR_4CC('g', 'n', 'r', 'e') ? 0 : 21, bytes, width);
}

int velmor_set_metadata_boolean(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                                const char *meaning, const char *name)
{
    isom_data_t *data = isom_add_metadata_item(file, type, meaning, name);
    if (!VELMOR_IS_EXISTING_BOX(data))
        return -1;
    // Any non-zero input is stored as a single byte 1, which matches how the reader folds the
    // first byte to 0 or 1.
    uint8_t byte = value.boolean ? 1 : 0;
    return fill_data(data, 21, &byte, 1);
}

// Returns -4 for a value whose subtype or size is refused, -1 when the item cannot be added and -2
// when memory runs out. All checks come before isom_add_metadata_item, so a refused value leaves
// the box tree untouched.
int velmor_set_metadata_binary(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                               const char *meaning, const char *name)
{
    velmor_metadata_binary_t binary = value.binary;
    if (binary.size && !binary.data)
        return -4;
    // Only these three subtypes are accepted for 'covr'; the bytes themselves are not examined.
    if (type == VELMOR_4CC('c', 'o', 'v', 'r') && binary.subtype != 13 && binary.subtype != 14 &&
        binary.subtype != 27)
        return -4;
    // The caller's subtype is overridden for these two types. This must precede the switch, so
    // that no size rule for the original subtype applies to them.
    if (type == VELMOR_4CC('d', 'i', 's', 'k') || type == VELMOR_4CC('t', 'r', 'k', 'n'))
        binary.subtype = 0;
    // Subtypes with a constrained length are checked against it; others pass with any size,
    // including 0.
    switch (binary.subtype) {
    case 8:
        if (binary.size != 16)
            return -4;
        break;
    case 16:
        if (binary.size != 4)
            return -4;
        break;
    case 17:
        if (binary.size != 4 && binary.size != 8)
            return -4;
        break;
    case 21:
        // Allows 1 to 4 bytes or exactly 8; 5, 6 and 7 are refused.
        if (binary.size < 1 || (binary.size > 4 && binary.size != 8))
            return -4;
        break;
    case 24:
        if (binary.size != 1)
            return -4;
        break;
    default:
        break;
    }
    isom_data_t *data = isom_add_metadata_item(file, type, meaning, name);
    if (!VELMOR_IS_EXISTING_BOX(data))
        return -1;
    return fill_data(data, binary.subtype, binary.data, binary.size);
}
