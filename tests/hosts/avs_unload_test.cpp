// The plugin unloaded by the stand-in AviSynth+ host with a clip still held, as a script
// environment deleted by a caller that forgot its clip: once a reader's decoding runs on threads
// (the decoder's own, the decoder reserve's worker) the library stays loaded; without such
// threads it is unloaded.
#include "tests/hosts/avs_host_run.h"

#include <gtest/gtest.h>

using namespace velmo_test;

namespace {

TEST(AvsUnload, ReaderThreadKeepsTheLibraryLoaded)
{
    // The held clip is never released (its code may be gone), so its reader is not a leak here.
    const host_sanitizer_options_t no_leak_check("detect_leaks=0");
    std::string dir = make_scratch_dir("avs_unload");
    struct {
        const char *function;
        const char *file;
        const char *frames;
        const char *args;
        const char *loaded;
    } cases[] = {
        // Seeks in a frame-threaded decoder: the next decoder is opened in the background.
        {"TQLibavVideoSource", "h264.mp4", "40,10,45,5", "", "1"},
        {"VELMORVideoSource", "iso_hevc10.mp4", "40,10,45,5", "", "1"},
        // No seek: the decoder's own threads may still decode the packets they were given.
        {"TQLibavVideoSource", "h264.mp4", "0-3", "", "1"},
        {"VELMORVideoSource", "iso_hevc10.mp4", "0-3", "threads=4", "1"},
        // One decoding thread: nothing runs in the background.
        {"TQLibavVideoSource", "h264.mp4", "40,10,45,5", "threads=1", "0"},
    };
    for (const auto &c : cases) {
        std::string path = copy_media_to(c.file, dir);
        for (int round = 0; round < 3; round++) {
            avs_run_t r = run_avs(std::string("--frames ") + c.frames + " --unload-with-clip",
                                  c.function, path, c.args);
            ASSERT_EQ(r.status, 0) << c.function << " " << c.frames << " " << c.args << ": " << r.err;
            EXPECT_EQ(r.prop("plugin_loaded"), c.loaded) << c.function << " " << c.frames << " "
                                                         << c.args;
        }
    }
}

} // namespace
