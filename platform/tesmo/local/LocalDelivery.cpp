#include "platform/tesmo/local/LocalDelivery.h"
#include "foundation/WriteAll.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/tesmo/local/MaildirDirectory.h"

namespace EMapi {

namespace {

using pylo::Chaine;

constexpr mode_t kMailMode = 0600;
constexpr std::size_t kCopyStep = std::size_t{1} << 30;
// Another file of the same name (another host with the same name and pid)
// is given up after this many fresh names.
constexpr int kNameAttempts = 4;

Chaine SystemReason(const char* what, int error) {
    return Chaine(what) + Chaine(": ") + Chaine(std::strerror(error));
}

// The host name as a Maildir file name may carry it.
const std::string& HostPart() {
    static const std::string host = [] {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
            std::strcpy(name, "localhost");
        std::string out;
        for (const char* p = name; *p != '\0'; ++p) {
            if (*p == '/') {
                out += "\\057";
            } else if (*p == ':') {
                out += "\\072";
            } else {
                out += *p;
            }
        }
        return out;
    }();
    return host;
}

bool CanFallBack(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF;
}

// Copies the whole of in (from its start) to out's current position,
// through the kernel where it can. False with errno set on failure.
bool CopyAll(int in, int out) {
    off_t offset = 0;
    bool kernelCopy = true;
    bool sendFile = true;
    for (;;) {
        if (kernelCopy) {
            const ssize_t got = copy_file_range(in, &offset, out, nullptr, kCopyStep, 0);
            if (got > 0) continue;
            if (got == 0) return true;
            if (errno == EINTR) continue;
            if (!CanFallBack(errno)) return false;
            kernelCopy = false;
        }
        if (sendFile) {
            const ssize_t got = sendfile(out, in, &offset, kCopyStep);
            if (got > 0) continue;
            if (got == 0) return true;
            if (errno == EINTR) continue;
            if (!CanFallBack(errno)) return false;
            sendFile = false;
        }
        char buffer[64 * 1024];
        const ssize_t got = pread(in, buffer, sizeof buffer, offset);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!pylo::WriteAll(out, buffer, static_cast<std::size_t>(got))) return false;
        offset += got;
    }
}

// Writes one copy of the mail open on in into the Maildir; false with
// reason_r set, leaving nothing in tmp/, when it could not.
bool DeliverInto(const MaildirDirectory& maildir, int in, Chaine& reason_r) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = LocalDelivery::UniqueName();
        const int out = openat(maildir.TmpFd(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kMailMode);
        if (out < 0) {
            if (errno == EEXIST) continue;
            reason_r = SystemReason("cannot create the mail file in tmp/", errno);
            return false;
        }
        bool written = fchmod(out, kMailMode) == 0 && CopyAll(in, out) && fsync(out) == 0;
        int error = errno;
        if (close(out) != 0 && written) {
            written = false;
            error = errno;
        }
        if (!written) {
            unlinkat(maildir.TmpFd(), name.c_str(), 0);
            reason_r = SystemReason("cannot write the mail file in tmp/", error);
            return false;
        }
        if (!MaildirDirectory::MoveWithoutReplacing(maildir.TmpFd(), name, maildir.NewFd(), name)) {
            error = errno;
            unlinkat(maildir.TmpFd(), name.c_str(), 0);
            if (error == EEXIST) continue;
            reason_r = SystemReason("cannot move the mail file into new/", error);
            return false;
        }
        if (fsync(maildir.NewFd()) != 0) {
            // The mail is in new/; only its durability is in doubt.
            reason_r = SystemReason("cannot flush the folder new/", errno);
            return false;
        }
        return true;
    }
    reason_r = Chaine("no unique file name could be found in tmp/ and new/");
    return false;
}

Chaine JoinAddresses(const std::vector<Chaine>& addresses) {
    Chaine out;
    for (const Chaine& address : addresses) {
        if (!out.IsEmpty()) out += ", ";
        out += address;
    }
    return out;
}

}  // namespace

std::string LocalDelivery::UniqueName() {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t number = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    std::string name = std::to_string(now.tv_sec);
    name += ".M";
    name += std::to_string(now.tv_nsec / 1000);
    name += 'P';
    name += std::to_string(getpid());
    name += 'Q';
    name += std::to_string(number);
    name += '.';
    name += HostPart();
    return name;
}

bool LocalDelivery::Send(const MapiManager& provider, const MailCredentials& /*who*/,
                         const Envelope& envelope, const std::string& messagePath, Chaine& error_r,
                         SizeLimit* limit_r) {
    if (envelope.recipients.empty()) {
        error_r = Chaine("the mail has no recipient");
        return false;
    }
    // Every address first: a refused one stops the mail before any copy.
    std::vector<std::pair<Chaine, std::string>> targets;
    for (const Chaine& recipient : envelope.recipients) {
        std::string path;
        if (!MaildirDirectory::PathOf(provider, recipient, path, error_r)) return false;
        bool known = false;
        for (const auto& target : targets) known = known || target.second == path;
        if (!known) targets.emplace_back(recipient, std::move(path));
    }

    const int in = open(messagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        error_r = Chaine("cannot open the mail to deliver ") + Chaine(messagePath.c_str()) +
                  Chaine(": ") + Chaine(std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(in);
        error_r = Chaine("the mail to deliver ") + Chaine(messagePath.c_str()) +
                  Chaine(" is not a regular file");
        return false;
    }
    if (!FitsProviderLimit(provider, static_cast<std::uint64_t>(info.st_size), error_r, limit_r)) {
        close(in);
        return false;
    }

    std::vector<Chaine> delivered;
    std::vector<Chaine> failed;
    Chaine reasons;
    for (const auto& [recipient, path] : targets) {
        MaildirDirectory maildir;
        Chaine reason;
        if (maildir.Open(provider, recipient, reason)) {
            if (DeliverInto(maildir, in, reason)) {
                delivered.push_back(recipient);
                continue;
            }
            reason = Chaine("Maildir ") + Chaine(path.c_str()) + Chaine(": ") + reason;
        }
        failed.push_back(recipient);
        if (!reasons.IsEmpty()) reasons += "; ";
        reasons += recipient + Chaine(": ") + reason;
    }
    close(in);
    if (failed.empty()) return true;
    if (delivered.empty()) {
        error_r = Chaine("the mail could not be delivered (") + reasons + Chaine(")");
    } else {
        error_r = Chaine("the mail was delivered to ") + JoinAddresses(delivered) +
                  Chaine(" but not to ") + JoinAddresses(failed) + Chaine(" (") + reasons +
                  Chaine(")");
    }
    return false;
}

}  // namespace EMapi
