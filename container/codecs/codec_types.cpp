/*
 * Sorts sample-entry types into groups and tells whether a given type belongs to one. The groups
 * are constant arrays, and the predicates hand their type and one array to is_member, which scans
 * it from the start. Two functions take a whole sample entry instead: the LPCM test, because 'raw
 * ' can only be settled by the entry's manager bits, and the fixed-shape lookup, because packet
 * size can depend on the channel count. Nothing here is modified after compilation, so calls may
 * come in any order.
 */
#include "container/codecs/codec_types.h"

#include <cstddef>

#include "container/core/box/box_types.h"

namespace {

// Membership sets: constant data, complete before any thread can look into them.

constexpr isom_type_tag_t lpcm_types[] = {
    VELMOR_CODEC_TYPE_QT_23NI, VELMOR_CODEC_TYPE_QT_NONE, VELMOR_CODEC_TYPE_QT_LPCM,
    VELMOR_CODEC_TYPE_QT_SOWT, VELMOR_CODEC_TYPE_QT_TWOS, VELMOR_CODEC_TYPE_QT_FL32,
    VELMOR_CODEC_TYPE_QT_FL64, VELMOR_CODEC_TYPE_QT_IN24, VELMOR_CODEC_TYPE_QT_IN32,
    VELMOR_CODEC_TYPE_QT_ZERO,
};

// Holds every member of lpcm_types and waveform_audio_types as well. A type added to either must
// be added here too: the audio summary reads QuickTime fields, LPCM flags included, only for
// members of this set.
constexpr isom_type_tag_t qt_audio_types[] = {
    VELMOR_CODEC_TYPE_QT_MP4A,   VELMOR_CODEC_TYPE_QT_23NI,   VELMOR_CODEC_TYPE_QT_NONE,
    VELMOR_CODEC_TYPE_QT_LPCM,   VELMOR_CODEC_TYPE_QT_SOWT,   VELMOR_CODEC_TYPE_QT_TWOS,
    VELMOR_CODEC_TYPE_QT_FL32,   VELMOR_CODEC_TYPE_QT_FL64,   VELMOR_CODEC_TYPE_QT_IN24,
    VELMOR_CODEC_TYPE_QT_IN32,   VELMOR_CODEC_TYPE_QT_ZERO,   VELMOR_CODEC_TYPE_QT_MAC3,
    VELMOR_CODEC_TYPE_QT_MAC6,   VELMOR_CODEC_TYPE_QT_QDM2,   VELMOR_CODEC_TYPE_QT_QDMC,
    VELMOR_CODEC_TYPE_QT_QCLP,   VELMOR_CODEC_TYPE_QT_AC_3,   VELMOR_CODEC_TYPE_QT_AGSM,
    VELMOR_CODEC_TYPE_QT_ALAC,   VELMOR_CODEC_TYPE_QT_ALAW,   VELMOR_CODEC_TYPE_QT_CDX2,
    VELMOR_CODEC_TYPE_QT_CDX4,   VELMOR_CODEC_TYPE_QT_DVCA,   VELMOR_CODEC_TYPE_QT_DVI,
    VELMOR_CODEC_TYPE_QT_IMA4,   VELMOR_CODEC_TYPE_QT_ULAW,   VELMOR_CODEC_TYPE_QT_VDVA,
    VELMOR_CODEC_TYPE_QT_DOT_MP3, VELMOR_CODEC_TYPE_QT_MS0002, VELMOR_CODEC_TYPE_QT_MS0011,
    VELMOR_CODEC_TYPE_QT_MS0031, VELMOR_CODEC_TYPE_QT_MS0055, VELMOR_CODEC_TYPE_QT_RAW,
};
// The array length is deduced, so a dropped or doubled entry would otherwise compile unnoticed.
// Adding a type means raising this number.
static_assert(sizeof(qt_audio_types) / sizeof(qt_audio_types[0]) == 33, "32 audio types and 'raw '");

// Each of these is also in qt_video_types, so a new one belongs in both arrays.
constexpr isom_type_tag_t uncompressed_ycbcr_types[] = {
    VELMOR_CODEC_TYPE_QT_2VUY, VELMOR_CODEC_TYPE_QT_V210, VELMOR_CODEC_TYPE_QT_V216,
    VELMOR_CODEC_TYPE_QT_V308, VELMOR_CODEC_TYPE_QT_V408, VELMOR_CODEC_TYPE_QT_V410,
    VELMOR_CODEC_TYPE_QT_YUV2,
};

constexpr isom_type_tag_t waveform_audio_types[] = {
    VELMOR_CODEC_TYPE_QT_MS0002, VELMOR_CODEC_TYPE_QT_MS0011, VELMOR_CODEC_TYPE_QT_MS0031,
    VELMOR_CODEC_TYPE_QT_MS0055, VELMOR_CODEC_TYPE_QT_DOT_MP3,
};

// QuickTime 'drac' is a video type but not one of these.
constexpr isom_type_tag_t qt_video_types[] = {
    VELMOR_CODEC_TYPE_QT_2VUY, VELMOR_CODEC_TYPE_QT_CFHD, VELMOR_CODEC_TYPE_QT_DV10,
    VELMOR_CODEC_TYPE_QT_DVOO, VELMOR_CODEC_TYPE_QT_DVOR, VELMOR_CODEC_TYPE_QT_DVTV,
    VELMOR_CODEC_TYPE_QT_DVVT, VELMOR_CODEC_TYPE_QT_HD10, VELMOR_CODEC_TYPE_QT_M105,
    VELMOR_CODEC_TYPE_QT_PNTG, VELMOR_CODEC_TYPE_QT_SVQ1, VELMOR_CODEC_TYPE_QT_SVQ3,
    VELMOR_CODEC_TYPE_QT_SHR0, VELMOR_CODEC_TYPE_QT_SHR1, VELMOR_CODEC_TYPE_QT_SHR2,
    VELMOR_CODEC_TYPE_QT_SHR3, VELMOR_CODEC_TYPE_QT_SHR4, VELMOR_CODEC_TYPE_QT_WRLE,
    VELMOR_CODEC_TYPE_QT_APCH, VELMOR_CODEC_TYPE_QT_APCN, VELMOR_CODEC_TYPE_QT_APCS,
    VELMOR_CODEC_TYPE_QT_APCO, VELMOR_CODEC_TYPE_QT_AP4H, VELMOR_CODEC_TYPE_QT_AP4X,
    VELMOR_CODEC_TYPE_QT_CIVD, VELMOR_CODEC_TYPE_QT_DVC,  VELMOR_CODEC_TYPE_QT_DVCP,
    VELMOR_CODEC_TYPE_QT_DVPP, VELMOR_CODEC_TYPE_QT_DV5N, VELMOR_CODEC_TYPE_QT_DV5P,
    VELMOR_CODEC_TYPE_QT_DVH2, VELMOR_CODEC_TYPE_QT_DVH3, VELMOR_CODEC_TYPE_QT_DVH5,
    VELMOR_CODEC_TYPE_QT_DVH6, VELMOR_CODEC_TYPE_QT_DVHP, VELMOR_CODEC_TYPE_QT_DVHQ,
    VELMOR_CODEC_TYPE_QT_FLIC, VELMOR_CODEC_TYPE_QT_GIF,  VELMOR_CODEC_TYPE_QT_H261,
    VELMOR_CODEC_TYPE_QT_H263, VELMOR_CODEC_TYPE_QT_JPEG, VELMOR_CODEC_TYPE_QT_MJPA,
    VELMOR_CODEC_TYPE_QT_MJPB, VELMOR_CODEC_TYPE_QT_PNG,  VELMOR_CODEC_TYPE_QT_RLE,
    VELMOR_CODEC_TYPE_QT_RPZA, VELMOR_CODEC_TYPE_QT_TGA,  VELMOR_CODEC_TYPE_QT_TIFF,
    VELMOR_CODEC_TYPE_QT_ULRA, VELMOR_CODEC_TYPE_QT_ULRG, VELMOR_CODEC_TYPE_QT_ULY2,
    VELMOR_CODEC_TYPE_QT_ULY0, VELMOR_CODEC_TYPE_QT_ULH2, VELMOR_CODEC_TYPE_QT_ULH0,
    VELMOR_CODEC_TYPE_QT_UQY2, VELMOR_CODEC_TYPE_QT_V210, VELMOR_CODEC_TYPE_QT_V216,
    VELMOR_CODEC_TYPE_QT_V308, VELMOR_CODEC_TYPE_QT_V408, VELMOR_CODEC_TYPE_QT_V410,
    VELMOR_CODEC_TYPE_QT_YUV2, VELMOR_CODEC_TYPE_QT_RAW,
};
// 'raw ' is counted in this array and in qt_audio_types, so membership in one does not rule out
// the other.
static_assert(sizeof(qt_video_types) / sizeof(qt_video_types[0]) == 62,
              "61 video types without 'drac', and 'raw '");

// ISO forms only. 'mvc1', 'mvc2' and 'svc1' are defined as codec types but are not members.
constexpr isom_type_tag_t avc_hevc_types[] = {
    VELMOR_CODEC_TYPE_ISO_AVC1, VELMOR_CODEC_TYPE_ISO_AVC2, VELMOR_CODEC_TYPE_ISO_AVC3,
    VELMOR_CODEC_TYPE_ISO_AVC4, VELMOR_CODEC_TYPE_ISO_AVCP, VELMOR_CODEC_TYPE_ISO_HVC1,
    VELMOR_CODEC_TYPE_ISO_HEV1,
};

constexpr isom_type_tag_t dts_types[] = {
    VELMOR_CODEC_TYPE_ISO_DTSC, VELMOR_CODEC_TYPE_ISO_DTSE, VELMOR_CODEC_TYPE_ISO_DTSH,
    VELMOR_CODEC_TYPE_ISO_DTSL, VELMOR_CODEC_TYPE_ISO_DTSX, VELMOR_CODEC_TYPE_ISO_DTS_PLUS,
    VELMOR_CODEC_TYPE_ISO_DTS_MINUS,
};

// N is deduced from the array reference, so the loop covers exactly the whole set, and a plain
// pointer would not compile.
template <size_t N>
int is_member(const isom_type_tag_t &type, const isom_type_tag_t (&set)[N])
{
    for (const isom_type_tag_t &member : set)
        if (isom_type_equal(type, member))
            return 1;
    return 0;
}

} // namespace

// Most types are settled by the set alone. 'raw ' is left out of lpcm_types because it can also
// name video, so it needs the second test on the entry.
int isom_is_lpcm_type(const isom_box_t *entry)
{
    if (!entry)
        return 0;
    if (is_member(entry->type, lpcm_types))
        return 1;
    // A 'raw ' entry without the audio bit in its manager field is not LPCM and gives 0.
    return isom_type_equal(entry->type, VELMOR_CODEC_TYPE_QT_RAW) &&
           (entry->manager & VELMOR_AUDIO_ENTRY) != 0;
}

// Gives 1 for 'raw ' even when the entry is a visual one, so the caller has to know the media kind
// already.
int isom_is_qt_audio_type(const isom_type_tag_t &type)
{
    return is_member(type, qt_audio_types);
}

int isom_is_uncompressed_ycbcr_type(const isom_type_tag_t &type)
{
    return is_member(type, uncompressed_ycbcr_types);
}

int isom_is_waveform_audio_type(const isom_type_tag_t &type)
{
    return is_member(type, waveform_audio_types);
}

// Gives 1 for 'raw ' on an audio entry too, since only the type is looked at here.
int isom_is_qt_video_type(const isom_type_tag_t &type)
{
    return is_member(type, qt_video_types);
}

int isom_is_avc_hevc_type(const isom_type_tag_t &type)
{
    return is_member(type, avc_hevc_types);
}

int isom_is_dts_type(const isom_type_tag_t &type)
{
    return is_member(type, dts_types);
}

// Scans a small table for the entry's type. On a match the three outputs are written without a
// null test, so they must point to valid storage. On no match they keep their values, which lets a
// caller pass fields that already hold defaults.
int isom_qt_fixed_audio_quantities(const isom_audio_sample_entry_t *entry,
                                   uint32_t *samples_per_packet, uint32_t *bytes_per_packet,
                                   uint32_t *bits_per_sample)
{
    // Bytes per packet: a number of bytes for each channel, or a fixed count.
    struct fixed_shape {
        isom_type_tag_t type;
        uint32_t samples;
        // When this is not zero it is multiplied by the channel count and fixed_bytes is ignored.
        // Stereo 0x6D730011 gives 34 * 2 = 68 bytes for 64 samples, while 'agsm' has 0 here and
        // gives 33 bytes for 160 samples whatever the channel count.
        uint32_t bytes_per_channel;
        uint32_t fixed_bytes;
        // Not derivable from the byte columns: 'alaw' takes 1 byte per sample and channel but
        // reports 16 bits.
        uint32_t bits;
    };
    static constexpr fixed_shape shapes[] = {
        {VELMOR_CODEC_TYPE_QT_MAC3, 6, 2, 0, 8},
        {VELMOR_CODEC_TYPE_QT_MAC6, 6, 1, 0, 8},
        {VELMOR_CODEC_TYPE_QT_MS0011, 64, 34, 0, 16},
        {VELMOR_CODEC_TYPE_QT_AGSM, 160, 0, 33, 16},
        {VELMOR_CODEC_TYPE_QT_ALAW, 1, 1, 0, 16},
        {VELMOR_CODEC_TYPE_QT_ULAW, 1, 1, 0, 16},
    };
    if (!entry)
        return 0;
    for (const fixed_shape &shape : shapes) {
        if (!isom_type_equal(entry->type, shape.type))
            continue;
        *samples_per_packet = shape.samples;
        *bytes_per_packet = shape.bytes_per_channel ? shape.bytes_per_channel * entry->channelcount
                                                    : shape.fixed_bytes;
        *bits_per_sample = shape.bits;
        return 1;
    }
    return 0;
}
