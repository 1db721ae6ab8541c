#include "reader/decode.h"

#include "container/codecs/mp4a.h"
#include "container/codecs/nalu.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

const AVCodec *pick_decoder(enum AVCodecID codec_id, const char *const *preferred_decoders)
{
    const AVCodec *fallback = avcodec_find_decoder(codec_id);
    if (!fallback || !preferred_decoders)
        return fallback;
    for (const char *const *name = preferred_decoders; *name; name++) {
        const AVCodec *codec = avcodec_find_decoder_by_name(*name);
        if (codec && codec->id == fallback->id)
            return codec;
    }
    return fallback;
}

void keep_library_loaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The reference is never dropped; RTLD_NODELETE also outlasts the host's own dlclose.
        // The program itself (no shared library) is never unloaded anyway.
        Dl_info info = {};
        if (dladdr(reinterpret_cast<void *>(&keep_library_loaded), &info) && info.dli_fname)
            dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

static bool decoder_outputs_qsv(const AVCodec *codec)
{
    if (!codec->pix_fmts)
        return false;
    for (const enum AVPixelFormat *fmt = codec->pix_fmts; *fmt != AV_PIX_FMT_NONE; fmt++)
        if (*fmt == AV_PIX_FMT_QSV)
            return true;
    return false;
}

int open_decoder_context(AVCodecContext **ctx, const AVCodecParameters *par, const AVCodec *codec,
                         int thread_count, int refcounted_frames)
{
    (void)refcounted_frames; // no such setting in this libavcodec: frames are always refcounted
    if (!codec)
        return -1;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    if (!c)
        return -1;
    int ret = avcodec_parameters_to_context(c, par);
    if (ret < 0) {
        avcodec_free_context(&c);
        return ret;
    }
    c->thread_count = thread_count;
    // Let opening adopt the decoder's own id: the parameters may describe another codec.
    c->codec_id = AV_CODEC_ID_NONE;
    // dav1d holds frames back with its frame threads without saying so in has_b_frames,
    // which the readers count the decoder's delay by: ask it for each frame at once (its
    // tile and filter threads still run).
    if (codec->name && strcmp(codec->name, "libdav1d") == 0)
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // A decoder libavcodec calls experimental (Sonic) opens only when asked for as such; a
    // file of its codec has no other decoder.
    if (codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL)
        c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0) {
        avcodec_free_context(&c);
        return ret;
    }
    if (c->active_thread_type && c->thread_count > 1)
        keep_library_loaded();
    if (decoder_outputs_qsv(codec)) {
        ret = prime_qsv_decoder(c);
        if (ret < 0) {
            avcodec_free_context(&c);
            return ret;
        }
    }
    *ctx = c;
    return ret;
}

int open_decoder_for_stream(AVCodecContext **ctx, const AVCodecParameters *par,
                            const char *const *preferred_decoders, int thread_count,
                            int refcounted_frames)
{
    const AVCodec *codec = pick_decoder(par->codec_id, preferred_decoders);
    if (!codec)
        return -1;
    return open_decoder_context(ctx, par, codec, thread_count, refcounted_frames);
}

// Length (or start code) 1 and the NAL header of an IDR slice.
static const uint8_t QSV_PRIMING_TAIL[5] = {0x00, 0x00, 0x00, 0x01, 0x65};

// Parameter sets of an avcC record in Annex B form followed by the IDR slice header, made by
// the h264_mp4toannexb filter into `out`.
static int build_priming_from_avcc(AVCodecContext *ctx, AVPacket *out)
{
    const AVBitStreamFilter *filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (!filter)
        return -1;
    AVBSFContext *bsf = nullptr;
    int ret = av_bsf_alloc(filter, &bsf);
    if (ret < 0)
        return ret;
    ret = avcodec_parameters_from_context(bsf->par_in, ctx);
    if (ret >= 0) {
        // The tail is read with 4-byte NAL lengths; the context's own record is untouched.
        if (bsf->par_in->extradata_size > 4)
            bsf->par_in->extradata[4] |= 0x03;
        ret = av_bsf_init(bsf);
    }
    if (ret >= 0)
        ret = av_new_packet(out, sizeof(QSV_PRIMING_TAIL));
    if (ret >= 0) {
        memcpy(out->data, QSV_PRIMING_TAIL, sizeof(QSV_PRIMING_TAIL));
        ret = av_bsf_send_packet(bsf, out);
    }
    bool flushed = false;
    while (ret >= 0) {
        ret = av_bsf_receive_packet(bsf, out);
        if (ret >= 0)
            break;
        if (!flushed && (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)) {
            flushed = true;
            ret = av_bsf_send_packet(bsf, nullptr);
        }
        // After the flush the filter has nothing more to give: any failure ends the loop.
    }
    av_bsf_free(&bsf);
    if (ret < 0)
        av_packet_unref(out);
    return ret < 0 ? ret : 0;
}

// The extradata (Annex B or absent) followed by the IDR slice header.
static int build_priming_from_annexb(AVCodecContext *ctx, AVPacket *out)
{
    int extradata_size = ctx->extradata ? ctx->extradata_size : 0;
    int ret = av_new_packet(out, extradata_size + (int)sizeof(QSV_PRIMING_TAIL));
    if (ret < 0)
        return ret;
    if (extradata_size > 0)
        memcpy(out->data, ctx->extradata, extradata_size);
    memcpy(out->data + extradata_size, QSV_PRIMING_TAIL, sizeof(QSV_PRIMING_TAIL));
    return 0;
}

int prime_qsv_decoder(AVCodecContext *ctx)
{
    ctx->has_b_frames = 16;
    if (ctx->codec_id != AV_CODEC_ID_H264)
        return 0;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return AVERROR(ENOMEM);
    int ret;
    if (ctx->extradata && ctx->extradata_size > 0 && ctx->extradata[0] == 1)
        ret = build_priming_from_avcc(ctx, pkt);
    else
        ret = build_priming_from_annexb(ctx, pkt);
    if (ret < 0) {
        av_packet_free(&pkt);
        return ret;
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame) {
        av_packet_free(&pkt);
        return 0; // the decoder works unprimed
    }
    ret = avcodec_send_packet(ctx, pkt);
    if (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
        ret = avcodec_receive_frame(ctx, frame);
        if (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            ret = 0;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return ret;
}

static bool decoder_busy(int ret)
{
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF;
}

// NAL unit types an unreferenced H.264 picture may come with and still be left out whole.
static bool h264_droppable_unit(int type)
{
    return (type >= 1 && type <= 5) || type == 9 || type == 12;
}

// Past the next Annex B start code at or after `p`, or null.
static const uint8_t *after_start_code(const uint8_t *p, const uint8_t *end)
{
    for (; end - p >= 3; p++)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1)
            return p + 3;
    return nullptr;
}

// Steps `*p` over the next NAL unit of an access unit: length-prefixed (`length_size` bytes)
// when `length_size` is 1 to 4, else Annex B (`*p` past a start code). False at the end and
// when the unit does not parse.
static bool next_nal_unit(const uint8_t **p, const uint8_t *end, int length_size,
                          const uint8_t **unit, const uint8_t **unit_end)
{
    if (!*p || *p >= end)
        return false;
    if (length_size < 1 || length_size > 4) {
        *unit = *p;
        *p = after_start_code(*p, end);
        *unit_end = *p ? *p - 3 : end;
    } else {
        if (end - *p < length_size)
            return false;
        uint32_t n = 0;
        for (int k = 0; k < length_size; k++)
            n = (n << 8) | (*p)[k];
        *unit = *p + length_size;
        if (n > static_cast<uint32_t>(end - *unit))
            return false;
        *unit_end = *unit + n;
        *p = *unit_end;
    }
    return *unit_end > *unit;
}

// Where the units of `data` start: past the first start code in Annex B, else at `data`.
static const uint8_t *first_nal_unit(const uint8_t *data, const uint8_t *end, int length_size)
{
    return length_size < 1 || length_size > 4 ? after_start_code(data, end) : data;
}

// True when the access unit has slices, all of unreferenced pictures, and every unit may be
// left out; false too when a unit does not parse.
static bool h264_unreferenced_access_unit(const uint8_t *data, int size, int length_size)
{
    const uint8_t *end = data + size, *p = first_nal_unit(data, end, length_size);
    if (!p)
        return false;
    bool slices = false;
    const uint8_t *unit, *unit_end;
    while (p && p < end) {
        if (!next_nal_unit(&p, end, length_size, &unit, &unit_end))
            return false;
        const int type = unit[0] & 0x1f;
        if ((unit[0] & 0x80) || !h264_droppable_unit(type))
            return false;
        if (type <= 5) {
            if (unit[0] & 0x60) // nal_ref_idc
                return false;
            slices = true;
        }
    }
    return slices;
}

// The length size of the H.264 units `ctx` reads: an avcC record (version 1) means
// length-prefixed units; anything else Annex B (0).
static int h264_length_size(const AVCodecContext *ctx)
{
    return ctx->extradata && ctx->extradata_size >= 7 && ctx->extradata[0] == 1
               ? (ctx->extradata[4] & 3) + 1
               : 0;
}

bool decoder_drops_packet(const AVCodecContext *ctx, const AVPacket *pkt)
{
    if (!ctx || !pkt || !pkt->data || pkt->size <= 0 || ctx->skip_frame < AVDISCARD_NONREF ||
        ctx->codec_id != AV_CODEC_ID_H264)
        return false;
    return h264_unreferenced_access_unit(pkt->data, pkt->size, h264_length_size(ctx));
}

int h264_delimiter_packet(const AVCodecContext *ctx, AVPacket *pkt)
{
    const int length_size = h264_length_size(ctx);
    const int prefix = length_size ? length_size : 4;
    av_packet_unref(pkt);
    if (av_new_packet(pkt, prefix + 2) < 0)
        return -1;
    memset(pkt->data, 0, prefix);
    pkt->data[prefix - 1] = length_size ? 2 : 1; // the unit's length, or a start code
    pkt->data[prefix] = 0x09;                    // access unit delimiter, nal_ref_idc 0
    pkt->data[prefix + 1] = 0xf0;                // any picture type, stop bit
    return 0;
}

bool push_h264_delimiters(AVCodecContext *ctx, AVFrame *frame,
                          bool (*picture)(void *arg, AVFrame *frame), void *arg)
{
    AVPacket *delimiter = av_packet_alloc();
    if (!delimiter || h264_delimiter_packet(ctx, delimiter) < 0) {
        av_packet_free(&delimiter);
        return false;
    }
    bool stopped = false;
    const enum AVDiscard skip = ctx->skip_frame;
    ctx->skip_frame = AVDISCARD_NONREF; // else a packet without a slice is an error
    for (uint32_t turn = 0; turn < frame_thread_delay(ctx) && !stopped; turn++) {
        int got = 0;
        av_frame_unref(frame);
        if (decode_video_step(ctx, frame, &got, delimiter) < 0)
            break;
        stopped = got && picture(arg, frame);
    }
    ctx->skip_frame = skip;
    av_packet_free(&delimiter);
    return stopped;
}

bool packet_may_start_decoding(const AVCodecContext *ctx, const AVPacket *pkt)
{
    if (!ctx || !pkt || !pkt->data || pkt->size <= 0)
        return true;
    // MLP and TrueHD decoders learn the stream's parameters from a major sync only.
    if (ctx->codec_id == AV_CODEC_ID_MLP || ctx->codec_id == AV_CODEC_ID_TRUEHD)
        return pkt->size >= 8 && pkt->data[4] == 0xf8 && pkt->data[5] == 0x72 &&
               pkt->data[6] == 0x6f && (pkt->data[7] & 0xfe) == 0xba;
    if (ctx->codec_id != AV_CODEC_ID_HEVC)
        return true;
    // An hvcC record (version 1) means length-prefixed units; anything else Annex B.
    const int length_size = ctx->extradata && ctx->extradata_size >= 23 && ctx->extradata[0] == 1
                                ? (ctx->extradata[21] & 3) + 1
                                : 0;
    const uint8_t *end = pkt->data + pkt->size;
    const uint8_t *p = first_nal_unit(pkt->data, end, length_size), *unit, *unit_end;
    while (next_nal_unit(&p, end, length_size, &unit, &unit_end)) {
        const int type = (unit[0] >> 1) & 0x3f;
        if (type < 32) // the first slice: random access points are types 16 to 23
            return type >= 16 && type <= 23;
    }
    return true;
}

bool h264_predicted_access_unit(const AVCodecContext *ctx, const uint8_t *data, int size)
{
    if (!ctx || ctx->codec_id != AV_CODEC_ID_H264 || !data || size <= 0)
        return false;
    const int length_size = h264_length_size(ctx);
    const uint8_t *end = data + size;
    const uint8_t *p = first_nal_unit(data, end, length_size), *unit, *unit_end;
    while (next_nal_unit(&p, end, length_size, &unit, &unit_end)) {
        const int type = unit[0] & 0x1f;
        if (type < 1 || type > 5)
            continue;
        if (type != 1 || unit_end - unit < 2)
            return false;
        // first_mb_in_slice and slice_type lie within the first bytes of the header.
        constexpr uint32_t HEAD = 16;
        nal_scratch_t s;
        const uint64_t length =
            std::min<uint64_t>(static_cast<uint64_t>(unit_end - unit - 1), HEAD);
        if (!s.make(HEAD) || nal_import_rbsp(s.bits, s.buffer, unit + 1, length) != 0)
            return false;
        velmor_bitstream_read_ue(s.bits); // first_mb_in_slice
        const uint64_t slice_type = velmor_bitstream_read_ue(s.bits);
        return slice_type <= 9 && slice_type % 5 <= 1; // P or B
    }
    return false;
}

int decode_video_step(AVCodecContext *ctx, AVFrame *frame, int *got_frame, const AVPacket *pkt)
{
    *got_frame = 0;
    if (pkt) {
        int ret = avcodec_send_packet(ctx, pkt);
        if (ret == AVERROR(EAGAIN)) {
            // The decoder holds output it must hand over first (frame threads, a superframe
            // giving two pictures); the packet goes in after that, never dropped.
            int received = avcodec_receive_frame(ctx, frame);
            if (received < 0 && !decoder_busy(received))
                return received;
            ret = avcodec_send_packet(ctx, pkt);
            if (received >= 0) {
                *got_frame = 1;
                return 0;
            }
        }
        if (ret < 0 && !decoder_busy(ret))
            return ret;
    }
    int ret = avcodec_receive_frame(ctx, frame);
    if (ret >= 0) {
        *got_frame = 1;
        return 0;
    }
    return decoder_busy(ret) ? 0 : ret;
}

int decode_audio_step(AVCodecContext *ctx, AVFrame *frame, int *got_frame, const AVPacket *pkt)
{
    *got_frame = 0;
    int consumed = 0;
    if (pkt) {
        int ret = avcodec_send_packet(ctx, pkt);
        if (ret == 0)
            consumed = pkt->size;
        else if (ret < 0 && !decoder_busy(ret))
            return ret;
    }
    int ret = avcodec_receive_frame(ctx, frame);
    if (ret >= 0) {
        *got_frame = 1;
        return consumed;
    }
    return decoder_busy(ret) ? consumed : ret;
}

bool audio_needs_sync_point(enum AVCodecID codec_id)
{
    return codec_id == AV_CODEC_ID_MLP || codec_id == AV_CODEC_ID_TRUEHD;
}

bool audio_state_persists(enum AVCodecID codec_id)
{
    switch (codec_id) {
    case AV_CODEC_ID_ADPCM_YAMAHA:
    case AV_CODEC_ID_G723_1:
    case AV_CODEC_ID_RA_144:
    case AV_CODEC_ID_SPEEX:
    case AV_CODEC_ID_CODEC2:
    case AV_CODEC_ID_SONIC:
        return true;
    default:
        return false;
    }
}

uint32_t audio_warm_up_frames(enum AVCodecID codec_id)
{
    if (codec_id == AV_CODEC_ID_MP3)
        return 10;
    const AVCodecDescriptor *desc = avcodec_descriptor_get(codec_id);
    return desc && (desc->props & AV_CODEC_PROP_LOSSY) ? 1 : 0;
}

int frame_header_sample_rate(enum AVCodecID codec_id, const uint8_t *data, int size)
{
    if (!data || size < 4)
        return 0;
    if (codec_id == AV_CODEC_ID_MP1 || codec_id == AV_CODEC_ID_MP2 ||
        codec_id == AV_CODEC_ID_MP3) {
        static const int rates[3] = {44100, 48000, 32000};
        const uint32_t h = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 |
                           data[3];
        const int version = (h >> 19) & 3; // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
        const int layer = (h >> 17) & 3;
        const int bitrate = (h >> 12) & 15;
        const int rate = (h >> 10) & 3;
        if ((h & 0xffe00000) != 0xffe00000 || version == 1 || layer == 0 || bitrate == 15 ||
            rate == 3)
            return 0;
        return rates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    }
    if (codec_id == AV_CODEC_ID_AAC) {
        const int index = (data[2] >> 2) & 15;
        // Sync word and layer 0.
        if (data[0] != 0xff || (data[1] & 0xf6) != 0xf0 || index >= 13)
            return 0;
        return static_cast<int>(mp4a_sampling_frequency_table[index].frequency);
    }
    return 0;
}

void label_mpeg_audio_rate(AVCodecContext *ctx, const AVPacket *pkt)
{
    if (ctx->codec_id == AV_CODEC_ID_AAC)
        return;
    const int rate = frame_header_sample_rate(ctx->codec_id, pkt->data, pkt->size);
    if (rate > 0)
        ctx->sample_rate = rate;
}
