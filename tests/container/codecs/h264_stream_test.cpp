// The H.264 parser over streams made by libx264, field by field against ffmpeg's
// trace_headers and ffprobe, and the avcC built from their parameter sets against the one
// ffmpeg's MP4 muxer wrote.
#include "container/codecs/codec_specific.h"
#include "container/codecs/h264.h"
#include "nal_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nal_oracle::traced_unit;

// Owns one parse state for the length of a test. Cleanup sits in the destructor because a failing
// ASSERT returns from the test at once, and the state must still be released. The constructor uses
// EXPECT, since ASSERT expands to a return statement that a constructor cannot take.
struct state_guard {
    h264_parse_state_t state;
    state_guard() { EXPECT_EQ(h264_parse_state_init(&state), 0); }
    ~state_guard() { h264_parse_state_cleanup(&state); }
};

struct stream_case {
    const char *name;
};

// What one access unit looked like, to us and to the oracle.
struct picture_seen {
    h264_picture_info_t ours;
    // Gathered over all slices of the picture, then turned into an expected type by
    // picture_type_of_kinds.
    uint32_t traced_kinds = 0; // slice kinds from the trace, bit per kind (P B I SP SI)
    bool traced_idr = false;
    bool traced_recovery = false;
    // -1 means that no pic_struct came before this picture; its expected duration then follows
    // from field_pic_flag alone.
    int traced_pic_struct = -1;
};

// The smallest primary_pic_type (plus one) whose slice kinds hold all of `kinds`.
uint32_t picture_type_of_kinds(uint32_t kinds)
{
    // Bit n stands for slice_type n after the modulo by 5, the same order as kind_bit in the slice
    // case below. The two must change together.
    enum { P = 1, B = 2, I = 4, SP = 8, SI = 16 };
    // The index is primary_pic_type plus one, which is also the numbering the test expects of
    // ours.type. Entry 0 is only a filler, and the search starts at 1.
    static const uint32_t sets[9] = {0, I, I | P, I | P | B, SI, SI | SP, I | SI, I | SI | P | SP,
                                     I | SI | P | SP | B};
    uint32_t best = 0, best_size = 99;
    for (uint32_t t = 1; t <= 8; t++) {
        // A set qualifies when it holds every kind seen, even if it allows more. P alone (1) fits
        // sets 2, 3, 7 and 8, and set 2 wins with two members. P with SP (9) fits only 7 and 8, so
        // the answer is 7.
        if ((sets[t] & kinds) != kinds)
            continue;
        uint32_t size = (uint32_t)__builtin_popcount(sets[t]);
        if (size < best_size) {
            best = t;
            best_size = size;
        }
    }
    return best;
}

const char *profile_name(const h264_sps_t &sps)
{
    switch (sps.profile_idc) {
    // The flags byte keeps constraint_set0_flag in bit 7, so 0x40 is constraint_set1_flag, which
    // turns Baseline into Constrained Baseline.
    case 66: return (sps.constraint_set_flags & 0x40) ? "Constrained Baseline" : "Baseline";
    case 77: return "Main";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 244: return "High 4:4:4 Predictive";
    default: return "?";
    }
}

// Builds ffmpeg's pixel format name from the SPS. Only the luma depth is looked at:
// chroma_format_idc 2 with bit_depth_luma_minus8 2 gives "yuv422p10le". The full-range "j" goes in
// after "yuv", as in "yuvj420p", so it is kept from "gray", and the else keeps it to 8-bit
// formats.
std::string pix_fmt_of(const h264_sps_t &sps)
{
    static const char *chroma[4] = {"gray", "yuv420p", "yuv422p", "yuv444p"};
    std::string fmt = chroma[sps.chroma_format_idc];
    if (sps.bit_depth_luma_minus8)
        fmt += std::to_string(8 + sps.bit_depth_luma_minus8) + "le";
    else if (sps.video_full_range_flag && sps.chroma_format_idc)
        fmt.insert(3, "j"); // ffmpeg's full-range names
    return fmt;
}

class H264Stream : public ::testing::TestWithParam<const char *> {};

// Walks the stream once, unit by unit, parsing each and comparing it with the trace entry of the
// same index. Slices are gathered into pictures along the way, and parameter sets into st->config.
// The checks after the loop need the whole stream: picture types, durations and display order, the
// stream description, and the avcC built from the gathered sets.
TEST_P(H264Stream, EveryUnitAgreesWithTraceHeadersAndFfprobe)
{
    std::string path = velmo_test::media_path(GetParam());
    std::vector<unsigned char> file = velmo_test::read_file(path);
    ASSERT_FALSE(file.empty());
    auto units = nal_oracle::split_units<h264_nalu_header_t>(file, h264_find_next_nal_unit);
    std::vector<traced_unit> traced = nal_oracle::trace_headers(path);
    // units[i] and traced[i] are paired by index from here on, so a differing count has to stop
    // the test.
    ASSERT_EQ(units.size(), traced.size());

    state_guard g;
    h264_parse_state_t *st = &g.state;
    // trace_headers reads the MP4's parameter sets first (its "Extradata"): so does our parser,
    // for SEI that comes before the stream's own parameter sets.
    std::vector<uint8_t> muxed = nal_oracle::find_box(velmo_test::read_file(path + ".mp4"), "avcC");
    ASSERT_FALSE(muxed.empty());
    {
        // A separate record, used only to prime the parser. st->config stays empty here, so the
        // avcC built at the end comes from the stream's own units and not from the bytes it is
        // compared with.
        h264_specific_params_t extradata = {};
        ASSERT_EQ(h264_parse_avcc_bytes(&extradata, muxed.data(), (uint32_t)muxed.size()), 0);
        for (velmor_entry_t *e = extradata.parameter_sets->sps_list.head; e; e = e->next) {
            auto *ps = (param_set_entry_t *)e->data;
            // A stored unit starts with its one-byte NAL header, while the parser wants the
            // payload after it, hence the + 1 and the length less one. The SPS loop runs before
            // the PPS loop because a PPS refers to an SPS.
            ASSERT_EQ(h264_parse_sps(st, st->rbsp, ps->nalUnit + 1, ps->nalUnitLength - 1u), 0);
        }
        for (velmor_entry_t *e = extradata.parameter_sets->pps_list.head; e; e = e->next) {
            auto *ps = (param_set_entry_t *)e->data;
            ASSERT_EQ(h264_parse_pps(st, st->rbsp, ps->nalUnit + 1, ps->nalUnitLength - 1u), 0);
        }
        h264_free_param_set_lists(&extradata);
    }
    std::vector<picture_seen> pictures;
    picture_seen current;
    bool in_picture = false;
    // SEI comes before the picture it describes, so what the trace says is held in these two
    // variables until the next first slice picks it up.
    bool recovery_pending = false;
    int pic_struct_pending = -1;
    h264_picture_info_t previous = {};
    // Closes the picture being gathered; calling it with none open does nothing, so any unit that
    // may end a picture can call it. The order count is computed only here, once every slice has
    // been folded in, and before the copy to `previous`, because the next picture's count is
    // derived from the values this call fills in.
    auto finish_picture = [&]() {
        if (!in_picture)
            return;
        ASSERT_EQ(h264_compute_poc(st, &current.ours, &previous), 0);
        previous = current.ours;
        pictures.push_back(current);
        in_picture = false;
    };

    for (size_t i = 0; i < units.size(); i++) {
        SCOPED_TRACE("NAL unit " + std::to_string(i));
        const traced_unit &t = traced[i];
        auto &unit = units[i];
        // Gives the halves of the pair readable names; both members are references, so no unit
        // bytes are copied.
        struct {
            h264_nalu_header_t &header;
            std::vector<uint8_t> &bytes;
        } u{unit.first, unit.second};
        ASSERT_EQ(u.header.nal_unit_type, t.get("nal_unit_type"));
        ASSERT_EQ(u.header.nal_ref_idc, t.get("nal_ref_idc"));
        // The unit's bytes begin with the one-byte NAL header, which the payload parsers do not
        // take. The parameter set calls on st->config further down take the whole unit, header
        // included.
        const uint8_t *payload = u.bytes.data() + 1;
        uint32_t length = (uint32_t)u.bytes.size() - 1;
        switch (u.header.nal_unit_type) {
        case 7: {
            ASSERT_EQ(h264_parse_sps(st, st->rbsp, payload, length), 0);
            const h264_sps_t &s = st->active_sps;
            EXPECT_EQ(s.profile_idc, t.get("profile_idc"));
            uint32_t flags = 0;
            // Rebuilds the byte as it is coded: flag k goes to bit 7 - k, so set 0 is 0x80 and set
            // 5 is 0x04, and the two reserved bits fill the bottom.
            for (int k = 0; k < 6; k++)
                flags |= (uint32_t)t.get("constraint_set" + std::to_string(k) + "_flag") << (7 - k);
            EXPECT_EQ(s.constraint_set_flags, flags | (uint32_t)t.get("reserved_zero_2bits"));
            EXPECT_EQ(s.level_idc, t.get("level_idc"));
            EXPECT_EQ(s.seq_parameter_set_id, t.get("seq_parameter_set_id"));
            // The second argument of get is the value expected when the trace lacks the field.
            // Profiles that do not code chroma_format_idc must come out as 1, which is 4:2:0.
            EXPECT_EQ(s.chroma_format_idc, t.get("chroma_format_idc", 1));
            EXPECT_EQ(s.separate_colour_plane_flag, t.get("separate_colour_plane_flag", 0));
            EXPECT_EQ(s.bit_depth_luma_minus8, t.get("bit_depth_luma_minus8", 0));
            EXPECT_EQ(s.bit_depth_chroma_minus8, t.get("bit_depth_chroma_minus8", 0));
            EXPECT_EQ(s.log2_max_frame_num, t.get("log2_max_frame_num_minus4") + 4);
            EXPECT_EQ(s.pic_order_cnt_type, t.get("pic_order_cnt_type"));
            if (s.pic_order_cnt_type == 0) {
                EXPECT_EQ(s.log2_max_pic_order_cnt_lsb, t.get("log2_max_pic_order_cnt_lsb_minus4") + 4);
            }
            EXPECT_EQ(s.max_num_ref_frames, t.get("max_num_ref_frames"));
            EXPECT_EQ(s.frame_mbs_only_flag, t.get("frame_mbs_only_flag"));
            EXPECT_EQ(s.video_full_range_flag, t.get("video_full_range_flag", 0));
            EXPECT_EQ(s.colour_primaries, t.get("colour_primaries", 0));
            EXPECT_EQ(s.transfer_characteristics, t.get("transfer_characteristics", 0));
            EXPECT_EQ(s.matrix_coefficients, t.get("matrix_coefficients", 0));
            // Without timing information the parser is expected to report 1 and 50, a tick of one
            // fiftieth of a second, rather than zeros.
            EXPECT_EQ(s.num_units_in_tick, t.get("num_units_in_tick", 1));
            EXPECT_EQ(s.time_scale, t.get("time_scale", 50));
            EXPECT_EQ(s.fixed_frame_rate_flag, t.get("fixed_frame_rate_flag", 0));
            EXPECT_EQ(s.pic_struct_present_flag, t.get("pic_struct_present_flag", 0));
            bool hrd = t.get("nal_hrd_parameters_present_flag", 0) || t.get("vcl_hrd_parameters_present_flag", 0);
            EXPECT_EQ(s.hrd.present, hrd);
            if (hrd) {
                EXPECT_EQ(s.hrd.cpb_removal_delay_length, t.get("cpb_removal_delay_length_minus1") + 1);
                EXPECT_EQ(s.hrd.dpb_output_delay_length, t.get("dpb_output_delay_length_minus1") + 1);
            }
            // 1 means the set is new and can be added, 0 that the same set is already held, and a
            // negative value that it conflicts with the configuration. Repeats must not reach the
            // append call, which refuses an id already in use, and a conflict stops the test
            // because each stream is expected to fit a single avcC.
            int r = h264_check_param_set_appendable(&st->config, H264_PARAMETER_SET_TYPE_SPS,
                                                    u.bytes.data(), (uint32_t)u.bytes.size());
            ASSERT_GE(r, 0);
            if (r == 1) {
                ASSERT_EQ(h264_append_param_set(&st->config, H264_PARAMETER_SET_TYPE_SPS,
                                                u.bytes.data(), (uint32_t)u.bytes.size()), 0);
            }
            break;
        }
        case 8: {
            ASSERT_EQ(h264_parse_pps(st, st->rbsp, payload, length), 0);
            const h264_pps_t &p = st->active_pps;
            EXPECT_EQ(p.pic_parameter_set_id, t.get("pic_parameter_set_id"));
            EXPECT_EQ(p.seq_parameter_set_id, t.get("seq_parameter_set_id"));
            EXPECT_EQ(p.entropy_coding_mode_flag, t.get("entropy_coding_mode_flag"));
            EXPECT_EQ(p.bottom_field_pic_order_in_frame_present_flag,
                      t.get("bottom_field_pic_order_in_frame_present_flag"));
            EXPECT_EQ(p.num_slice_groups_minus1, t.get("num_slice_groups_minus1"));
            EXPECT_EQ(p.num_ref_idx_l0_default_active_minus1, t.get("num_ref_idx_l0_default_active_minus1"));
            EXPECT_EQ(p.num_ref_idx_l1_default_active_minus1, t.get("num_ref_idx_l1_default_active_minus1"));
            EXPECT_EQ(p.weighted_pred_flag, t.get("weighted_pred_flag"));
            EXPECT_EQ(p.weighted_bipred_idc, t.get("weighted_bipred_idc"));
            EXPECT_EQ(p.deblocking_filter_control_present_flag, t.get("deblocking_filter_control_present_flag"));
            EXPECT_EQ(p.redundant_pic_cnt_present_flag, t.get("redundant_pic_cnt_present_flag"));
            int r = h264_check_param_set_appendable(&st->config, H264_PARAMETER_SET_TYPE_PPS,
                                                    u.bytes.data(), (uint32_t)u.bytes.size());
            ASSERT_GE(r, 0);
            if (r == 1) {
                ASSERT_EQ(h264_append_param_set(&st->config, H264_PARAMETER_SET_TYPE_PPS,
                                                u.bytes.data(), (uint32_t)u.bytes.size()), 0);
            }
            break;
        }
        case 6: {
            // An SEI unit belongs to the picture after it, so the one before must be closed first.
            finish_picture();
            // The active SPS is passed in because the layout of a picture timing message depends
            // on it, for example on whether pic_struct is present.
            ASSERT_EQ(h264_parse_sei(st->bits, &st->active_sps, &st->sei, st->rbsp, payload, length), 0);
            if (t.has("pic_struct")) {
                EXPECT_TRUE(st->sei.pic_timing.present);
                EXPECT_EQ(st->sei.pic_timing.pic_struct, t.get("pic_struct"));
                pic_struct_pending = (int)t.get("pic_struct");
            }
            if (t.has("recovery_frame_cnt")) {
                EXPECT_TRUE(st->sei.recovery_point.present);
                EXPECT_EQ(st->sei.recovery_point.recovery_frame_cnt, t.get("recovery_frame_cnt"));
                EXPECT_EQ(st->sei.recovery_point.broken_link_flag, t.get("broken_link_flag"));
                recovery_pending = true;
            }
            break;
        }
        case 1:
        case 5: {
            ASSERT_EQ(h264_parse_slice(st, &u.header, st->rbsp, payload, length), 0);
            h264_slice_info_t &s = st->slice;
            EXPECT_EQ(s.slice_type, t.get("slice_type") % 5);
            EXPECT_EQ(s.pic_parameter_set_id, t.get("pic_parameter_set_id"));
            EXPECT_EQ(s.frame_num, t.get("frame_num"));
            EXPECT_EQ(s.field_pic_flag, t.get("field_pic_flag", 0));
            EXPECT_EQ(s.bottom_field_flag, t.get("bottom_field_flag", 0));
            EXPECT_EQ(s.idr_pic_id, t.get("idr_pic_id", 0));
            EXPECT_EQ(s.pic_order_cnt_lsb, t.get("pic_order_cnt_lsb", 0));
            EXPECT_EQ(s.delta_pic_order_cnt_bottom, t.get("delta_pic_order_cnt_bottom", 0));
            // A slice may carry several marking commands, so each occurrence in the trace is
            // looked at; a single command 5 is enough to set the flag.
            bool mmco5 = false;
            for (int k = 0; k < t.count("memory_management_control_operation"); k++)
                mmco5 |= t.get("memory_management_control_operation", 0, k) == 5;
            EXPECT_EQ(s.has_mmco5, mmco5);
            static const uint32_t kind_bit[5] = {1, 2, 4, 8, 16};
            // A slice starting at macroblock 0 is taken as the first of a new picture; other
            // slices are folded into the current one.
            if (t.get("first_mb_in_slice") == 0) {
                finish_picture();
                current = picture_seen();
                // The whole of the last picture is copied, and the fields that must not carry over
                // are then reset by hand. The type has to be NONE before the call below, because
                // slice kinds are folded into what is already there.
                current.ours = previous; // carries the order-count state
                current.ours.type = H264_PICTURE_TYPE_NONE;
                current.ours.has_mmco5 = 0;
                current.ours.has_redundancy = current.ours.has_primary = 0;
                current.ours.broken_link_flag = 0;
                current.ours.recovery_frame_cnt = 0;
                h264_set_picture_info(st, &current.ours, &s, &st->sei);
                current.traced_idr = u.header.nal_unit_type == 5;
                current.traced_recovery = recovery_pending;
                current.traced_pic_struct = pic_struct_pending;
                // Cleared once handed over, so that a later picture without its own SEI does not
                // inherit these values.
                recovery_pending = false;
                pic_struct_pending = -1;
                in_picture = true;
            } else
                h264_update_picture_info(st, &current.ours, &s);
            current.traced_kinds |= kind_bit[t.get("slice_type") % 5];
            break;
        }
        default:
            finish_picture();
            break;
        }
    }
    // No unit follows the last picture to close it.
    finish_picture();

    // Per access unit: type, random access and duration against the trace; types, key flags
    // and display order against the MP4 twin and its decode.
    std::vector<nal_oracle::decoded_picture> decoded = nal_oracle::probe_decoded_pictures(path + ".mp4");
    ASSERT_EQ(pictures.size(), decoded.size());
    // Durations in fields, indexed by pic_struct: 2 for a frame, 1 for a single field, 3 when a
    // field is repeated (5 and 6), 4 and 6 for a frame shown twice or three times.
    static const uint8_t fields_of[9] = {2, 1, 1, 2, 2, 3, 3, 4, 6};
    for (size_t i = 0; i < pictures.size(); i++) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        const picture_seen &p = pictures[i];
        EXPECT_EQ(p.ours.type, picture_type_of_kinds(p.traced_kinds));
        const char *expected_type = p.ours.type == 1 ? "I" : p.ours.type == 2 ? "P" : "B";
        EXPECT_EQ(decoded[i].type, expected_type);
        EXPECT_EQ(p.ours.idr, p.traced_idr);
        EXPECT_EQ(p.ours.random_accessible, p.traced_idr || p.traced_recovery);
        EXPECT_EQ(p.ours.random_accessible, decoded[i].key);
        EXPECT_EQ(p.ours.independent, p.ours.type == 1);
        if (p.traced_pic_struct >= 0)
            EXPECT_EQ(p.ours.delta, fields_of[p.traced_pic_struct]);
        else
            EXPECT_EQ(p.ours.delta, p.ours.field_pic_flag ? 1 : 2);
    }
    // Between two IDR pictures, order counts sort the pictures as the decoder outputs them.
    size_t period = 0;
    // Each picture is compared with every earlier one back to the last IDR, where order counts
    // start again. With counts 0, 8, 4 in decoding order and display ranks 0, 2, 1, the pair (8,
    // 4) is "not before" on both sides, so it agrees.
    for (size_t i = 0; i < pictures.size(); i++) {
        if (pictures[i].ours.idr)
            period = i;
        for (size_t j = period; j < i; j++) {
            bool ours = pictures[j].ours.PicOrderCnt < pictures[i].ours.PicOrderCnt;
            bool theirs = decoded[j].display_rank < decoded[i].display_rank;
            EXPECT_EQ(ours, theirs) << "pictures " << j << " and " << i << ": order counts "
                                    << pictures[j].ours.PicOrderCnt << " and " << pictures[i].ours.PicOrderCnt
                                    << ", lsb " << pictures[j].ours.pic_order_cnt_lsb << " and "
                                    << pictures[i].ours.pic_order_cnt_lsb ;
        }
    }

    // The stream as ffprobe describes it.
    auto probe = nal_oracle::probe_stream(path);
    const h264_sps_t &s = st->active_sps;
    EXPECT_EQ(probe["profile"], profile_name(s));
    EXPECT_EQ(probe["level"], std::to_string(s.level_idc));
    EXPECT_EQ(probe["width"], std::to_string(s.cropped_width));
    EXPECT_EQ(probe["height"], std::to_string(s.cropped_height));
    EXPECT_EQ(probe["pix_fmt"], pix_fmt_of(s));
    // Compares two truth values, so whichever interlaced order ffprobe names matches a stream with
    // frame_mbs_only_flag 0.
    EXPECT_EQ(probe["field_order"] == "progressive", s.frame_mbs_only_flag == 1);
    if (s.colour_primaries) {
        EXPECT_EQ(probe["color_range"], s.video_full_range_flag ? "pc" : "tv");
        EXPECT_EQ(probe["color_primaries"], nal_oracle::colour_name(s.colour_primaries));
        EXPECT_EQ(probe["color_transfer"], nal_oracle::colour_name(s.transfer_characteristics));
        EXPECT_EQ(probe["color_space"], nal_oracle::colour_name(s.matrix_coefficients));
    }

    // The avcC gathered from the stream's parameter sets is the one ffmpeg's muxer wrote.
    // ffmpeg also gives profiles outside 100, 110, 122 and 144 (4:4:4 Predictive, 244) the
    // chroma and depth bytes, which the record carries for those four profiles alone.
    uint32_t size = 0;
    uint8_t *built_bytes = h264_build_avcc_box(&st->config, &size);
    ASSERT_NE(built_bytes, nullptr);
    // Copied into a vector and freed right away, so a failing ASSERT below cannot leak the buffer.
    std::vector<uint8_t> built(built_bytes, built_bytes + size);
    free(built_bytes);
    if (s.profile_idc == 244) {
        ASSERT_EQ(muxed.size(), built.size() + 4);
        // The first four bytes hold the box size, which differs by the 4 extra bytes, so the
        // comparison starts after them.
        EXPECT_TRUE(std::equal(built.begin() + 4, built.end(), muxed.begin() + 4));
        // The high bits of these bytes are reserved ones: chroma_format_idc 3 gives 0xFC | 3 =
        // 0xFF. The last byte counts the SPS extensions, and there are none.
        EXPECT_EQ(muxed[muxed.size() - 4], 0xFC | s.chroma_format_idc);
        EXPECT_EQ(muxed[muxed.size() - 3], 0xF8 | s.bit_depth_luma_minus8);
        EXPECT_EQ(muxed[muxed.size() - 2], 0xF8 | s.bit_depth_chroma_minus8);
        EXPECT_EQ(muxed.back(), 0);
        // The round trip below is expected to give the record without the extra bytes, so it
        // starts from our own form.
        muxed = built;
    } else
        EXPECT_EQ(built, muxed);

    // Parse, copy and build again through the codec-specific records.
    isom_codec_specific_t *raw = isom_codec_specific_create(VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264,
                                                            VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    ASSERT_NE(raw, nullptr);
    raw->data.unstructured = (uint8_t *)malloc(muxed.size());
    memcpy(raw->data.unstructured, muxed.data(), muxed.size());
    raw->size = (uint32_t)muxed.size();
    isom_codec_specific_t *parsed = isom_codec_specific_convert(raw, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    ASSERT_NE(parsed, nullptr);
    isom_codec_specific_t *copy = isom_codec_specific_duplicate(parsed);
    ASSERT_NE(copy, nullptr);
    isom_codec_specific_t *again = isom_codec_specific_convert(copy, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(again->data.unstructured, again->data.unstructured + again->size), muxed);
    // Neither convert nor duplicate uses up its source, so the four records are destroyed one by
    // one.
    for (isom_codec_specific_t *r : {raw, parsed, copy, again})
        isom_codec_specific_destroy(r);
}

INSTANTIATE_TEST_SUITE_P(Streams, H264Stream,
                         ::testing::Values("nal_avc_high.264", "nal_avc_422p10.264", "nal_avc_444_odd.264",
                                           "nal_avc_mbaff.264", "nal_avc_hrd.264", "nal_avc_opengop.264",
                                           "nal_avc_baseline.264"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             // Drops the 8 characters of "nal_avc_" and the 4 of ".264":
                             // "nal_avc_high.264" has 16, and 16 - 12 leaves "high". GoogleTest
                             // accepts only letters, digits and underscores in these names, hence
                             // the replacement of dots.
                             name = name.substr(8, name.size() - 12);
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

} // namespace
