// The provider, login and polling settings in memory, and what they send to
// the mail component: the default provider and the session's login.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "manager/PyloManager.h"
#include "platform/tesmo/EMapiSession.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

using EMapi::EMapiSession;

// Fixture for the provider tests. The default provider is read from the class EMapiSession, not
// from one session, so it is state that different managers share: what one manager sets, the next
// one finds and may overwrite.
class PyloManagerProvider : public ManagerTest {
protected:
    static std::string DefaultProvider() { return Str(EMapiSession::DefaultProvider()); }
};

TEST_F(PyloManagerProvider, AKnownProviderBringsItsDllAndMakesItTheDefault) {
    for (const char* name : {"Office mail", "Home mail", "archive"}) {
        // A new manager for each name, because a manager keeps its held DLL when a lookup finds
        // nothing. With a single manager, a failed lookup of the second name would leave the first
        // one's DLL in place. "archive" is spelt "Archive" in the other tests: the lookup still
        // finds a DLL, while Provider() returns the caller's letters.
        ManagerProbe manager;
        EXPECT_TRUE(manager.SetProvider(name));
        EXPECT_EQ(Str(manager.Provider()), name) << "stored as given";
        EXPECT_FALSE(manager.Dll().IsEmpty()) << name;
        EXPECT_EQ(Str(manager.Dll()), Str(DllOf(name)));
        EXPECT_EQ(DefaultProvider(), Str(manager.Dll()));
    }
}

// The held name is compared without regard to case, and an equal name returns true before any
// lookup. Two traps would show a lookup or a call: the provider list is changed, so a new lookup
// would alter Dll(), and the default is set to the Archive DLL, so a call would put back the held
// one.
TEST_F(PyloManagerProvider, TheHeldProviderInOtherLettersChangesNothing) {
    ManagerProbe manager;
    manager.SetProvider("Office mail");
    const std::string dll = Str(manager.Dll());
    // Another default, which SetProvider would replace if it called at all.
    ASSERT_TRUE(EMapiSession::SetDefaultProvider(DllOf("Archive")));
    MoveOfficeMail();
    EXPECT_TRUE(manager.SetProvider("OFFICE MAIL"));
    EXPECT_EQ(Str(manager.Provider()), "Office mail");
    EXPECT_EQ(Str(manager.Dll()), dll) << "not looked up again, although the list changed";
    EXPECT_EQ(DefaultProvider(), Str(DllOf("Archive")));
}

TEST_F(PyloManagerProvider, AnUnknownProviderKeepsTheHeldDllAndStillSetsTheDefault) {
    ManagerProbe manager;
    manager.SetProvider("Home mail");
    const std::string dll = Str(manager.Dll());
    // Emptied so that the value checked below can only come from the SetProvider call that
    // follows, not from the earlier one for "Home mail".
    ASSERT_TRUE(EMapiSession::SetDefaultProvider(Chaine()));
    EXPECT_TRUE(manager.SetProvider("Not on this machine"));
    EXPECT_EQ(Str(manager.Provider()), "Not on this machine");
    EXPECT_EQ(Str(manager.Dll()), dll);
    EXPECT_EQ(DefaultProvider(), dll);

    // A second manager holds no DLL to fall back on. The shared default still has the Home mail
    // DLL at this point, and the unknown name replaces it with an empty one.
    ManagerProbe fresh;
    EXPECT_TRUE(fresh.SetProvider("Not on this machine"));
    EXPECT_TRUE(fresh.Dll().IsEmpty()) << "nothing held, nothing found";
    EXPECT_EQ(DefaultProvider(), "");
}

TEST_F(PyloManagerProvider, AnEmptyProviderGoesBackToTheDefaultOfTheProvidersFiles) {
    ManagerProbe manager;
    EXPECT_TRUE(manager.SetProvider("")) << "equal to the held one: nothing happens";
    // A provider must be held first, otherwise the empty name equals the held one and returns
    // early, as just checked. Unlike an unknown name, which keeps the DLL, the empty name clears
    // both the DLL and the default.
    manager.SetProvider("Archive");
    ASSERT_EQ(DefaultProvider(), Str(DllOf("Archive")));
    EXPECT_TRUE(manager.SetProvider(""));
    EXPECT_TRUE(manager.Provider().IsEmpty());
    EXPECT_TRUE(manager.Dll().IsEmpty());
    EXPECT_EQ(DefaultProvider(), "");

    // With no provider set, the session uses the files' default provider.
    ASSERT_TRUE(manager.Session().Logon(false, false, true)) << Str(manager.Session().LastError());
    EXPECT_EQ(Str(manager.Session()->Provider().Name()), "Office mail");
}

TEST_F(PyloManagerProvider, ANewDllLogsTheSessionOffAndTheSameDllDoesNot) {
    ManagerProbe manager;
    manager.SetProvider("Office mail");
    ASSERT_TRUE(manager.Session().Logon(false, false, true)) << Str(manager.Session().LastError());
    // Attached after the logon, so that the logon itself is not among the recorded calls. Take()
    // hands over the calls since the previous Take(), which lets each step be checked alone.
    SessionCalls calls(manager.Session().Session());

    manager.SetProvider("Unknown here");  // keeps the DLL
    EXPECT_TRUE(manager.Session().IsLoggedOn());
    EXPECT_EQ(calls.Take(), "");

    // The DLL, not the name, decides on the logoff: "Unknown here" was a new name with the same
    // DLL and left the session open, whereas this name brings another DLL.
    manager.SetProvider("Home mail");
    EXPECT_FALSE(manager.Session().IsLoggedOn());
    EXPECT_EQ(calls.Take(), "Logoff()=1");
    EXPECT_EQ(DefaultProvider(), Str(DllOf("Home mail")));

    // The next logon uses the new default provider (its locator holds no name).
    ASSERT_TRUE(manager.Session().Logon(false, false, true));
    EXPECT_EQ(Str(manager.Session()->Provider().StoreUrl()), "maildir://" + root_ + "/mail/home/");
}

class PyloManagerLogin : public ManagerTest {};

// Values equal to the held ones stop before the session is called. User names are compared with
// case, unlike provider names.
TEST_F(PyloManagerLogin, EqualValuesSendNothingAndACaseChangeIsANewName) {
    ManagerProbe manager;
    SessionCalls calls(manager.Session().Session());
    EXPECT_TRUE(manager.SetLoginInfos(false, false, "", ""));
    EXPECT_EQ(calls.Take(), "") << "the values of a new manager";

    EXPECT_TRUE(manager.SetLoginInfos(true, true, "jdupont", "s3cret"));
    EXPECT_EQ(calls.Take(), "SetLoginInfo(\"jdupont\")=1");
    EXPECT_TRUE(manager.SetLoginInfos(true, true, "jdupont", "s3cret"));
    EXPECT_EQ(calls.Take(), "");

    EXPECT_TRUE(manager.SetLoginInfos(true, true, "JDupont", "s3cret"));
    EXPECT_EQ(Str(manager.UserName()), "JDupont");
    EXPECT_EQ(calls.Take(), "SetLoginInfo(\"JDupont\")=1");
    // The recorded text shows only the user name, so a changed password appears as the same
    // SetLoginInfo call once more, and the new value is checked through Password().
    EXPECT_TRUE(manager.SetLoginInfos(true, true, "JDupont", "S3CRET"));
    EXPECT_EQ(Str(manager.Password()), "S3CRET");
    EXPECT_EQ(calls.Take(), "SetLoginInfo(\"JDupont\")=1");
}

// One call of SetLoginInfos and its outcome. The field calls holds the expected session calls in
// order, separated by a space, and is empty when none may be made.
struct LoginChange {
    const char* name;
    bool keepConnected;
    bool explicitLogin;
    const char* user;
    bool loggedOnAfter;
    const char* calls;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const LoginChange& c, std::ostream* out) { *out << c.name; }

class PyloManagerLoginWhileLoggedOn : public ManagerTest,
                                      public ::testing::WithParamInterface<LoginChange> {};

// From a logged-on session with keep connected and explicit login clear.
TEST_P(PyloManagerLoginWhileLoggedOn, OnlyExplicitLoginLogsOff) {
    const LoginChange& c = GetParam();
    ManagerProbe manager;
    ASSERT_TRUE(manager.Session().Logon(false, false, true)) << Str(manager.Session().LastError());
    SessionCalls calls(manager.Session().Session());
    EXPECT_TRUE(manager.SetLoginInfos(c.keepConnected, c.explicitLogin, c.user, ""));
    EXPECT_EQ(manager.KeepConnected(), c.keepConnected);
    EXPECT_EQ(manager.UseExplicitLogin(), c.explicitLogin);
    EXPECT_EQ(Str(manager.UserName()), c.user);
    EXPECT_EQ(manager.Session().IsLoggedOn(), c.loggedOnAfter);
    // The text fixes the order too: with explicit login turned on, the session is logged off
    // before it receives the new login.
    EXPECT_EQ(calls.Take(), c.calls);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and made of letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, PyloManagerLoginWhileLoggedOn,
    ::testing::Values(LoginChange{"ExplicitLoginOn", false, true, "me@example.org", false,
                                  "Logoff()=1 SetLoginInfo(\"me@example.org\")=1"},
                      LoginChange{"KeepConnectedOnly", true, false, "", true,
                                  "SetLoginInfo(\"\")=1"},
                      LoginChange{"UserNameWithoutExplicitLogin", false, false, "jdupont", true,
                                  "SetLoginInfo(\"jdupont\")=1"},
                      LoginChange{"Unchanged", false, false, "", true, ""}),
    [](const ::testing::TestParamInfo<LoginChange>& info) { return std::string(info.param.name); });

TEST_F(PyloManagerLogin, TurningExplicitLoginOffLeavesTheSessionOpen) {
    ManagerProbe manager;
    // Explicit login is turned on before the logon, so the session is open when the flag is
    // cleared. Only the change from clear to set logs off; the reverse just sends the login again.
    manager.SetLoginInfos(false, true, "me@example.org", "");
    ASSERT_TRUE(manager.Session().Logon(false, false, true)) << Str(manager.Session().LastError());
    SessionCalls calls(manager.Session().Session());
    EXPECT_TRUE(manager.SetLoginInfos(false, false, "me@example.org", ""));
    EXPECT_TRUE(manager.Session().IsLoggedOn());
    EXPECT_EQ(calls.Take(), "SetLoginInfo(\"me@example.org\")=1");
}

// The interval passed in seconds and the one the manager must report, which differ only above the
// 32-bit range.
struct CheckCase {
    bool checkOnStart;
    bool autoRefresh;
    unsigned long checkTime;
    unsigned long expected;
};

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << "check on start " << c.checkOnStart << ", auto refresh " << c.autoRefresh
         << ", " << c.checkTime << " s";
}

class PyloManagerPolling : public ManagerTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PyloManagerPolling, SetCheckInfosStoresTheValuesAndLeavesTheSessionAlone) {
    const CheckCase& c = GetParam();
    ManagerProbe manager;
    // Logged on first, since a logoff caused by SetCheckInfos could not be seen on a closed
    // session.
    ASSERT_TRUE(manager.Session().Logon(false, false, true)) << Str(manager.Session().LastError());
    SessionCalls calls(manager.Session().Session());
    EXPECT_TRUE(manager.SetCheckInfos(c.checkOnStart, c.autoRefresh, c.checkTime));
    EXPECT_EQ(manager.CheckOnStart(), c.checkOnStart);
    EXPECT_EQ(manager.AutoRefresh(), c.autoRefresh);
    EXPECT_EQ(manager.CheckTime(), c.expected);
    EXPECT_TRUE(manager.Session().IsLoggedOn());
    EXPECT_EQ(calls.Take(), "");
    EXPECT_TRUE(manager.LastCheckTime().IsNull()) << "the polling state is the scan's";
}

constexpr unsigned long kLongest = std::numeric_limits<std::uint32_t>::max();

// Zero is stored as given, and values above 4294967295 are held at that limit. The last case tells
// a limit from a wrap: 4294967295 + 61 cut to 32 bits would be 60, a believable interval. The
// largest unsigned long cannot show this, as its low 32 bits already equal the limit. The sum
// relies on an unsigned long of 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PyloManagerPolling,
    ::testing::Values(CheckCase{false, false, 0, 0}, CheckCase{true, false, 60, 60},
                      CheckCase{false, true, 86400, 86400}, CheckCase{true, true, 1, 1},
                      CheckCase{true, true, kLongest, kLongest},
                      // Beyond 32 bits the longest interval, not a wrapped one.
                      CheckCase{false, false, std::numeric_limits<unsigned long>::max(), kLongest},
                      CheckCase{false, false, kLongest + 61ul, kLongest}));

}  // namespace
}  // namespace pylo::manager_testing
