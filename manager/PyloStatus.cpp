#include "manager/PyloStatus.h"

#include <charconv>
#include <sstream>

#include "manager/state/StateDirectory.h"
#include "platform/pavrin/IniFileIo.h"

using pylo::Chaine;
using pylo::ETimeStamp;

namespace {

constexpr std::size_t kMaxFileSize = 64 * 1024;

// A text on one line: control bytes become blanks.
std::string OneLine(const Chaine& text) {
    std::string line(text.Text(), text.Length());
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return line;
}

template <typename Number>
bool ReadNumber(const std::string& text, Number& value_r) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    value_r = value;
    return true;
}

}  // namespace

Chaine PyloStatus::PathFor(const Chaine& subKey) {
    const Chaine directory = StateDirectory::Path("status");
    if (directory.IsEmpty()) return Chaine();
    return directory + "/" + StateDirectory::FileName(subKey).c_str() + ".status";
}

std::string PyloStatus::ToText() const {
    std::ostringstream out;
    out << "updated=" << updated_.Ticks() << "\n"
        << "scan-started=" << scanStarted_.Ticks() << "\n"
        << "scan-ended=" << scanEnded_.Ticks() << "\n"
        << "scan-outcome=" << static_cast<int>(scanOutcome_) << "\n"
        << "scan-error=" << OneLine(scanError_) << "\n"
        << "scan-skipped=" << scanSkipped_ << "\n"
        << "last-success=" << lastSuccess_.Ticks() << "\n"
        << "last-error=" << OneLine(lastError_) << "\n"
        << "last-error-time=" << lastErrorTime_.Ticks() << "\n"
        << "pending=" << pending_ << "\n"
        << "discarded=" << discarded_ << "\n"
        << "stalled=" << stalled_ << "\n"
        << "stalled-note=" << OneLine(stalledNote_) << "\n"
        << "next-scan-due=" << nextScanDue_.Ticks() << "\n"
        << "check-time=" << checkTime_ << "\n"
        << "logged-on=" << (loggedOn_ ? 1 : 0) << "\n";
    return out.str();
}

PyloStatus PyloStatus::FromText(const std::string& text) {
    PyloStatus status;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        std::int64_t ticks = 0;
        const struct {
            const char* key;
            ETimeStamp* stamp;
        } stamps[] = {{"updated", &status.updated_},
                      {"scan-started", &status.scanStarted_},
                      {"scan-ended", &status.scanEnded_},
                      {"last-success", &status.lastSuccess_},
                      {"last-error-time", &status.lastErrorTime_},
                      {"next-scan-due", &status.nextScanDue_}};
        for (const auto& stamp : stamps) {
            if (key == stamp.key && ReadNumber(value, ticks)) {
                *stamp.stamp = ETimeStamp::FromTicks(ticks);
            }
        }
        const struct {
            const char* key;
            std::uint32_t* number;
        } numbers[] = {{"scan-skipped", &status.scanSkipped_},
                       {"pending", &status.pending_},
                       {"discarded", &status.discarded_},
                       {"stalled", &status.stalled_},
                       {"check-time", &status.checkTime_}};
        for (const auto& number : numbers) {
            if (key == number.key) ReadNumber(value, *number.number);
        }
        int flag = 0;
        if (key == "scan-outcome" && ReadNumber(value, flag) && flag >= kNone && flag <= kFailed) {
            status.scanOutcome_ = static_cast<Outcome>(flag);
        } else if (key == "logged-on" && ReadNumber(value, flag)) {
            status.loggedOn_ = flag != 0;
        } else if (key == "scan-error") {
            status.scanError_ = Chaine(value.data(), static_cast<std::uint32_t>(value.size()));
        } else if (key == "last-error") {
            status.lastError_ = Chaine(value.data(), static_cast<std::uint32_t>(value.size()));
        } else if (key == "stalled-note") {
            status.stalledNote_ = Chaine(value.data(), static_cast<std::uint32_t>(value.size()));
        }
    }
    return status;
}

bool PyloStatus::Save(const Chaine& path) const {
    if (path.IsEmpty() || !StateDirectory::MakeFor(path)) return false;
    return pylo::ini::ReplaceFile(path, ToText());
}

PyloStatus::LoadResult PyloStatus::Load(const Chaine& path, PyloStatus& status_r) {
    status_r = PyloStatus();
    std::string text;
    switch (pylo::ini::ReadWholeFile(path, kMaxFileSize, text)) {
        case pylo::ini::ReadStatus::kRead:
            status_r = FromText(text);
            return LoadResult::kRead;
        case pylo::ini::ReadStatus::kMissing:
            return LoadResult::kMissing;
        case pylo::ini::ReadStatus::kFailed:
            break;
    }
    return LoadResult::kFailed;
}
