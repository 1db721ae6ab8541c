/*
 * Turns decoded libav pictures into VapourSynth frames for both source filters. Set-up looks up
 * the decoder's pixel format in the tables to pick an output preset, a black fill and a writer,
 * and outside variable mode it makes a black background frame of the clip's size. For each request
 * vs_make_frame either shares the planes of a host frame the decoder drew into through
 * vs_get_buffer, or allocates a frame and writes the picture into it. These choices are kept in
 * the vs_video_output_t behind video_output_t::host_output. vs_set_call_context must fill in its
 * core and API pointers before set-up and before each request.
 */
#include "hosts/vapoursynth/vs_video_output.h"
#include "hosts/vapoursynth/vs_frame_maker.h"
#include "hosts/vapoursynth/vs_source.h"
#include "hosts/host_video_common.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// ---------------------------------------------------------------------------------------------
// Format tables

namespace {

// Ties a value of the filters' "format" argument to a host preset.
struct format_name_t {
    const char *name;
    int preset;
};

// The accepted names, compared without regard to case by vs_preset_from_name. Any other text
// counts as no format at all.
const format_name_t format_names[] = {
    {"YUV420P8", pfYUV420P8},   {"YUV422P8", pfYUV422P8},   {"YUV444P8", pfYUV444P8},
    {"YUV410P8", pfYUV410P8},   {"YUV411P8", pfYUV411P8},   {"YUV440P8", pfYUV440P8},
    {"YUV420P9", pfYUV420P9},   {"YUV422P9", pfYUV422P9},   {"YUV444P9", pfYUV444P9},
    {"YUV420P10", pfYUV420P10}, {"YUV422P10", pfYUV422P10}, {"YUV444P10", pfYUV444P10},
    {"YUV420P12", pfYUV420P12}, {"YUV422P12", pfYUV422P12}, {"YUV444P12", pfYUV444P12},
    {"YUV420P14", pfYUV420P14}, {"YUV422P14", pfYUV422P14}, {"YUV444P14", pfYUV444P14},
    {"YUV420P16", pfYUV420P16}, {"YUV422P16", pfYUV422P16}, {"YUV444P16", pfYUV444P16},
    {"Y8", pfGray8},            {"Y16", pfGray16},          {"RGB24", pfRGB24},
    {"RGB27", pfRGB27},         {"RGB30", pfRGB30},         {"RGB48", pfRGB48},
};

// Pairs a preset with a planar or grey libav format of the same depth and subsampling. Samples
// above 8 bits are little-endian, and the RGB presets map to GBR planes, whose order
// component_orders puts right.
struct native_format_t {
    int preset;
    enum AVPixelFormat pix_fmt;
};

// The converter's target for each preset.
const native_format_t native_formats[] = {
    {pfYUV420P8, AV_PIX_FMT_YUV420P},       {pfYUV422P8, AV_PIX_FMT_YUV422P},
    {pfYUV444P8, AV_PIX_FMT_YUV444P},       {pfYUV410P8, AV_PIX_FMT_YUV410P},
    {pfYUV411P8, AV_PIX_FMT_YUV411P},       {pfYUV440P8, AV_PIX_FMT_YUV440P},
    {pfYUV420P9, AV_PIX_FMT_YUV420P9LE},    {pfYUV422P9, AV_PIX_FMT_YUV422P9LE},
    {pfYUV444P9, AV_PIX_FMT_YUV444P9LE},    {pfYUV420P10, AV_PIX_FMT_YUV420P10LE},
    {pfYUV422P10, AV_PIX_FMT_YUV422P10LE},  {pfYUV444P10, AV_PIX_FMT_YUV444P10LE},
    {pfYUV420P12, AV_PIX_FMT_YUV420P12LE},  {pfYUV422P12, AV_PIX_FMT_YUV422P12LE},
    {pfYUV444P12, AV_PIX_FMT_YUV444P12LE},  {pfYUV420P14, AV_PIX_FMT_YUV420P14LE},
    {pfYUV422P14, AV_PIX_FMT_YUV422P14LE},  {pfYUV444P14, AV_PIX_FMT_YUV444P14LE},
    {pfYUV420P16, AV_PIX_FMT_YUV420P16LE},  {pfYUV422P16, AV_PIX_FMT_YUV422P16LE},
    {pfYUV444P16, AV_PIX_FMT_YUV444P16LE},  {pfGray8, AV_PIX_FMT_GRAY8},
    {pfGray16, AV_PIX_FMT_GRAY16LE},        {pfRGB24, AV_PIX_FMT_GBRP},
    {pfRGB27, AV_PIX_FMT_GBRP9LE},          {pfRGB30, AV_PIX_FMT_GBRP10LE},
    {pfRGB48, AV_PIX_FMT_GBRP16LE},
};

// What a decoded pixel format is delivered as, and whether its samples must be converted to get
// there.
struct decoded_format_t {
    enum AVPixelFormat pix_fmt;
    int preset;
    int convert; // 1: the output is the preset's native format; 0: the decoded format itself
};

// vs_choose_conversion searches this by pixel format alone while no preset is set, and by format
// and preset together once one is. NV12 gives pfYUV420P8 with convert 1, so the output is YUV420P.
// BGR24 gives pfRGB24 with convert 0, so it stays packed and goes to a packed writer. The
// big-endian rows all convert, since the native formats are little-endian.
const decoded_format_t decoded_formats[] = {
    {AV_PIX_FMT_YUV420P, pfYUV420P8, 0},       {AV_PIX_FMT_NV12, pfYUV420P8, 1},
    {AV_PIX_FMT_NV21, pfYUV420P8, 1},          {AV_PIX_FMT_YUV422P, pfYUV422P8, 0},
    {AV_PIX_FMT_UYVY422, pfYUV422P8, 1},       {AV_PIX_FMT_YUYV422, pfYUV422P8, 1},
    {AV_PIX_FMT_YUV444P, pfYUV444P8, 0},       {AV_PIX_FMT_YUV410P, pfYUV410P8, 0},
    {AV_PIX_FMT_YUV411P, pfYUV411P8, 0},       {AV_PIX_FMT_UYYVYY411, pfYUV411P8, 1},
    {AV_PIX_FMT_YUV440P, pfYUV440P8, 0},
    {AV_PIX_FMT_YUV420P9LE, pfYUV420P9, 0},    {AV_PIX_FMT_YUV420P9BE, pfYUV420P9, 1},
    {AV_PIX_FMT_YUV422P9LE, pfYUV422P9, 0},    {AV_PIX_FMT_YUV422P9BE, pfYUV422P9, 1},
    {AV_PIX_FMT_YUV444P9LE, pfYUV444P9, 0},    {AV_PIX_FMT_YUV444P9BE, pfYUV444P9, 1},
    {AV_PIX_FMT_YUV420P10LE, pfYUV420P10, 0},  {AV_PIX_FMT_YUV420P10BE, pfYUV420P10, 1},
    {AV_PIX_FMT_YUV422P10LE, pfYUV422P10, 0},  {AV_PIX_FMT_YUV422P10BE, pfYUV422P10, 1},
    {AV_PIX_FMT_YUV444P10LE, pfYUV444P10, 0},  {AV_PIX_FMT_YUV444P10BE, pfYUV444P10, 1},
    {AV_PIX_FMT_YUV420P12LE, pfYUV420P12, 0},  {AV_PIX_FMT_YUV420P12BE, pfYUV420P12, 1},
    {AV_PIX_FMT_YUV422P12LE, pfYUV422P12, 0},  {AV_PIX_FMT_YUV422P12BE, pfYUV422P12, 1},
    {AV_PIX_FMT_YUV444P12LE, pfYUV444P12, 0},  {AV_PIX_FMT_YUV444P12BE, pfYUV444P12, 1},
    {AV_PIX_FMT_YUV420P14LE, pfYUV420P14, 0},  {AV_PIX_FMT_YUV420P14BE, pfYUV420P14, 1},
    {AV_PIX_FMT_YUV422P14LE, pfYUV422P14, 0},  {AV_PIX_FMT_YUV422P14BE, pfYUV422P14, 1},
    {AV_PIX_FMT_YUV444P14LE, pfYUV444P14, 0},  {AV_PIX_FMT_YUV444P14BE, pfYUV444P14, 1},
    {AV_PIX_FMT_YUV420P16LE, pfYUV420P16, 0},  {AV_PIX_FMT_YUV420P16BE, pfYUV420P16, 1},
    {AV_PIX_FMT_YUV422P16LE, pfYUV422P16, 0},  {AV_PIX_FMT_YUV422P16BE, pfYUV422P16, 1},
    {AV_PIX_FMT_YUV444P16LE, pfYUV444P16, 0},  {AV_PIX_FMT_YUV444P16BE, pfYUV444P16, 1},
    {AV_PIX_FMT_GRAY8, pfGray8, 0},
    {AV_PIX_FMT_GRAY16LE, pfGray16, 0},        {AV_PIX_FMT_GRAY10LE, pfGray16, 1},
    {AV_PIX_FMT_GRAY10BE, pfGray16, 1},        {AV_PIX_FMT_GRAY12LE, pfGray16, 1},
    {AV_PIX_FMT_GRAY12BE, pfGray16, 1},        {AV_PIX_FMT_GRAY16BE, pfGray16, 1},
    {AV_PIX_FMT_GBRP, pfRGB24, 0},             {AV_PIX_FMT_BGR24, pfRGB24, 0},
    {AV_PIX_FMT_RGB24, pfRGB24, 0},            {AV_PIX_FMT_ARGB, pfRGB24, 0},
    {AV_PIX_FMT_RGBA, pfRGB24, 0},             {AV_PIX_FMT_ABGR, pfRGB24, 0},
    {AV_PIX_FMT_BGRA, pfRGB24, 0},
    {AV_PIX_FMT_GBRP9LE, pfRGB27, 0},          {AV_PIX_FMT_GBRP9BE, pfRGB27, 1},
    {AV_PIX_FMT_GBRP10LE, pfRGB30, 0},         {AV_PIX_FMT_GBRP10BE, pfRGB30, 1},
    {AV_PIX_FMT_GBRP16LE, pfRGB48, 0},         {AV_PIX_FMT_BGR48LE, pfRGB48, 0},
    {AV_PIX_FMT_GBRP16BE, pfRGB48, 1},         {AV_PIX_FMT_BGR48BE, pfRGB48, 1},
    // Every other 16-bit packed RGB input, as "RGB48" takes them (alpha is dropped).
    {AV_PIX_FMT_RGB48LE, pfRGB48, 0},          {AV_PIX_FMT_RGB48BE, pfRGB48, 1},
    {AV_PIX_FMT_RGBA64LE, pfRGB48, 1},         {AV_PIX_FMT_RGBA64BE, pfRGB48, 1},
    {AV_PIX_FMT_BGRA64LE, pfRGB48, 1},         {AV_PIX_FMT_BGRA64BE, pfRGB48, 1},
};

// Says where the components of an output format go; its meaning depends on whether the format is
// planar or packed.
struct component_order_t {
    enum AVPixelFormat pix_fmt;
    // Planar: order[k] is the host plane for libav plane k. Packed RGB: order[0] to order[2] are
    // the positions of R, G and B within a pixel, and order[3] that of alpha. -1 means there is no
    // such component.
    int32_t order[4];
};

// GBRP has {1, 2, 0}: libav's G, B and R planes go to host planes 1, 2 and 0. ARGB has {1, 2, 3,
// 0}: R is the second unit of a pixel and alpha the first. The AV_PIX_FMT_NONE row ends the search
// in vs_component_order, so it must stay last.
const component_order_t component_orders[] = {
    {AV_PIX_FMT_YUV420P, {0, 1, 2, -1}},     {AV_PIX_FMT_YUV422P, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV444P, {0, 1, 2, -1}},     {AV_PIX_FMT_YUV410P, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV411P, {0, 1, 2, -1}},     {AV_PIX_FMT_YUV440P, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV420P9LE, {0, 1, 2, -1}},  {AV_PIX_FMT_YUV422P9LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV444P9LE, {0, 1, 2, -1}},  {AV_PIX_FMT_YUV420P10LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV422P10LE, {0, 1, 2, -1}}, {AV_PIX_FMT_YUV444P10LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV420P12LE, {0, 1, 2, -1}}, {AV_PIX_FMT_YUV422P12LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV444P12LE, {0, 1, 2, -1}}, {AV_PIX_FMT_YUV420P14LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV422P14LE, {0, 1, 2, -1}}, {AV_PIX_FMT_YUV444P14LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV420P16LE, {0, 1, 2, -1}}, {AV_PIX_FMT_YUV422P16LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_YUV444P16LE, {0, 1, 2, -1}}, {AV_PIX_FMT_RGB24, {0, 1, 2, -1}},
    {AV_PIX_FMT_GRAY8, {0, -1, -1, -1}},     {AV_PIX_FMT_GRAY16LE, {0, -1, -1, -1}},
    {AV_PIX_FMT_GBRP, {1, 2, 0, -1}},        {AV_PIX_FMT_GBRP9LE, {1, 2, 0, -1}},
    {AV_PIX_FMT_GBRP10LE, {1, 2, 0, -1}},    {AV_PIX_FMT_GBRP16LE, {1, 2, 0, -1}},
    {AV_PIX_FMT_BGR24, {2, 1, 0, -1}},       {AV_PIX_FMT_BGR48LE, {2, 1, 0, -1}},
    {AV_PIX_FMT_RGB48LE, {0, 1, 2, -1}},
    {AV_PIX_FMT_ARGB, {1, 2, 3, 0}},         {AV_PIX_FMT_RGBA, {0, 1, 2, 3}},
    {AV_PIX_FMT_ABGR, {3, 2, 1, 0}},         {AV_PIX_FMT_BGRA, {2, 1, 0, 3}},
    {AV_PIX_FMT_NONE, {0, 1, 2, 3}}, // any other format
};

// Formats the decoder may draw straight into host frames.
const enum AVPixelFormat direct_rendering_formats[] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,
    AV_PIX_FMT_YUV410P,     AV_PIX_FMT_YUV411P,     AV_PIX_FMT_YUV440P,
    AV_PIX_FMT_YUV420P9LE,  AV_PIX_FMT_YUV422P9LE,  AV_PIX_FMT_YUV444P9LE,
    AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE,
    AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_YUV422P12LE, AV_PIX_FMT_YUV444P12LE,
    AV_PIX_FMT_YUV420P14LE, AV_PIX_FMT_YUV422P14LE, AV_PIX_FMT_YUV444P14LE,
    AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_YUV422P16LE, AV_PIX_FMT_YUV444P16LE,
    AV_PIX_FMT_GRAY8,       AV_PIX_FMT_GRAY10LE,    AV_PIX_FMT_GRAY12LE,
    AV_PIX_FMT_GRAY16LE,    AV_PIX_FMT_GBRP,        AV_PIX_FMT_GBRP9LE,
    AV_PIX_FMT_GBRP10LE,    AV_PIX_FMT_GBRP16LE,
};

// Looks up the converter's destination for a preset.
enum AVPixelFormat native_format(int preset)
{
    for (const native_format_t &n : native_formats)
        if (n.preset == preset)
            return n.pix_fmt;
    // Preset 0, meaning that nothing has been chosen, has no row and ends here;
    // vs_choose_conversion treats this result as a failure.
    return AV_PIX_FMT_NONE;
}

// Being listed is necessary but not enough. GRAY10LE is listed, yet its output is GRAY16LE, so the
// comparison with the output format in vs_setup_video_output still turns direct rendering off for
// it.
bool direct_rendering_eligible(enum AVPixelFormat pix_fmt)
{
    return host_pixel_format_listed(pix_fmt, direct_rendering_formats,
                                    sizeof direct_rendering_formats / sizeof *direct_rendering_formats);
}

// Needs both flags at once: YUV420P is planar but not RGB, and BGR24 is RGB but not planar. This
// tells apart the two writers of pfRGB24 and of pfRGB48. A format without a descriptor gives
// false.
bool is_planar_rgb(enum AVPixelFormat pix_fmt)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(pix_fmt);
    const uint64_t both = AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_RGB;
    return desc && (desc->flags & both) == both;
}

// ---------------------------------------------------------------------------------------------
// Black fills (whole planes, padding included)

size_t plane_bytes(const VSFrameRef *frame, int plane, const VSAPI *vsapi)
{
    // Both factors are widened before the multiplication, so the product is not formed in int.
    return static_cast<size_t>(vsapi->getStride(frame, plane)) *
           static_cast<size_t>(vsapi->getFrameHeight(frame, plane));
}

// Luma is 0 and both chroma planes hold 128, the neutral value at 8 bits; zero chroma would show
// as green.
void vs_black_yuv8(VSFrameRef *frame, const VSAPI *vsapi)
{
    memset(vsapi->getWritePtr(frame, 0), 0, plane_bytes(frame, 0, vsapi));
    for (int p = 1; p < 3; p++)
        memset(vsapi->getWritePtr(frame, p), 128, plane_bytes(frame, p, vsapi));
}

// Serves the YUV presets from 9 to 16 bits, whose samples take two bytes each.
void vs_black_yuv16(VSFrameRef *frame, const VSAPI *vsapi)
{
    memset(vsapi->getWritePtr(frame, 0), 0, plane_bytes(frame, 0, vsapi));
    const int bits = vsapi->getFrameFormat(frame)->bitsPerSample;
    // Neutral chroma scales with the depth: at 10 bits it is 128 << 2 = 512, stored as bytes 0x00
    // 0x02, and at 16 bits it is 32768, stored as 0x00 0x80.
    const unsigned grey = 128u << (bits - 8);
    const uint8_t word[2] = {static_cast<uint8_t>(grey & 0xFF), static_cast<uint8_t>(grey >> 8)};
    for (int p = 1; p < 3; p++) {
        uint8_t *data = vsapi->getWritePtr(frame, p);
        size_t size = plane_bytes(frame, p, vsapi);
        // memset repeats a single byte and cannot lay down this two-byte pattern. The bound i + 1
        // < size keeps the second write inside the plane.
        for (size_t i = 0; i + 1 < size; i += 2) {
            data[i] = word[0];
            data[i + 1] = word[1];
        }
    }
}

// Black is zero in all three planes at every depth, so one byte fill serves 8-bit and 16-bit
// samples alike.
void vs_black_rgb(VSFrameRef *frame, const VSAPI *vsapi)
{
    for (int p = 0; p < 3; p++)
        memset(vsapi->getWritePtr(frame, p), 0, plane_bytes(frame, p, vsapi));
}

// Grey formats have one plane, and zero bytes are black at both 8 and 16 bits.
void vs_black_gray(VSFrameRef *frame, const VSAPI *vsapi)
{
    memset(vsapi->getWritePtr(frame, 0), 0, plane_bytes(frame, 0, vsapi));
}

// ---------------------------------------------------------------------------------------------
// Writers (the picture's own size; vs_make_frame has checked that it fits the frame)

void vs_write_yuv(video_output_t *vo, const AVFrame *picture, const int32_t *, VSFrameRef *frame,
                  VSFrameContext *, const VSAPI *vsapi)
{
    // Y, U and V are planes 0, 1 and 2 on both sides, so the component order is not needed. The
    // fourth entries stay null and zero.
    uint8_t *dst[4] = {};
    int stride[4] = {};
    for (int p = 0; p < 3; p++) {
        dst[p] = vsapi->getWritePtr(frame, p);
        stride[p] = vsapi->getStride(frame, p);
    }
    convert_picture(vo, picture, dst, stride);
}

// Puts the planes in host order by rearranging the destination pointers, so no extra pass over the
// pixels is needed. For GBRP, dst[0] is host plane 1 and receives G, dst[1] is plane 2 for B, and
// dst[2] is plane 0 for R.
void vs_write_planar_rgb(video_output_t *vo, const AVFrame *picture, const int32_t *order,
                         VSFrameRef *frame, VSFrameContext *, const VSAPI *vsapi)
{
    uint8_t *dst[4] = {};
    int stride[4] = {};
    for (int k = 0; k < 3; k++) {
        dst[k] = vsapi->getWritePtr(frame, order[k]);
        stride[k] = vsapi->getStride(frame, order[k]);
    }
    convert_picture(vo, picture, dst, stride);
}

void vs_write_gray(video_output_t *vo, const AVFrame *picture, const int32_t *, VSFrameRef *frame,
                   VSFrameContext *, const VSAPI *vsapi)
{
    // Only plane 0 exists in a grey frame; the other entries are zero-initialized.
    uint8_t *dst[4] = {vsapi->getWritePtr(frame, 0)};
    int stride[4] = {vsapi->getStride(frame, 0)};
    convert_picture(vo, picture, dst, stride);
}

// Packed RGB by component copies: R, G, B of each pixel into planes 0, 1, 2.
template <typename Unit>
void write_packed_rgb(const AVFrame *picture, const int32_t *order, VSFrameRef *frame,
                      const VSAPI *vsapi)
{
    // Units from one pixel to the next: three colour planes, plus one if the format carries alpha.
    // BGR24 steps by 3 and RGBA by 4; the alpha unit is stepped over and never copied.
    const int step = vsapi->getFrameFormat(frame)->numPlanes + (order[3] != -1 ? 1 : 0);
    // RGB planes are not subsampled and have equal dimensions, so the stride of plane 0 is used
    // for all three.
    const int stride = vsapi->getStride(frame, 0);
    uint8_t *planes[3];
    for (int p = 0; p < 3; p++)
        planes[p] = vsapi->getWritePtr(frame, p);
    for (int y = 0; y < picture->height; y++) {
        // Line sizes count bytes, so the row offset is added before the cast to Unit. The signed
        // ptrdiff_t product also allows a negative linesize.
        const Unit *src = reinterpret_cast<const Unit *>(picture->data[0] +
                                                         static_cast<ptrdiff_t>(y) * picture->linesize[0]);
        Unit *dst[3];
        for (int p = 0; p < 3; p++)
            dst[p] = reinterpret_cast<Unit *>(planes[p] + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < picture->width; x++) {
            // For ARGB at x = 2 the step is 4, so pixel is src + 8 and R, G and B come from
            // src[9], src[10] and src[11].
            const Unit *pixel = src + static_cast<ptrdiff_t>(x) * step;
            dst[0][x] = pixel[order[0]];
            dst[1][x] = pixel[order[1]];
            dst[2][x] = pixel[order[2]];
        }
    }
}

// Copies without the converter, which is why vs_make_frame counts a picture of the background's
// size as written whole even when vo->scaler is null.
void vs_write_packed_rgb8(video_output_t *, const AVFrame *picture, const int32_t *order,
                          VSFrameRef *frame, VSFrameContext *, const VSAPI *vsapi)
{
    write_packed_rgb<uint8_t>(picture, order, frame, vsapi);
}

// Copies 16-bit units without swapping bytes. Only BGR48LE and RGB48LE arrive here; the big-endian
// and four-component 16-bit formats have convert 1 and reach vs_write_planar_rgb as GBRP16LE.
void vs_write_packed_rgb16(video_output_t *, const AVFrame *picture, const int32_t *order,
                           VSFrameRef *frame, VSFrameContext *, const VSAPI *vsapi)
{
    write_packed_rgb<uint16_t>(picture, order, frame, vsapi);
}

// One way of producing frames for a preset: how to blacken a frame and how to write a picture into
// it.
struct writer_row_t {
    int preset;
    // Part of the search key: pfRGB24 and pfRGB48 have two rows each, one for planar output and
    // one for packed.
    int planar_rgb;
    vs_black_fill_func black;
    vs_write_picture_func write;
};

// The first row matching both preset and planar_rgb is used. pfRGB27 and pfRGB30 have only a
// planar row, because no packed format maps to them in decoded_formats.
const writer_row_t writer_rows[] = {
    {pfYUV420P8, 0, vs_black_yuv8, vs_write_yuv},   {pfYUV422P8, 0, vs_black_yuv8, vs_write_yuv},
    {pfYUV444P8, 0, vs_black_yuv8, vs_write_yuv},   {pfYUV410P8, 0, vs_black_yuv8, vs_write_yuv},
    {pfYUV411P8, 0, vs_black_yuv8, vs_write_yuv},   {pfYUV440P8, 0, vs_black_yuv8, vs_write_yuv},
    {pfYUV420P9, 0, vs_black_yuv16, vs_write_yuv},  {pfYUV422P9, 0, vs_black_yuv16, vs_write_yuv},
    {pfYUV444P9, 0, vs_black_yuv16, vs_write_yuv},  {pfYUV420P10, 0, vs_black_yuv16, vs_write_yuv},
    {pfYUV422P10, 0, vs_black_yuv16, vs_write_yuv}, {pfYUV444P10, 0, vs_black_yuv16, vs_write_yuv},
    {pfYUV420P12, 0, vs_black_yuv16, vs_write_yuv}, {pfYUV422P12, 0, vs_black_yuv16, vs_write_yuv},
    {pfYUV444P12, 0, vs_black_yuv16, vs_write_yuv}, {pfYUV420P14, 0, vs_black_yuv16, vs_write_yuv},
    {pfYUV422P14, 0, vs_black_yuv16, vs_write_yuv}, {pfYUV444P14, 0, vs_black_yuv16, vs_write_yuv},
    {pfYUV420P16, 0, vs_black_yuv16, vs_write_yuv}, {pfYUV422P16, 0, vs_black_yuv16, vs_write_yuv},
    {pfYUV444P16, 0, vs_black_yuv16, vs_write_yuv},
    {pfGray8, 0, vs_black_gray, vs_write_gray},     {pfGray16, 0, vs_black_gray, vs_write_gray},
    {pfRGB24, 1, vs_black_rgb, vs_write_planar_rgb}, {pfRGB27, 1, vs_black_rgb, vs_write_planar_rgb},
    {pfRGB30, 1, vs_black_rgb, vs_write_planar_rgb}, {pfRGB48, 1, vs_black_rgb, vs_write_planar_rgb},
    {pfRGB24, 0, vs_black_rgb, vs_write_packed_rgb8},
    {pfRGB48, 0, vs_black_rgb, vs_write_packed_rgb16},
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Conversion choice

int vs_preset_from_name(const char *name)
{
    // 0 stands for "no preset" throughout, so a missing name and an unknown one both leave the
    // choice to the decoded format.
    if (!name)
        return 0;
    for (const format_name_t &f : format_names)
        if (strcasecmp(name, f.name) == 0)
            return f.preset;
    return 0;
}

const int32_t *vs_component_order(enum AVPixelFormat pix_fmt)
{
    // The search ends at the AV_PIX_FMT_NONE row at the latest, so the result is never null; a
    // format without a row of its own gets {0, 1, 2, 3}.
    const component_order_t *row = component_orders;
    while (row->pix_fmt != AV_PIX_FMT_NONE && row->pix_fmt != pix_fmt)
        row++;
    return row->order;
}

int vs_choose_conversion(vs_video_output_t *host, enum AVPixelFormat decoded_pix_fmt,
                         enum AVPixelFormat *output_pixel_format)
{
    // The tables have no rows for the YUVJ formats, so the search uses what
    // plain_range_pixel_format returns.
    const enum AVPixelFormat pix_fmt = plain_range_pixel_format(decoded_pix_fmt);
    enum AVPixelFormat output = AV_PIX_FMT_NONE;
    if (host->output_preset) {
        // With a preset in force the decoded format is kept only if its row names the same preset
        // and needs no conversion. Under pfYUV420P8, YUV420P stays as it is, while YUV422P10LE has
        // no matching row and is converted to YUV420P.
        const decoded_format_t *row = nullptr;
        for (const decoded_format_t &d : decoded_formats)
            if (d.pix_fmt == pix_fmt && d.preset == host->output_preset)
                row = &d;
        output = row && !row->convert ? pix_fmt : native_format(host->output_preset);
    } else {
        // The loop does not stop at a match, so the last one would win; the table lists each pixel
        // format once.
        const decoded_format_t *row = nullptr;
        for (const decoded_format_t &d : decoded_formats)
            if (d.pix_fmt == pix_fmt)
                row = &d;
        if (row) {
            // The choice is stored, so a later picture in another format is converted to this
            // preset and the clip keeps the format it was announced with.
            host->output_preset = row->preset;
            output = row->convert ? native_format(row->preset) : pix_fmt;
        } else {
            // The preset is 0 in this branch, so this gives AV_PIX_FMT_NONE and the call fails
            // below.
            output = native_format(host->output_preset);
        }
    }
    *output_pixel_format = output;
    // Returns before the component order and the two callbacks are touched, so they keep their
    // earlier values.
    if (output == AV_PIX_FMT_NONE)
        return -1;
    // Follows the output format, not the decoded one, because the writers see the layout that is
    // delivered.
    host->component_order = vs_component_order(output);
    const int planar_rgb = is_planar_rgb(output) ? 1 : 0;
    for (const writer_row_t &w : writer_rows)
        if (w.preset == host->output_preset && w.planar_rgb == planar_rgb) {
            host->make_black_background = w.black;
            host->write_picture = w.write;
            return 0;
        }
    // A null writer makes vs_make_frame return no frame unless the picture was drawn directly into
    // a host frame.
    host->make_black_background = nullptr;
    host->write_picture = nullptr;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Set-up

int vs_setup_video_output(video_output_t *vo, AVCodecContext *ctx, VSVideoInfo *vi, VSMap *out,
                          int width, int height)
{
    // vs_set_call_context must have run before this: the core and API pointers are read from the
    // host record.
    vs_video_output_t *host = static_cast<vs_video_output_t *>(vo->host_output);
    const VSAPI *vsapi = host->vsapi;
    enum AVPixelFormat output = AV_PIX_FMT_NONE;
    // May also settle host->output_preset, which the format lookup below depends on.
    if (vs_choose_conversion(host, ctx->pix_fmt, &output) < 0) {
        // libav returns null for a format it has no name for, and that must not reach %s.
        const char *name = av_get_pix_fmt_name(ctx->pix_fmt);
        vs_set_error(out, vsapi, "velmo: %s is not supported", name ? name : "unknown");
        return -1;
    }
    // The decoder draws only pictures that need no conversion into host frames (vs_get_buffer):
    // for any other, the decoder's aligned size would only pad the clip's frames. Nor in
    // variable mode, where each frame has its picture's own size, not the aligned one.
    if (host->direct_rendering &&
        (!host_decoder_has_dr1(ctx) || !direct_rendering_eligible(ctx->pix_fmt) ||
         output != ctx->pix_fmt || host->variable_info))
        host->direct_rendering = 0;
    // Comes after the test above, so that vs_get_buffer is passed on only if direct rendering is
    // still possible. The output size read further down is taken after this call.
    init_video_output(vo, width, height, output, ctx,
                      host->direct_rendering ? vs_get_buffer : nullptr);
    vi->format = vsapi->getFormatPreset(host->output_preset, host->core);
    if (!host->frame_maker)
        host->frame_maker = vs_frame_maker_create();
    if (host->variable_info) {
        // The host takes no format that varies per frame from an API-3 filter: the format stays
        // the one chosen here and only the size varies.
        vi->width = 0;
        vi->height = 0;
        if (!vi->format) {
            vs_set_error(out, vsapi, "velmo: the output format is not available.");
            return -1;
        }
        // No background frame exists in this mode; vs_alloc_output_frame sizes each frame by its
        // picture.
        return 0;
    }
    vi->width = vo->output_width;
    vi->height = vo->output_height;
    host->background_frame =
        vi->format && vi->width > 0 && vi->height > 0
            ? vsapi->newVideoFrame(vi->format, vi->width, vi->height, nullptr, host->core)
            : nullptr;
    // Also reached when the host has no such format or a dimension is not positive, since no frame
    // is requested then.
    if (!host->background_frame) {
        vs_set_error(out, vsapi, "velmo: failed to allocate memory for the background black frame data.");
        return -1;
    }
    // The callback is set at this point, because vs_choose_conversion returned 0 above.
    host->make_black_background(host->background_frame, vsapi);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Frames

static void report_request_error(const vs_video_output_t *host, const char *message)
{
    // During creation frame_ctx is null, and the message is dropped here.
    if (host->frame_ctx && host->vsapi)
        host->vsapi->setFilterError(message, host->frame_ctx);
}

int vs_alloc_output_frame(video_output_t *vo, enum AVPixelFormat pix_fmt, int width, int height,
                          int format_changed, int written_whole, VSFrameRef **frame)
{
    // A return of 0 does not promise a frame: *frame is still null if the allocation failed or
    // there is no background to go by, so callers test both. -1 means only that the new pixel
    // format has no conversion.
    vs_video_output_t *host = static_cast<vs_video_output_t *>(vo->host_output);
    const VSAPI *vsapi = host->vsapi;
    *frame = nullptr;
    // This can change vo->output_pixel_format; vs_make_frame compares it with the earlier value to
    // see whether the converter must be rebuilt.
    if (format_changed) {
        if (vs_choose_conversion(host, pix_fmt, &vo->output_pixel_format) < 0) {
            report_request_error(host, "velmo: failed to determine colorspace conversion.");
            return -1;
        }
    }
    // Variable mode sizes the frame by the picture. Otherwise it has the background's size, and
    // the black is copied when the picture may not cover it: 640x480 on a 1280x720 background
    // leaves black to the right and below.
    if (host->variable_info) {
        const VSFormat *format = vsapi->getFormatPreset(host->output_preset, host->core);
        if (format && width > 0 && height > 0)
            *frame = vs_frame_maker_new(host->frame_maker, format, width, height, host->core, vsapi);
    } else if (host->background_frame && written_whole) {
        // Every pixel is written: a copy of the background would only be overwritten.
        *frame = vs_frame_maker_new(host->frame_maker, vsapi->getFrameFormat(host->background_frame),
                                    vsapi->getFrameWidth(host->background_frame, 0),
                                    vsapi->getFrameHeight(host->background_frame, 0), host->core,
                                    vsapi);
    } else if (host->background_frame) {
        *frame = vs_frame_maker_copy(host->frame_maker, host->background_frame, host->core, vsapi);
    }
    return 0;
}

// The returned frame belongs to the caller. Some null results come without a message of their own,
// so the filters' frame callbacks set an error for each null.
VSFrameRef *vs_make_frame(video_output_t *vo, AVFrame *picture)
{
    vs_video_output_t *host = static_cast<vs_video_output_t *>(vo->host_output);
    const VSAPI *vsapi = host->vsapi;
    // Ends the hold on the picture delivered by the previous call. While a reference to its buffer
    // exists, vs_release_host_frame does not run and the holder with its host frame stays valid.
    av_buffer_unref(&host->delivered_picture);
    // A picture drawn into a host frame by vs_get_buffer: a new frame sharing its planes is the
    // result. Not the decoder's frame itself: its properties are written next, and that frame
    // may already have been handed over for an earlier request of the same picture.
    const vs_dr_holder_t *holder = static_cast<const vs_dr_holder_t *>(picture->opaque);
    // vs_get_buffer clears opaque before anything else, so a picture from libav's default
    // allocator has no holder and takes the writer route below.
    if (holder && picture->buf[0]) {
        host->delivered_picture = av_buffer_ref(picture->buf[0]);
        if (host->delivered_picture)
            return vsapi->copyFrame(holder->frame, host->core);
        // Without that reference the host gets a converted copy instead.
    }
    if (!host->write_picture)
        return nullptr;
    // Saved before the allocation, which may choose another output format.
    const enum AVPixelFormat previous_output = vo->output_pixel_format;
    const int format_changed = (vo->scaler_change & SCALER_CHANGE_FORMAT) != 0;
    // A picture of the background's size is written whole by the packed writers and by the
    // converter; without a converter the background shows.
    const bool packed_writer = host->write_picture == vs_write_packed_rgb8 ||
                               host->write_picture == vs_write_packed_rgb16;
    // Both dimensions must match: against a 1920x1080 background a 1920x1080 picture qualifies,
    // and a 1920x800 one needs the black copy.
    const int written_whole =
        !host->variable_info && host->background_frame &&
        picture->width == vsapi->getFrameWidth(host->background_frame, 0) &&
        picture->height == vsapi->getFrameHeight(host->background_frame, 0) &&
        (packed_writer || vo->scaler);
    VSFrameRef *frame = nullptr;
    // A negative result has already been reported on the request, unlike the null frame tested
    // next.
    if (vs_alloc_output_frame(vo, static_cast<enum AVPixelFormat>(picture->format), picture->width,
                              picture->height, format_changed, written_whole, &frame) < 0)
        return nullptr;
    if (!frame) {
        report_request_error(host, "velmo: failed to allocate a output video frame.");
        return nullptr;
    }
    // The converter was built for the output format in force before this picture; a new
    // choice needs a converter with the new destination.
    if (vo->output_pixel_format != previous_output) {
        // The pointer is cleared along with the context, so the stale converter can neither be
        // used nor freed a second time if the rebuild fails.
        sws_freeContext(vo->scaler);
        vo->scaler = nullptr;
        if (update_scaler_if_needed(vo, nullptr, picture) < 0) {
            // Until it is returned the frame is owned here, so each failure from this point on has
            // to free it.
            vsapi->freeFrame(frame);
            report_request_error(host, "velmo: failed to determine colorspace conversion.");
            return nullptr;
        }
    }
    // A picture larger than the frame (a stream that grew past its indexed size) cannot be
    // written without overrunning the frame.
    if (picture->width > vsapi->getFrameWidth(frame, 0) ||
        picture->height > vsapi->getFrameHeight(frame, 0)) {
        vsapi->freeFrame(frame);
        return nullptr;
    }
    // By now the component order, writer and converter all belong to the same output format, which
    // is why any change of format is settled first.
    host->write_picture(vo, picture, host->component_order, frame, host->frame_ctx, vsapi);
    return frame;
}

// ---------------------------------------------------------------------------------------------
// Direct rendering

static void vs_release_host_frame(void *opaque, uint8_t *)
{
    // Gives back the frame reference held for a directly rendered picture, then the holder itself.
    // The data pointer goes unused because the planes belong to the host frame.
    vs_dr_holder_t *holder = static_cast<vs_dr_holder_t *>(opaque);
    if (holder->vsapi && holder->vsapi->freeFrame)
        holder->vsapi->freeFrame(holder->frame);
    free(holder);
}

// Buffer callback for the decoder. It draws into a host frame when the picture can be delivered as
// decoded, and otherwise leaves the allocation to libav, after which vs_make_frame writes the
// picture. ctx->opaque must hold the video_output_t.
int vs_get_buffer(AVCodecContext *ctx, AVFrame *picture, int flags)
{
    video_output_t *vo = static_cast<video_output_t *>(ctx->opaque);
    vs_video_output_t *host = static_cast<vs_video_output_t *>(vo->host_output);
    // Comes first so that every fallback below leaves null, the mark by which vs_make_frame
    // recognizes a picture not drawn into a host frame.
    picture->opaque = nullptr;
    const enum AVPixelFormat pix_fmt = plain_range_pixel_format(static_cast<enum AVPixelFormat>(picture->format));
    picture->format = pix_fmt;
    // Tested for each picture and not only at set-up, since the stream's format can change later
    // and would then need the converter.
    if (pix_fmt != vo->output_pixel_format ||
        !host_decoder_has_dr1(ctx) || !direct_rendering_eligible(pix_fmt))
        return avcodec_default_get_buffer2(ctx, picture, flags);

    // The alignment works on copies, so the fallback below still passes libav the picture's own
    // size.
    int width = picture->width;
    int height = picture->height;
    int linesize_align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &width, &height, linesize_align);
    // The decoder writes the whole aligned picture: a background smaller than that (a picture
    // larger than the indexed size) is not drawn into.
    if (!host->variable_info &&
        (!host->background_frame || width > host->vsapi->getFrameWidth(host->background_frame, 0) ||
         height > host->vsapi->getFrameHeight(host->background_frame, 0)))
        return avcodec_default_get_buffer2(ctx, picture, flags);

    // Allocated before the frame, so a failure here has no host frame to give back.
    vs_dr_holder_t *holder = static_cast<vs_dr_holder_t *>(calloc(1, sizeof(vs_dr_holder_t)));
    if (!holder) {
        av_frame_unref(picture);
        return AVERROR(ENOMEM);
    }
    picture->width = width;
    picture->height = height;
    const VSAPI *vsapi = host->vsapi;
    VSFrameRef *frame = nullptr;
    // The format already equals the output, so no new conversion is chosen. Passing 0 for
    // written_whole asks for a copy of the black background, which keeps any area the decoder
    // leaves alone black.
    if (vs_alloc_output_frame(vo, pix_fmt, width, height, 0, 0, &frame) < 0 || !frame) {
        free(holder);
        av_frame_unref(picture);
        return AVERROR(ENOMEM);
    }
    // From here the holder owns the frame, and vs_release_host_frame is what gives it back.
    holder->frame = frame;
    holder->vsapi = vsapi;
    const int32_t *order = vs_component_order(pix_fmt);
    const int frame_planes = vsapi->getFrameFormat(frame)->numPlanes;
    uint8_t *data[3] = {};
    int stride[3] = {};
    size_t size[3] = {};
    int planes = 0;
    for (; planes < 3; planes++) {
        // Offers the host planes in libav's order: for GBRP the decoder's plane 0 is host plane 1.
        // For GRAY8 the second entry is -1, so the loop ends with planes = 1.
        const int p = order[planes];
        if (p < 0 || p >= frame_planes)
            break;
        data[planes] = vsapi->getWritePtr(frame, p);
        stride[planes] = vsapi->getStride(frame, p);
        size[planes] = static_cast<size_t>(vsapi->getFrameHeight(frame, p)) * stride[planes];
    }
    return host_wrap_planes(picture, holder, vs_release_host_frame, planes, data, stride, size);
}

// ---------------------------------------------------------------------------------------------
// Frame properties and release

static bool is_ratio(AVRational r)
{
    // 0/1, libav's value for an unknown aspect ratio, fails this test.
    return r.num > 0 && r.den > 0;
}

void vs_set_frame_props(const AVFrame *picture, AVRational stream_sar, int64_t duration_num,
                        int64_t duration_den, VSFrameRef *frame, const VSAPI *vsapi)
{
    VSMap *props = vsapi->getFramePropsRW(frame);
    AVRational sar = picture->sample_aspect_ratio;
    // The picture's own ratio wins and the container's only fills a gap, reduced to lowest terms:
    // 32/22 becomes 16/11. With neither, the picture's value is written as it stands.
    if (!is_ratio(sar) && is_ratio(stream_sar))
        av_reduce(&sar.num, &sar.den, stream_sar.num, stream_sar.den, INT_MAX);
    vsapi->propSetInt(props, "_SARNum", sar.num, paReplace);
    vsapi->propSetInt(props, "_SARDen", sar.den, paReplace);
    vsapi->propSetInt(props, "_DurationNum", duration_num, paReplace);
    vsapi->propSetInt(props, "_DurationDen", duration_den, paReplace);
    const VSFormat *format = vsapi->getFrameFormat(frame);
    if (format && format->colorFamily != cmRGB) {
        // Planes the converter made from RGB carry the matrix and range it applied.
        enum AVColorSpace matrix = picture->colorspace;
        // The host's _ColorRange runs the other way from this flag: 0 is full range and 1 is
        // limited. If neither the converter nor the picture gives a range, the property is not set
        // here.
        int full_range = 0;
        if (converter_rgb_encoding(picture, &matrix, &full_range) == 0)
            vsapi->propSetInt(props, "_ColorRange", full_range ? 0 : 1, paReplace);
        else if (picture->color_range == AVCOL_RANGE_MPEG)
            vsapi->propSetInt(props, "_ColorRange", 1, paReplace);
        else if (picture->color_range == AVCOL_RANGE_JPEG)
            vsapi->propSetInt(props, "_ColorRange", 0, paReplace);
        vsapi->propSetInt(props, "_Primaries", picture->color_primaries, paReplace);
        vsapi->propSetInt(props, "_Transfer", picture->color_trc, paReplace);
        vsapi->propSetInt(props, "_Matrix", matrix, paReplace);
        // libav counts locations from 1, with 0 for unspecified, and the host counts from 0:
        // AVCHROMA_LOC_LEFT, which is 1, is written as 0. An unspecified location is not written.
        const enum AVChromaLocation location = compat_chroma_location(&picture->chroma_location);
        if (location != AVCHROMA_LOC_UNSPECIFIED)
            vsapi->propSetInt(props, "_ChromaLocation", location - 1, paReplace);
    }
    // A single character such as I, P or B. It has no terminator, so its length is passed
    // explicitly.
    const char pict_type = av_get_picture_type_char(picture->pict_type);
    vsapi->propSetData(props, "_PictType", &pict_type, 1, paReplace);
    // 0 is progressive, 1 bottom field first and 2 top field first; top_field_first counts only
    // for an interlaced picture.
    const int field_based = !picture->interlaced_frame ? 0 : picture->top_field_first ? 2 : 1;
    vsapi->propSetInt(props, "_FieldBased", field_based, paReplace);
}

void vs_set_call_context(video_output_t *vo, VSFrameContext *frame_ctx, VSCore *core,
                         const VSAPI *vsapi)
{
    // Only stores the pointers and takes no reference. frame_ctx belongs to a single request, so
    // it must be set again for each one.
    vs_video_output_t *host = static_cast<vs_video_output_t *>(vo->host_output);
    host->frame_ctx = frame_ctx;
    host->core = core;
    host->vsapi = vsapi;
}

// Frees the host record and what it holds; a null record is accepted.
void vs_free_video_output(void *host_output)
{
    vs_video_output_t *host = static_cast<vs_video_output_t *>(host_output);
    if (!host)
        return;
    vs_frame_maker_free(&host->frame_maker);
    // If this is the last reference to a directly rendered picture, vs_release_host_frame runs now
    // and needs the API pointer kept in the holder.
    av_buffer_unref(&host->delivered_picture);
    // vsapi is null if creation failed before vs_set_call_context ran; no background frame exists
    // then either, as set-up makes it later.
    if (host->vsapi && host->vsapi->freeFrame && host->background_frame)
        host->vsapi->freeFrame(host->background_frame);
    free(host);
}
