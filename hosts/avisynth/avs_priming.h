// The encoder-priming lookup of the ISO-media audio clip: the delay named by an "iTunSMPB"
// metadata item, or else the media time at which the track's edit list starts.
#pragma once

#include "container/common/list.h"
#include "container/core/movie/meta.h"

#include <cstddef>
#include <cstdint>

struct velmor_root_t;

// A new zero-terminated copy of `size` bytes (malloc; free()); null when memory runs out.
char *duplicate_bytes(const void *data, size_t size);

// True for a free-form ('----') string or raw-bytes item whose meaning and name are prefixes
// (the empty one included) of the iTunes namespace and of "iTunSMPB".
bool itunsmpb_item_qualifies(const velmor_metadata_item_t *item);

// The encoder delay (second of twelve hexadecimal fields) of an "iTunSMPB" value of at least
// 116 characters. False when the value is shorter or does not hold all twelve fields.
bool itunsmpb_encoder_delay(const char *value, size_t length, uint32_t *delay);

// The delay of the first qualifying "iTunSMPB" item of the ROOT's movie; false when none.
// Every copy the metadata getter makes is freed.
bool find_itunsmpb_delay(velmor_root_t *root, uint32_t *delay);

// Media time of the first edit that has one: entries are {segment duration, media time, rate};
// an empty edit (media time < 0) is passed over; a missing entry, an entry of duration 0 or
// the end of the list give 0.
int64_t first_media_time_of_edits(velmor_entry_list_t *edits);

// first_media_time_of_edits over the 'elst' of track `track_ID` in the ROOT's first file, or
// over `timeline_edits` (the track's timeline's edit list; may be null) when the file has no
// such track box.
int64_t get_first_media_time(velmor_root_t *root, uint32_t track_ID,
                             velmor_entry_list_t *timeline_edits);
