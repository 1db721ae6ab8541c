// Box writers: the choice of a writer for each new box, the per-type writers that serialise one
// box (its header and its own fields, never its children), and the driver that writes a whole
// tree after measuring every box.
//
// Every writer has the isom_write_t form: 0 on success, -1 for an entry that holds no data, or
// the code of an operation it passes on. Writers leave stream failures in the byte stream's
// error flag; the tree driver tests it.
#pragma once

#include <cstdint>

#include "container/core/box/box.h"

struct velmor_bs_t;
struct velmor_file_t;
struct isom_color_table_t;
struct isom_sample_flags_t;

// Sets the box's `write` member, from its manager bits, parent and type. Never fails.
void isom_assign_writer(isom_box_t *box);

// Generic writers (assign.cpp).
int32_t write_raw_box_bytes(velmor_bs_t *bs, isom_box_t *box);
int32_t write_unknown_box(velmor_bs_t *bs, isom_box_t *box);
int32_t write_box_header_only(velmor_bs_t *bs, isom_box_t *box);

// Movie and track boxes (movie.cpp).
int32_t isom_write_mvhd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_tkhd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_clef(velmor_bs_t *bs, isom_box_t *box); // 'clef', 'prof', 'enof'
int32_t isom_write_elst(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_tref_type(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_esds(velmor_bs_t *bs, isom_box_t *box); // 'esds', 'iods'

// Media boxes (media.cpp).
int32_t isom_write_mdhd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_hdlr(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_vmhd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_smhd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_hmhd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_gmin(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_text(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_dref(velmor_bs_t *bs, isom_box_t *box); // 'dref', 'stsd'
int32_t isom_write_url(velmor_bs_t *bs, isom_box_t *box);

// Sample entries and their extensions (sample_description.cpp).
void isom_write_color_table(velmor_bs_t *bs, const isom_color_table_t *table);
int32_t isom_write_ctab(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_pasp(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_clap(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_colr(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_gama(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_fiel(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_clli(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_mdcv(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_u32_box(velmor_bs_t *bs, isom_box_t *box); // 'frma', 'cspc', 'tims', 'tsro', 'mp4a'
int32_t isom_write_sgbt(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_stsl(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_btrt(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_tssy(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_enda(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_chan(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_visual_entry(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_audio_entry(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_hint_entry(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_qt_text_entry(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_tx3g_entry(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_ftab(velmor_bs_t *bs, isom_box_t *box);

// Sample tables (sample_table.cpp).
int32_t isom_write_stts(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_ctts(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_cslg(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_stsz(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_stz2(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_stss(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_stps(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_sdtp(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_stsc(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_stco(velmor_bs_t *bs, isom_box_t *box); // 'stco', 'co64'
int32_t isom_write_sgpd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_sbgp(velmor_bs_t *bs, isom_box_t *box);

// User data, metadata and hint information (user_data.cpp).
int32_t isom_write_chpl(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_mean(velmor_bs_t *bs, isom_box_t *box); // 'mean', 'name'
int32_t isom_write_data(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_cprt(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_rtp(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_sdp(velmor_bs_t *bs, isom_box_t *box);
// The fields after the header of the known boxes that have no writer of their own ('srat',
// 'keys', 'WLOC', 'LOOP', 'SelO', 'AllF', the 'mean', 'name' and 'data' of items under a
// QuickTime 'ilst'), so that they are written back as read; false for any other box.
bool isom_write_other_known_fields(velmor_bs_t *bs, isom_box_t *box);

// Fragments, fragment random access and file-level boxes (fragment.cpp).
void isom_write_sample_flags(velmor_bs_t *bs, const isom_sample_flags_t *flags);
int32_t isom_write_mehd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_trex(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_mfhd(velmor_bs_t *bs, isom_box_t *box); // 'mfhd', 'mfro'
int32_t isom_write_tfhd(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_tfdt(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_trun(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_tfra(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_mfra(velmor_bs_t *bs, isom_box_t *box);
int32_t isom_write_ftyp(velmor_bs_t *bs, isom_box_t *box); // 'ftyp', 'styp'
int32_t isom_write_sidx(velmor_bs_t *bs, isom_box_t *box);

// Media data in its pooled, placeholder and completion passes (media_data.cpp).
int32_t write_media_data_box(velmor_bs_t *bs, isom_box_t *box);

// The tree driver (tree.cpp). Boxes without a writer are skipped with everything
// under them, and so is a box whose writer writes nothing. Media data ('mdat') are not part of
// a tree write: they are written through write_media_data_box's passes.

// Sets the `size` of the box and of every box under it to what their writers will write, the
// header in its 64-bit form where a size exceeds 32 bits. The box's total size, or a writer's
// negative result.
int64_t isom_measure_box(isom_box_t *box);

// Measures the box, then writes it and everything under it in pre-order and flushes the
// stream. 0; a writer's negative result; -1 when the stream failed or when a box wrote other
// than its measured size (nothing is then trusted to be complete).
int isom_write_box(velmor_bs_t *bs, isom_box_t *box);
