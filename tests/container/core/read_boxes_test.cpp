// The per-type readers' own rules on small hand-made boxes: forms chosen by parent, sample
// entries by handler, QuickTime layouts, raw codec boxes, metadata, table widths, fragments,
// and the print queue of a file read for dumping.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "container/codecs/codec_types.h"
#include "container/codecs/mp4sys.h"
#include "read_fixture.h"

namespace {

using namespace read_fixture;

// Needs a file with at least one track that has a sample table; nothing on the way is tested for
// null.
isom_stbl_t *stbl_of(velmor_file_t *file)
{
    isom_trak_t *trak = (isom_trak_t *)file->moov->trak_list.head->data;
    return trak->mdia->minf->stbl;
}

// Entries are numbered from 1, and the n-th must exist, since the list node is used unchecked. It
// looks in the list of 'stsd', which leaves out boxes kept raw; those are reached with child.
isom_box_t *entry_of(velmor_file_t *file, uint32_t n = 1)
{
    return (isom_box_t *)velmor_list_at(&stbl_of(file)->stsd->list, n)->data;
}

// Also numbered from 1, but over all children in reading order, raw boxes included. Gives null
// when there is no n-th child, so a case can assert on it before going on.
isom_box_t *child(isom_box_t *box, uint32_t n)
{
    velmor_entry_t *e = velmor_list_at(&box->children, n);
    return e ? (isom_box_t *)e->data : nullptr;
}

// The check may be null, for a row where the result is all that matters.
struct reader_case {
    const char *name;
    bytes file;
    int result;
    std::function<void(velmor_file_t *)> check;
};

} // namespace

// The rows share one loop and differ in file and check. Most end with 1; the 'avcC' with a 64-bit
// size gives -3, because it cannot be kept raw.
TEST(ReadBoxes, ReadersKeepWhatTheirBoxesSay)
{
    // 8 bytes of header and 7 of payload. Two rows compare a raw box with all 15, so it has to
    // stay alive until the loop is done: their checks hold it by reference.
    const bytes avcc = box("avcC", bytes_builder().u32(0x01640028).u8(0xFF).u8(0xE0).u8(0).b);
    std::vector<reader_case> cases = {
        {"sample entries follow the handler and get their form",
         track_with("vide", stsd_with(0, 3, cat({box("avc1", cat({visual_fields(-1), avcc})),
                                                 box("jpeg", visual_fields(-1)),
                                                 box("abcd", visual_fields(-1))}))),
         1,
         [&](velmor_file_t *f) {
             // The handler 'vide' makes all three video entries, even 'abcd', whose code the
             // reader does not know.
             ASSERT_EQ(stbl_of(f)->stsd->list.entry_count, 3u);
             isom_box_t *avc1 = entry_of(f, 1);
             EXPECT_TRUE(isom_type_equal(avc1->type, VELMOR_CODEC_TYPE_ISO_AVC1));
             EXPECT_TRUE(avc1->manager & VELMOR_VISUAL_ENTRY);
             EXPECT_EQ(((isom_visual_sample_entry_t *)avc1)->width, 64u);
             isom_box_t *raw = child(avc1, 1);
             // A codec box is kept as bytes and not parsed. Its binary data starts at the box
             // header, so size covers header and payload and the whole box compares equal to what
             // was written.
             EXPECT_TRUE(raw->manager & VELMOR_BINARY_CODED_BOX);
             EXPECT_EQ(bytes(raw->binary, raw->binary + raw->size), avcc);
             // The same reader gives different forms: 'avc1' comes out as an ISO type, 'jpeg' as a
             // QuickTime one, and 'abcd' keeps its code with no user type.
             EXPECT_TRUE(isom_type_equal(entry_of(f, 2)->type, isom_qt_type(VELMOR_4CC('j', 'p', 'e', 'g'))));
             EXPECT_EQ(entry_of(f, 3)->type.fourcc, VELMOR_4CC('a', 'b', 'c', 'd'));
             EXPECT_EQ(entry_of(f, 3)->type.user.fourcc, 0u);
         }},
        {"a codec box with a 64-bit size cannot be kept raw",
         track_with("vide", stsd_with(0, 1, box("avc1", cat({visual_fields(-1),
             bytes_builder().u32(1).fourcc("avcC").u64(20).u32(0).b})))),
         -3, nullptr},
        {"entries are read past the count while the box holds them, not past its size",
         track_with("soun", stsd_with(0, 1, cat({box("mp4a", sound_fields(0)), box("mp4a", sound_fields(0))}))),
         1, [](velmor_file_t *f) { EXPECT_EQ(stbl_of(f)->stsd->list.entry_count, 2u); }},
        {"a QuickTime sound entry steps over stray bytes before its children",
         track_with("soun", stsd_with(0, 1, box("sowt", cat({sound_fields(0), bytes(4),
             full("chan", 0, 0, bytes_builder().u32(0x640002).u32(0).u32(0).b)})))),
         1,
         [](velmor_file_t *f) {
             // Four zero bytes stand between the sound fields and 'chan'. They must be neither a
             // child nor the end of the list, so 'chan' is child number 1.
             isom_box_t *chan = child(entry_of(f), 1);
             ASSERT_NE(chan, nullptr);
             EXPECT_EQ(((isom_chan_t *)chan)->channelLayoutTag, 0x640002u);
         }},
        {"sound version 1 has QuickTime fields only under an 'stsd' of version 0",
         cat({track_with("soun", stsd_with(0, 1, box("twos", cat({sound_fields(1), bytes_builder().u32(1).u32(2).u32(3).u32(4).b}))))}),
         1,
         [](velmor_file_t *f) {
             // Version 1 adds four 32-bit words to the QuickTime sound fields. They are 1 to 4
             // here, so bytesPerSample, the last, shows that all four were taken in order.
             auto *a = (isom_audio_sample_entry_t *)entry_of(f);
             EXPECT_TRUE(a->manager & VELMOR_QT_FORM);
             EXPECT_EQ(a->bytesPerSample, 4u);
         }},
        {"sound version 1 under an 'stsd' of version 1 is the ISO layout",
         track_with("soun", stsd_with(1, 1, box("mp4a", sound_fields(1)))), 1,
         [](velmor_file_t *f) { EXPECT_FALSE(entry_of(f)->manager & VELMOR_QT_FORM); }},
        {"a 'wave' in an 'mp4a' entry makes it and its 'esds' QuickTime",
         track_with("soun", stsd_with(0, 1, box("mp4a", cat({sound_fields(0),
             box("wave", cat({box("frma", bytes_builder().fourcc("mp4a").b),
                              box("mp4a", bytes(4)),
                              full("esds", 0, 0, bytes_builder().u8(3).u8(21).u16(1).u8(0)
                                   .u8(4).u8(13).u8(0x40).u8(0x15).zeros(11)
                                   .u8(6).u8(1).u8(2).b),
                              bytes(8)}))})))),
         1,
         [](velmor_file_t *f) {
             // The entry can be told as QuickTime only after its children are read: the 'wave'
             // inside changes the type that 'mp4a' would otherwise have, and the 'esds' within
             // follows suit.
             isom_box_t *entry = entry_of(f);
             EXPECT_TRUE(isom_type_equal(entry->type, VELMOR_CODEC_TYPE_QT_MP4A));
             isom_wave_t *wave = (isom_wave_t *)child(entry, 1);
             EXPECT_EQ(wave->frma->data_format, VELMOR_4CC('m', 'p', '4', 'a'));
             // An 'mp4a' inside 'wave' is no sample entry, so it is kept as bytes.
             EXPECT_TRUE(child(wave, 2)->manager & VELMOR_BINARY_CODED_BOX);
             isom_esds_t *esds = (isom_esds_t *)child(wave, 3);
             EXPECT_TRUE(isom_type_equal(esds->type, VELMOR_BOX_TYPE_QT_ESDS));
             // The descriptor lengths nest: the outer 21 is 3 bytes of its own, 2 + 13 for the
             // decoder configuration and 2 + 1 for the last one. Wrong sums here would leave ES
             // without a descriptor to find.
             EXPECT_NE(esds->ES, nullptr);
             // Eight zero bytes close a 'wave'. They are recognised as its terminator box, not
             // taken for a size of 0.
             EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(wave->terminator));
         }},
        {"colour: 'nclc' is QuickTime, a short 'nclx' is incomplete, 'prof' keeps its type only",
         track_with("vide", stsd_with(0, 1, box("avc1", cat({visual_fields(-1),
             box("colr", bytes_builder().fourcc("nclc").u16(1).u16(1).u16(1).b),
             box("colr", bytes_builder().fourcc("nclx").u16(9).u16(16).u16(9).b),
             box("colr", bytes_builder().fourcc("prof").zeros(8).b)})))),
         1,
         [](velmor_file_t *f) {
             // The parameter type inside 'colr' picks the form, not the parent: all three boxes
             // sit in the same 'avc1'.
             isom_box_t *entry = entry_of(f);
             EXPECT_TRUE(isom_type_equal(child(entry, 1)->type, VELMOR_BOX_TYPE_QT_COLR));
             isom_colr_t *nclx = (isom_colr_t *)child(entry, 2);
             EXPECT_TRUE(isom_type_equal(nclx->type, VELMOR_BOX_TYPE_ISO_COLR));
             // 'nclx' ends with one more byte than 'nclc', and it is missing here. The three
             // indices before it are still kept, such as the 16.
             EXPECT_TRUE(nclx->manager & VELMOR_INCOMPLETE_BOX);
             EXPECT_EQ(nclx->transfer_function_index, 16u);
             EXPECT_EQ(((isom_colr_t *)child(entry, 3))->color_parameter_type, VELMOR_4CC('p', 'r', 'o', 'f'));
         }},
        {"a colour table follows a colour table ID of 0",
         track_with("vide", stsd_with(0, 1, box("rle ", cat({visual_fields(0),
             bytes_builder().u32(0).u16(0).u16(1).u64(0x0001000200030004ULL).u64(5).b})))),
         1,
         [](velmor_file_t *f) {
             // The table's size field is the entry count less one, so 1 means two entries. The
             // first 64-bit word splits into four 16-bit parts, the last of which is b = 4.
             auto *v = (isom_visual_sample_entry_t *)entry_of(f);
             ASSERT_NE(v->color_table.array, nullptr);
             EXPECT_EQ(v->color_table.array[0].b, 4u);
             EXPECT_EQ(v->color_table.array[1].b, 5u);
         }},
        {"an ISO entry with 0 in the colour table ID's place takes no table: its boxes follow",
         track_with("vide", stsd_with(0, 1, box("avc1", cat({visual_fields(0), avcc,
             box("pasp", bytes_builder().u32(1).u32(1).b),
             box("btrt", bytes_builder().u32(0).u32(9000).u32(8000).b)})))),
         1,
         [&](velmor_file_t *f) {
             // For an ISO entry the 0 must not call for a table. If it did, the header of 'avcC'
             // would be eaten as the table's first fields and the three boxes after it would be
             // lost.
             auto *v = (isom_visual_sample_entry_t *)entry_of(f);
             EXPECT_EQ(v->color_table.array, nullptr);
             ASSERT_EQ(v->children.entry_count, 3u);
             EXPECT_EQ(bytes(child(v, 1)->binary, child(v, 1)->binary + child(v, 1)->size), avcc);
             EXPECT_TRUE(isom_type_equal(child(v, 2)->type, VELMOR_BOX_TYPE_ISO_PASP));
             // The second of three words, after the buffer size, so the last box was reached at
             // the right place.
             EXPECT_EQ(((isom_btrt_t *)child(v, 3))->maxBitrate, 9000u);
         }},
        {"timed text: 'tx3g' with its font table, another entry of a text track kept raw",
         track_with("text", stsd_with(0, 2, cat({box("tx3g", cat({bytes_builder().zeros(6).u16(1).zeros(30).b,
             box("ftab", bytes_builder().u16(3).u16(1).u8(4).fourcc("Sans").u16(2).u8(1).u8('M').b)})),
             box("c608", bytes_builder().zeros(8).b)}))),
         1,
         [](velmor_file_t *f) {
             // The font table declares three records and holds two: "Sans" and "M". As with other
             // tables, the list stops at what is there.
             auto *tx3g = (isom_tx3g_sample_entry_t *)entry_of(f);
             ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(tx3g->ftab));
             ASSERT_EQ(tx3g->ftab->list->entry_count, 2u);
             // Names are stored with a length and no end mark, so the comparison relies on the
             // reader adding the terminating zero.
             EXPECT_STREQ(((isom_font_record_t *)tx3g->ftab->list->head->data)->font_name, "Sans");
             // The list of 'stsd' has the one entry that was understood, while its children have
             // both boxes. The raw 'c608' is therefore child 2 and must not be asked for through
             // entry_of.
             EXPECT_EQ(stbl_of(f)->stsd->list.entry_count, 1u);
             EXPECT_TRUE(child(stbl_of(f)->stsd, 2)->manager & VELMOR_UNKNOWN_BOX);
         }},
        {"data references: the declared count until entries come, self-contained entries",
         box("moov", box("trak", box("mdia", box("minf", box("dinf", full("dref", 0, 0,
             cat({bytes_builder().u32(2).b, full("url ", 0, 1, {}), full("urn ", 0, 0, bytes(4))}))))))),
         1,
         [](velmor_file_t *f) {
             // The first word declares 2 entries, and the list must end at 2 once both are read,
             // not at the declared number plus those found.
             isom_trak_t *trak = (isom_trak_t *)f->moov->trak_list.head->data;
             isom_dref_t *dref = trak->mdia->minf->dinf->dref;
             ASSERT_EQ(dref->list.entry_count, 2u);
             auto *url = (isom_dref_entry_t *)dref->list.head->data;
             // Flag 1 on 'url ' says that the media is in this same file, so the reference points
             // back to the file and has no location. The 'urn ' without that flag has no file to
             // point to.
             EXPECT_EQ(url->ref_file, f);
             EXPECT_EQ(url->location_length, 0u);
             EXPECT_EQ(((isom_dref_entry_t *)dref->list.tail->data)->ref_file, nullptr);
         }},
        {"sample tables: compact sizes, 64-bit offsets, groups",
         track_with("vide", cat({full("stz2", 0, 0, bytes_builder().u32(4).u32(3).u8(0x12).u8(0x30).b),
             full("co64", 0, 0, bytes_builder().u32(1).u64(1ULL << 33).b),
             full("sgpd", 1, 0, bytes_builder().fourcc("roll").u32(2).u32(1).u16(0xFFFE).b),
             full("sgpd", 0, 0, bytes_builder().fourcc("rap ").u32(1).u8(0x85).b),
             full("sgpd", 0, 0, bytes_builder().fourcc("sync").u32(1).u8(1).b),
             full("sbgp", 0, 0, bytes_builder().fourcc("roll").u32(1).u32(5).u32(1).b),
             full("sdtp", 0, 0, bytes_builder().u8(0x24).u8(0x18).b)})),
         1,
         [](velmor_file_t *f) {
             // The 4-bit sizes are packed high half first, so 0x12 0x30 holds 1, 2, 3 and a half
             // byte of padding, which the count of 3 leaves out.
             isom_stbl_t *stbl = stbl_of(f);
             std::vector<uint32_t> sizes;
             for (velmor_entry_t *e = stbl->stz2->list->head; e; e = e->next)
                 sizes.push_back(((isom_stsz_entry_t *)e->data)->entry_size);
             EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 2, 3}));
             // 'co64' has no member of its own: it lands in stco, and large_offsets tells which
             // entry type the list holds. The cast on the next line depends on that flag.
             EXPECT_TRUE(stbl->stco->large_offsets);
             // 2^33 does not fit 32 bits, so a narrowed offset would show up as 0.
             EXPECT_EQ(((isom_co64_entry_t *)stbl->stco->list->head->data)->chunk_offset, 1ULL << 33);
             ASSERT_EQ(stbl->sgpd_list.entry_count, 3u);
             auto *roll = (isom_sgpd_t *)stbl->sgpd_list.head->data;
             // In version 1 a word with the entry length, 2, stands before the count. The distance
             // is signed: 0xFFFE is -2.
             EXPECT_EQ(((isom_roll_entry_t *)roll->list->head->data)->roll_distance, -2);
             auto *rap = (isom_sgpd_t *)velmor_list_at(&stbl->sgpd_list, 2)->data;
             auto *rap_entry = (isom_rap_entry_t *)rap->list->head->data;
             // One byte holds both fields: 0x85 is a top bit of 1 and the value 5 in the other
             // seven.
             EXPECT_EQ(rap_entry->num_leading_samples_known, 1u);
             EXPECT_EQ(rap_entry->num_leading_samples, 5u);
             // A grouping type the reader has no entry form for keeps its box but lists nothing.
             EXPECT_EQ(((isom_sgpd_t *)stbl->sgpd_list.tail->data)->list->entry_count, 0u);
             EXPECT_EQ(((isom_sbgp_t *)stbl->sbgp_list.head->data)->list->entry_count, 1u);
             // Four fields of two bits each: 0x18 is 00 01 10 00, so the second is 1 and the third
             // 2.
             auto *dep = (isom_sdtp_entry_t *)stbl->sdtp->list->tail->data;
             EXPECT_EQ(dep->sample_depends_on, 1u);
             EXPECT_EQ(dep->sample_is_depended_on, 2u);
         }},
        {"fragments: optional fields by flags, sample flags, random-access entry widths",
         cat({box("moof", cat({full("mfhd", 0, 0, bytes_builder().u32(7).b),
                               box("traf", cat({full("tfhd", 0, 0x020020, bytes_builder().u32(1).u32(0x01010000).b),
                                                full("tfdt", 1, 0, bytes_builder().u64(1ULL << 40).b),
                                                full("trun", 0, 0x000005, bytes_builder().u32(5).u32(8).u32(0x02000000).b)}))})),
              box("mfra", cat({full("tfra", 0, 0, bytes_builder().u32(1).u32(0).u32(1).u32(9).u32(10).u8(1).u8(1).u8(1).b),
                               full("mfro", 0, 0, bytes_builder().u32(16).b)}))}),
         1,
         [](velmor_file_t *f) {
             auto *moof = (isom_moof_t *)f->moof_list.head->data;
             EXPECT_EQ(moof->mfhd->sequence_number, 7u);
             auto *traf = (isom_traf_t *)moof->traf_list.head->data;
             // 0x000020 says that default sample flags follow the track ID; without it the next
             // word would not be read as such. 0x020000 adds no field.
             EXPECT_EQ(traf->tfhd->flags, 0x020020u);
             // In 0x01010000 the two bits at 24 and 25 give the dependency 1, and bit 16 marks a
             // sample that is no sync sample.
             EXPECT_EQ(traf->tfhd->default_sample_flags.sample_depends_on, 1u);
             EXPECT_EQ(traf->tfhd->default_sample_flags.sample_is_non_sync_sample, 1u);
             EXPECT_EQ(traf->tfdt->baseMediaDecodeTime, 1ULL << 40);
             auto *trun = (isom_trun_t *)traf->trun_list.head->data;
             // Flags 0x000005 announce a data offset and first-sample flags, but nothing for each
             // sample. The count of 5 then needs no bytes and stays as declared, with no rows
             // made; compare a run with rows, whose count is cut to those present.
             EXPECT_EQ(trun->sample_count, 5u);
             EXPECT_EQ(trun->data_offset, 8);
             EXPECT_EQ(trun->first_sample_flags.sample_depends_on, 2u);
             EXPECT_EQ(trun->optional_rows, nullptr);
             auto *tfra = (isom_tfra_t *)f->mfra->tfra_list.head->data;
             ASSERT_EQ(tfra->list->entry_count, 1u);
             // Version 0 has 32-bit time and offset, 9 and 10. Read at 64 bits, both would end up
             // in the time.
             EXPECT_EQ(((isom_tfra_entry_t *)tfra->list->head->data)->moof_offset, 10u);
             EXPECT_EQ(f->mfra->mfro->length, 16u);
         }},
        {"metadata: ISO and QuickTime 'meta', keys only under QuickTime, '----' items",
         box("moov", cat({box("udta", full("meta", 0, 0, box("ilst", box("----", cat({
                              full("mean", 0, 0, bytes_builder().fourcc("com.").b),
                              full("name", 0, 0, {}),
                              box("data", bytes_builder().u32(1).u32(0).fourcc("abcd").b)}))))),
                          box("meta", cat({full("keys", 0, 0, bytes_builder().u32(2).u32(8).fourcc("mdta")
                                                               .u32(12).fourcc("mdta").fourcc("key1").b),
                                           box("ilst", box("\0\0\0\1", box("data", bytes_builder().u32(1).u32(0).u8('x').b)))}))})),
         1,
         [](velmor_file_t *f) {
             // Under 'udta' this 'meta' has version and flags before its children; the one
             // directly under 'moov' below has none. Mistaking one for the other would shift each
             // child by 4 bytes.
             isom_meta_t *iso = f->moov->udta->meta;
             EXPECT_TRUE(isom_type_equal(iso->type, VELMOR_BOX_TYPE_ISO_META));
             auto *item = (isom_metaitem_t *)iso->ilst->item_list.head->data;
             EXPECT_EQ(item->mean->meaning_string_length, 4u);
             // An empty name is allowed: the box is there, with a length of 0.
             EXPECT_EQ(item->name->name_length, 0u);
             EXPECT_EQ(item->data->type_code, 1u);
             // The value is what follows the type code and one more word, so its length is the
             // payload less 8.
             EXPECT_EQ(item->data->value_length, 4u);
             isom_meta_t *qt = f->moov->meta;
             EXPECT_TRUE(isom_type_equal(qt->type, VELMOR_BOX_TYPE_QT_META));
             EXPECT_TRUE(qt->manager & VELMOR_QT_FORM);
             ASSERT_EQ(qt->keys->list->entry_count, 2u);
             // A key's size counts its own 8 bytes of size and namespace, so 8 leaves no value and
             // the pointer stays null, while 12 leaves the four characters "key1". The value has
             // no end mark to rely on, so one character is compared.
             EXPECT_EQ(((isom_keys_entry_t *)qt->keys->list->head->data)->key_value, nullptr);
             EXPECT_EQ(((isom_keys_entry_t *)qt->keys->list->tail->data)->key_value[3], '1');
             auto *qt_item = (isom_metaitem_t *)qt->ilst->item_list.head->data;
             // Under QuickTime the item's type is a number and not four letters: 1, an index into
             // the keys.
             EXPECT_EQ(qt_item->type.fourcc, 1u);
             EXPECT_EQ(qt_item->data->value_length, 1u);
         }},
        {"user data: chapters, copyright, QuickTime atoms",
         box("moov", box("udta", cat({full("chpl", 1, 0, bytes_builder().u8(0).u32(5).u64(0).u8(3).u8('O').u8('n').u8('e').u64(10).u8(0).b),
                                      full("cprt", 0, 0, bytes_builder().u16(0x55C4).fourcc("(c)x").b),
                                      box("WLOC", bytes_builder().u16(3).u16(4).b)}))),
         1,
         [](velmor_file_t *f) {
             isom_udta_t *udta = f->moov->udta;
             // Five chapters are declared and two are in the box, the second with an empty name.
             ASSERT_EQ(udta->chpl->list->entry_count, 2u);
             EXPECT_STREQ(((isom_chpl_entry_t *)udta->chpl->list->head->data)->chapter_name, "One");
             auto *cprt = (isom_cprt_t *)udta->cprt_list.head->data;
             // The notice is what is left after the 16-bit language code.
             EXPECT_EQ(cprt->notice_length, 4u);
             EXPECT_EQ(udta->WLOC->y, 4u);
         }},
        {"a video record keeps its kind whatever its code, and is released as one",
         track_with("vide", stsd_with(0, 1, box("text", cat({visual_fields(0),
             bytes_builder().u32(0).u16(0).u16(0).u64(7).b})))),
         1,
         [](velmor_file_t *f) {
             // Code 'text' under the handler 'vide' gives a video record. VELMOR_VISUAL_ENTRY
             // carries that kind along, so that release can go by it and free the colour table,
             // which a choice by the code would miss.
             auto *v = (isom_visual_sample_entry_t *)entry_of(f);
             EXPECT_TRUE(v->manager & VELMOR_VISUAL_ENTRY);
             ASSERT_NE(v->color_table.array, nullptr);
             // A size field of 0 stands for one entry, the 7.
             EXPECT_EQ(v->color_table.array[0].b, 7u);
         }},
        {"'iods' holds its initial object descriptor",
         box("moov", full("iods", 0, 0, bytes_builder().u8(0x10).u8(7).u16(0x004F).u8(0xFF).u8(0xFF)
                                           .u8(0x29).u8(0xFF).u8(0xFF).b)),
         1,
         [](velmor_file_t *f) {
             // The descriptor's length of 7 covers a 16-bit field and five single bytes.
             ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(f->moov->iods));
             ASSERT_NE(f->moov->iods->OD, nullptr);
             EXPECT_EQ(f->moov->iods->OD->tag, 0x10u);
         }},
        {"free space and media data are passed over and not kept",
         cat({box("ftyp", bytes_builder().fourcc("isom").u32(0).b), box("free", bytes(100)),
              bytes_builder().u32(0).fourcc("mdat").zeros(1000).b}),
         1,
         [](velmor_file_t *f) {
             // Just 'ftyp' is left in the tree; the media data leaves its trace in the file's
             // mode.
             EXPECT_EQ(f->children.entry_count, 1u);
             EXPECT_TRUE(f->mode & VELMOR_FILE_MEDIA_DATA);
             // Boxes that are not kept still count: 16, 108 and 1008. The 'mdat' has a size of 0,
             // which at the top level means up to the end of the file.
             EXPECT_EQ(f->size, 16u + 108 + 1008);
         }},
    };
    // These rows run on the default kind of input alone; the bounds tests cover both kinds.
    for (const reader_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tree lives for one turn of the loop, so releasing each kind of record is exercised
        // as well.
        read_tree tree(c.file);
        ASSERT_NE(tree.file, nullptr);
        EXPECT_EQ(tree.result, c.result);
        if (c.check)
            c.check(tree.file);
    }
}

// Read for dumping, every box passes the print queue in reading order with its depth; boxes
// made only to be printed live until the file is released.
TEST(ReadBoxes, DumpModeQueuesEveryBoxInPreorder)
{
    // 'abcd' and 'mdat' are there because they take other paths than the known boxes: one is
    // unknown, the other is passed over in a normal read.
    bytes file = cat({box("ftyp", bytes_builder().fourcc("isom").u32(0).b),
                      box("moov", cat({full("mvhd", 0, 0, bytes(96)), box("abcd", bytes(2))})),
                      box("mdat", bytes(10))});
    // The second argument asks for a read for dumping, which fills the print queue walked below.
    read_tree tree(file, true);
    EXPECT_EQ(tree.result, 1);
    std::vector<std::pair<std::string, int>> queued;
    for (velmor_entry_t *e = tree.file->print->head; e; e = e->next) {
        auto *entry = (isom_print_entry_t *)e->data;
        // Box types are held with the first letter in the highest byte, so shifting down from 24
        // gives the letters in order.
        uint32_t c = entry->box->type.fourcc;
        queued.push_back({std::string{(char)(c >> 24), (char)(c >> 16), (char)(c >> 8), (char)c},
                          entry->level});
        // An entry without a print function could not be dumped, so unknown boxes and media data
        // need one too.
        EXPECT_NE(entry->func, nullptr);
    }
    // Levels start at 1 for boxes of the file itself. A parent stands before its children, and
    // 'mdat' coming back to 1 shows that the depth is restored after 'moov'.
    EXPECT_EQ(queued, (std::vector<std::pair<std::string, int>>{
                          {"ftyp", 1}, {"moov", 1}, {"mvhd", 2}, {"abcd", 2}, {"mdat", 1}}));
}
