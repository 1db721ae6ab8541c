// The codec header parsers and configuration-box parsers and printers over outside bytes:
// the first byte picks the parser, the rest is the unit or box.
#include "container/codecs/a52.h"
#include "container/codecs/alac.h"
#include "container/codecs/dts.h"
#include "container/codecs/vc1.h"
#include "container/codecs/wma.h"
#include "container/common/bits.h"
#include "container/common/bytes.h"
#include "container/core/box/box.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Owns an in-memory bit reader loaded with the given bytes. `bits` is null when the reader could
// not be created, so users test it before parsing. States that borrow the pointer must stop using
// it when this object's scope ends.
struct bit_source {
    velmor_bitstream_t *bits;
    bit_source(const uint8_t *data, size_t size) : bits(velmor_bitstream_new_memory())
    {
        // An empty input leaves the reader as created. The narrowing cast loses nothing, since the
        // entry point refuses inputs above 1 MiB.
        if (bits && size)
            velmor_bs_import(bits->bs, data, (uint32_t)size);
    }
    ~bit_source() { velmor_bitstream_free_memory(bits); }
};

// The printers format into a discarded stream. It is opened on the first call and stays open for
// later inputs; a failed open leaves it null, which `box` tests before printing.
FILE *sink()
{
    static FILE *fp = fopen("/dev/null", "w");
    return fp;
}

// The bytes as a box whose size field tells the truth, parsed and printed.
template <typename Parse>
void box(const uint8_t *data, size_t size, Parse parse,
         int (*print)(FILE *, velmor_root_t *, isom_box_t *, int))
{
    // The input is const, so the size field is patched in a private copy.
    std::vector<uint8_t> bytes(data, data + size);
    // The low bit of the fourth byte chooses whether the size is corrected. In a 20-byte input,
    // 0x10 there makes the field 00 00 00 14, while 0x11 leaves the four bytes as they came, so
    // parsers also meet sizes that disagree with the length.
    if (bytes.size() >= 4 && (bytes[3] & 1) == 0) {
        uint32_t n = (uint32_t)bytes.size();
        bytes[0] = (uint8_t)(n >> 24);
        bytes[1] = (uint8_t)(n >> 16);
        bytes[2] = (uint8_t)(n >> 8);
        bytes[3] = (uint8_t)n;
    }
    parse(bytes.data(), bytes.size());
    // The parser has already seen the bytes at whatever length, even none; the printer is given at
    // least the 8 bytes of a box's size and type.
    if (bytes.size() < 8 || !sink())
        return;
    // A minimal stand-alone box for the printer. `binary` borrows the vector's memory, so the
    // vector must outlive the call.
    isom_box_t b{};
    b.manager = VELMOR_BINARY_CODED_BOX;
    b.binary = bytes.data();
    b.size = bytes.size();
    print(sink(), nullptr, &b, 0);
}

// The payload is freed before the struct that points to it. Clearing the pointer makes a second
// call do nothing.
void free_reserved(dts_specific_params_t *p)
{
    if (p->reserved_box) {
        free(p->reserved_box->data);
        free(p->reserved_box);
        p->reserved_box = nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 20)
        return 0;
    // The remainder gives 0 to 10, one per case: a first byte of 12 selects case 1. The selector
    // is then dropped, so `size` may be 0 from here on.
    uint8_t kind = data[0] % 11;
    data++;
    size--;
    switch (kind) {
    case 0:
        box(data, size, [](const uint8_t *d, size_t n) {
            ac3_specific_params_t p = {};
            ac3_parse_dac3_bytes(&p, d, n);
        }, ac3_print_dac3_box);
        break;
    case 1:
        box(data, size, [](const uint8_t *d, size_t n) {
            eac3_specific_params_t p = {};
            // The derived values and the rebuilt box are computed only from parameters that
            // parsed. `value` is scratch, and its results are discarded.
            if (eac3_parse_dec3_bytes(&p, d, n) == 0) {
                uint32_t value = 0;
                eac3_get_channel_count(&value, &p);
                eac3_get_sample_rate(&value, &p, nullptr);
                free(eac3_build_dec3_box(&p, &value));
            }
        }, eac3_print_dec3_box);
        break;
    case 2:
        box(data, size, [](const uint8_t *d, size_t n) {
            vc1_specific_params_t p = {};
            uint32_t length = 0;
            if (vc1_parse_dvc1_bytes(&p, d, n) == 0)
                free(vc1_build_dvc1_box(&p, &length));
            // Runs after a failed parse too, so that anything already attached to `p` is released.
            vc1_clear_specific_params(&p);
        }, vc1_print_dvc1_box);
        break;
    case 3:
        box(data, size, [](const uint8_t *d, size_t n) {
            dts_specific_params_t p = {};
            uint32_t length = 0;
            if (dts_parse_ddts_bytes(&p, d, n) == 0) {
                dts_get_codec_type(&p);
                free(dts_export_ddts(&p, &length));
            }
            free_reserved(&p);
        }, dts_print_ddts);
        break;
    case 4:
        box(data, size, [](const uint8_t *d, size_t n) {
            alac_specific_params_t p = {};
            alac_parse_alac_bytes(&p, d, n);
        }, alac_print_alac_box);
        // This printer has no parser paired with it here, hence the empty lambda. `box` takes a
        // fresh copy of the same input.
        box(data, size, [](const uint8_t *, size_t) {}, wma_print_wfex);
        break;
    case 5: {
        bit_source source(data, size);
        ac3_parse_state_t state = {};
        state.bits = source.bits;
        if (state.bits)
            ac3_parse_syncframe_header(&state);
        break;
    }
    case 6: {
        // Syncframes one after another, as the importer walks them.
        eac3_parse_state_t state = {};
        // `state` persists across the frames while each frame gets a new reader from `offset` to
        // the end. With 1000 bytes and frames of 400, the readers start at 0, 400 and 800, and
        // offset 1200 ends the loop.
        size_t offset = 0;
        for (int frame = 0; frame < 16 && offset < size; frame++) {
            bit_source source(data + offset, size - offset);
            if (!source.bits)
                break;
            state.bits = source.bits;
            int result = eac3_parse_syncframe_header(&state);
            // The reader is destroyed at the end of this iteration, so the longer-lived state must
            // not keep its pointer.
            state.bits = nullptr;
            if (result < 0)
                break;
            // Type 1 is a dependent substream, which does not add to the independent count.
            if (state.strmtyp != 1)
                state.number_of_independent_substreams++;
            offset += state.frame_size;
        }
        break;
    }
    case 7:
    case 8: {
        // Both kinds walk the same way; they differ in the last argument of the sequence and
        // entry-point parsers, true for 7 and false for 8.
        vc1_parse_state_t state;
        if (vc1_parse_state_init(&state) < 0)
            break;
        velmor_bs_t *bs = velmor_bs_create();
        if (bs && size)
            velmor_bs_import(bs, data, (uint32_t)size);
        // Every unit of the stream through its parser, as the importer's first pass does.
        for (int unit = 0; bs && unit < 64; unit++) {
            uint8_t type;
            uint64_t zeros;
            uint32_t length = vc1_find_next_ebdu(bs, &type, &zeros);
            // Zero means no further unit. A length beyond the remaining bytes also stops the walk,
            // before `ebdu` is handed to a parser.
            if (length == 0 || length > velmor_bs_remaining(bs))
                break;
            const uint8_t *ebdu = bs->buffer.data + bs->buffer.pos;
            // Frame headers are parsed against the sequence header, so frames arriving before one
            // is present are skipped.
            if (type == VC1_BDU_SEQUENCE)
                vc1_parse_sequence_header(&state, ebdu, length, kind == 7);
            else if (type == VC1_BDU_ENTRY_POINT)
                vc1_parse_entry_point_header(&state, ebdu, length, kind == 7);
            else if (type == VC1_BDU_FRAME && state.sequence.present)
                vc1_parse_frame_header(state.bits, &state.sequence, &state.picture, state.rbdu, ebdu, length);
            // The trailing zeros are passed over with the unit: 20 bytes followed by 3 zeros
            // advance the stream by 23.
            velmor_bs_skip_64(bs, length + zeros);
        }
        uint32_t box_size = 0;
        free(vc1_build_dvc1_box(&state.config, &box_size));
        velmor_bs_destroy(bs);
        vc1_release_parser(&state);
        break;
    }
    case 9:
    case 10: {
        bit_source source(data, size);
        if (!source.bits)
            break;
        dts_info_t *info = (dts_info_t *)calloc(1, sizeof(dts_info_t));
        if (!info)
            break;
        info->bits = source.bits;
        info->exss[0].num_presentations = 1;
        info->exss[0].num_assets = 1;
        // Frames one after another, each by the substream type found at the read position.
        for (int frame = 0; frame < 8; frame++) {
            // Type 1 goes to the core parser and other types to the extension parser, except that
            // type 0 follows the kind: core for 9, extension for 10.
            int type = dts_detect_substream_type(info);
            int result = -1;
            if (type == 1 || (type == 0 && kind == 9))
                result = dts_parse_core_substream(info);
            else
                result = dts_parse_extension_substream(info);
            if (result < 0)
                break;
        }
        // Reached after a failed frame as well, so the summary steps also run on partly filled
        // info. The record is updated before the codec type is read from it.
        dts_max_channel_count(info);
        dts_update_specific_record(info);
        dts_get_codec_type(&info->ddts_param);
        // The reserved box hangs off `info`, so it must go first.
        free_reserved(&info->ddts_param);
        free(info);
        break;
    }
    }
    return 0;
}
