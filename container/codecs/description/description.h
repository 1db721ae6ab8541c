// Sample descriptions and summaries: the video or audio summary of a sample entry with its
// codec-specific records, the check that a summary carries what its codec needs, default
// compressor names, the box types of sample-entry extensions and clean apertures from crops.
#pragma once

#include <cstdint>

#include "container/codecs/codec_specific.h"
#include "container/core/box/box_types.h"
#include "container/codecs/summary.h"

// Summaries of sample entries (description.cpp). A new video summary, or null for a null or
// sentinel entry or on any failure; a new audio summary, or null when the entry's file or
// parent is missing or on any failure. Nothing is left behind on failure.
isom_summary_t *isom_video_summary_of_entry(isom_box_t *entry);
isom_summary_t *isom_audio_summary_of_entry(isom_box_t *entry);
// A new summary of the n-th (from 1) sample description of the track (video or audio, by its
// media header), or null.
isom_summary_t *velmor_summary_of_entry(velmor_root_t *root, uint32_t track_ID, uint32_t n);

// Serialises the 'esds' box (either form) and appends its parsed decoder configuration to
// the list. 0; -1 (bytes not made or not parsed); -2 (memory, or the list refused it).
int isom_add_decoder_config_from_esds(velmor_entry_list_t *list, isom_esds_t *esds);

// The n-th (from 1) record of the summary's list, or null.
isom_codec_specific_t *isom_summary_codec_specific_at(isom_summary_t *summary, uint32_t n);

// Checks and small tables (description_checks.cpp).

// 0 when the summary carries the records its codec type needs; -3 when one is missing; -1 for
// a null summary.
int isom_check_summary(const isom_summary_t *summary);

// Copies the codec type's default compressor name (a length byte, the characters, a zero byte)
// to `compressorname` (33 bytes); leaves it as it is for a type without one.
void isom_default_compressor_name(char *compressorname, const isom_type_tag_t &codec_type);

// The box type under which an extension of that fourcc is attached to a visual or an audio
// sample entry of the codec type; stored in `out` and returned.
isom_type_tag_t *isom_video_extension_type(isom_type_tag_t *out, const isom_type_tag_t &codec_type,
                                           uint32_t fourcc);
isom_type_tag_t *isom_audio_extension_type(isom_type_tag_t *out, const isom_type_tag_t &codec_type,
                                           uint32_t fourcc);

// A crop rectangle: top, left, bottom, right as unsigned rationals.
struct isom_crop_rational_t {
    uint32_t n;
    uint32_t d;
};
struct isom_crop_t {
    isom_crop_rational_t top;
    isom_crop_rational_t left;
    isom_crop_rational_t bottom;
    isom_crop_rational_t right;
};

// The clean aperture of a picture of that size with the crop taken off, in the order of the
// video summary's `clean_aperture` (width, height, horizontal and vertical offset as reduced
// rationals; the offsets' numerators signed). 0, or -4 for a crop denominator of 0 (nothing
// written).
int isom_crop_to_clap(const isom_crop_t *crop, uint32_t width, uint32_t height,
                      uint32_t clean_aperture[8]);
// The same under the name the importers and the reader use.
inline int isom_clap_to_crop(const isom_crop_t *crop, uint32_t width, uint32_t height,
                             uint32_t clean_aperture[8])
{
    return isom_crop_to_clap(crop, width, height, clean_aperture);
}
