// Byte fixtures of DTS substreams: core frames with chosen header fields, with an extension
// behind the core data, and extension substreams of chosen assets.
#pragma once

#include "codec_fixture.h"

#include <vector>

namespace codec_test {

// A core frame header with the given fields, the rest of the frame zero.
struct core_fields {
    uint32_t ftype = 1, deficit = 31, blocks = 15, fsize = 2012, amode = 9, sfreq = 13;
    uint32_t ext_audio_id = 0, ext_audio = 0, lff = 1, pcmr = 6;
};

inline bytes_t core_frame(const core_fields &f)
{
    bit_writer w;
    w.put(32, 0x7FFE8001);
    w.put(1, f.ftype);
    w.put(5, f.deficit);
    w.put(1, 0); // CPF
    w.put(7, f.blocks);
    w.put(14, f.fsize);
    w.put(6, f.amode);
    w.put(4, f.sfreq);
    w.put(10, 0x2A5);
    w.put(3, f.ext_audio_id);
    w.put(1, f.ext_audio);
    w.put(1, 0);
    w.put(2, f.lff);
    w.put(8, 0);
    w.put(3, f.pcmr);
    w.put(6, 0);
    w.pad_to(f.fsize + 1);
    return w.bytes;
}

// A core frame with an extension behind the core data: `sync` at `offset` and its size field
// `size` (10 bits for XCH, 12 for X96).
inline bytes_t core_with_extension(uint32_t ext_audio_id, uint32_t sync, uint32_t offset, uint32_t size)
{
    core_fields f;
    f.ext_audio = 1;
    f.ext_audio_id = ext_audio_id;
    bytes_t frame = core_frame(f);
    for (int i = 0; i < 4; i++)
        frame[offset + i] = (uint8_t)(sync >> (24 - 8 * i));
    if (sync == 0x5A5A5A5A) {
        frame[offset + 4] = (uint8_t)(size >> 2);
        frame[offset + 5] = (uint8_t)((size & 3) << 6 | 1 << 2);
    } else {
        frame[offset + 4] = (uint8_t)(size >> 4);
        frame[offset + 5] = (uint8_t)((size & 0xF) << 4);
    }
    return frame;
}

// One asset of an extension substream fixture.
struct asset_spec {
    uint32_t coding_mode = 3; // aux data
    bool one_to_one = true;
    uint16_t speaker_mask = 0;
    uint8_t representation_type = 0;
    bytes_t data; // the asset's bytes behind the header
};

constexpr uint32_t EXSS_HEADER_BYTES = 96, DESCRIPTOR_BYTES = 24;

inline bytes_t extension_substream(const std::vector<asset_spec> &assets, uint8_t asset_mask,
                            uint32_t frame_size = 0, uint32_t index = 0)
{
    uint32_t total = EXSS_HEADER_BYTES;
    for (const auto &a : assets)
        total += (uint32_t)a.data.size();
    if (!frame_size)
        frame_size = total;
    bit_writer w;
    w.put(32, 0x64582025);
    w.put(8, 0);
    w.put(2, index); // nExtSSIndex
    w.put(1, 0);  // 8-bit header size, 16-bit frame size
    w.put(8, EXSS_HEADER_BYTES - 1);
    w.put(16, frame_size - 1);
    w.put(1, 1); // static fields
    w.put(2, 0);
    w.put(3, 7); // 4096 samples
    w.put(1, 0);
    w.put(3, 0); // one presentation
    w.put(3, (uint32_t)assets.size() - 1);
    // Active in extension substream `index` only.
    w.put(index + 1, 1u << index);
    w.put(8, asset_mask); // its assets
    w.put(1, 0);          // no mix metadata
    for (const auto &a : assets)
        w.put(16, (uint32_t)a.data.size() - 1);
    for (size_t i = 0; i < assets.size(); i++) {
        const asset_spec &a = assets[i];
        uint32_t start = w.bit_count;
        w.put(9, DESCRIPTOR_BYTES - 1);
        w.put(3, (uint32_t)i);
        w.put(3, 0);  // no type, language, info text
        w.put(5, 15); // 16 bits
        w.put(4, 12); // 48000 Hz
        w.put(8, 1);  // two channels
        w.put(1, a.one_to_one);
        if (a.one_to_one) {
            w.put(1, 1);
            w.put(2, 3);
            w.put(16, a.speaker_mask);
            w.put(3, 0);
        } else {
            w.put(3, a.representation_type);
        }
        w.put(2, 0); // no DRC, no dialogue normalisation
        w.put(2, a.coding_mode);
        if (a.coding_mode == 2) {
            w.put(14, (uint32_t)a.data.size());
            w.put(1, 0);
        } else if (a.coding_mode == 3) {
            w.put(14, (uint32_t)a.data.size() - 1);
        }
        w.pad_bits_to(start + DESCRIPTOR_BYTES * 8);
    }
    w.put(1, 0); // no backward-compatible core
    w.pad_to(EXSS_HEADER_BYTES);
    for (const auto &a : assets)
        w.bytes.insert(w.bytes.end(), a.data.begin(), a.data.end());
    w.pad_to(frame_size);
    return w.bytes;
}

inline bytes_t lbr_header(uint8_t rate_code, uint16_t speaker_mask, uint8_t flags)
{
    return {0x0A, 0x80, 0x19, 0x21, 2, rate_code, (uint8_t)speaker_mask, (uint8_t)(speaker_mask >> 8),
            0, 0, flags, 0, 0, 0, 0, 0};
}

} // namespace codec_test
