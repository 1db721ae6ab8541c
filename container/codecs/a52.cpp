/*
 * Reads AC-3 and E-AC-3 syncframe headers into parameter structs, and converts those structs to
 * and from dac3 and dec3 boxes, which it can also print as text. Header parsing takes its bits
 * from the bitstream in the parse state, which must stand at a syncword. E-AC-3 headers gather in
 * the pending substreams and reach the configuration only through eac3_commit_substreams, so a
 * configuration describes a finished set of substreams. The builders share finish_box, whose
 * result the caller frees. The hook tables at the end pair each box parser with its builder.
 */
#include "container/codecs/a52.h"

#include "container/codecs/box_bytes.h"
#include "container/codecs/codec_specific.h"
#include "container/common/bits.h"
#include "container/common/logger.h"
#include "container/common/utils.h"
#include "container/core/box/box.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// Indexed by fscod, in Hz. The zero at index 3 means that fscod alone gives no rate; the E-AC-3
// code relies on it to turn to fscod2.
static const uint32_t sample_rate_table[4] = {48000, 44100, 32000, 0};

// In kbit/s, indexed by frmsizecod >> 1, since two neighbouring frame size codes share one bit
// rate.
static const uint32_t bit_rate_table[20] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                            192, 224, 256, 320, 384, 448, 512, 576, 640, 0};

// Full-range channels for each acmod, without the LFE channel, which lfeon adds separately. Dual
// mono, acmod 0, counts as two.
static const uint8_t acmod_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

static const char *const service_names[7] = {
    "Main audio service: complete main (CM)",  "Main audio service: music and effects (ME)",
    "Associated service: visually impaired (VI)", "Associated service: hearing impaired (HI)",
    "Associated service: dialogue (D)",        "Associated service: commentary (C)",
    "Associated service: emergency (E)"};

static const char *const channel_configuration_names[8] = {
    "1 + 1: Dual mono",  "1/0: C",          "2/0: L, R",          "3/0: L, C, R",
    "2/1: L, R, S",      "3/1: L, C, R, S", "2/2: L, R, SL, SR", "3/2: L, C, R, SL, SR"};

// bsmod 7 gives the voice-over and karaoke readings of acmod.
static const char *const karaoke_configuration_names[8] = {
    "Undefined audio coding mode", "Undefined audio coding mode", "2/0: L, R",
    "3/0: L, M, R",                "2/1: L, R, V1",               "3/1: L, M, R, V1",
    "2/2: L, R, V1, V2",           "3/2: L, M, R, V1, V2"};

// The index is the bit number in chan_loc: 0x080 has bit 7 set and names the Lrs/Rrs pair.
static const char *const chan_loc_names[9] = {"LFE2",         "Cvh",          "Lvh/Rvh pair",
                                              "Lw/Rw pair",   "Lsd/Rsd pair", "Ts",
                                              "Cs",           "Lrs/Rrs pair", "Lc/Rc pair"};
// The chan_loc bits that stand for two speakers.
static const uint16_t chan_loc_pairs = 0x1 << 2 | 0x1 << 3 | 0x1 << 4 | 0x1 << 7 | 0x1 << 8;

// Value 7 has no single meaning, so acmod decides: 1 is voice over and 2 or more is karaoke.
// Larger values of bsmod would also land there, so the E-AC-3 printer, whose field has five bits,
// filters them out first.
static const char *service_name(uint8_t bsmod, uint8_t acmod)
{
    if (bsmod < 7)
        return service_names[bsmod];
    if (acmod == 0)
        return "Undefined service";
    if (acmod == 1)
        return "Associated service: voice over (VO)";
    return "Main audio service: karaoke";
}

static const char *channel_configuration_name(uint8_t bsmod, uint8_t acmod)
{
    return bsmod == 7 ? karaoke_configuration_names[acmod & 7]
                      : channel_configuration_names[acmod & 7];
}

// Reads and discards in steps of at most 32 bits, because some header fields are longer than one
// read: 264 bits become eight steps of 32 and one of 8.
static void skip_bits(velmor_bitstream_t *bits, uint32_t n)
{
    while (n) {
        uint32_t step = n > 32 ? 32 : n;
        velmor_bitstream_read(bits, step);
        n -= step;
    }
}

static uint32_t read_bits(velmor_bitstream_t *bits, uint32_t n)
{
    return (uint32_t)velmor_bitstream_read(bits, n);
}

// Bits still cached belong to the syncframe just read; the byte stream stays where it is.
static void drop_cached_bits(velmor_bitstream_t *bits)
{
    bits->bit_count = 0;
    bits->bits = 0;
}

// The bit writer's bytes as a new allocation, the first four bytes set to their count.
static uint8_t *finish_box(velmor_bitstream_t *bits, uint32_t *size)
{
    // The flush pushes the last bits out to the byte stream before its error flag is tested. The
    // writer is freed on success and failure alike, so callers must not touch it afterwards.
    velmor_bitstream_flush(bits);
    uint32_t count = 0;
    uint8_t *data = nullptr;
    if (!bits->bs->error)
        data = velmor_bs_export(bits->bs, &count);
    velmor_bitstream_free_memory(bits);
    // Anything shorter than the 8 bytes of size and type is not a box. On failure the result is
    // null and *size keeps its old value.
    if (!data || count < 8) {
        free(data);
        return nullptr;
    }
    box_bytes_put_be32(data, count);
    if (size)
        *size = count;
    return data;
}

// Returns 0 and logs a warning for the reserved code, so callers have to handle a zero rate.
uint32_t ac3_get_sample_rate(const ac3_specific_params_t *params)
{
    if (params->fscod >= 3) {
        velmor_log_message(nullptr, VELMOR_LOG_WARNING, "Unknown sampling rate is detected.\n");
        return 0;
    }
    return sample_rate_table[params->fscod];
}

// The fields are written as they are, without range checks. The payload takes 24 bits, so the box
// is 8 + 3 = 11 bytes long. The caller frees the result.
uint8_t *ac3_build_dac3_box(const ac3_specific_params_t *params, uint32_t *size)
{
    if (!params)
        return nullptr;
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    if (!bits)
        return nullptr;
    velmor_bitstream_write(bits, 32, 11);
    velmor_bitstream_write(bits, 32, VELMOR_4CC('d', 'a', 'c', '3'));
    velmor_bitstream_write(bits, 2, params->fscod);
    velmor_bitstream_write(bits, 5, params->bsid);
    velmor_bitstream_write(bits, 3, params->bsmod);
    velmor_bitstream_write(bits, 3, params->acmod);
    velmor_bitstream_write(bits, 1, params->lfeon);
    // Only the bit rate code is stored. The low bit of frmsizecod is lost: 31 is written as 15 and
    // comes back from the parser as 30.
    velmor_bitstream_write(bits, 5, params->frmsizecod >> 1);
    velmor_bitstream_write(bits, 5, 0);
    return finish_box(bits, size);
}

// Reads from the syncword up to lfeon, the last field the dac3 box needs. The fields are stored
// before they are checked, so after a return of -3 the params already hold the rejected values.
int ac3_parse_syncframe_header(ac3_parse_state_t *state)
{
    velmor_bitstream_t *bits = state->bits;
    ac3_specific_params_t *params = &state->params;
    skip_bits(bits, 32); // syncword, crc1
    params->fscod = (uint8_t)read_bits(bits, 2);
    params->frmsizecod = (uint8_t)read_bits(bits, 6);
    params->bsid = (uint8_t)read_bits(bits, 5);
    params->bsmod = (uint8_t)read_bits(bits, 3);
    params->acmod = (uint8_t)read_bits(bits, 3);
    // These mix fields are present only for certain channel layouts, and lfeon sits right behind
    // them, so a wrong condition would read lfeon from the wrong bit. With acmod 7 four bits are
    // skipped, with acmod 2 two, with acmod 1 none.
    if ((params->acmod & 1) && params->acmod != 1)
        skip_bits(bits, 2); // cmixlev
    if (params->acmod & 4)
        skip_bits(bits, 2); // surmixlev
    if (params->acmod == 2)
        skip_bits(bits, 2); // dsurmod
    params->lfeon = (uint8_t)read_bits(bits, 1);
    drop_cached_bits(bits);
    // Rejects the reserved sampling code, frame size codes beyond the 38 defined (19 bit rates,
    // two codes each) and streams that are not AC-3. The E-AC-3 parser accepts bsid 10 to 16, so
    // no header passes both.
    if (params->fscod == 3 || params->frmsizecod > 37 || params->bsid >= 10)
        return -3;
    return 0;
}

// Takes a complete box, header included, whose own size field must equal size. Every check comes
// before the first write, so params stay unchanged on -3.
int ac3_parse_dac3_bytes(ac3_specific_params_t *params, const uint8_t *data, uint64_t size)
{
    if (!data || size <= 10)
        return -3;
    uint64_t box_size;
    uint32_t payload;
    box_bytes_header(data, size, &box_size, &payload);
    if (box_size != size || payload + 3 > size)
        return -3;
    // The fields cross byte borders. Bytes 10 3D E0 (hex) give fscod 0, bsid 8, bsmod 0, acmod 7,
    // lfeon 1 and bit rate code 8 + 7 = 15, which is 448 kbit/s and is stored as frmsizecod 30.
    uint8_t b0 = data[payload], b1 = data[payload + 1], b2 = data[payload + 2];
    params->fscod = b0 >> 6;
    params->bsid = (b0 >> 1) & 0x1F;
    params->bsmod = (uint8_t)((b0 & 1) << 2 | b1 >> 6);
    params->acmod = (b1 >> 3) & 7;
    params->lfeon = (b1 >> 2) & 1;
    params->frmsizecod = (uint8_t)(((b1 & 3) << 3 | b2 >> 5) * 2);
    return 0;
}

// Decodes the bytes again for display and changes nothing. The title is printed before the size
// checks, so a box that is too short still shows its title and then returns -3.
int ac3_print_dac3_box(FILE *fp, velmor_root_t *, isom_box_t *box, int level)
{
    assert(box->manager & VELMOR_BINARY_CODED_BOX);
    box_bytes_print_title(fp, box, level, "AC3 Specific Box");
    const uint8_t *data = box->binary;
    if (!data || box->size <= 10)
        return -3;
    uint64_t box_size;
    uint32_t payload;
    box_bytes_header(data, box->size, &box_size, &payload);
    if (payload + 3 > box->size)
        return -3;
    uint8_t b0 = data[payload], b1 = data[payload + 1], b2 = data[payload + 2];
    uint8_t fscod = b0 >> 6;
    uint8_t bsid = (b0 >> 1) & 0x1F;
    uint8_t bsmod = (uint8_t)((b0 & 1) << 2 | b1 >> 6);
    uint8_t acmod = (b1 >> 3) & 7;
    uint8_t lfeon = (b1 >> 2) & 1;
    uint8_t bit_rate_code = (uint8_t)((b1 & 3) << 3 | b2 >> 5);
    int indent = level + 1;
    if (fscod == 3)
        velmor_print_indented(fp, indent, "fscod = 0x03 (reserved)\n");
    else
        velmor_print_indented(fp, indent, "fscod = %hhu (%u Hz)\n", fscod, sample_rate_table[fscod]);
    velmor_print_indented(fp, indent, "bsid = %hhu\n", bsid);
    velmor_print_indented(fp, indent, "bsmod = %hhu (%s)\n", bsmod, service_name(bsmod, acmod));
    velmor_print_indented(fp, indent, "acmod = %hhu (%s)\n", acmod,
                          channel_configuration_name(bsmod, acmod));
    velmor_print_indented(fp, indent, "lfeon = %s\n", lfeon ? "1 (LFE)" : "0");
    // The 5-bit field reaches past the 19 defined codes.
    if (bit_rate_code < 20)
        velmor_print_indented(fp, indent, "bit_rate_code = 0x%02hhx (%u kbit/s)\n", bit_rate_code,
                              bit_rate_table[bit_rate_code]);
    else
        velmor_print_indented(fp, indent, "bit_rate_code = 0x%02hhx (undefined)\n", bit_rate_code);
    velmor_print_indented(fp, indent, "reserved = 0x%02hhx\n", (uint8_t)(b2 & 0x1F));
    return 0;
}

// num_ind_sub is the number of independent substreams minus one, so 0 writes one entry and 7 the
// maximum of eight. An entry takes 3 bytes, or 4 when it has dependent substreams; one plain entry
// makes a box of 8 + 2 + 3 = 13 bytes.
uint8_t *eac3_build_dec3_box(const eac3_specific_params_t *params, uint32_t *size)
{
    if (!params || params->num_ind_sub > 7)
        return nullptr;
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    if (!bits)
        return nullptr;
    // A placeholder, since the length depends on the entries; finish_box writes the real one.
    velmor_bitstream_write(bits, 32, 0);
    velmor_bitstream_write(bits, 32, VELMOR_4CC('d', 'e', 'c', '3'));
    velmor_bitstream_write(bits, 13, params->data_rate);
    velmor_bitstream_write(bits, 3, params->num_ind_sub);
    for (int i = 0; i <= params->num_ind_sub; i++) {
        const eac3_substream_t *sub = &params->independent_substream[i];
        velmor_bitstream_write(bits, 2, sub->fscod);
        velmor_bitstream_write(bits, 5, sub->bsid);
        velmor_bitstream_write(bits, 5, sub->bsmod);
        velmor_bitstream_write(bits, 3, sub->acmod);
        velmor_bitstream_write(bits, 1, sub->lfeon);
        velmor_bitstream_write(bits, 3, 0);
        velmor_bitstream_write(bits, 4, sub->num_dep_sub);
        // The 9-bit chan_loc takes the place of a single reserved bit, so both forms end on a byte
        // border. The parser and the printer choose between 3 and 4 bytes by the same test.
        if (sub->num_dep_sub)
            velmor_bitstream_write(bits, 9, sub->chan_loc);
        else
            velmor_bitstream_write(bits, 1, 0);
    }
    return finish_box(bits, size);
}

// The blocks per syncframe of numblkscod 0 to 3.
static const uint8_t audio_blocks[4] = {1, 2, 3, 6};

// Walks the header bit by bit, because bsmod lies behind a long run of optional fields and is
// found only if each of them is skipped at its exact length. Validity is checked at the end, so on
// -3 the state has already been changed.
int eac3_parse_syncframe_header(eac3_parse_state_t *state)
{
    velmor_bitstream_t *bits = state->bits;
    skip_bits(bits, 16); // syncword
    state->strmtyp = (uint8_t)read_bits(bits, 2);
    state->substreamid = (uint8_t)read_bits(bits, 3);
    eac3_substream_t *target;
    // A dependent substream gets its own slot and leaves the pending independent one alone, apart
    // from chan_loc further down.
    if (state->strmtyp == 1) {
        target = &state->dependent;
    } else {
        // Independent substream 0 opens a new set. The pending set has to be committed first,
        // because the lines below start to overwrite it.
        if (state->substreamid == 0 && state->number_of_independent_substreams)
            eac3_commit_substreams(state);
        state->current_independent_substream_id = state->substreamid;
        target = &state->pending[state->substreamid];
        // Dependent substreams OR their locations into this field, so it has to start empty for
        // each set.
        target->chan_loc = 0;
    }
    // The field holds the size in 16-bit words minus one: 767 stands for 1536 bytes.
    state->frame_size = (read_bits(bits, 11) + 1) * 2;
    target->fscod = (uint8_t)read_bits(bits, 2);
    // For fscod 3 the two bits that usually give the block count hold fscod2 instead, and the
    // frame has six blocks, which is numblkscod 3.
    if (target->fscod == 3) {
        state->fscod2 = (uint8_t)read_bits(bits, 2);
        state->numblkscod = 3;
    } else {
        state->numblkscod = (uint8_t)read_bits(bits, 2);
    }
    target->acmod = (uint8_t)read_bits(bits, 3);
    target->lfeon = (uint8_t)read_bits(bits, 1);
    target->bsid = (uint8_t)read_bits(bits, 5);
    uint8_t acmod = target->acmod;
    skip_bits(bits, 5); // dialnorm
    if (read_bits(bits, 1))
        skip_bits(bits, 8); // compr
    if (acmod == 0) {
        skip_bits(bits, 5); // dialnorm2
        if (read_bits(bits, 1))
            skip_bits(bits, 8); // compr2
    }
    // The order of the operands matters: the flag bit exists only in dependent substreams, and
    // reading it elsewhere would shift all that follows. The same pattern returns in several
    // conditions below.
    if (state->strmtyp == 1 && read_bits(bits, 1)) {
        uint32_t chanmap = read_bits(bits, 16);
        // Packs the 16-bit channel map into the nine chan_loc bits: map bits 3 to 10 become bits 1
        // to 8, and map bit 1 becomes bit 0. The remaining map bits are dropped. A map of 0x0200
        // gives 0x080, the Lrs/Rrs pair.
        state->pending[state->current_independent_substream_id & 7].chan_loc |=
            (uint16_t)(((chanmap >> 2) & 0x1FE) | ((chanmap >> 1) & 1));
    }
    if (read_bits(bits, 1)) { // mixmdate
        if (acmod > 2)
            skip_bits(bits, 2); // dmixmod
        if ((acmod & 1) && acmod > 2)
            skip_bits(bits, 6); // ltrtcmixlev, lorocmixlev
        if (acmod & 4)
            skip_bits(bits, 6); // ltrtsurmixlev, lorosurmixlev
        if (target->lfeon && read_bits(bits, 1))
            skip_bits(bits, 5); // lfemixlevcod
        if (state->strmtyp == 0) {
            if (read_bits(bits, 1))
                skip_bits(bits, 6); // pgmscl
            if (acmod == 0 && read_bits(bits, 1))
                skip_bits(bits, 6); // pgmscl2
            if (read_bits(bits, 1))
                skip_bits(bits, 6); // extpgmscl
            uint32_t mixdef = read_bits(bits, 2);
            if (mixdef == 1)
                skip_bits(bits, 5);
            else if (mixdef == 2)
                skip_bits(bits, 12);
            else if (mixdef == 3)
                skip_bits(bits, 8 * (read_bits(bits, 5) + 2));
            if (acmod < 2) {
                if (read_bits(bits, 1))
                    skip_bits(bits, 14); // paninfo
                if (acmod == 0 && read_bits(bits, 1))
                    skip_bits(bits, 14); // paninfo2
            }
            if (read_bits(bits, 1)) { // frmmixcfginfoe
                // A frame with a single block has the 5-bit value without a flag; longer frames
                // have one flag per block, so numblkscod 2 reads three flags.
                if (state->numblkscod == 0) {
                    skip_bits(bits, 5);
                } else {
                    for (int block = 0; block < audio_blocks[state->numblkscod & 3]; block++)
                        if (read_bits(bits, 1))
                            skip_bits(bits, 5);
                }
            }
        }
    }
    if (read_bits(bits, 1)) { // infomdate
        target->bsmod = (uint8_t)read_bits(bits, 3);
        skip_bits(bits, 2); // copyrightb, origbs
        if (acmod == 2)
            skip_bits(bits, 4); // dsurmod, dheadphonmod
        else if (acmod >= 6)
            skip_bits(bits, 2); // dsurexmod
        if (read_bits(bits, 1))
            skip_bits(bits, 8); // audprodi
        if (acmod == 0 && read_bits(bits, 1))
            skip_bits(bits, 8); // audprodi2
        if (target->fscod < 3)
            skip_bits(bits, 1); // sourcefscod
    } else {
        // The slot is reused from frame to frame, so without this reset an old bsmod would survive
        // a frame that carries none.
        target->bsmod = 0;
    }
    if (state->strmtyp == 0 && state->numblkscod != 3)
        skip_bits(bits, 1); // convsync
    if (state->strmtyp == 2) {
        // With six blocks the flag is not in the stream and counts as set.
        uint32_t blkid = state->numblkscod == 3 ? 1 : read_bits(bits, 1);
        if (blkid)
            skip_bits(bits, 6); // frmsizecod
    }
    // The additional information takes 1 to 64 bytes, which is up to 512 bits.
    if (read_bits(bits, 1)) // addbsie
        skip_bits(bits, 8 * (read_bits(bits, 6) + 1));
    drop_cached_bits(bits);
    if (state->strmtyp == 3)
        return -3;
    if (target->fscod == 3 && state->fscod2 == 3)
        return -3;
    if (target->bsid < 10 || target->bsid > 16)
        return -3;
    return 0;
}

// Copies the pending substreams into the configuration that eac3_build_dec3_box takes. The parser
// calls it when a new set begins, so the last set of a stream needs a call of its own.
void eac3_commit_substreams(eac3_parse_state_t *state)
{
    // The count becomes the count-minus-one form of the box: 3 gives 2. Zero also gives 0, so at
    // least one entry is copied.
    uint8_t count = state->number_of_independent_substreams;
    // The record holds at most eight independent substreams.
    uint8_t last = count ? count - 1 : 0;
    if (last > 7)
        last = 7;
    // Syncframes do not supply this value here, so it is cleared with each commit and has to be
    // filled in afterwards.
    state->config.data_rate = 0;
    state->config.num_ind_sub = last;
    for (int i = 0; i <= last; i++)
        state->config.independent_substream[i] = state->pending[i];
    state->config_initialized = 1;
}

// Takes a complete dec3 box, header included, of at least 13 bytes. The result is built in a local
// struct and copied at the end, so params stay unchanged if the box breaks off in the middle of
// its entries.
int eac3_parse_dec3_bytes(eac3_specific_params_t *params, const uint8_t *data, uint64_t size)
{
    if (!data || size <= 12)
        return -3;
    uint64_t box_size;
    uint32_t payload;
    box_bytes_header(data, size, &box_size, &payload);
    if (box_size != size || payload + 2 > size)
        return -3;
    eac3_specific_params_t parsed;
    memset(&parsed, 0, sizeof(parsed));
    // The upper 13 bits are the data rate and the lower three the number of substreams minus one:
    // 0x0600 means 192 kbit/s and one substream.
    uint32_t head = box_bytes_be16(data + payload);
    parsed.data_rate = (uint16_t)(head >> 3);
    parsed.num_ind_sub = (uint8_t)(head & 7);
    uint64_t offset = payload + 2;
    for (int i = 0; i <= parsed.num_ind_sub; i++) {
        if (offset + 3 > size)
            return -3;
        const uint8_t *c = data + offset;
        eac3_substream_t *sub = &parsed.independent_substream[i];
        sub->fscod = c[0] >> 6;
        sub->bsid = (c[0] >> 1) & 0x1F;
        sub->bsmod = (uint8_t)((c[0] & 1) << 4 | c[1] >> 4);
        sub->acmod = (c[1] >> 1) & 7;
        sub->lfeon = c[1] & 1;
        sub->num_dep_sub = (c[2] >> 1) & 0xF;
        // A nonzero count means that a fourth byte follows, so the size is checked again before it
        // is read. Bytes 02 80 (hex) at this point give one dependent substream and chan_loc
        // 0x080.
        if (sub->num_dep_sub) {
            if (offset + 4 > size)
                return -3;
            sub->chan_loc = (uint16_t)((c[2] & 1) << 8 | c[3]);
            offset += 4;
        } else {
            offset += 3;
        }
    }
    *params = parsed;
    return 0;
}

// Looks at the first independent substream only. If no rate is found, *rate keeps its old value,
// unlike the AC-3 function, which returns 0.
void eac3_get_sample_rate(uint32_t *rate, const eac3_specific_params_t *params,
                          const uint8_t *fscod2)
{
    uint8_t fscod = params->independent_substream[0].fscod;
    uint32_t value = fscod < 4 ? sample_rate_table[fscod] : 0;
    // Half rates: fscod 3 with fscod2 0 gives 48000 / 2 = 24000 Hz. The dec3 box has no fscod2, so
    // the caller has to pass it from a parsed syncframe, or null if there is none.
    if (value == 0 && fscod2 && *fscod2 < 3)
        value = sample_rate_table[*fscod2] / 2;
    if (value == 0) {
        velmor_log_message(nullptr, VELMOR_LOG_WARNING, "Unknown sampling rate is detected.\n");
        return;
    }
    *rate = value;
}

// Counts the first independent substream together with the channels its dependents add. With acmod
// 7, lfeon set and chan_loc 0x080 that is 5 + 1 + 2 = 8.
void eac3_get_channel_count(uint32_t *count, const eac3_specific_params_t *params)
{
    const eac3_substream_t *sub = &params->independent_substream[0];
    uint32_t channels = acmod_channels[sub->acmod & 7] + (sub->lfeon ? 1 : 0);
    for (int bit = 0; bit < 9; bit++)
        if (sub->chan_loc & (1u << bit))
            channels += (chan_loc_pairs & (1u << bit)) ? 2 : 1;
    *count = channels;
}

// Prints while it decodes, so a box that ends early leaves the complete entries in the output
// before -3 is returned.
int eac3_print_dec3_box(FILE *fp, velmor_root_t *, isom_box_t *box, int level)
{
    assert(box->manager & VELMOR_BINARY_CODED_BOX);
    box_bytes_print_title(fp, box, level, "EC3 Specific Box");
    const uint8_t *data = box->binary;
    uint64_t size = box->size;
    if (!data || size < 13)
        return -3;
    uint64_t box_size;
    uint32_t payload;
    box_bytes_header(data, size, &box_size, &payload);
    if (payload + 2 > size)
        return -3;
    uint32_t head = box_bytes_be16(data + payload);
    uint8_t num_ind_sub = (uint8_t)(head & 7);
    velmor_print_indented(fp, level + 1, "data_rate = %hu kbit/s\n", (uint16_t)(head >> 3));
    velmor_print_indented(fp, level + 1, "num_ind_sub = %hhu\n", num_ind_sub);
    uint64_t offset = payload + 2;
    for (int i = 0; i <= num_ind_sub; i++) {
        // A box that ends before its substreams stops the dump.
        if (offset + 3 > size)
            return -3;
        const uint8_t *c = data + offset;
        uint8_t fscod = c[0] >> 6;
        uint8_t bsid = (c[0] >> 1) & 0x1F;
        uint8_t bsmod = (uint8_t)((c[0] & 1) << 4 | c[1] >> 4);
        uint8_t acmod = (c[1] >> 1) & 7;
        uint8_t lfeon = c[1] & 1;
        uint8_t num_dep_sub = (c[2] >> 1) & 0xF;
        // Checked before anything of this entry is printed, so no entry appears in part.
        if (num_dep_sub && offset + 4 > size)
            return -3;
        int indent = level + 2;
        velmor_print_indented(fp, level + 1, "independent_substream[%d]\n", i);
        if (fscod == 3)
            velmor_print_indented(fp, indent, "fscod = 0x03 (reduced sample rate)\n");
        else
            velmor_print_indented(fp, indent, "fscod = %hhu (%u Hz)\n", fscod,
                                  sample_rate_table[fscod]);
        velmor_print_indented(fp, indent, "bsid = %hhu\n", bsid);
        if (bsmod < 8)
            velmor_print_indented(fp, indent, "bsmod = %hhu (%s)\n", bsmod,
                                  service_name(bsmod, acmod));
        else
            velmor_print_indented(fp, indent, "bsmod = %hhu (Undefined service)\n", bsmod);
        velmor_print_indented(fp, indent, "acmod = %hhu (%s)\n", acmod,
                              channel_configuration_name(bsmod, acmod));
        velmor_print_indented(fp, indent, "lfeon = %s\n", lfeon ? "1 (LFE)" : "0");
        velmor_print_indented(fp, indent, "num_dep_sub = %hhu\n", num_dep_sub);
        if (num_dep_sub) {
            uint16_t chan_loc = (uint16_t)((c[2] & 1) << 8 | c[3]);
            velmor_print_indented(fp, indent, "chan_loc = 0x%04hx\n", chan_loc);
            for (int bit = 0; bit < 9; bit++)
                if (chan_loc & (1u << bit))
                    velmor_print_indented(fp, indent + 1, "%s\n", chan_loc_names[bit]);
            offset += 4;
        } else {
            velmor_print_indented(fp, indent, "reserved = %hhu\n", (uint8_t)(c[2] & 1));
            offset += 3;
        }
    }
    return 0;
}

// dst must already have its structure allocated and src must hold the raw box bytes. The parser
// writes into that structure in place, and no ownership changes hands.
int ac3_dac3_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured);
    return ac3_parse_dac3_bytes((ac3_specific_params_t *)dst->data.structured,
                                src->data.unstructured, src->size);
}

int eac3_dec3_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured);
    return eac3_parse_dec3_bytes((eac3_specific_params_t *)dst->data.structured,
                                 src->data.unstructured, src->size);
}

static uint8_t *build_ac3_record(void *params, uint32_t *size)
{
    return ac3_build_dac3_box((const ac3_specific_params_t *)params, size);
}

static uint8_t *build_eac3_record(void *params, uint32_t *size)
{
    return eac3_build_dec3_box((const eac3_specific_params_t *)params, size);
}

// The size has to belong to the same struct that the two functions in the entry cast to, because
// they receive it as untyped memory.
const isom_codec_specific_hooks_t isom_ac3_specific_hooks = {
    sizeof(ac3_specific_params_t), nullptr, nullptr, ac3_dac3_box_to_record, build_ac3_record};
const isom_codec_specific_hooks_t isom_eac3_specific_hooks = {
    sizeof(eac3_specific_params_t), nullptr, nullptr, eac3_dec3_box_to_record, build_eac3_record};
