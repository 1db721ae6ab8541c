// The one channel through which the readers report problems to the user.
#pragma once

#include <cstdint>

struct log_sink_t;

// Delivers a finished line; may not return (a host raising its error from here).
typedef void (*log_show_func)(const log_sink_t *sink, int32_t level, const char *line);

// Embedded by value in every reader state.
struct log_sink_t {
    const char *name;   // prefix of every line, or null for none; not owned
    int32_t level;      // messages below this level are dropped
    void *priv;         // host context for `show`; null disables the sink; not owned
    log_show_func show; // null disables the sink
};

enum {
    LOG_LEVEL_INFO = 0,
    LOG_LEVEL_WARNING = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_FATAL = 3,
};

// Formats a printf-style message into "name [Level]: message" (or "[Level]: message")
// and hands it to the sink's `show`. The message is cut at 511 bytes, the line at 1023.
void log_message(const log_sink_t *sink, int32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
