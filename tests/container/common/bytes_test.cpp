#include "container/common/bytes.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A source and sink behind the callbacks, with knobs for short reads and failures.
struct fake_stream {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
    int32_t max_chunk = 0x7FFFFFFF; // largest count one read hands back
    bool fail_reads = false;
    int reads = 0;
    int seeks = 0;
    std::vector<uint8_t> sink;
    int32_t write_shortfall = 0; // bytes each write refuses
};

int32_t fake_read(void *stream, uint8_t *destination, int32_t size)
{
    fake_stream *s = (fake_stream *)stream;
    s->reads++;
    if (s->fail_reads)
        return -1;
    uint64_t left = s->pos < s->bytes.size() ? s->bytes.size() - s->pos : 0;
    uint64_t n = std::min<uint64_t>({(uint64_t)size, left, (uint64_t)s->max_chunk});
    if (n)
        memcpy(destination, s->bytes.data() + s->pos, n);
    s->pos += n;
    return (int32_t)n;
}

int32_t fake_write(void *stream, const uint8_t *source, int32_t size)
{
    fake_stream *s = (fake_stream *)stream;
    int32_t n = std::max(0, size - s->write_shortfall);
    s->sink.insert(s->sink.end(), source, source + n);
    return n;
}

int64_t fake_seek(void *stream, int64_t offset, int32_t origin)
{
    fake_stream *s = (fake_stream *)stream;
    s->seeks++;
    int64_t base = origin == 0 ? 0 : origin == 1 ? (int64_t)s->pos : (int64_t)s->bytes.size();
    if (base + offset < 0)
        return -1;
    s->pos = (uint64_t)(base + offset);
    return (int64_t)s->pos;
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

struct BsPtr {
    velmor_bs_t *bs;
    BsPtr() : bs(velmor_bs_create()) {}
    ~BsPtr() { velmor_bs_destroy(bs); }
    velmor_bs_t *operator->() { return bs; }
    operator velmor_bs_t *() { return bs; }
};

// A byte stream over `src` with a small read limit, so that values straddle refills.
void attach(velmor_bs_t *bs, fake_stream *src, uint64_t read_limit, bool seekable)
{
    bs->stream = src;
    bs->read = fake_read;
    bs->write = fake_write;
    bs->seek = seekable ? fake_seek : nullptr;
    bs->unseekable = seekable ? 0 : 1;
    bs->buffer.max_size = read_limit;
}

TEST(ByteStream, CreateMakesAnEmptyMemoryStream)
{
    BsPtr bs;
    ASSERT_NE(bs.bs, nullptr);
    EXPECT_EQ(bs->unseekable, 1);
    EXPECT_EQ(bs->buffer.internal, 1);
    EXPECT_EQ(bs->buffer.max_size, 0x400000u);
    EXPECT_EQ(bs->buffer.data, nullptr);
    EXPECT_EQ(bs->stream, nullptr);
    // First read of an empty memory stream: end of source and past the end.
    EXPECT_EQ(velmor_bs_read_u8(bs), 0);
    EXPECT_EQ(bs->eof, 1);
    EXPECT_EQ(bs->eob, 1);
    EXPECT_EQ(bs->error, 0);
    EXPECT_EQ(velmor_bs_remaining(bs), 0u);
    velmor_bs_destroy(nullptr);
}

TEST(ByteStream, GettersReadBigEndianAndTheOneLittleEndian)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                             0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                             0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};
    for (uint64_t read_limit : {0x400000u, 3u}) { // memory, then a stream refilled every 3 bytes
        fake_stream src;
        src.bytes.assign(bytes, bytes + sizeof(bytes));
        src.max_chunk = 2;
        BsPtr bs;
        if (read_limit == 3)
            attach(bs, &src, read_limit, false);
        else
            ASSERT_EQ(velmor_bs_import(bs, bytes, sizeof(bytes)), 0);
        EXPECT_EQ(velmor_bs_read_u8(bs), 0x01);
        EXPECT_EQ(velmor_bs_read_be16(bs), 0x0203);
        EXPECT_EQ(velmor_bs_read_be24(bs), 0x040506u);
        EXPECT_EQ(velmor_bs_read_be32(bs), 0x0708090Au);
        EXPECT_EQ(velmor_bs_read_be64(bs), 0x0B0C0D0E0F101112u);
        EXPECT_EQ(velmor_bs_read_le32(bs), 0x16151413u);
        // Table forms, chosen by width.
        uint64_t (*const by_width[])(velmor_bs_t *) = {velmor_bs_read_u8_fn, velmor_bs_read_be16_fn,
                                                       velmor_bs_read_be24, velmor_bs_read_be32_fn};
        EXPECT_EQ(by_width[0](bs), 0x17u);
        EXPECT_EQ(by_width[1](bs), 0x1819u);
        EXPECT_EQ(by_width[2](bs), 0x1A1B1Cu);
        EXPECT_EQ(by_width[3](bs), 0x1D1E1F20u);
        EXPECT_EQ(bs->buffer.count, sizeof(bytes));
        EXPECT_EQ(bs->eob, 0);
        EXPECT_EQ(velmor_bs_position(bs), sizeof(bytes));
        EXPECT_EQ(velmor_bs_read_u8(bs), 0);
        EXPECT_EQ(bs->eob, 1);
        EXPECT_EQ(bs->error, 0);
    }
}

TEST(ByteStream, ValueRunningPastTheEndKeepsItsBytesAndSticks)
{
    const uint8_t bytes[] = {0xAB, 0xCD};
    BsPtr bs;
    ASSERT_EQ(velmor_bs_import(bs, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(velmor_bs_read_be32(bs), 0xABCD0000u);
    EXPECT_EQ(bs->eob, 1);
    EXPECT_EQ(bs->buffer.count, 2u);
    // Sticky: nothing more is read, even after new bytes arrive.
    ASSERT_EQ(velmor_bs_import(bs, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(velmor_bs_read_u8(bs), 0);
    EXPECT_EQ(velmor_bs_read_be64(bs), 0u);
    EXPECT_EQ(bs->buffer.count, 2u);
}

TEST(ByteStream, ReadIntoZeroFillsWhatTheSourceLacks)
{
    const uint8_t bytes[] = {1, 2, 3, 4};
    BsPtr bs;
    ASSERT_EQ(velmor_bs_import(bs, bytes, sizeof(bytes)), 0);
    uint8_t out[10];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(velmor_bs_read_into(bs, sizeof(out), out), 4);
    const uint8_t expected[10] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(out, expected, sizeof(out)), 0);
    EXPECT_EQ(bs->eob, 1);
    EXPECT_EQ(bs->buffer.count, 4u);
}

TEST(ByteStream, ReadAllocRefusesZeroAndEndedStreams)
{
    const uint8_t bytes[] = {9, 8, 7};
    BsPtr bs;
    ASSERT_EQ(velmor_bs_import(bs, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(velmor_bs_read_alloc(bs, 0), nullptr);
    EXPECT_EQ(bs->eob, 0);
    EXPECT_EQ(bs->eof, 0);
    uint8_t *got = velmor_bs_read_alloc(bs, 2);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(got[1], 8);
    free(got);
    // One byte left: a block the source cannot fill is refused, the byte consumed, eob set.
    EXPECT_EQ(velmor_bs_read_alloc(bs, 4), nullptr);
    EXPECT_EQ(bs->eob, 1);
    EXPECT_EQ(bs->error, 0);
    EXPECT_EQ(bs->buffer.count, 3u);
    EXPECT_EQ(velmor_bs_read_alloc(bs, 1), nullptr);
}

// Sizes read from a damaged file may claim far more than the file holds: the stream then
// allocates in step with the bytes that exist, never by the claim.
TEST(ByteStream, ClaimsBeyondTheSourceAllocateOnlyWhatItHolds)
{
    for (bool over_callback : {false, true}) {
        fake_stream src;
        src.bytes = pattern(300000);
        src.max_chunk = 1000;
        BsPtr bs;
        if (over_callback)
            attach(bs, &src, 0x1000, false);
        else
            ASSERT_EQ(velmor_bs_import(bs, src.bytes.data(), (uint32_t)src.bytes.size()), 0);
        // A block that exists comes back whole, across many refills.
        uint8_t *got = velmor_bs_read_alloc(bs, 250000);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(memcmp(got, src.bytes.data(), 250000), 0);
        free(got);
        // A peek far past the end finds nothing and grows the buffer no further than the
        // bytes it met.
        const uint64_t bound = std::max<uint64_t>(bs->buffer.alloc, 2 * src.bytes.size());
        EXPECT_EQ(velmor_bs_peek_u8(bs, 0xFFFFFFF0u), 0);
        EXPECT_LE(bs->buffer.alloc, bound);
        EXPECT_EQ(velmor_bs_remaining(bs), 50000u);
        EXPECT_EQ(velmor_bs_peek_u8(bs, 49999), src.bytes[299999]);
        // A claim of almost 4 GiB: null, the remaining bytes consumed and counted.
        EXPECT_EQ(velmor_bs_read_alloc(bs, 0xFFFFFFF0u), nullptr);
        EXPECT_EQ(bs->eob, 1);
        EXPECT_EQ(bs->error, 0);
        EXPECT_EQ(bs->buffer.count, 300000u);
        EXPECT_LE(bs->buffer.alloc, bound);
    }
}

TEST(ByteStream, ReadsStraddlingRefillsMatchTheSource)
{
    // Read limit 16 with short callback reads: every kind of consumer crosses refills.
    for (int32_t chunk : {16, 5, 1}) {
        fake_stream src;
        src.bytes = pattern(200);
        src.max_chunk = chunk;
        BsPtr bs;
        attach(bs, &src, 16, false);
        std::vector<uint8_t> &b = src.bytes;
        velmor_bs_skip(bs, 14);
        EXPECT_EQ(velmor_bs_read_be32(bs), (uint32_t)(b[14] << 24 | b[15] << 16 | b[16] << 8 | b[17]));
        uint8_t out[50];
        EXPECT_EQ(velmor_bs_read_into(bs, sizeof(out), out), 50);
        EXPECT_EQ(memcmp(out, &b[18], sizeof(out)), 0);
        velmor_bs_skip(bs, 40); // several refills
        EXPECT_EQ(velmor_bs_read_u8(bs), b[108]);
        velmor_bs_skip_64(bs, 50);
        EXPECT_EQ(velmor_bs_read_be16(bs), (uint16_t)(b[159] << 8 | b[160]));
        EXPECT_EQ(bs->buffer.count, 161u);
        EXPECT_EQ(velmor_bs_position(bs), 161u);
        // Skipping past the end counts only what existed.
        velmor_bs_skip(bs, 100);
        EXPECT_EQ(bs->eob, 1);
        EXPECT_EQ(bs->buffer.count, 200u);
        EXPECT_EQ(bs->error, 0);
        EXPECT_LE(bs->buffer.alloc, 16u) << "chunk " << chunk;
    }
}

TEST(ByteStream, PeeksConsumeNothingAndGrowTheBufferWhenNeeded)
{
    fake_stream src;
    src.bytes = pattern(40);
    src.max_chunk = 3;
    BsPtr bs;
    attach(bs, &src, 16, false);
    std::vector<uint8_t> &b = src.bytes;
    velmor_bs_skip(bs, 2);
    uint64_t count = bs->buffer.count;
    EXPECT_EQ(velmor_bs_peek_u8(bs, 0), b[2]);
    EXPECT_EQ(velmor_bs_peek_be24(bs, 1), (uint32_t)(b[3] << 16 | b[4] << 8 | b[5]));
    // Beyond a full buffer of unread bytes.
    EXPECT_EQ(velmor_bs_peek_be32(bs, 20), (uint32_t)(b[22] << 24 | b[23] << 16 | b[24] << 8 | b[25]));
    EXPECT_EQ(velmor_bs_peek_u8(bs, 37), b[39]);
    EXPECT_EQ(velmor_bs_peek_u8(bs, 38), 0); // past a short source
    EXPECT_EQ(velmor_bs_peek_be32(bs, 36), (uint32_t)(b[38] << 24 | b[39] << 16));
    EXPECT_EQ(bs->buffer.count, count);
    EXPECT_EQ(bs->eob, 0);
    EXPECT_EQ(velmor_bs_read_u8(bs), b[2]);
}

TEST(ByteStream, IsEndOnAnExhaustedSource)
{
    const uint8_t bytes[] = {1, 2};
    BsPtr bs;
    ASSERT_EQ(velmor_bs_import(bs, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(velmor_bs_read_u8(bs), 1);
    EXPECT_EQ(velmor_bs_is_end(bs, 1), 1);
    EXPECT_EQ(velmor_bs_is_end(bs, 0), 0);
    EXPECT_EQ(velmor_bs_read_u8(bs), 2);
    EXPECT_EQ(velmor_bs_is_end(bs, 0), 1);

    fake_stream src;
    src.bytes = pattern(5);
    BsPtr live;
    attach(live, &src, 16, false);
    EXPECT_EQ(velmor_bs_is_end(live, 4), 0); // buffers all five bytes and meets the end
    EXPECT_EQ(live->eof, 1);
    EXPECT_EQ(velmor_bs_is_end(live, 5), 1);
    EXPECT_EQ(velmor_bs_remaining(live), 5u);
}

TEST(ByteStream, SeeksInsideTheBufferOnlyMoveTheCursor)
{
    fake_stream src;
    src.bytes = pattern(60);
    BsPtr bs;
    attach(bs, &src, 16, false); // unseekable, like standard input
    std::vector<uint8_t> &b = src.bytes;
    velmor_bs_skip(bs, 20); // buffer holds bytes 16..31
    ASSERT_EQ(bs->offset, 32u);
    EXPECT_EQ(velmor_bs_seek(bs, 17, 0), 17);
    EXPECT_EQ(velmor_bs_read_u8(bs), b[17]);
    EXPECT_EQ(velmor_bs_seek(bs, 5, 1), 23);
    EXPECT_EQ(velmor_bs_read_u8(bs), b[23]);
    EXPECT_EQ(velmor_bs_seek(bs, -8, 1), 16);
    EXPECT_EQ(velmor_bs_position(bs), 16u);
    // Outside the buffered bytes an unseekable stream cannot go.
    EXPECT_EQ(velmor_bs_seek(bs, 15, 0), -1);
    EXPECT_EQ(velmor_bs_seek(bs, 0, 2), -1); // the end is `written`, just past the buffer
    EXPECT_EQ(velmor_bs_position(bs), 16u);
    // The last fill kept bytes 48..59: a seek back among them clears the end flag.
    velmor_bs_skip(bs, 100);
    ASSERT_EQ(bs->eob, 1);
    EXPECT_EQ(velmor_bs_seek(bs, 0, 2), -1); // the end itself lies just past the buffer
    EXPECT_EQ(velmor_bs_seek(bs, 1000, 0), -1);
    EXPECT_EQ(velmor_bs_seek(bs, 52, 0), 52);
    EXPECT_EQ(bs->eob, 0);
    EXPECT_EQ(velmor_bs_read_be32(bs), (uint32_t)(b[52] << 24 | b[53] << 16 | b[54] << 8 | b[55]));
    EXPECT_EQ(velmor_bs_seek(bs, 47, 0), -1);
    // Unknown origin.
    EXPECT_EQ(velmor_bs_seek(bs, 0, 3), -4);
    EXPECT_EQ(velmor_bs_position(bs), 56u);
    EXPECT_EQ(src.seeks, 0);
}

TEST(ByteStream, SeeksThroughTheCallbackAndBeyondTheEnd)
{
    fake_stream src;
    src.bytes = pattern(100);
    BsPtr bs;
    attach(bs, &src, 16, true);
    std::vector<uint8_t> &b = src.bytes;
    // The reader learns the file size by seeking to the end.
    EXPECT_EQ(velmor_bs_seek(bs, 0, 2), 100);
    EXPECT_EQ(bs->written, 100u);
    EXPECT_EQ(velmor_bs_seek(bs, 50, 0), 50);
    EXPECT_EQ(src.seeks, 2);
    EXPECT_EQ(velmor_bs_read_be16(bs), (uint16_t)(b[50] << 8 | b[51]));
    EXPECT_EQ(velmor_bs_seek(bs, 3, 1), 55); // inside the buffer: no callback
    EXPECT_EQ(src.seeks, 2);
    EXPECT_EQ(velmor_bs_read_u8(bs), b[55]);
    EXPECT_EQ(velmor_bs_seek(bs, -4, 2), 96);
    EXPECT_EQ(velmor_bs_read_be32(bs), (uint32_t)(b[96] << 24 | b[97] << 16 | b[98] << 8 | b[99]));
    EXPECT_EQ(velmor_bs_read_u8(bs), 0);
    EXPECT_EQ(bs->eob, 1);
    // Before the start: the callback refuses and the stream stays as it was.
    EXPECT_EQ(velmor_bs_seek(bs, -1000, 2), -1);
    EXPECT_EQ(velmor_bs_seek(bs, -1000, 1), -1);
    EXPECT_LT(velmor_bs_seek(bs, INT64_MIN, 1), 0);
    EXPECT_LT(velmor_bs_seek(bs, INT64_MIN, 2), 0);
    EXPECT_EQ(bs->eob, 1);
    EXPECT_EQ(velmor_bs_seek(bs, -100, 2), 0);
    EXPECT_EQ(bs->eob, 0);
    EXPECT_EQ(velmor_bs_read_u8(bs), b[0]);
    // Beyond the end: the position moves, reads then run past the end and give 0.
    int64_t beyond = velmor_bs_seek(bs, 500, 0);
    EXPECT_GE(beyond, 100);
    EXPECT_EQ(velmor_bs_read_be32(bs), 0u);
    EXPECT_EQ(bs->eob, 1);
    EXPECT_EQ(bs->error, 0);
    EXPECT_EQ(velmor_bs_seek(bs, 10, 0), 10);
    EXPECT_EQ(velmor_bs_read_u8(bs), b[10]);
}

TEST(ByteStream, ReadCallbackFailureIsStickyError)
{
    fake_stream src;
    src.bytes = pattern(10);
    src.fail_reads = true;
    BsPtr bs;
    attach(bs, &src, 16, true);
    EXPECT_EQ(velmor_bs_read_be32(bs), 0u);
    EXPECT_EQ(bs->error, 1);
    EXPECT_EQ(src.reads, 1);
    src.fail_reads = false;
    EXPECT_EQ(velmor_bs_read_u8(bs), 0);
    uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(velmor_bs_read_into(bs, 4, out), -1);
    EXPECT_EQ(velmor_bs_read_alloc(bs, 4), nullptr);
    EXPECT_EQ(velmor_bs_peek_u8(bs, 0), 0);
    EXPECT_EQ(velmor_bs_import(bs, out, 4), -1);
    EXPECT_EQ(src.reads, 1);
}

TEST(ByteStream, ReadAppendAddsCallbackBytesToTheBuffer)
{
    fake_stream src;
    src.bytes = pattern(10);
    BsPtr bs;
    attach(bs, &src, 16, false);
    EXPECT_EQ(velmor_bs_read_append(bs, 0), 0);
    EXPECT_EQ(velmor_bs_read_append(bs, 0x80000000u), -4);
    EXPECT_EQ(velmor_bs_read_append(bs, 6), 6);
    EXPECT_EQ(velmor_bs_read_append(bs, 6), 4);
    EXPECT_EQ(velmor_bs_read_append(bs, 6), 0);
    EXPECT_EQ(bs->eof, 1);
    EXPECT_EQ(bs->offset, 10u);
    EXPECT_EQ(bs->written, 10u);
    ASSERT_EQ(bs->buffer.store, 10u);
    EXPECT_EQ(memcmp(bs->buffer.data, src.bytes.data(), 10), 0);
    BsPtr memory; // no stream to read from
    EXPECT_EQ(velmor_bs_read_append(memory, 4), -1);
    EXPECT_EQ(memory->error, 1);
}

TEST(ByteStream, PuttersWriteBigEndianAndExportTheBytes)
{
    BsPtr bs;
    velmor_bs_write_u8(bs, 0xFF);
    velmor_bs_write_be16(bs, 0x0203);
    velmor_bs_write_be24(bs, 0xFF040506);
    velmor_bs_write_be32(bs, 0xFF0708090A);
    velmor_bs_write_be64(bs, 0x0B0C0D0E0F101112);
    velmor_bs_write_le16(bs, 0x1413);
    velmor_bs_write_u8_fn(bs, 0x115);
    velmor_bs_write_be16_fn(bs, 0x11617);
    const uint8_t tail[] = {0x18, 0x19};
    velmor_bs_write_bytes(bs, sizeof(tail), tail);
    velmor_bs_write_bytes(bs, 0, tail);
    velmor_bs_write_bytes(bs, 3, nullptr);
    ASSERT_EQ(bs->error, 0);
    uint32_t size = 0;
    uint8_t *out = velmor_bs_export(bs, &size);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> expected = {0xFF};
    for (uint8_t v = 0x02; v <= 0x19; v++)
        expected.push_back(v);
    std::vector<uint8_t> got(out, out + size);
    free(out);
    EXPECT_EQ(got, expected);
    // What was written reads back through the getters.
    EXPECT_EQ(velmor_bs_read_u8(bs), 0xFF);
    EXPECT_EQ(velmor_bs_read_be16(bs), 0x0203);
    velmor_bs_skip(bs, 15);
    EXPECT_EQ(velmor_bs_read_le32(bs), 0x16151413u);
}

// A memory stream's buffer doubles from 256 bytes up to the read limit; a stream with a source
// jumps to the read limit at once (it reads that far ahead). Beyond the limit both take the
// exact size.
TEST(ByteStream, GrowthJumpsToTheReadLimitThenToTheExactSize)
{
    BsPtr memory;
    velmor_bs_write_u8(memory, 1);
    EXPECT_EQ(memory->buffer.alloc, 256u);
    velmor_bs_write_bytes(memory, 300, std::vector<uint8_t>(300).data());
    EXPECT_EQ(memory->buffer.alloc, 512u);
    velmor_bs_write_bytes(memory, 0x300000, std::vector<uint8_t>(0x300000).data());
    EXPECT_EQ(memory->buffer.alloc, 0x30012Du); // more than doubling asks for
    velmor_bs_write_bytes(memory, 0x100000, std::vector<uint8_t>(0x100000).data());
    EXPECT_EQ(memory->buffer.alloc, 0x40012Du); // beyond the limit
    EXPECT_EQ(memory->buffer.store, 0x40012Du);
    EXPECT_EQ(memory->error, 0);

    BsPtr bs;
    int handle = 0;
    bs->stream = &handle; // a source that is never read here
    velmor_bs_write_u8(bs, 1);
    EXPECT_EQ(bs->buffer.alloc, 0x400000u);
    std::vector<uint8_t> block(0x400000 - 1, 0x5A);
    velmor_bs_write_bytes(bs, (uint32_t)block.size(), block.data());
    EXPECT_EQ(bs->buffer.alloc, 0x400000u);
    for (int i = 0; i < 3; i++)
        velmor_bs_write_u8(bs, 2);
    EXPECT_EQ(bs->buffer.alloc, 0x400003u);
    velmor_bs_write_bytes(bs, 0x100000, std::vector<uint8_t>(0x100000).data());
    EXPECT_EQ(bs->buffer.alloc, 0x500003u);
    EXPECT_EQ(bs->buffer.store, 0x500003u);
    EXPECT_EQ(bs->error, 0);
}

TEST(ByteStream, CountingStreamMeasuresWithoutMemory)
{
    BsPtr bs;
    bs->buffer.internal = 0;
    velmor_bs_write_be32(bs, 1);
    velmor_bs_write_be64(bs, 2);
    velmor_bs_write_bytes(bs, 5, "abcde");
    velmor_bs_write_le16(bs, 3);
    EXPECT_EQ(bs->buffer.store, 19u);
    EXPECT_EQ(bs->buffer.data, nullptr);
    EXPECT_EQ(bs->error, 0);
    EXPECT_EQ(velmor_bs_export(bs, nullptr), nullptr);
    // Over a file the flush leaves the count alone.
    fake_stream sink;
    bs->stream = &sink;
    bs->write = fake_write;
    EXPECT_EQ(velmor_bs_flush(bs), 0);
    EXPECT_EQ(bs->buffer.store, 19u);
    EXPECT_TRUE(sink.sink.empty());
}

TEST(ByteStream, GrowingABufferTheStreamDoesNotOwnIsAnError)
{
    uint8_t external[4] = {1, 2, 3, 4};
    BsPtr bs;
    bs->buffer.internal = 0;
    bs->buffer.data = external;
    bs->buffer.alloc = sizeof(external);
    velmor_bs_write_be32(bs, 0xA1A2A3A4);
    EXPECT_EQ(bs->error, 0);
    velmor_bs_write_u8(bs, 5);
    EXPECT_EQ(bs->error, 1);
    EXPECT_EQ(bs->buffer.store, 4u);
    EXPECT_EQ(external[0], 0xA1);
    EXPECT_EQ(velmor_bs_import(bs, external, 1), -1);
    velmor_bs_free_buffer(bs); // not owned: only forgotten
    EXPECT_EQ(external[3], 0xA4);
}

TEST(ByteStream, FlushHandsBytesToTheWriteCallback)
{
    fake_stream sink;
    BsPtr bs;
    attach(bs, &sink, 16, true);
    EXPECT_EQ(velmor_bs_flush(nullptr), -4);
    EXPECT_EQ(velmor_bs_flush(bs), 0); // nothing buffered
    velmor_bs_write_be32(bs, 0x01020304);
    EXPECT_EQ(velmor_bs_flush(bs), 0);
    velmor_bs_write_be16(bs, 0x0506);
    EXPECT_EQ(velmor_bs_flush(bs), 0);
    EXPECT_EQ(sink.sink, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(bs->written, 6u);
    EXPECT_EQ(bs->offset, 6u);
    EXPECT_EQ(bs->buffer.store, 0u);
    // Padding bypasses the buffer, whatever its length.
    velmor_bs_write_u8(bs, 7);
    EXPECT_EQ(velmor_bs_write_zero_block(bs, 0), 0);
    EXPECT_EQ(velmor_bs_write_zero_block(bs, 100), 0);
    EXPECT_EQ(sink.sink.size(), 106u);
    EXPECT_EQ(bs->buffer.store, 1u);
    EXPECT_EQ(bs->written, 106u);
    EXPECT_EQ(velmor_bs_write_zero_block(bs, 0x80000000u), -4);
    // A short write: -1, error, buffer released.
    sink.write_shortfall = 1;
    velmor_bs_write_be16(bs, 0x0809);
    EXPECT_EQ(velmor_bs_flush(bs), -1);
    EXPECT_EQ(bs->error, 1);
    EXPECT_EQ(bs->buffer.data, nullptr);
    EXPECT_EQ(bs->buffer.store, 0u);
    // Afterwards putters drop their bytes.
    velmor_bs_write_be32(bs, 1);
    EXPECT_EQ(bs->buffer.store, 0u);
    EXPECT_EQ(velmor_bs_write_zero_block(bs, 4), -1);
}

TEST(ByteStream, EmptyAndCompactKeepTheAllocation)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    BsPtr bs;
    ASSERT_EQ(velmor_bs_import(bs, bytes, sizeof(bytes)), 0);
    velmor_bs_skip(bs, 2);
    velmor_bs_compact(bs);
    EXPECT_EQ(bs->buffer.pos, 0u);
    EXPECT_EQ(bs->buffer.store, 3u);
    EXPECT_EQ(velmor_bs_read_u8(bs), 3);
    uint8_t *data = bs->buffer.data;
    velmor_bs_empty(bs);
    EXPECT_EQ(bs->buffer.data, data);
    EXPECT_EQ(bs->buffer.store, 0u);
    EXPECT_EQ(bs->buffer.pos, 0u);
    EXPECT_EQ(data[0], 0);
    velmor_bs_empty(nullptr);
    EXPECT_EQ(velmor_bs_import(nullptr, bytes, 1), -4);
    EXPECT_EQ(velmor_bs_import(bs, nullptr, 1), -4);
    EXPECT_EQ(velmor_bs_import(bs, bytes, 0), -4);
}

// File callbacks over a C stream with 64-bit offsets.
int32_t file_read(void *stream, uint8_t *destination, int32_t size)
{
    size_t n = fread(destination, 1, (size_t)size, (FILE *)stream);
    return ferror((FILE *)stream) ? -1 : (int32_t)n;
}

int64_t file_seek(void *stream, int64_t offset, int32_t origin)
{
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    if (fseeko((FILE *)stream, (off_t)offset, whence) != 0)
        return -1;
    return (int64_t)ftello((FILE *)stream);
}

TEST(ByteStream, OffsetsBeyondFourGibibytesInASparseFile)
{
    const uint64_t size = (5ull << 30) + 16;
    const uint64_t mark = (4ull << 30) + 0x123;
    std::string path = velmo_test::make_scratch_dir("ca_bytes_big") + "/sparse.bin";
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
    const uint8_t near_mark[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    const uint8_t at_end[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(pwrite(fd, near_mark, sizeof(near_mark), (off_t)mark), (ssize_t)sizeof(near_mark));
    ASSERT_EQ(pwrite(fd, at_end, sizeof(at_end), (off_t)(size - 8)), (ssize_t)sizeof(at_end));
    close(fd);

    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    BsPtr bs;
    bs->stream = f;
    bs->read = file_read;
    bs->seek = file_seek;
    bs->unseekable = 0;
    bs->buffer.max_size = 4096;
    bs->written = size; // as the box reader sets it

    EXPECT_EQ(velmor_bs_seek(bs, (int64_t)mark, 0), (int64_t)mark);
    EXPECT_EQ(velmor_bs_read_be64(bs), 0xDEADBEEF01020304u);
    EXPECT_EQ(velmor_bs_position(bs), mark + 8);
    EXPECT_EQ(velmor_bs_seek(bs, -8, 2), (int64_t)(size - 8));
    EXPECT_EQ(velmor_bs_read_be64(bs), 0x1122334455667788u);
    EXPECT_EQ(velmor_bs_read_u8(bs), 0);
    EXPECT_EQ(bs->eob, 1);
    // Backwards from the end across the 4 GiB line, relative to the cursor.
    EXPECT_EQ(velmor_bs_seek(bs, -(int64_t)(size - mark - 4), 1), (int64_t)(mark + 4));
    EXPECT_EQ(bs->eob, 0);
    EXPECT_EQ(velmor_bs_read_be32(bs), 0x01020304u);
    // A target wider than 32 bits from the start through seek_absolute.
    EXPECT_EQ(velmor_bs_seek_absolute(bs, mark), (int64_t)mark);
    EXPECT_EQ(bs->offset, mark);
    EXPECT_EQ(bs->error, 0);
    fclose(f);
    unlink(path.c_str());
}

} // namespace
