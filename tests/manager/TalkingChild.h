// TalkingChild: a piece of a test run in a forked child process that talks
// with the test by lines of text, for what must not outlive one try (the
// process-wide mail cache, the peak memory, a crash or a hang to be seen
// from outside).
//
// The constructor forks; the child runs body with its end of the link and
// leaves with _exit(body's result) after releasing its process-wide objects
// (as testing_support::RunInChild does), and dies with the test process. The
// two sides exchange lines (no line feed inside) with Send and Receive; a
// Receive gives up after its time limit, or when the other side is gone.
// Wait gives the child's exit status, 100 + the signal that ended it, or -1
// when it did not end within the limit (it is then killed). The destructor
// kills and reaps a child still running.
//
// One thread on each side uses the link.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "foundation/process/NamedObject.h"

namespace pylo::manager_testing {

class TalkingChild {
public:
    // One end of the link.
    class Link {
    public:
        Link(int in, int out) : in_(in), out_(out) {}
        bool Send(const std::string& line) const {
            const std::string text = line + "\n";
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        }
        bool Receive(std::string& line_r, std::chrono::milliseconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const std::size_t end = pending_.find('\n');
                if (end != std::string::npos) {
                    line_r = pending_.substr(0, end);
                    pending_.erase(0, end + 1);
                    return true;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd wait = {in_, POLLIN, 0};
                if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
                char buffer[4096];
                const ssize_t n = ::read(in_, buffer, sizeof buffer);
                if (n <= 0) return false;
                pending_.append(buffer, static_cast<std::size_t>(n));
            }
        }

    private:
        int in_;
        int out_;
        std::string pending_;
    };

    explicit TalkingChild(const std::function<int(Link&)>& body) {
        int down[2];
        int up[2];
        if (::pipe2(down, O_CLOEXEC) != 0) return;
        if (::pipe2(up, O_CLOEXEC) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(down[1]);
            ::close(up[0]);
            Link link(down[0], up[1]);
            const int status = body(link);
            std::fflush(nullptr);
            ExitNamedObjects();
            _exit(status);
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild_ = down[1];
        fromChild_ = up[0];
        link_ = Link(fromChild_, toChild_);
        if (pid_ < 0) Close();
    }

    ~TalkingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        Close();
    }

    TalkingChild(const TalkingChild&) = delete;
    TalkingChild& operator=(const TalkingChild&) = delete;

    bool Started() const { return pid_ > 0; }
    Link& Talk() { return link_; }

    int Wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (done < 0 || std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = 0;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

private:
    void Close() {
        for (int* fd : {&toChild_, &fromChild_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    Link link_{-1, -1};
};

}  // namespace pylo::manager_testing
