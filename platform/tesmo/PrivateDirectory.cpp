#include "platform/tesmo/PrivateDirectory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/ChaineFile.h"

namespace EMapi {

namespace {

constexpr std::size_t kMaxName = 120;
constexpr std::size_t kMaxExtension = 16;
// Names tried in one call: only names someone else put into the directory
// (nobody should) can be in the way.
constexpr int kMaxAttempts = 100000;

pylo::Chaine SystemError(const char* what) {
    return pylo::Chaine(what) + pylo::Chaine(std::strerror(errno));
}

bool IsReplaced(unsigned char c) {
    return c < 0x20 || c == 0x7F || std::strchr(":*?\"<>|", c) != nullptr;
}

bool IsTrimmed(char c) {
    return c == '.' || c == ' ';
}

// Where the extension starts (its dot), or npos when the name has none that
// is short enough to keep.
std::size_t ExtensionStart(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxExtension) {
        return std::string::npos;
    }
    return dot;
}

}  // namespace

PrivateDirectory::~PrivateDirectory() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::rmdir(path_.c_str());
}

bool PrivateDirectory::Create(pylo::Chaine& error_r) {
    if (fd_ >= 0) return true;
    const pylo::Chaine temp = pylo::TempDirectory();
    std::string pattern(temp.Text(), temp.Length());
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += "pylo-mail-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        error_r = SystemError("cannot create the private mail directory: ");
        return false;
    }
    const int fd = ::open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error_r = SystemError("cannot open the private mail directory: ");
        ::rmdir(name.data());
        return false;
    }
    path_.assign(name.data());
    fd_ = fd;
    return true;
}

std::string PrivateDirectory::SafeName(const pylo::Chaine& displayName) {
    std::string name(displayName.Text(), displayName.Length());
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    for (char& c : name) {
        if (IsReplaced(static_cast<unsigned char>(c))) c = '_';
    }
    std::size_t begin = 0;
    while (begin < name.size() && IsTrimmed(name[begin])) ++begin;
    std::size_t end = name.size();
    while (end > begin && IsTrimmed(name[end - 1])) --end;
    name = name.substr(begin, end - begin);
    if (name.size() > kMaxName) {
        const std::size_t dot = ExtensionStart(name);
        const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
        std::string stem = name.substr(0, kMaxName - extension.size());
        while (!stem.empty() && IsTrimmed(stem.back())) stem.pop_back();
        name = stem + extension;
        // A stem cut down to nothing leaves the extension, which must not
        // become a hidden name.
        std::size_t lead = 0;
        while (lead < name.size() && IsTrimmed(name[lead])) ++lead;
        name.erase(0, lead);
    }
    if (name.empty()) name = "attachment";
    return name;
}

int PrivateDirectory::CreateFileFor(const pylo::Chaine& displayName, std::string& path_r,
                                    pylo::Chaine& error_r) {
    if (fd_ < 0) {
        error_r = "the private mail directory does not exist";
        return -1;
    }
    const std::string base = SafeName(displayName);
    const std::size_t dot = ExtensionStart(base);
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
    int& next = nextSuffix_.try_emplace(base, 1).first->second;
    for (int attempt = 0; attempt < kMaxAttempts && next < std::numeric_limits<int>::max(); ++attempt, ++next) {
        const std::string name =
            next == 1 ? base : stem + " (" + std::to_string(next) + ")" + extension;
        const int fd =
            ::openat(fd_, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ++next;
            path_r = path_ + "/" + name;
            return fd;
        }
        if (errno != EEXIST) {
            error_r = SystemError("cannot create a file for an attachment: ");
            return -1;
        }
    }
    errno = EEXIST;
    error_r = SystemError("cannot create a file for an attachment: ");
    return -1;
}

}  // namespace EMapi
