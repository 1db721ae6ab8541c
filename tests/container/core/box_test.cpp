/*
 * Tests the box layer with GoogleTest: type tags, header writing, sentinels, box setup and
 * attachment to a parent. Many tests walk a local table of cases and put the label or inputs of a
 * failing row in the message. The type and header tests need no tree; they build a box on the
 * stack, and the header tests write it to an in-memory stream and compare the bytes. The setup and
 * attachment tests create a tree_fixture first, because their result depends on the root, the file
 * and the file's mode. Expected values are written out by hand, so a change of layout or rule
 * shows up as a mismatch.
 */
#include "container/core/box/box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../threads_at_once.h"

#include "container/common/bytes.h"
#include "container/core/box/file_record.h"
#include "box_fixture.h"
#include "container/core/new/box_setup.h"

namespace {

// Copies the tag exactly as it lies in memory, so the result depends on member order, padding and
// host byte order. The 20-byte vectors compared with it therefore also pin the structure's size:
// two 4-byte codes and 12 id bytes.
std::vector<uint8_t> bytes_of(const isom_type_tag_t &type)
{
    const uint8_t *p = (const uint8_t *)&type;
    return std::vector<uint8_t>(p, p + sizeof(type));
}

TEST(BoxTypes, IsoAndQuickTimeForms)
{
    // These bytes hold on a little-endian host: 0x6D6F6F76 is stored as 76 6F 6F 6D, once for
    // fourcc and once for user.fourcc. The ISO and QuickTime forms differ only in the twelve bytes
    // after that.
    const std::vector<uint8_t> iso_moov = {0x76, 0x6F, 0x6F, 0x6D, 0x76, 0x6F, 0x6F, 0x6D,
                                           0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA,
                                           0x00, 0x38, 0x9B, 0x71};
    const std::vector<uint8_t> qt_moov = {0x76, 0x6F, 0x6F, 0x6D, 0x76, 0x6F, 0x6F, 0x6D,
                                          0x0F, 0x11, 0x4D, 0xA5, 0xBF, 0x4E, 0xF2, 0xC4,
                                          0x8C, 0x6A, 0xA1, 0x1E};
    // The first character lands in the highest byte, so the number reads in the same order as the
    // text.
    EXPECT_EQ(VELMOR_4CC('m', 'o', 'o', 'v'), 0x6D6F6F76u);
    // fourcc and user.fourcc are numbers in host order; the twelve id bytes are as stated.
    EXPECT_EQ(bytes_of(isom_iso_type(0x6D6F6F76)), iso_moov);
    EXPECT_EQ(bytes_of(isom_qt_type(0x6D6F6F76)), qt_moov);
    // The ready-made constant has to match what the function builds from the code, byte for byte.
    EXPECT_EQ(bytes_of(VELMOR_BOX_TYPE_ISO_MOOV), iso_moov);

    // Both tags carry the code 'esds'; only the id bytes separate them, so a comparison of codes
    // alone would wrongly call them equal.
    EXPECT_FALSE(isom_type_equal(VELMOR_BOX_TYPE_ISO_ESDS, VELMOR_BOX_TYPE_QT_ESDS));
    EXPECT_TRUE(isom_type_equal(VELMOR_BOX_TYPE_QT_ESDS, isom_qt_type(VELMOR_4CC('e', 's', 'd', 's'))));
    // Equality looks at every byte, the last id byte included.
    isom_type_tag_t changed = VELMOR_BOX_TYPE_ISO_MOOV;
    changed.user.id[11] ^= 0x01;
    EXPECT_FALSE(isom_type_equal(changed, VELMOR_BOX_TYPE_ISO_MOOV));
    // Restores the whole tag first, so that the next inequality can come only from user.fourcc and
    // not from the id byte flipped above.
    changed = VELMOR_BOX_TYPE_ISO_MOOV;
    changed.user.fourcc = 0;
    EXPECT_FALSE(isom_type_equal(changed, VELMOR_BOX_TYPE_ISO_MOOV));
}

TEST(BoxTypes, SetOnlyWhenAnyByteIsNonZero)
{
    isom_type_tag_t unset = {};
    EXPECT_EQ(isom_type_is_set(&unset), 0);
    // The 'wave' terminator has code 0 but the QuickTime id: set.
    EXPECT_EQ(isom_type_is_set(&VELMOR_BOX_TYPE_QT_TERMINATOR), 1);
    // Only the final byte is non-zero, which catches a scan that stops short of the end of the
    // tag.
    isom_type_tag_t last_byte = {};
    last_byte.user.id[11] = 1;
    EXPECT_EQ(isom_type_is_set(&last_byte), 1);
    // The outer fourcc stays 0 here, so the answer has to come from the second code.
    isom_type_tag_t user_only = {};
    user_only.user.fourcc = 1;
    EXPECT_EQ(isom_type_is_set(&user_only), 1);
}

TEST(BoxTypes, LeastCommonMultiple)
{
    // A zero operand gives 0 instead of a division by zero. For 1001 and 30000 the greatest common
    // divisor is 1, so the result is the full product. The UINT64_MAX pair needs the division
    // before the multiplication: the product taken first would wrap to 1 and then divide to 0. In
    // the last row 3 * 2^63 is 2^64 + 2^63, which leaves 2^63.
    struct {
        uint64_t a, b, lcm;
    } cases[] = {
        {0, 7, 0},
        {7, 0, 0},
        {4, 6, 12},
        {6, 4, 12},
        {1, 1, 1},
        {1001, 30000, 30030000},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {1ULL << 63, 3, 1ULL << 63}, // wraps modulo 2^64
    };
    for (const auto &c : cases)
        EXPECT_EQ(isom_lcm(c.a, c.b), c.lcm) << c.a << " " << c.b;
}

// A stand-alone header with an optional parent, enough for the full-box rule and the writers.
struct header_case_box {
    isom_box_t parent;
    isom_box_t box;
    // With a null parent_type, box.parent keeps the null from value-initialisation. Otherwise it
    // points at this object's own parent member, so the fixture has to stay alive and in place
    // while the box is used.
    header_case_box(const isom_type_tag_t &type, const isom_type_tag_t *parent_type)
        : parent(), box()
    {
        box.type = type;
        if (parent_type) {
            parent.type = *parent_type;
            box.parent = &parent;
        }
    }
};

// Rows with a member before their type, so that the walk steps by the row size from the type.
TEST(BoxTypes, TypeTableRowLookup)
{
    struct row_t {
        uint16_t id;
        isom_type_tag_t type;
    };
    // QuickTime meta appears twice, with ids 2 and 4, so that the lookup has to show which of two
    // equal rows it returns.
    const row_t rows[] = {
        {1, VELMOR_BOX_TYPE_ISO_META}, {2, VELMOR_BOX_TYPE_QT_META},
        {3, VELMOR_BOX_TYPE_ISO_MOOV}, {4, VELMOR_BOX_TYPE_QT_META},
    };
    // Differs from ISO meta in one bit of the last id byte, so a lookup that compares less than
    // the full tag would wrongly return row 1.
    isom_type_tag_t other_tail = VELMOR_BOX_TYPE_ISO_META;
    other_tail.user.id[11] ^= 1;
    struct {
        const char *what;
        isom_type_tag_t type;
        uint16_t id; // 0: no row
    } cases[] = {
        {"ISO meta", VELMOR_BOX_TYPE_ISO_META, 1},
        {"QuickTime meta, the first of two rows", VELMOR_BOX_TYPE_QT_META, 2},
        {"ISO moov", VELMOR_BOX_TYPE_ISO_MOOV, 3},
        {"QuickTime moov: the code alone is not the type",
         isom_qt_type(VELMOR_4CC('m', 'o', 'o', 'v')), 0},
        {"meta with another extended-type tail", other_tail, 0},
        {"no type", isom_type_tag_t{}, 0},
    };
    for (const auto &c : cases) {
        // A null result means that no row matched. It is mapped to 0, which is free for this
        // because the row ids start at 1.
        const row_t *row = isom_find_type_row(rows, c.type);
        EXPECT_EQ(row ? row->id : 0, c.id) << c.what;
    }
}

TEST(BoxTypes, FullBoxRule)
{
    // A made-up code that has no rule of its own, so whatever answer it gets comes from its parent
    // alone.
    const isom_type_tag_t abcd = isom_iso_type(VELMOR_4CC('a', 'b', 'c', 'd'));
    const isom_type_tag_t qt_udta = isom_qt_type(VELMOR_4CC('u', 'd', 't', 'a'));
    const isom_type_tag_t qt_dref = isom_qt_type(VELMOR_4CC('d', 'r', 'e', 'f'));
    // Some types are full boxes wherever they stand, and the form matters: 'chan' and 'stps' count
    // only as QuickTime types, 'meta' only as an ISO type. Others depend on the parent. Every
    // child tried under an ISO 'dref' is full, even the unknown 'abcd', while the same child under
    // a QuickTime 'dref' is not. 'cprt' is full only when both it and its 'udta' parent are ISO
    // types.
    struct {
        const char *what;
        isom_type_tag_t type;
        const isom_type_tag_t *parent;
        int full;
    } cases[] = {
        {"ISO mvhd, no parent", VELMOR_BOX_TYPE_ISO_MVHD, nullptr, 1},
        {"ISO mfro", VELMOR_BOX_TYPE_ISO_MFRO, &VELMOR_BOX_TYPE_ISO_MFRA, 1},
        {"ISO esds", VELMOR_BOX_TYPE_ISO_ESDS, nullptr, 1},
        {"QT esds", VELMOR_BOX_TYPE_QT_ESDS, &VELMOR_BOX_TYPE_QT_WAVE, 1},
        {"QT keys", VELMOR_BOX_TYPE_QT_KEYS, &VELMOR_BOX_TYPE_QT_META, 1},
        {"QT chan", VELMOR_BOX_TYPE_QT_CHAN, nullptr, 1},
        {"ISO chan", isom_iso_type(VELMOR_4CC('c', 'h', 'a', 'n')), nullptr, 0},
        {"ISO meta", VELMOR_BOX_TYPE_ISO_META, &VELMOR_BOX_TYPE_ISO_UDTA, 1},
        {"QT meta", VELMOR_BOX_TYPE_QT_META, &VELMOR_BOX_TYPE_ISO_UDTA, 0},
        {"QT stps", VELMOR_BOX_TYPE_QT_STPS, &VELMOR_BOX_TYPE_ISO_STBL, 1},
        {"ISO stps", isom_iso_type(VELMOR_4CC('s', 't', 'p', 's')), nullptr, 0},
        {"ISO moov", VELMOR_BOX_TYPE_ISO_MOOV, nullptr, 0},
        {"ISO url under dref", VELMOR_BOX_TYPE_ISO_URL, &VELMOR_BOX_TYPE_ISO_DREF, 1},
        {"ISO alis under dref", VELMOR_BOX_TYPE_ISO_ALIS, &VELMOR_BOX_TYPE_ISO_DREF, 1},
        {"ISO rsrc under dref", VELMOR_BOX_TYPE_ISO_RSRC, &VELMOR_BOX_TYPE_ISO_DREF, 1},
        {"unknown under dref", abcd, &VELMOR_BOX_TYPE_ISO_DREF, 1},
        {"unknown under QT dref", abcd, &qt_dref, 0},
        {"ISO url, no parent", VELMOR_BOX_TYPE_ISO_URL, nullptr, 0},
        {"cprt under ISO udta", VELMOR_BOX_TYPE_ISO_CPRT, &VELMOR_BOX_TYPE_ISO_UDTA, 1},
        {"cprt under QT udta", VELMOR_BOX_TYPE_ISO_CPRT, &qt_udta, 0},
        {"cprt under moov", VELMOR_BOX_TYPE_ISO_CPRT, &VELMOR_BOX_TYPE_ISO_MOOV, 0},
        {"cprt, no parent", VELMOR_BOX_TYPE_ISO_CPRT, nullptr, 0},
        {"QT cprt under ISO udta", isom_qt_type(VELMOR_4CC('c', 'p', 'r', 't')),
         &VELMOR_BOX_TYPE_ISO_UDTA, 0},
    };
    for (const auto &c : cases) {
        header_case_box fixture(c.type, c.parent);
        EXPECT_EQ(isom_type_is_full_box(&fixture.box), c.full) << c.what;
    }
}

// Owns one stream from construction to destruction. Use it in place and do not copy it, since a
// copy would hold the same pointer and destroy the stream a second time.
struct memory_stream {
    velmor_bs_t *bs = velmor_bs_create();
    ~memory_stream() { velmor_bs_destroy(bs); }
    std::vector<uint8_t> bytes() const
    {
        // Takes buffer.store as the number of bytes written so far and returns a copy, which stays
        // valid after the stream is gone.
        return std::vector<uint8_t>(bs->buffer.data, bs->buffer.data + bs->buffer.store);
    }
};

TEST(BoxHeader, Serialisation)
{
    // The extended type as it should appear in the output. Its first four bytes are user.fourcc in
    // big-endian order, here the number 1, and the other twelve are the id, copied unchanged. That
    // is why the memcpy below starts at offset 4.
    const uint8_t extended[16] = {0x00, 0x00, 0x00, 0x01, 0xA1, 0xA2, 0xA3, 0xA4,
                                  0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};
    isom_type_tag_t uuid = {};
    uuid.fourcc = VELMOR_4CC('u', 'u', 'i', 'd');
    uuid.user.fourcc = 0x00000001;
    memcpy(uuid.user.id, extended + 4, 12);
    std::vector<uint8_t> uuid_tail(extended, extended + 16);

    // A header is a big-endian 32-bit size and the type, then for a full box one version byte and
    // 24 bits of flags. Version 1 with flags 0x0A0B0C gives 01 0A 0B 0C. A size of 0xFFFFFFFF
    // still fits the short field; one more, 0x100000000, puts 1 there and the real size in eight
    // bytes after the type. Where the box is not full, version and flags are dropped even if set,
    // as in the row for 'cprt' under moov.
    struct {
        const char *what;
        isom_type_tag_t type;
        const isom_type_tag_t *parent;
        uint64_t size;
        uint8_t version;
        uint32_t flags;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"mvhd, 108 bytes", VELMOR_BOX_TYPE_ISO_MVHD, &VELMOR_BOX_TYPE_ISO_MOOV, 108, 0, 0,
         {0x00, 0x00, 0x00, 0x6C, 0x6D, 0x76, 0x68, 0x64, 0x00, 0x00, 0x00, 0x00}},
        {"version and flags bit order", VELMOR_BOX_TYPE_ISO_TKHD, nullptr, 104, 1, 0x0A0B0C,
         {0x00, 0x00, 0x00, 0x68, 0x74, 0x6B, 0x68, 0x64, 0x01, 0x0A, 0x0B, 0x0C}},
        {"flags keep 24 bits", VELMOR_BOX_TYPE_ISO_TKHD, nullptr, 104, 0, 0xFF000003,
         {0x00, 0x00, 0x00, 0x68, 0x74, 0x6B, 0x68, 0x64, 0x00, 0x00, 0x00, 0x03}},
        {"largest 32-bit size", VELMOR_BOX_TYPE_ISO_MOOV, nullptr, 0xFFFFFFFF, 0, 0,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x6D, 0x6F, 0x6F, 0x76}},
        {"largesize", VELMOR_BOX_TYPE_ISO_MOOV, nullptr, 0x100000000ULL, 0, 0,
         {0x00, 0x00, 0x00, 0x01, 0x6D, 0x6F, 0x6F, 0x76, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
          0x00, 0x00}},
        {"largesize of an mdat", VELMOR_BOX_TYPE_ISO_MDAT, nullptr, 0x123456789AULL, 0, 0,
         {0x00, 0x00, 0x00, 0x01, 0x6D, 0x64, 0x61, 0x74, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56,
          0x78, 0x9A}},
        {"cprt under ISO udta", VELMOR_BOX_TYPE_ISO_CPRT, &VELMOR_BOX_TYPE_ISO_UDTA, 20, 0, 1,
         {0x00, 0x00, 0x00, 0x14, 0x63, 0x70, 0x72, 0x74, 0x00, 0x00, 0x00, 0x01}},
        {"cprt under moov", VELMOR_BOX_TYPE_ISO_CPRT, &VELMOR_BOX_TYPE_ISO_MOOV, 20, 0, 1,
         {0x00, 0x00, 0x00, 0x14, 0x63, 0x70, 0x72, 0x74}},
        {"url under dref", VELMOR_BOX_TYPE_ISO_URL, &VELMOR_BOX_TYPE_ISO_DREF, 12, 0, 1,
         {0x00, 0x00, 0x00, 0x0C, 0x75, 0x72, 0x6C, 0x20, 0x00, 0x00, 0x00, 0x01}},
        // A sample entry named like a full-box type still has no version or flags.
        {"sample entry 'meta' under stsd", VELMOR_BOX_TYPE_ISO_META, &VELMOR_BOX_TYPE_ISO_STSD,
         16, 1, 1, {0x00, 0x00, 0x00, 0x10, 0x6D, 0x65, 0x74, 0x61}},
    };
    for (const auto &c : cases) {
        header_case_box fixture(c.type, c.parent);
        // The size is written as given and not worked out from the output: the 'mvhd' row states
        // 108 although only 12 header bytes are produced.
        fixture.box.size = c.size;
        fixture.box.version = c.version;
        fixture.box.flags = c.flags;
        // A new stream for each row, so that bytes and the error flag of one case cannot carry
        // over into the next.
        memory_stream stream;
        isom_write_box_header(stream.bs, &fixture.box);
        EXPECT_EQ(stream.bytes(), c.expected) << c.what;
        EXPECT_EQ(stream.bs->error, 0) << c.what;
    }

    // 'uuid': the 16 bytes of the extended type follow the size and type, and the largesize
    // when there is one.
    struct {
        uint64_t size;
        std::vector<uint8_t> head;
    } uuid_cases[] = {
        {40, {0x00, 0x00, 0x00, 0x28, 0x75, 0x75, 0x69, 0x64}},
        {0x100000000ULL,
         {0x00, 0x00, 0x00, 0x01, 0x75, 0x75, 0x69, 0x64, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
          0x00, 0x00}},
    };
    for (const auto &c : uuid_cases) {
        header_case_box fixture(uuid, nullptr);
        fixture.box.size = c.size;
        memory_stream stream;
        // The base header ends after the extended type, with no version or flags. For size 40 that
        // makes 4 + 4 + 16 = 24 bytes; with the largesize it is 32.
        isom_write_base_header(stream.bs, &fixture.box);
        std::vector<uint8_t> expected = c.head;
        expected.insert(expected.end(), uuid_tail.begin(), uuid_tail.end());
        EXPECT_EQ(stream.bytes(), expected) << c.size;
    }
}

TEST(BoxHeader, NullBoxSetsTheErrorFlagAndWritesNothing)
{
    memory_stream stream;
    // The refusal is reported through the stream, so a caller has to look at its error flag.
    // Nothing is stored before the check, which means no partial header is left behind.
    isom_write_box_header(stream.bs, nullptr);
    EXPECT_EQ(stream.bs->error, 1);
    EXPECT_EQ(stream.bs->buffer.store, 0u);
}

TEST(Sentinels, ContentsAndPresence)
{
    const isom_box_t *generic = &isom_box_sentinel;
    EXPECT_EQ(generic->manager, (uint32_t)VELMOR_SENTINEL_BOX);
    EXPECT_EQ(generic->class_, &velmor_box_default_class);
    EXPECT_STREQ(generic->class_->name, "box_default");
    // The generic sentinel is its own parent, so a walk up the tree that reaches it never meets
    // null. Such a loop has to stop on the sentinel itself.
    EXPECT_EQ(generic->parent, generic);
    EXPECT_EQ(generic->sentinel, generic);
    EXPECT_EQ((const void *)generic->root, (const void *)&velmor_root_sentinel);
    EXPECT_EQ((const void *)generic->file, (const void *)&velmor_file_sentinel);

    const isom_unknown_box_t *unknown = &isom_unknown_box_sentinel;
    // The typed sentinel refers to itself through its base part, while its parent is the generic
    // sentinel. Fields that belong to the unknown box are empty, so reading them through the
    // sentinel yields zero or null.
    EXPECT_EQ(unknown->sentinel, static_cast<const isom_box_t *>(unknown));
    EXPECT_EQ(unknown->parent, generic);
    EXPECT_EQ(unknown->unknown_size, 0u);
    EXPECT_EQ(unknown->unknown_field, nullptr);
    EXPECT_EQ(isom_type_is_set(&unknown->type), 0);
    EXPECT_EQ(unknown->children.head, nullptr);
    EXPECT_EQ(unknown->children.eliminator, nullptr);

    // The presence check has to turn away null as well as every kind of sentinel, including the
    // root and file ones, so that one test is enough before a box is used.
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX((const isom_box_t *)nullptr));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(generic));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(unknown));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(&velmor_root_sentinel));
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(&velmor_file_sentinel));
    isom_box_t live = {};
    // Other manager bits do not matter to the check. Adding VELMOR_SENTINEL_BOX to the same,
    // otherwise unchanged box is enough to make it count as absent.
    live.manager = VELMOR_QT_FORM | VELMOR_BINARY_CODED_BOX;
    EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(&live));
    live.manager |= VELMOR_SENTINEL_BOX;
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(&live));
}

// Sentinels live in read-only memory: a stray write faults instead of corrupting every tree.
TEST(SentinelsDeathTest, AreReadOnly)
{
    // In this style the child process runs the test binary anew instead of continuing from a fork,
    // which matters in a program where other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The write goes through a volatile pointer because the compiler could otherwise drop a store
    // whose result is never read, and the child would then survive.
    EXPECT_DEATH(
        {
            isom_box_t *sentinel = VELMOR_SENTINEL_PTR(isom_box_sentinel);
            *(volatile uint64_t *)&sentinel->size = 1;
        },
        "");
}

// Gives the setup test a known address to find again in box.destruct.
void destruct_nothing(isom_box_t *) {}

TEST(BoxSetup, FillsTheHeaderFromTheParent)
{
    tree_fixture tree(0);
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(tree.file));
    struct {
        const char *what;
        isom_type_tag_t type;
        bool under_stsd;
        bool zeroed;
    } cases[] = {
        {"full box", VELMOR_BOX_TYPE_ISO_MVHD, false, true},
        {"plain box", VELMOR_BOX_TYPE_ISO_MOOV, false, false},
        {"sample entry named like a full box", VELMOR_BOX_TYPE_ISO_MVHD, true, false},
    };
    for (const auto &c : cases) {
        // Setup is given a parent on the stack with only root, file and type filled in; the box is
        // expected to take over the first two, and the type decides whether it is a sample entry.
        isom_box_t parent = {};
        parent.root = tree.root;
        parent.file = tree.file;
        parent.type = c.under_stsd ? VELMOR_BOX_TYPE_ISO_STSD : VELMOR_BOX_TYPE_ISO_MOOV;

        // What the sentinel copy put there stays; version and flags as they were copied.
        isom_box_t box = {};
        // Each field starts with a distinct non-zero value, so the checks can tell a field that
        // was left alone from one that was reset. For example, size has to go from 99 to 0 while
        // pos stays 77.
        box.manager = VELMOR_QT_FORM;
        box.pos = 77;
        box.offset_in_parent = 8;
        box.sentinel = VELMOR_SENTINEL_PTR(isom_box_sentinel);
        box.size = 99;
        box.version = 3;
        box.flags = 5;
        isom_box_setup(&box, &parent, c.type, 0x1234, destruct_nothing);

        EXPECT_EQ(box.class_, &velmor_box_class) << c.what;
        EXPECT_STREQ(box.class_->name, "box");
        EXPECT_EQ(box.root, tree.root);
        EXPECT_EQ(box.file, tree.file);
        EXPECT_EQ(box.parent, &parent);
        EXPECT_EQ(box.destruct, destruct_nothing);
        EXPECT_EQ(box.precedence, 0x1234u);
        EXPECT_TRUE(isom_type_equal(box.type, c.type));
        EXPECT_EQ(box.size, 0u);
        EXPECT_EQ(box.manager, (uint32_t)VELMOR_QT_FORM);
        EXPECT_EQ(box.pos, 77u);
        EXPECT_EQ(box.offset_in_parent, 8u);
        EXPECT_EQ(box.sentinel, &isom_box_sentinel);
        // A sample entry gets its writer from its track's handler; this 'stsd' is in none.
        EXPECT_EQ(box.write != nullptr, !c.under_stsd) << c.what;
        // For 'mvhd' under 'moov', version goes from 3 to 0 and flags from 5 to 0. The same type
        // under 'stsd' is a sample entry and keeps 3 and 5, as does the plain 'moov' box.
        EXPECT_EQ(box.version, c.zeroed ? 0 : 3) << c.what;
        EXPECT_EQ(box.flags, c.zeroed ? 0u : 5u) << c.what;
    }
}

// Lists the precedences from head to tail. An entry without data shows as 0, which looks the same
// as a box of precedence 0.
std::vector<uint64_t> child_precedences(const isom_box_t *parent)
{
    std::vector<uint64_t> order;
    for (velmor_entry_t *e = parent->children.head; e; e = e->next)
        order.push_back(e->data ? ((isom_box_t *)e->data)->precedence : 0);
    return order;
}

TEST(BoxAttach, PrecedenceOrder)
{
    // Children are sorted by falling precedence unless the file is being read, where they keep the
    // order of arrival; the read flag wins even when the write flag is set too. A sentinel in
    // place of the file record also leaves them unsorted. Adding 5, 9, 5, 7 one by one to a sorted
    // list gives 5, then 9 5, then 9 5 5, then 9 7 5 5.
    struct {
        const char *what;
        uint32_t mode;
        bool file_sentinel;
        std::vector<uint64_t> attached;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"built in memory", 0, false, {5, 9, 5, 7}, {9, 7, 5, 5}},
        {"written", VELMOR_FILE_WRITE, false, {5, 9, 5, 7}, {9, 7, 5, 5}},
        {"being read", VELMOR_FILE_READ, false, {5, 9, 5, 7}, {5, 9, 5, 7}},
        {"read and written", VELMOR_FILE_READ | VELMOR_FILE_WRITE, false, {1, 2}, {1, 2}},
        {"no file record", 0, true, {5, 9, 5, 7}, {5, 9, 5, 7}},
        {"ascending", 0, false, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {"already in order", 0, false, {4, 3, 2, 1}, {4, 3, 2, 1}},
        {"all equal", 0, false, {3, 3, 3}, {3, 3, 3}},
        {"extremes", 0, false, {0, UINT64_MAX, 1}, {UINT64_MAX, 1, 0}},
    };
    for (const auto &c : cases) {
        tree_fixture tree(c.mode);
        ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(tree.file));
        isom_box_t *parent = new_box(tree.file, VELMOR_4CC('p', 'r', 'n', 't'), 0);
        ASSERT_EQ(isom_box_attach(tree.file, parent), 0);
        // Swapped in after the parent itself is attached and before any child is, so that only the
        // child attachments see a missing file record.
        if (c.file_sentinel)
            parent->file = VELMOR_SENTINEL_PTR(velmor_file_sentinel);
        std::vector<isom_box_t *> boxes;
        for (uint64_t p : c.attached) {
            isom_box_t *child = new_box(parent, VELMOR_4CC('c', 'h', 'l', 'd'), p);
            ASSERT_EQ(isom_box_attach(parent, child), 0);
            boxes.push_back(child);
        }
        EXPECT_EQ(child_precedences(parent), c.expected) << c.what;
        EXPECT_EQ(parent->children.entry_count, c.attached.size());
        // Equal precedences keep attachment order.
        if (c.attached == std::vector<uint64_t>{5, 9, 5, 7} && c.expected[0] == 9) {
            // Positions count from 1. Both boxes have precedence 5, so only their addresses show
            // that the one attached first still comes first.
            EXPECT_EQ(velmor_list_at(&parent->children, 3)->data, boxes[0]);
            EXPECT_EQ(velmor_list_at(&parent->children, 4)->data, boxes[2]);
        }
        // Puts the real file record back before the fixture is destroyed at the end of this
        // iteration.
        parent->file = tree.file;
    }
}

// The backward pass passes over entries that hold nothing or a sentinel.
TEST(BoxAttach, SortPassesEmptyAndSentinelEntries)
{
    tree_fixture tree(0);
    isom_box_t *parent = new_box(tree.file, VELMOR_4CC('p', 'r', 'n', 't'), 0);
    ASSERT_EQ(isom_box_attach(tree.file, parent), 0);
    isom_box_t *high = new_box(parent, VELMOR_4CC('h', 'i', 'g', 'h'), 9);
    ASSERT_EQ(isom_box_attach(parent, high), 0);
    // Entries that a list of boxes may hold besides live boxes; appended by hand.
    ASSERT_EQ(velmor_list_append(&parent->children, VELMOR_SENTINEL_PTR(isom_box_sentinel)), 0);
    ASSERT_EQ(velmor_list_append(&parent->children, nullptr), 0);
    // Attached behind the 9, the sentinel and the empty entry. Its precedence of 1 keeps it after
    // the 9, but it has to move ahead of the other two and so ends at position 2.
    isom_box_t *low = new_box(parent, VELMOR_4CC('l', 'o', 'w', ' '), 1);
    ASSERT_EQ(isom_box_attach(parent, low), 0);

    ASSERT_EQ(parent->children.entry_count, 4u);
    EXPECT_EQ(velmor_list_at(&parent->children, 1)->data, high);
    EXPECT_EQ(velmor_list_at(&parent->children, 2)->data, low);
    // Take the two odd entries out again before the tree goes.
    for (velmor_entry_t *e = parent->children.head; e;) {
        // Read before the removal, because the entry may no longer be used once it is off the
        // list.
        velmor_entry_t *next = e->next;
        if (e->data != high && e->data != low) {
            // Cleared first, so that removing the entry cannot act on the read-only sentinel it
            // pointed to.
            e->data = nullptr;
            velmor_list_remove(&parent->children, e);
        }
        e = next;
    }
    EXPECT_EQ(parent->children.entry_count, 2u);
}

// The full-box table is constant data: threads that look at once all see it whole.
TEST(BoxTypes, FullBoxTableAgreesAcrossThreads)
{
    const isom_type_tag_t probes[] = {
        VELMOR_BOX_TYPE_ISO_SIDX, VELMOR_BOX_TYPE_ISO_MFRO, VELMOR_BOX_TYPE_QT_KEYS,
        VELMOR_BOX_TYPE_QT_ESDS,  VELMOR_BOX_TYPE_ISO_MOOV, VELMOR_BOX_TYPE_QT_META,
        VELMOR_BOX_TYPE_ISO_TRUN, VELMOR_BOX_TYPE_ISO_CPRT,
    };
    // One answer per probe, in the same order. The boxes built below have no parent, which is why
    // 'cprt' is expected to be 0 here.
    const int expected[] = {1, 1, 1, 1, 0, 0, 1, 0};
    // The threads share only the constant probes; each one fills a vector of its own, so the test
    // adds no data race to the lookups it exercises.
    std::vector<std::vector<int>> results = results_of_threads_at_once(8, [&] {
        std::vector<int> seen;
        for (const isom_type_tag_t &type : probes) {
            isom_box_t box = {};
            box.type = type;
            seen.push_back(isom_type_is_full_box(&box));
        }
        return seen;
    });
    // The 8 added to expected is the number of probes, which only happens to equal the number of
    // threads. A new probe needs a new expected value and a larger bound here.
    for (size_t t = 0; t < results.size(); t++)
        EXPECT_EQ(results[t], std::vector<int>(expected, expected + 8)) << "thread " << t;
}

} // namespace
