// Building the timelines of a two-hour MP4 (24 fps video with AAC audio): wall time and peak
// memory of reading the box tree alone and of reading it and building every track's
// timeline, each a process of its own, medians of several runs; the memory the timelines add
// per sample beside the size of the per-sample record.
//
//   timeline_bench [--runs N] [--work DIR] [FILE]
//
// Without FILE the bench makes the two hours in DIR ($TMPDIR/velmo_timeline_bench by
// default) once: a one-minute clip, looped 120 times without re-encoding (both kept).
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_child.h"
#include "container/core/box/box.h"
#include "container/core/file.h"
#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"

namespace {

// Opens the file through the registry and, with `build`, builds every track's timeline.
// The number of samples in the timelines (0 without `build`), or -1.
long long open_file(const char *path, bool build)
{
    velmor_root_t *root = velmor_create_root();
    velmor_file_param_t param{};
    long long samples = -1;
    if (root && velmor_open_input_file(path, &param) == 0) {
        velmor_file_t *file = velmor_add_file_to_root(root, &param);
        importer_t *importer = file ? importer_create(root) : nullptr;
        if (importer && importer_attach_file(importer, file) == 0 &&
            importer_select(importer, 1) == 0) {
            samples = 0;
            for (uint32_t n = 1; build && velmor_track_id_at(root, n); n++) {
                if (importer->funcs.build_timeline(importer, n) < 0)
                    return -1;
                isom_timeline_t *t = isom_find_timeline(root, velmor_track_id_at(root, n));
                samples += t ? t->sample_count : 0;
            }
        }
    }
    isom_box_remove(root);
    velmor_close_input_file(&param);
    return samples;
}

} // namespace

int main(int argc, char **argv)
{
    bench_args_t args = parse_bench_args(argc, argv, "velmo_timeline_bench");
    int runs = args.runs;
    std::string work = args.work;
    std::string file = args.file;
    if (file.empty()) {
        file = make_looped_clip(work, "160x120", "100k", "32k", 120, "two_hours_24fps.mp4");
        if (file.empty())
            return 1;
    }
    printf("file: %s\n", file.c_str());
    std::vector<double> tree_s, tree_m, built_s, built_m;
    long long samples = 0;
    for (int r = 0; r < runs; r++) {
        long long ignored;
        measure_t tree = in_child([&] { return open_file(file.c_str(), false); }, &ignored);
        measure_t built = in_child([&] { return open_file(file.c_str(), true); }, &samples);
        tree_s.push_back(tree.seconds);
        tree_m.push_back(tree.peak_mib);
        built_s.push_back(built.seconds);
        built_m.push_back(built.peak_mib);
    }
    double added = (median(built_m) - median(tree_m)) * 1024 * 1024;
    printf("samples in the timelines: %lld\n", samples);
    printf("box tree only:        %8.3f s  %8.1f MiB peak\n", median(tree_s), median(tree_m));
    printf("box tree + timelines: %8.3f s  %8.1f MiB peak\n", median(built_s), median(built_m));
    printf("timelines: %.3f s, %.1f bytes a sample (record %zu bytes, list entry %zu bytes)\n",
           median(built_s) - median(tree_s), samples ? added / samples : 0.0,
           sizeof(isom_sample_info_t), sizeof(velmor_entry_t));
    return 0;
}
