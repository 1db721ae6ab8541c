/*
 * Checks which messages log_message passes to a sink's callback and the exact text it builds for
 * them. Sinks made here mostly use record_line, which appends to the shared g_shown. The fixture
 * empties that vector before each test, so a test logs first and then reads what arrived.
 */
#include "reader/log_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct shown_line {
    int32_t level;
    std::string text;
};

std::vector<shown_line> g_shown;
// Only its address matters: it gives sinks a non-null context, and its value is never read.
int g_context;

void record_line(const log_sink_t *, int32_t level, const char *line)
{
    g_shown.push_back({level, line});
}

log_sink_t make_sink(const char *name, int32_t level)
{
    return log_sink_t{name, level, &g_context, record_line};
}

class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override { g_shown.clear(); }
};

TEST_F(LogSinkTest, DisabledSinksAndLowLevelsShowNothing)
{
    // Each case breaks one condition for showing a line. The first three log at the fatal level,
    // so the threshold cannot be what stops them.
    log_message(nullptr, LOG_LEVEL_FATAL, "x");
    log_sink_t no_show{nullptr, 0, &g_context, nullptr};
    log_message(&no_show, LOG_LEVEL_FATAL, "x");
    log_sink_t no_priv{nullptr, 0, nullptr, record_line};
    log_message(&no_priv, LOG_LEVEL_FATAL, "x");
    log_sink_t fatal_only = make_sink(nullptr, LOG_LEVEL_FATAL);
    log_message(&fatal_only, LOG_LEVEL_ERROR, "x");
    log_message(&fatal_only, -1, "x");
    EXPECT_TRUE(g_shown.empty());
}

TEST_F(LogSinkTest, LineFormatAndLevelNames)
{
    struct {
        const char *name;
        int32_t level;
        const char *expected;
    } cases[] = {
        {"VELMORVideoSource", 3, "VELMORVideoSource [Fatal]: x"},
        {nullptr, 3, "[Fatal]: x"},
        {nullptr, 0, "[Info]: x"},
        {nullptr, 1, "[Warning]: x"},
        {"N", 2, "N [Error]: x"},
        {nullptr, 7, "[Unknown]: x"},
        {nullptr, -3, "[Unknown]: x"},
    };
    for (const auto &c : cases) {
        g_shown.clear();
        // The threshold of -100 lets level -3 through, so that case tests the name lookup and not
        // the filter.
        log_sink_t sink = make_sink(c.name, -100);
        log_message(&sink, c.level, "%s", "x");
        ASSERT_EQ(g_shown.size(), 1u);
        EXPECT_EQ(g_shown[0].text, c.expected);
        EXPECT_EQ(g_shown[0].level, c.level);
    }
}

TEST_F(LogSinkTest, FormatsArgumentsAndPassesTheSink)
{
    // Static, because a lambda that converts to a plain function pointer cannot capture locals.
    static const log_sink_t *seen;
    log_sink_t sink{nullptr, 0, &g_context, [](const log_sink_t *s, int32_t, const char *line) {
                        seen = s;
                        g_shown.push_back({0, line});
                    }};
    log_message(&sink, LOG_LEVEL_FATAL, "Failed to find %s track %u.\n", "video", 2u);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, "[Fatal]: Failed to find video track 2.\n");
    EXPECT_EQ(seen, &sink);
}

TEST_F(LogSinkTest, LongTextsAreCut)
{
    std::string long_message(2000, 'm');
    log_sink_t plain = make_sink(nullptr, 0);
    log_message(&plain, LOG_LEVEL_FATAL, "%s", long_message.c_str());
    ASSERT_EQ(g_shown.size(), 1u);
    // The message is cut to 511 characters before the 9-character prefix is added, giving 520.
    EXPECT_EQ(g_shown[0].text, "[Fatal]: " + std::string(511, 'm'));

    // A long name pushes the line past its own 1023-byte limit.
    g_shown.clear();
    std::string long_name(700, 'n');
    log_sink_t named = make_sink(long_name.c_str(), 0);
    log_message(&named, LOG_LEVEL_FATAL, "%s", long_message.c_str());
    ASSERT_EQ(g_shown.size(), 1u);
    // Uncut this is 700 + 10 + 511 = 1221 characters; the 1023 limit leaves 313 of the m's.
    std::string full = long_name + " [Fatal]: " + std::string(511, 'm');
    EXPECT_EQ(g_shown[0].text, full.substr(0, 1023));
}

} // namespace
