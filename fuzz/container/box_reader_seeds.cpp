// Seeds for the box reader target: the ISO base media and QuickTime files among the generated
// media, copied whole (they are small).
//   seed_box_reader MEDIA_DIR OUT_DIR
#include <dirent.h>

#include <cstdio>
#include <string>

static bool is_iso_file(const std::string &name)
{
    for (const char *ext : {".mp4", ".mov", ".m4a", ".3gp", ".ismv"}) {
        std::string e = ext;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

static bool copy(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (!in)
        return false;
    FILE *out = fopen(to.c_str(), "wb");
    bool ok = out != nullptr;
    char buffer[65536];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0)
        ok = fwrite(buffer, 1, n, out) == n;
    fclose(in);
    if (out && fclose(out) != 0)
        ok = false;
    return ok;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: seed_box_reader MEDIA_DIR OUT_DIR\n");
        return 2;
    }
    DIR *dir = opendir(argv[1]);
    if (!dir)
        return 1;
    int written = 0;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (is_iso_file(name) && copy(std::string(argv[1]) + "/" + name, std::string(argv[2]) + "/" + name))
            written++;
    }
    closedir(dir);
    printf("%d seeds\n", written);
    return written > 0 ? 0 : 1;
}
