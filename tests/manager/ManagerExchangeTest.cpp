// Two installations of the host, each a process of its own with its own
// settings, keys, temporary directory and identity values, exchanging
// messages through their managers over the built-in local Maildir delivery.
// Both providers name the same store, so each installation delivers into the
// other's Maildir. The scenario is RunExchange's (ExchangeTesting.h); here
// the Maildirs can also be counted directly. A run takes about a second, so
// every seed of TestSeeds() gets one.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "tests/fixture/mailservers/MailServers.h"
#include "tests/manager/ExchangeTesting.h"
#include "tests/support/TestSeeds.h"

namespace {

using namespace pylo::exchange_testing;

std::string LocalProvider(const std::string& name, const std::string& store,
                          const Installation& who) {
    return "[" + name + "]\nstore = maildir://" + store +
           "/\ntransport = local\naddress = " + who.address + "\ndisplay-name = " + who.name +
           "\n\n";
}

class ManagerExchange : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ManagerExchange, OrdersAndAnswersBetweenTwoInstallations) {
    ExchangeWorld world(PYLO_EXCHANGE_PEER);
    ASSERT_FALSE(world.Root().empty());
    const std::string store = world.Root() + "/mail";
    // Two sites of one business, each with its company folder and module.
    const Installation a{"FACTU", "PARIS", "BETA", "Site A", "orders@site-a.example"};
    const Installation b{"GESCOM", "LYON", "ACME", "Site B", "office@site-b.example"};
    const std::string providers =
        LocalProvider("Site A mail", store, a) + LocalProvider("Site B mail", store, b);
    Peer peerA = world.AddPeer("A", a, providers);
    peerA.setup = {"--provider", "Site A mail", "--keep", "1"};
    peerA.keepConnected = true;
    Peer peerB = world.AddPeer("B", b, providers);
    peerB.setup = {"--provider", "Site B mail"};

    Scenario scenario;
    scenario.seed = GetParam();
    scenario.tag = "S" + std::to_string(GetParam());
    scenario.pollMilliseconds = 50;
    Observed observed;
    RunExchange(world, peerA, peerB, scenario, observed);
    std::cout << "local exchange: sent " << observed.sent << ", accepted " << observed.accepted
              << ", refused " << observed.refused << ", fetched " << observed.fetched << " in "
              << observed.scans << " scans"
              << ", answers " << observed.replied << " sent, " << observed.answersFetched
              << " fetched, refused found again " << observed.refusedFound << "\n";

    // What is left: B's refused orders, nothing in A's Maildir.
    using pylo::testing_support::CountMaildirMessages;
    EXPECT_EQ(CountMaildirMessages(store + "/" + b.address), observed.refused);
    EXPECT_EQ(CountMaildirMessages(store + "/" + a.address), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ManagerExchange,
                         ::testing::ValuesIn(pylo::testing_support::TestSeeds()),
                         pylo::testing_support::SeedName);

}  // namespace
