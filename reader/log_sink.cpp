/*
 * Drops messages the sink does not want, then formats the rest in two bounded steps, message then
 * prefixed line.
 */
#include "reader/log_sink.h"

#include <cstdarg>
#include <cstdio>

static const char *log_level_name(int32_t level)
{
    switch (level) {
    case LOG_LEVEL_INFO: return "Info";
    case LOG_LEVEL_WARNING: return "Warning";
    case LOG_LEVEL_ERROR: return "Error";
    case LOG_LEVEL_FATAL: return "Fatal";
    default: return "Unknown";
    }
}

void log_message(const log_sink_t *sink, int32_t level, const char *format, ...)
{
    // A sink at level 1 drops level 0 here, before any formatting; an equal level passes.
    if (!sink || !sink->priv || !sink->show || level < sink->level)
        return;
    const char *level_name = log_level_name(level);
    // Both buffers live on the stack: a `show` that never returns leaks nothing.
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // A full 511-byte message plus " [Warning]: " (12) leaves room for a 500-byte name before the
    // tail is cut.
    char line[1024];
    if (sink->name)
        snprintf(line, sizeof(line), "%s [%s]: %s", sink->name, level_name, message);
    else
        snprintf(line, sizeof(line), "[%s]: %s", level_name, message);
    sink->show(sink, level, line);
}
