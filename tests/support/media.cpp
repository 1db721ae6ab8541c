/*
 * Runs ffmpeg and ffprobe as shell commands and turns what they print or write into values that
 * tests compare with their own results. The helpers build a command line, quote its paths with
 * shell_quote and hand it to run_capture; argument strings such as `input_args` are pasted in
 * unquoted, so one string can hold several options. The decoded audio takes another route: ffmpeg
 * writes it to a scratch folder and read_file loads it. Apart from make_wave, the helpers here
 * drop the exit status, so a failed command shows as empty or short output.
 */
#include "support/media.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/md5.h>
}

namespace velmo_test {

std::string media_path(const std::string &name)
{
    return std::string(VELMO_MEDIA_DIR) + "/" + name;
}

std::string make_scratch_dir(const std::string &tag)
{
    // The counter separates calls with the same tag, from whatever thread, and the process number
    // in the name separates test programs running at once.
    static std::atomic<int> counter{0};
    std::string root = std::string(VELMO_BINARY_DIR) + "/scratch";
    // Fails without effect when the folder exists already. mkdir makes one level, so the build
    // folder itself must be there.
    mkdir(root.c_str(), 0755);
    std::string dir = root + "/" + tag + "." + std::to_string(getpid()) + "." +
                      std::to_string(counter++);
    // Process numbers come round again, so a folder of this name may be left from an earlier run;
    // it is emptied to keep the promise of a fresh one.
    run_capture("rm -rf " + shell_quote(dir));
    mkdir(dir.c_str(), 0755);
    return dir;
}

std::string copy_media_to(const std::string &name, const std::string &dir)
{
    std::string dest = dir + "/" + name;
    auto bytes = read_file(media_path(name));
    write_file(dest, bytes.data(), bytes.size());
    return dest;
}

std::string shell_quote(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word) {
        // Within single quotes the shell takes everything literally but the quote itself, so the
        // word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string run_capture(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[65536];
    size_t n;
    // Appending by length keeps zero bytes, so binary output survives.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int rc = pclose(pipe);
    // A shell ended by a signal has no exit status and gives -1, the same as a pipe that could not
    // be opened.
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

int ffprobe_count(const std::string &path, const std::string &stream, const std::string &what,
                  const std::string &input_args)
{
    std::string out = run_capture("ffprobe -v error " + input_args + " -count_" + what +
                                  " -select_streams " + stream + " -show_entries stream=nb_read_" +
                                  what + " -of csv=p=0 " + shell_quote(path));
    // The first character is tested because ffprobe can answer with text such as N/A, on which
    // stoi would throw. stoi stops at the line end, so "48\n" gives 48.
    return out.empty() || !isdigit(static_cast<unsigned char>(out[0])) ? -1 : std::stoi(out);
}

std::vector<uint32_t> seek_pair_frames(uint32_t count)
{
    std::vector<uint32_t> frames;
    // With count 48 the step is 8: a = 1 gives 48, 1, 2, 3, 6 and a = 9 gives 40, 9, 10, 11, 14.
    // Below 6 the division gives 0, and max keeps the loop moving.
    for (uint32_t a = 1; a <= count; a += std::max(1u, count / 6)) {
        frames.push_back(count + 1 - a);
        frames.push_back(a);
        for (uint32_t step : {1u, 2u, 5u})
            if (a + step <= count)
                frames.push_back(a + step);
    }
    return frames;
}

std::vector<std::string> ffmpeg_video_md5s(const std::string &path, const std::string &pix_fmt,
                                           const std::string &input_args,
                                           const std::string &output_args)
{
    // Passthrough stops ffmpeg from repeating or dropping frames to even out the rate, so the
    // lines match the decoded frames one to one.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin " + input_args + " -i " +
                      shell_quote(path) + " " + output_args +
                      " -map 0:v:0 -fps_mode passthrough -pix_fmt " + pix_fmt +
                      " -f framemd5 -";
    std::istringstream lines(run_capture(cmd));
    std::vector<std::string> md5s;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last column of a framemd5 line. find_last_of looks for either character,
        // not for the pair.
        auto last = line.find_last_of(", ");
        md5s.push_back(line.substr(last + 1));
    }
    return md5s;
}

std::vector<std::vector<std::string>> ffprobe_rows(const std::string &path,
                                                   const std::string &stream,
                                                   const std::string &section,
                                                   const std::string &entries)
{
    std::string cmd = "ffprobe -v error -select_streams " + stream + " -show_entries " +
                      section + "=" + entries + " -of csv=p=0 " + shell_quote(path);
    std::istringstream lines(run_capture(cmd));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::vector<std::string> fields;
        std::string field;
        std::istringstream in(line);
        while (std::getline(in, field, ','))
            fields.push_back(field);
        // getline reports no field after a final comma, so "a,b," would give two fields; the empty
        // third is added to keep columns in place.
        if (!line.empty() && line.back() == ',')
            fields.push_back("");
        rows.push_back(fields);
    }
    return rows;
}

std::vector<unsigned char> ffmpeg_audio_pcm(const std::string &path, const std::string &fmt,
                                            const std::string &extra_args)
{
    std::string out = make_scratch_dir("pcm") + "/out.raw";
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -i " + shell_quote(path) +
                      " -map 0:a:0 " + extra_args + " -f " + fmt + " " + shell_quote(out);
    run_capture(cmd);
    return read_file(out);
}

std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
}

std::string md5_hex(const void *data, size_t size)
{
    uint8_t digest[16];
    av_md5_sum(digest, static_cast<const uint8_t *>(data), size);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        // High half first: 0xA5 becomes "a5".
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

} // namespace velmo_test

namespace velmo_test {

std::vector<unsigned char> ffmpeg_audio_pcm_with_input_args(const std::string &path,
                                                            const std::string &fmt,
                                                            const std::string &input_args,
                                                            const std::string &extra_args)
{
    std::string out = make_scratch_dir("pcm") + "/out.raw";
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y " + input_args + " -i " +
                shell_quote(path) + " -map 0:a:0 " + extra_args + " -f " + fmt + " " +
                shell_quote(out));
    return read_file(out);
}

} // namespace velmo_test

namespace velmo_test {

int make_wave(const std::string &path, const std::string &encode_args, wave_output output,
              double seconds)
{
    std::string whole = path + ".whole.wav";
    // Output sent to "-" reaches the file through the shell, and ffmpeg treats it as a pipe it
    // cannot seek in.
    std::string target = output == wave_output::piped ? "-f wav - > " + shell_quote(path)
                         : output == wave_output::cut ? shell_quote(whole)
                                                      : shell_quote(path);
    int status = 0;
    run_capture("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=22050:d=" +
                    std::to_string(seconds) + "' " + encode_args + " " + target + " 2>&1",
                &status);
    // After a failed run there may be no whole file to cut, so `path` is left alone and the status
    // tells the caller.
    if (status == 0 && output == wave_output::cut) {
        std::vector<unsigned char> bytes = read_file(whole);
        // A whole file of 3000 bytes is cut to 2001.
        write_file(path, bytes.data(), bytes.size() * 2 / 3 + 1);
    }
    return status;
}

} // namespace velmo_test
