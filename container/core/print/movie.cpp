// Printers of the file-level boxes, the movie and track boxes, the media header and handler,
// the media information headers, the data references and the sample-table containers.
#include "container/codecs/mp4sys.h"
#include "container/core/print/printers.h"

namespace {

// Shared by the boxes in this file that have children but no fields to print. The header helper
// takes the box before the level, while isom_print_fullbox_header takes the level before the box.
int print_container(FILE *fp, isom_box_t *box, int level, const char *name)
{
    return isom_print_named_box_header(fp, box, level, name);
}

// Serves both 'ftyp' and 'styp', which carry the same fields. The cast is unchecked, so the box
// passed in must really have the layout of isom_ftyp_t.
int print_brand_box(FILE *fp, isom_box_t *box, int level, const char *name)
{
    isom_ftyp_t *ftyp = static_cast<isom_ftyp_t *>(box);
    isom_print_fullbox_header(fp, level, box, name);
    print_brands(fp, level + 1, ftyp->major_brand, ftyp->minor_version, ftyp->brand_count,
                 ftyp->compatible_brands);
    return 0;
}

// 'clef', 'prof' and 'enof' share their fields.
template <typename T> int print_aperture(FILE *fp, isom_box_t *box, int level, const char *name)
{
    // T appears in no parameter, so callers must name it explicitly. It needs width and height
    // members in unsigned 16.16 fixed point: 0x07800000 prints as 1920.0, its upper 16 bits being
    // 0x0780.
    T *aperture = static_cast<T *>(box);
    isom_print_fullbox_header(fp, level, box, name);
    velmor_print_indented(fp, level + 1, "width = %f\n", isom_ufixed_16_16(aperture->width));
    velmor_print_indented(fp, level + 1, "height = %f\n", isom_ufixed_16_16(aperture->height));
    return 0;
}

void print_language(FILE *fp, int level, uint16_t language)
{
    // Small values are printed as plain numbers, the rest as a three-letter code. The packed form
    // holds five bits per letter: "und" is 21, 14 and 4, which gives 0x55C4 and so takes the path
    // with letters.
    if (language < 0x800) {
        velmor_print_indented(fp, level, "language = %hu\n", language);
        return;
    }
    // Three letters and a terminator. The buffer is shared between calls, but it is filled and
    // printed before the function returns, so nothing depends on its earlier contents.
    static char letters[4];
    isom_language_letters(language, letters);
    velmor_print_indented(fp, level, "language = %s\n", letters);
}

// Shared by isom_print_vmhd and isom_print_gmin. The array parameter is really a pointer, so the
// caller must supply at least three components, in the order red, green, blue.
void print_opcolor(FILE *fp, int level, uint16_t graphicsmode, const uint16_t opcolor[3])
{
    velmor_print_indented(fp, level, "graphicsmode = %hu\n", graphicsmode);
    velmor_print_indented(fp, level, "opcolor\n");
    velmor_print_indented(fp, level + 1, "{ R, G, B } = { %hu, %hu, %hu }\n", opcolor[0],
                          opcolor[1], opcolor[2]);
}

} // namespace

int isom_print_ftyp(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_brand_box(fp, box, level, "File Type Box");
}

// Compares the box's address with that of the first entry in the file's print list to choose the
// title. The tests before the comparison stop at the first null, so a file with no print list, an
// empty one or a first entry without data gets the plain title.
int isom_print_styp(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    // Valid only as the first box of the file.
    bool first = file->print && file->print->head && file->print->head->data &&
                 ((isom_print_entry_t *)file->print->head->data)->box == box;
    return print_brand_box(fp, box, level, first ? "Segment Type Box (valid)" : "Segment Type Box");
}

// Prints the index header and then one block per referenced item, with short notes that spell out
// the coded values.
int isom_print_sidx(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_sidx_t *sidx = static_cast<isom_sidx_t *>(box);
    // A missing list is an error here, reported before any output is written. isom_print_tfra and
    // isom_print_trun differ: they print their fixed fields and return 0.
    if (!sidx->list)
        return -1;
    isom_print_fullbox_header(fp, level, box, "Segment Index Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "reference_ID = %u\n", sidx->reference_ID);
    velmor_print_indented(fp, inner, "timescale = %u\n", sidx->timescale);
    velmor_print_indented(fp, inner, "earliest_presentation_time = %llu\n",
                          (unsigned long long)sidx->earliest_presentation_time);
    velmor_print_indented(fp, inner, "first_offset = %llu\n",
                          (unsigned long long)sidx->first_offset);
    velmor_print_indented(fp, inner, "reserved = %hu\n", sidx->reserved);
    // The stored count; the loop below follows the list itself and does not use this number.
    velmor_print_indented(fp, inner, "reference_count = %hu\n", sidx->reference_count);
    uint32_t i = 0;
    // Items without data are skipped, yet their index is used up, so entry[2] remains the third
    // node of the list.
    for (velmor_entry_t *e = sidx->list->head; e; e = e->next, i++) {
        const isom_sidx_referenced_item_t *item = (const isom_sidx_referenced_item_t *)e->data;
        if (!item)
            continue;
        velmor_print_indented(fp, inner, "entry[%u]\n", i);
        // Any nonzero type is labelled as an index, meaning that the reference leads to another
        // index rather than to media.
        velmor_print_indented(fp, inner + 1, "reference_type = %hhu (%s)\n", item->reference_type,
                              item->reference_type ? "index" : "media");
        velmor_print_indented(fp, inner + 1, "reference_size = %u\n", item->reference_size);
        velmor_print_indented(fp, inner + 1, "subsegment_duration = %u\n",
                              item->subsegment_duration);
        velmor_print_indented(fp, inner + 1, "starts_with_SAP = %hhu%s\n", item->starts_with_SAP,
                              item->starts_with_SAP ? " (yes)" : "");
        velmor_print_indented(fp, inner + 1, "SAP_type = %hhu%s\n", item->SAP_type,
                              item->SAP_type == 0 ? " (unknown)" : "");
        velmor_print_indented(fp, inner + 1, "SAP_delta_time = %u\n", item->SAP_delta_time);
    }
    return 0;
}

int isom_print_moov(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Movie Box");
}

// Several fields have a meaning in QuickTime files that ISO files reserve. The same members are
// printed in both cases, in the same order, and file->qt_compatible selects the labels and number
// formats.
int isom_print_mvhd(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_mvhd_t *mvhd = static_cast<isom_mvhd_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Movie Header Box");
    int inner = level + 1;
    // The format has no line end, unlike those of the fields below, so the text from
    // format_utc_1904 has to bring its own.
    velmor_print_indented(fp, inner, "creation_time = %s", format_utc_1904(mvhd->creation_time));
    velmor_print_indented(fp, inner, "modification_time = %s",
                          format_utc_1904(mvhd->modification_time));
    velmor_print_indented(fp, inner, "timescale = %u\n", mvhd->timescale);
    // The movie duration uses the timescale stored in this same box: 1500 ticks at 600 per second
    // are 2.5 seconds. isom_print_tkhd and isom_print_mehd need this header for the same
    // conversion.
    print_duration(fp, inner, "duration", mvhd->duration, mvhd->timescale);
    // Signed 16.16 fixed point, so 0x00010000 is a rate of 1.0. The volume below is 8.8, where
    // 0x0100 is 1.0.
    velmor_print_indented(fp, inner, "rate = %f\n", isom_fixed_16_16(mvhd->rate));
    velmor_print_indented(fp, inner, "volume = %f\n", isom_fixed_8_8(mvhd->volume));
    velmor_print_indented(fp, inner, "reserved = 0x%04hx\n", mvhd->reserved);
    if (file->qt_compatible) {
        velmor_print_indented(fp, inner, "preferredLong1 = 0x%08x\n", mvhd->preferredLong1);
        velmor_print_indented(fp, inner, "preferredLong2 = 0x%08x\n", mvhd->preferredLong2);
    } else {
        velmor_print_indented(fp, inner, "reserved = 0x%08x\n", mvhd->preferredLong1);
        velmor_print_indented(fp, inner, "reserved = 0x%08x\n", mvhd->preferredLong2);
    }
    velmor_print_indented(fp, inner, "transformation matrix\n");
    print_matrix(fp, inner + 1, mvhd->matrix);
    if (file->qt_compatible) {
        // The casts show the members as signed numbers, while the ISO branch below prints the same
        // members as unsigned hexadecimal.
        velmor_print_indented(fp, inner, "previewTime = %d\n", (int32_t)mvhd->previewTime);
        velmor_print_indented(fp, inner, "previewDuration = %d\n", (int32_t)mvhd->previewDuration);
        velmor_print_indented(fp, inner, "posterTime = %d\n", (int32_t)mvhd->posterTime);
        velmor_print_indented(fp, inner, "selectionTime = %d\n", (int32_t)mvhd->selectionTime);
        velmor_print_indented(fp, inner, "selectionDuration = %d\n",
                              (int32_t)mvhd->selectionDuration);
        velmor_print_indented(fp, inner, "currentTime = %d\n", (int32_t)mvhd->currentTime);
    } else {
        // Gathers the six members so that one loop can print them under a single label. The lines
        // differ only in value, so the order here is what tells them apart; it matches the
        // QuickTime branch above.
        const uint32_t pre_defined[6] = {mvhd->previewTime,   mvhd->previewDuration,
                                         mvhd->posterTime,    mvhd->selectionTime,
                                         mvhd->selectionDuration, mvhd->currentTime};
        for (uint32_t value : pre_defined)
            velmor_print_indented(fp, inner, "pre_defined = 0x%08x\n", value);
    }
    velmor_print_indented(fp, inner, "next_track_ID = %u\n", mvhd->next_track_ID);
    return 0;
}

// The header is printed here, and the descriptor tree below it is left to the MPEG-4 systems code,
// one level deeper.
int isom_print_iods(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Object Descriptor Box");
    mp4sys_print_descriptor(fp, static_cast<isom_iods_t *>(box)->OD, level + 1);
    return 0;
}

int isom_print_ctab(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Color Table Box");
    // The color table is a member inside the box, so its address is passed; there is no separate
    // allocation to test for null.
    isom_print_color_table(fp, level + 1, &static_cast<isom_ctab_t *>(box)->color_table);
    return 0;
}

int isom_print_trak(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Track Box");
}

// Prints the flags as words, then the fields. It needs the file both for the QuickTime check and
// to find the movie header.
int isom_print_tkhd(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_tkhd_t *tkhd = static_cast<isom_tkhd_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Track Header Box");
    int inner = level + 1;
    // The enabled bit yields a line either way, while the bits tested after it print only when
    // set. Flags 0x3 give "Track enabled" and "Track in movie".
    velmor_print_indented(fp, inner + 1, (box->flags & 0x1) ? "Track enabled\n" : "Track disabled\n");
    if (box->flags & 0x2)
        velmor_print_indented(fp, inner + 1, "Track in movie\n");
    if (box->flags & 0x4)
        velmor_print_indented(fp, inner + 1, "Track in preview\n");
    // The poster bit is named only for QuickTime files; in other files a set 0x8 prints no line
    // here.
    if ((box->flags & 0x8) && file->qt_compatible)
        velmor_print_indented(fp, inner + 1, "Track in poster\n");
    velmor_print_indented(fp, inner, "creation_time = %s", format_utc_1904(tkhd->creation_time));
    velmor_print_indented(fp, inner, "modification_time = %s",
                          format_utc_1904(tkhd->modification_time));
    velmor_print_indented(fp, inner, "track_ID = %u\n", tkhd->track_ID);
    velmor_print_indented(fp, inner, "reserved = 0x%08x\n", tkhd->reserved1);
    // A track's duration is counted in the movie's timescale, not in that of its media, so it
    // cannot be converted from this box alone. With no movie header, the raw ticks are printed.
    if (const isom_mvhd_t *mvhd = isom_print_movie_header(file))
        print_duration(fp, inner, "duration", tkhd->duration, mvhd->timescale);
    else
        velmor_print_indented(fp, inner, "duration = %llu\n", (unsigned long long)tkhd->duration);
    velmor_print_indented(fp, inner, "reserved = 0x%08x\n", tkhd->reserved2[0]);
    velmor_print_indented(fp, inner, "reserved = 0x%08x\n", tkhd->reserved2[1]);
    velmor_print_indented(fp, inner, "layer = %hd\n", tkhd->layer);
    velmor_print_indented(fp, inner, "alternate_group = %hd\n", tkhd->alternate_group);
    velmor_print_indented(fp, inner, "volume = %f\n", isom_fixed_8_8(tkhd->volume));
    velmor_print_indented(fp, inner, "reserved = 0x%04hx\n", tkhd->reserved3);
    velmor_print_indented(fp, inner, "transformation matrix\n");
    print_matrix(fp, inner + 1, tkhd->matrix);
    // Width and height are unsigned 16.16 values, so a fractional size is possible: 0x02D08000
    // prints as 720.5.
    velmor_print_indented(fp, inner, "width = %f\n", isom_ufixed_16_16(tkhd->width));
    velmor_print_indented(fp, inner, "height = %f\n", isom_ufixed_16_16(tkhd->height));
    return 0;
}

int isom_print_tapt(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Track Aperture Mode Dimensions Box");
}

// This printer and the next two differ only in title and box type; print_aperture does the work.
int isom_print_clef(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_aperture<isom_clef_t>(fp, box, level, "Track Clean Aperture Dimensions Box");
}

int isom_print_prof(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_aperture<isom_prof_t>(fp, box, level, "Track Production Aperture Dimensions Box");
}

int isom_print_enof(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_aperture<isom_enof_t>(fp, box, level, "Track Encoded Pixels Dimensions Box");
}

int isom_print_edts(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Edit Box");
}

// Tolerates a missing list, which prints as an entry count of 0 with no entries and still returns
// 0.
int isom_print_elst(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_elst_t *elst = static_cast<isom_elst_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Edit List Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "entry_count = %u\n", elst->list ? elst->list->entry_count : 0);
    uint32_t i = 0;
    // Testing the list again in the initializer lets a null list end the loop at once. An entry
    // without data is skipped but still advances the index.
    for (velmor_entry_t *e = elst->list ? elst->list->head : nullptr; e; e = e->next, i++) {
        const isom_elst_entry_t *edit = (const isom_elst_entry_t *)e->data;
        if (!edit)
            continue;
        velmor_print_indented(fp, inner, "entry[%u]\n", i);
        velmor_print_indented(fp, inner + 1, "segment_duration = %llu\n",
                              (unsigned long long)edit->segment_duration);
        // Signed on purpose: a media time of -1 marks an empty edit, which would look like a huge
        // number if printed unsigned.
        velmor_print_indented(fp, inner + 1, "media_time = %lld\n", (long long)edit->media_time);
        velmor_print_indented(fp, inner + 1, "media_rate = %f\n",
                              isom_fixed_16_16(edit->media_rate));
    }
    return 0;
}

int isom_print_tref(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Track Reference Box");
}

// Prints the IDs of the tracks referred to, numbered from 0 in array order.
int isom_print_tref_type(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_tref_type_t *ref = static_cast<isom_tref_type_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Track Reference Type Box");
    // The array pointer is part of the loop condition, so a box with a nonzero ref_count but no
    // array prints just its header.
    for (uint32_t i = 0; ref->track_ID && i < ref->ref_count; i++)
        velmor_print_indented(fp, level + 1, "track_ID[%u] = %u\n", i, ref->track_ID[i]);
    return 0;
}

int isom_print_mdia(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Media Box");
}

// The media header has a timescale of its own, so its duration is converted without looking up the
// movie header, unlike the one in isom_print_tkhd.
int isom_print_mdhd(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_mdhd_t *mdhd = static_cast<isom_mdhd_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Media Header Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "creation_time = %s", format_utc_1904(mdhd->creation_time));
    velmor_print_indented(fp, inner, "modification_time = %s",
                          format_utc_1904(mdhd->modification_time));
    velmor_print_indented(fp, inner, "timescale = %u\n", mdhd->timescale);
    print_duration(fp, inner, "duration", mdhd->duration, mdhd->timescale);
    print_language(fp, inner, mdhd->language);
    // The same 16 bits under two readings: a signed quality value in QuickTime files, a reserved
    // field shown in hexadecimal otherwise.
    if (file->qt_compatible)
        velmor_print_indented(fp, inner, "quality = %hd\n", (int16_t)mdhd->pre_defined);
    else
        velmor_print_indented(fp, inner, "pre_defined = 0x%04hx\n", mdhd->pre_defined);
    return 0;
}

// Works on a printable copy of the name, which this function owns and must free. Fields that are
// reserved in ISO files are shown as QuickTime component fields when the file is compatible with
// it.
int isom_print_hdlr(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_hdlr_t *hdlr = static_cast<isom_hdlr_t *>(box);
    // Copied before the header is printed, so that a failure returns -2 with no partial output.
    // The length is forced to 0 when there is no name, whatever name_length says.
    char *name = isom_copy_print_text(hdlr->name, hdlr->name ? hdlr->name_length : 0);
    if (!name)
        return -2;
    // Length of the stored name, used below to decide whether there is a leading count byte to
    // step over. With a length of 0, name + 1 would point past the end of an empty copy. For the
    // bytes 5, V, i, d, e, o, the text shown starts at V.
    uint32_t length = hdlr->name ? hdlr->name_length : 0;
    isom_print_fullbox_header(fp, level, box, "Handler Reference Box");
    int inner = level + 1;
    if (file->qt_compatible) {
        velmor_print_indented(fp, inner, "componentType = %s\n", ISOM_4CC(hdlr->pre_defined));
        velmor_print_indented(fp, inner, "componentSubtype = %s\n", ISOM_4CC(hdlr->handler_type));
        velmor_print_indented(fp, inner, "componentManufacturer = %s\n",
                              ISOM_4CC(hdlr->reserved[0]));
        velmor_print_indented(fp, inner, "componentFlags = 0x%08x\n", hdlr->reserved[1]);
        velmor_print_indented(fp, inner, "componentFlagsMask = 0x%08x\n", hdlr->reserved[2]);
        // A counted string: its first byte is the length.
        velmor_print_indented(fp, inner, "componentName = %s\n", length ? name + 1 : "");
    } else {
        velmor_print_indented(fp, inner, "pre_defined = 0x%08x\n", hdlr->pre_defined);
        // The handler type is a four-character code in both branches, whereas pre_defined is shown
        // as a code only for QuickTime.
        velmor_print_indented(fp, inner, "handler_type = %s\n", ISOM_4CC(hdlr->handler_type));
        // The loop covers the whole reserved array, whose first three values are the manufacturer,
        // flags and flags mask of the branch above.
        for (uint32_t reserved : hdlr->reserved)
            velmor_print_indented(fp, inner, "reserved = 0x%08x\n", reserved);
        velmor_print_indented(fp, inner, "name = %s\n", name);
    }
    // Both branches come through here, so the copy is released once on each path that obtained it.
    // A return added above this line would have to free it too.
    free(name);
    return 0;
}

int isom_print_minf(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Media Information Box");
}

int isom_print_vmhd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_vmhd_t *vmhd = static_cast<isom_vmhd_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Video Media Header Box");
    print_opcolor(fp, level + 1, vmhd->graphicsmode, vmhd->opcolor);
    return 0;
}

// Balance is an 8.8 fixed-point number: 0x0100 prints as 1.0, and 0 is the centre.
int isom_print_smhd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_smhd_t *smhd = static_cast<isom_smhd_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Sound Media Header Box");
    velmor_print_indented(fp, level + 1, "balance = %f\n", isom_fixed_8_8(smhd->balance));
    velmor_print_indented(fp, level + 1, "reserved = 0x%04hx\n", smhd->reserved);
    return 0;
}

int isom_print_hmhd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_hmhd_t *hmhd = static_cast<isom_hmhd_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Hint Media Header Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "maxPDUsize = %hu\n", hmhd->maxPDUsize);
    velmor_print_indented(fp, inner, "avgPDUsize = %hu\n", hmhd->avgPDUsize);
    velmor_print_indented(fp, inner, "maxbitrate = %u\n", hmhd->maxbitrate);
    velmor_print_indented(fp, inner, "avgbitrate = %u\n", hmhd->avgbitrate);
    velmor_print_indented(fp, inner, "reserved = 0x%08x\n", hmhd->reserved);
    return 0;
}

// This box has no fields to add, so the full box header is the complete output.
int isom_print_nmhd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Null Media Header Box");
    return 0;
}

int isom_print_gmhd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Generic Media Information Header Box");
}

// Combines what the video and sound headers hold separately: the graphics mode and color of
// isom_print_vmhd, then the balance of isom_print_smhd.
int isom_print_gmin(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_gmin_t *gmin = static_cast<isom_gmin_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Generic Media Information Box");
    print_opcolor(fp, level + 1, gmin->graphicsmode, gmin->opcolor);
    velmor_print_indented(fp, level + 1, "balance = %f\n", isom_fixed_8_8(gmin->balance));
    velmor_print_indented(fp, level + 1, "reserved = 0x%04hx\n", gmin->reserved);
    return 0;
}

int isom_print_text(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Text Media Information Box");
    // A heading for the matrix, which goes one level deeper so that it reads as belonging to this
    // line.
    velmor_print_indented(fp, level + 1, "Unknown matrix\n");
    print_matrix(fp, level + 2, static_cast<isom_text_t *>(box)->matrix);
    return 0;
}

int isom_print_dinf(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Data Information Box");
}

// Prints the count but not the entries; isom_print_url prints the details of one entry. The list
// is embedded in the box, so its count can be read without a null test.
int isom_print_dref(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Data Reference Box");
    velmor_print_indented(fp, level + 1, "entry_count = %hu\n",
                          (unsigned short)static_cast<isom_dref_t *>(box)->list.entry_count);
    return 0;
}

// Flag 0x1 says the media lies in the same file as this box, in which case any stored location is
// ignored.
int isom_print_url(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_dref_entry_t *url = static_cast<isom_dref_entry_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Data Entry Url Box");
    if (box->flags & 0x1)
        velmor_print_indented(fp, level + 1, "location = in the same file\n");
    else
        velmor_print_indented(fp, level + 1, "location = %.*s\n",
                              isom_text_length(url->location, url->location_length),
                              url->location ? url->location : "");
    return 0;
}

int isom_print_stbl(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return print_container(fp, box, level, "Sample Table Box");
}

// Prints the number of entries and none of their fields.
int isom_print_stsd(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    // The entries the box holds: those of its list and those kept raw, which are children
    // only.
    isom_print_fullbox_header(fp, level, box, "Sample Description Box");
    velmor_print_indented(fp, level + 1, "entry_count = %u\n", box->children.entry_count);
    return 0;
}
