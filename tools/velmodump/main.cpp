// velmodump: prints the box structure of an ISO base media or QuickTime file as indented
// text, one block per box in reading order. Exit status 0 when the whole file was read and
// printed, 1 otherwise (what was read is printed all the same), 2 for a usage error.
#include <cstdio>
#include <cstring>

#include "container/core/dump.h"
#include "container/core/print/print.h"

int main(int argc, char **argv)
{
    if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(stderr, "usage: velmodump FILE   (\"-\" reads standard input)\n");
        return 2;
    }
    int result = isom_dump_file_structure(stdout, argv[1]);
    if (fflush(stdout) != 0)
        return 1;
    if (result < 0) {
        fprintf(stderr, "velmodump: %s: the structure could not be dumped whole (error %d)\n",
                argv[1], result);
        return 1;
    }
    if (result > 0) {
        fprintf(stderr, "velmodump: %s: the file is incomplete (its boxes cut short are marked)\n",
                argv[1]);
        return 1;
    }
    return 0;
}
