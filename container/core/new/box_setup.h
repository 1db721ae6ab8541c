// Setting up new boxes (box_setup.cpp): the header of a sentinel copy and children held as raw
// bytes, each given its writer. This is where a new box meets the box writer, so it sits above
// it, and the box records below know nothing of writing.
#pragma once

#include <cstdint>

#include "container/core/box/box.h"

// Fills the header of a box that holds a copy of its sentinel; the writer is chosen last.
void isom_box_setup(isom_box_t *box, isom_box_t *parent, const isom_type_tag_t &type,
                    uint64_t precedence, isom_destruct_t destruct);

// Adds a child held as raw bytes (`size` bytes, header included). 0, and the new box owns
// `data`; -4 for null data, a size below 8 or an unset type; -2 when memory runs out, and
// `data` stays the caller's.
int isom_attach_raw_box(isom_box_t *parent, const isom_type_tag_t *type, uint64_t precedence,
                        uint8_t *data, uint32_t size);
