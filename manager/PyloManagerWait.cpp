// PyloManager's wait for new mail.
#include <algorithm>
#include <chrono>
#include <thread>

#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"

using pylo::Chaine;

namespace {

constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kTicksPerSecond = 1000 * kTicksPerMillisecond;

// The longest stretch of real time between two readings of the clock: a
// fixed clock (a test's) moves only when set, so it is read often.
std::chrono::milliseconds Slice() {
    return ManagerClock::IsFixed() ? std::chrono::milliseconds(10) : std::chrono::seconds(60);
}

// Sleeps until the manager's clock reaches until.
void SleepUntil(const pylo::ETimeStamp& until) {
    for (;;) {
        const std::int64_t left = until - ManagerClock::Now();
        if (left <= 0) return;
        const auto wait =
            std::chrono::milliseconds((left + kTicksPerMillisecond - 1) / kTicksPerMillisecond);
        std::this_thread::sleep_for(std::min(wait, Slice()));
    }
}

}  // namespace

bool PyloManager::WaitForIncoming(unsigned long seconds) {
    lastError_ = Chaine();
    if (!scanned_) return true;  // the first ParseIncoming scans in any case
    const auto wait = static_cast<std::uint32_t>(std::min<unsigned long>(seconds, UINT32_MAX));
    const pylo::ETimeStamp start = ManagerClock::Now();
    if (iBeforeMapi()) {
        const EMapi::EMapiSession::WaitClock clock{&ManagerClock::Now, Slice()};
        switch (session_->WaitForNewMail(wait, clock)) {
            case EMapi::EMapiSession::WaitOutcome::kNewMail:
                return true;
            case EMapi::EMapiSession::WaitOutcome::kTimeUp:
                iAfterMapi(pending_.IsEmpty());
                return false;
            case EMapi::EMapiSession::WaitOutcome::kFailed:
                iFailWithSession("the wait for new mail failed");
                iNoteError();
                iAfterMapi(pending_.IsEmpty());
                return true;
            case EMapi::EMapiSession::WaitOutcome::kCannotWatch:
                break;
        }
    } else {
        iNoteError();
    }
    // Polled: due the check time after the last scan started (a clock set
    // back before it counts as due, as for ParseIncoming).
    const std::int64_t every = std::int64_t{checkTime_ != 0 ? checkTime_ : kDefaultPollSeconds};
    const pylo::ETimeStamp scanned = status_.ScanStarted();
    const pylo::ETimeStamp due =
        start < scanned ? start
                        : pylo::ETimeStamp::FromTicks(scanned.Ticks() + every * kTicksPerSecond);
    const pylo::ETimeStamp end =
        pylo::ETimeStamp::FromTicks(start.Ticks() + std::int64_t{wait} * kTicksPerSecond);
    SleepUntil(std::min(due, end));
    iAfterMapi(pending_.IsEmpty());
    return ManagerClock::Now() >= due;
}
