// Runs the plugin's AviSynth+ functions through the stand-in host and splits what it prints.
#pragma once

#include "support/host_run.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmo_test {

struct avs_run_t {
    int status = -1;
    std::string err;
    std::map<std::string, std::string> props;                // "key=value"; the first of each key
    std::vector<std::pair<int, std::string>> md5s;           // "N MD5" lines, in order
    std::map<std::string, std::string> audio_md5s;           // "audio S:C MD5" by "S:C"

    std::string prop(const std::string &key) const
    {
        auto it = props.find(key);
        return it == props.end() ? "" : it->second;
    }
    int int_prop(const std::string &key) const { return std::stoi(prop(key)); }
};

// velmohost --avs [options] FUNCTION MEDIA [name=value ...].
inline avs_run_t run_avs(const std::string &options, const std::string &function,
                         const std::string &media, const std::string &args = "")
{
    host_output_t run = run_host(std::string(VELMO_HOST_PATH) + " --avs --plugin " +
                                     shell_quote(VELMO_PLUGIN_PATH),
                                 options, function, media, args);
    avs_run_t r;
    r.status = run.status;
    r.err = run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        int n;
        std::string md5;
        size_t eq = line.find('=');
        if (line.compare(0, 6, "audio ") == 0) {
            size_t second = line.find(' ', 6);
            if (second != std::string::npos)
                r.audio_md5s[line.substr(6, second - 6)] = line.substr(second + 1);
        } else if (parse_frame_md5_line(line, &n, &md5)) {
            r.md5s.emplace_back(n, md5);
        } else if (eq != std::string::npos && !r.props.count(line.substr(0, eq))) {
            r.props[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return r;
}

// The sample bytes of a WAVE file (the "data" chunk); empty when there is none.
inline std::vector<unsigned char> wav_data(const std::vector<unsigned char> &wav)
{
    for (size_t pos = 12; pos + 8 <= wav.size();) {
        uint32_t size = wav[pos + 4] | wav[pos + 5] << 8 | wav[pos + 6] << 16 |
                        static_cast<uint32_t>(wav[pos + 7]) << 24;
        if (!memcmp(&wav[pos], "data", 4)) {
            size_t end = pos + 8 + size;
            return std::vector<unsigned char>(wav.begin() + pos + 8,
                                              wav.begin() + std::min(end, wav.size()));
        }
        pos += 8 + size + (size & 1);
    }
    return {};
}

// A YUV4MPEG2 file: its size and its frames' bytes (planes as the header's format lays them).
struct y4m_file_t {
    int width = 0, height = 0;
    std::vector<std::vector<unsigned char>> frames;
};

inline y4m_file_t read_y4m(const std::string &path, size_t frame_bytes)
{
    y4m_file_t y;
    std::vector<unsigned char> data = read_file(path);
    size_t eol = std::find(data.begin(), data.end(), '\n') - data.begin();
    std::string header(data.begin(), data.begin() + std::min(eol, data.size()));
    std::istringstream words(header);
    std::string w;
    while (words >> w) {
        if (w[0] == 'W')
            y.width = std::stoi(w.substr(1));
        if (w[0] == 'H')
            y.height = std::stoi(w.substr(1));
    }
    for (size_t pos = eol + 1; pos < data.size();) {
        size_t line_end = std::find(data.begin() + pos, data.end(), '\n') - data.begin();
        size_t start = line_end + 1;
        if (start + frame_bytes > data.size())
            break;
        y.frames.emplace_back(data.begin() + start, data.begin() + start + frame_bytes);
        pos = start + frame_bytes;
    }
    return y;
}

} // namespace velmo_test

namespace velmo_test {

// ffmpeg's per-frame md5s of the first video stream through the filter chain `vf` (frames
// passed through unchanged in number and order).
inline std::vector<std::string> ffmpeg_filtered_md5s(const std::string &path, const std::string &vf)
{
    std::istringstream lines(run_capture("ffmpeg -hide_banner -loglevel error -nostdin -i " +
                                         shell_quote(path) +
                                         " -map 0:v:0 -fps_mode passthrough -vf " + vf +
                                         " -f framemd5 -"));
    std::vector<std::string> md5s;
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            md5s.push_back(line.substr(line.find_last_of(", ") + 1));
    return md5s;
}

} // namespace velmo_test
