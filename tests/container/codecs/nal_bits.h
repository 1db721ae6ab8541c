// Writes H.264 and HEVC syntax for test fixtures: fixed-width and Exp-Golomb fields, trailing
// bits, and the emulation prevention a NAL payload needs.
#pragma once

#include <cstdint>
#include <vector>

namespace nal_bits {

class writer {
public:
    writer &u(int n, uint64_t v)
    {
        for (int i = n - 1; i >= 0; i--)
            bit((v >> i) & 1);
        return *this;
    }
    writer &ue(uint64_t v)
    {
        uint64_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1)
            n++;
        u(n, 0);
        return u(n + 1, x);
    }
    writer &se(int64_t v) { return ue(v > 0 ? (uint64_t)(2 * v - 1) : (uint64_t)(-2 * v)); }
    writer &zeros(int n) { return u(n, 0); }
    // rbsp_trailing_bits(): a one, then zeros to the byte boundary.
    writer &trailing()
    {
        bit(1);
        while (count_ % 8)
            bit(0);
        return *this;
    }
    writer &byte(uint8_t b) { return u(8, b); }
    // The RBSP as a NAL payload: 03 after every 00 00 that a byte of 0 to 3 follows.
    std::vector<uint8_t> payload() const
    {
        std::vector<uint8_t> out;
        int zeros = 0;
        for (uint8_t b : bytes_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
    const std::vector<uint8_t> &rbsp() const { return bytes_; }

private:
    void bit(int b)
    {
        if (count_ % 8 == 0)
            bytes_.push_back(0);
        if (b)
            bytes_.back() |= (uint8_t)(0x80 >> (count_ % 8));
        count_++;
    }
    std::vector<uint8_t> bytes_;
    uint64_t count_ = 0;
};

// `header` followed by `payload`.
inline std::vector<uint8_t> unit(std::vector<uint8_t> header, const std::vector<uint8_t> &payload)
{
    header.insert(header.end(), payload.begin(), payload.end());
    return header;
}

} // namespace nal_bits
