// Every line recogniser of the index file on any line, as the loader holds one: at most a
// line buffer's length, NUL-terminated, in a buffer of exactly that size (a read past the NUL
// is caught). A name a recogniser returns fits its buffer.
#include "reader/index_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void check_name(const char *name, size_t max)
{
    if (strnlen(name, max + 1) > max)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t length = 0;
    while (length < size && length < INDEX_LINE_SIZE - 1 && data[length] != '\n' && data[length])
        length++;
    std::vector<char> line(data, data + length);
    line.push_back('\0');
    const char *text = line.data();
    char format[INDEX_FORMAT_NAME_MAX + 1];

    index_record_head_t head;
    parse_index_record_head(text, &head);
    index_video_line_t video;
    if (parse_index_video_line(text, &video, format) == 0)
        check_name(format, INDEX_FORMAT_NAME_MAX);
    index_audio_line_t audio;
    if (parse_index_audio_line(text, &audio, format) == 0)
        check_name(format, INDEX_FORMAT_NAME_MAX);
    int32_t stream_index, type, count;
    int64_t duration;
    parse_stream_duration_line(text, &stream_index, &type, &duration);
    parse_stream_index_entries_header(text, &stream_index, &type, &count);
    AVIndexEntry entry;
    parse_index_entry_line(text, &entry);
    parse_extradata_list_header(text, &stream_index, &type, &count);
    extradata_entry_t extradata{};
    if (parse_video_extradata_header(text, &extradata, format) == 0)
        check_name(format, INDEX_FORMAT_NAME_MAX);
    extradata = extradata_entry_t{};
    if (parse_audio_extradata_header(text, &extradata, format) == 0)
        check_name(format, INDEX_FORMAT_NAME_MAX);
    return 0;
}
