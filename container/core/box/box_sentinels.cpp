// The sentinel boxes: one constant record per record type, standing in for an absent box.
// Each is the type's full record with the sentinel header, every slot pointing at the sentinel
// of its child type (the 'wave' terminator slot excepted: it stays null), lists empty and
// everything else zero. All are constant-initialised, so they are complete before any code
// runs and live in read-only memory.
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"

const isom_box_t isom_box_sentinel = VELMOR_SENTINEL_HEADER(isom_box_sentinel);
// find_child returns this record on a miss, whatever type was asked for. Its storage ends after
// these two members, so the result must pass VELMOR_IS_EXISTING_BOX before being used as a larger
// record.
const isom_unknown_box_t isom_unknown_box_sentinel = {
    VELMOR_SENTINEL_HEADER(isom_unknown_box_sentinel), 0, nullptr};

namespace {

// A zero record of type T with the sentinel header of `self`.
template <typename T> constexpr T sentinel_of(const T &self)
{
    // Value-initialisation zeroes the members after the header: embedded lists get a null head,
    // counts become 0, and owned pointers and function hooks become null.
    T sentinel{};
    // Only the base part is assigned, so the members of T stay zero. The macro gets `self`, the
    // constant being defined, and not the local, which is gone after the return. `self` has no
    // value yet at this point, so only its identity may be used here, never its contents.
    static_cast<isom_box_t &>(sentinel) = VELMOR_SENTINEL_HEADER(self);
    return sentinel;
}

} // namespace

// Pastes the slot name into the constant's name: SLOT(moov) becomes
// VELMOR_SENTINEL_PTR(isom_moov_sentinel). The name must match a record type exactly, case
// included. Targets may be defined further down because only their addresses are needed. The slots
// are pointers to non-const while the targets are const, so nothing may be written through a slot
// that still holds a sentinel.
#define SLOT(child) VELMOR_SENTINEL_PTR(isom_##child##_sentinel)

constexpr velmor_root_t velmor_root_sentinel = sentinel_of(velmor_root_sentinel);

// A lambda is needed because the slots are assigned after sentinel_of returns. As the variable is
// constexpr, a step that cannot be evaluated at compile time breaks the build instead of turning
// into start-up code.
constexpr velmor_file_t velmor_file_sentinel = [] {
    velmor_file_t s = sentinel_of(velmor_file_sentinel);
    s.ftyp = SLOT(ftyp);
    // First link of a typical chain: velmor_file_sentinel.moov leads to isom_moov_sentinel, its
    // mvhd to isom_mvhd_sentinel, and timescale there reads 0, with no null met on the way.
    s.moov = SLOT(moov);
    s.mdat = SLOT(mdat);
    s.meta = SLOT(meta);
    s.mfra = SLOT(mfra);
    return s;
}();

// The extern declaration in box_types.h gives this constant external linkage. A constexpr variable
// without such a declaration is private to its source file, and other files naming it would not
// link.
constexpr isom_ftyp_t isom_ftyp_sentinel = sentinel_of(isom_ftyp_sentinel);
constexpr isom_styp_t isom_styp_sentinel = sentinel_of(isom_styp_sentinel);
constexpr isom_sidx_t isom_sidx_sentinel = sentinel_of(isom_sidx_sentinel);
// trak_list is not assigned: it is an embedded list, not a slot, and its null head makes a loop
// over the tracks end at once.
constexpr isom_moov_t isom_moov_sentinel = [] {
    isom_moov_t s = sentinel_of(isom_moov_sentinel);
    s.mvhd = SLOT(mvhd);
    s.iods = SLOT(iods);
    s.udta = SLOT(udta);
    s.ctab = SLOT(ctab);
    s.meta = SLOT(meta);
    s.mvex = SLOT(mvex);
    return s;
}();

// timescale is 0 here, so a caller that divides by it has to check for the box first. The matrix
// is all zeros too, not the identity.
constexpr isom_mvhd_t isom_mvhd_sentinel = sentinel_of(isom_mvhd_sentinel);
constexpr isom_iods_t isom_iods_sentinel = sentinel_of(isom_iods_sentinel);
// ctSize holds the number of entries minus one, so its 0 would read as one entry. The null array
// is what shows that there are none.
constexpr isom_ctab_t isom_ctab_sentinel = sentinel_of(isom_ctab_sentinel);
// `cache` stays null: it is owned data, not a child box, and has no sentinel, so it needs its own
// null check.
constexpr isom_trak_t isom_trak_sentinel = [] {
    isom_trak_t s = sentinel_of(isom_trak_sentinel);
    s.tkhd = SLOT(tkhd);
    s.tapt = SLOT(tapt);
    s.edts = SLOT(edts);
    s.tref = SLOT(tref);
    s.mdia = SLOT(mdia);
    s.udta = SLOT(udta);
    // One isom_meta_sentinel serves the file, 'moov', 'trak' and 'udta' slots, so its address
    // tells the type but not the parent.
    s.meta = SLOT(meta);
    return s;
}();

constexpr isom_tkhd_t isom_tkhd_sentinel = sentinel_of(isom_tkhd_sentinel);
constexpr isom_tapt_t isom_tapt_sentinel = [] {
    isom_tapt_t s = sentinel_of(isom_tapt_sentinel);
    s.clef = SLOT(clef);
    s.prof = SLOT(prof);
    s.enof = SLOT(enof);
    return s;
}();

constexpr isom_clef_t isom_clef_sentinel = sentinel_of(isom_clef_sentinel);
constexpr isom_prof_t isom_prof_sentinel = sentinel_of(isom_prof_sentinel);
constexpr isom_enof_t isom_enof_sentinel = sentinel_of(isom_enof_sentinel);
constexpr isom_edts_t isom_edts_sentinel = [] {
    isom_edts_t s = sentinel_of(isom_edts_sentinel);
    s.elst = SLOT(elst);
    return s;
}();

// `list` is a pointer in the records built on isom_entry_list_box_t, so it is null here and must
// be tested before its head is read. The embedded lists of 'tref', 'dref' and 'stsd' can be walked
// directly.
constexpr isom_elst_t isom_elst_sentinel = sentinel_of(isom_elst_sentinel);
constexpr isom_tref_t isom_tref_sentinel = sentinel_of(isom_tref_sentinel);
constexpr isom_tref_type_t isom_tref_type_sentinel = sentinel_of(isom_tref_type_sentinel);
constexpr isom_mdia_t isom_mdia_sentinel = [] {
    isom_mdia_t s = sentinel_of(isom_mdia_sentinel);
    s.mdhd = SLOT(mdhd);
    s.hdlr = SLOT(hdlr);
    s.minf = SLOT(minf);
    return s;
}();

constexpr isom_mdhd_t isom_mdhd_sentinel = sentinel_of(isom_mdhd_sentinel);
constexpr isom_hdlr_t isom_hdlr_sentinel = sentinel_of(isom_hdlr_sentinel);
// All media header slots are filled alike, so finding which header a track has means testing each
// slot for an existing box.
constexpr isom_minf_t isom_minf_sentinel = [] {
    isom_minf_t s = sentinel_of(isom_minf_sentinel);
    s.vmhd = SLOT(vmhd);
    s.smhd = SLOT(smhd);
    s.hmhd = SLOT(hmhd);
    s.nmhd = SLOT(nmhd);
    s.gmhd = SLOT(gmhd);
    s.hdlr = SLOT(hdlr);
    s.dinf = SLOT(dinf);
    s.stbl = SLOT(stbl);
    return s;
}();

constexpr isom_vmhd_t isom_vmhd_sentinel = sentinel_of(isom_vmhd_sentinel);
constexpr isom_smhd_t isom_smhd_sentinel = sentinel_of(isom_smhd_sentinel);
constexpr isom_hmhd_t isom_hmhd_sentinel = sentinel_of(isom_hmhd_sentinel);
constexpr isom_nmhd_t isom_nmhd_sentinel = sentinel_of(isom_nmhd_sentinel);
constexpr isom_gmhd_t isom_gmhd_sentinel = [] {
    isom_gmhd_t s = sentinel_of(isom_gmhd_sentinel);
    s.gmin = SLOT(gmin);
    // This is the record of 'text' under 'gmhd'; the text sample entry has a separate sentinel,
    // isom_text_sample_entry_sentinel.
    s.text = SLOT(text);
    return s;
}();

constexpr isom_gmin_t isom_gmin_sentinel = sentinel_of(isom_gmin_sentinel);
constexpr isom_text_t isom_text_sentinel = sentinel_of(isom_text_sentinel);
constexpr isom_dinf_t isom_dinf_sentinel = [] {
    isom_dinf_t s = sentinel_of(isom_dinf_sentinel);
    s.dref = SLOT(dref);
    return s;
}();

constexpr isom_dref_t isom_dref_sentinel = sentinel_of(isom_dref_sentinel);
// ref_file is null, which on a real entry means the media is not in this file, so the two cases
// differ only by the existence test.
constexpr isom_dref_entry_t isom_dref_entry_sentinel = sentinel_of(isom_dref_entry_sentinel);
// The hooks compact_sizes and update_sdtp stay null and must be tested before a call; the two
// sample group lists stay empty.
constexpr isom_stbl_t isom_stbl_sentinel = [] {
    isom_stbl_t s = sentinel_of(isom_stbl_sentinel);
    s.stsd = SLOT(stsd);
    s.stts = SLOT(stts);
    s.ctts = SLOT(ctts);
    s.cslg = SLOT(cslg);
    s.stss = SLOT(stss);
    s.stps = SLOT(stps);
    s.sdtp = SLOT(sdtp);
    s.stsc = SLOT(stsc);
    s.stsz = SLOT(stsz);
    s.stz2 = SLOT(stz2);
    s.stco = SLOT(stco);
    return s;
}();

constexpr isom_stsd_t isom_stsd_sentinel = sentinel_of(isom_stsd_sentinel);
constexpr isom_stts_t isom_stts_sentinel = sentinel_of(isom_stts_sentinel);
constexpr isom_ctts_t isom_ctts_sentinel = sentinel_of(isom_ctts_sentinel);
constexpr isom_cslg_t isom_cslg_sentinel = sentinel_of(isom_cslg_sentinel);
constexpr isom_stss_t isom_stss_sentinel = sentinel_of(isom_stss_sentinel);
constexpr isom_stps_t isom_stps_sentinel = sentinel_of(isom_stps_sentinel);
constexpr isom_sdtp_t isom_sdtp_sentinel = sentinel_of(isom_sdtp_sentinel);
constexpr isom_stsc_t isom_stsc_sentinel = sentinel_of(isom_stsc_sentinel);
// A sample_size of 0 normally means that the sizes are listed, but here `list` is null and
// sample_count is 0.
constexpr isom_stsz_t isom_stsz_sentinel = sentinel_of(isom_stsz_sentinel);
constexpr isom_stz2_t isom_stz2_sentinel = sentinel_of(isom_stz2_sentinel);
constexpr isom_stco_t isom_stco_sentinel = sentinel_of(isom_stco_sentinel);
constexpr isom_sgpd_t isom_sgpd_sentinel = sentinel_of(isom_sgpd_sentinel);
constexpr isom_sbgp_t isom_sbgp_sentinel = sentinel_of(isom_sbgp_sentinel);
// color_table_ID is 0, the value that marks color_table as in use on a real entry, while the
// table's array is null. Check that the entry exists before trusting the ID.
constexpr isom_visual_sample_entry_t isom_visual_sample_entry_sentinel = sentinel_of(isom_visual_sample_entry_sentinel);
constexpr isom_audio_sample_entry_t isom_audio_sample_entry_sentinel = sentinel_of(isom_audio_sample_entry_sentinel);
constexpr isom_tx3g_sample_entry_t isom_tx3g_sample_entry_sentinel = [] {
    isom_tx3g_sample_entry_t s = sentinel_of(isom_tx3g_sample_entry_sentinel);
    s.ftab = SLOT(ftab);
    return s;
}();

constexpr isom_text_sample_entry_t isom_text_sample_entry_sentinel = sentinel_of(isom_text_sample_entry_sentinel);
constexpr isom_hint_sample_entry_t isom_hint_sample_entry_sentinel = sentinel_of(isom_hint_sample_entry_sentinel);
constexpr isom_mp4s_sample_entry_t isom_mp4s_sample_entry_sentinel = sentinel_of(isom_mp4s_sample_entry_sentinel);
constexpr isom_tims_t isom_tims_sentinel = sentinel_of(isom_tims_sentinel);
constexpr isom_tsro_t isom_tsro_sentinel = sentinel_of(isom_tsro_sentinel);
constexpr isom_tssy_t isom_tssy_sentinel = sentinel_of(isom_tssy_sentinel);
constexpr isom_esds_t isom_esds_sentinel = sentinel_of(isom_esds_sentinel);
constexpr isom_glbl_t isom_glbl_sentinel = sentinel_of(isom_glbl_sentinel);
constexpr isom_clap_t isom_clap_sentinel = sentinel_of(isom_clap_sentinel);
constexpr isom_pasp_t isom_pasp_sentinel = sentinel_of(isom_pasp_sentinel);
constexpr isom_colr_t isom_colr_sentinel = sentinel_of(isom_colr_sentinel);
constexpr isom_gama_t isom_gama_sentinel = sentinel_of(isom_gama_sentinel);
constexpr isom_fiel_t isom_fiel_sentinel = sentinel_of(isom_fiel_sentinel);
constexpr isom_clli_t isom_clli_sentinel = sentinel_of(isom_clli_sentinel);
constexpr isom_mdcv_t isom_mdcv_sentinel = sentinel_of(isom_mdcv_sentinel);
constexpr isom_cspc_t isom_cspc_sentinel = sentinel_of(isom_cspc_sentinel);
constexpr isom_sgbt_t isom_sgbt_sentinel = sentinel_of(isom_sgbt_sentinel);
constexpr isom_stsl_t isom_stsl_sentinel = sentinel_of(isom_stsl_sentinel);
constexpr isom_btrt_t isom_btrt_sentinel = sentinel_of(isom_btrt_sentinel);
constexpr isom_srat_t isom_srat_sentinel = sentinel_of(isom_srat_sentinel);
constexpr isom_wave_t isom_wave_sentinel = [] {
    isom_wave_t s = sentinel_of(isom_wave_sentinel);
    s.frma = SLOT(frma);
    s.enda = SLOT(enda);
    s.mp4a = SLOT(mp4a);
    // Already null from sentinel_of. Unlike the other slots of 'wave', this one is tested against
    // null, although isom_terminator_sentinel exists.
    s.terminator = nullptr; // filled only by isom_new_terminator
    return s;
}();

constexpr isom_frma_t isom_frma_sentinel = sentinel_of(isom_frma_sentinel);
constexpr isom_enda_t isom_enda_sentinel = sentinel_of(isom_enda_sentinel);
constexpr isom_mp4a_t isom_mp4a_sentinel = sentinel_of(isom_mp4a_sentinel);
constexpr isom_terminator_t isom_terminator_sentinel = sentinel_of(isom_terminator_sentinel);
constexpr isom_chan_t isom_chan_sentinel = sentinel_of(isom_chan_sentinel);
constexpr isom_ftab_t isom_ftab_sentinel = sentinel_of(isom_ftab_sentinel);
constexpr isom_udta_t isom_udta_sentinel = [] {
    isom_udta_t s = sentinel_of(isom_udta_sentinel);
    s.chpl = SLOT(chpl);
    s.meta = SLOT(meta);
    s.WLOC = SLOT(WLOC);
    s.LOOP = SLOT(LOOP);
    s.SelO = SLOT(SelO);
    s.AllF = SLOT(AllF);
    return s;
}();

constexpr isom_chpl_t isom_chpl_sentinel = sentinel_of(isom_chpl_sentinel);
constexpr isom_cprt_t isom_cprt_sentinel = sentinel_of(isom_cprt_sentinel);
constexpr isom_WLOC_t isom_WLOC_sentinel = sentinel_of(isom_WLOC_sentinel);
constexpr isom_LOOP_t isom_LOOP_sentinel = sentinel_of(isom_LOOP_sentinel);
constexpr isom_SelO_t isom_SelO_sentinel = sentinel_of(isom_SelO_sentinel);
constexpr isom_AllF_t isom_AllF_sentinel = sentinel_of(isom_AllF_sentinel);
constexpr isom_meta_t isom_meta_sentinel = [] {
    isom_meta_t s = sentinel_of(isom_meta_sentinel);
    s.hdlr = SLOT(hdlr);
    s.dinf = SLOT(dinf);
    s.keys = SLOT(keys);
    s.ilst = SLOT(ilst);
    return s;
}();

constexpr isom_keys_t isom_keys_sentinel = sentinel_of(isom_keys_sentinel);
constexpr isom_ilst_t isom_ilst_sentinel = sentinel_of(isom_ilst_sentinel);
// No slot leads to this record, since items are reached through item_list of 'ilst', which is
// empty in the sentinel.
constexpr isom_metaitem_t isom_metaitem_sentinel = [] {
    isom_metaitem_t s = sentinel_of(isom_metaitem_sentinel);
    s.mean = SLOT(mean);
    s.name = SLOT(name);
    s.data = SLOT(data);
    return s;
}();

constexpr isom_mean_t isom_mean_sentinel = sentinel_of(isom_mean_sentinel);
constexpr isom_name_t isom_name_sentinel = sentinel_of(isom_name_sentinel);
constexpr isom_data_t isom_data_sentinel = sentinel_of(isom_data_sentinel);
constexpr isom_mvex_t isom_mvex_sentinel = [] {
    isom_mvex_t s = sentinel_of(isom_mvex_sentinel);
    s.mehd = SLOT(mehd);
    return s;
}();

constexpr isom_mehd_t isom_mehd_sentinel = sentinel_of(isom_mehd_sentinel);
// With the default flags all zero, isom_sample_flags_word gives 0; the non-sync bit, bit 16, is
// clear, so an absent 'trex' reads as describing sync samples.
constexpr isom_trex_t isom_trex_sentinel = sentinel_of(isom_trex_sentinel);
constexpr isom_moof_t isom_moof_sentinel = [] {
    isom_moof_t s = sentinel_of(isom_moof_sentinel);
    s.mfhd = SLOT(mfhd);
    return s;
}();

constexpr isom_mfhd_t isom_mfhd_sentinel = sentinel_of(isom_mfhd_sentinel);
constexpr isom_traf_t isom_traf_sentinel = [] {
    isom_traf_t s = sentinel_of(isom_traf_sentinel);
    s.tfhd = SLOT(tfhd);
    s.tfdt = SLOT(tfdt);
    // The same sentinel as in the 'stbl' slot, so a release that restores it works alike for
    // either parent.
    s.sdtp = SLOT(sdtp);
    return s;
}();

constexpr isom_tfhd_t isom_tfhd_sentinel = sentinel_of(isom_tfhd_sentinel);
// A decode time of 0 is also valid in a real 'tfdt', so the value alone cannot show that the box
// is absent.
constexpr isom_tfdt_t isom_tfdt_sentinel = sentinel_of(isom_tfdt_sentinel);
constexpr isom_trun_t isom_trun_sentinel = sentinel_of(isom_trun_sentinel);
constexpr isom_mfra_t isom_mfra_sentinel = [] {
    isom_mfra_t s = sentinel_of(isom_mfra_sentinel);
    s.mfro = SLOT(mfro);
    return s;
}();

// number_of_entry is 0 and `list` is null, so the count and the pointer agree that there is
// nothing to read.
constexpr isom_tfra_t isom_tfra_sentinel = sentinel_of(isom_tfra_sentinel);
constexpr isom_mfro_t isom_mfro_sentinel = sentinel_of(isom_mfro_sentinel);
constexpr isom_mdat_t isom_mdat_sentinel = sentinel_of(isom_mdat_sentinel);
constexpr isom_free_t isom_free_sentinel = sentinel_of(isom_free_sentinel);
