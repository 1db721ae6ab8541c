// The "Enhanced AC-3" importer: an access unit gathers the syncframes of every substream until
// independent substream 0 has carried six audio blocks (1536 samples); the stream is described
// by an 'ec-3' summary whose 'dec3' record lists the independent substreams with their
// dependent substreams, updated in place when the substream set changes.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/codecs/a52.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "container/common/logger.h"
#include "container/importer/elementary.h"
#include "container/importer/syncframes.h"

namespace {

// The frame size field has 11 bits and counts 16-bit words less one, so the longest syncframe is
// (2047 + 1) * 2 = 4096 bytes.
constexpr uint32_t EAC3_MAX_SYNCFRAME_LENGTH = 4096;
constexpr uint32_t EAC3_SAMPLES_PER_FRAME = 1536;
constexpr uint8_t EAC3_BLOCKS_PER_ACCESS_UNIT = 6;
constexpr uint8_t EAC3_MAX_INDEPENDENT_SUBSTREAMS = 8; // what 'dec3' has room for

// Indexed by the two-bit numblkscod: code 1 stands for 2 blocks, so three such syncframes of
// independent substream 0 fill an access unit (2 + 2 + 2 = 6).
const uint8_t eac3_blocks_of_numblkscod[4] = {1, 2, 3, 6};

// Holds one complete access unit and the beginning of the next. eac3_probe reads the first unit;
// eac3_next_access_unit hands out the waiting one and then reads one ahead, unless the end was
// reached, so a change of configuration is known before the unit it concerns is delivered. The
// first read relies on the zero fill by calloc: position 0, frame size 0, nothing pending.
struct eac3_importer_t {
    // Its number_of_independent_substreams and number_of_audio_blocks count the independent
    // substreams, and the audio blocks of independent substream 0, since the last independent
    // substream 0 that began an access unit.
    eac3_parse_state_t info;
    uint32_t pending_syncframes; // in the access unit being assembled
    uint64_t next_position;      // of the syncframe after the last one parsed
    uint8_t *pending_dec3;       // the configuration of the next access unit, when it changed
    uint32_t pending_dec3_size;
    uint8_t fscod2; // of the latest independent substream 0
    syncframe_assembly_t assembly;
    uint32_t au_number;
    uint32_t au_syncframes; // in the complete access unit
    uint8_t frame[EAC3_MAX_SYNCFRAME_LENGTH];
};

// Also serves a probe that failed halfway, where calloc has left the members not yet set at null.
void eac3_free_state(eac3_importer_t *state)
{
    if (!state)
        return;
    syncframe_assembly_free(&state->assembly);
    free(state->info.bits);
    free(state->pending_dec3);
    free(state);
}

// The count moves along with the bytes, because max_au_length is computed from it and a count of 0
// tells the callers that no unit was found.
void eac3_complete_access_unit(eac3_importer_t *state)
{
    syncframe_assembly_complete(&state->assembly);
    state->au_syncframes = state->pending_syncframes;
    state->pending_syncframes = 0;
}

// Assembles the next complete access unit, syncframe by syncframe. 0 (the status 2 once the
// stream has ended), or a negative code.
int eac3_read_access_unit(importer_t *importer, eac3_importer_t *state)
{
    velmor_bs_t *bs = importer->bs;
    eac3_parse_state_t *info = &state->info;
    for (;;) {
        // frame_size is still that of the syncframe parsed last, so this steps over it: one of 768
        // bytes at position 0 puts the next at 768.
        state->next_position += info->frame_size;
        int64_t available = syncframe_load_window(bs, state->next_position, state->frame,
                                                  EAC3_MAX_SYNCFRAME_LENGTH);
        if (available < 0) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to read data from the stream.\n");
            return -1;
        }
        if (syncframe_stream_ended(bs, 5)) {
            importer->status = IMPORT_STATUS_END;
            info->frame_size = 0; // a further call stays at the end
            // With nothing pending there is no further unit, which length and count 0 tell the
            // callers. Bytes left over make it -3 instead of a plain end.
            if (state->assembly.pending_length == 0) {
                state->assembly.au_length = 0;
                state->au_syncframes = 0;
                if (velmor_bs_remaining(bs)) {
                    velmor_log_message(importer, VELMOR_LOG_WARNING,
                                       "the stream is truncated at the end.\n");
                    return -3;
                }
                return 0;
            }
            // The parser commits a set when the next one begins; the last set has none behind.
            eac3_commit_substreams(info);
            // The last unit may hold fewer than six blocks. number_of_audio_blocks keeps its
            // value, from which eac3_last_sample_delta derives the duration.
            eac3_complete_access_unit(state);
            return bs->error ? -1 : 0;
        }
        // The syncword must stand exactly where the previous syncframe ended. There is no search
        // for the next one, so other bytes in between stop the reading.
        if (state->frame[0] != 0x0B || state->frame[1] != 0x77) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "a syncword is not found.\n");
            return -3;
        }
        int result = eac3_parse_syncframe_header(info);
        if (result < 0) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to parse syncframe.\n");
            return result;
        }
        // The append below takes frame_size bytes out of the frame buffer, so the size from the
        // header must not exceed what was loaded.
        if (info->frame_size > available) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "a frame is truncated.\n");
            return -3;
        }
        bool complete = false;
        // strmtyp 1 marks a dependent substream. It, or an independent one with an id other than
        // 0, joins a unit already begun, so a syncframe must be pending.
        if (info->strmtyp == 1 || info->substreamid != 0) {
            if (state->pending_syncframes == 0) {
                velmor_log_message(importer, VELMOR_LOG_ERROR,
                                   "the first syncframe is NOT an independent substream.\n");
                return -3;
            }
            if (info->strmtyp == 1) {
                // Counted for the current independent substream; the mask keeps the index within
                // eight entries.
                info->pending[info->current_independent_substream_id & 7].num_dep_sub++;
            } else {
                // Only a repeated substreamid reaches a ninth; the record has no room for it.
                if (info->number_of_independent_substreams >= EAC3_MAX_INDEPENDENT_SUBSTREAMS) {
                    velmor_log_message(importer, VELMOR_LOG_ERROR,
                                       "more than 8 independent substreams.\n");
                    return -3;
                }
                info->pending[info->substreamid & 7].num_dep_sub = 0;
                info->number_of_independent_substreams++;
            }
        } else {
            // A full unit is recognised only when the next independent substream 0 arrives, since
            // other substreams may still follow its sixth block. The sum must hit 6 exactly: 3 + 3
            // completes a unit, while 3 + 6 = 9 is refused.
            if (info->number_of_audio_blocks == EAC3_BLOCKS_PER_ACCESS_UNIT) {
                complete = true;
                info->number_of_audio_blocks = 0;
            } else if (info->number_of_audio_blocks > EAC3_BLOCKS_PER_ACCESS_UNIT) {
                velmor_log_message(importer, VELMOR_LOG_ERROR,
                                   "greater than 6 consecutive independent substreams.\n");
                return -3;
            }
            info->number_of_audio_blocks += eac3_blocks_of_numblkscod[info->numblkscod & 3];
            state->fscod2 = info->fscod2;
            // The set restarts at each independent substream 0, also within a unit: three
            // syncframes of 2 blocks repeat the same set three times, and the counts must not add
            // up.
            info->pending[0].num_dep_sub = 0;
            info->number_of_independent_substreams = 1;
        }
        // The finished bytes are set aside before the append, because the syncframe just read is
        // already the first of the next unit.
        if (complete)
            eac3_complete_access_unit(state);
        if (syncframe_assembly_append(&state->assembly, state->frame, info->frame_size) < 0)
            return -2;
        state->pending_syncframes++;
        if (complete)
            return bs->error ? -1 : 0;
    }
}

void eac3_update_summary_fields(isom_audio_summary_t *summary, eac3_importer_t *state)
{
    // A bound from the longest possible syncframe, not a measured length: 3 syncframes give 3 *
    // 4096 = 12288.
    summary->max_au_length = EAC3_MAX_SYNCFRAME_LENGTH * state->au_syncframes;
    uint32_t frequency = 0, channels = 0;
    eac3_get_sample_rate(&frequency, &state->info.config, &state->fscod2);
    eac3_get_channel_count(&channels, &state->info.config);
    summary->frequency = frequency;
    summary->channels = channels;
}

isom_audio_summary_t *eac3_create_summary(eac3_importer_t *state)
{
    importer_audio_fields_t fields = {};
    fields.codec_type = VELMOR_CODEC_TYPE_ISO_EC_3;
    fields.sample_size = 16;
    fields.samples_per_frame = EAC3_SAMPLES_PER_FRAME;
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return nullptr;
    eac3_update_summary_fields(summary, state);
    uint32_t size = 0;
    // Passed on even when null: importer_take_record_box frees the box and, on failure, the
    // summary, so nothing is left to release here.
    uint8_t *dec3 = eac3_build_dec3_box(&state->info.config, &size);
    if (importer_take_record_box(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3, dec3, size) < 0)
        return nullptr;
    return summary;
}

// Clearing importer->info keeps a later eac3_release from freeing the state a second time.
int eac3_refuse(importer_t *importer, eac3_importer_t *state, int code)
{
    eac3_free_state(state);
    importer->info = nullptr;
    return code;
}

int eac3_probe(importer_t *importer)
{
    eac3_importer_t *state = (eac3_importer_t *)calloc(1, sizeof(eac3_importer_t));
    if (!state)
        return -2;
    state->info.bits = syncframe_bit_reader(importer->bs);
    if (!state->info.bits ||
        syncframe_assembly_init(&state->assembly, EAC3_MAX_SYNCFRAME_LENGTH) < 0)
        return eac3_refuse(importer, state, -2);
    importer->info = state;
    importer->status = IMPORT_STATUS_OK;
    int result = eac3_read_access_unit(importer, state);
    if (result < 0)
        return eac3_refuse(importer, state, result);
    // An input without a single syncframe is no E-AC-3 stream.
    if (state->au_syncframes == 0)
        return eac3_refuse(importer, state, -3);
    isom_audio_summary_t *summary = eac3_create_summary(state);
    if (!summary)
        return eac3_refuse(importer, state, -1);
    // A stream of a single access unit has already reached status 2 here with that unit still
    // waiting, and the status must survive.
    if (importer->status != IMPORT_STATUS_END)
        importer->status = IMPORT_STATUS_OK;
    state->au_number = 0;
    // A failing append has freed the summary itself, so only the state remains to be freed.
    if (importer_append_summary(importer, summary) < 0)
        return eac3_refuse(importer, state, -2);
    return 0;
}

// 1 when the summary's 'dec3' record holds other bytes than these.
bool eac3_record_differs(isom_summary_t *summary, const uint8_t *dec3, uint32_t size)
{
    // The first matching record decides. Without one the answer is true, and the caller announces
    // a change.
    for (velmor_entry_t *entry = summary->codec_specific->head; entry; entry = entry->next) {
        isom_codec_specific_t *record = (isom_codec_specific_t *)entry->data;
        if (record && record->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3 &&
            record->format == VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED)
            return record->size != size || memcmp(record->data.unstructured, dec3, size) != 0;
    }
    return true;
}

int eac3_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **p_sample)
{
    if (!importer || !importer->info)
        return -1;
    if (track_number != 1)
        return -4;
    eac3_importer_t *state = (eac3_importer_t *)importer->info;
    isom_audio_summary_t *summary = (isom_audio_summary_t *)importer_summary_at(importer, 1);
    // An error met while reading ahead surfaces here, one call later, after the unit before it was
    // delivered.
    if (!summary || importer->status == IMPORT_STATUS_ERROR)
        return -1;
    // Status 2 is set when the last unit is read, before it is handed out; only a length of 0
    // shows that it has gone.
    if (importer->status == IMPORT_STATUS_END && state->assembly.au_length == 0)
        return IMPORT_STATUS_END;
    // The change found by the previous read-ahead concerns the unit delivered now, so the summary
    // is updated before its sample is made.
    if (importer->status == IMPORT_STATUS_CHANGED) {
        if (state->pending_dec3) {
            syncframe_replace_record_bytes(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_EAC3,
                                           state->pending_dec3, state->pending_dec3_size);
            state->pending_dec3 = nullptr;
        }
        eac3_update_summary_fields(summary, state);
    }
    uint32_t length = state->assembly.au_length;
    velmor_sample_t *sample = importer_new_access_unit(length);
    if (!sample)
        return -2;
    *p_sample = sample;
    memcpy(sample->data, syncframe_assembly_unit(&state->assembly), length);
    // Unit 2 is stamped 2 * 1536 = 3072. The cast makes the product 64 bits wide; in 32 bits it
    // would wrap once au_number reaches 2796203.
    importer_stamp_audio_access_unit(sample, length,
                                     (uint64_t)EAC3_SAMPLES_PER_FRAME * state->au_number, 1);
    state->au_number++;
    // Taken before the read-ahead changes it: the return value speaks of the unit just delivered,
    // importer->status of the one to come.
    int current_status = importer->status;
    if (current_status == IMPORT_STATUS_END) {
        // The last unit is returned with 0; the emptied length makes the next call answer 2 and
        // lets eac3_last_sample_delta give a duration.
        state->assembly.au_length = 0;
        return 0;
    }
    uint32_t delivered_syncframes = state->au_syncframes;
    if (eac3_read_access_unit(importer, state) < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return current_status;
    }
    // Reached after a last unit delivered under status 1: the read found only the end and has set
    // status 2.
    if (state->au_syncframes == 0)
        return current_status;
    uint32_t size = 0;
    // Describes the unit read ahead, while the summary still describes the one delivered. More
    // syncframes count as a change even with equal bytes, because max_au_length must grow, for
    // instance from 8192 to 12288 for 2 and 3 syncframes.
    uint8_t *dec3 = eac3_build_dec3_box(&state->info.config, &size);
    if (!dec3) {
        importer->status = IMPORT_STATUS_ERROR;
    } else if (state->au_syncframes > delivered_syncframes ||
               eac3_record_differs(summary, dec3, size)) {
        // The status 2 of a last access unit gives way; its delivery under status 1 reads on
        // and finds the end again.
        free(state->pending_dec3);
        state->pending_dec3 = dec3;
        state->pending_dec3_size = size;
        importer->status = IMPORT_STATUS_CHANGED;
    } else {
        free(dec3);
        // Ends a status 1 that belonged to the delivered unit, but leaves status 2 in place.
        if (importer->status != IMPORT_STATUS_END)
            importer->status = IMPORT_STATUS_OK;
    }
    return current_status;
}

uint32_t eac3_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    if (!importer || !importer->info || track_number != 1 ||
        importer->status != IMPORT_STATUS_END)
        return 0;
    eac3_importer_t *state = (eac3_importer_t *)importer->info;
    // While the last unit is still waiting there is no final duration to report.
    if (state->assembly.au_length)
        return 0;
    // A block has 256 samples, so a last unit of 3 blocks lasts 768 instead of 1536.
    return (uint32_t)state->info.number_of_audio_blocks * 256;
}

void eac3_release(importer_t *importer)
{
    if (!importer)
        return;
    eac3_free_state((eac3_importer_t *)importer->info);
    importer->info = nullptr;
}

} // namespace

const importer_ops_t eac3_importer_ops = {"Enhanced AC-3",
                                          offsetof(importer_t, log_level),
                                          1,
                                          eac3_probe,
                                          eac3_next_access_unit,
                                          eac3_last_sample_delta,
                                          eac3_release,
                                          nullptr};
