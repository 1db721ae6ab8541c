// The two AviSynth+ audio clips.
#include "hosts/avisynth/avs_audio_output.h"
#include "hosts/avisynth/avs_clips.h"
#include "reader/decode.h"
#include "reader/index_load.h"
#include "reader/lavf_audio.h"

#include <cstring>

namespace {

class VELMORAudioSource : public LibavVELMORSource {
public:
    VELMORAudioSource(const char *, int, bool, uint64_t, int, const char *decoder_names,
                      IScriptEnvironment *env)
    {
        set_preferred_decoder_names(decoder_names);
        // The ISO-media reader opens the track here, and the priming skip is then found
        // through avs_priming.h, once that reader is part of the plugin.
        env->ThrowError("VELMORAudioSource: the ISO-media reader is not available in this "
                        "build; use TQLibavAudioSource.");
    }
    PVideoFrame GetFrame(int, IScriptEnvironment *) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    void GetAudio(void *, int64_t, int64_t, IScriptEnvironment *) override {}
};

// Samples at rate `rate` expressed at rate `output_rate`, rounded up.
uint64_t convert_sample_count(uint64_t samples, int rate, int output_rate)
{
    if (rate == output_rate || samples == 0 || rate <= 0)
        return samples;
    return (static_cast<uint64_t>(output_rate) * samples - 1) / static_cast<uint64_t>(rate) + 1;
}

// Output samples of indexed audio frames 1..count: runs of equal length and rate are
// converted as a whole. A frame rate of 0 or less is the decoder's.
uint64_t count_output_samples(const audio_frame_entry_t *frames, uint32_t count, int decoder_rate,
                              int output_rate)
{
    if (!frames || count == 0)
        return 0;
    uint64_t total = 0, run = 0;
    int32_t run_length = frames[1].length;
    int run_rate = frames[1].sample_rate > 0 ? frames[1].sample_rate : decoder_rate;
    for (uint32_t i = 1; i <= count; i++) {
        const audio_frame_entry_t &f = frames[i];
        // A frame without a rate of its own does not end a run by its rate.
        if (f.length != run_length || (f.sample_rate > 0 && f.sample_rate != run_rate)) {
            total += convert_sample_count(run, run_rate, output_rate);
            run = 0;
            run_length = f.length;
            if (f.sample_rate > 0)
                run_rate = f.sample_rate;
        }
        if (f.length > 0)
            run += static_cast<uint64_t>(f.length);
    }
    const audio_frame_entry_t &last = frames[count];
    return total + convert_sample_count(run, last.sample_rate > 0 ? last.sample_rate : decoder_rate,
                                        output_rate);
}

class TQLibavAudioSource : public TQLibavSource {
public:
    TQLibavAudioSource(lavf_index_options_t *opt, uint64_t layout, int rate,
                       const char *decoder_names, IScriptEnvironment *env);
    PVideoFrame GetFrame(int, IScriptEnvironment *) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    void GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env) override;

private:
    void prepare_lavf_audio_output(uint64_t layout, int rate, IScriptEnvironment *env);
    void fill_silence(uint8_t *buf, int64_t count) const;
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
    if (open_or_build_index(&lsrc, video_reader.get(), vo.get(), ar, audio_output.get(),
                            &ar->log_sink, opt, &progress) < 0)
        env->ThrowError("TQLibavAudioSource: failed to get construct index.");
    video_reader.reset(nullptr);
    vo.reset(nullptr);

    if (ar->stream_index >= 0 && ar->frame_count > 0 && ar->frame_list.audio) {
        if (avformat_open_input(&ar->format_ctx, lsrc.path, nullptr, nullptr) < 0)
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
                ar->codec_ctx = ctx;
                prepare_lavf_audio_output(layout, rate, env);
                return;
            }
        }
    }
    avformat_close_input(&ar->format_ctx);
    env->ThrowError("TQLibavAudioSource: failed to get the audio track.");
}

void TQLibavAudioSource::prepare_lavf_audio_output(uint64_t layout, int rate,
                                                   IScriptEnvironment *env)
{
    lavf_stream_reader_t *ar = audio_reader.get();
    audio_output_t *ao = audio_output.get();
    ar->log_sink.priv = env;
    if (install_index_entries(ar) < 0)
        env->ThrowError("TQLibavAudioSource: failed to import AVIndexEntrys for audio.");
    avs_setup_audio_output(ao, ar->codec_ctx, &vi, env, "TQLibavAudioSource", layout, rate);

    const int decoder_rate = ar->codec_ctx->sample_rate;
    const int output_rate = ao->output_sample_rate;
    uint64_t total =
        count_output_samples(ar->frame_list.audio, ar->frame_count, decoder_rate, output_rate);
    ar->audio.pcm_count = static_cast<int64_t>(total);
    vi.num_audio_samples = static_cast<int64_t>(total);
    if (total == 0)
        env->ThrowError("TQLibavAudioSource: no valid audio frame.");

    int64_t gap = lsrc.av_gap;
    if (gap != 0 && output_rate != decoder_rate && decoder_rate > 0) {
        gap = (static_cast<int64_t>(output_rate) * gap - 1) / decoder_rate + 1;
        lsrc.av_gap = gap;
    }
    vi.num_audio_samples += gap;
    ar->audio.next_pcm_position = ar->audio.pcm_count + 1;
}

void TQLibavAudioSource::fill_silence(uint8_t *buf, int64_t count) const
{
    if (count > 0)
        memset(buf, vi.sample_type == SAMPLE_INT8 ? 0x80 : 0x00,
               static_cast<size_t>(count) * audio_output->output_block_align);
}

void TQLibavAudioSource::GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env)
{
    lavf_stream_reader_t *ar = audio_reader.get();
    if (!ar || count <= 0)
        return;
    ar->log_sink.priv = env;
    const int64_t gap = lsrc.av_gap;
    uint8_t *out = static_cast<uint8_t *>(buf);
    if (start < gap && start + count <= gap) {
        ar->audio.next_pcm_position = ar->audio.pcm_count + 1; // the next request positions anew
        fill_silence(out, count);
        return;
    }
    int64_t written = lavf_read_pcm(ar, audio_output.get(), buf, start - gap, count);
    if (written < 0)
        written = 0;
    // Past the end of the stream, or after a failure: silence rather than stale bytes.
    if (written < count)
        fill_silence(out + written * audio_output->output_block_align, count - written);
}

} // namespace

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
