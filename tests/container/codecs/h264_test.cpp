// H.264 parser and avcC record: the edge cases of the syntax, and hostile units of a few bytes.
#include "container/codecs/codec_specific.h"
#include "container/codecs/h264.h"
#include "container/core/box/box_types.h"
#include "nal_bits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using nal_bits::writer;
using bytes = std::vector<uint8_t>;

// The values written by sps_payload. The defaults make a valid High profile SPS of 11 by 8
// macroblocks, 176x128, so a test changes only the field it is about. Many fields are 64 bits wide
// so that they can hold values the syntax forbids.
struct sps_fields {
    int profile = 100, constraint = 0, level = 30, id = 0;
    uint64_t chroma = 1, luma8 = 0, chroma8 = 0;
    bool scaling = false;
    int64_t first_delta_scale = 0;
    // With these defaults frame_num takes 0 + 4 = 4 bits and the order count lsb 2 + 4 = 6 bits.
    // slice_payload writes exactly those widths, so changing either default breaks every slice
    // built with it.
    uint64_t log2_frame_num_minus4 = 0, poc_type = 0, log2_lsb_minus4 = 2;
    uint64_t poc_cycle = 0;
    uint64_t max_ref = 4, w_mbs_minus1 = 10, h_map_minus1 = 7;
    int frame_mbs_only = 1;
    bool crop = false;
    uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    bool vui = false;
    // A negative value leaves the aspect ratio out of the VUI.
    int aspect_idc = -1;
    bool timing = false;
    bool hrd = false;
    uint64_t cpb_cnt_minus1 = 0;
    int stop_bit = 1;
};

// An SPS payload (after the header byte).
bytes sps_payload(const sps_fields &f)
{
    // Fields are written in the order of the SPS syntax, and each condition mirrors the one the
    // parser must take. A field written under the wrong condition would shift all bits after it.
    writer w;
    w.u(8, f.profile).u(8, f.constraint).u(8, f.level).ue(f.id);
    // Only these profiles code the chroma format, the bit depths and the scaling lists here. For
    // others, such as 77 and 66, f.chroma and the depths are ignored.
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244) {
        w.ue(f.chroma);
        if (f.chroma == 3)
            w.u(1, 0);
        w.ue(f.luma8).ue(f.chroma8).u(1, 0).u(1, f.scaling);
        if (f.scaling) {
            // Marks the first 4x4 list as present and writes its 16 deltas, the chosen one and 15
            // zeros. The seven flags after it leave the other lists out, making the 8 flags that
            // formats other than 4:4:4 have.
            w.u(1, 1).se(f.first_delta_scale);
            for (int i = 1; i < 16; i++)
                w.se(0);
            for (int i = 1; i < 8; i++)
                w.u(1, 0);
        }
    }
    w.ue(f.log2_frame_num_minus4).ue(f.poc_type);
    if (f.poc_type == 0)
        w.ue(f.log2_lsb_minus4);
    else if (f.poc_type == 1) {
        w.u(1, 0).se(0).se(0).ue(f.poc_cycle);
        // The cap keeps the payload small for huge counts, yet lies above the limit of 255, so a
        // count of 256 is refused for its value and not for lack of data.
        for (uint64_t i = 0; i < f.poc_cycle && i < 300; i++)
            w.se(1);
    }
    w.ue(f.max_ref).u(1, 0).ue(f.w_mbs_minus1).ue(f.h_map_minus1).u(1, f.frame_mbs_only);
    if (!f.frame_mbs_only)
        w.u(1, 0);
    w.u(1, 1).u(1, f.crop);
    if (f.crop)
        w.ue(f.crop_left).ue(f.crop_right).ue(f.crop_top).ue(f.crop_bottom);
    w.u(1, f.vui);
    if (f.vui) {
        // Presence flag first, then the value. Aspect ratio 255 would need an explicit width and
        // height after it, which are not written here.
        w.u(1, f.aspect_idc >= 0);
        if (f.aspect_idc >= 0)
            w.u(8, f.aspect_idc);
        // Overscan, video signal type and chroma location are left out; the fourth flag announces
        // the timing fields.
        w.u(1, 0).u(1, 0).u(1, 0).u(1, f.timing);
        if (f.timing)
            w.u(32, 1001).u(32, 60000).u(1, 1);
        w.u(1, f.hrd);
        if (f.hrd) {
            // One NAL HRD: the schedule count, two scales, then an entry per schedule. The loop's
            // cap of 40 leaves room for the 33 entries of the refused case.
            w.ue(f.cpb_cnt_minus1).u(4, 0).u(4, 0);
            for (uint64_t i = 0; i <= f.cpb_cnt_minus1 && i < 40; i++)
                w.ue(0).ue(0).u(1, 0);
            w.u(5, 23).u(5, 15).u(5, 4).u(5, 24);
        }
        // No VCL HRD. The low-delay flag that comes next is coded only when at least one HRD is
        // present.
        w.u(1, 0);
        if (f.hrd)
            w.u(1, 0);
        // pic_struct_present_flag is written as 0, so a test that wants pic_struct read must set
        // the flag in the active SPS itself.
        w.u(1, 0).u(1, 0);
    }
    if (f.stop_bit)
        w.trailing();
    else
        w.u(1, 0).u(7, 0x40);
    return w.payload();
}

struct pps_fields {
    uint64_t id = 0, sps_id = 0, groups_minus1 = 0, map_type = 0, map_units_minus1 = 0;
    int bottom_field_pic_order = 0;
    int redundant = 0;
    bool extension = false;
};

bytes pps_payload(const pps_fields &f)
{
    writer w;
    // The 1 after the two ids is entropy_coding_mode_flag, so these sets use CABAC.
    w.ue(f.id).ue(f.sps_id).u(1, 1).u(1, f.bottom_field_pic_order).ue(f.groups_minus1);
    if (f.groups_minus1) {
        w.ue(f.map_type);
        // Of the slice group map types only 6 has its fields written. The others end after the
        // type, which is enough for type 7, refused for its number alone.
        if (f.map_type == 6) {
            w.ue(f.map_units_minus1);
            // Each id takes Ceil(Log2(number of groups)) bits: two groups give 1 bit, so 88 map
            // units add 88 bits.
            for (uint64_t i = 0; i <= f.map_units_minus1 && i < 200; i++)
                w.u((int)ceil_log2(f.groups_minus1 + 1), 0);
        }
    }
    w.ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, f.redundant);
    // The extension is a transform_8x8_mode_flag of 1, no scaling matrix, and a second chroma
    // offset of 0. The parser can tell that it is there only by finding data before the trailing
    // bits.
    if (f.extension)
        w.u(1, 1).u(1, 0).se(0);
    return w.trailing().payload();
}

// Owns a parse state and shortens the parser calls, which return the parser's own codes. Results
// stay in `s`, so consecutive calls build on each other: a slice needs the PPS and SPS parsed
// before it.
struct state_guard {
    h264_parse_state_t s;
    state_guard() { EXPECT_EQ(h264_parse_state_init(&s), 0); }
    ~state_guard() { h264_parse_state_cleanup(&s); }
    int sps(const bytes &p) { return h264_parse_sps(&s, s.rbsp, p.data(), (uint32_t)p.size()); }
    int pps(const bytes &p) { return h264_parse_pps(&s, s.rbsp, p.data(), (uint32_t)p.size()); }
    int slice(int nal_unit_type, int nal_ref_idc, const bytes &p)
    {
        // Payloads carry no header byte, so the header the parser wants is filled in by hand, with
        // the one-byte length of a plain H.264 unit.
        h264_nalu_header_t h = {};
        h.nal_unit_type = nal_unit_type;
        h.nal_ref_idc = nal_ref_idc;
        h.length = 1;
        return h264_parse_slice(&s, &h, s.rbsp, p.data(), (uint32_t)p.size());
    }
    int sei(const bytes &p) { return h264_parse_sei(s.bits, &s.active_sps, &s.sei, s.rbsp, p.data(), (uint32_t)p.size()); }
};

// A state holding a plain SPS (id 0) and PPS (id 0).
void prime(state_guard &g, sps_fields sps = {}, pps_fields pps = {})
{
    // The SPS goes first, since the PPS refers to it and a slice group map is checked against its
    // picture size.
    ASSERT_EQ(g.sps(sps_payload(sps)), 0);
    ASSERT_EQ(g.pps(pps_payload(pps)), 0);
}

// A slice header of type `slice_type` for the primed state (4 bits of frame_num, 6 of lsb).
bytes slice_payload(uint64_t slice_type, bool idr, uint64_t frame_num, uint64_t lsb,
                    const std::function<void(writer &)> &rest = nullptr)
{
    writer w;
    // first_mb_in_slice 0, the type, PPS 0, then frame_num in 4 bits. These widths match the
    // default SPS; a test that primes a state with another log2 value cannot use this helper
    // unchanged.
    w.ue(0).ue(slice_type).ue(0).u(4, frame_num);
    if (idr)
        w.ue(0);
    w.u(6, lsb);
    // `rest` writes what follows the order count: reference counts, list modification and marking,
    // according to the slice type.
    if (rest)
        rest(w);
    return w.trailing().payload();
}

TEST(H264Search, StartCodesHeadersAndTrailingZeros)
{
    // 0x67 is nal_ref_idc 3 and type 7, an SPS. Its four bytes run up to the next start code,
    // which gives the expected length of 4.
    bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 1, 0x68, 0xCE};
    velmor_bs_t *bs = velmor_bs_create();
    ASSERT_EQ(velmor_bs_import(bs, stream.data(), (uint32_t)stream.size()), 0);
    h264_nalu_header_t h;
    // Starting from 9 shows that the call writes both outputs, including a zero.
    uint64_t sc = 9, zeros = 9;
    EXPECT_EQ(h264_find_next_nal_unit(bs, &h, &sc, &zeros), 4);
    EXPECT_EQ(sc, 4u);
    EXPECT_EQ(zeros, 0u);
    EXPECT_EQ(h.nal_unit_type, 7u);
    EXPECT_EQ(h.nal_ref_idc, 3u);
    // The search only looks ahead: the whole stream is still there to be read afterwards.
    EXPECT_EQ(velmor_bs_remaining(bs), stream.size());
    velmor_bs_destroy(bs);

    // Three zero bytes before the next three-byte start code: two of them trail the unit.
    stream = {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 0, 1, 0x41};
    bs = velmor_bs_create();
    ASSERT_EQ(velmor_bs_import(bs, stream.data(), (uint32_t)stream.size()), 0);
    EXPECT_EQ(h264_find_next_nal_unit(bs, &h, &sc, &zeros), 2);
    EXPECT_EQ(sc, 3u);
    // Five zeros stand between 0x9A and the 1. The last three belong to a four-byte start code, so
    // two are counted as trailing, and the unit itself is just 0x41 0x9A.
    EXPECT_EQ(zeros, 2u);
    velmor_bs_destroy(bs);
}

TEST(H264Search, RefusedHeaders)
{
    // Each stream differs from a valid one in one respect. An SPS is accepted only after a
    // four-byte start code, while an end of sequence unit may follow a three-byte one; its length
    // is 2 because the last zero trails the unit. 0x46 is type 6 with nal_ref_idc 2, and 0x74 is
    // type 20.
    struct {
        const char *name;
        bytes stream;
        int64_t expected;
    } cases[] = {
        {"SPS after a three-byte start code", {0, 0, 1, 0x67, 0x42, 0x00}, -1},
        {"end of sequence after a three-byte start code", {0, 0, 1, 0x0A, 0x80, 0x00}, 2},
        {"IDR without nal_ref_idc", {0, 0, 0, 1, 0x05, 0x88, 0x84}, -1},
        {"SEI with nal_ref_idc 2", {0, 0, 0, 1, 0x46, 0x05, 0x80}, -1},
        {"type 20", {0, 0, 0, 1, 0x74, 0x00, 0x00}, -1},
        {"forbidden bit", {0, 0, 0, 1, 0xE1, 0x00, 0x00}, -1},
        {"start code alone", {0, 0, 1}, -1},
        {"no start code", {0, 1, 0x67, 0x42}, -1},
    };
    for (auto &c : cases) {
        velmor_bs_t *bs = velmor_bs_create();
        ASSERT_EQ(velmor_bs_import(bs, c.stream.data(), (uint32_t)c.stream.size()), 0);
        h264_nalu_header_t h;
        uint64_t sc, zeros;
        EXPECT_EQ(h264_find_next_nal_unit(bs, &h, &sc, &zeros), c.expected) << c.name;
        if (c.expected < 0) {
            // A refused header comes back marked invalid: the forbidden bit is set and the lengths
            // are zero. The variables are not initialised above, so these values must come from
            // the call.
            EXPECT_EQ(h.forbidden_zero_bit, 1u) << c.name;
            EXPECT_EQ(h.length, 0u) << c.name;
            EXPECT_EQ(sc, 0u) << c.name;
        }
        velmor_bs_destroy(bs);
    }
}

TEST(H264Sps, PictureSizeCroppingAndVui)
{
    state_guard g;
    sps_fields hd;
    // 120 macroblocks give 1920 samples and 68 give 1088. In 4:2:0 frames a vertical crop unit is
    // 2 lines, so crop_bottom 4 removes 8 and leaves 1080.
    hd.w_mbs_minus1 = 119;
    hd.h_map_minus1 = 67;
    hd.crop = true;
    hd.crop_bottom = 4;
    ASSERT_EQ(g.sps(sps_payload(hd)), 0);
    EXPECT_EQ(g.s.active_sps.cropped_width, 1920u);
    EXPECT_EQ(g.s.active_sps.cropped_height, 1080u);
    EXPECT_EQ(g.s.active_sps.PicSizeInMapUnits, 120u * 68u);
    EXPECT_EQ(g.s.active_sps.num_units_in_tick, 1u);
    EXPECT_EQ(g.s.active_sps.time_scale, 50u);

    // With field coding allowed, a map unit covers two macroblock rows: 34 * 2 * 16 = 1088. The
    // crop unit doubles to 4 lines, so the same crop_bottom of 4 now removes 16 and leaves 1072.
    hd.frame_mbs_only = 0;
    hd.h_map_minus1 = 33;
    ASSERT_EQ(g.sps(sps_payload(hd)), 0);
    EXPECT_EQ(g.s.active_sps.cropped_height, 1072u);

    sps_fields main;
    main.profile = 77;
    main.id = 3;
    main.vui = true;
    // Pairs of aspect_ratio_idc and the expected sample aspect ratio: 14 is 4:3 and 16 is 2:1. A
    // number the table does not define, such as 200, gives 0:0 and is no error.
    for (auto [idc, w, h] : {std::tuple{1, 1, 1}, {14, 4, 3}, {16, 2, 1}, {200, 0, 0}}) {
        main.aspect_idc = idc;
        ASSERT_EQ(g.sps(sps_payload(main)), 0);
        // Profile 77 does not code the chroma format, so 4:2:0 has to be inferred.
        EXPECT_EQ(g.s.active_sps.chroma_format_idc, 1u);
        EXPECT_EQ(g.s.active_sps.sar_width, w) << idc;
        EXPECT_EQ(g.s.active_sps.sar_height, h) << idc;
        EXPECT_EQ(g.s.active_sps.time_scale, 50u);
    }
    main.timing = true;
    ASSERT_EQ(g.sps(sps_payload(main)), 0);
    EXPECT_EQ(g.s.active_sps.num_units_in_tick, 1001u);
    EXPECT_EQ(g.s.active_sps.time_scale, 60000u);
    EXPECT_EQ(g.s.active_sps.fixed_frame_rate_flag, 1u);
    // Ids 0 and 3 were each parsed several times; a repeated id updates its entry instead of
    // adding one.
    EXPECT_EQ(g.s.sps_list.entry_count, 2u);
}

TEST(H264Pps, TrailingBitsDecideTheExtension)
{
    state_guard g;
    ASSERT_EQ(g.sps(sps_payload({})), 0);
    bytes plain = pps_payload({});
    ASSERT_EQ(g.pps(plain), 0);
    EXPECT_EQ(g.s.active_pps.present, 1u);
    // The same set with one byte of 0 after its trailing bits: the extension is read.
    bytes longer = plain;
    // x & -x isolates the lowest set bit, which is the stop bit. Here the last byte is 0x80, so it
    // becomes 0. With another zero byte added there is no stop bit left to find, the parser takes
    // the rest as an extension, and that runs off the data.
    longer.back() &= (uint8_t)~(longer.back() & -longer.back()); // clear the stop bit
    longer.push_back(0x00);
    EXPECT_LT(g.pps(longer), 0);
    // A failed parse leaves unread bits behind, which would be taken as the start of the next
    // unit.
    velmor_bitstream_align_read(g.s.bits);
    pps_fields ext;
    ext.extension = true;
    EXPECT_EQ(g.pps(pps_payload(ext)), 0);
    // The lookups behave differently: an SPS id above 31 gives null, while a valid PPS id not seen
    // so far gives a new entry with its id filled in and `present` still 0. Callers therefore have
    // to check `present`, not just the pointer.
    EXPECT_EQ(h264_get_sps(&g.s.sps_list, 32), nullptr);
    h264_pps_t *fresh = h264_get_pps(&g.s.pps_list, 200);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->present, 0u);
    EXPECT_EQ(fresh->pic_parameter_set_id, 200u);
}

// Both functions take the payload without the header byte. The largest allowed ids, 31 and 255,
// pass; one more is refused with -3, which for the PPS also keeps 256 from being cut to 0 in the
// 8-bit result.
TEST(H264Ids, ReadFromTheFirstBytesOnly)
{
    uint8_t id = 99;
    sps_fields f;
    f.id = 31;
    bytes sps = sps_payload(f);
    EXPECT_EQ(h264_get_sps_id(sps.data(), (uint32_t)sps.size(), &id), 0);
    EXPECT_EQ(id, 31u);
    f.id = 32;
    sps = sps_payload(f);
    EXPECT_EQ(h264_get_sps_id(sps.data(), (uint32_t)sps.size(), &id), -3);
    pps_fields p;
    p.id = 255;
    bytes pps = pps_payload(p);
    EXPECT_EQ(h264_get_pps_id(pps.data(), (uint32_t)pps.size(), &id), 0);
    EXPECT_EQ(id, 255u);
    p.id = 256;
    pps = pps_payload(p);
    EXPECT_EQ(h264_get_pps_id(pps.data(), (uint32_t)pps.size(), &id), -3);
}

// Hostile units: each gives its error, and nothing is read or written out of bounds.
TEST(H264Hostile, UnitsGiveTheirErrors)
{
    // Starts from the valid defaults and changes only what the case is about, so the error can be
    // traced to that change.
    auto sps_with = [](std::function<void(sps_fields &)> change) {
        sps_fields f;
        change(f);
        return sps_payload(f);
    };
    auto pps_with = [](std::function<void(pps_fields &)> change) {
        pps_fields f;
        change(f);
        return pps_payload(f);
    };
    enum kind { SPS, PPS, SLICE_IDR, SLICE_P, SEI };
    // Codes used here: -3 for broken syntax or a value out of range, -4 for an empty unit, -5 for
    // an SEI holding only a message the parser does not handle. Limits follow from the 176x128
    // default: crop_left 88 * 2 = 176 leaves no width, crop_bottom 64 * 2 = 128 leaves no height,
    // and 11 * 8 = 88 map units make map_units_minus1 87 the last valid value.
    struct {
        const char *name;
        kind target;
        bytes payload;
        int expected;
    } cases[] = {
        {"SPS id 32", SPS, sps_with([](sps_fields &f) { f.id = 32; }), -3},
        {"SPS whose id runs past the data", SPS, {0x64, 0x00, 0x1E}, -3},
        {"SPS of one byte", SPS, {0x64}, -3},
        {"zero-length SPS", SPS, {}, -4},
        {"luma depth 15", SPS, sps_with([](sps_fields &f) { f.luma8 = 7; }), -3},
        {"chroma_format_idc 4", SPS, sps_with([](sps_fields &f) { f.chroma = 4; }), -3},
        {"scaling delta 128", SPS, sps_with([](sps_fields &f) { f.scaling = true; f.first_delta_scale = 128; }), -3},
        {"scaling delta -129", SPS, sps_with([](sps_fields &f) { f.scaling = true; f.first_delta_scale = -129; }), -3},
        {"log2_max_frame_num 17", SPS, sps_with([](sps_fields &f) { f.log2_frame_num_minus4 = 13; }), -3},
        {"log2_max_pic_order_cnt_lsb 17", SPS, sps_with([](sps_fields &f) { f.log2_lsb_minus4 = 13; }), -3},
        {"order-count type 3", SPS, sps_with([](sps_fields &f) { f.poc_type = 3; }), -3},
        {"256 frames in the order-count cycle", SPS, sps_with([](sps_fields &f) { f.poc_type = 1; f.poc_cycle = 256; }), -3},
        {"255 frames in the order-count cycle", SPS, sps_with([](sps_fields &f) { f.poc_type = 1; f.poc_cycle = 255; }), 0},
        {"crop wider than the picture", SPS, sps_with([](sps_fields &f) { f.crop = true; f.crop_left = 88; }), -3},
        {"crop of the whole height", SPS, sps_with([](sps_fields &f) { f.crop = true; f.crop_bottom = 64; }), -3},
        {"65536 macroblocks wide", SPS, sps_with([](sps_fields &f) { f.w_mbs_minus1 = 65535; }), -3},
        {"32 HRD schedules", SPS, sps_with([](sps_fields &f) { f.vui = f.hrd = true; f.cpb_cnt_minus1 = 32; }), -3},
        {"stop bit 0", SPS, sps_with([](sps_fields &f) { f.stop_bit = 0; }), -3},
        {"PPS id 256", PPS, pps_with([](pps_fields &f) { f.id = 256; }), -3},
        {"PPS naming SPS 32", PPS, pps_with([](pps_fields &f) { f.sps_id = 32; }), -3},
        {"eight slice groups and one more", PPS, pps_with([](pps_fields &f) { f.groups_minus1 = 8; }), -3},
        {"slice group map type 7", PPS, pps_with([](pps_fields &f) { f.groups_minus1 = 1; f.map_type = 7; }), -3},
        {"slice group ids beyond the picture", PPS, pps_with([](pps_fields &f) { f.groups_minus1 = 1; f.map_type = 6; f.map_units_minus1 = 88; }), -3},
        {"slice group ids for the picture", PPS, pps_with([](pps_fields &f) { f.groups_minus1 = 1; f.map_type = 6; f.map_units_minus1 = 87; }), 0},
        {"PPS of one byte", PPS, {0x80}, -3},
        {"zero-length PPS", PPS, {}, -4},
        {"slice type 10", SLICE_P, slice_payload(10, false, 1, 2), -3},
        {"PPS id 256 in a slice", SLICE_P, writer().ue(0).ue(0).ue(256).trailing().payload(), -3},
        {"IDR with frame_num 1", SLICE_IDR, slice_payload(7, true, 1, 0), -3},
        {"P slice in an IDR", SLICE_IDR, slice_payload(5, true, 0, 0), -3},
        {"33 active references", SLICE_P, slice_payload(0, false, 1, 2, [](writer &w) { w.u(1, 1).ue(32); }), -3},
        {"list modification that runs off the data", SLICE_P, slice_payload(0, false, 1, 2, [](writer &w) { w.u(1, 0).u(1, 1).ue(0).ue(1); }), -3},
        {"marking that runs off the data", SLICE_P, slice_payload(0, false, 1, 2, [](writer &w) { w.u(1, 0).u(1, 0).u(1, 1).ue(1); }), -3},
        {"marking command 7", SLICE_P, slice_payload(0, false, 1, 2, [](writer &w) { w.u(1, 0).u(1, 0).u(1, 1).ue(7); }), -3},
        {"zero-length slice", SLICE_P, {}, -4},
        {"SEI sizes past the data", SEI, {0x05, 0x10, 0x01, 0x02}, -3},
        {"SEI sizes past the data, stop bit last", SEI, {0x05, 0x10, 0x01, 0x80}, 0},
        {"SEI filler", SEI, {0x03, 0x01, 0xFF, 0x80}, -5},
        {"SEI of 0xFF bytes only", SEI, bytes(40, 0xFF), -3},
        {"zero-length SEI", SEI, {}, -4},
    };
    for (auto &c : cases) {
        // A fresh state for each case, since a refused unit leaves bits in the reader that would
        // disturb the next one.
        state_guard g;
        prime(g);
        int r = 0;
        switch (c.target) {
        case SPS: r = g.sps(c.payload); break;
        case PPS: r = g.pps(c.payload); break;
        case SLICE_IDR: r = g.slice(5, 3, c.payload); break;
        // nal_ref_idc is not 0, because only reference slices carry the marking commands that some
        // cases break.
        case SLICE_P: r = g.slice(1, 2, c.payload); break;
        case SEI: r = g.sei(c.payload); break;
        }
        EXPECT_EQ(r, c.expected) << c.name;
    }
}

TEST(H264Slice, HeaderFieldsAndPartitions)
{
    state_guard g;
    prime(g);
    ASSERT_EQ(g.slice(5, 3, slice_payload(7, true, 0, 0)), 0);
    EXPECT_EQ(g.s.slice.slice_type, H264_SLICE_TYPE_I);
    EXPECT_EQ(g.s.slice.IdrPicFlag, 1u);
    // After the lsb come: no override of the reference counts, no list modification, then adaptive
    // marking with command 5 and the closing 0. Type 5 is stored as P (5 % 5 = 0).
    ASSERT_EQ(g.slice(1, 2, slice_payload(5, false, 3, 9, [](writer &w) { w.u(1, 0).u(1, 0).u(1, 1).ue(5).ue(0); })), 0);
    EXPECT_EQ(g.s.slice.slice_type, H264_SLICE_TYPE_P);
    EXPECT_EQ(g.s.slice.frame_num, 3u);
    EXPECT_EQ(g.s.slice.pic_order_cnt_lsb, 9);
    EXPECT_EQ(g.s.slice.has_mmco5, 1u);

    // max_num_ref_frames 0: only I and SI slices.
    state_guard intra;
    sps_fields no_refs;
    no_refs.max_ref = 0;
    prime(intra, no_refs);
    EXPECT_EQ(intra.slice(1, 2, slice_payload(0, false, 1, 2)), -3);
    velmor_bitstream_align_read(intra.s.bits); // a failed parse leaves its unit behind
    EXPECT_EQ(intra.slice(1, 2, slice_payload(2, false, 1, 2, [](writer &w) { w.u(1, 0); })), 0);
}

TEST(H264Sei, PictureTimingAndRecoveryPoint)
{
    state_guard g;
    sps_fields f;
    f.vui = true;
    prime(g, f);
    // Set by hand because sps_payload writes this flag as 0. Without it the parser would not look
    // for pic_struct in the timing message.
    g.s.active_sps.pic_struct_present_flag = 1;
    // recovery_point: recovery_frame_cnt 3, exact 0, broken 1, changing 0; then the stop byte.
    bytes recovery = writer().byte(6).byte(2).ue(3).u(1, 0).u(1, 1).u(2, 0).u(7, 0).trailing().payload();
    ASSERT_EQ(g.sei(recovery), 0);
    EXPECT_EQ(g.s.sei.recovery_point.present, 1u);
    EXPECT_EQ(g.s.sei.recovery_point.recovery_frame_cnt, 3u);
    EXPECT_EQ(g.s.sei.recovery_point.broken_link_flag, 1u);
    // Two messages: a pic_timing with pic_struct 5, then a recovery point.
    bytes both = writer().byte(1).byte(1).u(4, 5).u(4, 0).byte(6).byte(1).ue(0).u(1, 0).u(1, 0).u(2, 0).u(3, 0).trailing().payload();
    ASSERT_EQ(g.sei(both), 0);
    EXPECT_EQ(g.s.sei.pic_timing.present, 1u);
    EXPECT_EQ(g.s.sei.pic_timing.pic_struct, 5u);
    // The earlier unit had set broken_link_flag to 1, so a 0 shows that a new recovery point
    // replaces the old values.
    EXPECT_EQ(g.s.sei.recovery_point.broken_link_flag, 0u);

    // A payload longer than what its parser reads: the next message starts after its size.
    bytes padded = writer().byte(6).byte(3).ue(0).u(1, 0).u(1, 1).u(2, 0).u(3, 0).byte(0xFF).byte(0x01)
                       .byte(1).byte(1).u(4, 7).u(4, 0).trailing().payload();
    ASSERT_EQ(g.sei(padded), 0);
    EXPECT_EQ(g.s.sei.pic_timing.pic_struct, 7u);
    EXPECT_EQ(g.s.sei.recovery_point.broken_link_flag, 1u);
    // Parsed again so that the state holds pic_struct 5 and a recovery point for the picture
    // below.
    ASSERT_EQ(g.sei(both), 0);

    h264_picture_info_t picture = {};
    picture.type = H264_PICTURE_TYPE_NONE;
    ASSERT_EQ(g.slice(1, 2, slice_payload(2, false, 1, 2, [](writer &w) { w.u(1, 0); })), 0);
    h264_set_picture_info(&g.s, &picture, &g.s.slice, &g.s.sei);
    // pic_struct 5 lasts three fields. The slice is not an IDR, so it is the recovery point that
    // makes the picture random accessible.
    EXPECT_EQ(picture.delta, 3u);
    EXPECT_EQ(picture.random_accessible, 1u);
    EXPECT_EQ(picture.type, (uint32_t)H264_PICTURE_TYPE_I);
    EXPECT_EQ(picture.independent, 1u);
    // h264_set_picture_info uses the messages up: it clears the `present` flags so that they apply
    // to one picture only.
    EXPECT_EQ(g.s.sei.pic_timing.present, 0u);
    EXPECT_EQ(g.s.sei.recovery_point.present, 0u);
}

TEST(H264Picture, DurationsByPicStruct)
{
    state_guard g;
    prime(g);
    ASSERT_EQ(g.slice(1, 2, slice_payload(0, false, 1, 2, [](writer &w) { w.u(1, 0).u(1, 0).u(1, 0); })), 0);
    // Durations in fields by pic_struct. Value 9 is outside the defined range and falls back to 2,
    // the length of a frame.
    uint8_t expected[10] = {2, 1, 1, 2, 2, 3, 3, 4, 6, 2};
    for (int ps = 0; ps < 10; ps++) {
        // Built anew in each round, because the call below clears pic_timing.present.
        h264_sei_t sei = {};
        sei.pic_timing.present = 1;
        sei.pic_timing.pic_struct = (uint8_t)ps;
        h264_picture_info_t picture = {};
        picture.type = H264_PICTURE_TYPE_NONE;
        h264_set_picture_info(&g.s, &picture, &g.s.slice, &sei);
        EXPECT_EQ(picture.delta, expected[ps]) << ps;
    }
    h264_sei_t none = {};
    // Without a timing message the duration depends on the slice: a field lasts 1, so the copy
    // only needs field_pic_flag changed.
    h264_slice_info_t field = g.s.slice;
    field.field_pic_flag = 1;
    h264_picture_info_t picture = {};
    picture.type = H264_PICTURE_TYPE_NONE;
    h264_set_picture_info(&g.s, &picture, &field, &none);
    EXPECT_EQ(picture.delta, 1u);
}

TEST(H264Picture, TypesFoldSliceKinds)
{
    struct {
        std::vector<uint8_t> kinds;
        uint32_t type;
    } cases[] = {
        {{H264_SLICE_TYPE_I, H264_SLICE_TYPE_P, H264_SLICE_TYPE_B}, H264_PICTURE_TYPE_I_P_B},
        {{H264_SLICE_TYPE_I, H264_SLICE_TYPE_SI}, H264_PICTURE_TYPE_I_SI},
        {{H264_SLICE_TYPE_SI, H264_SLICE_TYPE_SP}, H264_PICTURE_TYPE_SI_SP},
        {{H264_SLICE_TYPE_SI, H264_SLICE_TYPE_I}, H264_PICTURE_TYPE_I_SI},
        {{H264_SLICE_TYPE_SI, H264_SLICE_TYPE_SI}, H264_PICTURE_TYPE_SI},
        {{H264_SLICE_TYPE_P, H264_SLICE_TYPE_SP}, H264_PICTURE_TYPE_I_SI_P_SP},
        {{H264_SLICE_TYPE_SP, H264_SLICE_TYPE_B}, H264_PICTURE_TYPE_I_SI_P_SP_B},
    };
    for (auto &c : cases) {
        h264_picture_info_t picture = {};
        // Folding has to start from NONE, the value that stands for no slice seen so far.
        picture.type = H264_PICTURE_TYPE_NONE;
        for (uint8_t k : c.kinds) {
            h264_slice_info_t slice = {};
            slice.slice_type = k;
            h264_update_picture_type(&picture, &slice);
        }
        EXPECT_EQ(picture.type, c.type);
    }
}

TEST(H264OrderCount, TypesZeroAndTwo)
{
    state_guard g;
    sps_fields type0;
    type0.log2_lsb_minus4 = 0; // MaxPicOrderCntLsb 16
    prime(g, type0);
    h264_picture_info_t prev = {}, pic = {};
    prev.ref_pic_PicOrderCntMsb = 0;
    // The lsb falls from 14 to 2, a drop of 12, which is at least half of 16. This counts as a
    // wrap, so the high part grows by 16 and the order count is 16 + 2 = 18.
    prev.ref_pic_PicOrderCntLsb = 14;
    pic.pic_order_cnt_lsb = 2;
    ASSERT_EQ(h264_compute_poc(&g.s, &pic, &prev), 0);
    EXPECT_EQ(pic.PicOrderCnt, 18);
    EXPECT_EQ(pic.ref_pic_PicOrderCntMsb, 16);
    // An order count beyond 32 bits is refused and leaves the picture as it was.
    prev.ref_pic_PicOrderCntMsb = INT32_MAX - 10;
    h264_picture_info_t before = pic;
    EXPECT_EQ(h264_compute_poc(&g.s, &pic, &prev), -3);
    EXPECT_EQ(memcmp(&before, &pic, sizeof(pic)), 0);

    state_guard g2;
    sps_fields type2;
    type2.poc_type = 2;
    prime(g2, type2);
    h264_picture_info_t p2 = {}, q2 = {};
    q2.frame_num = 2;
    p2.frame_num = 3;
    ASSERT_EQ(h264_compute_poc(&g2.s, &p2, &q2), 0);
    // Type 2 derives the count from frame_num alone: 2 * 3 = 6. A picture not used for reference
    // gets one less, 5.
    EXPECT_EQ(p2.PicOrderCnt, 6);
    p2.disposable = 1;
    ASSERT_EQ(h264_compute_poc(&g2.s, &p2, &q2), 0);
    EXPECT_EQ(p2.PicOrderCnt, 5);
    // frame_num has 4 bits, so going from 15 to 0 is a wrap and adds 16 to the offset.
    q2.frame_num = 15;
    p2.frame_num = 0;
    p2.disposable = 0;
    ASSERT_EQ(h264_compute_poc(&g2.s, &p2, &q2), 0);
    EXPECT_EQ(p2.FrameNumOffset, 16);
}

// A whole SPS or PPS unit: header byte and payload.
bytes sps_unit(sps_fields f) { return nal_bits::unit({0x67}, sps_payload(f)); }
bytes pps_unit(pps_fields f) { return nal_bits::unit({0x68}, pps_payload(f)); }

// Owns an avcC record and its parameter set lists. `t` is the set type in every helper, 0 for SPS
// and 1 for PPS, and the units passed in are whole ones with their header byte.
struct params_guard {
    h264_specific_params_t p = {};
    // 3 stands for NAL lengths of four bytes. The builder refuses 2, so a record must have a valid
    // value here before build is called.
    params_guard() { p.lengthSizeMinusOne = 3; }
    ~params_guard() { h264_free_param_set_lists(&p); }
    int add(int t, const bytes &u) { return h264_append_param_set(&p, t, u.data(), (uint32_t)u.size()); }
    int check(int t, const bytes &u) { return h264_check_param_set_appendable(&p, t, u.data(), (uint32_t)u.size()); }
    std::vector<int> ids(int t)
    {
        std::vector<int> out;
        // Reads the ids back from the stored units in list order, so the result shows how the list
        // is sorted. The + 1 skips the header byte.
        for (velmor_entry_t *e = h264_get_param_set_list(&p, t)->head; e; e = e->next) {
            auto *ps = (param_set_entry_t *)e->data;
            uint8_t id;
            if (t == 0)
                h264_get_sps_id(ps->nalUnit + 1, ps->nalUnitLength - 1u, &id);
            else
                h264_get_pps_id(ps->nalUnit + 1, ps->nalUnitLength - 1u, &id);
            out.push_back(id);
        }
        return out;
    }
    bytes build()
    {
        uint32_t size = 0;
        uint8_t *data = h264_build_avcc_box(&p, &size);
        // A refused build returns null, which becomes an empty vector, so tests can check empty()
        // in place of a pointer.
        bytes out(data, data + (data ? size : 0));
        free(data);
        return out;
    }
};

TEST(Avcc, BuildsTheBoxByteByByte)
{
    params_guard g;
    g.p.AVCProfileIndication = 77;
    g.p.parameter_sets = h264_alloc_param_set_lists();
    // Filler bytes that are no valid sets. They go straight into the lists, since the append
    // function would have to parse them.
    bytes sps(10, 0x67), pps(4, 0x68);
    velmor_list_append(&g.p.parameter_sets->sps_list, param_set_entry_new(sps.data(), 10));
    velmor_list_append(&g.p.parameter_sets->pps_list, param_set_entry_new(pps.data(), 4));
    bytes box = g.build();
    // 8 bytes of box header, 6 fixed bytes, 2 + 10 for the SPS, 1 for the PPS count and 2 + 4 for
    // the PPS make 33.
    ASSERT_EQ(box.size(), 33u);
    EXPECT_EQ(box[3], 33);
    EXPECT_EQ(memcmp(&box[4], "avcC", 4), 0);
    // Byte 12 is six reserved ones with the length size 3; byte 13 is three reserved ones with an
    // SPS count of 1.
    EXPECT_EQ(box[12], 0xFF);
    EXPECT_EQ(box[13], 0xE1);
    g.p.AVCProfileIndication = 100;
    g.p.chroma_format = 1;
    box = g.build();
    ASSERT_EQ(box.size(), 37u);
    // Profile 100 adds four bytes: the chroma format 1 under six ones (0xFD), two depths of 0
    // under five ones (0xF8), and no SPS extensions.
    EXPECT_EQ(bytes(box.end() - 4, box.end()), (bytes{0xFD, 0xF8, 0xF8, 0x00}));
    g.p.lengthSizeMinusOne = 2;
    EXPECT_TRUE(g.build().empty());
    g.p.lengthSizeMinusOne = 3;
    for (int i = 1; i < 40; i++)
        velmor_list_append(&g.p.parameter_sets->sps_list, param_set_entry_new(sps.data(), 10));
    box = g.build();
    EXPECT_EQ(box[13], 0xFF);
    // There are 40 sets in the list, but the count has five bits, so only 31 are written. That is
    // 30 more than before, each with 2 + 10 bytes.
    EXPECT_EQ(box.size(), 37u + 30 * 12);
}

TEST(Avcc, ParsesBoxesAndRefusesBadOnes)
{
    params_guard built;
    ASSERT_EQ(built.add(0, sps_unit({})), 0);
    ASSERT_EQ(built.add(1, pps_unit({})), 0);
    bytes box = built.build();
    ASSERT_FALSE(box.empty());
    {
        params_guard parsed;
        ASSERT_EQ(h264_parse_avcc_bytes(&parsed.p, box.data(), (uint32_t)box.size()), 0);
        EXPECT_EQ(parsed.build(), box);
        EXPECT_EQ(parsed.p.AVCProfileIndication, 100u);
    }
    auto parse = [](bytes b) {
        params_guard p;
        return h264_parse_avcc_bytes(&p.p, b.data(), (uint32_t)b.size());
    };
    bytes version0 = box;
    // Byte 8, right after the box header, is the record's version, and only version 1 is accepted.
    version0[8] = 0;
    EXPECT_EQ(parse(version0), -3);
    EXPECT_EQ(parse(bytes(box.begin(), box.begin() + 14)), -3);
    bytes longer = box;
    // The stated box size no longer matches the number of bytes given; an extra byte is refused
    // like a cut-off box.
    longer.push_back(0);
    EXPECT_EQ(parse(longer), -3);
    // An SPS entry longer than the box.
    bytes overrun = box;
    // Bytes 14 and 15 hold the length of the first SPS. 0xF0 claims 240 bytes, more than the box
    // has, and this has its own code, -1.
    overrun[15] = 0xF0;
    EXPECT_EQ(parse(overrun), -1);
    // A 64-bit size: the record starts at 16.
    bytes large = {0, 0, 0, 1, 'a', 'v', 'c', 'C', 0, 0, 0, 0, 0, 0, 0, 0};
    large.insert(large.end(), box.begin() + 8, box.end());
    large[15] = (uint8_t)large.size();
    EXPECT_EQ(parse(large), 0);
    // Profile 66 ignores whatever follows the picture parameter sets.
    params_guard baseline;
    sps_fields f66;
    f66.profile = 66;
    ASSERT_EQ(baseline.add(0, sps_unit(f66)), 0);
    ASSERT_EQ(baseline.add(1, pps_unit({})), 0);
    bytes b66 = baseline.build();
    b66.insert(b66.end(), {1, 2, 3});
    // The size is brought up to date so that the extra bytes count as part of the box and are not
    // refused as surplus.
    b66[3] = (uint8_t)b66.size();
    EXPECT_EQ(parse(b66), 0);
}

TEST(Avcc, AppendabilityAndOrder)
{
    params_guard g;
    sps_fields f;
    // The answers are 1 for a set that can be added, 0 for one already held byte for byte, and
    // negative for one that does not fit. -2 covers other bytes under a known id, another profile
    // and a full list; -3 means another picture size.
    ASSERT_EQ(g.check(0, sps_unit(f)), 1);
    ASSERT_EQ(g.add(0, sps_unit(f)), 0);
    EXPECT_EQ(g.check(0, sps_unit(f)), 0);
    sps_fields other_bytes = f;
    other_bytes.level = 31;
    EXPECT_EQ(g.check(0, sps_unit(other_bytes)), -2);
    sps_fields other_profile = f;
    // A new id, so that the refusal comes from the profile and not from a clash of ids. The two
    // cases after it do the same.
    other_profile.id = 1;
    other_profile.profile = 77;
    EXPECT_EQ(g.check(0, sps_unit(other_profile)), -2);
    sps_fields other_size = f;
    other_size.id = 1;
    other_size.w_mbs_minus1 = 20;
    EXPECT_EQ(g.check(0, sps_unit(other_size)), -3);
    sps_fields same_size = f;
    same_size.id = 1;
    same_size.level = 40;
    EXPECT_EQ(g.check(0, sps_unit(same_size)), 1);
    EXPECT_EQ(g.add(0, sps_unit(f)), -4) << "the id is in use";
    // Ids 1 to 30 join id 0, making 31 sets, the most that the five-bit count can state. The next
    // one is refused although its id is free.
    for (int id = 1; id < 31; id++) {
        sps_fields more = f;
        more.id = id;
        ASSERT_EQ(g.add(0, sps_unit(more)), 0);
    }
    sps_fields last = f;
    last.id = 31;
    EXPECT_EQ(g.check(0, sps_unit(last)), -2);
    EXPECT_EQ(g.p.AVCLevelIndication, 30u);

    params_guard order;
    // Added out of order on purpose: the lists are kept sorted by id, not by arrival.
    for (int id : {2, 0, 1}) {
        sps_fields s = f;
        s.id = id;
        ASSERT_EQ(order.add(0, sps_unit(s)), 0);
    }
    EXPECT_EQ(order.ids(0), (std::vector<int>{0, 1, 2}));
    for (int id : {7, 3, 5}) {
        pps_fields p;
        p.id = id;
        ASSERT_EQ(order.add(1, pps_unit(p)), 0);
    }
    EXPECT_EQ(order.ids(1), (std::vector<int>{3, 5, 7}));
    pps_fields p3;
    p3.id = 3;
    // Changes one flag under an id already held, so the bytes differ and the set conflicts.
    p3.redundant = 1;
    EXPECT_EQ(order.check(1, pps_unit(p3)), -2);
}

TEST(Avcc, SwitchingConfigurationsKeepsOldSetsAside)
{
    state_guard g;
    sps_fields a;
    // Each sps_unit call returns a temporary that lives until the end of the full expression, so
    // the pointer stays valid during the append.
    ASSERT_EQ(h264_append_param_set(&g.s.config, 0, sps_unit(a).data(), (uint32_t)sps_unit(a).size()), 0);
    ASSERT_EQ(h264_append_param_set(&g.s.config, 1, pps_unit({}).data(), (uint32_t)pps_unit({}).size()), 0);
    sps_fields b = a;
    // Same id 0, wider picture. The current configuration cannot take it, so it is gathered in
    // next_config and takes effect only when the pending sets are applied.
    b.w_mbs_minus1 = 20;
    bytes sps_b = sps_unit(b);
    ASSERT_EQ(h264_check_param_set_appendable(&g.s.config, 0, sps_b.data(), (uint32_t)sps_b.size()), -2);
    ASSERT_EQ(h264_append_param_set(&g.s.next_config, 0, sps_b.data(), (uint32_t)sps_b.size()), 0);
    ASSERT_EQ(h264_append_param_set(&g.s.next_config, 1, pps_unit({}).data(), (uint32_t)pps_unit({}).size()), 0);
    // The apply call is driven by this flag, which the test sets itself because it filled
    // next_config by hand.
    g.s.config_pending = 1;
    ASSERT_EQ(h264_apply_pending_param_sets(&g.s), 0);
    EXPECT_EQ(g.s.config_pending, 0u);
    // Afterwards next_config is empty and ready for the next switch, with its length size back at
    // 3.
    EXPECT_EQ(g.s.next_config.parameter_sets, nullptr);
    EXPECT_EQ(g.s.next_config.lengthSizeMinusOne, 3u);
    // The new SPS took the old one's entry; the box holds the new sets only.
    velmor_entry_list_t *sps_list = h264_get_param_set_list(&g.s.config, 0);
    ASSERT_EQ(sps_list->entry_count, 1u);
    auto *entry = (param_set_entry_t *)sps_list->head->data;
    EXPECT_EQ(bytes(entry->nalUnit, entry->nalUnit + entry->nalUnitLength), sps_b);
    uint32_t size = 0;
    uint8_t *box = h264_build_avcc_box(&g.s.config, &size);
    ASSERT_NE(box, nullptr);
    // Header 8, fixed part 6, a 2-byte length and the SPS, the PPS count 1, a 2-byte length and
    // the PPS, then 4 bytes for profile 100. An old set left in use would make the box larger.
    EXPECT_EQ(size, 8u + 6 + 2 + sps_b.size() + 1 + 2 + pps_unit({}).size() + 4);
    free(box);

    // An old set marked obsolete comes back into use when a slice refers to it.
    pps_fields p1;
    p1.id = 1;
    bytes pps1 = pps_unit(p1);
    ASSERT_EQ(h264_append_param_set(&g.s.config, 1, pps1.data(), (uint32_t)pps1.size()), 0);
    velmor_entry_t *e = h264_find_param_set(&g.s.config, 1, 1);
    ASSERT_NE(e, nullptr);
    ((param_set_entry_t *)e->data)->obsolete = 1;
    h264_slice_info_t slice = {};
    // The slice names only the PPS. Folding it into a picture must find that entry in the
    // configuration and clear its mark, or the set would be left out while slices still need it.
    slice.pic_parameter_set_id = 1;
    h264_picture_info_t picture = {};
    picture.type = H264_PICTURE_TYPE_NONE;
    h264_update_picture_info(&g.s, &picture, &slice);
    EXPECT_EQ(((param_set_entry_t *)e->data)->obsolete, 0u);
}

TEST(Avcc, PrintsTheBoxAndBtrt)
{
    params_guard g;
    ASSERT_EQ(g.add(0, sps_unit({})), 0);
    ASSERT_EQ(g.add(1, pps_unit({})), 0);
    bytes box = g.build();
    isom_box_t raw = {};
    raw.manager = VELMOR_BINARY_CODED_BOX;
    // The raw box only points at the bytes of `box`, which must stay alive and unchanged until
    // printing is done.
    raw.binary = box.data();
    raw.size = box.size();
    raw.type = isom_iso_type(VELMOR_4CC('a', 'v', 'c', 'C'));
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    ASSERT_EQ(h264_print_avcc_box(out, nullptr, &raw, 1), 0);
    // The memory stream fills in text and length for good only when it is closed, so this comes
    // before the string is made. The buffer is then ours to free.
    fclose(out);
    std::string printed(text, length);
    free(text);
    // rfind with position 0 checks only the start of the text. Level 1 indents the title by four
    // spaces and the fields by eight.
    EXPECT_EQ(printed.rfind("    [avcC: AVC Configuration Box]\n", 0), 0u);
    for (const char *line : {"        AVCProfileIndication = 100\n", "        lengthSizeMinusOne = 3\n",
                             "        numOfSequenceParameterSets = 1\n", "        chroma_format = 1\n",
                             "        numOfSequenceParameterSetExt = 0\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line;
    // Cuts the box in the middle of the fixed fields. Printing must fail, and the stream is still
    // closed and its buffer freed.
    raw.size = 12;
    out = open_memstream(&text, &length);
    EXPECT_EQ(h264_print_avcc_box(out, nullptr, &raw, 0), -3);
    fclose(out);
    free(text);
}

} // namespace
