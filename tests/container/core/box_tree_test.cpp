#include "container/core/box/box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "container/core/new/box_setup.h"
#include "container/core/print/print.h"

namespace {

uint8_t *raw_bytes(uint32_t size, uint32_t code)
{
    uint8_t *data = (uint8_t *)calloc(1, size);
    if (size >= 8) {
        data[0] = (uint8_t)(size >> 24);
        data[1] = (uint8_t)(size >> 16);
        data[2] = (uint8_t)(size >> 8);
        data[3] = (uint8_t)size;
        data[4] = (uint8_t)(code >> 24);
        data[5] = (uint8_t)(code >> 16);
        data[6] = (uint8_t)(code >> 8);
        data[7] = (uint8_t)code;
    }
    return data;
}

const uint32_t AVCC = VELMOR_4CC('a', 'v', 'c', 'C');

TEST(AttachRawBox, ArgumentsAndResult)
{
    const isom_type_tag_t unset = {};
    struct {
        const char *what;
        uint32_t size;
        bool null_data;
        const isom_type_tag_t *type;
        int result;
    } cases[] = {
        {"exactly a header", 8, false, &VELMOR_BOX_TYPE_ISO_AVCC, 0},
        {"with payload", 19, false, &VELMOR_BOX_TYPE_ISO_AVCC, 0},
        {"terminator type", 8, false, &VELMOR_BOX_TYPE_QT_TERMINATOR, 0},
        {"one byte short", 7, false, &VELMOR_BOX_TYPE_ISO_AVCC, -4},
        {"no bytes", 0, false, &VELMOR_BOX_TYPE_ISO_AVCC, -4},
        {"null data", 8, true, &VELMOR_BOX_TYPE_ISO_AVCC, -4},
        {"unset type", 8, false, &unset, -4},
    };
    for (const auto &c : cases) {
        tree_fixture tree(0);
        isom_box_t *entry = new_box(tree.file, VELMOR_4CC('a', 'v', 'c', '1'), 5);
        ASSERT_EQ(isom_box_attach(tree.file, entry), 0);
        uint8_t *data = c.null_data ? nullptr : raw_bytes(c.size ? c.size : 1, AVCC);
        EXPECT_EQ(isom_attach_raw_box(entry, c.type, 0x42, data, c.size), c.result) << c.what;
        if (c.result < 0) {
            EXPECT_EQ(entry->children.entry_count, 0u) << c.what;
            free(data); // still the caller's
            continue;
        }
        ASSERT_EQ(entry->children.entry_count, 1u);
        const isom_box_t *raw = (const isom_box_t *)entry->children.head->data;
        EXPECT_EQ(raw->manager, (uint32_t)VELMOR_BINARY_CODED_BOX);
        EXPECT_EQ(raw->binary, data);
        EXPECT_EQ(raw->size, c.size);
        EXPECT_TRUE(isom_type_equal(raw->type, *c.type));
        EXPECT_EQ(raw->precedence, 0x42u);
        EXPECT_EQ(raw->parent, entry);
        EXPECT_EQ(raw->root, tree.root);
        EXPECT_EQ(raw->file, tree.file);
        EXPECT_EQ(raw->sentinel, nullptr);
        EXPECT_EQ(raw->offset_in_parent, 0u);
        EXPECT_EQ(raw->class_, &velmor_box_class);
        EXPECT_NE(raw->destruct, nullptr);
        EXPECT_NE(raw->write, nullptr);
        EXPECT_EQ(raw->version, 0);
        EXPECT_EQ(raw->flags, 0u);
        EXPECT_EQ(raw->children.eliminator, nullptr);
        // The bytes go with the tree (LeakSanitizer checks).
    }
}

TEST(AttachRawBox, SortedByPrecedenceInMemory)
{
    tree_fixture tree(0);
    isom_box_t *entry = new_box(tree.file, VELMOR_4CC('a', 'v', 'c', '1'), 5);
    ASSERT_EQ(isom_box_attach(tree.file, entry), 0);
    isom_box_t *btrt = new_box(entry, VELMOR_4CC('b', 't', 'r', 't'), VELMOR_PRECEDENCE_AFTER_HEADER);
    ASSERT_EQ(isom_box_attach(entry, btrt), 0);
    ASSERT_EQ(isom_attach_raw_box(entry, &VELMOR_BOX_TYPE_ISO_AVCC, VELMOR_PRECEDENCE_HEADER,
                                  raw_bytes(8, AVCC), 8),
              0);
    EXPECT_EQ(((isom_box_t *)entry->children.head->data)->manager, (uint32_t)VELMOR_BINARY_CODED_BOX);
    EXPECT_EQ(entry->children.tail->data, btrt);
}

TEST(FindChild, ByTypeFromTheHead)
{
    tree_fixture tree(0);
    isom_box_t *entry = new_box(tree.file, VELMOR_4CC('a', 'v', 'c', '1'), 5);
    ASSERT_EQ(isom_box_attach(tree.file, entry), 0);
    isom_box_t *unknown = VELMOR_SENTINEL_PTR(isom_unknown_box_sentinel);

    // Nothing there yet; a null list is treated as empty.
    EXPECT_EQ(isom_find_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_AVCC), unknown);
    EXPECT_EQ(isom_find_child_by_type(nullptr, VELMOR_BOX_TYPE_ISO_AVCC), unknown);
    EXPECT_EQ(isom_find_parsed_child_by_type(nullptr, VELMOR_BOX_TYPE_ISO_AVCC), unknown);

    // A raw 'avcC', then two parsed ones (all of equal precedence: attachment order).
    ASSERT_EQ(isom_attach_raw_box(entry, &VELMOR_BOX_TYPE_ISO_AVCC, 1, raw_bytes(8, AVCC), 8), 0);
    isom_box_t *raw = (isom_box_t *)entry->children.tail->data;
    EXPECT_EQ(isom_find_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_AVCC), raw);
    EXPECT_EQ(isom_find_parsed_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_AVCC), unknown);

    isom_box_t *parsed_first = new_box(entry, AVCC, 1);
    ASSERT_EQ(isom_box_attach(entry, parsed_first), 0);
    isom_box_t *parsed_second = new_box(entry, AVCC, 1);
    ASSERT_EQ(isom_box_attach(entry, parsed_second), 0);
    EXPECT_EQ(isom_find_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_AVCC), raw);
    EXPECT_EQ(isom_find_parsed_child_by_type(&entry->children, VELMOR_BOX_TYPE_ISO_AVCC),
              parsed_first);

    // The QuickTime form is another type.
    EXPECT_EQ(isom_find_child_by_type(&entry->children, isom_qt_type(AVCC)), unknown);

    // Entries holding nothing or a sentinel are passed over.
    velmor_entry_list_t view = {};
    velmor_list_append(&view, nullptr);
    velmor_list_append(&view, VELMOR_SENTINEL_PTR(isom_box_sentinel));
    velmor_list_append(&view, parsed_second);
    EXPECT_EQ(isom_find_child_by_type(&view, VELMOR_BOX_TYPE_ISO_AVCC), parsed_second);
    isom_type_tag_t unset = {};
    EXPECT_EQ(isom_find_child_by_type(&view, unset), unknown); // never the sentinels' zero type
    for (velmor_entry_t *e = view.head; e; e = e->next)
        e->data = nullptr;
    velmor_list_clear(&view);
}

// A container with a typed list of its children and a box that owns a buffer, with
// destructors in the shape of the library's: free what is owned, leave the parent member.
struct test_container_t : isom_box_t {
    velmor_entry_list_t item_list; // typed list, no eliminator
    char *note;                    // owned
};

std::vector<std::string> destroyed;

std::string name_of(const isom_box_t *box)
{
    uint32_t c = box->type.fourcc;
    if (c == 0)
        return "(0)";
    return std::string{(char)(c >> 24), (char)(c >> 16), (char)(c >> 8), (char)c};
}

void destroy_test_container(isom_box_t *box)
{
    // The parent is still whole when a child goes: read it (AddressSanitizer checks).
    destroyed.push_back(name_of(box) + "<" + name_of(box->parent));
    free(static_cast<test_container_t *>(box)->note);
    isom_unlink_from_parent_list(box);
}

const test_container_t test_container_sentinel = {
    VELMOR_SENTINEL_HEADER(test_container_sentinel), {}, nullptr};

test_container_t *add_container(isom_box_t *parent, const char *name, uint64_t precedence = 7)
{
    test_container_t *box = new_test_box(
        test_container_sentinel, parent,
        isom_iso_type(VELMOR_4CC(name[0], name[1], name[2], name[3])), precedence,
        destroy_test_container);
    box->note = strdup(name);
    EXPECT_EQ(isom_box_attach(parent, box), 0);
    // Recorded in the parent's typed list when the parent has one.
    if (parent->destruct == destroy_test_container) {
        test_container_t *owner = static_cast<test_container_t *>(parent);
        EXPECT_EQ(velmor_list_append(&owner->item_list, box), 0);
        box->offset_in_parent = VELMOR_MEMBER_OFFSET(owner, item_list);
    }
    return box;
}

std::vector<std::string> names(const velmor_entry_list_t &list)
{
    std::vector<std::string> out;
    for (velmor_entry_t *e = list.head; e; e = e->next)
        out.push_back(e->data ? name_of((isom_box_t *)e->data) : "-");
    return out;
}

TEST(UnlinkFromParentList, TakesOnlyThatEntry)
{
    tree_fixture tree(VELMOR_FILE_READ);
    test_container_t *top = add_container(tree.file, "topb");
    test_container_t *a = add_container(top, "aaaa");
    test_container_t *b = add_container(top, "bbbb");
    test_container_t *c = add_container(top, "cccc");
    (void)a;
    (void)c;

    isom_unlink_from_parent_list(b);
    EXPECT_EQ(names(top->item_list), (std::vector<std::string>{"aaaa", "cccc"}));
    EXPECT_EQ(top->item_list.entry_count, 2u);
    // Not listed any more, no list member, null, sentinel: nothing happens.
    isom_unlink_from_parent_list(b);
    uint64_t offset = a->offset_in_parent;
    a->offset_in_parent = 0;
    isom_unlink_from_parent_list(a);
    a->offset_in_parent = offset;
    isom_unlink_from_parent_list(nullptr);
    isom_unlink_from_parent_list(VELMOR_SENTINEL_PTR(isom_box_sentinel));
    EXPECT_EQ(names(top->item_list), (std::vector<std::string>{"aaaa", "cccc"}));
    // The box itself stays a child: only the view changed.
    EXPECT_EQ(names(top->children), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
    destroyed.clear();
}

TEST(BoxRemove, SubtreeDepthFirstWithParentsConsistent)
{
    destroyed.clear();
    {
        tree_fixture tree(VELMOR_FILE_READ);
        test_container_t *moov = add_container(tree.file, "moov");
        test_container_t *trak1 = add_container(moov, "trk1");
        test_container_t *trak2 = add_container(moov, "trk2");
        test_container_t *trak3 = add_container(moov, "trk3");
        test_container_t *mdia = add_container(trak2, "mdia");
        add_container(mdia, "minf");
        add_container(trak2, "udta");
        ASSERT_EQ(
            isom_attach_raw_box(mdia, &VELMOR_BOX_TYPE_ISO_AVCC, 0, raw_bytes(12, AVCC), 12), 0);

        isom_box_remove(trak2);
        // Each box before its children, children in list order.
        EXPECT_EQ(destroyed, (std::vector<std::string>{"trk2<moov", "mdia<trk2", "minf<mdia",
                                                       "udta<trk2"}));
        EXPECT_EQ(names(moov->children), (std::vector<std::string>{"trk1", "trk3"}));
        EXPECT_EQ(names(moov->item_list), (std::vector<std::string>{"trk1", "trk3"}));
        EXPECT_EQ(moov->children.entry_count, 2u);
        EXPECT_EQ(moov->item_list.entry_count, 2u);

        // Null and sentinels are ignored.
        destroyed.clear();
        isom_box_remove(nullptr);
        isom_box_remove(VELMOR_SENTINEL_PTR(isom_box_sentinel));
        isom_box_remove(VELMOR_SENTINEL_PTR(isom_unknown_box_sentinel));
        EXPECT_TRUE(destroyed.empty());
        EXPECT_EQ(names(moov->children), (std::vector<std::string>{"trk1", "trk3"}));

        // Removing the last and then the first leaves the lists empty.
        isom_box_remove(trak3);
        isom_box_remove(trak1);
        EXPECT_EQ(moov->children.entry_count, 0u);
        EXPECT_EQ(moov->item_list.entry_count, 0u);
        EXPECT_EQ(moov->children.head, nullptr);
        EXPECT_EQ(moov->item_list.tail, nullptr);

        // A box its parent never took (a constructor that failed after set-up) is destroyed
        // on its own, once.
        destroyed.clear();
        test_container_t *detached = new_test_box(
            test_container_sentinel, moov, isom_iso_type(VELMOR_4CC('d', 't', 'c', 'h')), 7,
            destroy_test_container);
        detached->note = strdup("dtch");
        isom_box_remove(detached);
        EXPECT_EQ(destroyed, (std::vector<std::string>{"dtch<moov"}));

        // A new child can be added after the removals.
        add_container(moov, "trk4");
        EXPECT_EQ(names(moov->item_list), (std::vector<std::string>{"trk4"}));
        destroyed.clear();
    }
    // The ROOT's removal took the rest: the file record, then 'moov' and its last track.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"moov<(0)", "trk4<moov"}));
}

TEST(BoxRemove, RootReleasesEveryFileAndBox)
{
    destroyed.clear();
    {
        tree_fixture tree(0);
        test_container_t *moov = add_container(tree.file, "moov");
        add_container(moov, "trk1");
        add_container(moov, "trk2");
        add_container(tree.file, "free");
        ASSERT_EQ(isom_attach_raw_box(moov, &VELMOR_BOX_TYPE_ISO_UUID, 1,
                                      raw_bytes(24, VELMOR_4CC('u', 'u', 'i', 'd')), 24),
                  0);
    }
    // Top-level boxes in precedence order, each before its children; nothing left behind
    // (LeakSanitizer checks the notes, the raw bytes and the records).
    EXPECT_EQ(destroyed,
              (std::vector<std::string>{"moov<(0)", "trk1<moov", "trk2<moov", "free<(0)"}));
}

// The print queue's eliminator removes the boxes made only for printing, and only those.
TEST(PrintQueue, EntryEliminatorRemovesPrintOnlyBoxes)
{
    destroyed.clear();
    tree_fixture tree(VELMOR_FILE_READ);
    test_container_t *kept = add_container(tree.file, "moov");
    test_container_t *print_only = add_container(tree.file, "free");
    print_only->manager |= VELMOR_PRINT_ONLY_BOX;

    velmor_entry_list_t queue = {};
    queue.eliminator = isom_free_print_entry;
    for (isom_box_t *box : {(isom_box_t *)kept, (isom_box_t *)print_only}) {
        isom_print_entry_t *entry = (isom_print_entry_t *)calloc(1, sizeof(isom_print_entry_t));
        entry->box = box;
        ASSERT_EQ(velmor_list_append(&queue, entry), 0);
    }
    velmor_list_clear(&queue);
    isom_free_print_entry(nullptr);

    EXPECT_EQ(destroyed, (std::vector<std::string>{"free<(0)"}));
    EXPECT_EQ(names(tree.file->children), (std::vector<std::string>{"moov"}));
    destroyed.clear();
}

} // namespace
