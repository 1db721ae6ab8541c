// The AviSynth+ clip classes: the common base with its owned members, the two reader families
// and the helpers the creation functions and the clips share.
#pragma once

#include "container/core/file.h"
#include "hosts/avisynth/avisynth_api.h"
#include "reader/lavf_records.h"
#include "reader/log_sink.h"
#include "reader/output.h"
#include "reader/utils.h"

#include <cstdint>
#include <cstdlib>

// An owned pointer held with its free function. Released when not null, on replacement and on
// destruction; as members they are therefore released in reverse order of declaration, also
// when a constructor is left by ThrowError.
template <typename T> class owned_ptr {
public:
    explicit owned_ptr(void (*release)(T *)) : release_(release) {}
    ~owned_ptr() { reset(nullptr); }
    owned_ptr(const owned_ptr &) = delete;
    owned_ptr &operator=(const owned_ptr &) = delete;

    T *get() const { return ptr_; }
    T *operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset(T *p)
    {
        T *old = ptr_;
        ptr_ = p;
        if (old)
            release_(old);
    }

private:
    void (*release_)(T *);
    T *ptr_ = nullptr;
};

// A zero-filled reader record with its decoded frame; null when either cannot be had.
template <typename R> R *alloc_reader_with_frame()
{
    R *r = static_cast<R *>(malloc_zeroed(sizeof(R)));
    if (r && !(r->frame = av_frame_alloc())) {
        free(r);
        r = nullptr;
    }
    return r;
}

enum { PREFERRED_DECODER_NAMES_SIZE = 512 };

// The show callback of every reader log sink of this host: the sink's `priv` is the
// IScriptEnvironment; raises the line as a script error (does not return).
void throw_log_message(const log_sink_t *sink, int32_t level, const char *line);

// A log sink at level Fatal that raises through `env`.
log_sink_t avs_log_sink(const char *name, IScriptEnvironment *env);

// The private record of a video clip's reader log sink: the environment of the current call,
// which raises Fatal lines as script errors, and the latest line below Fatal, which names the
// reason when a request fails.
struct avs_log_target_t {
    IScriptEnvironment *env;
    char last_line[1024];
};

// A log sink at level Error for `target`: Fatal lines raise, Error lines are kept.
log_sink_t avs_request_log_sink(const char *name, avs_log_target_t *target);

// The indexing pass of a clip also warns (an index file that cannot be written). AviSynth+ has
// no channel for a warning, so it goes where the container library's diagnostics go, to
// standard error, as "<class name>: <line>"; Fatal lines raise as script errors.
struct avs_warning_target_t {
    IScriptEnvironment *env;
    const char *class_name;
};

// A log sink at level Warning for `target`.
log_sink_t avs_index_log_sink(avs_warning_target_t *target);

// Attaches a zero-filled AviSynth+ output record (clip's `vi`, `env`) to `vo`.
struct avs_video_output_t;
avs_video_output_t *attach_avs_output(video_output_t *vo, VideoInfo *vi, IScriptEnvironment *env,
                                      const char *class_name);

// Base of every clip.
class VELMORSource : public IClip {
public:
    int GetVersion() override { return AVISYNTH_INTERFACE_VERSION; }
    int SetCacheHints(int, int) override { return 0; }
    const VideoInfo &GetVideoInfo() override { return vi; }

protected:
    VELMORSource() : vi() {}
    // Keeps at most 511 characters of `names` (null: none).
    void set_preferred_decoder_names(const char *names);
    // split_list of the kept names; malloc'ed array, null when there are none.
    char **split_preferred_decoder_names();

    // A request for frame `n` of a video clip: the frame number within the clip (a request past
    // either end gets the nearest end frame) and the sink record made ready for `env`.
    int begin_video_request(int n, IScriptEnvironment *env);
    // Raises "<class_name>: failed to output frame <n>", with the reader's reason when it gave
    // one; does not return.
    [[noreturn]] void fail_video_request(int n, IScriptEnvironment *env, const char *class_name);

    VideoInfo vi;
    char preferred_decoder_names[PREFERRED_DECODER_NAMES_SIZE] = {};
    avs_log_target_t log_target = {};
};

// Base of the ISO-media clips.
class LibavVELMORSource : public VELMORSource {
protected:
    LibavVELMORSource() : format_ctx(close_format_context) {}
    static void close_format_context(AVFormatContext *ctx) { avformat_close_input(&ctx); }

    velmor_file_param_t file_params = {};
    owned_ptr<AVFormatContext> format_ctx;
};

// Base of the libavformat clips: both readers and both output states, as indexing needs them.
class TQLibavSource : public VELMORSource {
protected:
    TQLibavSource(IScriptEnvironment *env, const char *class_name);
    ~TQLibavSource() override;

    lavf_source_t lsrc = {};
    owned_ptr<lavf_stream_reader_t> video_reader;
    owned_ptr<video_output_t> vo;
    owned_ptr<lavf_stream_reader_t> audio_reader;
    owned_ptr<audio_output_t> audio_output;
};

// The four clips, created by the functions of avs_entry.cpp. Constructors raise script errors.
IClip *new_iso_video_clip(const char *source, int track, int threads, int seek_mode,
                          int seek_threshold, int direct_rendering, int fps_num, int fps_den,
                          int pixel_format, const char *decoder_names, IScriptEnvironment *env);
IClip *new_iso_audio_clip(const char *source, int track, bool skip_priming, uint64_t layout,
                          int rate, const char *decoder_names, IScriptEnvironment *env);
IClip *new_lavf_video_clip(lavf_index_options_t *opt, int seek_mode, int seek_threshold,
                           int direct_rendering, int pixel_format, const char *decoder_names,
                           IScriptEnvironment *env);
IClip *new_lavf_audio_clip(lavf_index_options_t *opt, uint64_t layout, int rate,
                           const char *decoder_names, IScriptEnvironment *env);
