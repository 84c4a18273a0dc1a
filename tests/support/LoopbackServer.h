// LoopbackServer: a small TCP server on 127.0.0.1, on a port the kernel
// chooses, for the tests of what a real server would not do: never answer,
// answer nonsense, leave out STARTTLS.
//
// One thread accepts connections one after the other and runs the handler on
// each; the handler gets the connection and a descriptor that becomes
// readable when the server stops, so it can give up waiting. Script answers
// each line with a text; Lines lets the answer write what it likes (endless,
// or slowly). The destructor
// stops the thread and closes everything.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace pylo::testing_support {

class LoopbackServer {
public:
    using Handler = std::function<void(int connection, int stopFd)>;
    // Answers one line the client sent (without its CR LF); the text returned
    // is written as it is (add the CR LF). Returning kHangUp closes; a text
    // that ends with kHangUp is written, then the connection is closed.
    using Reply = std::function<std::string(const std::string& line)>;
    static inline const std::string kHangUp = std::string("\0hang-up", 8);

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
        // Tests fork children to talk to the server. A thread still starting
        // may hold a lock of the allocator or of a sanitizer's runtime, which
        // the child would then wait for for ever: return once it runs.
        ready_.wait(false);
    }

    ~LoopbackServer() {
        if (stop_[1] >= 0) {
            const char byte = 's';
            (void)!::write(stop_[1], &byte, 1);
        }
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Makes the connections accepted from now on take at most about bytes
    // before the handler reads them, so that a client's writes stall soon
    // (the kernel otherwise takes megabytes on loopback).
    void LimitReceiveBuffer(int bytes) {
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    // 0 when the server could not be set up.
    int Port() const { return port_; }
    int Connections() const { return connections_.load(); }

    // Accepts and then never writes a byte, until the client or the server
    // gives up.
    static Handler Silent() {
        return [](int connection, int stopFd) {
            char buffer[4096];
            for (;;) {
                pollfd fds[2] = {{connection, POLLIN, 0}, {stopFd, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
                if (::read(connection, buffer, sizeof buffer) <= 0) return;
            }
        };
    }

    // Writes greeting, then answers each line with reply.
    static Handler Script(std::string greeting, Reply reply) {
        return Lines([greeting = std::move(greeting)](
                         int connection, int) { return WriteAll(connection, greeting); },
                     [reply = std::move(reply)](int connection, int, const std::string& line) {
                         std::string answer = reply(line);
                         const bool hangUp = answer.size() >= kHangUp.size() &&
                                             answer.compare(answer.size() - kHangUp.size(),
                                                            kHangUp.size(), kHangUp) == 0;
                         if (hangUp) answer.resize(answer.size() - kHangUp.size());
                         return WriteAll(connection, answer) && !hangUp;
                     });
    }

    // Writes to the connection itself (the stop descriptor given, to give
    // up waiting); false closes.
    using Greet = std::function<bool(int connection, int stopFd)>;
    // Answers one line the client sent (without its CR LF) by writing to the
    // connection; false closes.
    using Answer = std::function<bool(int connection, int stopFd, const std::string& line)>;

    // Runs greet, then answer on each line the client sends: for servers
    // whose answers do not fit in a string (endless, or sent slowly).
    static Handler Lines(Greet greet, Answer answer) {
        return [greet = std::move(greet), answer = std::move(answer)](int connection, int stopFd) {
            if (!greet(connection, stopFd)) return;
            std::string pending;
            char buffer[4096];
            for (;;) {
                std::size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (!answer(connection, stopFd, line)) return;
                }
                pollfd fds[2] = {{connection, POLLIN, 0}, {stopFd, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(n));
            }
        };
    }

    static bool WriteAll(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    void Run() {
        ready_ = true;
        ready_.notify_all();
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            handler_(connection, stop_[0]);
            ::close(connection);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

}  // namespace pylo::testing_support
