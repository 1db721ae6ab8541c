// Byte fixtures of VC-1 advanced-profile data units: EBDUs with emulation prevention, and
// sequence and entry-point headers of chosen fields.
#pragma once

#include "codec_fixture.h"

namespace codec_test {

// Emulation prevention as an encoder applies it: 03 after two zero bytes before 00 to 03.
inline bytes_t add_emulation_prevention(const bytes_t &rbdu)
{
    bytes_t out;
    int zeros = 0;
    for (uint8_t byte : rbdu) {
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            // The inserted 3 ends the zero run, so counting starts again with the current byte: 00
            // 00 00 00 becomes 00 00 03 00 00.
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Closes the unit held in `w`, which is changed by the call. The start code and type are joined on
// after escaping, since escaping them would turn 00 00 01 into 00 00 03 01.
inline bytes_t ebdu(uint8_t type, bit_writer &w)
{
    w.put(1, 1); // stop bit
    w.align();
    return concat({{0, 0, 1, type}, add_emulation_prevention(w.bytes)});
}

// The defaults make a header the parser accepts. Coded sizes are in the stored form, half the size
// minus one: 959 stands for 1920 and 539 for 1080. Display sizes are in pixels and, like the
// aspect and rate fields, are written only with display_ext.
struct sequence_fields {
    uint32_t profile = 3, level = 3, colordiff = 1;
    uint32_t max_coded_width = 959, max_coded_height = 539;
    uint32_t interlace = 0;
    bool display_ext = false;
    uint32_t disp_width = 1920, disp_height = 1080;
    int aspect_ratio = -1; // -1: no ASPECT_RATIO_FLAG
    int framerate_ind = -1; // -1: no FRAMERATE_FLAG
    uint32_t framerate_exp = 0, framerate_nr = 0, framerate_dr = 0;
    uint32_t hrd_buckets = 0; // HRD_PARAM_FLAG when not 0
    uint32_t stop_bit = 1;
};

inline bytes_t sequence_header(const sequence_fields &f)
{
    bit_writer w;
    w.put(2, f.profile);
    w.put(3, f.level);
    w.put(2, f.colordiff);
    w.put(9, 0x1FF);
    w.put(12, f.max_coded_width);
    w.put(12, f.max_coded_height);
    w.put(1, 0);
    w.put(1, f.interlace);
    w.put(4, 0);
    w.put(1, f.display_ext);
    if (f.display_ext) {
        // The display size is stored minus one, so 1920 is written as 1919.
        w.put(14, f.disp_width - 1);
        w.put(14, f.disp_height - 1);
        w.put(1, f.aspect_ratio >= 0);
        if (f.aspect_ratio >= 0) {
            w.put(4, (uint32_t)f.aspect_ratio);
            // Code 15 announces an explicit ratio, also stored minus one: 15 and 7 are read back
            // as 16:8.
            if (f.aspect_ratio == 15) {
                w.put(8, 15);
                w.put(8, 7);
            }
        }
        w.put(1, f.framerate_ind >= 0);
        // The bit after the flag selects the form: 1 for one 16-bit value, 0 for an 8-bit and a
        // 4-bit code. With -1 only the zero flag is written.
        if (f.framerate_ind == 1) {
            w.put(1, 1);
            w.put(16, f.framerate_exp);
        } else if (f.framerate_ind == 0) {
            w.put(1, 0);
            w.put(8, f.framerate_nr);
            w.put(4, f.framerate_dr);
        }
        w.put(1, 1); // COLOR_FORMAT_FLAG
        w.put(24, 0x010101);
    }
    w.put(1, f.hrd_buckets != 0);
    if (f.hrd_buckets) {
        w.put(5, f.hrd_buckets);
        w.put(8, 0x45);
        for (uint32_t i = 0; i < f.hrd_buckets; i++)
            w.put(32, 0x12345678);
    }
    // This path bypasses ebdu(), which would append the stop bit that the test wants absent.
    if (!f.stop_bit) {
        w.put(1, 0);
        w.align();
        return concat({{0, 0, 1, 0x0F}, w.bytes});
    }
    return ebdu(0x0F, w);
}

// The header does not carry the bucket count, so `hrd_buckets` must equal that of the sequence
// header parsed before it; otherwise the later fields are read from the wrong bits. `width` and
// `height` use the stored form, so 359 means 720.
inline bytes_t entry_point_header(uint32_t broken_link, uint32_t closed_entry, uint32_t hrd_buckets,
                           bool coded_size, uint32_t width = 0, uint32_t height = 0)
{
    bit_writer w;
    w.put(1, broken_link);
    w.put(1, closed_entry);
    w.put(4, 0xF);
    w.put(1, 1); // EXTENDED_MV
    w.put(6, 0);
    for (uint32_t i = 0; i < hrd_buckets; i++)
        w.put(8, 0xAA);
    w.put(1, coded_size);
    if (coded_size) {
        w.put(12, width);
        w.put(12, height);
    }
    // EXTENDED_DMV is in the syntax only because EXTENDED_MV above is 1.
    w.put(1, 1); // EXTENDED_DMV
    w.put(1, 1); // RANGE_MAPY_FLAG
    // These three bits follow because RANGE_MAPY_FLAG is 1; the 0 of RANGE_MAPUV_FLAG has no value
    // after it.
    w.put(3, 5);
    w.put(1, 0); // RANGE_MAPUV_FLAG
    return ebdu(0x0E, w);
}

} // namespace codec_test
