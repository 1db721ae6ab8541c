/*
 * Checks the DTS stream parser and the 'ddts' record that describes a stream in an MP4 file. Bytes
 * go through a dts_parser into a dts_info_t, dts_update_specific_record condenses the result into
 * ddts_param, and the tests compare both, along with the codec type chosen from the record. The
 * update has to come after a successful parse, since it works from what the parse left behind.
 * Other tests take the record by itself: export, parse back, print. The last suite encodes tones
 * with ffmpeg and holds the parsed header against ffprobe's values.
 */
#include "container/codecs/dts.h"

#include "container/codecs/codec_types.h"

#include "codec_fixture.h"
#include "dts_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace codec_test;

namespace {

// Copies the box that dts_export_ddts allocates into a vector and frees the original, so callers
// own nothing. A null result becomes an empty vector and shows up as a mismatch.
bytes_t exported(const dts_specific_params_t &param)
{
    uint32_t size = 0;
    uint8_t *data = dts_export_ddts(&param, &size);
    bytes_t bytes = data ? bytes_t(data, data + size) : bytes_t();
    free(data);
    return bytes;
}

// The data goes before the struct that points to it. Clearing the pointer makes a second call do
// nothing.
void release(dts_specific_params_t *param)
{
    if (param->reserved_box) {
        free(param->reserved_box->data);
        free(param->reserved_box);
        param->reserved_box = nullptr;
    }
}

dts_specific_params_t sample_record()
{
    // CoreLayout 63 and CoreSize 0x3FFF fill their 6 and 14 bits completely, so a wrong width or
    // shift shows in the neighbouring fields. No reserved bytes are attached; a test that appends
    // some has to release the record.
    dts_specific_params_t param = {};
    param.DTSSamplingFrequency = 48000;
    param.maxBitrate = 1536000;
    param.avgBitrate = 1509000;
    param.pcmSampleDepth = 24;
    param.FrameDuration = 1;
    param.StreamConstruction = 7;
    param.CoreLFEPresent = 1;
    param.CoreLayout = 63;
    param.CoreSize = 0x3FFF;
    param.StereoDownmix = 1;
    param.RepresentationType = 2;
    param.ChannelLayout = 0x000F;
    param.MultiAssetFlag = 0;
    param.LBRDurationMod = 1;
    return param;
}

// The box bytes field by field: three 32-bit rates, the sample depth, then FrameDuration (2
// bits), StreamConstruction (5), CoreLFEPresent (1), CoreLayout (6), CoreSize (14),
// StereoDownmix (1), RepresentationType (3), ChannelLayout (16), MultiAssetFlag (1),
// LBRDurationMod (1), ReservedBoxPresent (1) and five zero bits; and back.
TEST(DtsRecord, DdtsFieldsSitWhereTheFormatPutsThem)
{
    // The four one-bit flags are the opposite of those in sample_record(), so a flag stuck at one
    // value fails one of the two rows. The differing bytes of maxBitrate show a reversed byte
    // order.
    dts_specific_params_t other = {};
    other.DTSSamplingFrequency = 96000;
    other.maxBitrate = 0x01020304;
    other.avgBitrate = 0x0A0B0C0D;
    other.pcmSampleDepth = 16;
    other.FrameDuration = 2;
    other.StreamConstruction = 21;
    other.CoreLFEPresent = 0;
    other.CoreLayout = 9;
    other.CoreSize = 0x1234;
    other.StereoDownmix = 0;
    other.RepresentationType = 5;
    other.ChannelLayout = 0xA55A;
    other.MultiAssetFlag = 1;
    other.LBRDurationMod = 0;
    struct row {
        dts_specific_params_t param;
        bytes_t payload;
    } rows[] = {
        {sample_record(),
         {0, 0, 0xBB, 0x80, 0, 0x17, 0x70, 0, 0, 0x17, 0x06, 0x88, 24,
          0x4F,             // 01 00111 1
          0xFF, 0xFF, 0xFA, // 111111 11111111111111 1 010
          0x00, 0x0F,
          0x40}}, // 0 1 0 00000
        {other,
         {0, 1, 0x77, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 16,
          0xAA,             // 10 10101 0
          0x25, 0x23, 0x45, // 001001 01001000110100 0 101
          0xA5, 0x5A,
          0x80}}, // 1 0 0 00000
    };
    // The parser gets the whole box, header included. The payload is 13 bytes of rates and depth
    // plus 56 bits of packed fields, 20 bytes, which makes a box of 28.
    for (const row &r : rows) {
        EXPECT_EQ(exported(r.param), make_box("ddts", r.payload));
        dts_specific_params_t parsed = {};
        bytes_t box = make_box("ddts", r.payload);
        ASSERT_EQ(0, dts_parse_ddts_bytes(&parsed, box.data(), box.size()));
        EXPECT_EQ(r.param.DTSSamplingFrequency, parsed.DTSSamplingFrequency);
        EXPECT_EQ(r.param.maxBitrate, parsed.maxBitrate);
        EXPECT_EQ(r.param.avgBitrate, parsed.avgBitrate);
        EXPECT_EQ(r.param.pcmSampleDepth, parsed.pcmSampleDepth);
        EXPECT_EQ(r.param.FrameDuration, parsed.FrameDuration);
        EXPECT_EQ(r.param.StreamConstruction, parsed.StreamConstruction);
        EXPECT_EQ(r.param.CoreLFEPresent, parsed.CoreLFEPresent);
        EXPECT_EQ(r.param.CoreLayout, parsed.CoreLayout);
        EXPECT_EQ(r.param.CoreSize, parsed.CoreSize);
        EXPECT_EQ(r.param.StereoDownmix, parsed.StereoDownmix);
        EXPECT_EQ(r.param.RepresentationType, parsed.RepresentationType);
        EXPECT_EQ(r.param.ChannelLayout, parsed.ChannelLayout);
        EXPECT_EQ(r.param.MultiAssetFlag, parsed.MultiAssetFlag);
        EXPECT_EQ(r.param.LBRDurationMod, parsed.LBRDurationMod);
        EXPECT_EQ(nullptr, parsed.reserved_box);
    }
    // Reserved bytes set ReservedBoxPresent and follow the fixed fields.
    dts_specific_params_t param = sample_record();
    const uint8_t extra[4] = {0, 0, 0, 0};
    ASSERT_EQ(0, dts_append_extension_bytes(&param, extra, 4));
    bytes_t bytes = exported(param);
    ASSERT_EQ(32u, bytes.size());
    // 0x60 is LBRDurationMod (0x40) from the sample record plus ReservedBoxPresent (0x20), which
    // the export sets because bytes are attached.
    EXPECT_EQ(0x60, bytes[27]);
    EXPECT_EQ(bytes_t(4, 0), bytes_t(bytes.begin() + 28, bytes.end()));
    release(&param);
}

TEST(DtsRecord, BuildsAndParsesDdtsWithAndWithoutReservedBytes)
{
    dts_specific_params_t param = sample_record();
    bytes_t bytes = exported(param);
    ASSERT_EQ(28u, bytes.size());
    EXPECT_EQ(bytes_t({0, 0, 0, 28, 'd', 'd', 't', 's'}), bytes_t(bytes.begin(), bytes.begin() + 8));
    EXPECT_EQ(0, bytes[27] & 0x20);
    dts_specific_params_t parsed = {};
    ASSERT_EQ(0, dts_parse_ddts_bytes(&parsed, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, exported(parsed));
    EXPECT_EQ(1509000u, parsed.avgBitrate);
    EXPECT_EQ(2, parsed.RepresentationType);

    const uint8_t extra[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, dts_append_extension_bytes(&param, extra, 8));
    // An append of zero bytes is refused with -4 and leaves the eight bytes of the call before in
    // place: the export below is still 28 + 8 = 36 bytes long.
    EXPECT_EQ(-4, dts_append_extension_bytes(&param, extra, 0));
    bytes = exported(param);
    ASSERT_EQ(36u, bytes.size());
    EXPECT_EQ(0x20, bytes[27] & 0x20);
    EXPECT_EQ(bytes_t(extra, extra + 8), bytes_t(bytes.begin() + 28, bytes.end()));
    parsed = {};
    ASSERT_EQ(0, dts_parse_ddts_bytes(&parsed, bytes.data(), bytes.size()));
    ASSERT_NE(nullptr, parsed.reserved_box);
    EXPECT_EQ(bytes, exported(parsed));
    EXPECT_EQ(0x3FFF, parsed.CoreSize);
    EXPECT_EQ(63, parsed.CoreLayout);
    release(&parsed);

    // ReservedBoxPresent on a box that ends with the fixed fields.
    bytes_t short_box(bytes.begin(), bytes.begin() + 28);
    // The low byte of the big-endian size goes from 36 to 28 to match the cut, while byte 27 keeps
    // its 0x20 bit. The flag with nothing behind it must parse without an error and without a
    // reserved box.
    short_box[3] = 28;
    parsed = {};
    ASSERT_EQ(0, dts_parse_ddts_bytes(&parsed, short_box.data(), short_box.size()));
    EXPECT_EQ(nullptr, parsed.reserved_box);

    // The 64-bit size form.
    bytes_t large = concat({{0, 0, 0, 1, 'd', 'd', 't', 's', 0, 0, 0, 0, 0, 0, 0, 44},
                            bytes_t(bytes.begin() + 8, bytes.end())});
    // A 32-bit size of 1 sends the parser to the 64-bit size, so the header takes 16 bytes instead
    // of 8: 16 + 20 fixed + 8 reserved = 44. The reserved length of 8 shows that the longer header
    // was taken off.
    ASSERT_EQ(0, dts_parse_ddts_bytes(&parsed, large.data(), large.size()));
    EXPECT_EQ(48000u, parsed.DTSSamplingFrequency);
    ASSERT_NE(nullptr, parsed.reserved_box);
    EXPECT_EQ(8u, parsed.reserved_box->length);
    release(&parsed);
    release(&param);
}

// A 'dxpb' box in the reserved bytes turns construction 14 from DTSH into DTSX, but changes
// nothing for construction 2 or when MultiAssetFlag is set. One row puts a 'free' box in front of
// it, so the search has to step from box to box by size.
TEST(DtsRecord, ChoosesTheCodecType)
{
    struct row {
        uint8_t construction;
        uint8_t multi_asset;
        bytes_t reserved;
        const isom_type_tag_t *type;
    } rows[] = {
        {2, 0, {}, &VELMOR_CODEC_TYPE_ISO_DTSC},
        {17, 0, {}, &VELMOR_CODEC_TYPE_ISO_DTSL},
        {18, 0, {}, &VELMOR_CODEC_TYPE_ISO_DTSE},
        {14, 0, {}, &VELMOR_CODEC_TYPE_ISO_DTSH},
        {14, 0, make_box("dxpb", {0, 0, 0, 0}), &VELMOR_CODEC_TYPE_ISO_DTSX},
        {14, 0, concat({make_box("free", {9, 9}), make_box("dxpb", {0, 0, 0, 0})}),
         &VELMOR_CODEC_TYPE_ISO_DTSX},
        {2, 0, make_box("dxpb", {0, 0, 0, 0}), &VELMOR_CODEC_TYPE_ISO_DTSC},
        {14, 1, make_box("dxpb", {0, 0, 0, 0}), &VELMOR_CODEC_TYPE_ISO_DTSH},
        {1, 1, {}, &VELMOR_CODEC_TYPE_ISO_DTSH},
        // A value past the table, as a parsed box may hold.
        {25, 0, make_box("dxpb", {0, 0, 0, 0}), &VELMOR_CODEC_TYPE_ISO_DTSH},
        // A zero box size ends the walk; so does the end of the bytes.
        {14, 0, concat({bytes_t(12, 0), make_box("dxpb", {0, 0, 0, 0})}), &VELMOR_CODEC_TYPE_ISO_DTSH},
        {14, 0, concat({{0xFF, 0xFF, 0xFF, 0xF0}, fourcc_bytes("free"), bytes_t(8, 0)}),
         &VELMOR_CODEC_TYPE_ISO_DTSH},
    };
    for (const auto &r : rows) {
        dts_specific_params_t param = {};
        param.StreamConstruction = r.construction;
        param.MultiAssetFlag = r.multi_asset;
        // Rows without reserved bytes skip the append, because a length of zero is an error there.
        if (!r.reserved.empty()) {
            ASSERT_EQ(0, dts_append_extension_bytes(&param, r.reserved.data(),
                                                    (uint32_t)r.reserved.size()));
        }
        EXPECT_TRUE(isom_type_equal(*r.type, dts_get_codec_type(&param)))
            << (int)r.construction << " " << r.reserved.size();
        release(&param);
    }
}

TEST(DtsRecord, DumpsTheFieldsAndComponents)
{
    dts_specific_params_t param = sample_record();
    // The 40 is the position given to the box and comes back in the position line. FrameDuration 1
    // prints as 512 << 1 = 1024 samples.
    raw_box raw(exported(param), 40);
    std::string text;
    ASSERT_EQ(0, capture_print(dts_print_ddts, raw, &text, 1));
    EXPECT_EQ("    [ddts: DTS Specific Box]\n"
              "        position = 40\n"
              "        size = 28\n"
              "        DTSSamplingFrequency = 48000 Hz\n"
              "        maxBitrate = 1536000 bit/s\n"
              "        avgBitrate = 1509000 bit/s\n"
              "        pcmSampleDepth = 24 bits\n"
              "        FrameDuration = 1 (1024 samples)\n"
              "        StreamConstruction = 0x07\n"
              "            Core substream\n"
              "                Core\n"
              "                XCH\n"
              "            Extension substream\n"
              "                XBR\n"
              "        CoreLFEPresent = 1 (LFE exists)\n"
              "        CoreLayout = 63 (Undefined)\n"
              "        CoreSize = 16383\n"
              "        StereoDownmix = 1 (embedded downmix present)\n"
              "        RepresentationType = 2 (Lt/Rt Encoded for matrix surround decoding)\n"
              "        ChannelLayout = 0x000f\n"
              "            Center in front of listener\n"
              "            Left/Right in front\n"
              "            Left/Right surround on side in rear\n"
              "            Low frequency effects subwoofer\n"
              "        MultiAssetFlag = 0 (single asset)\n"
              "        LBRDurationMod = 1 (1024 -> 1536 samples)\n"
              "        ReservedBoxPresent = 0 (no ReservedBox)\n"
              "        Reserved = 0x00\n",
              text);
}

// Holds a bitstream over the given bytes and the info that the parse functions fill. The info
// borrows the `bits` pointer, so the stream is freed in the destructor, together with reserved
// bytes that an update may have attached to ddts_param. Tests using this struct need no release()
// of their own.
struct dts_parser {
    dts_info_t info = {};
    velmor_bitstream_t *bits;
    explicit dts_parser(const bytes_t &data)
    {
        bits = velmor_bitstream_new_memory();
        // data() of an empty vector may be null, so the import is skipped and the stream stays
        // empty.
        if (!data.empty())
            velmor_bs_import(bits->bs, data.data(), (uint32_t)data.size());
        info.bits = bits;
        info.exss[0].num_presentations = 1;
        info.exss[0].num_assets = 1;
    }
    ~dts_parser()
    {
        release(&info.ddts_param);
        velmor_bitstream_free_memory(bits);
    }
};

TEST(DtsCore, ParsesTheCoreFrameHeader)
{
    dts_parser p(core_frame(core_fields()));
    // Detection does not use up the sync word: the parse after it still reads the frame from its
    // start.
    EXPECT_EQ(1, dts_detect_substream_type(&p.info));
    ASSERT_EQ(0, dts_parse_core_substream(&p.info));
    EXPECT_EQ(48000u, p.info.core.sampling_frequency);
    // NBLKS 15 means 16 blocks of 32 samples, 512 together, and FSIZE 2012 means 2013 bytes.
    // CoreSize below keeps the form of the field, one less than the frame size.
    EXPECT_EQ(512u, p.info.core.frame_duration);
    EXPECT_EQ(2013u, p.info.frame_size);
    // AMODE 9 gives centre (1), left/right (2) and the surround pair (4); LFF adds the low
    // frequency bit (8). Pairs count double, so there are 1 + 2 + 2 + 1 = 6 channels.
    EXPECT_EQ(0x007 | 0x008, p.info.core.speaker_layout);
    EXPECT_EQ(24, p.info.core.pcm_resolution);
    EXPECT_EQ(6u, dts_max_channel_count(&p.info));
    dts_update_specific_record(&p.info);
    const dts_specific_params_t &d = p.info.ddts_param;
    EXPECT_EQ(1, d.StreamConstruction);
    EXPECT_EQ(9, d.CoreLayout);
    EXPECT_EQ(1, d.CoreLFEPresent);
    EXPECT_EQ(2012, d.CoreSize);
    EXPECT_EQ(48000u, d.DTSSamplingFrequency);
    // FrameDuration says how often 512 samples are doubled: 0 for 512, 1 for 1024, 3 for 4096.
    EXPECT_EQ(0, d.FrameDuration);
    EXPECT_EQ(24, d.pcmSampleDepth);
    EXPECT_EQ(0x000F, d.ChannelLayout);
    EXPECT_EQ(0, d.MultiAssetFlag);
    EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_ISO_DTSC, dts_get_codec_type(&d)));
}

// The fixture pads each frame to its stated size, so the refusal comes from the changed field and
// not from missing bytes. The five-block row clears FTYPE too, which keeps the block rule for
// FTYPE 1 from being the one that refuses it.
TEST(DtsCore, RefusesInconsistentHeaders)
{
    struct row {
        const char *what;
        void (*change)(core_fields &);
    } rows[] = {
        {"NBLKS 14 with FTYPE 1", [](core_fields &f) { f.blocks = 14; }},
        {"five blocks", [](core_fields &f) { f.ftype = 0; f.blocks = 4; }},
        {"deficit with FTYPE 1", [](core_fields &f) { f.deficit = 30; }},
        {"SFREQ 4", [](core_fields &f) { f.sfreq = 4; }},
        {"PCMR 4", [](core_fields &f) { f.pcmr = 4; }},
        {"LFF 3", [](core_fields &f) { f.lff = 3; }},
        {"frame of 95 bytes", [](core_fields &f) { f.fsize = 94; }},
    };
    for (const auto &r : rows) {
        core_fields f;
        r.change(f);
        dts_parser p(core_frame(f));
        EXPECT_EQ(-3, dts_parse_core_substream(&p.info)) << r.what;
    }
    bytes_t wrong_sync = core_frame(core_fields());
    // One changed byte of the sync word must be noticed twice: detection reports 0, and the core
    // parse checks the word itself instead of relying on detection.
    wrong_sync[0] = 0x7E;
    dts_parser p(wrong_sync);
    EXPECT_EQ(0, dts_detect_substream_type(&p.info));
    EXPECT_EQ(-3, dts_parse_core_substream(&p.info));
}

TEST(DtsCore, FindsXchAndX96BehindTheCore)
{
    // The extension starts at byte 1973, which is not a multiple of four. Its size field holds the
    // size less one: for XCH, 39 ends it at the frame end and 40 one byte behind, and both are
    // taken. With 35 it ends four bytes early and is not taken as XCH.
    const uint32_t frame_bytes = 2013, offset = frame_bytes - 40;
    struct row {
        const char *what;
        uint32_t ext_audio_id, sync, size;
        uint32_t flags;
        uint8_t construction;
        uint32_t rate;
    } rows[] = {
        {"XCH ending at the frame end", 0, 0x5A5A5A5A, frame_bytes - offset - 1, 0x9, 2, 48000},
        {"XCH one byte past it", 0, 0x5A5A5A5A, frame_bytes - offset, 0x9, 2, 48000},
        {"XCH with a size pointing elsewhere", 0, 0x5A5A5A5A, frame_bytes - offset - 5, 0x1, 1, 48000},
        {"XCH under EXT_AUDIO_ID 2", 2, 0x5A5A5A5A, frame_bytes - offset - 1, 0x1, 1, 48000},
        {"X96", 2, 0x1D95F262, frame_bytes - offset - 1, 0x5, 4, 96000},
    };
    for (const auto &r : rows) {
        dts_parser p(core_with_extension(r.ext_audio_id, r.sync, offset, r.size));
        ASSERT_EQ(0, dts_parse_core_substream(&p.info)) << r.what;
        // Bit 0x1 stands for the core, 0x8 for XCH and 0x4 for X96. A sync word that is not
        // accepted leaves 0x1 and construction 1: the frame still parses, just without an
        // extension.
        EXPECT_EQ(r.flags, p.info.flags) << r.what;
        dts_update_specific_record(&p.info);
        EXPECT_EQ(r.construction, p.info.ddts_param.StreamConstruction) << r.what;
        EXPECT_EQ(r.rate, p.info.ddts_param.DTSSamplingFrequency) << r.what;
        // X96 doubles the sampling rate, so the same core frame counts 1024 samples instead of
        // 512.
        if (r.rate == 96000) {
            EXPECT_EQ(1024u, p.info.frame_duration);
            EXPECT_EQ(1, p.info.ddts_param.FrameDuration);
        }
        if (r.flags & 0x8) {
            EXPECT_EQ(0x10, p.info.core.speaker_layout & 0x10) << r.what;
        }
    }
    // XXCH under an XCH-type extension id is refused.
    dts_parser p(core_with_extension(0, 0x47004A03, offset, 0));
    // Unlike the XCH under EXT_AUDIO_ID 2, which is passed over, this mismatch fails the whole
    // frame.
    EXPECT_EQ(-3, dts_parse_core_substream(&p.info));
}

TEST(DtsExtension, LbrOnlyStream)
{
    asset_spec lbr;
    lbr.coding_mode = 2;
    lbr.speaker_mask = 0x0003;
    lbr.data = lbr_header(12, 0x0003, 0x20 | 0x04 | 0x01);
    dts_parser p(extension_substream({lbr}, 0x01));
    EXPECT_EQ(2, dts_detect_substream_type(&p.info));
    // Starts at a value other than the expected 0, so the check shows that the call wrote it.
    uint8_t index = 9;
    ASSERT_EQ(0, dts_get_extension_index(&p.info, &index));
    EXPECT_EQ(0, index);
    ASSERT_EQ(0, dts_parse_extension_substream(&p.info));
    EXPECT_EQ(0x100u, p.info.flags);
    EXPECT_EQ(1, p.info.exss_count);
    dts_update_specific_record(&p.info);
    const dts_specific_params_t &d = p.info.ddts_param;
    EXPECT_EQ(18, d.StreamConstruction);
    EXPECT_EQ(48000u, d.DTSSamplingFrequency);
    EXPECT_EQ(4096u, p.info.frame_duration);
    EXPECT_EQ(3, d.FrameDuration);
    // The fixture's asset descriptor states 16 bits, so the 24 expected here shows that the depth
    // of an LBR stream is not taken from the descriptor.
    EXPECT_EQ(24, d.pcmSampleDepth);
    EXPECT_EQ(1, d.StereoDownmix);
    EXPECT_EQ(1, d.LBRDurationMod);
    // With no core substream, CoreLayout is 31 and not 0, while CoreSize is 0.
    EXPECT_EQ(31, d.CoreLayout);
    EXPECT_EQ(0, d.CoreSize);
    EXPECT_EQ(0x0003, d.ChannelLayout);
    EXPECT_EQ(3u, dts_max_channel_count(&p.info));
    EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_ISO_DTSE, dts_get_codec_type(&d)));
}

TEST(DtsExtension, TwoAssetsInOnePresentation)
{
    asset_spec front, rear;
    front.speaker_mask = 0x0003;
    front.data = bytes_t(20, 0);
    rear.speaker_mask = 0x0044;
    rear.data = bytes_t(30, 0);
    // Mask 0x03 makes both assets active, so their layouts are merged: 0x0003 | 0x0044 = 0x0047.
    // That is the centre and three pairs, 1 + 2 + 2 + 2 = 7 channels.
    dts_parser p(extension_substream({front, rear}, 0x03));
    ASSERT_EQ(0, dts_parse_extension_substream(&p.info));
    dts_update_specific_record(&p.info);
    EXPECT_EQ(1, p.info.ddts_param.MultiAssetFlag);
    EXPECT_EQ(0, p.info.ddts_param.RepresentationType);
    EXPECT_EQ(0x0047, p.info.ddts_param.ChannelLayout);
    EXPECT_EQ(7u, dts_max_channel_count(&p.info));
    EXPECT_TRUE(isom_type_equal(VELMOR_CODEC_TYPE_ISO_DTSH, dts_get_codec_type(&p.info.ddts_param)));

    // One asset of a representation type: the record takes it.
    asset_spec headphone;
    // With one_to_one off, the fixture writes the three-bit representation type in place of a
    // speaker mask, so there are no speaker positions and ChannelLayout stays 0.
    headphone.one_to_one = false;
    headphone.representation_type = 3;
    headphone.data = bytes_t(10, 0);
    dts_parser q(extension_substream({headphone}, 0x01));
    ASSERT_EQ(0, dts_parse_extension_substream(&q.info));
    dts_update_specific_record(&q.info);
    EXPECT_EQ(3, q.info.ddts_param.RepresentationType);
    EXPECT_EQ(0, q.info.ddts_param.ChannelLayout);
}

// An XLL component of one channel set of two channels, 48000 Hz and 24 bits, one segment of
// 512 samples; with `signature` the 'dxpb' signature follows its data.
bytes_t xll_component(bool signature)
{
    // The fields take 90 of the 128 header bits and 54 of the 64 set header bits; the rest is
    // padding. Both sizes are also written into the headers, less one, so a new field must still
    // fit.
    const uint32_t header_bytes = 16, set_header_bytes = 8;
    bit_writer w;
    w.put(32, 0x41A29547);
    w.put(4, 0);
    w.put(8, header_bytes - 1);
    w.put(5, 15); // 16-bit frame size
    w.put(16, 100);
    w.put(4, 0);  // one channel set
    w.put(4, 0);  // one segment
    w.put(4, 9);  // 512 samples a segment
    w.put(5, 15); // 16-bit segment sizes
    w.put(3, 0);
    w.put(5, 15); // 16-bit speaker masks
    w.pad_to(header_bytes);
    uint32_t set_start = w.bit_count;
    w.put(10, set_header_bytes - 1);
    w.put(4, 1);  // two channels
    w.put(2, 0);
    w.put(5, 23); // 24 bits
    w.put(5, 0);
    w.put(4, 12); // 48000 Hz
    w.put(2, 0);
    w.put(2, 0);
    w.put(1, 1);  // primary set
    w.put(1, 0);  // no embedded downmix
    w.put(1, 1);  // hierarchical
    w.put(1, 1);  // speaker mask follows
    w.put(16, 0x0006);
    w.pad_bits_to(set_start + set_header_bytes * 8);
    // The size takes 16 bits because the common header announced that width as 15 + 1. The 10
    // bytes must agree with the sum below.
    w.put(16, 9); // a segment of 10 bytes
    uint32_t p = w.bit_count;
    // Works out where the signature belongs. From bit 208 it moves 8 bits, because an aligned
    // position still moves a whole byte, then over 16 bits and the 10 segment bytes to 312, then
    // up to the 32-bit border at 320, which is byte 40. The component starts at byte 96 of the
    // substream, a multiple of four, so the border is the same counted from either start.
    p += 8 - p % 8 + 16 + 10 * 8;
    p += 32 - p % 32;
    w.pad_to(p / 8);
    if (signature) {
        bytes_t dxpb = {0x02, 0x00, 0x08, 0x50};
        w.bytes.insert(w.bytes.end(), dxpb.begin(), dxpb.end());
    }
    // Zero bytes follow in both variants, so without the signature there are still zeros to read
    // at byte 40 rather than the end of the data.
    w.pad_to(w.bytes.size() + 8);
    return w.bytes;
}

TEST(DtsExtension, LosslessOnlyStream)
{
    for (bool signature : {false, true}) {
        asset_spec xll;
        xll.coding_mode = 1;
        xll.speaker_mask = 0x0002;
        xll.data = xll_component(signature);
        dts_parser p(extension_substream({xll}, 0x01));
        ASSERT_EQ(0, dts_parse_extension_substream(&p.info)) << signature;
        EXPECT_EQ(0x200u, p.info.flags);
        const dts_asset_info_t &asset = p.info.exss[0].assets[0];
        EXPECT_EQ(48000u, asset.xll.sampling_frequency);
        EXPECT_EQ(512u, asset.xll.frame_duration);
        EXPECT_EQ(24, asset.xll.pcm_resolution);
        EXPECT_EQ(0x0002, asset.xll.speaker_layout);
        EXPECT_EQ(signature, asset.xll.dxpb == 1);
        dts_update_specific_record(&p.info);
        const dts_specific_params_t &d = p.info.ddts_param;
        EXPECT_EQ(17, d.StreamConstruction);
        EXPECT_EQ(24, d.pcmSampleDepth);
        EXPECT_EQ(48000u, d.DTSSamplingFrequency);
        EXPECT_EQ(2u, dts_max_channel_count(&p.info));
        // The signature found behind the XLL data becomes a 'dxpb' box in the record's reserved
        // bytes, and with it construction 17 gives DTSX instead of DTSL.
        EXPECT_TRUE(isom_type_equal(signature ? VELMOR_CODEC_TYPE_ISO_DTSX : VELMOR_CODEC_TYPE_ISO_DTSL,
                                    dts_get_codec_type(&d)));
        if (signature) {
            ASSERT_NE(nullptr, d.reserved_box);
            EXPECT_EQ(make_box("dxpb", {0, 0, 0, 0}),
                      bytes_t(d.reserved_box->data, d.reserved_box->data + d.reserved_box->length));
        }
    }
}

TEST(DtsExtension, RefusesFramesBelowTenBytes)
{
    asset_spec aux;
    aux.data = bytes_t(4, 0);
    // The header states 9 bytes, one below the limit, in place of the 96 + 4 = 100 that the
    // fixture would work out itself.
    dts_parser p(extension_substream({aux}, 0x01, 9));
    EXPECT_EQ(-3, dts_parse_extension_substream(&p.info));
}

TEST(DtsTables, SpeakerMasksAndCounts)
{
    // The mask has one bit for each speaker, while the layout uses a single bit for a pair. So the
    // five bits of 0x2F give four, and the two bits of 0x1800000 become 0x8000.
    EXPECT_EQ(0x000F, dts_speaker_mask_to_layout(0x2F));
    EXPECT_EQ(0x8000, dts_speaker_mask_to_layout(0x1800000));
    EXPECT_EQ(6u, dts_speaker_count(0x000F));
}

// ffmpeg's DTS core encoder: the frame header parsed against ffprobe's reading.
struct dts_case {
    const char *layout;
    int rate;
    // Stated by hand, because the channel count asked from ffprobe does not tell whether one of
    // them is the low frequency channel.
    bool lfe;
};

class DtsOracle : public ::testing::TestWithParam<dts_case> {};

TEST_P(DtsOracle, CoreHeaderMatchesFfprobe)
{
    const dts_case &c = GetParam();
    // ffmpeg marks its dca encoder as experimental and needs -strict -2 to use it.
    std::string path = encode("dts", "tone.dts", tone(c.layout, c.rate), "-c:a dca -strict -2");
    ASSERT_FALSE(path.empty());
    uint32_t rate = (uint32_t)atoi(probe(path, "sample_rate").c_str());
    uint32_t channels = (uint32_t)atoi(probe(path, "channels").c_str());
    auto packets = velmo_test::ffprobe_rows(path, "a:0", "packet", "size,duration_time");
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(2u, packets[0].size());
    bytes_t stream = velmo_test::read_file(path);
    dts_parser p(stream);
    ASSERT_EQ(1, dts_detect_substream_type(&p.info));
    ASSERT_EQ(0, dts_parse_core_substream(&p.info));
    EXPECT_EQ(rate, p.info.core.sampling_frequency);
    EXPECT_EQ(channels, dts_speaker_count(p.info.core.speaker_layout));
    EXPECT_EQ(c.lfe, (p.info.core.speaker_layout & 0x8) != 0);
    // ffprobe writes the fields in its own order: duration_time, size.
    EXPECT_EQ((uint32_t)atoi(packets[0][1].c_str()), p.info.frame_size);
    // One sample lasts about 2.1e-5 seconds at 48000 Hz and longer at the lower rates, so a
    // tolerance of 1e-5 accepts ffprobe's rounding but not a duration wrong by a sample.
    EXPECT_NEAR(atof(packets[0][0].c_str()), (double)p.info.core.frame_duration / rate, 1e-5);
    // The stream position is at the end of the header; the next frame follows the first.
    dts_parser second(bytes_t(stream.begin() + p.info.frame_size, stream.end()));
    // The second parse succeeds only if frame_size led exactly to the next sync word.
    EXPECT_EQ(0, dts_parse_core_substream(&second.info));

    dts_update_specific_record(&p.info);
    const dts_specific_params_t &d = p.info.ddts_param;
    EXPECT_EQ(1, d.StreamConstruction);
    EXPECT_EQ(rate, d.DTSSamplingFrequency);
    EXPECT_EQ(c.lfe, d.CoreLFEPresent == 1);
    EXPECT_EQ(p.info.frame_size - 1, d.CoreSize);
    EXPECT_EQ(channels, dts_max_channel_count(&p.info));
    EXPECT_EQ(channels, dts_speaker_count(d.ChannelLayout));
    bytes_t ddts = exported(d);
    dts_specific_params_t parsed = {};
    ASSERT_EQ(0, dts_parse_ddts_bytes(&parsed, ddts.data(), ddts.size()));
    EXPECT_EQ(ddts, exported(parsed));
}

// The 5.1 case is the one with a low frequency channel, so the lfe checks see both outcomes.
INSTANTIATE_TEST_SUITE_P(Layouts, DtsOracle,
                         ::testing::Values(dts_case{"mono", 44100, false},
                                           dts_case{"stereo", 32000, false},
                                           dts_case{"quad", 48000, false},
                                           dts_case{"5.1", 48000, true}));

} // namespace
