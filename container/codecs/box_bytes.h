// Reading the complete bytes of a configuration box: big-endian values at an offset, and the
// box header with its optional 64-bit size.
#pragma once

#include <cstdint>

inline uint32_t box_bytes_be16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

inline uint32_t box_bytes_be24(const uint8_t *p)
{
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

inline uint32_t box_bytes_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline uint64_t box_bytes_be64(const uint8_t *p)
{
    return (uint64_t)box_bytes_be32(p) << 32 | box_bytes_be32(p + 4);
}

inline void box_bytes_put_be32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

// The declared size of a box of `count` bytes (at least 8) and where its payload begins:
// behind the 8-byte header, or behind 16 bytes when the 32-bit size is 1 and the 64-bit size
// follows. With the 64-bit form and fewer than 16 bytes, `size` is 0, which matches no count.
inline void box_bytes_header(const uint8_t *data, uint64_t count, uint64_t *size,
                             uint32_t *payload)
{
    uint32_t size32 = box_bytes_be32(data);
    if (size32 != 1) {
        *size = size32;
        *payload = 8;
        return;
    }
    *size = count >= 16 ? box_bytes_be64(data + 8) : 0;
    *payload = 16;
}

#include <cstdio>

struct isom_box_t;

// The opening lines of a configuration box's structure dump: "[type: title]" at `level`, then
// its position and size one level deeper.
void box_bytes_print_title(FILE *fp, const isom_box_t *box, int level, const char *title);
