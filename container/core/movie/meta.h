// Summaries of sample descriptions (what codec, the picture or sound figures a decoder needs,
// the codec-specific records), and access to the iTunes-style metadata list
// ('moov'/'udta'/'meta'/'ilst').
#pragma once

#include <cstdint>

#include "container/common/list.h"
#include "container/core/box/box.h"
#include "container/core/file.h"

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
// A new summary of the n-th (from 1) sample description of the track, or null.
isom_summary_t *velmor_summary_of_entry(velmor_root_t *root, uint32_t track_ID, uint32_t n);

// Metadata value kinds.
enum : uint32_t {
    VELMOR_METADATA_KIND_STRING = 1,
    VELMOR_METADATA_KIND_INTEGER = 2,
    VELMOR_METADATA_KIND_BOOLEAN = 3,
    VELMOR_METADATA_KIND_BINARY = 4,
};

struct velmor_metadata_binary_t {
    uint32_t subtype; // the 'data' box's type code
    uint32_t size;
    uint8_t *data;
};

union velmor_metadata_value_t {
    char *string;
    uint64_t integer;
    int32_t boolean; // 0 or 1
    velmor_metadata_binary_t binary;
};

// One item of the metadata list. Every pointer is a new copy that the caller frees with free().
struct velmor_metadata_item_t {
    uint32_t type;       // the item's box type, such as '----' or 'covr'
    uint32_t value_kind; // VELMOR_METADATA_KIND_*
    velmor_metadata_value_t value;
    char *meaning;       // the 'mean' text, or null
    char *name;          // the 'name' text, or null
};

// Fills `item` with the n-th (from 1) item of the metadata list. 0; -4 for a null item; -1 when
// there is no list, no such item, or no 'data' bytes; -2 (memory); -3 for an integer of more
// than 8 bytes. On failure no copy is left allocated.
int velmor_get_metadata_item(velmor_root_t *root, uint32_t n, velmor_metadata_item_t *item);

// The 'data' box of a new metadata item in the file's movie, creating 'udta', 'meta', 'ilst'
// and the 'meta' handler as needed; '----' items get 'mean' (required) and 'name'. The 'data'
// sentinel on failure, with the item removed again.
isom_data_t *isom_add_metadata_item(velmor_file_t *file, uint32_t type, const char *meaning,
                                    const char *name);

// Setters: 0; -1 (no item made, or an integer type without a width); -2 (memory; the item is
// removed); -4 (a binary subtype or size the type does not accept).
int velmor_set_metadata_string(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                               const char *meaning, const char *name);
int velmor_set_metadata_integer(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                                const char *meaning, const char *name);
int velmor_set_metadata_boolean(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                                const char *meaning, const char *name);
int velmor_set_metadata_binary(velmor_file_t *file, uint32_t type, velmor_metadata_value_t value,
                               const char *meaning, const char *name);

typedef int (*velmor_metadata_setter_t)(velmor_file_t *file, uint32_t type,
                                        velmor_metadata_value_t value, const char *meaning,
                                        const char *name);

// Each known item type with its kind and setter.
struct velmor_metadata_type_t {
    uint32_t type;
    uint32_t kind;
    velmor_metadata_setter_t setter;
};
extern const velmor_metadata_type_t velmor_metadata_types[51];
