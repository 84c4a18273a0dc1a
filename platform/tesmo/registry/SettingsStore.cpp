#include "platform/tesmo/registry/SettingsStore.h"
#include "foundation/WriteAll.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/ChaineFile.h"
#include "foundation/ScopedFd.h"
#include "platform/tesmo/registry/UserDirectories.h"

namespace pylo {
namespace {

constexpr const char* kFileName = "settings.conf";
constexpr const char* kLockName = "settings.lock";
constexpr const char* kNewFileName = "settings.conf.new";

std::mutex& DirectoryLock() {
    static std::mutex lock;
    return lock;
}

Chaine& DirectoryOverride() {
    static Chaine directory;
    return directory;
}

bool IsAbsolute(const Chaine& path) {
    return !path.IsEmpty() && path.Text()[0] == '/';
}

SettingsStore::ReadStatus ReadWhole(const Chaine& path, std::string& out) {
    using Status = SettingsStore::ReadStatus;
    out.clear();
    const ScopedFd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) return errno == ENOENT ? Status::Missing : Status::Refused;
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > SettingsFile::kMaxSize)
        return Status::Refused;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return Status::Refused;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > SettingsFile::kMaxSize) {  // grew while being read
            out.clear();
            return Status::Refused;
        }
    }
    return Status::Read;
}

bool IsDirectory(const Chaine& path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for what is created.
bool MakeDirectories(const Chaine& path) {
    if (IsDirectory(path)) return true;
    const char* text = path.Text();
    for (std::uint32_t i = 1; i <= path.Length(); ++i) {
        if (i < path.Length() && text[i] != '/') continue;
        if (text[i - 1] == '/') continue;  // "//" or a trailing "/"
        const Chaine prefix = path.Left(static_cast<int>(i));
        if (mkdir(prefix, 0700) != 0 && errno != EEXIST) return false;
    }
    return IsDirectory(path);
}

bool Accessible(const Chaine& path, int mode) {
    return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0;
}

// The first time this process reads the store in directory: removes the new
// file a writer left when it was killed. Only a writer holding the lock ever
// has that file, so it is a leftover when the lock can be had at once.
void SweepDeadWriterOnce(const Chaine& directory) {
    static std::mutex lock;
    static std::set<std::string> swept;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!swept.emplace(directory.Text(), directory.Length()).second) return;
    }
    const ScopedFd writers(open(JoinPath(directory, kLockName),
                                O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (writers.fd < 0 || flock(writers.fd, LOCK_EX | LOCK_NB) != 0) return;
    const Chaine newPath = JoinPath(directory, kNewFileName);
    struct stat st {};
    if (lstat(newPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(newPath);
}

}  // namespace

SettingsStore::SettingsStore(const Chaine& directory)
    : directory_(IsAbsolute(directory) ? directory : Chaine()) {}

Chaine SettingsStore::Directory() {
    {
        const std::lock_guard<std::mutex> hold(DirectoryLock());
        if (!DirectoryOverride().IsEmpty()) return DirectoryOverride();
    }
    Chaine own = GetEnv("PYLO_SETTINGS_DIR");
    if (IsAbsolute(own)) return own;
    const Chaine config = ConfigHome();
    return config.IsEmpty() ? Chaine() : JoinPath(config, "pylo");
}

bool SettingsStore::SetDirectory(const Chaine& directory) {
    if (!directory.IsEmpty() && !IsAbsolute(directory)) return false;
    const std::lock_guard<std::mutex> hold(DirectoryLock());
    DirectoryOverride() = directory;
    return true;
}

Chaine SettingsStore::Path(const char* name) const {
    return JoinPath(directory_, name);
}

Chaine SettingsStore::FilePath() const {
    return Usable() ? Path(kFileName) : Chaine();
}

SettingsStore::ReadStatus SettingsStore::Read(SettingsFile& file) const {
    file = SettingsFile();
    if (!Usable()) return ReadStatus::Refused;
    SweepDeadWriterOnce(directory_);
    std::string text;
    const ReadStatus status = ReadWhole(Path(kFileName), text);
    if (status == ReadStatus::Read) file = SettingsFile::Parse(text);
    return status;
}

bool SettingsStore::Update(const std::function<bool(SettingsFile&)>& change) const {
    if (!Usable()) return false;
    // A change that finds nothing to do in the file as it is now is done
    // without the lock: a removal from a missing file creates nothing.
    SettingsFile now;
    if (Read(now) != ReadStatus::Refused && !change(now)) return true;

    if (!MakeDirectories(directory_)) return false;
    const ScopedFd lock(
        open(Path(kLockName), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (lock.fd < 0) return false;
    int locked;
    while ((locked = flock(lock.fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return false;

    // Under the lock, the change applies to the file as the last writer left it.
    std::string text;
    if (ReadWhole(Path(kFileName), text) == ReadStatus::Refused) return false;
    SettingsFile file = SettingsFile::Parse(text);
    if (!change(file)) return true;
    text = file.Text();
    if (text.size() > SettingsFile::kMaxSize) return false;
    return WriteFile(text);  // the lock goes with its descriptor
}

bool SettingsStore::WriteFile(const std::string& text) const {
    const Chaine newPath = Path(kNewFileName);
    unlink(newPath);  // left by a writer that died; the lock is ours now
    bool written = false;
    {
        const ScopedFd out(
            open(newPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (out.fd < 0) return false;
        written = fchmod(out.fd, 0600) == 0 && WriteAll(out.fd, text) && fsync(out.fd) == 0;
    }
    if (!written || rename(newPath, Path(kFileName)) != 0) {
        unlink(newPath);
        return false;
    }
    const ScopedFd dir(open(directory_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.fd >= 0 && fsync(dir.fd) == 0;
}

bool SettingsStore::CanWrite() const {
    if (!Usable()) return false;
    struct stat st {};
    if (stat(directory_, &st) == 0) {
        if (!S_ISDIR(st.st_mode) || !Accessible(directory_, W_OK | X_OK)) return false;
        const Chaine lockPath = Path(kLockName);
        if (!Accessible(lockPath, R_OK | W_OK) && errno != ENOENT) return false;
        const Chaine filePath = Path(kFileName);
        if (stat(filePath, &st) == 0)
            return S_ISREG(st.st_mode) &&
                   static_cast<unsigned long long>(st.st_size) <= SettingsFile::kMaxSize &&
                   Accessible(filePath, R_OK);
        return errno == ENOENT;
    }
    if (errno != ENOENT) return false;
    // The directory would be created: the nearest existing ancestor decides.
    Chaine ancestor = directory_;
    for (;;) {
        ancestor = DirectoryPart(ancestor);
        if (ancestor.IsEmpty()) return false;
        if (stat(ancestor, &st) == 0)
            return S_ISDIR(st.st_mode) && Accessible(ancestor, W_OK | X_OK);
        if (errno != ENOENT || ancestor == "/") return false;
    }
}

}  // namespace pylo
