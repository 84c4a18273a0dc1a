#include <gtest/gtest.h>

#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {
namespace {

using pylo::Chaine;

std::string Str(const Chaine& s) {
    return std::string(s.Text(), s.Length());
}

// Every field a locator carries, compared one by one.
void ExpectSameProvider(const MapiManager& a, const MapiManager& b) {
    EXPECT_EQ(Str(a.StoreUrl()), Str(b.StoreUrl()));
    EXPECT_EQ(Str(a.Transport()), Str(b.Transport()));
    EXPECT_EQ(a.GetTransportKind(), b.GetTransportKind());
    EXPECT_EQ(Str(a.SendmailProgram()), Str(b.SendmailProgram()));
    EXPECT_EQ(a.StartTlsMode(), b.StartTlsMode());
    EXPECT_EQ(a.NeedLogin(), b.NeedLogin());
    EXPECT_EQ(Str(a.DefaultLogin()), Str(b.DefaultLogin()));
    EXPECT_EQ(Str(a.Address()), Str(b.Address()));
    EXPECT_EQ(Str(a.DisplayName()), Str(b.DisplayName()));
    EXPECT_EQ(Str(a.CaFile()), Str(b.CaFile()));
    EXPECT_EQ(a.Timeout(), b.Timeout());
    EXPECT_EQ(a.MaxMessageSize(), b.MaxMessageSize());
    EXPECT_EQ(a.SplitLargeMail(), b.SplitLargeMail());
}

// All bytes from 0x80 to 0xFF.
std::string HighBytes() {
    std::string s;
    for (int b = 0x80; b <= 0xFF; ++b) s += static_cast<char>(b);
    return s;
}

Chaine C(const std::string& s) {
    return Chaine(s.data(), static_cast<std::uint32_t>(s.size()));
}

TEST(ProviderLocatorTest, EveryFieldRoundTripsWithOddBytes) {
    const std::string odd = std::string(";&=?%#+ /:@ ~._-\"'\\") + HighBytes();
    const struct {
        const char* what;
        std::string store;
        std::string transport;
        MapiManager::StartTls startTls;
        bool needLogin;
        std::string login;
        std::string address;
        std::string displayName;
        std::string caFile;
        std::uint32_t timeout;
    } cases[] = {
        {"plain network provider", "imap://mail.example.com:143/INBOX",
         "smtp://mail.example.com:587", MapiManager::StartTls::Optional, true, "jdupont",
         "jean@example.com", "Jean Dupont", "", 30},
        {"odd texts", "imaps://h", "smtps://h", MapiManager::StartTls::Required, false, odd,
         "x" + odd.substr(0, 2) + "@h" + HighBytes(), odd, "/ca " + odd, 3600},
        {"maildir path with odd bytes", "maildir:///srv/m a;i&l=d?i%r#/" + HighBytes(), "local",
         MapiManager::StartTls::Required, false, "", "", "", "", 1},
        {"sendmail program with odd bytes", "pop3s://u%3B@h:995", "sendmail:/opt/" + odd,
         MapiManager::StartTls::Optional, true, "", "", "", "", 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MapiManager m;
        ASSERT_TRUE(m.SetName("Some name"));
        m.SetDefault(true);
        ASSERT_TRUE(m.SetStore(C(c.store)));
        ASSERT_TRUE(m.SetTransport(C(c.transport)));
        m.SetStartTlsMode(c.startTls);
        m.SetNeedLogin(c.needLogin);
        ASSERT_TRUE(m.SetDefaultLogin(C(c.login)));
        ASSERT_TRUE(m.SetAddress(C(c.address)));
        ASSERT_TRUE(m.SetDisplayName(C(c.displayName)));
        ASSERT_TRUE(m.SetCaFile(C(c.caFile)));
        ASSERT_TRUE(m.SetTimeout(c.timeout));

        const Chaine locator = m.Locator();
        const std::string text = Str(locator);
        ASSERT_EQ(text.rfind("pylo-provider:1?store=", 0), 0u) << text;
        // Only the separators and unreserved characters appear raw.
        const std::string query = text.substr(text.find('?') + 1);
        EXPECT_EQ(query.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%&="),
                  std::string::npos)
            << text;

        MapiManager back;
        ASSERT_TRUE(MapiManager::FromLocator(locator, back)) << text;
        ExpectSameProvider(back, m);
        EXPECT_TRUE(back.Name().IsEmpty());  // the name is not part of it
        EXPECT_FALSE(back.IsDefault());
        EXPECT_EQ(Str(back.Locator()), text);
    }
}

TEST(ProviderLocatorTest, TheFormIsStable) {
    MapiManager m;
    ASSERT_TRUE(m.SetStore("imaps://u@h:993"));
    ASSERT_TRUE(m.SetTransport("smtp://h"));
    m.SetNeedLogin(true);
    ASSERT_TRUE(m.SetDisplayName("A & B"));
    EXPECT_EQ(
        Str(m.Locator()),
        "pylo-provider:1?store=imaps%3A%2F%2Fu%40h%3A993&transport=smtp%3A%2F%2Fh&starttls=required"
        "&need-login=yes&login=&address=&display-name=A%20%26%20B&ca-file=&timeout=30");
    EXPECT_TRUE(MapiManager().Locator().IsEmpty());  // an incomplete provider has none

    ASSERT_TRUE(m.SetTokenEndpoint("https://l/t"));
    EXPECT_EQ(Str(m.Locator()).find("token-endpoint"), std::string::npos)
        << "a password provider's locator stays as it was";
    m.SetAuthMode(MapiManager::Auth::OAuth2);
    m.SetOAuthGrant(MapiManager::Grant::ClientCredentials);
    ASSERT_TRUE(m.SetClientId("c-1"));
    ASSERT_TRUE(m.SetScope("mail offline_access"));
    const std::string oauth = Str(m.Locator());
    EXPECT_NE(oauth.find("&auth=oauth2&grant=client-credentials&device-endpoint="
                         "&token-endpoint=https%3A%2F%2Fl%2Ft&client-id=c-1"
                         "&scope=mail%20offline_access"),
              std::string::npos)
        << oauth;
    MapiManager back;
    ASSERT_TRUE(MapiManager::FromLocator(m.Locator(), back)) << oauth;
    EXPECT_EQ(back.OAuthGrant(), MapiManager::Grant::ClientCredentials);
    EXPECT_EQ(Str(back.ClientId()), "c-1");
    EXPECT_FALSE(MapiManager::FromLocator(
        Chaine((oauth.substr(0, oauth.find("&client-id")) + "&scope=x").c_str()), back))
        << "an OAuth 2.0 locator without its client id cannot sign in";
}

// The size limit and the splitting travel in the locator, so a host that
// keeps only the locator keeps them; a provider without them keeps the
// locator it always had (above).
TEST(ProviderLocatorTest, SizeLimitAndSplittingRoundTrip) {
    const struct {
        std::uint64_t limit;
        bool split;
        const char* tail;
    } cases[] = {
        {10240000, false, "&timeout=30&max-message-size=10240000"},
        {0, true, "&timeout=30&split=yes"},
        {MapiManager::kMaxMessageSizeLimit, true,
         "&timeout=30&max-message-size=1099511627776&split=yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        MapiManager m;
        ASSERT_TRUE(m.SetStore("imaps://h"));
        ASSERT_TRUE(m.SetTransport("smtps://h"));
        ASSERT_TRUE(m.SetMaxMessageSize(c.limit));
        m.SetSplitLargeMail(c.split);
        const std::string text = Str(m.Locator());
        EXPECT_EQ(text.substr(text.size() - std::string(c.tail).size()), c.tail);
        MapiManager back;
        ASSERT_TRUE(MapiManager::FromLocator(m.Locator(), back)) << text;
        ExpectSameProvider(back, m);
    }
    MapiManager m;
    EXPECT_FALSE(m.SetMaxMessageSize(MapiManager::kMaxMessageSizeLimit + 1));
    EXPECT_EQ(m.MaxMessageSize(), 0u);
}

TEST(ProviderLocatorTest, MissingKeysTakeTheFileDefaults) {
    const struct {
        const char* locator;
        MapiManager::TransportKind transport;
        bool needLogin;
    } cases[] = {
        {"pylo-provider:1?store=maildir%3A%2F%2F%2Fm", MapiManager::TransportKind::Local, false},
        {"pylo-provider:1?transport=sendmail&store=imap%3A%2F%2Fh",
         MapiManager::TransportKind::Sendmail, true},
        {"pylo-provider:1?store=pop3%3a%2f%2fh&transport=smtps%3A%2F%2Fh&need-login=no",
         MapiManager::TransportKind::Smtps, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator);
        MapiManager m;
        ASSERT_TRUE(MapiManager::FromLocator(c.locator, m));
        EXPECT_EQ(m.GetTransportKind(), c.transport);
        EXPECT_EQ(m.NeedLogin(), c.needLogin);
        EXPECT_EQ(m.StartTlsMode(), MapiManager::StartTls::Required);
        EXPECT_EQ(m.Timeout(), 30u);
        EXPECT_EQ(m.MaxMessageSize(), 0u);
        EXPECT_FALSE(m.SplitLargeMail());
    }
}

TEST(ProviderLocatorTest, MalformedLocatorsAreRefused) {
    const char* const cases[] = {
        "",
        "pylo-provider:",
        "pylo-provider:1",
        "pylo-provider:1?",
        "pylo-provider:2?store=imap%3A%2F%2Fh&transport=sendmail",
        "pylo-provider:01?store=imap%3A%2F%2Fh&transport=sendmail",
        "Pylo-Provider:1?store=imap%3A%2F%2Fh&transport=sendmail",
        "other:1?store=imap%3A%2F%2Fh&transport=sendmail",
        " pylo-provider:1?store=maildir%3A%2F%2F%2Fm",
        // escapes
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm%",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm%4",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm%G1",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm%00x",
        "pylo-provider:1?store=maildir:///m",  // raw reserved characters
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&login=a b",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&login=a+b",
        // structure
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&&timeout=3",
        "pylo-provider:1?store",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&timeout",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&password=x",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&default=yes",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&STORE=maildir%3A%2F%2F%2Fn",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&store=maildir%3A%2F%2F%2Fm",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm#frag",
        // missing or invalid store, unknown schemes
        "pylo-provider:1?transport=sendmail",
        "pylo-provider:1?store=&transport=sendmail",
        "pylo-provider:1?store=http%3A%2F%2Fh&transport=sendmail",
        "pylo-provider:1?store=smtp%3A%2F%2Fh&transport=sendmail",
        "pylo-provider:1?store=imap%3A%2F%2Fu%3Ap%40h&transport=sendmail",
        "pylo-provider:1?store=maildir%3A%2F%2Frelative",
        // invalid values of the other keys
        "pylo-provider:1?store=imap%3A%2F%2Fh",  // a network store needs a transport
        "pylo-provider:1?store=imap%3A%2F%2Fh&transport=local",
        "pylo-provider:1?store=imap%3A%2F%2Fh&transport=ftp%3A%2F%2Fh",
        "pylo-provider:1?store=imap%3A%2F%2Fh&transport=smtp%3A%2F%2Fu%3Ap%40h",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&starttls=maybe",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&need-login=1",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&timeout=0",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&timeout=3601",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&timeout=-5",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&timeout=99999999999",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&ca-file=relative.pem",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&address=no-at-sign",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&display-name=a%0Ab",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&login=a%0Db",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&max-message-size=10M",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&max-message-size=1099511627777",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&max-message-size=",
        "pylo-provider:1?store=maildir%3A%2F%2F%2Fm&split=1",
    };
    MapiManager reference;
    ASSERT_TRUE(reference.SetName("Kept"));
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        MapiManager out = reference;
        EXPECT_FALSE(MapiManager::FromLocator(c, out));
        EXPECT_EQ(Str(out.Name()), "Kept");  // untouched
        EXPECT_TRUE(out.StoreUrl().IsEmpty());
    }
}

}  // namespace
}  // namespace EMapi
