// A pseudo-terminal for the tests that look at what a person would see on
// the terminal: escape sequences, progress lines and where they are cleared.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace pylo::testing_support {

// Opens a pseudo-terminal that passes bytes as they are written (no CR added
// before a line end): its master end, which reads what the slave end was
// sent, and the slave end, both close-on-exec. False when there is none.
inline bool OpenTerminal(int& master_r, int& slave_r) {
    master_r = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    slave_r = -1;
    if (master_r < 0 || ::grantpt(master_r) != 0 || ::unlockpt(master_r) != 0) return false;
    slave_r = ::open(::ptsname(master_r), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave_r < 0 || ::tcgetattr(slave_r, &mode) != 0) return false;
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    return ::tcsetattr(slave_r, TCSANOW, &mode) == 0;
}

}  // namespace pylo::testing_support
