// The VapourSynth entry point as the host sees it: the plugin's registration, the library's
// exports, and the ISO-media filter refusing a missing file or a wrong track cleanly.
#include "hosts/vs_host_run.h"

#include <gtest/gtest.h>

#include <set>

using namespace velmo_test;

// The listing is matched by substrings, so other lines and their order are free. A substring
// ending in a newline pins the end of its line, while the identifier is checked by its prefix
// alone.
TEST(VsEntry, ConfiguresThePluginAndRegistersBothFilters)
{
    // Starts at a failing value, so a run that leaves it untouched cannot pass the check for 0.
    int status = -1;
    std::string out = run_capture(std::string(VELMO_HOST_PATH) + " --plugin " +
                                      shell_quote(VELMO_PLUGIN_PATH) + " --list",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("namespace=velmo\n"), std::string::npos) << out;
    EXPECT_NE(out.find("name=VELMORSource for VapourSynth\n"), std::string::npos) << out;
    EXPECT_NE(out.find("api_version=3.6\n"), std::string::npos) << out;
    EXPECT_NE(out.find("read_only=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("identifier=org.velmo."), std::string::npos) << out;
    // The whole argument list is one string closed by a newline: renaming, reordering, retyping or
    // appending an argument fails here.
    EXPECT_NE(out.find("function=LibavVELMORSource source:data;track:int:opt;threads:int:opt;"
                       "seek_mode:int:opt;seek_threshold:int:opt;dr:int:opt;fpsnum:int:opt;"
                       "fpsden:int:opt;variable:int:opt;format:data:opt;decoder:data:opt;\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("function=TQLibavSource source:data;stream_index:int:opt;cache:int:opt;"
                       "threads:int:opt;seek_mode:int:opt;seek_threshold:int:opt;dr:int:opt;"
                       "fpsnum:int:opt;fpsden:int:opt;variable:int:opt;format:data:opt;"
                       "decoder:data:opt;repeat:int:opt;dominance:int:opt;\n"),
              std::string::npos)
        << out;
}

TEST(VsEntry, LibraryExportsOnlyTheTwoHostEntryPoints)
{
    // Undefined symbols have no address column; leaving them out keeps three words to each symbol
    // for the loop that reads them in threes.
    std::string out = run_capture("nm -D --defined-only " + shell_quote(VELMO_PLUGIN_PATH));
    std::set<std::string> exported;
    std::istringstream lines(out);
    std::string address, kind, name;
    while (lines >> address >> kind >> name)
        if (kind == "T" || kind == "W" || kind == "D" || kind == "B" || kind == "V")
            exported.insert(name);
    // Linker-made markers are not the plugin's.
    for (const char *marker : {"_init", "_fini", "_edata", "_end", "__bss_start"})
        exported.erase(marker);
    // Needed beside the loop below, which would pass on an empty set. The Avisynth entry point is
    // allowed there but not required.
    EXPECT_TRUE(exported.count("VapourSynthPluginInit")) << out;
    for (const std::string &symbol : exported)
        EXPECT_TRUE(symbol == "VapourSynthPluginInit" || symbol == "AvisynthPluginInit3") << symbol;
}

TEST(VsEntry, IsoSourceFailsWithAnErrorOnAMissingFileOrAWrongTrack)
{
    std::string dir = make_scratch_dir("vs_iso");
    const std::string media = copy_media_to("h264.mp4", dir);
    // Each case is wrong in one way. The media has two tracks, so track 2 is within range and
    // fails for not being video, while 9 and -1 fail the range check with the track count.
    struct case_t {
        std::string path;
        const char *args;
        const char *error;
    } cases[] = {
        {dir + "/missing.mp4", "track=1", "LibavVELMORSource: [Fatal]: Failed to open an input file."},
        {media, "track=2", "LibavVELMORSource: [Fatal]: the track you specified is not video track."},
        {media, "track=9", "LibavVELMORSource: velmo: the number of tracks equals 2."},
        {media, "track=-1", "LibavVELMORSource: velmo: the number of tracks equals 2."},
    };
    for (const case_t &c : cases) {
        // Frame 0 is requested with its MD5, so a source that opened by mistake would leave a line
        // in md5s, which must stay empty.
        vs_run_t r = run_vs("--frames 0 --md5", "LibavVELMORSource", c.path,
                            std::string(c.args) + " format=YUV420P8");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
        EXPECT_TRUE(r.md5s.empty());
    }
}
