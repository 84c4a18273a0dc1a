// What the settings-store tests share: a fresh settings directory per test,
// and reading and writing the settings file by hand.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ChaineFile.h"
#include "platform/tesmo/registry/ERegKey.h"

namespace pylo::testing_support {

inline std::string Str(const Chaine& s) {
    return std::string(s.Text(), s.Length());
}

inline Chaine ToChaine(const std::string& s) {
    return Chaine(s.data(), static_cast<std::uint32_t>(s.size()));
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline unsigned Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> DirectoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline void RemoveTree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Each test gets a new, empty temporary folder; the settings directory is
// "settings" inside it, not yet created, and PYLO_SETTINGS_DIR names it.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = Str(TempDirectory()) + "pylo-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        dir_ = base_ + "/settings";
        setenv("PYLO_SETTINGS_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ERegKey::SetApplicationRoot(Chaine());
        unsetenv("PYLO_SETTINGS_DIR");
        RemoveTree(base_);
    }

    std::string FilePath() const { return dir_ + "/settings.conf"; }
    std::string FileText() const { return ReadText(FilePath()); }

    std::string base_;  // the test's temporary folder
    std::string dir_;   // the settings directory
};

}  // namespace pylo::testing_support
