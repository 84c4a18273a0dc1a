// FuzzScriptServer: the server side of the fuzz programs of the network
// stores, on a LoopbackServer (127.0.0.1, a port the kernel chooses).
//
// Serve(script, answer) makes script what the next connection is sent.
// Without answer, all of it goes at once, as soon as the client connects,
// whatever the client sends. With answer, the server keeps in step as a real
// one does: the greeting, answer("", script), goes when the client connects,
// and each line the client sends (without its CR LF) gets the next
// answer(line, rest) bytes of the script. Once the script is sent, the
// server stops writing (the client reads the end of the connection after
// it) and reads what the client sends until the client closes. In step, a
// client that sends nothing for kPatienceMs after an answer is sent the
// rest of the script at once (it waits for more than the answer held, as
// the server reads the script). So a store that reads more than the script
// holds finds the end of the connection at once and never waits for its
// timeout. A later connection of the same input (a store that connects
// again) is closed without a byte.
// Commands() gives what the clients of the current input sent; it waits
// until they have closed their connections (every store closes its
// connection by the time its Close or destructor returns).
//
// The store under test runs on the fuzzing thread, the server on its own:
// Serve and Commands are called between inputs, from the fuzzing thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/LoopbackServer.h"

namespace pylo::fuzz {

class FuzzScriptServer {
public:
    static constexpr int kPatienceMs = 50;

    FuzzScriptServer() : server_([this](int connection, int stopFd) { Run(connection, stopFd); }) {}

    // 0 when the server could not be set up.
    int Port() const { return server_.Port(); }

    // How many bytes of rest answer command.
    using Answer = std::function<std::size_t(const std::string& command, std::string_view rest)>;

    void Serve(std::string script, Answer answer = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
        answer_ = std::move(answer);
        served_ = false;
        commands_.clear();
    }

    // False when a connection is still open after timeout.
    bool Commands(std::string& commands_r, std::chrono::seconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool closed = ended_.wait_for(lock, timeout, [this] { return active_ == 0; });
        commands_r = commands_;
        return closed;
    }

private:
    void Run(int connection, int stopFd) {
        std::string script;
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!served_) script.swap(script_);
            answer = answer_;
            served_ = true;
            ++active_;
        }
        Talk(connection, stopFd, script, answer);
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        ended_.notify_all();
    }

    void Talk(int connection, int stopFd, const std::string& script, const Answer& answer) {
        std::string_view rest(script);
        bool writing = true;
        // Sends the next n bytes of the script; stops writing after its end.
        const auto send = [&](std::size_t n) {
            n = std::min(n, rest.size());
            const bool sent = testing_support::LoopbackServer::WriteAll(
                connection, std::string(rest.substr(0, n)));
            rest = sent ? rest.substr(n) : std::string_view();
            if (rest.empty() || !answer) {
                ::shutdown(connection, SHUT_WR);
                writing = false;
            }
        };
        send(answer ? answer(std::string(), rest) : rest.size());
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{connection, POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, writing ? kPatienceMs : -1);
            if (ready < 0 || fds[1].revents != 0) return;
            if (ready == 0) {
                // The client waits for more than the answer held.
                send(rest.size());
                continue;
            }
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.append(buffer, static_cast<std::size_t>(n));
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; writing && (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                send(answer(line, rest));
            }
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::string script_;
    Answer answer_;
    bool served_ = true;
    int active_ = 0;  // connections being served
    std::string commands_;
    testing_support::LoopbackServer server_;  // last: its thread stops first
};

}  // namespace pylo::fuzz
