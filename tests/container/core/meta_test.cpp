/*
 * Tests how metadata items are written into a movie's 'ilst' and read back, and how
 * sample-description summaries are made and looked up. The setters take the file and append to
 * moov/udta/meta/ilst; velmor_get_metadata_item takes the root and an item number that counts from
 * 1 in the order of setting. Where a test wants an odd payload, it changes the 'data' box in place
 * between the setter and the getter. The last test checks the table that pairs each item type with
 * its kind and setter.
 */
#include "container/core/movie/meta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "container/codecs/description/description.h"
#include "container/codecs/summary.h"
#include "container/core/movie/isom.h"

namespace {

// The first byte, 0xA9, lies outside ASCII, so it is shifted in as an unsigned number over a code
// whose top byte is 0: 0xA9000000 | 0x006E616D = 0xA96E616D.
const uint32_t NAM = 0xA9u << 24 | VELMOR_4CC(0, 'n', 'a', 'm');
const char *const itunes_meaning = "com.apple.iTunes";

// A ROOT with one file being written and its movie, of the iTunes family.
struct itunes_movie : movie_fixture {
    itunes_movie() : movie_fixture({fourcc("M4A "), fourcc("mp42"), fourcc("isom")}) {}
};

// Frees what velmor_get_metadata_item copied.
struct item_copies {
    // Zeroed, so that the destructor frees only null pointers when the getter fails and an ASSERT
    // leaves the block early.
    velmor_metadata_item_t item{};
    ~item_copies()
    {
        free(item.meaning);
        free(item.name);
        // The kind says which pointer of the value is owned. Integers and booleans own nothing, so
        // their bytes must not be taken for a pointer.
        if (item.value_kind == VELMOR_METADATA_KIND_STRING)
            free(item.value.string);
        else if (item.value_kind == VELMOR_METADATA_KIND_BINARY)
            free(item.value.binary.data);
    }
};

// The 'data' box of the n-th item, for writing odd payloads.
isom_data_t *data_of(movie_fixture &m, uint32_t n)
{
    // `n` counts from 1 and must name an item that exists, since the entry is used without a null
    // check. The box returned still belongs to the movie tree.
    velmor_entry_t *entry = velmor_list_at(&m.file->moov->udta->meta->ilst->item_list, n);
    return ((isom_metaitem_t *)entry->data)->data;
}

// Replaces the payload behind the setters' back, so type code and checks stay as the setter left
// them. The old value goes to free, so the new one comes from malloc too.
void set_bytes(isom_data_t *data, const std::vector<uint8_t> &bytes)
{
    free(data->value);
    data->value = (uint8_t *)malloc(bytes.size());
    memcpy(data->value, bytes.data(), bytes.size());
    data->value_length = (uint32_t)bytes.size();
}

velmor_metadata_value_t string_value(const char *text)
{
    velmor_metadata_value_t value{};
    // The field is a plain char pointer, hence the cast. The value only borrows the text, which
    // must outlive the setter call.
    value.string = (char *)text;
    return value;
}

velmor_metadata_value_t integer_value(uint64_t number)
{
    velmor_metadata_value_t value{};
    value.integer = number;
    return value;
}

TEST(Summary, FormsAndRelease)
{
    // 0 and 4 are not among the three types looped over below, and give null instead of a summary.
    EXPECT_EQ(velmor_new_summary(0), nullptr);
    EXPECT_EQ(velmor_new_summary(4), nullptr);
    for (uint32_t type : {VELMOR_SUMMARY_TYPE_VIDEO, VELMOR_SUMMARY_TYPE_AUDIO,
                          VELMOR_SUMMARY_TYPE_HINT}) {
        isom_summary_t *summary = velmor_new_summary(type);
        ASSERT_NE(summary, nullptr);
        EXPECT_EQ(summary->summary_type, type);
        // Data references are numbered from 1, so the default points at the first one; 0 would
        // name none.
        EXPECT_EQ(summary->data_reference_index, 1u);
        EXPECT_EQ(summary->max_au_length, 0u);
        EXPECT_FALSE(isom_type_is_set(&summary->codec_type));
        ASSERT_NE(summary->codec_specific, nullptr);
        EXPECT_EQ(summary->codec_specific->entry_count, 0u);
        // The list is empty but already has its eliminator, so entries can be added to a new
        // summary without further set-up.
        EXPECT_NE(summary->codec_specific->eliminator, nullptr);
        velmor_free_summary(summary);
    }
    // The whole form is zero-filled: the last field of each is reachable and 0.
    auto *video = (isom_video_summary_t *)velmor_new_summary(VELMOR_SUMMARY_TYPE_VIDEO);
    EXPECT_EQ(video->colour.full_range, 0);
    EXPECT_EQ(video->aspect_v, 0u);
    velmor_free_summary(video);
    auto *hint = (isom_hint_summary_t *)velmor_new_summary(VELMOR_SUMMARY_TYPE_HINT);
    EXPECT_EQ(hint->maxpacketsize, 0u);
    velmor_free_summary(hint);
    // Null is accepted, so callers may free the result of a failed velmor_new_summary.
    velmor_free_summary(nullptr);
}

TEST(Summary, OfEntryNeedsEveryPiece)
{
    itunes_movie m;
    isom_trak_t *trak = isom_create_track(m.file);
    isom_minf_t *minf = trak->mdia->minf;
    // A sound track without descriptions, then a text track (neither 'vmhd' nor 'smhd').
    EXPECT_EQ(velmor_summary_of_entry(m.root, 1, 1), nullptr) << "no description";
    // Track and description numbers both count from 1: 0 is refused in either place, as is track
    // 9, which was not created, and a null root.
    EXPECT_EQ(velmor_summary_of_entry(m.root, 0, 1), nullptr);
    EXPECT_EQ(velmor_summary_of_entry(m.root, 1, 0), nullptr);
    EXPECT_EQ(velmor_summary_of_entry(m.root, 9, 1), nullptr);
    EXPECT_EQ(velmor_summary_of_entry(nullptr, 1, 1), nullptr);
    isom_box_remove(minf->smhd);
    isom_hdlr_t *hdlr = trak->mdia->hdlr;
    hdlr->handler_type = fourcc("text");
    EXPECT_EQ(velmor_summary_of_entry(m.root, 1, 1), nullptr);
}

TEST(MetadataItem, KindsMeaningAndName)
{
    itunes_movie m;
    // The four setters below fix the item numbers used further down: 1 is the title, 2 the '----'
    // item, 3 'tmpo' and 4 'cpil'.
    ASSERT_EQ(velmor_set_metadata_string(m.file, NAM, string_value("abc"), nullptr, nullptr), 0);
    ASSERT_EQ(velmor_set_metadata_string(m.file, fourcc("----"), string_value("0 840 0"),
                                         itunes_meaning, "iTunSMPB"),
              0);
    ASSERT_EQ(velmor_set_metadata_integer(m.file, fourcc("tmpo"), integer_value(120), nullptr,
                                          nullptr),
              0);
    velmor_metadata_value_t yes{};
    yes.boolean = 1;
    ASSERT_EQ(velmor_set_metadata_boolean(m.file, fourcc("cpil"), yes, nullptr, nullptr), 0);
    // The stored boolean becomes the byte 2; the last block below expects it to read as 1, so a
    // non-zero byte counts as true and is not passed on as it is.
    set_bytes(data_of(m, 4), {2});
    // The metadata handler was made on the way.
    EXPECT_EQ(m.file->moov->udta->meta->hdlr->handler_type, fourcc("mdir"));

    {
        item_copies c;
        ASSERT_EQ(velmor_get_metadata_item(m.root, 1, &c.item), 0);
        EXPECT_EQ(c.item.type, NAM);
        EXPECT_EQ(c.item.value_kind, VELMOR_METADATA_KIND_STRING);
        EXPECT_STREQ(c.item.value.string, "abc");
        EXPECT_EQ(c.item.meaning, nullptr);
        EXPECT_EQ(c.item.name, nullptr);
    }
    {
        // '----' is not among the kinds: its value is binary.
        item_copies c;
        ASSERT_EQ(velmor_get_metadata_item(m.root, 2, &c.item), 0);
        EXPECT_EQ(c.item.type, fourcc("----"));
        EXPECT_EQ(c.item.value_kind, VELMOR_METADATA_KIND_BINARY);
        EXPECT_STREQ(c.item.meaning, itunes_meaning);
        EXPECT_STREQ(c.item.name, "iTunSMPB");
        // The item was set as a string, and its subtype 1 shows that this is still known in the
        // binary form. The size is 7, the characters of "0 840 0" without a terminator, hence the
        // comparison by length.
        EXPECT_EQ(c.item.value.binary.subtype, 1u);
        ASSERT_EQ(c.item.value.binary.size, 7u);
        EXPECT_EQ(std::string((const char *)c.item.value.binary.data, 7), "0 840 0");
    }
    {
        item_copies c;
        ASSERT_EQ(velmor_get_metadata_item(m.root, 3, &c.item), 0);
        EXPECT_EQ(c.item.value_kind, VELMOR_METADATA_KIND_INTEGER);
        EXPECT_EQ(c.item.value.integer, 120u);
        // 'tmpo' is stored in two bytes, high byte first: 120 becomes 0x00 0x78.
        EXPECT_EQ(data_of(m, 3)->value_length, 2u);
        EXPECT_EQ(data_of(m, 3)->value[1], 0x78);
    }
    {
        item_copies c;
        ASSERT_EQ(velmor_get_metadata_item(m.root, 4, &c.item), 0);
        EXPECT_EQ(c.item.value_kind, VELMOR_METADATA_KIND_BOOLEAN);
        EXPECT_EQ(c.item.value.boolean, 1);
    }
}

TEST(MetadataItem, BadInputAndBadPayloads)
{
    itunes_movie m;
    velmor_metadata_item_t item{};
    // A null result pointer has its own code, -4, apart from the -1 for an item that cannot be
    // found.
    EXPECT_EQ(velmor_get_metadata_item(m.root, 1, nullptr), -4);
    EXPECT_EQ(velmor_get_metadata_item(m.root, 1, &item), -1) << "no list";
    EXPECT_EQ(velmor_get_metadata_item(nullptr, 1, &item), -1);

    // All zero: a valid integer for the setter. It only makes the item whose payload is then
    // replaced by nine bytes.
    velmor_metadata_value_t nine{};
    ASSERT_EQ(velmor_set_metadata_string(m.file, fourcc("----"), string_value("x"),
                                         itunes_meaning, "name"),
              0);
    ASSERT_EQ(velmor_set_metadata_integer(m.file, fourcc("tmpo"), nine, nullptr, nullptr), 0);
    // An integer value is held in 64 bits, so eight bytes are the most that fit; the ninth makes
    // the getter return -3.
    set_bytes(data_of(m, 2), {1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(velmor_set_metadata_string(m.file, NAM, string_value(""), nullptr, nullptr), 0);

    // Three items exist, so 0 lies before the first, 4 just past the last and 100 far past it.
    for (uint32_t n : {0u, 4u, 100u}) {
        EXPECT_EQ(velmor_get_metadata_item(m.root, n, &item), -1) << n;
        EXPECT_EQ(item.meaning, nullptr);
    }
    EXPECT_EQ(velmor_get_metadata_item(m.root, 2, &item), -3) << "integer of nine bytes";
    // A failed call leaves no copies behind, which is why this test can use a plain item without
    // item_copies.
    EXPECT_EQ(item.meaning, nullptr);
    EXPECT_EQ(item.name, nullptr);
    EXPECT_EQ(velmor_get_metadata_item(m.root, 3, &item), -1) << "'data' without bytes";
    // Done last, because item 1 has no 'data' for data_of to return afterwards. Its meaning and
    // name alone do not make it readable.
    isom_box_remove(data_of(m, 1));
    EXPECT_EQ(velmor_get_metadata_item(m.root, 1, &item), -1) << "no 'data' box";
}

TEST(MetadataSetters, TypesWidthsAndSubtypes)
{
    itunes_movie m;
    velmor_entry_list_t *items = nullptr;
    // Gives 0 until 'udta' exists, then keeps a pointer to the list. That pointer is also used
    // directly below, so count() must have run once after the first successful setter.
    auto count = [&] {
        if (!items && VELMOR_IS_EXISTING_BOX(m.file->moov->udta))
            items = &m.file->moov->udta->meta->ilst->item_list;
        return items ? items->entry_count : 0u;
    };

    // Integer types need a width; nothing is made otherwise.
    EXPECT_EQ(velmor_set_metadata_integer(m.file, NAM, integer_value(1), nullptr, nullptr), -1);
    // The refused call must leave no empty boxes: even 'udta' is made only once the type has been
    // accepted.
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(m.file->moov->udta));
    // The genre is cut to its low two bytes: 0x1234567 keeps 0x4567, stored as 0x45 0x67 with type
    // code 0.
    ASSERT_EQ(velmor_set_metadata_integer(m.file, fourcc("gnre"), integer_value(0x1234567), nullptr,
                                          nullptr),
              0);
    isom_data_t *gnre = data_of(m, 1);
    EXPECT_EQ(gnre->type_code, 0);
    ASSERT_EQ(gnre->value_length, 2u);
    EXPECT_EQ(gnre->value[0], 0x45);
    EXPECT_EQ(gnre->value[1], 0x67);
    ASSERT_EQ(velmor_set_metadata_integer(m.file, fourcc("plID"), integer_value(1), nullptr,
                                          nullptr),
              0);
    EXPECT_EQ(data_of(m, 2)->type_code, 21);
    EXPECT_EQ(data_of(m, 2)->value_length, 8u);

    // A long description is stored as 'ldes'.
    std::string long_text(256, 'd');
    ASSERT_EQ(velmor_set_metadata_string(m.file, fourcc("desc"), string_value(long_text.c_str()),
                                         nullptr, nullptr),
              0);
    // Besides checking the number, this call sets `items`, which the next line reads; a wrong
    // count stops the test before that.
    ASSERT_EQ(count(), 3u);
    EXPECT_EQ(((isom_box_t *)items->tail->data)->type.fourcc, fourcc("ldes"));

    // A freeform item needs a meaning.
    EXPECT_EQ(velmor_set_metadata_string(m.file, fourcc("----"), string_value("v"), "", "n"), -1);
    EXPECT_EQ(count(), 3u);

    uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    // `stored_subtype` is compared only where `result` is 0; in the refused cases it is a filler.
    // A result of -4 means that the subtype does not suit the type or the size.
    struct {
        const char *what;
        uint32_t type;
        uint32_t subtype;
        uint32_t size;
        int result;
        uint32_t stored_subtype;
    } binary_cases[] = {
        {"cover JPEG", fourcc("covr"), 13, 4, 0, 13},
        {"cover of another subtype", fourcc("covr"), 1, 4, -4, 0},
        {"track number subtype forced to 0", fourcc("trkn"), 21, 5, 0, 0},
        {"subtype 21 of five bytes", fourcc("xxxx"), 21, 5, -4, 0},
        {"subtype 21 of eight bytes", fourcc("xxxx"), 21, 8, 0, 21},
        {"subtype 8 needs 16 bytes", fourcc("xxxx"), 8, 15, -4, 0},
        {"subtype 16 needs 4 bytes", fourcc("xxxx"), 16, 4, 0, 16},
        {"subtype 17 of six bytes", fourcc("xxxx"), 17, 6, -4, 0},
        {"subtype 24 needs one byte", fourcc("xxxx"), 24, 2, -4, 0},
    };
    for (const auto &c : binary_cases) {
        uint32_t before = count();
        velmor_metadata_value_t value{};
        value.binary = {c.subtype, c.size, bytes};
        EXPECT_EQ(velmor_set_metadata_binary(m.file, c.type, value, nullptr, nullptr), c.result)
            << c.what;
        // A refused value must add nothing; an accepted one adds exactly one item.
        EXPECT_EQ(count(), before + (c.result == 0 ? 1u : 0u)) << c.what;
        if (c.result == 0) {
            item_copies got;
            // New items go to the end, so the count after the setter is also the new item's
            // number.
            ASSERT_EQ(velmor_get_metadata_item(m.root, count(), &got.item), 0) << c.what;
            EXPECT_EQ(got.item.type, c.type);
            EXPECT_EQ(got.item.value_kind, VELMOR_METADATA_KIND_BINARY) << c.what;
            EXPECT_EQ(got.item.value.binary.subtype, c.stored_subtype) << c.what;
            ASSERT_EQ(got.item.value.binary.size, c.size) << c.what;
            EXPECT_EQ(memcmp(got.item.value.binary.data, bytes, c.size), 0) << c.what;
            // The getter hands out a copy, not the caller's array; otherwise item_copies would
            // free memory on the stack.
            EXPECT_NE(got.item.value.binary.data, bytes);
        }
    }
}

TEST(MetadataSetters, TableNamesEachKindOnce)
{
    size_t kinds[5] = {};
    for (const velmor_metadata_type_t &t : velmor_metadata_types) {
        // Must stop the test, because the kind is used as an index into `kinds` on the next line.
        ASSERT_LT(t.kind, 5u);
        kinds[t.kind]++;
        // Kinds other than string, integer and boolean must all use the binary setter.
        velmor_metadata_setter_t expected = t.kind == VELMOR_METADATA_KIND_STRING
                                                ? velmor_set_metadata_string
                                            : t.kind == VELMOR_METADATA_KIND_INTEGER
                                                ? velmor_set_metadata_integer
                                            : t.kind == VELMOR_METADATA_KIND_BOOLEAN
                                                ? velmor_set_metadata_boolean
                                                : velmor_set_metadata_binary;
        EXPECT_EQ(t.setter, expected);
        // Compares each entry with every other one by address, so an entry is not compared with
        // itself. A type listed twice would leave two possible kinds for one item.
        for (const velmor_metadata_type_t &u : velmor_metadata_types)
            if (&u != &t) {
                EXPECT_NE(u.type, t.type);
            }
    }
    // Adding or removing a table entry means changing the count of its kind here; the four add up
    // to 51.
    EXPECT_EQ(kinds[VELMOR_METADATA_KIND_STRING], 30u);
    EXPECT_EQ(kinds[VELMOR_METADATA_KIND_INTEGER], 14u);
    EXPECT_EQ(kinds[VELMOR_METADATA_KIND_BOOLEAN], 4u);
    EXPECT_EQ(kinds[VELMOR_METADATA_KIND_BINARY], 3u);
}

} // namespace
