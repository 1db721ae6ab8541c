// The common shape of the typed constructors (box_new.cpp, box_new_meta.cpp): a copy of the
// type's sentinel, set up and attached under the parent, then recorded in the parent's slot
// or typed list. Internal to the library's record makers (the constructors, the ROOT and the
// file record).
#pragma once

#include <cstdlib>
#include <new>

#include "container/common/list.h"
#include "container/core/box/box_types.h"
#include "container/core/new/box_setup.h"

namespace isom_new_detail {

// The mutable pointer to a sentinel that a constructor returns when it made nothing.
template <typename T> T *none(const T &sentinel)
{
    return const_cast<T *>(&sentinel);
}

// Precedences below the default, in steps: n = 1 is 0x007FFF0000000000.
constexpr uint64_t below_default(uint64_t n)
{
    return VELMOR_PRECEDENCE_DEFAULT - n * VELMOR_PRECEDENCE_STEP;
}

// A live copy of a sentinel (of a box, the ROOT or the file record), with an empty `children`
// list that owns what it will hold; null when memory runs out. Released with free().
template <typename T> T *new_from_sentinel(const T &sentinel)
{
    void *memory = malloc(sizeof(T));
    if (!memory)
        return nullptr;
    // Every default of a new record is its sentinel's content.
    T *record = new (memory) T(sentinel);
    record->manager &= ~VELMOR_SENTINEL_BOX;
    record->children = velmor_entry_list_t{};
    record->children.eliminator = isom_box_destroy_tree;
    return record;
}

// A new box of T under `parent`, in its `children`; null when memory runs out (nothing is
// left behind). The parent must exist.
template <typename T>
T *make_box(isom_box_t *parent, const T &sentinel, const isom_type_tag_t &type,
            uint64_t precedence, isom_destruct_t destruct)
{
    T *box = new_from_sentinel(sentinel);
    if (!box)
        return nullptr;
    isom_box_setup(box, parent, type, precedence, destruct);
    if (isom_box_attach(parent, box) < 0) {
        free(box);
        return nullptr;
    }
    return box;
}

// An empty owned entry list, or null.
inline velmor_entry_list_t *new_entry_list(void (*eliminator)(void *))
{
    velmor_entry_list_t *list = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
    if (list)
        list->eliminator = eliminator;
    return list;
}

// make_box for a box that owns an entry list `list`, made before the box is recorded in its
// parent; null when either allocation fails (the box is then removed again).
template <typename T>
T *make_box_with_list(isom_box_t *parent, const T &sentinel, const isom_type_tag_t &type,
                      uint64_t precedence, isom_destruct_t destruct, void (*eliminator)(void *))
{
    T *box = make_box(parent, sentinel, type, precedence, destruct);
    if (!box)
        return nullptr;
    box->list = new_entry_list(eliminator);
    if (!box->list) {
        isom_box_remove(box);
        return nullptr;
    }
    return box;
}

inline uint64_t member_offset(const isom_box_t *parent, const void *member)
{
    return (uint64_t)((const char *)member - (const char *)parent);
}

// Puts the box into an empty slot (null or a sentinel) of `parent`. A slot already holding a
// live box keeps it; the new box then stays in `children` only, with no offset_in_parent.
template <typename T> void record_in_slot(isom_box_t *parent, T *&slot, T *box)
{
    if (VELMOR_IS_EXISTING_BOX(slot))
        return;
    slot = box;
    box->offset_in_parent = member_offset(parent, &slot);
}

// Appends the box to a typed list of `parent`. When the append fails the box is removed again
// (with whatever it owns) and false is returned.
inline bool record_in_list(isom_box_t *parent, velmor_entry_list_t &list, isom_box_t *box)
{
    if (velmor_list_append(&list, box) < 0) {
        isom_box_remove(box);
        return false;
    }
    box->offset_in_parent = member_offset(parent, &list);
    return true;
}

// The common shape for a box recorded in a slot of its parent.
template <typename P, typename T>
T *new_in_slot(P *parent, T *P::*slot, const T &sentinel, const isom_type_tag_t &type,
               uint64_t precedence, isom_destruct_t destruct)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(sentinel);
    T *box = make_box(parent, sentinel, type, precedence, destruct);
    if (!box)
        return none(sentinel);
    record_in_slot(parent, parent->*slot, box);
    return box;
}

// The same with an owned entry list made before the box is recorded.
template <typename P, typename T>
T *new_in_slot_with_list(P *parent, T *P::*slot, const T &sentinel, const isom_type_tag_t &type,
                         uint64_t precedence, isom_destruct_t destruct,
                         void (*eliminator)(void *))
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(sentinel);
    T *box = make_box_with_list(parent, sentinel, type, precedence, destruct, eliminator);
    if (!box)
        return none(sentinel);
    record_in_slot(parent, parent->*slot, box);
    return box;
}

// The common shape for a box recorded in a typed list of its parent.
template <typename P, typename T>
T *new_in_list(P *parent, velmor_entry_list_t P::*list, const T &sentinel,
               const isom_type_tag_t &type, uint64_t precedence, isom_destruct_t destruct)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(sentinel);
    T *box = make_box(parent, sentinel, type, precedence, destruct);
    if (!box)
        return none(sentinel);
    if (!record_in_list(parent, parent->*list, box))
        return none(sentinel);
    return box;
}

// The same with an owned entry list made before the box is recorded.
template <typename P, typename T>
T *new_in_list_with_list(P *parent, velmor_entry_list_t P::*list, const T &sentinel,
                         const isom_type_tag_t &type, uint64_t precedence, isom_destruct_t destruct,
                         void (*eliminator)(void *))
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(sentinel);
    T *box = make_box_with_list(parent, sentinel, type, precedence, destruct, eliminator);
    if (!box || !record_in_list(parent, parent->*list, box))
        return none(sentinel);
    return box;
}

// The common shape for a box held in its parent's `children` only.
template <typename T>
T *new_child(isom_box_t *parent, const T &sentinel, const isom_type_tag_t &type,
             uint64_t precedence, isom_destruct_t destruct)
{
    if (!VELMOR_IS_EXISTING_BOX(parent))
        return none(sentinel);
    T *box = make_box(parent, sentinel, type, precedence, destruct);
    return box ? box : none(sentinel);
}

} // namespace isom_new_detail
