// Shared pieces of the elementary-stream importers.
#include "container/importer/elementary.h"

#include <cstdlib>
#include <cstring>

#include "container/codecs/mp4a.h"
#include "container/codecs/mp4sys.h"
#include "container/codecs/summary.h"

// One free is all the state gets, so a state that owns further memory needs its own refusal, as
// eac3_refuse does.
int importer_refuse(importer_t *importer, void *state, int code)
{
    free(state);
    importer->info = nullptr;
    return code;
}

// Without stop_on_error a status of -1 passes as 0. Status 2 stops at once, so an importer that
// reads ahead and may still hold its last unit under that status, as the E-AC-3 one does, cannot
// use this gate.
int importer_au_gate(importer_t *importer, uint32_t track_number, int stop_on_error)
{
    if (!importer || !importer->info)
        return -1;
    if (track_number != 1)
        return -4;
    if (stop_on_error && importer->status == IMPORT_STATUS_ERROR)
        return -1;
    if (importer->status == IMPORT_STATUS_END)
        return IMPORT_STATUS_END;
    return 0;
}

isom_summary_t *importer_summary_at(importer_t *importer, uint32_t n)
{
    if (!importer || !importer->summaries)
        return nullptr;
    velmor_entry_t *entry = velmor_list_at(importer->summaries, n);
    return entry ? (isom_summary_t *)entry->data : nullptr;
}

// Takes over the summary in either case; the caller must not free it after a failure.
int importer_append_summary(importer_t *importer, isom_summary_t *summary)
{
    int result = velmor_list_append(importer->summaries, summary);
    if (result < 0)
        velmor_free_summary(summary);
    return result;
}

int importer_replace_first_summary(importer_t *importer, isom_summary_t *summary)
{
    velmor_entry_t *entry = importer->summaries ? velmor_list_at(importer->summaries, 1) : nullptr;
    if (!entry || !entry->data) {
        velmor_free_summary(summary);
        return -1;
    }
    // Only the entry's data is exchanged, so the summary keeps its place in the list. Pointers to
    // the old summary are invalid from here on.
    velmor_free_summary((isom_summary_t *)entry->data);
    entry->data = summary;
    return 0;
}

// Copies the fields as they are; a caller that zero-fills the structure first may leave out what
// it does not know yet. The result belongs to the caller until it is appended to a list.
isom_audio_summary_t *importer_new_audio_summary(const importer_audio_fields_t *fields)
{
    isom_audio_summary_t *summary =
        (isom_audio_summary_t *)velmor_new_summary(VELMOR_SUMMARY_TYPE_AUDIO);
    if (!summary)
        return nullptr;
    summary->codec_type = fields->codec_type;
    summary->max_au_length = fields->max_au_length;
    summary->audio_object_type = fields->audio_object_type;
    summary->frequency = fields->frequency;
    summary->channels = fields->channels;
    summary->sample_size = fields->sample_size;
    summary->samples_per_frame = fields->samples_per_frame;
    summary->sbr_mode = MP4A_SBR_NONE;
    summary->bytes_per_frame = fields->bytes_per_frame;
    return summary;
}

void *importer_add_structured_record(isom_summary_t *summary, uint32_t type)
{
    isom_codec_specific_t *record =
        isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!record)
        return nullptr;
    // Storage is allocated only when the new record came without it.
    if (!record->data.structured && isom_codec_specific_alloc(record) < 0) {
        isom_codec_specific_destroy(record);
        return nullptr;
    }
    if (velmor_list_append(summary->codec_specific, record) < 0) {
        isom_codec_specific_destroy(record);
        return nullptr;
    }
    // The storage stays part of the record, so the caller fills it but must not free it.
    return record->data.structured;
}

int importer_add_record_bytes(isom_summary_t *summary, uint32_t type, const uint8_t *bytes,
                              uint32_t size)
{
    isom_codec_specific_t *record =
        isom_codec_specific_create(type, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
    if (!record)
        return -2;
    // malloc(0) may return null, which would look like a lack of memory; an empty record therefore
    // gets one byte, while its size stays 0.
    record->data.unstructured = (uint8_t *)malloc(size ? size : 1);
    if (!record->data.unstructured) {
        isom_codec_specific_destroy(record);
        return -2;
    }
    // With size 0 the source may be null, which memcpy does not allow.
    if (size)
        memcpy(record->data.unstructured, bytes, size);
    record->size = size;
    if (velmor_list_append(summary->codec_specific, record) < 0) {
        isom_codec_specific_destroy(record);
        return -2;
    }
    return 0;
}

int importer_take_record_box(isom_summary_t *summary, uint32_t type, uint8_t *box, uint32_t size)
{
    // The record gets its own copy, so the box can be freed whatever the result. Any failure
    // becomes -1, also a lack of memory.
    int result = box ? importer_add_record_bytes(summary, type, box, size) : -1;
    free(box);
    if (result < 0) {
        velmor_free_summary(summary);
        return -1;
    }
    return 0;
}

int importer_add_mp4sys_config(isom_summary_t *summary, uint32_t object_type_indication,
                               const uint8_t *dsi, uint32_t dsi_length)
{
    isom_codec_specific_t *record = isom_codec_specific_create(
        VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!record)
        return -2;
    if (!record->data.structured && isom_codec_specific_alloc(record) < 0) {
        isom_codec_specific_destroy(record);
        return -2;
    }
    mp4sys_decoder_params_t *params = (mp4sys_decoder_params_t *)record->data.structured;
    params->objectTypeIndication = object_type_indication;
    params->streamType = MP4SYS_STREAM_TYPE_AUDIO;
    if (dsi_length) {
        int result = mp4sys_set_decoder_specific_info(params, dsi, dsi_length);
        // Only -2 keeps its meaning; other failures become -1. The record is appended last, so a
        // failure leaves the summary's list as it was.
        if (result < 0) {
            isom_codec_specific_destroy(record);
            return result == -2 ? -2 : -1;
        }
    }
    if (velmor_list_append(summary->codec_specific, record) < 0) {
        isom_codec_specific_destroy(record);
        return -2;
    }
    return 0;
}

// Object type, frequency and channels are read from the summary, so they must be set before the
// call. The built bytes are only needed until the record has its copy.
int importer_add_audio_specific_config(isom_audio_summary_t *summary, const uint8_t *als,
                                       uint32_t als_length)
{
    uint32_t length = 0;
    uint8_t *asc = build_decoder_specific_info(summary->audio_object_type, summary->frequency,
                                               summary->channels, MP4A_SBR_NONE, als, als_length,
                                               &length);
    if (!asc)
        return -1;
    int result = importer_add_mp4sys_config(summary, MP4SYS_OBJECT_TYPE_AUDIO_ISO_14496_3, asc,
                                            length);
    free(asc);
    return result < 0 ? -1 : 0;
}

velmor_sample_t *importer_new_access_unit(uint32_t size)
{
    return velmor_new_sample(size);
}

int importer_read_payload(velmor_bs_t *bs, uint32_t size, uint8_t *destination)
{
    // Comes before the size check, so even a read of 0 bytes fails once the stream has ended.
    if (bs->eob || bs->error)
        return -1;
    if (size == 0)
        return 0;
    int64_t copied = velmor_bs_read_into(bs, size, destination);
    // A short read is a failure, though part of the destination may have been written.
    return copied == (int64_t)size ? 0 : -1;
}

// Audio is presented in the order it is decoded, hence equal times, and each unit is marked as a
// sync sample.
void importer_stamp_audio_access_unit(velmor_sample_t *sample, uint32_t length, uint64_t dts,
                                      uint32_t pre_roll_distance)
{
    sample->length = length;
    sample->dts = dts;
    sample->cts = dts;
    sample->prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
    sample->prop.pre_roll.distance = pre_roll_distance;
}
