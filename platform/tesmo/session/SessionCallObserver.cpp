#include "platform/tesmo/session/SessionCallObserver.h"

#include <atomic>

namespace EMapi {

namespace {
std::atomic<SessionCallObserver*> g_observer{nullptr};
}  // namespace

SessionCallObserver::~SessionCallObserver() = default;

void SessionCallObserver::OnStoreCall(const EMapiSession& /*session*/, const char* /*call*/) {}

SessionCallObserver* SessionCallObserver::Install(SessionCallObserver* observer) {
    return g_observer.exchange(observer, std::memory_order_acq_rel);
}

SessionCallObserver* SessionCallObserver::Installed() {
    return g_observer.load(std::memory_order_acquire);
}

}  // namespace EMapi
