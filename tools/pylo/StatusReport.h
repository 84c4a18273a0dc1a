// StatusReport: what `pylo status` makes of a manager's published status
// (PyloStatus), for a person or a monitoring check.
//
// The state, from the status and the instant of the check:
//   kOk        the last scan succeeded, within the limit;
//   kWarning   the last scan failed, but one succeeded within the limit;
//   kCritical  no scan succeeded within the limit, none ever did, or no
//              status was published at all.
// The limit is maxAgeSeconds when it is not 0, else intervals times the
// published check time; with neither (a check time of 0 and no maximum age)
// any success counts, however old. Its numbers are the exit codes of the
// command (0, 1, 2), as monitoring checks read them.
//
// Text(): one "label: value" line each, instants in UTC (ISO 8601), texts
// made fit for a terminal by the caller's shown. Json(): one object, UTF-8,
// with the keys "sub_key", "state", "reason", "updated", "last_scan"
// ({"started", "ended", "outcome", "error", "skipped"}), "last_success",
// "last_error" ({"text", "time"}), "pending", "discarded", "next_scan_due",
// "check_time", "logged_on"; instants as ISO 8601 strings, null when never.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ETimeStamp.h"
#include "manager/PyloStatus.h"

namespace pylo::tools {

class StatusReport {
public:
    enum State : int { kOk = 0, kWarning = 1, kCritical = 2 };

    // published false: no status file was found.
    StatusReport(const std::string& subKey, const PyloStatus& status, bool published,
                 const pylo::ETimeStamp& now, std::uint32_t intervals, std::uint64_t maxAgeSeconds);

    State GetState() const { return state_; }
    // Why the state is what it is, one sentence without final stop.
    const std::string& Reason() const { return reason_; }

    std::string Text(std::string (*shown)(const pylo::Chaine&)) const;
    std::string Json() const;

    // An instant as "2024-05-01T08:30:00Z"; "never" for the null stamp.
    static std::string Instant(const pylo::ETimeStamp& stamp);

private:
    std::string subKey_;
    PyloStatus status_;
    bool published_;
    State state_;
    std::string reason_;
};

}  // namespace pylo::tools
