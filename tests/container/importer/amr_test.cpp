// The AMR importer on byte fixtures (no AMR encoder is at hand): the magic line, frame sizes
// by frame type, invalid and unknown types, and a final frame cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "importer_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// A speech frame of type `ft` with `size` bytes in all (header byte included).
bytes speech(uint32_t ft, uint32_t size)
{
    // The size is given by the caller and not derived from the type, so a frame can be made
    // shorter than its type requires. It must be at least 1, because the header byte is written
    // into the buffer.
    bytes b(size, 0x33);
    // The frame type sits in bits 3 to 6 of the header byte: type 7 gives 0x3C.
    b[0] = (uint8_t)(ft << 3 | 0x04);
    return b;
}

bytes stream(const char *magic, std::initializer_list<bytes> frames)
{
    // Copies the magic without its terminating zero, so the first frame follows the line directly.
    bytes all(magic, magic + strlen(magic));
    for (const bytes &f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

TEST(AmrImporter, ProbeReadsTheMagicLine)
{
    struct probe_case {
        const char *what;
        bytes file;
        int result;
        // Read only for accepted streams; it selects between the two sets of expected values
        // below.
        bool wideband;
    } cases[] = {
        {"AMR", stream("#!AMR\n", {speech(7, 32)}), 0, false},
        {"AMR-WB", stream("#!AMR-WB\n", {speech(8, 61)}), 0, true},
        {"carriage return", stream("#!AMR\r", {speech(7, 32)}), -3, false},
        {"AMR-WB without newline", stream("#!AMR-WBX", {}), -3, false},
        {"multichannel form", stream("#!AMR_MC1.0\n", {}), -3, false},
        {"too short", stream("#!AM", {}), -3, false},
    };
    for (const probe_case &c : cases) {
        attached_importer a(c.file);
        ASSERT_TRUE(a.probes_as(amr_importer_ops, c.result)) << c.what;
        // Refused streams have no summary, so there is nothing more to compare.
        if (c.result != 0)
            continue;
        auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        EXPECT_TRUE(isom_type_equal(s->codec_type, c.wideband ? VELMOR_CODEC_TYPE_ISO_SAWB
                                                              : VELMOR_CODEC_TYPE_ISO_SAMR))
            << c.what;
        EXPECT_EQ(c.wideband ? 16000u : 8000u, s->frequency) << c.what;
        // Both variants use 20 ms frames: 160 samples at 8000 Hz or 320 at 16000 Hz.
        EXPECT_EQ(c.wideband ? 320u : 160u, s->samples_per_frame) << c.what;
        // The limit counts the header byte too. It equals the largest frames built here, type 7
        // for AMR and type 8 for AMR-WB.
        EXPECT_EQ(c.wideband ? 61u : 32u, s->max_au_length) << c.what;
        EXPECT_EQ(1u, s->channels) << c.what;
        ASSERT_EQ(1u, s->codec_specific->entry_count);
        auto *damr = (isom_codec_specific_t *)velmor_list_at(s->codec_specific, 1)->data;
        EXPECT_EQ(VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN, damr->type);
        EXPECT_EQ(VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED, damr->format);
        // A complete box, with its own size of 17 in the first four bytes. The two variants differ
        // only in the byte at offset 13.
        const uint8_t expected[17] = {0, 0, 0, 17, 'd', 'a', 'm', 'r', ' ', ' ', ' ', ' ', 0,
                                      (uint8_t)(c.wideband ? 0xC3 : 0x81), 0xFF, 1, 1};
        // Must stop the test on a mismatch, because the comparison below reads 17 bytes from the
        // record.
        ASSERT_EQ(17u, damr->size);
        EXPECT_EQ(0, memcmp(expected, damr->data.unstructured, 17)) << c.what;
        // The duration of a frame is known before the stream ends.
        EXPECT_EQ(c.wideband ? 320u : 160u, a.last_delta()) << c.what;
    }
}

TEST(AmrImporter, FramesBySizeTableUntilTheEndOrABadType)
{
    struct delivery_case {
        const char *what;
        bytes file;
        // Whole frames with their header byte, unlike ADTS units, which lose their header. A frame
        // of type 15, or 14 for AMR-WB, is that one byte alone.
        std::vector<uint32_t> sizes;
        int end;
        uint32_t samples_per_frame;
    } cases[] = {
        {"AMR frames and a no-data frame",
         stream("#!AMR\n", {speech(7, 32), speech(0, 13), speech(15, 1), speech(8, 6)}),
         {32, 13, 1, 6}, IMPORT_STATUS_END, 160},
        {"AMR-WB frames", stream("#!AMR-WB\n", {speech(8, 61), speech(0, 18), speech(14, 1)}),
         {61, 18, 1}, IMPORT_STATUS_END, 320},
        {"invalid AMR type 9", stream("#!AMR\n", {speech(7, 32), speech(9, 10)}), {32}, -3, 160},
        {"unknown AMR-WB type 10", stream("#!AMR-WB\n", {speech(10, 10)}), {}, -1, 320},
        {"last frame cut short", stream("#!AMR\n", {speech(7, 32), speech(7, 20)}), {32}, -3, 160},
        {"no frames", stream("#!AMR\n", {}), {}, IMPORT_STATUS_END, 160},
    };
    for (const delivery_case &c : cases) {
        attached_importer a(c.file);
        ASSERT_EQ(0, a.probe(amr_importer_ops)) << c.what;
        int end = 0;
        std::vector<delivered_unit> units = drain_units(a, &end, 100);
        EXPECT_EQ(c.end, end) << c.what;
        for (size_t i = 0; i < units.size(); i++) {
            // Every frame advances the time equally, even one without speech data: in the first
            // case the unit after the no-data frame must be at 3 * 160 = 480.
            EXPECT_EQ(c.samples_per_frame * i, units[i].dts) << c.what;
            EXPECT_EQ(1u, units[i].ra_flags);
        }
        // A bad or shortened frame must not be delivered in part: type 7 needs 32 bytes, so the 20
        // that remain in the cut case add no entry.
        EXPECT_EQ(c.sizes, unit_sizes(units)) << c.what;
        // Building a string compares the text; two char pointers would compare addresses.
        if (c.what == std::string("last frame cut short")) {
            // The truncated frame ends the stream.
            EXPECT_EQ(IMPORT_STATUS_END, a.importer->status);
            // The shortage is reported once as -3. A further call must give the plain end, not the
            // same error again.
            velmor_sample_t *none = nullptr;
            EXPECT_EQ(IMPORT_STATUS_END, a.next(&none));
        }
        // An invalid or unknown frame type leaves the importer in the error state, while a
        // shortened last frame leaves it at the end.
        if (end < 0 && c.what != std::string("last frame cut short")) {
            EXPECT_EQ(IMPORT_STATUS_ERROR, a.importer->status) << c.what;
        }
    }
}

} // namespace
