/*
 * Checks the codec type constants and the functions that classify them against one literal table,
 * codec_rows. Each row gives a constant, its 32-bit code, its ISO or QuickTime form and the set of
 * predicates that must hold for it; predicates_of asks the library for the same set, so one
 * comparison covers all seven predicates. Some tests walk the table to check values, distinctness
 * and agreement between threads, while others use small case lists for near misses, 'raw '
 * entries, byte order and fixed audio quantities. The table is constant, so no test depends on
 * another having run.
 */
#include "container/codecs/codec_types.h"

#include "container/core/box/box_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../threads_at_once.h"

namespace {

// Each flag is one bit, so the answers of the seven predicates combine into a single unsigned
// value. QuickTime '2vuy', for example, expects YCBCR|QT_VIDEO, which is 4 + 16 = 20. A new
// predicate needs a free bit here, a term in predicates_of and a look at every row it holds for.
constexpr unsigned LPCM = 1 << 0; // as the box type of an entry that carries neither entry bit
constexpr unsigned QT_AUDIO = 1 << 1;
constexpr unsigned YCBCR = 1 << 2;
// In the table this bit appears only together with QT_AUDIO: on '.mp3' and on the four codes that
// start with 0x6D73.
constexpr unsigned WAVEFORM = 1 << 3;
// Not the opposite of QT_AUDIO. QuickTime 'raw ' carries both bits, while QuickTime 'drac' and
// 'text' carry neither.
constexpr unsigned QT_VIDEO = 1 << 4;
// Set on ISO rows only. It covers the parameter stream type 'avcp' but not 'mvc1', 'mvc2' or
// 'svc1', so it must not be read as covering the whole AVC family.
constexpr unsigned AVC_HEVC = 1 << 5;
constexpr unsigned DTS = 1 << 6;

// The code alone does not identify a row, because the same code can occur in both forms with
// different predicates. 'twos' expects nothing as an ISO type but LPCM|QT_AUDIO as a QuickTime
// type.
struct codec_row {
    // Held as an address, so the constant's value is read when a test runs and not while the table
    // is being initialised.
    const isom_type_tag_t *type;
    // Spelled out separately from the constant, so a wrong character in either place shows up as a
    // mismatch. Codes with three letters are padded with a trailing space, as in 'dvc '.
    uint32_t fourcc;
    // Selects isom_qt_type or isom_iso_type when the expected tag is rebuilt from the code.
    bool qt_form;
    // The exact set, not a minimum: a bit left out states that the predicate must be false for
    // this type.
    unsigned predicates;
};

// Every constant of the vocabulary with its code, its form and the predicates that hold.
const codec_row codec_rows[] = {
    {&VELMOR_CODEC_TYPE_ISO_AVC1, VELMOR_4CC('a', 'v', 'c', '1'), false, AVC_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_AVC2, VELMOR_4CC('a', 'v', 'c', '2'), false, AVC_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_AVC3, VELMOR_4CC('a', 'v', 'c', '3'), false, AVC_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_AVC4, VELMOR_4CC('a', 'v', 'c', '4'), false, AVC_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_AVCP, VELMOR_4CC('a', 'v', 'c', 'p'), false, AVC_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_DRAC, VELMOR_4CC('d', 'r', 'a', 'c'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_ENCV, VELMOR_4CC('e', 'n', 'c', 'v'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_HVC1, VELMOR_4CC('h', 'v', 'c', '1'), false, AVC_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_HEV1, VELMOR_4CC('h', 'e', 'v', '1'), false, AVC_HEVC},
    {&VELMOR_CODEC_TYPE_ISO_MJP2, VELMOR_4CC('m', 'j', 'p', '2'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_4CC('m', 'p', '4', 'v'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_MVC1, VELMOR_4CC('m', 'v', 'c', '1'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_MVC2, VELMOR_4CC('m', 'v', 'c', '2'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_S263, VELMOR_4CC('s', '2', '6', '3'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SVC1, VELMOR_4CC('s', 'v', 'c', '1'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_VC_1, VELMOR_4CC('v', 'c', '-', '1'), false, 0},
    {&VELMOR_CODEC_TYPE_QT_2VUY, VELMOR_4CC('2', 'v', 'u', 'y'), true, YCBCR|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_CFHD, VELMOR_4CC('C', 'F', 'H', 'D'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DV10, VELMOR_4CC('D', 'V', '1', '0'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVOO, VELMOR_4CC('D', 'V', 'O', 'O'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVOR, VELMOR_4CC('D', 'V', 'O', 'R'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVTV, VELMOR_4CC('D', 'V', 'T', 'V'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVVT, VELMOR_4CC('D', 'V', 'V', 'T'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_HD10, VELMOR_4CC('H', 'D', '1', '0'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_M105, VELMOR_4CC('M', '1', '0', '5'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_PNTG, VELMOR_4CC('P', 'N', 'T', 'G'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_SVQ1, VELMOR_4CC('S', 'V', 'Q', '1'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_SVQ3, VELMOR_4CC('S', 'V', 'Q', '3'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_SHR0, VELMOR_4CC('S', 'h', 'r', '0'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_SHR1, VELMOR_4CC('S', 'h', 'r', '1'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_SHR2, VELMOR_4CC('S', 'h', 'r', '2'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_SHR3, VELMOR_4CC('S', 'h', 'r', '3'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_SHR4, VELMOR_4CC('S', 'h', 'r', '4'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_WRLE, VELMOR_4CC('W', 'R', 'L', 'E'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_APCH, VELMOR_4CC('a', 'p', 'c', 'h'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_APCN, VELMOR_4CC('a', 'p', 'c', 'n'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_APCS, VELMOR_4CC('a', 'p', 'c', 's'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_APCO, VELMOR_4CC('a', 'p', 'c', 'o'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_AP4H, VELMOR_4CC('a', 'p', '4', 'h'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_AP4X, VELMOR_4CC('a', 'p', '4', 'x'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_CIVD, VELMOR_4CC('c', 'i', 'v', 'd'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DRAC, VELMOR_4CC('d', 'r', 'a', 'c'), true, 0},
    {&VELMOR_CODEC_TYPE_QT_DVC, VELMOR_4CC('d', 'v', 'c', ' '), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVCP, VELMOR_4CC('d', 'v', 'c', 'p'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVPP, VELMOR_4CC('d', 'v', 'p', 'p'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DV5N, VELMOR_4CC('d', 'v', '5', 'n'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DV5P, VELMOR_4CC('d', 'v', '5', 'p'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVH2, VELMOR_4CC('d', 'v', 'h', '2'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVH3, VELMOR_4CC('d', 'v', 'h', '3'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVH5, VELMOR_4CC('d', 'v', 'h', '5'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVH6, VELMOR_4CC('d', 'v', 'h', '6'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVHP, VELMOR_4CC('d', 'v', 'h', 'p'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_DVHQ, VELMOR_4CC('d', 'v', 'h', 'q'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_FLIC, VELMOR_4CC('f', 'l', 'i', 'c'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_GIF, VELMOR_4CC('g', 'i', 'f', ' '), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_H261, VELMOR_4CC('h', '2', '6', '1'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_H263, VELMOR_4CC('h', '2', '6', '3'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_JPEG, VELMOR_4CC('j', 'p', 'e', 'g'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_MJPA, VELMOR_4CC('m', 'j', 'p', 'a'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_MJPB, VELMOR_4CC('m', 'j', 'p', 'b'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_PNG, VELMOR_4CC('p', 'n', 'g', ' '), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_RLE, VELMOR_4CC('r', 'l', 'e', ' '), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_RPZA, VELMOR_4CC('r', 'p', 'z', 'a'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_TGA, VELMOR_4CC('t', 'g', 'a', ' '), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_TIFF, VELMOR_4CC('t', 'i', 'f', 'f'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_ULRA, VELMOR_4CC('U', 'L', 'R', 'A'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_ULRG, VELMOR_4CC('U', 'L', 'R', 'G'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_ULY2, VELMOR_4CC('U', 'L', 'Y', '2'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_ULY0, VELMOR_4CC('U', 'L', 'Y', '0'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_ULH2, VELMOR_4CC('U', 'L', 'H', '2'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_ULH0, VELMOR_4CC('U', 'L', 'H', '0'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_UQY2, VELMOR_4CC('U', 'Q', 'Y', '2'), true, QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_V210, VELMOR_4CC('v', '2', '1', '0'), true, YCBCR|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_V216, VELMOR_4CC('v', '2', '1', '6'), true, YCBCR|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_V308, VELMOR_4CC('v', '3', '0', '8'), true, YCBCR|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_V408, VELMOR_4CC('v', '4', '0', '8'), true, YCBCR|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_V410, VELMOR_4CC('v', '4', '1', '0'), true, YCBCR|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_QT_YUV2, VELMOR_4CC('y', 'u', 'v', '2'), true, YCBCR|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_4CC('m', 'p', '4', 'a'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_4CC('a', 'c', '-', '3'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_ALAC, VELMOR_4CC('a', 'l', 'a', 'c'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_DTS_PLUS, VELMOR_4CC('d', 't', 's', '+'), false, DTS},
    {&VELMOR_CODEC_TYPE_ISO_DTS_MINUS, VELMOR_4CC('d', 't', 's', '-'), false, DTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSC, VELMOR_4CC('d', 't', 's', 'c'), false, DTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSE, VELMOR_4CC('d', 't', 's', 'e'), false, DTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSH, VELMOR_4CC('d', 't', 's', 'h'), false, DTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSL, VELMOR_4CC('d', 't', 's', 'l'), false, DTS},
    {&VELMOR_CODEC_TYPE_ISO_DTSX, VELMOR_4CC('d', 't', 's', 'x'), false, DTS},
    {&VELMOR_CODEC_TYPE_ISO_EC_3, VELMOR_4CC('e', 'c', '-', '3'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SAMR, VELMOR_4CC('s', 'a', 'm', 'r'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SAWB, VELMOR_4CC('s', 'a', 'w', 'b'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_DRA1, VELMOR_4CC('d', 'r', 'a', '1'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_ENCA, VELMOR_4CC('e', 'n', 'c', 'a'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_G719, VELMOR_4CC('g', '7', '1', '9'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_G726, VELMOR_4CC('g', '7', '2', '6'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_M4AE, VELMOR_4CC('m', '4', 'a', 'e'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_MLPA, VELMOR_4CC('m', 'l', 'p', 'a'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SAWP, VELMOR_4CC('s', 'a', 'w', 'p'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SEVC, VELMOR_4CC('s', 'e', 'v', 'c'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SQCP, VELMOR_4CC('s', 'q', 'c', 'p'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SSMV, VELMOR_4CC('s', 's', 'm', 'v'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_TWOS, VELMOR_4CC('t', 'w', 'o', 's'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_WMA, VELMOR_4CC('w', 'm', 'a', ' '), false, 0},
    {&VELMOR_CODEC_TYPE_QT_MP4A, VELMOR_4CC('m', 'p', '4', 'a'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_23NI, VELMOR_4CC('2', '3', 'n', 'i'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_NONE, VELMOR_4CC('N', 'O', 'N', 'E'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_LPCM, VELMOR_4CC('l', 'p', 'c', 'm'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_SOWT, VELMOR_4CC('s', 'o', 'w', 't'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_TWOS, VELMOR_4CC('t', 'w', 'o', 's'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_FL32, VELMOR_4CC('f', 'l', '3', '2'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_FL64, VELMOR_4CC('f', 'l', '6', '4'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_IN24, VELMOR_4CC('i', 'n', '2', '4'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_IN32, VELMOR_4CC('i', 'n', '3', '2'), true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_ZERO, 0, true, LPCM|QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_MAC3, VELMOR_4CC('M', 'A', 'C', '3'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_MAC6, VELMOR_4CC('M', 'A', 'C', '6'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_QDM2, VELMOR_4CC('Q', 'D', 'M', '2'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_QDMC, VELMOR_4CC('Q', 'D', 'M', 'C'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_QCLP, VELMOR_4CC('Q', 'c', 'l', 'p'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_AC_3, VELMOR_4CC('a', 'c', '-', '3'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_AGSM, VELMOR_4CC('a', 'g', 's', 'm'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_ALAC, VELMOR_4CC('a', 'l', 'a', 'c'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_ALAW, VELMOR_4CC('a', 'l', 'a', 'w'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_CDX2, VELMOR_4CC('c', 'd', 'x', '2'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_CDX4, VELMOR_4CC('c', 'd', 'x', '4'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_DVCA, VELMOR_4CC('d', 'v', 'c', 'a'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_DVI, VELMOR_4CC('d', 'v', 'i', ' '), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_IMA4, VELMOR_4CC('i', 'm', 'a', '4'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_ULAW, VELMOR_4CC('u', 'l', 'a', 'w'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_VDVA, VELMOR_4CC('v', 'd', 'v', 'a'), true, QT_AUDIO},
    {&VELMOR_CODEC_TYPE_QT_DOT_MP3, VELMOR_4CC('.', 'm', 'p', '3'), true, QT_AUDIO|WAVEFORM},
    {&VELMOR_CODEC_TYPE_QT_MS0002, 0x6D730002, true, QT_AUDIO|WAVEFORM},
    {&VELMOR_CODEC_TYPE_QT_MS0011, 0x6D730011, true, QT_AUDIO|WAVEFORM},
    {&VELMOR_CODEC_TYPE_QT_MS0031, 0x6D730031, true, QT_AUDIO|WAVEFORM},
    {&VELMOR_CODEC_TYPE_QT_MS0055, 0x6D730055, true, QT_AUDIO|WAVEFORM},
    {&VELMOR_CODEC_TYPE_QT_RAW, VELMOR_4CC('r', 'a', 'w', ' '), true, QT_AUDIO|QT_VIDEO},
    {&VELMOR_CODEC_TYPE_ISO_FDP, VELMOR_4CC('f', 'd', 'p', ' '), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_M2TS, VELMOR_4CC('m', '2', 't', 's'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_PM2T, VELMOR_4CC('p', 'm', '2', 't'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_PRTP, VELMOR_4CC('p', 'r', 't', 'p'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_RM2T, VELMOR_4CC('r', 'm', '2', 't'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_RRTP, VELMOR_4CC('r', 'r', 't', 'p'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_RSRP, VELMOR_4CC('r', 's', 'r', 'p'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_RTP, VELMOR_4CC('r', 't', 'p', ' '), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SM2T, VELMOR_4CC('s', 'm', '2', 't'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SRTP, VELMOR_4CC('s', 'r', 't', 'p'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_IXSE, VELMOR_4CC('i', 'x', 's', 'e'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_METT, VELMOR_4CC('m', 'e', 't', 't'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_METX, VELMOR_4CC('m', 'e', 't', 'x'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_MLIX, VELMOR_4CC('m', 'l', 'i', 'x'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_OKSD, VELMOR_4CC('o', 'k', 's', 'd'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_SVCM, VELMOR_4CC('s', 'v', 'c', 'M'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_TEXT, VELMOR_4CC('t', 'e', 'x', 't'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_URIM, VELMOR_4CC('u', 'r', 'i', 'm'), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_XML, VELMOR_4CC('x', 'm', 'l', ' '), false, 0},
    {&VELMOR_CODEC_TYPE_ISO_TX3G, VELMOR_4CC('t', 'x', '3', 'g'), false, 0},
    {&VELMOR_CODEC_TYPE_QT_TEXT, VELMOR_4CC('t', 'e', 'x', 't'), true, 0},
    {&VELMOR_CODEC_TYPE_ISO_MP4S, VELMOR_4CC('m', 'p', '4', 's'), false, 0},
};

// Asks every predicate about one type and packs the answers into the flag bits. Any nonzero return
// counts as true, so the table does not depend on the predicates returning exactly 1.
unsigned predicates_of(const isom_type_tag_t &type)
{
    // Zeroing the entry leaves manager without the visual and audio bits. That is why the
    // QuickTime 'raw ' row has no LPCM bit; RawIsLpcmOnlyOnAnAudioEntry covers the entries that do
    // have them.
    isom_box_t entry = {};
    entry.type = type;
    // The LPCM question goes to the whole entry because its answer can depend on manager. The
    // other six predicates look at the type alone.
    return (isom_is_lpcm_type(&entry) ? LPCM : 0) | (isom_is_qt_audio_type(type) ? QT_AUDIO : 0) |
           (isom_is_uncompressed_ycbcr_type(type) ? YCBCR : 0) |
           (isom_is_waveform_audio_type(type) ? WAVEFORM : 0) |
           (isom_is_qt_video_type(type) ? QT_VIDEO : 0) |
           (isom_is_avc_hevc_type(type) ? AVC_HEVC : 0) | (isom_is_dts_type(type) ? DTS : 0);
}

// Gives a row a label for failure messages. The form is part of it because the code by itself can
// be ambiguous; QuickTime 'twos' reads as "QT 0x74776F73".
std::string describe(const codec_row &row)
{
    // The longest label, "ISO 0x" with eight hex digits, takes 14 characters and a terminator, so
    // 32 bytes leave room to spare.
    char text[32];
    snprintf(text, sizeof(text), "%s 0x%08X", row.qt_form ? "QT" : "ISO", row.fourcc);
    return text;
}

// Rebuilds each tag from the row's code and form, compares it with the constant, then compares the
// predicate sets.
TEST(CodecTypes, VocabularyValuesAndPredicates)
{
    // Guards the table's completeness: a row lost in an edit would otherwise just go untested.
    // Adding a constant to the vocabulary means adding a row and raising this number. ASSERT ends
    // the test here, before any row is looked at.
    ASSERT_EQ(sizeof(codec_rows) / sizeof(codec_rows[0]), 158u);
    for (const codec_row &row : codec_rows) {
        // Adds the row's label to each failure inside this iteration, since the loop runs the same
        // two checks for every row.
        SCOPED_TRACE(describe(row));
        const isom_type_tag_t expected =
            row.qt_form ? isom_qt_type(row.fourcc) : isom_iso_type(row.fourcc);
        // Compares the whole tag and not only its fourcc, so the user part that tells the ISO form
        // from the QuickTime form is checked as well.
        EXPECT_EQ(0, memcmp(row.type, &expected, sizeof(expected)));
        EXPECT_EQ(predicates_of(*row.type), row.predicates);
    }
}

// Compares each row with every other row in both directions, which also shows that isom_type_equal
// gives the same answer when its arguments are swapped. ISO and QuickTime 'mp4a' share a code, so
// they pass only if the comparison looks at the rest of the tag.
TEST(CodecTypes, ConstantsAreDistinct)
{
    for (const codec_row &a : codec_rows) {
        for (const codec_row &b : codec_rows) {
            // Skips a row's comparison with itself by address, not by value. Two separate rows
            // that name the same constant are therefore still compared, and fail.
            if (&a != &b) {
                EXPECT_FALSE(isom_type_equal(*a.type, *b.type)) << describe(a);
            }
        }
    }
}

// Shows that the predicates compare complete tags. Each outsider is close to a type that some
// predicate accepts, or is entirely zero, and must still yield an empty set.
TEST(CodecTypes, ValuesOutsideTheVocabularyMatchNoPredicate)
{
    // The same codes in the other form, and types that differ in one byte only.
    isom_type_tag_t twos_other_suffix = VELMOR_CODEC_TYPE_QT_TWOS;
    // Flips the lowest bit of one id byte and leaves the fourcc as 'twos'. A predicate that looked
    // only at the fourcc would still answer LPCM and QT_AUDIO.
    twos_other_suffix.user.id[11] ^= 1;
    isom_type_tag_t avc1_other_user = VELMOR_CODEC_TYPE_ISO_AVC1;
    // Here the id bytes stay right and only the code repeated in the user part is changed, so the
    // tag says 'avc1' in one place and 'avc2' in the other.
    avc1_other_user.user.fourcc = VELMOR_4CC('a', 'v', 'c', '2');
    // Code 0 is LPCM in QuickTime form, so both its ISO form and a tag with no user part at all
    // are listed. The others swap the form of an accepted code: 'lpcm' and 'v210' become ISO,
    // 'avc1' and 'dtsc' become QuickTime.
    const isom_type_tag_t outsiders[] = {
        isom_iso_type(0),
        isom_iso_type(VELMOR_4CC('r', 'a', 'w', ' ')),
        isom_iso_type(VELMOR_4CC('l', 'p', 'c', 'm')),
        isom_iso_type(VELMOR_4CC('v', '2', '1', '0')),
        isom_iso_type(0x6D730055),
        isom_qt_type(VELMOR_4CC('a', 'v', 'c', '1')),
        isom_qt_type(VELMOR_4CC('d', 't', 's', 'c')),
        twos_other_suffix,
        avc1_other_user,
        isom_type_tag_t{},
    };
    // The message prints only the fourcc, so a failure of one of the two altered tags shows the
    // same code as the genuine type.
    for (const isom_type_tag_t &type : outsiders)
        EXPECT_EQ(predicates_of(type), 0u) << std::hex << type.fourcc;
}

// QuickTime 'raw ' is used for both audio and video, so the type cannot settle whether it is LPCM.
// The audio bit in the entry's manager decides.
TEST(CodecTypes, RawIsLpcmOnlyOnAnAudioEntry)
{
    // With no bits or only the visual bit the answer is 0, with the audio bit it is 1. Adding
    // VELMOR_QT_FORM to the audio bit changes nothing, so the bit has to be tested by mask and not
    // by comparing manager as a whole.
    struct {
        uint32_t manager;
        int lpcm;
    } cases[] = {
        {0, 0},
        {VELMOR_VISUAL_ENTRY, 0},
        {VELMOR_AUDIO_ENTRY, 1},
        {VELMOR_AUDIO_ENTRY | VELMOR_QT_FORM, 1},
    };
    for (const auto &c : cases) {
        // A fresh zeroed entry for each case keeps the manager bits of one case from reaching the
        // next.
        isom_box_t entry = {};
        entry.type = VELMOR_CODEC_TYPE_QT_RAW;
        entry.manager = c.manager;
        EXPECT_EQ(isom_is_lpcm_type(&entry), c.lpcm) << c.manager;
    }
    // The entry bits widen nothing else: ISO 'raw ' stays outside.
    isom_box_t iso_raw = {};
    iso_raw.type = isom_iso_type(VELMOR_4CC('r', 'a', 'w', ' '));
    // The same bit that turns QuickTime 'raw ' into LPCM in the cases above.
    iso_raw.manager = VELMOR_AUDIO_ENTRY;
    EXPECT_EQ(isom_is_lpcm_type(&iso_raw), 0);
    // A null entry is a valid argument and counts as not LPCM.
    EXPECT_EQ(isom_is_lpcm_type(nullptr), 0);
}

// The first character sits in the highest byte. 'in32' and '23ni' are byte reversals of each
// other, so reading the codes in the wrong order would turn one type into the other.
TEST(CodecTypes, FourccIsReadBigEndian)
{
    // 'i' is 0x69, 'n' 0x6E, '3' 0x33 and '2' 0x32. The number is written out because VELMOR_4CC
    // would hide an ordering mistake made in the macro itself.
    EXPECT_EQ(VELMOR_CODEC_TYPE_QT_IN32.fourcc, 0x696E3332u);
    EXPECT_EQ(VELMOR_CODEC_TYPE_QT_23NI.fourcc, 0x32336E69u);
}

// For a few QuickTime types the samples, bytes and bits follow from the type, with the channel
// count scaling the bytes for some of them. Other types must be reported as unknown.
TEST(CodecTypes, FixedAudioQuantities)
{
    struct {
        isom_type_tag_t type;
        // For MAC3 the bytes are 2 per channel, so 2 channels give 4; for MS0011 they are 34 per
        // channel, giving 68. AGSM stays at 33 for 1 and for 6 channels. Zero channels give 0
        // bytes for 'alaw', which still counts as known.
        uint16_t channelcount;
        // The expected return value: 1 when the outputs are filled in, 0 when they must be left
        // alone.
        int known;
        // Bytes need the full 32 bits: MAC3 with 0xFFFF channels gives 2 * 65535 = 0x1FFFE, which
        // a 16-bit product would cut to 0xFFFE.
        uint32_t samples, bytes, bits;
    } cases[] = {
        {VELMOR_CODEC_TYPE_QT_MAC3, 2, 1, 6, 4, 8},
        {VELMOR_CODEC_TYPE_QT_MAC6, 2, 1, 6, 2, 8},
        {VELMOR_CODEC_TYPE_QT_MS0011, 2, 1, 64, 68, 16},
        {VELMOR_CODEC_TYPE_QT_AGSM, 1, 1, 160, 33, 16},
        {VELMOR_CODEC_TYPE_QT_AGSM, 6, 1, 160, 33, 16},
        {VELMOR_CODEC_TYPE_QT_ALAW, 0, 1, 1, 0, 16},
        {VELMOR_CODEC_TYPE_QT_ULAW, 3, 1, 1, 3, 16},
        {VELMOR_CODEC_TYPE_QT_MAC3, 0xFFFF, 1, 6, 0x1FFFE, 8},
        // Outputs untouched for every other type, the same codes in ISO form included.
        {VELMOR_CODEC_TYPE_QT_IMA4, 2, 0, 7, 7, 7},
        {VELMOR_CODEC_TYPE_QT_MS0002, 2, 0, 7, 7, 7},
        {isom_iso_type(VELMOR_4CC('a', 'l', 'a', 'w')), 2, 0, 7, 7, 7},
    };
    for (const auto &c : cases) {
        isom_audio_sample_entry_t entry = {};
        entry.type = c.type;
        entry.channelcount = c.channelcount;
        // No known case expects 7, so a 7 left over after the call means that output was not
        // written. The unknown types expect exactly that.
        uint32_t samples = 7, bytes = 7, bits = 7;
        EXPECT_EQ(isom_qt_fixed_audio_quantities(&entry, &samples, &bytes, &bits), c.known)
            << std::hex << c.type.fourcc;
        EXPECT_EQ(samples, c.samples) << std::hex << c.type.fourcc;
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.type.fourcc;
        EXPECT_EQ(bits, c.bits) << std::hex << c.type.fourcc;
    }
}

// Several threads that look into the tables at the same moment all see them complete.
TEST(CodecTypes, TablesAgreeAcrossThreads)
{
    // Runs the lookup on 8 threads and collects one vector per thread. The lambda captures nothing
    // and fills its own local vector, so the library's tables are the only thing the threads could
    // disturb for each other.
    std::vector<std::vector<unsigned>> results = results_of_threads_at_once(8, [] {
        std::vector<unsigned> seen;
        for (const codec_row &row : codec_rows)
            seen.push_back(predicates_of(*row.type));
        return seen;
    });
    // Taken from the literal rows and not from another call to predicates_of, so threads that all
    // agree on a wrong answer still fail.
    std::vector<unsigned> expected;
    for (const codec_row &row : codec_rows)
        expected.push_back(row.predicates);
    // Whole vectors are compared, so a single wrong predicate for a single row is enough to fail
    // that thread. This works because each thread visits the rows in table order.
    for (size_t t = 0; t < results.size(); t++)
        EXPECT_EQ(results[t], expected) << "thread " << t;
}

} // namespace
