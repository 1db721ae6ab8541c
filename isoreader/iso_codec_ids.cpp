// Codec ids and codec-specific kinds of sample descriptions.
#include "isoreader/iso_codec_ids.h"

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/mp4sys.h"
#include "container/codecs/summary.h"

namespace {

// Maps the type tag of a sample description to a libavcodec codec id and, separately, to the
// record that configures its decoder. codec_id_for_sample_type splits on the summary type: tags
// with one fixed codec are answered by a table lookup, while MP4 audio and linear PCM tags go to
// helpers that read a codec-specific record through iso_find_codec_specific.
// iso_codec_specific_kind uses a table of its own, from which a caller learns which record to
// fetch and in which form. Nothing is remembered between calls, and AV_CODEC_ID_NONE or -1 stands
// for no answer.
struct type_to_id_t {
    isom_type_tag_t type;
    enum AVCodecID codec_id;
};

// Video tags whose codec follows from the tag alone; several tags may share one id.
// VELMOR_CODEC_TYPE_QT_RAW has no row because its answer depends on the depth. A new tag whose
// decoder needs extradata from a record also needs a row in the kinds table of
// iso_codec_specific_kind.
const type_to_id_t video_ids[] = {
    {VELMOR_CODEC_TYPE_ISO_AVC1, AV_CODEC_ID_H264},     {VELMOR_CODEC_TYPE_ISO_AVC3, AV_CODEC_ID_H264},
    {VELMOR_CODEC_TYPE_ISO_HVC1, AV_CODEC_ID_HEVC},     {VELMOR_CODEC_TYPE_ISO_HEV1, AV_CODEC_ID_HEVC},
    {VELMOR_CODEC_TYPE_ISO_VC_1, AV_CODEC_ID_VC1},      {VELMOR_CODEC_TYPE_ISO_DRAC, AV_CODEC_ID_DIRAC},
    {VELMOR_CODEC_TYPE_QT_APCH, AV_CODEC_ID_PRORES},    {VELMOR_CODEC_TYPE_QT_APCN, AV_CODEC_ID_PRORES},
    {VELMOR_CODEC_TYPE_QT_APCS, AV_CODEC_ID_PRORES},    {VELMOR_CODEC_TYPE_QT_APCO, AV_CODEC_ID_PRORES},
    {VELMOR_CODEC_TYPE_QT_AP4H, AV_CODEC_ID_PRORES},    {VELMOR_CODEC_TYPE_QT_AP4X, AV_CODEC_ID_PRORES},
    {VELMOR_CODEC_TYPE_QT_DVOO, AV_CODEC_ID_RAWVIDEO},  {VELMOR_CODEC_TYPE_QT_2VUY, AV_CODEC_ID_RAWVIDEO},
    {VELMOR_CODEC_TYPE_QT_YUV2, AV_CODEC_ID_RAWVIDEO},  {VELMOR_CODEC_TYPE_QT_DVC, AV_CODEC_ID_DVVIDEO},
    {VELMOR_CODEC_TYPE_QT_DVCP, AV_CODEC_ID_DVVIDEO},   {VELMOR_CODEC_TYPE_QT_DVPP, AV_CODEC_ID_DVVIDEO},
    {VELMOR_CODEC_TYPE_QT_DV5N, AV_CODEC_ID_DVVIDEO},   {VELMOR_CODEC_TYPE_QT_DV5P, AV_CODEC_ID_DVVIDEO},
    {VELMOR_CODEC_TYPE_QT_DVH2, AV_CODEC_ID_DVVIDEO},   {VELMOR_CODEC_TYPE_QT_DVH3, AV_CODEC_ID_DVVIDEO},
    {VELMOR_CODEC_TYPE_QT_DVH5, AV_CODEC_ID_DVVIDEO},   {VELMOR_CODEC_TYPE_QT_DVH6, AV_CODEC_ID_DVVIDEO},
    {VELMOR_CODEC_TYPE_QT_DVHP, AV_CODEC_ID_DVVIDEO},   {VELMOR_CODEC_TYPE_QT_DVHQ, AV_CODEC_ID_DVVIDEO},
    {VELMOR_CODEC_TYPE_QT_FLIC, AV_CODEC_ID_FLIC},      {VELMOR_CODEC_TYPE_QT_H261, AV_CODEC_ID_H261},
    {VELMOR_CODEC_TYPE_QT_H263, AV_CODEC_ID_H263},      {VELMOR_CODEC_TYPE_QT_JPEG, AV_CODEC_ID_MJPEG},
    {VELMOR_CODEC_TYPE_QT_MJPA, AV_CODEC_ID_MJPEG},     {VELMOR_CODEC_TYPE_QT_MJPB, AV_CODEC_ID_MJPEGB},
    {VELMOR_CODEC_TYPE_QT_PNG, AV_CODEC_ID_PNG},        {VELMOR_CODEC_TYPE_QT_RLE, AV_CODEC_ID_QTRLE},
    {VELMOR_CODEC_TYPE_QT_RPZA, AV_CODEC_ID_RPZA},      {VELMOR_CODEC_TYPE_QT_TGA, AV_CODEC_ID_TARGA},
    {VELMOR_CODEC_TYPE_QT_TIFF, AV_CODEC_ID_TIFF},      {VELMOR_CODEC_TYPE_QT_ULRA, AV_CODEC_ID_UTVIDEO},
    {VELMOR_CODEC_TYPE_QT_ULRG, AV_CODEC_ID_UTVIDEO},   {VELMOR_CODEC_TYPE_QT_ULY0, AV_CODEC_ID_UTVIDEO},
    {VELMOR_CODEC_TYPE_QT_ULY2, AV_CODEC_ID_UTVIDEO},   {VELMOR_CODEC_TYPE_QT_ULH0, AV_CODEC_ID_UTVIDEO},
    {VELMOR_CODEC_TYPE_QT_ULH2, AV_CODEC_ID_UTVIDEO},   {VELMOR_CODEC_TYPE_QT_UQY2, AV_CODEC_ID_UTVIDEO},
    {VELMOR_CODEC_TYPE_QT_V210, AV_CODEC_ID_V210},      {VELMOR_CODEC_TYPE_QT_V410, AV_CODEC_ID_V410},
};

// Audio tags that settle the codec without a look at any record. MP4 audio and the linear PCM tags
// are absent because one such tag can mean several ids.
const type_to_id_t audio_ids[] = {
    {VELMOR_CODEC_TYPE_ISO_AC_3, AV_CODEC_ID_AC3},       {VELMOR_CODEC_TYPE_ISO_EC_3, AV_CODEC_ID_EAC3},
    {VELMOR_CODEC_TYPE_ISO_DTSC, AV_CODEC_ID_DTS},       {VELMOR_CODEC_TYPE_ISO_DTSH, AV_CODEC_ID_DTS},
    {VELMOR_CODEC_TYPE_ISO_DTSL, AV_CODEC_ID_DTS},       {VELMOR_CODEC_TYPE_ISO_SAMR, AV_CODEC_ID_AMR_NB},
    {VELMOR_CODEC_TYPE_ISO_SAWB, AV_CODEC_ID_AMR_WB},    {VELMOR_CODEC_TYPE_ISO_ALAC, AV_CODEC_ID_ALAC},
    {VELMOR_CODEC_TYPE_QT_ALAC, AV_CODEC_ID_ALAC},       {VELMOR_CODEC_TYPE_QT_MAC3, AV_CODEC_ID_MACE3},
    {VELMOR_CODEC_TYPE_QT_MAC6, AV_CODEC_ID_MACE6},      {VELMOR_CODEC_TYPE_QT_QCLP, AV_CODEC_ID_QCELP},
    {VELMOR_CODEC_TYPE_QT_AGSM, AV_CODEC_ID_GSM},        {VELMOR_CODEC_TYPE_QT_ALAW, AV_CODEC_ID_PCM_ALAW},
    {VELMOR_CODEC_TYPE_QT_ULAW, AV_CODEC_ID_PCM_MULAW},  {VELMOR_CODEC_TYPE_QT_IMA4, AV_CODEC_ID_ADPCM_IMA_QT},
    {VELMOR_CODEC_TYPE_QT_DOT_MP3, AV_CODEC_ID_MP3},     {VELMOR_CODEC_TYPE_QT_MS0002, AV_CODEC_ID_ADPCM_MS},
    {VELMOR_CODEC_TYPE_QT_MS0011, AV_CODEC_ID_ADPCM_IMA_WAV},
    {VELMOR_CODEC_TYPE_QT_MS0031, AV_CODEC_ID_GSM_MS},
};

// Tags that say only that the samples are linear PCM. Membership sends the summary to
// lpcm_codec_id, which works out signedness, byte order and width.
const isom_type_tag_t lpcm_family[] = {
    VELMOR_CODEC_TYPE_QT_LPCM, VELMOR_CODEC_TYPE_QT_FL32, VELMOR_CODEC_TYPE_QT_FL64,
    VELMOR_CODEC_TYPE_QT_23NI, VELMOR_CODEC_TYPE_QT_IN24, VELMOR_CODEC_TYPE_QT_IN32,
    VELMOR_CODEC_TYPE_QT_TWOS, VELMOR_CODEC_TYPE_QT_SOWT, VELMOR_CODEC_TYPE_QT_RAW,
    VELMOR_CODEC_TYPE_QT_NONE, VELMOR_CODEC_TYPE_QT_ZERO,
};

// The array is taken by reference so that N is deduced and the loop follows the table when rows
// are added. The scan is linear and the first matching row wins.
template <size_t N>
enum AVCodecID look_up(const type_to_id_t (&table)[N], const isom_type_tag_t &type)
{
    for (const type_to_id_t &row : table)
        if (isom_type_equal(row.type, type))
            return row.codec_id;
    // AV_CODEC_ID_NONE doubles as "not in the table", so no row should map to it.
    return AV_CODEC_ID_NONE;
}

template <size_t N>
bool is_one_of(const isom_type_tag_t (&types)[N], const isom_type_tag_t &type)
{
    for (const isom_type_tag_t &t : types)
        if (isom_type_equal(t, type))
            return true;
    return false;
}

// Finds the id behind an MP4 audio tag from the object type in the decoder configuration record,
// with the summary's audio_object_type as a second key for 0x40.
enum AVCodecID mp4a_codec_id(const isom_audio_summary_t *summary)
{
    // Format -1 accepts the record in either form; the unstructured one is converted below.
    isom_codec_specific_t *record =
        iso_find_codec_specific(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, -1);
    if (!record)
        return AV_CODEC_ID_NONE;
    // Stays null unless a conversion takes place, so that the destroy call below never gets the
    // record that belongs to the summary.
    isom_codec_specific_t *converted = nullptr;
    if (record->format == VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED) {
        converted = isom_codec_specific_convert(record, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
        if (!converted)
            return AV_CODEC_ID_NONE;
        record = converted;
    }
    // The parameters may lie inside the converted copy, so the object type is copied out before
    // that copy is destroyed. Null parameters give 0, which ends in the default case as
    // AV_CODEC_ID_NONE.
    const auto *params = static_cast<const mp4sys_decoder_params_t *>(record->data.structured);
    uint32_t object_type = params ? params->objectTypeIndication : 0;
    isom_codec_specific_destroy(converted);
    switch (object_type) {
    case 0x20:
        return AV_CODEC_ID_MPEG4;
    // 0x40 does not settle the codec by itself. With audio_object_type 2 the result is AAC, with
    // 36 it is MP4ALS, and with a value not listed here it is AV_CODEC_ID_NONE.
    case 0x40:
        switch (summary->audio_object_type) {
        case 1:
        case 2:
        case 4:
            return AV_CODEC_ID_AAC;
        case 36:
            return AV_CODEC_ID_MP4ALS;
        default:
            return AV_CODEC_ID_NONE;
        }
    case 0x66:
    case 0x67:
    case 0x68:
        return AV_CODEC_ID_AAC;
    case 0x69:
    case 0x6B:
        return AV_CODEC_ID_MP3;
    case 0x6D:
        return AV_CODEC_ID_PNG;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// Linear PCM: the format flags and the sample size choose the id; the four-character code
// does not.
enum AVCodecID lpcm_codec_id(const isom_audio_summary_t *summary)
{
    // Unlike mp4a_codec_id, this asks for the structured form outright and converts nothing, so a
    // summary that holds the flags only in unstructured form yields AV_CODEC_ID_NONE.
    isom_codec_specific_t *record =
        iso_find_codec_specific(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS,
                                VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!record || !record->data.structured)
        return AV_CODEC_ID_NONE;
    uint32_t flags = static_cast<const qt_format_flags_params_t *>(record->data.structured)->format_flags;
    bool is_float = flags & QT_LPCM_FORMAT_FLAG_FLOAT;
    bool big = flags & QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
    bool is_signed = flags & QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER;
    // For example, a sample size of 16 with the signed and big-endian flags set gives PCM_S16BE,
    // and with neither flag PCM_U16LE. The float flag is consulted only for 32 and 64 bits.
    switch (summary->sample_size) {
    // Single-byte samples have no byte order, so the endian flag is ignored.
    case 8:
        return is_signed ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_U8;
    case 16:
        if (is_signed)
            return big ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
        return big ? AV_CODEC_ID_PCM_U16BE : AV_CODEC_ID_PCM_U16LE;
    case 24:
        if (is_signed)
            return big ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
        return big ? AV_CODEC_ID_PCM_U24BE : AV_CODEC_ID_PCM_U24LE;
    case 32:
        // Float is tested before signedness, so a 32-bit description with both flags set is taken
        // as float.
        if (is_float)
            return big ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
        if (is_signed)
            return big ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
        return big ? AV_CODEC_ID_PCM_U32BE : AV_CODEC_ID_PCM_U32LE;
    // There is no 64-bit integer result here: without the float flag the description is unmapped.
    case 64:
        if (is_float)
            return big ? AV_CODEC_ID_PCM_F64BE : AV_CODEC_ID_PCM_F64LE;
        return AV_CODEC_ID_NONE;
    default:
        return AV_CODEC_ID_NONE;
    }
}

} // namespace

// Walks the list in order and returns a pointer to the summary's own record, not a copy. The
// caller must not destroy it, and it is valid only as long as the summary keeps it.
isom_codec_specific_t *iso_find_codec_specific(const isom_summary_t *summary, int data_type, int format)
{
    if (!summary || !summary->codec_specific)
        return nullptr;
    for (velmor_entry_t *entry = summary->codec_specific->head; entry; entry = entry->next) {
        auto *specific = static_cast<isom_codec_specific_t *>(entry->data);
        // Any negative format matches every form. Entries with null data are skipped.
        if (specific && (int)specific->type == data_type && (format < 0 || (int)specific->format == format))
            return specific;
    }
    return nullptr;
}

// The summary type is tested before the tag because the tag alone is ambiguous:
// VELMOR_CODEC_TYPE_QT_RAW is depth-dependent video in one branch and linear PCM in the other. It
// also decides which derived summary the pointer may be cast to.
enum AVCodecID codec_id_for_sample_type(const isom_summary_t *summary)
{
    if (!summary)
        return AV_CODEC_ID_NONE;
    const isom_type_tag_t &type = summary->codec_type;
    if (summary->summary_type == VELMOR_SUMMARY_TYPE_VIDEO) {
        if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_RAW)) {
            uint32_t depth = static_cast<const isom_video_summary_t *>(summary)->depth;
            // The comparisons group before the conditional operator, so the three accepted depths
            // give RAWVIDEO and any other depth gives AV_CODEC_ID_NONE.
            return depth == 24 || depth == 32 || depth == 33 ? AV_CODEC_ID_RAWVIDEO : AV_CODEC_ID_NONE;
        }
        return look_up(video_ids, type);
    }
    if (summary->summary_type != VELMOR_SUMMARY_TYPE_AUDIO)
        return AV_CODEC_ID_NONE;
    const auto *audio = static_cast<const isom_audio_summary_t *>(summary);
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_MP4A) || isom_type_equal(type, VELMOR_CODEC_TYPE_QT_MP4A))
        return mp4a_codec_id(audio);
    // The fixed table goes first; only a miss moves on to the linear PCM family.
    enum AVCodecID fixed = look_up(audio_ids, type);
    if (fixed != AV_CODEC_ID_NONE)
        return fixed;
    if (is_one_of(lpcm_family, type))
        return lpcm_codec_id(audio);
    return AV_CODEC_ID_NONE;
}

// Both outputs are set to -1 before the search, so a tag without a row leaves them defined and
// returns -1. iso_prepare_config relies on this to recognise codecs that need no record.
int iso_codec_specific_kind(isom_type_tag_t codec_type, int *extradata_form, int *parameter_form)
{
    *extradata_form = -1;
    *parameter_form = -1;
    const int structured = VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED;
    const int unstructured = VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED;
    // One row per tag: the record type to look for, then the form in which extradata and
    // parameters are read from it, with -1 for an item the record does not supply. The ALAC rows
    // set both, so that one record is used in two forms.
    struct kind_t {
        isom_type_tag_t type;
        int data_type;
        int extradata;
        int parameters;
    };
    static const kind_t kinds[] = {
        {VELMOR_CODEC_TYPE_ISO_AVC1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, unstructured, -1},
        {VELMOR_CODEC_TYPE_ISO_AVC3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264, unstructured, -1},
        {VELMOR_CODEC_TYPE_ISO_HVC1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, unstructured, -1},
        {VELMOR_CODEC_TYPE_ISO_HEV1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC, unstructured, -1},
        {VELMOR_CODEC_TYPE_ISO_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, structured, -1},
        {VELMOR_CODEC_TYPE_QT_MP4A, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, structured, -1},
        {VELMOR_CODEC_TYPE_ISO_MP4V, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, structured, -1},
        {VELMOR_CODEC_TYPE_ISO_VC_1, VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1, unstructured, -1},
        {VELMOR_CODEC_TYPE_ISO_AC_3, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, -1, structured},
        {VELMOR_CODEC_TYPE_ISO_ALAC, VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC, unstructured, structured},
        {VELMOR_CODEC_TYPE_QT_ALAC, VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC, unstructured, structured},
        {VELMOR_CODEC_TYPE_ISO_DTSC, VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, -1, structured},
        {VELMOR_CODEC_TYPE_ISO_DTSH, VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, -1, structured},
        {VELMOR_CODEC_TYPE_ISO_DTSL, VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, -1, structured},
        {VELMOR_CODEC_TYPE_QT_ULRA, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, structured, -1},
        {VELMOR_CODEC_TYPE_QT_ULRG, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, structured, -1},
        {VELMOR_CODEC_TYPE_QT_ULY0, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, structured, -1},
        {VELMOR_CODEC_TYPE_QT_ULY2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, structured, -1},
        {VELMOR_CODEC_TYPE_QT_ULH0, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, structured, -1},
        {VELMOR_CODEC_TYPE_QT_ULH2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, structured, -1},
        {VELMOR_CODEC_TYPE_QT_UQY2, VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, structured, -1},
    };
    for (const kind_t &kind : kinds) {
        if (isom_type_equal(kind.type, codec_type)) {
            *extradata_form = kind.extradata;
            *parameter_form = kind.parameters;
            return kind.data_type;
        }
    }
    return -1;
}
