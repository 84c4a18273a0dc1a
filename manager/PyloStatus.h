// PyloStatus: how a manager's polling is going, as PyloManager::Status()
// reports it and as a manager publishes it for a monitoring check (`pylo
// status`).
//
// Members, each with its accessor pair; instants are ManagerClock's (UTC),
// the null stamp meaning "never" or "none":
//   ScanStarted(), ScanEnded()  the last scan that ran (ParseIncoming found
//                               it due), start and end
//   ScanOutcome()               how it ended: kNone before the first scan,
//                               kSucceeded (the session opened and the walk
//                               went to the end of the inbox; mails it
//                               skipped do not count against it) or kFailed
//   ScanError()                 why it failed; empty otherwise
//   ScanSkipped()               how many mails it skipped (SkippedMails)
//   LastSuccess()               the end of the last scan that succeeded
//   LastError(), LastErrorTime()  the last reason any mail operation gave
//                               (PyloManager::LastError) and when; these stay
//                               when later operations go right
//   Pending(), Discarded()      the sizes of the two lists
//   Stalled(), StalledNote()    how many mails sent in parts the last scan
//                               that went to the end of the inbox found
//                               incomplete for longer than
//                               PyloManager::kStalledPartsDays, their parts
//                               left in the mailbox; and which is the oldest
//                               (its subject, parts there, since when)
//   NextScanDue()               from when on a ParseIncoming call scans by
//                               the polling settings alone: the next call on
//                               a manager that never scanned, else the last
//                               periodic check plus the check time; null with
//                               a check time of 0 (no periodic scan)
//   CheckTime()                 the check time, seconds
//   LoggedOn()                  whether the session is logged on
//   Updated()                   when this status was taken
//
// The published form. Save writes the status as lines "key=value" (keys as
// the accessors, in lower case with "-"; instants in ticks; texts in the
// Windows-1252 bytes they hold, line breaks and other control bytes turned
// into blanks) in one atomic replacement of the file, mode 0600. Load reads
// such a file back: unknown keys and malformed lines are passed over, so
// that later versions may add keys. PathFor gives the file of a settings
// section: <data dir>/pylo/status/<section>.status, the section's name
// folded to lower case with every byte but a letter, a digit, "-" and "_"
// written as "%XX", so that no name reaches outside that directory.
//
// A value type. Nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Chaine.h"
#include "foundation/ETimeStamp.h"
#include "message/PyloExport.h"

class PYLO_EXPORT PyloStatus {
public:
    enum Outcome : int { kNone = 0, kSucceeded = 1, kFailed = 2 };

    pylo::ETimeStamp& ScanStarted() { return scanStarted_; }
    const pylo::ETimeStamp& ScanStarted() const { return scanStarted_; }
    pylo::ETimeStamp& ScanEnded() { return scanEnded_; }
    const pylo::ETimeStamp& ScanEnded() const { return scanEnded_; }
    Outcome& ScanOutcome() { return scanOutcome_; }
    Outcome ScanOutcome() const { return scanOutcome_; }
    pylo::Chaine& ScanError() { return scanError_; }
    const pylo::Chaine& ScanError() const { return scanError_; }
    std::uint32_t& ScanSkipped() { return scanSkipped_; }
    std::uint32_t ScanSkipped() const { return scanSkipped_; }
    pylo::ETimeStamp& LastSuccess() { return lastSuccess_; }
    const pylo::ETimeStamp& LastSuccess() const { return lastSuccess_; }
    pylo::Chaine& LastError() { return lastError_; }
    const pylo::Chaine& LastError() const { return lastError_; }
    pylo::ETimeStamp& LastErrorTime() { return lastErrorTime_; }
    const pylo::ETimeStamp& LastErrorTime() const { return lastErrorTime_; }
    std::uint32_t& Pending() { return pending_; }
    std::uint32_t Pending() const { return pending_; }
    std::uint32_t& Discarded() { return discarded_; }
    std::uint32_t Discarded() const { return discarded_; }
    std::uint32_t& Stalled() { return stalled_; }
    std::uint32_t Stalled() const { return stalled_; }
    pylo::Chaine& StalledNote() { return stalledNote_; }
    const pylo::Chaine& StalledNote() const { return stalledNote_; }
    pylo::ETimeStamp& NextScanDue() { return nextScanDue_; }
    const pylo::ETimeStamp& NextScanDue() const { return nextScanDue_; }
    std::uint32_t& CheckTime() { return checkTime_; }
    std::uint32_t CheckTime() const { return checkTime_; }
    bool& LoggedOn() { return loggedOn_; }
    bool LoggedOn() const { return loggedOn_; }
    pylo::ETimeStamp& Updated() { return updated_; }
    const pylo::ETimeStamp& Updated() const { return updated_; }

    // The file of the settings section subKey; empty when there is no data
    // directory.
    static pylo::Chaine PathFor(const pylo::Chaine& subKey);

    // The published form, and back. FromText keeps what it cannot read as
    // it was in a new status.
    std::string ToText() const;
    static PyloStatus FromText(const std::string& text);

    // Writes the published form to path, making the missing directories
    // (mode 0700); false when it cannot be written (the old file stays).
    bool Save(const pylo::Chaine& path) const;
    enum class LoadResult { kRead, kMissing, kFailed };
    // Reads the file at path into status_r (a new status unless kRead);
    // kFailed for a file that is not a regular file, larger than 64 KiB, or
    // unreadable.
    static LoadResult Load(const pylo::Chaine& path, PyloStatus& status_r);

private:
    pylo::ETimeStamp scanStarted_;
    pylo::ETimeStamp scanEnded_;
    Outcome scanOutcome_ = kNone;
    pylo::Chaine scanError_;
    std::uint32_t scanSkipped_ = 0;
    pylo::ETimeStamp lastSuccess_;
    pylo::Chaine lastError_;
    pylo::ETimeStamp lastErrorTime_;
    std::uint32_t pending_ = 0;
    std::uint32_t discarded_ = 0;
    std::uint32_t stalled_ = 0;
    pylo::Chaine stalledNote_;
    pylo::ETimeStamp nextScanDue_;
    std::uint32_t checkTime_ = 0;
    bool loggedOn_ = false;
    pylo::ETimeStamp updated_;
};
