// The media-data writer: pooled fragment data in one pass, or a placeholder header that a
// second pass pads or patches once the media are written.
#include <cassert>

#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/box/sample.h"
#include "container/core/write/write.h"

namespace {

int32_t write_pooled(velmor_bs_t *bs, isom_mdat_t *mdat, isom_fragment_manager_t *fragment)
{
    mdat->size = fragment->pool_size + 8;
    if (mdat->size > UINT32_MAX)
        mdat->size += 8;
    isom_write_box_header(bs, mdat);
    if (fragment->pool)
        for (velmor_entry_t *e = fragment->pool->head; e; e = e->next) {
            isom_pool_entry_t *entry = (isom_pool_entry_t *)e->data;
            if (!entry)
                return -1;
            if (entry->size == 0 || !entry->data)
                continue;
            // Pool entries are at most one fragment's samples; the putter takes 32-bit counts.
            for (uint64_t done = 0; done < entry->size;) {
                uint64_t n = entry->size - done;
                if (n > UINT32_MAX)
                    n = UINT32_MAX;
                velmor_bs_write_bytes(bs, (uint32_t)n, entry->data + done);
                done += n;
            }
        }
    mdat->media_size = fragment->pool_size;
    return 0;
}

int32_t write_placeholder(velmor_bs_t *bs, isom_mdat_t *mdat)
{
    mdat->pos = bs->offset;
    mdat->manager &= ~VELMOR_PLACEHOLDER;
    mdat->manager |= VELMOR_INCOMPLETE_BOX;
    mdat->size = mdat->reserved_size + 16;
    isom_write_box_header(bs, mdat);
    // The header region is 16 bytes in either form, so the media start at `pos` + 16.
    if (mdat->size <= UINT32_MAX)
        velmor_bs_write_be64(bs, 0);
    mdat->size = 16;
    return 0;
}

// Writes `count` zero bytes straight through the stream's write callback.
int32_t write_padding(velmor_bs_t *bs, uint64_t count)
{
    static const uint8_t zeros[64] = {};
    while (count > 64) {
        if (bs->error || !bs->stream || !bs->write) {
            velmor_bs_free_buffer(bs);
            bs->error = 1;
            return -1;
        }
        int32_t written = bs->write(bs->stream, zeros, 64);
        if (written > 0) {
            bs->written += (uint64_t)written;
            bs->offset += (uint64_t)written;
        }
        if (written != 64)
            return -1;
        count -= 64;
    }
    return velmor_bs_write_zero_block(bs, (uint32_t)count);
}

int32_t complete(velmor_bs_t *bs, isom_mdat_t *mdat)
{
    assert(!(mdat->manager & (VELMOR_INCOMPLETE_BOX | VELMOR_PLACEHOLDER)) &&
           "!(mdat->manager & (VELMOR_INCOMPLETE_BOX | VELMOR_PLACEHOLDER))");
    if (mdat->media_size < mdat->reserved_size) {
        // The placeholder announced more room than the media took: fill it.
        mdat->size = mdat->reserved_size + 16;
        int result = velmor_bs_flush(bs);
        if (result != 0)
            return result;
        return write_padding(bs, mdat->reserved_size - mdat->media_size);
    }
    if (bs->unseekable)
        return -1;
    uint64_t resume = bs->offset;
    uint64_t extent = bs->written;
    mdat->size = mdat->media_size + 16;
    if (velmor_bs_seek_absolute(bs, mdat->pos) < 0)
        return -1;
    isom_write_box_header(bs, mdat);
    int result = velmor_bs_flush(bs);
    // The header overwrote bytes already counted: the stream is no longer than before.
    bs->written = extent;
    if (velmor_bs_seek_absolute(bs, resume) < 0 && result == 0)
        result = -1;
    return result;
}

} // namespace

int32_t write_media_data_box(velmor_bs_t *bs, isom_box_t *box)
{
    isom_mdat_t *mdat = static_cast<isom_mdat_t *>(box);
    if (!bs)
        return -4;
    velmor_file_t *file = mdat->file;
    if (VELMOR_IS_EXISTING_BOX(file) && file->fragment)
        return write_pooled(bs, mdat, file->fragment);
    if (mdat->manager & VELMOR_PLACEHOLDER)
        return write_placeholder(bs, mdat);
    return complete(bs, mdat);
}
