/*
 * Prints a box's type, title, position and size, with the two numbers widened to match their
 * format specifiers.
 */
#include "container/codecs/box_bytes.h"

#include "container/common/utils.h"
#include "container/core/box/box.h"

void box_bytes_print_title(FILE *fp, const isom_box_t *box, int level, const char *title)
{
    uint32_t code = box->type.fourcc;
    // High byte first, so 0x616C6163 gives "alac"; the fifth element ends the string.
    char fourcc[5] = {(char)(code >> 24), (char)(code >> 16), (char)(code >> 8), (char)code, 0};
    velmor_print_indented(fp, level, "[%s: %s]\n", fourcc, title);
    velmor_print_indented(fp, level + 1, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, level + 1, "size = %llu\n", (unsigned long long)box->size);
}
