#include "foundation/process/Leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <unordered_set>
#include <vector>

#include "foundation/ChaineFile.h"
#include "foundation/process/NamedObject.h"
#include "foundation/process/ProcessInstance.h"

namespace pylo {

namespace {

constexpr std::string_view kIniStart = ".ini-";
constexpr std::string_view kMailStart = "pylo-mail-";
constexpr std::string_view kMarkStart = ".kept-";
constexpr std::string_view kTempEnd = ".TMP";
constexpr std::size_t kCounterDigits = 8;
constexpr std::size_t kStemMost = 3;
constexpr std::size_t kRandomPart = 6;  // what mkostemp and mkdtemp add
// Private mail directories hold files only; deeper nesting is not followed.
constexpr int kMostDepth = 8;

bool IsUpperHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// (snprintf rather than std::to_string, whose table would be a unique
// symbol that keeps a module from ever unloading.)
std::string UserId() {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(geteuid()));
    return digits;
}

// The tag in name when it is a leftover of one of kinds (and whether it must
// be a directory); empty otherwise.
std::string_view TagIn(std::string_view name, unsigned kinds, bool& directory_r) {
    directory_r = false;
    constexpr std::size_t kTempDigits = kProcessTagLength + kCounterDigits;
    if ((kinds & kLeftoverTempFile) != 0 && name.size() >= kTempDigits + kTempEnd.size() &&
        name.size() <= kStemMost + kTempDigits + kTempEnd.size() &&
        name.substr(name.size() - kTempEnd.size()) == kTempEnd) {
        const std::string_view digits =
            name.substr(name.size() - kTempEnd.size() - kTempDigits, kTempDigits);
        if (IsUpperHex(digits)) return digits.substr(0, kProcessTagLength);
    }
    if ((kinds & kLeftoverIniFile) != 0 &&
        name.size() == kIniStart.size() + kProcessTagLength + 1 + kRandomPart &&
        name.substr(0, kIniStart.size()) == kIniStart &&
        name[kIniStart.size() + kProcessTagLength] == '-') {
        return name.substr(kIniStart.size(), kProcessTagLength);
    }
    if ((kinds & kLeftoverMailDirectory) != 0 && name.substr(0, kMailStart.size()) == kMailStart) {
        const std::string user = UserId() + "-";
        std::string_view rest = name.substr(kMailStart.size());
        if (rest.substr(0, user.size()) != user) return {};
        rest.remove_prefix(user.size());
        if (rest.size() != kProcessTagLength + 1 + kRandomPart || rest[kProcessTagLength] != '-')
            return {};
        directory_r = true;
        return rest.substr(0, kProcessTagLength);
    }
    return {};
}

// The names in the open directory d, but "." and "..".
std::vector<std::string> Names(DIR* d) {
    std::vector<std::string> names;
    while (const dirent* entry = readdir(d)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

bool RemoveDirectoryAt(int parent, const std::string& name, dev_t device, bool keepTakenOver,
                       int depth);

// Removes the entries of the open directory dirFd, by the rules of the
// header (keepTakenOver: the top of a private mail directory).
void EmptyDirectory(int dirFd, const std::vector<std::string>& names, dev_t device,
                    bool keepTakenOver, int depth) {
    const std::unordered_set<std::string> present(names.begin(), names.end());
    const uid_t user = geteuid();
    for (const std::string& name : names) {
        if (keepTakenOver) {
            const std::string_view view = name;
            if (view.substr(0, kMarkStart.size()) == kMarkStart &&
                present.count(name.substr(kMarkStart.size())) != 0) {
                continue;  // the mark of a file that is still there
            }
            if (present.count(TakenOverMark(name)) != 0) continue;  // the host's
        }
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < kMostDepth) RemoveDirectoryAt(dirFd, name, device, false, depth + 1);
        } else {
            unlinkat(dirFd, name.c_str(), 0);
        }
    }
}

// Empties and removes the directory name of parent when it is the user's and
// on device; true when it is gone.
bool RemoveDirectoryAt(int parent, const std::string& name, dev_t device, bool keepTakenOver,
                       int depth) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || st.st_dev != device) {
        close(fd);
        return false;
    }
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    EmptyDirectory(dirfd(d), Names(d), device, keepTakenOver, depth);
    closedir(d);
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string LeftoverName(LeftoverKind kind) {
    switch (kind) {
        case kLeftoverIniFile:
            return std::string(kIniStart) + ProcessTag() + "-";
        case kLeftoverMailDirectory:
            return std::string(kMailStart) + UserId() + "-" + ProcessTag() + "-";
        default:
            return ProcessTag();
    }
}

std::string TakenOverMark(std::string_view fileName) {
    return std::string(kMarkStart) + std::string(fileName);
}

void SweepLeftovers(const Chaine& directory, unsigned kinds) {
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat top {};
    DIR* d = fstat(fd, &top) == 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        close(fd);
        return;
    }
    const int dirFd = dirfd(d);
    const uid_t user = geteuid();
    for (const std::string& name : Names(d)) {
        bool isDirectory = false;
        const std::string_view tag = TagIn(name, kinds, isDirectory);
        if (tag.empty()) continue;
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user ||
            st.st_dev != top.st_dev) {
            continue;
        }
        if (isDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
        if (!ProcessTagEnded(tag)) continue;
        if (isDirectory) {
            RemoveDirectoryAt(dirFd, name, top.st_dev, true, 0);
        } else {
            unlinkat(dirFd, name.c_str(), 0);
        }
    }
    closedir(d);
}

namespace {

// Whether a module of the process swept the temporary directory: one flag
// for them all, each module holding its own copy of the foundation.
void* CreateSweptFlag() {
    return new (std::nothrow) std::atomic<bool>(false);
}
void DestroySweptFlag(void* flag) {
    delete static_cast<std::atomic<bool>*>(flag);
}
constinit NamedObject g_swept("TempSwept", &CreateSweptFlag, &DestroySweptFlag);

}  // namespace

void SweepTemporaryDirectoryOnce() {
    // The first caller sweeps; the others need not wait for it, since a
    // sweep never touches what this process makes. This module's flag
    // first, so that it asks for the process's only once.
    static std::atomic<bool> swept{false};
    if (swept.exchange(true)) return;
    auto* processSwept = static_cast<std::atomic<bool>*>(g_swept.Get());
    if (processSwept != nullptr && processSwept->exchange(true)) return;
    SweepLeftovers(TempDirectory(), kEveryLeftover);
}

}  // namespace pylo
