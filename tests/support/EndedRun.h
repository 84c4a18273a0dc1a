// The tag of a run that has ended (ProcessInstance.h), for the tests of what
// such a run leaves behind: a child's tag, read once the child is reaped.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/process/ProcessInstance.h"

namespace pylo::testing_support {

inline std::string EndedRunTag() {
    int fds[2];
    if (pipe(fds) != 0) return std::string();
    const pid_t child = fork();
    if (child == 0) {
        const std::string tag = ProcessTag();
        const ssize_t written = write(fds[1], tag.data(), tag.size());
        _exit(written == static_cast<ssize_t>(tag.size()) ? 0 : 1);
    }
    close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = child > 0 ? read(fds[0], buffer, sizeof buffer) : 0;
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace pylo::testing_support
