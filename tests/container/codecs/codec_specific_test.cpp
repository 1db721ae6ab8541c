/*
 * Checks the life of a codec-specific record: creation, conversion between box bytes and
 * structures, duplication, copying and release. Most tests build a box with be32 and cat, wrap it
 * with unstructured, convert it and look at the structure, or convert it back and compare the
 * bytes. Others create a structured record directly and fill in its fields. Records are held in
 * specific_ptr, so they are destroyed even when an ASSERT leaves a test early. Copies are tested
 * for separate storage as well as for equal content.
 */
#include "container/codecs/codec_specific.h"

#include "container/codecs/mp4sys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets unique_ptr release records with the library's own destroy call, which also has to release
// what the record points to. unique_ptr does not call it for a null pointer, so a failed
// conversion can be wrapped directly.
struct specific_deleter {
    void operator()(isom_codec_specific_t *specific) const { isom_codec_specific_destroy(specific); }
};
using specific_ptr = std::unique_ptr<isom_codec_specific_t, specific_deleter>;

// An unstructured record holding a copy of `bytes`.
specific_ptr unstructured(uint32_t type, const std::vector<uint8_t> &bytes)
{
    specific_ptr record(isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
    // With empty input the record stays as it was created, and a failed create is passed on as
    // null for the caller to notice.
    if (record && !bytes.empty()) {
        // The buffer comes from malloc and is handed to the record, which is what releases it; the
        // test never frees it.
        record->data.unstructured = (uint8_t *)malloc(bytes.size());
        memcpy(record->data.unstructured, bytes.data(), bytes.size());
        record->size = (uint32_t)bytes.size();
    }
    return record;
}

// Only for unstructured records, because `size` is taken as the length of the byte buffer.
std::vector<uint8_t> bytes_of(const isom_codec_specific_t *record)
{
    return std::vector<uint8_t>(record->data.unstructured, record->data.unstructured + record->size);
}

// Gives the byte order of box fields: be32(13) is 0, 0, 0, 13.
std::vector<uint8_t> be32(uint32_t v)
{
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

const std::vector<uint8_t> glbl = {'g', 'l', 'b', 'l'};
const std::vector<uint8_t> chan = {'c', 'h', 'a', 'n'};

TEST(CodecSpecific, TypesWithoutStorageAreEmptyAndCannotBeCopied)
{
    // Creation succeeds even for numbers that name no kind: 24 is one above the highest kind in
    // the fourcc table further down. Such a record has neither storage nor size, so duplicating or
    // converting it gives null.
    const uint32_t types[] = {VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_DECOMPRESSION_PARAMETERS,
                              VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN, 24u, 0xFFFFFFFFu};
    for (uint32_t type : types) {
        SCOPED_TRACE(type);
        specific_ptr record(isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->data.structured, nullptr);
        EXPECT_EQ(record->size, 0u);
        EXPECT_EQ(isom_codec_specific_duplicate(record.get()), nullptr);
        EXPECT_EQ(isom_codec_specific_convert(record.get(), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED),
                  nullptr);
    }
    // Destroying null has to be harmless. It is called directly here because specific_ptr would
    // skip the call.
    isom_codec_specific_destroy(nullptr);
}

TEST(CodecSpecific, SmallRecordsAreZeroFilledAndDuplicatedWhole)
{
    specific_ptr light(isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_CONTENT_LIGHT_LEVEL,
                                                  VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    ASSERT_TRUE(light);
    // The size is that of the whole structure, which is how many bytes a plain duplicate has to
    // carry over.
    ASSERT_EQ(light->size, sizeof(content_light_level_params_t));
    auto *cll = (content_light_level_params_t *)light->data.structured;
    EXPECT_EQ(cll->max_content_light_level, 0);
    // Values other than zero are set before duplicating, as otherwise a copy that was only
    // zero-filled would pass the comparison.
    cll->max_content_light_level = 1000;
    cll->max_pic_average_light_level = 400;
    specific_ptr light_copy(isom_codec_specific_duplicate(light.get()));
    ASSERT_TRUE(light_copy);
    EXPECT_NE(light_copy->data.structured, light->data.structured);
    EXPECT_EQ(0, memcmp(light_copy->data.structured, cll, sizeof(*cll)));

    specific_ptr mdcv(isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_MASTERING_DISPLAY,
                                                 VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    ASSERT_TRUE(mdcv);
    ASSERT_EQ(mdcv->size, sizeof(mastering_display_params_t));
    auto *display = (mastering_display_params_t *)mdcv->data.structured;
    std::vector<uint8_t> zero(sizeof(*display), 0);
    // Compares the whole structure, so a field added later is covered without naming it here.
    EXPECT_EQ(0, memcmp(display, zero.data(), zero.size()));
    display->display_primaries_g_x = 8500;
    display->white_point_y = 16450;
    display->max_display_mastering_luminance = 10000000;
    display->min_display_mastering_luminance = 50;
    specific_ptr mdcv_copy(isom_codec_specific_duplicate(mdcv.get()));
    ASSERT_TRUE(mdcv_copy);
    EXPECT_EQ(0, memcmp(mdcv_copy->data.structured, display, sizeof(*display)));
    EXPECT_EQ(mdcv_copy->size, mdcv->size);
}

TEST(CodecSpecific, GlobalHeaderRoundTrip)
{
    // An empty header: 8 bytes in, no header data, the same 8 bytes out.
    specific_ptr empty = unstructured(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, cat({be32(8), glbl}));
    specific_ptr parsed(isom_codec_specific_convert(empty.get(), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    ASSERT_TRUE(parsed);
    auto *header = (global_header_params_t *)parsed->data.structured;
    // Eight bytes are just the size and the type, so 8 - 8 = 0 bytes are left, and the pointer is
    // expected to be null and not an empty allocation.
    EXPECT_EQ(header->header_size, 0u);
    EXPECT_EQ(header->header_data, nullptr);
    specific_ptr back(isom_codec_specific_convert(parsed.get(), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(back.get()), bytes_of(empty.get()));

    // A header with payload, through structured form, duplicate and back.
    std::vector<uint8_t> box = cat({be32(13), glbl, {1, 2, 3, 4, 5}});
    specific_ptr full = unstructured(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, box);
    specific_ptr full_parsed(isom_codec_specific_convert(full.get(), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    ASSERT_TRUE(full_parsed);
    specific_ptr full_dup(isom_codec_specific_duplicate(full_parsed.get()));
    ASSERT_TRUE(full_dup);
    auto *a = (global_header_params_t *)full_parsed->data.structured;
    auto *b = (global_header_params_t *)full_dup->data.structured;
    ASSERT_EQ(b->header_size, 5u);
    EXPECT_NE(a->header_data, b->header_data);
    // The payload starts after the four size bytes and the four type bytes.
    EXPECT_EQ(0, memcmp(b->header_data, box.data() + 8, 5));
    // Converting the duplicate, not the parsed record, shows that the duplicate is complete enough
    // to rebuild the box.
    specific_ptr full_back(isom_codec_specific_convert(full_dup.get(), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
    ASSERT_TRUE(full_back);
    EXPECT_EQ(bytes_of(full_back.get()), box);

    // A 64-bit size: the payload starts at byte 16.
    specific_ptr large = unstructured(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER,
                                      cat({be32(1), glbl, be32(0), be32(18), {7, 9}}));
    specific_ptr large_parsed(isom_codec_specific_convert(large.get(), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    ASSERT_TRUE(large_parsed);
    auto *c = (global_header_params_t *)large_parsed->data.structured;
    // The size 18 counts 4 bytes of short size, 4 of type, 8 of long size and 2 of payload, so 18
    // - 16 leaves 2.
    ASSERT_EQ(c->header_size, 2u);
    EXPECT_EQ(c->header_data[0], 7);
    EXPECT_EQ(c->header_data[1], 9);
}

// Box bytes the two parsers refuse with -3, and the ones they accept.
struct parse_case {
    const char *name;
    uint32_t type;
    std::vector<uint8_t> box;
    int result;
};

TEST(CodecSpecific, ParsersCheckSizes)
{
    // Version and flags, layout tag, bitmap, number of channel descriptions.
    const std::vector<uint8_t> chan_fields = cat({be32(0), be32(0x00650002), be32(3), be32(0)});
    // Types 22 and 23 are the kinds of chan and glbl. The glbl row with a wrong 64-bit size has 1
    // in the upper half and 16 in the lower. Sixteen bytes are held, so a parser that dropped the
    // upper half would accept it. The chan row without fields has a correct size of 24, but 16 of
    // those bytes are header and only 8 remain for the 16 bytes of fields.
    const parse_case cases[] = {
        {"glbl shorter than a header", 23, {0, 0, 0, 7, 'g', 'l', 'b'}, -3},
        {"glbl size one more than held", 23, cat({be32(10), glbl, {1}}), -3},
        {"glbl size one less than held", 23, cat({be32(8), glbl, {1}}), -3},
        {"glbl 64-bit size cut short", 23, cat({be32(1), glbl, {0, 0, 0}}), -3},
        {"glbl 64-bit size wrong", 23, cat({be32(1), glbl, be32(1), be32(16)}), -3},
        {"chan of 23 bytes", 22, cat({be32(23), chan, be32(0), be32(0x00650002), be32(3), {0, 0, 0}}), -3},
        {"chan of 24 bytes", 22, cat({be32(24), chan, chan_fields}), 0},
        {"chan size differs", 22, cat({be32(28), chan, chan_fields}), -3},
        {"chan 64-bit size without fields", 22, cat({be32(1), chan, be32(0), be32(24), be32(0), be32(0)}), -3},
        {"chan 64-bit size", 22, cat({be32(1), chan, be32(0), be32(32), chan_fields}), 0},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        specific_ptr src = unstructured(c.type, c.box);
        // The parsers write into an existing structured record of the same type, so each row gets
        // a new one.
        specific_ptr dst(isom_codec_specific_create(c.type, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
        // Calling the parser directly shows its error code, which the conversion below reduces to
        // null or not null.
        int result = c.type == 23 ? isom_parse_global_header(dst.get(), src.get())
                                  : isom_parse_channel_layout(dst.get(), src.get());
        EXPECT_EQ(result, c.result);
        specific_ptr converted(isom_codec_specific_convert(src.get(), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
        EXPECT_EQ(converted != nullptr, c.result == 0);
        // Both accepted chan rows hold the same fields, so the same values are expected whether
        // the fields start at byte 8 or at byte 16.
        if (converted && c.type == 22) {
            auto *layout = (channel_layout_params_t *)converted->data.structured;
            EXPECT_EQ(layout->channelLayoutTag, 0x00650002u);
            EXPECT_EQ(layout->channelBitmap, 3u);
        }
    }
}

TEST(CodecSpecific, ConvertToOwnFormIsAnIndependentDuplicate)
{
    std::vector<uint8_t> box = cat({be32(10), glbl, {0xAB, 0xCD}});
    specific_ptr src = unstructured(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, box);
    specific_ptr same(isom_codec_specific_convert(src.get(), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
    ASSERT_TRUE(same);
    // Even when the form does not change, the caller gets a new record with its own buffer, so
    // both can be destroyed separately.
    EXPECT_NE(same->data.unstructured, src->data.unstructured);
    EXPECT_EQ(bytes_of(same.get()), box);
    // Neither this value nor 2 is accepted as a target form, and the source is valid, so the form
    // alone is the reason for the null result.
    EXPECT_EQ(isom_codec_specific_convert(src.get(), (uint32_t)-1), nullptr);
    EXPECT_EQ(isom_codec_specific_convert(src.get(), 2), nullptr);
    EXPECT_EQ(isom_codec_specific_convert(nullptr, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED), nullptr);

    // No bytes to duplicate or to parse.
    specific_ptr empty(isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER,
                                                  VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
    // The record exists but holds no bytes, and that counts as failure here: neither an empty
    // duplicate nor an empty structure comes back.
    EXPECT_EQ(isom_codec_specific_duplicate(empty.get()), nullptr);
    EXPECT_EQ(isom_codec_specific_convert(empty.get(), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED), nullptr);

    // A type with no parser or builder is not converted either way.
    specific_ptr btrt = unstructured(VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE, cat({be32(20), {'b', 't', 'r', 't'}, be32(0), be32(0), be32(0)}));
    EXPECT_EQ(isom_codec_specific_convert(btrt.get(), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED), nullptr);
    specific_ptr rate(isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE,
                                                 VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    EXPECT_EQ(isom_codec_specific_convert(rate.get(), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED), nullptr);
}

TEST(CodecSpecific, KindOfExtensionFourcc)
{
    // The kinds are written as numbers, so renumbering the constants makes this test fail. Fourccs
    // without a kind of their own, and the value 0, give 0.
    const struct {
        uint32_t fourcc;
        uint32_t type;
    } rows[] = {
        {VELMOR_4CC('a', 'v', 'c', 'C'), 2}, {VELMOR_4CC('h', 'v', 'c', 'C'), 3},
        {VELMOR_4CC('d', 'v', 'c', '1'), 4}, {VELMOR_4CC('d', 'a', 'c', '3'), 5},
        {VELMOR_4CC('d', 'e', 'c', '3'), 6}, {VELMOR_4CC('d', 'd', 't', 's'), 7},
        {VELMOR_4CC('a', 'l', 'a', 'c'), 8}, {VELMOR_4CC('e', 's', 'd', 's'), 1},
        {VELMOR_4CC('s', 't', 's', 'l'), 9}, {VELMOR_4CC('b', 't', 'r', 't'), 10},
        {VELMOR_4CC('f', 'i', 'e', 'l'), 16}, {VELMOR_4CC('c', 's', 'p', 'c'), 17},
        {VELMOR_4CC('s', 'g', 'b', 't'), 18}, {VELMOR_4CC('g', 'a', 'm', 'a'), 19},
        {VELMOR_4CC('c', 'l', 'l', 'i'), 20}, {VELMOR_4CC('m', 'd', 'c', 'v'), 21},
        {VELMOR_4CC('c', 'h', 'a', 'n'), 22}, {VELMOR_4CC('g', 'l', 'b', 'l'), 23},
        {VELMOR_4CC('w', 'a', 'v', 'e'), 0}, {VELMOR_4CC('c', 'o', 'l', 'r'), 0}, {0, 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(isom_codec_specific_kind(row.fourcc), row.type) << std::hex << row.fourcc;
}

TEST(CodecSpecific, DecoderParamsCopyOwnTheirDecoderSpecificInfo)
{
    specific_ptr src(isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG,
                                                VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED));
    ASSERT_TRUE(src);
    auto *params = (mp4sys_decoder_params_t *)src->data.structured;
    params->objectTypeIndication = 0x40;
    params->streamType = 0x05;
    params->avgBitrate = 128000;
    const uint8_t asc[] = {0x12, 0x10};
    ASSERT_EQ(mp4sys_set_decoder_specific_info(params, asc, 2), 0);
    // A zero length and a null pointer are refused with -4. The two bytes stored by the call
    // before have to survive both refusals, as the length check on the duplicate below shows.
    EXPECT_EQ(mp4sys_set_decoder_specific_info(params, asc, 0), -4);
    EXPECT_EQ(mp4sys_set_decoder_specific_info(params, nullptr, 2), -4);

    specific_ptr dup(isom_codec_specific_duplicate(src.get()));
    ASSERT_TRUE(dup);
    auto *copy = (mp4sys_decoder_params_t *)dup->data.structured;
    EXPECT_EQ(copy->objectTypeIndication, 0x40u);
    EXPECT_EQ(copy->avgBitrate, 128000u);
    ASSERT_NE(copy->dsi, nullptr);
    // The decoder-specific info is a structure with its own payload buffer, so both levels have to
    // be separate for the two records to be destroyed independently.
    EXPECT_NE(copy->dsi, params->dsi);
    EXPECT_NE(copy->dsi->payload, params->dsi->payload);
    ASSERT_EQ(copy->dsi->payload_length, 2u);
    EXPECT_EQ(0, memcmp(copy->dsi->payload, asc, 2));

    // Copying over a record that holds bytes releases them (the leak checker sees the rest).
    ASSERT_EQ(isom_codec_specific_copy(dup.get(), src.get()), 0);
    // Changing the source after the copy shows whether the payload is shared: the target has to
    // keep its 0x12.
    params->dsi->payload[0] = 0;
    EXPECT_EQ(copy->dsi->payload[0], 0x12);
}

} // namespace
