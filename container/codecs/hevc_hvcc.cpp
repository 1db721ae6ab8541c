// The 'hvcC' configuration record: box bytes, deep copy, structure dump, and the upkeep of a
// configuration while an importer meets parameter sets in a stream.
#include "container/codecs/hevc.h"

#include "container/codecs/codec_specific.h"
#include "container/common/utils.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// Converts between the bytes of an 'hvcC' box and hevc_specific_params_t, and grows such a record
// as units arrive from a stream. hevc_update_param_set first asks hevc_check_param_set_appendable
// whether a unit fits the current configuration, then stores the set in the parse state, and
// hevc_append_param_set copies the unit into the chosen record and folds its fields into the
// summary. An entry marked obsolete stays in its list but is left out when the box is built or the
// record copied. The arrays are allocated on demand, so code that indexes them either tests the
// pointer or calls hevc_ensure_param_arrays first.
static const uint8_t ARRAY_NAL_TYPES[HEVC_ARRAY_COUNT] = {32, 33, 34, 39, 40};
// Indexed like ARRAY_NAL_TYPES, and passed to the count of in-use entries when a box is built. VPS
// and SPS ids are 4 bits wide and PPS ids stop at 63, hence 16 and 64; the SEI value is the
// largest that the 16-bit unit count of an array can hold.
static const uint32_t BUILD_LIMITS[HEVC_ARRAY_COUNT] = {16, 16, 64, 65535, 65535};
// An array with this many sets in use takes no further distinct one: with 15 SPSs in use, another
// is answered with -2.
static const uint32_t APPEND_LIMITS[HEVC_ARRAY_COUNT] = {15, 15, 63, 65535, 65535};

hevc_param_set_array_t *hevc_param_arrays_create(void)
{
    // Zeroed memory leaves each list empty, so only the fields that differ from zero are set
    // below.
    hevc_param_set_array_t *arrays =
        (hevc_param_set_array_t *)calloc(HEVC_ARRAY_COUNT, sizeof(hevc_param_set_array_t));
    if (!arrays)
        return nullptr;
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++) {
        // The three parameter-set arrays start out as complete and the two SEI arrays do not.
        // Parsing a box replaces this default with the bit read from it.
        arrays[i].array_completeness = i < HEVC_ARRAY_PREFIX_SEI ? 1 : 0;
        arrays[i].NAL_unit_type = ARRAY_NAL_TYPES[i];
        // Clearing a list frees its entries through this function, so it must be set before
        // anything is appended.
        arrays[i].list.eliminator = param_set_entry_free;
    }
    return arrays;
}

// Returns 0 when the arrays exist already, so it can be called before each use without losing
// stored sets; -2 means that the allocation failed.
int hevc_ensure_param_arrays(hevc_specific_params_t *param)
{
    assert(param && "param");
    if (param->parameter_arrays)
        return 0;
    param->parameter_arrays = hevc_param_arrays_create();
    return param->parameter_arrays ? 0 : -2;
}

// Releases the arrays first, because the pointer to them lives in the record that is freed next.
// The record itself must come from the heap.
void hevc_free_specific_params(void *param)
{
    if (!param)
        return;
    hevc_param_arrays_destroy((hevc_specific_params_t *)param);
    free(param);
}

// Returns a buffer that the caller owns, or null. `size` is written only on success. The unit
// counts are settled before the first byte is written, because the number of arrays and each
// array's count precede the units themselves.
uint8_t *hevc_build_hvcc_box(hevc_specific_params_t *param, uint32_t *size)
{
    // The field stores the NAL length size minus one, so 0, 1 and 3 stand for lengths of 1, 2 and
    // 4 bytes. The value 2 would mean 3 bytes, which the format does not allow.
    if (!param || !param->parameter_arrays || !size || param->lengthSizeMinusOne == 2 ||
        param->lengthSizeMinusOne > 3)
        return nullptr;
    hevc_param_set_array_t *arrays = param->parameter_arrays;
    // VPS, SPS and PPS lists must each have an entry, while the SEI lists may be empty.
    for (int i = HEVC_ARRAY_VPS; i <= HEVC_ARRAY_PPS; i++)
        if (arrays[i].list.entry_count == 0)
            return nullptr;
    int64_t counts[HEVC_ARRAY_COUNT];
    uint8_t num_arrays = 0;
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++) {
        counts[i] = param_set_list_count_in_use(&arrays[i].list, BUILD_LIMITS[i]);
        if (counts[i] < 0)
            return nullptr;
        // An array with nothing in use is left out of the box altogether, so numOfArrays can be
        // lower than five.
        if (counts[i] > 0)
            num_arrays++;
    }
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return nullptr;
    // Placeholder for the box size, filled in after the export when the total is known.
    velmor_bs_write_be32(bs, 0);
    velmor_bs_write_be32(bs, VELMOR_4CC('h', 'v', 'c', 'C'));
    velmor_bs_write_u8(bs, 1);
    velmor_bs_write_u8(bs, (uint8_t)(param->general_profile_space * 64 + param->general_tier_flag * 32 +
                                     param->general_profile_idc));
    velmor_bs_write_be32(bs, param->general_profile_compatibility_flags);
    // The 48 constraint bits go out as the upper 32 and then the lower 16; the narrowing cast on
    // the next line drops the rest.
    velmor_bs_write_be32(bs, (uint32_t)(param->general_constraint_indicator_flags >> 16));
    velmor_bs_write_be16(bs, (uint16_t)param->general_constraint_indicator_flags);
    velmor_bs_write_u8(bs, param->general_level_idc);
    // Reserved bits are written as ones in this and the next four fields. A 12-bit value of 5, for
    // example, becomes 0xF005.
    velmor_bs_write_be16(bs, (uint16_t)(0xF000 | param->min_spatial_segmentation_idc));
    velmor_bs_write_u8(bs, (uint8_t)(0xFC | param->parallelismType));
    velmor_bs_write_u8(bs, (uint8_t)(0xFC | param->chromaFormat));
    velmor_bs_write_u8(bs, (uint8_t)(0xF8 | param->bitDepthLumaMinus8));
    velmor_bs_write_u8(bs, (uint8_t)(0xF8 | param->bitDepthChromaMinus8));
    velmor_bs_write_be16(bs, param->avgFrameRate);
    // Packs 2, 3, 1 and 2 bits into one byte. A constant frame rate of 1, one temporal layer,
    // nested ids and 4-byte lengths give 64 + 8 + 4 + 3 = 0x4F.
    velmor_bs_write_u8(bs, (uint8_t)((param->constantFrameRate << 6) | (param->numTemporalLayers << 3) |
                                     (param->temporalIdNested << 2) | param->lengthSizeMinusOne));
    velmor_bs_write_u8(bs, num_arrays);
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++) {
        if (counts[i] == 0)
            continue;
        // The completeness flag takes the top bit and the type the low six, so a complete VPS
        // array (type 32) starts with 0xA0.
        velmor_bs_write_u8(bs, (uint8_t)((arrays[i].array_completeness << 7) | (arrays[i].NAL_unit_type & 0x3F)));
        velmor_bs_write_be16(bs, (uint16_t)counts[i]);
        int64_t written = 0;
        // Skips obsolete entries exactly as the count did, so that the units written agree with
        // the count already in the stream.
        for (velmor_entry_t *e = arrays[i].list.head; e && written < counts[i]; e = e->next) {
            param_set_entry_t *ps = (param_set_entry_t *)e->data;
            if (ps->obsolete)
                continue;
            velmor_bs_write_be16(bs, ps->nalUnitLength);
            velmor_bs_write_bytes(bs, ps->nalUnitLength, ps->nalUnit);
            written++;
        }
    }
    uint32_t bytes = 0;
    uint8_t *data = velmor_bs_export(bs, &bytes);
    velmor_bs_destroy(bs);
    if (!data)
        return nullptr;
    // Stores the size big-endian over the placeholder; it covers the whole box, including these
    // four bytes.
    data[0] = (uint8_t)(bytes >> 24);
    data[1] = (uint8_t)(bytes >> 16);
    data[2] = (uint8_t)(bytes >> 8);
    data[3] = (uint8_t)bytes;
    *size = bytes;
    return data;
}

// Maps a NAL unit type to its array index, or to -1 for a type that has no array here, which the
// parser uses to skip unknown arrays.
static int array_index_of_type(uint8_t nal_unit_type)
{
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++)
        if (ARRAY_NAL_TYPES[i] == nal_unit_type)
            return i;
    return -1;
}

// Reads `count` entries into a fresh list (the array's own when they all read).
static int read_array(velmor_bs_t *bs, velmor_entry_list_t *list, uint16_t count)
{
    // The list reader takes 8-bit counts.
    while (count > 0) {
        // A count of 600 is read as 255, 255 and 90. If a piece fails, the entries read before it
        // stay in the list and the caller has to clear them.
        uint8_t piece = count > 255 ? 255 : (uint8_t)count;
        int err = param_set_list_read(bs, list, piece);
        if (err < 0)
            return err;
        count -= piece;
    }
    return 0;
}

// Expects the box with its header. Returns 0, -3 for malformed input, -2 when memory runs out, or
// the error of a failing reader. The record is filled in as reading proceeds, so after an error it
// can hold a mixture of new and former values.
int hevc_parse_hvcc_bytes(hevc_specific_params_t *param, const uint8_t *data, uint32_t size)
{
    if (!data || size < 15)
        return -3;
    // An offset of 0 signals that no payload was found, and one at or past the end would leave
    // nothing to import.
    uint32_t offset = nal_box_payload_offset(data, size);
    if (!offset || offset >= size)
        return -3;
    if (hevc_ensure_param_arrays(param) < 0)
        return -2;
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return -2;
    int err = velmor_bs_import(bs, data + offset, size - offset);
    if (err < 0) {
        velmor_bs_destroy(bs);
        return err;
    }
    // Only configuration version 1 is understood. The summary fields are still untouched at this
    // point.
    if (velmor_bs_read_u8(bs) != 1) {
        velmor_bs_destroy(bs);
        return -3;
    }
    // Two bits of profile space, one of tier, five of profile: 0x21 gives space 0, tier 1 and
    // profile 1.
    uint8_t byte = velmor_bs_read_u8(bs);
    param->general_profile_space = byte >> 6;
    param->general_tier_flag = (byte >> 5) & 1;
    param->general_profile_idc = byte & 0x1F;
    param->general_profile_compatibility_flags = velmor_bs_read_be32(bs);
    // Held in 64 bits so that the shift by 16 keeps the upper bits. The words 0x90000000 and
    // 0x0000 combine to 0x900000000000, the reverse of the split made when building.
    uint64_t high = velmor_bs_read_be32(bs);
    param->general_constraint_indicator_flags = (high << 16) | velmor_bs_read_be16(bs);
    param->general_level_idc = velmor_bs_read_u8(bs);
    // The masks here and in the next four reads strip the reserved bits, so that the fields hold
    // plain values and can be compared with those parsed from an SPS.
    param->min_spatial_segmentation_idc = velmor_bs_read_be16(bs) & 0x0FFF;
    param->parallelismType = velmor_bs_read_u8(bs) & 3;
    param->chromaFormat = velmor_bs_read_u8(bs) & 3;
    param->bitDepthLumaMinus8 = velmor_bs_read_u8(bs) & 7;
    param->bitDepthChromaMinus8 = velmor_bs_read_u8(bs) & 7;
    param->avgFrameRate = velmor_bs_read_be16(bs);
    byte = velmor_bs_read_u8(bs);
    param->constantFrameRate = byte >> 6;
    param->numTemporalLayers = (byte >> 3) & 7;
    param->temporalIdNested = (byte >> 2) & 1;
    param->lengthSizeMinusOne = byte & 3;
    uint8_t num_arrays = velmor_bs_read_u8(bs);
    for (uint8_t a = 0; a < num_arrays && err == 0; a++) {
        byte = velmor_bs_read_u8(bs);
        uint16_t num_nalus = velmor_bs_read_be16(bs);
        int index = array_index_of_type(byte & 0x3F);
        // An array of an unknown type is not an error, but its units must be stepped over one by
        // one, each by its own 16-bit length, or the next array header would be read from the
        // wrong place.
        if (index < 0) {
            for (uint16_t n = 0; n < num_nalus; n++)
                velmor_bs_skip(bs, velmor_bs_read_be16(bs));
            continue;
        }
        // Reading goes into a separate list so that a failure part-way leaves the array's former
        // contents in place.
        velmor_entry_list_t fresh = {};
        fresh.eliminator = param_set_entry_free;
        err = read_array(bs, &fresh, num_nalus);
        if (err < 0) {
            velmor_list_clear(&fresh);
            break;
        }
        hevc_param_set_array_t *array = &param->parameter_arrays[index];
        velmor_list_clear(&array->list);
        // The struct copy hands the entries over to the array, so `fresh` must not be cleared
        // afterwards. The old entries were freed just before. If a box holds two arrays of one
        // type, the later one replaces the earlier.
        array->list = fresh;
        array->array_completeness = byte >> 7;
        array->NAL_unit_type = byte & 0x3F;
    }
    velmor_bs_destroy(bs);
    return err;
}

// `dst` and `src` must be different records, since the arrays of `dst` are destroyed before those
// of `src` are read. `dst` must be initialised, because its array pointer is used at once.
int hevc_copy_specific_params(hevc_specific_params_t *dst, const hevc_specific_params_t *src)
{
    hevc_param_arrays_destroy(dst);
    hevc_param_set_array_t *arrays = src->parameter_arrays;
    *dst = *src;
    // The struct copy above also copied the array pointer, which belongs to `src`. Without this
    // reset hevc_ensure_param_arrays would take the arrays as present, and both records would own
    // the same memory.
    dst->parameter_arrays = nullptr;
    if (!arrays)
        return 0;
    if (hevc_ensure_param_arrays(dst) < 0)
        return -2;
    for (int i = 0; i < HEVC_ARRAY_COUNT; i++) {
        hevc_param_set_array_t *src_ps_array = &arrays[i];
        hevc_param_set_array_t *dst_ps_array = &dst->parameter_arrays[i];
        dst_ps_array->array_completeness = src_ps_array->array_completeness;
        dst_ps_array->NAL_unit_type = src_ps_array->NAL_unit_type;
        for (velmor_entry_t *e = src_ps_array->list.head; e; e = e->next) {
            param_set_entry_t *ps = (param_set_entry_t *)e->data;
            // Obsolete sets are dropped, so the copy can have fewer entries than its source.
            if (!ps || ps->obsolete)
                continue;
            param_set_entry_t *copy = param_set_entry_new(ps->nalUnit, ps->nalUnitLength);
            // The list owns the copy only once the append succeeds; until then it has to be freed
            // here. The arrays copied so far are dropped too, while the plain fields of `dst` keep
            // the values from `src`.
            if (!copy || velmor_list_append(&dst_ps_array->list, copy) < 0) {
                param_set_entry_free(copy);
                hevc_param_arrays_destroy(dst);
                return -2;
            }
        }
    }
    return 0;
}

// Reads the fields straight from the box bytes instead of going through hevc_parse_hvcc_bytes, so
// reserved bits can be shown and no record is allocated. Returns 0, or a negative value when the
// bytes are absent, too short or cannot be imported.
int hevc_print_hvcc_box(FILE *fp, velmor_file_t *file, isom_box_t *box, int level)
{
    (void)file;
    assert(box->manager & VELMOR_BINARY_CODED_BOX && "box->manager & VELMOR_BINARY_CODED_BOX");
    uint32_t fourcc = box->type.fourcc;
    velmor_print_indented(fp, level, "[%c%c%c%c: HEVC Configuration Box]\n", (char)(fourcc >> 24),
                          (char)(fourcc >> 16), (char)(fourcc >> 8), (char)fourcc);
    int l = level + 1;
    velmor_print_indented(fp, l, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, l, "size = %llu\n", (unsigned long long)box->size);
    const uint8_t *data = box->binary;
    // A 32-bit size field of 1 means that a 64-bit size follows the type, which makes the header
    // 16 bytes long instead of 8.
    uint64_t header = (data && box->size >= 16 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ? 16 : 8;
    // The upper bound protects the cast to 32 bits in the import below.
    if (!data || box->size <= header || box->size > UINT32_MAX)
        return -3;
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return -2;
    int err = velmor_bs_import(bs, data + header, (uint32_t)(box->size - header));
    if (err < 0) {
        velmor_bs_destroy(bs);
        return err;
    }
    uint8_t version = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, l, "configurationVersion = %hhu\n", version);
    // The layout of another version is unknown, so the dump ends after the version number and
    // still counts as a success.
    if (version != 1) {
        velmor_bs_destroy(bs);
        return 0;
    }
    uint8_t byte = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, l, "general_profile_space = %hhu\n", (uint8_t)(byte >> 6));
    velmor_print_indented(fp, l, "general_tier_flag = %hhu\n", (uint8_t)((byte >> 5) & 1));
    velmor_print_indented(fp, l, "general_profile_idc = %hhu\n", (uint8_t)(byte & 0x1F));
    velmor_print_indented(fp, l, "general_profile_compatibility_flags = 0x%08x\n", velmor_bs_read_be32(bs));
    // Two statements fix the order of the two reads: the upper 32 bits come first in the stream.
    // The 12 hex digits printed are the full 48 bits.
    uint64_t constraint = (uint64_t)velmor_bs_read_be32(bs) << 16;
    constraint |= velmor_bs_read_be16(bs);
    velmor_print_indented(fp, l, "general_constraint_indicator_flags = 0x%012llx\n", (unsigned long long)constraint);
    uint8_t level_idc = velmor_bs_read_u8(bs);
    // level_idc is thirty times the level number, so 93 prints as Level 3.1 and 120 as Level 4.
    velmor_print_indented(fp, l, "general_level_idc = %hhu (Level %g)\n", level_idc, level_idc / 30.0);
    uint16_t word = velmor_bs_read_be16(bs);
    velmor_print_indented(fp, l, "reserved = 0x%02hhx\n", (uint8_t)(word >> 12));
    velmor_print_indented(fp, l, "min_spatial_segmentation_idc = %hu\n", (uint16_t)(word & 0x0FFF));
    byte = velmor_bs_read_u8(bs);
    static const char *parallelism[4] = {
        "Mixed types or Unknown", "Slice based", "Tile based",
        "Entropy coding synchronization based / WPP: Wavefront Parallel Processing"};
    velmor_print_indented(fp, l, "reserved = 0x%02hhx\n", (uint8_t)(byte >> 2));
    velmor_print_indented(fp, l, "parallelismType = %hhu (%s)\n", (uint8_t)(byte & 3), parallelism[byte & 3]);
    byte = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, l, "reserved = 0x%02hhx\n", (uint8_t)(byte >> 2));
    velmor_print_indented(fp, l, "chromaFormat = %hhu\n", (uint8_t)(byte & 3));
    byte = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, l, "reserved = 0x%02hhx\n", (uint8_t)(byte >> 3));
    velmor_print_indented(fp, l, "bitDepthLumaMinus8 = %hhu\n", (uint8_t)(byte & 7));
    byte = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, l, "reserved = 0x%02hhx\n", (uint8_t)(byte >> 3));
    velmor_print_indented(fp, l, "bitDepthChromaMinus8 = %hhu\n", (uint8_t)(byte & 7));
    velmor_print_indented(fp, l, "avgFrameRate = %hu\n", velmor_bs_read_be16(bs));
    byte = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, l, "constantFrameRate = %hhu\n", (uint8_t)(byte >> 6));
    velmor_print_indented(fp, l, "numTemporalLayers = %hhu\n", (uint8_t)((byte >> 3) & 7));
    velmor_print_indented(fp, l, "temporalIdNested = %hhu\n", (uint8_t)((byte >> 2) & 1));
    velmor_print_indented(fp, l, "lengthSizeMinusOne = %hhu\n", (uint8_t)(byte & 3));
    uint8_t num_arrays = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, l, "numOfArrays = %hhu\n", num_arrays);
    // The counts come from the box itself, so both loops also watch `eob` and do not run on
    // through the declared number of items after the data has ended.
    for (uint8_t a = 0; a < num_arrays && !bs->eob; a++) {
        byte = velmor_bs_read_u8(bs);
        velmor_print_indented(fp, l + 1, "array[%hhu]\n", a);
        velmor_print_indented(fp, l + 2, "array_completeness = %hhu\n", (uint8_t)(byte >> 7));
        velmor_print_indented(fp, l + 2, "reserved = %hhu\n", (uint8_t)((byte >> 6) & 1));
        velmor_print_indented(fp, l + 2, "NAL_unit_type = %hhu\n", (uint8_t)(byte & 0x3F));
        uint16_t num_nalus = velmor_bs_read_be16(bs);
        velmor_print_indented(fp, l + 2, "numNalus = %hu\n", num_nalus);
        for (uint16_t n = 0; n < num_nalus && !bs->eob; n++) {
            uint16_t length = velmor_bs_read_be16(bs);
            velmor_bs_skip(bs, length);
            velmor_print_indented(fp, l + 2, "nalUnit[%hu]\n", n);
            velmor_print_indented(fp, l + 3, "nalUnitLength = %hu\n", length);
        }
    }
    velmor_bs_destroy(bs);
    return 0;
}

typedef nal_id_reader_t hevc_id_reader_t;

// Returns null for the SEI arrays. hevc_find_param_set and hevc_move_param_sets rely on that to
// tell them from the three arrays whose units carry an id.
static hevc_id_reader_t id_reader_of(int array_index)
{
    switch (array_index) {
    case HEVC_ARRAY_VPS: return hevc_get_vps_id;
    case HEVC_ARRAY_SPS: return hevc_get_sps_id;
    case HEVC_ARRAY_PPS: return hevc_get_pps_id;
    default: return nullptr;
    }
}

// The id of a whole NAL unit (two header bytes first).
static int unit_id(hevc_id_reader_t reader, const uint8_t *unit, uint32_t length, uint8_t *id)
{
    return param_set_unit_id(reader, 2, unit, length, id);
}

// Obsolete entries are searched as well, which lets hevc_append_param_set take up an entry that
// was set aside. Null means not found, no arrays, an array without ids, or an entry whose id
// cannot be read, which ends the search early.
velmor_entry_t *hevc_find_param_set(hevc_specific_params_t *param, int array_index, uint8_t id)
{
    hevc_id_reader_t reader = id_reader_of(array_index);
    if (!param || !param->parameter_arrays || !reader)
        return nullptr;
    for (velmor_entry_t *e = param->parameter_arrays[array_index].list.head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        uint8_t entry_id;
        if (!ps || unit_id(reader, ps->nalUnit, ps->nalUnitLength, &entry_id) < 0)
            return nullptr;
        if (entry_id == id)
            return e;
    }
    return nullptr;
}

// The SPS records are large: the compatibility check keeps them on the heap.
struct sps_pair_t {
    // `fresh` receives the SPS under test, `first` the one at the head of the list.
    hevc_sps_t fresh;
    hevc_sps_t first;
};

// Returns 1 if the SPS can join the configuration, -1 on an error, -2 if a field or id conflicts,
// and -3 if the picture format differs. `buffer` has to hold the longer of the new unit and the
// list's head, since both are unescaped into it in turn.
int hevc_check_sps_compatibility(velmor_bitstream_t *bits, uint8_t *buffer,
                                 hevc_specific_params_t *param, const uint8_t *nalu,
                                 uint32_t length, velmor_entry_list_t *sps_list)
{
    sps_pair_t *sps = (sps_pair_t *)malloc(sizeof(sps_pair_t));
    if (!sps)
        return -1;
    int result = 1;
    int err = hevc_parse_sps(bits, &sps->fresh, buffer, nalu + 2, length - 2);
    // The same bit reader serves the second parse below, so it is aligned after each parse, before
    // the result is even looked at.
    velmor_bitstream_align_read(bits);
    if (err < 0)
        result = -1;
    else if (sps->fresh.ptl.general.profile_space != param->general_profile_space ||
             sps->fresh.chroma_format_idc != param->chromaFormat ||
             sps->fresh.bit_depth_luma_minus8 != param->bitDepthLumaMinus8 ||
             sps->fresh.bit_depth_chroma_minus8 != param->bitDepthChromaMinus8 ||
             sps->fresh.ptl.general.profile_idc != param->general_profile_idc)
        result = -2;
    // The record has a single value for each of the fields compared above, so an SPS that differs
    // in one of them cannot share it. This loop runs only when they all agree.
    for (velmor_entry_t *e = sps_list->head; result == 1 && e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (!ps) {
            result = -1;
            break;
        }
        if (ps->obsolete)
            continue;
        uint8_t id;
        if (unit_id(hevc_get_sps_id, ps->nalUnit, ps->nalUnitLength, &id) < 0) {
            result = -1;
            break;
        }
        // The caller has already answered 0 for a unit that the list contains, so an equal id here
        // means a second, different SPS under the same id.
        if (id == sps->fresh.seq_parameter_set_id) {
            result = -2;
            break;
        }
        // Ids are compared along the whole list, but the picture format only with the head, which
        // saves parsing each stored SPS.
        if (e != sps_list->head)
            continue;
        err = hevc_parse_sps(bits, &sps->first, buffer, ps->nalUnit + 2, ps->nalUnitLength - 2u);
        velmor_bitstream_align_read(bits);
        if (err < 0) {
            result = -1;
            break;
        }
        const hevc_sps_t &a = sps->first, &b = sps->fresh;
        // Covers cropped size, sample aspect ratio, colour description and default display window.
        // A difference gives -3, which hevc_update_param_set treats like -2: a new configuration
        // is begun.
        if (a.cropped_width != b.cropped_width || a.cropped_height != b.cropped_height ||
            a.vui.sar_width != b.vui.sar_width || a.vui.sar_height != b.vui.sar_height ||
            a.vui.colour_primaries != b.vui.colour_primaries ||
            a.vui.transfer_characteristics != b.vui.transfer_characteristics ||
            a.vui.matrix_coeffs != b.vui.matrix_coeffs ||
            a.vui.video_full_range_flag != b.vui.video_full_range_flag ||
            a.vui.def_disp_win_offset.left.n != b.vui.def_disp_win_offset.left.n ||
            a.vui.def_disp_win_offset.right.n != b.vui.def_disp_win_offset.right.n ||
            a.vui.def_disp_win_offset.top.n != b.vui.def_disp_win_offset.top.n ||
            a.vui.def_disp_win_offset.bottom.n != b.vui.def_disp_win_offset.bottom.n)
            result = -3;
    }
    free(sps);
    return result;
}

// Decides without changing the record. 1 means the unit can be added, 0 that it is already there,
// -1 an error, and -2 or -3 that it needs a configuration of its own.
int hevc_check_param_set_appendable(hevc_specific_params_t *param, int array_index,
                                    const uint8_t *nalu, uint32_t length)
{
    if (!param || !nalu || length <= 2 || array_index < 0 || array_index > 4)
        return -1;
    // The type is in bits 1 to 6 of the first header byte: 0x40 gives 32, a VPS, and 0x42 gives
    // 33, an SPS.
    uint8_t type = (nalu[0] >> 1) & 0x3F;
    if (type != ARRAY_NAL_TYPES[array_index])
        return -1;
    if (!param->parameter_arrays)
        return 1;
    velmor_entry_list_t *list = &param->parameter_arrays[array_index].list;
    if (list->entry_count == 0)
        return 1;
    // Done before the id checks; otherwise a parameter set merely repeated in the stream would
    // clash with its own stored copy and force a new configuration.
    int contains = param_set_list_contains(list, nalu, length);
    if (contains == 1)
        return 0;
    if (contains < 0)
        return -1;
    int64_t in_use = param_set_list_count_in_use(list, UINT32_MAX);
    if (in_use < 0)
        return -1;
    // SEI units have nothing to conflict over, so only their number matters.
    if (array_index >= HEVC_ARRAY_PREFIX_SEI)
        return in_use < APPEND_LIMITS[array_index] ? 1 : -2;
    if (array_index == HEVC_ARRAY_PPS) {
        if (in_use >= APPEND_LIMITS[array_index])
            return -2;
        uint8_t id;
        if (unit_id(hevc_get_pps_id, nalu, length, &id) < 0)
            return -1;
        for (velmor_entry_t *e = list->head; e; e = e->next) {
            param_set_entry_t *ps = (param_set_entry_t *)e->data;
            uint8_t entry_id;
            if (!ps || unit_id(hevc_get_pps_id, ps->nalUnit, ps->nalUnitLength, &entry_id) < 0)
                return -1;
            // An obsolete PPS does not block its id, so a new one may take that id over.
            if (!ps->obsolete && entry_id == id)
                return -2;
        }
        return 1;
    }
    if (in_use >= APPEND_LIMITS[array_index])
        return -2;
    // The scratch buffer is also used to parse the stored head SPS, so it is sized for the longest
    // in-use unit and not just for the new one.
    uint32_t longest = length;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (ps && !ps->obsolete && ps->nalUnitLength > longest)
            longest = ps->nalUnitLength;
    }
    nal_scratch_t s;
    if (!s.make(longest))
        return -1;
    if (array_index == HEVC_ARRAY_SPS)
        return hevc_check_sps_compatibility(s.bits, s.buffer, param, nalu, length, list);
    hevc_vps_t vps;
    if (hevc_parse_vps(s.bits, &vps, s.buffer, nalu + 2, length - 2) < 0)
        return -1;
    velmor_bitstream_align_read(s.bits);
    if (vps.ptl.general.profile_space != param->general_profile_space ||
        vps.ptl.general.profile_idc != param->general_profile_idc)
        return -2;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (!ps)
            return -1;
        // The VPS id is the top four bits of the first payload byte, right after the two header
        // bytes, so no parsing is needed.
        if (!ps->obsolete && ps->nalUnitLength > 2 && (ps->nalUnit[2] >> 4) == vps.video_parameter_set_id)
            return -2;
    }
    return 1;
}

// Sets each summary field to the value that does not influence its later folding: all ones for the
// fields combined with AND, the 12-bit maximum for the one that takes a minimum, 0 for the layer
// count that takes a maximum. A constantFrameRate of 2 is kept while each SPS so far has a fixed
// rate in all its sub-layers.
static void reset_accumulators(hevc_specific_params_t *param)
{
    param->general_profile_compatibility_flags = 0xFFFFFFFF;
    param->general_constraint_indicator_flags = UINT64_C(0xFFFFFFFFFFFF);
    param->min_spatial_segmentation_idc = 0x0FFF;
    param->avgFrameRate = 0;
    param->constantFrameRate = 2;
    param->numTemporalLayers = 0;
    param->temporalIdNested = 1;
}

// Merges one profile, tier and level structure into the summary. Profile space and profile follow
// the latest set, tier and level keep the highest value, and the flags keep only bits that all
// sets share: compatibility 0x60000000 followed by 0x20000000 leaves 0x20000000, and levels 93 and
// 120 leave 120.
static void fold_ptl(hevc_specific_params_t *param, const hevc_ptl_t *ptl)
{
    const hevc_ptl_common_t &g = ptl->general;
    param->general_profile_space = g.profile_space;
    param->general_profile_idc = g.profile_idc;
    if (g.tier_flag > param->general_tier_flag)
        param->general_tier_flag = g.tier_flag;
    if (g.level_idc > param->general_level_idc)
        param->general_level_idc = g.level_idc;
    param->general_profile_compatibility_flags &= g.profile_compatibility_flags;
    // Rebuilds the 48-bit field from its parts: four flags in bits 47 to 44 and 44 bits below.
    // With only the progressive and frame-only flags set, the result is 0x900000000000.
    uint64_t flags = ((uint64_t)g.progressive_source_flag << 47) | ((uint64_t)g.interlaced_source_flag << 46) |
                     ((uint64_t)g.non_packed_constraint_flag << 45) |
                     ((uint64_t)g.frame_only_constraint_flag << 44) | (g.reserved_44bits & UINT64_C(0xFFFFFFFFFFF));
    param->general_constraint_indicator_flags &= flags;
}

// Keeps the list ordered by id after `entry` was appended at its tail.
static void reorder(hevc_specific_params_t *param, int array_index, velmor_entry_t *entry,
                    uint8_t id)
{
    // The highest id in the array's id space, 63 for a PPS and 15 for a VPS or SPS.
    uint32_t last = array_index == HEVC_ARRAY_PPS ? 63 : 15;
    nal_reorder_param_set(&param->parameter_arrays[array_index].list, entry, id, last,
                          id_reader_of(array_index), 2);
}

// Adds the unit or reuses the entry with its id, then updates the summary fields. It does not test
// for conflicts, so callers that need that run hevc_check_param_set_appendable first. The bytes of
// `nalu` include the two header bytes. Returns 0 or a negative error.
int hevc_append_param_set(hevc_specific_params_t *param, int array_index, const uint8_t *nalu,
                          uint32_t length)
{
    if (!param || !nalu || length < 2)
        return -4;
    if (hevc_ensure_param_arrays(param) < 0)
        return -2;
    if (array_index < 0 || array_index >= HEVC_ARRAY_COUNT)
        return -4;
    velmor_entry_list_t *list = &param->parameter_arrays[array_index].list;
    // SEI units have no id and feed no summary field, so storing a copy completes the job.
    if (array_index >= HEVC_ARRAY_PREFIX_SEI)
        return param_set_list_append_copy(list, nalu, length);
    hevc_id_reader_t reader = id_reader_of(array_index);
    uint8_t id;
    int err = unit_id(reader, nalu, length, &id);
    if (err < 0)
        return err;
    velmor_entry_t *entry = hevc_find_param_set(param, array_index, id);
    bool appended;
    err = param_set_list_reuse_or_append(list, entry, nalu, length, &appended);
    if (err < 0)
        return err;
    if (appended)
        entry = list->tail;
    // A parse failure sets the array's last entry aside again.
    auto fail = [&](int code) {
        param_set_entry_t *last = list->tail ? (param_set_entry_t *)list->tail->data : nullptr;
        if (last)
            last->obsolete = 1;
        return code;
    };
    // Counted after the unit was put in the list, so a count of 1 below means that the new set is
    // the only one in use.
    int64_t vps_in_use = param_set_list_count_in_use(&param->parameter_arrays[HEVC_ARRAY_VPS].list, UINT32_MAX);
    int64_t sps_in_use = param_set_list_count_in_use(&param->parameter_arrays[HEVC_ARRAY_SPS].list, UINT32_MAX);
    int64_t pps_in_use = param_set_list_count_in_use(&param->parameter_arrays[HEVC_ARRAY_PPS].list, UINT32_MAX);
    if (vps_in_use < 0 || sps_in_use < 0 || pps_in_use < 0)
        return fail(-1);
    nal_scratch_t s;
    if (!s.make(length))
        return fail(-2);
    if (array_index == HEVC_ARRAY_VPS) {
        hevc_vps_t vps;
        err = hevc_parse_vps(s.bits, &vps, s.buffer, nalu + 2, length - 2);
        if (err < 0)
            return fail(err);
        // The summary starts afresh only if no set has contributed to it yet. When an SPS came
        // first, its values must be kept and the VPS merely folded in; the SPS branch has the
        // mirrored test.
        if (vps_in_use == 1 && sps_in_use == 0)
            reset_accumulators(param);
        fold_ptl(param, &vps.ptl);
        if (vps.vps_max_sub_layers_minus1 + 1 > param->numTemporalLayers)
            param->numTemporalLayers = (uint8_t)(vps.vps_max_sub_layers_minus1 + 1);
    } else if (array_index == HEVC_ARRAY_SPS) {
        hevc_sps_t *sps = (hevc_sps_t *)malloc(sizeof(hevc_sps_t));
        if (!sps)
            return fail(-2);
        err = hevc_parse_sps(s.bits, sps, s.buffer, nalu + 2, length - 2);
        if (err < 0) {
            free(sps);
            return fail(err);
        }
        if (sps_in_use == 1 && vps_in_use == 0)
            reset_accumulators(param);
        fold_ptl(param, &sps->ptl);
        param->chromaFormat = sps->chroma_format_idc;
        param->bitDepthLumaMinus8 = sps->bit_depth_luma_minus8;
        param->bitDepthChromaMinus8 = sps->bit_depth_chroma_minus8;
        // The smallest value wins, because the record may promise only what holds for each SPS.
        if (sps->vui.min_spatial_segmentation_idc < param->min_spatial_segmentation_idc)
            param->min_spatial_segmentation_idc = sps->vui.min_spatial_segmentation_idc;
        param->temporalIdNested &= sps->sps_temporal_id_nesting_flag;
        if (sps->sps_max_sub_layers_minus1 + 1 > param->numTemporalLayers)
            param->numTemporalLayers = (uint8_t)(sps->sps_max_sub_layers_minus1 + 1);
        // Zero is final: once an SPS has no sub-layer with a fixed rate, later ones cannot change
        // the field.
        if (param->constantFrameRate != 0) {
            uint8_t all = 1, any = 0;
            for (int i = 0; i <= sps->sps_max_sub_layers_minus1; i++) {
                all &= sps->vui.hrd.fixed_pic_rate_general_flag[i];
                any |= sps->vui.hrd.fixed_pic_rate_general_flag[i];
            }
            // While the value is 2, sub-layer flags 1,1 keep it at 2, flags 0,1 lower it to 1, and
            // 0,0 lower it to 0. Once it is 1, only an SPS without a fixed rate changes it.
            if (!(param->constantFrameRate == 2 && all))
                param->constantFrameRate = any;
        }
        free(sps);
    } else {
        hevc_pps_t pps;
        memset(&pps, 0, sizeof(pps));
        err = hevc_parse_pps(s.bits, &pps, s.buffer, nalu + 2, length - 2);
        if (err < 0)
            return fail(err);
        uint8_t parallelism;
        // The codes match the names in the dump: 3 for wavefront, 2 for tiles, 1 for slices, and 0
        // if one PPS uses both tools.
        if (pps.entropy_coding_sync_enabled_flag && pps.tiles_enabled_flag)
            parallelism = 0;
        else if (pps.entropy_coding_sync_enabled_flag)
            parallelism = 3;
        else if (pps.tiles_enabled_flag)
            parallelism = 2;
        else
            parallelism = 1;
        // The first PPS sets the type and a later one that differs turns it into 0, mixed.
        // Wavefront (3) followed by tiles (2) gives 0, and a further PPS with tiles leaves it at
        // 0.
        if (pps_in_use == 1)
            param->parallelismType = parallelism;
        else if (param->parallelismType != parallelism)
            param->parallelismType = 0;
    }
    // Reordering waits until parsing has succeeded, because `fail` looks for a newly appended
    // entry at the tail. A reused entry keeps its place, as its id is the same.
    if (appended)
        reorder(param, array_index, entry, id);
    return 0;
}

// Routes a unit from the stream into the current or the next configuration. `kind` is an
// HEVC_ARRAY_ index, `nalu` includes the two header bytes, and info->rbsp must have room for the
// payload. Returns 0 when the unit was added or was present already.
int hevc_update_param_set(hevc_parse_state_t *info, int kind, const uint8_t *nalu,
                          uint32_t length)
{
    // Units of two bytes or fewer come back as -1 from this check, so `length - 2` is at least 1
    // in the calls below.
    int r = hevc_check_param_set_appendable(&info->config, kind, nalu, length);
    hevc_specific_params_t *target;
    // Once a change is pending, a compatible set also goes to the next configuration, so that the
    // current one stays as it was when the change was met.
    if (r == 1)
        target = info->config_pending ? &info->next_config : &info->config;
    else if (r == -2 || r == -3) {
        // A conflicting set never enters the current configuration; it marks the change as pending
        // and is collected in next_config.
        info->config_pending = 1;
        target = &info->next_config;
    } else if (r == 0)
        return 0;
    else
        return -1;
    int err;
    // The parse state is updated before the record, so a set that cannot be parsed returns its
    // error without being added to the target.
    switch (kind) {
    case HEVC_ARRAY_VPS: err = hevc_store_vps(info, info->rbsp, nalu + 2, length - 2); break;
    case HEVC_ARRAY_SPS: err = hevc_store_sps(info, info->rbsp, nalu + 2, length - 2); break;
    case HEVC_ARRAY_PPS: err = hevc_store_pps(info, info->rbsp, nalu + 2, length - 2); break;
    default: return -1;
    }
    if (err < 0)
        return err;
    return hevc_append_param_set(target, kind, nalu, length);
}

// Moves one array's sets from `src` to `dst`. Both records must have their arrays allocated, as
// the assertion demands. Returns 0 or a negative error.
int hevc_move_param_sets(hevc_specific_params_t *dst, hevc_specific_params_t *src,
                         int array_index)
{
    bool valid = array_index >= 0 && array_index < HEVC_ARRAY_COUNT;
    velmor_entry_list_t *src_ps_list =
        valid && src && src->parameter_arrays ? &src->parameter_arrays[array_index].list : nullptr;
    velmor_entry_list_t *dst_ps_list =
        valid && dst && dst->parameter_arrays ? &dst->parameter_arrays[array_index].list : nullptr;
    assert(src_ps_list && dst_ps_list && "src_ps_list && dst_ps_list");
    hevc_id_reader_t reader = id_reader_of(array_index);
    if (!reader) {
        // SEI has no id: only an empty array moves.
        for (velmor_entry_t *e = src_ps_list->head; e; e = e->next)
            if (e->data)
                return -3;
        return 0;
    }
    return param_set_list_move(dst_ps_list, src_ps_list, reader, 2);
}

// Expects whole box bytes in `src`, header included, and an allocated hevc_specific_params_t in
// `dst`, whose summary fields and matching arrays are overwritten.
int hevc_hvcc_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured &&
           "dst && dst->data.structured && src && src->data.unstructured");
    return hevc_parse_hvcc_bytes((hevc_specific_params_t *)dst->data.structured, src->data.unstructured, src->size);
}

// Both records must already be in structured form. The copy is deep, so each can be freed on its
// own afterwards.
int hevc_copy_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured &&
           "src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured");
    assert(dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured &&
           "dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured");
    return hevc_copy_specific_params((hevc_specific_params_t *)dst->data.structured, (hevc_specific_params_t *)src->data.structured);
}

// Adapts the typed builder to the untyped pointer used in the hook table; the rules on null
// results and ownership stay the same.
static uint8_t *build_hvcc(void *structured, uint32_t *size)
{
    return hevc_build_hvcc_box((hevc_specific_params_t *)structured, size);
}

// Initialised by position: record size, free, copy, parse from box bytes, build box bytes. The
// order has to follow the declaration of isom_codec_specific_hooks_t.
const isom_codec_specific_hooks_t isom_hevc_specific_hooks = {
    sizeof(hevc_specific_params_t), hevc_free_specific_params, hevc_copy_record, hevc_hvcc_box_to_record, build_hvcc};
