// The libavformat sources on a file in a folder its user cannot write (a read-only share, a
// disc): with index files on, the index is built in memory, a warning says why no index file
// was written, and the clip serves the frames and samples it serves elsewhere.
#include "tests/hosts/avs_host_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmo_test;

namespace {

// A command prefix under which `dir` cannot be written: as root (whom permission bits do not
// stop) an unprivileged user through setpriv, otherwise the caller after the folder is made
// read-only. Empty, with `reason` set, when neither denies the write.
std::string writer_denied_prefix(const std::string &dir, std::string *reason)
{
    std::string prefix;
    if (geteuid() == 0) {
        int status = 0;
        run_capture("command -v setpriv >/dev/null 2>&1", &status);
        if (status != 0) {
            *reason = "running as root without setpriv to drop to an unprivileged user";
            return "";
        }
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    } else if (chmod(dir.c_str(), 0555) != 0) {
        *reason = std::string("cannot make the folder read-only: ") + strerror(errno);
        return "";
    }
    int status = 0;
    const std::string probe = dir + "/probe";
    run_capture(prefix + "sh -c " + shell_quote("touch " + shell_quote(probe)) + " 2>/dev/null",
                &status);
    if (status == 0) {
        unlink(probe.c_str());
        *reason = "the folder stays writable for this user";
        return "";
    }
    // The unprivileged user must still reach the host, the plugin and the media.
    run_capture(prefix + "test -r " + shell_quote(VELMO_PLUGIN_PATH) + " -a -x " +
                    shell_quote(VELMO_HOST_PATH),
                &status);
    if (status != 0) {
        *reason = "the unprivileged user cannot reach the host or the plugin";
        return "";
    }
    return prefix;
}

// What a velmohost run printed: frame lines and audio range lines, in order.
std::vector<std::string> hash_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int n;
        std::string md5;
        if (line.compare(0, 6, "audio ") == 0 || parse_frame_md5_line(line, &n, &md5))
            lines.push_back(line);
    }
    return lines;
}

TEST(ReadOnlyFolder, IndexIsBuiltInMemoryWithAWarning)
{
    const std::string dir = make_scratch_dir("readonly_folder");
    const std::string path = copy_media_to("h264.mp4", dir);
    chmod(path.c_str(), 0644);
    std::string reason;
    const std::string prefix = writer_denied_prefix(dir, &reason);
    if (prefix.empty() && geteuid() == 0)
        GTEST_SKIP() << "no way to deny writing the folder: " << reason;
    ASSERT_TRUE(reason.empty()) << reason;
    const std::vector<std::string> reference = ffmpeg_video_md5s(path, "yuv420p");
    const std::string writable = copy_media_to("h264.mp4", make_scratch_dir("writable_folder"));
    const std::string warning = "Failed to write the index file \"" + path +
                                ".tqi\": " + strerror(EACCES) +
                                ". The index is kept in memory only.";

    struct source_case {
        const char *host_option;
        const char *function;
        const char *requests;
        const char *warning_prefix; // where the host shows a warning
    } cases[] = {
        {"", "TQLibavSource", "--md5 --frames 0-9,30,3", "velmo: [Warning]: "},
        {"--avs", "TQLibavVideoSource", "--md5 --frames 0-9,30,3", "TQLibavVideoSource: [Warning]: "},
        {"--avs", "TQLibavAudioSource", "--md5 --audio 0:3000 --audio 20000:500 --audio 100:100",
         "TQLibavAudioSource: [Warning]: "},
    };
    for (const source_case &c : cases) {
        const std::string host = std::string(VELMO_HOST_PATH) + " --plugin " +
                                 shell_quote(VELMO_PLUGIN_PATH) + " " + c.host_option + " " +
                                 c.requests;
        host_output_t denied = run_host(prefix + host, "", c.function, path, "");
        ASSERT_EQ(denied.status, 0) << c.function << ": " << denied.err;
        EXPECT_NE(denied.err.find(c.warning_prefix + warning), std::string::npos)
            << c.function << ": " << denied.err;
        struct stat none;
        EXPECT_NE(stat((path + ".tqi").c_str(), &none), 0) << c.function;

        // The same requests where the index file is written.
        host_output_t normal = run_host(host, "", c.function, writable, "");
        ASSERT_EQ(normal.status, 0) << c.function << ": " << normal.err;
        EXPECT_EQ(normal.err.find("[Warning]"), std::string::npos) << normal.err;
        const std::vector<std::string> expected = hash_lines(normal.out);
        EXPECT_FALSE(expected.empty()) << c.function;
        EXPECT_EQ(hash_lines(denied.out), expected) << c.function;
        // Frames are ffmpeg's.
        for (const std::string &line : hash_lines(denied.out)) {
            int n;
            std::string md5;
            if (parse_frame_md5_line(line, &n, &md5)) {
                ASSERT_LT(static_cast<size_t>(n), reference.size());
                EXPECT_EQ(md5, reference[n]) << c.function << " frame " << n;
            }
        }
    }
    struct stat st;
    EXPECT_EQ(stat((writable + ".tqi").c_str(), &st), 0);
}

// An index file the user may write, in a folder they may not: a new index is written into it
// in place, with no warning, since no file can be made beside it to take its name.
TEST(ReadOnlyFolder, WritableIndexFileIsWrittenInPlace)
{
    const std::string dir = make_scratch_dir("readonly_folder");
    const std::string path = copy_media_to("h264.mp4", dir);
    chmod(path.c_str(), 0644);
    const std::string index = path + ".tqi";
    const std::string stale = "<not an index>\n";
    write_file(index, stale.data(), stale.size());
    chmod(index.c_str(), 0666);
    std::string reason;
    const std::string prefix = writer_denied_prefix(dir, &reason);
    if (prefix.empty() && geteuid() == 0)
        GTEST_SKIP() << "no way to deny writing the folder: " << reason;
    ASSERT_TRUE(reason.empty()) << reason;

    const std::string host = std::string(VELMO_HOST_PATH) + " --plugin " +
                             shell_quote(VELMO_PLUGIN_PATH) + " --md5 --frames 0-2";
    host_output_t r = run_host(prefix + host, "", "TQLibavSource", path, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[Warning]"), std::string::npos) << r.err;
    const std::vector<unsigned char> bytes = read_file(index);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind("<VELMORWorksIndexVersion=", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("</LibavReaderIndexFile>"), std::string::npos);
    chmod(dir.c_str(), 0755);
}

} // namespace
