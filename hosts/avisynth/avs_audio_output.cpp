// AviSynth+ audio output set-up.
#include "hosts/avisynth/avs_audio_output.h"

namespace {

// Packed and at most 32 bits: what the host can take.
enum AVSampleFormat host_sample_format(enum AVSampleFormat proposed)
{
    // Planar formats map to their packed twin. Everything not listed, such as double, 64-bit
    // integer or planar float, becomes packed float.
    switch (proposed) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: return AV_SAMPLE_FMT_U8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return AV_SAMPLE_FMT_S16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: return AV_SAMPLE_FMT_S32;
    default: return AV_SAMPLE_FMT_FLT;
    }
}

} // namespace

// Settles the output format, derives the buffer layouts on both sides, opens the resampler and
// tells the host. A layout of 0 or a rate of 0 or less means no wish: the proposal in ao stands,
// and failing that the decoder's value.
void avs_setup_audio_output(audio_output_t *ao, AVCodecContext *ctx, VideoInfo *vi,
                            IScriptEnvironment *env, const char *name, uint64_t layout, int rate)
{
    // A decoder may know its channel count but not their arrangement. The resampler needs a
    // layout, so the default for that count is written into the decoder context, stereo for 2.
    if (!compat_codec_channel_layout(ctx) && compat_codec_channels(ctx) > 0) {
        int channels = compat_codec_channels(ctx);
        av_channel_layout_uninit(&ctx->ch_layout);
        av_channel_layout_default(&ctx->ch_layout, channels);
    }
    if (layout)
        ao->output_channel_layout = layout;
    if (rate > 0)
        ao->output_sample_rate = rate;
    // An unknown proposal (no layout) plays in the decoder's.
    if (!ao->output_channel_layout)
        ao->output_channel_layout = compat_codec_channel_layout(ctx);
    if (ao->output_sample_rate <= 0)
        ao->output_sample_rate = ctx->sample_rate;

    const enum AVSampleFormat output = host_sample_format(ao->output_sample_format);
    // 24-bit audio is decoded into 32-bit samples, and an unknown depth is treated alike. Any
    // other depth in this format, such as 20, is output as full 32 bits.
    if (output == AV_SAMPLE_FMT_S32 &&
        (ao->output_bits_per_sample == 0 || ao->output_bits_per_sample == 24)) {
        ao->pack_24bit = 1;
        ao->output_bits_per_sample = 24;
    } else {
        ao->pack_24bit = 0;
        ao->output_bits_per_sample = 8 * av_get_bytes_per_sample(output);
    }
    ao->output_sample_format = output;

    const int input_bytes = av_get_bytes_per_sample(ctx->sample_fmt);
    const int input_channels = compat_codec_channels(ctx);
    // Planar stereo float has 2 planes with a step of 4 bytes; packed 16-bit stereo has 1 plane,
    // also with a step of 4.
    if (av_sample_fmt_is_planar(ctx->sample_fmt)) {
        ao->input_planes = input_channels;
        ao->input_block_align = input_bytes;
    } else {
        ao->input_planes = 1;
        ao->input_block_align = input_bytes * input_channels;
    }
    const int output_channels = compat_layout_channels(ao->output_channel_layout);
    // Uses the packed depth: 24-bit stereo takes 6 bytes a frame, not 8.
    ao->output_block_align = ao->output_bits_per_sample * output_channels / 8;

    ao->resampler = swr_alloc();
    if (!ao->resampler)
        env->ThrowError("%s: failed to swr_alloc.", name);
    if (compat_swr_set_channel_layouts(ao->resampler, compat_codec_channel_layout(ctx),
                                       ao->output_channel_layout) < 0)
        env->ThrowError("%s: failed to open resampler.", name);
    av_opt_set_int(ao->resampler, "in_sample_fmt", ctx->sample_fmt, 0);
    av_opt_set_int(ao->resampler, "in_sample_rate", ctx->sample_rate, 0);
    // The resampler has no 24-bit format and still writes 32-bit samples when pack_24bit is set.
    // All options must be set before swr_init, which applies them.
    av_opt_set_int(ao->resampler, "out_sample_fmt", ao->output_sample_format, 0);
    av_opt_set_int(ao->resampler, "out_sample_rate", ao->output_sample_rate, 0);
    av_opt_set_int(ao->resampler, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
    if (swr_init(ao->resampler) < 0)
        env->ThrowError("%s: failed to open resampler.", name);

    // The sample count is left to the callers, who can work it out only once the output rate is
    // known.
    vi->nchannels = output_channels;
    vi->audio_samples_per_second = ao->output_sample_rate;
    switch (output) {
    case AV_SAMPLE_FMT_U8: vi->sample_type = SAMPLE_INT8; break;
    case AV_SAMPLE_FMT_S16: vi->sample_type = SAMPLE_INT16; break;
    case AV_SAMPLE_FMT_S32: vi->sample_type = ao->pack_24bit ? SAMPLE_INT24 : SAMPLE_INT32; break;
    default: vi->sample_type = SAMPLE_FLOAT; break;
    }
}
