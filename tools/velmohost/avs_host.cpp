// The AviSynth+ side of velmohost: our linkage table, frames and values behind it, a script
// environment whose ThrowError raises AvisynthError, and the run that invokes one function.
#include "hosts/avisynth/avisynth_api.h"
#include "tools/velmohost/host_common.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <exception>
#include <string>
#include <strings.h>
#include <vector>

const AVS_Linkage *AVS_linkage = nullptr; // velmohost's own use of the inline operations

namespace {

// Layout of each pixel type this host makes frames of.
struct avs_pixel_layout_t {
    int pixel_type;
    const char *name;
    const char *pix_fmt;  // ffmpeg's name for the same bytes, top row first
    int planes;           // 1 (interleaved or luma only) or 3
    int ssw;              // log2 chroma subsampling
    int ssh;
    int bytes;            // per sample (planar) or per pixel (interleaved)
    bool bottom_up;
};

const avs_pixel_layout_t pixel_layouts[] = {
    {CS_BGR24, "BGR24", "bgr24", 1, 0, 0, 3, true},
    {CS_BGR32, "BGR32", "bgra", 1, 0, 0, 4, true},
    {CS_BGR48, "BGR48", "bgr48le", 1, 0, 0, 6, true},
    {CS_YUY2, "YUY2", "yuyv422", 1, 1, 0, 2, false},
    {CS_I420, "I420", "yuv420p", 3, 1, 1, 1, false},
    {CS_YUV420P10, "YUV420P10", "yuv420p10le", 3, 1, 1, 2, false},
    {CS_YUV420P12, "YUV420P12", "yuv420p12le", 3, 1, 1, 2, false},
    {CS_YUV420P14, "YUV420P14", "yuv420p14le", 3, 1, 1, 2, false},
    {CS_YUV420P16, "YUV420P16", "yuv420p16le", 3, 1, 1, 2, false},
    {CS_YV16, "YV16", "yuv422p", 3, 1, 0, 1, false},
    {CS_YUV422P10, "YUV422P10", "yuv422p10le", 3, 1, 0, 2, false},
    {CS_YUV422P12, "YUV422P12", "yuv422p12le", 3, 1, 0, 2, false},
    {CS_YUV422P14, "YUV422P14", "yuv422p14le", 3, 1, 0, 2, false},
    {CS_YUV422P16, "YUV422P16", "yuv422p16le", 3, 1, 0, 2, false},
    {CS_YV24, "YV24", "yuv444p", 3, 0, 0, 1, false},
    {CS_YUV444P10, "YUV444P10", "yuv444p10le", 3, 0, 0, 2, false},
    {CS_YUV444P12, "YUV444P12", "yuv444p12le", 3, 0, 0, 2, false},
    {CS_YUV444P14, "YUV444P14", "yuv444p14le", 3, 0, 0, 2, false},
    {CS_YUV444P16, "YUV444P16", "yuv444p16le", 3, 0, 0, 2, false},
    {CS_YUV9, "YUV9", "yuv410p", 3, 2, 2, 1, false},
    {CS_YV411, "YV411", "yuv411p", 3, 2, 0, 1, false},
    {CS_Y8, "Y8", "gray", 1, 0, 0, 1, false},
    {CS_Y10, "Y10", "gray10le", 1, 0, 0, 2, false},
    {CS_Y12, "Y12", "gray12le", 1, 0, 0, 2, false},
    {CS_Y16, "Y16", "gray16le", 1, 0, 0, 2, false},
};

const avs_pixel_layout_t *find_layout(int pixel_type)
{
    for (const avs_pixel_layout_t &l : pixel_layouts)
        if (l.pixel_type == pixel_type)
            return &l;
    return nullptr;
}

struct avs_sample_layout_t {
    int sample_type;
    const char *name;
    int bytes;
};

const avs_sample_layout_t sample_layouts[] = {
    {SAMPLE_INT8, "int8", 1},   {SAMPLE_INT16, "int16", 2}, {SAMPLE_INT24, "int24", 3},
    {SAMPLE_INT32, "int32", 4}, {SAMPLE_FLOAT, "float", 4},
};

const avs_sample_layout_t *find_sample_layout(int sample_type)
{
    for (const avs_sample_layout_t &l : sample_layouts)
        if (l.sample_type == sample_type)
            return &l;
    return nullptr;
}

// Counted atomically, as a host does: decoder threads drop the references of frames they drew
// into while the script thread works.
std::atomic<long> live_frames{0};

// A frame of this host. New frames are filled with 0xA5 so that bytes a plugin forgets to
// write show in the hashes.
struct host_video_frame_t : VideoFrame {
    const avs_pixel_layout_t *layout = nullptr;
    std::atomic<int> refs{0};
    uint8_t *planes[3] = {};
    int pitch[3] = {};
    int row_size[3] = {};
    int height[3] = {};

    ~host_video_frame_t()
    {
        for (uint8_t *p : planes)
            free(p);
        live_frames--;
    }
};

// Plane index for a plane selector, or -1 when the frame has no such plane.
int plane_index(const host_video_frame_t *f, int plane)
{
    int index = plane == 0 || plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : plane == PLANAR_V ? 2 : -1;
    return index >= 0 && index < f->layout->planes ? index : -1;
}

const host_video_frame_t *host_frame(const VideoFrame *frame, const char *call)
{
    if (!frame)
        host_fatal("%s: null frame", call);
    return static_cast<const host_video_frame_t *>(frame);
}

host_video_frame_t *new_host_frame(const VideoInfo &vi, int align, std::string *error)
{
    const avs_pixel_layout_t *layout = find_layout(vi.pixel_type);
    if (!layout) {
        *error = "NewVideoFrame: unknown pixel type " + std::to_string(vi.pixel_type);
        return nullptr;
    }
    if (vi.width <= 0 || vi.height <= 0 || vi.width % (1 << layout->ssw) ||
        vi.height % (1 << layout->ssh)) {
        *error = "NewVideoFrame: " + std::to_string(vi.width) + "x" + std::to_string(vi.height) +
                 " does not suit " + layout->name;
        return nullptr;
    }
    if (align < FRAME_ALIGN) // the host aligns at least this much
        align = FRAME_ALIGN;
    if (align & (align - 1)) {
        *error = "NewVideoFrame: alignment " + std::to_string(align) + " is not a power of 2";
        return nullptr;
    }
    host_video_frame_t *f = new host_video_frame_t;
    live_frames++;
    f->layout = layout;
    for (int p = 0; p < layout->planes; p++) {
        f->row_size[p] = (p ? vi.width >> layout->ssw : vi.width) * layout->bytes;
        f->height[p] = p ? vi.height >> layout->ssh : vi.height;
        f->pitch[p] = (f->row_size[p] + align - 1) / align * align;
        size_t size = static_cast<size_t>(f->pitch[p]) * f->height[p];
        f->planes[p] = static_cast<uint8_t *>(aligned_alloc(static_cast<size_t>(align), size));
        if (!f->planes[p])
            host_fatal("NewVideoFrame: out of memory");
        memset(f->planes[p], 0xA5, size);
    }
    return f;
}

void frame_add_ref(VideoFrame *frame)
{
    if (frame)
        static_cast<host_video_frame_t *>(frame)->refs++;
}

void frame_release(VideoFrame *frame)
{
    if (!frame)
        return;
    host_video_frame_t *f = static_cast<host_video_frame_t *>(frame);
    int before = f->refs.fetch_sub(1);
    if (before <= 0)
        host_fatal("PVideoFrame: frame released once too often");
    if (before == 1)
        delete f;
}

} // namespace

// The raw side of values and references, which only the host touches.
struct AVS_HostAccess {
    static VideoFrame *&frame(PVideoFrame *r) { return r->p; }
    static VideoFrame *frame(const PVideoFrame *r) { return r->p; }
    static IClip *&clip(PClip *r) { return r->p; }
    static IClip *clip(const PClip *r) { return r->p; }

    static void set_void(AVSValue *v)
    {
        v->type = 'v';
        v->array_size = 0;
        v->clip = nullptr;
    }
    static void copy(AVSValue *v, const AVSValue *src)
    {
        v->type = src->type;
        v->array_size = src->array_size;
        switch (src->type) {
        case 'c': v->clip = src->clip; if (v->clip) v->clip->AddRef(); break;
        case 'b': v->boolean = src->boolean; break;
        case 'i': v->integer = src->integer; break;
        case 'f': v->floating_pt = src->floating_pt; break;
        case 's': v->string = src->string; break;
        case 'a': v->array = src->array; break;
        default: v->clip = nullptr; break;
        }
    }
    static void release(AVSValue *v)
    {
        if (v->type == 'c' && v->clip)
            v->clip->Release();
        set_void(v);
    }
    static char type(const AVSValue *v) { return static_cast<char>(v->type); }
    static const AVSValue &checked(const AVSValue *v, char want, const char *call)
    {
        if (!v)
            host_fatal("AVSValue::%s on a null value", call);
        bool ok = v->type == want || (want == 'f' && v->type == 'i');
        if (!ok)
            host_fatal("AVSValue::%s on a value of type '%c'", call, static_cast<char>(v->type));
        return *v;
    }

    // Table members.
    static void construct_void(AVSValue *self) { set_void(self); }
    static void construct_clip(AVSValue *self, IClip *c)
    {
        set_void(self);
        self->type = 'c';
        self->clip = c;
        if (c)
            c->AddRef();
    }
    static void construct_bool(AVSValue *self, bool b) { set_void(self); self->type = 'b'; self->boolean = b; }
    static void construct_int(AVSValue *self, int i) { set_void(self); self->type = 'i'; self->integer = i; }
    static void construct_float(AVSValue *self, float f) { set_void(self); self->type = 'f'; self->floating_pt = f; }
    static void construct_string(AVSValue *self, const char *s)
    {
        set_void(self);
        self->type = 's';
        self->string = s;
    }
    static void construct_array(AVSValue *self, const AVSValue *a, int size)
    {
        if (size < 0 || size > SHRT_MAX || (size && !a))
            host_fatal("AVSValue: array of %d values", size);
        set_void(self);
        self->type = 'a';
        self->array = a;
        self->array_size = static_cast<short>(size);
    }
    static void value_copy(AVSValue *self, const AVSValue *src) { copy(self, src); }
    static void value_assign(AVSValue *self, const AVSValue *src)
    {
        if (self == src)
            return;
        AVSValue old_holder;
        copy(&old_holder, self); // keeps a clip alive while src may be inside it
        release(self);
        copy(self, src);
    }
    static void value_destroy(AVSValue *self) { release(self); }
    static bool defined(const AVSValue *self) { return self->type != 'v'; }
    static bool is_clip(const AVSValue *self) { return self->type == 'c'; }
    static bool is_bool(const AVSValue *self) { return self->type == 'b'; }
    static bool is_int(const AVSValue *self) { return self->type == 'i'; }
    static bool is_float(const AVSValue *self) { return self->type == 'f' || self->type == 'i'; }
    static bool is_string(const AVSValue *self) { return self->type == 's'; }
    static bool is_array(const AVSValue *self) { return self->type == 'a'; }
    static PClip as_clip(const AVSValue *self) { return PClip(checked(self, 'c', "AsClip").clip); }
    static bool as_bool(const AVSValue *self) { return checked(self, 'b', "AsBool").boolean; }
    static int as_int(const AVSValue *self) { return checked(self, 'i', "AsInt").integer; }
    static double as_float(const AVSValue *self)
    {
        const AVSValue &v = checked(self, 'f', "AsFloat");
        return v.type == 'i' ? v.integer : v.floating_pt;
    }
    static const char *as_string(const AVSValue *self) { return checked(self, 's', "AsString").string; }
    static int array_size(const AVSValue *self) { return self->type == 'a' ? self->array_size : 1; }
    static const AVSValue *array_element(const AVSValue *self, int index)
    {
        if (self->type != 'a')
            return index == 0 ? self : (host_fatal("AVSValue[%d] of a single value", index), nullptr);
        if (index < 0 || index >= self->array_size)
            host_fatal("AVSValue[%d] of an array of %d", index, self->array_size);
        return &self->array[index];
    }
};

namespace {

using A = AVS_HostAccess;

int frame_get_pitch(const VideoFrame *frame, int plane)
{
    const host_video_frame_t *f = host_frame(frame, "GetPitch");
    int i = plane_index(f, plane);
    return i < 0 ? 0 : f->pitch[i];
}

int frame_get_row_size(const VideoFrame *frame, int plane)
{
    const host_video_frame_t *f = host_frame(frame, "GetRowSize");
    int i = plane_index(f, plane);
    return i < 0 ? 0 : f->row_size[i];
}

int frame_get_height(const VideoFrame *frame, int plane)
{
    const host_video_frame_t *f = host_frame(frame, "GetHeight");
    int i = plane_index(f, plane);
    return i < 0 ? 0 : f->height[i];
}

const BYTE *frame_get_read_ptr(const VideoFrame *frame, int plane)
{
    const host_video_frame_t *f = host_frame(frame, "GetReadPtr");
    int i = plane_index(f, plane);
    return i < 0 ? nullptr : f->planes[i];
}

// Like the host: only a frame held by a single reference may be written.
BYTE *frame_get_write_ptr(const VideoFrame *frame, int plane)
{
    const host_video_frame_t *f = host_frame(frame, "GetWritePtr");
    int i = plane_index(f, plane);
    return i < 0 || f->refs != 1 ? nullptr : f->planes[i];
}

void pvf_construct(PVideoFrame *self, VideoFrame *frame)
{
    A::frame(self) = frame;
    frame_add_ref(frame);
}

void pvf_copy(PVideoFrame *self, const PVideoFrame *src)
{
    A::frame(self) = A::frame(src);
    frame_add_ref(A::frame(self));
}

void pvf_assign(PVideoFrame *self, const PVideoFrame *src)
{
    VideoFrame *old = A::frame(self);
    A::frame(self) = A::frame(src);
    frame_add_ref(A::frame(self));
    frame_release(old);
}

void pvf_destroy(PVideoFrame *self)
{
    frame_release(A::frame(self));
    A::frame(self) = nullptr;
}

void pclip_construct(PClip *self, IClip *clip)
{
    A::clip(self) = clip;
    if (clip)
        clip->AddRef();
}

void pclip_copy(PClip *self, const PClip *src) { pclip_construct(self, A::clip(src)); }

void pclip_assign(PClip *self, const PClip *src)
{
    IClip *old = A::clip(self);
    pclip_construct(self, A::clip(src));
    if (old)
        old->Release();
}

void pclip_destroy(PClip *self)
{
    IClip *old = A::clip(self);
    A::clip(self) = nullptr;
    if (old)
        old->Release();
}

const AVS_Linkage host_linkage = {
    sizeof(AVS_Linkage),
    frame_get_pitch,
    frame_get_row_size,
    frame_get_height,
    frame_get_read_ptr,
    frame_get_write_ptr,
    pvf_construct,
    pvf_copy,
    pvf_assign,
    pvf_destroy,
    pclip_construct,
    pclip_copy,
    pclip_assign,
    pclip_destroy,
    A::construct_void,
    A::construct_clip,
    A::construct_bool,
    A::construct_int,
    A::construct_float,
    A::construct_string,
    A::construct_array,
    A::value_copy,
    A::value_assign,
    A::value_destroy,
    A::defined,
    A::is_clip,
    A::is_bool,
    A::is_int,
    A::is_float,
    A::is_string,
    A::is_array,
    A::as_clip,
    A::as_bool,
    A::as_int,
    A::as_float,
    A::as_string,
    A::array_size,
    A::array_element,
};

// --reinit: the table of the first of two AvisynthPluginInit3 calls. It serves the first call
// and is then turned into traps, since the plugin must use only the latest table.
AVS_Linkage earlier_linkage = host_linkage;

template <typename F> struct stale_trap;
template <typename R, typename... Args> struct stale_trap<R (*)(Args...)> {
    [[noreturn]] static R call(Args...)
    {
        host_fatal("the plugin used the linkage table of an earlier AvisynthPluginInit3 call");
    }
};

void make_earlier_linkage_stale()
{
    AVS_Linkage &t = earlier_linkage;
#define VELMO_TRAP(member) t.member = stale_trap<decltype(t.member)>::call
    VELMO_TRAP(VideoFrame_GetPitch);
    VELMO_TRAP(VideoFrame_GetRowSize);
    VELMO_TRAP(VideoFrame_GetHeight);
    VELMO_TRAP(VideoFrame_GetReadPtr);
    VELMO_TRAP(VideoFrame_GetWritePtr);
    VELMO_TRAP(PVideoFrame_Construct);
    VELMO_TRAP(PVideoFrame_Copy);
    VELMO_TRAP(PVideoFrame_Assign);
    VELMO_TRAP(PVideoFrame_Destroy);
    VELMO_TRAP(PClip_Construct);
    VELMO_TRAP(PClip_Copy);
    VELMO_TRAP(PClip_Assign);
    VELMO_TRAP(PClip_Destroy);
    VELMO_TRAP(AVSValue_Construct_Void);
    VELMO_TRAP(AVSValue_Construct_Clip);
    VELMO_TRAP(AVSValue_Construct_Bool);
    VELMO_TRAP(AVSValue_Construct_Int);
    VELMO_TRAP(AVSValue_Construct_Float);
    VELMO_TRAP(AVSValue_Construct_String);
    VELMO_TRAP(AVSValue_Construct_Array);
    VELMO_TRAP(AVSValue_Copy);
    VELMO_TRAP(AVSValue_Assign);
    VELMO_TRAP(AVSValue_Destroy);
    VELMO_TRAP(AVSValue_Defined);
    VELMO_TRAP(AVSValue_IsClip);
    VELMO_TRAP(AVSValue_IsBool);
    VELMO_TRAP(AVSValue_IsInt);
    VELMO_TRAP(AVSValue_IsFloat);
    VELMO_TRAP(AVSValue_IsString);
    VELMO_TRAP(AVSValue_IsArray);
    VELMO_TRAP(AVSValue_AsClip);
    VELMO_TRAP(AVSValue_AsBool);
    VELMO_TRAP(AVSValue_AsInt);
    VELMO_TRAP(AVSValue_AsFloat);
    VELMO_TRAP(AVSValue_AsString);
    VELMO_TRAP(AVSValue_ArraySize);
    VELMO_TRAP(AVSValue_ArrayElement);
#undef VELMO_TRAP
}

struct avs_function_t {
    std::string name;
    std::string params;
    ApplyFunc apply;
    void *user_data;
};

class host_environment_t : public IScriptEnvironment {
public:
    std::vector<avs_function_t> functions;
    std::deque<std::string> strings; // messages and argument texts, alive until exit

    [[noreturn]] void ThrowError(const char *fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        char small[1];
        va_list copy;
        va_copy(copy, args);
        int size = vsnprintf(small, sizeof small, fmt, copy);
        va_end(copy);
        std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        if (size > 0)
            vsnprintf(&message[0], message.size() + 1, fmt, args);
        va_end(args);
        strings.push_back(message);
        throw AvisynthError(strings.back().c_str());
    }

    void AddFunction(const char *name, const char *params, ApplyFunc apply, void *user_data) override
    {
        if (!name || !params || !apply)
            host_fatal("AddFunction: null argument");
        functions.push_back({name, params, apply, user_data});
    }

    PVideoFrame NewVideoFrame(const VideoInfo &vi, int align) override
    {
        std::string error;
        host_video_frame_t *f = new_host_frame(vi, align, &error);
        if (!f)
            ThrowError("%s", error.c_str());
        return PVideoFrame(f);
    }
};

struct avs_param_t {
    std::string name; // empty for an unnamed parameter
    char type;
};

// "[name]t" or "t" per parameter; modifiers '*' and '+' are kept out of reach.
bool parse_params(const std::string &text, std::vector<avs_param_t> *params)
{
    for (size_t i = 0; i < text.size();) {
        avs_param_t p;
        if (text[i] == '[') {
            size_t close = text.find(']', i);
            if (close == std::string::npos)
                return false;
            p.name = text.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        if (i >= text.size() || !strchr("cifsb.", text[i]))
            return false;
        p.type = text[i++];
        if (i < text.size() && (text[i] == '*' || text[i] == '+'))
            return false;
        params->push_back(p);
    }
    return true;
}

// Builds one argument value from command-line text, typed as the parameter says.
bool make_argument(host_environment_t *env, const avs_param_t &param, const std::string &text,
                   AVSValue *value, std::string *error)
{
    errno = 0;
    char *end = nullptr;
    switch (param.type) {
    case 'i': {
        long long v = strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end || errno || v < INT_MIN || v > INT_MAX) {
            *error = param.name + " needs an integer, not \"" + text + "\"";
            return false;
        }
        *value = AVSValue(static_cast<int>(v));
        return true;
    }
    case 'f': {
        double v = strtod(text.c_str(), &end);
        if (text.empty() || *end || errno) {
            *error = param.name + " needs a number, not \"" + text + "\"";
            return false;
        }
        *value = AVSValue(v);
        return true;
    }
    case 'b':
        if (!strcasecmp(text.c_str(), "true") || text == "1")
            *value = AVSValue(true);
        else if (!strcasecmp(text.c_str(), "false") || text == "0")
            *value = AVSValue(false);
        else {
            *error = param.name + " needs true or false, not \"" + text + "\"";
            return false;
        }
        return true;
    case 's':
        env->strings.push_back(text);
        *value = AVSValue(env->strings.back().c_str());
        return true;
    default:
        *error = param.name + " is of type '" + std::string(1, param.type) +
                 "', which velmohost cannot pass";
        return false;
    }
}

std::vector<plane_view_t> frame_planes(const host_video_frame_t *f)
{
    std::vector<plane_view_t> planes;
    for (int p = 0; p < f->layout->planes; p++) {
        plane_view_t view = {f->planes[p], f->pitch[p], f->row_size[p], f->height[p]};
        if (f->layout->bottom_up) { // hash and write top row first, as ffmpeg lays it out
            view.data += static_cast<std::ptrdiff_t>(f->pitch[p]) * (f->height[p] - 1);
            view.stride = -view.stride;
        }
        planes.push_back(view);
    }
    return planes;
}

// Runs `call`, turning an AvisynthError into an error text; false when it raised one.
template <typename Call> bool guarded(Call call, std::string *error)
{
    try {
        call();
        return true;
    } catch (const AvisynthError &e) {
        *error = e.msg ? e.msg : "(null message)";
    } catch (const std::exception &e) {
        host_fatal("the plugin raised a C++ exception other than AvisynthError: %s", e.what());
    } catch (...) {
        host_fatal("the plugin raised an unknown C++ exception");
    }
    return false;
}

int serve_frames(host_environment_t *env, const PClip &clip, const VideoInfo &vi,
                 const host_options_t &opts)
{
    const avs_pixel_layout_t *layout = find_layout(vi.pixel_type);
    std::string error;
    std::string frames = opts.frames;
    bool y4m_out = !opts.out_path.empty() && !out_path_is_wav(opts.out_path);
    if (frames.empty() && ((opts.md5 && opts.audio.empty()) || y4m_out))
        frames = "all"; // with --audio, --md5 alone hashes only the samples
    std::vector<frame_range_t> list;
    if (!frames.empty() && !parse_frame_list(frames, vi.num_frames, &list, &error)) {
        fprintf(stderr, "velmohost: %s\n", error.c_str());
        return HOST_EXIT_USAGE;
    }
    if ((!list.empty() || y4m_out) && !layout) {
        fprintf(stderr, "velmohost: the clip has no video\n");
        return HOST_EXIT_USAGE;
    }
    y4m_writer_t y4m;
    if (!list.empty() && y4m_out) {
        std::string tag = y4m_colorspace_tag(layout->pix_fmt);
        if (tag.empty()) {
            fprintf(stderr, "velmohost: YUV4MPEG2 cannot hold %s frames\n", layout->name);
            return HOST_EXIT_USAGE;
        }
        if (!y4m_open(&y4m, opts.out_path, vi.width, vi.height, vi.fps_numerator,
                      vi.fps_denominator, tag, &error)) {
            fprintf(stderr, "velmohost: %s\n", error.c_str());
            return HOST_EXIT_HOST_ERROR;
        }
    }
    int status = HOST_EXIT_OK;
    // Like a host's cache, the last frames delivered stay referenced; a plugin must not change
    // them afterwards. Each is hashed again when it leaves the window and at the end.
    struct delivered_t {
        int n;
        PVideoFrame frame;
        std::string md5;
    };
    std::deque<delivered_t> kept;
    const size_t kept_frames = 8;
    auto check_kept = [&](const delivered_t &d) {
        const host_video_frame_t *f =
            static_cast<const host_video_frame_t *>(static_cast<VideoFrame *>(d.frame));
        if (picture_md5(frame_planes(f)) != d.md5 && status == HOST_EXIT_OK) {
            fprintf(stderr, "velmohost: frame %d changed after it was delivered\n", d.n);
            status = HOST_EXIT_PLUGIN_ERROR;
        }
    };
    for_each_frame(list, [&](int n) {
        PVideoFrame frame;
        if (!guarded([&] { frame = clip->GetFrame(n, env); }, &error)) {
            fprintf(stderr, "velmohost: frame %d: %s\n", n, error.c_str());
            status = HOST_EXIT_PLUGIN_ERROR;
            return false;
        }
        const host_video_frame_t *f = static_cast<const host_video_frame_t *>(
            static_cast<VideoFrame *>(frame));
        if (!f || f->layout != layout || f->row_size[0] != vi.width * layout->bytes ||
            f->height[0] != vi.height) {
            fprintf(stderr, "velmohost: frame %d: the clip returned %s\n", n,
                    f ? "a frame of another format or size" : "no frame");
            status = HOST_EXIT_PLUGIN_ERROR;
            return false;
        }
        std::vector<plane_view_t> planes = frame_planes(f);
        kept.push_back({n, frame, picture_md5(planes)});
        if (opts.md5)
            printf("%d %s\n", n, kept.back().md5.c_str());
        if (y4m.file && !y4m_write_frame(&y4m, planes)) {
            fprintf(stderr, "velmohost: cannot write %s\n", y4m.path.c_str());
            status = HOST_EXIT_HOST_ERROR;
        }
        if (kept.size() > kept_frames) {
            check_kept(kept.front());
            kept.pop_front();
        }
        return status == HOST_EXIT_OK;
    });
    for (const delivered_t &d : kept)
        check_kept(d);
    kept.clear();
    if (!y4m_close(&y4m) && status == HOST_EXIT_OK) {
        fprintf(stderr, "velmohost: cannot write %s\n", opts.out_path.c_str());
        status = HOST_EXIT_HOST_ERROR;
    }
    return status;
}

int serve_audio(host_environment_t *env, const PClip &clip, const VideoInfo &vi,
                const host_options_t &opts)
{
    if (opts.audio.empty())
        return HOST_EXIT_OK;
    const avs_sample_layout_t *samples = find_sample_layout(vi.sample_type);
    if (vi.audio_samples_per_second <= 0 || vi.nchannels <= 0 || !samples) {
        fprintf(stderr, "velmohost: the clip has no audio\n");
        return HOST_EXIT_USAGE;
    }
    std::string error;
    wav_writer_t wav;
    if (!opts.out_path.empty() && out_path_is_wav(opts.out_path) &&
        !wav_open(&wav, opts.out_path, vi.nchannels, vi.audio_samples_per_second, samples->bytes,
                  vi.sample_type == SAMPLE_FLOAT, &error)) {
        fprintf(stderr, "velmohost: %s\n", error.c_str());
        return HOST_EXIT_HOST_ERROR;
    }
    int status = HOST_EXIT_OK;
    const uint64_t block = static_cast<uint64_t>(vi.nchannels) * samples->bytes;
    for (const auto &range : opts.audio) {
        if (static_cast<uint64_t>(range.second) > (uint64_t(1) << 30) / block) {
            fprintf(stderr, "velmohost: --audio %lld:%lld is more than 1 GiB\n",
                    static_cast<long long>(range.first), static_cast<long long>(range.second));
            status = HOST_EXIT_USAGE;
            break;
        }
        // Exactly the requested size, prefilled so that unwritten bytes show in the hash.
        std::vector<uint8_t> buffer(static_cast<size_t>(range.second * block), 0xA5);
        if (!guarded([&] { clip->GetAudio(buffer.data(), range.first, range.second, env); },
                     &error)) {
            fprintf(stderr, "velmohost: audio %lld:%lld: %s\n", static_cast<long long>(range.first),
                    static_cast<long long>(range.second), error.c_str());
            status = HOST_EXIT_PLUGIN_ERROR;
            break;
        }
        if (opts.md5)
            printf("audio %lld:%lld %s\n", static_cast<long long>(range.first),
                   static_cast<long long>(range.second),
                   buffer_md5(buffer.data(), buffer.size()).c_str());
        if (wav.file && !wav_write(&wav, buffer.data(), buffer.size())) {
            status = HOST_EXIT_HOST_ERROR;
            break;
        }
    }
    if (!wav_close(&wav) && status == HOST_EXIT_OK)
        status = HOST_EXIT_HOST_ERROR;
    if (status == HOST_EXIT_HOST_ERROR)
        fprintf(stderr, "velmohost: cannot write %s\n", opts.out_path.c_str());
    return status;
}

int serve(host_environment_t *env, const host_options_t &opts)
{
    const avs_function_t *fn = nullptr;
    for (const avs_function_t &f : env->functions)
        if (!strcasecmp(f.name.c_str(), opts.function.c_str())) // script names ignore case
            fn = &f;
    if (!fn) {
        fprintf(stderr, "velmohost: the plugin adds no function %s\n", opts.function.c_str());
        return HOST_EXIT_USAGE;
    }
    std::vector<avs_param_t> params;
    if (!parse_params(fn->params, &params) || params.empty())
        host_fatal("AddFunction: %s has the parameter string \"%s\"", fn->name.c_str(),
                   fn->params.c_str());

    std::vector<AVSValue> values(params.size());
    std::string error;
    std::vector<std::pair<std::string, std::string>> given = opts.args;
    given.insert(given.begin(), {params[0].name, opts.media});
    for (size_t g = 0; g < given.size(); g++) {
        size_t index = g == 0 ? 0 : params.size();
        for (size_t i = 0; g && i < params.size(); i++)
            if (!params[i].name.empty() && !strcasecmp(params[i].name.c_str(), given[g].first.c_str()))
                index = i;
        if (index == params.size()) {
            fprintf(stderr, "velmohost: %s has no argument %s\n", fn->name.c_str(),
                    given[g].first.c_str());
            return HOST_EXIT_USAGE;
        }
        if (values[index].Defined()) { // MEDIA is the first argument
            fprintf(stderr, "velmohost: argument %s given twice\n", given[g].first.c_str());
            return HOST_EXIT_USAGE;
        }
        if (!make_argument(env, params[index], given[g].second, &values[index], &error)) {
            fprintf(stderr, "velmohost: %s\n", error.c_str());
            return HOST_EXIT_USAGE;
        }
    }
    for (size_t i = 0; i < params.size(); i++)
        if (params[i].name.empty() && !values[i].Defined()) {
            fprintf(stderr, "velmohost: %s needs its argument %zu\n", fn->name.c_str(), i + 1);
            return HOST_EXIT_USAGE;
        }

    PClip clip;
    {
        AVSValue args(values.data(), static_cast<int>(values.size()));
        AVSValue result;
        if (!guarded([&] { result = fn->apply(args, fn->user_data, env); }, &error)) {
            fprintf(stderr, "velmohost: %s: %s\n", fn->name.c_str(), error.c_str());
            return HOST_EXIT_PLUGIN_ERROR;
        }
        if (!result.IsClip()) {
            fprintf(stderr, "velmohost: %s returned no clip\n", fn->name.c_str());
            return HOST_EXIT_PLUGIN_ERROR;
        }
        clip = result.AsClip();
    }
    const VideoInfo vi = clip->GetVideoInfo();
    const avs_pixel_layout_t *layout = find_layout(vi.pixel_type);
    const avs_sample_layout_t *samples = find_sample_layout(vi.sample_type);
    print_property("width", vi.width);
    print_property("height", vi.height);
    print_property("format", layout ? layout->name : vi.pixel_type ? "unknown" : "none");
    print_property("pix_fmt", layout ? layout->pix_fmt : "none");
    print_property("fps_num", vi.fps_numerator);
    print_property("fps_den", vi.fps_denominator);
    print_property("num_frames", vi.num_frames);
    print_property("audio_rate", vi.audio_samples_per_second);
    print_property("audio_channels", vi.nchannels);
    print_property("sample_type", samples ? samples->name : vi.sample_type ? "unknown" : "none");
    print_property("num_audio_samples", vi.num_audio_samples);
    print_property("interface_version", clip->GetVersion());

    int status = serve_frames(env, clip, vi, opts);
    if (status == HOST_EXIT_OK)
        status = serve_audio(env, clip, vi, opts);
    if (status == HOST_EXIT_OK && opts.props_frame >= 0)
        print_property("parity", clip->GetParity(opts.props_frame) ? 1 : 0);
    return status;
}

} // namespace

int run_avisynth_host(void *library, const host_options_t &opts)
{
    AvisynthPluginInit3Func init =
        reinterpret_cast<AvisynthPluginInit3Func>(dlsym(library, "AvisynthPluginInit3"));
    if (!init) {
        fprintf(stderr, "velmohost: %s exports no AvisynthPluginInit3\n", opts.plugin_path.c_str());
        return HOST_EXIT_HOST_ERROR;
    }
    AVS_linkage = &host_linkage;
    int status;
    {
        host_environment_t env;
        const char *description = nullptr;
        std::string error;
        if (opts.reinit) {
            host_environment_t first_env;
            if (!guarded([&] { init(&first_env, &earlier_linkage); }, &error)) {
                fprintf(stderr, "velmohost: AvisynthPluginInit3: %s\n", error.c_str());
                return HOST_EXIT_PLUGIN_ERROR;
            }
        }
        if (!guarded([&] { description = init(&env, &host_linkage); }, &error)) {
            fprintf(stderr, "velmohost: AvisynthPluginInit3: %s\n", error.c_str());
            return HOST_EXIT_PLUGIN_ERROR;
        }
        if (opts.reinit)
            make_earlier_linkage_stale();
        if (opts.list) {
            print_property("description", description ? description : "(null)");
            for (const avs_function_t &f : env.functions)
                print_property("function", f.name + " " + f.params);
            return HOST_EXIT_OK;
        }
        status = serve(&env, opts);
    }
    if (live_frames.load()) {
        fprintf(stderr, "velmohost: %ld frames were never released\n", live_frames.load());
        if (status == HOST_EXIT_OK)
            status = HOST_EXIT_HOST_ERROR;
    }
    return status;
}
