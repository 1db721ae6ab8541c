// AviSynth+'s C++ plugin interface, declared by us: the classes a plugin uses, the linkage
// table through which every operation on host values and frames goes, the environment's
// virtual methods, the clip interface, VideoInfo, the pixel types and the exception the host
// catches. The names follow the host's; the binary layout is the host's (AviSynth+ 3.7.5,
// GCC's Itanium ABI on x86-64), pinned below by compile-time checks.
//
// The plugin defines the process-wide table pointer in one of its sources:
//     const AVS_Linkage *AVS_linkage = nullptr;
// with hidden visibility (the host exports a variable of that name), and sets it in
// AvisynthPluginInit3. An entry the host's table does not cover (by its Size) or leaves null
// makes that operation do nothing and give 0 or null.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The interface version our clips report: all we use exists since version 6.
enum { AVISYNTH_INTERFACE_VERSION = 6 };

// Default alignment of the rows of a new frame; the host raises smaller values to it.
enum { FRAME_ALIGN = 64 };

typedef unsigned char BYTE;

class IClip;
class PClip;
class VideoFrame;
class PVideoFrame;
class AVSValue;
class IScriptEnvironment;
struct avs_layout_check;

// Pixel types: bit 31 planar, 30 interleaved, 29 YUV, 28 BGR; bits 16-18 the sample size;
// bits 0-2 and 8-10 the chroma subsampling. Gray types carry both planar and interleaved.
constexpr int avs_pixel_type(uint32_t bits) { return static_cast<int>(bits); }
constexpr int CS_UNKNOWN = 0;
constexpr int CS_BGR = avs_pixel_type(0x10000000);
constexpr int CS_YUV = avs_pixel_type(0x20000000);
constexpr int CS_INTERLEAVED = avs_pixel_type(0x40000000);
constexpr int CS_PLANAR = avs_pixel_type(0x80000000);
constexpr int CS_BGR24 = avs_pixel_type(0x50000001);
constexpr int CS_BGR32 = avs_pixel_type(0x50000002);
constexpr int CS_BGR48 = avs_pixel_type(0x50010001);
constexpr int CS_BGR64 = avs_pixel_type(0x50010002);
constexpr int CS_YUY2 = avs_pixel_type(0x60000004);
constexpr int CS_YV12 = avs_pixel_type(0xA0000008); // 4:2:0, V plane stored first
constexpr int CS_I420 = avs_pixel_type(0xA0000010); // 4:2:0, U plane stored first
constexpr int CS_YV16 = avs_pixel_type(0xA0000308);
constexpr int CS_YV24 = avs_pixel_type(0xA000030B);
constexpr int CS_YV411 = avs_pixel_type(0xA0000309);
constexpr int CS_YUV9 = avs_pixel_type(0xA0000109); // 4:1:0: NewVideoFrame refuses it
constexpr int CS_YUV420P10 = avs_pixel_type(0xA0050008);
constexpr int CS_YUV420P12 = avs_pixel_type(0xA0060008);
constexpr int CS_YUV420P14 = avs_pixel_type(0xA0070008);
constexpr int CS_YUV420P16 = avs_pixel_type(0xA0010008);
constexpr int CS_YUV422P10 = avs_pixel_type(0xA0050308);
constexpr int CS_YUV422P12 = avs_pixel_type(0xA0060308);
constexpr int CS_YUV422P14 = avs_pixel_type(0xA0070308);
constexpr int CS_YUV422P16 = avs_pixel_type(0xA0010308);
constexpr int CS_YUV444P10 = avs_pixel_type(0xA005030B);
constexpr int CS_YUV444P12 = avs_pixel_type(0xA006030B);
constexpr int CS_YUV444P14 = avs_pixel_type(0xA007030B);
constexpr int CS_YUV444P16 = avs_pixel_type(0xA001030B);
constexpr int CS_Y8 = avs_pixel_type(0xE0000000);
constexpr int CS_Y10 = avs_pixel_type(0xE0050000);
constexpr int CS_Y12 = avs_pixel_type(0xE0060000);
constexpr int CS_Y14 = avs_pixel_type(0xE0070000);
constexpr int CS_Y16 = avs_pixel_type(0xE0010000);

// Plane selectors; 0 is the luma plane or the only plane of an interleaved frame.
enum {
    PLANAR_Y = 1,
    PLANAR_U = 2,
    PLANAR_V = 4,
    PLANAR_A = 16,
    PLANAR_R = 32,
    PLANAR_G = 64,
    PLANAR_B = 128,
};

// Audio sample types.
enum {
    SAMPLE_INT8 = 1,
    SAMPLE_INT16 = 2,
    SAMPLE_INT24 = 4, // 3 bytes a sample
    SAMPLE_INT32 = 8,
    SAMPLE_FLOAT = 16,
};

struct VideoInfo {
    int width;
    int height;
    unsigned fps_numerator;
    unsigned fps_denominator;
    int num_frames;
    int pixel_type;               // CS_*; 0 for a clip without video
    int audio_samples_per_second; // 0 for a clip without audio
    int sample_type;              // SAMPLE_*
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
};

// A frame buffer owned by the host; reached through PVideoFrame, read through the table.
class VideoFrame {
public:
    int GetPitch(int plane = 0) const;
    int GetRowSize(int plane = 0) const;
    int GetHeight(int plane = 0) const;
    const BYTE *GetReadPtr(int plane = 0) const;
    // Plane 0: null unless this frame and its buffer have one reference each.
    BYTE *GetWritePtr(int plane = 0) const;

protected:
    VideoFrame() = default;
    ~VideoFrame() = default;
    VideoFrame(const VideoFrame &) = delete;
    VideoFrame &operator=(const VideoFrame &) = delete;
};

// A counted reference to a frame. Non-trivial (user-provided copy and destructor), so that it
// is returned and passed through memory, as the host does.
class PVideoFrame {
public:
    PVideoFrame();
    PVideoFrame(const PVideoFrame &x);
    PVideoFrame(VideoFrame *x);
    PVideoFrame &operator=(VideoFrame *x);
    PVideoFrame &operator=(const PVideoFrame &x);
    ~PVideoFrame();

    VideoFrame *operator->() const { return p; }
    operator VideoFrame *() const { return p; }

protected:
    friend struct avs_layout_check;
    VideoFrame *p = nullptr;
};

// A clip: implemented by plugins, counted by the references that hold it. The host's
// references count `refcnt` atomically and call the deleting destructor at zero.
class IClip {
public:
    IClip() : refcnt(0) {}
    virtual int GetVersion() { return AVISYNTH_INTERFACE_VERSION; } // slot 0
    virtual PVideoFrame GetFrame(int n, IScriptEnvironment *env) = 0; // 1
    virtual bool GetParity(int n) = 0; // 2; true: top field first
    // 3: fills `buf` with `count` sample frames from position `start` (at the clip's rate).
    virtual void GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *env) = 0;
    virtual int SetCacheHints(int cachehints, int frame_range) = 0; // 4; 0 for unknown queries
    virtual const VideoInfo &GetVideoInfo() = 0;                     // 5
    virtual ~IClip() {}                                              // 6 and 7 (deleting)

    // The operations of a host's references (the stand-in host's; the real host has its own).
    void AddRef() { refcnt.fetch_add(1); }
    void Release()
    {
        if (refcnt.fetch_sub(1) == 1)
            delete this;
    }

private:
    friend struct avs_layout_check;
    std::atomic<long> refcnt;
};

class PClip {
public:
    PClip();
    PClip(const PClip &x);
    PClip(IClip *x);
    PClip &operator=(IClip *x);
    PClip &operator=(const PClip &x);
    ~PClip();

    IClip *operator->() const { return p; }
    operator bool() const { return p != nullptr; }

protected:
    friend struct avs_layout_check;
    IClip *p = nullptr;
};

// A script value: void (not defined), clip, bool, int, float, string or array, and since
// interface 11 also 64-bit int ('l') and double ('d'). Read through the Is/As methods only.
class AVSValue {
public:
    AVSValue();
    AVSValue(IClip *c);
    AVSValue(const PClip &c);
    AVSValue(bool b);
    AVSValue(int i);
    AVSValue(float f);
    AVSValue(double f);
    AVSValue(const char *s); // kept, not copied: the text must outlive the value
    AVSValue(const AVSValue *a, int size); // the host copies the elements
    AVSValue(const AVSValue &v);
    ~AVSValue();
    AVSValue &operator=(const AVSValue &v);

    // The element; a value that is not an array, or an index out of range, gives itself.
    const AVSValue &operator[](int index) const;

    bool Defined() const;
    bool IsClip() const;
    bool IsBool() const;
    bool IsInt() const;
    bool IsFloat() const; // an int is a float too
    bool IsString() const;
    bool IsArray() const;

    PClip AsClip() const;
    bool AsBool() const;
    int AsInt() const;
    const char *AsString() const;
    double AsFloat() const;
    // With a default for a value that is undefined or of another type.
    bool AsBool(bool def) const;
    int AsInt(int def) const;
    double AsFloat(float def) const;
    const char *AsString(const char *def) const;

    int ArraySize() const; // 1 for a value that is not an array

protected:
    friend struct avs_layout_check;
    short type = 'v';
    short array_size = 0;
    union {
        IClip *clip = nullptr;
        bool boolean;
        int integer;
        float floating_pt;
        const char *string;
        const AVSValue *array;
        int64_t longlong;
        double double_pt;
    };
};

// Raised by IScriptEnvironment::ThrowError; the message is owned by the environment. The host
// catches it by the class's name: it must stay at global scope, with this layout.
class AvisynthError {
public:
    AvisynthError(const char *message) : msg(message) {}
    const char *const msg;
};

// A function the plugin adds: takes the argument array, its user data and the environment.
typedef AVSValue (*ApplyFunc)(AVSValue args, void *user_data, IScriptEnvironment *env);

// The host's environment, in the host's vtable order (slot numbers on the right); a plugin
// calls only what it needs, all of it present since interface 6.
class IScriptEnvironment {
public:
    virtual ~IScriptEnvironment() {}                                          // 0 and 1
    virtual int GetCPUFlags() = 0;                                            // 2
    virtual char *SaveString(const char *s, int length = -1) = 0;             // 3
    virtual char *Sprintf(const char *fmt, ...) = 0;                          // 4
    virtual char *VSprintf(const char *fmt, va_list val) = 0;                 // 5
    // Formats a message and raises it as AvisynthError; never returns.
    [[noreturn]] virtual void ThrowError(const char *fmt, ...)
        __attribute__((format(printf, 2, 3))) = 0;                            // 6
    // `params`: one letter per argument (c clip, i int, f float, s string, b bool),
    // each optionally preceded by its name in brackets.
    virtual void AddFunction(const char *name, const char *params, ApplyFunc apply,
                             void *user_data) = 0;                            // 7
    virtual bool FunctionExists(const char *name) = 0;                        // 8
    virtual AVSValue Invoke(const char *name, const AVSValue args,
                            const char *const *arg_names = nullptr) = 0;      // 9
    virtual AVSValue GetVar(const char *name) = 0;                            // 10
    virtual bool SetVar(const char *name, const AVSValue &val) = 0;           // 11
    virtual bool SetGlobalVar(const char *name, const AVSValue &val) = 0;     // 12
    virtual void PushContext(int level = 0) = 0;                              // 13
    virtual void PopContext() = 0;                                            // 14
    // Refuses pixel types it cannot hold (CS_YUV9 among them) with ThrowError.
    virtual PVideoFrame NewVideoFrame(const VideoInfo &vi, int align = FRAME_ALIGN) = 0; // 15
};

// One entry of the table that this plugin never calls: a member-function pointer's 16 bytes.
struct avs_unused_entry_t {
    void *address;
    ptrdiff_t adjustment;
};

// The host's operations on values and frames: C++ member-function pointers (16 bytes each) at
// the host's byte offsets (on the right). Entries are appended across versions, never moved;
// `Size` is the byte size of the host's table (3328 in 3.7.5), whose later entries this
// plugin does not use.
struct AVS_Linkage {
    int Size;                                                            // 0
    avs_unused_entry_t videoinfo_and_buffer[47];                         // 8: VideoInfo and
                                                                         // VideoFrameBuffer
    int (VideoFrame::*GetPitch)(int plane) const;                        // 760
    int (VideoFrame::*GetRowSize)(int plane) const;                      // 776
    int (VideoFrame::*GetHeight)(int plane) const;                       // 792
    avs_unused_entry_t GetFrameBuffer;                                   // 808
    avs_unused_entry_t GetOffset;                                        // 824
    const BYTE *(VideoFrame::*VFGetReadPtr)(int plane) const;            // 840
    avs_unused_entry_t IsWritable;                                       // 856
    BYTE *(VideoFrame::*VFGetWritePtr)(int plane) const;                 // 872
    avs_unused_entry_t VideoFrame_DESTRUCTOR;                            // 888

    void (PClip::*PClip_CONSTRUCTOR0)();                                 // 904
    void (PClip::*PClip_CONSTRUCTOR1)(const PClip &x);                   // 920
    void (PClip::*PClip_CONSTRUCTOR2)(IClip *x);                         // 936
    void (PClip::*PClip_OPERATOR_ASSIGN0)(IClip *x);                     // 952
    void (PClip::*PClip_OPERATOR_ASSIGN1)(const PClip &x);               // 968
    void (PClip::*PClip_DESTRUCTOR)();                                   // 984

    void (PVideoFrame::*PVideoFrame_CONSTRUCTOR0)();                     // 1000
    void (PVideoFrame::*PVideoFrame_CONSTRUCTOR1)(const PVideoFrame &x); // 1016
    void (PVideoFrame::*PVideoFrame_CONSTRUCTOR2)(VideoFrame *x);        // 1032
    void (PVideoFrame::*PVideoFrame_OPERATOR_ASSIGN0)(VideoFrame *x);    // 1048
    void (PVideoFrame::*PVideoFrame_OPERATOR_ASSIGN1)(const PVideoFrame &x); // 1064
    void (PVideoFrame::*PVideoFrame_DESTRUCTOR)();                       // 1080

    void (AVSValue::*AVSValue_CONSTRUCTOR0)();                           // 1096
    void (AVSValue::*AVSValue_CONSTRUCTOR1)(IClip *c);                   // 1112
    void (AVSValue::*AVSValue_CONSTRUCTOR2)(const PClip &c);             // 1128
    void (AVSValue::*AVSValue_CONSTRUCTOR3)(bool b);                     // 1144
    void (AVSValue::*AVSValue_CONSTRUCTOR4)(int i);                      // 1160
    void (AVSValue::*AVSValue_CONSTRUCTOR5)(float f);                    // 1176
    void (AVSValue::*AVSValue_CONSTRUCTOR6)(double f);                   // 1192
    void (AVSValue::*AVSValue_CONSTRUCTOR7)(const char *s);              // 1208
    void (AVSValue::*AVSValue_CONSTRUCTOR8)(const AVSValue *a, int size); // 1224
    void (AVSValue::*AVSValue_CONSTRUCTOR9)(const AVSValue &v);          // 1240
    void (AVSValue::*AVSValue_DESTRUCTOR)();                             // 1256
    AVSValue &(AVSValue::*AVSValue_OPERATOR_ASSIGN)(const AVSValue &v);  // 1272
    const AVSValue &(AVSValue::*AVSValue_OPERATOR_INDEX)(int index) const; // 1288
    bool (AVSValue::*Defined)() const;                                   // 1304
    bool (AVSValue::*IsClip)() const;                                    // 1320
    bool (AVSValue::*IsBool)() const;                                    // 1336
    bool (AVSValue::*IsInt)() const;                                     // 1352
    bool (AVSValue::*IsFloat)() const;                                   // 1368
    bool (AVSValue::*IsString)() const;                                  // 1384
    bool (AVSValue::*IsArray)() const;                                   // 1400
    PClip (AVSValue::*AsClip)() const;                                   // 1416
    bool (AVSValue::*AsBool1)() const;                                   // 1432
    int (AVSValue::*AsInt1)() const;                                     // 1448
    const char *(AVSValue::*AsString1)() const;                          // 1464
    double (AVSValue::*AsFloat1)() const;                                // 1480
    bool (AVSValue::*AsBool2)(bool def) const;                           // 1496
    int (AVSValue::*AsInt2)(int def) const;                              // 1512
    avs_unused_entry_t AsDblDef;                                         // 1528
    double (AVSValue::*AsFloat2)(float def) const;                       // 1544
    const char *(AVSValue::*AsString2)(const char *def) const;           // 1560
    int (AVSValue::*ArraySize)() const;                                  // 1576
};

// Set by the plugin from the table its AvisynthPluginInit3 receives (see the top of this file).
extern const AVS_Linkage *AVS_linkage;

// True when the current table covers the entry at `offset` of `size` bytes.
inline bool avs_linkage_covers(size_t offset, size_t size)
{
    return AVS_linkage && AVS_linkage->Size > 0 &&
           offset + size <= static_cast<size_t>(AVS_linkage->Size);
}

#define AVS_LINK_PRESENT(member)                                                     \
    (avs_linkage_covers(offsetof(AVS_Linkage, member), sizeof(AVS_Linkage::member)) && \
     AVS_linkage->member != nullptr)
// Calls a table entry on `this`, or gives `fallback` when the table lacks it.
#define AVS_LINK_CALL(member, fallback, ...) \
    (AVS_LINK_PRESENT(member) ? (this->*(AVS_linkage->member))(__VA_ARGS__) : (fallback))
// Calls a table entry on `this` without result, or does nothing when the table lacks it.
#define AVS_LINK_DO(member, ...)                            \
    do {                                                    \
        if (AVS_LINK_PRESENT(member))                       \
            (this->*(AVS_linkage->member))(__VA_ARGS__);    \
    } while (0)

inline int VideoFrame::GetPitch(int plane) const { return AVS_LINK_CALL(GetPitch, 0, plane); }
inline int VideoFrame::GetRowSize(int plane) const { return AVS_LINK_CALL(GetRowSize, 0, plane); }
inline int VideoFrame::GetHeight(int plane) const { return AVS_LINK_CALL(GetHeight, 0, plane); }
inline const BYTE *VideoFrame::GetReadPtr(int plane) const
{
    return AVS_LINK_CALL(VFGetReadPtr, nullptr, plane);
}
inline BYTE *VideoFrame::GetWritePtr(int plane) const
{
    return AVS_LINK_CALL(VFGetWritePtr, nullptr, plane);
}

inline PVideoFrame::PVideoFrame() { AVS_LINK_DO(PVideoFrame_CONSTRUCTOR0); }
inline PVideoFrame::PVideoFrame(const PVideoFrame &x) { AVS_LINK_DO(PVideoFrame_CONSTRUCTOR1, x); }
inline PVideoFrame::PVideoFrame(VideoFrame *x) { AVS_LINK_DO(PVideoFrame_CONSTRUCTOR2, x); }
inline PVideoFrame &PVideoFrame::operator=(VideoFrame *x)
{
    AVS_LINK_DO(PVideoFrame_OPERATOR_ASSIGN0, x);
    return *this;
}
inline PVideoFrame &PVideoFrame::operator=(const PVideoFrame &x)
{
    AVS_LINK_DO(PVideoFrame_OPERATOR_ASSIGN1, x);
    return *this;
}
inline PVideoFrame::~PVideoFrame() { AVS_LINK_DO(PVideoFrame_DESTRUCTOR); }

inline PClip::PClip() { AVS_LINK_DO(PClip_CONSTRUCTOR0); }
inline PClip::PClip(const PClip &x) { AVS_LINK_DO(PClip_CONSTRUCTOR1, x); }
inline PClip::PClip(IClip *x) { AVS_LINK_DO(PClip_CONSTRUCTOR2, x); }
inline PClip &PClip::operator=(IClip *x)
{
    AVS_LINK_DO(PClip_OPERATOR_ASSIGN0, x);
    return *this;
}
inline PClip &PClip::operator=(const PClip &x)
{
    AVS_LINK_DO(PClip_OPERATOR_ASSIGN1, x);
    return *this;
}
inline PClip::~PClip() { AVS_LINK_DO(PClip_DESTRUCTOR); }

inline AVSValue::AVSValue() { AVS_LINK_DO(AVSValue_CONSTRUCTOR0); }
inline AVSValue::AVSValue(IClip *c) { AVS_LINK_DO(AVSValue_CONSTRUCTOR1, c); }
inline AVSValue::AVSValue(const PClip &c) { AVS_LINK_DO(AVSValue_CONSTRUCTOR2, c); }
inline AVSValue::AVSValue(bool b) { AVS_LINK_DO(AVSValue_CONSTRUCTOR3, b); }
inline AVSValue::AVSValue(int i) { AVS_LINK_DO(AVSValue_CONSTRUCTOR4, i); }
inline AVSValue::AVSValue(float f) { AVS_LINK_DO(AVSValue_CONSTRUCTOR5, f); }
inline AVSValue::AVSValue(double f) { AVS_LINK_DO(AVSValue_CONSTRUCTOR6, f); }
inline AVSValue::AVSValue(const char *s) { AVS_LINK_DO(AVSValue_CONSTRUCTOR7, s); }
inline AVSValue::AVSValue(const AVSValue *a, int size) { AVS_LINK_DO(AVSValue_CONSTRUCTOR8, a, size); }
inline AVSValue::AVSValue(const AVSValue &v) { AVS_LINK_DO(AVSValue_CONSTRUCTOR9, v); }
inline AVSValue::~AVSValue() { AVS_LINK_DO(AVSValue_DESTRUCTOR); }
inline AVSValue &AVSValue::operator=(const AVSValue &v)
{
    AVS_LINK_DO(AVSValue_OPERATOR_ASSIGN, v);
    return *this;
}
inline const AVSValue &AVSValue::operator[](int index) const
{
    return AVS_LINK_PRESENT(AVSValue_OPERATOR_INDEX)
               ? (this->*(AVS_linkage->AVSValue_OPERATOR_INDEX))(index)
               : *this;
}
inline bool AVSValue::Defined() const { return AVS_LINK_CALL(Defined, false); }
inline bool AVSValue::IsClip() const { return AVS_LINK_CALL(IsClip, false); }
inline bool AVSValue::IsBool() const { return AVS_LINK_CALL(IsBool, false); }
inline bool AVSValue::IsInt() const { return AVS_LINK_CALL(IsInt, false); }
inline bool AVSValue::IsFloat() const { return AVS_LINK_CALL(IsFloat, false); }
inline bool AVSValue::IsString() const { return AVS_LINK_CALL(IsString, false); }
inline bool AVSValue::IsArray() const { return AVS_LINK_CALL(IsArray, false); }
inline PClip AVSValue::AsClip() const { return AVS_LINK_CALL(AsClip, PClip()); }
inline bool AVSValue::AsBool() const { return AVS_LINK_CALL(AsBool1, false); }
inline int AVSValue::AsInt() const { return AVS_LINK_CALL(AsInt1, 0); }
inline const char *AVSValue::AsString() const { return AVS_LINK_CALL(AsString1, nullptr); }
inline double AVSValue::AsFloat() const { return AVS_LINK_CALL(AsFloat1, 0.0); }
inline bool AVSValue::AsBool(bool def) const { return AVS_LINK_CALL(AsBool2, def, def); }
inline int AVSValue::AsInt(int def) const { return AVS_LINK_CALL(AsInt2, def, def); }
inline double AVSValue::AsFloat(float def) const { return AVS_LINK_CALL(AsFloat2, def, def); }
inline const char *AVSValue::AsString(const char *def) const
{
    return AVS_LINK_CALL(AsString2, def, def);
}
inline int AVSValue::ArraySize() const { return AVS_LINK_CALL(ArraySize, 0); }

// The host's layout, so that a later edit cannot move an entry or a field. The vtable slots
// of IClip and IScriptEnvironment are checked by tests/hosts/avs_abi_test.cpp.
struct avs_layout_check {
#define AVS_ABI_ENTRY(member, offset) \
    static_assert(offsetof(AVS_Linkage, member) == (offset), "AVS_Linkage::" #member " at " #offset)
    AVS_ABI_ENTRY(videoinfo_and_buffer, 8);
    AVS_ABI_ENTRY(GetPitch, 760);
    AVS_ABI_ENTRY(GetRowSize, 776);
    AVS_ABI_ENTRY(GetHeight, 792);
    AVS_ABI_ENTRY(VFGetReadPtr, 840);
    AVS_ABI_ENTRY(VFGetWritePtr, 872);
    AVS_ABI_ENTRY(PClip_CONSTRUCTOR0, 904);
    AVS_ABI_ENTRY(PClip_CONSTRUCTOR1, 920);
    AVS_ABI_ENTRY(PClip_CONSTRUCTOR2, 936);
    AVS_ABI_ENTRY(PClip_OPERATOR_ASSIGN0, 952);
    AVS_ABI_ENTRY(PClip_OPERATOR_ASSIGN1, 968);
    AVS_ABI_ENTRY(PClip_DESTRUCTOR, 984);
    AVS_ABI_ENTRY(PVideoFrame_CONSTRUCTOR0, 1000);
    AVS_ABI_ENTRY(PVideoFrame_CONSTRUCTOR1, 1016);
    AVS_ABI_ENTRY(PVideoFrame_CONSTRUCTOR2, 1032);
    AVS_ABI_ENTRY(PVideoFrame_OPERATOR_ASSIGN0, 1048);
    AVS_ABI_ENTRY(PVideoFrame_OPERATOR_ASSIGN1, 1064);
    AVS_ABI_ENTRY(PVideoFrame_DESTRUCTOR, 1080);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR0, 1096);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR1, 1112);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR2, 1128);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR3, 1144);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR4, 1160);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR5, 1176);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR6, 1192);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR7, 1208);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR8, 1224);
    AVS_ABI_ENTRY(AVSValue_CONSTRUCTOR9, 1240);
    AVS_ABI_ENTRY(AVSValue_DESTRUCTOR, 1256);
    AVS_ABI_ENTRY(AVSValue_OPERATOR_ASSIGN, 1272);
    AVS_ABI_ENTRY(AVSValue_OPERATOR_INDEX, 1288);
    AVS_ABI_ENTRY(Defined, 1304);
    AVS_ABI_ENTRY(IsClip, 1320);
    AVS_ABI_ENTRY(IsBool, 1336);
    AVS_ABI_ENTRY(IsInt, 1352);
    AVS_ABI_ENTRY(IsFloat, 1368);
    AVS_ABI_ENTRY(IsString, 1384);
    AVS_ABI_ENTRY(IsArray, 1400);
    AVS_ABI_ENTRY(AsClip, 1416);
    AVS_ABI_ENTRY(AsBool1, 1432);
    AVS_ABI_ENTRY(AsInt1, 1448);
    AVS_ABI_ENTRY(AsString1, 1464);
    AVS_ABI_ENTRY(AsFloat1, 1480);
    AVS_ABI_ENTRY(AsBool2, 1496);
    AVS_ABI_ENTRY(AsInt2, 1512);
    AVS_ABI_ENTRY(AsFloat2, 1544);
    AVS_ABI_ENTRY(AsString2, 1560);
    AVS_ABI_ENTRY(ArraySize, 1576);
#undef AVS_ABI_ENTRY
    static_assert(sizeof(AVS_Linkage::GetPitch) == 16, "entries are member-function pointers");
    static_assert(sizeof(AVS_Linkage) == 1592, "the table as far as this plugin reads it");

    static_assert(sizeof(VideoInfo) == 48 && alignof(VideoInfo) == 8, "VideoInfo layout");
    static_assert(offsetof(VideoInfo, fps_numerator) == 8 && offsetof(VideoInfo, num_frames) == 16 &&
                      offsetof(VideoInfo, pixel_type) == 20 &&
                      offsetof(VideoInfo, audio_samples_per_second) == 24 &&
                      offsetof(VideoInfo, sample_type) == 28 &&
                      offsetof(VideoInfo, num_audio_samples) == 32 &&
                      offsetof(VideoInfo, nchannels) == 40 && offsetof(VideoInfo, image_type) == 44,
                  "VideoInfo fields");
    static_assert(sizeof(AVSValue) == 16 && offsetof(AVSValue, type) == 0 &&
                      offsetof(AVSValue, array_size) == 2 && offsetof(AVSValue, clip) == 8,
                  "AVSValue layout");
    static_assert(sizeof(PClip) == 8 && sizeof(PVideoFrame) == 8, "counted references");
    static_assert(sizeof(IClip) == 16 && sizeof(std::atomic<long>) == 8, "IClip: vtable, refcnt");
    static_assert(sizeof(AvisynthError) == 8, "AvisynthError: the message pointer");

    static_assert(CS_I420 == avs_pixel_type(0xA0000010) && (CS_Y8 & CS_PLANAR) &&
                      (CS_Y8 & CS_INTERLEAVED) && (CS_BGR24 & CS_BGR) && !(CS_YUY2 & CS_PLANAR),
                  "pixel types");
};

// The plugin's entry point: stores the table in AVS_linkage, adds its functions and
// returns its description (static text: the host keeps the pointer).
typedef const char *(*AvisynthPluginInit3Func)(IScriptEnvironment *env,
                                               const AVS_Linkage *const vectors);
extern "C" __attribute__((visibility("default"))) const char *
AvisynthPluginInit3(IScriptEnvironment *env, const AVS_Linkage *const vectors);
