// Two installations of the host, each a process of its own with its own
// settings, keys, temporary directory and identity values, exchanging
// messages through their managers over the test servers: sent over SMTP
// (Postfix), read over IMAP (Dovecot). Each installation has its provider
// in its providers file, selects it and logs in as its own user with an
// explicit login, as a host does; the password reaches the settings sealed
// only. The scenario is RunExchange's (ExchangeTesting.h).
//
// The servers are shared with the tests that run beside this one: the
// company folders and references hold this run's tag, so other mail in the
// mailboxes is refused or left alone, and the survey deletes the refused
// orders it finds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "tests/manager/ExchangeTesting.h"
#include "tests/manager/ServerPeers.h"
#include "tests/support/TestSeeds.h"

namespace {

using namespace pylo::exchange_testing;

class ManagerServerExchange : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ManagerServerExchange, OrdersAndAnswersBetweenTwoInstallations) {
    ExchangeWorld world(PYLO_EXCHANGE_PEER);
    const std::string run = std::to_string(GetParam()) + "-" + std::to_string(::getpid());
    ServerPeers peers = AddServerPeers(world, run, false);
    ASSERT_TRUE(peers.ok);

    Scenario scenario;
    scenario.seed = GetParam();
    scenario.tag = "X" + run;
    scenario.pollMilliseconds = 250;
    scenario.deleteRefused = true;
    Observed observed;
    RunExchange(world, peers.a, peers.b, scenario, observed);
    std::cout << "server exchange: sent " << observed.sent << ", accepted " << observed.accepted
              << ", refused " << observed.refused << ", fetched " << observed.fetched << " in "
              << observed.scans << " scans"
              << ", answers " << observed.replied << " sent, " << observed.answersFetched
              << " fetched, refused found again " << observed.refusedFound << "\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ManagerServerExchange, ::testing::ValuesIn(ExchangeSeeds()),
                         pylo::testing_support::SeedName);

}  // namespace
