// The writers' own rules on boxes made in memory: which writer a new box gets, the versions
// and clamps the writers choose, what they leave out or refuse, the passes of the media-data
// writer, and the tree driver's sizes and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "container/codecs/codec_types.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_setup.h"
#include "container/core/timeline/timeline.h"
#include "write_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// A file record under a ROOT with one track whose handler is `handler`, down to its 'stsd'.
struct track_tree {
    tree_fixture tree{VELMOR_FILE_READ};
    isom_moov_t *moov = isom_new_moov(tree.file);
    isom_trak_t *trak = isom_new_trak(moov);
    isom_mdia_t *mdia = isom_new_mdia(trak);
    isom_hdlr_t *hdlr = isom_new_hdlr(mdia);
    isom_minf_t *minf = isom_new_minf(mdia);
    isom_stbl_t *stbl = isom_new_stbl(minf);
    isom_stsd_t *stsd = isom_new_stsd(stbl);

    explicit track_tree(uint32_t handler = fourcc("vide")) { hdlr->handler_type = handler; }

    // A box of `type` under `parent` in the record of `sentinel`, attached so that the tree
    // releases it.
    template <typename T = isom_unknown_box_t>
    T *box_under(isom_box_t *parent, const isom_type_tag_t &type, uint32_t manager = 0,
                 const T &sentinel = isom_unknown_box_sentinel)
    {
        T *box = isom_new_detail::new_from_sentinel(sentinel);
        box->manager = manager;
        isom_box_setup(box, parent, type, VELMOR_PRECEDENCE_DEFAULT, nullptr);
        box->manager = manager;
        isom_assign_writer(box);
        isom_box_attach(parent, box);
        return box;
    }
};

template <typename T> T *entry_of(uint32_t n = 1)
{
    return (T *)calloc(n, sizeof(T));
}

template <typename T> T *append(velmor_entry_list_t *list)
{
    T *entry = entry_of<T>();
    velmor_list_append(list, entry);
    return entry;
}

velmor_entry_list_t *new_list()
{
    velmor_entry_list_t *list = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
    list->eliminator = velmor_release;
    return list;
}

// The bytes after a box's 8-byte (12-byte for full boxes) header.
bytes after(const bytes &all, size_t header)
{
    return all.size() >= header ? bytes(all.begin() + header, all.end()) : bytes{};
}

bytes be32(uint32_t v)
{
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

} // namespace

TEST(WriteRules, EachNewBoxGetsTheWriterOfItsKind)
{
    struct assignment_case {
        const char *name;
        std::function<isom_box_t *(track_tree &)> make;
        isom_write_t expected;
    };
    const isom_type_tag_t tx3g = VELMOR_CODEC_TYPE_ISO_TX3G;
    const assignment_case cases[] = {
        {"binary-coded wins over unknown",
         [](track_tree &t) { return t.box_under(t.moov, isom_iso_type(fourcc("abcd")), VELMOR_BINARY_CODED_BOX | VELMOR_UNKNOWN_BOX); },
         write_raw_box_bytes},
        {"an unknown box", [](track_tree &t) { return t.box_under(t.moov, isom_iso_type(fourcc("abcd")), VELMOR_UNKNOWN_BOX); },
         write_unknown_box},
        {"a sample entry of a video track", [](track_tree &t) { return t.box_under(t.stsd, VELMOR_CODEC_TYPE_ISO_AVC1); },
         isom_write_visual_entry},
        {"a sample entry of a sound track",
         [](track_tree &t) { t.hdlr->handler_type = fourcc("soun"); return t.box_under(t.stsd, VELMOR_CODEC_TYPE_ISO_MP4A); },
         isom_write_audio_entry},
        {"a sample entry of a hint track",
         [](track_tree &t) { t.hdlr->handler_type = fourcc("hint"); return t.box_under(t.stsd, isom_iso_type(fourcc("rtp "))); },
         isom_write_hint_entry},
        {"'tx3g' of a text track",
         [tx3g](track_tree &t) { t.hdlr->handler_type = fourcc("text"); return t.box_under(t.stsd, tx3g); },
         isom_write_tx3g_entry},
        {"QuickTime 'text' of a text track",
         [](track_tree &t) { t.hdlr->handler_type = fourcc("text"); return t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_TEXT); },
         isom_write_qt_text_entry},
        {"another entry of a text track goes on to the other rules",
         [](track_tree &t) { t.hdlr->handler_type = fourcc("text"); return t.box_under(t.stsd, isom_iso_type(fourcc("c608"))); },
         write_unknown_box},
        {"QuickTime 'text' of another track meets the media-information 'text' row",
         [](track_tree &t) { t.hdlr->handler_type = fourcc("sbtl"); return t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_TEXT); },
         isom_write_text},
        {"an entry of a track without a handler box gets none",
         [](track_tree &t) { t.mdia->hdlr = nullptr; return t.box_under(t.stsd, VELMOR_CODEC_TYPE_ISO_AVC1); },
         nullptr},
        {"QuickTime 'esds' under 'wave'",
         [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE), VELMOR_BOX_TYPE_QT_ESDS); },
         isom_write_esds},
        {"ISO 'esds' under 'wave' gets none",
         [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE), VELMOR_BOX_TYPE_ISO_ESDS); },
         nullptr},
        {"an 'mp4a' built under 'wave'",
         [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE), VELMOR_BOX_TYPE_QT_MP4A); },
         isom_write_u32_box},
        {"the 'wave' terminator",
         [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE), VELMOR_BOX_TYPE_QT_TERMINATOR); },
         write_box_header_only},
        {"any child of 'tref'",
         [](track_tree &t) { return t.box_under(t.box_under(t.trak, VELMOR_BOX_TYPE_ISO_TREF), isom_iso_type(fourcc("wxyz"))); },
         isom_write_tref_type},
        {"'tref' itself", [](track_tree &t) { return t.box_under(t.trak, VELMOR_BOX_TYPE_ISO_TREF); }, write_box_header_only},
        {"ISO 'colr'", [](track_tree &t) { return t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_COLR); }, isom_write_colr},
        {"QuickTime 'colr'", [](track_tree &t) { return t.box_under(t.moov, VELMOR_BOX_TYPE_QT_COLR); }, isom_write_colr},
        {"a metadata item", [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_ILST), isom_iso_type(fourcc("\xA9nam"))); },
         write_box_header_only},
        {"'data' of an item under ISO 'ilst'",
         [](track_tree &t) {
             isom_box_t *item = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_ILST), isom_iso_type(fourcc("----")));
             return t.box_under(item, VELMOR_BOX_TYPE_ISO_DATA);
         },
         isom_write_data},
        {"'name' of an item under ISO 'ilst'",
         [](track_tree &t) {
             isom_box_t *item = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_ILST), isom_iso_type(fourcc("----")));
             return t.box_under(item, VELMOR_BOX_TYPE_ISO_NAME);
         },
         isom_write_mean},
        {"'data' of an item under QuickTime 'ilst'",
         [](track_tree &t) {
             isom_box_t *item = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_ILST), isom_iso_type(fourcc("----")));
             return t.box_under(item, VELMOR_BOX_TYPE_ISO_DATA);
         },
         write_unknown_box},
        {"'cprt' under any parent", [](track_tree &t) { return t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_CPRT); }, isom_write_cprt},
        {"'keys'", [](track_tree &t) { return t.box_under(t.moov, VELMOR_BOX_TYPE_QT_KEYS); }, write_unknown_box},
        {"'WLOC'", [](track_tree &t) { return t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WLOC); }, write_unknown_box},
        {"a table type in the other form does not match its row",
         [](track_tree &t) { return t.box_under(t.tree.file, isom_qt_type(fourcc("moov"))); }, write_unknown_box},
        {"'mdat'", [](track_tree &t) { return t.box_under(t.tree.file, VELMOR_BOX_TYPE_ISO_MDAT); }, write_media_data_box},
    };
    for (const assignment_case &c : cases) {
        SCOPED_TRACE(c.name);
        track_tree t;
        isom_box_t *box = c.make(t);
        EXPECT_EQ(box->write, c.expected);
    }
}

// Boxes the box model makes get their writers at creation.
TEST(WriteRules, ConstructorsGiveTheirBoxesWriters)
{
    track_tree t;
    EXPECT_EQ(t.moov->write, write_box_header_only);
    EXPECT_EQ(t.hdlr->write, isom_write_hdlr);
    EXPECT_EQ(t.stsd->write, isom_write_dref);
    EXPECT_EQ(isom_new_stts(t.stbl)->write, isom_write_stts);
    EXPECT_EQ(isom_new_co64(t.stbl)->write, isom_write_stco);
    EXPECT_EQ(isom_new_mdat(t.tree.file)->write, write_media_data_box);
}

TEST(WriteRules, HeadersChooseTheirVersion)
{
    struct version_case {
        const char *name;
        uint64_t duration;
        uint8_t stored_version;
        bool times_32bit_only;
        uint8_t version;
        bytes duration_field;
    };
    const version_case cases[] = {
        {"a 64-bit duration where version 1 is allowed", 1ULL << 32, 0, false, 1, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"a 64-bit duration in a QuickTime-compatible file is clamped", 1ULL << 32, 0, true, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"small times give version 0 whatever the record held", 5000, 1, false, 0, {0, 0, 0x13, 0x88}},
    };
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.name);
        track_tree t;
        t.tree.file->times_32bit_only = c.times_32bit_only;
        isom_mvhd_t *mvhd = isom_new_mvhd(t.moov);
        isom_tkhd_t *tkhd = isom_new_tkhd(t.trak);
        isom_mdhd_t *mdhd = isom_new_mdhd(t.mdia);
        mvhd->duration = tkhd->duration = mdhd->duration = c.duration;
        mvhd->version = tkhd->version = mdhd->version = c.stored_version;
        size_t wide = c.version == 1 ? 12 : 0;
        // Where the duration lies after each header, and each box's whole size.
        struct { isom_box_t *box; size_t at; size_t size; } boxes[] = {
            {mvhd, size_t(12) + (c.version ? 16 : 8) + 4, 108 + wide},
            {tkhd, size_t(12) + (c.version ? 16 : 8) + 8, 92 + wide},
            {mdhd, size_t(12) + (c.version ? 16 : 8) + 4, 32 + wide},
        };
        for (auto &b : boxes) {
            int64_t size = isom_measure_box(b.box);
            bytes out = own_bytes_of(b.box);
            EXPECT_EQ((size_t)size, b.size);
            ASSERT_EQ(out.size(), b.size);
            EXPECT_EQ(out[8], c.version);
            EXPECT_EQ(b.box->version, c.version);
            EXPECT_EQ(bytes(out.begin() + b.at, out.begin() + b.at + c.duration_field.size()), c.duration_field);
        }
    }
}

TEST(WriteRules, EditListsChooseTheirVersion)
{
    struct edit_case {
        const char *name;
        int64_t media_time;
        bool times_32bit_only;
        bytes written; // after the header
    };
    const edit_case cases[] = {
        {"an empty edit in version 0", -1, false, {0, 0, 0, 1, 0, 0, 0, 100, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0}},
        {"a time past 31 bits takes version 1", 0x80000000LL, false,
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0}},
        {"a time past 31 bits is clamped where version 1 is not allowed", 0x80000000LL, true,
         {0, 0, 0, 1, 0, 0, 0, 100, 0x7F, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0}},
    };
    for (const edit_case &c : cases) {
        SCOPED_TRACE(c.name);
        track_tree t;
        t.tree.file->times_32bit_only = c.times_32bit_only;
        isom_elst_t *elst = isom_new_elst(isom_new_edts(t.trak));
        isom_elst_entry_t *edit = append<isom_elst_entry_t>(elst->list);
        *edit = {100, c.media_time, 0x10000};
        isom_measure_box(elst);
        EXPECT_EQ(after(own_bytes_of(elst), 12), c.written);
    }
    track_tree t;
    isom_elst_t *elst = isom_new_elst(isom_new_edts(t.trak));
    EXPECT_EQ(isom_measure_box(elst), 0);
    EXPECT_TRUE(own_bytes_of(elst).empty());
    velmor_list_append(elst->list, nullptr);
    int32_t result;
    EXPECT_TRUE(own_bytes_of(elst, &result).empty());
    EXPECT_EQ(result, -1);
}

// Fields that the writers clamp, leave out, split or refuse, box by box.
TEST(WriteRules, WritersKeepToTheirFieldWidths)
{
    struct field_case {
        const char *name;
        std::function<isom_box_t *(track_tree &)> make;
        int32_t result;
        size_t header; // bytes of the header, skipped before `written`
        bytes written;
    };
    const field_case cases[] = {
        {"'stz2' packs 4-bit sizes in pairs",
         [](track_tree &t) {
             isom_stz2_t *stz2 = isom_new_stz2(t.stbl);
             stz2->field_size = 4;
             stz2->sample_count = 3;
             for (uint32_t size : {1u, 2u, 3u})
                 append<isom_stsz_entry_t>(stz2->list)->entry_size = size;
             return stz2;
         },
         0, 12, {0, 0, 0, 4, 0, 0, 0, 3, 0x12, 0x30}},
        {"'stz2' of a 12-bit field fails after its word and count",
         [](track_tree &t) {
             isom_stz2_t *stz2 = isom_new_stz2(t.stbl);
             stz2->field_size = 12;
             stz2->sample_count = 1;
             append<isom_stsz_entry_t>(stz2->list)->entry_size = 1;
             return stz2;
         },
         -1, 12, {0, 0, 0, 12, 0, 0, 0, 1}},
        {"'stsz' of a constant size lists no sizes",
         [](track_tree &t) {
             isom_stsz_t *stsz = isom_new_stsz(t.stbl);
             stsz->sample_size = 512;
             stsz->sample_count = 2;
             stsz->list = new_list();
             append<isom_stsz_entry_t>(stsz->list)->entry_size = 9;
             return stsz;
         },
         0, 12, {0, 0, 2, 0, 0, 0, 0, 2}},
        {"'co64' writes 64-bit offsets",
         [](track_tree &t) {
             isom_stco_t *co64 = isom_new_co64(t.stbl);
             append<isom_co64_entry_t>(co64->list)->chunk_offset = (1ULL << 32) + 16;
             return co64;
         },
         0, 12, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 16}},
        {"a table entry without data stops the writer",
         [](track_tree &t) {
             isom_stts_t *stts = isom_new_stts(t.stbl);
             *append<isom_stts_entry_t>(stts->list) = {3, 512};
             velmor_list_append(stts->list, nullptr);
             return stts;
         },
         -1, 12, {0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 2, 0}},
        {"'sgpd' of grouping type 'sync' writes its count and no entry",
         [](track_tree &t) {
             isom_sgpd_t *sgpd = isom_new_sgpd(t.stbl);
             sgpd->grouping_type = fourcc("sync");
             append<isom_rap_entry_t>(sgpd->list);
             return sgpd;
         },
         0, 12, {'s', 'y', 'n', 'c', 0, 0, 0, 1}},
        {"'tfdt' past 32 bits takes version 1 even where times are 32-bit",
         [](track_tree &t) {
             t.tree.file->times_32bit_only = 1;
             isom_tfdt_t *tfdt = isom_new_tfdt(isom_new_traf(isom_new_moof(t.tree.file)));
             tfdt->baseMediaDecodeTime = 1ULL << 32;
             return tfdt;
         },
         0, 8, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"'trun' writes the data offset and the rows' durations and sizes its flags name",
         [](track_tree &t) {
             isom_trun_t *trun = isom_new_trun(isom_new_traf(isom_new_moof(t.tree.file)));
             trun->flags = 0x000301;
             trun->sample_count = 1;
             trun->data_offset = -8;
             trun->optional_rows = new_list();
             isom_trun_row_t *row = append<isom_trun_row_t>(trun->optional_rows);
             row->sample_duration = 512;
             row->sample_size = 100;
             row->sample_composition_time_offset = 7;
             return trun;
         },
         0, 12, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 2, 0, 0, 0, 0, 100}},
        {"'tfra' entries take the lengths their sizes give",
         [](track_tree &t) {
             isom_tfra_t *tfra = isom_new_tfra(isom_new_mfra(t.tree.file));
             tfra->length_size_of_trun_num = 1;
             tfra->length_size_of_sample_num = 3;
             tfra->number_of_entry = 1;
             tfra->list = new_list();
             *append<isom_tfra_entry_t>(tfra->list) = {0x102, 0x304, 5, 6, 7};
             return tfra;
         },
         0, 12 + 12, {0, 0, 1, 2, 0, 0, 3, 4, 5, 0, 6, 0, 0, 0, 7}},
        {"'mehd' to be finished later is a 20-byte free-space box",
         [](track_tree &t) {
             isom_mehd_t *mehd = isom_new_mehd(isom_new_mvex(t.moov));
             mehd->manager |= VELMOR_PLACEHOLDER;
             mehd->fragment_duration = 1000;
             return mehd;
         },
         0, 0, {0, 0, 0, 20, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"'ftyp' without brands writes nothing", [](track_tree &t) { return isom_new_ftyp(t.tree.file); }, 0, 0, {}},
        {"'colr' holding an ICC profile writes nothing",
         [](track_tree &t) {
             isom_colr_t *colr = isom_new_colr(t.box_under(t.stsd, VELMOR_CODEC_TYPE_ISO_AVC1));
             colr->color_parameter_type = fourcc("prof");
             return colr;
         },
         0, 0, {}},
        {"'gama' beside a QuickTime 'colr' writes nothing",
         [](track_tree &t) {
             isom_box_t *entry = t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_APCH);
             t.box_under(entry, VELMOR_BOX_TYPE_QT_COLR);
             return isom_new_gama(entry);
         },
         0, 0, {}},
        {"'chan' without its descriptions writes its three counts",
         [](track_tree &t) {
             isom_chan_t *chan = isom_new_chan(t.box_under(t.stsd, VELMOR_CODEC_TYPE_ISO_MP4A));
             chan->numberChannelDescriptions = 2;
             return chan;
         },
         0, 12, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"a visual entry with colour table ID 0 and no colours writes the table head",
         [](track_tree &t) {
             auto *v = t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_APCH, 0, isom_visual_sample_entry_sentinel);
             v->color_table_ID = 0;
             v->color_table.ctSeed = 9;
             return v;
         },
         0, 8 + 8 + 70, {0, 0, 0, 9, 0, 0, 0, 0}},
        {"a colour table of size 0 holds one colour",
         [](track_tree &t) {
             isom_ctab_t *ctab = isom_new_ctab(t.moov);
             ctab->color_table.array = entry_of<isom_color_table_entry_t>();
             ctab->color_table.array[0] = {1, 2, 3, 4};
             return ctab;
         },
         0, 8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4}},
        {"an 'esds' read without its descriptors cannot be written",
         [](track_tree &t) { return isom_new_esds(t.box_under(t.stsd, VELMOR_CODEC_TYPE_ISO_MP4A)); }, -1, 0, {}},
    };
    for (const field_case &c : cases) {
        SCOPED_TRACE(c.name);
        track_tree t;
        isom_box_t *box = c.make(t);
        int32_t result;
        bytes out = own_bytes_of(box, &result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(after(out, c.header), c.written);
    }
    // Audio entries: 36 more bytes in version 2, nothing more in version 3.
    for (auto [version, extra] : {std::pair<int16_t, size_t>{2, 36}, {3, 0}, {1, 16}}) {
        track_tree t(fourcc("soun"));
        auto *a = t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_LPCM, 0, isom_audio_sample_entry_sentinel);
        a->version = version;
        EXPECT_EQ(own_bytes_of(a).size(), 8u + 8 + 20 + extra) << version;
    }
    // Hint information: the movie's SDP with its format, a track's SDP alone.
    isom_rtp_t rtp = {};
    rtp.type = VELMOR_BOX_TYPE_ISO_RTP;
    rtp.write = isom_write_rtp;
    rtp.size = 8 + 4 + 3;
    rtp.description_format = fourcc("sdp ");
    rtp.sdp_length = 3;
    rtp.sdptext = (uint8_t *)"v=0";
    EXPECT_EQ(own_bytes_of(&rtp), (bytes{0, 0, 0, 15, 'r', 't', 'p', ' ', 's', 'd', 'p', ' ', 'v', '=', '0'}));
    isom_sdp_t sdp = {};
    sdp.type = VELMOR_BOX_TYPE_ISO_SDP;
    sdp.write = isom_write_sdp;
    sdp.size = 8;
    EXPECT_EQ(own_bytes_of(&sdp), (bytes{0, 0, 0, 8, 's', 'd', 'p', ' '}));
    memory_sink sink;
    EXPECT_EQ(isom_write_visual_entry(sink.bs, VELMOR_SENTINEL_PTR(isom_visual_sample_entry_sentinel)), -1);
    EXPECT_EQ(isom_write_audio_entry(sink.bs, nullptr), -1);
    EXPECT_EQ(sink.bs->buffer.store, 0u);
    track_tree t;
    auto *mdcv = (isom_mdcv_t *)isom_new_mdcv(t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_APCH));
    EXPECT_EQ(own_bytes_of(mdcv).size(), 8u + 24);
}

// Counts and sizes that do not fit their fields are refused, never written truncated.
TEST(WriteRules, OverflowingCountsAreRefused)
{
    using namespace read_fixture;
    bytes chapters = bytes_builder().u8(0).u32(300).b;
    for (int i = 0; i < 300; i++)
        chapters = cat({chapters, bytes_builder().u64(i).u8(1).u8('c').b});
    read_tree tree(box("moov", box("udta", full("chpl", 1, 0, chapters))));
    ASSERT_GE(tree.result, 0);
    isom_chpl_t *chpl = tree.file->moov->udta->chpl;
    ASSERT_EQ(chpl->list->entry_count, 300u);
    EXPECT_EQ(own_bytes_of(chpl).size(), 12u + 5 + 300 * 10);
    chpl->version = 0;
    int32_t result;
    EXPECT_TRUE(own_bytes_of(chpl, &result).empty());
    EXPECT_EQ(result, -1);

    // An index larger than 32 bits cannot give its size to 'mfro'.
    track_tree t;
    isom_mfra_t *mfra = isom_new_mfra(t.tree.file);
    isom_new_mfro(mfra);
    mfra->size = 100;
    EXPECT_EQ(own_bytes_of(mfra).size(), 8u);
    EXPECT_EQ(mfra->mfro->length, 100u);
    EXPECT_EQ(after(own_bytes_of(mfra->mfro), 12), be32(100));
    mfra->size = 1ULL << 32;
    EXPECT_TRUE(own_bytes_of(mfra, &result).empty());
    EXPECT_EQ(result, -1);
}

namespace {

isom_mdat_t *placeholder_mdat(velmor_file_t *file, uint64_t reserved_size)
{
    isom_mdat_t *mdat = isom_new_mdat(file);
    mdat->manager |= VELMOR_PLACEHOLDER;
    mdat->reserved_size = reserved_size;
    return mdat;
}

// The media after the placeholder pass, as a writing driver puts them.
void write_media(memory_sink &sink, isom_mdat_t *mdat, uint64_t size)
{
    bytes media(size, 0xAB);
    velmor_bs_write_bytes(sink.bs, (uint32_t)size, media.data());
    ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
    mdat->media_size = size;
    mdat->manager &= ~VELMOR_INCOMPLETE_BOX;
}

bytes mdat_header(uint32_t size)
{
    bytes h = be32(size);
    for (char c : {'m', 'd', 'a', 't'})
        h.push_back(static_cast<uint8_t>(c));
    return h;
}

} // namespace

TEST(WriteRules, MediaDataIsAnnouncedThenFinished)
{
    {
        SCOPED_TRACE("media filling no reserved room: the header is patched in place");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 0);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        EXPECT_EQ(mdat->size, 16u);
        EXPECT_EQ(mdat->manager & (VELMOR_PLACEHOLDER | VELMOR_INCOMPLETE_BOX), (uint32_t)VELMOR_INCOMPLETE_BOX);
        ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
        bytes placeholder = mdat_header(16);
        placeholder.resize(16, 0);
        EXPECT_EQ(sink.data, placeholder);
        write_media(sink, mdat, 1000);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        EXPECT_EQ(mdat->size, 1016u);
        EXPECT_EQ(bytes(sink.data.begin(), sink.data.begin() + 8), mdat_header(1016));
        // The stream is back behind the media, and no longer than they made it.
        EXPECT_EQ(sink.bs->written, 1016u);
        EXPECT_EQ(sink.bs->offset, 1016u);
        velmor_bs_write_u8(sink.bs, 7);
        ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
        ASSERT_EQ(sink.data.size(), 1017u);
        EXPECT_EQ(sink.data.back(), 7);
    }
    {
        SCOPED_TRACE("media short of the reserved room: zeros fill it in blocks of 64");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 300);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
        EXPECT_EQ(bytes(sink.data.begin(), sink.data.begin() + 8), mdat_header(316));
        write_media(sink, mdat, 100);
        sink.writes.clear();
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        EXPECT_EQ(sink.writes, (std::vector<int32_t>{64, 64, 64, 8}));
        EXPECT_EQ(sink.data.size(), 316u);
        EXPECT_EQ(sink.data.back(), 0);
        EXPECT_EQ(sink.data[115], 0xAB);
    }
    {
        SCOPED_TRACE("media past 32 bits: the patched header has its 64-bit form");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 0);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
        mdat->media_size = 1ULL << 32;
        mdat->manager &= ~VELMOR_INCOMPLETE_BOX;
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        EXPECT_EQ(mdat->size, (1ULL << 32) + 16);
        EXPECT_EQ(sink.data, (bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 16}));
    }
    {
        SCOPED_TRACE("a stream that cannot seek back, and no stream at all");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 0);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        write_media(sink, mdat, 10);
        sink.bs->unseekable = 1;
        EXPECT_EQ(write_media_data_box(sink.bs, mdat), -1);
        EXPECT_EQ(write_media_data_box(nullptr, mdat), -4);
    }
    {
        SCOPED_TRACE("padding into a failing stream");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 200);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        write_media(sink, mdat, 0);
        sink.fail_after = sink.data.size() + 70;
        EXPECT_EQ(write_media_data_box(sink.bs, mdat), -1);
    }
}

TEST(WriteRules, PooledMediaDataIsWrittenAtOnce)
{
    track_tree t;
    velmor_file_t *file = t.tree.file;
    file->fragment = (isom_fragment_manager_t *)calloc(1, sizeof(isom_fragment_manager_t));
    file->fragment->pool = new_list();
    file->fragment->pool->eliminator = isom_free_pool_entry;
    for (const char *text : {"abc", "", "de"}) {
        isom_pool_entry_t *entry = append<isom_pool_entry_t>(file->fragment->pool);
        entry->size = strlen(text);
        entry->data = (uint8_t *)strdup(text);
        file->fragment->pool_size += entry->size;
    }
    isom_mdat_t *mdat = isom_new_mdat(file);
    memory_sink sink;
    ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
    ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
    bytes expected = mdat_header(13);
    expected.insert(expected.end(), {'a', 'b', 'c', 'd', 'e'});
    EXPECT_EQ(sink.data, expected);
    EXPECT_EQ(mdat->media_size, 5u);
    velmor_list_append(file->fragment->pool, nullptr);
    EXPECT_EQ(write_media_data_box(sink.bs, mdat), -1);
    // The fixture's file record is not released through the file destructor.
    velmor_list_clear(file->fragment->pool);
    free(file->fragment->pool);
    free(file->fragment);
    file->fragment = nullptr;
}

namespace {

// A movie header and one track header under 'moov'.
isom_moov_t *small_movie(track_tree &t)
{
    isom_mvhd_t *mvhd = isom_new_mvhd(t.moov);
    mvhd->timescale = 1000;
    mvhd->next_track_ID = 2;
    isom_new_tkhd(t.trak)->track_ID = 1;
    return t.moov;
}

} // namespace

TEST(WriteRules, TreesAreMeasuredThenWritten)
{
    {
        SCOPED_TRACE("every size is set before the header that carries it is written");
        track_tree t;
        isom_moov_t *moov = small_movie(t);
        *append<isom_stts_entry_t>(isom_new_stts(t.stbl)->list) = {10, 512};
        memory_sink sink;
        ASSERT_EQ(isom_write_box(sink.bs, moov), 0);
        EXPECT_EQ(moov->size, sink.data.size());
        read_tree again(sink.data);
        ASSERT_GE(again.result, 0);
        isom_moov_t *read = again.file->moov;
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(read));
        EXPECT_EQ(read->size, moov->size);
        EXPECT_EQ(read->mvhd->next_track_ID, 2u);
        isom_trak_t *trak = (isom_trak_t *)read->trak_list.head->data;
        EXPECT_EQ(trak->tkhd->track_ID, 1u);
        EXPECT_EQ(trak->mdia->size, t.mdia->size);
        EXPECT_EQ(((isom_stts_entry_t *)trak->mdia->minf->stbl->stts->list->head->data)->sample_delta, 512u);
    }
    {
        SCOPED_TRACE("a size past 32 bits takes the 64-bit header");
        track_tree t;
        isom_udta_t *udta = isom_new_udta(t.moov);
        static uint8_t never_read;
        std::vector<isom_unknown_box_t *> big;
        for (int i = 0; i < 2; i++) {
            isom_unknown_box_t *box = t.box_under(udta, isom_iso_type(fourcc("big ")), VELMOR_UNKNOWN_BOX);
            box->unknown_size = 0x80000000u;
            box->unknown_field = &never_read; // a counting stream takes no bytes
            big.push_back(box);
        }
        uint64_t expected = 16 + 2 * (8 + 0x80000000ULL);
        EXPECT_EQ(isom_measure_box(udta), (int64_t)expected);
        EXPECT_EQ(udta->size, expected);
        // Each box is checked against its measure as it is written.
        velmor_bs_t counter = {};
        EXPECT_EQ(isom_write_box(&counter, udta), 0);
        udta->size = expected;
        for (isom_unknown_box_t *box : big)
            box->unknown_field = nullptr;
        for (isom_unknown_box_t *box : big)
            box->unknown_size = 0;
        bytes header = own_bytes_of(udta);
        EXPECT_EQ(header, (bytes{0, 0, 0, 1, 'u', 'd', 't', 'a', 0, 0, 0, 1, 0, 0, 0, 0x20}));
    }
    {
        SCOPED_TRACE("a stream that fails reaches the caller");
        track_tree t;
        memory_sink sink;
        sink.fail_after = 10;
        EXPECT_EQ(isom_write_box(sink.bs, small_movie(t)), -1);
        EXPECT_TRUE(sink.bs->error);
    }
    {
        SCOPED_TRACE("a full disk reaches the caller");
        FILE *full = fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        setvbuf(full, nullptr, _IONBF, 0);
        track_tree t;
        velmor_bs_t *bs = velmor_bs_create();
        bs->stream = full;
        bs->write = [](void *handle, const uint8_t *source, int32_t size) {
            return (int32_t)fwrite(source, 1, (size_t)size, (FILE *)handle);
        };
        EXPECT_EQ(isom_write_box(bs, small_movie(t)), -1);
        EXPECT_TRUE(bs->error);
        velmor_bs_destroy(bs);
        fclose(full);
    }
    {
        SCOPED_TRACE("a writer's failure reaches the caller before anything is written");
        track_tree t;
        isom_moov_t *moov = small_movie(t);
        velmor_list_append(isom_new_stss(t.stbl)->list, nullptr);
        memory_sink sink;
        EXPECT_EQ(isom_write_box(sink.bs, moov), -1);
        EXPECT_TRUE(sink.data.empty());
        EXPECT_EQ(isom_write_box(nullptr, moov), -4);
    }
}
