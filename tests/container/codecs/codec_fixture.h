// Helpers of the codec header and record tests: bit-exact fixtures, raw-box holders for the
// printers, captured printer output, and media encoded on the spot by Debian's ffmpeg.
#pragma once

#include "container/common/bits.h"
#include "container/common/bytes.h"
#include "container/core/box/box.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace codec_test {

typedef std::vector<uint8_t> bytes_t;

// Writes fields most significant bit first, as the headers are coded.
struct bit_writer {
    bytes_t bytes;
    uint32_t bit_count = 0;
    void put(uint32_t n, uint64_t value)
    {
        for (uint32_t i = n; i-- > 0;) {
            if (bit_count % 8 == 0)
                bytes.push_back(0);
            if (value >> i & 1)
                bytes.back() |= (uint8_t)(0x80 >> (bit_count % 8));
            bit_count++;
        }
    }
    void align() { bit_count = (uint32_t)bytes.size() * 8; }
    // Zero bits up to a bit position.
    void pad_bits_to(uint32_t bit)
    {
        while (bit_count < bit)
            put(1, 0);
    }
    void pad_to(size_t size)
    {
        align();
        while (bytes.size() < size)
            bytes.push_back(0);
        bit_count = (uint32_t)bytes.size() * 8;
    }
};

// A bit reader over a new memory byte stream holding `data`.
struct bit_source {
    velmor_bitstream_t *bits = nullptr;
    explicit bit_source(const bytes_t &data) : bit_source(data.data(), data.size()) {}
    bit_source(const uint8_t *data, size_t size)
    {
        bits = velmor_bitstream_new_memory();
        if (size)
            velmor_bs_import(bits->bs, data, (uint32_t)size);
    }
    ~bit_source() { velmor_bitstream_free_memory(bits); }
    bit_source(const bit_source &) = delete;
    bit_source &operator=(const bit_source &) = delete;
};

// A binary-coded box holding `data`, as the printers get it from the reader.
struct raw_box {
    bytes_t data;
    isom_box_t box{};
    explicit raw_box(const bytes_t &bytes, uint64_t pos = 0) : data(bytes)
    {
        box.manager = VELMOR_BINARY_CODED_BOX;
        box.binary = data.data();
        box.size = data.size();
        box.pos = pos;
        if (data.size() >= 8)
            box.type.fourcc = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 |
                              (uint32_t)data[6] << 8 | data[7];
    }
};

// Runs a structure printer and returns its result and its text.
template <typename Printer>
int capture_print(Printer printer, raw_box &raw, std::string *text, int level = 0)
{
    FILE *fp = tmpfile();
    int result = printer(fp, nullptr, &raw.box, level);
    fflush(fp);
    long length = ftell(fp);
    rewind(fp);
    text->assign((size_t)length, '\0');
    if (length > 0 && fread(&(*text)[0], 1, (size_t)length, fp) != (size_t)length)
        text->clear();
    fclose(fp);
    return result;
}

inline bytes_t concat(std::initializer_list<bytes_t> parts)
{
    bytes_t all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline bytes_t fourcc_bytes(const char *code)
{
    return bytes_t(code, code + 4);
}

inline bytes_t be32_bytes(uint32_t value)
{
    return {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
}

// A box of `type` around `payload`, with its 32-bit size.
inline bytes_t make_box(const char *type, const bytes_t &payload)
{
    return concat({be32_bytes((uint32_t)payload.size() + 8), fourcc_bytes(type), payload});
}

// The first box of `type` anywhere in a file's bytes (found by its fourcc behind a size that
// fits); empty when there is none.
inline bytes_t find_box(const bytes_t &file, const char *type)
{
    for (size_t i = 4; i + 4 <= file.size(); i++) {
        if (memcmp(&file[i], type, 4) != 0)
            continue;
        uint32_t size = (uint32_t)file[i - 4] << 24 | (uint32_t)file[i - 3] << 16 |
                        (uint32_t)file[i - 2] << 8 | file[i - 1];
        if (size >= 8 && i - 4 + size <= file.size())
            return bytes_t(file.begin() + (long)(i - 4), file.begin() + (long)(i - 4 + size));
    }
    return {};
}

// Encodes a short tone with ffmpeg into a scratch folder; the path, or empty on failure.
inline std::string encode(const std::string &tag, const std::string &file_name,
                          const std::string &input, const std::string &output_args)
{
    std::string dir = velmo_test::make_scratch_dir(tag);
    std::string path = dir + "/" + file_name;
    int status = 0;
    velmo_test::run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i " +
                                velmo_test::shell_quote(input) + " " + output_args + " " +
                                velmo_test::shell_quote(path) + " 2>&1",
                            &status);
    return status == 0 ? path : std::string();
}

// One ffprobe field of the first audio stream.
inline std::string probe(const std::string &path, const std::string &entry)
{
    auto rows = velmo_test::ffprobe_rows(path, "a:0", "stream", entry);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// Tones of one second with a channel layout of ffmpeg's names.
inline std::string tone(const std::string &layout, int rate = 48000)
{
    return "sine=frequency=440:sample_rate=" + std::to_string(rate) +
           ":duration=1,aformat=channel_layouts=" + layout;
}

} // namespace codec_test
