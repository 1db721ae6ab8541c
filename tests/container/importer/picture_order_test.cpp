// Picture order counts to timestamps: the numbering across POC resets, decoding and
// composition times with and without reordering, the gap warning and the common-divisor
// reduction, on hand-made picture sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/importer/importer.h"
#include "container/importer/picture_order.h"

namespace {

std::vector<poc_entry_t> entries_of(const std::vector<int64_t> &pocs,
                                    const std::vector<uint16_t> &resets = {},
                                    uint32_t delta = 2)
{
    std::vector<poc_entry_t> e;
    for (size_t i = 0; i < pocs.size(); i++)
        e.push_back({pocs[i], delta, 2, (uint16_t)(i < resets.size() ? resets[i] : 0)});
    return e;
}

TEST(poc_normalize, numbers_groups_in_one_increasing_order)
{
    struct normalize_case {
        const char *name;
        std::vector<int64_t> pocs;
        std::vector<uint16_t> resets;
        std::vector<int64_t> expected;
        uint32_t delay;
    };
    const normalize_case cases[] = {
        // The first group is lifted by one; a new group starts past the highest value.
        {"two IDR groups", {0, 4, 2, 0, 4, 2}, {}, {1, 5, 3, 6, 10, 8}, 0},
        // A memory_management_control_operation 5 picture ends its group and starts the next
        // one at 0.
        {"reset", {0, 4, 2, 2}, {0, 1, 0, 0}, {1, 6, 8, 8}, 0},
        // Negative POCs within the window are leading pictures: their depth is the delay.
        {"leading pictures", {0, -2, -1, 2}, {}, {3, 1, 2, 5}, 1},
    };
    for (const normalize_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto e = entries_of(c.pocs, c.resets);
        uint32_t delay = 0;
        poc_normalize(e.data(), &delay, (uint32_t)e.size(), 32);
        std::vector<int64_t> got;
        for (auto &x : e)
            got.push_back(x.poc);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(delay, c.delay);
    }
}

struct timed {
    std::vector<uint64_t> dts, cts;
    uint8_t reordering = 9;
    uint32_t last_delta = 0;
    std::string log;
};

timed times_of(const std::vector<int64_t> &pocs, uint32_t delay = 0, uint32_t delta = 2)
{
    importer_t importer{};
    importer.class_ = &h264_importer_ops;
    auto e = entries_of(pocs, {}, delta);
    std::vector<velmor_timestamp_t> ts(e.size());
    timed t;
    testing::internal::CaptureStderr();
    poc_to_timestamps(&importer, ts.data(), e.data(), &t.reordering, &t.last_delta, delay,
                      (uint32_t)e.size());
    t.log = testing::internal::GetCapturedStderr();
    for (auto &x : ts) {
        t.dts.push_back(x.dts);
        t.cts.push_back(x.cts);
    }
    return t;
}

TEST(poc_to_timestamps, decoding_and_composition_times)
{
    // POCs that never decrease: composition order is decoding order.
    timed in_order = times_of({1, 3, 5, 7});
    EXPECT_EQ(in_order.reordering, 0);
    EXPECT_EQ(in_order.dts, (std::vector<uint64_t>{0, 2, 4, 6}));
    EXPECT_EQ(in_order.cts, in_order.dts);
    EXPECT_EQ(in_order.last_delta, 2u);

    // I P B B P B B in decoding order: each picture's CTS is its composition position times
    // the delta, shifted by the one-picture delay; no DTS passes its CTS.
    timed ibbp = times_of({1, 7, 3, 5, 13, 9, 11});
    EXPECT_EQ(ibbp.reordering, 1);
    EXPECT_EQ(ibbp.dts, (std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(ibbp.cts, (std::vector<uint64_t>{2, 8, 4, 6, 14, 10, 12}));
    EXPECT_EQ(ibbp.last_delta, 2u);
    EXPECT_EQ(ibbp.log, "");

    // A delay from leading pictures shifts every composition time by that many pictures.
    timed leading = times_of({3, 1, 2, 5}, 1);
    EXPECT_EQ(leading.cts, (std::vector<uint64_t>{6, 2, 4, 8}));
    EXPECT_EQ(leading.dts, (std::vector<uint64_t>{0, 2, 4, 6}));

    // A missing picture (POC 5 absent between 3 and 7) is reported once and changes nothing.
    timed gap = times_of({1, 7, 3, 9});
    EXPECT_EQ(gap.log,
              "[H.264: Warning]: POC gap is detected at picture 1. Maybe some pictures are lost.\n");
    EXPECT_EQ(gap.cts, (std::vector<uint64_t>{2, 6, 4, 8}));
}

TEST(timestamps_reduce, divides_by_the_common_divisor)
{
    struct reduce_case {
        std::vector<uint32_t> deltas;
        uint32_t timescale;
        uint32_t divisor;
    };
    // Frames without picture timing count two fields: an even timescale is halved.
    const reduce_case cases[] = {{{2, 2, 2}, 50, 2}, {{2, 3, 2}, 50, 1}, {{4, 4, 0}, 48000, 4},
                                 {{2, 2}, 25, 1}};
    for (const reduce_case &c : cases) {
        std::vector<poc_entry_t> e;
        std::vector<velmor_timestamp_t> ts;
        uint64_t t = 0;
        for (uint32_t d : c.deltas) {
            e.push_back({0, d, 2, 0});
            ts.push_back({t, t + 2 * (uint64_t)c.divisor * 4});
            t += d;
        }
        std::vector<velmor_timestamp_t> before = ts;
        uint32_t last_delta = c.deltas.back() ? c.deltas.back() : c.divisor;
        uint32_t timescale = c.timescale;
        timestamps_reduce(ts.data(), e.data(), &last_delta, &timescale, (uint32_t)e.size());
        EXPECT_EQ(timescale, c.timescale / c.divisor);
        EXPECT_EQ(last_delta, (c.deltas.back() ? c.deltas.back() : c.divisor) / c.divisor);
        for (size_t i = 0; i < ts.size(); i++) {
            EXPECT_EQ(ts[i].dts, before[i].dts / c.divisor);
            EXPECT_EQ(ts[i].cts, before[i].cts / c.divisor);
        }
    }
}

} // namespace
