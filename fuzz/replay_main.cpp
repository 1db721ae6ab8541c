// Runs a fuzz target once on each kept input: the files named and every file in the folders
// named (a folder that does not exist holds none). A fault shows as the sanitizers' report and
// a failed run; the input is named first, so the report says which.
#include "fuzz/fuzz_files.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            inputs.push_back(argv[i]);
            continue;
        }
        std::vector<std::string> names;
        list_folder(argv[i], &names);
        for (const std::string &name : names)
            inputs.push_back(std::string(argv[i]) + "/" + name);
    }
    for (const std::string &path : inputs) {
        std::string bytes;
        if (!read_file_bytes(path, &bytes)) {
            fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        // An exact-size copy, so that reading one byte past the input is caught.
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    }
    printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
