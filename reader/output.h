// Output stage: the state a reader and a host binding share for one output stream.
// Video: the converter from each decoded picture to the host's pixel format at the same size,
// the constant-rate and repeat-control settings and the host's own output record.
// Audio: the resampler into the host's layout, rate and sample format, and the decode loop
// that feeds it.
#pragma once

#include "reader/ffcompat.h"
#include "reader/log_sink.h"

#include <cstdint>

// Bits of video_output_t.scaler_change: what the last converter update found changed.
enum {
    SCALER_CHANGE_WIDTH = 1,
    SCALER_CHANGE_HEIGHT = 2,
    SCALER_CHANGE_FORMAT = 4,
    SCALER_CHANGE_COLORSPACE = 8,
    SCALER_CHANGE_RANGE = 16,
};

// One output frame of repeat control: the source frames (from 1) of its two fields.
struct order_pair_t {
    uint32_t top;
    uint32_t bottom;
};

// Signature of AVCodecContext.get_buffer2.
typedef int (*get_buffer_func)(AVCodecContext *ctx, AVFrame *frame, int flags);

// One per video stream; allocated zero-filled, released by free_video_output().
struct video_output_t {
    int32_t scaler_flags;                   // libswscale flags ("sws_flags")
    uint32_t scaler_change;                 // SCALER_CHANGE_* bits of the last update
    int32_t input_width;                    // picture size the converter was built for
    int32_t input_height;
    enum AVPixelFormat input_pixel_format;  // source format, after the full-range mapping
    enum AVPixelFormat output_pixel_format; // the host frame's format
    enum AVColorSpace input_colorspace;
    int32_t input_full_range;
    SwsContext *scaler;                     // owned; null until the first update
    int32_t scaler_threads;                 // threads of a plain copy; 0 or 1: the caller's alone
    int32_t output_width;                   // host frame size (aligned for direct rendering)
    int32_t output_height;
    int32_t constant_rate;                  // frame numbers are mapped to a constant rate
    uint32_t constant_rate_num;
    uint32_t constant_rate_den;
    int32_t repeat_control;                 // output frames are made through order_list
    int64_t lone_field_shift;               // length of one field when the list starts with a lone field
    uint32_t frame_count;                   // frames the host sees
    uint32_t order_count;                   // output frames described by order_list
    order_pair_t *order_list;               // 1-based, zero pair at 0 and after the last; malloc'ed
    AVFrame *cached_frames[2];              // repeat control's two-frame cache; owned
    uint32_t cached_frame_numbers[2];       // source frames held in the cache (0 = none)
    void *host_output;                      // the host binding's output record
    void (*free_host_output)(void *host_output);
};

// One per audio stream; allocated zero-filled, filled by the host binding's set-up,
// released by free_audio_output().
struct audio_output_t {
    SwrContext *resampler;                    // owned
    uint8_t *pack_buffer;                     // resampler output before 24-bit packing; only grows
    int32_t pack_buffer_size;
    int32_t input_planes;                     // channel count for a planar format, else 1
    uint64_t input_channel_layout;            // what the resampler was built for
    enum AVSampleFormat input_sample_format;
    int32_t input_sample_rate;
    int32_t input_block_align;                // bytes of one sample position in one input plane
    uint64_t output_channel_layout;           // what the host receives
    enum AVSampleFormat output_sample_format; // U8, S16, S32 or FLT (packed)
    int32_t output_sample_rate;
    int32_t output_block_align;               // bytes of one output sample frame
    int32_t output_bits_per_sample;           // 8, 16, 24 or 32
    int32_t pack_24bit;                       // resampler gives S32, the host gets 3-byte samples
    uint64_t request_remaining;               // samples still to deliver in this request
    uint64_t priming_samples;                 // encoder priming hidden at the start (output rate)
    uint64_t skip_remaining;                  // decoded samples still to drop (decoded rate)
    uint64_t output_skip_remaining;           // resampled samples still to drop (output rate)
};

// Bits ORed into the status of decode_and_output_audio().
enum {
    AUDIO_STATUS_DONE = 1,           // request complete, or a drain packet gave no frame
    AUDIO_STATUS_NO_FRAME = 2,       // the packet had data and no frame came out
    AUDIO_STATUS_DECODE_ERROR = 4,   // send/receive failed; the packet's size is set to 0
    AUDIO_STATUS_RESAMPLER_ERROR = 8, // the resampler could not be rebuilt for a changed input
    AUDIO_STATUS_CONSUMED = 16,      // the decoder took (part of) the packet
};

// Video set-up. `width`/`height` are the largest picture the reader will deliver. With both a
// codec context and a get_buffer2 callback, direct rendering is switched on: the output size is
// aligned for the output format and the callback is installed with the record as `opaque`.
void init_video_output(video_output_t *vo, int width, int height,
                       enum AVPixelFormat output_pixel_format, AVCodecContext *ctx,
                       get_buffer_func get_buffer);

// The format a picture is served as: the plain (limited-range) counterpart of a full-range
// ("JPEG") pixel format, the colour planes of a planar format with alpha (the output formats
// have no alpha: it is dropped, the picture's planes read as they lie); any other format
// unchanged.
enum AVPixelFormat plain_range_pixel_format(enum AVPixelFormat pix_fmt);

// Keeps the converter matching a newly decoded picture (full-range formats are mapped to their
// plain counterparts in `frame` itself). 0: current; 1: rebuilt; -1: could not be built.
int update_scaler_if_needed(video_output_t *vo, const log_sink_t *sink, AVFrame *frame);

// The matrix and range of the YUV or grey planes the converter makes from an RGB or palette
// picture (as update_scaler_if_needed() left it): 0 with both filled in; -1 for any other
// picture, whose planes keep its own matrix and range.
int converter_rgb_encoding(const AVFrame *picture, enum AVColorSpace *matrix, int *full_range);

// Threads of the converter for a decoder given `decoder_threads` (0: automatic). A picture
// is written out between two requests of the host, while the decoder's frame threads wait for
// the next packet; a second thread halves that wait. More only contend with the decoder's
// threads for memory bandwidth. One decoding thread asked for means one thread in all.
enum { CONVERTER_THREADS = 2 };
int converter_threads(int decoder_threads);

// Converts the whole of `picture` (of the size the converter was built for) into the
// destination planes; the rows written, or -1. A plain copy (the output format is the
// picture's) is spread over `scaler_threads`.
int convert_picture(video_output_t *vo, const AVFrame *picture, uint8_t *const dst[4],
                    const int dst_stride[4]);

// Releases what the record owns; leaves the record allocated.
void cleanup_video_output(video_output_t *vo);
// cleanup_video_output() and the record itself; null is ignored.
void free_video_output(video_output_t *vo);

// Converts `input_count` samples of `frame` from sample `input_offset` on, after whatever the
// resampler still holds, writing at most `output_count` sample frames at *out_cursor and
// advancing it. Returns the sample frames written.
int resample_audio(audio_output_t *ao, AVFrame *frame, int input_count, int output_count,
                   uint8_t **out_cursor, int input_offset);

// At the end of the stream: writes at most `output_count` sample frames of what the resampler
// still holds, its filter's tail included, at *out_cursor. Returns the sample frames written.
int flush_resampler(audio_output_t *ao, int output_count, uint8_t **out_cursor);

// Output samples that `samples` input samples become through the resampler from `in_rate` to
// `out_rate`, flushed at the end, as libswresample (and so ffmpeg) counts them.
uint64_t resampled_length(int in_rate, int out_rate, uint64_t samples);

// Where to start the resampler for output position `position`, both counted from a run of one
// rate: an input sample on which both sample grids meet, far enough before the position for
// the resampler to give there what a continuous one gives, and the output samples to drop
// after it.
struct resample_start_t {
    uint64_t input;
    uint64_t discard;
};
resample_start_t resample_start(int in_rate, int out_rate, uint64_t position);

// Sends `packet` (a packet without data drains), resamples what comes out into *out_cursor until
// the request is complete or the packet is used up. ORs AUDIO_STATUS_* bits into *status.
// Returns the sample frames written by this call.
int64_t decode_and_output_audio(audio_output_t *ao, AVCodecContext *ctx, AVPacket *packet,
                                AVFrame *frame, uint8_t **out_cursor, int *status);

// The packing buffer, the resampler and the record; null is ignored.
void free_audio_output(audio_output_t *ao);
