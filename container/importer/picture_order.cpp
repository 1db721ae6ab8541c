// Picture-order timestamps and the helpers shared by the H.264 and HEVC importers.
#include "container/importer/picture_order.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "container/codecs/codec_specific.h"
#include "container/codecs/nalu.h"
#include "container/codecs/summary.h"
#include "container/common/list.h"
#include "container/importer/elementary.h"
#include "container/importer/importer.h"

// Turns the picture order counts collected in a first pass over a NAL unit stream into DTS and
// CTS, and supplies steps shared by that pass and the later delivery. The probe finds the first
// start code, runs the importer's analysis and rewinds. The picture list is brought onto one
// rising scale, converted into timestamps and reduced to smaller units. Delivery checks its reads
// against the stored counts, switches the summary where a stored configuration begins, and looks
// up times by access-unit number. The shared state must stand first in the importer's private
// state.
void poc_normalize(poc_entry_t *e, uint32_t *max_composition_delay, uint32_t n, uint32_t window)
{
    // Groups are put on one scale in decoding order. POCs 0, 2, 1, 0, -2, -1 with a window of 2
    // become 1, 3, 2, 6, 4, 5: the first group gets base 1, the second would get 4, and its lowest
    // value -2 lifts that to 6. The delay is raised to at least 1, as the lowest picture comes one
    // place after its group's start.
    int64_t base = 0;
    bool group_started = false;
    uint32_t group = 0;
    int64_t lowest_in_window = 0;
    bool run_open = false;
    uint32_t run_start = 0;
    int64_t run_lowest = 0;
    for (uint32_t i = 0;; i++) {
        // The index n acts as one more group start so that the last group is closed too; it is
        // tested first because e[n] does not exist.
        bool group_end = i == n || e[i].poc == 0 || e[i].reset;
        if (!group_end) {
            if (e[i].poc >= 0)
                continue;
            if (group_started && (uint64_t)i <= (uint64_t)group + window) {
                if (e[i].poc < lowest_in_window) {
                    lowest_in_window = e[i].poc;
                    *max_composition_delay = std::max(*max_composition_delay, i - group);
                }
            } else {
                // A negative POC outside every window: numbered after the whole group.
                if (!run_open) {
                    run_open = true;
                    run_start = i;
                }
                run_lowest = std::min(run_lowest, e[i].poc);
            }
            continue;
        }
        // A reset picture is numbered with the group it closes, where its old POC can still raise
        // the highest number, and then opens the next group as 0.
        uint32_t end = (i < n && e[i].reset) ? i + 1 : i;
        base -= lowest_in_window;
        int64_t highest = 0;
        if (group_started)
            for (uint32_t j = group; j < end; j++)
                if (e[j].poc >= 0 || (uint64_t)j <= (uint64_t)group + window) {
                    e[j].poc += base;
                    highest = std::max(highest, e[j].poc);
                }
        base = highest + 1;
        if (run_open) {
            base -= run_lowest;
            // In-window pictures have become positive by now, so what is still negative belongs to
            // the late run. With a highest number of 7 and run values -3 and -1 the base is 8 + 3
            // = 11, giving 8 and 10.
            for (uint32_t j = run_start; j < end; j++)
                if (e[j].poc < 0) {
                    e[j].poc += base;
                    highest = std::max(highest, e[j].poc);
                }
            run_open = false;
            run_lowest = 0;
            base = highest + 1;
        }
        if (i == n)
            return;
        if (e[i].reset)
            e[i].poc = 0;
        group_started = true;
        group = i;
        lowest_in_window = 0;
    }
}

namespace {

// Composition order: by POC (held in `cts`), ties in decoding order.
bool by_poc(const velmor_timestamp_t &a, const velmor_timestamp_t &b)
{
    return (int64_t)a.cts != (int64_t)b.cts ? (int64_t)a.cts < (int64_t)b.cts : a.dts < b.dts;
}

// Decoding order: the decoding index is held in `dts`.
bool by_decoding_index(const velmor_timestamp_t &a, const velmor_timestamp_t &b)
{
    return a.dts < b.dts;
}

void in_order_timestamps(velmor_timestamp_t *ts, const poc_entry_t *e, uint32_t *last_delta,
                         uint32_t n)
{
    ts[0].dts = ts[0].cts = 0;
    for (uint32_t k = 1; k < n; k++)
        ts[k].dts = ts[k].cts = ts[k - 1].dts + e[k - 1].delta;
    *last_delta = e[n - 1].delta;
}

} // namespace

// Expects n of at least 1 and POCs already normalised. Without reordering, CTS equals DTS.
// Otherwise the pictures are sorted into composition order, given times from the deltas, and
// sorted back, with the DTS taken from the composition times d positions earlier.
void poc_to_timestamps(importer_t *importer, velmor_timestamp_t *ts, const poc_entry_t *e,
                       uint8_t *composition_reordering, uint32_t *last_delta,
                       uint32_t max_composition_delay, uint32_t n)
{
    uint64_t d = max_composition_delay;
    bool in_order = d == 0;
    for (uint32_t k = 1; in_order && k < n; k++)
        in_order = e[k].poc >= e[k - 1].poc;
    if (in_order) {
        *composition_reordering = 0;
        in_order_timestamps(ts, e, last_delta, n);
        return;
    }
    *composition_reordering = 1;
    for (uint32_t k = 0; k < n; k++) {
        ts[k].dts = k;
        ts[k].cts = (uint64_t)e[k].poc;
    }
    std::sort(ts, ts + n, by_poc);
    importer_log_object_t gap_log(importer && importer->class_ ? importer->class_->name
                                                               : "importer");
    for (uint32_t p = 0; p + 1 < n; p++)
        if ((int64_t)ts[p + 1].cts > (int64_t)ts[p].cts + e[p].poc_delta)
            velmor_log_message(&gap_log, VELMOR_LOG_WARNING,
                               "POC gap is detected at picture %llu. Maybe some pictures are "
                               "lost.\n",
                               (unsigned long long)ts[p + 1].dts);
    // A picture decoded at index 2 but composed at position 1 is due one place early, so the delay
    // must be at least 1. The largest such lead decides d.
    for (uint32_t p = 0; p < n; p++)
        if (ts[p].dts > p)
            d = std::max<uint64_t>(d, ts[p].dts - p);
    if (d == 0) {
        in_order_timestamps(ts, e, last_delta, n);
        return;
    }
    // A delay reaches at most the last picture.
    d = std::min<uint64_t>(d, n - 1);
    uint64_t *scratch = (uint64_t *)malloc(sizeof(uint64_t) * (n + d));
    if (!scratch) {
        for (uint32_t p = 0; p < n; p++)
            ts[p].cts = p + d;
        std::sort(ts, ts + n, by_decoding_index);
        *last_delta = 1;
        return;
    }
    *last_delta = e[n - 1].delta;
    ts[0].cts = 0;
    for (uint32_t p = 1; p < n; p++)
        ts[p].cts = ts[p - 1].cts + e[p - 1].delta;
    // Moving all CTS by the first d durations leaves room for the delay. For composition times 0,
    // 1, 2 and d = 1 they become 1, 2, 3, and pictures with POC 1, 3, 2 end up with DTS 0, 1, 2
    // and CTS 1, 3, 2.
    uint64_t shift = ts[d].cts;
    for (uint32_t p = 0; p < n; p++) {
        ts[p].cts += shift;
        scratch[p] = ts[p].cts;
    }
    std::sort(ts, ts + n, by_decoding_index);
    // The decoding time of picture k is the composition time of composition position k - d.
    uint64_t *ring = scratch + n;
    for (uint64_t k = 0; k < n; k++) {
        // The slot is read before it is overwritten, as it still holds the time of position k - d.
        // The first pictures, up to k = d, take the unshifted times from 0 to shift instead.
        ts[k].dts = k <= d ? scratch[k] - shift : ring[k % d];
        ring[k % d] = scratch[k];
    }
    free(scratch);
}

void timestamps_reduce(velmor_timestamp_t *ts, const poc_entry_t *e, uint32_t *last_delta,
                       uint32_t *timescale, uint32_t n)
{
    // Timestamps summed from these deltas are multiples of the divisor, so their division is
    // exact. A timescale of 60000 with deltas of 2002 has the divisor 2 and becomes 30000 with
    // 1001. The loop stops once nothing above 1 is left.
    uint64_t g = *timescale;
    for (uint32_t k = 0; k < n && g >= 2; k++)
        if (e[k].delta)
            g = std::gcd(g, (uint64_t)e[k].delta);
    if (g < 2)
        return;
    for (uint32_t k = 0; k < n; k++) {
        ts[k].dts /= g;
        ts[k].cts /= g;
    }
    *last_delta = (uint32_t)(*last_delta / g);
    *timescale = (uint32_t)(*timescale / g);
}

poc_list_t::~poc_list_t()
{
    free(entries);
}

int poc_list_t::init()
{
    capacity = 4096 / sizeof(poc_entry_t);
    entries = (poc_entry_t *)malloc(capacity * sizeof(poc_entry_t));
    return entries ? 0 : -2;
}

// Doubles the block when it is full, so init has to come first: doubling a capacity of 0 gives no
// room. The grown block replaces the old one only on success, so a failed append keeps the entries
// gathered so far.
int poc_list_t::append(const poc_entry_t &entry)
{
    if (count == capacity) {
        if (capacity > UINT32_MAX / 2)
            return -2;
        auto *grown = (poc_entry_t *)realloc(entries, (size_t)capacity * 2 * sizeof(poc_entry_t));
        if (!grown)
            return -2;
        entries = grown;
        capacity *= 2;
    }
    entries[count++] = entry;
    return 0;
}

void importer_blank_progress_line(void)
{
    // The carriage return is padded to 80 characters, so 79 spaces wipe the line and the cursor
    // ends up back at its start.
    fprintf(stderr, "%80c", '\r');
}

// The end needs both conditions: with a partial access unit in hand there is still something to
// deliver. A pending change outlives a normal read but gives way to the end.
void importer_update_nal_status(importer_t *importer, uint32_t incomplete_length, uint32_t n)
{
    if (importer_input_ends_within(importer->bs, n) && incomplete_length == 0)
        importer->status = IMPORT_STATUS_END;
    else if (importer->status != IMPORT_STATUS_CHANGED)
        importer->status = IMPORT_STATUS_OK;
}

int importer_store_configuration(velmor_entry_list_t *list, uint32_t type, void *params,
                                 uint32_t params_size)
{
    // A borrowed record around the live configuration; only its copy is kept.
    isom_codec_specific_t live{};
    live.type = type;
    live.format = VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED;
    live.data.structured = params;
    live.size = params_size;
    isom_codec_specific_t *copy =
        isom_codec_specific_convert(&live, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!copy)
        return -1;
    if (velmor_list_append(list, copy) < 0) {
        isom_codec_specific_destroy(copy);
        return -2;
    }
    return 0;
}

void importer_destroy_configuration(void *specific)
{
    isom_codec_specific_destroy((isom_codec_specific_t *)specific);
}

// Asks for twice the need so that slowly growing units do not force a resize each time. For
// 1000000 bytes that is three buffers of 2000000. The pointers are passed by address because
// resizing may move the buffers.
int importer_reserve_nal_buffers(importer_t *importer, velmor_buffer_bank_t **bank,
                                 uint8_t **rbsp, uint8_t **au_data, uint8_t **au_incomplete_data,
                                 uint64_t needed)
{
    if ((*bank)->size >= needed)
        return 0;
    // The bank holds three buffers within 32-bit sizes.
    int err = needed * 2 * 3 <= UINT32_MAX
                  ? nal_resize_stream_buffers(bank, rbsp, au_data, au_incomplete_data,
                                              (uint32_t)(needed * 2))
                  : -2;
    if (err < 0)
        velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to increase the buffer size.\n");
    return err;
}

// Writes the size as four big-endian bytes, then the unit: 300 becomes 00 00 01 2C. In analysis
// nothing is stored but the length grows alike, so both passes arrive at the same figure. The
// caller must have room for 4 + size more bytes.
void importer_append_nal_unit(uint8_t *incomplete_data, uint32_t *incomplete_length,
                              const uint8_t *nal_unit, uint32_t size, int analysis)
{
    if (!analysis) {
        uint8_t *d = incomplete_data + *incomplete_length;
        d[0] = (uint8_t)(size >> 24);
        d[1] = (uint8_t)(size >> 16);
        d[2] = (uint8_t)(size >> 8);
        d[3] = (uint8_t)size;
        memcpy(d + 4, nal_unit, size);
    }
    *incomplete_length += 4 + size;
}

int importer_seek_next_start_code(importer_t *importer, uint64_t position)
{
    if (position > (uint64_t)INT64_MAX ||
        velmor_bs_seek(importer->bs, (int64_t)position, 0) != (int64_t)position) {
        velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to seek the next start code.\n");
        return -1;
    }
    return 0;
}

void nal_importer_common_init(nal_importer_common_t *common)
{
    common->configurations.eliminator = importer_destroy_configuration;
}

void nal_importer_common_free(nal_importer_common_t *common)
{
    velmor_list_clear(&common->configurations);
    free(common->timestamps);
    common->timestamps = nullptr;
}

namespace {

int seek_first_start_code(importer_t *importer, uint64_t *position)
{
    velmor_bs_t *bs = importer->bs;
    int64_t offset = nal_find_first_start_code(bs);
    if (offset < 0)
        return offset == -2 ? -7 : -3;
    *position = velmor_bs_position(bs) + (uint64_t)offset;
    return velmor_bs_seek(bs, (int64_t)*position, 0) == (int64_t)*position ? 0 : -7;
}

} // namespace

int nal_importer_probe_stream(importer_t *importer, nal_importer_common_t *common,
                              int (*analyze)(importer_t *), void (*free_state)(importer_t *))
{
    velmor_bs_t *bs = importer->bs;
    uint64_t first = 0;
    int err = seek_first_start_code(importer, &first);
    if (err == 0) {
        common->sc_head_pos = first;
        err = analyze(importer);
    }
    if (err == 0 && velmor_bs_seek(bs, (int64_t)first, 0) != (int64_t)first)
        err = -7;
    if (err < 0) {
        // A refused stream must leave no summary behind, or the next importer probed would find
        // the list occupied.
        free_state(importer);
        velmor_list_clear(importer->summaries);
        return err;
    }
    importer->status = IMPORT_STATUS_OK;
    common->sc_head_pos = first;
    return 0;
}

int nal_importer_first_summary(importer_t *importer, nal_importer_common_t *common, uint32_t type,
                               void *config, uint32_t config_size, nal_summary_builder_t build,
                               const void *sps, uint8_t sample_per_field)
{
    int err = importer_store_configuration(&common->configurations, type, config, config_size);
    if (err < 0)
        return err;
    common->config_number = 1;
    auto *stored = (isom_codec_specific_t *)velmor_list_at(&common->configurations, 1)->data;
    auto *summary = (isom_video_summary_t *)build(stored->data.structured, sps, common->max_au_length);
    if (!summary || importer_append_summary(importer, summary) < 0)
        return -1;
    summary->sample_per_field = sample_per_field;
    return 0;
}

int nal_importer_build_timestamps(importer_t *importer, nal_importer_common_t *common,
                                  poc_list_t *pictures, uint32_t window, bool field_units)
{
    uint32_t n = pictures->count;
    common->timestamps = (velmor_timestamp_t *)malloc(sizeof(velmor_timestamp_t) * n);
    if (!common->timestamps)
        return -2;
    common->num_undecodable = 0;
    // Counts the pictures ahead of the first POC of 0. This has to happen before normalising,
    // which rewrites the POCs; if no POC is 0, all n are counted.
    while (common->num_undecodable < n && pictures->entries[common->num_undecodable].poc != 0)
        common->num_undecodable++;
    uint32_t max_composition_delay = 0;
    poc_normalize(pictures->entries, &max_composition_delay, n, window);
    poc_to_timestamps(importer, common->timestamps, pictures->entries,
                      &common->composition_reordering, &common->last_delta, max_composition_delay,
                      n);
    auto *summary = (isom_video_summary_t *)importer_summary_at(importer, 1);
    // With field units a timescale of 25 becomes 50; the doubling must precede the reduction,
    // which takes the timescale into the common divisor.
    if (field_units)
        summary->timescale *= 2;
    timestamps_reduce(common->timestamps, pictures->entries, &common->last_delta,
                      &summary->timescale, n);
    common->ts_count = n;
    return 0;
}

// Has to run before a sample is made, since the timestamp lookup at au_number - 1 relies on this
// range. A failure also puts the importer in the error status.
int nal_importer_after_read(importer_t *importer, nal_importer_common_t *common, int err,
                            uint32_t au_number, uint32_t au_length, uint32_t incomplete_length,
                            uint32_t end_window)
{
    // The analysis saw the same pictures; anything else means the input changed under us.
    if (err == 0 &&
        (au_number == 0 || au_number > common->ts_count || au_length > common->max_au_length))
        err = -1;
    if (err < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return err;
    }
    importer_update_nal_status(importer, incomplete_length, end_window);
    return 0;
}

int nal_importer_switch_summary(importer_t *importer, nal_importer_common_t *common,
                                nal_summary_builder_t build, const void *sps, bool pending)
{
    // The picture just read is the first of each configuration its read took up (the
    // analysis stored them in the same order). Testing the pending flag instead would miss a
    // configuration of one picture whose successor's parameter sets are already pending.
    if (!common->configurations_applied)
        return 0;
    // One read may have taken up more than one configuration; with number 1 in force and two
    // applied, number 3 takes over and number 2 is passed over.
    common->config_number += common->configurations_applied;
    velmor_entry_t *entry = velmor_list_at(&common->configurations, common->config_number);
    if (!entry || !entry->data)
        return -1;
    auto *config = (isom_codec_specific_t *)entry->data;
    isom_summary_t *summary = build(config->data.structured, sps, common->max_au_length);
    if (!summary)
        return -1;
    int err = importer_replace_first_summary(importer, summary);
    if (err < 0)
        return err;
    // A change already pending again, or the end of the stream, stays recorded.
    if (importer->status == IMPORT_STATUS_CHANGED && !pending)
        importer->status = IMPORT_STATUS_OK;
    return 1;
}

velmor_sample_t *nal_importer_new_sample(nal_importer_common_t *common, uint32_t au_number,
                                         const uint8_t *data, uint32_t length,
                                         velmor_sample_t **out)
{
    // Never without a buffer, as before for an empty access unit.
    velmor_sample_t *sample = velmor_new_sample(length ? length : 1);
    if (!sample)
        return nullptr;
    sample->length = length;
    if (length)
        memcpy(sample->data, data, length);
    *out = sample;
    sample->dts = common->timestamps[au_number - 1].dts;
    sample->cts = common->timestamps[au_number - 1].cts;
    return sample;
}

// Gives 0 before the end of the stream, and UINT32_MAX when there are no timestamps to take a
// delta from.
uint32_t nal_importer_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    if (!importer || !importer->info || track_number != 1 || importer->status != IMPORT_STATUS_END)
        return 0;
    auto *common = (nal_importer_common_t *)importer->info;
    return common->ts_count ? common->last_delta : UINT32_MAX;
}
