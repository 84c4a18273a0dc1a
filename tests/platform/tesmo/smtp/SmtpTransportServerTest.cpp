// SmtpTransport against the test mail servers: Postfix submission over
// STARTTLS and SMTPS delivering into Dovecot's Maildirs, and loopback TLS
// servers presenting the fixture's bad certificates.
#include <dirent.h>
#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tesmo/smtp/SmtpTransport.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/platform/tesmo/smtp/SmtpTesting.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/LoopbackServer.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using pylo::testing_support::LoopbackServer;
using pylo::testing_support::MailServers;
using pylo::testing_support::MailUser;
using smtp_testing::Provider;
using smtp_testing::SmtpScript;
using smtp_testing::Str;
using smtp_testing::TempFolder;
using smtp_testing::TestMail;
using smtp_testing::UniqueMarker;
using StartTls = MapiManager::StartTls;

// Sends mails through SmtpTransport to the test servers or to a scripted TLS server on loopback,
// then judges each send by the Maildir file that arrives, the error text, or the lines the script
// got. The fixture finds the servers and three users before a test body runs, and its Send builds
// a new transport per call. Mails to be looked up carry a unique marker in the Subject:
// WaitForMessage polls for it, and Lf and FromFirstHeader make the stored text comparable with the
// sent one. TlsScript handles the TLS side of a loopback server and hands the decrypted lines to
// an SmtpScript, whose record shows how far the client got.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The message of maildir whose Subject line is "Subject: marker"; waits for
// its delivery for at most timeout. Empty when it did not come.
std::string WaitForMessage(const std::string& maildir, const std::string& marker,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The newline in front ties the match to the start of a line, and the line end behind the
    // marker keeps it from matching a longer marker that begins the same way. Two forms, since the
    // stored file may use either line end.
    const std::string subject = "\nSubject: " + marker + "\r\n";
    const std::string subjectLf = "\nSubject: " + marker + "\n";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A Maildir holds fresh mail in new and moves it to cur once a mail reader has seen it, so
        // both are searched. A folder that cannot be opened is passed over and tried again in the
        // next round.
        for (const char* sub : {"/new", "/cur"}) {
            DIR* dir = opendir((maildir + sub).c_str());
            if (dir == nullptr) continue;
            std::vector<std::string> names;
            // The names are collected and the directory closed before a file is read, so the
            // return from the reading loop leaves no open handle behind. Skipping names with a
            // leading dot drops the entries . and .. as well.
            while (const dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            }
            closedir(dir);
            for (const std::string& name : names) {
                const std::string text = ReadAll(maildir + sub + "/" + name);
                if (text.find(subject) != std::string::npos ||
                    text.find(subjectLf) != std::string::npos)
                    return text;
            }
        }
        // Checked after a full scan, so even a timeout of zero looks once, and a mail that arrives
        // during the last sleep is still found.
        if (std::chrono::steady_clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// text with CR LF turned into LF: the Maildir holds the lines as Dovecot
// saves them.
std::string Lf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR
        // stays and still shows up as a difference.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// The delivered message from the original's first header on (the servers add
// Return-Path, Delivered-To and Received lines above it).
std::string FromFirstHeader(const std::string& delivered, const std::string& original) {
    // Without a CR LF in original, find gives npos and substr then takes the whole text as the
    // first line.
    const std::string first = original.substr(0, original.find("\r\n"));
    const std::size_t at = delivered.find(first);
    // When the first header is not there, the delivered text comes back whole, so the caller's
    // comparison fails and can show what arrived. An empty delivered text stays empty.
    return at == std::string::npos ? delivered : delivered.substr(at);
}

// Shared by the tests here, the certificate table included. The servers and users are looked up
// anew for each test, and error_ carries the error text from a send to the checks after it.
class SmtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto servers = MailServers::FromEnvironment(&why);
        // A fatal failure in SetUp keeps googletest from running the test body, so the tests may
        // use servers_ and the three user pointers without checking them.
        ASSERT_TRUE(servers) << why;
        servers_ = *servers;
        // The users are looked up in the member, not in the local servers, which ends with SetUp
        // while the pointers are used for the whole test.
        alice_ = servers_.User("alice");
        bob_ = servers_.User("bob");
        carol_ = servers_.User("carol");
        ASSERT_TRUE(alice_ && bob_ && carol_);
    }

    std::string SmtpUrl() const { return "smtp://127.0.0.1:" + std::to_string(servers_.smtpPort); }
    std::string SmtpsUrl() const {
        return "smtps://127.0.0.1:" + std::to_string(servers_.smtpsPort);
    }

    // Sends mail from alice with the given password (alice's own by default).
    bool Send(const MapiManager& provider, const std::vector<Chaine>& recipients,
              const std::string& file, const std::string* password = nullptr) {
        // The transport lives for this one call, so the password and the CA file given here are
        // put to the test on a connection of their own. A test about kept connections has to hold
        // a transport itself.
        SmtpTransport transport;
        // A null password selects alice's own; a pointer is used so that any string, even an empty
        // one, can be passed as a password to try.
        const MailCredentials who{alice_->address.c_str(),
                                  password != nullptr ? *password : alice_->password};
        return transport.Send(provider, who, {alice_->address.c_str(), recipients}, file, error_);
    }

    std::string Error() const { return Str(error_); }

    MailServers servers_;
    const MailUser* alice_ = nullptr;
    const MailUser* bob_ = nullptr;
    const MailUser* carol_ = nullptr;
    TempFolder folder_;
    Chaine error_;
};

TEST_F(SmtpServerTest, DeliversOverStartTlsAndSmtpsByteExact) {
    const struct {
        const char* name;
        bool smtps;
        StartTls mode;
    } cases[] = {{"STARTTLS required", false, StartTls::Required},
                 {"STARTTLS optional", false, StartTls::Optional},
                 {"SMTPS", true, StartTls::Required}};
    // Each case has its own marker, so bob's mail from an earlier case cannot pass for the
    // delivery of a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = UniqueMarker("tls-mode");
        const std::string mail =
            TestMail(marker, alice_->address, bob_->address, smtp_testing::DottedBody());
        const std::string file = folder_.Write(marker + ".eml", mail);
        // Postfix takes AUTH only after TLS: a login that works shows TLS
        // was on, in the optional mode too.
        ASSERT_TRUE(Send(Provider(c.smtps ? SmtpsUrl() : SmtpUrl(), c.mode, servers_.caCert),
                         {bob_->address.c_str()}, file))
            << Error();
        const std::string delivered = WaitForMessage(bob_->maildir, marker);
        ASSERT_FALSE(delivered.empty()) << "not delivered";
        // Both sides go through Lf, so the form of the line ends is left out of the comparison;
        // every other byte from the first header to the end has to match.
        EXPECT_EQ(Lf(FromFirstHeader(delivered, mail)), Lf(mail));
    }
}

TEST_F(SmtpServerTest, EveryRecipientGetsTheMail) {
    const std::string marker = UniqueMarker("two-recipients");
    const std::string mail =
        TestMail(marker, alice_->address, bob_->address + ", " + carol_->address, "to both\r\n");
    ASSERT_TRUE(Send(Provider(SmtpUrl(), StartTls::Required, servers_.caCert),
                     {bob_->address.c_str(), carol_->address.c_str()},
                     folder_.Write(marker + ".eml", mail)))
        << Error();
    // Each Maildir is searched on its own. If one copy does not come, WaitForMessage returns an
    // empty text, the comparison fails for that user, and the loop still checks the other.
    for (const MailUser* user : {bob_, carol_}) {
        const std::string delivered = WaitForMessage(user->maildir, marker);
        EXPECT_EQ(Lf(FromFirstHeader(delivered, mail)), Lf(mail)) << user->name;
    }
}

TEST_F(SmtpServerTest, RecipientOfAnotherDomainIsRefusedAndNamed) {
    // Both orders are tried because the refusal then comes either before or after the server has
    // accepted bob. In both, one refused recipient makes the whole send fail, and the error names
    // that recipient.
    for (const bool outsiderFirst : {true, false}) {
        SCOPED_TRACE(outsiderFirst ? "outsider first" : "outsider second");
        const std::string marker = UniqueMarker("relay");
        const std::string file = folder_.Write(
            marker + ".eml", TestMail(marker, alice_->address, bob_->address, "refused\r\n"));
        const Chaine outsider = "someone@elsewhere.test";
        const std::vector<Chaine> recipients =
            outsiderFirst ? std::vector<Chaine>{outsider, bob_->address.c_str()}
                          : std::vector<Chaine>{bob_->address.c_str(), outsider};
        EXPECT_FALSE(
            Send(Provider(SmtpUrl(), StartTls::Required, servers_.caCert), recipients, file));
        EXPECT_NE(Error().find("SMTP server 127.0.0.1:" + std::to_string(servers_.smtpPort) +
                               ": recipient <someone@elsewhere.test> refused: 554"),
                  std::string::npos)
            << Error();
        EXPECT_NE(Error().find("Relay access denied"), std::string::npos) << Error();
        EXPECT_EQ(Error().find(alice_->password), std::string::npos);
    }
}

TEST_F(SmtpServerTest, WrongPasswordFailsWithoutShowingIt) {
    // The wrong password has the right one inside it, so the later search for alice's own password
    // would also catch an error text that cut off the "not-" in front.
    const std::string wrong = "not-" + alice_->password;
    // The login is refused over both routes, and the error has to name the login and the server's
    // code 535 each time.
    for (const bool smtps : {false, true}) {
        const std::string marker = UniqueMarker("wrong-password");
        EXPECT_FALSE(
            Send(Provider(smtps ? SmtpsUrl() : SmtpUrl(), StartTls::Required, servers_.caCert),
                 {bob_->address.c_str()},
                 folder_.Write(marker + ".eml",
                               TestMail(marker, alice_->address, bob_->address, "no\r\n")),
                 &wrong));
        EXPECT_NE(Error().find("login as alice@pylo.test refused: 535"), std::string::npos)
            << Error();
        EXPECT_EQ(Error().find(wrong), std::string::npos) << Error();
        EXPECT_EQ(Error().find(alice_->password), std::string::npos) << Error();
    }
}

TEST_F(SmtpServerTest, UntrustedOrMissingCaFails) {
    // No CA file: the system's store, which does not hold the test CA; a CA
    // that did not sign the server's certificate; a file that is not there.
    const std::string missing = folder_.Path() + "/missing-ca.crt";
    // Three CA choices, each tried over SMTP with STARTTLS and over SMTPS, give six sends that
    // have to fail. The first two share an error text; the third has to name the file instead of
    // blaming the certificate.
    const struct {
        std::string ca;
        std::string expected;
    } cases[] = {
        {"", "the certificate of 127.0.0.1 is not signed by a trusted authority"},
        {servers_.selfSignedCert,
         "the certificate of 127.0.0.1 is not signed by a trusted authority"},
        {missing, "the CA file " + missing + " cannot be read"},
    };
    for (const auto& c : cases) {
        for (const bool smtps : {false, true}) {
            SCOPED_TRACE((smtps ? "smtps, CA " : "smtp, CA ") + c.ca);
            const std::string marker = UniqueMarker("untrusted");
            EXPECT_FALSE(Send(Provider(smtps ? SmtpsUrl() : SmtpUrl(), StartTls::Required, c.ca),
                              {bob_->address.c_str()},
                              folder_.Write(marker + ".eml", TestMail(marker, alice_->address,
                                                                      bob_->address, "no\r\n"))));
            EXPECT_NE(Error().find(c.expected), std::string::npos) << Error();
            EXPECT_EQ(Error().find(alice_->password), std::string::npos);
        }
    }
}

// A transport that keeps a logged-in, checked connection uses it for the
// same login and certificate rules only: a wrong password or a CA that does
// not vouch for the server fails as on a connection of its own, and the
// right ones work again afterwards.
TEST_F(SmtpServerTest, AKeptConnectionServesOnlyItsOwnLoginAndCertificateRules) {
    const std::string wrong = "not-" + alice_->password;
    // The order of the rows matters. The first two sends succeed with the same settings, so a kept
    // connection is there when the third brings a wrong password. Good rows follow the failing
    // ones to show that a refusal does not spoil the transport for the right settings.
    const struct {
        const char* name;
        std::string password;
        std::string ca;
        const char* error;  // nullptr: sent
    } cases[] = {
        {"first", alice_->password, servers_.caCert, nullptr},
        {"kept", alice_->password, servers_.caCert, nullptr},
        {"another password", wrong, servers_.caCert, "login as alice@pylo.test refused: 535"},
        {"again", alice_->password, servers_.caCert, nullptr},
        {"a CA that did not sign", alice_->password, servers_.selfSignedCert,
         "is not signed by a trusted authority"},
        {"the system's CAs", alice_->password, "", "is not signed by a trusted authority"},
        {"at last", alice_->password, servers_.caCert, nullptr},
    };
    for (const bool smtps : {false, true}) {
        // One transport serves all seven rows of a scheme. The fixture's Send would make a new one
        // for each row and leave no kept connection to test.
        SmtpTransport transport;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(smtps ? "smtps, " : "smtp, ") + c.name);
            const std::string marker = UniqueMarker("kept");
            const std::string file = folder_.Write(
                marker + ".eml", TestMail(marker, alice_->address, bob_->address, "kept\r\n"));
            const MailCredentials who{alice_->address.c_str(), c.password};
            const bool sent = transport.Send(
                Provider(smtps ? SmtpsUrl() : SmtpUrl(), StartTls::Required, c.ca), who,
                {alice_->address.c_str(), {bob_->address.c_str()}}, file, error_);
            // A non-fatal check, so that the later rows still run on the same transport after one
            // has gone wrong.
            EXPECT_EQ(sent, c.error == nullptr) << Error();
            if (c.error != nullptr) {
                EXPECT_NE(Error().find(c.error), std::string::npos) << Error();
            } else if (sent) {
                // Waits only for a mail that was reported as sent; after a failed send the search
                // would just use up its ten seconds.
                EXPECT_FALSE(WaitForMessage(bob_->maildir, marker).empty());
            }
        }
    }
}

// A 5 MB mail goes out in chunks: a forked child sends it after a small
// warm-up mail and measures how much its peak resident size grew meanwhile.
// Not under AddressSanitizer, whose quarantine holds every freed block back
// from reuse: there the peak grows with each buffer the send allocates in
// turn (by more than the mail's size), held in memory or not.
TEST_F(SmtpServerTest, LargeMailStreamsAndArrivesWhole) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool kPeakMeasured = false;
#else
    constexpr bool kPeakMeasured = true;
#endif
    const std::string marker = UniqueMarker("large");
    std::string body;
    // The last line starts below 5 MB and adds at most 73 bytes (a dot, 70 characters, CR LF), so
    // 100 spare bytes keep the string from growing again.
    body.reserve(5 * 1024 * 1024 + 100);
    for (int i = 0; body.size() < 5 * 1024 * 1024; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.append(70 - line.size(), static_cast<char>('a' + i % 26));
        body += (i % 1000 == 0 ? "." : "") + line + "\r\n";
    }
    const std::string mail = TestMail(marker, alice_->address, bob_->address, body);
    const std::string file = folder_.Write(marker + ".eml", mail);
    // clear alone would keep the 5 MB buffer; shrink_to_fit asks for it to be released. The text
    // lives on in mail, which the comparison at the end needs.
    body.clear();
    body.shrink_to_fit();
    const std::string warmMarker = UniqueMarker("warm-up");
    const std::string warmFile = folder_.Write(
        warmMarker + ".eml", TestMail(warmMarker, alice_->address, bob_->address, "warm\r\n"));
    const MapiManager provider = Provider(SmtpUrl(), StartTls::Required, servers_.caCert);

    // The lambda's return value comes back as status: 0 for success, 2 to 4 for the step that went
    // wrong. The child works on its own copy of the memory, so what it writes to error_ never
    // reaches the parent and has to be printed there.
    const int status = pylo::testing_support::RunInChild([&] {
        // The small mail comes first so that what the libraries and the first TLS session allocate
        // once is already counted before the measurement starts.
        if (!Send(provider, {bob_->address.c_str()}, warmFile)) return 2;
        // If the peak cannot be reset, it may still include earlier use and hide growth. The
        // numbers are then printed with a note but not judged.
        const bool reset = smtp_testing::ResetPeakRss();
        const long before = smtp_testing::PeakRssKb();
        const auto start = std::chrono::steady_clock::now();
        if (!Send(provider, {bob_->address.c_str()}, file)) {
            std::printf("%s\n", Error().c_str());
            return 3;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long grown = smtp_testing::PeakRssKb() - before;
        std::printf(
            "[ measured ] %zu bytes sent in %.2f s; peak RSS %ld kB before, grew %ld kB%s\n",
            mail.size(), seconds, before, grown, reset ? "" : " (peak not reset)");
        // Flushed by hand, since output still in the stdio buffer is lost when a forked child ends
        // without the normal exit handling.
        std::fflush(stdout);
        // Far less than the 5 MB of the mail (the file's pages in the page
        // cache do not count).
        return kPeakMeasured && reset && grown > 2048 ? 4 : 0;
    });
    ASSERT_EQ(status, 0) << "2, 3: send failed; 4: the mail was held in memory";
    const std::string delivered = WaitForMessage(bob_->maildir, marker);
    ASSERT_FALSE(delivered.empty()) << "not delivered";
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both texts of 5 MB on a
    // mismatch.
    EXPECT_TRUE(Lf(FromFirstHeader(delivered, mail)) == Lf(mail)) << "the mail changed on its way";
    // Comes last so that sending and delivery are checked under AddressSanitizer too; the skip
    // only reports that the memory limit was not.
    if (!kPeakMeasured) {
        GTEST_SKIP() << "sent and delivered whole; the peak resident size is not checked under "
                        "AddressSanitizer, whose quarantine keeps freed blocks from reuse";
    }
}

// A TLS server on loopback with the given certificate, that runs script over
// the TLS session: from the start (as smtps://), or with startTls after a
// clear greeting, EHLO and STARTTLS that it answers itself, so that script
// sees only what came over TLS.
LoopbackServer::Handler TlsScript(std::string cert, std::string key, SmtpScript* script,
                                  bool startTls = false) {
    // The handler owns its copies of the two paths but only borrows script, which has to outlive
    // the server that runs it. The tests therefore declare the script before the LoopbackServer,
    // so that it is destroyed after it.
    return [cert = std::move(cert), key = std::move(key), script, startTls](int connection,
                                                                            int stopFd) {
        if (startTls) {
            const std::string hello = std::string(SmtpScript::kGreeting);
            if (!LoopbackServer::WriteAll(connection, hello)) return;
            std::string pending;
            for (bool upgrade = false; !upgrade;) {
                pollfd fds[2] = {{connection, POLLIN, 0}, {stopFd, POLLIN, 0}};
                // Ends the handler when the client stays silent for five seconds or when stopFd
                // reports anything.
                if (::poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) return;
                char c;
                // Reads one byte at a time so that nothing behind the STARTTLS line is taken from
                // the socket; bytes of the TLS handshake read here would be missing when GnuTLS
                // starts.
                if (::recv(connection, &c, 1, 0) != 1) return;
                if (c != '\n') {
                    pending += c;
                    continue;
                }
                // A prefix test, as pending still ends in the CR. Any line other than STARTTLS
                // gets the EHLO answer and the loop goes on; STARTTLS gets the 220 and ends it.
                const bool starttls = pending.rfind("STARTTLS", 0) == 0;
                const std::string answer = starttls ? "220 2.0.0 go ahead\r\n"
                                                    : std::string(SmtpScript::kEhloWithStartTls);
                if (!LoopbackServer::WriteAll(connection, answer)) return;
                upgrade = starttls;
                pending.clear();
            }
        }
        gnutls_certificate_credentials_t credentials = nullptr;
        gnutls_session_t session = nullptr;
        if (gnutls_certificate_allocate_credentials(&credentials) != 0) return;
        if (gnutls_certificate_set_x509_key_file(credentials, cert.c_str(), key.c_str(),
                                                 GNUTLS_X509_FMT_PEM) == 0 &&
            gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) == 0) {
            // GNUTLS_NO_SIGNAL: without it GnuTLS's own sends raise SIGPIPE
            // when the client went away.
            gnutls_set_default_priority(session);
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
            gnutls_transport_set_int(session, connection);
            // stopFd is not watched during the handshake, so this limit of five seconds is what
            // frees the handler from a client that stalls there.
            gnutls_handshake_set_timeout(session, 5000);
            int done;
            do {
                // GnuTLS reports interruptions and warnings as non-fatal errors, after which the
                // handshake is called again. A fatal one, such as a client that rejects the
                // certificate and leaves, ends the loop with done below zero.
                done = gnutls_handshake(session);
            } while (done < 0 && gnutls_error_is_fatal(done) == 0);
            auto write = [&](const std::string& text) {
                // An empty answer means that the line gets no reply, and counts as success so that
                // the session stays open.
                return text.empty() || gnutls_record_send(session, text.data(), text.size()) ==
                                           static_cast<ssize_t>(text.size());
            };
            std::string pending;
            bool open = done == 0 && (startTls || write(SmtpScript::kGreeting));
            while (open) {
                std::size_t end;
                // Answers every complete line received so far before waiting for more. With "MAIL
                // ...\r\nRC" in pending, the MAIL line is answered and "RC" stays until the rest
                // arrives.
                while (open && (end = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    const std::string answer = script->Answer(line);
                    // kHangUp is compared before writing, as it is a signal to drop the connection
                    // and not text for the client.
                    open = answer != LoopbackServer::kHangUp && write(answer);
                }
                if (!open) break;
                // GnuTLS may hold decrypted bytes that poll on the socket cannot see. Waiting in
                // that state could block for good, with the client waiting for an answer at the
                // same time.
                if (gnutls_record_check_pending(session) == 0) {
                    pollfd fds[2] = {{connection, POLLIN, 0}, {stopFd, POLLIN, 0}};
                    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) break;
                }
                char buffer[4096];
                const ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
                // No application data this time, though the session is still good: go round again.
                // Below, zero is the end of the session and other negative values are errors.
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            gnutls_deinit(session);
        }
        // Freed after the session, which refers to the credentials without copying them. This
        // point is also reached when loading the key or creating the session failed.
        gnutls_certificate_free_credentials(credentials);
    };
}

// The certificate a TLS server presents, over SMTPS and over STARTTLS: only
// the right one lets the login go out, and each refusal names the check that
// failed, as for IMAP and POP3.
struct CertificateCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores only.
    const char* name;
    bool startTls;            // else smtps://
    const char* certificate;  // server, wrong-host, self-signed, expired, not-yet-valid
    const char* host;
    bool withCaFile;       // else the system's CAs
    const char* expected;  // after "the certificate of <host> "; nullptr: accepted
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CertificateCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const CertificateCase& c, std::ostream* out) {
    *out << c.name;
}

// The same server certificate is accepted in the first rows and refused in the last, where only
// the CA file is left out. The host matters too, since the client checks the certificate against
// the name in the URL.
const CertificateCase kCertificateCases[] = {
    {"RightSmtps", false, "server", "127.0.0.1", true, nullptr},
    {"RightStartTlsByName", true, "server", "localhost", true, nullptr},
    {"WrongHostSmtps", false, "wrong-host", "127.0.0.1", true, "is not for that host name"},
    {"WrongHostStartTls", true, "wrong-host", "localhost", true, "is not for that host name"},
    {"SelfSignedSmtps", false, "self-signed", "localhost", true,
     "is not signed by a trusted authority"},
    {"SelfSignedStartTls", true, "self-signed", "localhost", true,
     "is not signed by a trusted authority"},
    {"ExpiredSmtps", false, "expired", "localhost", true, "has expired"},
    {"ExpiredStartTls", true, "expired", "127.0.0.1", true, "has expired"},
    {"NotYetValidSmtps", false, "not-yet-valid", "localhost", true, "is not valid yet"},
    {"NotYetValidStartTls", true, "not-yet-valid", "localhost", true, "is not valid yet"},
    {"TestCaIsNoSystemCa", false, "server", "localhost", false,
     "is not signed by a trusted authority"},
};

class SmtpCertificateTest : public SmtpServerTest,
                            public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(SmtpCertificateTest, OnlyTheRightCertificateLetsTheLoginGoOut) {
    const CertificateCase& c = GetParam();
    const std::string dir = servers_.stateDir + "/tls/";
    // Declared before the server, whose handler writes to it through a pointer until it has
    // stopped.
    SmtpScript script(SmtpScript::kEhloWithAuth);
    LoopbackServer server(
        TlsScript(dir + c.certificate + ".crt", dir + c.certificate + ".key", &script, c.startTls));
    ASSERT_NE(server.Port(), 0);
    const std::string marker = UniqueMarker("cert");
    const std::string file =
        folder_.Write(marker + ".eml", TestMail(marker, alice_->address, bob_->address, "tls\r\n"));
    const std::string url = std::string(c.startTls ? "smtp://" : "smtps://") + c.host + ":" +
                            std::to_string(server.Port());
    const bool sent = Send(Provider(url, StartTls::Required, c.withCaFile ? servers_.caCert : ""),
                           {bob_->address.c_str()}, file);
    if (c.expected == nullptr) {
        EXPECT_TRUE(sent) << Error();
        // AUTH and DATA in the script's record show that the login and the message really went
        // over this TLS session.
        EXPECT_TRUE(script.Got("AUTH"));
        EXPECT_TRUE(script.Got("DATA"));
        return;
    }
    EXPECT_FALSE(sent);
    EXPECT_NE(
        Error().find("SMTP server " + std::string(c.host) + ":" + std::to_string(server.Port()) +
                     ": the certificate of " + c.host + " " + c.expected),
        std::string::npos)
        << Error();
    // TlsScript answers the clear EHLO and STARTTLS itself, so an empty record means the same in
    // both modes: no line, and so no login, was sent after the certificate was refused.
    EXPECT_TRUE(script.Lines().empty()) << "the client spoke on an unchecked session";
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpCertificateTest, ::testing::ValuesIn(kCertificateCases),
                         [](const ::testing::TestParamInfo<CertificateCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SmtpServerTest, LoginRefusalNeverShowsThePassword) {
    // A server that echoes what it got, the password included.
    const std::string password = "Echoed-Secret-42";
    // Only AUTH gets this made-up refusal. The error has to keep the start of the reply, "535
    // 5.7.8", while the password at its end must not appear.
    SmtpScript script(SmtpScript::kEhloWithAuth, [password](const std::string& line, bool) {
        if (line.rfind("AUTH", 0) == 0) {
            return "535 5.7.8 authentication failed for alice with " + password + "\r\n";
        }
        return std::string();
    });
    LoopbackServer server(TlsScript(servers_.serverCert, servers_.serverKey, &script));
    const std::string url = "smtps://127.0.0.1:" + std::to_string(server.Port());
    const std::string file =
        folder_.Write("echo.eml", TestMail("echo", alice_->address, bob_->address, "hello\r\n"));
    EXPECT_FALSE(Send(Provider(url, StartTls::Required, servers_.caCert), {bob_->address.c_str()},
                      file, &password));
    EXPECT_NE(Error().find("refused: 535 5.7.8"), std::string::npos) << Error();
    EXPECT_EQ(Error().find(password), std::string::npos) << Error();
    // After a refused login the client must not go on to the mail transaction.
    EXPECT_FALSE(script.Got("MAIL"));
}

// The TLS server hangs up as soon as the message starts: Send fails, and a
// child with SIGPIPE's default action is not killed by it.
TEST_F(SmtpServerTest, HangUpDuringTheMessageOverTlsFailsWithoutSigpipe) {
    // The connection is dropped at the first line that the script sees as part of the message; the
    // commands before it are left to the script's usual answers.
    SmtpScript script(SmtpScript::kEhloWithAuth, [](const std::string&, bool inData) {
        return inData ? LoopbackServer::kHangUp : std::string();
    });
    LoopbackServer server(TlsScript(servers_.serverCert, servers_.serverKey, &script));
    const std::string url = "smtps://127.0.0.1:" + std::to_string(server.Port());
    // Far more than socket buffers usually hold, so the client is still writing when the server
    // goes away, which is when SIGPIPE would be raised.
    std::string body;
    while (body.size() < 4 * 1024 * 1024) body += std::string(76, 'y') + "\r\n";
    const std::string marker = UniqueMarker("tls-hang-up");
    const std::string file =
        folder_.Write(marker + ".eml", TestMail(marker, alice_->address, bob_->address, body));
    const MapiManager provider = Provider(url, StartTls::Required, servers_.caCert, 5);
    const int status = pylo::testing_support::RunInChild([&] {
        // A forked child inherits the parent's signal settings. If SIGPIPE were ignored there, the
        // test would pass without proving anything, so the deadly default is put back.
        std::signal(SIGPIPE, SIG_DFL);
        // Here 0 means that Send failed as it should and the child lived to report it; 1 means
        // that the send was wrongly reported as done.
        return Send(provider, {bob_->address.c_str()}, file) ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "100 + signal number means the child was killed";
    // Sent once more in this process, because the error text of the child's attempt stayed in the
    // child.
    EXPECT_FALSE(Send(provider, {bob_->address.c_str()}, file));
    EXPECT_NE(Error().find("the connection was lost while sending the message"), std::string::npos)
        << Error();
}

}  // namespace
}  // namespace EMapi
