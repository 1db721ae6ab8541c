// The parameter-set splitter on any packet, for each codec it knows: where the leading sets
// end, and where the first set starts. Both answers lie inside the packet, and a non-zero one
// is the start of a unit (a three- or four-byte start code).
#include "fuzz/reader/param_set_codecs.h"
#include "reader/stream_probe.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static bool starts_unit(const uint8_t *buf, int size, int at)
{
    if (at + 3 <= size && buf[at] == 0 && buf[at + 1] == 0 && buf[at + 2] == 1)
        return true;
    return at + 4 <= size && buf[at] == 0 && buf[at + 1] == 0 && buf[at + 2] == 0 &&
           buf[at + 3] == 1;
}

static void check_answer(const uint8_t *buf, int size, int at)
{
    if (at < 0 || (at > 0 && (at >= size || !starts_unit(buf, size, at))))
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 24))
        return 0;
    const AVCodecID codec = param_set_codecs[data[0] % param_set_codec_count];
    const int n = static_cast<int>(size - 1);
    // A copy of exactly the packet's bytes: a read past its end is caught.
    uint8_t *packet = n ? static_cast<uint8_t *>(malloc(n)) : nullptr;
    if (n && !packet)
        return 0;
    if (n)
        memcpy(packet, data + 1, n);

    const int split = split_param_sets(codec, packet, n);
    check_answer(packet, n, split);
    if (split > 0 && !codec_has_param_set_split(codec))
        abort();

    static AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    if (ctx) {
        ctx->codec_id = codec;
        AVPacket pkt{};
        pkt.data = packet;
        pkt.size = n;
        check_answer(packet, n, find_param_set_offset(ctx, &pkt));
    }
    free(packet);
    return 0;
}
