// Sample descriptions to decoder identities: which libavcodec decoder a description needs, and
// which codec-specific record carries its extradata and decoding parameters.
#pragma once

#include "reader/ffcompat.h"
#include "container/codecs/summary.h"
#include "container/core/box/box.h"

struct isom_summary_t;
struct isom_codec_specific_t;

// The codec id of the description, or AV_CODEC_ID_NONE (no summary, an unmapped type, or a
// description the decoders cannot take). Allocates nothing that outlives the call.
enum AVCodecID codec_id_for_sample_type(const isom_summary_t *summary);

// The codec-specific data type that configures a decoder of `codec_type`, or -1. The two
// places get the form in which the extradata and the parameters are taken
// (VELMOR_CODEC_SPECIFIC_FORMAT_*), or -1 when that item does not come from a record.
int iso_codec_specific_kind(isom_type_tag_t codec_type, int *extradata_form, int *parameter_form);

// The first codec-specific record of the summary of `data_type` (and of `format`, unless -1).
isom_codec_specific_t *iso_find_codec_specific(const isom_summary_t *summary, int data_type, int format);
