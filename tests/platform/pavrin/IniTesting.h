// Helpers of the INI-file tests: a scratch directory, raw file access and a
// flat view of what an EIniFile holds.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/pavrin/EIniFile.h"

namespace pavrin_testing {

inline std::string Str(const pylo::Chaine& s) { return std::string(s.Text(), s.Length()); }
inline pylo::Chaine Chn(const std::string& s) {
    return pylo::Chaine(s.data(), static_cast<std::uint32_t>(s.size()));
}

// A fresh directory under the test's temporary directory, removed with all it
// holds (whatever the permissions left on it) when the object goes.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = ::testing::TempDir() + "pavrin-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(path_, ignored);
    }

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The names in a directory, sorted.
inline std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of a fixture of tests/data/ini in directory, so that no fault of
// the library can change the fixture itself. Returns the copy's path.
inline std::string CopyFixture(const ScratchDirectory& directory, const std::string& name) {
    const std::string bytes = ReadBytes(std::string(PYLO_INI_FIXTURES "/") + name);
    EXPECT_FALSE(bytes.empty()) << name;
    const std::string copy = directory / name;
    WriteBytes(copy, bytes);
    return copy;
}

// One value of an INI file, or a section without values (empty key).
struct Item {
    std::string section, key, value;
    bool operator==(const Item&) const = default;
};

inline void PrintTo(const Item& item, std::ostream* os) {
    *os << "[" << ::testing::PrintToString(item.section) << "] " << ::testing::PrintToString(item.key) << " = "
        << ::testing::PrintToString(item.value);
}

// Everything ini holds, in its stored order.
inline std::vector<Item> Items(const EIniFile& ini) {
    std::vector<Item> items;
    for (std::uint32_t s = 0; s < ini.SectionCount(); ++s) {
        const EIniFile::SectionDesc& section = ini.SectionAt(s);
        if (section.Count() == 0) items.push_back({Str(ini.SectionNameAt(s)), "", ""});
        for (std::uint32_t k = 0; k < section.Count(); ++k)
            items.push_back({Str(ini.SectionNameAt(s)), Str(section.KeyAt(k)), Str(section.ValueAt(k))});
    }
    return items;
}

// Writes ini to path (Open(false) then Close), reads the file back into a
// new EIniFile and returns what that one holds.
inline std::vector<Item> WriteAndReadBack(EIniFile& ini, const std::string& path) {
    EXPECT_TRUE(ini.SetFileName(Chn(path)));
    EXPECT_TRUE(ini.Open(false, false)) << path;
    EXPECT_TRUE(ini.Close()) << path;
    EIniFile back(Chn(path));
    EXPECT_TRUE(back.Open(true, false)) << path;
    return Items(back);
}

}  // namespace pavrin_testing
