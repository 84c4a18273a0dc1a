#include "platform/tesmo/local/MaildirStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace EMapi {

namespace {

using pylo::Chaine;

constexpr std::size_t kChunk = 16 * 1024;
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

Chaine SystemError(const char* what, const std::string& path, int error) {
    return Chaine(what) + Chaine(" ") + Chaine(path.c_str()) + Chaine(": ") +
           Chaine(std::strerror(error));
}

std::size_t UniqueLength(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name.size() : colon;
}

// The flags of a ":2," info, empty for any other info.
std::string_view Flags(std::string_view name) {
    const std::size_t unique = UniqueLength(name);
    if (unique == name.size()) return {};
    const std::string_view info = name.substr(unique + 1);
    return info.size() >= 2 && info[0] == '2' && info[1] == ',' ? info.substr(2)
                                                                : std::string_view();
}

// The delivery time a name carries: leading digits before the first ".",
// and "M<digits>" in the field after it. False when the name has no
// leading seconds.
bool NameTime(std::string_view name, std::uint64_t& seconds_r, std::uint32_t& micro_r) {
    std::size_t i = 0;
    std::uint64_t seconds = 0;
    while (i < name.size() && i < 19 && name[i] >= '0' && name[i] <= '9')
        seconds = seconds * 10 + static_cast<std::uint64_t>(name[i++] - '0');
    if (i == 0 || i >= name.size() || name[i] != '.') return false;
    seconds_r = seconds;
    micro_r = 0;
    for (++i; i < name.size() && name[i] != '.' && name[i] != ':'; ++i) {
        if (name[i] != 'M') continue;
        std::uint32_t micro = 0;
        std::size_t j = i + 1;
        while (j < name.size() && j < i + 8 && name[j] >= '0' && name[j] <= '9')
            micro = micro * 10 + static_cast<std::uint32_t>(name[j++] - '0');
        if (j > i + 1) micro_r = micro;
        break;
    }
    return true;
}

// Where the header of data[0, have) ends (the offset just after its last
// line, before the empty line), or npos when more data is needed. lineStart
// and searchFrom carry the scan over from the previous call.
std::size_t HeaderEnd(const char* data, std::size_t have, std::size_t& lineStart,
                      std::size_t& searchFrom) {
    for (;;) {
        if (lineStart >= have) return std::string::npos;
        if (data[lineStart] == '\n') return lineStart;
        if (data[lineStart] == '\r') {
            if (lineStart + 1 >= have) return std::string::npos;
            if (data[lineStart + 1] == '\n') return lineStart;
        }
        if (searchFrom < lineStart) searchFrom = lineStart;
        const void* lf = std::memchr(data + searchFrom, '\n', have - searchFrom);
        if (lf == nullptr) {
            searchFrom = have;
            return std::string::npos;
        }
        lineStart = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    }
}

}  // namespace

bool MaildirStore::ReadHeader(int fd, std::vector<char>& buffer, std::string& header_r) {
    std::size_t have = 0;
    std::size_t lineStart = 0;
    std::size_t searchFrom = 0;
    std::size_t end = std::string::npos;
    for (;;) {
        if (have == kMaxHeader) {
            // Capped: up to the last complete line, or the whole cap when
            // there is none.
            end = lineStart > 0 ? lineStart : have;
            break;
        }
        // One chunk at a time, even into a buffer grown by an earlier mail.
        const std::size_t room = std::min(kChunk, kMaxHeader - have);
        if (buffer.size() < have + room) buffer.resize(have + room);
        const ssize_t got = read(fd, buffer.data() + have, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) {  // the whole file is header
            end = have;
            break;
        }
        have += static_cast<std::size_t>(got);
        end = HeaderEnd(buffer.data(), have, lineStart, searchFrom);
        if (end != std::string::npos) break;
    }
    header_r.assign(buffer.data(), end);
    return true;
}

bool MaildirStore::Open(const MapiManager& provider, const MailCredentials& /*who*/,
                        const Chaine& mailbox, const std::string& /*privateDirectory*/,
                        Chaine& error_r) {
    Close();
    return maildir_.Open(provider, mailbox, error_r);
}

MaildirStore::~MaildirStore() {
    EndWatch();
}

void MaildirStore::Close() {
    EndWatch();
    mark_.clear();
    maildir_.Close();
    locations_.clear();
}

bool MaildirStore::CheckOpen(Chaine& error_r) const {
    if (maildir_.IsOpen()) return true;
    error_r = Chaine("the Maildir store is not open");
    return false;
}

bool MaildirStore::Refresh(Chaine& error_r) {
    return CheckOpen(error_r);
}

int MaildirStore::FolderFd(const Location& where) const {
    return where.inCur ? maildir_.CurFd() : maildir_.NewFd();
}

std::string MaildirStore::PathOf(const Location& where) const {
    return maildir_.Path() + (where.inCur ? "cur/" : "new/") + where.name;
}

Chaine MaildirStore::Missing(const Chaine& id) const {
    return Chaine("there is no mail \"") + id + Chaine("\" in the Maildir ") +
           Chaine(maildir_.Path().c_str());
}

bool MaildirStore::Scan(std::vector<Found>& found_r, Chaine& error_r) {
    found_r.clear();
    locations_.clear();
    for (const bool inCur : {false, true}) {
        const int folderFd = inCur ? maildir_.CurFd() : maildir_.NewFd();
        const int walkFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = walkFd < 0 ? nullptr : fdopendir(walkFd);
        if (dir == nullptr) {
            const int error = errno;
            if (walkFd >= 0) close(walkFd);
            error_r = SystemError("cannot read the Maildir folder",
                                  maildir_.Path() + (inCur ? "cur/" : "new/"), error);
            return false;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) break;
            if (entry->d_name[0] == '.') continue;
            const std::string_view name(entry->d_name);
            bool regular = entry->d_type == DT_REG;
            std::uint64_t seconds = 0;
            std::uint32_t micro = 0;
            const bool timed = NameTime(name, seconds, micro);
            if (entry->d_type == DT_UNKNOWN || !timed) {
                struct stat info {};
                if (fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                regular = S_ISREG(info.st_mode);
                if (!timed) seconds = static_cast<std::uint64_t>(info.st_mtime);
            }
            const std::size_t unique = UniqueLength(name);
            if (!regular || unique == 0) continue;  // ":2,S" would have no id
            auto [it, added] = locations_.try_emplace(std::string(name.substr(0, unique)));
            if (!added) {
                // Moved from new/ to cur/ while the folders were read: keep cur/.
                if (!inCur || it->second.inCur) continue;
                it->second = Location{std::string(name), true};
                for (Found& found : found_r)
                    if (!found.inCur && found.uniqueLength == unique &&
                        std::string_view(found.name).substr(0, unique) == name.substr(0, unique)) {
                        found = Found{std::string(name), unique, true, seconds, micro};
                        break;
                    }
                continue;
            }
            it->second = Location{std::string(name), inCur};
            found_r.push_back(Found{std::string(name), unique, inCur, seconds, micro});
        }
        const int error = errno;
        closedir(dir);
        if (error != 0) {
            error_r = SystemError("cannot read the Maildir folder",
                                  maildir_.Path() + (inCur ? "cur/" : "new/"), error);
            return false;
        }
    }
    return true;
}

bool MaildirStore::List(std::vector<StoreEntry>& entries_r, bool withHeaders, Chaine& error_r) {
    entries_r.clear();
    if (!CheckOpen(error_r)) return false;
    // Before the folders are read: what comes meanwhile changes it again.
    const std::string mark = MarkNow();
    std::vector<Found> found;
    if (!Scan(found, error_r)) return false;
    mark_ = mark;
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.seconds != b.seconds) return a.seconds < b.seconds;
        if (a.microseconds != b.microseconds) return a.microseconds < b.microseconds;
        return a.name < b.name;
    });
    entries_r.reserve(found.size());
    for (const Found& mail : found) {
        const int folderFd = mail.inCur ? maildir_.CurFd() : maildir_.NewFd();
        StoreEntry entry;
        struct stat info {};
        if (withHeaders) {
            const int fd = openat(folderFd, mail.name.c_str(), kOpenFlags);
            if (fd < 0) {
                if (errno == ENOENT) {  // gone since the walk
                    locations_.erase(mail.name.substr(0, mail.uniqueLength));
                    continue;
                }
            } else {
                if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    ReadHeader(fd, buffer_, entry.header)) {
                    entry.size = static_cast<std::uint64_t>(info.st_size);
                    entry.hasHeader = true;
                } else {
                    entry.header.clear();
                }
                close(fd);
            }
        } else if (fstatat(folderFd, mail.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.size = static_cast<std::uint64_t>(info.st_size);
        } else if (errno == ENOENT) {
            locations_.erase(mail.name.substr(0, mail.uniqueLength));
            continue;
        }
        entry.id = Chaine(mail.name.data(), static_cast<std::uint32_t>(mail.uniqueLength));
        entry.seen = Flags(mail.name).find('S') != std::string_view::npos;
        Reduce(entry);
        entries_r.push_back(std::move(entry));
    }
    return true;
}

bool MaildirStore::Locate(const Chaine& id, bool rescan, Location*& where_r, Chaine& error_r) {
    where_r = nullptr;
    if (rescan) {
        std::vector<Found> found;
        if (!Scan(found, error_r)) return false;
    }
    const auto it = locations_.find(std::string(id.Text(), id.Length()));
    if (it != locations_.end()) where_r = &it->second;
    return true;
}

// First where the last walk saw the mail, then, when it was not there or
// has gone since, once more after a new walk.
template <class Operation>
bool MaildirStore::OnMail(const Chaine& id, Chaine& error_r, Operation&& operation) {
    if (!CheckOpen(error_r)) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Location* where = nullptr;
        if (!Locate(id, attempt == 1, where, error_r)) return false;
        if (where == nullptr) continue;
        switch (operation(*where)) {
            case Outcome::Done:
                return true;
            case Outcome::Failed:
                return false;
            case Outcome::Gone:
                break;
        }
    }
    error_r = Missing(id);
    return false;
}

bool MaildirStore::FetchHeader(const Chaine& id, std::string& header_r, Chaine& error_r) {
    header_r.clear();
    return OnMail(id, error_r, [&](Location& where) {
        const int fd = openat(FolderFd(where), where.name.c_str(), kOpenFlags);
        if (fd < 0) {
            if (errno == ENOENT) return Outcome::Gone;
            error_r = SystemError("cannot open the mail", PathOf(where), errno);
            return Outcome::Failed;
        }
        struct stat info {};
        bool done = fstat(fd, &info) == 0;
        int error = errno;
        if (done && !S_ISREG(info.st_mode)) {
            done = false;
            error = EINVAL;
        }
        if (done) {
            done = ReadHeader(fd, buffer_, header_r);
            error = errno;
        }
        close(fd);
        if (done) return Outcome::Done;
        header_r.clear();
        error_r = SystemError("cannot read the mail", PathOf(where), error);
        return Outcome::Failed;
    });
}

bool MaildirStore::FetchMessage(const Chaine& id, MessageFile& file_r, Chaine& error_r) {
    file_r.Reset();
    return OnMail(id, error_r, [&](Location& where) {
        struct stat info {};
        if (fstatat(FolderFd(where), where.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return Outcome::Gone;
            error_r = SystemError("cannot find the mail", PathOf(where), errno);
            return Outcome::Failed;
        }
        if (!S_ISREG(info.st_mode)) {
            error_r = Chaine("the mail ") + Chaine(PathOf(where).c_str()) +
                      Chaine(" is no longer a regular file");
            return Outcome::Failed;
        }
        file_r.Refer(PathOf(where));
        return Outcome::Done;
    });
}

bool MaildirStore::MarkRead(const Chaine& id, Chaine& error_r) {
    return OnMail(id, error_r, [&](Location& where) {
        const std::string_view name(where.name);
        const std::string_view flags = Flags(name);
        if (where.inCur && flags.find('S') != std::string_view::npos) return Outcome::Done;
        std::string sorted(flags);
        sorted += 'S';
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        std::string target(name.substr(0, UniqueLength(name)));
        target += ":2,";
        target += sorted;
        // Never over another file: one of the same identifier may be there.
        if (!MaildirDirectory::MoveWithoutReplacing(FolderFd(where), where.name, maildir_.CurFd(),
                                                    target)) {
            if (errno == ENOENT) return Outcome::Gone;
            error_r = errno == EEXIST
                          ? Chaine("cannot mark as read the mail ") +
                                Chaine(PathOf(where).c_str()) + Chaine(": another mail is named ") +
                                Chaine((maildir_.Path() + "cur/" + target).c_str())
                          : SystemError("cannot mark as read the mail", PathOf(where), errno);
            return Outcome::Failed;
        }
        where.name = std::move(target);
        where.inCur = true;
        return Outcome::Done;
    });
}

bool MaildirStore::Delete(const Chaine& id, Chaine& error_r) {
    return OnMail(id, error_r, [&](Location& where) {
        if (unlinkat(FolderFd(where), where.name.c_str(), 0) != 0) {
            if (errno == ENOENT) return Outcome::Gone;
            error_r = SystemError("cannot delete the mail", PathOf(where), errno);
            return Outcome::Failed;
        }
        locations_.erase(std::string(id.Text(), id.Length()));
        return Outcome::Done;
    });
}

std::string MaildirStore::MarkNow() const {
    struct stat info {};
    if (fstat(maildir_.NewFd(), &info) != 0) return {};
    return maildir_.Path() + " " + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

bool MaildirStore::Watch(const std::string& since, const pylo::ETimeStamp& /*now*/,
                         std::chrono::milliseconds slice, bool& arrived_r, Chaine& error_r) {
    arrived_r = false;
    if (!CheckOpen(error_r)) return false;
    if (!watching_) {
        watching_ = true;
        // The watch first, then the time: a mail between the two wakes it.
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ >= 0 &&
            inotify_add_watch(inotify_, (maildir_.Path() + "new").c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
            ::close(inotify_);
            inotify_ = -1;
        }
    }
    const std::string mark = MarkNow();
    if (since.empty() || mark != since) {
        arrived_r = true;
        return true;
    }
    if (inotify_ < 0) {
        std::this_thread::sleep_for(slice);
        arrived_r = MarkNow() != since;
        return true;
    }
    pollfd pfd{inotify_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(slice.count(), INT_MAX)));
    if (r < 0 && errno != EINTR) {
        const int error = errno;
        EndWatch();
        error_r = SystemError("cannot wait for new mail in", maildir_.Path() + "new/", error);
        return false;
    }
    arrived_r = r > 0;
    return true;
}

void MaildirStore::EndWatch() {
    if (inotify_ >= 0) ::close(inotify_);
    inotify_ = -1;
    watching_ = false;
}

}  // namespace EMapi
