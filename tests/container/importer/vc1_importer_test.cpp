// The VC-1 importer on streams built from byte fixtures (no encoder here makes VC-1 advanced
// profile): recognition, access units cut at frame boundaries with their data units as they
// stand, picture order and sample properties, and the streams it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "container/codecs/vc1.h"
#include "importer_fixture.h"
#include "../codecs/codec_fixture.h"
#include "../codecs/vc1_fixture.h"

using namespace codec_test;

namespace {

// A progressive frame of PTYPE `type` ('I', 'P', 'B' or 'b' for BI) with `coded` coded bytes.
bytes_t frame(char type, uint8_t fill = 0x5A, int coded = 40)
{
    bit_writer w;
    switch (type) {
    case 'I': w.put(3, 6); break;
    case 'P': w.put(1, 0); break;
    case 'B': w.put(2, 2); break;
    default: w.put(4, 14); break;
    }
    // The fill starts right behind the picture type, off the byte grid. Frames of one type get
    // different fills in the order cases, so a unit delivered in the wrong place fails the data
    // comparison.
    for (int i = 0; i < coded; i++)
        w.put(8, fill);
    return ebdu(0x0D, w);
}

sequence_fields sequence_25fps()
{
    sequence_fields f;
    f.display_ext = true;
    f.disp_width = 1920;
    f.disp_height = 1080;
    f.aspect_ratio = 1;
    f.framerate_ind = 0;
    f.framerate_nr = 2; // 25
    f.framerate_dr = 1;
    return f;
}

// Built on the first call and kept, so the reference stays valid and the same bytes serve as input
// and as expected value.
const bytes_t &sequence()
{
    static const bytes_t bytes = sequence_header(sequence_25fps());
    return bytes;
}

const bytes_t &entry_point(uint32_t closed = 1)
{
    static const bytes_t open = entry_point_header(0, 0, 0, false);
    static const bytes_t closed_entry = entry_point_header(0, 1, 0, false);
    return closed ? closed_entry : open;
}

// Joined across units, parts is the input stream; joined within one unit, it is the exact sample
// data expected back. Listing the sequence header and entry point with a frame therefore says that
// they belong to the unit of the frame behind them.
struct expected_unit {
    std::vector<bytes_t> parts; // the unit's data units in order
    // Both count frames. dts is the place in the stream; cts is the place in display order, moved
    // on by one when B frames are present so that no unit is composed before it is decoded.
    uint64_t dts, cts;
    uint32_t ra_flags;
    uint8_t leading, independent, disposable, allow_earlier;
};

struct order_case {
    const char *what;
    std::vector<expected_unit> units;
    bool bframes;
};

TEST(Vc1Importer, AccessUnitsPictureOrderAndProperties)
{
    const bytes_t &S = sequence(), &E = entry_point(), &O = entry_point(0);
    // In the open case the stream order is I P I B BI and the display order I P B BI I. Counting
    // display places from 1 gives composition times 1, 2, 5, 3, 4 against decoding times 0 to 4.
    const order_case cases[] = {
        {"I and P only: no reordering",
         {{{S, E, frame('I')}, 0, 0, 1, 2, 2, 1, 0},
          {{frame('P')}, 1, 1, 0, 2, 1, 1, 0},
          {{frame('P', 0x11)}, 2, 2, 0, 2, 1, 1, 0}},
         false},
        // Decoding order I P B B P: composition keys 1, 4, 2, 3, 5.
        {"I P B B P",
         {{{S, E, frame('I')}, 0, 1, 1, 2, 2, 1, 0},
          {{frame('P')}, 1, 4, 0, 2, 1, 1, 1},
          {{frame('B')}, 2, 2, 0, 2, 1, 2, 0},
          {{frame('B', 0x22)}, 3, 3, 0, 2, 1, 2, 0},
          {{frame('P', 0x33)}, 4, 5, 0, 2, 1, 1, 1}},
         true},
        // An open entry point: the B frames behind the second I are shown before it, and are
        // leading pictures that need what came before.
        {"open GOP",
         {{{S, E, frame('I')}, 0, 1, 1, 2, 2, 1, 0},
          {{frame('P')}, 1, 2, 0, 2, 1, 1, 1},
          {{O, frame('I', 0x44)}, 2, 5, 1, 2, 2, 1, 1},
          {{frame('B')}, 3, 3, 0, 1, 1, 2, 0},
          {{frame('b')}, 4, 4, 0, 2, 2, 2, 0}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes_t stream;
        for (const auto &u : c.units)
            for (const auto &p : u.parts)
                stream.insert(stream.end(), p.begin(), p.end());
        attached_importer a(stream);
        ASSERT_EQ(0, a.select());
        EXPECT_STREQ("VC-1", a.importer->funcs.name);
        velmor_entry_t *entry = velmor_list_at(a.importer->summaries, 1);
        ASSERT_NE(entry, nullptr);
        isom_video_summary_t *summary = (isom_video_summary_t *)entry->data;
        EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_ISO_VC_1, summary->codec_type));
        EXPECT_EQ(1920u, summary->width);
        EXPECT_EQ(1080u, summary->height);
        EXPECT_EQ(25u, summary->timescale);
        EXPECT_EQ(1u, summary->timebase);
        EXPECT_EQ(0, summary->vfr);
        EXPECT_EQ(1u, summary->aspect_h);
        EXPECT_EQ(1u, summary->aspect_v);
        EXPECT_EQ(1, summary->colour.primaries);
        // The summary has to know the largest unit before the first one is handed out. A unit's
        // headers count towards its size, so in these cases the first unit is the largest.
        size_t largest = 0;
        for (const auto &u : c.units) {
            size_t length = 0;
            for (const auto &p : u.parts)
                length += p.size();
            largest = std::max(largest, length);
        }
        EXPECT_EQ(largest, summary->max_au_length);
        // The 'dvc1' record holds the first headers as they stand.
        ASSERT_EQ(1u, summary->codec_specific->entry_count);
        isom_codec_specific_t *record =
            (isom_codec_specific_t *)summary->codec_specific->head->data;
        EXPECT_EQ(VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1, record->type);
        vc1_specific_params_t params{};
        ASSERT_EQ(0, vc1_parse_dvc1_bytes(&params, record->data.unstructured, record->size));
        ASSERT_NE(params.seqhdr, nullptr);
        EXPECT_EQ(S, bytes_t(params.seqhdr->data, params.seqhdr->data + params.seqhdr->length));
        EXPECT_EQ(c.bframes, params.bframe_present != 0);
        EXPECT_EQ(25u, params.framerate);
        vc1_clear_specific_params(&params);

        // Delivery starts at the first unit although the summary already covered the whole stream,
        // so what recognition read has to come out again.
        for (size_t i = 0; i < c.units.size(); i++) {
            const expected_unit &u = c.units[i];
            velmor_sample_t *s = nullptr;
            ASSERT_EQ(0, a.next(&s)) << i;
            ASSERT_NE(s, nullptr) << i;
            bytes_t data;
            for (const auto &p : u.parts)
                data.insert(data.end(), p.begin(), p.end());
            EXPECT_EQ(data, bytes_t(s->data, s->data + s->length)) << i;
            EXPECT_EQ(u.dts, s->dts) << i;
            EXPECT_EQ(u.cts, s->cts) << i;
            EXPECT_EQ(u.ra_flags, s->prop.ra_flags) << i;
            EXPECT_EQ(u.leading, s->prop.leading) << i;
            EXPECT_EQ(u.independent, s->prop.independent) << i;
            EXPECT_EQ(u.disposable, s->prop.disposable) << i;
            EXPECT_EQ(u.allow_earlier, s->prop.allow_earlier) << i;
            EXPECT_EQ(2, s->prop.redundant) << i;
            free_sample(s);
        }
        velmor_sample_t *s = nullptr;
        EXPECT_EQ(IMPORT_STATUS_END, a.next(&s));
        EXPECT_EQ(nullptr, s);
        EXPECT_EQ(1u, a.last_delta());
    }
}

// probe is the exact result wanted, 0 for an accepted stream. The lengths and the size are
// compared only for accepted streams, so refused rows leave them empty or 0.
struct refusal_case {
    const char *what;
    bytes_t stream;
    int probe;
    std::vector<size_t> lengths; // of the units delivered after an accepted probe
    uint32_t width, height;
};

TEST(Vc1Importer, RecognitionAndRefusals)
{
    const bytes_t &S = sequence(), &E = entry_point();
    sequence_fields plain; // no display extension: the entry point gives the size
    // These fields hold half the size less one: 639 stands for (639 + 1) * 2 = 1280 and 359 for
    // 720, the size expected in the row that uses this header.
    plain.max_coded_width = 639;
    plain.max_coded_height = 359;
    bytes_t plain_sequence = sequence_header(plain);
    const bytes_t I = frame('I'), P = frame('P');
    const size_t first = S.size() + E.size() + I.size();
    // Units beyond the size the importer's buffers start with, and beyond the payload the
    // parsers take.
    const bytes_t large_I = frame('I', 0x5A, 10000), larger_P = frame('P', 0x5A, 70000);
    // The codes tell refusals apart: -5 for user data and for H.264, -1 when no entry point
    // precedes the frames, and -3 for the other refused rows, empty input included.
    const refusal_case cases[] = {
        {"large units", concat({S, E, large_I, larger_P}), 0,
         {S.size() + E.size() + large_I.size(), larger_P.size()}, 1920, 1080},
        {"leading zero bytes", concat({bytes_t(5, 0), S, E, I, P}), 0, {first, P.size()}, 1920, 1080},
        {"a trailing sequence header ends in an empty unit", concat({S, E, I, S}), 0, {first, 0},
         1920, 1080},
        // The unit is too short to read and is dropped with the end of the input.
        {"a frame unit of four bytes at the end", concat({S, E, I, bytes_t{0, 0, 1, 0x0D}}), 0,
         {first}, 1920, 1080},
        {"the display size from the entry point", concat({plain_sequence, E, I}), 0,
         {plain_sequence.size() + E.size() + I.size()}, 1280, 720},
        {"another first byte", concat({bytes_t{0x47}, S, E, I}), -3, {}, 0, 0},
        {"no bytes", {}, -3, {}, 0, 0},
        {"zero bytes only", bytes_t(64, 0), -3, {}, 0, 0},
        {"user data", concat({S, E, bytes_t{0, 0, 1, 0x1B, 1, 2, 3, 4}, I}), -5, {}, 0, 0},
        {"a forbidden unit type", concat({S, E, bytes_t{0, 0, 1, 0xFF, 1, 2, 3, 4}, I}), -3, {}, 0,
         0},
        {"no entry point", concat({S, I, P}), -1, {}, 0, 0},
        {"disposable pictures only", concat({S, E, frame('B'), frame('B', 1)}), -3, {}, 0, 0},
        {"an H.264 stream", bytes_t{0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 1, 0x68, 0xCE}, -5, {}, 0,
         0},
        {"a broken link in a closed entry point",
         concat({S, entry_point_header(1, 1, 0, false), I}), -3, {}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        attached_importer a(c.stream);
        ASSERT_TRUE(a.probes_as(vc1_importer_ops, c.probe));
        if (c.probe != 0)
            continue;
        isom_video_summary_t *summary =
            (isom_video_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        EXPECT_EQ(c.width, summary->width);
        EXPECT_EQ(c.height, summary->height);
        int last = 0;
        std::vector<delivered_unit> units = drain_units(a, &last);
        EXPECT_EQ(IMPORT_STATUS_END, last);
        // The counts must match before the loop, which indexes both vectors. An empty closing unit
        // counts as delivered, with length 0.
        ASSERT_EQ(c.lengths.size(), units.size());
        for (size_t i = 0; i < units.size(); i++)
            EXPECT_EQ(c.lengths[i], units[i].length) << i;
        EXPECT_EQ(1u, a.last_delta());
    }
}

} // namespace
