// Access to the iTunes-style metadata list ('moov'/'udta'/'meta'/'ilst').
#pragma once

#include <cstdint>

#include "container/common/list.h"
#include "container/core/box/box.h"
#include "container/core/box/file_record.h"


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
