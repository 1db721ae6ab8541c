// Whole-file reads and writes and folder listings for the fuzz programs (the replay driver and
// the seeders), which run without the test helpers.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// The whole file; false when it cannot be read.
inline bool read_file_bytes(const std::string &path, std::string *bytes)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes->append(buffer, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

inline bool write_file_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// The names in a folder, sorted, without those starting with a dot; false when it cannot be
// read.
inline bool list_folder(const std::string &folder, std::vector<std::string> *names)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return false;
    names->clear();
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            names->push_back(e->d_name);
    closedir(dir);
    std::sort(names->begin(), names->end());
    return true;
}
