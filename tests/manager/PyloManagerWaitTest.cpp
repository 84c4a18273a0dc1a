// The manager's wait for new mail without a mail server: a Maildir watched
// with inotify wakes it when a mail is delivered, and not otherwise; a store
// it cannot watch (here one that cannot even be reached) is polled at the
// check time after the last scan, by the manager's clock; a server that drops
// every IDLE at once makes the waits back off; StopWaiting ends them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/support/IdleServer.h"

namespace pylo::manager_testing {
namespace {

using Clock = std::chrono::steady_clock;

class PyloManagerWait : public ManagerTest {};

TEST_F(PyloManagerWait, AMailDeliveredToTheMaildirWakesTheWait) {
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    EXPECT_TRUE(manager.WaitForIncoming(10)) << "before the first scan: at once";
    EXPECT_FALSE(manager.ParseIncoming(true));

    // Nothing comes: the time is up.
    auto start = Clock::now();
    EXPECT_FALSE(manager.WaitForIncoming(1)) << Str(manager.LastError());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

    // A mail delivered while the manager waits.
    start = Clock::now();
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        DeliverToOffice("ORDER");
    });
    EXPECT_TRUE(manager.WaitForIncoming(30)) << Str(manager.LastError());
    sender.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(manager.ParseIncoming(true));

    // One delivered between the scan and the wait is not missed.
    ASSERT_TRUE(manager.ParseIncoming(true));
    DeliverToOffice("ORDER2");
    start = Clock::now();
    EXPECT_TRUE(manager.WaitForIncoming(30));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PyloManagerWait, AStoreThatCannotBeWatchedIsPolledAtTheCheckTime) {
    {
        std::ofstream(SettingsDir() + "/providers.conf", std::ios::app)
            << "[Unreachable]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
               "address = nobody@example.org\ntimeout = 1\n\n";
    }
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    manager.SetProvider(Text("Unreachable"));
    ASSERT_EQ(Str(manager.Provider()), "Unreachable");
    manager.SetCheckInfos(false, false, 120);
    ManagerClock::Set(pylo::ETimeStamp::Now());
    manager.ParseIncoming(true);  // fails: nothing listens there
    const pylo::ETimeStamp scanned = ManagerClock::Now();
    struct Case {
        unsigned long seconds;
        bool due;
        std::int64_t waited;  // of the clock, in seconds
    };
    for (const Case c : {Case{60, false, 60}, Case{600, true, 120}}) {
        SCOPED_TRACE(c.seconds);
        ManagerClock::Set(scanned);
        std::atomic<bool> done{false};
        std::thread ticking([&done] {
            while (!done.load()) {
                ManagerClock::Advance(10'000'000);  // a second each 2 ms
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const bool woke = manager.WaitForIncoming(c.seconds);
        done = true;
        ticking.join();
        EXPECT_EQ(woke, c.due);
        const std::int64_t waited = (ManagerClock::Now() - scanned) / 10'000'000;
        EXPECT_GE(waited, c.waited);
        EXPECT_LT(waited, c.waited + 30);
        EXPECT_NE(Str(manager.LastError()).find("127.0.0.1:1"), std::string::npos)
            << Str(manager.LastError());
    }
}

// A server that drops every IDLE at once: the first failed wait returns at
// once (mail may have come while the connection went down), the next ones
// only after 1, 2, 4 ... seconds of the manager's clock, up to the check
// time, so that a host looping on wait and scan does not hammer the server;
// a wait that ends otherwise starts the back-off anew.
TEST_F(PyloManagerWait, AServerThatDropsEveryIdleMakesTheWaitsBackOff) {
    testing_support::IdleServer server(true);
    {
        std::ofstream(SettingsDir() + "/providers.conf", std::ios::app)
            << "[Dropping]\nstore = imap://127.0.0.1:" << server.Port()
            << "\ntransport = smtp://127.0.0.1:1\nstarttls = optional\n"
               "address = nobody@example.org\nneed-login = no\nlogin = nobody\ntimeout = 5\n\n";
    }
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    manager.SetProvider(Text("Dropping"));
    ASSERT_EQ(Str(manager.Provider()), "Dropping");
    manager.SetCheckInfos(false, false, 10);
    manager.SetLoginInfos(false, true, Text("nobody"), Text(""));
    ManagerClock::Set(pylo::ETimeStamp::Now());
    manager.ParseIncoming(true);
    ASSERT_EQ(server.Connections(), 1) << Str(manager.LastError());
    server.HangUpAtEveryIdle(true);

    // Runs one wait, the clock fixed, and returns after how many seconds of
    // the clock it ended; it must end once they have passed, not before.
    auto backOff = [&manager](std::int64_t seconds) {
        auto waiting =
            std::async(std::launch::async, [&manager] { return manager.WaitForIncoming(3600); });
        for (std::int64_t s = 0; s < seconds; ++s) {
            if (waiting.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
                ADD_FAILURE() << "ended after " << s << " s";
                return waiting.get();
            }
            ManagerClock::Advance(10'000'000);
        }
        if (waiting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "not ended after " << seconds << " s";
            PyloManager::StopWaiting();
        }
        const bool woke = waiting.get();
        PyloManager::StopWaiting(false);
        return woke;
    };
    const std::int64_t expected[] = {0, 1, 2, 4, 8, 10, 10};
    for (const std::int64_t seconds : expected) {
        SCOPED_TRACE(seconds);
        EXPECT_TRUE(backOff(seconds)) << "mail may have come";
        EXPECT_NE(Str(manager.LastError()), "");
    }
    const int connections = server.Connections();
    EXPECT_GE(connections, 7) << "each wait logs on again";

    // A wait that ends with the time up starts it anew.
    server.HangUpAtEveryIdle(false);
    auto quiet = std::async(std::launch::async, [&manager] { return manager.WaitForIncoming(1); });
    while (quiet.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        ManagerClock::Advance(10'000'000);
    EXPECT_FALSE(quiet.get()) << Str(manager.LastError());
    server.HangUpAtEveryIdle(true);
    for (const std::int64_t seconds : {0, 1}) {
        SCOPED_TRACE(seconds);
        EXPECT_TRUE(backOff(seconds));
    }
}

// StopWaiting ends a running wait, and every wait after, until it is taken
// back: what a host's signal handler calls to stop a watch loop.
TEST_F(PyloManagerWait, StopWaitingEndsTheWaits) {
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    EXPECT_FALSE(manager.ParseIncoming(true));
    auto start = Clock::now();
    std::thread stopping([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        PyloManager::StopWaiting();
    });
    EXPECT_FALSE(manager.WaitForIncoming(30));
    stopping.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    start = Clock::now();
    EXPECT_FALSE(manager.WaitForIncoming(30)) << "and the next at once";
    DeliverToOffice("ORDER");
    EXPECT_FALSE(manager.WaitForIncoming(30)) << "even with mail there";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    PyloManager::StopWaiting(false);
    EXPECT_TRUE(manager.WaitForIncoming(30));
}

}  // namespace
}  // namespace pylo::manager_testing
