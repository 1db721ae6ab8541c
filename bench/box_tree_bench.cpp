// Reading the box tree of an hour-long MP4 (24 fps video with AAC audio) beside
// `ffprobe -show_format` on the same file: wall time and peak memory of each, each side a
// process of its own, medians of several runs.
//
//   box_tree_bench [--runs N] [--work DIR] [FILE]
//
// Without FILE the bench makes the hour in DIR ($TMPDIR/velmo_box_tree_bench by default) once:
// a one-minute clip, looped 60 times without re-encoding (both kept for later runs).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_child.h"
#include "tests/container/core/read_fixture.h"

namespace {

// Reads the box tree as the ISO importer does; the number of tracks, or -1.
int read_box_tree(const char *path)
{
    read_tree tree(path, false);
    if (!tree.opened || tree.result < 0)
        return -1;
    return VELMOR_IS_EXISTING_BOX(tree.file->moov) ? (int)tree.file->moov->trak_list.entry_count : 0;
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
    printf("file: %s\n", file.c_str());
    std::vector<double> ours_s, ours_m, probe_s, probe_m;
    for (int r = 0; r < runs; r++) {
        // The order of the sides turns around every run.
        for (int side = 0; side < 2; side++) {
            bool ours = (side + r) % 2 == 0;
            measure_t m;
            if (ours)
                m = in_child([&] { return read_box_tree(file.c_str()) > 0 ? 0 : -1; });
            else
                m = in_child([&] {
                    if (!freopen("/dev/null", "w", stdout))
                        return -1;
                    execlp("ffprobe", "ffprobe", "-v", "quiet", "-show_format", file.c_str(),
                           (char *)nullptr);
                    return -1; // ffprobe could not be started
                });
            (ours ? ours_s : probe_s).push_back(m.seconds);
            (ours ? ours_m : probe_m).push_back(m.peak_mib);
        }
    }
    printf("%-24s %10s %12s\n", "side (median)", "time ms", "peak MiB");
    printf("%-24s %10.1f %12.1f\n", "box tree", median(ours_s) * 1000, median(ours_m));
    printf("%-24s %10.1f %12.1f\n", "ffprobe -show_format", median(probe_s) * 1000, median(probe_m));
    printf("ratio (box tree / ffprobe): time %.2fx, peak memory %.2fx\n",
           median(ours_s) / median(probe_s), median(ours_m) / median(probe_m));
    return 0;
}
