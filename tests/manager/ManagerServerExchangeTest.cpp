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
#include "tests/support/ServerProviders.h"
#include "tests/support/TestSeeds.h"

namespace {

using namespace pylo::exchange_testing;
using pylo::testing_support::MailUser;
using pylo::testing_support::Servers;

std::string ServerProvider(const std::string& name, const Installation& who) {
    const auto& s = Servers();
    return "[" + name + "]\nstore = imap://" + s.host + ":" + std::to_string(s.imapPort) +
           "\ntransport = smtp://" + s.host + ":" + std::to_string(s.smtpPort) +
           "\nstarttls = required\nneed-login = yes\ndisplay-name = " + who.name +
           "\nca-file = " + s.caCert + "\ntimeout = 20\n\n";
}

class ManagerServerExchange : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ManagerServerExchange, OrdersAndAnswersBetweenTwoInstallations) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* carol = Servers().User("carol");
    ASSERT_TRUE(alice != nullptr && carol != nullptr);
    const char* serversEnv = std::getenv(pylo::testing_support::kMailServersEnvVariable);
    ASSERT_NE(serversEnv, nullptr);

    ExchangeWorld world(PYLO_EXCHANGE_PEER);
    ASSERT_FALSE(world.Root().empty());
    world.AddEnvironment(std::string(pylo::testing_support::kMailServersEnvVariable) + "=" +
                         serversEnv);
    const std::string run = std::to_string(GetParam()) + "-" + std::to_string(::getpid());
    const Installation a{"FACTU", "PARIS", "BETA-" + run, "Site A", alice->address};
    const Installation b{"GESCOM", "LYON", "ACME-" + run, "Site B", carol->address};
    const std::string providers =
        ServerProvider("Test server A", a) + ServerProvider("Test server B", b);
    Peer peerA = world.AddPeer("A", a, providers);
    peerA.setup = {"--provider", "Test server A", "--server-user", "alice", "--keep", "1"};
    peerA.keepConnected = true;
    peerA.secrets = {alice->password};
    Peer peerB = world.AddPeer("B", b, providers);
    peerB.setup = {"--provider", "Test server B", "--server-user", "carol"};
    peerB.secrets = {carol->password};

    Scenario scenario;
    scenario.seed = GetParam();
    scenario.tag = "X" + run;
    scenario.pollMilliseconds = 250;
    scenario.deleteRefused = true;
    Observed observed;
    RunExchange(world, peerA, peerB, scenario, observed);
    std::cout << "server exchange: sent " << observed.sent << ", accepted " << observed.accepted
              << ", refused " << observed.refused << ", fetched " << observed.fetched << " in "
              << observed.scans << " scans"
              << ", answers " << observed.replied << " sent, " << observed.answersFetched
              << " fetched, refused found again " << observed.refusedFound << "\n";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ManagerServerExchange, ::testing::ValuesIn(ExchangeSeeds()),
                         pylo::testing_support::SeedName);

}  // namespace
