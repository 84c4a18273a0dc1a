// What the network stores do with servers that misbehave: wrong
// certificates, no STARTTLS, data injected before TLS, silence, a connection
// dropped in the middle of a reply, no UIDPLUS. The servers here are small
// ones of the test; the fixture's certificates come from servers.env.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/tesmo/backend/BearerSasl.h"
#include "platform/tesmo/imap/ImapStore.h"
#include "platform/tesmo/pop3/Pop3Store.h"
#include "platform/tesmo/smtp/SmtpTransport.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/platform/tesmo/network/NetworkTestSupport.h"
#include "tests/platform/tesmo/smtp/SmtpTesting.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/LoopbackServer.h"

namespace {

using EMapi::MapiManager;
using EMapi::smtp_testing::SmtpScript;
using pylo::testing_support::HostileAnswer;
using pylo::testing_support::LoopbackServer;
using pylo::testing_support::MailServers;
using pylo::testing_support::NetworkProvider;
using pylo::testing_support::SentLines;
using pylo::testing_support::TlsTestServer;

const char kPassword[] = "Secret-Password-42";

class NetworkFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto servers = MailServers::FromEnvironment(&error);
        ASSERT_TRUE(servers) << error;
        servers_ = *servers;
        char pattern[] = "/tmp/pylo-network-fault-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        private_ = pattern;
    }
    void TearDown() override {
        if (!private_.empty()) ::rmdir(private_.c_str());
    }
    static std::unique_ptr<EMapi::MailStore> NewStore(const std::string& scheme) {
        if (scheme.rfind("imap", 0) == 0) return std::make_unique<EMapi::ImapStore>();
        return std::make_unique<EMapi::Pop3Store>();
    }
    // The scripted servers below speak in clear, where no password ever goes:
    // they get a login without one, unless a test gives one.
    bool Open(EMapi::MailStore& store, const MapiManager& provider, pylo::Chaine& error,
              const char* password = "") {
        EMapi::MailCredentials who{"tester@pylo.test", password};
        return store.Open(provider, who, "tester@pylo.test", private_, error);
    }

    // A provider of a scripted server on loopback, which speaks in clear.
    static MapiManager InClear(const char* scheme, const LoopbackServer& server,
                               std::uint32_t timeout) {
        return NetworkProvider(
            std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port()),
            MapiManager::StartTls::Optional, "", timeout);
    }

    // Sends a small mail over SMTP to url, STARTTLS required, the test CA
    // trusted.
    bool Send(const std::string& url, const EMapi::MailCredentials& who, pylo::Chaine& error) {
        const std::string file = folder_.Write(
            "mail.eml",
            EMapi::smtp_testing::TestMail("fault", "tester@pylo.test", "bob@pylo.test", "hi\r\n"));
        EMapi::SmtpTransport transport;
        return transport.Send(
            EMapi::smtp_testing::Provider(url, MapiManager::StartTls::Required, servers_.caCert, 5),
            who, {"tester@pylo.test", {"bob@pylo.test"}}, file, error);
    }

    MailServers servers_;
    std::string private_;
    EMapi::smtp_testing::TempFolder folder_;
};

// --- certificates -----------------------------------------------------------

struct CertificateCase {
    const char* name;
    const char* scheme;
    TlsTestServer::Mode mode;
    const char* certificate;  // server, wrong-host, self-signed, expired, not-yet-valid
    const char* host;
    bool withCaFile;
    const char* expected;  // in the error text; nullptr: TLS is accepted
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const CertificateCase& c, std::ostream* out) {
    *out << c.name;
}

const CertificateCase kCertificateCases[] = {
    {"RightCertificateByAddress", "imaps", TlsTestServer::Mode::Implicit, "server", "127.0.0.1",
     true, nullptr},
    {"RightCertificateByName", "imaps", TlsTestServer::Mode::Implicit, "server", "localhost", true,
     nullptr},
    {"RightCertificateStartTls", "imap", TlsTestServer::Mode::StartTls, "server", "127.0.0.1", true,
     nullptr},
    {"RightCertificatePop3s", "pop3s", TlsTestServer::Mode::Implicit, "server", "localhost", true,
     nullptr},
    {"WrongHost", "imaps", TlsTestServer::Mode::Implicit, "wrong-host", "127.0.0.1", true,
     "is not for that host name"},
    {"WrongHostByName", "imaps", TlsTestServer::Mode::Implicit, "wrong-host", "localhost", true,
     "is not for that host name"},
    {"WrongHostStartTls", "imap", TlsTestServer::Mode::StartTls, "wrong-host", "127.0.0.1", true,
     "is not for that host name"},
    {"SelfSigned", "imaps", TlsTestServer::Mode::Implicit, "self-signed", "localhost", true,
     "is not signed by a trusted authority"},
    {"Expired", "imaps", TlsTestServer::Mode::Implicit, "expired", "localhost", true,
     "has expired"},
    {"NotYetValid", "imaps", TlsTestServer::Mode::Implicit, "not-yet-valid", "localhost", true,
     "is not valid yet"},
    {"TestCaIsNoSystemCa", "imaps", TlsTestServer::Mode::Implicit, "server", "localhost", false,
     "is not signed by a trusted authority"},
    {"ExpiredPop3s", "pop3s", TlsTestServer::Mode::Implicit, "expired", "127.0.0.1", true,
     "has expired"},
    {"SelfSignedStls", "pop3", TlsTestServer::Mode::StartTls, "self-signed", "127.0.0.1", true,
     "is not signed by a trusted authority"},
};

class CertificateTest : public NetworkFaultTest,
                        public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateTest, OnlyTheRightCertificateLetsTheLoginGoOut) {
    const CertificateCase& c = GetParam();
    const std::string scheme = c.scheme;
    const std::string name = c.certificate;
    const std::string dir = servers_.stateDir + "/tls/";
    TlsTestServer server(scheme.rfind("imap", 0) == 0 ? TlsTestServer::Protocol::Imap
                                                      : TlsTestServer::Protocol::Pop3,
                         c.mode, dir + name + ".crt", dir + name + ".key");
    ASSERT_NE(server.Port(), 0);
    auto store = NewStore(scheme);
    pylo::Chaine error;
    const MapiManager provider =
        NetworkProvider(scheme + "://" + c.host + ":" + std::to_string(server.Port()),
                        MapiManager::StartTls::Required, c.withCaFile ? servers_.caCert : "", 5);
    EXPECT_FALSE(Open(*store, provider, error, kPassword));  // the test server refuses every login
    const std::string text = error.Text();
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    const bool imap = scheme.rfind("imap", 0) == 0;
    if (c.expected == nullptr) {
        EXPECT_NE(text.find("login was refused"), std::string::npos) << text;
        EXPECT_TRUE(server.Lines().Saw(imap ? "LOGIN" : "PASS")) << server.Lines().All();
        // SNI for names, none for addresses.
        EXPECT_EQ(server.ServerName(), std::string(c.host) == "localhost" ? "localhost" : "");
    } else {
        EXPECT_NE(text.find(std::string("the certificate of ") + c.host + " " + c.expected),
                  std::string::npos)
            << text;
        EXPECT_FALSE(server.Lines().Saw("LOGIN")) << server.Lines().All();
        EXPECT_FALSE(server.Lines().Saw("USER")) << server.Lines().All();
        EXPECT_FALSE(server.Lines().Saw("PASS")) << server.Lines().All();
        EXPECT_FALSE(server.Lines().Saw("CAPABILITY") && c.mode == TlsTestServer::Mode::Implicit)
            << "a command went out before the certificate was checked";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CertificateTest, ::testing::ValuesIn(kCertificateCases),
                         [](const ::testing::TestParamInfo<CertificateCase>& info) {
                             return std::string(info.param.name);
                         });

// A server that offers only XOAUTH2, and IMAP without SASL-IR: the token goes
// as the answer to the server's "+", and the refusal's challenge is ended
// with an empty response, after which the server's refusal is the error,
// without the token.
TEST_F(NetworkFaultTest, ATokenGoesByXOAuth2WhenThatIsAllTheServerOffers) {
    const std::string dir = servers_.stateDir + "/tls/";
    constexpr const char* kToken = "ya29.a0-token_of.the~test";
    for (const char* scheme : {"imaps", "pop3s"}) {
        SCOPED_TRACE(scheme);
        const bool imap = std::string(scheme) == "imaps";
        TlsTestServer server(imap ? TlsTestServer::Protocol::Imap : TlsTestServer::Protocol::Pop3,
                             TlsTestServer::Mode::Implicit, dir + "server.crt", dir + "server.key");
        ASSERT_NE(server.Port(), 0);
        auto store = NewStore(scheme);
        EMapi::MailCredentials who{"tester@pylo.test", kToken, true};
        pylo::Chaine error;
        EXPECT_FALSE(store->Open(
            NetworkProvider(std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port()),
                            MapiManager::StartTls::Required, servers_.caCert, 5),
            who, "tester@pylo.test", private_, error));
        const std::string text = error.Text();
        EXPECT_NE(text.find("the login with a token was refused"), std::string::npos) << text;
        EXPECT_NE(text.find("token refused"), std::string::npos) << text;
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        const std::string response = EMapi::BearerSasl::InitialResponse(
            EMapi::BearerSasl::Mechanism::XOAuth2, "tester@pylo.test", kToken);
        const std::string all = server.Lines().All();
        // The exchange, line by line: the command, the token's response
        // (IMAP: on its own line, after the "+"), the empty abort.
        const std::string expected = imap ? "AUTHENTICATE XOAUTH2\n" + response + "\n\n"
                                          : "AUTH XOAUTH2 " + response + "\n\n";
        EXPECT_NE(all.find(expected), std::string::npos) << all;
        EXPECT_FALSE(server.Lines().Saw("LOGIN")) << all;
        EXPECT_FALSE(server.Lines().Saw("PASS")) << all;
        EXPECT_EQ(all.find(kToken), std::string::npos) << "the token went out unencoded: " << all;
    }
}

TEST_F(NetworkFaultTest, AnUnreadableCaFileIsAnError) {
    const std::string dir = servers_.stateDir + "/tls/";
    TlsTestServer server(TlsTestServer::Protocol::Imap, TlsTestServer::Mode::Implicit,
                         dir + "server.crt", dir + "server.key");
    EMapi::ImapStore store;
    pylo::Chaine error;
    EXPECT_FALSE(
        Open(store,
             NetworkProvider("imaps://127.0.0.1:" + std::to_string(server.Port()),
                             MapiManager::StartTls::Required, private_ + "/missing.pem", 5),
             error));
    EXPECT_NE(std::string(error.Text()).find("missing.pem holds no certificate"), std::string::npos)
        << error.Text();
    EXPECT_FALSE(server.Lines().Saw("LOGIN"));
}

// --- a scripted IMAP server in clear ---------------------------------------

// Answers the commands an ImapStore sends; capabilities as given; an empty
// INBOX unless exists says otherwise.
LoopbackServer::Reply ImapScript(SentLines& lines, std::string capabilities, int exists = 0,
                                 std::string onFetch = std::string()) {
    return [&lines, capabilities, exists, onFetch](const std::string& line) -> std::string {
        lines.Add(line);
        const std::string tag = pylo::testing_support::ImapTag(line);
        std::string upper = line;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string command = upper.substr(upper.find(' ') + 1);
        if (command.rfind("CAPABILITY", 0) == 0) {
            return "* CAPABILITY " + capabilities + "\r\n" + tag + " OK done\r\n";
        }
        if (command.rfind("LOGIN", 0) == 0) return tag + " OK logged in\r\n";
        if (command.rfind("SELECT", 0) == 0) {
            return "* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag +
                   " OK [READ-WRITE] done\r\n";
        }
        if (command.rfind("UID FETCH", 0) == 0) {
            if (!onFetch.empty()) return onFetch;
            return "* 1 FETCH (UID 5)\r\n" + tag + " OK done\r\n";
        }
        if (command.rfind("STARTTLS", 0) == 0) {
            // Accepts, then injects a response in clear.
            return tag + " OK begin TLS\r\n* 1 EXISTS\r\n";
        }
        if (command.rfind("LOGOUT", 0) == 0) return "* BYE\r\n" + tag + " OK bye\r\n";
        return tag + " OK done\r\n";
    };
}

// Answers the commands a Pop3Store sends: CAPA (with STLS when onStls is
// set), LIST and UIDL with the answers given, STLS with onStls, anything
// else with +OK.
LoopbackServer::Reply Pop3Script(SentLines& lines, std::string list = "+OK\r\n.\r\n",
                                 std::string uidl = "+OK\r\n.\r\n",
                                 std::string onStls = std::string()) {
    return [&lines, list, uidl, onStls](const std::string& line) -> std::string {
        lines.Add(line);
        if (line.rfind("CAPA", 0) == 0) {
            return "+OK\r\nUSER\r\nUIDL\r\n" + std::string(onStls.empty() ? "" : "STLS\r\n") +
                   ".\r\n";
        }
        if (line.rfind("LIST", 0) == 0) return list;
        if (line.rfind("UIDL", 0) == 0) return uidl;
        if (line.rfind("STLS", 0) == 0 && !onStls.empty()) return onStls;
        return "+OK\r\n";
    };
}

struct StartTlsCase {
    const char* name;
    const char* scheme;
    MapiManager::StartTls mode;
    bool opens;
    const char* password = "";
};

void PrintTo(const StartTlsCase& c, std::ostream* out) {
    *out << c.name;
}

const StartTlsCase kStartTlsCases[] = {
    {"ImapRequired", "imap", MapiManager::StartTls::Required, false, kPassword},
    {"ImapOptional", "imap", MapiManager::StartTls::Optional, true},
    {"ImapOptionalWithAPassword", "imap", MapiManager::StartTls::Optional, false, kPassword},
    {"Pop3Required", "pop3", MapiManager::StartTls::Required, false, kPassword},
    {"Pop3Optional", "pop3", MapiManager::StartTls::Optional, true},
    {"Pop3OptionalWithAPassword", "pop3", MapiManager::StartTls::Optional, false, kPassword},
};

class StartTlsNotOffered : public NetworkFaultTest,
                           public ::testing::WithParamInterface<StartTlsCase> {};

TEST_P(StartTlsNotOffered, RequiredFailsBeforeTheLoginOptionalGoesOnInClear) {
    const StartTlsCase& c = GetParam();
    SentLines lines;
    const bool imap = std::string(c.scheme) == "imap";
    LoopbackServer server(imap ? LoopbackServer::Script("* OK [CAPABILITY IMAP4rev1] hi\r\n",
                                                        ImapScript(lines, "IMAP4rev1 UIDPLUS"))
                               : LoopbackServer::Script("+OK hi\r\n", Pop3Script(lines)));
    ASSERT_NE(server.Port(), 0);
    auto store = NewStore(c.scheme);
    pylo::Chaine error;
    const bool opened = Open(
        *store,
        NetworkProvider(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.Port()),
                        c.mode, "", 5),
        error, c.password);
    EXPECT_EQ(opened, c.opens) << error.Text();
    const std::string login = imap ? "LOGIN" : "PASS";
    if (!c.opens) {
        EXPECT_NE(std::string(error.Text()).find("does not offer"), std::string::npos)
            << error.Text();
        EXPECT_FALSE(lines.Saw(login)) << lines.All();
        EXPECT_FALSE(lines.Saw("USER")) << lines.All();
        return;
    }
    EXPECT_TRUE(lines.Saw(login)) << lines.All();
    // An empty mailbox lists as empty, without a FETCH the server might refuse.
    std::vector<EMapi::StoreEntry> entries;
    EXPECT_TRUE(store->List(entries, true, error)) << error.Text();
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(lines.Saw("UID FETCH")) << lines.All();
    store->Close();
}

INSTANTIATE_TEST_SUITE_P(Table, StartTlsNotOffered, ::testing::ValuesIn(kStartTlsCases),
                         [](const ::testing::TestParamInfo<StartTlsCase>& info) {
                             return std::string(info.param.name);
                         });

// A server that accepts STARTTLS (STLS) and at once sends an answer in
// clear, as a man in the middle would: the client takes none of it, says so,
// and sends no login.
class InjectedAfterStartTls : public NetworkFaultTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(InjectedAfterStartTls, IsRefusedBeforeAnyLogin) {
    const std::string scheme = GetParam();
    SentLines lines;
    SmtpScript smtp(SmtpScript::kEhloWithStartTls, [](const std::string& line, bool) {
        return std::string(line == "STARTTLS" ? "220 2.0.0 go ahead\r\n250 2.1.0 injected\r\n"
                                              : "");
    });
    LoopbackServer server(
        scheme == "imap"
            ? LoopbackServer::Script("* OK hi\r\n", ImapScript(lines, "IMAP4rev1 STARTTLS UIDPLUS"))
        : scheme == "pop3"
            ? LoopbackServer::Script("+OK hi\r\n", Pop3Script(lines, "+OK\r\n.\r\n", "+OK\r\n.\r\n",
                                                              "+OK begin TLS\r\n+OK injected\r\n"))
            : LoopbackServer::Script(SmtpScript::kGreeting, smtp.Reply()));
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(server.Port());
    pylo::Chaine error;
    if (scheme == "smtp") {
        EXPECT_FALSE(Send(url, {"tester@pylo.test", kPassword}, error));
        EXPECT_FALSE(smtp.Got("AUTH"));
        EXPECT_FALSE(smtp.Got("MAIL"));
    } else {
        auto store = NewStore(scheme);
        EXPECT_FALSE(Open(*store,
                          NetworkProvider(url, MapiManager::StartTls::Required, servers_.caCert, 5),
                          error, kPassword));
        EXPECT_FALSE(lines.Saw("LOGIN")) << lines.All();
        EXPECT_FALSE(lines.Saw("USER")) << lines.All();
    }
    EXPECT_NE(std::string(error.Text()).find("the server sent unprotected data after accepting"),
              std::string::npos)
        << error.Text();
}

INSTANTIATE_TEST_SUITE_P(Protocols, InjectedAfterStartTls,
                         ::testing::Values("imap", "pop3", "smtp"));

TEST_F(NetworkFaultTest, WithoutUidplusDeleteChangesNothing) {
    SentLines lines;
    LoopbackServer server(LoopbackServer::Script("* OK hi\r\n", ImapScript(lines, "IMAP4rev1", 1)));
    EMapi::ImapStore store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("imap", server, 5), error)) << error.Text();
    EXPECT_FALSE(store.Delete("7.5", error));
    EXPECT_NE(std::string(error.Text()).find("UIDPLUS"), std::string::npos) << error.Text();
    EXPECT_FALSE(lines.Saw("UID STORE")) << lines.All();
    EXPECT_FALSE(lines.Saw("EXPUNGE")) << lines.All();
    EXPECT_TRUE(store.MarkRead("7.5", error)) << error.Text();
    EXPECT_TRUE(lines.Saw("UID STORE 5 +FLAGS.SILENT (\\SEEN)")) << lines.All();
}

// A server whose refusals repeat the password, in an answer to another
// command than LOGIN: the error texts withhold them.
TEST_F(NetworkFaultTest, ImapRefusalsRepeatingThePasswordAreWithheld) {
    LoopbackServer server(
        LoopbackServer::Script("* OK hi\r\n", [&](const std::string& line) -> std::string {
            return pylo::testing_support::ImapTag(line) + " NO [ALERT] you said " + kPassword +
                   "\r\n";
        }));
    EMapi::ImapStore store;
    pylo::Chaine error;
    EXPECT_FALSE(Open(store, InClear("imap", server, 5), error, kPassword));
    EXPECT_NE(std::string(error.Text()).find("CAPABILITY was refused"), std::string::npos)
        << error.Text();
    EXPECT_EQ(std::string(error.Text()).find(kPassword), std::string::npos) << error.Text();
}

// A server that names no capability: none in its greeting, and CAPABILITY
// answered with OK alone (libetpan's mailimap_capability then copied the
// capabilities it held: none), or with a CAPABILITY line without any
// (libetpan keeps a list of none as a null one).
class ImapServerWithoutCapabilities : public NetworkFaultTest,
                                      public ::testing::WithParamInterface<const char*> {};

TEST_P(ImapServerWithoutCapabilities, OpensAndLacksUidplus) {
    SentLines lines;
    LoopbackServer::Reply script = ImapScript(lines, "IMAP4rev1", 1);
    LoopbackServer server(
        LoopbackServer::Script("* OK hi\r\n", [&](const std::string& line) -> std::string {
            if (line.find(" CAPABILITY") != std::string::npos) {
                lines.Add(line);
                return GetParam() + pylo::testing_support::ImapTag(line) + " OK done\r\n";
            }
            return script(line);
        }));
    EMapi::ImapStore store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("imap", server, 5), error)) << error.Text();
    EXPECT_FALSE(store.Delete("7.5", error));
    EXPECT_NE(std::string(error.Text()).find("UIDPLUS"), std::string::npos) << error.Text();
    EXPECT_TRUE(store.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Answers, ImapServerWithoutCapabilities,
                         ::testing::Values("", "* CAPABILITY\r\n"), [](const auto& info) {
                             return std::string(info.index == 0 ? "OkAlone" : "EmptyList");
                         });

// A greeting with a response code that only a selected mailbox or a search
// has (PERMANENTFLAGS, BADCHARSET) and its list: libetpan's greeting parser
// reads a null pointer on the list. The store refuses such a greeting.
class ImapGreetingWithAListCode : public NetworkFaultTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(ImapGreetingWithAListCode, IsRefused) {
    SentLines lines;
    LoopbackServer server(LoopbackServer::Script(GetParam(), ImapScript(lines, "IMAP4rev1", 1)));
    EMapi::ImapStore store;
    pylo::Chaine error;
    EXPECT_FALSE(Open(store, InClear("imap", server, 5), error));
    EXPECT_NE(std::string(error.Text()).find("the greeting cannot be understood"),
              std::string::npos)
        << error.Text();
    EXPECT_FALSE(store.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Greetings, ImapGreetingWithAListCode,
                         ::testing::Values("* OK [PERMANENTFLAGS (\\Seen \\*)] hi\r\n",
                                           "* PREAUTH  [permanentflags ()] hi\r\n",
                                           "* BYE [BADCHARSET (UTF-8)] bye\r\n"));

// The connection ends in the middle of the CAPA answer: libetpan's
// mailpop3_capa takes the end for empty lines and reads them for ever.
TEST_F(NetworkFaultTest, Pop3ServerClosingInTheMiddleOfCapa) {
    LoopbackServer server([](int connection, int) {
        char buffer[64];
        if (LoopbackServer::WriteAll(connection, "+OK hi\r\n") &&
            ::read(connection, buffer, sizeof buffer) > 0) {
            LoopbackServer::WriteAll(connection, "+OK\r\nUSER\r\n");
        }
    });
    EMapi::Pop3Store store;
    pylo::Chaine error;
    EXPECT_FALSE(Open(store, InClear("pop3", server, 5), error));
    EXPECT_NE(std::string(error.Text()).find("CAPA failed: the connection was lost"),
              std::string::npos)
        << error.Text();
    EXPECT_FALSE(store.IsOpen());
}

// --- silence and dropped connections ----------------------------------------

class SilentServer : public NetworkFaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SilentServer, FailsWithinTheTimeout) {
    LoopbackServer server(LoopbackServer::Silent());
    ASSERT_NE(server.Port(), 0);
    auto store = NewStore(GetParam());
    pylo::Chaine error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Open(
        *store,
        NetworkProvider(std::string(GetParam()) + "://127.0.0.1:" + std::to_string(server.Port()),
                        MapiManager::StartTls::Optional, servers_.caCert, 1),
        error));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << "silent " << GetParam() << " server: Open failed after " << elapsed.count()
              << " ms: " << error.Text() << "\n";
    EXPECT_LT(elapsed.count(), 2500);
    EXPECT_GE(elapsed.count(), 900);
    EXPECT_FALSE(store->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Schemes, SilentServer,
                         ::testing::Values("imap", "imaps", "pop3", "pop3s"));

// --- answers too large, answers too slow ------------------------------------

// Answers of a server that anyone on the path can send before TLS: endless
// lines and answers (libetpan's line reader would hold them whole, and its
// parser a node per token), and answers dripped a byte at a time (each wait
// sees a byte, so only a bound on the whole step ends them). Each case must
// fail its step within the timeout and a little more, say which limit it
// went over, and keep the peak resident size within its bound. Each runs in
// a child process, so that the peak it measures is its own. The peak is not
// checked under AddressSanitizer, whose quarantine keeps freed blocks from
// reuse, nor under ThreadSanitizer, whose shadow memory grows with the heap.
enum class Act { Open, List, FetchHeader, FetchMessage, Send };

// A scripted server of scheme ("imap", "pop3" or "smtp") that answers as a
// good server would, but for trigger, whose answer is answer.
class HostileServer {
public:
    HostileServer(const std::string& scheme, const char* trigger, const HostileAnswer& answer)
        : scheme_(scheme),
          server_(pylo::testing_support::HostileAt(Greeting(scheme), Script(), trigger,
                                                   scheme == "imap", answer)) {}

    LoopbackServer& Server() { return server_; }
    std::string Url() const { return scheme_ + "://127.0.0.1:" + std::to_string(server_.Port()); }

private:
    static std::string Greeting(const std::string& scheme) {
        return scheme == "imap"   ? "* OK hi\r\n"
               : scheme == "pop3" ? "+OK hi\r\n"
                                  : SmtpScript::kGreeting;
    }
    LoopbackServer::Reply Script() {
        if (scheme_ == "imap") return ImapScript(lines_, "IMAP4rev1 UIDPLUS", 1);
        if (scheme_ == "pop3")
            return Pop3Script(lines_, "+OK\r\n1 100\r\n.\r\n", "+OK\r\n1 abc\r\n.\r\n");
        return smtp_.Reply();
    }

    std::string scheme_;
    SentLines lines_;
    SmtpScript smtp_{SmtpScript::kEhloWithAuth};
    LoopbackServer server_;
};

// A mail to send whose body is at least bodyBytes of 78-byte lines.
std::string MailOf(EMapi::smtp_testing::TempFolder& folder, const char* subject,
                   std::size_t bodyBytes) {
    const std::string line = std::string(76, 'x') + "\r\n";
    std::string body;
    while (body.size() < bodyBytes) body += line;
    return folder.Write("mail.eml", EMapi::smtp_testing::TestMail(subject, "tester@pylo.test",
                                                                  "bob@pylo.test", body));
}

class ScriptedStepTest : public NetworkFaultTest {
protected:
    // Does act against the server at url: Send sends mail; the others open a
    // store, then list, fetch the header or fetch the message of the one
    // mail the scripts announce. fetched_r: the size of the fetched file.
    bool Step(Act act, const std::string& scheme, const std::string& url, const std::string& mail,
              std::uint32_t timeout, pylo::Chaine& error, std::uint64_t* fetched_r = nullptr) {
        if (act == Act::Send) {
            EMapi::SmtpTransport transport;
            return transport.Send(
                EMapi::smtp_testing::Provider(url, MapiManager::StartTls::Optional, "", timeout),
                {"", ""}, {"tester@pylo.test", {"bob@pylo.test"}}, mail, error);
        }
        auto store = NewStore(scheme);
        bool ok =
            Open(*store, NetworkProvider(url, MapiManager::StartTls::Optional, "", timeout), error);
        std::vector<EMapi::StoreEntry> entries;
        std::string header;
        EMapi::MessageFile file;
        const pylo::Chaine id = scheme == "imap" ? "7.5" : "abc";
        if (ok && act == Act::List) ok = store->List(entries, true, error);
        if (ok && act == Act::FetchHeader) ok = store->FetchHeader(id, header, error);
        if (ok && act == Act::FetchMessage) ok = store->FetchMessage(id, file, error);
        struct stat info {};
        if (ok && fetched_r != nullptr && ::stat(file.Path().c_str(), &info) == 0)
            *fetched_r = static_cast<std::uint64_t>(info.st_size);
        store->Close();
        return ok;
    }
};

struct HostileCase {
    const char* name;
    const char* scheme;   // imap, pop3, smtp
    const char* trigger;  // the command whose answer is hostile; "": the greeting
    HostileAnswer answer;
    Act act;            // what the client does: Open comes first for all but Send
    const char* why;    // in the error text: the step and the limit
    long maxGrowthKiB;  // how much the peak resident size may grow
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

HostileAnswer Flood(std::string head, std::string filler, std::size_t bytes, std::string tail) {
    return {std::move(head), std::move(filler), bytes, std::move(tail), {}};
}

// 40 bytes, one every 250 ms: 10 s in all, and never 1 s without a byte.
HostileAnswer Drip(std::string head, std::string filler) {
    return {std::move(head), std::move(filler), 40, "", std::chrono::milliseconds(250)};
}

constexpr std::size_t kMiB = 1024 * 1024;
constexpr long kSmallKiB = 16 * 1024;
constexpr const char* kLate = "the server took more than 1 s to answer";

const HostileCase kHostileCases[] = {
    {"ImapGreetingLine", "imap", "", Flood("* OK ", "x", 256 * kMiB, "\r\n"), Act::Open,
     "the greeting failed: the server sent a line longer than 65536 bytes", kSmallKiB},
    {"ImapGreetingDrip", "imap", "", Drip("* OK ", "x"), Act::Open,
     "the greeting failed: ", kSmallKiB},
    {"ImapCapabilityTokens", "imap", "CAPABILITY",
     Flood("* CAPABILITY IMAP4rev1", " a", 8 * kMiB, "\r\nTAG OK done\r\n"), Act::Open,
     "CAPABILITY failed: the server sent a line longer than 65536 bytes", kSmallKiB},
    {"ImapCapabilityLines", "imap", "CAPABILITY",
     Flood("", "* CAPABILITY IMAP4rev1 a a a a a a a a a a a a a a a a a a a a a a a a\r\n",
           8 * kMiB, "TAG OK done\r\n"),
     Act::Open, "CAPABILITY failed: the server's answer is longer than 65536 bytes", kSmallKiB},
    {"ImapCapabilityDrip", "imap", "CAPABILITY", Drip("* CAPABILITY IMAP4rev1", " a"), Act::Open,
     "CAPABILITY failed: ", kSmallKiB},
    {"ImapLoginDrip", "imap", "LOGIN", Drip("* OK ", "x"), Act::Open,
     "the login failed: ", kSmallKiB},
    {"ImapSelectLines", "imap", "SELECT",
     Flood("", "* OK [UIDVALIDITY 7] a b c d e f g h i j k l m n o p q r s t u v w\r\n", 16 * kMiB,
           "TAG OK done\r\n"),
     Act::Open, "SELECT INBOX failed: the server's answer is longer than 1048576 bytes", kSmallKiB},
    {"ImapListingDrip", "imap", "UID FETCH", Drip("* 1 FETCH (UID 5 ", "x"), Act::List,
     "UID FETCH 1:*: ", kSmallKiB},
    {"ImapListingLines", "imap", "UID FETCH",
     Flood("", "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n", 64 * kMiB, "TAG OK done\r\n"), Act::List,
     "UID FETCH 1:*: the server's answer is longer than 33554432 bytes", kSmallKiB},
    {"ImapHeaderLiteral", "imap", "UID FETCH",
     Flood("* 1 FETCH (UID 5 BODY[HEADER] {16777216}\r\n", "Subject: xxxxx\r\n", 16 * kMiB,
           ")\r\nTAG OK done\r\n"),
     Act::FetchHeader, "the header failed: the server's answer is longer than 1048576 bytes",
     kSmallKiB},
    {"ImapFetchDrip", "imap", "UID FETCH", Drip("* 1 FETCH (UID 5 BODY[]<0> {1000}\r\n", "x"),
     Act::FetchMessage, "UID FETCH of the mail failed: ", kSmallKiB},
    {"Pop3GreetingLine", "pop3", "", Flood("+OK ", "x", 256 * kMiB, "\r\n"), Act::Open,
     "the greeting failed: the server sent a line longer than 4096 bytes", kSmallKiB},
    {"Pop3GreetingDrip", "pop3", "", Drip("+OK ", "x"), Act::Open,
     "the greeting failed: ", kSmallKiB},
    {"Pop3CapaLines", "pop3", "CAPA",
     Flood("+OK\r\n", "SASL PLAIN LOGIN CRAM-MD5 DIGEST-MD5 GSSAPI NTLM XOAUTH2\r\n", 16 * kMiB,
           ".\r\n"),
     Act::Open, "CAPA failed: the server's answer is longer than 65536 bytes", kSmallKiB},
    {"Pop3CapaDrip", "pop3", "CAPA", Drip("+OK\r\n", "SASL\r\n"), Act::Open,
     "CAPA failed: ", kSmallKiB},
    {"Pop3PassDrip", "pop3", "PASS", Drip("+OK ", "x"), Act::Open, "the login failed: ", kSmallKiB},
    {"Pop3ListLines", "pop3", "LIST", Flood("+OK\r\n", "1 100\r\n", 64 * kMiB, ".\r\n"), Act::Open,
     "LIST failed: the server's answer is longer than 8388608 bytes", 48 * 1024},
    {"Pop3UidlDrip", "pop3", "UIDL", Drip("+OK\r\n1 ", "a"), Act::Open, "UIDL failed: ", kSmallKiB},
    {"Pop3TopLines", "pop3", "TOP", Flood("+OK\r\n", "Subject: x\r\n", 64 * kMiB, ".\r\n"),
     Act::List, "TOP failed: the server's answer is longer than 1048576 bytes", kSmallKiB},
    {"Pop3TopDrip", "pop3", "TOP", Drip("+OK\r\n", "Subject: x\r\n"), Act::List,
     "TOP failed: ", kSmallKiB},
    {"Pop3RetrDrip", "pop3", "RETR", Drip("+OK\r\n", "x"), Act::FetchMessage,
     "RETR failed: ", kSmallKiB},
    {"SmtpGreetingDrip", "smtp", "", Drip("220-", "x"), Act::Send, "within 1 s", kSmallKiB},
    {"SmtpEhloDrip", "smtp", "EHLO", Drip("250-", "x"), Act::Send, "within 1 s", kSmallKiB},
    // The server takes the message a byte at a time: more than libcurl's
    // lowest speed, and never done.
    {"SmtpDataReadSlowly",
     "smtp",
     "DATA",
     {"354 go on\r\n", "", 0, "", {}, std::chrono::milliseconds(250)},
     Act::Send,
     "within 1 s",
     kSmallKiB},
};

class HostileAnswers : public ScriptedStepTest,
                       public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileAnswers, FailTheStepWithinTheTimeoutAndBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kPeakMeasured = false;
#else
    constexpr bool kPeakMeasured = true;
#endif
    const HostileCase& c = GetParam();
    HostileServer hostile(c.scheme, c.trigger, c.answer);
    ASSERT_NE(hostile.Server().Port(), 0);
    // What the server's kernel takes of a message read slowly counts as
    // moved, and earns the send a second per 64 KiB: keep it to little.
    if (c.answer.readInterval.count() > 0) hostile.Server().LimitReceiveBuffer(4096);
    // Large enough to fill the buffers of the connection, so that a server
    // that takes it slowly holds the client back.
    const std::string mail = MailOf(folder_, "slow", c.act == Act::Send ? 16 * kMiB : 0);
    // A slow answer meets the timeout; a flood its bound of size, well within
    // a timeout long enough for the slowest build to read up to it.
    const bool slow = c.answer.interval.count() > 0 || c.answer.readInterval.count() > 0;
    const std::uint32_t timeout = slow ? 1 : 5;

    const int status = pylo::testing_support::RunInChild([&] {
        const bool reset = EMapi::smtp_testing::ResetPeakRss();
        const long before = EMapi::smtp_testing::PeakRssKb();
        const auto start = std::chrono::steady_clock::now();
        pylo::Chaine error;
        const bool ok = Step(c.act, c.scheme, hostile.Url(), mail, timeout, error);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long grown = EMapi::smtp_testing::PeakRssKb() - before;
        std::printf("[ measured ] %s: %s after %.2f s, peak RSS grew %ld KiB%s: %s\n", c.name,
                    ok ? "succeeded" : "failed", seconds, grown, reset ? "" : " (not reset)",
                    error.Text());
        std::fflush(stdout);
        const std::string text = error.Text();
        if (ok) return 2;
        if (text.find(c.why) == std::string::npos) return 3;
        if (c.answer.interval.count() > 0 && c.act != Act::Send &&
            text.find(kLate) == std::string::npos) {
            return 3;
        }
        // A drip earns no time and must end at the timeout; a flood earns a
        // second per 64 KiB it moved, and must end at its size bound, which
        // a sanitizer build on a loaded machine may take more than the
        // timeout to read up to: only a hang fails it.
        if (seconds > (slow ? timeout + 1.5 : 60.0)) return 4;
        if (kPeakMeasured && reset && grown > c.maxGrowthKiB) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0) << "2: it succeeded; 3: another reason; 4: too late; 5: too much memory";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileAnswers, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A large answer, or a server that takes a large message, at a steady pace
// that needs more than the timeout: each 64 KiB moved earns the step one
// more second, so it goes through, where the drips above earn nothing.
struct SteadyCase {
    const char* name;
    const char* scheme;
    const char* trigger;
    HostileAnswer answer;
    Act act;
};

void PrintTo(const SteadyCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::size_t kSteadyImapBytes = 900 * 1024;  // one part: less than 1 MiB
constexpr std::size_t kSteadyPop3Bytes = 40000 * 78;  // whole lines

const SteadyCase kSteadyCases[] = {
    {"Pop3Retr",
     "pop3",
     "RETR",
     {"+OK\r\n",
      std::string(76, 'x') + "\r\n",
      kSteadyPop3Bytes,
      ".\r\n",
      std::chrono::milliseconds(50),
      {},
      48 * 1024},
     Act::FetchMessage},
    {"ImapFetch",
     "imap",
     "UID FETCH",
     {"* 1 FETCH (UID 5 BODY[]<0> {" + std::to_string(kSteadyImapBytes) + "}\r\n",
      "x",
      kSteadyImapBytes,
      ")\r\nTAG OK done\r\n",
      std::chrono::milliseconds(50),
      {},
      16 * 1024},
     Act::FetchMessage},
    {"SmtpData",
     "smtp",
     "DATA",
     {"354 go on\r\n", "", 0, "", {}, std::chrono::milliseconds(50), 32 * 1024},
     Act::Send},
};

class SteadyTransfers : public ScriptedStepTest,
                        public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(SteadyTransfers, GoOnPastTheTimeout) {
    const SteadyCase& c = GetParam();
    const bool imap = std::string(c.scheme) == "imap";
    HostileServer steady(c.scheme, c.trigger, c.answer);
    ASSERT_NE(steady.Server().Port(), 0);
    const std::string mail = MailOf(folder_, "steady", c.act == Act::Send ? 2 * kMiB : 0);
    constexpr std::uint32_t kTimeout = 1;

    const auto start = std::chrono::steady_clock::now();
    pylo::Chaine error;
    std::uint64_t fetched = 0;
    const bool ok = Step(c.act, c.scheme, steady.Url(), mail, kTimeout, error, &fetched);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ measured ] %s: %s after %.2f s: %s\n", c.name, ok ? "succeeded" : "failed",
                seconds, error.Text());
    EXPECT_TRUE(ok) << error.Text();
    EXPECT_GT(seconds, kTimeout + 0.5) << "the pace was meant to need more than the timeout";
    if (c.act == Act::FetchMessage) {
        // POP3: the lines, CR LF kept, without the end; IMAP: the literal.
        EXPECT_EQ(fetched, imap ? kSteadyImapBytes : kSteadyPop3Bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SteadyTransfers, ::testing::ValuesIn(kSteadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkFaultTest, ImapServerClosingInTheMiddleOfAFetch) {
    SentLines lines;
    // The mail is announced with 100000 bytes; a few come, then the server
    // hangs up. SIGPIPE keeps its default action here: were it raised by a
    // later write, the test would die.
    int fetches = 0;
    LoopbackServer::Reply script = ImapScript(lines, "IMAP4rev1 UIDPLUS", 1);
    LoopbackServer server(LoopbackServer::Lines(
        [](int connection, int) { return LoopbackServer::WriteAll(connection, "* OK hi\r\n"); },
        [&](int connection, int, const std::string& line) {
            if (line.find("BODY.PEEK[]") != std::string::npos && ++fetches == 1) {
                lines.Add(line);
                LoopbackServer::WriteAll(connection,
                                         "* 1 FETCH (UID 5 BODY[]<0> {100000}\r\nFrom: a@b\r\n");
                return false;
            }
            if (fetches > 0) return false;
            return LoopbackServer::WriteAll(connection, script(line));
        }));
    EMapi::ImapStore store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("imap", server, 2), error)) << error.Text();
    EMapi::MessageFile file;
    EXPECT_FALSE(store.FetchMessage("7.5", file, error));
    EXPECT_FALSE(file.IsSet());
    EXPECT_NE(std::string(error.Text()).find("connection was lost"), std::string::npos)
        << error.Text();
    EXPECT_FALSE(store.IsOpen());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(store.Refresh(error));
    store.Close();
}

// A UID FETCH refused (NO, BAD): libetpan frees the answer's empty list of
// mails but leaves it in the result, which must not be freed again.
TEST_F(NetworkFaultTest, ImapFetchRefused) {
    SentLines lines;
    LoopbackServer::Reply script = ImapScript(lines, "IMAP4rev1 UIDPLUS", 1);
    LoopbackServer server(
        LoopbackServer::Script("* OK hi\r\n", [&](const std::string& line) -> std::string {
            const std::string tag = pylo::testing_support::ImapTag(line);
            if (line.find("UID FETCH") != std::string::npos) {
                return tag + (lines.Saw("UID FETCH") ? " BAD no\r\n" : " NO [SERVERBUG] no\r\n");
            }
            return script(line);
        }));
    EMapi::ImapStore store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("imap", server, 5), error)) << error.Text();
    std::string header;
    EXPECT_FALSE(store.FetchHeader("7.5", header, error));
    EXPECT_NE(std::string(error.Text()).find("UID FETCH of the header was refused: no"),
              std::string::npos)
        << error.Text();
    lines.Add("UID FETCH");
    EMapi::MessageFile file;
    EXPECT_FALSE(store.FetchMessage("7.5", file, error));
    std::vector<EMapi::StoreEntry> entries;
    EXPECT_FALSE(store.List(entries, false, error));
    EXPECT_TRUE(store.IsOpen());
}

// The server closes the connection in the middle of a literal: libetpan's
// IMAP parser took the end for no byte yet and read again for ever.
TEST_F(NetworkFaultTest, ImapServerHangingUpInTheMiddleOfALiteral) {
    SentLines lines;
    LoopbackServer::Reply script = ImapScript(lines, "IMAP4rev1 UIDPLUS", 1);
    LoopbackServer server(
        LoopbackServer::Script("* OK hi\r\n", [&](const std::string& line) -> std::string {
            if (line.find("BODY.PEEK[]") != std::string::npos) {
                return "* 1 FETCH (UID 5 BODY[]<0> {500}\r\nFrom: a@b\r\n" +
                       LoopbackServer::kHangUp;
            }
            return script(line);
        }));
    EMapi::ImapStore store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("imap", server, 5), error)) << error.Text();
    EMapi::MessageFile file;
    EXPECT_FALSE(store.FetchMessage("7.5", file, error));
    EXPECT_NE(std::string(error.Text()).find("connection was lost"), std::string::npos)
        << error.Text();
    EXPECT_FALSE(store.IsOpen());
}

// The walk's listing from a server that answers it badly: each answer fails
// the listing with a reason, and drops the connection unless the answer was
// whole, since what is left of it cannot be told from what follows. The good
// answer shows that the same script otherwise works.
struct ListingCase {
    const char* name;
    std::string answer;  // to the listing, after which the server hangs up
    const char* why;     // empty: the listing succeeds
    bool staysOpen;      // a refusal is a whole answer: the connection goes on
};

void PrintTo(const ListingCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileListing : public NetworkFaultTest,
                       public ::testing::WithParamInterface<ListingCase> {};

TEST_P(HostileListing, FailsCleanlyAndGoesOnOnlyWhenInStep) {
    const ListingCase& c = GetParam();
    SentLines lines;
    LoopbackServer::Reply script = ImapScript(lines, "IMAP4rev1 UIDPLUS", 2);
    bool listed = false;
    LoopbackServer server(
        LoopbackServer::Script("* OK hi\r\n", [&](const std::string& line) -> std::string {
            if (line.find("HEADER.FIELDS") != std::string::npos) {
                lines.Add(line);
                listed = true;
                const std::string tag = pylo::testing_support::ImapTag(line);
                std::string answer = c.answer;
                for (std::size_t at = answer.find("TAG"); at != std::string::npos;
                     at = answer.find("TAG")) {
                    answer.replace(at, 3, tag);
                }
                return answer;
            }
            if (listed && c.why[0] != '\0') return LoopbackServer::kHangUp;
            return script(line);
        }));
    EMapi::ImapStore store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("imap", server, 2), error)) << error.Text();
    std::vector<EMapi::StoreEntry> entries;
    const bool ok = store.List(entries, true, error);
    if (c.why[0] == '\0') {
        EXPECT_TRUE(ok) << error.Text();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(std::string(entries[0].id.Text()), "7.5");
        EXPECT_EQ(entries[0].header, "Subject: x\r\n\r\n");
        EXPECT_TRUE(entries[1].seen);
        EXPECT_TRUE(store.IsOpen());
    } else {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(entries.empty());
        EXPECT_NE(std::string(error.Text()).find(c.why), std::string::npos) << error.Text();
        EXPECT_EQ(store.IsOpen(), c.staysOpen);
    }
    store.Close();
}

const ListingCase kListingCases[] = {
    {"Good",
     "* 1 FETCH (UID 5 FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {14}\r\nSubject: x\r\n\r\n)\r\n"
     "* 2 FETCH (UID 6 FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT)] NIL)\r\nTAG OK done\r\n",
     "", true},
    // Silent in the middle of a literal: fails within the timeout.
    {"StopsInALiteral",
     "* 1 FETCH (UID 5 BODY[HEADER.FIELDS (SUBJECT)] {500}\r\nSubject:", "UID FETCH 1:*", false},
    {"HugeLiteral", "* 1 FETCH (UID 5 BODY[HEADER.FIELDS (SUBJECT)] {4000000000}\r\n", "too large",
     false},
    {"Refused", "TAG NO [UNAVAILABLE] try later\r\n", "refused: NO [UNAVAILABLE]", true},
    {"Garbage", "* 1 FETCH )(\r\nTAG OK\r\n", "unexpected", false},
};

INSTANTIATE_TEST_SUITE_P(Table, HostileListing, ::testing::ValuesIn(kListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server may send an untagged answer at any time: here one starts right
// after the listing's tagged line, in the same write, and ends with the next
// command's answer. The listing reader reads ahead of the listing; what it
// read beyond it must reach libetpan, else the next answer starts in the
// middle of a line.
TEST_F(NetworkFaultTest, WhatFollowsTheListingReachesTheNextCommand) {
    SentLines lines;
    LoopbackServer::Reply script = ImapScript(lines, "IMAP4rev1 UIDPLUS", 1);
    LoopbackServer server(
        LoopbackServer::Script("* OK hi\r\n", [&](const std::string& line) -> std::string {
            const std::string tag = pylo::testing_support::ImapTag(line);
            if (line.find("HEADER.FIELDS") != std::string::npos) {
                lines.Add(line);
                return "* 1 FETCH (UID 5 FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {14}\r\n"
                       "Subject: x\r\n\r\n)\r\n" +
                       tag + " OK done\r\n* 2 EXI";
            }
            if (line.find("BODY.PEEK[HEADER]") != std::string::npos) {
                lines.Add(line);
                return "STS\r\n* 1 FETCH (UID 5 BODY[HEADER] {14}\r\nSubject: x\r\n\r\n)\r\n" +
                       tag + " OK done\r\n";
            }
            return script(line);
        }));
    EMapi::ImapStore store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("imap", server, 5), error)) << error.Text();
    std::vector<EMapi::StoreEntry> entries;
    ASSERT_TRUE(store.List(entries, true, error)) << error.Text();
    ASSERT_EQ(entries.size(), 1u);
    std::string header;
    EXPECT_TRUE(store.FetchHeader("7.5", header, error)) << error.Text();
    EXPECT_EQ(header, "Subject: x\r\n\r\n");
    EXPECT_TRUE(store.IsOpen());
    store.Close();
}

TEST_F(NetworkFaultTest, Pop3ServerClosingInTheMiddleOfARetrAndWritesAfterwards) {
    SentLines lines;
    LoopbackServer::Reply script =
        Pop3Script(lines, "+OK\r\n1 100000\r\n.\r\n", "+OK\r\n1 abc\r\n.\r\n");
    LoopbackServer server(
        LoopbackServer::Script("+OK hi\r\n", [&](const std::string& line) -> std::string {
            if (line.rfind("RETR", 0) == 0) return "+OK\r\nFrom: a@b\r\n";  // then silence
            if (line.rfind("TOP", 0) == 0) return LoopbackServer::kHangUp;
            return script(line);
        }));
    EMapi::Pop3Store store;
    pylo::Chaine error;
    ASSERT_TRUE(Open(store, InClear("pop3", server, 1), error)) << error.Text();
    std::string header;
    EXPECT_FALSE(store.FetchHeader("abc", header, error));  // the server hangs up
    EMapi::MessageFile file;
    // A new session; RETR stops short and the server falls silent.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.FetchMessage("abc", file, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(file.IsSet());
    EXPECT_NE(std::string(error.Text()).find("RETR failed"), std::string::npos) << error.Text();
    EXPECT_EQ(std::string(error.Text()).find(kPassword), std::string::npos);
    store.Close();
}

// The LIST and UIDL answers of a POP3 server, read while logging on: the
// numbers they give are used to address mails, so an answer that does not
// number the mails 1 to n, or gives them no usable identifier, fails the
// logon with a reason (and must not crash). Good ones show the script works.
struct Pop3ListingCase {
    const char* name;
    const char* list;  // the lines of the LIST answer after "+OK"
    const char* uidl;  // the lines of the UIDL answer after "+OK"; "-ERR": refused
    const char* why;   // in the error text; nullptr: the logon succeeds
};

void PrintTo(const Pop3ListingCase& c, std::ostream* out) {
    *out << c.name;
}

const Pop3ListingCase kPop3ListingCases[] = {
    {"Good", "1 10\r\n2 20\r\n", "1 a\r\n2 b\r\n", nullptr},
    {"GoodInAnotherOrder", "2 20\r\n1 10\r\n", "2 b\r\n1 a\r\n", nullptr},
    {"OnlyTheSecond", "2 10\r\n", "2 a\r\n", "does not number the mails 1 to 1: it names mail 2"},
    {"AGap", "1 10\r\n3 10\r\n", "1 a\r\n3 b\r\n",
     "does not number the mails 1 to 2: it names mail 3"},
    {"MailZero", "0 10\r\n", "0 a\r\n", "does not number the mails 1 to 1: it names mail 0"},
    {"MailTwice", "1 10\r\n1 10\r\n", "1 a\r\n", "names mail 1 twice"},
    {"NumberTooLarge", "4294967297 10\r\n", "1 a\r\n", "is not \"<number> <size>\""},
    {"NoSize", "1\r\n", "1 a\r\n", "is not \"<number> <size>\""},
    {"NotANumber", "one 10\r\n", "1 a\r\n", "is not \"<number> <size>\""},
    {"LongLine", "1 10 ............................................................", "1 a\r\n",
     "longer than"},
    {"UidlForAnUnlistedMail", "1 10\r\n", "1 a\r\n2 b\r\n",
     "the UIDL answer names mail 2, which LIST does not give"},
    {"UidlMissingForAMail", "1 10\r\n2 10\r\n", "1 a\r\n", "gives no UIDL for mail 2"},
    {"UidlTwiceForAMail", "1 10\r\n", "1 a\r\n1 b\r\n", "names mail 1 twice"},
    {"SameUidlForTwoMails", "1 10\r\n2 10\r\n", "1 a\r\n2 a\r\n", "the same UIDL to two mails"},
    {"UidlWithAControlCharacter", "1 10\r\n", "1 a\x01z\r\n", "is not a UIDL"},
    {"UidlRefused", "1 10\r\n", "-ERR", "gives no UIDL, so mails have no stable identifier"},
};

class HostilePop3Listing : public NetworkFaultTest,
                           public ::testing::WithParamInterface<Pop3ListingCase> {};

TEST_P(HostilePop3Listing, FailsTheLogonWithAReason) {
    const Pop3ListingCase& c = GetParam();
    std::string list = "+OK\r\n" + std::string(c.list);
    if (std::string(c.name) == "LongLine")
        list += std::string(EMapi::Pop3Store::kMaxLine, '.') + "\r\n";
    list += ".\r\n";
    const std::string uidl =
        std::string(c.uidl) == "-ERR" ? "-ERR no\r\n" : "+OK\r\n" + std::string(c.uidl) + ".\r\n";
    SentLines lines;
    LoopbackServer server(LoopbackServer::Script("+OK hi\r\n", Pop3Script(lines, list, uidl)));
    EMapi::Pop3Store store;
    pylo::Chaine error;
    const std::string url = "pop3://127.0.0.1:" + std::to_string(server.Port());
    const bool opened =
        Open(store, NetworkProvider(url, MapiManager::StartTls::Optional, "", 2), error);
    if (c.why == nullptr) {
        ASSERT_TRUE(opened) << error.Text();
        std::vector<EMapi::StoreEntry> entries;
        ASSERT_TRUE(store.List(entries, false, error)) << error.Text();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(std::string(entries[0].id.Text()), "a");
        EXPECT_EQ(entries[0].size, 10u);
        EXPECT_EQ(std::string(entries[1].id.Text()), "b");
        EXPECT_EQ(entries[1].size, 20u);
        store.Close();
        return;
    }
    EXPECT_FALSE(opened);
    EXPECT_FALSE(store.IsOpen());
    const std::string text = error.Text();
    EXPECT_EQ(text.rfind("POP3 server 127.0.0.1:" + std::to_string(server.Port()) + ": ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_FALSE(lines.Saw("RETR") || lines.Saw("TOP") || lines.Saw("DELE")) << lines.All();
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePop3Listing, ::testing::ValuesIn(kPop3ListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A login name or a password holding CR, LF or NUL would end the command
// that carries it early, and the rest would reach the server as commands of
// its own (a password "secret\r\nDELE 1" deletes a mail over POP3). Such
// login data is refused before anything is sent: the servers here (over TLS
// with the right certificate, where a login would go out) see no connection.
// A Chaine never holds a NUL, so only the password can.
struct LoginDataCase {
    const char* name;
    const char* scheme;  // imaps, pop3s, smtp
    bool inPassword;     // else in the login name
    char byte;
};

void PrintTo(const LoginDataCase& c, std::ostream* out) {
    *out << c.name;
}

const LoginDataCase kLoginDataCases[] = {
    {"ImapLoginCr", "imaps", false, '\r'},    {"ImapLoginLf", "imaps", false, '\n'},
    {"ImapPasswordCr", "imaps", true, '\r'},  {"ImapPasswordLf", "imaps", true, '\n'},
    {"ImapPasswordNul", "imaps", true, '\0'}, {"Pop3LoginCr", "pop3s", false, '\r'},
    {"Pop3LoginLf", "pop3s", false, '\n'},    {"Pop3PasswordCr", "pop3s", true, '\r'},
    {"Pop3PasswordLf", "pop3s", true, '\n'},  {"Pop3PasswordNul", "pop3s", true, '\0'},
    {"SmtpLoginCr", "smtp", false, '\r'},     {"SmtpLoginLf", "smtp", false, '\n'},
    {"SmtpPasswordCr", "smtp", true, '\r'},   {"SmtpPasswordLf", "smtp", true, '\n'},
    {"SmtpPasswordNul", "smtp", true, '\0'},
};

class LoginDataWithLineBreaks : public NetworkFaultTest,
                                public ::testing::WithParamInterface<LoginDataCase> {};

TEST_P(LoginDataWithLineBreaks, IsRefusedBeforeAnythingIsSent) {
    const LoginDataCase& c = GetParam();
    std::string login = "tester@pylo.test";
    std::string password = kPassword;
    std::string& bad = c.inPassword ? password : login;
    bad.insert(6, std::string(1, c.byte) + "DELE 1");
    const EMapi::MailCredentials who{pylo::Chaine(login.c_str()), password};
    pylo::Chaine error;
    const std::string scheme = c.scheme;
    if (scheme == "smtp") {
        SmtpScript smtp(SmtpScript::kEhloWithStartTls);
        LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, smtp.Reply()));
        EXPECT_FALSE(Send("smtp://127.0.0.1:" + std::to_string(server.Port()), who, error));
        EXPECT_EQ(server.Connections(), 0);
        EXPECT_FALSE(smtp.Got("AUTH"));
    } else {
        const std::string dir = servers_.stateDir + "/tls/";
        TlsTestServer server(
            scheme == "imaps" ? TlsTestServer::Protocol::Imap : TlsTestServer::Protocol::Pop3,
            TlsTestServer::Mode::Implicit, dir + "server.crt", dir + "server.key");
        auto store = NewStore(scheme);
        EXPECT_FALSE(
            store->Open(NetworkProvider(scheme + "://127.0.0.1:" + std::to_string(server.Port()),
                                        MapiManager::StartTls::Required, servers_.caCert, 5),
                        who, "tester@pylo.test", private_, error));
        EXPECT_FALSE(server.Handshaken());
        EXPECT_FALSE(server.Lines().Saw("LOGIN") || server.Lines().Saw("USER") ||
                     server.Lines().Saw("PASS") || server.Lines().Saw("DELE"))
            << server.Lines().All();
    }
    const std::string text = error.Text();
    EXPECT_NE(text.find(c.inPassword ? "the password holds a CR, LF or NUL"
                                     : "the login name holds a CR, LF or NUL"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, LoginDataWithLineBreaks, ::testing::ValuesIn(kLoginDataCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same against the real Dovecot: its own password with "\r\nDELE 1"
// after it would log in and then delete the first mail of the mailbox.
TEST_F(NetworkFaultTest, APasswordWithALineBreakNeverReachesDovecot) {
    const pylo::testing_support::MailUser* carol = servers_.User("carol");
    ASSERT_NE(carol, nullptr);
    const std::string tag = pylo::testing_support::UniqueTag("injected-dele");
    const std::string path =
        pylo::testing_support::DropMail(carol->maildir, pylo::testing_support::MakeMail(tag), tag);
    const std::string password = carol->password + "\r\nDELE 1";
    EMapi::Pop3Store store;
    pylo::Chaine error;
    EXPECT_FALSE(
        store.Open(NetworkProvider("pop3s://127.0.0.1:" + std::to_string(servers_.pop3sPort),
                                   MapiManager::StartTls::Required, servers_.caCert),
                   {carol->address.c_str(), password}, carol->address.c_str(), private_, error));
    store.Close();
    const std::string text = error.Text();
    EXPECT_NE(text.find("the password holds a CR, LF or NUL"), std::string::npos) << text;
    EXPECT_EQ(text.find(carol->password), std::string::npos) << text;
    // Where the mail is now: the sessions of tests beside this one may have
    // moved it from new/ to cur/, under its name with flags after it.
    const auto now = [&]() -> std::string {
        if (::access(path.c_str(), F_OK) == 0) return path;
        const std::string name = path.substr(path.rfind('/') + 1);
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(carol->maildir + "/cur", ignored)) {
            if (entry.path().filename().string().rfind(name, 0) == 0) return entry.path();
        }
        return {};
    };
    const std::string kept = now();
    EXPECT_FALSE(kept.empty()) << "the mail was deleted";
    if (!kept.empty()) ::unlink(kept.c_str());
}

}  // namespace
