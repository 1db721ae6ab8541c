// Writers of the sample tables: times, composition offsets, sync and dependency tables,
// chunks, sizes, chunk offsets and sample groups.
#include <cassert>

#include "container/core/box/box_types.h"
#include "container/core/write/write.h"
#include "container/core/write/write_common.h"

namespace {

// Writes each entry of the list with `put`; -1 at an entry without data.
template <typename Entry, typename Put>
int32_t write_entries(const velmor_entry_list_t *list, Put put)
{
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        // The entries before the gap have already been written when this returns, so a caller that
        // sees -1 must treat the output as incomplete.
        if (!e->data)
            return -1;
        // The data pointer carries no type, so nothing checks that Entry is what the list really
        // holds. Each caller has to name the entry type of its own table.
        put(*(const Entry *)e->data);
    }
    return 0;
}

// Header, entry count and the entries, for the boxes whose count is the list's.
template <typename Entry, typename Put>
int32_t write_counted_table(velmor_bs_t *bs, isom_entry_list_box_t *box, Put put)
{
    isom_write_box_header(bs, box);
    // The count comes from the list's counter, while the entries come from following its links.
    // The two must agree, or a reader would look for the wrong number of entries.
    velmor_bs_write_be32(bs, box->list->entry_count);
    // The entry type is spelled out because it cannot be deduced from the arguments; the type of
    // the callable can.
    return write_entries<Entry>(box->list, put);
}

} // namespace

// Writes the decoding times as runs: 100 samples that each last 1001 units take a single entry of
// 100 and 1001. The list must exist, though it may be empty, which gives a count of 0 and no
// entries.
int32_t isom_write_stts(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stts_t *stts = static_cast<isom_stts_t *>(box);
    assert(stts->list && "stts->list");
    return write_counted_table<isom_stts_entry_t>(bs, stts, [bs](const isom_stts_entry_t &e) {
        velmor_bs_write_be32(bs, e.sample_count);
        velmor_bs_write_be32(bs, e.sample_delta);
    });
}

// Uses the same run form as the decoding times, with an offset in place of the duration: three
// samples with offset 2 make one entry of 3 and 2.
int32_t isom_write_ctts(velmor_bs_t *bs, isom_box_t *box)
{
    isom_ctts_t *ctts = static_cast<isom_ctts_t *>(box);
    assert(ctts->list && "ctts->list");
    return write_counted_table<isom_ctts_entry_t>(bs, ctts, [bs](const isom_ctts_entry_t &e) {
        velmor_bs_write_be32(bs, e.sample_count);
        velmor_bs_write_be32(bs, e.sample_offset);
    });
}

int32_t isom_write_cslg(velmor_bs_t *bs, isom_box_t *box)
{
    isom_cslg_t *cslg = static_cast<isom_cslg_t *>(box);
    isom_write_box_header(bs, cslg);
    // All five values are signed and are written as their 32-bit patterns, so a shift of -1024
    // becomes 0xFFFFFC00.
    velmor_bs_write_be32(bs, (uint32_t)cslg->compositionToDTSShift);
    velmor_bs_write_be32(bs, (uint32_t)cslg->leastDecodeToDisplayDelta);
    velmor_bs_write_be32(bs, (uint32_t)cslg->greatestDecodeToDisplayDelta);
    velmor_bs_write_be32(bs, (uint32_t)cslg->compositionStartTime);
    velmor_bs_write_be32(bs, (uint32_t)cslg->compositionEndTime);
    return 0;
}

int32_t isom_write_stsz(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stsz_t *stsz = static_cast<isom_stsz_t *>(box);
    isom_write_box_header(bs, stsz);
    velmor_bs_write_be32(bs, stsz->sample_size);
    velmor_bs_write_be32(bs, stsz->sample_count);
    // A nonzero sample size applies to all samples and replaces the table, so the box ends after
    // the count. With 0 the sizes differ and follow one by one. The count comes from its own
    // field, not from the list, since it is needed in both forms.
    if (stsz->sample_size != 0 || !stsz->list)
        return 0;
    return write_entries<isom_stsz_entry_t>(stsz->list, [bs](const isom_stsz_entry_t &e) { velmor_bs_write_be32(bs, e.entry_size); });
}

int32_t isom_write_stz2(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stz2_t *stz2 = static_cast<isom_stz2_t *>(box);
    isom_write_box_header(bs, stz2);
    // One word holds 24 reserved bits and, in the low byte, the width of an entry in bits.
    // Reserved 0 with a width of 4 gives 0x00000004.
    velmor_bs_write_be32(bs, (uint64_t)(stz2->reserved & 0xFFFFFF) << 8 | stz2->field_size);
    velmor_bs_write_be32(bs, stz2->sample_count);
    if (!stz2->list)
        return 0;
    // The width chosen here must be the one written above, as a reader unpacks the entries by it.
    switch (stz2->field_size) {
    case 16:
        return write_entries<isom_stsz_entry_t>(stz2->list, [bs](const isom_stsz_entry_t &e) {
            // The size must fit the width of the field, because the cast below keeps only the low
            // bits.
            assert(e.entry_size <= 0xffff && "data->entry_size <= 0xffff");
            velmor_bs_write_be16(bs, (uint16_t)e.entry_size);
        });
    case 8:
        return write_entries<isom_stsz_entry_t>(stz2->list, [bs](const isom_stsz_entry_t &e) {
            assert(e.entry_size <= 0xff && "data->entry_size <= 0xff");
            velmor_bs_write_u8(bs, (uint8_t)e.entry_size);
        });
    case 4:
        // Takes two entries per step, as each byte holds two sizes. The step checks the next link
        // first, so an odd number of entries ends the loop cleanly instead of following a null
        // pointer.
        for (velmor_entry_t *e = stz2->list->head; e; e = e->next ? e->next->next : nullptr) {
            const isom_stsz_entry_t *data_o = (const isom_stsz_entry_t *)e->data;
            // Stands in for the missing partner of the last entry when the number is odd.
            const isom_stsz_entry_t zero = {0};
            const isom_stsz_entry_t *data_e =
                e->next ? (const isom_stsz_entry_t *)e->next->data : &zero;
            if (!data_o || !data_e)
                return -1;
            assert(data_o->entry_size <= 0xf && data_e->entry_size <= 0xf &&
                   "data_o->entry_size <= 0xf && data_e->entry_size <= 0xf");
            // The earlier sample goes into the high half. Sizes 3, 10 and 5 give the bytes 0x3A
            // and 0x50, the last half byte being padding.
            velmor_bs_write_u8(bs, (uint8_t)(data_o->entry_size << 4 | data_e->entry_size));
        }
        return 0;
    default:
        // An unsupported width is noticed only here, after the header, the width and the count
        // have been written.
        return -1;
    }
}

int32_t isom_write_stss(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stss_t *stss = static_cast<isom_stss_t *>(box);
    assert(stss->list && "stss->list");
    // Lists the numbers of the sync samples. An empty list still produces a box with a count of 0,
    // which differs in meaning from having no box: it says that no sample is a sync sample.
    return write_counted_table<isom_stss_entry_t>(
        bs, stss, [bs](const isom_stss_entry_t &e) { velmor_bs_write_be32(bs, e.sample_number); });
}

int32_t isom_write_stps(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stps_t *stps = static_cast<isom_stps_t *>(box);
    assert(stps->list && "stps->list");
    // The partial sync table reuses the entry type of the sync table, so its list must be filled
    // with entries of that type.
    return write_counted_table<isom_stss_entry_t>(
        bs, stps, [bs](const isom_stss_entry_t &e) { velmor_bs_write_be32(bs, e.sample_number); });
}

int32_t isom_write_sdtp(velmor_bs_t *bs, isom_box_t *box)
{
    isom_sdtp_t *sdtp = static_cast<isom_sdtp_t *>(box);
    assert(sdtp->list && "sdtp->list");
    // No count follows the header: the table has one byte per sample, and its length is known from
    // the sample count in the size table. The list must therefore have one entry for each sample.
    isom_write_box_header(bs, sdtp);
    return write_entries<isom_sdtp_entry_t>(sdtp->list, [bs](const isom_sdtp_entry_t &e) {
        // Packs four two-bit values into one byte, the first in the top bits. Values 0, 2, 1 and 2
        // give 0x26. The masks keep a larger value from reaching into the neighboring bits.
        velmor_bs_write_u8(bs, (uint8_t)((e.is_leading & 3) << 6 | (e.sample_depends_on & 3) << 4 |
                                         (e.sample_is_depended_on & 3) << 2 |
                                         (e.sample_has_redundancy & 3)));
    });
}

int32_t isom_write_stsc(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stsc_t *stsc = static_cast<isom_stsc_t *>(box);
    assert(stsc->list && "stsc->list");
    // An entry holds until the first chunk of the next one. With entries starting at chunks 1 and
    // 5, the first describes chunks 1 to 4, so the list has to be in ascending chunk order.
    return write_counted_table<isom_stsc_entry_t>(bs, stsc, [bs](const isom_stsc_entry_t &e) {
        velmor_bs_write_be32(bs, e.first_chunk);
        velmor_bs_write_be32(bs, e.samples_per_chunk);
        velmor_bs_write_be32(bs, e.sample_description_index);
    });
}

int32_t isom_write_stco(velmor_bs_t *bs, isom_box_t *box)
{
    isom_stco_t *stco = static_cast<isom_stco_t *>(box);
    // The flag decides both the width of the offsets and the type the list entries are read as. It
    // must match how the list was filled, since the entries themselves carry no mark of their
    // kind.
    if (stco->large_offsets) {
        assert(stco->list && "co64->list");
        return write_counted_table<isom_co64_entry_t>(bs, stco, [bs](const isom_co64_entry_t &e) {
            velmor_bs_write_be64(bs, e.chunk_offset);
        });
    }
    assert(stco->list && "stco->list");
    return write_counted_table<isom_stco_entry_t>(
        bs, stco, [bs](const isom_stco_entry_t &e) { velmor_bs_write_be32(bs, e.chunk_offset); });
}

int32_t isom_write_sgpd(velmor_bs_t *bs, isom_box_t *box)
{
    isom_sgpd_t *sgpd = static_cast<isom_sgpd_t *>(box);
    assert(sgpd->list && "sgpd->list");
    isom_write_box_header(bs, sgpd);
    velmor_bs_write_be32(bs, sgpd->grouping_type);
    // The field between grouping type and count depends on the version: a default length in
    // version 1, a default description index from version 2 on, and nothing in version 0.
    if (sgpd->version == 1)
        velmor_bs_write_be32(bs, sgpd->default_length);
    else if (sgpd->version >= 2)
        velmor_bs_write_be32(bs, sgpd->default_group_description_index);
    velmor_bs_write_be32(bs, sgpd->list->entry_count);
    switch (sgpd->grouping_type) {
    case VELMOR_4CC('r', 'o', 'l', 'l'):
    case VELMOR_4CC('p', 'r', 'o', 'l'):
        // Both roll groupings share this entry layout. The distance is signed, so -1 is written as
        // 0xFFFF.
        return write_entries<isom_roll_entry_t>(sgpd->list, [bs](const isom_roll_entry_t &e) {
            velmor_bs_write_be16(bs, (uint16_t)e.roll_distance);
        });
    case VELMOR_4CC('r', 'a', 'p', ' '):
        return write_entries<isom_rap_entry_t>(sgpd->list, [bs](const isom_rap_entry_t &e) {
            // The top bit tells whether the number of leading samples is known and the lower seven
            // hold that number: known with 2 leading samples gives 0x82. Numbers above 127 lose
            // their upper bits to the mask.
            velmor_bs_write_u8(bs, (uint8_t)((e.num_leading_samples_known & 1) << 7 |
                                             (e.num_leading_samples & 0x7F)));
        });
    default:
        return 0;
    }
}

int32_t isom_write_sbgp(velmor_bs_t *bs, isom_box_t *box)
{
    isom_sbgp_t *sbgp = static_cast<isom_sbgp_t *>(box);
    assert(sbgp->list && "sbgp->list");
    isom_write_box_header(bs, sbgp);
    velmor_bs_write_be32(bs, sbgp->grouping_type);
    // The parameter exists only in version 1 and must come before the count, so the version in the
    // box decides where a reader finds the entries.
    if (sbgp->version == 1)
        velmor_bs_write_be32(bs, sbgp->grouping_type_parameter);
    velmor_bs_write_be32(bs, sbgp->list->entry_count);
    // Assigns runs of consecutive samples to groups: entries of 10 and 1, then 5 and 2, put the
    // first ten samples in group 1 and the next five in group 2. The index refers to the
    // descriptions written by isom_write_sgpd for the same grouping type.
    return write_entries<isom_group_assignment_entry_t>(sbgp->list, [bs](const isom_group_assignment_entry_t &e) {
            velmor_bs_write_be32(bs, e.sample_count);
            velmor_bs_write_be32(bs, e.group_description_index);
        });
}
