// The "AC-3" importer: every syncframe is an access unit of 1536 samples; the stream is
// described by an 'ac-3' summary with its 'dac3' record, updated in place when a later
// syncframe's configuration differs.
#include <cstdlib>
#include <cstring>

#include "container/codecs/a52.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "container/importer/elementary.h"
#include "container/importer/syncframes.h"

namespace {

constexpr uint32_t AC3_MAX_SYNCFRAME_LENGTH = 3840;
constexpr uint32_t AC3_SAMPLES_PER_FRAME = 1536;

// Syncframe bytes by frmsizecod / 2 and fscod (48, 44.1 and 32 kHz).
const uint16_t ac3_frame_sizes[19][3] = {
    {128, 138, 192},    {160, 174, 240},    {192, 208, 288},    {224, 242, 336},
    {256, 278, 384},    {320, 348, 480},    {384, 416, 576},    {448, 486, 672},
    {512, 556, 768},    {640, 696, 960},    {768, 834, 1152},   {896, 974, 1344},
    {1024, 1114, 1536}, {1280, 1392, 1920}, {1536, 1670, 2304}, {1792, 1950, 2688},
    {2048, 2228, 3072}, {2304, 2506, 3456}, {2560, 2786, 3840}};

const uint8_t ac3_channels_of_acmod[8] = {2, 1, 2, 3, 3, 4, 4, 5};

struct ac3_importer_t {
    ac3_parse_state_t info; // the header of the syncframe the next call delivers
    uint64_t next_position; // where that syncframe begins
    uint8_t *pending_dac3;  // the configuration that syncframe brings, when it changed
    uint32_t pending_dac3_size;
    uint32_t au_number;
    uint8_t frame[AC3_MAX_SYNCFRAME_LENGTH]; // that syncframe's bytes
};

uint32_t ac3_frame_size(const ac3_specific_params_t *params)
{
    // At 44.1 kHz an odd frmsizecod adds one 16-bit word.
    uint32_t size = ac3_frame_sizes[(params->frmsizecod >> 1) % 19][params->fscod % 3];
    return params->fscod == 1 && (params->frmsizecod & 1) ? size + 2 : size;
}

uint32_t ac3_channel_count(const ac3_specific_params_t *params)
{
    return ac3_channels_of_acmod[params->acmod & 7] + params->lfeon;
}

void ac3_free_state(ac3_importer_t *state)
{
    if (!state)
        return;
    free(state->info.bits);
    free(state->pending_dac3);
    free(state);
}

// The syncframe at the next position: its bytes in the frame buffer, its header parsed. 0; -3
// without a syncword or for a header the parser refuses; -1 when the stream fails.
int ac3_read_header(importer_t *importer, ac3_importer_t *state)
{
    if (syncframe_load_window(importer->bs, state->next_position, state->frame,
                              AC3_MAX_SYNCFRAME_LENGTH) < 0)
        return -1;
    if (state->frame[0] != 0x0B || state->frame[1] != 0x77)
        return -3;
    return ac3_parse_syncframe_header(&state->info);
}

isom_audio_summary_t *ac3_create_summary(const ac3_importer_t *state)
{
    const ac3_specific_params_t *params = &state->info.params;
    importer_audio_fields_t fields = {};
    fields.codec_type = VELMOR_CODEC_TYPE_ISO_AC_3;
    fields.max_au_length = AC3_MAX_SYNCFRAME_LENGTH;
    fields.frequency = ac3_get_sample_rate(params);
    fields.channels = ac3_channel_count(params);
    fields.sample_size = 16;
    fields.samples_per_frame = AC3_SAMPLES_PER_FRAME;
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return nullptr;
    uint32_t size = 0;
    uint8_t *dac3 = ac3_build_dac3_box(params, &size);
    if (importer_take_record_box(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3, dac3, size) < 0)
        return nullptr;
    return summary;
}

int ac3_probe(importer_t *importer)
{
    ac3_importer_t *state = (ac3_importer_t *)calloc(1, sizeof(ac3_importer_t));
    if (!state)
        return -2;
    state->info.bits = syncframe_bit_reader(importer->bs);
    if (!state->info.bits) {
        ac3_free_state(state);
        return -2;
    }
    int result = ac3_read_header(importer, state);
    if (result < 0) {
        ac3_free_state(state);
        return result;
    }
    isom_audio_summary_t *summary = ac3_create_summary(state);
    if (!summary) {
        ac3_free_state(state);
        return -1;
    }
    if (importer_append_summary(importer, summary) < 0) {
        ac3_free_state(state);
        return -2;
    }
    importer->info = state;
    importer->status = IMPORT_STATUS_OK;
    return 0;
}

// Reads ahead to the syncframe behind the one just delivered and sets the status by what it
// finds: the end, a configuration of its own (kept pending), or nothing readable.
void ac3_read_ahead(importer_t *importer, ac3_importer_t *state)
{
    velmor_bs_t *bs = importer->bs;
    ac3_specific_params_t previous = state->info.params;
    if (syncframe_load_window(bs, state->next_position, state->frame,
                              AC3_MAX_SYNCFRAME_LENGTH) < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    if (syncframe_stream_ended(bs, 1)) {
        importer->status = IMPORT_STATUS_END;
        return;
    }
    if (state->frame[0] != 0x0B || state->frame[1] != 0x77 ||
        ac3_parse_syncframe_header(&state->info) < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    const ac3_specific_params_t *next = &state->info.params;
    if (next->fscod == previous.fscod && next->bsid == previous.bsid &&
        next->bsmod == previous.bsmod && next->acmod == previous.acmod &&
        next->lfeon == previous.lfeon && (next->frmsizecod >> 1) == (previous.frmsizecod >> 1)) {
        importer->status = IMPORT_STATUS_OK;
        return;
    }
    free(state->pending_dac3);
    state->pending_dac3 = ac3_build_dac3_box(next, &state->pending_dac3_size);
    importer->status = state->pending_dac3 ? IMPORT_STATUS_CHANGED : IMPORT_STATUS_ERROR;
}

int ac3_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **p_sample)
{
    int gate = importer_au_gate(importer, track_number, 1);
    if (gate)
        return gate;
    ac3_importer_t *state = (ac3_importer_t *)importer->info;
    isom_audio_summary_t *summary = (isom_audio_summary_t *)importer_summary_at(importer, 1);
    if (!summary)
        return -1;
    uint32_t size = ac3_frame_size(&state->info.params);
    int current_status = importer->status;
    if (current_status == IMPORT_STATUS_CHANGED) {
        if (state->pending_dac3) {
            syncframe_replace_record_bytes(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3,
                                           state->pending_dac3, state->pending_dac3_size);
            state->pending_dac3 = nullptr;
        }
        summary->frequency = ac3_get_sample_rate(&state->info.params);
        summary->channels = ac3_channel_count(&state->info.params);
    }
    velmor_sample_t *sample = importer_new_access_unit(size);
    if (!sample)
        return -2;
    *p_sample = sample;
    memcpy(sample->data, state->frame, size);
    importer_stamp_audio_access_unit(sample, size,
                                     (uint64_t)AC3_SAMPLES_PER_FRAME * state->au_number, 1);
    state->au_number++;
    state->next_position += size;
    ac3_read_ahead(importer, state);
    return current_status;
}

uint32_t ac3_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    if (!importer || !importer->info || track_number != 1 ||
        importer->status != IMPORT_STATUS_END)
        return 0;
    return AC3_SAMPLES_PER_FRAME;
}

void ac3_release(importer_t *importer)
{
    if (!importer)
        return;
    ac3_free_state((ac3_importer_t *)importer->info);
    importer->info = nullptr;
}

} // namespace

// Prints its messages while the registry probes too (no level test).
const importer_ops_t ac3_importer_ops = {
    "AC-3", 0, 1, ac3_probe, ac3_next_access_unit, ac3_last_sample_delta, ac3_release, nullptr};
