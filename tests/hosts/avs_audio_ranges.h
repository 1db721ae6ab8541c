// Sample ranges asked of an AviSynth+ audio clip through the stand-in host, and the ffmpeg
// decode they are compared with.
#pragma once

#include "tests/hosts/avs_host_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velmo_test {

struct sample_format_t {
    const char *sample_type; // as velmohost names it
    const char *ffmpeg_format;
    int bytes;
};

inline const sample_format_t sample_formats[] = {
    {"int16", "s16le", 2}, {"int24", "s24le", 3}, {"int32", "s32le", 4}, {"float", "f32le", 4},
    {"int8", "u8", 1},
};

inline const sample_format_t *format_of(const std::string &sample_type)
{
    for (const sample_format_t &f : sample_formats)
        if (sample_type == f.sample_type)
            return &f;
    return nullptr;
}

// The clip's samples for the given ranges, in order, as one byte string each.
struct audio_ranges_t {
    avs_run_t run;
    std::vector<std::vector<unsigned char>> ranges;
    int block = 0; // bytes of one sample frame
};

inline audio_ranges_t request_ranges_of(const std::string &function, const std::string &path,
                                        const std::string &args,
                                        const std::vector<std::pair<int64_t, int64_t>> &ranges)
{
    audio_ranges_t a;
    std::string options = "--md5";
    for (const auto &r : ranges)
        options += " --audio " + std::to_string(r.first) + ":" + std::to_string(r.second);
    std::string wav = make_scratch_dir("avs_audio_out") + "/out.wav";
    a.run = run_avs(options + " --out " + shell_quote(wav), function, path, args);
    if (a.run.status != 0)
        return a;
    const sample_format_t *f = format_of(a.run.prop("sample_type"));
    if (!f)
        return a;
    a.block = f->bytes * a.run.int_prop("audio_channels");
    std::vector<unsigned char> data = wav_data(read_file(wav));
    size_t pos = 0;
    for (const auto &r : ranges) {
        size_t size = static_cast<size_t>(r.second) * a.block;
        if (pos + size > data.size())
            break;
        a.ranges.emplace_back(data.begin() + pos, data.begin() + pos + size);
        pos += size;
    }
    return a;
}

// `count` sample frames of `pcm` from sample `start`; positions outside it are `silence`.
inline std::vector<unsigned char> expected_range(const std::vector<unsigned char> &pcm,
                                                 int block, int64_t start, int64_t count,
                                                 unsigned char silence = 0)
{
    std::vector<unsigned char> out(static_cast<size_t>(count) * block, silence);
    int64_t total = static_cast<int64_t>(pcm.size()) / block;
    for (int64_t i = 0; i < count; i++)
        if (start + i >= 0 && start + i < total)
            memcpy(&out[static_cast<size_t>(i) * block], &pcm[static_cast<size_t>(start + i) * block],
                   block);
    return out;
}

// The largest difference between two float ranges from sample `from` on; infinite when
// their sizes differ.
inline float worst_float_difference(const std::vector<unsigned char> &a,
                                    const std::vector<unsigned char> &b, size_t from)
{
    float worst = 0;
    for (size_t k = from; k < a.size() / 4 && k < b.size() / 4; k++) {
        float x, y;
        memcpy(&x, &a[4 * k], 4);
        memcpy(&y, &b[4 * k], 4);
        worst = std::max(worst, std::fabs(x - y));
    }
    return a.size() == b.size() ? worst : INFINITY;
}

// Largest difference between two ranges of samples of `type` (byte equality when `tolerance`
// is 0).
inline bool ranges_match(const std::vector<unsigned char> &a,
                         const std::vector<unsigned char> &b, const std::string &type,
                         double tolerance, size_t skip_samples = 0)
{
    if (a.size() != b.size())
        return false;
    if (tolerance == 0)
        return a == b;
    if (type == "float")
        return worst_float_difference(a, b, skip_samples) <= tolerance;
    if (type == "int16") {
        for (size_t k = skip_samples; k < a.size() / 2; k++) {
            int16_t x, y;
            memcpy(&x, &a[2 * k], 2);
            memcpy(&y, &b[2 * k], 2);
            if (std::abs(x - y) > tolerance)
                return false;
        }
        return true;
    }
    return a == b;
}

struct audio_case_t {
    const char *file;
    const char *args;
    const char *sample_type;
    const char *ffmpeg_args;       // ffmpeg's output options (conversions)
    const char *ffmpeg_input_args; // ffmpeg's decoder options, before -i
    // Lossy decoders started at another frame differ from a decode from the start by rounding
    // (AC-3 dither, filter-bank state); 0 demands equal bytes.
    double tolerance;
    // Samples after a new position that a decoder needs to warm up in (MP3: bit reservoir and
    // filter-bank history), left out of the comparison.
    int64_t warm_up;
};

inline void PrintTo(const audio_case_t &c, std::ostream *os) { *os << c.file << " " << c.args; }

// Random starts and lengths, a request that continues the previous one, the very start, the
// end and past it (silence), and with `negative_starts` starts before 0 (silence, then the
// first samples), asked of `function` on `path` and compared with `pcm` (samples in
// `c.sample_type`).
inline void check_ranges_against_pcm(const char *function, const std::string &path,
                                     const audio_case_t &c, const std::vector<unsigned char> &pcm,
                                     bool negative_starts = false)
{
    const sample_format_t *f = format_of(c.sample_type);
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(pcm.empty());

    avs_run_t info = run_avs("", function, path, c.args);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.prop("sample_type"), c.sample_type);
    const int block = f->bytes * info.int_prop("audio_channels");
    const int64_t decoded = static_cast<int64_t>(pcm.size()) / block;
    const int64_t length = std::stoll(info.prop("num_audio_samples"));
    EXPECT_EQ(length, decoded);

    std::mt19937 rng(std::hash<std::string>()(std::string(c.file) + c.args));
    std::vector<std::pair<int64_t, int64_t>> ranges;
    const int64_t usable = std::min(length, decoded);
    for (int i = 0; i < 6; i++) {
        int64_t count = 1 + rng() % 4000;
        ranges.push_back({static_cast<int64_t>(rng() % (usable - count)), count});
    }
    ranges.push_back({ranges.back().first + ranges.back().second, 777});
    ranges.push_back({0, 1500});
    ranges.push_back({length - 300, 300});
    ranges.push_back({length - 100, 400}); // silence after the last sample
    if (negative_starts) {
        ranges.push_back({-100, 300});
        ranges.push_back({-500, 300});
    }
    audio_ranges_t got = request_ranges_of(function, path, c.args, ranges);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    ASSERT_EQ(got.ranges.size(), ranges.size());
    int64_t previous_end = -1, warm_left = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
        // Silence outside the clip: mid-scale for unsigned 8-bit samples.
        std::vector<unsigned char> want = expected_range(pcm, block, ranges[i].first, ranges[i].second,
                                                         f->bytes == 1 ? 0x80 : 0);
        // From position 0 the decoder runs as ffmpeg's does: equal bytes for every codec
        // (a downmix may still round one step apart).
        double tolerance = ranges[i].first == 0 && !c.ffmpeg_args[0] ? 0 : c.tolerance;
        // A continuing request carries on the warm-up of the request it continues.
        if (ranges[i].first != previous_end)
            warm_left = ranges[i].first == 0 ? 0 : c.warm_up;
        previous_end = ranges[i].first + ranges[i].second;
        int64_t skip = std::min(warm_left, ranges[i].second);
        warm_left -= skip;
        EXPECT_TRUE(ranges_match(got.ranges[i], want, c.sample_type, tolerance,
                                 static_cast<size_t>(skip) * (block / f->bytes)))
            << "range " << ranges[i].first << ":" << ranges[i].second;
    }
}

// check_ranges_against_pcm with ffmpeg's decode of the same file.
inline void check_ranges_against_ffmpeg(const char *function, const std::string &path,
                                        const audio_case_t &c, bool negative_starts = false)
{
    const sample_format_t *f = format_of(c.sample_type);
    ASSERT_NE(f, nullptr);
    check_ranges_against_pcm(function, path, c,
                             ffmpeg_audio_pcm_with_input_args(path, f->ffmpeg_format,
                                                              c.ffmpeg_input_args, c.ffmpeg_args),
                             negative_starts);
}

// A 48 kHz stereo file asked of `function` with "rate=44100", in `sample_type`, against ffmpeg's
// "-ar 44100" decode (`ffmpeg_input_args` before -i): the same length; a position holds the
// same samples whether asked first, anew after another request or continuing one, as the
// resampler restarts on its own sample grid with enough input before the position; and the
// end holds the resampler's tail. `tolerance` (full scale) allows for a lossy decoder's restart.
inline void check_resampled_to_44100(const char *function, const std::string &path,
                                     const char *sample_type, const char *ffmpeg_input_args,
                                     double tolerance)
{
    const sample_format_t *f = format_of(sample_type);
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> pcm =
        ffmpeg_audio_pcm_with_input_args(path, f->ffmpeg_format, ffmpeg_input_args, "-ar 44100");
    const int block = 2 * f->bytes;
    const int64_t total = static_cast<int64_t>(pcm.size()) / block;
    ASSERT_GT(total, 40000);
    const int64_t p = total / 3 + 13;
    const std::vector<std::pair<int64_t, int64_t>> ranges = {
        {p, 1000}, {0, p},   {p, 1000}, {total / 2, 5000}, {p, 1000}, {total - 3000, 3000},
        {total - 20, 20}, {total - 100, 400}};
    audio_ranges_t got = request_ranges_of(function, path, "rate=44100", ranges);
    ASSERT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.int_prop("audio_rate"), 44100);
    EXPECT_EQ(got.run.prop("sample_type"), sample_type);
    EXPECT_EQ(std::stoll(got.run.prop("num_audio_samples")), total);
    ASSERT_EQ(got.ranges.size(), ranges.size());
    // Asked first and asked anew: the same decode; continuing from 0: ffmpeg's own.
    EXPECT_TRUE(got.ranges[0] == got.ranges[4]);
    const double scale = std::string(sample_type) == "int16" ? 32768 : 1;
    for (size_t i = 0; i < ranges.size(); i++) {
        const bool continuous = i == 1 || i == 2;
        EXPECT_TRUE(ranges_match(got.ranges[i],
                                 expected_range(pcm, block, ranges[i].first, ranges[i].second),
                                 sample_type, continuous ? 0 : tolerance * scale))
            << "range " << ranges[i].first << ":" << ranges[i].second;
    }
}

// A file (with arguments) a clip must refuse, and the message it gives.
struct audio_error_t {
    const char *file;
    const char *args;
    const char *message;
};

inline void PrintTo(const audio_error_t &c, std::ostream *os) { *os << c.file << " " << c.args; }

} // namespace velmo_test
