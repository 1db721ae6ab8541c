// "-" as a source is the file of that name for every source function of both hosts: each
// serves that file's frames, whatever is on standard input, just as it serves the file by
// another path to it.
#include "tests/hosts/vs_host_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace velmo_test;

namespace {

TEST(SourcePath, DashIsTheFileOfThatName)
{
    const std::string dir = make_scratch_dir("source_path");
    const std::string named = dir + "/-";
    const std::vector<unsigned char> bytes = read_file(media_path("h264.mp4"));
    ASSERT_FALSE(bytes.empty());
    write_file(named, bytes.data(), bytes.size());
    // Something else on standard input: a reader taking "-" for it would serve other frames.
    const std::string other = media_path("hevc.mp4");
    const std::vector<std::string> reference = ffmpeg_video_md5s(named, "yuv420p");
    ASSERT_GE(reference.size(), 5u);
    ASSERT_NE(ffmpeg_video_md5s(other, "yuv420p")[0], reference[0]);

    struct source_case {
        const char *host_option;
        const char *function;
    } cases[] = {
        {"", "LibavVELMORSource"},
        {"", "TQLibavSource"},
        {"--avs", "VELMORVideoSource"},
        {"--avs", "TQLibavVideoSource"},
    };
    for (const source_case &c : cases) {
        const std::string command = "cd " + shell_quote(dir) + " && " + VELMO_HOST_PATH +
                                    " --plugin " + shell_quote(VELMO_PLUGIN_PATH) + " " +
                                    c.host_option + " --md5 --frames 0-4 " + c.function +
                                    " - < " + shell_quote(other);
        host_output_t r = run_host_command(command);
        ASSERT_EQ(r.status, 0) << c.function << ": " << r.err;
        frame_md5s_t got;
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            int n;
            std::string md5;
            if (parse_frame_md5_line(line, &n, &md5))
                got.emplace_back(n, md5);
        }
        expect_frames_exact(got, frame_range(0, 4), reference, c.function);
    }
}

} // namespace
