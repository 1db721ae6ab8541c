// VapourSynth's C plugin interface, API 3.6 (the API-3 table VapourSynth R65 hands to API-3
// plugins), declared by us. The names follow the host's; the layout is the host's binary
// layout, pinned below by compile-time checks: the function table is 77 pointers in the host's
// slot order, every enum has the host's values and every record the host's offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VAPOURSYNTH_API_MAJOR 3
#define VAPOURSYNTH_API_MINOR 6
// Major in the high 16 bits, minor in the low 16; R65 loads API-3 plugins up to 3.6.
#define VAPOURSYNTH_API_VERSION ((VAPOURSYNTH_API_MAJOR << 16) | VAPOURSYNTH_API_MINOR)

// Calling convention of every call across the host boundary (nothing special on Linux).
#define VS_CC

#ifdef __cplusplus
#define VS_EXTERN_C extern "C"
#else
#define VS_EXTERN_C
#endif
// Declares an entry point the host looks up by name.
#define VS_EXTERNAL_API(ret) VS_EXTERN_C __attribute__((visibility("default"))) ret VS_CC

// Opaque host objects; only pointers to them cross the boundary.
typedef struct VSFrameRef VSFrameRef;         // a counted frame reference
typedef struct VSNodeRef VSNodeRef;           // a counted reference to a filter's output
typedef struct VSNode VSNode;                 // the node being initialised (init, setVideoInfo)
typedef struct VSCore VSCore;
typedef struct VSPlugin VSPlugin;
typedef struct VSFuncRef VSFuncRef;
typedef struct VSMap VSMap;
typedef struct VSFrameContext VSFrameContext;
typedef struct VSAPI VSAPI;

typedef enum VSColorFamily {
    cmGray = 1000000,
    cmRGB = 2000000,
    cmYUV = 3000000,
    cmYCoCg = 4000000,
    cmCompat = 9000000, // packed legacy formats; never a filter's declared format
} VSColorFamily;

typedef enum VSSampleType {
    stInteger = 0,
    stFloat = 1,
} VSSampleType;

// Preset format ids; each block counts up by one from its first entry.
typedef enum VSPresetFormat {
    pfNone = 0,

    pfGray8 = cmGray + 10,
    pfGray16,
    pfGrayH,
    pfGrayS,

    pfYUV420P8 = cmYUV + 10,
    pfYUV422P8,
    pfYUV444P8,
    pfYUV410P8,
    pfYUV411P8,
    pfYUV440P8,
    pfYUV420P9,
    pfYUV422P9,
    pfYUV444P9,
    pfYUV420P10,
    pfYUV422P10,
    pfYUV444P10,
    pfYUV420P16,
    pfYUV422P16,
    pfYUV444P16,
    pfYUV444PH,
    pfYUV444PS,
    pfYUV420P12,
    pfYUV422P12,
    pfYUV444P12,
    pfYUV420P14,
    pfYUV422P14,
    pfYUV444P14,

    pfRGB24 = cmRGB + 10,
    pfRGB27,
    pfRGB30,
    pfRGB48,
    pfRGBH,
    pfRGBS,

    pfCompatBGR32 = cmCompat + 10,
    pfCompatYUY2,
} VSPresetFormat;

typedef struct VSFormat {
    char name[32];
    int id;
    int colorFamily;    // VSColorFamily
    int sampleType;     // VSSampleType
    int bitsPerSample;  // significant bits of a sample
    int bytesPerSample; // 1, 2 or 4
    int subSamplingW;   // log2 of the horizontal chroma subsampling
    int subSamplingH;   // log2 of the vertical chroma subsampling
    int numPlanes;      // 1 for gray, else 3
} VSFormat;

// Node flags handed to createFilter.
typedef enum VSNodeFlags {
    nfNoCache = 1,
    nfIsCache = 2,
    nfMakeLinear = 4,
} VSNodeFlags;

// Property kinds as reported for a key.
typedef enum VSPropTypes {
    ptUnset = 'u',
    ptInt = 'i',
    ptFloat = 'f',
    ptData = 's',
    ptNode = 'c',
    ptFrame = 'v',
    ptFunction = 'm',
} VSPropTypes;

// Bits of the error result of the propGet* calls.
typedef enum VSGetPropErrors {
    peUnset = 1,
    peType = 2,
    peIndex = 4,
} VSGetPropErrors;

// The append argument of the propSet* calls.
typedef enum VSPropAppendMode {
    paReplace = 0,
    paAppend = 1,
    paTouch = 2,
} VSPropAppendMode;

typedef struct VSCoreInfo {
    const char *versionString;
    int core;
    int api;
    int numThreads;
    int64_t maxFramebufferSize;
    int64_t usedFramebufferSize;
} VSCoreInfo;

typedef struct VSVideoInfo {
    // Must come from getFormatPreset or registerFormat. The host refuses a null format (the
    // API-3 way to say "varies per frame") and compat formats for filters.
    const VSFormat *format;
    int64_t fpsNum; // a reduced fraction, or 0/0 for a variable rate: the host ends the
    int64_t fpsDen; // process on any other
    int width;      // 0 with height 0: the size varies from frame to frame
    int height;
    int numFrames;  // at least 1
    int flags;
} VSVideoInfo;

typedef enum VSActivationReason {
    arInitial = 0,
    arFrameReady = 1,
    arAllFramesReady = 2,
    arError = -1,
} VSActivationReason;

typedef enum VSMessageType {
    mtDebug = 0,
    mtWarning = 1,
    mtCritical = 2,
    mtFatal = 3,
} VSMessageType;

typedef enum VSFilterMode {
    fmParallel = 100,
    fmParallelRequests = 200,
    fmUnordered = 300,
    fmSerial = 400,
} VSFilterMode;

// A function the plugin registers; called with its arguments in `in`, results or an error go to `out`.
typedef void(VS_CC *VSPublicFunction)(const VSMap *in, VSMap *out, void *userData, VSCore *core,
                                      const VSAPI *vsapi);
typedef void(VS_CC *VSRegisterFunction)(const char *name, const char *args,
                                        VSPublicFunction argsFunc, void *functionData,
                                        VSPlugin *plugin);
typedef void(VS_CC *VSConfigPlugin)(const char *identifier, const char *defaultNamespace,
                                    const char *name, int apiVersion, int readonly,
                                    VSPlugin *plugin);
// The plugin's entry point, exported as "VapourSynthPluginInit". A library that also exports
// "VapourSynthPluginInit2" is loaded as an API-4 plugin instead.
typedef void(VS_CC *VSInitPlugin)(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                                  VSPlugin *plugin);

// Filter callbacks.
typedef void(VS_CC *VSFilterInit)(VSMap *in, VSMap *out, void **instanceData, VSNode *node,
                                  VSCore *core, const VSAPI *vsapi);
typedef const VSFrameRef *(VS_CC *VSFilterGetFrame)(int n, int activationReason,
                                                     void **instanceData, void **frameData,
                                                     VSFrameContext *frameCtx, VSCore *core,
                                                     const VSAPI *vsapi);
typedef void(VS_CC *VSFilterFree)(void *instanceData, VSCore *core, const VSAPI *vsapi);
typedef void(VS_CC *VSFreeFuncData)(void *userData);
typedef void(VS_CC *VSFrameDoneCallback)(void *userData, const VSFrameRef *f, int n,
                                         VSNodeRef *node, const char *errorMsg);
typedef void(VS_CC *VSMessageHandler)(int msgType, const char *msg, void *userData);
typedef void(VS_CC *VSMessageHandlerFree)(void *userData);

// The host's function table, handed to every callback. Slot n is at byte 8 n.
struct VSAPI {
    VSCore *(VS_CC *createCore)(int threads);                                         // 0
    void(VS_CC *freeCore)(VSCore *core);                                              // 1
    const VSCoreInfo *(VS_CC *getCoreInfo)(VSCore *core);                             // 2
    const VSFrameRef *(VS_CC *cloneFrameRef)(const VSFrameRef *f);                    // 3
    VSNodeRef *(VS_CC *cloneNodeRef)(VSNodeRef *node);                                // 4
    VSFuncRef *(VS_CC *cloneFuncRef)(VSFuncRef *f);                                   // 5
    void(VS_CC *freeFrame)(const VSFrameRef *f); // null allowed                      // 6
    void(VS_CC *freeNode)(VSNodeRef *node);                                           // 7
    void(VS_CC *freeFunc)(VSFuncRef *f);                                              // 8
    // A writable frame with one reference; `propSrc` (or null) gives its properties.
    VSFrameRef *(VS_CC *newVideoFrame)(const VSFormat *format, int width, int height,
                                       const VSFrameRef *propSrc, VSCore *core);      // 9
    // A new frame sharing the planes of `f` (copied on the first getWritePtr of a plane) with
    // its own copy of the properties.
    VSFrameRef *(VS_CC *copyFrame)(const VSFrameRef *f, VSCore *core);                // 10
    void(VS_CC *copyFrameProps)(const VSFrameRef *src, VSFrameRef *dst, VSCore *core); // 11
    void(VS_CC *registerFunction)(const char *name, const char *args,
                                  VSPublicFunction argsFunc, void *functionData,
                                  VSPlugin *plugin);                                  // 12
    VSPlugin *(VS_CC *getPluginById)(const char *identifier, VSCore *core);           // 13
    VSPlugin *(VS_CC *getPluginByNs)(const char *ns, VSCore *core);                   // 14
    VSMap *(VS_CC *getPlugins)(VSCore *core);                                         // 15
    VSMap *(VS_CC *getFunctions)(VSPlugin *plugin);                                   // 16
    // Runs `init` at once. On failure the error is on `out` and `free` is never called: the
    // instance is still the caller's.
    void(VS_CC *createFilter)(const VSMap *in, VSMap *out, const char *name, VSFilterInit init,
                              VSFilterGetFrame getFrame, VSFilterFree free, int filterMode,
                              int flags, void *instanceData, VSCore *core);           // 17
    void(VS_CC *setError)(VSMap *map, const char *errorMessage);                      // 18
    const char *(VS_CC *getError)(const VSMap *map); // null: no error                // 19
    void(VS_CC *setFilterError)(const char *errorMessage, VSFrameContext *frameCtx);  // 20
    VSMap *(VS_CC *invoke)(VSPlugin *plugin, const char *name, const VSMap *args);    // 21
    const VSFormat *(VS_CC *getFormatPreset)(int id, VSCore *core);                   // 22
    const VSFormat *(VS_CC *registerFormat)(int colorFamily, int sampleType,
                                            int bitsPerSample, int subSamplingW,
                                            int subSamplingH, VSCore *core);          // 23
    const VSFrameRef *(VS_CC *getFrame)(int n, VSNodeRef *node, char *errorMsg,
                                        int bufSize);                                 // 24
    void(VS_CC *getFrameAsync)(int n, VSNodeRef *node, VSFrameDoneCallback callback,
                               void *userData);                                       // 25
    const VSFrameRef *(VS_CC *getFrameFilter)(int n, VSNodeRef *node,
                                              VSFrameContext *frameCtx);              // 26
    void(VS_CC *requestFrameFilter)(int n, VSNodeRef *node, VSFrameContext *frameCtx); // 27
    void(VS_CC *queryCompletedFrame)(VSNodeRef **node, int *n, VSFrameContext *frameCtx); // 28
    void(VS_CC *releaseFrameEarly)(VSNodeRef *node, int n, VSFrameContext *frameCtx); // 29
    int(VS_CC *getStride)(const VSFrameRef *f, int plane);                            // 30
    const uint8_t *(VS_CC *getReadPtr)(const VSFrameRef *f, int plane);               // 31
    uint8_t *(VS_CC *getWritePtr)(VSFrameRef *f, int plane);                          // 32
    VSFuncRef *(VS_CC *createFunc)(VSPublicFunction func, void *userData,
                                   VSFreeFuncData free, VSCore *core, const VSAPI *vsapi); // 33
    void(VS_CC *callFunc)(VSFuncRef *func, const VSMap *in, VSMap *out, VSCore *core,
                          const VSAPI *vsapi);                                        // 34
    VSMap *(VS_CC *createMap)(void);                                                  // 35
    void(VS_CC *freeMap)(VSMap *map);                                                 // 36
    void(VS_CC *clearMap)(VSMap *map);                                                // 37
    const VSVideoInfo *(VS_CC *getVideoInfo)(VSNodeRef *node);                        // 38
    void(VS_CC *setVideoInfo)(const VSVideoInfo *vi, int numOutputs, VSNode *node);   // 39
    const VSFormat *(VS_CC *getFrameFormat)(const VSFrameRef *f);                     // 40
    int(VS_CC *getFrameWidth)(const VSFrameRef *f, int plane);                        // 41
    int(VS_CC *getFrameHeight)(const VSFrameRef *f, int plane);                       // 42
    const VSMap *(VS_CC *getFramePropsRO)(const VSFrameRef *f);                       // 43
    // Writes the properties of the frame object itself, seen by every holder of a reference.
    VSMap *(VS_CC *getFramePropsRW)(VSFrameRef *f);                                   // 44

    // Map access. Getters report failure through `error` (VSGetPropErrors); a null `error`
    // makes a failed get fatal.
    int(VS_CC *propNumKeys)(const VSMap *map);                                        // 45
    const char *(VS_CC *propGetKey)(const VSMap *map, int index);                     // 46
    int(VS_CC *propNumElements)(const VSMap *map, const char *key); // -1: absent     // 47
    char(VS_CC *propGetType)(const VSMap *map, const char *key);                      // 48
    int64_t(VS_CC *propGetInt)(const VSMap *map, const char *key, int index, int *error); // 49
    double(VS_CC *propGetFloat)(const VSMap *map, const char *key, int index, int *error); // 50
    const char *(VS_CC *propGetData)(const VSMap *map, const char *key, int index,
                                     int *error);                                     // 51
    int(VS_CC *propGetDataSize)(const VSMap *map, const char *key, int index, int *error); // 52
    VSNodeRef *(VS_CC *propGetNode)(const VSMap *map, const char *key, int index,
                                    int *error);                                      // 53
    const VSFrameRef *(VS_CC *propGetFrame)(const VSMap *map, const char *key, int index,
                                            int *error);                              // 54
    VSFuncRef *(VS_CC *propGetFunc)(const VSMap *map, const char *key, int index,
                                    int *error);                                      // 55
    int(VS_CC *propDeleteKey)(VSMap *map, const char *key);                           // 56
    // Setters return 0, or 1 (storing nothing) for a key that is not [A-Za-z_][A-Za-z0-9_]*
    // or when appending to a key of another type.
    int(VS_CC *propSetInt)(VSMap *map, const char *key, int64_t i, int append);       // 57
    int(VS_CC *propSetFloat)(VSMap *map, const char *key, double d, int append);      // 58
    int(VS_CC *propSetData)(VSMap *map, const char *key, const char *data, int size,
                            int append); // size -1: up to the NUL                    // 59
    int(VS_CC *propSetNode)(VSMap *map, const char *key, VSNodeRef *node, int append); // 60
    int(VS_CC *propSetFrame)(VSMap *map, const char *key, const VSFrameRef *f,
                             int append);                                             // 61
    int(VS_CC *propSetFunc)(VSMap *map, const char *key, VSFuncRef *func, int append); // 62
    int64_t(VS_CC *setMaxCacheSize)(int64_t bytes, VSCore *core);                     // 63
    int(VS_CC *getOutputIndex)(VSFrameContext *frameCtx);                             // 64
    VSFrameRef *(VS_CC *newVideoFrame2)(const VSFormat *format, int width, int height,
                                        const VSFrameRef **planeSrc, const int *planes,
                                        const VSFrameRef *propSrc, VSCore *core);     // 65
    void(VS_CC *setMessageHandler)(VSMessageHandler handler, void *userData);         // 66
    int(VS_CC *setThreadCount)(int threads, VSCore *core);                            // 67
    const char *(VS_CC *getPluginPath)(const VSPlugin *plugin);                       // 68
    const int64_t *(VS_CC *propGetIntArray)(const VSMap *map, const char *key, int *error); // 69
    const double *(VS_CC *propGetFloatArray)(const VSMap *map, const char *key,
                                             int *error);                             // 70
    int(VS_CC *propSetIntArray)(VSMap *map, const char *key, const int64_t *i, int size); // 71
    int(VS_CC *propSetFloatArray)(VSMap *map, const char *key, const double *d,
                                  int size);                                          // 72
    void(VS_CC *logMessage)(int msgType, const char *msg);                            // 73
    int(VS_CC *addMessageHandler)(VSMessageHandler handler, VSMessageHandlerFree free,
                                  void *userData);                                    // 74
    int(VS_CC *removeMessageHandler)(int id);                                         // 75
    void(VS_CC *getCoreInfo2)(VSCore *core, VSCoreInfo *info);                        // 76
};

#ifdef __cplusplus
// The host's layout, so that a later edit cannot move a slot or a field.
#define VS_ABI_SLOT(member, slot)                                               \
    static_assert(offsetof(VSAPI, member) == 8 * (slot), "VSAPI::" #member " is slot " #slot)
VS_ABI_SLOT(createCore, 0);
VS_ABI_SLOT(cloneFrameRef, 3);
VS_ABI_SLOT(freeFrame, 6);
VS_ABI_SLOT(newVideoFrame, 9);
VS_ABI_SLOT(copyFrame, 10);
VS_ABI_SLOT(registerFunction, 12);
VS_ABI_SLOT(createFilter, 17);
VS_ABI_SLOT(setError, 18);
VS_ABI_SLOT(getError, 19);
VS_ABI_SLOT(setFilterError, 20);
VS_ABI_SLOT(getFormatPreset, 22);
VS_ABI_SLOT(registerFormat, 23);
VS_ABI_SLOT(getStride, 30);
VS_ABI_SLOT(getReadPtr, 31);
VS_ABI_SLOT(getWritePtr, 32);
VS_ABI_SLOT(setVideoInfo, 39);
VS_ABI_SLOT(getFrameFormat, 40);
VS_ABI_SLOT(getFrameWidth, 41);
VS_ABI_SLOT(getFrameHeight, 42);
VS_ABI_SLOT(getFramePropsRO, 43);
VS_ABI_SLOT(getFramePropsRW, 44);
VS_ABI_SLOT(propNumElements, 47);
VS_ABI_SLOT(propGetInt, 49);
VS_ABI_SLOT(propGetFloat, 50);
VS_ABI_SLOT(propGetData, 51);
VS_ABI_SLOT(propGetDataSize, 52);
VS_ABI_SLOT(propSetInt, 57);
VS_ABI_SLOT(propSetFloat, 58);
VS_ABI_SLOT(propSetData, 59);
VS_ABI_SLOT(getCoreInfo2, 76);
#undef VS_ABI_SLOT
static_assert(sizeof(VSAPI) == 77 * 8, "VSAPI has 77 slots");

static_assert(sizeof(VSFormat) == 64 && alignof(VSFormat) == 4, "VSFormat layout");
static_assert(offsetof(VSFormat, id) == 32 && offsetof(VSFormat, colorFamily) == 36 &&
                  offsetof(VSFormat, sampleType) == 40 && offsetof(VSFormat, bitsPerSample) == 44 &&
                  offsetof(VSFormat, bytesPerSample) == 48 && offsetof(VSFormat, subSamplingW) == 52 &&
                  offsetof(VSFormat, subSamplingH) == 56 && offsetof(VSFormat, numPlanes) == 60,
              "VSFormat fields");
static_assert(sizeof(VSVideoInfo) == 40 && alignof(VSVideoInfo) == 8, "VSVideoInfo layout");
static_assert(offsetof(VSVideoInfo, fpsNum) == 8 && offsetof(VSVideoInfo, fpsDen) == 16 &&
                  offsetof(VSVideoInfo, width) == 24 && offsetof(VSVideoInfo, height) == 28 &&
                  offsetof(VSVideoInfo, numFrames) == 32 && offsetof(VSVideoInfo, flags) == 36,
              "VSVideoInfo fields");
static_assert(sizeof(VSCoreInfo) == 40 && offsetof(VSCoreInfo, maxFramebufferSize) == 24,
              "VSCoreInfo layout");
static_assert(VAPOURSYNTH_API_VERSION == 196614, "API 3.6");
static_assert(pfGray16 == 1000011 && pfGrayS == 1000013 && pfYUV410P8 == 3000013 &&
                  pfYUV420P10 == 3000019 && pfYUV444P16 == 3000024 && pfYUV444PS == 3000026 &&
                  pfYUV420P12 == 3000027 && pfYUV444P14 == 3000032 && pfRGB48 == 2000013 &&
                  pfRGBS == 2000015 && pfCompatYUY2 == 9000011,
              "preset ids");
static_assert(fmUnordered == 300 && nfMakeLinear == 4 && arInitial == 0 && arError == -1 &&
                  paReplace == 0 && peUnset == 1 && ptData == 's' && ptFunction == 'm',
              "enum values");
#endif
