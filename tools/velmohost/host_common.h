// What both stand-in hosts share: the command line, frame lists, picture hashing and
// the output files (YUV4MPEG2 for pictures, WAVE for samples).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// Exit statuses.
enum {
    HOST_EXIT_OK = 0,
    HOST_EXIT_PLUGIN_ERROR = 1, // creation or a request failed; the plugin's text is on stderr
    HOST_EXIT_USAGE = 2,
    HOST_EXIT_HOST_ERROR = 3, // the plugin could not be loaded or misused the host interface
};

struct host_options_t {
    bool avs = false;
    bool list = false;              // print the plugin's registration and stop
    bool reinit = false;            // AviSynth+: initialise twice, each time with another table
    bool unload_with_clip = false;  // AviSynth+: unload the plugin with the clip still held
    std::string plugin_path;
    std::string frames;             // frame list as given; empty: none (or all with --md5/--out)
    bool md5 = false;
    bool trust_frames = false;      // skip hashing delivered frames to see they stay unchanged
    std::string out_path;           // .wav: audio; anything else: YUV4MPEG2
    int props_frame = -1;           // -1: none
    std::vector<std::pair<int64_t, int64_t>> audio; // START, COUNT of each --audio, in order
    std::string function;
    std::string media;
    std::vector<std::pair<std::string, std::string>> args; // name=value, in order
};

// Parses the command line; on failure returns false with the reason in `error`.
bool parse_host_options(int argc, char **argv, host_options_t *opts, std::string *error);
bool out_path_is_wav(const std::string &path);

// One step of a frame list: frames first..last inclusive, descending when last < first.
struct frame_range_t {
    int first;
    int last;
};
// "5,2,9", "0-99", "9-0", "all" (0..num_frames-1) and mixes of them.
bool parse_frame_list(const std::string &spec, int num_frames, std::vector<frame_range_t> *out,
                      std::string *error);
// Calls `visit` for each frame of the list in order; stops when it returns false.
template <typename Visit> bool for_each_frame(const std::vector<frame_range_t> &list, Visit visit)
{
    for (const frame_range_t &r : list) {
        int step = r.last < r.first ? -1 : 1;
        for (int64_t n = r.first;; n += step) {
            if (!visit(static_cast<int>(n)))
                return false;
            if (n == r.last)
                break;
        }
    }
    return true;
}

// One plane of a picture as it is hashed and written: `rows` rows of `row_bytes` bytes,
// row r at data + r * stride (a negative stride walks a bottom-up plane top-down).
struct plane_view_t {
    const uint8_t *data;
    std::ptrdiff_t stride;
    int row_bytes;
    int rows;
};

// md5 of the planes packed tightly, plane after plane, rows without padding.
std::string picture_md5(const std::vector<plane_view_t> &planes);
// md5 of `size` bytes at `data`, as 32 lowercase hex digits.
std::string buffer_md5(const void *data, size_t size);

// YUV4MPEG2 output; `tag` is the colour-space tag for the ffmpeg pixel format, empty when
// the format has none.
std::string y4m_colorspace_tag(const std::string &pix_fmt);
struct y4m_writer_t {
    FILE *file = nullptr;
    std::string path;
};
bool y4m_open(y4m_writer_t *w, const std::string &path, int width, int height, int64_t fps_num,
              int64_t fps_den, const std::string &tag, std::string *error);
bool y4m_write_frame(y4m_writer_t *w, const std::vector<plane_view_t> &planes);
bool y4m_close(y4m_writer_t *w);

// WAVE output of interleaved samples; the sizes are filled in at close.
struct wav_writer_t {
    FILE *file = nullptr;
    uint64_t data_bytes = 0;
};
bool wav_open(wav_writer_t *w, const std::string &path, int channels, int rate,
              int bytes_per_sample, bool is_float, std::string *error);
bool wav_write(wav_writer_t *w, const void *data, size_t size);
bool wav_close(wav_writer_t *w);

// Reports a misuse of the host interface by the plugin and ends the process, as a host would.
[[noreturn]] void host_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Frame planes. Both hosts keep the buffers of released frames and hand them out again for
// frames of the same size, so that a clip served frame after frame writes into memory that is
// already mapped; the stand-in does so only with --trust-frames, since fresh buffers let the
// sanitizers see a plugin writing to a frame it has released.
void set_plane_recycling(bool on);
// Null when out of memory. `alignment` is a power of 2.
uint8_t *acquire_plane(size_t size, size_t alignment);
void release_plane(uint8_t *plane, size_t size, size_t alignment);

// "key=value" on standard output.
void print_property(const std::string &key, const std::string &value);
void print_property(const std::string &key, int64_t value);

// The program's entry points per host; `library` is the dlopen handle.
int run_vapoursynth_host(void *library, const host_options_t &opts);
int run_avisynth_host(void *library, const host_options_t &opts);
