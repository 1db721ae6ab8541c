// The AviSynth+ side of velmohost: a linkage table laid out as AviSynth+ 3.7.5's (member-function
// pointers at the host's offsets), frames and values behind it, a script environment with the
// host's vtable whose ThrowError raises AvisynthError, and the run that invokes one function.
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
#include <unistd.h>
#include <vector>

// Null until run_avisynth_host sets it, so host code must not create, copy or destroy a PClip,
// PVideoFrame or AVSValue before that.
const AVS_Linkage *AVS_linkage = nullptr; // velmohost's own use of the inline operations

namespace {

// Layout of each pixel type this host makes frames of: the types AviSynth+'s NewVideoFrame
// takes that the plugin may ask for. CS_YUV9 is not among them: the host refuses it.
struct avs_pixel_layout_t {
    int pixel_type;
    const char *name;
    const char *pix_fmt;  // ffmpeg's name for the same bytes, top row first
    int planes;           // 1 (interleaved or luma only) or 3
    int ssw;              // log2 chroma subsampling
    int ssh;
    int bytes;            // per sample (planar) or per pixel (interleaved)
    // True when the first row in memory is the bottom row of the picture; frame_planes then turns
    // the view round.
    bool bottom_up;
};

// new_host_frame derives plane sizes from these rows: YV16 at 640x480 has ssw 1 and ssh 0, so its
// chroma planes are 320x480. YUY2 has one plane, and its ssw serves just to demand an even width.
// YV12 and I420 share a pix_fmt because this host stores planes as Y, U, V for both.
const avs_pixel_layout_t pixel_layouts[] = {
    {CS_BGR24, "BGR24", "bgr24", 1, 0, 0, 3, true},
    {CS_BGR32, "BGR32", "bgra", 1, 0, 0, 4, true},
    {CS_BGR48, "BGR48", "bgr48le", 1, 0, 0, 6, true},
    {CS_BGR64, "BGR64", "bgra64le", 1, 0, 0, 8, true},
    {CS_YUY2, "YUY2", "yuyv422", 1, 1, 0, 2, false},
    {CS_YV12, "YV12", "yuv420p", 3, 1, 1, 1, false},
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
    {CS_YV411, "YV411", "yuv411p", 3, 2, 0, 1, false},
    {CS_Y8, "Y8", "gray", 1, 0, 0, 1, false},
    {CS_Y10, "Y10", "gray10le", 1, 0, 0, 2, false},
    {CS_Y12, "Y12", "gray12le", 1, 0, 0, 2, false},
    {CS_Y14, "Y14", "gray14le", 1, 0, 0, 2, false},
    {CS_Y16, "Y16", "gray16le", 1, 0, 0, 2, false},
};

// Returns a pointer into the static table, so it stays valid for the whole run and two layouts can
// be compared by address. Null means a type this host makes no frames of, and callers must test
// for it.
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

// The byte counts size the audio buffers and the samples of the WAVE file. serve_audio treats a
// type that is not listed here as no audio.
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

bool fill_new_frames = true; // off with --trust-frames, as a host leaves new frames

// A frame of this host, and the table entries that read it. New frames are filled with 0xA5
// so that bytes a plugin forgets to write show in the hashes. Planes are kept in the order
// Y, U, V whatever the memory order of the type.
struct host_video_frame_t : VideoFrame {
    // Set by new_host_frame right after construction; plane_index reads it without a test.
    const avs_pixel_layout_t *layout = nullptr;
    // Starts at 0, not 1: the first PVideoFrame built on the frame takes it to 1, and the release
    // that brings it back to 0 deletes the frame.
    std::atomic<int> refs{0};
    uint8_t *planes[3] = {};
    size_t alignment = 0;
    int pitch[3] = {};
    int row_size[3] = {};
    int height[3] = {};

    host_video_frame_t() = default;
    ~host_video_frame_t()
    {
        // The size is worked out again from pitch and height and must equal the one given to
        // acquire_plane, so neither may change during the frame's life. Planes the type lacks are
        // passed as null with size 0.
        for (int p = 0; p < 3; p++)
            release_plane(planes[p], static_cast<size_t>(pitch[p]) * height[p], alignment);
        // Pairs with the increment in new_host_frame; a count left over at the end of the run is
        // reported as frames never released.
        live_frames--;
    }

    // Plane index for a plane selector, or -1 when the frame has no such plane.
    int plane_index(int plane) const
    {
        // Selector 0 and PLANAR_Y name the same plane, so interleaved types answer to both. Asking
        // a one-plane type for PLANAR_U gives -1, which the getters turn into 0 or null.
        int index = plane == 0 || plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : plane == PLANAR_V ? 2 : -1;
        return index >= 0 && index < layout->planes ? index : -1;
    }
    int get_pitch(int plane) const
    {
        int i = plane_index(plane);
        return i < 0 ? 0 : pitch[i];
    }
    int get_row_size(int plane) const
    {
        int i = plane_index(plane);
        return i < 0 ? 0 : row_size[i];
    }
    int get_height(int plane) const
    {
        int i = plane_index(plane);
        return i < 0 ? 0 : height[i];
    }
    const BYTE *get_read_ptr(int plane) const
    {
        int i = plane_index(plane);
        return i < 0 ? nullptr : planes[i];
    }
    // Like the host: the first plane of a frame held by more than one reference is not writable.
    BYTE *get_write_ptr(int plane) const
    {
        int i = plane_index(plane);
        // The reference count guards the first plane alone; U and V pointers are given out
        // whatever the count. With one reference in the plugin and one in the window that
        // serve_frames keeps, the count is 2 and the first plane yields null.
        return i < 0 || (i == 0 && refs != 1) ? nullptr : planes[i];
    }
};

const host_video_frame_t *host_frame(const VideoFrame *frame)
{
    // Valid because the frames in play come from new_host_frame. A null frame stays null, which
    // serve_frames tests after the cast.
    return static_cast<const host_video_frame_t *>(frame);
}

// What AviSynth+'s NewVideoFrame refuses, with its messages; null for a frame it makes.
const char *new_frame_problem(const VideoInfo &vi, const avs_pixel_layout_t *layout)
{
    // Comes first because the subsampling test below reads the layout.
    if (!layout)
        return "Filter Error: Filter attempted to create VideoFrame with invalid pixel_type.";
    if (vi.width <= 0 || vi.height <= 0)
        return "Filter Error: Filter attempted to create a VideoFrame without a size.";
    // The shift turns the log2 value into a divisor: YV411 has ssw 2, so its width must be a
    // multiple of 4, while 4:2:0 types need both sides even.
    if (vi.width % (1 << layout->ssw) || vi.height % (1 << layout->ssh))
        return "Filter Error: Attempted to request a planar frame whose size does not suit its "
               "chroma subsampling.";
    return nullptr;
}

// Checks the request, then allocates and fills each plane. The frame comes back with no reference
// on it, so the caller must wrap it in a PVideoFrame at once. On refusal it returns null with the
// reason in `error`, and nothing has been allocated by then.
host_video_frame_t *new_host_frame(const VideoInfo &vi, int align, std::string *error)
{
    const avs_pixel_layout_t *layout = find_layout(vi.pixel_type);
    if (const char *problem = new_frame_problem(vi, layout)) {
        *error = problem;
        return nullptr;
    }
    if (align < FRAME_ALIGN) // the host aligns at least this much
        align = FRAME_ALIGN;
    // A power of 2 shares no bit with the number below it: 64 & 63 is 0 and passes, 96 & 95 is 64
    // and is refused. Zero and negative values do not get here, having been raised to FRAME_ALIGN.
    if (align & (align - 1)) {
        *error = "NewVideoFrame: alignment " + std::to_string(align) + " is not a power of 2";
        return nullptr;
    }
    host_video_frame_t *f = new host_video_frame_t;
    // Counted as soon as the object exists, since the destructor takes one off whatever state the
    // planes are in.
    live_frames++;
    f->layout = layout;
    f->alignment = static_cast<size_t>(align);
    for (int p = 0; p < layout->planes; p++) {
        // In bytes, not samples: YUV420P10 at 640 wide has rows of 1280, 640 and 640 bytes, and
        // BGR24 at 100 wide has one plane with rows of 300.
        f->row_size[p] = (p ? vi.width >> layout->ssw : vi.width) * layout->bytes;
        f->height[p] = p ? vi.height >> layout->ssh : vi.height;
        // Rounded up to a multiple of the alignment so that each row starts aligned: a 1300-byte
        // row at 64 gives 1363 / 64 = 21, and 21 * 64 = 1344.
        f->pitch[p] = (f->row_size[p] + align - 1) / align * align;
        size_t size = static_cast<size_t>(f->pitch[p]) * f->height[p];
        f->planes[p] = acquire_plane(size, static_cast<size_t>(align));
        if (!f->planes[p])
            host_fatal("NewVideoFrame: out of memory");
        // The size counts whole pitches, so the padding behind each row is filled as well.
        if (fill_new_frames)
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
    // fetch_sub returns the count from before, so when several threads release together exactly
    // one of them sees 1 and deletes the frame. Reading `refs` again afterwards would lose that
    // guarantee and could touch a frame already gone.
    int before = f->refs.fetch_sub(1);
    if (before <= 0)
        host_fatal("PVideoFrame: frame released once too often");
    if (before == 1)
        delete f;
}

// The table entries of the counted references. They run on the plugin's objects, which the
// plugin's declarations lay out as the host's.
struct host_frame_ref_t : PVideoFrame {
    // Writes `p` without looking at it: a constructor runs on raw storage, where the old bytes are
    // no reference to release. The same holds for construct2.
    void construct0() { p = nullptr; }
    void construct1(const PVideoFrame &x) { construct2(x); }
    void construct2(VideoFrame *x)
    {
        p = x;
        frame_add_ref(x);
    }
    void assign0(VideoFrame *x)
    {
        VideoFrame *old = p;
        frame_add_ref(x); // before the release: x may be the frame held
        p = x;
        frame_release(old);
    }
    void assign1(const PVideoFrame &x) { assign0(x); }
    void destroy()
    {
        // Clearing `p` afterwards makes a second destroy of the same object release nothing.
        frame_release(p);
        p = nullptr;
    }
};

// Follows the same rules as the frame references, but the count belongs to the clip and is changed
// through its own AddRef and Release, not by this host.
struct host_clip_ref_t : PClip {
    void construct0() { p = nullptr; }
    void construct1(const PClip &x) { construct2(x.operator->()); }
    void construct2(IClip *x)
    {
        p = x;
        if (x)
            x->AddRef();
    }
    void assign0(IClip *x)
    {
        IClip *old = p;
        // Taken before the old clip is released. Assigning a clip to the reference that already
        // holds it would otherwise drop the last count and leave `p` on a destroyed clip.
        if (x)
            x->AddRef();
        p = x;
        if (old)
            old->Release();
    }
    void assign1(const PClip &x) { assign0(x.operator->()); }
    void destroy() { assign0(nullptr); }
};

// Script values. Arrays are deep copies owned by the value, as in the host.
struct host_value_t : AVSValue {
    static const host_value_t &of(const AVSValue &v) { return static_cast<const host_value_t &>(v); }

    // Overwrites without releasing, so it suits raw storage or a value whose content has been
    // given up. The single-value constructors run it first because a narrow member such as
    // `boolean` covers part of the union; zeroing the rest means copy_from moves no stray bytes.
    void set_void()
    {
        type = 'v';
        array_size = 0;
        longlong = 0;
    }
    // Expects a target that owns nothing: whatever it held is overwritten, not released. That is
    // why construct9 can call it on raw storage and assign calls release first.
    void copy_from(const AVSValue &source)
    {
        const host_value_t &src = of(source);
        type = src.type;
        array_size = src.array_size;
        // Copies the union through its widest member, whichever member is in use. For a string
        // this copies the pointer, so the text must outlive every value that refers to it.
        longlong = src.longlong;
        if (type == 'c' && clip)
            clip->AddRef();
        if (type == 'a') {
            // At least one element is allocated, so an empty array also owns a real pointer for
            // release to delete. The elements are copied by assignment, which comes back here, so
            // nested arrays are copied in depth and clips gain a reference.
            AVSValue *copy = new AVSValue[array_size > 0 ? array_size : 1];
            for (int i = 0; i < array_size; i++)
                copy[i] = src.array[i];
            array = copy;
        }
    }
    void release()
    {
        if (type == 'c' && clip)
            clip->Release();
        if (type == 'a')
            delete[] array;
        // Left void, so releasing again finds nothing to free.
        set_void();
    }
    const host_value_t &checked(bool ok, const char *call) const
    {
        if (!ok)
            host_fatal("AVSValue::%s on a value of type '%c'", call, static_cast<char>(type));
        return *this;
    }

    void construct0() { set_void(); }
    // A null clip still makes a value of type 'c', for which IsClip is true; copying and releasing
    // test the pointer before they count.
    void construct1(IClip *c)
    {
        set_void();
        type = 'c';
        clip = c;
        if (c)
            c->AddRef();
    }
    void construct2(const PClip &c) { construct1(c.operator->()); }
    void construct3(bool b)
    {
        set_void();
        type = 'b';
        boolean = b;
    }
    void construct4(int i)
    {
        set_void();
        type = 'i';
        integer = i;
    }
    void construct5(float f)
    {
        set_void();
        type = 'f';
        floating_pt = f;
    }
    void construct6(double f)
    {
        set_void();
        type = 'd';
        double_pt = f;
    }
    void construct7(const char *s)
    {
        set_void();
        type = 's';
        // Keeps the pointer, not the text. Texts that must last are stored in the environment's
        // `strings`.
        string = s;
    }
    void construct8(const AVSValue *a, int size)
    {
        // The size is stored as a short, so more than 32767 values would not fit. A null array is
        // accepted when its size is 0.
        if (size < 0 || size > SHRT_MAX || (size && !a))
            host_fatal("AVSValue: array of %d values", size);
        host_value_t holder; // the elements are copied through a temporary array value
        holder.type = 'a';
        holder.array_size = static_cast<short>(size);
        holder.array = a;
        copy_from(holder);
        // The holder only borrowed the caller's array. Without this its destructor would delete
        // memory that belongs to the caller.
        holder.set_void();
    }
    void construct9(const AVSValue &v) { copy_from(v); }
    void destroy() { release(); }
    AVSValue &assign(const AVSValue &v)
    {
        if (this != &v) {
            AVSValue old(*this); // keeps a clip or array alive while v may be inside it
            release();
            copy_from(v);
        }
        return *this;
    }
    // The host gives the value itself for an index it cannot serve; the stand-in fails instead,
    // since a plugin reading past its arguments would go on with a wrong value.
    const AVSValue &element(int index) const
    {
        // A single value can be read with index 0, as if it were an array of one; array_size_of
        // agrees by answering 1.
        if (type != 'a') {
            if (index != 0)
                host_fatal("AVSValue[%d] of a single value", index);
            return *this;
        }
        if (index < 0 || index >= array_size)
            host_fatal("AVSValue[%d] of an array of %d", index, array_size);
        return array[index];
    }
    bool defined() const { return type != 'v'; }
    bool is_clip() const { return type == 'c'; }
    bool is_bool() const { return type == 'b'; }
    bool is_int() const { return type == 'i' || type == 'l'; }
    // Integers count as floats, so a plugin may ask an integer argument for AsFloat, and as_float
    // converts it. The reverse does not hold: as_int on a float ends the run.
    bool is_float() const { return type == 'f' || type == 'd' || is_int(); }
    bool is_string() const { return type == 's'; }
    bool is_array() const { return type == 'a'; }
    PClip as_clip() const { return PClip(checked(is_clip(), "AsClip").clip); }
    bool as_bool() const { return checked(is_bool(), "AsBool").boolean; }
    int as_int() const
    {
        checked(is_int(), "AsInt");
        return type == 'l' ? static_cast<int>(longlong) : integer;
    }
    const char *as_string() const { return checked(is_string(), "AsString").string; }
    double as_float() const
    {
        checked(is_float(), "AsFloat");
        // 'f' and 'd' are told apart because they sit in different union members: serve passes
        // numbers from the command line as 'd', while a plugin may build either.
        return type == 'i' ? integer : type == 'l' ? static_cast<double>(longlong)
                             : type == 'f' ? floating_pt : double_pt;
    }
    // Arguments left out on the command line reach the plugin as void values and take `def` here.
    // A value of another type does too, without an error, unlike in the getters that have no
    // default.
    bool as_bool_or(bool def) const { return is_bool() ? boolean : def; }
    int as_int_or(int def) const { return is_int() ? as_int() : def; }
    double as_float_or(float def) const { return is_float() ? as_float() : def; }
    const char *as_string_or(const char *def) const { return is_string() ? string : def; }
    int array_size_of() const { return type == 'a' ? array_size : 1; }
};

// Entries this host does not implement: calling one ends the run.
void unused_entry_trap()
{
    // Can stand in for entries of whatever signature: it reads no argument and does not return.
    host_fatal("the plugin called a linkage table entry that velmohost does not offer");
}

void stale_entry_trap()
{
    host_fatal("the plugin used the linkage table of an earlier AvisynthPluginInit3 call");
}

// AviSynth+ 3.7.5's table is 3328 bytes; this host fills the entries up to ArraySize (every
// one a plugin of interface 6 can use) and leaves the later ones null, so a plugin that wants
// one must check it, as on an older host.
enum { HOST_LINKAGE_SIZE = 3328 };
// The plugin sees one block that begins with the declared table. The bytes behind it extend the
// block to the size the host announces, and make_host_linkage leaves them zero.
struct host_linkage_table_t {
    AVS_Linkage table;
    unsigned char later_entries[HOST_LINKAGE_SIZE - sizeof(AVS_Linkage)];
};

// Every 16-byte entry after `Size`.
avs_unused_entry_t *linkage_entries(AVS_Linkage *t, size_t *count)
{
    *count = (sizeof(AVS_Linkage) - offsetof(AVS_Linkage, videoinfo_and_buffer)) / sizeof(avs_unused_entry_t);
    return reinterpret_cast<avs_unused_entry_t *>(reinterpret_cast<char *>(t) +
                                                  offsetof(AVS_Linkage, videoinfo_and_buffer));
}

// Turns a pointer to a member of a host struct into the base-class type the table declares. For
// frames the object really is a host_video_frame_t. For references and values it may be a plain
// object of the plugin, which works because those host structs add no data; a field added to one
// of them would lie outside the plugin's object.
template <typename To, typename From> To entry(From from) { return static_cast<To>(from); }

host_linkage_table_t make_host_linkage()
{
    host_linkage_table_t h;
    // Clears the entries past the declared table too, which is what makes them null.
    memset(static_cast<void *>(&h), 0, sizeof h);
    AVS_Linkage &t = h.table;
    // Announces the full size, including the null entries, not the size of the part declared here.
    t.Size = HOST_LINKAGE_SIZE;
    size_t count;
    avs_unused_entry_t *all = linkage_entries(&t, &count);
    // The traps go in first and the real entries overwrite them below, so an entry missing from
    // the list ends the run with a message. An entry is written as a function address and a zero
    // adjustment of `this`, the two words of a member-function pointer in the Itanium C++ ABI.
    for (size_t i = 0; i < count; i++)
        all[i] = {reinterpret_cast<void *>(&unused_entry_trap), 0};
    using F = host_video_frame_t;
    using R = host_frame_ref_t;
    using C = host_clip_ref_t;
    using V = host_value_t;
    t.GetPitch = entry<int (VideoFrame::*)(int) const>(&F::get_pitch);
    t.GetRowSize = entry<int (VideoFrame::*)(int) const>(&F::get_row_size);
    t.GetHeight = entry<int (VideoFrame::*)(int) const>(&F::get_height);
    t.VFGetReadPtr = entry<const BYTE *(VideoFrame::*)(int) const>(&F::get_read_ptr);
    t.VFGetWritePtr = entry<BYTE *(VideoFrame::*)(int) const>(&F::get_write_ptr);
    t.PClip_CONSTRUCTOR0 = entry<void (PClip::*)()>(&C::construct0);
    t.PClip_CONSTRUCTOR1 = entry<void (PClip::*)(const PClip &)>(&C::construct1);
    t.PClip_CONSTRUCTOR2 = entry<void (PClip::*)(IClip *)>(&C::construct2);
    t.PClip_OPERATOR_ASSIGN0 = entry<void (PClip::*)(IClip *)>(&C::assign0);
    t.PClip_OPERATOR_ASSIGN1 = entry<void (PClip::*)(const PClip &)>(&C::assign1);
    t.PClip_DESTRUCTOR = entry<void (PClip::*)()>(&C::destroy);
    t.PVideoFrame_CONSTRUCTOR0 = entry<void (PVideoFrame::*)()>(&R::construct0);
    t.PVideoFrame_CONSTRUCTOR1 = entry<void (PVideoFrame::*)(const PVideoFrame &)>(&R::construct1);
    t.PVideoFrame_CONSTRUCTOR2 = entry<void (PVideoFrame::*)(VideoFrame *)>(&R::construct2);
    t.PVideoFrame_OPERATOR_ASSIGN0 = entry<void (PVideoFrame::*)(VideoFrame *)>(&R::assign0);
    t.PVideoFrame_OPERATOR_ASSIGN1 = entry<void (PVideoFrame::*)(const PVideoFrame &)>(&R::assign1);
    t.PVideoFrame_DESTRUCTOR = entry<void (PVideoFrame::*)()>(&R::destroy);
    t.AVSValue_CONSTRUCTOR0 = entry<void (AVSValue::*)()>(&V::construct0);
    t.AVSValue_CONSTRUCTOR1 = entry<void (AVSValue::*)(IClip *)>(&V::construct1);
    t.AVSValue_CONSTRUCTOR2 = entry<void (AVSValue::*)(const PClip &)>(&V::construct2);
    t.AVSValue_CONSTRUCTOR3 = entry<void (AVSValue::*)(bool)>(&V::construct3);
    t.AVSValue_CONSTRUCTOR4 = entry<void (AVSValue::*)(int)>(&V::construct4);
    t.AVSValue_CONSTRUCTOR5 = entry<void (AVSValue::*)(float)>(&V::construct5);
    t.AVSValue_CONSTRUCTOR6 = entry<void (AVSValue::*)(double)>(&V::construct6);
    t.AVSValue_CONSTRUCTOR7 = entry<void (AVSValue::*)(const char *)>(&V::construct7);
    t.AVSValue_CONSTRUCTOR8 = entry<void (AVSValue::*)(const AVSValue *, int)>(&V::construct8);
    t.AVSValue_CONSTRUCTOR9 = entry<void (AVSValue::*)(const AVSValue &)>(&V::construct9);
    t.AVSValue_DESTRUCTOR = entry<void (AVSValue::*)()>(&V::destroy);
    t.AVSValue_OPERATOR_ASSIGN = entry<AVSValue &(AVSValue::*)(const AVSValue &)>(&V::assign);
    t.AVSValue_OPERATOR_INDEX = entry<const AVSValue &(AVSValue::*)(int) const>(&V::element);
    t.Defined = entry<bool (AVSValue::*)() const>(&V::defined);
    t.IsClip = entry<bool (AVSValue::*)() const>(&V::is_clip);
    t.IsBool = entry<bool (AVSValue::*)() const>(&V::is_bool);
    t.IsInt = entry<bool (AVSValue::*)() const>(&V::is_int);
    t.IsFloat = entry<bool (AVSValue::*)() const>(&V::is_float);
    t.IsString = entry<bool (AVSValue::*)() const>(&V::is_string);
    t.IsArray = entry<bool (AVSValue::*)() const>(&V::is_array);
    t.AsClip = entry<PClip (AVSValue::*)() const>(&V::as_clip);
    t.AsBool1 = entry<bool (AVSValue::*)() const>(&V::as_bool);
    t.AsInt1 = entry<int (AVSValue::*)() const>(&V::as_int);
    t.AsString1 = entry<const char *(AVSValue::*)() const>(&V::as_string);
    t.AsFloat1 = entry<double (AVSValue::*)() const>(&V::as_float);
    t.AsBool2 = entry<bool (AVSValue::*)(bool) const>(&V::as_bool_or);
    t.AsInt2 = entry<int (AVSValue::*)(int) const>(&V::as_int_or);
    t.AsFloat2 = entry<double (AVSValue::*)(float) const>(&V::as_float_or);
    t.AsString2 = entry<const char *(AVSValue::*)(const char *) const>(&V::as_string_or);
    t.ArraySize = entry<int (AVSValue::*)() const>(&V::array_size_of);
    return h;
}

// Must stay above earlier_linkage, which copies it: variables of one source file are initialised
// in the order they are written.
host_linkage_table_t host_linkage = make_host_linkage();

// --reinit: the table of the first of two AvisynthPluginInit3 calls. It serves the first call
// and is then turned into traps, since the plugin must use only the latest table.
host_linkage_table_t earlier_linkage = host_linkage;

// The table is changed in place and keeps its address, so a plugin that held on to the first
// pointer lands in a trap at its next call. The null entries past the declared table stay null.
void make_earlier_linkage_stale()
{
    size_t count;
    avs_unused_entry_t *all = linkage_entries(&earlier_linkage.table, &count);
    for (size_t i = 0; i < count; i++)
        all[i] = {reinterpret_cast<void *>(&stale_entry_trap), 0};
}

// One AddFunction call. The texts are copied, so the plugin's strings need not last; `user_data`
// is handed back to `apply` untouched.
struct avs_function_t {
    std::string name;
    std::string params;
    ApplyFunc apply;
    void *user_data;
};

// The environment, in the host's vtable order; what this host does not offer ends the run.
class host_environment_t : public IScriptEnvironment {
public:
    std::vector<avs_function_t> functions;
    // A deque because push_back leaves its elements where they are. Pointers into these strings
    // are handed out, and a vector would move short strings, text included, when it grows.
    std::deque<std::string> strings; // messages and argument texts, alive until exit

    int GetCPUFlags() override { return 0; }

    char *SaveString(const char *s, int length) override
    {
        if (!s)
            return nullptr;
        // A negative length means the text ends at its zero byte; otherwise exactly `length` bytes
        // are taken, zero bytes among them.
        strings.push_back(length < 0 ? std::string(s) : std::string(s, static_cast<size_t>(length)));
        return &strings.back()[0];
    }

    char *Sprintf(const char *fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        char *text = VSprintf(fmt, args);
        va_end(args);
        return text;
    }

    char *VSprintf(const char *fmt, va_list val) override
    {
        va_list copy;
        // The text is formatted twice, once to measure and once to write, and the first pass uses
        // up the list it is given.
        va_copy(copy, val);
        char small[1];
        // vsnprintf returns the length the whole text needs, without its end byte, however small
        // the buffer: "frame %d" with 12 gives 8.
        int size = vsnprintf(small, sizeof small, fmt, copy);
        va_end(copy);
        std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        // The extra byte is the string's own terminator, which vsnprintf overwrites with another
        // zero. A failed or empty format leaves an empty string.
        if (size > 0)
            vsnprintf(&text[0], text.size() + 1, fmt, val);
        strings.push_back(text);
        return &strings.back()[0];
    }

    [[noreturn]] void ThrowError(const char *fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        // The text is stored in `strings`, not in a local, because the exception is read after
        // this function has been left; guarded then copies it.
        const char *message = VSprintf(fmt, args);
        va_end(args);
        throw AvisynthError(message);
    }

    void AddFunction(const char *name, const char *params, ApplyFunc apply, void *user_data) override
    {
        if (!name || !params || !apply)
            host_fatal("AddFunction: null argument");
        functions.push_back({name, params, apply, user_data});
    }

    bool FunctionExists(const char *name) override
    {
        // Ignores case, as serve does when it looks a function up.
        for (const avs_function_t &f : functions)
            if (name && !strcasecmp(f.name.c_str(), name))
                return true;
        return false;
    }

    // No return value is needed in these methods, since missing does not return.
    AVSValue Invoke(const char *, const AVSValue, const char *const *) override { missing("Invoke"); }
    AVSValue GetVar(const char *) override { missing("GetVar"); }
    bool SetVar(const char *, const AVSValue &) override { missing("SetVar"); }
    bool SetGlobalVar(const char *, const AVSValue &) override { missing("SetGlobalVar"); }
    void PushContext(int) override { missing("PushContext"); }
    void PopContext() override { missing("PopContext"); }

    PVideoFrame NewVideoFrame(const VideoInfo &vi, int align) override
    {
        std::string error;
        host_video_frame_t *f = new_host_frame(vi, align, &error);
        // ThrowError does not return, so the frame below is not null.
        if (!f)
            ThrowError("%s", error.c_str());
        // Takes the first reference: the count goes from 0 to 1, and the returned object owns the
        // frame.
        return PVideoFrame(f);
    }

private:
    [[noreturn]] static void missing(const char *method)
    {
        host_fatal("the plugin called IScriptEnvironment::%s, which velmohost does not offer", method);
    }
};

struct avs_param_t {
    std::string name; // empty for an unnamed parameter
    char type;
};

// "[name]t" or "t" per parameter; modifiers '*' and '+' are kept out of reach.
bool parse_params(const std::string &text, std::vector<avs_param_t> *params)
{
    // "[a]s[b]i" is read in two rounds: the first takes the name a, steps past the bracket and
    // reads 's', the second gives b and 'i'. The index moves inside the body, past the name and
    // then past the type letter.
    for (size_t i = 0; i < text.size();) {
        avs_param_t p;
        if (text[i] == '[') {
            size_t close = text.find(']', i);
            if (close == std::string::npos)
                return false;
            p.name = text.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        // Also refuses a name with no type behind it. The letters 'c' and '.' pass here though
        // make_argument cannot build them, so a function with such a named parameter can still be
        // called if the parameter is left out.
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
    // strtoll and strtod set errno on failure but do not clear it on success, so an old error
    // would look like a bad number.
    errno = 0;
    char *end = nullptr;
    switch (param.type) {
    case 'i': {
        long long v = strtoll(text.c_str(), &end, 10);
        // Empty text needs its own test, because the parse then stops at the end byte and looks
        // complete. "12x" fails on what is left over, and 3000000000 fits a long long but not an
        // int.
        if (text.empty() || *end || errno || v < INT_MIN || v > INT_MAX) {
            *error = param.name + " needs an integer, not \"" + text + "\"";
            return false;
        }
        *value = AVSValue(static_cast<int>(v));
        return true;
    }
    case 'f': {
        double v = strtod(text.c_str(), &end);
        // errno refuses numbers out of range as well, such as 1e999.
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
        // The value built below keeps just a pointer, so the text is stored where it outlasts the
        // plugin's use of the argument.
        env->strings.push_back(text);
        *value = AVSValue(env->strings.back().c_str());
        return true;
    default:
        *error = param.name + " is of type '" + std::string(1, param.type) +
                 "', which velmohost cannot pass";
        return false;
    }
}

// Describes the planes without owning them: the views hold while a reference keeps the frame
// alive.
std::vector<plane_view_t> frame_planes(const host_video_frame_t *f)
{
    std::vector<plane_view_t> planes;
    for (int p = 0; p < f->layout->planes; p++) {
        plane_view_t view = {f->planes[p], f->pitch[p], f->row_size[p], f->height[p]};
        if (f->layout->bottom_up) { // hash and write top row first, as ffmpeg lays it out
            // Starts at the last row in memory and walks backwards: with pitch 1920 and height 480
            // the view begins 479 * 1920 = 919680 bytes in and has stride -1920.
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
        // Any other exception ends the run, which leaves callers two outcomes: the call succeeded,
        // or it failed with its message in `error`.
        host_fatal("the plugin raised a C++ exception other than AvisynthError: %s", e.what());
    } catch (...) {
        host_fatal("the plugin raised an unknown C++ exception");
    }
    return false;
}

// Works out the frame list, opens the video file if one is wanted, then fetches, checks, hashes
// and writes frame after frame. Bad requests return before a frame is asked for; later errors are
// gathered in `status`, so the remaining frames and the final recheck still get their turn where
// that makes sense.
int serve_frames(host_environment_t *env, const PClip &clip, const VideoInfo &vi,
                 const host_options_t &opts)
{
    const avs_pixel_layout_t *layout = find_layout(vi.pixel_type);
    std::string error;
    std::string frames = opts.frames;
    bool y4m_out = !opts.out_path.empty() && !out_path_is_wav(opts.out_path);
    // --md5 alone therefore hashes the whole clip, and an output path that is not a WAVE file asks
    // for all frames even beside --audio.
    if (frames.empty() && ((opts.md5 && opts.audio.empty()) || y4m_out))
        frames = "all"; // with --audio, --md5 alone hashes only the samples
    std::vector<frame_range_t> list;
    if (!frames.empty() && !parse_frame_list(frames, vi.num_frames, &list, &error)) {
        fprintf(stderr, "velmohost: %s\n", error.c_str());
        return HOST_EXIT_USAGE;
    }
    if ((!list.empty() || y4m_out) && (vi.width <= 0 || !vi.pixel_type)) {
        fprintf(stderr, "velmohost: the clip has no video\n");
        return HOST_EXIT_USAGE;
    }
    y4m_writer_t y4m;
    if (!list.empty() && y4m_out) {
        // A format unknown to this host gives an empty tag, so it is refused here like one the
        // file type cannot hold.
        std::string tag = layout ? y4m_colorspace_tag(layout->pix_fmt) : "";
        if (tag.empty()) {
            fprintf(stderr, "velmohost: YUV4MPEG2 cannot hold %s frames\n",
                    layout ? layout->name : "these");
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
    // The references held here also raise the count above 1, so a plugin that asks to write to the
    // first plane of a frame still in the window gets null.
    std::deque<delivered_t> kept;
    const size_t kept_frames = 8;
    const bool recheck = !opts.trust_frames;
    auto check_kept = [&](const delivered_t &d) {
        if (!recheck)
            return;
        const host_video_frame_t *f = host_frame(d.frame);
        // Compares with the hash taken at delivery. The message appears once, for the first change
        // found, and an earlier error keeps its own status.
        if (picture_md5(frame_planes(f)) != d.md5 && status == HOST_EXIT_OK) {
            fprintf(stderr, "velmohost: frame %d changed after it was delivered\n", d.n);
            status = HOST_EXIT_PLUGIN_ERROR;
        }
    };
    // The callback answers true to go on with the next frame and false to stop.
    for_each_frame(list, [&](int n) {
        PVideoFrame frame;
        // A script error of one frame is that frame's (a script may catch it); the next
        // request goes on, as in the host.
        if (!guarded([&] { frame = clip->GetFrame(n, env); }, &error)) {
            fprintf(stderr, "velmohost: frame %d: %s\n", n, error.c_str());
            if (status == HOST_EXIT_OK)
                status = HOST_EXIT_PLUGIN_ERROR;
            return true;
        }
        const host_video_frame_t *f = host_frame(frame);
        // Comparing layouts by address is enough, since frames and clip both take them from
        // pixel_layouts. The tests run left to right, so a null frame or layout is caught before
        // it is read. Chroma sizes need no test of their own: they follow from the layout and the
        // luma size.
        if (!f || !layout || f->layout != layout || f->row_size[0] != vi.width * layout->bytes ||
            f->height[0] != vi.height) {
            fprintf(stderr, "velmohost: frame %d: the clip returned %s\n", n,
                    f ? "a frame of another format or size" : "no frame");
            status = HOST_EXIT_PLUGIN_ERROR;
            return false;
        }
        std::vector<plane_view_t> planes = frame_planes(f);
        // Hashed at once, before another call can reach the plugin, to give check_kept its
        // reference. With trusted frames and no --md5 nobody reads the hash, so it is skipped.
        kept.push_back({n, frame, recheck || opts.md5 ? picture_md5(planes) : std::string()});
        if (opts.md5)
            printf("%d %s\n", n, kept.back().md5.c_str());
        if (y4m.file && !y4m_write_frame(&y4m, planes)) {
            fprintf(stderr, "velmohost: cannot write %s\n", y4m.path.c_str());
            status = HOST_EXIT_HOST_ERROR;
        }
        // The ninth frame pushes out the first, after one more look at its content.
        if (kept.size() > kept_frames) {
            check_kept(kept.front());
            kept.pop_front();
        }
        // Errors of the plugin let the loop go on; a file that cannot be written ends it.
        return status != HOST_EXIT_HOST_ERROR;
    });
    for (const delivered_t &d : kept)
        check_kept(d);
    kept.clear();
    // Closing can fail where the writes did not, so it is checked too, but it does not replace an
    // earlier error.
    if (!y4m_close(&y4m) && status == HOST_EXIT_OK) {
        fprintf(stderr, "velmohost: cannot write %s\n", opts.out_path.c_str());
        status = HOST_EXIT_HOST_ERROR;
    }
    return status;
}

// Serves the ranges in the order given, each with one GetAudio call into a buffer of its own, then
// hashes and writes the bytes. Unlike with frames, the first error ends the loop.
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
    // Bytes for one sample of all channels together: 6 for stereo int24.
    const uint64_t block = static_cast<uint64_t>(vi.nchannels) * samples->bytes;
    for (const auto &range : opts.audio) {
        // Divides the limit instead of multiplying the request, which could overflow. With 4-byte
        // blocks up to 268435456 samples pass. A negative count turns into a huge unsigned number
        // and is refused.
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
    // Runs after a break as well, so the file is closed on each path that opened it.
    if (!wav_close(&wav) && status == HOST_EXIT_OK)
        status = HOST_EXIT_HOST_ERROR;
    // Speaks for a failed write and a failed close alike; neither prints a message of its own.
    if (status == HOST_EXIT_HOST_ERROR)
        fprintf(stderr, "velmohost: cannot write %s\n", opts.out_path.c_str());
    return status;
}

// The queries AviSynth+ sends a new clip before it puts its cache in front, and the answers it
// cannot take; null when the clip answers acceptably.
const char *cache_hint_problem(const PClip &clip)
{
    enum { CACHE_GETCHILD_AUDIO_MODE = 202, CACHE_USER_CONSTANTS = 1000 };
    if (clip->GetVersion() < 5) // a 2.5-era clip is asked nothing
        return nullptr;
    if (clip->SetCacheHints(CACHE_USER_CONSTANTS, 0) != 0)
        return "the clip answers CACHE_USER_CONSTANTS: the host reports it as violating the "
               "semantic contracts of SetCacheHints";
    int audio_mode = clip->SetCacheHints(CACHE_GETCHILD_AUDIO_MODE, 0);
    // 0 means the clip gives no mode. Otherwise 50 to 53 pass, and 49 or 54 is refused.
    if (audio_mode != 0 && (audio_mode < 50 || audio_mode > 53))
        return "the clip answers CACHE_GETCHILD_AUDIO_MODE with a mode the host's cache refuses";
    return nullptr;
}

// Finds the function, turns the command line into its argument array, calls it, prints the clip's
// properties, then serves frames and audio. Mistakes in the command line return a usage status
// before any code of the function has run.
int serve(host_environment_t *env, const host_options_t &opts)
{
    const avs_function_t *fn = nullptr;
    // Does not stop at the first match, so of several functions with the same name the last one
    // added is used.
    for (const avs_function_t &f : env->functions)
        if (!strcasecmp(f.name.c_str(), opts.function.c_str())) // script names ignore case
            fn = &f;
    if (!fn) {
        fprintf(stderr, "velmohost: the plugin adds no function %s\n", opts.function.c_str());
        return HOST_EXIT_USAGE;
    }
    std::vector<avs_param_t> params;
    // At least one parameter is needed, because MEDIA always goes to the first.
    if (!parse_params(fn->params, &params) || params.empty())
        host_fatal("AddFunction: %s has the parameter string \"%s\"", fn->name.c_str(),
                   fn->params.c_str());

    // The values begin void, and void stands for "not given" in the tests below.
    std::vector<AVSValue> values(params.size());
    std::string error;
    std::vector<std::pair<std::string, std::string>> given = opts.args;
    // Placed in front so that entry 0 is MEDIA, which goes to parameter 0 even when that has no
    // name.
    given.insert(given.begin(), {params[0].name, opts.media});
    for (size_t g = 0; g < given.size(); g++) {
        // params.size() means not found. The search loop is skipped for entry 0, whose place is
        // fixed.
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
    // An unnamed parameter cannot be named on the command line, so beyond the first it can never
    // be filled and the call is refused.
    for (size_t i = 0; i < params.size(); i++)
        if (params[i].name.empty() && !values[i].Defined()) {
            fprintf(stderr, "velmohost: %s needs its argument %zu\n", fn->name.c_str(), i + 1);
            return HOST_EXIT_USAGE;
        }

    // The block below ends the life of `args` and `result` before frames are served, leaving
    // `clip` as this function's own reference.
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
    // Copied once, so frames and audio are checked against the format printed here even if the
    // clip later changes its own record.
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
    // Asked after the properties are printed, so they are in the output even when the answer ends
    // the run.
    if (const char *problem = cache_hint_problem(clip))
        host_fatal("%s", problem);

    // The stages depend on each other: audio follows if the frames went well, and parity if both
    // did.
    int status = serve_frames(env, clip, vi, opts);
    if (status == HOST_EXIT_OK)
        status = serve_audio(env, clip, vi, opts);
    if (status == HOST_EXIT_OK && opts.props_frame >= 0)
        print_property("parity", clip->GetParity(opts.props_frame) ? 1 : 0);
    // The extra reference keeps the clip's count above zero when `clip` goes out of scope, so its
    // destructor does not run.
    if (opts.unload_with_clip)
        new PClip(clip); // never released: its code may be unloaded with the plugin
    return status;
}

} // namespace

// Loads the entry point, lets the plugin register its functions with an environment, then lists
// them or has serve call one. The order at the end matters: the environment is gone before the
// library is closed, and the frames are counted last.
int run_avisynth_host(void *library, const host_options_t &opts)
{
    // Set before the plugin's first call, so that all frames of a run are made alike.
    fill_new_frames = !opts.trust_frames;
    set_plane_recycling(opts.trust_frames);
    AvisynthPluginInit3Func init =
        reinterpret_cast<AvisynthPluginInit3Func>(dlsym(library, "AvisynthPluginInit3"));
    if (!init) {
        fprintf(stderr, "velmohost: %s exports no AvisynthPluginInit3\n", opts.plugin_path.c_str());
        return HOST_EXIT_HOST_ERROR;
    }
    // Must come before serve creates its first value or clip, as their operations go through this
    // table.
    AVS_linkage = &host_linkage.table;
    int status;
    {
        host_environment_t env;
        const char *description = nullptr;
        std::string error;
        if (opts.reinit) {
            // Functions added by the first call go to this environment and vanish with it at the
            // end of the block, so those of the second call are the ones served.
            host_environment_t first_env;
            if (!guarded([&] { init(&first_env, &earlier_linkage.table); }, &error)) {
                fprintf(stderr, "velmohost: AvisynthPluginInit3: %s\n", error.c_str());
                return HOST_EXIT_PLUGIN_ERROR;
            }
        }
        if (!guarded([&] { description = init(&env, &host_linkage.table); }, &error)) {
            fprintf(stderr, "velmohost: AvisynthPluginInit3: %s\n", error.c_str());
            return HOST_EXIT_PLUGIN_ERROR;
        }
        // Waits until the second call has returned, because until then the plugin may rightly use
        // the first table.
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
    if (opts.unload_with_clip) {
        // The host unloads its plugins with the environment; whatever of the plugin still runs
        // must keep its library loaded, or the process goes on in unloaded code.
        dlclose(library);
        // RTLD_NOLOAD loads nothing: it returns a handle if the library is still in the process
        // and null if dlclose really removed it. The handle is not closed, so a library found here
        // stays loaded.
        void *loaded = dlopen(opts.plugin_path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        print_property("plugin_loaded", loaded ? 1 : 0);
        // Flushed before the wait, since a crash during it would lose buffered output.
        fflush(stdout);
        usleep(200000); // time for a thread left in unloaded code to show
    }
    // Read after the environment, the arguments and the host's own window of frames are gone, so
    // what remains is held elsewhere. An earlier error keeps its status.
    if (live_frames.load()) {
        fprintf(stderr, "velmohost: %ld frames were never released\n", live_frames.load());
        if (status == HOST_EXIT_OK)
            status = HOST_EXIT_HOST_ERROR;
    }
    return status;
}
