// The manager's message operations and incoming scan against the test
// servers' Dovecot, over IMAP and POP3, in a mailbox of the test's own
// (FixtureMailbox): a pending mail that leaves the mailbox while the session
// stays open, through the manager or through another client, and mail
// without Message-ID that the manager set aside, scan after scan; and a
// mail signed on sending that goes through Postfix and Dovecot and still
// verifies, here and in Python's dkim package, while the changed, forged or
// unsigned mail of a partner is refused.
// A mail submitted to Postfix wakes a manager waiting on Dovecot, over IMAP
// IDLE at once and over POP3 at the check time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/AppIdentity.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/session/SessionCallObserver.h"
#include "tests/manager/FixtureMailbox.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProviders.h"

namespace pylo::manager_testing {
namespace {

using testing_support::Servers;
using testing_support::ServerStore;

constexpr const char* kImap = "Fixture IMAP";
constexpr const char* kPop3 = "Fixture POP3";

// A mail of this system, as another installation would send it, with or
// without Message-ID.
std::string MailOfThisSystem(const std::string& to, const std::string& what, bool messageId) {
    return "From: Site A <site-a@pylo.test>\r\nTo: " + to + "\r\nSubject: " + Str(AppSocietyID()) +
           "Msg :" + what + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n" +
           (messageId ? "Message-ID: <" + what + "." + to + ">\r\n" : std::string()) +
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + what +
           "\r\n";
}

class PyloManagerServer : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        static int made = 0;
        mailbox_ = std::make_unique<FixtureMailbox>(
            Servers(), "manager-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        ASSERT_TRUE(mailbox_->Ok());
        const testing_support::MailServers& s = Servers();
        // The same servers, the store read over POP3 in the second entry.
        std::string pop3 = testing_support::ServerProviderEntry(kPop3, "need-login = yes\n");
        const std::size_t store = pop3.find("store = ") + 8;
        pop3.replace(store, pop3.find('\n', store) - store,
                     "pop3://" + s.host + ":" + std::to_string(s.pop3Port));
        std::ofstream(SettingsDir() + "/providers.conf", std::ios::app)
            << testing_support::ServerProviderEntry(kImap, "need-login = yes\n") << pop3;
        // Dovecot reads its user file anew when it changed: the test starts
        // once the new mailbox takes a login.
        const EMapi::MapiManager provider = testing_support::ServerProvider();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!provider.LoginIsOk(false, Text(mailbox_->Address()), Text(mailbox_->Password()))) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the new mailbox takes no login";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void TearDown() override {
        mailbox_.reset();
        ManagerTest::TearDown();
    }

    // A manager logged in to the mailbox through provider, keep connected
    // clear.
    void Use(ManagerProbe& manager, const char* provider) {
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetProvider(provider);
        ASSERT_EQ(Str(manager.Provider()), provider);
        manager.SetLoginInfos(false, true, Text(mailbox_->Address()), Text(mailbox_->Password()));
    }

    // Another client of the mailbox, over IMAP.
    void LogOnElsewhere(EMapi::ESession& other) {
        other->SetProvider(testing_support::ServerProvider(ServerStore::ImapStartTls));
        other.SetLoginInfo(Text(mailbox_->Address()), Text(mailbox_->Password()));
        ASSERT_TRUE(other.Logon(false, false, true)) << Str(other.LastError());
    }

    // Removes every mail of the mailbox behind the servers' back.
    void Empty() {
        for (const char* sub : {"/new", "/cur"})
            for (const auto& entry : std::filesystem::directory_iterator(mailbox_->Maildir() + sub))
                std::filesystem::remove(entry.path());
    }

    std::unique_ptr<FixtureMailbox> mailbox_;
};

// The session stays open after a scan that leaves mail pending: a pending
// mail deleted through the manager, or expunged by another client, is dropped
// by the next PendingMessages all the same, and a host that loops on it
// comes to an end once none is left.
TEST_F(PyloManagerServer, PendingMessagesDropsMailThatLeftTheMailbox) {
    struct Way {
        const char* name;
        const char* provider;
        bool elsewhere;  // expunged by another client; else DeleteMessage
    };
    const Way ways[] = {
        {"IMAP, DeleteMessage", kImap, false},
        {"IMAP, expunged by another client", kImap, true},
        {"POP3, DeleteMessage", kPop3, false},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (const char* what : {"one", "two"})
            ASSERT_TRUE(mailbox_->Drop(MailOfThisSystem(mailbox_->Address(), what, true)));
        ManagerProbe manager;
        Use(manager, way.provider);
        ASSERT_TRUE(manager.ParseIncoming(true)) << Str(manager.LastError());
        ASSERT_EQ(manager.Pending().Size(), 2u);
        ASSERT_TRUE(manager.Session().IsLoggedOn()) << "kept open: mail is pending";
        const std::string second = Str(manager.Pending().At(1).Identifier());
        auto remove = [&](const EMapi::EMessage& mail) {
            if (way.elsewhere) {
                EMapi::ESession other;
                LogOnElsewhere(other);
                ASSERT_TRUE(other.DeleteMessage(mail.Identifier())) << Str(other.LastError());
            } else {
                ASSERT_TRUE(manager.DeleteMessage(PyloMsg(mail))) << Str(manager.LastError());
            }
        };

        remove(manager.Pending().At(0));
        EXPECT_TRUE(manager.PendingMessages()) << Str(manager.LastError());
        ASSERT_EQ(manager.Pending().Size(), 1u);
        EXPECT_EQ(Str(manager.Pending().At(0).Identifier()), second);
        EXPECT_TRUE(manager.Session().IsLoggedOn());

        remove(manager.Pending().At(0));
        // The host's loop; bounded here, so that a fault fails rather than hangs.
        int rounds = 0;
        while (manager.PendingMessages() && rounds < 5) ++rounds;
        EXPECT_EQ(rounds, 0) << "the loop never ends";
        EXPECT_TRUE(manager.Pending().IsEmpty());
        EXPECT_FALSE(manager.Session().IsLoggedOn()) << "nothing pending: logged off";
        EXPECT_EQ(mailbox_->Count(), 0u);
    }
}

// Expunges one mail through another client when the scan reads its header,
// that is after the listing and before the mail is read.
class ExpungeAtHeader : public EMapi::SessionCallObserver {
public:
    ExpungeAtHeader(const EMapi::ESession& scanning, EMapi::ESession& other, const Chaine& id)
        : scanning_(&scanning.Session()), other_(other), id_(id) {
        previous_ = Install(this);
    }
    ~ExpungeAtHeader() override { Install(previous_); }
    ExpungeAtHeader(const ExpungeAtHeader&) = delete;
    ExpungeAtHeader& operator=(const ExpungeAtHeader&) = delete;

    void OnCall(const EMapi::EMapiSession& session, const char* call) override {
        if (&session != scanning_ || expunged_ ||
            std::string(call).rfind("GetMessageHeader(\"" + Str(id_) + "\")", 0) != 0) {
            return;
        }
        expunged_ = other_.DeleteMessage(id_);
    }
    bool Expunged() const { return expunged_; }

private:
    const EMapi::EMapiSession* scanning_;
    EMapi::ESession& other_;
    Chaine id_;
    SessionCallObserver* previous_ = nullptr;
    bool expunged_ = false;
};

// Another client (another installation reading the same mailbox) expunges a
// mail between the scan's listing and its reading of the mail: the server
// has nothing to give for it any more, and the scan leaves it out rather
// than taking it for an empty mail (which, decoded into a message with the
// local company folder and application, every host's own-folder criteria
// would accept).
TEST_F(PyloManagerServer, AMailExpungedDuringTheScanIsLeftOut) {
    for (const char* what : {"gone", "kept"})
        ASSERT_TRUE(mailbox_->Drop(MailOfThisSystem(mailbox_->Address(), what, true)));
    EMapi::ESession other;
    LogOnElsewhere(other);
    Chaine gone;
    ASSERT_TRUE(other.FindNextMessageID(gone, false));
    Chaine kept = gone;
    ASSERT_TRUE(other.FindNextMessageID(kept, false));
    EMapi::EMessage header;
    ASSERT_TRUE(other.GetMessageHeader(gone, header));
    if (Str(header.Subject()).find("gone") == std::string::npos) std::swap(gone, kept);

    ManagerProbe manager;
    Use(manager, kImap);
    manager.ResetCriteria(true, true);
    {
        ExpungeAtHeader expunge(manager.Session(), other, gone);
        EXPECT_TRUE(manager.ParseIncoming(true));
        EXPECT_TRUE(expunge.Expunged()) << Str(other.LastError());
    }
    ASSERT_EQ(manager.Pending().Size(), 1u) << "the expunged mail is not pending";
    EXPECT_EQ(Str(manager.Pending().At(0).Identifier()), Str(kept));
    EXPECT_TRUE(manager.Discarded().IsEmpty());
    EXPECT_FALSE(manager.LastError().IsEmpty()) << "why a mail was skipped";
}

// The identifiers of IMAP (UIDVALIDITY and UID) and POP3 (the UIDL) stay
// the same from one logon to the next: with auto refresh, which logs on anew
// at every scan, a mail without Message-ID that was refused stays refused
// once, and one the host set aside is not offered again.
TEST_F(PyloManagerServer, AutoRefreshKeepsMailWithoutMessageIdAway) {
    struct Case {
        const char* name;
        const char* provider;
        bool refused;  // by the criteria; else discarded by the host
    };
    const Case cases[] = {
        {"IMAP, refused by the criteria", kImap, true},
        {"IMAP, discarded by the host", kImap, false},
        {"POP3, refused by the criteria", kPop3, true},
        {"POP3, discarded by the host", kPop3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mailbox_->Drop(MailOfThisSystem(mailbox_->Address(), c.name, false)));
        ManagerProbe manager;
        Use(manager, c.provider);
        manager.SetCheckInfos(false, true, 0);
        if (c.refused) {
            manager.SetDataCriteria("wanted");
            EXPECT_FALSE(manager.ParseIncoming(true)) << Str(manager.LastError());
        } else {
            ASSERT_TRUE(manager.ParseIncoming(true)) << Str(manager.LastError());
            PyloMsg msg;
            ASSERT_TRUE(manager.GetMessage(msg)) << Str(manager.LastError());
            ASSERT_TRUE(msg.GetMessage().MessageId().IsEmpty());
            EXPECT_TRUE(manager.DiscardMessage(msg));
        }
        ASSERT_EQ(manager.Discarded().Size(), 1u);
        const std::string id = Str(manager.Discarded().At(0).Identifier());
        for (int scan = 1; scan <= 3; ++scan) {
            SCOPED_TRACE("scan " + std::to_string(scan));
            EXPECT_FALSE(manager.ParseIncoming(true)) << "offered again";
            EXPECT_TRUE(manager.LastError().IsEmpty()) << Str(manager.LastError());
            EXPECT_TRUE(manager.Pending().IsEmpty());
            ASSERT_EQ(manager.Discarded().Size(), 1u);
            EXPECT_EQ(Str(manager.Discarded().At(0).Identifier()), id);
        }
        Empty();
    }
}

// A new UIDVALIDITY makes the mailbox's identifiers new: the next scan
// forgets those of the discarded list, so the refused mail without
// Message-ID is judged once more, under its new identifier.
TEST_F(PyloManagerServer, ANewUidValidityMakesTheScanForgetTheIdentifiers) {
    ASSERT_TRUE(mailbox_->Drop(MailOfThisSystem(mailbox_->Address(), "no id", false)));
    ManagerProbe manager;
    Use(manager, kImap);
    manager.SetCheckInfos(false, true, 0);
    manager.SetDataCriteria("wanted");
    EXPECT_FALSE(manager.ParseIncoming(true)) << Str(manager.LastError());
    EXPECT_FALSE(manager.ParseIncoming(true)) << Str(manager.LastError());
    ASSERT_EQ(manager.Discarded().Size(), 1u);
    const std::string before = Str(manager.Discarded().At(0).Identifier());
    ASSERT_FALSE(manager.Session().IsLoggedOn());

    ASSERT_TRUE(mailbox_->NewUidValidity());
    EXPECT_FALSE(manager.ParseIncoming(true)) << Str(manager.LastError());
    ASSERT_EQ(manager.Discarded().Size(), 2u);
    EXPECT_EQ(Str(manager.Discarded().At(0).Identifier()), "");
    const std::string after = Str(manager.Discarded().At(1).Identifier());
    EXPECT_NE(after.substr(0, after.find('.')), before.substr(0, before.find('.')));
    EXPECT_FALSE(manager.ParseIncoming(true)) << Str(manager.LastError());
    EXPECT_EQ(manager.Discarded().Size(), 2u) << "then known by its new identifier";
}

// The file of bob's Maildir that holds a mail with subject, once Postfix
// delivered it; empty after 30 s.
std::string DeliveredFile(const std::string& maildir, const std::string& subject) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(maildir + sub, ignored)) {
                if (ReadFile(entry.path()).find(subject) != std::string::npos) return entry.path();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

// What Python's dkim package says of the mail at path: "pass <d> <a>" or
// "fail ...".
std::string PythonVerdict(const std::string& path, const std::string& partners) {
    const auto run = testing_support::RunProgram(
        "/usr/bin/python3",
        {std::string(PYLO_DKIM_FIXTURES) + "/dkim_tool.py", "verify", path, partners},
        STDOUT_FILENO);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output.substr(0, run.output.find('\n'));
}

class SignedMailServer : public PyloManagerServer,
                         public ::testing::WithParamInterface<EMapi::DkimKey::Kind> {};

// Alice's installation signs what it sends; the mail goes through Postfix
// into bob's Maildir, is checked as delivered by Python's dkim package, and
// is read back through Dovecot by a manager whose partners file names
// alice's key.
TEST_P(SignedMailServer, SignedMailStillVerifiesAfterTheServersAndForgeriesAreRefused) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no Python 3";
    const testing_support::MailServers& s = Servers();
    const testing_support::MailUser* alice = s.User("alice");
    const testing_support::MailUser* bob = s.User("bob");
    ASSERT_TRUE(alice && bob);

    ManagerProbe sender;
    Use(sender, kImap);
    sender.SetLoginInfos(false, true, Text(alice->address), Text(alice->password));
    ASSERT_TRUE(sender.SetSigning(true, "", ""));
    const std::string subject =
        "signed " + std::to_string(::getpid()) + " " + std::to_string(static_cast<int>(GetParam()));
    const std::string data = SettingsDir() + "/order.csv";
    WriteFile(data, "R-42;2 pallets;Z\xFCrich\r\n");
    PyloMsg out;
    out.Recipient().Recipient() = EMapi::ERecipient("Bob", Text(bob->address));
    out.SetSubject(Text(subject));
    out.Data() = "ORDER";
    out.AddFile(Text(data), false);
    EXPECT_FALSE(sender.SendMessage(out)) << "signing on, no key: nothing goes unsigned";
    EXPECT_NE(Str(sender.LastError()).find("no signing key"), std::string::npos);
    ASSERT_TRUE(sender.NewSigningKey(GetParam()));
    ASSERT_TRUE(sender.SendMessage(out)) << Str(sender.LastError());

    const std::string delivered = DeliveredFile(bob->maildir, subject);
    ASSERT_FALSE(delivered.empty()) << "the mail never reached bob's Maildir";
    const std::string mail = ReadFile(delivered);
    std::filesystem::remove(delivered);
    const std::string partners = SettingsDir() + "/partners.conf";
    WriteFile(partners, sender.SigningKey().PartnersLine("pylo", Text(s.domain)) + "\n");
    ASSERT_EQ(::chmod(partners.c_str(), 0600), 0);
    const std::string algorithm =
        GetParam() == EMapi::DkimKey::Kind::Ed25519 ? "ed25519-sha256" : "rsa-sha256";
    // Its header is shown when it fails: what the servers added or changed.
    WriteFile(SettingsDir() + "/delivered", mail);
    EXPECT_EQ(PythonVerdict(SettingsDir() + "/delivered", partners),
              "pass " + s.domain + " " + algorithm)
        << "the mail as Dovecot holds it:\n"
        << mail.substr(0, mail.find("\r\n\r\n"));

    // A data file changed on the way is a body that no longer matches.
    std::string changed = mail;
    // Dovecot's Maildir holds the lines ended by LF alone.
    const std::size_t part =
        changed.find_first_not_of("\r\n", changed.find('\n', changed.find("filename=order.csv")));
    ASSERT_LT(part, changed.size()) << mail;
    changed[part] = changed[part] == 'A' ? 'B' : 'A';
    WriteFile(SettingsDir() + "/changed", changed);
    EXPECT_EQ(PythonVerdict(SettingsDir() + "/changed", partners).substr(0, 4), "fail");

    struct Case {
        const char* name;
        std::string mail;
        const char* refusal;  // empty: accepted
        const char* signer;
    };
    const Case cases[] = {
        {"signed by alice, as delivered", mail, "", s.domain.c_str()},
        {"a data file changed", changed, "body hash mismatch", ""},
        {"a forged From of the partner, unsigned",
         MailOfThisSystem(mailbox_->Address(), "forged", true), "not signed", ""},
        {"unsigned, from outside the partners file",
         [&] {
             std::string other = MailOfThisSystem(mailbox_->Address(), "outside", true);
             return other.replace(other.find("site-a@pylo.test"), 16, "a@outside.example");
         }(),
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Empty();
        ASSERT_TRUE(mailbox_->Drop(c.mail));
        ManagerProbe receiver;
        Use(receiver, kImap);
        receiver.ParseIncoming(true);
        EXPECT_TRUE(receiver.LastError().IsEmpty()) << Str(receiver.LastError());
        if (*c.refusal != '\0') {
            EXPECT_TRUE(receiver.Pending().IsEmpty());
            EXPECT_EQ(receiver.Discarded().Size(), 1u);
            ASSERT_EQ(receiver.RefusedMails().Count(), 1u);
            EXPECT_NE(Str(receiver.RefusedMails().ValueAt(0)).find(c.refusal), std::string::npos)
                << Str(receiver.RefusedMails().ValueAt(0));
            continue;
        }
        ASSERT_EQ(receiver.Pending().Size(), 1u);
        EXPECT_TRUE(receiver.RefusedMails().IsEmpty());
        PyloMsg in;
        ASSERT_TRUE(receiver.GetMessage(in)) << Str(receiver.LastError());
        EXPECT_EQ(Str(in.Signer()), c.signer);
        if (*c.signer != '\0') {
            EXPECT_EQ(Str(in.Data()), "ORDER");
            EXPECT_EQ(Str(in.GetSubject()), subject);
        }
    }
}

// The read cache keeps a mail read over IMAP across sessions: its verdict
// must follow the partners file, not stay as it was when the mail was first
// read.
TEST_P(SignedMailServer, AVerdictFollowsThePartnersFileAcrossTheReadCache) {
    ManagerProbe signer;
    ASSERT_TRUE(signer.NewSigningKey(GetParam()));
    // A mail of alice's domain signed as the session would sign it, written
    // by a local session that signs into a Maildir of the test's own.
    const std::string root = SettingsDir() + "/local";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    EMapi::MapiManager local;
    ASSERT_TRUE(local.SetStore(Text("maildir://" + root)));
    ASSERT_TRUE(local.SetTransport("local"));
    local.SetNeedLogin(false);
    EMapi::ESession session;
    session->SetProvider(local);
    session.SetLoginInfo(Text("site-a@" + Servers().domain), "");
    ASSERT_TRUE(session.Logon(false, false, true)) << Str(session.LastError());
    ASSERT_TRUE(session->SetSigning(signer.SigningKey(), "", "pylo"));
    EMapi::EMessage mail;
    mail.Subject() = Text(Str(AppSocietyID()) + "Msg :cached");
    EMapi::EListRecipients list;
    list.To().Append(EMapi::ERecipient("Box", Text(mailbox_->Address())));
    ASSERT_TRUE(session.SendMail(mail, list, false)) << Str(session.LastError());
    const std::string box = root + "/" + mailbox_->Address() + "/new";
    std::string signedMail;
    for (const auto& entry : std::filesystem::directory_iterator(box))
        signedMail = ReadFile(entry.path());
    ASSERT_NE(signedMail.find("DKIM-Signature:"), std::string::npos);
    ASSERT_TRUE(mailbox_->Drop(signedMail));

    const std::string partners = SettingsDir() + "/partners.conf";
    const std::string line = signer.SigningKey().PartnersLine("pylo", Text(Servers().domain));
    for (const char* step : {"no partners file", "alice's key added", "alice's key gone"}) {
        SCOPED_TRACE(step);
        const std::string text =
            std::string(step) == "alice's key added" ? line + "\n" : "# nobody yet\n";
        if (std::string(step) != "no partners file") {
            WriteFile(partners, text);
            ASSERT_EQ(::chmod(partners.c_str(), 0600), 0);
        }
        ManagerProbe receiver;
        Use(receiver, kImap);
        receiver.ParseIncoming(true);
        ASSERT_EQ(receiver.Pending().Size(), 1u) << Str(receiver.LastError());
        EXPECT_EQ(Str(receiver.Pending().At(0).Signer()),
                  std::string(step) == "alice's key added" ? Servers().domain : "");
    }
}

// New mail seen at once through the real servers: a mail alice's
// installation submits to Postfix, which delivers it to bob's Maildir, wakes
// a manager waiting on bob's INBOX over IMAP (Dovecot's IDLE) well before
// the time is up, and over POP3 (polled) once the check time has passed
// since the scan; the scan that follows holds it. Other tests may deliver to
// bob meanwhile: the wait is repeated until this mail is pending.
TEST_F(PyloManagerServer, AMailSubmittedToPostfixWakesTheWait) {
    using Clock = std::chrono::steady_clock;
    const testing_support::MailUser* alice = Servers().User("alice");
    const testing_support::MailUser* bob = Servers().User("bob");
    ASSERT_TRUE(alice && bob);
    struct Case {
        const char* provider;
        unsigned long checkTime;              // seconds
        std::chrono::seconds before;          // the wait must end before, after the sending
        std::chrono::milliseconds notBefore;  // ... and not before, after the scan began
    };
    const Case cases[] = {
        {kImap, 600, std::chrono::seconds(15), std::chrono::milliseconds(0)},
        {kPop3, 3, std::chrono::seconds(15), std::chrono::milliseconds(2900)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        ManagerProbe receiver;
        Use(receiver, c.provider);
        receiver.SetLoginInfos(true, true, Text(bob->address), Text(bob->password));
        ASSERT_TRUE(receiver.SetCheckInfos(false, false, c.checkTime));
        // The check time counts from the scan's start.
        const auto scanned = Clock::now();
        receiver.ParseIncoming(true);
        ASSERT_TRUE(receiver.LastError().IsEmpty()) << Str(receiver.LastError());

        const std::string subject = std::string("wake ") + c.provider + " " +
                                    std::to_string(::getpid()) + " " +
                                    std::to_string(std::time(nullptr));
        std::string sendError;
        Clock::time_point sent;
        std::thread sending([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ManagerProbe sender;
            if (!sender.LoadSettings()) return;
            sender.SetProvider(kImap);
            sender.SetLoginInfos(false, true, Text(alice->address), Text(alice->password));
            PyloMsg out;
            out.Recipient().Recipient() = EMapi::ERecipient("Bob", Text(bob->address));
            out.SetSubject(Text(subject));
            out.Data() = "ORDER";
            if (!sender.SendMessage(out)) sendError = Str(sender.LastError()) + " ";
            sent = Clock::now();
        });
        bool held = false;
        Clock::time_point woke;  // when the wait that let the scan hold it ended
        const auto deadline = scanned + std::chrono::seconds(60);
        while (!held && Clock::now() < deadline) {
            const bool mayHaveCome = receiver.WaitForIncoming(30);
            woke = Clock::now();
            if (!mayHaveCome) continue;
            receiver.ParseIncoming(true);
            PyloMsg in;
            while (!held && receiver.GetMessage(in)) {
                if (Str(in.GetSubject()) != subject) continue;
                held = true;
                EXPECT_EQ(Str(in.Data()), "ORDER");
                EXPECT_TRUE(receiver.DeleteMessage(in)) << Str(receiver.LastError());
            }
        }
        sending.join();
        ASSERT_EQ(sendError, "");
        EXPECT_TRUE(held) << "the mail never came to the scan: " << Str(receiver.LastError());
        EXPECT_LT(woke - sent, c.before);
        EXPECT_GE(woke - scanned, c.notBefore) << "polled: not before the check time";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignedMailServer,
                         ::testing::Values(EMapi::DkimKey::Kind::Ed25519,
                                           EMapi::DkimKey::Kind::Rsa),
                         [](const auto& info) {
                             return info.param == EMapi::DkimKey::Kind::Ed25519 ? "Ed25519" : "Rsa";
                         });

}  // namespace
}  // namespace pylo::manager_testing
