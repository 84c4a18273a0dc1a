/*
 * Repeats write(2) on the unwritten rest until none is left, so an empty input succeeds without a
 * call.
 */
#include "foundation/WriteAll.h"

#include <unistd.h>
#include <cerrno>

namespace pylo {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A return of zero is no error to write(2), so errno must be set here.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace pylo
