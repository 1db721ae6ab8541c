// QuickTime audio entries: LPCM entries of versions 0, 1 and 2, other QuickTime audio entries
// of versions 1 and 2, and their 'wave' decompression parameters.
#include "container/codecs/description/description_audio.h"

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/description/description.h"
#include "container/codecs/description/description_entry.h"
#include "container/codecs/summary.h"
#include "container/common/bytes.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_setup.h"

#include <cstdlib>
#include <cstring>

namespace {

// The first structured LPCM format-flags record that holds data.
const qt_format_flags_params_t *format_flags_of(const isom_summary_t *summary)
{
    if (!summary->codec_specific)
        return nullptr;
    for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
        const isom_codec_specific_t *record = (const isom_codec_specific_t *)e->data;
        // An unstructured flags record is passed over. It satisfies isom_check_summary, which
        // looks at the type alone, yet isom_setup_qt_lpcm_entry still fails with -1 for it.
        if (record && record->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS &&
            record->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && record->data.structured)
            return (const qt_format_flags_params_t *)record->data.structured;
    }
    return nullptr;
}

// Looks at the fourcc only, not at the rest of the type tag.
bool has_fourcc(const isom_box_t *box, char a, char b, char c, char d)
{
    return box->type.fourcc == VELMOR_4CC(a, b, c, d);
}

// Whether a QuickTime LPCM type agrees with the sample size and format flags; types without
// a requirement agree with everything.
bool lpcm_type_agrees(const isom_type_tag_t &type, uint32_t s, uint32_t flags)
{
    // A false result makes isom_setup_qt_lpcm_entry fall back to a version 2 'lpcm' entry, where
    // size and flags are stored explicitly.
    bool is_float = flags & QT_LPCM_FORMAT_FLAG_FLOAT;
    bool big_endian = flags & QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_RAW))
        return s == 8 && !is_float;
    // Byte order is not tested for this type or the next three, because their version 1 entry
    // states it in an 'enda' box.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_FL32))
        return s == 32 && is_float;
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_FL64))
        return s == 64 && is_float;
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_IN24))
        return s == 24 && !is_float;
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_IN32))
        return s == 32 && !is_float;
    // This type and the next get no 'enda' box, so the name itself has to imply little-endian
    // samples.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_23NI))
        return s == 32 && !is_float && !big_endian;
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_SOWT))
        return s == 16 && !is_float && !big_endian;
    // The big-endian flag is required even for 8-bit samples; without it the entry becomes version
    // 2.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_QT_TWOS) ||
        isom_type_equal(type, VELMOR_CODEC_TYPE_QT_NONE) ||
        isom_type_equal(type, VELMOR_CODEC_TYPE_QT_ZERO))
        return (s == 8 || s == 16) && !is_float && big_endian;
    return true;
}

// Drops flags that another flag makes meaningless: a float sample is not a signed integer, and a
// packed sample has no spare bits to align.
uint32_t tidy_format_flags(uint32_t flags)
{
    if (flags & QT_LPCM_FORMAT_FLAG_FLOAT)
        flags &= ~QT_LPCM_FORMAT_FLAG_SIGNED_INTEGER;
    if (flags & QT_LPCM_FORMAT_FLAG_PACKED)
        flags &= ~QT_LPCM_FORMAT_FLAG_ALIGNED_HIGH;
    return flags;
}

// In version 2 the older fields hold fixed values whatever the stream is; 0x00010000 is 1.0 in
// 16.16 fixed point. The real rate and channel count go into audioSampleRate and numAudioChannels,
// which are not bound by the 16-bit limits.
void set_version2_fields(isom_audio_sample_entry_t *entry, uint32_t frequency, uint32_t channels)
{
    entry->compression_ID = -2;
    entry->channelcount = 3;
    entry->samplesize = 16;
    entry->samplerate = 0x00010000;
    entry->sizeOfStructOnly = 72;
    entry->audioSampleRate = isom_double_bits((double)frequency);
    entry->numAudioChannels = channels;
    entry->always7F000000 = 0x7F000000;
}

// Removes the 'wave' box made for the entry (its last child) after a failure.
int drop_wave(isom_wave_t *wave)
{
    if (VELMOR_IS_EXISTING_BOX(wave))
        isom_box_remove(wave);
    // Always -1, so that a failing caller can return this call's result directly.
    return -1;
}

// The comparisons are against QuickTime tags, so isom_build_wave_from_summary passes a type
// rebuilt with isom_qt_type. Types without a rule share the header precedence.
uint64_t wave_child_precedence(const isom_type_tag_t &type)
{
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_FRMA))
        return VELMOR_PRECEDENCE_FRMA;
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_ESDS))
        return VELMOR_PRECEDENCE_AFTER_HEADER;
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_ENDA))
        return VELMOR_PRECEDENCE_DEFAULT;
    if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_TERMINATOR))
        return VELMOR_PRECEDENCE_LAST;
    return VELMOR_PRECEDENCE_HEADER;
}

} // namespace

// Picks the oldest version that can describe the samples. Big-endian 16-bit stereo 'twos' at 44100
// Hz gets version 0, 24-bit stereo 'in24' at 48000 Hz gets version 1 with a 'wave' box, and six
// channels of either get version 2.
int isom_setup_qt_lpcm_entry(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    const qt_format_flags_params_t *record = format_flags_of(summary);
    if (!record)
        return -1;
    uint32_t flags = record->format_flags;
    uint32_t s = summary->sample_size, c = summary->channels, f = summary->frequency;
    // Kept because version 2 overwrites the entry's type, while the byte-order test after that
    // still needs the old one.
    isom_type_tag_t original = entry->type;
    entry->manager |= VELMOR_QT_FORM;
    bool lpcm = isom_type_equal(original, VELMOR_CODEC_TYPE_QT_LPCM);
    // Versions 0 and 1 are used for up to two channels, whole-byte samples and a rate that fits
    // the 16 integer bits of a 16.16 field, so 96000 Hz needs version 2.
    bool version2 = lpcm || !lpcm_type_agrees(original, s, flags) || c > 2 || f > 0xFFFF || s % 8;
    // Multiplying first keeps partial bytes: two 20-bit channels give 40 / 8 = 5, where s / 8 * c
    // would give 4.
    entry->constBytesPerAudioPacket = c * s / 8;
    if (version2) {
        entry->type = VELMOR_CODEC_TYPE_QT_LPCM;
        entry->version = 2;
        set_version2_fields(entry, f, c);
        entry->constBitsPerChannel = s;
        entry->constLPCMFramesPerAudioPacket = 1;
        // Once the type reads 'lpcm', the byte order that 'twos' implied would be lost, so it
        // moves into the flags. Single-byte samples have no byte order.
        if (isom_type_equal(original, VELMOR_CODEC_TYPE_QT_TWOS) && s != 8)
            flags |= QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
        entry->formatSpecificFlags = tidy_format_flags(flags);
        return 0;
    }
    bool plain = isom_type_equal(original, VELMOR_CODEC_TYPE_QT_RAW) ||
                 isom_type_equal(original, VELMOR_CODEC_TYPE_QT_TWOS) ||
                 isom_type_equal(original, VELMOR_CODEC_TYPE_QT_NONE) ||
                 isom_type_equal(original, VELMOR_CODEC_TYPE_QT_ZERO);
    entry->channelcount = (uint16_t)c;
    // The shift cannot overflow, as rates above 0xFFFF took the version 2 path: 44100 becomes
    // 0xAC440000.
    entry->samplerate = f << 16;
    if (s <= 16 && plain) {
        entry->version = 0;
        entry->samplesize = (uint16_t)s;
        entry->compression_ID = 0;
        return 0;
    }
    entry->version = 1;
    entry->samplesize = 16;
    entry->compression_ID = isom_type_equal(original, VELMOR_CODEC_TYPE_QT_RAW) ||
                                    isom_type_equal(original, VELMOR_CODEC_TYPE_QT_TWOS)
                                ? 0
                                : -1;
    // One packet is one sample of one channel and one frame spans the channels. Stereo 'in24'
    // gives 3 bytes per packet and 6 per frame, while bytesPerSample stays 2 for anything wider
    // than 8 bits.
    entry->samplesPerPacket = 1;
    entry->bytesPerPacket = s / 8;
    entry->bytesPerFrame = s / 8 * c;
    entry->bytesPerSample = s == 8 ? 1 : 2;
    // These names leave the byte order open, so a 'wave' box has to carry it in 'enda'.
    if (isom_type_equal(original, VELMOR_CODEC_TYPE_QT_FL32) ||
        isom_type_equal(original, VELMOR_CODEC_TYPE_QT_FL64) ||
        isom_type_equal(original, VELMOR_CODEC_TYPE_QT_IN24) ||
        isom_type_equal(original, VELMOR_CODEC_TYPE_QT_IN32)) {
        isom_wave_t *wave = isom_new_wave(entry);
        if (!VELMOR_IS_EXISTING_BOX(wave))
            return -1;
        isom_frma_t *frma = isom_new_frma(wave);
        isom_enda_t *enda = isom_new_enda(wave);
        isom_terminator_t *terminator = isom_new_terminator(wave);
        // The three children are checked together, and if one is missing the whole 'wave' goes, so
        // no partial box stays behind.
        if (!VELMOR_IS_EXISTING_BOX(frma) || !VELMOR_IS_EXISTING_BOX(enda) ||
            !VELMOR_IS_EXISTING_BOX(terminator))
            return drop_wave(wave);
        frma->data_format = original.fourcc;
        enda->littleEndian = (flags & QT_LPCM_FORMAT_FLAG_BIG_ENDIAN) ? 0 : 1;
    }
    return 0;
}

// The order of steps matters. The version must be settled before the 'wave' box is built, because
// the builder treats 'enda' differently in version 2, and the flags are stored last, because the
// builder may change them.
int isom_setup_qt_audio_entry(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    entry->manager |= VELMOR_QT_FORM;
    // With the QuickTime form in place, the later lookups and the ALAC comparison match against
    // QuickTime types.
    entry->type = isom_qt_type(entry->type.fourcc);
    uint32_t channels = summary->channels, frequency = summary->frequency;
    entry->version = channels > 2 || frequency > 0xFFFF ? 2 : 1;
    uint32_t flags = QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
    if (const qt_format_flags_params_t *record = format_flags_of(summary)) {
        flags = record->format_flags;
        // Of the two versions set up here, only version 2 stores format flags, so a flags record
        // forces it even for plain stereo.
        entry->version = 2;
    }
    uint32_t samples_per_frame = summary->samples_per_frame;
    uint32_t bytes_per_frame = summary->bytes_per_frame;
    uint32_t sample_size = summary->sample_size;
    // One missing quantity replaces all three, so that they stay consistent with each other. If
    // the type has no fixed shape, the summary's values are kept, zeros included.
    if (!samples_per_frame || !bytes_per_frame || !sample_size) {
        // The fixed shapes count bytes per channel of the stream.
        entry->channelcount = (uint16_t)channels;
        uint32_t spp, bpp, bits;
        if (isom_qt_fixed_audio_quantities(entry, &spp, &bpp, &bits)) {
            samples_per_frame = spp;
            bytes_per_frame = bpp;
            sample_size = bits;
        }
    }
    // These five types get no 'wave' box, so their summary records are not written and cannot
    // alter the flags.
    if (!has_fourcc(entry, 'M', 'A', 'C', '3') && !has_fourcc(entry, 'M', 'A', 'C', '6') &&
        !has_fourcc(entry, 'a', 'g', 's', 'm') && !has_fourcc(entry, 'a', 'l', 'a', 'w') &&
        !has_fourcc(entry, 'u', 'l', 'a', 'w')) {
        int err = isom_build_wave_from_summary(entry, summary, &flags, samples_per_frame,
                                               bytes_per_frame, sample_size);
        if (err < 0)
            return err;
    }
    entry->samplesize = 16;
    entry->packet_size = 0;
    if (entry->version == 1) {
        entry->compression_ID = -1;
        entry->channelcount = (uint16_t)(channels < 2 ? channels : 2);
        entry->samplerate = frequency << 16;
        entry->samplesPerPacket = samples_per_frame;
        // A frame covers all channels and a packet one channel's share: 68 bytes per frame over
        // two channels gives 34 per packet.
        entry->bytesPerFrame = bytes_per_frame;
        // Without channels there is no per-channel share.
        entry->bytesPerPacket = channels ? bytes_per_frame / channels : 0;
        entry->bytesPerSample = sample_size == 8 ? 1 : 2;
        return 0;
    }
    set_version2_fields(entry, frequency, channels);
    entry->constBitsPerChannel = 0;
    entry->constBytesPerAudioPacket = bytes_per_frame;
    entry->constLPCMFramesPerAudioPacket = samples_per_frame;
    // For ALAC this field holds a code for the sample size, 1 to 4 for 16, 20, 24 and 32 bits and
    // 0 otherwise, so the gathered format flags are not used.
    if (isom_type_equal(entry->type, VELMOR_CODEC_TYPE_QT_ALAC)) {
        switch (sample_size) {
        case 16: entry->formatSpecificFlags = 1; break;
        case 20: entry->formatSpecificFlags = 2; break;
        case 24: entry->formatSpecificFlags = 3; break;
        case 32: entry->formatSpecificFlags = 4; break;
        default: entry->formatSpecificFlags = 0; break;
        }
    } else {
        entry->formatSpecificFlags = tidy_format_flags(flags);
    }
    return 0;
}

// Makes 'frma' and the terminator first, then attaches the records with a precedence each, and
// adds a WAVEFORMATEX box last if one is needed. A failure while handling records leaves the
// 'wave' box in the entry for the caller to remove along with it.
int isom_build_wave_from_summary(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary,
                                 uint32_t *format_flags, uint32_t samples_per_frame,
                                 uint32_t bytes_per_frame, uint32_t sample_size)
{
    isom_wave_t *wave = isom_new_wave(entry);
    if (!VELMOR_IS_EXISTING_BOX(wave))
        return -1;
    isom_frma_t *frma = isom_new_frma(wave);
    isom_terminator_t *terminator = isom_new_terminator(wave);
    if (!VELMOR_IS_EXISTING_BOX(frma) || !VELMOR_IS_EXISTING_BOX(terminator))
        return drop_wave(wave);
    frma->data_format = entry->type.fourcc;
    bool waveformatex_present = false;
    if (summary->codec_specific) {
        for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
            isom_codec_specific_t *record = (isom_codec_specific_t *)e->data;
            // A list entry without data is an error here, although format_flags_of skips it.
            if (!record)
                return -1;
            if (record->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED &&
                record->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN)
                continue;
            // These records do not become 'wave' children. The test has to precede the next one,
            // which would reject their structured form.
            if (record->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_COMMON ||
                record->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS ||
                record->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT ||
                record->type == VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER)
                continue;
            // Of the structured records that get this far, only decompression parameters are
            // turned into bytes.
            if (record->format != VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED &&
                record->type != VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_DECOMPRESSION_PARAMETERS)
                return -1;
            isom_codec_specific_t *bytes =
                isom_codec_specific_convert(record, VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED);
            if (!bytes)
                return -1;
            // Too short for a size and a fourcc; such a record is dropped without an error.
            if (bytes->size < 8) {
                isom_codec_specific_destroy(bytes);
                continue;
            }
            const uint8_t *data = bytes->data.unstructured;
            uint32_t fourcc = (uint32_t)data[4] << 24 | (uint32_t)data[5] << 16 |
                              (uint32_t)data[6] << 8 | data[7];
            // Version 2 keeps byte order in its flags, so 'enda' is folded into them and not
            // attached. Byte 9 is the low byte of the 16-bit value after the 8-byte header: a
            // 10-byte box ending in 00 01 clears the big-endian flag. A shorter one leaves the
            // flags alone.
            if (entry->version == 2 && fourcc == VELMOR_4CC('e', 'n', 'd', 'a')) {
                if (bytes->size >= 10) {
                    if (data[9] == 1)
                        *format_flags &= ~QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
                    else
                        *format_flags |= QT_LPCM_FORMAT_FLAG_BIG_ENDIAN;
                }
                isom_codec_specific_destroy(bytes);
                continue;
            }
            isom_type_tag_t extension;
            isom_audio_extension_type(&extension, entry->type, fourcc);
            // Forces the QuickTime form even when no rule matched and the lookup returned a bare
            // fourcc.
            isom_type_tag_t type = isom_qt_type(extension.fourcc);
            // A 'wave' box is not nested inside the one being built.
            if (isom_type_equal(type, VELMOR_BOX_TYPE_QT_WAVE)) {
                isom_codec_specific_destroy(bytes);
                continue;
            }
            int err = isom_attach_raw_box(wave, &type, wave_child_precedence(type),
                                          bytes->data.unstructured, bytes->size);
            // After a failed attach the bytes still belong to the converted record, and destroying
            // it releases them.
            if (err < 0) {
                isom_codec_specific_destroy(bytes);
                return err;
            }
            // The new box owns the bytes now.
            bytes->data.unstructured = nullptr;
            isom_codec_specific_destroy(bytes);
            if (isom_is_waveform_audio_type(type))
                waveformatex_present = true;
        }
    }
    // Decided after the loop, because a record may already have supplied this box and a second one
    // must not be added.
    if (isom_is_waveform_audio_type(entry->type) && !waveformatex_present)
        return isom_add_waveformatex_box(wave, entry, summary, samples_per_frame, bytes_per_frame,
                                         sample_size);
    return 0;
}

// Writes the low half first: 44100, or 0x0000AC44, comes out as 44 AC 00 00.
static void put_le32(velmor_bs_t *bs, uint32_t value)
{
    velmor_bs_write_le16(bs, (uint16_t)value);
    velmor_bs_write_le16(bs, (uint16_t)(value >> 16));
}

velmor_bs_t *isom_begin_waveformatex_box(const isom_waveformatex_t *wfx, const isom_type_tag_t &type)
{
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return nullptr;
    // 26 is the 8-byte box header plus 18 bytes of fields. The header is big-endian and the fields
    // are little-endian. The size already counts the cbSize bytes that the caller must still
    // write.
    velmor_bs_write_be32(bs, 26u + wfx->cbSize);
    velmor_bs_write_be32(bs, type.fourcc);
    velmor_bs_write_le16(bs, wfx->wFormatTag);
    velmor_bs_write_le16(bs, wfx->nChannels);
    put_le32(bs, wfx->nSamplesPerSec);
    put_le32(bs, wfx->nAvgBytesPerSec);
    velmor_bs_write_le16(bs, wfx->nBlockAlign);
    velmor_bs_write_le16(bs, wfx->wBitsPerSample);
    velmor_bs_write_le16(bs, wfx->cbSize);
    // One test after the last write covers the whole header. On success the caller owns the stream
    // and must destroy it.
    if (bs->error) {
        velmor_bs_destroy(bs);
        return nullptr;
    }
    return bs;
}

int isom_add_waveformatex_box(isom_wave_t *wave, isom_audio_sample_entry_t *entry,
                              const isom_audio_summary_t *summary, uint32_t samples_per_frame,
                              uint32_t bytes_per_frame, uint32_t sample_size)
{
    if (!VELMOR_IS_EXISTING_BOX(wave))
        return -4;
    isom_waveformatex_t wfx = {};
    wfx.nChannels = (uint16_t)summary->channels;
    wfx.nSamplesPerSec = summary->frequency;
    wfx.nAvgBytesPerSec = 0;
    wfx.nBlockAlign = (uint16_t)bytes_per_frame;
    wfx.wBitsPerSample = (uint16_t)sample_size;
    // The 0x0002 format fills all 16 words: the samples per frame, the pair count and 14
    // coefficients. A longer extension needs a larger array.
    uint16_t extra[16];
    uint16_t words = 0;
    switch (entry->type.fourcc) {
    case VELMOR_4CC('m', 's', 0x00, 0x02): {
        static const int16_t coefficients[14] = {256, 0,   512, -256, 0,   0,   192,
                                                 64,  240, 0,   460, -208, 392, -232};
        wfx.wFormatTag = 0x0002;
        extra[words++] = (uint16_t)samples_per_frame;
        // The number of coefficient pairs, matching the 14 values that follow.
        extra[words++] = 7;
        for (int16_t c : coefficients)
            extra[words++] = (uint16_t)c;
        break;
    }
    case VELMOR_4CC('m', 's', 0x00, 0x11):
        wfx.wFormatTag = 0x0011;
        extra[words++] = (uint16_t)samples_per_frame;
        break;
    case VELMOR_4CC('m', 's', 0x00, 0x31):
        wfx.wFormatTag = 0x0031;
        extra[words++] = (uint16_t)samples_per_frame;
        break;
    case VELMOR_4CC('.', 'm', 'p', '3'):
    case VELMOR_4CC('m', 's', 0x00, 0x55): {
        static const uint16_t mp3[6] = {1, 0, 0, 0, 1, 0};
        wfx.wFormatTag = 0x0055;
        // Replaces the block size taken from bytes_per_frame, and neither that value nor
        // samples_per_frame reaches the box for these two types.
        wfx.nBlockAlign = 1;
        for (uint16_t w : mp3)
            extra[words++] = w;
        break;
    }
    default:
        // The low 16 bits of an 'ms' fourcc are the format tag, so 0x6D730006 gives 0x0006, with
        // no extra words.
        wfx.wFormatTag = (uint16_t)(entry->type.fourcc & 0xFFFF);
        break;
    }
    // Has to be known before the header is begun, since the box size includes it: 16 words give 32
    // bytes and a 58-byte box, one word gives 2 and 28.
    wfx.cbSize = (uint16_t)(words * 2);
    velmor_bs_t *bs = isom_begin_waveformatex_box(&wfx, entry->type);
    if (!bs)
        return -2;
    for (uint16_t i = 0; i < words; i++)
        velmor_bs_write_le16(bs, extra[i]);
    uint32_t size = 0;
    uint8_t *data = velmor_bs_export(bs, &size);
    velmor_bs_destroy(bs);
    // The exact size test also catches a failed write of the extra words, as the stream's error
    // field is not read again after the header.
    if (!data || size != wfx.cbSize + 26u) {
        free(data);
        return -1;
    }
    // On success the new box owns the data; on failure it is still ours to free.
    int err = isom_attach_raw_box(wave, &entry->type, VELMOR_PRECEDENCE_HEADER, data, size);
    if (err < 0)
        free(data);
    return err;
}
