#include "tools/pylo/StatusReport.h"

#include <ctime>
#include <sstream>

#include "tools/pylo/Terminal.h"

namespace pylo::tools {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;

const char* StateName(StatusReport::State state) {
    switch (state) {
        case StatusReport::kOk:
            return "ok";
        case StatusReport::kWarning:
            return "warning";
        case StatusReport::kCritical:
            break;
    }
    return "critical";
}

const char* OutcomeName(PyloStatus::Outcome outcome) {
    switch (outcome) {
        case PyloStatus::kSucceeded:
            return "succeeded";
        case PyloStatus::kFailed:
            return "failed";
        case PyloStatus::kNone:
            break;
    }
    return "none";
}

std::string Quoted(const std::string& utf8) {
    static const char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : utf8) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += {'\\', c};
        } else if (u < 0x20 || u == 0x7F) {
            quoted += {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
        } else {
            quoted.push_back(c);
        }
    }
    return quoted + "\"";
}

std::string JsonText(const Chaine& text) {
    return text.IsEmpty() ? std::string("null") : Quoted(ToUtf8(text));
}

std::string JsonInstant(const ETimeStamp& stamp) {
    return stamp.IsNull() ? std::string("null") : Quoted(StatusReport::Instant(stamp));
}

std::string Seconds(std::int64_t seconds) {
    return std::to_string(seconds) + " s";
}

}  // namespace

StatusReport::StatusReport(const std::string& subKey, const PyloStatus& status, bool published,
                           const ETimeStamp& now, std::uint32_t intervals,
                           std::uint64_t maxAgeSeconds)
    : subKey_(subKey), status_(status), published_(published), state_(kCritical) {
    std::uint64_t limit = maxAgeSeconds;
    if (limit == 0) limit = std::uint64_t{intervals} * status.CheckTime();
    if (!published) {
        reason_ = "no status was published for \"" + subKey + "\"";
    } else if (status.LastSuccess().IsNull()) {
        reason_ = "no scan has succeeded";
    } else if (const std::int64_t age = (now - status.LastSuccess()) / kTicksPerSecond;
               limit != 0 && age > static_cast<std::int64_t>(limit)) {
        reason_ = "no scan has succeeded for " + Seconds(age) + ", more than " +
                  Seconds(static_cast<std::int64_t>(limit));
    } else if (status.ScanOutcome() == PyloStatus::kFailed) {
        state_ = kWarning;
        reason_ = "the last scan failed";
    } else {
        state_ = kOk;
        reason_ = "the last scan succeeded";
    }
}

std::string StatusReport::Instant(const ETimeStamp& stamp) {
    if (stamp.IsNull()) return "never";
    static const std::int64_t epoch = ETimeStamp::FromDate(1970, 1, 1).Ticks();
    std::int64_t ticks = stamp.Ticks() - epoch;
    std::int64_t seconds = ticks / kTicksPerSecond;
    if (ticks % kTicksPerSecond < 0) --seconds;
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[40];
    if (::gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return "?";
    }
    return text;
}

std::string StatusReport::Text(std::string (*shown)(const Chaine&)) const {
    const PyloStatus& s = status_;
    std::ostringstream out;
    out << "state:          " << StateName(state_) << ": " << reason_ << "\n";
    if (!published_) return out.str();
    out << "updated:        " << Instant(s.Updated()) << "\n"
        << "last scan:      ";
    if (s.ScanOutcome() == PyloStatus::kNone) {
        out << "none\n";
    } else {
        out << Instant(s.ScanStarted()) << " to " << Instant(s.ScanEnded()) << ", "
            << OutcomeName(s.ScanOutcome());
        if (!s.ScanError().IsEmpty()) out << ": " << shown(s.ScanError());
        if (s.ScanSkipped() != 0) out << " (" << s.ScanSkipped() << " mails skipped)";
        out << "\n";
    }
    out << "last success:   " << Instant(s.LastSuccess()) << "\n"
        << "last error:     ";
    if (s.LastError().IsEmpty()) {
        out << "none\n";
    } else {
        out << Instant(s.LastErrorTime()) << ": " << shown(s.LastError()) << "\n";
    }
    out << "pending:        " << s.Pending() << "\n"
        << "discarded:      " << s.Discarded() << "\n";
    if (s.Stalled() != 0) {
        out << "stalled parts:  " << s.Stalled()
            << " mails sent in parts, incomplete: " << shown(s.StalledNote()) << "\n";
    }
    out << "next scan due:  "
        << (s.NextScanDue().IsNull() ? std::string("none (no periodic scan)")
                                     : Instant(s.NextScanDue()))
        << "\n"
        << "check time:     " << Seconds(s.CheckTime()) << "\n"
        << "logged on:      " << (s.LoggedOn() ? "yes" : "no") << "\n";
    return out.str();
}

std::string StatusReport::Json() const {
    const PyloStatus& s = status_;
    std::ostringstream out;
    out << "{\"sub_key\":" << Quoted(subKey_) << ",\"state\":\"" << StateName(state_)
        << "\",\"reason\":" << Quoted(reason_);
    if (!published_) return out.str() + "}\n";
    out << ",\"updated\":" << JsonInstant(s.Updated())
        << ",\"last_scan\":{\"started\":" << JsonInstant(s.ScanStarted())
        << ",\"ended\":" << JsonInstant(s.ScanEnded()) << ",\"outcome\":\""
        << OutcomeName(s.ScanOutcome()) << "\",\"error\":" << JsonText(s.ScanError())
        << ",\"skipped\":" << s.ScanSkipped()
        << "},\"last_success\":" << JsonInstant(s.LastSuccess()) << ",\"last_error\":";
    if (s.LastError().IsEmpty()) {
        out << "null";
    } else {
        out << "{\"text\":" << JsonText(s.LastError())
            << ",\"time\":" << JsonInstant(s.LastErrorTime()) << "}";
    }
    out << ",\"pending\":" << s.Pending() << ",\"discarded\":" << s.Discarded()
        << ",\"stalled\":{\"count\":" << s.Stalled() << ",\"oldest\":" << JsonText(s.StalledNote())
        << "}"
        << ",\"next_scan_due\":" << JsonInstant(s.NextScanDue())
        << ",\"check_time\":" << s.CheckTime()
        << ",\"logged_on\":" << (s.LoggedOn() ? "true" : "false") << "}\n";
    return out.str();
}

}  // namespace pylo::tools
