// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps.
#include "tools/velmohost/md5.h"

#include <cmath>
#include <cstring>

namespace {

// Per-step additive constants: the integer part of 2^32 * |sin(i + 1)|.
struct md5_sines {
    // Entry 0 is sin(1) = 0.84147..., scaled by 2^32 and cut to 0xd76aa478.
    uint32_t t[64];
    md5_sines()
    {
        for (int i = 0; i < 64; i++)
            t[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};

const md5_sines sines;

// A row per round; the step picks the column, so step 17 (round 1, column 1) rotates by 9.
const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie in 1..31: with 0 the right shift would be by 32, which is undefined.
uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5_block(uint32_t state[4], const uint8_t *p)
{
    // Words are built byte by byte, lowest first, so p needs no alignment and the machine's byte
    // order does not matter.
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0: f = (b & c) | (~b & d); k = i; break;
        case 1: f = (d & b) | (~d & c); k = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        uint32_t next = b + rotate_left(a + f + sines.t[i] + x[k], shifts[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the old state, which chains the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void md5_init(md5_context_t *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->length = 0;
}

// Tops up a partial block first, then hashes whole blocks straight from the input and stores the
// rest. With 60 bytes pending, 10 more complete one block and leave 6.
void md5_update(md5_context_t *ctx, const void *data, size_t size)
{
    if (!size)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t used = ctx->length % 64;
    ctx->length += size;
    if (used) {
        size_t take = 64 - used < size ? 64 - used : size;
        memcpy(ctx->block + used, p, take);
        p += take;
        size -= take;
        if (used + take < 64)
            return;
        md5_block(ctx->state, ctx->block);
    }
    for (; size >= 64; p += 64, size -= 64)
        md5_block(ctx->state, p);
    memcpy(ctx->block, p, size);
}

std::string md5_final_hex(md5_context_t *ctx)
{
    // Taken before padding, because md5_update adds the padding to the length as well.
    uint64_t bits = ctx->length * 8;
    static const uint8_t pad[64] = {0x80};
    size_t used = ctx->length % 64;
    // Pads to 56 modulo 64, leaving room for the 8-byte length: 3 pending bytes get 53, 56 get 64.
    md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    uint8_t tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = uint8_t(bits >> (8 * i));
    md5_update(ctx, tail, 8);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            uint8_t byte = uint8_t(ctx->state[i] >> (8 * j));
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
    return text;
}
