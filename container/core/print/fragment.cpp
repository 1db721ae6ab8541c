// Printers of the movie-fragment boxes, their random-access index, and the free-space and
// media-data boxes.
#include "container/core/print/printers.h"

namespace {

// One word per set flag, in the order of the table, at `level`.
struct flag_word_t {
    // Mask tested against the box's flags. Each entry in the two tables below holds a single bit.
    uint32_t flag;
    // Text printed for the bit, without a line end; print_flag_words adds that.
    const char *word;
};

// Takes the table by reference so that N is deduced from its length; a plain pointer parameter
// would lose the length and the range-for below would not compile.
template <size_t N>
void print_flag_words(FILE *fp, int level, uint32_t flags, const flag_word_t (&words)[N])
{
    // Each bit is tested on its own, so several words can appear. With tf_flag_words, flags
    // 0x020020 print "default-sample-flags-present" and then "default-base-is-moof". A set bit
    // without a table entry prints nothing.
    for (const flag_word_t &w : words)
        if (flags & w.flag)
            velmor_print_indented(fp, level, "%s\n", w.word);
}

// Words for the flags of isom_print_tfhd. The masks must agree with the literals that function
// tests before printing the optional fields, since the two are not linked in code. The last entry,
// 0x020000, has no field of its own and shows up as a word alone.
const flag_word_t tf_flag_words[] = {
    {0x000001, "base-data-offset-present"},
    {0x000002, "sample-description-index-present"},
    {0x000008, "default-sample-duration-present"},
    {0x000010, "default-sample-size-present"},
    {0x000020, "default-sample-flags-present"},
    {0x020000, "default-base-is-moof"},
};

// Words for the flags of isom_print_trun. The first two bits announce fields of the run as a
// whole; the four from 0x000100 up announce columns present in each row.
const flag_word_t tr_flag_words[] = {
    {0x000001, "data-offset-present"},
    {0x000004, "first-sample-flags-present"},
    {0x000100, "sample-duration-present"},
    {0x000200, "sample-size-present"},
    {0x000400, "sample-flags-present"},
    {0x000800, "sample-composition-time-offsets-present"},
};

} // namespace

// Prints a header and no fields, passing on the helper's result. The boxes nested in it have their
// own printers, such as isom_print_mehd and isom_print_trex.
int isom_print_mvex(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "Movie Extends Box");
}

// The duration is counted in the movie's timescale, which is held in another box, so the movie
// header has to be looked up through the file.
int isom_print_mehd(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    uint64_t duration = static_cast<isom_mehd_t *>(box)->fragment_duration;
    isom_print_fullbox_header(fp, level, box, "Movie Extends Header Box");
    // Without a movie header there is no timescale to convert with, so the raw tick count is
    // printed instead of failing.
    if (const isom_mvhd_t *mvhd = isom_print_movie_header(file))
        print_duration(fp, level + 1, "fragment_duration", duration, mvhd->timescale);
    else
        velmor_print_indented(fp, level + 1, "duration = %llu\n", (unsigned long long)duration);
    return 0;
}

// Prints its fields unconditionally, unlike isom_print_tfhd, where flags decide which of the
// similar defaults exist.
int isom_print_trex(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_trex_t *trex = static_cast<isom_trex_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Track Extends Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "track_ID = %u\n", trex->track_ID);
    velmor_print_indented(fp, inner, "default_sample_description_index = %u\n",
                          trex->default_sample_description_index);
    velmor_print_indented(fp, inner, "default_sample_duration = %u\n",
                          trex->default_sample_duration);
    velmor_print_indented(fp, inner, "default_sample_size = %u\n", trex->default_sample_size);
    print_sample_flags(fp, inner, "default_sample_flags", &trex->default_sample_flags);
    return 0;
}

int isom_print_moof(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "Movie Fragment Box");
}

// A full box with one fixed field, so no flag or list has to be checked.
int isom_print_mfhd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Movie Fragment Header Box");
    velmor_print_indented(fp, level + 1, "sequence_number = %u\n",
                          static_cast<isom_mfhd_t *>(box)->sequence_number);
    return 0;
}

int isom_print_traf(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "Track Fragment Box");
}

// Prints the flag words, the track ID, and then just those optional fields whose bit is set. Flags
// 0x000028, for example, give default_sample_duration and default_sample_flags and leave out the
// other three.
int isom_print_tfhd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_tfhd_t *tfhd = static_cast<isom_tfhd_t *>(box);
    uint32_t flags = box->flags;
    isom_print_fullbox_header(fp, level, box, "Track Fragment Header Box");
    // The words go one level deeper than the fields, which sets them apart as details of the
    // header line above.
    print_flag_words(fp, level + 2, flags, tf_flag_words);
    int inner = level + 1;
    velmor_print_indented(fp, inner, "track_ID = %u\n", tfhd->track_ID);
    // A clear bit means the field is absent from the box, so its member is not shown as though it
    // had been stored there. The tests below follow the same rule.
    if (flags & 0x000001)
        velmor_print_indented(fp, inner, "base_data_offset = %llu\n",
                              (unsigned long long)tfhd->base_data_offset);
    if (flags & 0x000002)
        velmor_print_indented(fp, inner, "sample_description_index = %u\n",
                              tfhd->sample_description_index);
    if (flags & 0x000008)
        velmor_print_indented(fp, inner, "default_sample_duration = %u\n",
                              tfhd->default_sample_duration);
    if (flags & 0x000010)
        velmor_print_indented(fp, inner, "default_sample_size = %u\n", tfhd->default_sample_size);
    if (flags & 0x000020)
        print_sample_flags(fp, inner, "default_sample_flags", &tfhd->default_sample_flags);
    return 0;
}

// The decode time is printed as a raw tick count, with no conversion to seconds. The cast matches
// %llu on platforms where uint64_t is a different type from unsigned long long.
int isom_print_tfdt(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Track Fragment Base Media Decode Time Box");
    velmor_print_indented(fp, level + 1, "baseMediaDecodeTime = %llu\n",
                          (unsigned long long)static_cast<isom_tfdt_t *>(box)->baseMediaDecodeTime);
    return 0;
}

// Prints the run's own fields first and then one block per row. The same flags apply to all rows:
// with 0x000300, each block shows a duration and a size and nothing else.
int isom_print_trun(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_trun_t *trun = static_cast<isom_trun_t *>(box);
    uint32_t flags = box->flags;
    isom_print_fullbox_header(fp, level, box, "Track Fragment Run Box");
    print_flag_words(fp, level + 2, flags, tr_flag_words);
    int inner = level + 1;
    // This is the stored count, not the number of rows in the list, so it is printed even when
    // there are no rows.
    velmor_print_indented(fp, inner, "sample_count = %u\n", trun->sample_count);
    if (flags & 0x000001)
        velmor_print_indented(fp, inner, "data_offset = %d\n", trun->data_offset);
    if (flags & 0x000004)
        print_sample_flags(fp, inner, "first_sample_flags", &trun->first_sample_flags);
    // A run without a row list is valid input: the samples then carry no values of their own, and
    // the fields above are the complete output.
    if (!trun->optional_rows)
        return 0;
    uint32_t i = 0;
    // The index advances in the loop header, so a row skipped for having no data still uses up its
    // number. If the second of three rows is empty, the output shows sample[0] and sample[2].
    for (velmor_entry_t *e = trun->optional_rows->head; e; e = e->next, i++) {
        const isom_trun_row_t *row = (const isom_trun_row_t *)e->data;
        if (!row)
            continue;
        velmor_print_indented(fp, inner, "sample[%u]\n", i);
        if (flags & 0x000100)
            velmor_print_indented(fp, inner + 1, "sample_duration = %u\n", row->sample_duration);
        if (flags & 0x000200)
            velmor_print_indented(fp, inner + 1, "sample_size = %u\n", row->sample_size);
        if (flags & 0x000400)
            print_sample_flags(fp, inner + 1, "sample_flags", &row->sample_flags);
        if (flags & 0x000800) {
            // The box version decides the sign of the offset, though the row holds the same 32
            // bits either way. Stored bits 0xFFFFFFFE print as -2 in version 1 and as 4294967294
            // in version 0.
            if (box->version >= 1)
                velmor_print_indented(fp, inner + 1, "sample_composition_time_offset = %d\n",
                                      (int32_t)row->sample_composition_time_offset);
            else
                velmor_print_indented(fp, inner + 1, "sample_composition_time_offset = %u\n",
                                      row->sample_composition_time_offset);
        }
    }
    return 0;
}

int isom_print_mfra(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "Movie Fragment Random Access Box");
}

// Prints the fixed fields and then the access points, each of which gives a time and the place of
// its sample: fragment offset, then traf, trun and sample numbers.
int isom_print_tfra(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_tfra_t *tfra = static_cast<isom_tfra_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Track Fragment Random Access Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "track_ID = %u\n", tfra->track_ID);
    velmor_print_indented(fp, inner, "reserved = 0x%08x\n", tfra->reserved);
    velmor_print_indented(fp, inner, "length_size_of_traf_num = %hhu\n",
                          tfra->length_size_of_traf_num);
    velmor_print_indented(fp, inner, "length_size_of_trun_num = %hhu\n",
                          tfra->length_size_of_trun_num);
    velmor_print_indented(fp, inner, "length_size_of_sample_num = %hhu\n",
                          tfra->length_size_of_sample_num);
    // Taken from the stored field rather than counted from the list, so the two can differ in a
    // damaged file.
    velmor_print_indented(fp, inner, "number_of_entry = %u\n", tfra->number_of_entry);
    // A missing list is not an error here; the fixed fields have already been printed.
    if (!tfra->list)
        return 0;
    uint32_t i = 0;
    // As in isom_print_trun, an entry without data is skipped but keeps its index, so the printed
    // numbers match positions in the list.
    for (velmor_entry_t *e = tfra->list->head; e; e = e->next, i++) {
        const isom_tfra_entry_t *entry = (const isom_tfra_entry_t *)e->data;
        if (!entry)
            continue;
        velmor_print_indented(fp, inner, "entry[%u]\n", i);
        velmor_print_indented(fp, inner + 1, "time = %llu\n", (unsigned long long)entry->time);
        velmor_print_indented(fp, inner + 1, "moof_offset = %llu\n",
                              (unsigned long long)entry->moof_offset);
        velmor_print_indented(fp, inner + 1, "traf_number = %u\n", entry->traf_number);
        velmor_print_indented(fp, inner + 1, "trun_number = %u\n", entry->trun_number);
        velmor_print_indented(fp, inner + 1, "sample_number = %u\n", entry->sample_number);
    }
    return 0;
}

int isom_print_mfro(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Movie Fragment Random Access Offset Box");
    // The member is called length but printed as size. It is a value stored in the box's body,
    // separate from the size in the box's own header.
    velmor_print_indented(fp, level + 1, "size = %u\n", static_cast<isom_mfro_t *>(box)->length);
    return 0;
}

// Only the header is printed; the padding bytes are not dumped.
int isom_print_free(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "Free Space Box");
}

// Only the header is printed. The payload is raw sample data, which can be very large and has no
// structure of its own to show.
int isom_print_mdat(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "Media Data Box");
}
