// The manager's settings in the settings store: what SaveSettings writes,
// what LoadSettings reads back, and the sealed password.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/PyloManager.h"
#include "platform/tesmo/protection/DataProtection.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/support/ScopedEnvironment.h"

namespace pylo::manager_testing {
namespace {

// Works on the manager's settings from both ends: a test sets them through a manager or writes raw
// values through Key(), then compares the manager's getters with what the key holds. What was
// saved is read back by a manager other than the one that saved it, so the result can only have
// come through the store. The tests on secrets also search the settings file for the clear text.
// Where a test redirects an environment variable, what was sealed before that point belongs to the
// fixture's key and what comes after to another, so the order of steps matters.
constexpr const char* kValueNames[] = {
    "Log", "Pwd", "Provider", "DLL", "Time", "CheckFolderOpen", "KeepSession", "SynchOnCheck"};

class PyloManagerSettings : public ManagerTest {
protected:
    // Making the key object does not create the key in the store: CanRead() is false until
    // something creates it, so tests that write values by hand call Create() first.
    static ERegKey Key(const char* subKey = "Pylo") {
        return ERegKey(subKey, ERegKey::kApplicationRoot);
    }
    // The names of the values stored in the key, in the order of kValueNames.
    static std::string Stored(const char* subKey = "Pylo") {
        std::string names;
        const ERegKey key = Key(subKey);
        // The result follows kValueNames and not the order of writing, with one space between
        // names and none at the ends, so it can be compared with a literal. A key holding Pwd and
        // Log gives "Log Pwd", and one with none of the names gives an empty string.
        for (const char* name : kValueNames)
            if (key.ValueExist(name)) names += (names.empty() ? "" : " ") + std::string(name);
        return names;
    }
    // A manager with every setting on.
    static void SetEverything(PyloManager& manager) {
        // The first flag is keep-connected and the second explicit login. Without the second,
        // neither Log nor Pwd would be written.
        manager.SetLoginInfos(true, true, "full", "full-pass");
        manager.SetProvider("Archive");
        // The flags are check-on-start and auto-refresh. The time has to differ from 0, because a
        // zero time leaves no Time value in the key.
        manager.SetCheckInfos(true, true, 900);
    }
};

TEST_F(PyloManagerSettings, WithoutAKeyLoadCreatesItAndGivesTheDefaults) {
    ManagerProbe manager;
    // Guards the premise: with a key already there, the creation checked below would prove
    // nothing.
    ASSERT_FALSE(Key().CanRead());
    EXPECT_TRUE(manager.LoadSettings());
    EXPECT_TRUE(Key().CanRead()) << "the key was created";
    EXPECT_TRUE(manager.Loaded());
    EXPECT_TRUE(manager.UserName().IsEmpty());
    EXPECT_TRUE(manager.Password().IsEmpty());
    EXPECT_TRUE(manager.Provider().IsEmpty());
    EXPECT_TRUE(manager.Dll().IsEmpty());
    EXPECT_FALSE(manager.UseExplicitLogin());
    EXPECT_EQ(manager.CheckTime(), 0u);
    EXPECT_FALSE(manager.CheckOnStart());
    EXPECT_FALSE(manager.KeepConnected());
    EXPECT_FALSE(manager.AutoRefresh());
    // Creating the key stores none of the listed values, so the defaults above stand for absent
    // values and not for stored zeros.
    EXPECT_EQ(Stored(), "");
}

// One row of the round trip: the settings to apply and the names expected in the key after the
// save. The same fields are the expected values after the load, except that user and password must
// come back empty when explicitLogin is false.
struct SavedCase {
    const char* name;
    bool keepConnected;
    bool explicitLogin;
    const char* user;
    const char* password;
    const char* provider;
    unsigned long checkTime;
    bool checkOnStart;
    bool autoRefresh;
    const char* stored;  // the values in the key afterwards
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const SavedCase& c, std::ostream* out) {
    *out << c.name;
}

// Joins the store helpers of the fixture with a SavedCase parameter, so each row runs as a test of
// its own with its own set-up.
class PyloManagerRoundTrip : public PyloManagerSettings,
                             public ::testing::WithParamInterface<SavedCase> {};

// Each case is saved over a key that held every value, then loaded into a
// new manager: what is clear or empty must have gone from the key.
TEST_P(PyloManagerRoundTrip, SaveThenLoadIntoANewManagerReproducesTheSettings) {
    const SavedCase& c = GetParam();
    {
        // For the OneFlag row, seven of the eight names written here must disappear and only
        // KeepSession stay. Over an empty key, a save that never deletes would pass as well.
        PyloManager full;
        SetEverything(full);
        ASSERT_TRUE(full.SaveSettings());
        ASSERT_EQ(Stored(), "Log Pwd Provider DLL Time CheckFolderOpen KeepSession SynchOnCheck");
    }
    ManagerProbe saved;
    saved.SetLoginInfos(c.keepConnected, c.explicitLogin, c.user, c.password);
    saved.SetProvider(c.provider);
    saved.SetCheckInfos(c.checkOnStart, c.autoRefresh, c.checkTime);
    ASSERT_TRUE(saved.SaveSettings());
    EXPECT_EQ(Stored(), c.stored);
    // Without explicit login there is no Pwd whose kind could be tested. An empty password is
    // sealed too, so ExplicitLoginWithEmptyPassword also expects a binary value.
    if (c.explicitLogin) {
        EXPECT_EQ(Key()["Pwd"].Type(), ERegValue::Kind::Binary) << "the password is sealed";
    }
    // An empty text is found at position 0 of any string, so the search would fail for rows
    // without a password. UserNameWithoutExplicitLogin does run it: its s3cret must not be in the
    // file although no Pwd is stored.
    if (*c.password != '\0') {
        EXPECT_EQ(ReadFile(SettingsFile()).find(c.password), std::string::npos)
            << "no clear password in the settings file";
    }

    ManagerProbe loaded;
    EXPECT_TRUE(loaded.LoadSettings());
    EXPECT_EQ(loaded.UseExplicitLogin(), c.explicitLogin);
    // The saving manager may hold a name that never reached the key. UserNameWithoutExplicitLogin
    // sets jdupont, and the new manager must still report an empty user.
    EXPECT_EQ(Str(loaded.UserName()), c.explicitLogin ? c.user : "");
    EXPECT_EQ(Str(loaded.Password()), c.explicitLogin ? c.password : "");
    EXPECT_EQ(Str(loaded.Provider()), c.provider);
    // The DLL is compared twice: with the one the saving manager had, and with the one DllOf gives
    // for the provider. The first check alone would pass if both managers were wrong in the same
    // way.
    EXPECT_EQ(Str(loaded.Dll()), Str(saved.Dll()));
    EXPECT_EQ(Str(loaded.Dll()), Str(DllOf(c.provider)));
    EXPECT_EQ(loaded.CheckTime(), c.checkTime);
    EXPECT_EQ(loaded.CheckOnStart(), c.checkOnStart);
    EXPECT_EQ(loaded.KeepConnected(), c.keepConnected);
    EXPECT_EQ(loaded.AutoRefresh(), c.autoRefresh);
}

// A flag that is off, a zero time or an empty provider leaves no value, and DLL comes and goes
// with Provider. Log and Pwd depend on explicit login alone, so both are stored even when one of
// them is empty. 4294967295 is the largest 32-bit unsigned number and would show a narrowing to a
// signed type. The lambda turns the row name into the test name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PyloManagerRoundTrip,
    ::testing::Values(
        SavedCase{"NothingSet", false, false, "", "", "", 0, false, false, ""},
        SavedCase{"EverythingSet", true, true, "jdupont", "p\xE4ss;w=rd", "Office mail", 600, true,
                  true, "Log Pwd Provider DLL Time CheckFolderOpen KeepSession SynchOnCheck"},
        // A user name without explicit login is not stored.
        SavedCase{"UserNameWithoutExplicitLogin", false, false, "jdupont", "s3cret", "Home mail", 0,
                  false, false, "Provider DLL"},
        SavedCase{"ExplicitLoginWithEmptyPassword", false, true, "jdupont", "", "", 0, false, false,
                  "Log Pwd"},
        SavedCase{"ExplicitLoginWithEmptyUserName", false, true, "", "only-a-password", "", 0,
                  false, false, "Log Pwd"},
        SavedCase{"OneFlag", true, false, "", "", "", 0, false, false, "KeepSession"},
        SavedCase{"LongestCheckTime", false, false, "", "", "", 4294967295ul, true, false,
                  "Time CheckFolderOpen"},
        SavedCase{"OnlyAutoRefresh", false, false, "", "", "Archive", 1, false, true,
                  "Provider DLL Time SynchOnCheck"}),
    [](const ::testing::TestParamInfo<SavedCase>& info) { return std::string(info.param.name); });

TEST_F(PyloManagerSettings, AKeyHoldingOnlyPwdTurnsExplicitLoginOn) {
    std::vector<unsigned char> seal;
    // Sealed by hand under the fixture's key, so the manager has to open a value it did not write.
    // Log is left out, which makes Pwd the only trace of a login.
    ASSERT_TRUE(DataProtection::Protect("secret", seal));
    ASSERT_TRUE(Key().Create());
    ASSERT_TRUE(Key()["Pwd"].SetBinary(seal.data(), seal.size()));
    PyloManager manager;
    EXPECT_TRUE(manager.LoadSettings());
    EXPECT_TRUE(manager.UseExplicitLogin());
    EXPECT_TRUE(manager.UserName().IsEmpty());
    EXPECT_EQ(Str(manager.Password()), "secret");
}

TEST_F(PyloManagerSettings, APlainPwdIsReadAsThePasswordAndSealedByTheNextSave) {
    ASSERT_TRUE(Key().Create());
    ASSERT_TRUE(Key()["Log"].Set("jdupont"));
    // Stored as text, where a save would leave a binary value; the load has to accept both kinds.
    ASSERT_TRUE(Key()["Pwd"].Set("plain-secret"));
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    EXPECT_TRUE(manager.UseExplicitLogin());
    EXPECT_EQ(Str(manager.Password()), "plain-secret");

    // Nothing is set between load and save: writing back what was loaded is enough to turn the
    // plain value into a sealed one. The third manager then shows that the seal really holds the
    // password, and not just that the text has gone.
    ASSERT_TRUE(manager.SaveSettings());
    EXPECT_EQ(Key()["Pwd"].Type(), ERegValue::Kind::Binary);
    EXPECT_EQ(ReadFile(SettingsFile()).find("plain-secret"), std::string::npos);
    PyloManager reloaded;
    ASSERT_TRUE(reloaded.LoadSettings());
    EXPECT_EQ(Str(reloaded.Password()), "plain-secret");
}

TEST_F(PyloManagerSettings, APasswordSealedWithAnotherKeyReadsAsEmpty) {
    PyloManager saved;
    saved.SetLoginInfos(false, true, "jdupont", "s3cret");
    // Must run before the key directory changes below, so that the password is sealed under the
    // fixture's key.
    ASSERT_TRUE(saved.SaveSettings());

    // Another user's key: missing at first, then one of its own.
    testing_support::EnvironmentValue otherKey("PYLO_KEY_DIR", (root_ + "/other-keys").c_str());
    // The pass without a key has to come first, because the key made in the second pass stays in
    // the directory.
    for (bool withKey : {false, true}) {
        if (withKey) {
            std::vector<unsigned char> seal;
            // The seal itself is not used. The call is made so that other-keys holds a key, one
            // that does not fit the stored password.
            ASSERT_TRUE(DataProtection::Protect("anything", seal));
        }
        PyloManager loaded;
        // A password that cannot be opened is not a failed load: the call returns true, the user
        // name and explicit login survive, and the password alone is lost.
        EXPECT_TRUE(loaded.LoadSettings());
        EXPECT_TRUE(loaded.UseExplicitLogin()) << withKey;
        EXPECT_EQ(Str(loaded.UserName()), "jdupont");
        EXPECT_TRUE(loaded.Password().IsEmpty()) << withKey;
    }
}

// A password that cannot be sealed is not written at all, not even the one
// stored before, and the save says so; the other settings are written.
TEST_F(PyloManagerSettings, APasswordThatCannotBeSealedIsNeverWrittenInTheClear) {
    ASSERT_TRUE(Key().Create());
    ASSERT_TRUE(Key()["Pwd"].Set("old-plain"));
    ASSERT_EQ(mkdir(KeyDir().c_str(), 0700), 0);
    WriteFile(KeyDir() + "/key", std::string(32, 'k'));
    // The mode is set explicitly because that of a newly written file depends on the umask. 0644
    // lets group and others read the key, and this is what makes sealing fail.
    ASSERT_EQ(chmod((KeyDir() + "/key").c_str(), 0644), 0) << "a key open to others is refused";

    PyloManager manager;
    manager.SetLoginInfos(false, true, "jdupont", "new-secret");
    manager.SetCheckInfos(true, false, 60);
    EXPECT_FALSE(manager.SaveSettings());
    // A false result does not mean that nothing was written, and nothing is rolled back: three
    // values are in the key. KeepSession and SynchOnCheck are missing only because their flags are
    // off here.
    EXPECT_EQ(Stored(), "Log Time CheckFolderOpen");
    const std::string text = ReadFile(SettingsFile());
    EXPECT_EQ(text.find("new-secret"), std::string::npos);
    EXPECT_EQ(text.find("old-plain"), std::string::npos);
}

TEST_F(PyloManagerSettings, AnUnreadableKeyFailsLoadButSetsTheLoadedFlag) {
    // A regular file stands where a directory is needed, so no path below it can be opened or
    // created. Unlike a missing permission, this also stops a privileged user.
    WriteFile(root_ + "/not-a-directory", "x");
    testing_support::EnvironmentValue settings("PYLO_SETTINGS_DIR",
                                               (root_ + "/not-a-directory/settings").c_str());
    ManagerProbe manager;
    // These values differ from the defaults, so a load that reset the members before failing would
    // be noticed.
    manager.SetLoginInfos(true, true, "jdupont", "s3cret");
    manager.SetCheckInfos(true, true, 120);
    EXPECT_FALSE(manager.LoadSettings());
    // The flag tells that a load was attempted, not that it succeeded, so it cannot replace the
    // return value.
    EXPECT_TRUE(manager.Loaded());
    EXPECT_EQ(Str(manager.UserName()), "jdupont") << "no setting changed";
    EXPECT_EQ(Str(manager.Password()), "s3cret");
    EXPECT_TRUE(manager.UseExplicitLogin());
    EXPECT_TRUE(manager.KeepConnected());
    EXPECT_EQ(manager.CheckTime(), 120u);
    EXPECT_FALSE(manager.SaveSettings()) << "nor can it be written";
}

TEST_F(PyloManagerSettings, LoadLeavesCriteriaListsAndPollingStateAlone) {
    ManagerProbe manager;
    // One entry goes into each place the load must leave alone. Counts of 1 afterwards show that
    // nothing was cleared and nothing added twice.
    manager.RecipientCriteria()[CriteriaFolder] = "#";
    EMapi::EMessage mail;
    mail.Identifier() = "1.1";
    manager.Pending().Append(mail);
    manager.Discarded().Append(mail);
    ASSERT_TRUE(manager.LoadSettings());
    EXPECT_EQ(manager.RecipientCriteria().Count(), 1u);
    EXPECT_EQ(manager.Pending().Size(), 1u);
    EXPECT_EQ(manager.Discarded().Size(), 1u);
    EXPECT_FALSE(manager.Session().IsLoggedOn());
}

TEST_F(PyloManagerSettings, EachSubKeyIsAKeyOfItsOwn) {
    PyloManager site2;
    // The key is saved as Pylo\Site2, looked up as Pylo/Site2 and loaded as pylo/site2, so neither
    // the separator nor the case of letters may matter.
    ASSERT_TRUE(site2.SetSubKey("Pylo\\Site2"));
    site2.SetCheckInfos(false, false, 42);
    ASSERT_TRUE(site2.SaveSettings());
    EXPECT_EQ(Stored(), "");
    EXPECT_EQ(Stored("Pylo/Site2"), "Time");

    PyloManager plain;
    // Values are not passed between a key and its sub keys: the parent reads 0 and not 42.
    ASSERT_TRUE(plain.LoadSettings());
    EXPECT_EQ(plain.CheckTime(), 0u);
    PyloManager again;
    again.SetSubKey("pylo/site2");
    ASSERT_TRUE(again.LoadSettings());
    EXPECT_EQ(again.CheckTime(), 42u);
}

// Values stored by hand in other forms read as their defaults, or as text.
TEST_F(PyloManagerSettings, ValuesOfAnotherKindReadAsTheirDefaults) {
    ASSERT_TRUE(Key().Create());
    // Digits stored as text are not converted, so Time reads as 0 and not 60. The other direction
    // does convert: the number stored in Log below reads as text.
    ASSERT_TRUE(Key()["Time"].Set("60"));
    ASSERT_TRUE(Key()["Log"].Set(std::uint32_t{1234}));
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_TRUE(Key()["Provider"].SetBinary(bytes, sizeof bytes));
    PyloManager manager;
    ASSERT_TRUE(manager.LoadSettings());
    EXPECT_EQ(manager.CheckTime(), 0u);
    EXPECT_EQ(Str(manager.UserName()), "1234") << "a number reads as its decimal text";
    EXPECT_TRUE(manager.Provider().IsEmpty());
    // No Pwd was stored here, so Log by itself is enough to turn explicit login on.
    EXPECT_TRUE(manager.UseExplicitLogin());
}

// The DLL after loading: the providers list's one for a provider it knows
// (also when it changed since the save), the stored one otherwise.
TEST_F(PyloManagerSettings, TheDllComesFromTheProvidersListOrElseFromTheKey) {
    PyloManager saved;
    saved.SetProvider("Office mail");
    ASSERT_TRUE(saved.SaveSettings());
    // Taken before the move, because the providers list gives another DLL afterwards. The save
    // above stored this same one in the key.
    const Chaine oldDll = DllOf("Office mail");

    MoveOfficeMail();
    const Chaine newDll = DllOf("Office mail");
    ASSERT_FALSE(newDll.Equals(oldDll));
    ManagerProbe known;
    ASSERT_TRUE(known.LoadSettings());
    EXPECT_EQ(Str(known.Dll()), Str(newDll));
    // The load also sets the default provider, a static of the session class, so the last manager
    // to load decides it.
    EXPECT_EQ(Str(EMapi::EMapiSession::DefaultProvider()), Str(newDll));

    // On a machine that does not know the provider, the stored DLL stays.
    ASSERT_TRUE(Key()["Provider"].Set("Elsewhere mail"));
    ManagerProbe unknown;
    ASSERT_TRUE(unknown.LoadSettings());
    EXPECT_EQ(Str(unknown.Provider()), "Elsewhere mail");
    EXPECT_EQ(Str(unknown.Dll()), Str(oldDll));
    EXPECT_EQ(Str(EMapi::EMapiSession::DefaultProvider()), Str(oldDll));
    // Saving an unknown provider must keep the DLL that came from the key, or a second load would
    // have nothing to fall back on.
    ASSERT_TRUE(unknown.SaveSettings());
    EXPECT_EQ(Str(Key()["DLL"].Get("", true)), Str(oldDll));
}

// Signing is off by default; its settings come back after a save, the key
// sealed (its PEM text nowhere in the store), and a key sealed with another
// user's key, or a name that is no DNS name, reads as none.
TEST_F(PyloManagerSettings, TheSigningSettingsComeBackWithTheKeySealed) {
    PyloManager fresh;
    ASSERT_TRUE(fresh.LoadSettings());
    EXPECT_FALSE(fresh.Signing());
    EXPECT_TRUE(fresh.SigningKey().IsEmpty());

    PyloManager saved;
    // The line break would let x=1 start a new line in the settings text. The call is refused as a
    // whole, so signing stays off although the first argument is true.
    EXPECT_FALSE(saved.SetSigning(true, "lyon.example\nx=1", "")) << "no line of its own";
    EXPECT_FALSE(saved.Signing());
    // Signing can be turned on before there is a key; the key is made by the next call.
    ASSERT_TRUE(saved.SetSigning(true, "lyon.example", "s2026"));
    ASSERT_TRUE(saved.NewSigningKey(EMapi::DkimKey::Kind::Ed25519));
    ASSERT_TRUE(saved.SaveSettings());
    const std::string pem(saved.SigningKey().Pem());
    // Skips the PEM header line, which is the same for other keys of its format, and takes 40
    // characters of the body. PEM lines hold 64 characters, so the sample contains no line break
    // that could hide a match.
    const std::string body = pem.substr(pem.find('\n') + 1, 40);
    EXPECT_EQ(ReadFile(SettingsFile()).find(body), std::string::npos) << "sealed, never clear";
    EXPECT_EQ(Key()["SignKey"].Type(), ERegValue::Kind::Binary);

    PyloManager loaded;
    ASSERT_TRUE(loaded.LoadSettings());
    EXPECT_TRUE(loaded.Signing());
    EXPECT_EQ(Str(loaded.SigningDomain()), "lyon.example");
    EXPECT_EQ(Str(loaded.SigningSelector()), "s2026");
    EXPECT_EQ(loaded.SigningKey().Record(), saved.SigningKey().Record());

    saved.SetSigning(false, "", "");
    ASSERT_TRUE(saved.SaveSettings());
    EXPECT_EQ(Stored().find("Sign "), std::string::npos) << Stored();

    // Written straight into the key, past the setter, so the load itself has to reject the name.
    ASSERT_TRUE(Key()["SignDomain"].Set("bad domain"));
    testing_support::EnvironmentValue otherKey("PYLO_KEY_DIR", (root_ + "/other-keys").c_str());
    PyloManager other;
    EXPECT_TRUE(other.LoadSettings());
    EXPECT_TRUE(other.SigningKey().IsEmpty()) << "sealed with another user's key";
    EXPECT_TRUE(other.SigningDomain().IsEmpty()) << "not a DNS name";
}

// Keys from DNS are off by default; the setting and its server come back
// after a save, and a server that is no IPv4 address (with its port) is
// refused when set and dropped when read.
TEST_F(PyloManagerSettings, TheDnsKeysSettingsComeBackAndABadServerIsDropped) {
    PyloManager fresh;
    ASSERT_TRUE(fresh.LoadSettings());
    EXPECT_FALSE(fresh.DnsKeys());
    EXPECT_TRUE(fresh.DnsServer().IsEmpty());

    PyloManager saved;
    // In turn: a host name, a colon without a port, a port above 65535, an IPv6 address, and an
    // address followed by other text.
    for (const char* bad : {"dns.example", "127.0.0.1:", "127.0.0.1:70000", "::1", "1.2.3.4 x"}) {
        EXPECT_FALSE(saved.SetDnsKeys(true, bad)) << bad;
        // A refused server leaves the flag off too, although true was passed with it.
        EXPECT_FALSE(saved.DnsKeys()) << bad;
    }
    ASSERT_TRUE(saved.SetDnsKeys(true, "127.0.0.1:5353"));
    ASSERT_TRUE(saved.SaveSettings());
    PyloManager loaded;
    ASSERT_TRUE(loaded.LoadSettings());
    EXPECT_TRUE(loaded.DnsKeys());
    EXPECT_EQ(Str(loaded.DnsServer()), "127.0.0.1:5353");

    // An edit by hand does not pass through SetDnsKeys, so the load must check the server again.
    // It still succeeds and leaves the server empty.
    ASSERT_TRUE(Key()["DnsServer"].Set("evil.example"));
    PyloManager edited;
    ASSERT_TRUE(edited.LoadSettings());
    EXPECT_TRUE(edited.DnsServer().IsEmpty()) << "the system's resolver instead";
}

}  // namespace
}  // namespace pylo::manager_testing
