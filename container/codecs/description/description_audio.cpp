// Audio sample entries from summaries: the form chosen by codec type and brands, the ISO
// forms, the two forms of 'mp4a', and the codec-specific records as child boxes.
#include "container/codecs/description/description_audio.h"

#include "container/codecs/codec_specific.h"
#include "container/codecs/codec_types.h"
#include "container/codecs/description/description.h"
#include "container/codecs/description/description_entry.h"
#include "container/codecs/mp4sys.h"
#include "container/codecs/summary.h"
#include "container/common/bytes.h"
#include "container/common/logger.h"
#include "container/common/utils.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_new_common.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// Shared baseline for the ISO-style forms in this unit. It fixes two channels of 16 bits whatever
// the summary says and leaves samplerate alone, so each caller has to set the rate itself and
// apply any override after this call.
void set_iso_defaults(isom_audio_sample_entry_t *entry)
{
    entry->version = 0;
    entry->revision_level = 0;
    entry->vendor = 0;
    entry->channelcount = 2;
    entry->samplesize = 16;
    entry->compression_ID = 0;
    entry->packet_size = 0;
}

// 'mp4a' takes its QuickTime form in QuickTime movies and in files that look like them.
bool wants_qt_mp4a(const velmor_file_t *file)
{
    // An existing 'ftyp' settles the question alone: a file whose major brand is not 'qt  ' gets
    // the ISO form even when qt_compatible is set.
    if (VELMOR_IS_EXISTING_BOX(file->ftyp))
        return file->ftyp->major_brand == VELMOR_4CC('q', 't', ' ', ' ');
    if (file->qt_compatible)
        return true;
    // With neither an 'ftyp' nor the flag, a movie box that lacks an 'iods' counts as QuickTime;
    // without a movie box the answer is the ISO form.
    return VELMOR_IS_EXISTING_BOX(file->moov) && !VELMOR_IS_EXISTING_BOX(file->moov->iods);
}

// Any value outside this list makes setup_iso_mp4a return -1 before it adds a box.
bool is_accepted_mp4a_object_type(uint32_t object_type)
{
    return object_type == 0x40 || object_type == 0x66 || object_type == 0x67 ||
           object_type == 0x68 || object_type == 0x69 || object_type == 0x6B;
}

int setup_iso_mp4a(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    if (summary->summary_type != VELMOR_SUMMARY_TYPE_AUDIO ||
        !is_accepted_mp4a_object_type(mp4sys_get_object_type_indication(summary)))
        return -1;
    int err = isom_add_esds_from_summary(entry, summary);
    if (err < 0)
        return err;
    entry->type = VELMOR_CODEC_TYPE_ISO_MP4A;
    set_iso_defaults(entry);
    // The field is 16.16 fixed point, so 48000 becomes 0xBB800000. A rate above 65535 would lose
    // its high bits in the shift and is stored as 0; the media timescale is not consulted here.
    entry->samplerate = summary->frequency <= 0xFFFF ? summary->frequency << 16 : 0;
    return 0;
}

// DTS rates are stored as the base rate of their family.
uint32_t dts_samplerate(uint32_t frequency)
{
    // The results are 16.16 values of 32000, 48000 and 44100. A 96000 Hz stream is thus stored as
    // 48000 << 16, and 8000 Hz as 32000 << 16. A rate not listed, such as 11025, gives 0.
    switch (frequency) {
    case 8000: case 16000: case 32000: case 64000: case 128000:
        return 0x7D000000;
    case 12000: case 24000: case 48000: case 96000: case 192000: case 384000:
        return 0xBB800000;
    case 22050: case 44100: case 88200: case 176400: case 352800:
        return 0xAC440000;
    default:
        return 0;
    }
}

int setup_dts(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    set_iso_defaults(entry);
    // Has to follow set_iso_defaults, which would put the channel count back to 2.
    entry->channelcount = (uint16_t)summary->channels;
    entry->samplerate = dts_samplerate(summary->frequency);
    return 0;
}

int setup_iso_amr(isom_audio_sample_entry_t *entry)
{
    set_iso_defaults(entry);
    // Leaves 0 when there is no media header or its timescale cannot be brought into range; the
    // fallback below relies on that 0. The 1 asks for a warning when the timescale had to be
    // reduced.
    isom_fit_samplerate(entry, 1);
    // Without a usable media timescale: the rate of the codec, narrow band 8000 Hz, wide band
    // 16000 Hz, in the field's 16.16 form.
    if (entry->samplerate == 0)
        entry->samplerate = (isom_type_equal(entry->type, VELMOR_CODEC_TYPE_ISO_SAMR) ? 8000u : 16000u)
                            << 16;
    return 0;
}

// Finds the first match in list order and steps over list entries without data, whereas
// walk_records treats such an entry as an error. The record still belongs to the summary.
const isom_codec_specific_t *first_record_of_type(const isom_summary_t *summary, uint32_t type)
{
    if (!summary->codec_specific)
        return nullptr;
    for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
        const isom_codec_specific_t *record = (const isom_codec_specific_t *)e->data;
        if (record && record->type == type)
            return record;
    }
    return nullptr;
}

int add_channel_layout(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary,
                       isom_codec_specific_t *record)
{
    assert(VELMOR_IS_EXISTING_BOX((isom_box_t *)entry));
    // The first layout wins: if a 'chan' box is already attached, a further layout record is
    // accepted without effect.
    if (VELMOR_IS_EXISTING_BOX(isom_find_child_by_type(&entry->children, VELMOR_BOX_TYPE_QT_CHAN)))
        return 0;
    // The conversion result is owned here and must be destroyed; tag and bitmap are therefore
    // copied out before that, as `layout` points into it.
    isom_codec_specific_t *parsed = isom_codec_specific_convert(record, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!parsed)
        return -1;
    const channel_layout_params_t *layout = (const channel_layout_params_t *)parsed->data.structured;
    uint32_t tag = layout->channelLayoutTag;
    uint32_t bitmap = layout->channelBitmap;
    isom_codec_specific_destroy(parsed);
    // A layout that says nothing usable is replaced by a bare channel count. With tag 0x00010000,
    // bitmap 0x3 is kept, while 0 or 0x40000 is replaced; the comparison is signed, so a bitmap
    // with its top bit set is kept too. For 6 channels the replacement is 0xFFFF0006, which the
    // test below then ends without a box.
    if (tag == 0 || (tag == 0x00010000 && (bitmap == 0 || (int32_t)bitmap > 0x3FFFF))) {
        tag = 0xFFFF0000 | summary->channels;
        bitmap = 0;
    }
    // Tags of the form 0xFFFFxxxx only count channels: no box is needed for them.
    if ((tag >> 16) == 0xFFFF)
        return 0;
    isom_chan_t *chan = isom_new_chan(entry);
    if (!VELMOR_IS_EXISTING_BOX(chan))
        return -1;
    chan->channelLayoutTag = tag;
    chan->channelBitmap = bitmap;
    chan->numberChannelDescriptions = 0;
    chan->channelDescriptions = nullptr;
    return 0;
}

int add_global_header(isom_box_t *entry, isom_codec_specific_t *record)
{
    isom_codec_specific_t *parsed = isom_codec_specific_convert(record, VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED);
    if (!parsed)
        return -1;
    // The result is held in `err` so that the converted record can be destroyed on success and
    // failure alike.
    int err = isom_add_global_header_box(entry, (const global_header_params_t *)parsed->data.structured);
    isom_codec_specific_destroy(parsed);
    return err;
}

// Box bytes shorter than a box header are passed over.
int add_box_bytes(isom_audio_sample_entry_t *entry, isom_codec_specific_t *record)
{
    return isom_attach_record_bytes(entry, record, true, 0);
}

// Runs after setup_form, because it reads the version chosen there and overwrites some of its
// fields. In the switch, `continue` passes to the next record without an error, while `break`
// leads to the check of `err`, where the first failure ends the walk.
int walk_records(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    const velmor_file_t *file = entry->file;
    if (!summary->codec_specific)
        return 0;
    for (velmor_entry_t *e = summary->codec_specific->head; e; e = e->next) {
        isom_codec_specific_t *record = (isom_codec_specific_t *)e->data;
        if (!record)
            return -1;
        int err = 0;
        switch (record->type) {
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_UNKNOWN:
            // A structured record of unknown type has no byte form to attach, so it is passed over
            // instead of failing the entry.
            if (record->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED)
                continue;
            err = add_box_bytes(entry, record);
            break;
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_FORMAT_FLAGS:
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_DECOMPRESSION_PARAMETERS:
            continue; // the form set-ups used them
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_ALAC:
            if (file->qt_compatible)
                continue; // the 'wave' box holds it
            err = add_box_bytes(entry, record);
            break;
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_QT_AUDIO_COMMON: {
            if (record->format != VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED || !record->data.structured)
                continue;
            const qt_audio_common_params_t *common = (const qt_audio_common_params_t *)record->data.structured;
            entry->revision_level = common->revision_level;
            entry->vendor = (int32_t)common->vendor;
            // The record's compression_ID counts just for version 1 entries that are not LPCM, and
            // 0 keeps the value from the set-up. With -2 the two byte counts are cleared: a stereo
            // 'mp4a' entry goes from 1 and 2 to 0 and 0.
            if (entry->version == 1 && !isom_is_lpcm_type(entry) && common->compression_ID) {
                entry->compression_ID = (int16_t)common->compression_ID;
                if (common->compression_ID == -2) {
                    entry->bytesPerPacket = 0;
                    entry->bytesPerFrame = 0;
                }
            }
            continue;
        }
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_CHANNEL_LAYOUT:
            // Outside QuickTime-compatible files a layout is used for 'alac' entries alone; for
            // other codecs it is dropped without an error.
            if (!file->qt_compatible && entry->type.fourcc != VELMOR_4CC('a', 'l', 'a', 'c'))
                continue;
            err = add_channel_layout(entry, summary, record);
            break;
        case VELMOR_CODEC_SPECIFIC_DATA_TYPE_GLOBAL_HEADER:
            err = add_global_header(entry, record);
            break;
        default:
            err = add_box_bytes(entry, record);
            break;
        }
        if (err < 0)
            return err;
    }
    return 0;
}

// The set-up of the form the codec type and the file's brands choose.
int setup_form(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    const velmor_file_t *file = entry->file;
    // A reference, not a copy: a set-up that changes entry->type changes this too. Each branch
    // returns straight after its set-up, so no later test sees the changed type.
    const isom_type_tag_t &type = entry->type;
    // The order of the tests matters, since the first match decides. Both 'mp4a' tags are treated
    // alike here: the file picks the form, and the set-up then writes the matching tag into the
    // entry.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_MP4A) || isom_type_equal(type, VELMOR_CODEC_TYPE_QT_MP4A))
        return wants_qt_mp4a(file) ? isom_add_mp4a_wave_tree(entry, summary) : setup_iso_mp4a(entry, summary);
    if (isom_is_lpcm_type(entry))
        return isom_setup_qt_lpcm_entry(entry, summary);
    // ISO compatibility takes precedence for this tag: a file flagged as both ISO and QuickTime
    // compatible gets the ISO form. The next test deals with the remaining ALAC cases.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_ALAC) && file->iso_compatible)
        return isom_setup_iso_audio_entry(entry, summary);
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_ALAC) || isom_type_equal(type, VELMOR_CODEC_TYPE_QT_ALAC))
        return file->qt_compatible ? isom_setup_qt_audio_entry(entry, summary)
                                   : isom_setup_iso_audio_entry(entry, summary);
    // DTS, and EC-3 below, are tested before the general QuickTime branch, so they keep their
    // ISO-style form in QuickTime-compatible files as well.
    if (isom_is_dts_type(type))
        return setup_dts(entry, summary);
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_EC_3))
        return isom_setup_iso_audio_entry(entry, summary);
    if (file->qt_compatible)
        return isom_setup_qt_audio_entry(entry, summary);
    // Reached by AMR types when the file is not QuickTime compatible. As no other type enters
    // setup_iso_amr, it can take anything but SAMR for wide band.
    if (isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_SAMR) || isom_type_equal(type, VELMOR_CODEC_TYPE_ISO_SAWB))
        return setup_iso_amr(entry);
    return isom_setup_iso_audio_entry(entry, summary);
}

} // namespace

int isom_setup_iso_audio_entry(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    set_iso_defaults(entry);
    // A rate of 44100 is stored directly as 0xAC440000. One such as 96000 does not fit the 16
    // integer bits, so the field is derived from the media timescale instead, without a warning.
    if (summary->frequency <= 0xFFFF)
        entry->samplerate = summary->frequency << 16;
    else
        isom_fit_samplerate(entry, 0);
    return 0;
}

// Stores the media timescale as a 16.16 rate, dividing out its smallest prime factors until it
// fits 16 bits. The entry must already be linked into the tree, as the timescale is found through
// its parents; 0 stays in the field when none is found.
void isom_fit_samplerate(isom_audio_sample_entry_t *entry, int warn)
{
    entry->samplerate = 0;
    isom_box_t *media = entry->parent;
    // From the sample description box, three steps up pass the sample table and the media
    // information to reach the media box. A shorter chain ends the loop early and is caught by the
    // type test below.
    for (int i = 0; i < 3 && VELMOR_IS_EXISTING_BOX(media); i++)
        media = media->parent;
    if (!VELMOR_IS_EXISTING_BOX(media) || !isom_type_equal(media->type, VELMOR_BOX_TYPE_ISO_MDIA))
        return;
    isom_mdhd_t *mdhd = ((isom_mdia_t *)media)->mdhd;
    if (!VELMOR_IS_EXISTING_BOX(mdhd))
        return;
    uint32_t t = mdhd->timescale;
    bool reduced = false;
    // Timescale 192000 is halved to 96000 and then 48000, which fits. The divisor is not reset
    // after a division, since smaller factors are already gone. A prime such as 65537 is divided
    // by itself and ends at 1.
    for (uint32_t d = 2; t > 1 && t > 0xFFFF;) {
        // Past the square root the remaining value is prime: it is the next divisor.
        if (d > t / d)
            d = t;
        if (t % d == 0) {
            t /= d;
            reduced = true;
        } else {
            d = d == 2 ? 3 : d + 2;
        }
    }
    if (reduced && warn)
        velmor_log_message(nullptr, VELMOR_LOG_WARNING, "samplerate does not match the media timescale.\n");
    // A value of 0 or 1 is no usable rate and is reported as 0.
    entry->samplerate = t > 1 ? t << 16 : 0;
}

// Serves both 'mp4a' forms: the parent is the sample entry in the ISO form and the 'wave' box in
// the QuickTime form. Either kind of record is first brought to the bytes of a complete 'esds'
// box, then parsed into a descriptor tree.
int isom_add_esds_from_summary(isom_box_t *parent, const isom_summary_t *summary)
{
    const isom_codec_specific_t *record =
        first_record_of_type(summary, VELMOR_CODEC_SPECIFIC_DATA_TYPE_MP4SYS_DECODER_CONFIG);
    if (!record)
        return -1;
    uint8_t *bytes;
    uint32_t size = 0;
    if (record->format == VELMOR_CODEC_SPECIFIC_FORMAT_UNSTRUCTURED) {
        // A private copy, so that both branches leave a block that this function frees. The bytes
        // must include the box header, because parsing starts 12 bytes in.
        bytes = (uint8_t *)velmor_copy_block(record->data.unstructured, record->size);
        if (!bytes)
            return -2;
        size = record->size;
    } else {
        if (!record->data.structured)
            return -1;
        bytes = mp4sys_build_esds((const mp4sys_decoder_params_t *)record->data.structured, &size);
        if (!bytes)
            return -1;
    }
    isom_esds_t *esds = isom_new_esds(parent);
    if (!VELMOR_IS_EXISTING_BOX(esds)) {
        free(bytes);
        return -1;
    }
    // The ES_Descriptor follows the box size, type, version and flags.
    mp4sys_descriptor_t *descriptor = nullptr;
    // Guards the unsigned subtraction below, which would wrap for a shorter block. With 12 bytes
    // or fewer no descriptor is read, and the new box is removed again.
    if (size > 12) {
        velmor_bs_t *bs = velmor_bs_create();
        if (bs && velmor_bs_import(bs, bytes + 12, size - 12) == 0)
            descriptor = mp4sys_read_descriptor(bs, nullptr);
        velmor_bs_destroy(bs);
    }
    free(bytes);
    // A descriptor of another kind is released and then handled like a failed parse.
    if (descriptor && descriptor->tag != MP4SYS_ES_DESCRIPTOR_TAG) {
        mp4sys_remove_descriptor(descriptor);
        descriptor = nullptr;
    }
    if (!descriptor) {
        isom_box_remove(esds);
        return -1;
    }
    esds->ES = descriptor;
    return 0;
}

int isom_add_mp4a_wave_tree(isom_audio_sample_entry_t *entry, const isom_audio_summary_t *summary)
{
    using namespace isom_new_detail;
    isom_wave_t *wave = isom_new_wave(entry);
    if (!VELMOR_IS_EXISTING_BOX(wave))
        return -1;
    isom_frma_t *frma = isom_new_frma(wave);
    // Each box is made only if the one before it succeeded, so testing the terminator covers the
    // whole chain, and removing the 'wave' box undoes it.
    isom_mp4a_t *mp4a = VELMOR_IS_EXISTING_BOX(frma)
                            ? make_box(wave, isom_mp4a_sentinel, VELMOR_BOX_TYPE_QT_MP4A,
                                       VELMOR_PRECEDENCE_HEADER, isom_release_parent_slot)
                            : nullptr;
    if (mp4a) {
        mp4a->unknown = 0;
        record_in_slot(wave, wave->mp4a, mp4a);
    }
    isom_terminator_t *terminator = mp4a ? isom_new_terminator(wave) : nullptr;
    if (!VELMOR_IS_EXISTING_BOX(terminator)) {
        isom_box_remove(wave);
        return -1;
    }
    frma->data_format = entry->type.fourcc;
    int err = isom_add_esds_from_summary(wave, summary);
    if (err < 0)
        return err;
    uint32_t channels = summary->channels, frequency = summary->frequency;
    entry->type = VELMOR_CODEC_TYPE_QT_MP4A;
    // Version 1 holds at most two channels and a rate of 16 integer bits. Stereo at 48000 Hz gives
    // version 1; six channels, or stereo at 96000 Hz, give version 2.
    entry->version = channels > 2 || frequency > 0xFFFF ? 2 : 1;
    // In version 2 this is a fixed 3 and the real count goes to numAudioChannels. In version 1 it
    // is the summary's own count, which the line above has limited to 2.
    entry->channelcount = (uint16_t)(entry->version == 2 ? 3 : channels < 2 ? channels : 2);
    entry->samplesize = 16;
    entry->compression_ID = -2;
    entry->packet_size = 0;
    if (entry->version == 1) {
        // Cannot overflow: the choice of version 1 has already established that the frequency fits
        // 16 bits.
        entry->samplerate = frequency << 16;
        entry->samplesPerPacket = summary->samples_per_frame;
        entry->bytesPerPacket = 1;
        entry->bytesPerFrame = channels;
        entry->bytesPerSample = 2;
        return 0;
    }
    // A fixed 1.0 in 16.16 form; the real rate is carried by audioSampleRate, which is not bound
    // to 16 integer bits.
    entry->samplerate = 0x00010000;
    entry->sizeOfStructOnly = 72;
    entry->audioSampleRate = isom_double_bits((double)frequency);
    entry->numAudioChannels = channels;
    entry->always7F000000 = 0x7F000000;
    entry->constBitsPerChannel = 0;
    entry->formatSpecificFlags = 0;
    entry->constBytesPerAudioPacket = 0;
    entry->constLPCMFramesPerAudioPacket = summary->samples_per_frame;
    return 0;
}

int isom_make_audio_entry(isom_stsd_t *stsd, const isom_summary_t *summary)
{
    if (!stsd || !VELMOR_IS_EXISTING_BOX(stsd->file) || !summary)
        return -1;
    // The audio fields are read below: a summary of another form does not hold them.
    if (summary->summary_type != VELMOR_SUMMARY_TYPE_AUDIO)
        return -1;
    // Done before the entry is made, so a summary without its needed records leaves the sample
    // description box unchanged and its error code reaches the caller.
    int err = isom_check_summary(summary);
    if (err < 0)
        return err;
    assert(VELMOR_IS_EXISTING_BOX(stsd));
    const isom_audio_summary_t *audio = (const isom_audio_summary_t *)summary;
    // The entry starts with the summary's codec type, which setup_form uses to choose the form,
    // and is linked under `stsd`, which isom_fit_samplerate needs to find the media header.
    isom_audio_sample_entry_t *entry = isom_new_linked_entry(stsd, isom_audio_sample_entry_sentinel,
                                                             summary->codec_type, isom_unlink_from_parent_list);
    if (!entry)
        return -1;
    entry->manager |= VELMOR_AUDIO_ENTRY;
    entry->data_reference_index = (uint16_t)summary->data_reference_index;
    err = setup_form(entry, audio);
    if (err == 0)
        err = walk_records(entry, audio);
    // Set-ups and record walk may stop halfway; the entry is removed here as a whole, and the
    // first error is returned.
    if (err < 0) {
        isom_box_remove(entry);
        return err;
    }
    // Settled last, so that neither a set-up nor a record can leave another value in versions 0
    // and 2. Version 1 keeps what they chose.
    if (entry->version == 0)
        entry->compression_ID = 0;
    else if (entry->version == 2)
        entry->compression_ID = -2;
    return 0;
}
