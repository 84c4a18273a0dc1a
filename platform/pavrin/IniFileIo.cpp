#include "platform/pavrin/IniFileIo.h"
#include "foundation/WriteAll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "foundation/ChaineFile.h"
#include "foundation/process/Leftovers.h"

namespace pylo::ini {

namespace {

// Closes the descriptor it holds when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }
    // Closes now and reports whether the close succeeded.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The template for mkostemp: a hidden name in path's directory that names
// this run (Leftovers.h).
std::string TemporaryTemplate(const Chaine& path) {
    std::string name(DirectoryPart(path).Text());
    if (name.empty() || name.back() != '/') name += '/';
    name += LeftoverName(kLeftoverIniFile) + "XXXXXX";
    return name;
}

// Removes, the first time this process writes into a directory, the new
// files that killed runs left there.
void SweepOnce(const Chaine& path) {
    static std::mutex lock;
    static std::set<std::string> swept;
    const Chaine directory = DirectoryPart(path);
    const std::string key(directory.Text(), directory.Length());
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!swept.insert(key).second) return;
    }
    SweepLeftovers(directory.IsEmpty() ? Chaine("/") : directory, kLeftoverIniFile);
}

bool IsDirectoryEntry(const Chaine& path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a rename in directory durable; a failure changes nothing that was
// already done, so it is not reported.
void SyncDirectory(const Chaine& path) {
    const Chaine directory = DirectoryPart(path);
    Descriptor fd(
        ::open(directory.IsEmpty() ? "/" : directory.Text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) ::fsync(fd.Get());
}

}  // namespace

ReadStatus ReadWholeFile(const Chaine& path, std::size_t limit, std::string& out) {
    out.clear();
    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0) return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kFailed;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadStatus::kFailed;
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit)
        return ReadStatus::kFailed;

    // Room for what fstat saw and one byte more, to see a file that grew
    // since; it grows, up to one byte over the limit, only for such a file.
    // (Sizing for the limit at once would clear a whole limit's worth of
    // bytes for every small file.)
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t total = 0;
    for (;;) {
        if (total == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min(limit + 1, out.size() * 2));
        }
        const ssize_t n = ::read(fd.Get(), out.data() + total, out.size() - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return ReadStatus::kFailed;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total > limit) {
        out.clear();
        return ReadStatus::kFailed;
    }
    out.resize(total);
    return ReadStatus::kRead;
}

bool CanReplace(const Chaine& path) {
    if (IsDirectoryEntry(path)) return false;
    std::string probe = TemporaryTemplate(path);
    Descriptor fd(::mkostemp(probe.data(), O_CLOEXEC));
    if (fd.Get() < 0) return false;
    ::unlink(probe.c_str());
    return true;
}

bool ReplaceFile(const Chaine& path, std::string_view bytes) {
    SweepOnce(path);
    std::string temporary = TemporaryTemplate(path);
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0) return false;

    struct stat old {};
    const mode_t mode =
        ::lstat(path, &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 0777) : 0600;
    const bool written =
        ::fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
    if (!fd.Close() || !written || ::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    SyncDirectory(path);
    return true;
}

}  // namespace pylo::ini
