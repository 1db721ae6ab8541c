// Decoder configuration of one track: what each sample description needs the decoder to be
// reopened with. Reading samples and applying the queued configuration are the sample stage's.
#pragma once

#include "isoreader/iso_reader.h"

// Replaces the queued extradata by a copy with 64 zero bytes after it (none for no data or a
// zero size). 0, or -1 when memory runs out: the configuration's error flag is then set and the
// sink is told that the file should be reopened.
int iso_set_extradata(iso_decoder_config_t *config, const uint8_t *data, int32_t size);

// Fills the queued codec id, extradata and parameters for the 1-based description `index`
// (0 is taken as 1). 0, or -1 when a codec-specific record it needs is missing or unusable.
int iso_prepare_config(iso_decoder_config_t *config, uint32_t index);
