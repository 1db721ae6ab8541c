// Writing the box tree of the hour-long MP4 of box_tree_bench: the tree is read, then every
// top-level box is measured and written by the tree driver into a file; beside it the same
// read alone. Wall time and peak memory of each side, each a process of its own, medians of
// several runs, and whether the written boxes equal the file's own bytes.
//
//   box_write_bench [--runs N] [--work DIR] [FILE]
//
// Without FILE the bench takes the hour that box_tree_bench makes in DIR
// ($TMPDIR/velmo_box_tree_bench by default), running box_tree_bench once when it is missing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_child.h"
#include "container/core/write/write.h"
#include "tests/container/core/read_fixture.h"

namespace {

int32_t write_to_file(void *handle, const uint8_t *source, int32_t size)
{
    return (int32_t)fwrite(source, 1, (size_t)size, (FILE *)handle);
}

// Reads the tree and, when `out` is given, writes its top-level boxes there one after
// another; the bytes written (0 for a read alone), or -1.
long long read_and_write(const std::string &path, const std::string &out)
{
    read_tree tree(path, false);
    if (!tree.opened || tree.result < 0)
        return -1;
    if (out.empty())
        return 0;
    FILE *f = fopen(out.c_str(), "wb");
    if (!f)
        return -1;
    velmor_bs_t *bs = velmor_bs_create();
    bs->stream = f;
    bs->write = write_to_file;
    long long total = 0;
    for (velmor_entry_t *e = tree.file->children.head; e; e = e->next) {
        if (isom_write_box(bs, (isom_box_t *)e->data) < 0) {
            total = -1;
            break;
        }
        total += (long long)((isom_box_t *)e->data)->size;
    }
    velmor_bs_destroy(bs);
    if (fclose(f) != 0)
        total = -1;
    return total;
}

// 1 when the written file is the original's top-level boxes (all but the media data and free
// space the reader passes over), byte for byte.
bool written_as_read(const std::string &path, const std::string &out)
{
    read_tree tree(path, false);
    std::vector<unsigned char> original, written;
    for (const std::string *name : {&path, &out}) {
        FILE *f = fopen(name->c_str(), "rb");
        if (!f)
            return false;
        std::vector<unsigned char> &bytes = name == &path ? original : written;
        unsigned char buffer[1 << 16];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
        fclose(f);
    }
    size_t at = 0;
    for (velmor_entry_t *e = tree.file->children.head; e; e = e->next) {
        isom_box_t *box = (isom_box_t *)e->data;
        if (box->pos + box->size > original.size() || at + box->size > written.size() ||
            !std::equal(written.begin() + at, written.begin() + at + box->size,
                        original.begin() + box->pos))
            return false;
        at += box->size;
    }
    return at == written.size();
}

} // namespace

int main(int argc, char **argv)
{
    bench_args_t args = parse_bench_args(argc, argv, "velmo_box_tree_bench");
    int runs = args.runs;
    std::string work = args.work;
    std::string file = args.file;
    if (file.empty()) {
        file = box_bench_clip(work);
        if (file.empty())
            return 1;
    }
    std::string out = work + "/hour_boxes_written.mp4";
    printf("file: %s\n", file.c_str());
    std::vector<double> write_s, write_m, read_s, read_m;
    long long bytes = 0;
    for (int r = 0; r < runs; r++) {
        for (int side = 0; side < 2; side++) {
            bool writing = (side + r) % 2 == 0;
            measure_t m = in_child([&] { return read_and_write(file, writing ? out : ""); },
                                   writing ? &bytes : nullptr);
            (writing ? write_s : read_s).push_back(m.seconds);
            (writing ? write_m : read_m).push_back(m.peak_mib);
        }
    }
    printf("boxes written: %lld bytes, equal to the file's own: %s\n", bytes,
           written_as_read(file, out) ? "yes" : "NO");
    printf("%-24s %10s %12s\n", "side (median)", "time ms", "peak MiB");
    printf("%-24s %10.1f %12.1f\n", "read and write", median(write_s) * 1000, median(write_m));
    printf("%-24s %10.1f %12.1f\n", "read alone", median(read_s) * 1000, median(read_m));
    printf("writing adds: %.1f ms, %.1f MiB\n", (median(write_s) - median(read_s)) * 1000,
           median(write_m) - median(read_m));
    return 0;
}
