#include "tools/pylo/ScanProgress.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/tesmo/EMapiSession.h"
#include "tools/pylo/Terminal.h"

namespace pylo::tools {

namespace {

constexpr auto kEvery = std::chrono::milliseconds(100);

bool Starts(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ScanProgress::ScanProgress(std::string what, int fd, std::chrono::milliseconds quiet)
    : what_(std::move(what)), fd_(fd), quiet_(quiet), active_(IsTerminal(fd)) {
    if (!active_) return;
    previous_ = Install(this);
    thread_ = std::thread([this] { Draw(); });
}

ScanProgress::~ScanProgress() {
    Clear();
}

void ScanProgress::Clear() {
    if (!active_) return;
    active_ = false;
    Install(previous_);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (shown_) WriteAll(fd_, "\r\033[K");
}

void ScanProgress::OnCall(const EMapi::EMapiSession& session, const char* call) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (Starts(call, "FindNextMessageID(")) {
        // A walk from the start is given no identifier; a step that found
        // a mail ends in "=1 -> id", the last one in "=0".
        if (Starts(call, "FindNextMessageID(\"\",")) walked_ = 0;
        if (std::strstr(call, ")=1") != nullptr) {
            ++walked_;
            walking_ = true;
            listed_ = session.ListedMails();
        }
    } else if (Starts(call, "GetMessage(") && std::strstr(call, ")=1") != nullptr) {
        ++read_;
    }
}

std::string ScanProgress::Text() const {
    if (!walking_) return what_ + "...";
    return what_ + ": " + std::to_string(walked_) + " of " + std::to_string(listed_) + " mails, " +
           std::to_string(read_) + " messages read";
}

void ScanProgress::Draw() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, quiet_, [this] { return stop_; })) return;
    std::string drawn;
    for (;;) {
        const std::string text = Text();
        if (text != drawn) {
            drawn = text;
            shown_ = true;
            // A terminal that blocks (stopped output) holds up the line only,
            // not the calls that count.
            lock.unlock();
            WriteAll(fd_, "\r\033[K" + text);
            lock.lock();
        }
        if (wake_.wait_for(lock, kEvery, [this] { return stop_; })) return;
    }
}

}  // namespace pylo::tools
