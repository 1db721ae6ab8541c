// The ROOT and the file record. Both begin with the common box header, so the whole tree
// (ROOT, files, boxes) is walked and released in one way.
#pragma once

#include <cstdint>

#include "container/common/bytes.h"
#include "container/common/list.h"
#include "container/core/box/box_types.h"

struct importer_t;
struct isom_timeline_t;

// File mode bits (the `mode` of the file record and of the parameter record).
enum : uint32_t {
    VELMOR_FILE_WRITE = 0x001,
    VELMOR_FILE_READ = 0x002,
    VELMOR_FILE_FRAGMENTED = 0x004,    // movie fragments ('mvex' read; fragment state when writing)
    VELMOR_FILE_DUMP = 0x008,          // every box read is queued for printing
    VELMOR_FILE_BOXES = 0x010,         // the file consists of boxes
    VELMOR_FILE_INITIAL_MOVIE = 0x020, // a movie header ('moov') is present or made
    VELMOR_FILE_MEDIA_DATA = 0x040,    // a top-level 'mdat' was read
    VELMOR_FILE_SEGMENT_INDEX = 0x080, // an 'sidx' was read
    VELMOR_FILE_SEGMENT = 0x100,       // an 'styp' was read
};

// Fragment-writing state: all zero but `segment_start`, which starts at all ones.
struct isom_fragment_manager_t {
    isom_moof_t *movie;        // the movie fragment being written; set once one exists
    uint64_t segment_start;
    uint64_t fragment_count;
    uint64_t pool_size;
    velmor_entry_list_t *pool; // pooled media data; eliminator isom_free_pool_entry; owned
};

// The ROOT. Its header's `root` points at itself and its `file` at the first file added.
struct velmor_root_t : isom_box_t {
    velmor_entry_list_t file_list; // the files, without eliminator: `children` owns them
};

// The file record: a box (type all zero, destructor isom_destroy_file) whose children are the
// top-level boxes of one stream of bytes. Its header's `file` points at itself.
struct velmor_file_t : isom_box_t {
    uint32_t mode;
    isom_ftyp_t *ftyp;
    velmor_entry_list_t styp_list; // isom_styp_t
    isom_moov_t *moov;
    velmor_entry_list_t sidx_list; // isom_sidx_t
    velmor_entry_list_t moof_list; // isom_moof_t
    isom_mdat_t *mdat;
    isom_meta_t *meta;
    isom_mfra_t *mfra;
    velmor_bs_t *bs;                   // owned
    isom_fragment_manager_t *fragment; // owned; write mode with fragments only
    velmor_entry_list_t *print;        // print queue in dump mode; owned
    velmor_entry_list_t *timeline;     // isom_timeline_t; owned
    velmor_file_t *initializer;        // the file holding the initial movie
    importer_t *importer;              // owned
    double chunk_duration_limit;
    double interleave_tolerance;
    uint64_t chunk_size_limit;
    uint32_t brand_count;
    uint32_t *brands; // the compatible brands (the major brand alone when none); owned
    // Compatibility flags derived from the brands.
    uint8_t qt_compatible;
    uint8_t iso_compatible;
    uint8_t avc_extensions;
    uint8_t mp4_v1_brand;
    uint8_t mp4_v2_brand;
    uint8_t itunes_brand;
    uint8_t max_3gpp_release;
    uint8_t max_isom_version;
    uint8_t min_isom_version;
    uint8_t times_32bit_only;
    uint8_t media_segment;
};
