// SigpipeGuard: keeps SIGPIPE from the host while a network call runs on this
// thread.
//
// libetpan writes to its sockets with write(), so a peer that went away
// would raise SIGPIPE, whose default action kills the process. For the life
// of a guard, SIGPIPE is blocked in the calling thread; on destruction a
// SIGPIPE that became pending meanwhile is consumed (only when it was not
// pending already before), and the thread's mask is restored. The write
// itself then fails with EPIPE, which the caller reports as an error.
// Process-wide signal handlers are never touched. Guards may nest.
#pragma once

#include <signal.h>

namespace EMapi {

class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool wasPending_;
    bool wasBlocked_;
};

}  // namespace EMapi
