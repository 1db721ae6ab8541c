// Seeds for the index file target: the index of each generated media file, written by the
// indexing pass, with its source path set to one that always opens (the target reads the
// path back and only checks that it opens).
//   seed_index_file MEDIA_DIR OUT_DIR
#include "fuzz/fuzz_files.h"
#include "fuzz/reader/reader_state.h"
#include "reader/index_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

static void ignore_line(const log_sink_t *, int32_t, const char *) {}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: seed_index_file MEDIA_DIR OUT_DIR\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    const std::string media = argv[1], out = argv[2];
    const std::string work = out + "/.work";
    mkdir(out.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::vector<std::string> names;
    if (!list_folder(media, &names)) {
        fprintf(stderr, "seed_index_file: cannot read %s\n", media.c_str());
        return 1;
    }

    int written = 0;
    for (const std::string &name : names) {
        std::string copy = work + "/" + name, bytes, index;
        if (!read_file_bytes(media + "/" + name, &bytes) || !write_file_bytes(copy, bytes))
            continue;
        {
            fuzz_reader_state s;
            log_sink_t sink{};
            sink.show = ignore_line;
            s.vr->log_sink = sink;
            s.ar->log_sink = sink;
            lavf_index_options_t opt{};
            opt.path = copy.c_str();
            opt.threads = 1;
            opt.video_stream = -1;
            opt.audio_stream = -1;
            index_progress_t progress{};
            open_or_build_index(&s.src, s.vr, s.vo, s.ar, s.ao, &sink, &opt, &progress);
        }
        read_file_bytes(copy + ".tqi", &index);
        remove((copy + ".tqi").c_str());
        remove(copy.c_str());
        // Line 3 names the source.
        size_t line2_end = index.find('\n', index.find('\n') + 1);
        size_t line3_end = line2_end == std::string::npos ? line2_end : index.find('\n', line2_end + 1);
        if (line3_end == std::string::npos)
            continue;
        index.replace(line2_end + 1, line3_end - line2_end - 1,
                      "<InputFilePath>/dev/null</InputFilePath>");
        if (write_file_bytes(out + "/" + name + ".tqi", index))
            written++;
    }
    rmdir(work.c_str());
    printf("seed_index_file: %d seeds\n", written);
    return written > 0 ? 0 : 1;
}
