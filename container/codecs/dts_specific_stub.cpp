// Stand-in until codecs/dts defines its structured record: no storage, no conversions.
#include "container/codecs/codec_specific.h"

const isom_codec_specific_hooks_t isom_dts_specific_hooks = {0, nullptr, nullptr, nullptr, nullptr};
