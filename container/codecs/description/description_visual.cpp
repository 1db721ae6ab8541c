// Visual, timed-text and RTP hint sample entries from summaries.
#include "container/codecs/description/description_visual.h"

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/description/description.h"
#include "container/codecs/description/description_entry.h"
#include "container/codecs/summary.h"
#include "container/common/utils.h"
#include "container/core/box/file_record.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_new_common.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

using namespace isom_new_detail;

// The track four parents up ('stbl', 'minf', 'mdia', 'trak'), or null.
isom_trak_t *track_of(isom_stsd_t *stsd)
{
    isom_box_t *box = stsd;
    for (int i = 0; i < 4 && VELMOR_IS_EXISTING_BOX(box); i++)
        box = box->parent;
    if (!VELMOR_IS_EXISTING_BOX(box) || !isom_type_equal(box->type, VELMOR_BOX_TYPE_ISO_TRAK))
        return nullptr;
    return (isom_trak_t *)box;
}

// Copies the QuickTime fields over the values the entry already has. Returns 0, or -2 when the
// colour table cannot be copied.
int copy_qt_video_common(isom_visual_sample_entry_t *entry, const qt_video_common_params_t *common)
{
    entry->revision_level = common->revision_level;
    entry->vendor = (int32_t)common->vendor;
    entry->temporalQuality = common->temporalQuality;
    entry->spatialQuality = common->spatialQuality;
    entry->horizresolution = common->horizresolution;
    entry->vertresolution = common->vertresolution;
    entry->dataSize = common->dataSize;
    entry->frame_count = common->frame_count;
    entry->color_table_ID = common->color_table_ID;
    // A table follows only when the ID is zero. With another ID, such as the -1 set by
    // isom_make_visual_entry, the entry's colour table is left untouched.
    if (entry->color_table_ID != 0)
        return 0;
    // ctSize is one less than the number of entries, so ctSize 0 means one entry and 255 means
    // 256. A larger value is capped: ctSize 300 asks for 301 entries, 256 are copied and 255 is
    // stored. The source table must hold at least the count computed here.
    uint32_t count = (uint32_t)common->ctSize + 1 < 256 ? (uint32_t)common->ctSize + 1 : 256;
    isom_color_table_entry_t *array =
        (isom_color_table_entry_t *)velmor_copy_block(common->ctTable, count * sizeof(isom_color_table_entry_t));
    if (!array)
        return -2;
    // The new array is made before the old one is freed, so a failed copy leaves the entry with
    // the array it had.
    free(entry->color_table.array);
    entry->color_table.array = array;
    entry->color_table.ctSeed = common->ctSeed;
    entry->color_table.ctFlags = common->ctFlags;
    // ctSize counts the entries held, less one: the table holds at most 256.
    entry->color_table.ctSize = (uint16_t)(count - 1);
    return 0;
}

// Fills a new child box; -1 when the constructor gave its sentinel.
template <typename B, typename Fill> int fill_child(B *box, Fill fill)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return -1;
    fill(box);
    return 0;
}

// A record whose structured form becomes a typed child box.
int add_typed_child(isom_visual_sample_entry_t *entry, const isom_codec_specific_t *record)
{
    // The record belongs to the summary. What the conversion returns is destroyed here on the way
    // out, so the fills below copy plain values out of it and keep no pointer into it.
    isom_codec_specific_t *parsed =
        isom_codec_specific_convert(const_cast<isom_codec_specific_t *>(record), VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!parsed || !parsed->data.structured) {
        isom_codec_specific_destroy(parsed);
        return -1;
    }
    const void *data = parsed->data.structured;
    // A type without a case below leaves this at -1, so a type added to the list in walk_records
    // also needs a case here, or the whole entry fails.
    int err = -1;
    switch (record->type) {
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_SAMPLE_SCALE:
        err = fill_child(isom_new_stsl(entry), [data](isom_stsl_t *box) {
            const sample_scale_params_t *p = (const sample_scale_params_t *)data;
            box->constraint_flag = p->constraint_flag;
            box->scale_method = (uint8_t)p->scale_method;
            box->display_center_x = p->display_center_x;
            box->display_center_y = p->display_center_y;
        });
        break;
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE:
        err = fill_child(isom_new_btrt(entry), [data](isom_btrt_t *box) {
            const bitrate_params_t *p = (const bitrate_params_t *)data;
            box->bufferSizeDB = p->bufferSizeDB;
            box->maxBitrate = p->maxBitrate;
            box->avgBitrate = p->avgBitrate;
        });
        break;
    // This one adds no child box: it overwrites fields of the entry itself, which is why the entry
    // must have its defaults before the records are walked.
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_VIDEO_COMMON:
        err = copy_qt_video_common(entry, (const qt_video_common_params_t *)data);
        break;
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO:
        err = fill_child(isom_new_fiel(entry), [data](isom_fiel_t *box) {
            const field_info_params_t *p = (const field_info_params_t *)data;
            box->fields = (uint8_t)p->fields;
            box->detail = (uint8_t)p->detail;
        });
        break;
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_PIXEL_FORMAT:
        err = fill_child(isom_new_cspc(entry), [data](isom_cspc_t *box) {
            box->pixel_format = ((const pixel_format_params_t *)data)->pixel_format;
        });
        break;
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_SIGNIFICANT_BITS:
        err = fill_child(isom_new_sgbt(entry), [data](isom_sgbt_t *box) {
            box->significantBits = ((const significant_bits_params_t *)data)->significantBits;
        });
        break;
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_GAMMA_LEVEL:
        err = fill_child(isom_new_gama(entry), [data](isom_gama_t *box) {
            box->level = ((const gamma_level_params_t *)data)->level;
        });
        break;
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_CONTENT_LIGHT_LEVEL:
        err = fill_child(isom_new_clli(entry), [data](isom_clli_t *box) {
            const content_light_level_params_t *p = (const content_light_level_params_t *)data;
            box->max_content_light_level = p->max_content_light_level;
            box->max_pic_average_light_level = p->max_pic_average_light_level;
        });
        break;
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_MASTERING_DISPLAY:
        err = fill_child(isom_new_mdcv(entry), [data](isom_mdcv_t *box) {
            const mastering_display_params_t *p = (const mastering_display_params_t *)data;
            box->display_primaries_g_x = p->display_primaries_g_x;
            box->display_primaries_g_y = p->display_primaries_g_y;
            box->display_primaries_b_x = p->display_primaries_b_x;
            box->display_primaries_b_y = p->display_primaries_b_y;
            box->display_primaries_r_x = p->display_primaries_r_x;
            box->display_primaries_r_y = p->display_primaries_r_y;
            box->white_point_x = p->white_point_x;
            box->white_point_y = p->white_point_y;
            box->max_display_mastering_luminance = p->max_display_mastering_luminance;
            box->min_display_mastering_luminance = p->min_display_mastering_luminance;
        });
        break;
    // The header goes to its own helper, which gets the entry and picks the box to add; its result
    // code is passed on as it is.
    case VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER:
        err = isom_add_global_header_box(entry, (const global_header_params_t *)data);
        break;
    default:
        break;
    }
    isom_codec_specific_destroy(parsed);
    return err;
}

// Box bytes shorter than a box header are refused.
int add_box_bytes(isom_visual_sample_entry_t *entry, const isom_codec_specific_t *record)
{
    return isom_attach_record_bytes(entry, record, false, -3);
}

// Applies the summary's records in list order and stops at the first error. Children added before
// the error stay in the entry, so the caller has to remove the entry when this returns a negative
// code. A summary without a record list succeeds with nothing added.
int walk_records(isom_visual_sample_entry_t *entry, const isom_summary_t *summary)
{
    if (!summary->codec_specific)
        return 0;
    for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
        const isom_codec_specific_t *record = (const isom_codec_specific_t *)e->data;
        // A list node without a record fails the walk; it is not skipped.
        if (!record)
            return -1;
        int err = 0;
        switch (record->type) {
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN:
            // A structured record of unknown type has no box bytes to attach, so it is passed over
            // without error. Here "continue" moves on to the next list node, not just out of the
            // switch.
            if (record->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED)
                continue;
            err = add_box_bytes(entry, record);
            break;
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_VIDEO_COMMON:
            // The QuickTime fields are taken from the structured form alone; a record of this type
            // in byte form is ignored, not refused.
            if (record->format != VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED)
                continue;
            err = add_typed_child(entry, record);
            break;
        // These types may come in either form, as add_typed_child asks for the structured one
        // before reading them.
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_SAMPLE_SCALE:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_BITRATE:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_FIELD_INFO:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_PIXEL_FORMAT:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_SIGNIFICANT_BITS:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_GAMMA_LEVEL:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_CONTENT_LIGHT_LEVEL:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_MASTERING_DISPLAY:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER:
            err = add_typed_child(entry, record);
            break;
        // The remaining types have no typed fill here, so their bytes are attached as a ready-made
        // box.
        default:
            err = add_box_bytes(entry, record);
            break;
        }
        if (err < 0)
            return err;
    }
    return 0;
}

// Decides whether the track's 'tapt' box may stay. The file must be QuickTime compatible, the
// aperture box must have its three children, and this must be the sole entry in the 'stsd'. Call
// it after walk_records, since it looks among the entry's children for a scaling box.
bool keep_track_aperture(const isom_visual_sample_entry_t *entry, isom_stsd_t *stsd, isom_tapt_t *tapt)
{
    if (!entry->file->qt_compatible || !VELMOR_IS_EXISTING_BOX(tapt))
        return false;
    const isom_stsl_t *stsl =
        (const isom_stsl_t *)isom_find_parsed_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_STSL);
    // A scaling box with a nonzero method rules the aperture out; one with method 0 does not.
    if (VELMOR_IS_EXISTING_BOX(stsl) && stsl->scale_method)
        return false;
    // The new entry is already in the list, so a count of 1 means it stands alone. When a second
    // entry is added the count is 2 and the aperture goes, since one 'tapt' holds one set of sizes
    // for the whole track. The three child checks also let fill_track_aperture write without
    // checking again.
    return VELMOR_IS_EXISTING_BOX(tapt->clef) && VELMOR_IS_EXISTING_BOX(tapt->prof) &&
           VELMOR_IS_EXISTING_BOX(tapt->enof) && stsd->list.entry_count == 1;
}

// Returns the value if it is in the list, otherwise 2, the "unspecified" code for primaries,
// transfer and matrix. With the list {1, 5, 6}, 5 stays 5, while 0 and 9 both become 2.
uint16_t kept_or_2(uint16_t value, std::initializer_list<uint16_t> kept)
{
    for (uint16_t k : kept)
        if (value == k)
            return value;
    return 2;
}

// Adds the clean aperture, pixel aspect and colour boxes where the summary or the file kind calls
// for them. On -1 the boxes added so far remain, and the caller removes the entry with them.
int add_picture_boxes(isom_visual_sample_entry_t *entry, const isom_video_summary_t *summary, bool keep_tapt)
{
    const velmor_file_t *file = entry->file;
    // Uncompressed YCbCr in a QuickTime-compatible file gets 'clap' and 'colr' even if the summary
    // sets no values for them.
    bool ycbcr = file->qt_compatible && isom_is_uncompressed_ycbcr_type(entry->type);
    const uint32_t *ca = summary->clean_aperture;
    // The array holds four numerator and denominator pairs: width, height, horizontal offset,
    // vertical offset. A single zero denominator makes the whole aperture count as unset, which
    // also keeps zero divisors out of the box.
    bool denominators = ca[1] && ca[3] && ca[5] && ca[7];
    if (keep_tapt || ycbcr || denominators) {
        isom_clap_t *clap = isom_new_clap(entry);
        if (!VELMOR_IS_EXISTING_BOX(clap))
            return -1;
        if (denominators) {
            clap->cleanApertureWidthN = ca[0];
            clap->cleanApertureWidthD = ca[1];
            clap->cleanApertureHeightN = ca[2];
            clap->cleanApertureHeightD = ca[3];
            // The offsets are signed in the box but travel as unsigned values in the summary
            // array, hence the casts here and for the vertical one.
            clap->horizOffN = (int32_t)ca[4];
            clap->horizOffD = ca[5];
            clap->vertOffN = (int32_t)ca[6];
            clap->vertOffD = ca[7];
        } else {
            // Without a given aperture the box describes the full picture with no offset: a
            // 1920x1080 summary gives 1920/1, 1080/1, 0/1 and 0/1.
            clap->cleanApertureWidthN = summary->width;
            clap->cleanApertureWidthD = 1;
            clap->cleanApertureHeightN = summary->height;
            clap->cleanApertureHeightD = 1;
            clap->horizOffN = 0;
            clap->horizOffD = 1;
            clap->vertOffN = 0;
            clap->vertOffD = 1;
        }
    }
    // A kept 'tapt' forces this box even when no aspect is given, because fill_track_aperture
    // gives up if either 'clap' or 'pasp' is absent.
    if (keep_tapt || (summary->aspect_h && summary->aspect_v)) {
        isom_pasp_t *pasp = isom_new_pasp(entry);
        if (!VELMOR_IS_EXISTING_BOX(pasp))
            return -1;
        // A zero part can get here only when the 'tapt' is kept. It becomes 1, so 0:0 is written
        // as square 1:1 and the divisor vSpacing is nonzero.
        pasp->hSpacing = summary->aspect_h ? summary->aspect_h : 1;
        pasp->vSpacing = summary->aspect_v ? summary->aspect_v : 1;
    }
    const isom_colour_summary_t &colour = summary->colour;
    // Full range alone asks for a colour box only in an ISO-compatible file, since the QuickTime
    // form written below sets no range flag.
    if (ycbcr || colour.primaries || colour.transfer || colour.matrix ||
        (file->iso_compatible && colour.full_range)) {
        isom_colr_t *colr = isom_new_colr(entry);
        if (!VELMOR_IS_EXISTING_BOX(colr))
            return -1;
        // A file that is both QuickTime and ISO compatible takes the 'nclx' branch; 'nclc' is for
        // files that are QuickTime only.
        if (file->qt_compatible && !file->iso_compatible) {
            // The box was made as the ISO kind, so its type and its form flag have to be switched
            // together before the QuickTime parameters are set.
            colr->type = VELMOR_BOX_TYPE_QT_COLR;
            colr->manager |= VELMOR_QT_FORM;
            colr->color_parameter_type = VELMOR_4CC('n', 'c', 'l', 'c');
            // The QuickTime form keeps fewer codes than the ISO one: primaries 4 becomes 2 here
            // but stays 4 under 'nclx'.
            colr->primaries_index = kept_or_2(colour.primaries, {1, 5, 6});
            colr->transfer_function_index = kept_or_2(colour.transfer, {1, 7});
            colr->matrix_index = kept_or_2(colour.matrix, {1, 6, 7});
        } else {
            colr->color_parameter_type = VELMOR_4CC('n', 'c', 'l', 'x');
            colr->primaries_index = kept_or_2(colour.primaries, {1, 4, 5, 6, 7});
            colr->transfer_function_index = kept_or_2(colour.transfer, {1, 4, 5, 6, 7, 8, 11, 12, 13});
            colr->matrix_index = kept_or_2(colour.matrix, {1, 4, 5, 6, 7, 8});
            colr->full_range_flag = colour.full_range & 1;
        }
    }
    return 0;
}

// Computes the three track aperture sizes, as 16.16 fixed point, from the entry's size, clean
// aperture and pixel aspect. The caller must have a true result from keep_track_aperture, because
// the children of the 'tapt' are written unchecked. With a box missing or a zero divisor the sizes
// stay as they were.
void fill_track_aperture(const isom_visual_sample_entry_t *entry, isom_tapt_t *tapt)
{
    const isom_clap_t *clap =
        (const isom_clap_t *)isom_find_parsed_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_CLAP);
    const isom_pasp_t *pasp =
        (const isom_pasp_t *)isom_find_parsed_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_PASP);
    if (!VELMOR_IS_EXISTING_BOX(clap) || !VELMOR_IS_EXISTING_BOX(pasp) || !clap->cleanApertureWidthD ||
        !clap->cleanApertureHeightD || !pasp->vSpacing)
        return;
    // Multiplying by 65536 gives the 16.16 scale; working in double keeps the fraction of a ratio
    // that does not divide evenly until the final cast cuts it.
    double clean_width = (double)clap->cleanApertureWidthN / clap->cleanApertureWidthD * 65536;
    double clean_height = (double)clap->cleanApertureHeightN / clap->cleanApertureHeightD * 65536;
    double p = (double)pasp->hSpacing / pasp->vSpacing;
    // Widened before the shift, so that a width or height of 32768 or more does not overflow a
    // 32-bit int.
    double width = (double)((uint64_t)entry->width << 16);
    double height = (double)((uint64_t)entry->height << 16);
    // Pixels that are not square stretch one side and leave the other as it is, so no side
    // shrinks. At 4:3, 1440x1080 becomes about 1920x1080. At 10:11, a clean area of 704x480 in a
    // 720x480 picture takes the other branch: 'clef' is about 704x528 and 'prof' about 720x528.
    if (p >= 1.0) {
        tapt->clef->width = (uint32_t)(p * clean_width);
        tapt->clef->height = (uint32_t)clean_height;
        tapt->prof->width = (uint32_t)(width * p);
        tapt->prof->height = (uint32_t)height;
    } else {
        tapt->clef->width = (uint32_t)clean_width;
        tapt->clef->height = (uint32_t)(clean_height / p);
        tapt->prof->width = (uint32_t)width;
        tapt->prof->height = (uint32_t)(height / p);
    }
    // The encoded size is the stored picture size, with neither clean aperture nor pixel aspect
    // applied.
    tapt->enof->width = (uint32_t)width;
    tapt->enof->height = (uint32_t)height;
}

} // namespace

// Works in a fixed order: check the input, link the entry, set defaults, apply the records, settle
// the 'tapt', add the picture boxes, then fill the 'tapt' from them. Each later step reads what
// the earlier ones left in the entry.
int isom_make_visual_entry(isom_stsd_t *stsd, const isom_summary_t *summary)
{
    if (!summary)
        return -1;
    assert(VELMOR_IS_EXISTING_BOX(stsd));
    isom_trak_t *trak = track_of(stsd);
    // The picture fields are read below: a summary of another form does not hold them.
    if (!trak || summary->summary_type != VELMOR_SUMMARY_TYPE_VIDEO)
        return -1;
    int err = isom_check_summary(summary);
    if (err < 0)
        return err;
    const isom_video_summary_t *video = (const isom_video_summary_t *)summary;
    isom_visual_sample_entry_t *entry =
        isom_new_linked_entry(stsd, isom_visual_sample_entry_sentinel, summary->codec_type, isom_destroy_visual_entry);
    if (!entry)
        return -1;
    entry->manager |= VELMOR_VISUAL_ENTRY;
    entry->data_reference_index = (uint16_t)summary->data_reference_index;
    // From here to the colour table ID these are defaults; a structured QuickTime common record
    // replaces several of them in walk_records.
    entry->version = 0;
    entry->revision_level = 0;
    entry->vendor = 0;
    entry->temporalQuality = 0;
    entry->spatialQuality = 0;
    entry->width = (uint16_t)video->width;
    entry->height = (uint16_t)video->height;
    entry->horizresolution = 0x00480000;
    entry->vertresolution = 0x00480000;
    entry->dataSize = 0;
    entry->frame_count = 1;
    // The summary's depth is used only for QuickTime video types and for AVC and HEVC; other types
    // get the fixed value 0x0018.
    entry->depth = isom_is_qt_video_type(entry->type) || isom_is_avc_hevc_type(entry->type)
                       ? (uint16_t)video->depth
                       : 0x0018;
    // Not zero, since copy_qt_video_common takes an ID of zero to mean that a table is held in the
    // entry.
    entry->color_table_ID = -1;
    if (video->compressor_name[0]) {
        // Copies 32 bytes whatever the length of the name, and the byte after them ends the string
        // even when the name fills all 32.
        memcpy(entry->compressorname, video->compressor_name, 32);
        entry->compressorname[32] = 0;
    } else {
        isom_default_compressor_name(entry->compressorname, entry->type);
    }
    err = walk_records(entry, summary);
    bool keep_tapt = false;
    if (err == 0) {
        // Must come after the records, which may have added a scaling box, and before the picture
        // boxes, which depend on the answer.
        keep_tapt = keep_track_aperture(entry, stsd, trak->tapt);
        if (!keep_tapt)
            isom_box_remove(trak->tapt);
        err = add_picture_boxes(entry, video, keep_tapt);
    }
    // Handles errors from both the records and the picture boxes; removing the entry takes its
    // partly built children with it.
    if (err < 0) {
        isom_box_remove(entry);
        return err;
    }
    // Left until nothing can fail any more, as it reads the 'clap' and 'pasp' boxes that
    // add_picture_boxes has just made.
    if (keep_tapt)
        fill_track_aperture(entry, trak->tapt);
    return 0;
}

// Reads just the data reference index from the summary; the codec type is fixed, so a caller must
// have picked this function for the right type.
int isom_make_tx3g_entry(isom_stsd_t *stsd, const isom_summary_t *summary)
{
    if (!summary)
        return -1;
    assert(VELMOR_IS_EXISTING_BOX(stsd));
    isom_tx3g_sample_entry_t *entry = isom_new_linked_entry(stsd, isom_tx3g_sample_entry_sentinel, VELMOR_CODEC_TYPE_ISO_TX3G,
                                                 isom_unlink_from_parent_list);
    if (!entry)
        return -1;
    entry->data_reference_index = (uint16_t)summary->data_reference_index;
    // Refers to the font record added below, which carries the same ID 1; change one and the other
    // has to follow.
    entry->font_ID = 1;
    isom_ftab_t *ftab = isom_new_ftab(entry);
    if (!VELMOR_IS_EXISTING_BOX(ftab)) {
        isom_box_remove(entry);
        return -1;
    }
    static const char font_name[] = "Serif,Sans-serif,Monospace";
    isom_font_record_t *font = (isom_font_record_t *)calloc(1, sizeof(isom_font_record_t));
    if (font) {
        font->font_ID = 1;
        // The length here is 27: 26 characters and the zero.
        font->font_name_length = sizeof(font_name); // the terminating zero byte included
        font->font_name = (char *)velmor_copy_block(font_name, sizeof(font_name));
    }
    // One test covers three failures: no record, no name, or no room in the list. In each of them
    // the list has not taken the record, so it is freed here, name first. After a successful
    // append the record belongs to the 'ftab' list and must not be freed here.
    if (!font || !font->font_name || velmor_list_append(ftab->list, font) < 0) {
        if (font)
            free(font->font_name);
        free(font);
        isom_box_remove(entry);
        return -2;
    }
    return 0;
}

// Chooses by codec type: 'tx3g' is handed on before anything is created, and another type that is
// not QuickTime text is refused with -1 while the 'stsd' is still unchanged.
int isom_make_qt_text_entry(isom_stsd_t *stsd, const isom_summary_t *summary)
{
    if (!summary)
        return -1;
    if (isom_type_equal(summary->codec_type, VELMOR_CODEC_TYPE_ISO_TX3G))
        return isom_make_tx3g_entry(stsd, summary);
    if (!isom_type_equal(summary->codec_type, VELMOR_CODEC_TYPE_QT_TEXT))
        return -1;
    assert(VELMOR_IS_EXISTING_BOX(stsd));
    isom_text_sample_entry_t *entry =
        isom_new_linked_entry(stsd, isom_text_sample_entry_sentinel, VELMOR_CODEC_TYPE_QT_TEXT, isom_destroy_qt_text_entry);
    if (!entry)
        return -1;
    entry->data_reference_index = (uint16_t)summary->data_reference_index;
    return 0;
}

// Turns the RTP-hint records of an 'rrtp' summary into the entry's header fields and timing boxes.
// A summary without records gives a bare entry and returns 0.
int isom_make_rtp_hint_entry(isom_stsd_t *stsd, const isom_summary_t *summary)
{
    if (!stsd || !VELMOR_IS_EXISTING_BOX(stsd->file) || !summary)
        return -1;
    int err = isom_check_summary(summary);
    if (err < 0)
        return err;
    isom_hint_sample_entry_t *entry =
        isom_new_linked_entry(stsd, isom_hint_sample_entry_sentinel, summary->codec_type, isom_unlink_from_parent_list);
    if (!entry)
        return -1;
    entry->data_reference_index = (uint16_t)summary->data_reference_index;
    if (!isom_type_equal(entry->type, VELMOR_CODEC_TYPE_ISO_RRTP))
        return -5;
    if (!summary->codec_specific)
        return 0;
    for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
        const isom_codec_specific_t *record = (const isom_codec_specific_t *)e->data;
        if (!record)
            return -1;
        // Records of other types are passed over without error.
        if (record->type != VELMOR_CODEC_SPECIFIC_DATA_TYPE_RTP_HINT)
            continue;
        // The hint record exists only in structured form.
        if (record->format != VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED || !record->data.structured)
            return -1;
        const rtp_hint_common_params_t *hint = (const rtp_hint_common_params_t *)record->data.structured;
        // A clock of zero ticks per second is refused before any timing box is made.
        if (hint->timescale == 0)
            return -3;
        // The hint fields exist only in a hint summary.
        if (summary->summary_type == VELMOR_SUMMARY_TYPE_HINT) {
            const isom_hint_summary_t *h = (const isom_hint_summary_t *)summary;
            entry->hinttrackversion = h->hinttrackversion;
            entry->highestcompatibleversion = h->highestcompatibleversion;
            entry->maxpacketsize = h->maxpacketsize;
        }
        isom_tims_t *tims = make_box(entry, isom_tims_sentinel, VELMOR_BOX_TYPE_ISO_TIMS,
                                     VELMOR_PRECEDENCE_HEADER, nullptr);
        isom_tsro_t *tsro = make_box(entry, isom_tsro_sentinel, VELMOR_BOX_TYPE_ISO_TSRO,
                                     VELMOR_PRECEDENCE_AFTER_HEADER, nullptr);
        isom_tssy_t *tssy = make_box(entry, isom_tssy_sentinel, VELMOR_BOX_TYPE_ISO_TSSY,
                                     VELMOR_PRECEDENCE_IODS, nullptr);
        if (!tims || !tsro || !tssy)
            return -1;
        tims->timescale = hint->timescale;
        tsro->offset = hint->time_offset;
        // The low two bits are the sync value and the bits above them go to the reserved field, so
        // the two together keep the whole input: 6 gives reserved 1 and sync 2.
        tssy->reserved = hint->timestamp_sync >> 2;
        tssy->timestamp_sync = hint->timestamp_sync & 3;
    }
    return 0;
}
