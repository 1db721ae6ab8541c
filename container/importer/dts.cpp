// The "DTS Coherent Acoustics" importer: each core substream with the extension substreams
// that belong to it is one access unit; the stream is described by a DTS summary whose 'ddts'
// record is derived once, from the first access unit.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_specific.h"
#include "container/codecs/dts.h"
#include "container/codecs/summary.h"
#include "container/common/logger.h"
#include "container/importer/elementary.h"
#include "container/importer/syncframes.h"

namespace {

constexpr uint32_t DTS_WINDOW_SIZE = 32768;
constexpr uint32_t DTS_MAX_AU_LENGTH = 0x24000;
// The access-unit buffers start at this size and grow with the units: most probes refuse
// at the first bytes.
constexpr uint32_t DTS_ASSEMBLY_START = 4096;
constexpr uint32_t DTS_SUBSTREAM_CORE = 1;
constexpr uint32_t DTS_SUBSTREAM_EXTENSION = 2;

struct dts_importer_t {
    dts_info_t info;
    uint64_t next_position; // of the substream after the last one parsed
    uint8_t *frame;         // the stream's bytes from the substream being examined on
    uint32_t frame_capacity;
    syncframe_assembly_t assembly;
    uint32_t au_number;
};

// The summary's frequency and timescale: the rate family of the sampling frequency.
uint32_t dts_base_rate(uint32_t frequency)
{
    switch (frequency) {
    case 8000: case 16000: case 32000: case 64000: case 128000:
        return 32000;
    case 12000: case 24000: case 48000: case 96000: case 192000: case 384000:
        return 48000;
    // 11025 Hz, which core and LBR headers can code, belongs to the 44.1 kHz family as well.
    case 11025: case 22050: case 44100: case 88200: case 176400: case 352800:
        return 44100;
    default:
        return 0;
    }
}

void dts_free_state(dts_importer_t *state)
{
    if (!state)
        return;
    syncframe_assembly_free(&state->assembly);
    free(state->frame);
    free(state->info.bits);
    dts_specific_params_t *param = &state->info.ddts_param;
    if (param->reserved_box) {
        free(param->reserved_box->data);
        free(param->reserved_box);
    }
    free(state);
}

// Copies `size` bytes of the stream from the examined substream on into the frame buffer,
// widening it for an extension substream larger than the window. The count copied, or -1.
int64_t dts_load_frame(velmor_bs_t *bs, dts_importer_t *state, uint32_t size)
{
    if (size > state->frame_capacity) {
        uint8_t *frame = (uint8_t *)realloc(state->frame, size);
        if (!frame)
            return -1;
        state->frame = frame;
        state->frame_capacity = size;
    }
    return syncframe_load_window(bs, state->next_position, state->frame, size);
}

// Assembles the next complete access unit, substream by substream. 0 (the status 2 once the
// stream has ended), or a negative code.
int dts_read_access_unit(importer_t *importer, dts_importer_t *state)
{
    velmor_bs_t *bs = importer->bs;
    dts_info_t *info = &state->info;
    for (;;) {
        state->next_position += info->frame_size;
        if (dts_load_frame(bs, state, DTS_WINDOW_SIZE) < 0) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to read data from the stream.\n");
            return -1;
        }
        if (syncframe_stream_ended(bs, 10)) {
            importer->status = IMPORT_STATUS_END;
            info->frame_size = 0; // a further call stays at the end
            if (state->assembly.pending_length == 0) {
                state->assembly.au_length = 0;
                if (velmor_bs_remaining(bs)) {
                    velmor_log_message(importer, VELMOR_LOG_WARNING,
                                       "the stream is truncated at the end.\n");
                    return -3;
                }
                return 0;
            }
            dts_update_specific_record(info);
            syncframe_assembly_complete(&state->assembly);
            return bs->error ? -1 : 0;
        }
        uint32_t previous_type = info->substream_type;
        uint8_t previous_index = info->exss_index;
        info->substream_type = (uint32_t)dts_detect_substream_type(info);
        bool complete = false;
        if (info->substream_type == DTS_SUBSTREAM_CORE) {
            complete = state->assembly.pending_length != 0;
        } else if (info->substream_type == DTS_SUBSTREAM_EXTENSION) {
            uint8_t index = 0;
            int result = dts_get_extension_index(info, &index);
            if (result < 0) {
                velmor_log_message(importer, VELMOR_LOG_ERROR,
                                   "failed to get the index of an extension substream.\n");
                return result;
            }
            // A new round of extension substreams without a core begins another access unit.
            complete = previous_type == DTS_SUBSTREAM_EXTENSION && index <= previous_index;
        } else {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "unknown substream type is detected.\n");
            return -1;
        }
        if (complete)
            dts_update_specific_record(info); // from the first access unit only
        info->frame_size = 0;
        int result = info->substream_type == DTS_SUBSTREAM_CORE ? dts_parse_core_substream(info)
                                                               : dts_parse_extension_substream(info);
        if (result < 0) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to parse a frame.\n");
            return result;
        }
        if (complete) {
            syncframe_assembly_complete(&state->assembly);
            info->exss_count = info->substream_type == DTS_SUBSTREAM_EXTENSION ? 1 : 0;
        }
        if (info->frame_size > DTS_WINDOW_SIZE &&
            dts_load_frame(bs, state, info->frame_size) < 0) {
            velmor_log_message(importer, VELMOR_LOG_ERROR, "failed to read data from the stream.\n");
            return -1;
        }
        if (syncframe_assembly_append(&state->assembly, state->frame, info->frame_size) < 0)
            return -2;
        if (complete)
            return bs->error ? -1 : 0;
    }
}

isom_audio_summary_t *dts_create_summary(dts_importer_t *state)
{
    dts_info_t *info = &state->info;
    const dts_specific_params_t *param = &info->ddts_param;
    importer_audio_fields_t fields = {};
    fields.codec_type = dts_get_codec_type(param);
    fields.max_au_length = DTS_MAX_AU_LENGTH;
    fields.frequency = dts_base_rate(param->DTSSamplingFrequency);
    fields.samples_per_frame =
        (uint32_t)((uint64_t)info->frame_duration * fields.frequency / param->DTSSamplingFrequency);
    fields.sample_size = param->pcmSampleDepth;
    fields.channels = dts_max_channel_count(info);
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return nullptr;
    uint32_t size = 0;
    uint8_t *ddts = dts_export_ddts(param, &size);
    if (importer_take_record_box(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS, ddts, size) < 0)
        return nullptr;
    return summary;
}

int dts_refuse(importer_t *importer, dts_importer_t *state, int code)
{
    dts_free_state(state);
    importer->info = nullptr;
    return code;
}

int dts_probe(importer_t *importer)
{
    dts_importer_t *state = (dts_importer_t *)calloc(1, sizeof(dts_importer_t));
    if (!state)
        return -2;
    state->info.bits = syncframe_bit_reader(importer->bs);
    state->frame = (uint8_t *)malloc(DTS_WINDOW_SIZE);
    state->frame_capacity = DTS_WINDOW_SIZE;
    if (!state->info.bits || !state->frame ||
        syncframe_assembly_init(&state->assembly, DTS_ASSEMBLY_START) < 0)
        return dts_refuse(importer, state, -2);
    // A fresh stream: the first extension-substream slot has one presentation of one asset.
    state->info.exss[0].num_presentations = 1;
    state->info.exss[0].num_assets = 1;
    importer->info = state;
    importer->status = IMPORT_STATUS_OK;
    int result = dts_read_access_unit(importer, state);
    if (result < 0)
        return dts_refuse(importer, state, result);
    // No substream at all, or a sampling frequency that gives no timescale: nothing to import.
    uint32_t frequency = state->info.ddts_param.DTSSamplingFrequency;
    if (state->assembly.au_length == 0 || frequency == 0 || dts_base_rate(frequency) == 0)
        return dts_refuse(importer, state, -3);
    isom_audio_summary_t *summary = dts_create_summary(state);
    if (!summary)
        return dts_refuse(importer, state, -1);
    if (importer->status != IMPORT_STATUS_END)
        importer->status = IMPORT_STATUS_OK;
    state->au_number = 0;
    if (importer_append_summary(importer, summary) < 0)
        return dts_refuse(importer, state, -2);
    return 0;
}

int dts_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **p_sample)
{
    if (!importer || !importer->info)
        return -1;
    if (track_number != 1)
        return -4;
    dts_importer_t *state = (dts_importer_t *)importer->info;
    isom_audio_summary_t *summary = (isom_audio_summary_t *)importer_summary_at(importer, 1);
    if (!summary || importer->status == IMPORT_STATUS_ERROR)
        return -1;
    if (importer->status == IMPORT_STATUS_END && state->assembly.au_length == 0)
        return IMPORT_STATUS_END;
    uint32_t length = state->assembly.au_length;
    velmor_sample_t *sample = importer_new_access_unit(length);
    if (!sample)
        return -2;
    *p_sample = sample;
    memcpy(sample->data, syncframe_assembly_unit(&state->assembly), length);
    uint32_t pre_roll = (state->info.flags & DTS_EXT_SUBSTREAM_LBR) ? 1 : 0;
    importer_stamp_audio_access_unit(
        sample, length, (uint64_t)summary->samples_per_frame * state->au_number, pre_roll);
    state->au_number++;
    if (importer->status == IMPORT_STATUS_END) {
        state->assembly.au_length = 0;
        return 0;
    }
    if (dts_read_access_unit(importer, state) < 0)
        importer->status = IMPORT_STATUS_ERROR;
    return 0;
}

uint32_t dts_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    if (!importer || !importer->info || track_number != 1 ||
        importer->status != IMPORT_STATUS_END)
        return 0;
    dts_importer_t *state = (dts_importer_t *)importer->info;
    isom_audio_summary_t *summary = (isom_audio_summary_t *)importer_summary_at(importer, 1);
    uint32_t frequency = state->info.ddts_param.DTSSamplingFrequency;
    if (state->assembly.au_length || !summary || frequency == 0)
        return 0;
    return (uint32_t)((uint64_t)state->info.frame_duration * summary->frequency / frequency);
}

void dts_release(importer_t *importer)
{
    if (!importer)
        return;
    dts_free_state((dts_importer_t *)importer->info);
    importer->info = nullptr;
}

} // namespace

const importer_ops_t dts_importer_ops = {"DTS Coherent Acoustics",
                                         offsetof(importer_t, log_level),
                                         1,
                                         dts_probe,
                                         dts_next_access_unit,
                                         dts_last_sample_delta,
                                         dts_release,
                                         nullptr};
