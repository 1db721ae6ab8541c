// The typed constructors, and the destructors of the boxes that own a descriptor tree. The
// constructors set their boxes up through box_setup.h, which chooses each box's writer.
#pragma once

#include <cstdint>

#include "container/core/box/box_types.h"

// The destructors of the two boxes that own an MPEG-4 Systems descriptor tree ('esds' in both
// forms, 'iods'): they release it through the codecs (box_destroy_descriptor.cpp).
void isom_destroy_esds(isom_box_t *box);
void isom_destroy_iods(isom_box_t *box);

// Constructors (box_new.cpp, box_new_meta.cpp). Each makes its box under the parent, hangs it
// into the parent's `children`, records it in the parent's slot or typed list, and returns it;
// the result is the type's sentinel, never null, when the box was not made (a null or
// sentinel parent, a parent of the wrong type, or exhausted memory). When the slot already
// holds a live box, the new box stays in `children` only and is still returned.

isom_ftyp_t *isom_new_ftyp(velmor_file_t *file);
isom_moov_t *isom_new_moov(velmor_file_t *file);
// Media data for writing; its sizes start at 0.
isom_mdat_t *isom_new_mdat(velmor_file_t *file);
isom_mvhd_t *isom_new_mvhd(isom_moov_t *moov);
isom_iods_t *isom_new_iods(isom_moov_t *moov);
// Under any parent; recorded in the slot only under an ISO 'moov'.
isom_ctab_t *isom_new_ctab(isom_box_t *parent);
isom_trak_t *isom_new_trak(isom_moov_t *moov);
isom_tkhd_t *isom_new_tkhd(isom_trak_t *trak);
isom_tapt_t *isom_new_tapt(isom_trak_t *trak);
isom_clef_t *isom_new_clef(isom_tapt_t *tapt);
isom_prof_t *isom_new_prof(isom_tapt_t *tapt);
isom_enof_t *isom_new_enof(isom_tapt_t *tapt);
isom_edts_t *isom_new_edts(isom_trak_t *trak);
isom_elst_t *isom_new_elst(isom_edts_t *edts);
isom_mdia_t *isom_new_mdia(isom_trak_t *trak);
isom_mdhd_t *isom_new_mdhd(isom_mdia_t *mdia);
// Under an ISO 'mdia', an ISO or QuickTime 'meta', or an ISO 'minf'.
isom_hdlr_t *isom_new_hdlr(isom_box_t *parent);
isom_minf_t *isom_new_minf(isom_mdia_t *mdia);
isom_vmhd_t *isom_new_vmhd(isom_minf_t *minf);
isom_smhd_t *isom_new_smhd(isom_minf_t *minf);
isom_hmhd_t *isom_new_hmhd(isom_minf_t *minf);
isom_nmhd_t *isom_new_nmhd(isom_minf_t *minf);
isom_gmhd_t *isom_new_gmhd(isom_minf_t *minf);
isom_gmin_t *isom_new_gmin(isom_gmhd_t *gmhd);
isom_text_t *isom_new_text(isom_gmhd_t *gmhd);
// Under an ISO 'minf' or an ISO or QuickTime 'meta'.
isom_dinf_t *isom_new_dinf(isom_box_t *parent);
isom_dref_t *isom_new_dref(isom_dinf_t *dinf);
isom_dref_entry_t *isom_new_dref_entry(isom_dref_t *dref, const isom_type_tag_t &type);
isom_stbl_t *isom_new_stbl(isom_minf_t *minf);
isom_stsd_t *isom_new_stsd(isom_stbl_t *stbl);
isom_stts_t *isom_new_stts(isom_stbl_t *stbl);
isom_ctts_t *isom_new_ctts(isom_stbl_t *stbl);
isom_cslg_t *isom_new_cslg(isom_stbl_t *stbl);
isom_stss_t *isom_new_stss(isom_stbl_t *stbl);
isom_stps_t *isom_new_stps(isom_stbl_t *stbl);
isom_stsc_t *isom_new_stsc(isom_stbl_t *stbl);
isom_stsz_t *isom_new_stsz(isom_stbl_t *stbl);
isom_stz2_t *isom_new_stz2(isom_stbl_t *stbl);
isom_stco_t *isom_new_stco(isom_stbl_t *stbl);
isom_stco_t *isom_new_co64(isom_stbl_t *stbl);
// Children of sample entries (and of a QuickTime 'wave'), held in `children` only.
isom_esds_t *isom_new_esds(isom_box_t *parent); // QuickTime form under a QuickTime 'wave'
isom_glbl_t *isom_new_glbl(isom_box_t *entry);
isom_clap_t *isom_new_clap(isom_box_t *entry);
isom_pasp_t *isom_new_pasp(isom_box_t *entry);
isom_colr_t *isom_new_colr(isom_box_t *entry);
isom_gama_t *isom_new_gama(isom_box_t *entry);
isom_fiel_t *isom_new_fiel(isom_box_t *entry);
isom_clli_t *isom_new_clli(isom_box_t *entry);
isom_mdcv_t *isom_new_mdcv(isom_box_t *entry);
isom_cspc_t *isom_new_cspc(isom_box_t *entry);
isom_sgbt_t *isom_new_sgbt(isom_box_t *entry);
isom_stsl_t *isom_new_stsl(isom_box_t *entry);
isom_btrt_t *isom_new_btrt(isom_box_t *entry);
isom_wave_t *isom_new_wave(isom_box_t *entry);
isom_chan_t *isom_new_chan(isom_box_t *entry);
isom_frma_t *isom_new_frma(isom_wave_t *wave);
isom_enda_t *isom_new_enda(isom_wave_t *wave);
isom_terminator_t *isom_new_terminator(isom_wave_t *wave);
isom_ftab_t *isom_new_ftab(isom_tx3g_sample_entry_t *tx3g);
// Hangs a sample entry that is set up under `stsd` into its children and its `list`.
// Returns the entry, or null when it could not be linked (the entry is then destroyed).
isom_sample_entry_t *isom_link_sample_entry(isom_stsd_t *stsd, isom_sample_entry_t *entry);

// Under an ISO 'stbl' or an ISO 'traf'.
isom_sdtp_t *isom_new_sdtp(isom_box_t *parent);
isom_sgpd_t *isom_new_sgpd(isom_box_t *parent);
isom_sbgp_t *isom_new_sbgp(isom_box_t *parent);
// The metadata item of a four-character code, always in ISO form.
isom_metaitem_t *isom_new_ilst_item(isom_ilst_t *ilst, uint32_t fourcc);
isom_mean_t *isom_new_mean(isom_metaitem_t *item);
isom_name_t *isom_new_name(isom_metaitem_t *item);
isom_data_t *isom_new_data(isom_metaitem_t *item);
isom_ilst_t *isom_new_ilst(isom_meta_t *meta);
// Under the file record, an ISO 'moov', an ISO 'trak' or an ISO 'udta'; always ISO form.
isom_meta_t *isom_new_meta(isom_box_t *parent);
isom_cprt_t *isom_new_cprt(isom_udta_t *udta);
// Under an ISO 'moov' or an ISO 'trak'.
isom_udta_t *isom_new_udta(isom_box_t *parent);
isom_mvex_t *isom_new_mvex(isom_moov_t *moov);
isom_mehd_t *isom_new_mehd(isom_mvex_t *mvex);
isom_trex_t *isom_new_trex(isom_mvex_t *mvex);
isom_moof_t *isom_new_moof(velmor_file_t *file);
isom_mfhd_t *isom_new_mfhd(isom_moof_t *moof);
isom_traf_t *isom_new_traf(isom_moof_t *moof);
isom_tfhd_t *isom_new_tfhd(isom_traf_t *traf);
isom_tfdt_t *isom_new_tfdt(isom_traf_t *traf);
isom_trun_t *isom_new_trun(isom_traf_t *traf);
isom_mfra_t *isom_new_mfra(velmor_file_t *file);
isom_tfra_t *isom_new_tfra(isom_mfra_t *mfra);
isom_mfro_t *isom_new_mfro(isom_mfra_t *mfra);
isom_styp_t *isom_new_styp(velmor_file_t *file);
isom_sidx_t *isom_new_sidx(velmor_file_t *file);
