// Records of the libavformat reader, shared by index construction, index loading, the two
// readers and the host bindings. Plain structures: allocated zero-filled, released by the
// owning module's free functions.
#pragma once

#include <cstdint>

#include "reader/ffcompat.h"
#include "reader/log_sink.h"

struct decoder_reserve_t;
struct demuxer_prefetch_t;
struct picture_pool_t;

// One opened file; embedded in the host's clip or filter instance.
struct lavf_source_t {
    char *path;              // source path (UTF-8); owned by the host instance, free()
    const char *format_name; // short name of the demuxer; not owned
    int32_t format_flags;    // the demuxer's AVInputFormat flags word
    int32_t raw_demuxer;     // 1 when the demuxer has a raw codec id
    int32_t threads;         // decoder thread count (0: automatic)
    int64_t av_gap;          // audio/video start gap in samples at the first audio sample rate
    int32_t index_write_error; // errno of an index file the pass could not create; 0: none
};

// Filled by the host binding on its stack, read by index construction and loading.
struct lavf_index_options_t {
    const char *path;
    int32_t threads;
    int32_t av_sync;           // 1: measure the audio/video start gap
    int32_t no_index_file;     // 1: write no index file (an existing one is still reused)
    int32_t video_forced;      // 1: the video stream is `video_stream`
    int32_t video_stream;      // -1: no video
    int32_t audio_forced;      // 1: the audio stream is `audio_stream`
    int32_t audio_stream;      // -1: no audio
    int32_t repeat;            // 1: apply the repeat-field flags
    int32_t dominance;         // 0 automatic, 1 top field first, other values bottom field first
    int32_t constant_rate;     // 1: constant-rate output requested
    uint32_t constant_rate_num;
    uint32_t constant_rate_den;
    int32_t keep_pass_demuxer; // 1: the index step may leave the video reader its demuxer (see below)
    int32_t video_only;        // 1: the caller releases the audio reader and output state right
                               // after the open; a load need not read the audio stream's lines
};

// Optional progress callbacks; each gets the context pointer first (null from the indexing pass).
struct index_progress_t {
    void (*open)(void *context);                                          // before the first packet
    int32_t (*update)(void *context, const char *message, int32_t percent); // per packet; non-zero aborts
    void (*close)(void *context);                                         // at the end, also after a failure
};

// One extradata variant: a set of codec parameters met in the stream.
struct extradata_entry_t {
    uint8_t *data;           // `size` bytes and 64 zero bytes behind them (av_malloc); null when size is 0
    int32_t size;
    int32_t codec_id;        // enum AVCodecID
    uint32_t codec_tag;      // container four-character code
    int32_t width, height;   // largest picture size seen with this variant (video)
    int32_t pix_fmt;         // enum AVPixelFormat; -1 until known
    uint64_t channel_layout; // audio channel layout mask
    int32_t sample_fmt;      // enum AVSampleFormat; -1 until known
    int32_t sample_rate;
    int32_t bits_per_sample;
    int32_t block_align;
};

// Embedded in each reader and each stream probe. Owns `entries` (malloc) and each entry's data.
struct extradata_list_t {
    int32_t current; // index of the variant in force
    int32_t count;
    extradata_entry_t *entries;
};

// Flags of a video frame entry.
enum {
    VFRAME_KEY = 0x01,
    VFRAME_BEFORE_KEY = 0x02,  // PTS below that of the last key frame before it
    VFRAME_HIDDEN = 0x08,      // never shown: a VP8/VP9 frame so coded, a frame outside an
                               // edit list, an MPEG-1/2 picture the decoder drops
    VFRAME_LONE_FIELD = 0x10,  // a single field whose partner is missing
};

// Frame lists are 1-based: slot 0 is all zero, and at least one zero slot follows the last entry.

struct video_frame_entry_t {
    int64_t pts;             // AV_NOPTS_VALUE when absent
    int64_t dts;             // AV_NOPTS_VALUE when absent
    int64_t pos;             // byte position of the packet, -1 when absent
    uint32_t number;         // 1-based position in decode order
    int32_t extradata_index; // index into the reader's extradata entries
    uint32_t flags;          // VFRAME_*
    int32_t pict_type;       // enum AVPictureType
    int32_t poc;             // picture order count (H.264, HEVC)
    int32_t repeat;          // repeat count of the picture (0 for a single field)
    int32_t field;           // first field: 0 frame or unknown, 1 top, 2 bottom
};

struct audio_frame_entry_t {
    int64_t pts;
    int64_t dts;
    int64_t pos;
    uint32_t number;
    int32_t extradata_index;
    uint8_t keyframe;        // 1: the demuxer can start at this frame
    int32_t length;          // decoded samples at the frame's own rate, once the decoder delay is resolved
    int32_t sample_rate;     // 0 or less: the decoder context's rate
};

typedef int (*get_buffer2_func)(AVCodecContext *ctx, AVFrame *frame, int flags);

// The 1-based frame list of a reader: video entries for the video reader, audio for the audio one.
union lavf_frame_list_t {
    video_frame_entry_t *video;
    audio_frame_entry_t *audio;
};

// Tail of the video reader.
struct lavf_video_tail_t {
    int32_t seek_threshold;           // forward-decode distance before seeking
    int32_t seek_mode;                // 0 normal, 1 unsafe, 2 aggressive
    int32_t max_width, max_height;    // largest picture size in the index
    int32_t initial_width, initial_height; // first non-zero picture size in the index
    int32_t pix_fmt;                  // enum AVPixelFormat; -1 unknown
    int32_t colorspace;               // enum AVColorSpace; 15 (AVCOL_SPC_NB) unknown
    AVPacket packet;                  // the packet last read
    uint32_t *order_converter;        // decode number -> list position; null when not reordered; owned
    uint8_t *keyframe_list;           // frame_count + 1 bytes, 1 at a random access point's decode number; owned
    int32_t last_is_field;            // the last identified picture is a single field
    uint32_t last_frame_number;       // list position of the frame held for the caller
    uint32_t last_rap_number;         // decode number of the random access point in use
    uint32_t last_decoded_number;     // decode number of the last packet sent
    uint32_t first_valid_number;      // list position of the first decodable picture
    AVFrame *first_valid_frame;       // clone of that picture; owned
    AVFrame *held_frame;              // frame holding `last_frame_number`; not owned
    AVFrame *last_picture_frame;      // frame that last received a picture; not owned
    AVFrame *decode_frame;            // work frame; owned
    int64_t stream_duration;          // in time-base units
    int64_t first_timestamp;          // PTS or DTS of list entry 1 by `seek_base`
    uint32_t constant_rate_last_frame; // source frame of the last constant-rate mapping
    AVRational frame_duration;        // one frame in seconds (num/den)
    int32_t strict_cfr;               // 1 when every frame duration is equal
    AVRational rounded_rate;          // standard rate of timestamps rounded to a coarse clock; 0/0: none
    int32_t threads_deferred;         // 1: the decoder is open with one thread until it is next reopened
    int32_t decoding_threads;         // thread count it is reopened with then (0: automatic)
    int32_t skip_unreferenced;        // 1: pictures shown before the target that nothing references are not decoded
    uint32_t decode_target;           // list position the packets now sent are decoded towards
    int32_t drains_after_seeks;       // 1: a seek following a seek may drain the decoder at its target
    int32_t sought_last;              // 1: the last request was answered through a seek
    int32_t decoder_drained;          // 1: the decoder was drained at the target; the next request seeks
    decoder_reserve_t *reserve;       // opens and frees threaded decoders off the request path; owned
    picture_pool_t *picture_pool;     // pictures of the reopened decoders without a host callback; owned
    demuxer_prefetch_t *demuxer_prefetch; // the demuxer opened while an index file is read; owned
};

// Tail of the audio reader.
struct lavf_audio_tail_t {
    AVPacket packet;           // the packet last read; owns its buffer
    AVPacket alter_packet;     // shallow copy of `packet` shrinking as the decoder consumes it; owns nothing
    uint32_t next_frame_number; // frame whose packet comes next for a continuing request
    int64_t pcm_count;         // stream length in output samples (set by the host)
    int64_t next_pcm_position; // output position where the last request ended
    int32_t first_packet_silent; // a freshly opened decoder gives nothing for its first packet
};

// State of one active stream. The video and the audio reader share the head and use their own
// tail (`video` or `audio`); the other tail stays zero.
struct lavf_stream_reader_t {
    AVFormatContext *format_ctx;    // the demuxer; owned (close_media_input)
    int32_t stream_index;           // active stream, -1 for none
    int32_t error;                  // sticky: once 1, requests fail until the source is reopened
    log_sink_t log_sink;
    extradata_list_t extradata;     // `current` is the variant the decoder is open with
    uint32_t delay_count;           // frames the decoder currently holds back
    get_buffer2_func get_buffer;    // host buffer callback, reinstalled on reopen; null for audio
    AVCodecContext *codec_ctx;      // owned (avcodec_free_context)
    AVIndexEntry *index_entries;    // saved demuxer index entries; owned (av_free)
    int32_t index_entries_count;
    int32_t seek_base;              // timestamp-base flags
    int32_t seek_flags;             // av_seek_frame flags (video)
    int32_t dv_in_avi;              // audio: -1 not yet examined, 0 no, 1 DV audio inside AVI
    int32_t codec_id;               // enum AVCodecID
    char **preferred_decoders;      // null-terminated decoder names; owned by the host
    AVRational time_base;           // the stream's time base
    uint32_t frame_count;           // entries in the frame list
    AVFrame *frame;                 // frame handed to the output stage; owned
    lavf_frame_list_t frame_list;   // 1-based; owned (free)
    lavf_video_tail_t video;
    lavf_audio_tail_t audio;
};

// Frees every entry's bytes and the entry array, and leaves the list empty (current 0).
void free_extradata_list(extradata_list_t *list);
