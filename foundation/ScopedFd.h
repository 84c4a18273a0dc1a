// ScopedFd: a file descriptor that is closed when its scope ends. A negative
// descriptor (a failed open) is held too, and closes nothing.
#pragma once

#include <unistd.h>

namespace pylo {

struct ScopedFd {
    explicit ScopedFd(int descriptor) noexcept : fd(descriptor) {}
    ~ScopedFd() {
        if (fd >= 0) ::close(fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int fd;
};

}  // namespace pylo
