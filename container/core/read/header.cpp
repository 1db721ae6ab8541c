// Box headers, the full-box prefix, size accounting between a box and its parent, the
// child-box loop and the keeping of boxes without a reader as raw payload.
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "container/common/bytes.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_setup.h"
#include "container/core/print/print.h"
#include "container/core/read/readers.h"
#include "container/core/write/write.h"

namespace {

// Skips by seeking forward in steps that fit a signed 64-bit offset.
const uint64_t SEEK_STEP_MAX = 0x3FFFFFFFFFFFFFFFULL;

// Unpacks the code from its high byte into a printable string for the size messages. `text` needs
// room for five characters because of the closing zero.
void fourcc_text(uint32_t fourcc, char text[5])
{
    for (int i = 0; i < 4; i++)
        text[i] = (char)(fourcc >> (24 - 8 * i));
    text[4] = '\0';
}

// Reads more of an unseekable stream onto the end of the buffer, which grows by doubling so
// that buffering a long rest costs linear time; false when the read failed.
bool buffer_more_of_stream(velmor_bs_t *bs)
{
    // Asking for at least one byte more than is stored makes growth happen only when the buffer is
    // full. With 4096 bytes stored in 4096, the request is for 8192; with an empty allocation,
    // doubling gives 0 and the wanted 1 is used.
    uint64_t wanted = bs->buffer.store + 1;
    if (bs->buffer.alloc < wanted) {
        uint64_t doubled = bs->buffer.alloc * 2;
        velmor_bs_reserve(bs, doubled > wanted ? doubled : wanted);
        if (bs->error)
            return false;
    }
    // The read fills all the free room, not just one byte, but no single request goes above the
    // largest signed 32-bit value.
    uint64_t room = bs->buffer.alloc - bs->buffer.store;
    if (room > 0x7FFFFFFF)
        room = 0x7FFFFFFF;
    return velmor_bs_read_append(bs, (uint32_t)room) >= 0 && !bs->error;
}

// Reads the rest of an unseekable stream onto the end of the buffer; false when a read failed.
bool buffer_rest_of_stream(velmor_bs_t *bs)
{
    // Ends at the end of the stream or on an error. The whole rest is then held in memory, which
    // is what makes its length known.
    while (!bs->eof && !bs->error)
        if (!buffer_more_of_stream(bs))
            return false;
    return !bs->error;
}

} // namespace

// Makes a new record from a sentinel of the same kind. The copy reads `record_size` bytes starting
// at the sentinel, so the size must be that of the sentinel's full record, not of the base type.
// Null means that memory ran out.
isom_box_t *isom_copy_box_template(const isom_box_t &sentinel, uint64_t record_size)
{
    void *memory = malloc((size_t)record_size);
    if (!memory)
        return nullptr;
    // Every default of a new record is its sentinel's content.
    memcpy(memory, &sentinel, (size_t)record_size);
    isom_box_t *box = static_cast<isom_box_t *>(memory);
    // The copy must not pass for a sentinel, and it needs an empty child list of its own instead
    // of the copied list fields. The eliminator makes the list destroy each child with its whole
    // subtree.
    box->manager &= ~VELMOR_SENTINEL_BOX;
    box->children = velmor_entry_list_t{};
    box->children.eliminator = isom_box_destroy_tree;
    return box;
}

// Creates a box for a reader and attaches it to `parent`. Null comes back for a parent that is not
// an existing box, for lack of memory, or when attaching fails; in the last case the new record is
// freed here, so the caller has nothing to release.
isom_box_t *isom_make_read_box(isom_box_t *parent, const isom_box_t &sentinel,
                               uint64_t record_size, const isom_type_tag_t &type,
                               uint64_t precedence, isom_destruct_t destruct)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return nullptr;
    isom_box_t *box = isom_copy_box_template(sentinel, record_size);
    if (!box)
        return nullptr;
    box->manager = 0;
    isom_box_setup(box, parent, type, precedence, destruct);
    if (isom_box_attach(parent, box) < 0) {
        free(box);
        return nullptr;
    }
    return box;
}

void box_payload_t::bytes(void *destination, uint32_t n)
{
    // A field that does not fit is zeroed as a whole, never filled in part, so the destination is
    // defined either way.
    if (fits(n))
        velmor_bs_read_into(bs, n, destination);
    else
        memset(destination, 0, n);
}

// Hands over what is left of the box in a newly allocated block that the caller owns. An empty
// rest is a success with a null block and zero length. On failure the block is null and the length
// 0; -2 marks a stream error short of the end, -1 the other cases.
int box_payload_t::rest(uint8_t **block, uint32_t *length)
{
    *block = nullptr;
    uint64_t n = left();
    *length = (uint32_t)n;
    if ((uint32_t)n == 0)
        return 0;
    *block = velmor_bs_read_alloc(bs, (uint32_t)n);
    if (*block)
        return 0;
    *length = 0;
    return bs->error && !bs->eob ? -2 : -1;
}

int isom_read_box_header(velmor_bs_t *bs, isom_box_t *box)
{
    assert(bs && box && box->file);
    // From here on the counter holds the bytes consumed for this box, header included. The later
    // size checks compare it with `box->size`, so it has to restart with each header.
    bs->buffer.count = 0;
    box->pos = velmor_bs_position(bs);
    // No header can start here: 1 tells the caller that the stream ended, without an error.
    if (bs->eob)
        return 1;
    box->size = velmor_bs_read_be32(bs);
    box->type.fourcc = velmor_bs_read_be32(bs);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long instead of 8.
    if (box->size == 1)
        box->size = velmor_bs_read_be64(bs);
    // A size of 0 means that the box runs to the end of the stream, so a real size is worked out.
    // In a seekable stream with 5000 bytes written, a position of 1008 and 8 bytes consumed, it is
    // 8 + 3992 = 4000.
    if (box->size == 0 && !bs->eob) {
        box->manager |= VELMOR_SIZE_TO_END;
        if (!bs->unseekable) {
            uint64_t position = velmor_bs_position(bs);
            box->size = bs->buffer.count + (bs->written > position ? bs->written - position : 0);
        } else {
            // The length of an unseekable stream is unknown until it ends, so the rest is buffered
            // and counted. A failed read leaves the size at what did arrive and marks the box as
            // incomplete.
            if (!buffer_rest_of_stream(bs)) {
                bs->error = 1;
                box->manager |= VELMOR_INCOMPLETE_BOX;
            }
            box->size = bs->buffer.count + velmor_bs_remaining(bs);
        }
    }
    // The 16 bytes of a user type are read only if the box can hold them: a 'uuid' box with a
    // short header needs a size of at least 24. They are split into a leading four-byte code and
    // 12 further bytes.
    if (box->type.fourcc == VELMOR_4CC('u', 'u', 'i', 'd') &&
        box->size >= bs->buffer.count + 16) {
        box->type.user.fourcc = velmor_bs_read_be32(bs);
        uint32_t id_head = velmor_bs_read_be32(bs);
        uint64_t id_tail = velmor_bs_read_be64(bs);
        for (int i = 0; i < 4; i++)
            box->type.user.id[i] = (uint8_t)(id_head >> (24 - 8 * i));
        for (int i = 0; i < 8; i++)
            box->type.user.id[4 + i] = (uint8_t)(id_tail >> (56 - 8 * i));
    }
    return bs->eob;
}

int isom_read_fullbox_header(velmor_bs_t *bs, isom_box_t *box)
{
    if (!isom_type_is_full_box(box))
        return 0;
    // A full box too small for its prefix gets zero version and flags and reads nothing past
    // its end.
    box_payload_t payload(bs, box);
    box->version = payload.u8();
    box->flags = payload.be24();
    // isom_skip_box_rest looks at this bit to choose between a 12-byte and an 8-byte prefix.
    box->manager |= VELMOR_VERSION_FLAGS_READ;
    return 0;
}

// Overwrites the links, flags, position, size and type of `dst`. Bits that a caller wants in
// `dst->manager` must be set after this call, and `src->parent` must be right before it.
void isom_copy_box_header(isom_box_t *dst, const isom_box_t *src)
{
    assert(VELMOR_IS_EXISTING_BOX( (isom_box_t *)dst ) && VELMOR_IS_EXISTING_BOX( (isom_box_t *)src ));
    dst->root = src->root;
    dst->file = src->file;
    dst->parent = src->parent;
    dst->manager = src->manager;
    dst->pos = src->pos;
    dst->size = src->size;
    dst->type = src->type;
    // The test on `dst` works because its type was copied just above. 'stsd' is left out, and its
    // reader sets version and flags itself.
    if (isom_type_is_full_box(dst) && !isom_type_equal(src->type, VELMOR_BOX_TYPE_ISO_STSD)) {
        dst->version = src->version;
        dst->flags = src->flags;
    }
}

void bs_skip_large(velmor_bs_t *bs, uint64_t n)
{
    if (bs->unseekable) {
        velmor_bs_skip_64(bs, n);
        return;
    }
    // A 64-bit count may exceed what one signed seek can express. The largest count, 2^64 - 1,
    // takes four full steps and a last one of 3 bytes. The peek after each step makes the stream
    // notice its end, so the loop stops there.
    while (n > SEEK_STEP_MAX) {
        velmor_bs_seek(bs, (int64_t)SEEK_STEP_MAX, 1);
        n -= SEEK_STEP_MAX;
        velmor_bs_peek_u8(bs, 0);
        if (bs->eof && velmor_bs_remaining(bs) == 0)
            return;
    }
    if (n)
        velmor_bs_seek(bs, (int64_t)n, 1);
}

void isom_skip_box_rest(velmor_bs_t *bs, isom_box_t *box)
{
    if (box->manager & VELMOR_SIZE_TO_END) {
        // A box that runs to the end gets its size from its prefix plus the distance from the
        // current position to the end, found by seeking there or by skipping until nothing is
        // left.
        box->size = (box->manager & VELMOR_VERSION_FLAGS_READ) ? 12 : 8;
        uint64_t start = velmor_bs_position(bs);
        if (!bs->unseekable) {
            velmor_bs_seek(bs, 0, 2);
        } else {
            while (!bs->eob && !bs->error)
                velmor_bs_skip(bs, UINT32_MAX);
        }
        uint64_t end = velmor_bs_position(bs);
        box->size += end > start ? end - start : 0;
        return;
    }
    // Nothing is left to pass over when the bytes consumed already reach the size; this also keeps
    // the subtraction below from wrapping.
    if (box->size <= bs->buffer.count)
        return;
    uint64_t surplus = box->size - bs->buffer.count;
    if (!bs->unseekable) {
        uint64_t start = velmor_bs_position(bs);
        velmor_bs_seek(bs, surplus > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)surplus, 1);
        // A move shorter than asked means that the stream ended inside the box.
        if (velmor_bs_position(bs) - start != surplus)
            box->manager |= VELMOR_INCOMPLETE_BOX;
    } else {
        velmor_bs_skip_64(bs, surplus);
        if (bs->buffer.count < box->size)
            box->manager |= VELMOR_INCOMPLETE_BOX;
    }
}

// Called once the fields are read, to bring size and bytes consumed into line. Consuming too much
// raises the size to the bytes consumed; consuming too little skips the rest, so that the next
// header starts at the right place.
void isom_check_box_size(velmor_bs_t *bs, isom_box_t *box)
{
    if (box->manager & VELMOR_SIZE_TO_END) {
        box->size = bs->buffer.count;
        return;
    }
    char name[5];
    fourcc_text(box->type.fourcc, name);
    if (bs->buffer.count > box->size) {
        fprintf(stderr, "[%s] box has less bytes than expected: %lld\n", name,
                (long long)(bs->buffer.count - box->size));
        box->size = bs->buffer.count;
    } else if (bs->buffer.count < box->size) {
        fprintf(stderr, "[%s] box has more bytes than expected: %lld\n", name,
                (long long)(box->size - bs->buffer.count));
        isom_skip_box_rest(bs, box);
    }
}

// Looks ahead, without consuming a header, to decide whether another child can follow. It returns
// 0 to go on, 1 when the parent has ended, with the bytes passed over in `hdr->size`, and -3 for
// an impossible size.
int isom_parent_has_ended(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent,
                          uint64_t read_so_far)
{
    velmor_bs_t *bs = file->bs;
    uint64_t rest = parent->size > read_so_far ? parent->size - read_so_far : 0;
    // Fewer than 8 bytes cannot hold a header, so they are skipped as padding: a parent of 100
    // bytes with 96 read leaves 4. The second test catches a sum that wraps round.
    if (parent->size < read_so_far + 8 || read_so_far + 8 < read_so_far) {
        if (rest)
            bs_skip_large(bs, rest);
        hdr->size = rest;
        return 1;
    }
    // Peeking at the fourth byte makes the stream load the size field. If it ends before that, 0
    // is returned and the header reader meets the end itself.
    velmor_bs_peek_u8(bs, 3);
    if (bs->eof && velmor_bs_remaining(bs) <= 3)
        return 0;
    uint64_t size = velmor_bs_peek_be32(bs, 0);
    if (size >= 2 && size <= 7)
        return -3; // smaller than any box header
    if (size == 1) {
        velmor_bs_peek_u8(bs, 15);
        if (bs->eof && velmor_bs_remaining(bs) <= 15)
            return 0;
        size = (uint64_t)velmor_bs_peek_be32(bs, 8) << 32 | velmor_bs_peek_be32(bs, 12);
    }
    if (size != 0 || isom_is_file_record(parent))
        return 0;
    // A zero size inside a parent: a box running to the end of the stream when that is where
    // the parent ends, else a terminator of the parent's list.
    uint64_t left;
    if (!bs->unseekable) {
        uint64_t position = velmor_bs_position(bs);
        left = bs->written > position ? bs->written - position : 0;
    } else {
        // Buffering just past `rest` is enough to tell whether the stream goes on after the
        // parent, so a long stream is not held whole.
        while (velmor_bs_remaining(bs) <= rest && !bs->eof && !bs->error)
            if (!buffer_more_of_stream(bs))
                break;
        left = velmor_bs_remaining(bs);
    }
    if (left == rest)
        return 0;
    bs_skip_large(bs, rest);
    hdr->size = rest;
    return 1;
}

// Walks the children of `parent`, whose own header must already be copied out of `hdr`, because
// `hdr` is reused for each child. A parent of 100 bytes with an 8-byte header and children of 16
// and 76 bytes ends the loop at exactly 100.
int isom_read_child_boxes(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    velmor_bs_t *bs = file->bs;
    uint64_t read_so_far = bs->buffer.count;
    int result = 0;
    for (;;) {
        result = isom_dispatch_box_read(file, hdr, parent, read_so_far, level);
        if (result != 0)
            break;
        read_so_far += hdr->size;
        if (read_so_far >= parent->size || bs->eob || bs->error)
            break;
        // A child that occupied nothing cannot move the loop on.
        if (hdr->size == 0) {
            result = -3;
            break;
        }
    }
    // Reports the whole span of the parent, not the last child, since the loop one level up
    // advances by `hdr->size`.
    hdr->size = read_so_far;
    return result;
}

int isom_finish_leaf_box(velmor_file_t *file, isom_box_t *hdr, int level, isom_box_t *box,
                         uint64_t missing)
{
    velmor_bs_t *bs = file->bs;
    // isom_check_box_size is avoided in this branch because bytes too few for a field may still be
    // unread, and it would then report too many bytes right after the message about too few.
    if (missing && !(hdr->manager & VELMOR_SIZE_TO_END)) {
        // Fields that lay past the end of the box read as zero: report them, keep the
        // declared size, and mark the box as incomplete.
        char name[5];
        fourcc_text(hdr->type.fourcc, name);
        fprintf(stderr, "[%s] box has less bytes than expected: %lld\n", name,
                (long long)missing);
        hdr->manager |= VELMOR_INCOMPLETE_BOX;
        isom_skip_box_rest(bs, hdr);
    } else {
        if (missing)
            hdr->manager |= VELMOR_INCOMPLETE_BOX;
        isom_check_box_size(bs, hdr);
    }
    isom_copy_box_header(box, hdr);
    return isom_queue_print_entry(file, box, level);
}

int isom_finish_container(velmor_file_t *file, isom_box_t *hdr, int level, isom_box_t *box)
{
    // The header is copied and the print entry queued before any child is read. The child loop
    // measures against `box->size`, and it overwrites `hdr`.
    isom_copy_box_header(box, hdr);
    int result = isom_queue_print_entry(file, box, level);
    if (result < 0)
        return result;
    return isom_read_child_boxes(file, hdr, box, level);
}

// Fallback for a box that has no reader, stands under the wrong parent or repeats a single one.
// The payload is kept and a writer assigned. A header already marked incomplete gives -3, as its
// size cannot be relied on.
int isom_read_unknown_box(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level)
{
    if (hdr->manager & VELMOR_INCOMPLETE_BOX)
        return -3;
    velmor_bs_t *bs = file->bs;
    box_payload_t payload(bs, hdr);
    uint64_t left = payload.left();
    isom_unknown_box_t *box = isom_new_from_template(isom_unknown_box_sentinel);
    if (!box)
        return -2;
    box->manager = 0;
    box->class_ = &velmor_box_class;
    box->root = parent->root;
    box->file = parent->file;
    box->parent = parent;
    if (isom_box_attach(parent, box) < 0) {
        free(box);
        return -2;
    }
    isom_copy_box_header(box, hdr);
    // These come after the header copy, which replaces the manager bits.
    box->manager |= VELMOR_UNKNOWN_BOX;
    box->destruct = isom_destroy_glbl;
    isom_assign_writer(box);
    if (left > UINT32_MAX) {
        // A payload that a 32-bit length cannot hold is passed over, not kept.
        bs_skip_large(bs, left);
        box->manager |= VELMOR_INCOMPLETE_BOX;
    } else if (left) {
        box->unknown_field = velmor_bs_read_alloc(bs, (uint32_t)left);
        if (box->unknown_field)
            box->unknown_size = (uint32_t)left;
        else
            box->manager |= VELMOR_INCOMPLETE_BOX;
    }
    // Dumping queues a second record, separate from the one in the tree and without the payload.
    // If queueing fails, that record is removed here.
    if (file->mode & VELMOR_FILE_DUMP) {
        isom_unknown_box_t *shown = isom_new_from_template(isom_unknown_box_sentinel);
        if (!shown)
            return -2;
        hdr->manager |= VELMOR_UNKNOWN_BOX | VELMOR_PRINT_ONLY_BOX;
        shown->class_ = &velmor_box_class;
        isom_copy_box_header(shown, hdr);
        int result = isom_queue_print_entry(file, shown, level);
        if (result < 0) {
            isom_box_remove(shown);
            return result;
        }
    }
    return 0;
}
