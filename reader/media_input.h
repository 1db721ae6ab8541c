// Opening and closing the libavformat reader's demuxers.
//
// A regular file that libavformat would read through its own file protocol is read through an
// I/O context of ours instead, the same reads with a larger buffer: an index pass reads every
// byte of the file, and libavformat's 32 KiB buffer costs it a system call every 32 KiB.
// Everything else (URLs, protocols, image sequences, pipes) opens as avformat_open_input opens
// it.
#pragma once

#include "reader/ffcompat.h"

// The buffer of our I/O contexts.
constexpr int MEDIA_INPUT_BUFFER_SIZE = 256 * 1024;

// avformat_open_input(fmt, path, nullptr, nullptr), with the I/O context above for a regular
// file. Its result; on a failure `*fmt` is null and nothing is left open.
int open_media_input(AVFormatContext **fmt, const char *path);

// avformat_close_input, and the I/O context when it is ours. Takes any demuxer, whoever opened
// it; null `*fmt` does nothing. Clears `*fmt`.
void close_media_input(AVFormatContext **fmt);

// Whether the demuxer reads through an I/O context of open_media_input's.
bool reads_through_media_input(const AVFormatContext *fmt);
