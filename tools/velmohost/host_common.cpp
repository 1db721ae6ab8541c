// Command line, frame lists, picture hashing and output files of the stand-in host.
#include "tools/velmohost/host_common.h"

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

namespace {

// Accepts a decimal integer only if it fills the whole string, so "12x" and a lone "-" fail. A
// sign or leading blanks pass, because strtoll takes them. *value is written only on success.
bool parse_int64(const std::string &text, int64_t *value)
{
    if (text.empty())
        return false;
    // strtoll reports overflow through errno and never clears it, so a leftover value from an
    // earlier call would reject good input.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end != '\0')
        return false;
    *value = v;
    return true;
}

// Stricter than parse_int64: the first character must be a digit, which rules out signs and
// leading blanks, and the result must fit an int. parse_frame_list depends on this to treat '-' as
// its own syntax.
bool parse_frame_number(const std::string &text, int *value)
{
    int64_t v;
    if (text.empty() || text[0] < '0' || text[0] > '9' || !parse_int64(text, &v) || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// Stores the low 16 bits with the low byte first, whatever the byte order of the machine: 0x1234
// becomes 34 12.
void put_le16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

// The test ignores case, so "A.WAV" counts too. The length check keeps the pointer arithmetic
// inside strings shorter than the suffix.
bool out_path_is_wav(const std::string &path)
{
    return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".wav") == 0;
}

// Fills opts in one pass over argv, then checks the combinations that depend on several options.
// On failure *error holds the message, and opts may already be partly filled.
bool parse_host_options(int argc, char **argv, host_options_t *opts, std::string *error)
{
    // Everything that does not start with "--" is collected here, so options may stand before,
    // between or after the function, the media file and the arguments.
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the next argv entry as the option's value and advances the loop's own i, so that
        // entry is not parsed again. The entry is taken as it is, even if it starts with "--".
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--avs") {
            opts->avs = true;
        } else if (arg == "--reinit") {
            opts->reinit = true;
        } else if (arg == "--unload-with-clip") {
            opts->unload_with_clip = true;
        } else if (arg == "--list") {
            opts->list = true;
        } else if (arg == "--md5") {
            opts->md5 = true;
        } else if (arg == "--trust-frames") {
            opts->trust_frames = true;
        } else if (arg == "--plugin") {
            if (!value(&opts->plugin_path))
                return false;
        } else if (arg == "--frames") {
            if (!value(&opts->frames))
                return false;
            if (opts->frames.empty()) {
                *error = "--frames needs a list";
                return false;
            }
        } else if (arg == "--out") {
            if (!value(&opts->out_path))
                return false;
        } else if (arg == "--props") {
            if (!value(&v))
                return false;
            if (!parse_frame_number(v, &opts->props_frame)) {
                *error = "--props needs a frame number, not \"" + v + "\"";
                return false;
            }
        } else if (arg == "--audio") {
            if (!value(&v))
                return false;
            size_t colon = v.find(':');
            int64_t start, count;
            // The start may be negative but the count may not: "-100:50" is accepted, "0:-1" is
            // refused. A second colon ends up in the count text and fails there.
            if (colon == std::string::npos || !parse_int64(v.substr(0, colon), &start) ||
                !parse_int64(v.substr(colon + 1), &count) || count < 0) {
                *error = "--audio needs START:COUNT, not \"" + v + "\"";
                return false;
            }
            // Each --audio adds another request, in command line order.
            opts->audio.emplace_back(start, count);
        } else if (arg.compare(0, 2, "--") == 0) {
            *error = "unknown option " + arg;
            return false;
        } else {
            words.push_back(arg);
        }
    }
    // Listing needs no function or media file, so it returns before the checks below, which would
    // demand them.
    if (opts->list) {
        if (!words.empty()) {
            *error = "--list takes no function";
            return false;
        }
        return true;
    }
    if (words.size() < 2) {
        *error = "a function and a media file are needed";
        return false;
    }
    opts->function = words[0];
    opts->media = words[1];
    for (size_t i = 2; i < words.size(); i++) {
        // Only the first '=' separates, so "a=b=c" gives name "a" and value "b=c". An empty value
        // is allowed, an empty name is not.
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "arguments are name=value, not \"" + words[i] + "\"";
            return false;
        }
        std::string name = words[i].substr(0, eq);
        for (auto &a : opts->args)
            if (a.first == name) {
                *error = "argument " + name + " given twice";
                return false;
            }
        opts->args.emplace_back(name, words[i].substr(eq + 1));
    }
    // Checked after the loop so that --avs may come later on the command line than the options
    // that need it. If several of them are present, the message names just one, in the order
    // tested here.
    if ((!opts->audio.empty() || opts->reinit || opts->unload_with_clip) && !opts->avs) {
        *error = std::string(opts->reinit             ? "--reinit"
                             : opts->unload_with_clip ? "--unload-with-clip"
                                                      : "--audio") +
                 " needs --avs";
        return false;
    }
    if (!opts->out_path.empty() && out_path_is_wav(opts->out_path) && opts->audio.empty()) {
        *error = "a .wav output needs --audio";
        return false;
    }
    return true;
}

// Turns a comma-separated list into inclusive ranges in the order written, keeping duplicates.
// With 10 frames, "all,3,-1" gives 0-9, 3-3 and -1 to -1. Explicit numbers are not compared with
// num_frames; only "all" uses it. On failure *out keeps the items parsed before the bad one.
bool parse_frame_list(const std::string &spec, int num_frames, std::vector<frame_range_t> *out,
                      std::string *error)
{
    out->clear();
    size_t pos = 0;
    // The comparison is <= so that an empty item after a trailing comma is still seen and refused:
    // "5," leaves pos at 2, equal to the size. An empty spec fails the same way. After the last
    // item pos is set to size + 1, which ends the loop.
    while (pos <= spec.size()) {
        size_t comma = spec.find(',', pos);
        std::string item = spec.substr(pos, comma == std::string::npos ? std::string::npos
                                                                       : comma - pos);
        pos = comma == std::string::npos ? spec.size() + 1 : comma + 1;
        if (item == "all") {
            // A clip without frames makes "all" add nothing, which is not an error.
            if (num_frames > 0)
                out->push_back({0, num_frames - 1});
            continue;
        }
        // A leading '-' makes a negative single number (a range starts at 0 or above), so a
        // negative request reaches the host's own handling of it.
        bool negative = !item.empty() && item[0] == '-';
        std::string body = negative ? item.substr(1) : item;
        size_t dash = body.find('-');
        frame_range_t r;
        // With no dash left in body this is a single number; otherwise both halves must be plain
        // frame numbers. "-3-7" fails because a negative item may not be a range.
        bool ok = dash == std::string::npos
                      ? parse_frame_number(body, &r.first)
                      : !negative && parse_frame_number(body.substr(0, dash), &r.first) &&
                            parse_frame_number(body.substr(dash + 1), &r.last);
        if (!ok) {
            *error = "bad frame list item \"" + item + "\" (use N, -N, N-M, or all)";
            return false;
        }
        if (negative)
            r.first = -r.first;
        if (dash == std::string::npos)
            r.last = r.first;
        out->push_back(r);
    }
    return true;
}

namespace {

// Writes the high half of each byte first, the usual way to print an MD5, so byte 0x3f becomes
// "3f".
std::string digest_hex(const uint8_t digest[16])
{
    static const char hex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; i++) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    return text;
}

} // namespace

// Hashes the visible bytes of each row, plane after plane, as one stream. Bytes between row_bytes
// and stride are left out, so the same picture gives the same hash whatever its row padding. Plane
// order matters; dimensions and format are not part of the hash.
std::string picture_md5(const std::vector<plane_view_t> &planes)
{
    AVMD5 *ctx = av_md5_alloc();
    if (!ctx) {
        fprintf(stderr, "velmohost: out of memory\n");
        exit(HOST_EXIT_HOST_ERROR);
    }
    av_md5_init(ctx);
    for (const plane_view_t &p : planes)
        for (int r = 0; r < p.rows; r++)
            av_md5_update(ctx, p.data + r * p.stride, static_cast<size_t>(p.row_bytes));
    uint8_t digest[16];
    av_md5_final(ctx, digest);
    av_free(ctx);
    return digest_hex(digest);
}

std::string buffer_md5(const void *data, size_t size)
{
    uint8_t digest[16];
    av_md5_sum(digest, static_cast<const uint8_t *>(data), size);
    return digest_hex(digest);
}

// Maps a pixel format name to the tag for the C field of the Y4M header. An empty result means
// there is no tag for the format, which includes big-endian ones.
std::string y4m_colorspace_tag(const std::string &pix_fmt)
{
    static const struct {
        const char *pix_fmt;
        const char *tag;
    } tags[] = {
        {"yuv420p", "420jpeg"}, {"yuv422p", "422"},     {"yuv444p", "444"},
        {"yuv411p", "411"},     {"gray", "mono"},       {"gray10le", "mono10"},
        {"gray12le", "mono12"}, {"gray16le", "mono16"},
    };
    for (auto &t : tags)
        if (pix_fmt == t.pix_fmt)
            return t.tag;
    // yuv420p10le -> 420p10 and the like, for 9 to 16 bits.
    for (const char *ss : {"420", "422", "444"}) {
        std::string head = std::string("yuv") + ss + "p";
        // The size check leaves at least one character between the prefix and "le". For
        // "yuv420p10le" the prefix is 7 long, the middle is "10", and the result is "420p10".
        if (pix_fmt.size() > head.size() + 2 && pix_fmt.compare(0, head.size(), head) == 0 &&
            pix_fmt.compare(pix_fmt.size() - 2, 2, "le") == 0) {
            std::string bits = pix_fmt.substr(head.size(), pix_fmt.size() - head.size() - 2);
            if (bits == "9" || bits == "10" || bits == "12" || bits == "14" || bits == "16")
                return std::string(ss) + "p" + bits;
        }
    }
    return "";
}

bool y4m_open(y4m_writer_t *w, const std::string &path, int width, int height, int64_t fps_num,
              int64_t fps_den, const std::string &tag, std::string *error)
{
    w->file = fopen(path.c_str(), "wb");
    if (!w->file) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    w->path = path;
    // A rate with either part zero or negative is written as 0:0, the Y4M form for an unknown
    // rate.
    if (fps_num <= 0 || fps_den <= 0) { // unknown rate
        fps_num = 0;
        fps_den = 0;
    }
    fprintf(w->file, "YUV4MPEG2 W%d H%d F%lld:%lld Ip A0:0 C%s\n", width, height,
            static_cast<long long>(fps_num), static_cast<long long>(fps_den), tag.c_str());
    return !ferror(w->file);
}

// Writes rows without their stride padding, since Y4M frames are packed; planes must come in the
// order the header's tag implies. The stream's error flag is sticky, so false can also stem from
// an earlier write.
bool y4m_write_frame(y4m_writer_t *w, const std::vector<plane_view_t> &planes)
{
    fputs("FRAME\n", w->file);
    for (const plane_view_t &p : planes)
        for (int r = 0; r < p.rows; r++)
            fwrite(p.data + r * p.stride, 1, static_cast<size_t>(p.row_bytes), w->file);
    return !ferror(w->file);
}

// Closing an already closed writer succeeds and does nothing, because file is reset to null.
bool y4m_close(y4m_writer_t *w)
{
    if (!w->file)
        return true;
    bool ok = !ferror(w->file);
    // fclose flushes buffered data and can be the first call to notice a full disk, so its result
    // counts. It stands before "&& ok" so that the file is closed even after an earlier error.
    ok = fclose(w->file) == 0 && ok;
    w->file = nullptr;
    return ok;
}

// Writes the fixed 44-byte header and leaves the two size fields zero, as the length is not known
// yet. The file is complete only after wav_close.
bool wav_open(wav_writer_t *w, const std::string &path, int channels, int rate,
              int bytes_per_sample, bool is_float, std::string *error)
{
    w->file = fopen(path.c_str(), "wb");
    if (!w->file) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    w->data_bytes = 0;
    uint8_t h[44] = {};
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, is_float ? 3 : 1); // IEEE float or integer PCM
    put_le16(h + 22, static_cast<unsigned>(channels));
    put_le32(h + 24, static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per sample frame, then bits per sample. Stereo 16-bit at 48000
    // Hz gives 192000, 4 and 16.
    put_le32(h + 28, static_cast<uint32_t>(rate) * channels * bytes_per_sample);
    put_le16(h + 32, static_cast<unsigned>(channels * bytes_per_sample));
    put_le16(h + 34, static_cast<unsigned>(bytes_per_sample * 8));
    memcpy(h + 36, "data", 4);
    fwrite(h, 1, sizeof h, w->file); // sizes are patched at close
    return !ferror(w->file);
}

bool wav_write(wav_writer_t *w, const void *data, size_t size)
{
    w->data_bytes += size;
    // An empty write succeeds without touching data, so the pointer does not matter then.
    return !size || fwrite(data, 1, size, w->file) == size;
}

bool wav_close(wav_writer_t *w)
{
    if (!w->file)
        return true;
    bool ok = !ferror(w->file) && w->data_bytes <= 0xFFFFFFFFu - 36;
    // The pad byte has to be written before the seeks below, while the file position is still at
    // the end of the samples.
    if (w->data_bytes & 1) // chunks are padded to even sizes
        ok = fputc(0, w->file) != EOF && ok;
    uint8_t size[4];
    // The RIFF size covers everything after its own 8 bytes: 36 remaining header bytes, the data
    // and the pad. The data size leaves the pad out. For 3 data bytes the fields hold 40 and 3.
    put_le32(size, static_cast<uint32_t>(36 + w->data_bytes + (w->data_bytes & 1)));
    ok = fseek(w->file, 4, SEEK_SET) == 0 && fwrite(size, 1, 4, w->file) == 4 && ok;
    put_le32(size, static_cast<uint32_t>(w->data_bytes));
    ok = fseek(w->file, 40, SEEK_SET) == 0 && fwrite(size, 1, 4, w->file) == 4 && ok;
    ok = fclose(w->file) == 0 && ok;
    w->file = nullptr;
    return ok;
}

// Ends the process at once with a printf-style message. _exit runs no atexit handlers or static
// destructors and flushes no streams, so stdout is flushed first to keep the properties already
// printed.
void host_fatal(const char *format, ...)
{
    fflush(stdout);
    fputs("velmohost: fatal: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
    _exit(HOST_EXIT_HOST_ERROR);
}

void print_property(const std::string &key, const std::string &value)
{
    printf("%s=%s\n", key.c_str(), value.c_str());
}

void print_property(const std::string &key, int64_t value)
{
    printf("%s=%lld\n", key.c_str(), static_cast<long long>(value));
}

// ---------------------------------------------------------------------------------------------
// Frame planes

namespace {

// Guards plane_recycling, plane_pool and plane_pool_bytes, which the three functions below share.
std::mutex plane_pool_lock;
bool plane_recycling = false;
// Released planes by size and alignment; at most `plane_pool_limit` bytes are kept.
struct plane_pool_t : std::multimap<std::pair<size_t, size_t>, uint8_t *> {
    ~plane_pool_t()
    {
        for (auto &kept : *this)
            free(kept.second);
    }
} plane_pool;
size_t plane_pool_bytes = 0;
const size_t plane_pool_limit = size_t(1) << 30;

} // namespace

// Switching recycling off only stops release_plane from keeping more planes. Those already pooled
// stay and can still be handed out by acquire_plane.
void set_plane_recycling(bool on)
{
    std::lock_guard<std::mutex> lock(plane_pool_lock);
    plane_recycling = on;
}

// Returns a pooled plane of exactly this size and alignment, or allocates one. A reused plane
// still holds its old contents, so callers must not expect zeroed memory. Give it back through
// release_plane with the same size and alignment.
uint8_t *acquire_plane(size_t size, size_t alignment)
{
    // Zero-sized planes get one alignment unit. release_plane makes the same substitution, so the
    // pool key and the byte count agree.
    if (size == 0)
        size = alignment;
    {
        std::lock_guard<std::mutex> lock(plane_pool_lock);
        auto kept = plane_pool.find({size, alignment});
        if (kept != plane_pool.end()) {
            uint8_t *plane = kept->second;
            plane_pool.erase(kept);
            plane_pool_bytes -= size;
            return plane;
        }
    }
    // aligned_alloc wants a size that is a multiple of the alignment.
    size_t rounded = (size + alignment - 1) / alignment * alignment;
    return static_cast<uint8_t *>(aligned_alloc(alignment, rounded));
}

// Keeps the plane for reuse if recycling is on and it fits under the limit, and frees it
// otherwise. The size and alignment become the pool key, so wrong values would hand a later caller
// a buffer of the wrong size. Null is ignored.
void release_plane(uint8_t *plane, size_t size, size_t alignment)
{
    if (!plane)
        return;
    if (size == 0)
        size = alignment;
    {
        std::lock_guard<std::mutex> lock(plane_pool_lock);
        if (plane_recycling && plane_pool_bytes + size <= plane_pool_limit) {
            plane_pool.emplace(std::make_pair(size, alignment), plane);
            plane_pool_bytes += size;
            return;
        }
    }
    // Reached after the lock is released, so other threads do not wait for the free.
    free(plane);
}
