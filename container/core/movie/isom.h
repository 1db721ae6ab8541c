// Movie, track and media parameters over a movie's box tree: finding tracks, making a movie
// and a sound track with their mandatory boxes, handler names and the track handler above a
// sample description, languages, sample groups and the sample-table hooks of the write side.
//
// Operations that take the ROOT work on its first file; tracks are looked up in that file's
// initializer (the file holding the initial movie).
#pragma once

#include <cstdint>

#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/box/sample.h"

struct velmor_movie_params_t {
    uint32_t timescale;
    uint64_t duration;
    uint32_t number_of_tracks;
    int32_t rate;   // 16.16
    int32_t volume; // the signed 8.8 value
    uint32_t preview_time;
    uint32_t preview_duration;
    uint32_t poster_time;
};

struct velmor_track_params_t {
    uint32_t mode;     // the 'tkhd' flags
    uint32_t track_ID; // 0 keeps the track's own
    uint64_t duration; // movie timescale
    int16_t alternate_group;
    int16_t layer;
    int16_t volume;    // 8.8
    int32_t matrix[9];
    uint32_t width;    // 16.16
    uint32_t height;   // 16.16
    uint8_t aperture_modes; // keep QuickTime track aperture modes ('tapt')
};

struct velmor_media_params_t {
    uint32_t handler_type;
    uint32_t timescale;
    uint64_t duration;
    uint8_t roll_grouping;
    uint8_t rap_grouping;
    uint16_t mac_language; // Macintosh language code
    uint16_t iso_language; // packed ISO 639-2/T code
    char *media_handler_name; // points into its buffer after a get
    char *data_handler_name;  // points into its buffer after a get
    char media_handler_name_buffer[256];
    char data_handler_name_buffer[256];
    uint8_t compact_sizes;       // sizes in 'stz2' (get) / compact them when finished (set)
    uint8_t no_dependency_table; // no 'sdtp' (get) / build none (set)
    uint8_t reserved;
};

// The packed ISO 639-2/T "und", the default language.
enum : uint16_t { VELMOR_ISO_LANGUAGE_UNDEFINED = 0x55C4 };

// Finders: the box with that track_ID, or the type's sentinel. A file holds tracks only when
// it is its own initializer. The scan stops at the first entry that is not an existing box or
// (for 'trak') has no existing 'tkhd'.
isom_trak_t *isom_find_trak(velmor_file_t *file, uint32_t track_ID);
isom_trex_t *isom_find_trex(isom_mvex_t *mvex, uint32_t track_ID);
isom_tfra_t *isom_find_tfra(isom_mfra_t *mfra, uint32_t track_ID);

// The track_ID of the n-th (from 1) track; 0 when anything on the way is missing.
uint32_t velmor_track_id_at(velmor_root_t *root, uint32_t n);
// The track's media timescale; 0 when anything is missing.
uint32_t velmor_media_timescale_of(velmor_root_t *root, uint32_t track_ID);

// 0, or -1 when the ROOT has no file, the file no initializer or the movie no 'mvhd'.
int velmor_get_movie_params(velmor_root_t *root, velmor_movie_params_t *param);
// Writes the 'mvhd' timescale and, in a QuickTime-compatible file, the rate, volume, preview
// and poster times (otherwise rate and volume 1.0 and zero times). 0, or -1 without 'mvhd'.
int velmor_set_movie_params(velmor_root_t *root, const velmor_movie_params_t *param);
// The 'tkhd' fields, and whether the track keeps aperture modes. 0, or -1 without 'tkhd'.
int velmor_get_track_params(velmor_root_t *root, uint32_t track_ID, velmor_track_params_t *param);
// 0, or -1 when the track, its 'mdhd', its media 'hdlr' or its 'stbl' is missing.
int velmor_get_media_params(velmor_root_t *root, uint32_t track_ID, velmor_media_params_t *param);
// 0, or -1 for a missing track, 'tkhd', media 'hdlr' or 'mvhd'.
int velmor_set_track_params(velmor_root_t *root, uint32_t track_ID,
                            const velmor_track_params_t *param);
// 0; -1 (missing box, or an ISO language with no Macintosh code); -2 (memory); -3 (a language
// the file's brand family cannot hold: no family at all, an ISO code that is not three packed
// letters, a Macintosh code of 0x400 or more); or the error of adding a 'rap ' grouping.
int velmor_set_media_params(velmor_root_t *root, uint32_t track_ID,
                            const velmor_media_params_t *param);

// A 'moov' with its 'mvhd' (the file becomes its own initializer), or the 'moov' sentinel with
// nothing left behind.
isom_moov_t *isom_create_movie(velmor_file_t *file);
// A sound track with its mandatory boxes, or the 'trak' sentinel with nothing left behind.
isom_trak_t *isom_create_track(velmor_file_t *file);

// Sets the handler's component type, handler type and default name ("Velmor Sound Media
// Handler" and the like). 0; -1 (no parent or file); -2 (memory).
int isom_default_handler_name(isom_hdlr_t *hdlr, uint32_t handler_type);
// Length of the handler's name text as stored (without length byte or terminating NUL).
uint32_t isom_handler_name_length(const isom_hdlr_t *hdlr, const velmor_file_t *file);

// 1 when the 'stsd' box has a track 'mdia' three levels up whose handler slot holds a box.
int isom_check_media_hdlr_from_stsd(const isom_stsd_t *stsd);
// The handler type of that track; 0 when no 'hdlr' was read.
uint32_t isom_media_handler_type_from_stsd(const isom_stsd_t *stsd);

// The first box of grouping type 'roll', else of 'prol', else the sentinel.
isom_sgpd_t *isom_find_roll_sgpd(velmor_entry_list_t *sgpd_list);
isom_sbgp_t *isom_find_roll_sbgp(velmor_entry_list_t *sbgp_list);

// An 'sgpd' and an 'sbgp' of that grouping type in the sample table. 0, or -1.
int isom_set_grouping_type(isom_stbl_t *stbl, uint32_t grouping_type);
// The same for a track; 'rap ' needs ISO version 6 and 'roll' AVC extensions or QuickTime.
int isom_add_sample_grouping(isom_trak_t *trak, uint32_t grouping_type);

// Sample-table hooks. `compatibility`: 1 ISO (is_leading), 2 QuickTime (earlier display times
// allowed), 3 both (0 in the first field).
int isom_add_dependency_entry(isom_box_t *stbl_or_traf, const velmor_sample_property_t *property,
                              int compatibility);
int isom_update_sdtp_for_sample(isom_stbl_t *stbl, velmor_file_t *file,
                                velmor_sample_property_t *property);
int isom_compact_sizes(isom_stbl_t *stbl);

// Gives an empty data reference a self-contained 'url ' entry. 0; -1 (memory); -3 (no 'dref').
int isom_add_self_contained_url(isom_minf_t *minf);
