// Stand-ins for what the parameter, summary and metadata code uses from parts of the library
// that are not built yet: the per-entry summary builders. Each goes when the real one lands.
#pragma once

#include <cstdint>

#include "container/core/timeline.h"

struct isom_box_t;
struct isom_summary_t;

// Summaries of a visual or an audio sample entry. Not available yet: always null.
isom_summary_t *isom_video_summary_of_entry(isom_box_t *entry);
isom_summary_t *isom_audio_summary_of_entry(isom_box_t *entry);
