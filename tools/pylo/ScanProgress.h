// ScanProgress: a line on the terminal that says what a long mail operation
// of the pylo command is doing.
//
// While it lives it watches the calls of the process's mail sessions
// (EMapi::SessionCallObserver): the walk of the mailbox and the messages
// read. Once the operation has lasted `quiet` (half a second unless told),
// it writes on fd, at most ten times a second and only when the text
// changed:
//   "\r<what>..."                                until a walk starts (a
//                                                 logon waiting for its
//                                                 server, say);
//   "\r<what>: N of M mails, K messages read"    once a walk listed M mails.
// A thread of its own writes the line, so that it shows while a call waits.
// Clear, or the destructor, stops the thread and clears the line ("\r\033[K"
// when one was written): clear it before anything else goes to the terminal.
// Nothing is written when fd is no terminal. Only one may live at a time; it
// observes the thread that made it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tesmo/session/SessionCallObserver.h"

namespace pylo::tools {

class ScanProgress : public EMapi::SessionCallObserver {
public:
    static constexpr std::chrono::milliseconds kQuiet{500};

    explicit ScanProgress(std::string what, int fd = STDERR_FILENO,
                          std::chrono::milliseconds quiet = kQuiet);
    ~ScanProgress() override;
    ScanProgress(const ScanProgress&) = delete;
    ScanProgress& operator=(const ScanProgress&) = delete;

    void OnCall(const EMapi::EMapiSession& session, const char* call) override;

    // Stops watching and clears the line; then does nothing more.
    void Clear();

private:
    std::string Text() const;  // under mutex_
    void Draw();               // the thread

    const std::string what_;
    const int fd_;
    const std::chrono::milliseconds quiet_;
    bool active_;
    EMapi::SessionCallObserver* previous_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool shown_ = false;
    bool walking_ = false;
    long walked_ = 0;
    long read_ = 0;
    std::size_t listed_ = 0;
    std::thread thread_;
};

}  // namespace pylo::tools
