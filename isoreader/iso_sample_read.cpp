// Reading samples into packets, and keeping the decoder matched to the sample description of
// the samples it is fed: a change of description is queued, drained, then applied by reopening
// the decoder with the new description's codec, extradata and parameters.
#include "isoreader/iso_config.h"

#include "container/codecs/summary.h"
#include "container/core/timeline/timeline.h"
#include "isoreader/iso_codec_ids.h"
#include "reader/decode.h"
#include "reader/decoder_reserve.h"
#include "reader/picture_pool.h"

#include <cstdlib>
#include <cstring>

namespace {

// Only the payload is cleared: pts, dts and flags stay in the packet, so a caller still sees the
// timing of the sample whose data was held back.
void empty_packet(AVPacket *pkt)
{
    pkt->data = nullptr;
    pkt->size = 0;
}


// Gives null both for a missing summary and for one of another type, so callers need a single null
// test before reading video fields.
const isom_video_summary_t *video_summary(const isom_summary_t *summary)
{
    return summary && summary->summary_type == VELMOR_SUMMARY_TYPE_VIDEO
               ? static_cast<const isom_video_summary_t *>(summary)
               : nullptr;
}

const isom_audio_summary_t *audio_summary(const isom_summary_t *summary)
{
    return summary && summary->summary_type == VELMOR_SUMMARY_TYPE_AUDIO
               ? static_cast<const isom_audio_summary_t *>(summary)
               : nullptr;
}

// libavcodec keeps a four-character code with its first character in the lowest byte.
uint32_t libavcodec_tag(uint32_t fourcc)
{
    return (fourcc >> 24) | ((fourcc >> 8) & 0xFF00) | ((fourcc << 8) & 0xFF0000) | (fourcc << 24);
}

// Puts the caller's hooks on the context now in config, which must not be null. Without a
// get_buffer of its own, the configuration leaves the context's allocator as it is.
void restore_callbacks(iso_decoder_config_t *config, void *opaque)
{
    if (config->get_buffer)
        config->ctx->get_buffer2 = config->get_buffer;
    config->ctx->opaque = opaque;
}

// A decoder may know only how many channels it has; the default layout for that count then stands
// in, so that layouts of different descriptions can be compared.
uint64_t layout_of(const AVCodecContext *ctx)
{
    uint64_t layout = compat_codec_channel_layout(ctx);
    return layout ? layout : compat_default_channel_layout(compat_codec_channels(ctx));
}

// The common way out of a failed iso_apply_config. It accepts pointers that are still null, frees
// what exists, and drops the pending change and both counters so that later reads do not go on
// handing out empty packets. The lasting sign of the failure is config->error. `text` must end
// with its own newline, as the advice to reopen follows it directly.
int fail_apply(iso_decoder_config_t *config, AVCodecParameters **par, AVFrame **frame,
               const char *text)
{
    avcodec_parameters_free(par);
    av_frame_free(frame);
    config->error = 1;
    config->update_pending = 0;
    config->delay_count = 0;
    config->flush_count = 0;
    log_message(&config->sink, LOG_LEVEL_FATAL, "%sIt is recommended you reopen the file.", text);
    return -1;
}

// The parameters of the new decoder, from the description's summary.
void adjust_parameters(const iso_decoder_config_t *config, const AVCodec *codec,
                       const isom_summary_t *summary, AVCodecParameters *par, int32_t *bits)
{
    const enum AVCodecID id = config->queued_codec_id;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        const isom_video_summary_t *video = video_summary(summary);
        if (!video)
            return;
        par->width = static_cast<int>(video->width);
        par->height = static_cast<int>(video->height);
        // QuickTime marks grey-scale pictures by adding 32 to the depth.
        int32_t depth = static_cast<int32_t>(video->depth);
        // Depths 33 to 40 become 1 to 8, so 40 is an 8-bit grey picture, while 24 and 32 pass
        // unchanged.
        if (depth >= 33 && depth <= 40)
            depth -= 32;
        *bits = depth;
        if (depth > 0)
            par->bits_per_coded_sample = depth;
        return;
    }
    if (codec->type != AVMEDIA_TYPE_AUDIO || id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_EAC3)
        return;
    // DTS takes its output format from the queued depth: 16 bits gives S16, any other value gives
    // float. Rate and channels are left alone.
    if (id == AV_CODEC_ID_DTS) {
        par->bits_per_coded_sample = config->queued_bits_per_sample;
        par->format = config->queued_bits_per_sample == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
        return;
    }
    const isom_audio_summary_t *audio = audio_summary(summary);
    par->sample_rate = config->queued_sample_rate
                           ? static_cast<int>(config->queued_sample_rate)
                           : static_cast<int>(audio ? audio->frequency : 0);
    par->bits_per_coded_sample = config->queued_bits_per_sample
                                     ? config->queued_bits_per_sample
                                     : static_cast<int>(audio ? audio->sample_size : 0);
    compat_set_parameters_channels(par, config->queued_channels
                                            ? config->queued_channels
                                            : static_cast<int>(audio ? audio->channels : 0));
}

// For audio, either a layout or a bare channel count is enough, since layout_of can derive the
// first from the second. One missing property makes the whole format unknown, which keeps
// learn_format decoding.
bool format_unknown(const AVCodecContext *ctx)
{
    if (ctx->codec_type == AVMEDIA_TYPE_VIDEO)
        return ctx->width == 0 || ctx->height == 0 || ctx->pix_fmt == AV_PIX_FMT_NONE;
    return ctx->sample_rate == 0 ||
           (compat_codec_channel_layout(ctx) == 0 && compat_codec_channels(ctx) == 0) ||
           ctx->sample_fmt == AV_SAMPLE_FMT_NONE;
}

// Names the first property found missing. The last text of each branch is reached by elimination,
// without a test of its own.
const char *format_failure(const AVCodecContext *ctx)
{
    if (ctx->codec_type == AVMEDIA_TYPE_VIDEO)
        return ctx->pix_fmt == AV_PIX_FMT_NONE ? "Failed to set up pixel format.\n"
                                               : "Failed to set up resolution.\n";
    if (ctx->sample_rate == 0)
        return "Failed to set up sample rate.\n";
    if (compat_codec_channel_layout(ctx) == 0 && compat_codec_channels(ctx) == 0)
        return "Failed to set up channels.\n";
    return "Failed to set up sample format.\n";
}

// Decodes from the queued sample on until the new decoder knows its output format. 0, or the
// text of the failure.
const char *learn_format(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config,
                         AVFrame *frame, uint32_t *sample)
{
    AVCodecContext *ctx = config->ctx;
    AVPacket pkt;
    // At least one sample is read even if the context already looks complete, because values
    // carried over from the parameters may differ from what the stream decodes to.
    do {
        int result = iso_read_sample(root, track_id, (*sample)++, config, &pkt);
        // The track has ended, or a sample of yet another description was met. Neither counts as a
        // failure: the null return lets iso_apply_config go on with whatever the decoder has
        // learnt so far.
        if (result > 0 || config->queued_index != config->active_index)
            break;
        if (result < 0)
            return format_failure(ctx);
        int ret = avcodec_send_packet(ctx, &pkt);
        // The picture itself is of no interest, only the format fields that decoding fills in on
        // the context. Taking it out makes room for the next packet. Any other send error just
        // moves on to the next sample.
        if (ret == 0 || ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) {
            avcodec_receive_frame(ctx, frame);
            av_frame_unref(frame);
        }
    } while (format_unknown(ctx));
    return nullptr;
}

// Does `candidate` carry more than `current`? Planar and packed forms of a type rank equal.
bool richer_sample_format(enum AVSampleFormat current, enum AVSampleFormat candidate)
{
    switch (current) {
    case AV_SAMPLE_FMT_NONE:
        return candidate != AV_SAMPLE_FMT_NONE;
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        return candidate != AV_SAMPLE_FMT_U8 && candidate != AV_SAMPLE_FMT_U8P;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
        // The enum lists the planar forms after all the packed ones up to double, so U8P and S16P
        // compare greater than S16 although they carry no more; they are excluded by name.
        return candidate > AV_SAMPLE_FMT_S16 && candidate != AV_SAMPLE_FMT_U8P &&
               candidate != AV_SAMPLE_FMT_S16P;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        // The 64-bit integer formats come after DBLP in the enum, and the last comparison lets
        // them in. S32P also lies above S32, which is why a plain greater-than would not do.
        return candidate == AV_SAMPLE_FMT_FLT || candidate == AV_SAMPLE_FMT_DBL ||
               candidate == AV_SAMPLE_FMT_FLTP || candidate == AV_SAMPLE_FMT_DBLP ||
               candidate > AV_SAMPLE_FMT_DBLP;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        return candidate == AV_SAMPLE_FMT_DBL || candidate == AV_SAMPLE_FMT_DBLP;
    default:
        return false;
    }
}

// Prefers the real precision to the storage size: 24-bit audio decoded into S32 answers 24 when
// the decoder reports it, and 32 only when neither field is set. An unknown sample format gives 0.
int32_t bits_per_sample_of(const AVCodecContext *ctx)
{
    if (ctx->bits_per_raw_sample > 0)
        return ctx->bits_per_raw_sample;
    if (ctx->bits_per_coded_sample > 0)
        return ctx->bits_per_coded_sample;
    return 8 * av_get_bytes_per_sample(ctx->sample_fmt);
}

// Overwrites the maxima with the values of the description just applied, so it has to run once
// before the first fold_maxima.
void record_maxima(iso_decoder_config_t *config)
{
    const AVCodecContext *ctx = config->ctx;
    config->max_width = ctx->width;
    config->max_height = ctx->height;
    config->sample_rate = ctx->sample_rate;
    config->sample_format = ctx->sample_fmt;
    config->bits_per_sample = bits_per_sample_of(ctx);
    config->channel_layout = layout_of(ctx);
}

// Each property is raised on its own, so the result may match no single description: 1920x800 and
// 1440x1080 give 1920x1080. Layouts are compared by channel count, and on a tie the earlier one
// stays.
void fold_maxima(iso_decoder_config_t *config)
{
    const AVCodecContext *ctx = config->ctx;
    if (config->max_width < ctx->width)
        config->max_width = ctx->width;
    if (config->max_height < ctx->height)
        config->max_height = ctx->height;
    if (config->sample_rate < ctx->sample_rate)
        config->sample_rate = ctx->sample_rate;
    const int32_t bits = bits_per_sample_of(ctx);
    if (config->bits_per_sample < bits)
        config->bits_per_sample = bits;
    const uint64_t layout = layout_of(ctx);
    if (compat_layout_channels(layout) > compat_layout_channels(config->channel_layout))
        config->channel_layout = layout;
    if (richer_sample_format(config->sample_format, ctx->sample_fmt))
        config->sample_format = ctx->sample_fmt;
}

// Reads from `sample` upward until a read succeeds, then applies what it queued. A sample of
// the track the timeline cannot give (its size or place lies beyond the file) fails the set-up
// by its number: decoding cannot start where it should.
int read_and_apply_from(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config,
                        uint32_t sample)
{
    AVPacket pkt;
    int result;
    // Past the last sample the read answers 1, which ends the walk.
    while ((result = iso_read_sample(root, track_id, sample, config, &pkt)) < 0) {
        // Stops before the increment wraps to 0, which is not a sample number.
        if (sample == UINT32_MAX)
            return -1;
        sample++;
    }
    const isom_timeline_t *timeline = isom_find_timeline(root, track_id);
    if (result == 1 && timeline && sample <= timeline->sample_count) {
        config->error = 1;
        log_message(&config->sink, LOG_LEVEL_FATAL, "Failed to read sample %u.\n", sample);
        return -1;
    }
    // Reached with 2 when a new description was queued, with 0 when the sample belongs to the
    // active one, or with 1 past the end. In the last two cases nothing is pending and
    // iso_apply_config merely reopens the decoder.
    return iso_apply_config(root, track_id, config);
}

} // namespace

// Returns 0 with a packet, possibly an empty one, 1 when there is no such sample, 2 when a
// description change is ready to be applied, and -1 on failure. The payload lies in
// config->input_buffer, so it belongs to the configuration and lasts only until the next read
// overwrites it.
int iso_read_sample(velmor_root_t *root, uint32_t track_id, uint32_t sample_number,
                    iso_decoder_config_t *config, AVPacket *pkt)
{
    // The queued sample is delivered by reading it again: the reads that learnt the new
    // description's format have since reused the input buffer, and now that its description
    // is the active one the read gives that sample's own packet.
    if (!config->update_pending && config->dequeue)
        config->dequeue = 0;
    compat_init_packet(pkt);
    // While a change waits, `sample_number` is ignored and the caller gets empty packets, which
    // draw the remaining pictures out of the old decoder. With flush_count 2, the first call
    // leaves 1, the second reaches 0 and marks the change as pending. From then on every call ends
    // here until iso_apply_config or iso_reset_decoder clears the flag.
    if (config->update_pending || config->flush_count) {
        if (config->flush_count && --config->flush_count == 0) {
            config->update_pending = 1;
            config->dequeue = 1;
        }
        return 0;
    }
    isom_timeline_t *timeline = isom_find_timeline(root, track_id);
    velmor_sample_t *sample = timeline ? timeline->get_sample(timeline, sample_number) : nullptr;
    if (!sample)
        return 1;
    // No sample is larger than the largest the timeline knows; anything else is a broken table.
    // The buffer grows only to a sample whose bytes were read: a size a damaged table claims
    // that the file cannot hold never sizes an allocation.
    if (sample->length > timeline->max_sample_size ||
        sample->length > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE ||
        (sample->length && !sample->data)) {
        // The sample and its data are separate allocations owned by this function, so each exit
        // from here on has to free both, data first.
        free(sample->data);
        free(sample);
        return -1;
    }
    // Zeroes the padding behind the payload's length (and the size on failure).
    av_fast_padded_malloc(&config->input_buffer, &config->input_buffer_size, sample->length);
    if (!config->input_buffer) {
        free(sample->data);
        free(sample);
        return -1;
    }
    // An empty sample may come with a null data pointer, which must not reach memcpy even for zero
    // bytes.
    if (sample->length)
        memcpy(config->input_buffer, sample->data, sample->length);
    // These are the container's random access flags, not libavcodec's packet flags;
    // iso_decode_sample turns any non-zero value into AV_PKT_FLAG_KEY before decoding.
    pkt->flags = static_cast<int>(sample->prop.ra_flags);
    pkt->size = static_cast<int>(sample->length);
    pkt->data = config->input_buffer;
    pkt->pts = static_cast<int64_t>(sample->cts);
    pkt->dts = static_cast<int64_t>(sample->dts);
    const uint32_t index = sample->index;
    free(sample->data);
    free(sample);
    if (index == config->active_index)
        return 0;
    // The preparation looks at this sample's payload (the MPEG audio layer), so it is queued
    // first.
    config->queued_packet = *pkt;
    if (iso_prepare_config(config, index) < 0)
        return -1;
    // Remembers where the new description begins, so that iso_apply_config can learn the format
    // from this very sample. The packet is stored again to replace anything the preparation left
    // there, and only then emptied for the caller: the old decoder must not receive data of the
    // new description.
    config->queued_sample = sample_number;
    config->queued_packet = *pkt;
    empty_packet(pkt);
    // flush_count was 0 when this read got past the check at the top, so a non-zero value was set
    // by the preparation: the old decoder still has pictures to give. A count of 2 then means
    // three empty packets in all, this one included, before the change becomes pending.
    if (config->flush_count == 0) {
        config->update_pending = 1;
        config->dequeue = 1;
        return 2;
    }
    config->dequeue = 0;
    return 0;
}

// Replaces the decoder by a freshly opened one with the same codec and parameters, which drops all
// its decoding state. It returns nothing: callers must look at config->error and config->ctx.
void iso_reset_decoder(iso_decoder_config_t *config)
{
    AVCodecContext *old_ctx = config->ctx;
    AVCodecParameters *par = avcodec_parameters_alloc();
    AVCodecContext *new_ctx = nullptr;
    bool reopened = false;
    // A deferred thread count takes effect at the first successful reopening, which clears the
    // flag; after that each new context inherits the count of the one it replaces.
    const int thread_count =
        config->threads_deferred ? config->decoding_threads : old_ctx ? old_ctx->thread_count : 1;
    // The new context is opened while the old one still exists, so a failure leaves a decoder that
    // can at least be flushed.
    if (old_ctx && par && avcodec_parameters_from_context(par, old_ctx) >= 0)
        reopened = decoder_reserve_open(config->reserve, &new_ctx, par, old_ctx->codec,
                                        thread_count) >= 0;
    if (reopened) {
        void *opaque = old_ctx->opaque;
        old_ctx->opaque = nullptr;
        const bool own_pictures =
            !config->get_buffer || config->get_buffer == avcodec_default_get_buffer2;
        decoder_reserve_replace(&config->reserve, &old_ctx, new_ctx, par, own_pictures);
        config->ctx = new_ctx;
        config->threads_deferred = 0;
        // Audio positions count every decoded sample; the priming is skipped by the reader
        // alone (Opus's decoder would drop its pre-skip at every reopen besides).
        if (new_ctx->codec_type == AVMEDIA_TYPE_AUDIO)
            new_ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        restore_callbacks(config, opaque);
        if (own_pictures && new_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (!config->picture_pool)
                config->picture_pool = picture_pool_create();
            picture_pool_install(config->picture_pool, new_ctx);
        }
    } else {
        // The old context stays in use after a plain flush, but the error flag is raised all the
        // same, so callers treat the reset as failed.
        if (old_ctx)
            avcodec_flush_buffers(old_ctx);
        config->error = 1;
        if (config->sink.show)
            config->sink.show(&config->sink, LOG_LEVEL_FATAL,
                              "Failed to flush buffers by a reliable way.\n"
                              "It is recommended you reopen the file.");
    }
    avcodec_parameters_free(&par);
    // Any queued change is cancelled in favour of the active description. A caller that wants the
    // queued one must therefore set active_index before resetting, as iso_apply_config does.
    config->queued_index = config->active_index;
    config->update_pending = 0;
    config->delay_count = 0;
    config->flush_count = 0;
}

// Switches to the queued description in two openings: the first decodes from the queued sample
// until the output format is known, the second starts clean with that format. When nothing is
// pending or no codec was queued, a plain reset takes the place of both.
int iso_apply_config(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config)
{
    // Description indices count from 1, and 0 means none was queued yet, which selects the first.
    // An index beyond the table leaves `entry` null, and the steps that store per-description
    // values are skipped.
    const uint32_t j = config->queued_index ? config->queued_index : 1;
    iso_description_entry_t *entry =
        config->entries && j <= config->entry_count ? &config->entries[j - 1] : nullptr;
    if (!config->update_pending || config->queued_codec_id == AV_CODEC_ID_NONE) {
        config->active_index = j;
        iso_reset_decoder(config);
        const isom_video_summary_t *video = entry ? video_summary(entry->summary) : nullptr;
        if (video) {
            entry->width = static_cast<int32_t>(video->width);
            entry->height = static_cast<int32_t>(video->height);
        }
        return config->error ? -1 : 0;
    }

    AVCodecParameters *par = nullptr;
    AVFrame *frame = nullptr;
    if (!config->ctx)
        return fail_apply(config, &par, &frame, "Failed to get the CODEC parameters.\n");
    void *opaque = config->ctx->opaque;
    const int thread_count = config->ctx->thread_count;
    par = avcodec_parameters_alloc();
    if (!par || avcodec_parameters_from_context(par, config->ctx) < 0)
        return fail_apply(config, &par, &frame, "Failed to get the CODEC parameters.\n");
    // The caller's pointer is detached before the context is freed and kept in `opaque` for the
    // final one. From here until the new decoder opens, config->ctx is null, so a failure in
    // between leaves no decoder at all.
    config->ctx->opaque = nullptr;
    avcodec_free_context(&config->ctx);

    const AVCodec *codec = pick_decoder(config->queued_codec_id, config->preferred_decoders);
    if (!codec)
        return fail_apply(config, &par, &frame, "Failed to find the decoder.\n");
    const isom_summary_t *summary = entry ? entry->summary : nullptr;
    adjust_parameters(config, codec, summary, par, &config->queued_bits_per_sample);
    if (summary)
        par->codec_tag = libavcodec_tag(summary->codec_type.fourcc);
    // The inherited extradata describes the old stream and has to go. Ownership of the queued
    // block passes to `par`, and the queue's pointer is cleared so that the block is not freed
    // twice.
    av_freep(&par->extradata);
    par->extradata = config->queued_extradata;
    par->extradata_size = config->queued_extradata ? config->queued_extradata_size : 0;
    config->queued_extradata = nullptr;
    config->queued_extradata_size = 0;

    if (open_decoder_context(&config->ctx, par, codec, 1, 1) < 0)
        return fail_apply(config, &par, &frame, "Failed to open decoder.\n");
    avcodec_parameters_free(&par);
    // These must be set before learn_format reads. With the old active index the same sample would
    // be queued as a change again, and with the flag still up every read would give an empty
    // packet.
    config->active_index = j;
    config->update_pending = 0;
    config->delay_count = 0;
    config->flush_count = 0;

    frame = av_frame_alloc();
    if (!frame)
        return fail_apply(config, &par, &frame,
                          "Failed to alloc AVFrame to set up a decoder configuration.\n");
    AVCodecContext *ctx = config->ctx;
    // Kept apart because the reads in learn_format overwrite queued_sample when they run into
    // another description; comparing the two afterwards tells whether that happened.
    const uint32_t first_sample = config->queued_sample;
    uint32_t sample = first_sample;
    // The size is noted before any picture is decoded, since decoding may alter the context's
    // size; it is written back to the final context below.
    if (entry && ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        entry->width = ctx->width;
        entry->height = ctx->height;
    }
    if (const char *failure = learn_format(root, track_id, config, frame, &sample))
        return fail_apply(config, &par, &frame, failure);
    // Audio values are taken only after learning, because decoding is what settles the rate,
    // layout and sample format.
    if (entry && ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        entry->channel_layout = layout_of(ctx);
        entry->sample_rate = ctx->sample_rate;
        entry->sample_format = ctx->sample_fmt;
        entry->frame_length = ctx->frame_size;
    }
    av_frame_free(&frame);

    // Reopened with the user's thread count: only the final context runs decoder threads.
    ctx->thread_count = thread_count;
    // Also discards the state left by the samples decoded for learning, so decoding can begin
    // again at the queued one. If learning met a further change, this cancels it, and the next
    // read of that sample queues it anew.
    iso_reset_decoder(config);
    if (config->queued_sample == first_sample)
        config->dequeue = 1;
    if (!config->ctx)
        return -1;
    restore_callbacks(config, opaque);
    if (entry && config->ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        config->ctx->width = entry->width;
        config->ctx->height = entry->height;
    }
    return config->error ? -1 : 0;
}

int iso_init_config(velmor_root_t *root, uint32_t track_id, iso_decoder_config_t *config)
{
    isom_timeline_t *timeline = isom_find_timeline(root, track_id);
    if (!timeline || timeline->max_sample_size == 0 ||
        timeline->max_sample_size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return -1;
    // The first read sizes the buffer from what it finds in the file.
    av_freep(&config->input_buffer);
    // Must go back to zero along with the pointer: av_fast_padded_malloc trusts the size and would
    // allocate nothing for a null buffer it believes to be large enough.
    config->input_buffer_size = 0;
    config->get_buffer = avcodec_default_get_buffer2;

    // The active index starts at 0, so the first sample read always queues its description.
    if (read_and_apply_from(root, track_id, config, 1) < 0 || !config->ctx)
        return -1;
    record_maxima(config);

    // With several descriptions, each one found is applied once to learn its format and raise the
    // maxima. For samples of descriptions 1, 1, 2, 1, 3, the decoder is switched at the third and
    // fifth, and the walk ends once all three are visited.
    if (config->entry_count > 1) {
        // One element more than there are descriptions, so the 1-based index can be used directly.
        auto *visited = static_cast<uint8_t *>(calloc(config->entry_count + 1, 1));
        if (!visited) {
            config->error = 1;
            return -1;
        }
        uint32_t visited_count = 0;
        if (config->active_index >= 1 && config->active_index <= config->entry_count) {
            visited[config->active_index] = 1;
            visited_count = 1;
        }
        for (uint32_t i = 2; i <= timeline->sample_count && visited_count < config->entry_count; i++) {
            velmor_sample_t info{};
            if (timeline->get_sample_info(timeline, i, &info) != 0)
                continue;
            const uint32_t index = info.index;
            if (index == config->active_index || index < 1 || index > config->entry_count ||
                visited[index])
                continue;
            if (read_and_apply_from(root, track_id, config, i) < 0 || !config->ctx)
                break;
            visited[index] = 1;
            visited_count++;
            fold_maxima(config);
        }
        free(visited);
        // The walk leaves the decoder set up for the last description visited, so it is returned
        // to that of the first readable sample. The result is not tested here because the final
        // return looks at the error flag and the context.
        if (!config->error && config->ctx)
            read_and_apply_from(root, track_id, config, 1);
    }
    return config->error || !config->ctx ? -1 : 0;
}

int iso_open_video_decoder(iso_video_reader_t *reader, AVFormatContext *format_ctx,
                           int thread_count)
{
    iso_decoder_config_t *config = &reader->config;
    // The descriptions have to be loaded before iso_init_config, which looks up entries and their
    // count when it applies the first one.
    if (iso_load_descriptions(reader->root, reader->track_id, config) < 0)
        return -1;
    const AVStream *stream =
        iso_find_track_stream(format_ctx, reader->root, reader->track_id, AVMEDIA_TYPE_VIDEO);
    if (!stream) {
        log_message(&config->sink, LOG_LEVEL_FATAL, "%s", "Failed to find stream by libavformat.\n");
        return -1;
    }
    // Opening decodes only a few pictures: one thread until the first request reopens the
    // decoder (frame threads would each hold pictures, and give the first one back late).
    config->decoding_threads = thread_count;
    if (iso_find_and_open_decoder(config, stream->codecpar, 1, 1) < 0) {
        log_message(&config->sink, LOG_LEVEL_FATAL, "%s",
                    "Failed to find and open the video decoder.\n");
        return -1;
    }
    return iso_init_config(reader->root, reader->track_id, config);
}
