#include "reader/media_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
struct media_file_t {
    int fd;
};

// Reads and seeks as libavformat's file protocol does: an interrupted read is tried again, and
// the size of a FIFO is 0.
int read_media_file(void *opaque, uint8_t *buf, int size)
{
    const int fd = static_cast<media_file_t *>(opaque)->fd;
    for (;;) {
        const ssize_t n = read(fd, buf, static_cast<size_t>(size));
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0)
            return AVERROR_EOF;
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

int64_t seek_media_file(void *opaque, int64_t offset, int whence)
{
    const int fd = static_cast<media_file_t *>(opaque)->fd;
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        if (fstat(fd, &st) < 0)
            return AVERROR(errno);
        return S_ISFIFO(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    }
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

bool is_media_io(const AVIOContext *pb)
{
    return pb->read_packet == read_media_file;
}

void free_media_io(AVIOContext **pb)
{
    if (!*pb)
        return;
    media_file_t *file = static_cast<media_file_t *>((*pb)->opaque);
    // libavformat may have put a buffer of its own in place of ours (after probing).
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
    if (file)
        close(file->fd);
    free(file);
}

// Our I/O context for `path`, or null where libavformat opens it its own way: a name with a
// colon (a protocol, or "file:" itself), one a demuxer takes without a file (an image
// sequence's pattern), anything but a regular file, or a file that does not open.
AVIOContext *media_io_for(const char *path)
{
    if (!path || strchr(path, ':'))
        return nullptr;
    // The check avformat_open_input makes before it opens a file.
    AVProbeData by_name = {};
    by_name.filename = path;
    int score = AVPROBE_SCORE_RETRY;
    if (av_probe_input_format2(&by_name, 0, &score))
        return nullptr;
    // Not blocking: a FIFO in the file's place would hold the open until a writer came.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        close(fd);
        return nullptr;
    }
    media_file_t *file = static_cast<media_file_t *>(malloc(sizeof(media_file_t)));
    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(MEDIA_INPUT_BUFFER_SIZE));
    AVIOContext *pb = file && buffer ? avio_alloc_context(buffer, MEDIA_INPUT_BUFFER_SIZE, 0, file,
                                                          read_media_file, nullptr, seek_media_file)
                                     : nullptr;
    if (!pb) {
        av_free(buffer);
        free(file);
        close(fd);
        return nullptr;
    }
    file->fd = fd;
    return pb;
}
#else
// Wide file names: libavformat's file protocol has them, and no I/O context of ours is made.
bool is_media_io(const AVIOContext *) { return false; }
void free_media_io(AVIOContext **) {}
AVIOContext *media_io_for(const char *) { return nullptr; }
#endif

} // namespace

int open_media_input(AVFormatContext **fmt, const char *path)
{
    AVIOContext *pb = media_io_for(path);
    if (!pb)
        return avformat_open_input(fmt, path, nullptr, nullptr);
    AVFormatContext *ctx = avformat_alloc_context();
    if (!ctx) {
        free_media_io(&pb);
        *fmt = nullptr;
        return AVERROR(ENOMEM);
    }
    ctx->pb = pb;
    // On a failure libavformat frees the context but leaves an I/O context it was given.
    const int ret = avformat_open_input(&ctx, path, nullptr, nullptr);
    if (ret < 0) {
        free_media_io(&pb);
        *fmt = nullptr;
        return ret;
    }
    *fmt = ctx;
    return ret;
}

bool reads_through_media_input(const AVFormatContext *fmt)
{
    return fmt && (fmt->flags & AVFMT_FLAG_CUSTOM_IO) && fmt->pb && is_media_io(fmt->pb);
}

void close_media_input(AVFormatContext **fmt)
{
    if (!*fmt)
        return;
    AVIOContext *pb = reads_through_media_input(*fmt) ? (*fmt)->pb : nullptr;
    avformat_close_input(fmt);
    free_media_io(&pb);
}
