#include "reader/output.h"

#include <climits>
#include <numeric>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reader/decode.h"

// ---------------------------------------------------------------------------------------------
// Video

void init_video_output(video_output_t *vo, int width, int height,
                       enum AVPixelFormat output_pixel_format, AVCodecContext *ctx,
                       get_buffer_func get_buffer)
{
    vo->scaler_flags = SWS_FAST_BILINEAR;
    vo->input_width = 0;
    vo->input_height = 0;
    vo->input_pixel_format = AV_PIX_FMT_NONE;
    vo->output_pixel_format = output_pixel_format;
    vo->input_colorspace = AVCOL_SPC_UNSPECIFIED;
    vo->input_full_range = 0;
    if (ctx && get_buffer) {
        // Host frames must fit what the decoder writes into them: align as the decoder would
        // for the host's format.
        enum AVPixelFormat decoder_format = ctx->pix_fmt;
        int linesize_align[AV_NUM_DATA_POINTERS];
        ctx->pix_fmt = output_pixel_format;
        avcodec_align_dimensions2(ctx, &width, &height, linesize_align);
        ctx->pix_fmt = decoder_format;
        ctx->get_buffer2 = get_buffer;
        ctx->opaque = vo;
    }
    vo->output_width = width;
    vo->output_height = height;
}

// Full-range ("JPEG") formats and their plain counterparts.
static const struct {
    enum AVPixelFormat full;
    enum AVPixelFormat limited;
} full_range_formats[] = {
    {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P},
    {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
    {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P},
    {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
    {AV_PIX_FMT_NONE, AV_PIX_FMT_NONE},
};

static bool is_full_range_format(enum AVPixelFormat pix_fmt)
{
    for (int i = 0; full_range_formats[i].full != AV_PIX_FMT_NONE; i++)
        if (pix_fmt == full_range_formats[i].full)
            return true;
    return false;
}

// The planar format of the same colour planes without the alpha plane behind them
// (yuva444p12le: yuv444p12le, gbrap: gbrp), or none.
static enum AVPixelFormat colour_planes_format(enum AVPixelFormat pix_fmt)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(pix_fmt);
    if (!desc || !desc->name || !(desc->flags & AV_PIX_FMT_FLAG_ALPHA) ||
        !(desc->flags & AV_PIX_FMT_FLAG_PLANAR))
        return AV_PIX_FMT_NONE;
    // The name without the "a": yuva444p12le is yuv444p12le, gbrap10le is gbrp10le.
    char name[64];
    if (strncmp(desc->name, "yuva", 4) == 0)
        snprintf(name, sizeof name, "yuv%s", desc->name + 4);
    else if (strncmp(desc->name, "gbrap", 5) == 0)
        snprintf(name, sizeof name, "gbrp%s", desc->name + 5);
    else
        return AV_PIX_FMT_NONE;
    enum AVPixelFormat colour = av_get_pix_fmt(name);
    const AVPixFmtDescriptor *c = av_pix_fmt_desc_get(colour);
    // The colour planes must lie where they lie in the alpha format.
    if (!c || c->nb_components + 1 != desc->nb_components ||
        c->log2_chroma_w != desc->log2_chroma_w || c->log2_chroma_h != desc->log2_chroma_h ||
        (c->flags & AV_PIX_FMT_FLAG_ALPHA))
        return AV_PIX_FMT_NONE;
    for (int k = 0; k < c->nb_components; k++)
        if (c->comp[k].plane != desc->comp[k].plane || c->comp[k].depth != desc->comp[k].depth ||
            c->comp[k].step != desc->comp[k].step)
            return AV_PIX_FMT_NONE;
    return colour;
}

enum AVPixelFormat plain_range_pixel_format(enum AVPixelFormat pix_fmt)
{
    for (int i = 0; full_range_formats[i].full != AV_PIX_FMT_NONE; i++)
        if (pix_fmt == full_range_formats[i].full)
            return full_range_formats[i].limited;
    enum AVPixelFormat colour = colour_planes_format(pix_fmt);
    return colour != AV_PIX_FMT_NONE ? colour : pix_fmt;
}

// Threads only for a plain copy: some conversions come out otherwise once their rows are split
// between threads.
static int scaler_threads_for(const video_output_t *vo, enum AVPixelFormat input_format)
{
    return input_format == vo->output_pixel_format && vo->scaler_threads > 1 ? vo->scaler_threads
                                                                             : 1;
}

// Whether converting `input` to `output` only moves samples: the same colour family, chroma
// subsampling, colour components and depths (another byte order or layout, alpha dropped).
static bool moves_samples_only(enum AVPixelFormat input, enum AVPixelFormat output)
{
    const AVPixFmtDescriptor *in = av_pix_fmt_desc_get(input);
    const AVPixFmtDescriptor *out = av_pix_fmt_desc_get(output);
    if (!in || !out || ((in->flags ^ out->flags) & AV_PIX_FMT_FLAG_RGB) ||
        in->log2_chroma_w != out->log2_chroma_w || in->log2_chroma_h != out->log2_chroma_h)
        return false;
    const int colours = in->nb_components - (in->flags & AV_PIX_FMT_FLAG_ALPHA ? 1 : 0);
    if (colours != out->nb_components - (out->flags & AV_PIX_FMT_FLAG_ALPHA ? 1 : 0))
        return false;
    for (int i = 0; i < colours; i++)
        if (in->comp[i].depth != out->comp[i].depth)
            return false;
    return true;
}

// Fast bilinear steps a little off one input pixel per output pixel where libswscale has no
// direct path for a pair (uyvy422 to yuyv422, say): a pair that only moves samples is point
// sampled instead, which copies them.
static int scaler_flags_for(const video_output_t *vo, enum AVPixelFormat input_format)
{
    if ((vo->scaler_flags & SWS_FAST_BILINEAR) &&
        moves_samples_only(input_format, vo->output_pixel_format))
        return (vo->scaler_flags & ~SWS_FAST_BILINEAR) | SWS_POINT;
    return vo->scaler_flags;
}

static SwsContext *build_scaler(int flags, int threads, int width, int height,
                                enum AVPixelFormat input_format, enum AVPixelFormat output_format,
                                enum AVColorSpace colorspace, int full_range)
{
    SwsContext *sws = sws_alloc_context();
    if (!sws)
        return nullptr;
    // Same size on both sides: the converter never scales.
    av_opt_set_int(sws, "sws_flags", flags, 0);
    av_opt_set_int(sws, "srcw", width, 0);
    av_opt_set_int(sws, "srch", height, 0);
    av_opt_set_int(sws, "dstw", width, 0);
    av_opt_set_int(sws, "dsth", height, 0);
    av_opt_set_int(sws, "src_format", input_format, 0);
    av_opt_set_int(sws, "dst_format", output_format, 0);
    if (threads > 1)
        av_opt_set_int(sws, "threads", threads, 0);
    const int *coefficients = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(sws, coefficients, full_range, coefficients, full_range, 0, 1 << 16,
                             1 << 16);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        return nullptr;
    }
    return sws;
}

// The range the converter is given for a picture of `decoded` format: the picture's own when
// stated, else full for the full-range formats.
static int converter_full_range(enum AVPixelFormat decoded, enum AVColorRange range)
{
    if (range == AVCOL_RANGE_MPEG)
        return 0;
    if (range == AVCOL_RANGE_JPEG)
        return 1;
    return is_full_range_format(decoded) ? 1 : 0;
}

// The colour space whose coefficients libswscale applies for `colorspace`: BT.709's for RGB,
// the non-constant-luminance BT.2020 ones for constant luminance, and BT.601's for any colour
// space its table does not name.
static enum AVColorSpace converter_coefficients(enum AVColorSpace colorspace)
{
    switch (colorspace) {
    case AVCOL_SPC_RGB:
    case AVCOL_SPC_BT709:
        return AVCOL_SPC_BT709;
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
        return colorspace;
    case AVCOL_SPC_BT2020_CL:
        return AVCOL_SPC_BT2020_NCL;
    default:
        return AVCOL_SPC_BT470BG;
    }
}

int converter_rgb_encoding(const AVFrame *picture, enum AVColorSpace *matrix, int *full_range)
{
    const enum AVPixelFormat format = static_cast<enum AVPixelFormat>(picture->format);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc)
        return -1;
    if (desc->flags & AV_PIX_FMT_FLAG_PAL)
        *matrix = AVCOL_SPC_BT470BG; // libswscale turns a palette into YUV by BT.601 alone
    else if (desc->flags & AV_PIX_FMT_FLAG_RGB)
        *matrix = converter_coefficients(picture->colorspace);
    else
        return -1;
    *full_range = converter_full_range(format, picture->color_range);
    return 0;
}

int update_scaler_if_needed(video_output_t *vo, const log_sink_t *sink, AVFrame *frame)
{
    const enum AVPixelFormat decoded = static_cast<enum AVPixelFormat>(frame->format);
    frame->format = plain_range_pixel_format(decoded);
    const int full_range = converter_full_range(decoded, frame->color_range);

    enum AVPixelFormat format = static_cast<enum AVPixelFormat>(frame->format);
    uint32_t change = 0;
    if (frame->width != vo->input_width)
        change |= SCALER_CHANGE_WIDTH;
    if (frame->height != vo->input_height)
        change |= SCALER_CHANGE_HEIGHT;
    if (format != vo->input_pixel_format)
        change |= SCALER_CHANGE_FORMAT;
    if (frame->colorspace != vo->input_colorspace)
        change |= SCALER_CHANGE_COLORSPACE;
    if (full_range != vo->input_full_range)
        change |= SCALER_CHANGE_RANGE;
    vo->scaler_change = change;
    if (vo->scaler && change == 0)
        return 0;

    sws_freeContext(vo->scaler);
    vo->scaler = build_scaler(scaler_flags_for(vo, format), scaler_threads_for(vo, format),
                              frame->width, frame->height, format, vo->output_pixel_format,
                              frame->colorspace, full_range);
    if (!vo->scaler) {
        log_message(sink, LOG_LEVEL_WARNING, "Failed to update video scaler configuration.");
        return -1;
    }
    vo->input_width = frame->width;
    vo->input_height = frame->height;
    vo->input_pixel_format = format;
    vo->input_colorspace = frame->colorspace;
    vo->input_full_range = full_range;
    return 1;
}

int converter_threads(int decoder_threads)
{
    return decoder_threads == 1 ? 1 : CONVERTER_THREADS;
}

static void keep_planes(void *, uint8_t *) {}

int convert_picture(video_output_t *vo, const AVFrame *picture, uint8_t *const dst[4],
                    const int dst_stride[4])
{
    if (!vo->scaler)
        return -1;
    if (scaler_threads_for(vo, vo->input_pixel_format) <= 1) {
        int rows = sws_scale(vo->scaler, picture->data, picture->linesize, 0, picture->height,
                             dst, dst_stride);
        return rows < 1 ? -1 : rows;
    }
    // Only the frame interface spreads the rows over the converter's threads. The destination
    // frame lends the caller's planes: a buffer that frees nothing marks them as allocated, so
    // the converter writes into them instead of allocating its own.
    static uint8_t lent;
    AVFrame *out = av_frame_alloc();
    if (!out)
        return -1;
    out->buf[0] = av_buffer_create(&lent, 1, keep_planes, nullptr, 0);
    out->width = picture->width;
    out->height = picture->height;
    out->format = vo->output_pixel_format;
    for (int i = 0; i < 4; i++) {
        out->data[i] = dst[i];
        out->linesize[i] = dst_stride[i];
    }
    int result = out->buf[0] ? sws_scale_frame(vo->scaler, out, picture) : -1;
    av_frame_free(&out);
    return result < 0 ? -1 : picture->height;
}

void cleanup_video_output(video_output_t *vo)
{
    if (vo->free_host_output)
        vo->free_host_output(vo->host_output);
    vo->host_output = nullptr;
    free(vo->order_list);
    vo->order_list = nullptr;
    av_frame_free(&vo->cached_frames[0]);
    av_frame_free(&vo->cached_frames[1]);
    sws_freeContext(vo->scaler);
    vo->scaler = nullptr;
}

void free_video_output(video_output_t *vo)
{
    if (!vo)
        return;
    cleanup_video_output(vo);
    free(vo);
}

// ---------------------------------------------------------------------------------------------
// Audio

static int output_channels(const audio_output_t *ao)
{
    int channels = compat_layout_channels(ao->output_channel_layout);
    return channels > 0 ? channels : 1;
}

// The packing buffer grown to at least `bytes`; null when it cannot grow (the old one kept).
static uint8_t *pack_buffer_of(audio_output_t *ao, int bytes)
{
    if (bytes < 0)
        return nullptr;
    if (!ao->pack_buffer || ao->pack_buffer_size < bytes) {
        uint8_t *grown = static_cast<uint8_t *>(av_realloc(ao->pack_buffer, bytes > 0 ? bytes : 1));
        if (!grown)
            return nullptr;
        ao->pack_buffer = grown;
        ao->pack_buffer_size = bytes;
    }
    return ao->pack_buffer;
}

// Feeds `input_count` samples of `input` to the resampler (with `end`, none: the stream has
// ended and the resampler gives out the tail of its filter) and writes at most `output_count`
// sample frames at *out_cursor, after dropping the output samples still to skip.
static int convert_audio(audio_output_t *ao, const uint8_t **input, int input_count, bool end,
                         int output_count, uint8_t **out_cursor)
{
    // An empty input, never a null one, unless the stream has ended: null means end of stream
    // to libswresample, which then pads the resampling filter's tail.
    const uint8_t **in = end ? nullptr : input;
    const int channels = output_channels(ao);
    const int frame_bytes = av_get_bytes_per_sample(ao->output_sample_format) * channels;
    // Output before the position asked for, made so that the resampler starts on its grid.
    while (ao->output_skip_remaining > 0) {
        int n = ao->output_skip_remaining > 4096 ? 4096 : static_cast<int>(ao->output_skip_remaining);
        uint8_t *scratch = pack_buffer_of(ao, n * frame_bytes);
        if (!scratch)
            return 0;
        int dropped = swr_convert(ao->resampler, &scratch, n, in, end ? 0 : input_count);
        input_count = 0;
        if (dropped <= 0)
            break;
        ao->output_skip_remaining -= static_cast<uint64_t>(dropped);
    }
    if (ao->output_skip_remaining > 0)
        return 0;

    uint8_t *start = *out_cursor;
    if (ao->pack_24bit) {
        start = pack_buffer_of(ao, av_samples_get_buffer_size(nullptr, channels, output_count,
                                                             ao->output_sample_format, 0));
        if (!start)
            return 0;
    }
    uint8_t *write = start;

    // What the resampler still holds from earlier calls comes first.
    if (!end && swr_get_delay(ao->resampler, output_count) > 0) {
        int drained = swr_convert(ao->resampler, &write, output_count, in, 0);
        if (drained < 0)
            return 0;
        write += static_cast<ptrdiff_t>(drained) * frame_bytes;
        output_count -= drained;
    }
    int converted = swr_convert(ao->resampler, &write, output_count, in,
                                !end && input_count > 0 ? input_count : 0);
    if (converted > 0)
        write += static_cast<ptrdiff_t>(converted) * frame_bytes;

    size_t written = static_cast<size_t>(write - start);
    if (ao->pack_24bit) {
        if (written == 0)
            return 0;
        // Keep the top three bytes of each little-endian 32-bit sample.
        size_t samples = written / 4;
        uint8_t *dest = *out_cursor;
        for (size_t i = 0; i < samples; i++) {
            dest[3 * i + 0] = start[4 * i + 1];
            dest[3 * i + 1] = start[4 * i + 2];
            dest[3 * i + 2] = start[4 * i + 3];
        }
        written = samples * 3;
    }
    *out_cursor += written;
    if (written == 0 || ao->output_block_align <= 0)
        return 0;
    return static_cast<int>(written / static_cast<size_t>(ao->output_block_align));
}

int resample_audio(audio_output_t *ao, AVFrame *frame, int input_count, int output_count,
                   uint8_t **out_cursor, int input_offset)
{
    // swresample handles at most this many channels.
    enum { MAX_PLANES = 64 };
    const uint8_t *input[MAX_PLANES] = {};
    // A resampler whose last rebuild failed has nothing to give (and no rate to ask it about).
    if (ao->input_planes > MAX_PLANES || !ao->resampler || !swr_is_initialized(ao->resampler))
        return 0;
    if (input_count > 0) {
        for (int i = 0; i < ao->input_planes; i++)
            input[i] = frame->extended_data[i] +
                       static_cast<ptrdiff_t>(input_offset) * ao->input_block_align;
    }
    return convert_audio(ao, input, input_count, false, output_count, out_cursor);
}

int flush_resampler(audio_output_t *ao, int output_count, uint8_t **out_cursor)
{
    if (!ao->resampler || !swr_is_initialized(ao->resampler) || output_count <= 0)
        return 0;
    return convert_audio(ao, nullptr, 0, true, output_count, out_cursor);
}

// Output samples one resampler gives for `samples` samples of silence, flushed at the end.
static uint64_t resample_silence(int in_rate, int out_rate, uint64_t samples)
{
    SwrContext *swr = swr_alloc();
    if (!swr)
        return 0;
    compat_swr_set_channel_layouts(swr, AV_CH_LAYOUT_MONO, AV_CH_LAYOUT_MONO);
    av_opt_set_int(swr, "in_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
    av_opt_set_int(swr, "out_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
    av_opt_set_int(swr, "in_sample_rate", in_rate, 0);
    av_opt_set_int(swr, "out_sample_rate", out_rate, 0);
    av_opt_set_int(swr, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
    uint64_t total = 0;
    if (swr_init(swr) >= 0) {
        enum { CHUNK = 4096 };
        std::vector<float> in(CHUNK, 0.0f), out(CHUNK);
        const uint8_t *ip = reinterpret_cast<const uint8_t *>(in.data());
        uint8_t *op = reinterpret_cast<uint8_t *>(out.data());
        // Each call takes its input whole and gives what fits; the rest comes with calls
        // without input, and the tail with calls at the end.
        for (uint64_t fed = 0; fed <= samples;) {
            const bool end = fed == samples;
            const int n = end ? 0 : samples - fed > CHUNK ? CHUNK : static_cast<int>(samples - fed);
            int got = swr_convert(swr, &op, CHUNK, end ? nullptr : &ip, n);
            fed += static_cast<uint64_t>(n);
            while (got == CHUNK) {
                total += CHUNK;
                got = swr_convert(swr, &op, CHUNK, end ? nullptr : &ip, 0);
            }
            if (got < 0)
                break;
            total += static_cast<uint64_t>(got);
            if (end)
                break;
        }
    }
    swr_free(&swr);
    return total;
}

// One period of the two sample grids: `in_step` input samples make `out_step` output samples.
static void resample_steps(int in_rate, int out_rate, uint64_t *in_step, uint64_t *out_step)
{
    uint64_t g = std::gcd(static_cast<uint64_t>(in_rate), static_cast<uint64_t>(out_rate));
    *in_step = static_cast<uint64_t>(in_rate) / g;
    *out_step = static_cast<uint64_t>(out_rate) / g;
}

// Input samples a resampler started at a new position has before the output it must give as
// a continuous one would: the filter's reach, widened when it lowers the rate, in whole
// periods of the grids.
static uint64_t resample_history(int in_rate, int out_rate, uint64_t in_step)
{
    uint64_t reach = 64 * ((static_cast<uint64_t>(in_rate) + out_rate - 1) / out_rate);
    return (reach + in_step - 1) / in_step * in_step;
}

uint64_t resampled_length(int in_rate, int out_rate, uint64_t samples)
{
    if (in_rate == out_rate || in_rate <= 0 || out_rate <= 0 || samples == 0)
        return samples;
    uint64_t in_step, out_step;
    resample_steps(in_rate, out_rate, &in_step, &out_step);
    // Past its start the resampler gives `out_step` samples for every `in_step` more, so the
    // count of a long stream comes from a short one of the same phase.
    const uint64_t base = resample_history(in_rate, out_rate, in_step);
    // Rates no audio has (a damaged index): rounded up, without building such a resampler.
    if (in_rate < 1000 || out_rate < 1000 || base + in_step > (1 << 17) ||
        out_step > (1 << 17))
        return (static_cast<uint64_t>(out_rate) * samples - 1) / static_cast<uint64_t>(in_rate) + 1;
    if (samples < base + in_step)
        return resample_silence(in_rate, out_rate, samples);
    const uint64_t periods = (samples - base) / in_step;
    return resample_silence(in_rate, out_rate, samples - periods * in_step) + periods * out_step;
}

resample_start_t resample_start(int in_rate, int out_rate, uint64_t position)
{
    if (in_rate == out_rate || in_rate <= 0 || out_rate <= 0)
        return {position, 0};
    uint64_t in_step, out_step;
    resample_steps(in_rate, out_rate, &in_step, &out_step);
    const uint64_t back = resample_history(in_rate, out_rate, in_step) / in_step + 1;
    const uint64_t periods = position / out_step;
    const uint64_t start = periods > back ? periods - back : 0;
    return {start * in_step, position - start * out_step};
}

// Rebuilds the resampler for the format of `frame`; 0 or a negative error.
static int reconfigure_resampler(audio_output_t *ao, const AVFrame *frame, uint64_t layout)
{
    if (!ao->resampler) {
        ao->resampler = swr_alloc();
        if (!ao->resampler)
            return AVERROR(ENOMEM);
    }
    swr_close(ao->resampler);
    enum AVSampleFormat format = static_cast<enum AVSampleFormat>(frame->format);
    int ret = compat_swr_set_channel_layouts(ao->resampler, layout, ao->output_channel_layout);
    if (ret < 0)
        return ret;
    av_opt_set_int(ao->resampler, "in_sample_fmt", format, 0);
    av_opt_set_int(ao->resampler, "in_sample_rate", frame->sample_rate, 0);
    av_opt_set_int(ao->resampler, "out_sample_fmt", ao->output_sample_format, 0);
    av_opt_set_int(ao->resampler, "out_sample_rate", ao->output_sample_rate, 0);
    av_opt_set_int(ao->resampler, "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0);
    ret = swr_init(ao->resampler);
    if (ret < 0)
        return ret;
    int channels = compat_frame_channels(frame);
    int bytes = av_get_bytes_per_sample(format);
    if (av_sample_fmt_is_planar(format)) {
        ao->input_planes = channels;
        ao->input_block_align = bytes;
    } else {
        ao->input_planes = 1;
        ao->input_block_align = bytes * channels;
    }
    ao->input_channel_layout = layout;
    ao->input_sample_rate = frame->sample_rate;
    ao->input_sample_format = format;
    return 0;
}

static bool is_soft_error(int ret)
{
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF;
}

int64_t decode_and_output_audio(audio_output_t *ao, AVCodecContext *ctx, AVPacket *packet,
                                AVFrame *frame, uint8_t **out_cursor, int *status)
{
    const bool has_data = packet->data && packet->size > 0;
    bool any_frame = false;
    int64_t total = 0;
    do {
        int consumed = 0;
        int ret = AVERROR(EAGAIN);
        // Frames the decoder still holds come out before a drain request: some decoders that
        // split a packet into several frames drop the rest of it once asked to drain.
        if (!has_data)
            ret = avcodec_receive_frame(ctx, frame);
        bool got_frame = false;
        if (ret != 0 && is_soft_error(ret)) {
            if (has_data)
                label_mpeg_audio_rate(ctx, packet);
            ret = avcodec_send_packet(ctx, packet);
            if (ret == 0) {
                consumed = packet->size;
            } else if (!is_soft_error(ret)) {
                *status |= AUDIO_STATUS_DECODE_ERROR;
                packet->size = 0;
                return total;
            }
            ret = avcodec_receive_frame(ctx, frame);
        }
        if (ret == 0) {
            got_frame = true;
            any_frame = true;
        } else if (!is_soft_error(ret)) {
            *status |= AUDIO_STATUS_DECODE_ERROR;
            packet->size = 0;
            return total;
        }
        if (has_data && consumed > 0) {
            packet->size -= consumed;
            packet->data += consumed;
            *status |= AUDIO_STATUS_CONSUMED;
        } else if (!has_data && !got_frame) {
            *status |= AUDIO_STATUS_DONE;
            return total;
        }
        if (!got_frame) {
            // A decoder that neither takes the packet nor gives a frame (one already drained)
            // would never let the packet shrink.
            if (consumed == 0)
                break;
            continue;
        }
        if (!frame->extended_data || !frame->extended_data[0])
            continue;

        uint64_t layout = compat_frame_channel_layout(frame);
        if (layout == 0) {
            av_channel_layout_uninit(&frame->ch_layout);
            av_channel_layout_default(&frame->ch_layout, compat_codec_channels(ctx));
            layout = compat_frame_channel_layout(frame);
        }
        if (layout != ao->input_channel_layout || frame->sample_rate != ao->input_sample_rate ||
            frame->format != ao->input_sample_format) {
            if (reconfigure_resampler(ao, frame, layout) < 0) {
                *status |= AUDIO_STATUS_RESAMPLER_ERROR;
                return total;
            }
        }

        uint64_t samples = frame->nb_samples > 0 ? static_cast<uint64_t>(frame->nb_samples) : 0;
        if (samples <= ao->skip_remaining) {
            ao->skip_remaining -= samples;
            continue;
        }
        int output_count = ao->request_remaining > INT_MAX
                               ? INT_MAX
                               : static_cast<int>(ao->request_remaining);
        int written = resample_audio(ao, frame, static_cast<int>(samples - ao->skip_remaining),
                                     output_count, out_cursor,
                                     static_cast<int>(ao->skip_remaining));
        ao->skip_remaining = 0;
        ao->request_remaining -= static_cast<uint64_t>(written);
        total += written;
        if (ao->request_remaining == 0) {
            *status |= AUDIO_STATUS_DONE;
            return total;
        }
    } while (packet->size > 0);
    if (!any_frame && has_data)
        *status |= AUDIO_STATUS_NO_FRAME;
    return total;
}

void free_audio_output(audio_output_t *ao)
{
    if (!ao)
        return;
    if (ao->pack_buffer)
        av_freep(&ao->pack_buffer);
    if (ao->resampler)
        swr_free(&ao->resampler);
    free(ao);
}
