// Running a piece of a test in a forked child process, for what lives once
// per process (caches, the process storage, the locale).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "foundation/process/NamedObject.h"

namespace pylo::testing_support {

// Runs body in a child and returns its result as the child's exit status, or
// 100 + the signal that ended it. The child leaves with _exit after releasing
// its own process-wide objects, as a normal exit would, without running the
// parent's exit handlers a second time.
inline int RunInChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int status = body();
        ExitNamedObjects();
        _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace pylo::testing_support
