// Running the stand-in host velmohost from a test: what it prints and its standard error kept
// apart, its "N MD5" frame lines, frame lists for --frames, and the check that the frames
// served are exactly the frames asked. Shared by the host tests.
#pragma once

#include "support/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velmo_test {

// The sanitizers' exit status under ./test.sh: apart from the host's own statuses (1 is a
// failed creation or request), so that a memory fault on an error path cannot pass as that
// error.
constexpr int sanitizer_exit_status = 86;

struct host_output_t {
    int status = -1;
    std::string out;
    std::string err;
};

// A sanitizer's report fails the test whatever the host's exit status: a leak or a fault on a
// path that ends in an expected error is still a fault.
inline void expect_no_sanitizer_report(const host_output_t &r, const std::string &command)
{
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "SUMMARY: AddressSanitizer", "runtime error: "})
        if (r.err.find(mark) != std::string::npos) {
            ADD_FAILURE() << "sanitizer report from: " << command << "\n" << r.err;
            return;
        }
    EXPECT_NE(r.status, sanitizer_exit_status) << "sanitizer exit from: " << command << "\n" << r.err;
}

// Adds sanitizer options for the hosts run while it lives, then puts ASAN_OPTIONS back.
class host_sanitizer_options_t {
public:
    explicit host_sanitizer_options_t(const std::string &extra)
    {
        const char *old = getenv("ASAN_OPTIONS");
        had_options_ = old != nullptr;
        if (had_options_)
            saved_ = old;
        setenv("ASAN_OPTIONS", ((saved_.empty() ? "" : saved_ + ":") + extra).c_str(), 1);
    }
    ~host_sanitizer_options_t()
    {
        if (had_options_)
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    host_sanitizer_options_t(const host_sanitizer_options_t &) = delete;
    host_sanitizer_options_t &operator=(const host_sanitizer_options_t &) = delete;

private:
    bool had_options_ = false;
    std::string saved_;
};

// Caps every single allocation of the hosts run while it lives. Under the sanitizer build an
// allocation above the cap is reported (and so fails the run), which shows a size read from a
// damaged file driving a huge allocation even where the run then ends in the expected error.
class host_allocation_cap_t : host_sanitizer_options_t {
public:
    explicit host_allocation_cap_t(unsigned megabytes)
        : host_sanitizer_options_t("allocator_may_return_null=0:max_allocation_size_mb=" +
                                   std::to_string(megabytes))
    {
    }
};

// Runs a velmohost command line with its standard error kept apart.
inline host_output_t run_host_command(const std::string &command)
{
    std::string err_path = make_scratch_dir("host_err") + "/stderr";
    host_output_t r;
    r.out = run_capture(command + " 2>" + shell_quote(err_path), &r.status);
    auto err = read_file(err_path);
    r.err.assign(err.begin(), err.end());
    expect_no_sanitizer_report(r, command);
    return r;
}

// HOST [OPTIONS] FUNCTION MEDIA [ARGS]: `host` is the command with its own options (the plugin,
// the host kind), `args` the filter's name=value arguments as one string.
inline host_output_t run_host(const std::string &host, const std::string &options,
                              const std::string &function, const std::string &media,
                              const std::string &args)
{
    return run_host_command(host + " " + options + " " + function + " " + shell_quote(media) +
                            " " + args);
}

// A frame's hash line "N MD5" (a number, a blank before any '='): true with its two parts.
inline bool parse_frame_md5_line(const std::string &line, int *n, std::string *md5)
{
    size_t eq = line.find('='), space = line.find(' ');
    size_t digit = !line.empty() && line[0] == '-' ? 1 : 0; // a negative request's number
    if (line.size() <= digit || !isdigit(static_cast<unsigned char>(line[digit])) ||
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

// Frames first..last, descending when last < first, as a --frames range gives them.
inline std::vector<int> frame_range(int first, int last)
{
    std::vector<int> frames;
    for (int n = first;; n += last < first ? -1 : 1) {
        frames.push_back(n);
        if (n == last)
            break;
    }
    return frames;
}

// Frames 0 .. count - 1 in a seeded random order.
inline std::vector<int> shuffled_range(int count, unsigned seed)
{
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

using frame_md5s_t = std::vector<std::pair<int, std::string>>;

// Exactly the frames asked came back, in the order asked, each with the md5 `expected_md5(n)`.
template <typename ExpectedMd5>
void expect_frames_as(const frame_md5s_t &got, const std::vector<int> &requested,
                      ExpectedMd5 expected_md5, const std::string &what = "")
{
    EXPECT_EQ(got.size(), requested.size()) << what << ": frames served";
    for (size_t i = 0; i < std::min(got.size(), requested.size()); i++) {
        EXPECT_EQ(got[i].first, requested[i]) << what << ": request " << i;
        EXPECT_EQ(got[i].second, expected_md5(requested[i])) << what << ": frame " << requested[i];
    }
}

// Exactly the frames asked came back, each frame n equal to `reference[n]` (ffmpeg's).
inline void expect_frames_exact(const frame_md5s_t &got, const std::vector<int> &requested,
                                const std::vector<std::string> &reference,
                                const std::string &what = "")
{
    expect_frames_as(got, requested, [&](int n) {
        return n >= 0 && static_cast<size_t>(n) < reference.size()
                   ? reference[n]
                   : "(frame " + std::to_string(n) + " past the reference's " +
                         std::to_string(reference.size()) + ")";
    }, what);
}

} // namespace velmo_test
