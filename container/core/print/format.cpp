// The line forms that every printer shares: header blocks, durations, dates, matrices,
// sample flags, brands and colour tables.
#include "container/core/print/printers.h"

namespace {

// One row of the brand table: a packed four-character code and the text printed after it.
struct brand_description_t {
    uint32_t brand;
    const char *description;
};

// Packs a four-character literal into its code at compile time. Short brands need their trailing
// spaces, as in "qt  ", because all four characters are read.
#define B4(s) VELMOR_4CC(s[0], s[1], s[2], s[3])

// A new row must go in the place its code demands: by character value, digits come before capitals
// and capitals before small letters. The zero row only marks the end.
constexpr brand_description_t brand_descriptions[] = {
    {B4("3g2a"), "3GPP2"},
    {B4("3ge6"), "3GPP Release 6 Extended Presentation Profile"},
    {B4("3ge9"), "3GPP Release 9 Extended Presentation Profile"},
    {B4("3gf9"), "3GPP Release 9 File-delivery Server Profile"},
    {B4("3gg6"), "3GPP Release 6 General Profile"},
    {B4("3gg9"), "3GPP Release 9 General Profile"},
    {B4("3gh9"), "3GPP Release 9 Adaptive Streaming Profile"},
    {B4("3gm9"), "3GPP Release 9 Media Segment Profile"},
    {B4("3gp4"), "3GPP Release 4"},
    {B4("3gp5"), "3GPP Release 5"},
    {B4("3gp6"), "3GPP Release 6 Basic Profile"},
    {B4("3gp7"), "3GPP Release 7"},
    {B4("3gp8"), "3GPP Release 8"},
    {B4("3gp9"), "3GPP Release 9 Basic Profile"},
    {B4("3gr6"), "3GPP Release 6 Progressive Download Profile"},
    {B4("3gr9"), "3GPP Release 9 Progressive Download Profile"},
    {B4("3gs6"), "3GPP Release 6 Streaming Server Profile"},
    {B4("3gs9"), "3GPP Release 9 Streaming Server Profile"},
    {B4("3gt9"), "3GPP Release 9 Media Stream Recording Profile"},
    {B4("ARRI"), "ARRI Digital Camera"},
    {B4("CAEP"), "Canon Digital Camera"},
    {B4("CDes"), "Convergent Designs"},
    {B4("LCAG"), "Leica digital camera"},
    {B4("M4A "), "iTunes MPEG-4 audio protected or not"},
    {B4("M4B "), "iTunes AudioBook protected or not"},
    {B4("M4P "), "MPEG-4 protected audio"},
    {B4("M4V "), "MPEG-4 protected audio+video"},
    {B4("MFSM"), "Media File for Samsung video Metadata"},
    {B4("MPPI"), "Photo Player Multimedia Application Format"},
    {B4("ROSS"), "Ross Video"},
    {B4("avc1"), "Advanced Video Coding extensions"},
    {B4("bbxm"), "Blinkbox Master File"},
    {B4("caqv"), "Casio Digital Camera"},
    {B4("ccff"), "Common container file format"},
    {B4("da0a"), "DMB AF"},
    {B4("da0b"), "DMB AF"},
    {B4("da1a"), "DMB AF"},
    {B4("da1b"), "DMB AF"},
    {B4("da2a"), "DMB AF"},
    {B4("da2b"), "DMB AF"},
    {B4("da3a"), "DMB AF"},
    {B4("da3b"), "DMB AF"},
    {B4("dash"), "Indexed self-initializing Media Segment"},
    {B4("dby1"), "MP4 files with Dolby content"},
    {B4("dmb1"), "DMB AF"},
    {B4("dsms"), "Self-initializing Media Segment"},
    {B4("dv1a"), "DMB AF"},
    {B4("dv1b"), "DMB AF"},
    {B4("dv2a"), "DMB AF"},
    {B4("dv2b"), "DMB AF"},
    {B4("dv3a"), "DMB AF"},
    {B4("dv3b"), "DMB AF"},
    {B4("dvr1"), "DVB RTP"},
    {B4("dvt1"), "DVB Transport Stream"},
    {B4("ifrm"), "Apple iFrame"},
    {B4("isc2"), "Files encrypted according to ISMACryp 2.0"},
    {B4("iso2"), "ISO Base Media file format version 2"},
    {B4("iso3"), "ISO Base Media file format version 3"},
    {B4("iso4"), "ISO Base Media file format version 4"},
    {B4("iso5"), "ISO Base Media file format version 5"},
    {B4("iso6"), "ISO Base Media file format version 6"},
    {B4("iso7"), "ISO Base Media file format version 7"},
    {B4("isom"), "ISO Base Media file format version 1"},
    {B4("jpsi"), "The JPSearch data interchange format"},
    {B4("lmsg"), "last Media Segment indicator"},
    {B4("mj2s"), "Motion JPEG 2000 simple profile"},
    {B4("mjp2"), "Motion JPEG 2000, general profile"},
    {B4("mp21"), "MPEG-21"},
    {B4("mp41"), "MP4 version 1"},
    {B4("mp42"), "MP4 version 2"},
    {B4("mp71"), "MPEG-7 file-level metadata"},
    {B4("msdh"), "Media Segment"},
    {B4("msix"), "Indexed Media Segment"},
    {B4("niko"), "Nikon Digital Camera"},
    {B4("odcf"), "OMA DCF"},
    {B4("opf2"), "OMA PDCF"},
    {B4("opx2"), "OMA Adapted PDCF"},
    {B4("pana"), "Panasonic Digital Camera"},
    {B4("piff"), "Protected Interoperable File Format"},
    {B4("pnvi"), "Panasonic Video Intercom"},
    {B4("qt  "), "QuickTime file format"},
    {B4("risx"), "Representation Index Segment"},
    {B4("sdv "), "SD Video"},
    {B4("sims"), "Sub-Indexed Media Segment"},
    {B4("sisx"), "Single Index Segment"},
    {B4("ssss"), "Subsegment Index Segment"},
    {0, nullptr},
};
// Adding or removing a brand means changing this count as well.
static_assert(sizeof(brand_descriptions) / sizeof(brand_descriptions[0]) == 87,
              "86 brands and the end row");
// Leaves out the end row, so the search can never land on its null description.
constexpr size_t brand_count = sizeof(brand_descriptions) / sizeof(brand_descriptions[0]) - 1;

#undef B4

// The rows are in ascending order of their codes, which a box of many brands searches by halves.
constexpr bool brands_ascend()
{
    // Starts at 1 because each row is compared with the one before it. Equal codes fail too, which
    // rules out duplicate brands.
    for (size_t i = 1; i < brand_count; i++)
        if (brand_descriptions[i - 1].brand >= brand_descriptions[i].brand)
            return false;
    return true;
}
static_assert(brands_ascend(), "brand rows in ascending order of their codes");

// Returns the text for a brand, or null when the table has no such code. The text is static and
// must not be freed.
const char *brand_description(uint32_t brand)
{
    // The answer, if there is one, stays within low..high, with high excluded; 86 rows take at
    // most 7 halvings.
    size_t low = 0, high = brand_count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        // Keeps `middle` in the range when its code is equal, so the loop ends on the first row
        // not below `brand`.
        if (brand_descriptions[middle].brand < brand)
            low = middle + 1;
        else
            high = middle;
    }
    // `low` equals brand_count when the code lies above the last row, so the bound is tested
    // before the row is read.
    return low < brand_count && brand_descriptions[low].brand == brand ? brand_descriptions[low].description
                                                                      : nullptr;
}

void print_brand_line(FILE *fp, int level, const char *label, uint32_t brand)
{
    // Printed without a line end, because one of the two branches below finishes the line.
    velmor_print_indented(fp, level, "%s = %s", label, ISOM_4CC(brand));
    const char *description = brand_description(brand);
    if (description)
        fprintf(fp, " : %s\n", description);
    else
        fprintf(fp, "\n");
}

// True when all four bytes lie in 0x20..0x7F. For example 0x71742020 passes, while 0x00000001
// fails on its first byte.
bool is_printable_code(uint32_t code)
{
    for (int i = 0; i < 4; i++) {
        uint8_t c = (uint8_t)(code >> (24 - 8 * i));
        if (c < 0x20 || c > 0x7F)
            return false;
    }
    return true;
}

// The bytes 4..15 of an extended type as the groups 4-5, 6-7, 8-9 and 10-15.
void print_uuid_line(FILE *fp, int level, const isom_type_tag_t &type)
{
    // `id` starts at byte 4 of the extended type, so id[n] is byte n + 4; bytes 0..3 are in
    // user.fourcc.
    const uint8_t *id = type.user.id;
    unsigned group2 = (unsigned)id[0] << 8 | id[1];
    unsigned group3 = (unsigned)id[2] << 8 | id[3];
    unsigned group4 = (unsigned)id[4] << 8 | id[5];
    unsigned group5 = (unsigned)id[6] << 8 | id[7];
    // The casts come before the shifts, since a byte shifted by 24 as a plain int could overflow
    // into the sign.
    uint32_t group6 = (uint32_t)id[8] << 24 | (uint32_t)id[9] << 16 | (uint32_t)id[10] << 8 | id[11];
    // The last two fields have no dash between them: together they are the six bytes 10..15.
    velmor_print_indented(fp, level, "uuid = 0x%08x-%04hx-%04hx-%04hx-%04hx%08x\n", type.user.fourcc,
                          (unsigned short)group2, (unsigned short)group3, (unsigned short)group4,
                          (unsigned short)group5, group6);
}

// The header block shared by the generic and the named header; `name` null for the generic.
void print_header_block(FILE *fp, const isom_box_t *box, int level, const char *name)
{
    // A 'uuid' box gets a fixed title; its given name, if there is one, moves into the usertype
    // block below.
    bool uuid = box->type.fourcc == VELMOR_4CC('u', 'u', 'i', 'd');
    if (uuid)
        velmor_print_indented(fp, level, "[uuid: UUID Box]\n");
    else if (name)
        velmor_print_indented(fp, level, "[%s: %s]\n", ISOM_4CC(box->type.fourcc), name);
    else
        velmor_print_indented(fp, level, "[%s]\n", ISOM_4CC(box->type.fourcc));
    velmor_print_indented(fp, level + 1, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, level + 1, "size = %llu\n", (unsigned long long)box->size);
    if (!uuid)
        return;
    velmor_print_indented(fp, level + 1, "usertype\n");
    // A user type whose first four bytes are not text gets no type line; the uuid line still shows
    // them in hexadecimal.
    if (is_printable_code(box->type.user.fourcc))
        velmor_print_indented(fp, level + 2, "type = %s\n", ISOM_4CC(box->type.user.fourcc));
    if (name)
        velmor_print_indented(fp, level + 2, "name = %s\n", name);
    print_uuid_line(fp, level + 2, box->type);
}

// Days since 1970-01-01 to a Gregorian date.
void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day)
{
    // Moves the origin to 0000-03-01. With years starting in March, the leap day falls at the end
    // of a year and does not shift the other months.
    days += 719468;
    // An era is 400 years, or 146097 days. The adjustment makes the division round down for
    // negative counts: -1 gives era -1, not 0.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = (unsigned)(days - era * 146097);
    // Takes out the leap days so that dividing by 365 gives the year of the era. For 1970-01-01,
    // doe is 135080 and this gives 134991 / 365 = 369.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = (int64_t)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Continuing the example, doy is 306 and mp is 10, so the day is
    // 1, the month 1, and the year 1969 + 1 because January and February belong to the next
    // calendar year.
    unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = y + (*month <= 2);
}

} // namespace

// Makes a terminated copy of text that may lack its final zero. The caller releases it with
// free(); null means the length was too large or memory ran out.
char *isom_copy_print_text(const void *source, uint64_t length)
{
    // Keeps length + 1 from wrapping to 0 or being cut to a smaller size_t.
    if (length >= SIZE_MAX)
        return nullptr;
    char *text = (char *)malloc((size_t)length + 1);
    if (!text)
        return nullptr;
    // A null source gives an empty string, whatever length was passed.
    if (length && source)
        memcpy(text, source, (size_t)length);
    else
        length = 0;
    text[length] = '\0';
    return text;
}

// Has the signature of isom_printer_t, so it can serve as a box's printer; the file argument is
// not used.
int isom_print_box_header(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    print_header_block(fp, box, level, nullptr);
    return 0;
}

int isom_print_named_box_header(FILE *fp, const isom_box_t *box, int level, const char *name)
{
    print_header_block(fp, box, level, name);
    return 0;
}

// Adds version and flags to the header block, but only for boxes that carry them.
void isom_print_fullbox_header(FILE *fp, int level, const isom_box_t *box, const char *name)
{
    print_header_block(fp, box, level, name);
    // isom_box_setup makes the same exception: under an ISO 'stsd' a box has no version and flags,
    // whatever its code.
    if (isom_print_has_type(box->parent, VELMOR_BOX_TYPE_ISO_STSD))
        return; // a sample entry
    if (!isom_type_is_full_box(box))
        return;
    velmor_print_indented(fp, level + 1, "version = %hhu\n", box->version);
    // The flags field is 24 bits wide, hence the mask and the six digits.
    velmor_print_indented(fp, level + 1, "flags = 0x%06x\n", box->flags & 0xFFFFFF);
}

// Unpacks three 5-bit letters, each stored as its distance from 0x60. For example 0x55C4 holds 21,
// 14 and 4, which gives "und".
void isom_language_letters(uint16_t language, char letters[4])
{
    letters[0] = (char)(((language >> 10) & 0x1F) + 0x60);
    letters[1] = (char)(((language >> 5) & 0x1F) + 0x60);
    letters[2] = (char)((language & 0x1F) + 0x60);
    letters[3] = '\0';
}

// Writes hours, minutes, seconds and milliseconds. `timescale` must not be 0. For example
// 329535000 at 90000 is 3661.5 seconds, written as 01:01:01.500.
void isom_format_time(char *text, size_t size, uint64_t value, uint32_t timescale)
{
    uint64_t whole = value / timescale;
    int32_t s = (int32_t)whole;
    // Past the range of the seconds the fraction comes from the remainder, which keeps the
    // milliseconds a number of milliseconds.
    double fraction = whole <= INT32_MAX ? (double)value / (double)timescale - s
                                         : (double)(value % timescale) / (double)timescale;
    int milliseconds = (int)(fraction * 1000 + 0.5);
    snprintf(text, size, "%02d:%02d:%02d.%03d", s / 3600, (s / 60) % 60, s % 60, milliseconds);
}

void print_duration(FILE *fp, int level, const char *label, uint64_t duration,
                    uint32_t timescale)
{
    // isom_format_time divides by the timescale, so without one only the raw number is printed.
    if (timescale == 0) {
        velmor_print_indented(fp, level, "duration = %llu\n", (unsigned long long)duration);
        return;
    }
    char text[64];
    isom_format_time(text, sizeof(text), duration, timescale);
    velmor_print_indented(fp, level, "%s = %llu (%s)\n", label, (unsigned long long)duration,
                          text);
}

// Turns seconds since 1904 into a date line that already ends in a newline. For example 2082844800
// is exactly 24107 days and gives 1970/01/01, 00:00:00.
const char *format_utc_1904(uint64_t seconds)
{
    // One shared buffer: the next call overwrites the result, so use or copy it before calling
    // again.
    static char text[80];
    // 1904-01-01 lies 24107 days before 1970-01-01.
    int64_t days = (int64_t)(seconds / 86400) - 24107;
    uint64_t rest = seconds % 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    snprintf(text, sizeof(text), "UTC %lld/%02u/%02u, %02u:%02u:%02u\n", (long long)year, month,
             day, (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60), (unsigned)(rest % 60));
    return text;
}

// Arguments come row by row. The third column is 2.30 fixed point and the others 16.16, so
// 0x40000000 there and 0x00010000 elsewhere both print as 1.000000.
void print_matrix(FILE *fp, int level, int32_t a, int32_t b, int32_t u, int32_t c, int32_t d,
                  int32_t v, int32_t x, int32_t y, int32_t w)
{
    velmor_print_indented(fp, level, "| a, b, u |   | %f, %f, %f |\n", isom_fixed_16_16(a),
                          isom_fixed_16_16(b), isom_fixed_2_30(u));
    velmor_print_indented(fp, level, "| c, d, v | = | %f, %f, %f |\n", isom_fixed_16_16(c),
                          isom_fixed_16_16(d), isom_fixed_2_30(v));
    velmor_print_indented(fp, level, "| x, y, w |   | %f, %f, %f |\n", isom_fixed_16_16(x),
                          isom_fixed_16_16(y), isom_fixed_2_30(w));
}

// Each field is a two-bit code in which 1 and 2 have opposite meanings; 0 and 3 print nothing.
// Values 2, 1, 2 print independent, non-disposable and non-redundant.
void print_sample_dependency(FILE *fp, int level, uint8_t depends_on, uint8_t is_depended_on,
                             uint8_t has_redundancy)
{
    if (depends_on == 2)
        velmor_print_indented(fp, level, "independent\n");
    else if (depends_on == 1)
        velmor_print_indented(fp, level, "dependent\n");
    if (is_depended_on == 1)
        velmor_print_indented(fp, level, "non-disposable\n");
    else if (is_depended_on == 2)
        velmor_print_indented(fp, level, "disposable\n");
    if (has_redundancy == 1)
        velmor_print_indented(fp, level, "redundant\n");
    else if (has_redundancy == 2)
        velmor_print_indented(fp, level, "non-redundant\n");
}

// Prints the flags as one word, then one level deeper the meaning of each field that says
// something.
void print_sample_flags(FILE *fp, int level, const char *label, const isom_sample_flags_t *flags)
{
    velmor_print_indented(fp, level, "%s = 0x%08x\n", label, isom_sample_flags_word(*flags));
    int inner = level + 1;
    // Indexed by is_leading; the null at 0 means that value gets no line.
    static const char *const leading[] = {nullptr, "undecodable leading", "non-leading",
                                          "decodable leading"};
    // The mask keeps the index within the four entries.
    if (leading[flags->is_leading & 3])
        velmor_print_indented(fp, inner, "%s\n", leading[flags->is_leading & 3]);
    print_sample_dependency(fp, inner, flags->sample_depends_on, flags->sample_is_depended_on,
                            flags->sample_has_redundancy);
    if (flags->sample_padding_value)
        velmor_print_indented(fp, inner, "padding_bits = %hhu\n", flags->sample_padding_value);
    // This line is printed in either case, unlike the padding above, which appears only when it is
    // not zero.
    velmor_print_indented(fp, inner, flags->sample_is_non_sync_sample ? "non-sync sample\n"
                                                                       : "sync sample\n");
    velmor_print_indented(fp, inner, "degradation_priority = %hu\n",
                          flags->sample_degradation_priority);
}

// Inside this function brand_count is the parameter, the number of compatible brands, and hides
// the table's row count of the same name.
void print_brands(FILE *fp, int level, uint32_t major_brand, uint32_t minor_version,
                  uint32_t brand_count, const uint32_t *brands)
{
    print_brand_line(fp, level, "major_brand", major_brand);
    velmor_print_indented(fp, level, "minor_version = %u\n", minor_version);
    velmor_print_indented(fp, level, "compatible_brands\n");
    // A null array prints no brands, even with a nonzero count.
    for (uint32_t i = 0; brands && i < brand_count; i++) {
        // A zero entry has no characters to show, so it is marked as void but keeps its index.
        if (brands[i] == 0) {
            velmor_print_indented(fp, level + 1, "brand[%u] = (void)\n", i);
            continue;
        }
        // Large enough for the longest index: "brand[4294967295]" takes 17 characters and the
        // terminator.
        char label[32];
        snprintf(label, sizeof(label), "brand[%u]", i);
        print_brand_line(fp, level + 1, label, brands[i]);
    }
}

void isom_print_color_table(FILE *fp, int level, const isom_color_table_t *table)
{
    if (!table->array)
        return;
    velmor_print_indented(fp, level, "ctSeed = %u\n", table->ctSeed);
    velmor_print_indented(fp, level, "ctFlags = 0x%04hx\n", table->ctFlags);
    velmor_print_indented(fp, level, "ctSize = %hu\n", table->ctSize);
    velmor_print_indented(fp, level, "ctTable\n");
    // ctSize is the last index, not the count, so the array must hold ctSize + 1 entries: 255
    // prints 256 lines. The 32-bit counter lets the loop end even at 65535.
    for (uint32_t i = 0; i <= table->ctSize; i++) {
        const isom_color_table_entry_t &e = table->array[i];
        velmor_print_indented(fp, level + 1,
                              "color[%hu] = { 0x%04hx, 0x%04hx, 0x%04hx, 0x%04hx }\n",
                              (unsigned short)i, e.value, e.r, e.g, e.b);
    }
}

// The returned header still belongs to the file, so it must not be released or kept beyond the
// file's life.
const isom_mvhd_t *isom_print_movie_header(const velmor_file_t *file)
{
    // The order matters: 'moov' must be known to exist before its mvhd slot is read. A missing or
    // sentinel box at either step gives null.
    if (!file || !VELMOR_IS_EXISTING_BOX(file->moov) || !VELMOR_IS_EXISTING_BOX(file->moov->mvhd))
        return nullptr;
    return file->moov->mvhd;
}
