// The 'avcC' configuration record: box bytes, deep copy, structure dump, and the upkeep of a
// configuration while an importer meets parameter sets in a stream.
#include "container/codecs/h264.h"

#include "container/codecs/codec_specific.h"
#include "container/common/utils.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"

#include <cassert>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

// Turns the 'avcC' record into box bytes and back, copies and prints it, and maintains its SPS,
// PPS and SPS extension lists as sets turn up in a stream. An importer asks the append check
// first; depending on the answer it can append to a configuration, or collect sets in next_config
// and later swap them into config. Superseded sets stay in their list marked obsolete, and the
// writer and the deep copy pass over them. The hook table at the end exposes the same routines to
// the generic codec-specific record code.
static const uint32_t SPS_COUNT_MAX = 31;
// The SPS count is stored in five bits, so 31 is the largest value it can hold; the other two
// counts have a whole byte each.
static const uint32_t PPS_COUNT_MAX = 255;
static const uint32_t SPSEXT_COUNT_MAX = 255;

// Decides whether the chroma format, bit depths and SPS extensions exist in the record. The
// writer, the parser and the dump must all use this one test, or they would disagree on where the
// record ends: profile 100 has the extra fields, while profile 77 stops after the last PPS.
static bool is_avcc_high_profile(uint8_t profile)
{
    return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

// The lists start empty thanks to calloc, and each gets the eliminator that knows how to free its
// entries. Lists made any other way would lack it, so every allocation in this file comes through
// here.
h264_param_set_lists_t *h264_alloc_param_set_lists(void)
{
    h264_param_set_lists_t *lists = (h264_param_set_lists_t *)calloc(1, sizeof(h264_param_set_lists_t));
    if (!lists)
        return nullptr;
    lists->sps_list.eliminator = param_set_entry_free;
    lists->pps_list.eliminator = param_set_entry_free;
    lists->spsext_list.eliminator = param_set_entry_free;
    return lists;
}

void h264_free_specific_params(void *params)
{
    if (!params)
        return;
    // The lists hang off params, so they have to go before the structure that points to them.
    h264_free_param_set_lists((h264_specific_params_t *)params);
    free(params);
}

// Gives null both for an unknown type and for a configuration whose lists have not been allocated
// yet. Callers use that second case: the append check reads it as an empty list.
velmor_entry_list_t *h264_get_param_set_list(h264_specific_params_t *params, int list_type)
{
    if (!params || !params->parameter_sets)
        return nullptr;
    switch (list_type) {
    case H264_PARAMETER_SET_TYPE_SPS: return &params->parameter_sets->sps_list;
    case H264_PARAMETER_SET_TYPE_PPS: return &params->parameter_sets->pps_list;
    case H264_PARAMETER_SET_TYPE_SPSEXT: return &params->parameter_sets->spsext_list;
    default: return nullptr;
    }
}

void h264_write_param_set_list(velmor_bs_t *bs, velmor_entry_list_t *list, uint32_t n)
{
    uint32_t written = 0;
    // Stops after n sets in use, so that the sets written can't outnumber the count byte the
    // caller has already put in front of them. Obsolete entries and entries without data use up
    // none of n.
    for (velmor_entry_t *e = list->head; e && written < n; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (!ps || ps->obsolete)
            continue;
        velmor_bs_write_be16(bs, ps->nalUnitLength);
        velmor_bs_write_bytes(bs, ps->nalUnitLength, ps->nalUnit);
        written++;
    }
}

// Serialises a configuration into a complete box, or returns null if it can't be expressed. All
// counts are settled before the stream is created, because each count byte precedes its sets.
uint8_t *h264_build_avcc_box(h264_specific_params_t *params, uint32_t *size)
{
    // The length field of a sample's NAL unit may take 1, 2 or 4 bytes, stored as 0, 1 or 3; a
    // stored 2 would mean three bytes, which the format does not allow.
    if (!params || !params->parameter_sets || !size || params->lengthSizeMinusOne == 2 ||
        params->lengthSizeMinusOne > 3)
        return nullptr;
    h264_param_set_lists_t *lists = params->parameter_sets;
    if (lists->sps_list.entry_count == 0 || lists->pps_list.entry_count == 0)
        return nullptr;
    int64_t sps_count = param_set_list_count_in_use(&lists->sps_list, SPS_COUNT_MAX);
    int64_t pps_count = param_set_list_count_in_use(&lists->pps_list, PPS_COUNT_MAX);
    int64_t ext_count = param_set_list_count_in_use(&lists->spsext_list, SPSEXT_COUNT_MAX);
    if (sps_count < 0 || pps_count < 0 || ext_count < 0)
        return nullptr;
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return nullptr;
    // The box size is not known yet, so four zero bytes hold its place until the export below.
    velmor_bs_write_be32(bs, 0);
    velmor_bs_write_be32(bs, VELMOR_4CC('a', 'v', 'c', 'C'));
    velmor_bs_write_u8(bs, 1);
    velmor_bs_write_u8(bs, params->AVCProfileIndication);
    velmor_bs_write_u8(bs, params->profile_compatibility);
    velmor_bs_write_u8(bs, params->AVCLevelIndication);
    // The upper six bits are reserved and written as ones: four-byte lengths give 0xFC | 3 = 0xFF.
    velmor_bs_write_u8(bs, (uint8_t)(0xFC | params->lengthSizeMinusOne));
    // Three reserved one bits sit above the five-bit count, so a single SPS gives 0xE1. The cap of
    // 31 keeps the count from running into them.
    velmor_bs_write_u8(bs, (uint8_t)(0xE0 | sps_count));
    h264_write_param_set_list(bs, &lists->sps_list, (uint32_t)sps_count);
    velmor_bs_write_u8(bs, (uint8_t)pps_count);
    h264_write_param_set_list(bs, &lists->pps_list, (uint32_t)pps_count);
    if (is_avcc_high_profile(params->AVCProfileIndication)) {
        velmor_bs_write_u8(bs, (uint8_t)(0xFC | (params->chroma_format & 3)));
        velmor_bs_write_u8(bs, (uint8_t)(0xF8 | (params->bit_depth_luma_minus8 & 7)));
        velmor_bs_write_u8(bs, (uint8_t)(0xF8 | (params->bit_depth_chroma_minus8 & 7)));
        velmor_bs_write_u8(bs, (uint8_t)ext_count);
        h264_write_param_set_list(bs, &lists->spsext_list, (uint32_t)ext_count);
    }
    uint32_t bytes = 0;
    uint8_t *data = velmor_bs_export(bs, &bytes);
    velmor_bs_destroy(bs);
    if (!data)
        return nullptr;
    // Fills in the size, big-endian. With one SPS of 10 bytes, one PPS of 4 and profile 77 the box
    // has 8 header bytes, 6 up to the SPS count, 2 + 10, 1 for the PPS count and 2 + 4, in all 33,
    // stored as 00 00 00 21.
    data[0] = (uint8_t)(bytes >> 24);
    data[1] = (uint8_t)(bytes >> 16);
    data[2] = (uint8_t)(bytes >> 8);
    data[3] = (uint8_t)bytes;
    *size = bytes;
    return data;
}

// Reads whole box bytes, header included, into params. On failure nothing already stored in params
// is undone here; it stays with the record's owner, who frees it as usual.
int h264_parse_avcc_bytes(h264_specific_params_t *params, const uint8_t *data, uint32_t size)
{
    // The smallest record is 15 bytes: an 8-byte box header, six bytes up to the SPS count and the
    // PPS count. Anything shorter can't hold the fixed fields.
    if (!data || size <= 14)
        return -3;
    uint32_t offset = nal_box_payload_offset(data, size);
    if (!offset || offset >= size)
        return -3;
    if (!params->parameter_sets) {
        params->parameter_sets = h264_alloc_param_set_lists();
        if (!params->parameter_sets)
            return -2;
    }
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return -2;
    int err = velmor_bs_import(bs, data + offset, size - offset);
    if (err < 0) {
        velmor_bs_destroy(bs);
        return err;
    }
    h264_param_set_lists_t *lists = params->parameter_sets;
    // Only configurationVersion 1 has the layout read below, so any other value is refused before
    // a field of params is changed.
    if (velmor_bs_read_u8(bs) != 1) {
        velmor_bs_destroy(bs);
        return -3;
    }
    params->AVCProfileIndication = velmor_bs_read_u8(bs);
    params->profile_compatibility = velmor_bs_read_u8(bs);
    params->AVCLevelIndication = velmor_bs_read_u8(bs);
    params->lengthSizeMinusOne = velmor_bs_read_u8(bs) & 3;
    // Drops the three reserved bits: 0xE1 gives a count of 1.
    uint8_t sps_count = velmor_bs_read_u8(bs) & 0x1F;
    err = param_set_list_read(bs, &lists->sps_list, sps_count);
    // The PPS count lies directly behind the last SPS, so its position is known only if all SPS
    // were read. An error therefore skips everything that follows.
    if (err == 0) {
        uint8_t pps_count = velmor_bs_read_u8(bs);
        err = param_set_list_read(bs, &lists->pps_list, pps_count);
    }
    if (err == 0 && is_avcc_high_profile(params->AVCProfileIndication)) {
        params->chroma_format = velmor_bs_read_u8(bs) & 3;
        params->bit_depth_luma_minus8 = velmor_bs_read_u8(bs) & 7;
        params->bit_depth_chroma_minus8 = velmor_bs_read_u8(bs) & 7;
        uint8_t ext_count = velmor_bs_read_u8(bs);
        err = param_set_list_read(bs, &lists->spsext_list, ext_count);
    }
    velmor_bs_destroy(bs);
    return err;
}

// Appends fresh copies of the sets in use, so the destination shares no memory with the source and
// starts without obsolete entries. On -2 the copies already appended stay in dst for the caller to
// free.
static int copy_list(velmor_entry_list_t *dst, velmor_entry_list_t *src)
{
    for (velmor_entry_t *e = src->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (!ps || ps->obsolete)
            continue;
        param_set_entry_t *copy = param_set_entry_new(ps->nalUnit, ps->nalUnitLength);
        if (!copy)
            return -2;
        if (velmor_list_append(dst, copy) < 0) {
            // The list did not take the copy, so it is still owned here and would leak.
            param_set_entry_free(copy);
            return -2;
        }
    }
    return 0;
}

// dst and src must be different records, because the lists of dst are freed before those of src
// are read. dst must also be initialised, as its old list pointer is used.
int h264_copy_specific_params(h264_specific_params_t *dst, const h264_specific_params_t *src)
{
    h264_free_param_set_lists(dst);
    dst->AVCProfileIndication = src->AVCProfileIndication;
    dst->profile_compatibility = src->profile_compatibility;
    dst->AVCLevelIndication = src->AVCLevelIndication;
    dst->lengthSizeMinusOne = src->lengthSizeMinusOne;
    dst->chroma_format = src->chroma_format;
    dst->bit_depth_luma_minus8 = src->bit_depth_luma_minus8;
    dst->bit_depth_chroma_minus8 = src->bit_depth_chroma_minus8;
    if (!src->parameter_sets)
        return 0;
    dst->parameter_sets = h264_alloc_param_set_lists();
    if (!dst->parameter_sets)
        return -2;
    if (copy_list(&dst->parameter_sets->sps_list, &src->parameter_sets->sps_list) < 0 ||
        copy_list(&dst->parameter_sets->pps_list, &src->parameter_sets->pps_list) < 0 ||
        copy_list(&dst->parameter_sets->spsext_list, &src->parameter_sets->spsext_list) < 0) {
        // A half-filled set of lists is dropped, but the plain fields of dst already hold the new
        // values.
        h264_free_param_set_lists(dst);
        return -2;
    }
    return 0;
}

typedef nal_id_reader_t h264_id_reader_t;

// SPS extensions have no reader, and the null is meaningful: lookup by id finds nothing for them,
// and moving them by id is refused.
static h264_id_reader_t id_reader_of(int list_type)
{
    if (list_type == H264_PARAMETER_SET_TYPE_SPS)
        return h264_get_sps_id;
    if (list_type == H264_PARAMETER_SET_TYPE_PPS)
        return h264_get_pps_id;
    return nullptr;
}

// The id of a whole NAL unit (header byte first); the reader's code on failure.
static int unit_id(h264_id_reader_t reader, const uint8_t *unit, uint32_t length, uint8_t *id)
{
    return param_set_unit_id(reader, 1, unit, length, id);
}

// Obsolete entries match too, which lets an append reuse the entry of a set that was put aside. An
// entry without data or with an unreadable id ends the search with null, even if a later entry
// would match.
velmor_entry_t *h264_find_param_set(h264_specific_params_t *params, int list_type, uint8_t id)
{
    h264_id_reader_t reader = id_reader_of(list_type);
    velmor_entry_list_t *list = h264_get_param_set_list(params, list_type);
    if (!reader || !list)
        return nullptr;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (!ps)
            return nullptr;
        uint8_t entry_id;
        if (unit_id(reader, ps->nalUnit, ps->nalUnitLength, &entry_id) < 0)
            return nullptr;
        if (entry_id == id)
            return e;
    }
    return nullptr;
}

// The cropped size of a whole SPS unit, derived as a full parse would and stored nowhere.
static int sps_cropped_size(nal_scratch_t &s, const uint8_t *unit, uint32_t length, uint32_t *width,
                            uint32_t *height);

// Tells whether a set fits the current configuration without changing it. 1 means it can be
// appended, 0 that it is already there, -1 that the input is unusable or a step failed, -2 that it
// conflicts or the list is full, and -3 that an SPS has another cropped size.
int h264_check_param_set_appendable(h264_specific_params_t *params, int list_type,
                                    const uint8_t *nalu, uint32_t length)
{
    // Two bytes are the least a unit can have here: the header byte and one byte of payload. The
    // range check on list_type also guards the table index below.
    if (!params || !nalu || length < 2 || list_type < 0 || list_type > 2)
        return -1;
    static const uint8_t expected_type[3] = {7, 8, 13};
    // The low five bits of the header byte are nal_unit_type, so 0x67 passes as an SPS (7) and
    // 0x68 as a PPS (8).
    if ((nalu[0] & 0x1F) != expected_type[list_type])
        return -1;
    if (list_type == H264_PARAMETER_SET_TYPE_SPSEXT && !is_avcc_high_profile(params->AVCProfileIndication))
        return -1;
    velmor_entry_list_t *list = h264_get_param_set_list(params, list_type);
    // The first set of its kind has nothing to conflict with, so it is accepted without its
    // payload being parsed.
    if (!list || list->entry_count == 0)
        return 1;
    int contains = param_set_list_contains(list, nalu, length);
    if (contains == 1)
        return 0;
    if (contains < 0)
        return -1;
    // The widest limit is passed so that the real caps are tested here, where a full list can be
    // reported as -2 and kept apart from a failure, -1.
    int64_t in_use = param_set_list_count_in_use(list, UINT32_MAX);
    if (in_use < 0)
        return -1;
    if (list_type == H264_PARAMETER_SET_TYPE_SPSEXT)
        return in_use < SPSEXT_COUNT_MAX ? 1 : -2;
    h264_id_reader_t reader = id_reader_of(list_type);
    if (list_type == H264_PARAMETER_SET_TYPE_PPS) {
        if (in_use >= PPS_COUNT_MAX)
            return -2;
        uint8_t id;
        if (unit_id(reader, nalu, length, &id) < 0)
            return -1;
        for (velmor_entry_t *e = list->head; e; e = e->next) {
            param_set_entry_t *ps = (param_set_entry_t *)e->data;
            uint8_t entry_id;
            if (!ps || unit_id(reader, ps->nalUnit, ps->nalUnitLength, &entry_id) < 0)
                return -1;
            // Identical units were answered above, so an equal id here means different content
            // under the same id. Both can't be in force in one configuration, but an obsolete
            // holder of the id is no obstacle.
            if (!ps->obsolete && entry_id == id)
                return -2;
        }
        return 1;
    }
    if (in_use >= SPS_COUNT_MAX)
        return -2;
    // One scratch buffer serves every parse below, so it must hold the longest unit in use as well
    // as the new one: with a new SPS of 20 bytes and a stored one of 35 it is made for 35.
    uint32_t longest = length;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        if (ps && !ps->obsolete && ps->nalUnitLength > longest)
            longest = ps->nalUnitLength;
    }
    nal_scratch_t s;
    if (!s.make(longest))
        return -1;
    h264_sps_t sps;
    if (h264_parse_sps_head(s.bits, &sps, s.buffer, nalu + 1, length - 1) < 0)
        return -1;
    // The same bit reader goes on to parse other units in sps_cropped_size, so it is aligned first
    // rather than left in the middle of a byte.
    velmor_bitstream_align_read(s.bits);
    if (sps.profile_idc != params->AVCProfileIndication)
        return -2;
    // The record has a single chroma format and a single pair of bit depths for all its SPS, so a
    // set that differs needs another configuration. Other profiles don't store these fields, hence
    // no comparison.
    if (is_avcc_high_profile(params->AVCProfileIndication) &&
        (sps.chroma_format_idc != params->chroma_format ||
         sps.bit_depth_luma_minus8 != params->bit_depth_luma_minus8 ||
         sps.bit_depth_chroma_minus8 != params->bit_depth_chroma_minus8))
        return -2;
    for (velmor_entry_t *e = list->head; e; e = e->next) {
        param_set_entry_t *ps = (param_set_entry_t *)e->data;
        uint8_t entry_id;
        if (!ps || unit_id(reader, ps->nalUnit, ps->nalUnitLength, &entry_id) < 0)
            return -1;
        if (ps->obsolete)
            continue;
        if (entry_id == sps.seq_parameter_set_id)
            return -2;
        // Comparing with the head is enough to represent the list, and it avoids a full size parse
        // for each entry.
        if (e == list->head) {
            uint32_t w0, h0, w1, h1;
            if (sps_cropped_size(s, ps->nalUnit, ps->nalUnitLength, &w0, &h0) < 0 ||
                sps_cropped_size(s, nalu, length, &w1, &h1) < 0)
                return -1;
            if (w0 != w1 || h0 != h1)
                return -3;
        }
    }
    return 1;
}

// Keeps the list ordered by id after a set was appended at its tail.
static void h264_reorder_param_set(int list_type, velmor_entry_list_t *list, uint8_t id)
{
    // The highest id of each kind: an SPS id goes up to 31, a PPS id up to 255.
    uint32_t last = list_type == H264_PARAMETER_SET_TYPE_SPS ? 31 : 255;
    nal_reorder_param_set(list, list->tail, id, last, id_reader_of(list_type), 1);
}

// Stores a copy of the unit, or reuses the entry with the same id, and for an SPS folds its
// profile data into the configuration. It does not test for conflicts;
// h264_check_param_set_appendable does that.
int h264_append_param_set(h264_specific_params_t *params, int list_type, const uint8_t *nalu,
                          uint32_t length)
{
    if (!params || !nalu || length < 2 || list_type < 0 || list_type > 2)
        return -4;
    if (!params->parameter_sets) {
        params->parameter_sets = h264_alloc_param_set_lists();
        if (!params->parameter_sets)
            return -2;
    }
    velmor_entry_list_t *list = h264_get_param_set_list(params, list_type);
    if (list_type == H264_PARAMETER_SET_TYPE_SPSEXT) {
        // Without a high profile the record has no place for extensions, so the unit is passed
        // over and the call still succeeds.
        if (!is_avcc_high_profile(params->AVCProfileIndication))
            return 0;
        // Extensions are kept in order of arrival, since there is no id reader to sort them by.
        return param_set_list_append_copy(list, nalu, length);
    }
    uint8_t id;
    int err = unit_id(id_reader_of(list_type), nalu, length, &id);
    if (err < 0)
        return err;
    velmor_entry_t *found = h264_find_param_set(params, list_type, id);
    bool appended;
    err = param_set_list_reuse_or_append(list, found, nalu, length, &appended);
    if (err < 0)
        return err;
    if (list_type == H264_PARAMETER_SET_TYPE_SPS) {
        nal_scratch_t s;
        if (!s.make(length)) {
            // A newly added entry is still the tail at this point, which is why reordering waits
            // until the end: after it, removing the tail could remove some other set.
            if (appended)
                velmor_list_remove(list, list->tail);
            return -2;
        }
        h264_sps_t sps;
        err = h264_parse_sps_head(s.bits, &sps, s.buffer, nalu + 1, length - 1);
        if (err < 0) {
            if (appended)
                velmor_list_remove(list, list->tail);
            else
                // A revived set that cannot be read goes back to being set aside.
                ((param_set_entry_t *)found->data)->obsolete = 1;
            return err;
        }
        // Only constraint flags shared by all SPS may be claimed, so the flags are ANDed. The
        // first SPS starts from 0xFF: flags 0xC0 give 0xC0, and a second SPS with 0x40 leaves
        // 0x40.
        params->profile_compatibility =
            (list->entry_count == 1 ? 0xFF : params->profile_compatibility) & sps.constraint_set_flags;
        params->AVCProfileIndication = sps.profile_idc;
        // The level must cover the most demanding SPS, so it only rises here: 30 followed by 31
        // gives 31, and a later 30 changes nothing.
        if (sps.level_idc > params->AVCLevelIndication)
            params->AVCLevelIndication = sps.level_idc;
        params->chroma_format = sps.chroma_format_idc;
        params->bit_depth_luma_minus8 = sps.bit_depth_luma_minus8;
        params->bit_depth_chroma_minus8 = sps.bit_depth_chroma_minus8;
    }
    if (appended)
        h264_reorder_param_set(list_type, list, id);
    return 0;
}

// Both configurations must already have their lists, which the assertion checks. Extensions are
// refused with -1 because the move works by id.
int h264_move_param_sets(h264_specific_params_t *dst, h264_specific_params_t *src, int list_type)
{
    velmor_entry_list_t *src_ps_list = h264_get_param_set_list(src, list_type);
    velmor_entry_list_t *dst_ps_list = h264_get_param_set_list(dst, list_type);
    assert(src_ps_list && dst_ps_list && "src_ps_list && dst_ps_list");
    h264_id_reader_t reader = id_reader_of(list_type);
    if (!reader)
        return -1;
    return param_set_list_move(dst_ps_list, src_ps_list, reader, 1);
}

static void mark_obsolete(velmor_entry_list_t *ps_list)
{
    assert(ps_list && "ps_list");
    for (velmor_entry_t *e = ps_list->head; e; e = e->next)
        if (e->data)
            ((param_set_entry_t *)e->data)->obsolete = 1;
}

// Makes the configuration collected in next_config the current one. With nothing pending it
// returns 0 and touches nothing, so it may be called at any time after the state is set up.
int h264_apply_pending_param_sets(h264_parse_state_t *info)
{
    assert(info && "info");
    if (!info->config_pending)
        return 0;
    h264_specific_params_t *config = &info->config;
    h264_specific_params_t *next = &info->next_config;
    if (!config->parameter_sets) {
        config->parameter_sets = h264_alloc_param_set_lists();
        if (!config->parameter_sets)
            return -2;
    }
    // Sets may be missing on either side, yet h264_move_param_sets asserts that both have lists,
    // so empty ones are created.
    if (!next->parameter_sets) {
        next->parameter_sets = h264_alloc_param_set_lists();
        if (!next->parameter_sets)
            return -2;
    }
    // The old sets are put aside before the new ones arrive; marking afterwards would put the new
    // ones aside as well.
    mark_obsolete(&config->parameter_sets->sps_list);
    mark_obsolete(&config->parameter_sets->pps_list);
    mark_obsolete(&config->parameter_sets->spsext_list);
    int err = h264_move_param_sets(config, next, H264_PARAMETER_SET_TYPE_SPS);
    if (err < 0)
        return err;
    err = h264_move_param_sets(config, next, H264_PARAMETER_SET_TYPE_PPS);
    if (err < 0)
        return err;
    config->AVCProfileIndication = next->AVCProfileIndication;
    config->profile_compatibility = next->profile_compatibility;
    config->AVCLevelIndication = next->AVCLevelIndication;
    config->lengthSizeMinusOne = next->lengthSizeMinusOne;
    config->chroma_format = next->chroma_format;
    config->bit_depth_luma_minus8 = next->bit_depth_luma_minus8;
    config->bit_depth_chroma_minus8 = next->bit_depth_chroma_minus8;
    // This has to come last, because it zeroes the fields just copied from next and clears
    // config_pending.
    h264_discard_pending_config(info);
    return 0;
}

void h264_discard_pending_config(h264_parse_state_t *info)
{
    h264_specific_params_t *next = &info->next_config;
    h264_free_param_set_lists(next);
    // Saved across the memset: the length size is a choice about how samples are written and does
    // not come from the parameter sets, so the next pending configuration needs it again.
    uint8_t length_size = next->lengthSizeMinusOne;
    memset(next, 0, sizeof(*next));
    next->lengthSizeMinusOne = length_size;
    info->config_pending = 0;
}

// Prints from the raw box bytes, not from a parsed record. Many of the reads are arguments of the
// print calls, so removing or moving a print line would shift every field after it.
int h264_print_avcc_box(FILE *fp, velmor_file_t *file, isom_box_t *box, int indent)
{
    (void)file;
    assert(box->manager & VELMOR_BINARY_CODED_BOX && "box->manager & VELMOR_BINARY_CODED_BOX");
    const uint8_t *data = box->binary;
    uint32_t fourcc = box->type.fourcc;
    velmor_print_indented(fp, indent++, "[%c%c%c%c: AVC Configuration Box]\n", (char)(fourcc >> 24),
                          (char)(fourcc >> 16), (char)(fourcc >> 8), (char)fourcc);
    velmor_print_indented(fp, indent, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, indent, "size = %llu\n", (unsigned long long)box->size);
    // A 32-bit size of 1 announces a 64-bit size after the type, which makes the header 16 bytes
    // instead of 8.
    uint64_t header = (box->size >= 16 && data && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ? 16 : 8;
    // Seven bytes is the least a payload can have, six up to the SPS count plus the PPS count. The
    // upper bound keeps the cast to a 32-bit length below from cutting the size.
    if (!data || box->size < header + 7 || box->size > UINT32_MAX)
        return -3;
    velmor_bs_t *bs = velmor_bs_create();
    if (!bs)
        return -2;
    int err = velmor_bs_import(bs, data + header, (uint32_t)(box->size - header));
    if (err < 0) {
        velmor_bs_destroy(bs);
        return err;
    }
    velmor_print_indented(fp, indent, "configurationVersion = %hhu\n", velmor_bs_read_u8(bs));
    uint8_t profile = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, indent, "AVCProfileIndication = %hhu\n", profile);
    velmor_print_indented(fp, indent, "profile_compatibility = 0x%02hhx\n", velmor_bs_read_u8(bs));
    velmor_print_indented(fp, indent, "AVCLevelIndication = %hhu\n", velmor_bs_read_u8(bs));
    uint8_t byte = velmor_bs_read_u8(bs);
    // One byte carries two fields: 0xFF prints as reserved 0x3f and lengthSizeMinusOne 3.
    velmor_print_indented(fp, indent, "reserved = 0x%02hhx\n", (uint8_t)((byte >> 2) & 0x3F));
    velmor_print_indented(fp, indent, "lengthSizeMinusOne = %hhu\n", (uint8_t)(byte & 3));
    byte = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, indent, "reserved = 0x%02hhx\n", (uint8_t)((byte >> 5) & 7));
    uint8_t count = byte & 0x1F;
    velmor_print_indented(fp, indent, "numOfSequenceParameterSets = %hhu\n", count);
    // The contents of the sets aren't printed, but each must be stepped over by its 16-bit length
    // to reach the next count.
    for (uint8_t i = 0; i < count; i++)
        velmor_bs_skip(bs, velmor_bs_read_be16(bs));
    count = velmor_bs_read_u8(bs);
    velmor_print_indented(fp, indent, "numOfPictureParameterSets = %hhu\n", count);
    for (uint8_t i = 0; i < count; i++)
        velmor_bs_skip(bs, velmor_bs_read_be16(bs));
    // Some records of these profiles end after the PPS, so the extra fields are printed only if
    // bytes remain.
    if (is_avcc_high_profile(profile) && velmor_bs_remaining(bs) > 0) {
        byte = velmor_bs_read_u8(bs);
        velmor_print_indented(fp, indent, "reserved = 0x%02hhx\n", (uint8_t)((byte >> 2) & 0x3F));
        velmor_print_indented(fp, indent, "chroma_format = %hhu\n", (uint8_t)(byte & 3));
        byte = velmor_bs_read_u8(bs);
        velmor_print_indented(fp, indent, "reserved = 0x%02hhx\n", (uint8_t)((byte >> 3) & 0x1F));
        velmor_print_indented(fp, indent, "bit_depth_luma_minus8 = %hhu\n", (uint8_t)(byte & 7));
        byte = velmor_bs_read_u8(bs);
        velmor_print_indented(fp, indent, "reserved = 0x%02hhx\n", (uint8_t)((byte >> 3) & 0x1F));
        velmor_print_indented(fp, indent, "bit_depth_chroma_minus8 = %hhu\n", (uint8_t)(byte & 7));
        velmor_print_indented(fp, indent, "numOfSequenceParameterSetExt = %hhu\n", velmor_bs_read_u8(bs));
    }
    velmor_bs_destroy(bs);
    return 0;
}

int print_btrt_box(FILE *fp, velmor_file_t *file, isom_box_t *box, int indent)
{
    (void)file; // read only by the assertion
    assert(fp && VELMOR_IS_EXISTING_BOX(file) && VELMOR_IS_EXISTING_BOX(box) &&
           "fp && VELMOR_IS_EXISTING_BOX( file ) && VELMOR_IS_EXISTING_BOX( box )");
    // Unlike the 'avcC' dump, this one reads fields already parsed into the box structure, so
    // there is no stream and no length to check.
    isom_btrt_t *btrt = (isom_btrt_t *)box;
    velmor_print_indented(fp, indent++, "[%c%c%c%c: MPEG-4 Bit Rate Box]\n", (char)(box->type.fourcc >> 24),
                          (char)(box->type.fourcc >> 16), (char)(box->type.fourcc >> 8), (char)box->type.fourcc);
    velmor_print_indented(fp, indent, "position = %llu\n", (unsigned long long)box->pos);
    velmor_print_indented(fp, indent, "size = %llu\n", (unsigned long long)box->size);
    velmor_print_indented(fp, indent, "bufferSizeDB = %u\n", btrt->bufferSizeDB);
    velmor_print_indented(fp, indent, "maxBitrate = %u\n", btrt->maxBitrate);
    velmor_print_indented(fp, indent, "avgBitrate = %u\n", btrt->avgBitrate);
    return 0;
}

static int sps_cropped_size(nal_scratch_t &s, const uint8_t *unit, uint32_t length, uint32_t *width,
                            uint32_t *height)
{
    h264_sps_t sps;
    int err = h264_parse_sps_head(s.bits, &sps, s.buffer, unit + 1, length - 1);
    // Continues at the bit where the head parse stopped, so it can only run directly after a
    // successful head parse on the same reader.
    if (err == 0)
        err = h264_parse_sps_size(s.bits, &sps);
    // Done before the error test, so the shared reader is aligned for its next unit after a failed
    // parse too. The outputs are written only on success.
    velmor_bitstream_align_read(s.bits);
    if (err < 0)
        return err;
    *width = sps.cropped_width;
    *height = sps.cropped_height;
    return 0;
}

int h264_avcc_box_to_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(dst && dst->data.structured && src && src->data.unstructured &&
           "dst && dst->data.structured && src && src->data.unstructured");
    // The structured record must already exist, zeroed or validly filled, since the parser looks
    // at its list pointer to decide whether to allocate.
    return h264_parse_avcc_bytes((h264_specific_params_t *)dst->data.structured, src->data.unstructured, src->size);
}

int h264_copy_record(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured &&
           "src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured");
    assert(dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured &&
           "dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured");
    return h264_copy_specific_params((h264_specific_params_t *)dst->data.structured, (h264_specific_params_t *)src->data.structured);
}

// Adapts the typed builder to the untyped pointer of the hook table; a null result means the
// record could not be written.
static uint8_t *build_avcc(void *structured, uint32_t *size)
{
    return h264_build_avcc_box((h264_specific_params_t *)structured, size);
}

// The initialiser is positional, so the order must follow isom_codec_specific_hooks_t: structure
// size, free, copy, parse from box bytes, build box bytes.
const isom_codec_specific_hooks_t isom_h264_specific_hooks = {
    sizeof(h264_specific_params_t), h264_free_specific_params, h264_copy_record, h264_avcc_box_to_record, build_avcc};
