// Oracle helpers for the NAL parser tests: ffmpeg's trace_headers view of every NAL unit of a
// raw stream, and the walk over the stream's NAL units.
#pragma once

#include "container/common/bytes.h"
#include "support/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace nal_oracle {

// One NAL unit as trace_headers prints it: its syntax elements in order, names as printed
// (array elements keep their "[i]").
struct traced_unit {
    std::vector<std::pair<std::string, int64_t>> fields;

    int count(const std::string &name) const
    {
        int n = 0;
        for (auto &f : fields)
            n += f.first == name;
        return n;
    }
    bool has(const std::string &name) const { return count(name) > 0; }
    // The nth occurrence (from 0) of `name`, or `absent`.
    int64_t get(const std::string &name, int64_t absent = -1, int nth = 0) const
    {
        for (auto &f : fields)
            if (f.first == name && nth-- == 0)
                return f.second;
        return absent;
    }
};

// Every NAL unit of the stream's packets (the extradata copy is left out), in stream order.
inline std::vector<traced_unit> trace_headers(const std::string &path)
{
    std::string out = velmo_test::run_capture(
        "ffmpeg -hide_banner -nostdin -i " + velmo_test::shell_quote(path) +
        " -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<traced_unit> units;
    std::istringstream lines(out);
    std::string line;
    bool in_packets = false;
    while (std::getline(lines, line)) {
        size_t tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos)
            continue;
        size_t close = line.find("] ", tag);
        if (close == std::string::npos)
            continue;
        std::string text = line.substr(close + 2);
        if (text.compare(0, 7, "Packet:") == 0) {
            in_packets = true;
            continue;
        }
        if (!in_packets)
            continue;
        std::istringstream words(text);
        std::string pos_word, name;
        if (!(words >> pos_word >> name) || pos_word.find_first_not_of("0123456789") != std::string::npos)
            continue; // a title line
        size_t eq = text.rfind(" = ");
        if (eq == std::string::npos)
            continue;
        int64_t value = strtoll(text.c_str() + eq + 3, nullptr, 10);
        if (pos_word == "0" && name == "forbidden_zero_bit")
            units.emplace_back();
        if (!units.empty())
            units.back().fields.emplace_back(name, value);
    }
    return units;
}

// ffprobe's stream line for the first video stream, by entry name.
inline std::map<std::string, std::string> probe_stream(const std::string &path)
{
    static const char *names[] = {"profile", "level", "width", "height", "pix_fmt", "field_order",
                                  "color_range", "color_space", "color_transfer",
                                  "color_primaries"};
    std::string entries;
    for (const char *n : names)
        entries += std::string(entries.empty() ? "" : ",") + n;
    std::map<std::string, std::string> result;
    std::string out = velmo_test::run_capture(
        "ffprobe -v error -select_streams v:0 -show_entries stream=" + entries +
        " -of default=noprint_wrappers=1 " + velmo_test::shell_quote(path));
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

// The MP4 twin's pictures in decoding order: presentation time and key flag of the packet,
// the decoder's picture type, and the place in display order.
struct decoded_picture {
    int64_t pts;
    bool key;
    std::string type;
    size_t display_rank;
};
inline std::vector<decoded_picture> probe_decoded_pictures(const std::string &mp4_path)
{
    std::vector<decoded_picture> pictures;
    for (auto &row : velmo_test::ffprobe_rows(mp4_path, "v:0", "packet", "pts,flags"))
        if (row.size() >= 2)
            pictures.push_back({strtoll(row[0].c_str(), nullptr, 10), row[1].find('K') != std::string::npos, "", 0});
    std::map<int64_t, std::string> type_at;
    for (auto &row : velmo_test::ffprobe_rows(mp4_path, "v:0", "frame", "pts,pict_type"))
        if (row.size() >= 2)
            type_at[strtoll(row[0].c_str(), nullptr, 10)] = row[1];
    std::vector<int64_t> times;
    for (auto &p : pictures)
        times.push_back(p.pts);
    std::sort(times.begin(), times.end());
    for (auto &p : pictures) {
        p.type = type_at.count(p.pts) ? type_at[p.pts] : "?";
        p.display_rank = (size_t)(std::lower_bound(times.begin(), times.end(), p.pts) - times.begin());
    }
    return pictures;
}

// The first box of `fourcc` in a file's bytes (whole box), or empty.
inline std::vector<uint8_t> find_box(const std::vector<unsigned char> &file, const char *fourcc)
{
    for (size_t i = 4; i + 4 <= file.size(); i++) {
        if (memcmp(&file[i], fourcc, 4) != 0)
            continue;
        uint32_t size = (uint32_t)file[i - 4] << 24 | (uint32_t)file[i - 3] << 16 |
                        (uint32_t)file[i - 2] << 8 | file[i - 1];
        if (size >= 8 && i - 4 + size <= file.size())
            return std::vector<uint8_t>(file.begin() + (long)(i - 4), file.begin() + (long)(i - 4 + size));
    }
    return {};
}

// ffprobe's names of the colour codes the test streams use (primaries, transfer and matrix
// share them).
inline const char *colour_name(int code)
{
    switch (code) {
    case 1: return "bt709";
    case 2: return "unknown";
    case 5: return "bt470bg";
    case 6: return "smpte170m";
    default: return "?";
    }
}

// Every NAL unit that `find` (the H.264 or HEVC search) meets, each consumed with its start
// code and trailing zero bytes: its header record and its bytes, header first.
template <typename Header, typename Find>
std::vector<std::pair<Header, std::vector<uint8_t>>> split_units(const std::vector<unsigned char> &file, Find find)
{
    std::vector<std::pair<Header, std::vector<uint8_t>>> units;
    velmor_bs_t *bs = velmor_bs_create();
    EXPECT_EQ(velmor_bs_import(bs, file.data(), (uint32_t)file.size()), 0);
    for (;;) {
        Header header;
        uint64_t sc = 0, zeros = 0;
        int64_t length = find(bs, &header, &sc, &zeros);
        if (length < 0)
            break;
        const uint8_t *at = bs->buffer.data + bs->buffer.pos + sc;
        units.emplace_back(header, std::vector<uint8_t>(at, at + length));
        velmor_bs_skip(bs, (uint32_t)(sc + length + zeros));
    }
    EXPECT_EQ(velmor_bs_remaining(bs), 0u) << "the walk stopped before the end";
    velmor_bs_destroy(bs);
    return units;
}

} // namespace nal_oracle
