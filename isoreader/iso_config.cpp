// Decoder configuration: the first decoder, and per sample description the codec id, extradata
// and parameters a reopened decoder takes.
#include "isoreader/iso_config.h"

#include "container/codecs/a52.h"
#include "container/codecs/alac.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/dts.h"
#include "container/codecs/mp4sys.h"
#include "container/codecs/summary.h"
#include "container/common/utils.h"
#include "isoreader/iso_codec_ids.h"
#include "reader/decode.h"
#include "reader/decoder_reserve.h"
#include "reader/picture_pool.h"

#include <cstdlib>
#include <cstring>

// Opens the first decoder, and later fills the queued_* fields of the config with what a decoder
// for another sample description needs. iso_prepare_config is the entry to that second path: it
// gets the codec id and record kind of an entry, fetches the record, converts it if its form
// differs, and passes it to helpers. Those store extradata through iso_set_extradata or write
// channels, sample rate and bit depth directly. queued_index is written at the end of each
// successful path, so a failed call leaves it as it was. iso_cleanup_config releases the entries,
// buffers and decoder context.
int iso_find_and_open_decoder(iso_decoder_config_t *config, const AVCodecParameters *par,
                              int thread_count, int refcounted_frames)
{
    enum AVCodecID codec_id = par->codec_id;
    // An id already given by the stream parameters is kept. Otherwise the entries are tried in
    // order until one maps to a codec; if none does, pick_decoder is called with AV_CODEC_ID_NONE.
    for (uint32_t i = 0; codec_id == AV_CODEC_ID_NONE && config->entries && i < config->entry_count; i++)
        codec_id = codec_id_for_sample_type(config->entries[i].summary);
    const AVCodec *codec = pick_decoder(codec_id, config->preferred_decoders);
    if (!codec)
        return -1;
    return open_decoder_context(&config->ctx, par, codec, thread_count, refcounted_frames);
}

// Replaces the queued extradata with a private copy of the data. The old buffer is freed first, so
// the data must not point into it. Null data or a size of zero or less just clears the queue and
// counts as success.
int iso_set_extradata(iso_decoder_config_t *config, const uint8_t *data, int32_t size)
{
    av_freep(&config->queued_extradata);
    config->queued_extradata_size = 0;
    if (!data || size <= 0)
        return 0;
    // The size is widened before the padding is added, so a size near INT32_MAX does not overflow
    // a signed int. libavcodec requires this zeroed padding because its bitstream readers may read
    // past the end; queued_extradata_size leaves it out.
    config->queued_extradata =
        static_cast<uint8_t *>(av_mallocz((size_t)size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!config->queued_extradata) {
        // Only a failed allocation sets the error flag; the size was already reset to 0, so
        // pointer and size still agree.
        config->error = 1;
        if (config->sink.show)
            config->sink.show(&config->sink, 3,
                              "Failed to allocate memory for new extradata.\n"
                              "It is recommended you reopen the file.");
        return -1;
    }
    memcpy(config->queued_extradata, data, (size_t)size);
    config->queued_extradata_size = size;
    return 0;
}

namespace {

// The record in `form`: the summary's own, or a converted copy left in `*converted`.
isom_codec_specific_t *record_in_form(isom_codec_specific_t *record, int form,
                                      isom_codec_specific_t **converted)
{
    // A negative form means the item is not wanted, so null is no failure in itself; the caller
    // tells the two apart by checking the form again.
    if (form < 0 || !record)
        return nullptr;
    // A record already in the right form is returned as it is and still belongs to the summary.
    // The caller destroys only what was left in the converted slot.
    if ((int)record->format == form)
        return record;
    *converted = isom_codec_specific_convert(record, (uint32_t)form);
    return *converted;
}

// The whole box bytes of an unstructured record, with `skip` leading bytes dropped.
int set_box_extradata(iso_decoder_config_t *config, const isom_codec_specific_t *record, uint32_t skip)
{
    // The size is compared with skip before the subtraction, which could otherwise wrap. A
    // 100-byte record with skip 8 queues 92 bytes; one of exactly 8 bytes queues nothing and still
    // succeeds.
    if (!record->data.unstructured || record->size < skip || record->size - skip > INT32_MAX)
        return -1;
    return iso_set_extradata(config, record->data.unstructured + skip, (int32_t)(record->size - skip));
}

// The MPEG audio parser sets the context's codec id to the layer it finds in the queued packet.
int detect_mpeg_audio_layer(iso_decoder_config_t *config)
{
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_MP3);
    if (!parser)
        return -1;
    // Without an open context or a queued packet there is nothing to parse, and queued_codec_id
    // stays AV_CODEC_ID_MP3.
    if (config->ctx && config->queued_packet.data && config->queued_packet.size > 0) {
        uint8_t *out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, config->ctx, &out, &out_size, config->queued_packet.data,
                         config->queued_packet.size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
        config->queued_codec_id = config->ctx->codec_id;
    }
    av_parser_close(parser);
    return 0;
}

// Reads extradata from the parsed fields of a record instead of its box bytes. A kind not handled
// here returns 0 and changes nothing.
int take_structured_extradata(iso_decoder_config_t *config, int kind, const isom_codec_specific_t *record)
{
    if (kind == VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG) {
        // Depends on iso_prepare_config having set queued_codec_id before the records are read.
        // MP3 takes its layer from the packet and not from the decoder configuration.
        if (config->queued_codec_id == AV_CODEC_ID_MP3)
            return detect_mpeg_audio_layer(config);
        const auto *params = static_cast<const mp4sys_decoder_params_t *>(record->data.structured);
        if (!params)
            return -1;
        // An absent or empty payload is valid: the extradata is cleared and the call succeeds.
        if (!params->dsi || !params->dsi->payload || params->dsi->payload_length == 0)
            return iso_set_extradata(config, nullptr, 0);
        if (params->dsi->payload_length > INT32_MAX)
            return -1;
        // A copy of its own, so the record stays untouched whatever happens next.
        auto *dsi = static_cast<uint8_t *>(velmor_copy_block(params->dsi->payload, params->dsi->payload_length));
        if (!dsi)
            return -1;
        int result = iso_set_extradata(config, dsi, (int32_t)params->dsi->payload_length);
        free(dsi);
        return result;
    }
    if (kind == VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER) {
        const auto *glbl = static_cast<const global_header_params_t *>(record->data.structured);
        if (!glbl || !glbl->header_data || glbl->header_size > INT32_MAX)
            return -1;
        return iso_set_extradata(config, glbl->header_data, (int32_t)glbl->header_size);
    }
    return 0;
}

int take_parameters(iso_decoder_config_t *config, int kind, const isom_codec_specific_t *record)
{
    if (kind == VELMOR_CODEC_SPECIFIC_DATA_TYPE_AC3) {
        const auto *dac3 = static_cast<const ac3_specific_params_t *>(record->data.structured);
        // Both values index the tables below, which have eight and four entries, so larger ones
        // are refused first.
        if (!dac3 || dac3->acmod > 7 || dac3->fscod > 3)
            return -1;
        static const int channels_of_acmod[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        static const uint32_t rate_of_fscod[4] = {48000, 44100, 32000, 0};
        config->queued_bits_per_sample = 0;
        // For example, acmod 7 with lfeon set gives 5 + 1 = 6 channels, and fscod 1 gives 44100.
        // An fscod of 3 passes the check and queues a rate of 0.
        config->queued_channels = channels_of_acmod[dac3->acmod] + (dac3->lfeon ? 1 : 0);
        config->queued_sample_rate = rate_of_fscod[dac3->fscod];
    } else if (kind == VELMOR_CODEC_SPECIFIC_DATA_TYPE_DTS) {
        const auto *ddts = static_cast<const dts_specific_params_t *>(record->data.structured);
        if (!ddts)
            return -1;
        config->queued_bits_per_sample = ddts->pcmSampleDepth;
    }
    return 0;
}

// Fetches the record once and obtains it in up to two forms, one for extradata and one for
// parameters. Converted copies stay in the caller's array, so the early returns here need no
// cleanup.
int prepare_from_records(iso_decoder_config_t *config, const isom_summary_t *summary, int kind,
                         int extradata_form, int parameter_form, isom_codec_specific_t **converted)
{
    isom_codec_specific_t *record = iso_find_codec_specific(summary, kind, -1);
    isom_codec_specific_t *for_extradata = record_in_form(record, extradata_form, &converted[0]);
    isom_codec_specific_t *for_parameters = record_in_form(record, parameter_form, &converted[1]);
    // A form that was asked for but not obtained, through a missing record or a failed conversion,
    // is an error. Past this point each requested pointer is non-null, which the ALAC case relies
    // on.
    if ((extradata_form >= 0 && !for_extradata) || (parameter_form >= 0 && !for_parameters))
        return -1;

    if (extradata_form == VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED) {
        switch (kind) {
        // The first 8 bytes are the box header, which the decoder does not expect in its
        // extradata.
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_H264:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_HEVC:
            return set_box_extradata(config, for_extradata, 8);
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_VC1:
            // The box header and the fixed 'dvc1' fields come before the sequence headers.
            return set_box_extradata(config, for_extradata, 15);
        // ALAC needs both forms: the structured one for depth, channels and rate, the unstructured
        // one for extradata, which keeps its box header.
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC: {
            const auto *alac = static_cast<const alac_specific_params_t *>(for_parameters->data.structured);
            if (!alac)
                return -1;
            config->queued_bits_per_sample = alac->bitDepth;
            config->queued_channels = alac->numChannels;
            config->queued_sample_rate = alac->sampleRate;
            return set_box_extradata(config, for_extradata, 0);
        }
        default:
            return set_box_extradata(config, for_extradata, 0);
        }
    }
    if (extradata_form == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED)
        return take_structured_extradata(config, kind, for_extradata);
    // Reached when no extradata form was requested, as for AC-3 and DTS.
    return take_parameters(config, kind, for_parameters);
}

} // namespace

// Indexes count from 1, and 0 is treated as 1. An index past the last entry gives a null summary,
// which takes the AV_CODEC_ID_NONE path: the index is queued and the call succeeds.
int iso_prepare_config(iso_decoder_config_t *config, uint32_t index)
{
    if (index == 0)
        index = 1;
    const isom_summary_t *summary =
        config->entries && index <= config->entry_count ? config->entries[index - 1].summary : nullptr;
    enum AVCodecID codec_id = codec_id_for_sample_type(summary);
    config->flush_count = config->delay_count;
    // Must come before prepare_from_records, which reads this id for MP4 audio and may replace it
    // with the detected MPEG audio layer.
    config->queued_codec_id = codec_id;
    if (codec_id == AV_CODEC_ID_NONE) {
        config->queued_index = index;
        return 0;
    }
    // A starting value that the AC-3, DTS and ALAC handling overwrites from the record.
    config->queued_bits_per_sample = av_get_bits_per_sample(codec_id);
    int extradata_form = -1;
    int parameter_form = -1;
    int kind = iso_codec_specific_kind(summary->codec_type, &extradata_form, &parameter_form);
    // No record configures this codec, so leftover extradata is cleared. AMR has fixed values:
    // 8000 Hz mono for narrowband and 16000 Hz mono for wideband.
    if (kind < 0 && extradata_form < 0 && parameter_form < 0) {
        if (codec_id == AV_CODEC_ID_AMR_NB) {
            config->queued_sample_rate = 8000;
            config->queued_channels = 1;
        } else if (codec_id == AV_CODEC_ID_AMR_WB) {
            config->queued_sample_rate = 16000;
            config->queued_channels = 1;
        }
        iso_set_extradata(config, nullptr, 0);
        config->queued_index = index;
        return 0;
    }
    isom_codec_specific_t *converted[2] = {nullptr, nullptr};
    int result = prepare_from_records(config, summary, kind, extradata_form, parameter_form, converted);
    // The copies are released before the result is tested, so the failure path frees them too. The
    // extradata was copied by iso_set_extradata and does not depend on them.
    isom_codec_specific_destroy(converted[0]);
    isom_codec_specific_destroy(converted[1]);
    if (result < 0)
        return -1;
    config->queued_index = index;
    return 0;
}

void iso_cleanup_config(iso_decoder_config_t *config)
{
    // entry_count is not reset, so the null entries pointer is what tells later code that the
    // array is gone.
    if (config->entries) {
        for (uint32_t i = 0; i < config->entry_count; i++)
            velmor_free_summary(config->entries[i].summary);
        free(config->entries);
        config->entries = nullptr;
    }
    av_freep(&config->queued_extradata);
    av_freep(&config->input_buffer);
    config->input_buffer_size = 0;
    decoder_reserve_free(&config->reserve);
    avcodec_free_context(&config->ctx);
    picture_pool_free(&config->picture_pool);
}
