// The MPEG-4 ALS importer on byte fixtures (no ALS encoder is at hand): the configuration and
// its refusals, random access units with sizes in the configuration or before each unit, a
// stream without random access, and size fields that claim more than the stream holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/codecs/codec_specific.h"
#include "container/codecs/mp4sys.h"
#include "container/codecs/summary.h"
#include "importer_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds ALS streams from a description and checks the importer's probe, the decoder configuration
// it stores and the units it delivers. The description is serialised as a fixed 30-byte
// configuration, then an optional size table, then the units. The defaults give 2500 samples in
// frames of 256 with a random access unit at each frame, so ten units are expected, the last
// covering 196 samples. Sizes and counts are written as claimed, without checking them against the
// bytes that follow, and the refusal cases depend on that.
struct als_stream {
    uint32_t samp_freq = 48000, samples = 2500;
    uint16_t channels = 1; // coded: stereo
    uint8_t resolution = 1; // 16-bit
    uint16_t frame_length = 255; // 256 samples a frame
    uint8_t random_access = 1;
    uint8_t ra_flag = 2;
    uint8_t byte20 = 0, byte21 = 0;
    uint32_t header_size = 0, trailer_size = 0;
    std::vector<uint32_t> units; // unit sizes
    uint32_t whole_rest = 0;     // random_access 0: bytes after the configuration
};

void be32(bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((uint8_t)(v >> s));
}

// Writes the fixed fields only, always 30 bytes. Tests rely on these offsets: ra_flag is in the
// top two bits of byte 18, and a size table would start at byte 30.
bytes configuration(const als_stream &s)
{
    bytes b = {'A', 'L', 'S', 0};
    be32(b, s.samp_freq);
    be32(b, s.samples);
    b.push_back((uint8_t)(s.channels >> 8));
    b.push_back((uint8_t)s.channels);
    b.push_back((uint8_t)(s.resolution << 2));
    b.push_back((uint8_t)(s.frame_length >> 8));
    b.push_back((uint8_t)s.frame_length);
    b.push_back(s.random_access);
    b.push_back((uint8_t)(s.ra_flag << 6 | 0x10));
    b.push_back(0x20);
    b.push_back(s.byte20);
    b.push_back(s.byte21);
    // Only the sizes of the original header and trailer are written; no such bytes are ever added
    // to the file. Any nonzero value is therefore a claim the stream does not back.
    be32(b, s.header_size);
    be32(b, s.trailer_size);
    return b;
}

bytes file_of(const als_stream &s)
{
    bytes b = configuration(s);
    // With ra_flag 2 all sizes stand together before the first unit; with ra_flag 1 each size
    // stands directly before its own unit. Any other value writes no sizes.
    if (s.ra_flag == 2)
        for (uint32_t size : s.units)
            be32(b, size);
    for (size_t i = 0; i < s.units.size(); i++) {
        if (s.ra_flag == 1)
            be32(b, s.units[i]);
        // Each unit is filled with its own value, 0xA0 for the first and 0xA1 for the second, so a
        // delivered unit can be recognised by its first byte.
        b.insert(b.end(), s.units[i], (uint8_t)(0xA0 + i));
    }
    for (uint32_t i = 0; i < s.whole_rest; i++)
        b.push_back((uint8_t)i);
    return b;
}

TEST(AlsImporter, ProbeReadsTheConfiguration)
{
    struct probe_case {
        const char *what;
        bytes file;
        int result;
    } cases[] = {
        {"ra_flag 2", file_of(changed<als_stream>([](als_stream &s) { s.units = {10, 20, 30, 40, 50, 60, 70, 80, 90, 5}; })), 0},
        {"unknown sample count", file_of(changed<als_stream>([](als_stream &s) { s.samples = 0xFFFFFFFF; })), -5},
        {"resolution 4", file_of(changed<als_stream>([](als_stream &s) { s.resolution = 4; })), -1},
        {"ra_flag 0", file_of(changed<als_stream>([](als_stream &s) { s.ra_flag = 0; })), -5},
        {"mono with joint stereo", file_of(changed<als_stream>([](als_stream &s) {
             // The channel field holds the count minus one, so 0 is mono, which cannot go with the
             // joint stereo bit set in byte 20.
             s.channels = 0;
             s.byte20 = 0x08;
         })),
         -3},
        {"not ALS", bytes(40, 'x'), -3},
        {"cut inside the fixed fields", [] {
             bytes b = file_of({});
             // Keeps bytes 0 to 14, so the data ends just before the frame length field.
             b.resize(15);
             return b;
         }(),
         -3},
        // Size fields that claim more than the stream holds are refused without allocating
        // what they claim.
        {"original header past the end", file_of(changed<als_stream>([](als_stream &s) { s.header_size = 0xFFFFFFF0; })), -3},
        {"unit size table past the end", file_of(changed<als_stream>([](als_stream &s) {
             // Frame length 0 means one sample a frame, so this count asks for 0xFFFFFF00 units
             // and a table of almost 16 GiB, while the file has 30 bytes. The count stays below
             // 0xFFFFFFFF, which means unknown and is refused with -5 instead.
             s.samples = 0xFFFFFF00;
             s.frame_length = 0;
         })),
         -3},
        {"aux data past the end", [] {
             als_stream s;
             s.byte21 = 0x01;
             s.units = {10, 20, 30, 40, 50, 60, 70, 80, 90, 5};
             bytes b = file_of(s);
             // aux_size behind the unit size table
             bytes aux = {0x7F, 0xFF, 0xFF, 0xFF};
             // The ten sizes take 40 bytes after the 30 fixed ones, so the aux size goes in at
             // offset 70. It claims 0x7FFFFFFF bytes where only the 455 bytes of the units follow.
             b.insert(b.begin() + 30 + 40, aux.begin(), aux.end());
             return b;
         }(),
         -3},
    };
    for (const probe_case &c : cases) {
        attached_importer a(c.file);
        ASSERT_TRUE(a.probes_as(als_importer_ops, c.result)) << c.what;
    }
}

// The ALSSpecificConfig inside the summary's DecoderSpecificInfo.
bytes dsi_als_config(attached_importer &a)
{
    auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
    auto *record = (isom_codec_specific_t *)velmor_list_at(s->codec_specific, 1)->data;
    auto *params = (mp4sys_decoder_params_t *)record->data.structured;
    // Returning nothing turns a missing configuration into a failed comparison in the caller
    // instead of a null dereference.
    if (!params || !params->dsi)
        return {};
    bytes dsi(params->dsi->payload, params->dsi->payload + params->dsi->payload_length);
    const uint8_t id[4] = {'A', 'L', 'S', 0};
    // The ALS part follows other fields of the DecoderSpecificInfo, so it is found by its
    // identifier and not by a fixed offset. If the identifier is absent the result is empty, and
    // bytes after the configuration are kept, so either one fails the comparison.
    auto at = std::search(dsi.begin(), dsi.end(), id, id + 4);
    return bytes(at, dsi.end());
}

TEST(AlsImporter, RandomAccessUnitsBecomeAccessUnits)
{
    std::vector<uint32_t> ten = {10, 20, 30, 40, 50, 60, 70, 80, 90, 5};
    struct delivery_case {
        const char *what;
        als_stream stream;
        std::vector<uint32_t> sizes;
        uint32_t samples_per_unit, last_delta;
        int end;
    } cases[] = {
        {"sizes in the configuration", changed<als_stream>([](als_stream &s) { s.units = {10, 20, 30, 40, 50, 60, 70, 80, 90, 5}; }),
         ten, 256, 2500 - 9 * 256, IMPORT_STATUS_END},
        {"sizes before each unit", changed<als_stream>([](als_stream &s) {
             s.ra_flag = 1;
             // Five frames of 256 samples make a unit of 1280, so 2500 samples need two units, and
             // the last covers 1220.
             s.random_access = 5;
             s.units = {100, 7};
         }),
         {100, 7}, 1280, 2500 - 1280, IMPORT_STATUS_END},
        {"no random access", changed<als_stream>([](als_stream &s) {
             // Without random access the 777 bytes after the configuration are one unit lasting
             // all 2500 samples, and the summary gives 0 samples per frame. No sizes are written,
             // because the list of units is empty.
             s.random_access = 0;
             s.ra_flag = 1;
             s.whole_rest = 777;
         }),
         {777}, 0, 2500, IMPORT_STATUS_END},
        {"unit cut short", changed<als_stream>([](als_stream &s) {
             s.ra_flag = 1;
             s.random_access = 5;
             // The sample count calls for two units, but the file ends after the first. That one
             // is delivered, the next call fails, and no last duration is reported.
             s.units = {100};
         }),
         {100}, 1280, 0, -3},
    };
    for (const delivery_case &c : cases) {
        bytes file = file_of(c.stream);
        attached_importer a(file);
        ASSERT_EQ(0, a.probe(als_importer_ops)) << c.what;
        auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        // 36 is the MPEG-4 audio object type of ALS. The values below undo the coded fields:
        // channels 1 means 2, and resolution 1 means 16 bits.
        EXPECT_EQ(36u, s->audio_object_type);
        EXPECT_EQ(2u, s->channels);
        EXPECT_EQ(16u, s->sample_size);
        EXPECT_EQ(48000u, s->frequency);
        EXPECT_EQ(c.samples_per_unit, s->samples_per_frame) << c.what;
        // The decoder gets the configuration without ra_flag and without the size table.
        bytes expected = configuration(c.stream);
        // Clears the two ra_flag bits and keeps the rest: 0x90 for ra_flag 2 becomes 0x10. The
        // size table needs no removal, since configuration() never writes it.
        expected[18] &= 0x3F;
        EXPECT_EQ(expected, dsi_als_config(a)) << c.what;

        int end = 0;
        std::vector<delivered_unit> units = drain_units(a, &end, 100);
        EXPECT_EQ(c.end, end) << c.what;
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(c.samples_per_unit * i, units[i].dts) << c.what;
            // The single unit of a stream without random access is filled with bytes counting from
            // 0, so the marker value applies only to the other cases.
            if (c.stream.random_access) {
                EXPECT_EQ((uint8_t)(0xA0 + i), units[i].data[0]) << c.what;
            }
        }
        // The loop above looks only at units that arrived; this comparison is what catches a
        // missing or surplus one.
        EXPECT_EQ(c.sizes, unit_sizes(units)) << c.what;
        EXPECT_EQ(c.last_delta, a.last_delta()) << c.what;
    }
}

} // namespace
