/*
 * Small helpers for indented printing, copying and freeing memory, and opening files by UTF-8
 * path, none of which keeps state between calls.
 */
#include "container/common/utils.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

int velmor_print_indented(FILE *stream, int indent, const char *format, ...)
{
    static const char *const indents[11] = {
        "",
        "    ",
        "        ",
        "            ",
        "                ",
        "                    ",
        "                        ",
        "                            ",
        "                                ",
        "                                    ",
        "                                        ",
    };
    // The table covers depths up to 10 with a single write; deeper ones repeat the four spaces,
    // and zero or negative depths print none.
    if (indent <= 10) {
        if (indent > 0)
            fputs(indents[indent], stream);
    } else {
        for (int i = 0; i < indent; i++)
            fputs("    ", stream);
    }
    va_list args;
    va_start(args, format);
    int ret = vfprintf(stream, format, args);
    va_end(args);
    return ret;
}

void *velmor_copy_block(const void *source, uint64_t size)
{
    // Where size_t is 32 bits, a larger 64-bit size would be cut by the cast below and give a
    // block that is too short.
    if (!source || size == 0 || size > SIZE_MAX)
        return nullptr;
    void *copy = malloc((size_t)size);
    if (copy)
        memcpy(copy, source, (size_t)size);
    return copy;
}

void velmor_release(void *pointer)
{
    free(pointer);
}

#ifdef _WIN32
// A wide copy of a UTF-8 text (invalid sequences replaced); null on failure.
static wchar_t *widen_utf8(const char *text)
{
    // A length of -1 means the text ends at its null, and the count returned includes the
    // terminator, so the second call fills the block exactly.
    int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length == 0)
        return nullptr;
    wchar_t *wide = (wchar_t *)malloc(sizeof(wchar_t) * (size_t)length);
    if (wide && MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, length) == 0) {
        free(wide);
        wide = nullptr;
    }
    return wide;
}
#endif

FILE *velmor_fopen_utf8(const char *path, const char *mode)
{
#ifdef _WIN32
    wchar_t *wide_path = widen_utf8(path);
    wchar_t *wide_mode = widen_utf8(mode);
    FILE *stream = nullptr;
    if (wide_path && wide_mode)
        stream = _wfopen(wide_path, wide_mode);
    // Reached when a conversion failed or the wide open did; the narrow call then tries the path
    // bytes as they stand.
    if (!stream)
        stream = fopen(path, mode);
    // Either pointer may be null here, which free() accepts.
    free(wide_path);
    free(wide_mode);
    return stream;
#else
    // Paths are bytes here: a UTF-8 name opens as it stands.
    return fopen(path, mode);
#endif
}
