// The fixture's Dovecot stopped in the middle of a walk (after List, before
// FetchMessage): the calls fail cleanly, and once Dovecot is back a new Open
// works. Stops and starts the Dovecot of the servers.env it is given, which
// is why CTest runs it alone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/tesmo/imap/ImapStore.h"
#include "platform/tesmo/pop3/Pop3Store.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/platform/tesmo/network/NetworkTestSupport.h"
#include "tests/support/DovecotControl.h"

namespace {

using pylo::testing_support::DovecotControl;
using pylo::testing_support::MailServers;

struct Way {
    const char* scheme;
    const char* user;
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.scheme << " as " << way.user; }

class NetworkRestartTest : public ::testing::TestWithParam<Way> {};

TEST_P(NetworkRestartTest, DovecotStoppedDuringAWalk) {
    std::string error;
    auto servers = MailServers::FromEnvironment(&error);
    ASSERT_TRUE(servers) << error;
    const std::string scheme = GetParam().scheme;
    const bool imap = scheme == "imaps";
    const int port = imap ? servers->imapsPort : servers->pop3sPort;
    const auto* user = servers->User(GetParam().user);
    ASSERT_NE(user, nullptr);
    const DovecotControl dovecot(servers->stateDir, servers->imapPort);
    char pattern[] = "/tmp/pylo-network-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string privateDir = pattern;

    const std::string tag = pylo::testing_support::UniqueTag("restart");
    const EMapi::MapiManager provider = pylo::testing_support::NetworkProvider(
        scheme + "://127.0.0.1:" + std::to_string(port), EMapi::MapiManager::StartTls::Required,
        servers->caCert, 2);
    const EMapi::MailCredentials who{user->address.c_str(), user->password};
    std::unique_ptr<EMapi::MailStore> store;
    if (imap) {
        store = std::make_unique<EMapi::ImapStore>();
    } else {
        store = std::make_unique<EMapi::Pop3Store>();
    }
    pylo::Chaine failure;
    // The first login makes the user's Maildir; the mail comes after it.
    ASSERT_TRUE(store->Open(provider, who, user->address.c_str(), privateDir, failure))
        << failure.Text();
    pylo::testing_support::DropMail(user->maildir, pylo::testing_support::MakeMail(tag), tag);
    ASSERT_TRUE(store->Refresh(failure)) << failure.Text();
    std::vector<EMapi::StoreEntry> entries;
    ASSERT_TRUE(store->List(entries, true, failure)) << failure.Text();
    const EMapi::StoreEntry* entry = pylo::testing_support::FindSubject(entries, tag);
    ASSERT_NE(entry, nullptr);
    const pylo::Chaine id = entry->id;

    ASSERT_GT(dovecot.MasterPid(), 0) << "the test servers' Dovecot is not running";
    const bool stopped = dovecot.Stop();
    EMapi::MessageFile file;
    const auto start = std::chrono::steady_clock::now();
    const bool fetched = store->FetchMessage(id, file, failure);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Whatever happens, Dovecot comes back for the other tests.
    const bool started = dovecot.Start();
    ASSERT_TRUE(stopped) << "Dovecot did not stop";
    ASSERT_TRUE(started) << "Dovecot did not come back";

    EXPECT_FALSE(fetched);
    EXPECT_FALSE(file.IsSet());
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_NE(std::string(failure.Text()).find("127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << failure.Text();
    EXPECT_EQ(std::string(failure.Text()).find(user->password), std::string::npos);
    std::string header;
    EXPECT_FALSE(store->FetchHeader(id, header, failure) && imap);
    store->Close();

    // Dovecot answers a moment after its ports open: try for a few seconds.
    bool reopened = false;
    for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
        reopened = store->Open(provider, who, user->address.c_str(), privateDir, failure);
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reopened) << failure.Text();
    ASSERT_TRUE(store->FetchMessage(id, file, failure)) << failure.Text();
    file.Reset();
    EXPECT_TRUE(store->Delete(id, failure)) << failure.Text();
    store->Close();
    ::rmdir(privateDir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, NetworkRestartTest,
                         ::testing::Values(Way{"imaps", "carol"}, Way{"pop3s", "carol"}),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             return std::string(info.param.scheme);
                         });

}  // namespace
