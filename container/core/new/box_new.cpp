// Constructors of the movie, track, media, sample-table and sample-description boxes.
#include <cassert>
#include <cstdlib>

#include "container/common/list.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_new_common.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"

using namespace isom_new_detail;

// Makes the boxes of a movie tree from the top down, so a parent has to exist before its children
// are requested. Most constructors pass a shared helper the parent, the sentinel to return on
// failure, the type tag, a precedence among siblings and a destructor; the helper variant decides
// whether the parent refers to the box through a member, a list or neither. Tracks, handlers and
// data information need their own steps, because they carry extra state or accept several parents.
// Callers test a result with VELMOR_IS_EXISTING_BOX, except for a linked sample entry, where
// failure is a null pointer.
isom_ftyp_t *isom_new_ftyp(velmor_file_t *file)
{
    return new_in_slot(file, &velmor_file_t::ftyp, isom_ftyp_sentinel, VELMOR_BOX_TYPE_ISO_FTYP,
                       VELMOR_PRECEDENCE_FIRST, isom_destroy_buffer_box);
}

// The file record keeps one pointer to the movie box, and isom_release_parent_slot is passed as
// the destructor so that this pointer does not outlive the box. The other single-slot boxes
// without data of their own use the same pairing.
isom_moov_t *isom_new_moov(velmor_file_t *file)
{
    return new_in_slot(file, &velmor_file_t::moov, isom_moov_sentinel, VELMOR_BOX_TYPE_ISO_MOOV,
                       VELMOR_PRECEDENCE_DEFAULT, isom_release_parent_slot);
}

isom_mdat_t *isom_new_mdat(velmor_file_t *file)
{
    return new_in_slot(file, &velmor_file_t::mdat, isom_mdat_sentinel, VELMOR_BOX_TYPE_ISO_MDAT,
                       VELMOR_PRECEDENCE_DEFAULT, isom_release_parent_slot);
}

isom_mvhd_t *isom_new_mvhd(isom_moov_t *moov)
{
    return new_in_slot(moov, &isom_moov_t::mvhd, isom_mvhd_sentinel, VELMOR_BOX_TYPE_ISO_MVHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

// Needs its own destructor because the box owns a descriptor tree: isom_destroy_iods removes the
// tree first and then releases the slot in the movie, a step that the plain slot boxes get
// directly.
isom_iods_t *isom_new_iods(isom_moov_t *moov)
{
    return new_in_slot(moov, &isom_moov_t::iods, isom_iods_sentinel, VELMOR_BOX_TYPE_ISO_IODS,
                       VELMOR_PRECEDENCE_IODS, isom_destroy_iods);
}

// Accepts parents of more than one type, but only a movie box has a slot for the result. Under
// another parent the box is created just the same and no member is set.
isom_ctab_t *isom_new_ctab(isom_box_t *parent)
{
    isom_ctab_t *ctab = new_child(parent, isom_ctab_sentinel, VELMOR_BOX_TYPE_QT_CTAB,
                                  below_default(6), isom_destroy_buffer_box);
    // Existence is tested first, so the parent's type is read only once a box has really been
    // made, and the sentinel is never recorded in the slot.
    if (VELMOR_IS_EXISTING_BOX(ctab) && isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MOOV))
        record_in_slot(parent, static_cast<isom_moov_t *>(parent)->ctab, ctab);
    return ctab;
}

// Built step by step instead of through a slot helper, because a track also needs a cache, and a
// fragment cache when the file is fragmented. Each failure undoes what was made so far and returns
// the sentinel, so a caller never receives a track without its cache.
isom_trak_t *isom_new_trak(isom_moov_t *moov)
{
    // The file is checked as well as the movie, because its fragment member is read below to
    // decide whether a fragment cache is needed.
    if (!VELMOR_IS_EXISTING_BOX(moov) || !VELMOR_IS_EXISTING_BOX(moov->file))
        return none(isom_trak_sentinel);
    isom_trak_t *trak = make_box(moov, isom_trak_sentinel, VELMOR_BOX_TYPE_ISO_TRAK,
                                 below_default(2), isom_destroy_trak);
    if (!trak)
        return none(isom_trak_sentinel);
    // Zeroed memory leaves cache->fragment null for a file without fragments, and the cleanup
    // further down relies on that.
    isom_cache_t *cache = (isom_cache_t *)calloc(1, sizeof(isom_cache_t));
    if (!cache) {
        // From here on the track exists under the movie, so giving up means removing it and not
        // just returning.
        isom_box_remove(trak);
        return none(isom_trak_sentinel);
    }
    // Only a fragmented file gets this second record, so a null cache->fragment is the normal
    // state of a track in any other file.
    if (moov->file->fragment) {
        isom_fragment_cache_t *fragment =
            (isom_fragment_cache_t *)calloc(1, sizeof(isom_fragment_cache_t));
        if (!fragment) {
            // The cache is not yet assigned to the track, so it is freed here by hand; removing
            // the track would not reach it.
            free(cache);
            isom_box_remove(trak);
            return none(isom_trak_sentinel);
        }
        // Not known until the first sample of a fragment arrives.
        fragment->largest_cts = UINT64_MAX;
        // calloc left zero in these fields, but zero is a valid timestamp, so the largest 64-bit
        // value marks them as unset. Code that compares or subtracts these times has to test for
        // UINT64_MAX first.
        fragment->first_dts = UINT64_MAX;
        fragment->first_cts = UINT64_MAX;
        fragment->last_dts = UINT64_MAX;
        fragment->last_cts = UINT64_MAX;
        fragment->earliest_pts = UINT64_MAX;
        cache->fragment = fragment;
    }
    // The list entry is added after both allocations have succeeded, so the earlier failure paths
    // have no list entry to take back.
    if (velmor_list_append(&moov->trak_list, trak) < 0) {
        // Freed before the cache because the pointer is read through it. Without fragments it is
        // null, which free() accepts.
        free(cache->fragment);
        free(cache);
        isom_box_remove(trak);
        return none(isom_trak_sentinel);
    }
    // Set only once the append has succeeded: it ties the track to trak_list, the member of the
    // movie that now refers to it, much as a slot does for a single box.
    trak->offset_in_parent = member_offset(moov, &moov->trak_list);
    // The track takes over the cache as the last step, after which nothing can fail. That is why
    // the error paths above free it themselves.
    trak->cache = cache;
    return trak;
}

isom_tkhd_t *isom_new_tkhd(isom_trak_t *trak)
{
    return new_in_slot(trak, &isom_trak_t::tkhd, isom_tkhd_sentinel, VELMOR_BOX_TYPE_ISO_TKHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

isom_tapt_t *isom_new_tapt(isom_trak_t *trak)
{
    return new_in_slot(trak, &isom_trak_t::tapt, isom_tapt_sentinel, VELMOR_BOX_TYPE_QT_TAPT,
                       below_default(1), isom_release_parent_slot);
}

isom_clef_t *isom_new_clef(isom_tapt_t *tapt)
{
    return new_in_slot(tapt, &isom_tapt_t::clef, isom_clef_sentinel, VELMOR_BOX_TYPE_QT_CLEF,
                       VELMOR_PRECEDENCE_DEFAULT, isom_release_parent_slot);
}

isom_prof_t *isom_new_prof(isom_tapt_t *tapt)
{
    return new_in_slot(tapt, &isom_tapt_t::prof, isom_prof_sentinel, VELMOR_BOX_TYPE_QT_PROF,
                       below_default(1), isom_release_parent_slot);
}

isom_enof_t *isom_new_enof(isom_tapt_t *tapt)
{
    return new_in_slot(tapt, &isom_tapt_t::enof, isom_enof_sentinel, VELMOR_BOX_TYPE_QT_ENOF,
                       below_default(2), isom_release_parent_slot);
}

isom_edts_t *isom_new_edts(isom_trak_t *trak)
{
    return new_in_slot(trak, &isom_trak_t::edts, isom_edts_sentinel, VELMOR_BOX_TYPE_ISO_EDTS,
                       below_default(2), isom_release_parent_slot);
}

// Edits are entries of a list created together with the box, so the caller can append at once.
// velmor_release is handed over as the function that frees an entry.
isom_elst_t *isom_new_elst(isom_edts_t *edts)
{
    return new_in_slot_with_list(edts, &isom_edts_t::elst, isom_elst_sentinel,
                                 VELMOR_BOX_TYPE_ISO_ELST, VELMOR_PRECEDENCE_DEFAULT,
                                 isom_destroy_entry_list_box, velmor_release);
}

isom_mdia_t *isom_new_mdia(isom_trak_t *trak)
{
    return new_in_slot(trak, &isom_trak_t::mdia, isom_mdia_sentinel, VELMOR_BOX_TYPE_ISO_MDIA,
                       below_default(4), isom_release_parent_slot);
}

isom_mdhd_t *isom_new_mdhd(isom_mdia_t *mdia)
{
    return new_in_slot(mdia, &isom_mdia_t::mdhd, isom_mdhd_sentinel, VELMOR_BOX_TYPE_ISO_MDHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

isom_hdlr_t *isom_new_hdlr(isom_box_t *parent)
{
    // The parent decides the slot; callers check the parent's type first, and any other
    // parent gets the sentinel without a box.
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(isom_hdlr_sentinel);
    // Stays null until a parent type matches. The choice is made before the box is created, so an
    // unsuitable parent needs no cleanup.
    isom_hdlr_t **slot = nullptr;
    // The type tag is what makes each cast valid: the same base pointer is read as a different
    // record in each branch. The ISO and QuickTime 'meta' tags share one record and so one branch.
    if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MDIA))
        slot = &static_cast<isom_mdia_t *>(parent)->hdlr;
    else if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_META) ||
             isom_type_equal(parent->type, VELMOR_BOX_TYPE_QT_META))
        slot = &static_cast<isom_meta_t *>(parent)->hdlr;
    else if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MINF))
        slot = &static_cast<isom_minf_t *>(parent)->hdlr;
    else
        return none(isom_hdlr_sentinel);
    isom_hdlr_t *hdlr = make_box(parent, isom_hdlr_sentinel, VELMOR_BOX_TYPE_ISO_HDLR,
                                 VELMOR_PRECEDENCE_DEFAULT, isom_destroy_hdlr);
    if (!hdlr)
        return none(isom_hdlr_sentinel);
    // Reached only with a real box, so a failed allocation leaves the parent's handler slot as it
    // was.
    record_in_slot(parent, *slot, hdlr);
    return hdlr;
}

isom_minf_t *isom_new_minf(isom_mdia_t *mdia)
{
    return new_in_slot(mdia, &isom_mdia_t::minf, isom_minf_sentinel, VELMOR_BOX_TYPE_ISO_MINF,
                       below_default(1), isom_release_parent_slot);
}

isom_vmhd_t *isom_new_vmhd(isom_minf_t *minf)
{
    // Each kind of media header has its own slot in 'minf' and they share one precedence. This
    // constructor does not look at the other slots, so choosing the header that fits the media is
    // up to the caller.
    return new_in_slot(minf, &isom_minf_t::vmhd, isom_vmhd_sentinel, VELMOR_BOX_TYPE_ISO_VMHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

isom_smhd_t *isom_new_smhd(isom_minf_t *minf)
{
    return new_in_slot(minf, &isom_minf_t::smhd, isom_smhd_sentinel, VELMOR_BOX_TYPE_ISO_SMHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

isom_hmhd_t *isom_new_hmhd(isom_minf_t *minf)
{
    return new_in_slot(minf, &isom_minf_t::hmhd, isom_hmhd_sentinel, VELMOR_BOX_TYPE_ISO_HMHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

isom_nmhd_t *isom_new_nmhd(isom_minf_t *minf)
{
    return new_in_slot(minf, &isom_minf_t::nmhd, isom_nmhd_sentinel, VELMOR_BOX_TYPE_ISO_NMHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

isom_gmhd_t *isom_new_gmhd(isom_minf_t *minf)
{
    return new_in_slot(minf, &isom_minf_t::gmhd, isom_gmhd_sentinel, VELMOR_BOX_TYPE_QT_GMHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

isom_gmin_t *isom_new_gmin(isom_gmhd_t *gmhd)
{
    return new_in_slot(gmhd, &isom_gmhd_t::gmin, isom_gmin_sentinel, VELMOR_BOX_TYPE_QT_GMIN,
                       VELMOR_PRECEDENCE_DEFAULT, isom_release_parent_slot);
}

isom_text_t *isom_new_text(isom_gmhd_t *gmhd)
{
    return new_in_slot(gmhd, &isom_gmhd_t::text, isom_text_sentinel, VELMOR_BOX_TYPE_QT_TEXT,
                       below_default(1), isom_release_parent_slot);
}

// Follows the same pattern as isom_new_hdlr, with a slot picked by the parent's type, but 'mdia'
// is not among the accepted parents and gets the sentinel.
isom_dinf_t *isom_new_dinf(isom_box_t *parent)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(isom_dinf_sentinel);
    isom_dinf_t **slot = nullptr;
    if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MINF))
        slot = &static_cast<isom_minf_t *>(parent)->dinf;
    else if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_META) ||
             isom_type_equal(parent->type, VELMOR_BOX_TYPE_QT_META))
        slot = &static_cast<isom_meta_t *>(parent)->dinf;
    else
        return none(isom_dinf_sentinel);
    // The slot is already known here, so the one remaining failure is that of make_box, and it
    // leaves the parent's member untouched.
    isom_dinf_t *dinf = make_box(parent, isom_dinf_sentinel, VELMOR_BOX_TYPE_ISO_DINF,
                                 below_default(1), isom_release_parent_slot);
    if (!dinf)
        return none(isom_dinf_sentinel);
    record_in_slot(parent, *slot, dinf);
    return dinf;
}

isom_dref_t *isom_new_dref(isom_dinf_t *dinf)
{
    return new_in_slot(dinf, &isom_dinf_t::dref, isom_dref_sentinel, VELMOR_BOX_TYPE_ISO_DREF,
                       below_default(1), isom_release_parent_slot);
}

// A 'dref' can hold several entries, so they go into its list and not into a slot. The caller
// supplies the type tag, which lets one constructor serve different kinds of data reference.
isom_dref_entry_t *isom_new_dref_entry(isom_dref_t *dref, const isom_type_tag_t &type)
{
    return new_in_list(dref, &isom_dref_t::list, isom_dref_entry_sentinel, type,
                       VELMOR_PRECEDENCE_DEFAULT, isom_destroy_dref_entry);
}

isom_stbl_t *isom_new_stbl(isom_minf_t *minf)
{
    return new_in_slot(minf, &isom_minf_t::stbl, isom_stbl_sentinel, VELMOR_BOX_TYPE_ISO_STBL,
                       below_default(2), isom_release_parent_slot);
}

// Starts without descriptions; isom_link_sample_entry adds them to its list afterwards.
isom_stsd_t *isom_new_stsd(isom_stbl_t *stbl)
{
    return new_in_slot(stbl, &isom_stbl_t::stsd, isom_stsd_sentinel, VELMOR_BOX_TYPE_ISO_STSD,
                       VELMOR_PRECEDENCE_DEFAULT, isom_release_parent_slot);
}

// The sample-table boxes take stepped precedences so that they keep a fixed order whatever order
// they are created in: 2 for 'stts', 4 for 'ctts', 6 for 'cslg', 8 for 'stss', 10 for 'stps', 14
// for 'stsc', 16 for the size boxes and 18 for chunk offsets. A new table has to pick its step
// with these in mind.
isom_stts_t *isom_new_stts(isom_stbl_t *stbl)
{
    return new_in_slot_with_list(stbl, &isom_stbl_t::stts, isom_stts_sentinel,
                                 VELMOR_BOX_TYPE_ISO_STTS, below_default(2),
                                 isom_destroy_entry_list_box, velmor_release);
}

isom_ctts_t *isom_new_ctts(isom_stbl_t *stbl)
{
    return new_in_slot_with_list(stbl, &isom_stbl_t::ctts, isom_ctts_sentinel,
                                 VELMOR_BOX_TYPE_ISO_CTTS, below_default(4),
                                 isom_destroy_entry_list_box, velmor_release);
}

isom_cslg_t *isom_new_cslg(isom_stbl_t *stbl)
{
    return new_in_slot(stbl, &isom_stbl_t::cslg, isom_cslg_sentinel, VELMOR_BOX_TYPE_ISO_CSLG,
                       below_default(6), isom_release_parent_slot);
}

isom_stss_t *isom_new_stss(isom_stbl_t *stbl)
{
    return new_in_slot_with_list(stbl, &isom_stbl_t::stss, isom_stss_sentinel,
                                 VELMOR_BOX_TYPE_ISO_STSS, below_default(8),
                                 isom_destroy_entry_list_box, velmor_release);
}

isom_stps_t *isom_new_stps(isom_stbl_t *stbl)
{
    return new_in_slot_with_list(stbl, &isom_stbl_t::stps, isom_stps_sentinel,
                                 VELMOR_BOX_TYPE_QT_STPS, below_default(10),
                                 isom_destroy_entry_list_box, velmor_release);
}

isom_stsc_t *isom_new_stsc(isom_stbl_t *stbl)
{
    return new_in_slot_with_list(stbl, &isom_stbl_t::stsc, isom_stsc_sentinel,
                                 VELMOR_BOX_TYPE_ISO_STSC, below_default(14),
                                 isom_destroy_entry_list_box, velmor_release);
}

// The size list comes with the reader, and only when sizes are listed.
isom_stsz_t *isom_new_stsz(isom_stbl_t *stbl)
{
    return new_in_slot(stbl, &isom_stbl_t::stsz, isom_stsz_sentinel, VELMOR_BOX_TYPE_ISO_STSZ,
                       below_default(16), isom_destroy_stsz);
}

// Unlike 'stsz', this box gets its list at once. Both use isom_destroy_stsz and the same
// precedence, so that destructor has to cope with a size box that has no list.
isom_stz2_t *isom_new_stz2(isom_stbl_t *stbl)
{
    return new_in_slot_with_list(stbl, &isom_stbl_t::stz2, isom_stz2_sentinel,
                                 VELMOR_BOX_TYPE_ISO_STZ2, below_default(16), isom_destroy_stsz,
                                 velmor_release);
}

namespace {

// 'stco' and 'co64' share the record, the sentinel and the slot.
isom_stco_t *new_chunk_offsets(isom_stbl_t *stbl, const isom_type_tag_t &type, uint8_t large)
{
    isom_stco_t *stco = new_in_slot_with_list(stbl, &isom_stbl_t::stco, isom_stco_sentinel, type,
                                              below_default(18), isom_destroy_entry_list_box,
                                              velmor_release);
    // The sentinel is shared by every failed call, so the flag must not be written to it.
    if (VELMOR_IS_EXISTING_BOX(stco))
        stco->large_offsets = large;
    return stco;
}

} // namespace

isom_stco_t *isom_new_stco(isom_stbl_t *stbl)
{
    return new_chunk_offsets(stbl, VELMOR_BOX_TYPE_ISO_STCO, 0);
}

// Fills the same slot as isom_new_stco, so code that finds a box in stbl->stco has to read
// large_offsets, 1 here and 0 there, to tell the offset width.
isom_stco_t *isom_new_co64(isom_stbl_t *stbl)
{
    return new_chunk_offsets(stbl, VELMOR_BOX_TYPE_ISO_CO64, 1);
}

isom_esds_t *isom_new_esds(isom_box_t *parent)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(isom_esds_sentinel);
    // Inside 'wave' the box takes the QuickTime tag and comes after the header precedence; under
    // any other parent it takes the ISO tag and the header precedence. Neither case fills a slot
    // in the parent, which is why isom_destroy_esds releases only the descriptor tree.
    if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_QT_WAVE))
        return new_child(parent, isom_esds_sentinel, VELMOR_BOX_TYPE_QT_ESDS,
                         VELMOR_PRECEDENCE_AFTER_HEADER, isom_destroy_esds);
    return new_child(parent, isom_esds_sentinel, VELMOR_BOX_TYPE_ISO_ESDS,
                     VELMOR_PRECEDENCE_HEADER, isom_destroy_esds);
}

isom_glbl_t *isom_new_glbl(isom_box_t *entry)
{
    return new_child(entry, isom_glbl_sentinel, VELMOR_BOX_TYPE_QT_GLBL, VELMOR_PRECEDENCE_HEADER,
                     isom_destroy_glbl);
}

// No member of the sample entry is set to point at this box, so there is no slot to release and
// the destructor is null. The other extensions below that pass nullptr follow the same rule; one
// that gains a slot or owned memory needs a destructor too.
isom_clap_t *isom_new_clap(isom_box_t *entry)
{
    return new_child(entry, isom_clap_sentinel, VELMOR_BOX_TYPE_ISO_CLAP, VELMOR_PRECEDENCE_CLAP,
                     nullptr);
}

isom_pasp_t *isom_new_pasp(isom_box_t *entry)
{
    return new_child(entry, isom_pasp_sentinel, VELMOR_BOX_TYPE_ISO_PASP, VELMOR_PRECEDENCE_PASP,
                     nullptr);
}

isom_colr_t *isom_new_colr(isom_box_t *entry)
{
    return new_child(entry, isom_colr_sentinel, VELMOR_BOX_TYPE_ISO_COLR, VELMOR_PRECEDENCE_COLR,
                     nullptr);
}

isom_gama_t *isom_new_gama(isom_box_t *entry)
{
    return new_child(entry, isom_gama_sentinel, VELMOR_BOX_TYPE_QT_GAMA,
                     VELMOR_PRECEDENCE_DEFAULT, nullptr);
}

isom_fiel_t *isom_new_fiel(isom_box_t *entry)
{
    return new_child(entry, isom_fiel_sentinel, VELMOR_BOX_TYPE_QT_FIEL,
                     VELMOR_PRECEDENCE_DEFAULT, nullptr);
}

isom_clli_t *isom_new_clli(isom_box_t *entry)
{
    return new_child(entry, isom_clli_sentinel, VELMOR_BOX_TYPE_QT_CLLI,
                     VELMOR_PRECEDENCE_DEFAULT, nullptr);
}

isom_mdcv_t *isom_new_mdcv(isom_box_t *entry)
{
    return new_child(entry, isom_mdcv_sentinel, VELMOR_BOX_TYPE_QT_MDCV,
                     VELMOR_PRECEDENCE_DEFAULT, nullptr);
}

isom_cspc_t *isom_new_cspc(isom_box_t *entry)
{
    return new_child(entry, isom_cspc_sentinel, VELMOR_BOX_TYPE_QT_CSPC,
                     VELMOR_PRECEDENCE_DEFAULT, nullptr);
}

isom_sgbt_t *isom_new_sgbt(isom_box_t *entry)
{
    return new_child(entry, isom_sgbt_sentinel, VELMOR_BOX_TYPE_QT_SGBT, VELMOR_PRECEDENCE_HEADER,
                     nullptr);
}

isom_stsl_t *isom_new_stsl(isom_box_t *entry)
{
    return new_child(entry, isom_stsl_sentinel, VELMOR_BOX_TYPE_ISO_STSL,
                     VELMOR_PRECEDENCE_DEFAULT, nullptr);
}

isom_btrt_t *isom_new_btrt(isom_box_t *entry)
{
    return new_child(entry, isom_btrt_sentinel, VELMOR_BOX_TYPE_ISO_BTRT,
                     VELMOR_PRECEDENCE_AFTER_HEADER, nullptr);
}

isom_wave_t *isom_new_wave(isom_box_t *entry)
{
    return new_child(entry, isom_wave_sentinel, VELMOR_BOX_TYPE_QT_WAVE, VELMOR_PRECEDENCE_HEADER,
                     nullptr);
}

// Shares the precedence of 'pasp' but, unlike it, passes a destructor of its own.
isom_chan_t *isom_new_chan(isom_box_t *entry)
{
    return new_child(entry, isom_chan_sentinel, VELMOR_BOX_TYPE_QT_CHAN, VELMOR_PRECEDENCE_PASP,
                     isom_destroy_chan);
}

isom_frma_t *isom_new_frma(isom_wave_t *wave)
{
    return new_in_slot(wave, &isom_wave_t::frma, isom_frma_sentinel, VELMOR_BOX_TYPE_QT_FRMA,
                       VELMOR_PRECEDENCE_FRMA, isom_release_parent_slot);
}

isom_enda_t *isom_new_enda(isom_wave_t *wave)
{
    return new_in_slot(wave, &isom_wave_t::enda, isom_enda_sentinel, VELMOR_BOX_TYPE_QT_ENDA,
                       VELMOR_PRECEDENCE_DEFAULT, isom_release_parent_slot);
}

// Takes the last precedence because a terminator has to close the 'wave' box: children added later
// still belong before it.
isom_terminator_t *isom_new_terminator(isom_wave_t *wave)
{
    return new_in_slot(wave, &isom_wave_t::terminator, isom_terminator_sentinel,
                       VELMOR_BOX_TYPE_QT_TERMINATOR, VELMOR_PRECEDENCE_LAST,
                       isom_release_parent_slot);
}

// Font entries are freed with isom_free_buffer_entry and not with velmor_release as in the sample
// tables, so the two release functions are not interchangeable here.
isom_ftab_t *isom_new_ftab(isom_tx3g_sample_entry_t *tx3g)
{
    return new_in_slot_with_list(tx3g, &isom_tx3g_sample_entry_t::ftab, isom_ftab_sentinel,
                                 VELMOR_BOX_TYPE_ISO_FTAB, VELMOR_PRECEDENCE_DEFAULT,
                                 isom_destroy_ftab, isom_free_buffer_entry);
}

// Adds an already built description to 'stsd', first as a child box and then in its list. It takes
// charge of the entry: if the box is missing or attaching fails, the entry is removed, so the
// caller must not use its pointer after a null result.
isom_sample_entry_t *isom_link_sample_entry(isom_stsd_t *stsd, isom_sample_entry_t *entry)
{
    assert(entry && "description");
    // With NDEBUG the assertion disappears, and this test then turns a null entry into a null
    // result.
    if (!entry)
        return nullptr;
    // The existence test runs first, so nothing is ever attached to the sentinel.
    if (!VELMOR_IS_EXISTING_BOX(stsd) || isom_box_attach(stsd, entry) < 0) {
        isom_box_remove(entry);
        return nullptr;
    }
    if (!record_in_list(stsd, stsd->list, entry))
        return nullptr;
    return entry;
}
