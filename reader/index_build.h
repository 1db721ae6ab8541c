// The indexing pass: every packet of the source read once, the active video and audio streams
// chosen, their frame lists built, the demuxer's index entries and the extradata variants
// collected, and the index file written line by line as packets arrive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader/lavf_records.h"
#include "reader/output.h"

enum {
    FRAME_LIST_INITIAL_CAPACITY = 65536, // entries of a new frame list, slot 0 included
    FRAME_LIST_LOAD_CAPACITY = 1024,     // the same for a list an index load fills
};

// Runs the pass over `format_ctx` (open, stream information read). The readers come in with
// stream number -1 and their preferred-decoder lists set; on success they leave with their
// stream numbers, frame lists, saved index entries, extradata lists and the timestamp analysis,
// and the output states with the repeat-control and constant-rate settings. A failed or aborted
// pass leaves both readers without stream and list (the index file stays cut short). Either way
// the readers' format-context fields are cleared on return; their decoder contexts belonged to
// the pass and are cleared too. The caller closes `format_ctx`.
void build_index_file(lavf_source_t *src, lavf_stream_reader_t *vr, video_output_t *vo,
                      lavf_stream_reader_t *ar, audio_output_t *ao, AVFormatContext *format_ctx,
                      lavf_index_options_t *opt, const index_progress_t *progress);

// Whether the pass writes the demuxer's own index entries for the source; not for ASF, whose
// entries are made from the frame list (its demuxer keeps entries a fresh open would not have).
bool index_entries_are_demuxers(const lavf_source_t *src);

// Frees the reader's frame list, key-frame list, order converter and saved index entries,
// sets their counts to 0 and the stream number to -1.
void lavf_reset_stream_index(lavf_stream_reader_t *r);

// A new 1-based frame list of `capacity` zeroed entries; null when memory runs out.
void *alloc_frame_list(size_t entry_size, uint32_t capacity = FRAME_LIST_INITIAL_CAPACITY);
// Doubles `*list` when the slot after entry `count` would be its last, zeroing the new half.
// 0, or -1 when memory runs out (the list stays as it was).
int grow_frame_list(void **list, uint32_t *capacity, uint32_t count, size_t entry_size);
