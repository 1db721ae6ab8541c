// The HEVC parser over streams made by libx265, field by field against ffmpeg's
// trace_headers and ffprobe, and the hvcC built from their parameter sets against the one
// ffmpeg's MP4 muxer wrote.
#include "container/codecs/codec_specific.h"
#include "container/codecs/hevc.h"
#include "nal_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using nal_oracle::traced_unit;

// The state comes from malloc, so one release takes two steps: cleanup first, while the struct is
// still readable, then free for the struct itself. Held through state_ptr, it is released on any
// return, including the early ones a failed ASSERT makes.
struct state_deleter {
    void operator()(hevc_parse_state_t *st) const
    {
        hevc_parse_state_cleanup(st);
        free(st);
    }
};
using state_ptr = std::unique_ptr<hevc_parse_state_t, state_deleter>;

state_ptr new_state()
{
    // malloc leaves the memory unset, so init has to run before anything reads the state. A failed
    // init is reported with EXPECT because ASSERT can only be used in a function that returns
    // void.
    hevc_parse_state_t *st = (hevc_parse_state_t *)malloc(sizeof(hevc_parse_state_t));
    EXPECT_EQ(hevc_parse_state_init(st), 0);
    return state_ptr(st);
}

// One coded picture seen twice: the parser's own description in ours, and what the trace said
// about the same NAL units. The -1 defaults mean that the trace has given no value yet.
struct picture_seen {
    hevc_picture_info_t ours;
    int traced_type = -1;
    uint32_t traced_kinds = 0; // bit per slice_type: 1 B, 2 P, 4 I
    int traced_pic_struct = -1;
};

// Spells a profile the way ffprobe prints it. An idc outside the listed ones gives "?", so a
// stream with a new profile needs its case here before the comparison at the end of the test can
// pass.
const char *profile_name(int idc)
{
    switch (idc) {
    case 1: return "Main";
    case 2: return "Main 10";
    case 4: return "Rext";
    default: return "?";
    }
}

// Builds ffmpeg's pixel format name from the chroma format and the luma depth. Idc 2 with
// bit_depth_luma_minus8 of 2 gives "yuv422p10le"; at 8 bits the difference is 0 and no suffix is
// added. The idc indexes a table of four, so it must be 0 to 3.
std::string pix_fmt_of(const hevc_sps_t &sps)
{
    static const char *chroma[4] = {"gray", "yuv420p", "yuv422p", "yuv444p"};
    std::string fmt = chroma[sps.chroma_format_idc];
    if (sps.bit_depth_luma_minus8)
        fmt += std::to_string(8 + sps.bit_depth_luma_minus8) + "le";
    return fmt;
}

class HevcStream : public ::testing::TestWithParam<const char *> {};

TEST_P(HevcStream, EveryUnitAgreesWithTraceHeadersAndFfprobe)
{
    std::string path = velmo_test::media_path(GetParam());
    std::vector<unsigned char> file = velmo_test::read_file(path);
    ASSERT_FALSE(file.empty());
    auto units = nal_oracle::split_units<hevc_nalu_header_t>(file, hevc_find_next_nal_unit);
    std::vector<traced_unit> traced = nal_oracle::trace_headers(path);
    // The main loop pairs units[i] with traced[i], so a difference in count has to stop the test
    // here.
    ASSERT_EQ(units.size(), traced.size());

    state_ptr owner = new_state();
    hevc_parse_state_t *st = owner.get();
    // trace_headers reads the MP4's parameter sets first (its "Extradata"): so does our parser,
    // for SEI that comes before the stream's own parameter sets.
    std::vector<uint8_t> muxed = nal_oracle::find_box(velmo_test::read_file(path + ".mp4"), "hvcC");
    // Up to the arrays, the box is an 8-byte header and 23 bytes of record, 31 in all. This also
    // covers bytes 23 and 29, which are read and replaced near the end.
    ASSERT_GE(muxed.size(), 31u);
    {
        hevc_specific_params_t extradata = {};
        ASSERT_EQ(hevc_parse_hvcc_bytes(&extradata, muxed.data(), (uint32_t)muxed.size()), 0);
        // Goes through the arrays in the order VPS, SPS, PPS, so a set is stored after the kind it
        // refers to. The loop relies on the three constants being consecutive.
        for (int a = HEVC_ARRAY_VPS; a <= HEVC_ARRAY_PPS; a++)
            for (velmor_entry_t *e = extradata.parameter_arrays[a].list.head; e; e = e->next) {
                auto *ps = (param_set_entry_t *)e->data;
                // The stored unit still has its two-byte NAL header, while the store functions are
                // given only what follows it: a 40-byte unit is passed on as 38 bytes.
                const uint8_t *payload = ps->nalUnit + 2;
                uint32_t length = ps->nalUnitLength - 2u;
                int r = a == HEVC_ARRAY_VPS   ? hevc_store_vps(st, st->rbsp, payload, length)
                        : a == HEVC_ARRAY_SPS ? hevc_store_sps(st, st->rbsp, payload, length)
                                              : hevc_store_pps(st, st->rbsp, payload, length);
                ASSERT_EQ(r, 0);
            }
        hevc_param_arrays_destroy(&extradata);
    }
    std::vector<picture_seen> pictures;
    // Its contents count only while in_picture is true; the first slice segment of a picture
    // replaces them completely.
    picture_seen current;
    bool in_picture = false;
    // Holds a pic_struct between the SEI that carries it and the first slice of the picture it
    // describes; -1 means none is waiting.
    int pic_struct_pending = -1;
    hevc_slice_info_t previous_slice = {};
    // Closes the open picture, if there is one. Since it clears in_picture, it can be called at
    // every possible boundary without adding the same picture twice.
    auto finish_picture = [&]() {
        if (in_picture)
            pictures.push_back(current);
        in_picture = false;
    };

    for (size_t i = 0; i < units.size(); i++) {
        SCOPED_TRACE("NAL unit " + std::to_string(i));
        const traced_unit &t = traced[i];
        auto &unit = units[i];
        // Gives names to the two halves of the pair. Both members are references, so no bytes are
        // copied and the parser calls work on the unit itself.
        struct {
            hevc_nalu_header_t &header;
            std::vector<uint8_t> &bytes;
        } u{unit.first, unit.second};
        ASSERT_EQ(u.header.nal_unit_type, t.get("nal_unit_type"));
        ASSERT_EQ(u.header.nuh_layer_id, t.get("nuh_layer_id"));
        ASSERT_EQ(u.header.TemporalId, t.get("nuh_temporal_id_plus1") - 1);
        // The SEI and slice parsers take the header and the bytes after it separately, so the two
        // header bytes are skipped here. The parameter set calls below take the whole unit
        // instead.
        const uint8_t *payload = u.bytes.data() + 2;
        uint32_t length = (uint32_t)u.bytes.size() - 2;
        uint32_t type = u.header.nal_unit_type;
        if (type == HEVC_NALU_TYPE_VPS) {
            ASSERT_EQ(hevc_update_param_set(st, HEVC_ARRAY_VPS, u.bytes.data(), (uint32_t)u.bytes.size()), 0);
            const hevc_vps_t &v = st->active_vps;
            EXPECT_EQ(v.video_parameter_set_id, t.get("vps_video_parameter_set_id"));
            EXPECT_EQ(v.vps_max_sub_layers_minus1, t.get("vps_max_sub_layers_minus1"));
            EXPECT_EQ(v.vps_temporal_id_nesting_flag, t.get("vps_temporal_id_nesting_flag"));
            EXPECT_EQ(v.vps_timing_info_present_flag, t.get("vps_timing_info_present_flag"));
            EXPECT_EQ(v.ptl.general.profile_idc, t.get("general_profile_idc"));
            EXPECT_EQ(v.ptl.general.level_idc, t.get("general_level_idc"));
            EXPECT_EQ(v.ptl.general.tier_flag, t.get("general_tier_flag"));
        } else if (type == HEVC_NALU_TYPE_SPS) {
            ASSERT_EQ(hevc_update_param_set(st, HEVC_ARRAY_SPS, u.bytes.data(), (uint32_t)u.bytes.size()), 0);
            const hevc_sps_t &s = st->active_sps;
            EXPECT_EQ(s.video_parameter_set_id, t.get("sps_video_parameter_set_id"));
            EXPECT_EQ(s.sps_max_sub_layers_minus1, t.get("sps_max_sub_layers_minus1"));
            EXPECT_EQ(s.sps_temporal_id_nesting_flag, t.get("sps_temporal_id_nesting_flag"));
            EXPECT_EQ(s.seq_parameter_set_id, t.get("sps_seq_parameter_set_id"));
            EXPECT_EQ(s.ptl.general.profile_space, t.get("general_profile_space"));
            EXPECT_EQ(s.ptl.general.profile_idc, t.get("general_profile_idc"));
            EXPECT_EQ(s.ptl.general.level_idc, t.get("general_level_idc"));
            EXPECT_EQ(s.ptl.general.progressive_source_flag, t.get("general_progressive_source_flag"));
            EXPECT_EQ(s.ptl.general.interlaced_source_flag, t.get("general_interlaced_source_flag"));
            // Flag j of the trace belongs in bit 31 - j, with flag 0 in the top bit. With only
            // flags 1 and 2 set, the word is 0x60000000.
            uint32_t compatibility = 0;
            for (int j = 0; j < 32; j++)
                compatibility |= (uint32_t)t.get("general_profile_compatibility_flag[" + std::to_string(j) + "]") << (31 - j);
            EXPECT_EQ(s.ptl.general.profile_compatibility_flags, compatibility);
            EXPECT_EQ(s.chroma_format_idc, t.get("chroma_format_idc"));
            // The second argument of get() is the value expected when the stream doesn't code the
            // element, so these checks also cover the parser's defaults.
            EXPECT_EQ(s.separate_colour_plane_flag, t.get("separate_colour_plane_flag", 0));
            EXPECT_EQ(s.bit_depth_luma_minus8, t.get("bit_depth_luma_minus8"));
            EXPECT_EQ(s.bit_depth_chroma_minus8, t.get("bit_depth_chroma_minus8"));
            // The trace shows the coded value, which is 4 less than the length that the parser
            // keeps.
            EXPECT_EQ(s.log2_max_pic_order_cnt_lsb, t.get("log2_max_pic_order_cnt_lsb_minus4") + 4);
            EXPECT_EQ(s.num_short_term_ref_pic_sets, t.get("num_short_term_ref_pic_sets"));
            EXPECT_EQ(s.long_term_ref_pics_present_flag, t.get("long_term_ref_pics_present_flag"));
            EXPECT_EQ(s.sps_temporal_mvp_enabled_flag, t.get("sps_temporal_mvp_enabled_flag"));
            // The size of a coding tree block is rebuilt from its two coded logarithms, and the
            // picture size is then rounded up to whole blocks. With 0 and 3 coded, ctb is 1 << 6 =
            // 64, so 1920x1080 gives 1983 / 64 = 30 columns and 1143 / 64 = 17 rows.
            uint32_t ctb = 1u << (t.get("log2_min_luma_coding_block_size_minus3") + 3 +
                                  t.get("log2_diff_max_min_luma_coding_block_size"));
            EXPECT_EQ(s.PicWidthInCtbsY, (t.get("pic_width_in_luma_samples") + ctb - 1) / ctb);
            EXPECT_EQ(s.PicHeightInCtbsY, (t.get("pic_height_in_luma_samples") + ctb - 1) / ctb);
            EXPECT_EQ(s.vui.present, t.get("vui_parameters_present_flag"));
            EXPECT_EQ(s.vui.video_full_range_flag, t.get("video_full_range_flag", 0));
            // For these three colour fields 2 is the standard's code for "unspecified", which is
            // what an absent description has to read as.
            EXPECT_EQ(s.vui.colour_primaries, t.get("colour_primaries", 2));
            EXPECT_EQ(s.vui.transfer_characteristics, t.get("transfer_characteristics", 2));
            EXPECT_EQ(s.vui.matrix_coeffs, t.get("matrix_coefficients", 2));
            EXPECT_EQ(s.vui.field_seq_flag, t.get("field_seq_flag", 0));
            EXPECT_EQ(s.vui.frame_field_info_present_flag, t.get("frame_field_info_present_flag", 0));
            EXPECT_EQ(s.vui.num_units_in_tick, t.get("vui_num_units_in_tick", 1));
            EXPECT_EQ(s.vui.time_scale, t.get("vui_time_scale", 25));
            EXPECT_EQ(s.vui.min_spatial_segmentation_idc, t.get("min_spatial_segmentation_idc", 0));
            EXPECT_EQ(s.vui.hrd.CpbDpbDelaysPresentFlag,
                      t.get("nal_hrd_parameters_present_flag", 0) || t.get("vcl_hrd_parameters_present_flag", 0));
            // The trace has these lengths only when HRD parameters are coded, and they are coded
            // minus 1.
            if (s.vui.hrd.CpbDpbDelaysPresentFlag) {
                EXPECT_EQ(s.vui.hrd.au_cpb_removal_delay_length, t.get("au_cpb_removal_delay_length_minus1") + 1);
                EXPECT_EQ(s.vui.hrd.dpb_output_delay_length, t.get("dpb_output_delay_length_minus1") + 1);
                EXPECT_EQ(s.vui.hrd.fixed_pic_rate_general_flag[0], t.get("fixed_pic_rate_general_flag[0]"));
            }
            // The coded reference sets (x265 codes them explicitly): counts as the trace
            // lists them, set by set.
            if (t.count("inter_ref_pic_set_prediction_flag") == 0) {
                for (int k = 0; k < s.num_short_term_ref_pic_sets; k++) {
                    EXPECT_EQ(s.st_rps[k].NumNegativePics, t.get("num_negative_pics", -1, k));
                    EXPECT_EQ(s.st_rps[k].NumPositivePics, t.get("num_positive_pics", -1, k));
                }
            }
        } else if (type == HEVC_NALU_TYPE_PPS) {
            ASSERT_EQ(hevc_update_param_set(st, HEVC_ARRAY_PPS, u.bytes.data(), (uint32_t)u.bytes.size()), 0);
            const hevc_pps_t &p = st->active_pps;
            EXPECT_EQ(p.pic_parameter_set_id, t.get("pps_pic_parameter_set_id"));
            EXPECT_EQ(p.seq_parameter_set_id, t.get("pps_seq_parameter_set_id"));
            EXPECT_EQ(p.dependent_slice_segments_enabled_flag, t.get("dependent_slice_segments_enabled_flag"));
            EXPECT_EQ(p.output_flag_present_flag, t.get("output_flag_present_flag"));
            EXPECT_EQ(p.num_extra_slice_header_bits, t.get("num_extra_slice_header_bits"));
            EXPECT_EQ(p.tiles_enabled_flag, t.get("tiles_enabled_flag"));
            EXPECT_EQ(p.entropy_coding_sync_enabled_flag, t.get("entropy_coding_sync_enabled_flag"));
            // The first column and the first row must span the whole picture, in coding tree
            // blocks. That holds only for a picture of one tile, so a stream with several tiles
            // would need other expectations here. The PPS layout depends on the picture size,
            // hence the comparison with the active SPS.
            EXPECT_EQ(p.colWidth[0], st->active_sps.PicWidthInCtbsY);
            EXPECT_EQ(p.rowHeight[0], st->active_sps.PicHeightInCtbsY);
        } else if (type == HEVC_NALU_TYPE_PREFIX_SEI || type == HEVC_NALU_TYPE_SUFFIX_SEI) {
            // A prefix SEI comes before the slices of its picture, so it ends the previous one. A
            // suffix SEI belongs to the picture already open and must leave it open.
            if (type == HEVC_NALU_TYPE_PREFIX_SEI)
                finish_picture();
            // x265 puts an active-parameter-sets message (payloadType 129) among its headers;
            // ffmpeg's muxer carries it in the record's prefix SEI array.
            if (type == HEVC_NALU_TYPE_PREFIX_SEI && pictures.empty() && !in_picture && t.has("active_video_parameter_set_id")) {
                // The check comes before the append: 1 means that the unit is to be added, 0
                // leaves the record as it is, and a negative result fails the test.
                int r = hevc_check_param_set_appendable(&st->config, HEVC_ARRAY_PREFIX_SEI, u.bytes.data(),
                                                        (uint32_t)u.bytes.size());
                ASSERT_GE(r, 0);
                if (r == 1) {
                    ASSERT_EQ(hevc_append_param_set(&st->config, HEVC_ARRAY_PREFIX_SEI, u.bytes.data(),
                                                    (uint32_t)u.bytes.size()), 0);
                }
            }
            // The active parameter sets are passed in because the layout of some messages depends
            // on them: a picture timing message has pic_struct only if the SPS sets
            // frame_field_info_present_flag.
            ASSERT_EQ(hevc_parse_sei(st->bits, &st->active_vps, &st->active_sps, &st->sei, &u.header,
                                     st->rbsp, payload, length), 0);
            if (t.has("pic_struct")) {
                EXPECT_TRUE(st->sei.pic_timing_present);
                EXPECT_EQ(st->sei.pic_struct, t.get("pic_struct"));
                // The picture this describes has not started yet, so the value waits for its first
                // slice segment.
                pic_struct_pending = (int)t.get("pic_struct");
            }
            if (t.has("recovery_poc_cnt")) {
                EXPECT_TRUE(st->sei.recovery_point_present);
                EXPECT_EQ(st->sei.recovery_poc_cnt, t.get("recovery_poc_cnt"));
                EXPECT_EQ(st->sei.broken_link_flag, t.get("broken_link_flag"));
            }
        } else if (type <= HEVC_NALU_TYPE_CRA) {
            // Slice segments use the NAL unit types up to CRA; parameter sets and SEI have higher
            // numbers and were handled above.
            ASSERT_EQ(hevc_parse_slice_segment_header(st, &u.header, st->rbsp, payload, length), 0);
            hevc_slice_info_t &s = st->slice;
            EXPECT_EQ(s.first_slice_segment_in_pic_flag, t.get("first_slice_segment_in_pic_flag"));
            EXPECT_EQ(s.pic_parameter_set_id, t.get("slice_pic_parameter_set_id"));
            EXPECT_EQ(s.dependent_slice_segment_flag, t.get("dependent_slice_segment_flag", 0));
            EXPECT_EQ(s.slice_segment_address, (uint64_t)t.get("slice_segment_address", 0));
            EXPECT_EQ(s.slice_type, t.get("slice_type"));
            EXPECT_EQ(s.pic_order_cnt_lsb, t.get("slice_pic_order_cnt_lsb", 0));
            static const uint32_t kind_bit[3] = {1, 2, 4};
            if (s.first_slice_segment_in_pic_flag) {
                // The previous picture must be stored before current is reset, or a blank entry
                // would be stored in its place.
                finish_picture();
                current = picture_seen();
                current.ours.type = HEVC_PICTURE_TYPE_NONE;
                hevc_set_picture_info(st, &current.ours, &s, &st->active_sps, &st->sei);
                current.traced_type = (int)type;
                current.traced_pic_struct = pic_struct_pending;
                // Cleared once used, so a following picture without a timing message doesn't
                // inherit this one's pic_struct.
                pic_struct_pending = -1;
                in_picture = true;
            } else {
                // A later segment of the same picture: the test agrees with the trace.
                EXPECT_EQ(hevc_starts_new_picture(st, &s, &previous_slice), 0);
                hevc_update_picture_info(st, &current.ours, &s);
            }
            // The guard keeps the index inside the three entries of kind_bit.
            if (s.slice_type < 3)
                current.traced_kinds |= kind_bit[s.slice_type];
            // Copied last, because the check for a new picture above compares the current slice
            // with the one before it.
            previous_slice = s;
        } else
            finish_picture();
    }
    // No unit follows the last picture to close it, so it is closed here.
    finish_picture();

    std::vector<nal_oracle::decoded_picture> decoded = nal_oracle::probe_decoded_pictures(path + ".mp4");
    // From here on, pictures[i] and decoded[i] are taken as the same picture, both in decoding
    // order; display order comes only from display_rank.
    ASSERT_EQ(pictures.size(), decoded.size());
    // The expected delta, counted in fields and indexed by pic_struct: 0, a plain frame, gives 2,
    // while 7 and 8, a frame shown twice or three times, give 4 and 6.
    static const uint8_t fields_of[13] = {2, 1, 1, 2, 2, 3, 3, 4, 6, 1, 1, 1, 1};
    // SIZE_MAX stands for no random-access picture so far; until one is seen, the check for
    // leading pictures is skipped.
    size_t last_irap = SIZE_MAX;
    for (size_t i = 0; i < pictures.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const picture_seen &p = pictures[i];
        int nut = p.traced_type;
        uint32_t expected_type = (p.traced_kinds & 1) ? 2 : (p.traced_kinds & 2) ? 1 : 0;
        EXPECT_EQ(p.ours.type, expected_type);
        EXPECT_EQ(decoded[i].type, expected_type == 0 ? "I" : expected_type == 1 ? "P" : "B");
        // The expected flags come from the traced NAL unit type alone: 16 to 23 are random-access
        // pictures, with IDR at 19 and 20; 8 and 9 are RASL, 6 and 7 RADL.
        EXPECT_EQ(p.ours.irap, nut >= 16 && nut <= 23);
        EXPECT_EQ(p.ours.idr, nut == 19 || nut == 20);
        EXPECT_EQ(p.ours.rasl, nut == 8 || nut == 9);
        EXPECT_EQ(p.ours.radl, nut == 6 || nut == 7);
        EXPECT_EQ(p.ours.random_accessible, decoded[i].key);
        EXPECT_EQ(p.ours.intra, expected_type == 0);
        // Without a pic_struct the duration follows from the coding: one field for a field-coded
        // picture, two for a frame.
        if (p.traced_pic_struct >= 0)
            EXPECT_EQ(p.ours.delta, fields_of[p.traced_pic_struct]);
        else
            EXPECT_EQ(p.ours.delta, p.ours.field_coded ? 1 : 2);
        // Leading pictures: after their random-access picture in decoding order, before it
        // on display. Behind a CRA they are the skipped (RASL) or decodable (RADL) ones.
        if (p.ours.irap)
            last_irap = i;
        else if (last_irap != SIZE_MAX) {
            // With the random-access picture at display rank 4, a picture decoded after it at rank
            // 2 is a leading one, and one at rank 5 is not.
            bool leading = decoded[i].display_rank < decoded[last_irap].display_rank;
            EXPECT_EQ(leading, p.ours.rasl || p.ours.radl);
            // RASL pictures refer to pictures from before their random-access picture, which an
            // IDR rules out; its leading pictures can only be RADL.
            if (leading && pictures[last_irap].ours.idr) {
                EXPECT_FALSE(p.ours.rasl);
            }
        }
    }

    auto probe = nal_oracle::probe_stream(path);
    // This is the SPS left active by the last units of the stream, so the comparison with ffprobe
    // expects the format to stay the same throughout.
    const hevc_sps_t &s = st->active_sps;
    EXPECT_EQ(probe["profile"], profile_name(s.ptl.general.profile_idc));
    EXPECT_EQ(probe["level"], std::to_string(s.ptl.general.level_idc));
    EXPECT_EQ(probe["width"], std::to_string(s.cropped_width));
    // ffmpeg gives each field of a field-coded stream as a picture of its own: its height is
    // half the frame's.
    EXPECT_EQ(probe["height"], std::to_string(s.cropped_height >> s.vui.field_seq_flag));
    EXPECT_EQ(probe["pix_fmt"], pix_fmt_of(s));
    EXPECT_EQ(probe["color_range"], s.vui.video_full_range_flag ? "pc" : "tv");
    if (s.vui.colour_description_present_flag) {
        EXPECT_EQ(probe["color_primaries"], nal_oracle::colour_name(s.vui.colour_primaries));
        EXPECT_EQ(probe["color_transfer"], nal_oracle::colour_name(s.vui.transfer_characteristics));
        EXPECT_EQ(probe["color_space"], nal_oracle::colour_name(s.vui.matrix_coeffs));
    }

    // The hvcC gathered from the stream's parameter sets is the one ffmpeg's muxer wrote, but
    // for two fields that ffmpeg leaves 0: parallelismType whenever
    // min_spatial_segmentation_idc is 0 (the record names the parallelism its picture
    // parameter sets use), and constantFrameRate (the record gives 2 when the HRD fixes the
    // picture rate of every sub-layer).
    uint32_t size = 0;
    uint8_t *built_bytes = hevc_build_hvcc_box(&st->config, &size);
    ASSERT_NE(built_bytes, nullptr);
    // The builder returns a buffer that the caller has to free. Copying it into a vector lets it
    // be freed at once, before a later ASSERT can return from the test.
    std::vector<uint8_t> built(built_bytes, built_bytes + size);
    free(built_bytes);
    ASSERT_EQ(built.size(), muxed.size());
    // Derives the code from the two PPS flags: 3 for wavefronts alone, 2 for tiles alone, 1 for
    // neither, and 0 when both are used and no single kind describes the stream.
    uint8_t parallelism = st->active_pps.entropy_coding_sync_enabled_flag
                              ? (st->active_pps.tiles_enabled_flag ? 0 : 3)
                              : (st->active_pps.tiles_enabled_flag ? 2 : 1);
    // The upper six bits of this byte are reserved and set to ones, so a wavefront stream gives
    // 0xFC | 3 = 0xFF.
    EXPECT_EQ(built[23], 0xFC | parallelism);
    if (st->config.min_spatial_segmentation_idc == 0) {
        EXPECT_EQ(muxed[23], 0xFC);
        // Taking over the built byte removes a difference that is already accounted for, so the
        // comparison of the whole vectors below can stay exact. When min_spatial_segmentation_idc
        // isn't 0, the byte is left alone and has to match by itself.
        muxed[23] = built[23];
    }
    // One sub-layer without the flag is enough to clear this. The loop includes the highest
    // sub-layer because the count is stored minus 1.
    bool fixed_rate = true;
    for (int i = 0; i <= s.sps_max_sub_layers_minus1; i++)
        fixed_rate &= s.vui.hrd.fixed_pic_rate_general_flag[i] != 0;
    // The constant frame rate code sits in the top two bits of the byte, so a value of 2 shows up
    // as 0x80.
    EXPECT_EQ(built[29] >> 6, fixed_rate ? 2 : 0);
    EXPECT_EQ(muxed[29] >> 6, 0);
    muxed[29] = built[29];
    EXPECT_EQ(built, muxed);

    // Takes the built box from raw bytes to the structured form, through a duplicate, and back to
    // bytes. Converting the duplicate and not the parsed original means that anything lost in the
    // copy shows up as a difference too.
    isom_codec_specific_t *raw = isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC,
                                                            VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    ASSERT_NE(raw, nullptr);
    raw->data.unstructured = (uint8_t *)malloc(built.size());
    memcpy(raw->data.unstructured, built.data(), built.size());
    raw->size = (uint32_t)built.size();
    isom_codec_specific_t *parsed = isom_codec_specific_convert(raw, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    ASSERT_NE(parsed, nullptr);
    isom_codec_specific_t *copy = isom_codec_specific_duplicate(parsed);
    ASSERT_NE(copy, nullptr);
    isom_codec_specific_t *again = isom_codec_specific_convert(copy, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(again->data.unstructured, again->data.unstructured + again->size), built);
    // The conversions and the duplication leave their source in place, so four separate objects
    // have to be destroyed.
    for (isom_codec_specific_t *r : {raw, parsed, copy, again})
        isom_codec_specific_destroy(r);
}

// A stream added here needs its muxed copy beside it, under the same name with ".mp4" appended,
// since the test reads both.
INSTANTIATE_TEST_SUITE_P(Streams, HevcStream,
                         ::testing::Values("nal_hevc_main.265", "nal_hevc_422p10.265", "nal_hevc_444_odd.265",
                                           "nal_hevc_opengop.265", "nal_hevc_fields.265", "nal_hevc_hrd.265"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             // Test names may hold only letters, digits and underscores, so the
                             // nine characters of "nal_hevc_" and the four of ".265" are cut off.
                             // "nal_hevc_main.265" has 17 characters, and 17 - 13 = 4 leaves
                             // "main".
                             return name.substr(9, name.size() - 13);
                         });

} // namespace
