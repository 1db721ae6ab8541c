// The ROOT, the file record and the parameter record through which a caller opens a file and
// adds it to a ROOT. Both the ROOT and the file record begin with the common box header, so
// the whole tree (ROOT, files, boxes) is walked and released in one way.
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

// Filled by the open; owned by the caller.
struct velmor_file_param_t {
    uint32_t mode;
    void *handle; // the opened stream's handle record, handed to the callbacks
    velmor_bs_read_callback_t read;
    velmor_bs_write_callback_t write;
    velmor_bs_seek_callback_t seek; // null for standard input
    uint32_t major_brand;
    uint32_t *brands; // not owned
    uint32_t brand_count;
    uint32_t minor_version;
    double chunk_duration_limit; // seconds
    double interleave_tolerance; // seconds
    uint64_t chunk_size_limit;   // bytes
    uint64_t read_size_limit;    // bytes; the byte stream's buffer.max_size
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

// ---------------------------------------------------------------------------------------
// Opening, adding and brands (core/file.cpp).

// A new ROOT made from the root template, with no file yet; null when memory runs out.
// Released with isom_box_remove.
velmor_root_t *velmor_create_root(void);

// Opens `path` ("-" alone is standard input) for reading and fills `param`. 0; -4 for a null
// argument; -1 when the handle cannot be allocated or the file cannot be opened (`param` is
// then untouched).
int velmor_open_input_file(const char *path, velmor_file_param_t *param);

// Closes what the open made; the callbacks stay. 0 (also when nothing is open); -1 for a null
// record; -6 when closing the C stream failed (the handle is freed in any case).
int velmor_close_input_file(velmor_file_param_t *param);

// The standard-C stream callbacks handed to the byte stream.
int32_t velmor_file_read(void *handle, uint8_t *destination, int32_t size);
int32_t velmor_file_write(void *handle, const uint8_t *source, int32_t size);
int64_t velmor_file_seek(void *handle, int64_t offset, int32_t origin);

// Creates the file record under the ROOT with its byte stream; the file, or null (the ROOT is
// then as it was).
velmor_file_t *velmor_add_file_to_root(velmor_root_t *root, velmor_file_param_t *param);

// Records the brands in the brand box ('ftyp' with an initial movie, else 'styp') and the file
// record, then derives the flags. 0; -4 (more than 50 brands); -1 (no brand box); -2 (memory);
// or the result of isom_derive_brand_flags.
int velmor_set_file_brands(velmor_file_t *file, uint32_t major_brand, uint32_t minor_version,
                           const uint32_t *brands, uint32_t brand_count);

// Recomputes the compatibility flags from the brand box. 0; -4 for a null or sentinel file;
// -3 in write mode for a media-segment brand with an impossible ISO version.
int isom_derive_brand_flags(velmor_file_t *file);
