/*
 * Splits a VC-1 advanced-profile stream into units, reads the headers that matter to a sample
 * description, and converts the findings to and from the 'dvc1' box. vc1_find_next_ebdu measures a
 * unit; the three header parsers then unescape it into a bit stream and read it field by field.
 * Their order matters: an entry point needs the bucket count and sizes of the sequence header
 * before it, and a frame header needs its interlace flag. With `update` set, the first two also
 * gather their findings in state->config, the kind of record vc1_build_dvc1_box turns into a box.
 */
#include "container/codecs/vc1.h"

#include "container/codecs/box_bytes.h"
#include "container/codecs/codec_specific.h"
#include "container/codecs/nalu.h"
#include "container/common/bits.h"
#include "container/common/bytes.h"
#include "container/common/utils.h"
#include "container/core/box/box.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// One allocation serves three buffers: with a buffer_size of 1000, the work buffer starts at 0,
// the access unit at 1000 and the incomplete one at 2000. The bank alone owns that memory, so the
// pointers into it are not freed themselves. The state is overwritten unread; one already in use
// has to be released first.
int vc1_parse_state_init(vc1_parse_state_t *state, uint32_t buffer_size)
{
    assert(state && "info");
    memset(state, 0, sizeof(*state));
    state->bank = velmor_buffer_bank_new(3, buffer_size);
    if (!state->bank)
        return -2;
    state->rbdu = state->bank->data;
    state->access_unit.data = state->bank->data + buffer_size;
    // The product is taken in 64 bits, as twice a large 32-bit size would wrap: 0x80000000 would
    // give 0.
    state->access_unit.incomplete_data = state->bank->data + 2 * (uint64_t)buffer_size;
    // Emptied after each unit, which clears its whole allocation: kept to the unit size.
    state->bits = nal_bitstream_new(buffer_size);
    if (!state->bits) {
        free(state->bank->data);
        free(state->bank);
        state->bank = nullptr;
        return -2;
    }
    // No unit seen yet; vc1_find_next_ebdu stores the same value when it finds none.
    state->previous_bdu_type = 0xFF;
    return 0;
}

// Frees what the state owns but not the state itself. The buffer pointers are nulled because they
// point into the bank just freed.
void vc1_release_parser(vc1_parse_state_t *state)
{
    if (!state)
        return;
    vc1_clear_specific_params(&state->config);
    if (state->bank) {
        free(state->bank->data);
        free(state->bank);
        state->bank = nullptr;
    }
    state->rbdu = nullptr;
    state->access_unit.data = nullptr;
    state->access_unit.incomplete_data = nullptr;
    velmor_bitstream_free_memory(state->bits);
    state->bits = nullptr;
}

int is_start_code_at(const uint8_t *position, const uint8_t *end)
{
    // The bound is tested first, so nothing at or behind `end` is read and a start code cut off by
    // the end does not count.
    return position + 2 < end && position[0] == 0 && position[1] == 0 && position[2] == 1;
}

// Gives the length of the unit at the read position, start code and type included, by peeking
// only; 0 when no start code with a type byte is there. Zero bytes ahead of the next start code
// are counted apart. For 00 00 01 0F AA 00 00 00 01 the next code begins at 6, the zero at 5 is
// trimmed, and the result is 5 with one trailing zero.
uint32_t vc1_find_next_ebdu(velmor_bs_t *bs, uint8_t *bdu_type, uint64_t *trailing_zero_bytes)
{
    *bdu_type = 0xFF;
    *trailing_zero_bytes = 0;
    uint8_t type = velmor_bs_peek_u8(bs, 3);
    // Checked after the peek, which gives the stream the chance to buffer before its end flag and
    // remaining count are consulted.
    if (bs->eof && velmor_bs_remaining(bs) <= 3)
        return 0;
    if (velmor_bs_peek_be24(bs, 0) != 0x000001)
        return 0;
    // The search begins behind the start code and type, so a unit found here has at least 4 bytes.
    uint64_t e = 4;
    if (velmor_bs_is_end(bs, (uint32_t)e + 3)) {
        e = velmor_bs_remaining(bs);
    } else {
        uint32_t window = velmor_bs_peek_be24(bs, (uint32_t)e);
        while (window != 0x000001) {
            // The value is dropped: the peek is there to have the next byte buffered before the
            // remaining count is taken. If that byte does not exist, the unit runs to the end of
            // the data. Peek offsets are 32 bits wide, hence the last bound.
            velmor_bs_peek_u8(bs, (uint32_t)(e + 3));
            uint64_t remaining = velmor_bs_remaining(bs);
            if ((bs->eof && remaining <= e + 3) || bs->error || e + 3 > 0xFFFFFFFFu) {
                e = remaining;
                break;
            }
            e++;
            // Slides the window by one byte, the mask dropping the oldest: AA 00 00 followed by 01
            // becomes 00 00 01.
            window = ((window << 8) | velmor_bs_peek_u8(bs, (uint32_t)(e + 2))) & 0xFFFFFF;
        }
    }
    uint64_t zeros = 0;
    // The bound of 4 keeps the type byte from being trimmed when it is zero itself.
    while (e > 4 && velmor_bs_peek_u8(bs, (uint32_t)(e - 1)) == 0) {
        e--;
        zeros++;
    }
    if (e > 0xFFFFFFFFu)
        return 0;
    *bdu_type = type;
    *trailing_zero_bytes = zeros;
    return (uint32_t)e;
}

int vc1_ebdu_to_rbdu(velmor_bitstream_t *bits, uint8_t *rbdu, const uint8_t *payload,
                     uint32_t length)
{
    // VC-1 escapes start codes as H.264 does.
    return nal_import_rbsp(bits, rbdu, payload, length);
}

// Emulation prevention removed from the EBDU's payload (the bytes behind its start code and
// type) into the bit stream. Only the first VC1_BUFFER_SIZE payload bytes are taken: the
// headers read are far shorter, and the work buffer holds no more (a smaller one is grown to
// the unit first).
static int load_payload(velmor_bitstream_t *bits, uint8_t *rbdu, const uint8_t *ebdu,
                        uint32_t length)
{
    // Whatever a failed parse left behind must not precede this unit.
    velmor_bitstream_align_read(bits);
    // A unit without payload is no error here and adds nothing to the stream, so the import is not
    // called with the empty payload it would refuse with -4.
    if (!ebdu || length <= 4)
        return 0;
    uint32_t payload = length - 4;
    if (payload > VC1_BUFFER_SIZE)
        payload = VC1_BUFFER_SIZE;
    return vc1_ebdu_to_rbdu(bits, rbdu, ebdu + 4, payload);
}

static uint32_t read_bits(velmor_bitstream_t *bits, uint32_t n)
{
    return (uint32_t)velmor_bitstream_read(bits, n);
}

// Reads ones up to the first zero, at most `n` bits, and returns the bits read as a number, not
// the count of ones. With `n` 4, the codes 0, 10, 110, 1110 and 1111 give 0, 2, 6, 14 and 15; the
// last has no closing zero.
uint32_t vc1_read_unary_code(velmor_bitstream_t *bits, uint32_t n)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!read_bits(bits, 1))
            return value * 2;
        value = value * 2 + 1;
    }
    return value;
}

// A stored copy of an EBDU; null when memory runs out.
static vc1_header_t *new_header(const uint8_t *ebdu, uint32_t length)
{
    vc1_header_t *header = (vc1_header_t *)calloc(1, sizeof(vc1_header_t));
    if (!header)
        return nullptr;
    // An empty header is valid and keeps null data; vc1_parse_dvc1_bytes makes such holders.
    if (length) {
        header->data = (uint8_t *)velmor_copy_block(ebdu, length);
        if (!header->data) {
            free(header);
            return nullptr;
        }
    }
    header->length = length;
    return header;
}

static void free_header(vc1_header_t *header)
{
    if (!header)
        return;
    free(header->data);
    free(header);
}

static int header_differs(const vc1_header_t *stored, const uint8_t *ebdu, uint32_t length)
{
    // Comparing lengths first means that memcmp sees equal sizes and is not called on the null
    // data of an empty header.
    return stored->length != length || (length && memcmp(stored->data, ebdu, length) != 0);
}

// ASPECT_RATIO 0 to 14; 0 and 14 are unspecified.
static const uint8_t aspect_ratio_table[15][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11},
    {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {0, 0}};

// Indexed by the coded rate number. Entry 0 is a filler: the parser refuses 0 and anything above
// 7.
static const uint32_t frame_rate_numerators[8] = {0, 24, 25, 30, 50, 60, 48, 72};

// Fills state->sequence, which is cleared first and marked present only near the end, so a header
// refused on the way leaves it not present. Values outside the handled range give -1, forbidden
// zeros or a missing stop bit -3, and exhausted memory -2.
int vc1_parse_sequence_header(vc1_parse_state_t *state, const uint8_t *ebdu, uint32_t length,
                              int update)
{
    velmor_bitstream_t *bits = state->bits;
    vc1_sequence_header_t *sequence = &state->sequence;
    memset(sequence, 0, sizeof(*sequence));
    int err = load_payload(bits, state->rbdu, ebdu, length);
    if (err < 0)
        return err;
    sequence->profile = (uint8_t)read_bits(bits, 2);
    if (sequence->profile != 3)
        return -1;
    sequence->level = (uint8_t)read_bits(bits, 3);
    if (sequence->level > 4)
        return -1;
    sequence->colordiff_format = (uint8_t)read_bits(bits, 2);
    if (sequence->colordiff_format != 1)
        return -1;
    // Fields that are not kept must still be read at their exact width, or each later field would
    // be taken from the wrong bits.
    read_bits(bits, 9); // FRMRTQ_POSTPROC, BITRTQ_POSTPROC, POSTPROCFLAG
    sequence->max_coded_width = (uint16_t)read_bits(bits, 12);
    sequence->max_coded_height = (uint16_t)read_bits(bits, 12);
    read_bits(bits, 1); // PULLDOWN
    sequence->interlace = (uint8_t)read_bits(bits, 1);
    read_bits(bits, 4); // TFCNTRFLAG, FINTERPFLAG, RESERVED, PSF
    if (read_bits(bits, 1)) { // DISPLAY_EXT
        // Sizes are coded less one, so a stored 0 is free to mean that no display size was given;
        // vc1_parse_entry_point_header relies on this.
        sequence->disp_horiz_size = (uint16_t)(read_bits(bits, 14) + 1);
        sequence->disp_vert_size = (uint16_t)(read_bits(bits, 14) + 1);
        if (read_bits(bits, 1)) { // ASPECT_RATIO_FLAG
            uint32_t aspect_ratio = read_bits(bits, 4);
            if (aspect_ratio == 15) {
                sequence->aspect_width = (uint8_t)(read_bits(bits, 8) + 1);
                sequence->aspect_height = (uint8_t)(read_bits(bits, 8) + 1);
            } else {
                sequence->aspect_width = aspect_ratio_table[aspect_ratio][0];
                sequence->aspect_height = aspect_ratio_table[aspect_ratio][1];
            }
        }
        sequence->framerate_flag = (uint8_t)read_bits(bits, 1);
        if (sequence->framerate_flag) {
            if (read_bits(bits, 1)) { // FRAMERATEIND
                // The explicit rate counts 32nds of a frame per second, less one: a coded 799
                // gives 800/32, or 25.
                sequence->framerate_numerator = read_bits(bits, 16) + 1;
                sequence->framerate_denominator = 32;
            } else {
                uint32_t nr = read_bits(bits, 8);
                if (nr == 0)
                    return -3;
                if (nr > 7)
                    return -1;
                uint32_t dr = read_bits(bits, 4);
                if (dr == 0)
                    return -3;
                if (dr > 2)
                    return -1;
                sequence->framerate_numerator = frame_rate_numerators[nr];
                sequence->framerate_denominator = 1;
                // The second denominator code selects the 1000/1001 rates: rate number 3 then
                // gives 30000/1001, about 29.97.
                if (dr == 2) {
                    sequence->framerate_numerator *= 1000;
                    sequence->framerate_denominator = 1001;
                }
            }
        }
        if (read_bits(bits, 1)) { // COLOR_FORMAT_FLAG
            sequence->color_prim = (uint8_t)read_bits(bits, 8);
            sequence->transfer_char = (uint8_t)read_bits(bits, 8);
            sequence->matrix_coef = (uint8_t)read_bits(bits, 8);
        }
    }
    // HRD_PARAM_FLAG follows the display extension whether or not that is present.
    sequence->hrd_param_flag = (uint8_t)read_bits(bits, 1);
    if (sequence->hrd_param_flag) {
        // Needed beyond this parse: an entry point header carries one HRD_FULL byte per bucket,
        // and with another count its later fields would be misread.
        sequence->hrd_num_leaky_buckets = (uint8_t)read_bits(bits, 5);
        read_bits(bits, 8); // BIT_RATE_EXPONENT, BUFFER_SIZE_EXPONENT
        for (uint32_t i = 0; i < sequence->hrd_num_leaky_buckets; i++)
            read_bits(bits, 32); // HRD_RATE, HRD_BUFFER
    }
    // The stop bit behind the last field must be 1. What follows it is padding, dropped by the
    // align so that the stream is ready for the next unit.
    if (!read_bits(bits, 1))
        return -3;
    velmor_bitstream_align_read(bits);
    if (update) {
        vc1_specific_params_t *config = &state->config;
        // Only the first sequence header is stored and can reach the box. A repeat of the same
        // bytes changes nothing, and a different one only sets multiple_sequence.
        if (!config->seqhdr) {
            config->seqhdr = new_header(ebdu, length);
            if (!config->seqhdr)
                return -2;
        } else if (header_differs(config->seqhdr, ebdu, length)) {
            config->multiple_sequence = 1;
        }
        // Profile 3 becomes 12, the 4-bit code the box uses. The level only rises and the
        // interlaced flag is only ever set here, so both cover each sequence header taken up so
        // far.
        config->profile = (uint8_t)(sequence->profile << 2);
        if (config->level < sequence->level)
            config->level = sequence->level;
        config->interlaced |= sequence->interlace;
        // Rates are rounded to whole frames, so 30000/1001 becomes 30. In the config, 0 means
        // nothing recorded yet and 0xFFFFFFFF no single known rate. Once stored, the latter stays:
        // a known rate differs from it and stores it again.
        uint32_t framerate = 0xFFFFFFFF;
        if (sequence->framerate_flag)
            framerate = (uint32_t)((double)sequence->framerate_numerator /
                                       sequence->framerate_denominator +
                                   0.5);
        if (config->framerate == 0)
            config->framerate = framerate;
        else if (config->framerate != framerate)
            config->framerate = 0xFFFFFFFF;
    }
    sequence->present = 1;
    return bits->bs->error ? -1 : 0;
}

// Relies on state->sequence holding the sequence header in force, for the bucket count and the
// sizes. The old entry point stops being present before anything is read, so a refused header does
// not leave its predecessor looking current.
int vc1_parse_entry_point_header(vc1_parse_state_t *state, const uint8_t *ebdu,
                                 uint32_t length, int update)
{
    velmor_bitstream_t *bits = state->bits;
    vc1_sequence_header_t *sequence = &state->sequence;
    vc1_entry_point_t *entry_point = &state->entry_point;
    entry_point->present = 0;
    entry_point->closed_entry_point = 0;
    int err = load_payload(bits, state->rbdu, ebdu, length);
    if (err < 0)
        return err;
    uint32_t broken_link = read_bits(bits, 1);
    entry_point->closed_entry_point = (uint8_t)read_bits(bits, 1);
    // An entry point that is closed and has a broken link contradicts itself.
    if (broken_link && entry_point->closed_entry_point)
        return -3;
    read_bits(bits, 4); // PANSCAN_FLAG, REFDIST_FLAG, LOOPFILTER, FASTUVMC
    uint32_t extended_mv = read_bits(bits, 1);
    read_bits(bits, 6); // DQUANT, VSTRANSFORM, OVERLAP, QUANTIZER
    if (sequence->hrd_param_flag)
        for (uint32_t i = 0; i < sequence->hrd_num_leaky_buckets; i++)
            read_bits(bits, 8); // HRD_FULL
    uint32_t coded_width = sequence->max_coded_width;
    uint32_t coded_height = sequence->max_coded_height;
    if (read_bits(bits, 1)) { // CODED_SIZE_FLAG
        coded_width = read_bits(bits, 12);
        coded_height = read_bits(bits, 12);
    }
    // Without a display size, the coded size stands in. It is coded in pairs of pixels less one:
    // 959 gives 1920 and 539 gives 1080. The result goes into state->sequence, so later entry
    // points keep it until the next sequence header is parsed.
    if (sequence->disp_horiz_size == 0 || sequence->disp_vert_size == 0) {
        sequence->disp_horiz_size = (uint16_t)(coded_width * 2 + 2);
        sequence->disp_vert_size = (uint16_t)(coded_height * 2 + 2);
    }
    // This bit exists only when the extended motion vector flag was set; reading it regardless
    // would shift the range fields.
    if (extended_mv)
        read_bits(bits, 1); // EXTENDED_DMV
    if (read_bits(bits, 1))
        read_bits(bits, 3); // RANGE_MAPY
    if (read_bits(bits, 1))
        read_bits(bits, 3); // RANGE_MAPUV
    if (!read_bits(bits, 1))
        return -3;
    velmor_bitstream_align_read(bits);
    if (update) {
        vc1_specific_params_t *config = &state->config;
        // The rule of the sequence header applies: the first one is kept for the box, a different
        // one only sets multiple_entry.
        if (!config->ephdr) {
            config->ephdr = new_header(ebdu, length);
            if (!config->ephdr)
                return -2;
        } else if (header_differs(config->ephdr, ebdu, length)) {
            config->multiple_entry = 1;
        }
    }
    entry_point->present = 1;
    return bits->bs->error ? -1 : 0;
}

// Reads no further than the picture type. The coding mode is 0 without interlace, else 0, 2 or 3
// from the codes 0, 10 and 11. Mode 3 is followed by a plain 3-bit number instead of a unary code,
// so `type` has a meaning only together with frame_coding_mode: 2 comes from the bits 010 in the
// first case and from 10 in the second.
int vc1_parse_frame_header(velmor_bitstream_t *bits, const vc1_sequence_header_t *sequence,
                           vc1_picture_info_t *picture, uint8_t *rbdu, const uint8_t *ebdu,
                           uint32_t length)
{
    int err = load_payload(bits, rbdu, ebdu, length);
    if (err < 0)
        return err;
    picture->frame_coding_mode = (uint8_t)(sequence->interlace ? vc1_read_unary_code(bits, 2) : 0);
    if (picture->frame_coding_mode == 3)
        picture->type = (uint8_t)read_bits(bits, 3); // FPTYPE
    else
        picture->type = (uint8_t)vc1_read_unary_code(bits, 4); // PTYPE
    picture->present = 1;
    int failed = bits->bs->error;
    velmor_bitstream_align_read(bits);
    return failed ? -1 : 0;
}

// Returns an allocated box that the caller frees, or null. Both header holders must exist, but
// they may be empty: the box then has 15 bytes, 8 of box header and 7 of fixed fields.
uint8_t *vc1_build_dvc1_box(const vc1_specific_params_t *params, uint32_t *size)
{
    if (!params || !size || !params->seqhdr || !params->ephdr)
        return nullptr;
    velmor_bitstream_t *bits = velmor_bitstream_new_memory();
    if (!bits)
        return nullptr;
    // Holds the place of the box size, which is known only after the headers are written and is
    // filled in on the exported bytes.
    velmor_bitstream_write(bits, 32, 0);
    velmor_bitstream_write(bits, 32, VELMOR_4CC('d', 'v', 'c', '1'));
    velmor_bitstream_write(bits, 4, params->profile);
    velmor_bitstream_write(bits, 3, params->level);
    velmor_bitstream_write(bits, 1, 0);
    velmor_bitstream_write(bits, 3, params->level);
    velmor_bitstream_write(bits, 1, params->cbr);
    velmor_bitstream_write(bits, 6, 0);
    // The box stores these five flags as "no such thing" bits, the reverse of the record. With all
    // five clear in the record, the byte becomes 0x3E.
    velmor_bitstream_write(bits, 1, !params->interlaced);
    velmor_bitstream_write(bits, 1, !params->multiple_sequence);
    velmor_bitstream_write(bits, 1, !params->multiple_entry);
    velmor_bitstream_write(bits, 1, !params->slice_present);
    velmor_bitstream_write(bits, 1, !params->bframe_present);
    velmor_bitstream_write(bits, 1, 0);
    velmor_bitstream_write(bits, 32, params->framerate);
    for (uint32_t i = 0; i < params->seqhdr->length; i++)
        velmor_bitstream_write(bits, 8, params->seqhdr->data[i]);
    for (uint32_t i = 0; i < params->ephdr->length; i++)
        velmor_bitstream_write(bits, 8, params->ephdr->data[i]);
    velmor_bitstream_flush(bits);
    uint32_t count = 0;
    // Single writes are not checked; the stream's error flag is tested once here, before anything
    // is exported.
    uint8_t *data = bits->bs->error ? nullptr : velmor_bs_export(bits->bs, &count);
    velmor_bitstream_free_memory(bits);
    if (!data || count < 8) {
        free(data);
        return nullptr;
    }
    box_bytes_put_be32(data, count);
    *size = count;
    return data;
}

// The first header with this BDU type inside [begin, end): from its start code to the next
// start code or to the end. False when there is none.
static bool find_header(const uint8_t *begin, const uint8_t *end, uint8_t bdu_type,
                        const uint8_t **header, uint32_t *length)
{
    // Four bytes must be left so that the type at p[3] can be read. Start codes of other types are
    // passed over.
    for (const uint8_t *p = begin; p + 3 < end; p++) {
        if (!is_start_code_at(p, end) || p[3] != bdu_type)
            continue;
        const uint8_t *q = p + 4;
        while (q < end && !is_start_code_at(q, end))
            q++;
        *header = p;
        *length = (uint32_t)(q - p);
        return true;
    }
    return false;
}

static int replace_header(vc1_header_t *holder, const uint8_t *bytes, uint32_t length)
{
    // Copied before the old bytes are freed, so a failure leaves the holder as it was.
    uint8_t *copy = (uint8_t *)velmor_copy_block(bytes, length);
    if (!copy)
        return -2;
    free(holder->data);
    holder->data = copy;
    holder->length = length;
    return 0;
}

// Reads a whole box into `params`, whose header pointers must be null or owned, as existing
// holders are reused. Failures: -3 for a malformed size, -5 for another profile, -2 for exhausted
// memory; on -2 the plain fields have already been replaced.
int vc1_parse_dvc1_bytes(vc1_specific_params_t *params, const uint8_t *data, uint64_t size)
{
    // The smallest box has 15 bytes: 8 of header and 7 of fixed fields. A box with a 64-bit size
    // field has its payload at 16 and needs 23, which the check after the header covers.
    if (!data || size <= 14 || size > 0xFFFFFFFFu)
        return -3;
    uint64_t box_size;
    uint32_t payload;
    box_bytes_header(data, size, &box_size, &payload);
    if (box_size != size || payload + 7 > size)
        return -3;
    const uint8_t *p = data + payload;
    if (p[0] >> 4 != 12)
        return -5;
    params->profile = 12;
    // For a first byte of 0xC6 the profile is 12 and the level 3. The second copy of the level, in
    // the next byte, is not consulted.
    params->level = (p[0] >> 1) & 7;
    params->cbr = (p[1] >> 4) & 1;
    params->interlaced = !((p[2] >> 5) & 1);
    params->multiple_sequence = !((p[2] >> 4) & 1);
    params->multiple_entry = !((p[2] >> 3) & 1);
    params->slice_present = !((p[2] >> 2) & 1);
    params->bframe_present = !((p[2] >> 1) & 1);
    params->framerate = box_bytes_be32(p + 3);
    // Empty holders are made even if the box carries no headers, since vc1_build_dvc1_box refuses
    // a record without them.
    if (!params->seqhdr && !(params->seqhdr = new_header(nullptr, 0)))
        return -2;
    if (!params->ephdr && !(params->ephdr = new_header(nullptr, 0)))
        return -2;
    const uint8_t *area = p + 7;
    const uint8_t *end = data + size;
    const uint8_t *header;
    uint32_t length;
    if (find_header(area, end, VC1_BDU_SEQUENCE, &header, &length)) {
        if (replace_header(params->seqhdr, header, length) < 0)
            return -2;
        // The entry point is looked for only behind the sequence header. If either is missing, its
        // holder keeps what it had.
        if (find_header(header + length, end, VC1_BDU_ENTRY_POINT, &header, &length) &&
            replace_header(params->ephdr, header, length) < 0)
            return -2;
    }
    return 0;
}

// Releases the two headers only; the plain fields stay and the struct can be used again. This
// suits records embedded in another struct, such as the parse state's config.
void vc1_clear_specific_params(vc1_specific_params_t *params)
{
    if (!params)
        return;
    free_header(params->seqhdr);
    free_header(params->ephdr);
    params->seqhdr = nullptr;
    params->ephdr = nullptr;
}

// For records that were allocated themselves; an embedded one must go through
// vc1_clear_specific_params.
void vc1_free_specific_params(vc1_specific_params_t *params)
{
    if (!params)
        return;
    vc1_clear_specific_params(params);
    free(params);
}

// Makes a deep copy, so each record owns its headers. `dst` must hold null or owned header
// pointers and must not be `src`, whose headers the first step would release.
int vc1_copy_params(vc1_specific_params_t *dst, const vc1_specific_params_t *src)
{
    vc1_clear_specific_params(dst);
    *dst = *src;
    // The plain assignment has just copied the source's pointers. They are dropped before any
    // allocation, as the cleanup after a failure would otherwise free the source's headers.
    dst->seqhdr = nullptr;
    dst->ephdr = nullptr;
    if (src->seqhdr && !(dst->seqhdr = new_header(src->seqhdr->data, src->seqhdr->length))) {
        vc1_clear_specific_params(dst);
        return -2;
    }
    if (src->ephdr && !(dst->ephdr = new_header(src->ephdr->data, src->ephdr->length))) {
        vc1_clear_specific_params(dst);
        return -2;
    }
    return 0;
}

// Prints straight from the stored bytes without building a record, so reserved bits and both
// copies of the level show as they are in the box.
int vc1_print_dvc1_box(FILE *fp, velmor_root_t *, isom_box_t *box, int level)
{
    assert(box->manager & VELMOR_BINARY_CODED_BOX);
    box_bytes_print_title(fp, box, level, "VC1 Specific Box");
    const uint8_t *data = box->binary;
    uint64_t size = box->size;
    if (!data || size < 15)
        return -3;
    uint64_t box_size;
    uint32_t payload;
    box_bytes_header(data, size, &box_size, &payload);
    if (payload + 7 > size)
        return -3;
    const uint8_t *p = data + payload;
    // For another profile the fixed fields have no known layout here, so the title alone is
    // printed and that counts as success.
    if (p[0] >> 4 != 12)
        return 0;
    int indent = level + 1;
    velmor_print_indented(fp, indent, "profile = %hhu\n", (uint8_t)(p[0] >> 4));
    velmor_print_indented(fp, indent, "level = %hhu\n", (uint8_t)((p[0] >> 1) & 7));
    velmor_print_indented(fp, indent, "reserved = %hhu\n", (uint8_t)(p[0] & 1));
    velmor_print_indented(fp, indent, "level = %hhu\n", (uint8_t)(p[1] >> 5));
    velmor_print_indented(fp, indent, "cbr = %hhu\n", (uint8_t)((p[1] >> 4) & 1));
    // The six reserved bits straddle two bytes: the low four of the second and the top two of the
    // third. 0x0F and 0xC0 give 0x3F.
    velmor_print_indented(fp, indent, "reserved1 = 0x%02hhx\n",
                          (uint8_t)((p[1] & 0x0F) << 2 | p[2] >> 6));
    velmor_print_indented(fp, indent, "no_interlace = %hhu\n", (uint8_t)((p[2] >> 5) & 1));
    velmor_print_indented(fp, indent, "no_multiple_seq = %hhu\n", (uint8_t)((p[2] >> 4) & 1));
    velmor_print_indented(fp, indent, "no_multiple_entry = %hhu\n", (uint8_t)((p[2] >> 3) & 1));
    velmor_print_indented(fp, indent, "no_slice_code = %hhu\n", (uint8_t)((p[2] >> 2) & 1));
    velmor_print_indented(fp, indent, "no_bframe = %hhu\n", (uint8_t)((p[2] >> 1) & 1));
    velmor_print_indented(fp, indent, "reserved2 = %hhu\n", (uint8_t)(p[2] & 1));
    velmor_print_indented(fp, indent, "framerate = %u\n", box_bytes_be32(p + 3));
    uint64_t area = payload + 7;
    if (area < size) {
        velmor_print_indented(fp, indent, "seqhdr_ephdr[]\n");
        for (uint64_t i = area; i < size; i++) {
            // Eight bytes go on a line, with the indent only before the first. The very last byte
            // ends its line too, so ten bytes print as eight and two.
            bool line_start = (i - area) % 8 == 0;
            bool line_end = (i - area) % 8 == 7 || i + 1 == size;
            velmor_print_indented(fp, line_start ? level + 2 : 0, line_end ? "0x%02hhx\n" : "0x%02hhx ",
                                  data[i]);
        }
    }
    return 0;
}

// The target's parameters must be ready for vc1_parse_dvc1_bytes, with header pointers that are
// null or owned.
int vc1_dvc1_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured);
    return vc1_parse_dvc1_bytes((vc1_specific_params_t *)dst->data.structured,
                                src->data.unstructured, src->size);
}

// Both records must be in structured form, since their data is taken as parameter structs rather
// than box bytes.
int vc1_copy_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured);
    assert(dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured);
    return vc1_copy_params((vc1_specific_params_t *)dst->data.structured,
                           (const vc1_specific_params_t *)src->data.structured);
}

// Adapts the typed release to the untyped pointer of the hook table; build_record does so for the
// box builder.
static void release_record(void *params)
{
    vc1_free_specific_params((vc1_specific_params_t *)params);
}

static uint8_t *build_record(void *params, uint32_t *size)
{
    return vc1_build_dvc1_box((const vc1_specific_params_t *)params, size);
}

// Filled by position, so the order must match the hook struct: parameter size, release, copy,
// conversion from box bytes, conversion to box bytes.
const isom_codec_specific_hooks_t isom_vc1_specific_hooks = {
    sizeof(vc1_specific_params_t), release_record, vc1_copy_record, vc1_dvc1_box_to_record,
    build_record};
