// HEVC parser and hvcC record: the edge cases of the syntax, and hostile units of a few bytes.
#include "container/codecs/codec_specific.h"
#include "container/codecs/hevc.h"
#include "container/core/box/box_types.h"
#include "nal_bits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using nal_bits::writer;
using bytes = std::vector<uint8_t>;

// Writes the profile, tier and level block that both the VPS and the SPS embed. The fixed part is
// 2+1+5+32+4+44+8 = 96 bits, twelve bytes ending in the level.
void ptl(writer &w, int profile, int level, int sub_layers_minus1, int progressive = 1, int interlaced = 0)
{
    w.u(2, 0).u(1, 0).u(5, profile).u(32, 0x60000000).u(1, progressive).u(1, interlaced).u(1, 0).u(1, 1).u(44, 0).u(8, level);
    // With more than one sub-layer, two presence flags per sub-layer follow, padded to eight
    // pairs, so the two loops together write 16 bits whatever the count. The flags are 0, so no
    // sub-layer profile or level data has to come after them.
    if (sub_layers_minus1 > 0) {
        for (int i = 0; i < sub_layers_minus1; i++)
            w.u(2, 0);
        for (int i = sub_layers_minus1; i < 8; i++)
            w.u(2, 0);
    }
}

// The defaults describe a valid VPS of one layer and one sub-layer, so a test changes just the
// field it is about. Nesting has to be 1 while there is one sub-layer; the hostile cases show 0
// being refused there.
struct vps_fields {
    int id = 0, reserved3 = 3, max_layers_minus1 = 0, sub_layers_minus1 = 0, nesting = 1;
    int ffff = 0xFFFF;
    uint64_t layer_sets_minus1 = 0;
    int profile = 1, level = 93;
};

// Returns the payload without the two-byte NAL header, the form the hevc_store functions take;
// vps_unit adds the header.
bytes vps_payload(const vps_fields &f)
{
    writer w;
    w.u(4, f.id).u(2, f.reserved3).u(6, f.max_layers_minus1).u(3, f.sub_layers_minus1).u(1, f.nesting).u(16, f.ffff);
    // A count of 7 does not fit the eight pairs of the profile block along with its general entry,
    // so it is written as if there were one sub-layer. The parser is expected to refuse the count
    // before it reaches these bits.
    ptl(w, f.profile, f.level, f.sub_layers_minus1 > 6 ? 0 : f.sub_layers_minus1);
    // This flag announces ordering values for each sub-layer, so the loop must write one triple
    // per sub-layer. If the counts differed, all later fields would be read from the wrong bits.
    w.u(1, 1);
    for (int i = 0; i <= f.sub_layers_minus1 && i < 7; i++)
        w.ue(1).ue(0).ue(0);
    // The layer flags that would follow a non-zero layer set count are not written. A changed
    // layer_sets_minus1 therefore suits only a test in which the count itself is refused, such as
    // 1024.
    w.u(6, 0).ue(f.layer_sets_minus1).u(1, 0).u(1, 0);
    return w.trailing().payload();
}

struct rps_fields {
    uint64_t negative = 1, positive = 0;
};

// The default picture is 240x136 with coding blocks of 8 and coding tree blocks of 16, so 15
// columns and, with 136/16 rounded up, 9 rows. The tile and slice address cases count on these
// numbers.
struct sps_fields {
    int vps_id = 0, sub_layers_minus1 = 0, nesting = 1, profile = 1, level = 93;
    uint64_t id = 0, chroma = 1, width = 240, height = 136;
    bool window = false;
    uint64_t win_left = 0, win_right = 0, win_top = 0, win_bottom = 0;
    // The value 4 makes the picture order count LSB field 8 bits wide. slice_payload writes that
    // field with a fixed width of 8, so a test that changes this must not parse its slices
    // afterwards.
    uint64_t log2_lsb_minus4 = 4, min_cb_minus3 = 0, diff_max_min = 1;
    // One set with one negative picture. With a single set in the SPS, a slice that picks its set
    // from the SPS writes no index bits.
    std::vector<rps_fields> rps = {{}};
    uint64_t long_term = 0;
    bool long_term_present = false;
    bool vui = false;
    // A negative value leaves the aspect ratio out of the VUI, and 255 adds an explicit 4:3 ratio.
    // This field and those below it down to min_spatial have an effect only when vui is set; hrd
    // needs timing as well.
    int aspect_idc = -1;
    int field_seq = 0;
    bool timing = false, hrd = false;
    int fixed_rate = 0;
    bool restriction = false;
    uint64_t min_spatial = 0;
};

bytes sps_payload(const sps_fields &f)
{
    writer w;
    w.u(4, f.vps_id).u(3, f.sub_layers_minus1).u(1, f.nesting);
    ptl(w, f.profile, f.level, f.sub_layers_minus1 > 6 ? 0 : f.sub_layers_minus1);
    w.ue(f.id).ue(f.chroma);
    // The separate colour plane flag exists in the syntax for chroma format 3 alone; written for
    // another format it would shift the width and height.
    if (f.chroma == 3)
        w.u(1, 0);
    w.ue(f.width).ue(f.height).u(1, f.window);
    if (f.window)
        w.ue(f.win_left).ue(f.win_right).ue(f.win_top).ue(f.win_bottom);
    w.ue(0).ue(0).ue(f.log2_lsb_minus4).u(1, 1);
    for (int i = 0; i <= f.sub_layers_minus1 && i < 7; i++)
        w.ue(1).ue(0).ue(0);
    // Block sizes as logarithms: with the defaults the smallest coding block is 2^(0+3) = 8 and
    // the tree block 2^(3+1) = 16. A diff_max_min of 3 gives 64, and 4 gives the 128 that the
    // hostile cases expect to fail.
    w.ue(f.min_cb_minus3).ue(f.diff_max_min).ue(0).ue(2).ue(1).ue(1);
    w.u(1, 0).u(1, 0).u(1, 1).u(1, 0).ue(f.rps.size());
    for (size_t i = 0; i < f.rps.size(); i++) {
        // The flag for prediction from an earlier set is absent for set 0, which has no earlier
        // set. Later sets write it as 0, so their pictures are coded explicitly.
        if (i)
            w.u(1, 0);
        w.ue(f.rps[i].negative).ue(f.rps[i].positive);
        // Each picture is one step from the previous one and marked as used. The cap of 40 bounds
        // the output for absurd counts while still writing all entries of a set of 16, so the
        // refusal comes from the count and not from missing data.
        for (uint64_t k = 0; k < f.rps[i].negative && k < 40; k++)
            w.ue(0).u(1, 1);
        for (uint64_t k = 0; k < f.rps[i].positive && k < 40; k++)
            w.ue(0).u(1, 1);
    }
    w.u(1, f.long_term_present);
    if (f.long_term_present) {
        w.ue(f.long_term);
        // Each entry is an LSB as wide as the picture order count field, 8 bits by default, then a
        // used flag. A width that disagrees with log2_lsb_minus4 would misalign the rest of the
        // SPS.
        for (uint64_t i = 0; i < f.long_term && i < 40; i++)
            w.u((int)f.log2_lsb_minus4 + 4, 0).u(1, 0);
    }
    w.u(1, 1).u(1, 0).u(1, f.vui);
    if (f.vui) {
        w.u(1, f.aspect_idc >= 0);
        if (f.aspect_idc >= 0) {
            w.u(8, f.aspect_idc);
            if (f.aspect_idc == 255)
                w.u(16, 4).u(16, 3);
        }
        // field_seq sets two flags in a row: that the pictures are fields, and that pic_timing
        // messages carry a pic_struct. The SEI test needs the second one.
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, f.field_seq).u(1, f.field_seq).u(1, 0).u(1, f.timing);
        if (f.timing) {
            // One tick is 1/50 second here, which differs from the 1/25 the parser reports for an
            // SPS without timing.
            w.u(32, 1).u(32, 50).u(1, 0).u(1, f.hrd);
            if (f.hrd) {
                // NAL HRD parameters without sub-picture ones. The lengths are coded minus one: 23
                // gives removal delays of 24 bits and 4 gives an output delay of 5 bits, and the
                // pic_timing message in the SEI test must use the same widths.
                w.u(1, 1).u(1, 0).u(1, 0).u(4, 0).u(4, 0).u(5, 23).u(5, 23).u(5, 4);
                for (int i = 0; i <= f.sub_layers_minus1; i++) {
                    // A general fixed rate implies the fixed rate within the sequence, so that
                    // flag is not coded and an elemental duration follows directly. Without it,
                    // the second flag is 0 and a low-delay flag takes the place of the duration.
                    // Both branches end with a CPB count of one.
                    w.u(1, f.fixed_rate);
                    if (!f.fixed_rate)
                        w.u(1, 0).u(1, 0).ue(0);
                    else
                        w.ue(0).ue(0);
                    // Bit rate, CPB size and constant-rate flag for the single CPB announced just
                    // above; more CPBs would need more of these triples.
                    w.ue(0).ue(0).u(1, 0);
                }
            }
        }
        w.u(1, f.restriction);
        if (f.restriction)
            w.u(3, 0).ue(f.min_spatial).ue(2).ue(1).ue(15).ue(15);
    }
    w.u(1, 0);
    return w.trailing().payload();
}

// The defaults switch off tiles, wavefronts and dependent slices. With coded column widths,
// widths_minus1 needs columns_minus1 entries, because the last column is what remains of the
// picture: {13} in 15 CTBs gives columns of 14 and 1.
struct pps_fields {
    uint64_t id = 0, sps_id = 0;
    int dependent = 0, tiles = 0, wpp = 0;
    uint64_t columns_minus1 = 0, rows_minus1 = 0;
    bool uniform = true;
    std::vector<uint64_t> widths_minus1;
};

bytes pps_payload(const pps_fields &f)
{
    writer w;
    // Output flag and extra slice header bits are coded as absent, and dependent stays 0 by
    // default. slice_payload relies on this, as it writes none of the fields these would add to a
    // slice header.
    w.ue(f.id).ue(f.sps_id).u(1, f.dependent).u(1, 0).u(3, 0).u(1, 0).u(1, 0).ue(0).ue(0).se(0).u(1, 0).u(1, 0).u(1, 0).se(0).se(0);
    w.u(4, 0).u(1, f.tiles).u(1, f.wpp);
    if (f.tiles) {
        w.ue(f.columns_minus1).ue(f.rows_minus1).u(1, f.uniform);
        if (!f.uniform) {
            for (uint64_t v : f.widths_minus1)
                w.ue(v);
            // Rows have no field of their own for heights: with a non-uniform grid each row but
            // the last is one CTB high.
            for (uint64_t i = 0; i < f.rows_minus1; i++)
                w.ue(0);
        }
        w.u(1, 0);
    }
    w.u(1, 0).u(1, 0).u(1, 0).u(1, 0).ue(0).u(1, 0).u(1, 0);
    return w.trailing().payload();
}

// The first header byte is the unit type shifted left by one: 0x40, 0x42 and 0x44 are types 32, 33
// and 34. The second byte, 0x01, means layer 0 and TemporalId 0, since the id is coded plus one.
bytes vps_unit(vps_fields f = {}) { return nal_bits::unit({0x40, 0x01}, vps_payload(f)); }
bytes sps_unit(sps_fields f = {}) { return nal_bits::unit({0x42, 0x01}, sps_payload(f)); }
bytes pps_unit(pps_fields f = {}) { return nal_bits::unit({0x44, 0x01}, pps_payload(f)); }

// The state comes from malloc, so it must go back through free and not delete, after the cleanup
// function has released what the state holds.
struct state_deleter {
    void operator()(hevc_parse_state_t *s) const
    {
        hevc_parse_state_cleanup(s);
        free(s);
    }
};
// Owns one parser state per test. The owner is declared before s because members are initialised
// in declaration order and s is taken from it. The constructor uses EXPECT, since an ASSERT
// contains a return that a constructor cannot have.
struct state_guard {
    std::unique_ptr<hevc_parse_state_t, state_deleter> owner{(hevc_parse_state_t *)malloc(sizeof(hevc_parse_state_t))};
    hevc_parse_state_t *s = owner.get();
    state_guard() { EXPECT_EQ(hevc_parse_state_init(s), 0); }
    int vps(const bytes &p) { return hevc_store_vps(s, s->rbsp, p.data(), (uint32_t)p.size()); }
    int sps(const bytes &p) { return hevc_store_sps(s, s->rbsp, p.data(), (uint32_t)p.size()); }
    int pps(const bytes &p) { return hevc_store_pps(s, s->rbsp, p.data(), (uint32_t)p.size()); }
    // Builds the NAL header by hand, so p starts after the two header bytes. The type must be the
    // one p was written for: types 16 to 23 carry an extra bit before the PPS id, and IDR slices
    // have no picture order count.
    int slice(int type, const bytes &p, int temporal_id = 0)
    {
        hevc_nalu_header_t h = {};
        h.nal_unit_type = type;
        h.TemporalId = temporal_id;
        h.length = 2;
        return hevc_parse_slice_segment_header(s, &h, s->rbsp, p.data(), (uint32_t)p.size());
    }
    // The active VPS and SPS go in with the message because the layout of pic_timing depends on
    // the VUI and HRD of the SPS. Results gather in s->sei across calls until a picture takes
    // them.
    int sei(int type, const bytes &p)
    {
        hevc_nalu_header_t h = {};
        h.nal_unit_type = type;
        h.length = 2;
        return hevc_parse_sei(s->bits, &s->active_vps, &s->active_sps, &s->sei, &h, s->rbsp, p.data(), (uint32_t)p.size());
    }
};

// Stores one set of each kind, the PPS last so that its tile grid can be checked against the size
// of its SPS. A failing ASSERT leaves this function but not the calling test, which then runs on.
void prime(state_guard &g, sps_fields sps = {}, pps_fields pps = {})
{
    ASSERT_EQ(g.vps(vps_payload({})), 0);
    ASSERT_EQ(g.sps(sps_payload(sps)), 0);
    ASSERT_EQ(g.pps(pps_payload(pps)), 0);
}

// The start of a slice segment of the primed state (240x136, CTB 16: 15 x 9 CTBs).
bytes slice_payload(bool first, int type, uint64_t slice_type, const std::function<void(writer &)> &rest = nullptr,
                    uint64_t address = 0, uint64_t pps_id = 0)
{
    writer w;
    w.u(1, first);
    // IRAP types carry the flag about output of prior pictures here, before the PPS id.
    if (type >= 16 && type <= 23)
        w.u(1, 0);
    w.ue(pps_id);
    if (!first)
        w.u(8, address); // ceil_log2(135) bits
    w.ue(slice_type);
    // IDR pictures, types 19 and 20, have no picture order count field. For the others, rest
    // begins right after it, at the flag that says whether the reference set comes from the SPS.
    if (type != 19 && type != 20)
        w.u(8, 5);
    if (rest)
        rest(w);
    return w.trailing().payload();
}

TEST(HevcSearch, StartCodesAndHeaders)
{
    bytes stream = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01};
    velmor_bs_t *bs = velmor_bs_create();
    ASSERT_EQ(velmor_bs_import(bs, stream.data(), (uint32_t)stream.size()), 0);
    hevc_nalu_header_t h;
    // zeros starts at 9 so that the later 0 proves the call wrote it. The returned 4 counts the
    // unit's two header bytes and two payload bytes, and sc gets the length of the start code.
    uint64_t sc = 0, zeros = 9;
    EXPECT_EQ(hevc_find_next_nal_unit(bs, &h, &sc, &zeros), 4);
    EXPECT_EQ(sc, 4u);
    EXPECT_EQ(zeros, 0u);
    EXPECT_EQ(h.nal_unit_type, 32u);
    EXPECT_EQ(h.TemporalId, 0u);
    velmor_bs_destroy(bs);

    // Five zeros stand before the second 1. Three belong to the four-byte start code of the next
    // unit, so two are reported as trailing zeros and the VPS is 3 bytes long.
    stream = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 0, 0, 1, 0x42, 0x01};
    bs = velmor_bs_create();
    ASSERT_EQ(velmor_bs_import(bs, stream.data(), (uint32_t)stream.size()), 0);
    EXPECT_EQ(hevc_find_next_nal_unit(bs, &h, &sc, &zeros), 3);
    EXPECT_EQ(zeros, 2u);
    velmor_bs_destroy(bs);

    // The headers are raw bytes: 0x26 is type 19 with a second byte of 0x02 for TemporalId 1, and
    // 0x09 puts layer 1 into the upper five bits. The pair with three-byte start codes shows that
    // a VPS needs the longer form while a slice does not.
    struct {
        const char *name;
        bytes stream;
        int64_t expected;
    } cases[] = {
        {"unit to the end of the data", {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x05}, 4},
        {"VPS after a three-byte start code", {0, 0, 1, 0x40, 0x01, 0x0C}, -1},
        {"TRAIL_R after a three-byte start code", {0, 0, 1, 0x02, 0x01, 0xAF}, 3},
        {"layer 1", {0, 0, 0, 1, 0x40, 0x09, 0x0C}, -1},
        {"TSA_N with TemporalId 0", {0, 0, 0, 1, 0x04, 0x01, 0xAF}, -1},
        {"IDR with TemporalId 1", {0, 0, 0, 1, 0x26, 0x02, 0xAF}, -1},
        {"PPS with TemporalId 1", {0, 0, 0, 1, 0x44, 0x02, 0xC1}, 3},
        {"temporal id plus one 0", {0, 0, 0, 1, 0x40, 0x00, 0x0C}, -1},
        {"forbidden bit", {0, 0, 0, 1, 0xC0, 0x01, 0x0C}, -1},
        {"header cut short", {0, 0, 0, 1, 0x40}, -1},
    };
    for (auto &c : cases) {
        bs = velmor_bs_create();
        ASSERT_EQ(velmor_bs_import(bs, c.stream.data(), (uint32_t)c.stream.size()), 0);
        EXPECT_EQ(hevc_find_next_nal_unit(bs, &h, &sc, &zeros), c.expected) << c.name;
        // h is shared by all cases, so a failing call has to overwrite it. Otherwise a caller
        // could act on the header of the previous unit.
        if (c.expected < 0) {
            EXPECT_EQ(h.nal_unit_type, (uint32_t)HEVC_NALU_TYPE_NONE) << c.name;
            EXPECT_EQ(h.forbidden_zero_bit, 1u) << c.name;
        }
        velmor_bs_destroy(bs);
    }
}

TEST(HevcSps, SizesVuiAndDefaults)
{
    state_guard g;
    sps_fields hd;
    hd.width = 1920;
    hd.height = 1088;
    hd.window = true;
    // Window offsets count chroma samples, two luma rows each in 4:2:0, so 4 removes 8 rows: 1088
    // - 8 = 1080. The CTB counts still come from the coded size: 1920/64 = 30 and 1088/64 = 17.
    hd.win_bottom = 4;
    hd.diff_max_min = 3; // CTB 64
    ASSERT_EQ(g.sps(sps_payload(hd)), 0);
    const hevc_sps_t &s = g.s->active_sps;
    EXPECT_EQ(s.cropped_width, 1920u);
    EXPECT_EQ(s.cropped_height, 1080u);
    EXPECT_EQ(s.PicWidthInCtbsY, 30u);
    EXPECT_EQ(s.PicHeightInCtbsY, 17u);
    // This SPS has no VUI, so the values are defaults: 25 ticks per second, colour description 2
    // for unspecified, and a sample aspect ratio of 0.
    EXPECT_EQ(s.vui.num_units_in_tick, 1u);
    EXPECT_EQ(s.vui.time_scale, 25u);
    EXPECT_EQ(s.vui.colour_primaries, 2u);
    EXPECT_EQ(s.vui.transfer_characteristics, 2u);
    EXPECT_EQ(s.vui.matrix_coeffs, 2u);
    EXPECT_EQ(s.vui.sar_width, 0u);

    sps_fields f;
    f.vui = true;
    // 17 lies past the last ratio of the standard's table and is not the escape value 255, so the
    // SPS is accepted and the ratio stays 0.
    f.aspect_idc = 17;
    ASSERT_EQ(g.sps(sps_payload(f)), 0);
    EXPECT_EQ(g.s->active_sps.vui.sar_width, 0u);
    f.aspect_idc = 255;
    ASSERT_EQ(g.sps(sps_payload(f)), 0);
    EXPECT_EQ(g.s->active_sps.vui.sar_width, 4u);
    EXPECT_EQ(g.s->active_sps.vui.sar_height, 3u);
    // The coded height is that of one field: 544 minus 2*2 cropped rows is 540, reported doubled
    // as the frame height of 1080.
    f.field_seq = 1;
    f.height = 544;
    f.window = true;
    f.win_bottom = 2;
    ASSERT_EQ(g.sps(sps_payload(f)), 0);
    EXPECT_EQ(g.s->active_sps.cropped_height, 1080u);
    EXPECT_EQ(g.s->active_sps.vui.field_seq_flag, 1u);

    uint8_t id = 0;
    sps_fields sixteen;
    sixteen.id = 16;
    bytes p = sps_payload(sixteen);
    // The id readers return -3 for an id out of range, whereas storing the same SPS or PPS gives
    // -1 in the hostile cases. 63 is the largest PPS id that passes.
    EXPECT_EQ(hevc_get_sps_id(p.data(), (uint32_t)p.size(), &id), -3);
    pps_fields sixty_four;
    sixty_four.id = 64;
    p = pps_payload(sixty_four);
    EXPECT_EQ(hevc_get_pps_id(p.data(), (uint32_t)p.size(), &id), -3);
    sixty_four.id = 63;
    p = pps_payload(sixty_four);
    EXPECT_EQ(hevc_get_pps_id(p.data(), (uint32_t)p.size(), &id), 0);
    EXPECT_EQ(id, 63u);
}

TEST(HevcPps, TileGridsAndTheirAddresses)
{
    state_guard g;
    sps_fields hd;
    hd.width = 1920;
    hd.height = 1088;
    hd.diff_max_min = 3;
    pps_fields tiles;
    tiles.tiles = 1;
    tiles.columns_minus1 = 3;
    prime(g, hd, tiles);
    hevc_pps_t &p = g.s->active_pps;
    // Uniform columns end at (i+1)*30/4 rounded down, that is 7, 15, 22 and 30, which gives the
    // uneven widths 7, 8, 7, 8.
    EXPECT_EQ(std::vector<uint32_t>(p.colWidth, p.colWidth + 4), (std::vector<uint32_t>{7, 8, 7, 8}));
    EXPECT_EQ(std::vector<uint32_t>(p.colBd, p.colBd + 4), (std::vector<uint32_t>{0, 7, 15, 22}));
    uint64_t tile = 9;
    // Raster address 7 is the first CTB of the second column. In tile order it follows the whole
    // first tile of 7 columns by 17 rows, hence 119. Address 30 is the start of the second row,
    // still in tile 0, and follows the 7 CTBs of the first row.
    EXPECT_EQ(hevc_ctb_addr_rs_to_ts(&g.s->active_sps, &p, 7, &tile), 119u);
    EXPECT_EQ(tile, 1u);
    EXPECT_EQ(hevc_ctb_addr_rs_to_ts(&g.s->active_sps, &p, 30, &tile), 7u);
    EXPECT_EQ(tile, 0u);

    // Slices: one at raster address 30 after one at 7 starts a new picture (an earlier tile).
    hevc_slice_info_t earlier = {}, later = {};
    earlier.slice_segment_address = 7;
    later.slice_segment_address = 30;
    EXPECT_EQ(hevc_starts_new_picture(g.s, &later, &earlier), 1);
    // Addresses 8 and 22 come after 7 in tile order too, 120 and 22*17 = 374 against 119, so they
    // continue the picture. A different TemporalId starts a new one even though the address still
    // increases.
    later.slice_segment_address = 8;
    EXPECT_EQ(hevc_starts_new_picture(g.s, &later, &earlier), 0);
    later.slice_segment_address = 22;
    EXPECT_EQ(hevc_starts_new_picture(g.s, &later, &earlier), 0);
    later.TemporalId = 1;
    EXPECT_EQ(hevc_starts_new_picture(g.s, &later, &earlier), 1);

    // As many columns as CTBs: refused, the active SPS stays.
    hevc_sps_t before = g.s->active_sps;
    sps_fields small;
    small.id = 1;
    ASSERT_EQ(g.sps(sps_payload(small)), 0);
    pps_fields too_many = tiles;
    too_many.id = 1;
    // This asks for 31 columns in a picture 30 CTBs wide. The large SPS is stored once more before
    // the attempt, so that it is the active one when the copy is taken and the comparison shows
    // the refused PPS left it alone.
    too_many.columns_minus1 = 30;
    ASSERT_EQ(g.sps(sps_payload(hd)), 0);
    before = g.s->active_sps;
    EXPECT_EQ(g.pps(pps_payload(too_many)), -3);
    EXPECT_EQ(memcmp(&before, &g.s->active_sps, sizeof(before)), 0);
    velmor_bitstream_align_read(g.s->bits); // a failed parse leaves its unit behind
    // The same id again with more columns grows its arrays.
    tiles.columns_minus1 = 9;
    // Ten columns over 30 CTBs are 3 wide each, so the last starts at 9*3 = 27. The capacity is in
    // bytes, and twenty values would hold ten widths and ten boundaries.
    ASSERT_EQ(g.pps(pps_payload(tiles)), 0);
    EXPECT_EQ(g.s->active_pps.colBd[9], 27u);
    EXPECT_GE(g.s->active_pps.column_capacity, 20 * sizeof(uint32_t));
    // Without tiles the address is the raster address.
    ASSERT_EQ(g.pps(pps_payload({})), 0);
    EXPECT_EQ(hevc_ctb_addr_rs_to_ts(&g.s->active_sps, &g.s->active_pps, 31, &tile), 31u);
    EXPECT_EQ(tile, 0u);
}

TEST(HevcHostile, UnitsGiveTheirErrors)
{
    // These helpers start from a valid set and change what the case names, so an error can be
    // traced to that change.
    auto vps_with = [](std::function<void(vps_fields &)> change) {
        vps_fields f;
        change(f);
        return vps_payload(f);
    };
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
    enum kind { VPS, SPS, PPS, SLICE_TRAIL, SLICE_CRA, PREFIX_SEI, SUFFIX_SEI };
    // The expected codes are part of the contract: empty input gives -4 for each kind of unit,
    // filler in an SEI gives -5, and -1 and -3 separate other refusals. A few cases sit on the
    // permitted side of a limit and expect 0, such as 64 reference sets or 15 pictures.
    struct {
        const char *name;
        kind target;
        bytes payload;
        int expected;
    } cases[] = {
        {"VPS reserved bits", VPS, vps_with([](vps_fields &f) { f.reserved3 = 1; }), -1},
        {"VPS of two layers", VPS, vps_with([](vps_fields &f) { f.max_layers_minus1 = 1; }), -1},
        {"VPS of eight sub-layers", VPS, vps_with([](vps_fields &f) { f.sub_layers_minus1 = 7; }), -3},
        {"VPS one sub-layer unnested", VPS, vps_with([](vps_fields &f) { f.nesting = 0; }), -3},
        {"VPS reserved 0xffff", VPS, vps_with([](vps_fields &f) { f.ffff = 0xFFFE; }), -1},
        {"VPS of 1025 layer sets", VPS, vps_with([](vps_fields &f) { f.layer_sets_minus1 = 1024; }), -3},
        {"zero-length VPS", VPS, {}, -4},
        {"SPS of eight sub-layers", SPS, sps_with([](sps_fields &f) { f.sub_layers_minus1 = 7; }), -3},
        {"SPS id 16", SPS, sps_with([](sps_fields &f) { f.id = 16; }), -1},
        {"SPS id past 8 bits", SPS, sps_with([](sps_fields &f) { f.id = 256; }), -1},
        {"chroma_format_idc 4", SPS, sps_with([](sps_fields &f) { f.chroma = 4; }), -3},
        {"width not a multiple of the coding block", SPS, sps_with([](sps_fields &f) { f.width = 236; }), -3},
        {"width 0", SPS, sps_with([](sps_fields &f) { f.width = 0; }), -3},
        {"width past 16 bits", SPS, sps_with([](sps_fields &f) { f.width = 70000; }), -3},
        {"window wider than the picture", SPS, sps_with([](sps_fields &f) { f.window = true; f.win_left = 120; }), -3},
        {"coding tree blocks of 128", SPS, sps_with([](sps_fields &f) { f.diff_max_min = 4; }), -3},
        {"log2_max_pic_order_cnt_lsb 17", SPS, sps_with([](sps_fields &f) { f.log2_lsb_minus4 = 13; }), -3},
        {"65 reference sets", SPS, sps_with([](sps_fields &f) { f.rps.assign(65, {}); }), -3},
        {"64 reference sets", SPS, sps_with([](sps_fields &f) { f.rps.assign(64, {}); }), 0},
        {"16 negative pictures", SPS, sps_with([](sps_fields &f) { f.rps = {{16, 0}}; }), -3},
        {"15 negative pictures", SPS, sps_with([](sps_fields &f) { f.rps = {{15, 15}}; }), 0},
        {"33 long-term pictures", SPS, sps_with([](sps_fields &f) { f.long_term_present = true; f.long_term = 33; }), -3},
        {"SPS of two bytes", SPS, {0x01, 0x01}, -3},
        {"zero-length SPS", SPS, {}, -4},
        {"PPS id 64", PPS, pps_with([](pps_fields &f) { f.id = 64; }), -1},
        {"PPS naming SPS 16", PPS, pps_with([](pps_fields &f) { f.sps_id = 16; }), -1},
        {"as many tile columns as CTBs", PPS, pps_with([](pps_fields &f) { f.tiles = 1; f.columns_minus1 = 15; }), -3},
        {"coded columns wider than the picture", PPS, pps_with([](pps_fields &f) { f.tiles = 1; f.columns_minus1 = 1; f.uniform = false; f.widths_minus1 = {14}; }), -3},
        {"coded columns that fit", PPS, pps_with([](pps_fields &f) { f.tiles = 1; f.columns_minus1 = 1; f.uniform = false; f.widths_minus1 = {13}; }), 0},
        {"zero-length PPS", PPS, {}, -4},
        {"slice naming PPS 64", SLICE_TRAIL, slice_payload(true, 1, 1, nullptr, 0, 64), -1},
        {"slice of a PPS whose SPS was never stored", SLICE_TRAIL, slice_payload(false, 1, 1, nullptr, 3, 5), -3},
        {"slice naming a set of an SPS that has none", SLICE_CRA, slice_payload(true, 21, 2, [](writer &w) { w.u(1, 1); }), 0},
        {"slice set predicted from beyond the list", SLICE_TRAIL, slice_payload(true, 1, 1, [](writer &w) { w.u(1, 0).u(1, 1).ue(1); }), -3},
        {"slice set predicted into 17 pictures", SLICE_TRAIL, slice_payload(true, 1, 1, [](writer &w) {
             // Predicts from the SPS set with a delta of -2 (sign 1, magnitude coded minus one as
             // 1). The negative pictures -1 to -15 become -3 to -17, the positive +1 becomes -1,
             // and the delta itself adds -2: 17 different negative pictures, one more than 16. A
             // delta of -1 would turn +1 into 0 and lose that entry.
             w.u(1, 0).u(1, 1).ue(0).u(1, 1).ue(1);
             // One flag for each of the 16 pictures of the reference set and one for the delta
             // itself, hence 17.
             for (int j = 0; j <= 16; j++)
                 w.u(1, 1);
         }), -3},
        {"slice of 33 long-term pictures", SLICE_TRAIL, slice_payload(true, 1, 1, [](writer &w) { w.u(1, 1).ue(33); }), -3},
        {"zero-length slice", SLICE_TRAIL, {}, -4},
        {"prefix SEI filler", PREFIX_SEI, {0x03, 0x01, 0xFF, 0x80}, -5},
        {"suffix SEI filler", SUFFIX_SEI, {0x03, 0x01, 0xFF, 0x80}, -5},
        {"SEI sizes past the data", PREFIX_SEI, {0x05, 0x10, 0x01, 0x02}, -3},
        {"SEI sizes past the data, stop bit last", PREFIX_SEI, {0x05, 0x10, 0x01, 0x80}, 0},
        {"SEI of 0xFF bytes only", SUFFIX_SEI, bytes(40, 0xFF), -3},
        {"zero-length SEI", PREFIX_SEI, {}, -4},
    };
    for (auto &c : cases) {
        // A fresh state for each case, because a failed parse leaves unread bits and perhaps
        // changed sets behind that could alter the next result.
        state_guard g;
        if (c.target == SLICE_TRAIL || c.target == SLICE_CRA) {
            // A reference set of 15 negative pictures and one positive, for the predictions.
            sps_fields f;
            // With one set in the SPS, a set coded in the slice has index 1. A distance coded as 0
            // reaches set 0; the case that codes 1 would reach index -1 and must fail.
            f.rps = {{15, 1}};
            // Turns on the long-term syntax in slices without listing any candidates in the SPS,
            // so the count of 33 in its case is read directly as the slice's own number of
            // pictures.
            f.long_term_present = true;
            prime(g, f);
            // A PPS may be stored before its SPS is known, so storing PPS 5, which names SPS 7,
            // succeeds. The missing SPS shows up as an error when a slice refers to this PPS. PPS
            // 0 is then stored again to end on the usual one.
            pps_fields orphan;
            orphan.id = 5;
            orphan.sps_id = 7;
            ASSERT_EQ(g.pps(pps_payload(orphan)), 0);
            ASSERT_EQ(g.pps(pps_payload({})), 0);
        } else
            prime(g);
        int r = 0;
        // The types 1 and 21 must match those given to slice_payload in the table, or the extra
        // IRAP bit would be misread.
        switch (c.target) {
        case VPS: r = g.vps(c.payload); break;
        case SPS: r = g.sps(c.payload); break;
        case PPS: r = g.pps(c.payload); break;
        case SLICE_TRAIL: r = g.slice(1, c.payload); break;
        case SLICE_CRA: r = g.slice(21, c.payload); break;
        case PREFIX_SEI: r = g.sei(HEVC_NALU_TYPE_PREFIX_SEI, c.payload); break;
        case SUFFIX_SEI: r = g.sei(HEVC_NALU_TYPE_SUFFIX_SEI, c.payload); break;
        }
        EXPECT_EQ(r, c.expected) << c.name;
    }
}

TEST(HevcSei, MessagesAndPictures)
{
    state_guard g;
    sps_fields f;
    f.vui = true;
    f.field_seq = 1; // frame_field_info_present_flag too
    f.timing = f.hrd = true;
    prime(g, f);
    // pic_timing: pic_struct 3, source_scan_type, duplicate; the two HRD delays of 24 and 5 bits.
    bytes timing = writer().byte(1).byte(5).u(4, 3).u(2, 0).u(1, 0).u(24, 0).u(5, 0).u(4, 0).trailing().payload();
    ASSERT_EQ(g.sei(HEVC_NALU_TYPE_PREFIX_SEI, timing), 0);
    EXPECT_EQ(g.s->sei.pic_timing_present, 1u);
    EXPECT_EQ(g.s->sei.pic_struct, 3u);
    // recovery_point with recovery_poc_cnt coded as ue 4 (-2), broken link.
    bytes recovery = writer().byte(6).byte(1).ue(4).u(1, 0).u(1, 1).trailing().payload();
    ASSERT_EQ(g.sei(HEVC_NALU_TYPE_PREFIX_SEI, recovery), 0);
    EXPECT_EQ(g.s->sei.recovery_poc_cnt, -2);
    // payloadType 0xFF 0x01 (256) and payloadSize 0xFF 0xFF 0x02 (512) are skipped whole.
    writer big;
    big.byte(0xFF).byte(0x01).byte(0xFF).byte(0xFF).byte(0x02);
    for (int i = 0; i < 512; i++)
        big.byte(0x55);
    // A recovery point directly behind the large message proves the skip ends on the right byte; a
    // wrong length would not leave a count of 2.
    big.byte(6).byte(1).ue(3).u(1, 0).u(1, 0);
    ASSERT_EQ(g.sei(HEVC_NALU_TYPE_PREFIX_SEI, big.trailing().payload()), 0);
    EXPECT_EQ(g.s->sei.recovery_poc_cnt, 2);

    // Type 21 is a CRA picture, so it is IRAP and randomly accessible without being IDR.
    ASSERT_EQ(g.slice(21, slice_payload(true, 21, 2, [](writer &w) { w.u(1, 1); })), 0);
    hevc_picture_info_t picture = {};
    picture.type = HEVC_PICTURE_TYPE_NONE;
    // Takes over what the SEI messages left in the state: the delta of 2 comes from pic_struct 3
    // and the recovery count from the last message. It then clears both presence flags, so the
    // messages do not apply to the next picture as well.
    hevc_set_picture_info(g.s, &picture, &g.s->slice, &g.s->active_sps, &g.s->sei);
    EXPECT_EQ(picture.irap, 1u);
    EXPECT_EQ(picture.idr, 0u);
    EXPECT_EQ(picture.random_accessible, 1u);
    EXPECT_EQ(picture.recovery_poc_cnt, 2);
    EXPECT_EQ(picture.delta, 2u);
    EXPECT_EQ(picture.intra, 1u);
    EXPECT_EQ(g.s->sei.pic_timing_present, 0u);
    EXPECT_EQ(g.s->sei.recovery_point_present, 0u);

    // The expected durations in fields, indexed by pic_struct: a frame is 2, a frame with a
    // repeated field 3, a doubled frame 4 and a tripled one 6. Single fields are 1, and 13, which
    // the standard leaves undefined, falls back to the default.
    uint8_t deltas[14] = {2, 1, 1, 2, 2, 3, 3, 4, 6, 1, 1, 1, 1, 1};
    for (int ps = 0; ps < 14; ps++) {
        hevc_sei_t sei = {};
        sei.pic_timing_present = 1;
        sei.pic_struct = (uint8_t)ps;
        hevc_picture_info_t p = {};
        p.type = HEVC_PICTURE_TYPE_NONE;
        hevc_set_picture_info(g.s, &p, &g.s->slice, &g.s->active_sps, &sei);
        EXPECT_EQ(p.delta, deltas[ps]) << ps; // field-coded: the default is 1
    }
    // Type 16 is a BLA picture and has a broken link by its type alone, 20 is an IDR picture and
    // closed, and 8 is a RASL picture. The SEI passed along is empty, so nothing but the type can
    // set these values.
    struct {
        int type;
        uint8_t irap, idr, broken_link, closed_rap;
    } kinds[] = {{16, 1, 0, 1, 0}, {20, 1, 1, 0, 1}, {8, 0, 0, 0, 0}};
    for (auto &k : kinds) {
        hevc_slice_info_t slice = {};
        slice.nal_unit_type = (uint8_t)k.type;
        slice.slice_type = 2;
        hevc_sei_t none = {};
        hevc_picture_info_t p = {};
        p.type = HEVC_PICTURE_TYPE_NONE;
        hevc_set_picture_info(g.s, &p, &slice, &g.s->active_sps, &none);
        EXPECT_EQ(p.irap, k.irap) << k.type;
        EXPECT_EQ(p.idr, k.idr) << k.type;
        EXPECT_EQ(p.broken_link, k.broken_link) << k.type;
        EXPECT_EQ(p.closed_rap, k.closed_rap) << k.type;
        EXPECT_EQ(p.rasl, k.type == 8) << k.type;
    }
    for (auto seq : {std::vector<uint8_t>{2, 1}, std::vector<uint8_t>{2, 0, 1}}) {
        hevc_picture_info_t p = {};
        p.type = HEVC_PICTURE_TYPE_NONE;
        for (uint8_t t : seq) {
            hevc_slice_info_t slice = {};
            slice.slice_type = t;
            hevc_update_picture_info(g.s, &p, &slice);
        }
        EXPECT_EQ(p.type, seq.size() == 2 ? 1u : 2u);
    }
}

// Owns the parameter arrays of one hvcC record and frees them at the end of the test. Array
// indices follow the calls below: 0 VPS, 1 SPS, 2 PPS, 4 suffix SEI. Units are passed whole, with
// their header. A length size of 3 stands for four-byte lengths.
struct params_guard {
    hevc_specific_params_t p = {};
    params_guard() { p.lengthSizeMinusOne = 3; }
    ~params_guard() { hevc_param_arrays_destroy(&p); }
    int add(int a, const bytes &u) { return hevc_append_param_set(&p, a, u.data(), (uint32_t)u.size()); }
    int check(int a, const bytes &u) { return hevc_check_param_set_appendable(&p, a, u.data(), (uint32_t)u.size()); }
    bytes build()
    {
        uint32_t size = 0;
        uint8_t *data = hevc_build_hvcc_box(&p, &size);
        // The builder returns null on failure. The range is then empty and free does nothing, so
        // callers see a failure as an empty vector.
        bytes out(data, data + (data ? size : 0));
        free(data);
        return out;
    }
    // Lists the SPS ids in stored order, skipping the two header bytes of each unit. Each entry
    // must still hold its unit; hevc_move_param_sets leaves null data in the list it takes from.
    std::vector<int> sps_ids()
    {
        std::vector<int> out;
        for (velmor_entry_t *e = p.parameter_arrays[HEVC_ARRAY_SPS].list.head; e; e = e->next) {
            auto *ps = (param_set_entry_t *)e->data;
            uint8_t id;
            hevc_get_sps_id(ps->nalUnit + 2, ps->nalUnitLength - 2u, &id);
            out.push_back(id);
        }
        return out;
    }
};

TEST(Hvcc, BuildsParsesAndDumps)
{
    params_guard g;
    bytes vps = vps_unit(), sps = sps_unit(), pps = pps_unit();
    ASSERT_EQ(g.add(0, vps), 0);
    ASSERT_EQ(g.add(1, sps), 0);
    ASSERT_EQ(g.add(2, pps), 0);
    bytes box = g.build();
    // 31 bytes are the 8-byte box header and the 23 fixed bytes of the record, the last being the
    // number of arrays. Each array adds 3 bytes of type and count and a 2-byte length for its one
    // unit.
    ASSERT_EQ(box.size(), 31 + 3 * 5 + vps.size() + sps.size() + pps.size());
    EXPECT_EQ(box[30], 3);
    EXPECT_EQ(box[29] & 3, 3);
    EXPECT_EQ(box[9] & 0x1F, 1);
    EXPECT_EQ(box[20], 93);
    EXPECT_EQ(box[29] >> 6, 0) << "no HRD: no constant rate";
    EXPECT_EQ(box[23] & 3, 1) << "neither tiles nor wavefronts";

    params_guard parsed;
    ASSERT_EQ(hevc_parse_hvcc_bytes(&parsed.p, box.data(), (uint32_t)box.size()), 0);
    // Building again from the parsed record must give the same bytes, which checks the parser and
    // the builder against each other.
    EXPECT_EQ(parsed.build(), box);
    bytes longer = box;
    longer.push_back(0);
    EXPECT_EQ(hevc_parse_hvcc_bytes(&parsed.p, longer.data(), (uint32_t)longer.size()), -3);
    EXPECT_EQ(hevc_parse_hvcc_bytes(&parsed.p, box.data(), 14), -3);
    bytes version0 = box;
    version0[8] = 0;
    EXPECT_EQ(hevc_parse_hvcc_bytes(&parsed.p, version0.data(), (uint32_t)version0.size()), -3);
    bytes overrun = box;
    // The first array starts at byte 31 with its type, then two bytes of count, so 34 is the high
    // byte of the first length. 0x7F there claims more than 32000 bytes, far past the end of the
    // box.
    overrun[34] = 0x7F; // the VPS's length
    params_guard broken;
    EXPECT_EQ(hevc_parse_hvcc_bytes(&broken.p, overrun.data(), (uint32_t)overrun.size()), -1);
    // An array of access unit delimiters is skipped.
    bytes with_aud = box;
    with_aud[30] = 4;
    bytes aud = {0x23, 0x00, 0x01, 0x00, 0x03, 0x46, 0x01, 0x50};
    with_aud.insert(with_aud.end(), aud.begin(), aud.end());
    // Only the lowest byte of the big-endian box size is rewritten, which is enough while the box
    // stays under 256 bytes.
    with_aud[3] = (uint8_t)with_aud.size();
    params_guard skipped;
    ASSERT_EQ(hevc_parse_hvcc_bytes(&skipped.p, with_aud.data(), (uint32_t)with_aud.size()), 0);
    EXPECT_EQ(skipped.build(), box);

    // A suffix SEI alone among the SEI arrays: four arrays.
    ASSERT_EQ(g.add(4, {0x50, 0x01, 0x81, 0x01, 0x0F, 0x80}), 0);
    EXPECT_EQ(g.build()[30], 4);
    // The value 2 would mean three-byte NAL lengths, which the format does not allow, so nothing
    // is built.
    g.p.lengthSizeMinusOne = 2;
    EXPECT_TRUE(g.build().empty());

    isom_box_t raw = {};
    raw.manager = VELMOR_BINARY_CODED_BOX;
    // The raw box borrows the vector's memory, so box must stay unchanged and alive until printing
    // is done.
    raw.binary = box.data();
    raw.size = box.size();
    raw.type = isom_iso_type(VELMOR_4CC('h', 'v', 'c', 'C'));
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    ASSERT_EQ(hevc_print_hvcc_box(out, nullptr, &raw, 0), 0);
    // The text and its length are complete only once the stream is closed or flushed, so this has
    // to come before they are read. The buffer belongs to the caller and is freed after the copy.
    fclose(out);
    std::string printed(text, length);
    free(text);
    EXPECT_EQ(printed.rfind("[hvcC: HEVC Configuration Box]\n", 0), 0u);
    EXPECT_NE(printed.find("    general_level_idc = 93 (Level 3.1)\n"), std::string::npos);
    EXPECT_NE(printed.find("            NAL_unit_type = 34\n"), std::string::npos);
}

TEST(Hvcc, AppendabilityOrderAndFolding)
{
    params_guard g;
    ASSERT_EQ(g.add(0, vps_unit()), 0);
    ASSERT_EQ(g.add(1, sps_unit()), 0);
    ASSERT_EQ(g.add(2, pps_unit()), 0);
    // The results of the check, as used here: 0 for a unit already held, 1 for one that can be
    // added, and negative values when it cannot join this record.
    EXPECT_EQ(g.check(1, sps_unit()), 0);
    sps_fields same_id;
    // The same id with different content gives -2, as both cannot be held under one id. Under a
    // new id, a different picture size or sample aspect ratio gives -3, while a different level
    // alone is acceptable.
    same_id.level = 120;
    EXPECT_EQ(g.check(1, sps_unit(same_id)), -2);
    sps_fields other_size;
    other_size.id = 1;
    other_size.width = 256;
    EXPECT_EQ(g.check(1, sps_unit(other_size)), -3);
    sps_fields other_colour;
    other_colour.id = 1;
    other_colour.vui = true;
    other_colour.aspect_idc = 255;
    EXPECT_EQ(g.check(1, sps_unit(other_colour)), -3);
    sps_fields equal;
    equal.id = 1;
    equal.level = 120;
    EXPECT_EQ(g.check(1, sps_unit(equal)), 1);
    // Together with id 0 this makes fifteen SPSs. Id 15 is still a valid id, so the -2 that
    // follows is about the number held. The PPS loop does the same with 63 sets and id 63.
    for (int id = 1; id < 15; id++) {
        sps_fields more;
        more.id = (uint64_t)id;
        ASSERT_EQ(g.add(1, sps_unit(more)), 0);
    }
    sps_fields sixteenth;
    sixteenth.id = 15;
    EXPECT_EQ(g.check(1, sps_unit(sixteenth)), -2);
    for (int id = 1; id < 63; id++) {
        pps_fields more;
        more.id = (uint64_t)id;
        ASSERT_EQ(g.add(2, pps_unit(more)), 0);
    }
    pps_fields sixty_fourth;
    sixty_fourth.id = 63;
    EXPECT_EQ(g.check(2, pps_unit(sixty_fourth)), -2);

    params_guard order;
    // The order covers each place of insertion: 2 into an empty list, 0 before the head, 1 between
    // two entries and 3 at the end.
    for (int id : {2, 0, 1, 3}) {
        sps_fields s;
        s.id = (uint64_t)id;
        ASSERT_EQ(order.add(1, sps_unit(s)), 0);
    }
    EXPECT_EQ(order.sps_ids(), (std::vector<int>{0, 1, 2, 3}));

    // The first SPS resets the accumulators; a fixed picture rate in its HRD keeps 2.
    params_guard rate;
    sps_fields fixed;
    fixed.vui = fixed.timing = fixed.hrd = true;
    fixed.fixed_rate = 1;
    ASSERT_EQ(rate.add(1, sps_unit(fixed)), 0);
    EXPECT_EQ(rate.p.constantFrameRate, 2u);
    EXPECT_EQ(rate.p.min_spatial_segmentation_idc, 0u);
    // Two PPSs, one with tiles and one with neither: mixed.
    pps_fields tiled;
    tiled.tiles = 1;
    tiled.columns_minus1 = 1;
    ASSERT_EQ(rate.add(2, pps_unit(tiled)), 0);
    EXPECT_EQ(rate.p.parallelismType, 2u);
    pps_fields plain;
    plain.id = 1;
    ASSERT_EQ(rate.add(2, pps_unit(plain)), 0);
    EXPECT_EQ(rate.p.parallelismType, 0u);
}

TEST(Hvcc, PendingConfigurationsMoveAndRevive)
{
    state_guard g;
    bytes vps = vps_unit(), sps = sps_unit(), pps = pps_unit();
    ASSERT_EQ(hevc_update_param_set(g.s, 0, vps.data(), (uint32_t)vps.size()), 0);
    ASSERT_EQ(hevc_update_param_set(g.s, 1, sps.data(), (uint32_t)sps.size()), 0);
    ASSERT_EQ(hevc_update_param_set(g.s, 2, pps.data(), (uint32_t)pps.size()), 0);
    EXPECT_EQ(g.s->config_pending, 0u);
    sps_fields bigger;
    bigger.width = 256;
    bytes sps2 = sps_unit(bigger);
    // Same id but another width: the new SPS cannot join the current configuration, so it goes to
    // next_config and marks a change as pending. The active SPS already follows the new one.
    ASSERT_EQ(hevc_update_param_set(g.s, 1, sps2.data(), (uint32_t)sps2.size()), 0);
    EXPECT_EQ(g.s->config_pending, 1u);
    EXPECT_EQ(g.s->active_sps.cropped_width, 256u);
    ASSERT_EQ(g.s->next_config.parameter_arrays[HEVC_ARRAY_SPS].list.entry_count, 1u);
    // The switch: old sets set aside, the new SPS takes the entry of its id.
    for (int a = 0; a < HEVC_ARRAY_COUNT; a++)
        for (velmor_entry_t *e = g.s->config.parameter_arrays[a].list.head; e; e = e->next)
            ((param_set_entry_t *)e->data)->obsolete = 1;
    // The entry with the same id is obsolete and gets replaced, so the count stays at 1 instead of
    // growing to 2. The unit changes owner, and the null data left in next_config keeps it from
    // being freed twice.
    ASSERT_EQ(hevc_move_param_sets(&g.s->config, &g.s->next_config, HEVC_ARRAY_SPS), 0);
    velmor_entry_list_t &list = g.s->config.parameter_arrays[HEVC_ARRAY_SPS].list;
    ASSERT_EQ(list.entry_count, 1u);
    auto *entry = (param_set_entry_t *)list.head->data;
    EXPECT_EQ(bytes(entry->nalUnit, entry->nalUnit + entry->nalUnitLength), sps2);
    EXPECT_EQ(g.s->next_config.parameter_arrays[HEVC_ARRAY_SPS].list.head->data, nullptr);
    // A slice of the set-aside PPS takes it back into use.
    hevc_slice_info_t slice = {};
    hevc_picture_info_t picture = {};
    picture.type = HEVC_PICTURE_TYPE_NONE;
    hevc_update_picture_info(g.s, &picture, &slice);
    auto *pps_entry = (param_set_entry_t *)g.s->config.parameter_arrays[HEVC_ARRAY_PPS].list.head->data;
    EXPECT_EQ(pps_entry->obsolete, 0u);
    // No prefix SEI was ever added, and moving an empty list counts as success.
    EXPECT_EQ(hevc_move_param_sets(&g.s->config, &g.s->next_config, HEVC_ARRAY_PREFIX_SEI), 0);
}

} // namespace
