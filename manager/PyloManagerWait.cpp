// PyloManager's wait for new mail.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"

using pylo::Chaine;

namespace {

constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kTicksPerSecond = 1000 * kTicksPerMillisecond;

// Set by StopWaiting; a lock-free atomic, so that a signal handler may.
std::atomic<bool> stopWaiting{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The manager's clock as a wait reads it: once StopWaiting was called, far
// past any wait's end.
pylo::ETimeStamp WaitNow() {
    if (stopWaiting.load()) return pylo::ETimeStamp::FromTicks(INT64_MAX / 2);
    return ManagerClock::Now();
}

// The longest stretch of real time between two readings of the clock: a
// fixed clock (a test's) moves only when set, so it is read often; the real
// one often enough for StopWaiting to be seen at once. Between the readings
// a watch goes on (an IDLE stays), so they cost nothing on the wire.
std::chrono::milliseconds Slice() {
    return ManagerClock::IsFixed() ? std::chrono::milliseconds(10) : std::chrono::milliseconds(250);
}

// Sleeps until the wait's clock reaches until.
void SleepUntil(const pylo::ETimeStamp& until) {
    for (;;) {
        const std::int64_t left = until - WaitNow();
        if (left <= 0) return;
        const auto wait =
            std::chrono::milliseconds((left + kTicksPerMillisecond - 1) / kTicksPerMillisecond);
        std::this_thread::sleep_for(std::min(wait, Slice()));
    }
}

}  // namespace

void PyloManager::StopWaiting(bool stop) {
    stopWaiting.store(stop);
}

bool PyloManager::WaitForIncoming(unsigned long seconds) {
    lastError_ = Chaine();
    if (stopWaiting.load()) return false;
    if (!scanned_) return true;  // the first ParseIncoming scans in any case
    const auto wait = static_cast<std::uint32_t>(std::min<unsigned long>(seconds, UINT32_MAX));
    const pylo::ETimeStamp start = WaitNow();
    const pylo::ETimeStamp end =
        pylo::ETimeStamp::FromTicks(start.Ticks() + std::int64_t{wait} * kTicksPerSecond);
    const std::int64_t every = std::int64_t{checkTime_ != 0 ? checkTime_ : kDefaultPollSeconds};
    if (iBeforeMapi()) {
        const EMapi::EMapiSession::WaitClock clock{&WaitNow, Slice()};
        switch (session_->WaitForNewMail(wait, clock)) {
            case EMapi::EMapiSession::WaitOutcome::kNewMail:
                failedWaits_ = 0;
                return true;
            case EMapi::EMapiSession::WaitOutcome::kTimeUp:
                failedWaits_ = 0;
                iAfterMapi(pending_.IsEmpty());
                return false;
            case EMapi::EMapiSession::WaitOutcome::kFailed: {
                iFailWithSession("the wait for new mail failed");
                iNoteError();
                iAfterMapi(pending_.IsEmpty());
                // Once at once; then 1 s, 2 s, 4 s ... up to the poll interval.
                const std::uint32_t failed = failedWaits_;
                if (failedWaits_ < 32) ++failedWaits_;
                if (failed == 0) return true;
                const std::int64_t backOff = std::min<std::int64_t>(
                    every, std::int64_t{1} << std::min<std::uint32_t>(failed - 1, 20));
                const pylo::ETimeStamp until =
                    pylo::ETimeStamp::FromTicks(start.Ticks() + backOff * kTicksPerSecond);
                SleepUntil(std::min(until, end));
                return !stopWaiting.load();
            }
            case EMapi::EMapiSession::WaitOutcome::kCannotWatch:
                break;
        }
    } else {
        iNoteError();
    }
    failedWaits_ = 0;
    // Polled: due the check time after the last scan started (a clock set
    // back before it counts as due, as for ParseIncoming).
    const pylo::ETimeStamp scanned = status_.ScanStarted();
    const pylo::ETimeStamp due =
        start < scanned ? start
                        : pylo::ETimeStamp::FromTicks(scanned.Ticks() + every * kTicksPerSecond);
    SleepUntil(std::min(due, end));
    iAfterMapi(pending_.IsEmpty());
    return !stopWaiting.load() && ManagerClock::Now() >= due;
}
