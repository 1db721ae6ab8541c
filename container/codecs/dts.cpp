/*
 * Converts DTS codec parameters between a structured record and the bytes of a 'ddts' box, prints
 * such a box, and picks the sample entry type that suits a record. Parsing and printing share one
 * reader for the 20 fixed bytes, and the export writes the same layout, so a change to a field
 * must be made on both sides. Bytes behind the fixed fields are kept in a separately allocated
 * block owned by the record, which is why copying and freeing a record need their own functions.
 * The hook table at the end gives the generic codec-specific code access to these steps.
 */
#include "container/codecs/dts.h"

#include "container/codecs/box_bytes.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/common/bits.h"
#include "container/common/utils.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// Components and codec type of each StreamConstruction value; constant data.
struct stream_construction_t {
    // Bit mask of the parts in the stream: 0x00F covers the core substream and 0x3F0 the extension
    // substream. dts_print_ddts names the single bits.
    uint32_t components;
    const isom_type_tag_t *codec_type;
};

// Indexed directly by StreamConstruction, so the order of the rows is part of the meaning. Row 2
// is 0x009, core plus XCH, with type DTSC; row 17 is 0x200, XLL alone, with type DTSL.
static const stream_construction_t stream_constructions[DTS_MAX_STREAM_CONSTRUCTION + 1] = {
    {0x000, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x001, &VELMOR_CODEC_TYPE_ISO_DTSC},
    {0x009, &VELMOR_CODEC_TYPE_ISO_DTSC}, {0x003, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x005, &VELMOR_CODEC_TYPE_ISO_DTSC}, {0x041, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x021, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x029, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x023, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x061, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x081, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x089, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x083, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x0C1, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x201, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x209, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x205, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x200, &VELMOR_CODEC_TYPE_ISO_DTSL},
    {0x100, &VELMOR_CODEC_TYPE_ISO_DTSE}, {0x010, &VELMOR_CODEC_TYPE_ISO_DTSH},
    {0x050, &VELMOR_CODEC_TYPE_ISO_DTSH}, {0x210, &VELMOR_CODEC_TYPE_ISO_DTSH},
};

// A value past the table gives 0, the same as row 0, so a result of 0 does not tell the two apart.
uint32_t dts_stream_construction_components(uint8_t stream_construction)
{
    return stream_construction <= DTS_MAX_STREAM_CONSTRUCTION
               ? stream_constructions[stream_construction].components
               : 0;
}

// Adds bytes behind those the record already holds, creating the block on first use. Returns -4
// for empty input and -2 when memory or the 32-bit length runs out. The input must not point into
// the record's own block, which may move when it grows.
int dts_append_extension_bytes(dts_specific_params_t *param, const uint8_t *bytes, uint32_t n)
{
    if (!bytes || n == 0)
        return -4;
    dts_reserved_box_t *box = param->reserved_box;
    if (!box) {
        box = (dts_reserved_box_t *)calloc(1, sizeof(dts_reserved_box_t));
        if (!box)
            return -2;
        // Attached while still empty; if a later step fails it stays with the record, and
        // has_reserved_bytes treats it as holding nothing.
        param->reserved_box = box;
    }
    // Summed in 64 bits so that a total over 32 bits is seen and refused instead of wrapping to a
    // small allocation.
    uint64_t length = (uint64_t)box->length + n;
    if (length > 0xFFFFFFFFu)
        return -2;
    // The result goes to a local first: when realloc fails the old block is still valid and still
    // owned by the record.
    uint8_t *data = (uint8_t *)realloc(box->data, (size_t)length);
    if (!data)
        return -2;
    memcpy(data + box->length, bytes, n);
    box->data = data;
    box->length = (uint32_t)length;
    return 0;
}

void dts_record_free(dts_specific_params_t *param)
{
    if (!param)
        return;
    if (param->reserved_box) {
        free(param->reserved_box->data);
        free(param->reserved_box);
    }
    free(param);
}

// A block that exists but is empty counts as absent, so the export does not set the presence flag
// with no bytes behind it.
static bool has_reserved_bytes(const dts_specific_params_t *param)
{
    return param->reserved_box && param->reserved_box->length && param->reserved_box->data;
}

// Builds a complete 'ddts' box and returns it in a block the caller must free, or null on failure.
// The bit widths below have to match read_fields: 8 header bytes and 20 field bytes make the
// 28-byte minimum.
uint8_t *dts_export_ddts(const dts_specific_params_t *param, uint32_t *size)
{
    if (!param)
        return nullptr;
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    if (!bits)
        return nullptr;
    // Placeholder for the box size, which is not known until the bytes have been exported.
    velmor_bitstream_write(bits, 32, 0);
    velmor_bitstream_write(bits, 32, VELMOR_4CC('d', 'd', 't', 's'));
    velmor_bitstream_write(bits, 32, param->DTSSamplingFrequency);
    velmor_bitstream_write(bits, 32, param->maxBitrate);
    velmor_bitstream_write(bits, 32, param->avgBitrate);
    velmor_bitstream_write(bits, 8, param->pcmSampleDepth);
    velmor_bitstream_write(bits, 2, param->FrameDuration);
    velmor_bitstream_write(bits, 5, param->StreamConstruction);
    velmor_bitstream_write(bits, 1, param->CoreLFEPresent);
    velmor_bitstream_write(bits, 6, param->CoreLayout);
    velmor_bitstream_write(bits, 14, param->CoreSize);
    velmor_bitstream_write(bits, 1, param->StereoDownmix);
    velmor_bitstream_write(bits, 3, param->RepresentationType);
    velmor_bitstream_write(bits, 16, param->ChannelLayout);
    velmor_bitstream_write(bits, 1, param->MultiAssetFlag);
    velmor_bitstream_write(bits, 1, param->LBRDurationMod);
    bool reserved = has_reserved_bytes(param);
    velmor_bitstream_write(bits, 1, reserved);
    // Pads the last field byte: the three flags before it and these 5 bits make 8, so the reserved
    // bytes start on a byte boundary.
    velmor_bitstream_write(bits, 5, 0);
    if (reserved)
        for (uint32_t i = 0; i < param->reserved_box->length; i++)
            velmor_bitstream_write(bits, 8, param->reserved_box->data[i]);
    velmor_bitstream_flush(bits);
    uint32_t count = 0;
    uint8_t *data = bits->bs->error ? nullptr : velmor_bs_export(bits->bs, &count);
    velmor_bitstream_free_memory(bits);
    // A result shorter than the header and fixed fields is dropped rather than returned as a
    // broken box.
    if (!data || count < 28) {
        free(data);
        return nullptr;
    }
    // Fills in the placeholder; with 12 reserved bytes the size becomes 40.
    box_bytes_put_be32(data, count);
    if (size)
        *size = count;
    return data;
}

// The fixed fields of a 'ddts' box behind its header.
static void read_fields(dts_specific_params_t *param, const uint8_t *f)
{
    // The caller must have checked that 20 bytes are readable at f. The presence flag and padding
    // in the low bits of f[19] are left to the callers, and reserved_box is not touched.
    param->DTSSamplingFrequency = box_bytes_be32(f);
    param->maxBitrate = box_bytes_be32(f + 4);
    param->avgBitrate = box_bytes_be32(f + 8);
    param->pcmSampleDepth = f[12];
    param->FrameDuration = f[13] >> 6;
    param->StreamConstruction = (f[13] >> 1) & 0x1F;
    param->CoreLFEPresent = f[13] & 1;
    param->CoreLayout = f[14] >> 2;
    // Fourteen bits spread over three bytes: the low 2 bits of f[14], the whole of f[15] and the
    // high 4 bits of f[16]. With parts 1, 0x02 and 3 this gives 0x1000 + 0x20 + 3 = 0x1023, or
    // 4131.
    param->CoreSize = (uint16_t)(((f[14] & 3) << 12) | (f[15] << 4) | (f[16] >> 4));
    param->StereoDownmix = (f[16] >> 3) & 1;
    param->RepresentationType = f[16] & 7;
    param->ChannelLayout = (uint16_t)box_bytes_be16(f + 17);
    param->MultiAssetFlag = f[19] >> 7;
    param->LBRDurationMod = (f[19] >> 6) & 1;
}

static const uint32_t DDTS_FIELD_BYTES = 20;

// Reads one whole box, header included, into the record. Returns -3 for bytes that do not form
// exactly one box. Reserved bytes are appended, so those already held by the record stay in front
// of the new ones.
int dts_parse_ddts_bytes(dts_specific_params_t *param, const uint8_t *data, uint64_t size)
{
    if (!data || size < 28 || size > 0xFFFFFFFFu)
        return -3;
    uint64_t box_size;
    uint32_t fields;
    box_bytes_header(data, size, &box_size, &fields);
    // The size in the header must equal the size given, so trailing data is refused. The second
    // test matters for a longer header: a 16-byte one needs 36 bytes, which the minimum of 28 does
    // not ensure.
    if (box_size != size || fields + DDTS_FIELD_BYTES > size)
        return -3;
    read_fields(param, data + fields);
    uint32_t reserved_start = fields + DDTS_FIELD_BYTES;
    // Bit 5 of the last field byte, where the export writes its flag. Both the flag and actual
    // bytes behind the fields are needed; a set flag with nothing after it is accepted as no
    // reserved data.
    bool reserved_present = (data[fields + 19] >> 5) & 1;
    if (reserved_present && size > reserved_start)
        return dts_append_extension_bytes(param, data + reserved_start,
                                          (uint32_t)(size - reserved_start));
    return 0;
}

// Takes the type from the table, then lets an extension box found in the reserved bytes change it
// to DTSX. A multi-asset stream gets the general type before the table is consulted.
isom_type_tag_t dts_get_codec_type(const dts_specific_params_t *param)
{
    // A record parsed from a file may carry any 5-bit value: those past the table name no
    // known construction and get the general type.
    if (param->MultiAssetFlag || param->StreamConstruction > DTS_MAX_STREAM_CONSTRUCTION)
        return VELMOR_CODEC_TYPE_ISO_DTSH;
    const isom_type_tag_t &type = *stream_constructions[param->StreamConstruction].codec_type;
    // DTSC and DTSE are final and skip the search; a DTSH or DTSL row may still turn into DTSX.
    if (!isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_DTSC) &&
        !isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_DTSE) && param->reserved_box &&
        param->reserved_box->data && param->reserved_box->length >= 12) {
        const uint8_t *bytes = param->reserved_box->data;
        uint64_t length = param->reserved_box->length;
        // A box size that cannot move the walk forward ends it.
        for (uint64_t offset = 0; offset + 12 <= length;) {
            // The type is tested before the size, so a match counts even if that box's own size is
            // unusable. For example, a 16-byte box followed by a 'dxpb' at offset 16 in 28 bytes
            // is found, since 16 + 12 still fits.
            if (box_bytes_be32(bytes + offset + 4) == VELMOR_4CC('d', 'x', 'p', 'b'))
                return VELMOR_CODEC_TYPE_ISO_DTSX;
            uint32_t box_size = box_bytes_be32(bytes + offset);
            if (box_size < 8)
                break;
            offset += box_size;
        }
    }
    return type;
}

// The index is the bit number in ChannelLayout, counted from the lowest bit: 0x000F prints the
// first four names.
static const char *const channel_layout_names[16] = {
    "Center in front of listener",
    "Left/Right in front",
    "Left/Right surround on side in rear",
    "Low frequency effects subwoofer",
    "Center surround in rear",
    "Left/Right height in front",
    "Left/Right surround in rear",
    "Center Height in front",
    "Over the listener's head",
    "Between left/right and center in front",
    "Left/Right on side in front",
    "Left/Right surround on side",
    "Second low frequency effects subwoofer",
    "Left/Right height on side",
    "Center height in rear",
    "Left/Right height in rear",
};

// The field has six bits but just 0 to 9 and 31 have names; null for the rest makes the printer
// write "Undefined".
static const char *core_layout_name(uint8_t layout)
{
    static const char *const names[10] = {"Mono (1/0)",         "Undefined",
                                          "Stereo (2/0)",       "Undefined",
                                          "LT,RT (2/0)",        "L, C, R (3/0)",
                                          "L, R, S (2/1)",      "L, C, R, S (3/1)",
                                          "L, R, LS, RS (2/2)", "L, C, R, LS, RS (3/2)"};
    if (layout < 10)
        return names[layout];
    if (layout == 31)
        return "use ChannelLayout";
    return nullptr;
}

static const char *const representation_type_names[8] = {
    "Audio asset designated for mixing with another audio asset",
    "Reserved",
    "Lt/Rt Encoded for matrix surround decoding",
    "Audio processed for headphone playback",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
};

// Prints straight from the box's raw bytes, using a record on the stack that owns nothing and
// needs no freeing. The title is already written when a box too short to hold the fields gives -3.
int dts_print_ddts(FILE *fp, velmor_root_t *, isom_box_t *box, int level)
{
    assert(box->manager & VELMOR_BINARY_CODED_BOX);
    box_bytes_print_title(fp, box, level, "DTS Specific Box");
    const uint8_t *data = box->binary;
    uint64_t size = box->size;
    if (!data || size < 28)
        return -3;
    // A size field of 1 announces a 64-bit size after the type, which moves the fields from offset
    // 8 to 16.
    uint32_t fields = box_bytes_be32(data) == 1 ? 16 : 8;
    if (fields + DDTS_FIELD_BYTES > size)
        return -3;
    dts_specific_params_t param;
    memset(&param, 0, sizeof(param));
    read_fields(&param, data + fields);
    uint8_t reserved_present = (data[fields + 19] >> 5) & 1;
    uint8_t reserved = data[fields + 19] & 0x1F;
    int indent = level + 1;
    velmor_print_indented(fp, indent, "DTSSamplingFrequency = %u Hz\n", param.DTSSamplingFrequency);
    velmor_print_indented(fp, indent, "maxBitrate = %u bit/s\n", param.maxBitrate);
    velmor_print_indented(fp, indent, "avgBitrate = %u bit/s\n", param.avgBitrate);
    velmor_print_indented(fp, indent, "pcmSampleDepth = %hhu bits\n", param.pcmSampleDepth);
    // The two-bit value is a power of two over 512: 0, 1, 2 and 3 give 512, 1024, 2048 and 4096
    // samples.
    velmor_print_indented(fp, indent, "FrameDuration = %hhu (%u samples)\n", param.FrameDuration,
                          512u << param.FrameDuration);
    velmor_print_indented(fp, indent, "StreamConstruction = 0x%02hhx\n", param.StreamConstruction);
    uint32_t components = dts_stream_construction_components(param.StreamConstruction);
    static const struct {
        uint32_t bit;
        const char *name;
    } core_parts[] = {{0x1, "Core"}, {0x8, "XCH"}, {0x4, "X96"}, {0x2, "XXCH"}},
      extension_parts[] = {{0x10, "Core"}, {0x40, "XXCH"}, {0x80, "X96"},
                           {0x20, "XBR"},  {0x200, "XLL"}, {0x100, "LBR"}};
    // Each heading appears only if at least one of its parts is set; row 7, 0x029, prints Core and
    // XCH under the first and XBR under the second.
    if (components & 0x00F) {
        velmor_print_indented(fp, level + 2, "Core substream\n");
        for (const auto &part : core_parts)
            if (components & part.bit)
                velmor_print_indented(fp, level + 3, "%s\n", part.name);
    }
    if (components & 0x3F0) {
        velmor_print_indented(fp, level + 2, "Extension substream\n");
        for (const auto &part : extension_parts)
            if (components & part.bit)
                velmor_print_indented(fp, level + 3, "%s\n", part.name);
    }
    velmor_print_indented(fp, indent, "CoreLFEPresent = %s\n",
                          param.CoreLFEPresent ? "1 (LFE exists)" : "0 (no LFE)");
    const char *layout_name = core_layout_name(param.CoreLayout);
    if (layout_name)
        velmor_print_indented(fp, indent, "CoreLayout = %hhu (%s)\n", param.CoreLayout, layout_name);
    else
        velmor_print_indented(fp, indent, "CoreLayout = %hhu (Undefined)\n", param.CoreLayout);
    if (param.CoreSize)
        velmor_print_indented(fp, indent, "CoreSize = %hu\n", param.CoreSize);
    else
        velmor_print_indented(fp, indent, "CoreSize = 0 (no core substream exists)\n");
    velmor_print_indented(fp, indent, "StereoDownmix = %s\n",
                          param.StereoDownmix ? "1 (embedded downmix present)"
                                              : "0 (no embedded downmix)");
    velmor_print_indented(fp, indent, "RepresentationType = %hhu (%s)\n", param.RepresentationType,
                          representation_type_names[param.RepresentationType & 7]);
    velmor_print_indented(fp, indent, "ChannelLayout = 0x%04hx\n", param.ChannelLayout);
    for (int bit = 0; bit < 16; bit++)
        if (param.ChannelLayout & (1u << bit))
            velmor_print_indented(fp, level + 2, "%s\n", channel_layout_names[bit]);
    velmor_print_indented(fp, indent, "MultiAssetFlag = %s\n",
                          param.MultiAssetFlag ? "1 (multiple asset)" : "0 (single asset)");
    uint32_t duration = 512u << param.FrameDuration;
    // The modifier lengthens the frame by half, so 1024 samples are shown as 1536.
    if (param.LBRDurationMod)
        velmor_print_indented(fp, indent, "LBRDurationMod = 1 (%u -> %u samples)\n", duration,
                              duration * 3 / 2);
    else
        velmor_print_indented(fp, indent, "LBRDurationMod = 0 (no LBR duration modifier)\n");
    velmor_print_indented(fp, indent, "ReservedBoxPresent = %s\n",
                          reserved_present ? "1 (ReservedBox present)" : "0 (no ReservedBox)");
    velmor_print_indented(fp, indent, "Reserved = 0x%02hhx\n", reserved);
    return 0;
}

// Hook for turning box bytes into a structured record; the destination's record must already be
// allocated, as it is filled in place.
int dts_import_ddts(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured);
    return dts_parse_ddts_bytes((dts_specific_params_t *)dst->data.structured,
                                src->data.unstructured, src->size);
}

// The destination gets reserved bytes of its own; the two records never share them.
static int copy_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured);
    assert(dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured);
    dts_specific_params_t *to = (dts_specific_params_t *)dst->data.structured;
    const dts_specific_params_t *from = (const dts_specific_params_t *)src->data.structured;
    // The destination's old block is released first, because the assignment below overwrites the
    // one pointer to it.
    if (to->reserved_box) {
        free(to->reserved_box->data);
        free(to->reserved_box);
    }
    *to = *from;
    // The assignment also copied the source's pointer. Clearing it makes the append start a new
    // block instead of growing the source's, and keeps one block from being freed twice.
    to->reserved_box = nullptr;
    if (has_reserved_bytes(from))
        return dts_append_extension_bytes(to, from->reserved_box->data, from->reserved_box->length);
    return 0;
}

static void release_record(void *param)
{
    dts_record_free((dts_specific_params_t *)param);
}

static uint8_t *build_record(void *param, uint32_t *size)
{
    return dts_export_ddts((const dts_specific_params_t *)param, size);
}

// The initializers go by position, so their order has to match the hook struct: record size,
// release, copy, import from bytes, export to bytes.
const isom_codec_specific_hooks_t isom_dts_specific_hooks = {
    sizeof(dts_specific_params_t), release_record, copy_record, dts_import_ddts, build_record};
