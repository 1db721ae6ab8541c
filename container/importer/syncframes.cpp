// Shared pieces of the AC-3, Enhanced AC-3 and DTS importers.
#include "container/importer/syncframes.h"

#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_specific.h"
#include "container/codecs/summary.h"

velmor_bitstream_t *syncframe_bit_reader(velmor_bs_t *bs)
{
    velmor_bitstream_t *bits = (velmor_bitstream_t *)calloc(1, sizeof(velmor_bitstream_t));
    if (bits)
        bits->bs = bs;
    return bits;
}

int64_t syncframe_load_window(velmor_bs_t *bs, uint64_t position, uint8_t *window,
                              uint32_t size)
{
    if (bs->error || position > (uint64_t)INT64_MAX ||
        velmor_bs_seek(bs, (int64_t)position, 0) < 0)
        return -1;
    // A peek at the window's last byte buffers the whole window, or all the source has.
    if (size)
        velmor_bs_peek_u8(bs, size - 1);
    if (bs->error)
        return -1;
    uint64_t available = velmor_bs_remaining(bs);
    uint32_t copied = available < size ? (uint32_t)available : size;
    if (copied)
        memcpy(window, bs->buffer.data + bs->buffer.pos, copied);
    // Stale bytes of an earlier frame must not pass for the tail of a frame cut short.
    memset(window + copied, 0, size - copied);
    return copied;
}

bool syncframe_stream_ended(velmor_bs_t *bs, uint32_t least)
{
    return bs->eob || (bs->eof && velmor_bs_remaining(bs) < least);
}

int syncframe_replace_record_bytes(isom_summary_t *summary, uint32_t type, uint8_t *bytes,
                                   uint32_t size)
{
    for (velmor_entry_t *entry = summary->codec_specific->head; entry; entry = entry->next) {
        isom_codec_specific_t *record = (isom_codec_specific_t *)entry->data;
        if (!record || record->type != type ||
            record->format != VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED)
            continue;
        if (record->destruct && record->data.unstructured)
            record->destruct(record->data.unstructured);
        record->data.unstructured = bytes;
        record->size = size;
        record->destruct = free;
        return 0;
    }
    free(bytes);
    return -1;
}

int syncframe_assembly_init(syncframe_assembly_t *assembly, uint32_t size)
{
    memset(assembly, 0, sizeof(*assembly));
    assembly->bank = velmor_buffer_bank_new(2, size);
    assembly->growth = size;
    return assembly->bank ? 0 : -2;
}

void syncframe_assembly_free(syncframe_assembly_t *assembly)
{
    if (assembly->bank) {
        free(assembly->bank->data);
        free(assembly->bank);
        assembly->bank = nullptr;
    }
}

int syncframe_assembly_append(syncframe_assembly_t *assembly, const uint8_t *frame,
                              uint32_t length)
{
    velmor_buffer_bank_t *bank = assembly->bank;
    uint64_t needed = (uint64_t)assembly->pending_length + length;
    if (needed > bank->size) {
        // Steps of at least the growth, doubling beyond it, so that a hostile stream of
        // endless small frames in one access unit costs no quadratic copying.
        uint64_t size = bank->size;
        while (size < needed)
            size += size > assembly->growth ? size : assembly->growth;
        if (size > UINT32_MAX / 2 || !velmor_buffer_bank_resize(bank, (uint32_t)size))
            return -2;
    }
    memcpy(bank->data + bank->size + assembly->pending_length, frame, length);
    assembly->pending_length += length;
    return 0;
}

void syncframe_assembly_complete(syncframe_assembly_t *assembly)
{
    velmor_buffer_bank_t *bank = assembly->bank;
    memcpy(bank->data, bank->data + bank->size, assembly->pending_length);
    assembly->au_length = assembly->pending_length;
    assembly->pending_length = 0;
}

const uint8_t *syncframe_assembly_unit(const syncframe_assembly_t *assembly)
{
    return assembly->bank->data;
}
