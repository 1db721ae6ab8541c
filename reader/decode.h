// Choosing, opening and driving libavcodec decoders (shared by both readers).
#pragma once

#include "reader/ffcompat.h"

// The decoder for `codec_id`: the first name of `preferred_decoders` (a null-terminated list
// as made by split_list, or null) that names a decoder of the same codec, else the default
// decoder. Unknown names and decoders of other codecs are skipped. Null when libavcodec has
// no decoder for the id.
const AVCodec *pick_decoder(enum AVCodecID codec_id, const char *const *preferred_decoders);

// Opens `codec` on a new context made from `par`. The context adopts the decoder's own codec
// id whatever `par` describes. QSV decoders are primed (prime_qsv_decoder).
// `refcounted_frames` is accepted for the callers' sake and has no effect: the send/receive
// API always yields reference-counted frames; a caller that reopens keeps its own copy.
// Returns a non-negative value with the context stored in `*ctx`; a negative libavcodec
// error, or -1 when no context can be made, with nothing stored and nothing left allocated.
// A context that decodes on threads of its own keeps the library loaded (keep_library_loaded).
int open_decoder_context(AVCodecContext **ctx, const AVCodecParameters *par, const AVCodec *codec,
                         int thread_count, int refcounted_frames);

// Makes the shared library holding this code stay loaded until the process ends. Called
// before threads run its code or its decoders' (a decoder's threads, the decoder reserve's
// worker): a host may unload the plugin while a clip it forgot, and so a reader, still lives.
void keep_library_loaded();

// pick_decoder for `par->codec_id`, then open_decoder_context. -1 when no decoder exists.
int open_decoder_for_stream(AVCodecContext **ctx, const AVCodecParameters *par,
                            const char *const *preferred_decoders, int thread_count,
                            int refcounted_frames);

// Sets up an opened QSV decoder: a decoder delay of 16 and, for H.264, one packet of the
// parameter sets and an IDR slice header so that it starts at once. Returns 0 or a negative error.
int prime_qsv_decoder(AVCodecContext *ctx);

// Packets a frame-threaded decoder holds beyond its reorder delay.
inline uint32_t frame_thread_delay(const AVCodecContext *ctx)
{
    return (ctx->active_thread_type & FF_THREAD_FRAME) && ctx->thread_count > 1
               ? static_cast<uint32_t>(ctx->thread_count - 1)
               : 0;
}

// Packets the decoder takes before the first picture comes out.
inline uint32_t decoder_delay(const AVCodecContext *ctx)
{
    return static_cast<uint32_t>(ctx->has_b_frames > 0 ? ctx->has_b_frames : 0) +
           frame_thread_delay(ctx);
}

// Sends `pkt` (null: send nothing) and receives at most one frame into `frame`.
// `*got_frame` tells whether a frame came out. A full or drained decoder
// (AVERROR(EAGAIN), AVERROR_EOF) is not an error: the result is 0. Otherwise a negative error.
int decode_video_step(AVCodecContext *ctx, AVFrame *frame, int *got_frame, const AVPacket *pkt);

// Whether a decoder set to drop pictures that nothing refers to (skip_frame at
// AVDISCARD_NONREF or above) would drop `pkt` with nothing else in it reaching the decoder's
// state: an H.264 access unit whose slices all have nal_ref_idc 0 and that holds no parameter
// sets, SEI or end of sequence, only slices, delimiters and filler. Such a packet need not be
// sent at all: under frame threading it would still take a thread for the time of a picture.
// False for anything else, and for bytes that do not parse.
bool decoder_drops_packet(const AVCodecContext *ctx, const AVPacket *pkt);

// Makes `pkt` an H.264 access unit of one delimiter, in the framing `ctx` reads (length-prefixed
// after an avcC record, else Annex B). Sent with skip_frame at AVDISCARD_NONREF or above, the
// decoder takes it without a picture and without a change to its state; under frame threading
// it takes a thread's turn, so that pictures sent before it come out. 0, or -1 without memory.
int h264_delimiter_packet(const AVCodecContext *ctx, AVPacket *pkt);

// Sends such delimiters to a frame-threaded H.264 decoder for up to its threads' delay (at
// skip_frame AVDISCARD_NONREF, restored after), so that the pictures sent before them come out:
// each picture that comes out into `frame` goes to `picture`, which returns true to stop there.
// True when `picture` stopped it; false when the turns ran out, the packet could not be made or
// the decoder refused it.
bool push_h264_delimiters(AVCodecContext *ctx, AVFrame *frame,
                          bool (*picture)(void *arg, AVFrame *frame), void *arg);

// Whether an H.264 access unit, in the framing `ctx` reads, has for its first slice a P- or
// B-slice of a picture that is no IDR picture. False for anything else, and for bytes that do
// not parse.
bool h264_predicted_access_unit(const AVCodecContext *ctx, const uint8_t *data, int size);

// Whether decoding may start at `pkt`: false for an HEVC access unit whose first slice is no
// random access point (a picture the index calls a key frame wrongly) and for an MLP or
// TrueHD access unit without a major sync; true for anything else, and for bytes that do
// not parse.
bool packet_may_start_decoding(const AVCodecContext *ctx, const AVPacket *pkt);

// As decode_video_step; returns the packet bytes consumed: `pkt->size` when the decoder
// accepted the packet, 0 when no packet was given or the decoder could not take it now.
int decode_audio_step(AVCodecContext *ctx, AVFrame *frame, int *got_frame, const AVPacket *pkt);

// Whether an audio decoder can start only at packets that packet_may_start_decoding accepts
// (MLP and TrueHD: a major sync), which the demuxer does not mark.
bool audio_needs_sync_point(enum AVCodecID codec_id);

// Whether an audio decoder's state, once restarted, never comes back onto that of a decode
// from the start: backward-adaptive ADPCM without block headers (Yamaha), the long-term
// predictors of G.723.1, RealAudio 14.4 and Speex on steady sound, codec2's accumulated
// phases, Sonic's predictor history. A position is then decoded from the stream's first frame.
bool audio_state_persists(enum AVCodecID codec_id);

// Frames an audio decoder started at a new position needs before its output equals that of a
// decode from the start: one for a lossy codec (its transform overlaps the frame before),
// ten for MP3 (its bit reservoir reaches up to 511 bytes back, over several frames at low
// rates), none for a lossless one.
uint32_t audio_warm_up_frames(enum AVCodecID codec_id);

// The sample rate that the frame header at the start of `data` declares, for MPEG audio
// (layers 1 to 3) and AAC in ADTS; 0 for other codecs or without a valid header. For AAC it is
// the core rate, which implicit SBR doubles in the decoder.
int frame_header_sample_rate(enum AVCodecID codec_id, const uint8_t *data, int size);

// The MPEG audio decoder labels a frame with the context's rate from before the packet (that
// of the stream's parameters after an open, or of the frame before): the context takes the
// rate of the packet's header first.
void label_mpeg_audio_rate(AVCodecContext *ctx, const AVPacket *pkt);
