/*
 * Tests the helpers around codec descriptions: whether a summary carries the records its codec
 * type requires, which default compressor name a video type gets, which box type an extension code
 * maps to, and how a crop becomes a clean aperture. The summary test builds its input through
 * summary_with, which returns an owning pointer; the other tests call the helpers directly on
 * local buffers. Those buffers are mostly filled with a marker value first, so output that was not
 * written can be told from output that was.
 */
#include "container/codecs/description/description.h"

#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release a summary through the library's own function. unique_ptr does not call
// the deleter for a null pointer.
struct summary_deleter {
    void operator()(isom_summary_t *summary) const { velmor_free_summary(summary); }
};
using summary_ptr = std::unique_ptr<isom_summary_t, summary_deleter>;

// Builds a summary with one codec-specific record for each {type, format} pair, in the given
// order. An empty list gives a summary without records.
summary_ptr summary_with(uint32_t summary_type, const isom_type_tag_t &codec_type,
                         std::vector<std::pair<uint32_t, uint32_t>> records)
{
    // Ownership starts here, before any record is added, so the summary is freed however the
    // function is left.
    summary_ptr summary(velmor_new_summary(summary_type));
    summary->codec_type = codec_type;
    for (auto [type, format] : records)
        velmor_list_append(summary->codec_specific, isom_codec_specific_create(type, format));
    return summary;
}

// Short names keep the case rows readable: {2, U} is a record of type 2 in unstructured form.
constexpr uint32_t S = VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED;
constexpr uint32_t U = VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED;
constexpr uint32_t VIDEO = VELMOR_SUMMARY_TYPE_VIDEO;
constexpr uint32_t AUDIO = VELMOR_SUMMARY_TYPE_AUDIO;

struct check_case {
    const char *name;
    uint32_t summary_type;
    const isom_type_tag_t *codec_type;
    // The record types are plain numbers; the case name says what is meant, as with {16, S} for
    // field info.
    std::vector<std::pair<uint32_t, uint32_t>> records;
    // 0 when the required records are present, -3 when one is missing.
    int result;
};

// 'raw ' needs a record as audio but none as video. 'v216' needs both 16 and 18, so 16 alone gives
// -3. A record of the wrong type does not help: 'ec-3' still fails with a 'dac3'.
TEST(SummaryCheck, RequiredRecordsByCodecType)
{
    const check_case cases[] = {
        {"audio 'raw ' without format flags", AUDIO, &VELMOR_CODEC_TYPE_QT_RAW, {}, -3},
        {"audio 'raw ' with format flags", AUDIO, &VELMOR_CODEC_TYPE_QT_RAW, {{14, S}}, 0},
        {"video 'raw '", VIDEO, &VELMOR_CODEC_TYPE_QT_RAW, {}, 0},
        {"'sowt' with format flags", AUDIO, &VELMOR_CODEC_TYPE_QT_SOWT, {{14, S}}, 0},
        {"'2vuy' with field info", VIDEO, &VELMOR_CODEC_TYPE_QT_2VUY, {{16, S}}, 0},
        {"'2vuy' without", VIDEO, &VELMOR_CODEC_TYPE_QT_2VUY, {}, -3},
        {"'v216' with field info only", VIDEO, &VELMOR_CODEC_TYPE_QT_V216, {{16, S}}, -3},
        {"'v216' with both", VIDEO, &VELMOR_CODEC_TYPE_QT_V216, {{16, S}, {18, S}}, 0},
        {"'avcp' without records", VIDEO, &VELMOR_CODEC_TYPE_ISO_AVCP, {}, 0},
        {"'avc3' without its record", VIDEO, &VELMOR_CODEC_TYPE_ISO_AVC3, {{10, S}}, -3},
        {"'avc1' with raw 'avcC'", VIDEO, &VELMOR_CODEC_TYPE_ISO_AVC1, {{2, U}}, 0},
        {"'hev1' with raw 'hvcC'", VIDEO, &VELMOR_CODEC_TYPE_ISO_HEV1, {{3, U}}, 0},
        {"'vc-1'", VIDEO, &VELMOR_CODEC_TYPE_ISO_VC_1, {}, -3},
        {"'ULY2' with a global header", VIDEO, &VELMOR_CODEC_TYPE_QT_ULY2, {{23, S}}, 0},
        {"'mp4v' without decoder configuration", VIDEO, &VELMOR_CODEC_TYPE_ISO_MP4V, {}, -3},
        {"QuickTime 'mp4a' with raw 'esds'", AUDIO, &VELMOR_CODEC_TYPE_QT_MP4A, {{1, U}}, 0},
        {"'ec-3' with a 'dac3'", AUDIO, &VELMOR_CODEC_TYPE_ISO_EC_3, {{5, U}}, -3},
        {"'dtsl' with 'ddts'", AUDIO, &VELMOR_CODEC_TYPE_ISO_DTSL, {{7, U}}, 0},
        {"'dts-' without", AUDIO, &VELMOR_CODEC_TYPE_ISO_DTS_MINUS, {}, -3},
        {"QuickTime 'alac'", AUDIO, &VELMOR_CODEC_TYPE_QT_ALAC, {}, -3},
        {"'rrtp' with hint fields", VIDEO, &VELMOR_CODEC_TYPE_ISO_RRTP, {{11, S}}, 0},
        {"'samr' needs nothing", AUDIO, &VELMOR_CODEC_TYPE_ISO_SAMR, {}, 0},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        summary_ptr summary = summary_with(c.summary_type, *c.codec_type, c.records);
        EXPECT_EQ(isom_check_summary(summary.get()), c.result);
    }
    // A null summary has its own code, distinct from the -3 for a missing record.
    EXPECT_EQ(isom_check_summary(nullptr), -1);
}

TEST(CompressorName, DefaultsAreLengthPrefixed)
{
    // One length byte followed by 32 bytes for the text.
    char name[33];
    memset(name, 'x', sizeof name);
    isom_default_compressor_name(name, VELMOR_CODEC_TYPE_QT_DVCP);
    // This type has no default name, so all 33 bytes must keep their filling.
    EXPECT_EQ(std::string(name, sizeof name), std::string(33, 'x'));
    isom_default_compressor_name(name, VELMOR_CODEC_TYPE_QT_APCO);
    EXPECT_EQ(name[0], 24);
    // Reads from the second byte up to the first zero. As the buffer was full of 'x', the
    // terminator must have been written by the call, here at index 25.
    EXPECT_EQ(std::string(name + 1), "Apple ProRes 422 (Proxy)");
    const struct {
        const isom_type_tag_t *type;
        const char *text;
    } rows[] = {
        {&VELMOR_CODEC_TYPE_ISO_AVC1, "AVC Coding"}, {&VELMOR_CODEC_TYPE_ISO_AVCP, "AVC Parameters"},
        {&VELMOR_CODEC_TYPE_ISO_HEV1, "HEVC Coding"}, {&VELMOR_CODEC_TYPE_ISO_MVC2, "MVC Coding"},
        {&VELMOR_CODEC_TYPE_QT_APCH, "Apple ProRes 422 (HQ)"}, {&VELMOR_CODEC_TYPE_QT_AP4X, "Apple ProRes 4444 XQ"},
        {&VELMOR_CODEC_TYPE_QT_DVPP, "DVCPRO - PAL"}, {&VELMOR_CODEC_TYPE_QT_DV5N, "DVCPRO50 - NTSC"},
        {&VELMOR_CODEC_TYPE_QT_DVH2, "DVCPRO HD 1080p25"}, {&VELMOR_CODEC_TYPE_QT_DVHP, "DVCPRO HD 720p60"},
        {&VELMOR_CODEC_TYPE_QT_ULH0, "Ut Video (ULH0)"}, {&VELMOR_CODEC_TYPE_QT_UQY2, "Ut Video Pro (UQY2)"},
    };
    for (const auto &row : rows) {
        memset(name, 'x', sizeof name);
        isom_default_compressor_name(name, *row.type);
        // The cast through uint8_t keeps the length from turning negative where char is signed.
        EXPECT_EQ((size_t)(uint8_t)name[0], strlen(row.text)) << row.text;
        EXPECT_EQ(std::string(name + 1), row.text);
    }
    // The ISO form of a QuickTime type has no name.
    memset(name, 'x', sizeof name);
    isom_default_compressor_name(name, isom_iso_type(VELMOR_4CC('a', 'p', 'c', 'h')));
    EXPECT_EQ(name[0], 'x');
}

struct extension_case {
    // Chooses between isom_audio_extension_type and isom_video_extension_type.
    bool audio;
    const isom_type_tag_t *codec_type;
    uint32_t fourcc;
    isom_type_tag_t expected;
};

TEST(ExtensionType, BoxTypeByCodecAndFourcc)
{
    // The expected result for a code the codec type does not recognise: the fourcc is kept and the
    // user part is zero. 'avcC' under 'hev1' ends up this way, and so does 0x6D730055 under its
    // own type, though '.mp3' gives it QuickTime form.
    auto bare = [](uint32_t code) { return isom_type_tag_t{code, {0, {}}}; };
    const extension_case cases[] = {
        {false, &VELMOR_CODEC_TYPE_ISO_AVC3, VELMOR_4CC('a', 'v', 'c', 'C'), VELMOR_BOX_TYPE_ISO_AVCC},
        {false, &VELMOR_CODEC_TYPE_ISO_HEV1, VELMOR_4CC('h', 'v', 'c', 'C'), VELMOR_BOX_TYPE_ISO_HVCC},
        {false, &VELMOR_CODEC_TYPE_ISO_HEV1, VELMOR_4CC('a', 'v', 'c', 'C'), bare(VELMOR_4CC('a', 'v', 'c', 'C'))},
        {false, &VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_4CC('e', 's', 'd', 's'), VELMOR_BOX_TYPE_ISO_ESDS},
        {false, &VELMOR_CODEC_TYPE_QT_APCH, VELMOR_4CC('b', 't', 'r', 't'), VELMOR_BOX_TYPE_ISO_BTRT},
        {false, &VELMOR_CODEC_TYPE_QT_APCH, VELMOR_4CC('g', 'a', 'm', 'a'), VELMOR_BOX_TYPE_QT_GAMA},
        {false, &VELMOR_CODEC_TYPE_QT_APCH, VELMOR_4CC('c', 'o', 'l', 'r'), bare(VELMOR_4CC('c', 'o', 'l', 'r'))},
        {true, &VELMOR_CODEC_TYPE_ISO_EC_3, VELMOR_4CC('d', 'e', 'c', '3'), VELMOR_BOX_TYPE_ISO_DEC3},
        {true, &VELMOR_CODEC_TYPE_ISO_DTSX, VELMOR_4CC('d', 'd', 't', 's'), VELMOR_BOX_TYPE_ISO_DDTS},
        {true, &VELMOR_CODEC_TYPE_QT_MP4A, VELMOR_4CC('e', 's', 'd', 's'), VELMOR_BOX_TYPE_QT_ESDS},
        {true, &VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_4CC('e', 's', 'd', 's'), VELMOR_BOX_TYPE_ISO_ESDS},
        {true, &VELMOR_CODEC_TYPE_QT_ALAC, VELMOR_4CC('a', 'l', 'a', 'c'), VELMOR_BOX_TYPE_QT_ALAC},
        {true, &VELMOR_CODEC_TYPE_QT_DOT_MP3, 0x6D730055, isom_qt_type(0x6D730055)},
        {true, &VELMOR_CODEC_TYPE_QT_MS0055, 0x6D730055, bare(0x6D730055)},
        {true, &VELMOR_CODEC_TYPE_QT_MS0011, 0x6D730011, VELMOR_CODEC_TYPE_QT_MS0011},
        {true, &VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_4CC('w', 'a', 'v', 'e'), VELMOR_BOX_TYPE_QT_WAVE},
        {true, &VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_4CC('c', 'h', 'a', 'n'), VELMOR_BOX_TYPE_QT_CHAN},
    };
    for (const extension_case &c : cases) {
        isom_type_tag_t out;
        // Filling the tag with 0xAA exposes parts left unset, which matters for bare tags, whose
        // user part must be zero.
        memset(&out, 0xAA, sizeof out);
        isom_type_tag_t *result = c.audio ? isom_audio_extension_type(&out, *c.codec_type, c.fourcc)
                                          : isom_video_extension_type(&out, *c.codec_type, c.fourcc);
        EXPECT_EQ(result, &out);
        EXPECT_TRUE(isom_type_equal(out, c.expected)) << std::hex << c.fourcc;
    }
}

// The result is four fractions: width, height, horizontal offset and vertical offset. The first
// crop entry is cut from the top and the third from the bottom.
TEST(CropToClap, CleanApertureFromCrop)
{
    uint32_t clap[8];
    isom_crop_t crop = {{0, 1}, {0, 1}, {8, 1}, {0, 1}};
    ASSERT_EQ(isom_crop_to_clap(&crop, 1920, 1088, clap), 0);
    // 1088 - 8 = 1080 rows remain. Their centre moves up by half the cut, (0 - 8) / 2 = -4, stored
    // as an unsigned 32-bit value.
    const uint32_t hd[8] = {1920, 1, 1080, 1, 0, 1, (uint32_t)-4, 1};
    EXPECT_EQ(0, memcmp(clap, hd, sizeof hd));

    crop = {{1, 2}, {0, 1}, {0, 1}, {0, 1}};
    ASSERT_EQ(isom_crop_to_clap(&crop, 64, 48, clap), 0);
    // Fractions stay exact: 48 - 1/2 = 95/2, and the centre moves down by (1/2) / 2 = 1/4.
    const uint32_t half[8] = {64, 1, 95, 2, 0, 1, 1, 4};
    EXPECT_EQ(0, memcmp(clap, half, sizeof half));

    uint32_t untouched[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    crop = {{0, 1}, {0, 1}, {0, 0}, {0, 1}};
    // A zero denominator is rejected with -4, even when its numerator is zero too.
    EXPECT_EQ(isom_crop_to_clap(&crop, 64, 48, untouched), -4);
    EXPECT_EQ(untouched[0], 7u);
}

} // namespace
