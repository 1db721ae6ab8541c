// Per-track sample timelines: the flat list of a track's samples (decoding and composition
// times, sizes, file positions, sample descriptions, random-access properties) built from the
// sample tables and the movie fragments, kept in the file record's `timeline` list and still
// usable after the file's box tree has been cleared (a timeline points into no box; its chunks
// point only at the file record that holds the data).
//
// Sample numbers count from 1. Decoding times start at 0 in media timescale units. A
// composition time is the decoding time plus the stored offset: signed when the timeline's
// `ctd_shift` is non-zero, unsigned when it is 0, all ones for the offset 0x80000000
// (undefined). The accessors never add `ctd_shift`; callers that want CTS >= DTS add it.
#pragma once

#include <cstdint>

#include "container/common/list.h"
#include "container/common/logger.h"
#include "container/core/box/sample.h"

struct velmor_root_t;
struct velmor_file_t;
struct isom_box_t;
struct isom_audio_sample_entry_t;
struct isom_timeline_t;

// Composition offset that marks a sample without composition time (a non-output sample).
enum : uint32_t { ISOM_NON_OUTPUT_SAMPLE_OFFSET = 0x80000000 };

// A chunk: consecutive samples of one data file.
struct isom_chunk_t {
    uint64_t data_offset;
    uint64_t length; // sum of the lengths of the samples placed in it
    uint32_t number; // from 1
    velmor_file_t *file; // holds the data; null when it lies outside every opened file
};

// One sample of a per-sample timeline.
struct isom_sample_info_t {
    uint64_t pos;
    uint32_t duration;
    uint32_t offset; // CTS - DTS as stored; ISOM_NON_OUTPUT_SAMPLE_OFFSET: undefined
    uint32_t length;
    uint32_t index;
    isom_chunk_t *chunk; // not owned
    velmor_sample_property_t prop;
};

// A run of equal LPCM (or fixed-packet audio) packets: the fields describe its first packet;
// packet k (from 0) lies at pos + k * length and decodes at the run's first DTS + k * duration.
struct isom_lpcm_bunch_t {
    uint64_t pos;
    uint32_t duration;
    uint32_t offset;
    uint32_t length;
    uint32_t index;
    isom_chunk_t *chunk;
    velmor_sample_property_t prop;
    uint32_t sample_count;
};

// A copy of one 'elst' entry.
struct isom_timeline_edit_t {
    uint64_t segment_duration;
    int64_t media_time; // -1: empty edit
    int32_t media_rate; // 16.16
};

// Accessors of a timeline. Negative results (or null, or 0 for the existence check): no such
// sample.
typedef int (*isom_timeline_get_time_func)(isom_timeline_t *timeline, uint32_t sample_number,
                                           uint64_t *time);
typedef int (*isom_timeline_get_duration_func)(isom_timeline_t *timeline, uint32_t sample_number,
                                               uint32_t *duration);
typedef velmor_sample_t *(*isom_timeline_get_sample_func)(isom_timeline_t *timeline,
                                                          uint32_t sample_number);
typedef int (*isom_timeline_get_sample_info_func)(isom_timeline_t *timeline,
                                                  uint32_t sample_number, velmor_sample_t *sample);
typedef int (*isom_timeline_get_sample_property_func)(isom_timeline_t *timeline,
                                                      uint32_t sample_number,
                                                      velmor_sample_property_t *property);
typedef int (*isom_timeline_check_sample_func)(isom_timeline_t *timeline, uint32_t sample_number);

struct isom_timeline_t {
    const velmor_class_t *class_; // "timeline"; its messages always print
    uint32_t track_ID;
    uint32_t movie_timescale;
    uint32_t media_timescale;
    uint32_t sample_count; // packets for LPCM and fixed-packet audio
    uint32_t max_sample_size;
    uint32_t ctd_shift; // minus the most negative composition offset honoured; 0 when none
    uint64_t media_duration;
    uint64_t track_duration; // 'tkhd', movie timescale
    // Cache of the per-sample DTS accessor.
    uint32_t last_accessed_sample_number;
    uint64_t last_accessed_sample_dts;
    // Cache of the LPCM-bunch lookup.
    uint32_t last_accessed_bunch_number;
    uint32_t last_accessed_bunch_duration;
    uint32_t last_accessed_bunch_sample_count;
    uint32_t last_accessed_bunch_first_sample;
    uint64_t last_accessed_bunch_first_dts;
    velmor_entry_list_t edit_list;  // isom_timeline_edit_t
    velmor_entry_list_t chunk_list; // isom_chunk_t
    velmor_entry_list_t info_list;  // isom_sample_info_t; per-sample timelines
    velmor_entry_list_t bunch_list; // isom_lpcm_bunch_t; LPCM timelines
    // The seven accessors, in this order: the per-sample set or the LPCM-bunch set.
    isom_timeline_get_time_func get_dts;
    isom_timeline_get_time_func get_cts;
    isom_timeline_get_duration_func get_sample_duration;
    isom_timeline_get_sample_func get_sample;
    isom_timeline_get_sample_info_func get_sample_info;
    isom_timeline_get_sample_property_func get_sample_property;
    isom_timeline_check_sample_func check_sample_existence;
};

// Decoding and composition times of every sample of a track, in decoding order.
struct velmor_timestamp_t {
    uint64_t dts;
    uint64_t cts;
};

struct velmor_timestamp_list_t {
    uint32_t sample_count;
    velmor_timestamp_t *timestamp; // malloc'ed; the caller frees it; null when empty
};

// ---------------------------------------------------------------------------------------
// Records and construction (timeline.cpp, timeline_build.cpp).

// A zero-filled sample; with `size` non-zero a payload of that many bytes and `length` set.
// Null when either allocation fails.
velmor_sample_t *velmor_new_sample(uint32_t size);

// A zero-filled timeline with the "timeline" class, its four lists empty with the freeing
// eliminator and no accessors; null when memory runs out.
isom_timeline_t *isom_new_timeline(void);

// Clears the timeline's lists and frees it; the eliminator of a file's timeline list. Null is
// ignored.
void isom_free_timeline(void *timeline);

// Eliminator of the fragment-writing pool list: frees the entry's buffer, then the entry. Null
// is ignored.
void isom_free_pool_entry(void *entry);

// The first timeline of `track_ID` in the ROOT's current file; null when the ROOT, the file or
// its initializer is missing or a sentinel, the track_ID is 0, or no timeline has that ID.
isom_timeline_t *isom_find_timeline(velmor_root_t *root, uint32_t track_ID);

// Append a copy of the record. 0, or -2 when the copy or the entry cannot be allocated
// (nothing appended).
int isom_timeline_add_sample_info(isom_timeline_t *timeline, const isom_sample_info_t *info);
int isom_timeline_add_lpcm_bunch(isom_timeline_t *timeline, const isom_lpcm_bunch_t *bunch);
int isom_timeline_add_chunk(isom_timeline_t *timeline, const isom_chunk_t *chunk);

// 1 when the sample entry is not visual, has a QuickTime audio type and its compression ID is
// not -2 (samples stored in packets of fixed size); else 0.
int isom_is_lpcm_audio_entry(const isom_box_t *entry);

// Frames and bytes per packet of QuickTime audio stored in fixed-size packets.
void isom_lpcm_packet_layout(isom_timeline_t *timeline, const isom_audio_sample_entry_t *entry,
                             uint32_t *frames_per_packet, uint32_t *bytes_per_packet);

// Installs the LPCM-bunch accessor set (below) in the timeline.
void isom_timeline_use_lpcm_accessors(isom_timeline_t *timeline);

// Builds the timeline of one track of the ROOT's current file and appends it to the file's
// timeline list. 0 (also when the track has no sample with data, or a fragment names a track
// without 'trex': then no timeline is added); -4 ROOT, file or initializer missing; -3 a
// required box or table missing or inconsistent; -2 memory; -5 LPCM and non-LPCM sample
// descriptions in one track. On failure nothing is added.
int isom_build_timeline(velmor_root_t *root, uint32_t track_ID);

// ---------------------------------------------------------------------------------------
// Access, random access points and timestamps (timeline_access.cpp).

// The per-sample accessor set.
int isom_timeline_get_dts(isom_timeline_t *timeline, uint32_t sample_number, uint64_t *dts);
int isom_timeline_get_cts(isom_timeline_t *timeline, uint32_t sample_number, uint64_t *cts);
int isom_timeline_get_sample_duration(isom_timeline_t *timeline, uint32_t sample_number,
                                      uint32_t *duration);
velmor_sample_t *isom_timeline_get_sample(isom_timeline_t *timeline, uint32_t sample_number);
int isom_timeline_get_sample_info(isom_timeline_t *timeline, uint32_t sample_number,
                                  velmor_sample_t *sample);
int isom_timeline_get_sample_property(isom_timeline_t *timeline, uint32_t sample_number,
                                      velmor_sample_property_t *property);
int isom_timeline_check_sample_existence(isom_timeline_t *timeline, uint32_t sample_number);

// The LPCM-bunch accessor set. The property accessor always answers with the sync property.
int isom_timeline_lpcm_get_dts(isom_timeline_t *timeline, uint32_t sample_number, uint64_t *dts);
int isom_timeline_lpcm_get_cts(isom_timeline_t *timeline, uint32_t sample_number, uint64_t *cts);
int isom_timeline_lpcm_get_sample_duration(isom_timeline_t *timeline, uint32_t sample_number,
                                           uint32_t *duration);
velmor_sample_t *isom_timeline_lpcm_get_sample(isom_timeline_t *timeline,
                                               uint32_t sample_number);
int isom_timeline_lpcm_get_sample_info(isom_timeline_t *timeline, uint32_t sample_number,
                                       velmor_sample_t *sample);
int isom_timeline_lpcm_get_sample_property(isom_timeline_t *timeline, uint32_t sample_number,
                                           velmor_sample_property_t *property);
int isom_timeline_lpcm_check_sample_existence(isom_timeline_t *timeline,
                                              uint32_t sample_number);

// The bunch that holds sample n, or null.
isom_lpcm_bunch_t *isom_timeline_get_bunch(isom_timeline_t *timeline, uint32_t sample_number);

// A new zero-filled sample whose `data` holds `length` bytes read at `position` of the file's
// byte stream (only `data` is set); null when there is no file, `length` is 0 or the read
// fails.
velmor_sample_t *isom_read_sample_payload(velmor_file_t *file, uint32_t length,
                                          uint64_t position);

// The nearest random access point at or before sample n. 0, or -1 (none; a timeline of
// bunches has no per-sample records and finds none).
int isom_timeline_find_rap_backward(isom_timeline_t *timeline, uint32_t sample_number,
                                    uint32_t *rap_number);
// The same, else the nearest one after n. 0, or -1.
int isom_timeline_find_rap(isom_timeline_t *timeline, uint32_t sample_number,
                           uint32_t *rap_number);

// The random access point from which decoding reaches sample n, with its flags, its number of
// leading samples and the distance decoding has to start before it (roll recovery, leading
// samples). The last three outputs may be null. 0, or -1.
int velmor_find_closest_rap(velmor_root_t *root, uint32_t track_ID, uint32_t sample_number,
                            uint32_t *rap_number, uint32_t *ra_flags, uint32_t *leading,
                            uint32_t *distance);

// Every sample's DTS and CTS of the track. 0; -1 (no timeline, or a broken list); -2 (memory).
int velmor_export_timestamps(velmor_root_t *root, uint32_t track_ID,
                             velmor_timestamp_list_t *timestamps);
