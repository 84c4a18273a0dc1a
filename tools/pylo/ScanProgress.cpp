#include "tools/pylo/ScanProgress.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "tools/pylo/Terminal.h"

namespace pylo::tools {

namespace {

constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kEvery = std::chrono::milliseconds(100);

bool Starts(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

ScanProgress::ScanProgress(std::string what)
    : what_(std::move(what)),
      active_(IsTerminal(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()),
      lastShown_(start_) {
    if (active_) previous_ = Install(this);
}

ScanProgress::~ScanProgress() {
    if (!active_) return;
    Install(previous_);
    if (shown_) std::fputs("\r\033[K", stderr);
}

void ScanProgress::OnCall(const EMapi::EMapiSession&, const char* call) {
    // A walk step that found a mail ends in "=1 -> id"; the last one in "=0".
    if (Starts(call, "FindNextMessageID(") && std::strstr(call, ")=1") != nullptr) ++walked_;
    if (Starts(call, "GetMessage(") && std::strstr(call, ")=1") != nullptr) ++read_;
    Show(false);
}

void ScanProgress::Show(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && (now - start_ < kQuiet || now - lastShown_ < kEvery)) return;
    lastShown_ = now;
    shown_ = true;
    std::fprintf(stderr, "\r\033[K%s: %ld mails, %ld messages read", what_.c_str(), walked_, read_);
    std::fflush(stderr);
}

}  // namespace pylo::tools
