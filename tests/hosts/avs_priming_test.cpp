// The encoder-priming lookup of the ISO-media audio clip: the "iTunSMPB" item rules and the
// first media time of an edit list.
#include "hosts/avisynth/avs_priming.cpp" // the plugin keeps these internal

#include <gtest/gtest.h>

#include <string>
#include "container/core/file.h"
#include "container/core/new/box_new.h"

namespace {

// Twelve hexadecimal fields as iTunes writes them: a leading space, 8 digits each, the fourth
// (the sample count) 16 digits.
std::string smpb(uint32_t delay, int fields = 12)
{
    std::string text;
    // The longest field takes 17 characters, a space and 16 digits, so 32 bytes leave room for the
    // terminator.
    char word[32];
    for (int i = 0; i < fields; i++) {
        // Index 3 adds 17 characters and every other index adds 9, so twelve fields give 11 * 9 +
        // 17 = 116 and eleven give 107. The delay goes in at index 1, as the second field.
        if (i == 3)
            snprintf(word, sizeof word, " %016llX", 0x1F400ull);
        else
            snprintf(word, sizeof word, " %08X", i == 1 ? delay : i == 2 ? 0x1C0u : 0u);
        text += word;
    }
    return text;
}

TEST(AvsPriming, EncoderDelayFromTwelveFieldsOfAtLeast116Characters)
{
    uint32_t delay = 0;
    std::string full = smpb(0x840);
    // The length checks below rest on this exact size: 116 is accepted and 115 refused.
    ASSERT_EQ(full.size(), 116u);
    EXPECT_TRUE(itunsmpb_encoder_delay(full.c_str(), full.size(), &delay));
    // The fields are hexadecimal: 0x840 is 8 * 256 + 4 * 16 = 2112.
    EXPECT_EQ(delay, 2112u);

    // 107 characters plus nine spaces make 116, so the text passes the length rule and must be
    // refused for its missing twelfth field.
    std::string eleven = smpb(0x840, 11) + "         "; // long enough, a field short
    ASSERT_GE(eleven.size(), 116u);
    EXPECT_FALSE(itunsmpb_encoder_delay(eleven.c_str(), eleven.size(), &delay));
    // The same text told to be one character shorter: the last field loses a digit and the length
    // rule refuses it.
    EXPECT_FALSE(itunsmpb_encoder_delay(full.c_str(), 115, &delay));
    EXPECT_FALSE(itunsmpb_encoder_delay(nullptr, 0, &delay));

    // Raw bytes need no terminator, and bytes past the length are not read.
    std::string raw = full + "zzzz";
    // Cleared because the first call already left 2112 here, which would hide a call that returns
    // true without writing the delay.
    delay = 0;
    EXPECT_TRUE(itunsmpb_encoder_delay(raw.data(), full.size(), &delay));
    EXPECT_EQ(delay, 2112u);
}

TEST(AvsPriming, ItemQualifiesByTypeKindAndPrefixesOfMeaningAndName)
{
    // Writable arrays rather than literals, because the table's meaning and name are plain char
    // pointers, to which C++ does not convert a literal.
    char full_meaning[] = "com.apple.iTunes", empty[] = "", itun[] = "iTun", smpb_name[] = "iTunSMPB",
         longer[] = "iTunSMPBX", other[] = "org.example", norm[] = "iTunNORM";
    // The prefix rule runs one way: the item's own text may be a shortened form of the expected
    // one, so "iTun" qualifies, but "iTunSMPBX" runs past it and does not. The refused rows spoil
    // one property at a time, so a failure points at the rule that broke.
    struct {
        uint32_t type;
        uint32_t kind;
        char *meaning;
        char *name;
        bool qualifies;
    } cases[] = {
        {0x2D2D2D2D, VELMOR_METADATA_KIND_STRING, full_meaning, smpb_name, true},
        {0x2D2D2D2D, VELMOR_METADATA_KIND_BINARY, full_meaning, smpb_name, true},
        {0x2D2D2D2D, VELMOR_METADATA_KIND_STRING, empty, itun, true}, // prefixes match
        {0x2D2D2D2D, VELMOR_METADATA_KIND_STRING, full_meaning, longer, false},
        {0x2D2D2D2D, VELMOR_METADATA_KIND_STRING, other, smpb_name, false},
        {0x2D2D2D2D, VELMOR_METADATA_KIND_STRING, full_meaning, norm, false},
        {0x2D2D2D2D, VELMOR_METADATA_KIND_INTEGER, full_meaning, smpb_name, false},
        {0x2D2D2D2D, VELMOR_METADATA_KIND_STRING, nullptr, smpb_name, false},
        {0x2D2D2D2D, VELMOR_METADATA_KIND_STRING, full_meaning, nullptr, false},
        {0xA96E616D, VELMOR_METADATA_KIND_STRING, full_meaning, smpb_name, false}, // '©nam'
    };
    for (const auto &c : cases) {
        velmor_metadata_item_t item = {};
        item.type = c.type;
        item.value_kind = c.kind;
        item.meaning = c.meaning;
        item.name = c.name;
        // Meaning and name are null in some rows, and streaming a null char pointer is undefined,
        // hence the substitute text.
        EXPECT_EQ(itunsmpb_item_qualifies(&item), c.qualifies)
            << (c.meaning ? c.meaning : "(null)") << " / " << (c.name ? c.name : "(null)");
    }
}

TEST(AvsPriming, FirstMediaTimeOfAnEditList)
{
    // The middle number of an entry is its media time, and -1 marks an empty edit, which is passed
    // over. A zero-length first edit gives 0: neither its own 2112 nor the 1024 of the next entry
    // is taken.
    struct {
        std::vector<isom_elst_entry_t> edits;
        int64_t expected;
    } cases[] = {
        {{{1000, -1, 0x10000}, {5000, 1024, 0x10000}}, 1024}, // an empty edit first
        {{{0, 2112, 0x10000}, {5000, 1024, 0x10000}}, 0},     // a zero-length first edit
        {{{1000, -1, 0x10000}, {1000, -1, 0x10000}}, 0},      // only empty edits
        {{{5000, 0, 0x10000}}, 0},
        {{}, 0},
    };
    for (auto &c : cases) {
        velmor_entry_list_t list = {};
        // The list gets pointers into the case's own vector, which therefore has to stay unchanged
        // until the list is cleared.
        for (auto &e : c.edits)
            ASSERT_EQ(velmor_list_append(&list, &e), 0);
        EXPECT_EQ(first_media_time_of_edits(&list), c.expected);
        velmor_list_clear(&list); // no eliminator: the entries stay ours
    }
    EXPECT_EQ(first_media_time_of_edits(nullptr), 0);

    // Without a ROOT there is no track box to look at, and no timeline either.
    velmor_entry_list_t timeline_edits = {};
    EXPECT_EQ(get_first_media_time(nullptr, 1, &timeline_edits), 0);
    // With no ROOT the lookup must return before it writes, since the delay pointer is null as
    // well.
    EXPECT_FALSE(find_itunsmpb_delay(nullptr, nullptr));
}

} // namespace

namespace {

// The parameter is a reference to an array of five, so a code that is not four characters plus the
// terminator fails to compile; "M4A " needs its trailing space.
constexpr uint32_t fourcc(const char (&code)[5])
{
    return VELMOR_4CC(code[0], code[1], code[2], code[3]);
}

// A ROOT with one file being written and its movie, as the container tests build one.
struct movie_fixture {
    // Member initialisers run before the constructor body, so the ROOT exists by the time the file
    // is added to it.
    velmor_root_t *root = velmor_create_root();
    velmor_file_t *file = nullptr;

    movie_fixture()
    {
        uint32_t brands[] = {fourcc("M4A "), fourcc("mp42"), fourcc("isom")};
        velmor_file_param_t param{};
        param.mode = VELMOR_FILE_WRITE | VELMOR_FILE_BOXES | VELMOR_FILE_INITIAL_MOVIE;
        param.seek = velmor_file_seek; // never called: nothing is written
        param.major_brand = brands[0];
        param.brands = brands;
        param.brand_count = 3;
        // A constructor cannot use ASSERT macros, which return from the function, so the result is
        // kept for the tests to check.
        file = velmor_add_file_to_root(root, &param);
    }
    ~movie_fixture() { isom_box_remove(root); }
};

// The value borrows the text without copying it, so the string must outlive the call that receives
// it.
velmor_metadata_value_t string_value(const char *text)
{
    velmor_metadata_value_t value{};
    value.string = const_cast<char *>(text);
    return value;
}

// Items are added one at a time with a lookup in between, so that each refusal has a known cause
// before the good item is stored.
TEST(AvsPriming, FirstQualifyingItemOfTheMovieGivesTheDelay)
{
    movie_fixture m;
    ASSERT_NE(m.file, nullptr);
    uint32_t delay = 0;
    EXPECT_FALSE(find_itunsmpb_delay(m.root, &delay)) << "no metadata list yet";

    const char *meaning = "com.apple.iTunes";
    // At 107 + 10 = 117 characters this is long enough but a field short. Its delay differs from
    // the good one, so reading it by mistake would show as 273 instead of 2112.
    std::string short_value = smpb(0x111, 11) + "          ";
    std::string good = smpb(0x840);
    ASSERT_EQ(velmor_set_metadata_string(m.file, 0xA96E616D, string_value("title"), nullptr, nullptr), 0);
    // The value is well formed, so the name alone must keep this item from giving a delay.
    ASSERT_EQ(velmor_set_metadata_string(m.file, fourcc("----"), string_value(good.c_str()),
                                         meaning, "iTunNORM"),
              0);
    ASSERT_EQ(velmor_set_metadata_string(m.file, fourcc("----"), string_value(short_value.c_str()),
                                         meaning, "iTunSMPB"),
              0);
    EXPECT_FALSE(find_itunsmpb_delay(m.root, &delay)) << "eleven fields are not enough";
    ASSERT_EQ(velmor_set_metadata_string(m.file, fourcc("----"), string_value(good.c_str()),
                                         meaning, "iTunSMPB"),
              0);
    ASSERT_TRUE(find_itunsmpb_delay(m.root, &delay));
    EXPECT_EQ(delay, 2112u);
}

// The media times differ, 1024 in the track box and 2048 in the timeline, so the result tells
// which list was used.
TEST(AvsPriming, EditListOfTheTrackBoxOrElseOfTheTimeline)
{
    movie_fixture m;
    isom_trak_t *trak = isom_create_track(m.file);
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(trak));
    uint32_t track_ID = trak->tkhd->track_ID;
    EXPECT_EQ(get_first_media_time(m.root, track_ID, nullptr), 0) << "no edit list";

    isom_elst_t *elst = isom_new_elst(isom_new_edts(trak));
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(elst));
    for (isom_elst_entry_t e : {isom_elst_entry_t{1000, -1, 0x10000},
                                isom_elst_entry_t{9000, 1024, 0x10000}}) {
        // The loop variable ends with each pass, so the list needs a block that outlives it. The
        // test hands the block over and does not free it.
        auto *entry = static_cast<isom_elst_entry_t *>(malloc(sizeof e));
        *entry = e;
        ASSERT_EQ(velmor_list_append(elst->list, entry), 0);
    }
    EXPECT_EQ(get_first_media_time(m.root, track_ID, nullptr), 1024);

    // A track the file has no box for (its tree cleared) takes the timeline's list.
    isom_elst_entry_t edit = {500, 2048, 0x10000};
    velmor_entry_list_t timeline_edits = {};
    ASSERT_EQ(velmor_list_append(&timeline_edits, &edit), 0);
    // The file has one track, so its ID plus 7 matches no track box and the lookup falls back to
    // the timeline's list.
    EXPECT_EQ(get_first_media_time(m.root, track_ID + 7, &timeline_edits), 2048);
    EXPECT_EQ(get_first_media_time(m.root, track_ID + 7, nullptr), 0);
    // The entry is a local variable, so the list is emptied while that variable still exists.
    velmor_list_clear(&timeline_edits);
}

} // namespace
