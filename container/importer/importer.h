// The importer registry: an opened input file becomes a movie through the importer that
// recognises it. One importer object is attached to a file; selection probes the registered
// importers in order (rewinding the stream between probes) and keeps the one that accepts.
// The "ISOBMFF/QTFF" importer reads the whole box tree in its probe and builds a track's
// timeline on request; the elementary-stream importers and "WAVE" live in files of their own.
#pragma once

#include <cstdint>

#include "container/common/bytes.h"
#include "container/codecs/summary.h"
#include "container/common/list.h"

struct velmor_root_t;
struct velmor_file_t;
struct velmor_sample_t;
struct importer_t;

// Access-unit delivery status of an importer (`importer_t::status`).
enum {
    IMPORT_STATUS_OK = 0,      // more access units follow
    IMPORT_STATUS_CHANGED = 1, // the next access unit needs a new summary
    IMPORT_STATUS_END = 2,     // end of stream
    IMPORT_STATUS_ERROR = -1,
};

typedef int (*importer_probe_func)(importer_t *importer);
typedef int (*importer_next_access_unit_func)(importer_t *importer, uint32_t track_number,
                                              velmor_sample_t **sample);
typedef uint32_t (*importer_last_sample_delta_func)(importer_t *importer, uint32_t track_number);
typedef void (*importer_release_func)(importer_t *importer);
typedef int (*importer_build_timeline_func)(importer_t *importer, uint32_t track_number);

// One constant record per importer. Its first two members are those of the logger's class
// record (velmor_class_t), so the record is also the importer's class.
struct importer_ops_t {
    const char *name;
    uint64_t log_level_offset; // offsetof(importer_t, log_level), or 0: always printed
    int detectable;            // takes part in automatic detection
    importer_probe_func probe; // 0 accepts
    importer_next_access_unit_func next_access_unit;
    importer_last_sample_delta_func last_sample_delta;
    importer_release_func release; // frees the private state
    importer_build_timeline_func build_timeline; // null for importers that leave no track
};

// The object attached to a file.
struct importer_t {
    const importer_ops_t *class_; // candidate while probing, then the selected one (or the
                                  // default "importer" record when none was selected)
    int32_t log_level;            // 0 while probing, 3 after selection
    int status;                   // IMPORT_STATUS_*
    velmor_root_t *root;
    velmor_file_t *file;
    velmor_bs_t *bs; // the attached file's byte stream; not owned
    void *info;      // private state of the selected importer, freed by its release
    importer_ops_t funcs; // copy of the selected importer's record
    velmor_entry_list_t *summaries; // isom_summary_t, one per track; owned
    int is_adhoc; // access-unit mode of "ISOBMFF/QTFF"
};

// The registered importers in probe order, ended by null. One row per importer, each defined
// in the importer's own file as `const importer_ops_t <name>_importer_ops`.
extern const importer_ops_t *const importer_registry[];

extern const importer_ops_t adts_importer_ops;    // "adts"
extern const importer_ops_t mpa_importer_ops;     // "MPEG-1/2BC Audio Legacy"
extern const importer_ops_t amr_importer_ops;     // "AMR"
extern const importer_ops_t ac3_importer_ops;     // "AC-3"
extern const importer_ops_t eac3_importer_ops;    // "Enhanced AC-3"
extern const importer_ops_t als_importer_ops;     // "MPEG-4 ALS"
extern const importer_ops_t dts_importer_ops;     // "DTS Coherent Acoustics"
extern const importer_ops_t wave_importer_ops;    // "WAVE"
extern const importer_ops_t h264_importer_ops;    // "H.264"
extern const importer_ops_t hevc_importer_ops;    // "HEVC"
extern const importer_ops_t vc1_importer_ops;     // "VC-1"
extern const importer_ops_t isobmff_importer_ops; // "ISOBMFF/QTFF"

// A zero-filled importer of `root` with an empty summary list; null when the ROOT is missing
// or a sentinel or memory runs out.
importer_t *importer_create(velmor_root_t *root);

// Makes `file` the ROOT's current file and attaches it. 0; -1 when the importer, its ROOT or
// the file is missing, the file belongs to another ROOT (nothing changed), or the file has no
// byte stream.
int importer_attach_file(importer_t *importer, velmor_file_t *file);

// Probes the registry in order (`auto_detect` 1, for a seekable stream) or only "ISOBMFF/QTFF"
// (0). The winning probe's 0, else the last probe's failure code, or -1; logs "failed to find
// the matched importer.\n" when nothing accepts.
int importer_select(importer_t *importer, int auto_detect);

// Releases the private state, the summary list and the object, and clears the link of the
// file it was attached to. Null is ignored.
void importer_destroy(importer_t *importer);

// The release shared by importers whose private state is one block: frees `info`.
void importer_release_state(importer_t *importer);

// "ISOBMFF/QTFF" operations (importer/isobmff.cpp).
int isobmff_probe(importer_t *importer);
int isobmff_next_access_unit(importer_t *importer, uint32_t track_number,
                             velmor_sample_t **sample);
uint32_t isobmff_last_sample_delta(importer_t *importer, uint32_t track_number);
int isobmff_build_timeline(importer_t *importer, uint32_t track_number);
