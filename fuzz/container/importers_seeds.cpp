// Seeds for the importers target: the raw streams and WAVE files among the generated media,
// their first 16 KiB each.
//   seed_importers MEDIA_DIR OUT_DIR
#include <string>

#include "fuzz/fuzz_files.h"

static bool is_raw_stream(const std::string &name)
{
    for (const char *ext : {".wav", ".mp3", ".ac3", ".aac", ".mp2", ".264", ".265"}) {
        std::string e = ext;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: seed_importers MEDIA_DIR OUT_DIR\n");
        return 2;
    }
    std::vector<std::string> names;
    if (!list_folder(argv[1], &names))
        return 1;
    int written = 0;
    for (const std::string &name : names) {
        std::string bytes;
        if (!is_raw_stream(name) || !read_file_bytes(std::string(argv[1]) + "/" + name, &bytes))
            continue;
        if (bytes.size() > 16384)
            bytes.resize(16384);
        if (write_file_bytes(std::string(argv[2]) + "/" + name, bytes))
            written++;
    }
    printf("%d seeds\n", written);
    return written > 0 ? 0 : 1;
}
