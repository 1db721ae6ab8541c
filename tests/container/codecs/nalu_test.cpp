/*
 * Tests the shared NAL unit helpers on small hand-made inputs: Exp-Golomb codes, start codes,
 * emulation prevention, parameter set lists and stream buffers. The Exp-Golomb tests write their
 * bits with nal_bits::writer and read them back through bits_ptr. The remaining tests hand byte
 * arrays to the helpers, and some check return codes that tell one refusal from another. Parameter
 * set entries are held by lists made with entry_list().
 */
#include "container/codecs/nalu.h"
#include "nal_bits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct bits_ptr {
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    explicit bits_ptr(const std::vector<uint8_t> &bytes)
    {
        // An empty vector may have a null data(), so the import is skipped and the stream is left
        // without data; the end-of-data case below uses this.
        if (!bytes.empty()) {
            EXPECT_EQ(velmor_bs_import(bits->bs, bytes.data(), (uint32_t)bytes.size()), 0);
        }
    }
    ~bits_ptr() { velmor_bitstream_free_memory(bits); }
};

TEST(ExpGolomb, ReadsUnsignedAndSignedCodes)
{
    // 1 010 011 00100 0001000, then se(v) of the ue values 1 2 3 4: 010 011 00100 00101.
    nal_bits::writer w;
    // The codes are spelled as fixed-width fields, so the test does not rest on the writer's own
    // ue(). For example u(7, 8) gives 0001000: three zeros, a one and suffix 000, which is 2^3 - 1
    // + 0 = 7.
    w.u(1, 1).u(3, 2).u(3, 3).u(5, 4).u(7, 8).u(3, 2).u(3, 3).u(5, 4).u(5, 5);
    bits_ptr b(w.rbsp());
    for (uint64_t v : {0, 1, 2, 3, 7})
        EXPECT_EQ(velmor_bitstream_read_ue(b.bits), v);
    // An odd code k maps to (k + 1) / 2 and an even one to -k / 2, so 1, 2, 3, 4 read as 1, -1, 2,
    // -2.
    for (int64_t v : {1, -1, 2, -2})
        EXPECT_EQ(velmor_bitstream_read_se(b.bits), v);
}

TEST(ExpGolomb, LongestCodeAndRunsOfZerosEnd)
{
    // 63 zeros, a one and 63 ones: the largest code that fits 64 bits.
    nal_bits::writer w;
    // The value is 2^63 - 1 from the prefix plus 2^63 - 1 from the suffix, which is 2^64 - 2.
    // UINT64_MAX is therefore left free to mark a failed read.
    w.zeros(63).u(1, 1).u(63, UINT64_C(0x7FFFFFFFFFFFFFFF));
    bits_ptr longest(w.rbsp());
    EXPECT_EQ(velmor_bitstream_read_ue(longest.bits), UINT64_MAX - 1);
    // 64 zeros, or data that ends inside the prefix, give the value every range check refuses.
    bits_ptr zeros(std::vector<uint8_t>(8, 0));
    EXPECT_EQ(velmor_bitstream_read_ue(zeros.bits), UINT64_MAX);
    bits_ptr short_data({0x00, 0x01});
    // Running out of data in the suffix is not a failure: the result is 2^15 - 1 + 0 = 32767.
    EXPECT_EQ(velmor_bitstream_read_ue(short_data.bits), 0x7FFFu); // 15 zeros, 1, then 15 zero bits past the end
    bits_ptr empty({});
    EXPECT_EQ(velmor_bitstream_read_ue(empty.bits), UINT64_MAX);
}

TEST(CeilLog2, SmallValues)
{
    // Exact powers of two keep their exponent and the value after one rounds up: 8 gives 3, 9
    // gives 4. UINT64_MAX needs 64, although 2^64 itself does not fit the type.
    uint64_t in[] = {1, 2, 3, 4, 5, 8, 9, UINT64_MAX};
    uint64_t out[] = {0, 1, 2, 2, 3, 3, 4, 64};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); i++)
        EXPECT_EQ(ceil_log2(in[i]), out[i]) << in[i];
}

TEST(FirstStartCode, OffsetsAndRefusals)
{
    // The expected value is the offset of the four bytes 00 00 00 01. With five zeros before the
    // 01, the code starts at 2. A three-byte code, a non-zero first byte, a code with nothing
    // after it and empty data all give -1.
    struct {
        std::vector<uint8_t> bytes;
        int64_t expected;
    } cases[] = {
        {{0, 0, 0, 1, 0x67}, 0},
        {{0, 0, 0, 0, 0, 1, 0x65}, 2},
        {{0, 0, 1, 0x67}, -1},
        {{1, 0, 0, 0, 1}, -1},
        {{0, 0, 0, 1}, -1},
        {{}, -1},
    };
    for (auto &c : cases) {
        velmor_bs_t *bs = velmor_bs_create();
        if (!c.bytes.empty()) {
            ASSERT_EQ(velmor_bs_import(bs, c.bytes.data(), (uint32_t)c.bytes.size()), 0);
        }
        EXPECT_EQ(nal_find_first_start_code(bs), c.expected);
        EXPECT_EQ(velmor_bs_remaining(bs), c.bytes.size()) << "peeks only";
        // The error flag is set by hand, after the normal search, to show that a broken stream
        // gives -2 and not the -1 of a missing code.
        bs->error = 1;
        EXPECT_EQ(nal_find_first_start_code(bs), -2);
        velmor_bs_destroy(bs);
    }
}

TEST(EmulationPrevention, DropsOnlyThreesInsideThePayload)
{
    // A 3 goes only when two zeros stand right before it, even as the last byte. In 0 3 0 0 3 3
    // the first 3 follows a single zero and the last follows the dropped 3, so both stay.
    struct {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{5, 0, 0, 3}, {5, 0, 0}},
        {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
        {{0, 0}, {0, 0}},
        {{0, 3, 0, 0, 3, 3}, {0, 3, 0, 0, 3}},
    };
    for (auto &c : cases) {
        // Removal never lengthens the data, so the input size is enough room. The length starts at
        // 99 to expose a call that does not set it.
        std::vector<uint8_t> rbsp(c.in.size());
        uint64_t length = 99;
        nal_remove_emulation_prevention(c.in.data(), c.in.size(), rbsp.data(), &length);
        rbsp.resize(length);
        EXPECT_EQ(rbsp, c.out);
    }
}

velmor_entry_list_t entry_list()
{
    velmor_entry_list_t list = {};
    list.eliminator = param_set_entry_free;
    return list;
}

TEST(ParamSetEntries, NewRefusesEmptyAndOversizedUnits)
{
    uint8_t byte = 0x67;
    EXPECT_EQ(param_set_entry_new(&byte, 0), nullptr);
    EXPECT_EQ(param_set_entry_new(nullptr, 1), nullptr);
    // 65535 is the most that the two-byte length in front of a stored parameter set can express,
    // so one byte more is refused.
    std::vector<uint8_t> big(65536, 1);
    EXPECT_EQ(param_set_entry_new(big.data(), 65536), nullptr);
    param_set_entry_t *e = param_set_entry_new(big.data(), 65535);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nalUnitLength, 65535);
    EXPECT_EQ(e->obsolete, 0u);
    param_set_entry_free(e);
    param_set_entry_free(nullptr);
}

TEST(ParamSetEntries, ContainsSkipsObsoleteEntries)
{
    velmor_entry_list_t list = entry_list();
    uint8_t unit[] = {0x67, 0x42, 0x00};
    param_set_entry_t *old = param_set_entry_new(unit, 3);
    // The bytes match the unit searched for, so only the obsolete flag can explain the 0 below.
    old->obsolete = 1;
    velmor_list_append(&list, old);
    EXPECT_EQ(param_set_list_contains(&list, unit, 3), 0);
    velmor_list_append(&list, param_set_entry_new(unit, 3));
    EXPECT_EQ(param_set_list_contains(&list, unit, 3), 1);
    // The first two bytes agree, but a match needs equal lengths too.
    EXPECT_EQ(param_set_list_contains(&list, unit, 2), 0);
    velmor_list_clear(&list);
    // An element without data makes the search report -1, apart from the 0 of a unit not found.
    velmor_list_append(&list, nullptr);
    EXPECT_EQ(param_set_list_contains(&list, unit, 3), -1);
    list.eliminator = nullptr;
    velmor_list_clear(&list);
}

TEST(ParamSetEntries, ListReadAppendsOrEmptiesTheList)
{
    velmor_entry_list_t list = entry_list();
    // Two entries, each a big-endian 16-bit length and that many bytes: 00 02 with 67 42, then 00
    // 01 with 68.
    uint8_t good[] = {0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68};
    velmor_bs_t *bs = velmor_bs_create();
    ASSERT_EQ(velmor_bs_import(bs, good, sizeof(good)), 0);
    EXPECT_EQ(param_set_list_read(bs, &list, 2), 0);
    ASSERT_EQ(list.entry_count, 2u);
    EXPECT_EQ(((param_set_entry_t *)list.head->data)->nalUnitLength, 2);
    EXPECT_EQ(((param_set_entry_t *)list.tail->data)->nalUnit[0], 0x68);
    // A count of 0 succeeds even though the stream is already used up.
    EXPECT_EQ(param_set_list_read(bs, &list, 0), 0);
    velmor_bs_destroy(bs);
    velmor_list_clear(&list);

    // A second entry of length 0, or one that runs past the data, empties the list.
    uint8_t zero_length[] = {0x00, 0x02, 0x67, 0x42, 0x00, 0x00};
    uint8_t truncated[] = {0x00, 0x02, 0x67, 0x42, 0x00, 0x09, 0x68};
    // The first entry is valid in both arrays, so an empty list proves that entries already
    // appended are removed as well. The pointer comparison picks the size because the arrays have
    // decayed to pointers here.
    for (auto *bytes : {zero_length, truncated}) {
        bs = velmor_bs_create();
        ASSERT_EQ(velmor_bs_import(bs, bytes, bytes == zero_length ? sizeof(zero_length) : sizeof(truncated)), 0);
        EXPECT_EQ(param_set_list_read(bs, &list, 2), -1);
        EXPECT_EQ(list.entry_count, 0u);
        EXPECT_EQ(list.head, nullptr);
        velmor_bs_destroy(bs);
    }
    bs = velmor_bs_create();
    ASSERT_EQ(velmor_bs_import(bs, good, sizeof(good)), 0);
    EXPECT_EQ(param_set_list_read(bs, nullptr, 1), -2);
    velmor_bs_destroy(bs);
}

TEST(StreamBuffers, ResizeRepointsEveryBuffer)
{
    velmor_buffer_bank_t *bank = velmor_buffer_bank_new(3, 16);
    ASSERT_NE(bank, nullptr);
    uint8_t *rbsp = nullptr, *data = nullptr, *incomplete = nullptr;
    // The bank is passed by address along with the three pointers, which must end up 64 bytes
    // apart in its single data block. That block is freed once, never through the pointers.
    ASSERT_EQ(nal_resize_stream_buffers(&bank, &rbsp, &data, &incomplete, 64), 0);
    EXPECT_EQ(bank->size, 64u);
    EXPECT_EQ(rbsp, bank->data);
    EXPECT_EQ(data, bank->data + 64);
    EXPECT_EQ(incomplete, bank->data + 128);
    free(bank->data);
    free(bank);
}

} // namespace
