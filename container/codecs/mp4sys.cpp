#include "container/codecs/mp4sys.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "container/common/utils.h"

namespace {

void free_decoder_specific_info(mp4sys_decoder_params_t *params)
{
    if (params->dsi) {
        free(params->dsi->payload);
        free(params->dsi);
        params->dsi = nullptr;
    }
}

int copy_decoder_params(isom_codec_specific_t *dst, isom_codec_specific_t *src)
{
    assert(src && src->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && src->data.structured);
    assert(dst && dst->format == VELMOR_CODEC_SPECIFIC_FORMAT_STRUCTURED && dst->data.structured);
    mp4sys_decoder_params_t *to = (mp4sys_decoder_params_t *)dst->data.structured;
    const mp4sys_decoder_params_t *from = (const mp4sys_decoder_params_t *)src->data.structured;
    free_decoder_specific_info(to);
    *to = *from;
    to->dsi = nullptr;
    if (from->dsi && from->dsi->payload && from->dsi->payload_length)
        return mp4sys_set_decoder_specific_info(to, from->dsi->payload,
                                                from->dsi->payload_length);
    return 0;
}

} // namespace

const isom_codec_specific_hooks_t isom_mp4sys_specific_hooks = {
    sizeof(mp4sys_decoder_params_t), mp4sys_free_decoder_params, copy_decoder_params, nullptr,
    nullptr};

int mp4sys_set_decoder_specific_info(mp4sys_decoder_params_t *params, const uint8_t *payload,
                                     uint32_t length)
{
    if (!params || !payload || length == 0)
        return -4;
    mp4sys_decoder_specific_info_t *dsi =
        (mp4sys_decoder_specific_info_t *)calloc(1, sizeof(*dsi));
    if (!dsi)
        return -2;
    dsi->payload = (uint8_t *)velmor_copy_block(payload, length);
    if (!dsi->payload) {
        free(dsi);
        return -2;
    }
    dsi->payload_length = length;
    free_decoder_specific_info(params);
    params->dsi = dsi;
    return 0;
}

void mp4sys_free_decoder_params(void *params)
{
    if (!params)
        return;
    free_decoder_specific_info((mp4sys_decoder_params_t *)params);
    free(params);
}
