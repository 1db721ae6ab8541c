// Changing and searching a box tree: destroying, finders, unlinking and removal.
#include <cstdlib>

#include "container/core/box/box.h"
#include "container/core/box/box_types.h"

void isom_box_destroy_tree(void *data)
{
    isom_box_t *box = (isom_box_t *)data;
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    // The destructor takes the box out of its parent's members while the parent is whole;
    // then the children go, each before its own children.
    if (box->destruct)
        box->destruct(box);
    velmor_list_clear(&box->children);
    free(box);
}

namespace {

isom_box_t *find_child(const velmor_entry_list_t *list, const isom_type_tag_t &type,
                       uint32_t skipped_manager_bits)
{
    if (list) {
        for (const velmor_entry_t *entry = list->head; entry; entry = entry->next) {
            const isom_box_t *box = (const isom_box_t *)entry->data;
            if (VELMOR_IS_EXISTING_BOX(box) && !(box->manager & skipped_manager_bits) &&
                isom_type_equal(box->type, type))
                return (isom_box_t *)box;
        }
    }
    return VELMOR_SENTINEL_PTR(isom_unknown_box_sentinel);
}

} // namespace

isom_box_t *isom_find_child_by_type(const velmor_entry_list_t *list, const isom_type_tag_t &type)
{
    return find_child(list, type, 0);
}

isom_box_t *isom_find_parsed_child_by_type(const velmor_entry_list_t *list,
                                           const isom_type_tag_t &type)
{
    return find_child(list, type, VELMOR_BINARY_CODED_BOX);
}

void isom_unlink_from_parent_list(isom_box_t *box)
{
    velmor_entry_list_t *list = (velmor_entry_list_t *)isom_parent_member(box);
    if (!list)
        return;
    for (velmor_entry_t *entry = list->head; entry; entry = entry->next) {
        if (entry->data == box) {
            // The box is being destroyed already: the list must not hand it on.
            entry->data = nullptr;
            velmor_list_remove(list, entry);
            return;
        }
    }
}

void isom_box_remove(isom_box_t *box)
{
    if (!VELMOR_IS_EXISTING_BOX(box))
        return;
    isom_box_t *parent = box->parent;
    if (VELMOR_IS_EXISTING_BOX(parent)) {
        for (velmor_entry_t *entry = parent->children.head; entry; entry = entry->next) {
            if (entry->data == box) {
                velmor_list_remove(&parent->children, entry);
                return;
            }
        }
    }
    // No parent holds it (the ROOT, or a box never attached).
    if (box->destruct)
        box->destruct(box);
    velmor_list_clear(&box->children);
    free(box);
}
