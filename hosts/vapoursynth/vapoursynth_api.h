// The parts of the VapourSynth C API 3.5 that the plugin uses, declared by us.
// Names, roles and signatures follow the host's public API so that building
// against the real header is a small change; the binary layout of VSAPI is ours.
#pragma once

#include <stdint.h>

#define VAPOURSYNTH_API_MAJOR 3
#define VAPOURSYNTH_API_MINOR 5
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

// Opaque host objects.
typedef struct VSFrameRef VSFrameRef;
typedef struct VSNode VSNode;
typedef struct VSCore VSCore;
typedef struct VSPlugin VSPlugin;
typedef struct VSMap VSMap;
typedef struct VSFrameContext VSFrameContext;
typedef struct VSAPI VSAPI;

typedef enum VSColorFamily {
    cmGray = 1000000,
    cmRGB = 2000000,
    cmYUV = 3000000,
} VSColorFamily;

typedef enum VSSampleType {
    stInteger = 0,
    stFloat = 1,
} VSSampleType;

// Preset format ids (integer formats only).
typedef enum VSPresetFormat {
    pfNone = 0,

    pfGray8 = cmGray + 10,
    pfGray16,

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
    pfYUV444PH, // half-float slot: keeps the ids that follow in their places
    pfYUV444PS, // float slot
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
    int numPlanes;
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

typedef struct VSVideoInfo {
    const VSFormat *format; // null: the format varies from frame to frame
    int64_t fpsNum;         // 0/0: variable frame rate
    int64_t fpsDen;
    int width;              // 0 with height 0: the size varies from frame to frame
    int height;
    int numFrames;
    int flags;
} VSVideoInfo;

typedef enum VSActivationReason {
    arInitial = 0,
    arFrameReady = 1,
    arAllFramesReady = 2,
    arError = -1,
} VSActivationReason;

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
// The plugin's entry point, exported as "VapourSynthPluginInit".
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

// The host's function table, handed to every call.
struct VSAPI {
    // Filters.
    void(VS_CC *createFilter)(const VSMap *in, VSMap *out, const char *name, VSFilterInit init,
                              VSFilterGetFrame getFrame, VSFilterFree free, int filterMode,
                              int flags, void *instanceData, VSCore *core);
    void(VS_CC *setVideoInfo)(const VSVideoInfo *vi, int numOutputs, VSNode *node);

    // Errors: on a function's out map, and for a frame request.
    void(VS_CC *setError)(VSMap *map, const char *errorMessage);
    const char *(VS_CC *getError)(const VSMap *map);
    void(VS_CC *setFilterError)(const char *errorMessage, VSFrameContext *frameCtx);

    // Formats.
    const VSFormat *(VS_CC *getFormatPreset)(int id, VSCore *core);
    const VSFormat *(VS_CC *registerFormat)(int colorFamily, int sampleType, int bitsPerSample,
                                            int subSamplingW, int subSamplingH, VSCore *core);

    // Frames.
    VSFrameRef *(VS_CC *newVideoFrame)(const VSFormat *format, int width, int height,
                                       const VSFrameRef *propSrc, VSCore *core);
    VSFrameRef *(VS_CC *copyFrame)(const VSFrameRef *f, VSCore *core);
    const VSFrameRef *(VS_CC *cloneFrameRef)(const VSFrameRef *f);
    void(VS_CC *freeFrame)(const VSFrameRef *f);
    int(VS_CC *getStride)(const VSFrameRef *f, int plane);
    const uint8_t *(VS_CC *getReadPtr)(const VSFrameRef *f, int plane);
    uint8_t *(VS_CC *getWritePtr)(VSFrameRef *f, int plane);
    const VSFormat *(VS_CC *getFrameFormat)(const VSFrameRef *f);
    int(VS_CC *getFrameWidth)(const VSFrameRef *f, int plane);
    int(VS_CC *getFrameHeight)(const VSFrameRef *f, int plane);
    const VSMap *(VS_CC *getFramePropsRO)(const VSFrameRef *f);
    VSMap *(VS_CC *getFramePropsRW)(VSFrameRef *f);

    // Map access. Getters report failure through `error` (VSGetPropErrors); a null `error`
    // makes a failed get fatal, as in the host.
    int(VS_CC *propNumElements)(const VSMap *map, const char *key);
    int64_t(VS_CC *propGetInt)(const VSMap *map, const char *key, int index, int *error);
    double(VS_CC *propGetFloat)(const VSMap *map, const char *key, int index, int *error);
    const char *(VS_CC *propGetData)(const VSMap *map, const char *key, int index, int *error);
    int(VS_CC *propGetDataSize)(const VSMap *map, const char *key, int index, int *error);
    // Setters return 0, or 1 when appending to a key of another type.
    int(VS_CC *propSetInt)(VSMap *map, const char *key, int64_t i, int append);
    int(VS_CC *propSetFloat)(VSMap *map, const char *key, double d, int append);
    int(VS_CC *propSetData)(VSMap *map, const char *key, const char *data, int size, int append);
};
