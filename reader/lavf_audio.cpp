#include "reader/lavf_audio.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "reader/decode.h"
#include "reader/lavf_stream.h"
#include "reader/media_input.h"
#include "reader/timestamps.h"
#include "reader/utils.h"

static const char REOPEN_ADVICE[] = "It is recommended you reopen the file.";

lavf_stream_reader_t *lavf_alloc_audio_reader(void)
{
    lavf_stream_reader_t *ar = static_cast<lavf_stream_reader_t *>(malloc_zeroed(sizeof *ar));
    if (!ar)
        return nullptr;
    ar->frame = av_frame_alloc();
    if (!ar->frame) {
        free(ar);
        return nullptr;
    }
    return ar;
}

void lavf_free_audio_reader(lavf_stream_reader_t *ar)
{
    if (!ar)
        return;
    free_extradata_list(&ar->extradata);
    av_packet_unref(&ar->audio.packet);
    free(ar->frame_list.audio);
    av_free(ar->index_entries);
    av_frame_free(&ar->frame);
    avcodec_free_context(&ar->codec_ctx);
    if (ar->format_ctx)
        close_media_input(&ar->format_ctx);
    free(ar);
}

static bool is_soft_error(int ret)
{
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF;
}

void decode_audio_packet(AVCodecContext *ctx, AVPacket *packet, AVFrame *frame)
{
    while (packet->size > 0 && packet->data) {
        int consumed = 0;
        int ret = avcodec_send_packet(ctx, packet);
        if (ret == 0)
            consumed = packet->size;
        else if (!is_soft_error(ret))
            return;
        ret = avcodec_receive_frame(ctx, frame);
        if (ret < 0 && !is_soft_error(ret))
            return;
        // A decoder that takes nothing and gives nothing would never let the packet shrink.
        if (consumed == 0 && ret < 0)
            return;
        packet->data += consumed;
        packet->size -= consumed;
    }
}

int lavf_probe_audio_params(lavf_stream_reader_t *ar, uint32_t start, AVFrame *frame)
{
    AVPacket *pkt = &ar->audio.packet;
    AVCodecContext *ctx = ar->codec_ctx;
    for (uint32_t i = start;
         i <= ar->frame_count && lavf_entry_variant(ar, i, false) == ar->extradata.current; i++) {
        if (i == start) {
            lavf_seek_audio(ar, start, 0, pkt, nullptr);
        } else if (lavf_read_stream_packet(ar->format_ctx, ar->stream_index, pkt)) {
            break;
        }
        ar->audio.alter_packet = *pkt;
        decode_audio_packet(ctx, &ar->audio.alter_packet, frame);
        uint64_t layout = compat_codec_channel_layout(ctx);
        if (ctx->sample_rate != 0 && ctx->sample_fmt != AV_SAMPLE_FMT_NONE && layout &&
            compat_codec_channels(ctx) == compat_layout_channels(layout))
            break;
    }
    av_frame_free(&frame);
    return 0;
}

// The learning step of an extradata switch, for audio.
static void learn_audio_params(lavf_stream_reader_t *ar, uint32_t start, int64_t, AVFrame *frame)
{
    lavf_probe_audio_params(ar, start, frame);
}

// ---------------------------------------------------------------------------------------------
// Positioning

uint32_t lavf_audio_rap_at_or_before(const lavf_stream_reader_t *ar, uint32_t n)
{
    if (n > ar->frame_count)
        return 0;
    if (n == 0)
        return 1;
    const audio_frame_entry_t *list = ar->frame_list.audio;
    for (uint32_t i = n; i >= 1; i--) {
        // Frames stored together (an Ogg page, a laced block) share one position: a seek lands
        // at the first of them, whatever timestamp the demuxer then gives its packet.
        if (list[i].keyframe && (i == 1 || list[i].pos == -1 || list[i].pos != list[i - 1].pos))
            return i;
    }
    return 1;
}

// Receives every frame the decoder has ready, adding up their samples; false on a decoding error.
static bool receive_all_samples(AVCodecContext *ctx, AVFrame *frame, int64_t *samples)
{
    for (;;) {
        int ret = avcodec_receive_frame(ctx, frame);
        if (ret < 0)
            return is_soft_error(ret);
        *samples += frame->nb_samples > 0 ? frame->nb_samples : 0;
    }
}

// The samples a freshly opened decoder gives for frame `n`'s packet alone, drained (with
// `drain_held` also when the packet gave samples: what a decoder still holds then belongs
// to the packets after it, unless there are none); false when the packet cannot be read or
// the decoder refuses it (which says nothing about the stream).
static bool samples_decoded_alone(lavf_stream_reader_t *ar, uint32_t n, bool drain_held,
                                  int64_t *samples)
{
    *samples = 0;
    const audio_frame_entry_t &entry = ar->frame_list.audio[n];
    if (entry.extradata_index != ar->extradata.current)
        lavf_switch_extradata(ar, lavf_audio_rap_at_or_before(ar, n), entry.extradata_index, 0,
                              learn_audio_params);
    else
        lavf_reset_decoder(ar);
    AVPacket *pkt = &ar->audio.packet;
    if (ar->error || lavf_seek_audio(ar, n, 0, pkt, nullptr) == 0 || !pkt->data) {
        av_packet_unref(pkt);
        return false;
    }
    AVCodecContext *ctx = ar->codec_ctx;
    bool clean = avcodec_send_packet(ctx, pkt) == 0 && receive_all_samples(ctx, ar->frame, samples);
    // A decoder that holds the packet back gives its samples when drained.
    if (clean && (drain_held || *samples == 0))
        clean = avcodec_send_packet(ctx, nullptr) == 0 && receive_all_samples(ctx, ar->frame, samples);
    av_packet_unref(pkt);
    ar->audio.alter_packet = *pkt;
    av_frame_unref(ar->frame);
    return clean && *samples <= INT32_MAX;
}

void lavf_learn_edge_audio_frames(lavf_stream_reader_t *ar)
{
    ar->audio.first_packet_silent = 0;
    if (ar->error || !ar->frame_list.audio || ar->frame_count == 0 || !ar->format_ctx ||
        !ar->codec_ctx || !ar->frame)
        return;
    int64_t samples = 0;
    if (samples_decoded_alone(ar, 1, ar->frame_count == 1, &samples)) {
        ar->audio.first_packet_silent = samples == 0;
        ar->frame_list.audio[1].length = static_cast<int32_t>(samples);
    }
    // A last packet cut short holds fewer samples than the frame size the index may count.
    audio_frame_entry_t *last = &ar->frame_list.audio[ar->frame_count];
    if (ar->frame_count > 1 && !ar->audio.first_packet_silent && !ar->error &&
        samples_decoded_alone(ar, ar->frame_count, true, &samples) && samples > 0 &&
        samples < last->length)
        last->length = static_cast<int32_t>(samples);
}

static int frame_rate_of(const lavf_stream_reader_t *ar, const audio_frame_entry_t *e)
{
    if (e->sample_rate > 0)
        return e->sample_rate;
    return ar->codec_ctx ? ar->codec_ctx->sample_rate : 0;
}

// A damaged index may hold negative lengths: they count as empty frames.
static uint64_t length_of(const audio_frame_entry_t &e)
{
    return e.length > 0 ? static_cast<uint64_t>(e.length) : 0;
}

// The run of frames of one rate from frame `first`: its last frame, its rate and its decoded
// samples. A frame without a rate of its own continues the run. Runs are resampled as a
// whole, as by a resampler that runs through them.
struct audio_run_t {
    uint32_t last;
    int rate;
    uint64_t samples;
};

static audio_run_t audio_run_from(const lavf_stream_reader_t *ar, uint32_t first)
{
    const audio_frame_entry_t *list = ar->frame_list.audio;
    audio_run_t run{first, frame_rate_of(ar, &list[first]), length_of(list[first])};
    while (run.last < ar->frame_count) {
        const audio_frame_entry_t &next = list[run.last + 1];
        if (next.sample_rate > 0 && next.sample_rate != run.rate)
            break;
        run.samples += length_of(next);
        run.last++;
    }
    return run;
}

static uint64_t run_output_samples(const audio_run_t &run, int output_sample_rate)
{
    return run.rate > 0 && output_sample_rate > 0
               ? resampled_length(run.rate, output_sample_rate, run.samples)
               : run.samples;
}

uint64_t lavf_count_output_samples(const lavf_stream_reader_t *ar, int output_sample_rate)
{
    if (!ar->frame_list.audio)
        return 0;
    uint64_t total = 0;
    for (uint32_t first = 1; first <= ar->frame_count;) {
        audio_run_t run = audio_run_from(ar, first);
        total += run_output_samples(run, output_sample_rate);
        first = run.last + 1;
    }
    return total;
}

uint32_t lavf_find_audio_start_frame(lavf_stream_reader_t *ar, int output_sample_rate,
                                     uint64_t position, uint64_t *skip, uint64_t *discard)
{
    const uint32_t count = ar->frame_count;
    const int o = output_sample_rate > 0 ? output_sample_rate : 0;
    *skip = 0;
    if (discard)
        *discard = 0;
    if (count == 0 || !ar->frame_list.audio)
        return 1;
    const audio_frame_entry_t *list = ar->frame_list.audio;
    uint32_t first = 1;
    audio_run_t run{};
    for (uint64_t before = 0;; first = run.last + 1) {
        if (first > count)
            return count + 1;
        run = audio_run_from(ar, first);
        const uint64_t out = run_output_samples(run, o);
        if (position < before + out) {
            position -= before;
            break;
        }
        before += out;
    }
    // The resampler restarts on the run's sample grid, some way before the position.
    const resample_start_t start = run.rate > 0 && o > 0 ? resample_start(run.rate, o, position)
                                                        : resample_start_t{position, 0};
    if (discard)
        *discard = start.discard;
    uint32_t i = first;
    uint64_t into = 0;
    while (i < run.last && into + length_of(list[i]) <= start.input)
        into += length_of(list[i++]);
    uint64_t s = start.input - into;
    if (i > 1 && i <= count && list[i - 1].extradata_index == list[i].extradata_index) {
        const int v = list[i].extradata_index;
        int codec_id = v >= 0 && v < ar->extradata.count ? ar->extradata.entries[v].codec_id
                                                         : ar->codec_id;
        uint32_t frames = audio_warm_up_frames(static_cast<enum AVCodecID>(codec_id));
        if (audio_state_persists(static_cast<enum AVCodecID>(codec_id)))
            frames = std::max<uint32_t>(frames, 1);
        const bool lossy = frames > 0;
        // A decoder that swallows its first packet starts a frame early to give this one.
        if (ar->audio.first_packet_silent && frames == 0)
            frames = 1;
        if (frames > 0) {
            const uint32_t target = i;
            // A lossy decoder needs what came before to decode a frame as a continuous decode
            // does: one frame, for MP3 the frames its bit reservoir and filterbank history
            // reach back to, and a second of history, in which the state of speech and ADPCM
            // decoders settles, and Opus's (its declared 80 ms is where output becomes usable,
            // not where it matches a continuous decode). Decoders whose state never settles
            // decode from the first frame.
            uint64_t preroll = 0;
            const AVFormatContext *fmt = ar->format_ctx;
            if (audio_state_persists(static_cast<enum AVCodecID>(codec_id))) {
                preroll = UINT64_MAX;
            } else if (lossy && fmt && ar->stream_index >= 0 &&
                       static_cast<unsigned>(ar->stream_index) < fmt->nb_streams) {
                const AVCodecParameters *par = fmt->streams[ar->stream_index]->codecpar;
                preroll = std::max<uint64_t>(par->seek_preroll > 0 ? par->seek_preroll : 0,
                                             par->sample_rate > 0 ? par->sample_rate : 0);
            }
            uint64_t rolled = 0;
            for (uint32_t taken = 0; i > 1 && list[i - 1].extradata_index == v &&
                                     (taken < frames || rolled < preroll);
                 taken++) {
                i--;
                s += length_of(list[i]);
                rolled += length_of(list[i]);
            }
            if (ar->audio.first_packet_silent && i < target)
                s -= length_of(list[i]);
        }
    }
    *skip = s;
    return i;
}

static enum AVCodecID codec_of_frame(const lavf_stream_reader_t *ar, uint32_t n)
{
    const int v = ar->frame_list.audio[n].extradata_index;
    return static_cast<enum AVCodecID>(v >= 0 && v < ar->extradata.count
                                           ? ar->extradata.entries[v].codec_id
                                           : ar->codec_id);
}

// The key frame at or before `k - 1` for a retry; 0 when `k - 1` lies past the list.
static uint32_t retry_start(const lavf_stream_reader_t *ar, uint32_t k)
{
    if (k == 0 || k - 1 == 0)
        return 1;
    if (k - 1 > ar->frame_count)
        return 0;
    return lavf_audio_rap_at_or_before(ar, k - 1);
}

// Which frame of 1..n carries `value` of the identifying field; 0 when none.
enum audio_base_t { AUDIO_BASE_NONE, AUDIO_BASE_POS, AUDIO_BASE_PTS, AUDIO_BASE_DTS };

static int64_t entry_value(const audio_frame_entry_t &e, audio_base_t base)
{
    switch (base) {
    case AUDIO_BASE_POS:
        return e.pos;
    case AUDIO_BASE_PTS:
        return e.pts;
    case AUDIO_BASE_DTS:
        return e.dts;
    default:
        return 0;
    }
}

// The base that identifies packets: the first of position, PTS and DTS the index can use.
static audio_base_t identifying_base(const lavf_stream_reader_t *ar)
{
    if (ar->seek_base & TS_POS_USABLE)
        return AUDIO_BASE_POS;
    if (ar->seek_base & TS_PTS_USABLE)
        return AUDIO_BASE_PTS;
    if (ar->seek_base & TS_DTS_USABLE)
        return AUDIO_BASE_DTS;
    return AUDIO_BASE_NONE;
}

static int64_t packet_value(const AVPacket *pkt, audio_base_t base)
{
    return base == AUDIO_BASE_POS ? pkt->pos : base == AUDIO_BASE_PTS ? pkt->pts : pkt->dts;
}

// Among the frames around `n` with `n`'s identifying value, the one at byte position `pos`;
// `n` when the value is `n`'s alone or positions are unknown, 0 when none of them up to frame
// `limit` is there.
static uint32_t frame_sharing_value(const lavf_stream_reader_t *ar, uint32_t n, uint32_t limit,
                                    audio_base_t base, int64_t pos)
{
    const audio_frame_entry_t *list = ar->frame_list.audio;
    const int64_t v = entry_value(list[n], base);
    uint32_t first = n, last = n;
    while (first > 1 && entry_value(list[first - 1], base) == v)
        first--;
    while (last < ar->frame_count && entry_value(list[last + 1], base) == v)
        last++;
    if (first == last || list[n].pos == -1 || list[n].pos == pos)
        return n;
    for (uint32_t m = first; m <= last && m <= limit; m++)
        if (list[m].pos == pos)
            return m;
    return 0;
}

// The landing and walk of lavf_seek_audio, for every codec.
static uint32_t seek_audio_walk(lavf_stream_reader_t *ar, uint32_t n, uint32_t k, AVPacket *packet,
                                AVFrame *preroll)
{
    AVFormatContext *fmt = ar->format_ctx;
    const audio_frame_entry_t *list = ar->frame_list.audio;
    if (!fmt || !list)
        return 0;
    audio_base_t base = AUDIO_BASE_NONE;
    if (ar->seek_base & TS_POS_USABLE)
        base = AUDIO_BASE_POS;
    else if (ar->seek_base & TS_PTS_USABLE)
        base = AUDIO_BASE_PTS;
    else if (ar->seek_base & TS_DTS_USABLE)
        base = AUDIO_BASE_DTS;
    int64_t absent = base == AUDIO_BASE_POS ? -1 : AV_NOPTS_VALUE;
    const int seek_stream = ar->dv_in_avi == 1 ? -1 : ar->stream_index;
    if (n > ar->frame_count)
        n = ar->frame_count + 1; // nothing to identify past the list: counted blindly below

    const bool byte_seek = fmt->iformat && !(fmt->iformat->flags & AVFMT_NO_BYTE_SEEK);
    const bool can_rewind = byte_seek && fmt->pb && (fmt->pb->seekable & AVIO_SEEKABLE_NORMAL);
    bool from_start = false; // walking from the start of the data
    for (int retries = 0;; retries++) {
        if (k == 0) {
            k = lavf_audio_rap_at_or_before(ar, n);
            if (k == 0)
                return 0;
        }
        const audio_frame_entry_t &start = list[k];
        int64_t ts;
        int flags;
        if (base == AUDIO_BASE_POS) {
            ts = start.pos;
            flags = AVSEEK_FLAG_BYTE;
        } else {
            ts = base == AUDIO_BASE_PTS   ? start.pts
                 : base == AUDIO_BASE_DTS ? start.dts
                                          : static_cast<int64_t>(start.number);
            flags = ar->seek_base == 0 ? AVSEEK_FLAG_FRAME : 0;
        }
        if (from_start) {
            // A byte position before the data is the start of the data.
            av_seek_frame(fmt, seek_stream, 0, AVSEEK_FLAG_BYTE);
        } else if (av_seek_frame(fmt, seek_stream, ts, flags | AVSEEK_FLAG_BACKWARD) < 0 &&
                   av_seek_frame(fmt, seek_stream, ts,
                                 flags | AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0 &&
                   can_rewind) {
            // A demuxer that cannot seek reads on from wherever it is.
            from_start = true;
            k = 1;
            continue;
        }

        bool found = false;
        bool failed = false;
        uint32_t i = k;
        while (i <= n) {
            if (found && preroll && list[i - 1].extradata_index == ar->extradata.current) {
                ar->audio.alter_packet = *packet;
                decode_audio_packet(ar->codec_ctx, &ar->audio.alter_packet, preroll);
            }
            if (lavf_read_stream_packet(fmt, ar->stream_index, packet)) {
                // Frames the index holds from the first on: the demuxer lost its way.
                if (k == 1 && i <= ar->frame_count && can_rewind && !from_start) {
                    failed = true;
                    break;
                }
                return k;
            }
            if (found || retries > 3 || base == AUDIO_BASE_NONE) {
                i++;
                continue;
            }
            if (from_start) {
                found = true; // the first packet of the data is frame 1
                i++;
                continue;
            }
            int64_t value = base == AUDIO_BASE_POS   ? packet->pos
                            : base == AUDIO_BASE_PTS ? packet->pts
                                                     : packet->dts;
            int64_t expected = entry_value(list[i], base);
            uint32_t j = 0;
            if (expected == absent) {
                // An entry without the value cannot be told apart: it takes the packet.
                j = i;
            } else if (value == absent) {
                continue; // nothing to compare: try the next packet for the same frame
            } else if (value == expected) {
                j = i;
            } else if (expected < value) {
                for (uint32_t m = i + 1; m <= n && m <= ar->frame_count; m++)
                    if (entry_value(list[m], base) == value) {
                        j = m;
                        break;
                    }
            } else {
                for (uint32_t m = i - 1; m >= 1; m--)
                    if (entry_value(list[m], base) == value) {
                        j = m;
                        break;
                    }
            }
            // A timestamp that neighbours share (millisecond stamps of short frames; RealMedia
            // audio stamps every packet alike) names the one whose position is the packet's,
            // where positions are known.
            if (j != 0 && base != AUDIO_BASE_POS && packet->pos != -1)
                j = frame_sharing_value(ar, j, n, base, packet->pos);
            if (j == 0) {
                failed = true;
                break;
            }
            found = true;
            i = j + 1;
        }
        if (!failed)
            return k;
        // Some demuxers label the packet a timestamp seek lands on by the timestamp asked for
        // (ADPCM in WAV): where the index knows positions, seek by bytes instead.
        if (base != AUDIO_BASE_POS && start.pos != -1 && byte_seek) {
            base = AUDIO_BASE_POS;
            absent = -1;
            continue;
        }
        // Where even that fails from the first frame, the walk starts at the start of the data.
        if (k == 1 && can_rewind && !from_start) {
            from_start = true;
            continue;
        }
        k = retry_start(ar, k);
    }
}

// The one frame from `first` to `last` whose identifying value is `pkt`'s; 0 when it names
// none or several.
static uint32_t frame_named_alone(const lavf_stream_reader_t *ar, uint32_t first, uint32_t last,
                                  const AVPacket *pkt)
{
    const audio_base_t base = identifying_base(ar);
    const int64_t value = packet_value(pkt, base);
    if (base == AUDIO_BASE_NONE || value == (base == AUDIO_BASE_POS ? -1 : AV_NOPTS_VALUE))
        return 0;
    uint32_t named = 0;
    for (uint32_t m = first; m <= last && m <= ar->frame_count; m++)
        if (entry_value(ar->frame_list.audio[m], base) == value) {
            if (named)
                return 0;
            named = m;
        }
    return named;
}

// Packets read past a landing to find one whose value names its frame (MPEG-TS gives a
// position to the first packet of each PES packet only).
static const uint32_t SYNC_ANCHOR_READS = 512;

// For codecs that start only at sync points: seeks to frame `k` and returns the frame of the
// packet `packet` then holds. After a seek, a parser that needs a sync point skips to the first
// one and labels it with the position sought (raw streams, MPEG-TS), and Matroska skips to the
// next key block under the label of the block before: the landing's own label is no proof.
// The packets after it come in order, and the first whose value names one frame alone tells
// where the landing lies. 0 when the seek fails.
static uint32_t sync_point_landing(lavf_stream_reader_t *ar, uint32_t k, AVPacket *packet)
{
    if (seek_audio_walk(ar, k, k, packet, nullptr) == 0 || !packet->data)
        return 0;
    uint32_t landing = k;
    for (uint32_t d = 1; d <= SYNC_ANCHOR_READS; d++) {
        if (lavf_read_stream_packet(ar->format_ctx, ar->stream_index, packet))
            break;
        // Far enough around `k` for where a sync point lies and what was read since.
        const uint32_t named =
            frame_named_alone(ar, k > SYNC_ANCHOR_READS ? k - SYNC_ANCHOR_READS : 1,
                              k + 2 * SYNC_ANCHOR_READS, packet);
        if (named > d) {
            landing = named - d;
            break;
        }
    }
    if (seek_audio_walk(ar, k, k, packet, nullptr) == 0 || !packet->data)
        return 0;
    return landing;
}

static bool starts_at_sync_points(const lavf_stream_reader_t *ar, uint32_t n)
{
    return n > 1 && n <= ar->frame_count && ar->codec_ctx &&
           audio_needs_sync_point(codec_of_frame(ar, n));
}

uint32_t lavf_seek_audio(lavf_stream_reader_t *ar, uint32_t n, uint32_t k, AVPacket *packet,
                         AVFrame *preroll)
{
    if (preroll || !ar->format_ctx || !ar->frame_list.audio || !starts_at_sync_points(ar, n))
        return seek_audio_walk(ar, n, k, packet, preroll);
    if (k == 0)
        k = lavf_audio_rap_at_or_before(ar, n);
    // A landing past `n` (no sync point between `k` and `n`) starts from further back.
    for (uint32_t back = 16;; back *= 2) {
        const uint32_t landing = sync_point_landing(ar, k, packet);
        if (landing == 0)
            return seek_audio_walk(ar, n, k, packet, preroll);
        if (landing <= n) {
            for (uint32_t i = landing; i < n; i++)
                if (lavf_read_stream_packet(ar->format_ctx, ar->stream_index, packet))
                    break;
            return k;
        }
        if (k == 1)
            return seek_audio_walk(ar, n, 1, packet, preroll);
        k = lavf_audio_rap_at_or_before(ar, k > back ? k - back : 1);
    }
}

// The nearest frame at or before `n` whose packet a decoder can start at, for codecs that
// start only at sync points, found by reading the packets before `n` from landings further
// and further back; `n` for any other codec and when there is none.
static uint32_t audio_sync_point_at_or_before(lavf_stream_reader_t *ar, uint32_t n)
{
    if (!starts_at_sync_points(ar, n))
        return n;
    AVPacket *pkt = &ar->audio.packet;
    uint32_t found = 0;
    for (uint32_t back = 32; !found; back *= 2) {
        const uint32_t k = lavf_audio_rap_at_or_before(ar, n > back ? n - back : 1);
        uint32_t i = sync_point_landing(ar, k, pkt);
        if (i == 0)
            break;
        for (; i <= n; i++) {
            if (packet_may_start_decoding(ar->codec_ctx, pkt))
                found = i;
            if (i == n || lavf_read_stream_packet(ar->format_ctx, ar->stream_index, pkt))
                break;
        }
        if (k <= 1)
            break;
    }
    av_packet_unref(pkt);
    ar->audio.alter_packet = *pkt;
    return found ? found : n;
}

// ---------------------------------------------------------------------------------------------
// Requests

static void empty_packet(AVPacket *pkt)
{
    av_packet_unref(pkt);
    pkt->data = nullptr;
    pkt->size = 0;
}

int64_t lavf_read_pcm(lavf_stream_reader_t *ar, audio_output_t *ao, void *buffer, int64_t start,
                      int64_t count)
{
    if (ar->error || count <= 0 || !buffer || !ar->frame_list.audio || !ar->format_ctx ||
        !ar->codec_ctx || !ar->frame)
        return 0;
    lavf_audio_tail_t *tail = &ar->audio;
    uint8_t *cursor = static_cast<uint8_t *>(buffer);
    int64_t written = 0;
    ao->request_remaining = static_cast<uint64_t>(count);
    const int output_count = count > INT_MAX ? INT_MAX : static_cast<int>(count);

    uint32_t b = 0;
    uint32_t k = 0;
    uint32_t d = 0;
    AVFrame *preroll = nullptr;
    bool copy_packet;
    if (start > 0 && start == tail->next_pcm_position) {
        b = tail->next_frame_number;
        if (ar->frame->data[0]) {
            int n = resample_audio(ao, ar->frame, 0, output_count, &cursor, 0);
            written += n;
            ao->request_remaining -= static_cast<uint64_t>(n);
            if (ao->request_remaining == 0)
                goto done;
        }
        ao->skip_remaining = 0;
        if (tail->alter_packet.size <= 0)
            b++;
        copy_packet = false;
        goto decode;
    }

    tail->next_pcm_position = 0;
    tail->next_frame_number = 0;
    {
        uint64_t position = static_cast<uint64_t>(start);
        if (start < 0) {
            int64_t silence = start < -count ? count : -start;
            size_t bytes = static_cast<size_t>(silence) * static_cast<size_t>(ao->output_block_align);
            memset(cursor, ao->output_bits_per_sample == 8 ? 0x80 : 0x00, bytes);
            cursor += bytes;
            written += silence;
            ao->request_remaining -= static_cast<uint64_t>(silence);
            position = 0;
            if (silence == count)
                goto done;
        }
        uint64_t skip = 0, discard = 0;
        b = lavf_find_audio_start_frame(ar, ao->output_sample_rate, position, &skip, &discard);
        // A decoder that starts only at sync points decodes from the one before.
        for (const uint32_t sync = audio_sync_point_at_or_before(ar, b); b > sync;)
            skip += length_of(ar->frame_list.audio[--b]);
        ao->skip_remaining = skip;
        ao->output_skip_remaining = discard;
    }

position:
    av_packet_unref(&tail->packet);
    if (ao->resampler && swr_is_initialized(ao->resampler)) {
        swr_close(ao->resampler);
        if (swr_init(ao->resampler) < 0) {
            ar->error = 1;
            log_message(&ar->log_sink, LOG_LEVEL_FATAL, "Failed to flush resampler buffers.\n%s",
                        REOPEN_ADVICE);
            return 0;
        }
    }
    if (b <= ar->frame_count && ar->frame_list.audio[b].extradata_index != ar->extradata.current)
        lavf_switch_extradata(ar, lavf_audio_rap_at_or_before(ar, b),
                              ar->frame_list.audio[b].extradata_index, 0, learn_audio_params);
    else
        lavf_reset_decoder(ar);
    if (ar->error)
        return 0;
    d = lavf_seek_audio(ar, b, k, &tail->packet, preroll);
    copy_packet = true;

decode:
    for (int previous_status = 0;;) {
        if (copy_packet) {
            tail->alter_packet = tail->packet;
            copy_packet = false;
        } else if (b > ar->frame_count) {
            av_packet_unref(&tail->packet);
            if (ar->delay_count == 0 && (previous_status & AUDIO_STATUS_DONE))
                break;
            empty_packet(&tail->packet);
            tail->alter_packet = tail->packet;
            if (ar->delay_count > 0)
                ar->delay_count--;
        } else if (tail->alter_packet.size <= 0) {
            lavf_read_stream_packet(ar->format_ctx, ar->stream_index, &tail->packet);
            tail->alter_packet = tail->packet;
        }
        int status = 0;
        written += decode_and_output_audio(ao, ar->codec_ctx, &tail->alter_packet, ar->frame,
                                           &cursor, &status);
        if (status & AUDIO_STATUS_NO_FRAME) {
            if (d > 1 && (status & AUDIO_STATUS_DECODE_ERROR) && d - 1 <= ar->frame_count) {
                // A decode error right after positioning: start one key frame earlier and
                // decode the packets in between first.
                k = lavf_audio_rap_at_or_before(ar, d - 1);
                if (k < d) {
                    // The packets before d are decoded first: the one at b is no longer the
                    // first a swallowing decoder sees.
                    if (ar->audio.first_packet_silent && !preroll && b > 1 && b <= ar->frame_count)
                        ao->skip_remaining += static_cast<uint64_t>(
                            std::max(ar->frame_list.audio[b].length, 0));
                    preroll = ar->frame;
                    goto position;
                }
            }
            ar->delay_count++;
        } else {
            d = 0;
        }
        if (status & AUDIO_STATUS_RESAMPLER_ERROR) {
            ar->error = 1;
            log_message(&ar->log_sink, LOG_LEVEL_FATAL, "Failed to reconfigure resampler.\n%s",
                        REOPEN_ADVICE);
            break;
        }
        if (status & AUDIO_STATUS_DONE) {
            // The decoder has given everything: so does the resampler.
            if (!tail->alter_packet.data && ao->request_remaining > 0)
                written += flush_resampler(ao, static_cast<int>(std::min<uint64_t>(
                                                   ao->request_remaining, INT_MAX)),
                                           &cursor);
            break;
        }
        if (status & (AUDIO_STATUS_DECODE_ERROR | AUDIO_STATUS_CONSUMED))
            b++;
        previous_status = status;
    }

done:
    tail->next_frame_number = b;
    tail->next_pcm_position = start + written;
    return written;
}
