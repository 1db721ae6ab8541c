// Per-track sample timelines, as the host bindings see them: built by the importer from the
// sample tables (and movie fragments), kept in the file record's `timeline` list, and still
// usable after the file's box tree has been cleared. Only the declarations are here so far;
// the builder and the accessors' bodies come with the box reader.
#pragma once

#include <cstdint>

#include "container/common/list.h"

struct velmor_root_t;
struct velmor_sample_t;
struct velmor_sample_property_t;
struct isom_timeline_t;

// Accessors of a timeline; sample numbers count from 1. Negative results: no such sample.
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
    uint32_t track_ID;
    uint32_t sample_count;
    uint32_t composition_shift; // composition times were moved up by this; non-zero: signed offsets
    uint64_t media_duration;
    velmor_entry_list_t edit_list; // {segment duration u64, media time i64 (-1: empty edit), rate}
    // The seven accessors, in this order (LPCM timelines install their own forms).
    isom_timeline_get_time_func get_dts;
    isom_timeline_get_time_func get_cts;
    isom_timeline_get_duration_func get_sample_duration;
    isom_timeline_get_sample_func get_sample;
    isom_timeline_get_sample_info_func get_sample_info;
    isom_timeline_get_sample_property_func get_sample_property;
    isom_timeline_check_sample_func check_sample_existence;
};

// The timeline of `track_ID` in the ROOT's first file; null when the ROOT, the file or its
// initializer is missing or a sentinel, the track_ID is 0, or no timeline has that track_ID.
isom_timeline_t *isom_find_timeline(velmor_root_t *root, uint32_t track_ID);

// Composition time of a sample (decoding time plus its offset, signed when the timeline's
// composition shift is non-zero; all bits set when the offset is undefined). 0, or negative.
int isom_timeline_get_cts(isom_timeline_t *timeline, uint32_t sample_number, uint64_t *cts);
// Duration of a sample in media timescale units. 0, or -1.
int isom_timeline_get_sample_duration(isom_timeline_t *timeline, uint32_t sample_number,
                                      uint32_t *duration);
