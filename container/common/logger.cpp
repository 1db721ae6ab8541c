/*
 * Prints a diagnostic in two steps, a prefix built from the object's class record and then the
 * caller's formatted text, with no newline added. The class pointer is copied from the object's
 * first bytes, so any object passed must begin with one.
 */
#include "container/common/logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void velmor_log_message(const void *object, int level, const char *format, ...)
{
    const velmor_class_t *cls = nullptr;
    if (object)
        memcpy(&cls, object, sizeof(cls));
    if (cls && cls->log_level_offset) {
        int32_t object_level;
        memcpy(&object_level, (const char *)object + cls->log_level_offset, sizeof(object_level));
        // Higher numbers are less severe: an object at level 2 drops Info (3).
        if (level > object_level)
            return;
    }
    const char *level_name;
    switch (level) {
    case VELMOR_LOG_ERROR: level_name = "Error"; break;
    case VELMOR_LOG_WARNING: level_name = "Warning"; break;
    case VELMOR_LOG_INFO: level_name = "Info"; break;
    default: level_name = "Unknown"; break;
    }
    if (cls)
        fprintf(stderr, "[%s: %s]: ", cls->name, level_name);
    else
        fprintf(stderr, "[%s]: ", level_name);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}
