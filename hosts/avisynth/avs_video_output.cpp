// AviSynth+ video output: pixel-type choice, black backgrounds, writers, direct rendering.
#include "hosts/avisynth/avs_video_output.h"
#include "hosts/host_video_common.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <strings.h>

namespace {

// One entry pairs a user-facing format name with the FFmpeg pixel format that
// avs_pixel_format_from_name returns for it.
struct format_name_t {
    const char *name;
    enum AVPixelFormat pix_fmt;
};

// A name listed here is only recognised, not necessarily accepted. "YUV410P8" resolves so that
// avs_setup_video_output can answer it with its own message, and the 9-bit names resolve to
// formats that no row of conversion_rows has as output, so setup refuses them. The RGB names map
// to BGR orders because that is how the host lays out packed RGB in memory.
const format_name_t format_names[] = {
    {"YUV420P8", AV_PIX_FMT_YUV420P},      {"YUV422P8", AV_PIX_FMT_YUV422P},
    {"YUV444P8", AV_PIX_FMT_YUV444P},      {"YUV410P8", AV_PIX_FMT_YUV410P},
    {"YUV411P8", AV_PIX_FMT_YUV411P},      {"YUV440P8", AV_PIX_FMT_YUV440P},
    {"YUV420P9", AV_PIX_FMT_YUV420P9LE},   {"YUV422P9", AV_PIX_FMT_YUV422P9LE},
    {"YUV444P9", AV_PIX_FMT_YUV444P9LE},   {"YUV420P10", AV_PIX_FMT_YUV420P10LE},
    {"YUV422P10", AV_PIX_FMT_YUV422P10LE}, {"YUV444P10", AV_PIX_FMT_YUV444P10LE},
    {"YUV420P16", AV_PIX_FMT_YUV420P16LE}, {"YUV422P16", AV_PIX_FMT_YUV422P16LE},
    {"YUV444P16", AV_PIX_FMT_YUV444P16LE}, {"YUY2", AV_PIX_FMT_YUYV422},
    {"Y8", AV_PIX_FMT_GRAY8},              {"Y12", AV_PIX_FMT_GRAY12LE},
    {"Y16", AV_PIX_FMT_GRAY16LE},          {"RGB24", AV_PIX_FMT_BGR24},
    {"RGB32", AV_PIX_FMT_BGRA},            {"RGB48", AV_PIX_FMT_BGR48LE},
    {"YUV420P12", AV_PIX_FMT_YUV420P12LE}, {"YUV420P14", AV_PIX_FMT_YUV420P14LE},
    {"YUV422P12", AV_PIX_FMT_YUV422P12LE}, {"YUV422P14", AV_PIX_FMT_YUV422P14LE},
    {"YUV444P12", AV_PIX_FMT_YUV444P12LE}, {"YUV444P14", AV_PIX_FMT_YUV444P14LE},
    {"Y10", AV_PIX_FMT_GRAY10LE},
};

// Rows are matched in two ways: by `input` when no format was named, by `output` when one was. A
// named lookup stops at the first row with that output whatever its input, so rows sharing an
// output must agree on pixel_type and bit_depth_minus_8.
struct conversion_row_t {
    enum AVPixelFormat input;
    enum AVPixelFormat output;
    // Zero only in the closing row, which is how setup recognises a search that found nothing.
    int pixel_type;
    // Describes the output, not the input: 9-bit input is written as 10-bit, so its rows hold 2.
    // The black fill shifts its chroma grey by this amount.
    int bit_depth_minus_8;
};

// Searched in order: the first row that fits wins (yuv422p is YUY2 unless named).
const conversion_row_t conversion_rows[] = {
    {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, CS_I420, 0},
    {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, CS_I420, 0},
    {AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P, CS_I420, 0},
    {AV_PIX_FMT_YUV420P9LE, AV_PIX_FMT_YUV420P10LE, CS_YUV420P10, 2},
    {AV_PIX_FMT_YUV420P9BE, AV_PIX_FMT_YUV420P10LE, CS_YUV420P10, 2},
    {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P10LE, CS_YUV420P10, 2},
    {AV_PIX_FMT_YUV420P10BE, AV_PIX_FMT_YUV420P10LE, CS_YUV420P10, 2},
    {AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_YUV420P16LE, CS_YUV420P16, 8},
    {AV_PIX_FMT_YUV420P16BE, AV_PIX_FMT_YUV420P16LE, CS_YUV420P16, 8},
    {AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUYV422, CS_YUY2, 0},
    {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUYV422, CS_YUY2, 0},
    {AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUYV422, CS_YUY2, 0},
    {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P, CS_YV16, 0},
    {AV_PIX_FMT_YUV422P9LE, AV_PIX_FMT_YUV422P10LE, CS_YUV422P10, 2},
    {AV_PIX_FMT_YUV422P9BE, AV_PIX_FMT_YUV422P10LE, CS_YUV422P10, 2},
    {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV422P10LE, CS_YUV422P10, 2},
    {AV_PIX_FMT_YUV422P10BE, AV_PIX_FMT_YUV422P10LE, CS_YUV422P10, 2},
    {AV_PIX_FMT_YUV422P16LE, AV_PIX_FMT_YUV422P16LE, CS_YUV422P16, 8},
    {AV_PIX_FMT_YUV422P16BE, AV_PIX_FMT_YUV422P16LE, CS_YUV422P16, 8},
    {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P, CS_YV24, 0},
    {AV_PIX_FMT_YUV444P9LE, AV_PIX_FMT_YUV444P10LE, CS_YUV444P10, 2},
    {AV_PIX_FMT_YUV444P9BE, AV_PIX_FMT_YUV444P10LE, CS_YUV444P10, 2},
    {AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV444P10LE, CS_YUV444P10, 2},
    {AV_PIX_FMT_YUV444P10BE, AV_PIX_FMT_YUV444P10LE, CS_YUV444P10, 2},
    {AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_YUV444P16LE, CS_YUV444P16, 8},
    {AV_PIX_FMT_YUV444P16BE, AV_PIX_FMT_YUV444P16LE, CS_YUV444P16, 8},
    // The host makes no 4:1:0 frames (NewVideoFrame refuses CS_YUV9): 4:2:0 holds all of it.
    {AV_PIX_FMT_YUV410P, AV_PIX_FMT_YUV420P, CS_I420, 0},
    {AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUV411P, CS_YV411, 0},
    {AV_PIX_FMT_UYYVYY411, AV_PIX_FMT_YUV411P, CS_YV411, 0},
    {AV_PIX_FMT_GRAY8, AV_PIX_FMT_GRAY8, CS_Y8, 0},
    {AV_PIX_FMT_GRAY12LE, AV_PIX_FMT_GRAY12LE, CS_Y12, 4},
    {AV_PIX_FMT_GRAY12BE, AV_PIX_FMT_GRAY12LE, CS_Y12, 4},
    {AV_PIX_FMT_GRAY16LE, AV_PIX_FMT_GRAY16LE, CS_Y16, 8},
    {AV_PIX_FMT_GRAY16BE, AV_PIX_FMT_GRAY16LE, CS_Y16, 8},
    {AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24, CS_BGR24, 0},
    {AV_PIX_FMT_BGR24, AV_PIX_FMT_BGR24, CS_BGR24, 0},
    {AV_PIX_FMT_GBRP, AV_PIX_FMT_BGR24, CS_BGR24, 0},
    {AV_PIX_FMT_ARGB, AV_PIX_FMT_BGRA, CS_BGR32, 0},
    {AV_PIX_FMT_RGBA, AV_PIX_FMT_BGRA, CS_BGR32, 0},
    {AV_PIX_FMT_ABGR, AV_PIX_FMT_BGRA, CS_BGR32, 0},
    {AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA, CS_BGR32, 0},
    {AV_PIX_FMT_RGB48LE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_BGR48BE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    // Every other 16-bit packed RGB input, as "RGB48" takes them (alpha is dropped).
    {AV_PIX_FMT_RGB48BE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_BGR48LE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_RGBA64LE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_RGBA64BE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_BGRA64LE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_BGRA64BE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_GBRP9BE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_GBRP10LE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_GBRP10BE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_GBRP16LE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_GBRP16BE, AV_PIX_FMT_BGR48LE, CS_BGR48, 8},
    {AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_YUV420P12LE, CS_YUV420P12, 4},
    {AV_PIX_FMT_YUV420P12BE, AV_PIX_FMT_YUV420P12LE, CS_YUV420P12, 4},
    {AV_PIX_FMT_YUV420P14LE, AV_PIX_FMT_YUV420P14LE, CS_YUV420P14, 6},
    {AV_PIX_FMT_YUV420P14BE, AV_PIX_FMT_YUV420P14LE, CS_YUV420P14, 6},
    {AV_PIX_FMT_YUV422P12LE, AV_PIX_FMT_YUV422P12LE, CS_YUV422P12, 4},
    {AV_PIX_FMT_YUV422P12BE, AV_PIX_FMT_YUV422P12LE, CS_YUV422P12, 4},
    {AV_PIX_FMT_YUV422P14LE, AV_PIX_FMT_YUV422P14LE, CS_YUV422P14, 6},
    {AV_PIX_FMT_YUV422P14BE, AV_PIX_FMT_YUV422P14LE, CS_YUV422P14, 6},
    {AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV444P12LE, CS_YUV444P12, 4},
    {AV_PIX_FMT_YUV444P12BE, AV_PIX_FMT_YUV444P12LE, CS_YUV444P12, 4},
    {AV_PIX_FMT_YUV444P14LE, AV_PIX_FMT_YUV444P14LE, CS_YUV444P14, 6},
    {AV_PIX_FMT_YUV444P14BE, AV_PIX_FMT_YUV444P14LE, CS_YUV444P14, 6},
    {AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_GRAY10LE, CS_Y10, 2},
    {AV_PIX_FMT_GRAY10BE, AV_PIX_FMT_GRAY10LE, CS_Y10, 2},
    {AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, 0, 0},
};

// Decoder formats whose planes can be laid straight into a host frame. BGR24 and BGRA pass this
// list but are turned away later in avs_get_buffer, because of their row order.
const enum AVPixelFormat direct_rendering_formats[] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV420P9LE,  AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P16LE,
    AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV422P9LE,  AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV422P16LE,
    AV_PIX_FMT_YUV444P,     AV_PIX_FMT_YUV444P9LE,  AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV444P16LE,
    AV_PIX_FMT_YUV411P,     AV_PIX_FMT_YUYV422,     AV_PIX_FMT_GRAY8,
    AV_PIX_FMT_BGR24,       AV_PIX_FMT_BGRA,        AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_YUV420P14LE,
    AV_PIX_FMT_YUV422P12LE, AV_PIX_FMT_YUV422P14LE, AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV444P14LE,
};

bool direct_rendering_eligible(enum AVPixelFormat format)
{
    return host_pixel_format_listed(format, direct_rendering_formats,
                                    sizeof direct_rendering_formats / sizeof *direct_rendering_formats);
}

// Host plane identifiers in FFmpeg's plane order, so index i here belongs to data[i] and stride[i]
// of a picture.
const int yuv_planes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};

// Black fills: every plane completely, pitch times height bytes.

void fill_plane(const PVideoFrame &frame, int plane, uint8_t value)
{
    // A plane without a write pointer is skipped silently. The fill covers the padding at the end
    // of each row too, since it runs over the pitch and not the visible width.
    uint8_t *p = frame->GetWritePtr(plane);
    if (p)
        memset(p, value, static_cast<size_t>(frame->GetPitch(plane)) * frame->GetHeight(plane));
}

// The unnamed int keeps the signature equal to the other fills, so that they can share one
// function pointer. 128 is neutral chroma at 8 bits.
void avs_black_planar8(PVideoFrame &frame, int)
{
    fill_plane(frame, PLANAR_Y, 0);
    fill_plane(frame, PLANAR_U, 128);
    fill_plane(frame, PLANAR_V, 128);
}

// Luma is zero at every depth and can be set bytewise, but neutral chroma is a two-byte value and
// has to be written sample by sample.
void avs_black_planar16(PVideoFrame &frame, int bit_depth_minus_8)
{
    fill_plane(frame, PLANAR_Y, 0);
    // Half of the sample range at the output depth: 10-bit gives 128 << 2 = 512, stored as bytes
    // 0x00 0x02, and 16-bit gives 128 << 8 = 32768, which still fits in uint16_t.
    const uint16_t grey = static_cast<uint16_t>(128u << bit_depth_minus_8);
    for (int plane : {PLANAR_U, PLANAR_V}) {
        uint8_t *p = frame->GetWritePtr(plane);
        if (!p)
            continue;
        // Pitch is in bytes, so the product is halved to count 16-bit samples.
        size_t samples = static_cast<size_t>(frame->GetPitch(plane)) * frame->GetHeight(plane) / 2;
        for (size_t i = 0; i < samples; i++) { // little-endian whatever the machine
            p[2 * i] = static_cast<uint8_t>(grey);
            p[2 * i + 1] = static_cast<uint8_t>(grey >> 8);
        }
    }
}

void avs_black_yuy2(PVideoFrame &frame, int)
{
    uint8_t *p = frame->GetWritePtr();
    if (!p)
        return;
    size_t size = static_cast<size_t>(frame->GetPitch()) * frame->GetHeight();
    // Odd and even are counted from the start of the frame and not from each row, so the pattern
    // stays aligned only while the pitch is even.
    for (size_t i = 0; i < size; i++)
        p[i] = (i & 1) ? 0x80 : 0x00; // Y0 U Y1 V
}

// Zero bytes are black for gray at any depth and for packed RGB, so one fill serves them all. In
// BGRA the alpha byte becomes zero as well.
void avs_black_zero(PVideoFrame &frame, int) { fill_plane(frame, 0, 0); }

// Collects the three host planes for the converter and fails with -1 before anything is written if
// one of them has no write pointer. The fourth entry of each array stays zero because these
// formats have no alpha plane.
int avs_write_planar_yuv(video_output_t *vo, const AVFrame *picture, PVideoFrame &dst)
{
    uint8_t *data[4] = {};
    int stride[4] = {};
    for (int i = 0; i < 3; i++) {
        data[i] = dst->GetWritePtr(yuv_planes[i]);
        stride[i] = dst->GetPitch(yuv_planes[i]);
        if (!data[i])
            return -1;
    }
    return convert_picture(vo, picture, data, stride);
}

// Serves YUY2 and gray, whose samples all sit in the host's default plane; the remaining entries
// stay null.
int avs_write_single_plane(video_output_t *vo, const AVFrame *picture, PVideoFrame &dst)
{
    uint8_t *data[4] = {dst->GetWritePtr()};
    int stride[4] = {dst->GetPitch()};
    if (!data[0])
        return -1;
    return convert_picture(vo, picture, data, stride);
}

// The host stores packed RGB bottom-up: the first picture row goes to the last plane row.
int avs_write_packed_rgb(video_output_t *vo, const AVFrame *picture, PVideoFrame &dst)
{
    uint8_t *p = dst->GetWritePtr();
    if (!p)
        return -1;
    int pitch = dst->GetPitch();
    // With a pitch of 1920 and 480 rows the start is p + 1920 * 479, and the stride of -1920 walks
    // back until row 479 of the picture lands at p. A picture of only 400 rows leaves the first 80
    // rows in memory untouched, which are the bottom of the displayed image. The cast widens the
    // product before it can overflow an int.
    uint8_t *data[4] = {p + static_cast<ptrdiff_t>(pitch) * (dst->GetHeight() - 1)};
    int stride[4] = {-pitch};
    return convert_picture(vo, picture, data, stride);
}

// These two types must match the function pointers of avs_video_output_t, as setup passes the
// addresses of those members to choose_writer.
typedef void (*black_fill_func)(PVideoFrame &, int);
typedef int (*writer_func)(video_output_t *, const AVFrame *, PVideoFrame &);

// Picks the fill and writer by output format alone. On false both pointers are left as they were,
// so the caller must not use them.
bool choose_writer(enum AVPixelFormat output, black_fill_func *fill, writer_func *write)
{
    // Each output format in conversion_rows has a case here. A row added with a new output needs
    // one too, or setup rejects that format as unsupported.
    switch (output) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUV411P:
        *fill = avs_black_planar8;
        *write = avs_write_planar_yuv;
        return true;
    // Above 8 bits only the fill changes; the planes are handed to the converter in the same way.
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_YUV420P12LE:
    case AV_PIX_FMT_YUV420P14LE:
    case AV_PIX_FMT_YUV420P16LE:
    case AV_PIX_FMT_YUV422P10LE:
    case AV_PIX_FMT_YUV422P12LE:
    case AV_PIX_FMT_YUV422P14LE:
    case AV_PIX_FMT_YUV422P16LE:
    case AV_PIX_FMT_YUV444P10LE:
    case AV_PIX_FMT_YUV444P12LE:
    case AV_PIX_FMT_YUV444P14LE:
    case AV_PIX_FMT_YUV444P16LE:
        *fill = avs_black_planar16;
        *write = avs_write_planar_yuv;
        return true;
    case AV_PIX_FMT_YUYV422:
        *fill = avs_black_yuy2;
        *write = avs_write_single_plane;
        return true;
    case AV_PIX_FMT_GRAY8:
    case AV_PIX_FMT_GRAY10LE:
    case AV_PIX_FMT_GRAY12LE:
    case AV_PIX_FMT_GRAY16LE:
        *fill = avs_black_zero;
        *write = avs_write_single_plane;
        return true;
    // Packed RGB needs its own writer because of the bottom-up rows, while the zero fill does not
    // depend on row order.
    case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_BGR48LE:
        *fill = avs_black_zero;
        *write = avs_write_packed_rgb;
        return true;
    default:
        return false;
    }
}

// Free callback of the holder buffer: drops the held host frame.
void avs_release_host_frame(void *opaque, uint8_t *) { delete static_cast<PVideoFrame *>(opaque); }

// The same for a held frame that never got its holder buffer.
void avs_delete_host_frame(PVideoFrame *held) { delete held; }

} // namespace

// A null name and an unknown one both give AV_PIX_FMT_NONE, which setup takes as a request to
// choose from the decoder's format. A caller that wants to reject a misspelt name has to tell the
// two apart itself.
enum AVPixelFormat avs_pixel_format_from_name(const char *name)
{
    if (name)
        for (const format_name_t &f : format_names)
            if (!strcasecmp(f.name, name))
                return f.pix_fmt;
    return AV_PIX_FMT_NONE;
}

void avs_setup_video_output(video_output_t *vo, AVCodecContext *ctx, const char *name,
                            int direct_rendering, enum AVPixelFormat pixel_format, int width,
                            int height)
{
    // The record must already be attached with `env` and `vi` filled in, since both are used below
    // without a check. ThrowError leaves by a C++ exception, so nothing after such a call runs.
    avs_video_output_t *avs = static_cast<avs_video_output_t *>(vo->host_output);
    if (pixel_format == AV_PIX_FMT_YUV410P)
        avs->env->ThrowError("%s: AviSynth+ cannot hold 4:1:0 frames (YUV410P8); leave \"format\" "
                             "out to get 4:2:0",
                             name);
    // The tables list no full-range (YUVJ) variants, so the decoder's format is normalised before
    // it is compared with them.
    const enum AVPixelFormat decoded = plain_range_pixel_format(ctx->pix_fmt);
    const conversion_row_t *row = conversion_rows;
    // For decoded yuv422p without a name, the first matching input row gives YUY2. With "YUV422P8"
    // the search goes by output, passes the YUY2 rows and stops at CS_YV16. If nothing fits, `row`
    // ends on the closing entry, which is still valid to read.
    for (; row->input != AV_PIX_FMT_NONE; row++)
        if (pixel_format == AV_PIX_FMT_NONE ? row->input == decoded : row->output == pixel_format)
            break;
    const enum AVPixelFormat output = pixel_format == AV_PIX_FMT_NONE ? row->output : pixel_format;
    avs->vi->pixel_type = row->pixel_type;
    avs->bit_depth_minus_8 = row->bit_depth_minus_8;
    // A named format without a row has no pixel type: it is refused like one without a writer.
    if (!row->pixel_type ||
        !choose_writer(output, &avs->make_black_background, &avs->write_picture)) {
        // The name lookup returns null for a format FFmpeg does not know, and null must not reach
        // the %s.
        const char *decoded_name = av_get_pix_fmt_name(ctx->pix_fmt);
        avs->env->ThrowError("%s: %s is not supported", name,
                             decoded_name ? decoded_name : "unknown");
    }
    vo->output_pixel_format = output;
    // The request is only a wish: the decoder must also support custom buffers and its format must
    // be on the list. Otherwise no callback is passed on and pictures go through the writer.
    direct_rendering = direct_rendering && host_decoder_has_dr1(ctx) &&
                       direct_rendering_eligible(decoded);
    init_video_output(vo, width, height, output, ctx, direct_rendering ? avs_get_buffer : nullptr);
    // Taken after init_video_output because the output size it settled on, not the requested width
    // and height, is what NewVideoFrame must allocate later.
    avs->vi->width = vo->output_width;
    avs->vi->height = vo->output_height;
}

int avs_make_frame(video_output_t *vo, AVFrame *picture, PVideoFrame &dst, IScriptEnvironment *env)
{
    avs_video_output_t *avs = static_cast<avs_video_output_t *>(vo->host_output);
    // Dropped first on every call, whichever path follows, so the reference never outlives the
    // next request. av_buffer_unref accepts an empty reference and leaves the field null.
    av_buffer_unref(&avs->delivered_picture);
    // A picture drawn into a host frame by avs_get_buffer: that frame is the result.
    const PVideoFrame *held = static_cast<const PVideoFrame *>(picture->opaque);
    // Matching the first plane's address proves that the picture still lives in the held frame. A
    // picture whose data has since moved elsewhere fails the test and is converted like any other.
    if (held && picture->buf[0] && (*held)->GetReadPtr() == picture->data[0]) {
        avs->delivered_picture = av_buffer_ref(picture->buf[0]);
        if (avs->delivered_picture) {
            // PVideoFrame is a counted pointer, so this shares the frame without copying pixels.
            dst = *held;
            return 0;
        }
        // Without that reference the host gets a copy instead.
    }
    // The converter never scales: a picture larger than the host frame cannot be written.
    // Nor can one the converter could not be built for (a format it cannot read): the reader
    // still answers a repeated request for that picture as the frame it holds.
    if (!vo->scaler || picture->width > vo->output_width || picture->height > vo->output_height ||
        picture->width <= 0 || picture->height <= 0)
        return -1;
    dst = env->NewVideoFrame(*avs->vi, 32);
    // The writer covers only the picture's own area, and a new host frame has undefined contents,
    // so a smaller picture would otherwise be surrounded by leftovers. A picture of exactly the
    // output size skips the cost of the fill.
    if (picture->width != vo->output_width || picture->height != vo->output_height)
        avs->make_black_background(dst, avs->bit_depth_minus_8);
    // `dst` has already been replaced by the new frame at this point, even if the writer reports
    // failure.
    return avs->write_picture(vo, picture, dst);
}

int avs_get_buffer(AVCodecContext *ctx, AVFrame *picture, int flags)
{
    video_output_t *vo = static_cast<video_output_t *>(ctx->opaque);
    avs_video_output_t *avs = vo ? static_cast<avs_video_output_t *>(vo->host_output) : nullptr;
    const enum AVPixelFormat format = plain_range_pixel_format(ctx->pix_fmt);
    // Set ahead of all the fallbacks, because the default allocator sizes its buffers from the
    // picture's format.
    picture->format = format;
    // The checks made at setup are repeated per picture, since the stream may change its format
    // while decoding. Pictures that no longer match the output format get ordinary buffers and are
    // converted by avs_make_frame.
    if (!avs || format != vo->output_pixel_format || !host_decoder_has_dr1(ctx) ||
        !direct_rendering_eligible(format))
        return avcodec_default_get_buffer2(ctx, picture, flags);
    // The host keeps packed RGB bottom-up while decoders draw top-down: such pictures are
    // decoded into the decoder's own buffers and flipped by the writer.
    if (avs->vi->pixel_type & CS_BGR)
        return avcodec_default_get_buffer2(ctx, picture, flags);

    // The decoder writes picture->width x picture->height (coded size included), aligned:
    // a host frame smaller than that gets the decoder's own buffers instead.
    int need_width = picture->width, need_height = picture->height;
    int linesize_align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &need_width, &need_height, linesize_align);
    // If alignment raises a height of 1080 to 1088, for instance, a host frame of 1080 rows is too
    // small and the decoder would write past its end.
    if (need_width > vo->output_width || need_height > vo->output_height)
        return avcodec_default_get_buffer2(ctx, picture, flags);

    // The handle lives on the heap because it must outlast this call: it keeps the host frame
    // alive for as long as the decoder refers to the picture. The nothrow form turns a failed
    // allocation into an error code instead of an exception passing through C code.
    PVideoFrame *held = new (std::nothrow) PVideoFrame();
    if (!held)
        return AVERROR(ENOMEM);
    try {
        *held = avs->env->NewVideoFrame(*avs->vi, 32);
    } catch (...) { // a host error must not unwind through the decoder
        avs_delete_host_frame(held);
        return AVERROR(ENOMEM);
    }
    // This time the alignment starts from the codec's displayed size and not from the picture's.
    // If the result does not fill the host frame, the rest is blackened before the decoder draws,
    // as doing it afterwards would erase the picture.
    int width = ctx->width, height = ctx->height;
    avcodec_align_dimensions2(ctx, &width, &height, linesize_align);
    if (width != vo->output_width || height != vo->output_height)
        avs->make_black_background(*held, avs->bit_depth_minus_8);

    // Interleaved types have one plane; planar ones as many as the format (gray: one).
    int planes = (avs->vi->pixel_type & CS_INTERLEAVED) ? 1 : av_pix_fmt_count_planes(format);
    // yuv_planes and the arrays below hold three entries, so this bounds the loop.
    if (planes > 3)
        planes = 3;
    uint8_t *data[3] = {};
    int pitch[3] = {};
    size_t size[3] = {};
    for (int i = 0; i < planes; i++) {
        // A single-plane frame is addressed through the host's default plane 0; only multi-plane
        // formats go through yuv_planes.
        int plane = planes == 1 ? 0 : yuv_planes[i];
        data[i] = (*held)->GetWritePtr(plane);
        pitch[i] = (*held)->GetPitch(plane);
        // The whole plane including row padding, as the decoder may write beyond the visible
        // width.
        size[i] = static_cast<size_t>(pitch[i]) * (*held)->GetHeight(plane);
    }
    // `held` is handed over together with the callback that deletes it, so it must not be deleted
    // here after this call.
    return host_wrap_planes(picture, held, avs_release_host_frame, planes, data, pitch, size);
}

// Accepts null. `env` and `vi` are only borrowed and stay untouched. The record is released with
// free, so no destructor runs and any member that owns something has to be released here by hand,
// as delivered_picture is.
void avs_free_video_output(void *host_output)
{
    avs_video_output_t *avs = static_cast<avs_video_output_t *>(host_output);
    if (avs)
        av_buffer_unref(&avs->delivered_picture);
    free(avs);
}
