// Printers of user data (chapter list, copyright, the QuickTime window and playback atoms)
// and of metadata ('meta', 'keys', 'ilst', the metadata items and their 'mean', 'name' and
// 'data' boxes).
#include "container/core/print/printers.h"

namespace {

struct code_name_t {
    uint32_t code;
    const char *name;
};

// Needs a string of at least four characters and uses the first four as the code. It is undefined
// again after the table, so the short name stays local to it.
#define C4(s) VELMOR_4CC(s[0], s[1], s[2], s[3])

const code_name_t metadata_item_names[] = {
    {0xA9616C62, "Album Name"},   // ©alb
    {0xA9415254, "Artist"},       // ©ART
    {0xA9636D74, "User Comment"}, // ©cmt
    {0xA9646179, "Release Date"}, // ©day
    {0xA9656E63, "Encoded By"},   // ©enc
    {0xA967656E, "User Genre"},   // ©gen
    {0xA9677270, "Grouping"},     // ©grp
    {0xA96C7972, "Lyrics"},       // ©lyr
    {0xA96E616D, "Title"},        // ©nam
    {0xA9746F6F, "Encoding Tool"}, // ©too
    {0xA9777274, "Composer"},     // ©wrt
    {C4("aART"), "Album Artist"},
    {C4("catg"), "Podcast Category"},
    {C4("covr"), "Cover Art"},
    {C4("cpil"), "Disc Compilation"},
    {C4("cprt"), "Copyright"},
    {C4("desc"), "Description"},
    {C4("disk"), "Disc Number"},
    {C4("egid"), "Episode Global Unique ID"},
    {C4("gnre"), "Pre-defined Genre"},
    {C4("grup"), "Grouping (Overall work like TIT1 in ID3)"},
    {C4("hdvd"), "High Definition Video"},
    {C4("keyw"), "Podcast Keyword"},
    {C4("ldes"), "Long Description"},
    {C4("pcst"), "Podcast"},
    {C4("pgap"), "Gapless Playback"},
    {C4("purd"), "Purchase Date"},
    {C4("purl"), "Podcast URL"},
    {C4("rtng"), "Content Rating"},
    {C4("stik"), "Media Type"},
    {C4("tmpo"), "Beats Per Minute"},
    {C4("trkn"), "Track Number"},
    {C4("tven"), "TV Episode ID"},
    {C4("tves"), "TV Episode"},
    {C4("tvnn"), "TV Network"},
    {C4("tvsh"), "TV Show Name"},
    {C4("tvsn"), "TV Season"},
    {C4("apID"), "iTunes Account Used for Purchase"},
    {C4("akID"), "iTunes Account Type"},
    {C4("atID"), "iTunes Artist ID"},
    {C4("cmID"), "iTunes Composer ID"},
    {C4("cnID"), "iTunes Catalog ID"},
    {C4("geID"), "iTunes TV Genre ID"},
    {C4("plID"), "iTunes Playlist ID"},
    {C4("sfID"), "iTunes Country Code"},
    {C4("soal"), "Sort Album"},
    {C4("soar"), "Sort Artist"},
    {C4("soaa"), "Sort Album Artist"},
    {C4("soco"), "Sort Composer"},
    {C4("sonm"), "Sort Name"},
    {C4("sosn"), "Sort Show"},
    {C4("----"), "Custom Metadata Item"},
    {0, nullptr},
};
// Ties the table to its row count, so a row added or lost by accident stops the build; a
// deliberate change has to update the number too.
static_assert(sizeof(metadata_item_names) / sizeof(metadata_item_names[0]) == 53,
              "52 item names and the end row");

#undef C4

// The type is signed and 64 bits wide so that the end mark -1 cannot equal an unsigned 32-bit
// type: 0xFFFFFFFF widens to 4294967295. Zero could not serve as the end mark, since both tables
// list it as a real type.
struct type_name_t {
    int64_t type;
    const char *name;
};

// Looked up with the 24-bit type of a 'data' box under a QuickTime 'meta'. The same number can
// mean something else in the next table: 24 is a Float64 here and a parental advisory there, so
// the two cannot be merged.
const type_name_t qt_well_known_types[] = {
    {0, "reserved"},
    {1, "UTF-8"},
    {2, "UTF-16 BE"},
    {3, "S/JIS"},
    {4, "UTF-8 sort"},
    {5, "UTF-16 sort"},
    {13, "JPEG in a JFIF wrapper"},
    {14, "PNG in a PNG wrapper"},
    {21, "BE Signed Integer"},
    {22, "BE Unsigned Integer"},
    {23, "BE Float32"},
    {24, "BE Float64"},
    {27, "BMP (Windows bitmap format graphics)"},
    {28, "QuickTime Metadata box"},
    {-1, nullptr},
};

// Looked up with the one-byte type_code. A name here does not promise a decoded value: types 0 and
// 18 are named, yet print_itunes_data_value shows their bytes in hex.
const type_name_t itunes_data_type_names[] = {
    {0, "Implicit"},
    {1, "UTF-8"},
    {2, "UTF-16 BE"},
    {3, "S/JIS"},
    {6, "HTML"},
    {7, "XML"},
    {8, "UUID"},
    {9, "ISRC"},
    {10, "MI3P"},
    {12, "GIF"},
    {13, "JPEG in a JFIF wrapper"},
    {14, "PNG in a PNG wrapper"},
    {15, "URL"},
    {16, "duration"},
    {17, "date/time"},
    {18, "Genres"},
    {21, "BE Signed Integer"},
    {24, "RIAA-PA (RIAA Parental advisory)"},
    {25, "UPC (Universal Product Code)"},
    {27, "BMP (Windows bitmap format graphics)"},
    {-1, nullptr},
};

// No length is passed, so the table must end with a row of type -1. The result is a string
// constant in every case, never null, and must not be freed.
const char *type_name(const type_name_t *table, int64_t type)
{
    for (; table->type != -1; table++)
        if (table->type == type)
            return table->name;
    return "Unknown";
}

const char *item_name(uint32_t code)
{
    // The walk ends at the null name and not at a zero code, so a row is usable only if it has a
    // name.
    for (const code_name_t *row = metadata_item_names; row->name; row++)
        if (row->code == code)
            return row->name;
    return "Unknown";
}

// True when the 'meta' `levels` parents above `box` is the QuickTime form.
bool qt_meta_above(const isom_box_t *box, int levels)
{
    // Each parent is checked before its link is followed, so a chain that ends early gives false.
    // From an item the steps are 'ilst' and 'meta', hence 2 levels; from a 'data' box the item
    // comes first, hence 3.
    for (int i = 0; i < levels; i++) {
        if (!VELMOR_IS_EXISTING_BOX(box))
            return false;
        box = box->parent;
    }
    return VELMOR_IS_EXISTING_BOX(box) && box->type.fourcc == VELMOR_4CC('m', 'e', 't', 'a') &&
           (box->manager & VELMOR_QT_FORM);
}

// Big-endian integers of up to eight bytes.
uint64_t be_unsigned(const uint8_t *bytes, uint32_t length)
{
    // Each new byte moves the earlier ones up by eight bits: 0x01 0x02 gives 0x0102, which is 258.
    // A ninth byte would push the first one out, so callers must keep the length to eight; a
    // length of zero gives 0.
    uint64_t value = 0;
    for (uint32_t i = 0; i < length; i++)
        value = value << 8 | bytes[i];
    return value;
}

int64_t be_signed(const uint8_t *bytes, uint32_t length)
{
    // The sign test below reads bytes[0], which an empty value does not have.
    if (length == 0)
        return 0;
    uint64_t value = be_unsigned(bytes, length);
    // Fills the bytes above a short negative value with ones. The single byte 0xFE becomes
    // 0xFFFFFFFFFFFFFFFE, which is -2. Eight bytes already fill the result, and shifting by 64
    // would be undefined.
    if (length < 8 && (bytes[0] & 0x80))
        value |= ~0ULL << (8 * length);
    return (int64_t)value;
}

void print_hex_value(FILE *fp, int level, const uint8_t *value, uint32_t length)
{
    // A null or empty value still gets its label and line end, only without the 0x prefix and
    // digits.
    velmor_print_indented(fp, level, "value = ");
    if (value && length) {
        fprintf(fp, "0x");
        for (uint32_t i = 0; i < length; i++)
            fprintf(fp, "%02hhx", value[i]);
    }
    fprintf(fp, "\n");
}

int print_text_value(FILE *fp, int level, const uint8_t *value, uint32_t length)
{
    // The copy belongs to this function. It is made before any output, so a failure returns -2
    // without leaving half a line.
    char *text = isom_copy_print_text(value, length);
    if (!text)
        return -2;
    velmor_print_indented(fp, level, "value = %s\n", text);
    free(text);
    return 0;
}

int print_qt_data_value(FILE *fp, int level, uint32_t type, const uint8_t *value, uint32_t length)
{
    // Past this point there is at least one byte. Both a null pointer and a zero length count as
    // no value.
    if (!value || !length) {
        velmor_print_indented(fp, level, "value = (null)\n");
        return 0;
    }
    // A case that breaks instead of returning has met a length that does not suit its type, and
    // the value goes to the hex dump at the end: a Float32 of three bytes is shown as raw bytes.
    // Of the text types only UTF-8 is printed as text here.
    switch (type) {
    case 1:
        return print_text_value(fp, level, value, length);
    case 13:
    case 14:
    case 27:
        velmor_print_indented(fp, level, "value = (binary data)\n");
        return 0;
    case 21:
        // One to four bytes are accepted, so the two bytes 0xFF 0x38 print as -200. Longer
        // integers are shown in hex.
        if (length <= 4) {
            velmor_print_indented(fp, level, "value = %lld\n", (long long)be_signed(value, length));
            return 0;
        }
        break;
    case 22:
        if (length <= 4) {
            velmor_print_indented(fp, level, "value = %u\n", (uint32_t)be_unsigned(value, length));
            return 0;
        }
        break;
    case 23:
        if (length == 4) {
            // Building the integer first makes the result independent of the machine's byte order,
            // and memcpy moves the bits into the float without breaking the aliasing rules. The
            // bytes 3F 80 00 00 give 1.000000.
            uint32_t bits = (uint32_t)be_unsigned(value, 4);
            float number;
            memcpy(&number, &bits, sizeof(number));
            velmor_print_indented(fp, level, "value = %f\n", number);
            return 0;
        }
        break;
    case 24:
        if (length == 8) {
            uint64_t bits = be_unsigned(value, 8);
            double number;
            memcpy(&number, &bits, sizeof(number));
            velmor_print_indented(fp, level, "value = %lf\n", number);
            return 0;
        }
        break;
    default:
        break;
    }
    print_hex_value(fp, level, value, length);
    return 0;
}

int print_itunes_data_value(FILE *fp, int level, uint8_t code, const uint8_t *value,
                            uint32_t length)
{
    // The advisory case below reads value[0] without a length test of its own and relies on this
    // early return.
    if (!value || !length) {
        velmor_print_indented(fp, level, "value = (null)\n");
        return 0;
    }
    // Works like the QuickTime switch, with unsuitable lengths and unhandled codes ending in the
    // hex dump, but the numbers follow the other type table and more of the text types are printed
    // as text.
    switch (code) {
    case 6:
    case 7:
    case 12:
    case 13:
    case 14:
    case 27:
        velmor_print_indented(fp, level, "value = (binary data)\n");
        return 0;
    case 8:
        // The 16 bytes are printed in groups of 4, 2, 2, 2 and 6. The last group is put together
        // from a 2-byte and a 4-byte read, which is why the format has no dash before its final
        // field.
        if (length == 16) {
            velmor_print_indented(fp, level,
                                  "value = 0x%08x-%04hx-%04hx-%04hx-%04hx%08x\n",
                                  (uint32_t)be_unsigned(value, 4),
                                  (unsigned short)be_unsigned(value + 4, 2),
                                  (unsigned short)be_unsigned(value + 6, 2),
                                  (unsigned short)be_unsigned(value + 8, 2),
                                  (unsigned short)be_unsigned(value + 10, 2),
                                  (uint32_t)be_unsigned(value + 12, 4));
            return 0;
        }
        break;
    case 16:
        // Only a 4-byte duration is decoded: 00 00 0B B8 prints as 3000 milliseconds.
        if (length == 4) {
            velmor_print_indented(fp, level, "value = %u milliseconds\n",
                                  (uint32_t)be_unsigned(value, 4));
            return 0;
        }
        break;
    case 17:
        if (length == 4 || length == 8) {
            velmor_print_indented(fp, level, "value = %s",
                                  format_utc_1904(be_unsigned(value, length)));
            return 0;
        }
        break;
    case 21:
        // Accepts up to eight bytes, the most be_signed can hold, where the QuickTime printer
        // stops at four.
        if (length <= 8) {
            velmor_print_indented(fp, level, "value = %lld\n", (long long)be_signed(value, length));
            return 0;
        }
        break;
    case 24:
        // Only the first byte is looked at, whatever the length. The number is printed in all
        // cases, and a value other than 255, 1 or 0 gets no words after it.
        velmor_print_indented(fp, level, "value = %hhu", value[0]);
        if (value[0] == 255)
            fprintf(fp, " (no)");
        else if (value[0] == 1)
            fprintf(fp, " (yes)");
        else if (value[0] == 0)
            fprintf(fp, " (unspecified)");
        fprintf(fp, "\n");
        return 0;
    case 1:
    case 2:
    case 3:
    case 9:
    case 10:
    case 15:
    case 25:
        return print_text_value(fp, level, value, length);
    default:
        break;
    }
    print_hex_value(fp, level, value, length);
    return 0;
}

// 'mean' and 'name': a full box holding one text.
int print_item_text(FILE *fp, isom_box_t *box, int level, const char *name, const char *label,
                    const uint8_t *text, uint32_t length)
{
    // The header goes out before the copy is made, so a return of -2 leaves a header without its
    // text line. A null text is passed on with length 0, whatever length the box claims.
    isom_print_fullbox_header(fp, level, box, name);
    char *copy = isom_copy_print_text(text, text ? length : 0);
    if (!copy)
        return -2;
    velmor_print_indented(fp, level + 1, "%s = %s\n", label, copy);
    free(copy);
    return 0;
}

} // namespace

int isom_print_udta(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "User Data Box");
}

int isom_print_chpl(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    isom_chpl_t *chpl = static_cast<isom_chpl_t *>(box);
    uint32_t timescale = 10000000; // 100-nanosecond units
    // Only version 0 counts start times in the movie's timescale, so it needs a movie header with
    // a nonzero timescale and fails without one, before anything is printed. Other versions keep
    // the fixed unit: a start time of 25000000 is 2.5 seconds.
    if (box->version == 0) {
        const isom_mvhd_t *mvhd = isom_print_movie_header(file);
        if (!mvhd || mvhd->timescale == 0)
            return -3;
        timescale = mvhd->timescale;
    }
    isom_print_fullbox_header(fp, level, box, "Chapter List Box");
    int inner = level + 1;
    uint32_t count = chpl->list ? chpl->list->entry_count : 0;
    // Version 1 has an extra byte and a 32-bit count; the other versions are printed with an 8-bit
    // count.
    if (box->version == 1) {
        velmor_print_indented(fp, inner, "unknown = 0x%02hhx\n", chpl->unknown);
        velmor_print_indented(fp, inner, "entry_count = %u\n", count);
    } else {
        velmor_print_indented(fp, inner, "entry_count = %hhu\n", (uint8_t)count);
    }
    uint32_t i = 0;
    for (velmor_entry_t *e = chpl->list ? chpl->list->head : nullptr; e; e = e->next, i++) {
        const isom_chpl_entry_t *chapter = (const isom_chpl_entry_t *)e->data;
        // The index still advances over an entry without data, so the chapter numbers shown are
        // positions in the list.
        if (!chapter)
            continue;
        velmor_print_indented(fp, inner, "chapter[%u]\n", i);
        char start[64];
        isom_format_time(start, sizeof(start), chapter->start_time, timescale);
        velmor_print_indented(fp, inner + 1, "start_time = %s\n", start);
        const char *name = chapter->chapter_name ? chapter->chapter_name : "";
        // The name is printed with an explicit precision of this length, so the output does not
        // depend on a terminating zero.
        int length = isom_text_length(name, chapter->chapter_name_length);
        // The length test keeps memcmp inside the name. The three bytes of the UTF-8 byte order
        // mark are skipped: a length of 8 prints the 5 bytes from name + 3.
        if (length >= 3 && memcmp(name, "\xEF\xBB\xBF", 3) == 0)
            velmor_print_indented(fp, inner + 1, "chapter_name = %.*s ( it has BOM in it )\n",
                                  length - 3, name + 3);
        else
            velmor_print_indented(fp, inner + 1, "chapter_name = %.*s\n", length, name);
    }
    return 0;
}

int isom_print_meta(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    // The QuickTime form is not a full box, so it has no version and flags to show.
    if (box->manager & VELMOR_QT_FORM)
        return isom_print_named_box_header(fp, box, level, "Metadata Box");
    isom_print_named_box_header(fp, box, level, "Meta Box");
    velmor_print_indented(fp, level + 1, "version = %hhu\n", box->version);
    velmor_print_indented(fp, level + 1, "flags = 0x%06x\n", box->flags & 0xFFFFFF);
    return 0;
}

int isom_print_keys(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    const velmor_entry_list_t *list = static_cast<isom_keys_t *>(box)->list;
    if (!list)
        return -3;
    isom_print_fullbox_header(fp, level, box, "Metadata Item Keys Box");
    velmor_print_indented(fp, level + 1, "entry_count = %u\n", list->entry_count);
    // Keys are numbered from 1, and an entry without data still uses up its number, so later keys
    // keep their position.
    uint32_t k = 1;
    for (const velmor_entry_t *e = list->head; e; e = e->next, k++) {
        const isom_keys_entry_t *key = (const isom_keys_entry_t *)e->data;
        if (!key)
            continue;
        // key_size also covers the 8 bytes of the size and namespace fields: a key_size of 35
        // leaves 27 bytes of value. The comparison comes first because subtracting from a smaller
        // size would wrap around to a huge length.
        uint32_t value_size = key->key_size > 8 && key->key_value ? key->key_size - 8 : 0;
        char *value = isom_copy_print_text(key->key_value, value_size);
        if (!value)
            return -2;
        velmor_print_indented(fp, level + 1, "[key %u]\n", k);
        velmor_print_indented(fp, level + 2, "key_size = %u\n", key->key_size);
        velmor_print_indented(fp, level + 2, "key_namespace = %s\n", ISOM_4CC(key->key_namespace));
        velmor_print_indented(fp, level + 2, "key_value = %s\n", value);
        free(value);
    }
    return 0;
}

int isom_print_ilst(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    return isom_print_named_box_header(fp, box, level, "Metadata Item List Box");
}

int isom_print_ilst_item(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    // Under a QuickTime 'meta' the item's type is a key index and not four letters, so the heading
    // is written here by hand instead of through the header helper, which gets a name found by
    // code.
    if (qt_meta_above(box, 2)) {
        velmor_print_indented(fp, level, "[key_index %u: Metadata Item Box]\n", box->type.fourcc);
        velmor_print_indented(fp, level + 1, "position = %llu\n", (unsigned long long)box->pos);
        velmor_print_indented(fp, level + 1, "size = %llu\n", (unsigned long long)box->size);
        return 0;
    }
    const char *item = item_name(box->type.fourcc);
    // The 2 extra bytes hold the closing parenthesis and the terminating zero.
    size_t length = strlen("Metadata Item Box (") + strlen(item) + 2;
    char *name = (char *)malloc(length);
    if (!name)
        return -2;
    snprintf(name, length, "Metadata Item Box (%s)", item);
    isom_print_named_box_header(fp, box, level, name);
    free(name);
    return 0;
}

int isom_print_mean(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_mean_t *mean = static_cast<isom_mean_t *>(box);
    return print_item_text(fp, box, level, "Mean Box", "meaning_string", mean->meaning_string,
                           mean->meaning_string_length);
}

int isom_print_name(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_name_t *name = static_cast<isom_name_t *>(box);
    return print_item_text(fp, box, level, "Name Box", "name", name->name, name->name_length);
}

int isom_print_data(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_data_t *data = static_cast<isom_data_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Data Box");
    int inner = level + 1;
    const uint8_t *value = data->value;
    // A missing value forces the length to 0, so both value printers report it as null.
    uint32_t length = value ? data->value_length : 0;
    if (qt_meta_above(box, 3)) {
        // The type indicator: the set byte and a 24-bit well-known type.
        uint8_t set = (uint8_t)(data->reserved >> 8);
        // The type is put together from three fields: the low byte of reserved, then
        // type_set_identifier, then type_code. With 0x0001, 0x02 and 0x03 it is 0x010203, or
        // 66051; with zeros in the first two, type_code 21 is simply type 21.
        uint32_t type = (uint32_t)(data->reserved & 0xFF) << 16 |
                        (uint32_t)data->type_set_identifier << 8 | data->type_code;
        velmor_print_indented(fp, inner, "type_set_indicator = %hhu\n", set);
        velmor_print_indented(fp, inner, "well_known_type = %u (%s)\n", type,
                              type_name(qt_well_known_types, type));
        velmor_print_indented(fp, inner, "locale_indicator = %u\n", data->the_locale);
        return print_qt_data_value(fp, inner, type, value, length);
    }
    velmor_print_indented(fp, inner, "reserved = %hu\n", data->reserved);
    velmor_print_indented(fp, inner, "type_set_identifier = %hhu%s\n", data->type_set_identifier,
                          data->type_set_identifier == 0 ? " (basic type set)" : "");
    velmor_print_indented(fp, inner, "type_code = %hhu (%s)\n", data->type_code,
                          type_name(itunes_data_type_names, data->type_code));
    velmor_print_indented(fp, inner, "the_locale = %u\n", data->the_locale);
    return print_itunes_data_value(fp, inner, data->type_code, value, length);
}

int isom_print_wloc(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_WLOC_t *wloc = static_cast<isom_WLOC_t *>(box);
    isom_print_fullbox_header(fp, level, box, "Window Location Box");
    velmor_print_indented(fp, level + 1, "x = %hu\n", wloc->x);
    velmor_print_indented(fp, level + 1, "y = %hu\n", wloc->y);
    return 0;
}

int isom_print_loop(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    uint32_t mode = static_cast<isom_LOOP_t *>(box)->looping_mode;
    isom_print_fullbox_header(fp, level, box, "Looping Box");
    velmor_print_indented(fp, level + 1, "looping_mode = %u", mode);
    static const char *const names[] = {" (none)\n", " (looping)\n", " (palindromic looping)\n"};
    // The names carry their own line end. The mode is unsigned, so one comparison keeps the index
    // inside the array, and a mode above 2 prints just its number.
    fprintf(fp, "%s", mode <= 2 ? names[mode] : "\n");
    return 0;
}

int isom_print_selo(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Play Selection Only Box");
    velmor_print_indented(fp, level + 1, "selection_only = %hhu\n",
                          static_cast<isom_SelO_t *>(box)->selection_only);
    return 0;
}

int isom_print_allf(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_print_fullbox_header(fp, level, box, "Play All Frames Box");
    velmor_print_indented(fp, level + 1, "play_all_frames = %hhu\n",
                          static_cast<isom_AllF_t *>(box)->play_all_frames);
    return 0;
}

int isom_print_cprt(FILE *fp, velmor_file_t *, isom_box_t *box, int level)
{
    isom_cprt_t *cprt = static_cast<isom_cprt_t *>(box);
    // Copied before the header is printed, so a failure leaves no output for this box.
    char *notice = isom_copy_print_text(cprt->notice, cprt->notice ? cprt->notice_length : 0);
    if (!notice)
        return -2;
    isom_print_fullbox_header(fp, level, box, "Copyright Box");
    // Room for three letters and the terminating zero that the %s below needs.
    char language[4];
    isom_language_letters(cprt->language, language);
    velmor_print_indented(fp, level + 1, "language = %s\n", language);
    velmor_print_indented(fp, level + 1, "notice = %s\n", notice);
    free(notice);
    return 0;
}
