// Decoding and composition times of a whole H.264 or HEVC stream from the picture order
// counts of its pictures, and the pieces the two NAL-unit importers share: the growing list
// of per-picture records, the always-printed progress lines, and the status test at the end
// of the input.
#pragma once

#include <cstdint>

#include "container/common/bits.h"
#include "container/codecs/summary.h"
#include "container/common/bytes.h"
#include "container/common/list.h"
#include "container/common/logger.h"
#include "container/core/timeline/timeline.h"

struct importer_t;
struct isom_codec_specific_t;
struct isom_summary_t;

// One picture of the analysis, in decoding order.
struct poc_entry_t {
    int64_t poc;        // PicOrderCnt; the normalised count after poc_normalize
    uint32_t delta;     // duration in timescale ticks
    uint16_t poc_delta; // POC step expected after this picture (H.264: 1 field, 2 frame)
    uint16_t reset;     // memory_management_control_operation 5
};

// Rewrites the POCs into one increasing numbering across the resets at IDR pictures, at
// memory_management_control_operation 5 and at POC 0, and raises `max_composition_delay` to
// the largest delay of leading pictures (those with a negative POC within `window` pictures
// of their group's start).
void poc_normalize(poc_entry_t *entries, uint32_t *max_composition_delay, uint32_t count,
                   uint32_t window);

// Fills `timestamps` (count >= 1 entries) from the normalised POCs: composition times by
// composition order, decoding times delayed so that none exceeds its composition time.
// Warns once per POC gap through an always-printed object named after the importer.
void poc_to_timestamps(importer_t *importer, velmor_timestamp_t *timestamps,
                       const poc_entry_t *entries, uint8_t *composition_reordering,
                       uint32_t *last_delta, uint32_t max_composition_delay, uint32_t count);

// Divides every time, the last delta and the timescale by the greatest common divisor of
// the timescale and the non-zero deltas, when it is at least 2.
void timestamps_reduce(velmor_timestamp_t *timestamps, const poc_entry_t *entries,
                       uint32_t *last_delta, uint32_t *timescale, uint32_t count);

// The per-picture list of an analysis pass.
struct poc_list_t {
    poc_entry_t *entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    ~poc_list_t();
    int init();                        // room for 4096 bytes, as most probes refuse early; 0 or -2
    int append(const poc_entry_t &e); // doubles when full; 0 or -2
};

// A logging object of its own class, printed at every log level (the importers' progress and
// count lines, and the POC gap warning).
struct importer_log_object_t {
    const velmor_class_t *class_; // first, as the logger reads it
    velmor_class_t class_record;
    explicit importer_log_object_t(const char *name) : class_(&class_record), class_record{name, 0} {}
    importer_log_object_t(const importer_log_object_t &) = delete;
};

// Writes over the progress line on standard error.
void importer_blank_progress_line(void);

// Whether the stream has at most `n` unread bytes left, the source exhausted.
inline bool importer_input_ends_within(velmor_bs_t *bs, uint32_t n)
{
    return velmor_bs_is_end(bs, n) != 0;
}

// The status after an access unit was read: end of stream when the input ends within `n`
// bytes and no picture is being collected, else OK unless a new configuration is waiting.
void importer_update_nal_status(importer_t *importer, uint32_t incomplete_length, uint32_t n);

// A deep structured copy of a configuration record (type 2 or 3) appended to `list`.
// 0; -1 when the copy cannot be made; -2 when it cannot be appended.
int importer_store_configuration(velmor_entry_list_t *list, uint32_t type, void *params,
                                 uint32_t params_size);

// Eliminator of a configuration list.
void importer_destroy_configuration(void *specific);

// The size the importers' parse states start their buffers with. They make room for each unit
// before it is parsed or kept, and most probes refuse within the first units, so the buffers
// start small and grow to the stream's units.
constexpr uint32_t IMPORTER_NAL_BUFFER_START = 4096;

// Room for `needed` bytes in each buffer of a NAL parse state's bank: doubles to twice the
// need when short. 0; -2 when the size cannot be had (also logged through the importer).
int importer_reserve_nal_buffers(importer_t *importer, velmor_buffer_bank_t **bank,
                                 uint8_t **rbsp, uint8_t **au_data, uint8_t **au_incomplete_data,
                                 uint64_t needed);

// Appends one NAL unit behind its 4-byte big-endian length to the picture being collected;
// in analysis mode only the length is counted.
void importer_append_nal_unit(uint8_t *incomplete_data, uint32_t *incomplete_length,
                              const uint8_t *nal_unit, uint32_t size, int analysis);

// Seeks to the start code of the next NAL unit. 0, or -1 with the failure logged.
int importer_seek_next_start_code(importer_t *importer, uint64_t position);

// What the H.264 and HEVC importers keep besides their parse state: the first member of
// both private states.
struct nal_importer_common_t {
    velmor_entry_list_t configurations; // structured records met by the analysis, in order
    uint32_t ts_count;
    velmor_timestamp_t *timestamps; // per picture, decoding order
    uint32_t max_au_length;
    uint32_t num_undecodable; // pictures before the first with POC 0
    uint32_t config_number;   // stored configuration whose summary is current, from 1
    uint32_t configurations_applied; // pending configurations taken up by the current read
    uint32_t last_delta;
    uint64_t last_intra_cts;
    uint64_t sc_head_pos; // start code of the NAL unit to read next
    uint8_t composition_reordering;
};

// A summary of a stored configuration record's structured data and an SPS.
typedef isom_summary_t *(*nal_summary_builder_t)(void *params, const void *sps,
                                                 uint32_t max_au_length);

void nal_importer_common_init(nal_importer_common_t *common);
void nal_importer_common_free(nal_importer_common_t *common);

// The probe's analysis pass over a stream from its first start code (four bytes, behind zero
// bytes only), with the importer's private state (holding `common`) already set: runs
// `analyze`, then rewinds to that start code for the import pass, status OK. On failure the
// state is freed through `free_state` and the summaries cleared. 0; -3 when there is no
// start code; -7 when the byte stream fails; else the analysis's code.
int nal_importer_probe_stream(importer_t *importer, nal_importer_common_t *common,
                              int (*analyze)(importer_t *), void (*free_state)(importer_t *));

// Configuration 1 (the live one, stored now) and its summary as the importer's first.
// 0; -1, -2 or the store's code.
int nal_importer_first_summary(importer_t *importer, nal_importer_common_t *common, uint32_t type,
                               void *config, uint32_t config_size, nal_summary_builder_t build,
                               const void *sps, uint8_t sample_per_field);

// The timestamp table from the analysis's pictures, with `window` for the POC groups; the
// first summary's timescale is doubled first when `field_units` and then reduced. 0 or -2.
int nal_importer_build_timestamps(importer_t *importer, nal_importer_common_t *common,
                                  poc_list_t *pictures, uint32_t window, bool field_units);

// After the import pass read an access unit: a failure (or a picture the analysis did not
// see) sets the error status and is returned; else the status is updated and 0 returned.
int nal_importer_after_read(importer_t *importer, nal_importer_common_t *common, int err,
                            uint32_t au_number, uint32_t au_length, uint32_t incomplete_length,
                            uint32_t end_window);

// Summary 1 replaced for each configuration the read took up: 1 when replaced, 0 when not,
// negative on failure.
int nal_importer_switch_summary(importer_t *importer, nal_importer_common_t *common,
                                nal_summary_builder_t build, const void *sps, bool pending);

// A sample holding the access unit's `length` bytes at `data`, stamped with picture
// `au_number`'s times and handed out through `out`; null when memory runs out.
velmor_sample_t *nal_importer_new_sample(nal_importer_common_t *common, uint32_t au_number,
                                         const uint8_t *data, uint32_t length,
                                         velmor_sample_t **out);

// The import pass's read of one access unit after the gate: `read` in import mode, checked
// against the analysis, the summary switch and a sample stamped with the picture's times,
// handed out through `out` and set in *sample. The switch's result (1 when summary 1 was
// replaced, else 0) with *sample set; with *sample null, the value to return.
template <class access_unit_t>
int nal_importer_read_sample(importer_t *importer, nal_importer_common_t *common,
                             int (*read)(importer_t *, int), const access_unit_t *au,
                             uint32_t end_window, nal_summary_builder_t build, const void *sps,
                             const uint8_t *pending, velmor_sample_t **out,
                             velmor_sample_t **sample)
{
    *sample = nullptr;
    common->configurations_applied = 0;
    int err = read(importer, 0);
    err = nal_importer_after_read(importer, common, err, au->number, au->length,
                                  au->incomplete_length, end_window);
    if (err < 0)
        return err;
    int result = nal_importer_switch_summary(importer, common, build, sps, *pending);
    if (result < 0)
        return result;
    *sample = nal_importer_new_sample(common, au->number, au->data, au->length, out);
    return *sample ? result : -2;
}

// The last picture's duration once the stream has ended.
uint32_t nal_importer_last_sample_delta(importer_t *importer, uint32_t track_number);
