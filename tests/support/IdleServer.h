// IdleServer: an IMAP server on loopback of mails with UIDs 1 to Exists(),
// UIDVALIDITY 7, that takes any login and answers what it does not know
// with OK. During an IDLE it does what the test says: tells of a new mail,
// says it is still there, or hangs up; it notes how long (by the test's
// clock) each IDLE ran.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>

#include "tests/support/LoopbackServer.h"

namespace pylo::testing_support {

class IdleServer {
public:
    enum class During { kNothing, kNewMail, kStillHere, kHangUp };

    explicit IdleServer(bool offersIdle, int exists = 1)
        : offersIdle_(offersIdle),
          exists_(exists),
          server_(LoopbackServer::Lines(
              [](int connection, int) {
                  return LoopbackServer::WriteAll(connection, "* OK ready\r\n");
              },
              [this](int connection, int, const std::string& line) {
                  return Answer(connection, line);
              })) {}

    int Port() const { return server_.Port(); }
    // What the server does at the next IDLE, once the client is in it.
    void SetDuring(During during) { during_ = during; }
    // Hangs up at every IDLE from now on (a server that drops them all), or
    // no longer.
    void HangUpAtEveryIdle(bool always) { hangUpAlways_ = always; }
    // A new mail, told of by the next IDLE or seen by the next command.
    void AddMail() { ++exists_; }
    bool Idling() const { return idling_.load(); }
    int Idles() const { return idles_.load(); }
    int Connections() const { return server_.Connections(); }
    std::int64_t LongestIdle() const { return longest_.load(); }
    // The test's clock, read at the start and end of each IDLE.
    static inline std::atomic<std::int64_t> clock{60LL * 10'000'000};

private:
    bool Answer(int connection, const std::string& line) {
        const std::string tag = line.substr(0, line.find(' '));
        std::string upper = line;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string command = upper.substr(upper.find(' ') + 1);
        std::string answer;
        if (upper == "DONE") {
            idling_ = false;
            const std::int64_t ran = clock.load() - idleStart_;
            if (ran > longest_.load()) longest_ = ran;
            answer = idleTag_ + " OK idle done\r\n";
        } else if (command.rfind("CAPABILITY", 0) == 0) {
            answer = std::string("* CAPABILITY IMAP4rev1 UIDPLUS") + (offersIdle_ ? " IDLE" : "") +
                     "\r\n" + tag + " OK done\r\n";
        } else if (command.rfind("SELECT", 0) == 0) {
            answer = "* " + std::to_string(exists_) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" +
                     tag + " OK [READ-WRITE] done\r\n";
        } else if (command.rfind("UID FETCH ", 0) == 0) {
            // "<from>:*": the mails from that UID on, or the last one.
            const int exists = exists_.load();
            const int from = std::stoi(command.substr(10));
            for (int uid = std::min(from, exists); uid <= exists; ++uid) {
                answer += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                          " FLAGS () RFC822.SIZE 100)\r\n";
            }
            answer += tag + " OK done\r\n";
        } else if (command.rfind("IDLE", 0) == 0) {
            idleTag_ = tag;
            idleStart_ = clock.load();
            ++idles_;
            answer = "+ idling\r\n";
            const During during =
                hangUpAlways_ ? During::kHangUp : during_.exchange(During::kNothing);
            if (during == During::kHangUp) {
                LoopbackServer::WriteAll(connection, answer);
                return false;
            }
            if (during == During::kNewMail) {
                AddMail();
                answer += "* " + std::to_string(exists_.load()) + " EXISTS\r\n";
            }
            if (during == During::kStillHere) answer += "* OK Still here\r\n";
            idling_ = true;
        } else if (command.rfind("LOGOUT", 0) == 0) {
            answer = "* BYE\r\n" + tag + " OK bye\r\n";
        } else {
            answer = tag + " OK done\r\n";
        }
        return LoopbackServer::WriteAll(connection, answer);
    }

    const bool offersIdle_;
    std::atomic<int> exists_;
    std::atomic<During> during_{During::kNothing};
    std::atomic<bool> hangUpAlways_{false};
    std::atomic<bool> idling_{false};
    std::atomic<int> idles_{0};
    std::atomic<std::int64_t> longest_{0};
    std::string idleTag_;
    std::int64_t idleStart_ = 0;
    LoopbackServer server_;
};

}  // namespace pylo::testing_support
