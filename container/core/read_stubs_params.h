// Stand-ins for what the parameter, summary and metadata code uses from parts of the library
// that are not built yet: the sample property record of the timeline and the per-entry summary
// builders. Each goes when the real one lands.
#pragma once

#include <cstdint>

struct isom_box_t;
struct isom_summary_t;

// Random-access and dependency property of one sample.
struct velmor_sample_property_t {
    uint32_t ra_flags;
    struct {
        uint32_t identifier;
        uint32_t complete;
    } post_roll;
    struct {
        uint32_t distance;
    } pre_roll;
    uint8_t allow_earlier; // QuickTime "earlier display times allowed", 0 to 3
    uint8_t leading;       // 0 to 3
    uint8_t independent;   // 0 to 3
    uint8_t disposable;    // 0 to 3
    uint8_t redundant;     // 0 to 3
};

// Summaries of a visual or an audio sample entry. Not available yet: always null.
isom_summary_t *isom_video_summary_of_entry(isom_box_t *entry);
isom_summary_t *isom_audio_summary_of_entry(isom_box_t *entry);
