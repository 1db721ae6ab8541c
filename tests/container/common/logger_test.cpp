/*
 * Checks the text that the logger writes to stderr, covering both its prefix and the dropping of
 * messages by an object's own level. The fake objects match by layout alone: a class pointer comes
 * first, and the importer class gives 8, the offset of its level field.
 */
#include "container/common/logger.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

const velmor_class_t box_class = {"box", 0};
const velmor_class_t importer_class = {"importer", 8};

struct fake_box {
    const velmor_class_t *cls;
};

struct fake_importer {
    const velmor_class_t *cls;
    int32_t log_level;
};

// The fixed 42 makes each logged line end in " 42" and a newline, which also proves that the
// variable arguments arrive.
std::string logged(void *object, int level, const char *text)
{
    testing::internal::CaptureStderr();
    velmor_log_message(object, level, "%s %d\n", text, 42);
    return testing::internal::GetCapturedStderr();
}

TEST(LibraryLogger, PrefixNamesClassAndLevel)
{
    static_assert(offsetof(fake_importer, log_level) == 8, "level right after the class pointer");
    fake_box box = {&box_class};
    fake_box classless = {nullptr};
    // Levels 0 and 7 are still printed, as Unknown, and an object with a null class pointer gets
    // the same prefix as no object.
    struct {
        void *object;
        int level;
        const char *expected;
    } cases[] = {
        {nullptr, VELMOR_LOG_WARNING, "[Warning]: m 42\n"},
        {nullptr, VELMOR_LOG_ERROR, "[Error]: m 42\n"},
        {&box, VELMOR_LOG_WARNING, "[box: Warning]: m 42\n"},
        {&box, VELMOR_LOG_INFO, "[box: Info]: m 42\n"},
        {&box, 0, "[box: Unknown]: m 42\n"},
        {&box, 7, "[box: Unknown]: m 42\n"},
        {&classless, VELMOR_LOG_ERROR, "[Error]: m 42\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(logged(c.object, c.level, "m"), c.expected);
}

TEST(LibraryLogger, ObjectLevelDropsLessSevereMessages)
{
    fake_importer importer = {&importer_class, VELMOR_LOG_ERROR};
    EXPECT_EQ(logged(&importer, VELMOR_LOG_ERROR, "e"), "[importer: Error]: e 42\n");
    EXPECT_EQ(logged(&importer, VELMOR_LOG_WARNING, "w"), "");
    EXPECT_EQ(logged(&importer, VELMOR_LOG_INFO, "i"), "");
    // The level is read from the object at each call, so the info message dropped a moment ago now
    // gets through.
    importer.log_level = VELMOR_LOG_INFO;
    EXPECT_EQ(logged(&importer, VELMOR_LOG_INFO, "i"), "[importer: Info]: i 42\n");
}

} // namespace
