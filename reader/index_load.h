// Opening a libavformat source's index: an existing index file that has the right version and
// parses completely gives the frame lists and reader states; otherwise the source is opened
// and the indexing pass runs. The saved demuxer index entries go back to the demuxer that the
// reader later opens for decoding.
#pragma once

#include <cstdio>

#include "reader/lavf_records.h"
#include "reader/log_sink.h"
#include "reader/output.h"

// Loads the source's index file ("<path>.tqi", or `opt->path` itself when that ends in ".tqi")
// or runs the indexing pass. Either way the readers end with their active streams, frame lists,
// saved index entries, extradata lists and timestamp analysis, and the output states with the
// repeat-control and constant-rate settings; `src->path` is set (malloc'ed, owned by the
// caller) and `src->threads` taken from the options. Returns 0 when an index was loaded or a
// pass was run (a pass that failed or was aborted leaves both readers with stream -1 and no
// list), -1 when the source could not be opened (a Fatal line on `sink`) or memory ran out.
// With `opt->keep_pass_demuxer`, a pass that found more than one video frame in a seekable,
// non-raw file leaves its demuxer, stream information read, in `vr->format_ctx` (owned by the
// reader), which lavf_open_for_decoding then takes instead of opening the file again; an index
// file that loads has the demuxer opened meanwhile, in the background, for it to take
// (`vr->video.demuxer_prefetch`).
int open_or_build_index(lavf_source_t *src, lavf_stream_reader_t *vr, video_output_t *vo,
                        lavf_stream_reader_t *ar, audio_output_t *ao, const log_sink_t *sink,
                        lavf_index_options_t *opt, const index_progress_t *progress);

// Reads an index file positioned after its version and file-number lines into the readers.
// When the index was reached by the media path (not by a ".tqi" path), its stored source path
// must name that same file. 0, or -1 with nothing of the load left in the readers (the source
// path stays as read from the file once that line was read).
int load_index_file(lavf_source_t *src, lavf_stream_reader_t *vr, video_output_t *vo,
                    lavf_stream_reader_t *ar, audio_output_t *ao, lavf_index_options_t *opt,
                    FILE *index);

// Hands the reader's saved index entries to the stream of its own demuxer (`format_ctx`, opened
// for decoding), so seeking goes by them, and releases the reader's copy. Nothing when the
// reader holds none or has no demuxer. Returns 0.
int install_index_entries(lavf_stream_reader_t *r);
