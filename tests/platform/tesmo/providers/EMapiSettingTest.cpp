#include "platform/tesmo/providers/EMapiSetting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "tests/platform/tesmo/registry/SettingsTesting.h"
#include "tests/support/ScopedEnvironment.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using pylo::testing_support::ReadText;
using pylo::testing_support::Str;
using pylo::testing_support::WriteText;

using pylo::testing_support::EnvironmentValue;
// A fresh folder per test: the system file "system.conf" in it, the settings
// directory "settings" (user file settings/providers.conf) and the data
// directory "data". No file exists at first.
class EMapiSettingTest : public pylo::testing_support::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        ASSERT_TRUE(EMapiSetting::SetSystemProvidersFile((base_ + "/system.conf").c_str()));
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
        setenv("PYLO_LOCAL_ADDRESS", "me@example.org", 1);
    }
    void TearDown() override {
        EMapiSetting::SetSystemProvidersFile(Chaine());
        unsetenv("XDG_DATA_HOME");
        unsetenv("PYLO_LOCAL_ADDRESS");
        SettingsTest::TearDown();
    }

    std::string SystemFile() const { return base_ + "/system.conf"; }
    std::string UserFile() const { return dir_ + "/providers.conf"; }

    // The names of the list, joined with "|".
    static std::string Names(const EMapiSetting& settings) {
        std::string names;
        for (const MapiManager& m : settings.Managers())
            names += (names.empty() ? "" : "|") + Str(m.Name());
        return names;
    }
};

TEST_F(EMapiSettingTest, TheFilesAreFoundWhereTheSettingsAre) {
    EXPECT_EQ(Str(EMapiSetting::UserProvidersFile()), UserFile());
    EXPECT_EQ(Str(EMapiSetting::SystemProvidersFile()), SystemFile());
    EXPECT_FALSE(EMapiSetting::SetSystemProvidersFile("relative/providers.conf"));
    EXPECT_EQ(Str(EMapiSetting::SystemProvidersFile()), SystemFile());
    ASSERT_TRUE(EMapiSetting::SetSystemProvidersFile(Chaine()));
    EXPECT_EQ(Str(EMapiSetting::SystemProvidersFile()), "/etc/xdg/pylo/providers.conf");
}

TEST_F(EMapiSettingTest, ReadsTheExampleFile) {
    WriteText(UserFile(), ReadText(PYLO_PROVIDER_FIXTURES "/example.conf"));
    EMapiSetting settings;
    ASSERT_TRUE(settings.ReadSettings());
    EXPECT_FALSE(settings.IsBuiltIn());
    ASSERT_EQ(Names(settings), "Office mail|Bo\xEEte \xE9t\xE9|Archive|Sent by sendmail");

    using Kind = MapiManager::TransportKind;
    using Tls = MapiManager::StartTls;
    const struct {
        const char* store;
        const char* transport;
        Kind kind;
        const char* sendmail;
        Tls startTls;
        bool isDefault;
        bool needLogin;
        const char* login;
        const char* address;
        const char* displayName;
        const char* caFile;
        unsigned timeout;
    } expected[] = {
        {"imaps://mail.example.com", "smtp://mail.example.com:587", Kind::Smtp, "", Tls::Required,
         true, true, "jdupont", "jean.dupont@example.com", "Jean Dupont",
         "/etc/ssl/certs/office-ca.pem", 45},
        {"pop3://pop.example.org:1110", "smtps://smtp.example.org", Kind::Smtps, "", Tls::Optional,
         false, true, "", "", "\xC9quipe \x80 \xE9t\xE9", "", 30},
        {"maildir:///srv/mail/archive/", "local", Kind::Local, "", Tls::Required, false, true, "",
         "", "", "", 30},
        {"imap://alice@imap.example.net/INBOX", "sendmail:/usr/lib/sendmail", Kind::Sendmail,
         "/usr/lib/sendmail", Tls::Required, false, true, "", "", "", "", 30},
    };
    for (std::uint32_t i = 0; i < settings.Managers().Size(); ++i) {
        const MapiManager& m = settings.Managers()[i];
        const auto& e = expected[i];
        SCOPED_TRACE(Str(m.Name()));
        EXPECT_EQ(Str(m.StoreUrl()), e.store);
        EXPECT_EQ(Str(m.Transport()), e.transport);
        EXPECT_EQ(m.GetTransportKind(), e.kind);
        EXPECT_EQ(Str(m.SendmailProgram()), e.sendmail);
        EXPECT_EQ(m.StartTlsMode(), e.startTls);
        EXPECT_EQ(m.IsDefault(), e.isDefault);
        EXPECT_EQ(m.NeedLogin(), e.needLogin);
        EXPECT_EQ(Str(m.DefaultLogin()), e.login);
        EXPECT_EQ(Str(m.Address()), e.address);
        EXPECT_EQ(Str(m.DisplayName()), e.displayName);
        EXPECT_EQ(Str(m.CaFile()), e.caFile);
        EXPECT_EQ(m.Timeout(), e.timeout);
    }
    EXPECT_EQ(Str(settings.DefaultManager()), "Office mail");
}

TEST_F(EMapiSettingTest, AUserEntryOverridesTheSystemEntryInItsPlace) {
    WriteText(SystemFile(),
              "[Office mail]\nstore = imap://old.example.com\ntransport = sendmail\ndefault = yes\n"
              "[Home]\nstore = maildir:///home/m\n"
              "[Shared]\nstore = pop3s://pop.example.com\ntransport = smtps://smtp.example.com\n");
    WriteText(
        UserFile(),
        "[Extra]\nstore = maildir:///extra\n"
        "[OFFICE MAIL]\nstore = imaps://new.example.com\ntransport = smtps://new.example.com\n"
        "[shared]\nstore = maildir:///shared\n");
    EMapiSetting settings;
    ASSERT_TRUE(settings.ReadSettings());
    EXPECT_EQ(Names(settings), "OFFICE MAIL|Home|shared|Extra");
    const MapiManager* office = settings.Find("office Mail");
    ASSERT_NE(office, nullptr);
    // The user's entry replaces the system one whole: nothing is merged.
    EXPECT_EQ(Str(office->StoreUrl()), "imaps://new.example.com");
    EXPECT_FALSE(office->IsDefault());
    EXPECT_TRUE(settings.DefaultManager().IsEmpty());
    EXPECT_EQ(settings.Find("Shared")->GetTransportKind(), MapiManager::TransportKind::Local);
}

TEST_F(EMapiSettingTest, TheDefaultIsTheFirstFlaggedProvider) {
    const struct {
        const char* system;
        const char* user;
        const char* expected;
    } cases[] = {
        {"[A]\nstore=maildir:///a\n[B]\nstore=maildir:///b\n", "", ""},
        {"[A]\nstore=maildir:///a\n[B]\nstore=maildir:///b\ndefault=YES\n", "", "B"},
        {"[A]\nstore=maildir:///a\ndefault=yes\n[B]\nstore=maildir:///b\ndefault=yes\n", "", "A"},
        {"[A]\nstore=maildir:///a\ndefault=no\n", "[B]\nstore=maildir:///b\ndefault=yes\n", "B"},
        {"[A]\nstore=maildir:///a\ndefault=yes\n",
         "[a]\nstore=maildir:///b\n[C]\nstore=maildir:///c\ndefault=yes\n", "C"},
        {"[A]\nstore=maildir:///a\ndefault=perhaps\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.system) + "--" + c.user);
        WriteText(SystemFile(), c.system);
        WriteText(UserFile(), c.user);
        EMapiSetting settings;
        ASSERT_TRUE(settings.ReadSettings());
        EXPECT_EQ(Str(settings.DefaultManager()), c.expected);
    }
}

TEST_F(EMapiSettingTest, LocalMailServesOnlyWhenNoProviderIsDeclared) {
    const struct {
        std::optional<std::string> system;  // nullopt: no file
        std::optional<std::string> user;
        bool builtIn;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {"", "", true},
        {"# nothing but comments\n\n", std::nullopt, true},
        {"[No store]\ntransport=sendmail\n[Bad]\nstore=imap://u:p@h\ntransport=sendmail\n", "[]\n",
         true},
        {std::nullopt, "[Mine]\nstore=maildir:///mine\n", false},
        {"[Theirs]\nstore=maildir:///theirs\n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system.value_or("(none)") + "--" + c.user.value_or("(none)"));
        unlink(SystemFile().c_str());
        unlink(UserFile().c_str());
        if (c.system) WriteText(SystemFile(), *c.system);
        if (c.user) WriteText(UserFile(), *c.user);
        EMapiSetting settings;
        ASSERT_TRUE(settings.ReadSettings());
        EXPECT_EQ(settings.IsBuiltIn(), c.builtIn);
        EXPECT_EQ(settings.Find("local MAIL") != nullptr, c.builtIn);
        if (c.builtIn) {
            EXPECT_EQ(Names(settings), "Local mail");
        }
    }
}

TEST_F(EMapiSettingTest, LocalMailKeepsOneMaildirPerAddressUnderTheDataDirectory) {
    const struct {
        const char* xdgData;
        const char* home;
        const char* address;  // PYLO_LOCAL_ADDRESS
        std::string root;
        std::string expectedAddress;  // empty: <user>@<host>
    } cases[] = {
        {"/xdg/data", "/home/u", "me@example.org", "/xdg/data/pylo/mail/", "me@example.org"},
        {"/xdg/data/", "/home/u", "me@example.org", "/xdg/data/pylo/mail/", "me@example.org"},
        {nullptr, "/home/u", "Me@Example.org", "/home/u/.local/share/pylo/mail/", "Me@Example.org"},
        {"relative", "/home/u", "me@example.org", "/home/u/.local/share/pylo/mail/",
         "me@example.org"},
        {"/xdg", "/home/u", nullptr, "/xdg/pylo/mail/", ""},
        {"/xdg", "/home/u", "../../etc@h", "/xdg/pylo/mail/", ""},  // unsafe: not used
        {"/xdg", "/home/u", "not an address", "/xdg/pylo/mail/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const EnvironmentValue data("XDG_DATA_HOME", c.xdgData);
        const EnvironmentValue home("HOME", c.home);
        const EnvironmentValue address("PYLO_LOCAL_ADDRESS", c.address);
        EMapiSetting settings;
        ASSERT_TRUE(settings.ReadSettings());
        ASSERT_EQ(settings.Managers().Size(), 1u);
        const MapiManager& local = settings.Managers()[0];
        EXPECT_EQ(Str(local.Name()), "Local mail");
        EXPECT_TRUE(local.IsDefault());
        EXPECT_FALSE(local.NeedLogin());
        EXPECT_EQ(local.GetTransportKind(), MapiManager::TransportKind::Local);
        EXPECT_EQ(Str(local.StoreUrl()), "maildir://" + c.root);
        EXPECT_EQ(Str(local.Store().Path()), c.root);
        EXPECT_EQ(Str(settings.DefaultManager()), "Local mail");

        std::string expected = c.expectedAddress;
        if (expected.empty()) {
            char host[256] = {};
            ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
            const std::string at = Str(local.Address());
            EXPECT_EQ(at.substr(at.find('@') + 1), host);
            EXPECT_GT(at.find('@'), 0u);
            expected = at;
        }
        EXPECT_EQ(Str(local.Address()), expected);
        EXPECT_EQ(Str(local.DefaultLogin()), expected);  // the profile name is the address
        std::string lower = expected;
        for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        EXPECT_EQ(Str(local.MailboxDirectory(local.Address())), c.root + lower + "/");
        EXPECT_FALSE(settings.GetDll("Local mail").IsEmpty());
    }
}

TEST_F(EMapiSettingTest, LocatorsOfTheList) {
    WriteText(SystemFile(), "[Office]\nstore = imaps://h\ntransport = smtps://h\nlogin = jd\n");
    EMapiSetting settings;
    ASSERT_TRUE(settings.ReadSettings());
    EXPECT_TRUE(settings.GetDll("Nobody").IsEmpty());
    EXPECT_TRUE(settings.GetDll("").IsEmpty());
    EXPECT_TRUE(settings.GetDll("Offic").IsEmpty());
    const Chaine dll = settings.GetDll("OFFICE");
    EXPECT_EQ(Str(dll), Str(settings.Find("Office")->Locator()));
    MapiManager back;
    ASSERT_TRUE(MapiManager::FromLocator(dll, back));
    EXPECT_EQ(Str(back.DefaultLogin()), "jd");

    // The locator stands alone: it still works after the file is gone.
    unlink(SystemFile().c_str());
    ASSERT_TRUE(settings.ReadSettings());
    EXPECT_TRUE(settings.GetDll("Office").IsEmpty());
    MapiManager again;
    ASSERT_TRUE(MapiManager::FromLocator(dll, again));
    EXPECT_EQ(Str(again.StoreUrl()), "imaps://h");
}

TEST_F(EMapiSettingTest, BadContentIsSkippedNeverFatal) {
    const struct {
        const char* what;
        std::string text;
        std::string names;  // the list read, "|"-joined
    } cases[] = {
        {"no store", "[A]\ntransport=sendmail\n[B]\nstore=maildir:///b\n", "B"},
        {"invalid store", "[A]\nstore=maildir://rel\n[B]\nstore=ftp://h\n[C]\nstore=maildir:///c\n",
         "C"},
        {"password in the store URL", "[A]\nstore=imap://user:secret@h\ntransport=sendmail\n", ""},
        {"password in the transport URL",
         "[A]\nstore=imap://user@h\ntransport=smtp://user:secret@h\n", ""},
        {"network store without transport", "[A]\nstore=imap://h\n", ""},
        {"local transport with a network store", "[A]\nstore=imap://h\ntransport=local\n", ""},
        {"keys before any section", "store=maildir:///x\n[A]\nstore=maildir:///a\n", "A"},
        {"malformed header skips its keys",
         "[A\nstore=maildir:///a\n[B] trailing\nstore=maildir:///b\n", "B"},
        {"empty name", "[  ]\nstore=maildir:///a\n", ""},
        {"a name declared twice",
         "[A]\nstore=maildir:///1\n[B]\nstore=maildir:///b\n[a]\nstore=maildir:///2\n", "a|B"},
        {"CR LF, blanks and a byte order mark",
         "\xEF\xBB\xBF  [ A ]  \r\n\t Store\t=  maildir:///a  \r\n", "A"},
        {"lines without = and unknown keys", "[A]\nstore\nstore=maildir:///a\nfoo=bar\n=x\n", "A"},
        {"the last value of a key", "[A]\nstore=ftp://x\nstore=maildir:///a\n", "A"},
        {"a name that is not UTF-8 stays as bytes", "[\xC9t\xE9]\nstore=maildir:///a\n",
         "\xC9t\xE9"},
        {"characters Windows-1252 lacks",
         "[\xE2\x82\xAC \xE2\x98\x83 \xC5\x92]\nstore=maildir:///a\n", "\x80 ? \x8C"},
        {"a control character in the name",
         "[A\x01"
         "B]\nstore=maildir:///a\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(SystemFile(), c.text);
        EMapiSetting settings;
        ASSERT_TRUE(settings.ReadSettings());
        EXPECT_EQ(settings.IsBuiltIn() ? std::string() : Names(settings), c.names);
    }
}

TEST_F(EMapiSettingTest, InvalidOptionalValuesFallBackToTheirDefaults) {
    WriteText(
        SystemFile(),
        "[A]\nstore=imap://h\ntransport=sendmail\nstarttls=sometimes\nneed-login=maybe\ntimeout=0\n"
        "ca-file=relative.pem\naddress=nobody\nlogin=a\x7f"
        "b\ndisplay-name=x\x1by\n"
        "[B]\nstore=maildir:///b\ntimeout=99999999999999\nneed-login=YES\nstarttls=OPTIONAL\n");
    EMapiSetting settings;
    ASSERT_TRUE(settings.ReadSettings());
    ASSERT_EQ(Names(settings), "A|B");
    const MapiManager& a = settings.Managers()[0];
    EXPECT_EQ(a.StartTlsMode(), MapiManager::StartTls::Required);
    EXPECT_TRUE(a.NeedLogin());
    EXPECT_EQ(a.Timeout(), 30u);
    EXPECT_TRUE(a.CaFile().IsEmpty());
    EXPECT_TRUE(a.Address().IsEmpty());
    EXPECT_TRUE(a.DefaultLogin().IsEmpty());
    EXPECT_TRUE(a.DisplayName().IsEmpty());
    const MapiManager& b = settings.Managers()[1];
    EXPECT_EQ(b.Timeout(), 30u);
    EXPECT_TRUE(b.NeedLogin());
    EXPECT_EQ(b.StartTlsMode(), MapiManager::StartTls::Optional);
}

TEST_F(EMapiSettingTest, SizeLimitAndSplitting) {
    WriteText(SystemFile(),
              "[Set]\nstore=maildir:///a\nmax-message-size=10240000\nsplit=YES\n"
              "[Unset]\nstore=maildir:///b\n"
              "[Invalid]\nstore=maildir:///c\nmax-message-size=10 MB\nsplit=sometimes\n"
              "[Huge]\nstore=maildir:///d\nmax-message-size=9999999999999999\nsplit=no\n");
    EMapiSetting settings;
    ASSERT_TRUE(settings.ReadSettings());
    ASSERT_EQ(Names(settings), "Set|Unset|Invalid|Huge");
    const struct {
        std::uint64_t limit;
        bool split;
    } expected[] = {{10240000, true}, {0, false}, {0, false}, {0, false}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(settings.Managers()[i].MaxMessageSize(), expected[i].limit);
        EXPECT_EQ(settings.Managers()[i].SplitLargeMail(), expected[i].split);
    }
}

TEST_F(EMapiSettingTest, ReadsTheOAuthKeysAndSkipsAProviderThatCannotSignIn) {
    const std::string base = "store=imaps://h\ntransport=smtps://h\n";
    const std::string device =
        "auth=OAuth2\ndevice-endpoint=https://login.example/device\n"
        "token-endpoint=https://login.example/token?tenant=1\nclient-id=pylo-app\n"
        "scope=https://mail.example/IMAP offline_access\n";
    const struct {
        const char* what;
        std::string keys;
        bool read;
    } cases[] = {
        {"a device sign-in", device, true},
        {"client credentials need no device endpoint",
         "auth=oauth2\ngrant=Client-Credentials\ntoken-endpoint=https://l/t\nclient-id=c\n", true},
        {"a password provider ignores the OAuth keys", "token-endpoint=http://l/t\n", true},
        {"an unknown auth is no password login", "auth=oauth\n", false},
        {"an unknown grant", device + "grant=password\n", false},
        {"no token endpoint", "auth=oauth2\ngrant=client-credentials\nclient-id=c\n", false},
        {"no client id", "auth=oauth2\ngrant=client-credentials\ntoken-endpoint=https://l/t\n",
         false},
        {"a device grant without its endpoint",
         "auth=oauth2\ntoken-endpoint=https://l/t\nclient-id=c\n", false},
        {"a token endpoint in clear", device + "token-endpoint=http://login.example/token\n",
         false},
        {"login data in the endpoint", device + "token-endpoint=https://u:p@login.example/t\n",
         false},
        {"a blank in the client id", device + "client-id=a b\n", false},
        {"a scope with a quote is dropped, as any invalid optional value",
         device + "scope=mail\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(SystemFile(), "[A]\n" + base + c.keys + "[B]\nstore=maildir:///b\n");
        EMapiSetting settings;
        ASSERT_TRUE(settings.ReadSettings());
        EXPECT_EQ(Names(settings), c.read ? "A|B" : "B");
    }

    WriteText(SystemFile(), "[A]\n" + base + device);
    EMapiSetting settings;
    ASSERT_TRUE(settings.ReadSettings());
    ASSERT_EQ(settings.Managers().Size(), 1u);
    const MapiManager& a = settings.Managers()[0];
    EXPECT_EQ(a.AuthMode(), MapiManager::Auth::OAuth2);
    EXPECT_EQ(a.OAuthGrant(), MapiManager::Grant::Device);
    EXPECT_EQ(Str(a.DeviceEndpoint()), "https://login.example/device");
    EXPECT_EQ(Str(a.TokenEndpoint()), "https://login.example/token?tenant=1");
    EXPECT_EQ(Str(a.ClientId()), "pylo-app");
    EXPECT_EQ(Str(a.Scope()), "https://mail.example/IMAP offline_access");

    MapiManager back;
    ASSERT_TRUE(MapiManager::FromLocator(a.Locator(), back)) << Str(a.Locator());
    EXPECT_EQ(back.AuthMode(), MapiManager::Auth::OAuth2);
    EXPECT_EQ(Str(back.TokenEndpoint()), Str(a.TokenEndpoint()));
    EXPECT_EQ(Str(back.Scope()), Str(a.Scope()));
    EXPECT_EQ(Str(back.Locator()), Str(a.Locator()));
}

TEST_F(EMapiSettingTest, HugeBinaryAndSpecialFilesAreIgnored) {
    const std::string valid = "[Big]\nstore=maildir:///big\n";
    auto padded = [&](std::size_t size) {
        std::string text = valid + "#";
        text.append(size - text.size() - 1, 'x');
        return text + "\n";
    };
    const struct {
        const char* what;
        std::string text;
        bool read;
    } cases[] = {
        {"exactly 256 KiB", padded(256 * 1024), true},
        {"one byte more", padded(256 * 1024 + 1), false},
        {"several MiB", padded(8 * 1024 * 1024), false},
        {"a zero byte", valid + std::string("[Other]\0\n", 9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(SystemFile(), c.text);
        EMapiSetting settings;
        ASSERT_TRUE(settings.ReadSettings());
        EXPECT_EQ(settings.Find("Big") != nullptr, c.read);
        EXPECT_EQ(settings.IsBuiltIn(), !c.read);
    }

    // Not regular files: a directory, a FIFO without a writer (never waited
    // for), a device.
    unlink(SystemFile().c_str());
    ASSERT_EQ(mkdir(UserFile().c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(SystemFile().c_str(), 0600), 0);
    EMapiSetting special;
    ASSERT_TRUE(special.ReadSettings());
    EXPECT_TRUE(special.IsBuiltIn());
    ASSERT_TRUE(EMapiSetting::SetSystemProvidersFile("/dev/zero"));
    ASSERT_TRUE(special.ReadSettings());
    EXPECT_TRUE(special.IsBuiltIn());
}

TEST_F(EMapiSettingTest, RandomBytesNeverCrashTheReader) {
    std::mt19937 random(20240611);
    const std::string alphabet = "[]=\n\r \t;#abcdefgimlprst:/@%\xC3\xA9\xFF\x01";
    for (int round = 0; round < 200; ++round) {
        std::string text = round % 2 == 0 ? "[R]\nstore=maildir:///r\n" : "";
        const std::size_t length = random() % 2000;
        for (std::size_t i = 0; i < length; ++i)
            text += round % 4 < 2 ? alphabet[random() % alphabet.size()]
                                  : static_cast<char>(1 + random() % 255);
        WriteText(SystemFile(), text);
        EMapiSetting settings;
        ASSERT_TRUE(settings.ReadSettings());
        for (const MapiManager& m : settings.Managers()) {
            EXPECT_FALSE(m.Name().IsEmpty());
            EXPECT_TRUE(m.IsComplete());
            MapiManager back;
            EXPECT_TRUE(MapiManager::FromLocator(m.Locator(), back)) << Str(m.Locator());
        }
    }
}

}  // namespace
}  // namespace EMapi
