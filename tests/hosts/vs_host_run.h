// Runs the plugin's VapourSynth filters through the stand-in host and splits what it prints.
#pragma once

#include "support/host_run.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmo_test {

struct vs_run_t {
    int status = -1;
    std::string err;
    std::map<std::string, std::string> props;       // "key=value" lines; the first of each key
    std::vector<std::pair<int, std::string>> md5s;  // "N MD5" lines, in order
    std::map<std::string, std::string> frame_props; // "key=value" lines after the clip's own

    std::string prop(const std::string &key) const
    {
        auto it = props.find(key);
        return it == props.end() ? "" : it->second;
    }
    bool has_frame_prop(const std::string &key) const { return frame_props.count(key) != 0; }
    std::string frame_prop(const std::string &key) const
    {
        auto it = frame_props.find(key);
        return it == frame_props.end() ? "<absent>" : it->second;
    }
};

// velmohost [options] FUNCTION MEDIA [name=value ...], the arguments given as one string.
inline vs_run_t run_vs(const std::string &options, const std::string &function,
                       const std::string &media, const std::string &args = "")
{
    host_output_t run = run_host(std::string(VELMO_HOST_PATH) + " --plugin " +
                                     shell_quote(VELMO_PLUGIN_PATH),
                                 options, function, media, args);
    vs_run_t r;
    r.status = run.status;
    r.err = run.err;
    std::istringstream lines(run.out);
    std::string line;
    bool clip_done = false; // frame properties follow the clip's filter_flags line
    while (std::getline(lines, line)) {
        int n;
        std::string md5;
        size_t eq = line.find('=');
        if (parse_frame_md5_line(line, &n, &md5)) {
            r.md5s.emplace_back(n, md5);
        } else if (eq != std::string::npos) {
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (clip_done && key[0] == '_')
                r.frame_props[key] = value;
            else if (!r.props.count(key))
                r.props[key] = value;
            if (key == "filter_flags")
                clip_done = true;
        }
    }
    return r;
}

// Requests `served`, then `refused` (outside the clip of `reference.size()` frames), then one
// more: the host serves the first ones, refuses the number as R65 does, and stops there with
// status 1.
inline void expect_refused_after(const std::string &function, const std::string &media,
                                 const std::vector<int> &served, int refused,
                                 const std::vector<std::string> &reference)
{
    std::vector<int> requested = served;
    requested.insert(requested.end(), {refused, 1});
    const std::string list = frame_list(requested);
    vs_run_t r = run_vs("--md5 --frames " + list, function, media);
    EXPECT_EQ(r.status, 1) << list << ": " << r.err;
    const std::string n = std::to_string(refused);
    EXPECT_NE(r.err.find("frame " + n + ": Invalid frame number " + n + " requested, clip only has " +
                         std::to_string(reference.size()) + " frames\n"),
              std::string::npos)
        << list << ": " << r.err;
    expect_frames_exact(r.md5s, served, reference, list);
}

} // namespace velmo_test
