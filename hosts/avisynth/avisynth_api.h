// The parts of the AviSynth+ plugin interface (version 6) that the plugin uses, declared by us.
// Names and roles follow the host's public interface so that building against the real
// header is a small change; the binary layout (pixel-type values, linkage table) is ours.
//
// Every operation on a host value (AVSValue, PClip) or a frame (PVideoFrame, VideoFrame)
// goes through the host's AVS_Linkage table, reached through the process-wide pointer
// `AVS_linkage`. The plugin defines that pointer in one of its sources:
//     const AVS_Linkage *AVS_linkage = nullptr;
// and sets it in AvisynthPluginInit3. A table that is missing, or whose Size does not
// cover a member, makes that operation do nothing and give 0 or null.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum { AVISYNTH_INTERFACE_VERSION = 6 };

// Default alignment of the rows of a new frame.
enum { FRAME_ALIGN = 64 };

typedef unsigned char BYTE;

class IClip;
class PClip;
class VideoFrame;
class PVideoFrame;
class AVSValue;
class IScriptEnvironment;
struct AVS_HostAccess; // defined by the host only: the raw side of values and frame references

// Pixel types. The flags describe the layout; the low bits tell the types apart.
enum {
    CS_BGR = 1 << 24,
    CS_YUV = 1 << 25,
    CS_INTERLEAVED = 1 << 26,
    CS_PLANAR = 1 << 27,

    CS_UNKNOWN = 0,

    CS_BGR24 = CS_BGR | CS_INTERLEAVED | 1,
    CS_BGR32 = CS_BGR | CS_INTERLEAVED | 2,
    CS_BGR48 = CS_BGR | CS_INTERLEAVED | 3,
    CS_YUY2 = CS_YUV | CS_INTERLEAVED | 4,

    CS_I420 = CS_YUV | CS_PLANAR | 16,
    CS_YUV420P10 = CS_YUV | CS_PLANAR | 17,
    CS_YUV420P12 = CS_YUV | CS_PLANAR | 18,
    CS_YUV420P14 = CS_YUV | CS_PLANAR | 19,
    CS_YUV420P16 = CS_YUV | CS_PLANAR | 20,
    CS_YV16 = CS_YUV | CS_PLANAR | 21,
    CS_YUV422P10 = CS_YUV | CS_PLANAR | 22,
    CS_YUV422P12 = CS_YUV | CS_PLANAR | 23,
    CS_YUV422P14 = CS_YUV | CS_PLANAR | 24,
    CS_YUV422P16 = CS_YUV | CS_PLANAR | 25,
    CS_YV24 = CS_YUV | CS_PLANAR | 26,
    CS_YUV444P10 = CS_YUV | CS_PLANAR | 27,
    CS_YUV444P12 = CS_YUV | CS_PLANAR | 28,
    CS_YUV444P14 = CS_YUV | CS_PLANAR | 29,
    CS_YUV444P16 = CS_YUV | CS_PLANAR | 30,
    CS_YUV9 = CS_YUV | CS_PLANAR | 31,  // 4:1:0
    CS_YV411 = CS_YUV | CS_PLANAR | 32, // 4:1:1
    CS_Y8 = CS_YUV | CS_PLANAR | 33,
    CS_Y10 = CS_YUV | CS_PLANAR | 34,
    CS_Y12 = CS_YUV | CS_PLANAR | 35,
    CS_Y16 = CS_YUV | CS_PLANAR | 36,
};

// Plane selectors; 0 is the luma plane or the only plane of an interleaved frame.
enum {
    PLANAR_Y = 1 << 0,
    PLANAR_U = 1 << 1,
    PLANAR_V = 1 << 2,
};

// Audio sample types.
enum {
    SAMPLE_INT8 = 1 << 0,
    SAMPLE_INT16 = 1 << 1,
    SAMPLE_INT24 = 1 << 2, // 3 bytes a sample
    SAMPLE_INT32 = 1 << 3,
    SAMPLE_FLOAT = 1 << 4,
};

struct VideoInfo {
    int width;
    int height;
    unsigned fps_numerator;
    unsigned fps_denominator;
    int num_frames;
    int pixel_type; // CS_*; 0 for a clip without video
    int audio_samples_per_second; // 0 for a clip without audio
    int sample_type;              // SAMPLE_*
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
};

// The host's operations on values and frames. Members are appended, never reordered;
// `Size` tells how much of the table a host filled.
struct AVS_Linkage {
    int Size;

    // VideoFrame
    int (*VideoFrame_GetPitch)(const VideoFrame *frame, int plane);
    int (*VideoFrame_GetRowSize)(const VideoFrame *frame, int plane);
    int (*VideoFrame_GetHeight)(const VideoFrame *frame, int plane);
    const BYTE *(*VideoFrame_GetReadPtr)(const VideoFrame *frame, int plane);
    BYTE *(*VideoFrame_GetWritePtr)(const VideoFrame *frame, int plane); // null unless writable

    // PVideoFrame: a counted reference to a frame.
    void (*PVideoFrame_Construct)(PVideoFrame *self, VideoFrame *frame); // frame may be null
    void (*PVideoFrame_Copy)(PVideoFrame *self, const PVideoFrame *src);
    void (*PVideoFrame_Assign)(PVideoFrame *self, const PVideoFrame *src);
    void (*PVideoFrame_Destroy)(PVideoFrame *self);

    // PClip: a counted reference to a clip.
    void (*PClip_Construct)(PClip *self, IClip *clip); // clip may be null
    void (*PClip_Copy)(PClip *self, const PClip *src);
    void (*PClip_Assign)(PClip *self, const PClip *src);
    void (*PClip_Destroy)(PClip *self);

    // AVSValue
    void (*AVSValue_Construct_Void)(AVSValue *self);
    void (*AVSValue_Construct_Clip)(AVSValue *self, IClip *clip);
    void (*AVSValue_Construct_Bool)(AVSValue *self, bool b);
    void (*AVSValue_Construct_Int)(AVSValue *self, int i);
    void (*AVSValue_Construct_Float)(AVSValue *self, float f);
    void (*AVSValue_Construct_String)(AVSValue *self, const char *s); // not copied
    void (*AVSValue_Construct_Array)(AVSValue *self, const AVSValue *a, int size); // not copied
    void (*AVSValue_Copy)(AVSValue *self, const AVSValue *src);
    void (*AVSValue_Assign)(AVSValue *self, const AVSValue *src);
    void (*AVSValue_Destroy)(AVSValue *self);
    bool (*AVSValue_Defined)(const AVSValue *self);
    bool (*AVSValue_IsClip)(const AVSValue *self);
    bool (*AVSValue_IsBool)(const AVSValue *self);
    bool (*AVSValue_IsInt)(const AVSValue *self);
    bool (*AVSValue_IsFloat)(const AVSValue *self); // an int is a float too
    bool (*AVSValue_IsString)(const AVSValue *self);
    bool (*AVSValue_IsArray)(const AVSValue *self);
    PClip (*AVSValue_AsClip)(const AVSValue *self);
    bool (*AVSValue_AsBool)(const AVSValue *self);
    int (*AVSValue_AsInt)(const AVSValue *self);
    double (*AVSValue_AsFloat)(const AVSValue *self);
    const char *(*AVSValue_AsString)(const AVSValue *self);
    int (*AVSValue_ArraySize)(const AVSValue *self);
    const AVSValue *(*AVSValue_ArrayElement)(const AVSValue *self, int index);
};

// Set by the plugin from the table its AvisynthPluginInit3 receives (see the top of this file).
extern const AVS_Linkage *AVS_linkage;

// True when the current table is present and covers the member at `offset`.
inline bool avs_linkage_covers(size_t offset)
{
    return AVS_linkage && AVS_linkage->Size > 0 &&
           offset + sizeof(void (*)()) <= static_cast<size_t>(AVS_linkage->Size);
}

#define AVS_LINK_PRESENT(member) \
    (avs_linkage_covers(offsetof(AVS_Linkage, member)) && AVS_linkage->member)
// Calls a table member, or gives `fallback` when the table lacks it.
#define AVS_LINK_CALL(member, fallback, ...) \
    (AVS_LINK_PRESENT(member) ? AVS_linkage->member(__VA_ARGS__) : (fallback))
// Calls a table member without result, or does nothing when the table lacks it.
#define AVS_LINK_DO(member, ...)                  \
    do {                                          \
        if (AVS_LINK_PRESENT(member))             \
            AVS_linkage->member(__VA_ARGS__);     \
    } while (0)

// A frame buffer owned by the host; reached through PVideoFrame.
class VideoFrame {
public:
    int GetPitch(int plane = 0) const { return AVS_LINK_CALL(VideoFrame_GetPitch, 0, this, plane); }
    int GetRowSize(int plane = 0) const
    {
        return AVS_LINK_CALL(VideoFrame_GetRowSize, 0, this, plane);
    }
    int GetHeight(int plane = 0) const { return AVS_LINK_CALL(VideoFrame_GetHeight, 0, this, plane); }
    const BYTE *GetReadPtr(int plane = 0) const
    {
        return AVS_LINK_CALL(VideoFrame_GetReadPtr, nullptr, this, plane);
    }
    BYTE *GetWritePtr(int plane = 0) const
    {
        return AVS_LINK_CALL(VideoFrame_GetWritePtr, nullptr, this, plane);
    }

protected:
    VideoFrame() = default;
    ~VideoFrame() = default;
    VideoFrame(const VideoFrame &) = delete;
    VideoFrame &operator=(const VideoFrame &) = delete;
};

class PVideoFrame {
public:
    PVideoFrame() { AVS_LINK_DO(PVideoFrame_Construct, this, nullptr); }
    PVideoFrame(VideoFrame *frame) { AVS_LINK_DO(PVideoFrame_Construct, this, frame); }
    PVideoFrame(const PVideoFrame &src) { AVS_LINK_DO(PVideoFrame_Copy, this, &src); }
    PVideoFrame &operator=(const PVideoFrame &src)
    {
        AVS_LINK_DO(PVideoFrame_Assign, this, &src);
        return *this;
    }
    ~PVideoFrame() { AVS_LINK_DO(PVideoFrame_Destroy, this); }

    VideoFrame *operator->() const { return p; }
    operator VideoFrame *() const { return p; }

private:
    friend struct AVS_HostAccess;
    VideoFrame *p = nullptr;
};

// A clip: implemented by plugins, counted by the references that hold it.
class IClip {
public:
    IClip() : refcnt(0) {}
    virtual int GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
    virtual PVideoFrame GetFrame(int n, IScriptEnvironment *env) = 0;
    virtual bool GetParity(int n) = 0; // true: top field first
    // Fills `buf` with `count` sample frames from position `start` (at the clip's rate).
    virtual void GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env) = 0;
    virtual int SetCacheHints(int cachehints, int frame_range) = 0;
    virtual const VideoInfo &GetVideoInfo() = 0;
    virtual ~IClip() {}

    // Used by the host's references; the last release deletes the clip.
    void AddRef() { refcnt.fetch_add(1); }
    void Release()
    {
        if (refcnt.fetch_sub(1) == 1)
            delete this;
    }

private:
    std::atomic<long> refcnt;
};

class PClip {
public:
    PClip() { AVS_LINK_DO(PClip_Construct, this, nullptr); }
    PClip(IClip *clip) { AVS_LINK_DO(PClip_Construct, this, clip); }
    PClip(const PClip &src) { AVS_LINK_DO(PClip_Copy, this, &src); }
    PClip &operator=(const PClip &src)
    {
        AVS_LINK_DO(PClip_Assign, this, &src);
        return *this;
    }
    ~PClip() { AVS_LINK_DO(PClip_Destroy, this); }

    IClip *operator->() const { return p; }
    operator bool() const { return p != nullptr; }

private:
    friend struct AVS_HostAccess;
    IClip *p = nullptr;
};

// A script value: void (not defined), clip, bool, int, float, string or array.
class AVSValue {
public:
    AVSValue() { AVS_LINK_DO(AVSValue_Construct_Void, this); }
    AVSValue(IClip *clip) { AVS_LINK_DO(AVSValue_Construct_Clip, this, clip); }
    AVSValue(const PClip &clip) { AVS_LINK_DO(AVSValue_Construct_Clip, this, clip.operator->()); }
    AVSValue(bool b) { AVS_LINK_DO(AVSValue_Construct_Bool, this, b); }
    AVSValue(int i) { AVS_LINK_DO(AVSValue_Construct_Int, this, i); }
    AVSValue(float f) { AVS_LINK_DO(AVSValue_Construct_Float, this, f); }
    AVSValue(double f) { AVS_LINK_DO(AVSValue_Construct_Float, this, static_cast<float>(f)); }
    AVSValue(const char *s) { AVS_LINK_DO(AVSValue_Construct_String, this, s); }
    AVSValue(const AVSValue *a, int size) { AVS_LINK_DO(AVSValue_Construct_Array, this, a, size); }
    AVSValue(const AVSValue &src) { AVS_LINK_DO(AVSValue_Copy, this, &src); }
    AVSValue &operator=(const AVSValue &src)
    {
        AVS_LINK_DO(AVSValue_Assign, this, &src);
        return *this;
    }
    ~AVSValue() { AVS_LINK_DO(AVSValue_Destroy, this); }

    bool Defined() const { return AVS_LINK_CALL(AVSValue_Defined, false, this); }
    bool IsClip() const { return AVS_LINK_CALL(AVSValue_IsClip, false, this); }
    bool IsBool() const { return AVS_LINK_CALL(AVSValue_IsBool, false, this); }
    bool IsInt() const { return AVS_LINK_CALL(AVSValue_IsInt, false, this); }
    bool IsFloat() const { return AVS_LINK_CALL(AVSValue_IsFloat, false, this); }
    bool IsString() const { return AVS_LINK_CALL(AVSValue_IsString, false, this); }
    bool IsArray() const { return AVS_LINK_CALL(AVSValue_IsArray, false, this); }

    PClip AsClip() const { return AVS_LINK_CALL(AVSValue_AsClip, PClip(), this); }
    bool AsBool() const { return AVS_LINK_CALL(AVSValue_AsBool, false, this); }
    int AsInt() const { return AVS_LINK_CALL(AVSValue_AsInt, 0, this); }
    double AsFloat() const { return AVS_LINK_CALL(AVSValue_AsFloat, 0.0, this); }
    const char *AsString() const { return AVS_LINK_CALL(AVSValue_AsString, nullptr, this); }

    // With a default for a value that is not defined.
    bool AsBool(bool def) const { return Defined() ? AsBool() : def; }
    int AsInt(int def) const { return Defined() ? AsInt() : def; }
    double AsFloat(float def) const { return Defined() ? AsFloat() : def; }
    const char *AsString(const char *def) const { return Defined() ? AsString() : def; }

    int ArraySize() const { return AVS_LINK_CALL(AVSValue_ArraySize, 0, this); }
    const AVSValue &operator[](int index) const
    {
        static const AVSValue none;
        const AVSValue *element = AVS_LINK_CALL(AVSValue_ArrayElement, nullptr, this, index);
        return element ? *element : none;
    }

private:
    friend struct AVS_HostAccess;
    short type = 'v'; // 'v' void, 'c' clip, 'b' bool, 'i' int, 'f' float, 's' string, 'a' array
    short array_size = 0;
    union {
        IClip *clip;
        bool boolean;
        int integer;
        float floating_pt;
        const char *string;
        const AVSValue *array;
    };
};

// Raised by IScriptEnvironment::ThrowError; the message is owned by the environment.
class AvisynthError {
public:
    AvisynthError(const char *message) : msg(message) {}
    const char *const msg;
};

// A function the plugin adds: takes the argument array, its user data and the environment.
typedef AVSValue (*ApplyFunc)(AVSValue args, void *user_data, IScriptEnvironment *env);

class IScriptEnvironment {
public:
    virtual ~IScriptEnvironment() {}
    // Formats a message and raises it as AvisynthError; never returns.
    [[noreturn]] virtual void ThrowError(const char *fmt, ...)
        __attribute__((format(printf, 2, 3))) = 0;
    // `params`: one letter per argument (c clip, i int, f float, s string, b bool),
    // each optionally preceded by its name in brackets.
    virtual void AddFunction(const char *name, const char *params, ApplyFunc apply,
                             void *user_data) = 0;
    virtual PVideoFrame NewVideoFrame(const VideoInfo &vi, int align = FRAME_ALIGN) = 0;
};

// The plugin's entry point: stores the table in AVS_linkage, adds its functions and
// returns its description.
typedef const char *(*AvisynthPluginInit3Func)(IScriptEnvironment *env,
                                               const AVS_Linkage *const vectors);
extern "C" __attribute__((visibility("default"))) const char *
AvisynthPluginInit3(IScriptEnvironment *env, const AVS_Linkage *const vectors);
