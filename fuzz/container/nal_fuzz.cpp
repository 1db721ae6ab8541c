// The H.264 and HEVC parsers on any bytes. The first byte picks what the rest is: 0 an H.264
// Annex B stream, 1 an HEVC one, 2 an 'avcC' box, 3 an 'hvcC' box. Streams are walked unit by
// unit as an importer would (parameter sets into the configuration record, SEI, slices,
// pictures and order counts); the record built at the end must parse back to itself.
#include "container/codecs/h264.h"
#include "container/codecs/hevc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// A copy of exactly `size` bytes, so that a read past them is caught.
struct exact_copy {
    uint8_t *data;
    // An empty unit still gets one byte, so a null `data` means that the allocation failed and not
    // that the size was zero.
    exact_copy(const uint8_t *from, size_t size) : data((uint8_t *)malloc(size ? size : 1))
    {
        if (data && size)
            memcpy(data, from, size);
    }
    ~exact_copy() { free(data); }
};

// Drives both stream formats. `find` returns the length of the unit at the read position, or a
// negative value if there is none, and sets the start code length `sc` and the count of trailing
// `zeros`; `handle` receives a copy of the unit without its start code.
template <typename Find, typename Handle>
static void walk(const uint8_t *data, size_t size, Find find, Handle handle)
{
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs || velmor_bs_import(bs, data, (uint32_t)size) < 0) {
        velmor_bs_destroy(bs);
        return;
    }
    // The limit counts passes, not units: each one-byte resynchronising step uses one up as well.
    for (int units = 0; units < 4096; units++) {
        uint64_t sc = 0, zeros = 0;
        int64_t length = find(bs, sc, zeros);
        if (length < 0) {
            // Not at a start code: move on a byte, as a splitter resynchronising would.
            if (velmor_bs_remaining(bs) == 0)
                break;
            velmor_bs_skip(bs, 1);
            continue;
        }
        // The start code and unit together must fit in what remains, or the finder has
        // contradicted the stream. With 100 bytes left and a 4-byte start code, a length of 96
        // passes and 97 aborts.
        if ((uint64_t)length > velmor_bs_remaining(bs) - sc)
            abort();
        exact_copy unit(bs->buffer.data + bs->buffer.pos + sc, (size_t)length);
        if (unit.data)
            handle(unit.data, (uint32_t)length);
        // Moves to just past the trailing zeros: a 4-byte start code, a 20-byte unit and 2 zeros
        // advance 26 bytes. The copy above depends on the old position, so the skip comes last.
        velmor_bs_skip(bs, (uint32_t)(sc + length + zeros));
    }
    velmor_bs_destroy(bs);
}

// Builds a box from the record, parses it, builds again from the parsed form and compares the two
// boxes. A record that builds nothing is accepted without a check. `config` still belongs to the
// caller afterwards.
static void check_h264_record(h264_specific_params_t *config)
{
    uint32_t size = 0;
    uint8_t *box = h264_build_avcc_box(config, &size);
    if (!box)
        return;
    h264_specific_params_t parsed = {};
    // The parser must accept what the builder wrote, so a refusal here aborts.
    if (h264_parse_avcc_bytes(&parsed, box, size) != 0)
        abort();
    uint32_t again_size = 0;
    uint8_t *again = h264_build_avcc_box(&parsed, &again_size);
    // A list whose sets were all set aside is written empty, and a record without sets of a
    // kind builds nothing.
    bool emptied = parsed.parameter_sets && (parsed.parameter_sets->sps_list.entry_count == 0 ||
                                             parsed.parameter_sets->pps_list.entry_count == 0);
    // If a second box exists, its size and bytes must match the first; sizes are compared first,
    // so `memcmp` never runs past the shorter box. If none was built, that is accepted only when a
    // parsed list is empty.
    if (again ? again_size != size || memcmp(again, box, size) != 0 : !emptied)
        abort();
    free(again);
    free(box);
    h264_free_param_set_lists(&parsed);
}

// Feeds one parse state with successive units. Parameter sets accumulate in its records, SEI and
// slices fill the picture, and each picture's order count is computed once a slice of the next one
// appears or the stream ends.
static void fuzz_h264_stream(const uint8_t *data, size_t size)
{
    h264_parse_state_t st;
    if (h264_parse_state_init(&st) < 0)
        return;
    // `picture` is the one being gathered; `previous` is the last whose order count was computed
    // successfully, and is the reference for the next computation.
    h264_picture_info_t picture = {}, previous = {};
    bool in_picture = false;
    walk(
        data, size,
        [&](velmor_bs_t *bs, uint64_t &sc, uint64_t &zeros) {
            h264_nalu_header_t header;
            return h264_find_next_nal_unit(bs, &header, &sc, &zeros);
        },
        [&](uint8_t *unit, uint32_t length) {
            // The header is decoded again from the copied unit, as the one filled by the finder is
            // local to the other lambda. A first byte of 0x67 gives nal_ref_idc 3 and type 7, a
            // sequence parameter set.
            h264_nalu_header_t header = {};
            header.nal_ref_idc = (unit[0] >> 5) & 3;
            header.nal_unit_type = unit[0] & 0x1F;
            header.length = 1;
            const uint8_t *payload = unit + 1;
            uint32_t payload_length = length - 1;
            int r = 0;
            switch (header.nal_unit_type) {
            case 7:
            case 8: {
                int list_type = header.nal_unit_type == 7 ? 0 : 1;
                r = list_type == 0 ? h264_parse_sps(&st, st.rbsp, payload, payload_length)
                                   : h264_parse_pps(&st, st.rbsp, payload, payload_length);
                if (r == 0) {
                    // The record takes the whole unit, header byte included, whereas the parsers
                    // above take the payload after it. A result of 1 appends to the current
                    // record; -2 or -3 sends the set to the next record; other results store
                    // nothing.
                    int a = h264_check_param_set_appendable(&st.config, list_type, unit, length);
                    if (a == 1)
                        h264_append_param_set(&st.config, list_type, unit, length);
                    else if (a == -2 || a == -3) {
                        // Marks the next record as waiting. It is applied when a later slice
                        // parses, so slices before that still go with the current record.
                        st.config_pending = 1;
                        if (h264_check_param_set_appendable(&st.next_config, list_type, unit, length) == 1)
                            h264_append_param_set(&st.next_config, list_type, unit, length);
                    }
                }
                break;
            }
            case 6:
                r = h264_parse_sei(st.bits, &st.active_sps, &st.sei, st.rbsp, payload, payload_length);
                break;
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
                r = h264_parse_slice(&st, &header, st.rbsp, payload, payload_length);
                if (r == 0) {
                    // Pending sets take effect before this slice is used to open or extend a
                    // picture.
                    h264_apply_pending_param_sets(&st);
                    // A change of frame_num closes the open picture: slices numbered 5, 5, 6 open
                    // one, extend it, then open another.
                    if (!in_picture || st.slice.frame_num != picture.frame_num) {
                        // A failed computation leaves `previous` at the older picture, so later
                        // order counts build on the last good one.
                        if (in_picture && h264_compute_poc(&st, &picture, &previous) == 0)
                            previous = picture;
                        // The new picture starts as a copy of the previous one to carry its state
                        // forward; the type is reset so that the old picture's type does not carry
                        // over.
                        picture = previous;
                        picture.type = H264_PICTURE_TYPE_NONE;
                        h264_set_picture_info(&st, &picture, &st.slice, &st.sei);
                        in_picture = true;
                    } else
                        h264_update_picture_info(&st, &picture, &st.slice);
                }
                break;
            default:
                break;
            }
            // A failed parse leaves its unit in the bit reader.
            if (r < 0)
                velmor_bitstream_align_read(st.bits);
        });
    // No later slice closes the last picture, so its order count is computed here.
    if (in_picture)
        h264_compute_poc(&st, &picture, &previous);
    check_h264_record(&st.config);
    h264_parse_state_cleanup(&st);
}

// The same round trip as for H.264, build, parse, build and compare, over the parameter arrays of
// the HEVC record.
static void check_hevc_record(hevc_specific_params_t *config)
{
    uint32_t size = 0;
    uint8_t *box = hevc_build_hvcc_box(config, &size);
    if (!box)
        return;
    hevc_specific_params_t parsed = {};
    if (hevc_parse_hvcc_bytes(&parsed, box, size) != 0)
        abort();
    uint32_t again_size = 0;
    uint8_t *again = hevc_build_hvcc_box(&parsed, &again_size);
    bool emptied = false;
    // One empty array among VPS, SPS and PPS is enough to excuse a missing second box. Without
    // parameter arrays the flag stays false, and a missing box aborts.
    for (int i = HEVC_ARRAY_VPS; parsed.parameter_arrays && i <= HEVC_ARRAY_PPS; i++)
        emptied |= parsed.parameter_arrays[i].list.entry_count == 0;
    if (again ? again_size != size || memcmp(again, box, size) != 0 : !emptied)
        abort();
    free(again);
    free(box);
    hevc_param_arrays_destroy(&parsed);
}

// Walks the units with a heap-allocated state, kept apart from the H.264 path because picture
// boundaries are found by comparing slice headers rather than frame_num alone.
static void fuzz_hevc_stream(const uint8_t *data, size_t size)
{
    hevc_parse_state_t *st = (hevc_parse_state_t *)malloc(sizeof(hevc_parse_state_t));
    // `free` accepts null, so one branch serves both a failed allocation and a failed
    // initialisation.
    if (!st || hevc_parse_state_init(st) < 0) {
        free(st);
        return;
    }
    hevc_slice_info_t previous = {};
    bool have_previous = false;
    walk(
        data, size,
        [&](velmor_bs_t *bs, uint64_t &sc, uint64_t &zeros) {
            hevc_nalu_header_t header;
            return hevc_find_next_nal_unit(bs, &header, &sc, &zeros);
        },
        [&](uint8_t *unit, uint32_t length) {
            // The header takes two bytes, so a shorter unit means the finder broke its contract;
            // going on would wrap `payload_length`.
            if (length < 2)
                abort();
            hevc_nalu_header_t header = {};
            // Bytes 0x40 0x01 give type 32, a VPS, and TemporalId 0, since the stream stores the
            // id plus one.
            header.nal_unit_type = (unit[0] >> 1) & 0x3F;
            header.TemporalId = (unit[1] & 7) - 1;
            header.length = 2;
            const uint8_t *payload = unit + 2;
            uint32_t payload_length = length - 2;
            uint32_t type = header.nal_unit_type;
            int r = 0;
            // The type's distance from VPS selects the array: 0 for VPS, 1 for SPS, 2 for PPS.
            // This call takes the whole unit, unlike the SEI and slice parsers, which take the
            // payload.
            if (type >= HEVC_NALU_TYPE_VPS && type <= HEVC_NALU_TYPE_PPS)
                r = hevc_update_param_set(st, (int)(type - HEVC_NALU_TYPE_VPS), unit, length);
            else if (type == HEVC_NALU_TYPE_PREFIX_SEI || type == HEVC_NALU_TYPE_SUFFIX_SEI)
                r = hevc_parse_sei(st->bits, &st->active_vps, &st->active_sps, &st->sei, &header, st->rbsp,
                                   payload, payload_length);
            else if (type <= HEVC_NALU_TYPE_CRA) {
                r = hevc_parse_slice_segment_header(st, &header, st->rbsp, payload, payload_length);
                if (r == 0) {
                    // The order of the tests matters: `previous` holds no slice until one has
                    // parsed, so the comparison is reached only after `have_previous` is set.
                    bool new_picture = st->slice.first_slice_segment_in_pic_flag || !have_previous ||
                                       hevc_starts_new_picture(st, &st->slice, &previous);
                    if (new_picture) {
                        // Cleared first, so nothing from the last picture shows through fields
                        // that are not set again.
                        st->picture = {};
                        st->picture.type = HEVC_PICTURE_TYPE_NONE;
                        hevc_set_picture_info(st, &st->picture, &st->slice, &st->active_sps, &st->sei);
                    } else
                        hevc_update_picture_info(st, &st->picture, &st->slice);
                    // Updated after each slice segment that parses, not just at picture starts; a
                    // failed one leaves the comparison base alone.
                    previous = st->slice;
                    have_previous = true;
                }
            }
            if (r < 0)
                velmor_bitstream_align_read(st->bits);
        });
    // Both records are checked before cleanup, since they belong to the state.
    check_hevc_record(&st->config);
    check_hevc_record(&st->next_config);
    hevc_parse_state_cleanup(st);
    free(st);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    // The selector byte is left out. A one-byte input gives an empty `rest` with a non-null
    // pointer, so the parsers are also tried on no bytes at all.
    exact_copy rest(data + 1, size - 1);
    if (!rest.data)
        return 0;
    uint32_t n = (uint32_t)(size - 1);
    // The remainder picks the format: a first byte of 6 selects case 2, the 'avcC' box.
    switch (data[0] % 4) {
    case 0:
        fuzz_h264_stream(rest.data, n);
        break;
    case 1:
        fuzz_hevc_stream(rest.data, n);
        break;
    case 2: {
        h264_specific_params_t params = {};
        if (h264_parse_avcc_bytes(&params, rest.data, n) == 0)
            check_h264_record(&params);
        // Released whether or not the parse succeeded, and after the record check, which still
        // reads the sets.
        h264_free_param_set_lists(&params);
        break;
    }
    case 3: {
        hevc_specific_params_t params = {};
        if (hevc_parse_hvcc_bytes(&params, rest.data, n) == 0)
            check_hevc_record(&params);
        hevc_param_arrays_destroy(&params);
        break;
    }
    }
    return 0;
}
