// The VC-1, AC-3, E-AC-3, DTS and ALAC records through the codec-specific record operations:
// box bytes converted to structured form and back give the same bytes, duplicates own their
// data, and bad bytes make the conversion fail.
#include "container/codecs/a52.h"
#include "container/codecs/alac.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/dts.h"
#include "container/codecs/vc1.h"

#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace codec_test;

namespace {

// Takes codec records through create, convert, duplicate and destroy, starting from box bytes that
// this helper copies into a new unstructured record. The main test turns each box into structured
// form, duplicates it, destroys the original and converts the duplicate back, so the final bytes
// show both that nothing was lost and that the duplicate stands alone. Two further tests look at
// the nested reserved box of a DTS record and at a VC-1 record that has no headers to write.
// Records are plain pointers here, so every one that a test obtains has to be destroyed by that
// test.
isom_codec_specific_t *unstructured(uint32_t type, const bytes_t &bytes)
{
    isom_codec_specific_t *record =
        isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    record->data.unstructured = (uint8_t *)malloc(bytes.size());
    memcpy(record->data.unstructured, bytes.data(), bytes.size());
    record->size = (uint32_t)bytes.size();
    return record;
}

// Works only on an unstructured record, since it reads that member and takes `size` as the byte
// count. The result is a copy and stays valid after the record is destroyed.
bytes_t bytes_of(const isom_codec_specific_t *record)
{
    return bytes_t(record->data.unstructured, record->data.unstructured + record->size);
}

// The bytes are both the input and the expected output, so they have to be in the exact form the
// builder writes; another valid coding of the same values would not compare equal.
struct record_case {
    const char *what;
    uint32_t type;
    bytes_t bytes;
};

TEST(CodecRecords, ConvertRoundTripsAndDuplicates)
{
    // The 20 fixed bytes are followed by a 12-byte box, 40 bytes with the header. That trailing
    // box has to survive both the conversion and the duplication for the bytes to match at the
    // end.
    bytes_t dts = make_box("ddts", concat({{0, 0, 0xBB, 0x80, 0, 0x17, 0x70, 0, 0, 0x17, 0x70, 0, 24,
                                            0x42, 0x24, 0x00, 0x78, 0x00, 0x0F, 0x20},
                                           make_box("dxpb", {0, 0, 0, 0})}));
    const record_case cases[] = {
        {"dvc1", VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1,
         make_box("dvc1", {0xC6, 0x60, 0x1E, 0, 0, 0, 25, 0, 0, 1, 0x0F, 0xCA, 0xFE, 0, 0, 1, 0x0E, 0x88})},
        {"dac3", VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, {0, 0, 0, 11, 'd', 'a', 'c', '3', 0x10, 0x3D, 0xC0}},
        {"dec3", VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3,
         {0, 0, 0, 14, 'd', 'e', 'c', '3', 0x14, 0x00, 0x20, 0x0F, 0x02, 0x02}},
        {"ddts", VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, dts},
        {"alac", VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC,
         make_box("alac", {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 24, 40, 10, 14, 6, 0, 255, 0, 0, 1, 0,
                           0, 1, 0, 0, 0, 0, 0xBB, 0x80})},
    };
    for (const auto &c : cases) {
        isom_codec_specific_t *raw = unstructured(c.type, c.bytes);
        isom_codec_specific_t *structured =
            isom_codec_specific_convert(raw, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
        ASSERT_NE(nullptr, structured) << c.what;
        isom_codec_specific_t *copy = isom_codec_specific_duplicate(structured);
        ASSERT_NE(nullptr, copy) << c.what;
        // Destroyed before the duplicate is used, so a pointer shared between the two would now
        // lead to freed memory.
        isom_codec_specific_destroy(structured);
        // The duplicate stands on its own once the original is gone.
        isom_codec_specific_t *back = isom_codec_specific_convert(copy, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
        ASSERT_NE(nullptr, back) << c.what;
        EXPECT_EQ(c.bytes, bytes_of(back)) << c.what;
        isom_codec_specific_destroy(back);
        isom_codec_specific_destroy(copy);

        // A size field one larger than the bytes held: no structured record.
        bytes_t bad = c.bytes;
        // Only the lowest size byte changes, as when 11 becomes 12. The boxes here are far shorter
        // than 255 bytes, so there is no carry into the next byte.
        bad[3]++;
        isom_codec_specific_t *bad_raw = unstructured(c.type, bad);
        EXPECT_EQ(nullptr, isom_codec_specific_convert(bad_raw, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED))
            << c.what;
        isom_codec_specific_destroy(bad_raw);
        isom_codec_specific_destroy(raw);
    }
}

TEST(CodecRecords, DtsDuplicateHasItsOwnReservedBytes)
{
    isom_codec_specific_t *record =
        isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    ASSERT_NE(nullptr, record);
    dts_specific_params_t *param = (dts_specific_params_t *)record->data.structured;
    param->StreamConstruction = 14;
    const uint8_t dxpb[12] = {0, 0, 0, 12, 'd', 'x', 'p', 'b', 0, 0, 0, 0};
    // The bytes come from a local array holding one complete 12-byte box, whose own size field
    // agrees with the length passed.
    ASSERT_EQ(0, dts_append_extension_bytes(param, dxpb, 12));
    isom_codec_specific_t *copy = isom_codec_specific_duplicate(record);
    ASSERT_NE(nullptr, copy);
    dts_specific_params_t *copied = (dts_specific_params_t *)copy->data.structured;
    ASSERT_NE(nullptr, copied->reserved_box);
    // Ownership has two levels, the box structure and the data it points to, and both have to
    // differ. Copying only the outer pointer, or only the structure, would make the two destroy
    // calls below free the same memory twice.
    EXPECT_NE(param->reserved_box, copied->reserved_box);
    EXPECT_NE(param->reserved_box->data, copied->reserved_box->data);
    EXPECT_EQ(0, memcmp(dxpb, copied->reserved_box->data, 12));
    EXPECT_TRUE(isom_type_equal(dts_get_codec_type(copied), dts_get_codec_type(param)));
    isom_codec_specific_destroy(record);
    isom_codec_specific_destroy(copy);
}

TEST(CodecRecords, Dvc1WithoutHeadersCannotBecomeBytes)
{
    isom_codec_specific_t *record =
        isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    ASSERT_NE(nullptr, record);
    // A newly created record has no sequence or entry-point header, so there is nothing complete
    // to write and the conversion gives null. Duplicating the same record still has to work, which
    // means that absent headers are copied as absent.
    EXPECT_EQ(nullptr, isom_codec_specific_convert(record, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED));
    isom_codec_specific_t *copy = isom_codec_specific_duplicate(record);
    ASSERT_NE(nullptr, copy);
    isom_codec_specific_destroy(copy);
    isom_codec_specific_destroy(record);
}

} // namespace
