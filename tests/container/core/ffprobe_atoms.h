// ffprobe as the oracle of a box tree: the atoms its trace reports (type, parent, size and
// file position) and the movie and track values it shows (time scales, IDs, sample and entry
// counts, edits).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/media.h"

namespace ffprobe_oracle {

struct atom_t {
    std::string type;
    std::string parent;
    uint64_t size;
    uint64_t pos;
    bool operator==(const atom_t &o) const
    {
        return type == o.type && parent == o.parent && size == o.size && pos == o.pos;
    }
};

inline std::ostream &operator<<(std::ostream &out, const atom_t &a)
{
    return out << a.type << " in " << a.parent << " at " << a.pos << " size " << a.size;
}

// The four characters as ffmpeg prints them: letters, digits and " .-_" as they are, any
// other byte as its decimal value in brackets.
inline std::string fourcc_text(uint32_t code)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        unsigned c = (code >> (24 - 8 * i)) & 0xFF;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '.' || c == ' ' || c == '-' || c == '_')
            text += (char)c;
        else
            text += "[" + std::to_string(c) + "]";
    }
    return text;
}

inline std::string ffprobe_trace(const std::string &path)
{
    return velmo_test::run_capture("ffprobe -v trace -count_packets -show_streams " +
                                   velmo_test::shell_quote(path) + " 2>&1 >/dev/null");
}

// The atoms of the trace with their file positions. Each line names the atom, its parent,
// its size, the bytes of the parent consumed after the atom's header, and the size of the
// parent's payload, which ends where the parent ends. A fragmented file may be read in
// several passes; a later pass counts from where it starts (its top level has an unbounded
// size), and starts at the first box of `boxes` after the previous pass that has the same
// code and size. `*resumed` tells whether there was such a pass.
inline std::vector<atom_t> traced_atoms(const std::string &trace, const std::vector<atom_t> &boxes,
                                 bool *resumed)
{
    struct open_atom {
        std::string type;
        uint64_t end;
    };
    std::vector<atom_t> atoms;
    std::vector<open_atom> stack;
    std::regex line("type:'(.*)' parent:'(.*)' sz: (-?[0-9]+) ([0-9]+) ([0-9]+)");
    std::istringstream in(trace);
    uint64_t pass_base = 0;
    uint64_t last_end = 0;
    *resumed = false;
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line))
            continue;
        atom_t a{m[1], m[2], std::stoull(m[3]), 0};
        uint64_t consumed = std::stoull(m[4]);
        uint64_t payload = std::stoull(m[5]);
        if (a.parent == "root") {
            stack.clear();
            if (payload == (uint64_t)INT64_MAX && consumed == 8) {
                *resumed = true;
                pass_base = UINT64_MAX;
                for (const atom_t &b : boxes)
                    if (b.parent == "root" && b.type == a.type && b.size == a.size &&
                        b.pos >= last_end) {
                        pass_base = b.pos;
                        break;
                    }
                if (pass_base == UINT64_MAX)
                    pass_base = 0;
            } else if (payload != (uint64_t)INT64_MAX) {
                pass_base = 0;
            }
            a.pos = pass_base + consumed - 8;
            last_end = a.pos + a.size;
        } else {
            while (!stack.empty() && stack.back().type != a.parent)
                stack.pop_back();
            if (stack.empty())
                continue;
            a.pos = stack.back().end - payload + consumed - 8;
        }
        stack.push_back({a.type, a.pos + a.size});
        atoms.push_back(a);
    }
    return atoms;
}

inline void sort_by_position(std::vector<atom_t> &atoms)
{
    std::stable_sort(atoms.begin(), atoms.end(), [](const atom_t &a, const atom_t &b) {
        return a.pos != b.pos ? a.pos < b.pos : a.size > b.size;
    });
}

// Values of one track as the trace and ffprobe's stream list give them.
struct track_facts {
    std::string id;        // "0x1"
    uint32_t timescale;    // from the time base
    uint64_t samples;      // packets read
    int64_t stts_entries = -1;
    int64_t ctts_entries = -1;
    int64_t stsc_entries = -1;
    int64_t sample_size = -1;
    int64_t sample_count = -1;
    int64_t edit_count = -1;
    bool operator==(const track_facts &o) const
    {
        return id == o.id && timescale == o.timescale && samples == o.samples &&
               stts_entries == o.stts_entries && ctts_entries == o.ctts_entries &&
               stsc_entries == o.stsc_entries && sample_size == o.sample_size &&
               sample_count == o.sample_count && edit_count == o.edit_count;
    }
};

inline std::ostream &operator<<(std::ostream &out, const track_facts &t)
{
    return out << "{id " << t.id << " timescale " << t.timescale << " samples " << t.samples
               << " stts " << t.stts_entries << " ctts " << t.ctts_entries << " stsc "
               << t.stsc_entries << " stsz " << t.sample_size << "/" << t.sample_count
               << " edits " << t.edit_count << "}";
}

struct movie_facts {
    uint32_t timescale = 0;
    std::vector<std::pair<uint64_t, int64_t>> edits; // segment duration, media time
    std::map<std::string, track_facts> tracks;        // by ID
};

inline movie_facts ffprobe_facts(const std::string &path, const std::string &trace)
{
    movie_facts facts;
    std::vector<track_facts> by_index;
    std::regex track_value("track\\[([0-9]+)\\]\\.(stts|ctts|stsc)\\.entries = ([0-9]+)");
    std::regex edits("track\\[([0-9]+)\\]\\.edit_count = ([0-9]+)");
    std::regex sizes("sample_size = ([0-9]+) sample_count = ([0-9]+)");
    std::regex edit("duration=([0-9]+) time=(-?[0-9]+) rate=");
    std::regex movie_timescale("\\] time scale = ([0-9]+)");
    auto track = [&](size_t i) -> track_facts & {
        if (by_index.size() <= i)
            by_index.resize(i + 1);
        return by_index[i];
    };
    std::istringstream in(trace);
    size_t last_track = 0;
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, track_value)) {
            last_track = std::stoul(m[1]);
            int64_t n = std::stoll(m[3]);
            if (m[2] == "stts")
                track(last_track).stts_entries = n;
            else if (m[2] == "ctts")
                track(last_track).ctts_entries = n;
            else
                track(last_track).stsc_entries = n;
        } else if (std::regex_search(text, m, edits)) {
            last_track = std::stoul(m[1]);
            track(last_track).edit_count = std::stoll(m[2]);
        } else if (std::regex_search(text, m, sizes)) {
            track(last_track).sample_size = std::stoll(m[1]);
            track(last_track).sample_count = std::stoll(m[2]);
        } else if (std::regex_search(text, m, edit)) {
            facts.edits.push_back({std::stoull(m[1]), std::stoll(m[2])});
        } else if (facts.timescale == 0 && std::regex_search(text, m, movie_timescale)) {
            facts.timescale = (uint32_t)std::stoul(m[1]);
        }
    }
    auto rows = velmo_test::run_capture("ffprobe -v error -show_entries "
                                        "stream=index,id,time_base,nb_frames,nb_read_packets "
                                        "-of csv=p=0 " +
                                        velmo_test::shell_quote(path) + " -count_packets");
    std::istringstream lines(rows);
    for (std::string row; std::getline(lines, row);) {
        std::vector<std::string> f;
        std::stringstream ss(row);
        for (std::string field; std::getline(ss, field, ',');)
            f.push_back(field);
        if (f.size() < 5 || f[1] == "0x0") // a picture from the tags, not a track
            continue;
        size_t index = std::stoul(f[0]);
        track_facts t = index < by_index.size() ? by_index[index] : track_facts{};
        t.id = f[1];
        t.timescale = (uint32_t)std::stoul(f[2].substr(f[2].find('/') + 1));
        // Sample count as the container gives it; packets read when it gives none.
        t.samples = std::stoull(f[3] != "N/A" ? f[3] : f[4]);
        facts.tracks[t.id] = t;
    }
    return facts;
}
} // namespace ffprobe_oracle
