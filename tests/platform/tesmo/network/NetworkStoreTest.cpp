// ImapStore and Pop3Store against the real Dovecot of the test fixture:
// logon, list, headers, whole mails, read flags and deletion, over every TLS
// way in.
#include <gtest/gtest.h>

#include <memory>

#include "platform/tesmo/imap/ImapStore.h"
#include "platform/tesmo/pop3/Pop3Store.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/platform/tesmo/network/NetworkTestSupport.h"

namespace {

using EMapi::MapiManager;
using pylo::testing_support::MailServers;

struct Way {
    const char* name;
    const char* scheme;  // imap, imaps, pop3, pop3s
    MapiManager::StartTls mode;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const Way& c, std::ostream* out) { *out << c.name; }

const Way kWays[] = {
    {"ImapStartTlsRequired", "imap", MapiManager::StartTls::Required},
    {"ImapStartTlsOptional", "imap", MapiManager::StartTls::Optional},
    {"Imaps", "imaps", MapiManager::StartTls::Required},
    {"Pop3StlsRequired", "pop3", MapiManager::StartTls::Required},
    {"Pop3s", "pop3s", MapiManager::StartTls::Required},
};

class NetworkStoreTest : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        std::string error;
        auto servers = MailServers::FromEnvironment(&error);
        ASSERT_TRUE(servers) << error;
        servers_ = *servers;
        // IMAP tests use alice's mailbox, POP3 tests bob's.
        user_ = servers_.User(IsImap() ? "alice" : "bob");
        ASSERT_NE(user_, nullptr);
        char pattern[] = "/tmp/pylo-network-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        private_ = pattern;
    }
    void TearDown() override {
        if (!private_.empty()) ::rmdir(private_.c_str());
    }

    bool IsImap() const { return std::string(GetParam().scheme).rfind("imap", 0) == 0; }
    int Port() const {
        const std::string scheme = GetParam().scheme;
        if (scheme == "imap") return servers_.imapPort;
        if (scheme == "imaps") return servers_.imapsPort;
        if (scheme == "pop3") return servers_.pop3Port;
        return servers_.pop3sPort;
    }
    MapiManager Provider(const std::string& host = "127.0.0.1") const {
        return pylo::testing_support::NetworkProvider(
            std::string(GetParam().scheme) + "://" + host + ":" + std::to_string(Port()),
            GetParam().mode, servers_.caCert);
    }
    std::unique_ptr<EMapi::MailStore> NewStore() const {
        if (IsImap()) return std::make_unique<EMapi::ImapStore>();
        return std::make_unique<EMapi::Pop3Store>();
    }
    // A store opened as the user; fails the test when it cannot be.
    std::unique_ptr<EMapi::MailStore> OpenStore() {
        auto store = NewStore();
        pylo::Chaine error;
        EMapi::MailCredentials who{user_->address.c_str(), user_->password};
        EXPECT_TRUE(store->Open(Provider(), who, user_->address.c_str(), private_, error))
            << error.Text();
        return store;
    }
    std::vector<EMapi::StoreEntry> ListAll(EMapi::MailStore& store, bool withHeaders) {
        std::vector<EMapi::StoreEntry> entries;
        pylo::Chaine error;
        EXPECT_TRUE(store.List(entries, withHeaders, error)) << error.Text();
        return entries;
    }

    MailServers servers_;
    const pylo::testing_support::MailUser* user_ = nullptr;
    std::string private_;
};

TEST_P(NetworkStoreTest, LogonWithTheRightPasswordOnly) {
    auto store = OpenStore();
    EXPECT_TRUE(store->IsOpen());
    store->Close();
    EXPECT_FALSE(store->IsOpen());

    const std::string wrong = "Wrong-" + user_->password;
    EMapi::MailCredentials who{user_->address.c_str(), wrong};
    pylo::Chaine error;
    auto refused = NewStore();
    EXPECT_FALSE(refused->Open(Provider(), who, user_->address.c_str(), private_, error));
    EXPECT_FALSE(refused->IsOpen());
    const std::string text = error.Text();
    EXPECT_NE(text.find(std::string(IsImap() ? "IMAP" : "POP3") +
                        " server 127.0.0.1:" + std::to_string(Port()) + ": "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("login was refused"), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    EXPECT_EQ(text.find(user_->password), std::string::npos) << text;
}

TEST_P(NetworkStoreTest, HostNameIsCheckedAgainstTheCertificate) {
    // The server certificate is for localhost and 127.0.0.1: both work.
    auto store = NewStore();
    pylo::Chaine error;
    EMapi::MailCredentials who{user_->address.c_str(), user_->password};
    EXPECT_TRUE(store->Open(Provider("localhost"), who, user_->address.c_str(), private_, error))
        << error.Text();
}

TEST_P(NetworkStoreTest, ListHeaderFetchMarkReadAndDeleteOnlyTheirMails) {
    const std::string tag = pylo::testing_support::UniqueTag(GetParam().name);
    const std::string subjects[3] = {tag + "-first", tag + "-big", tag + "-last"};
    const std::string mails[3] = {pylo::testing_support::MakeMail(subjects[0]),
                                  pylo::testing_support::MakeMail(subjects[1], 5 * 1024 * 1024),
                                  pylo::testing_support::MakeMail(subjects[2])};
    for (int i = 0; i < 3; ++i) {
        pylo::testing_support::DropMail(user_->maildir, mails[i], tag + std::to_string(i));
    }

    auto store = OpenStore();
    ASSERT_TRUE(store->IsOpen());
    const auto plain = ListAll(*store, false);
    const auto listed = ListAll(*store, true);
    // Other tests share the mailbox and may add or remove their own mails
    // between the two lists: only these three are sure to be in both.
    ASSERT_GE(plain.size(), 3u);
    ASSERT_GE(listed.size(), 3u);
    const EMapi::StoreEntry* found[3];
    for (int i = 0; i < 3; ++i) {
        found[i] = pylo::testing_support::FindSubject(listed, subjects[i]);
        ASSERT_NE(found[i], nullptr) << subjects[i];
        EXPECT_TRUE(found[i]->hasHeader);
        // The sizes come with the plain list; the walk's may leave them out.
        const EMapi::StoreEntry* sized = nullptr;
        for (const auto& entry : plain) {
            if (entry.id == found[i]->id) sized = &entry;
        }
        ASSERT_NE(sized, nullptr) << subjects[i];
        EXPECT_EQ(sized->size, mails[i].size());
        EXPECT_TRUE(found[i]->size == 0 || found[i]->size == mails[i].size());
        EXPECT_FALSE(found[i]->seen);
        EXPECT_NE(found[i]->header.find("Message-ID: <" + subjects[i] + "@pylo.test>"),
                  std::string::npos);
    }
    for (const auto& entry : plain) EXPECT_FALSE(entry.hasHeader);
    if (IsImap()) {
        // Oldest first: by UID (Dovecot numbers new/ in the order it reads it,
        // so the three need not come in the order they were dropped).
        std::uint64_t previous = 0;
        for (const auto& entry : listed) {
            const std::string id = entry.id.Text();
            const std::uint64_t uid = std::stoull(id.substr(id.find('.') + 1));
            EXPECT_LT(previous, uid) << id;
            previous = uid;
        }
    }
    const pylo::Chaine ids[3] = {found[0]->id, found[1]->id, found[2]->id};

    pylo::Chaine error;
    std::string header;
    ASSERT_TRUE(store->FetchHeader(ids[0], header, error)) << error.Text();
    EXPECT_EQ(header, mails[0].substr(0, mails[0].find("\r\n\r\n") + 4));

    EMapi::MessageFile file;
    ASSERT_TRUE(store->FetchMessage(ids[1], file, error)) << error.Text();
    EXPECT_TRUE(file.IsTemporary());
    EXPECT_EQ(file.Path().rfind(private_ + "/", 0), 0u) << file.Path();
    const std::string fetched = pylo::testing_support::ReadFile(file.Path());
    EXPECT_EQ(fetched.size(), mails[1].size());
    EXPECT_TRUE(fetched == mails[1]) << "the fetched mail differs from the one delivered";
    file.Reset();

    ASSERT_TRUE(store->MarkRead(ids[0], error)) << error.Text();
    ASSERT_TRUE(store->Delete(ids[1], error)) << error.Text();
    // Gone at once (POP3: committed by the QUIT), and again for a new store.
    EXPECT_FALSE(store->FetchHeader(ids[1], header, error));
    store->Close();

    auto again = OpenStore();
    const auto after = ListAll(*again, true);
    const EMapi::StoreEntry* first = pylo::testing_support::FindSubject(after, subjects[0]);
    const EMapi::StoreEntry* last = pylo::testing_support::FindSubject(after, subjects[2]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(pylo::testing_support::FindSubject(after, subjects[1]), nullptr);
    EXPECT_EQ(first->id, ids[0]);
    EXPECT_EQ(last->id, ids[2]);
    // Fetching never marked the big one read; MarkRead did mark the first
    // (POP3 keeps no flag).
    EXPECT_EQ(first->seen, IsImap());
    EXPECT_FALSE(last->seen);
    EXPECT_FALSE(again->Delete(ids[1], error));
    EXPECT_NE(std::string(error.Text()).find("no mail"), std::string::npos) << error.Text();

    // Leave the mailbox as it was.
    EXPECT_TRUE(again->Delete(ids[0], error)) << error.Text();
    EXPECT_TRUE(again->Delete(ids[2], error)) << error.Text();
}

TEST_P(NetworkStoreTest, RefreshShowsMailThatArrivedAfterOpen) {
    auto store = OpenStore();
    const std::string tag = pylo::testing_support::UniqueTag(GetParam().name);
    ASSERT_EQ(pylo::testing_support::FindSubject(ListAll(*store, true), tag), nullptr);
    pylo::testing_support::DropMail(user_->maildir, pylo::testing_support::MakeMail(tag), tag);
    pylo::Chaine error;
    ASSERT_TRUE(store->Refresh(error)) << error.Text();
    const auto entries = ListAll(*store, true);
    const EMapi::StoreEntry* entry = pylo::testing_support::FindSubject(entries, tag);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(store->Delete(entry->id, error)) << error.Text();
}

TEST_P(NetworkStoreTest, UnknownIdentifiersNameNoMail) {
    auto store = OpenStore();
    pylo::Chaine error;
    std::string header;
    EMapi::MessageFile file;
    std::vector<std::string> ids = {"", "1", "x.y", "999999999"};
    if (IsImap()) {
        const auto validity = static_cast<EMapi::ImapStore&>(*store).UidValidity();
        ASSERT_NE(validity, 0u);
        ids = {"",     "1",    "1.",           ".1",
               "+1.1", "1.1 ", "4294967296.1", std::to_string(validity) + ".4294967295"};
        // A UIDVALIDITY other than the mailbox's: a mail of an earlier life
        // of the mailbox, whatever its UID now names.
        const auto entries = ListAll(*store, false);
        const std::string uid =
            entries.empty()
                ? "1"
                : std::string(entries[0].id.Text()).substr(std::to_string(validity).size() + 1);
        const std::string stale = std::to_string(validity + 1) + "." + uid;
        EXPECT_FALSE(store->FetchHeader(stale.c_str(), header, error));
        EXPECT_NE(std::string(error.Text()).find("not in this mailbox"), std::string::npos)
            << error.Text();
        EXPECT_FALSE(store->Delete(stale.c_str(), error));
        EXPECT_FALSE(store->MarkRead(stale.c_str(), error));
    }
    for (const std::string& id : ids) {
        EXPECT_FALSE(store->FetchHeader(id.c_str(), header, error)) << id;
        EXPECT_FALSE(store->FetchMessage(id.c_str(), file, error)) << id;
        EXPECT_FALSE(file.IsSet());
        EXPECT_FALSE(store->MarkRead(id.c_str(), error)) << id;
        EXPECT_FALSE(store->Delete(id.c_str(), error)) << id;
    }
    EXPECT_TRUE(store->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Ways, NetworkStoreTest, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
