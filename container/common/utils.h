// Small utilities of the container library.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes 4 * indent spaces and then the formatted text to `stream`; returns the result of
// the formatted write.
int velmor_print_indented(FILE *stream, int indent, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// A new allocation holding a copy of `size` bytes of `source`; null for a null source, a
// zero size or exhausted memory. Released with free().
void *velmor_copy_block(const void *source, uint64_t size);

// free(); the eliminator of lists that own plain allocations.
void velmor_release(void *pointer);

// Opens a C stream by a UTF-8 path.
FILE *velmor_fopen_utf8(const char *path, const char *mode);
