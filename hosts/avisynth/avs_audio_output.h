// AviSynth+ audio output set-up: the layout, rate and sample type the host receives, and the
// resampler from the decoder to them.
#pragma once

#include "hosts/avisynth/avisynth_api.h"
#include "reader/output.h"

// Before the call `ao` holds the decoder-side proposal (output layout, the decoded sample
// format, rate and bits). A non-zero `layout` and a positive `rate` replace the proposal's.
// Fills the audio fields of `vi`; failures raise "<name>: ..." script errors.
void avs_setup_audio_output(audio_output_t *ao, AVCodecContext *ctx, VideoInfo *vi,
                            IScriptEnvironment *env, const char *name, uint64_t layout, int rate);
