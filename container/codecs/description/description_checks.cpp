/*
 * Answers questions about a summary from fixed tables and a little fraction arithmetic, without
 * building any box. isom_check_summary tells whether the codec-specific record a codec type
 * depends on is present, the extension lookups turn a fourcc found in a record into a full box
 * type for the codec at hand, and the other functions supply a default compressor name and turn
 * crop fractions into clean aperture numbers. Each table is searched from the top, and the first
 * matching row decides. Nothing here changes shared state, so the functions can be called in any
 * order.
 */
#include "container/codecs/description/description.h"

#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"

namespace {

// Compares the type alone, so structured and unstructured records both count and their contents
// are not looked at. A summary without a list has no record, and list entries without data are
// passed over.
bool has_record_of_type(const isom_summary_t *summary, uint32_t type)
{
    if (!summary->codec_specific)
        return false;
    for (velmor_entry_t *entry = summary->codec_specific->head; entry; entry = entry->next) {
        const isom_codec_specific_t *specific = (const isom_codec_specific_t *)entry->data;
        if (specific && specific->type == type)
            return true;
    }
    return false;
}

struct required_record_t {
    const isom_type_tag_t *codec_type;
    uint32_t record_type;
};

// A row can name one record type only. A codec type that needs two, such as
// VELMOR_CODEC_TYPE_QT_V216, has its second requirement tested in isom_check_summary.
const required_record_t required_records[] = {
    {&VELMOR_CODEC_TYPE_ISO_AVC1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264},
    {&VELMOR_CODEC_TYPE_ISO_AVC2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264},
    {&VELMOR_CODEC_TYPE_ISO_AVC3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264},
    {&VELMOR_CODEC_TYPE_ISO_AVC4, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264},
    {&VELMOR_CODEC_TYPE_ISO_HVC1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_HEV1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_VC_1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1},
    {&VELMOR_CODEC_TYPE_QT_ULRA, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
    {&VELMOR_CODEC_TYPE_QT_ULRG, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
    {&VELMOR_CODEC_TYPE_QT_ULY0, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
    {&VELMOR_CODEC_TYPE_QT_ULY2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
    {&VELMOR_CODEC_TYPE_QT_ULH0, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
    {&VELMOR_CODEC_TYPE_QT_ULH2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
    {&VELMOR_CODEC_TYPE_QT_UQY2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER},
    {&VELMOR_CODEC_TYPE_QT_V216, VELMOR_CODEC_SPECIFIC_DATA_TYPE_SIGNIFICANT_BITS},
    {&VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG},
    {&VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG},
    {&VELMOR_CODEC_TYPE_QT_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG},
    {&VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3},
    {&VELMOR_CODEC_TYPE_ISO_EC_3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3},
    {&VELMOR_CODEC_TYPE_ISO_ALAC, VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC},
    {&VELMOR_CODEC_TYPE_QT_ALAC, VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC},
    {&VELMOR_CODEC_TYPE_ISO_RRTP, VELMOR_CODEC_SPECIFIC_DATA_TYPE_RTP_HINT},
};

// The record type the codec type cannot do without; 0 for none.
uint32_t required_record_type(const isom_type_tag_t &codec_type)
{
    for (const required_record_t &row : required_records)
        if (isom_type_equal(*row.codec_type, codec_type))
            return row.record_type;
    // The DTS types share one record type, so a single predicate stands in for a row each.
    if (isom_is_dts_type(codec_type))
        return VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS;
    return 0;
}

// A default compressor name: a length byte, the characters, a zero byte.
struct compressor_name_t {
    const isom_type_tag_t *codec_type;
    // The longest default, "Apple ProRes 422 (Proxy)", takes 26 bytes: the length byte, 24
    // characters and the closing zero.
    char name[35];
};

// The length byte as an octal escape, so the table reads as the names it holds.
#define PASCAL(length, text) length text
// The length byte is written by hand and must change with its text: "\012" is 10, the length of
// "AVC Coding". The last row's empty name ends the search in isom_default_compressor_name.
const compressor_name_t compressor_names[] = {
    {&VELMOR_CODEC_TYPE_ISO_AVC1, PASCAL("\012", "AVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_AVC2, PASCAL("\012", "AVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_AVC3, PASCAL("\012", "AVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_AVC4, PASCAL("\012", "AVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_AVCP, PASCAL("\016", "AVC Parameters")},
    {&VELMOR_CODEC_TYPE_ISO_HVC1, PASCAL("\013", "HEVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_HEV1, PASCAL("\013", "HEVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_SVC1, PASCAL("\012", "SVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_MVC1, PASCAL("\012", "MVC Coding")},
    {&VELMOR_CODEC_TYPE_ISO_MVC2, PASCAL("\012", "MVC Coding")},
    {&VELMOR_CODEC_TYPE_QT_APCH, PASCAL("\025", "Apple ProRes 422 (HQ)")},
    {&VELMOR_CODEC_TYPE_QT_APCN, PASCAL("\025", "Apple ProRes 422 (SD)")},
    {&VELMOR_CODEC_TYPE_QT_APCS, PASCAL("\025", "Apple ProRes 422 (LT)")},
    {&VELMOR_CODEC_TYPE_QT_APCO, PASCAL("\030", "Apple ProRes 422 (Proxy)")},
    {&VELMOR_CODEC_TYPE_QT_AP4H, PASCAL("\021", "Apple ProRes 4444")},
    {&VELMOR_CODEC_TYPE_QT_AP4X, PASCAL("\024", "Apple ProRes 4444 XQ")},
    {&VELMOR_CODEC_TYPE_QT_DVPP, PASCAL("\014", "DVCPRO - PAL")},
    {&VELMOR_CODEC_TYPE_QT_DV5N, PASCAL("\017", "DVCPRO50 - NTSC")},
    {&VELMOR_CODEC_TYPE_QT_DV5P, PASCAL("\016", "DVCPRO50 - PAL")},
    {&VELMOR_CODEC_TYPE_QT_DVH2, PASCAL("\021", "DVCPRO HD 1080p25")},
    {&VELMOR_CODEC_TYPE_QT_DVH3, PASCAL("\021", "DVCPRO HD 1080p30")},
    {&VELMOR_CODEC_TYPE_QT_DVH5, PASCAL("\021", "DVCPRO HD 1080i50")},
    {&VELMOR_CODEC_TYPE_QT_DVH6, PASCAL("\021", "DVCPRO HD 1080i60")},
    {&VELMOR_CODEC_TYPE_QT_DVHP, PASCAL("\020", "DVCPRO HD 720p60")},
    {&VELMOR_CODEC_TYPE_QT_DVHQ, PASCAL("\020", "DVCPRO HD 720p50")},
    {&VELMOR_CODEC_TYPE_QT_ULRA, PASCAL("\017", "Ut Video (ULRA)")},
    {&VELMOR_CODEC_TYPE_QT_ULRG, PASCAL("\017", "Ut Video (ULRG)")},
    {&VELMOR_CODEC_TYPE_QT_ULY0, PASCAL("\017", "Ut Video (ULY0)")},
    {&VELMOR_CODEC_TYPE_QT_ULY2, PASCAL("\017", "Ut Video (ULY2)")},
    {&VELMOR_CODEC_TYPE_QT_ULH0, PASCAL("\017", "Ut Video (ULH0)")},
    {&VELMOR_CODEC_TYPE_QT_ULH2, PASCAL("\017", "Ut Video (ULH2)")},
    {&VELMOR_CODEC_TYPE_QT_UQY2, PASCAL("\023", "Ut Video Pro (UQY2)")},
    {nullptr, ""},
};
#undef PASCAL
static_assert(sizeof(compressor_names) / sizeof(compressor_names[0]) == 33,
              "32 names and the closing row");

struct extension_rule_t {
    const isom_type_tag_t *codec_type; // null: any codec type
    uint32_t fourcc;
    const isom_type_tag_t *box_type;   // null: the codec type itself
};

// The fourcc and the codec type must both match. An 'avcC' under VELMOR_CODEC_TYPE_ISO_HVC1
// therefore finds no row and keeps its bare fourcc, while a 'btrt' is recognised under any codec
// type.
const extension_rule_t video_extension_rules[] = {
    {&VELMOR_CODEC_TYPE_ISO_AVC1, VELMOR_4CC('a', 'v', 'c', 'C'), &VELMOR_BOX_TYPE_ISO_AVCC},
    {&VELMOR_CODEC_TYPE_ISO_AVC2, VELMOR_4CC('a', 'v', 'c', 'C'), &VELMOR_BOX_TYPE_ISO_AVCC},
    {&VELMOR_CODEC_TYPE_ISO_AVC3, VELMOR_4CC('a', 'v', 'c', 'C'), &VELMOR_BOX_TYPE_ISO_AVCC},
    {&VELMOR_CODEC_TYPE_ISO_AVC4, VELMOR_4CC('a', 'v', 'c', 'C'), &VELMOR_BOX_TYPE_ISO_AVCC},
    {&VELMOR_CODEC_TYPE_ISO_AVCP, VELMOR_4CC('a', 'v', 'c', 'C'), &VELMOR_BOX_TYPE_ISO_AVCC},
    {&VELMOR_CODEC_TYPE_ISO_HVC1, VELMOR_4CC('h', 'v', 'c', 'C'), &VELMOR_BOX_TYPE_ISO_HVCC},
    {&VELMOR_CODEC_TYPE_ISO_HEV1, VELMOR_4CC('h', 'v', 'c', 'C'), &VELMOR_BOX_TYPE_ISO_HVCC},
    {&VELMOR_CODEC_TYPE_ISO_VC_1, VELMOR_4CC('d', 'v', 'c', '1'), &VELMOR_BOX_TYPE_ISO_DVC1},
    {&VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_4CC('e', 's', 'd', 's'), &VELMOR_BOX_TYPE_ISO_ESDS},
    {nullptr, VELMOR_4CC('b', 't', 'r', 't'), &VELMOR_BOX_TYPE_ISO_BTRT},
    {nullptr, VELMOR_4CC('f', 'i', 'e', 'l'), &VELMOR_BOX_TYPE_QT_FIEL},
    {nullptr, VELMOR_4CC('c', 's', 'p', 'c'), &VELMOR_BOX_TYPE_QT_CSPC},
    {nullptr, VELMOR_4CC('s', 'g', 'b', 't'), &VELMOR_BOX_TYPE_QT_SGBT},
    {nullptr, VELMOR_4CC('g', 'a', 'm', 'a'), &VELMOR_BOX_TYPE_QT_GAMA},
    {nullptr, VELMOR_4CC('g', 'l', 'b', 'l'), &VELMOR_BOX_TYPE_QT_GLBL},
};

// The QuickTime tag for 'm', 's', 0x00, 0x55. The rules hold pointers, so this tag needs an object
// of its own for the '.mp3' row to point at.
inline constexpr isom_type_tag_t qt_ms0055 = isom_qt_type(0x6D730055);

const extension_rule_t audio_extension_rules[] = {
    {&VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_4CC('d', 'a', 'c', '3'), &VELMOR_BOX_TYPE_ISO_DAC3},
    {&VELMOR_CODEC_TYPE_ISO_EC_3, VELMOR_4CC('d', 'e', 'c', '3'), &VELMOR_BOX_TYPE_ISO_DEC3},
    {&VELMOR_CODEC_TYPE_ISO_DTSC, VELMOR_4CC('d', 'd', 't', 's'), &VELMOR_BOX_TYPE_ISO_DDTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSE, VELMOR_4CC('d', 'd', 't', 's'), &VELMOR_BOX_TYPE_ISO_DDTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSH, VELMOR_4CC('d', 'd', 't', 's'), &VELMOR_BOX_TYPE_ISO_DDTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSL, VELMOR_4CC('d', 'd', 't', 's'), &VELMOR_BOX_TYPE_ISO_DDTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSX, VELMOR_4CC('d', 'd', 't', 's'), &VELMOR_BOX_TYPE_ISO_DDTS},
    {&VELMOR_CODEC_TYPE_ISO_DTS_PLUS, VELMOR_4CC('d', 'd', 't', 's'), &VELMOR_BOX_TYPE_ISO_DDTS},
    {&VELMOR_CODEC_TYPE_ISO_DTS_MINUS, VELMOR_4CC('d', 'd', 't', 's'), &VELMOR_BOX_TYPE_ISO_DDTS},
    {&VELMOR_CODEC_TYPE_ISO_ALAC, VELMOR_4CC('a', 'l', 'a', 'c'), &VELMOR_BOX_TYPE_ISO_ALAC},
    {&VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_4CC('e', 's', 'd', 's'), &VELMOR_BOX_TYPE_ISO_ESDS},
    {&VELMOR_CODEC_TYPE_QT_ALAC, VELMOR_4CC('a', 'l', 'a', 'c'), &VELMOR_BOX_TYPE_QT_ALAC},
    {&VELMOR_CODEC_TYPE_QT_MP4A, VELMOR_4CC('e', 's', 'd', 's'), &VELMOR_BOX_TYPE_QT_ESDS},
    {&VELMOR_CODEC_TYPE_QT_DOT_MP3, 0x6D730055, &qt_ms0055},
    {&VELMOR_CODEC_TYPE_QT_MS0002, 0x6D730002, nullptr},
    {&VELMOR_CODEC_TYPE_QT_MS0011, 0x6D730011, nullptr},
    {&VELMOR_CODEC_TYPE_QT_MS0031, 0x6D730031, nullptr},
    {nullptr, VELMOR_4CC('c', 'h', 'a', 'n'), &VELMOR_BOX_TYPE_QT_CHAN},
    {nullptr, VELMOR_4CC('g', 'l', 'b', 'l'), &VELMOR_BOX_TYPE_QT_GLBL},
    {nullptr, VELMOR_4CC('w', 'a', 'v', 'e'), &VELMOR_BOX_TYPE_QT_WAVE},
};

// The array reference lets the compiler supply the table length, so the rule tables need no
// closing row. The result starts as the bare fourcc with the rest of the tag zeroed, which is what
// an unmatched fourcc keeps. Because it is written before the rules are compared, `out` must not
// be the object that `codec_type` refers to.
template <size_t N>
isom_type_tag_t *extension_type(isom_type_tag_t *out, const isom_type_tag_t &codec_type,
                                uint32_t fourcc, const extension_rule_t (&rules)[N])
{
    *out = isom_type_tag_t{fourcc, {0, {}}};
    for (const extension_rule_t &rule : rules) {
        if (rule.fourcc != fourcc || (rule.codec_type && !isom_type_equal(*rule.codec_type, codec_type)))
            continue;
        *out = rule.box_type ? *rule.box_type : codec_type;
        break;
    }
    return out;
}

// Euclid's algorithm: 1920 and 1080 pass through 840, 240 and 120 and give 120. A zero `b` returns
// `a`, so the result is zero only when both are.
uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Reduces n/d (d not 0); a zero numerator gives 0/1.
void reduce_unsigned(uint64_t n, uint64_t d, uint32_t *out_n, uint32_t *out_d)
{
    // The division below would also give 0/1 for a nonzero d, since gcd(0, d) is d; returning here
    // skips that work.
    if (n == 0) {
        *out_n = 0;
        *out_d = 1;
        return;
    }
    uint64_t g = gcd(n, d);
    *out_n = (uint32_t)(n / g);
    *out_d = (uint32_t)(d / g);
}

// Reduces the magnitude and then puts the sign back as 32-bit two's complement: -8/2 becomes 4/1
// and is stored as 0xFFFFFFFC over 1.
void reduce_signed(int64_t n, uint64_t d, uint32_t *out_n, uint32_t *out_d)
{
    // Negating in unsigned arithmetic gives even the lowest int64_t a magnitude, where a signed
    // negation would overflow.
    uint64_t magnitude = n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n;
    uint32_t reduced;
    reduce_unsigned(magnitude, d, &reduced, out_d);
    *out_n = n < 0 ? (uint32_t)(0 - (int64_t)reduced) : reduced;
}

} // namespace

// Gives 0 when the needed record is there, -1 for a null summary and -3 for a missing record. LPCM
// is settled first and never reaches the table of required records.
int isom_check_summary(const isom_summary_t *summary)
{
    if (!summary)
        return -1;
    // The LPCM test looks at an entry: this one is audio exactly when the summary is.
    isom_box_t probe = {};
    probe.type = summary->codec_type;
    probe.manager = summary->summary_type == VELMOR_SUMMARY_TYPE_AUDIO ? (uint32_t)VELMOR_AUDIO_ENTRY : 0u;
    if (isom_is_lpcm_type(&probe))
        return has_record_of_type(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS) ? 0 : -3;
    if (isom_is_uncompressed_ycbcr_type(summary->codec_type)) {
        if (!has_record_of_type(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO))
            return -3;
        // The other uncompressed types need field information alone. This one goes on to the
        // table, which also asks for its significant-bits record.
        if (!isom_type_equal(summary->codec_type, VELMOR_CODEC_TYPE_QT_V216))
            return 0;
    }
    uint32_t required = required_record_type(summary->codec_type);
    // A codec type unknown to the table passes, so 0 does not mean that the codec is supported.
    if (required == 0)
        return 0;
    return has_record_of_type(summary, required) ? 0 : -3;
}

void isom_default_compressor_name(char *compressorname, const isom_type_tag_t &codec_type)
{
    // An unlisted codec type leaves the caller's buffer untouched. The loop must stop on the empty
    // name before the closing row's null codec type is dereferenced.
    for (const compressor_name_t *row = compressor_names; row->name[0]; row++) {
        if (isom_type_equal(*row->codec_type, codec_type)) {
            // Measures from past the length byte, then adds two for that byte and the closing
            // zero: "AVC Coding" copies 12 bytes.
            memcpy(compressorname, row->name, strlen(row->name + 1) + 2);
            return;
        }
    }
}

isom_type_tag_t *isom_video_extension_type(isom_type_tag_t *out, const isom_type_tag_t &codec_type,
                                           uint32_t fourcc)
{
    return extension_type(out, codec_type, fourcc, video_extension_rules);
}

isom_type_tag_t *isom_audio_extension_type(isom_type_tag_t *out, const isom_type_tag_t &codec_type,
                                           uint32_t fourcc)
{
    return extension_type(out, codec_type, fourcc, audio_extension_rules);
}

// Writes four fractions: clean width, clean height, horizontal offset and vertical offset. A
// 1920x1088 picture with 8 lines cropped from the bottom gives 1920/1, 1080/1, 0/1 and -4/1, the
// last numerator stored as 0xFFFFFFFC.
int isom_crop_to_clap(const isom_crop_t *crop, uint32_t width, uint32_t height,
                      uint32_t clean_aperture[8])
{
    // Must come before the divisions by these denominators; on -4 the output array is left as it
    // was.
    if (crop->top.d == 0 || crop->bottom.d == 0 || crop->left.d == 0 || crop->right.d == 0)
        return -4;
    // Opposite edges get a common denominator, so that their numerators can be added and
    // subtracted: 1/2 and 1/3 become 3/6 and 2/6.
    uint64_t v = isom_lcm(crop->top.d, crop->bottom.d);
    uint64_t h = isom_lcm(crop->left.d, crop->right.d);
    uint64_t t = (uint64_t)crop->top.n * (v / crop->top.d);
    uint64_t b = (uint64_t)crop->bottom.n * (v / crop->bottom.d);
    uint64_t l = (uint64_t)crop->left.n * (h / crop->left.d);
    uint64_t r = (uint64_t)crop->right.n * (h / crop->right.d);
    reduce_unsigned((uint64_t)width * h - l - r, h, &clean_aperture[0], &clean_aperture[1]);
    reduce_unsigned((uint64_t)height * v - t - b, v, &clean_aperture[2], &clean_aperture[3]);
    // The offset is how far the centre moves, half the difference of the two crops, hence the
    // doubled denominator. Cropping 10 from the left alone moves it right by 10/2, or 5. A larger
    // right crop makes the difference wrap, and the signed cast turns it negative.
    reduce_signed((int64_t)(l - r), 2 * h, &clean_aperture[4], &clean_aperture[5]);
    reduce_signed((int64_t)(t - b), 2 * v, &clean_aperture[6], &clean_aperture[7]);
    return 0;
}
