/*
 * Checks a bit-level reader and writer layered on a byte stream, and a bank of equally sized
 * buffers held in one block. Read tests build bytes by hand or from bit text, load them into a
 * memory-backed stream and compare values and the over-read flag. Write tests compare the exported
 * bytes before and after a flush, because bits still held in the bit layer reach the byte stream
 * only later. One round trip joins both directions, and the bank tests cover resizing in place and
 * refused sizes.
 */
#include "container/common/bits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes from a text of '0' and '1' (other characters ignored), padded with zero bits.
std::vector<uint8_t> from_bits(const std::string &text)
{
    std::vector<uint8_t> out;
    // Counts only accepted digits, so spaces between codes do not shift the packing: "1 010" gives
    // the single byte 0xA0.
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1')
            continue;
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= (uint8_t)(0x80 >> (n % 8));
        n++;
    }
    return out;
}

struct BitsPtr {
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    ~BitsPtr() { velmor_bitstream_free_memory(bits); }
    // Aligning comes first because it drops cached bits and unread bytes and clears eob, so one
    // object can serve several units in turn. Empty input skips the import, which refuses a size
    // of zero. A failed ASSERT here leaves only this helper, not the calling test.
    void load(const std::vector<uint8_t> &bytes)
    {
        velmor_bitstream_align_read(bits);
        if (!bytes.empty()) {
            ASSERT_EQ(velmor_bs_import(bits->bs, bytes.data(), (uint32_t)bytes.size()), 0);
        }
    }
    // The export is a separate allocation that must be freed here. It does not consume the stream,
    // so a second call returns the earlier bytes again along with newer ones.
    std::vector<uint8_t> written()
    {
        uint32_t size = 0;
        uint8_t *data = velmor_bs_export(bits->bs, &size);
        std::vector<uint8_t> out(data, data + size);
        free(data);
        return out;
    }
};

TEST(BitStream, ReadsKnownPatterns)
{
    struct read_case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> widths;
        std::vector<uint64_t> values;
        uint8_t eob;
    } cases[] = {
        {"partial byte then across", {0xA5, 0x5A, 0xFF}, {3, 13, 8}, {5, 0x55A, 0xFF}, 0},
        {"single bits", {0xA5}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 0, 1, 0, 1}, 0},
        {"64 aligned", {1, 2, 3, 4, 5, 6, 7, 8}, {64}, {0x0102030405060708}, 0},
        {"64 unaligned",
         {0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         {4, 64, 4},
         {0xF, 0xF0123456789ABCDE, 0xF},
         0},
        {"widths 7 9 17 31", from_bits("1010101 110011001 10000000000000001 1111111111111111111111111111110"),
         {7, 9, 17, 31}, {0x55, 0x199, 0x10001, 0x7FFFFFFE}, 0},
        {"past the end gives zero bits", {0xFF}, {4, 8, 8}, {0xF, 0xF0, 0}, 1},
        {"64 over three bytes", {0xAB, 0xCD, 0xEF}, {64}, {0xABCDEF0000000000}, 1},
        {"empty", {}, {5}, {0}, 1},
    };
    // The eob value is checked after the last read of a case. With the one byte 0xFF and widths 4,
    // 8, 8, the second read gets four ones and four filled-in zeros, 0xF0, and the third gets only
    // zeros.
    for (const read_case &c : cases) {
        BitsPtr b;
        b.load(c.bytes);
        for (size_t i = 0; i < c.widths.size(); i++)
            EXPECT_EQ(velmor_bitstream_read(b.bits, c.widths[i]), c.values[i]) << c.name << " read " << i;
        EXPECT_EQ(b.bits->bs->eob, c.eob) << c.name;
        EXPECT_EQ(b.bits->bs->error, 0) << c.name;
    }
}

TEST(BitStream, ThirteenBitReadLeavesNothingCached)
{
    BitsPtr b;
    b.load({0xA5, 0x5A, 0xFF});
    EXPECT_EQ(velmor_bitstream_read(b.bits, 3), 5u);
    // 0xA5 is 10100101: the first read took 101, and this one joins the remaining 00101 to
    // 01011010, giving 0x55A. It ends exactly on a byte boundary, so the third byte must not have
    // been fetched yet.
    EXPECT_EQ(velmor_bitstream_read(b.bits, 13), 0x55Au);
    EXPECT_EQ(b.bits->bit_count, 0);
    EXPECT_EQ(b.bits->bs->buffer.count, 2u);
    EXPECT_EQ(velmor_bitstream_read(b.bits, 0), 0u);
    EXPECT_EQ(velmor_bitstream_read(nullptr, 8), 0u);
}

// ue(v) and se(v) decoded with the bit reader, as the codec parsers use it.
uint64_t read_ue(velmor_bitstream_t *bits)
{
    uint32_t zeros = 0;
    // The loop also consumes the one bit that ends the zero run, leaving the suffix next. For
    // 00100 it counts two zeros, and the result is (4 - 1) + 0 = 3.
    while (velmor_bitstream_read(bits, 1) == 0 && zeros < 64)
        zeros++;
    return ((UINT64_C(1) << zeros) - 1) + velmor_bitstream_read(bits, zeros);
}

int64_t read_se(velmor_bitstream_t *bits)
{
    uint64_t k = read_ue(bits);
    // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become +1, -1, +2, -2.
    return (k & 1) ? (int64_t)((k + 1) / 2) : -(int64_t)(k / 2);
}

TEST(BitStream, HandBuiltExpGolombSequences)
{
    // ue: 0, 1, 2, 3, 7, 16, 254, then a fixed 5-bit field 0b10110, then 2^20 - 1.
    BitsPtr b;
    b.load(from_bits("1 010 011 00100 0001000 000010001 000000011111111 10110 "
                     "000000000000000000001 00000000000000000000"));
    const uint64_t expected[] = {0, 1, 2, 3, 7, 16, 254};
    for (uint64_t v : expected)
        EXPECT_EQ(read_ue(b.bits), v);
    EXPECT_EQ(velmor_bitstream_read(b.bits, 5), 0x16u);
    EXPECT_EQ(read_ue(b.bits), (UINT64_C(1) << 20) - 1);
    EXPECT_EQ(b.bits->bs->eob, 0);

    // se: +1, -1, +2, -2, 0, +3.
    b.load(from_bits("010 011 00100 00101 1 00110"));
    const int64_t signed_expected[] = {1, -1, 2, -2, 0, 3};
    for (int64_t v : signed_expected)
        EXPECT_EQ(read_se(b.bits), v);
    EXPECT_EQ(b.bits->bs->eob, 0);

    // A code cut short by the end of the unit reads as zeros and flags the over-read.
    b.load(from_bits("0000 0001"));
    // Seven zeros and the one bit use up the byte, so the seven suffix bits come from past the end
    // and the value is 127 + 0.
    EXPECT_EQ(read_ue(b.bits), (UINT64_C(1) << 7) - 1);
    EXPECT_EQ(b.bits->bs->eob, 1);
}

TEST(BitStream, AlignReadStartsTheNextUnitAfresh)
{
    BitsPtr b;
    b.load({0xF0, 0x11, 0x22});
    EXPECT_EQ(velmor_bitstream_read(b.bits, 4), 0xFu);
    b.load({0x80}); // cached bits and the unread 0x11 0x22 are gone
    EXPECT_EQ(b.bits->bit_count, 0);
    EXPECT_EQ(velmor_bs_remaining(b.bits->bs), 1u);
    EXPECT_EQ(velmor_bitstream_read(b.bits, 16), 0x8000u); // runs past this unit
    EXPECT_EQ(b.bits->bs->eob, 1);
    // The over-read does not blank the unit after it.
    b.load({0x12, 0x34});
    EXPECT_EQ(b.bits->bs->eob, 0);
    EXPECT_EQ(velmor_bitstream_read(b.bits, 16), 0x1234u);
    velmor_bitstream_align_read(nullptr);
}

TEST(BitStream, WritesKnownPatterns)
{
    // A completed byte can stay pending until more bits or a flush arrive: a lone 8-bit write
    // exports nothing yet, and an aligned 64-bit write exports seven bytes. The after_flush list
    // is the whole stream, with a partial last byte padded by zero bits, so 101 becomes 0xA0.
    struct write_case {
        const char *name;
        std::vector<std::pair<uint32_t, uint64_t>> writes;
        std::vector<uint8_t> before_flush;
        std::vector<uint8_t> after_flush;
    } cases[] = {
        {"3 bits then flush", {{3, 5}}, {}, {0xA0}},
        {"8 bits stay pending", {{8, 0xC3}}, {}, {0xC3}},
        {"ones beyond the width are dropped", {{4, 0xFA}, {4, 0x15}}, {0xA5}, {0xA5}}, // joined byte goes out
        {"partial bytes join", {{3, 5}, {13, 0x55A}, {8, 0xFF}}, {0xA5, 0x5A}, {0xA5, 0x5A, 0xFF}},
        {"64 aligned", {{64, 0x0102030405060708}}, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"64 after 4 bits",
         {{4, 0xF}, {64, 0x0123456789ABCDEF}},
         {0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE},
         {0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
        {"after 8 pending", {{8, 0xAB}, {12, 0xCDE}}, {0xAB, 0xCD}, {0xAB, 0xCD, 0xE0}},
        {"after 8 pending, 64 more",
         {{8, 0xAB}, {64, 0x1122334455667788}},
         {0xAB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
         {0xAB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {"nothing", {{0, 0xFF}}, {}, {}},
    };
    for (const write_case &c : cases) {
        BitsPtr b;
        for (const auto &w : c.writes)
            velmor_bitstream_write(b.bits, w.first, w.second);
        EXPECT_EQ(b.written(), c.before_flush) << c.name;
        velmor_bitstream_flush(b.bits);
        EXPECT_EQ(b.written(), c.after_flush) << c.name;
    }
    velmor_bitstream_write(nullptr, 8, 1);
    velmor_bitstream_flush(nullptr);
}

TEST(BitStream, MixedWidthsRoundTrip)
{
    std::vector<std::pair<uint32_t, uint64_t>> fields;
    // A fixed seed keeps the fields identical on each run; the unsigned products wrap modulo 2^64.
    uint64_t seed = 0x9E3779B97F4A7C15;
    for (int i = 0; i < 300; i++) {
        seed = seed * 6364136223846793005 + 1442695040888963407;
        uint32_t n = 1 + (uint32_t)(seed >> 58); // 1..64
        uint64_t value = seed * 0xD1342543DE82EF95;
        // The writer drops bits above the width, so the expected value is masked the same way.
        // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
        fields.push_back({n, n == 64 ? value : value & ((UINT64_C(1) << n) - 1)});
    }
    BitsPtr b;
    for (const auto &f : fields)
        velmor_bitstream_write(b.bits, f.first, f.second);
    velmor_bitstream_flush(b.bits);
    std::vector<uint8_t> bytes = b.written();
    BitsPtr r;
    r.load(bytes);
    // Stops at the first mismatch, since one wrong width would shift every later field.
    for (size_t i = 0; i < fields.size(); i++)
        ASSERT_EQ(velmor_bitstream_read(r.bits, fields[i].first), fields[i].second) << "field " << i;
    EXPECT_EQ(r.bits->bs->eob, 0);
}

TEST(BitStream, WritesOnACountingStreamOnlyCount)
{
    velmor_bs_t *bs = velmor_bs_create();
    ASSERT_NE(bs, nullptr);
    // With no owned buffer and no data pointer, writes only advance the store count.
    bs->buffer.internal = 0;
    velmor_bitstream_t bits = {bs, 0, 0};
    velmor_bitstream_write(&bits, 3, 1);
    velmor_bitstream_write(&bits, 30, 1);
    velmor_bitstream_flush(&bits);
    // 3 + 30 = 33 bits, which the flush rounds up to 5 bytes.
    EXPECT_EQ(bs->buffer.store, 5u);
    EXPECT_EQ(bs->buffer.data, nullptr);
    velmor_bs_destroy(bs);
}

// Owns the bank and its data block, which are two separate allocations. Positions are computed
// from the current data pointer and size, so they stay right after a resize.
struct Bank {
    velmor_buffer_bank_t *bank;
    explicit Bank(velmor_buffer_bank_t *b) : bank(b) {}
    ~Bank()
    {
        if (bank) {
            free(bank->data);
            free(bank);
        }
    }
    uint8_t *at(uint32_t i) { return bank->data + (size_t)i * bank->size; }
};

TEST(BufferBank, ResizeKeepsEachBuffersFirstBytes)
{
    Bank b(velmor_buffer_bank_new(3, 4));
    ASSERT_NE(b.bank, nullptr);
    EXPECT_EQ(b.bank->count, 3u);
    EXPECT_EQ(b.bank->size, 4u);
    for (uint32_t i = 0; i < 3; i++)
        memset(b.at(i), 0x10 * (i + 1), 4);
    ASSERT_EQ(velmor_buffer_bank_resize(b.bank, 8), b.bank);
    EXPECT_EQ(b.bank->size, 8u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(b.at(i), b.bank->data + 8 * i);
        EXPECT_EQ(std::vector<uint8_t>(b.at(i), b.at(i) + 4), std::vector<uint8_t>(4, 0x10 * (i + 1))) << i;
        // Marks the added half of each buffer, so shrinking must pick out the first four bytes and
        // leave the 0xEE bytes behind.
        memset(b.at(i) + 4, 0xEE, 4);
    }
    ASSERT_EQ(velmor_buffer_bank_resize(b.bank, 4), b.bank);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(std::vector<uint8_t>(b.at(i), b.at(i) + 4), std::vector<uint8_t>(4, 0x10 * (i + 1))) << i;
    ASSERT_EQ(velmor_buffer_bank_resize(b.bank, 4), b.bank); // same size: unchanged
    EXPECT_EQ(velmor_buffer_bank_resize(nullptr, 8), nullptr);
}

TEST(BufferBank, SizesBeyondThirtyTwoBitsAreRefused)
{
    // 0x10000 * 0x10001 is 0x100010000, one bit too wide for 32 bits.
    EXPECT_EQ(velmor_buffer_bank_new(0x10000, 0x10001), nullptr);
    Bank b(velmor_buffer_bank_new(0x10000, 0x10));
    ASSERT_NE(b.bank, nullptr);
    b.at(1)[0] = 0x42;
    // A refused resize returns null but leaves the bank, its size and its contents intact, so the
    // wrapper still owns it.
    EXPECT_EQ(velmor_buffer_bank_resize(b.bank, 0x10001), nullptr);
    EXPECT_EQ(b.bank->size, 0x10u);
    EXPECT_EQ(b.at(1)[0], 0x42);
}

} // namespace
