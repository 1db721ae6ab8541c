/*
 * Checks how an input file gets from a path to a box tree, and how a file's brand list turns into
 * its compatibility flags. Opening fills a parameter record with a handle, callbacks and limits;
 * adding that record to a ROOT yields a file with its own byte stream. The records stay with the
 * caller, who closes them before the ROOT is removed, and both fixtures tie that teardown to
 * scope. The brand tests skip the input altogether and run on a zeroed record, then compare the
 * flags that setting or deriving brands leaves on the file.
 */
#include "container/core/file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/core/movie/brands.h"
#include "container/core/movie/isom.h"
#include "container/core/new/box_new.h"
#include "support/media.h"

namespace {

// The array bound of 5 admits four characters plus the terminating NUL, so a brand shorter than
// four must be padded with spaces: brand("qt") does not compile, brand("qt  ") does.
constexpr uint32_t brand(const char (&code)[5])
{
    return VELMOR_4CC(code[0], code[1], code[2], code[3]);
}

// One complete 'ftyp' box: a big-endian size of 0x10 = 16, the type, the major brand 'isom' and
// minor version 1. Its 16 bytes leave no room for compatible brands. The reads in the tests below
// depend on this layout.
const std::vector<unsigned char> sample_bytes = {0x00, 0x00, 0x00, 0x10, 'f', 't', 'y', 'p',
                                                 'i',  's',  'o',  'm',  0,   0,   0,   1};

std::string write_sample(const std::string &dir, const std::string &name)
{
    std::string path = dir + "/" + name;
    velmo_test::write_file(path, sample_bytes.data(), sample_bytes.size());
    return path;
}

// A ROOT with one file added from an opened parameter record; released in order: the
// parameter record is closed first, then the ROOT is removed.
struct opened_root {
    velmor_file_param_t param{};
    velmor_root_t *root = nullptr;
    velmor_file_t *file = nullptr;

    // Uses EXPECT because a fatal assertion cannot return from a constructor. A failed open
    // therefore still runs on to the add, and each test has to check file before using it.
    explicit opened_root(const std::string &path, uint32_t extra_mode = 0)
    {
        EXPECT_EQ(velmor_open_input_file(path.c_str(), &param), 0);
        // Must come after the open, which writes mode itself, and before the add, which works from
        // the finished record.
        param.mode |= extra_mode;
        root = velmor_create_root();
        file = velmor_add_file_to_root(root, &param);
    }
    ~opened_root()
    {
        velmor_close_input_file(&param);
        isom_box_remove(root);
    }
};

TEST(OpenInputFile, NonAsciiPathReadsThroughTheFileStream)
{
    std::string dir = velmo_test::make_scratch_dir("file_open");
    // The escapes spell UTF-8 bytes for an accented letter and three katakana. A hex escape runs
    // on as long as hex digits follow; 'o', the space and '.' are not hex digits, so each sequence
    // ends where intended.
    std::string path = write_sample(dir, "vid\xC3\xA9o \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.mp4");
    opened_root opened(path);
    ASSERT_NE(opened.file, nullptr);

    const velmor_file_param_t &p = opened.param;
    EXPECT_EQ(p.mode, (uint32_t)VELMOR_FILE_READ);
    EXPECT_NE(p.handle, nullptr);
    EXPECT_EQ(p.read, velmor_file_read);
    EXPECT_EQ(p.write, velmor_file_write);
    EXPECT_EQ(p.seek, velmor_file_seek);
    // 0x400000 is 4 MiB. The same figure comes back below as the maximum buffer size of the byte
    // stream, so the limit has travelled from the record into the file.
    EXPECT_EQ(p.read_size_limit, 0x400000u);
    EXPECT_EQ(p.chunk_size_limit, 0x400000u);
    EXPECT_DOUBLE_EQ(p.chunk_duration_limit, 0.5);
    EXPECT_DOUBLE_EQ(p.interleave_tolerance, 2.0);
    EXPECT_EQ(p.brands, nullptr);

    velmor_file_t *file = opened.file;
    EXPECT_EQ(opened.root->file, file);
    // A file box names itself as its file, just as a ROOT names itself as its root, so code
    // holding any box can follow these links without a special case for the top levels.
    EXPECT_EQ(file->file, file);
    EXPECT_EQ(file->root, opened.root);
    EXPECT_EQ(file->mode, (uint32_t)VELMOR_FILE_READ);
    EXPECT_EQ(file->bs->unseekable, 0);
    EXPECT_EQ(file->bs->buffer.max_size, 0x400000u);
    EXPECT_DOUBLE_EQ(file->interleave_tolerance, 2.0);
    // Bytes 00 00 00 10 read big-endian give 16, and the next four give the type, which leaves the
    // position at 8.
    EXPECT_EQ(velmor_bs_read_be32(file->bs), 16u);
    EXPECT_EQ(velmor_bs_read_be32(file->bs), brand("ftyp"));
    // The position is already 8 here, so a result of 8 shows that a last argument of 0 counts from
    // the start; counted from the current position it would be 16.
    EXPECT_EQ(velmor_bs_seek(file->bs, 8, 0), 8);
    EXPECT_EQ(velmor_bs_read_be32(file->bs), brand("isom"));
    EXPECT_EQ(file->bs->error, 0);
}

TEST(OpenInputFile, HyphenAloneIsStandardInputAndStaysOpen)
{
    std::string dir = velmo_test::make_scratch_dir("file_stdin");
    std::string path = write_sample(dir, "in.mp4");
    // Redirects standard input for the whole process, not just this test, so the hyphen has known
    // bytes to read.
    ASSERT_NE(freopen(path.c_str(), "rb", stdin), nullptr);
    {
        // The inner scope makes the fixture's destructor run before standard input is examined
        // again, so both the explicit close and the destructor's close are covered by that check.
        opened_root opened("-");
        ASSERT_NE(opened.file, nullptr);
        // A null seek callback is how the record says that the input cannot be repositioned; the
        // byte stream turns it into unseekable = 1.
        EXPECT_EQ(opened.param.seek, nullptr);
        EXPECT_EQ(opened.file->bs->unseekable, 1);
        EXPECT_EQ(velmor_bs_read_u8(opened.file->bs), 0);
        EXPECT_EQ(velmor_close_input_file(&opened.param), 0);
    }
    // Standard input was not closed: it can still be read and repositioned.
    rewind(stdin);
    // The first sample byte is 0, while fgetc returns a negative EOF on failure, so the two cannot
    // be confused.
    EXPECT_EQ(fgetc(stdin), 0x00);
    EXPECT_FALSE(ferror(stdin));
}

TEST(OpenInputFile, NameStartingWithHyphenIsAFile)
{
    std::string dir = velmo_test::make_scratch_dir("file_hyphen");
    // The hyphen has to be the first character of the path itself. A path joined with the
    // directory would not begin with it, hence the change of directory below.
    write_sample(dir, "-x");
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    velmor_file_param_t param{};
    // The result is kept rather than asserted at once: a failing ASSERT leaves the test, and the
    // process would stay in the scratch directory for later tests.
    int result = velmor_open_input_file("-x", &param);
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_EQ(result, 0);
    // A seek callback shows that the name was opened as a file; the lone hyphen leaves this null.
    EXPECT_EQ(param.seek, velmor_file_seek);
    EXPECT_EQ(velmor_close_input_file(&param), 0);
}

TEST(OpenInputFile, BadArgumentsAndMissingFiles)
{
    velmor_file_param_t param;
    // A non-zero fill makes every stray write visible, including one that merely clears a field.
    memset(&param, 0xAB, sizeof(param));
    const velmor_file_param_t before = param;
    // Missing arguments give -4, while a path that cannot be opened gives -1, so callers can tell
    // the two apart.
    EXPECT_EQ(velmor_open_input_file(nullptr, &param), -4);
    EXPECT_EQ(velmor_open_input_file("x", nullptr), -4);
    std::string dir = velmo_test::make_scratch_dir("file_missing");
    EXPECT_EQ(velmor_open_input_file((dir + "/absent.mp4").c_str(), &param), -1);
    EXPECT_EQ(memcmp(&param, &before, sizeof(param)), 0) << "a failed open leaves the record";
}

TEST(CloseInputFile, NullTwiceAndCallbacksKept)
{
    EXPECT_EQ(velmor_close_input_file(nullptr), -1);
    std::string dir = velmo_test::make_scratch_dir("file_close");
    velmor_file_param_t param{};
    ASSERT_EQ(velmor_open_input_file(write_sample(dir, "a.mp4").c_str(), &param), 0);
    EXPECT_EQ(velmor_close_input_file(&param), 0);
    // Closing clears the handle but leaves the callbacks. The null handle is what marks the record
    // as closed, and a second close returns 0, which lets opened_root close a record that a test
    // has already closed.
    EXPECT_EQ(param.handle, nullptr);
    EXPECT_EQ(param.read, velmor_file_read);
    EXPECT_EQ(velmor_close_input_file(&param), 0);
}

TEST(AddFileToRoot, FirstFileStaysTheRootsFileAndAllIsReleased)
{
    std::string dir = velmo_test::make_scratch_dir("file_add");
    std::string path = write_sample(dir, "a.mp4");
    velmor_file_param_t first{}, second{};
    ASSERT_EQ(velmor_open_input_file(path.c_str(), &first), 0);
    // The same path is opened twice, giving two records that are closed separately.
    ASSERT_EQ(velmor_open_input_file(path.c_str(), &second), 0);
    velmor_root_t *root = velmor_create_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->root, root);
    EXPECT_FALSE(root->manager & VELMOR_SENTINEL_BOX);
    // An absent child has to be tested with VELMOR_IS_EXISTING_BOX, since a field may refer to a
    // sentinel box instead of being null.
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(root->file));

    EXPECT_EQ(velmor_add_file_to_root(nullptr, &first), nullptr);
    EXPECT_EQ(velmor_add_file_to_root(root, nullptr), nullptr);
    // A sentinel ROOT is refused just like a null one.
    EXPECT_EQ(velmor_add_file_to_root(VELMOR_SENTINEL_PTR(velmor_root_sentinel), &first), nullptr);

    velmor_file_t *a = velmor_add_file_to_root(root, &first);
    velmor_file_t *b = velmor_add_file_to_root(root, &second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The first file added keeps this field; later files are reached through file_list. Both files
    // are also counted among the ROOT's children.
    EXPECT_EQ(root->file, a);
    EXPECT_EQ(root->file_list.entry_count, 2u);
    EXPECT_EQ(root->children.entry_count, 2u);
    // Files are given boxes; removing the ROOT releases them with the byte streams. The
    // parameter records are closed first, as their owner does.
    isom_create_movie(a);
    EXPECT_EQ(velmor_close_input_file(&first), 0);
    EXPECT_EQ(velmor_close_input_file(&second), 0);
    isom_box_remove(root);
}

TEST(AddFileToRoot, WriteModePreparesBoxesOrLeavesTheRootAsItWas)
{
    std::string dir = velmo_test::make_scratch_dir("file_write");
    std::string path = write_sample(dir, "w.mp4");
    const uint32_t boxes = VELMOR_FILE_WRITE | VELMOR_FILE_BOXES;
    uint32_t brands[] = {brand("isom"), brand("iso6")};

    velmor_file_param_t param{};
    // Opened for reading to obtain a handle and callbacks; the mode is then replaced as a whole,
    // so the read flag does not remain.
    ASSERT_EQ(velmor_open_input_file(path.c_str(), &param), 0);
    velmor_root_t *root = velmor_create_root();
    param.mode = boxes | VELMOR_FILE_INITIAL_MOVIE | VELMOR_FILE_FRAGMENTED;
    param.major_brand = brand("iso6");
    param.brands = brands;
    param.brand_count = 2;
    param.chunk_duration_limit = 1.5; // twice that exceeds the tolerance
    velmor_file_t *file = velmor_add_file_to_root(root, &param);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(file->ftyp));
    EXPECT_TRUE(VELMOR_IS_EXISTING_BOX(file->moov));
    // The initial-movie flag makes the file its own initializer.
    EXPECT_EQ(file->initializer, file);
    ASSERT_NE(file->fragment, nullptr);
    // Before the first segment this holds UINT64_MAX, not 0, so it must not be used as an offset
    // yet.
    EXPECT_EQ(file->fragment->segment_start, UINT64_MAX);
    EXPECT_NE(file->fragment->pool, nullptr);
    EXPECT_EQ(file->max_isom_version, 6);
    // The open left a tolerance of 2.0. Twice the chunk duration is 2 * 1.5 = 3.0, which is larger
    // and replaces it.
    EXPECT_DOUBLE_EQ(file->interleave_tolerance, 3.0);
    // The file holds its own copy of the list, so the caller's array need not outlive the call.
    ASSERT_NE(file->brands, param.brands);
    EXPECT_EQ(file->brand_count, 2u);

    // In the first two rows the seek callback is taken away. The last row keeps it and fails on
    // its brands: 'dash' marks a media segment, and 'isom' counts as version 1, below 5.
    struct {
        const char *what;
        uint32_t mode;
        bool seekable;
        uint32_t major;
    } failing[] = {
        {"unfragmented output needs seeking", boxes, false, brand("isom")},
        {"a segment index needs seeking",
         boxes | VELMOR_FILE_FRAGMENTED | VELMOR_FILE_SEGMENT_INDEX, false, brand("isom")},
        {"a media segment below ISO version 5", boxes, true, brand("dash")},
    };
    uint32_t segment_brands[] = {brand("dash"), brand("isom")};
    for (const auto &c : failing) {
        // A shallow copy that shares the handle with param, so only param is closed at the end;
        // closing p as well would release the same handle twice.
        velmor_file_param_t p = param;
        p.mode = c.mode;
        p.major_brand = c.major;
        p.brands = segment_brands;
        if (!c.seekable)
            p.seek = nullptr;
        // A refused add has to undo whatever it built: the counts stay at 1 and the ROOT still
        // points to the earlier file.
        EXPECT_EQ(velmor_add_file_to_root(root, &p), nullptr) << c.what;
        EXPECT_EQ(root->children.entry_count, 1u) << c.what;
        EXPECT_EQ(root->file_list.entry_count, 1u) << c.what;
        EXPECT_EQ(root->file, file) << c.what;
    }
    EXPECT_EQ(velmor_close_input_file(&param), 0);
    isom_box_remove(root);
}

// A read-mode file of a ROOT with no input, for the brand tests.
struct brand_fixture {
    // Zeroed, so there is no handle or callback and nothing to close; the destructor only removes
    // the ROOT.
    velmor_file_param_t param{};
    velmor_root_t *root = velmor_create_root();
    velmor_file_t *file = nullptr;

    explicit brand_fixture(uint32_t mode)
    {
        param.mode = mode;
        file = velmor_add_file_to_root(root, &param);
    }
    ~brand_fixture() { isom_box_remove(root); }
};

TEST(BrandFlags, TableOfBrandSets)
{
    // All members are uint8_t, so there is no padding and memcmp can compare whole records. The
    // order must match the initializer of got below. With no ISO version brand listed, max_iso is
    // 0 and min_iso is 255.
    struct flags {
        uint8_t qt, iso, avc, mp41, mp42, itunes, gpp, max_iso, min_iso, t32, segment;
    };
    // The major brand counts along with the list: '3gp6' and '3gp4' under major '3gs9' give
    // release 9. For versions, 'isom' is 1 and 'iso2' is 2, hence max 2 and min 1 in the first
    // row.
    struct {
        const char *what;
        std::vector<uint32_t> compatible;
        uint32_t major;
        flags expected;
    } cases[] = {
        {"isom iso2 avc1", {brand("isom"), brand("iso2"), brand("avc1")}, brand("isom"),
         {0, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0}},
        {"qt with M4A", {brand("qt  "), brand("M4A ")}, brand("M4A "),
         {1, 1, 0, 0, 0, 1, 0, 0, 255, 1, 0}},
        {"qt alone", {brand("qt  ")}, brand("qt  "), {1, 0, 0, 0, 0, 0, 0, 0, 255, 1, 0}},
        {"mp41", {brand("mp41")}, brand("mp41"), {0, 1, 0, 1, 0, 0, 0, 0, 255, 0, 0}},
        {"qt with mp42", {brand("qt  "), brand("mp42")}, brand("qt  "),
         {1, 1, 0, 0, 1, 0, 0, 0, 255, 1, 0}},
        {"qt with 3gp releases", {brand("qt  "), brand("3gp6"), brand("3gp4")}, brand("3gs9"),
         {1, 1, 0, 0, 0, 0, 9, 0, 255, 1, 0}},
        {"3gh9 is a media segment", {brand("3gh9")}, brand("3gp5"),
         {0, 1, 0, 0, 0, 0, 9, 0, 255, 0, 1}},
        {"iso7 and iso5", {brand("iso7"), brand("iso5")}, brand("iso7"),
         {0, 1, 1, 0, 0, 0, 0, 7, 5, 0, 0}},
        {"dash with iso6", {brand("dash"), brand("iso6")}, brand("msdh"),
         {0, 1, 1, 0, 0, 0, 0, 6, 6, 0, 1}},
        {"unknown brand", {brand("abcd")}, brand("wxyz"), {0, 1, 0, 0, 0, 0, 0, 0, 255, 0, 0}},
    };
    for (const auto &c : cases) {
        // A new file for each row, so no flag can carry over from the row before.
        brand_fixture f(VELMOR_FILE_READ | VELMOR_FILE_INITIAL_MOVIE);
        ASSERT_EQ(velmor_set_file_brands(f.file, c.major, 0, c.compatible.data(),
                                         (uint32_t)c.compatible.size()),
                  0)
            << c.what;
        const velmor_file_t *x = f.file;
        flags got = {x->qt_compatible,  x->iso_compatible,   x->avc_extensions,
                     x->mp4_v1_brand,   x->mp4_v2_brand,     x->itunes_brand,
                     x->max_3gpp_release, x->max_isom_version, x->min_isom_version,
                     x->times_32bit_only, x->media_segment};
        EXPECT_EQ(memcmp(&got, &c.expected, sizeof(flags)), 0) << c.what;
    }
}

TEST(BrandFlags, WithoutBrandBoxTheMovieDecides)
{
    brand_fixture f(VELMOR_FILE_READ);
    isom_moov_t *moov = isom_new_moov(f.file);
    // With neither 'ftyp' nor 'styp', a bare 'moov' is taken as QuickTime. Adding 'iods' to it
    // below switches the result to MP4 version 1.
    EXPECT_EQ(isom_derive_brand_flags(f.file), 0);
    EXPECT_EQ(f.file->qt_compatible, 1);
    EXPECT_EQ(f.file->times_32bit_only, 1);
    EXPECT_EQ(f.file->iso_compatible, 0);
    EXPECT_EQ(f.file->min_isom_version, 255);

    isom_new_iods(moov);
    EXPECT_EQ(isom_derive_brand_flags(f.file), 0);
    EXPECT_EQ(f.file->qt_compatible, 0);
    EXPECT_EQ(f.file->mp4_v1_brand, 1);
    EXPECT_EQ(f.file->iso_compatible, 1);

    // A read file's 'styp' is its brand box when there is no 'ftyp'.
    isom_styp_t *styp = isom_new_styp(f.file);
    styp->major_brand = brand("qt  ");
    // Each derivation starts afresh: qt_compatible goes 1, 0, 1 over the three calls, and the MP4
    // flag set by the second is gone after the third.
    EXPECT_EQ(isom_derive_brand_flags(f.file), 0);
    EXPECT_EQ(f.file->qt_compatible, 1);
    EXPECT_EQ(f.file->mp4_v1_brand, 0);

    EXPECT_EQ(isom_derive_brand_flags(nullptr), -4);
    EXPECT_EQ(isom_derive_brand_flags(VELMOR_SENTINEL_PTR(velmor_file_sentinel)), -4);
}

TEST(SetFileBrands, CountsMajorBrandAndDroppedBrands)
{
    std::vector<uint32_t> many(51, brand("isom"));
    brand_fixture f(VELMOR_FILE_READ | VELMOR_FILE_INITIAL_MOVIE);
    // The 51 entries are all alike, so the limit applies to the number given, not to distinct
    // brands. The refusal comes before any 'ftyp' is created.
    EXPECT_EQ(velmor_set_file_brands(f.file, brand("isom"), 0, many.data(), 51), -4);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(f.file->ftyp));

    // A major brand alone becomes the one compatible brand.
    ASSERT_EQ(velmor_set_file_brands(f.file, brand("mp42"), 7, nullptr, 3), 0);
    isom_ftyp_t *ftyp = f.file->ftyp;
    ASSERT_TRUE(VELMOR_IS_EXISTING_BOX(ftyp));
    // 8 bytes of header, 4 of major brand, 4 of minor version and 4 per compatible brand: 20 with
    // one brand, 24 with two. The count of 3 passed with a null list is ignored.
    EXPECT_EQ(ftyp->size, 20u);
    EXPECT_EQ(ftyp->brand_count, 1u);
    EXPECT_EQ(ftyp->compatible_brands[0], brand("mp42"));
    EXPECT_EQ(ftyp->minor_version, 7u);
    EXPECT_EQ(f.file->brand_count, 1u);
    EXPECT_EQ(f.file->brands[0], brand("mp42"));
    // Box and file each own a copy of the list, so changing one does not change the other.
    EXPECT_NE(f.file->brands, ftyp->compatible_brands);

    // No major brand: the first compatible brand takes its place (with a warning).
    uint32_t listed[] = {brand("qt  "), brand("M4V ")};
    ASSERT_EQ(velmor_set_file_brands(f.file, 0, 0, listed, 2), 0);
    EXPECT_EQ(f.file->ftyp, ftyp) << "the brand box is reused";
    EXPECT_EQ(ftyp->major_brand, brand("qt  "));
    EXPECT_EQ(ftyp->size, 24u);
    EXPECT_EQ(f.file->itunes_brand, 1);

    // Nothing usable: the 'ftyp' goes and the file is QuickTime.
    ASSERT_EQ(velmor_set_file_brands(f.file, 0, 0, nullptr, 0), 0);
    EXPECT_FALSE(VELMOR_IS_EXISTING_BOX(f.file->ftyp));
    EXPECT_EQ(f.file->qt_compatible, 1);
    // Left over from the 'M4V ' call if the flags were not cleared before being derived again.
    EXPECT_EQ(f.file->itunes_brand, 0);
    EXPECT_EQ(f.file->min_isom_version, 255);
}

TEST(SetFileBrands, SegmentWithoutBrandsTakesTheInitializersFlags)
{
    brand_fixture init(VELMOR_FILE_READ | VELMOR_FILE_INITIAL_MOVIE);
    uint32_t brands[] = {brand("avc1")};
    ASSERT_EQ(velmor_set_file_brands(init.file, brand("mp42"), 0, brands, 1), 0);

    // Declared after init, so it is destroyed first and its initializer pointer does not outlive
    // the file it refers to.
    brand_fixture segment(VELMOR_FILE_READ);
    ASSERT_NE(segment.file, nullptr);
    isom_new_styp(segment.file);
    // A second 'styp' shows that the call removes them all, not just the first.
    isom_new_styp(segment.file);
    // Has to be set before the call, which falls back on this file when it is given no brands.
    segment.file->initializer = init.file;
    ASSERT_EQ(velmor_set_file_brands(segment.file, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(segment.file->styp_list.entry_count, 0u);
    EXPECT_EQ(segment.file->mp4_v2_brand, 1);
    EXPECT_EQ(segment.file->avc_extensions, 1);
    EXPECT_EQ(segment.file->media_segment, 1);
    EXPECT_EQ(segment.file->iso_compatible, 1);
    // Versions 5 and 6 cannot come from the initializer, whose brands are just 'mp42' and 'avc1';
    // they are set because the file is a media segment, on top of the flags taken over.
    EXPECT_EQ(segment.file->min_isom_version, 5);
    EXPECT_EQ(segment.file->max_isom_version, 6);
}

} // namespace
