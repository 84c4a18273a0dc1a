// PyloManager's status: what it reports of its polling, and its publication.
#include "manager/PyloManager.h"

#include "manager/ManagerClock.h"

using pylo::Chaine;

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;

}  // namespace

void PyloManager::iNoteError() const {
    if (lastError_.IsEmpty()) return;
    status_.LastError() = lastError_;
    status_.LastErrorTime() = ManagerClock::Now();
}

PyloStatus PyloManager::Status() const {
    PyloStatus status = status_;
    status.Updated() = ManagerClock::Now();
    status.Pending() = pending_.Size();
    status.Discarded() = discarded_.Size();
    status.CheckTime() = checkTime_;
    status.LoggedOn() = session_.IsLoggedOn();
    if (!scanned_) {
        status.NextScanDue() = status.Updated();
    } else if (checkTime_ == 0) {
        status.NextScanDue() = pylo::ETimeStamp();
    } else {
        status.NextScanDue() = pylo::ETimeStamp::FromTicks(
            lastCheckTime_.Ticks() + std::int64_t{checkTime_} * kTicksPerSecond);
    }
    return status;
}

void PyloManager::iEndScan(bool succeeded) {
    status_.ScanEnded() = ManagerClock::Now();
    status_.ScanOutcome() = succeeded ? PyloStatus::kSucceeded : PyloStatus::kFailed;
    status_.ScanError() = succeeded ? Chaine() : lastError_;
    status_.ScanSkipped() = skipped_.Count();
    if (succeeded) status_.LastSuccess() = status_.ScanEnded();
    if (publishStatus_) Status().Save(PyloStatus::PathFor(subKey_));
}

bool PyloManager::SetPublishStatus(bool publish) {
    publishStatus_ = publish;
    return true;
}
