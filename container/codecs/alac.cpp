/*
 * Converts a structured Apple Lossless configuration to and from its box bytes and prints such a
 * box field by field. Building and parsing mirror each other over one fixed field layout, though
 * the builder emits the short 8-byte header while the parser and the printer also accept the
 * 64-bit size form. The hooks record at the end hands both directions to the generic conversion
 * code, which owns the records and the returned bytes.
 */
#include "container/codecs/alac.h"

#include "container/codecs/box_bytes.h"
#include "container/codecs/codec_specific.h"
#include "container/common/utils.h"
#include "container/core/box/box.h"

#include <cassert>
#include <cstdlib>

static const uint32_t ALAC_BOX_SIZE = 36;
// Counted from the version byte: 8 header bytes + 28 = 36, the short form's whole size; behind a
// 16-byte header the box needs 44.
static const uint32_t ALAC_FIELD_BYTES = 28; // version and flags on

uint8_t *alac_build_alac_box(const alac_specific_params_t *params, uint32_t *size)
{
    if (!params)
        return nullptr;
    // Zero-filled, so bytes 8 to 11 (version and flags) need no write of their own.
    uint8_t *data = (uint8_t *)calloc(1, ALAC_BOX_SIZE);
    if (!data)
        return nullptr;
    box_bytes_put_be32(data, ALAC_BOX_SIZE);
    box_bytes_put_be32(data + 4, VELMOR_4CC('a', 'l', 'a', 'c'));
    // version 0, flags 0
    box_bytes_put_be32(data + 12, params->frameLength);
    data[16] = 0; // compatibleVersion
    data[17] = params->bitDepth;
    data[18] = 40; // pb
    data[19] = 10; // mb
    data[20] = 14; // kb
    data[21] = params->numChannels;
    // Big-endian 16-bit value: 0 * 256 + 255 = 255.
    data[22] = 0; // maxRun 255
    data[23] = 255;
    box_bytes_put_be32(data + 24, params->maxFrameBytes);
    box_bytes_put_be32(data + 28, params->avgBitrate);
    box_bytes_put_be32(data + 32, params->sampleRate);
    if (size)
        *size = ALAC_BOX_SIZE;
    return data;
}

int alac_parse_alac_bytes(alac_specific_params_t *params, const uint8_t *data, uint64_t size)
{
    // Must come first: 36 bytes cover both header forms, so the header reader cannot run past the
    // data.
    if (!data || size < ALAC_BOX_SIZE)
        return -3;
    uint64_t box_size;
    uint32_t fields;
    box_bytes_header(data, size, &box_size, &fields);
    // The declared size has to match exactly. The second test matters for the 64-bit form, where
    // 16 + 28 = 44 exceeds a 36-byte box.
    if (box_size != size || fields + ALAC_FIELD_BYTES > size)
        return -3;
    const uint8_t *f = data + fields;
    params->frameLength = box_bytes_be32(f + 4);
    params->bitDepth = f[9];
    params->numChannels = f[13];
    params->maxFrameBytes = box_bytes_be32(f + 16);
    params->avgBitrate = box_bytes_be32(f + 20);
    params->sampleRate = box_bytes_be32(f + 24);
    return 0;
}

int alac_print_alac_box(FILE *fp, velmor_root_t *, isom_box_t *box, int level)
{
    assert(box->manager & VELMOR_BINARY_CODED_BOX);
    // The title goes out before the checks, so a box refused with -3 still shows its type,
    // position and size.
    box_bytes_print_title(fp, box, level, "ALAC Specific Box");
    const uint8_t *data = box->binary;
    if (!data || box->size < ALAC_BOX_SIZE)
        return -3;
    // Only the payload offset is needed here; the declared size is not compared with the box's own
    // size.
    uint32_t fields = box_bytes_be32(data) == 1 ? 16 : 8;
    if (fields + ALAC_FIELD_BYTES > box->size)
        return -3;
    const uint8_t *f = data + fields;
    int indent = level + 1;
    velmor_print_indented(fp, indent, "version = %hhu\n", f[0]);
    velmor_print_indented(fp, indent, "flags = 0x%06x\n", box_bytes_be24(f + 1));
    velmor_print_indented(fp, indent, "frameLength = %u\n", box_bytes_be32(f + 4));
    velmor_print_indented(fp, indent, "compatibleVersion = %hhu\n", f[8]);
    velmor_print_indented(fp, indent, "bitDepth = %hhu\n", f[9]);
    velmor_print_indented(fp, indent, "pb = %hhu\n", f[10]);
    velmor_print_indented(fp, indent, "mb = %hhu\n", f[11]);
    velmor_print_indented(fp, indent, "kb = %hhu\n", f[12]);
    velmor_print_indented(fp, indent, "numChannels = %hhu\n", f[13]);
    velmor_print_indented(fp, indent, "maxRun = %hu\n", (uint16_t)box_bytes_be16(f + 14));
    velmor_print_indented(fp, indent, "maxFrameBytes = %u\n", box_bytes_be32(f + 16));
    velmor_print_indented(fp, indent, "avgBitrate = %u\n", box_bytes_be32(f + 20));
    velmor_print_indented(fp, indent, "sampleRate = %u\n", box_bytes_be32(f + 24));
    return 0;
}

int alac_alac_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured);
    return alac_parse_alac_bytes((alac_specific_params_t *)dst->data.structured,
                                 src->data.unstructured, src->size);
}

// Adapts the typed builder to the hook's void pointer signature, avoiding a function pointer cast.
static uint8_t *build_record(void *params, uint32_t *size)
{
    return alac_build_alac_box((const alac_specific_params_t *)params, size);
}

// The two nulls select free() and a bytewise copy, which suffice because the record holds only
// numbers.
const isom_codec_specific_hooks_t isom_alac_specific_hooks = {
    sizeof(alac_specific_params_t), nullptr, nullptr, alac_alac_box_to_record, build_record};
