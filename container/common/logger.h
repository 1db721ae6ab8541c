// Diagnostics of the container library on standard error.
#pragma once

#include <cstdint>

// Every loggable library object begins with a pointer to its class record.
struct velmor_class_t {
    const char *name;          // printed by the logger
    uint64_t log_level_offset; // byte distance of the object's signed 32-bit log level; 0: none
};

// Library log levels.
enum {
    VELMOR_LOG_ERROR = 1,
    VELMOR_LOG_WARNING = 2,
    VELMOR_LOG_INFO = 3,
};

// Writes "[class: level]: " (or "[level]: " for a null object) and the formatted message to
// standard error. An object with a log level drops messages above it.
void velmor_log_message(const void *object, int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
