// Seeds for the index file target: the index of each generated media file, written by the
// indexing pass, with its source path set to one that always opens (the target reads the
// path back and only checks that it opens).
//   seed_index_file MEDIA_DIR OUT_DIR
#include "fuzz/reader/reader_state.h"
#include "reader/index_load.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

static void ignore_line(const log_sink_t *, int32_t, const char *) {}

static std::string read_text(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

static bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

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
    DIR *dir = opendir(media.c_str());
    if (!dir) {
        fprintf(stderr, "seed_index_file: cannot read %s\n", media.c_str());
        return 1;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(dir);

    int written = 0;
    for (const std::string &name : names) {
        std::string copy = work + "/" + name;
        if (!write_text(copy, read_text(media + "/" + name)))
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
        std::string index = read_text(copy + ".tqi");
        remove((copy + ".tqi").c_str());
        remove(copy.c_str());
        // Line 3 names the source.
        size_t line3 = index.find('\n', index.find('\n') + 1);
        size_t line3_end = line3 == std::string::npos ? line3 : index.find('\n', line3 + 1);
        if (line3_end == std::string::npos)
            continue;
        index.replace(line3 + 1, line3_end - line3 - 1, "<InputFilePath>/dev/null</InputFilePath>");
        if (write_text(out + "/" + name + ".tqi", index))
            written++;
    }
    rmdir(work.c_str());
    printf("seed_index_file: %d seeds\n", written);
    return written > 0 ? 0 : 1;
}
