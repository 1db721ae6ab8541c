// Test helpers: generated media, scratch folders and the ffmpeg/ffprobe oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo_test {

// Path of a file made by tests/media/generate.sh.
std::string media_path(const std::string &name);

// A fresh folder under the build folder, unique to this process and call.
std::string make_scratch_dir(const std::string &tag);

// Copies a generated file into a scratch folder (index files are written beside their source).
std::string copy_media_to(const std::string &name, const std::string &dir);

// Quotes a word for /bin/sh.
std::string shell_quote(const std::string &word);

// Runs a shell command; returns its standard output, and the exit status through `status`.
std::string run_capture(const std::string &command, int *status = nullptr);

// ffmpeg's own decode of the first video stream: one md5 per frame, in output order,
// of the planes converted to `pix_fmt` and packed tightly; `input_args` go before -i
// (demuxer options such as "-ignore_editlist 1"), `output_args` after it (such as
// "-sws_flags fast_bilinear").
std::vector<std::string> ffmpeg_video_md5s(const std::string &path, const std::string &pix_fmt,
                                           const std::string &input_args = "",
                                           const std::string &output_args = "");

// Frames 1..count asked for in seek pairs, each pair followed by frames just after its second
// target: a frame near the end, one near the start, then 1, 2 and 5 frames after that one.
std::vector<uint32_t> seek_pair_frames(uint32_t count);

// ffprobe's count of the `what` ("frames": decoded, "packets": read) of one stream selector
// ("v:0", "0"), with `input_args` before the file; -1 when ffprobe gives none.
int ffprobe_count(const std::string &path, const std::string &stream, const std::string &what,
                  const std::string &input_args = "");

// ffprobe -show_entries ENTRIES -of csv=p=0 for one stream selector ("v:0", "a:0").
// One row a line, fields split at commas.
std::vector<std::vector<std::string>> ffprobe_rows(const std::string &path,
                                                   const std::string &stream,
                                                   const std::string &section,
                                                   const std::string &entries);

// ffmpeg's decode of the first audio stream as raw little-endian samples in `fmt`
// ("s16le", "s32le", "f32le", ...), with optional extra output arguments (e.g. "-ac 2").
std::vector<unsigned char> ffmpeg_audio_pcm(const std::string &path, const std::string &fmt,
                                            const std::string &extra_args = "");

// Reads a whole file; empty when it cannot be read.
std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, const void *data, size_t size);

// md5 of a byte range, as lowercase hex.
std::string md5_hex(const void *data, size_t size);

} // namespace velmo_test

namespace velmo_test {

// ffmpeg_audio_pcm with `input_args` placed before -i, where decoder options such as
// "-flags2 +skip_manual" take effect.
std::vector<unsigned char> ffmpeg_audio_pcm_with_input_args(const std::string &path,
                                                            const std::string &fmt,
                                                            const std::string &input_args,
                                                            const std::string &extra_args = "");

} // namespace velmo_test

namespace velmo_test {

// How a generated WAVE file reaches its path: written in place, piped (no seeking back to
// fill in the sizes, which stay unknown), or written whole and then cut to two thirds plus a
// byte (the sizes then say more than the file holds).
enum class wave_output { written, piped, cut };

// A WAVE file of a two-tone source (22050 Hz, `seconds` long) made by ffmpeg with
// `encode_args` (such as "-c:a pcm_s24le"). ffmpeg's exit status, 0 on success.
int make_wave(const std::string &path, const std::string &encode_args, wave_output output,
              double seconds);

} // namespace velmo_test
