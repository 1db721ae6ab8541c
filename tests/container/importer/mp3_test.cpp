// The MPEG-1/2 audio importer on byte fixtures: ID3v2 tags and the header checks of its probe,
// the dropped VBR header frame, how a stream ends (tags, stray bytes), Layer III pre-roll from
// the bit reservoir, and a change of channel count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container/codecs/summary.h"
#include "importer_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
using read_fixture::cat;

struct mpa_frame {
    uint32_t sync = 0xFFF, id = 1, layer = 1, bitrate = 9, frequency = 1; // L3, 128k, 48000
    // Mode 0 is stereo and 3 is mono.
    uint32_t mode = 0, emphasis = 0;
    // Written for Layer III frames alone. The field has 9 bits in MPEG-1 (up to 511) and 8 bits in
    // MPEG-2 (up to 255).
    uint32_t main_data_begin = 0;
    const char *tag = nullptr; // written at `tag_at`
    // Counted from the first header byte; the four tag bytes must end inside the frame, since they
    // are copied without a bounds check.
    uint32_t tag_at = 0;
};

// Frame bytes by the importer's own formula (no padding).
uint32_t frame_size(const mpa_frame &f)
{
    // The bit-rate tables have 15 entries, so index 15 would read past the end; frame() keeps that
    // index away from here.
    static const uint32_t l3_mpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const uint32_t l2_mpeg1[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static const uint32_t lsf[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const uint32_t l1_mpeg1[] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
    // The row is `id` and the column the frequency code; code 3 has no column.
    static const uint32_t rates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    uint32_t rate = rates[f.id][f.frequency];
    if (f.layer == 3)
        return l1_mpeg1[f.bitrate] * 12000 / rate * 4;
    uint32_t kbps = f.id == 0 ? lsf[f.bitrate] : f.layer == 2 ? l2_mpeg1[f.bitrate] : l3_mpeg1[f.bitrate];
    // An MPEG-2 Layer III frame has 576 samples instead of 1152, hence the doubled divisor: 64 *
    // 144000 / 48000 = 192 bytes.
    return kbps * 144000 / (f.layer == 1 && f.id == 0 ? 2 * rate : rate);
}

bytes frame(const mpa_frame &f)
{
    // Bit 16 set means that no CRC follows the header, which is why side information can start at
    // byte 4. The default fields give the bytes FF FB 94 00.
    uint32_t h = f.sync << 20 | f.id << 19 | f.layer << 17 | 1 << 16 | f.bitrate << 12 |
                 f.frequency << 10 | f.mode << 6 | f.emphasis;
    bytes b = {(uint8_t)(h >> 24), (uint8_t)(h >> 16), (uint8_t)(h >> 8), (uint8_t)h};
    // Reserved codes have no table entry and bit-rate index 0 would give a size of zero, so such
    // frames get a fixed 64 bytes, enough to hold the header.
    uint32_t size = f.bitrate && f.bitrate < 15 && f.frequency < 3 && f.layer ? frame_size(f) : 64;
    // The resize keeps the four header bytes and pads behind them; 0x5A cannot be taken for the
    // first byte of a sync word.
    b.resize(size, 0x5A);
    if (f.layer == 1) { // side information: main_data_begin leads it
        if (f.id) {
            // The upper eight of the nine bits go in byte 4 and the lowest in the top bit of byte
            // 5: 500 becomes 250 and 0.
            b[4] = (uint8_t)(f.main_data_begin >> 1);
            b[5] = (uint8_t)((f.main_data_begin & 1) << 7);
        } else {
            b[4] = (uint8_t)f.main_data_begin;
        }
    }
    if (f.tag)
        memcpy(b.data() + f.tag_at, f.tag, 4);
    return b;
}

// `size` counts the body without the 10-byte header. It is stored in four groups of 7 bits, so it
// must stay below 2^28: 300 is stored as 0, 0, 2, 44.
bytes id3v2(uint32_t size)
{
    bytes b = {'I', 'D', '3', 4, 0, 0, (uint8_t)(size >> 21 & 0x7F), (uint8_t)(size >> 14 & 0x7F),
               (uint8_t)(size >> 7 & 0x7F), (uint8_t)(size & 0x7F)};
    b.resize(10 + size, 0);
    return b;
}

TEST(MpegAudioImporter, ProbeSkipsId3v2TagsAndChecksTheHeader)
{
    struct probe_case {
        const char *what;
        bytes file;
        // Zero means accepted. For a refused file the remaining columns are placeholders that are
        // not compared.
        int result;
        uint32_t object_type, channels, samples_per_frame, frequency;
    } cases[] = {
        {"Layer III", frame({}), 0, 34, 2, 1152, 48000},
        {"two ID3v2 tags first", cat({id3v2(300), id3v2(0x4000), frame({}), frame({})}), 0, 34, 2,
         1152, 48000},
        {"MPEG-2 Layer III mono", frame(changed<mpa_frame>([](mpa_frame &f) {
             // Index 8 stands for 64 kbit/s in the MPEG-2 table, and frequency code 1 now means
             // 24000 Hz.
             f.id = 0;
             f.bitrate = 8;
             f.mode = 3;
         })),
         0, 34, 1, 576, 24000},
        {"Layer I", frame(changed<mpa_frame>([](mpa_frame &f) { f.layer = 3; })), 0, 32, 2, 384, 48000},
        {"Layer II", frame(changed<mpa_frame>([](mpa_frame &f) { f.layer = 2; })), 0, 33, 2, 1152, 48000},
        {"free format", frame(changed<mpa_frame>([](mpa_frame &f) { f.bitrate = 0; })), -5, 0, 0, 0, 0},
        {"MPEG-2.5 sync word", frame(changed<mpa_frame>([](mpa_frame &f) { f.sync = 0xFFE; })), -3, 0, 0, 0, 0},
        {"bit-rate index 15", frame(changed<mpa_frame>([](mpa_frame &f) { f.bitrate = 15; })), -3, 0, 0, 0, 0},
        {"reserved layer", frame(changed<mpa_frame>([](mpa_frame &f) { f.layer = 0; })), -1, 0, 0, 0, 0},
        {"reserved frequency", frame(changed<mpa_frame>([](mpa_frame &f) { f.frequency = 3; })), -1, 0, 0, 0, 0},
        {"reserved emphasis", frame(changed<mpa_frame>([](mpa_frame &f) { f.emphasis = 2; })), -1, 0, 0, 0, 0},
        {"ID3v2 tag larger than the file", bytes{'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F},
         -3, 0, 0, 0, 0},
        {"empty", bytes{}, -3, 0, 0, 0, 0},
    };
    for (const probe_case &c : cases) {
        attached_importer a(c.file);
        // A wrong probe result ends the whole test, so later cases do not run.
        ASSERT_TRUE(a.probes_as(mpa_importer_ops, c.result)) << c.what;
        if (c.result != 0)
            continue;
        // The list counts from 1, so this is its first summary.
        auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        EXPECT_EQ(c.object_type, s->audio_object_type) << c.what;
        EXPECT_EQ(c.channels, s->channels) << c.what;
        EXPECT_EQ(c.samples_per_frame, s->samples_per_frame) << c.what;
        EXPECT_EQ(c.frequency, s->frequency) << c.what;
    }
}

TEST(MpegAudioImporter, DeliveryDropsVbrHeadersAndEndsAtTagsOrStrayBytes)
{
    // In a stereo MPEG-1 frame the tag follows the 4-byte header and 32 bytes of side information.
    mpa_frame info_stereo = changed<mpa_frame>([](mpa_frame &f) {
        f.tag = "Info";
        f.tag_at = 4 + 32;
    });
    // Mono has 17 bytes of side information, which moves the tag to offset 21.
    mpa_frame xing_mono = changed<mpa_frame>([](mpa_frame &f) {
        f.mode = 3;
        f.tag = "Xing";
        f.tag_at = 4 + 17;
    });
    // The VBRI tag stays at offset 36 even in mono, where the side information is shorter.
    mpa_frame vbri_mono = changed<mpa_frame>([](mpa_frame &f) {
        f.mode = 3;
        f.tag = "VBRI";
        f.tag_at = 36;
    });
    mpa_frame mono = changed<mpa_frame>([](mpa_frame &f) { f.mode = 3; });
    mpa_frame lsf = changed<mpa_frame>([](mpa_frame &f) {
        f.id = 0;
        f.bitrate = 8; // 64 kbit/s at 24000 Hz: 72000 * 64 / 24000 bytes
    });
    mpa_frame layer1 = changed<mpa_frame>([](mpa_frame &f) { f.layer = 3; });
    // An ID3v1 tag is a 128-byte block that starts with "TAG".
    bytes tag(128, 0);
    memcpy(tag.data(), "TAG", 3);
    struct delivery_case {
        const char *what;
        bytes file;
        std::vector<uint32_t> sizes;
        // The result that stops delivery after the units in `sizes`; a negative one is an error.
        int end;
        uint32_t samples_per_frame, pre_roll;
    } cases[] = {
        {"Info frame dropped", cat({frame(info_stereo), frame({}), frame({})}), {384, 384},
         IMPORT_STATUS_END, 1152, 1},
        {"Xing frame of mono dropped", cat({frame(xing_mono), frame(mono)}), {384},
         IMPORT_STATUS_END, 1152, 1},
        {"VBRI frame dropped", cat({frame(vbri_mono), frame(mono)}), {384}, IMPORT_STATUS_END,
         1152, 1},
        {"a lone Info frame is delivered", frame(info_stereo), {384}, IMPORT_STATUS_END, 1152, 1},
        {"ID3v1 tag at the end", cat({frame({}), frame({}), tag}), {384, 384}, IMPORT_STATUS_END,
         1152, 1},
        {"APE tag at the end", cat({frame({}), bytes{'A', 'P', 'E', 'T', 'A', 'G'}}), {384},
         IMPORT_STATUS_END, 1152, 1},
        {"single zero byte at the end", cat({frame({}), bytes{0}}), {384}, IMPORT_STATUS_END,
         1152, 1},
        {"three stray bytes at the end", cat({frame({}), bytes{1, 2, 3}}), {384}, -1, 1152, 1},
        {"garbage between sync words", cat({frame({}), bytes(10, 0x42), frame({})}), {384}, -1,
         1152, 1},
        {"layer changes", cat({frame({}), frame(changed<mpa_frame>([](mpa_frame &f) { f.layer = 2; }))}), {384},
         -1, 1152, 1},
        {"frequency changes", cat({frame({}), frame(changed<mpa_frame>([](mpa_frame &f) { f.frequency = 0; }))}),
         {384}, -1, 1152, 1},
        {"cut mid-frame", [] {
             // Of 768 bytes 668 remain, so the second frame has 284 of its 384 bytes and is not
             // delivered.
             bytes b = cat({frame({}), frame({})});
             b.resize(b.size() - 100);
             return b;
         }(),
         {384}, -3, 1152, 1},
        {"MPEG-2 Layer III", cat({frame(lsf), frame(lsf)}), {192, 192}, IMPORT_STATUS_END, 576, 1},
        {"Layer I", cat({frame(layer1), frame(layer1)}), {288, 288}, IMPORT_STATUS_END, 384, 0},
    };
    for (const delivery_case &c : cases) {
        attached_importer a(c.file);
        // The probe must accept every case, including those with a bad tail, so their errors have
        // to surface during delivery.
        ASSERT_EQ(0, a.probe(mpa_importer_ops)) << c.what;
        int end = 0;
        std::vector<delivered_unit> units = drain_units(a, &end, 100);
        EXPECT_EQ(c.end, end) << c.what;
        for (size_t i = 0; i < units.size(); i++) {
            // Times count samples from zero over delivered units, so a dropped VBR header frame
            // takes up no time.
            EXPECT_EQ(c.samples_per_frame * i, units[i].dts) << c.what;
            EXPECT_EQ(units[i].dts, units[i].cts) << c.what;
            EXPECT_EQ(c.pre_roll, units[i].pre_roll) << c.what;
            // A unit keeps its frame header, whose first byte is 0xFF.
            EXPECT_EQ(0xFF, units[i].data[0]) << c.what;
        }
        EXPECT_EQ(c.sizes, unit_sizes(units)) << c.what;
        // After a clean end the last unit lasts one full frame; after an error no last duration is
        // set.
        EXPECT_EQ(end == IMPORT_STATUS_END ? c.samples_per_frame : 0u, a.last_delta()) << c.what;
    }
}

TEST(MpegAudioImporter, PreRollCountsTheFramesTheReservoirReachesInto)
{
    // Main data of a 384-byte stereo frame: 384 - 4 - 32 = 348 bytes. The third frame's main
    // data begins 500 bytes back (two frames); the fourth frame carries that count.
    attached_importer a(cat({frame({}), frame({}), frame(changed<mpa_frame>([](mpa_frame &f) {
                                 // 500 exceeds the 348 bytes of one frame but fits in the 696 of
                                 // two.
                                 f.main_data_begin = 500;
                             })),
                             frame(changed<mpa_frame>([](mpa_frame &f) { f.main_data_begin = 10; })),
                             frame(changed<mpa_frame>([](mpa_frame &f) { f.main_data_begin = 0; }))}));
    ASSERT_EQ(0, a.probe(mpa_importer_ops));
    int end = 0;
    std::vector<delivered_unit> units = drain_units(a, &end);
    ASSERT_EQ(5u, units.size());
    std::vector<uint32_t> pre_roll;
    for (const delivered_unit &u : units)
        pre_roll.push_back(u.pre_roll);
    // The 3 stands one place after the frame that reaches back 500 bytes, while the 10 bytes of
    // the fourth frame leave the fifth at 1.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 3, 1}), pre_roll);
}

TEST(MpegAudioImporter, SwitchBetweenStereoAndMonoInstallsANewSummary)
{
    mpa_frame mono = changed<mpa_frame>([](mpa_frame &f) { f.mode = 3; });
    attached_importer a(cat({frame({}), frame({}), frame(mono)}));
    ASSERT_EQ(0, a.probe(mpa_importer_ops));
    std::vector<uint32_t> channels;
    // Three calls match the three frames, so the end of the stream is not read here.
    for (int i = 0; i < 3; i++) {
        velmor_sample_t *s = nullptr;
        ASSERT_EQ(0, a.next(&s));
        // The caller owns the returned sample and must free it on each pass.
        free_sample(s);
        // The summary is looked up again after each call, because the switch may replace it.
        channels.push_back(
            ((isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data)->channels);
        // The change is already flagged once the second stereo frame is out, yet the summary still
        // says 2 channels; the mono one takes effect with the third call.
        if (i == 1) {
            EXPECT_EQ(IMPORT_STATUS_CHANGED, a.importer->status);
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 1}), channels);
    // The new summary replaces the old one instead of joining it, so index 1 remains the current
    // one.
    EXPECT_EQ(1u, a.importer->summaries->entry_count);
}

} // namespace
