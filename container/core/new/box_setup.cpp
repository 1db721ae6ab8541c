/*
 * Fills the header of new boxes and chooses their writer. A typed box is set up first and attached
 * by its caller, while a raw child is allocated, attached and given its writer in one call. Both
 * take root and file from the parent, which must have them already.
 */
#include "container/core/new/box_setup.h"

#include <cassert>
#include <cstdlib>

#include "container/core/box/box_types.h"
#include "container/core/write/write.h"

void isom_box_setup(isom_box_t *box, isom_box_t *parent, const isom_type_tag_t &type,
                    uint64_t precedence, isom_destruct_t destruct)
{
    assert(box && parent && parent->root);
    box->class_ = &velmor_box_class;
    box->root = parent->root;
    box->file = parent->file;
    box->parent = parent;
    box->destruct = destruct;
    box->precedence = precedence;
    box->type = type;
    box->size = 0;
    // Children of 'stsd' are sample entries, which have no version and flags even if their code
    // matches a full box.
    if (!isom_type_equal(parent->type, VELMOR_BOX_TYPE_ISO_STSD) && isom_type_is_full_box(box)) {
        box->version = 0;
        box->flags = 0;
    }
    isom_assign_writer(box);
}

int isom_attach_raw_box(isom_box_t *parent, const isom_type_tag_t *type, uint64_t precedence,
                        uint8_t *data, uint32_t size)
{
    if (!data || size < 8 || !isom_type_is_set(type))
        return -4;
    isom_box_t *box = (isom_box_t *)calloc(1, sizeof(isom_box_t));
    if (!box)
        return -2;
    box->class_ = &velmor_box_class;
    box->root = parent->root;
    box->file = parent->file;
    box->parent = parent;
    box->size = size;
    box->manager = VELMOR_BINARY_CODED_BOX;
    box->precedence = precedence;
    box->type = *type;
    box->destruct = isom_destroy_binary_coded_box;
    box->binary = data;
    // Frees only the box, so `data` remains with the caller.
    if (isom_box_attach(parent, box) < 0) {
        free(box);
        return -2;
    }
    isom_assign_writer(box);
    return 0;
}
