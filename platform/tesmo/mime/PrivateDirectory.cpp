#include "platform/tesmo/mime/PrivateDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/ChaineFile.h"
#include "foundation/process/Leftovers.h"
#include "platform/tesmo/mime/Windows1252.h"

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

// The bytes a shell reads, unquoted or in double quotes, as something other
// than text (running, redirecting, expanding, quoting), and ":" and the
// controls, which trouble file managers. Blanks and parentheses are kept:
// real names hold them, and they run nothing.
bool IsReplaced(unsigned char c) {
    return c < 0x20 || c == 0x7F || std::strchr(":*?\"<>|`$;&'!\\[]{}~#", c) != nullptr;
}

bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the UTF-8 sequence at name[i] when it is a C1 control or a
// character that reorders text (bidirectional marks, embeddings, overrides
// and isolates, which can make "exe.txt" look like "txt.exe"), else 0.
std::size_t ControlLength(const std::string& name, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return i + k < name.size() ? static_cast<unsigned char>(name[i + k]) : 0u;
    };
    if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;  // U+0080 to U+009F
    if (at(0) != 0xE2) return 0;
    if (at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F)) return 3;  // U+200E, U+200F
    if (at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) return 3;    // U+202A to U+202E
    if (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;    // U+2066 to U+2069
    return 0;
}

// name (UTF-8) with each control character and each byte that troubles file
// managers and shells as "_".
std::string WithoutControls(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t control = ControlLength(name, i);
        if (control > 0) {
            out += '_';
            i += control;
            continue;
        }
        out += IsReplaced(static_cast<unsigned char>(name[i])) ? '_' : name[i];
        ++i;
    }
    return out;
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

// Removes the marks of taken-over files that the host has removed or moved
// meanwhile, so that the directory can go with its last file.
void RemoveStaleMarks(int fd) {
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = own < 0 ? nullptr : ::fdopendir(own);
    if (d == nullptr) {
        if (own >= 0) ::close(own);
        return;
    }
    const std::string start = pylo::TakenOverMark("");
    std::vector<std::string> marks;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() > start.size() && name.compare(0, start.size(), start) == 0) {
            marks.push_back(name);
        }
    }
    struct stat st {};
    for (const std::string& mark : marks) {
        const std::string file = mark.substr(start.size());
        if (::fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            ::unlinkat(fd, mark.c_str(), 0);
        }
    }
    ::closedir(d);
}

}  // namespace

PrivateDirectory::~PrivateDirectory() {
    if (fd_ >= 0) {
        RemoveStaleMarks(fd_);
        ::close(fd_);
    }
    if (!path_.empty()) ::rmdir(path_.c_str());
}

bool PrivateDirectory::Create(pylo::Chaine& error_r) {
    if (fd_ >= 0) return true;
    pylo::SweepTemporaryDirectoryOnce();
    const pylo::Chaine temp = pylo::TempDirectory();
    std::string pattern(temp.Text(), temp.Length());
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += pylo::LeftoverName(pylo::kLeftoverMailDirectory) + "XXXXXX";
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

std::string PrivateDirectory::SafeName(const pylo::Chaine& bytes) {
    std::string name = Windows1252::NameToUtf8(bytes);
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    name = WithoutControls(name);
    std::size_t begin = 0;
    while (begin < name.size() && IsTrimmed(name[begin])) ++begin;
    std::size_t end = name.size();
    while (end > begin && IsTrimmed(name[end - 1])) --end;
    name = name.substr(begin, end - begin);
    if (name.size() > kMaxName) {
        const std::size_t dot = ExtensionStart(name);
        const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
        std::size_t cut = kMaxName - extension.size();
        while (cut > 0 && IsContinuation(name[cut])) --cut;  // never inside a character
        std::string stem = name.substr(0, cut);
        while (!stem.empty() && IsTrimmed(stem.back())) stem.pop_back();
        name = stem + extension;
        // A stem cut down to nothing leaves the extension, which must not
        // become a hidden name.
        std::size_t lead = 0;
        while (lead < name.size() && IsTrimmed(name[lead])) ++lead;
        name.erase(0, lead);
    }
    if (name.empty()) name = "attachment";
    if (name[0] == '-') name[0] = '_';  // never taken for an option
    return name;
}

int PrivateDirectory::CreateFileFor(const pylo::Chaine& name, std::string& path_r,
                                    pylo::Chaine& error_r) {
    if (fd_ < 0) {
        error_r = "the private mail directory does not exist";
        return -1;
    }
    const std::string base = SafeName(name);
    const std::size_t dot = ExtensionStart(base);
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
    int& next = nextSuffix_.try_emplace(base, 1).first->second;
    for (int attempt = 0; attempt < kMaxAttempts && next < std::numeric_limits<int>::max();
         ++attempt, ++next) {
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
