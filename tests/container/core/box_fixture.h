// Small box trees for the box model tests: a ROOT with one file record, bare boxes made the
// way the typed constructors make theirs, and a movie being written through the API.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "container/core/box/box.h"
#include "container/core/new/box_new_common.h"
#include "container/core/file.h"
#include "container/core/movie/isom.h"
#include "container/core/new/box_setup.h"

// A ROOT with one file record of the given mode, linked as the file-adding call links them but
// without a byte stream. Removing the ROOT at the end releases the whole tree.
struct tree_fixture {
    velmor_root_t *root = nullptr;
    velmor_file_t *file = nullptr;

    explicit tree_fixture(uint32_t mode)
    {
        root = velmor_create_root();
        file = isom_new_detail::new_from_sentinel(velmor_file_sentinel);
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
    T *box = isom_new_detail::new_from_sentinel(sentinel);
    isom_box_setup(box, parent, type, precedence, destruct);
    return box;
}

// A sample entry set up under `stsd` the way the description builders do it, then linked.
template <typename T>
T *add_entry(isom_stsd_t *stsd, const T &sentinel, const isom_type_tag_t &type, uint32_t kind)
{
    T *entry = new_test_box(sentinel, stsd, type, VELMOR_PRECEDENCE_HEADER,
                            isom_destroy_sample_entry);
    entry->manager |= kind;
    return static_cast<T *>(isom_link_sample_entry(stsd, entry));
}

// A bare header box under `parent`, not yet attached.
inline isom_box_t *new_box(isom_box_t *parent, uint32_t code, uint64_t precedence,
                           isom_destruct_t destruct = nullptr)
{
    return new_test_box(isom_box_sentinel, parent, isom_iso_type(code), precedence, destruct);
}

constexpr uint32_t fourcc(const char (&code)[5])
{
    return VELMOR_4CC(code[0], code[1], code[2], code[3]);
}

// A ROOT with one file being written, with its movie, branded as given (first = major).
struct movie_fixture {
    velmor_root_t *root = velmor_create_root();
    velmor_file_t *file = nullptr;

    explicit movie_fixture(std::vector<uint32_t> brands)
    {
        velmor_file_param_t param{};
        param.mode = VELMOR_FILE_WRITE | VELMOR_FILE_BOXES | VELMOR_FILE_INITIAL_MOVIE;
        param.seek = velmor_file_seek; // never called: nothing is written
        param.major_brand = brands[0];
        param.brands = brands.data();
        param.brand_count = (uint32_t)brands.size();
        file = velmor_add_file_to_root(root, &param);
    }
    ~movie_fixture() { isom_box_remove(root); }
    movie_fixture(const movie_fixture &) = delete;
    movie_fixture &operator=(const movie_fixture &) = delete;

    isom_trak_t *track()
    {
        isom_trak_t *trak = isom_create_track(file);
        EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(trak));
        return trak;
    }
};
