/*
 * Turns a sample-entry box and its children into a summary, a flat description that the caller
 * owns. velmor_summary_of_entry finds the entry in a track and picks the video or audio builder by
 * the media header present. A builder copies the fixed fields first and then visits the children,
 * which either overwrite summary fields or append codec-specific records to the summary's list.
 * The order matters for audio, where QuickTime fields, children and finally the 'srat' rate may
 * each replace an earlier value. A failing step discards the whole summary, so the caller gets a
 * finished one or null.
 */
#include "container/codecs/description/description.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "container/codecs/a52.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/dts.h"
#include "container/codecs/mp4sys.h"
#include "container/codecs/summary.h"
#include "container/common/bytes.h"
#include "container/common/logger.h"
#include "container/common/utils.h"
#include "container/core/box/file_record.h"
#include "container/core/movie/isom.h"
#include "container/core/write/write.h"

namespace {

// Frees the summary on every early return of a builder, which is why the builders can simply
// return null when a step fails.
struct summary_deleter_t {
    isom_summary_t *summary;
    ~summary_deleter_t() { velmor_free_summary(summary); }
    // Clearing the pointer keeps the destructor from freeing the summary that is being handed to
    // the caller.
    isom_summary_t *release()
    {
        isom_summary_t *kept = summary;
        summary = nullptr;
        return kept;
    }
};

// Appends a record to the list; on failure the record is destroyed. 0 or -2.
int append_record(velmor_entry_list_t *list, isom_codec_specific_t *specific)
{
    if (velmor_list_append(list, specific) < 0) {
        // The record is given up in both outcomes: the list holds it on success and it is gone on
        // failure. Callers must not touch or destroy it after a negative result.
        isom_codec_specific_destroy(specific);
        return -2;
    }
    return 0;
}

// A new structured record of the type, or null.
template <typename T> T *new_structured(uint32_t type, isom_codec_specific_t **specific)
{
    *specific = isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    // The returned pointer belongs to *specific, which the caller owns until it is appended. The
    // cast is unchecked, so T has to be the structure that goes with the type number.
    return *specific ? (T *)(*specific)->data.structured : nullptr;
}

// Reads the type code of a serialized box, which follows the 32-bit size, so at least 8 bytes must
// be present. Bytes 4 to 7 are taken as big-endian: 'e', 'n', 'd', 'a' give 0x656E6461.
uint32_t fourcc_at(const uint8_t *bytes)
{
    return (uint32_t)bytes[4] << 24 | (uint32_t)bytes[5] << 16 | (uint32_t)bytes[6] << 8 | bytes[7];
}

// An unstructured copy of bytes holding one whole box, typed by its fourcc.
isom_codec_specific_t *new_unstructured(const uint8_t *bytes, uint32_t size, uint32_t type)
{
    isom_codec_specific_t *specific =
        isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    if (!specific)
        return nullptr;
    // The record gets its own copy, so it does not depend on the box staying alive.
    specific->data.unstructured = (uint8_t *)velmor_copy_block(bytes, size);
    if (!specific->data.unstructured) {
        // The record is not in a list yet, so it has to be destroyed here or it would leak.
        isom_codec_specific_destroy(specific);
        return nullptr;
    }
    specific->size = size;
    return specific;
}

// A raw box carries its content as bytes in `binary`. This has to be asked before as<T>() is used
// on a child, because a raw box does not have the fields of the parsed structure.
bool is_raw_box(const isom_box_t *box)
{
    return (box->manager & VELMOR_BINARY_CODED_BOX) != 0;
}

// A raw child kept as an unstructured record: 1 with the record appended, 0 when skipped,
// negative on failure.
int add_raw_child(velmor_entry_list_t *list, const isom_box_t *box, isom_codec_specific_t **added)
{
    *added = nullptr;
    // Below 8 bytes fourcc_at would read past the end. Above UINT32_MAX the cast to the record's
    // 32-bit size would cut the value: 4294967312 would become 16. Such a child is skipped and
    // does not fail the summary.
    if (!box->binary || box->size < 8 || box->size > UINT32_MAX)
        return 0;
    isom_codec_specific_t *specific = new_unstructured(
        box->binary, (uint32_t)box->size, isom_codec_specific_kind(fourcc_at(box->binary)));
    if (!specific)
        return -2;
    if (append_record(list, specific) < 0)
        return -2;
    *added = specific;
    // The list owns the record now; *added only lets the caller look at it.
    return 1;
}

// An unchecked downcast: the caller must have compared the box type first.
template <typename T> const T *as(const isom_box_t *box)
{
    return static_cast<const T *>(box);
}

// The optional extensions of a visual entry.
int add_visual_child(isom_video_summary_t *summary, const isom_box_t *box)
{
    // Children end in one of three ways. 'clap', 'pasp' and 'colr' only set summary fields and
    // return, so a repeated one overwrites the earlier. Most others build a record in `specific`
    // and fall through to the append at the end. 'esds' appends its record through a helper and
    // returns that result.
    velmor_entry_list_t *list = summary->codec_specific;
    const isom_type_tag_t &type = box->type;
    isom_codec_specific_t *specific = nullptr;
    if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_CLAP)) {
        const isom_clap_t *clap = as<isom_clap_t>(box);
        // Numerator and denominator pairs for width, height, horizontal offset and vertical
        // offset. The offset numerators are signed and are stored by bit pattern, so -1 becomes
        // 0xFFFFFFFF and a reader has to cast it back.
        const uint32_t values[8] = {clap->cleanApertureWidthN, clap->cleanApertureWidthD,
                                    clap->cleanApertureHeightN, clap->cleanApertureHeightD,
                                    (uint32_t)clap->horizOffN, clap->horizOffD,
                                    (uint32_t)clap->vertOffN, clap->vertOffD};
        // Depends on clean_aperture being laid out as eight 32-bit values in exactly this order.
        memcpy(summary->clean_aperture, values, sizeof values);
        return 0;
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_PASP)) {
        summary->aspect_h = as<isom_pasp_t>(box)->hSpacing;
        summary->aspect_v = as<isom_pasp_t>(box)->vSpacing;
        return 0;
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_COLR) || isom_type_equal(type, VELMOR_BOX_TYPE_QT_COLR)) {
        const isom_colr_t *colr = as<isom_colr_t>(box);
        summary->colour.primaries = colr->primaries_index;
        summary->colour.transfer = colr->transfer_function_index;
        summary->colour.matrix = colr->matrix_index;
        // Only the lowest bit is the flag; the other bits are dropped.
        summary->colour.full_range = colr->full_range_flag & 1;
        return 0;
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_STSL)) {
        const isom_stsl_t *stsl = as<isom_stsl_t>(box);
        auto *p = new_structured<sample_scale_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_SAMPLE_SCALE, &specific);
        if (!p)
            return -2;
        p->constraint_flag = stsl->constraint_flag;
        p->scale_method = stsl->scale_method;
        p->display_center_x = stsl->display_center_x;
        p->display_center_y = stsl->display_center_y;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_BTRT)) {
        const isom_btrt_t *btrt = as<isom_btrt_t>(box);
        auto *p = new_structured<bitrate_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE, &specific);
        if (!p)
            return -2;
        p->bufferSizeDB = btrt->bufferSizeDB;
        p->maxBitrate = btrt->maxBitrate;
        p->avgBitrate = btrt->avgBitrate;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_FIEL)) {
        auto *p = new_structured<field_info_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO, &specific);
        if (!p)
            return -2;
        p->fields = as<isom_fiel_t>(box)->fields;
        p->detail = as<isom_fiel_t>(box)->detail;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_CSPC)) {
        auto *p = new_structured<pixel_format_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_PIXEL_FORMAT, &specific);
        if (!p)
            return -2;
        p->pixel_format = as<isom_cspc_t>(box)->pixel_format;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_SGBT)) {
        auto *p = new_structured<significant_bits_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_SIGNIFICANT_BITS, &specific);
        if (!p)
            return -2;
        p->significantBits = as<isom_sgbt_t>(box)->significantBits;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_GAMA)) {
        // Kept so that a sample entry made from the summary gets its 'gama' back.
        auto *p = new_structured<gamma_level_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GAMMA_LEVEL, &specific);
        if (!p)
            return -2;
        p->level = as<isom_gama_t>(box)->level;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_GLBL)) {
        const isom_glbl_t *glbl = as<isom_glbl_t>(box);
        // An empty global header fails the whole summary. Testing before the record is created
        // leaves nothing to free on this path.
        if (!glbl->header_data || glbl->header_size == 0)
            return -1;
        auto *p = new_structured<global_header_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER, &specific);
        if (!p)
            return -2;
        // A deep copy, because the record must own its header bytes separately from the box.
        p->header_data = (uint8_t *)velmor_copy_block(glbl->header_data, glbl->header_size);
        if (!p->header_data) {
            // The record exists but is not in the list yet, so neither the list nor the summary
            // guard would free it.
            isom_codec_specific_destroy(specific);
            return -2;
        }
        p->header_size = glbl->header_size;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_CLLI)) {
        auto *p = new_structured<content_light_level_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_CONTENT_LIGHT_LEVEL, &specific);
        if (!p)
            return -2;
        p->max_content_light_level = as<isom_clli_t>(box)->max_content_light_level;
        p->max_pic_average_light_level = as<isom_clli_t>(box)->max_pic_average_light_level;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_MDCV)) {
        const isom_mdcv_t *mdcv = as<isom_mdcv_t>(box);
        auto *p = new_structured<mastering_display_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_MASTERING_DISPLAY, &specific);
        if (!p)
            return -2;
        p->display_primaries_g_x = mdcv->display_primaries_g_x;
        p->display_primaries_g_y = mdcv->display_primaries_g_y;
        p->display_primaries_b_x = mdcv->display_primaries_b_x;
        p->display_primaries_b_y = mdcv->display_primaries_b_y;
        p->display_primaries_r_x = mdcv->display_primaries_r_x;
        p->display_primaries_r_y = mdcv->display_primaries_r_y;
        p->white_point_x = mdcv->white_point_x;
        p->white_point_y = mdcv->white_point_y;
        p->max_display_mastering_luminance = mdcv->max_display_mastering_luminance;
        p->min_display_mastering_luminance = mdcv->min_display_mastering_luminance;
    } else if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_ESDS)) {
        // An 'mp4v' entry's decoder configuration, which its codec cannot do without.
        const isom_esds_t *esds = as<isom_esds_t>(box);
        // Returns directly because the helper appends the record itself; `specific` is still null
        // here and must not reach append_record.
        return esds->ES ? isom_add_decoder_config_from_esds(list, const_cast<isom_esds_t *>(esds)) : -1;
    } else {
        // An unrecognized child is ignored and does not count as an error.
        return 0;
    }
    return append_record(list, specific);
}

// Keeps the QuickTime-specific fields of a visual entry, which have no place in the summary
// itself, as one structured record.
int add_qt_video_common(isom_video_summary_t *summary, const isom_visual_sample_entry_t *entry)
{
    isom_codec_specific_t *specific = nullptr;
    auto *p = new_structured<qt_video_common_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_VIDEO_COMMON, &specific);
    if (!p)
        return -2;
    p->revision_level = entry->revision_level;
    p->vendor = (uint32_t)entry->vendor;
    p->temporalQuality = entry->temporalQuality;
    p->spatialQuality = entry->spatialQuality;
    p->horizresolution = entry->horizresolution;
    p->vertresolution = entry->vertresolution;
    p->dataSize = entry->dataSize;
    p->frame_count = entry->frame_count;
    p->color_table_ID = entry->color_table_ID;
    // An ID of 0 means that the entry carries its own color table. With another ID the table
    // fields of the record are not filled in here.
    if (entry->color_table_ID == 0) {
        const isom_color_table_t &table = entry->color_table;
        // An entry that announces a table but has none is rejected, and the record must be
        // destroyed because it has not been appended.
        if (!table.array) {
            isom_codec_specific_destroy(specific);
            return -1;
        }
        p->ctSeed = table.ctSeed;
        p->ctFlags = table.ctFlags;
        p->ctSize = table.ctSize;
        // ctSize is the index of the last entry, so 0 means one entry and 255 means 256. Widening
        // before the addition keeps 65535 from wrapping, and the cap then limits the copy to 256
        // entries.
        uint32_t count = (uint32_t)table.ctSize + 1;
        if (count > 256)
            count = 256;
        memcpy(p->ctTable, table.array, count * sizeof(isom_color_table_entry_t));
    }
    return append_record(summary->codec_specific, specific);
}

} // namespace

// The box must be a visual sample entry, since the cast below is unchecked;
// velmor_summary_of_entry relies on the track's 'vmhd' for that. The result belongs to the caller
// and is freed with velmor_free_summary.
isom_summary_t *isom_video_summary_of_entry(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return nullptr;
    const isom_visual_sample_entry_t *entry = static_cast<const isom_visual_sample_entry_t *>(box);
    summary_deleter_t guard{velmor_new_summary(VELMOR_SUMMARY_TYPE_VIDEO)};
    auto *summary = static_cast<isom_video_summary_t *>(guard.summary);
    if (!summary)
        return nullptr;
    summary->codec_type = entry->type;
    summary->data_reference_index = entry->data_reference_index;
    summary->width = entry->width;
    summary->height = entry->height;
    summary->depth = entry->depth;
    memcpy(summary->compressor_name, entry->compressorname, 32);
    // All 32 name bytes may be in use without a terminator, so one is written behind them, and
    // compressor_name needs room for 33.
    summary->compressor_name[32] = '\0';
    // Done before the children, so this record comes first in the list. The entry type alone
    // decides here, whereas the audio builder also looks at the file and the 'stsd' version.
    if (isom_is_qt_video_type(entry->type) && add_qt_video_common(summary, entry) < 0)
        return nullptr;
    for (velmor_entry_t *item = entry->children.head; item; item = item->next) {
        const isom_box_t *child = (const isom_box_t *)item->data;
        if (!VELMOR_IS_EXISTING_BOX(child))
            continue;
        int err;
        // Raw children are stored as they are, while parsed ones go by type. Swapping the two
        // would read structure fields from a box that has none.
        if (is_raw_box(child)) {
            isom_codec_specific_t *added;
            err = add_raw_child(summary->codec_specific, child, &added);
        } else {
            err = add_visual_child(summary, child);
        }
        // One failing child drops the whole summary, and the guard frees the records gathered so
        // far.
        if (err < 0)
            return nullptr;
    }
    return guard.release();
}

namespace {

// LPCM format flags of a QuickTime entry before its 'enda' is applied.
uint32_t lpcm_format_flags(const isom_audio_sample_entry_t *entry, uint32_t sample_size)
{
    // Version 2 entries state their flags outright, so the type is not consulted.
    if (entry->version == 2)
        return entry->formatSpecificFlags;
    const isom_type_tag_t &type = entry->type;
    // 8-bit 'raw ' (and 'NONE') samples are offset binary; 'twos' ones are two's complement.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_RAW) || isom_type_equal(type, VELMOR_CODEC_TYPE_QT_NONE) ||
        isom_type_equal(type, VELMOR_CODEC_TYPE_QT_ZERO))
        return sample_size <= 8 ? 0 : QT_LPCM_FORMAT_FLAG_BIG_ENDIAN | QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER;
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_FL32) || isom_type_equal(type, VELMOR_CODEC_TYPE_QT_FL64))
        return QT_LPCM_FORMAT_FLAG_FLOAT | QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
    // Little-endian by definition, so the big-endian flag stays clear.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_23NI) || isom_type_equal(type, VELMOR_CODEC_TYPE_QT_SOWT))
        return QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER;
    // Reached by 'twos', 'lpcm', 'in24' and 'in32', which start as big-endian signed integers; an
    // 'enda' child can still switch the byte order in the caller.
    return QT_LPCM_FORMAT_FLAG_BIG_ENDIAN | QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER;
}

// Finds the first parsed 'wave' child. Raw ones are passed over because their 'enda' cannot be
// reached as a field. The pointer is borrowed from the entry.
const isom_wave_t *wave_of(const isom_audio_sample_entry_t *entry)
{
    for (velmor_entry_t *item = entry->children.head; item; item = item->next) {
        const isom_box_t *child = (const isom_box_t *)item->data;
        if (VELMOR_IS_EXISTING_BOX(child) && !is_raw_box(child) &&
            isom_type_equal(child->type, VELMOR_BOX_TYPE_QT_WAVE))
            return as<isom_wave_t>(child);
    }
    return nullptr;
}

// A sample rate from the bits of an IEEE 754 double, truncated toward zero; rates outside the
// 32-bit range (or not a number) give 0 rather than an undefined conversion.
uint32_t rate_of_double_bits(uint64_t bits)
{
    double rate;
    // Copying the bytes reinterprets them without breaking aliasing rules: 0x40E5888000000000
    // becomes 44100.0.
    memcpy(&rate, &bits, sizeof rate);
    // The negated comparison also catches NaN, for which every ordered comparison is false.
    if (!(rate >= 0.0) || rate >= 4294967296.0)
        return 0;
    return (uint32_t)rate;
}

int add_qt_audio_fields(isom_audio_summary_t *summary, const isom_audio_sample_entry_t *entry)
{
    // The entry version decides which fields are meaningful. An unknown version keeps the values
    // that the caller took from the basic fields.
    switch (entry->version) {
    case 0:
        // The result can be ignored: for a type without a fixed packet shape nothing is written
        // and the basic values stay.
        isom_qt_fixed_audio_quantities(entry, &summary->samples_per_frame, &summary->bytes_per_frame,
                                       &summary->sample_size);
        break;
    case 1:
        // Here bytesPerPacket covers one channel and bytesPerFrame all of them. With 2 and 4 bytes
        // this gives 4 / 2 = 2 channels, and 8 * 2 = 16 bits below. A zero bytesPerPacket falls
        // back to channelcount to avoid dividing by zero.
        summary->channels = entry->bytesPerPacket ? entry->bytesPerFrame / entry->bytesPerPacket
                                                  : entry->channelcount;
        summary->sample_size = 8 * entry->bytesPerPacket;
        summary->samples_per_frame = entry->samplesPerPacket;
        summary->bytes_per_frame = entry->bytesPerFrame;
        break;
    case 2:
        // Version 2 stores the rate as a 64-bit double, replacing the value that came from the
        // 16.16 field.
        summary->frequency = rate_of_double_bits(entry->audioSampleRate);
        summary->channels = entry->numAudioChannels;
        summary->sample_size = entry->constBitsPerChannel;
        summary->samples_per_frame = entry->constLPCMFramesPerAudioPacket;
        summary->bytes_per_frame = entry->constBytesPerAudioPacket;
        break;
    default:
        break;
    }
    isom_codec_specific_t *specific = nullptr;
    auto *common = new_structured<qt_audio_common_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_COMMON, &specific);
    if (!common)
        return -2;
    common->revision_level = entry->revision_level;
    common->vendor = (uint32_t)entry->vendor;
    common->compression_ID = entry->compression_ID;
    // From here the list owns this record, so `specific` is free to be reused for the format
    // flags.
    if (append_record(summary->codec_specific, specific) < 0)
        return -2;
    if (isom_is_lpcm_type(entry)) {
        auto *flags = new_structured<qt_format_flags_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS, &specific);
        if (!flags)
            return -2;
        // Uses the sample size set by the switch above, so the order matters: a version 1 'raw '
        // entry with bytesPerPacket 1 has 8 bits by now and gets no flags.
        flags->format_flags = lpcm_format_flags(entry, summary->sample_size);
        const isom_wave_t *wave = wave_of(entry);
        // 'enda' overrides only the byte order; the signed and float bits stay as the type set
        // them.
        if (wave && VELMOR_IS_EXISTING_BOX(wave->enda)) {
            if (wave->enda->littleEndian)
                flags->format_flags &= ~QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
            else
                flags->format_flags |= QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
        }
        return append_record(summary->codec_specific, specific);
    }
    if (entry->version == 2 && (isom_type_equal(entry->type, VELMOR_CODEC_TYPE_ISO_ALAC) ||
                                isom_type_equal(entry->type, VELMOR_CODEC_TYPE_QT_ALAC))) {
        static const uint32_t alac_depths[] = {0, 16, 20, 24, 32};
        // For ALAC the flags are a depth code, so 3 means 24 bits. The range test also guards the
        // array index, and a code outside it keeps the size read from the entry.
        if (entry->formatSpecificFlags >= 1 && entry->formatSpecificFlags <= 4)
            summary->sample_size = alac_depths[entry->formatSpecificFlags];
    }
    return 0;
}

// acmod selects the number of full-range channels and lfeon adds the low-frequency one: acmod 7
// with lfeon 1 gives 5 + 1 = 6. The masks keep the index inside the table.
void update_from_ac3(isom_audio_summary_t *summary, const ac3_specific_params_t *ac3)
{
    static const uint32_t channels_of_acmod[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    summary->frequency = ac3_get_sample_rate(ac3);
    summary->channels = channels_of_acmod[ac3->acmod & 7] + (ac3->lfeon & 1);
    summary->samples_per_frame = 1536;
}

void update_from_eac3(isom_audio_summary_t *summary, const eac3_specific_params_t *eac3)
{
    static const uint32_t rate_of_fscod[4] = {48000, 44100, 32000, 0};
    // The rate is taken from the first independent substream. Code 3 maps to 0, in which case the
    // earlier frequency is kept and a warning is logged; the summary does not fail.
    uint32_t rate = rate_of_fscod[eac3->independent_substream[0].fscod & 3];
    if (rate)
        summary->frequency = rate;
    else
        velmor_log_message(nullptr, VELMOR_LOG_WARNING, "Unknown sampling rate is detected.\n");
    eac3_get_channel_count(&summary->channels, eac3);
    summary->samples_per_frame = 1536;
}

// Scales the core frame length to the summary's frequency, which therefore must be set first. With
// FrameDuration 1, a frequency of 96000 and a core rate of 48000 this gives 1024 * 96000 / 48000 =
// 2048. A core rate of 0 leaves samples_per_frame alone and avoids the division.
void update_from_dts(isom_audio_summary_t *summary, const dts_specific_params_t *dts)
{
    summary->sample_size = dts->pcmSampleDepth;
    // FrameDuration is a 2-bit code: 512 to 4096 samples at the core rate.
    if (dts->DTSSamplingFrequency)
        summary->samples_per_frame =
            (512u << (dts->FrameDuration & 3)) * summary->frequency / dts->DTSSamplingFrequency;
}

// What a raw AC-3, E-AC-3 or DTS record tells the summary, through a parsed copy.
int apply_audio_record(isom_audio_summary_t *summary, isom_codec_specific_t *raw)
{
    // Records of other kinds stay in the list as bytes and change nothing in the summary.
    if (raw->type != VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3 &&
        raw->type != VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3 &&
        raw->type != VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS)
        return 0;
    // The parsed form is temporary and is destroyed below, while the raw record stays in the list.
    // Data that cannot be parsed fails the summary.
    isom_codec_specific_t *parsed = isom_codec_specific_convert(raw, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!parsed)
        return -1;
    if (raw->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3)
        update_from_ac3(summary, (const ac3_specific_params_t *)parsed->data.structured);
    else if (raw->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3)
        update_from_eac3(summary, (const eac3_specific_params_t *)parsed->data.structured);
    else
        update_from_dts(summary, (const dts_specific_params_t *)parsed->data.structured);
    isom_codec_specific_destroy(parsed);
    return 0;
}

int add_esds(isom_audio_summary_t *summary, const isom_esds_t *esds)
{
    // The tag has to be checked before the cast to mp4sys_ES_Descriptor_t below, since the
    // descriptor pointer is typed more loosely.
    if (!esds->ES || esds->ES->tag != MP4SYS_ES_DESCRIPTOR_TAG)
        return -1;
    int err = mp4sys_setup_audio_summary(summary, (const mp4sys_ES_Descriptor_t *)esds->ES);
    if (err < 0)
        return err;
    // The summary fields are set first, and then the decoder configuration is added as a record of
    // its own.
    return isom_add_decoder_config_from_esds(summary->codec_specific, const_cast<isom_esds_t *>(esds));
}

// One child of a QuickTime 'wave' written into `bs`: 1 when bytes were written, 0 when
// skipped, negative on failure.
int write_wave_child(velmor_bs_t *bs, isom_audio_summary_t *summary, const isom_box_t *box)
{
    if (is_raw_box(box)) {
        if (!box->binary || box->size < 8 || box->size > UINT32_MAX)
            return 0;
        // A raw child is already in serialized form, so its bytes go out unchanged.
        velmor_bs_write_bytes(bs, (uint32_t)box->size, box->binary);
        return 1;
    }
    const isom_type_tag_t &type = box->type;
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_ENDA)) {
        // Parsed children are serialized again with the box writers, so that add_wave can treat
        // them the same way as raw ones.
        isom_write_enda(bs, const_cast<isom_box_t *>(box));
        return 1;
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_MP4A)) {
        isom_write_u32_box(bs, const_cast<isom_box_t *>(box));
        return 1;
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_CHAN)) {
        isom_write_chan(bs, const_cast<isom_box_t *>(box));
        return 1;
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_ESDS)) {
        int err = add_esds(summary, as<isom_esds_t>(box));
        // Nothing was written to `bs`: add_esds has already updated the summary and its list.
        // Success is turned into 0 so that add_wave does not make another record from an empty
        // buffer.
        return err < 0 ? err : 0;
    }
    return 0;
}

// Flattens the children of a 'wave' box into unstructured records, one for each child that
// write_wave_child serializes. A single byte stream is reused throughout.
int add_wave(isom_audio_summary_t *summary, const isom_wave_t *wave)
{
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return -2;
    int err = 0;
    for (velmor_entry_t *item = wave->children.head; item && err >= 0; item = item->next) {
        const isom_box_t *child = (const isom_box_t *)item->data;
        if (!VELMOR_IS_EXISTING_BOX(child))
            continue;
        // Without this the exported bytes would still contain the previous child.
        velmor_bs_empty(bs);
        int written = write_wave_child(bs, summary, child);
        // Both a skipped child and a failure land here. Zero moves on to the next child, while a
        // negative value ends the loop through its condition.
        if (written <= 0) {
            err = written;
            continue;
        }
        uint32_t size = 0;
        uint8_t *bytes = velmor_bs_export(bs, &size);
        // fourcc_at below needs 8 bytes. The exported block belongs to this function until a
        // record takes it, so it is freed on the error paths.
        if (!bytes || size < 8) {
            free(bytes);
            err = -1;
            break;
        }
        uint32_t fourcc = fourcc_at(bytes);
        uint32_t kind = isom_codec_specific_kind(fourcc);
        // A 'chan' inside 'wave' is kept as a decompression parameter, unlike a 'chan' directly
        // under the entry, which becomes a structured channel layout. Codes without a kind of
        // their own are stored the same way.
        if (fourcc == VELMOR_4CC('c', 'h', 'a', 'n') || kind == 0)
            kind = VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_DECOMPRESSION_PARAMETERS;
        isom_codec_specific_t *specific =
            isom_codec_specific_create(kind, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
        if (!specific) {
            free(bytes);
            err = -2;
            break;
        }
        // The record owns the bytes from here on, so they must not be freed separately, even if
        // the append fails.
        specific->data.unstructured = bytes;
        specific->size = size;
        err = append_record(summary->codec_specific, specific);
    }
    // The error paths use break rather than return so that the stream is destroyed here in all
    // cases.
    velmor_bs_destroy(bs);
    return err;
}

int add_audio_child(isom_audio_summary_t *summary, const isom_box_t *box, uint32_t *sampling_rate)
{
    if (is_raw_box(box)) {
        isom_codec_specific_t *added;
        int err = add_raw_child(summary->codec_specific, box, &added);
        // Covers both a skipped child and a failure; in neither case is there a record to apply.
        if (err <= 0)
            return err;
        return apply_audio_record(summary, added);
    }
    const isom_type_tag_t &type = box->type;
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_CHAN)) {
        isom_codec_specific_t *specific = nullptr;
        auto *layout = new_structured<channel_layout_params_t>(VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT, &specific);
        if (!layout)
            return -2;
        layout->channelLayoutTag = as<isom_chan_t>(box)->channelLayoutTag;
        layout->channelBitmap = as<isom_chan_t>(box)->channelBitmap;
        return append_record(summary->codec_specific, specific);
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_ESDS) || isom_type_equal(type, VELMOR_BOX_TYPE_QT_ESDS))
        return add_esds(summary, as<isom_esds_t>(box));
    // The rate is only reported back. The caller applies it after the last child, so an 'esds' or
    // AC-3 child that comes later cannot overwrite it.
    if (isom_type_equal(type, VELMOR_BOX_TYPE_ISO_SRAT)) {
        *sampling_rate = as<isom_srat_t>(box)->sampling_rate;
        return 0;
    }
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_WAVE))
        return add_wave(summary, as<isom_wave_t>(box));
    return 0;
}

} // namespace

isom_summary_t *isom_audio_summary_of_entry(isom_box_t *box)
{
    // The file and the parent are needed below, for qt_compatible and for the version of the
    // 'stsd' box.
    if (!box || !VELMOR_IS_EXISTING_BOX(box->file) || !VELMOR_IS_EXISTING_BOX(box->parent))
        return nullptr;
    const isom_audio_sample_entry_t *entry = static_cast<const isom_audio_sample_entry_t *>(box);
    summary_deleter_t guard{velmor_new_summary(VELMOR_SUMMARY_TYPE_AUDIO)};
    auto *summary = static_cast<isom_audio_summary_t *>(guard.summary);
    if (!summary)
        return nullptr;
    summary->codec_type = entry->type;
    summary->data_reference_index = entry->data_reference_index;
    summary->sample_size = entry->samplesize;
    summary->channels = entry->channelcount;
    // The rate is a 16.16 fixed-point number: 0xAC440000 gives 44100. Whole rates above 65535 do
    // not fit, and other sources below can replace the value.
    summary->frequency = entry->samplerate >> 16;
    const isom_box_t *stsd = entry->parent;
    // The QuickTime fields are read only when the 'stsd' version, the file and the type all agree,
    // because otherwise the entry's version number does not select a QuickTime layout.
    if (stsd->version == 0 && box->file->qt_compatible && isom_is_qt_audio_type(entry->type)) {
        if (add_qt_audio_fields(summary, entry) < 0)
            return nullptr;
    } else if (isom_type_equal(entry->type, VELMOR_CODEC_TYPE_ISO_SAMR)) {
        // AMR narrowband is mono at 8000 Hz and wideband, below, is mono at 16000 Hz, so the
        // entry's own channel count and rate are replaced.
        summary->channels = 1;
        summary->frequency = 8000;
    } else if (isom_type_equal(entry->type, VELMOR_CODEC_TYPE_ISO_SAWB)) {
        summary->channels = 1;
        summary->frequency = 16000;
    }
    uint32_t sampling_rate = 0;
    for (velmor_entry_t *item = entry->children.head; item; item = item->next) {
        const isom_box_t *child = (const isom_box_t *)item->data;
        if (!VELMOR_IS_EXISTING_BOX(child))
            continue;
        if (add_audio_child(summary, child, &sampling_rate) < 0)
            return nullptr;
    }
    // Zero means that no usable 'srat' was found. Otherwise its rate wins over the entry and the
    // other children.
    if (sampling_rate)
        summary->frequency = sampling_rate;
    return guard.release();
}

// Serializes the ES descriptor, wraps the bytes in an unstructured record and converts that to the
// structured form, so only the parsed record enters the list. A missing or different descriptor
// gives -1.
int isom_add_decoder_config_from_esds(velmor_entry_list_t *list, isom_esds_t *esds)
{
    if (!list || !esds || !esds->ES || esds->ES->tag != MP4SYS_ES_DESCRIPTOR_TAG)
        return -1;
    uint32_t size = 0;
    uint8_t *bytes = mp4sys_esds_box_bytes(esds->ES, &size);
    if (!bytes)
        return -1;
    isom_codec_specific_t *raw = isom_codec_specific_create(
        isom_codec_specific_kind(VELMOR_4CC('e', 's', 'd', 's')), VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    if (!raw) {
        // No record has taken the bytes yet, so they are freed directly.
        free(bytes);
        return -1;
    }
    raw->data.unstructured = bytes;
    raw->size = size;
    isom_codec_specific_t *parsed = isom_codec_specific_convert(raw, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    // Destroys the bytes along with the raw record, whether or not the conversion worked; the
    // parsed record is independent of it.
    isom_codec_specific_destroy(raw);
    if (!parsed)
        return -1;
    return append_record(list, parsed);
}

// The record stays owned by the summary, so the caller must not destroy it or use it after the
// summary is freed. An n without an entry gives null.
isom_codec_specific_t *isom_summary_codec_specific_at(isom_summary_t *summary, uint32_t n)
{
    if (!summary || !summary->codec_specific)
        return nullptr;
    velmor_entry_t *entry = velmor_list_at(summary->codec_specific, n);
    return entry ? (isom_codec_specific_t *)entry->data : nullptr;
}

// Walks from the root to the track's 'stsd' list and checks each box on the way, so an incomplete
// movie gives null. Entries are counted from 1, and track_ID 0 is refused.
isom_summary_t *velmor_summary_of_entry(velmor_root_t *root, uint32_t track_ID, uint32_t n)
{
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) || track_ID == 0 ||
        n == 0)
        return nullptr;
    // The track is looked up in the file's initializer, which need not be the file the root
    // currently points to.
    velmor_file_t *file = root->file->initializer;
    if (!VELMOR_IS_EXISTING_BOX(file))
        return nullptr;
    isom_trak_t *trak = isom_find_trak(file, track_ID);
    if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->mdia))
        return nullptr;
    isom_mdia_t *mdia = trak->mdia;
    // 'mdhd' and 'hdlr' are not read here, but a track without them counts as incomplete.
    if (!VELMOR_IS_EXISTING_BOX(mdia->mdhd) || !VELMOR_IS_EXISTING_BOX(mdia->hdlr) ||
        !VELMOR_IS_EXISTING_BOX(mdia->minf))
        return nullptr;
    isom_minf_t *minf = mdia->minf;
    if (!VELMOR_IS_EXISTING_BOX(minf->stbl) || !VELMOR_IS_EXISTING_BOX(minf->stbl->stsd))
        return nullptr;
    velmor_entry_t *entry = velmor_list_at(&minf->stbl->stsd->list, n);
    if (!entry)
        return nullptr;
    isom_box_t *sample_entry = (isom_box_t *)entry->data;
    if (!VELMOR_IS_EXISTING_BOX(sample_entry))
        return nullptr;
    // The media header decides how the entry is cast, because the type alone cannot: 'raw ' may be
    // video or audio. A track with neither 'vmhd' nor 'smhd' has no summary.
    if (VELMOR_IS_EXISTING_BOX(minf->vmhd))
        return isom_video_summary_of_entry(sample_entry);
    if (VELMOR_IS_EXISTING_BOX(minf->smhd))
        return isom_audio_summary_of_entry(sample_entry);
    return nullptr;
}
