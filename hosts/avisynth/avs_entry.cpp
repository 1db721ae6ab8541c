// AviSynth+ entry point, the four source functions with their arguments, and the log sink
// callback that turns reader messages into script errors.
#include "hosts/avisynth/avs_clips.h"
#include "hosts/avisynth/avs_video_output.h"

#include <cstdio>
#include <cstring>

// Every host value and frame operation of the plugin goes through this table.
const AVS_Linkage *AVS_linkage = nullptr;

// The sink's `priv` must be the IScriptEnvironment itself, as avs_log_sink sets it. A sink whose
// `priv` is one of the target records needs the matching callback below instead, or the cast would
// read the wrong object.
void throw_log_message(const log_sink_t *sink, int32_t, const char *line)
{
    // The line is an argument, never a format: reader text may hold '%'.
    static_cast<IScriptEnvironment *>(sink->priv)->ThrowError("%s", line);
}

log_sink_t avs_log_sink(const char *name, IScriptEnvironment *env)
{
    log_sink_t sink = {};
    sink.name = name;
    sink.level = LOG_LEVEL_FATAL;
    sink.priv = env;
    sink.show = throw_log_message;
    return sink;
}

// Levels grow with severity, so the first test picks out Fatal. ThrowError leaves the function,
// which means the copy is reached by the milder lines alone, and each of them overwrites the one
// before.
static void keep_or_throw_log_message(const log_sink_t *sink, int32_t level, const char *line)
{
    avs_log_target_t *target = static_cast<avs_log_target_t *>(sink->priv);
    if (level >= LOG_LEVEL_FATAL)
        target->env->ThrowError("%s", line);
    // snprintf cuts a line longer than 1023 characters and still terminates it, so
    // fail_video_request can print the buffer as it stands.
    snprintf(target->last_line, sizeof target->last_line, "%s", line);
}

log_sink_t avs_request_log_sink(const char *name, avs_log_target_t *target)
{
    log_sink_t sink = {};
    sink.name = name;
    sink.level = LOG_LEVEL_ERROR;
    // The sink holds this pointer, not a copy of the record. The video clips pass their own
    // log_target member, so changing its `env` for a new request also redirects a sink that was
    // handed out earlier.
    sink.priv = target;
    sink.show = keep_or_throw_log_message;
    return sink;
}

static void raise_or_warn_log_message(const log_sink_t *sink, int32_t level, const char *line)
{
    const avs_warning_target_t *target = static_cast<const avs_warning_target_t *>(sink->priv);
    if (level >= LOG_LEVEL_FATAL)
        target->env->ThrowError("%s", line);
    // Printed at once and not kept, so a warning from indexing does not turn up later as the
    // reason of a failed frame request.
    fprintf(stderr, "%s: %s\n", target->class_name, line);
}

log_sink_t avs_index_log_sink(avs_warning_target_t *target)
{
    log_sink_t sink = {};
    // The sink carries no name; for the lines it prints, the callback takes the class name from
    // the target.
    sink.name = nullptr;
    sink.level = LOG_LEVEL_WARNING;
    // The target must live as long as the sink is in use. The video clip passes a local of its
    // constructor, so that sink has to be finished with when the constructor ends.
    sink.priv = target;
    sink.show = raise_or_warn_log_message;
    return sink;
}

namespace {

// "source" has no default; a script that leaves it out gets an error, not a null path.
const char *source_argument(const AVSValue &arg, const char *function, IScriptEnvironment *env)
{
    const char *source = arg.AsString(nullptr);
    if (!source)
        env->ThrowError("%s: no source file given.", function);
    // ThrowError does not come back, so the creation functions can use this path without a null
    // test of their own.
    return source;
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Compared as unsigned: 0 becomes 1, anything above 999 (every negative value too) 999.
int clamp_seek_threshold(int v)
{
    // For example -1 converts to 4294967295 and ends as 999, while 10 stays 10.
    uint32_t u = static_cast<uint32_t>(v);
    return u == 0 ? 1 : u > 999 ? 999 : static_cast<int>(u);
}

// The channel layout mask named by "layout"; 0 (the decoder's) when absent or unknown.
uint64_t channel_layout_from_name(const char *name)
{
    if (!name)
        return 0;
    AVChannelLayout layout = {};
    uint64_t mask = 0;
    // A name that FFmpeg cannot parse leaves the mask at 0, which the audio set-up takes as no
    // layout asked for.
    if (av_channel_layout_from_string(&layout, name) >= 0)
        mask = compat_layout_mask(&layout);
    // A custom layout can own an allocated channel map, so the layout is released on both paths.
    av_channel_layout_uninit(&layout);
    return mask;
}

// Arguments by position, as the parameter strings below order them.
AVSValue create_iso_video_clip(AVSValue args, void *, IScriptEnvironment *env)
{
    // This level is global to the process's FFmpeg logging, not to one clip. The reader's own
    // messages still arrive through the log sinks.
    av_log_set_level(AV_LOG_QUIET);
    const char *source = source_argument(args[0], "VELMORVideoSource", env);
    int track = args[1].AsInt(0);
    int threads = args[2].AsInt(0);
    int seek_mode = clamp_int(args[3].AsInt(0), 0, 2);
    int seek_threshold = clamp_seek_threshold(args[4].AsInt(10));
    bool dr = args[5].AsBool(false);
    // The defaults 0 and 1 ask for no constant rate, because the clip wants both numbers above 0.
    // Giving fpsnum=30 alone asks for 30/1.
    int fps_num = args[6].AsInt(0);
    int fps_den = args[7].AsInt(1);
    int pixel_format = avs_pixel_format_from_name(args[8].AsString(nullptr));
    const char *decoders = args[9].AsString(nullptr);
    // Direct rendering is passed on only while no output format was chosen; with a format set,
    // `dr` is dropped without an error. A negative thread count is passed as 0.
    return new_iso_video_clip(source, track, threads < 0 ? 0 : threads, seek_mode, seek_threshold,
                              dr && pixel_format == AV_PIX_FMT_NONE, fps_num, fps_den,
                              pixel_format, decoders, env);
}

AVSValue create_iso_audio_clip(AVSValue args, void *, IScriptEnvironment *env)
{
    av_log_set_level(AV_LOG_QUIET);
    const char *source = source_argument(args[0], "VELMORAudioSource", env);
    int track = args[1].AsInt(0);
    bool skip_priming = args[2].AsBool(true);
    uint64_t layout = channel_layout_from_name(args[3].AsString(nullptr));
    // The default 0, like a negative number, keeps the decoder's rate, since only a positive one
    // replaces the proposal.
    int rate = args[4].AsInt(0);
    const char *decoders = args[5].AsString(nullptr);
    return new_iso_audio_clip(source, track, skip_priming, layout, rate, decoders, env);
}

AVSValue create_lavf_video_clip(AVSValue args, void *, IScriptEnvironment *env)
{
    av_log_set_level(AV_LOG_QUIET);
    const char *source = source_argument(args[0], "TQLibavVideoSource", env);
    int stream_index = args[1].AsInt(-1);
    int threads = args[2].AsInt(0);
    bool cache = args[3].AsBool(true);
    int seek_mode = clamp_int(args[4].AsInt(0), 0, 2);
    int seek_threshold = clamp_seek_threshold(args[5].AsInt(10));
    bool dr = args[6].AsBool(false);
    int fps_num = args[7].AsInt(0);
    int fps_den = args[8].AsInt(1);
    bool repeat = args[9].AsBool(false);
    int dominance = clamp_int(args[10].AsInt(0), 0, 2);
    int pixel_format = avs_pixel_format_from_name(args[11].AsString(nullptr));
    const char *decoders = args[12].AsString(nullptr);

    // A local handed over by pointer, so it is valid only until the call below returns.
    lavf_index_options_t opt = {};
    opt.path = source;
    opt.threads = threads < 0 ? 0 : threads;
    opt.av_sync = 0;
    // The script argument and the option have opposite senses: cache=false sets no_index_file.
    opt.no_index_file = !cache;
    // Stream 0 is a real choice, so the test is for 0 and up; the default -1 and other negative
    // numbers leave the stream unforced.
    opt.video_forced = stream_index >= 0;
    opt.video_stream = stream_index >= 0 ? stream_index : -1;
    opt.audio_forced = 0;
    opt.audio_stream = -1;
    opt.repeat = repeat;
    opt.dominance = dominance;
    // The casts below also run for a negative number, which then wraps to a large unsigned value;
    // constant_rate is 0 in that case.
    opt.constant_rate = fps_num > 0 && fps_den > 0;
    opt.constant_rate_num = static_cast<uint32_t>(fps_num);
    opt.constant_rate_den = static_cast<uint32_t>(fps_den);
    opt.keep_pass_demuxer = 1;
    opt.video_only = 1; // the audio side is released once the index is open
    return new_lavf_video_clip(&opt, seek_mode, seek_threshold,
                               dr && pixel_format == AV_PIX_FMT_NONE, pixel_format, decoders, env);
}

AVSValue create_lavf_audio_clip(AVSValue args, void *, IScriptEnvironment *env)
{
    av_log_set_level(AV_LOG_QUIET);
    const char *source = source_argument(args[0], "TQLibavAudioSource", env);
    int stream_index = args[1].AsInt(-1);
    bool cache = args[2].AsBool(true);
    bool av_sync = args[3].AsBool(false);
    uint64_t layout = channel_layout_from_name(args[4].AsString(nullptr));
    int rate = args[5].AsInt(0);
    const char *decoders = args[6].AsString(nullptr);

    // Fields not named below, such as repeat, the constant rate, keep_pass_demuxer and video_only,
    // stay 0 through this zero-filling.
    lavf_index_options_t opt = {};
    opt.path = source;
    opt.threads = 0;
    opt.av_sync = av_sync;
    opt.no_index_file = !cache;
    opt.video_forced = 0;
    opt.video_stream = -1;
    opt.audio_forced = stream_index >= 0;
    opt.audio_stream = stream_index >= 0 ? stream_index : -1;
    return new_lavf_audio_clip(&opt, layout, rate, decoders, env);
}

struct avs_function_row_t {
    const char *name;
    const char *params;
    ApplyFunc create;
};

// Each parameter is a bracketed name and a type letter: s for string, i for int, b for bool.
// Brackets make it optional. Its position is the args[] index the creation function reads:
// [format]s is the ninth entry of VELMORVideoSource and is read as args[8]. A parameter inserted
// in the middle shifts the indexes after it, so both places must change together.
const avs_function_row_t avs_functions[] = {
    {"VELMORVideoSource",
     "[source]s[track]i[threads]i[seek_mode]i[seek_threshold]i[dr]b[fpsnum]i[fpsden]i[format]s"
     "[decoder]s",
     create_iso_video_clip},
    {"VELMORAudioSource", "[source]s[track]i[skip_priming]b[layout]s[rate]i[decoder]s",
     create_iso_audio_clip},
    {"TQLibavVideoSource",
     "[source]s[stream_index]i[threads]i[cache]b[seek_mode]i[seek_threshold]i[dr]b[fpsnum]i"
     "[fpsden]i[repeat]b[dominance]i[format]s[decoder]s",
     create_lavf_video_clip},
    {"TQLibavAudioSource", "[source]s[stream_index]i[cache]b[av_sync]b[layout]s[rate]i[decoder]s",
     create_lavf_audio_clip},
};

} // namespace

const char *AvisynthPluginInit3(IScriptEnvironment *env, const AVS_Linkage *const vectors)
{
    // Stored before anything is registered, because AVSValue, PVideoFrame and the other host types
    // work through this pointer; the creation functions depend on it from their first args[] read.
    AVS_linkage = vectors;
    for (const avs_function_row_t &f : avs_functions)
        env->AddFunction(f.name, f.params, f.create, nullptr);
    return "VELMORSource";
}
