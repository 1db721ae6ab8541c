// Timeline accessors over hand-filled timelines: the decoding-time cache, composition times
// by the shift rule, LPCM bunches found by arithmetic, the closest random access point with
// its leading and roll distances, and the timestamp export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "container/core/box/box.h"
#include "container/core/timeline/timeline.h"
#include "read_fixture.h"

namespace {

// A ROOT whose file is its own initializer (a bare 'moov'), to hang timelines on.
struct timeline_root {
    read_tree tree{bytes_builder().box("moov", bytes_builder().full("mvhd", 0, 0,
                                                                    std::vector<uint8_t>(96)).b).b};
    isom_timeline_t *add(uint32_t track_ID)
    {
        velmor_file_t *file = tree.file;
        if (!file->timeline) {
            file->timeline = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
            file->timeline->eliminator = isom_free_timeline;
        }
        isom_timeline_t *t = isom_new_timeline();
        t->track_ID = track_ID;
        velmor_list_append(file->timeline, t);
        return t;
    }
};

isom_chunk_t *add_chunk(isom_timeline_t *t)
{
    isom_chunk_t chunk{0, 0, 1, nullptr};
    isom_timeline_add_chunk(t, &chunk);
    return (isom_chunk_t *)t->chunk_list.tail->data;
}

// Samples of duration 10 with the given flags (and offsets, 0 when not given).
void add_samples(isom_timeline_t *t, std::initializer_list<uint32_t> flags,
                 std::initializer_list<uint32_t> offsets = {})
{
    isom_chunk_t *chunk = add_chunk(t);
    auto offset = offsets.begin();
    for (uint32_t f : flags) {
        isom_sample_info_t info{};
        info.duration = 10;
        info.length = 1;
        info.index = 1;
        info.chunk = chunk;
        info.prop.ra_flags = f;
        if (offset != offsets.end())
            info.offset = *offset++;
        isom_timeline_add_sample_info(t, &info);
        t->sample_count++;
    }
    t->get_dts = isom_timeline_get_dts;
    t->get_sample_property = isom_timeline_get_sample_property;
}

isom_sample_info_t *info_at(isom_timeline_t *t, uint32_t n)
{
    return (isom_sample_info_t *)velmor_list_at(&t->info_list, n)->data;
}

TEST(TimelineAccess, DecodingTimesWalkFromTheCache)
{
    timeline_root r;
    isom_timeline_t *t = r.add(1);
    add_samples(t, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    uint64_t dts = 0;
    for (uint32_t n : {1u, 2u, 3u, 2u, 7u, 6u}) {
        ASSERT_EQ(isom_timeline_get_dts(t, n, &dts), 0);
        EXPECT_EQ(dts, 10u * (n - 1));
        EXPECT_EQ(t->last_accessed_sample_number, n);
    }
    EXPECT_EQ(isom_timeline_get_dts(t, 1000, &dts), -1);
    EXPECT_EQ(isom_timeline_get_dts(t, 0, &dts), -1);
    EXPECT_EQ(t->last_accessed_sample_number, 6u) << "a failure leaves the cache";
    EXPECT_EQ(t->last_accessed_sample_dts, 50u);
}

TEST(TimelineAccess, DecodingTimesStepFromTheCacheInEitherDirection)
{
    // Distinct durations, so a step that adds or takes away the wrong sample shows.
    timeline_root r;
    isom_timeline_t *t = r.add(1);
    isom_chunk_t *chunk = add_chunk(t);
    std::vector<uint64_t> start{0, 0};
    for (uint32_t n = 1; n <= 40; n++) {
        isom_sample_info_t info{};
        info.duration = n * n;
        info.length = 1;
        info.index = 1;
        info.chunk = chunk;
        isom_timeline_add_sample_info(t, &info);
        t->sample_count++;
        start.push_back(start.back() + info.duration);
    }
    uint64_t dts = 0;
    // Far jumps, short steps both ways, and jumps nearer to the cache than to either end.
    for (uint32_t n : {20u, 23u, 19u, 17u, 25u, 40u, 38u, 1u, 5u, 30u, 12u, 21u, 22u, 2u}) {
        ASSERT_EQ(isom_timeline_get_dts(t, n, &dts), 0) << n;
        EXPECT_EQ(dts, start[n]) << "sample " << n;
    }
}

TEST(TimelineAccess, CompositionTimesBySign)
{
    timeline_root r;
    isom_timeline_t *t = r.add(1);
    add_samples(t, {1, 0, 0}, {0x80000000u, 0xFFFFFC18u, 5});
    uint64_t cts = 0;
    ASSERT_EQ(isom_timeline_get_cts(t, 1, &cts), 0);
    EXPECT_EQ(cts, UINT64_MAX);
    ASSERT_EQ(isom_timeline_get_cts(t, 2, &cts), 0);
    EXPECT_EQ(cts, 10u + 4294966296u);
    t->ctd_shift = 1000;
    ASSERT_EQ(isom_timeline_get_cts(t, 2, &cts), 0);
    EXPECT_EQ(cts, (uint64_t)10 - 1000) << "signed: DTS - 1000";
    velmor_timestamp_list_t ts{};
    ASSERT_EQ(velmor_export_timestamps(r.tree.root, 1, &ts), 0);
    ASSERT_EQ(ts.sample_count, 3u);
    EXPECT_EQ(ts.timestamp[0].cts, UINT64_MAX);
    EXPECT_EQ(ts.timestamp[2].dts, 20u);
    EXPECT_EQ(ts.timestamp[2].cts, 25u);
    free(ts.timestamp);
    EXPECT_EQ(velmor_export_timestamps(r.tree.root, 2, &ts), -1);
}

TEST(TimelineAccess, BunchesFoundByArithmetic)
{
    timeline_root r;
    isom_timeline_t *t = r.add(1);
    isom_chunk_t *chunk = add_chunk(t);
    for (uint32_t count : {3u, 5u, 5000000u}) {
        isom_lpcm_bunch_t bunch{};
        bunch.duration = count == 5000000u ? 1000 : 1024;
        bunch.length = 4;
        bunch.chunk = chunk;
        bunch.sample_count = count;
        isom_timeline_add_lpcm_bunch(t, &bunch);
        t->sample_count += count;
    }
    uint64_t dts = 0;
    ASSERT_EQ(isom_timeline_lpcm_get_dts(t, 4, &dts), 0);
    EXPECT_EQ(dts, 3072u);
    ASSERT_EQ(isom_timeline_lpcm_get_dts(t, 6, &dts), 0);
    EXPECT_EQ(t->last_accessed_bunch_number, 2u);
    ASSERT_EQ(isom_timeline_lpcm_get_dts(t, 2, &dts), 0);
    EXPECT_EQ(dts, 1024u);
    EXPECT_EQ(t->last_accessed_bunch_number, 1u) << "a sample before the cached bunch restarts";
    ASSERT_EQ(isom_timeline_lpcm_get_dts(t, 8 + 5000000, &dts), 0);
    EXPECT_EQ(dts, 8u * 1024 + 4999999ull * 1000);
    EXPECT_EQ(isom_timeline_lpcm_get_dts(t, 9 + 5000000, &dts), -1);
    EXPECT_EQ(isom_timeline_lpcm_check_sample_existence(t, 4), 0) << "data outside the files";
    velmor_sample_property_t prop{};
    ASSERT_EQ(isom_timeline_lpcm_get_sample_property(t, 123456789, &prop), 0);
    EXPECT_EQ(prop.ra_flags, 1u);
    uint32_t rap = 0, flags = 0, leading = 9, distance = 9;
    ASSERT_EQ(velmor_find_closest_rap(r.tree.root, 1, 77, &rap, &flags, &leading, &distance), 0);
    EXPECT_EQ(rap, 77u);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(leading + distance, 0u);
    ASSERT_EQ(isom_timeline_find_rap(t, 5, &rap), -1) << "bunches have no per-sample records";
}

TEST(TimelineAccess, ClosestRandomAccessPoints)
{
    timeline_root r;
    // Sync samples 1 and 31 of 40; sample 32 on shows before 31.
    isom_timeline_t *t = r.add(1);
    std::vector<uint32_t> flags(40, 0);
    flags[0] = flags[30] = 1;
    isom_chunk_t *chunk = add_chunk(t);
    for (uint32_t n = 1; n <= 40; n++) {
        isom_sample_info_t info{};
        info.duration = 10;
        info.chunk = chunk;
        info.prop.ra_flags = flags[n - 1];
        info.offset = n == 31 ? 30 : (n == 32 || n == 33) ? 0 : 10;
        isom_timeline_add_sample_info(t, &info);
    }
    t->sample_count = 40;
    uint32_t rap = 0, ra = 0, leading = 0, distance = 0;
    ASSERT_EQ(velmor_find_closest_rap(r.tree.root, 1, 40, &rap, &ra, &leading, &distance), 0);
    EXPECT_EQ(rap, 31u);
    EXPECT_EQ(ra, 1u);
    EXPECT_EQ(leading, 2u) << "samples 32 and 33 show before 31";
    EXPECT_EQ(distance, 30u);

    // Only a later sync sample: found forward, nothing else.
    isom_timeline_t *late = r.add(2);
    add_samples(late, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(velmor_find_closest_rap(r.tree.root, 2, 5, &rap, &ra, &leading, &distance), 0);
    EXPECT_EQ(rap, 10u);
    EXPECT_EQ(leading + distance, 0u);

    // Post-roll points at 2 (complete at 6) and 10 (complete at 14), no sync sample.
    isom_timeline_t *roll = r.add(3);
    add_samples(roll, {0, 0x60, 0, 0, 0, 0, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0});
    info_at(roll, 2)->prop.post_roll.complete = 6;
    info_at(roll, 10)->prop.post_roll.complete = 14;
    ASSERT_EQ(velmor_find_closest_rap(r.tree.root, 3, 12, &rap, &ra, nullptr, &distance), 0);
    EXPECT_EQ(rap, 10u);
    EXPECT_EQ(ra, 0x60u);
    EXPECT_EQ(distance, 8u);
    ASSERT_EQ(velmor_find_closest_rap(r.tree.root, 3, 15, &rap, &ra, nullptr, &distance), 0);
    EXPECT_EQ(distance, 0u);

    // The same point after a sync sample at 1 carries a pre-roll distance of 9.
    isom_timeline_t *pre = r.add(4);
    add_samples(pre, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0});
    info_at(pre, 10)->prop.post_roll.complete = 14;
    info_at(pre, 10)->prop.pre_roll.distance = 9;
    for (uint32_t target : {12u, 15u}) {
        ASSERT_EQ(velmor_find_closest_rap(r.tree.root, 4, target, &rap, &ra, nullptr, &distance), 0);
        EXPECT_EQ(rap, 10u);
        EXPECT_EQ(distance, 9u);
    }
    EXPECT_EQ(velmor_find_closest_rap(r.tree.root, 9, 1, &rap, &ra, nullptr, &distance), -1);
}

TEST(TimelineAccess, SamplesWithoutDataAreNotRead)
{
    timeline_root r;
    isom_timeline_t *t = r.add(1);
    add_samples(t, {1, 1});
    EXPECT_EQ(isom_timeline_check_sample_existence(t, 1), 0);
    EXPECT_EQ(isom_timeline_get_sample(t, 1), nullptr);
    uint32_t duration = 0;
    EXPECT_EQ(isom_timeline_get_sample_duration(t, 2, &duration), 0);
    EXPECT_EQ(duration, 10u);
    EXPECT_EQ(isom_timeline_get_sample_duration(t, 3, &duration), -1);
    EXPECT_EQ(isom_read_sample_payload(nullptr, 4, 0), nullptr);
    EXPECT_EQ(isom_read_sample_payload(r.tree.file, 0, 0), nullptr);
    EXPECT_EQ(isom_read_sample_payload(r.tree.file, 4, UINT64_MAX), nullptr);
    velmor_sample_t *payload = isom_read_sample_payload(r.tree.file, 4, 4);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(memcmp(payload->data, "moov", 4), 0);
    free(payload->data);
    free(payload);
}

} // namespace
