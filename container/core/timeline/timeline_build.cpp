// Timeline construction: one pass over a track's sample tables, then over its movie fragments,
// every table walked by a cursor. Disagreeing tables are tolerated (a short table stops
// contributing or repeats its last value), so a damaged file gives a consistent, possibly
// shorter, timeline rather than a refusal.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "container/codecs/codec_types.h"
#include "container/common/logger.h"
#include "container/core/box/box.h"
#include "container/core/box/box_types.h"
#include "container/core/box/file_record.h"
#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"

// Decides whether an entry's audio is read as packets of fixed size. load_description() keeps the
// answer as fixed_packet, which makes the table pass group table samples into packets and skip the
// per-sample size, sync and dependency tables.
int isom_is_lpcm_audio_entry(const isom_box_t *entry)
{
    if (!VELMOR_IS_EXISTING_BOX(entry) || (entry->manager & VELMOR_VISUAL_ENTRY) ||
        !isom_is_qt_audio_type(entry->type))
        return 0;
    // Only audio entries carry a compression ID.
    if (!(entry->manager & VELMOR_AUDIO_ENTRY))
        return 0;
    // The cast holds only because the flag test above has rejected entries that are not audio. Any
    // compression_ID but -2 means fixed packets, so an entry with -2 takes the ordinary path with
    // one size per table sample.
    return static_cast<const isom_audio_sample_entry_t *>(entry)->compression_ID != -2;
}

// Finds N, the table samples in one packet, and B, the bytes of that packet. The sources are tried
// in order: the fields of a version 1 entry, the constant-packet fields of any other nonzero
// version, the quantities implied by the type, and last a plain PCM formula. The two outputs are
// set on each path, but N may come out 0 if the entry says so; build_from_tables() tests for that.
void isom_lpcm_packet_layout(isom_timeline_t *timeline, const isom_audio_sample_entry_t *entry,
                             uint32_t *frames_per_packet, uint32_t *bytes_per_packet)
{
    if (entry->version == 1) {
        *frames_per_packet = entry->samplesPerPacket;
        *bytes_per_packet = entry->bytesPerFrame;
        return;
    }
    if (entry->version != 0) {
        *frames_per_packet = entry->constLPCMFramesPerAudioPacket;
        *bytes_per_packet = entry->constBytesPerAudioPacket;
        return;
    }
    uint32_t samples, bytes, bits;
    // A version 0 entry has no packet fields, so the type itself must imply the numbers. The call
    // also yields a bit count, which is not needed here.
    if (isom_qt_fixed_audio_quantities(entry, &samples, &bytes, &bits)) {
        *frames_per_packet = samples;
        *bytes_per_packet = bytes;
        return;
    }
    // One frame per packet is the last resort. With 2 channels of 16 bits, B is 2 * 16 / 8 = 4
    // bytes. A type that is not LPCM gets a warning and then the same formula, so the build goes
    // on.
    if (!isom_is_lpcm_type(entry))
        velmor_log_message(timeline, VELMOR_LOG_WARNING, "unsupported implicit sample table!\n");
    *frames_per_packet = 1;
    *bytes_per_packet = (uint32_t)entry->channelcount * entry->samplesize / 8;
}

namespace {

// Reads the payload of a list node as T. A null node gives null, so callers can pass the result of
// a failed lookup or a finished cursor straight in and test once. The type is not checked: T must
// match what the list holds.
template <typename T> T *data_of(velmor_entry_t *entry)
{
    return entry ? (T *)entry->data : nullptr;
}

velmor_entry_t *head_of(const velmor_entry_list_t *list)
{
    return list ? list->head : nullptr;
}

// Turns a missing box into a null list, which head_of() turns into a null entry. An absent table
// and an empty one therefore look the same to the cursors, and code that must tell them apart has
// to test the box itself, as is done for 'stss'.
template <typename B> velmor_entry_list_t *entries_of(B *box)
{
    return VELMOR_IS_EXISTING_BOX(box) ? box->list : nullptr;
}

// A cursor over a run-length table ('stts', 'ctts', 'sbgp', whose entries begin with their
// sample count): the entry in use and the number of the sample inside it, from 1.
template <typename E> struct run_cursor {
    velmor_entry_t *entry = nullptr;
    uint32_t counter = 1;

    void start(velmor_entry_list_t *list)
    {
        entry = head_of(list);
        counter = 1;
    }
    // The entry that serves the next sample, or null when the table is used up. An entry of
    // count 0 covers no sample and is passed over.
    E *current()
    {
        // An entry without data ends the table too: null is returned, and advance() then refuses
        // to move, so the cursor stays there. The counter needs no reset in this loop, because it
        // is above 1 only inside an entry of count 2 or more.
        while (entry && entry->data && ((E *)entry->data)->sample_count == 0)
            entry = entry->next;
        return data_of<E>(entry);
    }
    // After current() served a sample.
    void advance()
    {
        if (!entry || !entry->data)
            return;
        // With a sample_count of 3 the counter runs 1, 2, 3, and the third call moves to the next
        // entry and sets it back to 1.
        if (counter >= ((E *)entry->data)->sample_count) {
            entry = entry->next;
            counter = 1;
        } else {
            counter++;
        }
    }
};

// A sample-group pair: the 'sgpd' whose entries the 'sbgp' assigns, with the 'sbgp' cursor.
struct group_pair {
    // Either pointer may be null. Without an 'sbgp' each sample gets index 0; without an 'sgpd' an
    // index can still come out but finds no description, which draws a warning.
    isom_sgpd_t *sgpd = nullptr;
    isom_sbgp_t *sbgp = nullptr;
    run_cursor<isom_group_assignment_entry_t> cursor;

    void start()
    {
        cursor.start(entries_of(sbgp));
    }
    // The description index for the current sample (0: not in a group); moves on.
    uint32_t next_index(bool *first_of_entry)
    {
        isom_group_assignment_entry_t *e = cursor.current();
        if (!e) {
            *first_of_entry = false;
            return 0;
        }
        *first_of_entry = cursor.counter == 1;
        uint32_t index = e->group_description_index;
        cursor.advance();
        return index;
    }
};

// Returns the first match. The list is part of the condition because apply_rap() hands sgpd->list
// to the lookup without testing it.
isom_sgpd_t *find_rap_sgpd(velmor_entry_list_t *list)
{
    for (velmor_entry_t *e = head_of(list); e; e = e->next) {
        isom_sgpd_t *sgpd = (isom_sgpd_t *)e->data;
        if (VELMOR_IS_EXISTING_BOX(sgpd) && sgpd->grouping_type == VELMOR_4CC('r', 'a', 'p', ' ') &&
            sgpd->list)
            return sgpd;
    }
    return nullptr;
}

isom_sbgp_t *find_rap_sbgp(velmor_entry_list_t *list)
{
    for (velmor_entry_t *e = head_of(list); e; e = e->next) {
        isom_sbgp_t *sbgp = (isom_sbgp_t *)e->data;
        if (VELMOR_IS_EXISTING_BOX(sbgp) && sbgp->grouping_type == VELMOR_4CC('r', 'a', 'p', ' '))
            return sbgp;
    }
    return nullptr;
}

// Fills both pairs from the group boxes of one container, either the sample table or a track
// fragment, and sets the cursors to their first entries. Calling it again restarts the cursors.
void choose_groups(velmor_entry_list_t *sgpd_list, velmor_entry_list_t *sbgp_list,
                   group_pair *rap, group_pair *roll)
{
    rap->sgpd = find_rap_sgpd(sgpd_list);
    rap->sbgp = find_rap_sbgp(sbgp_list);
    isom_sgpd_t *roll_sgpd = isom_find_roll_sgpd(sgpd_list);
    isom_sbgp_t *roll_sbgp = isom_find_roll_sbgp(sbgp_list);
    // Normalised to null, since the later code tests these pointers with a plain null check and
    // not with the box macro.
    roll->sgpd = VELMOR_IS_EXISTING_BOX(roll_sgpd) ? roll_sgpd : nullptr;
    roll->sbgp = VELMOR_IS_EXISTING_BOX(roll_sbgp) ? roll_sbgp : nullptr;
    rap->start();
    roll->start();
}

// What the current sample description decides.
struct description_state {
    bool lpcm_storage = false; // samples kept as bunches
    bool fixed_packet = false; // QuickTime audio in packets of fixed size
    uint32_t frames = 1;       // N: table samples per packet
    uint32_t bytes = 0;        // B: bytes per packet, or the constant sample size
    velmor_file_t *data_file = nullptr;
};

// Working state of one build, shared by both passes. The table pass must run first: the fragment
// pass carries on from its decoding time, random-access distance, chunk number and packet count.
// The timeline is only borrowed; isom_build_timeline() frees it or hands it to the file.
struct builder {
    velmor_file_t *file;
    isom_timeline_t *timeline;
    isom_trak_t *trak;
    isom_stbl_t *stbl;
    isom_stsd_t *stsd;
    isom_dref_t *dref;
    uint32_t constant_size; // the 'stsz' sample_size, 0 with only an 'stz2'
    bool fragmented;
    bool sdtp_leading;      // the first 'sdtp' field is is_leading, not allow_earlier
    bool signed_offsets;    // negative offsets of the sample tables are honoured
    description_state desc;

    uint64_t dts = 0;             // running decoding time
    // Negative until the first random access point, so samples before it get no distance from
    // here.
    int64_t distance = -1;        // samples since the last sync/partial-sync/rap-group sample
    uint32_t chunk_number = 0;
    uint64_t chunk_length = 0;    // bytes placed in the last chunk
    uint64_t chunk_opening = 0;   // data position that opened the last fragment chunk
    uint32_t placed = 0;          // packets placed
    uint64_t sample_limit;        // a track has no more samples than its file has bytes
    // While this is true, bunch holds packets that are not yet in the timeline's bunch list.
    // store() writes them out only when a differing packet arrives, so whoever ends the build must
    // write the last bunch.
    bool pending = false;         // a bunch is being collected
    isom_lpcm_bunch_t bunch{};

    // Null when the list is empty, which is the case in the fragment pass if the table pass left
    // no chunk.
    isom_chunk_t *last_chunk()
    {
        return data_of<isom_chunk_t>(timeline->chunk_list.tail);
    }

    // Loads what the description at this index means for the samples to come. If the entry is
    // missing, the defaults stand with the constant size as bytes. packet_shape is true for the
    // sample tables, where N table samples make one packet, and false for fragments, where each
    // sample of a run is stored alone and N must stay 1.
    void load_description(uint32_t index, bool packet_shape)
    {
        desc = description_state{};
        desc.bytes = constant_size;
        isom_sample_entry_t *entry = data_of<isom_sample_entry_t>(velmor_list_at(&stsd->list, index));
        if (!VELMOR_IS_EXISTING_BOX(entry))
            return;
        desc.lpcm_storage = isom_is_lpcm_type(entry) != 0;
        desc.fixed_packet = isom_is_lpcm_audio_entry(entry) != 0;
        if (packet_shape && desc.fixed_packet)
            isom_lpcm_packet_layout(timeline, static_cast<isom_audio_sample_entry_t *>(entry),
                                    &desc.frames, &desc.bytes);
        // A missing reference leaves data_file null. Chunks take this pointer, and the fragment
        // pass opens a new chunk when it changes.
        if (VELMOR_IS_EXISTING_BOX(dref)) {
            isom_dref_entry_t *ref =
                data_of<isom_dref_entry_t>(velmor_list_at(&dref->list, entry->data_reference_index));
            if (VELMOR_IS_EXISTING_BOX(ref))
                desc.data_file = ref->ref_file;
        }
    }

    // A new last chunk numbered `chunk_number`.
    int add_chunk(uint64_t data_offset)
    {
        isom_chunk_t chunk = {data_offset, 0, chunk_number, desc.data_file};
        return isom_timeline_add_chunk(timeline, &chunk);
    }

    // The shift that makes the most negative composition offset seen land at its DTS.
    void apply_shift(uint64_t t, uint32_t offset)
    {
        // This value marks a sample that is not output. It is no displacement, and read as one it
        // would distort the shift of the whole track.
        if (offset == ISOM_NON_OUTPUT_SAMPLE_OFFSET)
            return;
        // Widening through int32_t extends the sign: 0xFFFFFFEC becomes -20 and not 4294967276.
        uint64_t signed_offset = (uint64_t)(int64_t)(int32_t)offset;
        if (timeline->ctd_shift + t + signed_offset < t)
            timeline->ctd_shift = (uint32_t)(0 - (uint32_t)offset);
    }

    // Stores one packet: a sample record, or a step of LPCM bunching.
    int store(const isom_sample_info_t &info)
    {
        if (info.length > timeline->max_sample_size)
            timeline->max_sample_size = info.length;
        placed++;
        if (!desc.lpcm_storage)
            return check_mixed(isom_timeline_add_sample_info(timeline, &info));
        // A thousand packets of 4 bytes and duration 1 in one chunk become one bunch with
        // sample_count 1000; a new chunk starts another bunch. Position and property are not
        // compared, so the bunch keeps those of its first packet.
        if (pending && bunch.duration == info.duration && bunch.offset == info.offset &&
            bunch.length == info.length && bunch.index == info.index &&
            bunch.chunk == info.chunk) {
            bunch.sample_count++;
            return check_mixed(0);
        }
        // The finished bunch must be stored before the next assignment overwrites it.
        if (pending) {
            int result = isom_timeline_add_lpcm_bunch(timeline, &bunch);
            if (result < 0)
                return result;
        }
        bunch = isom_lpcm_bunch_t{info.pos,   info.duration, info.offset, info.length,
                                  info.index, info.chunk,    info.prop,   1};
        pending = true;
        return check_mixed(0);
    }

    int check_mixed(int result)
    {
        if (result < 0)
            return result;
        // pending counts as LPCM too, because the first bunch of a track stays out of bunch_list
        // until it is closed. Without it a mix would go unnoticed for as long as that bunch grows.
        if (timeline->info_list.entry_count && (timeline->bunch_list.entry_count || pending)) {
            velmor_log_message(timeline, VELMOR_LOG_ERROR,
                               "LPCM + non-LPCM track is not supported.\n");
            return -5;
        }
        return 0;
    }

    // The distance counter's part of a sample's property.
    void count_distance(velmor_sample_property_t *prop)
    {
        // Gives the sample its distance from the last random access point and counts on. The point
        // itself has distance 0, the sample after it 1, the next 2. Call this after apply_roll()
        // and after any reset of distance: a pre-roll distance set by a roll group is kept, yet
        // the counter still advances.
        if (distance < 0)
            return;
        if (prop->pre_roll.distance == 0)
            prop->pre_roll.distance = (uint32_t)distance;
        distance++;
    }

    // Applies a roll group's description to one sample. number is the sample's own number in the
    // track. A distance of 0 changes nothing.
    void apply_roll(group_pair *roll, uint32_t index, bool first_of_entry, uint32_t number,
                    velmor_sample_property_t *prop)
    {
        if (index == 0)
            return;
        isom_roll_entry_t *e =
            roll->sgpd ? data_of<isom_roll_entry_t>(velmor_list_at(roll->sgpd->list, index))
                       : nullptr;
        if (!e) {
            if (first_of_entry)
                velmor_log_message(timeline, VELMOR_LOG_WARNING,
                                   "a description of roll recoveries is not found in the Sample "
                                   "Group Description Box.\n");
            return;
        }
        // A positive distance means that decoding started here is complete that many samples
        // later: sample 10 with distance 3 is complete at sample 13. A flag already set, such as
        // sync, is the stronger statement and is kept.
        if (e->roll_distance > 0) {
            prop->post_roll.complete = number + (uint32_t)e->roll_distance;
            if (prop->ra_flags == VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_NONE)
                prop->ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_POST_ROLL_START;
        } else if (e->roll_distance < 0) {
            // A negative distance counts backwards and is stored as a positive number, so -2 gives
            // 2. As this is not 0, count_distance() leaves it alone.
            prop->pre_roll.distance = (uint32_t)-(int32_t)e->roll_distance;
            if (prop->ra_flags == VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_NONE)
                prop->ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PRE_ROLL_END;
        }
    }

    void apply_rap(isom_sgpd_t *sgpd, uint32_t index, bool first_of_entry,
                   velmor_sample_property_t *prop)
    {
        // Sync, partial-sync and roll flags take precedence, so this must run after they are set.
        // A sample that already has one leaves here without resetting the distance.
        if (index == 0 || prop->ra_flags != VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_NONE)
            return;
        isom_rap_entry_t *e =
            sgpd ? data_of<isom_rap_entry_t>(velmor_list_at(sgpd->list, index)) : nullptr;
        if (!e) {
            if (first_of_entry)
                velmor_log_message(timeline, VELMOR_LOG_WARNING,
                                   "a description of random access points is not found in the "
                                   "Sample Group Description Box.\n");
            return;
        }
        // Leading samples are reported only when their number is known and not 0. Known to be 0,
        // or not known, gives the plain flag.
        prop->ra_flags = e->num_leading_samples_known == 1 && e->num_leading_samples != 0
                             ? VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP_WITH_LEADING
                             : VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_RAP;
        distance = 0;
    }

    int build_from_tables();
    int build_from_fragments();
    int place_fragment_samples(isom_moof_t *moof, uint32_t traf_number, isom_traf_t *traf,
                               isom_trex_t *trex, isom_tfra_t *tfra, velmor_entry_t **tfra_cursor,
                               uint64_t *data_end, uint32_t *track_samples, bool own_track);
};

// Hides the two entry layouts of the chunk-offset table. A missing entry gives 0, which is what a
// fragmented file with empty sample tables starts from.
uint64_t chunk_offset_of(const isom_stco_t *stco, velmor_entry_t *entry)
{
    if (!entry || !entry->data)
        return 0;
    if (stco->large_offsets)
        return ((isom_co64_entry_t *)entry->data)->chunk_offset;
    return ((isom_stco_entry_t *)entry->data)->chunk_offset;
}

// Walks the sample tables once and stores one packet per turn, with all cursors moving in step.
// Each turn gathers the timing, then the properties and size, then places the packet in its chunk
// and prepares the next chunk if this one is full. Returns 0 or a negative code; a short table is
// not an error here.
int builder::build_from_tables()
{
    isom_stts_t *stts = stbl->stts;
    isom_ctts_t *ctts = stbl->ctts;
    isom_stsc_t *stsc = stbl->stsc;
    isom_stco_t *stco = stbl->stco;
    velmor_entry_list_t *stsc_list = entries_of(stsc);
    velmor_entry_t *stsc_entry = head_of(stsc_list);
    isom_stsc_entry_t *current_stsc = data_of<isom_stsc_entry_t>(stsc_entry);
    velmor_entry_t *stsc_next = stsc_entry ? stsc_entry->next : nullptr;
    // The description comes first, because add_chunk(), the size test and the loop's step all read
    // desc.
    load_description(current_stsc ? current_stsc->sample_description_index : 1, true);

    velmor_entry_t *offset_entry = head_of(entries_of(stco));
    uint64_t position = chunk_offset_of(stco, offset_entry);
    // A chunk is always opened ahead of its samples. If none with data follow, the end of this
    // function takes it back.
    chunk_number = 1;
    int result = add_chunk(position);
    if (result < 0)
        return result;

    run_cursor<isom_stts_entry_t> stts_cursor;
    run_cursor<isom_ctts_entry_t> ctts_cursor;
    stts_cursor.start(entries_of(stts));
    ctts_cursor.start(entries_of(ctts));
    // The box and not its entries is asked for: no 'stss' means that every sample is a sync
    // sample, while an empty one means that none is marked by it.
    bool has_stss = VELMOR_IS_EXISTING_BOX(stbl->stss);
    velmor_entry_t *stss_entry = head_of(entries_of(stbl->stss));
    velmor_entry_t *stps_entry = head_of(entries_of(stbl->stps));
    velmor_entry_t *sdtp_entry = head_of(entries_of(stbl->sdtp));
    // Reading stz2 without a test relies on isom_build_timeline(), which refuses a track that has
    // neither size box.
    velmor_entry_list_t *size_list = VELMOR_IS_EXISTING_BOX(stbl->stsz) ? stbl->stsz->list
                                                                         : stbl->stz2->list;
    uint32_t size_count = VELMOR_IS_EXISTING_BOX(stbl->stsz) ? stbl->stsz->sample_count
                                                             : stbl->stz2->sample_count;
    // A table that counts samples but gives them neither sizes nor a common size holds no
    // data; its count alone could ask for billions of records.
    if (!size_list && constant_size == 0 && !desc.fixed_packet)
        size_count = 0;
    velmor_entry_t *size_entry = head_of(size_list);
    group_pair rap, roll;
    choose_groups(&stbl->sgpd_list, &stbl->sbgp_list, &rap, &roll);

    uint32_t last_delta = fragmented ? UINT32_MAX : 0;
    uint32_t in_chunk = desc.frames; // table samples placed in the current chunk
    // last is the number of the packet's last table sample. With N = 6 and 20 samples it takes 6,
    // 12 and 18, and the 2 samples left over make no packet. The step reads N after the body has
    // run, so a description change inside the body already counts for the next packet. 64 bits
    // keep the sum from wrapping near the top of the 32-bit count.
    for (uint64_t last = desc.frames; last <= size_count; last += desc.frames) {
        // With N = 0 the loop variable would stand still and the loop would not end. The test is
        // inside the loop because a later description can bring in the 0 as well.
        if (desc.frames == 0) {
            velmor_log_message(timeline, VELMOR_LOG_ERROR,
                               "a sample description gives zero samples per packet.\n");
            return -3;
        }
        if (placed >= sample_limit) {
            velmor_log_message(timeline, VELMOR_LOG_WARNING,
                               "more samples than the file can hold; the rest is dropped.\n");
            break;
        }
        uint32_t d = (uint32_t)last;
        isom_sample_info_t info{};
        // Duration and composition offset of the packet's table samples.
        for (uint32_t i = 0; i < desc.frames; i++) {
            isom_stts_entry_t *te = stts_cursor.current();
            if (te) {
                last_delta = te->sample_delta;
                stts_cursor.advance();
            }
            dts += last_delta;
            info.duration += last_delta;
            uint32_t offset = 0;
            isom_ctts_entry_t *ce = ctts_cursor.current();
            if (ce) {
                offset = ce->sample_offset;
                ctts_cursor.advance();
            }
            if (signed_offsets)
                apply_shift(dts, offset);
            if (i == 0)
                info.offset = offset;
        }
        timeline->media_duration += info.duration;

        velmor_sample_property_t &prop = info.prop;
        // Packets of fixed size can each be decoded alone, so they are all sync, and their length
        // comes from the description and not from the size table.
        if (desc.fixed_packet) {
            prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
            info.length = desc.bytes;
        } else {
            if (!has_stss) {
                prop.ra_flags |= VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
            } else {
                isom_stss_entry_t *se = data_of<isom_stss_entry_t>(stss_entry);
                // The cursor moves only on an exact match, so the numbers must rise. An entry
                // below the current sample is never matched and keeps the later ones from being
                // reached. The partial-sync table below works the same way.
                if (se && se->sample_number == d) {
                    prop.ra_flags |= VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
                    distance = 0;
                    stss_entry = stss_entry->next;
                }
            }
            isom_stss_entry_t *pe = data_of<isom_stss_entry_t>(stps_entry);
            if (pe && pe->sample_number == d) {
                prop.ra_flags |= VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_PARTIAL_SYNC;
                distance = 0;
                stps_entry = stps_entry->next;
            }
            isom_sdtp_entry_t *de = data_of<isom_sdtp_entry_t>(sdtp_entry);
            if (de) {
                // The same stored field has two meanings, and sdtp_field_is_leading() has settled
                // which one holds for this file.
                if (sdtp_leading)
                    prop.leading = de->is_leading;
                else
                    prop.allow_earlier = de->is_leading;
                prop.independent = de->sample_depends_on;
                prop.disposable = de->sample_is_depended_on;
                prop.redundant = de->sample_has_redundancy;
                sdtp_entry = sdtp_entry->next;
            }
            bool first_of_entry;
            // The order matters: roll sets its flag only if sync and partial sync left none, rap
            // only if roll left none as well, and the distance is counted last so that it sees
            // every reset and a distance set by the roll group.
            uint32_t g = roll.next_index(&first_of_entry);
            apply_roll(&roll, g, first_of_entry, d, &prop);
            prop.post_roll.identifier = d;
            g = rap.next_index(&first_of_entry);
            apply_rap(rap.sgpd, g, first_of_entry, &prop);
            count_distance(&prop);
            // Once the list is used up, or when there is none, the constant size from the
            // description serves instead.
            isom_stsz_entry_t *ze = data_of<isom_stsz_entry_t>(size_entry);
            if (ze) {
                info.length = ze->entry_size;
                size_entry = size_entry->next;
            } else {
                info.length = desc.bytes;
            }
        }

        // Chunk placement.
        info.index = current_stsc ? current_stsc->sample_description_index : 1;
        info.chunk = last_chunk();
        info.pos = position;
        chunk_length += info.length;
        // in_chunk already includes this packet. With 3 samples per chunk and N = 1 it reads 1, 2,
        // 3, and the third packet fills the chunk.
        bool chunk_full = current_stsc && in_chunk == current_stsc->samples_per_chunk;
        // Once the last chunk of the chunk-offset table is full, samples counted beyond it
        // have no data: a size table's count alone places none.
        bool chunks_used_up = chunk_full && (!offset_entry || !offset_entry->next);
        if (chunk_full)
            info.chunk->length = chunk_length;
        if (chunk_full && !chunks_used_up) {
            // The next chunk opens at its own offset from the table; adding up lengths holds only
            // inside a chunk.
            offset_entry = offset_entry->next;
            position = chunk_offset_of(stco, offset_entry);
            chunk_number++;
            chunk_length = 0;
            // Entries whose first chunk lies behind are skipped; one that starts at the new
            // chunk takes over.
            while (stsc_next) {
                isom_stsc_entry_t *next = data_of<isom_stsc_entry_t>(stsc_next);
                if (!next)
                    break;
                if (next->first_chunk < chunk_number) {
                    velmor_log_message(timeline, VELMOR_LOG_WARNING,
                                       "ignore broken entry in Sample To Chunk Box.\n");
                    velmor_log_message(timeline, VELMOR_LOG_WARNING,
                                       "timeline might be corrupted.\n");
                    stsc_next = stsc_next->next;
                    continue;
                }
                if (next->first_chunk == chunk_number) {
                    current_stsc = next;
                    stsc_next = stsc_next->next;
                    load_description(current_stsc->sample_description_index, true);
                }
                break;
            }
            // Set after the description may have changed, because the first packet of the new
            // chunk is counted with the new N.
            in_chunk = desc.frames;
            result = add_chunk(position);
            if (result < 0)
                return result;
        } else {
            position += info.length;
            in_chunk += desc.frames;
        }
        result = store(info);
        if (result < 0)
            return result;
        if (chunks_used_up)
            break;
    }

    // A chunk opened ahead that received no bytes is removed, and its number is given back so that
    // the first fragment chunk carries on without a gap.
    if (chunk_length == 0) {
        velmor_list_remove(&timeline->chunk_list, timeline->chunk_list.tail);
        chunk_number--;
    } else {
        last_chunk()->length = chunk_length;
    }
    return 0;
}



// The sample flags of fragment sample l (from 1) of a run.
isom_sample_flags_t fragment_sample_flags(const isom_trun_t *trun, const isom_trun_row_t *row,
                                          uint32_t l, const isom_tfhd_t *tfhd,
                                          const isom_trex_t *trex)
{
    // Looks for the flags from the most specific source to the most general: the run's special
    // value for its first sample, the sample's own row, the fragment header's default, then the
    // track's default. A run that announces rows but has too few falls through to the defaults.
    if (l == 1 && (trun->flags & 0x000004))
        return trun->first_sample_flags;
    if ((trun->flags & 0x000400) && row)
        return row->sample_flags;
    if (tfhd->flags & 0x000020)
        return tfhd->default_sample_flags;
    return trex->default_sample_flags;
}

// A fragment's group description index: above 0xFFFF it names an entry of the traf's own
// description, when the traf has one; otherwise an entry of the sample table's.
isom_sgpd_t *resolve_group(isom_sgpd_t *traf_sgpd, isom_sgpd_t *stbl_sgpd, uint32_t *index)
{
    // Index 0x10003 becomes entry 3 of the fragment's own description. The index is changed in
    // place, so the caller must use it together with the returned box. An index of 0 stays 0 and
    // still means no group.
    if (*index > 0xFFFF && traf_sgpd) {
        *index -= 0x10000;
        return traf_sgpd;
    }
    return stbl_sgpd;
}


// Places the samples of one track fragment. It is called for other tracks too, with own_track
// false: their sizes are still added up, because a later fragment or run without an explicit
// position starts where the previous data ended. Returns 0 when done, 1 when the sample limit is
// reached, or a negative code.
int builder::place_fragment_samples(isom_moof_t *moof, uint32_t traf_number, isom_traf_t *traf,
                                    isom_trex_t *trex, isom_tfra_t *tfra,
                                    velmor_entry_t **tfra_cursor, uint64_t *data_end,
                                    uint32_t *track_samples, bool own_track)
{
    isom_tfhd_t *tfhd = traf->tfhd;
    uint64_t base;
    // An explicit base wins. Otherwise the flag or first place in the movie fragment makes the
    // position of the 'moof' the base, and later fragments continue at the end of the data before
    // them.
    if (tfhd->flags & 0x000001)
        base = tfhd->base_data_offset;
    else if ((tfhd->flags & 0x020000) || traf_number == 1)
        base = moof->pos;
    else
        base = *data_end;
    group_pair traf_rap, traf_roll;
    choose_groups(&traf->sgpd_list, &traf->sbgp_list, &traf_rap, &traf_roll);
    group_pair stbl_rap, stbl_roll;
    // Only the descriptions of the sample table are used here. Which sample belongs to which group
    // comes from the fragment's own cursors.
    choose_groups(&stbl->sgpd_list, &stbl->sbgp_list, &stbl_rap, &stbl_roll);

    // One 'sdtp' entry per sample of the traf, over all its runs.
    velmor_entry_t *sdtp_entry = own_track ? head_of(entries_of(traf->sdtp)) : nullptr;
    uint32_t k = 0;
    for (velmor_entry_t *te = traf->trun_list.head; te; te = te->next) {
        // Counted before the empty-run test, so skipped runs keep their number. The random-access
        // table names a run by this position.
        k++;
        isom_trun_t *trun = (isom_trun_t *)te->data;
        if (!VELMOR_IS_EXISTING_BOX(trun) || trun->sample_count == 0)
            continue;
        uint64_t data_pos;
        if (trun->flags & 0x000001)
            data_pos = base + (uint64_t)(int64_t)trun->data_offset;
        else if (k == 1)
            data_pos = base;
        else
            data_pos = *data_end;
        uint32_t index = 0;
        if (own_track) {
            // The fragment header may name a description of its own; if not, the track's default
            // applies to the whole run.
            index = (tfhd->flags & 0x000002) ? tfhd->sample_description_index
                                             : trex->default_sample_description_index;
            load_description(index, false);
            isom_chunk_t *chunk = last_chunk();
            // The last chunk is used again only if this run starts at the position that opened it
            // and in the same data file. Otherwise the run opens a chunk of its own.
            if (!chunk || data_pos != chunk_opening || desc.data_file != chunk->file) {
                chunk_number++;
                int result = add_chunk(data_pos);
                if (result < 0)
                    return result;
                chunk_opening = data_pos;
            }
        }
        velmor_entry_t *row_entry = head_of(trun->optional_rows);
        for (uint32_t l = 1; l <= trun->sample_count; l++) {
            if (own_track && placed >= sample_limit) {
                velmor_log_message(timeline, VELMOR_LOG_WARNING,
                                   "more samples than the file can hold; the rest is dropped.\n");
                return 1;
            }
            // Null once the rows are used up. Each field below tests for that together with its
            // flag bit and falls back to the fragment's default, then to the track's.
            isom_trun_row_t *row = data_of<isom_trun_row_t>(row_entry);
            if (row_entry)
                row_entry = row_entry->next;
            // Worked out for other tracks as well, since data_pos must move past their samples.
            uint32_t size = (trun->flags & 0x000200) && row ? row->sample_size
                            : (tfhd->flags & 0x000010)      ? tfhd->default_sample_size
                                                            : trex->default_sample_size;
            if (own_track) {
                isom_sample_info_t info{};
                last_chunk()->length += size;
                info.duration = (trun->flags & 0x000100) && row ? row->sample_duration
                                : (tfhd->flags & 0x000008)      ? tfhd->default_sample_duration
                                                                : trex->default_sample_duration;
                info.offset = (trun->flags & 0x000800) && row ? row->sample_composition_time_offset
                                                              : 0;
                // Only a run with a nonzero version has its offsets read as signed; in version 0 a
                // large value is a real delay and must not touch the shift.
                if (trun->version != 0)
                    apply_shift(dts, info.offset);
                dts += info.duration;
                timeline->media_duration += info.duration;
                info.pos = data_pos;
                info.length = size;
                info.index = index;
                info.chunk = last_chunk();
                // Numbers run on through the whole track: with 100 samples placed before this run,
                // its third sample is number 103.
                uint32_t number = *track_samples + l;
                velmor_sample_property_t &prop = info.prop;
                if (desc.lpcm_storage) {
                    prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
                } else {
                    isom_sample_flags_t flags = fragment_sample_flags(trun, row, l, tfhd, trex);
                    isom_sdtp_entry_t *de = data_of<isom_sdtp_entry_t>(sdtp_entry);
                    // A dependency entry replaces the same four fields of the sample flags, but
                    // the non-sync bit is still taken from the flags.
                    if (de) {
                        prop.leading = de->is_leading;
                        prop.independent = de->sample_depends_on;
                        prop.disposable = de->sample_is_depended_on;
                        prop.redundant = de->sample_has_redundancy;
                        sdtp_entry = sdtp_entry->next;
                    } else {
                        prop.leading = flags.is_leading;
                        prop.independent = flags.sample_depends_on;
                        prop.disposable = flags.sample_is_depended_on;
                        prop.redundant = flags.sample_has_redundancy;
                    }
                    // A value of 1 says that the sample depends on others, so it cannot be a sync
                    // sample even if its flags leave the non-sync bit clear.
                    if (!flags.sample_is_non_sync_sample && prop.independent != 1) {
                        prop.ra_flags |= VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
                        distance = 0;
                    }
                    bool first_of_entry;
                    uint32_t g = traf_roll.next_index(&first_of_entry);
                    // A copy, so that pointing it at the fragment's own description for one sample
                    // does not alter the pair kept for the rest. The index has been resolved by
                    // the time apply_roll() reads it.
                    group_pair roll = stbl_roll;
                    roll.sgpd = resolve_group(traf_roll.sgpd, stbl_roll.sgpd, &g);
                    apply_roll(&roll, g, first_of_entry, number, &prop);
                    prop.post_roll.identifier = number;
                    g = traf_rap.next_index(&first_of_entry);
                    apply_rap(resolve_group(traf_rap.sgpd, stbl_rap.sgpd, &g), g, first_of_entry,
                              &prop);
                    if (tfra) {
                        // The random-access table never overrides a sample's own non-sync
                        // flag: some muxers list every fragment's first sample, key or not.
                        const bool may_sync =
                            !flags.sample_is_non_sync_sample &&
                            prop.ra_flags == VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_NONE;
                        // A random-access table without entries stands for a track in which every
                        // sample is a random access point.
                        if (tfra->number_of_entry == 0 && may_sync)
                            prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
                        isom_tfra_entry_t *fe = data_of<isom_tfra_entry_t>(*tfra_cursor);
                        // All four numbers must match. The cursor moves on a match whether or not
                        // the flag could be set, as otherwise one refused entry would hold up all
                        // that follow. The entries must therefore come in file order.
                        if (fe && fe->moof_offset == moof->pos && fe->traf_number == traf_number &&
                            fe->trun_number == k && fe->sample_number == l) {
                            if (may_sync)
                                prop.ra_flags = VELMOR_SAMPLE_RANDOM_ACCESS_FLAG_SYNC;
                            *tfra_cursor = (*tfra_cursor)->next;
                        }
                    }
                    count_distance(&prop);
                }
                int result = store(info);
                if (result < 0)
                    return result;
            }
            // Done for each sample of each track, so data_end is right even if the loop is left
            // early.
            data_pos += size;
            *data_end = data_pos;
        }
        // Added after the loop, because inside it the number is formed from this total plus l.
        if (own_track)
            *track_samples += trun->sample_count;
    }
    return 0;
}

// 0 done, 1 no timeline for the track (a traf without 'trex'), or a negative code.
int builder::build_from_fragments()
{
    isom_moov_t *moov = file->moov;
    isom_tfra_t *tfra = isom_find_tfra(file->mfra, timeline->track_ID);
    if (!VELMOR_IS_EXISTING_BOX(tfra))
        tfra = nullptr;
    velmor_entry_t *tfra_cursor = tfra ? head_of(tfra->list) : nullptr;
    uint32_t track_samples = placed;
    for (velmor_entry_t *me = file->moof_list.head; me; me = me->next) {
        isom_moof_t *moof = (isom_moof_t *)me->data;
        if (!VELMOR_IS_EXISTING_BOX(moof))
            continue;
        // Starts anew with each movie fragment, so data positions do not carry over from one to
        // the next.
        uint64_t data_end = 0;
        uint32_t traf_number = 1;
        // The number is raised in the loop header, so fragments skipped by continue are counted
        // too. It is compared with the random-access table and decides which fragment is the
        // first.
        for (velmor_entry_t *te = moof->traf_list.head; te; te = te->next, traf_number++) {
            isom_traf_t *traf = (isom_traf_t *)te->data;
            if (!VELMOR_IS_EXISTING_BOX(traf) || !VELMOR_IS_EXISTING_BOX(traf->tfhd))
                continue;
            isom_trex_t *trex = isom_find_trex(moov->mvex, traf->tfhd->track_ID);
            // Holds for a fragment of any track: without its defaults the sizes may be unknown,
            // and with them the place of the data that follows.
            if (!VELMOR_IS_EXISTING_BOX(trex))
                return 1;
            if (!traf->trun_list.entry_count)
                continue;
            bool own = traf->tfhd->track_ID == timeline->track_ID;
            int result = place_fragment_samples(moof, traf_number, traf, trex, tfra, &tfra_cursor,
                                                &data_end, &track_samples, own);
            if (result < 0)
                return result;
            if (result > 0)
                return 0; // the sample limit: keep what was placed
        }
    }
    return 0;
}

// Reads the brand-dependent meaning of the first 'sdtp' field: is_leading, unless an entry
// shows the QuickTime meaning (1 together with sample_depends_on 2).
bool sdtp_field_is_leading(const velmor_file_t *file, isom_sdtp_t *sdtp)
{
    if (file->max_isom_version <= 1 && !file->avc_extensions)
        return false;
    // The first entry that settles the matter decides. The value 0, or 1 with another dependency,
    // fits both meanings and is passed over. Values 2 and 3 exist only for is_leading. With no
    // telling entry the answer is true.
    for (velmor_entry_t *e = head_of(entries_of(sdtp)); e; e = e->next) {
        isom_sdtp_entry_t *de = (isom_sdtp_entry_t *)e->data;
        if (!de)
            continue;
        if (de->is_leading == 2 || de->is_leading == 3)
            return true;
        if (de->is_leading == 1 && de->sample_depends_on == 2)
            return false;
    }
    return true;
}

bool list_has_entries(velmor_entry_list_t *list)
{
    return list && list->entry_count > 0;
}

} // namespace

// Switches all seven accessors as a set to those that read bunches. They must not be mixed with
// the per-sample ones, since a timeline fills only one of the two lists.
void isom_timeline_use_lpcm_accessors(isom_timeline_t *timeline)
{
    timeline->get_dts = isom_timeline_lpcm_get_dts;
    timeline->get_cts = isom_timeline_lpcm_get_cts;
    timeline->get_sample_duration = isom_timeline_lpcm_get_sample_duration;
    timeline->get_sample = isom_timeline_lpcm_get_sample;
    timeline->get_sample_info = isom_timeline_lpcm_get_sample_info;
    timeline->get_sample_property = isom_timeline_lpcm_get_sample_property;
    timeline->check_sample_existence = isom_timeline_lpcm_check_sample_existence;
}

// Checks the boxes the build depends on, runs the table pass and, for a fragmented file, the
// fragment pass, then adds the timeline to the file. Returns -4 for an unusable root, -3 for
// missing or contradictory boxes, -2 when memory runs out, or the code of a failed step. A return
// of 0 does not prove that a timeline was added: a track without chunks, or one with a fragment
// lacking its defaults, also ends with 0.
int isom_build_timeline(velmor_root_t *root, uint32_t track_ID)
{
    if (!VELMOR_IS_EXISTING_BOX(root) || !VELMOR_IS_EXISTING_BOX(root->file) ||
        !VELMOR_IS_EXISTING_BOX(root->file->initializer))
        return -4;
    velmor_file_t *file = root->file;
    isom_moov_t *moov = file->moov;
    if (!VELMOR_IS_EXISTING_BOX(moov) || !VELMOR_IS_EXISTING_BOX(moov->mvhd) ||
        moov->mvhd->timescale == 0)
        return -3;
    isom_trak_t *trak = isom_find_trak(file, track_ID);
    if (!VELMOR_IS_EXISTING_BOX(trak) || !VELMOR_IS_EXISTING_BOX(trak->tkhd) ||
        !VELMOR_IS_EXISTING_BOX(trak->mdia) || !VELMOR_IS_EXISTING_BOX(trak->mdia->mdhd) ||
        !VELMOR_IS_EXISTING_BOX(trak->mdia->minf) || !VELMOR_IS_EXISTING_BOX(trak->mdia->minf->stbl))
        return -3;
    isom_stbl_t *stbl = trak->mdia->minf->stbl;
    if (!VELMOR_IS_EXISTING_BOX(stbl->stco) || !VELMOR_IS_EXISTING_BOX(stbl->stsd) ||
        (!VELMOR_IS_EXISTING_BOX(stbl->stsz) && !VELMOR_IS_EXISTING_BOX(stbl->stz2)) ||
        trak->mdia->mdhd->timescale == 0)
        return -3;
    // The list is made for the first track and shared by later ones. With the eliminator set, the
    // list knows how to free the timelines it holds.
    if (!file->timeline) {
        file->timeline = (velmor_entry_list_t *)calloc(1, sizeof(velmor_entry_list_t));
        if (!file->timeline)
            return -2;
        file->timeline->eliminator = isom_free_timeline;
    }
    isom_timeline_t *timeline = isom_new_timeline();
    if (!timeline)
        return -2;
    timeline->track_ID = track_ID;
    timeline->movie_timescale = moov->mvhd->timescale;
    timeline->media_timescale = trak->mdia->mdhd->timescale;
    timeline->track_duration = trak->tkhd->duration;

    // The braces matter: they zero the members that have no initialiser of their own.
    builder b{};
    b.file = file;
    b.timeline = timeline;
    b.trak = trak;
    b.stbl = stbl;
    b.stsd = stbl->stsd;
    isom_dinf_t *dinf = trak->mdia->minf->dinf;
    b.dref = VELMOR_IS_EXISTING_BOX(dinf) && VELMOR_IS_EXISTING_BOX(dinf->dref) ? dinf->dref
                                                                              : nullptr;
    b.constant_size = VELMOR_IS_EXISTING_BOX(stbl->stsz) ? stbl->stsz->sample_size : 0;
    b.fragmented = VELMOR_IS_EXISTING_BOX(moov->mvex) && file->moof_list.entry_count > 0;
    // A sample takes at least one byte of its file, beyond a small allowance for samples
    // of length 0 and data kept in other files.
    b.sample_limit = (file->bs ? file->bs->written : 0) + (1u << 16);

    // The answer for the plain goto exits below; steps with a code of their own overwrite it.
    int result = -3;
    velmor_entry_list_t *stsc_list = entries_of(stbl->stsc);
    // Without fragments the sample tables are the only source, so they must have entries. In a
    // fragmented file they may be empty, and all samples can come from the fragments.
    if (!b.fragmented) {
        if (!list_has_entries(entries_of(stbl->stts)) || !list_has_entries(stsc_list) ||
            !list_has_entries(entries_of(stbl->stco)))
            goto fail;
        if (stsc_list->head->next && !stsc_list->head->next->data)
            goto fail;
    }
    {
        // The braces end the scope of these two variables before the fail label. C++ does not let
        // a goto jump past an initialised variable that is still in scope there.
        isom_stsc_entry_t *first = data_of<isom_stsc_entry_t>(head_of(stsc_list));
        isom_sample_entry_t *entry = data_of<isom_sample_entry_t>(
            velmor_list_at(&stbl->stsd->list, first ? first->sample_description_index : 1));
        if (!VELMOR_IS_EXISTING_BOX(entry))
            goto fail;
    }
    if (VELMOR_IS_EXISTING_BOX(trak->edts) && VELMOR_IS_EXISTING_BOX(trak->edts->elst)) {
        for (velmor_entry_t *e = head_of(trak->edts->elst->list); e; e = e->next) {
            isom_elst_entry_t *elst = (isom_elst_entry_t *)e->data;
            if (!elst)
                continue;
            isom_timeline_edit_t edit = {elst->segment_duration, elst->media_time,
                                         elst->media_rate};
            void *copy = malloc(sizeof(edit));
            // Until the append succeeds the block belongs to this function, so it is freed here on
            // failure; afterwards it goes with the timeline. Freeing a null pointer is harmless,
            // so one branch serves both failures.
            if (!copy || velmor_list_append(&timeline->edit_list, copy) < 0) {
                free(copy);
                result = -2;
                goto fail;
            }
            memcpy(copy, &edit, sizeof(edit));
        }
    }
    // This and signed_offsets must be settled before the table pass, which reads both for every
    // sample.
    b.sdtp_leading = sdtp_field_is_leading(file, stbl->sdtp);
    // A version-1 table holds signed offsets whatever the brands say.
    b.signed_offsets = (VELMOR_IS_EXISTING_BOX(stbl->ctts) && stbl->ctts->version == 1) ||
                       file->qt_compatible;

    result = b.build_from_tables();
    if (result < 0)
        goto fail;
    if (!b.fragmented && timeline->chunk_list.entry_count == 0) {
        isom_free_timeline(timeline);
        return 0;
    }
    if (b.fragmented) {
        // Uses the same builder, so the fragments continue the time, numbering and open bunch of
        // the tables.
        result = b.build_from_fragments();
        if (result < 0)
            goto fail;
        if (result > 0) {
            isom_free_timeline(timeline);
            return 0;
        }
    }
    // The last bunch is still open, as no differing packet came to close it. Without this step its
    // packets would be counted but could not be found.
    if (b.pending) {
        result = isom_timeline_add_lpcm_bunch(timeline, &b.bunch);
        if (result < 0)
            goto fail;
    }
    // This must stay the last step that can fail. Once the file's list holds the timeline, a jump
    // to fail would free an object the list still points to.
    result = velmor_list_append(file->timeline, timeline);
    if (result < 0)
        goto fail;
    // Counts packets and not table samples: 18 table samples with N = 6 give 3.
    timeline->sample_count = b.placed;
    // check_mixed() has made sure that at most one of the lists is filled. A timeline with no
    // samples at all gets the LPCM accessors.
    if (timeline->info_list.entry_count) {
        timeline->get_dts = isom_timeline_get_dts;
        timeline->get_cts = isom_timeline_get_cts;
        timeline->get_sample_duration = isom_timeline_get_sample_duration;
        timeline->get_sample = isom_timeline_get_sample;
        timeline->get_sample_info = isom_timeline_get_sample_info;
        timeline->get_sample_property = isom_timeline_get_sample_property;
        timeline->check_sample_existence = isom_timeline_check_sample_existence;
    } else {
        isom_timeline_use_lpcm_accessors(timeline);
    }
    return 0;

fail:
    isom_free_timeline(timeline);
    return result;
}
