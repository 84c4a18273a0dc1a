// The wait for new mail of the IMAP store (IDLE) against a scripted server
// on loopback: mail told of during the IDLE, and mail that came before it;
// a server that only says it is still there; one that drops the connection
// during the IDLE; one without IDLE; and an hour of a simulated clock, over
// which the IDLE is renewed before the server's 30 minutes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tesmo/imap/ImapStore.h"
#include "tests/platform/tesmo/network/NetworkTestSupport.h"
#include "tests/support/IdleServer.h"
#include "tests/support/LoopbackServer.h"

namespace {

using EMapi::ImapStore;
using EMapi::MapiManager;
using pylo::testing_support::IdleServer;
using pylo::testing_support::LoopbackServer;
using pylo::testing_support::NetworkProvider;

constexpr std::int64_t kTicksPerMinute = 60LL * 10'000'000;

pylo::ETimeStamp Now() {
    return pylo::ETimeStamp::FromTicks(IdleServer::clock.load());
}

class ImapWatch : public ::testing::Test {
protected:
    // The store open on server, its mails listed: their mark.
    std::string OpenAndList(ImapStore& store, const IdleServer& server) {
        const MapiManager provider =
            NetworkProvider("imap://127.0.0.1:" + std::to_string(server.Port()),
                            MapiManager::StartTls::Optional, std::string(), 5);
        EMapi::MailCredentials who;
        who.login = pylo::Chaine("user");
        pylo::Chaine error;
        EXPECT_TRUE(store.Open(provider, who, pylo::Chaine("user"), "/nonexistent", error))
            << error.Text();
        std::vector<EMapi::StoreEntry> entries;
        EXPECT_TRUE(store.List(entries, false, error)) << error.Text();
        return store.ListingMark();
    }

    // Watches in slices until arrived, a failure or the clock's end; the
    // clock moves by step at each slice.
    bool WatchUntil(ImapStore& store, const std::string& mark, std::int64_t end, std::int64_t step,
                    bool& arrived, pylo::Chaine& error) {
        arrived = false;
        while (IdleServer::clock.load() < end) {
            if (!store.Watch(mark, Now(), std::chrono::milliseconds(20), arrived, error)) {
                return false;
            }
            if (arrived) break;
            IdleServer::clock += step;
        }
        store.EndWatch();
        return true;
    }
};

TEST_F(ImapWatch, TellsOfNewMailAndOfNothingElse) {
    struct Case {
        const char* name;
        IdleServer::During during;
        bool before;  // a mail came between the listing and the watch
        bool arrives;
    };
    const Case cases[] = {
        {"a mail told of during the IDLE", IdleServer::During::kNewMail, false, true},
        {"a mail that came before the IDLE", IdleServer::During::kNothing, true, true},
        {"a server that is still there", IdleServer::During::kStillHere, false, false},
        {"nothing", IdleServer::During::kNothing, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleServer server(true);
        ASSERT_NE(server.Port(), 0);
        ImapStore store;
        const std::string mark = OpenAndList(store, server);
        EXPECT_EQ(mark, "7.1");
        ASSERT_TRUE(store.CanWatch());
        if (c.before) server.AddMail();
        server.SetDuring(c.during);
        bool arrived = false;
        pylo::Chaine error;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(WatchUntil(store, mark, IdleServer::clock.load() + 10, 1, arrived, error))
            << error.Text();
        EXPECT_EQ(arrived, c.arrives);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_FALSE(server.Idling()) << "the IDLE was ended";
        EXPECT_TRUE(store.IsOpen());
        // The store goes on with ordinary commands after the watch.
        EXPECT_TRUE(store.Refresh(error)) << error.Text();
    }
}

TEST_F(ImapWatch, AServerThatDropsTheIdleConnectionFailsTheWatch) {
    IdleServer server(true);
    ImapStore store;
    const std::string mark = OpenAndList(store, server);
    server.SetDuring(IdleServer::During::kHangUp);
    bool arrived = false;
    pylo::Chaine error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WatchUntil(store, mark, IdleServer::clock.load() + 1000, 1, arrived, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(std::string(error.Text()).find("the connection was lost"), std::string::npos)
        << error.Text();
    EXPECT_FALSE(store.IsOpen()) << "a lost connection ends the store";
}

TEST_F(ImapWatch, AServerWithoutIdleCannotBeWatched) {
    IdleServer server(false);
    ImapStore store;
    const std::string mark = OpenAndList(store, server);
    EXPECT_FALSE(store.CanWatch());
    bool arrived = true;
    pylo::Chaine error;
    EXPECT_FALSE(store.Watch(mark, Now(), std::chrono::milliseconds(10), arrived, error));
    EXPECT_FALSE(arrived);
    EXPECT_EQ(server.Idles(), 0);
    EXPECT_TRUE(store.IsOpen());
}

// An hour of the test's clock, a minute per slice: the IDLE is renewed
// before a server's 30 minutes, on the same connection, and a mail after it
// is still told of.
TEST_F(ImapWatch, AnHourOfWaitingRenewsTheIdleBeforeThirtyMinutes) {
    IdleServer server(true);
    ImapStore store;
    const std::string mark = OpenAndList(store, server);
    bool arrived = false;
    pylo::Chaine error;
    ASSERT_TRUE(WatchUntil(store, mark, IdleServer::clock.load() + 60 * kTicksPerMinute,
                           kTicksPerMinute, arrived, error))
        << error.Text();
    EXPECT_FALSE(arrived);
    EXPECT_GE(server.Idles(), 3) << "renewed at least twice in an hour";
    EXPECT_LE(server.LongestIdle(), ImapStore::kIdleRenewalSeconds * 10'000'000 + kTicksPerMinute);
    EXPECT_LT(server.LongestIdle(), 30 * kTicksPerMinute);
    EXPECT_EQ(server.Connections(), 1);
    server.SetDuring(IdleServer::During::kNewMail);
    ASSERT_TRUE(WatchUntil(store, mark, IdleServer::clock.load() + 10, 1, arrived, error))
        << error.Text();
    EXPECT_TRUE(arrived);
}

}  // namespace
