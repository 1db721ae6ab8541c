// Timelines of tiny hand-made files: the chunk layout, sync and roll properties and the
// composition shift the sample tables call for, and damaged tables that each give an error
// code or a consistent, shorter timeline, never a read out of range or an endless walk.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "container/core/box/box.h"
#include "container/core/movie/brands.h"
#include "container/core/timeline/timeline.h"
#include "read_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Returns the finished box as plain bytes, so a tree is written from the inside out: the result of
// one call is the payload of the next, or one of several payloads joined by cat().
bytes box(const char *code, const bytes &payload)
{
    return bytes_builder().box(code, payload).b;
}

// Like box(), but the payload starts after the version and flags, so callers pass just the fields
// that follow them.
bytes full(const char *code, uint8_t version, uint32_t flags, const bytes &payload)
{
    return bytes_builder().full(code, version, flags, payload).b;
}

// Joins boxes in the order given. The order counts: sibling boxes land in the file as listed, and
// sample positions and the 'moof' offset of the random-access test depend on it.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Tables given as (count, value) pairs.
bytes stts(std::initializer_list<std::pair<uint32_t, uint32_t>> runs)
{
    bytes_builder b;
    // The count comes from the list, so a table built here always matches its own rows. Damage
    // lies in the values, such as a run of count 0 or a total that disagrees with 'stsz'.
    b.u32((uint32_t)runs.size());
    for (auto r : runs)
        b.u32(r.first).u32(r.second);
    return full("stts", 0, 0, b.b);
}

// The value is written as 32 raw bits, so a negative offset is passed as a cast: (uint32_t)-1001
// is stored as 0xFFFFFC17. Whether it reads back as -1001 or as a large positive number depends on
// the version given here and on the file's brand.
bytes ctts(uint8_t version, std::initializer_list<std::pair<uint32_t, uint32_t>> runs)
{
    bytes_builder b;
    b.u32((uint32_t)runs.size());
    for (auto r : runs)
        b.u32(r.first).u32(r.second);
    return full("ctts", version, 0, b.b);
}

// Serves the tables that are a bare list of 32-bit numbers: 'stco' with chunk offsets, 'stss' with
// sync samples and 'stps' with partial sync samples. Sample numbers in them count from 1.
bytes numbers(const char *code, std::initializer_list<uint32_t> values)
{
    bytes_builder b;
    b.u32((uint32_t)values.size());
    for (uint32_t v : values)
        b.u32(v);
    return full(code, 0, 0, b.b);
}

// Each entry is first chunk, samples per chunk, sample description index, all counting from 1. An
// entry holds until the first chunk of the next one, so {1, 2, 1}, {3, 1, 1} puts two samples in
// chunks 1 and 2 and one in each chunk from 3 on.
bytes stsc(std::initializer_list<std::array<uint32_t, 3>> entries)
{
    bytes_builder b;
    b.u32((uint32_t)entries.size());
    for (auto e : entries)
        b.u32(e[0]).u32(e[1]).u32(e[2]);
    return full("stsc", 0, 0, b.b);
}

// A constant other than 0 is the size of all samples and no list follows; with 0 the sizes are
// listed one by one. The count is passed separately and not taken from the list, so that a damaged
// table can claim more samples than it lists.
bytes stsz(uint32_t constant, uint32_t count, std::initializer_list<uint32_t> sizes = {})
{
    bytes_builder b;
    b.u32(constant).u32(count);
    for (uint32_t s : sizes)
        b.u32(s);
    return full("stsz", 0, 0, b.b);
}

// The 64-bit form of 'stco', needed for an offset such as 0xFFFFFFFFFFFFFFF0 that 32 bits cannot
// hold.
bytes co64(std::initializer_list<uint64_t> offsets)
{
    bytes_builder b;
    b.u32((uint32_t)offsets.size());
    for (uint64_t o : offsets)
        b.u64(o);
    return full("co64", 0, 0, b.b);
}

// A video sample entry of 16 by 16 pixels that uses data reference 1, the one 'dref' entry written
// by movie(). The fixed fields add up to 78 bytes and no codec box follows them.
bytes visual_entry()
{
    return box("mp4v", bytes_builder().zeros(6).u16(1).zeros(16).u16(16).u16(16).u32(0x480000)
                           .u32(0x480000).u32(0).u16(1).zeros(32).u16(24).u16(0xFFFF).b);
}

// A QuickTime sound description of version 1.
bytes sound_entry(const char *code, uint32_t samples_per_packet, uint32_t bytes_per_frame)
{
    // The rate is 16.16 fixed point, and 48000 << 16 is too large for a signed 32-bit int, hence
    // the unsigned constant. Bytes per packet stay at 4 whatever the arguments, so a case can vary
    // the samples per packet alone.
    return box(code, bytes_builder().zeros(6).u16(1).u16(1).u16(0).u32(0).u16(2).u16(16).u16(0)
                         .u16(0).u32(48000u << 16).u32(samples_per_packet).u32(4)
                         .u32(bytes_per_frame).u32(2).b);
}

// Description indexes in 'stsc' count these entries from 1, in the order listed.
bytes stsd(std::initializer_list<bytes> entries)
{
    bytes_builder b;
    b.u32((uint32_t)entries.size());
    for (const bytes &e : entries)
        b.raw(e);
    return full("stsd", 0, 0, b.b);
}

// A one-track movie (track_ID 1, timescale 1000) whose sample table holds `tables`, with
// `extra` after the track inside 'moov' and `after` after 'moov'; then 'mdat' of 256 bytes.
bytes movie(const bytes &tables, const char *brand = "isom", const char *handler = "vide",
            const bytes &extra = {}, const bytes &after = {})
{
    bytes ftyp = box("ftyp", bytes_builder().fourcc(brand).u32(0).fourcc(brand).b);
    bytes mvhd = full("mvhd", 0, 0, bytes_builder().u32(0).u32(0).u32(1000).u32(0).u32(0x10000)
                                        .u16(0x100).zeros(10).zeros(36).zeros(24).u32(2).b);
    bytes tkhd = full("tkhd", 0, 3, bytes_builder().u32(0).u32(0).u32(1).u32(0).u32(0).zeros(8)
                                        .zeros(8).zeros(36).u32(0).u32(0).b);
    bytes mdhd = full("mdhd", 0, 0, bytes_builder().u32(0).u32(0).u32(1000).u32(0).u16(0x55C4)
                                        .u16(0).b);
    bytes hdlr = full("hdlr", 0, 0, bytes_builder().u32(0).fourcc(handler).zeros(12).u8(0).b);
    // The 'url ' flag 1 says that the media data is in this same file, so chunk offsets count from
    // the start of the bytes returned here.
    bytes dinf = box("dinf", full("dref", 0, 0, cat({bytes_builder().u32(1).b,
                                                     full("url ", 0, 1, {})})));
    bytes minf = box("minf", cat({dinf, box("stbl", tables)}));
    // `extra` comes after the 'trak' but still inside 'moov', which is where an 'mvex' with the
    // fragment defaults belongs.
    bytes moov = box("moov", cat({mvhd, box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr, minf}))})),
                                  extra}));
    // 'mdat' comes last and takes 264 bytes, 8 of header and 256 of payload. Whatever is in
    // `after` therefore starts at the total size of a movie without `after` less 264, which the
    // random-access test uses to find its 'moof'.
    return cat({ftyp, moov, after, box("mdat", bytes(256, 0xAB))});
}

// Parses a file and builds the timeline of track 1. The member order matters: members are
// initialised as declared, and result reads tree.file, so tree must stay first. A result of 0 does
// not promise a timeline, since a track without usable samples gives 0 and a null pointer; tests
// check both.
struct built {
    read_tree tree;
    int result;
    isom_timeline_t *timeline;
    explicit built(const bytes &file)
        : tree(file), result(tree.file ? isom_derive_brand_flags(tree.file) : -1),
          timeline(nullptr)
    {
        // The brand flags come first because the build needs them: a version-0 'ctts' is read as
        // signed in a 'qt  ' file and as unsigned in an 'isom' one. The build is skipped if the
        // file did not open or its brands could not be derived.
        if (result == 0)
            result = isom_build_timeline(tree.root, 1);
        // Looked up even after an error, so that a test can check that a failed build left no
        // timeline behind.
        timeline = isom_find_timeline(tree.root, 1);
    }
};

velmor_sample_t info_of(isom_timeline_t *t, uint32_t n)
{
    // Zeroed so that a failed query still returns defined values. The check is an EXPECT because
    // GoogleTest's fatal ASSERT macros work only in functions that return void.
    velmor_sample_t s{};
    EXPECT_EQ(t->get_sample_info(t, n, &s), 0) << "sample " << n;
    return s;
}

// With the skipped entry the chunks hold 2, 2, 1 and 1 samples. Each position is the chunk offset
// plus the sizes before it in that chunk: sample 4 lies at 1100 + 12 = 1112, while sample 5 opens
// chunk 3 at 1200.
TEST(TimelineBuild, ChunksFollowTheSampleToChunkTable)
{
    // Two chunks of 2 samples, then chunks of 1; the third entry starts behind and is skipped.
    bytes tables = cat({stsd({visual_entry()}), stts({{6, 40}}), stsc({{1, 2, 1}, {3, 1, 1}, {2, 1, 1}}),
                        stsz(0, 6, {10, 11, 12, 13, 14, 15}),
                        numbers("stco", {1000, 1100, 1200, 1300, 1400})});
    built b(movie(tables));
    ASSERT_EQ(b.result, 0);
    ASSERT_NE(b.timeline, nullptr);
    EXPECT_EQ(b.timeline->sample_count, 6u);
    const uint64_t pos[] = {1000, 1010, 1100, 1112, 1200, 1300};
    for (uint32_t n = 1; n <= 6; n++) {
        velmor_sample_t s = info_of(b.timeline, n);
        EXPECT_EQ(s.pos, pos[n - 1]) << n;
        EXPECT_EQ(s.length, 9 + n);
        EXPECT_EQ(s.dts, 40u * (n - 1));
        EXPECT_EQ(s.prop.ra_flags, VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC) << "no 'stss'";
    }
    // Six samples fill four chunks, so the fifth offset, 1400, gets no chunk in the list. The
    // duration is 6 * 40 = 240.
    EXPECT_EQ(b.timeline->chunk_list.entry_count, 4u);
    EXPECT_EQ(b.timeline->media_duration, 240u);
    EXPECT_EQ(b.timeline->max_sample_size, 15u);
}

// Samples 1 and 31 are sync samples and 7 is a partial one, out of 40. Other samples carry no
// flag, and their pre-roll distance leads back to a sync sample: 4 for sample 5, which is 5 - 1.
TEST(TimelineBuild, SyncSamplesAndDistances)
{
    bytes tables = cat({stsd({visual_entry()}), stts({{40, 1}}), numbers("stss", {1, 31}),
                        numbers("stps", {7}), stsc({{1, 40, 1}}), stsz(1, 40),
                        numbers("stco", {100})});
    built b(movie(tables));
    ASSERT_EQ(b.result, 0);
    ASSERT_NE(b.timeline, nullptr);
    EXPECT_EQ(info_of(b.timeline, 1).prop.ra_flags, 1u);
    EXPECT_EQ(info_of(b.timeline, 5).prop.ra_flags, 0u);
    EXPECT_EQ(info_of(b.timeline, 5).prop.pre_roll.distance, 4u);
    EXPECT_EQ(info_of(b.timeline, 7).prop.ra_flags, VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PARTIAL_SYNC);
    EXPECT_EQ(info_of(b.timeline, 31).prop.ra_flags, 1u);
    // The outputs that should become 0 or 24 start at 9, so a call that leaves them unwritten
    // fails the checks.
    uint32_t rap = 0, flags = 0, leading = 9, distance = 9;
    ASSERT_EQ(velmor_find_closest_rap(b.tree.root, 1, 40, &rap, &flags, &leading, &distance), 0);
    EXPECT_EQ(rap, 31u);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(leading, 0u);
    EXPECT_EQ(distance, 24u) << "back to the partial sync sample 7";
    // Going backward from 6 must pass over nothing but plain samples and reach 1; the partial sync
    // sample 7 lies ahead and must not be picked.
    ASSERT_EQ(isom_timeline_find_rap_backward(b.timeline, 6, &rap), 0);
    EXPECT_EQ(rap, 1u);
}

// Offsets of a version-1 'ctts' are signed whatever the brands; version 0 holds unsigned ones
// outside QuickTime files.
TEST(TimelineBuild, NegativeOffsetsShiftWhereTheTableVersionSaysSo)
{
    struct case_t {
        uint8_t version;
        const char *brand;
        // The size of the most negative offset, or 0 if offsets are unsigned. Here -1001 gives a
        // shift of 1001.
        uint32_t shift;
        // The composition time of sample 2, whose decoding time is 1001. Signed, it is 1001 - 1001
        // = 0, which also shows that get_cts() does not add the shift. Unsigned, it is 1001 +
        // 0xFFFFFC17, exactly 2^32, so the sum must be made in 64 bits.
        uint64_t cts2;
    } cases[] = {
        {1, "iso4", 1001, 0},
        {1, "isom", 1001, 0},
        {1, "mp42", 1001, 0},
        {0, "isom", 0, 1001ull + 0xFFFFFC17u},
        {0, "iso4", 0, 1001ull + 0xFFFFFC17u},
        {0, "qt  ", 1001, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string("version ") + std::to_string(c.version) + " brand " + c.brand);
        bytes tables = cat({stsd({visual_entry()}), stts({{3, 1001}}),
                            ctts(c.version, {{1, 2002}, {2, (uint32_t)-1001}}), stsc({{1, 3, 1}}),
                            stsz(1, 3), numbers("stco", {100})});
        built b(movie(tables, c.brand));
        ASSERT_EQ(b.result, 0);
        EXPECT_EQ(b.timeline->ctd_shift, c.shift);
        uint64_t cts = 0;
        ASSERT_EQ(b.timeline->get_cts(b.timeline, 2, &cts), 0);
        EXPECT_EQ(cts, c.cts2);
    }
}

TEST(TimelineBuild, RollRecoveryGroups)
{
    // One 'roll' description with a distance of -1, given as a 2-byte entry: decoding has to start
    // one sample earlier. The 'sbgp' below puts all ten samples in that group.
    bytes sgpd = full("sgpd", 1, 0, bytes_builder().fourcc("roll").u32(2).u32(1).u16((uint16_t)-1).b);
    bytes sbgp = full("sbgp", 0, 0, bytes_builder().fourcc("roll").u32(1).u32(10).u32(1).b);
    bytes tables = cat({stsd({visual_entry()}), stts({{10, 1024}}), numbers("stss", {1}),
                        stsc({{1, 10, 1}}), stsz(1, 10), numbers("stco", {100}), sgpd, sbgp});
    built b(movie(tables));
    ASSERT_EQ(b.result, 0);
    // Sample 1 is in the roll group too, but its 'stss' entry wins and it stays a plain sync
    // sample.
    EXPECT_EQ(info_of(b.timeline, 1).prop.ra_flags, 1u);
    for (uint32_t n = 2; n <= 10; n++) {
        EXPECT_EQ(info_of(b.timeline, n).prop.ra_flags, VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PRE_ROLL_END);
        EXPECT_EQ(info_of(b.timeline, n).prop.pre_roll.distance, 1u);
    }
    uint32_t rap = 0, distance = 9;
    ASSERT_EQ(velmor_find_closest_rap(b.tree.root, 1, 6, &rap, nullptr, nullptr, &distance), 0);
    // A sample that ends a pre-roll is itself a random access point, so the closest one to 6 is 6,
    // not the sync sample 1. The distance of 1 says how far before it decoding must begin.
    EXPECT_EQ(rap, 6u);
    EXPECT_EQ(distance, 1u);
}

// The roll distances of an 'sgpd' of each version: version 1 gives the description length,
// version 2 a default description index, both before the entry count.
TEST(TimelineBuild, RollGroupsOfEveryDescriptionVersion)
{
    struct case_t {
        uint8_t version;
        // The bytes between the grouping type and the entry count: none in version 0, one 32-bit
        // field in versions 1 and 2. If a version were read with the wrong layout, this field
        // would be taken for the count.
        bytes before_count;
    } cases[] = {{0, {}}, {1, bytes_builder().u32(2).b}, {2, bytes_builder().u32(0).b}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string("version ") + std::to_string(c.version));
        bytes sgpd = full("sgpd", c.version, 0, bytes_builder().fourcc("roll").raw(c.before_count)
                                                    .u32(2).u16((uint16_t)-1).u16((uint16_t)-3).b);
        // Three runs: one sample in no group, two in group 1 and two in group 2. Samples 2 and 3
        // thus get the distance 1, and samples 4 and 5 the distance 3.
        bytes sbgp = full("sbgp", 0, 0, bytes_builder().fourcc("roll").u32(3).u32(1).u32(0)
                                            .u32(2).u32(1).u32(2).u32(2).b);
        bytes tables = cat({stsd({visual_entry()}), stts({{5, 1024}}), numbers("stss", {1}),
                            stsc({{1, 5, 1}}), stsz(1, 5), numbers("stco", {100}), sgpd, sbgp});
        built b(movie(tables));
        ASSERT_EQ(b.result, 0);
        // Indexed by n - 1. The first entry is a filler, since the loop starts at sample 2 and
        // leaves out the sync sample.
        const uint32_t distance[] = {0, 1, 1, 3, 3};
        for (uint32_t n = 2; n <= 5; n++) {
            EXPECT_EQ(info_of(b.timeline, n).prop.ra_flags, VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PRE_ROLL_END) << n;
            EXPECT_EQ(info_of(b.timeline, n).prop.pre_roll.distance, distance[n - 1]) << n;
        }
    }
}

// Chunk 2 alone uses the second description and chunk 3 goes back to the first, so the index must
// follow the chunk of the sample and not merely count up.
TEST(TimelineBuild, SampleDescriptionsChangeAtTheirChunks)
{
    bytes tables = cat({stsd({visual_entry(), visual_entry()}), stts({{6, 1}}),
                        stsc({{1, 2, 1}, {2, 2, 2}, {3, 2, 1}}), stsz(1, 6),
                        numbers("stco", {100, 200, 300})});
    built b(movie(tables));
    ASSERT_EQ(b.result, 0);
    const uint32_t index[] = {1, 1, 2, 2, 1, 1};
    for (uint32_t n = 1; n <= 6; n++)
        EXPECT_EQ(info_of(b.timeline, n).index, index[n - 1]) << n;
}

TEST(TimelineBuild, PcmPacketsAreBunchedAndCannotMixWithOtherAudio)
{
    // Version-1 'twos': one frame of 4 bytes a packet; 10 chunks of 480 packets.
    bytes tables = cat({stsd({sound_entry("twos", 1, 4)}), stts({{4800, 1}}), stsc({{1, 480, 1}}),
                        stsz(1, 4800),
                        numbers("stco", {100, 2100, 4100, 6100, 8100, 10100, 12100, 14100, 16100, 18100})});
    built pcm(movie(tables, "qt  ", "soun"));
    ASSERT_EQ(pcm.result, 0);
    ASSERT_NE(pcm.timeline, nullptr);
    // PCM goes into bunches instead of one info entry per sample. Each of the ten chunks makes one
    // bunch, yet sample_count still counts all 4800 packets.
    EXPECT_EQ(pcm.timeline->info_list.entry_count, 0u);
    EXPECT_EQ(pcm.timeline->bunch_list.entry_count, 10u);
    EXPECT_EQ(pcm.timeline->sample_count, 4800u);
    velmor_sample_t s{};
    // Sample 482 is the second packet of chunk 2, so it lies at 2100 + 4 = 2104. Its length of 4
    // comes from the sound description, not from the constant 1 in 'stsz'.
    ASSERT_EQ(pcm.timeline->get_sample_info(pcm.timeline, 482, &s), 0);
    EXPECT_EQ(s.pos, 2104u);
    EXPECT_EQ(s.length, 4u);
    EXPECT_EQ(s.dts, 481u);

    // Chunk 1 is PCM and chunk 2 is not. One timeline cannot hold both bunches and single entries,
    // so the build returns -5 and leaves no timeline.
    bytes mixed = cat({stsd({sound_entry("twos", 1, 4), sound_entry("mp4a", 1, 4)}), stts({{4, 1}}),
                       stsc({{1, 2, 1}, {2, 2, 2}}), stsz(1, 4), numbers("stco", {100, 200})});
    built refused(movie(mixed, "qt  ", "soun"));
    EXPECT_EQ(refused.result, -5);
    EXPECT_EQ(refused.timeline, nullptr);
}

// Damaged tables, each with the outcome it must have.
struct damage_case {
    const char *name;
    // Builds the file when the test calls it, not when the table is initialised.
    std::function<bytes()> file;
    int result;
    // Further checks on the result; null where the error code and the missing timeline say it all.
    std::function<void(built &)> check;
};

class DamagedTables : public ::testing::TestWithParam<damage_case> {};

// Runs the case's own checks, then walks the whole timeline. The walk gives a verdict of its own
// by ending without a crash or a bad read: a sample that cannot be read is allowed to come back
// null.
TEST_P(DamagedTables, GiveTheirErrorOrAConsistentTimeline)
{
    const damage_case &c = GetParam();
    built b(c.file());
    EXPECT_EQ(b.result, c.result);
    if (c.result < 0) {
        EXPECT_EQ(b.timeline, nullptr);
    }
    if (c.check)
        c.check(b);
    // The numbers 0 and sample_count + 1 are one step out of range at either end, since samples
    // count from 1. The walk also relies on sample_count having been cut to a sane size; a claimed
    // 0xFFFFFFFF would make it practically endless.
    if (b.timeline) {
        // Every sample can be asked for; reads stay inside the file.
        for (uint32_t n = 0; n <= b.timeline->sample_count + 1; n++) {
            velmor_sample_t *s = b.timeline->get_sample(b.timeline, n);
            if (s) {
                // The caller owns both the sample and its data, and the data must go first because
                // its pointer is inside the sample.
                free(s->data);
                free(s);
            }
            uint32_t rap;
            // The return value is ignored: the call has only to come back, also for numbers out of
            // range.
            isom_timeline_find_rap(b.timeline, n, &rap);
        }
    }
}

void expect_count(built &b, uint32_t count)
{
    ASSERT_NE(b.timeline, nullptr);
    EXPECT_EQ(b.timeline->sample_count, count);
}

// Tables that cannot be resolved at all give -3: no 'stsc' entries, no chunk offsets, an unknown
// description index, zero frames in a packet. Where the tables merely disagree the result is 0 and
// the timeline is cut or filled up to fit, or is missing if no sample with data remains.
const damage_case damage_cases[] = {
    {"empty_sample_to_chunk",
     [] { return movie(cat({stsd({visual_entry()}), stts({{3, 1}}), stsc({}), stsz(1, 3),
                            numbers("stco", {100})})); },
     -3, nullptr},
    {"missing_chunk_offsets",
     [] { return movie(cat({stsd({visual_entry()}), stts({{3, 1}}), stsc({{1, 3, 1}}), stsz(1, 3)})); },
     -3, nullptr},
    {"description_index_past_the_list",
     [] { return movie(cat({stsd({visual_entry()}), stts({{3, 1}}), stsc({{1, 3, 5}}), stsz(1, 3),
                            numbers("stco", {100})})); },
     -3, nullptr},
    {"decreasing_first_chunks",
     [] { return movie(cat({stsd({visual_entry()}), stts({{8, 1}}), stsc({{1, 2, 1}, {1, 1, 1}, {0, 3, 1}}),
                            stsz(1, 8), numbers("stco", {100, 200, 300, 400})})); },
     0, [](built &b) { expect_count(b, 8); }},
    {"zero_samples_per_chunk",
     [] { return movie(cat({stsd({visual_entry()}), stts({{5, 1}}), stsc({{1, 0, 1}}), stsz(2, 5),
                            numbers("stco", {100, 200})})); },
     0, [](built &b) {
         // An entry of zero samples per chunk must not stall the walk over the chunks. All five
         // samples end up in chunk 1, so the fifth lies at 100 + 4 * 2 = 108.
         expect_count(b, 5);
         EXPECT_EQ(b.timeline->chunk_list.entry_count, 1u);
         EXPECT_EQ(info_of(b.timeline, 5).pos, 108u);
     }},
    {"chunk_offset_past_the_end",
     [] { return movie(cat({stsd({visual_entry()}), stts({{2, 1}}), stsc({{1, 1, 1}}), stsz(4, 2),
                            co64({100, 0xFFFFFFFFFFFFFFF0ull})})); },
     0, [](built &b) {
         // The bad offset is kept as it stands in the sample's info; only reading the data fails.
         // Sample 1, at offset 100, can still be read.
         expect_count(b, 2);
         EXPECT_EQ(info_of(b.timeline, 2).pos, 0xFFFFFFFFFFFFFFF0ull);
         EXPECT_EQ(b.timeline->get_sample(b.timeline, 2), nullptr);
         velmor_sample_t *first = b.timeline->get_sample(b.timeline, 1);
         ASSERT_NE(first, nullptr);
         free(first->data);
         free(first);
     }},
    {"more_sizes_than_durations",
     [] { return movie(cat({stsd({visual_entry()}), stts({{2, 7}}), stsc({{1, 6, 1}}), stsz(1, 6),
                            numbers("stco", {100})})); },
     0, [](built &b) {
         // 'stts' covers two samples and 'stsz' six. The last delta of 7 is used for the rest, so
         // sample 6 decodes at 5 * 7 = 35.
         expect_count(b, 6);
         EXPECT_EQ(info_of(b.timeline, 6).dts, 35u) << "the last delta goes on";
     }},
    {"more_durations_than_sizes",
     [] { return movie(cat({stsd({visual_entry()}), stts({{100, 7}}), stsc({{1, 6, 1}}),
                            stsz(0, 6, {1, 2, 3}), numbers("stco", {100})})); },
     0, [](built &b) {
         // The count of 6 in 'stsz' holds against the 100 durations, and the samples after the
         // three listed sizes get the length 0.
         expect_count(b, 6);
         EXPECT_EQ(info_of(b.timeline, 4).length, 0u) << "sizes run out";
     }},
    {"sample_count_without_sizes",
     [] { return movie(cat({stsd({visual_entry()}), stts({{1, 1}}), stsc({{1, 1, 1}}),
                            stsz(0, 0xFFFFFFFF), numbers("stco", {100})})); },
     0, [](built &b) { EXPECT_EQ(b.timeline, nullptr); }},
    {"sample_count_beyond_the_file",
     [] { return movie(cat({stsd({visual_entry()}), stts({{1, 1}}), stsc({{1, 0xFFFFFFFF, 1}}),
                            stsz(1, 0xFFFFFFFF), numbers("stco", {100})})); },
     0, [](built &b) {
         // With a constant size no list limits the claimed 0xFFFFFFFF samples, so the build itself
         // has to. The check leaves the exact limit open and asks only for a count that can be
         // walked.
         ASSERT_NE(b.timeline, nullptr);
         EXPECT_LT(b.timeline->sample_count, 70000u);
     }},
    {"entries_of_count_zero_cover_no_sample",
     [] {
         // The first 'sbgp' entry names group 1 for zero samples and the second puts all four in
         // no group. If the empty entry took effect, sample 1 would get a pre-roll distance of 1.
         bytes sgpd = full("sgpd", 1, 0, bytes_builder().fourcc("roll").u32(2).u32(1).u16((uint16_t)-1).b);
         bytes sbgp = full("sbgp", 0, 0, bytes_builder().fourcc("roll").u32(2).u32(0).u32(1).u32(4).u32(0).b);
         return movie(cat({stsd({visual_entry()}), stts({{2, 40}, {0, 1000}, {2, 40}}),
                           ctts(0, {{1, 80}, {0, 999}, {3, 0}}), stsc({{1, 4, 1}}), stsz(1, 4),
                           numbers("stco", {100}), sgpd, sbgp}));
     },
     0, [](built &b) {
         expect_count(b, 4);
         // Four samples of 40 give 160. The empty run of 1000 in 'stts' must add nothing, just as
         // the offset 999 in 'ctts' must reach no sample.
         EXPECT_EQ(b.timeline->media_duration, 160u);
         for (uint32_t n = 1; n <= 4; n++) {
             velmor_sample_t s = info_of(b.timeline, n);
             EXPECT_EQ(s.dts, 40u * (n - 1)) << n;
             EXPECT_EQ(s.cts, s.dts + (n == 1 ? 80 : 0)) << n;
             EXPECT_EQ(s.prop.ra_flags, VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC) << n;
             EXPECT_EQ(s.prop.pre_roll.distance, 0u) << n;
         }
     }},
    {"size_count_beyond_the_chunks",
     [] { return movie(cat({stsd({visual_entry()}), stts({{50, 1}}), stsc({{1, 25, 1}}),
                            stsz(1, 78000), numbers("stco", {100, 200})})); },
     0, [](built &b) {
         // Two chunks of 25 hold just 50 of the 78000 samples claimed, so the timeline ends there.
         // The last one lies at 200 + 24 = 224.
         expect_count(b, 50);
         EXPECT_EQ(b.timeline->chunk_list.entry_count, 2u);
         EXPECT_EQ(info_of(b.timeline, 50).pos, 224u);
     }},
    {"zero_frames_per_packet",
     [] { return movie(cat({stsd({sound_entry("twos", 0, 4)}), stts({{4, 1}}), stsc({{1, 4, 1}}),
                            stsz(1, 4), numbers("stco", {100})}), "qt  ", "soun"); },
     -3, nullptr},
    {"durations_summed_past_32_bits",
     [] { return movie(cat({stsd({visual_entry()}), stts({{4, 0xFFFFFFFF}}),
                            ctts(0, {{3, 0}, {1, 0x80000000}}), stsc({{1, 4, 1}}), stsz(1, 4),
                            numbers("stco", {100})})); },
     0, [](built &b) {
         expect_count(b, 4);
         // Three deltas of 0xFFFFFFFF need more than 32 bits, so decoding times must be summed in
         // 64.
         EXPECT_EQ(info_of(b.timeline, 4).dts, 3ull * 0xFFFFFFFF);
         // The offset 0x80000000 is not added like others: the sum would fit in 64 bits, yet the
         // composition time is UINT64_MAX. The exported list below must agree.
         EXPECT_EQ(info_of(b.timeline, 4).cts, UINT64_MAX);
         EXPECT_EQ(b.timeline->media_duration, 4ull * 0xFFFFFFFF);
         velmor_timestamp_list_t ts{};
         ASSERT_EQ(velmor_export_timestamps(b.tree.root, 1, &ts), 0);
         EXPECT_EQ(ts.timestamp[3].cts, UINT64_MAX);
         // The exported array belongs to the caller.
         free(ts.timestamp);
     }},
    {"samples_of_length_zero_only",
     [] { return movie(cat({stsd({visual_entry()}), stts({{3, 1}}), stsc({{1, 4, 1}}),
                            stsz(0, 3, {0, 0, 0}), numbers("stco", {100})})); },
     0, [](built &b) { EXPECT_EQ(b.timeline, nullptr); }},
    {"fragment_of_a_track_without_trex",
     [] {
         // The defaults cover track 1 alone, while the fragment below names track 2. Its two
         // samples must neither fail the build nor end up in the timeline of track 1, which stays
         // empty and so has none.
         bytes mvex = box("mvex", full("trex", 0, 0, bytes_builder().u32(1).u32(1).u32(1).u32(1).u32(0).b));
         bytes traf = [](uint32_t id) {
             return box("traf", cat({full("tfhd", 0, 0x020000, bytes_builder().u32(id).b),
                                     full("trun", 0, 0, bytes_builder().u32(2).b)}));
         }(2);
         bytes moof = box("moof", cat({full("mfhd", 0, 0, bytes_builder().u32(1).b), traf}));
         return movie(cat({stsd({visual_entry()}), full("stts", 0, 0, bytes_builder().u32(0).b),
                           stsc({}), stsz(0, 0), numbers("stco", {})}),
                      "iso6", "vide", mvex, moof);
     },
     0, [](built &b) { EXPECT_EQ(b.timeline, nullptr); }},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedTables, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case> &info) {
                             // GoogleTest accepts only unique names of letters, digits and
                             // underscores here, so new cases must be named that way.
                             return std::string(info.param.name);
                         });

// A fragment's runs of one track fragment: negative offsets of a version-1 run count whatever
// the brand, and the traf's 'sdtp' gives one entry to each sample of all its runs in turn.
TEST(TimelineBuild, FragmentRunsShareTheTrackFragmentsTables)
{
    bytes mvex = box("mvex", full("trex", 0, 0, bytes_builder().u32(1).u32(1).u32(40).u32(3).u32(0).b));
    auto moof = [](uint8_t version) {
        auto trun = [version](std::initializer_list<uint32_t> offsets) {
            bytes_builder b;
            b.u32((uint32_t)offsets.size());
            for (uint32_t o : offsets)
                b.u32(o);
            // The flag 0x000800 says that each row holds a composition offset and nothing else;
            // duration and size come from the 'trex' defaults, 40 and 3.
            return full("trun", version, 0x000800, b.b);
        };
        // One byte for each of the four samples, with the dependency value in bits 4 and 5: 0x20
        // gives 2 and 0x10 gives 1. Were the table read from its start again for the second run,
        // samples 3 and 4 would get 2 and 1 instead of 1 and 2.
        bytes sdtp = full("sdtp", 0, 0, {0x20, 0x10, 0x10, 0x20});
        return box("moof", cat({full("mfhd", 0, 0, bytes_builder().u32(1).b),
                                box("traf", cat({full("tfhd", 0, 0x020000, bytes_builder().u32(1).b), sdtp,
                                                 trun({80, (uint32_t)-40}), trun({(uint32_t)-40, 0})}))}));
    };
    bytes empty_tables = cat({stsd({visual_entry()}), full("stts", 0, 0, bytes_builder().u32(0).b),
                              stsc({}), stsz(0, 0), numbers("stco", {})});
    for (uint8_t version : {0, 1}) {
        SCOPED_TRACE(std::string("trun version ") + std::to_string(version));
        built b(movie(empty_tables, "isom", "vide", mvex, moof(version)));
        ASSERT_EQ(b.result, 0);
        ASSERT_NE(b.timeline, nullptr);
        ASSERT_EQ(b.timeline->sample_count, 4u);
        EXPECT_EQ(b.timeline->ctd_shift, version ? 40u : 0u);
        uint64_t cts = 0;
        ASSERT_EQ(b.timeline->get_cts(b.timeline, 2, &cts), 0);
        // Sample 2 decodes at 40 with the offset -40. Version 1 gives 0; version 0 reads the same
        // bits as 0xFFFFFFD8, and the sum is 2^32.
        EXPECT_EQ(cts, version ? 0u : 40ull + 0xFFFFFFD8u);
        const uint8_t independent[] = {2, 1, 1, 2};
        for (uint32_t n = 1; n <= 4; n++) {
            velmor_sample_t s = info_of(b.timeline, n);
            EXPECT_EQ(s.prop.independent, independent[n - 1]) << n;
            EXPECT_EQ(s.prop.ra_flags, independent[n - 1] == 2 ? 1u : 0u) << n;
        }
    }
}

TEST(TimelineBuild, FragmentsContinueTheSampleNumbers)
{
    bytes mvex = box("mvex", full("trex", 0, 0, bytes_builder().u32(1).u32(1).u32(40).u32(3)
                                                     .u32(0x00010000).b));
    auto moof = [](uint32_t first_sync) {
        // The flags announce a data offset and flags for the first sample, in that order after the
        // count. Samples 2 and 3 of each run fall back to the 'trex' default, which is non-sync.
        bytes trun = full("trun", 0, 0x000004 | 0x000001,
                          bytes_builder().u32(3).u32(0).u32(first_sync ? 0x02000000 : 0x00010000).b);
        return box("moof", cat({full("mfhd", 0, 0, bytes_builder().u32(1).b),
                                box("traf", cat({full("tfhd", 0, 0x020000, bytes_builder().u32(1).b),
                                                 trun}))}));
    };
    bytes empty_tables = cat({stsd({visual_entry()}), full("stts", 0, 0, bytes_builder().u32(0).b),
                              stsc({}), stsz(0, 0), numbers("stco", {})});
    built b(movie(empty_tables, "iso6", "vide", mvex, cat({moof(1), moof(0)})));
    ASSERT_EQ(b.result, 0);
    ASSERT_NE(b.timeline, nullptr);
    EXPECT_EQ(b.timeline->sample_count, 6u);
    EXPECT_EQ(b.timeline->chunk_list.entry_count, 2u);
    EXPECT_EQ(info_of(b.timeline, 1).prop.ra_flags, 1u);
    EXPECT_EQ(info_of(b.timeline, 2).prop.ra_flags, 0u);
    EXPECT_EQ(info_of(b.timeline, 4).prop.ra_flags, 0u);
    // Numbers and times run on from one fragment to the next: the third sample of the second
    // fragment is number 6 and decodes at 5 * 40 = 200.
    EXPECT_EQ(info_of(b.timeline, 6).dts, 200u);
    EXPECT_EQ(info_of(b.timeline, 6).length, 3u);
    EXPECT_EQ(info_of(b.timeline, 6).prop.post_roll.identifier, 6u);
}

// The fragment random-access table marks a listed sample (or, without entries, every sample)
// as a sync sample only where the sample's own flags do not say non-sync: writers list every
// fragment's first sample, key picture or not.
TEST(TimelineBuild, RandomAccessTableKeepsSamplesFlaggedNonSync)
{
    // The value `depends` says that the sample depends on others but lacks the non-sync bit
    // 0x00010000 that `non_sync` has. That makes it the one kind of sample here that the table can
    // turn into a sync sample.
    const uint32_t sync = 0x02000000, non_sync = 0x01010000, depends = 0x01000000;
    bytes mvex = box("mvex", full("trex", 0, 0, bytes_builder().u32(1).u32(1).u32(40).u32(3)
                                                     .u32(non_sync).b));
    // Flags of each of four samples in the run's rows, or the traf's default for all but a
    // first sample that is sync, as ffmpeg writes them.
    auto moof = [&](bool rows) {
        bytes_builder run;
        run.u32(4);
        if (rows)
            for (uint32_t f : {sync, non_sync, depends, non_sync})
                run.u32(f);
        else
            run.u32(sync);
        bytes tfhd = rows ? full("tfhd", 0, 0x020000, bytes_builder().u32(1).b)
                          : full("tfhd", 0, 0x020020, bytes_builder().u32(1).u32(non_sync).b);
        return box("moof", cat({full("mfhd", 0, 0, bytes_builder().u32(1).b),
                                box("traf", cat({tfhd, full("trun", 0, rows ? 0x000400 : 0x000004,
                                                            run.b)}))}));
    };
    bytes empty_tables = cat({stsd({visual_entry()}), full("stts", 0, 0, bytes_builder().u32(0).b),
                              stsc({}), stsz(0, 0), numbers("stco", {})});
    // The moof follows 'ftyp' and 'moov'.
    const uint32_t moof_pos = (uint32_t)movie(empty_tables, "iso6", "vide", mvex).size() - 264;
    auto mfra = [&](std::initializer_list<uint32_t> listed) {
        bytes_builder t;
        // The 0 after the track number sets the widths of the three numbers that end each entry to
        // one byte, so they must be written with u8.
        t.u32(1).u32(0).u32((uint32_t)listed.size());
        for (uint32_t l : listed)
            t.u32(40 * (l - 1)).u32(moof_pos).u8(1).u8(1).u8(l);
        return box("mfra", full("tfra", 0, 0, t.b));
    };
    struct case_t {
        const char *name;
        bool rows;
        bytes index;
        // In row mode sample 3 has the `depends` flags: 0 without a table, 1 once it is listed or
        // the table has no entries. Samples 2 and 4 are flagged non-sync and stay 0 throughout.
        std::array<uint32_t, 4> ra_flags;
    } cases[] = {
        {"no table", true, {}, {1, 0, 0, 0}},
        {"samples 1 to 3 listed", true, mfra({1, 2, 3}), {1, 0, 1, 0}},
        {"a table without entries", true, mfra({}), {1, 0, 1, 0}},
        {"every sample listed, traf default non-sync", false, mfra({1, 2, 3, 4}), {1, 0, 0, 0}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        built b(movie(empty_tables, "iso6", "vide", mvex, cat({moof(c.rows), c.index})));
        ASSERT_EQ(b.result, 0);
        ASSERT_NE(b.timeline, nullptr);
        ASSERT_EQ(b.timeline->sample_count, 4u);
        for (uint32_t n = 1; n <= 4; n++)
            EXPECT_EQ(info_of(b.timeline, n).prop.ra_flags, c.ra_flags[n - 1]) << n;
        uint32_t rap = 0;
        ASSERT_EQ(isom_timeline_find_rap(b.timeline, 4, &rap), 0);
        // Sample 4 is never a sync sample, so the search goes back to 3 where the table marked it,
        // otherwise to 1.
        EXPECT_EQ(rap, c.ra_flags[2] ? 3u : 1u);
    }
}

} // namespace
