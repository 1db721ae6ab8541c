// Stand-in until codecs/a52 defines its 'dac3' and 'dec3' records: no storage, no conversions.
#include "container/codecs/codec_specific.h"

const isom_codec_specific_hooks_t isom_ac3_specific_hooks = {0, nullptr, nullptr, nullptr, nullptr};
const isom_codec_specific_hooks_t isom_eac3_specific_hooks = {0, nullptr, nullptr, nullptr, nullptr};
