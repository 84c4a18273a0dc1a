// The manager's wait for new mail without a mail server: a Maildir watched
// with inotify wakes it when a mail is delivered, and not otherwise; a store
// it cannot watch (here one that cannot even be reached) is polled at the
// check time after the last scan, by the manager's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "manager/ManagerClock.h"
#include "manager/PyloManager.h"
#include "tests/manager/ManagerTesting.h"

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

}  // namespace
}  // namespace pylo::manager_testing
