// Hostile input to the codec header parsers and configuration-box parsers and printers: tiny
// fixtures with reserved or out-of-range codes and truncations give the documented error, and
// every prefix of a valid unit parses without reading beyond it (the sanitizers watch).
#include "container/codecs/a52.h"
#include "container/codecs/alac.h"
#include "container/codecs/dts.h"
#include "container/codecs/vc1.h"
#include "container/codecs/wma.h"

#include "codec_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace codec_test;

namespace {

// Feeds broken and cut-short input to the codec header and box parsers and to the box printers,
// and compares exact return codes. A fixture pairs its bytes with a kind, and run_parser turns
// that kind into one call on fresh state, releasing what the call may have allocated whether or
// not it succeeded. The first test runs a table of hand-made units against their expected results.
// The second builds valid boxes and units and cuts them at every length: a box has to fail below
// its fixed fields and succeed from there on, while a header has to give the same result as the
// same prefix filled up with zeros.
enum parser_kind {
    DAC3,
    DEC3,
    DVC1,
    DDTS,
    ALAC,
    AC3_SYNCFRAME,
    EAC3_SYNCFRAME,
    VC1_SEQUENCE,
    VC1_ENTRY_POINT,
    DTS_CORE,
    DTS_EXTENSION,
    NO_PARSER, // a box only printed
};

// Runs one parser over the bytes as the importers and the record conversion hand them over.
int run_parser(parser_kind kind, const bytes_t &bytes)
{
    // Each case starts from zeroed or newly initialised state, so a result depends on the bytes
    // alone. The prefix test needs that, since it compares two runs of the same kind with each
    // other.
    switch (kind) {
    case DAC3: {
        ac3_specific_params_t p = {};
        return ac3_parse_dac3_bytes(&p, bytes.data(), bytes.size());
    }
    case DEC3: {
        eac3_specific_params_t p = {};
        return eac3_parse_dec3_bytes(&p, bytes.data(), bytes.size());
    }
    case DVC1: {
        vc1_specific_params_t p = {};
        // The result is stored first because the clear has to run after a failed parse as well as
        // after a good one.
        int result = vc1_parse_dvc1_bytes(&p, bytes.data(), bytes.size());
        vc1_clear_specific_params(&p);
        return result;
    }
    case DDTS: {
        dts_specific_params_t p = {};
        int result = dts_parse_ddts_bytes(&p, bytes.data(), bytes.size());
        // The returned type is not checked; the call only has to cope with the parsed value. In
        // the table's ddts row the byte 0x3E is 00 11111 0 in bits, which puts 31, the largest
        // five-bit value, into StreamConstruction.
        if (result == 0)
            dts_get_codec_type(&p); // any parsed StreamConstruction
        // The record lives on the stack, so nothing else releases its reserved box. The data goes
        // first because its pointer is held in the box that the next call frees. This also runs
        // when the parse failed.
        if (p.reserved_box) {
            free(p.reserved_box->data);
            free(p.reserved_box);
        }
        return result;
    }
    case ALAC: {
        alac_specific_params_t p = {};
        return alac_parse_alac_bytes(&p, bytes.data(), bytes.size());
    }
    case AC3_SYNCFRAME: {
        // The state only borrows the reader, so the source has to live until the parser has
        // returned; it frees the stream at the end of this scope.
        bit_source source(bytes);
        ac3_parse_state_t state = {};
        state.bits = source.bits;
        return ac3_parse_syncframe_header(&state);
    }
    case EAC3_SYNCFRAME: {
        bit_source source(bytes);
        eac3_parse_state_t state = {};
        state.bits = source.bits;
        // Every E-AC-3 fixture runs with this count planted in the state, and the valid ones still
        // have to return 0.
        state.number_of_independent_substreams = 200; // a count beyond the record's room
        return eac3_parse_syncframe_header(&state);
    }
    case VC1_SEQUENCE:
    case VC1_ENTRY_POINT: {
        vc1_parse_state_t state;
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function returning int.
        EXPECT_EQ(0, vc1_parse_state_init(&state));
        // A VC-1 entry point depends on the sequence header before it: with HRD parameters on, it
        // carries one 8-bit fullness for each leaky bucket. Presetting the flag and 31, the
        // largest five-bit count, lets an entry point be parsed alone and still ask for 31 bytes
        // of them.
        state.sequence.hrd_param_flag = 1;
        state.sequence.hrd_num_leaky_buckets = 31;
        int result = kind == VC1_SEQUENCE
                         ? vc1_parse_sequence_header(&state, bytes.data(), (uint32_t)bytes.size(), 1)
                         : vc1_parse_entry_point_header(&state, bytes.data(), (uint32_t)bytes.size(), 1);
        vc1_release_parser(&state);
        return result;
    }
    case DTS_CORE:
    case DTS_EXTENSION: {
        bit_source source(bytes);
        dts_info_t *info = (dts_info_t *)calloc(1, sizeof(dts_info_t));
        info->bits = source.bits;
        int result = kind == DTS_CORE ? dts_parse_core_substream(info)
                                      : dts_parse_extension_substream(info);
        // These two run after a failed parse too, so they meet a partly filled info. Their outcome
        // does not change the returned code.
        dts_max_channel_count(info);
        dts_update_specific_record(info);
        // The record inside info can own a reserved box, which freeing info alone would leave
        // behind.
        if (info->ddts_param.reserved_box) {
            free(info->ddts_param.reserved_box->data);
            free(info->ddts_param.reserved_box);
        }
        free(info);
        return result;
    }
    case NO_PARSER:
        break;
    }
    // Only NO_PARSER gets here. The tables expect 0 or a negative code, so a print-only row sent
    // through this function by mistake cannot pass.
    return 1;
}

// Packs pairs of bit count and value, most significant bit first, then adds zero bytes up to
// `size`. A `size` of 0 only completes the last byte, and longer content is not cut. For example
// {2, 1}, {3, 0}, {2, 1} gives the bits 01 000 01 and a filling 0, the byte 0x42.
bytes_t bits_of(std::initializer_list<std::pair<uint32_t, uint64_t>> fields, size_t size = 0)
{
    bit_writer w;
    for (const auto &f : fields)
        w.put(f.first, f.second);
    w.pad_to(size);
    return w.bytes;
}

// The bytes are the whole unit with its box header, sync word or start code, and `expected` is the
// parser's exact return value, not just success or failure.
struct hostile_case {
    const char *what;
    parser_kind kind;
    bytes_t bytes;
    int expected;
};

TEST(CodecHostileInput, ReservedCodesAndTruncationsGiveTheirErrors)
{
    // Three payload bytes behind the 8-byte header make 11, and the parser wants exactly that. The
    // rows below drop the last byte, or keep all bytes and let the size field say 12.
    const bytes_t dac3 = {0, 0, 0, 11, 'd', 'a', 'c', '3', 0x10, 0x3D, 0xC0};
    // The low three bits of the second payload byte hold the number of independent substreams less
    // one, so the row with 0x02 there promises three and holds one. In the row ending in 0x02 the
    // bits 000 0001 0 announce one dependent substream, whose nine-bit chan_loc begins in the last
    // bit and needs a further byte.
    const bytes_t dec3 = {0, 0, 0, 13, 'd', 'e', 'c', '3', 0x14, 0x00, 0x20, 0x0F, 0x00};
    // Many rows sit one step past a limit: frmsizecod 38 fails where the valid row uses 37, and
    // E-AC-3 bsid 17 fails where 16 passes. The 32-bit field opening the AC-3 rows is the 16-bit
    // sync word and the 16 bits after it. Rows whose box size is 1 carry the real size in the next
    // eight bytes, so their fields start at byte 16 and not at byte 8. Expected codes differ
    // between parsers, so a new row needs the code of its own parser.
    const hostile_case cases[] = {
        {"dac3 of 10 bytes", DAC3, bytes_t(dac3.begin(), dac3.end() - 1), -3},
        {"dac3 whose size says 12", DAC3, concat({{0, 0, 0, 12}, bytes_t(dac3.begin() + 4, dac3.end())}), -3},
        {"dac3 with a 64-bit size and no payload", DAC3,
         {0, 0, 0, 1, 'd', 'a', 'c', '3', 0, 0, 0, 0, 0, 0, 0, 16}, -3},
        {"dec3 of 12 bytes", DEC3, bytes_t(dec3.begin(), dec3.end() - 1), -3},
        {"dec3 counting three substreams holding one", DEC3,
         make_box("dec3", {0x14, 0x02, 0x20, 0x0F, 0x00}), -3},
        {"dec3 with dependent substreams and no chan_loc byte", DEC3,
         make_box("dec3", {0x14, 0x00, 0x20, 0x0F, 0x02}), -3},
        {"dvc1 of 14 bytes", DVC1, make_box("dvc1", {0xC6, 0x60, 0x1E, 0, 0, 0}), -3},
        {"dvc1 of the simple profile", DVC1, make_box("dvc1", {0x46, 0x60, 0x1E, 0, 0, 0, 25}), -5},
        {"dvc1 with a 64-bit size and a short payload", DVC1,
         {0, 0, 0, 1, 'd', 'v', 'c', '1', 0, 0, 0, 0, 0, 0, 0, 18, 0xC6, 0x60}, -3},
        {"ddts of 27 bytes", DDTS, make_box("ddts", bytes_t(19, 0)), -3},
        {"ddts of StreamConstruction 31", DDTS,
         make_box("ddts", {0, 0, 0xBB, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0x3E, 0, 0, 0, 0, 0, 0}), 0},
        {"ddts whose size says 29", DDTS, concat({{0, 0, 0, 29}, fourcc_bytes("ddts"), bytes_t(20, 0)}), -3},
        {"ddts with a 64-bit size and short fields", DDTS,
         concat({{0, 0, 0, 1, 'd', 'd', 't', 's', 0, 0, 0, 0, 0, 0, 0, 28}, bytes_t(12, 0xFF)}), -3},
        {"alac of 35 bytes", ALAC, make_box("alac", bytes_t(27, 0)), -3},
        {"alac whose size says 40", ALAC, concat({{0, 0, 0, 40}, fourcc_bytes("alac"), bytes_t(28, 0)}), -3},
        {"alac with a 64-bit size and short fields", ALAC,
         concat({{0, 0, 0, 1, 'a', 'l', 'a', 'c', 0, 0, 0, 0, 0, 0, 0, 36}, bytes_t(20, 0)}), -3},
        {"AC-3 fscod 3", AC3_SYNCFRAME, bits_of({{32, 0x0B770000}, {2, 3}, {6, 10}, {5, 8}}, 16), -3},
        {"AC-3 frmsizecod 38", AC3_SYNCFRAME, bits_of({{32, 0x0B770000}, {2, 0}, {6, 38}, {5, 8}}, 16), -3},
        {"AC-3 bsid 10", AC3_SYNCFRAME, bits_of({{32, 0x0B770000}, {2, 0}, {6, 10}, {5, 10}}, 16), -3},
        {"AC-3 valid", AC3_SYNCFRAME, bits_of({{32, 0x0B770000}, {2, 0}, {6, 37}, {5, 8}}, 16), 0},
        {"E-AC-3 stream type 3", EAC3_SYNCFRAME,
         bits_of({{16, 0x0B77}, {2, 3}, {3, 0}, {11, 100}, {2, 0}, {2, 3}, {3, 2}, {1, 0}, {5, 16}}, 32), -3},
        {"E-AC-3 fscod and fscod2 3", EAC3_SYNCFRAME,
         bits_of({{16, 0x0B77}, {2, 0}, {3, 0}, {11, 100}, {2, 3}, {2, 3}, {3, 2}, {1, 0}, {5, 16}}, 32), -3},
        {"E-AC-3 bsid 17", EAC3_SYNCFRAME,
         bits_of({{16, 0x0B77}, {2, 0}, {3, 7}, {11, 100}, {2, 0}, {2, 3}, {3, 2}, {1, 0}, {5, 17}}, 32), -3},
        {"E-AC-3 substream 0 committing an overlarge count", EAC3_SYNCFRAME,
         bits_of({{16, 0x0B77}, {2, 0}, {3, 0}, {11, 100}, {2, 0}, {2, 3}, {3, 2}, {1, 0}, {5, 16}}, 32), 0},
        {"VC-1 sequence of the main profile", VC1_SEQUENCE,
         concat({{0, 0, 1, 0x0F}, bits_of({{2, 1}, {3, 0}, {2, 1}}, 8)}), -1},
        {"VC-1 sequence of level 7", VC1_SEQUENCE,
         concat({{0, 0, 1, 0x0F}, bits_of({{2, 3}, {3, 7}, {2, 1}}, 8)}), -1},
        {"VC-1 sequence cut after its start code", VC1_SEQUENCE, {0, 0, 1, 0x0F}, -1},
        {"VC-1 unit shorter than a start code", VC1_SEQUENCE, {0, 0}, -1},
        {"VC-1 entry point cut after its start code", VC1_ENTRY_POINT, {0, 0, 1, 0x0E}, -3},
        {"VC-1 entry point with broken link and closed entry", VC1_ENTRY_POINT,
         concat({{0, 0, 1, 0x0E}, bits_of({{2, 3}}, 8)}), -3},
        {"DTS core cut after its sync", DTS_CORE, {0x7F, 0xFE, 0x80, 0x01}, -3},
        {"DTS core with sampling-frequency code 15", DTS_CORE,
         bits_of({{32, 0x7FFE8001}, {1, 1}, {5, 31}, {1, 0}, {7, 15}, {14, 1000}, {6, 2}, {4, 15}}, 16), -3},
        {"DTS core with the wrong sync", DTS_CORE, {0x7F, 0xFE, 0x80, 0x02, 0, 0, 0, 0}, -3},
        {"DTS extension of 9 bytes", DTS_EXTENSION,
         bits_of({{32, 0x64582025}, {8, 0}, {2, 0}, {1, 0}, {8, 15}, {16, 8}}, 16), -3},
        {"DTS extension whose header ends before its fields", DTS_EXTENSION,
         bits_of({{32, 0x64582025}, {8, 0}, {2, 3}, {1, 0}, {8, 3}, {16, 400}, {1, 1}, {2, 0}, {3, 0},
                  {1, 0}, {3, 7}, {3, 7}},
                 64),
         -3},
        {"DTS extension with every count at its largest, cut short", DTS_EXTENSION,
         bits_of({{32, 0x64582025}, {8, 0}, {2, 3}, {1, 1}, {12, 4095}, {20, 0xFFFFF}, {1, 1}, {2, 0},
                  {3, 7}, {1, 1}, {36, 0}, {3, 7}, {3, 7}, {32, 0xFFFFFFFF}, {32, 0xFFFFFFFF},
                  {32, 0xFFFFFFFF}, {32, 0xFFFFFFFF}, {32, 0xFFFFFFFF}, {32, 0xFFFFFFFF}, {32, 0xFFFFFFFF},
                  {32, 0xFFFFFFFF}, {32, 0xFFFFFFFF}},
                 64),
         -3},
    };
    // The label names the failing row, and EXPECT lets the remaining rows run.
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, run_parser(c.kind, c.bytes)) << c.what;
}

// The box parsers and printers over every prefix of valid boxes, with the size field telling
// the truth about the prefix: those shorter than the box's fixed fields fail, the others are
// valid shorter boxes. The header parsers over every prefix of valid units: the bits beyond
// the end read as zeros, so a prefix gives what the prefix followed by zeros gives.
TEST(CodecHostileInput, EveryPrefixParsesWithinItsBytes)
{
    eac3_specific_params_t eac3 = {};
    // The field holds the count less one, so 1 means that entries 0 and 1 are both written. The
    // first has a dependent substream and takes 4 bytes, the second takes 3. With the 8-byte
    // header and 2 leading bytes that is 17, the shortest size given for this box below.
    eac3.num_ind_sub = 1;
    eac3.independent_substream[0] = {0, 16, 0, 7, 1, 1, 0x1FF};
    eac3.independent_substream[1] = {1, 16, 0, 2, 0, 0, 0};
    // Each builder call below overwrites this size, so the bytes are copied out before the next
    // call.
    uint32_t size = 0;
    uint8_t *dec3 = eac3_build_dec3_box(&eac3, &size);
    bytes_t dec3_bytes(dec3, dec3 + size);
    free(dec3);
    alac_specific_params_t alac_params = {4096, 24, 6, 100, 200, 48000};
    uint8_t *alac = alac_build_alac_box(&alac_params, &size);
    bytes_t alac_bytes(alac, alac + size);
    free(alac);
    dts_specific_params_t dts = {};
    dts.StreamConstruction = 14;
    // A complete 12-byte box appended after the 28 bytes of fixed ddts fields. Prefixes of 28 to
    // 39 bytes cut through it and still have to be accepted.
    const uint8_t extra[12] = {0, 0, 0, 12, 'd', 'x', 'p', 'b', 0, 0, 0, 0};
    dts_append_extension_bytes(&dts, extra, 12);
    uint8_t *ddts = dts_export_ddts(&dts, &size);
    bytes_t ddts_bytes(ddts, ddts + size);
    free(ddts);
    // The export leaves the record's reserved box in place, so it is released here by hand, data
    // before box.
    free(dts.reserved_box->data);
    free(dts.reserved_box);

    struct box_row {
        parser_kind kind;
        bytes_t bytes;
        int (*print)(FILE *, velmor_root_t *, isom_box_t *, int);
        size_t shortest; // the size of the fixed fields: a shorter box fails
    } boxes[] = {
        {DAC3, {0, 0, 0, 11, 'd', 'a', 'c', '3', 0x10, 0x3D, 0xC0}, ac3_print_dac3_box, 11},
        {DEC3, dec3_bytes, eac3_print_dec3_box, 17},
        // The sequence and entry-point units after the seven fixed bytes are optional.
        {DVC1, make_box("dvc1", concat({{0xC6, 0x60, 0x1E, 0, 0, 0, 25, 0, 0, 1, 0x0F, 1, 2, 0, 0, 1, 0x0E, 3}})),
         vc1_print_dvc1_box, 15},
        // So are the boxes after the fixed fields.
        {DDTS, ddts_bytes, dts_print_ddts, 28},
        {ALAC, alac_bytes, alac_print_alac_box, 36},
        {NO_PARSER, make_box("wfex", concat({{0x62, 0x01, 2, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 18, 0},
                                             bytes_t(18, 0x7F)})),
         wma_print_wfex, 44},
    };
    // The wfex row needs all of its 44 bytes: 8 of header, 18 of fields and the 18 extra bytes
    // that the last field, 18 in little-endian order, announces.
    for (const auto &row : boxes) {
        // The upper bound is included, so the complete box is tested as well.
        for (size_t n = 0; n <= row.bytes.size(); n++) {
            // The name comes from the full row because a short prefix may not reach the type.
            SCOPED_TRACE(std::string(row.bytes.begin() + 4, row.bytes.begin() + 8) + " of " + std::to_string(n));
            bytes_t prefix(row.bytes.begin(), row.bytes.begin() + (long)n);
            // One byte is enough because the longest box here has 44 bytes and the upper three
            // size bytes are 0. Below four bytes there is no complete size field to correct.
            if (n >= 4)
                prefix[3] = (uint8_t)n;
            const int expected = n >= row.shortest ? 0 : -3;
            // The same payload behind a 64-bit size: 1 in the short field, the type, then the real
            // size, which is 8 more than before. An 11-byte dac3 becomes 19 bytes and keeps its
            // three payload bytes, so the expected result stays the same. A prefix without a full
            // type cannot be rewrapped and is used as it is.
            bytes_t large = prefix.size() >= 8
                                ? concat({{0, 0, 0, 1}, bytes_t(prefix.begin() + 4, prefix.begin() + 8),
                                          {0, 0, 0, 0, 0, 0, 0, (uint8_t)(n + 8)},
                                          bytes_t(prefix.begin() + 8, prefix.end())})
                                : prefix;
            if (row.kind != NO_PARSER) {
                EXPECT_EQ(run_parser(row.kind, prefix), expected);
                EXPECT_EQ(run_parser(row.kind, large), expected);
            }
            // raw_box takes the type from bytes 4 to 7, so a printer gets only prefixes with a
            // whole header.
            if (n >= 8) {
                std::string text;
                raw_box raw(prefix);
                EXPECT_EQ(capture_print(row.print, raw, &text), expected);
                raw_box raw_large(large);
                EXPECT_EQ(capture_print(row.print, raw_large, &text), expected);
            }
        }
    }

    // Every optional part of this sequence header is switched on, so that the cuts below fall
    // inside each of them.
    bit_writer vc1;
    vc1.put(2, 3);
    vc1.put(3, 4);
    vc1.put(2, 1);
    vc1.put(9, 0);
    vc1.put(24, 0xFFFFFF);
    vc1.put(6, 0);
    vc1.put(1, 1); // display extension with everything present
    vc1.put(28, 0xFFFFFFF);
    // Five ones are the aspect-ratio flag and the code 15, which in VC-1 means that two explicit
    // 8-bit numbers follow; the next 16 bits supply them.
    vc1.put(5, 0x1F);
    vc1.put(16, 0xFFFF);
    vc1.put(2, 3);
    vc1.put(16, 0xFFFF);
    vc1.put(25, 0x1FFFFFF);
    vc1.put(1, 1);
    vc1.put(5, 31); // HRD with 31 buckets
    vc1.put(8, 0);
    // Each bucket has a 16-bit rate and a 16-bit buffer size, so 31 of them fill 992 bits, or 124
    // bytes. The loop count has to match the five-bit value written above.
    for (int i = 0; i < 31; i++)
        vc1.put(32, 0x00000000);
    vc1.put(1, 1);
    // The fields add up to 1146 bits, which round up to 144 bytes, or 148 with the start code.
    vc1.align();
    bytes_t sequence = concat({{0, 0, 1, 0x0F}, vc1.bytes});
    // The top two bits of 0x5A are 01: broken link clear, closed entry set. Both set together is
    // the pair the first test expects to fail.
    bytes_t entry = concat({{0, 0, 1, 0x0E}, bytes_t(60, 0x5A)});
    // Sizes are coded as one less: 299 for the 300 bytes of the frame, 63 for the XXCH header.
    // That header's fields, zero filling included, add up to 512 bits, which is 64 bytes, and each
    // channel set has 7 + 3 + 26 + 4 = 40 bits, which is 5 bytes coded as 4. Changing a field's
    // width means adjusting the filling, or the next part no longer starts where the sizes say.
    bytes_t core = bits_of({{32, 0x7FFE8001}, {1, 1}, {5, 31}, {1, 1}, {7, 15}, {14, 299}, {6, 9}, {4, 13},
                            {10, 0}, {3, 2}, {1, 1}, {1, 0}, {2, 1}, {24, 0}, {3, 6}, {6, 0},
                            // XXCH of 64 header bytes with four channel sets of 5 bytes
                            {32, 0x47004A03}, {6, 63}, {1, 0}, {5, 31}, {2, 3}, {14, 9}, {14, 9},
                            {14, 9}, {14, 9}, {32, 0x3FFFFFF}, {64, 0}, {64, 0}, {64, 0}, {64, 0},
                            {64, 0}, {58, 0}, {7, 4}, {3, 0}, {26, 0x3FFFFFF}, {4, 0}, {7, 4}, {3, 0},
                            {26, 0x3FFFFFF}, {4, 0}, {7, 4}, {3, 0}, {26, 0x3FFFFFF}, {4, 0}, {7, 4},
                            {3, 0}, {26, 0x3FFFFFF}, {4, 0}},
                           300);
    // A 64-byte extension substream: a 32-byte header with static fields, one presentation
    // and one asset of 24 bytes holding one 20-byte XBR component.
    bytes_t extension = bits_of({{32, 0x64582025}, {8, 0}, {2, 0}, {1, 0}, {8, 31}, {16, 63}, {1, 1},
                                 {2, 0}, {3, 0}, {1, 0}, {3, 0}, {3, 0}, {1, 1}, {8, 1}, {1, 0}, {16, 23},
                                 // the asset descriptor, 16 bytes
                                 {9, 15}, {3, 0}, {1, 1}, {4, 0}, {1, 1}, {24, 0x656E67}, {1, 0}, {5, 23},
                                 {4, 13}, {8, 5}, {1, 1}, {1, 1}, {1, 1}, {2, 3}, {16, 0x000F}, {3, 0},
                                 {1, 0}, {1, 0}, {2, 0}, {12, 0x20}, {14, 19}, {14, 0},
                                 {1, 0}, {21, 0}, // no backward-compatible core; the header's end
                                 {32, 0x655E315E}, {6, 0}},
                                64);
    // No expected result is stored, because the full unit has to give 0 and a prefix is compared
    // with its zero-filled twin. In the extension unit above, 106 bits come before the asset
    // descriptor, 128 are in it and 22 follow, together the 32 header bytes coded as 31, so the
    // component's sync word starts at byte 32.
    struct unit_row {
        parser_kind kind;
        bytes_t bytes;
    } units[] = {
        {AC3_SYNCFRAME, bits_of({{32, 0x0B770000}, {2, 0}, {6, 20}, {5, 8}, {3, 0}, {3, 7}, {6, 0x3F}}, 8)},
        {EAC3_SYNCFRAME, bits_of({{16, 0x0B77}, {2, 0}, {3, 0}, {11, 100}, {2, 0}, {2, 1}, {3, 0}, {1, 1},
                                  {5, 16}, {64, ~0ull}, {64, ~0ull}, {64, ~0ull}},
                                 40)},
        {VC1_SEQUENCE, sequence},
        {VC1_ENTRY_POINT, entry},
        {DTS_CORE, core},
        {DTS_EXTENSION, extension},
    };
    for (const auto &row : units) {
        // Without this check a fixture that always fails would pass the comparison below, since
        // both runs would return the same error.
        EXPECT_EQ(run_parser(row.kind, row.bytes), 0) << row.kind;
        for (size_t n = 0; n < row.bytes.size(); n++) {
            bytes_t prefix(row.bytes.begin(), row.bytes.begin() + (long)n);
            bytes_t zeros = prefix;
            zeros.resize(row.bytes.size(), 0);
            // Either result may be an error; only a difference counts. A DTS core cut to three
            // bytes reads as 7F FE 80 00 in both runs, so both have to refuse the sync word alike.
            EXPECT_EQ(run_parser(row.kind, prefix), run_parser(row.kind, zeros)) << row.kind << " " << n;
        }
    }
}

} // namespace
