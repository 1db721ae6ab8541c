// The "AMR" importer: the AMR and AMR-WB storage format (a magic line, then speech frames with
// a one-byte header each), every speech frame one access unit of a 'samr' or 'sawb' summary.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/summary.h"
#include "container/common/logger.h"
#include "container/importer/elementary.h"

namespace {

// Recognises the AMR or AMR-WB magic line and then delivers the speech frames one by one, each
// with its header byte. The probe settles the variant, and that choice picks the rates, the sizes
// and the row of the frame size table used from then on. Each later call peeks at the header byte
// to learn the frame's size before reading it. The end of the stream is therefore noticed only by
// the call that finds no further byte.
int amr_probe(importer_t *importer);
int amr_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample);
uint32_t amr_last_sample_delta(importer_t *importer, uint32_t track_number);

} // namespace

const importer_ops_t amr_importer_ops = {
    "AMR",                  offsetof(importer_t, log_level), 1,
    amr_probe,              amr_next_access_unit,            amr_last_sample_delta,
    importer_release_state, nullptr,
};

namespace {

struct amr_importer_t {
    uint32_t wb; // 0 AMR, 1 AMR-WB
    uint32_t samples_in_frame;
    uint32_t au_number;
};

// Frame bytes with the header byte by frame type; -1 an invalid type, 0 an unknown one.
const int frame_size_table[2][16] = {
    {13, 14, 16, 18, 20, 21, 27, 32, 6, -1, -1, -1, 0, 0, 0, 1},
    {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 1, 1},
};

// The 17-byte AMR specific box as an unstructured record of no known type.
int amr_create_damr(isom_summary_t *summary, uint32_t wb)
{
    // Bit n is set for each frame type n that has a positive size in frame_size_table: 0 to 8 and
    // 15 for AMR, 0 to 9, 14 and 15 for AMR-WB. The masks and the table have to change together.
    const uint16_t mode_set = wb ? 0xC3FF : 0x81FF;
    // The first four bytes are the box size, high byte first, and must match the array's length;
    // the mode set is stored high byte first too.
    const uint8_t damr[17] = {0,    0,    0,    17,   'd', 'a', 'm', 'r',
                              0x20, 0x20, 0x20, 0x20, 0,   (uint8_t)(mode_set >> 8),
                              (uint8_t)mode_set, 1, 1};
    return importer_add_record_bytes(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN, damr,
                                     sizeof(damr));
}

int amr_probe(importer_t *importer)
{
    auto *amr = (amr_importer_t *)calloc(1, sizeof(amr_importer_t));
    if (!amr)
        return -2;
    velmor_bs_t *bs = importer->bs;
    uint8_t magic[6];
    // Six bytes cover the whole AMR line, or the AMR-WB line up to its dash, so one read serves
    // both variants.
    if (!bs || importer_read_payload(bs, 6, magic) < 0 || memcmp(magic, "#!AMR", 5) != 0)
        return importer_refuse(importer, amr, -3);
    if (magic[5] == '-') {
        uint8_t rest[3];
        if (importer_read_payload(bs, 3, rest) < 0 || memcmp(rest, "WB\n", 3) != 0)
            return importer_refuse(importer, amr, -3);
        amr->wb = 1;
    } else if (magic[5] != '\n') {
        return importer_refuse(importer, amr, -3);
    }
    importer_audio_fields_t fields{};
    fields.codec_type = amr->wb ? VELMOR_CODEC_TYPE_ISO_SAWB : VELMOR_CODEC_TYPE_ISO_SAMR;
    // The largest entry in the variant's row of frame_size_table.
    fields.max_au_length = amr->wb ? 61 : 32;
    fields.frequency = amr->wb ? 16000 : 8000;
    fields.channels = 1;
    fields.sample_size = 16;
    // Both variants come to 20 ms: 320 samples at 16000 Hz, 160 at 8000 Hz.
    fields.samples_per_frame = amr->wb ? 320 : 160;
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return importer_refuse(importer, amr, -1);
    if (amr_create_damr(summary, amr->wb) < 0) {
        // The summary has not been handed to the importer yet, so it is freed here.
        velmor_free_summary(summary);
        return importer_refuse(importer, amr, -1);
    }
    if (importer_append_summary(importer, summary) < 0)
        return importer_refuse(importer, amr, -1);
    amr->samples_in_frame = fields.samples_per_frame;
    importer->info = amr;
    importer->status = IMPORT_STATUS_OK;
    return 0;
}

int amr_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample)
{
    // A status of -1 does not stop this importer: it reads on.
    int gate = importer_au_gate(importer, track_number, 0);
    if (gate != 0)
        return gate;
    auto *amr = (amr_importer_t *)importer->info;
    velmor_bs_t *bs = importer->bs;
    // Only peeked, because the header byte belongs to the access unit and is read again with it.
    uint8_t first = velmor_bs_peek_u8(bs, 0);
    if (velmor_bs_is_end(bs, 0)) {
        importer->status = IMPORT_STATUS_END;
        return IMPORT_STATUS_END;
    }
    // The frame type is in bits 3 to 6. A header of 0x3C gives type 7, which is 32 bytes in AMR
    // and 59 in AMR-WB.
    int size = frame_size_table[amr->wb][(first >> 3) & 0xF];
    // No size means no way to find the next frame. An invalid type returns -3, an unknown one -1.
    if (size <= 0) {
        velmor_log_message(importer, VELMOR_LOG_ERROR, "an %s speech frame is detected.\n",
                           size < 0 ? "invalid" : "unknown");
        importer->status = IMPORT_STATUS_ERROR;
        return size < 0 ? -3 : -1;
    }
    velmor_sample_t *au = importer_new_access_unit((uint32_t)size);
    if (!au)
        return -2;
    *sample = au;
    if (importer_read_payload(bs, (uint32_t)size, au->data) < 0) {
        velmor_log_message(importer, VELMOR_LOG_WARNING, "the stream is truncated at the end.\n");
        // A cut-off last frame counts as the end of the stream, though this call still returns -3.
        importer->status = IMPORT_STATUS_END;
        return -3;
    }
    importer_stamp_audio_access_unit(au, (uint32_t)size,
                                     (uint64_t)amr->samples_in_frame * amr->au_number, 0);
    amr->au_number++;
    return 0;
}

uint32_t amr_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    auto *amr = importer ? (amr_importer_t *)importer->info : nullptr;
    if (!amr || track_number != 1)
        return 0;
    // All frames last equally long, so the answer does not depend on having reached the end.
    return amr->samples_in_frame;
}

} // namespace
