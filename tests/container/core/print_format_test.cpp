// The line forms shared by every printer: durations, dates since 1904, matrices, sample
// flags and brands, each checked against values worked out independently.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "container/core/print/printers.h"

namespace {

std::string printed(const std::function<void(FILE *)> &print)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *fp = open_memstream(&text, &length);
    print(fp);
    // Closing flushes the stream and settles both text and length, so the string must be built
    // after this call. The buffer outlives the stream and has to be freed here.
    fclose(fp);
    std::string s(text, length);
    free(text);
    return s;
}

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint64_t seconds_1904_to_1970 = 2082844800ULL;

} // namespace

TEST(PrintFormat, DurationsAsHoursMinutesSecondsAndMilliseconds)
{
    // 360000000 ticks at 1000 per second are 100 hours, so hours run past 24 and past two digits.
    // 2/3 of a second expects .667, which fixes rounding to the nearest millisecond rather than
    // truncation.
    struct {
        uint64_t duration;
        uint32_t timescale;
        const char *label;
        const char *line;
    } cases[] = {
        {90000, 1000, "duration", "duration = 90000 (00:01:30.000)\n"},
        {3600000, 1000, "duration", "duration = 3600000 (01:00:00.000)\n"},
        {360000000, 1000, "duration", "duration = 360000000 (100:00:00.000)\n"},
        {1, 3, "fragment_duration", "fragment_duration = 1 (00:00:00.333)\n"},
        {2, 3, "duration", "duration = 2 (00:00:00.667)\n"},
        {5, 0, "fragment_duration", "duration = 5\n"}, // no time scale: the plain value
    };
    for (const auto &c : cases)
        EXPECT_EQ(printed([&](FILE *fp) { print_duration(fp, 0, c.label, c.duration, c.timescale); }),
                  c.line);
    // Seconds past the 32-bit range still print a line, with milliseconds below 1000.
    std::string huge = printed([](FILE *fp) { print_duration(fp, 0, "duration", UINT64_MAX, 7); });
    EXPECT_EQ(huge.rfind("duration = 18446744073709551615 (", 0), 0u) << huge;
    // A remainder of 1 tick out of 7 is 0.142857 seconds, which rounds to .143; the six characters
    // compared are that fraction, the bracket and the newline.
    EXPECT_EQ(huge.substr(huge.size() - 6), ".143)\n") << huge; // 2^64 - 1 = 7 k + 1
}

TEST(PrintFormat, DatesCountSecondsSince1904)
{
    EXPECT_STREQ(format_utc_1904(0), "UTC 1904/01/01, 00:00:00\n");
    EXPECT_STREQ(format_utc_1904(86400), "UTC 1904/01/02, 00:00:00\n");
    EXPECT_STREQ(format_utc_1904(31536000), "UTC 1904/12/31, 00:00:00\n"); // 1904 is a leap year
    EXPECT_STREQ(format_utc_1904(seconds_1904_to_1970 + 3661), "UTC 1970/01/01, 01:01:01\n");
    // Every day of a few years, leap years and a century among them, against the C library.
    for (int year : {1999, 2000, 2016, 2020, 2100}) {
        SCOPED_TRACE(year);
        struct tm start {};
        start.tm_year = year - 1900;
        start.tm_mday = 1;
        // timegm reads the fields as UTC; mktime would shift the start by the machine's time zone.
        time_t first = timegm(&start);
        for (int day = 0; day < 366; day++) {
            time_t t = first + (time_t)day * 86400 + 45296; // 12:34:56
            struct tm when;
            gmtime_r(&t, &when);
            // Day 366 of a common year such as 2100 falls on 1 January of the next one, which ends
            // the loop early.
            if (when.tm_year != year - 1900)
                break;
            char expected[64];
            strftime(expected, sizeof(expected), "UTC %Y/%m/%d, %H:%M:%S\n", &when);
            // Dates in 2100 lie more than 2^32 seconds after 1904, a span that ends in 2040, so
            // the sum is made in 64 bits.
            ASSERT_STREQ(format_utc_1904((uint64_t)t + seconds_1904_to_1970), expected);
        }
    }
}

TEST(PrintFormat, MatrixEntriesAreSignedFixedPoint)
{
    EXPECT_EQ(printed([](FILE *fp) {
                  // The first two columns are 16.16, so 0x8000 is 0.5 and -65536 is -1; the u, v,
                  // w column is 2.30, where 0x40000000 is 1.
                  print_matrix(fp, 1, -65536, 0x8000, 0, 0, 0x10000, 0, 0x20000, 0, 0x40000000);
              }),
              "    | a, b, u |   | -1.000000, 0.500000, 0.000000 |\n"
              "    | c, d, v | = | 0.000000, 1.000000, 0.000000 |\n"
              "    | x, y, w |   | 2.000000, 0.000000, 1.000000 |\n");
}

TEST(PrintFormat, SampleFlagsPackedAndSpelledOut)
{
    // From the top the packed fields give 2<<26, 1<<24, 2<<22, 1<<20, 3<<17, 1<<16 and 3, which
    // add up to 0x09970003.
    isom_sample_flags_t flags{};
    flags.is_leading = 2;
    flags.sample_depends_on = 1;
    flags.sample_is_depended_on = 2;
    flags.sample_has_redundancy = 1;
    flags.sample_padding_value = 3;
    flags.sample_is_non_sync_sample = 1;
    flags.sample_degradation_priority = 3;
    EXPECT_EQ(printed([&](FILE *fp) { print_sample_flags(fp, 0, "sample_flags", &flags); }),
              "sample_flags = 0x09970003\n"
              "    non-leading\n    dependent\n    disposable\n    redundant\n"
              "    padding_bits = 3\n    non-sync sample\n    degradation_priority = 3\n");
    // Zero fields drop their lines, except that a clear non-sync bit reads as sync sample and the
    // priority is printed even at 0.
    isom_sample_flags_t sync{};
    sync.sample_depends_on = 2;
    EXPECT_EQ(printed([&](FILE *fp) { print_sample_flags(fp, 0, "first_sample_flags", &sync); }),
              "first_sample_flags = 0x02000000\n    independent\n    sync sample\n"
              "    degradation_priority = 0\n");
}

TEST(PrintFormat, BrandsWithTheirDescriptions)
{
    // The slots cover a described brand, a zero code shown as (void), and a code with no
    // description, printed bare.
    const uint32_t brands[] = {VELMOR_4CC('i', 's', 'o', '4'), 0, VELMOR_4CC('x', 'y', 'z', 'w'),
                               VELMOR_4CC('d', 'a', '2', 'b')};
    EXPECT_EQ(printed([&](FILE *fp) {
                  print_brands(fp, 0, VELMOR_4CC('x', 'y', 'z', 'w'), 1, 4, brands);
              }),
              "major_brand = xyzw\nminor_version = 1\ncompatible_brands\n"
              "    brand[0] = iso4 : ISO Base Media file format version 4\n"
              "    brand[1] = (void)\n    brand[2] = xyzw\n    brand[3] = da2b : DMB AF\n");
    // With a count of 0 the null list is accepted, and a zero major brand leaves its value empty
    // instead of (void).
    EXPECT_EQ(printed([&](FILE *fp) { print_brands(fp, 0, 0, 0, 0, nullptr); }),
              "major_brand = \nminor_version = 0\ncompatible_brands\n");
}
