// Typed constructors: each box lands in its parent's children, slot or typed list, with its
// type, precedence and destructor; a taken slot keeps its box; wrong or missing parents give
// the sentinel; siblings come out in the usual order.
#include "container/core/box/box_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_fixture.h"
#include "container/common/utils.h"
#include "container/core/file.h"
#include "container/core/new/box_new.h"

namespace {

// Takes a snapshot of the child pointers in list order, so the caller can remove boxes afterwards
// without walking a list that is changing. The pointers are borrowed: one is dangling once its box
// is removed. The cast is right only for lists whose entries hold box pointers, as `children`
// does.
std::vector<isom_box_t *> children_of(const isom_box_t *box)
{
    std::vector<isom_box_t *> out;
    for (velmor_entry_t *e = box->children.head; e; e = e->next)
        out.push_back((isom_box_t *)e->data);
    return out;
}

// The same walk for a list of unknown element type. The pointers stay `void *`, so a result can be
// compared with a braced list of boxes of different types, and order and count are checked in one
// expectation.
std::vector<void *> items_of(const velmor_entry_list_t &list)
{
    std::vector<void *> out;
    for (velmor_entry_t *e = list.head; e; e = e->next)
        out.push_back(e->data);
    return out;
}

// Renders the direct children as one string, so that a failed order check prints both orders in
// readable form. Only the code of the type is used: an ISO and a QuickTime box with the same code
// look alike here, and the type tests must tell them apart.
std::string fourccs_of(const isom_box_t *box)
{
    std::string out;
    for (isom_box_t *child : children_of(box)) {
        if (!out.empty())
            out += ',';
        // The code is unpacked from its top byte down, with shifts of 24, 16, 8 and 0, so 'moov'
        // comes out as m, o, o, v. A code of zero has no printable letters and is written as
        // "term", the form the 'wave' order check expects for its terminator.
        uint32_t c = child->type.fourcc;
        if (c == 0)
            out += "term";
        else
            for (int shift = 24; shift >= 0; shift -= 8)
                out += (char)(c >> shift);
    }
    return out;
}

// Turns a sentinel of any box type into a plain box pointer, so that tables can hold them in one
// column. It returns the address of its argument, so the argument must outlive the table; the
// sentinels passed here are globals.
const isom_box_t *base(const isom_box_t &sentinel)
{
    return &sentinel;
}

// Parents built through the constructors, each from a fresh file.
isom_box_t *file_parent(velmor_file_t *file)
{
    return file;
}
// Calling this again for the same file still gives a usable 'moov', but the slot in the file keeps
// the first one and the new box is only among the file's children. Tests that build several
// parents in one tree rely on this.
isom_box_t *moov_parent(velmor_file_t *file)
{
    return isom_new_moov(file);
}
// The makers below chain constructors without checking each step. A constructor given a sentinel
// parent returns its own sentinel, so a failure early in the chain comes out at the end as a
// sentinel, where the callers' check for an existing box catches it.
isom_box_t *trak_parent(velmor_file_t *file)
{
    return isom_new_trak(isom_new_moov(file));
}
// The `static_cast` back to the exact type is valid because the maker it calls returns a box of
// that type, or the sentinel of that type. The same holds for the other casts in these makers;
// changing what a maker returns means checking each maker built on it.
isom_box_t *tapt_parent(velmor_file_t *file)
{
    return isom_new_tapt(static_cast<isom_trak_t *>(trak_parent(file)));
}
isom_box_t *edts_parent(velmor_file_t *file)
{
    return isom_new_edts(static_cast<isom_trak_t *>(trak_parent(file)));
}
isom_box_t *mdia_parent(velmor_file_t *file)
{
    return isom_new_mdia(static_cast<isom_trak_t *>(trak_parent(file)));
}
isom_box_t *minf_parent(velmor_file_t *file)
{
    return isom_new_minf(static_cast<isom_mdia_t *>(mdia_parent(file)));
}
isom_box_t *gmhd_parent(velmor_file_t *file)
{
    return isom_new_gmhd(static_cast<isom_minf_t *>(minf_parent(file)));
}
// No cast is needed here: the 'dinf' constructor takes a plain box, since it accepts both 'minf'
// and 'meta' as parents.
isom_box_t *dinf_parent(velmor_file_t *file)
{
    return isom_new_dinf(minf_parent(file));
}
isom_box_t *dref_parent(velmor_file_t *file)
{
    return isom_new_dref(static_cast<isom_dinf_t *>(dinf_parent(file)));
}
isom_box_t *stbl_parent(velmor_file_t *file)
{
    return isom_new_stbl(static_cast<isom_minf_t *>(minf_parent(file)));
}
isom_box_t *stsd_parent(velmor_file_t *file)
{
    return isom_new_stsd(static_cast<isom_stbl_t *>(stbl_parent(file)));
}
// Sample entries have no typed constructor in this table of makers, so the entry is set up from
// its sentinel and linked into a new 'stsd'. The audio flag is set in `manager` before the
// linking, in `add_entry`.
isom_box_t *audio_entry_parent(velmor_file_t *file)
{
    return add_entry(static_cast<isom_stsd_t *>(stsd_parent(file)), isom_audio_sample_entry_sentinel,
                     isom_iso_type(VELMOR_4CC('m', 'p', '4', 'a')), VELMOR_AUDIO_ENTRY);
}
isom_box_t *visual_entry_parent(velmor_file_t *file)
{
    return add_entry(static_cast<isom_stsd_t *>(stsd_parent(file)),
                     isom_visual_sample_entry_sentinel,
                     isom_iso_type(VELMOR_4CC('a', 'v', 'c', '1')), VELMOR_VISUAL_ENTRY);
}
// The kind is 0, so no audio or visual flag is added to `manager` for this text entry. It serves
// as the parent of 'ftab'.
isom_box_t *tx3g_parent(velmor_file_t *file)
{
    return add_entry(static_cast<isom_stsd_t *>(stsd_parent(file)), isom_tx3g_sample_entry_sentinel,
                     isom_iso_type(VELMOR_4CC('t', 'x', '3', 'g')), 0);
}
// The 'wave' hangs under an audio entry, so its `parent` member leads back to that entry; the
// full-box test uses this to get both from one call.
isom_box_t *wave_parent(velmor_file_t *file)
{
    return isom_new_wave(audio_entry_parent(file));
}
isom_box_t *udta_parent(velmor_file_t *file)
{
    return isom_new_udta(moov_parent(file));
}
isom_box_t *meta_parent(velmor_file_t *file)
{
    return isom_new_meta(moov_parent(file));
}
// A QuickTime 'meta' as the reader leaves it: made in ISO form, then given the header read.
isom_box_t *qt_meta_parent(velmor_file_t *file)
{
    // The header is changed only after the box has been attached, so it still sits in the 'meta'
    // slot of its 'moov'. The rows using this maker check that 'hdlr' and 'dinf' accept a parent
    // whose type is the QuickTime one.
    isom_box_t *meta = meta_parent(file);
    meta->type = VELMOR_BOX_TYPE_QT_META;
    meta->manager |= VELMOR_QT_FORM;
    return meta;
}
isom_box_t *ilst_parent(velmor_file_t *file)
{
    return isom_new_ilst(static_cast<isom_meta_t *>(meta_parent(file)));
}
// A freeform item, four dashes, is the parent used for the 'mean', 'name' and 'data' rows.
isom_box_t *item_parent(velmor_file_t *file)
{
    return isom_new_ilst_item(static_cast<isom_ilst_t *>(ilst_parent(file)),
                              VELMOR_4CC('-', '-', '-', '-'));
}
isom_box_t *mvex_parent(velmor_file_t *file)
{
    return isom_new_mvex(static_cast<isom_moov_t *>(moov_parent(file)));
}
isom_box_t *moof_parent(velmor_file_t *file)
{
    return isom_new_moof(file);
}
isom_box_t *traf_parent(velmor_file_t *file)
{
    return isom_new_traf(isom_new_moof(file));
}
isom_box_t *mfra_parent(velmor_file_t *file)
{
    return isom_new_mfra(file);
}

// Builds the chain of boxes down to the wanted parent inside the given file and returns the last
// one. The tree owns the result, so a test does not free it.
typedef isom_box_t *(*parent_maker_t)(velmor_file_t *file);
// One signature for all constructors, whatever parent type they really take. The adapters made by
// `MAKE` capture nothing, which is what lets them convert to this plain function pointer.
typedef isom_box_t *(*constructor_t)(isom_box_t *parent);
// Reads the slot afresh on each call. The tests need that, since the slot changes between the
// calls as boxes are made and removed.
typedef isom_box_t *(*slot_value_t)(isom_box_t *parent);
// Gives the byte offset of the slot within the parent, the value a box that holds the slot is
// expected to carry in `offset_in_parent`.
typedef uint64_t (*slot_offset_t)(isom_box_t *parent);
// Gives the entry list a box holds by pointer, such as the time entries of 'stts'. It is not the
// list of the parent that the box itself may be in.
typedef velmor_entry_list_t *(*entry_list_t)(isom_box_t *box);

// Adapts a constructor taking a `P *` to the common signature. The cast is unchecked, so a live
// parent must really be a `P`; a null pointer stays null. With `P` as `isom_box_t` the constructor
// receives the box as it is and judges its type itself, which is what the wrong-parent rows depend
// on.
#define MAKE(P, fn) [](isom_box_t *p) -> isom_box_t * { return fn(static_cast<P *>(p)); }
// Expands to two initialisers separated by a comma: one reads the slot, the other gives its
// offset. One `SLOT` therefore fills both `slot` and `slot_offset` of a row, and these two fields
// must stay next to each other in this order.
#define SLOT(P, member)                                                                   \
    [](isom_box_t *p) -> isom_box_t * { return static_cast<P *>(p)->member; },             \
        [](isom_box_t *p) { return VELMOR_MEMBER_OFFSET(static_cast<P *>(p), member); }
// Reads a pointer member named `list`, so it fits only types that keep their entries behind such a
// pointer. Compare `TYPED_LIST` further down, which takes the address of a list embedded in the
// parent.
#define LIST(T) [](isom_box_t *b) -> velmor_entry_list_t * { return static_cast<T *>(b)->list; }
// A null reader makes the tests skip the entry list checks. It does not assert that the box has no
// list.
#define NO_LIST nullptr

// What a slot constructor is expected to do, one row per pair of constructor and parent. The rows
// are initialised by position, so a field added or moved here has to be matched in each row, and
// many neighbouring fields have types that the compiler would not mix up silently, except where
// both are null.
struct slot_case {
    const char *name;
    parent_maker_t parent;
    constructor_t make;
    // Together with `slot_offset` this is supplied by a single `SLOT` in the row.
    slot_value_t slot;
    slot_offset_t slot_offset;
    isom_type_tag_t type;
    uint64_t precedence;
    // Serves two checks: the value of the empty slot in the parent, and the `sentinel` member of
    // the new box. The terminator is the exception for the first one, as its slot begins as null.
    const isom_box_t *sentinel;
    isom_destruct_t destruct;
    entry_list_t list;               // the entry list made with the box, or none
    void (*eliminator)(void *);      // that list's eliminator
};

// Steps down from the default precedence; a lower value sorts later among siblings. In a 'trak',
// for instance, 'tapt' is `below(1)`, 'edts' `below(2)` and 'mdia' `below(4)`, and they come out
// in that order. The arithmetic is unsigned, so `n` steps must not exceed the default value or the
// result would wrap round to a very high precedence.
constexpr uint64_t below(uint64_t n)
{
    return VELMOR_PRECEDENCE_DEFAULT - n * VELMOR_PRECEDENCE_STEP;
}

// A constructor that accepts several parents has a row for each, because the slot and its offset
// differ while type, precedence and destructor stay the same. 'stco' and 'co64' share slot,
// sentinel and precedence and differ in type. 'stsz' and 'stz2' share precedence and destructor,
// but each has a slot of its own and only 'stz2' starts with a list.
const slot_case slot_cases[] = {
    {"ftyp", file_parent, MAKE(velmor_file_t, isom_new_ftyp), SLOT(velmor_file_t, ftyp),
     VELMOR_BOX_TYPE_ISO_FTYP, VELMOR_PRECEDENCE_FIRST, base(isom_ftyp_sentinel),
     isom_destroy_buffer_box, NO_LIST, nullptr},
    {"moov", file_parent, MAKE(velmor_file_t, isom_new_moov), SLOT(velmor_file_t, moov),
     VELMOR_BOX_TYPE_ISO_MOOV, VELMOR_PRECEDENCE_DEFAULT, base(isom_moov_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"mvhd", moov_parent, MAKE(isom_moov_t, isom_new_mvhd), SLOT(isom_moov_t, mvhd),
     VELMOR_BOX_TYPE_ISO_MVHD, VELMOR_PRECEDENCE_HEADER, base(isom_mvhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"iods", moov_parent, MAKE(isom_moov_t, isom_new_iods), SLOT(isom_moov_t, iods),
     VELMOR_BOX_TYPE_ISO_IODS, VELMOR_PRECEDENCE_IODS, base(isom_iods_sentinel),
     isom_destroy_iods, NO_LIST, nullptr},
    {"ctab in moov", moov_parent, MAKE(isom_box_t, isom_new_ctab), SLOT(isom_moov_t, ctab),
     VELMOR_BOX_TYPE_QT_CTAB, below(6), base(isom_ctab_sentinel), isom_destroy_buffer_box,
     NO_LIST, nullptr},
    {"tkhd", trak_parent, MAKE(isom_trak_t, isom_new_tkhd), SLOT(isom_trak_t, tkhd),
     VELMOR_BOX_TYPE_ISO_TKHD, VELMOR_PRECEDENCE_HEADER, base(isom_tkhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"tapt", trak_parent, MAKE(isom_trak_t, isom_new_tapt), SLOT(isom_trak_t, tapt),
     VELMOR_BOX_TYPE_QT_TAPT, below(1), base(isom_tapt_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"clef", tapt_parent, MAKE(isom_tapt_t, isom_new_clef), SLOT(isom_tapt_t, clef),
     VELMOR_BOX_TYPE_QT_CLEF, VELMOR_PRECEDENCE_DEFAULT, base(isom_clef_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"prof", tapt_parent, MAKE(isom_tapt_t, isom_new_prof), SLOT(isom_tapt_t, prof),
     VELMOR_BOX_TYPE_QT_PROF, below(1), base(isom_prof_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"enof", tapt_parent, MAKE(isom_tapt_t, isom_new_enof), SLOT(isom_tapt_t, enof),
     VELMOR_BOX_TYPE_QT_ENOF, below(2), base(isom_enof_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"edts", trak_parent, MAKE(isom_trak_t, isom_new_edts), SLOT(isom_trak_t, edts),
     VELMOR_BOX_TYPE_ISO_EDTS, below(2), base(isom_edts_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"elst", edts_parent, MAKE(isom_edts_t, isom_new_elst), SLOT(isom_edts_t, elst),
     VELMOR_BOX_TYPE_ISO_ELST, VELMOR_PRECEDENCE_DEFAULT, base(isom_elst_sentinel),
     isom_destroy_entry_list_box, LIST(isom_elst_t), velmor_release},
    {"mdia", trak_parent, MAKE(isom_trak_t, isom_new_mdia), SLOT(isom_trak_t, mdia),
     VELMOR_BOX_TYPE_ISO_MDIA, below(4), base(isom_mdia_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"mdhd", mdia_parent, MAKE(isom_mdia_t, isom_new_mdhd), SLOT(isom_mdia_t, mdhd),
     VELMOR_BOX_TYPE_ISO_MDHD, VELMOR_PRECEDENCE_HEADER, base(isom_mdhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"hdlr in mdia", mdia_parent, MAKE(isom_box_t, isom_new_hdlr), SLOT(isom_mdia_t, hdlr),
     VELMOR_BOX_TYPE_ISO_HDLR, VELMOR_PRECEDENCE_DEFAULT, base(isom_hdlr_sentinel),
     isom_destroy_hdlr, NO_LIST, nullptr},
    {"hdlr in minf", minf_parent, MAKE(isom_box_t, isom_new_hdlr), SLOT(isom_minf_t, hdlr),
     VELMOR_BOX_TYPE_ISO_HDLR, VELMOR_PRECEDENCE_DEFAULT, base(isom_hdlr_sentinel),
     isom_destroy_hdlr, NO_LIST, nullptr},
    {"hdlr in meta", meta_parent, MAKE(isom_box_t, isom_new_hdlr), SLOT(isom_meta_t, hdlr),
     VELMOR_BOX_TYPE_ISO_HDLR, VELMOR_PRECEDENCE_DEFAULT, base(isom_hdlr_sentinel),
     isom_destroy_hdlr, NO_LIST, nullptr},
    {"hdlr in QuickTime meta", qt_meta_parent, MAKE(isom_box_t, isom_new_hdlr),
     SLOT(isom_meta_t, hdlr), VELMOR_BOX_TYPE_ISO_HDLR, VELMOR_PRECEDENCE_DEFAULT,
     base(isom_hdlr_sentinel), isom_destroy_hdlr, NO_LIST, nullptr},
    {"minf", mdia_parent, MAKE(isom_mdia_t, isom_new_minf), SLOT(isom_mdia_t, minf),
     VELMOR_BOX_TYPE_ISO_MINF, below(1), base(isom_minf_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"vmhd", minf_parent, MAKE(isom_minf_t, isom_new_vmhd), SLOT(isom_minf_t, vmhd),
     VELMOR_BOX_TYPE_ISO_VMHD, VELMOR_PRECEDENCE_HEADER, base(isom_vmhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"smhd", minf_parent, MAKE(isom_minf_t, isom_new_smhd), SLOT(isom_minf_t, smhd),
     VELMOR_BOX_TYPE_ISO_SMHD, VELMOR_PRECEDENCE_HEADER, base(isom_smhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"hmhd", minf_parent, MAKE(isom_minf_t, isom_new_hmhd), SLOT(isom_minf_t, hmhd),
     VELMOR_BOX_TYPE_ISO_HMHD, VELMOR_PRECEDENCE_HEADER, base(isom_hmhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"nmhd", minf_parent, MAKE(isom_minf_t, isom_new_nmhd), SLOT(isom_minf_t, nmhd),
     VELMOR_BOX_TYPE_ISO_NMHD, VELMOR_PRECEDENCE_HEADER, base(isom_nmhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"gmhd", minf_parent, MAKE(isom_minf_t, isom_new_gmhd), SLOT(isom_minf_t, gmhd),
     VELMOR_BOX_TYPE_QT_GMHD, VELMOR_PRECEDENCE_HEADER, base(isom_gmhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"gmin", gmhd_parent, MAKE(isom_gmhd_t, isom_new_gmin), SLOT(isom_gmhd_t, gmin),
     VELMOR_BOX_TYPE_QT_GMIN, VELMOR_PRECEDENCE_DEFAULT, base(isom_gmin_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"text", gmhd_parent, MAKE(isom_gmhd_t, isom_new_text), SLOT(isom_gmhd_t, text),
     VELMOR_BOX_TYPE_QT_TEXT, below(1), base(isom_text_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"dinf in minf", minf_parent, MAKE(isom_box_t, isom_new_dinf), SLOT(isom_minf_t, dinf),
     VELMOR_BOX_TYPE_ISO_DINF, below(1), base(isom_dinf_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"dinf in meta", meta_parent, MAKE(isom_box_t, isom_new_dinf), SLOT(isom_meta_t, dinf),
     VELMOR_BOX_TYPE_ISO_DINF, below(1), base(isom_dinf_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"dinf in QuickTime meta", qt_meta_parent, MAKE(isom_box_t, isom_new_dinf),
     SLOT(isom_meta_t, dinf), VELMOR_BOX_TYPE_ISO_DINF, below(1), base(isom_dinf_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"dref", dinf_parent, MAKE(isom_dinf_t, isom_new_dref), SLOT(isom_dinf_t, dref),
     VELMOR_BOX_TYPE_ISO_DREF, below(1), base(isom_dref_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"stbl", minf_parent, MAKE(isom_minf_t, isom_new_stbl), SLOT(isom_minf_t, stbl),
     VELMOR_BOX_TYPE_ISO_STBL, below(2), base(isom_stbl_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"stsd", stbl_parent, MAKE(isom_stbl_t, isom_new_stsd), SLOT(isom_stbl_t, stsd),
     VELMOR_BOX_TYPE_ISO_STSD, VELMOR_PRECEDENCE_DEFAULT, base(isom_stsd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"stts", stbl_parent, MAKE(isom_stbl_t, isom_new_stts), SLOT(isom_stbl_t, stts),
     VELMOR_BOX_TYPE_ISO_STTS, below(2), base(isom_stts_sentinel), isom_destroy_entry_list_box,
     LIST(isom_stts_t), velmor_release},
    {"ctts", stbl_parent, MAKE(isom_stbl_t, isom_new_ctts), SLOT(isom_stbl_t, ctts),
     VELMOR_BOX_TYPE_ISO_CTTS, below(4), base(isom_ctts_sentinel), isom_destroy_entry_list_box,
     LIST(isom_ctts_t), velmor_release},
    {"cslg", stbl_parent, MAKE(isom_stbl_t, isom_new_cslg), SLOT(isom_stbl_t, cslg),
     VELMOR_BOX_TYPE_ISO_CSLG, below(6), base(isom_cslg_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"stss", stbl_parent, MAKE(isom_stbl_t, isom_new_stss), SLOT(isom_stbl_t, stss),
     VELMOR_BOX_TYPE_ISO_STSS, below(8), base(isom_stss_sentinel), isom_destroy_entry_list_box,
     LIST(isom_stss_t), velmor_release},
    {"stps", stbl_parent, MAKE(isom_stbl_t, isom_new_stps), SLOT(isom_stbl_t, stps),
     VELMOR_BOX_TYPE_QT_STPS, below(10), base(isom_stps_sentinel), isom_destroy_entry_list_box,
     LIST(isom_stps_t), velmor_release},
    {"sdtp in stbl", stbl_parent, MAKE(isom_box_t, isom_new_sdtp), SLOT(isom_stbl_t, sdtp),
     VELMOR_BOX_TYPE_ISO_SDTP, below(12), base(isom_sdtp_sentinel), isom_destroy_sdtp,
     LIST(isom_sdtp_t), velmor_release},
    {"sdtp in traf", traf_parent, MAKE(isom_box_t, isom_new_sdtp), SLOT(isom_traf_t, sdtp),
     VELMOR_BOX_TYPE_ISO_SDTP, below(12), base(isom_sdtp_sentinel), isom_destroy_sdtp,
     LIST(isom_sdtp_t), velmor_release},
    {"stsc", stbl_parent, MAKE(isom_stbl_t, isom_new_stsc), SLOT(isom_stbl_t, stsc),
     VELMOR_BOX_TYPE_ISO_STSC, below(14), base(isom_stsc_sentinel), isom_destroy_entry_list_box,
     LIST(isom_stsc_t), velmor_release},
    {"stsz (no list until read)", stbl_parent, MAKE(isom_stbl_t, isom_new_stsz),
     SLOT(isom_stbl_t, stsz), VELMOR_BOX_TYPE_ISO_STSZ, below(16), base(isom_stsz_sentinel),
     isom_destroy_stsz, NO_LIST, nullptr},
    {"stz2", stbl_parent, MAKE(isom_stbl_t, isom_new_stz2), SLOT(isom_stbl_t, stz2),
     VELMOR_BOX_TYPE_ISO_STZ2, below(16), base(isom_stz2_sentinel), isom_destroy_stsz,
     LIST(isom_stz2_t), velmor_release},
    {"stco", stbl_parent, MAKE(isom_stbl_t, isom_new_stco), SLOT(isom_stbl_t, stco),
     VELMOR_BOX_TYPE_ISO_STCO, below(18), base(isom_stco_sentinel), isom_destroy_entry_list_box,
     LIST(isom_stco_t), velmor_release},
    {"co64", stbl_parent, MAKE(isom_stbl_t, isom_new_co64), SLOT(isom_stbl_t, stco),
     VELMOR_BOX_TYPE_ISO_CO64, below(18), base(isom_stco_sentinel), isom_destroy_entry_list_box,
     LIST(isom_stco_t), velmor_release},
    {"frma", wave_parent, MAKE(isom_wave_t, isom_new_frma), SLOT(isom_wave_t, frma),
     VELMOR_BOX_TYPE_QT_FRMA, VELMOR_PRECEDENCE_FRMA, base(isom_frma_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"enda", wave_parent, MAKE(isom_wave_t, isom_new_enda), SLOT(isom_wave_t, enda),
     VELMOR_BOX_TYPE_QT_ENDA, VELMOR_PRECEDENCE_DEFAULT, base(isom_enda_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"terminator", wave_parent, MAKE(isom_wave_t, isom_new_terminator),
     SLOT(isom_wave_t, terminator), VELMOR_BOX_TYPE_QT_TERMINATOR, VELMOR_PRECEDENCE_LAST,
     base(isom_terminator_sentinel), isom_release_parent_slot, NO_LIST, nullptr},
    {"ftab", tx3g_parent, MAKE(isom_tx3g_sample_entry_t, isom_new_ftab),
     SLOT(isom_tx3g_sample_entry_t, ftab), VELMOR_BOX_TYPE_ISO_FTAB, VELMOR_PRECEDENCE_DEFAULT,
     base(isom_ftab_sentinel), isom_destroy_ftab, LIST(isom_ftab_t), isom_free_buffer_entry},
    {"mean", item_parent, MAKE(isom_metaitem_t, isom_new_mean), SLOT(isom_metaitem_t, mean),
     VELMOR_BOX_TYPE_ISO_MEAN, VELMOR_PRECEDENCE_DEFAULT, base(isom_mean_sentinel),
     isom_destroy_buffer_box, NO_LIST, nullptr},
    {"name", item_parent, MAKE(isom_metaitem_t, isom_new_name), SLOT(isom_metaitem_t, name),
     VELMOR_BOX_TYPE_ISO_NAME, below(1), base(isom_name_sentinel), isom_destroy_buffer_box,
     NO_LIST, nullptr},
    {"data", item_parent, MAKE(isom_metaitem_t, isom_new_data), SLOT(isom_metaitem_t, data),
     VELMOR_BOX_TYPE_ISO_DATA, below(2), base(isom_data_sentinel), isom_destroy_buffer_box,
     NO_LIST, nullptr},
    {"ilst", meta_parent, MAKE(isom_meta_t, isom_new_ilst), SLOT(isom_meta_t, ilst),
     VELMOR_BOX_TYPE_ISO_ILST, below(2), base(isom_ilst_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"meta in file", file_parent, MAKE(isom_box_t, isom_new_meta), SLOT(velmor_file_t, meta),
     VELMOR_BOX_TYPE_ISO_META, below(7), base(isom_meta_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"meta in moov", moov_parent, MAKE(isom_box_t, isom_new_meta), SLOT(isom_moov_t, meta),
     VELMOR_BOX_TYPE_ISO_META, below(7), base(isom_meta_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"meta in trak", trak_parent, MAKE(isom_box_t, isom_new_meta), SLOT(isom_trak_t, meta),
     VELMOR_BOX_TYPE_ISO_META, below(7), base(isom_meta_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"meta in udta", udta_parent, MAKE(isom_box_t, isom_new_meta), SLOT(isom_udta_t, meta),
     VELMOR_BOX_TYPE_ISO_META, below(7), base(isom_meta_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"udta in moov", moov_parent, MAKE(isom_box_t, isom_new_udta), SLOT(isom_moov_t, udta),
     VELMOR_BOX_TYPE_ISO_UDTA, below(5), base(isom_udta_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"udta in trak", trak_parent, MAKE(isom_box_t, isom_new_udta), SLOT(isom_trak_t, udta),
     VELMOR_BOX_TYPE_ISO_UDTA, below(5), base(isom_udta_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"mvex", moov_parent, MAKE(isom_moov_t, isom_new_mvex), SLOT(isom_moov_t, mvex),
     VELMOR_BOX_TYPE_ISO_MVEX, below(8), base(isom_mvex_sentinel), isom_release_parent_slot,
     NO_LIST, nullptr},
    {"mehd", mvex_parent, MAKE(isom_mvex_t, isom_new_mehd), SLOT(isom_mvex_t, mehd),
     VELMOR_BOX_TYPE_ISO_MEHD, VELMOR_PRECEDENCE_HEADER, base(isom_mehd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"mfhd", moof_parent, MAKE(isom_moof_t, isom_new_mfhd), SLOT(isom_moof_t, mfhd),
     VELMOR_BOX_TYPE_ISO_MFHD, VELMOR_PRECEDENCE_HEADER, base(isom_mfhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"tfhd", traf_parent, MAKE(isom_traf_t, isom_new_tfhd), SLOT(isom_traf_t, tfhd),
     VELMOR_BOX_TYPE_ISO_TFHD, VELMOR_PRECEDENCE_HEADER, base(isom_tfhd_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"tfdt", traf_parent, MAKE(isom_traf_t, isom_new_tfdt), SLOT(isom_traf_t, tfdt),
     VELMOR_BOX_TYPE_ISO_TFDT, VELMOR_PRECEDENCE_AFTER_HEADER, base(isom_tfdt_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"mfra", file_parent, MAKE(velmor_file_t, isom_new_mfra), SLOT(velmor_file_t, mfra),
     VELMOR_BOX_TYPE_ISO_MFRA, VELMOR_PRECEDENCE_LAST, base(isom_mfra_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
    {"mfro", mfra_parent, MAKE(isom_mfra_t, isom_new_mfro), SLOT(isom_mfra_t, mfro),
     VELMOR_BOX_TYPE_ISO_MFRO, VELMOR_PRECEDENCE_LAST, base(isom_mfro_sentinel),
     isom_release_parent_slot, NO_LIST, nullptr},
};

// A slot constructor: the box fills the empty slot; a second call leaves the slot with the
// first box and the second in `children` only; removing the second leaves the slot alone,
// removing the first restores the sentinel, and a later call fills the slot again.
TEST(SlotConstructors, FillEmptySlotKeepTakenSlotRestoreOnRemoval)
{
    // Each row runs in a tree of its own, which is released at the end of the iteration, so a slot
    // taken by one row cannot affect the next.
    for (const slot_case &c : slot_cases) {
        // The checks are shared by all rows, so without this trace a failure would not say which
        // box it concerns.
        SCOPED_TRACE(c.name);
        // Mode 0 means the file is not being read. For the order of siblings that matters, as the
        // precedence tests show; here only counts are compared.
        tree_fixture tree(0);
        isom_box_t *parent = c.parent(tree.file);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(parent));
        // The 'wave' terminator slot is the one that starts null.
        bool starts_null = isom_type_equal(c.type, VELMOR_BOX_TYPE_QT_TERMINATOR);
        // Checked before anything is made, since the later steps prove something only if the slot
        // was empty at the start.
        ASSERT_EQ(c.slot(parent), starts_null ? nullptr : c.sentinel)
            << "a new parent's slot holds the child sentinel";
        // The counts below are relative to this number, so a parent that already has children
        // would do as well. With a start of 0 the count goes 1, 2 after the two calls, then 1, 0
        // after the two removals.
        size_t siblings = children_of(parent).size();

        isom_box_t *first = c.make(parent);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(first));
        // Types are compared with a helper rather than by code alone, so a QuickTime box cannot
        // pass for an ISO one with the same four letters.
        EXPECT_TRUE(isom_type_equal(first->type, c.type));
        EXPECT_EQ(first->precedence, c.precedence);
        EXPECT_EQ(first->destruct, c.destruct);
        EXPECT_EQ(first->sentinel, c.sentinel);
        EXPECT_EQ(first->parent, parent);
        // File and root must be those of the tree, even for a box several levels down.
        EXPECT_EQ(first->file, tree.file);
        EXPECT_EQ(first->root, tree.root);
        // The children list owns its boxes: its eliminator destroys each one with its subtree.
        // This is why releasing the ROOT is enough to free what a test has built.
        EXPECT_EQ(first->children.eliminator, isom_box_destroy_tree);
        EXPECT_NE(first->write, nullptr);
        EXPECT_EQ(c.slot(parent), first);
        // The offset ties the box to the slot it holds. The second box below gets offset 0
        // instead, and removing that one must not touch the slot.
        EXPECT_EQ(first->offset_in_parent, c.slot_offset(parent));
        // Boxes with entries must come with a list that exists but is empty, so that entries can
        // be appended at once.
        if (c.list) {
            velmor_entry_list_t *list = c.list(first);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->entry_count, 0u);
            EXPECT_EQ(list->head, nullptr);
            // The eliminator depends on what the entries own: `velmor_release` for plain records,
            // and `isom_free_buffer_entry` for those of 'ftab'.
            EXPECT_EQ(list->eliminator, c.eliminator);
        }

        // A duplicate is not refused. The call returns a new live box rather than the sentinel or
        // the first box, so a caller cannot learn from the result that the slot was already taken.
        isom_box_t *second = c.make(parent);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(second));
        EXPECT_NE(second, first);
        EXPECT_EQ(c.slot(parent), first);
        // Zero says that the box holds no slot. Were the real offset stored here, its removal
        // could not be told from that of the box in the slot.
        EXPECT_EQ(second->offset_in_parent, 0u);
        EXPECT_EQ(children_of(parent).size(), siblings + 2);

        // The duplicate goes first, while the slot is still held. In the other order the slot
        // would already be back at its sentinel, and a destructor that wrongly reset it would go
        // unnoticed.
        isom_box_remove(second);
        EXPECT_EQ(c.slot(parent), first);
        EXPECT_EQ(children_of(parent).size(), siblings + 1);
        isom_box_remove(first);
        // This expects the sentinel for the terminator too, although its slot began as null. After
        // a removal the slot does not go back to null.
        EXPECT_EQ(c.slot(parent), c.sentinel);
        EXPECT_EQ(children_of(parent).size(), siblings);

        // For the terminator this covers the second kind of empty slot: the first call filled one
        // that was null, this call fills one that holds the sentinel.
        isom_box_t *again = c.make(parent);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(again));
        EXPECT_EQ(c.slot(parent), again);
    }
}

// Gives the address of a list embedded in the parent. The pointer stays valid for as long as the
// parent does, whatever is added or removed.
#define TYPED_LIST(P, member)                                                             \
    [](isom_box_t *p) -> velmor_entry_list_t * { return &static_cast<P *>(p)->member; }

// The counterpart of `slot_case` for parents that may hold several boxes of one kind. There is no
// eliminator column, since the entry lists in these rows all use `velmor_release`.
struct list_case {
    const char *name;
    parent_maker_t parent;
    constructor_t make;
    // The list in the parent that the new box must join, in contrast to `list` below, which is the
    // list of entries the box itself brings along.
    velmor_entry_list_t *(*typed_list)(isom_box_t *parent);
    isom_type_tag_t type;
    uint64_t precedence;
    const isom_box_t *sentinel;
    isom_destruct_t destruct;
    entry_list_t list;
};

// 'sgpd' and 'sbgp' appear under both 'stbl' and 'traf': the constructor is the same, but it has
// to find the list belonging to the type of the parent it is given. The rows marked `NO_LIST` skip
// the check of the box's own entries.
const list_case list_cases[] = {
    {"trak", moov_parent, MAKE(isom_moov_t, isom_new_trak), TYPED_LIST(isom_moov_t, trak_list),
     VELMOR_BOX_TYPE_ISO_TRAK, below(2), base(isom_trak_sentinel), isom_destroy_trak, NO_LIST},
    {"url entry", dref_parent,
     [](isom_box_t *p) -> isom_box_t * {
         // Written out because the constructor takes the entry type as a second argument, which
         // `MAKE` has no place for. The type passed must equal the one expected in this row.
         return isom_new_dref_entry(static_cast<isom_dref_t *>(p), VELMOR_BOX_TYPE_ISO_URL);
     },
     TYPED_LIST(isom_dref_t, list), VELMOR_BOX_TYPE_ISO_URL, VELMOR_PRECEDENCE_DEFAULT,
     base(isom_dref_entry_sentinel), isom_destroy_dref_entry, NO_LIST},
    {"sgpd in stbl", stbl_parent, MAKE(isom_box_t, isom_new_sgpd), TYPED_LIST(isom_stbl_t, sgpd_list),
     VELMOR_BOX_TYPE_ISO_SGPD, below(20), base(isom_sgpd_sentinel),
     isom_destroy_sample_group_box, LIST(isom_sgpd_t)},
    {"sbgp in stbl", stbl_parent, MAKE(isom_box_t, isom_new_sbgp), TYPED_LIST(isom_stbl_t, sbgp_list),
     VELMOR_BOX_TYPE_ISO_SBGP, below(22), base(isom_sbgp_sentinel),
     isom_destroy_sample_group_box, LIST(isom_sbgp_t)},
    {"sgpd in traf", traf_parent, MAKE(isom_box_t, isom_new_sgpd), TYPED_LIST(isom_traf_t, sgpd_list),
     VELMOR_BOX_TYPE_ISO_SGPD, below(20), base(isom_sgpd_sentinel),
     isom_destroy_sample_group_box, LIST(isom_sgpd_t)},
    {"sbgp in traf", traf_parent, MAKE(isom_box_t, isom_new_sbgp), TYPED_LIST(isom_traf_t, sbgp_list),
     VELMOR_BOX_TYPE_ISO_SBGP, below(22), base(isom_sbgp_sentinel),
     isom_destroy_sample_group_box, LIST(isom_sbgp_t)},
    {"ilst item", ilst_parent,
     [](isom_box_t *p) -> isom_box_t * {
         // The item's type is the code given by the caller, so the same code is repeated as the
         // expected type. Its first byte lies outside ASCII and is therefore written as a number.
         return isom_new_ilst_item(static_cast<isom_ilst_t *>(p), VELMOR_4CC(0xA9, 'n', 'a', 'm'));
     },
     TYPED_LIST(isom_ilst_t, item_list), isom_iso_type(VELMOR_4CC(0xA9, 'n', 'a', 'm')),
     VELMOR_PRECEDENCE_DEFAULT, base(isom_metaitem_sentinel), isom_unlink_from_parent_list,
     NO_LIST},
    {"cprt", udta_parent, MAKE(isom_udta_t, isom_new_cprt), TYPED_LIST(isom_udta_t, cprt_list),
     VELMOR_BOX_TYPE_ISO_CPRT, below(12), base(isom_cprt_sentinel), isom_destroy_cprt, NO_LIST},
    {"trex", mvex_parent, MAKE(isom_mvex_t, isom_new_trex), TYPED_LIST(isom_mvex_t, trex_list),
     VELMOR_BOX_TYPE_ISO_TREX, VELMOR_PRECEDENCE_DEFAULT, base(isom_trex_sentinel),
     isom_unlink_from_parent_list, NO_LIST},
    {"moof", file_parent, MAKE(velmor_file_t, isom_new_moof),
     TYPED_LIST(velmor_file_t, moof_list), VELMOR_BOX_TYPE_ISO_MOOF, VELMOR_PRECEDENCE_DEFAULT,
     base(isom_moof_sentinel), isom_unlink_from_parent_list, NO_LIST},
    {"traf", moof_parent, MAKE(isom_moof_t, isom_new_traf), TYPED_LIST(isom_moof_t, traf_list),
     VELMOR_BOX_TYPE_ISO_TRAF, VELMOR_PRECEDENCE_DEFAULT, base(isom_traf_sentinel),
     isom_unlink_from_parent_list, NO_LIST},
    {"trun", traf_parent, MAKE(isom_traf_t, isom_new_trun), TYPED_LIST(isom_traf_t, trun_list),
     VELMOR_BOX_TYPE_ISO_TRUN, VELMOR_PRECEDENCE_DEFAULT, base(isom_trun_sentinel),
     isom_destroy_trun, NO_LIST},
    {"tfra", mfra_parent, MAKE(isom_mfra_t, isom_new_tfra), TYPED_LIST(isom_mfra_t, tfra_list),
     VELMOR_BOX_TYPE_ISO_TFRA, VELMOR_PRECEDENCE_DEFAULT, base(isom_tfra_sentinel),
     isom_destroy_tfra, NO_LIST},
    {"styp", file_parent, MAKE(velmor_file_t, isom_new_styp),
     TYPED_LIST(velmor_file_t, styp_list), VELMOR_BOX_TYPE_ISO_STYP, VELMOR_PRECEDENCE_FIRST,
     base(isom_styp_sentinel), isom_destroy_cprt, NO_LIST},
    {"sidx", file_parent, MAKE(velmor_file_t, isom_new_sidx),
     TYPED_LIST(velmor_file_t, sidx_list), VELMOR_BOX_TYPE_ISO_SIDX, VELMOR_PRECEDENCE_SIDX,
     base(isom_sidx_sentinel), isom_destroy_sidx, LIST(isom_sidx_t)},
};

// A typed-list constructor: boxes join the list in creation order and leave it when removed,
// the others keeping their order.
TEST(ListConstructors, AppendInOrderAndUnlinkOnRemoval)
{
    for (const list_case &c : list_cases) {
        SCOPED_TRACE(c.name);
        tree_fixture tree(0);
        isom_box_t *parent = c.parent(tree.file);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(parent));
        // Taken once and used through all the removals, which is possible because the list is part
        // of the parent.
        velmor_entry_list_t *typed = c.typed_list(parent);
        // Each box is in two lists, this one and the `children` of its parent, and the latter
        // destroys it. If this list had an eliminator as well, releasing the parent would free the
        // same box twice.
        EXPECT_EQ(typed->eliminator, nullptr) << "typed lists do not own their boxes";

        // Three boxes are the fewest with which a middle one can be removed while both neighbours
        // remain to be checked.
        isom_box_t *boxes[3];
        // The loop variable is a reference to the array element, so each new box is stored for the
        // checks and removals after the loop.
        for (isom_box_t *&box : boxes) {
            box = c.make(parent);
            ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(box));
            EXPECT_TRUE(isom_type_equal(box->type, c.type));
            EXPECT_EQ(box->precedence, c.precedence);
            EXPECT_EQ(box->destruct, c.destruct);
            EXPECT_EQ(box->sentinel, c.sentinel);
            // The distance in bytes from the parent to its typed list. Unlike in a slot, where a
            // duplicate gets 0, each of the three boxes carries the offset, since each one is a
            // member of the list and has to be unlinked from it.
            EXPECT_EQ(box->offset_in_parent, (uint64_t)((char *)typed - (char *)parent));
            if (c.list) {
                velmor_entry_list_t *list = c.list(box);
                ASSERT_NE(list, nullptr);
                EXPECT_EQ(list->entry_count, 0u);
                EXPECT_EQ(list->eliminator, velmor_release);
            }
        }
        // Order matters as well as membership. The three boxes have equal precedence, so what is
        // compared here is plain creation order.
        EXPECT_EQ(items_of(*typed), (std::vector<void *>{boxes[0], boxes[1], boxes[2]}));

        // Removing the middle entry tests the relinking of its neighbours; the two removals that
        // follow cover the head of the list and then the last entry left.
        isom_box_remove(boxes[1]);
        EXPECT_EQ(items_of(*typed), (std::vector<void *>{boxes[0], boxes[2]}));
        isom_box_remove(boxes[0]);
        isom_box_remove(boxes[2]);
        EXPECT_EQ(typed->entry_count, 0u);
        // The head is checked as well as the count: if it were left pointing at the removed entry,
        // the next walk would read freed memory although the count said 0.
        EXPECT_EQ(typed->head, nullptr);
    }
}

// Boxes that only join their parent's children: no slot or list refers to them.
TEST(ChildConstructors, JoinChildrenOnly)
{
    // There is no slot or list column, as these boxes are found only by walking the children.
    // 'esds' has two rows because the parent decides its form: ISO type with header precedence
    // under 'mp4a', QuickTime type with the next precedence under 'wave'. 'ctab', which has a slot
    // in 'moov', has none under a sample entry.
    struct {
        const char *name;
        parent_maker_t parent;
        constructor_t make;
        isom_type_tag_t type;
        uint64_t precedence;
        // Null for the boxes that expect no destructor of their own. The others need one; 'ctab',
        // for example, keeps the destructor it has in a 'moov'.
        isom_destruct_t destruct;
    } cases[] = {
        {"esds under mp4a", audio_entry_parent, MAKE(isom_box_t, isom_new_esds), VELMOR_BOX_TYPE_ISO_ESDS,
         VELMOR_PRECEDENCE_HEADER, isom_destroy_esds},
        {"esds under wave", wave_parent, MAKE(isom_box_t, isom_new_esds), VELMOR_BOX_TYPE_QT_ESDS,
         VELMOR_PRECEDENCE_AFTER_HEADER, isom_destroy_esds},
        {"glbl", visual_entry_parent, MAKE(isom_box_t, isom_new_glbl), VELMOR_BOX_TYPE_QT_GLBL,
         VELMOR_PRECEDENCE_HEADER, isom_destroy_glbl},
        {"clap", visual_entry_parent, MAKE(isom_box_t, isom_new_clap), VELMOR_BOX_TYPE_ISO_CLAP,
         VELMOR_PRECEDENCE_CLAP, nullptr},
        {"pasp", visual_entry_parent, MAKE(isom_box_t, isom_new_pasp), VELMOR_BOX_TYPE_ISO_PASP,
         VELMOR_PRECEDENCE_PASP, nullptr},
        {"colr", visual_entry_parent, MAKE(isom_box_t, isom_new_colr), VELMOR_BOX_TYPE_ISO_COLR,
         VELMOR_PRECEDENCE_COLR, nullptr},
        {"gama", visual_entry_parent, MAKE(isom_box_t, isom_new_gama), VELMOR_BOX_TYPE_QT_GAMA,
         VELMOR_PRECEDENCE_DEFAULT, nullptr},
        {"fiel", visual_entry_parent, MAKE(isom_box_t, isom_new_fiel), VELMOR_BOX_TYPE_QT_FIEL,
         VELMOR_PRECEDENCE_DEFAULT, nullptr},
        {"clli", visual_entry_parent, MAKE(isom_box_t, isom_new_clli), VELMOR_BOX_TYPE_QT_CLLI,
         VELMOR_PRECEDENCE_DEFAULT, nullptr},
        {"mdcv", visual_entry_parent, MAKE(isom_box_t, isom_new_mdcv), VELMOR_BOX_TYPE_QT_MDCV,
         VELMOR_PRECEDENCE_DEFAULT, nullptr},
        {"cspc", visual_entry_parent, MAKE(isom_box_t, isom_new_cspc), VELMOR_BOX_TYPE_QT_CSPC,
         VELMOR_PRECEDENCE_DEFAULT, nullptr},
        {"sgbt", visual_entry_parent, MAKE(isom_box_t, isom_new_sgbt), VELMOR_BOX_TYPE_QT_SGBT,
         VELMOR_PRECEDENCE_HEADER, nullptr},
        {"stsl", visual_entry_parent, MAKE(isom_box_t, isom_new_stsl), VELMOR_BOX_TYPE_ISO_STSL,
         VELMOR_PRECEDENCE_DEFAULT, nullptr},
        {"btrt", visual_entry_parent, MAKE(isom_box_t, isom_new_btrt), VELMOR_BOX_TYPE_ISO_BTRT,
         VELMOR_PRECEDENCE_AFTER_HEADER, nullptr},
        {"wave", audio_entry_parent, MAKE(isom_box_t, isom_new_wave), VELMOR_BOX_TYPE_QT_WAVE,
         VELMOR_PRECEDENCE_HEADER, nullptr},
        {"chan", audio_entry_parent, MAKE(isom_box_t, isom_new_chan), VELMOR_BOX_TYPE_QT_CHAN,
         VELMOR_PRECEDENCE_PASP, isom_destroy_chan},
        {"ctab under a sample entry", visual_entry_parent, MAKE(isom_box_t, isom_new_ctab),
         VELMOR_BOX_TYPE_QT_CTAB, below(6), isom_destroy_buffer_box},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tree_fixture tree(0);
        isom_box_t *parent = c.parent(tree.file);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(parent));
        size_t siblings = children_of(parent).size();
        // Both are made before anything is checked. With no slot to compete for, the second call
        // must work just like the first, and both end up among the children.
        isom_box_t *first = c.make(parent);
        isom_box_t *second = c.make(parent);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(first));
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(second));
        EXPECT_TRUE(isom_type_equal(first->type, c.type));
        EXPECT_EQ(first->precedence, c.precedence);
        EXPECT_EQ(first->destruct, c.destruct);
        // Zero, since no member of the parent refers to the box. It is the same value that a
        // duplicate gets in the slot test.
        EXPECT_EQ(first->offset_in_parent, 0u);
        EXPECT_EQ(children_of(parent).size(), siblings + 2);
        // Removal has to take the box out of `children` itself, as there is no other reference to
        // clear. The count must return to where it started.
        isom_box_remove(first);
        isom_box_remove(second);
        EXPECT_EQ(children_of(parent).size(), siblings);
    }
}

// Every constructor gives its sentinel, without allocating, for a null or sentinel parent,
// and the multi-parent constructors also for a parent of another type.
TEST(Constructors, MissingOrWrongParentGivesTheSentinel)
{
    // A sample of constructors from the different groups: slots, typed lists and children only.
    // Each row names the sentinel of a parent type that the constructor would accept if the box
    // were live, so it is the missing parent that is tested and not a wrong type.
    struct {
        const char *name;
        constructor_t make;
        const isom_box_t *parent_sentinel;
        const isom_box_t *sentinel;
    } cases[] = {
        {"ftyp", MAKE(velmor_file_t, isom_new_ftyp), &velmor_file_sentinel, &isom_ftyp_sentinel},
        {"moov", MAKE(velmor_file_t, isom_new_moov), &velmor_file_sentinel, &isom_moov_sentinel},
        {"mvhd", MAKE(isom_moov_t, isom_new_mvhd), &isom_moov_sentinel, &isom_mvhd_sentinel},
        {"trak", MAKE(isom_moov_t, isom_new_trak), &isom_moov_sentinel, &isom_trak_sentinel},
        {"ctab", MAKE(isom_box_t, isom_new_ctab), &isom_moov_sentinel, &isom_ctab_sentinel},
        {"tkhd", MAKE(isom_trak_t, isom_new_tkhd), &isom_trak_sentinel, &isom_tkhd_sentinel},
        {"elst", MAKE(isom_edts_t, isom_new_elst), &isom_edts_sentinel, &isom_elst_sentinel},
        {"hdlr", MAKE(isom_box_t, isom_new_hdlr), &isom_mdia_sentinel, &isom_hdlr_sentinel},
        {"dinf", MAKE(isom_box_t, isom_new_dinf), &isom_minf_sentinel, &isom_dinf_sentinel},
        {"dref entry",
         [](isom_box_t *p) -> isom_box_t * {
             // As in the list table, the extra argument needs a lambda of its own. The type is a
             // valid one, so the parent is the only reason for the constructor to give up.
             return isom_new_dref_entry(static_cast<isom_dref_t *>(p), VELMOR_BOX_TYPE_ISO_URL);
         },
         &isom_dref_sentinel, &isom_dref_entry_sentinel},
        {"stco", MAKE(isom_stbl_t, isom_new_stco), &isom_stbl_sentinel, &isom_stco_sentinel},
        {"esds", MAKE(isom_box_t, isom_new_esds), &isom_audio_sample_entry_sentinel, &isom_esds_sentinel},
        {"btrt", MAKE(isom_box_t, isom_new_btrt), &isom_visual_sample_entry_sentinel, &isom_btrt_sentinel},
        {"terminator", MAKE(isom_wave_t, isom_new_terminator), &isom_wave_sentinel,
         &isom_terminator_sentinel},
        {"ftab", MAKE(isom_tx3g_sample_entry_t, isom_new_ftab), &isom_tx3g_sample_entry_sentinel,
         &isom_ftab_sentinel},
        {"sdtp", MAKE(isom_box_t, isom_new_sdtp), &isom_stbl_sentinel, &isom_sdtp_sentinel},
        {"sgpd", MAKE(isom_box_t, isom_new_sgpd), &isom_traf_sentinel, &isom_sgpd_sentinel},
        {"sbgp", MAKE(isom_box_t, isom_new_sbgp), &isom_stbl_sentinel, &isom_sbgp_sentinel},
        {"item",
         [](isom_box_t *p) -> isom_box_t * {
             return isom_new_ilst_item(static_cast<isom_ilst_t *>(p), VELMOR_4CC('c', 'o', 'v', 'r'));
         },
         &isom_ilst_sentinel, &isom_metaitem_sentinel},
        {"data", MAKE(isom_metaitem_t, isom_new_data), &isom_metaitem_sentinel,
         &isom_data_sentinel},
        {"meta", MAKE(isom_box_t, isom_new_meta), &isom_udta_sentinel, &isom_meta_sentinel},
        {"udta", MAKE(isom_box_t, isom_new_udta), &isom_trak_sentinel, &isom_udta_sentinel},
        {"moof", MAKE(velmor_file_t, isom_new_moof), &velmor_file_sentinel, &isom_moof_sentinel},
        {"trun", MAKE(isom_traf_t, isom_new_trun), &isom_traf_sentinel, &isom_trun_sentinel},
        {"mfro", MAKE(isom_mfra_t, isom_new_mfro), &isom_mfra_sentinel, &isom_mfro_sentinel},
        {"sidx", MAKE(velmor_file_t, isom_new_sidx), &velmor_file_sentinel, &isom_sidx_sentinel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is by address: the result must be the one shared sentinel and not a new
        // box that looks like it. Callers can therefore pass a result on, or test it, without a
        // null check.
        EXPECT_EQ(c.make(nullptr), c.sentinel);
        // The cast is needed only because constructors take a non-const parent. The constructor
        // must return before it writes to the parent: the sentinel is shared by all empty slots of
        // its kind, so one child attached to it would show up in all of them.
        EXPECT_EQ(c.make(const_cast<isom_box_t *>(c.parent_sentinel)), c.sentinel);
    }

    // Only constructors that take a plain box are listed. For those with a typed parent another
    // type is ruled out by the signature, and forcing one through `MAKE` would be an invalid cast.
    struct {
        const char *name;
        constructor_t make;
        parent_maker_t wrong_parent;
        const isom_box_t *sentinel;
    } wrong[] = {
        {"hdlr under trak", MAKE(isom_box_t, isom_new_hdlr), trak_parent, &isom_hdlr_sentinel},
        {"dinf under stbl", MAKE(isom_box_t, isom_new_dinf), stbl_parent, &isom_dinf_sentinel},
        {"sdtp under moov", MAKE(isom_box_t, isom_new_sdtp), moov_parent, &isom_sdtp_sentinel},
        {"sgpd under minf", MAKE(isom_box_t, isom_new_sgpd), minf_parent, &isom_sgpd_sentinel},
        {"sbgp under moof", MAKE(isom_box_t, isom_new_sbgp), moof_parent, &isom_sbgp_sentinel},
        {"udta under mdia", MAKE(isom_box_t, isom_new_udta), mdia_parent, &isom_udta_sentinel},
        {"meta under minf", MAKE(isom_box_t, isom_new_meta), minf_parent, &isom_meta_sentinel},
    };
    for (const auto &c : wrong) {
        SCOPED_TRACE(c.name);
        tree_fixture tree(0);
        // The parent is a live box in a real file, so a refusal here can come only from its type.
        isom_box_t *parent = c.wrong_parent(tree.file);
        size_t siblings = children_of(parent).size();
        EXPECT_EQ(c.make(parent), c.sentinel);
        // The returned sentinel alone would not prove that nothing happened. An unchanged count
        // shows that no box was attached before the type was rejected.
        EXPECT_EQ(children_of(parent).size(), siblings);
    }
}

// New containers start with every slot at its child's sentinel and every list empty; the
// sentinels themselves read as zero.
TEST(Sentinels, NewBoxesStartFromThem)
{
    tree_fixture tree(0);
    // A 'stbl' has the most slots of the containers tested here, which makes it the place where a
    // slot left out of the sentinel would most likely show.
    isom_stbl_t *stbl = static_cast<isom_stbl_t *>(stbl_parent(tree.file));
    EXPECT_EQ(stbl->stsd, &isom_stsd_sentinel);
    EXPECT_EQ(stbl->stts, &isom_stts_sentinel);
    EXPECT_EQ(stbl->ctts, &isom_ctts_sentinel);
    EXPECT_EQ(stbl->cslg, &isom_cslg_sentinel);
    EXPECT_EQ(stbl->stss, &isom_stss_sentinel);
    EXPECT_EQ(stbl->stps, &isom_stps_sentinel);
    EXPECT_EQ(stbl->sdtp, &isom_sdtp_sentinel);
    EXPECT_EQ(stbl->stsc, &isom_stsc_sentinel);
    EXPECT_EQ(stbl->stsz, &isom_stsz_sentinel);
    EXPECT_EQ(stbl->stz2, &isom_stz2_sentinel);
    EXPECT_EQ(stbl->stco, &isom_stco_sentinel);
    EXPECT_EQ(stbl->sgpd_list.entry_count, 0u);
    EXPECT_EQ(stbl->sbgp_list.entry_count, 0u);
    // The flag marks sentinels, as the loop further down checks. A new box starts from its
    // sentinel, so the flag must be gone by now; otherwise the live box would itself be taken for
    // an absent one.
    EXPECT_EQ(stbl->manager & VELMOR_SENTINEL_BOX, 0u);
    EXPECT_EQ(stbl->children.entry_count, 0u);
    // Reading through an absent box yields zero.
    EXPECT_EQ(stbl->stts->list, nullptr);
    // This is why slots hold sentinels and not null: code can read `stbl->stsz->sample_count`
    // without asking first whether the box is there, and gets 0 samples if it is not.
    EXPECT_EQ(stbl->stsz->sample_count, 0u);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(stbl->stts));

    // Builds a second 'moov' in the same file. That one does not take the file's slot, but the
    // chain below it is complete, and the 'wave' is as good as one in a tree of its own.
    isom_wave_t *wave = static_cast<isom_wave_t *>(wave_parent(tree.file));
    EXPECT_EQ(wave->frma, &isom_frma_sentinel);
    EXPECT_EQ(wave->mp4a, &isom_mp4a_sentinel);
    // Code that reads this slot cannot follow it blindly as it can the others: until a terminator
    // has been made and removed, there is a null pointer in it.
    EXPECT_EQ(wave->terminator, nullptr) << "the one slot that starts null";

    // A sentinel is its own sentinel, in the sentinel tree, and never a live box.
    const isom_box_t *sentinels[] = {&isom_moov_sentinel, &isom_trak_sentinel, &isom_stco_sentinel,
                                     &isom_visual_sample_entry_sentinel, &velmor_file_sentinel,
                                     &velmor_root_sentinel, &isom_metaitem_sentinel};
    // The list includes the file and ROOT sentinels, for which some of these checks mean that a
    // record points to itself: the root of `velmor_root_sentinel` is that same object.
    for (const isom_box_t *s : sentinels) {
        EXPECT_EQ(s->sentinel, s);
        // Compared for equality and not masked, so a sentinel must carry this one flag and no
        // other, such as an audio or visual kind.
        EXPECT_EQ(s->manager, (uint32_t)VELMOR_SENTINEL_BOX);
        EXPECT_EQ(s->root, &velmor_root_sentinel);
        EXPECT_EQ(s->file, &velmor_file_sentinel);
        // The parent is the plain box sentinel and not null, so looking at the parent of an absent
        // box is as harmless as looking at one of its slots.
        EXPECT_EQ(s->parent, &isom_box_sentinel);
        EXPECT_EQ(s->class_, &velmor_box_default_class);
        EXPECT_FALSE(isom_type_is_set(&s->type));
    }
    // The sentinels are linked to each other in the same way as live boxes are. Reading
    // `file->moov->mvhd` on an absent file goes from the file sentinel to that of 'moov' and on to
    // that of 'mvhd', with no null on the way.
    EXPECT_EQ(velmor_file_sentinel.moov, &isom_moov_sentinel);
    EXPECT_EQ(velmor_file_sentinel.mfra, &isom_mfra_sentinel);
    EXPECT_EQ(isom_moov_sentinel.mvhd, &isom_mvhd_sentinel);
    EXPECT_EQ(isom_udta_sentinel.meta, &isom_meta_sentinel);
    EXPECT_EQ(isom_meta_sentinel.ilst, &isom_ilst_sentinel);
}

// A built movie keeps its siblings in the usual order, whatever order they were made in.
TEST(Precedence, SiblingsInTheUsualOrder)
{
    // Mode 0 is needed here: with the read flag the children would stay in creation order, as the
    // next test shows.
    tree_fixture tree(0);
    velmor_file_t *file = tree.file;
    // The children are made mostly from last to first, so that appending alone could not give the
    // expected string.
    isom_new_mfra(file);
    isom_new_meta(file);
    // Kept for the 'traf' further down. Another 'moof' is made after the 'moov' to put the two
    // kinds on both sides of it.
    isom_moof_t *moof = isom_new_moof(file);
    isom_moov_t *moov = isom_new_moov(file);
    isom_new_moof(file);
    isom_new_sidx(file);
    isom_new_styp(file);
    isom_new_ftyp(file);
    // Boxes of equal precedence keep their creation order. 'styp' was made before 'ftyp' and stays
    // ahead of it, and the run of 'moof', 'moov', 'moof' comes out just as it was made, while
    // 'sidx', made after them, moves in front.
    EXPECT_EQ(fourccs_of(file), "styp,ftyp,sidx,moof,moov,moof,meta,mfra")
        << "'ftyp' and 'styp' share the top precedence; 'moov' and 'moof' theirs";

    isom_new_mvex(moov);
    isom_new_meta(moov);
    isom_new_ctab(moov);
    isom_new_udta(moov);
    isom_trak_t *trak = isom_new_trak(moov);
    isom_new_iods(moov);
    isom_new_mvhd(moov);
    // By precedence: the header, then 'iods', then the steps below the default, which are 2 for
    // 'trak', 5 for 'udta', 6 for 'ctab', 7 for 'meta' and 8 for 'mvex'.
    EXPECT_EQ(fourccs_of(moov), "mvhd,iods,trak,udta,ctab,meta,mvex");

    isom_new_meta(trak);
    isom_new_udta(trak);
    isom_mdia_t *mdia = isom_new_mdia(trak);
    isom_new_edts(trak);
    isom_new_tapt(trak);
    isom_new_tkhd(trak);
    // The steps below the default are 1, 2, 4, 5 and 7 after the header. 'udta' and 'meta' keep
    // the same precedence here as in the 'moov', since it belongs to the box and not to the
    // parent.
    EXPECT_EQ(fourccs_of(trak), "tkhd,tapt,edts,mdia,udta,meta");

    isom_minf_t *minf = isom_new_minf(mdia);
    isom_new_hdlr(mdia);
    isom_new_mdhd(mdia);
    EXPECT_EQ(fourccs_of(mdia), "mdhd,hdlr,minf");

    isom_stbl_t *stbl = isom_new_stbl(minf);
    // The twelve boxes are made in exactly the reverse of the expected order, from 22 steps below
    // the default up to the default itself. Each new box must therefore be inserted in front of
    // all those already there.
    isom_new_sbgp(stbl);
    isom_new_sgpd(stbl);
    isom_new_co64(stbl);
    isom_new_stz2(stbl);
    isom_new_stsc(stbl);
    isom_new_sdtp(stbl);
    isom_new_stps(stbl);
    isom_new_stss(stbl);
    isom_new_cslg(stbl);
    isom_new_ctts(stbl);
    isom_new_stts(stbl);
    isom_new_stsd(stbl);
    // 'stz2' and 'co64' stand where 'stsz' and 'stco' would, as each pair shares one precedence.
    EXPECT_EQ(fourccs_of(stbl), "stsd,stts,ctts,cslg,stss,stps,sdtp,stsc,stz2,co64,sgpd,sbgp");

    isom_traf_t *traf = isom_new_traf(moof);
    isom_new_sbgp(traf);
    isom_new_sgpd(traf);
    isom_new_sdtp(traf);
    // The 'tfdt' is made between the two 'trun' boxes but must end up before both. The 'trun'
    // boxes have equal precedence and stay together; the string cannot show which of them comes
    // first.
    isom_new_trun(traf);
    isom_new_tfdt(traf);
    isom_new_trun(traf);
    isom_new_tfhd(traf);
    EXPECT_EQ(fourccs_of(traf), "tfhd,tfdt,trun,trun,sdtp,sgpd,sbgp");

    // Taken from the slot in the file: this is the 'mfra' made at the start of the test, although
    // it has since been moved to the end of the children by the boxes inserted before it.
    isom_mfra_t *mfra = file->mfra;
    isom_new_mfro(mfra);
    isom_new_tfra(mfra);
    // 'mfro' was made first but has the last precedence, so a 'tfra' made later is still placed
    // before it.
    EXPECT_EQ(fourccs_of(mfra), "tfra,mfro");

    isom_stsd_t *stsd = stbl->stsd;
    isom_box_t *entry = add_entry(stsd, isom_audio_sample_entry_sentinel,
                                  isom_iso_type(VELMOR_4CC('m', 'p', '4', 'a')), VELMOR_AUDIO_ENTRY);
    // The only parent here that comes from a sample entry. Its children mix header, default and
    // last precedence, and the terminator, made first, must come out at the end.
    isom_wave_t *wave = isom_new_wave(entry);
    isom_new_terminator(wave);
    isom_new_enda(wave);
    isom_new_esds(wave);
    isom_new_chan(wave);
    isom_new_frma(wave);
    EXPECT_EQ(fourccs_of(wave), "frma,esds,enda,chan,term");

    // Again read from the slot, filled when the children of the 'moov' were made above.
    isom_udta_t *udta = moov->udta;
    // Nested constructors: 'meta' in the 'udta', 'ilst' in that 'meta', then the freeform item. If
    // one step failed, its sentinel would pass through the rest and the order check would see no
    // children.
    isom_metaitem_t *item =
        isom_new_ilst_item(isom_new_ilst(isom_new_meta(udta)), VELMOR_4CC('-', '-', '-', '-'));
    isom_new_data(item);
    isom_new_name(item);
    isom_new_mean(item);
    EXPECT_EQ(fourccs_of(item), "mean,name,data");
}

// A file being read keeps its children in creation (file) order.
TEST(Precedence, FileBeingReadKeepsCreationOrder)
{
    // The read flag is the only difference from the trees above. It makes the file ignore
    // precedence, so the children mirror the order in which the boxes were met.
    tree_fixture tree(VELMOR_FILE_READ);
    isom_new_moov(tree.file);
    isom_new_mfra(tree.file);
    isom_new_ftyp(tree.file);
    // By precedence 'ftyp' would be first and 'mfra' last. The string is simply the order of the
    // three calls.
    EXPECT_EQ(fourccs_of(tree.file), "moov,mfra,ftyp");
}

// A new track gets a cache of its own. Whether that cache has a fragment part depends on the file
// at the time of the call: a track made before the file has fragment state gets none, and one made
// afterwards does.
TEST(TrackConstructor, TrackCacheAndFragmentCache)
{
    tree_fixture tree(0);
    isom_moov_t *moov = isom_new_moov(tree.file);
    // Made while `file->fragment` is still null, so it must stay without a fragment cache.
    isom_trak_t *plain = isom_new_trak(moov);
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(plain));
    ASSERT_NE(plain->cache, nullptr);
    EXPECT_EQ(plain->cache->fragment, nullptr);
    EXPECT_EQ(plain->cache->chunk, nullptr);

    tree.file->destruct = isom_destroy_file; // so that the fragment state is released
    // A zeroed record is enough, as its presence is what makes the difference for the next track.
    // The file owns it from here on, which is why the destructor was changed just before.
    tree.file->fragment = (isom_fragment_manager_t *)calloc(1, sizeof(isom_fragment_manager_t));
    isom_trak_t *fragmented = isom_new_trak(moov);
    ASSERT_NE(fragmented->cache, nullptr);
    const isom_fragment_cache_t *f = fragmented->cache->fragment;
    ASSERT_NE(f, nullptr);
    // Looks at the record as an array of 64-bit numbers, so that all members can be checked in one
    // loop. This works only while the record consists of nothing but such members; the size
    // assertion below stops the build if one is added or removed.
    const uint64_t *members = (const uint64_t *)f;
    static_assert(sizeof(isom_fragment_cache_t) == 13 * sizeof(uint64_t), "thirteen members");
    for (int i = 0; i < 13; i++) {
        // By index, 2 and 5 to 9 must hold the largest 64-bit value, meaning not yet known, and
        // the other seven must be 0. The message counts from 1, so a failure at index 2 is
        // reported as member 3.
        bool unknown = i == 2 || (i >= 5 && i <= 9);
        EXPECT_EQ(members[i], unknown ? UINT64_MAX : 0u) << "member " << i + 1;
    }
    // Both tracks are in the list in creation order, so fragment state on the file does not change
    // how a track is linked.
    EXPECT_EQ(items_of(moov->trak_list), (std::vector<void *>{plain, fragmented}));
}

TEST(TrackConstructor, NeedsAMovieInAFile)
{
    // A ROOT without files: a 'moov' hung directly under it belongs to no file.
    velmor_root_t *root = velmor_create_root();
    // The precondition of the test: a ROOT with no file refers to the file sentinel, and a box set
    // up under it has no real file to inherit.
    ASSERT_EQ(root->file, &velmor_file_sentinel);
    // Made by hand because the typed constructor takes a file as parent. The box is live and of
    // the right type, so it passes the parent check and only the absent file is left as a reason
    // to refuse.
    isom_moov_t *moov = new_test_box(isom_moov_sentinel, root, VELMOR_BOX_TYPE_ISO_MOOV,
                                     VELMOR_PRECEDENCE_DEFAULT, isom_release_parent_slot);
    ASSERT_EQ(isom_box_attach(root, moov), 0);
    EXPECT_EQ(isom_new_trak(moov), &isom_trak_sentinel);
    // The refusal must come before the new track is attached, or the 'moov' would be left with a
    // child that no caller knows of.
    EXPECT_EQ(moov->children.entry_count, 0u);
    // No fixture is used here, so the ROOT is removed by hand. That also releases the 'moov',
    // which was attached to it.
    isom_box_remove(root);
}

// Both constructors make the same record type and aim at the same slot. The `large_offsets` flag
// records which of the two forms a box has, so it must be right even for a box that did not get
// the slot.
TEST(ChunkOffsetConstructors, ShareOneSlot)
{
    tree_fixture tree(0);
    isom_stbl_t *stbl = static_cast<isom_stbl_t *>(stbl_parent(tree.file));
    isom_stco_t *stco = isom_new_stco(stbl);
    isom_stco_t *co64 = isom_new_co64(stbl);
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(co64));
    EXPECT_EQ(stbl->stco, stco);
    EXPECT_EQ(stco->large_offsets, 0);
    EXPECT_EQ(co64->large_offsets, 1);
    EXPECT_EQ(co64->offset_in_parent, 0u);
    // The second box is not promoted: the slot goes back to the sentinel although a 'co64' is
    // still among the children. Code that looks only at the slot will not find that box.
    isom_box_remove(stco);
    EXPECT_EQ(stbl->stco, &isom_stco_sentinel);
    // A third box is made here and takes the empty slot. The comparison macro takes its arguments
    // by reference, so the slot is read when the two are compared, after the constructor has
    // filled it.
    EXPECT_EQ(isom_new_co64(stbl), stbl->stco);
    EXPECT_EQ(stbl->stco->large_offsets, 1);
}

// A full box is one whose header also carries a version and flags. The helper decides this from
// the box itself, so these checks show that constructors leave enough type information for it, in
// ISO and in QuickTime form.
TEST(FullBoxes, ConstructedBoxesFollowTheRule)
{
    tree_fixture tree(0);
    isom_udta_t *udta = static_cast<isom_udta_t *>(udta_parent(tree.file));
    EXPECT_EQ(isom_type_is_full_box(isom_new_cprt(udta)), 1) << "'cprt' under an ISO 'udta'";
    isom_box_t *wave = wave_parent(tree.file);
    EXPECT_EQ(isom_type_is_full_box(isom_new_esds(wave)), 1) << "QuickTime 'esds'";
    // The audio entry above the 'wave'. An 'esds' made here gets the ISO type, while the one made
    // under the 'wave' has the QuickTime type; both must count as full boxes.
    isom_box_t *entry = wave->parent;
    EXPECT_EQ(isom_type_is_full_box(isom_new_esds(entry)), 1) << "ISO 'esds'";
    // Builds one more 'moov' chain in the same tree, which does not disturb the boxes made before.
    isom_dref_t *dref = static_cast<isom_dref_t *>(dref_parent(tree.file));
    EXPECT_EQ(isom_type_is_full_box(
                  isom_new_dref_entry(dref, isom_iso_type(VELMOR_4CC('a', 'l', 'i', 's')))),
              1);
    EXPECT_EQ(isom_type_is_full_box(isom_new_meta(tree.file)), 1);
    EXPECT_EQ(isom_type_is_full_box(isom_new_chan(entry)), 1);
    // The negative case. 'wave' is a QuickTime box under the same parent as 'chan' above, so
    // neither the parent nor the QuickTime type alone is enough to make a full box.
    EXPECT_EQ(isom_type_is_full_box(isom_new_wave(entry)), 0);
}

TEST(MetadataItems, FreeformItemStartsWithSentinelSlots)
{
    tree_fixture tree(0);
    isom_ilst_t *ilst = static_cast<isom_ilst_t *>(ilst_parent(tree.file));
    isom_metaitem_t *item = isom_new_ilst_item(ilst, VELMOR_4CC('-', '-', '-', '-'));
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(item));
    EXPECT_TRUE(isom_type_equal(item->type, isom_iso_type(VELMOR_4CC('-', '-', '-', '-'))));
    // The item is a container with slots like the larger ones, so an item without a 'data' box can
    // be read through its slot in the same way.
    EXPECT_EQ(item->mean, &isom_mean_sentinel);
    EXPECT_EQ(item->name, &isom_name_sentinel);
    EXPECT_EQ(item->data, &isom_data_sentinel);
    isom_mean_t *mean = isom_new_mean(item);
    isom_name_t *name = isom_new_name(item);
    EXPECT_EQ(item->mean, mean);
    EXPECT_EQ(item->name, name);
    // Filling two slots must leave the third alone, which shows that the constructors use separate
    // members although they share one parent.
    EXPECT_EQ(item->data, &isom_data_sentinel);
}

TEST(SampleEntries, LinkIntoStsd)
{
    tree_fixture tree(0);
    isom_stsd_t *stsd = static_cast<isom_stsd_t *>(stsd_parent(tree.file));
    // Each entry is set up and linked by `add_entry`. Two are needed so that the order can be
    // checked, and so that one remains after the other has been removed.
    isom_sample_entry_t *a = add_entry(stsd, isom_visual_sample_entry_sentinel,
                                       isom_iso_type(VELMOR_4CC('a', 'v', 'c', '1')),
                                       VELMOR_VISUAL_ENTRY);
    isom_sample_entry_t *b = add_entry(stsd, isom_visual_sample_entry_sentinel,
                                       isom_iso_type(VELMOR_4CC('h', 'v', 'c', '1')),
                                       VELMOR_VISUAL_ENTRY);
    // A null result means that the linking failed and the entry is already destroyed, so the test
    // must stop before it uses the pointers.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(items_of(stsd->list), (std::vector<void *>{a, b}));
    // An entry is in two lists: `list` of the 'stsd', which keeps the descriptions in order, and
    // `children`, which owns the boxes. Linking has to add it to both.
    EXPECT_EQ(children_of(stsd), (std::vector<isom_box_t *>{a, b}));
    // The offset names the list the entry is in, just as for the boxes made by typed-list
    // constructors.
    EXPECT_EQ(a->offset_in_parent, VELMOR_MEMBER_OFFSET(stsd, list));
    // After this `a` is dangling, so the next check compares only with `b`.
    isom_box_remove(a);
    EXPECT_EQ(items_of(stsd->list), (std::vector<void *>{b}));

    // Under a sentinel 'stsd' the entry cannot be linked and is destroyed.
    isom_visual_sample_entry_t *orphan = new_test_box(
        isom_visual_sample_entry_sentinel, stsd, isom_iso_type(VELMOR_4CC('a', 'v', 'c', '1')),
        VELMOR_PRECEDENCE_HEADER, isom_destroy_sample_entry);
    // The link call takes over the entry even when it fails. After the null result `orphan` is
    // gone and must not be removed or read by the caller. It was set up under the live 'stsd' but
    // not attached there, so no list still refers to it.
    EXPECT_EQ(isom_link_sample_entry(const_cast<isom_stsd_t *>(&isom_stsd_sentinel), orphan),
              nullptr);
}

} // namespace
