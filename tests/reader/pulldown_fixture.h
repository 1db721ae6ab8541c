// Soft-telecine test media: Debian's ffmpeg cannot write repeat-field flags itself, so an
// ffmpeg-made progressive MPEG-2 elementary stream is rewritten in place. Its sequence
// extensions are switched to an interlaced sequence and each picture coding extension gets
// progressive_frame 1 and the top_field_first / repeat_first_field of its picture, which is
// how soft pulldown is coded. Picture data is untouched, so every picture decodes as before.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace velmo_test {

struct field_flags {
    int top_field_first;
    int repeat_first_field;
};

// Rewrites `es` (an MPEG-2 video elementary stream without B-pictures, so that coded order is
// display order). `flags_of(k)` gives the flags of picture k (from 0). Returns the number of
// pictures rewritten.
inline int apply_soft_pulldown(std::vector<uint8_t> &es,
                               const std::function<field_flags(int)> &flags_of)
{
    int pictures = 0;
    for (size_t i = 0; i + 9 < es.size(); i++) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || es[i + 3] != 0xB5)
            continue;
        uint8_t *ext = &es[i + 4];
        const int id = ext[0] >> 4;
        if (id == 1) {
            // Sequence extension: progressive_sequence is bit 3 of its second byte.
            ext[1] &= static_cast<uint8_t>(~0x08);
        } else if (id == 8) {
            // Picture coding extension, fourth byte: top_field_first (0x80), ...,
            // repeat_first_field (0x02), chroma_420_type (0x01); fifth byte: progressive_frame
            // (0x80). A progressive source already has frame_pred_frame_dct set.
            field_flags f = flags_of(pictures++);
            ext[3] = static_cast<uint8_t>((ext[3] & ~0x83) | (f.top_field_first ? 0x80 : 0) |
                                          (f.repeat_first_field ? 0x02 : 0) | 0x01);
            ext[4] |= 0x80;
        }
    }
    return pictures;
}

// The classic 3:2 pattern over four pictures: T B T, B T, B T B, T B.
inline field_flags three_two_pulldown(int k)
{
    static const field_flags pattern[4] = {{1, 1}, {0, 0}, {0, 1}, {1, 0}};
    return pattern[k % 4];
}

// The same cadence starting with a bottom field: B T B, T B, T B T, B T.
inline field_flags three_two_pulldown_bottom_first(int k)
{
    static const field_flags pattern[4] = {{0, 1}, {1, 0}, {1, 1}, {0, 0}};
    return pattern[k % 4];
}

// Output frames {top source, bottom source} (from 1) that the fields of `count` pictures make
// when shown in order and paired two by two.
inline std::vector<std::pair<uint32_t, uint32_t>>
woven_pairs(int count, const std::function<field_flags(int)> &flags_of)
{
    std::vector<std::pair<int, uint32_t>> fields; // parity (0 top, 1 bottom), picture
    for (int k = 0; k < count; k++) {
        field_flags f = flags_of(k);
        int parity = f.top_field_first ? 0 : 1;
        for (int n = 0; n < 2 + f.repeat_first_field; n++, parity ^= 1)
            fields.push_back({parity, static_cast<uint32_t>(k + 1)});
    }
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        uint32_t top = fields[i].first == 0 ? fields[i].second : fields[i + 1].second;
        uint32_t bottom = fields[i].first == 1 ? fields[i].second : fields[i + 1].second;
        pairs.push_back({top, bottom});
    }
    return pairs;
}

} // namespace velmo_test
