// The "adts" importer: AAC LC frames with ADTS headers, each raw data block one access unit of
// 1024 samples under an 'mp4a' summary with its AudioSpecificConfig.
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/mp4a.h"
#include "container/codecs/summary.h"
#include "container/importer/elementary.h"

namespace {

// Splits an ADTS stream into access units, one for each raw data block, and describes it by an
// audio summary built from the frame header. The probe reads and checks the first header and
// leaves the stream at the first block, where the access-unit call expects it. That call reads one
// block, steps through the frame's remaining blocks and then reads the following header ahead of
// time. The outcome of that read is kept in importer->status, so an end, an error or a channel
// change found there takes effect on the next call.
int adts_probe(importer_t *importer);
int adts_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample);
uint32_t adts_last_sample_delta(importer_t *importer, uint32_t track_number);

} // namespace

// No level test: its messages would print even while the registry probes (it writes none).
const importer_ops_t adts_importer_ops = {
    "adts",                 0, 1, adts_probe, adts_next_access_unit, adts_last_sample_delta,
    importer_release_state, nullptr,
};

namespace {

enum : uint32_t { ADTS_HEADER_SIZE = 7, ADTS_SAMPLES_PER_FRAME = 1024 };

struct adts_fixed_header_t {
    uint16_t syncword;
    uint8_t ID;
    uint8_t layer;
    uint8_t protection_absent;
    uint8_t profile_ObjectType;
    uint8_t sampling_frequency_index;
    uint8_t channel_configuration;
};

struct adts_variable_header_t {
    uint16_t frame_length;
    // Coded as the count minus one: 0 is a frame with one block, 3 a frame with four, hence the
    // four sizes below.
    uint8_t number_of_raw_data_blocks_in_frame;
    uint16_t raw_data_block_size[4];
};

struct adts_importer_t {
    // Block that the next call delivers, counted from 0 within the current frame.
    uint32_t raw_data_block_idx;
    // Taken from the first frame and replaced only when the channel configuration changes; later
    // headers are compared with it.
    adts_fixed_header_t header;
    adts_variable_header_t variable;
    uint32_t samples_in_frame;
    // Counts blocks, not frames, over the whole stream, since each block gets its own timestamp.
    uint32_t au_number;
};

const uint32_t adts_frequency_table[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                           24000, 22050, 16000, 12000, 11025, 8000};

// Unpacks the bit fields without judging them. The bytes FF F1 50 80 give syncword 0xFFF, ID 0,
// layer 0, protection_absent 1, profile 1, frequency index 4 (44100 Hz) and channel configuration
// 2, whose three bits straddle b[2] and b[3].
void parse_fixed_header(const uint8_t *b, adts_fixed_header_t *h)
{
    h->syncword = (uint16_t)(b[0] << 4 | b[1] >> 4);
    h->ID = (b[1] >> 3) & 1;
    h->layer = (b[1] >> 1) & 3;
    h->protection_absent = b[1] & 1;
    h->profile_ObjectType = b[2] >> 6;
    h->sampling_frequency_index = (b[2] >> 2) & 0xF;
    h->channel_configuration = (uint8_t)((b[2] & 1) << 2 | b[3] >> 6);
}

// The frame's raw data block sizes; the stream then stands at the first block. 0, -3 or -1.
int adts_parse_raw_blocks(velmor_bs_t *bs, const uint8_t *b, uint8_t protection_absent,
                          adts_variable_header_t *v)
{
    // The 13 bits lie across three bytes, so the largest length is 8191. It counts the whole
    // frame, header included.
    v->frame_length = (uint16_t)((b[3] & 3) << 11 | b[4] << 3 | b[5] >> 5);
    v->number_of_raw_data_blocks_in_frame = b[6] & 3;
    uint16_t length = v->frame_length;
    uint8_t n = v->number_of_raw_data_blocks_in_frame;
    // The frame must be longer than its 7 header bytes, or 9 with the CRC, or the subtractions for
    // a single block would leave nothing or wrap around.
    if (length <= (protection_absent ? 7 : 9))
        return -3;
    if (n == 0) {
        if (protection_absent) {
            v->raw_data_block_size[0] = (uint16_t)(length - 7);
            return 0;
        }
        v->raw_data_block_size[0] = (uint16_t)(length - 9);
        // Read only to move the stream past it to the first block.
        uint8_t crc[2];
        return importer_read_payload(bs, 2, crc) < 0 ? -3 : 0;
    }
    // Several raw data blocks are taken only with the CRC-protected block positions.
    if (protection_absent)
        return -1;
    uint16_t position[5];
    for (int i = 0; i < n; i++) {
        uint8_t p[2];
        if (importer_read_payload(bs, 2, p) < 0)
            return -3;
        position[i] = (uint16_t)(p[0] << 8 | p[1]);
    }
    uint8_t crc[2];
    if (importer_read_payload(bs, 2, crc) < 0)
        return -3;
    position[n] = length;
    // Positions are taken as offsets from the frame's start, so block 0 loses the 7 header bytes,
    // 2 bytes per position and the 2-byte CRC. With n = 1, position[0] = 211 and length 500, the
    // sizes are 211 - 2 - 9 = 200 and 500 - 211 = 289, then 198 and 287 once each block's own CRC
    // is taken off.
    v->raw_data_block_size[0] = (uint16_t)(position[0] - 2 * n - 9);
    for (int i = 1; i <= n; i++)
        v->raw_data_block_size[i] = (uint16_t)(position[i] - position[i - 1]);
    // Each raw data block is followed by its CRC.
    for (int i = 0; i <= n; i++)
        v->raw_data_block_size[i] = (uint16_t)(v->raw_data_block_size[i] - 2);
    return 0;
}

// The header checks in their order, then the frame's block sizes. 0 or the refusal's code.
int check_header(velmor_bs_t *bs, const uint8_t *b, adts_fixed_header_t *h,
                 adts_variable_header_t *v)
{
    parse_fixed_header(b, h);
    if (h->syncword != 0xFFF || h->layer != 0)
        return -3;
    if (h->profile_ObjectType != 1)
        return -5;
    // Keeps the index within the 12 entries of adts_frequency_table, which adts_create_summary
    // reads without a check of its own.
    if (h->sampling_frequency_index > 11)
        return -3;
    if (h->channel_configuration == 0)
        return -5;
    return adts_parse_raw_blocks(bs, b, h->protection_absent, v);
}

isom_summary_t *adts_create_summary(const adts_fixed_header_t *h)
{
    importer_audio_fields_t fields{};
    fields.codec_type = VELMOR_CODEC_TYPE_ISO_MP4A;
    fields.max_au_length = 8191;
    // The header codes the object type minus one, so profile 1, the only one check_header accepts,
    // becomes 2.
    fields.audio_object_type = h->profile_ObjectType + 1u;
    fields.frequency = adts_frequency_table[h->sampling_frequency_index];
    // Configurations 1 to 6 equal their channel count, but 7 stands for eight channels.
    fields.channels = h->channel_configuration == 7 ? 8u : h->channel_configuration;
    fields.sample_size = 16;
    fields.samples_per_frame = ADTS_SAMPLES_PER_FRAME;
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return nullptr;
    if (importer_add_audio_specific_config(summary, nullptr, 0) < 0) {
        velmor_free_summary(summary);
        return nullptr;
    }
    return summary;
}

int adts_probe(importer_t *importer)
{
    // Zeroed memory starts both the block index and the access-unit count at 0.
    auto *adts = (adts_importer_t *)calloc(1, sizeof(adts_importer_t));
    if (!adts)
        return -2;
    velmor_bs_t *bs = importer->bs;
    uint8_t b[ADTS_HEADER_SIZE];
    if (!bs || importer_read_payload(bs, ADTS_HEADER_SIZE, b) < 0)
        return importer_refuse(importer, adts, -3);
    int result = check_header(bs, b, &adts->header, &adts->variable);
    if (result < 0)
        return importer_refuse(importer, adts, result);
    isom_summary_t *summary = adts_create_summary(&adts->header);
    if (!summary)
        return importer_refuse(importer, adts, -1);
    if (importer_append_summary(importer, summary) < 0)
        return importer_refuse(importer, adts, -2);
    adts->samples_in_frame = ((isom_audio_summary_t *)summary)->samples_per_frame;
    importer->info = adts;
    importer->status = IMPORT_STATUS_OK;
    return 0;
}

// Reads the next frame's header once the current frame is used up, and records in the status
// what the next call will meet.
void read_next_header(importer_t *importer, adts_importer_t *adts)
{
    velmor_bs_t *bs = importer->bs;
    if (bs->eob || bs->error) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    uint8_t b[ADTS_HEADER_SIZE];
    int64_t got = velmor_bs_read_into(bs, ADTS_HEADER_SIZE, b);
    // No byte at all is a regular end of stream; a header cut short is an error.
    if (got == 0) {
        importer->status = IMPORT_STATUS_END;
        return;
    }
    if (got != ADTS_HEADER_SIZE) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    adts_fixed_header_t header;
    // The sizes overwrite those of the previous frame, so this may run only after its last block
    // has been delivered.
    if (check_header(bs, b, &header, &adts->variable) < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    const adts_fixed_header_t &kept = adts->header;
    if (header.profile_ObjectType != kept.profile_ObjectType || header.ID != kept.ID ||
        header.sampling_frequency_index != kept.sampling_frequency_index) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    // Only the new header is stored here. The summary still describes the access unit about to be
    // returned, and is replaced when the next call sees this status.
    if (header.channel_configuration != kept.channel_configuration) {
        adts->header = header;
        importer->status = IMPORT_STATUS_CHANGED;
        return;
    }
    importer->status = IMPORT_STATUS_OK;
}

int adts_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample)
{
    int gate = importer_au_gate(importer, track_number, 1);
    if (gate != 0)
        return gate;
    auto *adts = (adts_importer_t *)importer->info;
    velmor_bs_t *bs = importer->bs;
    // The status needs no reset here: on success the code below sets it anew, either for the next
    // block or from the next header.
    if (importer->status == IMPORT_STATUS_CHANGED) {
        isom_summary_t *summary = adts_create_summary(&adts->header);
        if (!summary || importer_replace_first_summary(importer, summary) < 0)
            return -1;
        adts->samples_in_frame = ((isom_audio_summary_t *)summary)->samples_per_frame;
    }
    uint32_t size = adts->variable.raw_data_block_size[adts->raw_data_block_idx];
    velmor_sample_t *au = importer_new_access_unit(size);
    if (!au)
        return -2;
    *sample = au;
    // The sample is already at the caller's pointer, and stays there when this read fails.
    if (importer_read_payload(bs, size, au->data) < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return -3;
    }
    // The product is formed in 64 bits, as 1024 samples per unit would overflow 32 bits after
    // 4194304 units. Unit 3 is stamped 3072.
    importer_stamp_audio_access_unit(au, size, (uint64_t)adts->samples_in_frame * adts->au_number,
                                     1);
    adts->au_number++;
    uint8_t blocks = adts->variable.number_of_raw_data_blocks_in_frame;
    if (!adts->header.protection_absent && blocks) {
        uint8_t crc[2];
        if (importer_read_payload(bs, 2, crc) < 0)
            importer->status = IMPORT_STATUS_ERROR;
    }
    // The access unit itself is complete, so the call still succeeds and the error is left for the
    // next one.
    if (importer->status == IMPORT_STATUS_ERROR)
        return 0;
    // With a coded count of 2, indices 0 and 1 advance and index 2 falls through to the next
    // header, which makes three access units.
    if (adts->raw_data_block_idx < blocks) {
        adts->raw_data_block_idx++;
        importer->status = IMPORT_STATUS_OK;
        return 0;
    }
    adts->raw_data_block_idx = 0;
    read_next_header(importer, adts);
    return 0;
}

// Gives a full frame's duration, but only once the end has been reached; before that, or for
// another track, the result is 0.
uint32_t adts_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    auto *adts = importer ? (adts_importer_t *)importer->info : nullptr;
    if (!adts || track_number != 1 || importer->status != IMPORT_STATUS_END)
        return 0;
    return adts->samples_in_frame;
}

} // namespace
