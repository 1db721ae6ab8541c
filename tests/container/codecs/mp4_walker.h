// Test-side walker over the bytes of ffmpeg-made MP4/M4A/MOV files: finds the sample entries
// of a track and the boxes inside them, so the codec tests get real configuration records
// without the library's box reader. Also the ffprobe view of a stream's extradata, and the
// small files the codec tests make with ffmpeg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"

namespace mp4_walker {

using bytes_t = std::vector<uint8_t>;

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline uint16_t be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

inline uint32_t fourcc(const char *s)
{
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 |
           (uint32_t)(uint8_t)s[2] << 8 | (uint8_t)s[3];
}

// One box: its type and its whole bytes, header included.
struct box_t {
    uint32_t type = 0;
    bytes_t bytes;
    size_t header = 8; // header length (16 with a 64-bit size)
    const uint8_t *payload() const { return bytes.data() + header; }
    size_t payload_size() const { return bytes.size() - header; }
};

// The boxes laid end to end in [data, data + size); stops at the first box that does not fit.
inline std::vector<box_t> boxes_in(const uint8_t *data, size_t size)
{
    std::vector<box_t> boxes;
    size_t at = 0;
    while (at + 8 <= size) {
        uint64_t box_size = be32(data + at);
        size_t header = 8;
        if (box_size == 1 && at + 16 <= size) {
            box_size = (uint64_t)be32(data + at + 8) << 32 | be32(data + at + 12);
            header = 16;
        } else if (box_size == 0) {
            box_size = size - at;
        }
        if (box_size < header || box_size > size - at)
            break;
        box_t box;
        box.type = be32(data + at + 4);
        box.bytes.assign(data + at, data + at + box_size);
        box.header = header;
        boxes.push_back(box);
        at += box_size;
    }
    return boxes;
}

inline const box_t *child(const std::vector<box_t> &boxes, const char *type, int nth = 0)
{
    for (const box_t &box : boxes)
        if (box.type == fourcc(type) && nth-- == 0)
            return &box;
    return nullptr;
}

// A sample entry with its own fields and its child boxes.
struct sample_entry_t {
    box_t box;
    size_t fields_end = 0; // where the children start
    std::vector<box_t> children;
};

// Sample entries of the `track`-th (from 0) 'trak' of the file.
inline std::vector<sample_entry_t> sample_entries(const bytes_t &file, int track = 0)
{
    std::vector<sample_entry_t> entries;
    auto top = boxes_in(file.data(), file.size());
    const box_t *moov = child(top, "moov");
    if (!moov)
        return entries;
    auto in_moov = boxes_in(moov->payload(), moov->payload_size());
    const box_t *trak = child(in_moov, "trak", track);
    if (!trak)
        return entries;
    box_t box = *trak;
    for (const char *name : {"mdia", "minf", "stbl", "stsd"}) {
        auto inside = boxes_in(box.payload(), box.payload_size());
        const box_t *next = child(inside, name);
        if (!next)
            return entries;
        box = *next;
    }
    // Full box header and entry count, then the entries.
    for (box_t &entry_box : boxes_in(box.payload() + 8, box.payload_size() - 8)) {
        sample_entry_t entry;
        entry.box = entry_box;
        entries.push_back(entry);
    }
    return entries;
}

// Children of a visual entry (78 bytes of fields) or an audio entry (28, 44 or 64 bytes of
// fields by its sound-description version).
inline void read_children(sample_entry_t &entry, bool visual)
{
    const uint8_t *p = entry.box.payload();
    size_t fields = 78;
    if (!visual) {
        uint16_t version = be16(p + 8);
        fields = version == 1 ? 44 : version == 2 ? 64 : 28;
    }
    entry.fields_end = entry.box.header + fields;
    entry.children = boxes_in(p + fields, entry.box.payload_size() - fields);
}

inline sample_entry_t first_entry(const std::string &path, bool visual, int track = 0)
{
    auto file = velmo_test::read_file(path);
    auto entries = sample_entries(file, track);
    if (entries.empty())
        return {};
    read_children(entries[0], visual);
    return entries[0];
}

// The stream's extradata as `ffprobe -show_streams -show_data` prints it; empty when none.
inline bytes_t ffprobe_extradata(const std::string &path, const std::string &stream)
{
    std::string out = velmo_test::run_capture(
        "ffprobe -v error -show_streams -show_data -select_streams " + stream + " " +
        velmo_test::shell_quote(path));
    bytes_t bytes;
    std::istringstream lines(out);
    std::string line;
    bool in_data = false;
    while (std::getline(lines, line)) {
        if (line == "extradata=") {
            in_data = true;
            continue;
        }
        if (!in_data)
            continue;
        // "00000000: 1238 56e5 00                             .8V.."
        size_t colon = line.find(": ");
        if (line.size() < 10 || colon != 8)
            break;
        std::string hex = line.substr(10, 40);
        std::string digits;
        for (char c : hex)
            if (c != ' ')
                digits += c;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            bytes.push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

// One value of `ffprobe -show_streams` (or another section) for the stream.
inline std::string ffprobe_value(const std::string &path, const std::string &stream,
                                 const std::string &key, const std::string &section = "stream")
{
    std::string out = velmo_test::run_capture(
        "ffprobe -v error -select_streams " + stream + " -show_entries " + section + "=" + key +
        " -of default=noprint_wrappers=1:nokey=1 " + velmo_test::shell_quote(path));
    size_t end = out.find('\n');
    return end == std::string::npos ? out : out.substr(0, end);
}

// Small files made once per test process with ffmpeg, by name.
inline const std::string &codec_media(const std::string &name)
{
    static std::map<std::string, std::string> made;
    static const std::string dir = velmo_test::make_scratch_dir("codec_records");
    auto found = made.find(name);
    if (found != made.end())
        return found->second;
    const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.3";
    const std::string video = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2";
    static const std::map<std::string, std::string> recipes = {
        {"aac.m4a", sine + " -ac 2 -c:a aac"},
        {"aac48_mono.mp4", "-f lavfi -i sine=sample_rate=48000:duration=0.3 -c:a aac"},
        {"aac71.m4a", sine + " -af aformat=channel_layouts=7.1 -c:a aac"},
        {"aac.mov", sine + " -ac 2 -c:a aac"},
        {"aac_iods.mp4", sine + " -c:a aac -skip_iods 0"},
        {"mp3.mp4", sine + " -ac 2 -c:a libmp3lame"},
        {"mpeg4.mp4", video + " -c:v mpeg4"},
        {"h264.mp4", video + " -c:v libx264 -preset veryfast -pix_fmt yuv420p"},
        {"hevc.mp4", video + " -c:v libx265 -preset ultrafast -x265-params log-level=error "
                             "-pix_fmt yuv420p -tag:v hvc1"},
        {"h264.mov", video + " -c:v libx264 -preset veryfast -pix_fmt yuv420p"},
        {"alac.m4a", sine + " -c:a alac"},
        {"ac3.mp4", sine + " -ac 2 -c:a ac3"},
        {"pcm_s16.mov", sine + " -c:a pcm_s16le"},
        {"pcm_s24be.mov", sine + " -c:a pcm_s24be"},
        {"pcm_f32.mov", sine + " -c:a pcm_f32le"},
    };
    std::string path = dir + "/" + name;
    auto recipe = recipes.find(name);
    if (recipe != recipes.end())
        velmo_test::run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y " +
                                recipe->second + " " + velmo_test::shell_quote(path));
    return made[name] = path;
}

} // namespace mp4_walker
