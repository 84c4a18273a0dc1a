#include "platform/tesmo/local/MaildirDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace EMapi {

namespace {

using pylo::Chaine;

constexpr mode_t kDirectoryMode = 0700;

// The address as it may appear in an error text: control bytes become "?".
Chaine Printable(const Chaine& text) {
    std::string out(text.Text(), text.Length());
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return Chaine(out.c_str());
}

Chaine SystemError(const char* what, const std::string& path, int error) {
    return Chaine(what) + Chaine(" ") + Chaine(path.c_str()) + Chaine(": ") +
           Chaine(std::strerror(error));
}

// Creates the directory name under parentFd (mode 0700 whatever the umask)
// unless it exists, and opens it; -1 with errno set otherwise.
int OpenOrMakeAt(int parentFd, const char* name) {
    if (mkdirat(parentFd, name, kDirectoryMode) == 0) {
        const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && fchmod(fd, kDirectoryMode) != 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    if (errno != EEXIST) return -1;
    return openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the absolute directory path, creating every missing directory of it
// on the way down. -1 with errno set when a part cannot be made or opened.
int OpenOrMakePath(const std::string& path) {
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 1;
    while (fd >= 0 && start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        const int next = OpenOrMakeAt(fd, part.c_str());
        const int error = errno;
        close(fd);
        fd = next;
        errno = error;
    }
    return fd;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The Maildir rule: a file in tmp/ that nobody has read or written for 36
// hours belongs to a delivery that died.
constexpr time_t kAbandonedAfter = 36 * 3600;

// Removes the abandoned files of tmp/ (open as tmpFd), the first time this
// process opens the Maildir at path.
void SweepTmpOnce(const std::string& path, int tmpFd) {
    static std::mutex lock;
    static std::set<std::string> swept;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!swept.insert(path).second) return;
    }
    // A descriptor of its own: reading the directory moves its offset.
    const int fd = openat(tmpFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    const time_t before = time(nullptr) - kAbandonedAfter;
    const uid_t user = geteuid();
    std::vector<std::string> abandoned;
    while (const dirent* entry = readdir(d)) {
        struct stat st {};
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == user && st.st_mtime < before &&
            st.st_atime < before) {
            abandoned.emplace_back(entry->d_name);
        }
    }
    for (const std::string& name : abandoned) unlinkat(dirfd(d), name.c_str(), 0);
    closedir(d);
}

}  // namespace

MaildirDirectory::~MaildirDirectory() {
    Close();
}

MaildirDirectory::MaildirDirectory(MaildirDirectory&& other) noexcept
    : path_(std::move(other.path_)),
      dirFd_(std::exchange(other.dirFd_, -1)),
      newFd_(std::exchange(other.newFd_, -1)),
      curFd_(std::exchange(other.curFd_, -1)),
      tmpFd_(std::exchange(other.tmpFd_, -1)) {
    other.path_.clear();
}

MaildirDirectory& MaildirDirectory::operator=(MaildirDirectory&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        other.path_.clear();
        dirFd_ = std::exchange(other.dirFd_, -1);
        newFd_ = std::exchange(other.newFd_, -1);
        curFd_ = std::exchange(other.curFd_, -1);
        tmpFd_ = std::exchange(other.tmpFd_, -1);
    }
    return *this;
}

bool MaildirDirectory::PathOf(const MapiManager& provider, const Chaine& address,
                              std::string& path_r, Chaine& error_r) {
    if (provider.Store().GetScheme() != MailUrl::Scheme::Maildir) {
        error_r = Chaine("the provider's store is not a Maildir store (maildir://)");
        return false;
    }
    const Chaine directory = provider.MailboxDirectory(address);
    if (directory.IsEmpty()) {
        error_r = Chaine("the address \"") + Printable(address) +
                  Chaine("\" cannot name a mailbox of the Maildir store ") + provider.StoreUrl();
        return false;
    }
    path_r.assign(directory.Text(), directory.Length());
    return true;
}

bool MaildirDirectory::Open(const MapiManager& provider, const Chaine& address, Chaine& error_r) {
    Close();
    std::string path;
    if (!PathOf(provider, address, path, error_r)) return false;
    const int dirFd = OpenOrMakePath(path);
    if (dirFd < 0) {
        error_r = SystemError("cannot open or create the Maildir", path, errno);
        return false;
    }
    dirFd_ = dirFd;
    int* const fds[] = {&curFd_, &newFd_, &tmpFd_};
    const char* const names[] = {"cur", "new", "tmp"};
    for (int i = 0; i < 3; ++i) {
        *fds[i] = OpenOrMakeAt(dirFd_, names[i]);
        if (*fds[i] < 0) {
            error_r = SystemError("cannot open or create the Maildir folder", path + names[i] + "/",
                                  errno);
            Close();
            return false;
        }
    }
    path_ = std::move(path);
    SweepTmpOnce(path_, tmpFd_);
    return true;
}

bool MaildirDirectory::MoveWithoutReplacing(int fromFd, const std::string& from, int toFd,
                                            const std::string& to) {
    if (renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: link() never replaces either.
    if (linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0) return false;
    unlinkat(fromFd, from.c_str(), 0);
    return true;
}

void MaildirDirectory::Close() {
    CloseFd(tmpFd_);
    CloseFd(newFd_);
    CloseFd(curFd_);
    CloseFd(dirFd_);
    path_.clear();
}

}  // namespace EMapi
