// Visual, timed-text and RTP hint sample entries made from summaries: the summary's fields and
// codec-specific records become the entry's fields and child boxes. The inverse of the video
// summaries of sample entries.
#pragma once

#include "container/core/box/box_types.h"
#include "container/codecs/summary.h"

// Each makes a new entry under the 'stsd', linked into its children and entry list, and
// returns 0 or a negative code.

// A visual entry with its extension boxes; may also remove or fill the track's 'tapt' box.
// On failure nothing is left in the 'stsd'.
int isom_make_visual_entry(isom_stsd_t *stsd, const isom_summary_t *summary);
// A QuickTime 'text' entry; an ISO 'tx3g' summary goes to isom_make_tx3g_entry; -1 for other
// codec types.
int isom_make_qt_text_entry(isom_stsd_t *stsd, const isom_summary_t *summary);
// A 3GPP timed-text entry with an 'ftab' holding one font record.
int isom_make_tx3g_entry(isom_stsd_t *stsd, const isom_summary_t *summary);
// An 'rrtp' entry with 'tims', 'tsro' and 'tssy' from the RTP-hint records; -5 (the entry
// stays linked) for another codec type.
int isom_make_rtp_hint_entry(isom_stsd_t *stsd, const isom_summary_t *summary);
