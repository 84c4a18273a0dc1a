#include "platform/tesmo/providers/MailUrl.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using Scheme = MailUrl::Scheme;

std::string Str(const Chaine& s) {
    return std::string(s.Text(), s.Length());
}

TEST(MailUrlTest, AcceptsOnlyTheMailSchemesWithTheirRules) {
    const struct {
        const char* url;
        bool valid;
        Scheme scheme = Scheme::None;
        const char* user = "";
        const char* host = "";
        unsigned port = 0;       // written in the URL
        unsigned effective = 0;  // with the scheme's default
        const char* path = "";
    } cases[] = {
        {"maildir:///home/u/Mail/", true, Scheme::Maildir, "", "", 0, 0, "/home/u/Mail/"},
        {"MAILDIR:///srv/mail box/\xE9t\xE9", true, Scheme::Maildir, "", "", 0, 0, "/srv/mail box/\xE9t\xE9"},
        {"maildir://relative/dir", false},  // not an absolute path
        {"maildir://", false},
        {"maildir:///a\tb", false},  // control character
        {"imap://mail.example.com", true, Scheme::Imap, "", "mail.example.com", 0, 143, ""},
        {"imaps://mail.example.com:10993/", true, Scheme::Imaps, "", "mail.example.com", 10993, 10993, "/"},
        {"pop3://user@pop.example.com", true, Scheme::Pop3, "user", "pop.example.com", 0, 110, ""},
        {"pop3s://j%40d@10.0.0.1:995", true, Scheme::Pop3s, "j%40d", "10.0.0.1", 995, 995, ""},
        {"smtp://[::1]:2525", true, Scheme::Smtp, "", "[::1]", 2525, 2525, ""},
        {"smtp://relay", true, Scheme::Smtp, "", "relay", 0, 587, ""},
        {"smtps://relay", true, Scheme::Smtps, "", "relay", 0, 465, ""},
        {"imap://host/INBOX/Sub%20folder", true, Scheme::Imap, "", "host", 0, 143, "/INBOX/Sub%20folder"},
        {"imap://host:1", true, Scheme::Imap, "", "host", 1, 1, ""},
        {"imap://host:65535", true, Scheme::Imap, "", "host", 65535, 65535, ""},
        // Refused: unknown schemes, missing host, bad ports, passwords.
        {"http://host", false},
        {"file:///etc/passwd", false},
        {"imap:/host", false},
        {"imap://", false},
        {"imap://:143", false},
        {"imap://user@", false},
        {"imap://host:0", false},
        {"imap://host:65536", false},
        {"imap://host:", false},
        {"imap://host:14x", false},
        {"imap://host:0000143", false},
        {"imap://user:pass@host", false},
        {"smtp://user:@host", false},
        {"pop3://:secret@host", false},
        {"imap://@host", false},
        {"imap://a@b@host", false},
        {"imap://ho st", false},
        {"imap://host/a b", false},
        {"imap://host/?x=1", false},
        {"imap://host#frag", false},
        {"imap://h\xE9st", false},
        {"imap://[zz::1]", false},
        {"imap://[::1", false},
        {"imap://host/%zz", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        MailUrl url;
        ASSERT_EQ(MailUrl::Parse(c.url, url), c.valid);
        if (!c.valid) {
            EXPECT_EQ(url.GetScheme(), Scheme::None);  // untouched
            continue;
        }
        EXPECT_EQ(url.GetScheme(), c.scheme);
        EXPECT_EQ(Str(url.Text()), c.url);
        EXPECT_EQ(Str(url.User()), c.user);
        EXPECT_EQ(Str(url.Host()), c.host);
        EXPECT_EQ(url.Port(), c.port);
        EXPECT_EQ(url.EffectivePort(), c.effective);
        EXPECT_EQ(Str(url.Path()), c.path);
    }
}

TEST(MailUrlTest, StoresAndTransportsAreNotInterchangeable) {
    const struct {
        const char* url;
        bool store;
        bool transport;
    } cases[] = {
        {"maildir:///m", true, false}, {"imap://h", true, false},  {"imaps://h", true, false},
        {"pop3://h", true, false},     {"pop3s://h", true, false}, {"smtp://h", false, true},
        {"smtps://h", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        MapiManager m;
        EXPECT_EQ(m.SetStore(c.url), c.store);
        ASSERT_TRUE(m.SetStore("imap://h"));
        EXPECT_EQ(m.SetTransport(c.url), c.transport);
    }
}

TEST(MailUrlTest, TransportForms) {
    const struct {
        const char* store;
        const char* transport;
        bool valid;
        MapiManager::TransportKind kind = MapiManager::TransportKind::None;
        const char* sendmail = "";
    } cases[] = {
        {"imap://h", "smtp://h:25", true, MapiManager::TransportKind::Smtp, ""},
        {"imap://h", "SMTPS://h", true, MapiManager::TransportKind::Smtps, ""},
        {"imap://h", "sendmail", true, MapiManager::TransportKind::Sendmail, "/usr/sbin/sendmail"},
        {"imap://h", "Sendmail:/opt/bin/sendmail", true, MapiManager::TransportKind::Sendmail, "/opt/bin/sendmail"},
        {"imap://h", "sendmail:bin/sendmail", false},  // only an absolute program path
        {"imap://h", "sendmail:", false},
        {"imap://h", "sendmail:/usr/sbin/sendmail\n-oi", false},
        {"maildir:///m", "local", true, MapiManager::TransportKind::Local, ""},
        {"imap://h", "local", false},  // local delivery needs a maildir store
        {"imap://h", "smtp://user:pw@h", false},
        {"imap://h", "lmtp://h", false},
        {"imap://h", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        MapiManager m;
        ASSERT_TRUE(m.SetStore(c.store));
        ASSERT_EQ(m.SetTransport(c.transport), c.valid);
        if (!c.valid) {
            EXPECT_EQ(m.GetTransportKind(), MapiManager::TransportKind::None);
            EXPECT_FALSE(m.IsComplete());
            continue;
        }
        EXPECT_TRUE(m.IsComplete());
        EXPECT_EQ(m.GetTransportKind(), c.kind);
        EXPECT_EQ(Str(m.Transport()), c.transport);
        EXPECT_EQ(Str(m.SendmailProgram()), c.sendmail);
    }

    // A store that is no longer maildir drops a local transport.
    MapiManager m;
    ASSERT_TRUE(m.SetStore("maildir:///m"));
    ASSERT_TRUE(m.SetTransport("local"));
    ASSERT_TRUE(m.SetStore("imap://h"));
    EXPECT_EQ(m.GetTransportKind(), MapiManager::TransportKind::None);
}

TEST(MailUrlTest, MailboxDirectoriesStayInsideTheRoot) {
    MapiManager m;
    ASSERT_TRUE(m.SetStore("maildir:///var/lib/pylo/mail"));
    const struct {
        const char* address;
        const char* directory;  // empty: refused
    } cases[] = {
        {"bob@example.com", "/var/lib/pylo/mail/bob@example.com/"},
        {"Bob.Smith@Example.COM", "/var/lib/pylo/mail/bob.smith@example.com/"},
        {"\xC9t\xE9@h", "/var/lib/pylo/mail/\xC9t\xE9@h/"},  // only ASCII is folded
        {"../../etc@h", ""},
        {"a/b@h", ""},
        {"a@h/..", ""},
        {".hidden@h", ""},
        {"..@h", ""},
        {"no-at-sign", ""},
        {"@h", ""},
        {"a@", ""},
        {"a b@h", ""},
        {"a@b@h", ""},
        {"a\n@h", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(Str(m.MailboxDirectory(c.address)), c.directory);
    }
    MapiManager network;
    ASSERT_TRUE(network.SetStore("imap://h"));
    EXPECT_TRUE(network.MailboxDirectory("bob@example.com").IsEmpty());
}

}  // namespace
}  // namespace EMapi
