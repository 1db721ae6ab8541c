// The tree driver: every box measured by running its writer into a counting stream, then the
// tree written in pre-order with each box checked against its measured size.
#include "container/common/bytes.h"
#include "container/core/box/box_types.h"
#include "container/core/write/write.h"

namespace {

bool is_media_data(const isom_box_t *box)
{
    return isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_MDAT);
}

bool is_written(const isom_box_t *box)
{
    return VELMOR_IS_EXISTING_BOX(box) && box->write && !is_media_data(box);
}

// What the box's own writer puts, through a stream that only counts.
int64_t own_bytes(isom_box_t *box)
{
    velmor_bs_t counter = {};
    int32_t result = box->write(&counter, box);
    if (result < 0)
        return result;
    if (counter.error)
        return -1;
    return (int64_t)counter.buffer.store;
}

// The stream offset the next put lands on.
uint64_t put_position(const velmor_bs_t *bs)
{
    return bs->written + bs->buffer.store;
}

int64_t measure(isom_box_t *box)
{
    if (!is_written(box))
        return 0;
    // Raw bytes carry their own header and size.
    if (box->manager & VELMOR_BINARY_CODED_BOX)
        return own_bytes(box);
    uint64_t declared = box->size;
    box->size = 0;
    int64_t own = own_bytes(box);
    if (own <= 0) {
        box->size = declared;
        return own;
    }
    uint64_t children = 0;
    for (velmor_entry_t *e = box->children.head; e; e = e->next) {
        int64_t child = measure((isom_box_t *)e->data);
        if (child < 0)
            return child;
        if (__builtin_add_overflow(children, (uint64_t)child, &children))
            return -1;
    }
    uint64_t total;
    if (__builtin_add_overflow((uint64_t)own, children, &total) || total > (uint64_t)INT64_MAX - 8)
        return -1;
    // A size above 32 bits moves into the 16-byte header.
    if (total > UINT32_MAX)
        total += 8;
    box->size = total;
    int64_t check = own_bytes(box);
    if (check < 0)
        return check;
    if ((uint64_t)check + children != total)
        return -1;
    return (int64_t)total;
}

int write_tree(velmor_bs_t *bs, isom_box_t *box)
{
    if (!is_written(box))
        return 0;
    uint64_t start = put_position(bs);
    int32_t result = box->write(bs, box);
    if (result < 0)
        return result;
    uint64_t own = put_position(bs) - start;
    if (box->manager & VELMOR_BINARY_CODED_BOX)
        return own == (uint32_t)box->size ? 0 : -1;
    // A box that writes nothing leaves its children out too, as its measure did.
    if (own == 0)
        return 0;
    for (velmor_entry_t *e = box->children.head; e; e = e->next) {
        result = write_tree(bs, (isom_box_t *)e->data);
        if (result < 0)
            return result;
    }
    return put_position(bs) - start == box->size ? 0 : -1;
}

} // namespace

int64_t isom_measure_box(isom_box_t *box)
{
    return measure(box);
}

int isom_write_box(velmor_bs_t *bs, isom_box_t *box)
{
    if (!bs)
        return -4;
    int64_t size = measure(box);
    if (size < 0)
        return (int)size;
    int result = write_tree(bs, box);
    if (result < 0)
        return result;
    if (velmor_bs_flush(bs) < 0 || bs->error)
        return -1;
    return 0;
}
