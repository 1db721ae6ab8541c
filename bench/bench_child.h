// Helpers of the benches that measure work in child processes: wall time and peak memory of
// a child, medians, and the making of media files once.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct measure_t {
    double seconds;
    double peak_mib;
};

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The exit status of a shell command, or -1.
inline int run(const std::string &command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `work` in a child process; its wall time and peak memory. `work` returns a value,
// negative for a failure, which ends the bench; the value reaches `result` when given.
template <typename F> measure_t in_child(F work, long long *result = nullptr)
{
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long long value = work();
        ssize_t written = write(fds[1], &value, sizeof value);
        _exit(written == (ssize_t)sizeof value && value >= 0 ? 0 : 1);
    }
    close(fds[1]);
    long long value = -1;
    if (read(fds[0], &value, sizeof value) != (ssize_t)sizeof value)
        value = -1;
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench: a run failed (status %d)\n", status);
        std::exit(1);
    }
    if (result)
        *result = value;
    return {seconds, usage.ru_maxrss / 1024.0};
}

// The middle value; for an even count the mean of the two middle ones.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The arguments every media bench takes: [--runs N] [--work DIR] [FILE]; `folder` names the
// default work folder under $TMPDIR.
struct bench_args_t {
    int runs = 5;
    std::string work;
    std::string file;
};

inline bench_args_t parse_bench_args(int argc, char **argv, const std::string &folder)
{
    bench_args_t args;
    const char *tmp = getenv("TMPDIR");
    args.work = std::string(tmp ? tmp : "/tmp") + "/" + folder;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            args.runs = std::max(1, atoi(argv[++i]));
        else if (arg == "--work" && i + 1 < argc)
            args.work = argv[++i];
        else
            args.file = arg;
    }
    return args;
}

// `work`/`looped_name`: `minutes` loops, copied without re-encoding, of a one-minute 24 fps
// H.264 + AAC clip of `size` kept as `work`/minute_24fps.mp4 (both made once). Empty on failure.
inline std::string make_looped_clip(const std::string &work, const char *size,
                                    const char *video_rate, const char *audio_rate, int minutes,
                                    const std::string &looped_name)
{
    run("mkdir -p '" + work + "'");
    std::string minute = work + "/minute_24fps.mp4";
    std::string looped = work + "/" + looped_name;
    if (!exists(minute) &&
        run(std::string("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                        "testsrc2=size=") +
            size +
            ":rate=24:duration=60 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000:duration=60 -c:v libx264 -preset "
            "veryfast -b:v " +
            video_rate + " -g 48 -pix_fmt yuv420p -c:a aac -b:a " + audio_rate + " -shortest '" +
            minute + "'") != 0)
        return "";
    if (!exists(looped) &&
        run("ffmpeg -hide_banner -loglevel error -nostdin -y -stream_loop " +
            std::to_string(minutes - 1) + " -i '" + minute + "' -c copy '" + looped + "'") != 0)
        return "";
    return looped;
}

// The hour-long file of the box benches, made in `work` once.
inline std::string box_bench_clip(const std::string &work)
{
    return make_looped_clip(work, "320x240", "300k", "64k", 60, "hour_24fps.mp4");
}
