// Small box trees for the box model tests: a ROOT with one file record, and bare boxes made
// the way the typed constructors make theirs.
#pragma once

#include <cstdlib>
#include <cstring>

#include "container/core/box.h"
#include "container/core/file.h"

// A ROOT with one file record of the given mode, linked as the file-adding call links them.
// Removing the ROOT at the end releases the whole tree.
struct tree_fixture {
    velmor_root_t *root = nullptr;
    velmor_file_t *file = nullptr;

    explicit tree_fixture(uint32_t mode)
    {
        root = (velmor_root_t *)malloc(sizeof(velmor_root_t));
        memcpy((void *)root, &velmor_root_sentinel, sizeof(velmor_root_t));
        root->manager &= ~VELMOR_SENTINEL_BOX;
        root->root = root;
        root->children.eliminator = isom_box_destroy_tree;
        file = (velmor_file_t *)malloc(sizeof(velmor_file_t));
        memcpy((void *)file, &velmor_file_sentinel, sizeof(velmor_file_t));
        file->manager &= ~VELMOR_SENTINEL_BOX;
        file->children.eliminator = isom_box_destroy_tree;
        isom_box_setup(file, root, isom_type_tag_t{}, 0, isom_unlink_from_parent_list);
        isom_box_attach(root, file);
        velmor_list_append(&root->file_list, file);
        file->offset_in_parent = VELMOR_MEMBER_OFFSET(root, file_list);
        file->file = file;
        file->mode = mode;
        root->file = file;
    }
    ~tree_fixture() { isom_box_remove(root); }
    tree_fixture(const tree_fixture &) = delete;
    tree_fixture &operator=(const tree_fixture &) = delete;
};

// A record of type T (deriving from isom_box_t) set up under `parent` from `sentinel`, not yet
// attached.
template <typename T>
T *new_test_box(const T &sentinel, isom_box_t *parent, const isom_type_tag_t &type,
                uint64_t precedence, isom_destruct_t destruct)
{
    T *box = (T *)malloc(sizeof(T));
    memcpy((void *)box, &sentinel, sizeof(T));
    box->manager &= ~VELMOR_SENTINEL_BOX;
    box->children = velmor_entry_list_t{};
    box->children.eliminator = isom_box_destroy_tree;
    isom_box_setup(box, parent, type, precedence, destruct);
    return box;
}

// A bare header box under `parent`, not yet attached.
inline isom_box_t *new_box(isom_box_t *parent, uint32_t code, uint64_t precedence,
                           isom_destruct_t destruct = nullptr)
{
    return new_test_box(isom_box_sentinel, parent, isom_iso_type(code), precedence, destruct);
}
