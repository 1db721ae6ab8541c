// Printers of the sample tables inside 'stbl' and of the sample-group boxes, which also
// stand in track fragments.
#include "container/core/print/printers.h"

namespace {

// Calls `print(entry, index)` for every entry of the list that holds a record.
template <typename T, typename F> void for_each_entry(const velmor_entry_list_t *list, F print)
{
    // The index counts every list entry, including those skipped for having no record, so a
    // printed index is the position in the list. With three entries and no record in the middle
    // one, the callback sees 0 and 2. The cast is unchecked, so T must be the record type the list
    // was built with, and the list pointer must not be null.
    uint32_t i = 0;
    for (const velmor_entry_t *e = list->head; e; e = e->next, i++)
        if (e->data)
            print(*(const T *)e->data, i);
}

// Shared by the 'stss' and 'stps' printers, whose output differs only in the title passed as name.
// Both boxes are read through isom_entry_list_box_t, so a box handed in here must have its list
// where that type has it.
int print_sync_samples(FILE *fp, isom_box_t *box, int level, const char *name)
{
    const velmor_entry_list_t *list = static_cast<isom_entry_list_box_t *>(box)->list;
    // A null list fails before anything is written, so a failed call leaves no partial output. An
    // empty list is different: it prints the header and "entry_count = 0" and returns 0.
    if (!list)
        return -3;
    isom_print_fullbox_header(fp, level, box, name);
    // The count comes from the list's own field, while the loop below follows the links. Entries
    // without a record are counted here if the field includes them, yet they get no line.
    velmor_print_indented(fp, level + 1, "entry_count = %u\n", list->entry_count);
    // The index in brackets starts at 0 but sample numbers start at 1, so "sample_number[0] = 1"
    // says that the first sample is a sync sample.
    for_each_entry<isom_stss_entry_t>(list, [&](const isom_stss_entry_t &e, uint32_t i) {
        velmor_print_indented(fp, level + 1, "sample_number[%u] = %u\n", i, e.sample_number);
    });
    return 0;
}

// Takes the list rather than the box so that 'stsz' and 'stz2' can share it. Both callers test the
// list for null first, because the loop dereferences it at once. The level is used as given, so
// callers pass the already deepened one.
void print_entry_sizes(FILE *fp, int level, const velmor_entry_list_t *list)
{
    for_each_entry<isom_stsz_entry_t>(list, [&](const isom_stsz_entry_t &e, uint32_t i) {
        velmor_print_indented(fp, level, "entry_size[%u] = %u\n", i, e.entry_size);
    });
}

void print_dependency_words(FILE *fp, int level, const isom_sdtp_entry_t &e, bool avc_extensions)
{
    // Only when all four fields are zero does a single line stand for the entry. One nonzero field
    // is enough to go on to the detailed lines.
    if (!e.is_leading && !e.sample_depends_on && !e.sample_is_depended_on &&
        !e.sample_has_redundancy) {
        velmor_print_indented(fp, level, "no description\n");
        return;
    }
    // The same is_leading value is worded in two ways. With the AVC extensions, 1, 2 and 3 each
    // have their own words; without them only 1 has any. A value outside those gets no line here,
    // and the other three fields are still passed on below.
    if (avc_extensions) {
        if (e.is_leading == 1)
            velmor_print_indented(fp, level, "undecodable leading\n");
        else if (e.is_leading == 2)
            velmor_print_indented(fp, level, "non-leading\n");
        else if (e.is_leading == 3)
            velmor_print_indented(fp, level, "decodable leading\n");
    } else if (e.is_leading == 1) {
        velmor_print_indented(fp, level, "early display times allowed\n");
    }
    // is_leading is left out of this call because its wording depends on avc_extensions and has
    // been dealt with above.
    print_sample_dependency(fp, level, e.sample_depends_on, e.sample_is_depended_on,
                            e.sample_has_redundancy);
}

} // namespace

// Entries are printed as the stored runs and are not expanded per sample. An entry with
// sample_count = 30 and sample_delta = 1001 covers 30 consecutive samples lasting 30030 time units
// in all.
int isom_print_stts(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    const velmor_entry_list_t *list = static_cast<isom_stts_t *>(box)->list;
    if (!list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Decoding Time to Sample Box");
    velmor_print_indented(fp, level + 1, "entry_count = %u\n", list->entry_count);
    for_each_entry<isom_stts_entry_t>(list, [&](const isom_stts_entry_t &e, uint32_t i) {
        velmor_print_indented(fp, level + 1, "entry[%u]\n", i);
        velmor_print_indented(fp, level + 2, "sample_count = %u\n", e.sample_count);
        velmor_print_indented(fp, level + 2, "sample_delta = %u\n", e.sample_delta);
    });
    return 0;
}

int isom_print_ctts(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    const velmor_entry_list_t *list = static_cast<isom_ctts_t *>(box)->list;
    if (!list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Composition Time to Sample Box");
    velmor_print_indented(fp, level + 1, "entry_count = %u\n", list->entry_count);
    // The stored 32 bits are the same either way; this only decides how they are read. Offsets are
    // signed in a QuickTime-compatible file whatever the box version, and otherwise only in
    // version 1.
    bool is_signed = file->qt_compatible || box->version == 1;
    for_each_entry<isom_ctts_entry_t>(list, [&](const isom_ctts_entry_t &e, uint32_t i) {
        velmor_print_indented(fp, level + 1, "entry[%u]\n", i);
        velmor_print_indented(fp, level + 2, "sample_count = %u\n", e.sample_count);
        // The bits 0xFFFFFC18 print as 4294966296 when unsigned and as -1000 when signed. In the
        // signed case 0x80000000 is tested before the cast, since it marks a non-output sample and
        // would otherwise appear as the plain number -2147483648.
        if (!is_signed)
            velmor_print_indented(fp, level + 2, "sample_offset = %u\n", e.sample_offset);
        else if (e.sample_offset == 0x80000000)
            velmor_print_indented(fp, level + 2, "sample_offset = -2^31 (non-output sample)\n");
        else
            velmor_print_indented(fp, level + 2, "sample_offset = %d\n", (int32_t)e.sample_offset);
    });
    return 0;
}

int isom_print_cslg(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_cslg_t *cslg = static_cast<isom_cslg_t *>(box);
    // The flag changes the title and some labels only. The same five fields are printed in the
    // same order in both cases, and the two DecodeToDisplay labels are common to both.
    bool qt = file->qt_compatible;
    isom_print_fullbox_header(fp, level, box,
                              qt ? "Composition Shift Least Greatest Box" : "Composition to Decode Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, qt ? "compositionOffsetToDTDDeltaShift = %d\n"
                                        : "compositionToDTSShift = %d\n",
                          cslg->compositionToDTSShift);
    velmor_print_indented(fp, inner, "leastDecodeToDisplayDelta = %d\n",
                          cslg->leastDecodeToDisplayDelta);
    velmor_print_indented(fp, inner, "greatestDecodeToDisplayDelta = %d\n",
                          cslg->greatestDecodeToDisplayDelta);
    velmor_print_indented(fp, inner, qt ? "displayStartTime = %d\n" : "compositionStartTime = %d\n",
                          cslg->compositionStartTime);
    velmor_print_indented(fp, inner, qt ? "displayEndTime = %d\n" : "compositionEndTime = %d\n",
                          cslg->compositionEndTime);
    return 0;
}

int isom_print_stss(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_sync_samples(fp, box, level, "Sync Sample Box");
}

int isom_print_stps(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_sync_samples(fp, box, level, "Partial Sync Sample Box");
}

int isom_print_sdtp(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    const velmor_entry_list_t *list = static_cast<isom_sdtp_t *>(box)->list;
    if (!list)
        return -3;
    // No entry_count line follows, because the 'sdtp' box stores no count of its own: its entries
    // run in parallel with the samples counted by the sample size box.
    isom_print_fullbox_header(fp, level, box, "Independent and Disposable Samples Box");
    for_each_entry<isom_sdtp_entry_t>(list, [&](const isom_sdtp_entry_t &e, uint32_t i) {
        velmor_print_indented(fp, level + 1, "entry[%u]\n", i);
        print_dependency_words(fp, level + 2, e, file->avc_extensions);
    });
    return 0;
}

int isom_print_stsc(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    const velmor_entry_list_t *list = static_cast<isom_stsc_t *>(box)->list;
    if (!list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Sample To Chunk Box");
    velmor_print_indented(fp, level + 1, "entry_count = %u\n", list->entry_count);
    for_each_entry<isom_stsc_entry_t>(list, [&](const isom_stsc_entry_t &e, uint32_t i) {
        velmor_print_indented(fp, level + 1, "entry[%u]\n", i);
        // An entry holds from its first_chunk up to the chunk before the next entry's first_chunk.
        // Entries starting at chunks 1 and 5 mean that the first one describes chunks 1 to 4. The
        // runs are printed as stored, not expanded.
        velmor_print_indented(fp, level + 2, "first_chunk = %u\n", e.first_chunk);
        velmor_print_indented(fp, level + 2, "samples_per_chunk = %u\n", e.samples_per_chunk);
        velmor_print_indented(fp, level + 2, "sample_description_index = %u\n",
                              e.sample_description_index);
    });
    return 0;
}

int isom_print_stsz(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_stsz_t *stsz = static_cast<isom_stsz_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Sample Size Box");
    // A nonzero sample_size applies to every sample, so no table is needed. Zero means that the
    // sizes differ and are listed one by one.
    if (stsz->sample_size)
        velmor_print_indented(fp, level + 1, "sample_size = %u (constant)\n", stsz->sample_size);
    else
        velmor_print_indented(fp, level + 1, "sample_size = 0 (variable)\n");
    velmor_print_indented(fp, level + 1, "sample_count = %u\n", stsz->sample_count);
    // A missing list is not an error here, unlike in the printers that return -3: the header, size
    // and count are still printed and the result is 0.
    if (stsz->sample_size == 0 && stsz->list)
        print_entry_sizes(fp, level + 1, stsz->list);
    return 0;
}

int isom_print_stz2(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_stz2_t *stz2 = static_cast<isom_stz2_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Compact Sample Size Box");
    // The mask keeps the low 24 bits, which matches the six hex digits of the format.
    velmor_print_indented(fp, level + 1, "reserved = 0x%06x\n", stz2->reserved & 0xFFFFFF);
    velmor_print_indented(fp, level + 1, "field_size = %hhu\n", stz2->field_size);
    velmor_print_indented(fp, level + 1, "sample_count = %u\n", stz2->sample_count);
    // field_size is only reported and plays no part in reading the entries. They are already held
    // as isom_stsz_entry_t records, which is why the 'stsz' helper can print them.
    if (stz2->list)
        print_entry_sizes(fp, level + 1, stz2->list);
    return 0;
}

int isom_print_stco(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_stco_t *stco = static_cast<isom_stco_t *>(box);
    if (!stco->list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Chunk Offset Box");
    velmor_print_indented(fp, level + 1, "entry_count = %u\n", stco->list->entry_count);
    // 'co64' holds 64-bit entry records, 'stco' 32-bit ones; large_offsets follows the type.
    if (stco->large_offsets)
        for_each_entry<isom_co64_entry_t>(stco->list, [&](const isom_co64_entry_t &e, uint32_t i) {
            // The cast makes the argument match %llu on platforms where the 64-bit integer type is
            // a plain unsigned long.
            velmor_print_indented(fp, level + 1, "chunk_offset[%u] = %llu\n", i,
                                  (unsigned long long)e.chunk_offset);
        });
    else
        for_each_entry<isom_stco_entry_t>(stco->list, [&](const isom_stco_entry_t &e, uint32_t i) {
            velmor_print_indented(fp, level + 1, "chunk_offset[%u] = %u\n", i, e.chunk_offset);
        });
    return 0;
}

int isom_print_sgpd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_sgpd_t *sgpd = static_cast<isom_sgpd_t *>(box);
    if (!sgpd->list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Sample Group Description Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "grouping_type = %s\n", ISOM_4CC(sgpd->grouping_type));
    // The field after grouping_type depends on the version: version 1 has a default length,
    // version 2 and above a default group index, and version 0 neither.
    if (box->version == 1) {
        // The line is left open here; the fprintf below adds the remark and the newline without a
        // second indent.
        velmor_print_indented(fp, inner, "default_length = %u", sgpd->default_length);
        fprintf(fp, " %s\n", sgpd->default_length ? "(constant)" : "(variable)");
    } else if (box->version >= 2) {
        velmor_print_indented(fp, inner, "default_group_description_index = %u\n",
                              sgpd->default_group_description_index);
    }
    velmor_print_indented(fp, inner, "entry_count = %u\n", sgpd->list->entry_count);
    // Only in version 1 with a default_length of 0 does each description carry its own length.
    bool lengths = box->version == 1 && sgpd->default_length == 0;
    // The grouping type decides which record the entries hold, so each case must name the matching
    // type. 'roll' and 'prol' share one record. Any other type ends after entry_count and still
    // returns 0, as its records cannot be interpreted here.
    switch (sgpd->grouping_type) {
    case VELMOR_4CC('r', 'o', 'l', 'l'):
    case VELMOR_4CC('p', 'r', 'o', 'l'):
        for_each_entry<isom_roll_entry_t>(sgpd->list, [&](const isom_roll_entry_t &e, uint32_t i) {
            if (lengths)
                velmor_print_indented(fp, inner, "description_length[%u] = %u\n", i,
                                      e.description_length);
            else
                velmor_print_indented(fp, inner, "roll_distance[%u] = %hd\n", i, e.roll_distance);
        });
        break;
    case VELMOR_4CC('r', 'a', 'p', ' '):
        for_each_entry<isom_rap_entry_t>(sgpd->list, [&](const isom_rap_entry_t &e, uint32_t i) {
            if (lengths) {
                velmor_print_indented(fp, inner, "description_length[%u] = %u\n", i,
                                      e.description_length);
                // This leaves the lambda only, so the loop goes on with the next entry.
                return;
            }
            velmor_print_indented(fp, inner, "entry[%u]\n", i);
            velmor_print_indented(fp, inner + 1, "num_leading_samples_known = %hhu\n",
                                  e.num_leading_samples_known);
            velmor_print_indented(fp, inner + 1, "num_leading_samples = %hhu\n",
                                  e.num_leading_samples);
        });
        break;
    default:
        break;
    }
    return 0;
}

int isom_print_sbgp(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_sbgp_t *sbgp = static_cast<isom_sbgp_t *>(box);
    if (!sbgp->list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Sample to Group Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "grouping_type = %s\n", ISOM_4CC(sbgp->grouping_type));
    if (box->version == 1)
        velmor_print_indented(fp, inner, "grouping_type_parameter = %s\n",
                              ISOM_4CC(sbgp->grouping_type_parameter));
    velmor_print_indented(fp, inner, "entry_count = %u\n", sbgp->list->entry_count);
    // Looked up once, since the parent is the same for every entry. Inside a 'traf' an index above
    // 0xFFFF refers to a group description in the fragment itself rather than in the sample table.
    bool in_fragment = isom_print_has_type(box->parent, VELMOR_BOX_TYPE_ISO_TRAF);
    for_each_entry<isom_group_assignment_entry_t>(
        sbgp->list, [&](const isom_group_assignment_entry_t &e, uint32_t i) {
            velmor_print_indented(fp, inner, "entry[%u]\n", i);
            velmor_print_indented(fp, inner + 1, "sample_count = %u\n", e.sample_count);
            velmor_print_indented(fp, inner + 1, "group_description_index = %u",
                                  e.group_description_index);
            // The fragment-local number is what remains after subtracting 0x10000: index 65537
            // (0x10001) is printed with the remark that it is group 1 of the fragment.
            if (in_fragment && e.group_description_index > 0xFFFF)
                fprintf(fp, " (i.e. %u for this fragment-local group)",
                        e.group_description_index - 0x10000);
            // Both outcomes end the line opened above. Index 0 means that the run of samples
            // belongs to no group of this type.
            fprintf(fp, e.group_description_index ? "\n" : " (not in this grouping type)\n");
        });
    return 0;
}
