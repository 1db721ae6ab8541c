// Codec types: the sample-entry types the library knows, and the predicates that group them.
// A codec type is a box type value (all 20 bytes count), so ISO 'twos' and QuickTime 'twos'
// are different codec types.
#pragma once

#include "container/core/box/box.h"

struct isom_audio_sample_entry_t;

#define VELMOR_DEFINE_ISO_CODEC(tag, a, b, c, d)                                         \
    inline constexpr isom_type_tag_t VELMOR_CODEC_TYPE_ISO_##tag = isom_iso_type(VELMOR_4CC(a, b, c, d));
#define VELMOR_DEFINE_QT_CODEC(tag, a, b, c, d)                                          \
    inline constexpr isom_type_tag_t VELMOR_CODEC_TYPE_QT_##tag = isom_qt_type(VELMOR_4CC(a, b, c, d));

// Video, ISO form.
VELMOR_DEFINE_ISO_CODEC(AVC1, 'a', 'v', 'c', '1')
VELMOR_DEFINE_ISO_CODEC(AVC2, 'a', 'v', 'c', '2')
VELMOR_DEFINE_ISO_CODEC(AVC3, 'a', 'v', 'c', '3')
VELMOR_DEFINE_ISO_CODEC(AVC4, 'a', 'v', 'c', '4')
VELMOR_DEFINE_ISO_CODEC(AVCP, 'a', 'v', 'c', 'p')
VELMOR_DEFINE_ISO_CODEC(DRAC, 'd', 'r', 'a', 'c')
VELMOR_DEFINE_ISO_CODEC(ENCV, 'e', 'n', 'c', 'v')
VELMOR_DEFINE_ISO_CODEC(HVC1, 'h', 'v', 'c', '1')
VELMOR_DEFINE_ISO_CODEC(HEV1, 'h', 'e', 'v', '1')
VELMOR_DEFINE_ISO_CODEC(MJP2, 'm', 'j', 'p', '2')
VELMOR_DEFINE_ISO_CODEC(MP4V, 'm', 'p', '4', 'v')
VELMOR_DEFINE_ISO_CODEC(MVC1, 'm', 'v', 'c', '1')
VELMOR_DEFINE_ISO_CODEC(MVC2, 'm', 'v', 'c', '2')
VELMOR_DEFINE_ISO_CODEC(S263, 's', '2', '6', '3')
VELMOR_DEFINE_ISO_CODEC(SVC1, 's', 'v', 'c', '1')
VELMOR_DEFINE_ISO_CODEC(VC_1, 'v', 'c', '-', '1')

// Video, QuickTime form.
VELMOR_DEFINE_QT_CODEC(2VUY, '2', 'v', 'u', 'y')
VELMOR_DEFINE_QT_CODEC(CFHD, 'C', 'F', 'H', 'D')
VELMOR_DEFINE_QT_CODEC(DV10, 'D', 'V', '1', '0')
VELMOR_DEFINE_QT_CODEC(DVOO, 'D', 'V', 'O', 'O')
VELMOR_DEFINE_QT_CODEC(DVOR, 'D', 'V', 'O', 'R')
VELMOR_DEFINE_QT_CODEC(DVTV, 'D', 'V', 'T', 'V')
VELMOR_DEFINE_QT_CODEC(DVVT, 'D', 'V', 'V', 'T')
VELMOR_DEFINE_QT_CODEC(HD10, 'H', 'D', '1', '0')
VELMOR_DEFINE_QT_CODEC(M105, 'M', '1', '0', '5')
VELMOR_DEFINE_QT_CODEC(PNTG, 'P', 'N', 'T', 'G')
VELMOR_DEFINE_QT_CODEC(SVQ1, 'S', 'V', 'Q', '1')
VELMOR_DEFINE_QT_CODEC(SVQ3, 'S', 'V', 'Q', '3')
VELMOR_DEFINE_QT_CODEC(SHR0, 'S', 'h', 'r', '0')
VELMOR_DEFINE_QT_CODEC(SHR1, 'S', 'h', 'r', '1')
VELMOR_DEFINE_QT_CODEC(SHR2, 'S', 'h', 'r', '2')
VELMOR_DEFINE_QT_CODEC(SHR3, 'S', 'h', 'r', '3')
VELMOR_DEFINE_QT_CODEC(SHR4, 'S', 'h', 'r', '4')
VELMOR_DEFINE_QT_CODEC(WRLE, 'W', 'R', 'L', 'E')
VELMOR_DEFINE_QT_CODEC(APCH, 'a', 'p', 'c', 'h')
VELMOR_DEFINE_QT_CODEC(APCN, 'a', 'p', 'c', 'n')
VELMOR_DEFINE_QT_CODEC(APCS, 'a', 'p', 'c', 's')
VELMOR_DEFINE_QT_CODEC(APCO, 'a', 'p', 'c', 'o')
VELMOR_DEFINE_QT_CODEC(AP4H, 'a', 'p', '4', 'h')
VELMOR_DEFINE_QT_CODEC(AP4X, 'a', 'p', '4', 'x')
VELMOR_DEFINE_QT_CODEC(CIVD, 'c', 'i', 'v', 'd')
VELMOR_DEFINE_QT_CODEC(DRAC, 'd', 'r', 'a', 'c')
VELMOR_DEFINE_QT_CODEC(DVC, 'd', 'v', 'c', ' ')
VELMOR_DEFINE_QT_CODEC(DVCP, 'd', 'v', 'c', 'p')
VELMOR_DEFINE_QT_CODEC(DVPP, 'd', 'v', 'p', 'p')
VELMOR_DEFINE_QT_CODEC(DV5N, 'd', 'v', '5', 'n')
VELMOR_DEFINE_QT_CODEC(DV5P, 'd', 'v', '5', 'p')
VELMOR_DEFINE_QT_CODEC(DVH2, 'd', 'v', 'h', '2')
VELMOR_DEFINE_QT_CODEC(DVH3, 'd', 'v', 'h', '3')
VELMOR_DEFINE_QT_CODEC(DVH5, 'd', 'v', 'h', '5')
VELMOR_DEFINE_QT_CODEC(DVH6, 'd', 'v', 'h', '6')
VELMOR_DEFINE_QT_CODEC(DVHP, 'd', 'v', 'h', 'p')
VELMOR_DEFINE_QT_CODEC(DVHQ, 'd', 'v', 'h', 'q')
VELMOR_DEFINE_QT_CODEC(FLIC, 'f', 'l', 'i', 'c')
VELMOR_DEFINE_QT_CODEC(GIF, 'g', 'i', 'f', ' ')
VELMOR_DEFINE_QT_CODEC(H261, 'h', '2', '6', '1')
VELMOR_DEFINE_QT_CODEC(H263, 'h', '2', '6', '3')
VELMOR_DEFINE_QT_CODEC(JPEG, 'j', 'p', 'e', 'g')
VELMOR_DEFINE_QT_CODEC(MJPA, 'm', 'j', 'p', 'a')
VELMOR_DEFINE_QT_CODEC(MJPB, 'm', 'j', 'p', 'b')
VELMOR_DEFINE_QT_CODEC(PNG, 'p', 'n', 'g', ' ')
VELMOR_DEFINE_QT_CODEC(RLE, 'r', 'l', 'e', ' ')
VELMOR_DEFINE_QT_CODEC(RPZA, 'r', 'p', 'z', 'a')
VELMOR_DEFINE_QT_CODEC(TGA, 't', 'g', 'a', ' ')
VELMOR_DEFINE_QT_CODEC(TIFF, 't', 'i', 'f', 'f')
VELMOR_DEFINE_QT_CODEC(ULRA, 'U', 'L', 'R', 'A')
VELMOR_DEFINE_QT_CODEC(ULRG, 'U', 'L', 'R', 'G')
VELMOR_DEFINE_QT_CODEC(ULY2, 'U', 'L', 'Y', '2')
VELMOR_DEFINE_QT_CODEC(ULY0, 'U', 'L', 'Y', '0')
VELMOR_DEFINE_QT_CODEC(ULH2, 'U', 'L', 'H', '2')
VELMOR_DEFINE_QT_CODEC(ULH0, 'U', 'L', 'H', '0')
VELMOR_DEFINE_QT_CODEC(UQY2, 'U', 'Q', 'Y', '2')
VELMOR_DEFINE_QT_CODEC(V210, 'v', '2', '1', '0')
VELMOR_DEFINE_QT_CODEC(V216, 'v', '2', '1', '6')
VELMOR_DEFINE_QT_CODEC(V308, 'v', '3', '0', '8')
VELMOR_DEFINE_QT_CODEC(V408, 'v', '4', '0', '8')
VELMOR_DEFINE_QT_CODEC(V410, 'v', '4', '1', '0')
VELMOR_DEFINE_QT_CODEC(YUV2, 'y', 'u', 'v', '2')

// Audio, ISO form.
VELMOR_DEFINE_ISO_CODEC(MP4A, 'm', 'p', '4', 'a')
VELMOR_DEFINE_ISO_CODEC(AC_3, 'a', 'c', '-', '3')
VELMOR_DEFINE_ISO_CODEC(ALAC, 'a', 'l', 'a', 'c')
VELMOR_DEFINE_ISO_CODEC(DTS_PLUS, 'd', 't', 's', '+')
VELMOR_DEFINE_ISO_CODEC(DTS_MINUS, 'd', 't', 's', '-')
VELMOR_DEFINE_ISO_CODEC(DTSC, 'd', 't', 's', 'c')
VELMOR_DEFINE_ISO_CODEC(DTSE, 'd', 't', 's', 'e')
VELMOR_DEFINE_ISO_CODEC(DTSH, 'd', 't', 's', 'h')
VELMOR_DEFINE_ISO_CODEC(DTSL, 'd', 't', 's', 'l')
VELMOR_DEFINE_ISO_CODEC(DTSX, 'd', 't', 's', 'x')
VELMOR_DEFINE_ISO_CODEC(EC_3, 'e', 'c', '-', '3')
VELMOR_DEFINE_ISO_CODEC(SAMR, 's', 'a', 'm', 'r')
VELMOR_DEFINE_ISO_CODEC(SAWB, 's', 'a', 'w', 'b')
VELMOR_DEFINE_ISO_CODEC(DRA1, 'd', 'r', 'a', '1')
VELMOR_DEFINE_ISO_CODEC(ENCA, 'e', 'n', 'c', 'a')
VELMOR_DEFINE_ISO_CODEC(G719, 'g', '7', '1', '9')
VELMOR_DEFINE_ISO_CODEC(G726, 'g', '7', '2', '6')
VELMOR_DEFINE_ISO_CODEC(M4AE, 'm', '4', 'a', 'e')
VELMOR_DEFINE_ISO_CODEC(MLPA, 'm', 'l', 'p', 'a')
VELMOR_DEFINE_ISO_CODEC(SAWP, 's', 'a', 'w', 'p')
VELMOR_DEFINE_ISO_CODEC(SEVC, 's', 'e', 'v', 'c')
VELMOR_DEFINE_ISO_CODEC(SQCP, 's', 'q', 'c', 'p')
VELMOR_DEFINE_ISO_CODEC(SSMV, 's', 's', 'm', 'v')
VELMOR_DEFINE_ISO_CODEC(TWOS, 't', 'w', 'o', 's')
VELMOR_DEFINE_ISO_CODEC(WMA, 'w', 'm', 'a', ' ')

// Audio, QuickTime form. ZERO is the all-zero code; MSxxxx are 'm', 's' and a WAVE format tag.
VELMOR_DEFINE_QT_CODEC(MP4A, 'm', 'p', '4', 'a')
VELMOR_DEFINE_QT_CODEC(23NI, '2', '3', 'n', 'i')
VELMOR_DEFINE_QT_CODEC(NONE, 'N', 'O', 'N', 'E')
VELMOR_DEFINE_QT_CODEC(LPCM, 'l', 'p', 'c', 'm')
VELMOR_DEFINE_QT_CODEC(SOWT, 's', 'o', 'w', 't')
VELMOR_DEFINE_QT_CODEC(TWOS, 't', 'w', 'o', 's')
VELMOR_DEFINE_QT_CODEC(FL32, 'f', 'l', '3', '2')
VELMOR_DEFINE_QT_CODEC(FL64, 'f', 'l', '6', '4')
VELMOR_DEFINE_QT_CODEC(IN24, 'i', 'n', '2', '4')
VELMOR_DEFINE_QT_CODEC(IN32, 'i', 'n', '3', '2')
inline constexpr isom_type_tag_t VELMOR_CODEC_TYPE_QT_ZERO = isom_qt_type(0);
VELMOR_DEFINE_QT_CODEC(MAC3, 'M', 'A', 'C', '3')
VELMOR_DEFINE_QT_CODEC(MAC6, 'M', 'A', 'C', '6')
VELMOR_DEFINE_QT_CODEC(QDM2, 'Q', 'D', 'M', '2')
VELMOR_DEFINE_QT_CODEC(QDMC, 'Q', 'D', 'M', 'C')
VELMOR_DEFINE_QT_CODEC(QCLP, 'Q', 'c', 'l', 'p')
VELMOR_DEFINE_QT_CODEC(AC_3, 'a', 'c', '-', '3')
VELMOR_DEFINE_QT_CODEC(AGSM, 'a', 'g', 's', 'm')
VELMOR_DEFINE_QT_CODEC(ALAC, 'a', 'l', 'a', 'c')
VELMOR_DEFINE_QT_CODEC(ALAW, 'a', 'l', 'a', 'w')
VELMOR_DEFINE_QT_CODEC(CDX2, 'c', 'd', 'x', '2')
VELMOR_DEFINE_QT_CODEC(CDX4, 'c', 'd', 'x', '4')
VELMOR_DEFINE_QT_CODEC(DVCA, 'd', 'v', 'c', 'a')
VELMOR_DEFINE_QT_CODEC(DVI, 'd', 'v', 'i', ' ')
VELMOR_DEFINE_QT_CODEC(IMA4, 'i', 'm', 'a', '4')
VELMOR_DEFINE_QT_CODEC(ULAW, 'u', 'l', 'a', 'w')
VELMOR_DEFINE_QT_CODEC(VDVA, 'v', 'd', 'v', 'a')
VELMOR_DEFINE_QT_CODEC(DOT_MP3, '.', 'm', 'p', '3')
inline constexpr isom_type_tag_t VELMOR_CODEC_TYPE_QT_MS0002 = isom_qt_type(0x6D730002);
inline constexpr isom_type_tag_t VELMOR_CODEC_TYPE_QT_MS0011 = isom_qt_type(0x6D730011);
inline constexpr isom_type_tag_t VELMOR_CODEC_TYPE_QT_MS0031 = isom_qt_type(0x6D730031);
inline constexpr isom_type_tag_t VELMOR_CODEC_TYPE_QT_MS0055 = isom_qt_type(0x6D730055);

// Video or audio, QuickTime form: visual or audio by the entry's manager bits.
VELMOR_DEFINE_QT_CODEC(RAW, 'r', 'a', 'w', ' ')

// Hint, ISO form.
VELMOR_DEFINE_ISO_CODEC(FDP, 'f', 'd', 'p', ' ')
VELMOR_DEFINE_ISO_CODEC(M2TS, 'm', '2', 't', 's')
VELMOR_DEFINE_ISO_CODEC(PM2T, 'p', 'm', '2', 't')
VELMOR_DEFINE_ISO_CODEC(PRTP, 'p', 'r', 't', 'p')
VELMOR_DEFINE_ISO_CODEC(RM2T, 'r', 'm', '2', 't')
VELMOR_DEFINE_ISO_CODEC(RRTP, 'r', 'r', 't', 'p')
VELMOR_DEFINE_ISO_CODEC(RSRP, 'r', 's', 'r', 'p')
VELMOR_DEFINE_ISO_CODEC(RTP, 'r', 't', 'p', ' ')
VELMOR_DEFINE_ISO_CODEC(SM2T, 's', 'm', '2', 't')
VELMOR_DEFINE_ISO_CODEC(SRTP, 's', 'r', 't', 'p')

// Metadata, ISO form.
VELMOR_DEFINE_ISO_CODEC(IXSE, 'i', 'x', 's', 'e')
VELMOR_DEFINE_ISO_CODEC(METT, 'm', 'e', 't', 't')
VELMOR_DEFINE_ISO_CODEC(METX, 'm', 'e', 't', 'x')
VELMOR_DEFINE_ISO_CODEC(MLIX, 'm', 'l', 'i', 'x')
VELMOR_DEFINE_ISO_CODEC(OKSD, 'o', 'k', 's', 'd')
VELMOR_DEFINE_ISO_CODEC(SVCM, 's', 'v', 'c', 'M')
VELMOR_DEFINE_ISO_CODEC(TEXT, 't', 'e', 'x', 't')
VELMOR_DEFINE_ISO_CODEC(URIM, 'u', 'r', 'i', 'm')
VELMOR_DEFINE_ISO_CODEC(XML, 'x', 'm', 'l', ' ')

// Timed text.
VELMOR_DEFINE_ISO_CODEC(TX3G, 't', 'x', '3', 'g')
VELMOR_DEFINE_QT_CODEC(TEXT, 't', 'e', 'x', 't')

// System, ISO form.
VELMOR_DEFINE_ISO_CODEC(MP4S, 'm', 'p', '4', 's')

#undef VELMOR_DEFINE_ISO_CODEC
#undef VELMOR_DEFINE_QT_CODEC

// Predicates: 1 or 0, no side effects.

// QuickTime LPCM types, and QuickTime 'raw ' on an audio entry. Takes the sample entry.
int isom_is_lpcm_type(const isom_box_t *entry);

// The QuickTime audio types and QuickTime 'raw '.
int isom_is_qt_audio_type(const isom_type_tag_t &type);

// QuickTime '2vuy', 'v210', 'v216', 'v308', 'v408', 'v410', 'yuv2'.
int isom_is_uncompressed_ycbcr_type(const isom_type_tag_t &type);

// QuickTime entries carrying Windows wave-format audio ('ms' + tag, and '.mp3').
int isom_is_waveform_audio_type(const isom_type_tag_t &type);

// The QuickTime video types except 'drac', and QuickTime 'raw '.
int isom_is_qt_video_type(const isom_type_tag_t &type);

// ISO 'avc1', 'avc2', 'avc3', 'avc4', 'avcp', 'hvc1', 'hev1'.
int isom_is_avc_hevc_type(const isom_type_tag_t &type);

// ISO 'dtsc', 'dtse', 'dtsh', 'dtsl', 'dtsx', 'dts+', 'dts-'.
int isom_is_dts_type(const isom_type_tag_t &type);

// For the six QuickTime codec types whose packets have a fixed shape ('MAC3', 'MAC6',
// 0x6D730011, 'agsm', 'alaw', 'ulaw'): writes samples per packet, bytes per packet and bits per
// sample and returns 1. Otherwise returns 0 and writes nothing.
int isom_qt_fixed_audio_quantities(const isom_audio_sample_entry_t *entry,
                                   uint32_t *samples_per_packet, uint32_t *bytes_per_packet,
                                   uint32_t *bits_per_sample);
