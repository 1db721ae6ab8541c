// What the sample-entry builders share: a new entry linked under its 'stsd', a record turned
// into a raw child box, a 'glbl' child, and the bits of a version-2 sample rate.
#pragma once

#include <cstdint>

#include "container/codecs/codec_specific.h"
#include "container/core/new/box_new.h"
#include "container/core/new/box_new_common.h"
#include "container/core/box/box_types.h"
#include "container/core/new/box_setup.h"

// A new entry of the sentinel's record type set up under the 'stsd' and linked into its
// children and entry list; null when it could not be made or linked (nothing is left behind).
template <typename T>
T *isom_new_linked_entry(isom_stsd_t *stsd, const T &sentinel, const isom_type_tag_t &type,
                         isom_destruct_t destruct)
{
    T *entry = isom_new_detail::new_from_sentinel(sentinel);
    if (!entry)
        return nullptr;
    isom_box_setup(entry, stsd, type, VELMOR_PRECEDENCE_HEADER, destruct);
    if (!isom_link_sample_entry(stsd, entry))
        return nullptr;
    return entry;
}

// The record's box bytes attached to the entry as a raw child, typed by the entry's extension
// rule (`audio` picks the audio or video rule). Bytes shorter than 8 give `short_result`; an
// audio 'wave' is left out. 0, -1 when the record has no box bytes, or the attach's code.
int isom_attach_record_bytes(isom_box_t *entry, const isom_codec_specific_t *record, bool audio,
                             int short_result);

// A 'glbl' child holding a copy of the header bytes. 0; -1 when the box is not made; -2 when
// the bytes cannot be copied (the box is removed again).
int isom_add_global_header_box(isom_box_t *entry, const global_header_params_t *header);

// The bits of a double, as the version-2 audio fields store a rate.
uint64_t isom_double_bits(double value);
