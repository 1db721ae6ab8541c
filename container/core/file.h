// Opening an input by path or standard input, the ROOT, and the file record added under it:
// the entry to the library, above the importers that read what is opened.
#pragma once

#include <cstdint>

#include "container/common/bytes.h"
#include "container/core/box/file_record.h"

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

// ---------------------------------------------------------------------------------------
// Opening and adding (core/file.cpp).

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

// The file record's destructor: print queue, timelines, brands, byte stream, importer,
// fragment state, then the ROOT's file list.
void isom_destroy_file(isom_box_t *box);
