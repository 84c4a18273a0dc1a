#include "platform/tesmo/backend/SigpipeGuard.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace EMapi {

namespace {
bool Pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}
}  // namespace

SigpipeGuard::SigpipeGuard() : wasPending_(Pending()) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
    if (!wasPending_ && !wasBlocked_ && Pending()) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{0, 0};
        // A SIGPIPE for this thread is taken here, so the unblocking below
        // cannot deliver it. (One sent to the whole process may be taken by
        // another thread instead; then there is nothing left to consume.)
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    if (!wasBlocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace EMapi
