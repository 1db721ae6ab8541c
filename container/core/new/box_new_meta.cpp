// Constructors of the sample-group, metadata, user-data, movie-fragment and segment boxes.
#include "container/common/list.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_new_common.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"

using namespace isom_new_detail;

namespace {

// Reads the type without a null check, so callers first test the parent with
// VELMOR_IS_EXISTING_BOX. Only the ISO form matches.
bool is_iso_stbl(const isom_box_t *box)
{
    return isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_STBL);
}

bool is_iso_traf(const isom_box_t *box)
{
    return isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_TRAF);
}

// 'sgpd' and 'sbgp' under an 'stbl' or a 'traf': the entry list first, then the typed list.
template <typename T>
T *new_sample_group(isom_box_t *parent, const T &sentinel, const isom_type_tag_t &type,
                    uint64_t precedence, velmor_entry_list_t isom_stbl_t::*stbl_list,
                    velmor_entry_list_t isom_traf_t::*traf_list)
{
    // This test comes first because the type checks below read through the pointer.
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(sentinel);
    velmor_entry_list_t *list;
    // The type check is what makes the cast valid: each member pointer has a meaning only in its
    // own struct. Any parent other than these two gets the sentinel before anything is allocated.
    if (is_iso_stbl(parent))
        list = &(static_cast<isom_stbl_t *>(parent)->*stbl_list);
    else if (is_iso_traf(parent))
        list = &(static_cast<isom_traf_t *>(parent)->*traf_list);
    else
        return none(sentinel);
    // Two lists are in play: the box's own entry list, made here with velmor_release as its
    // eliminator, and the parent's typed list in `list`, which the box joins next.
    T *box = make_box_with_list(parent, sentinel, type, precedence, isom_destroy_sample_group_box,
                                velmor_release);
    // No cleanup is needed on either failure: make_box_with_list leaves nothing behind, and
    // record_in_list has already removed the box when its append fails.
    if (!box || !record_in_list(parent, *list, box))
        return none(sentinel);
    return box;
}

} // namespace

// Chooses the slot by the parent's type, then makes the box together with its entry list, so a box
// without a list is never recorded.
isom_sdtp_t *isom_new_sdtp(isom_box_t *parent)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(isom_sdtp_sentinel);
    // Points at the parent's own member rather than a copy, because record_in_slot derives
    // offset_in_parent from the slot's address.
    isom_sdtp_t **slot;
    if (is_iso_stbl(parent))
        slot = &static_cast<isom_stbl_t *>(parent)->sdtp;
    else if (is_iso_traf(parent))
        slot = &static_cast<isom_traf_t *>(parent)->sdtp;
    else
        return none(isom_sdtp_sentinel);
    isom_sdtp_t *sdtp = make_box_with_list(parent, isom_sdtp_sentinel, VELMOR_BOX_TYPE_ISO_SDTP,
                                           below_default(12), isom_destroy_sdtp, velmor_release);
    if (!sdtp)
        return none(isom_sdtp_sentinel);
    record_in_slot(parent, *slot, sdtp);
    return sdtp;
}

// Its precedence is 20 steps below the default against 22 for 'sbgp', so the group descriptions
// rank above the mappings that refer to them.
isom_sgpd_t *isom_new_sgpd(isom_box_t *parent)
{
    return new_sample_group(parent, isom_sgpd_sentinel, VELMOR_BOX_TYPE_ISO_SGPD,
                            below_default(20), &isom_stbl_t::sgpd_list, &isom_traf_t::sgpd_list);
}

isom_sbgp_t *isom_new_sbgp(isom_box_t *parent)
{
    return new_sample_group(parent, isom_sbgp_sentinel, VELMOR_BOX_TYPE_ISO_SBGP,
                            below_default(22), &isom_stbl_t::sbgp_list, &isom_traf_t::sbgp_list);
}

// The item's type is built from `fourcc` at run time. Nothing looks for an existing item of that
// code, so two calls with the same code append two items.
isom_metaitem_t *isom_new_ilst_item(isom_ilst_t *ilst, uint32_t fourcc)
{
    return new_in_list(ilst, &isom_ilst_t::item_list, isom_metaitem_sentinel,
                       isom_iso_type(fourcc), VELMOR_PRECEDENCE_DEFAULT,
                       isom_unlink_from_parent_list);
}

// 'mean', 'name' and 'data' sit 0, 1 and 2 steps below the default precedence, which fixes their
// relative rank whatever order they are created in.
isom_mean_t *isom_new_mean(isom_metaitem_t *item)
{
    return new_in_slot(item, &isom_metaitem_t::mean, isom_mean_sentinel, VELMOR_BOX_TYPE_ISO_MEAN,
                       VELMOR_PRECEDENCE_DEFAULT, isom_destroy_buffer_box);
}

isom_name_t *isom_new_name(isom_metaitem_t *item)
{
    return new_in_slot(item, &isom_metaitem_t::name, isom_name_sentinel, VELMOR_BOX_TYPE_ISO_NAME,
                       below_default(1), isom_destroy_buffer_box);
}

isom_data_t *isom_new_data(isom_metaitem_t *item)
{
    return new_in_slot(item, &isom_metaitem_t::data, isom_data_sentinel, VELMOR_BOX_TYPE_ISO_DATA,
                       below_default(2), isom_destroy_buffer_box);
}

// The parameter type stands in for a check of the parent's type; new_in_slot itself tests only
// that the parent exists.
isom_ilst_t *isom_new_ilst(isom_meta_t *meta)
{
    return new_in_slot(meta, &isom_meta_t::ilst, isom_ilst_sentinel, VELMOR_BOX_TYPE_ISO_ILST,
                       below_default(2), isom_release_parent_slot);
}

isom_meta_t *isom_new_meta(isom_box_t *parent)
{
    // The parent decides the slot; any parent but these gets the sentinel without a box.
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(isom_meta_sentinel);
    isom_meta_t **slot;
    // The file record is recognised by being its own `file`, not by a box type, so it is tested
    // apart from the three typed parents.
    if (parent->file == parent)
        slot = &static_cast<velmor_file_t *>(parent)->meta;
    else if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MOOV))
        slot = &static_cast<isom_moov_t *>(parent)->meta;
    else if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_TRAK))
        slot = &static_cast<isom_trak_t *>(parent)->meta;
    else if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_UDTA))
        slot = &static_cast<isom_udta_t *>(parent)->meta;
    else
        return none(isom_meta_sentinel);
    // Made only after a slot was found, so an unsuitable parent never gains a stray child.
    isom_meta_t *meta = make_box(parent, isom_meta_sentinel, VELMOR_BOX_TYPE_ISO_META,
                                 below_default(7), isom_release_parent_slot);
    if (!meta)
        return none(isom_meta_sentinel);
    // If the slot already holds a live 'meta', that one stays there and the new box has no
    // offset_in_parent.
    record_in_slot(parent, *slot, meta);
    return meta;
}

// Appended to a list, so one 'udta' can hold several of these boxes.
isom_cprt_t *isom_new_cprt(isom_udta_t *udta)
{
    return new_in_list(udta, &isom_udta_t::cprt_list, isom_cprt_sentinel,
                       VELMOR_BOX_TYPE_ISO_CPRT, below_default(12), isom_destroy_cprt);
}

// Works like isom_new_meta, but the file record is not accepted as a parent.
isom_udta_t *isom_new_udta(isom_box_t *parent)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(isom_udta_sentinel);
    isom_udta_t **slot;
    if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MOOV))
        slot = &static_cast<isom_moov_t *>(parent)->udta;
    else if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_TRAK))
        slot = &static_cast<isom_trak_t *>(parent)->udta;
    else
        return none(isom_udta_sentinel);
    // Under a 'moov' or 'trak', 5 steps below the default ranks this box above a 'meta', which is
    // at 7.
    isom_udta_t *udta = make_box(parent, isom_udta_sentinel, VELMOR_BOX_TYPE_ISO_UDTA,
                                 below_default(5), isom_release_parent_slot);
    if (!udta)
        return none(isom_udta_sentinel);
    record_in_slot(parent, *slot, udta);
    return udta;
}

// At 8 steps below the default it ranks just under a 'meta' (7) in the same 'moov'.
isom_mvex_t *isom_new_mvex(isom_moov_t *moov)
{
    return new_in_slot(moov, &isom_moov_t::mvex, isom_mvex_sentinel, VELMOR_BOX_TYPE_ISO_MVEX,
                       below_default(8), isom_release_parent_slot);
}

isom_mehd_t *isom_new_mehd(isom_mvex_t *mvex)
{
    return new_in_slot(mvex, &isom_mvex_t::mehd, isom_mehd_sentinel, VELMOR_BOX_TYPE_ISO_MEHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

// Each call appends another box to the list; no track number is set or compared here.
isom_trex_t *isom_new_trex(isom_mvex_t *mvex)
{
    return new_in_list(mvex, &isom_mvex_t::trex_list, isom_trex_sentinel,
                       VELMOR_BOX_TYPE_ISO_TREX, VELMOR_PRECEDENCE_DEFAULT,
                       isom_unlink_from_parent_list);
}

// The file record is itself the parent box, so fragments land both in its `children` and in
// moof_list, in the order they are made.
isom_moof_t *isom_new_moof(velmor_file_t *file)
{
    return new_in_list(file, &velmor_file_t::moof_list, isom_moof_sentinel,
                       VELMOR_BOX_TYPE_ISO_MOOF, VELMOR_PRECEDENCE_DEFAULT,
                       isom_unlink_from_parent_list);
}

isom_mfhd_t *isom_new_mfhd(isom_moof_t *moof)
{
    return new_in_slot(moof, &isom_moof_t::mfhd, isom_mfhd_sentinel, VELMOR_BOX_TYPE_ISO_MFHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

// The new box holds only its sentinel's defaults; its 'tfhd', 'tfdt' and 'trun' children are made
// by separate calls with it as the parent.
isom_traf_t *isom_new_traf(isom_moof_t *moof)
{
    return new_in_list(moof, &isom_moof_t::traf_list, isom_traf_sentinel,
                       VELMOR_BOX_TYPE_ISO_TRAF, VELMOR_PRECEDENCE_DEFAULT,
                       isom_unlink_from_parent_list);
}

isom_tfhd_t *isom_new_tfhd(isom_traf_t *traf)
{
    return new_in_slot(traf, &isom_traf_t::tfhd, isom_tfhd_sentinel, VELMOR_BOX_TYPE_ISO_TFHD,
                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot);
}

// Its precedence constant differs from the one 'tfhd' uses, so the two keep a fixed rank even when
// this box is created first.
isom_tfdt_t *isom_new_tfdt(isom_traf_t *traf)
{
    return new_in_slot(traf, &isom_traf_t::tfdt, isom_tfdt_sentinel, VELMOR_BOX_TYPE_ISO_TFDT,
                       VELMOR_PRECEDENCE_AFTER_HEADER, isom_release_parent_slot);
}

// Unlike isom_new_sidx, this makes no entry list, so the box starts with whatever its sentinel
// holds there.
isom_trun_t *isom_new_trun(isom_traf_t *traf)
{
    return new_in_list(traf, &isom_traf_t::trun_list, isom_trun_sentinel,
                       VELMOR_BOX_TYPE_ISO_TRUN, VELMOR_PRECEDENCE_DEFAULT, isom_destroy_trun);
}

// A slot, not a list: the file record keeps one live 'mfra' as its own, and a second goes into
// `children` only.
isom_mfra_t *isom_new_mfra(velmor_file_t *file)
{
    return new_in_slot(file, &velmor_file_t::mfra, isom_mfra_sentinel, VELMOR_BOX_TYPE_ISO_MFRA,
                       VELMOR_PRECEDENCE_LAST, isom_release_parent_slot);
}

isom_tfra_t *isom_new_tfra(isom_mfra_t *mfra)
{
    return new_in_list(mfra, &isom_mfra_t::tfra_list, isom_tfra_sentinel,
                       VELMOR_BOX_TYPE_ISO_TFRA, VELMOR_PRECEDENCE_DEFAULT, isom_destroy_tfra);
}

// Shares the last-place precedence with 'mfra', but the two never compete, as this one ranks among
// the children of the 'mfra'.
isom_mfro_t *isom_new_mfro(isom_mfra_t *mfra)
{
    return new_in_slot(mfra, &isom_mfra_t::mfro, isom_mfro_sentinel, VELMOR_BOX_TYPE_ISO_MFRO,
                       VELMOR_PRECEDENCE_LAST, isom_release_parent_slot);
}

isom_styp_t *isom_new_styp(velmor_file_t *file)
{
    return new_in_list(file, &velmor_file_t::styp_list, isom_styp_sentinel,
                       VELMOR_BOX_TYPE_ISO_STYP, VELMOR_PRECEDENCE_FIRST, isom_destroy_cprt);
}

// The entry list exists before the box joins sidx_list. If that append fails, the box is removed
// along with its entry list and the sentinel is returned.
isom_sidx_t *isom_new_sidx(velmor_file_t *file)
{
    return new_in_list_with_list(file, &velmor_file_t::sidx_list, isom_sidx_sentinel,
                                 VELMOR_BOX_TYPE_ISO_SIDX, VELMOR_PRECEDENCE_SIDX,
                                 isom_destroy_sidx, velmor_release);
}
