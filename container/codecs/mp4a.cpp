/*
 * Builds, serializes, parses and prints the MPEG-4 AudioSpecificConfig carried as decoder specific
 * info. Building runs from audio_specific_config_create, which checks the parameters and fills a
 * record, through audio_specific_config_write, which turns it into bits, to the exported byte
 * block. Reading runs the other way: audio_specific_config_parse fills the same kind of record
 * from bytes, and the print functions format it. The untyped specific pointer ties the two paths
 * together: audioObjectType alone tells which struct it points to, so writing, printing and
 * freeing must all classify the type in the same way.
 */
#include "container/codecs/mp4a.h"

#include <cassert>
#include <cstdlib>

#include "container/common/utils.h"

// Rows run from the highest frequency to the lowest, and the row number doubles as the
// samplingFrequencyIndex, so rows can't be reordered. The lower_bound of 0 in the last row
// guarantees that a downward search by range stops inside the table.
const mp4a_sampling_frequency_row_t mp4a_sampling_frequency_table[13] = {
    {92017, 96000, 0, 15, 0},  {75132, 88200, 1, 15, 1},  {55426, 64000, 2, 15, 2},
    {46009, 48000, 3, 0, 3},   {37566, 44100, 4, 1, 4},   {27713, 32000, 5, 2, 5},
    {23004, 24000, 6, 3, 6},   {18783, 22050, 7, 4, 7},   {13856, 16000, 8, 5, 8},
    {11502, 12000, 9, 6, 9},   {9391, 11025, 10, 7, 10},  {8000, 8000, 11, 8, 11},
    {0, 7350, 11, 15, 12},
};

namespace {

// Indexed directly by audio object type, so the reserved slots must stay to keep later names in
// place: ALS has to remain at position 36.
const char *const audio_object_type_names[46] = {
    "NULL", "AAC MAIN", "AAC LC (Low Complexity)", "AAC SSR (Scalable Sample Rate)",
    "AAC LTP (Long Term Prediction)", "SBR (Spectral Band Replication)", "AAC scalable", "TwinVQ",
    "CELP (Code Excited Linear Prediction)", "HVXC (Harmonic Vector Excitation Coding)",
    "reserved", "reserved", "TTSI (Text-To-Speech Interface)", "Main synthetic",
    "Wavetable synthesis", "General MIDI", "Algorithmic Synthesis and Audio FX", "ER AAC LC",
    "reserved", "ER AAC LTP", "ER AAC scalable", "ER Twin VQ",
    "ER BSAC (Bit-Sliced Arithmetic Coding)", "ER AAC LD", "ER CELP", "ER HVXC",
    "ER HILN (Harmonic and Individual Lines plus Noise)", "ER Parametric",
    "SSC (SinuSoidal Coding)", "PS (Parametric Stereo)", "MPEG Surround", "escape", "Layer-1",
    "Layer-2", "Layer-3", "DST (Direct Stream Transfer)", "ALS (Audio Lossless Coding)",
    "SLS (Scalable Lossless Coding)", "SLS non-core", "ER AAC ELD", "SMR Simple", "SMR Main",
    "USAC (Unified Speech and Audio Coding)", "SAOC", "LD MPEG Surround", "SAOC-DE",
};

// An 11-bit marker that announces SBR signalling appended after the core configuration.
constexpr uint32_t sync_extension_type_sbr = 0x2B7;

// Tells for which object types specific points to a ga_specific_config_t. Parsing, printing and
// freeing rely on the same answer; if they disagreed, the pointer would be cast to the wrong
// struct.
bool is_ga_type(uint32_t type)
{
    return (type >= 1 && type <= 4) || type == 6 || type == 7 || type == 17 ||
           (type >= 19 && type <= 23);
}

bool is_mpeg_1_2_type(uint32_t type)
{
    return type >= MP4A_AUDIO_OBJECT_TYPE_LAYER_1 && type <= MP4A_AUDIO_OBJECT_TYPE_LAYER_3;
}

// Frees the specific record along with the block it may own. The type must be the one the record
// was made for, because it decides which struct the pointer is cast to.
void free_specific(uint32_t type, void *specific)
{
    if (!specific)
        return;
    // Only the ALS and GA structs hold an inner pointer; the MPEG-1/2 one is released by the final
    // free alone. An ALS record made by the parser has null data, which free accepts.
    if (type == MP4A_AUDIO_OBJECT_TYPE_ALS)
        free(((als_specific_config_t *)specific)->data);
    else if (is_ga_type(type))
        free(((ga_specific_config_t *)specific)->extension);
    free(specific);
}

// Types below 32 fit in 5 bits. Larger ones are written as the escape value 31 followed by 6 bits
// holding type - 32, so ALS (36) becomes 31 then 4, 11 bits in all. The parser reverses this by
// adding 32.
void write_object_type(velmor_bitstream_t *bits, uint32_t type)
{
    if (type < 32) {
        velmor_bitstream_write(bits, 5, type);
    } else {
        velmor_bitstream_write(bits, 5, MP4A_AUDIO_OBJECT_TYPE_ESCAPE);
        velmor_bitstream_write(bits, 6, type - 32);
    }
}

// Takes a packed frequency word, not a plain frequency. The 24-bit frequency follows only when the
// index is 15, so this costs either 4 or 28 bits.
void write_frequency(velmor_bitstream_t *bits, uint32_t word)
{
    uint32_t index = mp4a_sampling_frequency_index(word);
    velmor_bitstream_write(bits, 4, index);
    if (index == 0xF)
        velmor_bitstream_write(bits, 24, mp4a_sampling_frequency(word));
}

} // namespace

// Validates the parameters, packs the frequency words and attaches a specific record suited to the
// object type. The caller owns the result and releases it with audio_specific_config_free. The
// frequency is that of the core coder; with SBR the extension frequency is derived from it by
// doubling.
audio_specific_config_t *audio_specific_config_create(uint32_t audio_object_type,
                                                      uint32_t frequency, uint32_t channels,
                                                      uint32_t sbr_mode, const uint8_t *als,
                                                      uint32_t als_length)
{
    switch (audio_object_type) {
    case 1: case 2: case 3: case 4: case 7: case 32: case 33: case 34: case 36:
        break;
    default:
        return nullptr;
    }
    if (frequency == 0 || channels == 0 || channels == 7 || channels > 8)
        return nullptr;
    // Channel configuration 7 stands for eight channels, which is why a count of 7 was refused
    // above and 8 is mapped to 7. Counts 1 to 6 are their own code.
    uint32_t channel_configuration = channels == 8 ? 7 : channels;
    audio_specific_config_t *asc = (audio_specific_config_t *)calloc(1, sizeof(*asc));
    if (!asc)
        return nullptr;
    asc->sbr_mode = sbr_mode;
    asc->audioObjectType = audio_object_type;
    if (sbr_mode != MP4A_SBR_NONE || audio_object_type <= 5) {
        // Finds the row whose range holds the frequency; it need not match exactly. For 22050 the
        // loop passes the bounds down to 23004 and stops at row 7, whose bound is 18783.
        // Frequencies from 92017 up stay in row 0.
        uint32_t row = 0;
        if (frequency < mp4a_sampling_frequency_table[0].lower_bound)
            for (row = 1; mp4a_sampling_frequency_table[row].lower_bound > frequency; row++) {
            }
        const mp4a_sampling_frequency_row_t &r = mp4a_sampling_frequency_table[row];
        // Only an exact match may use the short index. 22050 gives index 7, while 22000 falls in
        // the same row but gets index 15 and is written out in 24 bits.
        uint32_t index = frequency == r.frequency ? row : 0xF;
        asc->frequency_word = mp4a_frequency_word(index, frequency, channel_configuration);
        if (sbr_mode != MP4A_SBR_NONE) {
            // The first three rows, from 55426 Hz up, have no index for the doubled frequency, so
            // SBR is refused there. Nothing hangs off asc yet, so a plain free is enough.
            if (row < 3) {
                free(asc);
                return nullptr;
            }
            asc->extensionAudioObjectType = MP4A_AUDIO_OBJECT_TYPE_SBR;
        }
        // These two modes write an extension frequency, so it is set to twice the core one: 22050
        // lands in row 7, whose doubled_index 4 is the row of 44100. Row 12 has doubled_index 15,
        // so 7350 is carried as an explicit 14700. In the other modes the core word is copied with
        // its top four bits, the channel configuration, masked off.
        if (sbr_mode == MP4A_SBR_BACKWARD_COMPATIBLE_PRESENT || sbr_mode == MP4A_SBR_HIERARCHICAL)
            asc->extension_frequency_word = mp4a_frequency_word(r.doubled_index, 2 * frequency, 0);
        else
            asc->extension_frequency_word = asc->frequency_word & 0x0FFFFFFF;
    } else {
        // Without SBR, the types above 5 need an exact table match; any other frequency keeps
        // index 15 and is stored explicitly.
        uint32_t index = 0xF;
        for (uint32_t row = 0; row < 13; row++) {
            if (mp4a_sampling_frequency_table[row].frequency == frequency) {
                index = row;
                break;
            }
        }
        asc->frequency_word = mp4a_frequency_word(index, frequency, channel_configuration);
        asc->extension_frequency_word = asc->frequency_word & 0x0FFFFFFF;
    }
    // Each branch allocates the struct that the type implies. Zeroed GA and MPEG-1/2 records
    // already are the wanted configuration, with all their flags 0.
    if (audio_object_type >= 1 && audio_object_type <= 4) {
        // Object types 1 to 4 refuse eight channels, so that count is left to the MPEG-1/2 layers
        // and ALS. The check stands before the allocation, so only asc needs freeing.
        if (channel_configuration == 7) {
            free(asc);
            return nullptr;
        }
        asc->specific = calloc(1, sizeof(ga_specific_config_t));
    } else if (is_mpeg_1_2_type(audio_object_type)) {
        asc->specific = calloc(1, sizeof(mpeg_1_2_specific_config_t));
    } else if (audio_object_type == MP4A_AUDIO_OBJECT_TYPE_ALS && als && als_length) {
        als_specific_config_t *config = (als_specific_config_t *)calloc(1, sizeof(*config));
        if (config) {
            // The record keeps its own copy, so the caller's buffer may go away after this call.
            // Only size and data are filled; the decoded ALS fields stay zero.
            config->data = (uint8_t *)velmor_copy_block(als, als_length);
            config->size = als_length;
            if (!config->data) {
                free(config);
                config = nullptr;
            }
        }
        asc->specific = config;
    }
    // One check covers a failed allocation, ALS without bytes and any type for which no branch
    // above made a record. A config returned from here therefore has a non-null specific.
    if (!asc->specific) {
        free(asc);
        return nullptr;
    }
    return asc;
}

// Emits the fields in bitstream order, with sbr_mode choosing the layout. AAC LC at 44100 Hz in
// stereo without SBR gives 5 bits of 2, 4 bits of 4, 4 bits of 2 and three zero GA flags, exactly
// 16 bits.
void audio_specific_config_write(velmor_bs_t *bs, const audio_specific_config_t *asc)
{
    if (!bs || !asc)
        return;
    velmor_bitstream_t bits = {bs, 0, 0};
    // Hierarchical signalling puts the SBR type in front, and the core type follows after the
    // extension frequency. For an AAC LC core at 22050 Hz the order is 5, index 7, channels, index
    // 4, then 2.
    write_object_type(&bits, asc->sbr_mode == MP4A_SBR_HIERARCHICAL ? asc->extensionAudioObjectType
                                                                      : asc->audioObjectType);
    write_frequency(&bits, asc->frequency_word);
    velmor_bitstream_write(&bits, 4, mp4a_channel_configuration(asc->frequency_word));
    if (asc->sbr_mode == MP4A_SBR_HIERARCHICAL) {
        write_frequency(&bits, asc->extension_frequency_word);
        write_object_type(&bits, asc->audioObjectType);
    }
    if (asc->specific) {
        uint32_t type = asc->audioObjectType;
        if (type >= 1 && type <= 5) {
            const ga_specific_config_t *ga = (const ga_specific_config_t *)asc->specific;
            velmor_bitstream_write(&bits, 1, ga_frame_length_flag(ga));
            velmor_bitstream_write(&bits, 1, ga_depends_on_core_coder(ga));
            velmor_bitstream_write(&bits, 1, ga_extension_flag(ga));
        } else if (is_mpeg_1_2_type(type)) {
            velmor_bitstream_write(&bits, 1,
                                   ((const mpeg_1_2_specific_config_t *)asc->specific)->extension);
        } else if (type == MP4A_AUDIO_OBJECT_TYPE_ALS) {
            const als_specific_config_t *als = (const als_specific_config_t *)asc->specific;
            // Five zero fill bits bring the header to a byte boundary. Without hierarchical
            // signalling, the escaped type 36 takes 11 bits, the index 4 and the channels 4; with
            // the fill that makes 24, or 48 when an explicit frequency is present.
            velmor_bitstream_write(&bits, 5, 0);
            // The bits so far fill whole bytes; the ALS bytes follow them directly.
            velmor_bitstream_flush(&bits);
            // The ALS bytes go straight into bs, past the bit writer, so its count must start from
            // zero for whatever is written after them.
            bits.bit_count = 0;
            velmor_bs_write_bytes(bs, als->size, als->data);
        }
    }
    // Backward compatible signalling comes last, so that a reader which knows only the core
    // configuration can stop before it. The two modes differ in the flag bit: 0 ends the
    // extension, 1 is followed by the extension frequency.
    if (asc->sbr_mode == MP4A_SBR_BACKWARD_COMPATIBLE_ABSENT ||
        asc->sbr_mode == MP4A_SBR_BACKWARD_COMPATIBLE_PRESENT) {
        velmor_bitstream_write(&bits, 11, sync_extension_type_sbr);
        write_object_type(&bits, asc->extensionAudioObjectType);
        if (asc->extensionAudioObjectType == MP4A_AUDIO_OBJECT_TYPE_SBR) {
            if (asc->sbr_mode == MP4A_SBR_BACKWARD_COMPATIBLE_ABSENT) {
                velmor_bitstream_write(&bits, 1, 0);
            } else {
                velmor_bitstream_write(&bits, 1, 1);
                write_frequency(&bits, asc->extension_frequency_word);
            }
        }
    }
    velmor_bitstream_flush(&bits);
}

// Runs create, write and export, then drops both intermediates. On any failure the result is null
// and length is left untouched; length may itself be null.
uint8_t *build_decoder_specific_info(uint32_t audio_object_type, uint32_t frequency,
                                     uint32_t channels, uint32_t sbr_mode, const uint8_t *als,
                                     uint32_t als_length, uint32_t *length)
{
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return nullptr;
    audio_specific_config_t *asc = audio_specific_config_create(audio_object_type, frequency,
                                                                channels, sbr_mode, als, als_length);
    if (!asc) {
        velmor_bs_destroy(bs);
        return nullptr;
    }
    audio_specific_config_write(bs, asc);
    uint32_t size = 0;
    uint8_t *bytes = velmor_bs_export(bs, &size);
    if (bytes && length)
        *length = size;
    audio_specific_config_free(asc);
    velmor_bs_destroy(bs);
    return bytes;
}

// Reads the fixed ALS fields in stream order, starting right after the fill bits that the caller
// has skipped. asc->specific is overwritten, so it must be empty on entry, and it is set only on
// success. The size and data members stay zero, since they serve the building path.
int als_specific_config_parse(velmor_bitstream_t *bits, audio_specific_config_t *asc)
{
    als_specific_config_t *als = (als_specific_config_t *)calloc(1, sizeof(*als));
    if (!als)
        return -2;
    als->als_id = (uint32_t)velmor_bitstream_read(bits, 32);
    als->samp_freq = (uint32_t)velmor_bitstream_read(bits, 32);
    als->samples = (uint32_t)velmor_bitstream_read(bits, 32);
    als->channels = (uint16_t)velmor_bitstream_read(bits, 16);
    // The four fields are read from the stream one after another and then packed from bit 0
    // upwards. A file type of 1 with resolution 1, integer samples and msb_first 0 gives 1 | 1 <<
    // 3 = 9.
    uint32_t file_type = (uint32_t)velmor_bitstream_read(bits, 3);
    uint32_t resolution = (uint32_t)velmor_bitstream_read(bits, 3);
    uint32_t floating = (uint32_t)velmor_bitstream_read(bits, 1);
    uint32_t msb_first = (uint32_t)velmor_bitstream_read(bits, 1);
    als->format_bits = (uint8_t)(file_type | resolution << 3 | floating << 6 | msb_first << 7);
    als->frame_length = (uint16_t)velmor_bitstream_read(bits, 16);
    als->random_access = (uint8_t)velmor_bitstream_read(bits, 8);
    // ra_flag 2, adapt_order 1, coef_table 2, long_term_prediction 1, max_order 10,
    // block_switching 2, then eight 1-bit flags, reserved 5, aux_data_enabled 1.
    static const uint32_t widths[] = {2, 1, 2, 1, 10, 2, 1, 1, 1, 1, 1, 1, 1, 1, 5, 1};
    // Packs the 16 fields so that the first one read lands in the lowest bits. The widths add up
    // to 32, filling the word exactly, and the last shift is 31. For example, max_order starts at
    // bit 6, so a value of 10 adds 0x280. The order here must match the shifts in
    // print_als_specific_config.
    uint32_t coding = 0;
    uint32_t shift = 0;
    for (uint32_t width : widths) {
        coding |= (uint32_t)velmor_bitstream_read(bits, width) << shift;
        shift += width;
    }
    als->coding_bits = coding;
    asc->specific = als;
    return 0;
}

// Reads the common header, then the specific part for the types it knows. Other types still
// succeed, with a null specific, so users of the record must check that pointer. sbr_mode stays
// MP4A_SBR_NONE, and reading stops after the specific part, leaving trailing bytes alone.
audio_specific_config_t *audio_specific_config_parse(const uint8_t *bytes, uint32_t length)
{
    if (!bytes || length == 0)
        return nullptr;
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    if (!bits)
        return nullptr;
    audio_specific_config_t *asc = nullptr;
    // asc stays null both when the import fails and when the allocation does, so the check below
    // handles the two together.
    if (velmor_bs_import(bits->bs, bytes, length) == 0)
        asc = (audio_specific_config_t *)calloc(1, sizeof(*asc));
    if (!asc) {
        velmor_bitstream_free_memory(bits);
        return nullptr;
    }
    uint32_t type = (uint32_t)velmor_bitstream_read(bits, 5);
    // The value 31 announces 6 more bits, so escaped types range from 32 to 95.
    if (type == MP4A_AUDIO_OBJECT_TYPE_ESCAPE) {
        type = 32 + (uint32_t)velmor_bitstream_read(bits, 6);
        asc->extensionAudioObjectType = type;
    }
    asc->audioObjectType = type;
    uint32_t index = (uint32_t)velmor_bitstream_read(bits, 4);
    uint32_t frequency = index == 0xF ? (uint32_t)velmor_bitstream_read(bits, 24) : 0;
    uint32_t channel_configuration = (uint32_t)velmor_bitstream_read(bits, 4);
    asc->frequency_word = mp4a_frequency_word(index, frequency, channel_configuration);
    bool ok = true;
    if (is_ga_type(type)) {
        ga_specific_config_t *ga = (ga_specific_config_t *)calloc(1, sizeof(*ga));
        if (ga) {
            uint32_t frame_length = (uint32_t)velmor_bitstream_read(bits, 1);
            uint32_t depends = (uint32_t)velmor_bitstream_read(bits, 1);
            // The 14-bit delay is present in the stream only when dependsOnCoreCoder is set.
            // Reading it unconditionally would shift the extension flag and everything after it.
            uint32_t delay = depends ? (uint32_t)velmor_bitstream_read(bits, 14) : 0;
            uint32_t extension = (uint32_t)velmor_bitstream_read(bits, 1);
            ga->bits = frame_length | depends << 1 | delay << 2 | extension << 16;
        }
        asc->specific = ga;
        ok = ga != nullptr;
    } else if (is_mpeg_1_2_type(type)) {
        mpeg_1_2_specific_config_t *mpeg = (mpeg_1_2_specific_config_t *)calloc(1, sizeof(*mpeg));
        if (mpeg)
            mpeg->extension = (uint8_t)velmor_bitstream_read(bits, 1);
        asc->specific = mpeg;
        ok = mpeg != nullptr;
    } else if (type == MP4A_AUDIO_OBJECT_TYPE_ALS) {
        // Skips the five fill bits that the writer puts before the ALS part; the value isn't
        // needed, but the read moves the position.
        velmor_bitstream_read(bits, 5);
        ok = als_specific_config_parse(bits, asc) == 0;
    }
    // The record holds plain values and its own allocations, nothing that points into the bit
    // reader, so the reader can go before the outcome is checked.
    velmor_bitstream_free_memory(bits);
    if (!ok) {
        // When a specific allocation failed, asc->specific is still null, which free_specific
        // ignores, so the ordinary release function works on this partial record.
        audio_specific_config_free(asc);
        return nullptr;
    }
    return asc;
}

void audio_specific_config_free(audio_specific_config_t *asc)
{
    if (!asc)
        return;
    // The type is read from asc to pick the right cleanup, so this has to precede free(asc). It
    // also means audioObjectType must not change once specific is attached.
    free_specific(asc->audioObjectType, asc->specific);
    free(asc);
}

// Prints the decoded ALS fields, unpacking format_bits and coding_bits with the same bit positions
// that als_specific_config_parse used to pack them. The raw size and data of a built record are
// not looked at.
void print_als_specific_config(FILE *fp, const als_specific_config_t *als, int indent)
{
    static const char *const file_types[] = {"raw", "wave", "aiff", "bwf"};
    static const char *const ra_flags[] = {"not stored", "stored at the beginning of frame_data()",
                                           "stored at the end of ALSSpecificConfig", "?"};
    velmor_print_indented(fp, indent, "[ALSSpecificConfig]\n");
    int in = indent + 1;
    uint8_t file_type = als->format_bits & 7;
    uint8_t resolution = (als->format_bits >> 3) & 7;
    uint8_t floating = (als->format_bits >> 6) & 1;
    uint8_t msb_first = (als->format_bits >> 7) & 1;
    uint32_t c = als->coding_bits;
    velmor_print_indented(fp, in, "als_id = 0x%x\n", als->als_id);
    velmor_print_indented(fp, in, "samp_freq = %u Hz\n", als->samp_freq);
    velmor_print_indented(fp, in, "samples = %u\n", als->samples);
    velmor_print_indented(fp, in, "channels = %hu\n", als->channels);
    // file_type has 3 bits but only four names exist, so values 4 to 7 are printed as bare
    // numbers. ra_flag has 2 bits and four strings, so it needs no such check.
    if (file_type < 4)
        velmor_print_indented(fp, in, "file_type = %hhu (%s file)\n", file_type, file_types[file_type]);
    else
        velmor_print_indented(fp, in, "file_type = %hhu\n", file_type);
    // Codes 0 to 3 mean 8, 16, 24 and 32 bits: code 2 gives 8 * 2 + 8 = 24. Higher codes have no
    // size to show.
    if (resolution < 4)
        velmor_print_indented(fp, in, "resolution = %hhu (%d-bit)\n", resolution, 8 * resolution + 8);
    else
        velmor_print_indented(fp, in, "resolution = %hhu\n", resolution);
    velmor_print_indented(fp, in, "floating = %hhu (%s)\n", floating,
                          floating ? "IEEE 32-bit floating-point" : "integer");
    // Byte order means nothing for 8-bit samples, so at resolution 0 the same bit tells signed
    // from unsigned data instead.
    if (resolution == 0)
        velmor_print_indented(fp, in, "msb_first = %hhu (%ssigned data)\n", msb_first,
                              msb_first ? "" : "un");
    else
        velmor_print_indented(fp, in, "msb_first = %hhu (%s-endian)\n", msb_first,
                              msb_first ? "big" : "little");
    velmor_print_indented(fp, in, "frame_length = %hu\n", als->frame_length);
    velmor_print_indented(fp, in, "random_access = %hhu\n", als->random_access);
    velmor_print_indented(fp, in, "ra_flag = %hhu (ra_unit_size is %s)\n", (uint8_t)(c & 3),
                          ra_flags[c & 3]);
    velmor_print_indented(fp, in, "adapt_order = %hhu\n", (uint8_t)((c >> 2) & 1));
    velmor_print_indented(fp, in, "coef_table = %hhu\n", (uint8_t)((c >> 3) & 3));
    velmor_print_indented(fp, in, "long_term_prediction = %hhu\n", (uint8_t)((c >> 5) & 1));
    // max_order has 10 bits: printed whole, not cut to a byte.
    velmor_print_indented(fp, in, "max_order = %u\n", (c >> 6) & 0x3FF);
    velmor_print_indented(fp, in, "block_switching = %hhu\n", (uint8_t)((c >> 16) & 3));
    velmor_print_indented(fp, in, "bgmc_mode = %hhu\n", (uint8_t)((c >> 18) & 1));
    velmor_print_indented(fp, in, "sb_part = %hhu\n", (uint8_t)((c >> 19) & 1));
    velmor_print_indented(fp, in, "joint_stereo = %hhu\n", (uint8_t)((c >> 20) & 1));
    velmor_print_indented(fp, in, "mc_coding = %hhu\n", (uint8_t)((c >> 21) & 1));
    velmor_print_indented(fp, in, "chan_config = %hhu\n", (uint8_t)((c >> 22) & 1));
    velmor_print_indented(fp, in, "chan_sort = %hhu\n", (uint8_t)((c >> 23) & 1));
    velmor_print_indented(fp, in, "crc_enabled = %hhu\n", (uint8_t)((c >> 24) & 1));
    velmor_print_indented(fp, in, "RLSLMS = %hhu\n", (uint8_t)((c >> 25) & 1));
    velmor_print_indented(fp, in, "reserved = %hhu\n", (uint8_t)((c >> 26) & 0x1F));
    velmor_print_indented(fp, in, "aux_data_enabled = %hhu\n", (uint8_t)((c >> 31) & 1));
}

void print_audio_specific_config(FILE *fp, const uint8_t *dsi_payload, uint32_t dsi_payload_length,
                                 int indent)
{
    // With NDEBUG the assertion disappears; a null or empty payload then still ends quietly,
    // because the parser returns null for it.
    assert(fp && dsi_payload && dsi_payload_length);
    audio_specific_config_t *asc = audio_specific_config_parse(dsi_payload, dsi_payload_length);
    if (!asc)
        return;
    velmor_print_indented(fp, indent, "[AudioSpecificConfig]\n");
    int in = indent + 1;
    uint32_t type = asc->audioObjectType;
    // The name table ends at 45, while an escaped type can reach 95, so larger types are printed
    // by number only.
    if (type <= 45)
        velmor_print_indented(fp, in, "audioObjectType = %d (%s)\n", (int)type,
                              audio_object_type_names[type]);
    else
        velmor_print_indented(fp, in, "audioObjectType = %d\n", (int)type);
    uint8_t index = (uint8_t)mp4a_sampling_frequency_index(asc->frequency_word);
    velmor_print_indented(fp, in, "samplingFrequencyIndex = %hhu\n", index);
    // The explicit frequency was in the stream only for index 15; for other indexes the stored
    // value is 0 and would mislead.
    if (index == 0xF)
        velmor_print_indented(fp, in, "samplingFrequency = %u\n",
                              mp4a_sampling_frequency(asc->frequency_word));
    uint8_t configuration = (uint8_t)mp4a_channel_configuration(asc->frequency_word);
    velmor_print_indented(fp, in, "channelConfiguration = %hhu\n", configuration);
    if (asc->extensionAudioObjectType == MP4A_AUDIO_OBJECT_TYPE_SBR) {
        uint8_t ext_index = (uint8_t)mp4a_sampling_frequency_index(asc->extension_frequency_word);
        velmor_print_indented(fp, in, "extensionSamplingFrequencyIndex = %hhu\n", ext_index);
        if (ext_index == 0xF)
            velmor_print_indented(fp, in, "extensionSamplingFrequency = %u\n",
                                  mp4a_sampling_frequency(asc->extension_frequency_word));
        if (type == 22)
            velmor_print_indented(fp, in, "extensionChannelConfiguration = %hhu\n",
                                  (uint8_t)mp4a_channel_configuration(asc->extension_frequency_word));
    }
    // Types the parser has no specific part for arrive here with a null pointer. Otherwise the
    // tests follow the parser's own order, so each cast matches the struct allocated there.
    if (asc->specific) {
        if (is_ga_type(type)) {
            const ga_specific_config_t *ga = (const ga_specific_config_t *)asc->specific;
            velmor_print_indented(fp, in, "[GASpecificConfig]\n");
            velmor_print_indented(fp, in + 1, "frameLengthFlag = %hhu\n", (uint8_t)ga_frame_length_flag(ga));
            velmor_print_indented(fp, in + 1, "dependsOnCoreCoder = %hhu\n",
                                  (uint8_t)ga_depends_on_core_coder(ga));
            if (ga_depends_on_core_coder(ga))
                velmor_print_indented(fp, in + 1, "coreCoderDelay = %hu\n",
                                      (uint16_t)ga_core_coder_delay(ga));
            velmor_print_indented(fp, in + 1, "extensionFlag = %hhu\n", (uint8_t)ga_extension_flag(ga));
            // Channel configuration 0 means that the layout is described by a
            // program_config_element. Only its name is printed, since the record keeps none of its
            // content.
            if (configuration == 0)
                velmor_print_indented(fp, in + 1, "program_config_element()\n");
        } else if (is_mpeg_1_2_type(type)) {
            velmor_print_indented(fp, in, "[MPEG_1_2_SpecificConfig]\n");
            velmor_print_indented(fp, in + 1, "extension = %hhu\n",
                                  ((const mpeg_1_2_specific_config_t *)asc->specific)->extension);
        } else if (type == MP4A_AUDIO_OBJECT_TYPE_ALS) {
            print_als_specific_config(fp, (const als_specific_config_t *)asc->specific, in);
        }
    }
    audio_specific_config_free(asc);
}
