// The WAVE importer: chunk walking and its refusals on byte fixtures, the movie, summary and
// LPCM timeline it builds, its access units, and ffmpeg's WAVE files read through the
// timeline equal to ffmpeg's own decode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/description/description.h"
#include "container/codecs/summary.h"
#include "container/core/movie/isom.h"
#include "importer_fixture.h"
#include "support/media.h"

namespace {

using bytes = std::vector<uint8_t>;

// Writes little-endian fields into b. Every method returns the builder itself, so a whole file can
// be written as one chained expression that ends in .b.
struct le_builder {
    bytes b;
    le_builder &u8(uint32_t v)
    {
        b.push_back((uint8_t)v);
        return *this;
    }
    // u8 keeps only the low byte of what it is given, so the upper bits passed down by u16 and u32
    // need no masking: u16(0xFFFE) writes FE FF, and u32(0x12345678) writes 78 56 34 12.
    le_builder &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    le_builder &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    // Reads exactly four characters, so a shorter identifier needs its padding space, as in "fmt
    // ".
    le_builder &fourcc(const char *c) { return u8(c[0]).u8(c[1]).u8(c[2]).u8(c[3]); }
    le_builder &raw(const bytes &more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // declared changes only the size field. The body is written whole whatever the field says,
    // which is how the tests make headers that promise more or fewer bytes than follow.
    le_builder &chunk(const char *id, const bytes &body, uint32_t declared = UINT32_MAX)
    {
        fourcc(id).u32(declared == UINT32_MAX ? (uint32_t)body.size() : declared).raw(body);
        // RIFF chunks start on even offsets. The pad byte is not part of the chunk's size: a LIST
        // body of 5 bytes declares 5 but takes 8 + 5 + 1 = 14 bytes, which moves the data from
        // offset 44 to 58.
        if (body.size() & 1)
            u8(0);
        return *this;
    }
};

// The defaults describe 16-bit stereo PCM at 48000 Hz, with blocks of 4 bytes. The fields of the
// extensible form are written only when tag is 0xFFFE.
struct format_fields {
    uint16_t tag = 1, channels = 2;
    uint32_t rate = 48000;
    uint16_t bits = 16;
    uint16_t block_align = 0; // 0: channels * bits / 8
    // Extensible form.
    uint16_t valid_bits = 0;
    uint32_t channel_mask = 0;
    bool pcm_guid = true;
    // The 22 bytes are the valid bits (2), the channel mask (4) and the sub-format GUID (16).
    // Another value changes only the declared size, not what is written.
    uint16_t extension_size = 22;
};

const bytes pcm_guid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bytes format_body(const format_fields &f)
{
    // Bits are rounded up to whole bytes and the valid bits play no part: six channels of 24 bits
    // give 6 * 3 = 18, even if only 20 bits are valid.
    uint16_t align = f.block_align ? f.block_align : (uint16_t)(f.channels * ((f.bits + 7) / 8));
    le_builder b;
    b.u16(f.tag).u16(f.channels).u32(f.rate).u32(f.rate * align).u16(align).u16(f.bits);
    // The plain body is 16 bytes long. The extension adds its 2-byte size field and 22 bytes, so
    // an extensible body has 40 and the data behind it starts at 12 + 8 + 40 + 8 = 68.
    if (f.tag == 0xFFFE) {
        b.u16(f.extension_size).u16(f.valid_bits).u32(f.channel_mask);
        bytes guid = pcm_guid;
        // One changed byte is enough to make the sub-format foreign, since the tests expect the
        // probe to refuse it with -3.
        if (!f.pcm_guid)
            guid[0] = 0x03;
        b.raw(guid);
    }
    return b.b;
}

// "RIFF", its size (all bytes after it unless given), "WAVE" and the chunks.
bytes riff(const bytes &chunks, uint32_t riff_size = UINT32_MAX)
{
    // The RIFF size leaves out its own 8-byte header but counts the "WAVE" identifier, hence the
    // 4. With a 16-byte format body and 400 bytes of data it is 4 + 24 + 408 = 436.
    le_builder b;
    b.fourcc("RIFF").u32(riff_size == UINT32_MAX ? (uint32_t)(4 + chunks.size()) : riff_size);
    b.fourcc("WAVE").raw(chunks);
    return b.b;
}

// Multiplying by 7 alone would repeat every 256 bytes; adding i >> 8 shifts each run, so byte 0 is
// 0 and byte 256 is 1. Data read from a wrong offset therefore does not pass for the right data by
// falling on the same phase.
bytes samples(size_t n)
{
    bytes data(n);
    for (size_t i = 0; i < n; i++)
        data[i] = (uint8_t)(i * 7 + (i >> 8));
    return data;
}

// Puts the first block at offset 44: 12 bytes of RIFF header, 24 of format chunk and 8 of data
// header. The data is measured from channels and bits alone, so f.block_align has to stay 0 here.
bytes plain_wave(uint32_t blocks, const format_fields &f = {})
{
    uint16_t align = (uint16_t)(f.channels * ((f.bits + 7) / 8));
    return riff(le_builder().chunk("fmt ", format_body(f)).chunk("data", samples(blocks * align)).b);
}

struct wave_view {
    uint32_t blocks;
    uint64_t data_offset;
};

// The timeline's sample count and where its first sample lies, once the probe accepted.
wave_view timeline_of(attached_importer &a)
{
    // Track 1 is the one the probe created. EXPECT is used because gtest's ASSERT macros return
    // without a value and cannot stand in a function that returns one.
    EXPECT_EQ(0, a.importer->funcs.build_timeline(a.importer, 1));
    isom_timeline_t *t = isom_find_timeline(a.root, 1);
    if (!t)
        return {0, 0};
    velmor_sample_t info{};
    // Samples are numbered from 1. A failed lookup yields position 0, which matches no accepted
    // row, as the headers alone take 44 bytes.
    uint64_t pos = t->get_sample_info(t, 1, &info) == 0 ? info.pos : 0;
    return {t->sample_count, pos};
}

TEST(WaveImporter, ChunkWalkAcceptsOrRefusesAsTheHeadersSay)
{
    format_fields ext;
    ext.tag = 0xFFFE;
    ext.bits = 24;
    ext.valid_bits = 20;
    ext.channel_mask = 3;
    // This and the next format copy the accepted extensible one and change a single field, so a
    // refusal can only come from that field.
    format_fields foreign = ext;
    foreign.pcm_guid = false;
    format_fields short_ext = ext;
    short_ext.extension_size = 20;
    format_fields float_format;
    float_format.tag = 3;
    float_format.bits = 32;
    format_fields zero_align;
    // In format_fields a block_align of 0 means "work it out", so a real zero can only be written
    // into the finished bytes. The field lies at offset 12, behind the tag, channels, rate and
    // byte rate.
    zero_align.block_align = 1; // patched to 0 below
    bytes fmt = format_body({});
    bytes fmt18 = fmt;
    // The two added bytes are an extension size of 0, the form a plain PCM header may also take.
    // They move the data to offset 46.
    fmt18.push_back(0);
    fmt18.push_back(0);
    bytes data = samples(400); // 100 blocks of 16-bit stereo
    bytes ext16 = format_body(ext);
    // Cuts the body before its extension while the tag still says extensible.
    ext16.resize(16);
    bytes zero_align_fmt = format_body(zero_align);
    zero_align_fmt[12] = zero_align_fmt[13] = 0;

    struct wave_case {
        const char *what;
        bytes file;
        int result;
        // Whole blocks only: 403 bytes of 4-byte blocks give 100, and 600 bytes of 6-byte blocks
        // give 100 too. Where the data runs to the end of the file, the trailing chunk counts as
        // data: 400 + 8 + 4 = 412 bytes, or 103 blocks.
        uint32_t blocks;
        uint64_t data_offset;
    } cases[] = {
        {"plain", riff(le_builder().chunk("fmt ", fmt).chunk("data", data).b), 0, 100, 44},
        {"RIFF size 0", riff(le_builder().chunk("fmt ", fmt).chunk("data", data).b, 0), 0, 100, 44},
        {"RIFF size 36", riff(le_builder().chunk("fmt ", fmt).chunk("data", data).b, 36), -3, 0, 0},
        {"RIFF size 37", riff(le_builder().chunk("fmt ", fmt).chunk("data", data).b, 37), 0, 100,
         44},
        {"not RIFF", [&] { bytes b = plain_wave(10); b[0] = 'X'; return b; }(), -3, 0, 0},
        {"not WAVE", [&] { bytes b = plain_wave(10); b[8] = 'X'; return b; }(), -3, 0, 0},
        {"odd LIST chunk and its pad byte",
         riff(le_builder().chunk("fmt ", fmt).chunk("LIST", bytes(5, 'x')).chunk("data", data).b),
         0, 100, 58},
        {"18-byte format chunk", riff(le_builder().chunk("fmt ", fmt18).chunk("data", data).b), 0,
         100, 46},
        {"format chunk under 16 bytes",
         riff(le_builder().chunk("fmt ", bytes(fmt.begin(), fmt.begin() + 14)).chunk("data", data).b),
         -3, 0, 0},
        {"format block shorter than its declared size",
         riff(le_builder().chunk("fmt ", bytes(fmt.begin(), fmt.begin() + 10), 16).b), -3, 0, 0},
        {"float format", riff(le_builder().chunk("fmt ", format_body(float_format)).chunk("data", data).b),
         -1, 0, 0},
        {"extensible PCM", riff(le_builder().chunk("fmt ", format_body(ext)).chunk("data", samples(600)).b),
         0, 100, 68},
        {"extensible with a foreign sub-format",
         riff(le_builder().chunk("fmt ", format_body(foreign)).chunk("data", data).b), -3, 0, 0},
        {"extension size under 22",
         riff(le_builder().chunk("fmt ", format_body(short_ext)).chunk("data", data).b), -3, 0, 0},
        // The extension is read from the bytes after a 16-byte block: the 'data' header.
        {"extensible in a 16-byte format block",
         riff(le_builder().chunk("fmt ", ext16).chunk("data", data).b),
         -3, 0, 0},
        {"extensible cut inside the sub-format",
         [&] { bytes f = format_body(ext); f.resize(30); return riff(le_builder().chunk("fmt ", f, 40).b); }(),
         -1, 0, 0},
        {"data before format", riff(le_builder().chunk("data", data).chunk("fmt ", fmt).b), -3, 0, 0},
        {"no data chunk", riff(le_builder().chunk("fmt ", fmt).b), -3, 0, 0},
        {"block align 0", riff(le_builder().chunk("fmt ", zero_align_fmt).chunk("data", data).b), -3, 0, 0},
        {"chunk size past the end",
         riff(le_builder().chunk("fmt ", fmt).chunk("LIST", bytes(4), 0x7FFFFFF0).chunk("data", data).b),
         -3, 0, 0},
        {"data size not a multiple of the block align",
         riff(le_builder().chunk("fmt ", fmt).chunk("data", samples(403)).b), 0, 100, 44},
        // A streamed WAVE leaves the data size unknown: the blocks present are served.
        {"data size unknown",
         riff(le_builder().chunk("fmt ", fmt).chunk("data", data, 0xFFFFFFFF).b, 0xFFFFFFFF), 0,
         100, 44},
        // Piped writers leave 0: the data runs to the end of the file, trailing chunks and all.
        {"data size 0", riff(le_builder().chunk("fmt ", fmt).chunk("data", data, 0).b, 0), 0, 100,
         44},
        {"data size 0 before a trailing chunk",
         riff(le_builder().chunk("fmt ", fmt).chunk("data", data, 0).chunk("LIST", bytes(4)).b, 0),
         0, 103, 44},
        {"data size past the end",
         riff(le_builder().chunk("fmt ", fmt).chunk("data", data, 4000).b), 0, 100, 44},
        {"header only", riff({}), -3, 0, 0},
        {"empty", {}, -3, 0, 0},
    };
    for (const wave_case &c : cases) {
        attached_importer a(c.file);
        ASSERT_NE(nullptr, a.importer) << c.what;
        ASSERT_TRUE(a.probes_as(wave_importer_ops, c.result)) << c.what;
        if (c.result != 0) {
            // A refused probe must leave no movie box and no QuickTime mark in the file, so the
            // movie may be built only once the headers have been accepted.
            EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(a.file->moov)) << c.what;
            EXPECT_EQ(0, a.file->qt_compatible) << c.what;
            continue;
        }
        EXPECT_EQ(1u, a.importer->summaries->entry_count) << c.what;
        wave_view v = timeline_of(a);
        EXPECT_EQ(c.blocks, v.blocks) << c.what;
        EXPECT_EQ(c.data_offset, v.data_offset) << c.what;
    }
}

TEST(WaveImporter, SummaryCarriesFormatFlagsAndChannelLayout)
{
    format_fields stereo16;
    format_fields mono8;
    mono8.channels = 1;
    mono8.bits = 8;
    format_fields ext20;
    ext20.tag = 0xFFFE;
    ext20.bits = 24;
    ext20.valid_bits = 20;
    // The mask has one bit for each channel, six here and two in the 32-bit case below.
    ext20.channel_mask = 0x3F;
    ext20.channels = 6;
    format_fields ext24in32;
    ext24in32.tag = 0xFFFE;
    ext24in32.bits = 32;
    ext24in32.valid_bits = 24;
    ext24in32.channel_mask = 3;
    format_fields six16;
    six16.channels = 6;
    struct summary_case {
        const char *what;
        format_fields format;
        // The flags differ in the bit of value 4, QuickTime's signed-integer flag: 8-bit WAVE
        // samples are unsigned and the wider ones signed, hence 8 for mono8 and 12 for the rest.
        uint32_t sample_size, flags;
        // A layout is expected for the extensible formats and for six plain channels, not for
        // plain mono or stereo. With a channel mask the bitmap repeats it; without one the bitmap
        // is 0 and the low half of the tag gives the channel count, 6.
        bool layout;
        uint32_t layout_tag, bitmap;
    } cases[] = {
        {"stereo 16-bit", stereo16, 16, 12, false, 0, 0},
        {"mono 8-bit", mono8, 8, 8, false, 0, 0},
        // The container size lays the samples out; the valid bits do not.
        {"extensible 20 of 24 bits", ext20, 24, 12, true, 0x10000, 0x3F},
        {"extensible 24 of 32 bits", ext24in32, 32, 12, true, 0x10000, 0x3},
        {"six channels plain", six16, 16, 12, true, 0xFFFF0006, 0},
    };
    for (const summary_case &c : cases) {
        attached_importer a(plain_wave(10, c.format));
        ASSERT_EQ(0, a.probe(wave_importer_ops)) << c.what;
        auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        EXPECT_TRUE(isom_type_equal(s->codec_type, VELMOR_CODEC_TYPE_QT_LPCM)) << c.what;
        EXPECT_EQ(c.format.rate, s->frequency) << c.what;
        EXPECT_EQ(c.format.channels, s->channels) << c.what;
        EXPECT_EQ(c.sample_size, s->sample_size) << c.what;
        EXPECT_EQ(1000u, s->samples_per_frame) << c.what;
        // Worked out from the container bits: the 20-bit case has blocks of 18 bytes and units of
        // 18000, the 24-bit one blocks of 8 and units of 8000.
        uint32_t align = c.format.channels * ((c.format.bits + 7) / 8);
        EXPECT_EQ(1000 * align, s->bytes_per_frame) << c.what;
        // The file holds just 10 blocks, yet the maximum is that of a full unit of 1000: it is a
        // bound set by the format, not a measurement of the data.
        EXPECT_EQ(1000 * align, s->max_au_length) << c.what;
        // The order is fixed too: the format flags come first and the layout, if there is one,
        // second. Each type is asserted before the cast, because the structured data has no type
        // of its own.
        ASSERT_EQ(c.layout ? 2u : 1u, s->codec_specific->entry_count) << c.what;
        auto *flags = (isom_codec_specific_t *)velmor_list_at(s->codec_specific, 1)->data;
        ASSERT_EQ(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS, flags->type);
        EXPECT_EQ(c.flags, ((qt_format_flags_params_t *)flags->data.structured)->format_flags)
            << c.what;
        if (c.layout) {
            auto *layout = (isom_codec_specific_t *)velmor_list_at(s->codec_specific, 2)->data;
            ASSERT_EQ(VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT, layout->type);
            auto *l = (channel_layout_params_t *)layout->data.structured;
            EXPECT_EQ(c.layout_tag, l->channelLayoutTag) << c.what;
            EXPECT_EQ(c.bitmap, l->channelBitmap) << c.what;
        }
        // The movie: one QuickTime sound track at the sample rate, its 'lpcm' description
        // summarised the same way.
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(a.file->moov)) << c.what;
        EXPECT_EQ(1, a.file->qt_compatible);
        // With the sample rate as timescale, one block lasts one tick.
        EXPECT_EQ(c.format.rate, velmor_media_timescale_of(a.root, 1)) << c.what;
        velmor_movie_params_t movie;
        ASSERT_EQ(0, velmor_get_movie_params(a.root, &movie));
        EXPECT_EQ(c.format.rate, movie.timescale);
        // This summary is made anew from the track's sample description and belongs to the caller,
        // unlike those in the importer's list, so it is freed below.
        isom_summary_t *entry = velmor_summary_of_entry(a.root, 1, 1);
        ASSERT_NE(nullptr, entry) << c.what;
        auto *e = (isom_audio_summary_t *)entry;
        EXPECT_TRUE(isom_type_equal(e->codec_type, VELMOR_CODEC_TYPE_QT_LPCM)) << c.what;
        EXPECT_EQ(c.format.channels, e->channels) << c.what;
        EXPECT_EQ(c.sample_size, e->sample_size) << c.what;
        velmor_free_summary(entry);
    }
}

TEST(WaveImporter, BunchesAndAccessUnitsOfAThousandBlocks)
{
    // The same split is expected of the timeline's bunches and of the access units. 2000 blocks
    // make exactly two, with no empty third, and the last delta is the number of blocks in the
    // final unit.
    struct unit_case {
        uint32_t blocks;
        std::vector<uint32_t> unit_blocks;
        uint32_t last_delta;
    } cases[] = {
        {2500, {1000, 1000, 500}, 500},
        {2000, {1000, 1000}, 1000},
        {7, {7}, 7},
    };
    for (const unit_case &c : cases) {
        bytes file = plain_wave(c.blocks);
        attached_importer a(file);
        ASSERT_EQ(0, a.probe(wave_importer_ops));
        ASSERT_EQ(0, a.importer->funcs.build_timeline(a.importer, 1));
        isom_timeline_t *t = isom_find_timeline(a.root, 1);
        ASSERT_NE(nullptr, t);
        // In the timeline a sample is one block, so the count is 2500 where only three access
        // units are delivered.
        EXPECT_EQ(c.blocks, t->sample_count);
        ASSERT_EQ(c.unit_blocks.size(), t->bunch_list.entry_count) << c.blocks;
        uint32_t before = 0;
        for (uint32_t i = 0; i < c.unit_blocks.size(); i++) {
            auto *bunch = (isom_lpcm_bunch_t *)velmor_list_at(&t->bunch_list, i + 1)->data;
            EXPECT_EQ(c.unit_blocks[i], bunch->sample_count);
            // pos is where the bunch begins, while length and duration describe one sample in it.
            // With 2500 blocks the bunches start at 44, 4044 and 8044.
            EXPECT_EQ(44u + before * 4, bunch->pos);
            EXPECT_EQ(4u, bunch->length);
            EXPECT_EQ(1u, bunch->duration);
            before += c.unit_blocks[i];
        }
        // The last sample's bytes through the timeline.
        velmor_sample_t *last = t->get_sample(t, c.blocks);
        ASSERT_NE(nullptr, last);
        // Sample n starts at 44 + (n - 1) * 4, so number 2500 lies at 10040. One past the count
        // gives null.
        EXPECT_EQ(0, memcmp(last->data, file.data() + 44 + (c.blocks - 1) * 4, 4));
        free_sample(last);
        EXPECT_EQ(nullptr, t->get_sample(t, c.blocks + 1));

        // Access units read on from where the probe left the stream.
        attached_importer b(file);
        ASSERT_EQ(0, b.probe(wave_importer_ops));
        // No unit has been read yet, so there is no last duration to report.
        EXPECT_EQ(0u, b.last_delta());
        int end = 0;
        std::vector<delivered_unit> units = drain_units(b, &end);
        EXPECT_EQ(IMPORT_STATUS_END, end);
        ASSERT_EQ(c.unit_blocks.size(), units.size()) << c.blocks;
        uint64_t offset = 44;
        for (size_t i = 0; i < units.size(); i++) {
            EXPECT_EQ(c.unit_blocks[i] * 4, units[i].length);
            // Times count blocks, so each unit starts 1000 after the one before. PCM needs no
            // reordering, which makes both times equal, and decoding can start at any unit.
            EXPECT_EQ(1000 * i, units[i].dts);
            EXPECT_EQ(units[i].dts, units[i].cts);
            EXPECT_EQ(1u, units[i].ra_flags);
            EXPECT_EQ(0, memcmp(units[i].data.data(), file.data() + offset, units[i].length));
            offset += units[i].length;
        }
        EXPECT_EQ(c.last_delta, b.last_delta()) << c.blocks;
        velmor_sample_t *none = nullptr;
        // Asking again after the end gives the same answer, while a track number other than 1 is
        // an error even then.
        EXPECT_EQ(IMPORT_STATUS_END, b.next(&none));
        EXPECT_EQ(-4, b.importer->funcs.next_access_unit(b.importer, 2, &none));
    }
}

TEST(WaveImporter, AccessUnitCutShortMarksTheStreamFailed)
{
    // The data size says 1500 blocks; a stream without a seek callback cannot learn that only
    // 1200 are there, so the second access unit runs out.
    bytes file = riff(le_builder().chunk("fmt ", format_body({})).chunk("data", samples(4800), 6000).b);
    attached_importer a(file, false);
    ASSERT_EQ(0, a.probe(wave_importer_ops));
    int end = 0;
    std::vector<delivered_unit> units = drain_units(a, &end);
    // The second unit finds 200 of its 1000 blocks. It is not delivered in part: the read fails
    // with -3, the importer's status turns to error, and the next call returns -1 instead of
    // reporting a normal end.
    EXPECT_EQ(-3, end);
    EXPECT_EQ(1u, units.size());
    EXPECT_EQ(IMPORT_STATUS_ERROR, a.importer->status);
    velmor_sample_t *none = nullptr;
    EXPECT_EQ(-1, a.next(&none));
}

// Without a seek callback the data size is taken as declared, but a sample is read back only from
// the bytes the stream has shown: the timeline ends with the last whole block among them, however
// large the size (one of nearly 4 GiB once made a million bunches for a 4800-byte body).
TEST(WaveImporter, TimelineOfAStreamThatCannotSeekHoldsTheBlocksItShowed)
{
    struct {
        uint32_t declared;
        // The smaller of the declared and the present size decides: 4800 bytes hold 1200 blocks,
        // but a declared 2000 stops at 500 although more bytes follow.
        uint32_t blocks;
    } cases[] = {
        {6000, 1200}, {0xFFFFFFF0, 1200}, {4800, 1200}, {2000, 500},
    };
    for (const auto &c : cases) {
        bytes file = riff(
            le_builder().chunk("fmt ", format_body({})).chunk("data", samples(4800), c.declared).b);
        attached_importer a(file, false);
        ASSERT_EQ(0, a.probe(wave_importer_ops)) << c.declared;
        ASSERT_EQ(0, a.importer->funcs.build_timeline(a.importer, 1)) << c.declared;
        isom_timeline_t *t = isom_find_timeline(a.root, 1);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.blocks, t->sample_count) << c.declared;
        // Rounded up, so 1200 blocks need two bunches and 500 need one.
        EXPECT_EQ((c.blocks + 999) / 1000, t->bunch_list.entry_count) << c.declared;
        // The last sample the timeline counts has to be readable. For 1200 blocks it starts at 44
        // + 1199 * 4 = 4840 and ends with the file.
        velmor_sample_t *last = t->get_sample(t, c.blocks);
        ASSERT_NE(nullptr, last) << c.declared;
        EXPECT_EQ(0, memcmp(last->data, file.data() + 44 + (c.blocks - 1) * 4, 4)) << c.declared;
        free_sample(last);
        EXPECT_EQ(nullptr, t->get_sample(t, c.blocks + 1)) << c.declared;
    }
}

// ffmpeg's WAVE files selected through the registry: the timeline's samples, read in order,
// are ffmpeg's decode byte for byte.
TEST(WaveImporter, FfmpegWaveFilesEqualFfmpegsDecode)
{
    std::string dir = velmo_test::make_scratch_dir("wave_importer");
    struct ffmpeg_case {
        const char *name;
        const char *args;
        const char *pcm; // ffmpeg's output format of the same samples
        uint32_t channels, sample_size;
        bool accepted;
    } cases[] = {
        {"u8.wav", "-c:a pcm_u8", "u8", 2, 8, true},
        {"s16.wav", "-c:a pcm_s16le", "s16le", 2, 16, true},
        {"s24.wav", "-c:a pcm_s24le", "s24le", 2, 24, true},
        {"s32.wav", "-c:a pcm_s32le", "s32le", 2, 32, true},
        {"s16_6ch.wav", "-c:a pcm_s16le -af 'pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1'", "s16le",
         6, 16, true},
        {"f32.wav", "-c:a pcm_f32le", "f32le", 2, 32, false},
    };
    for (const ffmpeg_case &c : cases) {
        std::string path = dir + "/" + c.name;
        int status = 0;
        // The two channels carry different tones, so swapped channels would show in the
        // comparison. At 44100 Hz, 0.3 seconds make 13230 blocks.
        velmo_test::run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                "'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=0.3' " +
                                    std::string(c.args) + " " + velmo_test::shell_quote(path) +
                                    " 2>&1",
                                &status);
        ASSERT_EQ(0, status) << c.name;
        attached_importer a(path);
        ASSERT_NE(nullptr, a.importer) << c.name;
        int selected = a.select();
        if (!c.accepted) {
            EXPECT_NE(0, selected) << c.name;
            // The failed selection has moved the stream, so it is put back to the start before the
            // WAVE probe is asked directly for its own reason.
            velmor_bs_seek(a.importer->bs, 0, 0);
            // ffmpeg writes 32-bit float in the extensible form, with the float sub-format.
            EXPECT_EQ(-3, wave_importer_ops.probe(a.importer)) << c.name;
            continue;
        }
        ASSERT_EQ(0, selected) << c.name;
        EXPECT_STREQ("WAVE", a.importer->funcs.name);
        auto *s = (isom_audio_summary_t *)velmor_list_at(a.importer->summaries, 1)->data;
        EXPECT_EQ(c.channels, s->channels) << c.name;
        EXPECT_EQ(c.sample_size, s->sample_size) << c.name;
        EXPECT_EQ(44100u, s->frequency);
        ASSERT_EQ(0, a.importer->funcs.build_timeline(a.importer, 1));
        isom_timeline_t *t = isom_find_timeline(a.root, 1);
        ASSERT_NE(nullptr, t);
        std::vector<unsigned char> ours;
        // Each sample is one block for all channels, so joining them in order gives the
        // interleaved PCM that ffmpeg writes.
        for (uint32_t n = 1; n <= t->sample_count; n++) {
            velmor_sample_t *sample = t->get_sample(t, n);
            ASSERT_NE(nullptr, sample) << c.name << " " << n;
            ours.insert(ours.end(), sample->data, sample->data + sample->length);
            free_sample(sample);
        }
        std::vector<unsigned char> theirs = velmo_test::ffmpeg_audio_pcm(path, c.pcm);
        // Compared apart from the content, so a failure shows whether samples are missing or
        // differ.
        EXPECT_EQ(theirs.size(), ours.size()) << c.name;
        EXPECT_TRUE(theirs == ours) << c.name;
    }
}

} // namespace
