// What the elementary-stream importers share: the refusal of a probe, the first summary and its
// replacement, the audio summary with its codec-specific records, and the making, reading and
// stamping of access units.
#pragma once

#include <cstdint>

#include "container/codecs/codec_specific.h"
#include "container/codecs/summary.h"
#include "container/core/box/box.h"
#include "container/core/timeline/timeline.h"
#include "container/importer/importer.h"

// Refuses a probe: frees `state` (a single block), leaves the importer without private state
// and returns `code`.
int importer_refuse(importer_t *importer, void *state, int code);

// The checks that open every next-access-unit call: 0 to go on; otherwise the value to return:
// -1 without private state, -4 for a track number other than 1, -1 for status -1 (when
// `stop_on_error` is set) and 2 for status 2.
int importer_au_gate(importer_t *importer, uint32_t track_number, int stop_on_error);

// Summary number n (from 1) of the importer, or null.
isom_summary_t *importer_summary_at(importer_t *importer, uint32_t n);

// Appends the summary to the importer's list. 0; on failure the summary is freed and the
// list's code (-4, -2) returned.
int importer_append_summary(importer_t *importer, isom_summary_t *summary);

// Puts `summary` in the place of summary 1 and frees the old one. 0; -1 (the summary freed)
// when there is no summary 1.
int importer_replace_first_summary(importer_t *importer, isom_summary_t *summary);

// The fields of an audio summary that every audio importer fills.
struct importer_audio_fields_t {
    isom_type_tag_t codec_type;
    uint32_t max_au_length;
    uint32_t audio_object_type;
    uint32_t frequency;
    uint32_t channels;
    uint32_t sample_size;
    uint32_t samples_per_frame;
    uint32_t bytes_per_frame;
};

// A new audio summary with those fields, data reference index 1, SBR mode 0 and an empty
// codec-specific list; null when memory runs out.
isom_audio_summary_t *importer_new_audio_summary(const importer_audio_fields_t *fields);

// A new structured record of `type` with its storage, appended to the summary's list; its
// storage (zero-filled) for the caller to fill, or null (nothing appended).
void *importer_add_structured_record(isom_summary_t *summary, uint32_t type);

// An unstructured record of `type` holding a copy of the box bytes, appended to the summary's
// list. 0; -2 (memory; nothing appended).
int importer_add_record_bytes(isom_summary_t *summary, uint32_t type, const uint8_t *bytes,
                              uint32_t size);

// `importer_add_record_bytes` of a box just built (malloc'd; null when building failed),
// freed either way; on failure the summary is freed too. 0; -1 (the summary is gone).
int importer_take_record_box(isom_summary_t *summary, uint32_t type, uint8_t *box, uint32_t size);

// An MPEG-4 decoder configuration record (audio stream, no buffer size or bit rates) with
// that object type indication, and a copy of `dsi` as DecoderSpecificInfo when `dsi_length`
// is not 0. 0; -2 (memory), -1 (nothing appended either way).
int importer_add_mp4sys_config(isom_summary_t *summary, uint32_t object_type_indication,
                               const uint8_t *dsi, uint32_t dsi_length);

// An MPEG-4 audio (0x40) decoder configuration whose DecoderSpecificInfo is the
// AudioSpecificConfig of the summary's object type, frequency and channels, SBR mode 0, with
// the ALSSpecificConfig bytes for object type 36. 0, or -1 (nothing appended).
int importer_add_audio_specific_config(isom_audio_summary_t *summary, const uint8_t *als,
                                       uint32_t als_length);

// A new access unit with a payload of `size` bytes, or null.
velmor_sample_t *importer_new_access_unit(uint32_t size);

// Reads `size` bytes of the byte stream into `destination`. 0; -1 when the stream has ended or
// failed before, or fewer bytes than asked for were there.
int importer_read_payload(velmor_bs_t *bs, uint32_t size, uint8_t *destination);

// Stamps an audio access unit: its length, decoding and equal composition time, the sync flag
// and the pre-roll distance.
void importer_stamp_audio_access_unit(velmor_sample_t *sample, uint32_t length, uint64_t dts,
                                      uint32_t pre_roll_distance);
