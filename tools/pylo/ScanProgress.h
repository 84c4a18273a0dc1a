// ScanProgress: a line on the terminal that counts what a long mailbox scan
// has done, for the pylo command.
//
// While it lives it watches the calls of the process's mail sessions
// (EMapi::SessionCallObserver): mails walked and messages read. Once the
// work has lasted half a second it writes, at most ten times a second,
// "\r<what>: N mails, M messages read" on standard error, and clears the line
// when it goes. Nothing is written when standard error is no terminal. Only
// one may live at a time; it observes the thread that made it.
#pragma once

#include <chrono>
#include <string>

#include "platform/tesmo/session/SessionCallObserver.h"

namespace pylo::tools {

class ScanProgress : public EMapi::SessionCallObserver {
public:
    explicit ScanProgress(std::string what);
    ~ScanProgress() override;
    ScanProgress(const ScanProgress&) = delete;
    ScanProgress& operator=(const ScanProgress&) = delete;

    void OnCall(const EMapi::EMapiSession& session, const char* call) override;

private:
    void Show(bool force);

    std::string what_;
    bool active_;
    bool shown_ = false;
    long walked_ = 0;
    long read_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastShown_;
    EMapi::SessionCallObserver* previous_ = nullptr;
};

}  // namespace pylo::tools
