// The clip bases and the two AviSynth+ video clips.
#include "hosts/avisynth/avs_clips.h"
#include "hosts/avisynth/avs_iso_reader.h"
#include "hosts/avisynth/avs_video_output.h"
#include "reader/index_load.h"
#include "reader/lavf_audio.h"
#include "reader/lavf_frame_request.h"
#include "reader/lavf_video.h"
#include "reader/timestamps.h"
#include "reader/utils.h"

#include <climits>
#include <cstdlib>
#include <cstring>

void VELMORSource::set_preferred_decoder_names(const char *names)
{
    // Clearing the whole array and copying at most 511 bytes keeps the last byte zero, since
    // strncpy adds no terminator to a text it cuts. A longer list may therefore end in the middle
    // of a name.
    memset(preferred_decoder_names, 0, sizeof preferred_decoder_names);
    if (names)
        strncpy(preferred_decoder_names, names, sizeof preferred_decoder_names - 1);
}

// The caller owns the array. The clips hang it on their reader and free it themselves:
// avs_iso_free_reader for the ISO-media clip, ~TQLibavSource for the libavformat one.
char **VELMORSource::split_preferred_decoder_names()
{
    return preferred_decoder_names[0] ? split_list(preferred_decoder_names) : nullptr;
}

// The owned pointers get their release functions before the body allocates anything. When the
// error below is raised, ~TQLibavSource does not run, but the members do release whatever was
// allocated.
TQLibavSource::TQLibavSource(IScriptEnvironment *env, const char *class_name)
    : video_reader(lavf_free_video_reader), vo(free_video_output),
      audio_reader(lavf_free_audio_reader), audio_output(free_audio_output)
{
    video_reader.reset(alloc_reader_with_frame<lavf_stream_reader_t>());
    vo.reset(static_cast<video_output_t *>(malloc_zeroed(sizeof(video_output_t))));
    audio_reader.reset(lavf_alloc_audio_reader());
    audio_output.reset(static_cast<audio_output_t *>(malloc_zeroed(sizeof(audio_output_t))));
    if (!video_reader || !vo || !audio_reader || !audio_output)
        env->ThrowError("%s: failed to allocate the reader states.", class_name);
}

avs_video_output_t *attach_avs_output(video_output_t *vo, VideoInfo *vi, IScriptEnvironment *env,
                                      const char *class_name)
{
    avs_video_output_t *avs =
        static_cast<avs_video_output_t *>(malloc_zeroed(sizeof(avs_video_output_t)));
    if (!avs)
        env->ThrowError("%s: failed to allocate the AviSynth video output handler.", class_name);
    avs->env = env;
    // Points at the clip's own `vi`, a member of the common base, which is destroyed after the
    // output state that holds this record.
    avs->vi = vi;
    vo->host_output = avs;
    vo->free_host_output = avs_free_video_output;
    return avs;
}

// Frame threads may still be setting up a picture through the direct-rendering callback, which
// reaches the output state; the output state goes before the decoder, so they finish first.
static void park_decoder_threads(AVCodecContext *ctx)
{
    // Null when construction stopped before a decoder was opened.
    if (ctx)
        avcodec_flush_buffers(ctx);
}

// This also runs when the constructor of a derived clip raises, as this base is complete by then.
// The body comes before the members are released, so the readers can still be reached; afterwards
// `vo` goes before `video_reader`.
TQLibavSource::~TQLibavSource()
{
    if (video_reader)
        park_decoder_threads(video_reader->codec_ctx);
    // The decoder lists are the host's; the readers only point at them.
    if (video_reader)
        free(video_reader->preferred_decoders);
    if (audio_reader)
        free(audio_reader->preferred_decoders);
    free(lsrc.path);
}

int VELMORSource::begin_video_request(int n, IScriptEnvironment *env)
{
    // The host may pass another environment with each call, so errors have to go through the
    // present one. Clearing the line keeps the reason of an earlier failure out of this request.
    log_target.env = env;
    log_target.last_line[0] = '\0';
    // In a clip of 100 frames -5 gives 0 and 250 gives 99. host_frame_count refuses an empty clip,
    // so num_frames - 1 is not negative.
    return n < 0 ? 0 : n >= vi.num_frames ? vi.num_frames - 1 : n;
}

void VELMORSource::fail_video_request(int n, IScriptEnvironment *env, const char *class_name)
{
    const char *reason = log_target.last_line;
    // With a kept line the message ends "frame 12: <reason>"; without one it ends "frame 12." and
    // the last %s prints nothing. The number is the one after clamping, because GetFrame
    // overwrites `n` first.
    env->ThrowError("%s: failed to output frame %d%s%s", class_name, n, reason[0] ? ": " : ".",
                    reason);
    __builtin_unreachable(); // ThrowError raises; GCC does not see it through the vtable
}

namespace {

// The reader's picture as a host frame. A picture that cannot be made a frame raises
// "<name>: ...".
PVideoFrame answer_request(video_output_t *vo, AVFrame *picture, IScriptEnvironment *env,
                           const char *class_name)
{
    PVideoFrame frame;
    if (avs_make_frame(vo, picture, frame, env) < 0)
        env->ThrowError("%s: failed to make a frame.", class_name);
    return frame;
}

// The clip's frame count as the host's int: a longer clip is held at the largest count; one that
// maps to no frame (a constant rate can round the length to 0) is refused.
int host_frame_count(uint32_t frame_count, IScriptEnvironment *env, const char *class_name)
{
    // begin_video_request depends on this refusal: with no frames its upper bound would be -1.
    if (frame_count == 0)
        env->ThrowError("%s: no video frame to output.", class_name);
    // Without the limit, a count above 2147483647 would not fit the int and could come out
    // negative.
    return frame_count > INT_MAX ? INT_MAX : static_cast<int>(frame_count);
}

// owned_ptr calls its release function with the record alone, so this adapter supplies the second
// argument, the reader's own free from the call table.
void free_iso_video_reader(iso_video_reader_t *reader)
{
    avs_iso_free_reader(reader, avs_iso_reader.free_video_reader);
}

// The order of the members is the order of release reversed: `input` first, then `vo`, then
// `reader`, and last the base's format_ctx. The output state thus goes while the decoder still
// exists, so moving a member changes what its release can still reach.
class VELMORVideoSource : public LibavVELMORSource {
public:
    VELMORVideoSource(const char *source, int track, int threads, int seek_mode,
                      int seek_threshold, int direct_rendering, int fps_num, int fps_den,
                      int pixel_format, const char *decoder_names, IScriptEnvironment *env);
    ~VELMORVideoSource() override
    {
        if (reader)
            park_decoder_threads(reader->config.ctx);
    }
    PVideoFrame GetFrame(int n, IScriptEnvironment *env) override;
    bool GetParity(int) override { return false; }
    void GetAudio(void *, int64_t, int64_t, IScriptEnvironment *) override {}

private:
    owned_ptr<iso_video_reader_t> reader;
    owned_ptr<video_output_t> vo;
    avs_iso_input_t input; // released first: file, then ROOT
};

VELMORVideoSource::VELMORVideoSource(const char *source, int track, int threads, int seek_mode,
                                     int seek_threshold, int direct_rendering, int fps_num,
                                     int fps_den, int pixel_format, const char *decoder_names,
                                     IScriptEnvironment *env)
    : reader(free_iso_video_reader), vo(free_video_output), input(&file_params)
{
    // Comes first because the steps below call through the table without testing its members.
    avs_iso_require_reader(AVS_ISO_VIDEO, "VELMORVideoSource", "TQLibavVideoSource", env);
    iso_video_reader_t *r = alloc_reader_with_frame<iso_video_reader_t>();
    reader.reset(r);
    vo.reset(static_cast<video_output_t *>(malloc_zeroed(sizeof(video_output_t))));
    // Both allocations are already owned here, so when just one of them failed, the error releases
    // the other.
    if (!reader || !vo)
        env->ThrowError("VELMORVideoSource: failed to allocate the reader states.");

    set_preferred_decoder_names(decoder_names);
    // The creation function has held these to 0..2 and 1..999, so the casts to unsigned cannot
    // wrap.
    r->seek_mode = static_cast<uint32_t>(seek_mode);
    r->seek_threshold = static_cast<uint32_t>(seek_threshold);
    r->config.preferred_decoders = split_preferred_decoder_names();
    vo->constant_rate = fps_num > 0 && fps_den > 0;
    vo->constant_rate_num = static_cast<uint32_t>(fps_num);
    vo->constant_rate_den = static_cast<uint32_t>(fps_den);
    vo->scaler_threads = converter_threads(threads);
    // GetFrame casts vo->host_output to this record and writes to it without a null test, so the
    // clip must not be finished without it.
    attach_avs_output(vo.get(), &vi, env, "VELMORVideoSource");
    // Opening the file may already log a Fatal line, which raises through this environment;
    // begin_video_request sets it only once frames are asked for.
    log_target.env = env;
    r->config.sink = avs_request_log_sink("VELMORVideoSource", &log_target);

    // r->root is a borrowed pointer; `input` owns the ROOT, and format_ctx owns the demuxer
    // context that the decoder set-up below takes.
    r->root = avs_iso_open_source(&format_ctx, source, &input, &r->config.sink, track,
                                  "VELMORVideoSource", env);
    if (avs_iso_reader.open_video_track(r, static_cast<uint32_t>(track)) < 0)
        env->ThrowError("VELMORVideoSource: failed to find the video track.");
    if (avs_iso_reader.open_video_decoder(r, format_ctx.get(), threads) < 0)
        env->ThrowError("VELMORVideoSource: failed to initialize the decoder configuration.");

    avs_setup_video_output(vo.get(), r->config.ctx, "VELMORVideoSource", direct_rendering,
                           static_cast<enum AVPixelFormat>(pixel_format), r->config.max_width,
                           r->config.max_height);
    // Read after the output set-up, which is given the context and the direct-rendering choice, so
    // the configuration keeps the callback that is in force from then on.
    r->config.get_buffer = r->config.ctx->get_buffer2;

    // 25/1 stands when the timing call writes no rate.
    uint64_t fps_numerator = 25, fps_denominator = 1;
    avs_iso_reader.setup_video_timing(r, vo.get(), &fps_numerator, &fps_denominator);
    // An error left by the timing set-up matters only for a constant rate. At the source's own
    // rate it has to be cleared, or GetFrame, which tests the same flag, would refuse each
    // request.
    if (!vo->constant_rate)
        r->config.error = 0;
    else if (r->config.error)
        env->ThrowError("VELMORVideoSource: failed to get the minimum CTS of video stream.");
    if (avs_iso_reader.find_first_frame(r) < 0)
        env->ThrowError("VELMORVideoSource: failed to find the first valid video frame.");

    vi.fps_numerator = static_cast<unsigned>(fps_numerator);
    vi.fps_denominator = static_cast<unsigned>(fps_denominator);
    // The length comes from the output state, not from sample_count, because a constant rate can
    // give the clip another number of frames than the track has samples.
    vi.num_frames = host_frame_count(vo->frame_count, env, "VELMORVideoSource");
    // Samples count from 1, so for 200 samples this is 201, a number that matches no real frame.
    r->last_output_frame = r->sample_count + 1;
    avs_iso_clear_box_tree(r->root);
}

PVideoFrame VELMORVideoSource::GetFrame(int n, IScriptEnvironment *env)
{
    // Done before the error test, so that a refusal is raised through the environment of this
    // call.
    n = begin_video_request(n, env);
    iso_video_reader_t *r = reader.get();
    if (!r || r->config.error)
        fail_video_request(n, env, "VELMORVideoSource");
    // The output record has its own environment pointer besides the one in log_target, so both are
    // renewed on each request.
    static_cast<avs_video_output_t *>(vo->host_output)->env = env;
    // The host counts frames from 0 and the reader from 1: host frame 0 is asked for as 1. The
    // clamped `n` is not negative, so the cast keeps its value.
    if (avs_iso_reader.read_video_frame(r, vo.get(), static_cast<uint32_t>(n) + 1) < 0)
        fail_video_request(n, env, "VELMORVideoSource");
    return answer_request(vo.get(), r->frame, env, "VELMORVideoSource");
}

class TQLibavVideoSource : public TQLibavSource {
public:
    TQLibavVideoSource(lavf_index_options_t *opt, int seek_mode, int seek_threshold,
                       int direct_rendering, int pixel_format, const char *decoder_names,
                       IScriptEnvironment *env);
    PVideoFrame GetFrame(int n, IScriptEnvironment *env) override;
    bool GetParity(int n) override;
    void GetAudio(void *, int64_t, int64_t, IScriptEnvironment *) override {}
};

TQLibavVideoSource::TQLibavVideoSource(lavf_index_options_t *opt, int seek_mode,
                                       int seek_threshold, int direct_rendering, int pixel_format,
                                       const char *decoder_names, IScriptEnvironment *env)
    : TQLibavSource(env, "TQLibavVideoSource")
{
    lavf_stream_reader_t *vr = video_reader.get();
    set_preferred_decoder_names(decoder_names);
    vr->video.seek_mode = seek_mode;
    vr->video.seek_threshold = seek_threshold;
    vr->preferred_decoders = split_preferred_decoder_names();
    attach_avs_output(vo.get(), &vi, env, "TQLibavVideoSource");
    log_target.env = env;
    vr->log_sink = avs_request_log_sink(nullptr, &log_target);

    index_progress_t progress = {};
    avs_warning_target_t index_target = {env, "TQLibavVideoSource"};
    // Two sinks are at work: this one takes the warnings of the indexing pass and lives as long as
    // the constructor, while vr->log_sink stays with the reader and keeps the reason for a failed
    // request.
    const log_sink_t index_sink = avs_index_log_sink(&index_target);
    int indexed = open_or_build_index(&lsrc, vr, vo.get(), audio_reader.get(), audio_output.get(),
                                      &index_sink, opt, &progress);
    // The indexing call needs the audio states too, but this clip has no use for them afterwards.
    // They go before the result is tested, so success and failure leave the same state;
    // ~TQLibavSource allows for the null reader.
    audio_reader.reset(nullptr);
    audio_output.reset(nullptr);
    if (indexed < 0)
        env->ThrowError("TQLibavVideoSource: failed to construct index.");

    // Must follow indexing: `lsrc` starts zero-filled and has its path and thread count from
    // there.
    if (lavf_open_for_decoding(lsrc.path, vr, lsrc.threads) < 0)
        env->ThrowError("TQLibavVideoSource: failed to get the video track.");
    // Serving the source's own rate instead would pass unnoticed.
    if (opt->constant_rate && !vo->constant_rate && !constant_rate_mappable(vr))
        env->ThrowError("TQLibavVideoSource: no timestamps to map to a constant frame rate.");
    vo->scaler_threads = converter_threads(lsrc.threads);

    uint64_t fps_num = 25, fps_den = 1;
    lavf_frame_rate(&lsrc, vr, vo.get(), &fps_num, &fps_den);
    vi.fps_numerator = static_cast<unsigned>(fps_num);
    vi.fps_denominator = static_cast<unsigned>(fps_den);
    vi.num_frames = host_frame_count(vo->frame_count, env, "TQLibavVideoSource");

    if (install_index_entries(vr) < 0)
        env->ThrowError("TQLibavVideoSource: failed to import AVIndexEntrys for video.");

    // The output set-up is handed this context, so the stream's starting size, format and colour
    // space are written to it first. The largest size travels separately: for a stream that starts
    // at 640x480 and grows to 1280x720, the context says 640x480 and the last two arguments
    // 1280x720.
    AVCodecContext *ctx = vr->codec_ctx;
    ctx->width = vr->video.initial_width;
    ctx->height = vr->video.initial_height;
    ctx->pix_fmt = static_cast<enum AVPixelFormat>(vr->video.pix_fmt);
    ctx->colorspace = static_cast<enum AVColorSpace>(vr->video.colorspace);
    avs_setup_video_output(vo.get(), ctx, "TQLibavVideoSource", direct_rendering,
                           static_cast<enum AVPixelFormat>(pixel_format), vr->video.max_width,
                           vr->video.max_height);
    // Taken after the output set-up for the same reason as in the ISO-media clip: the reader
    // should hold the callback then in force.
    vr->get_buffer = ctx->get_buffer2;

    if (lavf_find_first_frame(vr) < 0)
        env->ThrowError("TQLibavVideoSource: failed to find the first valid video frame.");
    // One past the last source frame, so it matches no real one. vr->frame_count counts source
    // frames, whereas vo->frame_count is the length of the clip.
    vr->video.last_frame_number = vr->frame_count + 1;
}

PVideoFrame TQLibavVideoSource::GetFrame(int n, IScriptEnvironment *env)
{
    n = begin_video_request(n, env);
    lavf_stream_reader_t *vr = video_reader.get();
    // An error flagged on the reader is lasting as far as this test goes: while it is set,
    // requests fail here without reaching the decoder.
    if (!vr || vr->error)
        fail_video_request(n, env, "TQLibavVideoSource");
    static_cast<avs_video_output_t *>(vo->host_output)->env = env;
    if (lavf_read_video_frame(vr, vo.get(), static_cast<uint32_t>(n) + 1) < 0)
        fail_video_request(n, env, "TQLibavVideoSource");
    return answer_request(vo.get(), vr->frame, env, "TQLibavVideoSource");
}

// Numbers are not clamped as in GetFrame: one before the start or past the lists answers false.
// With repeat control the output frame is first mapped to its source frames through order_list;
// without it the number is used as the source frame directly.
bool TQLibavVideoSource::GetParity(int n)
{
    const lavf_stream_reader_t *vr = video_reader.get();
    if (!vr || n < 0)
        return false;
    // Both lists are read from index 1. As `n` is not negative, the unsigned sum cannot wrap.
    uint32_t m = static_cast<uint32_t>(n) + 1;
    if (vo->repeat_control) {
        if (!vo->order_list || m > vo->order_count)
            return false;
        // Fields of two source frames: the earlier one's field comes first. One whole source
        // frame (also where hidden frames are only left out) has its own field order.
        const order_pair_t &pair = vo->order_list[m];
        // A pair of top 7 and bottom 8 gives true, top 8 and bottom 7 gives false. Top 7 and
        // bottom 7 is one source frame, and the answer comes from the entry of frame 7.
        if (pair.top != pair.bottom)
            return pair.top < pair.bottom;
        m = pair.top;
    }
    // The range is checked here, after the mapping, because `m` may have come from the pair; 0, a
    // number past the source frames or a missing list gives false.
    return m >= 1 && m <= vr->frame_count && vr->frame_list.video &&
           vr->frame_list.video[m].field == 1;
}

} // namespace

// The creation function turns the returned pointer into an AVSValue, and from then on the host's
// reference count decides when the clip is deleted.
IClip *new_iso_video_clip(const char *source, int track, int threads, int seek_mode,
                          int seek_threshold, int direct_rendering, int fps_num, int fps_den,
                          int pixel_format, const char *decoder_names, IScriptEnvironment *env)
{
    return new VELMORVideoSource(source, track, threads, seek_mode, seek_threshold,
                                 direct_rendering, fps_num, fps_den, pixel_format, decoder_names,
                                 env);
}

// There are no frame rate arguments here, unlike the ISO-media clip, because a constant rate
// travels inside `opt`.
IClip *new_lavf_video_clip(lavf_index_options_t *opt, int seek_mode, int seek_threshold,
                           int direct_rendering, int pixel_format, const char *decoder_names,
                           IScriptEnvironment *env)
{
    return new TQLibavVideoSource(opt, seek_mode, seek_threshold, direct_rendering, pixel_format,
                                  decoder_names, env);
}
