/*
 * Tests the VC-1 header parser and the dvc1 box on units built field by field. Parser tests turn a
 * sequence_fields into bytes, pass them to a vc1_state and check both the parsed headers and the
 * config record that parsing fills. A sequence header goes in before an entry point that is meant
 * to parse, because it supplies the bucket count and the default picture size. The record tests
 * build a box from such a config or from raw bytes, then parse, copy and print it.
 */
#include "container/codecs/vc1.h"

#include "codec_fixture.h"
#include "vc1_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace codec_test;

namespace {

// Pairs the parser's init and release for one test. The release also has to cope with a config
// that the test has already cleared, as the dvc1 test does.
struct vc1_state {
    vc1_parse_state_t state;
    vc1_state() { EXPECT_EQ(0, vc1_parse_state_init(&state)); }
    ~vc1_state() { vc1_release_parser(&state); }
    int sequence(const bytes_t &bytes, int update = 1)
    {
        return vc1_parse_sequence_header(&state, bytes.data(), (uint32_t)bytes.size(), update);
    }
    int entry(const bytes_t &bytes, int update = 1)
    {
        return vc1_parse_entry_point_header(&state, bytes.data(), (uint32_t)bytes.size(), update);
    }
};

TEST(Vc1Parser, ReadsUnaryCodes)
{
    // The code ends at the first 0 or after four bits, and the value is made of all bits read, the
    // final 0 included. 0xC0 starts with 110, so it gives 6 from 3 bits; 0xF0 gives 15 from 4 bits
    // without a closing 0.
    struct row {
        uint8_t byte;
        uint32_t value;
        uint32_t bits_read;
    } rows[] = {{0xE0, 14, 4}, {0xF0, 15, 4}, {0x00, 0, 1}, {0x80, 2, 2}, {0xC0, 6, 3}};
    for (const auto &r : rows) {
        // The 0xFF behind the code exposes a reader that goes too far: one extra bit would pull a
        // 1 into `rest`, which is 0 in these rows.
        bit_source source(bytes_t{r.byte, 0xFF});
        EXPECT_EQ(r.value, vc1_read_unary_code(source.bits, 4));
        // The bits that follow the code are untouched.
        uint32_t rest = (uint32_t)velmor_bitstream_read(source.bits, 8 - r.bits_read);
        EXPECT_EQ((uint32_t)(r.byte & (0xFF >> r.bits_read)), rest) << (int)r.byte;
    }
}

TEST(Vc1Parser, SequenceHeaderFrameRates)
{
    vc1_state s;
    sequence_fields f;
    f.display_ext = true;
    f.framerate_ind = 0;
    // Code 3 stands for 30 * 1000 and code 2 for a divisor of 1001. The record holds a whole
    // number, so 29.97 becomes 30.
    f.framerate_nr = 3;
    f.framerate_dr = 2;
    f.aspect_ratio = 15;
    ASSERT_EQ(0, s.sequence(sequence_header(f)));
    EXPECT_EQ(30000u, s.state.sequence.framerate_numerator);
    EXPECT_EQ(1001u, s.state.sequence.framerate_denominator);
    EXPECT_EQ(30u, s.state.config.framerate);
    EXPECT_EQ(16, s.state.sequence.aspect_width);
    EXPECT_EQ(8, s.state.sequence.aspect_height);
    EXPECT_EQ(1920, s.state.sequence.disp_horiz_size);
    // The record numbers the profile differently from the header: the header's 3 is kept as 12.
    EXPECT_EQ(12, s.state.config.profile);
    EXPECT_EQ(3, s.state.config.level);
    ASSERT_NE(nullptr, s.state.config.seqhdr);

    vc1_state t;
    f.framerate_ind = 1;
    // The explicit form means (799 + 1) / 32 = 25 frames per second.
    f.framerate_exp = 799;
    f.aspect_ratio = 5;
    ASSERT_EQ(0, t.sequence(sequence_header(f)));
    EXPECT_EQ(800u, t.state.sequence.framerate_numerator);
    EXPECT_EQ(32u, t.state.sequence.framerate_denominator);
    EXPECT_EQ(25u, t.state.config.framerate);
    // Ratio code 5 is looked up in the standard table and gives 40:33.
    EXPECT_EQ(40, t.state.sequence.aspect_width);
    EXPECT_EQ(33, t.state.sequence.aspect_height);

    // Another rate, and another header length, in the same stream.
    f.framerate_ind = 0;
    f.framerate_nr = 1;
    f.framerate_dr = 1;
    ASSERT_EQ(0, t.sequence(sequence_header(f)));
    // One record cannot describe two rates, so the stored 25 gives way to 0xFFFFFFFF, the mark for
    // no single known rate.
    EXPECT_EQ(0xFFFFFFFFu, t.state.config.framerate);
    EXPECT_EQ(1, t.state.config.multiple_sequence);
}

TEST(Vc1Parser, EntryPointTakesThePictureSizeFromTheSequence)
{
    vc1_state s;
    sequence_fields f;
    ASSERT_EQ(0, s.sequence(sequence_header(f)));
    // Without a display extension the header has no frame rate, which gives the same mark.
    EXPECT_EQ(0xFFFFFFFFu, s.state.config.framerate);
    bytes_t entry = entry_point_header(0, 1, 0, false);
    ASSERT_EQ(0, s.entry(entry));
    // Neither header names a display size, so it comes from the sequence's largest coded size:
    // (959 + 1) * 2 = 1920 and (539 + 1) * 2 = 1080.
    EXPECT_EQ(1920, s.state.sequence.disp_horiz_size);
    EXPECT_EQ(1080, s.state.sequence.disp_vert_size);
    EXPECT_EQ(1, s.state.entry_point.closed_entry_point);
    ASSERT_NE(nullptr, s.state.config.ephdr);
    // The record keeps the unit as it was passed in, with its start code and escape bytes.
    EXPECT_EQ(entry, bytes_t(s.state.config.ephdr->data,
                             s.state.config.ephdr->data + s.state.config.ephdr->length));
    // An entry point that differs from the stored one sets multiple_entry.
    ASSERT_EQ(0, s.entry(entry_point_header(0, 0, 0, true, 359, 239)));
    EXPECT_EQ(1, s.state.config.multiple_entry);
}

TEST(Vc1Parser, HrdParametersFollowTheDisplayExtension)
{
    // A sequence header without display extension but with leaky buckets, whose HRD_FULL
    // values the entry point then carries.
    vc1_state s;
    sequence_fields f;
    f.hrd_buckets = 3;
    ASSERT_EQ(0, s.sequence(sequence_header(f)));
    EXPECT_EQ(1, s.state.sequence.hrd_param_flag);
    EXPECT_EQ(3, s.state.sequence.hrd_num_leaky_buckets);
    // The 3 repeats the sequence's bucket count. The parser must step over three 8-bit values to
    // reach the size, so 720 and 480 below show that it took the count from the sequence header.
    ASSERT_EQ(0, s.entry(entry_point_header(0, 1, 3, true, 359, 239)));
    EXPECT_EQ(720, s.state.sequence.disp_horiz_size);
    EXPECT_EQ(480, s.state.sequence.disp_vert_size);
}

TEST(Vc1Parser, RemovesEmulationPreventionBeforeParsing)
{
    vc1_state s;
    sequence_fields f;
    // The fields before the sizes fill exactly 16 bits, so the two 12-bit zeros make three zero
    // bytes and the flags after them a fourth. Escaping turns these into 00 00 03 00 00.
    f.max_coded_width = 0;
    f.max_coded_height = 0;
    bytes_t bytes = sequence_header(f);
    // The zero sizes make 00 00 runs that the coder escaped.
    bytes_t escape = {0, 0, 3};
    // The search starts after the four bytes of start code and type, which are not part of the
    // escaped data.
    ASSERT_NE(bytes.end(), std::search(bytes.begin() + 4, bytes.end(), escape.begin(), escape.end()));
    ASSERT_EQ(0, s.sequence(bytes));
    EXPECT_EQ(0, s.state.sequence.max_coded_width);
    EXPECT_EQ(0, s.state.sequence.interlace);
}

TEST(Vc1Parser, RefusesUnsupportedAndForbiddenValues)
{
    // Each row changes one aspect of a header that would otherwise parse. The codes differ by
    // cause: -1 for values the parser does not support, -3 for those the syntax forbids, such as a
    // zero rate code or a missing stop bit.
    struct row {
        const char *what;
        int expected;
        void (*change)(sequence_fields &);
    } rows[] = {
        {"simple profile", -1, [](sequence_fields &f) { f.profile = 0; }},
        {"level 5", -1, [](sequence_fields &f) { f.level = 5; }},
        {"colour difference 2", -1, [](sequence_fields &f) { f.colordiff = 2; }},
        {"FRAMERATENR 0", -3, [](sequence_fields &f) { f.framerate_nr = 0; f.framerate_dr = 1; }},
        {"FRAMERATENR 8", -1, [](sequence_fields &f) { f.framerate_nr = 8; f.framerate_dr = 1; }},
        {"FRAMERATEDR 0", -3, [](sequence_fields &f) { f.framerate_nr = 1; f.framerate_dr = 0; }},
        {"FRAMERATEDR 3", -1, [](sequence_fields &f) { f.framerate_nr = 1; f.framerate_dr = 3; }},
        {"no stop bit", -3, [](sequence_fields &f) { f.stop_bit = 0; }},
    };
    for (const auto &r : rows) {
        vc1_state s;
        sequence_fields f;
        // The rate fields are written only with the display extension and framerate_ind 0, so the
        // rate rows need both set before the change is applied.
        f.display_ext = true;
        f.framerate_ind = 0;
        f.framerate_nr = 1;
        f.framerate_dr = 1;
        r.change(f);
        EXPECT_EQ(r.expected, s.sequence(sequence_header(f))) << r.what;
        // A refused header must not reach the record, and the fresh state of each row keeps this
        // check independent of the others.
        EXPECT_EQ(nullptr, s.state.config.seqhdr) << r.what;
    }
    vc1_state s;
    // This header sets both broken_link and closed_entry. Its refusal leaves the entry point
    // marked as not present.
    EXPECT_EQ(-3, s.entry(entry_point_header(1, 1, 0, false)));
    EXPECT_EQ(0, s.state.entry_point.present);
}

TEST(Vc1Parser, FrameHeaderPictureTypes)
{
    vc1_state s;
    sequence_fields f;
    // The frame coding mode is coded only in interlaced sequences, so without this the parser
    // would take its bits for the picture type.
    f.interlace = 1;
    ASSERT_EQ(0, s.sequence(sequence_header(f)));
    // The mode codes 0, 10 and 11 read as 0, 2 and 3. Picture types are unary codes except in
    // field-interlace mode, where three fixed bits are read: 101 gives 5, while a unary read would
    // stop at 10 and give 2.
    struct row {
        uint32_t fcm_bits, fcm_length, type_bits, type_length;
        uint8_t mode, type;
    } rows[] = {{0, 1, 6, 3, 0, 6},    // progressive I
                {2, 2, 2, 2, 2, 2},    // frame-interlace B
                {3, 2, 5, 3, 3, 5}};   // field-interlace, FPTYPE 5
    for (const auto &r : rows) {
        bit_writer w;
        w.put(r.fcm_length, r.fcm_bits);
        w.put(r.type_length, r.type_bits);
        bytes_t frame = ebdu(0x0D, w);
        vc1_picture_info_t picture = {};
        ASSERT_EQ(0, vc1_parse_frame_header(s.state.bits, &s.state.sequence, &picture, s.state.rbdu,
                                            frame.data(), (uint32_t)frame.size()));
        EXPECT_EQ(r.mode, picture.frame_coding_mode);
        EXPECT_EQ(r.type, picture.type);
        EXPECT_EQ(1, picture.present);
    }
}

TEST(Vc1Parser, FindsTheNextEbduAndItsTrailingZeros)
{
    // The first unit is 7 bytes long, start code included. The zero after it belongs to neither
    // unit, as the next start code is the three bytes 00 00 01.
    bytes_t stream = {0, 0, 1, 0x0D, 0x12, 0x34, 0x56, 0, 0, 0, 1, 0x0F, 0x77};
    velmor_bs_t *bs = velmor_bs_create();
    velmor_bs_import(bs, stream.data(), (uint32_t)stream.size());
    uint8_t type = 0;
    // Starts at a wrong value so that the count of 1 must come from the call.
    uint64_t zeros = 9;
    EXPECT_EQ(7u, vc1_find_next_ebdu(bs, &type, &zeros));
    EXPECT_EQ(0x0D, type);
    EXPECT_EQ(1u, zeros);
    // Skips the 7 bytes of the unit and its 1 trailing zero, which puts the stream on the next
    // start code.
    velmor_bs_skip(bs, 8);
    // The last unit runs to the end of the data.
    EXPECT_EQ(5u, vc1_find_next_ebdu(bs, &type, &zeros));
    EXPECT_EQ(0x0F, type);
    velmor_bs_skip(bs, 5);
    // At the end of the data the length is 0 and the type is set to 0xFF.
    EXPECT_EQ(0u, vc1_find_next_ebdu(bs, &type, &zeros));
    EXPECT_EQ(0xFF, type);
    velmor_bs_destroy(bs);
}

// Copies the built box into a vector and frees the original. A null result becomes an empty
// vector, which the tests read as a failed build.
bytes_t built_dvc1(const vc1_specific_params_t &params)
{
    uint32_t size = 0;
    uint8_t *data = vc1_build_dvc1_box(&params, &size);
    bytes_t bytes = data ? bytes_t(data, data + size) : bytes_t();
    free(data);
    return bytes;
}

TEST(Vc1Record, BuildsParsesCopiesAndPrintsDvc1)
{
    vc1_state s;
    sequence_fields f;
    f.interlace = 1;
    ASSERT_EQ(0, s.sequence(sequence_header(f)));
    ASSERT_EQ(0, s.entry(entry_point_header(0, 1, 0, false)));
    vc1_specific_params_t &config = s.state.config;
    EXPECT_EQ(1, config.interlaced);
    // The sequence has no display extension and so no known rate; 25 gives the box a rate that is
    // easy to recognise.
    config.framerate = 25;
    bytes_t box = built_dvc1(config);
    // 15 is the 8-byte box header plus 7 bytes of fixed fields; the two stored units follow.
    ASSERT_EQ(15u + config.seqhdr->length + config.ephdr->length, box.size());
    // 0xC6 is 1100 011 0: profile 12, level 3 and a reserved bit. 0x60 repeats the level as 011,
    // then has cbr 0 and the first four reserved1 bits. In 0x1E two more reserved bits come before
    // no_interlace 0 and no_multiple_seq 1. The last four bytes are the rate.
    EXPECT_EQ(bytes_t({0xC6, 0x60, 0x1E, 0, 0, 0, 25}), bytes_t(box.begin() + 8, box.begin() + 15));

    vc1_specific_params_t parsed = {};
    ASSERT_EQ(0, vc1_parse_dvc1_bytes(&parsed, box.data(), box.size()));
    EXPECT_EQ(12, parsed.profile);
    EXPECT_EQ(3, parsed.level);
    EXPECT_EQ(1, parsed.interlaced);
    EXPECT_EQ(0, parsed.multiple_sequence);
    EXPECT_EQ(25u, parsed.framerate);
    EXPECT_EQ(box, built_dvc1(parsed));

    vc1_specific_params_t copy = {};
    ASSERT_EQ(0, vc1_copy_params(&copy, &parsed));
    // The copy must own its header bytes, because both records are cleared separately below.
    EXPECT_NE(copy.seqhdr->data, parsed.seqhdr->data);
    EXPECT_EQ(box, built_dvc1(copy));
    vc1_clear_specific_params(&copy);
    vc1_clear_specific_params(&parsed);

    raw_box raw(box);
    std::string text;
    ASSERT_EQ(0, capture_print(vc1_print_dvc1_box, raw, &text));
    // Position 0 means the text begins with this heading, not merely that it contains it.
    EXPECT_EQ(0u, text.find("[dvc1: VC1 Specific Box]\n    position = 0\n"));
    EXPECT_NE(std::string::npos, text.find("    profile = 12\n    level = 3\n    reserved = 0\n"
                                           "    level = 3\n    cbr = 0\n    reserved1 = 0x00\n"
                                           "    no_interlace = 0\n    no_multiple_seq = 1\n"));
    EXPECT_NE(std::string::npos, text.find("    framerate = 25\n    seqhdr_ephdr[]\n"
                                           "        0x00 0x00 0x01 0x0f "));
    EXPECT_EQ('\n', text.back());

    config.ephdr->length = 0;
    free(config.ephdr->data);
    // The bytes were just freed, so the pointer is reset before the record is built from and
    // cleared again.
    config.ephdr->data = nullptr;
    bytes_t without_entry = built_dvc1(config);
    // An entry header of length 0 is accepted, and the box shrinks by exactly that unit.
    EXPECT_EQ(box.size() - entry_point_header(0, 1, 0, false).size(), without_entry.size());
    vc1_clear_specific_params(&config);
    // With its headers cleared the record can no longer be built.
    EXPECT_TRUE(built_dvc1(config).empty());
}

TEST(Vc1Record, ParsesTheHeaderArea)
{
    // The units are 4 + 16 = 20 and 4 + 6 = 10 bytes. Their filler cannot form a start code, so
    // the parser has just one place to split them.
    bytes_t sequence = concat({{0, 0, 1, 0x0F}, bytes_t(16, 0x55)});
    bytes_t entry = concat({{0, 0, 1, 0x0E}, bytes_t(6, 0x66)});
    bytes_t head = {0xC6, 0x60, 0x1E, 0, 0, 0, 30};
    bytes_t box = make_box("dvc1", concat({head, sequence, entry}));
    vc1_specific_params_t parsed = {};
    ASSERT_EQ(0, vc1_parse_dvc1_bytes(&parsed, box.data(), box.size()));
    ASSERT_EQ(20u, parsed.seqhdr->length);
    ASSERT_EQ(10u, parsed.ephdr->length);
    EXPECT_EQ(sequence, bytes_t(parsed.seqhdr->data, parsed.seqhdr->data + 20));
    EXPECT_EQ(entry, bytes_t(parsed.ephdr->data, parsed.ephdr->data + 10));
    vc1_clear_specific_params(&parsed);

    // A header area that does not begin with a sequence header still parses, but both stored
    // headers stay empty.
    box = make_box("dvc1", concat({head, entry}));
    ASSERT_EQ(0, vc1_parse_dvc1_bytes(&parsed, box.data(), box.size()));
    EXPECT_EQ(0u, parsed.seqhdr->length);
    EXPECT_EQ(0u, parsed.ephdr->length);
    vc1_clear_specific_params(&parsed);

    // 0x46 is 0100 011 0, profile 4 where the advanced profile has 12. The parser answers -5,
    // while printing succeeds and leaves out the profile fields.
    bytes_t simple = {0x46, 0x60, 0x1E, 0, 0, 0, 30};
    box = make_box("dvc1", concat({simple, sequence}));
    EXPECT_EQ(-5, vc1_parse_dvc1_bytes(&parsed, box.data(), box.size()));
    raw_box raw(box);
    std::string text;
    EXPECT_EQ(0, capture_print(vc1_print_dvc1_box, raw, &text));
    EXPECT_EQ(std::string::npos, text.find("profile"));
    vc1_clear_specific_params(&parsed);
}

} // namespace
