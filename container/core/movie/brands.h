// The brands of a file record and the compatibility flags derived from them.
#pragma once

#include <cstdint>

#include "container/core/box/file_record.h"

// Records the brands in the brand box ('ftyp' with an initial movie, else 'styp') and the file
// record, then derives the flags. 0; -4 (more than 50 brands); -1 (no brand box); -2 (memory);
// or the result of isom_derive_brand_flags.
int velmor_set_file_brands(velmor_file_t *file, uint32_t major_brand, uint32_t minor_version,
                           const uint32_t *brands, uint32_t brand_count);

// Recomputes the compatibility flags from the brand box. 0; -4 for a null or sentinel file;
// -3 in write mode for a media-segment brand with an impossible ISO version.
int isom_derive_brand_flags(velmor_file_t *file);
