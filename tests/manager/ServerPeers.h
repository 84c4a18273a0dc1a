// The two installations of the exchange tests over the test servers: A logs
// in as alice, B as carol, each with a provider of its own in its providers
// file (IMAP with STARTTLS required, Postfix submission, the test CA). The
// peers reach the servers through the servers.env of this run, and the
// passwords are their secrets, which must never show in their files or
// output.
//
// run makes the company folders of this run's peers unique, so that the
// mail of other tests in the same mailboxes is refused or left alone.
// Failures are gtest failures; ok says whether both peers were made.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/manager/ExchangeTesting.h"
#include "tests/support/ServerProviders.h"

namespace pylo::exchange_testing {

struct ServerPeers {
    Peer a;
    Peer b;
    bool ok = false;
};

// The providers file entry through which who reaches the test servers.
inline std::string ServerProviderEntry(const std::string& name, const Installation& who) {
    return testing_support::ServerProviderEntry(
        name, "need-login = yes\ndisplay-name = " + who.name + "\n");
}

// Adds A and B to world; A keeps its session connected, B when bKeeps says.
inline ServerPeers AddServerPeers(ExchangeWorld& world, const std::string& run, bool bKeeps) {
    ServerPeers peers;
    const testing_support::MailUser* alice = testing_support::Servers().User("alice");
    const testing_support::MailUser* carol = testing_support::Servers().User("carol");
    const char* serversEnv = std::getenv(testing_support::kMailServersEnvVariable);
    if (alice == nullptr || carol == nullptr || serversEnv == nullptr || world.Root().empty()) {
        ADD_FAILURE() << "the test servers or the peers' world are missing";
        return peers;
    }
    world.AddEnvironment(std::string(testing_support::kMailServersEnvVariable) + "=" + serversEnv);
    const Installation a{"FACTU", "PARIS", "BETA-" + run, "Site A", alice->address};
    const Installation b{"GESCOM", "LYON", "ACME-" + run, "Site B", carol->address};
    const std::string providers =
        ServerProviderEntry("Test server A", a) + ServerProviderEntry("Test server B", b);
    peers.a = world.AddPeer("A", a, providers);
    peers.a.setup = {"--provider", "Test server A", "--server-user", "alice", "--keep", "1"};
    peers.a.keepConnected = true;
    peers.a.secrets = {alice->password};
    peers.b = world.AddPeer("B", b, providers);
    peers.b.setup = {"--provider", "Test server B", "--server-user", "carol"};
    if (bKeeps) {
        peers.b.setup.insert(peers.b.setup.end(), {"--keep", "1"});
        peers.b.keepConnected = true;
    }
    peers.b.secrets = {carol->password};
    peers.ok = true;
    return peers;
}

}  // namespace pylo::exchange_testing
