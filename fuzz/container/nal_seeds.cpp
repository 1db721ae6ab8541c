// Seeds for the NAL target: the start of each generated raw H.264 and HEVC stream, and the
// avcC and hvcC boxes of their MP4 twins, each behind the byte that picks its kind.
//   seed_nal MEDIA_DIR OUT_DIR
#include "fuzz/fuzz_files.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: seed_nal MEDIA_DIR OUT_DIR\n");
        return 2;
    }
    std::string media = argv[1], out = argv[2];
    std::vector<std::string> names;
    if (!list_folder(media, &names))
        return 1;
    int written = 0;
    for (const std::string &name : names) {
        std::string bytes;
        if (name.compare(0, 4, "nal_") != 0 || !read_file_bytes(media + "/" + name, &bytes))
            continue;
        if (ends_with(name, ".264") || ends_with(name, ".265")) {
            // The parameter sets and the first pictures.
            std::string seed(1, ends_with(name, ".264") ? '\0' : '\1');
            seed += bytes.substr(0, 16384);
            written += write_file_bytes(out + "/" + name, seed);
        } else if (ends_with(name, ".mp4")) {
            const char *box = ends_with(name, ".264.mp4") ? "avcC" : "hvcC";
            size_t at = bytes.find(box);
            if (at == std::string::npos || at < 4)
                continue;
            const unsigned char *p = (const unsigned char *)bytes.data() + at - 4;
            size_t size = (size_t)p[0] << 24 | (size_t)p[1] << 16 | (size_t)p[2] << 8 | p[3];
            if (size < 8 || at - 4 + size > bytes.size())
                continue;
            std::string seed(1, box[0] == 'a' ? '\2' : '\3');
            seed += bytes.substr(at - 4, size);
            written += write_file_bytes(out + "/" + name + "." + box, seed);
        }
    }
    printf("seed_nal: %d seeds\n", written);
    return written ? 0 : 1;
}
