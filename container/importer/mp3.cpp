// The "MPEG-1/2BC Audio Legacy" importer: MPEG-1 and MPEG-2 audio frames of Layers I to III,
// each one access unit, behind any ID3v2 tags; a leading Xing, Info or VBRI frame is dropped,
// an ID3v1 or APE tag ends the stream, and Layer III frames get a pre-roll distance from the
// bit reservoir.
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "container/importer/elementary.h"

namespace {

// Splits a stream of audio frames into access units, working one header ahead. The probe skips
// leading tags, reads the first frame header and builds the summary from it. Each delivery then
// reads the remainder of the frame whose header is held, stamps it by the running frame count, and
// reads the header after it; what that header shows becomes the status the next call acts on.
// Stream position, held header and status therefore belong together, and moving the stream between
// calls would break them.
int mpa_probe(importer_t *importer);
int mpa_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample);
uint32_t mpa_last_sample_delta(importer_t *importer, uint32_t track_number);

} // namespace

// No level test: its messages would print even while the registry probes (it writes none).
const importer_ops_t mpa_importer_ops = {
    "MPEG-1/2BC Audio Legacy", 0, 1, mpa_probe, mpa_next_access_unit, mpa_last_sample_delta,
    importer_release_state,    nullptr,
};

namespace {

// The layer constants are the raw header codes, which run backwards. MPA_MAX_FRAME_SIZE is ample
// for the tables: their largest frame, Layer II at 384 kbit/s and 32000 Hz, takes 384 * 144000 /
// 32000 + 1 = 1729 bytes.
enum : uint32_t {
    MPA_MAX_FRAME_SIZE = 4608,
    MPA_LAYER_I = 3,
    MPA_LAYER_II = 2,
    MPA_LAYER_III = 1,
    MPA_SINGLE_CHANNEL = 3,
    MPA_HISTORY = 32,
};

struct mpa_header_t {
    uint16_t syncword;
    uint8_t ID;
    uint8_t layer;
    uint8_t protection_bit;
    uint8_t bitrate_index;
    uint8_t sampling_frequency;
    uint8_t padding_bit;
    uint8_t mode;
    uint8_t emphasis;
};

struct mpa_importer_t {
    mpa_header_t header;
    uint8_t raw_header[4];
    uint32_t samples_in_frame;
    uint32_t au_number;
    uint16_t main_data_size[MPA_HISTORY]; // newest first
    // Frames counted back by the last frame that used the reservoir; it extends the pre-roll of
    // the next such frame.
    uint16_t prev_preroll_count;
};

const uint32_t frequency_table[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};

// kbit/s by ID, layer (Layer III, II, I) and bitrate_index; 0 marks free format and 15.
const uint16_t bitrate_table[2][3][16] = {
    {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    },
    {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    },
};

uint32_t side_info_length(const mpa_header_t *h)
{
    bool mono = h->mode == MPA_SINGLE_CHANNEL;
    if (h->ID)
        return mono ? 17 : 32;
    return mono ? 9 : 17;
}

uint32_t samples_per_frame(const mpa_header_t *h)
{
    if (h->layer == MPA_LAYER_I)
        return 384;
    if (h->layer == MPA_LAYER_II || h->ID)
        return 1152;
    return 576;
}

// Fills all fields before judging them. FF FB 90 64 gives ID 1, layer 1 (Layer III),
// protection_bit 1, bitrate_index 9 (128 kbit/s), sampling_frequency 0 (44100 Hz) and mode 1. The
// refusals keep the later table lookups in range: layer 0 would index row -1, and
// sampling_frequency 3 would pass the end of its row.
int mpa_parse_header(const uint8_t *b, mpa_header_t *h)
{
    uint32_t v = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    h->syncword = (uint16_t)(v >> 20);
    h->ID = (v >> 19) & 1;
    h->layer = (v >> 17) & 3;
    h->protection_bit = (v >> 16) & 1;
    h->bitrate_index = (v >> 12) & 0xF;
    h->sampling_frequency = (v >> 10) & 3;
    h->padding_bit = (v >> 9) & 1;
    h->mode = (v >> 6) & 3;
    h->emphasis = v & 3;
    if (h->syncword != 0xFFF)
        return -3;
    if (h->layer == 0)
        return -1;
    if (h->bitrate_index == 0)
        return -5;
    if (h->bitrate_index == 15)
        return -3;
    if (h->sampling_frequency == 3 || h->emphasis == 2)
        return -1;
    return 0;
}

isom_summary_t *mpa_create_summary(const mpa_header_t *h)
{
    importer_audio_fields_t fields{};
    fields.codec_type = VELMOR_CODEC_TYPE_ISO_MP4A;
    fields.max_au_length = MPA_MAX_FRAME_SIZE;
    fields.audio_object_type = 35u - h->layer;
    fields.frequency = frequency_table[h->ID][h->sampling_frequency];
    fields.channels = h->mode == MPA_SINGLE_CHANNEL ? 1 : 2;
    fields.sample_size = 16;
    fields.samples_per_frame = samples_per_frame(h);
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return nullptr;
    if (importer_add_mp4sys_config(summary, h->ID ? 0x6B : 0x69, nullptr, 0) < 0) {
        velmor_free_summary(summary);
        return nullptr;
    }
    return summary;
}

int mpa_probe(importer_t *importer)
{
    auto *mpa = (mpa_importer_t *)calloc(1, sizeof(mpa_importer_t));
    if (!mpa)
        return -2;
    velmor_bs_t *bs = importer->bs;
    if (!bs)
        return importer_refuse(importer, mpa, -3);
    // Several tags may follow one another. The tag size is stored as four bytes of seven bits and
    // leaves out the ten header bytes already passed: 00 00 02 01 means 2 * 128 + 1 = 257 bytes to
    // skip.
    while (!bs->eob && !bs->error && velmor_bs_peek_be24(bs, 0) == 0x494433) { // "ID3"
        velmor_bs_seek(bs, 6, 1);
        uint32_t size = 0;
        for (int i = 0; i < 4; i++)
            size = size << 7 | velmor_bs_read_u8(bs);
        velmor_bs_seek(bs, size, 1);
    }
    uint8_t b[4];
    if (importer_read_payload(bs, 4, b) < 0)
        return importer_refuse(importer, mpa, -3);
    int result = mpa_parse_header(b, &mpa->header);
    if (result < 0)
        return importer_refuse(importer, mpa, result);
    isom_summary_t *summary = mpa_create_summary(&mpa->header);
    if (!summary)
        return importer_refuse(importer, mpa, -1);
    if (importer_append_summary(importer, summary) < 0)
        return importer_refuse(importer, mpa, -2);
    memcpy(mpa->raw_header, b, 4);
    mpa->samples_in_frame = ((isom_audio_summary_t *)summary)->samples_per_frame;
    importer->info = mpa;
    importer->status = IMPORT_STATUS_OK;
    return 0;
}

// Bytes of the frame the header describes; negative for a bit rate that gives none.
int frame_size(const mpa_header_t *h)
{
    uint32_t bitrate = bitrate_table[h->ID][h->layer - 1][h->bitrate_index];
    if (h->bitrate_index == 15)
        return -3;
    if (bitrate == 0)
        return -5;
    uint32_t frequency = frequency_table[h->ID][h->sampling_frequency];
    uint32_t size;
    if (h->layer == MPA_LAYER_I) {
        size = (bitrate * 12000 / frequency + h->padding_bit) * 4;
    } else {
        // Layer III with ID 0 has 576 samples instead of 1152, hence half the bytes; doubling the
        // divisor does that. At 128 kbit/s and 44100 Hz with ID 1 the result is 128 * 144000 /
        // 44100 = 417 bytes before padding.
        uint32_t f = h->layer == MPA_LAYER_III && h->ID == 0 ? 2 * frequency : frequency;
        size = bitrate * 144000 / f + h->padding_bit;
    }
    return size <= 4 ? -3 : (int)size;
}

bool is_vbr_header_frame(const uint8_t *frame, uint32_t size, const mpa_header_t *h)
{
    // The Xing or Info tag follows the side information, at byte 36 for an ID 1 stereo frame
    // without CRC and at 21 for mono; VBRI is looked for at byte 36 whatever the mode. The size is
    // tested before the bytes are compared.
    uint32_t at = 4 + (h->protection_bit ? 0 : 2) + side_info_length(h);
    if (at + 4 <= size && (!memcmp(frame + at, "Xing", 4) || !memcmp(frame + at, "Info", 4)))
        return true;
    return 36 + 4 <= size && !memcmp(frame + 36, "VBRI", 4);
}

// How far back the frame's main data begins, in frames, and the frame's own main data in the
// history.
void account_bit_reservoir(mpa_importer_t *mpa, const uint8_t *frame, uint32_t size,
                           velmor_sample_t *sample)
{
    const mpa_header_t *h = &mpa->header;
    uint32_t at = 4 + (h->protection_bit ? 0 : 2);
    uint32_t main_data_begin = h->ID ? (uint32_t)(frame[at] << 1 | frame[at + 1] >> 7) : frame[at];
    if (main_data_begin) {
        uint32_t sum = 0;
        uint16_t count = 0;
        // Walks back until the earlier main data covers the distance: for 500 bytes and a history
        // of 300 and 350, that takes two frames. A zero entry marks the end of what has been
        // recorded.
        for (uint32_t i = 0; i < MPA_HISTORY && sum < main_data_begin; i++) {
            if (mpa->main_data_size[i] == 0)
                break;
            sum += mpa->main_data_size[i];
            count++;
        }
        sample->prop.pre_roll.distance += mpa->prev_preroll_count;
        mpa->prev_preroll_count = count;
    }
    memmove(mpa->main_data_size + 1, mpa->main_data_size,
            sizeof(mpa->main_data_size) - sizeof(mpa->main_data_size[0]));
    // Main data is what remains after header, CRC and side information: 417 - 4 - 32 = 381 for a
    // stereo ID 1 frame without CRC.
    mpa->main_data_size[0] =
        (uint16_t)(size - (h->protection_bit ? 4 : 6) - side_info_length(h));
}

// Reads the next frame's header and records in the status what the next call will meet.
void read_next_header(importer_t *importer, mpa_importer_t *mpa)
{
    velmor_bs_t *bs = importer->bs;
    if (bs->eob || bs->error) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    uint8_t b[4];
    int64_t got = velmor_bs_read_into(bs, 4, b);
    if (got == 0) {
        importer->status = IMPORT_STATUS_END;
        return;
    }
    if (got >= 2 && ((b[0] == 'T' && b[1] == 'A') || (b[0] == 'A' && b[1] == 'P'))) {
        importer->status = IMPORT_STATUS_END; // an ID3v1 or APE tag
        return;
    }
    // A single trailing zero byte counts as the end; any other remainder of one to three bytes
    // that starts no tag is an error.
    if (got == 1 && b[0] == 0) {
        importer->status = IMPORT_STATUS_END;
        return;
    }
    if (got != 4) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    mpa_header_t header;
    // Layer and sampling frequency must stay those of the held header, because the timestamps
    // count samples at one rate. Bit rate, padding and mode may differ from frame to frame.
    if (mpa_parse_header(b, &header) < 0 || header.layer != mpa->header.layer ||
        header.sampling_frequency != mpa->header.sampling_frequency) {
        importer->status = IMPORT_STATUS_ERROR;
        return;
    }
    memcpy(mpa->raw_header, b, 4);
    bool was_mono = mpa->header.mode == MPA_SINGLE_CHANNEL;
    bool is_mono = header.mode == MPA_SINGLE_CHANNEL;
    importer->status = was_mono != is_mono ? IMPORT_STATUS_CHANGED : IMPORT_STATUS_OK;
    mpa->header = header;
}

int next_frame(importer_t *importer, velmor_sample_t **sample, bool may_drop)
{
    auto *mpa = (mpa_importer_t *)importer->info;
    int size = frame_size(&mpa->header);
    if (size < 0)
        return size;
    if (importer->status == IMPORT_STATUS_ERROR)
        return -1;
    if (importer->status == IMPORT_STATUS_END)
        return IMPORT_STATUS_END;
    // The changed header is already held, so the summary is rebuilt before its frame is read. The
    // status needs no reset here; reading the next header sets it anew.
    if (importer->status == IMPORT_STATUS_CHANGED) {
        isom_summary_t *summary = mpa_create_summary(&mpa->header);
        if (!summary || importer_replace_first_summary(importer, summary) < 0)
            return -1;
        mpa->samples_in_frame = ((isom_audio_summary_t *)summary)->samples_per_frame;
    }
    velmor_sample_t *au = *sample;
    if (!au) {
        au = importer_new_access_unit(MPA_MAX_FRAME_SIZE);
        if (!au)
            return -2;
        *sample = au;
    }
    // A sample handed back for refilling holds MPA_MAX_FRAME_SIZE bytes, so no frame size
    // of the tables overruns it.
    memcpy(au->data, mpa->raw_header, 4);
    if (importer_read_payload(importer->bs, (uint32_t)size - 4, au->data + 4) < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return -3;
    }
    importer_stamp_audio_access_unit(au, (uint32_t)size,
                                     (uint64_t)mpa->samples_in_frame * mpa->au_number,
                                     mpa->header.layer == MPA_LAYER_III ? 1 : 0);
    mpa->au_number++;
    // A VBR header frame carries no audio, so the count returns to 0 and the next frame is read
    // into the same sample with time 0. may_drop is false there, which limits dropping to one
    // frame. If no frame follows, the VBR frame itself stays in the sample.
    if (may_drop && mpa->au_number == 1 && is_vbr_header_frame(au->data, (uint32_t)size, &mpa->header)) {
        mpa->au_number = 0;
        read_next_header(importer, mpa);
        if (importer->status == IMPORT_STATUS_OK || importer->status == IMPORT_STATUS_CHANGED)
            return next_frame(importer, sample, false);
        return 0;
    }
    // Has to precede the next header read, which overwrites the held header that the reservoir
    // figures depend on.
    if (mpa->header.layer == MPA_LAYER_III)
        account_bit_reservoir(mpa, au->data, (uint32_t)size, au);
    read_next_header(importer, mpa);
    return 0;
}

int mpa_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample)
{
    if (!importer || !importer->info)
        return -1;
    if (track_number != 1)
        return -4;
    return next_frame(importer, sample, true);
}

// Known only once the end has been reached; before that, and for any track but 1, it gives 0.
uint32_t mpa_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    auto *mpa = importer ? (mpa_importer_t *)importer->info : nullptr;
    if (!mpa || track_number != 1 || importer->status != IMPORT_STATUS_END)
        return 0;
    return mpa->samples_in_frame;
}

} // namespace
