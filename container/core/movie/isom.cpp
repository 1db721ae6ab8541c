/*
 * Builds the movie and track boxes of a file and moves their settings between the boxes and flat
 * parameter records. Getters work on the initializer of the ROOT's first file, setters on that
 * first file itself, and tracks are found only in a file that is its own initializer. A movie has
 * to exist before tracks can be created, and the compatibility flags decide which fields,
 * languages and tables a file may carry. Two table routines are stored as function pointers on the
 * 'stbl' when media parameters are set. Missing boxes are reported as type sentinels or null.
 */
#include "container/core/movie/isom.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/common/list.h"
#include "container/common/logger.h"
#include "container/core/new/box_new.h"

namespace {

// Lets a search return "not found" as a pointer to the type's shared constant template. Callers
// must test the result with VELMOR_IS_EXISTING_BOX and must not write through it.
template <typename T> T *sentinel_ptr(const T &sentinel)
{
    return const_cast<T *>(&sentinel);
}

// The identity in the file's fixed-point form: 0x10000 is 1.0 with 16 fraction bits, while
// 0x40000000 in the last place is 1.0 with 30.
constexpr int32_t identity_matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// Each lower-case letter becomes 1 to 26 by subtracting 0x60 and takes five bits, the first letter
// highest. "eng" is 5, 14, 7, which packs to 5120 + 448 + 7 = 0x15C7.
constexpr uint16_t pack_language(const char (&code)[4])
{
    return (uint16_t)(((code[0] - 0x60) & 0x1F) << 10 | ((code[1] - 0x60) & 0x1F) << 5 |
                      ((code[2] - 0x60) & 0x1F));
}

struct language_pair_t {
    uint16_t mac_code;
    uint16_t iso_code;
};

#define LANG(mac, iso) {mac, pack_language(iso)}
// Scanned from the top: the first match wins, so zho, ron and msa give 19, 37 and 83.
constexpr language_pair_t language_table[] = {
    LANG(0, "eng"),   LANG(1, "fra"),   LANG(2, "deu"),   LANG(3, "ita"),   LANG(4, "dum"),
    LANG(5, "swe"),   LANG(6, "spa"),   LANG(7, "dan"),   LANG(8, "por"),   LANG(9, "nor"),
    LANG(10, "heb"),  LANG(11, "jpn"),  LANG(12, "ara"),  LANG(13, "fin"),  LANG(14, "ell"),
    LANG(15, "isl"),  LANG(16, "mlt"),  LANG(17, "tur"),  LANG(18, "hrv"),  LANG(19, "zho"),
    LANG(20, "urd"),  LANG(21, "hin"),  LANG(22, "tha"),  LANG(23, "kor"),  LANG(24, "lit"),
    LANG(25, "pol"),  LANG(26, "hun"),  LANG(27, "est"),  LANG(28, "lav"),  LANG(29, "smi"),
    LANG(30, "fao"),  LANG(32, "rus"),  LANG(33, "zho"),  LANG(34, "nld"),  LANG(35, "gle"),
    LANG(36, "sqi"),  LANG(37, "ron"),  LANG(38, "ces"),  LANG(39, "slk"),  LANG(40, "slv"),
    LANG(41, "yid"),  LANG(42, "srp"),  LANG(43, "mkd"),  LANG(44, "bul"),  LANG(45, "ukr"),
    LANG(46, "bel"),  LANG(47, "uzb"),  LANG(48, "kaz"),  LANG(49, "aze"),  LANG(51, "hye"),
    LANG(52, "kat"),  LANG(53, "ron"),  LANG(54, "kir"),  LANG(55, "tgk"),  LANG(56, "tuk"),
    LANG(57, "mon"),  LANG(59, "pus"),  LANG(60, "kur"),  LANG(61, "kas"),  LANG(62, "snd"),
    LANG(63, "bod"),  LANG(64, "nep"),  LANG(65, "san"),  LANG(66, "mar"),  LANG(67, "ben"),
    LANG(68, "asm"),  LANG(69, "guj"),  LANG(70, "pan"),  LANG(71, "ori"),  LANG(72, "mal"),
    LANG(73, "kan"),  LANG(74, "tam"),  LANG(75, "tel"),  LANG(76, "sin"),  LANG(77, "mya"),
    LANG(78, "khm"),  LANG(79, "lao"),  LANG(80, "vie"),  LANG(81, "ind"),  LANG(82, "tgl"),
    LANG(83, "msa"),  LANG(84, "msa"),  LANG(85, "amh"),  LANG(87, "orm"),  LANG(88, "som"),
    LANG(89, "swa"),  LANG(90, "kin"),  LANG(91, "run"),  LANG(92, "nya"),  LANG(93, "mlg"),
    LANG(94, "epo"),  LANG(128, "cym"), LANG(129, "eus"), LANG(130, "cat"), LANG(131, "lat"),
    LANG(132, "que"), LANG(133, "grn"), LANG(134, "aym"), LANG(135, "crh"), LANG(136, "uig"),
    LANG(137, "dzo"), LANG(138, "jav"), {0xFFFF, 0},
};
#undef LANG
// A row added to or removed from the table must be matched by a change of this count.
static_assert(sizeof(language_table) / sizeof(language_table[0]) == 103,
              "102 language pairs and the terminator");

// The Macintosh code of a packed ISO code; -1 when the table has none.
int mac_language_of(uint16_t iso_code)
{
    // The loop ends at the zero ISO code, not at a zero Macintosh code, since Macintosh code 0 is
    // a real entry ("eng").
    for (const language_pair_t *p = language_table; p->iso_code; p++)
        if (p->iso_code == iso_code)
            return p->mac_code;
    // The result is an int so that -1 stays distinct from the 16-bit codes.
    return -1;
}

// The packed ISO code of a Macintosh code; "und" when the table has none.
uint16_t iso_language_of(uint16_t mac_code)
{
    for (const language_pair_t *p = language_table; p->iso_code; p++)
        if (p->mac_code == mac_code)
            return p->iso_code;
    return VELMOR_ISO_LANGUAGE_UNDEFINED;
}

// Three letters a..z in five bits each, the pad bit clear.
bool is_packed_iso_language(uint16_t code)
{
    if (code & 0x8000)
        return false;
    for (int shift = 0; shift <= 10; shift += 5) {
        uint16_t letter = (code >> shift) & 0x1F;
        // Five bits can hold 0 to 31, but only 1 to 26 are letters.
        if (letter < 1 || letter > 26)
            return false;
    }
    return true;
}

// 'mdhd' values below this are Macintosh codes: the smallest packed ISO code ("aaa") is 0x421.
constexpr uint16_t mac_language_limit = 0x400;

velmor_file_t *first_file(velmor_root_t *root)
{
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file))
        return nullptr;
    return root->file;
}

// The initializer may be another file than the ROOT's first one: a media segment has no movie of
// its own and points to the file that does.
velmor_file_t *first_initializer(velmor_root_t *root)
{
    velmor_file_t *file = first_file(root);
    if (!file || !VELMOR_IS_EXISTING_BOX(file->initializer))
        return nullptr;
    return file->initializer;
}

// Turns the sentinel of a failed search into null for simple tests. A null file is allowed,
// because isom_find_trak checks it, so callers may pass the result of first_file or
// first_initializer straight in.
isom_trak_t *trak_of(velmor_file_t *file, uint32_t track_ID)
{
    isom_trak_t *trak = isom_find_trak(file, track_ID);
    return VELMOR_IS_EXISTING_BOX(trak) ? trak : nullptr;
}

isom_mdhd_t *mdhd_of(isom_trak_t *trak)
{
    isom_mdia_t *mdia = trak->mdia;
    if (!VELMOR_IS_EXISTING_BOX(mdia) || !VELMOR_IS_EXISTING_BOX(mdia->mdhd))
        return nullptr;
    return mdia->mdhd;
}

isom_hdlr_t *media_hdlr_of(isom_trak_t *trak)
{
    isom_mdia_t *mdia = trak->mdia;
    if (!VELMOR_IS_EXISTING_BOX(mdia) || !VELMOR_IS_EXISTING_BOX(mdia->hdlr))
        return nullptr;
    return mdia->hdlr;
}

isom_minf_t *minf_of(isom_trak_t *trak)
{
    isom_mdia_t *mdia = trak->mdia;
    if (!VELMOR_IS_EXISTING_BOX(mdia) || !VELMOR_IS_EXISTING_BOX(mdia->minf))
        return nullptr;
    return mdia->minf;
}

isom_stbl_t *stbl_of(isom_trak_t *trak)
{
    isom_minf_t *minf = minf_of(trak);
    if (!minf || !VELMOR_IS_EXISTING_BOX(minf->stbl))
        return nullptr;
    return minf->stbl;
}

isom_mvhd_t *mvhd_of(velmor_file_t *file)
{
    if (!VELMOR_IS_EXISTING_BOX(file->moov) || !VELMOR_IS_EXISTING_BOX(file->moov->mvhd))
        return nullptr;
    return file->moov->mvhd;
}

// The first box of a sample-group list with that grouping type. The scan stops at an entry
// that is not an existing box with an entry list.
template <typename T> T *find_grouping(velmor_entry_list_t *list, uint32_t grouping_type)
{
    if (!list)
        return nullptr;
    for (velmor_entry_t *entry = list->head; entry; entry = entry->next) {
        T *box = (T *)entry->data;
        if (!VELMOR_IS_EXISTING_BOX(box) || !box->list)
            return nullptr;
        // Of several boxes with the same grouping type the earliest in the list is returned.
        if (box->grouping_type == grouping_type)
            return box;
    }
    return nullptr;
}

constexpr uint32_t grouping_roll = VELMOR_4CC('r', 'o', 'l', 'l');
constexpr uint32_t grouping_prol = VELMOR_4CC('p', 'r', 'o', 'l');
constexpr uint32_t grouping_rap = VELMOR_4CC('r', 'a', 'p', ' ');

// Each non-empty word ends in a space, so the handler name can be put together without separators;
// type 0 adds nothing at all.
const char *handler_type_word(uint32_t handler_type)
{
    switch (handler_type) {
    case 0:
        return "";
    case VELMOR_4CC('s', 'o', 'u', 'n'):
        return "Sound ";
    case VELMOR_4CC('v', 'i', 'd', 'e'):
        return "Video ";
    case VELMOR_4CC('h', 'i', 'n', 't'):
        return "Hint ";
    case VELMOR_4CC('m', 'e', 't', 'a'):
        return "Metadata ";
    case VELMOR_4CC('t', 'e', 'x', 't'):
        return "Text ";
    case VELMOR_4CC('m', 'd', 'i', 'r'):
        return "iTunes ";
    case VELMOR_4CC('a', 'l', 'i', 's'):
        return "Alias ";
    case VELMOR_4CC('r', 's', 'r', 'c'):
        return "Resource ";
    case VELMOR_4CC('u', 'r', 'l', ' '):
        return "URL ";
    default:
        return "Unknown ";
    }
}

bool is_meta_box(const isom_box_t *box)
{
    return isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_META) ||
           isom_type_equal(box->type, VELMOR_BOX_TYPE_QT_META);
}

// Stores `text` as a handler name in the file's form: a length byte first for QuickTime, a
// final NUL for ISO. `limit_255` caps the stored size at 255 bytes. 0, or -2.
int store_handler_name(isom_hdlr_t *hdlr, const velmor_file_t *file, const char *text,
                       bool limit_255)
{
    // One extra byte for each family: QuickTime's length byte and ISO's final NUL. A file
    // compatible with both carries both.
    uint32_t extra = (file->qt_compatible ? 1 : 0) + (file->iso_compatible ? 1 : 0);
    uint64_t size = strlen(text) + (uint64_t)extra;
    // The length byte cannot express more than 255. With both extras, a text of 300 characters is
    // cut to 253 and the NUL lands in byte 254.
    if (limit_255 && size > 255)
        size = 255;
    // Only an empty text in a file of neither family gets here; otherwise the extra bytes make the
    // size at least 1.
    if (size == 0) {
        free(hdlr->name);
        hdlr->name = nullptr;
        hdlr->name_length = 0;
        return 0;
    }
    uint8_t *buffer = hdlr->name;
    // The old buffer is reused when the stored length shows that the new name fits, and the buffer
    // remains the box's property either way.
    if (!buffer || hdlr->name_length < size) {
        buffer = (uint8_t *)realloc(hdlr->name, (size_t)size);
        if (!buffer)
            return -2;
        hdlr->name = buffer;
    }
    uint32_t pos = 0;
    if (file->qt_compatible)
        buffer[pos++] = (uint8_t)size;
    memcpy(buffer + pos, text, (size_t)(size - extra));
    if (file->iso_compatible)
        buffer[size - 1] = 0;
    hdlr->name_length = (uint32_t)size;
    return 0;
}

// Copies the stored handler name into a 256-byte buffer; the pointer to it, or null.
char *read_handler_name(const isom_hdlr_t *hdlr, const velmor_file_t *file, char *buffer)
{
    memset(buffer, 0, 256);
    if (!VELMOR_IS_EXISTING_BOX(hdlr))
        return nullptr;
    uint32_t n = isom_handler_name_length(hdlr, file);
    if (n == 0)
        return nullptr;
    // Leaves the last of the 256 bytes for the terminating NUL.
    if (n > 255)
        n = 255;
    // A QuickTime name starts with its length byte, which is not part of the text.
    memcpy(buffer, hdlr->name + (file->qt_compatible ? 1 : 0), n);
    buffer[n] = 0;
    return buffer;
}

// The first box of a typed list with that track_ID, or the type's sentinel. The scan stops at
// the first entry that is not an existing box.
template <typename T>
T *find_by_track_ID(velmor_entry_list_t *list, uint32_t track_ID, const T &sentinel)
{
    // Zero is not a valid track ID, so it must not match a box whose ID was never filled in.
    if (track_ID == 0 || !list)
        return sentinel_ptr(sentinel);
    for (velmor_entry_t *entry = list->head; entry; entry = entry->next) {
        T *box = (T *)entry->data;
        if (!VELMOR_IS_EXISTING_BOX(box))
            break;
        if (box->track_ID == track_ID)
            return box;
    }
    return sentinel_ptr(sentinel);
}

// The number of bits needed to store a value, at least 1 even for 0: 255 needs 8 and 256 needs 9.
// The limit of 32 stops the loop before it would shift a 32-bit value by its full width, which is
// undefined.
uint32_t significant_bits(uint32_t value)
{
    uint32_t bits = 1;
    while (bits < 32 && (value >> bits))
        bits++;
    return bits;
}

// The 'mdia' of the track whose 'stsd' this is, or null.
const isom_mdia_t *mdia_of_stsd(const isom_stsd_t *stsd)
{
    const isom_box_t *stbl = stsd ? stsd->parent : nullptr;
    const isom_box_t *minf = VELMOR_IS_EXISTING_BOX(stbl) ? stbl->parent : nullptr;
    const isom_box_t *mdia = VELMOR_IS_EXISTING_BOX(minf) ? minf->parent : nullptr;
    // The type is checked because three steps up from an 'stsd' need not end at an 'mdia', and the
    // cast below would then be wrong.
    if (!VELMOR_IS_EXISTING_BOX(mdia) || !isom_type_equal(mdia->type, VELMOR_BOX_TYPE_ISO_MDIA))
        return nullptr;
    return static_cast<const isom_mdia_t *>(mdia);
}

} // namespace

isom_trak_t *isom_find_trak(velmor_file_t *file, uint32_t track_ID)
{
    isom_trak_t *none = sentinel_ptr(isom_trak_sentinel);
    // Only a file that is its own initializer has tracks to search. A segment that relies on
    // another file's movie gives the sentinel.
    if (track_ID == 0 || !VELMOR_IS_EXISTING_BOX(file) || file->initializer != file ||
        !VELMOR_IS_EXISTING_BOX(file->moov))
        return none;
    for (velmor_entry_t *entry = file->moov->trak_list.head; entry; entry = entry->next) {
        isom_trak_t *trak = (isom_trak_t *)entry->data;
        // A broken track ends the whole search, so tracks listed behind it are not found either.
        if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->tkhd))
            return none;
        if (trak->tkhd->track_ID == track_ID)
            return trak;
    }
    return none;
}

isom_trex_t *isom_find_trex(isom_mvex_t *mvex, uint32_t track_ID)
{
    // A missing parent box becomes a null list, which find_by_track_ID answers with the sentinel.
    return find_by_track_ID(VELMOR_IS_EXISTING_BOX(mvex) ? &mvex->trex_list : nullptr, track_ID,
                            isom_trex_sentinel);
}

isom_tfra_t *isom_find_tfra(isom_mfra_t *mfra, uint32_t track_ID)
{
    return find_by_track_ID(VELMOR_IS_EXISTING_BOX(mfra) ? &mfra->tfra_list : nullptr, track_ID,
                            isom_tfra_sentinel);
}

uint32_t velmor_track_id_at(velmor_root_t *root, uint32_t n)
{
    velmor_file_t *file = first_initializer(root);
    if (!file || !VELMOR_IS_EXISTING_BOX(file->moov))
        return 0;
    velmor_entry_t *entry = velmor_list_at(&file->moov->trak_list, n);
    // 0 reports every failure here. It cannot be mistaken for a track, since isom_find_trak
    // refuses that ID.
    if (!entry)
        return 0;
    isom_trak_t *trak = (isom_trak_t *)entry->data;
    if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->tkhd))
        return 0;
    return trak->tkhd->track_ID;
}

uint32_t velmor_media_timescale_of(velmor_root_t *root, uint32_t track_ID)
{
    isom_trak_t *trak = trak_of(first_initializer(root), track_ID);
    isom_mdhd_t *mdhd = trak ? mdhd_of(trak) : nullptr;
    // 0 stands for a missing track or header, but a header that stores 0 looks the same to the
    // caller.
    return mdhd ? mdhd->timescale : 0;
}

int velmor_get_movie_params(velmor_root_t *root, velmor_movie_params_t *param)
{
    velmor_file_t *file = first_initializer(root);
    isom_mvhd_t *mvhd = file ? mvhd_of(file) : nullptr;
    // Everything is checked before the record is cleared, so on failure the caller's record keeps
    // its contents.
    if (!param || !mvhd)
        return -1;
    memset(param, 0, sizeof(*param));
    param->timescale = mvhd->timescale;
    param->duration = mvhd->duration;
    param->number_of_tracks = file->moov->trak_list.entry_count;
    param->rate = mvhd->rate;
    param->volume = mvhd->volume;
    param->preview_time = mvhd->previewTime;
    param->preview_duration = mvhd->previewDuration;
    param->poster_time = mvhd->posterTime;
    return 0;
}

int velmor_set_movie_params(velmor_root_t *root, const velmor_movie_params_t *param)
{
    velmor_file_t *file = first_file(root);
    isom_mvhd_t *mvhd = file ? mvhd_of(file) : nullptr;
    if (!param || !mvhd)
        return -1;
    mvhd->timescale = param->timescale;
    // Rate, volume, preview and poster times are taken from the caller only for QuickTime. Other
    // files get rate 1.0 (0x10000), volume 1.0 (0x100) and zero times, whatever was passed. The
    // duration is not set from the record at all.
    if (file->qt_compatible) {
        mvhd->rate = param->rate;
        mvhd->volume = (int16_t)param->volume;
        mvhd->previewTime = param->preview_time;
        mvhd->previewDuration = param->preview_duration;
        mvhd->posterTime = param->poster_time;
    } else {
        mvhd->rate = 0x10000;
        mvhd->volume = 0x100;
        mvhd->previewTime = 0;
        mvhd->previewDuration = 0;
        mvhd->posterTime = 0;
    }
    return 0;
}

int velmor_get_track_params(velmor_root_t *root, uint32_t track_ID, velmor_track_params_t *param)
{
    velmor_file_t *file = first_initializer(root);
    isom_trak_t *trak = trak_of(file, track_ID);
    if (!param || !trak || !VELMOR_IS_EXISTING_BOX(trak->tkhd))
        return -1;
    isom_tkhd_t *tkhd = trak->tkhd;
    memset(param, 0, sizeof(*param));
    param->mode = tkhd->flags;
    param->track_ID = tkhd->track_ID;
    param->duration = tkhd->duration;
    param->alternate_group = tkhd->alternate_group;
    param->layer = tkhd->layer;
    param->volume = tkhd->volume;
    memcpy(param->matrix, tkhd->matrix, sizeof(param->matrix));
    param->width = tkhd->width;
    param->height = tkhd->height;
    // Only tells whether a 'tapt' exists, not whether its three child boxes are complete.
    param->aperture_modes = VELMOR_IS_EXISTING_BOX(trak->tapt);
    return 0;
}

int velmor_get_media_params(velmor_root_t *root, uint32_t track_ID, velmor_media_params_t *param)
{
    velmor_file_t *file = first_initializer(root);
    isom_trak_t *trak = trak_of(file, track_ID);
    if (!param || !trak)
        return -1;
    isom_mdhd_t *mdhd = mdhd_of(trak);
    isom_hdlr_t *hdlr = media_hdlr_of(trak);
    isom_stbl_t *stbl = stbl_of(trak);
    // All three boxes are needed, and they are tested before the caller's record is cleared.
    if (!mdhd || !hdlr || !stbl)
        return -1;
    memset(param, 0, sizeof(*param));
    param->timescale = mdhd->timescale;
    param->duration = mdhd->duration;
    param->handler_type = hdlr->handler_type;
    // A grouping counts as present only when both the sample-to-group box and the group
    // description box of that type exist.
    param->rap_grouping = find_grouping<isom_sbgp_t>(&stbl->sbgp_list, grouping_rap) &&
                          find_grouping<isom_sgpd_t>(&stbl->sgpd_list, grouping_rap);
    param->roll_grouping = VELMOR_IS_EXISTING_BOX(isom_find_roll_sbgp(&stbl->sbgp_list)) &&
                           VELMOR_IS_EXISTING_BOX(isom_find_roll_sgpd(&stbl->sgpd_list));
    // A nonzero iso_language tells the caller that the ISO field is the valid one. Macintosh code
    // 0 is a real language, so mac_language alone cannot show it.
    if (mdhd->language < mac_language_limit) {
        param->mac_language = mdhd->language;
        param->iso_language = 0;
    } else {
        param->mac_language = 0;
        param->iso_language = mdhd->language;
    }
    // The returned pointer leads into the buffer inside the same record, so it stays valid only as
    // long as that record. A copied record still points into the original.
    param->media_handler_name = read_handler_name(hdlr, file, param->media_handler_name_buffer);
    isom_minf_t *minf = minf_of(trak);
    param->data_handler_name = read_handler_name(minf ? minf->hdlr : nullptr, file,
                                                 param->data_handler_name_buffer);
    param->compact_sizes = VELMOR_IS_EXISTING_BOX(stbl->stz2);
    param->no_dependency_table = !VELMOR_IS_EXISTING_BOX(stbl->sdtp);
    param->reserved = 0;
    return 0;
}

int velmor_set_track_params(velmor_root_t *root, uint32_t track_ID,
                            const velmor_track_params_t *param)
{
    velmor_file_t *file = first_file(root);
    isom_trak_t *trak = trak_of(file, track_ID);
    if (!param || !trak)
        return -1;
    isom_tkhd_t *tkhd = trak->tkhd;
    isom_hdlr_t *hdlr = media_hdlr_of(trak);
    isom_mvhd_t *mvhd = mvhd_of(file);
    if (!VELMOR_IS_EXISTING_BOX(tkhd) || !hdlr || !mvhd)
        return -1;

    // Aperture modes exist for QuickTime only. A 'tapt' that is already there is completed child
    // by child instead of being rebuilt; in every other case the box is removed.
    if (file->qt_compatible && param->aperture_modes) {
        isom_tapt_t *tapt = VELMOR_IS_EXISTING_BOX(trak->tapt) ? trak->tapt : isom_new_tapt(trak);
        if (!VELMOR_IS_EXISTING_BOX(tapt))
            return -1;
        if (!VELMOR_IS_EXISTING_BOX(tapt->clef) && !VELMOR_IS_EXISTING_BOX(isom_new_clef(tapt)))
            return -1;
        if (!VELMOR_IS_EXISTING_BOX(tapt->prof) && !VELMOR_IS_EXISTING_BOX(isom_new_prof(tapt)))
            return -1;
        if (!VELMOR_IS_EXISTING_BOX(tapt->enof) && !VELMOR_IS_EXISTING_BOX(isom_new_enof(tapt)))
            return -1;
    } else {
        isom_box_remove(trak->tapt);
    }

    tkhd->flags = param->mode;
    // An ID of 0 means that the track keeps the one it has.
    if (param->track_ID)
        tkhd->track_ID = param->track_ID;
    // With an edit list present the caller's duration is ignored and the stored one is kept.
    bool has_edit_list = VELMOR_IS_EXISTING_BOX(trak->edts) &&
                         VELMOR_IS_EXISTING_BOX(trak->edts->elst);
    if (!has_edit_list)
        tkhd->duration = param->duration;

    // Zero is storable in any file. A nonzero group needs QuickTime, an iTunes brand or 3GPP
    // release 4 or later, and is otherwise dropped with a warning rather than failing the call.
    if (param->alternate_group == 0 || file->qt_compatible || file->itunes_brand ||
        file->max_3gpp_release >= 4) {
        tkhd->alternate_group = param->alternate_group;
    } else {
        tkhd->alternate_group = 0;
        velmor_log_message(nullptr, VELMOR_LOG_WARNING,
                           "alternate_group is specified but not compatible with any of the "
                           "brands. It won't be set.\n");
    }

    bool is_video = hdlr->handler_type == VELMOR_4CC('v', 'i', 'd', 'e');
    bool is_sound = hdlr->handler_type == VELMOR_4CC('s', 'o', 'u', 'n');
    // Layer, volume and matrix come from the caller only for these two families, and then by media
    // kind: volume for sound, layer, matrix and size for video, and zeros for the rest. Other
    // files get layer 0, full volume for sound and the identity matrix, but video still keeps the
    // given size.
    if (file->qt_compatible || file->itunes_brand) {
        tkhd->layer = is_video ? param->layer : 0;
        tkhd->volume = is_sound ? param->volume : 0;
        if (is_video) {
            memcpy(tkhd->matrix, param->matrix, sizeof(tkhd->matrix));
            tkhd->width = param->width;
            tkhd->height = param->height;
        } else {
            memset(tkhd->matrix, 0, sizeof(tkhd->matrix));
            tkhd->width = 0;
            tkhd->height = 0;
        }
    } else {
        tkhd->layer = 0;
        tkhd->volume = is_sound ? 0x100 : 0;
        memcpy(tkhd->matrix, identity_matrix, sizeof(tkhd->matrix));
        tkhd->width = is_video ? param->width : 0;
        tkhd->height = is_video ? param->height : 0;
    }

    // Keeps the next free ID above this one, so that isom_create_track does not hand it out again:
    // with a next ID of 3, setting ID 7 moves it to 8. The largest ID is left out because adding 1
    // would wrap to 0.
    if (mvhd->next_track_ID <= tkhd->track_ID && tkhd->track_ID < UINT32_MAX)
        mvhd->next_track_ID = tkhd->track_ID + 1;
    return 0;
}

int velmor_set_media_params(velmor_root_t *root, uint32_t track_ID,
                            const velmor_media_params_t *param)
{
    velmor_file_t *file = first_file(root);
    isom_trak_t *trak = trak_of(file, track_ID);
    if (!param || !trak)
        return -1;
    isom_mdhd_t *mdhd = mdhd_of(trak);
    isom_stbl_t *stbl = stbl_of(trak);
    if (!mdhd || !stbl)
        return -1;
    // Values are stored step by step, so when a later step fails, those stored before it remain.
    mdhd->timescale = param->timescale;

    // A language is stored only in a form the file's family can hold and read back as such.
    if (!file->iso_compatible) {
        if (!file->qt_compatible)
            return -3;
        if (param->iso_language) {
            int mac = mac_language_of(param->iso_language);
            if (mac < 0)
                return -1;
            mdhd->language = (uint16_t)mac;
        } else {
            // From 0x400 on, velmor_get_media_params would read the value back as a packed ISO
            // code.
            if (param->mac_language >= mac_language_limit)
                return -3;
            mdhd->language = param->mac_language;
        }
    } else if (param->iso_language) {
        if (!is_packed_iso_language(param->iso_language))
            return -3;
        // In an ISO-compatible file, including one that is also QuickTime, the ISO code wins when
        // both are given. A Macintosh code is used only without one and is translated; a Macintosh
        // code of 0 counts as not given and leads to "und".
        mdhd->language = param->iso_language;
    } else if (param->mac_language) {
        mdhd->language = iso_language_of(param->mac_language);
    } else {
        mdhd->language = VELMOR_ISO_LANGUAGE_UNDEFINED;
    }

    if (param->media_handler_name) {
        isom_hdlr_t *hdlr = media_hdlr_of(trak);
        if (!hdlr)
            return -1;
        // The cap applies only when the name has a length byte. An ISO-only name ends in a NUL and
        // may be longer.
        int err = store_handler_name(hdlr, file, param->media_handler_name,
                                     file->qt_compatible != 0);
        if (err < 0)
            return err;
    }
    // Only QuickTime tracks have a handler box inside 'minf', as isom_create_track shows. For
    // other files the name is ignored without an error.
    if (param->data_handler_name && file->qt_compatible) {
        isom_minf_t *minf = minf_of(trak);
        if (!minf || !VELMOR_IS_EXISTING_BOX(minf->hdlr))
            return -1;
        int err = store_handler_name(minf->hdlr, file, param->data_handler_name, true);
        if (err < 0)
            return err;
    }

    if ((file->avc_extensions || file->qt_compatible) && param->roll_grouping &&
        isom_set_grouping_type(stbl, grouping_roll) < 0)
        return -1;
    // The version test must agree with the assertion in isom_add_sample_grouping, which demands at
    // least 6 for 'rap '.
    if (file->max_isom_version > 5 && param->rap_grouping) {
        int err = isom_add_sample_grouping(trak, grouping_rap);
        if (err < 0)
            return err;
    }
    // Nothing is compacted here. The routine is only stored on the 'stbl', since it has to see the
    // finished list of sample sizes.
    if (!file->qt_compatible && param->compact_sizes)
        stbl->compact_sizes = isom_compact_sizes;
    // The inverted flag means that dependency tracking is on unless the caller declines it. The
    // stored routine takes one sample's properties per call.
    if (!param->no_dependency_table)
        stbl->update_sdtp = isom_update_sdtp_for_sample;
    return 0;
}

isom_moov_t *isom_create_movie(velmor_file_t *file)
{
    isom_moov_t *none = sentinel_ptr(isom_moov_sentinel);
    if (!VELMOR_IS_EXISTING_BOX(file))
        return none;
    isom_moov_t *moov = isom_new_moov(file);
    if (!VELMOR_IS_EXISTING_BOX(moov))
        return none;
    isom_mvhd_t *mvhd = isom_new_mvhd(moov);
    if (!VELMOR_IS_EXISTING_BOX(mvhd)) {
        // Removing the movie box also takes back what was already attached to the file.
        isom_box_remove(moov);
        return none;
    }
    mvhd->rate = 0x10000;
    mvhd->volume = 0x100;
    memcpy(mvhd->matrix, identity_matrix, sizeof(mvhd->matrix));
    // IDs start at 1 because 0 is never accepted as a track ID.
    mvhd->next_track_ID = 1;
    // Makes the file its own initializer, which isom_find_trak requires. It happens last, so a
    // failed creation leaves the pointer alone.
    file->initializer = file;
    return moov;
}

isom_trak_t *isom_create_track(velmor_file_t *file)
{
    isom_trak_t *none = sentinel_ptr(isom_trak_sentinel);
    if (!VELMOR_IS_EXISTING_BOX(file))
        return none;
    // Once the fragment state refers to a movie fragment, the set of tracks is closed.
    if (file->fragment && file->fragment->movie)
        return none;
    isom_mvhd_t *mvhd = mvhd_of(file);
    if (!mvhd)
        return none;
    isom_trak_t *trak = isom_new_trak(file->moov);
    if (!VELMOR_IS_EXISTING_BOX(trak))
        return none;

    bool made = false;
    // The loop runs once and exists for its breaks: any failed step leaves it with `made` still
    // false, and a single removal of the 'trak' then clears up whatever was built.
    do {
        isom_tkhd_t *tkhd = isom_new_tkhd(trak);
        isom_mdia_t *mdia = isom_new_mdia(trak);
        if (!VELMOR_IS_EXISTING_BOX(tkhd) || !VELMOR_IS_EXISTING_BOX(mdia))
            break;
        isom_mdhd_t *mdhd = isom_new_mdhd(mdia);
        isom_minf_t *minf = isom_new_minf(mdia);
        if (!VELMOR_IS_EXISTING_BOX(mdhd) || !VELMOR_IS_EXISTING_BOX(minf))
            break;
        isom_dinf_t *dinf = isom_new_dinf(minf);
        if (!VELMOR_IS_EXISTING_BOX(dinf) || !VELMOR_IS_EXISTING_BOX(isom_new_dref(dinf)))
            break;
        isom_stbl_t *stbl = isom_new_stbl(minf);
        if (!VELMOR_IS_EXISTING_BOX(stbl) || !VELMOR_IS_EXISTING_BOX(isom_new_stsd(stbl)) ||
            !VELMOR_IS_EXISTING_BOX(isom_new_stts(stbl)) ||
            !VELMOR_IS_EXISTING_BOX(isom_new_stsc(stbl)) ||
            !VELMOR_IS_EXISTING_BOX(isom_new_stco(stbl)) ||
            !VELMOR_IS_EXISTING_BOX(isom_new_stsz(stbl)))
            break;
        // Every new track starts as a sound track, with a 'soun' handler and an 'smhd' to match.
        isom_hdlr_t *hdlr = isom_new_hdlr(mdia);
        if (!VELMOR_IS_EXISTING_BOX(hdlr) ||
            isom_default_handler_name(hdlr, VELMOR_4CC('s', 'o', 'u', 'n')) < 0)
            break;
        // QuickTime also names a data handler, in a second 'hdlr' below 'minf'.
        // velmor_set_media_params later expects to find it there.
        if (file->qt_compatible) {
            isom_hdlr_t *data_hdlr = isom_new_hdlr(minf);
            if (!VELMOR_IS_EXISTING_BOX(data_hdlr) ||
                isom_default_handler_name(data_hdlr, VELMOR_4CC('u', 'r', 'l', ' ')) < 0)
                break;
        }
        if (!VELMOR_IS_EXISTING_BOX(isom_new_smhd(minf)))
            break;
        tkhd->volume = 0x100;
        memcpy(tkhd->matrix, identity_matrix, sizeof(tkhd->matrix));
        tkhd->duration = 0xFFFFFFFF;
        // The ID is taken only after every box exists, so a failed attempt does not use one up.
        tkhd->track_ID = mvhd->next_track_ID++;
        // 0 is the Macintosh code for English in the table above, and lies in the range that is
        // read back as a Macintosh code.
        mdhd->language = file->qt_compatible ? 0 : VELMOR_ISO_LANGUAGE_UNDEFINED;
        made = true;
    } while (false);
    if (!made) {
        isom_box_remove(trak);
        return none;
    }
    return trak;
}

// Fills in a handler box from the place where it hangs, so the box must already be attached: the
// parent's type selects the pre_defined value and the middle word of the name. A 'soun' handler in
// 'mdia' becomes "Velmor Sound Media Handler", and a 'url ' handler in 'minf' becomes "Velmor URL
// Data Handler".
int isom_default_handler_name(isom_hdlr_t *hdlr, uint32_t handler_type)
{
    assert(VELMOR_IS_EXISTING_BOX(hdlr));
    isom_box_t *parent = hdlr->parent;
    velmor_file_t *file = hdlr->file;
    if (!VELMOR_IS_EXISTING_BOX(parent) || !VELMOR_IS_EXISTING_BOX(file))
        return -1;
    const char *kind_word;
    if (isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_MDIA)) {
        hdlr->pre_defined = file->qt_compatible ? VELMOR_4CC('m', 'h', 'l', 'r') : 0;
        kind_word = "Media ";
    } else if (is_meta_box(parent)) {
        hdlr->pre_defined = 0;
        kind_word = "Metadata ";
    } else {
        hdlr->pre_defined = VELMOR_4CC('d', 'h', 'l', 'r');
        kind_word = "Data ";
    }
    hdlr->handler_type = handler_type;

    char text[64];
    // The longest possible text has 32 characters, so neither this buffer nor the 255-byte limit
    // of a length byte comes into play.
    snprintf(text, sizeof(text), "Velmor %s%sHandler", handler_type_word(handler_type), kind_word);
    return store_handler_name(hdlr, file, text, false);
}

uint32_t isom_handler_name_length(const isom_hdlr_t *hdlr, const velmor_file_t *file)
{
    if (!VELMOR_IS_EXISTING_BOX(hdlr) || !VELMOR_IS_EXISTING_BOX(file) || !hdlr->name)
        return 0;
    uint32_t stored = hdlr->name_length;
    if (stored == 0)
        return 0;
    uint32_t limit = stored;
    uint32_t start = 0;
    if (file->qt_compatible) {
        // The length byte comes from the file and may claim too much, so it is held to the bytes
        // that follow it. Of 10 stored bytes with a first byte of 200, 9 count; with a first byte
        // of 5, 5 count.
        limit = hdlr->name[0] < stored - 1 ? hdlr->name[0] : stored - 1;
        // A name that is QuickTime only is not searched for a NUL: its length byte, as limited
        // above, decides.
        if (!file->iso_compatible)
            return limit;
        start = 1;
    }
    uint32_t n = 0;
    // ISO names end at the first NUL, but the limit is tested first, so a name stored without one
    // is not read past its end.
    while (n < limit && hdlr->name[start + n] != 0)
        n++;
    return n;
}

isom_sgpd_t *isom_find_roll_sgpd(velmor_entry_list_t *sgpd_list)
{
    // 'roll' is preferred wherever it stands in the list; 'prol' is looked for only when there is
    // no usable 'roll' box.
    isom_sgpd_t *sgpd = find_grouping<isom_sgpd_t>(sgpd_list, grouping_roll);
    if (!sgpd)
        sgpd = find_grouping<isom_sgpd_t>(sgpd_list, grouping_prol);
    return sgpd ? sgpd : sentinel_ptr(isom_sgpd_sentinel);
}

isom_sbgp_t *isom_find_roll_sbgp(velmor_entry_list_t *sbgp_list)
{
    isom_sbgp_t *sbgp = find_grouping<isom_sbgp_t>(sbgp_list, grouping_roll);
    if (!sbgp)
        sbgp = find_grouping<isom_sbgp_t>(sbgp_list, grouping_prol);
    return sbgp ? sbgp : sentinel_ptr(isom_sbgp_sentinel);
}

// Adds a new pair of boxes on each call, one describing the groups and one mapping samples to
// them. Their shared grouping type is what ties them together. It does not check for an existing
// pair of that type.
int isom_set_grouping_type(isom_stbl_t *stbl, uint32_t grouping_type)
{
    isom_sgpd_t *sgpd = isom_new_sgpd(stbl);
    if (!VELMOR_IS_EXISTING_BOX(sgpd))
        return -1;
    isom_sbgp_t *sbgp = isom_new_sbgp(stbl);
    if (!VELMOR_IS_EXISTING_BOX(sbgp))
        return -1;
    sgpd->grouping_type = grouping_type;
    sbgp->grouping_type = grouping_type;
    sgpd->version = 1;
    // Every description entry has this fixed size in bytes: 1 for 'rap ' and 2 for the roll
    // distance.
    sgpd->default_length = grouping_type == grouping_rap ? 1 : 2;
    return 0;
}

int isom_add_sample_grouping(isom_trak_t *trak, uint32_t grouping_type)
{
    if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->file))
        return -1;
    // The variable is used only in assertions, which vanish in a build with NDEBUG; the attribute
    // prevents a warning there.
    [[maybe_unused]] velmor_file_t *file = trak->file;
    if (grouping_type == grouping_rap)
        assert(file->max_isom_version >= 6);
    else if (grouping_type == grouping_roll)
        assert(file->avc_extensions || file->qt_compatible);
    else
        assert(!"grouping type is 'rap ' or 'roll'");
    isom_stbl_t *stbl = stbl_of(trak);
    // The brand rules are enforced by assertions only, so callers have to test the flags first, as
    // velmor_set_media_params does for 'rap '.
    return stbl ? isom_set_grouping_type(stbl, grouping_type) : -1;
}

int isom_add_dependency_entry(isom_box_t *box, const velmor_sample_property_t *property,
                              int compatibility)
{
    isom_sdtp_t *sdtp;
    if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_STBL)) {
        sdtp = static_cast<isom_stbl_t *>(box)->sdtp;
    } else if (isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_TRAF)) {
        sdtp = static_cast<isom_traf_t *>(box)->sdtp;
    } else {
        assert(!"dependency entries belong to an 'stbl' or a 'traf'");
        return -1;
    }
    if (compatibility != 1 && compatibility != 2)
        assert(compatibility == 3);
    // The table must already exist. isom_update_sdtp_for_sample creates it for an 'stbl' before
    // calling here.
    if (!property || !VELMOR_IS_EXISTING_BOX(sdtp) || !sdtp->list)
        return -1;
    isom_sdtp_entry_t *entry = (isom_sdtp_entry_t *)malloc(sizeof(isom_sdtp_entry_t));
    if (!entry)
        return -2;
    // The first field has a different meaning in each family: `leading` for compatibility 1,
    // `allow_earlier` for 2. With 3 both families apply and no single value would suit them, so it
    // stays 0.
    entry->is_leading = compatibility == 1   ? property->leading
                        : compatibility == 2 ? property->allow_earlier
                                             : 0;
    entry->sample_depends_on = property->independent;
    entry->sample_is_depended_on = property->disposable;
    entry->sample_has_redundancy = property->redundant;
    if (velmor_list_append(sdtp->list, entry) < 0) {
        // The list owns the entry only once it has been appended, so a failed append frees it
        // here.
        free(entry);
        return -2;
    }
    return 0;
}

int isom_update_sdtp_for_sample(isom_stbl_t *stbl, velmor_file_t *file,
                                velmor_sample_property_t *property)
{
    if (!VELMOR_IS_EXISTING_BOX(file) || !VELMOR_IS_EXISTING_BOX(stbl))
        return -1;
    if (!file->qt_compatible && !file->avc_extensions)
        return 0;
    // 1 is AVC extensions without QuickTime, 2 is QuickTime without AVC extensions, and 3 is both.
    // The case of neither has already returned.
    int compatibility = !file->qt_compatible ? 1 : !file->avc_extensions ? 2 : 3;
    if (!property)
        return -1;
    if (!VELMOR_IS_EXISTING_BOX(stbl->sdtp)) {
        // The table is created only when a sample first has something to say. Until then, samples
        // with all-zero properties leave no trace.
        if (!property->allow_earlier && !property->leading && !property->independent &&
            !property->disposable && !property->redundant)
            return 0;
        if (!VELMOR_IS_EXISTING_BOX(isom_new_sdtp(stbl)))
            return -1;
        uint32_t sample_count = VELMOR_IS_EXISTING_BOX(stbl->stsz)   ? stbl->stsz->sample_count
                                : VELMOR_IS_EXISTING_BOX(stbl->stz2) ? stbl->stz2->sample_count
                                                                     : 0;
        const velmor_sample_property_t unknown{};
        // The table needs one entry per sample, so earlier samples are filled in with zeros. The
        // loop starts at 1 because the size table must already count the current sample: at a
        // count of 5 it adds 4 fillers, and the call below adds the fifth.
        for (uint32_t i = 1; i < sample_count; i++) {
            int err = isom_add_dependency_entry(stbl, &unknown, compatibility);
            if (err < 0)
                return err;
        }
    }
    return isom_add_dependency_entry(stbl, property, compatibility);
}

// Replaces 'stsz' with the smaller 'stz2' when every sample size fits in 16 bits. Having nothing
// to gain is a normal outcome and returns 0 with 'stsz' in place; -3 means that a list holds an
// entry that is not usable.
int isom_compact_sizes(isom_stbl_t *stbl)
{
    if (!VELMOR_IS_EXISTING_BOX(stbl) || !VELMOR_IS_EXISTING_BOX(stbl->file))
        return -1;
    velmor_file_t *file = stbl->file;
    if (file->max_3gpp_release > 0 && VELMOR_IS_EXISTING_BOX(stbl->stsd)) {
        // 3GPP keeps 'stsz' for these sample descriptions.
        static const isom_type_tag_t keep_stsz[] = {
            VELMOR_CODEC_TYPE_ISO_S263, VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_CODEC_TYPE_ISO_MP4A,
            VELMOR_CODEC_TYPE_ISO_SAMR, VELMOR_CODEC_TYPE_ISO_SAWB, VELMOR_CODEC_TYPE_ISO_TX3G,
        };
        for (velmor_entry_t *e = stbl->stsd->list.head; e; e = e->next) {
            const isom_box_t *entry = (const isom_box_t *)e->data;
            if (!VELMOR_IS_EXISTING_BOX(entry))
                return -3;
            // One matching description is enough to keep 'stsz' for the whole track.
            for (const isom_type_tag_t &type : keep_stsz)
                if (isom_type_equal(entry->type, type))
                    return 0;
        }
    }
    isom_stsz_t *stsz = stbl->stsz;
    if (!VELMOR_IS_EXISTING_BOX(stsz) || !stsz->list)
        return 0;
    // A constant nonzero sample_size needs no list, and a single sample is not worth converting.
    bool listed_sizes = stsz->sample_count > 1 && stsz->sample_size == 0;
    bool stz2_in_use = VELMOR_IS_EXISTING_BOX(stbl->stz2) && stbl->stz2->sample_count > 1;
    if (!listed_sizes && !stz2_in_use)
        return 0;
    uint32_t widest = 1;
    for (velmor_entry_t *e = stsz->list->head; e; e = e->next) {
        const isom_stsz_entry_t *size = (const isom_stsz_entry_t *)e->data;
        if (!size)
            return -3;
        uint32_t bits = significant_bits(size->entry_size);
        // 65535 still fits, while 65536 needs 17 bits. One such sample rules the conversion out
        // for the track, and nothing has been changed yet at this point.
        if (bits > 16)
            return 0;
        if (bits > widest)
            widest = bits;
    }
    // An earlier 'stz2' would keep the slot; the new one replaces it.
    isom_box_remove(stbl->stz2);
    isom_stz2_t *stz2 = isom_new_stz2(stbl);
    if (!VELMOR_IS_EXISTING_BOX(stz2))
        return 0;
    stz2->sample_count = stsz->sample_count;
    // The width is rounded up to 4, 8 or 16 bits. Sizes 3, 200 and 90 need 2, 8 and 7 bits, so the
    // field size is 8.
    stz2->field_size = widest <= 4 ? 4 : widest <= 8 ? 8 : 16;
    velmor_list_clear(stz2->list);
    free(stz2->list);
    // The entries are handed over, not copied: the new box's own list is freed first and then
    // takes over the list of 'stsz'. The old pointer must be cleared before 'stsz' is removed, or
    // its removal would release entries now owned by 'stz2'.
    stz2->list = stsz->list;
    stsz->list = nullptr;
    isom_box_remove(stsz);
    return 0;
}

int isom_add_self_contained_url(isom_minf_t *minf)
{
    if (!VELMOR_IS_EXISTING_BOX(minf) || !VELMOR_IS_EXISTING_BOX(minf->dinf) ||
        !VELMOR_IS_EXISTING_BOX(minf->dinf->dref))
        return -3;
    isom_dref_t *dref = minf->dinf->dref;
    // Any data reference already present is left alone, so repeated calls add no second entry.
    if (dref->list.entry_count > 0)
        return 0;
    isom_dref_entry_t *url = isom_new_dref_entry(dref, VELMOR_BOX_TYPE_ISO_URL);
    if (!VELMOR_IS_EXISTING_BOX(url))
        return -1;
    url->flags = 1; // the media data is in the same file
    // The reference points to the file that holds the track, in keeping with the flag above.
    url->ref_file = minf->file;
    return 0;
}

int isom_check_media_hdlr_from_stsd(const isom_stsd_t *stsd)
{
    const isom_mdia_t *mdia = mdia_of_stsd(stsd);
    // Tests only that the pointer is not null. A sentinel handler therefore also gives 1, and
    // isom_media_handler_type_from_stsd then answers 0 for it.
    return mdia && mdia->hdlr ? 1 : 0;
}

uint32_t isom_media_handler_type_from_stsd(const isom_stsd_t *stsd)
{
    assert(isom_check_media_hdlr_from_stsd( stsd ) && "core/box");
    const isom_mdia_t *mdia = mdia_of_stsd(stsd);
    // Needed beside the assertion, which disappears under NDEBUG and lets a sentinel handler
    // through.
    if (!mdia || !VELMOR_IS_EXISTING_BOX(mdia->hdlr))
        return 0;
    return mdia->hdlr->handler_type;
}
