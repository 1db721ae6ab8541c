// The codecs the parameter-set splitter knows, and one it does not: an input's first byte
// picks one (modulo the count), the rest is the packet.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

constexpr AVCodecID param_set_codecs[] = {
    AV_CODEC_ID_H264,  AV_CODEC_ID_HEVC,      AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO,
    AV_CODEC_ID_MPEG4, AV_CODEC_ID_CAVS,      AV_CODEC_ID_VC1,        AV_CODEC_ID_WMV3,
    AV_CODEC_ID_WMV3IMAGE, AV_CODEC_ID_VC1IMAGE, AV_CODEC_ID_AAC,
};
constexpr size_t param_set_codec_count = sizeof param_set_codecs / sizeof param_set_codecs[0];

// The first byte that picks `codec`; -1 when the table has no such codec.
inline int param_set_codec_byte(AVCodecID codec)
{
    for (size_t i = 0; i < param_set_codec_count; i++)
        if (param_set_codecs[i] == codec)
            return static_cast<int>(i);
    return -1;
}
