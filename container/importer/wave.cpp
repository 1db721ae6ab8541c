// The "WAVE" importer: a RIFF/WAVE file of integer PCM becomes a movie of one QuickTime sound
// track whose samples (one block, one PCM frame each) point into the file's data chunk.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/codecs/description/description_audio.h"
#include "container/codecs/summary.h"
#include "container/core/box/box.h"
#include "container/core/box/file_record.h"
#include "container/core/movie/isom.h"
#include "container/importer/elementary.h"

namespace {

int wave_probe(importer_t *importer);
int wave_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample);
uint32_t wave_last_sample_delta(importer_t *importer, uint32_t track_number);
int wave_build_timeline(importer_t *importer, uint32_t track_number);

} // namespace

const importer_ops_t wave_importer_ops = {
    "WAVE",                 offsetof(importer_t, log_level), 1,
    wave_probe,             wave_next_access_unit,           wave_last_sample_delta,
    importer_release_state, wave_build_timeline,
};

namespace {

struct wave_importer_t {
    uint32_t number_of_blocks; // a trailing partial block is dropped
    uint32_t au_length;
    uint32_t au_number;
    uint16_t format_tag;
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec; // kept, not used
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint16_t extension_size;
    uint16_t valid_bits_per_sample;
    uint32_t channel_mask;
    uint8_t sub_format[16];
    isom_chunk_t chunk; // the data chunk; every timeline entry points at it
};

enum : uint32_t {
    WAVE_FORMAT_PCM = 0x0001,
    WAVE_FORMAT_EXTENSIBLE = 0xFFFE,
    WAVE_SAMPLES_PER_FRAME = 1000, // blocks per access unit and per timeline bunch
    CHANNEL_LAYOUT_USE_BITMAP = 0x10000,
    CHANNEL_LAYOUT_UNKNOWN = 0xFFFF0000,
};

constexpr uint8_t pcm_sub_format[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t read_le16(velmor_bs_t *bs)
{
    uint16_t low = velmor_bs_read_u8(bs);
    return (uint16_t)(low | velmor_bs_read_u8(bs) << 8);
}

// The 'fmt ' fields. 0; -3 for a malformed chunk, -1 for a format that is not integer PCM or a
// stream ending before the sub-format.
int read_format_chunk(velmor_bs_t *bs, wave_importer_t *wave, uint32_t chunk_size)
{
    if (chunk_size < 16)
        return -3;
    wave->format_tag = read_le16(bs);
    wave->channels = read_le16(bs);
    wave->samples_per_sec = velmor_bs_read_le32(bs);
    wave->avg_bytes_per_sec = velmor_bs_read_le32(bs);
    wave->block_align = read_le16(bs);
    wave->bits_per_sample = read_le16(bs);
    if (bs->eob || bs->error)
        return -3;
    if (wave->format_tag == WAVE_FORMAT_PCM)
        return 0;
    if (wave->format_tag != WAVE_FORMAT_EXTENSIBLE)
        return -1;
    wave->extension_size = read_le16(bs);
    if (wave->extension_size < 22 || bs->eob || bs->error)
        return -3;
    wave->valid_bits_per_sample = read_le16(bs);
    wave->channel_mask = velmor_bs_read_le32(bs);
    if (velmor_bs_read_into(bs, 16, wave->sub_format) != 16 || bs->eob || bs->error)
        return -1;
    return memcmp(wave->sub_format, pcm_sub_format, 16) == 0 ? 0 : -3;
}

// Seeks over what is left of a chunk body (padded to an even size) after `consumed` bytes.
void skip_chunk_rest(velmor_bs_t *bs, uint32_t chunk_size, uint64_t consumed)
{
    uint64_t padded = (uint64_t)chunk_size + (chunk_size & 1);
    if (padded > consumed)
        velmor_bs_seek(bs, (int64_t)(padded - consumed), 1);
}

// The data chunk's record. A size larger than what the file holds (a streamed WAVE leaves it
// unknown, or it was cut) is taken as far as the file goes, so no sample lies past the end; a
// size of 0, which piped writers leave, is unknown too: the data runs to the end of the file.
void record_data_chunk(importer_t *importer, wave_importer_t *wave, uint32_t chunk_size)
{
    velmor_bs_t *bs = importer->bs;
    uint64_t offset = velmor_bs_position(bs);
    uint64_t length = chunk_size;
    if (!bs->unseekable && bs->seek) {
        if (length == 0)
            length = UINT64_MAX;
        int64_t end = velmor_bs_seek(bs, 0, 2);
        if (end >= 0 && (uint64_t)end >= offset && length > (uint64_t)end - offset)
            length = (uint64_t)end - offset;
        velmor_bs_seek(bs, (int64_t)offset, 0);
        if (length == UINT64_MAX)
            length = 0; // the end of the file could not be found
    }
    // Samples are counted in 32 bits: a longer file is served up to the last one countable.
    uint64_t blocks = length / wave->block_align;
    if (blocks > UINT32_MAX) {
        blocks = UINT32_MAX;
        length = blocks * wave->block_align;
    }
    wave->chunk.data_offset = offset;
    wave->chunk.length = length;
    wave->chunk.number = 1;
    wave->chunk.file = importer->file;
    wave->number_of_blocks = (uint32_t)blocks;
}

// Walks the chunks up to the first sample byte. 0, or the refusal's code.
int walk_chunks(importer_t *importer, wave_importer_t *wave)
{
    velmor_bs_t *bs = importer->bs;
    bool format_seen = false;
    while (!velmor_bs_is_end(bs, 0) && !bs->eob && !bs->error) {
        uint32_t id = velmor_bs_read_be32(bs);
        uint32_t size = velmor_bs_read_le32(bs);
        if (bs->eob || bs->error)
            break;
        uint64_t body_start = bs->buffer.count;
        if (id == VELMOR_4CC('f', 'm', 't', ' ')) {
            int result = read_format_chunk(bs, wave, size);
            if (result < 0)
                return result;
            // A block align of 0 leaves the blocks uncountable.
            if (wave->block_align == 0)
                return -3;
            format_seen = true;
        } else if (id == VELMOR_4CC('d', 'a', 't', 'a')) {
            if (!format_seen)
                return -3;
            record_data_chunk(importer, wave, size);
            return 0;
        }
        skip_chunk_rest(bs, size, bs->buffer.count - body_start);
    }
    return -3;
}

int add_format_records(isom_summary_t *summary, const wave_importer_t *wave, uint32_t sample_size)
{
    auto *flags = (qt_format_flags_params_t *)importer_add_structured_record(
        summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS);
    if (!flags)
        return -1;
    // WAVE PCM is little-endian, and 8-bit WAVE PCM is unsigned.
    flags->format_flags =
        sample_size % 8 == 0 ? QT_LPCM_FORMAT_FLAG_PACKED : QT_LPCM_FORMAT_FLAG_ALIGNED_HIGH;
    if (sample_size > 8)
        flags->format_flags |= QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER;
    if (wave->format_tag != WAVE_FORMAT_EXTENSIBLE && wave->channels < 3)
        return 0;
    auto *layout = (channel_layout_params_t *)importer_add_structured_record(
        summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT);
    if (!layout)
        return -1;
    if (wave->format_tag == WAVE_FORMAT_EXTENSIBLE) {
        layout->channelLayoutTag = CHANNEL_LAYOUT_USE_BITMAP;
        layout->channelBitmap = wave->channel_mask;
    } else {
        layout->channelLayoutTag = CHANNEL_LAYOUT_UNKNOWN + wave->channels;
        layout->channelBitmap = 0;
    }
    return 0;
}

isom_summary_t *wave_create_summary(const wave_importer_t *wave)
{
    importer_audio_fields_t fields{};
    fields.codec_type = VELMOR_CODEC_TYPE_QT_LPCM;
    fields.max_au_length = WAVE_SAMPLES_PER_FRAME * wave->block_align;
    fields.frequency = wave->samples_per_sec;
    fields.channels = wave->channels;
    // The container size lays the samples out; valid bits below it are only their precision
    // (24 valid bits in 32-bit containers are 32-bit samples whose low bits are zero).
    fields.sample_size = wave->bits_per_sample;
    fields.samples_per_frame = WAVE_SAMPLES_PER_FRAME;
    fields.bytes_per_frame = WAVE_SAMPLES_PER_FRAME * wave->block_align;
    isom_audio_summary_t *summary = importer_new_audio_summary(&fields);
    if (!summary)
        return nullptr;
    if (add_format_records(summary, wave, summary->sample_size) < 0) {
        velmor_free_summary(summary);
        return nullptr;
    }
    return summary;
}

// A new track of the new movie with its self-contained data reference; its track ID through
// `track_ID`. 0 or a negative code (the track is removed again).
int create_sound_track(velmor_file_t *file, uint32_t *track_ID)
{
    if (file->mode & VELMOR_FILE_BOXES)
        return -4;
    if (!VELMOR_IS_EXISTING_BOX(isom_create_movie(file)))
        return -1;
    if (file->mode & VELMOR_FILE_BOXES)
        return -4;
    isom_trak_t *trak = isom_create_track(file);
    if (!VELMOR_IS_EXISTING_BOX(trak))
        return -1;
    int result = -1;
    if (VELMOR_IS_EXISTING_BOX(trak->tkhd) && trak->tkhd->track_ID &&
        VELMOR_IS_EXISTING_BOX(trak->mdia) && VELMOR_IS_EXISTING_BOX(trak->mdia->minf)) {
        *track_ID = trak->tkhd->track_ID;
        result = isom_add_self_contained_url(trak->mdia->minf);
    }
    if (result < 0)
        isom_box_remove(trak);
    return result;
}

int set_timescales(velmor_root_t *root, uint32_t track_ID, uint32_t timescale)
{
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) ||
        !VELMOR_IS_EXISTING_BOX(root->file->moov))
        return -4;
    velmor_movie_params_t movie;
    velmor_track_params_t track;
    velmor_media_params_t media;
    int result = velmor_get_movie_params(root, &movie);
    if (result == 0)
        result = velmor_get_track_params(root, track_ID, &track);
    if (result == 0)
        result = velmor_get_media_params(root, track_ID, &media);
    if (result < 0)
        return result;
    movie.timescale = timescale;
    if ((result = velmor_set_movie_params(root, &movie)) < 0)
        return result;
    if ((result = velmor_set_track_params(root, track_ID, &track)) < 0)
        return result;
    media.timescale = timescale;
    return velmor_set_media_params(root, track_ID, &media);
}

// The summary's 'lpcm' entry as description 1 of the track. 0, or -1.
int add_sample_description(velmor_file_t *file, uint32_t track_ID, const isom_summary_t *summary)
{
    if (summary->data_reference_index == 0 || summary->data_reference_index > 65535)
        return -1;
    isom_trak_t *trak = isom_find_trak(file, track_ID);
    if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->mdia) ||
        !VELMOR_IS_EXISTING_BOX(trak->mdia->hdlr) || !VELMOR_IS_EXISTING_BOX(trak->mdia->minf) ||
        !VELMOR_IS_EXISTING_BOX(trak->mdia->minf->stbl) ||
        !VELMOR_IS_EXISTING_BOX(trak->mdia->minf->stbl->stsd))
        return -1;
    if (trak->mdia->hdlr->handler_type != VELMOR_4CC('s', 'o', 'u', 'n'))
        return -1;
    isom_stsd_t *stsd = trak->mdia->minf->stbl->stsd;
    if (isom_make_audio_entry(stsd, summary) < 0 || stsd->list.entry_count != 1)
        return -1;
    return 0;
}

int build_movie(importer_t *importer, wave_importer_t *wave)
{
    velmor_file_t *file = importer->file;
    uint32_t track_ID = 0;
    int result = create_sound_track(file, &track_ID);
    if (result < 0)
        return result;
    result = set_timescales(importer->root, track_ID, wave->samples_per_sec);
    if (result < 0)
        return result;
    isom_summary_t *summary = wave_create_summary(wave);
    if (!summary)
        return -1;
    if (add_sample_description(file, track_ID, summary) < 0) {
        velmor_free_summary(summary);
        return -1;
    }
    return importer_append_summary(importer, summary);
}

int wave_probe(importer_t *importer)
{
    auto *wave = (wave_importer_t *)calloc(1, sizeof(wave_importer_t));
    if (!wave)
        return -2;
    velmor_bs_t *bs = importer->bs;
    if (!bs || !importer->file)
        return importer_refuse(importer, wave, -1);
    uint32_t riff = velmor_bs_read_be32(bs);
    uint32_t riff_size = velmor_bs_read_le32(bs);
    uint32_t form = velmor_bs_read_be32(bs);
    if (riff != VELMOR_4CC('R', 'I', 'F', 'F') || (riff_size != 0 && riff_size < 37) ||
        form != VELMOR_4CC('W', 'A', 'V', 'E') || bs->eob || bs->error ||
        velmor_bs_is_end(bs, 0))
        return importer_refuse(importer, wave, -3);
    int result = walk_chunks(importer, wave);
    if (result < 0)
        return importer_refuse(importer, wave, result);

    velmor_file_t *file = importer->file;
    file->qt_compatible = 1;
    result = build_movie(importer, wave);
    if (result < 0) {
        isom_box_remove(file->moov);
        file->qt_compatible = 0;
        return importer_refuse(importer, wave, result);
    }
    importer->info = wave;
    importer->status = IMPORT_STATUS_OK;
    return 0;
}

// The blocks a timeline holds. A stream that cannot seek reads a sample back only from the bytes
// it has already shown (its size is what the data chunk declares, unchecked): the timeline ends
// with the last whole block among them.
uint32_t timeline_blocks(velmor_bs_t *bs, const wave_importer_t *wave)
{
    if (!bs || (!bs->unseekable && bs->seek))
        return wave->number_of_blocks;
    const uint64_t start = wave->chunk.data_offset;
    uint64_t shown = bs->written > start ? bs->written - start : 0;
    uint64_t held = wave->block_align ? shown / wave->block_align : 0;
    return held < wave->number_of_blocks ? (uint32_t)held : wave->number_of_blocks;
}

int wave_build_timeline(importer_t *importer, uint32_t track_number)
{
    isom_summary_t *summary = importer_summary_at(importer, track_number);
    auto *wave = importer ? (wave_importer_t *)importer->info : nullptr;
    if (!summary || !wave || !importer->file)
        return -1;
    auto *audio = (isom_audio_summary_t *)summary;
    isom_timeline_t *timeline = isom_new_timeline();
    if (!timeline)
        return -1;
    velmor_file_t *file = importer->file;
    bool list_made = false;
    int result = 0;
    do {
        if (!file->timeline) {
            file->timeline = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
            if (!file->timeline) {
                result = -2;
                break;
            }
            file->timeline->eliminator = isom_free_timeline;
            list_made = true;
        }
        uint32_t blocks = timeline_blocks(importer->bs, wave);
        if (wave->samples_per_sec == 0 || blocks == 0 || audio->max_au_length == 0 ||
            audio->samples_per_frame == 0) {
            result = -4;
            break;
        }
        timeline->track_ID = 1;
        timeline->movie_timescale = wave->samples_per_sec;
        timeline->media_timescale = wave->samples_per_sec;
        timeline->sample_count = blocks;
        timeline->max_sample_size = audio->max_au_length;
        timeline->media_duration = blocks;
        timeline->track_duration = blocks;
        isom_timeline_use_lpcm_accessors(timeline);
        for (uint32_t done = 0; done < blocks && result == 0;) {
            uint32_t left = blocks - done;
            isom_lpcm_bunch_t bunch{};
            bunch.pos = wave->chunk.data_offset + (uint64_t)done * wave->block_align;
            bunch.duration = 1;
            bunch.length = wave->block_align;
            bunch.index = 1;
            bunch.chunk = &wave->chunk;
            bunch.prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
            bunch.sample_count =
                left < audio->samples_per_frame ? left : audio->samples_per_frame;
            result = isom_timeline_add_lpcm_bunch(timeline, &bunch);
            done += bunch.sample_count;
        }
        if (result == 0)
            result = velmor_list_append(file->timeline, timeline);
    } while (false);
    if (result == 0)
        return 0;
    isom_free_timeline(timeline);
    if (list_made) {
        velmor_list_clear(file->timeline);
        free(file->timeline);
        file->timeline = nullptr;
    }
    return result;
}

int wave_next_access_unit(importer_t *importer, uint32_t track_number, velmor_sample_t **sample)
{
    int gate = importer_au_gate(importer, track_number, 1);
    if (gate != 0)
        return gate;
    auto *wave = (wave_importer_t *)importer->info;
    auto *summary = (isom_audio_summary_t *)importer_summary_at(importer, 1);
    if (!summary || summary->samples_per_frame == 0)
        return -1;
    uint32_t per_frame = summary->samples_per_frame;
    if (wave->number_of_blocks / per_frame > wave->au_number) {
        wave->au_length = summary->bytes_per_frame;
    } else {
        wave->au_length = wave->number_of_blocks % per_frame * wave->block_align;
        importer->status = IMPORT_STATUS_END;
        if (wave->au_length == 0)
            return IMPORT_STATUS_END;
    }
    velmor_sample_t *au = importer_new_access_unit(wave->au_length);
    if (!au)
        return -2;
    *sample = au;
    if (importer_read_payload(importer->bs, wave->au_length, au->data) < 0) {
        importer->status = IMPORT_STATUS_ERROR;
        return -3;
    }
    importer_stamp_audio_access_unit(au, wave->au_length, (uint64_t)per_frame * wave->au_number,
                                     0);
    wave->au_number++;
    return IMPORT_STATUS_OK;
}

uint32_t wave_last_sample_delta(importer_t *importer, uint32_t track_number)
{
    auto *wave = importer ? (wave_importer_t *)importer->info : nullptr;
    if (!wave || track_number != 1 || importer->status != IMPORT_STATUS_END)
        return 0;
    auto *summary = (isom_audio_summary_t *)importer_summary_at(importer, 1);
    if (!summary || summary->samples_per_frame == 0)
        return 0;
    uint32_t per_frame = summary->samples_per_frame;
    if (wave->number_of_blocks / per_frame < wave->au_number)
        return wave->number_of_blocks % per_frame;
    return per_frame;
}

} // namespace
