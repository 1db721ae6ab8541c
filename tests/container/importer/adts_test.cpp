// The ADTS importer on byte fixtures: the header checks of its probe, raw data blocks with
// and without CRC, and what the read-ahead of the next header records (end, a new channel
// configuration, damage).
#include <gtest/gtest.h>

#include <vector>

#include "container/codecs/summary.h"
#include "importer_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds ADTS byte streams from small frame descriptions and checks what the importer makes of
// them. Each test changes a few defaults of a frame, has the bytes serialised, and hands them to a
// fresh attached importer that is probed before any access unit is asked for. Header fields are
// written as described even when they contradict the payload, which is how the damaged streams are
// made. Delivery is then compared by payload size, timestamps, the channels in summary 1 and the
// result that ends the stream.
struct adts_frame {
    uint32_t profile = 1, sfi = 4, channels = 2; // AAC LC, 44100 Hz, stereo
    bool crc = false;
    std::vector<uint32_t> blocks = {20}; // payload bytes of each raw data block
    uint32_t layer = 0;
    int frame_length = -1; // -1: the real one
};

// Serialises one frame. A default frame is 7 header bytes and 20 payload bytes, so its length
// field says 27. At least one block is needed, and the two-bit block count in the last header byte
// allows at most four.
bytes frame(const adts_frame &f)
{
    uint32_t n = (uint32_t)f.blocks.size() - 1;
    // With CRC and several blocks, a 16-bit position for each block after the first and a 2-byte
    // CRC follow the 7 fixed bytes. Blocks of 30 and 12 bytes start from 9 + 2 = 11.
    uint32_t length = f.crc ? 9 + (n ? 2 * n : 0) : 7;
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < f.blocks.size(); i++) {
        length += f.blocks[i] + (f.crc && n ? 2 : 0);
        // Taken after the block and its own CRC are added, so entry i is the offset where block i
        // + 1 starts. For blocks of 30 and 12 bytes that is 11 + 32 = 43, and the whole frame is
        // 43 + 14 = 57 bytes.
        positions.push_back(length);
    }
    // Overrides only the length written in the header. The payload below still follows the block
    // sizes, so the two can disagree on purpose.
    if (f.frame_length >= 0)
        length = (uint32_t)f.frame_length;
    bytes b = {0xFF,
               (uint8_t)(0xF0 | f.layer << 1 | (f.crc ? 0 : 1)),
               (uint8_t)(f.profile << 6 | f.sfi << 2 | f.channels >> 2),
               (uint8_t)((f.channels & 3) << 6 | (length >> 11 & 3)),
               (uint8_t)(length >> 3),
               (uint8_t)((length & 7) << 5 | 0x1F),
               (uint8_t)(0xFC | n)};
    if (f.crc && n)
        for (uint32_t i = 0; i < n; i++) {
            // Only the first n positions are written, high byte first. The last entry is the end
            // of the frame and has no place in the header.
            b.push_back((uint8_t)(positions[i] >> 8));
            b.push_back((uint8_t)positions[i]);
        }
    // The CRC bytes are fixed values, not computed from the frame, so the cases with CRC can pass
    // only while the importer does not verify them.
    if (f.crc)
        b.insert(b.end(), {0xC1, 0xC2});
    for (uint32_t size : f.blocks) {
        // Payload counts up from 0x11. The longest block here has 30 bytes and ends at 0x2E, so no
        // 0xFF in a payload can look like the start of a sync word.
        for (uint32_t i = 0; i < size; i++)
            b.push_back((uint8_t)(0x11 + i));
        if (f.crc && n)
            b.insert(b.end(), {0xC3, 0xC4});
    }
    return b;
}

// Joins frames back to back and appends the tail unchanged, so whatever follows the last frame
// need not be a valid header.
bytes frames(std::initializer_list<adts_frame> list, const bytes &tail = {})
{
    bytes all;
    for (const adts_frame &f : list) {
        bytes one = frame(f);
        all.insert(all.end(), one.begin(), one.end());
    }
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

TEST(AdtsImporter, ProbeChecksTheFirstHeader)
{
    struct probe_case {
        const char *what;
        bytes file;
        int result;
        uint32_t channels;
    } cases[] = {
        {"AAC LC stereo", frames({{}}), 0, 2},
        // Eight channels are counted, but the AudioSpecificConfig builder makes no 8-channel
        // AAC configuration, so the summary is refused.
        {"channel configuration 7", frames({changed<adts_frame>([](adts_frame &f) { f.channels = 7; })}), -1, 0},
        {"with CRC", frames({changed<adts_frame>([](adts_frame &f) { f.crc = true; })}), 0, 2},
        {"Main profile", frames({changed<adts_frame>([](adts_frame &f) { f.profile = 0; })}), -5, 0},
        {"SSR profile", frames({changed<adts_frame>([](adts_frame &f) { f.profile = 2; })}), -5, 0},
        {"frequency index 12", frames({changed<adts_frame>([](adts_frame &f) { f.sfi = 12; })}), -3, 0},
        {"channel configuration 0", frames({changed<adts_frame>([](adts_frame &f) { f.channels = 0; })}), -5, 0},
        {"layer 1", frames({changed<adts_frame>([](adts_frame &f) { f.layer = 1; })}), -3, 0},
        {"frame length 7 without CRC", frames({changed<adts_frame>([](adts_frame &f) { f.frame_length = 7; })}),
         -3, 0},
        {"frame length 9 with CRC", frames({changed<adts_frame>([](adts_frame &f) {
             f.crc = true;
             // With CRC the header takes 7 + 2 = 9 bytes, so this length leaves no payload, just
             // as 7 does without CRC.
             f.frame_length = 9;
         })}),
         -3, 0},
        {"two blocks without CRC", [] {
             bytes b = frame({});
             // Raises the block count to two while the frame stays without CRC. Patching the
             // finished bytes leaves the length field and the payload as they were, so the count
             // is the only difference from an accepted frame.
             b[6] |= 1;
             return b;
         }(),
         -1, 0},
        {"no sync word", bytes(64, 0x55), -3, 0},
        {"shorter than a header", bytes{0xFF, 0xF1, 0x50}, -3, 0},
        {"empty", bytes{}, -3, 0},
    };
    for (const probe_case &c : cases) {
        attached_importer a(c.file);
        // Besides the exact result, this fails when a refused probe leaves private state or a
        // summary behind.
        ASSERT_TRUE(a.probes_as(adts_importer_ops, c.result)) << c.what;
        // A refused stream has no summary to look up, so the channels given for those cases are
        // never compared.
        if (c.result != 0)
            continue;
        auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        EXPECT_EQ(c.channels, s->channels) << c.what;
        // The literals hold because the accepted cases all keep the default frequency index 4 and
        // profile 1. The header's profile is one less than the audio object type, hence 2.
        EXPECT_EQ(44100u, s->frequency) << c.what;
        EXPECT_EQ(2u, s->audio_object_type) << c.what;
        EXPECT_EQ(1024u, s->samples_per_frame) << c.what;
    }
}

TEST(AdtsImporter, DeliveryFollowsTheReadAheadOfTheNextHeader)
{
    adts_frame six = changed<adts_frame>([](adts_frame &f) { f.channels = 6; });
    // One frame that must come out as two access units, of 30 and 12 bytes, each with its own
    // timestamp.
    adts_frame two_blocks = changed<adts_frame>([](adts_frame &f) {
        f.crc = true;
        f.blocks = {30, 12};
    });
    // An MPEG audio frame header where the next ADTS header should be.
    bytes mpeg_audio = {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0};
    struct delivery_case {
        const char *what;
        bytes file;
        // Payload sizes only: header, block positions and CRC are stripped, so a 27-byte frame
        // counts as 20.
        std::vector<uint32_t> sizes;
        int end;                   // the result that ends delivery
        std::vector<uint32_t> channels; // summary 1's channels after each access unit
    } cases[] = {
        {"ends after a frame", frames({{}, {}}), {20, 20}, IMPORT_STATUS_END, {2, 2}},
        {"two raw data blocks with CRC", frames({two_blocks, {}}), {30, 12, 20}, IMPORT_STATUS_END,
         {2, 2, 2}},
        {"channel configuration 2 to 6", frames({{}, six, six}), {20, 20, 20}, IMPORT_STATUS_END,
         {2, 6, 6}},
        {"sampling frequency changes", frames({{}, changed<adts_frame>([](adts_frame &f) { f.sfi = 3; })}), {20},
         -1, {2}},
        {"another kind of stream follows", frames({{}}, mpeg_audio), {20}, -1, {2}},
        {"garbage between sync words", frames({{}}, bytes(9, 0x42)), {20}, -1, {2}},
        {"cut inside the next header", frames({{}}, bytes{0xFF, 0xF1, 0x50}), {20}, -1, {2}},
        {"cut mid-frame", [] {
             bytes b = frames({{}, {}});
             // Two frames make 54 bytes, and 49 remain. The second header is whole, so the first
             // unit is still delivered, and the failure comes when the second payload turns out 5
             // bytes short.
             b.resize(b.size() - 5);
             return b;
         }(),
         {20}, -3, {2}},
        {"first header without its block", [] {
             bytes b = frame({});
             // Only the header remains. The probe still accepts it, and the missing payload shows
             // at the first request for an access unit.
             b.resize(7);
             return b;
         }(),
         {}, -3, {}},
    };
    for (const delivery_case &c : cases) {
        attached_importer a(c.file);
        ASSERT_EQ(0, a.probe(adts_importer_ops)) << c.what;
        std::vector<uint32_t> sizes, channels;
        int result = 0;
        // Bounds the loop, so an importer that never reports an end fails the comparisons below
        // instead of hanging the test.
        for (int guard = 0; guard < 100; guard++) {
            velmor_sample_t *s = nullptr;
            result = a.next(&s);
            if (result == 0) {
                sizes.push_back(s->length);
                // The size was pushed just before, so size() - 1 is the index of this unit: the
                // third one must be at 2048.
                EXPECT_EQ(1024u * (sizes.size() - 1), s->dts) << c.what;
                EXPECT_EQ(s->dts, s->cts);
                EXPECT_EQ(1u, s->prop.ra_flags);
                EXPECT_EQ(1u, s->prop.pre_roll.distance);
                // Read after every call, which pins the unit where a new configuration takes
                // effect: 2, 6, 6 means the second unit already has six channels.
                channels.push_back(
                    ((isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data)
                        ->channels);
            }
            free_sample(s);
            if (result != 0)
                break;
        }
        EXPECT_EQ(c.end, result) << c.what;
        EXPECT_EQ(c.sizes, sizes) << c.what;
        EXPECT_EQ(c.channels, channels) << c.what;
        // The last duration is known only after a proper end. A stream that stops with an error
        // reports 0.
        EXPECT_EQ(result == IMPORT_STATUS_END ? 1024u : 0u, a.last_delta()) << c.what;
    }
}

TEST(AdtsImporter, ChannelChangeIsHeldInTheStatusUntilTheNextCall)
{
    adts_frame six = changed<adts_frame>([](adts_frame &f) { f.channels = 6; });
    attached_importer a(frames({{}, six}));
    ASSERT_EQ(0, a.probe(adts_importer_ops));
    velmor_sample_t *s = nullptr;
    ASSERT_EQ(0, a.next(&s));
    free_sample(s);
    // The first call has already read the second header, yet the summary must still describe the
    // unit just delivered.
    EXPECT_EQ(IMPORT_STATUS_CHANGED, a.importer->status);
    EXPECT_EQ(2u, ((isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data)->channels);
    ASSERT_EQ(0, a.next(&s));
    free_sample(s);
    // The new configuration takes the place of the old summary; a second entry must not appear.
    EXPECT_EQ(1u, a.importer->summaries->entry_count);
    EXPECT_EQ(6u, ((isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data)->channels);
    // Reading ahead after the final frame already found the end, so no further call is needed to
    // set this status.
    EXPECT_EQ(IMPORT_STATUS_END, a.importer->status);
}

} // namespace
