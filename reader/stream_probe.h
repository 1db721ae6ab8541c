// Stream probes of the indexing pass: per stream a decoder, a parser and, where the
// container's packets need it, a bitstream filter of its own, with which the pass learns each
// packet's picture type, field order, repeat count, audio frame length and extradata variant
// without touching the readers' decoders.
#pragma once

#include <cstdint>

#include "reader/lavf_records.h"

typedef int (*probe_decode_func)(AVCodecContext *ctx, AVFrame *frame, int *got_frame,
                                 const AVPacket *pkt);

// One per stream; allocated zero-filled on first use, owned by the probe table.
struct stream_probe_t {
    extradata_list_t extradata;    // the stream's variants (moved to a reader at the pass's end)
    AVCodecContext *decoder_ctx;   // null when no decoder opens: the stream is then ignored
    AVCodecParserContext *parser;  // complete-frames flag set; may be null
    const AVBitStreamFilter *bsf;  // "h264_mp4toannexb", "aac_adtstoasc", "mpeg4_unpack_bframes" or null
    AVBSFContext *bsf_ctx;         // made on first use by apply_bitstream_filter
    AVFrame *frame;                // audio, MPEG-1/2 and VC-1 family only
    AVPacket *packet;              // the probe's own packet for start-code packets
    uint32_t delay_count;          // audio packets so far whose length was not known
    int32_t last_field;            // 1 top, 2 bottom, 0 none
    int32_t mpeg12;                // MPEG-1 or MPEG-2 video
    int32_t vc1_mode;              // 1 VC-1 family, 2 the same inside ASF
    int32_t length_from_frame;     // this packet's length is the probe frame's sample count
    int32_t length_prefixed;       // H.264 with an avcC record: the parser reads the packets as
                                   // they are, `bsf` only checks their unit lengths
    int32_t decodes_in_sequence;   // audio lengths learnt from a decoder that carries its state
                                   // from packet to packet: it is drained at the end only
    probe_decode_func decode_step; // set only where `frame` is
    uint8_t *parser_input;         // the units of a length-prefixed packet the parser reads
    size_t parser_input_capacity;
    // Length-prefixed H.264: libavformat runs a parser of its own over the same packets, whole
    // and in the same order. Once it has been seen to parse exactly the probe's packet and to
    // find what the probe's parser found, it stands for it (`follows_demuxer` 1) and the probe's
    // parser rests; when it no longer parses the packet at hand the probe's parser resumes (-1).
    const AVStream *stream;
    const AVCodecParserContext *demuxer_parser; // the one last looked at, and its byte count then
    int64_t demuxer_parsed;
    int32_t follows_demuxer;
    const AVCodecParserContext *results; // the parser whose fields describe the last packet parsed
    int32_t header_rate;           // audio: the rate in the frame header of the last packet that
                                   // began with one (`frame_header_sample_rate`), 0 before
};

// Local to one pass.
struct stream_probe_table_t {
    int32_t count;                          // slots: highest stream index seen + 1
    stream_probe_t **probes;                // slot per stream index, null until made
    const char *const *video_decoders;      // the readers' preferred-decoder lists
    const char *const *audio_decoders;
    const char *format_name;                // the demuxer's short name
};

// The stream's probe, made on first call (every later call clears `length_from_frame`).
// Null when memory runs out or a needed bitstream filter is missing.
stream_probe_t *get_stream_probe(stream_probe_table_t *table, const AVStream *stream);

// Index of the packet's extradata variant, appending a new variant when needed; -1 when
// memory runs out.
int extradata_index_for_packet(stream_probe_t *probe, AVCodecContext *ctx, const AVPacket *pkt);

// Picture type of the packet (0 or more) or a negative error; `probe->results` then holds the
// parser's findings (picture structure, field order, repeat, picture number, size). For MPEG-1/2
// and the VC-1 family a key packet that decodes to a picture other than I loses its key flag.
int parse_packet_picture_type(stream_probe_t *probe, AVCodecContext *ctx, AVPacket *pkt);

// Filters one packet through the probe's filter (or the one named by `name`); `out` receives
// the first packet out. Replaces the context's extradata when the filter gives other bytes.
int apply_bitstream_filter(stream_probe_t *probe, AVCodecContext *ctx, AVPacket *out,
                           const AVPacket *in, const char *name);

// `out` becomes a reference to the probe's packet holding 00 00 01 `start_code` and the
// payload of `in`: unchanged when `raw`, else with emulation-prevention bytes.
int make_start_code_packet(stream_probe_t *probe, const AVPacket *in, AVPacket *out,
                           uint8_t start_code, int raw);

// Byte offset of the first parameter-set unit of an H.264 or HEVC packet; 0 when none or
// for other codecs.
int find_param_set_offset(const AVCodecContext *ctx, const AVPacket *pkt);

// 1 for the codecs whose parameter-set units the probe can split off a packet.
int codec_has_param_set_split(enum AVCodecID codec_id);
// Where the leading parameter-set units of `buf` end (the offset of the first unit that is
// not one, the leading zero of a four-byte start code included); 0 when `buf` does not begin
// with a complete set or the codec has no split.
int split_param_sets(enum AVCodecID codec_id, const uint8_t *buf, int size);

// 0 for AAC, whose parser never reports a duration (it does not trust the sample count of
// an ADTS header) and over raw frames scans every byte for one: the pass does not run it.
int parser_reports_duration(enum AVCodecID codec_id);

// The sample format to keep of `current` and `candidate`.
enum AVSampleFormat better_sample_format(enum AVSampleFormat current,
                                         enum AVSampleFormat candidate);

// Grows `list` to `count` entries, the new ones zeroed with pixel and sample format -1.
// Returns the first new entry; null when memory runs out or `count` is not above the current
// count (the list is unchanged then).
extradata_entry_t *grow_extradata_list(extradata_list_t *list, int32_t count);

// Releases every probe of the table (decoder, parser, filter, frame, packet and whatever
// extradata list it still holds) and the slots.
void free_stream_probes(stream_probe_table_t *table, AVFormatContext *format_ctx);
