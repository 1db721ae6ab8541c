// The plugin against its peers, each side a process of its own whose wall time and peak memory
// (ru_maxrss) are measured; the sides of a case run interleaved, alternating which goes first,
// and the medians are compared. Our side is the plugin's VapourSynth filter TQLibavSource served
// by the stand-in host; the peers are FFMS2 (`ffmsindex`, and its library through ffms2_peer)
// and ffmpeg decoding to the null muxer.
//   open     first open with no index      against ffmsindex -t -1 and FFMS2 index plus open
//   seq      every frame in order          against ffmpeg decode-only and FFMS2, auto and 1 thread
//   random   200 seeded random frames      against FFMS2 with its index built, auto threads, on
//                                          the 1080p file and on a 10-minute 720p one
//   reopen   open of the hour-long file    against FFMS2 reading its index and opening
//            with its index present
//   iso-open     the ISO-media filter and audio clip opening the hour-long file from its sample
//                tables, against the libavformat ones and FFMS2 indexing it, and FFMS2 reading
//                its index
//   iso-seq      every frame of the 1080p file and every audio sample of the 10-minute file
//                (one-second requests), against ffmpeg decode-only, the libavformat reader and
//                FFMS2
//   iso-random   200 seeded frames of the 1080p and the 10-minute file, 200 seeded requests of
//                4800 samples, against the libavformat reader and FFMS2
//   vs-open, vs-reopen, vs-seq, vs-random (all four: vs)
//                the same in the real VapourSynth (vspipe and its Python module) against FFMS2
//                loaded there as a plugin: first open of a one-hour 640x360 and of the 1080p
//                file, reopen of the hour with its index, every frame and 200 seeded frames of
//                the 1080p file
// Usage: peers_bench [--runs N] [--work DIR] [--host VELMOHOST] [--plugin LIB] [--hosts DIR]
//                    [CASE...]
// (all stand-in cases when none is named, and the real-host ones when the hosts are at hand;
// --host runs another build's stand-in host, which loads its own plugin; --plugin serves another
// build's plugin through this host, and in the real host; --hosts names the folder of the real
// hosts' unpack.sh, by default ../shared/hosts beside the source tree or its parent)
// The media (1080p and 720p H.264 with 3 B-frames, GOP 240, AAC) are made with ffmpeg in DIR
// (default $TMPDIR/velmo_peers_bench) on the first run; the long ones are loops of a 1-minute
// file copied without re-encoding.
#include "bench_child.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct side_measure_t {
    double wall = 0;  // seconds
    double peak = 0;  // MiB
    double cpu = 0;   // seconds of user and system time
};

struct side_t {
    std::string label;
    std::vector<std::string> argv;
    std::function<void()> before; // run before each measured run, untimed (may be empty)
    std::vector<side_measure_t> runs;
};

// Runs argv with stdout to `out_path` (or /dev/null); measures wall time and peak memory.
// Exits when the command fails, showing its error output.
side_measure_t run_measured(const std::vector<std::string> &argv, const std::string &out_path = "")
{
    std::string err_path = std::string(P_tmpdir) + "/peers_bench_err." + std::to_string(getpid());
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0) {
        perror("wait4");
        exit(1);
    }
    side_measure_t m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak = usage.ru_maxrss / 1024.0;
    m.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const std::string &a : argv)
            cmd += (cmd.empty() ? "" : " ") + (a.size() > 80 ? a.substr(0, 77) + "..." : a);
        fprintf(stderr, "peers_bench: failed (status %d): %s\n", status, cmd.c_str());
        std::string tail = "tail -n 20 '" + err_path + "' >&2";
        if (system(tail.c_str()) != 0)
            fprintf(stderr, "(no error output)\n");
        exit(1);
    }
    unlink(err_path.c_str());
    return m;
}

void shell_or_die(const std::string &command)
{
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "peers_bench: failed: %s\n", command.c_str());
        exit(1);
    }
}

std::string quote(const std::string &word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Makes `path` with ffmpeg's `arguments` (into a temporary name first) unless it exists.
void make_media(const std::string &path, const std::string &arguments)
{
    if (exists(path))
        return;
    fprintf(stderr, "making %s ...\n", path.c_str());
    std::string part = path + ".part.mp4";
    shell_or_die("ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments + " " +
                 quote(part));
    if (rename(part.c_str(), path.c_str()) != 0) {
        perror("rename");
        exit(1);
    }
}

// A 1-minute H.264 + AAC file of the given size: GOP 240, 3 B-frames.
std::string encode_minute(const std::string &dir, const char *size, const char *name)
{
    std::string path = dir + "/" + name;
    make_media(path, std::string("-f lavfi -i testsrc2=size=") + size +
                         ":rate=25:duration=60 -f lavfi -i sine=frequency=440:sample_rate=48000:"
                         "duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                         "-x264-params keyint=240:min-keyint=240:bframes=3 -c:a aac -b:a 128k "
                         "-shortest");
    return path;
}

// `minutes` loops of a 1-minute file, copied.
std::string loop_minute(const std::string &minute, int minutes, const std::string &path)
{
    make_media(path, "-stream_loop " + std::to_string(minutes - 1) + " -i " + quote(minute) +
                         " -map 0 -c copy");
    return path;
}

// The VapourSynth filter of the ISO-media reader.
const char iso_filter[] = "LibavVELMORSource";

struct bench_t {
    std::string velmohost;
    std::string plugin; // empty: the one the host was built with
    std::string built_plugin;
    std::string real_hosts; // the folder of unpack.sh
    std::string ffms2_peer;
    std::string dir;
    int runs = 5;
};

// Our filter opening `file` (TQLibavSource: index beside it) and serving `frames` ("" for none).
std::vector<std::string> ours(const bench_t &b, const std::string &file, int threads,
                              const std::string &frames, const char *filter = "TQLibavSource")
{
    // The host's own check that delivered frames stay unchanged hashes every frame twice,
    // which no real host does.
    std::vector<std::string> argv = {b.velmohost, "--trust-frames"};
    if (!b.plugin.empty()) {
        argv.push_back("--plugin");
        argv.push_back(b.plugin);
    }
    argv.push_back(filter);
    argv.push_back(file);
    if (threads >= 0)
        argv.push_back("threads=" + std::to_string(threads));
    if (!frames.empty()) {
        argv.push_back("--frames");
        argv.push_back(frames);
    }
    return argv;
}

std::string ffindex_of(const std::string &file)
{
    return file + ".ffindex";
}

// The indexes both sides read in the cases that start with one present.
void ensure_indexes(const bench_t &b, const std::string &file)
{
    if (!exists(file + ".tqi"))
        run_measured(ours(b, file, -1, ""));
    if (!exists(ffindex_of(file)))
        run_measured({"ffmsindex", "-t", "-1", "-f", file, ffindex_of(file)});
}

int frame_count(const bench_t &b, const std::string &file)
{
    std::string out = b.dir + "/props.txt";
    run_measured(ours(b, file, -1, ""), out);
    FILE *f = fopen(out.c_str(), "r");
    int count = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "num_frames=", 11) == 0)
            count = atoi(line + 11);
    if (f)
        fclose(f);
    if (count <= 0) {
        fprintf(stderr, "peers_bench: no frame count for %s\n", file.c_str());
        exit(1);
    }
    return count;
}

// 200 frame numbers below `count` from a fixed seed, as a comma list.
std::string random_frames(int count)
{
    uint64_t state = 0x2545F4914F6CDD1DULL;
    std::string list;
    for (int i = 0; i < 200; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        list += (i ? "," : "") + std::to_string(static_cast<int>((state >> 33) % count));
    }
    return list;
}

// Runs the sides interleaved, the order turned around every run, and prints the medians with
// the ratio of the first side (ours) to each other side.
void run_case(const bench_t &b, const std::string &title, std::vector<side_t> sides,
              const std::function<void(const std::vector<side_measure_t> &)> &goals = nullptr)
{
    printf("\n%s (%d runs, medians)\n", title.c_str(), b.runs);
    fflush(stdout);
    for (int r = 0; r < b.runs; r++) {
        for (size_t k = 0; k < sides.size(); k++) {
            side_t &s = sides[r % 2 ? sides.size() - 1 - k : k];
            if (s.before)
                s.before();
            s.runs.push_back(run_measured(s.argv));
        }
    }
    std::vector<side_measure_t> medians;
    for (const side_t &s : sides) {
        std::vector<double> wall, peak, cpu;
        for (const side_measure_t &m : s.runs) {
            wall.push_back(m.wall);
            peak.push_back(m.peak);
            cpu.push_back(m.cpu);
        }
        medians.push_back({median(wall), median(peak), median(cpu)});
    }
    for (size_t k = 0; k < sides.size(); k++) {
        printf("  %-40s %8.3f s %8.1f MiB %8.2f s cpu", sides[k].label.c_str(), medians[k].wall,
               medians[k].peak, medians[k].cpu);
        if (k > 0)
            printf("   ours/this: time %.2fx, memory %.2fx, cpu %.2fx",
                   medians[0].wall / medians[k].wall, medians[0].peak / medians[k].peak,
                   medians[0].cpu / medians[k].cpu);
        printf("\n");
    }
    if (goals)
        goals(medians);
    fflush(stdout);
}

void goal(const char *text, bool met)
{
    printf("  goal %-60s %s\n", text, met ? "met" : "NOT met");
}

void bench_open(const bench_t &b, const std::string &file, const std::string &name)
{
    const std::string tqi = file + ".tqi";
    const std::string ffindex = b.dir + "/open.ffindex";
    auto drop_tqi = [tqi] { unlink(tqi.c_str()); };
    auto drop_ffindex = [ffindex] { unlink(ffindex.c_str()); };
    run_case(b, "First open, no index: " + name,
             {{"velmo TQLibavSource (index + open)", ours(b, file, -1, ""), drop_tqi, {}},
              {"ffmsindex -t -1", {"ffmsindex", "-t", "-1", "-f", file, ffindex}, drop_ffindex, {}},
              {"FFMS2 library: index all + open",
               {b.ffms2_peer, "index", file, ffindex, "0"}, drop_ffindex, {}}},
             [](const std::vector<side_measure_t> &m) {
                 goal("time <= 1.0x ffmsindex -t -1", m[0].wall <= m[1].wall);
                 goal("peak memory <= 1.5x ffmsindex -t -1", m[0].peak <= 1.5 * m[1].peak);
             });
    ensure_indexes(b, file);
}

void bench_sequential(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    for (int threads : {0, 1}) {
        const std::string t = std::to_string(threads);
        std::vector<std::string> ffmpeg = {"ffmpeg", "-hide_banner", "-nostdin", "-threads", t,
                                           "-i", file, "-map", "0:v:0", "-f", "null", "-"};
        run_case(b,
                 "Sequential, every frame, " + std::string(threads ? "1 thread" : "auto threads") +
                     ": " + name,
                 {{"velmo TQLibavSource", ours(b, file, threads, "all"), {}, {}},
                  {"ffmpeg decode-only", ffmpeg, {}, {}},
                  {"FFMS2 library", {b.ffms2_peer, "frames", file, ffindex_of(file), t, "all"}, {}, {}}},
                 [threads](const std::vector<side_measure_t> &m) {
                     if (threads == 0)
                         goal("speed >= 0.95x ffmpeg decode-only", m[1].wall / m[0].wall >= 0.95);
                 });
    }
}

void bench_random(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    const std::string list = random_frames(frame_count(b, file));
    run_case(b, "Random access, 200 seeded frames, index present, auto threads: " + name,
             {{"velmo TQLibavSource", ours(b, file, 0, list), {}, {}},
              {"FFMS2 library", {b.ffms2_peer, "frames", file, ffindex_of(file), "0", list}, {}, {}}},
             [](const std::vector<side_measure_t> &m) {
                 goal("time <= 0.8x FFMS2", m[0].wall <= 0.8 * m[1].wall);
             });
}

void bench_reopen(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    run_case(b, "Reopen with the index present: " + name,
             {{"velmo TQLibavSource (index read + open)", ours(b, file, -1, ""), {}, {}},
              {"FFMS2 library: index read + open",
               {b.ffms2_peer, "open", file, ffindex_of(file), "0"}, {}, {}}},
             [](const std::vector<side_measure_t> &m) {
                 goal("time <= 1.0x FFMS2", m[0].wall <= m[1].wall);
             });
}

// Our AviSynth+ audio clip `function` opening `file` (with `args`, name=value words) and serving
// `ranges` (START:COUNT words) through the stand-in host.
std::vector<std::string> ours_audio(const bench_t &b, const char *function, const std::string &file,
                                    const std::vector<std::string> &ranges,
                                    const std::vector<std::string> &args = {})
{
    std::vector<std::string> argv = {b.velmohost, "--avs"};
    if (!b.plugin.empty()) {
        argv.push_back("--plugin");
        argv.push_back(b.plugin);
    }
    for (const std::string &r : ranges) {
        argv.push_back("--audio");
        argv.push_back(r);
    }
    argv.push_back(function);
    argv.push_back(file);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

long long audio_sample_count(const bench_t &b, const std::string &file)
{
    std::string out = b.dir + "/audio_props.txt";
    run_measured(ours_audio(b, "VELMORAudioSource", file, {}), out);
    FILE *f = fopen(out.c_str(), "r");
    long long count = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "num_audio_samples=", 18) == 0)
            count = atoll(line + 18);
    if (f)
        fclose(f);
    if (count <= 0) {
        fprintf(stderr, "peers_bench: no audio sample count for %s\n", file.c_str());
        exit(1);
    }
    return count;
}

// The ISO-media filter opening a file from its sample tables, no index, against the libavformat
// filter and FFMS2 indexing it, and FFMS2 reading its index.
void bench_iso_video_open(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    const std::string tqi = file + ".tqi";
    const std::string ffindex = b.dir + "/open.ffindex";
    auto drop_tqi = [tqi] { unlink(tqi.c_str()); };
    auto drop_ffindex = [ffindex] { unlink(ffindex.c_str()); };
    // The constant-rate mapping looks frames up by presentation time, from the end of the
    // track for the first request.
    std::vector<std::string> constant_rate = ours(b, file, -1, "0,45000,2", iso_filter);
    constant_rate.insert(std::find(constant_rate.begin(), constant_rate.end(), file) + 1,
                         {"fpsnum=24", "fpsden=1"});
    run_case(b, "ISO-media video open, no index: " + name,
             {{"velmo LibavVELMORSource (sample tables)", ours(b, file, -1, "", iso_filter), {}, {}},
              {"velmo LibavVELMORSource fpsnum=24, 3 frames", constant_rate, {}, {}},
              {"velmo TQLibavSource (index + open)", ours(b, file, -1, ""), drop_tqi, {}},
              {"FFMS2 library: index all + open", {b.ffms2_peer, "index", file, ffindex, "0"},
               drop_ffindex, {}},
              {"FFMS2 library: index read + open", {b.ffms2_peer, "open", file, ffindex_of(file), "0"},
               {}, {}}});
    ensure_indexes(b, file);
}

void bench_iso_video_sequential(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    run_case(b, "ISO-media video, every frame, auto threads: " + name,
             {{"velmo LibavVELMORSource", ours(b, file, 0, "all", iso_filter), {}, {}},
              {"ffmpeg decode-only",
               {"ffmpeg", "-hide_banner", "-nostdin", "-threads", "0", "-i", file, "-map", "0:v:0",
                "-f", "null", "-"},
               {}, {}},
              {"velmo TQLibavSource (index present)", ours(b, file, 0, "all"), {}, {}},
              {"FFMS2 library", {b.ffms2_peer, "frames", file, ffindex_of(file), "0", "all"}, {}, {}}});
}

void bench_iso_video_random(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    const std::string list = random_frames(frame_count(b, file));
    run_case(b, "ISO-media video, 200 seeded frames, auto threads: " + name,
             {{"velmo LibavVELMORSource", ours(b, file, 0, list, iso_filter), {}, {}},
              {"velmo TQLibavSource (index present)", ours(b, file, 0, list), {}, {}},
              {"FFMS2 library (index present)",
               {b.ffms2_peer, "frames", file, ffindex_of(file), "0", list}, {}, {}}});
}

// The ISO-media audio clip (sample tables straight from the file, no index) against the
// libavformat clip and FFMS2, each indexing the file first.
void bench_iso_open(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    const std::string tqi = file + ".tqi";
    const std::string ffindex = b.dir + "/open.ffindex";
    auto drop_tqi = [tqi] { unlink(tqi.c_str()); };
    auto drop_ffindex = [ffindex] { unlink(ffindex.c_str()); };
    run_case(b, "ISO-media audio open, no index: " + name,
             {{"velmo VELMORAudioSource (sample tables)",
               ours_audio(b, "VELMORAudioSource", file, {}), {}, {}},
              {"velmo TQLibavAudioSource (index + open)",
               ours_audio(b, "TQLibavAudioSource", file, {}), drop_tqi, {}},
              {"FFMS2 library: index all + open audio",
               {b.ffms2_peer, "audio-index", file, ffindex}, drop_ffindex, {}},
              {"FFMS2 library: index read + open audio",
               {b.ffms2_peer, "audio", file, ffindex_of(file), "none"}, {}, {}}});
    ensure_indexes(b, file);
}

// Every sample in requests of a second: the ISO-media audio clip against ffmpeg decoding the
// audio to the null muxer, the libavformat clip and FFMS2 (indexes present).
void bench_iso_sequential(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    const long long count = audio_sample_count(b, file);
    std::vector<std::string> ranges;
    for (long long start = 0; start < count; start += 48000)
        ranges.push_back(std::to_string(start) + ":" + std::to_string(std::min(48000LL, count - start)));
    run_case(b, "ISO-media audio, every sample in 48000-sample requests: " + name,
             {{"velmo VELMORAudioSource", ours_audio(b, "VELMORAudioSource", file, ranges), {}, {}},
              {"ffmpeg decode-only",
               {"ffmpeg", "-hide_banner", "-nostdin", "-i", file, "-map", "0:a:0", "-f", "null", "-"},
               {}, {}},
              {"velmo TQLibavAudioSource", ours_audio(b, "TQLibavAudioSource", file, ranges), {}, {}},
              {"FFMS2 library", {b.ffms2_peer, "audio", file, ffindex_of(file), "all:48000"}, {}, {}}});
}

// 200 requests of 4800 samples at seeded random starts.
void bench_iso_random(const bench_t &b, const std::string &file, const std::string &name)
{
    ensure_indexes(b, file);
    const long long count = audio_sample_count(b, file);
    uint64_t state = 0x2545F4914F6CDD1DULL;
    std::vector<std::string> ranges;
    std::string list;
    for (int i = 0; i < 200; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::string r =
            std::to_string(static_cast<long long>((state >> 33) % (count - 4800))) + ":4800";
        ranges.push_back(r);
        list += (i ? "," : "") + r;
    }
    run_case(b, "ISO-media audio, 200 seeded requests of 4800 samples: " + name,
             {{"velmo VELMORAudioSource", ours_audio(b, "VELMORAudioSource", file, ranges), {}, {}},
              {"velmo TQLibavAudioSource (index present)",
               ours_audio(b, "TQLibavAudioSource", file, ranges), {}, {}},
              {"FFMS2 library (index present)", {b.ffms2_peer, "audio", file, ffindex_of(file), list},
               {}, {}}});
}

// The real hosts' environment (vspipe first in PATH, their libraries and Python module), set in
// this process for the sides that run them. False when the hosts are not at hand.
bool enter_real_hosts(const bench_t &b)
{
    const std::string dir = b.dir + "/realhosts";
    if (!exists(dir + "/env.sh")) {
        if (b.real_hosts.empty() || !exists(b.real_hosts + "/unpack.sh"))
            return false;
        shell_or_die("bash " + quote(b.real_hosts + "/unpack.sh") + " " + quote(dir) + " >/dev/null");
    }
    FILE *p = popen(("bash -c '. \"$0\" >/dev/null && env' " + quote(dir + "/env.sh")).c_str(), "r");
    if (!p)
        return false;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        for (const char *name : {"PATH", "LD_LIBRARY_PATH", "PYTHONPATH"}) {
            const std::string key = std::string(name) + "=";
            if (l.compare(0, key.size(), key) == 0)
                setenv(name, l.c_str() + key.size(), 1);
        }
    }
    return pclose(p) == 0;
}

// A Python literal of `text`.
std::string py(const std::string &text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return q + "'";
}

// A script for the real VapourSynth whose output is `file` opened by our filter (index beside
// the file) or by FFMS2's Source (index `ffindex`); with `frames`, a Python program that asks
// for those frames one after the other.
std::string write_vs_script(const bench_t &b, const std::string &name, bool ffms2,
                            const std::string &file, const std::string &ffindex,
                            const std::string &frames = "")
{
    const std::string path = b.dir + "/" + name + (frames.empty() ? ".vpy" : ".py");
    std::string text = "import vapoursynth as vs\ncore = vs.core\n";
    if (ffms2)
        text += "core.std.LoadPlugin('/usr/lib/x86_64-linux-gnu/libffms2.so.5')\n"
                "clip = core.ffms2.Source(" + py(file) + ", cachefile=" + py(ffindex) + ")\n";
    else
        text += "core.std.LoadPlugin(" + py(b.plugin.empty() ? b.built_plugin : b.plugin) + ")\n"
                "clip = core.velmo.TQLibavSource(" + py(file) + ")\n";
    if (frames.empty())
        text += "clip.set_output()\n";
    else
        text += "for n in [" + frames + "]:\n    clip.get_frame(n)\n";
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
    return path;
}

// The two sides of a real-host case: ours and FFMS2's, each a vspipe (or python3) run.
struct vs_pair_t {
    std::string ours, ffms2; // script paths
};

vs_pair_t vs_scripts(const bench_t &b, const std::string &tag, const std::string &file,
                     const std::string &ffindex, const std::string &frames = "")
{
    return {write_vs_script(b, "vs_" + tag + "_ours", false, file, ffindex, frames),
            write_vs_script(b, "vs_" + tag + "_ffms2", true, file, ffindex, frames)};
}

void vs_goals(const std::vector<side_measure_t> &m, double time_goal, bool memory_goal)
{
    char text[80];
    snprintf(text, sizeof text, "time <= %.1fx FFMS2", time_goal);
    goal(text, m[0].wall <= time_goal * m[1].wall);
    if (memory_goal)
        goal("peak memory <= 1.1x FFMS2", m[0].peak <= 1.1 * m[1].peak);
}

void bench_vs_open(const bench_t &b, const std::string &file, const std::string &name,
                   const std::string &tag, bool with_goal)
{
    const std::string tqi = file + ".tqi";
    const std::string ffindex = b.dir + "/vs_open.ffindex";
    const vs_pair_t s = vs_scripts(b, tag, file, ffindex);
    run_case(b, "Real VapourSynth, first open, no index (vspipe --info): " + name,
             {{"velmo TQLibavSource", {"vspipe", "--info", s.ours}, [tqi] { unlink(tqi.c_str()); }, {}},
              {"FFMS2 Source", {"vspipe", "--info", s.ffms2}, [ffindex] { unlink(ffindex.c_str()); }, {}}},
             [with_goal](const std::vector<side_measure_t> &m) {
                 if (with_goal)
                     vs_goals(m, 1.0, false);
             });
}

// Both sides' indexes of `file` for the real-host cases: ours beside the file, FFMS2's here.
std::string vs_ensure_indexes(const bench_t &b, const std::string &file, const std::string &tag)
{
    const std::string ffindex = b.dir + "/vs_" + tag + ".ffindex";
    const vs_pair_t s = vs_scripts(b, tag, file, ffindex);
    if (!exists(file + ".tqi"))
        run_measured({"vspipe", "--info", s.ours});
    if (!exists(ffindex))
        run_measured({"vspipe", "--info", s.ffms2});
    return ffindex;
}

void bench_vs_reopen(const bench_t &b, const std::string &file, const std::string &name)
{
    const std::string ffindex = vs_ensure_indexes(b, file, "hour");
    const vs_pair_t s = vs_scripts(b, "hour", file, ffindex);
    run_case(b, "Real VapourSynth, reopen, index present (vspipe --info): " + name,
             {{"velmo TQLibavSource", {"vspipe", "--info", s.ours}, {}, {}},
              {"FFMS2 Source", {"vspipe", "--info", s.ffms2}, {}, {}}},
             [](const std::vector<side_measure_t> &m) { vs_goals(m, 1.0, false); });
}

void bench_vs_sequential(const bench_t &b, const std::string &file, const std::string &name)
{
    const std::string ffindex = vs_ensure_indexes(b, file, "hd");
    const vs_pair_t s = vs_scripts(b, "hd", file, ffindex);
    run_case(b, "Real VapourSynth, every frame (vspipe SCRIPT .), index present: " + name,
             {{"velmo TQLibavSource", {"vspipe", s.ours, "."}, {}, {}},
              {"FFMS2 Source", {"vspipe", s.ffms2, "."}, {}, {}}},
             [](const std::vector<side_measure_t> &m) { vs_goals(m, 1.0, true); });
}

void bench_vs_random(const bench_t &b, const std::string &file, const std::string &name)
{
    const std::string ffindex = vs_ensure_indexes(b, file, "hd");
    const vs_pair_t s =
        vs_scripts(b, "hd_random", file, ffindex, random_frames(frame_count(b, file)));
    run_case(b, "Real VapourSynth, 200 seeded frames (Python get_frame), index present: " + name,
             {{"velmo TQLibavSource", {"python3", s.ours}, {}, {}},
              {"FFMS2 Source", {"python3", s.ffms2}, {}, {}}},
             [](const std::vector<side_measure_t> &m) { vs_goals(m, 0.8, true); });
}

} // namespace

int main(int argc, char **argv)
{
    bench_t b;
    b.velmohost = VELMO_HOST_PATH;
    b.ffms2_peer = FFMS2_PEER_PATH;
    b.built_plugin = VELMO_PLUGIN_PATH;
    for (const char *up : {"/../shared/hosts", "/../../shared/hosts"})
        if (b.real_hosts.empty() && exists(std::string(VELMO_SOURCE_DIR) + up + "/unpack.sh"))
            b.real_hosts = std::string(VELMO_SOURCE_DIR) + up;
    const char *tmp = getenv("TMPDIR");
    b.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmo_peers_bench";
    std::vector<std::string> cases;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            b.runs = std::max(1, atoi(argv[++i]));
        else if (a == "--work" && i + 1 < argc)
            b.dir = argv[++i];
        else if (a == "--host" && i + 1 < argc)
            b.velmohost = argv[++i];
        else if (a == "--plugin" && i + 1 < argc)
            b.plugin = argv[++i];
        else if (a == "--hosts" && i + 1 < argc)
            b.real_hosts = argv[++i];
        else if (a == "vs")
            cases.insert(cases.end(), {"vs-open", "vs-reopen", "vs-seq", "vs-random"});
        else if (a == "open" || a == "seq" || a == "random" || a == "reopen" || a == "iso-open" ||
                 a == "iso-seq" || a == "iso-random" || a == "vs-open" || a == "vs-reopen" ||
                 a == "vs-seq" || a == "vs-random")
            cases.push_back(a);
        else {
            fprintf(stderr, "usage: peers_bench [--runs N] [--work DIR] [--host VELMOHOST] "
                            "[--plugin LIB] [--hosts DIR] "
                            "[open|seq|random|reopen|iso-open|iso-seq|iso-random|"
                            "vs|vs-open|vs-reopen|vs-seq|vs-random...]\n");
            return 2;
        }
    }
    const bool all = cases.empty();
    if (all)
        cases = {"open", "seq", "random", "reopen", "iso-open", "iso-seq", "iso-random",
                 "vs-open", "vs-reopen", "vs-seq", "vs-random"};
    mkdir(b.dir.c_str(), 0755);
    auto wanted = [&](const char *c) { return std::find(cases.begin(), cases.end(), c) != cases.end(); };
    bool real_hosts = false;
    if (wanted("vs-open") || wanted("vs-reopen") || wanted("vs-seq") || wanted("vs-random")) {
        real_hosts = enter_real_hosts(b);
        if (!real_hosts && !all) {
            fprintf(stderr, "peers_bench: the real hosts are not at hand (--hosts DIR)\n");
            return 1;
        }
    }

    const std::string hd = encode_minute(b.dir, "1920x1080", "h264_1080p_60s.mp4");
    const std::string hd_name = "60 s 1080p H.264 + AAC";
    if (wanted("open"))
        bench_open(b, hd, hd_name);
    if (wanted("seq"))
        bench_sequential(b, hd, hd_name);
    if (wanted("random")) {
        bench_random(b, hd, hd_name);
        const std::string minute = encode_minute(b.dir, "1280x720", "h264_720p_60s.mp4");
        bench_random(b, loop_minute(minute, 10, b.dir + "/h264_720p_10min.mp4"),
                     "10 min 720p H.264 + AAC");
    }
    if (wanted("reopen")) {
        const std::string minute = encode_minute(b.dir, "1280x720", "h264_720p_60s.mp4");
        const std::string hour = loop_minute(minute, 60, b.dir + "/h264_720p_1h.mp4");
        bench_open(b, hour, "1 h 720p H.264 + AAC");
        bench_reopen(b, hour, "1 h 720p H.264 + AAC");
    }
    if (wanted("iso-open") || wanted("iso-seq") || wanted("iso-random")) {
        const std::string minute = encode_minute(b.dir, "1280x720", "h264_720p_60s.mp4");
        const std::string hour = loop_minute(minute, 60, b.dir + "/h264_720p_1h.mp4");
        const std::string ten = loop_minute(minute, 10, b.dir + "/h264_720p_10min.mp4");
        const std::string hour_name = "1 h 720p H.264 + AAC";
        const std::string ten_name = "10 min 720p H.264 + AAC";
        if (wanted("iso-open")) {
            bench_iso_video_open(b, hour, hour_name);
            bench_iso_open(b, hour, hour_name);
        }
        if (wanted("iso-seq")) {
            bench_iso_video_sequential(b, hd, hd_name);
            bench_iso_sequential(b, ten, ten_name);
        }
        if (wanted("iso-random")) {
            bench_iso_video_random(b, hd, hd_name);
            bench_iso_video_random(b, ten, ten_name);
            bench_iso_random(b, ten, ten_name);
        }
    }
    if (real_hosts) {
        if (wanted("vs-open") || wanted("vs-reopen")) {
            // A plain long file, quick to make: 640x360, GOP 250, no B-frames.
            const std::string hour = b.dir + "/h264_360p_1h.mp4";
            make_media(hour, "-f lavfi -i testsrc2=size=640x360:rate=25:duration=3600 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000:duration=3600 -c:v libx264 "
                             "-preset ultrafast -pix_fmt yuv420p -x264-params keyint=250 -c:a aac "
                             "-b:a 128k -shortest");
            const std::string hour_name = "1 h 640x360 H.264 + AAC";
            if (wanted("vs-open")) {
                bench_vs_open(b, hour, hour_name, "hour", true);
                bench_vs_open(b, hd, hd_name, "hd", false);
            }
            if (wanted("vs-reopen"))
                bench_vs_reopen(b, hour, hour_name);
        }
        if (wanted("vs-seq"))
            bench_vs_sequential(b, hd, hd_name);
        if (wanted("vs-random"))
            bench_vs_random(b, hd, hd_name);
    }
    return 0;
}
