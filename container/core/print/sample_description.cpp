// Printers of sample entries and of the boxes that stand inside sample entries or inside a
// QuickTime 'wave', with the dispatcher that chooses among them by box type.
#include "container/codecs/a52.h"
#include "container/codecs/alac.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/dts.h"
#include "container/codecs/h264.h"
#include "container/codecs/hevc.h"
#include "container/codecs/mp4sys.h"
#include "container/codecs/vc1.h"
#include "container/codecs/wma.h"
#include "container/core/print/printers.h"

namespace {

// The codec printers that take the ROOT in place of the file.
template <int (*print)(FILE *, velmor_root_t *, isom_box_t *, int)>
int with_root(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    // The wrapped printer is a template argument and not a runtime value, so each instantiation is
    // an ordinary function with the isom_printer_t signature and can stand in the constexpr table
    // below. The file is dereferenced here, so it must not be null.
    return print(fp, file->root, box, level);
}

// One line of the dispatch table: a full type tag, its printer and the storage form the printer
// can read. isom_print_extension_box compares `raw` with the box's own state before it calls
// `printer`.
struct extension_row_t {
    isom_type_tag_t type;
    isom_printer_t printer;
    bool raw; // the printer reads the whole box bytes of a binary-coded box
};

// Both macros turn a four-letter literal into a full type tag. The form matters as well as the
// letters: colr, esds and alac have a row under ISO and another under QT, and a code listed under
// one form is not meant to match the other.
#define ISO(code) isom_iso_type(VELMOR_4CC(code[0], code[1], code[2], code[3]))
#define QT(code) isom_qt_type(VELMOR_4CC(code[0], code[1], code[2], code[3]))

// `raw` must agree with what the printer does with its box: the printers in this file cast to a
// parsed record and need false, while the codec printers that decode the box's bytes themselves
// need true. With the wrong value the dispatcher would print just the generic header, or hand the
// printer a box in a form it cannot read.
constexpr extension_row_t printer_by_extension_type[] = {
    {ISO("clap"), isom_print_clap, false},
    {ISO("pasp"), isom_print_pasp, false},
    {ISO("stsl"), isom_print_stsl, false},
    {ISO("colr"), isom_print_colr, false},
    {QT("colr"), isom_print_colr, false},
    {QT("gama"), isom_print_gama, false},
    {QT("fiel"), isom_print_fiel, false},
    {QT("clli"), isom_print_clli, false},
    {QT("mdcv"), isom_print_mdcv, false},
    {QT("cspc"), isom_print_cspc, false},
    {QT("sgbt"), isom_print_sgbt, false},
    {QT("ctab"), isom_print_ctab, false},
    {QT("glbl"), isom_print_glbl, false},
    {QT("wave"), isom_print_wave, false},
    {QT("chan"), isom_print_chan, false},
    {ISO("srat"), isom_print_srat, false},
    {ISO("esds"), mp4sys_print_esds, false},
    {ISO("avcC"), h264_print_avcc_box, true},
    {ISO("btrt"), print_btrt_box, false},
    {ISO("hvcC"), hevc_print_hvcc_box, true},
    {ISO("dvc1"), with_root<vc1_print_dvc1_box>, true},
    {ISO("dac3"), with_root<ac3_print_dac3_box>, true},
    {ISO("dec3"), with_root<eac3_print_dec3_box>, true},
    {ISO("ddts"), with_root<dts_print_ddts>, true},
    {ISO("alac"), with_root<alac_print_alac_box>, true},
    {ISO("wfex"), with_root<wma_print_wfex>, true},
    {ISO("ftab"), isom_print_ftab, false},
    {QT("esds"), mp4sys_print_esds, false},
    {QT("alac"), with_root<alac_print_alac_box>, true},
};
// Stops the build when a row is added or dropped without the number being changed too, so both
// have to be edited together.
static_assert(sizeof(printer_by_extension_type) / sizeof(printer_by_extension_type[0]) == 29,
              "29 extension box types");

#undef ISO
#undef QT

// Indexed by the small number that isom_print_fiel derives, not by the stored detail code: the
// codes 1, 6, 9 and 14 become the indexes 1 to 4, and index 0 stands for the rest.
const char *const field_detail_names[] = {
    "unknown", "temporal top first", "temporal bottom first", "spatial first line early",
    "spatial first line late",
};

// Pairs a numeric pixel format with its words; formats that are four-character codes need no row,
// since their code can be printed as text.
struct pixel_format_name_t {
    uint32_t code;
    const char *name;
};

// The row with the null name ends the search in isom_print_cspc, so new rows go before it. The
// gray codes are 32 plus the bit depth: 0x28 is 40, that is 32 + 8, for 8 bit gray.
const pixel_format_name_t pixel_format_names[] = {
    {1, "1 bit indexed"},
    {2, "2 bit indexed"},
    {4, "4 bit indexed"},
    {8, "8 bit indexed"},
    {0x21, "1 bit indexed gray, white is zero"},
    {0x22, "2 bit indexed gray, white is zero"},
    {0x24, "4 bit indexed gray, white is zero"},
    {0x28, "8 bit indexed gray, white is zero"},
    {0x10, "16 bit BE RGB 555"},
    {0x18, "24 bit RGB"},
    {0x20, "32 bit ARGB"},
    {0, nullptr},
};

// The entry's first line, position and size, reserved bytes and data reference index.
void print_entry_head(FILE *fp, const isom_box_t *box, int level, const char *first_line)
{
    // The cast is unchecked, so the box must really be a sample entry; the callers here are all
    // printers of such entries.
    const isom_sample_entry_t *entry = static_cast<const isom_sample_entry_t *>(box);
    // The line goes through "%s" because it can contain the characters of a box code, and a
    // percent sign among them must not be taken as a format directive. The line has to bring its
    // own newline.
    velmor_print_indented(fp, level, "%s", first_line);
    int inner = level + 1;
    velmor_print_indented(fp, inner, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, inner, "size = %llu\n", (unsigned long long)box->size);
    uint64_t reserved = 0;
    // Joins the bytes into one number with the first byte highest, so that the hex digits appear
    // in file order: the bytes 01 02 03 04 05 06 give 0x010203040506. The twelve digits of the
    // format correspond to six bytes.
    for (uint8_t byte : entry->reserved)
        reserved = reserved << 8 | byte;
    velmor_print_indented(fp, inner, "reserved = 0x%012llx\n", (unsigned long long)reserved);
    velmor_print_indented(fp, inner, "data_reference_index = %hu\n", entry->data_reference_index);
}

// Builds the first line from the box's own code, for printers that serve several codecs; entries
// with one fixed code pass a literal to print_entry_head instead.
void print_coded_entry_head(FILE *fp, const isom_box_t *box, int level, const char *kind)
{
    char line[64];
    // The text behind ISOM_4CC lives in a temporary that ends with this statement, so it has to be
    // used within the call and not kept in a pointer. The longest kind passed in this file gives
    // 35 characters, which fits the 64 byte line; a kind that did not fit would be cut and lose
    // its newline.
    snprintf(line, sizeof(line), "[%s: %s]\n", ISOM_4CC(box->type.fourcc), kind);
    print_entry_head(fp, box, level, line);
}

void print_rgb(FILE *fp, int level, const uint16_t rgb[3])
{
    velmor_print_indented(fp, level, "{ R, G, B } = { %hu, %hu, %hu }\n", rgb[0], rgb[1], rgb[2]);
}

void print_rgba(FILE *fp, int level, const uint8_t rgba[4])
{
    velmor_print_indented(fp, level, "{ R, G, B, A } = { %hhu, %hhu, %hhu, %hhu }\n", rgba[0],
                          rgba[1], rgba[2], rgba[3]);
}

// Spells out the bits of formatSpecificFlags for linear PCM, one line per property. For example
// 0xC has bits 0x4 and 0x8 set and prints integer, signed, packed yes and alignment low, with
// little as the endianness when that line is shown.
void print_lpcm_flags(FILE *fp, int level, const isom_audio_sample_entry_t *entry)
{
    uint32_t flags = entry->formatSpecificFlags;
    velmor_print_indented(fp, level, "sample format: ");
    fprintf(fp, (flags & 0x1) ? "floating point\n" : "integer\n");
    velmor_print_indented(fp, level, "signedness: ");
    fprintf(fp, (flags & 0x4) ? "signed\n" : "unsigned\n");
    // With one byte per packet there is no byte order to speak of, so the line is left out.
    if (entry->constBytesPerAudioPacket != 1) {
        velmor_print_indented(fp, level, "endianness: ");
        fprintf(fp, (flags & 0x2) ? "big\n" : "little\n");
    }
    velmor_print_indented(fp, level, "packed: ");
    fprintf(fp, (flags & 0x8) ? "yes\n" : "no\n");
    velmor_print_indented(fp, level, "alignment: ");
    fprintf(fp, (flags & 0x10) ? "high\n" : "low\n");
    // A single channel has nothing to interleave. The bit marks the non-interleaved layout, which
    // is why a set bit prints "no" here, unlike the packed flag above.
    if (entry->numAudioChannels > 1) {
        velmor_print_indented(fp, level, "interleved: ");
        fprintf(fp, (flags & 0x20) ? "no\n" : "yes\n");
    }
}

// Reads the bit pattern as a 32-bit IEEE 754 number: 0x3F800000 gives 1.0. Copying the bytes
// avoids the undefined behaviour of reading an integer through a float pointer, and a plain
// conversion would give the integer's value instead.
double float_of_bits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

// The same for 64 bits: 0x40E5888000000000 gives 44100.0.
double double_of_bits(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

} // namespace

// Prints a box found inside a sample entry or a 'wave' by looking up its full type tag. The result
// is that of the chosen printer, so a codec printer's failure reaches the caller unchanged.
int isom_print_extension_box(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    // Compared with the row's `raw` below. This comparison is what makes the unchecked casts of
    // the table's printers hold: a colr box kept as bytes has raw true against false in its row
    // and gets the generic header, and so does an avcC box that is not marked as binary coded.
    bool raw = (box->manager & VELMOR_BINARY_CODED_BOX) != 0;
    const extension_row_t *row = isom_find_type_row(printer_by_extension_type, box->type);
    // A box kept as raw bytes where a parsed one was expected (or the other way round) has no
    // record that the printer could read.
    if (row && row->raw == raw)
        return row->printer(fp, file, box, level);
    // Also the way out for types without a row, so an unknown extension still shows up in the dump
    // with its position and size.
    return isom_print_box_header(fp, file, box, level);
}

// Prints one record under two sets of names. QuickTime gives meaning to fields that the ISO format
// calls pre_defined or reserved, so the same members are shown as values in one case and as plain
// hex words in the other.
int isom_print_visual_entry(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_visual_sample_entry_t *e = static_cast<isom_visual_sample_entry_t *>(box);
    print_coded_entry_head(fp, box, level, "Visual Description");
    int inner = level + 1;
    // The choice follows the file's compatibility and not the form flag of this entry, so the
    // visual entries of one file are all labelled alike.
    bool qt = file->qt_compatible;
    if (qt) {
        velmor_print_indented(fp, inner, "version = %hd\n", e->version);
        velmor_print_indented(fp, inner, "revision_level = %hd\n", e->revision_level);
        velmor_print_indented(fp, inner, "vendor = %s\n", ISOM_4CC((uint32_t)e->vendor));
        velmor_print_indented(fp, inner, "temporalQuality = %u\n", e->temporalQuality);
        velmor_print_indented(fp, inner, "spatialQuality = %u\n", e->spatialQuality);
    } else {
        // The casts to unsigned keep the hex output to the field's own width; the ISO names repeat
        // because the fields have no individual names there.
        velmor_print_indented(fp, inner, "pre_defined = 0x%04hx\n", (uint16_t)e->version);
        velmor_print_indented(fp, inner, "reserved = 0x%04hx\n", (uint16_t)e->revision_level);
        velmor_print_indented(fp, inner, "pre_defined = 0x%08x\n", (uint32_t)e->vendor);
        velmor_print_indented(fp, inner, "pre_defined = 0x%08x\n", e->temporalQuality);
        velmor_print_indented(fp, inner, "pre_defined = 0x%08x\n", e->spatialQuality);
    }
    velmor_print_indented(fp, inner, "width = %hu\n", e->width);
    velmor_print_indented(fp, inner, "height = %hu\n", e->height);
    // Stored as 16.16 fixed point: 0x00480000 prints as 72.000000.
    velmor_print_indented(fp, inner, "horizresolution = %f\n", isom_ufixed_16_16(e->horizresolution));
    velmor_print_indented(fp, inner, "vertresolution = %f\n", isom_ufixed_16_16(e->vertresolution));
    if (qt)
        velmor_print_indented(fp, inner, "dataSize = %u\n", e->dataSize);
    else
        velmor_print_indented(fp, inner, "reserved = 0x%08x\n", e->dataSize);
    velmor_print_indented(fp, inner, "frame_count = %hu\n", e->frame_count);
    // The name is a counted string: byte 0 holds the length and the text starts at byte 1. Both
    // are printed, and the text is shown up to its zero byte, not up to the count.
    velmor_print_indented(fp, inner, "compressorname_length = %hhu\n", (uint8_t)e->compressorname[0]);
    velmor_print_indented(fp, inner, "compressorname = %s\n", e->compressorname + 1);
    // No newline yet, since the words for the depth may follow on the same line. Each branch below
    // has to end the line itself, including the ones that add no words.
    velmor_print_indented(fp, inner, "depth = 0x%04hx", e->depth);
    if (qt) {
        // In QuickTime, grayscale depths are 32 plus the number of bits, so 40 means 8 bit gray,
        // while 32 itself is colour with alpha.
        if (e->depth == 32)
            fprintf(fp, " (colour with alpha)\n");
        else if (e->depth >= 33 && e->depth <= 40)
            fprintf(fp, " (grayscale with no alpha)\n");
        else
            fprintf(fp, "\n");
        velmor_print_indented(fp, inner, "color_table_ID = %hd\n", e->color_table_ID);
        // ID 0 says that the colour table is stored in the entry itself, so it is printed here as
        // part of it. With another ID, such as -1, there is nothing more to show.
        if (e->color_table_ID == 0)
            isom_print_color_table(fp, inner, &e->color_table);
    } else {
        // The ISO reading knows three exact values: 0x28 (40) is grayscale, but 33 to 39 get no
        // words here, although the QuickTime branch names them. 0x20 also covers gray with alpha.
        if (e->depth == 0x18)
            fprintf(fp, " (colour with no alpha)\n");
        else if (e->depth == 0x28)
            fprintf(fp, " (grayscale with no alpha)\n");
        else if (e->depth == 0x20)
            fprintf(fp, " (gray or colour with alpha)\n");
        else
            fprintf(fp, "\n");
        // The same member as color_table_ID above, shown as an unsigned word: -1 prints as 0xffff.
        velmor_print_indented(fp, inner, "pre_defined = 0x%04hx\n", (uint16_t)e->color_table_ID);
    }
    return 0;
}

// Prints the common sound fields under QuickTime or ISO names, then the extra fields that the
// entry's version adds. The names depend on the file, the version 1 fields on the entry itself.
int isom_print_audio_entry(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_audio_sample_entry_t *e = static_cast<isom_audio_sample_entry_t *>(box);
    print_coded_entry_head(fp, box, level, "Audio Description");
    int inner = level + 1;
    if (file->qt_compatible) {
        velmor_print_indented(fp, inner, "version = %hd\n", e->version);
        velmor_print_indented(fp, inner, "revision_level = %hd\n", e->revision_level);
        velmor_print_indented(fp, inner, "vendor = %s\n", ISOM_4CC((uint32_t)e->vendor));
        velmor_print_indented(fp, inner, "channelcount = %hu\n", e->channelcount);
        velmor_print_indented(fp, inner, "samplesize = %hu\n", e->samplesize);
        velmor_print_indented(fp, inner, "compression_ID = %hd\n", e->compression_ID);
        velmor_print_indented(fp, inner, "packet_size = %hu\n", e->packet_size);
    } else {
        velmor_print_indented(fp, inner, "reserved = 0x%04hx\n", (uint16_t)e->version);
        velmor_print_indented(fp, inner, "reserved = 0x%04hx\n", (uint16_t)e->revision_level);
        velmor_print_indented(fp, inner, "reserved = 0x%08x\n", (uint32_t)e->vendor);
        velmor_print_indented(fp, inner, "channelcount = %hu\n", e->channelcount);
        velmor_print_indented(fp, inner, "samplesize = %hu\n", e->samplesize);
        velmor_print_indented(fp, inner, "pre_defined = %hd\n", e->compression_ID);
        velmor_print_indented(fp, inner, "reserved = %hu\n", e->packet_size);
    }
    // Must be read as unsigned 16.16: 48000 Hz is stored as 0xBB800000, which a signed reading
    // would turn into a negative rate.
    velmor_print_indented(fp, inner, "samplerate = %f\n", isom_ufixed_16_16(e->samplerate));
    // The four packet fields of version 1 belong to the QuickTime form, so the version number
    // alone is not enough; a version 1 entry without that flag ends after samplerate. The version
    // 2 fields are printed on the version alone.
    if (e->version == 1 && (box->manager & VELMOR_QT_FORM)) {
        velmor_print_indented(fp, inner, "samplesPerPacket = %u\n", e->samplesPerPacket);
        velmor_print_indented(fp, inner, "bytesPerPacket = %u\n", e->bytesPerPacket);
        velmor_print_indented(fp, inner, "bytesPerFrame = %u\n", e->bytesPerFrame);
        velmor_print_indented(fp, inner, "bytesPerSample = %u\n", e->bytesPerSample);
    } else if (e->version == 2) {
        velmor_print_indented(fp, inner, "sizeOfStructOnly = %u\n", e->sizeOfStructOnly);
        // Kept in the record as the 64 bits of a floating-point number, so it has to be
        // reinterpreted and not converted.
        velmor_print_indented(fp, inner, "audioSampleRate = %lf\n", double_of_bits(e->audioSampleRate));
        velmor_print_indented(fp, inner, "numAudioChannels = %u\n", e->numAudioChannels);
        velmor_print_indented(fp, inner, "always7F000000 = 0x%08x\n", e->always7F000000);
        velmor_print_indented(fp, inner, "constBitsPerChannel = %u\n", e->constBitsPerChannel);
        velmor_print_indented(fp, inner, "formatSpecificFlags = 0x%08x\n", e->formatSpecificFlags);
        // The meaning of the flag bits depends on the format, so they are put into words for
        // linear PCM only; other formats show just the hex value above. The words stand one level
        // deeper, as a detail of that line.
        if (isom_is_lpcm_type(box))
            print_lpcm_flags(fp, inner + 1, e);
        velmor_print_indented(fp, inner, "constBytesPerAudioPacket = %u\n",
                              e->constBytesPerAudioPacket);
        velmor_print_indented(fp, inner, "constLPCMFramesPerAudioPacket = %u\n",
                              e->constLPCMFramesPerAudioPacket);
    }
    return 0;
}

// Prints the QuickTime text entry, whose colours are three 16-bit components, unlike the four
// 8-bit ones of tx3g. It needs nothing from the file, so that parameter stays unnamed.
int isom_print_qt_text_entry(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_text_sample_entry_t *e = static_cast<isom_text_sample_entry_t *>(box);
    print_entry_head(fp, box, level, "[text: QuickTime Text Description]\n");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "displayFlags = 0x%08d\n", e->displayFlags);
    velmor_print_indented(fp, inner, "textJustification = %d\n", e->textJustification);
    velmor_print_indented(fp, inner, "bgColor\n");
    print_rgb(fp, inner + 1, e->bgColor);
    velmor_print_indented(fp, inner, "top = %hd\n", e->top);
    velmor_print_indented(fp, inner, "left = %hd\n", e->left);
    velmor_print_indented(fp, inner, "bottom = %hd\n", e->bottom);
    velmor_print_indented(fp, inner, "right = %hd\n", e->right);
    velmor_print_indented(fp, inner, "scrpStartChar = %d\n", e->scrpStartChar);
    velmor_print_indented(fp, inner, "scrpHeight = %hd\n", e->scrpHeight);
    velmor_print_indented(fp, inner, "scrpAscent = %hd\n", e->scrpAscent);
    velmor_print_indented(fp, inner, "scrpFont = %hd\n", e->scrpFont);
    velmor_print_indented(fp, inner, "scrpFace = %hu\n", e->scrpFace);
    velmor_print_indented(fp, inner, "scrpSize = %hd\n", e->scrpSize);
    velmor_print_indented(fp, inner, "scrpColor\n");
    print_rgb(fp, inner + 1, e->scrpColor);
    // The name is a counted text that need not end in a zero byte, so the output is limited by a
    // precision. isom_text_length stops at the first zero byte and keeps the result within the int
    // that "%.*s" requires. An empty or absent name prints no line.
    if (e->font_name_length && e->font_name)
        velmor_print_indented(fp, inner, "font_name = %.*s\n",
                              isom_text_length(e->font_name, e->font_name_length), e->font_name);
    return 0;
}

// Prints the timed text entry with its default box, style and colours. The member types differ
// from the QuickTime entry above although many labels are the same, so the format specifiers
// cannot simply be copied between the two.
int isom_print_tx3g_entry(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_tx3g_sample_entry_t *e = static_cast<isom_tx3g_sample_entry_t *>(box);
    print_entry_head(fp, box, level, "[tx3g: Timed Text Description]\n");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "displayFlags = 0x%08d\n", (int)e->displayFlags);
    // Printed as signed bytes, so a stored 0xFF appears as -1.
    velmor_print_indented(fp, inner, "horizontal_justification = %hhd\n", e->horizontal_justification);
    velmor_print_indented(fp, inner, "vertical_justification = %hhd\n", e->vertical_justification);
    velmor_print_indented(fp, inner, "background_color_rgba\n");
    print_rgba(fp, inner + 1, e->background_color_rgba);
    velmor_print_indented(fp, inner, "top = %hd\n", e->top);
    velmor_print_indented(fp, inner, "left = %hd\n", e->left);
    velmor_print_indented(fp, inner, "bottom = %hd\n", e->bottom);
    velmor_print_indented(fp, inner, "right = %hd\n", e->right);
    velmor_print_indented(fp, inner, "startChar = %hu\n", e->startChar);
    velmor_print_indented(fp, inner, "endChar = %hu\n", e->endChar);
    // Just the number is shown; the font's name stands under the same font_ID in the font table,
    // which isom_print_ftab prints as a box of its own.
    velmor_print_indented(fp, inner, "font_ID = %hu\n", e->font_ID);
    velmor_print_indented(fp, inner, "face_style_flags = %hhu\n", e->face_style_flags);
    velmor_print_indented(fp, inner, "font_size = %hhu\n", e->font_size);
    velmor_print_indented(fp, inner, "text_color_rgba\n");
    print_rgba(fp, inner + 1, e->text_color_rgba);
    return 0;
}

// The common head is all that is printed: the decoder's configuration is in the esds box, which
// has its own row in the dispatch table.
int isom_print_mp4s_entry(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    print_coded_entry_head(fp, box, level, "MPEG-4 Systems Description");
    return 0;
}

// Prints the header bytes as hex, eight to a line.
int isom_print_glbl(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_glbl_t *glbl = static_cast<isom_glbl_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Global Header Box");
    // Without data the block ends after the box header, and the array's title is left out too.
    if (!glbl->header_data)
        return 0;
    velmor_print_indented(fp, level + 1, "global_header[]\n");
    uint32_t count = glbl->header_size;
    // Each pass prints one line. With 10 bytes the first pass covers 0 to 7 and the second starts
    // at 8 and covers 8 and 9; a count of 0 prints no line at all.
    for (uint32_t i = 0; i < count; i += 8) {
        // Prints nothing but the indentation; the bytes are then appended with plain fprintf.
        velmor_print_indented(fp, level + 2, "%s", "");
        uint32_t j = i;
        // Stops one byte short of the line's or the data's end, so that the byte after the loop
        // closes the line with a newline instead of a space. For the line starting at 8 of 10
        // bytes, the loop prints byte 8 and leaves j at 9, which is still inside the data.
        for (; j + 1 < count && j - i < 7; j++)
            fprintf(fp, "0x%02hhx ", glbl->header_data[j]);
        fprintf(fp, "0x%02hhx\n", glbl->header_data[j]);
    }
    return 0;
}

// Prints the four fractions as separate numerators and denominators. Nothing is divided, so a zero
// denominator is simply shown.
int isom_print_clap(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_clap_t *clap = static_cast<isom_clap_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Clean Aperture Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "cleanApertureWidthN = %u\n", clap->cleanApertureWidthN);
    velmor_print_indented(fp, inner, "cleanApertureWidthD = %u\n", clap->cleanApertureWidthD);
    velmor_print_indented(fp, inner, "cleanApertureHeightN = %u\n", clap->cleanApertureHeightN);
    velmor_print_indented(fp, inner, "cleanApertureHeightD = %u\n", clap->cleanApertureHeightD);
    // The offsets' numerators are signed, because the centre of the aperture can lie to either
    // side of the picture's centre; their denominators are not.
    velmor_print_indented(fp, inner, "horizOffN = %d\n", clap->horizOffN);
    velmor_print_indented(fp, inner, "horizOffD = %u\n", clap->horizOffD);
    velmor_print_indented(fp, inner, "vertOffN = %d\n", clap->vertOffN);
    velmor_print_indented(fp, inner, "vertOffD = %u\n", clap->vertOffD);
    return 0;
}

int isom_print_pasp(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_pasp_t *pasp = static_cast<isom_pasp_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Pixel Aspect Ratio Box");
    // Only the ratio of the two numbers matters for the pixel's shape: 40 and 33 describe a pixel
    // somewhat wider than high. They are printed as stored, without being reduced.
    velmor_print_indented(fp, level + 1, "hSpacing = %u\n", pasp->hSpacing);
    velmor_print_indented(fp, level + 1, "vSpacing = %u\n", pasp->vSpacing);
    return 0;
}

// Serves both the ISO and the QuickTime colr row; the form flag picks the title and the parameter
// type decides how many fields follow.
int isom_print_colr(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_colr_t *colr = static_cast<isom_colr_t *>(box);
    isom_print_fullbox_header(fp, level, box,
                              (box->manager & VELMOR_QT_FORM) ? "Color Parameter Box"
                                                              : "Colour Information Box");
    int inner = level + 1;
    uint32_t type = colr->color_parameter_type;
    velmor_print_indented(fp, inner, "color_parameter_type = %s\n", ISOM_4CC(type));
    bool nclx = type == VELMOR_4CC('n', 'c', 'l', 'x');
    // Only nclc and nclx carry the three index fields. For another type, such as an ICC profile,
    // those members say nothing about the box, so the output ends with the type.
    if (type != VELMOR_4CC('n', 'c', 'l', 'c') && !nclx)
        return 0;
    velmor_print_indented(fp, inner, "primaries_index = %hu\n", colr->primaries_index);
    velmor_print_indented(fp, inner, "transfer_function_index = %hu\n",
                          colr->transfer_function_index);
    velmor_print_indented(fp, inner, "matrix_index = %hu\n", colr->matrix_index);
    // The range flag exists in nclx alone, so nclc is finished here.
    if (!nclx)
        return 0;
    // An incomplete nclx box does not supply its range byte, and N/A keeps the member's default
    // from looking like a value read from the input.
    if (box->manager & VELMOR_INCOMPLETE_BOX) {
        velmor_print_indented(fp, inner, "full_range_flag = N/A\n");
        velmor_print_indented(fp, inner, "reserved = N/A\n");
    } else {
        velmor_print_indented(fp, inner, "full_range_flag = %hhu\n", colr->full_range_flag);
        velmor_print_indented(fp, inner, "reserved = 0x%08hhx\n", colr->reserved);
    }
    return 0;
}

int isom_print_gama(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    // The box's member is also called level; it is copied under another name because `level` is
    // the indentation here.
    uint32_t value = static_cast<isom_gama_t *>(box)->level;
    isom_print_fullbox_header(fp, level, box, "Gamma Level Box");
    // 2.2 has no exact 16.16 form: 0x23333 is 144179, and divided by 65536 it would print as
    // 2.199997. The value is therefore recognised by its bits and written out as 2.2.
    if (value == 0x23333) {
        velmor_print_indented(fp, level + 1, "level = 2.2 (standard television video gamma)\n");
        return 0;
    }
    velmor_print_indented(fp, level + 1, "level = %f", isom_ufixed_16_16(value));
    // The two ends of the range are markers, not real gamma values. The number is printed all the
    // same, so 0xFFFFFFFF shows as 65535.999985 followed by its meaning.
    if (value == 0)
        fprintf(fp, " (platform's standard gamma)");
    else if (value == 0xFFFFFFFF)
        fprintf(fp, " (no gamma-correction)");
    fprintf(fp, "\n");
    return 0;
}

// Prints the field count and, for interlaced video, the field order in words.
int isom_print_fiel(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_fiel_t *fiel = static_cast<isom_fiel_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Field/Frame Information Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "fields = %hhu (%s)\n", fiel->fields,
                          fiel->fields > 1 ? "interlaced" : "progressive scan");
    velmor_print_indented(fp, inner, "detail = %hhu", fiel->detail);
    // The detail code describes the order of fields, so with one field or none it gets no words,
    // just the newline still owed to the line above.
    if (fiel->fields <= 1) {
        fprintf(fp, "\n");
        return 0;
    }
    int index = 0;
    // The codes are defined for two fields. A detail of 9 becomes index 3 and prints "spatial
    // first line early"; an unlisted code, or a field count above 2, keeps index 0 and prints
    // "unknown".
    if (fiel->fields == 2) {
        switch (fiel->detail) {
        case 1: index = 1; break;
        case 6: index = 2; break;
        case 9: index = 3; break;
        case 14: index = 4; break;
        default: index = 0; break;
        }
    }
    fprintf(fp, " (%s)\n", field_detail_names[index]);
    return 0;
}

int isom_print_clli(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_clli_t *clli = static_cast<isom_clli_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Content Light Level Box");
    velmor_print_indented(fp, level + 1, "max_content_light_level = %hu\n",
                          clli->max_content_light_level);
    velmor_print_indented(fp, level + 1, "max_pic_average_light_level = %hu\n",
                          clli->max_pic_average_light_level);
    return 0;
}

// Prints the stored integers without scaling them to chromaticities or luminances. The primaries
// come in the order green, blue, red, which is easy to get wrong when these lines are changed.
int isom_print_mdcv(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_mdcv_t *m = static_cast<isom_mdcv_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Mastering Display Color Volume Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "display_primaries_g_x = %hu\n", m->display_primaries_g_x);
    velmor_print_indented(fp, inner, "display_primaries_g_y = %hu\n", m->display_primaries_g_y);
    velmor_print_indented(fp, inner, "display_primaries_b_x = %hu\n", m->display_primaries_b_x);
    velmor_print_indented(fp, inner, "display_primaries_b_y = %hu\n", m->display_primaries_b_y);
    velmor_print_indented(fp, inner, "display_primaries_r_x = %hu\n", m->display_primaries_r_x);
    velmor_print_indented(fp, inner, "display_primaries_r_y = %hu\n", m->display_primaries_r_y);
    velmor_print_indented(fp, inner, "white_point_x = %hu\n", m->white_point_x);
    velmor_print_indented(fp, inner, "white_point_y = %hu\n", m->white_point_y);
    velmor_print_indented(fp, inner, "max_display_mastering_luminance = %u\n",
                          m->max_display_mastering_luminance);
    velmor_print_indented(fp, inner, "min_display_mastering_luminance = %u\n",
                          m->min_display_mastering_luminance);
    return 0;
}

int isom_print_cspc(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    uint32_t format = static_cast<isom_cspc_t *>(box)->pixel_format;
    isom_print_fullbox_header(fp, level, box, "Colorspace Box");
    // The table has to be tried before the code is printed as text. The small numbers begin with a
    // zero byte, so 0x20 would give an empty text as a four-character code, whereas the table
    // gives "32 bit ARGB".
    for (const pixel_format_name_t *row = pixel_format_names; row->name; row++)
        if (row->code == format) {
            velmor_print_indented(fp, level + 1, "pixel_format = 0x%08x (%s)\n", format, row->name);
            return 0;
        }
    velmor_print_indented(fp, level + 1, "pixel_format = %s\n", ISOM_4CC(format));
    return 0;
}

int isom_print_sgbt(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Significant Bits Box");
    velmor_print_indented(fp, level + 1, "significantBits = %hhu\n",
                          static_cast<isom_sgbt_t *>(box)->significantBits);
    return 0;
}

int isom_print_stsl(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_stsl_t *stsl = static_cast<isom_stsl_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Sample Scale Box");
    int inner = level + 1;
    // Just the lowest bit is the flag; the other bits do not affect the output.
    velmor_print_indented(fp, inner, "constraint_flag = %s\n", (stsl->constraint_flag & 1) ? "on" : "off");
    // Indexed directly by scale_method. Entry 0 is a null placeholder that keeps the methods at
    // their own numbers 1 to 5.
    static const char *const methods[] = {nullptr, "'fill'", "'hidden'", "'meet'",
                                          "'slice' in the x-coodinate",
                                          "'slice' in the y-coodinate"};
    // Keeps the index inside the array and away from the null entry; 0 and values above 5 are
    // printed as plain numbers.
    if (stsl->scale_method >= 1 && stsl->scale_method <= 5)
        velmor_print_indented(fp, inner, "scale_method = %s\n", methods[stsl->scale_method]);
    else
        velmor_print_indented(fp, inner, "scale_method = %u\n", (unsigned)stsl->scale_method);
    velmor_print_indented(fp, inner, "display_center_x = %hu\n", (uint16_t)stsl->display_center_x);
    velmor_print_indented(fp, inner, "display_center_y = %hu\n", (uint16_t)stsl->display_center_y);
    return 0;
}

// Prints the header alone, since 'wave' is a container: the boxes in it are queued by the reader
// and printed through their own entries.
int isom_print_wave(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level,
                                       "Sound Information Decompression Parameters Box");
}

// This printer, like those of enda and the terminator below, has no row in the table above, so
// isom_print_extension_box does not lead here; it is reached through its declaration in
// printers.h.
int isom_print_frma(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Format Box");
    velmor_print_indented(fp, level + 1, "data_format = %s\n",
                          ISOM_4CC(static_cast<isom_frma_t *>(box)->data_format));
    return 0;
}

int isom_print_enda(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Audio Endian Box");
    // A nonzero value of whatever size counts as little endian.
    velmor_print_indented(fp, level + 1, "littleEndian = %s\n",
                          static_cast<isom_enda_t *>(box)->littleEndian ? "yes" : "no");
    return 0;
}

int isom_print_terminator(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    // The name is written out as a number because a code of zero would come out of ISOM_4CC as an
    // empty text. The position and size lines are therefore printed here by hand as well.
    velmor_print_indented(fp, level, "[0x00000000: Terminator Box]\n");
    velmor_print_indented(fp, level + 1, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, level + 1, "size = %llu\n", (unsigned long long)box->size);
    return 0;
}

// Prints the layout tag and bitmap as raw hex, followed by the channel descriptions when the
// record holds them.
int isom_print_chan(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_chan_t *chan = static_cast<isom_chan_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Audio Channel Layout Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "channelLayoutTag = 0x%08x\n", chan->channelLayoutTag);
    velmor_print_indented(fp, inner, "channelBitmap = 0x%08x\n", chan->channelBitmap);
    velmor_print_indented(fp, inner, "numberChannelDescriptions = %u\n",
                          chan->numberChannelDescriptions);
    // The pointer is tested along with the index, so a record that states a count but has no array
    // prints the count and no descriptions.
    for (uint32_t i = 0; chan->channelDescriptions && i < chan->numberChannelDescriptions; i++) {
        const isom_channel_description_t &d = chan->channelDescriptions[i];
        velmor_print_indented(fp, inner, "ChannelDescriptions[%u]\n", i);
        velmor_print_indented(fp, inner + 1, "channelLabel = 0x%08x\n", d.channelLabel);
        velmor_print_indented(fp, inner + 1, "channelFlags = 0x%08x\n", d.channelFlags);
        // The coordinates are held as the bits of 32-bit floats: 0xBF800000 prints as -1.000000.
        for (int c = 0; c < 3; c++)
            velmor_print_indented(fp, inner + 1, "coordinates[%d] = %f\n", c,
                                  float_of_bits(d.coordinates[c]));
    }
    return 0;
}

int isom_print_srat(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Sampling Rate Box");
    // A plain integer, unlike the 16.16 samplerate of the audio entry, whose whole part ends at
    // 65535; a rate such as 96000 fits here.
    velmor_print_indented(fp, level + 1, "sampling_rate = %u\n",
                          static_cast<isom_srat_t *>(box)->sampling_rate);
    return 0;
}

// Prints the font records in list order; the font_ID of each is what a tx3g entry refers to.
int isom_print_ftab(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_ftab_t *ftab = static_cast<isom_ftab_t *>(box);
    // Tested before anything is written, so a box without a list leaves no half-printed block, and
    // the negative result tells the caller that it failed.
    if (!ftab->list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Font Table Box");
    int inner = level + 1;
    velmor_print_indented(fp, inner, "entry_count = %hu\n", (unsigned short)ftab->list->entry_count);
    uint32_t i = 0;
    // The index advances in the loop's step together with the node, so a node without data is
    // skipped but still counted: if the second of three is empty, entry[0] and entry[2] are
    // printed.
    for (velmor_entry_t *e = ftab->list->head; e; e = e->next, i++) {
        const isom_font_record_t *font = (const isom_font_record_t *)e->data;
        if (!font)
            continue;
        velmor_print_indented(fp, inner, "entry[%hu]\n", (unsigned short)i);
        velmor_print_indented(fp, inner + 1, "font_ID = %hu\n", font->font_ID);
        // Handled as in the QuickTime text entry: the name is counted, not zero-terminated by
        // rule, and a record without one shows just its font_ID.
        if (font->font_name_length && font->font_name)
            velmor_print_indented(fp, inner + 1, "font_name = %.*s\n",
                                  isom_text_length(font->font_name, font->font_name_length),
                                  font->font_name);
    }
    return 0;
}
