#include "reader/index_build.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "reader/decode.h"
#include "reader/index_file.h"
#include "reader/stream_probe.h"
#include "reader/timestamps.h"
#include "reader/utils.h"

namespace {

// Audio samples beyond this total are not indexed (a frame length is a 32-bit count).
const int64_t AUDIO_TOTAL_LIMIT = INT32_MAX;

// A record whose writing waits (index_pass_t::held).
struct held_record_t {
    int32_t type; // INDEX_TYPE_VIDEO or INDEX_TYPE_AUDIO
    index_record_head_t head;
    index_video_line_t video;
    index_audio_line_t audio;
};

// Whether a change from one extradata variant to another drops a picture.
struct variant_change_t {
    int32_t from, to;
    bool drops;
};

// Records held at most: past that they are written, and the picture they begin with stays
// shown whatever follows.
const size_t HELD_RECORDS_LIMIT = 1 << 16;

// Working state of one pass.
struct index_pass_t {
    FILE *index;
    char *index_name;      // the index file's name; malloc'ed
    char *index_temp_name; // the name the file is written under until the pass ends; malloc'ed,
                           // null when it is written in place
    int index_error;       // errno of a file that could not be given the index's name
    long video_line_pos;
    long audio_line_pos;
    stream_probe_table_t probes;
    video_frame_entry_t *video_list;
    uint32_t video_capacity;
    uint32_t video_count;
    audio_frame_entry_t *audio_list;
    uint32_t audio_capacity;
    uint32_t audio_count;
    uint32_t keyframe_count;
    uint32_t invisible_count;
    int64_t audio_total;
    int32_t first_sample_rate;
    int64_t video_area;
    int32_t video_attached_pic;
    int64_t last_keyframe_pts;
    int64_t first_dts;
    int64_t file_size;
    AVPacket *empty;     // sent to drain a decoder
    AVFrame *work_frame; // used when the video reader has no frame of its own
    // MPEG-1/2 video: libavcodec's decoder drops the reference picture it holds back when a
    // sequence header makes it start afresh (a new picture size or shape), so that picture is
    // never shown. The records from the active stream's last reference picture on wait until
    // the next one, which tells whether it was dropped; a dropped one is written with EDI=-1.
    std::vector<held_record_t> held;
    uint32_t held_anchor;       // list number of the picture whose record leads `held`; 0: none
    AVPacket *sequence_key;     // the active stream's last key packet
    int32_t last_video_variant; // extradata variant of the active stream's last packet; -1: none
    std::vector<variant_change_t> changes_tried; // each tried once: the headers decide
};

const char *pixel_format_name(int fmt)
{
    const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
    return name ? name : "none";
}

const char *sample_format_name(int fmt)
{
    const char *name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(fmt));
    return name ? name : "none";
}

int bits_per_sample_of(const AVCodecContext *ctx)
{
    if (ctx->bits_per_raw_sample > 0)
        return ctx->bits_per_raw_sample;
    if (ctx->bits_per_coded_sample > 0)
        return ctx->bits_per_coded_sample;
    return 8 * av_get_bytes_per_sample(ctx->sample_fmt);
}

// The context's frame size in samples. The aptX demuxers give the size of their packets in
// bytes there: blocks of `block_align` bytes (4 for aptX, 6 for aptX HD) of 4 samples each.
int frame_size_in_samples(const AVCodecContext *ctx)
{
    if ((ctx->codec_id == AV_CODEC_ID_APTX || ctx->codec_id == AV_CODEC_ID_APTX_HD) &&
        ctx->block_align > 0)
        return ctx->frame_size / ctx->block_align * 4;
    return ctx->frame_size;
}

bool is_picture_attachment(const AVStream *st)
{
    return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// Whether one VP9 frame (its first byte) is shown: show_existing_frame or show_frame, whose
// bits sit one lower in profile 3 (a reserved bit follows the profile there).
bool vp9_frame_shown(uint8_t b)
{
    return (b & 0x30) == 0x30 ? (b & 0x05) != 0 : (b & 0x0A) != 0;
}

// A VP9 superframe (several frames in one packet, an index at its end) is shown when any of
// its frames is: libvpx puts a hidden alt-ref frame and a shown frame together.
bool vp9_packet_shown(const uint8_t *data, int size)
{
    const uint8_t marker = data[size - 1];
    if ((marker & 0xE0) == 0xC0) {
        const int frames = (marker & 0x07) + 1;
        const int mag = ((marker >> 3) & 0x03) + 1;
        const int index_size = 2 + mag * frames;
        if (size >= index_size && data[size - index_size] == marker) {
            const uint8_t *idx = data + size - index_size + 1;
            int64_t offset = 0;
            for (int i = 0; i < frames; i++) {
                uint32_t frame_size = 0;
                for (int j = 0; j < mag; j++)
                    frame_size |= static_cast<uint32_t>(*idx++) << (j * 8);
                if (frame_size == 0 || offset + frame_size > size - index_size)
                    break;
                if (vp9_frame_shown(data[offset]))
                    return true;
                offset += frame_size;
            }
            return false;
        }
    }
    return vp9_frame_shown(data[0]);
}

// A VP8 or VP9 frame that is decoded but not shown.
bool is_invisible_frame(int codec_id, const AVPacket *pkt)
{
    if (pkt->size < 1 || !pkt->data)
        return false;
    if (codec_id == AV_CODEC_ID_VP8)
        return (pkt->data[0] & 0x10) == 0;
    if (codec_id == AV_CODEC_ID_VP9)
        return !vp9_packet_shown(pkt->data, pkt->size);
    return false;
}

index_record_head_t record_head(const AVStream *st, const AVCodecContext *ctx, int type,
                                const AVPacket *pkt, int extradata_index)
{
    index_record_head_t head{};
    head.stream_index = st->index;
    head.type = type;
    head.codec_id = ctx->codec_id;
    head.time_base = st->time_base;
    head.pos = pkt ? pkt->pos : -1;
    head.pts = pkt ? pkt->pts : AV_NOPTS_VALUE;
    head.dts = pkt ? pkt->dts : AV_NOPTS_VALUE;
    head.extradata_index = extradata_index;
    return head;
}

// Writes the held records in their order; nothing is held afterwards.
void release_held_records(index_pass_t *pass)
{
    for (const held_record_t &r : pass->held) {
        if (r.type == INDEX_TYPE_VIDEO)
            write_video_record(pass->index, &r.head, &r.video);
        else
            write_audio_record(pass->index, &r.head, &r.audio);
    }
    pass->held.clear();
    pass->held_anchor = 0;
}

// A record is written, or held after the picture that `held` waits on.
void put_record(index_pass_t *pass, int32_t type, const index_record_head_t *head,
                const index_video_line_t *video, const index_audio_line_t *audio)
{
    if (pass->held_anchor) {
        held_record_t r{};
        r.type = type;
        r.head = *head;
        if (video)
            r.video = *video;
        if (audio)
            r.audio = *audio;
        pass->held.push_back(r);
        if (pass->held.size() >= HELD_RECORDS_LIMIT)
            release_held_records(pass);
        return;
    }
    if (type == INDEX_TYPE_VIDEO)
        write_video_record(pass->index, head, video);
    else
        write_audio_record(pass->index, head, audio);
}

// Whether the MPEG-1/2 decoder loses the picture it holds back at key packet `pkt`, whose
// sequence header differs from `header`, the one of the key packet `before`. A decoder of its
// own tells: given `before` twice, it shows the first and holds the second, which then comes
// out at `pkt` or never.
bool sequence_change_drops_picture(const AVCodec *codec, const extradata_entry_t *header,
                                   const AVPacket *before, const AVPacket *pkt)
{
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVPacket *p = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    unsigned shown = 0;
    bool opened = false;
    if (ctx && p && frame) {
        if (header->size > 0 && header->data) {
            ctx->extradata = static_cast<uint8_t *>(
                av_mallocz(static_cast<size_t>(header->size) + AV_INPUT_BUFFER_PADDING_SIZE));
            if (ctx->extradata) {
                memcpy(ctx->extradata, header->data, header->size);
                ctx->extradata_size = header->size;
            }
        }
        ctx->thread_count = 1;
        opened = avcodec_open2(ctx, codec, nullptr) >= 0;
    }
    const AVPacket *order[] = {before, before, pkt, nullptr};
    for (int k = 0; opened && k < 4; k++) {
        int ret;
        if (order[k]) {
            if (av_packet_ref(p, order[k]) < 0)
                break;
            p->pts = p->dts = k;
            ret = avcodec_send_packet(ctx, p);
            av_packet_unref(p);
        } else {
            ret = avcodec_send_packet(ctx, nullptr);
        }
        if (ret < 0 && ret != AVERROR(EAGAIN))
            break;
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            if (frame->pts >= 0 && frame->pts < 3)
                shown |= 1u << static_cast<unsigned>(frame->pts);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&p);
    avcodec_free_context(&ctx);
    return (shown & 1) && !(shown & 2) && (shown & 4);
}

// The picture whose record leads `held` is never shown: a hidden frame with the variant of the
// frame before it, written with EDI=-1 (which a load reads the same way).
void hide_held_anchor(index_pass_t *pass)
{
    video_frame_entry_t *e = &pass->video_list[pass->held_anchor];
    if (e->flags & VFRAME_HIDDEN) // key B-pictures changing headers again (a damaged stream)
        return;
    e->flags |= VFRAME_HIDDEN;
    e->extradata_index =
        pass->held_anchor > 1 ? pass->video_list[pass->held_anchor - 1].extradata_index : 0;
    pass->invisible_count++;
    pass->held.front().head.extradata_index = -1;
}

// Field, repeat count and output picture number from the probe's parser findings (after it
// parsed the packet).
void field_and_repeat(stream_probe_t *probe, const AVCodecContext *ctx, int32_t *field,
                      int32_t *repeat, int32_t *poc)
{
    const AVCodecParserContext *pc = probe->results;
    if (!pc) {
        *repeat = 1;
        *field = probe->last_field;
        *poc = 0;
        return;
    }
    if (pc->picture_structure == AV_PICTURE_STRUCTURE_TOP_FIELD ||
        pc->picture_structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD) {
        *repeat = pc->repeat_pict;
        *field = pc->picture_structure == AV_PICTURE_STRUCTURE_TOP_FIELD ? 1 : 2;
    } else {
        if (pc->field_order == AV_FIELD_TT || pc->field_order == AV_FIELD_TB)
            *field = 1;
        else if (pc->field_order == AV_FIELD_BB || pc->field_order == AV_FIELD_BT)
            *field = 2;
        else
            *field = probe->last_field;
        // The parsers of these codecs count repeats in fields already; the others in frames.
        bool counts_fields = ctx->codec_id == AV_CODEC_ID_MPEG2VIDEO ||
                             ctx->codec_id == AV_CODEC_ID_H264 ||
                             (ctx->ticks_per_frame == 2 &&
                              ctx->codec_id != AV_CODEC_ID_MPEG1VIDEO);
        if (pc->repeat_pict != 0 && counts_fields)
            *repeat = pc->repeat_pict;
        else
            *repeat = 2 * pc->repeat_pict + 1;
    }
    probe->last_field = *field;
    *poc = pc->output_picture_number;
}

// The picture size at a packet the parser has seen: the parser's when it reports one (it
// follows the packet's own parameter sets, while the probe's decoder stops decoding once the
// pixel format is known and so keeps the first size), else the decoder context's. A size no
// decoder would take is not believed.
void packet_picture_size(const stream_probe_t *probe, const AVCodecContext *ctx, int *width,
                         int *height)
{
    *width = ctx->width;
    *height = ctx->height;
    const AVCodecParserContext *pc = probe->results;
    if (pc && pc->width > 0 && pc->height > 0 &&
        av_image_check_size(pc->width, pc->height, 0, nullptr) == 0) {
        *width = pc->width;
        *height = pc->height;
    }
}

// Makes `st` the active video stream: the list restarts and the reader takes the stream.
void take_over_video(index_pass_t *pass, lavf_stream_reader_t *vr, const AVStream *st,
                     AVCodecContext *ctx)
{
    release_held_records(pass);
    av_packet_unref(pass->sequence_key);
    pass->last_video_variant = -1;
    pass->changes_tried.clear();
    rewrite_active_video_line(pass->index, pass->video_line_pos, st->index);
    memset(pass->video_list, 0, (size_t)(pass->video_count + 1) * sizeof(video_frame_entry_t));
    pass->video_count = 0;
    vr->codec_ctx = ctx;
    vr->codec_id = ctx->codec_id;
    vr->stream_index = st->index;
    // The list now holds this stream's timestamps: its time base is taken afresh.
    vr->time_base = AVRational{0, 0};
    pass->video_area = (int64_t)ctx->width * ctx->height;
    pass->video_attached_pic = is_picture_attachment(st);
    vr->video.initial_width = vr->video.max_width = ctx->width;
    vr->video.initial_height = vr->video.max_height = ctx->height;
    vr->video.colorspace = ctx->colorspace;
    pass->last_keyframe_pts = AV_NOPTS_VALUE;
}

// 0, or -1 on a failure that ends the pass.
int index_video_packet(index_pass_t *pass, lavf_stream_reader_t *vr, lavf_stream_reader_t *ar,
                       const lavf_index_options_t *opt, const AVStream *st,
                       stream_probe_t *probe, AVPacket *pkt, int extradata_index)
{
    AVCodecContext *ctx = probe->decoder_ctx;
    if (ctx->pix_fmt == AV_PIX_FMT_NONE) {
        AVFrame *frame = vr->frame ? vr->frame : pass->work_frame;
        int got = 0;
        decode_video_step(ctx, frame, &got, pkt);
        av_frame_unref(frame);
    }

    if (ar->dv_in_avi == -1 && vr->stream_index < 0 && ctx->codec_id == AV_CODEC_ID_DVVIDEO &&
        !opt->audio_forced) {
        ar->dv_in_avi = 1;
        take_over_video(pass, vr, st, ctx);
    } else {
        int64_t area = (int64_t)ctx->width * ctx->height;
        bool better = area > pass->video_area ||
                      (pass->video_attached_pic && !is_picture_attachment(st));
        bool take;
        if (!opt->video_forced)
            take = vr->stream_index < 0 || (st->index != vr->stream_index && better);
        else
            take = vr->stream_index < 0 && st->index == opt->video_stream;
        if (take)
            take_over_video(pass, vr, st, ctx);
    }

    int pict_type = 0;
    if (probe->parser) {
        pict_type = parse_packet_picture_type(probe, ctx, pkt);
        // A packet its bitstream filter rejects (one cut short by a truncated file) cannot be
        // decoded either: it is left out, so the frames before it are still served.
        if (pict_type == AVERROR(ENOMEM))
            return -1;
        if (pict_type < 0)
            return 0;
    }
    int32_t field, repeat, poc;
    field_and_repeat(probe, ctx, &field, &repeat, &poc);
    int width, height;
    packet_picture_size(probe, ctx, &width, &height);

    bool invisible = is_invisible_frame(ctx->codec_id, pkt);
    const bool sequences_followed = st->index == vr->stream_index && probe->mpeg12;
    if (sequences_followed) {
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        const int32_t before = pass->last_video_variant;
        if (key && pass->held_anchor && pass->sequence_key->size > 0 && before >= 0 &&
            before < probe->extradata.count && extradata_index != before) {
            auto tried = std::find_if(pass->changes_tried.begin(), pass->changes_tried.end(),
                                      [&](const variant_change_t &c) {
                                          return c.from == before && c.to == extradata_index;
                                      });
            if (tried == pass->changes_tried.end()) {
                pass->changes_tried.push_back(variant_change_t{
                    before, extradata_index,
                    sequence_change_drops_picture(ctx->codec, &probe->extradata.entries[before],
                                                  pass->sequence_key, pkt)});
                tried = pass->changes_tried.end() - 1;
            }
            if (tried->drops)
                hide_held_anchor(pass);
        }
        // A B-picture is shown at once; any other the decoder holds until the next.
        if (pict_type != AV_PICTURE_TYPE_B) {
            release_held_records(pass);
            pass->held_anchor = pass->video_count + 1;
        }
        pass->last_video_variant = extradata_index;
        if (key) {
            av_packet_unref(pass->sequence_key);
            if (av_packet_ref(pass->sequence_key, pkt) < 0)
                return -1;
        }
    }
    if (st->index == vr->stream_index) {
        video_frame_entry_t *e = &pass->video_list[++pass->video_count];
        e->pts = pkt->pts;
        e->dts = pkt->dts;
        e->pos = pkt->pos;
        e->number = pass->video_count;
        e->extradata_index = extradata_index;
        e->pict_type = pict_type;
        e->poc = poc;
        e->repeat = repeat;
        e->field = field;
        if (invisible) {
            // Kept as the index file holds it (no timestamps, no position), so that a later
            // open that loads the file sees the same list.
            e->flags |= VFRAME_HIDDEN;
            e->pts = e->dts = AV_NOPTS_VALUE;
            e->pos = -1;
            pass->invisible_count++;
        }
        if (e->pts != AV_NOPTS_VALUE && pass->last_keyframe_pts != AV_NOPTS_VALUE &&
            e->pts < pass->last_keyframe_pts)
            e->flags |= VFRAME_BEFORE_KEY;
        if (pkt->flags & AV_PKT_FLAG_KEY) {
            e->flags |= VFRAME_KEY;
            pass->keyframe_count++;
            pass->last_keyframe_pts = e->pts;
        }
        if (vr->time_base.num == 0)
            vr->time_base = st->time_base;
        if (width > vr->video.max_width)
            vr->video.max_width = width;
        if (height > vr->video.max_height)
            vr->video.max_height = height;
        if (grow_frame_list(reinterpret_cast<void **>(&pass->video_list), &pass->video_capacity,
                            pass->video_count, sizeof(video_frame_entry_t)) < 0)
            return -1;
    }

    if (probe->extradata.count > 0) {
        extradata_entry_t *x = &probe->extradata.entries[probe->extradata.current];
        if (width > x->width)
            x->width = width;
        if (height > x->height)
            x->height = height;
        if (x->pix_fmt == -1)
            x->pix_fmt = ctx->pix_fmt;
        if (x->bits_per_sample == 0)
            x->bits_per_sample = ctx->bits_per_coded_sample;
        if (x->codec_id == 0)
            x->codec_id = ctx->codec_id;
        if (x->codec_tag == 0)
            x->codec_tag = ctx->codec_tag;
    }

    index_record_head_t head = record_head(st, ctx, INDEX_TYPE_VIDEO, pkt, extradata_index);
    // A hidden frame is written without position and timestamps: that is how a load knows it.
    if (invisible) {
        head.pos = -1;
        head.pts = AV_NOPTS_VALUE;
        head.dts = AV_NOPTS_VALUE;
    }
    index_video_line_t line{};
    line.key = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    line.pict_type = pict_type;
    line.poc = poc;
    line.repeat = repeat;
    line.field = field;
    line.width = width;
    line.height = height;
    line.format = pixel_format_name(ctx->pix_fmt);
    line.colorspace = ctx->colorspace;
    put_record(pass, INDEX_TYPE_VIDEO, &head, &line, nullptr);
    return 0;
}

// Samples of one audio packet learnt by decoding it (alone, drained and flushed, unless its
// decoder holds samples back); 0 when none came out.
int audio_length_by_decoding(index_pass_t *pass, stream_probe_t *probe, AVCodecContext *ctx,
                             const AVPacket *pkt)
{
    if (!probe->decode_step || !probe->frame)
        return 0;
    // Every sample counts, as the audio reader's decoders keep them all: a packet that the
    // demuxer marks for trimming (priming, an edit list starting inside it) counts whole.
    ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    // A decoder that holds samples back (WMA keeps each frame's overlap, and a frame's bits
    // may begin in the packet before) gives a packet's samples only in sequence: what is
    // ready once it has the packet is the packet's, what it still holds comes at the end.
    if (ctx->codec->capabilities & AV_CODEC_CAP_DELAY)
        probe->decodes_in_sequence = 1;
    int got = 0;
    int ret = probe->decode_step(ctx, probe->frame, &got, pkt);
    if (ret < 0) {
        // Keep what the frame knew of the stream's shape for the lines written from the context.
        int channels = compat_layout_channels(compat_frame_channel_layout(probe->frame));
        if (channels > 0 && channels != compat_codec_channels(ctx)) {
            av_channel_layout_uninit(&ctx->ch_layout);
            ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
            ctx->ch_layout.nb_channels = channels;
        }
        if (probe->frame->sample_rate > 0)
            ctx->sample_rate = probe->frame->sample_rate;
        return 0;
    }
    int length = 0;
    if (probe->decodes_in_sequence) {
        while (got) {
            length += probe->frame->nb_samples;
            if (probe->decode_step(ctx, probe->frame, &got, nullptr) < 0)
                break;
        }
        return length;
    }
    bool drained = false;
    while (got) {
        length += probe->frame->nb_samples;
        drained = true;
        if (probe->decode_step(ctx, probe->frame, &got, pass->empty) < 0)
            break;
    }
    if (drained)
        avcodec_flush_buffers(ctx);
    return length;
}

// Joined MPEG audio or ADTS streams change their rate in the frame headers, which the parser
// does not pass on to the context: the context follows the headers, keeping its ratio to them
// (the AAC decoder doubles the core rate when it finds SBR).
void follow_frame_header_rate(stream_probe_t *probe, AVCodecContext *ctx, const AVPacket *pkt)
{
    const int rate = frame_header_sample_rate(ctx->codec_id, pkt->data, pkt->size);
    if (rate <= 0)
        return;
    if (probe->header_rate > 0 && rate != probe->header_rate && ctx->sample_rate > 0)
        ctx->sample_rate = static_cast<int>(static_cast<int64_t>(ctx->sample_rate) * rate /
                                            probe->header_rate);
    probe->header_rate = rate;
}

int index_audio_packet(index_pass_t *pass, lavf_stream_reader_t *ar, audio_output_t *ao,
                       const lavf_index_options_t *opt, const AVStream *st,
                       stream_probe_t *probe, AVPacket *pkt, int extradata_index)
{
    AVCodecContext *ctx = probe->decoder_ctx;
    if (ar->stream_index < 0 && (!opt->audio_forced || st->index == opt->audio_stream)) {
        rewrite_active_audio_line(pass->index, pass->audio_line_pos, st->index);
        ar->codec_ctx = ctx;
        ar->codec_id = ctx->codec_id;
        ar->stream_index = st->index;
    }
    int bits = bits_per_sample_of(ctx);

    int length = 0;
    if (probe->parser && parser_reports_duration(ctx->codec_id)) {
        uint8_t *out = nullptr;
        int out_size = 0;
        av_parser_parse2(probe->parser, ctx, &out, &out_size, pkt->data, pkt->size, pkt->pts,
                         pkt->dts, pkt->pos);
        length = probe->parser->duration;
    }
    follow_frame_header_rate(probe, ctx, pkt);
    if (length == 0 && probe->delay_count == 0)
        length = frame_size_in_samples(ctx);
    if (length == 0 && probe->length_from_frame && probe->frame)
        length = probe->frame->nb_samples;
    if (length == 0)
        length = audio_length_by_decoding(pass, probe, ctx, pkt);
    if (length <= 0) {
        length = -1;
        probe->delay_count++;
        if (probe->parser) {
            av_parser_close(probe->parser);
            probe->parser = nullptr;
        }
    }

    if (st->index == ar->stream_index) {
        if (length > 0)
            pass->audio_total += length;
        if (pass->audio_total <= AUDIO_TOTAL_LIMIT) {
            audio_frame_entry_t *e = &pass->audio_list[++pass->audio_count];
            e->pts = pkt->pts;
            e->dts = pkt->dts;
            e->pos = pkt->pos;
            e->number = pass->audio_count;
            e->extradata_index = extradata_index;
            e->sample_rate = ctx->sample_rate;
            if (length > 0 && pass->audio_count > probe->delay_count)
                pass->audio_list[pass->audio_count - probe->delay_count].length = length;
            if (pass->first_sample_rate == 0)
                pass->first_sample_rate = ctx->sample_rate;
            if (grow_frame_list(reinterpret_cast<void **>(&pass->audio_list),
                                &pass->audio_capacity, pass->audio_count,
                                sizeof(audio_frame_entry_t)) < 0)
                return -1;
        }
        int channels = compat_codec_channels(ctx);
        if (compat_codec_channel_layout(ctx) == 0 && channels > 0) {
            av_channel_layout_uninit(&ctx->ch_layout);
            av_channel_layout_default(&ctx->ch_layout, channels);
        }
        uint64_t layout = compat_codec_channel_layout(ctx);
        if (ao) {
            if (compat_layout_channels(layout) > compat_layout_channels(ao->output_channel_layout))
                ao->output_channel_layout = layout;
            ao->output_sample_format =
                better_sample_format(ao->output_sample_format, ctx->sample_fmt);
            if (pass->first_sample_rate > ao->output_sample_rate)
                ao->output_sample_rate = pass->first_sample_rate;
            ao->output_bits_per_sample = bits;
        }
        if (ar->time_base.num == 0)
            ar->time_base = st->time_base;
    }

    if (probe->extradata.count > 0) {
        extradata_entry_t *x = &probe->extradata.entries[probe->extradata.current];
        if (x->channel_layout == 0)
            x->channel_layout = compat_codec_channel_layout(ctx);
        if (x->sample_rate == 0)
            x->sample_rate = ctx->sample_rate;
        if (x->sample_fmt == -1)
            x->sample_fmt = ctx->sample_fmt;
        if (x->bits_per_sample == 0)
            x->bits_per_sample = bits;
        if (x->block_align == 0)
            x->block_align = ctx->block_align;
        if (x->codec_id == 0)
            x->codec_id = ctx->codec_id;
        if (x->codec_tag == 0)
            x->codec_tag = ctx->codec_tag;
    }

    index_record_head_t head = record_head(st, ctx, INDEX_TYPE_AUDIO, pkt, extradata_index);
    index_audio_line_t line{};
    line.channels = compat_codec_channels(ctx);
    line.layout = compat_codec_channel_layout(ctx);
    line.sample_rate = ctx->sample_rate;
    line.format = sample_format_name(ctx->sample_fmt);
    line.bits_per_sample = bits;
    line.length = length;
    put_record(pass, INDEX_TYPE_AUDIO, &head, nullptr, &line);
    return 0;
}

// Held within 0..100 and computed in floating point: timestamps far apart must not overflow.
int progress_percent(const index_pass_t *pass, const AVFormatContext *fmt, const AVStream *st,
                     const AVPacket *pkt)
{
    double percent = 0;
    int64_t seconds = fmt->duration / 1000000;
    if (pkt->pos > 0 && pass->file_size > 0)
        percent = (double)pkt->pos / (double)pass->file_size * 100.0 + 0.5;
    else if (fmt->duration > 0 && pass->first_dts != AV_NOPTS_VALUE &&
             pkt->dts != AV_NOPTS_VALUE && seconds > 0 && st->time_base.den != 0)
        percent = (double)st->time_base.num / st->time_base.den *
                      (((double)pkt->dts - (double)pass->first_dts) * 100.0) / (double)seconds +
                  0.5;
    return percent > 100.0 ? 100 : percent > 0.0 ? (int)percent : 0;
}

// Lengths of the frames the audio decoders still hold, one drain record each.
void drain_audio_decoders(index_pass_t *pass, lavf_stream_reader_t *ar, AVFormatContext *fmt)
{
    for (int32_t i = 0; i < pass->probes.count; i++) {
        stream_probe_t *probe = pass->probes.probes[i];
        if (!probe || !probe->decoder_ctx ||
            (probe->delay_count < 1 && !probe->decodes_in_sequence) || !probe->decode_step ||
            !probe->frame || i >= (int32_t)fmt->nb_streams)
            continue;
        const AVStream *st = fmt->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        // A decoder fed in sequence may hold more than the frames it fell behind by: the
        // samples after those belong to the last frame.
        for (uint32_t k = 1; k <= probe->delay_count || probe->decodes_in_sequence; k++) {
            int got = 0;
            if (probe->decode_step(probe->decoder_ctx, probe->frame, &got, pass->empty) < 0) {
                if (k > probe->delay_count)
                    break;
                continue;
            }
            int length = got ? probe->frame->nb_samples : 0;
            if (k > probe->delay_count && length <= 0)
                break;
            if (i == ar->stream_index && pass->audio_total <= AUDIO_TOTAL_LIMIT) {
                pass->audio_total += length;
                int64_t slot = (int64_t)pass->audio_count - probe->delay_count + k;
                if (slot >= 1 && slot <= (int64_t)pass->audio_count)
                    pass->audio_list[slot].length = length;
                else if (slot > (int64_t)pass->audio_count && pass->audio_count >= 1 &&
                         pass->audio_list[pass->audio_count].length <= INT32_MAX - length)
                    pass->audio_list[pass->audio_count].length += length;
            }
            index_record_head_t head =
                record_head(st, probe->decoder_ctx, INDEX_TYPE_AUDIO, nullptr, -1);
            write_audio_drain_record(pass->index, &head, length);
        }
    }
}

// Demuxer index entries of a stream, copied (av_malloc); null with count 0 when it has none.
// -1 when memory runs out.
int copy_stream_index_entries(AVStream *st, AVIndexEntry **entries, int32_t *count)
{
    *entries = nullptr;
    *count = 0;
    int n = compat_index_entry_count(st);
    if (n <= 0)
        return 0;
    auto *copy = static_cast<AVIndexEntry *>(av_malloc((size_t)n * sizeof(AVIndexEntry)));
    if (!copy)
        return -1;
    for (int i = 0; i < n; i++)
        copy[i] = compat_index_entry(st, i);
    *entries = copy;
    *count = n;
    return 0;
}

// ASF keeps no usable index of its own: a video stream's entries become the key frames of the
// active video list and an audio stream's the frames of the active audio list; other streams
// have none. Null with count 0 when nothing qualifies or memory runs out.
void asf_index_entries(const index_pass_t *pass, const AVStream *st, AVIndexEntry **entries,
                       int32_t *count)
{
    *entries = nullptr;
    *count = 0;
    enum AVMediaType type = st->codecpar->codec_type;
    uint32_t room = type == AVMEDIA_TYPE_VIDEO   ? pass->keyframe_count
                    : type == AVMEDIA_TYPE_AUDIO ? pass->audio_count
                                                 : 0;
    if (room == 0 || (type == AVMEDIA_TYPE_VIDEO && !pass->video_list) ||
        (type == AVMEDIA_TYPE_AUDIO && !pass->audio_list))
        return;
    auto *out = static_cast<AVIndexEntry *>(av_mallocz((size_t)room * sizeof(AVIndexEntry)));
    if (!out)
        return;
    int32_t n = 0;
    if (type == AVMEDIA_TYPE_VIDEO) {
        for (uint32_t i = 1; i <= pass->video_count && (uint32_t)n < room; i++) {
            const video_frame_entry_t *e = &pass->video_list[i];
            if (!(e->flags & VFRAME_KEY) || (e->pts == AV_NOPTS_VALUE && e->dts == AV_NOPTS_VALUE))
                continue;
            out[n].pos = e->pos;
            out[n].timestamp = e->pts != AV_NOPTS_VALUE ? e->pts : e->dts;
            out[n].flags = AVINDEX_KEYFRAME;
            n++;
        }
    } else {
        for (uint32_t i = 1; i <= pass->audio_count && (uint32_t)n < room; i++) {
            const audio_frame_entry_t *e = &pass->audio_list[i];
            if (e->pts == AV_NOPTS_VALUE && e->dts == AV_NOPTS_VALUE)
                continue;
            out[n].pos = e->pos;
            out[n].timestamp = e->pts != AV_NOPTS_VALUE ? e->pts : e->dts;
            out[n].flags = AVINDEX_KEYFRAME;
            n++;
        }
    }
    if (n == 0) {
        av_free(out);
        return;
    }
    *entries = out;
    *count = n;
}

bool is_indexed_type(const AVStream *st)
{
    enum AVMediaType type = st->codecpar->codec_type;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

int index_type_of(const AVStream *st)
{
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? INDEX_TYPE_VIDEO : INDEX_TYPE_AUDIO;
}

void release_reader_lists(lavf_stream_reader_t *r)
{
    lavf_reset_stream_index(r);
    free_extradata_list(&r->extradata);
    r->codec_ctx = nullptr;
    r->format_ctx = nullptr;
}

// The end of the pass, successful or not: probes, the file, the close callback, and both
// readers' borrowed contexts.
void finish_pass(index_pass_t *pass, lavf_stream_reader_t *vr, lavf_stream_reader_t *ar,
                 AVFormatContext *fmt, const index_progress_t *progress, bool opened)
{
    free_stream_probes(&pass->probes, fmt);
    if (pass->index)
        fclose(pass->index);
    pass->index = nullptr;
    // A pass cut short leaves its file too, as a file written in place would be left: the
    // next open does not trust it and indexes again.
    if (pass->index_temp_name)
        pass->index_error = commit_index_file(pass->index_temp_name, pass->index_name);
    free(pass->index_temp_name);
    free(pass->index_name);
    pass->index_temp_name = nullptr;
    pass->index_name = nullptr;
    free(pass->video_list);
    free(pass->audio_list);
    pass->video_list = nullptr;
    pass->audio_list = nullptr;
    av_packet_free(&pass->empty);
    av_packet_free(&pass->sequence_key);
    av_frame_free(&pass->work_frame);
    pass->held.clear();
    pass->held_anchor = 0;
    if (opened && progress && progress->close)
        progress->close(nullptr);
    vr->format_ctx = nullptr;
    ar->format_ctx = nullptr;
    // The decoders were the probes' and are gone.
    vr->codec_ctx = nullptr;
    ar->codec_ctx = nullptr;
}

void fail_pass(index_pass_t *pass, lavf_stream_reader_t *vr, lavf_stream_reader_t *ar,
               AVFormatContext *fmt, const index_progress_t *progress, bool opened)
{
    finish_pass(pass, vr, ar, fmt, progress, opened);
    release_reader_lists(vr);
    release_reader_lists(ar);
}

// The end-of-input steps; 0, or -1 on a failure.
int complete_index(index_pass_t *pass, lavf_source_t *src, lavf_stream_reader_t *vr,
                   video_output_t *vo, lavf_stream_reader_t *ar, AVFormatContext *fmt,
                   lavf_index_options_t *opt)
{
    release_held_records(pass);
    drain_audio_decoders(pass, ar, fmt);
    write_index_records_end(pass->index);
    if (vr->stream_index < 0) {
        free(pass->video_list);
        pass->video_list = nullptr;
        pass->video_count = 0;
    }
    if (ar->stream_index < 0) {
        free(pass->audio_list);
        pass->audio_list = nullptr;
        pass->audio_count = 0;
    }

    if (ar->stream_index >= 0 && ar->dv_in_avi == 1) {
        AVStream *ast = fmt->streams[ar->stream_index];
        if (compat_index_entry_count(ast) == 0 && pass->video_list) {
            // DV audio inside AVI has no index of its own: it follows the video frames.
            uint32_t n = pass->video_count < pass->audio_count ? pass->video_count
                                                               : pass->audio_count;
            for (uint32_t k = 1; k <= n; k++) {
                const video_frame_entry_t *v = &pass->video_list[k];
                audio_frame_entry_t *a = &pass->audio_list[k];
                a->keyframe = (v->flags & VFRAME_KEY) ? 1 : 0;
                a->number = v->number;
                a->pts = v->pts;
                a->dts = v->dts;
                a->pos = v->pos;
                a->extradata_index = v->extradata_index;
            }
            pass->audio_count = n;
        } else {
            if (opt->video_forced && opt->video_stream == -1) {
                free(pass->video_list);
                pass->video_list = nullptr;
                pass->video_count = 0;
                lavf_reset_stream_index(vr);
            }
            ar->dv_in_avi = 0;
        }
    } else {
        ar->dv_in_avi = 0;
    }

    for (unsigned i = 0; i < fmt->nb_streams; i++)
        if (is_indexed_type(fmt->streams[i]))
            write_stream_duration(pass->index, (int32_t)i, index_type_of(fmt->streams[i]),
                                  fmt->streams[i]->duration);

    const bool asf = !index_entries_are_demuxers(src);
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
        AVStream *st = fmt->streams[i];
        if (!is_indexed_type(st))
            continue;
        AVIndexEntry *entries = nullptr;
        int32_t count = 0;
        if (asf)
            asf_index_entries(pass, st, &entries, &count);
        else if (copy_stream_index_entries(st, &entries, &count) < 0)
            return -1;
        write_stream_index_entries(pass->index, (int32_t)i, index_type_of(st), entries, count);
        lavf_stream_reader_t *owner = (int)i == vr->stream_index   ? vr
                                      : (int)i == ar->stream_index ? ar
                                                                   : nullptr;
        if (owner) {
            av_free(owner->index_entries);
            owner->index_entries = entries;
            owner->index_entries_count = count;
        } else {
            av_free(entries);
        }
    }

    for (int32_t i = 0; i < pass->probes.count && i < (int32_t)fmt->nb_streams; i++) {
        stream_probe_t *probe = pass->probes.probes[i];
        AVStream *st = fmt->streams[i];
        if (!probe || !probe->decoder_ctx || !is_indexed_type(st))
            continue;
        write_extradata_list(pass->index, i, index_type_of(st), &probe->extradata);
        lavf_stream_reader_t *owner = i == vr->stream_index   ? vr
                                      : i == ar->stream_index ? ar
                                                              : nullptr;
        if (owner) {
            free_extradata_list(&owner->extradata);
            owner->extradata = probe->extradata;
            probe->extradata = extradata_list_t{};
        }
    }
    if (vr->stream_index >= 0 && pass->video_count > 0)
        vr->extradata.current = pass->video_list[1].extradata_index;
    if (ar->stream_index >= 0 && pass->audio_count > 0)
        ar->extradata.current = pass->audio_list[1].extradata_index;
    write_index_file_end(pass->index);

    if (vr->stream_index >= 0) {
        vr->video.keyframe_list = static_cast<uint8_t *>(malloc_zeroed(pass->video_count + 1));
        if (!vr->video.keyframe_list)
            return -1;
        vr->frame_list.video = pass->video_list;
        vr->frame_count = pass->video_count;
        pass->video_list = nullptr;
        vr->video.pix_fmt = vr->codec_ctx ? vr->codec_ctx->pix_fmt : AV_PIX_FMT_NONE;
        mark_field_pictures_whole(vr);
        const uint32_t hidden = pass->invisible_count + mark_discarded_frames(vr);
        if (choose_video_seek_base(src, vr, vr->frame_count) != 0)
            return -1;
        measure_video_timing(src, vr, fmt->streams[vr->stream_index]->duration);
        setup_repeat_control(vr, vo, opt);
        setup_invisible_frame_control(vr, vo, hidden);
    }
    if (ar->stream_index >= 0) {
        ar->frame_list.audio = pass->audio_list;
        ar->frame_count = pass->audio_count;
        pass->audio_list = nullptr;
        choose_audio_seek_base(src, ar, ar->frame_count);
        if (opt->av_sync && vr->stream_index >= 0)
            src->av_gap = compute_av_start_gap(vr, vo, ar, pass->first_sample_rate);
    }
    return 0;
}

} // namespace

void *alloc_frame_list(size_t entry_size, uint32_t capacity)
{
    return malloc_zeroed((size_t)capacity * entry_size);
}

int grow_frame_list(void **list, uint32_t *capacity, uint32_t count, size_t entry_size)
{
    if ((uint64_t)count + 1 < *capacity)
        return 0;
    uint64_t grown = (uint64_t)*capacity * 2;
    if (grown > UINT32_MAX || grown > SIZE_MAX / entry_size)
        return -1;
    void *bigger = realloc(*list, (size_t)grown * entry_size);
    if (!bigger)
        return -1;
    memset(static_cast<char *>(bigger) + (size_t)*capacity * entry_size, 0,
           (size_t)(grown - *capacity) * entry_size);
    *list = bigger;
    *capacity = (uint32_t)grown;
    return 0;
}

void lavf_reset_stream_index(lavf_stream_reader_t *r)
{
    if (!r)
        return;
    free(r->frame_list.video); // either member: the same pointer
    r->frame_list.video = nullptr;
    r->frame_count = 0;
    free(r->video.keyframe_list);
    r->video.keyframe_list = nullptr;
    free(r->video.order_converter);
    r->video.order_converter = nullptr;
    av_freep(&r->index_entries);
    r->index_entries_count = 0;
    r->stream_index = -1;
}

bool index_entries_are_demuxers(const lavf_source_t *src)
{
    return !src->format_name || strcmp(src->format_name, "asf") != 0;
}

void build_index_file(lavf_source_t *src, lavf_stream_reader_t *vr, video_output_t *vo,
                      lavf_stream_reader_t *ar, audio_output_t *ao, AVFormatContext *format_ctx,
                      lavf_index_options_t *opt, const index_progress_t *progress)
{
    index_pass_t pass{};
    pass.video_line_pos = pass.audio_line_pos = -1;
    pass.last_keyframe_pts = AV_NOPTS_VALUE;
    pass.first_dts = AV_NOPTS_VALUE;
    // Callers without an output state of their own still get the timing set-up run.
    video_output_t local_vo{};
    if (!vo)
        vo = &local_vo;

    pass.video_list = static_cast<video_frame_entry_t *>(alloc_frame_list(sizeof(video_frame_entry_t)));
    pass.audio_list = static_cast<audio_frame_entry_t *>(alloc_frame_list(sizeof(audio_frame_entry_t)));
    pass.video_capacity = pass.audio_capacity = FRAME_LIST_INITIAL_CAPACITY;
    pass.empty = av_packet_alloc();
    pass.sequence_key = av_packet_alloc();
    pass.last_video_variant = -1;
    pass.work_frame = av_frame_alloc();
    if (!pass.video_list || !pass.audio_list || !pass.empty || !pass.sequence_key ||
        !pass.work_frame) {
        fail_pass(&pass, vr, ar, format_ctx, progress, false);
        return;
    }
    src->index_write_error = 0;
    if (!opt->no_index_file) {
        pass.index_name = index_file_path_for(src->path);
        errno = 0;
        FILE *file =
            pass.index_name ? create_index_file(pass.index_name, &pass.index_temp_name) : nullptr;
        pass.index = open_background_index_writer(file);
        // A source in a folder that cannot be written (a read-only share, a disc) is still
        // indexed, in memory only; the caller tells why the file is missing.
        if (!pass.index) {
            src->index_write_error = errno ? errno : ENOMEM;
            if (pass.index_temp_name)
                unlink(pass.index_temp_name);
            free(pass.index_temp_name);
            pass.index_temp_name = nullptr;
        }
    }

    const AVInputFormat *iformat = format_ctx->iformat;
    src->format_name = iformat->name;
    src->format_flags = iformat->flags;
    src->raw_demuxer = iformat->raw_codec_id != 0 ? 1 : 0;
    vr->format_ctx = format_ctx;
    ar->format_ctx = format_ctx;
    ar->dv_in_avi = strcmp(iformat->name, "avi") == 0 ? -1 : 0;
    write_index_header(pass.index, src->path, (uint32_t)src->format_flags, src->raw_demuxer,
                       src->format_name, &pass.video_line_pos, &pass.audio_line_pos);

    pass.probes.video_decoders = vr->preferred_decoders;
    pass.probes.audio_decoders = ar->preferred_decoders;
    pass.probes.format_name = src->format_name;
    pass.file_size = format_ctx->pb ? avio_size(format_ctx->pb) : -1;
    if (progress && progress->open)
        progress->open(nullptr);

    AVPacket *pkt = av_packet_alloc();
    if (!pkt) {
        fail_pass(&pass, vr, ar, format_ctx, progress, true);
        return;
    }
    const char *message = pass.index ? "Creating Index file" : "Parsing input file";
    int failed = 0;
    for (;;) {
        int ret = av_read_frame(format_ctx, pkt);
        if (ret == AVERROR(EAGAIN))
            continue;
        if (ret < 0)
            break;
        AVStream *st = format_ctx->streams[pkt->stream_index];
        enum AVMediaType type = st->codecpar->codec_type;
        if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) ||
            st->codecpar->codec_id == AV_CODEC_ID_NONE) {
            av_packet_unref(pkt);
            continue;
        }
        stream_probe_t *probe = get_stream_probe(&pass.probes, st);
        if (!probe) {
            failed = 1;
            break;
        }
        if (!probe->decoder_ctx) {
            av_packet_unref(pkt);
            continue;
        }
        int extradata_index = extradata_index_for_packet(probe, probe->decoder_ctx, pkt);
        if (extradata_index < 0) {
            failed = 1;
            break;
        }
        ret = type == AVMEDIA_TYPE_VIDEO
                  ? index_video_packet(&pass, vr, ar, opt, st, probe, pkt, extradata_index)
                  : index_audio_packet(&pass, ar, ao, opt, st, probe, pkt, extradata_index);
        if (ret < 0) {
            failed = 1;
            break;
        }
        if (progress && progress->update) {
            if (pass.first_dts == AV_NOPTS_VALUE)
                pass.first_dts = pkt->dts;
            if (progress->update(nullptr, message, progress_percent(&pass, format_ctx, st, pkt))) {
                failed = 1;
                break;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);

    if (failed || complete_index(&pass, src, vr, vo, ar, format_ctx, opt) < 0) {
        fail_pass(&pass, vr, ar, format_ctx, progress, true);
        if (vo == &local_vo)
            cleanup_video_output(&local_vo);
        return;
    }
    finish_pass(&pass, vr, ar, format_ctx, progress, true);
    if (pass.index_error)
        src->index_write_error = pass.index_error;
    if (vo == &local_vo)
        cleanup_video_output(&local_vo);
}
