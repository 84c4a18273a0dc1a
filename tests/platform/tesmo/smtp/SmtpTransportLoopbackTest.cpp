// SmtpTransport against scripted servers on loopback: what a real
// submission server would not do (leave out STARTTLS, go silent, hang up,
// echo a password), and what goes over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tesmo/smtp/SmtpTransport.h"
#include "tests/platform/tesmo/smtp/SmtpTesting.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/LoopbackServer.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using pylo::testing_support::LoopbackServer;
using smtp_testing::Provider;
using smtp_testing::SmtpScript;
using smtp_testing::Str;
using smtp_testing::TempFolder;
using smtp_testing::TestMail;
using StartTls = MapiManager::StartTls;

constexpr const char* kPassword = "Secret-Pa55word";

// address with its control bytes shown, for the trace.
std::string Shown(const Chaine& address) {
    std::string out;
    for (std::uint32_t i = 0; i < address.Length(); ++i) {
        const auto c = static_cast<unsigned char>(address.Text()[i]);
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

std::string Url(const LoopbackServer& server) {
    return "smtp://127.0.0.1:" + std::to_string(server.Port());
}

class SmtpLoopbackTest : public ::testing::Test {
protected:
    std::string MailFile(const std::string& body = "hello\r\n") {
        return folder_.Write("mail-" + std::to_string(++count_) + ".eml",
                             TestMail("loopback", "alice@pylo.test", "bob@pylo.test", body));
    }

    bool Send(const std::string& url, StartTls mode, const std::vector<Chaine>& recipients,
              std::uint32_t timeout = 10, const std::string& file = "") {
        SmtpTransport transport;
        const MapiManager provider = Provider(url, mode, "", timeout);
        const MailCredentials who{login_, kPassword};
        const Envelope envelope{"alice@pylo.test", recipients};
        return transport.Send(provider, who, envelope, file.empty() ? MailFile() : file, error_);
    }

    std::string Error() const { return Str(error_); }

    TempFolder folder_;
    int count_ = 0;
    Chaine error_;
    // These servers speak in clear, where no password may go: no login
    // unless a test sets one.
    Chaine login_;
};

TEST_F(SmtpLoopbackTest, RefusesAddressesThatWouldChangeTheCommandsBeforeConnecting) {
    SmtpScript script(SmtpScript::kEhloWithAuth);
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    ASSERT_NE(server.Port(), 0);
    const Chaine bad[] = {
        Chaine("bob@pylo.test\r\nRCPT TO:<eve@evil.test>"),
        Chaine("bob@pylo.test\nDATA"),
        Chaine("bob@pylo.test\rx"),
        Chaine("bob@pylo.test> NOTIFY=NEVER"),
        Chaine("<bob@pylo.test"),
        Chaine("bob @pylo.test"),
        Chaine("bob\t@pylo.test"),
        Chaine("b\x7F"
               "ob@pylo.test"),
        Chaine("b\xE9@pylo.test"),
        Chaine(""),
    };
    for (const Chaine& address : bad) {
        SCOPED_TRACE(Shown(address));
        EXPECT_FALSE(SmtpTransport::AddressProblem(address).IsEmpty());
        SmtpTransport transport;
        const MapiManager provider = Provider(Url(server), StartTls::Optional);
        const MailCredentials who{"alice@pylo.test", kPassword};
        // As the sender, and as the second recipient after a good one.
        EXPECT_FALSE(
            transport.Send(provider, who, {address, {"bob@pylo.test"}}, MailFile(), error_));
        EXPECT_NE(Error().find("sender address"), std::string::npos) << Error();
        EXPECT_FALSE(transport.Send(provider, who, {"alice@pylo.test", {"bob@pylo.test", address}},
                                    MailFile(), error_));
        EXPECT_NE(Error().find("recipient address"), std::string::npos) << Error();
        EXPECT_EQ(Error().find_first_of("\r\n"), std::string::npos) << Error();
    }
    EXPECT_EQ(server.Connections(), 0);
    for (const char* good : {"bob@pylo.test", "postmaster", "a.b+c=d@x-y.example", "\"q\"@h"})
        EXPECT_TRUE(SmtpTransport::AddressProblem(good).IsEmpty()) << good;
}

TEST_F(SmtpLoopbackTest, RequiredStartTlsNeverSendsAuthOrMailInClear) {
    // A server without STARTTLS, and one that offers it but then refuses it.
    const struct {
        const char* name;
        const char* ehlo;
        const char* why;
    } cases[] = {{"not offered", SmtpScript::kEhloWithAuth,
                  "the server does not offer STARTTLS, which this provider requires"},
                 {"refused", SmtpScript::kEhloWithStartTls,
                  "STARTTLS refused: 454 4.7.0 TLS not available now"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpScript script(c.ehlo, [](const std::string& line, bool) -> std::string {
            return line == "STARTTLS" ? "454 4.7.0 TLS not available now\r\n" : "";
        });
        LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
        EXPECT_FALSE(Send(Url(server), StartTls::Required, {"bob@pylo.test"}));
        EXPECT_NE(Error().find("SMTP server 127.0.0.1:" + std::to_string(server.Port()) + ": "),
                  std::string::npos)
            << Error();
        EXPECT_NE(Error().find(c.why), std::string::npos) << Error();
        EXPECT_TRUE(script.Got("EHLO"));
        EXPECT_FALSE(script.Got("AUTH"));
        EXPECT_FALSE(script.Got("MAIL"));
        EXPECT_FALSE(script.Got("RCPT"));
        EXPECT_EQ(Error().find(kPassword), std::string::npos);
    }
}

TEST_F(SmtpLoopbackTest, OptionalStartTlsGoesOnInClearAndDotStuffsTheMessage) {
    SmtpScript script(SmtpScript::kEhloWithAuth);
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    const std::string body = smtp_testing::DottedBody();
    const std::string mail = TestMail("loopback", "alice@pylo.test", "bob@pylo.test", body);
    const std::string file = folder_.Write("dotted.eml", mail);
    ASSERT_TRUE(
        Send(Url(server), StartTls::Optional, {"bob@pylo.test", "carol@pylo.test"}, 10, file))
        << Error();

    std::vector<std::string> commands;
    for (const std::string& line : script.Lines()) {
        if (line.rfind("MAIL", 0) == 0 || line.rfind("RCPT", 0) == 0) commands.push_back(line);
    }
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].rfind("MAIL FROM:<alice@pylo.test>", 0), 0u) << commands[0];
    EXPECT_EQ(commands[1], "RCPT TO:<bob@pylo.test>");
    EXPECT_EQ(commands[2], "RCPT TO:<carol@pylo.test>");
    EXPECT_FALSE(script.Got("AUTH"));

    // On the wire every line that starts with "." has one more in front.
    std::string expected;
    std::size_t start = 0;
    for (std::size_t end; (end = mail.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = mail.substr(start, end - start);
        expected += (line.rfind('.', 0) == 0 ? "." : "") + line + "\n";
    }
    std::string got;
    for (const std::string& line : script.Data()) got += line + "\n";
    EXPECT_EQ(got, expected);
}

TEST_F(SmtpLoopbackTest, RefusedRecipientIsNamedAndNothingIsSent) {
    for (const std::size_t refused : {0u, 1u}) {
        const std::vector<Chaine> recipients = {
            refused == 0 ? "nobody@elsewhere.test" : "bob@pylo.test",
            refused == 1 ? "nobody@elsewhere.test" : "carol@pylo.test"};
        SmtpScript script(SmtpScript::kEhloWithAuth, [](const std::string& line, bool) {
            return line == "RCPT TO:<nobody@elsewhere.test>"
                       ? std::string("554 5.7.1 <nobody@elsewhere.test>: Relay access denied\r\n")
                       : std::string();
        });
        LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
        EXPECT_FALSE(Send(Url(server), StartTls::Optional, recipients));
        EXPECT_NE(Error().find("recipient <nobody@elsewhere.test> refused: 554 5.7.1"),
                  std::string::npos)
            << Error();
        EXPECT_NE(Error().find("Relay access denied"), std::string::npos) << Error();
        EXPECT_FALSE(script.Got("DATA"));
    }
}

// The limit is the server's SIZE when it names one, else the provider's
// max-message-size; a mail over it is kept back, also from a server that
// would take it at MAIL FROM, and not a line of it goes out.
TEST_F(SmtpLoopbackTest, AMailOverTheLimitIsKeptBackBeforeItsFirstLine) {
    const std::string mail =
        TestMail("sized", "alice@pylo.test", "bob@pylo.test", std::string(3000, 'x') + "\r\n");
    const std::string file = folder_.Write("sized.eml", mail);
    const std::uint64_t size = mail.size();
    const struct {
        const char* what;
        const char* size;  // the EHLO line, or nothing
        std::uint64_t providerLimit;
        std::uint64_t limit;  // in force; 0: none
        bool announced;
    } cases[] = {
        {"the server's limit", "250-SIZE 1000\r\n", 0, 1000, true},
        {"the server's limit wins over a larger provider's", "250-SIZE 1000\r\n", 50000, 1000,
         true},
        {"the server's limit wins over a smaller provider's", "250-SIZE 50000\r\n", 1000, 50000,
         true},
        {"no SIZE: the provider's", "", 1000, 1000, false},
        {"SIZE without a number: the provider's", "250-SIZE\r\n", 1000, 1000, false},
        {"SIZE 0, no fixed limit: the provider's", "250-SIZE 0\r\n", 1000, 1000, false},
        {"no limit at all", "", 0, 0, false},
        {"exactly the mail's size", "", size, size, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A server that takes whatever MAIL FROM says.
        SmtpScript script(std::string("250-loopback\r\n") + c.size + "250 8BITMIME\r\n");
        LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
        SmtpTransport transport;
        MapiManager provider = Provider(Url(server), StartTls::Optional);
        ASSERT_TRUE(provider.SetMaxMessageSize(c.providerLimit));
        SizeLimit limit;
        const bool sent =
            transport.Send(provider, MailCredentials{},
                           Envelope{"alice@pylo.test", {"bob@pylo.test"}}, file, error_, &limit);
        EXPECT_EQ(limit.bytes, c.limit);
        EXPECT_EQ(limit.announced, c.announced);
        const bool fits = c.limit == 0 || size <= c.limit;
        EXPECT_EQ(sent, fits) << Error();
        EXPECT_EQ(limit.exceeded, !fits);
        if (fits) {
            EXPECT_FALSE(script.Data().empty());
            continue;
        }
        EXPECT_TRUE(script.Data().empty()) << "a line of the mail went out";
        const std::string expected =
            "the mail is " + std::to_string(size) + " bytes, " + std::to_string(size - c.limit) +
            " bytes more than the limit of " + std::to_string(c.limit) + " bytes that " +
            (c.announced ? "the server announces" : "the provider sets") + "; nothing was sent";
        EXPECT_NE(Error().find(expected), std::string::npos) << Error();
        EXPECT_EQ(Error().rfind("SMTP server 127.0.0.1:", 0), 0u) << Error();
    }
}

// A server that announces a limit is told the mail's size with MAIL FROM,
// and its refusal there reads as the transport's own.
TEST_F(SmtpLoopbackTest, ARefusalAtMailFromForTheSizeSaysByHowMuch) {
    const std::string file = MailFile(std::string(2000, 'y') + "\r\n");
    std::string mailFrom;
    SmtpScript script("250-loopback\r\n250-SIZE 1000\r\n250 8BITMIME\r\n",
                      [&](const std::string& line, bool) {
                          if (line.rfind("MAIL FROM:", 0) != 0) return std::string();
                          mailFrom = line;
                          return std::string("552 5.3.4 Message size exceeds fixed limit\r\n");
                      });
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    SmtpTransport transport;
    SizeLimit limit;
    EXPECT_FALSE(transport.Send(Provider(Url(server), StartTls::Optional), MailCredentials{},
                                Envelope{"alice@pylo.test", {"bob@pylo.test"}}, file, error_,
                                &limit));
    EXPECT_NE(mailFrom.find(" SIZE="), std::string::npos) << mailFrom;
    EXPECT_TRUE(limit.exceeded);
    EXPECT_EQ(limit.bytes, 1000u);
    EXPECT_NE(Error().find("bytes more than the limit of 1000 bytes that the server announces"),
              std::string::npos)
        << Error();
    EXPECT_FALSE(script.Got("RCPT"));
}

TEST_F(SmtpLoopbackTest, ALoginNeverGoesOutInClearEvenWithOptionalStartTls) {
    SmtpScript script(SmtpScript::kEhloWithAuth);
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    login_ = "alice@pylo.test";
    EXPECT_FALSE(Send(Url(server), StartTls::Optional, {"bob@pylo.test"}));
    // The provider does not require STARTTLS: the password does.
    EXPECT_NE(Error().find("the server does not offer STARTTLS, and a password is never sent in "
                           "clear"),
              std::string::npos)
        << Error();
    EXPECT_EQ(Error().find("requires"), std::string::npos) << Error();
    EXPECT_TRUE(script.Got("EHLO"));
    EXPECT_FALSE(script.Got("AUTH"));
    EXPECT_FALSE(script.Got("MAIL"));
}

// Where the server goes silent: before its greeting, after EHLO (both in the
// connection set-up), after MAIL, and after the end of the data. The cases
// run at the same time, each Send on a thread of its own.
TEST_F(SmtpLoopbackTest, ServerThatStopsAnsweringFailsWithinTheTimeout) {
    struct Case {
        const char* name;
        const char* silentAfter;  // nullptr: never greets
    };
    struct Outcome {
        bool sent = true;
        double seconds = 0;
        std::string error;
    };
    const Case cases[] = {
        {"greeting", nullptr}, {"EHLO", "EHLO"}, {"MAIL", "MAIL"}, {"end of data", "."}};
    std::vector<std::unique_ptr<SmtpScript>> scripts;
    std::vector<std::unique_ptr<LoopbackServer>> servers;
    for (const Case& c : cases) {
        const std::string silentAfter = c.silentAfter ? c.silentAfter : "";
        scripts.push_back(std::make_unique<SmtpScript>(
            SmtpScript::kEhloWithAuth,
            [silentAfter](const std::string& line, bool inData) -> std::string {
                const bool hit =
                    silentAfter == "." ? inData && line == "." : line.rfind(silentAfter, 0) == 0;
                return hit ? " " : "";  // a lone blank is no reply
            }));
        servers.push_back(std::make_unique<LoopbackServer>(
            c.silentAfter == nullptr
                ? LoopbackServer::Silent()
                : LoopbackServer::Script(SmtpScript::kGreeting, scripts.back()->Reply())));
    }
    const std::string file = MailFile();
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            SmtpTransport transport;
            const MailCredentials who{"", ""};
            Chaine error;
            const auto start = std::chrono::steady_clock::now();
            outcomes[i].sent =
                transport.Send(Provider(Url(*servers[i]), StartTls::Optional, "", 1), who,
                               {"alice@pylo.test", {"bob@pylo.test"}}, file, error);
            outcomes[i].seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            outcomes[i].error = Str(error);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(o.sent);
        EXPECT_GE(o.seconds, 0.9);
        EXPECT_LT(o.seconds, 3.0);
        EXPECT_NE(o.error.find("within 1 s"), std::string::npos) << o.error;
        std::printf("[ measured ] silent after %s: failed after %.2f s: %s\n", cases[i].name,
                    o.seconds, o.error.c_str());
    }
}

// The server hangs up as soon as the message starts, while the client still
// has megabytes to write: Send fails, and the process is not killed by
// SIGPIPE (a child with SIGPIPE's default action shows it).
TEST_F(SmtpLoopbackTest, HangUpDuringTheMessageFailsWithoutSigpipe) {
    SmtpScript script(SmtpScript::kEhloWithAuth, [](const std::string&, bool inData) {
        return inData ? LoopbackServer::kHangUp : std::string();
    });
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    std::string body;
    const std::string line(76, 'x');
    while (body.size() < 4 * 1024 * 1024) body += line + "\r\n";
    const std::string file = MailFile(body);

    const int status = pylo::testing_support::RunInChild([&] {
        signal(SIGPIPE, SIG_DFL);
        return Send(Url(server), StartTls::Optional, {"bob@pylo.test"}, 5, file) ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "100 + signal number means the child was killed";
    EXPECT_FALSE(Send(Url(server), StartTls::Optional, {"bob@pylo.test"}, 5, file));
    EXPECT_NE(Error().find("SMTP server 127.0.0.1:" + std::to_string(server.Port()) +
                           ": the connection was lost while sending the message"),
              std::string::npos)
        << Error();
    std::printf("[ measured ] hang-up during the message: %s\n", Error().c_str());
}

// The lines of script the client sent that start with verb.
std::vector<std::string> LinesOf(const SmtpScript& script, const std::string& verb) {
    std::vector<std::string> out;
    for (const std::string& line : script.Lines()) {
        if (line.rfind(verb, 0) == 0) out.push_back(line);
    }
    return out;
}

// The mails of one transport go over one connection, each with its own
// envelope, until the transport goes to another server; the connection it
// leaves says QUIT.
TEST_F(SmtpLoopbackTest, TheMailsOfOneTransportShareItsConnection) {
    SmtpScript script(SmtpScript::kEhloWithAuth);
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    SmtpTransport transport;
    const MapiManager provider = Provider(Url(server), StartTls::Optional);
    const std::vector<std::vector<Chaine>> envelopes = {
        {"bob@pylo.test"}, {"carol@pylo.test", "dave@pylo.test"}, {"erin@pylo.test"}};
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
        const std::string file = MailFile("mail number " + std::to_string(i) + "\r\n");
        ASSERT_TRUE(transport.Send(provider, MailCredentials{},
                                   Envelope{"alice@pylo.test", envelopes[i]}, file, error_))
            << i << ": " << Error();
    }
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(LinesOf(script, "EHLO").size(), 1u);
    EXPECT_EQ(LinesOf(script, "MAIL FROM:").size(), 3u);
    EXPECT_EQ(LinesOf(script, "RCPT TO:"),
              (std::vector<std::string>{"RCPT TO:<bob@pylo.test>", "RCPT TO:<carol@pylo.test>",
                                        "RCPT TO:<dave@pylo.test>", "RCPT TO:<erin@pylo.test>"}));
    std::string data;
    for (const std::string& line : script.Data()) data += line + "\n";
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(data.find("mail number " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    EXPECT_FALSE(script.Got("QUIT"));

    SmtpScript otherScript(SmtpScript::kEhloWithAuth);
    LoopbackServer other(LoopbackServer::Script(SmtpScript::kGreeting, otherScript.Reply()));
    ASSERT_TRUE(transport.Send(Provider(Url(other), StartTls::Optional), MailCredentials{},
                               Envelope{"alice@pylo.test", {"bob@pylo.test"}}, MailFile(), error_))
        << Error();
    EXPECT_EQ(other.Connections(), 1);
    EXPECT_TRUE(script.Got("QUIT"));
}

// A kept connection has no new EHLO: the limit its server announced still
// holds, and a mail over it is kept back before its first line.
TEST_F(SmtpLoopbackTest, AKeptConnectionKeepsTheLimitItsServerAnnounced) {
    SmtpScript script("250-loopback\r\n250-SIZE 1000\r\n250 8BITMIME\r\n");
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    SmtpTransport transport;
    const MapiManager provider = Provider(Url(server), StartTls::Optional);
    const Envelope envelope{"alice@pylo.test", {"bob@pylo.test"}};
    ASSERT_TRUE(transport.Send(provider, MailCredentials{}, envelope, MailFile(), error_))
        << Error();
    const std::size_t before = script.Data().size();
    SizeLimit limit;
    EXPECT_FALSE(transport.Send(provider, MailCredentials{}, envelope,
                                MailFile(std::string(3000, 'z') + "\r\n"), error_, &limit));
    EXPECT_TRUE(limit.exceeded);
    EXPECT_TRUE(limit.announced);
    EXPECT_EQ(limit.bytes, 1000u);
    EXPECT_NE(Error().find("bytes more than the limit of 1000 bytes that the server announces"),
              std::string::npos)
        << Error();
    EXPECT_EQ(script.Data().size(), before) << "a line of the mail went out";
    EXPECT_EQ(server.Connections(), 1);
}

// The server ends the kept connection at the first command of the next
// mail, as one that closes idle sessions does. Nothing of the mail was
// taken, so the Send tries once more on a new connection; a refusal is no
// lost connection and is not tried again.
TEST_F(SmtpLoopbackTest, AKeptConnectionTheServerEndedIsMadeAnewOnce) {
    const struct {
        const char* name;
        std::string answer;  // to MAIL FROM from the second on
        bool every;          // to every such MAIL FROM, not only to the second
        bool sent;
        int connections;
        const char* error;
    } cases[] = {
        {"hang-up without a word", LoopbackServer::kHangUp, false, true, 2, ""},
        {"421, then hang-up", "421 4.4.2 idle for too long\r\n" + LoopbackServer::kHangUp, false,
         true, 2, ""},
        {"hang-up at every MAIL FROM", LoopbackServer::kHangUp, true, false, 2,
         "the connection was lost"},
        {"a refusal", "550 5.7.1 not you\r\n", false, false, 1,
         "sender <alice@pylo.test> refused: 550 5.7.1 not you"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int mailFroms = 0;
        SmtpScript script(SmtpScript::kEhloWithAuth, [&](const std::string& line, bool inData) {
            if (inData || line.rfind("MAIL FROM:", 0) != 0) return std::string();
            ++mailFroms;
            return mailFroms == 2 || (c.every && mailFroms > 2) ? c.answer : std::string();
        });
        LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
        SmtpTransport transport;
        const MapiManager provider = Provider(Url(server), StartTls::Optional);
        const Envelope envelope{"alice@pylo.test", {"bob@pylo.test"}};
        ASSERT_TRUE(transport.Send(provider, MailCredentials{}, envelope, MailFile("the first\r\n"),
                                   error_))
            << Error();
        const bool sent = transport.Send(provider, MailCredentials{}, envelope,
                                         MailFile("the second\r\n"), error_);
        EXPECT_EQ(sent, c.sent) << Error();
        EXPECT_NE(Error().find(c.error), std::string::npos) << Error();
        EXPECT_EQ(server.Connections(), c.connections);
        std::size_t seconds = 0;
        for (const std::string& line : script.Data()) seconds += line == "the second" ? 1 : 0;
        EXPECT_EQ(seconds, c.sent ? 1u : 0u);
    }
}

TEST_F(SmtpLoopbackTest, MissingMessageFileOrUnusableProviderFailsBeforeConnecting) {
    SmtpScript script(SmtpScript::kEhloWithAuth);
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    SmtpTransport transport;
    const MailCredentials who{"alice@pylo.test", kPassword};
    const Envelope envelope{"alice@pylo.test", {"bob@pylo.test"}};
    EXPECT_FALSE(transport.Send(Provider(Url(server), StartTls::Optional), who, envelope,
                                folder_.Path() + "/none.eml", error_));
    EXPECT_NE(Error().find("cannot open the message file"), std::string::npos) << Error();
    EXPECT_FALSE(transport.Send(Provider(Url(server), StartTls::Optional), who, envelope,
                                folder_.Path(), error_));
    EXPECT_NE(Error().find("not a regular file"), std::string::npos) << Error();
    EXPECT_FALSE(transport.Send(Provider(Url(server), StartTls::Optional), who,
                                {"alice@pylo.test", {}}, MailFile(), error_));
    EXPECT_NE(Error().find("no recipient"), std::string::npos) << Error();
    EXPECT_FALSE(transport.Send(MapiManager(), who, envelope, MailFile(), error_));
    EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace EMapi
