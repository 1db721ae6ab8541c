// The box reader on tiny hand-made files: every reader stays inside its box and every box
// inside its parent, counts are held against the bytes that are there, and malformed sizes
// end the read with an error code, leaving a tree that is released whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "read_fixture.h"

namespace {

using namespace read_fixture;


// A video track whose sample table holds `tables`.
bytes movie_with_tables(const bytes &tables, const char *handler = "vide")
{
    // The payload holds the handler type and zeros, with no name after them. The handler decides
    // how the entries of 'stsd' are read, which is why the channel description case passes "soun"
    // and the others keep the default.
    bytes hdlr = full("hdlr", 0, 0, bytes_builder().u32(0).fourcc(handler).zeros(12).b);
    return box("moov", box("trak", box("mdia", cat({hdlr, box("minf", box("stbl", tables))}))));
}

// Follows the first track's pointers without checking them, so it may be called only for a file
// whose read left a 'trak' with 'mdia', 'minf' and 'stbl' in the tree, as movie_with_tables lays
// them out.
isom_stbl_t *stbl_of(velmor_file_t *file)
{
    isom_trak_t *trak = (isom_trak_t *)file->moov->trak_list.head->data;
    return trak->mdia->minf->stbl;
}

// The part of the track's media box: moov, trak, mdia.
bytes movie_with_track_box(const bytes &child)
{
    // The child sits directly under 'trak', with no 'mdia' between them, because 'edts' and 'tref'
    // belong at that level.
    return box("moov", box("trak", child));
}

// One hand-made input and what reading it must give. The result and the tree are judged apart,
// since a read that ends with -3 still leaves the boxes read before the bad one.
struct bounds_case {
    const char *name;
    bytes file;
    int result;                                   // what the top-level loop ends with
    // May be null where the result alone matters; the loop tests it before the call, as calling an
    // empty std::function throws.
    std::function<void(velmor_file_t *)> check; // what the tree holds
};

} // namespace

// A result of 1 goes with inputs read to their end, even when boxes in them were cut short; -3
// goes with a size or a field width that cannot be read at all. A cut box shows itself by
// VELMOR_INCOMPLETE_BOX, not by the result.
TEST(ReadBounds, MalformedSizesAndCountsStayInsideTheirBoxes)
{
    // A whole box of 20 bytes: 8 of header, then brand, version and one compatible brand. Put
    // before a bad box it shows that earlier boxes survive; put after one it shows that the reader
    // found the right place to go on.
    const bytes ftyp = box("ftyp", bytes_builder().fourcc("isom").u32(0).fourcc("isom").b);
    std::vector<bounds_case> cases = {
        {"a size smaller than a box header", cat({ftyp, bytes_builder().u32(5).fourcc("free").zeros(8).b}),
         -3, [](velmor_file_t *f) { EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(f->ftyp)); }},
        {"a 64-bit size below its own 16-byte header",
         cat({ftyp, bytes_builder().u32(1).fourcc("free").u64(12).zeros(8).b}), -3, nullptr},
        // Cut short like a box with a 32-bit size: what is there is read.
        {"a 64-bit size past the end of the file",
         cat({ftyp, bytes_builder().u32(1).fourcc("moov").u64(1ULL << 40).raw(full("mvhd", 0, 0, bytes(96))).b}),
         1,
         [](velmor_file_t *f) {
             // The header claims 2^40 bytes, but 16 of header and 108 of 'mvhd' are there.
             // Asserted, because the next line goes through the pointer.
             ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(f->moov));
             EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(f->moov->mvhd));
         }},
        {"a 64-bit size past the end of the file that wraps around the offset range",
         cat({ftyp, bytes_builder().u32(1).fourcc("moov").u64(0xFFFFFFFFFFFFFFF0ULL).zeros(16).b}), -3,
         [](velmor_file_t *f) { EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(f->moov)); }},
        {"a 64-bit header that does not fit in what is left of the parent",
         cat({box("moov", cat({full("mvhd", 0, 0, bytes(96)), bytes_builder().u32(1).fourcc("udta").b})),
              ftyp}),
         -3, [](velmor_file_t *f) { EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(f->moov->mvhd)); }},
        {"a child declared larger than its parent is cut to the parent",
         cat({bytes_builder().u32(24).fourcc("moov").u32(100).fourcc("mvhd").zeros(8).b, ftyp}),
         1,
         [](velmor_file_t *f) {
             // 'moov' is 24 bytes, so after its own 8 there are 16 left for a child that claims
             // 100. The child's size becomes those 16, and the missing fields mark it incomplete.
             ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(f->moov->mvhd));
             EXPECT_EQ(f->moov->mvhd->size, 16u);
             EXPECT_TRUE(f->moov->mvhd->manager & VELMOR_INCOMPLETE_BOX);
             ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(f->ftyp));
             // The next box starts where 'moov' ends, at 24. Trusting the child's claim would have
             // put the reader at 8 + 100 = 108, beyond 'ftyp'.
             EXPECT_EQ(f->ftyp->pos, 24u);
         }},
        {"a leaf shorter than its fields reads zeros, not its sibling",
         box("moov", cat({full("mvhd", 1, 0, bytes_builder().u64(7).b),
                          box("trak", full("tkhd", 0, 0, bytes_builder().u32(1).u32(2).u32(3).b))})),
         1,
         [](velmor_file_t *f) {
             // Version 1 has 64-bit times, and the 8 bytes here are used up by the creation time.
             // Reading on would take the 'trak' header as the modification time and the size of
             // 'tkhd', 24, as the timescale; the expected 0 tells the two apart.
             isom_mvhd_t *mvhd = f->moov->mvhd;
             EXPECT_EQ(mvhd->creation_time, 7u);
             EXPECT_EQ(mvhd->timescale, 0u);
             EXPECT_TRUE(mvhd->manager & VELMOR_INCOMPLETE_BOX);
             isom_trak_t *trak = (isom_trak_t *)f->moov->trak_list.head->data;
             // The third word of a version 0 'tkhd' is the track ID. Finding 3 there shows that
             // the short 'mvhd' took no bytes from the box after it.
             EXPECT_EQ(trak->tkhd->track_ID, 3u);
         }},
        {"a size-0 word inside a parent that goes on ends the parent's list",
         cat({box("moov", cat({full("mvhd", 0, 0, bytes(96)), bytes(4), bytes(12)})), ftyp}), 1,
         [](velmor_file_t *f) {
             // Four zero bytes where a child's size should be end the list after 'mvhd'. The 16
             // bytes from there on still belong to 'moov', so its size stays 132 and the reader
             // steps over them to find 'ftyp'.
             EXPECT_EQ(f->moov->children.entry_count, 1u);
             EXPECT_EQ(f->moov->size, 8u + 108u + 16u);
             EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(f->ftyp));
         }},
        {"a box cut off by the end of the file keeps what is there",
         cat({ftyp, bytes_builder().u32(4000).fourcc("moov").raw(full("mvhd", 0, 0, bytes(96))).b}),
         1,
         [](velmor_file_t *f) {
             // 4000 bytes are declared and 116 are present: the header and one 'mvhd' that is
             // whole.
             ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(f->moov));
             EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(f->moov->mvhd));
         }},
        {"a table count far beyond its box reads only the entries there",
         movie_with_tables(full("stts", 0, 0, bytes_builder().u32(0x7FFFFFFF).u32(5).u32(6).u32(7).u32(8).u16(9).b)),
         1,
         [](velmor_file_t *f) {
             // An entry takes 8 bytes. After the count come 18, which make (5, 6) and (7, 8) and
             // leave 2 that are no entry.
             isom_stts_t *stts = stbl_of(f)->stts;
             EXPECT_EQ(stts->list->entry_count, 2u);
             // The size still covers the 2 bytes left over: 12 of header, 4 of count and 18 of
             // data. Dropping entries does not shrink the box.
             EXPECT_EQ(stts->size, 12u + 4 + 18);
             EXPECT_TRUE(stts->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"sample sizes counted beyond the box",
         movie_with_tables(full("stsz", 0, 0, bytes_builder().u32(0).u32(0xFFFFFFFF).u32(100).u32(200).b)),
         1,
         [](velmor_file_t *f) {
             // A sample size of 0 says that a list follows, one 32-bit word a sample. Two words
             // are there, so the list ends at two whatever the count says.
             EXPECT_EQ(stbl_of(f)->stsz->list->entry_count, 2u);
             EXPECT_TRUE(stbl_of(f)->stsz->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"sample sizes counted with none of them in the box",
         movie_with_tables(full("stsz", 0, 0, bytes_builder().u32(0).u32(3).b)), 1,
         [](velmor_file_t *f) {
             // With no size present the list is not made at all, so code using it must test the
             // pointer. The flag tells this from a box that rightly lists nothing, as in the case
             // of a constant size of 512.
             isom_stsz_t *stsz = stbl_of(f)->stsz;
             EXPECT_EQ(stsz->list, nullptr);
             EXPECT_TRUE(stsz->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"a constant sample size lists no sizes, so none are missing",
         movie_with_tables(full("stsz", 0, 0, bytes_builder().u32(512).u32(3).b)), 1,
         [](velmor_file_t *f) { EXPECT_FALSE(stbl_of(f)->stsz->manager & VELMOR_INCOMPLETE_BOX); }},
        {"compact 4-bit sizes counted beyond the box",
         movie_with_tables(full("stz2", 0, 0, bytes_builder().u32(4).u32(5).u8(0x12).b)), 1,
         [](velmor_file_t *f) {
             // One byte holds two 4-bit sizes, high half first: 0x12 gives 1 and then 2. Of the
             // five counted, the other three have no byte, so the tail is 2.
             isom_stz2_t *stz2 = stbl_of(f)->stz2;
             ASSERT_EQ(stz2->list->entry_count, 2u);
             EXPECT_EQ(((isom_stsz_entry_t *)stz2->list->tail->data)->entry_size, 2u);
             EXPECT_TRUE(stz2->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"compact 4-bit sizes of an odd count, all in the box",
         movie_with_tables(full("stz2", 0, 0, bytes_builder().u32(4).u32(3).u8(0x12).u8(0x30).b)), 1,
         [](velmor_file_t *f) {
             // Three halves need two bytes: 0x12 and 0x30 give 1, 2 and 3. The last half is
             // padding and must count neither as a fourth sample nor as a sign of missing data.
             EXPECT_EQ(stbl_of(f)->stz2->list->entry_count, 3u);
             EXPECT_FALSE(stbl_of(f)->stz2->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"compact 16-bit sizes with none of them in the box",
         movie_with_tables(full("stz2", 0, 0, bytes_builder().u32(16).u32(2).b)), 1,
         [](velmor_file_t *f) {
             // Unlike 'stsz' with no sizes, this reader leaves a list that exists and is empty, so
             // the check can go through the pointer.
             EXPECT_EQ(stbl_of(f)->stz2->list->entry_count, 0u);
             EXPECT_TRUE(stbl_of(f)->stz2->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"roll distances counted beyond the box",
         movie_with_tables(full("sgpd", 0, 0, bytes_builder().fourcc("roll").u32(3).u16(0xFFFF).b)), 1,
         [](velmor_file_t *f) {
             // Roll distances are signed 16-bit values, so 0xFFFF must come back as -1 and not
             // 65535. The two bytes there make one entry of the three counted.
             isom_sgpd_t *sgpd = (isom_sgpd_t *)stbl_of(f)->sgpd_list.head->data;
             ASSERT_EQ(sgpd->list->entry_count, 1u);
             EXPECT_EQ(((isom_roll_entry_t *)sgpd->list->head->data)->roll_distance, -1);
             EXPECT_TRUE(sgpd->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"compact sizes of an unknown width",
         movie_with_tables(full("stz2", 0, 0, bytes_builder().u32(12).u32(2).u16(0xABC).u8(0).b)), -3,
         [](velmor_file_t *f) { EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(stbl_of(f)->stz2)); }},
        {"an edit count beyond the box",
         movie_with_track_box(box("edts", full("elst", 0, 0, bytes_builder().u32(1000000).u32(10).u32(0xFFFFFFFF).u32(0x10000).b))),
         1,
         [](velmor_file_t *f) {
             // An entry of version 0 is three 32-bit words: duration 10, media time and rate. The
             // media time is signed, and 0xFFFFFFFF is the -1 that marks an empty edit.
             isom_trak_t *trak = (isom_trak_t *)f->moov->trak_list.head->data;
             ASSERT_EQ(trak->edts->elst->list->entry_count, 1u);
             EXPECT_EQ(((isom_elst_entry_t *)trak->edts->elst->list->head->data)->media_time, -1);
         }},
        // A colour table holds the entries that are there, at least one; ctSize counts them.
        {"a colour table of 65536 entries in a box of two and a half",
         box("moov", box("ctab", bytes_builder().u32(0).u16(0).u16(0xFFFF).u64(1).u64(2).u32(3).b)), 1,
         [](velmor_file_t *f) {
             // The stored field is the entry count less one, so 0xFFFF declares 65536. The 20
             // bytes that follow hold two entries of 8 and half a third, and ctSize is set to 1,
             // the same way of counting two.
             isom_color_table_t &t = f->moov->ctab->color_table;
             EXPECT_EQ(t.ctSize, 1u);
             EXPECT_EQ(t.array[1].b, 2u);
             EXPECT_TRUE(f->moov->ctab->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"a colour table of 65536 entries held whole",
         box("moov", box("ctab", bytes_builder().u32(0).u16(0).u16(0xFFFF).zeros(65535 * 8).u64(9).b)), 1,
         [](velmor_file_t *f) {
             // The largest table the field can declare. The count of 65536 itself does not fit 16
             // bits, so this also guards against a count that wraps to 0; the 9 sits in the last
             // entry, index 65535.
             isom_color_table_t &t = f->moov->ctab->color_table;
             EXPECT_EQ(t.ctSize, 0xFFFFu);
             EXPECT_EQ(t.array[65535].b, 9u);
             EXPECT_FALSE(f->moov->ctab->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"a colour table of 65536 entries in a box past the end of the file",
         box("moov", bytes_builder().u32(1).fourcc("ctab").u64(1ULL << 39).u32(0).u16(0).u16(0xFFFF)
                         .u64(0x0001000200030004ULL).u32(5).b),
         1,
         [](velmor_file_t *f) {
             // One entry and 4 bytes of a second are present, so ctSize is 0, which stands for one
             // entry and not for none. The 64-bit word splits into value 1, r 2, g 3 and b 4.
             isom_color_table_t &t = f->moov->ctab->color_table;
             EXPECT_EQ(t.ctSize, 0u);
             EXPECT_EQ(t.array[0].value, 1u);
             EXPECT_EQ(t.array[0].b, 4u);
         }},
        {"a colour table without entries",
         box("moov", box("ctab", bytes_builder().u32(7).u16(0).u16(3).b)), 1,
         [](velmor_file_t *f) {
             // Four entries are declared and none is there. The reader still supplies one zeroed
             // entry, because ctSize has no way to say none: at 0 it promises that array[0] can be
             // read.
             isom_color_table_t &t = f->moov->ctab->color_table;
             EXPECT_EQ(t.ctSeed, 7u);
             EXPECT_EQ(t.ctSize, 0u);
             ASSERT_NE(t.array, nullptr);
             EXPECT_EQ(t.array[0].r, 0u);
             EXPECT_TRUE(f->moov->ctab->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"fragment rows counted beyond the run",
         box("moof", box("traf", cat({full("tfhd", 0, 0x020000, bytes_builder().u32(1).b),
                                     full("trun", 0, 0x000301, bytes_builder().u32(0xFFFFFFFF).u32(0).u32(10).u32(20).u32(11).u32(21).b)}))),
         1,
         [](velmor_file_t *f) {
             // Flags 0x000301 announce a data offset and, for each sample, a duration and a size.
             // After the count and offset, 16 bytes make two rows of 8: (10, 20) and (11, 21).
             isom_moof_t *moof = (isom_moof_t *)f->moof_list.head->data;
             isom_traf_t *traf = (isom_traf_t *)moof->traf_list.head->data;
             isom_trun_t *trun = (isom_trun_t *)traf->trun_list.head->data;
             // The count itself is lowered to the rows found, so code that loops up to
             // sample_count does not run off the list.
             EXPECT_EQ(trun->sample_count, 2u);
             EXPECT_EQ(trun->optional_rows->entry_count, 2u);
             EXPECT_EQ(((isom_trun_row_t *)trun->optional_rows->tail->data)->sample_size, 21u);
         }},
        {"random-access entries counted beyond the box",
         box("mfra", full("tfra", 1, 0, bytes_builder().u32(1).u32(0).u32(0x40000000).u64(5).u64(6).u8(1).u8(1).u8(1).b)),
         1,
         [](velmor_file_t *f) {
             // Version 1 has 64-bit time and offset, and the zero word of lengths makes the three
             // numbers after them one byte each: 8 + 8 + 3 = 19 bytes, just one entry.
             isom_tfra_t *tfra = (isom_tfra_t *)f->mfra->tfra_list.head->data;
             EXPECT_EQ(tfra->number_of_entry, 1u);
             EXPECT_EQ(tfra->list->entry_count, 1u);
         }},
        {"channel descriptions counted beyond the box",
         movie_with_tables(full("stsd", 0, 0, cat({bytes_builder().u32(1).b,
             box("sowt", cat({bytes_builder().zeros(6).u16(1).u16(0).u16(0).u32(0).u16(2).u16(16).u16(0).u16(0).u32(48000u << 16).b,
                              full("chan", 0, 0, bytes_builder().u32(0).u32(0).u32(0x10000000).zeros(20).b)}))})), "soun"),
         1,
         [](velmor_file_t *f) {
             // A channel description takes 20 bytes and one is there. The declared 0x10000000 of
             // them would need more bytes than 32 bits can express, so the count has to be held
             // against the box before it sizes anything.
             isom_sample_entry_t *entry = (isom_sample_entry_t *)stbl_of(f)->stsd->list.head->data;
             isom_chan_t *chan = (isom_chan_t *)entry->children.head->data;
             EXPECT_EQ(chan->numberChannelDescriptions, 1u);
         }},
        {"brands and track references fill only what the box holds",
         cat({box("ftyp", bytes_builder().fourcc("isom").u32(0).fourcc("isom").fourcc("mp41").u16(0).b),
              movie_with_track_box(box("tref", box("hint", bytes_builder().u32(1).u32(2).u32(3).b)))}),
         1,
         [](velmor_file_t *f) {
             // Two compatible brands fit and the 2 odd bytes make no third. The file has its own
             // brand count, which must agree with the box.
             EXPECT_EQ(f->ftyp->brand_count, 2u);
             EXPECT_EQ(f->brand_count, 2u);
             isom_trak_t *trak = (isom_trak_t *)f->moov->trak_list.head->data;
             isom_tref_type_t *hint = (isom_tref_type_t *)trak->tref->ref_list.head->data;
             // The count is not stored in the box: it comes from the payload, 12 bytes at 4 an ID.
             EXPECT_EQ(hint->ref_count, 3u);
             EXPECT_EQ(hint->track_ID[2], 3u);
         }},
        {"an unknown box keeps its payload byte for byte",
         box("moov", box("abcd", bytes_builder().u32(0xDEADBEEF).b)), 1,
         [](velmor_file_t *f) {
             isom_unknown_box_t *u = (isom_unknown_box_t *)f->moov->children.head->data;
             EXPECT_TRUE(u->manager & VELMOR_UNKNOWN_BOX);
             // The size is asserted before the first byte is looked at. It counts the payload
             // without the 8 bytes of header.
             ASSERT_EQ(u->unknown_size, 4u);
             EXPECT_EQ(u->unknown_field[0], 0xDE);
         }},
        {"metadata items named like containers hold only item boxes",
         box("moov", box("udta", full("meta", 0, 0, box("ilst", cat({
             box("ilst", box("mvhd", bytes(8))),
             box("meta", box("ilst", box("stsd", bytes(8)))),
             box("stsd", box("avc1", bytes(8)))}))))),
         1,
         [](velmor_file_t *f) {
             // An item named 'ilst' holds its 'mvhd' raw; 'meta' and 'stsd' are read by their
             // own readers first, which refuse an 'ilst' parent and keep them raw.
             isom_ilst_t *ilst = f->moov->udta->meta->ilst;
             // Two lists are at work: children has all three boxes in reading order, item_list
             // just the one taken as an item. The raw ones are found through children alone.
             ASSERT_EQ(ilst->children.entry_count, 3u);
             ASSERT_EQ(ilst->item_list.entry_count, 1u);
             isom_box_t *item = (isom_box_t *)ilst->item_list.head->data;
             EXPECT_TRUE(((isom_box_t *)item->children.head->data)->manager & VELMOR_UNKNOWN_BOX);
             EXPECT_TRUE(((isom_box_t *)ilst->children.tail->data)->manager & VELMOR_UNKNOWN_BOX);
         }},
        {"lists read to the end of their box stop at an entry cut by the end",
         box("moov", box("udta", full("chpl", 1, 0, bytes_builder().u8(0).u32(0x7FFFFFFF).u64(1).u8(0).u32(2).b))),
         1,
         [](velmor_file_t *f) {
             // The first entry is whole: a 64-bit start time and a name length of 0. The second
             // has 4 of its 8 time bytes; it is kept, the list ends with it and the box is marked
             // incomplete.
             isom_chpl_t *chpl = f->moov->udta->chpl;
             EXPECT_EQ(chpl->list->entry_count, 2u);
             EXPECT_TRUE(chpl->manager & VELMOR_INCOMPLETE_BOX);
         }},
        {"an input that ends inside a header",
         cat({ftyp, bytes{0, 0, 0}}), 1,
         [](velmor_file_t *f) { EXPECT_EQ(f->children.entry_count, 1u); }},
    };
    for (const bounds_case &c : cases) {
        // The skip below picks its row by the words "past the end" in the name together with -3,
        // which fits just the size that wraps around the offset range. Renaming a row can
        // therefore change what runs.
        for (bool seekable : {true, false}) {
            // Both kinds of input agree, except where only a seekable one knows the end.
            if (!seekable && c.result == -3 && std::string(c.name).find("past the end") != std::string::npos)
                continue;
            SCOPED_TRACE(std::string(c.name) + (seekable ? " (seekable)" : " (unseekable)"));
            // A fresh tree for each row and kind of input, so no state carries over from one read
            // to the next.
            read_tree tree(c.file, false, seekable);
            ASSERT_NE(tree.file, nullptr);
            // Not fatal, so that the tree is checked even when the result is wrong.
            EXPECT_EQ(tree.result, c.result);
            if (c.check)
                c.check(tree.file);
        }
    }
}

// A segment index whose box runs past the end of the file holds the references up to the one
// the end cuts, as every table stops at the end of the stream: its count of 65535 once made as
// many references of a few bytes.
TEST(ReadBounds, SegmentReferencesStopAtTheEndOfTheFile)
{
    // After a 16-byte header come version and flags, ID, timescale, two 32-bit times and the
    // count. The first reference is whole at 12 bytes; the second has its first word and a single
    // byte of its duration.
    const bytes file = bytes_builder()
                           .u32(1).fourcc("sidx").u64(1ULL << 39).u32(0).u32(1).u32(1000)
                           .u32(0).u32(0).u16(0).u16(0xFFFF)
                           .u32(0x80000100).u32(90).u32(0x90000010)
                           .u32(0x00000200).u8(7)
                           .b;
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "unseekable");
        read_tree tree(file, false, seekable);
        ASSERT_NE(tree.file, nullptr);
        ASSERT_EQ(tree.file->children.entry_count, 1u);
        isom_sidx_t *sidx = (isom_sidx_t *)tree.file->children.head->data;
        ASSERT_TRUE(isom_type_equal(sidx->type, VELMOR_BOX_TYPE_ISO_SIDX));
        // The declared count is kept as read here, unlike the sample count of 'trun', so the
        // list's own count is the one that tells how many references exist.
        EXPECT_EQ(sidx->reference_count, 0xFFFFu);
        ASSERT_EQ(sidx->list->entry_count, 2u);
        auto *first = (isom_sidx_referenced_item_t *)sidx->list->head->data;
        // The top bit of 0x80000100 is the type and the other 31 are the size. In the third word,
        // 0x90000010, the top bit is the start flag, the next three give the type 1, and the low
        // 28 the delta 0x10.
        EXPECT_EQ(first->reference_type, 1u);
        EXPECT_EQ(first->reference_size, 0x100u);
        EXPECT_EQ(first->subsegment_duration, 90u);
        EXPECT_EQ(first->starts_with_SAP, 1u);
        EXPECT_EQ(first->SAP_type, 1u);
        EXPECT_EQ(first->SAP_delta_time, 0x10u);
        auto *cut = (isom_sidx_referenced_item_t *)sidx->list->tail->data;
        // The word before the cut is kept. The duration is left unchecked, since one byte of its
        // four is there.
        EXPECT_EQ(cut->reference_size, 0x200u);
    }
}

// Reading goes on after boxes in the wrong place or repeated, which are kept as raw boxes.
TEST(ReadBounds, MisplacedAndRepeatedBoxesAreKeptRaw)
{
    // Three misfits in one file: a second 'mvhd' beside the first, an 'mvhd' under 'trak', and a
    // second 'moov'.
    bytes file = cat({box("moov", cat({full("mvhd", 0, 0, bytes(96)), full("mvhd", 0, 0, bytes(96)),
                                       box("trak", full("mvhd", 0, 0, bytes(96)))})),
                      box("moov", bytes(4))});
    read_tree tree(file);
    EXPECT_EQ(tree.result, 1);
    isom_moov_t *moov = tree.file->moov;
    ASSERT_EQ(moov->children.entry_count, 3u);
    isom_box_t *second = (isom_box_t *)moov->children.head->next->data;
    EXPECT_TRUE(second->manager & VELMOR_UNKNOWN_BOX);
    // The payload is counted after version and flags: 108 bytes less 12 gives 96.
    EXPECT_EQ(((isom_unknown_box_t *)second)->unknown_size, 96u);
    isom_trak_t *trak = (isom_trak_t *)moov->trak_list.head->data;
    EXPECT_TRUE(((isom_box_t *)trak->children.head->data)->manager & VELMOR_UNKNOWN_BOX);
    // The second 'moov' is among the file's children too, while the file's moov pointer still
    // leads to the first, as the three children above show.
    EXPECT_EQ(tree.file->children.entry_count, 2u);
}
