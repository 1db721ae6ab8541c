// VapourSynth entry point and what both source filters share.
#include "hosts/vapoursynth/vs_source.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char plugin_identifier[] = "org.velmo.velmorsource";

// Entries read name:type, split by semicolons, and the ones without opt are required, so the host
// itself rejects a call with no source. An omitted optional argument is missing from the map, and
// vs_get_int_arg and vs_get_data_arg then supply the fallback.
const char iso_source_args[] =
    "source:data;track:int:opt;threads:int:opt;seek_mode:int:opt;seek_threshold:int:opt;"
    "dr:int:opt;fpsnum:int:opt;fpsden:int:opt;variable:int:opt;format:data:opt;decoder:data:opt;";

const char lavf_source_args[] =
    "source:data;stream_index:int:opt;cache:int:opt;threads:int:opt;seek_mode:int:opt;"
    "seek_threshold:int:opt;dr:int:opt;fpsnum:int:opt;fpsden:int:opt;variable:int:opt;"
    "format:data:opt;decoder:data:opt;repeat:int:opt;dominance:int:opt;";

} // namespace

VS_EXTERNAL_API(void)
VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc, VSPlugin *plugin)
{
    // Identity comes first, then the functions; the 1 is the read-only flag, which closes the
    // plugin to further registrations once this entry point returns.
    configFunc(plugin_identifier, "velmo", "VELMORSource for VapourSynth", VAPOURSYNTH_API_VERSION,
               1, plugin);
    registerFunc("LibavVELMORSource", iso_source_args, vs_create_iso_source, nullptr, plugin);
    registerFunc("TQLibavSource", lavf_source_args, vs_create_lavf_source, nullptr, plugin);
}

// Routes a line by level and by the call under way: a fatal one becomes the error of the map while
// a filter is being created, or of the frame context while a frame is being served. With both set
// the map wins; with neither the line is dropped.
void vs_show_log_message(const log_sink_t *sink, int32_t level, const char *line)
{
    const vs_log_target_t *target = static_cast<const vs_log_target_t *>(sink->priv);
    if (!target || !target->vsapi)
        return;
    if (level < LOG_LEVEL_FATAL) {
        // Below Fatal nothing failed. VapourSynth R65 passes an API-3 plugin's logMessage to
        // no handler that vspipe or a script installs, so the warning goes to standard error.
        fprintf(stderr, "velmo: %s", line);
        return;
    }
    if (target->out)
        target->vsapi->setError(target->out, line);
    else if (target->frame_ctx)
        target->vsapi->setFilterError(line, target->frame_ctx);
}

// The sink keeps only the pointer, so `target` must outlive it.
log_sink_t vs_make_log_sink(vs_log_target_t *target)
{
    log_sink_t sink = {};
    sink.name = nullptr;
    sink.level = LOG_LEVEL_FATAL;
    sink.priv = target;
    sink.show = vs_show_log_message;
    return sink;
}

void vs_set_error(VSMap *out, const VSAPI *vsapi, const char *format, ...)
{
    // Longer messages are cut to 255 characters plus the NUL.
    char message[256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    vsapi->setError(out, message);
}

// Keeps an error already on the map, such as one vs_show_log_message put there, instead of
// covering it with a more general message.
void vs_set_error_once(VSMap *out, const VSAPI *vsapi, const char *message)
{
    if (!vsapi->getError(out))
        vsapi->setError(out, message);
}

void VS_CC vs_filter_init(VSMap *, VSMap *, void **instance_data, VSNode *node, VSCore *,
                          const VSAPI *vsapi)
{
    // Each instance record begins with its VSVideoInfo.
    vsapi->setVideoInfo(static_cast<const VSVideoInfo *>(*instance_data), 1, node);
}

void vs_reduce_rate(int64_t *num, int64_t *den)
{
    if (*num <= 0 || *den <= 0) { // no usable rate: variable
        *num = 0;
        *den = 0;
        return;
    }
    // Euclid's algorithm leaves the greatest common divisor in `a`: 50/4 goes through (50, 4), (4,
    // 2), (2, 0), so both are divided by 2 and give 25/2.
    int64_t a = *num, b = *den;
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    *num /= a;
    *den /= a;
}

// `instance` must be the start of the filter's whole record, since the same pointer reaches
// vs_filter_init, `get_frame` and `free_instance`. After false it is already freed and the caller
// must not touch it.
bool vs_create_source_filter(const VSMap *in, VSMap *out, const char *name,
                             VSFilterGetFrame get_frame, VSFilterFree free_instance,
                             VSVideoInfo *instance, VSCore *core, const VSAPI *vsapi)
{
    // The host ends the process on a rate that is not a reduced fraction.
    vs_reduce_rate(&instance->fpsNum, &instance->fpsDen);
    // fmUnordered lets one thread at a time into `get_frame`, with frame numbers in any order.
    vsapi->createFilter(in, out, name, vs_filter_init, get_frame, free_instance, fmUnordered,
                        nfMakeLinear, instance, core);
    if (!vsapi->getError(out))
        return true;
    // A failed createFilter never calls the free callback: the instance is still ours.
    free_instance(instance, core, vsapi);
    return false;
}

// An explicit 0 is returned as 0; the default stands in only when the get fails. Passing `error`
// matters, as a failed get without it is fatal.
int64_t vs_get_int_arg(const VSMap *in, const VSAPI *vsapi, const char *key, int64_t default_value)
{
    int error = 0;
    int64_t value = vsapi->propGetInt(in, key, 0, &error);
    return error ? default_value : value;
}

// The text belongs to the map, so copy whatever must outlast it.
const char *vs_get_data_arg(const VSMap *in, const VSAPI *vsapi, const char *key)
{
    int error = 0;
    const char *value = vsapi->propGetData(in, key, 0, &error);
    return error ? nullptr : value;
}

uint32_t vs_reader_frame_number(int n, int num_frames)
{
    // The host counts from 0, the reader from 1. With 100 frames, n = 0 gives 1, n = 99 gives 100
    // and n = 150 is held at 100. Adding in 64 bits keeps the largest int from overflowing.
    int64_t last = num_frames > 1 ? num_frames : 1;
    return static_cast<uint32_t>(vs_clamp(static_cast<int64_t>(n) + 1, 1, last));
}

int64_t vs_clamp(int64_t value, int64_t low, int64_t high)
{
    return value < low ? low : value > high ? high : value;
}

void vs_copy_decoder_names(char *buffer, size_t size, const char *text)
{
    // Zeroing first and copying at most size - 1 bytes leaves a terminating NUL even when the text
    // is cut. `size` must be at least 1; null text gives an empty string.
    memset(buffer, 0, size);
    if (text)
        strncpy(buffer, text, size - 1);
}
