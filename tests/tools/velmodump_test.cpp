// velmodump's exit status: 0 for a file read and printed whole, 1 for one it could not read
// whole or whose boxes it marks incomplete (what was read is printed all the same), 2 for a
// usage error.
#include "support/media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmo_test;

namespace {

struct dump_run_t {
    int status;
    std::string out;
    std::string err;
};

dump_run_t run_dump(const std::string &args, const std::string &dir)
{
    const std::string err_path = dir + "/stderr.txt";
    dump_run_t run;
    run.out = run_capture(std::string(VELMO_DUMP_PATH) + " " + args + " 2>" + shell_quote(err_path),
                          &run.status);
    std::vector<unsigned char> err = read_file(err_path);
    run.err.assign(err.begin(), err.end());
    return run;
}

TEST(Velmodump, ExitStatusSaysWhetherTheWholeFileWasPrinted)
{
    const std::string dir = make_scratch_dir("velmodump");
    const std::string whole = media_path("iso_faststart.mp4");
    std::vector<unsigned char> bytes = read_file(whole);
    ASSERT_GT(bytes.size(), 1000u);
    const std::string cut = dir + "/cut.mp4";
    write_file(cut, bytes.data(), bytes.size() * 2 / 3);
    const std::string text = dir + "/text.mp4";
    write_file(text, "Hello world!", 12);
    struct case_t {
        const char *name;
        std::string args;
        int status;
        const char *printed; // in the dump
        const char *said;    // on standard error
    } cases[] = {
        {"a whole file", shell_quote(whole), 0, "[moov: Movie Box]", ""},
        {"a file cut inside its media data", shell_quote(cut), 1,
         "(incomplete: what lies past the end of the data was not read)", "incomplete"},
        {"not a box file", shell_quote(text), 1, "[reading stopped", "could not be dumped whole"},
        {"a missing file", shell_quote(dir + "/none.mp4"), 1, "", "could not be dumped whole"},
        {"no file named", "", 2, "", "usage: velmodump FILE"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        dump_run_t run = run_dump(c.args, dir);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

} // namespace
