// Running the stand-in host velmohost from a test: what it prints and its standard error kept
// apart, its "N MD5" frame lines, and frame lists for --frames. Shared by the host tests.
#pragma once

#include "support/media.h"

#include <cctype>
#include <string>
#include <vector>

namespace velmo_test {

struct host_output_t {
    int status = -1;
    std::string out;
    std::string err;
};

// HOST [OPTIONS] FUNCTION MEDIA [ARGS]: `host` is the command with its own options (the plugin,
// the host kind), `args` the filter's name=value arguments as one string.
inline host_output_t run_host(const std::string &host, const std::string &options,
                              const std::string &function, const std::string &media,
                              const std::string &args)
{
    std::string err_path = make_scratch_dir("host_err") + "/stderr";
    host_output_t r;
    r.out = run_capture(host + " " + options + " " + function + " " + shell_quote(media) + " " +
                            args + " 2>" + shell_quote(err_path),
                        &r.status);
    auto err = read_file(err_path);
    r.err.assign(err.begin(), err.end());
    return r;
}

// A frame's hash line "N MD5" (a number, a blank before any '='): true with its two parts.
inline bool parse_frame_md5_line(const std::string &line, int *n, std::string *md5)
{
    size_t eq = line.find('='), space = line.find(' ');
    if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])) ||
        space == std::string::npos || (eq != std::string::npos && eq < space))
        return false;
    *n = std::stoi(line.substr(0, space));
    *md5 = line.substr(space + 1);
    return true;
}

// Frame numbers as a --frames list.
inline std::string frame_list(const std::vector<int> &frames)
{
    std::string list;
    for (int n : frames)
        list += (list.empty() ? "" : ",") + std::to_string(n);
    return list;
}

} // namespace velmo_test
