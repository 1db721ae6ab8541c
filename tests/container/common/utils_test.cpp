/*
 * Exercises indented printing, block copying and opening files by UTF-8 path, judging each by file
 * contents, copied bytes or a null return.
 */
#include "container/common/utils.h"

#include "support/media.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string indented(int indent)
{
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    // The result counts the text without the indent: "x = 5" and its newline make 6 at any depth,
    // while ftell also counts the spaces.
    int ret = velmor_print_indented(f, indent, "%s = %d\n", "x", 5);
    EXPECT_EQ(ret, 6);
    long size = ftell(f);
    rewind(f);
    std::string out((size_t)size, '\0');
    EXPECT_EQ(fread(&out[0], 1, out.size(), f), out.size());
    fclose(f);
    return out;
}

TEST(PrintIndented, FourSpacesPerLevelAtAnyDepth)
{
    for (int indent : {0, 1, 3, 10, 11, 12})
        EXPECT_EQ(indented(indent), std::string(4 * indent, ' ') + "x = 5\n") << indent;
}

TEST(CopyBlock, CopiesOrRefuses)
{
    const char text[] = "abcdef";
    char *copy = (char *)velmor_copy_block(text, sizeof(text));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, text);
    velmor_release(copy);
    // An empty block and a null source both give null, and null may be passed to the release call.
    EXPECT_EQ(velmor_copy_block(text, 0), nullptr);
    EXPECT_EQ(velmor_copy_block(nullptr, 4), nullptr);
    velmor_release(nullptr);
}

TEST(FopenUtf8, OpensANonAsciiName)
{
    std::string path = velmo_test::make_scratch_dir("ca_utf8") + "/\xC3\xA9t\xC3\xA9 \xE5\xBD\xB1.bin";
    FILE *f = velmor_fopen_utf8(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("ok", f);
    fclose(f);
    f = velmor_fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The third zeroed byte terminates the two that are read, as the string comparison needs.
    char buf[3] = {};
    EXPECT_EQ(fread(buf, 1, 2, f), 2u);
    EXPECT_STREQ(buf, "ok");
    fclose(f);
    EXPECT_EQ(velmor_fopen_utf8((path + ".missing").c_str(), "rb"), nullptr);
}

} // namespace
