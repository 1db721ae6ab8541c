// "TQLibavSource": any file libavformat opens, through the libavformat reader and its index.
#include "hosts/vapoursynth/vs_source.h"
#include "hosts/vapoursynth/vs_video_output.h"
#include "reader/index_load.h"
#include "reader/lavf_audio.h"
#include "reader/lavf_frame_request.h"
#include "reader/lavf_records.h"
#include "reader/lavf_video.h"
#include "reader/timestamps.h"
#include "reader/utils.h"

#include <cstdint>
#include <cstdlib>

namespace {

// State of one filter instance, allocated zeroed so that release_lavf_source can take it at any
// stage of construction.
struct vs_lavf_source_t {
    VSVideoInfo vi; // first: the instance is also the video information
    lavf_source_t lsrc;
    lavf_stream_reader_t *video_reader;
    video_output_t *vo;
    lavf_stream_reader_t *audio_reader; // only while the index is built
    audio_output_t *audio_output;       // likewise
    // At most 511 characters of the "decoder" argument, zero-filled to the end; split_list works
    // from this buffer.
    char preferred_decoder_names[512];
};

// The audio side serves index construction only.
void release_audio_side(vs_lavf_source_t *src)
{
    // Both pointers are cleared because release_lavf_source calls this again after creation has
    // already released the pair.
    lavf_free_audio_reader(src->audio_reader);
    src->audio_reader = nullptr;
    free_audio_output(src->audio_output);
    src->audio_output = nullptr;
}

// Takes a complete instance or one that a failed step of vs_create_lavf_source left partly built.
// Nothing may be read from src afterwards, so creation takes what it needs for an error message
// first.
void release_lavf_source(vs_lavf_source_t *src)
{
    if (!src)
        return;
    if (src->video_reader) {
        // The list made by split_list is freed here, while the reader record that points to it
        // still exists.
        free(src->video_reader->preferred_decoders);
        src->video_reader->preferred_decoders = nullptr;
    }
    // The decoder goes before the output state: its frame threads may still reach that state
    // through the direct-rendering callback until it is closed.
    lavf_free_video_reader(src->video_reader);
    free_video_output(src->vo);
    release_audio_side(src);
    free(src->lsrc.path);
    free(src);
}

void VS_CC vs_free_lavf_source(void *instance_data, VSCore *, const VSAPI *)
{
    release_lavf_source(static_cast<vs_lavf_source_t *>(instance_data));
}

// The aspect ratio the container gives the active stream; 0/1 when it gives none.
AVRational stream_sample_aspect_ratio(const lavf_stream_reader_t *vr)
{
    const AVFormatContext *fmt = vr->format_ctx;
    // A negative index or one past nb_streams gives 0/1, which vs_set_frame_props does not count
    // as a ratio, so the picture's own value stands.
    if (!fmt || vr->stream_index < 0 || static_cast<unsigned>(vr->stream_index) >= fmt->nb_streams)
        return AVRational{0, 1};
    return fmt->streams[vr->stream_index]->sample_aspect_ratio;
}

// The sink's target lives on the stack of one call: it is detached when the call returns.
void detach_log_sink(lavf_stream_reader_t *vr)
{
    vr->log_sink.priv = nullptr;
}

// Serves a request in one step: the source has no input clips to wait for, so the work is done on
// arInitial and other activations return null. The reader leaves its picture in vr->frame,
// vs_make_frame turns that into a host frame, and the properties are written last.
const VSFrameRef *VS_CC vs_lavf_get_frame(int n, int activation_reason, void **instance_data,
                                          void **, VSFrameContext *frame_ctx, VSCore *core,
                                          const VSAPI *vsapi)
{
    if (activation_reason != arInitial)
        return nullptr;
    vs_lavf_source_t *src = static_cast<vs_lavf_source_t *>(*instance_data);
    // With 100 frames, n = 0 asks the reader for frame 1 and n = 99 for frame 100.
    const uint32_t frame_number = vs_reader_frame_number(n, src->vi.numFrames);
    lavf_stream_reader_t *vr = src->video_reader;
    if (!vr || vr->error) {
        vsapi->setFilterError("velmo: failed to output a video frame.", frame_ctx);
        return nullptr;
    }
    // With `out` null and frame_ctx set, a Fatal line from the reader becomes the error of this
    // request.
    vs_log_target_t target = {nullptr, frame_ctx, vsapi};
    vr->log_sink = vs_make_log_sink(&target);
    // Must come before the read: decoding can call vs_get_buffer, which allocates through the core
    // and API pointers stored here.
    vs_set_call_context(src->vo, frame_ctx, core, vsapi);
    VSFrameRef *frame = nullptr;
    if (lavf_read_video_frame(vr, src->vo, frame_number) >= 0)
        frame = vs_make_frame(src->vo, vr->frame);
    // Done before the failure test, so that both ways out leave no pointer into this stack frame.
    detach_log_sink(vr);
    if (!frame) {
        vsapi->setFilterError("velmo: failed to output a video frame.", frame_ctx);
        return nullptr;
    }
    // A frame lasts the inverse of the clip's rate: at 24000/1001 frames per second the duration
    // is 1001/24000 seconds.
    vs_set_frame_props(vr->frame, stream_sample_aspect_ratio(vr), src->vi.fpsDen, src->vi.fpsNum,
                       frame, vsapi);
    return frame;
}

} // namespace

// Builds the instance in an order that later steps depend on: arguments, index, decoder, length
// and rate, output set-up, first frame, registration. Each failure before the registration
// releases src and leaves an error on `out`.
void VS_CC vs_create_lavf_source(const VSMap *in, VSMap *out, void *, VSCore *core,
                                 const VSAPI *vsapi)
{
    // This level is global to the process, so it silences libav's own log for its other users too;
    // reader messages take the log sink instead.
    av_log_set_level(AV_LOG_QUIET);
    const char *path = vs_get_data_arg(in, vsapi, "source");

    vs_lavf_source_t *src = static_cast<vs_lavf_source_t *>(malloc_zeroed(sizeof(vs_lavf_source_t)));
    if (src) {
        src->video_reader =
            static_cast<lavf_stream_reader_t *>(malloc_zeroed(sizeof(lavf_stream_reader_t)));
        if (src->video_reader)
            src->video_reader->frame = av_frame_alloc();
        src->vo = static_cast<video_output_t *>(malloc_zeroed(sizeof(video_output_t)));
        src->audio_reader = lavf_alloc_audio_reader();
        src->audio_output = static_cast<audio_output_t *>(malloc_zeroed(sizeof(audio_output_t)));
    }
    // One test covers the whole group of allocations, and release_lavf_source frees whichever of
    // them succeeded.
    if (!src || !src->video_reader || !src->video_reader->frame || !src->vo || !src->audio_reader ||
        !src->audio_output) {
        release_lavf_source(src);
        vsapi->setError(out, "velmo: failed to allocate the TQ-Libav handler.");
        return;
    }
    lavf_stream_reader_t *vr = src->video_reader;
    video_output_t *vo = src->vo;
    vs_video_output_t *host =
        static_cast<vs_video_output_t *>(malloc_zeroed(sizeof(vs_video_output_t)));
    if (!host) {
        release_lavf_source(src);
        vsapi->setError(out, "velmo: failed to allocate the VapourSynth video output handler.");
        return;
    }
    // From here the host record is released through vo, so later failure paths do not free it
    // themselves.
    vo->host_output = host;
    vo->free_host_output = vs_free_video_output;

    vs_log_target_t target = {out, nullptr, vsapi};
    const log_sink_t sink = vs_make_log_sink(&target);
    const int64_t stream_index = vs_get_int_arg(in, vsapi, "stream_index", -1);
    const int64_t cache = vs_get_int_arg(in, vsapi, "cache", 1);
    const int64_t threads = vs_get_int_arg(in, vsapi, "threads", 0);
    const int64_t seek_mode = vs_get_int_arg(in, vsapi, "seek_mode", 0);
    const int64_t seek_threshold = vs_get_int_arg(in, vsapi, "seek_threshold", 10);
    const int64_t dr = vs_get_int_arg(in, vsapi, "dr", 0);
    const int64_t fpsnum = vs_get_int_arg(in, vsapi, "fpsnum", 0);
    const int64_t fpsden = vs_get_int_arg(in, vsapi, "fpsden", 1);
    const int64_t variable = vs_get_int_arg(in, vsapi, "variable", 0);
    const char *format = vs_get_data_arg(in, vsapi, "format");
    const int64_t repeat = vs_get_int_arg(in, vsapi, "repeat", 0);
    const int64_t dominance = vs_get_int_arg(in, vsapi, "dominance", 0);
    vs_copy_decoder_names(src->preferred_decoder_names, sizeof src->preferred_decoder_names,
                          vs_get_data_arg(in, vsapi, "decoder"));

    lavf_index_options_t opt = {};
    opt.path = path;
    opt.threads = static_cast<int32_t>(vs_clamp(threads, 0, INT32_MAX));
    opt.av_sync = 0;
    // Only cache = 0 sets this; any other value, negative ones included, leaves it off.
    opt.no_index_file = cache == 0;
    opt.video_forced = stream_index >= 0;
    // stream_index = 2 gives video_forced 1 and video_stream 2; a negative value forces nothing
    // and passes -1.
    opt.video_stream = stream_index >= 0 ? static_cast<int32_t>(vs_clamp(stream_index, 0, INT32_MAX)) : -1;
    opt.audio_forced = 0;
    opt.audio_stream = -1;
    opt.repeat = static_cast<int32_t>(vs_clamp(repeat, INT32_MIN, INT32_MAX));
    opt.dominance = static_cast<int32_t>(vs_clamp(dominance, 0, 2));
    // fpsnum defaults to 0, so a constant rate needs a positive numerator from the caller: 30000
    // and 1001 turn it on, 0 and 1 do not.
    opt.constant_rate = fpsnum > 0 && fpsden > 0;
    // Rates beyond 32 bits are held at the largest, not wrapped into another rate.
    opt.constant_rate_num = static_cast<uint32_t>(vs_clamp(fpsnum, 0, UINT32_MAX));
    opt.constant_rate_den = static_cast<uint32_t>(vs_clamp(fpsden, 0, UINT32_MAX));
    opt.keep_pass_demuxer = 1;
    opt.video_only = 1; // the audio side is released once the index is open

    vr->video.seek_mode = static_cast<int32_t>(vs_clamp(seek_mode, 0, 2));
    // Out-of-range values are moved to the nearest limit: 0 becomes 1 and 5000 becomes 999.
    vr->video.seek_threshold = static_cast<int32_t>(vs_clamp(seek_threshold, 1, 999));
    vr->preferred_decoders = split_list(src->preferred_decoder_names);
    host->variable_info = static_cast<int32_t>(vs_clamp(variable, 0, 1));
    // Asking for a format rules direct rendering out here; vs_setup_video_output can still clear
    // the flag for other reasons.
    host->direct_rendering = dr > 0 && !format;
    // Variable mode ignores the format argument. Preset 0 leaves the choice to
    // vs_choose_conversion, which goes by the decoded format.
    host->output_preset = host->variable_info ? 0 : vs_preset_from_name(format);

    const index_progress_t progress = {nullptr, nullptr, nullptr};
    // Indexing also warns (an index file that cannot be written), which the host's log shows.
    log_sink_t index_sink = sink;
    // Only the copy gets this level; decoding later uses `sink` unchanged.
    index_sink.level = LOG_LEVEL_WARNING;
    // Without a path nothing is opened, and creation ends in the same index error.
    const int indexed = path ? open_or_build_index(&src->lsrc, vr, vo, src->audio_reader,
                                                   src->audio_output, &index_sink, &opt, &progress)
                             : -1;
    // Comes before the failure test because neither outcome needs the audio side any more.
    release_audio_side(src);
    if (indexed < 0) {
        release_lavf_source(src);
        vs_set_error(out, vsapi, "velmo: failed to construct index.");
        return;
    }

    vr->log_sink = sink;
    // Worked out now because the message below is chosen after vr has been released.
    const bool has_video = vr->stream_index >= 0 && vr->frame_count > 0;
    if (lavf_open_for_decoding(src->lsrc.path, vr, src->lsrc.threads) < 0) {
        // The reader reports some opening failures; the rest (a source without video, an
        // index naming a stream the file lacks or that is not video) get ours.
        release_lavf_source(src);
        vs_set_error_once(out, vsapi, has_video ? "velmo: failed to get the video track."
                                                : "velmo: no video stream to output.");
        return;
    }
    if (opt.constant_rate && !vo->constant_rate && !constant_rate_mappable(vr)) {
        // Serving the source's own rate instead would pass unnoticed.
        release_lavf_source(src);
        vs_set_error(out, vsapi, "velmo: no timestamps to map to a constant frame rate.");
        return;
    }
    vo->scaler_threads = converter_threads(src->lsrc.threads);
    src->vi.numFrames = static_cast<int>(vs_clamp(vo->frame_count, 0, INT32_MAX));
    if (src->vi.numFrames == 0) {
        // A host refuses a clip without frames (a constant rate can round the length to 0).
        release_lavf_source(src);
        vs_set_error(out, vsapi, "velmo: no video frame to output.");
        return;
    }
    // 25/1 is the starting value and stands unless lavf_frame_rate writes another.
    uint64_t rate_num = 25, rate_den = 1;
    lavf_frame_rate(&src->lsrc, vr, vo, &rate_num, &rate_den);
    src->vi.fpsNum = static_cast<int64_t>(rate_num);
    src->vi.fpsDen = static_cast<int64_t>(rate_den);
    if (install_index_entries(vr) < 0) {
        release_lavf_source(src);
        vs_set_error_once(out, vsapi, "velmo: failed to import AVIndexEntrys for video.");
        return;
    }

    // The context takes the reader's recorded size and format before output set-up, which chooses
    // the conversion from ctx->pix_fmt.
    AVCodecContext *ctx = vr->codec_ctx;
    ctx->width = vr->video.initial_width;
    ctx->height = vr->video.initial_height;
    ctx->pix_fmt = static_cast<enum AVPixelFormat>(vr->video.pix_fmt);
    ctx->colorspace = static_cast<enum AVColorSpace>(vr->video.colorspace);

    // Set-up reads the core and API pointers from the host record. No request is running, so
    // frame_ctx is null.
    vs_set_call_context(vo, nullptr, core, vsapi);
    // Each failing path in there has set its own error on `out`.
    if (vs_setup_video_output(vo, ctx, &src->vi, out, vr->video.max_width, vr->video.max_height) < 0) {
        release_lavf_source(src);
        return;
    }
    // Read after set-up, which hands vs_get_buffer to init_video_output when direct rendering
    // stays on.
    vr->get_buffer = ctx->get_buffer2;
    if (lavf_find_first_frame(vr) < 0) {
        release_lavf_source(src);
        vs_set_error(out, vsapi, "velmo: failed to allocate the first valid video frame.");
        return;
    }
    // One past the last source frame: with 100 frames this is 101, which matches no frame from 1
    // to 100.
    vr->video.last_frame_number = vr->frame_count + 1;
    detach_log_sink(vr);

    // On failure this has already released src through vs_free_lavf_source, so src must not be
    // touched after the call.
    vs_create_source_filter(in, out, "TQLibavSource", vs_lavf_get_frame, vs_free_lavf_source,
                            &src->vi, core, vsapi);
}
