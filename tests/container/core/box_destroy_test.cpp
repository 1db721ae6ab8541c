// Box destructors: what a box owns goes with it (LeakSanitizer checks every test), and its
// parent's slot holds the sentinel again or its typed list no longer names the box.
#include "container/core/box/box_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "box_fixture.h"
#include "container/common/bytes.h"
#include "container/common/utils.h"
#include "container/core/file.h"
#include "container/core/new/box_new.h"
#include "container/core/print/print.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"

namespace {

// Returns the data pointers in list order, so a comparison shows which boxes survived and in what
// order, not just how many.
std::vector<void *> items_of(const velmor_entry_list_t &list)
{
    std::vector<void *> out;
    for (velmor_entry_t *e = list.head; e; e = e->next)
        out.push_back(e->data);
    return out;
}

// Memory comes zeroed from the C heap because ownership passes to a box or list that releases it
// later. Pointers inside start out null, so members a test does not fill hold nothing to release.
template <typename T> T *filled(size_t count = 1)
{
    T *p = (T *)calloc(count, sizeof(T));
    return p;
}

// Boxes release their strings, so they cannot be given literals; this makes a heap copy that
// includes the terminating zero.
char *text(const char *s)
{
    return (char *)velmor_copy_block(s, strlen(s) + 1);
}

// No eliminator is set here, so a list that a test allocates itself must get one first. The
// function returns void because ASSERT_EQ can only be used in void functions.
template <typename T> void add_entries(velmor_entry_list_t *list, int count)
{
    for (int i = 0; i < count; i++)
        ASSERT_EQ(velmor_list_append(list, filled<T>()), 0);
}

// A box the reader makes itself: a sentinel copy set up, attached and put in a slot.
template <typename T>
T *reader_box(isom_box_t *parent, const T &sentinel, const isom_type_tag_t &type,
              uint64_t precedence, isom_destruct_t destruct, T **slot)
{
    T *box = new_test_box(sentinel, parent, type, precedence, destruct);
    // Attaching puts the box among the parent's children; the typed slot is a second record of it
    // and is filled separately.
    EXPECT_EQ(isom_box_attach(parent, box), 0);
    if (slot) {
        *slot = box;
        // The byte distance from parent to slot identifies the member that has to go back to its
        // sentinel when the box is removed. The slot must therefore lie inside the parent struct
        // itself.
        box->offset_in_parent = (uint64_t)((char *)slot - (char *)parent);
    }
    return box;
}

// Shortcuts into the tree that own nothing; they dangle once the boxes they point to, or a box
// above those, are removed.
struct track_tree {
    isom_moov_t *moov;
    isom_trak_t *trak;
    isom_mdia_t *mdia;
    isom_minf_t *minf;
    isom_stbl_t *stbl;
    isom_stsd_t *stsd;
};

// Calling this again on the same file reuses its moov, so the new trak becomes a sibling of the
// earlier ones in one trak_list.
track_tree make_track(velmor_file_t *file)
{
    track_tree t;
    // An empty slot holds a sentinel rather than null, so the macro has to decide whether a moov
    // is already there.
    t.moov = VELMOR_IS_EXISTING_BOX(file->moov) ? file->moov : isom_new_moov(file);
    t.trak = isom_new_trak(t.moov);
    isom_new_tkhd(t.trak);
    t.mdia = isom_new_mdia(t.trak);
    isom_new_mdhd(t.mdia);
    isom_new_hdlr(t.mdia);
    t.minf = isom_new_minf(t.mdia);
    isom_new_vmhd(t.minf);
    // The dinf is passed straight on as the parent of the dref; later code reaches both through
    // minf->dinf->dref.
    isom_new_dref(isom_new_dinf(t.minf));
    t.stbl = isom_new_stbl(t.minf);
    t.stsd = isom_new_stsd(t.stbl);
    isom_new_stts(t.stbl);
    isom_new_stsc(t.stbl);
    isom_new_stsz(t.stbl);
    isom_new_stco(t.stbl);
    return t;
}

// Everything the track cache can own.
void fill_track_cache(isom_trak_t *trak)
{
    // The cache is used without a check, so isom_new_trak must already have supplied it.
    isom_cache_t *cache = trak->cache;
    cache->chunk = filled<isom_chunk_cache_t>();
    // This is a block inside a block: the chunk record and its 64 data bytes need separate
    // releases.
    cache->chunk->data = filled<uint8_t>(64);
    cache->roll = filled<velmor_entry_list_t>();
    // The list starts zeroed, so it needs its eliminator for the two entries added next to go with
    // it.
    cache->roll->eliminator = velmor_release;
    add_entries<uint64_t>(cache->roll, 2);
    // Assigned without a cast, so the member is an untyped pointer; its release is what matters
    // here, not its contents.
    cache->rap = calloc(1, 32);
    cache->fragment = filled<isom_fragment_cache_t>();
}

TEST(DestroyTrak, MovieWithTwoTracksReleasesCachesAndRestoresTheSlot)
{
    tree_fixture tree(0);
    track_tree a = make_track(tree.file);
    track_tree b = make_track(tree.file);
    fill_track_cache(a.trak);
    fill_track_cache(b.trak);
    ASSERT_EQ(items_of(a.moov->trak_list), (std::vector<void *>{a.trak, b.trak}));
    // One removal has to take both tracks and their filled caches along. The checks that follow
    // look at the file alone, since a and b now point at released boxes.
    isom_box_remove(a.moov);
    EXPECT_EQ(tree.file->moov, &isom_moov_sentinel);
    EXPECT_EQ(tree.file->children.entry_count, 0u);
}

TEST(DestroyTrak, RemovingOneTrackKeepsTheOthersInOrder)
{
    tree_fixture tree(0);
    track_tree a = make_track(tree.file);
    track_tree b = make_track(tree.file);
    track_tree c = make_track(tree.file);
    fill_track_cache(b.trak);
    // The removed track is the middle one and the one with a filled cache, so both relinking and
    // cache release are exercised.
    isom_box_remove(b.trak);
    EXPECT_EQ(items_of(a.moov->trak_list), (std::vector<void *>{a.trak, c.trak}));
    EXPECT_EQ(a.moov->children.entry_count, 2u);
    // Walking down from the first trak shows that a sibling's subtree is untouched by the removal.
    EXPECT_EQ(a.trak->mdia->minf->stbl, a.stbl);
}

TEST(DestroyEntryList, ElstWithThreeEntries)
{
    tree_fixture tree(0);
    track_tree t = make_track(tree.file);
    isom_edts_t *edts = isom_new_edts(t.trak);
    isom_elst_t *elst = isom_new_elst(edts);
    // The list is used straight after isom_new_elst, so that call supplies it, unlike a trun's
    // optional_rows, which the tests allocate.
    add_entries<isom_elst_entry_t>(elst->list, 3);
    isom_box_remove(elst);
    // The slot and the children list record the same box separately, so both have to be checked
    // after a removal.
    EXPECT_EQ(edts->elst, &isom_elst_sentinel);
    EXPECT_EQ(edts->children.entry_count, 0u);
}

// Each box with owned members: filled, removed, and its parent consistent afterwards.
TEST(Destructors, FreeOwnedMembersAndLeaveParentsConsistent)
{
    // The blocks below share this one tree and build on each other: the udta made for the cprt
    // later holds the chpl and the meta. What is not removed explicitly stays until the fixture
    // ends.
    tree_fixture tree(0);
    velmor_file_t *file = tree.file;
    track_tree t = make_track(file);
    isom_moov_t *moov = t.moov;

    isom_ftyp_t *ftyp = isom_new_ftyp(file);
    // Ownership of the array passes to the box here; nothing in the test frees it, so removing the
    // ftyp must.
    ftyp->compatible_brands = filled<uint32_t>(3);
    isom_box_remove(ftyp);
    EXPECT_EQ(file->ftyp, &isom_ftyp_sentinel);

    isom_styp_t *styp = isom_new_styp(file);
    styp->compatible_brands = filled<uint32_t>(2);
    // A second styp stays behind so that the check can tell the right pointer has left the list,
    // which a count of one would not show.
    isom_styp_t *kept_styp = isom_new_styp(file);
    isom_box_remove(styp);
    EXPECT_EQ(items_of(file->styp_list), (std::vector<void *>{kept_styp}));

    isom_ctab_t *ctab = isom_new_ctab(moov);
    // The colour table is a struct within the box, but its array is a separate block that needs
    // its own release.
    ctab->color_table.array = filled<isom_color_table_entry_t>(4);
    isom_box_remove(ctab);
    EXPECT_EQ(moov->ctab, &isom_ctab_sentinel);

    isom_hdlr_t *hdlr = t.mdia->hdlr;
    hdlr->name = (uint8_t *)text("Sound Handler");
    // The length is that of "Sound Handler" without the terminating zero, which the copy carries
    // as a fourteenth byte.
    hdlr->name_length = 13;
    isom_box_remove(hdlr);
    EXPECT_EQ(t.mdia->hdlr, &isom_hdlr_sentinel);

    isom_stsz_t *stsz = t.stbl->stsz;
    // The test has to allocate the list for stsz, whereas stz2 just below comes with one.
    stsz->list = filled<velmor_entry_list_t>();
    stsz->list->eliminator = velmor_release;
    add_entries<isom_stsz_entry_t>(stsz->list, 3);
    isom_box_remove(stsz);
    EXPECT_EQ(t.stbl->stsz, &isom_stsz_sentinel);

    isom_stz2_t *stz2 = isom_new_stz2(t.stbl);
    add_entries<isom_stsz_entry_t>(stz2->list, 2);
    isom_box_remove(stz2);
    EXPECT_EQ(t.stbl->stz2, &isom_stz2_sentinel);

    isom_sdtp_t *sdtp = isom_new_sdtp(t.stbl);
    add_entries<isom_sdtp_entry_t>(sdtp->list, 5);
    isom_box_remove(sdtp);
    EXPECT_EQ(t.stbl->sdtp, &isom_sdtp_sentinel);

    isom_sgpd_t *sgpd = isom_new_sgpd(t.stbl);
    add_entries<isom_roll_entry_t>(sgpd->list, 2);
    isom_sbgp_t *sbgp = isom_new_sbgp(t.stbl);
    add_entries<isom_group_assignment_entry_t>(sbgp->list, 2);
    // Both kinds sit in lists of the stbl rather than in single slots, so the parent is checked by
    // count and no sentinel comes into it.
    isom_box_remove(sgpd);
    isom_box_remove(sbgp);
    EXPECT_EQ(t.stbl->sgpd_list.entry_count, 0u);
    EXPECT_EQ(t.stbl->sbgp_list.entry_count, 0u);

    isom_dref_t *dref = t.minf->dinf->dref;
    isom_dref_entry_t *url = isom_new_dref_entry(dref, VELMOR_BOX_TYPE_ISO_URL);
    // The entry owns two separate strings and both must go with it, while the dref that listed it
    // stays in the tree.
    url->location = text("file:///media");
    url->name = text("name");
    isom_box_remove(url);
    EXPECT_EQ(dref->list.entry_count, 0u);

    isom_udta_t *udta = isom_new_udta(moov);
    isom_cprt_t *cprt = isom_new_cprt(udta);
    cprt->notice = (uint8_t *)text("(c)");
    isom_box_remove(cprt);
    EXPECT_EQ(udta->cprt_list.entry_count, 0u);

    // Boxes the reader makes: 'chpl' and the QuickTime 'keys', with their entry eliminators.
    isom_chpl_t *chpl = reader_box(udta, isom_chpl_sentinel, VELMOR_BOX_TYPE_ISO_CHPL,
                                   VELMOR_PRECEDENCE_DEFAULT, isom_destroy_entry_list_box,
                                   &udta->chpl);
    chpl->list = filled<velmor_entry_list_t>();
    // A chapter entry owns a string of its own, so the list needs an eliminator that releases name
    // and entry; velmor_release serves for entries with no pointers inside.
    chpl->list->eliminator = isom_free_chpl_entry;
    for (const char *name : {"Intro", "End"}) {
        isom_chpl_entry_t *chapter = filled<isom_chpl_entry_t>();
        chapter->chapter_name = text(name);
        ASSERT_EQ(velmor_list_append(chpl->list, chapter), 0);
    }
    isom_box_remove(chpl);
    EXPECT_EQ(udta->chpl, &isom_chpl_sentinel);

    isom_meta_t *meta = isom_new_meta(udta);
    isom_keys_t *keys = reader_box(meta, isom_keys_sentinel, VELMOR_BOX_TYPE_QT_KEYS,
                                   0x007FFF0000000000ULL, isom_destroy_entry_list_box,
                                   &meta->keys);
    keys->list = filled<velmor_entry_list_t>();
    keys->list->eliminator = isom_free_buffer_entry;
    isom_keys_entry_t *key = filled<isom_keys_entry_t>();
    key->key_value = (uint8_t *)text("com.apple.quicktime.title");
    ASSERT_EQ(velmor_list_append(keys->list, key), 0);
    // A zeroed entry has a null key_value, so the eliminator must also manage an entry with no
    // buffer.
    ASSERT_EQ(velmor_list_append(keys->list, filled<isom_keys_entry_t>()), 0); // no value
    isom_box_remove(keys);
    EXPECT_EQ(meta->keys, &isom_keys_sentinel);

    // The ilst is created inside this call and is fetched again as meta->ilst further down.
    isom_metaitem_t *item = isom_new_ilst_item(isom_new_ilst(meta), VELMOR_4CC('-', '-', '-', '-'));
    isom_new_mean(item)->meaning_string = (uint8_t *)text("com.apple.iTunes");
    isom_new_name(item)->name = (uint8_t *)text("iTunSMPB");
    isom_new_data(item)->value = (uint8_t *)text(" 00000000 00000840");
    // The three children go before their item, because the item must still exist for its slots to
    // be compared with the sentinels. The item follows and is checked through the list that held
    // it.
    isom_box_remove(item->mean);
    isom_box_remove(item->name);
    isom_box_remove(item->data);
    EXPECT_EQ(item->mean, &isom_mean_sentinel);
    EXPECT_EQ(item->name, &isom_name_sentinel);
    EXPECT_EQ(item->data, &isom_data_sentinel);
    isom_ilst_t *ilst = meta->ilst;
    isom_box_remove(item);
    EXPECT_EQ(ilst->item_list.entry_count, 0u);

    // A 'tref' with a reference type box, as the reader makes them.
    isom_tref_t *tref = reader_box(t.trak, isom_tref_sentinel, VELMOR_BOX_TYPE_ISO_TREF,
                                   0x007FFD0000000000ULL, isom_release_parent_slot, &t.trak->tref);
    // This box belongs in the tref's ref_list, not in a slot, so the list append and the offset
    // are done by hand below. The null slot is cast because a bare nullptr would not let the
    // compiler deduce T.
    isom_tref_type_t *chap = reader_box(tref, isom_tref_type_sentinel,
                                        isom_iso_type(VELMOR_4CC('c', 'h', 'a', 'p')),
                                        VELMOR_PRECEDENCE_DEFAULT, isom_destroy_tref_type,
                                        (isom_tref_type_t **)nullptr);
    ASSERT_EQ(velmor_list_append(&tref->ref_list, chap), 0);
    // For a box held in a list, the offset is that of the list member in the parent, not of a
    // pointer to the box.
    chap->offset_in_parent = VELMOR_MEMBER_OFFSET(tref, ref_list);
    chap->track_ID = filled<uint32_t>(2);
    // The count matches the two IDs allocated above, and that array belongs to chap, not to the
    // tref.
    chap->ref_count = 2;
    // Removing the tref alone has to take the attached chap and its array with it.
    isom_box_remove(tref);
    EXPECT_EQ(t.trak->tref, &isom_tref_sentinel);

    // Sample-entry children that own a buffer but no parent member.
    isom_visual_sample_entry_t *avc1 = add_entry(
        t.stsd, isom_visual_sample_entry_sentinel, isom_iso_type(VELMOR_4CC('a', 'v', 'c', '1')),
        VELMOR_VISUAL_ENTRY);
    isom_glbl_t *glbl = isom_new_glbl(avc1);
    glbl->header_data = filled<uint8_t>(10);
    glbl->header_size = 10;
    isom_unknown_box_t *unknown = reader_box(avc1, isom_unknown_box_sentinel,
                                             isom_iso_type(VELMOR_4CC('z', 'z', 'z', 'z')),
                                             VELMOR_PRECEDENCE_DEFAULT, isom_destroy_glbl,
                                             (isom_unknown_box_t **)nullptr);
    // The bit is added with |= so that manager bits already set on the box stay in place.
    unknown->manager |= VELMOR_UNKNOWN_BOX;
    // The box was given the same destructor that glbl boxes are tested with, so that function has
    // to release unknown_field here as it does header_data there.
    unknown->unknown_field = filled<uint8_t>(7);
    isom_chan_t *chan = isom_new_chan(avc1);
    chan->channelDescriptions = filled<isom_channel_description_t>(6);
    isom_tx3g_sample_entry_t *tx3g = add_entry(
        t.stsd, isom_tx3g_sample_entry_sentinel, isom_iso_type(VELMOR_4CC('t', 'x', '3', 'g')), 0);
    isom_ftab_t *ftab = isom_new_ftab(tx3g);
    // Three layers hang off the ftab: its list, this record and the record's name. Removing the
    // box has to release them all.
    isom_font_record_t *font = filled<isom_font_record_t>();
    font->font_name = text("Serif");
    ASSERT_EQ(velmor_list_append(ftab->list, font), 0);
    isom_box_remove(ftab);
    EXPECT_EQ(tx3g->ftab, &isom_ftab_sentinel);

    // Movie fragments.
    isom_moof_t *moof = isom_new_moof(file);
    isom_traf_t *traf = isom_new_traf(moof);
    isom_trun_t *trun = isom_new_trun(traf);
    trun->optional_rows = filled<velmor_entry_list_t>();
    trun->optional_rows->eliminator = velmor_release;
    add_entries<isom_trun_row_t>(trun->optional_rows, 4);
    // The traf and moof stay in the tree after this, so what is tested is one run leaving a parent
    // that lives on.
    isom_box_remove(trun);
    EXPECT_EQ(traf->trun_list.entry_count, 0u);

    isom_mfra_t *mfra = isom_new_mfra(file);
    isom_tfra_t *tfra = isom_new_tfra(mfra);
    tfra->list = filled<velmor_entry_list_t>();
    tfra->list->eliminator = velmor_release;
    add_entries<isom_tfra_entry_t>(tfra->list, 2);
    isom_box_remove(tfra);
    EXPECT_EQ(mfra->tfra_list.entry_count, 0u);

    isom_sidx_t *sidx = isom_new_sidx(file);
    // The sidx brings its own list, where the tfra above needed one to be allocated and given an
    // eliminator.
    add_entries<isom_sidx_referenced_item_t>(sidx->list, 3);
    isom_box_remove(sidx);
    EXPECT_EQ(file->sidx_list.entry_count, 0u);
    // The rest (the glbl, unknown box and chan above among them) goes with the ROOT.
}

TEST(Destructors, RemovingATrafTakesItsRunsWithIt)
{
    tree_fixture tree(0);
    isom_moof_t *moof = isom_new_moof(tree.file);
    isom_traf_t *first = isom_new_traf(moof);
    isom_traf_t *second = isom_new_traf(moof);
    // Both trafs get the same contents, so anything that removing the first wrongly took from the
    // second would show in the second's counts.
    for (isom_traf_t *traf : {first, second}) {
        isom_new_tfhd(traf);
        for (int i = 0; i < 3; i++) {
            isom_trun_t *trun = isom_new_trun(traf);
            trun->optional_rows = filled<velmor_entry_list_t>();
            trun->optional_rows->eliminator = velmor_release;
            add_entries<isom_trun_row_t>(trun->optional_rows, 2);
        }
        isom_new_sgpd(traf);
        isom_new_sdtp(traf);
    }
    isom_box_remove(first);
    EXPECT_EQ(items_of(moof->traf_list), (std::vector<void *>{second}));
    // Three runs were added to each traf, so 3 means that the second kept its own and gained none.
    EXPECT_EQ(second->trun_list.entry_count, 3u);
    EXPECT_EQ(moof->children.entry_count, 1u);
}

// The reader's sample entries: released by codec type, always leaving the 'stsd' list.
TEST(DestroySampleEntry, ByCodecTypeAndRecordKind)
{
    // Names the C struct an entry is built as. The codec code alone cannot tell, since 'raw '
    // appears both as a visual and as an audio entry.
    enum record_kind { VISUAL, AUDIO, TEXT };
    // The two 'raw ' rows share one type and differ only in the manager bit, while the two 'text'
    // rows share a code and differ in being QuickTime or ISO.
    struct {
        const char *name;
        isom_type_tag_t type;
        uint32_t manager;
        record_kind record;
        bool owns; // its colour table or font name is filled and must be freed
    } cases[] = {
        {"QuickTime raw video", isom_qt_type(VELMOR_4CC('r', 'a', 'w', ' ')), VELMOR_VISUAL_ENTRY,
         VISUAL, true},
        {"QuickTime raw audio", isom_qt_type(VELMOR_4CC('r', 'a', 'w', ' ')), VELMOR_AUDIO_ENTRY,
         AUDIO, false},
        {"ISO avc1", isom_iso_type(VELMOR_4CC('a', 'v', 'c', '1')), VELMOR_VISUAL_ENTRY, VISUAL,
         true},
        {"QuickTime apch", isom_qt_type(VELMOR_4CC('a', 'p', 'c', 'h')), VELMOR_VISUAL_ENTRY,
         VISUAL, true},
        {"ISO mp4a", isom_iso_type(VELMOR_4CC('m', 'p', '4', 'a')), VELMOR_AUDIO_ENTRY, AUDIO,
         false},
        {"QuickTime mp4a", isom_qt_type(VELMOR_4CC('m', 'p', '4', 'a')),
         VELMOR_AUDIO_ENTRY | VELMOR_QT_FORM, AUDIO, false},
        {"QuickTime all-zero code", isom_qt_type(0), VELMOR_AUDIO_ENTRY, AUDIO, false},
        {"QuickTime text", isom_qt_type(VELMOR_4CC('t', 'e', 'x', 't')), 0, TEXT, true},
        {"ISO text (nothing owned)", isom_iso_type(VELMOR_4CC('t', 'e', 'x', 't')), 0, TEXT,
         false},
        {"unlisted visual codec", isom_iso_type(VELMOR_4CC('z', 'z', 'z', '1')),
         VELMOR_VISUAL_ENTRY, VISUAL, true},
        {"unlisted other codec", isom_iso_type(VELMOR_4CC('z', 'z', 'z', '2')), 0, AUDIO, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps the expected counts the same throughout: two entries
        // before the removal and one after.
        tree_fixture tree(0);
        track_tree t = make_track(tree.file);
        // This entry goes in first and must be the one left at the end, which shows that removal
        // picks the right entry and not simply the head.
        isom_sample_entry_t *kept = add_entry(t.stsd, isom_audio_sample_entry_sentinel,
                                              isom_iso_type(VELMOR_4CC('s', 'a', 'm', 'r')),
                                              VELMOR_AUDIO_ENTRY);
        // The steps after the branches need only the common entry type, so each branch stores its
        // own record here.
        isom_sample_entry_t *entry = nullptr;
        if (c.record == VISUAL) {
            isom_visual_sample_entry_t *visual =
                add_entry(t.stsd, isom_visual_sample_entry_sentinel, c.type, c.manager);
            if (c.owns) {
                visual->color_table_ID = 0;
                // The size field is one less than the number of array elements: 15 for the 16
                // allocated next.
                visual->color_table.ctSize = 15;
                visual->color_table.array = filled<isom_color_table_entry_t>(16);
            }
            entry = visual;
        } else if (c.record == AUDIO) {
            entry = add_entry(t.stsd, isom_audio_sample_entry_sentinel, c.type, c.manager);
        } else {
            // The local is not called text, as that would hide the helper of the same name used
            // just below.
            isom_text_sample_entry_t *text_entry =
                add_entry(t.stsd, isom_text_sample_entry_sentinel, c.type, c.manager);
            if (c.owns)
                text_entry->font_name = text("Helvetica");
            entry = text_entry;
        }
        ASSERT_NE(entry, nullptr);
        // The child gives each entry something beneath it, so its destructor is tested on a box
        // that is not a leaf.
        isom_new_btrt(entry);
        ASSERT_EQ(t.stsd->list.entry_count, 2u);
        isom_box_remove(entry);
        EXPECT_EQ(items_of(t.stsd->list), (std::vector<void *>{kept}));
        EXPECT_EQ(t.stsd->children.entry_count, 1u);
    }
}

TEST(DestroyFile, ReleasesWhatTheFileOwnsAndLeavesTheRoot)
{
    tree_fixture tree(0);
    velmor_root_t *root = tree.root;
    velmor_file_t *file = tree.file;
    // The destructor is assigned by hand and has to be in place before the removal below, which is
    // when it runs.
    file->destruct = isom_destroy_file;

    // A second file, the same way.
    velmor_file_t *second = new_test_box(velmor_file_sentinel, root, isom_type_tag_t{}, 0,
                                         isom_destroy_file);
    // The file must be known to the root twice, as a child and in file_list. The offset set after
    // that points to the list, as for other boxes held in one.
    ASSERT_EQ(isom_box_attach(root, second), 0);
    ASSERT_EQ(velmor_list_append(&root->file_list, second), 0);
    second->offset_in_parent = VELMOR_MEMBER_OFFSET(root, file_list);
    second->file = second;

    // Print queue with one print-only box, a timeline with its edits, brands, a byte stream
    // with buffered bytes, and fragment-writing state with its pool list.
    file->print = filled<velmor_entry_list_t>();
    file->print->eliminator = isom_free_print_entry;
    // The file is named as parent but the box is never attached to it, and it has no destructor.
    // The print queue is therefore its sole holder, and the queue's eliminator has to release the
    // box together with the entry.
    isom_free_t *free_box = new_test_box(isom_free_sentinel, file, VELMOR_BOX_TYPE_ISO_FREE,
                                         VELMOR_PRECEDENCE_DEFAULT, nullptr);
    free_box->manager |= VELMOR_PRINT_ONLY_BOX;
    isom_print_entry_t *print_entry = filled<isom_print_entry_t>();
    print_entry->box = free_box;
    ASSERT_EQ(velmor_list_append(file->print, print_entry), 0);
    file->timeline = filled<velmor_entry_list_t>();
    file->timeline->eliminator = isom_free_timeline;
    isom_timeline_t *timeline = filled<isom_timeline_t>();
    // The edit list is a struct inside the timeline, so it needs an eliminator but no allocation.
    // Its two edits have to go when the outer list's eliminator releases the timeline.
    timeline->edit_list.eliminator = velmor_release;
    ASSERT_EQ(velmor_list_append(&timeline->edit_list, filled<isom_elst_entry_t>()), 0);
    ASSERT_EQ(velmor_list_append(&timeline->edit_list, filled<isom_elst_entry_t>()), 0);
    ASSERT_EQ(velmor_list_append(file->timeline, timeline), 0);
    file->brands = filled<uint32_t>(2);
    file->brand_count = 2;
    file->bs = velmor_bs_create();
    ASSERT_NE(file->bs, nullptr);
    // Importing bytes gives the stream contents to release, so destroying the file is tested with
    // more than an empty stream.
    ASSERT_EQ(velmor_bs_import(file->bs, "abcdefgh", 8), 0);
    file->fragment = filled<isom_fragment_manager_t>();
    // The pool hangs off the fragment manager and stays empty, so just the list block itself has
    // to be released, before the manager that points to it.
    file->fragment->pool = filled<velmor_entry_list_t>();
    isom_new_moov(file);

    isom_box_remove(file);
    EXPECT_EQ(items_of(root->file_list), (std::vector<void *>{second}));
    // The root's current file may not dangle: with one file left it names that one, and after the
    // second removal it falls back to the sentinel.
    EXPECT_EQ(root->file, second) << "the ROOT moves on to the remaining file";
    EXPECT_EQ(root->children.entry_count, 1u);

    isom_box_remove(second);
    EXPECT_EQ(root->file_list.entry_count, 0u);
    EXPECT_EQ(root->file, &velmor_file_sentinel);
    // Both files are gone, so the fixture's pointer is cleared rather than left dangling for its
    // teardown.
    tree.file = nullptr;
}

TEST(DestroyFile, RemovingTheRootReleasesEveryFileAndBox)
{
    velmor_root_t *root;
    {
        // The inner scope decides when the fixture dies: at its closing brace, while the test
        // itself is still running.
        tree_fixture tree(0);
        root = tree.root;
        tree.file->destruct = isom_destroy_file;
        tree.file->bs = velmor_bs_create();
        tree.file->brands = filled<uint32_t>(1);
        track_tree t = make_track(tree.file);
        fill_track_cache(t.trak);
        isom_new_elst(isom_new_edts(t.trak));
        // The nested calls build a chain in which each new box is the parent of the next: udta,
        // meta, ilst, then the item.
        isom_new_ilst_item(isom_new_ilst(isom_new_meta(isom_new_udta(t.moov))),
                           VELMOR_4CC('c', 'o', 'v', 'r'));
        isom_traf_t *traf = isom_new_traf(isom_new_moof(tree.file));
        isom_new_trun(traf);
        isom_new_sbgp(traf);
        isom_new_tfra(isom_new_mfra(tree.file));
        isom_new_sidx(tree.file);
        isom_new_styp(tree.file);
        isom_new_ftyp(tree.file);
        isom_box_t *entry = add_entry(t.stsd, isom_audio_sample_entry_sentinel,
                                      isom_qt_type(VELMOR_4CC('m', 'p', '4', 'a')),
                                      VELMOR_AUDIO_ENTRY);
        // The boxes under the wave lie at the deep end of the tree. To reach them, removal has to
        // descend from the root through file, moov, trak, mdia, minf, stbl, stsd and the sample
        // entry.
        isom_wave_t *wave = isom_new_wave(entry);
        isom_new_frma(wave);
        isom_new_esds(wave);
        isom_new_terminator(wave);
        // The fixture removes the ROOT here; LeakSanitizer checks the rest.
    }
    (void)root;
}

// Destructors leave null and sentinels alone (a write to a sentinel would fault: they are
// read-only).
TEST(Destructors, IgnoreNullAndSentinels)
{
    // One sentinel stands for each destructor, even where it serves several box types:
    // isom_destroy_entry_list_box also releases the chpl and keys boxes above but is tried here
    // with elst.
    struct {
        isom_destruct_t destruct;
        const isom_box_t *sentinel;
    } cases[] = {
        {isom_release_parent_slot, &isom_mvhd_sentinel},
        {isom_destroy_buffer_box, &isom_ftyp_sentinel},
        {isom_destroy_entry_list_box, &isom_elst_sentinel},
        {isom_destroy_stsz, &isom_stsz_sentinel},
        {isom_destroy_sdtp, &isom_sdtp_sentinel},
        {isom_destroy_ftab, &isom_ftab_sentinel},
        {isom_destroy_hdlr, &isom_hdlr_sentinel},
        {isom_destroy_iods, &isom_iods_sentinel},
        {isom_destroy_trak, &isom_trak_sentinel},
        {isom_destroy_sample_group_box, &isom_sgpd_sentinel},
        {isom_destroy_dref_entry, &isom_dref_entry_sentinel},
        {isom_destroy_cprt, &isom_cprt_sentinel},
        {isom_destroy_trun, &isom_trun_sentinel},
        {isom_destroy_tfra, &isom_tfra_sentinel},
        {isom_destroy_sidx, &isom_sidx_sentinel},
        {isom_destroy_tref_type, &isom_tref_type_sentinel},
        {isom_destroy_visual_entry, &isom_visual_sample_entry_sentinel},
        {isom_destroy_qt_text_entry, &isom_text_sample_entry_sentinel},
        {isom_destroy_sample_entry, &isom_audio_sample_entry_sentinel},
        {isom_destroy_esds, &isom_esds_sentinel},
        {isom_destroy_chan, &isom_chan_sentinel},
        {isom_destroy_glbl, &isom_glbl_sentinel},
        {isom_destroy_binary_coded_box, &isom_box_sentinel},
        {isom_destroy_file, &velmor_file_sentinel},
    };
    for (const auto &c : cases) {
        c.destruct(nullptr);
        // The cast only satisfies the signature, which takes a non-const box; the destructor has
        // to recognise the sentinel and return.
        c.destruct(const_cast<isom_box_t *>(c.sentinel));
    }
    // These two are eliminators for list entries rather than box destructors, but the same rule
    // about null holds for them.
    isom_free_buffer_entry(nullptr);
    isom_free_chpl_entry(nullptr);
    // The whole field is compared, not one bit, so any flag added to this sentinel by the calls
    // above would show.
    EXPECT_EQ(isom_mvhd_sentinel.manager, (uint32_t)VELMOR_SENTINEL_BOX);
}

} // namespace
