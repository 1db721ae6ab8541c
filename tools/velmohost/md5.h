// MD5 message digest (RFC 1321), for the frame and sample hashes the host prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct md5_context_t {
    uint32_t state[4];
    uint64_t length;      // bytes hashed so far
    uint8_t block[64];    // pending bytes of the current block
};

void md5_init(md5_context_t *ctx);
void md5_update(md5_context_t *ctx, const void *data, size_t size);
// Finishes the digest as 32 lowercase hex digits; the context must be initialised again for reuse.
std::string md5_final_hex(md5_context_t *ctx);
