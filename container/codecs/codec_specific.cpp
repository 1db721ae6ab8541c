/*
 * Creates, copies, converts and destroys codec configuration records by looking up each type's
 * hooks in a constant table. A record is either a parsed structure or one whole box, and
 * conversion runs the type's parser or builder into a newly created record, leaving the source
 * alone. Every record carries its own release function, set at creation, so destruction needs no
 * type lookup. Null hooks stand for default behaviour in release and copy, but for an unsupported
 * direction in parse and build.
 */
#include "container/codecs/codec_specific.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/common/utils.h"

namespace {

uint32_t read_be32_at(const uint8_t *p)
{
    // The casts come before the shifts because a byte promotes to signed int, and 0x80 << 24 does
    // not fit in one.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t read_be64_at(const uint8_t *p)
{
    return (uint64_t)read_be32_at(p) << 32 | read_be32_at(p + 4);
}

void write_be32_at(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

// Gives a record without storage a destructor that is set but harmless.
void release_nothing(void *) {}

// Gives the destination its own buffer. A bytewise copy would leave two records pointing at one
// buffer, which both would free.
int copy_global_header(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    global_header_params_t *to = (global_header_params_t *)dst->data.structured;
    const global_header_params_t *from = (const global_header_params_t *)src->data.structured;
    // Nothing to copy counts as success. In a duplicate the destination is still zero-filled, so
    // it already equals an empty source.
    if (!from->header_data || from->header_size == 0)
        return 0;
    uint8_t *copy = (uint8_t *)velmor_copy_block(from->header_data, from->header_size);
    if (!copy)
        return -2;
    // The old bytes go only after the new copy exists, so a failed allocation leaves the
    // destination intact.
    free(to->header_data);
    to->header_data = copy;
    to->header_size = from->header_size;
    return 0;
}

uint8_t *build_global_header(void *structured, uint32_t *size)
{
    const global_header_params_t *header = (const global_header_params_t *)structured;
    // The box size is 32 bits wide: a header of 4294967288 bytes plus 8 would wrap to 0. A length
    // without bytes is refused too.
    if (header->header_size > UINT32_MAX - 8 || (header->header_size && !header->header_data))
        return nullptr;
    // The short 8-byte box header comes first, so 5 header bytes make a 13-byte box.
    uint32_t box_size = header->header_size + 8;
    uint8_t *bytes = (uint8_t *)malloc(box_size);
    if (!bytes)
        return nullptr;
    write_be32_at(bytes, box_size);
    write_be32_at(bytes + 4, VELMOR_4CC('g', 'l', 'b', 'l'));
    if (header->header_size)
        memcpy(bytes + 8, header->header_data, header->header_size);
    *size = box_size;
    return bytes;
}

// Hooks for a record that owns no further memory: free() releases it and memcpy copies it. With
// neither parser nor builder, converting between the two forms yields null.
constexpr isom_codec_specific_hooks_t plain_hooks(uint32_t size)
{
    return {size, nullptr, nullptr, nullptr, nullptr};
}

// Types 9 to 23.
constexpr isom_codec_specific_hooks_t sample_scale_hooks = plain_hooks(sizeof(sample_scale_params_t));
constexpr isom_codec_specific_hooks_t bitrate_hooks = plain_hooks(sizeof(bitrate_params_t));
constexpr isom_codec_specific_hooks_t rtp_hint_hooks = plain_hooks(sizeof(rtp_hint_common_params_t));
constexpr isom_codec_specific_hooks_t qt_video_hooks = plain_hooks(sizeof(qt_video_common_params_t));
constexpr isom_codec_specific_hooks_t qt_audio_hooks = plain_hooks(sizeof(qt_audio_common_params_t));
constexpr isom_codec_specific_hooks_t format_flags_hooks = plain_hooks(sizeof(qt_format_flags_params_t));
// Size 0 means a structured record of this type has no storage; its contents can be held only in
// the unstructured form.
constexpr isom_codec_specific_hooks_t decompression_hooks = plain_hooks(0); // bytes only
constexpr isom_codec_specific_hooks_t field_info_hooks = plain_hooks(sizeof(field_info_params_t));
constexpr isom_codec_specific_hooks_t pixel_format_hooks = plain_hooks(sizeof(pixel_format_params_t));
constexpr isom_codec_specific_hooks_t significant_bits_hooks =
    plain_hooks(sizeof(significant_bits_params_t));
constexpr isom_codec_specific_hooks_t gamma_hooks = plain_hooks(sizeof(gamma_level_params_t));
constexpr isom_codec_specific_hooks_t light_level_hooks =
    plain_hooks(sizeof(content_light_level_params_t));
constexpr isom_codec_specific_hooks_t mastering_display_hooks =
    plain_hooks(sizeof(mastering_display_params_t));
// Parsing only: with no builder, a structured layout cannot be turned back into box bytes.
constexpr isom_codec_specific_hooks_t channel_layout_hooks = {
    sizeof(channel_layout_params_t), nullptr, nullptr, isom_parse_channel_layout, nullptr};
// isom_free_buffer_entry frees the buffer that follows a 32-bit head, as here.
static_assert(offsetof(global_header_params_t, header_data) == sizeof(void *),
              "the header bytes sit where isom_free_buffer_entry looks");
// This record owns a separate buffer, so it needs its own release and copy in place of the
// defaults.
constexpr isom_codec_specific_hooks_t global_header_hooks = {
    sizeof(global_header_params_t), isom_free_buffer_entry, copy_global_header,
    isom_parse_global_header, build_global_header};

// Indexed by type; constant data, complete before any call.
const isom_codec_specific_hooks_t *const hooks_by_type[] = {
    nullptr, // 0: no storage, no conversion
    &isom_mp4sys_specific_hooks,
    &isom_h264_specific_hooks,
    &isom_hevc_specific_hooks,
    &isom_vc1_specific_hooks,
    &isom_ac3_specific_hooks,
    &isom_eac3_specific_hooks,
    &isom_dts_specific_hooks,
    &isom_alac_specific_hooks,
    &sample_scale_hooks,
    &bitrate_hooks,
    &rtp_hint_hooks,
    &qt_video_hooks,
    &qt_audio_hooks,
    &format_flags_hooks,
    &decompression_hooks,
    &field_info_hooks,
    &pixel_format_hooks,
    &significant_bits_hooks,
    &gamma_hooks,
    &light_level_hooks,
    &mastering_display_hooks,
    &channel_layout_hooks,
    &global_header_hooks,
};
constexpr uint32_t type_count = sizeof(hooks_by_type) / sizeof(hooks_by_type[0]);
// Catches a missing or surplus row, but not two rows in the wrong order; a new type's row must
// stand at its own number.
static_assert(type_count == VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER + 1,
              "one row per codec-specific type");

// A type beyond the table gets null, the same answer as type 0, so callers treat both as having no
// storage and no conversion.
const isom_codec_specific_hooks_t *hooks_of(uint32_t type)
{
    return type < type_count ? hooks_by_type[type] : nullptr;
}

struct extension_fourcc_t {
    uint32_t fourcc;
    uint32_t type;
};

// Types 0 and 11 to 15 have no row, so no fourcc leads to them.
constexpr extension_fourcc_t extension_fourcc_table[] = {
    {VELMOR_4CC('a', 'v', 'c', 'C'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264},
    {VELMOR_4CC('h', 'v', 'c', 'C'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC},
    {VELMOR_4CC('d', 'v', 'c', '1'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1},
    {VELMOR_4CC('d', 'a', 'c', '3'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3},
    {VELMOR_4CC('d', 'e', 'c', '3'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3},
    {VELMOR_4CC('d', 'd', 't', 's'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS},
    {VELMOR_4CC('a', 'l', 'a', 'c'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC},
    {VELMOR_4CC('e', 's', 'd', 's'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG},
    {VELMOR_4CC('s', 't', 's', 'l'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_SAMPLE_SCALE},
    {VELMOR_4CC('b', 't', 'r', 't'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE},
    {VELMOR_4CC('f', 'i', 'e', 'l'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO},
    {VELMOR_4CC('c', 's', 'p', 'c'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_PIXEL_FORMAT},
    {VELMOR_4CC('s', 'g', 'b', 't'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_SIGNIFICANT_BITS},
    {VELMOR_4CC('g', 'a', 'm', 'a'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_GAMMA_LEVEL},
    {VELMOR_4CC('c', 'l', 'l', 'i'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_CONTENT_LIGHT_LEVEL},
    {VELMOR_4CC('m', 'd', 'c', 'v'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_MASTERING_DISPLAY},
    {VELMOR_4CC('c', 'h', 'a', 'n'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT},
    {VELMOR_4CC('g', 'l', 'b', 'l'), VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
};
static_assert(sizeof(extension_fourcc_table) / sizeof(extension_fourcc_table[0]) == 18,
              "every extension fourcc with a type");

// Box size of unstructured bytes and where the payload starts (8, or 16 behind a 64-bit
// size). -3 when the bytes are shorter than the header they declare or the size differs
// from the byte count.
int box_payload_offset(const isom_codec_specific_t *src, uint32_t *offset)
{
    // The size and fourcc fields take 8 bytes, so anything shorter cannot be read as a header.
    if (src->size < 8)
        return -3;
    const uint8_t *bytes = src->data.unstructured;
    uint64_t box_size = read_be32_at(bytes);
    *offset = 8;
    // A 32-bit size of 1 announces a 64-bit size at byte 8, which is readable only if 16 bytes are
    // present.
    if (box_size == 1) {
        if (src->size < 16)
            return -3;
        box_size = read_be64_at(bytes + 8);
        *offset = 16;
    }
    // An exact match is required, so trailing bytes, a truncated box and a declared size of 0 are
    // all refused.
    return box_size == src->size ? 0 : -3;
}

} // namespace

isom_codec_specific_t *isom_codec_specific_create(uint32_t type, uint32_t format)
{
    isom_codec_specific_t *specific = (isom_codec_specific_t *)calloc(1, sizeof(*specific));
    if (!specific)
        return nullptr;
    specific->type = type;
    specific->format = format;
    // An unstructured record starts without data. The caller attaches bytes later, and they must
    // come from malloc or calloc because free is already set as their destructor.
    if (format != VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED) {
        specific->destruct = free;
        return specific;
    }
    if (isom_codec_specific_alloc(specific) < 0) {
        // No storage was attached, so freeing the record itself is enough.
        free(specific);
        return nullptr;
    }
    return specific;
}

// Expects a record that holds no storage yet, since the data pointer is overwritten without being
// released.
int isom_codec_specific_alloc(isom_codec_specific_t *specific)
{
    const isom_codec_specific_hooks_t *hooks = hooks_of(specific->type);
    // Having no storage is a success, not an error: creation still returns a record, with null
    // data and size 0.
    if (!hooks || hooks->size == 0) {
        specific->size = 0;
        specific->destruct = release_nothing;
        specific->data.structured = nullptr;
        return 0;
    }
    specific->data.structured = calloc(1, hooks->size);
    if (!specific->data.structured) {
        specific->destruct = nullptr;
        specific->size = 0;
        return -2;
    }
    specific->size = hooks->size;
    // A null hook falls back to free, which matches the calloc above.
    specific->destruct = hooks->destruct ? hooks->destruct : free;
    return 0;
}

void isom_codec_specific_destroy(isom_codec_specific_t *specific)
{
    if (!specific)
        return;
    // Both forms share the union's pointer, so this one test and call serve structures and box
    // bytes alike.
    if (specific->destruct && specific->data.structured)
        specific->destruct(specific->data.structured);
    free(specific);
}

int isom_codec_specific_copy(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    const isom_codec_specific_hooks_t *hooks = hooks_of(src->type);
    // The type check keeps the copy from writing one type's record over the smaller storage of
    // another.
    if (!hooks || hooks->size == 0 || dst->type != src->type || !dst->data.structured ||
        !src->data.structured)
        return -1;
    if (hooks->copy)
        return hooks->copy(dst, src);
    // Right only for records that own no separate memory; a type holding a pointer to its own
    // buffer has to supply a copy hook.
    memcpy(dst->data.structured, src->data.structured, hooks->size);
    return 0;
}

isom_codec_specific_t *isom_codec_specific_duplicate(isom_codec_specific_t *src)
{
    if (!src)
        return nullptr;
    isom_codec_specific_t *dup = isom_codec_specific_create(src->type, src->format);
    if (!dup)
        return nullptr;
    if (src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED) {
        // A type without storage fails here with -1, so duplicating its structured form gives
        // null.
        if (isom_codec_specific_copy(dup, src) < 0) {
            isom_codec_specific_destroy(dup);
            return nullptr;
        }
    } else {
        // An unstructured record without bytes has nothing to duplicate and gives null as well.
        if (!src->data.unstructured || src->size == 0) {
            isom_codec_specific_destroy(dup);
            return nullptr;
        }
        dup->data.unstructured = (uint8_t *)velmor_copy_block(src->data.unstructured, src->size);
        if (!dup->data.unstructured) {
            isom_codec_specific_destroy(dup);
            return nullptr;
        }
    }
    // Needed for the unstructured form, where creation left the size at 0.
    dup->size = src->size;
    return dup;
}

isom_codec_specific_t *isom_codec_specific_convert(isom_codec_specific_t *src, uint32_t format)
{
    // Tested before the comparison with the source's form, so a record carrying this value as its
    // format is not duplicated either.
    if (!src || format == (uint32_t)-1)
        return nullptr;
    if (format == src->format)
        return isom_codec_specific_duplicate(src);
    if (format != VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED &&
        format != VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED)
        return nullptr;
    const isom_codec_specific_hooks_t *hooks = hooks_of(src->type);
    // Only the two forms exist: the source holds the other one, and it must hold data.
    if (!hooks || !src->data.structured)
        return nullptr;
    isom_codec_specific_t *dst = isom_codec_specific_create(src->type, format);
    if (!dst)
        return nullptr;
    // Stays 0 when the needed hook is missing, so an unsupported direction ends in the same
    // cleanup as a failed one.
    int ok = 0;
    if (format == VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED) {
        uint32_t size = 0;
        uint8_t *bytes = hooks->build ? hooks->build(src->data.structured, &size) : nullptr;
        if (bytes) {
            // The new record takes over the builder's buffer and later releases it with free, so a
            // build hook must allocate accordingly.
            dst->data.unstructured = bytes;
            dst->size = size;
            ok = 1;
        }
    } else if (hooks->parse && dst->data.structured) {
        ok = hooks->parse(dst, src) == 0;
    }
    if (!ok) {
        // Also releases whatever a parser had stored before it failed, through the type's own
        // destructor.
        isom_codec_specific_destroy(dst);
        return nullptr;
    }
    return dst;
}

uint32_t isom_codec_specific_kind(uint32_t fourcc)
{
    // A linear search is enough for 18 distinct codes.
    for (const extension_fourcc_t &row : extension_fourcc_table)
        if (row.fourcc == fourcc)
            return row.type;
    return 0;
}

// Expects a destination without header bytes, as conversion supplies, because the pointer is
// replaced without freeing an old buffer.
int isom_parse_global_header(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    uint32_t offset;
    int err = box_payload_offset(src, &offset);
    if (err < 0)
        return err;
    global_header_params_t *header = (global_header_params_t *)dst->data.structured;
    // Cannot go below 0, since the offset check has ensured that the header fits: a 13-byte box
    // with offset 8 leaves 5 bytes.
    header->header_size = src->size - offset;
    // A box that is only a header is valid and leaves the pointer null.
    if (header->header_size == 0)
        return 0;
    header->header_data = (uint8_t *)velmor_copy_block(src->data.unstructured + offset,
                                                       header->header_size);
    if (!header->header_data) {
        // Keeps length and pointer in step, so the record never claims bytes it does not hold.
        header->header_size = 0;
        return -2;
    }
    return 0;
}

int isom_parse_channel_layout(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    // Behind an 8-byte header the two fields end at byte 20, so this minimum already covers them;
    // the later check is for the 16-byte header.
    if (src->size < 24)
        return -3;
    uint32_t offset;
    int err = box_payload_offset(src, &offset);
    if (err < 0)
        return err;
    // Behind the version and flags; a 64-bit size needs 28 bytes for the two fields.
    uint32_t fields = offset + 4;
    if (src->size < fields + 8)
        return -3;
    // Written only after every check has passed, so a refused box leaves the destination
    // unchanged.
    channel_layout_params_t *layout = (channel_layout_params_t *)dst->data.structured;
    layout->channelLayoutTag = read_be32_at(src->data.unstructured + fields);
    layout->channelBitmap = read_be32_at(src->data.unstructured + fields + 4);
    return 0;
}
