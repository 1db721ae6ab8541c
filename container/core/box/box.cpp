/*
 * Answers questions about a box that do not depend on its payload: whether two types are the same,
 * whether version and flags follow the type, where a child belongs among its siblings, and how the
 * box starts on output. The table lookups and the tests on a parent's type all end in
 * isom_type_equal. isom_write_box_header writes the base header first, then consults the full-box
 * rule, which looks at the parent as well as the box. The parent pointer must therefore be right
 * before a header is written.
 */
#include "container/core/box/box.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "container/common/bytes.h"
#include "container/core/box/file_record.h"

const velmor_class_t velmor_box_class = {"box", 0};
const velmor_class_t velmor_box_default_class = {"box_default", 0};

namespace {

// Types that carry version and flags wherever they stand (other than under an ISO 'stsd').
// Constant data: complete before any caller can look into it.
constexpr isom_type_tag_t full_box_types[] = {
    VELMOR_BOX_TYPE_ISO_SIDX, VELMOR_BOX_TYPE_ISO_MVHD, VELMOR_BOX_TYPE_ISO_TKHD,
    VELMOR_BOX_TYPE_ISO_IODS, VELMOR_BOX_TYPE_ISO_ESDS, VELMOR_BOX_TYPE_ISO_ELST,
    VELMOR_BOX_TYPE_ISO_MDHD, VELMOR_BOX_TYPE_ISO_HDLR, VELMOR_BOX_TYPE_ISO_VMHD,
    VELMOR_BOX_TYPE_ISO_SMHD, VELMOR_BOX_TYPE_ISO_HMHD, VELMOR_BOX_TYPE_ISO_NMHD,
    VELMOR_BOX_TYPE_ISO_DREF, VELMOR_BOX_TYPE_ISO_STSD, VELMOR_BOX_TYPE_ISO_STSL,
    VELMOR_BOX_TYPE_ISO_SRAT, VELMOR_BOX_TYPE_ISO_STTS, VELMOR_BOX_TYPE_ISO_CTTS,
    VELMOR_BOX_TYPE_ISO_CSLG, VELMOR_BOX_TYPE_ISO_STSS, VELMOR_BOX_TYPE_ISO_SDTP,
    VELMOR_BOX_TYPE_ISO_STSC, VELMOR_BOX_TYPE_ISO_STSZ, VELMOR_BOX_TYPE_ISO_STZ2,
    VELMOR_BOX_TYPE_ISO_STCO, VELMOR_BOX_TYPE_ISO_CO64, VELMOR_BOX_TYPE_ISO_SGPD,
    VELMOR_BOX_TYPE_ISO_SBGP, VELMOR_BOX_TYPE_ISO_CHPL, VELMOR_BOX_TYPE_ISO_META,
    VELMOR_BOX_TYPE_ISO_MEAN, VELMOR_BOX_TYPE_ISO_NAME, VELMOR_BOX_TYPE_ISO_MEHD,
    VELMOR_BOX_TYPE_ISO_TREX, VELMOR_BOX_TYPE_ISO_MFHD, VELMOR_BOX_TYPE_ISO_TFHD,
    VELMOR_BOX_TYPE_ISO_TFDT, VELMOR_BOX_TYPE_ISO_TRUN, VELMOR_BOX_TYPE_ISO_TFRA,
    VELMOR_BOX_TYPE_ISO_MFRO,
    VELMOR_BOX_TYPE_QT_ESDS, VELMOR_BOX_TYPE_QT_CLEF, VELMOR_BOX_TYPE_QT_PROF,
    VELMOR_BOX_TYPE_QT_ENOF, VELMOR_BOX_TYPE_QT_GMIN, VELMOR_BOX_TYPE_QT_CHAN,
    VELMOR_BOX_TYPE_QT_STPS, VELMOR_BOX_TYPE_QT_KEYS,
};
constexpr size_t full_box_type_count = sizeof(full_box_types) / sizeof(full_box_types[0]);
static_assert(full_box_type_count == 48, "40 ISO and 8 QuickTime full-box types");

// Their indexes in the order of their four-character codes, so that a box's code is looked up
// by halving rather than row by row (this is asked of every box read, made or written).
constexpr std::array<uint8_t, full_box_type_count> full_box_order = [] {
    std::array<uint8_t, full_box_type_count> order{};
    for (size_t i = 0; i < full_box_type_count; i++) {
        size_t j = i;
        // Insertion sort on row numbers. The strict comparison keeps rows with equal codes in
        // table order: ISO 'esds' is row 4 and QuickTime 'esds' row 40, so they end up adjacent as
        // 4, 40. is_full_box_type relies on equal codes lying side by side.
        for (; j > 0 && full_box_types[order[j - 1]].fourcc > full_box_types[i].fourcc; j--)
            order[j] = order[j - 1];
        order[j] = (uint8_t)i;
    }
    return order;
}();

bool is_full_box_type(const isom_type_tag_t &type)
{
    auto below = [](uint8_t row, uint32_t code) { return full_box_types[row].fourcc < code; };
    const auto end = full_box_order.end();
    // Lands on the first row with this code, then tries each row sharing it, because the code
    // alone does not decide. A QuickTime 'meta' finds the ISO 'meta' row, differs in the extended
    // type, and is not a full box.
    for (auto row = std::lower_bound(full_box_order.begin(), end, type.fourcc, below);
         row != end && full_box_types[*row].fourcc == type.fourcc; ++row)
        if (isom_type_equal(full_box_types[*row], type))
            return true;
    return false;
}

int parent_is_iso_stsd(const isom_box_t *box)
{
    return box->parent && isom_type_equal(box->parent->type, VELMOR_BOX_TYPE_ISO_STSD);
}

} // namespace

int isom_type_equal(const isom_type_tag_t &a, const isom_type_tag_t &b)
{
    if (a.fourcc != b.fourcc || a.user.fourcc != b.user.fourcc)
        return 0;
    for (int i = 0; i < 12; i++)
        if (a.user.id[i] != b.user.id[i])
            return 0;
    return 1;
}

size_t isom_find_type_row(const isom_type_tag_t *first, size_t count, size_t stride,
                          const isom_type_tag_t &type)
{
    // Walks in bytes, since the type may be one member of a larger record. Comparing the code here
    // first saves a call for every row whose code differs.
    const char *row = reinterpret_cast<const char *>(first);
    for (size_t i = 0; i < count; i++, row += stride) {
        const isom_type_tag_t &candidate = *reinterpret_cast<const isom_type_tag_t *>(row);
        if (candidate.fourcc == type.fourcc && isom_type_equal(candidate, type))
            return i;
    }
    return count;
}

int isom_type_is_set(const isom_type_tag_t *box_type)
{
    assert(box_type);
    if (box_type->fourcc || box_type->user.fourcc)
        return 1;
    // The tail counts too: the QuickTime 'wave' terminator has both codes 0 and is still set,
    // through its id bytes.
    for (uint8_t byte : box_type->user.id)
        if (byte)
            return 1;
    return 0;
}

uint64_t isom_lcm(uint64_t a, uint64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    // Euclid's algorithm; x ends as the greatest common divisor. For 12 and 18 the pair runs
    // (12,18), (18,12), (12,6), (6,0), so x is 6 and the result 12 / 6 * 18 = 36.
    uint64_t x = a, y = b;
    while (y) {
        uint64_t r = x % y;
        x = y;
        y = r;
    }
    // Dividing first is exact, as x divides a, and avoids overflow in a * b when the result itself
    // fits.
    return a / x * b;
}

void *isom_parent_member(const isom_box_t *box)
{
    // Offset 0 can mean "none" because the common header occupies the start of the parent record.
    if (!VELMOR_IS_EXISTING_BOX(box) || !VELMOR_IS_EXISTING_BOX(box->parent) ||
        box->offset_in_parent == 0)
        return nullptr;
    return (char *)box->parent + box->offset_in_parent;
}

int isom_box_attach(isom_box_t *parent, isom_box_t *child)
{
    assert(VELMOR_IS_EXISTING_BOX( parent ) && VELMOR_IS_EXISTING_BOX( child ));
    // Only the list changes here; the child's parent pointer is not set.
    if (velmor_list_append(&parent->children, child) < 0)
        return -2;
    // A file being read keeps its boxes in file order; boxes built in memory are kept in the
    // order the writer emits them.
    velmor_file_t *file = parent->file;
    // With a null or sentinel file the child also stays where it was appended.
    if (VELMOR_IS_EXISTING_BOX(file) && !(file->mode & VELMOR_FILE_READ))
        isom_box_sort_last_child(parent);
    return 0;
}

void isom_box_sort_last_child(isom_box_t *parent)
{
    velmor_entry_t *x = parent->children.tail;
    assert(x && x->data);
    uint64_t precedence = ((isom_box_t *)x->data)->precedence;
    // Moves data pointers and leaves the list entries in place, so a pointer to an entry may
    // afterwards see another box. With siblings 30, 20, 10 and a new 20, the new box passes the 10
    // and stops at the equal 20: 30, 20, 20, 10.
    for (velmor_entry_t *e = x; e->prev; e = e->prev) {
        isom_box_t *previous = (isom_box_t *)e->prev->data;
        // A null or sentinel entry does not stop the move; the child passes it.
        if (VELMOR_IS_EXISTING_BOX(previous) && previous->precedence >= precedence)
            break;
        void *swap = e->prev->data;
        e->prev->data = e->data;
        e->data = swap;
    }
}

int isom_type_is_full_box(const isom_box_t *box)
{
    if (is_full_box_type(box->type))
        return 1;
    if (!box->parent)
        return 0;
    // Whatever stands directly under an ISO 'dref' is a full box, so its entry types need no rows
    // in the table.
    if (isom_type_equal(box->parent->type, VELMOR_BOX_TYPE_ISO_DREF))
        return 1;
    // 'cprt' is a full box only inside 'udta', which is why it is not in the table.
    return isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_CPRT) &&
           isom_type_equal(box->parent->type, VELMOR_BOX_TYPE_ISO_UDTA);
}

void isom_write_base_header(velmor_bs_t *bs, const isom_box_t *box)
{
    if (!box) {
        if (bs)
            bs->error = 1;
        return;
    }
    if (box->size <= UINT32_MAX) {
        velmor_bs_write_be32(bs, (uint32_t)box->size);
        velmor_bs_write_be32(bs, box->type.fourcc);
    } else {
        // A 32-bit size of 1 announces that the real size follows the type as 64 bits. This form
        // takes 16 bytes instead of 8, and box->size must already count them.
        velmor_bs_write_be32(bs, 1);
        velmor_bs_write_be32(bs, box->type.fourcc);
        velmor_bs_write_be64(bs, box->size);
    }
    if (box->type.fourcc == VELMOR_4CC('u', 'u', 'i', 'd')) {
        velmor_bs_write_be32(bs, box->type.user.fourcc);
        velmor_bs_write_bytes(bs, sizeof(box->type.user.id), box->type.user.id);
    }
}

void isom_write_box_header(velmor_bs_t *bs, const isom_box_t *box)
{
    // Checked here as well as in isom_write_base_header, because the parent test below reads the
    // box.
    if (!box) {
        if (bs)
            bs->error = 1;
        return;
    }
    isom_write_base_header(bs, box);
    // A sample entry's type may coincide with a full-box type: it never carries them.
    if (!parent_is_iso_stsd(box) && isom_type_is_full_box(box)) {
        // One byte and three bytes, so a full box's header is 4 bytes longer: 12 in the short
        // form.
        velmor_bs_write_u8(bs, box->version);
        velmor_bs_write_be24(bs, box->flags);
    }
}
