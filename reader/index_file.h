// The index file (".tqi") of the libavformat reader: its lines as written during the indexing
// pass, the two active-stream lines rewritten in place, and the recognisers the loader reads
// them back with. Every writer does nothing when given no file, so the pass runs the same with
// index files switched off. Recognisers never trust a number they read: counts and sizes are
// checked against the bytes left in the file before anything is allocated from them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "reader/lavf_records.h"

enum {
    INDEX_VERSION_0 = 0,
    INDEX_VERSION_1 = 0,
    INDEX_VERSION_2 = 2,
    INDEX_VERSION_3 = 0,
    INDEX_FILE_NUMBER = 13,
    INDEX_LINE_SIZE = 1024,       // the loader's line buffer
    INDEX_PATH_MAX = 511,         // longest source path read back
    INDEX_DEMUXER_NAME_MAX = 255, // longest demuxer name read back
    INDEX_FORMAT_NAME_MAX = 63,   // longest pixel/sample format name read back
    INDEX_TYPE_VIDEO = 0,
    INDEX_TYPE_AUDIO = 1,
};

// Tags the loader compares on their first characters only.
extern const char INDEX_TAG_RECORDS_END[];      // "</LibavReaderIndex>"
extern const char INDEX_TAG_STREAM_DURATION[];  // "<StreamDuration="
extern const char INDEX_TAG_INDEX_ENTRIES[];    // "<StreamIndexEntries="
extern const char INDEX_TAG_INDEX_ENTRIES_END[]; // "</StreamIndexEntries>"
extern const char INDEX_TAG_EXTRADATA[];        // "<ExtraDataList="
extern const char INDEX_TAG_EXTRADATA_END[];    // "</ExtraDataList>"
extern const char INDEX_TAG_FILE_END[];         // "</LibavReaderIndexFile>"

// --- Name ------------------------------------------------------------------------------

// 1 when `path` is longer than four bytes and ends in ".tqi" (it names an index itself).
int path_names_index_file(const char *path);
// malloc'ed "<path>.tqi"; null when memory runs out.
char *index_file_path_for(const char *path);

// --- Writing ---------------------------------------------------------------------------

// A new file for the index `name`, written under a name of its own beside it (malloc'ed into
// `*temp_name`) until commit_index_file gives it `name`. The file already there is replaced,
// never cut short: another source reading it (it maps the file) keeps reading it whole. In a
// folder the user may not write, a file of that name they may write is written in place
// (`*temp_name` stays null). Null with errno set when `name` cannot be written.
FILE *create_index_file(const char *name, char **temp_name);

// Gives the closed file `temp_name` the name `name`; 0, or the errno of a failed rename (the
// file is then removed).
int commit_index_file(const char *temp_name, const char *name);

// A stream over `file` (which it takes; null gives null) whose bytes reach the file on a
// thread of its own, so the indexing pass does not wait for the writes. Seeks, ftell and
// rewrites behave as on `file`; fclose writes what is left and closes `file`. When no thread
// can be started, `file` itself is returned.
FILE *open_background_index_writer(FILE *file);

// fprintf to `file`; nothing without a file. Write errors are ignored.
void index_printf(FILE *file, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Lines 1 to 6: version, file number, source path, demuxer, and both active-stream lines
// holding -1. Stores the file positions of the active-video and active-audio lines (the
// position after line 4 and after line 5); -1 each without a file.
void write_index_header(FILE *file, const char *source_path, uint32_t format_flags,
                        int32_t raw_demuxer, const char *format_name, long *video_line_pos,
                        long *audio_line_pos);

// Prints one active-stream line again at `line_pos` and seeks back to the end of the file.
void rewrite_active_video_line(FILE *file, long line_pos, int32_t stream_index);
void rewrite_active_audio_line(FILE *file, long line_pos, int32_t stream_index);
// Prints both active-stream lines from `line_pos` (the position after line 4).
void rewrite_active_stream_lines(FILE *file, long line_pos, int32_t video_index,
                                 int32_t audio_index);

// First line of a packet record.
struct index_record_head_t {
    int32_t stream_index;
    int32_t type; // INDEX_TYPE_VIDEO or INDEX_TYPE_AUDIO
    int32_t codec_id;
    AVRational time_base;
    int64_t pos;
    int64_t pts;
    int64_t dts;
    int32_t extradata_index;
};

// Second line of a video record.
struct index_video_line_t {
    int32_t key;
    int32_t pict_type;
    int32_t poc;
    int32_t repeat;
    int32_t field;
    int32_t width;
    int32_t height;
    const char *format; // pixel format name, "none" when unknown
    int32_t colorspace;
};

// Second line of an audio record.
struct index_audio_line_t {
    int32_t channels;
    uint64_t layout;
    int32_t sample_rate;
    const char *format; // sample format name, "none" when unknown
    int32_t bits_per_sample;
    int32_t length; // -1: no samples obtained at this packet
};

void write_video_record(FILE *file, const index_record_head_t *head,
                        const index_video_line_t *line);
void write_audio_record(FILE *file, const index_record_head_t *head,
                        const index_audio_line_t *line);
// A record of a frame the decoder held at the end: position -1, no timestamps, EDI -1, zero
// parameters and the frame's length. Index, type, codec and time base come from `head`.
void write_audio_drain_record(FILE *file, const index_record_head_t *head, int32_t length);

void write_index_records_end(FILE *file); // "</LibavReaderIndex>"
void write_stream_duration(FILE *file, int32_t stream_index, int32_t type, int64_t duration);
// Block header, one line per entry, block end.
void write_stream_index_entries(FILE *file, int32_t stream_index, int32_t type,
                                const AVIndexEntry *entries, int32_t count);
// Header line, the raw bytes and an LF.
void write_video_extradata_entry(FILE *file, const extradata_entry_t *entry);
void write_audio_extradata_entry(FILE *file, const extradata_entry_t *entry);
// Block header, every entry by `type`, block end.
void write_extradata_list(FILE *file, int32_t stream_index, int32_t type,
                          const extradata_list_t *list);
void write_index_file_end(FILE *file); // "</LibavReaderIndexFile>"

// --- Reading ---------------------------------------------------------------------------

// The loader's view of the file from where it was when the cursor was made: one line at a
// time, from the file mapped into memory when it is large, else read ahead in blocks (the
// file's own position is then past the cursor's). `line` holds the current line without its LF
// (NUL-terminated); `state` is 1 while a line is held, 0 at the end of the file, -1 after a line
// that does not fit the buffer, a NUL inside a line, or a read error.
struct index_cursor_t {
    FILE *file;
    int32_t state;
    int32_t length;
    char line[INDEX_LINE_SIZE];
    const char *data;            // unread bytes: data[pos] up to data[fill]; `block` or the map
    size_t pos, fill;
    void *map;                   // the mapping (null when reading in blocks) and its length
    size_t map_length;
    size_t map_dropped;          // the mapping's pages before this offset are let go
    char block[32768];
};

// Files from this size on (from the cursor's start) are mapped.
enum { INDEX_CURSOR_MAP_MIN = 1 << 18 };

void index_cursor_init(index_cursor_t *cursor, FILE *file);
// Releases the mapping; the cursor holds no line afterwards.
void index_cursor_release(index_cursor_t *cursor);
// Reads the next line; returns the new state.
int index_cursor_next(index_cursor_t *cursor);
// Moves past the next line without holding it (`line` is left empty); the state is what
// index_cursor_next would have set.
int index_cursor_skip(index_cursor_t *cursor);
// 1 when a line is held and begins with `tag`.
int index_cursor_at(const index_cursor_t *cursor, const char *tag);
// Bytes after the cursor's position to the end of the file; -1 when unknown.
int64_t index_cursor_bytes_left(index_cursor_t *cursor);

// Lines 1 and 2: 0 when the version is 0.0.2.0 and the file number 13, else -1.
int read_index_version(FILE *file);
// Line 3: the source path (1 to 511 bytes, up to the first "<"). 0 or -1.
int read_index_source_line(FILE *file, char path[INDEX_PATH_MAX + 1]);
// Line 4: the demuxer's flags, raw-demuxer flag and name (1 to 255 bytes). 0 or -1.
int read_index_demuxer_line(FILE *file, uint32_t *format_flags, int32_t *raw_demuxer,
                            char name[INDEX_DEMUXER_NAME_MAX + 1]);
// Lines 5 and 6. 0 or -1.
int read_index_active_stream_lines(FILE *file, int32_t *video_index, int32_t *audio_index);

// Line recognisers: 0 when every field parsed, else -1 (outputs then unspecified).
int parse_index_record_head(const char *line, index_record_head_t *head);
// `format` receives the format name; `line_out->format` points at it.
int parse_index_video_line(const char *line, index_video_line_t *line_out,
                           char format[INDEX_FORMAT_NAME_MAX + 1]);
int parse_index_audio_line(const char *line, index_audio_line_t *line_out,
                           char format[INDEX_FORMAT_NAME_MAX + 1]);
// What the last record lines said, by their bytes. Records of a stream repeat most of their
// text: a head line that begins with the bytes of a recent one up to its POS field, an audio
// line equal to the last one, and a video line whose text from its Repeat field on equals the
// last one's, take those fields from that line instead of reading them again. The results are
// those of the parsers above. Zero-initialise before the first line.
struct index_line_memo_t {
    struct head_t {
        char text[96];
        int32_t length; // 0: empty
        index_record_head_t head;
    };
    head_t heads[4];
    int32_t next_head;
    char audio_text[INDEX_LINE_SIZE];
    int32_t audio_length;
    index_audio_line_t audio;
    char audio_format[INDEX_FORMAT_NAME_MAX + 1];
    char video_tail[INDEX_LINE_SIZE];
    int32_t video_tail_length;
    index_video_line_t video;
    char video_format[INDEX_FORMAT_NAME_MAX + 1];
};

// As the parsers above, for a line of `length` bytes (its strlen).
int parse_index_record_head_memo(index_line_memo_t *memo, const char *line, int32_t length,
                                 index_record_head_t *head);
int parse_index_video_line_memo(index_line_memo_t *memo, const char *line, int32_t length,
                                index_video_line_t *line_out,
                                char format[INDEX_FORMAT_NAME_MAX + 1]);
int parse_index_audio_line_memo(index_line_memo_t *memo, const char *line, int32_t length,
                                index_audio_line_t *line_out,
                                char format[INDEX_FORMAT_NAME_MAX + 1]);

int parse_stream_duration_line(const char *line, int32_t *stream_index, int32_t *type,
                               int64_t *duration);
int parse_stream_index_entries_header(const char *line, int32_t *stream_index, int32_t *type,
                                      int32_t *count);
// Restores the entry as the writer had it: flags & 3 and the 30-bit size.
int parse_index_entry_line(const char *line, AVIndexEntry *entry);
int parse_extradata_list_header(const char *line, int32_t *stream_index, int32_t *type,
                                int32_t *count);
// Entry headers; the format name goes through `format` (pixel or sample format name).
int parse_video_extradata_header(const char *line, extradata_entry_t *entry,
                                 char format[INDEX_FORMAT_NAME_MAX + 1]);
int parse_audio_extradata_header(const char *line, extradata_entry_t *entry,
                                 char format[INDEX_FORMAT_NAME_MAX + 1]);

// Block readers. Each starts with the cursor on the block's header line (already parsed by
// the caller into the announced count) and ends with the cursor on the line after the entries,
// which the caller checks for the block's end tag.

// Keeps the entries: reads up to `announced` entry lines, stopping at the first that does not
// parse; `*entries` (av_malloc, null when none) and `*count` receive those read. -1 when memory
// runs out (nothing returned), else 0.
int read_stream_index_entries(index_cursor_t *cursor, int32_t announced, AVIndexEntry **entries,
                              int32_t *count);
// Skips `announced` lines (fewer when the file ends). 0, or -1 at a broken line.
int skip_stream_index_entries(index_cursor_t *cursor, int32_t announced);

// Keeps the entries: grows the empty `list` to `announced` entries (a count the rest of the file
// cannot hold is refused), then reads entry headers of `type` and their bytes until a header
// does not parse; the entries not read stay empty. -1 on a refused count, a size the file cannot
// hold, exhausted memory or a broken line (the list is then released), else 0.
int read_extradata_list(index_cursor_t *cursor, int32_t type, int32_t announced,
                        extradata_list_t *list);
// Skips `announced` entries by their Size fields. 0, or -1 on a broken entry.
int skip_extradata_list(index_cursor_t *cursor, int32_t announced);
