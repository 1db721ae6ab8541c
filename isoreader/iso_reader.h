// ISO-media reader: serves ISO base media / QuickTime and WAVE files through the container
// library, decoding with libavcodec. Records and the operations the host bindings call.
#pragma once

#include "reader/ffcompat.h"
#include "container/codecs/summary.h"
#include "reader/log_sink.h"
#include "reader/output.h"

#include <cstdint>

// Defined by the container library.
struct decoder_reserve_t;
struct picture_pool_t;
struct velmor_root_t;
struct velmor_file_param_t;
struct velmor_movie_params_t;
struct isom_summary_t;

// One per sample description of the track; zero-filled.
struct iso_description_entry_t {
    isom_summary_t *summary;           // owned by the configuration; may be null
    int32_t width;                     // decoder's size right after opening for this description
    int32_t height;
    uint64_t channel_layout;           // what the decoder reported for this description
    enum AVSampleFormat sample_format;
    int32_t sample_rate;
    int32_t frame_length;              // samples per frame; 0 when the decoder does not fix it
};

// The decoder of one track and what a track with several sample descriptions needs.
struct iso_decoder_config_t {
    int32_t error;                      // sticky: every later request fails at once
    int32_t update_pending;             // a queued configuration waits to be applied
    int32_t dequeue;                    // the next read of the queued sample delivers the queued packet
    uint32_t entry_count;               // sample descriptions
    uint32_t active_index;              // 1-based description the decoder is open for; 0 before the first
    uint32_t delay_count;               // packets sent that have not produced output yet
    uint8_t *input_buffer;              // every payload is copied here, 64 zero bytes after it
    unsigned int input_buffer_size;     // grown to the largest sample read so far, padding included
    AVCodecContext *ctx;                // the open decoder
    decoder_reserve_t *reserve;         // opens and frees threaded decoders off the request path; owned
    picture_pool_t *picture_pool;       // pictures of reopened video decoders without a host callback; owned
    int32_t decoding_threads;           // thread count of the decoders that serve requests (0: automatic)
    int32_t threads_deferred;           // the next reset gives the decoder `decoding_threads`
    char **preferred_decoders;          // null-terminated names; owned by the host binding
    iso_description_entry_t *entries;   // entry_count entries
    int32_t max_width;                  // largest picture over all descriptions
    int32_t max_height;
    uint64_t channel_layout;            // layout with the most channels over all descriptions
    enum AVSampleFormat sample_format;  // richest sample format over all descriptions
    int32_t sample_rate;                // highest sample rate
    int32_t bits_per_sample;            // largest bits per sample
    log_sink_t sink;                    // the reader's message sink (set by the host binding)
    get_buffer_func get_buffer;         // get_buffer2 given back to every reopened decoder
    uint32_t queued_index;              // description the queued configuration belongs to
    uint32_t flush_count;               // empty packets to send before the queued one applies
    uint32_t queued_sample;             // sample that revealed the change
    AVPacket queued_packet;             // that sample's packet (payload in input_buffer)
    enum AVCodecID queued_codec_id;
    uint8_t *queued_extradata;          // av_mallocz'ed, 64 zero bytes after the data
    int32_t queued_extradata_size;      // without the padding
    uint32_t queued_sample_rate;        // 0: take the summary's
    int32_t queued_bits_per_sample;
    int32_t queued_channels;
};

// Video track reader; allocated zero-filled by the host binding, with `frame` from av_frame_alloc.
struct iso_video_reader_t {
    velmor_root_t *root;
    uint32_t track_id;
    iso_decoder_config_t config;
    AVFrame *frame;                     // the picture handed to the output stage; valid until the next request
    uint32_t seek_threshold;            // 1..999
    uint32_t seek_mode;                 // 0 normal, 1 unsafe, 2 aggressive
    uint32_t *order_converter;          // decode number by presentation number (sample_count + 1 entries), or null
    uint32_t sample_count;
    uint32_t last_output_frame;         // frame held in `frame`; sample_count + 1 = none
    uint32_t last_random_access_point;
    uint32_t first_valid_frame;         // first frame the decoder produces
    AVFrame *first_valid_frame_copy;    // answers requests before first_valid_frame
    uint32_t media_timescale;
    uint64_t media_duration;
    int64_t min_cts;                    // composition time of the first presented frame
    // Frame threads hand pictures back after a varying number of packets, so a picture is
    // known as the target by its timestamp where the decoder keeps the packets' timestamps.
    int32_t timestamps_unique;          // no two frames share a composition time
    int32_t pts_reliable;               // pictures carry their own packet's timestamp
    int32_t target_seen;                // the requested picture has come out
    int64_t target_pts;                 // its composition time; AV_NOPTS_VALUE: unknown
    int64_t decoded_pts;                // timestamp of the picture last received
    int32_t sought_last;                // the last request was answered through a seek
    int32_t decoder_drained;            // the decoder was drained at the target: the next request seeks
    int32_t drain_failed;               // a drain lost its target (a decoder that withholds pictures
                                        // it would give decoding on): seeks no longer drain
};

// Audio track reader; allocated zero-filled by the host binding, with `frame` from av_frame_alloc.
struct iso_audio_reader_t {
    velmor_root_t *root;
    uint32_t track_id;
    iso_decoder_config_t config;
    AVFrame *frame;                     // last decoded frame
    AVPacket packet;                    // packet being decoded; the rest after a partial decode
    uint64_t pcm_count;                 // output samples of the track after the priming
    uint64_t next_position;             // output position just after the last request
    uint32_t last_frame;                // sample at which the last request stopped
    uint32_t frame_count;               // samples of the track
    int32_t implicit_preroll;           // the priming came from gapless-playback metadata
    uint32_t media_timescale;
    uint64_t media_duration;
    uint64_t first_composition_time;    // composition time of sample 1
    uint64_t priming_time;              // the priming the PCM count left out (media timescale)
    uint64_t last_frame_length;         // decoded samples of the last sample when its duration is
                                        // shorter (Opus cut to the stream's end); 0: its duration
};

// Opening and track selection.
velmor_root_t *iso_open_source(AVFormatContext **format_ctx, const char *path,
                               velmor_file_param_t *file_params,
                               velmor_movie_params_t *movie_params, const log_sink_t *sink);
uint32_t iso_select_track(velmor_root_t *root, uint32_t handler, uint32_t track_number,
                          const log_sink_t *sink);
int iso_load_descriptions(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config);
// libavformat's stream of the selected track, whose codec parameters the first decoder is
// opened with: the stream of `type` with the track's ID, else the one at the track's place
// among the movie's tracks of its handler; null when there is none.
const AVStream *iso_find_track_stream(const AVFormatContext *format_ctx, velmor_root_t *root,
                                      uint32_t track_id, enum AVMediaType type);

// Decoder configuration.
int iso_find_and_open_decoder(iso_decoder_config_t *config, const AVCodecParameters *par,
                              int thread_count, int refcounted_frames);
int iso_init_config(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config);
void iso_cleanup_config(iso_decoder_config_t *config);

// Samples and decoder reconfiguration. Reading sample n gives 0 (the packet is ready, maybe
// empty), 1 (no such sample: empty packet), 2 (the sample belongs to another description: its
// configuration is queued and must be applied before decoding goes on) or -1. The payload lies
// in the configuration's input buffer and stays valid until the next read.
int iso_read_sample(velmor_root_t *root, uint32_t track_id, uint32_t sample_number,
                    iso_decoder_config_t *config, AVPacket *pkt);
// Flushes the decoder by reopening it; the queued index becomes the active one.
void iso_reset_decoder(iso_decoder_config_t *config);
// Applies the queued configuration (only resets when there is nothing to apply). 0, or -1 with
// the error flag set.
int iso_apply_config(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config);

// Audio.
void iso_free_audio_reader(iso_audio_reader_t *reader);
uint64_t iso_count_pcm_samples(iso_audio_reader_t *reader, int output_sample_rate,
                               uint64_t priming_skip);
int64_t iso_read_pcm(iso_audio_reader_t *reader, audio_output_t *ao, void *buffer, int64_t start,
                     int64_t count);
// The sample to start decoding at for output `position` (counted from the track's first
// decoded sample, so priming included): where the resampler keeps its phase (on both sample
// grids from the first sample after the priming, some way before the position), moved back
// over its pre-roll. `*discard` gets the decoded samples to drop before the resampler,
// `*output_discard` (may be null) the resampled samples to drop after it. Frame count + 1 past
// the last sample.
uint32_t iso_find_audio_start_frame(iso_audio_reader_t *reader, int output_sample_rate,
                                    uint64_t priming_skip, uint64_t position, uint64_t *discard,
                                    uint64_t *output_discard);
// Moves `*sample_number` back over the frames decoding has to start before it and returns
// their decoded samples. `implicit_skip` (decoded samples) is the priming that stands in for a
// missing pre-roll distance when the priming came from gapless-playback metadata.
uint64_t iso_apply_audio_preroll(iso_audio_reader_t *reader, uint64_t implicit_skip,
                                 uint32_t *sample_number);

// Video.
void iso_free_video_reader(iso_video_reader_t *reader);
int iso_open_video_track(iso_video_reader_t *reader, uint32_t track_number);
int iso_open_video_decoder(iso_video_reader_t *reader, AVFormatContext *format_ctx,
                           int thread_count);
int iso_setup_video_timing(iso_video_reader_t *reader, video_output_t *vo, uint64_t *rate_num,
                           uint64_t *rate_den);
int iso_read_video_frame(iso_video_reader_t *reader, video_output_t *vo, uint32_t frame_number);
int iso_find_first_frame(iso_video_reader_t *reader);
