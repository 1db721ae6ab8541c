/*
 * Checks helpers for finding frame rates, splitting comma lists, opening files by byte name and
 * allocating zeroed memory. Table-driven tests feed fixed inputs and compare exact results. For
 * slow rates the expected answer is computed here instead: plain_approximate_rate scales the rate,
 * runs plain_candidate for each base it needs, and reduces the best fraction. The tests share no
 * state, so they can run in any order.
 */
#include "reader/utils.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ApproximateRate, FindsTheExpectedFraction)
{
    struct {
        double rate;
        uint64_t base;
        uint64_t num, den;
    } cases[] = {
        {29.97002997, 1001, 30000, 1001},      // the 1001 candidate is the base itself
        {25.0, 90000, 25, 1},                  // 2250000/90000 reduced
        {23.976, 1000, 2997, 125},             // base matches exactly at 5000; beats 24000/1001
        {30000.0 / 1001, 90000, 30000, 1001},  // base matches, 1001 matches better
        {24000.0 / 1001, 1, 24000, 1001},
        {50.0, 1, 50, 1},
        {0.5, 1, 1, 2},                        // below 1 fps
        {120000.0, 1, 120000, 1},
    };
    // The expected fractions are in lowest terms and compared exactly, so an equal but unreduced
    // answer such as 50/2 for 25 fps fails.
    for (const auto &c : cases) {
        uint64_t num = 0, den = 0;
        EXPECT_EQ(approximate_rate(c.rate, &num, &den, c.base), 1) << c.rate << " base " << c.base;
        EXPECT_EQ(num, c.num) << c.rate << " base " << c.base;
        EXPECT_EQ(den, c.den) << c.rate << " base " << c.base;
    }
}

TEST(ApproximateRate, NoFractionLeavesTheOutputsUntouched)
{
    struct {
        double rate;
        uint64_t base;
    } cases[] = {
        {0.0, 1},
        // Every fraction close enough needs a numerator above 2^31-1.
        {123456789.0, 1},
        {3.3333333e9, 1},
        // Not rates at all.
        {-25.0, 1},
        {INFINITY, 1},
        {NAN, 1},
        {25.0, 0},
    };
    for (const auto &c : cases) {
        // The presets are nonzero and differ from each other, so clearing the outputs or swapping
        // them would show.
        uint64_t num = 7, den = 9;
        EXPECT_EQ(approximate_rate(c.rate, &num, &den, c.base), 0) << c.rate;
        EXPECT_EQ(num, 7u);
        EXPECT_EQ(den, 9u);
    }
}

// The search walking every multiple of each base in turn, as a reference.
double plain_candidate(double x, double s, uint64_t base, uint64_t *num, uint64_t *den)
{
    // Needs x > 0 and a nonzero base: n then grows with k, so the loop ends at a match or at the
    // numerator limit. For rate 0.5 and base 1, x is 5 and s is 0.1: d = 1 truncates n to 0, an
    // error of 5, then d = 2 gives n = 1 and a match, 1/2.
    for (uint64_t k = 1;; k++) {
        uint64_t d = k * base;
        double p = (double)d * x;
        double h = p > 0 ? std::floor(p + 0.5) : std::ceil(p - 0.5);
        uint64_t n = (uint64_t)(h * s);
        // The returned value equals the tolerance, which callers read as no match. The outputs may
        // still hold the last rejected fraction, so they count only when the returned error is
        // below 5e-5.
        if (n > 2147483647)
            return 5e-5;
        // Dividing by s brings the fraction back to the scale of x, so the tolerance applies to
        // the scaled value between 1 and 10, not to the rate itself.
        double error = std::fabs((double)n / (double)d / s - x);
        *num = n;
        *den = d;
        if (error < 5e-5)
            return error;
    }
}

int plain_approximate_rate(double rate, uint64_t *num, uint64_t *den, uint64_t base)
{
    // Keeps rate equal to x * s up to floating-point rounding while bringing x into 1 to 10: 0.04
    // becomes x = 4, s = 0.01. The rate must be positive and finite, or these loops would not end.
    double x = rate, s = 1;
    while (x < 1) {
        x *= 10;
        s /= 10;
    }
    while (x >= 10) {
        x /= 10;
        s *= 10;
    }
    uint64_t bases[3] = {base, 1001, 1};
    double errors[3] = {5e-5, 5e-5, 5e-5};
    uint64_t nums[3] = {}, dens[3] = {};
    errors[0] = plain_candidate(x, s, bases[0], &nums[0], &dens[0]);
    // With base 1001 this search would repeat the first one. Its error stays at the tolerance, so
    // the selection below passes over it.
    if (base != 1001)
        errors[1] = plain_candidate(x, s, bases[1], &nums[1], &dens[1]);
    // Base 1 is a last resort, tried only when neither earlier base matched, so it cannot displace
    // a match on the caller's base or on 1001.
    if (base != 1 && errors[0] >= 5e-5 && errors[1] >= 5e-5)
        errors[2] = plain_candidate(x, s, bases[2], &nums[2], &dens[2]);
    double best = 5e-5;
    for (int i = 0; i < 3; i++) {
        // The strict comparison lets the earlier base win a tie, which favours the caller's own
        // base.
        if (errors[i] < best) {
            best = errors[i];
            uint64_t a = nums[i], b = dens[i];
            // Euclid's algorithm leaves the greatest common divisor in a: 2250000 and 90000 give
            // 90000, hence 25/1.
            while (b) {
                uint64_t t = a % b;
                a = b;
                b = t;
            }
            *num = nums[i] / a;
            *den = dens[i] / a;
        }
    }
    return best < 5e-5;
}

TEST(ApproximateRate, SlowRatesMatchThePlainSearch)
{
    // Below 1 fps the search starts near the first denominator that can match; it must find
    // what walking every multiple finds.
    for (double rate : {0.9, 0.7, 0.5, 0.3333, 0.123456, 0.04, 0.0123, 0.001234567, 0.00002}) {
        for (uint64_t base : {1ull, 7ull, 1001ull, 90000ull}) {
            // Both pairs start at zero, so they also agree when neither search finds a fraction.
            uint64_t rn = 0, rd = 0, num = 0, den = 0;
            int expected = plain_approximate_rate(rate, &rn, &rd, base);
            EXPECT_EQ(approximate_rate(rate, &num, &den, base), expected) << rate << " base " << base;
            EXPECT_EQ(num, rn) << rate << " base " << base;
            EXPECT_EQ(den, rd) << rate << " base " << base;
        }
    }
}

TEST(ApproximateRate, AbsurdlySlowRatesEndQuickly)
{
    uint64_t num = 0, den = 0;
    // The matching denominator is near 810 million, still below 2^31, so stepping through every
    // denominator from 1 would take hundreds of millions of rounds.
    EXPECT_EQ(approximate_rate(1.23456789e-9, &num, &den, 1), 1);
    EXPECT_EQ(num, 1u);
    EXPECT_NEAR((double)num / (double)den, 1.23456789e-9, 1.23456789e-9 * 1e-4);
    // A fraction of one frame in more than 2^31 units cannot be expressed: no answer.
    EXPECT_EQ(approximate_rate(1e-12, &num, &den, 1), 0);
}

std::vector<std::string> split_to_strings(char **list)
{
    std::vector<std::string> out;
    // The end is a null pointer, not an empty string, so empty entries are kept.
    for (char **p = list; *p; p++)
        out.push_back(*p);
    return out;
}

// Timestamps of `frames` frames at num/den fps, rounded to the nearest tick of 1/ticks s and
// then scaled by `scale` (Matroska's milliseconds in an MP4 of timescale 16000).
std::vector<int64_t> rounded_times(int frames, double num, double den, double ticks, int64_t scale = 1,
                                   double start = 0)
{
    std::vector<int64_t> times;
    // The start offset is in ticks and is added before rounding, so a fraction shifts where the
    // rounding falls. At 30000/1001 fps in ms the times run 0, 33, 67, 100; a scale of 16 turns 33
    // into 528.
    for (int k = 0; k < frames; k++)
        times.push_back(static_cast<int64_t>(std::floor(start + k * den / num * ticks + 0.5)) * scale);
    return times;
}

TEST(RoundedStandardRate, TimestampsRoundedAroundAStandardRate)
{
    std::vector<int64_t> dropped = rounded_times(100, 25, 1, 1000);
    dropped.erase(dropped.begin() + 50); // 40 and 80 ms apart
    // The 25 fps part ends at 960 ms and the 50 fps part starts at 1000, so the step changes from
    // 40 to 20 ms without a gap.
    std::vector<int64_t> vfr = rounded_times(25, 25, 1, 1000);
    for (int64_t t : rounded_times(50, 50, 1, 1000, 1, 1000))
        vfr.push_back(t);
    // Length decides whether close rates can be told apart: after 11 intervals 30 and 30000/1001
    // fps differ by about 0.37 ms, less than a tick, but after 59 by about 2 ms.
    struct {
        const char *name;
        std::vector<int64_t> times;
        int64_t tb_den;
        int found;
        uint64_t num, den;
    } cases[] = {
        {"30000/1001 in ms", rounded_times(60, 30000, 1001, 1000, 1, 0.4), 1000, 1, 30000, 1001},
        {"24000/1001 in ms", rounded_times(48, 24000, 1001, 1000), 1000, 1, 24000, 1001},
        {"60000/1001 in ms", rounded_times(120, 60000, 1001, 1000), 1000, 1, 60000, 1001},
        {"24000/1001 in ms at 16000", rounded_times(48, 24000, 1001, 1000, 16), 16000, 1, 24000, 1001},
        {"30 at timescale 90", rounded_times(30, 30, 1, 90), 90, 0, 0, 0}, // exact: not rounded
        {"12 frames fit 30 and 30000/1001", rounded_times(12, 30000, 1001, 1000), 1000, 0, 0, 0},
        {"a dropped frame", dropped, 1000, 0, 0, 0},
        {"25 then 50 fps", vfr, 1000, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint64_t num = 7, den = 7;
        EXPECT_EQ(rounded_standard_rate(c.times.data(), c.times.size(), 1, c.tb_den, &num, &den), c.found)
            << c.name;
        EXPECT_EQ(num, c.found ? c.num : 7) << c.name;
        EXPECT_EQ(den, c.found ? c.den : 7) << c.name;
    }
}

TEST(SplitList, SplitsInPlace)
{
    struct {
        const char *text;
        std::vector<std::string> entries;
    } cases[] = {
        {"a,b", {"a", "b"}},
        {"", {""}},
        {"h264", {"h264"}},
        {",a", {"", "a"}},
        {"a,,b,", {"a", "", "b"}},
        {"a,", {"a"}},
        {",", {""}},
        {"libdav1d,av1,libaom-av1", {"libdav1d", "av1", "libaom-av1"}},
    };
    for (const auto &c : cases) {
        // Splitting writes into the text, so each literal is copied, terminator included, into a
        // buffer that outlives the list.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        char **list = split_list(text.data());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(split_to_strings(list), c.entries) << '"' << c.text << '"';
        // The entries point into the caller's text.
        for (char **p = list; *p; p++) {
            EXPECT_GE(*p, text.data());
            EXPECT_LT(*p, text.data() + text.size());
        }
        // Only the pointer array is freed; the entries belong to the text buffer.
        free(list);
    }
}

TEST(SplitList, LeavesNulsWhereTheCommasWere)
{
    char text[] = "a,,b,";
    char **list = split_list(text);
    ASSERT_NE(list, nullptr);
    // memcmp is needed because a string comparison would stop at the first NUL. The six bytes
    // include the literal's own terminator.
    EXPECT_EQ(0, memcmp(text, "a\0\0b\0", 6));
    EXPECT_EQ(list[0], text);
    EXPECT_EQ(list[1], text + 2);
    EXPECT_EQ(list[2], text + 3);
    EXPECT_EQ(list[3], nullptr);
    free(list);
    EXPECT_EQ(split_list(nullptr), nullptr);
}

TEST(OpenUtf8Path, OpensByteNamesAsTheyAre)
{
    std::string dir = velmo_test::make_scratch_dir("utf8_open");
    for (std::string name : {"caf\xc3\xa9 \xe2\x9c\x93.bin", "bad\xff\xfe.bin"}) {
        std::string path = dir + "/" + name;
        FILE *out = open_utf8_path(path.c_str(), "wb");
        ASSERT_NE(out, nullptr) << path;
        fputs("abc", out);
        fclose(out);
        // This mode keeps the existing content, so writing one byte turns abc into Xbc; a
        // truncating mode would leave only X.
        FILE *update = open_utf8_path(path.c_str(), "r+b");
        ASSERT_NE(update, nullptr);
        fputc('X', update);
        fclose(update);
        // The name on disk is exactly the bytes given.
        std::vector<unsigned char> content = velmo_test::read_file(path);
        EXPECT_EQ(std::string(content.begin(), content.end()), "Xbc");
    }
    EXPECT_EQ(open_utf8_path((dir + "/missing.bin").c_str(), "rb"), nullptr);
}

TEST(MallocZeroed, ReturnsZeroedMemory)
{
    unsigned char *p = (unsigned char *)malloc_zeroed(4096);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(p[i], 0) << i;
    free(p);
}

} // namespace
