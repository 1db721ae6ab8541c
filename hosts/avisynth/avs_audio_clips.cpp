// The two AviSynth+ audio clips.
#include "container/core/movie/isom.h"
#include "hosts/avisynth/avs_audio_output.h"
#include "hosts/avisynth/avs_clips.h"
#include "hosts/avisynth/avs_iso_reader.h"
#include "hosts/avisynth/avs_priming.h"
#include "reader/utils.h"
#include "reader/decode.h"
#include "reader/index_load.h"
#include "reader/lavf_audio.h"
#include "reader/media_input.h"

#include <cstring>

namespace {

// Silence for `count` sample frames: 0x80 for 8-bit samples, else 0.
void fill_silence(uint8_t *buf, int64_t count, const VideoInfo &vi, int block_align)
{
    // The guard matters beyond saving work: a negative count would turn into a huge size in the
    // cast. 100 frames at a block align of 4 clear 400 bytes.
    if (count > 0)
        memset(buf, vi.sample_type == SAMPLE_INT8 ? 0x80 : 0x00,
               static_cast<size_t>(count) * block_align);
}

// Deleter for the reader's owned_ptr, so a constructor that throws half-way still gives the reader
// back through the same function table that works on it.
void free_iso_audio_reader(iso_audio_reader_t *reader)
{
    avs_iso_free_reader(reader, avs_iso_reader.free_audio_reader);
}

const uint32_t sound_handler = 0x736F756E; // 'soun'

// Audio clip read through the avs_iso_reader function table. The constructor opens the track, sets
// up the decoder and output format and fixes the clip's length; GetAudio then only reads and pads.
// Members are destroyed in reverse order of declaration, so input goes before audio_output and
// reader, and the base class goes last.
class VELMORAudioSource : public LibavVELMORSource {
public:
    VELMORAudioSource(const char *source, int track, bool skip_priming, uint64_t layout, int rate,
                      const char *decoder_names, IScriptEnvironment *env);
    PVideoFrame GetFrame(int, IScriptEnvironment *) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    void GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env) override;

private:
    void open_iso_audio_track(const char *source, int track, IScriptEnvironment *env);
    void setup_priming_skip(bool skip_priming, IScriptEnvironment *env);

    owned_ptr<iso_audio_reader_t> reader;
    owned_ptr<audio_output_t> audio_output;
    avs_iso_input_t input; // released first: file, then ROOT
};

// The steps depend on each other: the track must be open before its descriptions load, the decoder
// must be open before the output is set up, and the priming needs the output rate. Each failure
// throws, and the members built so far are then released by their owners.
VELMORAudioSource::VELMORAudioSource(const char *source, int track, bool skip_priming,
                                     uint64_t layout, int rate, const char *decoder_names,
                                     IScriptEnvironment *env)
    : reader(free_iso_audio_reader), audio_output(free_audio_output), input(&file_params)
{
    avs_iso_require_reader(AVS_ISO_AUDIO, "VELMORAudioSource", "TQLibavAudioSource", env);
    iso_audio_reader_t *r = alloc_reader_with_frame<iso_audio_reader_t>();
    reader.reset(r);
    // Zeroed memory is part of the contract: setup_priming_skip reads a priming_samples of 0 as
    // "no priming found yet".
    audio_output.reset(static_cast<audio_output_t *>(malloc_zeroed(sizeof(audio_output_t))));
    if (!reader || !audio_output)
        env->ThrowError("VELMORAudioSource: failed to allocate the reader states.");
    // The split call takes no argument and works on the names set just before it, so these two
    // lines must stay in this order.
    set_preferred_decoder_names(decoder_names);
    r->config.preferred_decoders = split_preferred_decoder_names();

    open_iso_audio_track(source, track, env);
    if (avs_iso_reader.load_descriptions(r->root, r->track_id, &r->config) < 0)
        env->ThrowError("VELMORAudioSource: failed to initialize the decoder configuration.");
    const AVStream *stream = avs_iso_reader.find_track_stream(format_ctx.get(), r->root,
                                                              r->track_id, AVMEDIA_TYPE_AUDIO);
    if (!stream) {
        log_message(&r->config.sink, LOG_LEVEL_FATAL, "%s", "Failed to find stream by libavformat.\n");
        env->ThrowError("VELMORAudioSource: failed to find the audio stream.");
    }
    if (avs_iso_reader.find_and_open_decoder(&r->config, stream->codecpar, 0, 0) < 0) {
        log_message(&r->config.sink, LOG_LEVEL_FATAL, "%s",
                    "Failed to find and open the audio decoder.\n");
        env->ThrowError("VELMORAudioSource: failed to open the audio decoder.");
    }
    if (avs_iso_reader.init_config(r->root, r->track_id, &r->config) < 0)
        env->ThrowError("VELMORAudioSource: failed to initialize the decoder configuration.");

    // The richest format over all sample descriptions.
    audio_output_t *ao = audio_output.get();
    // These four values are only a proposal. avs_setup_audio_output replaces the layout and rate
    // if the caller asked for others, and narrows the format to one the host takes.
    ao->output_channel_layout = r->config.channel_layout;
    ao->output_sample_format = r->config.sample_format;
    ao->output_sample_rate = r->config.sample_rate;
    ao->output_bits_per_sample = r->config.bits_per_sample;
    avs_setup_audio_output(ao, r->config.ctx, &vi, env, "VELMORAudioSource", layout, rate);
    setup_priming_skip(skip_priming, env);
    // One past the count is a position where no request inside the stream starts, so the first
    // read cannot pass for the continuation of an earlier one.
    r->next_position = r->pcm_count + 1;
    // This must stay behind setup_priming_skip, which still searches the root for the delay tag
    // and the edit list.
    avs_iso_clear_box_tree(r->root);
}

// Fills in the root, track number and timing that the rest of the constructor relies on. The log
// sink is set first because opening the source and selecting the track already report through it.
void VELMORAudioSource::open_iso_audio_track(const char *source, int track, IScriptEnvironment *env)
{
    iso_audio_reader_t *r = reader.get();
    r->config.sink = avs_log_sink("VELMORAudioSource", env);
    r->root = avs_iso_open_source(&format_ctx, source, &input, &r->config.sink, track,
                                  "VELMORAudioSource", env);
    r->track_id = avs_iso_reader.select_track(r->root, sound_handler, static_cast<uint32_t>(track),
                                              &r->config.sink);
    if (!r->track_id)
        env->ThrowError("VELMORAudioSource: failed to find the audio track.");
    // A missing timeline is not an error here: frame count and duration become 0, and the
    // composition time below is left alone.
    isom_timeline_t *timeline = avs_iso_reader.find_timeline(r->root, r->track_id);
    r->frame_count = timeline ? timeline->sample_count : 0;
    r->media_duration = timeline ? timeline->media_duration : 0;
    velmor_media_params_t media = {};
    if (velmor_get_media_params(r->root, r->track_id, &media) == 0)
        r->media_timescale = media.timescale;
    // Samples are numbered from 1, so this asks for the composition time of the first one. The
    // count and the function pointer are tested before the call, as either may be absent.
    uint64_t cts = 0;
    if (timeline && timeline->sample_count >= 1 && timeline->get_cts &&
        timeline->get_cts(timeline, 1, &cts) == 0)
        r->first_composition_time = cts;
}

// Finds how much decoder priming to drop, trying three sources in turn: the iTunSMPB delay, the
// edit list with the timeline's shift, then the decoder's own delay. A later source is used only
// while priming_samples is still 0. The result is kept in two units: skip in media time for
// counting, priming_samples at the output rate for reading. With skipping off, both stay 0.
void VELMORAudioSource::setup_priming_skip(bool skip_priming, IScriptEnvironment *env)
{
    iso_audio_reader_t *r = reader.get();
    audio_output_t *ao = audio_output.get();
    uint64_t skip = 0; // media-time units
    // A track without a timescale has no time to skip by.
    if (skip_priming && r->media_timescale > 0) {
        const int64_t timescale = r->media_timescale;
        // A delay in decoded samples: at another output rate both the skip in media time and
        // the priming at the output rate are converted from the decoded rate.
        const int decoded_rate =
            r->config.sample_rate > 0 ? r->config.sample_rate : ao->output_sample_rate;
        uint32_t delay = 0;
        if (find_itunsmpb_delay(r->root, &delay)) {
            r->implicit_preroll = 1;
            // With a delay of 2048, a timescale of 24000 and a decoded rate of 48000, skip is
            // 1024. For the next line, a delay of 2112 decoded at 44100 and played at 48000 gives
            // 2299 priming samples, rounded to nearest.
            skip = av_rescale(delay, timescale, decoded_rate);
            ao->priming_samples = av_rescale(delay, ao->output_sample_rate, decoded_rate);
        }
        // A tag with a delay of 0 ends up here too, just like a file without the tag.
        if (ao->priming_samples == 0) {
            isom_timeline_t *timeline = avs_iso_reader.find_timeline(r->root, r->track_id);
            if (!timeline)
                env->ThrowError("VELMORAudioSource: failed to get the timeline shift.");
            int64_t first = get_first_media_time(r->root, r->track_id, &timeline->edit_list);
            // This sum is already in media time, so it converts from the timescale rather than the
            // decoded rate: 1024 units at 48000 become 941 samples at 44100.
            skip = static_cast<uint64_t>(first) + timeline->ctd_shift;
            ao->priming_samples = av_rescale(skip, ao->output_sample_rate, timescale);
        }
        // Neither names one: the decoder's own delay (Opus's pre-skip), which the reader's
        // decoder keeps, as it keeps every sample.
        const AVCodecContext *ctx = r->config.ctx;
        if (ao->priming_samples == 0 && ctx && ctx->delay > 0) {
            skip = av_rescale(ctx->delay, timescale, decoded_rate);
            ao->priming_samples = av_rescale(ctx->delay, ao->output_sample_rate, decoded_rate);
        }
    }
    // The count is taken at the output rate, the unit in which the host addresses samples, so it
    // must follow the output set-up.
    vi.num_audio_samples = static_cast<int64_t>(
        avs_iso_reader.count_pcm_samples(r, ao->output_sample_rate, skip));
    if (vi.num_audio_samples == 0)
        env->ThrowError("VELMORAudioSource: no valid audio frame.");
}

// Fills the whole buffer whatever the reader delivers. If 600 of 1000 frames arrive at a block
// align of 4, silence starts at byte 2400 and covers the last 400 frames.
void VELMORAudioSource::GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env)
{
    iso_audio_reader_t *r = reader.get();
    if (!r || count <= 0)
        return;
    // Messages go to the environment of the current call, not to the one seen by the constructor.
    r->config.sink.priv = env;
    int64_t written = avs_iso_reader.read_pcm(r, audio_output.get(), buf, start, count);
    // A negative result is an error code; used as a count, it would put the silence before the
    // start of the buffer.
    if (written < 0)
        written = 0;
    if (written < count) // past the end, or after a failure
        fill_silence(static_cast<uint8_t *>(buf) + written * audio_output->output_block_align,
                     count - written, vi, audio_output->output_block_align);
}

// Audio clip read through libavformat and an index. Its positions differ from the stream's by
// lsrc.av_gap, which the constructor converts to output samples and GetAudio subtracts.
class TQLibavAudioSource : public TQLibavSource {
public:
    TQLibavAudioSource(lavf_index_options_t *opt, uint64_t layout, int rate,
                       const char *decoder_names, IScriptEnvironment *env);
    PVideoFrame GetFrame(int, IScriptEnvironment *) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    void GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env) override;

private:
    void prepare_lavf_audio_output(uint64_t layout, int rate, IScriptEnvironment *env);
};

TQLibavAudioSource::TQLibavAudioSource(lavf_index_options_t *opt, uint64_t layout, int rate,
                                       const char *decoder_names, IScriptEnvironment *env)
    : TQLibavSource(env, "TQLibavAudioSource")
{
    lavf_stream_reader_t *ar = audio_reader.get();
    set_preferred_decoder_names(decoder_names);
    ar->preferred_decoders = split_preferred_decoder_names();
    ar->log_sink = avs_log_sink(nullptr, env);

    index_progress_t progress = {};
    // The sink refers to this local object, so it must not be used once the constructor has
    // returned.
    avs_warning_target_t index_target = {env, "TQLibavAudioSource"};
    const log_sink_t index_sink = avs_index_log_sink(&index_target);
    if (open_or_build_index(&lsrc, video_reader.get(), vo.get(), ar, audio_output.get(),
                            &index_sink, opt, &progress) < 0)
        env->ThrowError("TQLibavAudioSource: failed to get construct index.");
    // Both were needed only as arguments to the index step; nothing later in this class uses them.
    video_reader.reset(nullptr);
    vo.reset(nullptr);

    if (ar->stream_index >= 0 && ar->frame_count > 0 && ar->frame_list.audio) {
        if (open_media_input(&ar->format_ctx, lsrc.path) < 0)
            log_message(&ar->log_sink, LOG_LEVEL_FATAL, "Failed to avformat_open_input.");
        if (avformat_find_stream_info(ar->format_ctx, nullptr) < 0)
            log_message(&ar->log_sink, LOG_LEVEL_FATAL, "Failed to avformat_find_stream_info.");
        // The index may name a stream this file does not have (a stale or foreign index).
        if (static_cast<unsigned>(ar->stream_index) < ar->format_ctx->nb_streams) {
            AVStream *stream = ar->format_ctx->streams[ar->stream_index];
            AVCodecContext *ctx = nullptr;
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
                open_decoder_for_stream(&ctx, stream->codecpar, ar->preferred_decoders,
                                        lsrc.threads, 0) >= 0) {
                // Stored before the next call, which reads the decoder's rate and format from it.
                ar->codec_ctx = ctx;
                prepare_lavf_audio_output(layout, rate, env);
                return;
            }
        }
    }
    close_media_input(&ar->format_ctx);
    env->ThrowError("TQLibavAudioSource: failed to get the audio track.");
}

// Index entries and edge frames come first, then the output format, because the sample count
// depends on the output rate.
void TQLibavAudioSource::prepare_lavf_audio_output(uint64_t layout, int rate,
                                                   IScriptEnvironment *env)
{
    lavf_stream_reader_t *ar = audio_reader.get();
    audio_output_t *ao = audio_output.get();
    ar->log_sink.priv = env;
    if (install_index_entries(ar) < 0)
        env->ThrowError("TQLibavAudioSource: failed to import AVIndexEntrys for audio.");
    lavf_learn_edge_audio_frames(ar);
    avs_setup_audio_output(ao, ar->codec_ctx, &vi, env, "TQLibavAudioSource", layout, rate);

    const int decoder_rate = ar->codec_ctx->sample_rate;
    const int output_rate = ao->output_sample_rate;
    uint64_t total = lavf_count_output_samples(ar, output_rate);
    ar->audio.pcm_count = static_cast<int64_t>(total);
    vi.num_audio_samples = static_cast<int64_t>(total);
    // Tested before the gap is added, so that leading silence cannot hide an empty stream.
    if (total == 0)
        env->ThrowError("TQLibavAudioSource: no valid audio frame.");

    int64_t gap = lsrc.av_gap;
    // The gap arrives in decoder samples and is rounded up: 1000 at 44100 becomes 1089 at 48000. A
    // gap of 0 must be left out, since the formula would turn it into 1.
    if (gap != 0 && output_rate != decoder_rate && decoder_rate > 0) {
        gap = (static_cast<int64_t>(output_rate) * gap - 1) / decoder_rate + 1;
        lsrc.av_gap = gap;
    }
    // With 48000 samples, a gap of 480 gives a clip of 48480 and a gap of -480 one of 47520.
    vi.num_audio_samples += gap;
    ar->audio.next_pcm_position = ar->audio.pcm_count + 1;
}

void TQLibavAudioSource::GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env)
{
    lavf_stream_reader_t *ar = audio_reader.get();
    if (!ar || count <= 0)
        return;
    ar->log_sink.priv = env;
    const int64_t gap = lsrc.av_gap;
    uint8_t *out = static_cast<uint8_t *>(buf);
    // Only a request wholly inside the gap is answered here. With a gap of 480, frames 0 to 479
    // are pure silence, while 200 frames from 400 go to the reader with a start of -80.
    if (start < gap && start + count <= gap) {
        ar->audio.next_pcm_position = ar->audio.pcm_count + 1; // the next request positions anew
        fill_silence(out, count, vi, audio_output->output_block_align);
        return;
    }
    int64_t written = lavf_read_pcm(ar, audio_output.get(), buf, start - gap, count);
    if (written < 0)
        written = 0;
    // Past the end of the stream, or after a failure: silence rather than stale bytes.
    if (written < count)
        fill_silence(out + written * audio_output->output_block_align, count - written, vi,
                     audio_output->output_block_align);
}

} // namespace

// The clip classes are local to this file, so this function and the next are the way to create
// them. A failed set-up throws instead of returning null.
IClip *new_iso_audio_clip(const char *source, int track, bool skip_priming, uint64_t layout,
                          int rate, const char *decoder_names, IScriptEnvironment *env)
{
    return new VELMORAudioSource(source, track, skip_priming, layout, rate, decoder_names, env);
}

IClip *new_lavf_audio_clip(lavf_index_options_t *opt, uint64_t layout, int rate,
                           const char *decoder_names, IScriptEnvironment *env)
{
    return new TQLibavAudioSource(opt, layout, rate, decoder_names, env);
}
