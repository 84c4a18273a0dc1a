// The fixture of the data protection tests, and the file helpers they share.
// Every test gets a key location of its own under a fresh temporary root, and
// the key environment and working directory of the process are put back
// afterwards.
//
// At the start PYLO_KEY_DIR names <root>/keys, which does not exist yet,
// XDG_DATA_HOME is unset and HOME names <root>/home (not created either), so
// nothing a test does can reach the real key of the user running it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/protection/DataProtection.h"

namespace pylo::testing_support {

// Files of the tests.
inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return !out.fail();
}

// Permission bits of path (not following a final symbolic link), or -1.
inline int Mode(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The names in a directory.
inline std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Every path under dir, relative to it, directories included.
inline std::set<std::string> Tree(const std::string& dir) {
    std::set<std::string> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
        paths.insert(std::filesystem::relative(entry.path(), dir).string());
    }
    return paths;
}

class KeyDirectoryFixture : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
        }
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        char pattern[] = "/tmp/pylo-protection-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        SetVariable("PYLO_KEY_DIR", KeyDir().c_str());
        SetVariable("XDG_DATA_HOME", nullptr);
        SetVariable("HOME", (root_ + "/home").c_str());
    }

    void TearDown() override {
        if (!cwd_.empty()) {
            EXPECT_EQ(chdir(cwd_.c_str()), 0);
        }
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            SetVariable(kVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
        }
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    // Sets the variable, or unsets it for a null value.
    static void SetVariable(const char* name, const char* value) {
        if (value == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, value, 1);
        }
    }

    std::string KeyDir() const { return root_ + "/keys"; }
    std::string KeyPath() const { return KeyDir() + "/key"; }
    void UseKeyDir(const std::string& dir) { SetVariable("PYLO_KEY_DIR", dir.c_str()); }

    // A seal of text that must succeed.
    static std::vector<unsigned char> Seal(const Chaine& text) {
        std::vector<unsigned char> sealed;
        EXPECT_TRUE(DataProtection::Protect(text, sealed));
        return sealed;
    }

    // The text of a seal, or nullopt when it does not open.
    static std::optional<std::string> Open(const std::vector<unsigned char>& sealed) {
        Chaine clear("left over from before");
        if (!DataProtection::Unprotect(sealed.data(), sealed.size(), clear)) {
            EXPECT_TRUE(clear.IsEmpty()) << "a failed Unprotect leaves its result empty";
            return std::nullopt;
        }
        return std::string(clear.Text(), clear.Length());
    }

    std::string root_;

private:
    static constexpr const char* kVariables[] = {"PYLO_KEY_DIR", "XDG_DATA_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved_;
    std::string cwd_;
};

}  // namespace pylo::testing_support
