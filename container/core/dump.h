// The structure dump of a file by path (core/dump.cpp).
#pragma once

#include <cstdio>

// Opens `path` ("-": standard input) in dump mode, reads its boxes through the ISO base media
// / QuickTime importer and prints them with isom_print_dump, followed by a line saying why
// reading stopped early when it did. 0; 1 when a box was cut short; otherwise the open, read
// or print failure.
int isom_dump_file_structure(FILE *fp, const char *path);
