// A plugin for both hosts that makes frames and samples of a known pattern, so that the
// stand-in host can be tested without the real bindings. The tests compute the same
// patterns on their own (tests/hosts/velmohost_test.cpp).
#include "hosts/avisynth/avisynth_api.h"
#include "hosts/vapoursynth/vapoursynth_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Produces synthetic video and audio whose every value follows from frame, plane and position,
// through one plugin that answers to both VapourSynth and AviSynth+. Each host's entry point
// registers creation functions; these turn script arguments into an instance, and the host then
// asks that instance for frames or samples. Both video paths draw on the same pattern function.
// Other instances fail, mismatch or return nothing on request. The pointer below is the AviSynth+
// function table, which the entry point must set before other AviSynth+ API objects are used.
const AVS_Linkage *AVS_linkage = nullptr;

namespace {

// Sample value of plane p at (x, y) of frame n, for `bits` bits a sample.
unsigned pattern_sample(int n, int p, int x, int y, int bits)
{
    // The sum is cut to the sample's bit depth, so it wraps instead of clipping: x=60 with y, n
    // and p at 0 gives 300, which is 44 in 8 bits but stays 300 in 10 bits.
    return static_cast<unsigned>(x * 5 + y * 3 + n * 7 + p * 50) & ((1u << bits) - 1);
}

// Width counts samples while stride counts bytes, so callers holding a row size in bytes must
// divide it first. Padding between width and stride is left unwritten.
void fill_plane(uint8_t *data, ptrdiff_t stride, int width, int height, int bytes, int bits,
                int n, int p)
{
    for (int y = 0; y < height; y++) {
        uint8_t *row = data + y * stride;
        for (int x = 0; x < width; x++) {
            unsigned v = pattern_sample(n, p, x, y, bits);
            if (bytes == 1) {
                row[x] = static_cast<uint8_t>(v);
            } else {
                // Any size other than one byte is written as two, low byte first: 300 becomes
                // 0x2C, 0x01.
                row[2 * x] = static_cast<uint8_t>(v);
                row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            }
        }
    }
}

// ---- VapourSynth ----------------------------------------------------------------------

struct vs_blank_t {
    VSVideoInfo vi;
    int fail_at;
    int mismatch;
    double gain;
    // Counts calls, failed ones included, and is reported in each finished frame as FakeRequest.
    int requests;
};

void VS_CC blank_init(VSMap *, VSMap *, void **instanceData, VSNode *node, VSCore *,
                      const VSAPI *vsapi)
{
    // Declares one output. The host learns here what blank_create stored, including a zero size or
    // a null format for variable clips.
    vsapi->setVideoInfo(&static_cast<vs_blank_t *>(*instanceData)->vi, 1, node);
}

const VSFrameRef *VS_CC blank_get_frame(int n, int activationReason, void **instanceData,
                                         void **, VSFrameContext *frameCtx, VSCore *core,
                                         const VSAPI *vsapi)
{
    vs_blank_t *d = static_cast<vs_blank_t *>(*instanceData);
    // A plain int is enough because the filter is created as fmUnordered, which lets only one
    // thread at a time into this function. Changing that mode would need an atomic counter.
    d->requests++;
    // The clip has no upstream frames to request, so everything is finished in the initial call
    // and no other activation is expected.
    if (activationReason != arInitial) {
        vsapi->setFilterError("fake: unexpected activation reason", frameCtx);
        return nullptr;
    }
    // The default of -1 matches no frame, as frame numbers start at 0.
    if (n == d->fail_at) { // a reason, then the summary, as a reader and its binding report
        std::string text = "fake: frame " + std::to_string(n) + " is broken";
        vsapi->setFilterError("fake: decoding failed", frameCtx);
        vsapi->setFilterError(text.c_str(), frameCtx);
        return nullptr;
    }
    const VSFormat *format = d->vi.format;
    int width = d->vi.width, height = d->vi.height;
    // Only the width is tested: a width of 0 selects the variable sizes whatever height was given.
    if (!width) { // variable size: 32x16 on even frames, 16x8 on odd ones
        width = n % 2 ? 16 : 32;
        height = n % 2 ? 8 : 16;
    }
    // Makes the frame's format differ from a clip declared as anything but YUV444P8, while the
    // size stays as declared. The fill loop below uses the replaced format, so planes and sample
    // size match the frame that is really allocated.
    if (d->mismatch)
        format = vsapi->getFormatPreset(pfYUV444P8, core);
    VSFrameRef *f = vsapi->newVideoFrame(format, width, height, nullptr, core);
    // Sizes are asked for per plane, since chroma may be subsampled: a 64x48 YUV420P8 frame has
    // 32x24 chroma planes.
    for (int p = 0; p < format->numPlanes; p++)
        fill_plane(vsapi->getWritePtr(f, p), vsapi->getStride(f, p), vsapi->getFrameWidth(f, p),
                   vsapi->getFrameHeight(f, p), format->bytesPerSample, format->bitsPerSample, n, p);
    VSMap *props = vsapi->getFramePropsRW(f);
    // A frame's duration is the inverse of the rate, hence the swapped fields: 25/1 frames per
    // second gives 1/25 of a second.
    vsapi->propSetInt(props, "_DurationNum", d->vi.fpsDen, paReplace);
    vsapi->propSetInt(props, "_DurationDen", d->vi.fpsNum, paReplace);
    vsapi->propSetData(props, "_PictType", n % 2 ? "P" : "I", 1, paReplace);
    vsapi->propSetFloat(props, "FakeGain", d->gain, paReplace);
    // Asking twice for the same frame gives two different numbers if it was made twice, and the
    // same number if the host kept the first result.
    vsapi->propSetInt(props, "FakeRequest", d->requests, paReplace);
    return f;
}

void VS_CC blank_free(void *instanceData, VSCore *, const VSAPI *)
{
    // Matches the new in blank_create; it runs for instances the host accepted.
    delete static_cast<vs_blank_t *>(instanceData);
}

// Reads element 0 of an optional argument. Passing an err pointer matters: without one,
// VapourSynth treats a missing key as a fatal error instead of reporting it.
int64_t int_arg(const VSMap *in, const char *key, int64_t def, const VSAPI *vsapi)
{
    int err;
    int64_t v = vsapi->propGetInt(in, key, 0, &err);
    return err ? def : v;
}

void VS_CC blank_create(const VSMap *in, VSMap *out, void *, VSCore *core, const VSAPI *vsapi)
{
    int err;
    const char *name = vsapi->propGetData(in, "format", 0, &err);
    // err has to be looked at before name is used, because name holds no usable string when the
    // key is absent.
    std::string format = err ? "YUV420P8" : name;
    static const struct {
        const char *name;
        int id;
    } formats[] = {{"YUV420P8", pfYUV420P8}, {"YUV420P10", pfYUV420P10}, {"RGB24", pfRGB24},
                   {"Gray8", pfGray8},       {"YUV422P8", pfYUV422P8},   {"none", 0}};
    // -1 stands for "not found" because 0 is already taken by "none", a valid choice that leads to
    // a null format.
    int id = -1;
    for (auto &f : formats)
        if (format == f.name)
            id = f.id;
    // Returning here leaks nothing, as the instance is allocated only after the name is known.
    if (id < 0) {
        vsapi->setError(out, ("fake: unknown format " + format).c_str());
        return;
    }
    // The parentheses zero the whole struct, so requests starts at 0 and fields of vi not set
    // below are 0 too.
    vs_blank_t *d = new vs_blank_t();
    d->vi.format = id ? vsapi->getFormatPreset(id, core) : nullptr;
    d->vi.width = static_cast<int>(int_arg(in, "width", 64, vsapi)); // 0x0: variable size
    d->vi.height = static_cast<int>(int_arg(in, "height", 48, vsapi));
    d->vi.numFrames = static_cast<int>(int_arg(in, "length", 10, vsapi));
    d->vi.fpsNum = int_arg(in, "fpsnum", 25, vsapi);
    d->vi.fpsDen = int_arg(in, "fpsden", 1, vsapi);
    d->fail_at = static_cast<int>(int_arg(in, "fail_at", -1, vsapi));
    d->mismatch = static_cast<int>(int_arg(in, "mismatch", 0, vsapi));
    // err is reused here, so it must be read straight after this call; a missing gain becomes 0.5.
    double gain = vsapi->propGetFloat(in, "gain", 0, &err);
    d->gain = err ? 0.5 : gain;
    // The rate is passed as given, so that a test can see the host refuse one that is not
    // reduced.
    vsapi->createFilter(in, out, "Blank", blank_init, blank_get_frame, blank_free, fmUnordered,
                        nfMakeLinear, d, core);
    if (vsapi->getError(out)) // the host never frees an instance it refused
        delete d;
}

void VS_CC fail_create(const VSMap *in, VSMap *out, void *, VSCore *, const VSAPI *vsapi)
{
    // source is a required argument in the registered signature, so it is read without an err
    // pointer. The percent sign is plain text: a host that used the message as a printf format
    // would garble it.
    std::string text = std::string("fake: cannot open ") + vsapi->propGetData(in, "source", 0, nullptr) +
                       ": 100% broken";
    // Two errors are set in a row, the general one first and the one naming the source last, so a
    // test can see which of them the host reports.
    vsapi->setError(out, "fake: no such file");
    vsapi->setError(out, text.c_str());
}

// A faulty creation function: neither a clip nor an error.
void VS_CC nothing_create(const VSMap *, VSMap *, void *, VSCore *, const VSAPI *) {}

// ---- AviSynth+ ------------------------------------------------------------------------

class fake_video_t : public IClip {
public:
    fake_video_t(const char *format, int width, int height, int length, int fail_at,
                 IScriptEnvironment *env)
        : fail_at(fail_at)
    {
        // Zeroing makes a pixel_type of 0 mean "no match" below, and leaves the audio fields at 0,
        // so the clip has no audio.
        memset(&vi, 0, sizeof vi);
        static const struct {
            const char *name;
            int pixel_type;
        } types[] = {{"I420", CS_I420}, {"YUV420P10", CS_YUV420P10}, {"BGR24", CS_BGR24},
                     {"YUY2", CS_YUY2},  {"YUV9", CS_YUV9}};
        for (auto &t : types)
            if (!strcmp(format, t.name))
                vi.pixel_type = t.pixel_type;
        // ThrowError does not return. Leaving the constructor this way makes the new expression
        // release the memory, and no clip reaches the host.
        if (!vi.pixel_type)
            env->ThrowError("FakeVideo: unknown format %s", format);
        vi.width = width;
        vi.height = height;
        vi.num_frames = length;
        vi.fps_numerator = 30000;
        vi.fps_denominator = 1001;
    }

    PVideoFrame GetFrame(int n, IScriptEnvironment *env) override
    {
        if (n == fail_at)
            env->ThrowError("FakeVideo: frame %d is broken", n);
        PVideoFrame frame = env->NewVideoFrame(vi, 32);
        if (vi.pixel_type & CS_INTERLEAVED) {
            // Interleaved frames hold picture row y at plane row height-1-y when bottom-up (RGB).
            int bytes = vi.pixel_type == CS_BGR24 ? 3 : 2;
            // With a height of 48, picture row 0 is written to plane row 47.
            bool bottom_up = vi.pixel_type == CS_BGR24;
            BYTE *base = frame->GetWritePtr();
            int pitch = frame->GetPitch();
            for (int y = 0; y < vi.height; y++) {
                BYTE *row = base + (bottom_up ? vi.height - 1 - y : y) * pitch;
                // x counts bytes here, not pixels, and the plane number is 0 throughout: a BGR24
                // row of 64 pixels takes x from 0 to 191, so the second pixel starts at x=3.
                for (int x = 0; x < vi.width * bytes; x++)
                    row[x] = static_cast<BYTE>(pattern_sample(n, 0, x, y, 8));
            }
        } else {
            // GetRowSize is in bytes, so it is divided by this to get samples: a 10-bit luma row
            // of 128 bytes holds 64 samples.
            int bytes = vi.pixel_type == CS_YUV420P10 ? 2 : 1;
            // The API's plane identifiers are not 0, 1 and 2, so the pattern takes the index p and
            // the frame calls take the looked-up identifier.
            const int planes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
            for (int p = 0; p < 3; p++)
                fill_plane(frame->GetWritePtr(planes[p]), frame->GetPitch(planes[p]),
                           frame->GetRowSize(planes[p]) / bytes, frame->GetHeight(planes[p]), bytes,
                           bytes == 2 ? 10 : 8, n, p);
        }
        return frame;
    }
    bool GetParity(int n) override { return n % 2 == 1; }
    void GetAudio(void *, int64_t, int64_t, IScriptEnvironment *) override {}
    int SetCacheHints(int, int) override { return 0; }
    const VideoInfo &GetVideoInfo() override { return vi; }

private:
    VideoInfo vi;
    int fail_at;
};

class fake_audio_t : public IClip {
public:
    fake_audio_t(const char *type, int channels, int rate, int length, IScriptEnvironment *env)
    {
        // The video fields stay 0, which marks a clip without video; a sample_type still 0 after
        // the search means an unknown name.
        memset(&vi, 0, sizeof vi);
        static const struct {
            const char *name;
            int sample_type, bytes;
        } types[] = {{"int8", SAMPLE_INT8, 1},   {"int16", SAMPLE_INT16, 2}, {"int24", SAMPLE_INT24, 3},
                     {"int32", SAMPLE_INT32, 4}, {"float", SAMPLE_FLOAT, 4}};
        for (auto &t : types)
            if (!strcmp(type, t.name)) {
                // sample_type and bytes must be set together, because GetAudio writes as many
                // bytes per sample as the latter says.
                vi.sample_type = t.sample_type;
                bytes = t.bytes;
            }
        if (!vi.sample_type)
            env->ThrowError("FakeAudio: unknown sample type %s", type);
        vi.nchannels = channels;
        vi.audio_samples_per_second = rate;
        vi.num_audio_samples = length;
    }

    // Sample of channel c at position pos: (pos * 3 + c * 1000) in the type's bytes, little-endian;
    // floats are that value divided by 65536.
    void GetAudio(void *buf, int64_t start, int64_t count, IScriptEnvironment *) override
    {
        // The buffer must hold count * channels * bytes: 100 samples of two int16 channels take
        // 400 bytes. Channels are interleaved, since out simply runs on through both loops.
        BYTE *out = static_cast<BYTE *>(buf);
        for (int64_t i = 0; i < count; i++)
            for (int c = 0; c < vi.nchannels; c++) {
                // Computed in 64 bits so that late positions do not overflow. Position 10 of
                // channel 1 gives 1030, or 0x0406: int16 stores 06 04, and int8 keeps only 06.
                int64_t v = (start + i) * 3 + c * 1000;
                uint32_t word = vi.sample_type == SAMPLE_FLOAT
                                    ? 0
                                    : static_cast<uint32_t>(v);
                if (vi.sample_type == SAMPLE_FLOAT) {
                    float f = static_cast<float>(v) / 65536.0f;
                    // Copies the float's bit pattern into word, so that the byte loop below serves
                    // floats and integers alike.
                    memcpy(&word, &f, 4);
                }
                for (int b = 0; b < bytes; b++)
                    *out++ = static_cast<BYTE>(word >> (8 * b));
            }
    }
    PVideoFrame GetFrame(int, IScriptEnvironment *) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    int SetCacheHints(int, int) override { return 0; }
    const VideoInfo &GetVideoInfo() override { return vi; }

private:
    VideoInfo vi;
    int bytes = 0;
};

class fake_fail_t : public IClip {
public:
    // The error raised by the host is caught here and raised again, as a plugin may do to
    // add context: the host's exception type must match across the library boundary.
    fake_fail_t(const char *source, IScriptEnvironment *env)
    {
        // Holds its own copy of the text, because the exception object is gone once the catch
        // block ends.
        std::string first;
        try {
            // The doubled percent sign comes out as a single one in the message.
            env->ThrowError("cannot open %s (100%% sure)", source);
        } catch (const AvisynthError &e) {
            first = e.msg;
        }
        // The caught text goes in as an argument, never as the format, so its percent sign
        // survives. If the catch had not matched, the first message would reach the caller without
        // the "FakeFail: " prefix. Either way the constructor throws, so no such clip ever exists;
        // the overrides below only make the class complete.
        env->ThrowError("FakeFail: %s", first.c_str());
    }
    PVideoFrame GetFrame(int, IScriptEnvironment *) override { return PVideoFrame(); }
    bool GetParity(int) override { return false; }
    void GetAudio(void *, int64_t, int64_t, IScriptEnvironment *) override {}
    int SetCacheHints(int, int) override { return 0; }
    const VideoInfo &GetVideoInfo() override { return vi; }

private:
    VideoInfo vi = {};
};

// The table of the first AvisynthPluginInit3 call, for the faulty "stale" mode of FakeVideo.
const AVS_Linkage *first_linkage = nullptr;

AVSValue create_fake_video(AVSValue args, void *, IScriptEnvironment *env)
{
    // The switch comes before the other arguments are read, so those reads already go through the
    // first table. It stays in force until the entry point runs again, and changes something only
    // if the host has since passed a different table.
    if (args[6].AsBool(false)) // a plugin that went on with the first table it was given
        AVS_linkage = first_linkage;
    // Indexes follow the order of the signature string given to AddFunction; args[0], the source,
    // is accepted but not used.
    return new fake_video_t(args[1].AsString("I420"), args[2].AsInt(64), args[3].AsInt(48),
                            args[4].AsInt(10), args[5].AsInt(-1), env);
}

AVSValue create_fake_audio(AVSValue args, void *, IScriptEnvironment *env)
{
    // The defaults make two seconds of stereo: 96000 samples at 48000 a second.
    return new fake_audio_t(args[1].AsString("int16"), args[2].AsInt(2), args[3].AsInt(48000),
                            args[4].AsInt(96000), env);
}

AVSValue create_fake_fail(AVSValue args, void *, IScriptEnvironment *env)
{
    return new fake_fail_t(args[0].AsString(), env);
}

} // namespace

// For the host's loading rules: VELMO_FAKE_VS_API overrides the API version the plugin asks
// for, VELMO_FAKE_VS_BAD_ARGS adds registrations the host refuses.
VS_EXTERNAL_API(void) VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                                            VSPlugin *plugin)
{
    // Text that is not a number becomes 0 through atoi, and is then passed on as the requested
    // version.
    const char *api = getenv("VELMO_FAKE_VS_API");
    configFunc("com.example.fake", "fake", "Fake source",
               api ? atoi(api) : VAPOURSYNTH_API_VERSION, 1, plugin);
    // Only the variable's presence counts, so even a value of "0" turns these registrations on.
    if (getenv("VELMO_FAKE_VS_BAD_ARGS")) {
        // Each of these breaks one rule: a type name from API 4, a repeated opt, empty on an
        // argument that is not an array, and a name starting with a digit.
        registerFunc("Api4Names", "clip:vnode;", fail_create, nullptr, plugin);
        registerFunc("TwiceOpt", "source:data:opt:opt;", fail_create, nullptr, plugin);
        registerFunc("EmptyScalar", "source:data:empty;", fail_create, nullptr, plugin);
        registerFunc("9lives", "source:data;", fail_create, nullptr, plugin);
        registerFunc("Fail", "source:data;", fail_create, nullptr, plugin); // registered below
    }
    registerFunc("Blank",
                 "source:data;format:data:opt;width:int:opt;height:int:opt;length:int:opt;"
                 "fpsnum:int:opt;fpsden:int:opt;fail_at:int:opt;mismatch:int:opt;gain:float:opt;",
                 blank_create, nullptr, plugin);
    // Uses the same signature and function as the earlier duplicate, so "Fail" behaves alike
    // whichever registration the host keeps.
    registerFunc("Fail", "source:data;", fail_create, nullptr, plugin);
    registerFunc("Nothing", "source:data;", nothing_create, nullptr, plugin);
}

#ifdef VELMO_FAKE_API4_ENTRY
// An API-4 entry point beside the API-3 one: the host loads the library through this one only.
VS_EXTERNAL_API(void) VapourSynthPluginInit2(void *, const void *) {}
#endif

const char *AvisynthPluginInit3(IScriptEnvironment *env, const AVS_Linkage *const vectors)
{
    AVS_linkage = vectors;
    // Set once and kept through later calls, so that the stale mode can go back to it.
    if (!first_linkage)
        first_linkage = vectors;
    // Brackets make an argument named and optional. The order here fixes the indexes in
    // create_fake_video, so a new argument belongs at the end, or those indexes must change with
    // it.
    env->AddFunction("FakeVideo", "[source]s[format]s[width]i[height]i[length]i[fail_at]i[stale]b",
                     create_fake_video, nullptr);
    env->AddFunction("FakeAudio", "[source]s[type]s[channels]i[rate]i[length]i", create_fake_audio,
                     nullptr);
    env->AddFunction("FakeFail", "[source]s", create_fake_fail, nullptr);
    return "FakeSource";
}
