// Timestamp analysis over the indexed frame lists: which timestamp the readers seek and
// identify frames by, presentation timestamps where the container gave none, presentation
// order with a converter from decode order, frame and stream durations, the audio/video start
// gap, and the frame order list of repeat control and invisible-frame control.
#pragma once

#include "reader/lavf_records.h"
#include "reader/output.h"

#include <cstdint>

// Timestamp-base flags, kept in a reader's `seek_base`.
enum {
    TS_DTS_USABLE = 0x01,  // every frame has a DTS (video: strictly increasing over visible frames)
    TS_PTS_USABLE = 0x02,  // every frame has a PTS
    TS_POS_USABLE = 0x04,  // seeking by byte position is allowed and some frame has a position
    TS_POS_ORDERED = 0x08, // video: every frame has a position, strictly increasing in decode order
    TS_PTS_MADE = 0x10,    // the video PTS were generated here
    TS_DTS_FROM_PTS = 0x20, // video: the DTS are the container's PTS, which run in decode order
};

// Starting timestamp-base flags for the source's demuxer: all four of TS_DTS_USABLE,
// TS_PTS_USABLE, TS_POS_USABLE and TS_POS_ORDERED (15) for "mpeg", "mpegts" and raw demuxers,
// else 11 (no seeking by byte position).
int32_t lavf_seek_base_for_format(const lavf_source_t *src);

// Video list (decode order on entry): sets `seek_base`, makes missing PTS where the codec
// allows, sorts the list into presentation order (building `order_converter` when it had to
// reorder), sets `first_timestamp`, drops key flags that a seek could not tell apart, and fills
// `keyframe_list` (frame_count + 1 bytes, allocated by the caller). 0, or -1 after a Fatal
// message when memory runs out.
int choose_video_seek_base(const lavf_source_t *src, lavf_stream_reader_t *vr,
                           uint32_t frame_count);

// Audio list: sets `seek_base` and each frame's key flag anew.
void choose_audio_seek_base(const lavf_source_t *src, lavf_stream_reader_t *ar,
                            uint32_t frame_count);

// Measures `frame_duration`, `strict_cfr` and `stream_duration` from the list's timestamps;
// `stream_duration` (in the stream time base) stands when they cannot be measured.
void measure_video_timing(const lavf_source_t *src, lavf_stream_reader_t *vr,
                          int64_t stream_duration);

// Gap between the first audio and the first video timestamp, in samples at `sample_rate`
// (positive: audio starts later). 0 when either side has no usable timestamp or time base.
int64_t compute_av_start_gap(const lavf_stream_reader_t *vr, const video_output_t *vo,
                             const lavf_stream_reader_t *ar, int sample_rate);

// The list's timestamps give a span to map constant-rate output frames onto: a stream
// duration, a timestamp kind and a valid time base.
bool constant_rate_mappable(const lavf_stream_reader_t *vr);

// Builds the order list that weaves output frames from source fields (field pictures paired,
// repeat-field flags applied when `opt->repeat` is set), or else sets the plain frame count and
// the constant-rate mapping. May switch `opt->repeat` off when a constant rate is asked for.
void setup_repeat_control(lavf_stream_reader_t *vr, video_output_t *vo,
                          lavf_index_options_t *opt);

// Gives the field pictures of a decoder that outputs every field on its own (HEVC, unlike
// H.264 and MPEG-2, which weave two fields into one frame) the repeat count of a whole
// picture, so that each is served, timed and sought as one frame. Runs on the list as built or
// loaded, before the timestamp analysis; the index file keeps the parser's counts.
void mark_field_pictures_whole(lavf_stream_reader_t *vr);

// Flags VFRAME_HIDDEN on the frames whose demuxer index entry (saved in the reader) is a
// discard entry: packets outside an edit list, decoded for the frames after them but never
// shown (the decoder drops their pictures). Works alike on a built and on a loaded index, as
// both keep the entries. Returns the number of frames marked.
uint32_t mark_discarded_frames(lavf_stream_reader_t *vr);

// Order list that hides the `invisible_count` frames flagged VFRAME_HIDDEN; nothing when
// repeat control is already on or there are none.
void setup_invisible_frame_control(lavf_stream_reader_t *vr, video_output_t *vo,
                                   uint32_t invisible_count);

// (Re)allocates the two frames of repeat control's cache and empties it. 0, or -1.
int alloc_repeat_frame_cache(video_output_t *vo);
