// "LibavVELMORSource": ISO base media / QuickTime files through the ISO-media reader.
#include "container/core/box/box.h"
#include "container/core/file.h"
#include "container/core/movie/isom.h"
#include "container/core/timeline/timeline.h"
#include "hosts/vapoursynth/vs_source.h"
#include "hosts/vapoursynth/vs_video_output.h"
#include "isoreader/iso_reader.h"
#include "reader/utils.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// The calls into the ISO-media reader and the track timelines.
struct vs_iso_reader_calls_t {
    decltype(&iso_open_source) open_source;
    decltype(&iso_open_video_track) open_video_track;
    decltype(&iso_open_video_decoder) open_video_decoder;
    decltype(&iso_setup_video_timing) setup_video_timing;
    decltype(&iso_find_first_frame) find_first_frame;
    decltype(&iso_read_video_frame) read_video_frame;
    decltype(&iso_free_video_reader) free_video_reader;
    decltype(&isom_find_timeline) find_timeline;
};

const vs_iso_reader_calls_t iso_reader = {
    iso_open_source,     iso_open_video_track,  iso_open_video_decoder, iso_setup_video_timing,
    iso_find_first_frame, iso_read_video_frame, iso_free_video_reader,  isom_find_timeline,
};

struct vs_iso_source_t {
    VSVideoInfo vi; // first: the instance is also the video information
    iso_video_reader_t *reader;
    video_output_t *vo;
    velmor_file_param_t file_params;
    AVFormatContext *format_ctx;
    char preferred_decoder_names[512];
};

void free_reader(iso_video_reader_t *reader)
{
    if (iso_reader.free_video_reader) {
        iso_reader.free_video_reader(reader);
        return;
    }
    // Without the reader nothing but the record and its frame was ever made.
    if (reader) {
        av_frame_free(&reader->frame);
        free(reader);
    }
}

// The release sequence of the filter, for a complete or a partly built instance. The decoder
// goes before the output state its direct-rendering callback reaches; the input file is
// closed before the ROOT is removed.
void release_iso_source(vs_iso_source_t *src)
{
    if (!src)
        return;
    velmor_root_t *root = nullptr;
    if (src->reader) {
        free(src->reader->config.preferred_decoders);
        src->reader->config.preferred_decoders = nullptr;
        root = src->reader->root;
        free_reader(src->reader);
    }
    free_video_output(src->vo);
    avformat_close_input(&src->format_ctx);
    velmor_close_input_file(&src->file_params);
    isom_box_remove(root);
    free(src);
}

void VS_CC vs_free_iso_source(void *instance_data, VSCore *, const VSAPI *)
{
    release_iso_source(static_cast<vs_iso_source_t *>(instance_data));
}

// Duration of presentation frame `frame_number` in seconds, as numerator and denominator:
// the distance to the next frame's composition time, else the sample's own duration, else one
// frame of the clip's rate.
void frame_duration(const vs_iso_source_t *src, uint32_t frame_number, int64_t *num, int64_t *den)
{
    const iso_video_reader_t *reader = src->reader;
    *num = src->vi.fpsDen;
    *den = src->vi.fpsNum;
    // Under the constant rate every output frame lasts one frame of that rate; the frame
    // number counts output frames, not the source's.
    if (src->vo->constant_rate)
        return;
    isom_timeline_t *timeline =
        iso_reader.find_timeline ? iso_reader.find_timeline(reader->root, reader->track_id) : nullptr;
    if (!timeline || !reader->media_timescale)
        return;
    auto sample_of = [reader](uint32_t n) -> uint32_t {
        if (!reader->order_converter)
            return n;
        return n <= reader->sample_count ? reader->order_converter[n] : 0;
    };
    const uint32_t s = sample_of(frame_number);
    if (frame_number < static_cast<uint32_t>(src->vi.numFrames) && s != 0) {
        const uint32_t t = sample_of(frame_number + 1);
        uint64_t s_cts = 0, t_cts = 0;
        if (s <= timeline->sample_count && t != 0 && t <= timeline->sample_count &&
            timeline->get_cts(timeline, s, &s_cts) == 0 &&
            timeline->get_cts(timeline, t, &t_cts) == 0) {
            if (t_cts > s_cts && t_cts - s_cts <= 2147483647) {
                *num = static_cast<int64_t>(t_cts - s_cts);
                *den = reader->media_timescale;
            }
            return;
        }
    }
    uint32_t duration = 0;
    if (s != 0 && s <= timeline->sample_count &&
        timeline->get_sample_duration(timeline, s, &duration) == 0 && duration > 0 &&
        duration <= 2147483647) {
        *num = duration;
        *den = reader->media_timescale;
    }
}

// The pixel aspect ('pasp') of the sample description the decoder is open for; 0/1 without one.
AVRational description_sample_aspect_ratio(const iso_video_reader_t *reader)
{
    const iso_decoder_config_t &config = reader->config;
    const isom_summary_t *summary =
        config.entries && config.active_index >= 1 && config.active_index <= config.entry_count
            ? config.entries[config.active_index - 1].summary
            : nullptr;
    if (!summary || summary->summary_type != VELMOR_SUMMARY_TYPE_VIDEO)
        return AVRational{0, 1};
    const auto *video = static_cast<const isom_video_summary_t *>(summary);
    AVRational sar = {0, 1};
    if (video->aspect_h && video->aspect_v)
        av_reduce(&sar.num, &sar.den, video->aspect_h, video->aspect_v, INT_MAX);
    return sar;
}

const VSFrameRef *VS_CC vs_iso_get_frame(int n, int activation_reason, void **instance_data,
                                         void **, VSFrameContext *frame_ctx, VSCore *core,
                                         const VSAPI *vsapi)
{
    if (activation_reason != arInitial)
        return nullptr;
    vs_iso_source_t *src = static_cast<vs_iso_source_t *>(*instance_data);
    const uint32_t frame_number = vs_reader_frame_number(n, src->vi.numFrames);
    iso_video_reader_t *reader = src->reader;
    if (!reader || reader->config.error || !iso_reader.read_video_frame) {
        vsapi->setFilterError("velmo: failed to output a video frame.", frame_ctx);
        return nullptr;
    }
    vs_log_target_t target = {nullptr, frame_ctx, vsapi};
    reader->config.sink = vs_make_log_sink(&target);
    vs_set_call_context(src->vo, frame_ctx, core, vsapi);
    VSFrameRef *frame = nullptr;
    if (iso_reader.read_video_frame(reader, src->vo, frame_number) >= 0)
        frame = vs_make_frame(src->vo, reader->frame);
    // The sink's target lives on this call's stack.
    reader->config.sink.priv = nullptr;
    if (!frame) {
        vsapi->setFilterError("velmo: failed to output a video frame.", frame_ctx);
        return nullptr;
    }
    int64_t duration_num = 0, duration_den = 0;
    frame_duration(src, frame_number, &duration_num, &duration_den);
    vs_set_frame_props(reader->frame, description_sample_aspect_ratio(reader), duration_num,
                       duration_den, frame, vsapi);
    return frame;
}

} // namespace

void VS_CC vs_create_iso_source(const VSMap *in, VSMap *out, void *, VSCore *core,
                                const VSAPI *vsapi)
{
    av_log_set_level(AV_LOG_QUIET);
    const char *path = vs_get_data_arg(in, vsapi, "source");

    vs_iso_source_t *src = static_cast<vs_iso_source_t *>(malloc_zeroed(sizeof(vs_iso_source_t)));
    iso_video_reader_t *reader =
        src ? static_cast<iso_video_reader_t *>(malloc_zeroed(sizeof(iso_video_reader_t))) : nullptr;
    video_output_t *vo =
        reader ? static_cast<video_output_t *>(malloc_zeroed(sizeof(video_output_t))) : nullptr;
    if (src) {
        src->reader = reader;
        src->vo = vo;
    }
    if (reader)
        reader->frame = av_frame_alloc();
    if (!src || !reader || !vo || !reader->frame) {
        release_iso_source(src);
        vsapi->setError(out, "velmo: failed to allocate the handler.");
        return;
    }
    vs_video_output_t *host =
        static_cast<vs_video_output_t *>(malloc_zeroed(sizeof(vs_video_output_t)));
    if (!host) {
        release_iso_source(src);
        vsapi->setError(out, "velmo: failed to allocate the VapourSynth video output handler.");
        return;
    }
    vo->host_output = host;
    vo->free_host_output = vs_free_video_output;

    vs_log_target_t target = {out, nullptr, vsapi};
    const log_sink_t sink = vs_make_log_sink(&target);

    // The file is opened before any other argument is read.
    if (!iso_reader.open_source) {
        release_iso_source(src);
        vs_set_error(out, vsapi,
                     "velmo: LibavVELMORSource is not available in this build (no ISO-media "
                     "reader); open the file with TQLibavSource.");
        return;
    }
    velmor_movie_params_t movie = {};
    reader->root = iso_reader.open_source(&src->format_ctx, path, &src->file_params, &movie, &sink);
    if (!reader->root || movie.number_of_tracks == 0) {
        // The reader has reported why, or no track was found.
        release_iso_source(src);
        vs_set_error_once(out, vsapi, "velmo: failed to open the source.");
        return;
    }

    const int64_t track = vs_get_int_arg(in, vsapi, "track", 0);
    const int64_t threads = vs_get_int_arg(in, vsapi, "threads", 0);
    const int64_t seek_mode = vs_get_int_arg(in, vsapi, "seek_mode", 0);
    const int64_t seek_threshold = vs_get_int_arg(in, vsapi, "seek_threshold", 10);
    const int64_t dr = vs_get_int_arg(in, vsapi, "dr", 0);
    const int64_t fpsnum = vs_get_int_arg(in, vsapi, "fpsnum", 0);
    const int64_t fpsden = vs_get_int_arg(in, vsapi, "fpsden", 1);
    const int64_t variable = vs_get_int_arg(in, vsapi, "variable", 0);
    const char *format = vs_get_data_arg(in, vsapi, "format");
    vs_copy_decoder_names(src->preferred_decoder_names, sizeof src->preferred_decoder_names,
                          vs_get_data_arg(in, vsapi, "decoder"));

    reader->seek_mode = static_cast<uint32_t>(vs_clamp(seek_mode, 0, 2));
    reader->seek_threshold = static_cast<uint32_t>(vs_clamp(seek_threshold, 1, 999));
    reader->config.preferred_decoders = split_list(src->preferred_decoder_names);

    vo->constant_rate = fpsnum > 0 && fpsden > 0;
    // Rates beyond 32 bits are held at the largest, not wrapped into another rate.
    vo->constant_rate_num = static_cast<uint32_t>(vs_clamp(fpsnum, 0, UINT32_MAX));
    vo->constant_rate_den = static_cast<uint32_t>(vs_clamp(fpsden, 0, UINT32_MAX));
    vo->scaler_threads = converter_threads(static_cast<int>(vs_clamp(threads, 0, INT32_MAX)));

    host->variable_info = static_cast<int32_t>(vs_clamp(variable, 0, 1));
    host->direct_rendering = dr > 0 && !format;
    host->output_preset = host->variable_info ? 0 : vs_preset_from_name(format);

    // A negative track counts as a large one.
    if (track != 0 && static_cast<uint64_t>(track) > movie.number_of_tracks) {
        release_iso_source(src);
        vs_set_error(out, vsapi, "velmo: the number of tracks equals %u.", movie.number_of_tracks);
        return;
    }

    reader->config.sink = sink;
    if (iso_reader.open_video_track(reader, static_cast<uint32_t>(track)) < 0) {
        release_iso_source(src);
        vs_set_error_once(out, vsapi, "velmo: failed to find the video track.");
        return;
    }
    if (iso_reader.open_video_decoder(reader, src->format_ctx,
                                      static_cast<int>(vs_clamp(threads, 0, INT32_MAX))) < 0) {
        release_iso_source(src);
        // The reader's own reason comes first.
        vs_set_error_once(out, vsapi, "velmo: failed to initialize the decoder configuration.");
        return;
    }

    vs_set_call_context(vo, nullptr, core, vsapi);
    AVCodecContext *ctx = reader->config.ctx;
    if (vs_setup_video_output(vo, ctx, &src->vi, out, reader->config.max_width,
                              reader->config.max_height) < 0) {
        release_iso_source(src);
        return;
    }
    reader->config.get_buffer = ctx->get_buffer2;

    uint64_t rate_num = 25, rate_den = 1;
    iso_reader.setup_video_timing(reader, vo, &rate_num, &rate_den);
    if (!vo->constant_rate) {
        reader->config.error = 0;
    } else if (reader->config.error) {
        release_iso_source(src);
        vs_set_error(out, vsapi, "velmo: failed to get the minimum CTS of video stream.");
        return;
    }
    if (iso_reader.find_first_frame(reader) < 0) {
        release_iso_source(src);
        vs_set_error(out, vsapi, "velmo: failed to allocate the first valid video frame.");
        return;
    }
    src->vi.fpsNum = static_cast<int64_t>(rate_num);
    src->vi.fpsDen = static_cast<int64_t>(rate_den);
    src->vi.numFrames = static_cast<int>(vs_clamp(vo->frame_count, 0, INT32_MAX));
    if (src->vi.numFrames == 0) {
        // A host refuses a clip without frames (a constant rate can round the length to 0).
        release_iso_source(src);
        vs_set_error(out, vsapi, "velmo: no video frame to output.");
        return;
    }
    reader->last_output_frame = reader->sample_count + 1;
    reader->config.sink.priv = nullptr; // its target lives on this call's stack

    // Only the file record, its byte stream and the track timelines are needed from here on.
    velmor_root_t *root = reader->root;
    if (VELMOR_IS_EXISTING_BOX(root) && VELMOR_IS_EXISTING_BOX(root->file))
        velmor_list_clear(&root->file->children);

    vs_create_source_filter(in, out, "LibavVELMORSource", vs_iso_get_frame, vs_free_iso_source,
                            &src->vi, core, vsapi);
}
