// Seeds for the box reader and structure dump targets: the ISO base media and QuickTime files
// among the generated media, their boxes copied as they are except the media data, of which
// each top-level 'mdat' keeps its first bytes only. The targets read structure, never samples:
// a seed without the bulk of its pictures covers the same and runs many times faster.
//   seed_box_reader MEDIA_DIR OUT_DIR
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

static bool is_iso_file(const std::string &name)
{
    for (const char *ext : {".mp4", ".mov", ".m4a", ".3gp", ".ismv"}) {
        std::string e = ext;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

static const uint64_t kept_media_bytes = 64;

static uint64_t be(const std::vector<uint8_t> &b, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | b[at + i];
    return v;
}

static void put_be(std::vector<uint8_t> &out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back((uint8_t)(v >> (8 * i)));
}

// The file with each top-level 'mdat' cut to `kept_media_bytes` of payload, its header in its
// own form; whatever does not parse as a box is kept as it is.
static std::vector<uint8_t> cut_media_data(const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out;
    size_t at = 0;
    while (at + 8 <= in.size()) {
        uint64_t size = be(in, at, 4);
        size_t header = 8;
        if (size == 1) {
            if (at + 16 > in.size())
                break;
            size = be(in, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = in.size() - at;
        }
        if (size < header || size > in.size() - at)
            break;
        const bool media = in[at + 4] == 'm' && in[at + 5] == 'd' && in[at + 6] == 'a' && in[at + 7] == 't';
        if (media && size - header > kept_media_bytes) {
            const uint64_t cut = header + kept_media_bytes;
            if (header == 16) {
                put_be(out, 1, 4);
                out.insert(out.end(), in.begin() + at + 4, in.begin() + at + 8);
                put_be(out, cut, 8);
            } else {
                put_be(out, cut, 4);
                out.insert(out.end(), in.begin() + at + 4, in.begin() + at + 8);
            }
            out.insert(out.end(), in.begin() + at + header, in.begin() + at + cut);
        } else {
            out.insert(out.end(), in.begin() + at, in.begin() + at + size);
        }
        at += size;
    }
    out.insert(out.end(), in.begin() + at, in.end());
    return out;
}

static bool copy(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (!in)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(in);
    std::vector<uint8_t> seed = cut_media_data(bytes);
    FILE *out = fopen(to.c_str(), "wb");
    bool ok = out != nullptr && fwrite(seed.data(), 1, seed.size(), out) == seed.size();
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
