// The peer side of peers_bench: FFMS2 driven through its library, one task per run.
//   ffms2_peer index FILE INDEX THREADS        index every track, write the index, open the video
//   ffms2_peer open FILE INDEX THREADS         read the index, open the video
//   ffms2_peer frames FILE INDEX THREADS LIST  read the index, open the video, get LIST's frames
//   ffms2_peer audio-index FILE INDEX          index every track, write the index, open the audio
//   ffms2_peer audio FILE INDEX RANGES         read the index, open the audio, get RANGES
// LIST is "all" or frame numbers separated by commas. THREADS 0 lets FFMS2 choose. RANGES is
// "none", "all:COUNT" (every sample, COUNT at a time) or START:COUNT pairs separated by commas.
#include <ffms.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

FFMS_ErrorInfo error_info;
char error_text[1024];

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "ffms2_peer: %s: %s\n", what, error_text);
    exit(1);
}

FFMS_VideoSource *open_video(const char *file, FFMS_Index *index, int threads)
{
    int track = FFMS_GetFirstTrackOfType(index, FFMS_TYPE_VIDEO, &error_info);
    if (track < 0)
        fail("no video track");
    FFMS_VideoSource *video =
        FFMS_CreateVideoSource(file, track, index, threads, FFMS_SEEK_NORMAL, &error_info);
    if (!video)
        fail("FFMS_CreateVideoSource");
    return video;
}

FFMS_Index *make_index(const char *file, const char *index_path)
{
    FFMS_Indexer *indexer = FFMS_CreateIndexer(file, &error_info);
    if (!indexer)
        fail("FFMS_CreateIndexer");
    FFMS_TrackTypeIndexSettings(indexer, FFMS_TYPE_AUDIO, 1, 0);
    FFMS_Index *index = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &error_info);
    if (!index)
        fail("FFMS_DoIndexing2");
    if (FFMS_WriteIndex(index_path, index, &error_info))
        fail("FFMS_WriteIndex");
    return index;
}

// The audio tasks: the first audio track, its samples as the file's timestamps place them.
int serve_audio(const char *file, FFMS_Index *index, const char *ranges)
{
    int track = FFMS_GetFirstTrackOfType(index, FFMS_TYPE_AUDIO, &error_info);
    if (track < 0)
        fail("no audio track");
    FFMS_AudioSource *audio =
        FFMS_CreateAudioSource(file, track, index, FFMS_DELAY_NO_SHIFT, &error_info);
    if (!audio)
        fail("FFMS_CreateAudioSource");
    const FFMS_AudioProperties *props = FFMS_GetAudioProperties(audio);
    std::vector<std::pair<long long, long long>> list;
    if (strncmp(ranges, "all:", 4) == 0) {
        const long long chunk = atoll(ranges + 4);
        for (long long start = 0; chunk > 0 && start < props->NumSamples; start += chunk)
            list.push_back({start, std::min(chunk, props->NumSamples - start)});
    } else if (strcmp(ranges, "none") != 0) {
        for (const char *p = ranges; *p;) {
            long long start = atoll(p);
            p += strcspn(p, ":");
            long long count = *p ? atoll(++p) : 0;
            list.push_back({start, count});
            p += strcspn(p, ",");
            if (*p)
                p++;
        }
    }
    std::vector<char> buffer;
    long long samples = 0;
    for (const auto &r : list) {
        buffer.resize(static_cast<size_t>(r.second) * props->Channels *
                      ((props->BitsPerSample + 7) / 8));
        if (FFMS_GetAudio(audio, buffer.data(), r.first, r.second, &error_info))
            fail("FFMS_GetAudio");
        samples += r.second;
    }
    printf("samples=%lld\n", samples);
    FFMS_DestroyAudioSource(audio);
    FFMS_DestroyIndex(index);
    FFMS_Deinit();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool audio = argc >= 4 && (strcmp(argv[1], "audio-index") == 0 ||
                                     (strcmp(argv[1], "audio") == 0 && argc >= 5));
    if (!audio && (argc < 5 || (strcmp(argv[1], "frames") == 0 && argc < 6))) {
        fprintf(stderr, "usage: ffms2_peer index|open|frames FILE INDEX THREADS [LIST]\n"
                        "       ffms2_peer audio-index FILE INDEX | audio FILE INDEX RANGES\n");
        return 2;
    }
    const std::string task = argv[1];
    const char *file = argv[2];
    const char *index_path = argv[3];
    error_info.Buffer = error_text;
    error_info.BufferSize = sizeof error_text;
    error_info.ErrorType = FFMS_ERROR_SUCCESS;
    FFMS_Init(0, 0);
    FFMS_SetLogLevel(FFMS_LOG_QUIET);
    if (audio) {
        FFMS_Index *index = task == "audio-index" ? make_index(file, index_path)
                                                  : FFMS_ReadIndex(index_path, &error_info);
        if (!index)
            fail("FFMS_ReadIndex");
        return serve_audio(file, index, task == "audio" ? argv[4] : "none");
    }
    const int threads = atoi(argv[4]);

    FFMS_Index *index = nullptr;
    if (task == "index") {
        index = make_index(file, index_path);
    } else {
        index = FFMS_ReadIndex(index_path, &error_info);
        if (!index)
            fail("FFMS_ReadIndex");
    }
    FFMS_VideoSource *video = open_video(file, index, threads);
    long frames_got = 0;
    if (task == "frames") {
        const int count = FFMS_GetVideoProperties(video)->NumFrames;
        std::vector<int> list;
        if (strcmp(argv[5], "all") == 0) {
            for (int n = 0; n < count; n++)
                list.push_back(n);
        } else {
            for (const char *p = argv[5]; *p;) {
                list.push_back(atoi(p));
                p += strcspn(p, ",");
                if (*p)
                    p++;
            }
        }
        for (int n : list) {
            if (!FFMS_GetFrame(video, n, &error_info))
                fail("FFMS_GetFrame");
            frames_got++;
        }
    }
    printf("frames=%ld\n", frames_got);
    FFMS_DestroyVideoSource(video);
    FFMS_DestroyIndex(index);
    FFMS_Deinit();
    return 0;
}
