// The records of one sample that importers, timelines, the movie API's sample-table hooks and
// the writer's fragment pool hand to each other.
#pragma once

#include <cstdint>

// Random-access flags of a sample (`ra_flags`). Any non-zero value is a random access point
// to the search below.
enum : uint32_t {
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_NONE = 0x00,
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC = 0x01,
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PARTIAL_SYNC = 0x06,
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP = 0x04,
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_CLOSED_RAP = 0x0C,
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP_WITH_LEADING = 0x14,
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_ROLL = 0x20, // both roll-recovery values carry it
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_POST_ROLL_START = 0x60,
    VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PRE_ROLL_END = 0xA0,
};

// Random-access and dependency property of one sample.
struct velmor_sample_property_t {
    uint32_t ra_flags;
    struct {
        uint32_t identifier; // the sample's number, as the construction stores it
        uint32_t complete;   // the sample at which a post-roll recovery is complete
    } post_roll;
    struct {
        uint32_t distance; // samples to decode before this one for it to be correct
    } pre_roll;
    uint8_t allow_earlier; // QuickTime "early display times allowed", 0 to 3
    uint8_t leading;       // 0 unknown, 1 undecodable leading, 2 non-leading, 3 decodable leading
    uint8_t independent;   // 0 unknown, 1 refers to other samples, 2 independent
    uint8_t disposable;    // 0 unknown, 1 non-disposable, 2 disposable
    uint8_t redundant;     // 0 unknown, 1 redundant, 2 non-redundant
};

// One sample handed to a caller, who frees `data` and the record.
struct velmor_sample_t {
    uint32_t length;
    uint8_t *data; // owned; null when made with length 0
    uint64_t dts;
    uint64_t cts; // all ones when undefined
    uint64_t pos; // byte offset of the payload in its file
    uint32_t index; // sample description, from 1
    velmor_sample_property_t prop;
};

// Pooled media data of a file written in fragments: its byte count and owned buffer.
struct isom_pool_entry_t {
    uint64_t number;       // the fragment it belongs to
    uint32_t sample_count;
    uint64_t size;
    uint8_t *data;         // owned
};
