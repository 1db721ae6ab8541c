// The "MPEG-4 ALS" importer: a raw ALS stream opening with its ALSSpecificConfig, described by
// an 'mp4a' summary of object type 36 whose configuration carries no random-access-unit sizes,
// and delivered one random access unit per access unit (the whole stream when it has none).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/mp4a.h"
#include "container/codecs/summary.h"
#include "container/common/logger.h"
#include "container/importer/elementary.h"

namespace {

// Parses the configuration at the head of an ALS stream, keeps a copy of it for the summary and
// then hands out the coded audio. The parser consumes the configuration field by field, so the
// stream stands at the audio data when the summary is made. With random access, each later call
// reads one unit, its size coming from a table in the configuration or from a prefix before the
// unit. Without it, the probe buffers the rest of the stream and the first call delivers that as a
// single access unit.
int als_probe(importer_t *importer);
int als_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample);
uint32_t als_last_sample_delta(importer_t *importer, uint32_t track_number);
void als_release(importer_t *importer);

} // namespace

const importer_ops_t als_importer_ops = {
    "MPEG-4 ALS", offsetof(importer_t, log_level), 1, als_probe, als_next_access_unit,
    als_last_sample_delta, als_release, nullptr,
};

namespace {

enum : uint32_t {
    ALS_FIXED_CONFIG_SIZE = 22,
    ALS_CONFIG_START = 1024,
    READ_STEP = 1 << 20, // sizes taken from the stream are read in steps of this many bytes
};

struct als_importer_t {
    // Bytes of config filled so far, as opposed to alloc; the next field is written at this
    // offset.
    uint32_t config_length;
    uint32_t samp_freq;
    uint32_t samples;
    uint32_t channels; // coded: channels - 1
    uint16_t frame_length; // coded: samples per frame - 1
    uint8_t resolution;
    uint8_t random_access;
    uint8_t ra_flag;
    uint32_t access_unit_size; // random_access 0: the whole stream
    // 0 selects delivery as a single access unit.
    uint32_t number_of_ra_units;
    uint32_t *ra_unit_size; // ra_flag 2 only; owned
    uint8_t *config;        // owned
    uint64_t alloc;         // capacity of config
    uint32_t samples_in_frame;
    uint32_t au_number;
};

// Accepts a state at any stage of parsing: both buffers start out null, and free ignores null.
void free_state(als_importer_t *als)
{
    if (!als)
        return;
    free(als->ra_unit_size);
    free(als->config);
    free(als);
}

void als_release(importer_t *importer)
{
    if (!importer)
        return;
    free_state((als_importer_t *)importer->info);
    // Cleared so that a second release finds nothing to free.
    importer->info = nullptr;
}

// For use before the state is stored in importer->info: it frees the state itself and passes the
// code through, so the probe can return in one statement.
int refuse(importer_t *importer, als_importer_t *als, int code)
{
    free_state(als);
    importer->info = nullptr;
    return code;
}

uint32_t be32_at(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Copies the next n bytes of the stream behind the configuration. The buffer grows (doubling
// from 1024 bytes) only with the bytes that arrive, so a damaged size field allocates no more
// than the stream holds. 0; -2 (memory); -3 (the stream ended or failed first).
int als_append_config(als_importer_t *als, velmor_bs_t *bs, uint32_t n)
{
    uint32_t left = n;
    while (left) {
        uint32_t step = left < READ_STEP ? left : (uint32_t)READ_STEP;
        // Summed in 64 bits so that the check below sees a total that config_length could not
        // hold.
        uint64_t needed = (uint64_t)als->config_length + step;
        if (needed > UINT32_MAX)
            return -3;
        if (needed > als->alloc) {
            uint64_t capacity = als->alloc ? als->alloc : (uint64_t)ALS_CONFIG_START;
            // For example, a first request of 1500 bytes ends at a capacity of 2048.
            while (capacity < needed)
                capacity *= 2;
            auto *grown = (uint8_t *)realloc(als->config, (size_t)capacity);
            if (!grown)
                return -2;
            // Stored at once, since realloc has given up the old block. After a failed realloc the
            // old pointer is still in place for free_state.
            als->config = grown;
            als->alloc = capacity;
        }
        if (importer_read_payload(bs, step, als->config + als->config_length) < 0)
            return -3;
        als->config_length += step;
        left -= step;
    }
    return 0;
}

// Reads the table of unit sizes, growing it with the values that arrive. 0, -2 or -3.
int read_unit_size_table(als_importer_t *als, velmor_bs_t *bs)
{
    uint32_t capacity = 0;
    for (uint32_t i = 0; i < als->number_of_ra_units; i++) {
        if (i == capacity) {
            // For 3000 units the capacity goes 1024, 2048, 3000; the cap keeps the last step from
            // going past the table.
            uint32_t wanted = capacity ? capacity * 2 : 1024;
            if (wanted > als->number_of_ra_units)
                wanted = als->number_of_ra_units;
            auto *grown = (uint32_t *)realloc(als->ra_unit_size, (size_t)wanted * 4);
            if (!grown)
                return -2;
            als->ra_unit_size = grown;
            capacity = wanted;
        }
        uint8_t value[4];
        if (importer_read_payload(bs, 4, value) < 0)
            return -3;
        als->ra_unit_size[i] = be32_at(value);
    }
    return 0;
}

int als_parse_specific_config(velmor_bs_t *bs, als_importer_t *als)
{
    uint8_t head[ALS_FIXED_CONFIG_SIZE];
    // Peeking leaves these bytes in the stream, so they can be copied into the configuration once
    // the checks have passed.
    for (uint32_t i = 0; i < ALS_FIXED_CONFIG_SIZE; i++)
        head[i] = velmor_bs_peek_u8(bs, i);
    if (memcmp(head, "ALS\0", 4) != 0 || velmor_bs_is_end(bs, ALS_FIXED_CONFIG_SIZE - 1))
        return -3;
    als->samp_freq = be32_at(head + 4);
    als->samples = be32_at(head + 8);
    // Both the unit count and the last sample's duration are computed from samples, so this value
    // is refused rather than used as a count.
    if (als->samples == 0xFFFFFFFF)
        return -5;
    als->channels = (uint32_t)(head[12] << 8 | head[13]);
    als->resolution = (head[14] >> 2) & 7;
    // Leaves 0 to 3, which als_create_summary turns into 8, 16, 24 or 32 bits.
    if (als->resolution > 3)
        return -1;
    als->frame_length = (uint16_t)(head[15] << 8 | head[16]);
    als->random_access = head[17];
    als->ra_flag = head[18] >> 6;
    // Unit sizes come from the table for value 2 and from prefixes for the other accepted values;
    // 0 is refused even when the stream has no random access.
    if (als->ra_flag == 0)
        return -5;
    bool joint_stereo = head[20] & 0x08, mc_coding = head[20] & 0x04;
    bool chan_config = head[20] & 0x02, chan_sort = head[20] & 0x01;
    bool crc_enabled = head[21] & 0x80, aux_data_enabled = head[21] & 0x01;
    // A coded value of 0 is one channel, which leaves nothing to join or sort. For chan_sort below
    // it also means at least two channels.
    if (als->channels == 0 && (joint_stereo || mc_coding || chan_sort))
        return -3;

    // From here on the calls must follow the order of the fields in the stream, as each one
    // consumes what it copies.
    int result = als_append_config(als, bs, ALS_FIXED_CONFIG_SIZE);
    if (result == 0 && chan_config)
        result = als_append_config(als, bs, 2);
    if (result == 0 && chan_sort) {
        // Each channel position takes just enough bits to number all channels, and the total is
        // rounded up to bytes. Six channels need 3 bits each, 18 bits in all, so 3 bytes.
        uint32_t count = als->channels + 1, bits = 0;
        while (bits < 32 && (1ull << bits) < count)
            bits++;
        result = als_append_config(als, bs, (uint32_t)(((uint64_t)bits * count + 7) / 8));
    }
    if (result == 0)
        result = als_append_config(als, bs, 8);
    if (result < 0)
        return result;
    // Both sizes are the last 8 bytes copied, so they must be read before the next append moves
    // config_length.
    uint32_t header_size = be32_at(als->config + als->config_length - 8);
    uint32_t trailer_size = be32_at(als->config + als->config_length - 4);
    // All ones means that no header bytes follow. A size of 0 passes through the append without
    // reading.
    if (header_size != 0xFFFFFFFF)
        result = als_append_config(als, bs, header_size);
    if (result == 0 && trailer_size != 0xFFFFFFFF)
        result = als_append_config(als, bs, trailer_size);
    if (result == 0 && crc_enabled)
        result = als_append_config(als, bs, 4);
    if (result < 0)
        return result;

    // Both divisions round up. With 100000 samples, 4096 per frame and random_access 10, there are
    // 25 frames and so 3 units. When random_access is 0 the count stays 0.
    if (als->random_access) {
        uint32_t per_frame = (uint32_t)als->frame_length + 1;
        uint32_t frames = (als->samples + als->frame_length) / per_frame;
        als->number_of_ra_units = (frames + als->random_access - 1) / als->random_access;
    }
    if (als->ra_flag == 2 && als->random_access) {
        // The sizes stay out of the configuration: each unit becomes an access unit of its own.
        result = read_unit_size_table(als, bs);
        if (result < 0)
            return result;
    }
    // The auxiliary data lies behind the unit size table, so the table has to be consumed first
    // even though it is not copied.
    if (aux_data_enabled) {
        result = als_append_config(als, bs, 4);
        if (result < 0)
            return result;
        uint32_t aux_size = be32_at(als->config + als->config_length - 4);
        if (aux_size != 0 && aux_size != 0xFFFFFFFF) {
            result = als_append_config(als, bs, aux_size);
            if (result < 0)
                return result;
        }
    }
    // Only the copy for the summary changes; als->ra_flag keeps the parsed value, by which
    // als_next_access_unit still picks the table or the prefix.
    als->config[18] &= 0x3F; // no ra_flag: units come without a size prefix
    return 0;
}

isom_summary_t *als_create_summary(velmor_bs_t *bs, als_importer_t *als)
{
    importer_audio_fields_t fields{};
    fields.codec_type = VELMOR_CODEC_TYPE_ISO_MP4A;
    fields.audio_object_type = MP4A_AUDIO_OBJECT_TYPE_ALS;
    fields.frequency = als->samp_freq;
    fields.channels = als->channels + 1;
    fields.sample_size = 8u * (als->resolution + 1u);
    if (als->random_access) {
        fields.samples_per_frame = ((uint32_t)als->frame_length + 1) * als->random_access;
        // The size of the unit's samples as plain PCM: 40960 samples of 16-bit stereo give 2 *
        // 40960 * 2 = 163840 bytes.
        fields.max_au_length = fields.sample_size / 8 * fields.samples_per_frame * fields.channels;
    } else {
        // Pulls the rest of the stream into the buffer until a read brings nothing more. The bytes
        // stay unconsumed there for als_next_access_unit to copy.
        for (;;) {
            int32_t got = velmor_bs_read_append(bs, READ_STEP);
            if (got < 0)
                return nullptr;
            if (got == 0)
                break;
        }
        uint64_t rest = velmor_bs_remaining(bs);
        // The access unit's size is held in 32 bits.
        if (rest > UINT32_MAX)
            return nullptr;
        als->access_unit_size = (uint32_t)rest;
        fields.max_au_length = als->access_unit_size;
    }
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return nullptr;
    if (importer_add_audio_specific_config(summary, als->config, als->config_length) < 0) {
        velmor_free_summary(summary);
        return nullptr;
    }
    return summary;
}

int als_probe(importer_t *importer)
{
    auto *als = (als_importer_t *)calloc(1, sizeof(als_importer_t));
    if (!als)
        return -2;
    velmor_bs_t *bs = importer->bs;
    if (!bs)
        return refuse(importer, als, -3);
    int result = als_parse_specific_config(bs, als);
    if (result < 0)
        return refuse(importer, als, result);
    isom_summary_t *summary = als_create_summary(bs, als);
    if (!summary)
        return refuse(importer, als, -1);
    als->samples_in_frame = ((isom_audio_summary_t *)summary)->samples_per_frame;
    if (importer_append_summary(importer, summary) < 0)
        return refuse(importer, als, -2);
    importer->info = als;
    importer->status = IMPORT_STATUS_OK;
    return 0;
}

// A unit of `size` bytes; the sample grows with the bytes that arrive, so a damaged size
// allocates no more than the stream holds. 0, -2 or -3 (the sample left at the pointer).
int read_unit(velmor_bs_t *bs, uint32_t size, velmor_sample_t **sample)
{
    uint32_t first = size < READ_STEP ? size : (uint32_t)READ_STEP;
    velmor_sample_t *au = importer_new_access_unit(first);
    if (!au)
        return -2;
    *sample = au;
    if (importer_read_payload(bs, first, au->data) < 0)
        return -3;
    for (uint32_t done = first; done < size;) {
        // A unit of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB, and each step is allocated only
        // after the one before has arrived.
        uint32_t step = size - done < READ_STEP ? size - done : (uint32_t)READ_STEP;
        auto *grown = (uint8_t *)realloc(au->data, (size_t)done + step);
        if (!grown)
            return -2;
        au->data = grown;
        // Set before the read, so that a failure leaves the length at the bytes that were filled.
        au->length = done;
        if (importer_read_payload(bs, step, au->data + done) < 0)
            return -3;
        done += step;
    }
    au->length = size;
    return 0;
}

int als_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample)
{
    // A status of -1 does not stop this importer: it reads on.
    int gate = importer_au_gate(importer, track_number, 0);
    if (gate != 0)
        return gate;
    if (!importer_summary_at(importer, 1))
        return -1;
    auto *als = (als_importer_t *)importer->info;
    velmor_bs_t *bs = importer->bs;
    if (als->number_of_ra_units == 0) {
        velmor_sample_t *au = importer_new_access_unit(als->access_unit_size);
        if (!au)
            return -2;
        *sample = au;
        // An empty rest is still delivered as an empty access unit, without touching the buffer
        // pointer.
        if (als->access_unit_size)
            memcpy(au->data, bs->buffer.data + bs->buffer.pos, als->access_unit_size);
        importer_stamp_audio_access_unit(au, als->access_unit_size, 0, 0);
        // The copy does not advance the stream, so this status is what marks the unit as
        // delivered.
        importer->status = IMPORT_STATUS_END;
        return 0;
    }
    uint32_t size = 0;
    int result = 0;
    if (als->ra_flag == 2) {
        // The index stays within the table because the end status is set together with the last
        // unit.
        size = als->ra_unit_size[als->au_number];
    } else {
        uint8_t prefix[4];
        result = importer_read_payload(bs, 4, prefix) < 0 ? -3 : 0;
        size = be32_at(prefix);
    }
    if (result == 0)
        result = read_unit(bs, size, sample);
    // Running out of memory leaves the status as it was, while a failed read is logged and
    // recorded as an error.
    if (result == -2)
        return -2;
    if (result < 0) {
        velmor_log_message(importer, VELMOR_LOG_WARNING, "failed to read an access unit.\n");
        importer->status = IMPORT_STATUS_ERROR;
        return -3;
    }
    importer_stamp_audio_access_unit(*sample, size,
                                     (uint64_t)als->samples_in_frame * als->au_number, 0);
    als->au_number++;
    if (als->au_number >= als->number_of_ra_units)
        importer->status = IMPORT_STATUS_END;
    return 0;
}

uint32_t als_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    auto *als = importer ? (als_importer_t *)importer->info : nullptr;
    if (!als || track_number != 1 || importer->status != IMPORT_STATUS_END)
        return 0;
    if (als->number_of_ra_units == 0)
        return als->samples;
    // The last unit holds what the full ones leave over: 100000 samples in 3 units of 40960 leave
    // 100000 - 2 * 40960 = 18080.
    return als->samples - (als->number_of_ra_units - 1) * als->samples_in_frame;
}

} // namespace
