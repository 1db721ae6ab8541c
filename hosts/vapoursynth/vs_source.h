// The VapourSynth source filters: what the entry point registers and what both filters share
// (the error adapter for reader messages, formatted errors, the init callback, argument reads).
#pragma once

#include "hosts/vapoursynth/vapoursynth_api.h"
#include "reader/log_sink.h"

#include <cstddef>
#include <cstdint>

// Private record of a reader's log sink while a VapourSynth call runs; lives on the caller's
// stack. Creation errors go to `out`, request errors to `frame_ctx`.
struct vs_log_target_t {
    VSMap *out;
    VSFrameContext *frame_ctx;
    const VSAPI *vsapi;
};

// Show callback of the readers' sinks: a Fatal line becomes setError on the creation's map, or
// setFilterError on the request; a line below Fatal goes to the host's log as a warning.
void vs_show_log_message(const log_sink_t *sink, int32_t level, const char *line);
// A sink that reports Fatal lines to `target`.
log_sink_t vs_make_log_sink(vs_log_target_t *target);

// Formats into 256 bytes (longer messages are cut) and calls setError on `out`.
void vs_set_error(VSMap *out, const VSAPI *vsapi, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// setError with `message` unless a reader has set an error on `out` already: every failed
// creation ends with an error the host shows.
void vs_set_error_once(VSMap *out, const VSAPI *vsapi, const char *message);

// Init callback of both filters: one output with the instance's video information.
void VS_CC vs_filter_init(VSMap *in, VSMap *out, void **instance_data, VSNode *node, VSCore *core,
                          const VSAPI *vsapi);

// `num`/`den` as a reduced fraction; 0/0 (variable) when either is not positive.
void vs_reduce_rate(int64_t *num, int64_t *den);

// createFilter for a source whose instance record begins with its VSVideoInfo (rate reduced
// first). On failure the error stays on `out` and the instance is released through
// `free_instance`, since the host never calls it then; false.
bool vs_create_source_filter(const VSMap *in, VSMap *out, const char *name,
                             VSFilterGetFrame get_frame, VSFilterFree free_instance,
                             VSVideoInfo *instance, VSCore *core, const VSAPI *vsapi);

// Argument reads: an absent (or mistyped) argument gives `default_value` / null.
int64_t vs_get_int_arg(const VSMap *in, const VSAPI *vsapi, const char *key, int64_t default_value);
const char *vs_get_data_arg(const VSMap *in, const VSAPI *vsapi, const char *key);
// The reader's frame number (from 1) for host frame `n`: n + 1, within 1 and `num_frames`.
uint32_t vs_reader_frame_number(int n, int num_frames);
// `value` limited to [low, high].
int64_t vs_clamp(int64_t value, int64_t low, int64_t high);
// Copies at most size - 1 bytes of `text` (null: none) into `buffer`, zero-filling the rest.
void vs_copy_decoder_names(char *buffer, size_t size, const char *text);

// The creation functions of "LibavVELMORSource" and "TQLibavSource".
void VS_CC vs_create_iso_source(const VSMap *in, VSMap *out, void *user_data, VSCore *core,
                                const VSAPI *vsapi);
void VS_CC vs_create_lavf_source(const VSMap *in, VSMap *out, void *user_data, VSCore *core,
                                 const VSAPI *vsapi);
