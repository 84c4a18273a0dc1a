// The pylo command against the test mail servers: the login test with the
// settings' password, right and wrong, or with a certificate the system does
// not trust, and a message through SMTP and IMAP.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/fixture/mailservers/MailServers.h"
#include "tests/support/ServerProviders.h"
#include "tests/tools/PyloCommandTesting.h"

namespace {

using namespace pylo::command_testing;

// Other tests read the same mailboxes: a subject marker of its own ("PYCMsg :")
// keeps this test's messages out of their scans, and theirs out of this one's.
const std::vector<std::string> kOwnMarker = {"PYLO_SOCIETY_ID=PYC"};

// The lines of err but those of mails skipped. Other tests share bob's
// mailbox and take their mails while this one reads it (over IMAP, a mail
// listed then gone; over POP3, a mail expunged under the session), so a
// scan may skip theirs; that this test's own message was fetched whole is
// checked by what it prints and writes.
std::string WithoutSkippedMails(const std::string& err) {
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(at, end - at);
        if (line.rfind("pylo: fetch: the mail \"", 0) != 0 ||
            line.find("\" was skipped: ") == std::string::npos) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

class PyloCommandServerTest : public PyloCommandTest {
protected:
    // A data file of blocks of 64 KiB.
    fs::path DataFile(int blocks) {
        const fs::path data = root_ / "catalogue.bin";
        std::ofstream out(data, std::ios::binary);
        std::string block(1 << 16, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7919 >> 3);
        for (int i = 0; i < blocks; ++i) out << block;
        return data;
    }

    // Installation who uses the test servers as the mail user `user`;
    // through the submission port that takes mails up to 10,240,000 bytes
    // when limited.
    void UseServers(const std::string& who, const std::string& user, const std::string& password,
                    bool limited = false, const std::string& extra = "", bool pop3 = false) {
        const pylo::testing_support::MailServers& s = pylo::testing_support::Servers();
        const pylo::testing_support::MailUser* account = s.User(user);
        ASSERT_NE(account, nullptr);
        fs::create_directories(root_ / who / "settings");
        std::string entry = pylo::testing_support::ServerProviderEntry(
            "Test servers", "address = " + account->address + "\n" + extra);
        if (limited) {
            const std::string port = ":" + std::to_string(s.smtpPort) + "\n";
            entry.replace(entry.find(port), port.size(),
                          ":" + std::to_string(s.smtpLimitedPort) + "\n");
        }
        if (pop3) {
            const std::string imap = "imap://" + s.host + ":" + std::to_string(s.imapPort);
            entry.replace(entry.find(imap), imap.size(),
                          "pop3://" + s.host + ":" + std::to_string(s.pop3Port));
        }
        std::ofstream(root_ / who / "settings" / "providers.conf") << entry;
        const Outcome set =
            Pylo(who,
                 {"settings", "set", "--provider", "Test servers", "--explicit-login", "yes",
                  "--user", account->address, "--password-stdin"},
                 password + "\n", kOwnMarker);
        ASSERT_EQ(set.status, 0) << set.err;
    }
};

TEST_F(PyloCommandServerTest, TheLoginTestSaysWhetherTheStoredPasswordWorks) {
    const std::string right = pylo::testing_support::Servers().User("alice")->password;
    UseServers("a", "alice", right);
    const Outcome ok = Pylo("a", {"login-test"}, "", kOwnMarker);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "the login to \"Test servers\" works\n");

    UseServers("a", "alice", right + "-wrong");
    const Outcome refused = Pylo("a", {"login-test"}, "", kOwnMarker);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("pylo: login-test: the login to \"Test servers\" failed: ", 0), 0u)
        << refused.err;
    EXPECT_EQ(refused.err.find(right), std::string::npos) << "no password in the reason";
}

// The test servers' certificate comes from the test CA, which the system
// does not trust: a provider without ca-file is refused, and the error says
// where to name the CA.
TEST_F(PyloCommandServerTest, AnUntrustedCertificatePointsToTheCaFile) {
    const pylo::testing_support::MailServers& s = pylo::testing_support::Servers();
    fs::create_directories(root_ / "a" / "settings");
    std::ofstream(root_ / "a" / "settings" / "providers.conf")
        << "[Own CA]\nstore = imap://" << s.host << ":" << s.imapPort << "\ntransport = smtp://"
        << s.host << ":" << s.smtpPort << "\nstarttls = required\ntimeout = 20\n";
    const Outcome set = Pylo("a",
                             {"settings", "set", "--provider", "Own CA", "--explicit-login", "yes",
                              "--user", s.User("alice")->address, "--password-stdin"},
                             s.User("alice")->password + "\n", kOwnMarker);
    ASSERT_EQ(set.status, 0) << set.err;
    const Outcome login = Pylo("a", {"login-test"}, "", kOwnMarker);
    EXPECT_EQ(login.status, 1);
    EXPECT_NE(login.err.find("is not signed by a trusted authority; "), std::string::npos)
        << login.err;
    EXPECT_NE(login.err.find("PEM file in the provider's ca-file (docs/providers.md"),
              std::string::npos)
        << login.err;
    EXPECT_EQ(std::count(login.err.begin(), login.err.end(), '\n'), 1) << login.err;
}

TEST_F(PyloCommandServerTest, AMessageThroughSmtpAndImap) {
    const pylo::testing_support::MailServers& s = pylo::testing_support::Servers();
    UseServers("a", "alice", s.User("alice")->password);
    UseServers("b", "carol", s.User("carol")->password);
    // Only this test's message: a reference no other run uses.
    const std::string reference = "cmd-" + root_.filename().string();
    const Outcome sent = Pylo("a",
                              {"send", "--to", s.User("carol")->address, "--data", "ORDER",
                               "--reference", reference, "--subject", "over the servers"},
                              "", kOwnMarker);
    ASSERT_EQ(sent.status, 0) << sent.err;
    const fs::path inbox = root_ / "inbox";
    fs::create_directories(inbox);
    Outcome fetch;
    for (int attempt = 0; attempt < 50; ++attempt) {
        fetch = Pylo("b", {"fetch", "--into", inbox.string(), "--reference", reference, "--delete"},
                     "", kOwnMarker);
        if (fetch.out.find("1 message fetched") != std::string::npos) break;
        usleep(100000);  // delivery through Postfix takes a moment
    }
    EXPECT_EQ(fetch.status, 0) << fetch.err;
    EXPECT_NE(fetch.out.find("  reference: " + reference + "\n"), std::string::npos) << fetch.out;
    EXPECT_NE(fetch.out.find("deleted from the mailbox"), std::string::npos) << fetch.out;
}

// A mail larger than the server announces it takes is refused before
// anything of it is sent, and the command says by how much and what the
// limit is.
TEST_F(PyloCommandServerTest, AMessageTooLargeForTheServerIsRefusedUpFront) {
    const pylo::testing_support::MailServers& s = pylo::testing_support::Servers();
    ASSERT_GT(s.smtpLimitedSize, 0);
    UseServers("a", "alice", s.User("alice")->password, /*limited=*/true);
    // Base64 makes the file's 8,000,000 bytes well over 10,240,000.
    const fs::path data = DataFile(122);
    const Outcome sent = Pylo("a",
                              {"send", "--to", s.User("carol")->address, "--data", "ORDER",
                               "--subject", "too large", data.string()},
                              "", kOwnMarker);
    EXPECT_EQ(sent.status, 1);
    EXPECT_NE(sent.err.find("pylo: send: the message was not sent: SMTP server "),
              std::string::npos)
        << sent.err;
    const std::string limit = " bytes more than the limit of " + std::to_string(s.smtpLimitedSize) +
                              " bytes that the server announces; nothing was sent";
    EXPECT_NE(sent.err.find(limit), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("the mail is 10"), std::string::npos) << sent.err;
}

// A data set of 60 MB goes through that port in parts, and comes back whole,
// byte for byte, over POP3 and over IMAP; deleting the message takes every
// part.
TEST_F(PyloCommandServerTest, ASixtyMegabyteDataSetComesBackWholeOverPop3AndImap) {
    const pylo::testing_support::MailServers& s = pylo::testing_support::Servers();
    UseServers("a", "alice", s.User("alice")->password, /*limited=*/true, "split = yes\n");
    UseServers("pop3", "bob", s.User("bob")->password, false, "", /*pop3=*/true);
    UseServers("imap", "bob", s.User("bob")->password);
    const std::string reference = "sixty-" + root_.filename().string();
    const fs::path data = DataFile(916);  // 60,030,976 bytes
    const Outcome sent = Pylo("a",
                              {"send", "--to", s.User("bob")->address, "--data", "ORDER",
                               "--reference", reference, "--subject", "a month", data.string()},
                              "", kOwnMarker);
    ASSERT_EQ(sent.status, 0) << sent.err;
    std::string original;
    {
        std::ifstream in(data, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const char* who : {"pop3", "imap"}) {
        SCOPED_TRACE(who);
        const fs::path inbox = root_ / (std::string("inbox-") + who);
        fs::create_directories(inbox);
        const bool last = std::string(who) == "imap";
        std::vector<std::string> arguments = {"fetch", "--into", inbox.string(), "--reference",
                                              reference};
        if (last) arguments.push_back("--delete");
        Outcome fetch;
        // Until Postfix delivered every part; no part is ever fetched alone.
        for (int attempt = 0; attempt < 100; ++attempt) {
            fetch = Pylo(who, arguments, "", kOwnMarker);
            // 4 only for mails of other tests that went while it read.
            ASSERT_TRUE(fetch.status == 0 ||
                        (fetch.status == 4 && WithoutSkippedMails(fetch.err).empty()))
                << fetch.status << ": " << fetch.err;
            if (fetch.out.find("1 message fetched") != std::string::npos) break;
            ASSERT_NE(fetch.out.find("0 messages fetched"), std::string::npos) << fetch.out;
            usleep(100000);
        }
        ASSERT_NE(fetch.out.find("1 message fetched"), std::string::npos) << fetch.out;
        EXPECT_NE(fetch.out.find("  reference: " + reference + "\n"), std::string::npos);
        std::ifstream in(inbox / "catalogue.bin", std::ios::binary);
        const std::string back((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(back.size(), original.size());
        EXPECT_TRUE(back == original) << "the data set differs";
        fs::remove_all(inbox);
        if (last) {
            EXPECT_NE(fetch.out.find("deleted from the mailbox"), std::string::npos);
        }
    }
    const Outcome again =
        Pylo("imap", {"fetch", "--into", (root_ / "again").string(), "--reference", reference}, "",
             kOwnMarker);
    EXPECT_NE(again.out.find("0 messages fetched"), std::string::npos) << "every part went";
    EXPECT_EQ(WithoutSkippedMails(again.err), "");
}

// With split on, the same mail goes through that port as message/partial
// mails that each fit, trace fields and all, and whose fragments make the
// whole mail the first one names by its hash.
TEST_F(PyloCommandServerTest, AMessageTooLargeForTheServerGoesInPartsThatFit) {
    const pylo::testing_support::MailServers& s = pylo::testing_support::Servers();
    UseServers("a", "alice", s.User("alice")->password, /*limited=*/true, "split = yes\n");
    const std::string subject = "in parts " + root_.filename().string();
    const fs::path data = DataFile(244);  // 16 MB, some 21 MB in Base64
    const Outcome sent = Pylo("a",
                              {"send", "--to", s.User("bob")->address, "--data", "ORDER",
                               "--subject", subject, data.string()},
                              "", kOwnMarker);
    ASSERT_EQ(sent.status, 0) << sent.err;
    // Delivered as Dovecot keeps it: LF line ends.
    std::map<int, std::string> parts;
    int total = 0;
    for (int attempt = 0; attempt < 100 && (total == 0 || parts.size() < std::size_t(total));
         ++attempt) {
        usleep(100000);
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(s.User("bob")->maildir + sub, error)) {
                std::ifstream in(entry.path(), std::ios::binary);
                std::string mail((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
                const std::size_t at = mail.find(subject + " (part ");
                if (at == std::string::npos) continue;
                EXPECT_LE(mail.size(), std::size_t(s.smtpLimitedSize));
                const int n = std::atoi(mail.c_str() + at + subject.size() + 7);
                total = std::atoi(mail.c_str() + mail.find('/', at + subject.size()) + 1);
                parts[n] = mail;
            }
        }
    }
    ASSERT_EQ(total, 3);
    ASSERT_EQ(parts.size(), 3u);
    std::string whole;
    for (const auto& [n, mail] : parts) {
        std::size_t body = mail.find("\n\n") + 2;
        for (std::size_t i = body; i < mail.size(); ++i) {
            if (mail[i] == '\n') whole += '\r';
            whole += mail[i];
        }
    }
    gchar* hash = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(whole.data()), whole.size());
    EXPECT_NE(parts[1].find(std::string("\nX-Pylo-Whole-SHA256: ") + hash + "\n"),
              std::string::npos);
    g_free(hash);
    // Bob's mailbox is no other test's of this program (they mail carol);
    // the parts go, so that no later scan of it meets them.
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(s.User("bob")->maildir + sub, error)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string head(4096, '\0');
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            if (head.find(subject + " (part ") != std::string::npos)
                fs::remove(entry.path(), error);
        }
    }
}

// A provider that takes OAuth 2.0 tokens of the test authorization server.
class PyloCommandTokenTest : public PyloCommandServerTest {
protected:
    void UseTokens(const std::string& who, const std::string& grant, const std::string& client,
                   const std::string& login) {
        const auto& oauth = pylo::testing_support::Servers().oauth;
        fs::create_directories(root_ / who / "settings");
        std::ofstream(root_ / who / "settings" / "providers.conf")
            << pylo::testing_support::ServerProviderEntry(
                   "Token servers", "address = " + login + "\nauth = oauth2\ngrant = " + grant +
                                        "\nclient-id = " + client +
                                        "\ntoken-endpoint = " + oauth.tokenEndpoint +
                                        "\ndevice-endpoint = " + oauth.deviceEndpoint +
                                        "\nscope = " + oauth.scope + "\nneed-login = yes\n");
        const Outcome set = Pylo(who,
                                 {"settings", "set", "--provider", "Token servers",
                                  "--explicit-login", "yes", "--user", login, "--no-password"},
                                 "", kOwnMarker);
        ASSERT_EQ(set.status, 0) << set.err;
    }
};

TEST_F(PyloCommandTokenTest, APersonIsToldToSignInAndShownTheCodeNeverAskedAPassword) {
    const auto& s = pylo::testing_support::Servers();
    UseTokens("a", "device", s.oauth.deviceClient, s.User("alice")->address);
    const Outcome before = Pylo("a", {"login-test"}, "", kOwnMarker);
    EXPECT_EQ(before.status, 1);
    EXPECT_NE(before.err.find("sign in again; no password was sent; sign in with: pylo login"),
              std::string::npos)
        << before.err;
    EXPECT_EQ(before.err.find("password-stdin"), std::string::npos) << before.err;
    EXPECT_EQ(before.err.find("ask-password"), std::string::npos) << before.err;

    const Outcome shown = Pylo("a", {"settings", "show"}, "", kOwnMarker);
    EXPECT_NE(shown.out.find("oauth sign-in:   none (sign in with: pylo login)\n"),
              std::string::npos)
        << shown.out;

    // Nobody approves: the code is shown, and the wait ends.
    const Outcome unapproved = Pylo("a", {"login", "--wait", "2"}, "", kOwnMarker);
    EXPECT_EQ(unapproved.status, 1);
    EXPECT_NE(unapproved.out.find("open " + s.oauth.verificationUrl + "\nand enter the code "),
              std::string::npos)
        << unapproved.out;
    EXPECT_NE(unapproved.err.find("not approved in time"), std::string::npos) << unapproved.err;
}

TEST_F(PyloCommandTokenTest, AnUnattendedInstallationStoresItsKeySealedAndLogsOnWithIt) {
    const auto& s = pylo::testing_support::Servers();
    UseTokens("a", "client-credentials", s.oauth.serviceClient, s.oauth.serviceMailbox);
    const Outcome missing = Pylo("a", {"login"}, "", kOwnMarker);
    EXPECT_EQ(missing.status, 2) << missing.err;

    const Outcome login =
        Pylo("a", {"login", "--assertion-key", s.oauth.serviceKey}, "", kOwnMarker);
    ASSERT_EQ(login.status, 0) << login.err;
    const Outcome test = Pylo("a", {"login-test"}, "", kOwnMarker);
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(test.out, "the login to \"Token servers\" works\n");

    // Without a login name, the advice names no password.
    ASSERT_EQ(Pylo("a", {"settings", "set", "--user", ""}, "", kOwnMarker).status, 0);
    const Outcome nameless = Pylo("a", {"login-test"}, "", kOwnMarker);
    EXPECT_EQ(nameless.status, 1);
    const std::string advice =
        "no login name is given; give one with: pylo settings set --explicit-login yes "
        "--user NAME\n";
    ASSERT_GE(nameless.err.size(), advice.size()) << nameless.err;
    EXPECT_EQ(nameless.err.substr(nameless.err.size() - advice.size()), advice) << nameless.err;

    const std::string key = ReadAll(s.oauth.serviceKey);
    const std::string body = key.substr(key.find('\n') + 1, 40);
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "a")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(ReadAll(entry.path()).find(body), std::string::npos)
            << entry.path() << " holds the assertion key in the clear";
    }
}

}  // namespace
