/*
 * Writes a text index of a media file's packets, seek entries and codec extradata, and parses the
 * same text back. On the writing side the text goes to a temporary file that a rename puts in
 * place, and it can pass through a custom stdio stream whose thread prints and writes chunks in
 * order. On the reading side four header readers take lines straight from the FILE in the order
 * they were written. A cursor, started where they stopped, then serves single lines and raw byte
 * blocks from a buffer or a mapping. The printing code and the scanner patterns describe one
 * format twice, so a change to either needs the same change in the other.
 */
#include "reader/index_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "reader/stream_probe.h"

// Tags for prefix comparison with a line held in a cursor. The opening ones stop after '=' because
// the values that follow differ from block to block. The write functions spell the same tags out
// in their own formats, so both places have to agree.
const char INDEX_TAG_RECORDS_END[] = "</LibavReaderIndex>";
const char INDEX_TAG_STREAM_DURATION[] = "<StreamDuration=";
const char INDEX_TAG_INDEX_ENTRIES[] = "<StreamIndexEntries=";
const char INDEX_TAG_INDEX_ENTRIES_END[] = "</StreamIndexEntries>";
const char INDEX_TAG_EXTRADATA[] = "<ExtraDataList=";
const char INDEX_TAG_EXTRADATA_END[] = "</ExtraDataList>";
const char INDEX_TAG_FILE_END[] = "</LibavReaderIndexFile>";

// %+011d prints any int32 in exactly 11 characters, sign first: -1 becomes -0000000001 and 2
// becomes +0000000002. This fixed width lets the line be overwritten later without moving what
// follows it.
static const char ACTIVE_VIDEO_LINE[] = "<ActiveVideoStreamIndex>%+011d</ActiveVideoStreamIndex>\n";
static const char ACTIVE_AUDIO_LINE[] = "<ActiveAudioStreamIndex>%+011d</ActiveAudioStreamIndex>\n";

// Shortest entry of an extradata block: a header line and the LF after zero bytes.
static const int64_t EXTRADATA_ENTRY_MIN_BYTES = 40;

// A null path counts as length 0 and gives 0. The length must exceed 4, so a bare ".tqi" does not
// count as an index name, and the comparison is case-sensitive.
int path_names_index_file(const char *path)
{
    size_t len = path ? strlen(path) : 0;
    return len > 4 && strcmp(path + len - 4, ".tqi") == 0;
}

// Appends the suffix to the whole name, so "a.mkv" becomes "a.mkv.tqi". The caller frees the
// result, which is null when memory runs out; the path itself must not be null. The 5 bytes copied
// include the terminating NUL.
char *index_file_path_for(const char *path)
{
    size_t len = strlen(path);
    char *name = static_cast<char *>(malloc(len + 5));
    if (name) {
        memcpy(name, path, len);
        memcpy(name + len, ".tqi", 5);
    }
    return name;
}

// --- Writing ---------------------------------------------------------------------------

// Record lines are built by hand: the pass writes two of them per packet, and formatting them
// through printf took a large share of the pass. The text is exactly what the formats in the
// comments print; a line longer than the builder is printed with the format itself.
namespace {

// Collects text in a fixed buffer. The first piece that does not fit is dropped whole and sets
// `overflow`, after which all further pieces are dropped too. The buffer then holds an incomplete
// line, so users test `overflow` before taking `buf` and print the line another way.
struct line_builder {
    char buf[INDEX_LINE_SIZE];
    size_t n = 0;
    bool overflow = false;

    void raw(const char *s, size_t len)
    {
        // n never passes the buffer size, so the subtraction cannot wrap around.
        if (overflow || len > sizeof(buf) - n) {
            overflow = true;
            return;
        }
        memcpy(buf + n, s, len);
        n += len;
    }
    // The length comes from the array type, without its NUL, so a literal costs no strlen.
    template <size_t N> line_builder &lit(const char (&s)[N])
    {
        raw(s, N - 1);
        return *this;
    }
    line_builder &str(const char *s)
    {
        raw(s, strlen(s));
        return *this;
    }
    // %d and %lld, two digits at a time; below 2^32 in 32-bit arithmetic.
    line_builder &dec(int64_t v)
    {
        // The two digits for a remainder r start at offset 2*r. 1234567 gives 67, then 45, then
        // 23, and the final 1 is printed alone; the digits are filled in from the end of the array
        // backwards.
        static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                    "25262728293031323334353637383940414243444546474849"
                                    "50515253545556575859606162636465666768697071727374"
                                    "75767778798081828384858687888990919293949596979899";
        char digits[24];
        char *end = digits + sizeof(digits), *p = end;
        // The negation is done in unsigned arithmetic because INT64_MIN has no positive int64
        // counterpart; it comes out here as 2^63, and the sign is put in front at the end.
        uint64_t m = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
        while (m > UINT32_MAX) {
            const uint64_t q = m / 100;
            p -= 2;
            memcpy(p, pairs + 2 * (m - 100 * q), 2);
            m = q;
        }
        uint32_t n = (uint32_t)m;
        while (n >= 100) {
            const uint32_t q = n / 100;
            p -= 2;
            memcpy(p, pairs + 2 * (n - 100 * q), 2);
            n = q;
        }
        // One or two digits remain. A single digit is written without its leading zero, and a
        // value of 0 still prints one "0".
        if (n >= 10) {
            p -= 2;
            memcpy(p, pairs + 2 * n, 2);
        } else {
            *--p = (char)('0' + n);
        }
        if (v < 0)
            *--p = '-';
        raw(p, (size_t)(end - p));
        return *this;
    }
    // %x and %llx
    line_builder &hex(uint64_t v)
    {
        // Sixteen digits hold any 64-bit value. The loop tests at its end so that 0 prints as "0"
        // rather than as nothing.
        char digits[16];
        char *end = digits + sizeof(digits), *p = end;
        do {
            *--p = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        raw(p, (size_t)(end - p));
        return *this;
    }
};

// A line printed with its format, for the lines the builder cannot hold.
std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass measures the length and the second fills a string of that size.
// The arguments are copied beforehand because the first pass uses up its list. A formatting error
// gives an empty string.
std::string printed(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        vsnprintf(&out[0], (size_t)n + 1, format, again);
    va_end(again);
    return out;
}

// The same text as record_head builds, for the fallback through printed(). If the two differed, a
// long line would be laid out differently from a short one.
#define RECORD_HEAD_FORMAT                                                                   \
    "Index=%d,Type=%d,Codec=%d,TimeBase=%d/%d,POS=%lld,PTS=%lld,DTS=%lld,EDI=%d\n"

// The text of the parts of record lines that repeat from record to record: a stream's head up
// to its POS field, a whole audio line, a video line from its Repeat field on. Empty texts are
// not known yet.
struct record_memo_t {
    // One remembered stream head: the five numbers it was built from and the text up to and
    // including "POS=". A length of 0 marks an unused slot. Five numbers of up to 11 characters
    // plus 35 characters of labels make at most 90, so the text fits in 96.
    struct head_t {
        int32_t key[5];
        char text[96];
        size_t length = 0;
    };
    head_t heads[4];
    // The slot to overwrite next. The four slots are replaced in turn, so a file with up to four
    // distinct stream heads settles into hits alone.
    size_t next_head = 0;
    // The values behind `audio_text`. The format name is kept separately in `audio_format`,
    // because the pointer inside the struct is not valid beyond the call that filled it.
    index_audio_line_t audio{};
    std::string audio_format, audio_text;
    int32_t video_key[5] = {};
    std::string video_format, video_tail;
};

// Appends to `b` what `text` holds, or builds it with `build` and keeps it there.
template <typename Build> void remembered(line_builder *b, std::string *text, bool known,
                                          Build build)
{
    // A matching key is not enough on its own. The caller stores the key before the text is built,
    // and an overflow leaves the text empty, so an empty text means it has to be built again.
    if (known && !text->empty()) {
        b->raw(text->data(), text->size());
        return;
    }
    // The build appends straight to the line. What it added is then copied out from this starting
    // point, so the first use and later uses give identical bytes.
    const size_t start = b->n;
    build();
    if (!b->overflow)
        text->assign(b->buf + start, b->n - start);
    else
        text->clear();
}

// "Index=%d,Type=%d,Codec=%d,TimeBase=%d/%d,POS=%lld,PTS=%lld,DTS=%lld,EDI=%d\n"
void record_head(line_builder *b, const index_record_head_t *head, record_memo_t *memo)
{
    // Five int32 values without padding between them, so a single memcmp compares the whole key.
    const int32_t key[5] = {head->stream_index, head->type, head->codec_id, head->time_base.num,
                            head->time_base.den};
    // Stays null when there is no memo or no slot matches. The sizeof on known->text further down
    // is worked out from the type and does not read through the pointer.
    record_memo_t::head_t *known = nullptr;
    for (size_t i = 0; memo && i < 4 && !known; i++)
        if (memo->heads[i].length > 0 && memcmp(memo->heads[i].key, key, sizeof key) == 0)
            known = &memo->heads[i];
    if (known) {
        b->raw(known->text, known->length);
    } else {
        const size_t start = b->n;
        b->lit("Index=").dec(head->stream_index).lit(",Type=").dec(head->type);
        b->lit(",Codec=").dec(head->codec_id).lit(",TimeBase=").dec(head->time_base.num);
        b->lit("/").dec(head->time_base.den).lit(",POS=");
        // Remembers the head only if it was built completely and fits the slot. Otherwise the line
        // is still printed, just without a shortcut for the next one.
        if (memo && !b->overflow && b->n - start <= sizeof(known->text)) {
            record_memo_t::head_t &h = memo->heads[memo->next_head];
            memo->next_head = (memo->next_head + 1) % 4;
            memcpy(h.key, key, sizeof key);
            memcpy(h.text, b->buf + start, b->n - start);
            h.length = b->n - start;
        }
    }
    // Position, timestamps and extradata index can differ from packet to packet, so they are
    // printed anew for each record and never become part of the remembered text.
    b->dec(head->pos).lit(",PTS=").dec(head->pts);
    b->lit(",DTS=").dec(head->dts).lit(",EDI=").dec(head->extradata_index).lit("\n");
}

// Both lines of a video record appended to `out`; `memo` (the writer's) may be null.
void format_video_record(std::string *out, const index_record_head_t *head,
                         const index_video_line_t *line, record_memo_t *memo = nullptr)
{
    // Both lines are built in one buffer and appended to `out` together. On overflow nothing from
    // the buffer is used, and the whole record is printed again with its format.
    line_builder b;
    record_head(&b, head, memo);
    b.lit("Key=").dec(line->key).lit(",Pic=").dec(line->pict_type).lit(",POC=").dec(line->poc);
    const char *format = line->format ? line->format : "none";
    // The part of the line that tends to stay the same from frame to frame. Key, Pic and POC come
    // before it in the text so that they can change without spoiling what is remembered.
    auto tail = [&] {
        b.lit(",Repeat=").dec(line->repeat).lit(",Field=").dec(line->field);
        b.lit(",Width=").dec(line->width).lit(",Height=").dec(line->height);
        b.lit(",Format=").str(format);
        b.lit(",ColorSpace=").dec(line->colorspace).lit("\n");
    };
    if (memo) {
        const int32_t key[5] = {line->repeat, line->field, line->width, line->height,
                                line->colorspace};
        // The format name is compared by content, as `video_format` is a string. Comparing
        // pointers would be wrong here, since write_chunk places each record's name in a local
        // buffer.
        const bool known = memcmp(memo->video_key, key, sizeof key) == 0 &&
                           memo->video_format == format;
        if (!known) {
            memcpy(memo->video_key, key, sizeof key);
            memo->video_format = format;
        }
        remembered(&b, &memo->video_tail, known, tail);
    } else {
        tail();
    }
    if (!b.overflow) {
        out->append(b.buf, b.n);
        return;
    }
    *out += printed(RECORD_HEAD_FORMAT "Key=%d,Pic=%d,POC=%d,Repeat=%d,Field=%d,Width=%d,"
                                       "Height=%d,Format=%s,ColorSpace=%d\n",
                    head->stream_index, head->type, head->codec_id, head->time_base.num,
                    head->time_base.den, (long long)head->pos, (long long)head->pts,
                    (long long)head->dts, head->extradata_index, line->key, line->pict_type,
                    line->poc, line->repeat, line->field, line->width, line->height,
                    line->format ? line->format : "none", line->colorspace);
}

// Both lines of an audio record appended to `out`; `memo` (the writer's) may be null.
void format_audio_record(std::string *out, const index_record_head_t *head,
                         const index_audio_line_t *line, record_memo_t *memo = nullptr)
{
    line_builder b;
    record_head(&b, head, memo);
    const char *format = line->format ? line->format : "none";
    // The whole second line of an audio record is a candidate for reuse. A changed packet length,
    // common in the last packet of a stream, makes it be built afresh.
    auto body = [&] {
        b.lit("Channels=").dec(line->channels).lit(":0x").hex(line->layout);
        b.lit(",Rate=").dec(line->sample_rate);
        b.lit(",Format=").str(format);
        b.lit(",BPS=").dec(line->bits_per_sample).lit(",Length=").dec(line->length).lit("\n");
    };
    if (memo) {
        // A reference into the memo, so `known` has to be worked out before the new values are
        // stored over it.
        const index_audio_line_t &a = memo->audio;
        const bool known = a.channels == line->channels && a.layout == line->layout &&
                           a.sample_rate == line->sample_rate &&
                           a.bits_per_sample == line->bits_per_sample &&
                           a.length == line->length && memo->audio_format == format;
        if (!known) {
            memo->audio = *line;
            // The name belongs to the caller, and for the writer's thread it lies in a buffer that
            // is gone after the item. Clearing the pointer leaves `audio_format` as the one copy.
            memo->audio.format = nullptr;
            memo->audio_format = format;
        }
        remembered(&b, &memo->audio_text, known, body);
    } else {
        body();
    }
    if (!b.overflow) {
        out->append(b.buf, b.n);
        return;
    }
    *out += printed(RECORD_HEAD_FORMAT "Channels=%d:0x%llx,Rate=%d,Format=%s,BPS=%d,Length=%d\n",
                    head->stream_index, head->type, head->codec_id, head->time_base.num,
                    head->time_base.den, (long long)head->pos, (long long)head->pts,
                    (long long)head->dts, head->extradata_index, line->channels,
                    (unsigned long long)line->layout, line->sample_rate,
                    line->format ? line->format : "none", line->bits_per_sample, line->length);
}

// The two-bit flags field read as the signed value the packed word holds.
int32_t signed_index_flags(const AVIndexEntry *entry)
{
    // A two-bit value of 2 becomes -2 and 3 becomes -1. Printed as 32-bit hex these read fffffffe
    // and ffffffff; parse_index_entry_line masks with 3 and gets the same two bits back.
    int32_t flags = entry->flags & 3;
    return flags >= 2 ? flags - 4 : flags;
}

// "POS=%lld,TS=%lld,Flags=%x,Size=%d,Distance=%d\n" appended to `out`.
void format_index_entry(std::string *out, const AVIndexEntry *e)
{
    line_builder b;
    b.lit("POS=").dec(e->pos).lit(",TS=").dec(e->timestamp);
    b.lit(",Flags=").hex((uint32_t)signed_index_flags(e)).lit(",Size=").dec((int)e->size);
    b.lit(",Distance=").dec(e->min_distance).lit("\n");
    out->append(b.buf, b.n); // at most about 90 bytes: always fits
}

// The background writer. The pass hands it what it writes in chunks: text, and the records and
// index entries as their values, which the writer's thread prints, so that neither the writes
// nor most of the printing are on the pass's way. A chunk goes where the stream's position was
// when it began: an offset set by a seek, or the end of what came before. Seeking to the end
// or asking the position waits until everything before is written, which happens only when
// the active-stream lines are rewritten and at the header.
struct background_writer_t {
    // The first byte of each item in a chunk, telling write_chunk what follows. Text has a 32-bit
    // length and its bytes. An entry is the raw struct. A record is its head, its line struct, a
    // length byte and the format name without a NUL.
    enum item_kind : uint8_t { ITEM_TEXT, ITEM_VIDEO, ITEM_AUDIO, ITEM_ENTRY };
    struct chunk_t {
        // Allocated by room(), then owned by the queue once handed over, and freed by the writer's
        // thread after the write.
        char *bytes;
        size_t size;
        off_t offset; // -1: right after the chunk before
    };
    // 256 KiB. With at most 64 chunks queued, about 16 MiB can wait before hand_over blocks the
    // producing thread.
    static constexpr size_t CHUNK_SIZE = 1 << 18;
    // Chunks waiting at most: a slow disk holds the pass. Room for the index entries, which come
    // all at once at the end, so that the pass goes on to its last steps while they are printed.
    static constexpr size_t QUEUE_LIMIT = 64;

    // Kept for closing at the end. The data itself goes through `fd` with pwrite, which uses
    // neither the buffer of this FILE nor the file position.
    FILE *file;
    int fd;
    // The chunk being filled. It and `next_offset` belong to the thread that uses the stream and
    // are touched without the lock; a chunk comes under the lock when it enters the queue.
    chunk_t open_chunk{nullptr, 0, 0};
    off_t next_offset = 0; // of the next chunk begun; -1 after the one before
    std::mutex lock;
    std::condition_variable changed;
    std::deque<chunk_t> queue; // a chunk leaves it once written
    // The position after the last chunk written and the highest position reached. They differ once
    // an earlier line has been rewritten. The writer's thread updates both under the lock, and
    // drain() reads them there.
    off_t written_pos = 0, written_end = 0;
    bool closing = false;
    std::thread thread;
    record_memo_t memo; // the thread's

    // Prints the chunk's items and writes the text where it belongs.
    void write_chunk(const chunk_t &c, std::string *text)
    {
        text->clear();
        for (size_t at = 0; at < c.size;) {
            const uint8_t kind = (uint8_t)c.bytes[at++];
            if (kind == ITEM_TEXT) {
                uint32_t n;
                // Items are packed one after another without alignment, so values are copied out
                // with memcpy instead of being read through a cast pointer.
                memcpy(&n, c.bytes + at, sizeof n);
                text->append(c.bytes + at + sizeof n, n);
                at += sizeof n + n;
            } else if (kind == ITEM_ENTRY) {
                AVIndexEntry e;
                memcpy(&e, c.bytes + at, sizeof e);
                format_index_entry(text, &e);
                at += sizeof e;
            } else {
                index_record_head_t head;
                memcpy(&head, c.bytes + at, sizeof head);
                at += sizeof head;
                // Room for the 255 characters a length byte can express, plus the NUL. Longer
                // names never get here, because add_record turns those records into text.
                char name[256];
                auto take_name = [&] {
                    const uint8_t n = (uint8_t)c.bytes[at++];
                    memcpy(name, c.bytes + at, n);
                    name[n] = '\0';
                    at += n;
                };
                if (kind == ITEM_VIDEO) {
                    index_video_line_t line;
                    memcpy(&line, c.bytes + at, sizeof line);
                    at += sizeof line;
                    take_name();
                    // The pointer inside the copied struct is the producer's and may no longer be
                    // valid by now. It is replaced by the name that travelled with the item.
                    line.format = name;
                    format_video_record(text, &head, &line, &memo);
                } else {
                    index_audio_line_t line;
                    memcpy(&line, c.bytes + at, sizeof line);
                    at += sizeof line;
                    take_name();
                    line.format = name;
                    format_audio_record(text, &head, &line, &memo);
                }
            }
        }
        // A chunk begun after a seek has its own offset; the others continue where the last one
        // ended. If a chunk at offset 0 printed 1000 bytes, a following chunk with -1 goes to
        // 1000. The producer cannot know this number, because the printed length is first known
        // here.
        const off_t offset = c.offset >= 0 ? c.offset : written_pos;
        // pwrite may take fewer bytes than asked, so the rest is sent again from where it stopped.
        for (size_t done = 0; done < text->size();) {
            ssize_t n = pwrite(fd, text->data() + done, text->size() - done, offset + (off_t)done);
            if (n <= 0)
                break; // write errors are ignored, as for any index write
            done += (size_t)n;
        }
        // The position advances by the full text length whether or not the write went through, so
        // the chunks after it keep their intended places. The end only grows: rewriting a header
        // line near the start leaves it where it was.
        std::lock_guard<std::mutex> hold(lock);
        written_pos = offset + (off_t)text->size();
        if (written_pos > written_end)
            written_end = written_pos;
    }

    void run()
    {
        std::string text;
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            // When closing, the loop still works through what is queued and returns once the queue
            // is empty, so a stop loses no chunk handed over before it.
            changed.wait(hold, [this] { return closing || !queue.empty(); });
            if (queue.empty())
                return;
            // The chunk stays at the front of the queue while it is written. An empty queue
            // therefore means everything is written, which is what drain() waits for. The lock is
            // released meanwhile so that the producer can go on queueing.
            chunk_t c = queue.front();
            hold.unlock();
            write_chunk(c, &text);
            free(c.bytes);
            hold.lock();
            queue.pop_front();
            // Wakes both kinds of waiter: hand_over, waiting for a free place, and drain, waiting
            // for an empty queue.
            changed.notify_all();
        }
    }

    void hand_over()
    {
        if (!open_chunk.bytes)
            return;
        {
            std::unique_lock<std::mutex> hold(lock);
            // Blocks while 64 chunks are waiting, the one being written included. This is what
            // bounds memory when the disk is slower than the producer.
            changed.wait(hold, [this] { return queue.size() < QUEUE_LIMIT; });
            queue.push_back(open_chunk);
        }
        changed.notify_all();
        open_chunk = chunk_t{nullptr, 0, 0};
    }

    // Room for `size` bytes of items in the open chunk (a new one when it is full); null when
    // memory runs out.
    char *room(size_t size)
    {
        // An item is never split. If it does not fit in the rest of the chunk, the chunk is handed
        // over and the item opens the next one, so write_chunk can rely on finding complete items.
        if (open_chunk.bytes && open_chunk.size + size > CHUNK_SIZE)
            hand_over();
        if (!open_chunk.bytes) {
            if (!(open_chunk.bytes = static_cast<char *>(malloc(std::max(size, CHUNK_SIZE)))))
                return nullptr;
            open_chunk.size = 0;
            // The chunk takes the offset a seek left behind, and -1 replaces it, so the chunks
            // after this one simply continue. The stream's very first chunk takes offset 0 from
            // the initial value.
            open_chunk.offset = next_offset;
            next_offset = -1;
        }
        char *at = open_chunk.bytes + open_chunk.size;
        open_chunk.size += size;
        return at;
    }

    void add_text(const char *buf, size_t size)
    {
        while (size > 0) {
            // Leaves room for the tag byte and the length, so a full piece fills a chunk exactly:
            // 262139 + 5 = 262144. A text of 600000 bytes becomes pieces of 262139, 262139 and
            // 75722 bytes.
            const size_t n = std::min(size, CHUNK_SIZE - 1 - sizeof(uint32_t));
            char *at = room(1 + sizeof(uint32_t) + n);
            if (!at)
                return;
            *at = ITEM_TEXT;
            const uint32_t n32 = (uint32_t)n;
            memcpy(at + 1, &n32, sizeof n32);
            memcpy(at + 1 + sizeof n32, buf, n);
            buf += n;
            size -= n;
        }
    }

    template <typename Line> void add_record(item_kind kind, const index_record_head_t *head,
                                            const Line *line)
    {
        const char *name = line->format ? line->format : "none";
        const size_t n = strlen(name);
        // The length byte cannot express more than 255. Such a record is printed on the calling
        // thread and passed on as text, without a memo, since the memo belongs to the writer's
        // thread.
        if (n > 255) { // printed here instead
            std::string text;
            // `kind` and `Line` go together, so the branch taken casts the pointer to the type it
            // already has. The other branch is compiled for the template but not run.
            if (kind == ITEM_VIDEO)
                format_video_record(&text, head, reinterpret_cast<const index_video_line_t *>(line));
            else
                format_audio_record(&text, head, reinterpret_cast<const index_audio_line_t *>(line));
            add_text(text.data(), text.size());
            return;
        }
        // Reserves the complete item at once: tag, head, line, length byte and name, in the order
        // write_chunk reads them.
        char *at = room(1 + sizeof *head + sizeof *line + 1 + n);
        if (!at)
            return;
        *at++ = kind;
        memcpy(at, head, sizeof *head);
        at += sizeof *head;
        memcpy(at, line, sizeof *line);
        at += sizeof *line;
        *at++ = (char)n;
        memcpy(at, name, n);
    }

    // Copies the entry as its raw struct, so the caller's array is no longer needed after the
    // call. Turning it into text is left to the writer's thread.
    void add_entry(const AVIndexEntry *e)
    {
        char *at = room(1 + sizeof *e);
        if (!at)
            return;
        *at = ITEM_ENTRY;
        memcpy(at + 1, e, sizeof *e);
    }

    // Everything handed over is written; the position after it and the end of the file.
    void drain(off_t *pos, off_t *end)
    {
        // The open chunk must join the queue first, or its text would be missing from the
        // positions reported below.
        hand_over();
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return queue.empty(); });
        *pos = written_pos;
        *end = written_end;
    }

    // Lets the thread finish the queue and waits for it to end. The open chunk is not in the
    // queue, so close_cookie calls hand_over before this.
    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            closing = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Called by stdio for text written to the stream. The bytes are copied into chunks and written
    // to disk later, so the whole size is reported as taken at this point.
    static ssize_t write_cookie(void *cookie, const char *buf, size_t size)
    {
        static_cast<background_writer_t *>(cookie)->add_text(buf, size);
        return (ssize_t)size;
    }

    // Called by stdio for fseek and ftell. It works out an absolute offset, stores it for the next
    // chunk and passes it back through `offset`. An absolute seek does not wait for the disk; the
    // relative and end-based ones have to.
    static int seek_cookie(void *cookie, off64_t *offset, int whence)
    {
        auto *w = static_cast<background_writer_t *>(cookie);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
            return -1;
        off_t base = 0;
        if (whence != SEEK_SET) {
            // A position set by a seek and not yet written to is where the stream is.
            const bool set_before = !w->open_chunk.bytes && w->next_offset >= 0;
            off_t pos, end;
            const off_t pending = w->next_offset;
            w->drain(&pos, &end);
            // After a seek with nothing written since, the current position is the pending offset,
            // which the writer's thread has not heard of yet. Otherwise it is the position after
            // the last byte written, known once the queue is drained.
            base = whence == SEEK_END ? end : set_before ? pending : pos;
        }
        if (base + *offset < 0)
            return -1;
        w->hand_over(); // a chunk holds one run of bytes
        w->next_offset = base + (off_t)*offset;
        *offset = w->next_offset;
        return 0;
    }

    static int close_cookie(void *cookie);
};

// The background writers by their streams, so that the record writers find them.
std::mutex writers_lock;
// Guarded by `writers_lock`. A plain list searched from the front is enough for the few streams
// open at a time.
std::vector<std::pair<FILE *, background_writer_t *>> writers;

// Null means an ordinary FILE, which the record writers take as the sign to format the text
// themselves and use fwrite.
background_writer_t *background_writer_of(FILE *file)
{
    std::lock_guard<std::mutex> hold(writers_lock);
    for (const auto &w : writers)
        if (w.first == file)
            return w.second;
    return nullptr;
}

// The order matters. The list entry goes first, so that a later FILE at the same address cannot
// lead to a deleted writer. Then the last chunk is queued and the thread joined, and the file is
// closed after that because the thread writes through its descriptor. The result is that of
// closing the underlying file.
int background_writer_t::close_cookie(void *cookie)
{
    auto *w = static_cast<background_writer_t *>(cookie);
    {
        std::lock_guard<std::mutex> hold(writers_lock);
        for (size_t i = 0; i < writers.size(); i++)
            if (writers[i].second == w) {
                writers.erase(writers.begin() + (ptrdiff_t)i);
                break;
            }
    }
    w->hand_over();
    w->stop();
    int ret = fclose(w->file);
    delete w;
    return ret;
}

} // namespace

// Opens a temporary file next to the target, so the target keeps its old content until
// commit_index_file renames over it. `*temp_name` is then an allocated string for the caller to
// free. It is null when writing goes directly to the target or when opening failed; on failure the
// result is null and errno says why.
FILE *create_index_file(const char *name, char **temp_name)
{
    *temp_name = nullptr;
    // A name that cannot be written fails here, as opening it to write would. (Without
    // blocking: a FIFO of that name must not hold the open.)
    const int probe = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0)
        close(probe);
    else if (errno != ENOENT)
        return nullptr;
    const bool writable_in_place = probe >= 0;
    // Shared by all threads of the process, so two calls for the same target get different names;
    // the process id keeps separate processes apart.
    static std::atomic<unsigned> serial{0};
    // The addition to the name takes at most 27 bytes: a dot, ten digits, a dash, ten digits,
    // ".tmp" and the NUL.
    const size_t size = strlen(name) + 40;
    char *temp = static_cast<char *>(malloc(size));
    if (!temp) {
        errno = ENOMEM;
        return nullptr;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        // For "a.tqi" in process 4321 the first name is "a.tqi.4321-0.tmp". It keeps the target's
        // folder, since rename cannot move a file to another file system.
        snprintf(temp, size, "%s.%ld-%u.tmp", name, (long)getpid(), serial++);
        // 0666 as fopen creates files: the user's umask decides.
        const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL refuses an existing file, perhaps left by an earlier process with the same id.
        // The next serial number is tried, up to 100 times.
        if (fd < 0 && errno == EEXIST)
            continue;
        FILE *file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (file) {
            *temp_name = temp;
            return file;
        }
        // close, unlink and free may change errno, so it is saved around them and the caller sees
        // the original reason.
        const int error = errno;
        if (fd >= 0) {
            close(fd);
            unlink(temp);
        }
        errno = error;
        break;
    }
    const int error = errno;
    free(temp);
    // A file the user may write in a folder they may not: written in place, as before.
    if (writable_in_place && (error == EACCES || error == EPERM))
        return fopen(name, "wb");
    errno = error;
    return nullptr;
}

// Call it after the stream is closed, since with a background writer text may still be queued
// until then. rename replaces an existing target in one step. On failure the temporary file is
// removed and the errno value returned. The name string stays the caller's to free.
int commit_index_file(const char *temp_name, const char *name)
{
    if (rename(temp_name, name) == 0)
        return 0;
    const int error = errno;
    unlink(temp_name);
    return error;
}

// Wraps the file in a stream that writes in the background and takes the file over: closing the
// stream closes it too. If the wrapper cannot be set up, the file itself usually comes back and
// works as before. The caller must go on with the returned pointer alone, as the null case after a
// failed registration has already closed the file.
FILE *open_background_index_writer(FILE *file)
{
    if (!file)
        return nullptr;
    auto *w = new (std::nothrow) background_writer_t;
    if (!w)
        return file;
    // The stream starts empty at offset 0, as a file just opened with "wb" does.
    w->file = file;
    w->fd = fileno(file);
    try {
        // Started once `fd` is set, because the thread uses it without the lock. If no thread can
        // be created there is nothing to join, and the writer object can simply be deleted.
        w->thread = std::thread([w] { w->run(); });
    } catch (...) {
        delete w;
        return file;
    }
    cookie_io_functions_t io{};
    io.write = background_writer_t::write_cookie;
    io.seek = background_writer_t::seek_cookie;
    io.close = background_writer_t::close_cookie;
    FILE *stream = w->fd >= 0 ? fopencookie(w, "w", io) : nullptr;
    if (stream) {
        try {
            std::lock_guard<std::mutex> hold(writers_lock);
            writers.emplace_back(stream, w);
        } catch (...) {
            // Closing runs close_cookie, which stops the thread, closes the file and deletes the
            // writer. The original file can no longer be returned, hence the null.
            fclose(stream); // without its entry it still writes its text
            return nullptr;
        }
    }
    if (!stream) {
        w->stop();
        delete w;
        return file;
    }
    // Needed for the order of the output. Records go into the chunks directly, past stdio, so text
    // held back in a stdio buffer would end up behind records written after it.
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

void index_printf(FILE *file, const char *format, ...)
{
    if (!file)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
}

// Writes the lines that the read_index_* functions expect, in their order. The positions of the
// two active-stream lines are returned for a later rewrite, and they stay -1 without a file, which
// the rewrite functions take as a request to do nothing.
void write_index_header(FILE *file, const char *source_path, uint32_t format_flags,
                        int32_t raw_demuxer, const char *format_name, long *video_line_pos,
                        long *audio_line_pos)
{
    *video_line_pos = -1;
    *audio_line_pos = -1;
    if (!file)
        return;
    index_printf(file, "<VELMORWorksIndexVersion=%hhu.%hhu.%hhu.%hhu>\n",
                 (unsigned char)INDEX_VERSION_0, (unsigned char)INDEX_VERSION_1,
                 (unsigned char)INDEX_VERSION_2, (unsigned char)INDEX_VERSION_3);
    index_printf(file, "<LibavReaderIndexFile=%d>\n", INDEX_FILE_NUMBER);
    index_printf(file, "<InputFilePath>%s</InputFilePath>\n", source_path);
    index_printf(file, "<LibavReaderIndex=0x%08x,%d,%s>\n", format_flags, raw_demuxer,
                 format_name);
    *video_line_pos = ftell(file);
    // A placeholder of final width. The rewrite functions put the real stream index over it.
    index_printf(file, ACTIVE_VIDEO_LINE, -1);
    *audio_line_pos = ftell(file);
    index_printf(file, ACTIVE_AUDIO_LINE, -1);
}

// Overwrites a fixed-width line and then returns to the end of the file, also when the first seek
// failed, so that later output is appended. `format` must be the one the line was first written
// with.
static void rewrite_line_at(FILE *file, long line_pos, const char *format, int32_t value)
{
    if (!file || line_pos < 0)
        return;
    if (fseek(file, line_pos, SEEK_SET) == 0)
        index_printf(file, format, value);
    fseek(file, 0, SEEK_END);
}

void rewrite_active_video_line(FILE *file, long line_pos, int32_t stream_index)
{
    rewrite_line_at(file, line_pos, ACTIVE_VIDEO_LINE, stream_index);
}

void rewrite_active_audio_line(FILE *file, long line_pos, int32_t stream_index)
{
    rewrite_line_at(file, line_pos, ACTIVE_AUDIO_LINE, stream_index);
}

// Both lines in one go, relying on the audio line directly following the video line. Unlike
// rewrite_line_at it leaves the stream just behind them, so nothing may be appended afterwards
// without a seek to the end.
void rewrite_active_stream_lines(FILE *file, long line_pos, int32_t video_index,
                                 int32_t audio_index)
{
    if (!file || line_pos < 0 || fseek(file, line_pos, SEEK_SET) != 0)
        return;
    index_printf(file, ACTIVE_VIDEO_LINE, video_index);
    index_printf(file, ACTIVE_AUDIO_LINE, audio_index);
    fflush(file);
}

// With a background writer just the values are copied here and printed later on its thread. With a
// plain file the text is formatted and written at once, without a memo.
void write_video_record(FILE *file, const index_record_head_t *head,
                        const index_video_line_t *line)
{
    if (!file)
        return;
    if (background_writer_t *w = background_writer_of(file)) {
        w->add_record(background_writer_t::ITEM_VIDEO, head, line);
        return;
    }
    std::string text;
    format_video_record(&text, head, line);
    fwrite(text.data(), 1, text.size(), file);
}

void write_audio_record(FILE *file, const index_record_head_t *head,
                        const index_audio_line_t *line)
{
    if (!file)
        return;
    if (background_writer_t *w = background_writer_of(file)) {
        w->add_record(background_writer_t::ITEM_AUDIO, head, line);
        return;
    }
    std::string text;
    format_audio_record(&text, head, line);
    fwrite(text.data(), 1, text.size(), file);
}

// A record with no packet behind it: position and extradata index are -1 and both timestamps are
// AV_NOPTS_VALUE, the smallest int64, which scanner::i64 accepts when reading back. `length` is
// the one value that describes the audio.
void write_audio_drain_record(FILE *file, const index_record_head_t *head, int32_t length)
{
    index_printf(file,
                 "Index=%d,Type=%d,Codec=%d,TimeBase=%d/%d,POS=-1,PTS=%lld,DTS=%lld,EDI=-1\n"
                 "Channels=0:0x0,Rate=0,Format=none,BPS=0,Length=%d\n",
                 head->stream_index, head->type, head->codec_id, head->time_base.num,
                 head->time_base.den, (long long)AV_NOPTS_VALUE, (long long)AV_NOPTS_VALUE,
                 length);
}

void write_index_records_end(FILE *file)
{
    index_printf(file, "</LibavReaderIndex>\n");
}

void write_stream_duration(FILE *file, int32_t stream_index, int32_t type, int64_t duration)
{
    index_printf(file, "<StreamDuration=%d,%d>%lld</StreamDuration>\n", stream_index, type,
                 (long long)duration);
}

// Announces the count in the opening tag; the reader uses it to know how many lines to take.
void write_stream_index_entries(FILE *file, int32_t stream_index, int32_t type,
                                const AVIndexEntry *entries, int32_t count)
{
    if (!file)
        return;
    index_printf(file, "<StreamIndexEntries=%d,%d,%d>\n", stream_index, type, count);
    // A background writer prints the first half of the entries while this thread prints the
    // second: the pass waits for them at its end.
    background_writer_t *w = background_writer_of(file);
    // The larger half goes to the writer: of 7 entries it prints 4 and this thread 3. The file
    // order still holds, because the first half is queued before any text of the second.
    const int32_t handed = w ? count - count / 2 : 0;
    for (int32_t i = 0; i < handed; i++)
        w->add_entry(&entries[i]);
    std::string text;
    for (int32_t i = handed; i < count; i++) {
        format_index_entry(&text, &entries[i]);
        // Passes the text on in pieces of about 64 KiB, and once more after the last entry, so a
        // long list does not build up into one huge string.
        if (text.size() >= (1 << 16) || i + 1 == count) {
            fwrite(text.data(), 1, text.size(), file);
            text.clear();
        }
    }
    index_printf(file, "</StreamIndexEntries>\n");
}

// The data is raw and may contain LF or NUL bytes, so readers go by the Size field of the header
// line. The LF afterwards puts the next header or end tag at the start of a line.
static void write_extradata_bytes(FILE *file, const extradata_entry_t *entry)
{
    if (entry->size > 0 && entry->data)
        fwrite(entry->data, 1, (size_t)entry->size, file);
    fputc('\n', file);
}

void write_video_extradata_entry(FILE *file, const extradata_entry_t *entry)
{
    if (!file)
        return;
    // The pixel format is stored by name, and read_extradata_list looks the number up again from
    // it. A format without a name is written as "none".
    const char *name = av_get_pix_fmt_name((enum AVPixelFormat)entry->pix_fmt);
    index_printf(file, "Size=%d,Codec=%d,4CC=0x%x,Width=%d,Height=%d,Format=%s,BPS=%d\n",
                 entry->size, entry->codec_id, entry->codec_tag, entry->width, entry->height,
                 name ? name : "none", entry->bits_per_sample);
    write_extradata_bytes(file, entry);
}

void write_audio_extradata_entry(FILE *file, const extradata_entry_t *entry)
{
    if (!file)
        return;
    const char *name = av_get_sample_fmt_name((enum AVSampleFormat)entry->sample_fmt);
    index_printf(file, "Size=%d,Codec=%d,4CC=0x%x,Layout=0x%llx,Rate=%d,Format=%s,BPS=%d,Align=%d\n",
                 entry->size, entry->codec_id, entry->codec_tag,
                 (unsigned long long)entry->channel_layout, entry->sample_rate,
                 name ? name : "none", entry->bits_per_sample, entry->block_align);
    write_extradata_bytes(file, entry);
}

// Whatever type is not video is written in the audio layout, and read_extradata_list makes the
// same choice, so both ends must be given the same type.
void write_extradata_list(FILE *file, int32_t stream_index, int32_t type,
                          const extradata_list_t *list)
{
    if (!file)
        return;
    index_printf(file, "<ExtraDataList=%d,%d,%d>\n", stream_index, type, list->count);
    for (int32_t i = 0; i < list->count; i++) {
        if (type == INDEX_TYPE_VIDEO)
            write_video_extradata_entry(file, &list->entries[i]);
        else
            write_audio_extradata_entry(file, &list->entries[i]);
    }
    index_printf(file, "</ExtraDataList>\n");
}

void write_index_file_end(FILE *file)
{
    index_printf(file, "</LibavReaderIndexFile>\n");
}

// --- Reading: a scanner for the writer's formats ----------------------------------------
// Each step consumes its part of the text or fails; numbers must fit their type (no wrapping).

namespace {

// Walks through a line in chained steps. The first step that fails clears `ok` and the rest then
// do nothing, so a whole pattern needs one test at the end. A failing step neither moves `p` nor
// stores its value, though values from earlier steps have been stored by then. A null text fails
// from the start.
struct scanner {
    const char *p;
    bool ok;

    explicit scanner(const char *text) : p(text), ok(text != nullptr) {}

    // A literal of known length: compared byte by byte, so the text is never read past a
    // byte that differs (its NUL included).
    template <size_t N> scanner &lit(const char (&text)[N])
    {
        if (!ok)
            return *this;
        for (size_t i = 0; i + 1 < N; i++)
            if (p[i] != text[i]) {
                ok = false;
                return *this;
            }
        p += N - 1;
        return *this;
    }

    // Optional sign, then decimal digits; the magnitude must fit `limit` (+1 when negative).
    bool signed_digits(uint64_t limit, bool *negative, uint64_t *magnitude)
    {
        const char *q = p;
        *negative = false;
        // A plus sign is accepted because the active-stream lines are printed with one. A sign
        // without a digit after it is refused.
        if (*q == '+' || *q == '-')
            *negative = *q++ == '-';
        if (*q < '0' || *q > '9')
            return false;
        // A negative number may be one larger in magnitude: with the int32 limit, -2147483648
        // passes while 2147483648 fails.
        const uint64_t bound = *negative ? limit + 1 : limit;
        // Leading zeros do not count towards the 19 digits, so a padded number such as -0000000001
        // is read as -1.
        while (*q == '0')
            q++;
        // Up to 19 significant digits cannot overflow 64 bits; more exceed any bound.
        const char *first = q;
        uint64_t value = 0;
        for (; *q >= '0' && *q <= '9'; q++)
            value = value * 10 + (uint64_t)(*q - '0');
        if (q - first > 19 || value > bound)
            return false;
        p = q;
        *magnitude = value;
        return true;
    }

    // The negation is done in 64 bits, where 2147483648 still fits, so the smallest int32 comes
    // out right.
    scanner &i32(int32_t *out)
    {
        bool negative;
        uint64_t m;
        if (ok && (ok = signed_digits(INT32_MAX, &negative, &m)))
            *out = negative ? (int32_t)(-(int64_t)m) : (int32_t)m;
        return *this;
    }

    // A magnitude of 2^63 does not fit a positive int64 and so cannot be negated there; it is
    // mapped to INT64_MIN directly. Records without a timestamp contain exactly this number.
    scanner &i64(int64_t *out)
    {
        bool negative;
        uint64_t m;
        if (ok && (ok = signed_digits(INT64_MAX, &negative, &m)))
            *out = negative ? (m == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)m)
                            : (int64_t)m;
        return *this;
    }

    // Takes digits in either case; a "0x" prefix belongs to the literal before it. `limit` has to
    // consist of one bits alone, such as UINT32_MAX, for the overflow test to be exact.
    scanner &hex(uint64_t *out, uint64_t limit)
    {
        if (!ok)
            return *this;
        uint64_t value = 0;
        const char *q = p;
        for (;; q++) {
            int digit;
            if (*q >= '0' && *q <= '9')
                digit = *q - '0';
            else if (*q >= 'a' && *q <= 'f')
                digit = *q - 'a' + 10;
            else if (*q >= 'A' && *q <= 'F')
                digit = *q - 'A' + 10;
            else
                break;
            // One more digit would push the value past the limit. The loop stops in front of that
            // digit, and the check below finds it still there and fails. Leading zeros do not
            // trigger this.
            if (value > (limit >> 4))
                break;
            value = value << 4 | (uint64_t)digit;
        }
        if (q == p || (*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f') ||
            (*q >= 'A' && *q <= 'F')) {
            ok = false; // no digit, or more digits than the type holds
            return *this;
        }
        p = q;
        *out = value;
        return *this;
    }

    scanner &hex32(uint32_t *out)
    {
        uint64_t v = 0;
        hex(&v, UINT32_MAX);
        if (ok)
            *out = (uint32_t)v;
        return *this;
    }

    scanner &hex64(uint64_t *out)
    {
        uint64_t v = 0;
        hex(&v, UINT64_MAX);
        if (ok)
            *out = v;
        return *this;
    }

    // One to `max` bytes up to (not including) a byte of `stops` or the end of the text.
    scanner &name(char *out, size_t max, const char *stops)
    {
        if (!ok)
            return *this;
        // An empty name is refused like one that is too long. `out` needs room for `max` bytes and
        // a NUL. The stop byte is not consumed, so the pattern's next literal has to match it.
        size_t n = strcspn(p, stops);
        if (n == 0 || n > max) {
            ok = false;
            return *this;
        }
        memcpy(out, p, n);
        out[n] = '\0';
        p += n;
        return *this;
    }

    // For lines that must match completely, as the header lines do. Tests of `ok` alone accept
    // further text after the pattern.
    bool at_end() const { return ok && *p == '\0'; }
};

} // namespace

// Reads one line without its LF into `buf`; -1 at the end of the file, on a line that does
// not fit, or on a NUL byte inside the line. A last line without LF counts as a line.
// The file is the loader's alone, so its lock is not taken for every byte.
static int read_line(FILE *file, char *buf, size_t size, int32_t *length)
{
    size_t n = 0;
    int c;
    bool any = false;
    while ((c = getc_unlocked(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        // Keeps one byte free for the terminating NUL. A line refused here is still consumed up to
        // its LF and gives -2, which sets it apart from the -1 at the end of the file.
        if (c == '\0' || n + 1 >= size) {
            // Consume the rest so the state is clear, then refuse the line.
            while (c != '\n' && (c = getc_unlocked(file)) != EOF) {
            }
            return -2;
        }
        buf[n++] = (char)c;
    }
    buf[n] = '\0';
    // An empty line also has n equal to 0; `any` tells it from the end of the file.
    if (!any)
        return -1;
    *length = (int32_t)n;
    return 0;
}

// Refills an exhausted block; false at the end of the file or on a read error. A mapping
// holds the whole file: it is never refilled.
static bool cursor_fill(index_cursor_t *cursor)
{
    // Unread bytes are kept. The block is refilled only when it is used up, so callers go through
    // what they have before asking for more.
    if (cursor->pos < cursor->fill)
        return true;
    if (cursor->map)
        return false;
    cursor->pos = 0;
    cursor->fill = fread(cursor->block, 1, sizeof(cursor->block), cursor->file);
    return cursor->fill > 0;
}

// read_line over the cursor's bytes.
static int cursor_read_line(index_cursor_t *cursor)
{
    char *buf = cursor->line;
    const size_t size = sizeof(cursor->line);
    size_t n = 0;
    bool any = false, refused = false;
    while (cursor_fill(cursor)) {
        any = true;
        const char *start = cursor->data + cursor->pos;
        const size_t avail = cursor->fill - cursor->pos;
        // A line is looked for no further than the buffer could hold it.
        const size_t window = refused ? avail : std::min(avail, size - n);
        const char *lf = static_cast<const char *>(memchr(start, '\n', window));
        // There are more bytes than the buffer could take and no LF among those that fit. Nothing
        // is consumed yet; the next round searches all available bytes for the end of the line.
        if (!lf && window < avail && !refused) {
            refused = true; // too long: the rest of the line is still consumed
            continue;
        }
        const size_t take = lf ? (size_t)(lf - start) : avail;
        cursor->pos += take + (lf ? 1 : 0);
        if (!refused) {
            // A line may continue over several blocks, so its length is summed up in n. It has to
            // stay below the buffer size to leave room for the NUL.
            if (n + take >= size || memchr(start, '\0', take))
                refused = true;
            else {
                memcpy(buf + n, start, take);
                n += take;
            }
        }
        if (lf)
            break;
    }
    buf[refused ? 0 : n] = '\0';
    if (refused)
        return -2;
    if (!any)
        return -1;
    cursor->length = (int32_t)n;
    return 0;
}

// Up to `size` bytes after the cursor's position into `out` (null: skipped); the count moved.
static size_t cursor_read_bytes(index_cursor_t *cursor, uint8_t *out, size_t size)
{
    // Goes across block boundaries and takes raw bytes, LF and NUL included. A count below `size`
    // means that the file ended or a read failed.
    size_t done = 0;
    while (done < size && cursor_fill(cursor)) {
        size_t take = std::min(size - done, cursor->fill - cursor->pos);
        if (out)
            memcpy(out + done, cursor->data + cursor->pos, take);
        cursor->pos += take;
        done += take;
    }
    return done;
}

// Starts at the file's current position, so the header lines are read through the FILE first.
// Without a mapping `data` points into the cursor's own block, so a cursor must not be copied to
// another address while in use. With a mapping, reading no longer moves the FILE's position.
void index_cursor_init(index_cursor_t *cursor, FILE *file)
{
    cursor->file = file;
    cursor->state = 0;
    cursor->length = 0;
    cursor->line[0] = '\0';
    cursor->data = cursor->block;
    cursor->pos = 0;
    cursor->fill = 0;
    cursor->map = nullptr;
    cursor->map_length = 0;
    cursor->map_dropped = 0;
    // A large file is read where it lies in the page cache rather than copied out in blocks.
    struct stat st;
    const long start = ftell(file);
    // Pipes, files whose size cannot be found and those with little left to read stay with the
    // block buffer set up above. A failed mmap falls back to it as well.
    if (start < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size - start < INDEX_CURSOR_MAP_MIN)
        return;
    void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fileno(file), 0);
    if (map == MAP_FAILED)
        return;
    madvise(map, (size_t)st.st_size, MADV_SEQUENTIAL | MADV_WILLNEED);
    cursor->map = map;
    cursor->map_length = (size_t)st.st_size;
    cursor->data = static_cast<const char *>(map);
    // The mapping begins at byte 0, as an arbitrary start would not be a valid page offset, and
    // the part already read is skipped here.
    cursor->pos = (size_t)start;
    cursor->fill = (size_t)st.st_size;
    // Rounded down to a page, because madvise needs a page-aligned address. With 4096-byte pages a
    // start of 5000 gives 4096.
    cursor->map_dropped = (size_t)start / (size_t)sysconf(_SC_PAGESIZE) * (size_t)sysconf(_SC_PAGESIZE);
}

// Unmaps and leaves the cursor empty, so a second call does no harm. The FILE stays open and
// remains the caller's to close.
void index_cursor_release(index_cursor_t *cursor)
{
    if (cursor->map)
        munmap(cursor->map, cursor->map_length);
    cursor->map = nullptr;
    cursor->map_length = 0;
    cursor->map_dropped = 0;
    cursor->data = cursor->block;
    cursor->pos = cursor->fill = 0;
    cursor->state = 0;
    cursor->length = 0;
    cursor->line[0] = '\0';
}

// Lets go of the pages of the mapping read past, a few megabytes at a time, so that a large
// index does not stay in the process's memory while it is read (the page cache keeps them).
static void cursor_drop_read_pages(index_cursor_t *cursor)
{
    // 8 MiB between two calls, so that the system call does not happen for every line.
    const size_t step = 8 << 20;
    if (!cursor->map || cursor->pos < cursor->map_dropped + step)
        return;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // The page holding the current position is kept, and the new mark stays page-aligned for the
    // next call. The mapping is never written to, so dropped pages lose nothing and would be
    // loaded again if touched.
    const size_t end = cursor->pos / page * page;
    madvise(static_cast<char *>(cursor->map) + cursor->map_dropped, end - cursor->map_dropped,
            MADV_DONTNEED);
    cursor->map_dropped = end;
}

// Reads the next line and returns the state: 1 for a line, 0 at the end of the file, -1 for a read
// error or a refused line. A negative state sticks, so a loop can test it after several calls
// without missing a failure.
int index_cursor_next(index_cursor_t *cursor)
{
    if (cursor->state < 0)
        return cursor->state;
    cursor_drop_read_pages(cursor);
    // Most lines lie whole in the bytes at hand.
    const char *start = cursor->data + cursor->pos;
    // The search covers one byte less than the line buffer, which leaves room for the NUL. A line
    // that crosses a block boundary, is too long or contains a NUL goes to cursor_read_line
    // instead, with nothing consumed yet.
    const size_t avail = cursor->fill - cursor->pos;
    const char *lf = static_cast<const char *>(
        memchr(start, '\n', std::min(avail, sizeof(cursor->line) - 1)));
    if (lf) {
        const size_t n = (size_t)(lf - start);
        if (!memchr(start, '\0', n)) {
            memcpy(cursor->line, start, n);
            cursor->line[n] = '\0';
            cursor->length = (int32_t)n;
            cursor->pos += n + 1;
            cursor->state = 1;
            return 1;
        }
    }
    int r = cursor_read_line(cursor);
    if (r == 0)
        cursor->state = 1;
    else {
        cursor->line[0] = '\0';
        cursor->length = 0;
        // A refused line (-2) and a read error both become -1; a plain end of file is 0. The line
        // is emptied, so no earlier text remains to be parsed by mistake.
        cursor->state = r == -1 && !ferror(cursor->file) ? 0 : -1;
    }
    return cursor->state;
}

// Steps over one line without copying it, with the same results as index_cursor_next. The stored
// line is emptied, so no tag matches until the next line is read.
int index_cursor_skip(index_cursor_t *cursor)
{
    if (cursor->state < 0)
        return cursor->state;
    cursor_drop_read_pages(cursor);
    cursor->line[0] = '\0';
    cursor->length = 0;
    size_t n = 0;
    bool any = false, refused = false;
    while (cursor_fill(cursor)) {
        any = true;
        const char *start = cursor->data + cursor->pos;
        const size_t avail = cursor->fill - cursor->pos;
        const char *lf = static_cast<const char *>(memchr(start, '\n', avail));
        const size_t take = lf ? (size_t)(lf - start) : avail;
        // Refused as index_cursor_next refuses it: too long for the buffer, or a NUL inside.
        if (!refused && (n + take >= sizeof(cursor->line) || memchr(start, '\0', take)))
            refused = true;
        n += take;
        cursor->pos += take + (lf ? 1 : 0);
        if (lf)
            break;
    }
    cursor->state = refused ? -1 : any ? 1 : ferror(cursor->file) ? -1 : 0;
    return cursor->state;
}

// Compares the beginning of the line only, which is why the tags can leave out their values. It
// gives 0 when the cursor holds no line.
int index_cursor_at(const index_cursor_t *cursor, const char *tag)
{
    return cursor->state == 1 && strncmp(cursor->line, tag, strlen(tag)) == 0;
}

int64_t index_cursor_bytes_left(index_cursor_t *cursor)
{
    // A mapping shows the rest directly. A plain file is measured by seeking to its end and back,
    // and the bytes already in the block are added: at 65536 of 100000 with 536 unread, 34464 +
    // 536 = 35000 are left. -1 means the size could not be found.
    if (cursor->map)
        return (int64_t)(cursor->fill - cursor->pos);
    FILE *file = cursor->file;
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0)
        return -1;
    long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0 || end < here)
        return -1;
    return (int64_t)end - here + (int64_t)(cursor->fill - cursor->pos);
}

// Treats the end of the file and a refused line alike, since a header that lacks a line is
// unusable either way.
static int read_header_line(FILE *file, char *buf, size_t size)
{
    int32_t length;
    return read_line(file, buf, size, &length) == 0 ? 0 : -1;
}

// Takes the first two lines, so the file must be at its start. All four version numbers and the
// file number have to match exactly; an index of any other version is turned down rather than
// converted.
int read_index_version(FILE *file)
{
    char line[INDEX_LINE_SIZE];
    if (read_header_line(file, line, sizeof(line)) < 0)
        return -1;
    int32_t v[4] = {-1, -1, -1, -1};
    scanner s(line);
    s.lit("<VELMORWorksIndexVersion=").i32(&v[0]).lit(".").i32(&v[1]).lit(".").i32(&v[2]);
    s.lit(".").i32(&v[3]).lit(">");
    if (!s.at_end() || v[0] != INDEX_VERSION_0 || v[1] != INDEX_VERSION_1 ||
        v[2] != INDEX_VERSION_2 || v[3] != INDEX_VERSION_3)
        return -1;
    if (read_header_line(file, line, sizeof(line)) < 0)
        return -1;
    int32_t number = 0;
    scanner t(line);
    t.lit("<LibavReaderIndexFile=").i32(&number).lit(">");
    return t.at_end() && number == INDEX_FILE_NUMBER ? 0 : -1;
}

int read_index_source_line(FILE *file, char path[INDEX_PATH_MAX + 1])
{
    char line[INDEX_LINE_SIZE];
    if (read_header_line(file, line, sizeof(line)) < 0)
        return -1;
    scanner s(line);
    // The path ends at the first '<', so one that contains that character fails at the closing
    // tag. Empty paths and those longer than INDEX_PATH_MAX are refused too.
    s.lit("<InputFilePath>").name(path, INDEX_PATH_MAX, "<").lit("</InputFilePath>");
    return s.at_end() ? 0 : -1;
}

int read_index_demuxer_line(FILE *file, uint32_t *format_flags, int32_t *raw_demuxer,
                            char name[INDEX_DEMUXER_NAME_MAX + 1])
{
    char line[INDEX_LINE_SIZE];
    if (read_header_line(file, line, sizeof(line)) < 0)
        return -1;
    scanner s(line);
    s.lit("<LibavReaderIndex=0x").hex32(format_flags).lit(",").i32(raw_demuxer).lit(",");
    s.name(name, INDEX_DEMUXER_NAME_MAX, ">").lit(">");
    return s.at_end() ? 0 : -1;
}

// Reads both lines in their fixed order. The video index may already be stored when the audio line
// fails, so neither value should be used after -1.
int read_index_active_stream_lines(FILE *file, int32_t *video_index, int32_t *audio_index)
{
    char line[INDEX_LINE_SIZE];
    if (read_header_line(file, line, sizeof(line)) < 0)
        return -1;
    scanner s(line);
    s.lit("<ActiveVideoStreamIndex>").i32(video_index).lit("</ActiveVideoStreamIndex>");
    if (!s.at_end() || read_header_line(file, line, sizeof(line)) < 0)
        return -1;
    scanner t(line);
    t.lit("<ActiveAudioStreamIndex>").i32(audio_index).lit("</ActiveAudioStreamIndex>");
    return t.at_end() ? 0 : -1;
}

// Record and entry lines end where the pattern ends; anything after it is ignored.

int parse_index_record_head(const char *line, index_record_head_t *head)
{
    // The fields are filled as the scan goes on, so after -1 the head may be partly new. The
    // line's own order of fields is fixed; a missing or moved one fails.
    scanner s(line);
    s.lit("Index=").i32(&head->stream_index).lit(",Type=").i32(&head->type);
    s.lit(",Codec=").i32(&head->codec_id);
    s.lit(",TimeBase=").i32(&head->time_base.num).lit("/").i32(&head->time_base.den);
    s.lit(",POS=").i64(&head->pos).lit(",PTS=").i64(&head->pts).lit(",DTS=").i64(&head->dts);
    s.lit(",EDI=").i32(&head->extradata_index);
    return s.ok ? 0 : -1;
}

// `out->format` points into the caller's `format` buffer, which has to live as long as `out` is
// used. The audio parser works the same way.
int parse_index_video_line(const char *line, index_video_line_t *out,
                           char format[INDEX_FORMAT_NAME_MAX + 1])
{
    scanner s(line);
    s.lit("Key=").i32(&out->key).lit(",Pic=").i32(&out->pict_type).lit(",POC=").i32(&out->poc);
    s.lit(",Repeat=").i32(&out->repeat).lit(",Field=").i32(&out->field);
    s.lit(",Width=").i32(&out->width).lit(",Height=").i32(&out->height);
    s.lit(",Format=").name(format, INDEX_FORMAT_NAME_MAX, ",");
    s.lit(",ColorSpace=").i32(&out->colorspace);
    out->format = format;
    return s.ok ? 0 : -1;
}

int parse_index_audio_line(const char *line, index_audio_line_t *out,
                           char format[INDEX_FORMAT_NAME_MAX + 1])
{
    scanner s(line);
    s.lit("Channels=").i32(&out->channels).lit(":0x").hex64(&out->layout);
    s.lit(",Rate=").i32(&out->sample_rate);
    s.lit(",Format=").name(format, INDEX_FORMAT_NAME_MAX, ",");
    s.lit(",BPS=").i32(&out->bits_per_sample).lit(",Length=").i32(&out->length);
    out->format = format;
    return s.ok ? 0 : -1;
}

// As parse_index_record_head, but it compares the start of the line with remembered ones before
// parsing numbers. The remembered text ends with "POS=", so a match cannot stop in the middle of a
// number and take stream 1 for stream 10.
int parse_index_record_head_memo(index_line_memo_t *memo, const char *line, int32_t length,
                                 index_record_head_t *head)
{
    scanner s(line);
    bool known = false;
    for (const index_line_memo_t::head_t &h : memo->heads)
        if (h.length > 0 && h.length <= length && memcmp(line, h.text, (size_t)h.length) == 0) {
            *head = h.head;
            // Scanning resumes right after the remembered part. The position, timestamps and
            // extradata index copied along with the head are old values, replaced by the steps at
            // the end.
            s.p = line + h.length;
            known = true;
            break;
        }
    if (!known) {
        s.lit("Index=").i32(&head->stream_index).lit(",Type=").i32(&head->type);
        s.lit(",Codec=").i32(&head->codec_id);
        s.lit(",TimeBase=").i32(&head->time_base.num).lit("/").i32(&head->time_base.den);
        s.lit(",POS=");
        const size_t prefix = (size_t)(s.p - line);
        // Stored before the rest of the line is checked, which is fine because the prefix has been
        // parsed successfully by itself. The four slots are reused in turn.
        if (s.ok && prefix <= sizeof(memo->heads[0].text)) {
            index_line_memo_t::head_t &h = memo->heads[memo->next_head];
            memo->next_head = (memo->next_head + 1) % 4;
            memcpy(h.text, line, prefix);
            h.length = (int32_t)prefix;
            h.head = *head;
        }
    }
    s.i64(&head->pos).lit(",PTS=").i64(&head->pts).lit(",DTS=").i64(&head->dts);
    s.lit(",EDI=").i32(&head->extradata_index);
    return s.ok ? 0 : -1;
}

int parse_index_video_line_memo(index_line_memo_t *memo, const char *line, int32_t length,
                                index_video_line_t *out, char format[INDEX_FORMAT_NAME_MAX + 1])
{
    scanner s(line);
    s.lit("Key=").i32(&out->key).lit(",Pic=").i32(&out->pict_type).lit(",POC=").i32(&out->poc);
    if (!s.ok)
        return -1;
    const char *tail = s.p;
    // Relies on `length` being the line's real length. The tail is compared up to the end of the
    // line, so extra text after the pattern makes it a different tail.
    const int32_t tail_length = length - (int32_t)(tail - line);
    if (tail_length == memo->video_tail_length && tail_length > 0 &&
        memcmp(tail, memo->video_tail, (size_t)tail_length) == 0) {
        out->repeat = memo->video.repeat;
        out->field = memo->video.field;
        out->width = memo->video.width;
        out->height = memo->video.height;
        out->colorspace = memo->video.colorspace;
        // The name is copied into the caller's buffer. The pointer saved in `memo->video` belongs
        // to an earlier call and is not used.
        memcpy(format, memo->video_format, sizeof(memo->video_format));
        out->format = format;
        return 0;
    }
    s.lit(",Repeat=").i32(&out->repeat).lit(",Field=").i32(&out->field);
    s.lit(",Width=").i32(&out->width).lit(",Height=").i32(&out->height);
    s.lit(",Format=").name(format, INDEX_FORMAT_NAME_MAX, ",");
    s.lit(",ColorSpace=").i32(&out->colorspace);
    out->format = format;
    if (!s.ok)
        return -1;
    // A tail that does not fit is parsed anew each time. Storing happens after the full parse, so
    // the memo never holds a tail that failed.
    if (tail_length > 0 && tail_length < (int32_t)sizeof(memo->video_tail)) {
        memcpy(memo->video_tail, tail, (size_t)tail_length);
        memo->video_tail_length = tail_length;
        memo->video = *out;
        memcpy(memo->video_format, format, sizeof(memo->video_format));
    }
    return 0;
}

int parse_index_audio_line_memo(index_line_memo_t *memo, const char *line, int32_t length,
                                index_audio_line_t *out, char format[INDEX_FORMAT_NAME_MAX + 1])
{
    // The whole line has to be the same. The copied struct brings an old format pointer with it,
    // which is then set to the caller's buffer.
    if (length == memo->audio_length && length > 0 &&
        memcmp(line, memo->audio_text, (size_t)length) == 0) {
        *out = memo->audio;
        memcpy(format, memo->audio_format, sizeof(memo->audio_format));
        out->format = format;
        return 0;
    }
    if (parse_index_audio_line(line, out, format) < 0)
        return -1;
    if (length > 0 && length < (int32_t)sizeof(memo->audio_text)) {
        memcpy(memo->audio_text, line, (size_t)length);
        memo->audio_length = length;
        memo->audio = *out;
        memcpy(memo->audio_format, format, sizeof(memo->audio_format));
    }
    return 0;
}

int parse_stream_duration_line(const char *line, int32_t *stream_index, int32_t *type,
                               int64_t *duration)
{
    scanner s(line);
    s.lit("<StreamDuration=").i32(stream_index).lit(",").i32(type).lit(">").i64(duration);
    s.lit("</StreamDuration>");
    return s.ok ? 0 : -1;
}

int parse_stream_index_entries_header(const char *line, int32_t *stream_index, int32_t *type,
                                      int32_t *count)
{
    scanner s(line);
    s.lit("<StreamIndexEntries=").i32(stream_index).lit(",").i32(type).lit(",").i32(count);
    s.lit(">");
    return s.ok ? 0 : -1;
}

int parse_index_entry_line(const char *line, AVIndexEntry *entry)
{
    // Scanned into local variables so that `*entry` is left untouched when the line does not
    // match.
    int64_t pos = 0, ts = 0;
    uint32_t flags = 0;
    int32_t size = 0, distance = 0;
    scanner s(line);
    s.lit("POS=").i64(&pos).lit(",TS=").i64(&ts).lit(",Flags=").hex32(&flags);
    s.lit(",Size=").i32(&size).lit(",Distance=").i32(&distance);
    if (!s.ok)
        return -1;
    *entry = AVIndexEntry{};
    entry->pos = pos;
    entry->timestamp = ts;
    // The packed word keeps two flag bits and the low 30 bits of the size, sign-extended.
    int32_t flag_bits = (int32_t)(flags & 3);
    entry->flags = flag_bits >= 2 ? flag_bits - 4 : flag_bits;
    // Brings the size into the range its bit field can hold. 536870912, which is 2^29, becomes
    // -536870912, while smaller non-negative sizes pass through unchanged.
    int32_t size_bits = (int32_t)((uint32_t)size & 0x3FFFFFFFu);
    entry->size = size_bits >= (1 << 29) ? size_bits - (1 << 30) : size_bits;
    entry->min_distance = distance;
    return 0;
}

int parse_extradata_list_header(const char *line, int32_t *stream_index, int32_t *type,
                                int32_t *count)
{
    scanner s(line);
    s.lit("<ExtraDataList=").i32(stream_index).lit(",").i32(type).lit(",").i32(count).lit(">");
    return s.ok ? 0 : -1;
}

// The size is taken as it stands in the text, negative values included. read_extradata_list checks
// it before it allocates anything.
int parse_video_extradata_header(const char *line, extradata_entry_t *entry,
                                 char format[INDEX_FORMAT_NAME_MAX + 1])
{
    scanner s(line);
    s.lit("Size=").i32(&entry->size).lit(",Codec=").i32(&entry->codec_id);
    s.lit(",4CC=0x").hex32(&entry->codec_tag);
    s.lit(",Width=").i32(&entry->width).lit(",Height=").i32(&entry->height);
    s.lit(",Format=").name(format, INDEX_FORMAT_NAME_MAX, ",");
    s.lit(",BPS=").i32(&entry->bits_per_sample);
    return s.ok ? 0 : -1;
}

int parse_audio_extradata_header(const char *line, extradata_entry_t *entry,
                                 char format[INDEX_FORMAT_NAME_MAX + 1])
{
    scanner s(line);
    s.lit("Size=").i32(&entry->size).lit(",Codec=").i32(&entry->codec_id);
    s.lit(",4CC=0x").hex32(&entry->codec_tag).lit(",Layout=0x").hex64(&entry->channel_layout);
    s.lit(",Rate=").i32(&entry->sample_rate);
    s.lit(",Format=").name(format, INDEX_FORMAT_NAME_MAX, ",");
    s.lit(",BPS=").i32(&entry->bits_per_sample).lit(",Align=").i32(&entry->block_align);
    return s.ok ? 0 : -1;
}

// --- Block readers ---------------------------------------------------------------------

int read_stream_index_entries(index_cursor_t *cursor, int32_t announced, AVIndexEntry **entries,
                              int32_t *count)
{
    *entries = nullptr;
    *count = 0;
    // Expects the cursor on the opening tag. Afterwards the cursor is on the first line that was
    // not taken, normally the closing tag. Fewer entries than announced still give 0, so the
    // caller compares the counts and looks at the cursor's state. The array is the caller's to
    // free with av_free, and it is null when there are no entries.
    AVIndexEntry *list = nullptr;
    int32_t n = 0, capacity = 0;
    index_cursor_next(cursor);
    // The array grows with the lines actually read, never by the announced count.
    while (n < announced && cursor->state == 1) {
        AVIndexEntry entry;
        if (parse_index_entry_line(cursor->line, &entry) < 0)
            break;
        if (n == capacity) {
            // 64 entries at first, then doubled: 128, 256 and so on. The test before doubling
            // keeps the int32 from overflowing.
            int32_t grown = capacity ? (capacity > INT32_MAX / 2 ? INT32_MAX : capacity * 2) : 64;
            void *p = av_realloc_array(list, (size_t)grown, sizeof(*list));
            // A failed av_realloc_array leaves the old array allocated, so it is freed here.
            if (!p) {
                av_free(list);
                return -1;
            }
            list = static_cast<AVIndexEntry *>(p);
            capacity = grown;
        }
        list[n++] = entry;
        index_cursor_next(cursor);
    }
    *entries = list;
    *count = n;
    return 0;
}

int skip_stream_index_entries(index_cursor_t *cursor, int32_t announced)
{
    // Goes by the count alone without parsing the lines. The read at the end then puts the line
    // after the entries in the cursor, in the same place where read_stream_index_entries leaves
    // it. A count of 0 or less skips nothing.
    for (int32_t i = 0; i < announced; i++)
        if (index_cursor_skip(cursor) != 1)
            break;
    return index_cursor_next(cursor) < 0 ? -1 : 0;
}

// Consumes the rest of the current line of the file (after a raw block), then reads the
// next line into the cursor.
static int finish_extradata_entry(index_cursor_t *cursor)
{
    // After a block this normally consumes just the LF that write_extradata_bytes added. More is
    // dropped if the line goes on.
    while (cursor_fill(cursor)) {
        const char *start = cursor->data + cursor->pos;
        const size_t avail = cursor->fill - cursor->pos;
        const char *lf = static_cast<const char *>(memchr(start, '\n', avail));
        cursor->pos += lf ? (size_t)(lf - start) + 1 : avail;
        if (lf)
            break;
    }
    return index_cursor_next(cursor) < 0 ? -1 : 0;
}

int read_extradata_list(index_cursor_t *cursor, int32_t type, int32_t announced,
                        extradata_list_t *list)
{
    // Expects an empty list, as entries already in it would be overwritten.
    if (announced < 0 || list->count != 0)
        return -1;
    if (announced > 0) {
        // The array is allocated in one go, so the announced count is first held against what the
        // file can contain: with 1000 bytes left, no more than 25 entries are accepted.
        int64_t left = index_cursor_bytes_left(cursor);
        if (left < 0 || announced > left / EXTRADATA_ENTRY_MIN_BYTES ||
            !grow_extradata_list(list, announced))
            return -1;
    }
    index_cursor_next(cursor);
    for (int32_t i = 0; i < announced && cursor->state == 1; i++) {
        // Works on a copy that goes back into the list once the bytes have been read too, so the
        // list never contains a half-read entry.
        extradata_entry_t header = list->entries[i];
        char format[INDEX_FORMAT_NAME_MAX + 1];
        int parsed = type == INDEX_TYPE_VIDEO
                         ? parse_video_extradata_header(cursor->line, &header, format)
                         : parse_audio_extradata_header(cursor->line, &header, format);
        if (parsed < 0)
            break; // the entries not read stay empty
        // Checked before allocating, so the size in the text cannot ask for more memory than the
        // file has bytes left. The last test keeps size plus padding within an int.
        int64_t left = index_cursor_bytes_left(cursor);
        if (header.size < 0 || left < 0 || header.size > left ||
            header.size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
            goto fail;
        header.data = nullptr;
        if (header.size > 0) {
            // libav code may read a little past the end of extradata, so the block is longer than
            // the data and the extra bytes are zero.
            header.data = static_cast<uint8_t *>(
                av_mallocz((size_t)header.size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!header.data)
                goto fail;
            if (cursor_read_bytes(cursor, header.data, (size_t)header.size) != (size_t)header.size) {
                // This block is not in the list yet, so free_extradata_list would miss it.
                av_free(header.data);
                goto fail;
            }
        }
        if (type == INDEX_TYPE_VIDEO)
            header.pix_fmt = av_get_pix_fmt(format);
        else
            header.sample_fmt = av_get_sample_fmt(format);
        list->entries[i] = header;
        if (finish_extradata_entry(cursor) < 0)
            goto fail;
    }
    return 0;
fail:
    // Releases the entries read in earlier rounds as well, so after -1 the caller gets no partial
    // list.
    free_extradata_list(list);
    return -1;
}

// Steps over the block without allocating. Only the Size field matters, so video and audio entries
// are handled alike; the raw bytes are passed over by count, because an LF inside them does not
// end a line.
int skip_extradata_list(index_cursor_t *cursor, int32_t announced)
{
    index_cursor_next(cursor);
    for (int32_t i = 0; i < announced && cursor->state == 1; i++) {
        int32_t size = 0;
        scanner s(cursor->line);
        s.lit("Size=").i32(&size);
        if (!s.ok)
            break;
        int64_t left = index_cursor_bytes_left(cursor);
        if (size < 0 || left < 0 || size > left ||
            cursor_read_bytes(cursor, nullptr, (size_t)size) != (size_t)size)
            return -1;
        if (finish_extradata_entry(cursor) < 0)
            return -1;
    }
    return cursor->state < 0 ? -1 : 0;
}
