// The mail sessions end to end, through the library's exported classes only,
// against the real test servers: a mail with two files goes out over SMTP
// (Postfix), arrives through LMTP in Dovecot and is walked, read, extracted
// and deleted over IMAP and POP3; the same through local Maildir delivery.
// Logins, the shared session handle, the default provider and the life of
// fetched files are checked on the way.
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/EAttachedFile.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "platform/tesmo/session/ListedHeader.h"
#include "platform/tesmo/session/SessionCallObserver.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/platform/tesmo/smtp/SmtpTesting.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ServerProviders.h"

namespace {

using EMapi::EAttachedFile;
using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ERecipient;
using EMapi::ESession;
using EMapi::MapiManager;
using pylo::Chaine;
using pylo::testing_support::MailServers;
using pylo::testing_support::MailUser;
using pylo::testing_support::Servers;

std::string Text(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of this test's own, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pylo-session-XXXXXX");
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::string path_;
};

// A provider of local mail in the Maildirs under root, without login.
MapiManager LocalProvider(const TempDir& root) {
    MapiManager provider;
    if (!provider.SetStore(("maildir://" + root.Path()).c_str()) || !provider.SetTransport("local"))
        ADD_FAILURE() << "a local provider under " << root.Path();
    provider.SetNeedLogin(false);
    return provider;
}

// Logs session on to provider as address, without a password.
bool LogOnLocal(ESession& session, const MapiManager& provider, const char* address) {
    session->SetProvider(provider);
    session.SetLoginInfo(address, "");
    return session.Logon(false, false, true);
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A subject no other test uses.
std::string UniqueSubject(const std::string& what) {
    static int counter = 0;
    return "Pylo test " + what + " " + std::to_string(::getpid()) + "-" +
           std::to_string(++counter) + " " +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

using Store = pylo::testing_support::ServerStore;

struct StoreCase {
    const char* name;
    Store store;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << c.name;
}

MapiManager NetworkProvider(Store store) {
    MapiManager provider = pylo::testing_support::ServerProvider(store);
    provider.SetDisplayName("Pylo Test");
    return provider;
}

// Logs a session on as user through provider.
bool LogOn(ESession& session, const MapiManager& provider, const MailUser& user) {
    session->SetProvider(provider);
    session.SetLoginInfo(user.address.c_str(), user.password.c_str());
    return session.Logon(false, false, true);
}

// Walks the inbox until a mail with subject shows up (delivery through
// Postfix and LMTP takes a moment); its identifier, or empty.
Chaine WaitForSubject(ESession& session, const std::string& subject,
                      std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        Chaine id;
        while (session.FindNextMessageID(id, false)) {
            EMessage header;
            if (session.GetMessageHeader(id, header) && Text(header.Subject()) == subject) {
                return id;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // POP3 sees new mail in a new session only.
        session.Logon(true, true, true);
    } while (std::chrono::steady_clock::now() < deadline);
    return Chaine();
}

// The mail every end-to-end case sends: text with accents, two files.
struct Outgoing {
    TempDir dir;
    std::string subject;
    std::string body =
        "Bonjour,\r\nvoici les donn\xE9"
        "es (\x80 100).\r\nLigne deux.\r\n";
    std::string binary = RandomBytes(5 * 1024 * 1024, 7);
    std::string text = "Nom;Valeur=1\r\nZ\xFCrich\r\n";
    EMessage mail;

    explicit Outgoing(const std::string& what) : subject(UniqueSubject(what) + " \xE9t\xE9") {
        mail.Subject() = subject.c_str();
        mail.Body() = body.c_str();
        EAttachedFile first;
        first.SetFile(dir.Write("data.bin", binary).c_str(),
                      "donn\xE9"
                      "es.bin");
        EAttachedFile second;
        second.SetFile(dir.Write("list.txt", text).c_str(), "liste.txt");
        mail.Attachments().Append(first);
        mail.Attachments().Append(second);
    }
};

// Receives the mail sent by out, checks every field and file, deletes it and
// checks that it is gone.
void ReceiveAndDelete(ESession& session, const Outgoing& out, const std::string& from,
                      const std::string& to) {
    const Chaine id = WaitForSubject(session, out.subject);
    ASSERT_FALSE(id.IsEmpty()) << "the mail never arrived: " << Text(session.LastError());

    // The walk's batch leaves the recipients out; asking for them reads them.
    EMessage header;
    EListRecipients named;
    ASSERT_TRUE(session.GetMessageHeader(id, header, &named)) << Text(session.LastError());
    EXPECT_EQ(Text(header.Subject()), out.subject);
    ASSERT_EQ(named.To().Size(), 1u);
    EXPECT_EQ(Text(named.To()[0].Address()), to);

    EMessage mail;
    EListRecipients list;
    ASSERT_TRUE(session.GetMessage(id, mail, list, true, true)) << Text(session.LastError());
    EXPECT_EQ(Text(mail.Identifier()), Text(id));
    EXPECT_EQ(Text(mail.Subject()), out.subject);
    EXPECT_EQ(Text(mail.Body()), out.body);
    EXPECT_EQ(Text(mail.Originator().Address()), from);
    EXPECT_FALSE(mail.MessageId().IsEmpty());
    ASSERT_EQ(mail.Attachments().Size(), 2u);
    EXPECT_EQ(Text(mail.Attachments()[0].DisplayName()),
              "donn\xE9"
              "es.bin");
    EXPECT_EQ(Text(mail.Attachments()[1].DisplayName()), "liste.txt");

    ASSERT_TRUE(session.GetMessageFiles(mail, true)) << Text(session.LastError());
    const std::string binaryPath = Text(mail.Attachments()[0].PathName());
    EXPECT_EQ(ReadFile(binaryPath), out.binary);
    EXPECT_EQ(ReadFile(Text(mail.Attachments()[1].PathName())), out.text);
    struct stat info {};
    ASSERT_EQ(::stat(std::filesystem::path(binaryPath).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "fetched files lie in a private directory";

    // Read again for the host: marked read, same mail, no new transfer needed.
    EMessage again;
    ASSERT_TRUE(session.GetMessage(id, again, list, false, true)) << Text(session.LastError());
    EXPECT_TRUE(again == mail);

    ASSERT_TRUE(session.DeleteMessage(id)) << Text(session.LastError());
    session.Logon(true, true, true);
    Chaine walk;
    while (session.FindNextMessageID(walk, false)) EXPECT_NE(Text(walk), Text(id));

    // The fetched files go with the last holder.
    mail = EMessage();
    again = EMessage();
    EXPECT_FALSE(std::filesystem::exists(binaryPath));
}

class NetworkSession : public ::testing::TestWithParam<StoreCase> {};

TEST_P(NetworkSession, SendsOverSmtpAndReceivesEveryFieldAndFile) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* bob = Servers().User("bob");
    ASSERT_TRUE(alice && bob);
    const MapiManager provider = NetworkProvider(GetParam().store);

    ESession sender;
    ASSERT_TRUE(LogOn(sender, provider, *alice)) << Text(sender.LastError());
    Outgoing out(GetParam().name);
    EListRecipients list;
    list.To().Append(ERecipient("Bob", bob->address.c_str()));
    ASSERT_TRUE(sender.SendMail(out.mail, list, false)) << Text(sender.LastError());
    EXPECT_FALSE(out.mail.MessageId().IsEmpty()) << "sending gives the mail a Message-ID";

    ESession receiver;
    ASSERT_TRUE(LogOn(receiver, provider, *bob)) << Text(receiver.LastError());
    ReceiveAndDelete(receiver, out, alice->address, bob->address);
}

INSTANTIATE_TEST_SUITE_P(Stores, NetworkSession,
                         ::testing::Values(StoreCase{"imap", Store::ImapStartTls},
                                           StoreCase{"imaps", Store::Imaps},
                                           StoreCase{"pop3", Store::Pop3StartTls},
                                           StoreCase{"pop3s", Store::Pop3s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalMailSession, DeliversIntoTheRecipientsMaildirAndReadsItBack) {
    TempDir root;
    MapiManager provider = LocalProvider(root);

    ESession sender;
    ASSERT_TRUE(LogOnLocal(sender, provider, "alice@site-a.example")) << Text(sender.LastError());
    Outgoing out("local");
    EListRecipients list;
    list.To().Append(ERecipient("Bob", "bob@site-b.example"));
    ASSERT_TRUE(sender.SendMail(out.mail, list, false)) << Text(sender.LastError());
    EXPECT_TRUE(std::filesystem::is_directory(root.Path() + "/bob@site-b.example/new"));

    ESession receiver;
    ASSERT_TRUE(LogOnLocal(receiver, provider, "bob@site-b.example")) << Text(receiver.LastError());
    ReceiveAndDelete(receiver, out, "alice@site-a.example", "bob@site-b.example");
}

// The mails of one logon go out over one SMTP connection, which the logoff
// closes (QUIT); the next logon makes its own.
TEST(SessionTransport, TheMailsOfOneLogonShareOneSmtpConnection) {
    using EMapi::smtp_testing::SmtpScript;
    using pylo::testing_support::LoopbackServer;
    TempDir root;
    SmtpScript script(SmtpScript::kEhloWithAuth);
    LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
    MapiManager provider;
    ASSERT_TRUE(provider.SetStore(("maildir://" + root.Path()).c_str()));
    ASSERT_TRUE(
        provider.SetTransport(("smtp://127.0.0.1:" + std::to_string(server.Port())).c_str()));
    // The scripted server speaks in clear, and no login goes to it.
    provider.SetStartTlsMode(MapiManager::StartTls::Optional);
    provider.SetNeedLogin(false);
    ESession session;
    session->SetProvider(provider);
    session.SetLoginInfo("alice@site-a.example", "");
    auto count = [&](const std::string& verb) {
        std::size_t n = 0;
        for (const std::string& line : script.Lines()) n += line.rfind(verb, 0) == 0 ? 1 : 0;
        return n;
    };
    for (int logon = 1; logon <= 2; ++logon) {
        SCOPED_TRACE("logon " + std::to_string(logon));
        ASSERT_TRUE(session.Logon(false, false, true)) << Text(session.LastError());
        for (int i = 0; i < 3; ++i) {
            EMessage mail;
            mail.Subject() = ("mail " + std::to_string(i)).c_str();
            mail.Body() = "hello\r\n";
            EListRecipients list;
            list.To().Append(ERecipient("Bob", "bob@site-b.example"));
            ASSERT_TRUE(session.SendMail(mail, list, false)) << Text(session.LastError());
        }
        EXPECT_EQ(server.Connections(), logon);
        EXPECT_EQ(count("MAIL FROM:"), 3u * static_cast<std::size_t>(logon));
        EXPECT_EQ(count("QUIT"), static_cast<std::size_t>(logon) - 1);
        ASSERT_TRUE(session.Logoff());
        EXPECT_EQ(count("QUIT"), static_cast<std::size_t>(logon));
    }
}

// A mail over the provider's limit: refused whole with splitting off, sent as
// message/partial mails that each fit with it on, which join into a mail
// with the hash the first one carries.
TEST(LocalMailSession, AMailOverTheLimitIsRefusedOrSentInParts) {
    constexpr std::uint64_t kLimit = 1000000;
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "not split");
        TempDir root;
        MapiManager provider = LocalProvider(root);
        ASSERT_TRUE(provider.SetMaxMessageSize(kLimit));
        provider.SetSplitLargeMail(split);
        ESession sender;
        ASSERT_TRUE(LogOnLocal(sender, provider, "alice@site-a.example"))
            << Text(sender.LastError());
        Outgoing out("parts");
        EListRecipients list;
        list.To().Append(ERecipient("Bob", "bob@site-b.example"));
        const bool sent = sender.SendMail(out.mail, list, false);
        const std::string box = root.Path() + "/bob@site-b.example/new";
        if (!split) {
            EXPECT_FALSE(sent);
            EXPECT_NE(Text(sender.LastError())
                          .find(" bytes more than the limit of 1000000 bytes that the provider "
                                "sets; nothing was sent"),
                      std::string::npos)
                << Text(sender.LastError());
            EXPECT_FALSE(std::filesystem::exists(box));
            continue;
        }
        ASSERT_TRUE(sent) << Text(sender.LastError());
        std::vector<std::string> parts(16);
        std::size_t count = 0;
        std::string id;
        for (const auto& entry : std::filesystem::directory_iterator(box)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string part((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_LE(part.size(), kLimit);
            const std::size_t type = part.find("\r\nContent-Type: message/partial; id=\"");
            ASSERT_NE(type, std::string::npos);
            const std::size_t number = part.find("; number=", type) + 9;
            const std::size_t n = std::stoul(part.substr(number));
            ASSERT_LT(n, parts.size());
            parts[n] = part;
            ++count;
        }
        ASSERT_GE(count, 7u);  // 5 MB in Base64, and more
        std::string joined;
        for (std::size_t n = 1; n <= count; ++n) {
            ASSERT_FALSE(parts[n].empty()) << "no part " << n;
            EXPECT_NE(parts[n].find("; total=" + std::to_string(count) + "\r\n"),
                      std::string::npos);
            EXPECT_NE(parts[n].find("\r\nSubject: "), std::string::npos);
            joined += parts[n].substr(parts[n].find("\r\n\r\n") + 4);
        }
        EXPECT_NE(joined.find("Subject: "), std::string::npos);
        gchar* hash = g_compute_checksum_for_data(
            G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(joined.data()), joined.size());
        EXPECT_NE(parts[1].find(std::string("\r\nX-Pylo-Whole-SHA256: ") + hash + "\r\n"),
                  std::string::npos);
        g_free(hash);
    }
}

// A mail deleted during the walk leaves it: the walk goes on past it, and its
// header is no longer read. Past the walk's end, a mail whose file was removed
// by hand is gone too.
TEST(LocalMailSession, MailThatLeftTheMaildirLeavesTheWalk) {
    TempDir root;
    MapiManager provider = LocalProvider(root);
    ESession session;
    ASSERT_TRUE(LogOnLocal(session, provider, "bob@site-b.example")) << Text(session.LastError());
    for (int i = 0; i < 3; ++i) {
        EMessage mail;
        mail.Subject() = ("mail " + std::to_string(i)).c_str();
        EListRecipients list;
        list.To().Append(ERecipient("Bob", "bob@site-b.example"));
        ASSERT_TRUE(session.SendMail(mail, list, false)) << Text(session.LastError());
    }
    std::vector<Chaine> ids;
    for (Chaine id; session.FindNextMessageID(id, false);) ids.push_back(id);
    ASSERT_EQ(ids.size(), 3u);

    Chaine walk;
    ASSERT_TRUE(session.FindNextMessageID(walk, false));
    EXPECT_EQ(Text(walk), Text(ids[0]));
    ASSERT_TRUE(session.DeleteMessage(ids[1])) << Text(session.LastError());
    ASSERT_TRUE(session.DeleteMessage(ids[0])) << Text(session.LastError());
    EMessage header;
    EXPECT_FALSE(session.GetMessageHeader(ids[1], header)) << "deleted ahead of the walk";
    ASSERT_TRUE(session.FindNextMessageID(walk, false));
    EXPECT_EQ(Text(walk), Text(ids[2])) << "past the deleted ones";
    EXPECT_TRUE(session.GetMessageHeader(ids[2], header)) << Text(session.LastError());
    EXPECT_FALSE(session.FindNextMessageID(walk, false));

    const std::string box = root.Path() + "/bob@site-b.example";
    for (const char* sub : {"/new", "/cur"})
        for (const auto& entry : std::filesystem::directory_iterator(box + sub))
            std::filesystem::remove(entry.path());
    EXPECT_FALSE(session.GetMessageHeader(ids[2], header)) << "removed by hand";
}

TEST(SessionLogin, LoginIsOkOnlyWithTheRightPasswordAndNeverEchoesIt) {
    const MailUser* carol = Servers().User("carol");
    ASSERT_TRUE(carol != nullptr);
    struct Case {
        const char* name;
        Store store;
        std::string password;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"imap right", Store::ImapStartTls, carol->password, true},
        {"imap wrong", Store::ImapStartTls, carol->password + "x", false},
        {"imaps wrong", Store::Imaps, "Wrong-Secret-1", false},
        {"pop3s right", Store::Pop3s, carol->password, true},
        {"pop3 wrong", Store::Pop3StartTls, "Wrong-Secret-2", false},
        {"no password", Store::Imaps, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapiManager provider = NetworkProvider(c.store);
        EXPECT_TRUE(provider.NeedLogin());
        Chaine why;
        EXPECT_EQ(provider.LoginIsOk(false, carol->address.c_str(), c.password.c_str(), &why), c.ok)
            << Text(why);
        if (!c.ok) {
            EXPECT_FALSE(why.IsEmpty());
            if (!c.password.empty()) {
                EXPECT_EQ(Text(why).find(c.password), std::string::npos) << Text(why);
            }
        }
    }
    // The default login is the provider's own.
    MapiManager provider = NetworkProvider(Store::Imaps);
    ASSERT_TRUE(provider.SetDefaultLogin(carol->address.c_str()));
    EXPECT_TRUE(provider.LoginIsOk(true, "nobody@pylo.test", carol->password.c_str()));

    // A provider that takes tokens is never given the password.
    provider.SetAuthMode(MapiManager::Auth::OAuth2);
    ASSERT_TRUE(provider.SetTokenEndpoint(Servers().oauth.tokenEndpoint.c_str()));
    ASSERT_TRUE(provider.SetDeviceEndpoint(Servers().oauth.deviceEndpoint.c_str()));
    ASSERT_TRUE(provider.SetClientId(Servers().oauth.deviceClient.c_str()));
    Chaine why;
    EXPECT_FALSE(provider.LoginIsOk(false, carol->address.c_str(), carol->password.c_str(), &why));
    EXPECT_NE(Text(why).find("OAuth 2.0"), std::string::npos) << Text(why);
    EXPECT_NE(Text(why).find("sign in again; no password was sent"), std::string::npos)
        << Text(why);
}

TEST(SessionHandle, CopiesShareOneSessionAndItsState) {
    TempDir root;
    MapiManager provider;
    ASSERT_TRUE(provider.SetStore(("maildir://" + root.Path()).c_str()));
    ASSERT_TRUE(provider.SetTransport("local"));
    ESession first;
    first->SetProvider(provider);
    first.SetLoginInfo("dana@site.example", "");
    ESession copy = first;
    EXPECT_FALSE(copy.IsLoggedOn());
    ASSERT_TRUE(first.Logon(false, false, true)) << Text(first.LastError());
    EXPECT_TRUE(copy.IsLoggedOn());
    EXPECT_EQ(&copy.Session(), &first.Session());
    ASSERT_TRUE(copy.Logoff());
    EXPECT_FALSE(first.IsLoggedOn());
    // Calls on a session that is not logged on fail with a reason.
    Chaine id;
    EXPECT_FALSE(first.FindNextMessageID(id, false));
    EXPECT_FALSE(first.LastError().IsEmpty());
}

TEST(SessionProvider, TheDefaultProviderIsTakenAtLogonFromItsLocator) {
    TempDir root;
    MapiManager provider;
    ASSERT_TRUE(provider.SetStore(("maildir://" + root.Path()).c_str()));
    ASSERT_TRUE(provider.SetTransport("local"));
    const Chaine dll = provider.Locator();
    ASSERT_FALSE(dll.IsEmpty());

    EXPECT_FALSE(EMapi::EMapiSession::SetDefaultProvider("pylo-provider:9?store=x"));
    ASSERT_TRUE(EMapi::EMapiSession::SetDefaultProvider(dll));
    ESession session;
    session.SetLoginInfo("erin@site.example", "");
    ASSERT_TRUE(session.Logon(false, false, true)) << Text(session.LastError());
    EXPECT_EQ(Text(session->Provider().StoreUrl()), "maildir://" + root.Path());
    EXPECT_TRUE(std::filesystem::is_directory(root.Path() + "/erin@site.example/cur"));
    EXPECT_TRUE(EMapi::EMapiSession::SetDefaultProvider(""));
    EXPECT_TRUE(EMapi::EMapiSession::DefaultProvider().IsEmpty());
}

// Logs session on to a Maildir of its own under root as address, sends out
// to itself and returns the mail's identifier (empty on failure); list is
// the recipient list used.
Chaine SendToOwnMaildir(const TempDir& root, const char* address, ESession& session, Outgoing& out,
                        EListRecipients& list) {
    MapiManager provider;
    if (!provider.SetStore(("maildir://" + root.Path()).c_str()) ||
        !provider.SetTransport("local")) {
        return Chaine();
    }
    session->SetProvider(provider);
    session.SetLoginInfo(address, "");
    if (!session.Logon(false, false, true)) return Chaine();
    list.To().Append(ERecipient("", address));
    if (!session.SendMail(out.mail, list, false)) return Chaine();
    return WaitForSubject(session, out.subject, std::chrono::seconds(2));
}

TEST(SessionFiles, FetchedFilesFollowTheirHoldersAndTheHostsTakeOver) {
    TempDir root;
    ESession session;
    Outgoing out("files");
    EListRecipients list;
    const Chaine id = SendToOwnMaildir(root, "fred@site.example", session, out, list);
    ASSERT_FALSE(id.IsEmpty()) << Text(session.LastError());

    std::string taken, dropped, copied;
    {
        EMessage mail;
        EListRecipients to;
        ASSERT_TRUE(session.GetMessage(id, mail, to, true, true));
        ASSERT_TRUE(session.GetMessageFiles(mail, true));
        ASSERT_EQ(mail.Attachments().Size(), 2u);
        taken = Text(mail.Attachments()[0].PathName());
        mail.Attachments()[0].SetAutoDelete(false);  // the host takes this one

        EMessage copy = mail;
        copied = Text(copy.Attachments()[1].PathName());
        EMessage second;
        ASSERT_TRUE(session.GetMessage(id, second, to, true, true));
        ASSERT_TRUE(session.GetMessageFiles(second, true));
        dropped = Text(second.Attachments()[1].PathName());
        EXPECT_NE(dropped, copied) << "each fetch has files of its own";
        EXPECT_TRUE(second.DropFiles());
        EXPECT_FALSE(std::filesystem::exists(dropped));
        EXPECT_TRUE(second.Attachments()[1].PathName().IsEmpty());
        EXPECT_TRUE(std::filesystem::exists(copied)) << "a copy still holds it";
    }
    EXPECT_FALSE(std::filesystem::exists(copied)) << "gone with its last holder";
    EXPECT_TRUE(std::filesystem::exists(taken)) << "the host's file is never removed";
    session.Logoff();
    EXPECT_TRUE(std::filesystem::exists(taken));
    // Marked as the host's, so that no sweep after this run removes it.
    const std::filesystem::path directory = std::filesystem::path(taken).parent_path();
    const auto markOf = [&directory](const std::string& file) {
        return directory / (".kept-" + std::filesystem::path(file).filename().string());
    };
    const std::filesystem::path mark = markOf(taken);
    EXPECT_TRUE(std::filesystem::exists(mark));
    EXPECT_FALSE(std::filesystem::exists(markOf(copied))) << "only the host's files";
    std::filesystem::remove(taken);
    std::filesystem::remove(mark);
    std::filesystem::remove(directory);
}

// Dropped files let their private directory go at logoff, although the
// mail that held them lives on (a discarded mail stays listed for good).
TEST(SessionFiles, DroppedFilesDoNotKeepThePrivateDirectory) {
    TempDir root;
    ESession session;
    Outgoing out("dropped");
    EListRecipients list;
    const Chaine id = SendToOwnMaildir(root, "hugo@site.example", session, out, list);
    ASSERT_FALSE(id.IsEmpty()) << Text(session.LastError());

    EMessage mail;
    ASSERT_TRUE(session.GetMessage(id, mail, list, true, true));
    ASSERT_TRUE(session.GetMessageFiles(mail, true));
    ASSERT_EQ(mail.Attachments().Size(), 2u);
    const std::string directory =
        std::filesystem::path(Text(mail.Attachments()[0].PathName())).parent_path();
    EXPECT_TRUE(mail.DropFiles());
    session.Logoff();
    EXPECT_FALSE(std::filesystem::exists(directory));
}

// A mail's files may be written some now and the rest later, in another
// logon whose private directory is another: each file keeps its own
// directory, and both directories go with the last of their files.
TEST(SessionFiles, FilesWrittenInTwoLogonsKeepEachTheirDirectory) {
    TempDir root;
    ESession session;
    Outgoing out("in two logons");
    EListRecipients list;
    const Chaine id = SendToOwnMaildir(root, "ines@site.example", session, out, list);
    ASSERT_FALSE(id.IsEmpty()) << Text(session.LastError());

    std::string firstDirectory, secondDirectory;
    {
        EMessage mail;
        ASSERT_TRUE(session.GetMessage(id, mail, list, true, true));
        ASSERT_EQ(mail.Attachments().Size(), 2u);
        EMessage first = mail;
        first.Attachments().RemoveAll();
        first.Attachments().Append(mail.Attachments()[0]);
        ASSERT_TRUE(session.GetMessageFiles(first, true)) << Text(session.LastError());
        mail.Attachments()[0] = first.Attachments()[0];
        const std::string firstFile = Text(mail.Attachments()[0].PathName());
        firstDirectory = std::filesystem::path(firstFile).parent_path();

        ASSERT_TRUE(session.Logoff());
        ASSERT_TRUE(session.Logon(false, false, true)) << Text(session.LastError());
        ASSERT_TRUE(session.GetMessageFiles(mail, true)) << Text(session.LastError());
        EXPECT_EQ(Text(mail.Attachments()[0].PathName()), firstFile) << "written once";
        secondDirectory =
            std::filesystem::path(Text(mail.Attachments()[1].PathName())).parent_path();
        ASSERT_NE(secondDirectory, firstDirectory);
        EXPECT_EQ(ReadFile(Text(mail.Attachments()[1].PathName())), out.text);
        session.Logoff();
        EXPECT_TRUE(std::filesystem::exists(firstFile));
    }
    EXPECT_FALSE(std::filesystem::exists(firstDirectory));
    EXPECT_FALSE(std::filesystem::exists(secondDirectory));
}

// The whole mails a session asks its store for.
class StoreCalls : public EMapi::SessionCallObserver {
public:
    StoreCalls() { previous_ = Install(this); }
    ~StoreCalls() override { Install(previous_); }
    void OnCall(const EMapi::EMapiSession&, const char*) override {}
    void OnStoreCall(const EMapi::EMapiSession&, const char* call) override {
        calls.push_back(call);
    }
    std::size_t Take() {
        const std::size_t count = calls.size();
        calls.clear();
        return count;
    }
    std::vector<std::string> calls;

private:
    SessionCallObserver* previous_;
};

// Walks a fresh listing up to id; false when the inbox does not list it.
bool Listed(ESession& session, const Chaine& id) {
    Chaine walk;
    while (session.FindNextMessageID(walk, false)) {
        if (walk == id) return true;
    }
    return false;
}

struct CacheCase {
    const char* name;
    Store store;
    std::size_t transfersAfterNewLogon;  // for reading the mail once more
};

void PrintTo(const CacheCase& c, std::ostream* out) {
    *out << c.name;
}

class SessionReadCache : public ::testing::TestWithParam<CacheCase> {};

// An IMAP mail read once is not transferred again, also in a new session;
// its files still come from the mail itself, and a deleted mail is not read
// from the cache. POP3 promises no stable contents: it transfers again.
TEST_P(SessionReadCache, MailReadOnceIsTransferredOnlyForItsFiles) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* carol = Servers().User("carol");
    ASSERT_TRUE(alice && carol);
    const MapiManager provider = NetworkProvider(GetParam().store);

    ESession sender;
    ASSERT_TRUE(LogOn(sender, provider, *alice)) << Text(sender.LastError());
    Outgoing out(std::string("cache ") + GetParam().name);
    EListRecipients to;
    to.To().Append(ERecipient("Carol", carol->address.c_str()));
    ASSERT_TRUE(sender.SendMail(out.mail, to, false)) << Text(sender.LastError());

    ESession session;
    ASSERT_TRUE(LogOn(session, provider, *carol)) << Text(session.LastError());
    const Chaine id = WaitForSubject(session, out.subject);
    ASSERT_FALSE(id.IsEmpty()) << Text(session.LastError());
    ASSERT_TRUE(Listed(session, id));

    StoreCalls store;
    EMessage first;
    EListRecipients list;
    ASSERT_TRUE(session.GetMessage(id, first, list, true, true)) << Text(session.LastError());
    EXPECT_EQ(store.Take(), 1u) << "read once";
    EMessage again;
    ASSERT_TRUE(session.GetMessage(id, again, list, true, true));
    EXPECT_EQ(store.Take(), 0u) << "the session holds it";

    ASSERT_TRUE(session.Logoff());
    ASSERT_TRUE(session.Logon(false, false, true)) << Text(session.LastError());
    ASSERT_TRUE(Listed(session, id));
    EMessage later;
    EListRecipients laterList;
    ASSERT_TRUE(session.GetMessage(id, later, laterList, true, true)) << Text(session.LastError());
    EXPECT_EQ(store.Take(), GetParam().transfersAfterNewLogon);
    EXPECT_EQ(Text(later.Identifier()), Text(id));
    EXPECT_EQ(Text(later.Subject()), out.subject);
    EXPECT_EQ(Text(later.Body()), out.body);
    EXPECT_EQ(Text(later.MessageId()), Text(first.MessageId()));
    EXPECT_EQ(Text(later.Originator().Address()), alice->address);
    ASSERT_EQ(laterList.To().Size(), 1u);
    EXPECT_EQ(Text(laterList.To()[0].Address()), carol->address);
    ASSERT_EQ(later.Attachments().Size(), 2u);
    EXPECT_TRUE(later.Attachments()[0].PathName().IsEmpty());

    // The files need the mail itself, once.
    ASSERT_TRUE(session.GetMessageFiles(later, true)) << Text(session.LastError());
    EXPECT_EQ(ReadFile(Text(later.Attachments()[0].PathName())), out.binary);
    EXPECT_EQ(ReadFile(Text(later.Attachments()[1].PathName())), out.text);
    EXPECT_EQ(store.Take(), GetParam().transfersAfterNewLogon == 0 ? 1u : 0u);
    // A reader's files never reach the next reader, nor does a skipped list.
    EMessage bare;
    ASSERT_TRUE(session.GetMessage(id, bare, laterList, true, false));
    EXPECT_TRUE(bare.Attachments().IsEmpty());
    EMessage listedAgain;
    ASSERT_TRUE(session.GetMessage(id, listedAgain, laterList, true, true));
    ASSERT_EQ(listedAgain.Attachments().Size(), 2u);
    EXPECT_TRUE(listedAgain.Attachments()[1].PathName().IsEmpty());

    // Deleted by another mail client (another process, whose deletion this
    // process's cache never hears of): not read again from what was kept.
    const int deleted = pylo::testing_support::RunInChild([&] {
        ESession other;
        if (!LogOn(other, provider, *carol) || !Listed(other, id)) return 1;
        return other.DeleteMessage(id) ? 0 : 2;
    });
    ASSERT_EQ(deleted, 0);
    ASSERT_TRUE(session.Logon(true, true, true)) << Text(session.LastError());
    EXPECT_FALSE(Listed(session, id));
    EMessage gone;
    EXPECT_FALSE(session.GetMessage(id, gone, laterList, true, true));
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionReadCache,
                         ::testing::Values(CacheCase{"imap", Store::ImapStartTls, 0},
                                           CacheCase{"pop3", Store::Pop3StartTls, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session that stays logged on sees, at its next walk, the mail that came
// while it was open.
TEST(SessionWalk, ANewWalkInTheSameSessionListsMailThatCameMeanwhile) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* carol = Servers().User("carol");
    ASSERT_TRUE(alice && carol);
    const MapiManager provider = NetworkProvider(Store::ImapStartTls);
    ESession kept;
    ASSERT_TRUE(LogOn(kept, provider, *carol)) << Text(kept.LastError());
    Chaine id;
    while (kept.FindNextMessageID(id, false)) {
    }

    ESession sender;
    ASSERT_TRUE(LogOn(sender, provider, *alice)) << Text(sender.LastError());
    const std::string subject = UniqueSubject("meanwhile");
    EMessage mail;
    mail.Subject() = subject.c_str();
    EListRecipients to;
    to.To().Append(ERecipient("", carol->address.c_str()));
    ASSERT_TRUE(sender.SendMail(mail, to, false)) << Text(sender.LastError());
    ESession watcher;  // new sessions, until it is delivered
    ASSERT_TRUE(LogOn(watcher, provider, *carol)) << Text(watcher.LastError());
    const Chaine arrived = WaitForSubject(watcher, subject);
    ASSERT_FALSE(arrived.IsEmpty());

    EXPECT_TRUE(Listed(kept, arrived)) << "the kept session's new walk lists it";
    EXPECT_TRUE(watcher.DeleteMessage(arrived)) << Text(watcher.LastError());
}

// Once its walk has ended, a session that stays logged on reads headers from
// the mailbox, not from the walk's listing: a mail it deleted itself, or that
// another client expunged, is gone for it too, and is not read as an empty
// mail. Both sessions know the mails under one identifier scope, which names
// the UIDVALIDITY.
TEST(SessionWalk, MailThatLeftTheMailboxAfterTheWalkIsGone) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* carol = Servers().User("carol");
    ASSERT_TRUE(alice && carol);
    const MapiManager provider = NetworkProvider(Store::ImapStartTls);
    ESession sender;
    ASSERT_TRUE(LogOn(sender, provider, *alice)) << Text(sender.LastError());
    const std::vector<std::string> subjects = {UniqueSubject("left"), UniqueSubject("left")};
    for (const std::string& subject : subjects) {
        EMessage mail;
        mail.Subject() = subject.c_str();
        EListRecipients to;
        to.To().Append(ERecipient("", carol->address.c_str()));
        ASSERT_TRUE(sender.SendMail(mail, to, false)) << Text(sender.LastError());
    }
    ESession other;
    ASSERT_TRUE(LogOn(other, provider, *carol)) << Text(other.LastError());
    std::vector<Chaine> ids;
    for (const std::string& subject : subjects) {
        ids.push_back(WaitForSubject(other, subject));
        ASSERT_FALSE(ids.back().IsEmpty()) << subject;
    }

    ESession kept;
    ASSERT_TRUE(LogOn(kept, provider, *carol)) << Text(kept.LastError());
    Chaine id;
    while (kept.FindNextMessageID(id, false)) {
    }
    const std::string scope = Text(kept->IdentifierScope());
    EXPECT_EQ(scope, Text(other->IdentifierScope()));
    const std::string uidValidity = Text(ids[0]).substr(0, Text(ids[0]).find('.'));
    EXPECT_EQ(scope.substr(scope.rfind(' ') + 1), uidValidity) << scope;
    EMessage header;
    ASSERT_TRUE(kept.GetMessageHeader(ids[0], header)) << Text(kept.LastError());
    EXPECT_EQ(Text(header.Subject()), subjects[0]);

    ASSERT_TRUE(other.DeleteMessage(ids[0])) << Text(other.LastError());
    EMessage mail;
    EListRecipients list;
    EXPECT_FALSE(kept.GetMessage(ids[0], mail, list, true, true))
        << "expunged by another client: no mail, not an empty one";
    EXPECT_FALSE(kept.GetMessageHeader(ids[0], header)) << "expunged by another client";
    ASSERT_TRUE(kept.DeleteMessage(ids[1])) << Text(kept.LastError());
    EXPECT_FALSE(kept.GetMessageHeader(ids[1], header)) << "deleted by this session";
    EXPECT_FALSE(Listed(kept, ids[1]));
    kept.Logoff();
    EXPECT_TRUE(kept->IdentifierScope().IsEmpty());
}

// The walk keeps the fields of each listed header, not the header; fields
// too long to keep are read again from the mail when they are asked for.
TEST(SessionWalk, FieldsTooLongToKeepAreReadAgainFromTheMail) {
    TempDir root;
    MapiManager provider;
    ASSERT_TRUE(provider.SetStore(("maildir://" + root.Path()).c_str()));
    ASSERT_TRUE(provider.SetTransport("local"));
    ESession session;
    ASSERT_TRUE(LogOnLocal(session, provider, "gina@site.example")) << Text(session.LastError());
    const std::string inbox = root.Path() + "/gina@site.example/new/";
    const std::string padding(8192, 'p');  // header lines the walk does not keep
    const std::string longSubject(EMapi::ListedHeader::kMaxFieldBytes + 1, 's');
    const auto mail = [&](const std::string& subject) {
        return "From: ann@example.org\r\nX-Padding: " + padding + "\r\nSubject: " + subject +
               "\r\n\r\nbody\r\n";
    };
    std::ofstream(inbox + "1700000000.M1P1Q1.short", std::ios::binary) << mail("short");
    std::ofstream(inbox + "1700000001.M1P1Q1.long", std::ios::binary) << mail(longSubject);
    // Both listed, and the walk not at its end yet.
    std::vector<Chaine> ids(2);
    ASSERT_TRUE(session.FindNextMessageID(ids[0], false)) << Text(session.LastError());
    ids[1] = ids[0];
    ASSERT_TRUE(session.FindNextMessageID(ids[1], false)) << Text(session.LastError());

    // Both rewritten after the listing: while the walk runs, the kept fields
    // stay as listed, the ones too long to keep come from the mail as it is
    // now.
    std::ofstream(inbox + "1700000000.M1P1Q1.short", std::ios::binary) << mail("changed");
    std::ofstream(inbox + "1700000001.M1P1Q1.long", std::ios::binary) << mail(longSubject + "!");
    EMessage header;
    ASSERT_TRUE(session.GetMessageHeader(ids[0], header)) << Text(session.LastError());
    EXPECT_EQ(Text(header.Subject()), "short");
    EXPECT_EQ(Text(header.Originator().Address()), "ann@example.org");
    EXPECT_EQ(Text(header.Identifier()), Text(ids[0]));
    ASSERT_TRUE(session.GetMessageHeader(ids[1], header)) << Text(session.LastError());
    EXPECT_EQ(Text(header.Subject()), longSubject + "!");
    EXPECT_EQ(Text(header.Identifier()), Text(ids[1]));
}

// The files of a mail are those of the mail as it was read: a mail file
// replaced between the read and the files (another program rewriting the
// Maildir) does not hand out the other mail's attachments under the names
// and part indexes the first one gave.
TEST(SessionFiles, TheFilesAreThoseOfTheMailAsItWasRead) {
    TempDir root;
    MapiManager provider;
    ASSERT_TRUE(provider.SetStore(("maildir://" + root.Path()).c_str()));
    ASSERT_TRUE(provider.SetTransport("local"));
    ESession session;
    ASSERT_TRUE(LogOnLocal(session, provider, "hugo@site.example")) << Text(session.LastError());
    const std::string inbox = root.Path() + "/hugo@site.example/new/";
    const auto mail = [](const std::string& content) {
        return "From: ann@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
               "--b\r\nContent-Type: text/plain; name=a.txt\r\n"
               "Content-Disposition: attachment; filename=a.txt\r\n\r\n" +
               content + "\r\n--b--\r\n";
    };
    const std::string name = inbox + "1700000000.M1P1Q1.files";
    std::ofstream(name, std::ios::binary) << mail("first");
    Chaine id;
    ASSERT_TRUE(session.FindNextMessageID(id, false)) << Text(session.LastError());
    EMessage read;
    EListRecipients list;
    ASSERT_TRUE(session.GetMessage(id, read, list, true, true)) << Text(session.LastError());
    ASSERT_EQ(read.Attachments().Size(), 1u);

    std::ofstream(name + ".new", std::ios::binary) << mail("second");
    ASSERT_EQ(std::rename((name + ".new").c_str(), name.c_str()), 0);
    ASSERT_TRUE(session.GetMessageFiles(read, true)) << Text(session.LastError());
    EXPECT_EQ(ReadFile(Text(read.Attachments()[0].PathName())), "first");
}

// The read-ahead filter of the test below: mails whose subject starts with
// g_aheadTag.
std::string g_aheadTag;
bool Tagged(const EMessage& header) {
    return Text(header.Subject()).rfind(g_aheadTag, 0) == 0;
}

// With a read-ahead filter, the first transfer brings the wanted mails
// listed after it in one request, the large one whole; the unwanted one and
// those read before are left alone.
TEST(SessionReadAhead, WantedMailsListedAfterComeInOneRequest) {
    const MailUser* alice = Servers().User("alice");
    const MailUser* carol = Servers().User("carol");
    ASSERT_TRUE(alice && carol);
    const MapiManager provider = NetworkProvider(Store::ImapStartTls);
    g_aheadTag = UniqueSubject("ahead");

    ESession sender;
    ASSERT_TRUE(LogOn(sender, provider, *alice)) << Text(sender.LastError());
    EListRecipients to;
    to.To().Append(ERecipient("Carol", carol->address.c_str()));
    Outgoing large("ahead");  // 5 MiB: more than the first part
    const std::vector<std::string> subjects = {g_aheadTag + " one", "Not " + g_aheadTag,
                                               g_aheadTag + " two", g_aheadTag + " three"};
    large.mail.Subject() = subjects[2].c_str();
    for (const std::string& subject : subjects) {
        EMessage mail;
        if (subject == subjects[2]) {
            mail = large.mail;
        } else {
            mail.Subject() = subject.c_str();
            mail.Body() = ("Body of " + subject + "\r\n").c_str();
        }
        ASSERT_TRUE(sender.SendMail(mail, to, false)) << Text(sender.LastError());
    }

    ESession session;
    ASSERT_TRUE(LogOn(session, provider, *carol)) << Text(session.LastError());
    std::vector<Chaine> ids;
    for (const std::string& subject : subjects) {
        ids.push_back(WaitForSubject(session, subject));
        ASSERT_FALSE(ids.back().IsEmpty()) << subject;
    }
    // Postfix may deliver them in any order: the wanted ones are read in
    // the walk's, from the first listed.
    std::vector<std::size_t> order = {0, 2, 3};
    std::map<std::string, std::size_t> position;
    std::size_t listed = 0;
    for (Chaine walk; session.FindNextMessageID(walk, false);) position[Text(walk)] = listed++;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return position[Text(ids[a])] < position[Text(ids[b])];
    });
    session->SetReadAhead(&Tagged);
    ASSERT_TRUE(Listed(session, ids[order[0]]));

    StoreCalls store;
    std::vector<EMessage> read(subjects.size());
    EListRecipients list;
    for (std::size_t i : order) {
        ASSERT_TRUE(session.GetMessage(ids[i], read[i], list, true, true))
            << Text(session.LastError());
        EXPECT_EQ(Text(read[i].Subject()), subjects[i]);
    }
    EXPECT_EQ(store.calls, std::vector<std::string>{"FetchMessages(3)=1"});
    EXPECT_EQ(Text(read[3].Body()), "Body of " + subjects[3] + "\r\n");
    ASSERT_TRUE(session.GetMessageFiles(read[2], true)) << Text(session.LastError());
    ASSERT_EQ(read[2].Attachments().Size(), 2u);
    EXPECT_EQ(ReadFile(Text(read[2].Attachments()[0].PathName())), large.binary);
    EXPECT_EQ(ReadFile(Text(read[2].Attachments()[1].PathName())), large.text);
    // The small mails came whole and stay in memory: only the large one has
    // a copy on disk, beside its attachments.
    const std::string directory =
        std::filesystem::path(Text(read[2].Attachments()[0].PathName())).parent_path();
    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().rfind(".mail-", 0) == 0) ++copies;
    }
    EXPECT_EQ(copies, 1u);
    store.calls.clear();

    // The untagged one comes alone; in a new session, the files of a mail
    // read before come alone too: the others were read already.
    EMessage plain;
    ASSERT_TRUE(session.GetMessage(ids[1], plain, list, true, true));
    EXPECT_EQ(store.calls, std::vector<std::string>{"FetchMessage(\"" + Text(ids[1]) + "\")=1"});
    store.calls.clear();
    ASSERT_TRUE(session.Logon(false, true, true));
    ASSERT_TRUE(Listed(session, ids[0]));
    EMessage again;
    ASSERT_TRUE(session.GetMessage(ids[0], again, list, true, true));
    ASSERT_TRUE(session.GetMessageFiles(again, true));
    EXPECT_EQ(store.calls, std::vector<std::string>{"FetchMessage(\"" + Text(ids[0]) + "\")=1"});

    for (const Chaine& id : ids) EXPECT_TRUE(session.DeleteMessage(id));
}

// The calls as an observer sees them: every one, in order, with its
// arguments and result, the password never; nothing once it is removed.
class Recorder : public EMapi::SessionCallObserver {
public:
    void OnCall(const EMapi::EMapiSession&, const char* call) override { calls.push_back(call); }
    std::vector<std::string> calls;
};

TEST(SessionObserver, SeesEveryCallInOrderWithoutThePassword) {
    TempDir root;
    MapiManager provider;
    ASSERT_TRUE(provider.SetStore(("maildir://" + root.Path()).c_str()));
    ASSERT_TRUE(provider.SetTransport("local"));
    Recorder recorder;
    EXPECT_EQ(EMapi::SessionCallObserver::Install(&recorder), nullptr);
    {
        ESession session;
        session->SetProvider(provider);
        session.SetLoginInfo("gina@site.example", "Secret-Never-Shown");
        session.SetDefaultParent(nullptr);
        ASSERT_TRUE(session.Logon(true, false, true));
        EMessage mail;
        mail.Subject() = "hello";
        EListRecipients list;
        list.To().Append(ERecipient("", "gina@site.example"));
        ASSERT_TRUE(session.SendMail(mail, list, false));
        Chaine id;
        ASSERT_TRUE(session.FindNextMessageID(id, false));
        EMessage header;
        ASSERT_TRUE(session.GetMessageHeader(id, header));
        ASSERT_TRUE(session.GetMessage(id, header, list, true, true));
        ASSERT_TRUE(session.GetMessageFiles(header, true));
        ASSERT_TRUE(session.DeleteMessage(id));
        EXPECT_FALSE(session.FindNextMessageID(id, false));
        session.Logoff();
        const std::string q = "\"" + Text(id) + "\"";
        EXPECT_EQ(recorder.calls,
                  (std::vector<std::string>{
                      "SetLoginInfo(\"gina@site.example\")=1", "SetDefaultParent(null)=1",
                      "Logon(1,0,1)=1", "SendMail(1,0)=1", "FindNextMessageID(\"\",0)=1 -> " + q,
                      "GetMessageHeader(" + q + ")=1", "GetMessage(" + q + ",1,1)=1",
                      "GetMessageFiles(" + q + ",1)=1", "DeleteMessage(" + q + ")=1",
                      "FindNextMessageID(" + q + ",0)=0", "Logoff()=1"}));
    }
    EXPECT_EQ(EMapi::SessionCallObserver::Install(nullptr), &recorder);
    const std::size_t seen = recorder.calls.size();
    ESession after;
    after->SetProvider(provider);
    after.Logon(false, false, true);
    EXPECT_EQ(recorder.calls.size(), seen);
}

}  // namespace
