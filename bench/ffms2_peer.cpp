// The peer side of peers_bench: FFMS2 driven through its library, one task per run.
//   ffms2_peer index FILE INDEX THREADS        index every track, write the index, open the video
//   ffms2_peer open FILE INDEX THREADS         read the index, open the video
//   ffms2_peer frames FILE INDEX THREADS LIST  read the index, open the video, get LIST's frames
// LIST is "all" or frame numbers separated by commas. THREADS 0 lets FFMS2 choose.
#include <ffms.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || (strcmp(argv[1], "frames") == 0 && argc < 6)) {
        fprintf(stderr, "usage: ffms2_peer index|open|frames FILE INDEX THREADS [LIST]\n");
        return 2;
    }
    const std::string task = argv[1];
    const char *file = argv[2];
    const char *index_path = argv[3];
    const int threads = atoi(argv[4]);
    error_info.Buffer = error_text;
    error_info.BufferSize = sizeof error_text;
    error_info.ErrorType = FFMS_ERROR_SUCCESS;
    FFMS_Init(0, 0);
    FFMS_SetLogLevel(FFMS_LOG_QUIET);

    FFMS_Index *index = nullptr;
    if (task == "index") {
        FFMS_Indexer *indexer = FFMS_CreateIndexer(file, &error_info);
        if (!indexer)
            fail("FFMS_CreateIndexer");
        FFMS_TrackTypeIndexSettings(indexer, FFMS_TYPE_AUDIO, 1, 0);
        index = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &error_info);
        if (!index)
            fail("FFMS_DoIndexing2");
        if (FFMS_WriteIndex(index_path, index, &error_info))
            fail("FFMS_WriteIndex");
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
