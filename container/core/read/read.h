// Box reader: box headers, the child-box loop and the dispatch of each box to the reader of
// its type. The importer reads a file's top level by calling isom_dispatch_box_read with the
// file record as the parent until it returns non-zero or the stream ends.
//
// Results of every function and reader: 0 success; 1 the stream ended inside a box header
// (passed up unchanged, the normal end of a file); otherwise a negative library code: -1 a box
// could not be made, -2 memory exhausted, -3 invalid data.
//
// Every reader is bounded to its box: a field that lies past the end of its box reads as 0
// and is reported as missing, a child never reads past its parent (a child declared larger
// than what is left of its parent is cut to it), and every count read from a table is held
// against the bytes that are left before anything is allocated for it.
#pragma once

#include <cstdint>

#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/new/box_new.h"

// Boxes nested deeper than this are refused with -3.
enum { VELMOR_MAX_BOX_DEPTH = 24 };

// Reads one child of `parent`, of which `read_so_far` bytes are consumed: the end-of-parent
// check, the header into `hdr` (the header box, refilled here), the form and reader of its
// type, the full-box prefix, the reader. 0 also when the parent has ended. `level` is the
// parent's depth (0 for the file record).
int isom_dispatch_box_read(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent,
                           uint64_t read_so_far, int level);

// Header box functions.

// Reads a box header into `box`; the stream's `eob` after the read (1: the stream ran out).
int isom_read_box_header(velmor_bs_t *bs, isom_box_t *box);
// Reads version and flags when the header's type is a full box; 0.
int isom_read_fullbox_header(velmor_bs_t *bs, isom_box_t *box);
// Copies the header fields of the header box `src` into the real box `dst`.
void isom_copy_box_header(isom_box_t *dst, const isom_box_t *src);
// Holds the bytes consumed against the header's size: reports a difference, skips a surplus
// and settles `box->size` at what the box occupies.
void isom_check_box_size(velmor_bs_t *bs, isom_box_t *box);
// Skips what is left of the box whose header is `box`.
void isom_skip_box_rest(velmor_bs_t *bs, isom_box_t *box);
// Skips `n` bytes, seeking where the stream can.
void bs_skip_large(velmor_bs_t *bs, uint64_t n);
// The check made before each child: 0 when a child follows, 1 when the parent has ended (its
// rest skipped and counted in `hdr->size`), -3 for a child size smaller than a box header.
int isom_parent_has_ended(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent,
                          uint64_t read_so_far);
// Reads the children of `parent` until it is used up; the first non-zero child result, else 0.
// `hdr->size` then holds what the parent occupied.
int isom_read_child_boxes(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level);
// Closing steps of a leaf reader: `missing` (bytes of fields that lay past the end of the box)
// is reported, else the size check; the header copy; the print queue.
int isom_finish_leaf_box(velmor_file_t *file, isom_box_t *hdr, int level, isom_box_t *box,
                         uint64_t missing = 0);
// Keeps the box whose header is in `hdr` under `parent` with its raw payload.
int isom_read_unknown_box(velmor_file_t *file, isom_box_t *hdr, isom_box_t *parent, int level);

// Helpers of the sample-entry readers and the dispatcher.

// A new, unlinked sample entry of the kind the track's handler and `type` call for; null when
// the kind is refused or memory runs out.
isom_sample_entry_t *isom_alloc_sample_entry(const isom_type_tag_t &type, isom_stsd_t *stsd);
// The same, linked into the 'stsd' entry list and children; null with nothing linked.
isom_sample_entry_t *isom_new_sample_entry(const isom_type_tag_t &type, isom_stsd_t *stsd);

// The fields of a 32-bit sample-flags word read from the stream.
isom_sample_flags_t read_sample_flags(velmor_bs_t *bs);
