// What the local mail tests share: a temporary directory removed afterwards,
// a maildir:// provider rooted in it, and small file helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace pylo::testing_support {

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    ASSERT_FALSE(out.fail()) << path;
}

// Permission bits of path (a final symbolic link not followed), or -1.
inline int ModeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The names in a directory, none when it does not exist.
inline std::set<std::string> NamesIn(const std::string& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        names.insert(entry.path().filename().string());
    return names;
}

// A fresh directory for one test, removed with everything in it afterwards.
class TemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/maildir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    // A maildir:// provider whose store root is <dir>/store (not created).
    EMapi::MapiManager MaildirProvider() const {
        EMapi::MapiManager provider;
        EXPECT_TRUE(provider.SetStore(Chaine(("maildir://" + Root()).c_str())));
        EXPECT_TRUE(provider.SetTransport("local"));
        return provider;
    }
    std::string Root() const { return dir_ + "/store"; }

    std::string dir_;
};

}  // namespace pylo::testing_support
