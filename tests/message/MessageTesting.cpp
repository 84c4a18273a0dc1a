#include "tests/message/MessageTesting.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "foundation/GlobalDico.h"

namespace pylo::message_testing {

namespace {

std::string& TempDirStorage() {
    static std::string dir;
    return dir;
}

// Sets an environment variable and puts back the old value at the end.
class SavedVariable {
public:
    SavedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~SavedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class MessageTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/pylo-message-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        TempDirStorage() = pattern;
        ASSERT_EQ(::mkdir((pattern + "/skin").c_str(), 0700), 0);
        variables_.push_back(std::make_unique<SavedVariable>("TMPDIR", pattern));
        // An empty skin directory: no branding skin overrides the publisher.
        variables_.push_back(std::make_unique<SavedVariable>("cdSkin", pattern + "/skin"));
        variables_.push_back(std::make_unique<SavedVariable>("LC_ALL", "fr_FR.UTF-8"));
        values_.push_back(std::make_unique<PublishedValue>("App.ShortName", kShortName));
        values_.push_back(std::make_unique<PublishedValue>("App.SocietyID", kSocietyId));
        values_.push_back(std::make_unique<PublishedValue>("App.SocietyName", kSocietyName));
        values_.push_back(std::make_unique<PublishedValue>("Site.Name", kSiteName));
        values_.push_back(std::make_unique<PublishedValue>("Folder.Society", kFolder));
    }
    void TearDown() override {
        values_.clear();
        variables_.clear();
        std::error_code ignored;
        std::filesystem::remove_all(TempDirStorage(), ignored);
    }

private:
    std::vector<std::unique_ptr<SavedVariable>> variables_;
    std::vector<std::unique_ptr<PublishedValue>> values_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new MessageTestEnvironment);

}  // namespace

const std::string& TempDir() {
    return TempDirStorage();
}

std::string Text(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::vector<std::string> FilesIn(const std::string& directory, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

ScratchDir::ScratchDir() {
    std::string pattern = TempDir() + "/scratch-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

PublishedValue::PublishedValue(const char* key, const char* value) : key_(key) {
    had_ = GlobalDico::Process().Fetch(key_, old_);
    GlobalDico::Process().Set(key_, value);
}

PublishedValue::~PublishedValue() {
    if (had_)
        GlobalDico::Process().Set(key_, old_);
    else
        GlobalDico::Process().Remove(key_);
}

std::string UniqueText(const std::string& what) {
    static int counter = 0;
    return what + " " + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace pylo::message_testing
