#include "reader/stream_probe.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "reader/decode.h"

static bool is_vc1_family(enum AVCodecID id)
{
    return id == AV_CODEC_ID_VC1 || id == AV_CODEC_ID_WMV3 || id == AV_CODEC_ID_WMV3IMAGE ||
           id == AV_CODEC_ID_VC1IMAGE;
}

// --- Parameter-set splitting -------------------------------------------------------------
// libavcodec's parsers lost their split callbacks; these give the same boundaries for the
// codecs whose parsers had one.

// Offset of the next 00 00 01 at or after `from`, or -1.
static int next_start_code(const uint8_t *buf, int size, int from)
{
    for (int i = from; i + 3 <= size; i++)
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1)
            return i;
    return -1;
}

// A unit's start, moved back over the zero byte of a four-byte start code.
static int unit_start(const uint8_t *buf, int code_offset)
{
    return code_offset > 0 && buf[code_offset - 1] == 0 ? code_offset - 1 : code_offset;
}

static int split_h264(const uint8_t *buf, int size)
{
    bool has_sps = false, has_pps = false;
    for (int i = next_start_code(buf, size, 0); i >= 0 && i + 3 < size;
         i = next_start_code(buf, size, i + 3)) {
        int type = buf[i + 3] & 0x1F;
        if (type == 7) // SPS
            has_sps = true;
        else if (type == 8) // PPS
            has_pps = true;
        else if (type == 9 || type == 13 || type == 15 || (type == 6 && !has_pps))
            continue; // access unit delimiter, SPS extension, subset SPS, SEI among the sets
        else
            return has_sps ? unit_start(buf, i) : 0;
    }
    return 0;
}

static int split_hevc(const uint8_t *buf, int size)
{
    bool has_vps = false, has_sps = false, has_pps = false;
    for (int i = next_start_code(buf, size, 0); i >= 0 && i + 3 < size;
         i = next_start_code(buf, size, i + 3)) {
        int type = (buf[i + 3] >> 1) & 0x3F;
        if (type == 32)
            has_vps = true;
        else if (type == 33)
            has_sps = true;
        else if (type == 34)
            has_pps = true;
        else if (type == 35 || (type == 39 && !has_pps))
            continue; // access unit delimiter, prefix SEI among the sets
        else
            return has_vps && has_sps ? unit_start(buf, i) : 0;
    }
    return 0;
}

// MPEG-1/2: the sequence header and its extensions.
static int split_mpeg12(const uint8_t *buf, int size)
{
    bool has_sequence = false;
    for (int i = next_start_code(buf, size, 0); i >= 0 && i + 3 < size;
         i = next_start_code(buf, size, i + 3)) {
        uint8_t code = buf[i + 3];
        if (code == 0xB3)
            has_sequence = true;
        else if (has_sequence && code != 0xB5)
            return i;
    }
    return 0;
}

// MPEG-4 part 2 (and CAVS, split the same way): everything before the first GOV or picture.
static int split_mpeg4(const uint8_t *buf, int size)
{
    for (int i = next_start_code(buf, size, 0); i >= 0 && i + 3 < size;
         i = next_start_code(buf, size, i + 3))
        if (buf[i + 3] == 0xB3 || buf[i + 3] == 0xB6)
            return i;
    return 0;
}

// VC-1: the sequence header and entry point.
static int split_vc1(const uint8_t *buf, int size)
{
    bool has_header = false;
    for (int i = next_start_code(buf, size, 0); i >= 0 && i + 3 < size;
         i = next_start_code(buf, size, i + 3)) {
        uint8_t code = buf[i + 3];
        if (code == 0x0F || code == 0x0E)
            has_header = true;
        else if (has_header)
            return i;
    }
    return 0;
}

int codec_has_param_set_split(enum AVCodecID codec_id)
{
    switch (codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_CAVS:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_WMV3:
    case AV_CODEC_ID_WMV3IMAGE:
    case AV_CODEC_ID_VC1IMAGE:
        return 1;
    default:
        return 0;
    }
}

int split_param_sets(enum AVCodecID codec_id, const uint8_t *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    switch (codec_id) {
    case AV_CODEC_ID_H264: return split_h264(buf, size);
    case AV_CODEC_ID_HEVC: return split_hevc(buf, size);
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO: return split_mpeg12(buf, size);
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_CAVS: return split_mpeg4(buf, size);
    default: return is_vc1_family(codec_id) ? split_vc1(buf, size) : 0;
    }
}

int find_param_set_offset(const AVCodecContext *ctx, const AVPacket *pkt)
{
    const uint8_t *data = pkt->data;
    int size = pkt->size;
    if (!data)
        return 0;
    if (ctx->codec_id == AV_CODEC_ID_H264) {
        for (int i = 0; i < size - 4;) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                int type = data[i + 3] & 0x1F;
                if (type == 7 || type == 8)
                    return unit_start(data, i);
                i += 4;
            } else
                i++;
        }
    } else if (ctx->codec_id == AV_CODEC_ID_HEVC) {
        for (int i = 0; i < size - 5;) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                int type = (data[i + 3] >> 1) & 0x3F;
                if (type >= 32 && type <= 34)
                    return unit_start(data, i);
                i += 5;
            } else
                i++;
        }
    }
    return 0;
}

// --- Sample formats and extradata lists ------------------------------------------------

enum AVSampleFormat better_sample_format(enum AVSampleFormat current,
                                         enum AVSampleFormat candidate)
{
    // An unknown format (a record that says "none") tells nothing: a known one stays.
    if (candidate == AV_SAMPLE_FMT_NONE)
        return current;
    enum AVSampleFormat cur = current == AV_SAMPLE_FMT_NONE
                                  ? AV_SAMPLE_FMT_NONE
                                  : av_get_packed_sample_fmt(current);
    enum AVSampleFormat cand = candidate == AV_SAMPLE_FMT_NONE
                                   ? AV_SAMPLE_FMT_NONE
                                   : av_get_packed_sample_fmt(candidate);
    bool replace;
    switch (cur) {
    case AV_SAMPLE_FMT_U8: replace = cand != AV_SAMPLE_FMT_U8; break;
    case AV_SAMPLE_FMT_S16: replace = cand != AV_SAMPLE_FMT_U8 && cand != AV_SAMPLE_FMT_S16; break;
    case AV_SAMPLE_FMT_S32:
        replace = cand != AV_SAMPLE_FMT_U8 && cand != AV_SAMPLE_FMT_S16 && cand != AV_SAMPLE_FMT_S32;
        break;
    case AV_SAMPLE_FMT_FLT: replace = cand == AV_SAMPLE_FMT_DBL; break;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_S64: replace = false; break;
    default: replace = cand != AV_SAMPLE_FMT_NONE; break; // none (or unknown) yet
    }
    return replace ? candidate : current;
}

extradata_entry_t *grow_extradata_list(extradata_list_t *list, int32_t count)
{
    if (count <= list->count || (size_t)count > SIZE_MAX / sizeof(extradata_entry_t))
        return nullptr;
    void *p = realloc(list->entries, (size_t)count * sizeof(extradata_entry_t));
    if (!p)
        return nullptr;
    list->entries = static_cast<extradata_entry_t *>(p);
    extradata_entry_t *first = &list->entries[list->count];
    for (int32_t i = list->count; i < count; i++) {
        list->entries[i] = extradata_entry_t{};
        list->entries[i].pix_fmt = AV_PIX_FMT_NONE;
        list->entries[i].sample_fmt = AV_SAMPLE_FMT_NONE;
    }
    list->count = count;
    return first;
}

// A copy of `size` bytes with the decoder padding behind them; null for an empty candidate.
static uint8_t *copy_padded(const uint8_t *data, int size)
{
    uint8_t *copy = static_cast<uint8_t *>(av_mallocz((size_t)size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (copy && size > 0)
        memcpy(copy, data, (size_t)size);
    return copy;
}

static bool same_bytes(const extradata_entry_t *entry, const uint8_t *data, int size)
{
    return entry->size == size && (size == 0 || memcmp(entry->data, data, (size_t)size) == 0);
}

// --- Bitstream filter and start codes --------------------------------------------------

static int replace_extradata(AVCodecContext *ctx, const uint8_t *data, int size)
{
    uint8_t *copy = copy_padded(data, size);
    if (!copy)
        return AVERROR(ENOMEM);
    av_freep(&ctx->extradata);
    ctx->extradata = copy;
    ctx->extradata_size = size;
    return 0;
}

// The probe's filter context, (re)made when there is none or it was made for another codec.
static int ensure_filter_context(stream_probe_t *probe, AVCodecContext *ctx,
                                 const AVBitStreamFilter *filter)
{
    if (probe->bsf_ctx && probe->bsf_ctx->par_in->codec_id == ctx->codec_id)
        return 0;
    av_bsf_free(&probe->bsf_ctx);
    int ret = av_bsf_alloc(filter, &probe->bsf_ctx);
    if (ret < 0)
        return ret;
    ret = avcodec_parameters_from_context(probe->bsf_ctx->par_in, ctx);
    if (ret >= 0) {
        probe->bsf_ctx->time_base_in = ctx->time_base;
        ret = av_bsf_init(probe->bsf_ctx);
    }
    if (ret < 0)
        av_bsf_free(&probe->bsf_ctx);
    return ret;
}

int apply_bitstream_filter(stream_probe_t *probe, AVCodecContext *ctx, AVPacket *out,
                           const AVPacket *in, const char *name)
{
    const AVBitStreamFilter *filter = name ? av_bsf_get_by_name(name) : probe->bsf;
    if (!filter)
        return AVERROR_BSF_NOT_FOUND;
    int ret = ensure_filter_context(probe, ctx, filter);
    if (ret < 0)
        return ret;
    AVBSFContext *bsf = probe->bsf_ctx;
    AVPacket *clone = av_packet_clone(in);
    if (!clone)
        return AVERROR(ENOMEM);
    ret = av_bsf_send_packet(bsf, clone);
    av_packet_free(&clone);
    if (ret < 0)
        return ret;
    bool flushed = false;
    av_packet_unref(out);
    ret = av_bsf_receive_packet(bsf, out);
    while (!flushed && (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)) {
        av_bsf_send_packet(bsf, nullptr);
        flushed = true;
        ret = av_bsf_receive_packet(bsf, out);
    }
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
        ret = 0; // the filter kept this packet back: nothing comes out
    if (ret >= 0) {
        const AVCodecParameters *par = bsf->par_out;
        if ((par->extradata_size != ctx->extradata_size ||
             (par->extradata_size > 0 &&
              memcmp(par->extradata, ctx->extradata, (size_t)par->extradata_size) != 0)))
            ret = replace_extradata(ctx, par->extradata, par->extradata_size);
        AVPacket *rest = av_packet_alloc();
        if (rest) {
            while (av_bsf_receive_packet(bsf, rest) >= 0)
                av_packet_unref(rest);
            av_packet_free(&rest);
        }
    }
    // This libavcodec keeps a flushed filter at its end; reset it for the next packet.
    if (flushed)
        av_bsf_flush(bsf);
    return ret < 0 ? ret : 0;
}

// The H.264 parser reads length-prefixed units itself once it has seen the avcC record, and
// start codes are all that the filter adds for it (the parameter sets it puts before an IDR
// picture are those of the record, which the parser already holds). So the parser takes the
// packet as it is; the filter's context is still made, and a packet whose unit lengths the
// filter refuses is refused the same way, so exactly the packets left out before are left out.
// The parser stops at the first slice unit and reads no more than its first
// `PARSER_SLICE_BYTES` bytes (fewer still for IDR and non-reference slices); it copies a
// buffer the size of its whole input first, so it is given the units up to that slice and
// only the bytes of the slice it reads.
enum { PARSER_SLICE_BYTES = 1000 };

static int length_prefixed_parser_input(stream_probe_t *probe, AVCodecContext *ctx,
                                        const AVPacket *in, const uint8_t **data, int *size)
{
    int ret = ensure_filter_context(probe, ctx, probe->bsf);
    if (ret < 0)
        return ret;
    const AVCodecParameters *par = probe->bsf_ctx->par_in;
    if (par->extradata_size < 5)
        return AVERROR_INVALIDDATA;
    const int length_size = (par->extradata[4] & 3) + 1;
    // The filter is given a copy of the packet, which always has data: it must hold whole
    // units, at least one.
    const uint8_t *p = in->data, *end = in->data + in->size;
    const uint8_t *slice = nullptr; // the first slice unit's length field
    uint32_t slice_size = 0;
    do {
        if (!p || end - p < length_size)
            return AVERROR_INVALIDDATA;
        uint32_t unit = 0;
        for (int i = 0; i < length_size; i++)
            unit = unit << 8 | p[i];
        if ((int64_t)unit > end - p - length_size)
            return AVERROR_INVALIDDATA;
        if (!slice && unit > 0) {
            const int type = p[length_size] & 0x1F;
            if (type == 1 || type == 5) {
                slice = p;
                slice_size = unit;
            }
        }
        p += length_size + unit;
    } while (p < end);
    *data = in->data;
    *size = in->size;
    if (!slice || slice_size <= PARSER_SLICE_BYTES)
        return 0;
    // A unit longer than the cut has a length field of two bytes or more.
    const size_t head = (size_t)(slice - in->data) + (size_t)length_size;
    const size_t needed = head + PARSER_SLICE_BYTES + AV_INPUT_BUFFER_PADDING_SIZE;
    if (needed > probe->parser_input_capacity) {
        uint8_t *grown = static_cast<uint8_t *>(av_realloc(probe->parser_input, needed));
        if (!grown)
            return AVERROR(ENOMEM);
        probe->parser_input = grown;
        probe->parser_input_capacity = needed;
    }
    uint8_t *out = probe->parser_input;
    memcpy(out, in->data, head + PARSER_SLICE_BYTES);
    for (int i = 0; i < length_size; i++)
        out[head - 1 - i] = (uint8_t)(PARSER_SLICE_BYTES >> (8 * i));
    memset(out + head + PARSER_SLICE_BYTES, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    *data = out;
    *size = (int)(head + PARSER_SLICE_BYTES);
    return 0;
}

// The demuxer's own parser of the probe's stream when, since the probe last looked, it parsed
// exactly `pkt` (it parses each packet whole, once: its byte count grew by the packet's size and
// it holds the packet's position); null otherwise, or when it is not the same kind of parser.
static const AVCodecParserContext *demuxer_parse_of(stream_probe_t *probe, const AVPacket *pkt)
{
    const AVCodecParserContext *dp = av_stream_get_parser(probe->stream);
    const AVCodecParserContext *seen = probe->demuxer_parser;
    const int64_t before = probe->demuxer_parsed;
    probe->demuxer_parser = dp;
    probe->demuxer_parsed = dp ? dp->cur_offset : -1;
    if (!dp || dp != seen || before < 0 || !(dp->flags & PARSER_FLAG_COMPLETE_FRAMES) ||
        dp->parser != probe->parser->parser || dp->cur_offset - before != pkt->size ||
        dp->pos != pkt->pos)
        return nullptr;
    return dp;
}

static bool same_findings(const AVCodecParserContext *a, const AVCodecParserContext *b)
{
    return a->pict_type == b->pict_type && a->picture_structure == b->picture_structure &&
           a->field_order == b->field_order && a->repeat_pict == b->repeat_pict &&
           a->output_picture_number == b->output_picture_number && a->width == b->width &&
           a->height == b->height && a->coded_width == b->coded_width &&
           a->coded_height == b->coded_height && a->format == b->format &&
           a->key_frame == b->key_frame;
}

int make_start_code_packet(stream_probe_t *probe, const AVPacket *in, AVPacket *out,
                           uint8_t start_code, int raw)
{
    int payload = in->size;
    if (payload < 0 || (!in->data && payload > 0))
        return AVERROR(EINVAL);
    int64_t needed = raw ? (int64_t)payload + 4 : 2 * (int64_t)payload + 8;
    if (needed > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return AVERROR(EINVAL);
    if (!probe->packet && !(probe->packet = av_packet_alloc()))
        return AVERROR(ENOMEM);
    AVPacket *pkt = probe->packet;
    int capacity = pkt->buf ? (int)pkt->buf->size - AV_INPUT_BUFFER_PADDING_SIZE : 0;
    if (capacity < needed || !av_buffer_is_writable(pkt->buf)) {
        av_packet_unref(pkt);
        int ret = av_new_packet(pkt, (int)needed);
        if (ret < 0)
            return ret;
    }
    int ret = av_packet_copy_props(pkt, in);
    if (ret < 0)
        return ret;
    av_packet_free_side_data(pkt);
    uint8_t *dst = pkt->buf->data;
    int n = 0;
    dst[n++] = 0;
    dst[n++] = 0;
    dst[n++] = 1;
    dst[n++] = start_code;
    if (raw) {
        if (payload > 0)
            memcpy(dst + n, in->data, (size_t)payload);
        n += payload;
    } else {
        for (int i = 0; i < payload; i++) {
            uint8_t byte = in->data[i];
            if (i >= 2 && byte <= 3 && dst[n - 1] == 0 && dst[n - 2] == 0)
                dst[n++] = 3;
            dst[n++] = byte;
        }
    }
    memset(dst + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    pkt->data = dst;
    pkt->size = n;
    av_packet_unref(out);
    return av_packet_ref(out, pkt);
}

// --- Probes ----------------------------------------------------------------------------

static void free_stream_probe(stream_probe_t *probe)
{
    if (!probe)
        return;
    avcodec_free_context(&probe->decoder_ctx);
    if (probe->parser)
        av_parser_close(probe->parser);
    av_bsf_free(&probe->bsf_ctx);
    av_frame_free(&probe->frame);
    av_packet_free(&probe->packet);
    av_free(probe->parser_input);
    free_extradata_list(&probe->extradata);
    free(probe);
}

// Hands the VC-1 family's sequence header to the parser once, as an ASF stream carries it
// only in the extradata.
static void feed_vc1_sequence_header(stream_probe_t *probe, AVCodecContext *ctx)
{
    if (!ctx->extradata || ctx->extradata_size <= 0)
        return;
    AVPacket *header = av_packet_alloc();
    if (!header)
        return;
    const uint8_t *data = nullptr;
    int size = 0;
    if (ctx->codec_id == AV_CODEC_ID_WMV3 || ctx->codec_id == AV_CODEC_ID_WMV3IMAGE) {
        AVPacket *in = av_packet_alloc();
        if (in) {
            in->data = ctx->extradata;
            in->size = ctx->extradata_size;
            if (make_start_code_packet(probe, in, header, 0x0F, 0) >= 0) {
                data = header->data;
                size = header->size;
            }
            av_packet_free(&in);
        }
    } else if (ctx->extradata_size > 1) {
        data = ctx->extradata + 1;
        size = ctx->extradata_size - 1;
    }
    if (data) {
        uint8_t *out_data;
        int out_size;
        av_parser_parse2(probe->parser, ctx, &out_data, &out_size, data, size, AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, -1);
    }
    av_packet_free(&header);
}

stream_probe_t *get_stream_probe(stream_probe_table_t *table, const AVStream *stream)
{
    int index = stream->index;
    if (index < 0)
        return nullptr;
    if (index >= table->count) {
        void *p = realloc(table->probes, (size_t)(index + 1) * sizeof(*table->probes));
        if (!p)
            return nullptr;
        table->probes = static_cast<stream_probe_t **>(p);
        for (int i = table->count; i <= index; i++)
            table->probes[i] = nullptr;
        table->count = index + 1;
    }
    if (stream_probe_t *existing = table->probes[index]) {
        existing->length_from_frame = 0;
        return existing;
    }
    stream_probe_t *probe = static_cast<stream_probe_t *>(calloc(1, sizeof(stream_probe_t)));
    if (!probe)
        return nullptr;
    const AVCodecParameters *par = stream->codecpar;
    bool audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
    // One thread: a probe decodes single packets, and with frame threads a picture would come
    // out only packets later (and each thread would hold picture buffers).
    if (open_decoder_for_stream(&probe->decoder_ctx, par,
                                audio ? table->audio_decoders : table->video_decoders, 1, 0) < 0) {
        probe->decoder_ctx = nullptr;
        table->probes[index] = probe; // kept without decoder: the pass ignores the stream
        return probe;
    }
    AVCodecContext *ctx = probe->decoder_ctx;
    enum AVCodecID id = ctx->codec_id;
    probe->mpeg12 = id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO;
    if (is_vc1_family(id))
        probe->vc1_mode = table->format_name && strcmp(table->format_name, "asf") == 0 ? 2 : 1;
    probe->parser = av_parser_init(probe->vc1_mode ? AV_CODEC_ID_VC1 : id);
    const char *filter_name = nullptr;
    if (probe->parser) {
        probe->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        if (id == AV_CODEC_ID_H264 && ctx->extradata_size >= 8 && ctx->extradata[0] == 1 &&
            split_param_sets(id, ctx->extradata + 8, ctx->extradata_size - 8) == 0)
            filter_name = "h264_mp4toannexb"; // length-prefixed units: the parser wants start codes
        else if (id == AV_CODEC_ID_AAC && stream->nb_frames == 0)
            filter_name = "aac_adtstoasc";
        else if (id == AV_CODEC_ID_MPEG4)
            filter_name = "mpeg4_unpack_bframes";
    }
    if (filter_name && !(probe->bsf = av_bsf_get_by_name(filter_name))) {
        free_stream_probe(probe);
        return nullptr;
    }
    probe->length_prefixed = probe->bsf && strcmp(filter_name, "h264_mp4toannexb") == 0;
    probe->stream = stream;
    probe->demuxer_parsed = -1;
    if (audio || probe->mpeg12 || probe->vc1_mode) {
        probe->decode_step = audio ? decode_audio_step : decode_video_step;
        if (!(probe->frame = av_frame_alloc())) {
            free_stream_probe(probe);
            return nullptr;
        }
    }
    if (probe->vc1_mode == 2 && probe->parser)
        feed_vc1_sequence_header(probe, ctx);
    table->probes[index] = probe;
    return probe;
}

// Decodes one packet with the probe's step; a decoder that holds it back is drained once and
// reset, so each probe decode stands alone (the old decoding calls worked that way).
static void probe_decode(stream_probe_t *probe, AVCodecContext *ctx, const AVPacket *pkt,
                         int *got_frame, bool drain_on_consumed_only)
{
    *got_frame = 0;
    int ret = probe->decode_step(ctx, probe->frame, got_frame, pkt);
    if (*got_frame)
        return;
    if (drain_on_consumed_only && ret <= 0)
        return;
    probe->decode_step(ctx, probe->frame, got_frame, nullptr);
    avcodec_flush_buffers(ctx);
}

int extradata_index_for_packet(stream_probe_t *probe, AVCodecContext *ctx, const AVPacket *pkt)
{
    extradata_list_t *list = &probe->extradata;
    if (!(pkt->flags & AV_PKT_FLAG_KEY) && list->count > 0)
        return list->current;
    size_t side_size = 0;
    const uint8_t *side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &side_size);
    const uint8_t *candidate;
    int size;
    if (side && side_size <= INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        candidate = side;
        size = (int)side_size;
    } else {
        side = nullptr;
        candidate = ctx->extradata;
        size = ctx->extradata_size > 0 ? ctx->extradata_size : 0;
    }
    if (!side && probe->parser) {
        bool has_split = codec_has_param_set_split(ctx->codec_id);
        int boundary = has_split && !probe->bsf
                           ? split_param_sets(ctx->codec_id, pkt->data, pkt->size)
                           : 0;
        if (boundary > 0) {
            int offset = find_param_set_offset(ctx, pkt);
            if (offset >= boundary)
                offset = 0;
            candidate = pkt->data + offset;
            size = boundary - offset;
        } else if (list->count > 0)
            return list->current;
        else if (!has_split && probe->bsf && ctx->codec_id == AV_CODEC_ID_AAC && probe->frame) {
            // The filter writes the stream's configuration; the decoded frame gives the length.
            av_bsf_free(&probe->bsf_ctx);
            AVPacket *filtered = av_packet_alloc();
            if (!filtered)
                return -1;
            apply_bitstream_filter(probe, ctx, filtered, pkt, "aac_adtstoasc");
            av_packet_free(&filtered);
            int got_frame;
            probe_decode(probe, ctx, pkt, &got_frame, true);
            probe->length_from_frame = 1;
            candidate = ctx->extradata;
            size = ctx->extradata_size > 0 ? ctx->extradata_size : 0;
        }
    }
    if (list->count == 0) {
        extradata_entry_t *entry = grow_extradata_list(list, 1);
        if (!entry)
            return -1;
        if (size > 0) {
            if (!(entry->data = copy_padded(candidate, size))) {
                free_extradata_list(list);
                return -1;
            }
            entry->size = size;
        }
        list->current = 0;
        return 0;
    }
    if (same_bytes(&list->entries[list->current], candidate, size))
        return list->current;
    for (int32_t i = 0; i < list->count; i++) {
        if (i != list->current && same_bytes(&list->entries[i], candidate, size)) {
            list->current = i;
            return i;
        }
    }
    uint8_t *copy = size > 0 ? copy_padded(candidate, size) : nullptr;
    if (size > 0 && !copy)
        return -1;
    extradata_entry_t *entry = grow_extradata_list(list, list->count + 1);
    if (!entry) {
        av_free(copy);
        return -1;
    }
    entry->data = copy;
    entry->size = size;
    list->current = list->count - 1;
    return list->current;
}

int parser_reports_duration(enum AVCodecID codec_id)
{
    return codec_id != AV_CODEC_ID_AAC;
}

int parse_packet_picture_type(stream_probe_t *probe, AVCodecContext *ctx, AVPacket *pkt)
{
    if (!probe->parser)
        return 0;
    uint8_t *out_data;
    int out_size;
    probe->results = probe->parser;
    if (probe->length_prefixed) {
        const AVCodecParserContext *dp = probe->stream && probe->follows_demuxer >= 0
                                             ? demuxer_parse_of(probe, pkt)
                                             : nullptr;
        if (probe->follows_demuxer == 1 && !dp)
            probe->follows_demuxer = -1;
        const uint8_t *data;
        int size;
        int ret = length_prefixed_parser_input(probe, ctx, pkt, &data, &size);
        if (ret < 0) {
            // The demuxer's parser saw this packet, which the probe's does not: not yet followed,
            // it is not followed from here on; followed, it still is (the probe's has rested).
            if (probe->follows_demuxer == 0)
                probe->follows_demuxer = -1;
            return ret;
        }
        if (probe->follows_demuxer == 1) {
            probe->results = dp;
            return dp->pict_type < 0 ? 0 : dp->pict_type;
        }
        av_parser_parse2(probe->parser, ctx, &out_data, &out_size, data, size, pkt->pts,
                         pkt->dts, pkt->pos);
        if (probe->follows_demuxer == 0 && dp && same_findings(dp, probe->parser))
            probe->follows_demuxer = 1;
        return probe->parser->pict_type < 0 ? 0 : probe->parser->pict_type;
    }
    AVPacket *in = av_packet_alloc();
    if (!in)
        return AVERROR(ENOMEM);
    int ret;
    enum AVCodecID id = ctx->codec_id;
    if (probe->vc1_mode == 2)
        ret = make_start_code_packet(probe, pkt, in, 0x0D,
                                     id == AV_CODEC_ID_VC1 || id == AV_CODEC_ID_VC1IMAGE);
    else if (probe->bsf)
        ret = apply_bitstream_filter(probe, ctx, in, pkt, nullptr);
    else
        ret = av_packet_ref(in, pkt);
    if (ret < 0) {
        av_packet_free(&in);
        return ret;
    }
    av_parser_parse2(probe->parser, ctx, &out_data, &out_size, in->data, in->size, pkt->pts,
                     pkt->dts, pkt->pos);
    int pict_type = probe->parser->pict_type;
    if ((probe->mpeg12 || probe->vc1_mode) && probe->frame && (in->flags & AV_PKT_FLAG_KEY) &&
        pict_type != AV_PICTURE_TYPE_I) {
        // The container's key flag is checked against what the decoder makes of the picture.
        int got_frame;
        probe_decode(probe, ctx, in, &got_frame, false);
        if (got_frame) {
            if (probe->frame->pict_type != AV_PICTURE_TYPE_I)
                pkt->flags &= ~AV_PKT_FLAG_KEY;
            pict_type = probe->frame->pict_type;
            av_frame_unref(probe->frame);
        }
    }
    av_packet_free(&in);
    return pict_type < 0 ? 0 : pict_type;
}

void free_stream_probes(stream_probe_table_t *table, AVFormatContext *format_ctx)
{
    (void)format_ctx; // each probe owns everything it holds
    for (int32_t i = 0; i < table->count; i++)
        free_stream_probe(table->probes[i]);
    free(table->probes);
    table->probes = nullptr;
    table->count = 0;
}
