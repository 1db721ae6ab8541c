// The VapourSynth side of velmohost: a core with maps, formats, frames and filters behind an
// API-3.6 function table laid out as VapourSynth R65's, the loading rules of R65 and the run
// that creates one filter and requests its frames. Where R65 ends the process on a misuse,
// this host does too (exit status 3). Requests come from one thread; the format and frame
// calls are safe from any thread, as the host's are, since a decoder's threads may make or
// release frames drawn into directly.
#include "hosts/vapoursynth/vapoursynth_api.h"
#include "tools/velmohost/host_common.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

// One property: `type` says which of the three vectors holds its values. A key created with
// paTouch has a type but no elements, so its count is 0.
struct vs_prop_t {
    char type = ptUnset;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string> data;
    int count() const
    {
        return static_cast<int>(type == ptInt ? ints.size()
                                : type == ptFloat ? floats.size()
                                                  : data.size());
    }
};

} // namespace

// Serves as argument map, result map and frame properties alike. The map does not own the nodes in
// `clips`; serve passes them on to be destroyed by run_vapoursynth_host.
struct VSMap {
    std::map<std::string, vs_prop_t> props; // sorted by key, as printed
    bool has_error = false;
    std::string error;                      // the latest, as getError gives it
    std::vector<VSNode *> clips; // filters createFilter made for this map
};

// Formats are compared by address throughout, so a layout has one entry here and the core must
// outlive each frame and node that points into it. `live_frames` rises with each new or copied
// frame and falls when one is deleted.
struct VSCore {
    std::deque<VSFormat> formats; // stable addresses
    int next_custom_id = 1;
    long live_frames = 0;
};

// Plane buffers are shared between a frame and its copies (copyFrame) and copied on the first
// write, as in the host.
struct VSFrameRef {
    const VSFormat *format = nullptr;
    int width = 0;
    int height = 0;
    std::shared_ptr<uint8_t> planes[3];
    // Stride times rows of each plane, needed to copy the plane and to give its buffer back with
    // the size it was acquired with.
    size_t plane_sizes[3] = {};
    int strides[3] = {};
    // Starts at 1 for whoever made the frame; cloneFrameRef adds one and freeFrame takes one away.
    int refs = 1;
    int delivered_as = -1; // the request it answered, once handed to the host
    VSMap props;
    VSCore *core = nullptr;
};

// A filter as createFilter built it. `instance` is passed to the plugin by address in init and in
// each frame request, so the plugin may replace the pointer; the free callback gets its latest
// value.
struct VSNode {
    std::string name;
    VSFilterGetFrame get_frame = nullptr;
    VSFilterFree free = nullptr;
    int mode = 0;
    int flags = 0;
    void *instance = nullptr;
    std::vector<VSVideoInfo> vi;
    VSCore *core = nullptr;
};

// Lives on request_frame's stack for a single call of the filter, so a plugin must not keep the
// pointer after its callback has returned.
struct VSFrameContext {
    int n = 0;
    std::vector<std::string> errors; // every setFilterError of the request, in order
};

namespace {

// The argument string is kept as text and parsed a second time when serve calls the function.
struct vs_function_t {
    std::string name;
    std::string args;
    VSPublicFunction func;
    void *data;
};

} // namespace

// What the plugin told the host from its entry point. `configured` has to be set before functions
// can be registered, and `loaded` together with `read_only` closes the list once the entry point
// has returned.
struct VSPlugin {
    bool configured = false;
    bool loaded = false; // the entry point has returned
    std::string identifier;
    std::string ns;
    std::string name;
    int api_version = 0;
    int read_only = 0;
    std::vector<vs_function_t> functions;
};

namespace {

VSAPI host_vsapi; // filled by build_host_vsapi before the plugin is called

// Guards the core's format list and live-frame count and every frame's reference count.
std::recursive_mutex core_lock;


// ---- Formats --------------------------------------------------------------------------

struct vs_preset_t {
    // `ssw` and `ssh` are shift counts, not divisors: 1 halves the chroma plane in that direction
    // and 2 quarters it. `bits` counts one sample, so RGB24 is listed with 8.
    int id;
    int family;
    int bits;
    int ssw;
    int ssh;
    const char *name;
};

// Integer formats only: both lookups in this table rely on that, one by skipping it for float
// samples and the other by registering its hits as stInteger.
const vs_preset_t presets[] = {
    {pfGray8, cmGray, 8, 0, 0, "Gray8"},           {pfGray16, cmGray, 16, 0, 0, "Gray16"},
    {pfYUV420P8, cmYUV, 8, 1, 1, "YUV420P8"},      {pfYUV422P8, cmYUV, 8, 1, 0, "YUV422P8"},
    {pfYUV444P8, cmYUV, 8, 0, 0, "YUV444P8"},      {pfYUV410P8, cmYUV, 8, 2, 2, "YUV410P8"},
    {pfYUV411P8, cmYUV, 8, 2, 0, "YUV411P8"},      {pfYUV440P8, cmYUV, 8, 0, 1, "YUV440P8"},
    {pfYUV420P9, cmYUV, 9, 1, 1, "YUV420P9"},      {pfYUV422P9, cmYUV, 9, 1, 0, "YUV422P9"},
    {pfYUV444P9, cmYUV, 9, 0, 0, "YUV444P9"},      {pfYUV420P10, cmYUV, 10, 1, 1, "YUV420P10"},
    {pfYUV422P10, cmYUV, 10, 1, 0, "YUV422P10"},   {pfYUV444P10, cmYUV, 10, 0, 0, "YUV444P10"},
    {pfYUV420P12, cmYUV, 12, 1, 1, "YUV420P12"},   {pfYUV422P12, cmYUV, 12, 1, 0, "YUV422P12"},
    {pfYUV444P12, cmYUV, 12, 0, 0, "YUV444P12"},   {pfYUV420P14, cmYUV, 14, 1, 1, "YUV420P14"},
    {pfYUV422P14, cmYUV, 14, 1, 0, "YUV422P14"},   {pfYUV444P14, cmYUV, 14, 0, 0, "YUV444P14"},
    {pfYUV420P16, cmYUV, 16, 1, 1, "YUV420P16"},   {pfYUV422P16, cmYUV, 16, 1, 0, "YUV422P16"},
    {pfYUV444P16, cmYUV, 16, 0, 0, "YUV444P16"},   {pfRGB24, cmRGB, 8, 0, 0, "RGB24"},
    {pfRGB27, cmRGB, 9, 0, 0, "RGB27"},            {pfRGB30, cmRGB, 10, 0, 0, "RGB30"},
    {pfRGB48, cmRGB, 16, 0, 0, "RGB48"},
};

// Gives null for a pair without a customary name, such as 3 and 0; callers must handle that before
// they use the text.
const char *subsampling_name(int ssw, int ssh)
{
    static const struct {
        int ssw, ssh;
        const char *name;
    } names[] = {{1, 1, "420"}, {1, 0, "422"}, {0, 0, "444"},
                 {2, 2, "410"}, {2, 0, "411"}, {0, 1, "440"}};
    for (auto &n : names)
        if (n.ssw == ssw && n.ssh == ssh)
            return n.name;
    return nullptr;
}

// Checks the layout, returns the existing entry if the core has one and adds a new entry
// otherwise. An impossible layout yields null instead of ending the process, so the plugin has to
// test the result.
const VSFormat *vs_host_register_format(int colorFamily, int sampleType, int bitsPerSample,
                                        int subSamplingW, int subSamplingH, VSCore *core)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    if (colorFamily != cmGray && colorFamily != cmRGB && colorFamily != cmYUV)
        return nullptr;
    // Integer samples may have 8 to 32 bits, float samples exactly 16 or 32; a sample type that is
    // neither is refused by the same test.
    if (sampleType == stInteger ? bitsPerSample < 8 || bitsPerSample > 32
                                : sampleType != stFloat || (bitsPerSample != 16 && bitsPerSample != 32))
        return nullptr;
    // Gray has no chroma and RGB planes are all full size, so a nonzero shift is accepted for YUV
    // alone.
    if (subSamplingW < 0 || subSamplingW > 4 || subSamplingH < 0 || subSamplingH > 4 ||
        (colorFamily != cmYUV && (subSamplingW || subSamplingH)))
        return nullptr;
    // Returning the entry already there keeps one address per layout, which request_frame depends
    // on when it compares a frame's format with the clip's.
    for (const VSFormat &f : core->formats)
        if (f.colorFamily == colorFamily && f.sampleType == sampleType &&
            f.bitsPerSample == bitsPerSample && f.subSamplingW == subSamplingW &&
            f.subSamplingH == subSamplingH)
            return &f;
    VSFormat f = {};
    f.colorFamily = colorFamily;
    f.sampleType = sampleType;
    f.bitsPerSample = bitsPerSample;
    // 10-bit integers and half floats both take 2 bytes, 17 to 32 bits take 4.
    f.bytesPerSample = bitsPerSample <= 8 ? 1 : bitsPerSample <= 16 ? 2 : 4;
    f.subSamplingW = subSamplingW;
    f.subSamplingH = subSamplingH;
    f.numPlanes = colorFamily == cmGray ? 1 : 3;
    // Zero marks "no preset matched" for the test below the loop.
    f.id = 0;
    if (sampleType == stInteger)
        for (const vs_preset_t &p : presets)
            if (p.family == colorFamily && p.bits == bitsPerSample && p.ssw == subSamplingW &&
                p.ssh == subSamplingH) {
                f.id = p.id;
                snprintf(f.name, sizeof f.name, "%s", p.name);
            }
    if (!f.id) {
        // The counter is shared by all families: the first custom format gets its family's value
        // plus 1001, the next one its own family's plus 1002.
        f.id = colorFamily + 1000 + core->next_custom_id++;
        const char *ss = subsampling_name(subSamplingW, subSamplingH);
        // Half-float 4:2:0 becomes "YUV420PH16", 32-bit float gray "GrayS32", and 8-bit YUV with
        // shifts 3 and 0 "YUVssw3ssh0P8".
        const char *kind = sampleType == stFloat ? (bitsPerSample == 16 ? "H" : "S") : "";
        if (colorFamily == cmGray)
            snprintf(f.name, sizeof f.name, "Gray%s%d", kind, bitsPerSample);
        else if (colorFamily == cmRGB)
            snprintf(f.name, sizeof f.name, "RGB%s%d", kind, bitsPerSample * 3);
        else if (ss)
            snprintf(f.name, sizeof f.name, "YUV%sP%s%d", ss, kind, bitsPerSample);
        else
            snprintf(f.name, sizeof f.name, "YUVssw%dssh%dP%s%d", subSamplingW, subSamplingH,
                     kind, bitsPerSample);
    }
    // The caller gets the address of the stored copy, not of the local one, which ends with this
    // call.
    core->formats.push_back(f);
    return &core->formats.back();
}

const VSFormat *vs_host_get_format_preset(int id, VSCore *core)
{
    // Held while vs_host_register_format takes the same lock again, one reason why the mutex has
    // to be recursive.
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    for (const vs_preset_t &p : presets)
        if (p.id == id)
            return vs_host_register_format(p.family, stInteger, p.bits, p.ssw, p.ssh, core);
    return nullptr;
}

// Compares addresses without reading through `format`, so a pointer from elsewhere can be tested
// too. A copy of a known format, equal in every field, does not count as known.
bool format_is_known(const VSCore *core, const VSFormat *format)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    for (const VSFormat &f : core->formats)
        if (&f == format)
            return true;
    return false;
}

// ffmpeg's name for the same layout, or "" when it has none.
std::string vs_pix_fmt(const VSFormat *f)
{
    if (!f || f->sampleType != stInteger || f->bitsPerSample > 16)
        return "";
    // 8-bit names carry no depth: YUV420P8 gives "yuv420p", YUV420P10 "yuv420p10le", Gray16
    // "gray16le" and RGB30 "gbrp10le".
    std::string depth = f->bitsPerSample == 8 ? "" : std::to_string(f->bitsPerSample) + "le";
    if (f->colorFamily == cmGray)
        return "gray" + depth;
    if (f->colorFamily == cmRGB)
        return "gbrp" + depth;
    const char *ss = subsampling_name(f->subSamplingW, f->subSamplingH);
    return ss ? std::string("yuv") + ss + "p" + depth : "";
}

// ---- Maps -----------------------------------------------------------------------------

bool valid_key(const char *key)
{
    // An empty key fails here, as its first character is the terminator. The casts matter because
    // isalpha and isalnum are undefined for negative char values.
    if (!key || !(isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_'))
        return false;
    for (const char *p = key; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_')
            return false;
    return true;
}

// Common lookup of the typed getters. With an `error` pointer the outcome is stored there, 0 on
// success, and a failure returns null; without one a failure ends the process. A key holding two
// ints, read at index 2, gives peIndex.
const vs_prop_t *find_prop(const VSMap *map, const char *key, char type, int index, int *error,
                           const char *call)
{
    if (!map || !key)
        host_fatal("%s: null map or key", call);
    int err = 0;
    auto it = map->props.find(key);
    if (it == map->props.end())
        err = peUnset;
    else if (it->second.type != type)
        err = peType;
    else if (index < 0 || index >= it->second.count())
        err = peIndex;
    if (err && !error)
        host_fatal("%s: key \"%s\" index %d: %s", call, key, index,
                   err == peUnset ? "not set" : err == peType ? "wrong type" : "out of range");
    if (error)
        *error = err;
    return err ? nullptr : &it->second;
}

// A missing key gives -1, while a key that was only touched gives 0, so callers can tell the two
// apart.
int vs_host_prop_num_elements(const VSMap *map, const char *key)
{
    auto it = map->props.find(key);
    return it == map->props.end() ? -1 : it->second.count();
}

// A failed read returns 0, which is also a valid value; only `error` separates the two cases.
int64_t vs_host_prop_get_int(const VSMap *map, const char *key, int index, int *error)
{
    const vs_prop_t *p = find_prop(map, key, ptInt, index, error, "propGetInt");
    return p ? p->ints[index] : 0;
}

double vs_host_prop_get_float(const VSMap *map, const char *key, int index, int *error)
{
    const vs_prop_t *p = find_prop(map, key, ptFloat, index, error, "propGetFloat");
    return p ? p->floats[index] : 0.0;
}

// The pointer leads into the map's own string, so it holds until that key is changed or the map is
// cleared or destroyed. Data may contain zero bytes; the true length comes from propGetDataSize.
const char *vs_host_prop_get_data(const VSMap *map, const char *key, int index, int *error)
{
    const vs_prop_t *p = find_prop(map, key, ptData, index, error, "propGetData");
    return p ? p->data[index].c_str() : nullptr;
}

int vs_host_prop_get_data_size(const VSMap *map, const char *key, int index, int *error)
{
    const vs_prop_t *p = find_prop(map, key, ptData, index, error, "propGetDataSize");
    return p ? static_cast<int>(p->data[index].size()) : 0;
}

// The slot a setter writes into, or null for an invalid key or when appending to a key of
// another type.
vs_prop_t *prop_for_set(VSMap *map, const char *key, char type, int append, const char *call)
{
    if (!map)
        host_fatal("%s: null map", call);
    if (!valid_key(key))
        return nullptr; // refused, nothing stored
    if (append != paReplace && append != paAppend && append != paTouch)
        host_fatal("%s: invalid append mode %d", call, append);
    // Touching or appending to a key of another type is refused, whereas paReplace may change the
    // type.
    auto it = map->props.find(key);
    if (it != map->props.end() && it->second.type != type && append != paReplace)
        return nullptr;
    // operator[] creates a missing key, so this comes after the refusals; earlier, a refused call
    // would leave an empty key behind.
    vs_prop_t &p = map->props[key];
    // A key just created is of type ptUnset and so is reset and typed here as well. Appending 5
    // and then 7 to a new key gives 5,7; replacing with 9 afterwards leaves 9 alone.
    if (append == paReplace || p.type != type) {
        p = vs_prop_t();
        p.type = type;
    }
    return &p;
}

// Returns 1 when the key or type was refused and 0 otherwise. paTouch makes sure the key exists
// with this type but adds no value.
int vs_host_prop_set_int(VSMap *map, const char *key, int64_t i, int append)
{
    vs_prop_t *p = prop_for_set(map, key, ptInt, append, "propSetInt");
    if (!p)
        return 1;
    if (append != paTouch)
        p->ints.push_back(i);
    return 0;
}

int vs_host_prop_set_float(VSMap *map, const char *key, double d, int append)
{
    vs_prop_t *p = prop_for_set(map, key, ptFloat, append, "propSetFloat");
    if (!p)
        return 1;
    if (append != paTouch)
        p->floats.push_back(d);
    return 0;
}

int vs_host_prop_set_data(VSMap *map, const char *key, const char *data, int size, int append)
{
    vs_prop_t *p = prop_for_set(map, key, ptData, append, "propSetData");
    if (!p)
        return 1;
    if (append != paTouch) {
        // Also catches a null pointer with a negative size, so the strlen below does not see null.
        // Null with size 0 is stored as an empty value.
        if (!data && size)
            host_fatal("propSetData: null data for key \"%s\"", key);
        // A negative size means that the data ends at its first zero byte; otherwise exactly
        // `size` bytes are taken, zero bytes included.
        p->data.emplace_back(data ? data : "", size < 0 ? strlen(data) : static_cast<size_t>(size));
    }
    return 0;
}

// Leaves `clips` alone, so filters created before the error still reach serve and get destroyed.
void vs_host_set_error(VSMap *map, const char *errorMessage)
{
    if (!map)
        host_fatal("setError: null map");
    map->props.clear(); // an error replaces whatever the map held, as in the host
    map->has_error = true;
    map->error = errorMessage ? errorMessage : "Error: no error specified";
}

// Null means that no error was set. The text belongs to the map and may move with the next
// setError.
const char *vs_host_get_error(const VSMap *map)
{
    return map && map->has_error ? map->error.c_str() : nullptr;
}

// Only collects the message; request_frame decides after the callback whether it fits what the
// filter returned.
void vs_host_set_filter_error(const char *errorMessage, VSFrameContext *frameCtx)
{
    if (!frameCtx)
        host_fatal("setFilterError: null frame context");
    frameCtx->errors.push_back(errorMessage ? errorMessage : "Error: no error specified");
}

// ---- Frames ---------------------------------------------------------------------------

int plane_width(const VSFrameRef *f, int plane)
{
    // The shift rounds down: at ssw 1 a width of 1920 gives 960 and 1919 gives 959. Gray and RGB
    // have shifts of 0, so no separate case is needed.
    return plane ? f->width >> f->format->subSamplingW : f->width;
}

int plane_height(const VSFrameRef *f, int plane)
{
    return plane ? f->height >> f->format->subSamplingH : f->height;
}

// Guards the plane index for the accessors that use it. A gray frame has plane 0 alone, although
// the arrays hold three slots.
void check_plane(const VSFrameRef *f, int plane, const char *call)
{
    if (!f)
        host_fatal("%s: null frame", call);
    if (plane < 0 || plane >= f->format->numPlanes)
        host_fatal("%s: plane %d of a %s frame", call, plane, f->format->name);
}

// Rows and planes are aligned for the widest SIMD loads a decoder drawing into them may use.
const int frame_alignment = 64;

// The deleter remembers the size, since release_plane wants the same size and alignment as
// acquire_plane was given. It runs when the last frame sharing the buffer lets go of it.
std::shared_ptr<uint8_t> alloc_plane(size_t size)
{
    uint8_t *data = acquire_plane(size, frame_alignment);
    if (!data)
        host_fatal("newVideoFrame: out of memory");
    return std::shared_ptr<uint8_t>(data, [size](uint8_t *plane) { release_plane(plane, size, frame_alignment); });
}

// New frames are filled with 0xA5 so that bytes a plugin forgets to write show in the hashes
// (not with --trust-frames, as a host leaves them).
bool fill_new_frames = true;

// Returns a frame with one reference, which the caller owns. Bad arguments and lack of memory end
// the process, so the result is never null.
VSFrameRef *vs_host_new_video_frame(const VSFormat *format, int width, int height,
                                    const VSFrameRef *propSrc, VSCore *core)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    if (!core || !format || !format_is_known(core, format))
        host_fatal("newVideoFrame: unknown format");
    if (width <= 0 || height <= 0)
        host_fatal("newVideoFrame: invalid dimensions %dx%d", width, height);
    VSFrameRef *f = new VSFrameRef;
    f->format = format;
    f->width = width;
    f->height = height;
    f->core = core;
    for (int p = 0; p < format->numPlanes; p++) {
        // Computed in 64 bits so that a large width cannot overflow before the range check. A row
        // of 100 bytes gives (100 + 63) / 64 * 64 = 128; one of 3840 is already a multiple and
        // stays.
        int64_t row = static_cast<int64_t>(plane_width(f, p)) * format->bytesPerSample;
        int64_t stride = (row + frame_alignment - 1) / frame_alignment * frame_alignment;
        if (stride > INT32_MAX)
            host_fatal("newVideoFrame: %dx%d is too wide", width, height);
        f->strides[p] = static_cast<int>(stride);
        f->plane_sizes[p] = static_cast<size_t>(f->strides[p]) * plane_height(f, p);
        f->planes[p] = alloc_plane(f->plane_sizes[p]);
        if (fill_new_frames)
            memset(f->planes[p].get(), 0xA5, f->plane_sizes[p]);
    }
    // Only the properties are taken over from `propSrc`; its pixels, size and format play no part.
    if (propSrc)
        f->props.props = propSrc->props.props;
    core->live_frames++;
    return f;
}

// Makes a separate frame with its own reference count and properties that shares the pixel
// buffers. `delivered_as` is left at -1, so a copy of a delivered frame may be written to.
VSFrameRef *vs_host_copy_frame(const VSFrameRef *f, VSCore *core)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    if (!f || !core)
        host_fatal("copyFrame: null frame or core");
    VSFrameRef *copy = new VSFrameRef;
    copy->format = f->format;
    copy->width = f->width;
    copy->height = f->height;
    copy->core = core;
    // Slots a format does not use are null and zero, so copying all three is harmless for gray.
    for (int p = 0; p < 3; p++) {
        copy->planes[p] = f->planes[p];
        copy->plane_sizes[p] = f->plane_sizes[p];
        copy->strides[p] = f->strides[p];
    }
    copy->props.props = f->props.props;
    core->live_frames++;
    return copy;
}

// Returns the same frame, not a new one: the live-frame count stays as it is, and each reference
// needs a freeFrame of its own.
const VSFrameRef *vs_host_clone_frame_ref(const VSFrameRef *f)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    if (!f)
        host_fatal("cloneFrameRef: null frame");
    const_cast<VSFrameRef *>(f)->refs++;
    return f;
}

void vs_host_free_frame(const VSFrameRef *f)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    // Null is accepted and ignored, unlike in the other frame calls.
    if (!f)
        return;
    VSFrameRef *frame = const_cast<VSFrameRef *>(f);
    if (frame->refs <= 0)
        host_fatal("freeFrame: frame released once too often");
    if (--frame->refs)
        return;
    // Must come before the delete, which takes the core pointer with it. Deleting the frame drops
    // its share of the planes; buffers still used by a copy stay.
    frame->core->live_frames--;
    delete frame;
}

// A frame handed to the host is seen by whoever holds it: writing to it (pixels or properties)
// changes a delivered frame. The host does not check this; its stand-in does.
void check_not_delivered(const VSFrameRef *f, const char *call)
{
    // Request 0 counts as delivered too, hence the test against 0 and the start value of -1.
    if (f->delivered_as >= 0)
        host_fatal("%s on the frame delivered for request %d: write only to frames not yet "
                   "returned (copyFrame first)",
                   call, f->delivered_as);
}

int vs_host_get_stride(const VSFrameRef *f, int plane)
{
    check_plane(f, plane, "getStride");
    return f->strides[plane];
}

const uint8_t *vs_host_get_read_ptr(const VSFrameRef *f, int plane)
{
    // Without the lock, a getWritePtr on another thread could replace the plane's shared pointer
    // while it is read here.
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    check_plane(f, plane, "getReadPtr");
    return f->planes[plane].get();
}

// A plane shared with another frame is copied first.
uint8_t *vs_host_get_write_ptr(VSFrameRef *f, int plane)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    check_plane(f, plane, "getWritePtr");
    check_not_delivered(f, "getWritePtr");
    // After the swap the other frame may be the sole owner of the old buffer, and its next write
    // then copies nothing. A read pointer taken from this frame earlier still leads to the old
    // buffer, so plugins should fetch pointers again after this call.
    if (f->planes[plane].use_count() > 1) {
        std::shared_ptr<uint8_t> own = alloc_plane(f->plane_sizes[plane]);
        // The whole plane is copied because the plugin may write just part of it and expects the
        // rest to hold the old picture.
        memcpy(own.get(), f->planes[plane].get(), f->plane_sizes[plane]);
        f->planes[plane] = own;
    }
    return f->planes[plane].get();
}

const VSFormat *vs_host_get_frame_format(const VSFrameRef *f)
{
    if (!f)
        host_fatal("getFrameFormat: null frame");
    return f->format;
}

int vs_host_get_frame_width(const VSFrameRef *f, int plane)
{
    check_plane(f, plane, "getFrameWidth");
    return plane_width(f, plane);
}

int vs_host_get_frame_height(const VSFrameRef *f, int plane)
{
    check_plane(f, plane, "getFrameHeight");
    return plane_height(f, plane);
}

// Allowed on delivered frames as well, since reading changes nothing; the writable variant below
// checks for that.
const VSMap *vs_host_get_frame_props_ro(const VSFrameRef *f)
{
    if (!f)
        host_fatal("getFramePropsRO: null frame");
    return &f->props;
}

VSMap *vs_host_get_frame_props_rw(VSFrameRef *f)
{
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    if (!f)
        host_fatal("getFramePropsRW: null frame");
    check_not_delivered(f, "getFramePropsRW");
    return &f->props;
}

// ---- Filters --------------------------------------------------------------------------

// The last reference to the node is gone: the host calls the filter's free callback.
void destroy_node(VSNode *node)
{
    // A filter may come without a free callback. The callback runs before the delete because its
    // instance and core are read from the node.
    if (node->free)
        node->free(node->instance, node->core, &host_vsapi);
    delete node;
}

// The host checks the rate, the size rule and the format's origin here, and ends the process
// on a violation; a missing or null format is refused by createFilter afterwards.
void vs_host_set_video_info(const VSVideoInfo *vi, int numOutputs, VSNode *node)
{
    if (!vi || !node || numOutputs < 1)
        host_fatal("setVideoInfo: null info or node, or %d outputs", numOutputs);
    // 0x0 declares a clip of variable size; a single zero, as in 1920x0, is neither that nor a
    // real size.
    if ((vi->width == 0) != (vi->height == 0))
        host_fatal("setVideoInfo: filter %s: variable dimension clips must have both width and "
                   "height zero (%dx%d)",
                   node->name.c_str(), vi->width, vi->height);
    if (vi->format && !format_is_known(node->core, vi->format))
        host_fatal("setVideoInfo: filter %s: a format this core did not make", node->name.c_str());
    // 30000/1001 passes, 50/2 ends the process because its gcd is 2. A denominator of 0 skips the
    // test, so 0/0 gets through, and 0/1 passes here but is refused by video_info_problem.
    if (vi->fpsDen != 0 && std::gcd(vi->fpsNum, vi->fpsDen) != 1)
        host_fatal("setVideoInfo: filter %s: the frame rate %lld/%lld is not a reduced fraction",
                   node->name.c_str(), static_cast<long long>(vi->fpsNum),
                   static_cast<long long>(vi->fpsDen));
    // The array is copied, so the plugin may let go of its own once the call returns.
    node->vi.assign(vi, vi + numOutputs);
}

// Why the filter's video information is refused, or "" when it is accepted.
std::string video_info_problem(const VSNode *node)
{
    // `vi` is empty when the filter's init did not call setVideoInfo, so this test has to come
    // before anything reads its first element.
    if (node->vi.empty() || !node->vi[0].format || node->vi[0].format->colorFamily == cmCompat)
        return "Filter " + node->name + " didn't set videoinfo";
    const VSVideoInfo &vi = node->vi[0];
    char text[160];
    // The first test that fails chooses the message. A rate of 0/0 is accepted as variable, while
    // a zero on one side only, such as 0/1, is refused.
    if (vi.numFrames <= 0)
        snprintf(text, sizeof text, "Filter %s returned zero or negative frame count",
                 node->name.c_str());
    else if (vi.width < 0 || vi.height < 0)
        snprintf(text, sizeof text, "velmohost: filter %s set the size %dx%d", node->name.c_str(),
                 vi.width, vi.height);
    else if (vi.fpsNum < 0 || vi.fpsDen < 0 || (vi.fpsNum == 0) != (vi.fpsDen == 0))
        snprintf(text, sizeof text, "velmohost: filter %s set the frame rate %lld/%lld",
                 node->name.c_str(), static_cast<long long>(vi.fpsNum),
                 static_cast<long long>(vi.fpsDen));
    else
        return "";
    return text;
}

// On any failure the error goes to `out` and the instance stays the caller's: the free
// callback is never called for it.
void vs_host_create_filter(const VSMap *in, VSMap *out, const char *name, VSFilterInit init,
                           VSFilterGetFrame getFrame, VSFilterFree free, int filterMode,
                           int flags, void *instanceData, VSCore *core)
{
    if (!in || !out || !name || !init || !getFrame || !core)
        host_fatal("createFilter: null argument");
    if (filterMode != fmParallel && filterMode != fmParallelRequests &&
        filterMode != fmUnordered && filterMode != fmSerial)
        host_fatal("createFilter: invalid filter mode %d", filterMode);
    // Refuses unknown bits, and nfIsCache unless nfNoCache is set with it. This happens before the
    // node exists, so there is nothing to clean up.
    if ((flags & ~(nfNoCache | nfIsCache | nfMakeLinear)) ||
        ((flags & nfIsCache) && !(flags & nfNoCache))) {
        vs_host_set_error(out, ("Filter " + std::string(name) + " specified invalid flags").c_str());
        return;
    }
    VSNode *node = new VSNode;
    node->name = name;
    node->get_frame = getFrame;
    node->free = free;
    node->mode = filterMode;
    node->flags = flags;
    node->instance = instanceData;
    node->core = core;
    // The plugin calls setVideoInfo from inside init, which is why the node must be filled in
    // beforehand. Passing the instance by address lets init swap it.
    init(const_cast<VSMap *>(in), out, &node->instance, node, core, &host_vsapi);
    // An error already in `out` is kept and the video information is not looked at, so the
    // plugin's own message is not replaced.
    std::string problem = out->has_error ? "" : video_info_problem(node);
    if (!problem.empty())
        vs_host_set_error(out, problem.c_str());
    // Any error in `out` counts here, including one set before this call. Plain delete instead of
    // destroy_node leaves out the free callback.
    if (out->has_error) {
        delete node;
        return;
    }
    // Only nodes that passed video_info_problem get here, so later code may read vi[0] and its
    // format without checking.
    out->clips.push_back(node);
}

// The host's message log goes to standard error, as the hosts' default handlers print it.
void vs_host_log_message(int msgType, const char *msg)
{
    static const char *const names[] = {"debug", "warning", "critical", "fatal"};
    // The range test keeps an unknown message type from indexing past the four names.
    const char *name = msgType >= 0 && msgType <= 3 ? names[msgType] : "message";
    fprintf(stderr, "velmohost: %s: %s\n", name, msg ? msg : "");
}

// Every slot this host does not offer ends the process when called, naming the slot.
template <int Slot> [[noreturn]] void missing_slot()
{
    host_fatal("the plugin called VSAPI slot %d, which velmohost does not offer", Slot);
}

// Writes one trap per pointer-sized slot, each a separate instantiation that knows its own number,
// counted from 0. The table is treated as a plain array of function pointers; the assertion stops
// the build if the sizes differ.
template <int... Slots> void fill_missing_slots(VSAPI *api, std::integer_sequence<int, Slots...>)
{
    void (*traps[])() = {missing_slot<Slots>...};
    static_assert(sizeof traps == sizeof(VSAPI), "one trap per slot");
    memcpy(static_cast<void *>(api), traps, sizeof traps);
}

// The traps go in first and the offered calls overwrite their slots; in the other order the traps
// would wipe them out. A call added to this host needs a line here, or its slot stays a trap.
void build_host_vsapi()
{
    VSAPI &a = host_vsapi;
    fill_missing_slots(&a, std::make_integer_sequence<int, sizeof(VSAPI) / sizeof(void *)>());
    a.cloneFrameRef = vs_host_clone_frame_ref;
    a.freeFrame = vs_host_free_frame;
    a.newVideoFrame = vs_host_new_video_frame;
    a.copyFrame = vs_host_copy_frame;
    a.createFilter = vs_host_create_filter;
    a.setError = vs_host_set_error;
    a.getError = vs_host_get_error;
    a.setFilterError = vs_host_set_filter_error;
    a.getFormatPreset = vs_host_get_format_preset;
    a.registerFormat = vs_host_register_format;
    a.getStride = vs_host_get_stride;
    a.getReadPtr = vs_host_get_read_ptr;
    a.getWritePtr = vs_host_get_write_ptr;
    a.setVideoInfo = vs_host_set_video_info;
    a.getFrameFormat = vs_host_get_frame_format;
    a.getFrameWidth = vs_host_get_frame_width;
    a.getFrameHeight = vs_host_get_frame_height;
    a.getFramePropsRO = vs_host_get_frame_props_ro;
    a.getFramePropsRW = vs_host_get_frame_props_rw;
    a.propNumElements = vs_host_prop_num_elements;
    a.propGetInt = vs_host_prop_get_int;
    a.propGetFloat = vs_host_prop_get_float;
    a.propGetData = vs_host_prop_get_data;
    a.propGetDataSize = vs_host_prop_get_data_size;
    a.propSetInt = vs_host_prop_set_int;
    a.propSetFloat = vs_host_prop_set_float;
    a.propSetData = vs_host_prop_set_data;
    a.logMessage = vs_host_log_message;
}

// ---- Plugin loading -------------------------------------------------------------------

// The API a config call asks for: major in the high 16 bits, minor in the low; a value below
// 0x10000 is the major alone.
void split_api_version(int version, int *major, int *minor)
{
    *major = version < 0x10000 ? version : version >> 16;
    *minor = version < 0x10000 ? 0 : version & 0xFFFF;
}

// Copies the strings and stores the version unjudged; run_vapoursynth_host checks it once the
// entry point has returned, so functions are registered even for a version that is refused later.
void vs_host_config_plugin(const char *identifier, const char *defaultNamespace, const char *name,
                           int apiVersion, int readonly, VSPlugin *plugin)
{
    if (!plugin || !identifier || !defaultNamespace || !name)
        host_fatal("configPlugin: null argument");
    if (plugin->configured)
        host_fatal("configPlugin: called twice");
    plugin->configured = true;
    plugin->identifier = identifier;
    plugin->ns = defaultNamespace;
    plugin->name = name;
    plugin->api_version = apiVersion;
    plugin->read_only = readonly;
}

// A letter, then letters, digits or '_'.
bool valid_name(const std::string &name)
{
    // Stricter than valid_key, which also lets a name begin with '_'.
    if (name.empty() || !isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// `type` keeps its "[]" suffix; set_argument strips it again to find the element type.
struct vs_arg_spec_t {
    std::string name;
    std::string type; // int, float, data, clip, frame, func (with [] for arrays)
    bool optional;
};

// "name:type[:opt][:empty];..." as API 3 defines it; false for anything else.
bool parse_arg_specs(const std::string &text, std::vector<vs_arg_spec_t> *specs)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(';', pos);
        std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // Skipping empty items makes a trailing ';' valid, so "source:data;" describes one
        // argument.
        if (item.empty())
            continue;
        std::vector<std::string> parts;
        size_t p = 0;
        // Splits the item at its colons: "planes:int[]:opt:empty" yields four parts. Two colons in
        // a row yield an empty part, which the checks below refuse.
        for (;;) {
            size_t colon = item.find(':', p);
            parts.push_back(item.substr(p, colon == std::string::npos ? std::string::npos : colon - p));
            if (colon == std::string::npos)
                break;
            p = colon + 1;
        }
        // A name and a type are the minimum; options start at the third part.
        if (parts.size() < 2 || !valid_name(parts[0]))
            return false;
        std::string base = parts[1];
        // The length test leaves a bare "[]" as it is, and it then fails as an unknown type.
        bool array = base.size() > 2 && base.compare(base.size() - 2, 2, "[]") == 0;
        if (array)
            base.resize(base.size() - 2);
        if (base != "int" && base != "float" && base != "data" && base != "clip" &&
            base != "frame" && base != "func")
            return false; // API-4 names (vnode, anode, ...) and "any" included
        vs_arg_spec_t spec = {parts[0], parts[1], false};
        bool empty = false;
        // The options may come in either order but each at most once, and "empty" is valid for
        // arrays only.
        for (size_t i = 2; i < parts.size(); i++) {
            if (parts[i] == "opt" && !spec.optional)
                spec.optional = true;
            else if (parts[i] == "empty" && array && !empty)
                empty = true;
            else
                return false;
        }
        // Names must be unique because serve finds an argument's type by name.
        for (const vs_arg_spec_t &s : *specs)
            if (s.name == spec.name)
                return false;
        specs->push_back(spec);
    }
    return true;
}

// A refused registration is only reported, as the host does; the plugin loads without it.
void vs_host_register_function(const char *name, const char *args, VSPublicFunction argsFunc,
                               void *functionData, VSPlugin *plugin)
{
    if (!plugin || !name || !args || !argsFunc)
        host_fatal("registerFunction: null argument");
    // Ends the process rather than just reporting, so the entry point must call configPlugin
    // first.
    if (!plugin->configured)
        host_fatal("registerFunction: %s registered before configPlugin", name);
    std::vector<vs_arg_spec_t> specs;
    const char *problem = nullptr;
    // `loaded` is still false while the entry point runs, so a read-only plugin can register its
    // functions there but not later.
    if (plugin->loaded && plugin->read_only)
        problem = "the plugin is read-only";
    else if (!valid_name(name))
        problem = "invalid function name";
    else if (!parse_arg_specs(args, &specs))
        problem = "invalid argument string";
    // Runs even when a problem was found already; the first one found is the one reported.
    for (const vs_function_t &f : plugin->functions)
        if (!problem && f.name == name)
            problem = "a function of that name is registered already";
    if (problem) {
        fprintf(stderr, "velmohost: API MISUSE! registerFunction %s \"%s\": %s\n", name, args,
                problem);
        return;
    }
    // Name and argument string are copied, but the function and its data are kept as bare pointers
    // that must stay valid until serve has made the call.
    plugin->functions.push_back({name, args, argsFunc, functionData});
}

// Puts one command-line value into the argument map, typed as registered.
bool set_argument(VSMap *in, const vs_arg_spec_t &spec, const std::string &value,
                  std::string *error)
{
    // An array argument is filled like a single value: serve refuses a repeated name, so it ends
    // up with one element.
    std::string type = spec.type;
    if (type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0)
        type.resize(type.size() - 2);
    // strtoll and strtod set errno on a range error but do not clear it on success, so an old
    // value would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    if (type == "int") {
        long long v = strtoll(value.c_str(), &end, 10);
        // Three cases fail: no text at all, characters left over as in "12x", and a number beyond
        // 64 bits. Base 10 means that "0x10" stops at the x and is refused.
        if (value.empty() || *end || errno) {
            *error = spec.name + " needs an integer, not \"" + value + "\"";
            return false;
        }
        vs_host_prop_set_int(in, spec.name.c_str(), v, paAppend);
    } else if (type == "float") {
        double v = strtod(value.c_str(), &end);
        if (value.empty() || *end || errno) {
            *error = spec.name + " needs a number, not \"" + value + "\"";
            return false;
        }
        vs_host_prop_set_float(in, spec.name.c_str(), v, paAppend);
    } else if (type == "data") {
        vs_host_prop_set_data(in, spec.name.c_str(), value.c_str(),
                              static_cast<int>(value.size()), paAppend);
    } else {
        *error = spec.name + " is of type " + spec.type + ", which velmohost cannot pass";
        return false;
    }
    return true;
}

// The views point into the frame's buffers and hold no reference, so they must not be used after
// the frame is released.
std::vector<plane_view_t> frame_planes(const VSFrameRef *f)
{
    // RGB planes go in ffmpeg's gbrp order: G, B, R.
    static const int yuv_order[3] = {0, 1, 2};
    static const int rgb_order[3] = {1, 2, 0};
    const int *order = f->format->colorFamily == cmRGB ? rgb_order : yuv_order;
    std::vector<plane_view_t> planes;
    for (int i = 0; i < f->format->numPlanes; i++) {
        int p = order[i];
        // The row length leaves out the padding: 100 one-byte samples in a stride of 128 count as
        // 100 bytes. Hashes and files therefore do not depend on the alignment.
        planes.push_back({f->planes[p].get(), f->strides[p], plane_width(f, p) * f->format->bytesPerSample,
                          plane_height(f, p)});
    }
    return planes;
}

std::string format_label(const VSFormat *f, int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height) + " " + (f ? f->name : "variable");
}

// One request at activation reason arInitial. The stand-in offers no requestFrameFilter
// (source filters have no input clips), so a filter must answer at once: a frame, or null
// after setFilterError. Anything else ends the process, as in the host.
const VSFrameRef *request_frame(VSNode *node, int n, std::vector<std::string> *errors)
{
    // serve passes the same vector for each request; without this, messages of an earlier one
    // could be printed again.
    errors->clear();
    // The host refuses a number outside the clip itself; the filter never sees it.
    if (n < 0 || n >= node->vi[0].numFrames) {
        errors->push_back("Invalid frame number " + std::to_string(n) + " requested, clip only has " +
                          std::to_string(node->vi[0].numFrames) + " frames");
        return nullptr;
    }
    VSFrameContext ctx;
    ctx.n = n;
    void *frame_data = nullptr;
    const VSFrameRef *f = node->get_frame(n, arInitial, &node->instance, &frame_data, &ctx,
                                          node->core, &host_vsapi);
    // A filter must do exactly one of two things, return a frame or set an error; both together
    // and neither end the process.
    if (f && !ctx.errors.empty())
        host_fatal("filter %s returned frame %d and set the error \"%s\"", node->name.c_str(), n,
                   ctx.errors[0].c_str());
    if (!f && ctx.errors.empty())
        host_fatal("filter %s: No frame returned at the end of processing (frame %d)",
                   node->name.c_str(), n);
    if (!f) {
        *errors = ctx.errors;
        return nullptr;
    }
    const VSVideoInfo &vi = node->vi[0];
    // Formats are compared by address, which works because both come from the same core. For a
    // clip of width 0 the size check is skipped, since each frame may have its own.
    if (f->format != vi.format || (vi.width && (f->width != vi.width || f->height != vi.height)))
        host_fatal("filter %s returned a %s frame for a %s clip (frame %d)", node->name.c_str(),
                   format_label(f->format, f->width, f->height).c_str(),
                   format_label(vi.format, vi.width, vi.height).c_str(), n);
    // From here on getWritePtr and getFramePropsRW refuse the frame. If a filter returns the same
    // frame for a second request, the later number replaces the earlier one.
    std::lock_guard<std::recursive_mutex> lock(core_lock);
    const_cast<VSFrameRef *>(f)->delivered_as = n;
    return f;
}

void print_frame_props(const VSFrameRef *f)
{
    // Elements of an array are joined with commas, and a key without elements prints an empty
    // value.
    for (const auto &kv : f->props.props) {
        const vs_prop_t &p = kv.second;
        std::string value;
        for (int i = 0; i < p.count(); i++) {
            if (i)
                value += ",";
            if (p.type == ptInt) {
                value += std::to_string(p.ints[i]);
            } else if (p.type == ptFloat) {
                char text[40];
                // 17 significant digits are enough to read the same double back, so two different
                // values do not print alike.
                snprintf(text, sizeof text, "%.17g", p.floats[i]);
                value += text;
            } else {
                value += p.data[i];
            }
        }
        print_property(kv.first, value);
    }
}

// One stderr line per error the plugin set, in order.
void print_errors(const char *what, const std::vector<std::string> &errors)
{
    for (const std::string &e : errors)
        fprintf(stderr, "velmohost: %s: %s\n", what, e.c_str());
}

// Creates the filter and serves the requests; returns the exit status.
int serve(VSCore *core, const VSPlugin &plugin, const host_options_t &opts,
          std::vector<VSNode *> *nodes)
{
    const vs_function_t *fn = nullptr;
    for (const vs_function_t &f : plugin.functions)
        if (f.name == opts.function)
            fn = &f;
    if (!fn) {
        fprintf(stderr, "velmohost: %s registers no function %s\n", plugin.ns.c_str(),
                opts.function.c_str());
        return HOST_EXIT_USAGE;
    }
    std::vector<vs_arg_spec_t> specs;
    // The string was accepted at registration, so what can still fail here is an empty list: MEDIA
    // needs a first argument to go into.
    if (!parse_arg_specs(fn->args, &specs) || specs.empty())
        host_fatal("registerFunction: %s has the argument string \"%s\"", fn->name.c_str(),
                   fn->args.c_str());

    VSMap in;
    std::string error;
    std::vector<std::pair<std::string, std::string>> given = opts.args;
    // MEDIA is treated as if given as name=value for the function's first argument and goes
    // through the same checks, so naming that argument again counts as given twice.
    given.insert(given.begin(), {specs[0].name, opts.media});
    for (const auto &arg : given) {
        const vs_arg_spec_t *spec = nullptr;
        for (const vs_arg_spec_t &s : specs)
            if (s.name == arg.first)
                spec = &s;
        if (!spec) {
            fprintf(stderr, "velmohost: %s has no argument %s\n", fn->name.c_str(), arg.first.c_str());
            return HOST_EXIT_USAGE;
        }
        if (in.props.count(spec->name)) { // MEDIA is the first argument
            fprintf(stderr, "velmohost: argument %s given twice\n", spec->name.c_str());
            return HOST_EXIT_USAGE;
        }
        if (!set_argument(&in, *spec, arg.second, &error)) {
            fprintf(stderr, "velmohost: %s\n", error.c_str());
            return HOST_EXIT_USAGE;
        }
    }
    // Checked after all values are in, so the order on the command line does not matter.
    for (const vs_arg_spec_t &s : specs)
        if (!s.optional && !in.props.count(s.name)) {
            fprintf(stderr, "velmohost: %s needs the argument %s\n", fn->name.c_str(), s.name.c_str());
            return HOST_EXIT_USAGE;
        }

    VSMap out;
    // The plugin's function calls createFilter from in here, which puts the new node into
    // out.clips.
    fn->func(&in, &out, fn->data, core, &host_vsapi);
    // Handed to the caller before any of the returns below, so that the filters are destroyed on
    // each of those paths too.
    nodes->insert(nodes->end(), out.clips.begin(), out.clips.end());
    if (out.has_error) {
        // Each setError replaces the map's content: the caller sees the last one only.
        print_errors(fn->name.c_str(), {out.error});
        return HOST_EXIT_PLUGIN_ERROR;
    }
    if (out.clips.empty()) { // a script would get no clip and no message
        fprintf(stderr, "velmohost: %s returned neither a clip nor an error\n", fn->name.c_str());
        return HOST_EXIT_HOST_ERROR;
    }
    // Only the first clip is served; any others are just destroyed at the end.
    VSNode *node = out.clips[0];
    const VSVideoInfo &vi = node->vi[0];

    print_property("width", vi.width);
    print_property("height", vi.height);
    print_property("format", vi.format ? vi.format->name : "none");
    std::string pix_fmt = vs_pix_fmt(vi.format);
    print_property("pix_fmt", pix_fmt.empty() ? "none" : pix_fmt);
    print_property("fps_num", vi.fpsNum);
    print_property("fps_den", vi.fpsDen);
    print_property("num_frames", vi.numFrames);
    print_property("filter_name", node->name);
    print_property("filter_mode", node->mode);
    print_property("filter_flags", node->flags);

    std::string frames = opts.frames;
    // --md5 and --out imply the whole clip. Without them and without --frames the list stays
    // empty, and just the clip's description is printed.
    if (frames.empty() && (opts.md5 || !opts.out_path.empty()))
        frames = "all";
    std::vector<frame_range_t> list;
    if (!frames.empty() && !parse_frame_list(frames, vi.numFrames, &list, &error)) {
        fprintf(stderr, "velmohost: %s\n", error.c_str());
        return HOST_EXIT_USAGE;
    }
    y4m_writer_t y4m;
    if (!opts.out_path.empty()) {
        std::string tag = y4m_colorspace_tag(pix_fmt);
        // The file has one size and one pixel format for all frames, so a clip of variable size or
        // with a format that has no tag is refused before the first request.
        if (!vi.format || !vi.width || tag.empty()) {
            fprintf(stderr, "velmohost: YUV4MPEG2 cannot hold %s frames\n",
                    format_label(vi.format, vi.width, vi.height).c_str());
            return HOST_EXIT_USAGE;
        }
        if (!y4m_open(&y4m, opts.out_path, vi.width, vi.height, vi.fpsNum, vi.fpsDen, tag, &error)) {
            fprintf(stderr, "velmohost: %s\n", error.c_str());
            return HOST_EXIT_HOST_ERROR;
        }
    }
    int status = HOST_EXIT_OK;
    std::vector<std::string> errors;
    // Like the host's cache, the last frames delivered stay referenced; a plugin must not change
    // them afterwards. Each is hashed again when it leaves the window and at the end.
    struct delivered_t {
        int n;
        const VSFrameRef *frame;
        std::string md5;
    };
    std::deque<delivered_t> kept;
    const size_t kept_frames = 8;
    const bool recheck = !opts.trust_frames;
    auto release_kept = [&](const delivered_t &d) {
        // Only the first problem is reported and sets the status; the frame is released in any
        // case.
        if (recheck && picture_md5(frame_planes(d.frame)) != d.md5 && status == HOST_EXIT_OK) {
            fprintf(stderr, "velmohost: frame %d changed after it was delivered\n", d.n);
            status = HOST_EXIT_PLUGIN_ERROR;
        }
        vs_host_free_frame(d.frame);
    };
    // Returning false ends the run at the first failure, and the frames after it are not
    // requested.
    for_each_frame(list, [&](int n) {
        const VSFrameRef *f = request_frame(node, n, &errors);
        if (!f) {
            print_errors(("frame " + std::to_string(n)).c_str(), errors);
            status = HOST_EXIT_PLUGIN_ERROR;
            return false;
        }
        std::vector<plane_view_t> planes = frame_planes(f);
        // One hash serves both the printed line and the later comparison. The frame goes into the
        // window before anything can fail, so it is released even after a write error.
        kept.push_back({n, f, recheck || opts.md5 ? picture_md5(planes) : std::string()});
        if (opts.md5)
            printf("%d %s\n", n, kept.back().md5.c_str());
        if (y4m.file && !y4m_write_frame(&y4m, planes)) {
            fprintf(stderr, "velmohost: cannot write %s\n", y4m.path.c_str());
            status = HOST_EXIT_HOST_ERROR;
        }
        // Eight frames stay; the ninth delivery pushes out the oldest. With 0-99, frame 0 is
        // checked and released right after frame 8 arrives.
        if (kept.size() > kept_frames) {
            release_kept(kept.front());
            kept.pop_front();
        }
        // Also stops the loop when release_kept has just found a changed frame.
        return status == HOST_EXIT_OK;
    });
    // Needed after a failure too: frames left in the window would be counted as never released by
    // the plugin.
    for (const delivered_t &d : kept)
        release_kept(d);
    kept.clear();
    // The file is closed even after a failure, but its own error is reported only if nothing went
    // wrong before. This also runs without --out, so y4m_close has to return true when no file is
    // open.
    if (!y4m_close(&y4m) && status == HOST_EXIT_OK) {
        fprintf(stderr, "velmohost: cannot write %s\n", opts.out_path.c_str());
        status = HOST_EXIT_HOST_ERROR;
    }
    // Makes a new request even if the frame was served above, so the filter sees one more call,
    // out of the list's order.
    if (status == HOST_EXIT_OK && opts.props_frame >= 0) {
        const VSFrameRef *f = request_frame(node, opts.props_frame, &errors);
        if (!f) {
            print_errors(("frame " + std::to_string(opts.props_frame)).c_str(), errors);
            return HOST_EXIT_PLUGIN_ERROR;
        }
        print_frame_props(f);
        // Released at once, without the window or a second hash.
        vs_host_free_frame(f);
    }
    return status;
}

} // namespace

int run_vapoursynth_host(void *library, const host_options_t &opts)
{
    // Both settings have to be in place before the plugin can make its first frame. --trust-frames
    // turns filling off and buffer reuse on together.
    fill_new_frames = !opts.trust_frames;
    set_plane_recycling(opts.trust_frames);
    // The host looks for the API-4 entry point first and never calls the API-3 one beside it.
    if (dlsym(library, "VapourSynthPluginInit2")) {
        fprintf(stderr, "velmohost: %s exports VapourSynthPluginInit2: VapourSynth would load it "
                        "as an API-4 plugin and never call VapourSynthPluginInit\n",
                opts.plugin_path.c_str());
        return HOST_EXIT_HOST_ERROR;
    }
    VSInitPlugin init = reinterpret_cast<VSInitPlugin>(dlsym(library, "VapourSynthPluginInit"));
    if (!init) {
        fprintf(stderr, "velmohost: %s exports no VapourSynthPluginInit\n", opts.plugin_path.c_str());
        return HOST_EXIT_HOST_ERROR;
    }
    build_host_vsapi();
    // Core and plugin live on this stack frame and outlast the nodes, which are destroyed below
    // before the function returns.
    VSCore core;
    VSPlugin plugin;
    // The entry point calls both callbacks before it returns, so the registration is complete on
    // the next line.
    init(vs_host_config_plugin, vs_host_register_function, &plugin);
    plugin.loaded = true;
    if (!plugin.configured)
        host_fatal("VapourSynthPluginInit did not call configPlugin");
    int major, minor;
    // 0x30006 splits into 3 and 6, and a plain 3 into 3 and 0.
    split_api_version(plugin.api_version, &major, &minor);
    // 4.0 gets a message of its own, since the host itself would accept that version; the check
    // below would call it unsupported.
    if (major == 4 && minor == 0) {
        fprintf(stderr, "velmohost: the plugin asks for API 4.0; VapourSynth would hand it the "
                        "API-4 table, which velmohost does not offer\n");
        return HOST_EXIT_HOST_ERROR;
    }
    // An older minor version passes, because the table holds everything it expects; a newer one
    // could ask for calls that are not in it.
    if (major != VAPOURSYNTH_API_MAJOR || minor > VAPOURSYNTH_API_MINOR) {
        fprintf(stderr, "velmohost: Core only supports API R4.0 and R3.%d but the loaded plugin "
                        "requires API R%d.%d\n",
                VAPOURSYNTH_API_MINOR, major, minor);
        return HOST_EXIT_HOST_ERROR;
    }
    // Comes after the version checks, so a plugin that would not load prints its errors instead of
    // a listing. No filter is created.
    if (opts.list) {
        print_property("identifier", plugin.identifier);
        print_property("namespace", plugin.ns);
        print_property("name", plugin.name);
        print_property("api_version", std::to_string(major) + "." + std::to_string(minor));
        print_property("read_only", plugin.read_only);
        for (const vs_function_t &f : plugin.functions)
            print_property("function", f.name + " " + f.args);
        return HOST_EXIT_OK;
    }
    std::vector<VSNode *> nodes;
    int status = serve(&core, plugin, opts, &nodes);
    // Has to come before the leak count: a filter may hold frames of its own until its free
    // callback runs.
    for (VSNode *node : nodes)
        destroy_node(node);
    if (core.live_frames) {
        fprintf(stderr, "velmohost: %ld frames were never released\n", core.live_frames);
        // A leak turns success into a failure but does not hide the status of an earlier one.
        if (status == HOST_EXIT_OK)
            status = HOST_EXIT_HOST_ERROR;
    }
    return status;
}
