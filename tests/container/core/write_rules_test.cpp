// The writers' own rules on boxes made in memory: which writer a new box gets, the versions
// and clamps the writers choose, what they leave out or refuse, the passes of the media-data
// writer, and the tree driver's sizes and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/mp4sys.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_setup.h"
#include "container/core/timeline/timeline.h"
#include "write_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// A file record under a ROOT with one track whose handler is `handler`, down to its 'stsd'.
struct track_tree {
    // Has to stay the first member: members are initialised in the order they are declared, and
    // each one below is built from the one it hangs under, from the file down to 'stsd'.
    tree_fixture tree{VELMOR_FILE_READ};
    isom_moov_t *moov = isom_new_moov(tree.file);
    isom_trak_t *trak = isom_new_trak(moov);
    isom_mdia_t *mdia = isom_new_mdia(trak);
    isom_hdlr_t *hdlr = isom_new_hdlr(mdia);
    isom_minf_t *minf = isom_new_minf(mdia);
    isom_stbl_t *stbl = isom_new_stbl(minf);
    isom_stsd_t *stsd = isom_new_stsd(stbl);

    // The handler can still be changed after construction. Several cases do so, and they do it
    // before they add a sample entry, because the entry's writer is picked when box_under makes
    // it.
    explicit track_tree(uint32_t handler = fourcc("vide")) { hdlr->handler_type = handler; }

    // A box of `type` under `parent` in the record of `sentinel`, attached so that the tree
    // releases it.
    template <typename T = isom_unknown_box_t>
    T *box_under(isom_box_t *parent, const isom_type_tag_t &type, uint32_t manager = 0,
                 const T &sentinel = isom_unknown_box_sentinel)
    {
        // `T` is deduced from the sentinel, so passing isom_esds_sentinel gives an isom_esds_t.
        // Without a sentinel the result is a plain unknown-box record, which is enough where a
        // test needs just a parent or a neighbour of some type.
        T *box = isom_new_detail::new_from_sentinel(sentinel);
        // Set both before and after isom_box_setup, so that setup sees the flags and the caller's
        // value is the one in force when the writer is chosen, whatever setup does with the field.
        box->manager = manager;
        isom_box_setup(box, parent, type, VELMOR_PRECEDENCE_DEFAULT, nullptr);
        box->manager = manager;
        // Comes after the type, the parent and the flags are in place, because the choice rests on
        // them: the same type gets a different writer, or none, under another parent.
        isom_assign_writer(box);
        isom_box_attach(parent, box);
        return box;
    }
};

// Zeroed memory, so a case sets the fields it is about and the others are written as 0.
template <typename T> T *entry_of(uint32_t n = 1)
{
    return (T *)calloc(n, sizeof(T));
}

// Hands back the entry already in the list, so a case can fill it in place. The list keeps the
// pointer, and what is stored through it later is what the writer sees.
template <typename T> T *append(velmor_entry_list_t *list)
{
    T *entry = entry_of<T>();
    velmor_list_append(list, entry);
    return entry;
}

// An empty list for the cases that give a record its list themselves, as with 'stsz', 'trun' and
// 'tfra'. The eliminator is the function the list applies to its entries when it lets go of them.
velmor_entry_list_t *new_list()
{
    velmor_entry_list_t *list = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
    list->eliminator = velmor_release;
    return list;
}

// The bytes after a box's 8-byte (12-byte for full boxes) header.
bytes after(const bytes &all, size_t header)
{
    // Output shorter than the header gives an empty vector instead of iterators past the end. An
    // empty result thus also stands for a writer that put less than a header, which is why the
    // callers check the writer's result beside it.
    return all.size() >= header ? bytes(all.begin() + header, all.end()) : bytes{};
}

// Box fields are big-endian: 316 becomes 0, 0, 1, 0x3C.
bytes be32(uint32_t v)
{
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

} // namespace

// Each new box is written by the writer of its kind: the bytes tell which (a sample entry of
// each handler its own fields, a box of another form or parent its header, its payload or
// nothing).
TEST(WriteRules, EachNewBoxGetsTheWriterOfItsKind)
{
    // A case builds one box in a new tree and names the bytes its own writer should put. The
    // header is part of them, because for some kinds, such as 'tref' or a metadata item, the
    // header is all there is.
    struct assignment_case {
        const char *name;
        // May change the tree first, for example the track's handler, and returns the box to be
        // written.
        std::function<isom_box_t *(track_tree &)> make;
        bytes expected; // empty: no writer
    };
    // The boxes made here own nothing: their payloads are these.
    static uint8_t raw[12] = {0, 0, 0, 12, 'a', 'b', 'c', 'd', 1, 2, 3, 4};
    // Static like its neighbours, so that lambdas without captures can name it and the records can
    // point at it for as long as they live.
    static uint8_t payload[3] = {7, 8, 9};
    static uint32_t track_ids[1] = {2};
    static uint8_t text[2] = {'h', 'i'};
    static uint8_t notice[2] = {'c', 0};
    // Sample entries hold data reference 1, so that their fields show.
    auto entry = [](track_tree &t, const auto &sentinel, const isom_type_tag_t &type) {
        // The generic `sentinel` parameter passes its type on to box_under, so the same lambda
        // makes visual, audio, hint and text entries, each with its own record type.
        auto *e = t.box_under(t.stsd, type, 0, sentinel);
        e->data_reference_index = 1;
        return e;
    };
    auto visual = [&](track_tree &t) {
        isom_visual_sample_entry_t *e = entry(t, isom_visual_sample_entry_sentinel, VELMOR_CODEC_TYPE_ISO_AVC1);
        // With ID 0 the writer would add a colour table after the fixed fields. At -1 the entry
        // ends with the ID itself, the two 0xFF bytes of the expected 86: 8 of header, 8 common
        // and 70 visual.
        e->color_table_ID = -1;
        return e;
    };
    // The writer takes the payload from these two fields alone, so the expected size is 8 + 3 =
    // 11, or 15 for a full box such as 'keys' with its version and flags.
    auto unknown = [](track_tree &t, isom_box_t *parent, const isom_type_tag_t &type, uint32_t manager) {
        auto *box = t.box_under(parent, type, manager);
        box->unknown_size = sizeof payload;
        box->unknown_field = payload;
        return box;
    };
    // An ES descriptor of ID 1 and no children, as a reader leaves it; released at the end.
    std::vector<mp4sys_descriptor_t *> descriptors;
    auto es_descriptor = [&descriptors]() {
        // The lengths are in the one-byte form: 21 is 3 bytes of ID and flags, 2 + 13 and 2 + 1.
        // The writer puts them in the four-byte form, so the same descriptor comes out with length
        // 27, 3 more for each of the two inner ones.
        static const uint8_t es[] = {0x03, 21, 0, 1, 0,                                   // ES_ID 1
                                     0x04, 13, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // AAC audio
                                     0x06, 1, 2};                                          // SL
        velmor_bs_t *bs = velmor_bs_create();
        velmor_bs_import(bs, es, sizeof es);
        mp4sys_descriptor_t *tree = mp4sys_read_descriptor(bs, nullptr);
        velmor_bs_destroy(bs);
        // Kept outside the box, because the tree the box hangs in is gone at the end of its case,
        // while the descriptors are removed after the last one.
        descriptors.push_back(tree);
        return tree;
    };
    using read_fixture::cat;
    // Reads exactly four characters of `type`, so the string has to have at least that many.
    auto head = [](uint32_t size, const char *type) { return cat({be32(size), bytes(type, type + 4)}); };
    const bytes entry_fields = {0, 0, 0, 0, 0, 0, 0, 1}; // reserved, data_reference_index 1
    // reserved, type set, type code 1, locale, value
    const bytes data_box = cat({head(18, "data"), {0, 0, 0, 1, 0, 0, 0, 0, 'h', 'i'}});
    const isom_type_tag_t tx3g = VELMOR_CODEC_TYPE_ISO_TX3G;
    // The first row carries two flags at once to show which rule comes first. The rows on sample
    // entries then change the handler, and the later ones the parent or the form (ISO or
    // QuickTime) of the type, one condition at a time, so that a failing row points to the rule
    // that moved.
    const assignment_case cases[] = {
        {"binary-coded wins over unknown",
         [](track_tree &t) {
             isom_box_t *box = t.box_under(t.moov, isom_iso_type(fourcc("abcd")), VELMOR_BINARY_CODED_BOX | VELMOR_UNKNOWN_BOX);
             // `binary` holds the box whole, header included, so the writer puts these 12 bytes as
             // they are and adds no header. The size in the first four bytes and `size` agree.
             box->binary = (uint8_t *)raw;
             box->size = sizeof raw;
             return box;
         },
         bytes(raw, raw + sizeof raw)},
        {"an unknown box", [&](track_tree &t) { return unknown(t, t.moov, isom_iso_type(fourcc("abcd")), VELMOR_UNKNOWN_BOX); },
         cat({head(11, "abcd"), {7, 8, 9}})},
        {"a sample entry of a video track",
         visual, cat({head(86, "avc1"), entry_fields, bytes(68, 0), {0xFF, 0xFF}})},
        {"a sample entry of a sound track",
         [&](track_tree &t) { t.hdlr->handler_type = fourcc("soun"); return entry(t, isom_audio_sample_entry_sentinel, VELMOR_CODEC_TYPE_ISO_MP4A); },
         cat({head(36, "mp4a"), entry_fields, bytes(20, 0)})},
        {"a sample entry of a hint track",
         [&](track_tree &t) { t.hdlr->handler_type = fourcc("hint"); return entry(t, isom_hint_sample_entry_sentinel, isom_iso_type(fourcc("rtp "))); },
         cat({head(24, "rtp "), entry_fields, bytes(8, 0)})},
        {"'tx3g' of a text track",
         [&](track_tree &t) { t.hdlr->handler_type = fourcc("text"); return entry(t, isom_tx3g_sample_entry_sentinel, tx3g); },
         cat({head(46, "tx3g"), entry_fields, bytes(30, 0)})},
        {"QuickTime 'text' of a text track",
         [&](track_tree &t) { t.hdlr->handler_type = fourcc("text"); return entry(t, isom_text_sample_entry_sentinel, VELMOR_CODEC_TYPE_QT_TEXT); },
         cat({head(59, "text"), entry_fields, bytes(43, 0)})},
        {"another entry of a text track goes on to the other rules",
         [&](track_tree &t) { t.hdlr->handler_type = fourcc("text"); return entry(t, isom_text_sample_entry_sentinel, isom_iso_type(fourcc("c608"))); },
         cat({head(16, "c608"), entry_fields})},
        {"QuickTime 'text' of another track meets the media-information 'text' row, which writes the common fields",
         [&](track_tree &t) { t.hdlr->handler_type = fourcc("sbtl"); return entry(t, isom_text_sample_entry_sentinel, VELMOR_CODEC_TYPE_QT_TEXT); },
         cat({head(16, "text"), entry_fields})},
        {"an entry of a track without a handler box gets none",
         [&](track_tree &t) { t.mdia->hdlr = nullptr; return visual(t); },
         {}},
        {"QuickTime 'esds' under 'wave'",
         [&](track_tree &t) {
             // The same box in its ISO form gets no writer in the next case, so the form of the
             // type matters here and not the name alone. The expected 44 bytes are 12 of full-box
             // header, 5 for the outer tag and length, and 27 of content.
             isom_esds_t *esds = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE, 0, isom_wave_sentinel), VELMOR_BOX_TYPE_QT_ESDS, 0, isom_esds_sentinel);
             esds->ES = es_descriptor();
             return esds;
         },
         cat({head(44, "esds"), {0, 0, 0, 0, 0x03, 0x80, 0x80, 0x80, 27, 0, 1, 0, 0x04, 0x80, 0x80, 0x80, 13, 0x40, 0x15},
                  bytes(11, 0), {0x06, 0x80, 0x80, 0x80, 1, 2}})},
        {"ISO 'esds' under 'wave' gets none",
         [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE, 0, isom_wave_sentinel), VELMOR_BOX_TYPE_ISO_ESDS, 0, isom_esds_sentinel); },
         {}},
        {"an 'mp4a' built under 'wave'",
         [](track_tree &t) {
             // Under 'wave' the type 'mp4a' is no sample entry: the writer puts one 32-bit word
             // after the header, 12 bytes in all.
             isom_mp4a_t *mp4a = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE, 0, isom_wave_sentinel), VELMOR_BOX_TYPE_QT_MP4A, 0, isom_mp4a_sentinel);
             mp4a->unknown = 0x01020304;
             return mp4a;
         },
         cat({head(12, "mp4a"), {1, 2, 3, 4}})},
        {"the 'wave' terminator",
         [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_WAVE, 0, isom_wave_sentinel), VELMOR_BOX_TYPE_QT_TERMINATOR, 0, isom_terminator_sentinel); },
         {0, 0, 0, 8, 0, 0, 0, 0}},
        {"any child of 'tref'",
         [](track_tree &t) {
             // The type 'wxyz' has no meaning of its own; the parent 'tref' is what selects the
             // writer, which puts one 32-bit track ID for each counted reference.
             isom_tref_type_t *ref = t.box_under(t.box_under(t.trak, VELMOR_BOX_TYPE_ISO_TREF, 0, isom_tref_sentinel), isom_iso_type(fourcc("wxyz")), 0, isom_tref_type_sentinel);
             ref->ref_count = 1;
             ref->track_ID = track_ids;
             return ref;
         },
         cat({head(12, "wxyz"), be32(2)})},
        {"'tref' itself", [](track_tree &t) { return t.box_under(t.trak, VELMOR_BOX_TYPE_ISO_TREF, 0, isom_tref_sentinel); }, head(8, "tref")},
        {"ISO 'colr'",
         [](track_tree &t) {
             isom_colr_t *colr = t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_COLR, 0, isom_colr_sentinel);
             colr->color_parameter_type = fourcc("nclx");
             colr->primaries_index = 1;
             colr->transfer_function_index = 2;
             colr->matrix_index = 3;
             // Written as the top bit of a byte of its own, 0x80, after the three indices. That
             // byte makes this form 19 bytes long, where the QuickTime 'nclc' form below has 18
             // and no flag.
             colr->full_range_flag = 1;
             return colr;
         },
         cat({head(19, "colr"), {'n', 'c', 'l', 'x', 0, 1, 0, 2, 0, 3, 0x80}})},
        {"QuickTime 'colr'",
         [](track_tree &t) {
             isom_colr_t *colr = t.box_under(t.moov, VELMOR_BOX_TYPE_QT_COLR, 0, isom_colr_sentinel);
             colr->color_parameter_type = fourcc("nclc");
             colr->primaries_index = 1;
             colr->transfer_function_index = 2;
             colr->matrix_index = 3;
             return colr;
         },
         cat({head(18, "colr"), {'n', 'c', 'l', 'c', 0, 1, 0, 2, 0, 3}})},
        {"a metadata item",
         [](track_tree &t) { return t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_ILST, 0, isom_ilst_sentinel), isom_iso_type(fourcc("\xA9nam")), 0, isom_metaitem_sentinel); },
         head(8, "\xA9nam")},
        {"'data' of an item under ISO 'ilst'",
         [](track_tree &t) {
             // The chain matters: 'data' is made under an item, and the item under 'ilst', since
             // the rule for 'data' looks at where it sits.
             isom_box_t *item = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_ILST, 0, isom_ilst_sentinel), isom_iso_type(fourcc("----")), 0, isom_metaitem_sentinel);
             isom_data_t *data = t.box_under(item, VELMOR_BOX_TYPE_ISO_DATA, 0, isom_data_sentinel);
             data->type_code = 1;
             // The value goes out by its length, without a terminator: 8 of header, 4 of type, 4
             // of locale and 2 of text make the 18 bytes of `data_box`.
             data->value_length = sizeof text;
             data->value = text;
             return data;
         },
         data_box},
        {"'name' of an item under ISO 'ilst'",
         [](track_tree &t) {
             isom_box_t *item = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_ILST, 0, isom_ilst_sentinel), isom_iso_type(fourcc("----")), 0, isom_metaitem_sentinel);
             // Unlike 'data', this one is written as a full box, so four zero bytes of version and
             // flags stand before the text: 12 + 2 = 14.
             isom_name_t *name = t.box_under(item, VELMOR_BOX_TYPE_ISO_NAME, 0, isom_name_sentinel);
             name->name_length = sizeof text;
             name->name = text;
             return name;
         },
         cat({head(14, "name"), {0, 0, 0, 0, 'h', 'i'}})},
        {"'data' of an item under QuickTime 'ilst'",
         [](track_tree &t) {
             // Only the 'ilst' is in its QuickTime form here; the bytes expected are the same
             // `data_box` as under the ISO list.
             isom_box_t *item = t.box_under(t.box_under(t.moov, VELMOR_BOX_TYPE_QT_ILST, 0, isom_ilst_sentinel), isom_iso_type(fourcc("----")), 0, isom_metaitem_sentinel);
             isom_data_t *data = t.box_under(item, VELMOR_BOX_TYPE_ISO_DATA, 0, isom_data_sentinel);
             data->type_code = 1;
             data->value_length = sizeof text;
             data->value = text;
             return data;
         },
         data_box},
        {"'cprt' under any parent",
         [](track_tree &t) {
             // The box made here goes out without version and flags, so its 12 bytes are 8 of
             // header, 2 of language and 2 of notice with its closing zero.
             isom_cprt_t *cprt = t.box_under(t.moov, VELMOR_BOX_TYPE_ISO_CPRT, 0, isom_cprt_sentinel);
             cprt->language = 0x15C7;
             cprt->notice_length = sizeof notice;
             cprt->notice = notice;
             return cprt;
         },
         cat({head(12, "cprt"), {0x15, 0xC7, 'c', 0}})},
        {"'keys'", [&](track_tree &t) { return unknown(t, t.moov, VELMOR_BOX_TYPE_QT_KEYS, VELMOR_UNKNOWN_BOX); }, cat({head(15, "keys"), {0, 0, 0, 0, 7, 8, 9}})},
        {"'WLOC'", [&](track_tree &t) { return unknown(t, t.moov, VELMOR_BOX_TYPE_QT_WLOC, VELMOR_UNKNOWN_BOX); }, cat({head(11, "WLOC"), {7, 8, 9}})},
        {"a table type in the other form does not match its row",
         [&](track_tree &t) { return unknown(t, t.tree.file, isom_qt_type(fourcc("moov")), VELMOR_UNKNOWN_BOX); }, cat({head(11, "moov"), {7, 8, 9}})},
        {"'mdat'",
         [](track_tree &t) {
             isom_mdat_t *mdat = isom_new_mdat(t.tree.file);
             // With this flag the writer puts the announcing header: 8 bytes and then 8 zeros kept
             // free for a 64-bit size.
             mdat->manager |= VELMOR_PLACEHOLDER;
             return mdat;
         },
         cat({head(16, "mdat"), bytes(8, 0)})},
    };
    for (const assignment_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a tree of its own, because `make` changes handlers, removes the handler
        // box or adds boxes that would steer the choice in the next case.
        track_tree t;
        isom_box_t *box = c.make(t);
        // Sized as the tree driver sizes it ('mdat' is not its business), then its own bytes.
        isom_measure_box(box);
        int32_t r = 0;
        bytes b = own_bytes_of(box, &r);
        EXPECT_EQ(b, c.expected);
        // An empty expectation stands for no writer, and own_bytes_of reports that as -100. The
        // result is checked as well, since a writer that puts nothing, like the one of an empty
        // 'ftyp', would give the same empty bytes.
        if (c.expected.empty()) {
            EXPECT_EQ(r, -100); // no writer at all
        } else {
            EXPECT_EQ(r, 0);
        }
    }
    // Runs after the last tree is gone, so no box still points at a descriptor when it is removed.
    for (mp4sys_descriptor_t *tree : descriptors)
        mp4sys_remove_descriptor(tree);
}

// Boxes the box model makes get their writers at creation: what they write alone.
TEST(WriteRules, ConstructorsGiveTheirBoxesWriters)
{
    using read_fixture::cat;
    track_tree t;
    t.hdlr->handler_type = fourcc("vide");
    // The writers take the size in the header from the record, so the box is measured first;
    // otherwise the header would carry a stale size.
    auto own = [](isom_box_t *box) {
        isom_measure_box(box);
        return own_bytes_of(box);
    };
    auto head = [](uint32_t size, const char *type) { return cat({be32(size), bytes(type, type + 4)}); };
    // The movie box writes its header alone; its size counts the track below.
    EXPECT_EQ(own(t.moov), head((uint32_t)isom_measure_box(t.moov), "moov"));
    const bytes no_entries = {0, 0, 0, 0, 0, 0, 0, 0}; // version, flags, entry_count
    // No entry was added to this tree, so the table is its 12-byte header and a count of 0. The
    // same holds for 'stts' and 'co64' below.
    EXPECT_EQ(own(t.stsd), cat({head(16, "stsd"), no_entries}));
    EXPECT_EQ(own(isom_new_stts(t.stbl)), cat({head(16, "stts"), no_entries}));
    EXPECT_EQ(own(isom_new_co64(t.stbl)), cat({head(16, "co64"), no_entries}));
    bytes hdlr = own(t.hdlr);
    // Fatal, because the next line builds iterators up to byte 20.
    ASSERT_GE(hdlr.size(), 24u);
    // Compares the type, the version and flags, the first component field and the handler. The
    // size before them and the name after them are left out, since the name is the constructor's
    // choice and the size follows from it.
    EXPECT_EQ(bytes(hdlr.begin() + 4, hdlr.begin() + 20), cat({bytes{'h', 'd', 'l', 'r', 0, 0, 0, 0}, be32(0), be32(fourcc("vide"))}));
    isom_mdat_t *mdat = isom_new_mdat(t.tree.file);
    mdat->manager |= VELMOR_PLACEHOLDER;
    EXPECT_EQ(own(mdat), cat({head(16, "mdat"), bytes(8, 0)}));
}

// The version of 'mvhd', 'tkhd' and 'mdhd' follows from the times and from whether the file allows
// 64-bit ones, not from what the record held. A wrong choice either cuts a duration short or gives
// a header its reader cannot place.
TEST(WriteRules, HeadersChooseTheirVersion)
{
    struct version_case {
        const char *name;
        uint64_t duration;
        uint8_t stored_version;
        bool times_32bit_only;
        uint8_t version;
        // Its length, 4 or 8 bytes, also tells how much of the output is compared.
        bytes duration_field;
    };
    // A duration of 1 << 32 is the smallest that does not fit 32 bits. Where version 1 is barred
    // it is held at 0xFFFFFFFF instead of wrapping to 0. The last case starts from a stored
    // version 1 and has to fall back to 0 for 5000, which is 0x1388.
    const version_case cases[] = {
        {"a 64-bit duration where version 1 is allowed", 1ULL << 32, 0, false, 1, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"a 64-bit duration in a QuickTime-compatible file is clamped", 1ULL << 32, 0, true, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"small times give version 0 whatever the record held", 5000, 1, false, 0, {0, 0, 0x13, 0x88}},
    };
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.name);
        track_tree t;
        // Has to be set before the boxes are measured, because the choice of version also decides
        // their size.
        t.tree.file->times_32bit_only = c.times_32bit_only;
        isom_mvhd_t *mvhd = isom_new_mvhd(t.moov);
        isom_tkhd_t *tkhd = isom_new_tkhd(t.trak);
        isom_mdhd_t *mdhd = isom_new_mdhd(t.mdia);
        mvhd->duration = tkhd->duration = mdhd->duration = c.duration;
        mvhd->version = tkhd->version = mdhd->version = c.stored_version;
        // Version 1 widens the creation time, the modification time and the duration by 4 bytes
        // each, 12 in all. The duration follows the first two after one 32-bit field in 'mvhd' and
        // 'mdhd' and after two in 'tkhd': in a version 1 'tkhd' it lies at 12 + 16 + 8 = 36, in a
        // version 0 'mvhd' at 12 + 8 + 4 = 24.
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
            // Fatal, so that the fixed offsets read below are sure to lie inside the output.
            ASSERT_EQ(out.size(), b.size);
            // Byte 8 is the first after the size and the type, where a full box has its version.
            EXPECT_EQ(out[8], c.version);
            // The choice is stored in the record too, so a later measure or write starts from the
            // version that was put.
            EXPECT_EQ(b.box->version, c.version);
            EXPECT_EQ(bytes(out.begin() + b.at, out.begin() + b.at + c.duration_field.size()), c.duration_field);
        }
    }
}

// The limit of an edit is that of a signed field, because the media time -1 marks an empty edit.
// So 0x80000000 is already too large for version 0 although it fits 32 unsigned bits.
TEST(WriteRules, EditListsChooseTheirVersion)
{
    struct edit_case {
        const char *name;
        int64_t media_time;
        bool times_32bit_only;
        bytes written; // after the header
    };
    // Each expectation starts with the entry count of 1. In version 0 an entry takes 4 + 4 + 4
    // bytes, in version 1 it takes 8 + 8 + 4, the rate 0x10000 staying 32 bits wide. The clamp
    // goes to 0x7FFFFFFF, the largest signed value, and not to 0xFFFFFFFF, which would read as an
    // empty edit.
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
        // Measured before the bytes are taken, as the tree driver does it, so that the size
        // belongs to the version in use.
        isom_measure_box(elst);
        EXPECT_EQ(after(own_bytes_of(elst), 12), c.written);
    }
    track_tree t;
    isom_elst_t *elst = isom_new_elst(isom_new_edts(t.trak));
    // A list without edits takes no room at all: it measures 0 and writes nothing, not even a
    // header with a count of 0.
    EXPECT_EQ(isom_measure_box(elst), 0);
    EXPECT_TRUE(own_bytes_of(elst).empty());
    // An entry without data is refused with -1 before the first byte goes out, while 'stts' in the
    // next test has already put its count and its good entry when it meets one.
    velmor_list_append(elst->list, nullptr);
    int32_t result;
    EXPECT_TRUE(own_bytes_of(elst, &result).empty());
    EXPECT_EQ(result, -1);
}

// Fields that the writers clamp, leave out, split or refuse, box by box.
TEST(WriteRules, WritersKeepToTheirFieldWidths)
{
    // The boxes of this test are written without being measured, so the size in their headers
    // means nothing; `header` skips it together with the fields a case is not about. A case with
    // `header` 0 compares the whole output, as for a writer that should put nothing.
    struct field_case {
        const char *name;
        std::function<isom_box_t *(track_tree &)> make;
        int32_t result;
        // Mostly 12 for a full box; 8 keeps the version byte in view, and a larger value also
        // skips fixed fields in front of the interesting ones.
        size_t header; // bytes of the header, skipped before `written`
        bytes written;
    };
    const field_case cases[] = {
        {"'stz2' packs 4-bit sizes in pairs",
         [](track_tree &t) {
             isom_stz2_t *stz2 = isom_new_stz2(t.stbl);
             // Two sizes share a byte, the first in the upper half: 1 and 2 give 0x12. The third
             // has no partner, so its byte is filled with a zero half, 0x30.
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
             // The width is looked at when the sizes are due, so the word with the field size and
             // the count are already in the stream when the writer gives up.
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
             // The entry of size 9 is there to be ignored: a sample size other than 0 speaks for
             // all samples, and the output ends with the count.
             append<isom_stsz_entry_t>(stsz->list)->entry_size = 9;
             return stsz;
         },
         0, 12, {0, 0, 2, 0, 0, 0, 0, 2}},
        {"'co64' writes 64-bit offsets",
         [](track_tree &t) {
             isom_stco_t *co64 = isom_new_co64(t.stbl);
             // Large enough to need both halves: the high word is 1 and the low word 16.
             append<isom_co64_entry_t>(co64->list)->chunk_offset = (1ULL << 32) + 16;
             return co64;
         },
         0, 12, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 16}},
        {"a table entry without data stops the writer",
         [](track_tree &t) {
             isom_stts_t *stts = isom_new_stts(t.stbl);
             *append<isom_stts_entry_t>(stts->list) = {3, 512};
             // The count written first is 2, since it counts list entries with or without data.
             // The good entry follows, and the writer stops at the empty one with -1.
             velmor_list_append(stts->list, nullptr);
             return stts;
         },
         -1, 12, {0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 2, 0}},
        {"'sgpd' of grouping type 'sync' writes its count and no entry",
         [](track_tree &t) {
             isom_sgpd_t *sgpd = isom_new_sgpd(t.stbl);
             sgpd->grouping_type = fourcc("sync");
             // The count in the box follows the list, so it says 1 although no entry bytes come
             // after it.
             append<isom_rap_entry_t>(sgpd->list);
             return sgpd;
         },
         0, 12, {'s', 'y', 'n', 'c', 0, 0, 0, 1}},
        {"'tfdt' past 32 bits takes version 1 even where times are 32-bit",
         [](track_tree &t) {
             // Where the headers and edit lists clamp a time under this setting, 'tfdt' does not:
             // it turns to version 1 and puts the time in 8 bytes. The skip of 8 leaves the
             // version byte visible.
             t.tree.file->times_32bit_only = 1;
             isom_tfdt_t *tfdt = isom_new_tfdt(isom_new_traf(isom_new_moof(t.tree.file)));
             tfdt->baseMediaDecodeTime = 1ULL << 32;
             return tfdt;
         },
         0, 8, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"'trun' writes the data offset and the rows' durations and sizes its flags name",
         [](track_tree &t) {
             isom_trun_t *trun = isom_new_trun(isom_new_traf(isom_new_moof(t.tree.file)));
             // The flags 0x000301 name the data offset (0x001), the sample duration (0x100) and
             // the sample size (0x200). The composition offset of 7 set below has no flag and must
             // not appear. The data offset is signed, so -8 goes out as 0xFFFFFFF8.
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
             // A length size is one less than the number of bytes used: 1 gives the 'trun' number
             // 2 bytes and 3 gives the sample number 4. The 'traf' number is left at its default
             // and takes one byte. In version 0 the time and the offset are 32 bits wide, so the
             // entry is 4 + 4 + 1 + 2 + 4 = 15 bytes.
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
             // The placeholder takes 20 bytes, the size of a version 1 'mehd' (8 + 4 + 8), so the
             // real box can later be put over it whatever its duration. It is typed 'free' so that
             // a reader passes over it meanwhile, and the duration set below does not show in it.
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
             // Made as a bare record with no colour fields: its type among the children of the
             // same entry is enough to silence 'gama'.
             t.box_under(entry, VELMOR_BOX_TYPE_QT_COLR);
             return isom_new_gama(entry);
         },
         0, 0, {}},
        {"'chan' without its descriptions writes its three counts",
         [](track_tree &t) {
             isom_chan_t *chan = isom_new_chan(t.box_under(t.stsd, VELMOR_CODEC_TYPE_ISO_MP4A));
             // Promises two descriptions that the record does not hold. The writer still puts the
             // layout tag, the bitmap and this count, and then ends without a failure.
             chan->numberChannelDescriptions = 2;
             return chan;
         },
         0, 12, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"a visual entry with colour table ID 0 and no colours writes the table head",
         [](track_tree &t) {
             auto *v = t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_APCH, 0, isom_visual_sample_entry_sentinel);
             // ID 0 says that a table follows in the entry. Without colours just its 8-byte head
             // goes out: the seed 9, then flags and size of 0. The skip of 8 + 8 + 70 covers
             // everything up to the ID.
             v->color_table_ID = 0;
             v->color_table.ctSeed = 9;
             return v;
         },
         0, 8 + 8 + 70, {0, 0, 0, 9, 0, 0, 0, 0}},
        {"a colour table of size 0 holds one colour",
         [](track_tree &t) {
             isom_ctab_t *ctab = isom_new_ctab(t.moov);
             // The size field of a colour table is the number of colours less one, so the 0 it
             // holds here asks for one entry, and the array needs room for one.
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
        // The expected sum is 8 of box header, 8 that every sample entry has, 20 of sound fields
        // and then what the version adds.
        auto *a = t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_LPCM, 0, isom_audio_sample_entry_sentinel);
        a->version = version;
        EXPECT_EQ(own_bytes_of(a).size(), 8u + 8 + 20 + extra) << version;
    }
    // Hint information: the movie's SDP with its format, a track's SDP alone.
    isom_rtp_t rtp = {};
    // Built by hand outside a tree, so the type, the writer and the size, which setup and
    // measuring would otherwise give, are set here.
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
    // Without text the box is its header alone, and the size says so.
    sdp.size = 8;
    EXPECT_EQ(own_bytes_of(&sdp), (bytes{0, 0, 0, 8, 's', 'd', 'p', ' '}));
    memory_sink sink;
    // The shared sentinel stands for a box that is absent and must not be written as if it were
    // one. Like a null pointer it is refused with -1, and the empty buffer below shows that
    // nothing was put before the refusal.
    EXPECT_EQ(isom_write_visual_entry(sink.bs, VELMOR_SENTINEL_PTR(isom_visual_sample_entry_sentinel)), -1);
    EXPECT_EQ(isom_write_audio_entry(sink.bs, nullptr), -1);
    EXPECT_EQ(sink.bs->buffer.store, 0u);
    track_tree t;
    auto *mdcv = (isom_mdcv_t *)isom_new_mdcv(t.box_under(t.stsd, VELMOR_CODEC_TYPE_QT_APCH));
    // Eight 16-bit values and two 32-bit ones make the 24 bytes of payload.
    EXPECT_EQ(own_bytes_of(mdcv).size(), 8u + 24);
}

// Counts and sizes that do not fit their fields are refused, never written truncated.
TEST(WriteRules, OverflowingCountsAreRefused)
{
    using namespace read_fixture;
    // In version 1 the chapter count has 32 bits and stands behind a byte of 0, 5 bytes together;
    // in version 0 it is a single byte. With 300 chapters the list fits the first form and not the
    // second.
    bytes chapters = bytes_builder().u8(0).u32(300).b;
    for (int i = 0; i < 300; i++)
        chapters = cat({chapters, bytes_builder().u64(i).u8(1).u8('c').b});
    read_tree tree(box("moov", box("udta", full("chpl", 1, 0, chapters))));
    ASSERT_GE(tree.result, 0);
    isom_chpl_t *chpl = tree.file->moov->udta->chpl;
    ASSERT_EQ(chpl->list->entry_count, 300u);
    // Each chapter is an 8-byte time, a length byte and a one-letter title, 10 bytes.
    EXPECT_EQ(own_bytes_of(chpl).size(), 12u + 5 + 300 * 10);
    // Changing the version on the record just read leaves everything else as it was, so the
    // refusal can only come from the narrower count. Nothing has been put by then, not even the
    // header.
    chpl->version = 0;
    int32_t result;
    EXPECT_TRUE(own_bytes_of(chpl, &result).empty());
    EXPECT_EQ(result, -1);

    // An index larger than 32 bits cannot give its size to 'mfro'.
    track_tree t;
    isom_mfra_t *mfra = isom_new_mfra(t.tree.file);
    isom_new_mfro(mfra);
    // Set by hand in place of a measure. Writing 'mfra' puts its 8-byte header and copies its size
    // into the 'mfro' record, so the parent has to be written before that child.
    mfra->size = 100;
    EXPECT_EQ(own_bytes_of(mfra).size(), 8u);
    EXPECT_EQ(mfra->mfro->length, 100u);
    EXPECT_EQ(after(own_bytes_of(mfra->mfro), 12), be32(100));
    // One more than the 32-bit length in 'mfro' can hold. The check comes before the header, so
    // the output stays empty.
    mfra->size = 1ULL << 32;
    EXPECT_TRUE(own_bytes_of(mfra, &result).empty());
    EXPECT_EQ(result, -1);
}

namespace {

// An 'mdat' ready for its first pass. `reserved_size` is the room kept for media behind the
// 16-byte header, so 300 is announced as 316.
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
    // The asserts in this helper end the helper and not the test that called it, because gtest's
    // fatal checks only return from the function they are in.
    bytes media(size, 0xAB);
    velmor_bs_write_bytes(sink.bs, (uint32_t)size, media.data());
    ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
    mdat->media_size = size;
    // Clearing this flag is the signal that the media is complete: the next call of
    // write_media_data_box then finishes the box. It comes after the flush and after the media
    // size is set, since the finishing pass works from both.
    mdat->manager &= ~VELMOR_INCOMPLETE_BOX;
}

bytes mdat_header(uint32_t size)
{
    // The compact 8-byte header, whose size field counts the header itself.
    bytes h = be32(size);
    for (char c : {'m', 'd', 'a', 't'})
        h.push_back(static_cast<uint8_t>(c));
    return h;
}

} // namespace

// The same function runs twice on one box, and the flags in `manager` tell the passes apart. With
// the placeholder flag it puts a 16-byte header and marks the box incomplete; once the media is in
// and that mark is cleared, it settles the size. The blocks below take the ways the second pass
// can go, each with its own tree and stream.
TEST(WriteRules, MediaDataIsAnnouncedThenFinished)
{
    {
        SCOPED_TRACE("media filling no reserved room: the header is patched in place");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 0);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        EXPECT_EQ(mdat->size, 16u);
        // Masked to the two flags of the protocol, so other bits in the field do not matter: the
        // placeholder flag has gone and the incomplete one has come.
        EXPECT_EQ(mdat->manager & (VELMOR_PLACEHOLDER | VELMOR_INCOMPLETE_BOX), (uint32_t)VELMOR_INCOMPLETE_BOX);
        // The bytes wait in the stream's buffer until a flush, so `data` shows nothing before it.
        ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
        bytes placeholder = mdat_header(16);
        // The 8 zeros after the compact header are room for a 64-bit size, should the media
        // outgrow 32 bits; until then they count as part of the payload, hence a size of 16 and
        // not 8.
        placeholder.resize(16, 0);
        EXPECT_EQ(sink.data, placeholder);
        write_media(sink, mdat, 1000);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        EXPECT_EQ(mdat->size, 1016u);
        EXPECT_EQ(bytes(sink.data.begin(), sink.data.begin() + 8), mdat_header(1016));
        // The stream is back behind the media, and no longer than they made it.
        EXPECT_EQ(sink.bs->written, 1016u);
        EXPECT_EQ(sink.bs->offset, 1016u);
        // One more byte shows where the stream really stands after the patch. Had it stayed behind
        // the header, the byte would land inside the media and the length would remain 1016.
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
        // Forgets the writes of the header and the media, so that the list holds those of the
        // finishing pass alone.
        sink.writes.clear();
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        // Of the 300 bytes reserved 200 are left, which is three blocks of 64 and one of 8. No
        // header write is among them: the announced 316 is still right, so there is nothing to
        // patch.
        EXPECT_EQ(sink.writes, (std::vector<int32_t>{64, 64, 64, 8}));
        EXPECT_EQ(sink.data.size(), 316u);
        EXPECT_EQ(sink.data.back(), 0);
        // The last media byte, at 16 + 100 - 1, which the padding must not touch.
        EXPECT_EQ(sink.data[115], 0xAB);
    }
    {
        SCOPED_TRACE("media past 32 bits: the patched header has its 64-bit form");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 0);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        ASSERT_EQ(velmor_bs_flush(sink.bs), 0);
        // Only the number is set and no media is written, since the header depends on the size
        // alone.
        mdat->media_size = 1ULL << 32;
        mdat->manager &= ~VELMOR_INCOMPLETE_BOX;
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        EXPECT_EQ(mdat->size, (1ULL << 32) + 16);
        // A size field of 1 sends the reader to the 64-bit size behind the type, which now fills
        // the 8 bytes kept free by the first pass. Its value is 2^32 + 16, so the media does not
        // have to move.
        EXPECT_EQ(sink.data, (bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 16}));
    }
    {
        SCOPED_TRACE("a stream that cannot seek back, and no stream at all");
        track_tree t;
        memory_sink sink;
        isom_mdat_t *mdat = placeholder_mdat(t.tree.file, 0);
        ASSERT_EQ(write_media_data_box(sink.bs, mdat), 0);
        write_media(sink, mdat, 10);
        // Turned off only after the first pass and the media, which need no seek. Patching the
        // header does need one, and the pass reports -1.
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
        // The header's 16 bytes are in by now, and 70 more are accepted: the first block of 64
        // goes through, the second is cut off after 6, and the short write has to come back as a
        // failure.
        sink.fail_after = sink.data.size() + 70;
        EXPECT_EQ(write_media_data_box(sink.bs, mdat), -1);
    }
}

// Without the placeholder flag the media comes from the fragment pool and the whole box goes out
// in one pass. Its size is known beforehand, so the header is the compact one of 8 bytes.
TEST(WriteRules, PooledMediaDataIsWrittenAtOnce)
{
    track_tree t;
    velmor_file_t *file = t.tree.file;
    file->fragment = (isom_fragment_manager_t *)calloc(1, sizeof(isom_fragment_manager_t));
    file->fragment->pool = new_list();
    // Pool entries hold a data buffer of their own, so they need an eliminator that knows of it in
    // place of the plain one from new_list.
    file->fragment->pool->eliminator = isom_free_pool_entry;
    // The empty text checks that an entry of size 0 adds nothing and does not end the walk over
    // the pool.
    for (const char *text : {"abc", "", "de"}) {
        isom_pool_entry_t *entry = append<isom_pool_entry_t>(file->fragment->pool);
        entry->size = strlen(text);
        entry->data = (uint8_t *)strdup(text);
        // The total has to be kept in step with the entries, because the header goes out before
        // them: 8 + 5 = 13.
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
    // A pool entry without data fails the pass, as it does in the table writers.
    velmor_list_append(file->fragment->pool, nullptr);
    EXPECT_EQ(write_media_data_box(sink.bs, mdat), -1);
    // The fixture's file record is not released through the file destructor.
    velmor_list_clear(file->fragment->pool);
    free(file->fragment->pool);
    free(file->fragment);
    // Cleared so that the fixture does not meet memory that has just been freed.
    file->fragment = nullptr;
}

namespace {

// A movie header and one track header under 'moov'.
isom_moov_t *small_movie(track_tree &t)
{
    // Gives the reader enough to take the result as a movie, with distinct values in the headers
    // so that the read-back can tell them.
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
        // Nothing is measured here by hand: the driver sizes the tree itself before the first
        // header goes out. It flushes too, since `data` is complete right after the call.
        ASSERT_EQ(isom_write_box(sink.bs, moov), 0);
        EXPECT_EQ(moov->size, sink.data.size());
        read_tree again(sink.data);
        ASSERT_GE(again.result, 0);
        isom_moov_t *read = again.file->moov;
        // Fatal, because the checks below reach through the movie box into its tracks.
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(read));
        EXPECT_EQ(read->size, moov->size);
        EXPECT_EQ(read->mvhd->next_track_ID, 2u);
        isom_trak_t *trak = (isom_trak_t *)read->trak_list.head->data;
        EXPECT_EQ(trak->tkhd->track_ID, 1u);
        // Compares a box in the middle of the tree, whose size depends on the boxes below it and
        // counts towards those above.
        EXPECT_EQ(trak->mdia->size, t.mdia->size);
        EXPECT_EQ(((isom_stts_entry_t *)trak->mdia->minf->stbl->stts->list->head->data)->sample_delta, 512u);
    }
    {
        SCOPED_TRACE("a size past 32 bits takes the 64-bit header");
        track_tree t;
        isom_udta_t *udta = isom_new_udta(t.moov);
        // One byte stands in for 2 GiB of payload; the streams used with it count lengths and do
        // not read the bytes.
        static uint8_t never_read;
        std::vector<isom_unknown_box_t *> big;
        for (int i = 0; i < 2; i++) {
            isom_unknown_box_t *box = t.box_under(udta, isom_iso_type(fourcc("big ")), VELMOR_UNKNOWN_BOX);
            box->unknown_size = 0x80000000u;
            box->unknown_field = &never_read; // a counting stream takes no bytes
            big.push_back(box);
        }
        // Two children of 8 + 2^31 bytes pass 32 bits together, so the parent's header grows from
        // 8 to 16 bytes and the total is 2^32 + 32. Each child alone still fits its compact
        // header.
        uint64_t expected = 16 + 2 * (8 + 0x80000000ULL);
        EXPECT_EQ(isom_measure_box(udta), (int64_t)expected);
        EXPECT_EQ(udta->size, expected);
        // Each box is checked against its measure as it is written.
        velmor_bs_t counter = {};
        EXPECT_EQ(isom_write_box(&counter, udta), 0);
        // own_bytes_of puts the parent's header alone and takes the size from this field, so the
        // children can be emptied below while the header still announces 2^32 + 32, whose low word
        // is 0x20.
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
        // Runs out inside the movie header, past the 8 bytes of the first box header, so the
        // failure has to travel up from within the tree.
        sink.fail_after = 10;
        EXPECT_EQ(isom_write_box(sink.bs, small_movie(t)), -1);
        EXPECT_TRUE(sink.bs->error);
    }
    {
        SCOPED_TRACE("a full disk reaches the caller");
        // The Linux device that answers each write with "no space left".
        FILE *full = fopen("/dev/full", "wb");
        ASSERT_NE(full, nullptr);
        // Without this the C library would take the bytes into its own buffer and fwrite would
        // report success, so the error would show up only when the file is closed.
        setvbuf(full, nullptr, _IONBF, 0);
        track_tree t;
        velmor_bs_t *bs = velmor_bs_create();
        bs->stream = full;
        bs->write = [](void *handle, const uint8_t *source, int32_t size) {
            // With an item size of 1, fwrite returns a number of bytes, which is what the stream
            // expects of its callback; fewer than asked for counts as a failure.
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
        // The bad entry sits deep in the tree, but the driver meets it while measuring, before the
        // movie header goes out, and so the stream stays empty.
        velmor_list_append(isom_new_stss(t.stbl)->list, nullptr);
        memory_sink sink;
        EXPECT_EQ(isom_write_box(sink.bs, moov), -1);
        EXPECT_TRUE(sink.data.empty());
        // The tree still holds the bad entry, yet the answer is -4 and not -1: the missing stream
        // is noticed before anything is measured.
        EXPECT_EQ(isom_write_box(nullptr, moov), -4);
    }
}
