// Summaries of sample descriptions: what codec, the picture or sound figures a decoder needs,
// and the codec-specific records, in one record per sample description.
#pragma once

#include <cstdint>

#include "container/common/list.h"
#include "container/core/box/box.h"

enum : uint32_t {
    VELMOR_SUMMARY_TYPE_VIDEO = 1,
    VELMOR_SUMMARY_TYPE_AUDIO = 2,
    VELMOR_SUMMARY_TYPE_HINT = 3,
};

// The head shared by every summary. Always allocated with the size of its form, zero-filled.
struct isom_summary_t {
    uint32_t summary_type;
    isom_type_tag_t codec_type;         // the sample description's box type
    velmor_entry_list_t *codec_specific; // isom_codec_specific_t records; owned
    uint32_t max_au_length;              // largest access unit in bytes
    uint32_t data_reference_index;       // 1 on creation
};

struct isom_colour_summary_t {
    uint16_t primaries;
    uint16_t transfer;
    uint16_t matrix;
    uint8_t full_range;
};

struct isom_video_summary_t : isom_summary_t {
    uint32_t timescale; // clock of the stream's own timing
    uint32_t timebase;  // tick of that clock
    uint8_t vfr;
    uint8_t sample_per_field;
    uint32_t width;
    uint32_t height;
    char compressor_name[33]; // a length byte, up to 31 characters, a zero byte
    uint32_t depth;
    // cleanApertureWidthN/D, cleanApertureHeightN/D, horizOffN/D, vertOffN/D
    uint32_t clean_aperture[8];
    uint32_t aspect_h;
    uint32_t aspect_v;
    isom_colour_summary_t colour;
};

struct isom_audio_summary_t : isom_summary_t {
    uint32_t audio_object_type; // MPEG-4 audio object type; 0 when not applicable
    uint32_t frequency;         // Hz
    uint32_t channels;
    uint32_t sample_size;       // bits
    uint32_t samples_per_frame;
    uint32_t sbr_mode;          // 0 none
    uint32_t bytes_per_frame;
};

struct isom_hint_summary_t : isom_summary_t {
    uint16_t hinttrackversion;
    uint16_t highestcompatibleversion;
    uint32_t maxpacketsize;
};

// A new zero-filled summary of type 1, 2 or 3 with data_reference_index 1 and an empty
// codec-specific list; null for any other type or when memory runs out.
isom_summary_t *velmor_new_summary(uint32_t summary_type);
// Destroys the codec-specific records and frees the summary. Null is ignored.
void velmor_free_summary(isom_summary_t *summary);
