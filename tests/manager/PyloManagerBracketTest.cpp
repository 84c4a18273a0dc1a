// The mail session bracket: which calls reach the session when an operation
// opens it (iBeforeMapi) and closes it (iAfterMapi), and in which order.
#include <gtest/gtest.h>

#include <string>

#include "manager/HostWindowHooks.h"
#include "manager/PyloManager.h"
#include "platform/tesmo/EMapiSession.h"
#include "tests/manager/ManagerTesting.h"

namespace pylo::manager_testing {
namespace {

class BracketProbe : public ManagerProbe {
public:
    using PyloManager::iAfterMapi;
    using PyloManager::iBeforeMapi;
};

// What a UI module's hook answers, set per test.
void* hostMainWindow = nullptr;
void* HostMainWindow() {
    return hostMainWindow;
}

class PyloManagerBracket : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        previousHook_ = HostWindowHooks::SetMainWindowHook(nullptr);
    }
    void TearDown() override {
        HostWindowHooks::SetMainWindowHook(previousHook_);
        hostMainWindow = nullptr;
        ManagerTest::TearDown();
    }

    // The calls one opening of a closed session makes, with an empty login.
    static std::string Opening(bool autoRefresh) {
        return std::string("SetLoginInfo(\"\")=1 SetDefaultParent(null)=1 Logon(") +
               (autoRefresh ? "1" : "0") + ",0,1)=1";
    }

private:
    HostWindowHooks::MainWindowHook previousHook_ = nullptr;
};

TEST_F(PyloManagerBracket, BeforeLoadSettingsNeitherSideCallsTheSession) {
    BracketProbe manager;
    manager.SetCheckInfos(false, true, 0);
    SessionCalls calls(manager.Session().Session());
    EXPECT_FALSE(manager.iBeforeMapi());
    EXPECT_FALSE(manager.iAfterMapi(true));
    EXPECT_FALSE(manager.iAfterMapi(false));
    EXPECT_EQ(calls.Take(), "");
    EXPECT_FALSE(manager.Session().IsLoggedOn());

    // Not even a session opened by other means is closed.
    ASSERT_TRUE(manager.Session().Logon(false, false, true));
    calls.Take();
    EXPECT_FALSE(manager.iBeforeMapi()) << "refused although logged on";
    EXPECT_FALSE(manager.iAfterMapi(true));
    EXPECT_EQ(calls.Take(), "");
    EXPECT_TRUE(manager.Session().IsLoggedOn());
}

TEST_F(PyloManagerBracket, LoadSettingsThatCannotReadStillOpensTheBracket) {
    WriteFile(root_ + "/not-a-directory", "x");
    testing_support::EnvironmentValue settings("PYLO_SETTINGS_DIR",
                                               (root_ + "/not-a-directory/settings").c_str());
    BracketProbe manager;
    ASSERT_FALSE(manager.LoadSettings());
    ASSERT_TRUE(manager.Loaded());
    SessionCalls calls(manager.Session().Session());
    EXPECT_TRUE(manager.iBeforeMapi()) << Str(manager.Session().LastError());
    EXPECT_EQ(calls.Take(), Opening(false));
}

TEST_F(PyloManagerBracket, OpeningHandsLoginAndParentThenLogsOnWithAutoRefresh) {
    for (bool autoRefresh : {false, true}) {
        SCOPED_TRACE(autoRefresh ? "auto refresh" : "no auto refresh");
        BracketProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetCheckInfos(false, autoRefresh, 0);
        SessionCalls calls(manager.Session().Session());
        EXPECT_TRUE(manager.iBeforeMapi()) << Str(manager.Session().LastError());
        EXPECT_EQ(calls.Take(), Opening(autoRefresh));
        EXPECT_TRUE(manager.Session().IsLoggedOn());

        // Already open: nothing is sent again.
        EXPECT_TRUE(manager.iBeforeMapi());
        EXPECT_EQ(calls.Take(), "");
    }
}

// With explicit login off the session logs on with the provider's default
// login, even when SetLoginInfos was given a profile name: a Maildir provider
// would otherwise open the mailbox named by that profile.
TEST_F(PyloManagerBracket, TheLoginHandedOverFollowsExplicitLogin) {
    BracketProbe manager;
    ASSERT_TRUE(manager.LoadSettings());
    SessionCalls calls(manager.Session().Session());

    manager.SetLoginInfos(false, true, "jdupont@example.org", "s3cret");
    calls.Take();
    ASSERT_TRUE(manager.iBeforeMapi()) << Str(manager.Session().LastError());
    EXPECT_EQ(calls.Take(),
              "SetLoginInfo(\"jdupont@example.org\")=1 SetDefaultParent(null)=1 Logon(0,0,1)=1");
    EXPECT_EQ(Str(manager.Session()->Identity().Address()), "jdupont@example.org");

    // Turning explicit login off leaves the session open (and its mailbox).
    manager.SetLoginInfos(false, false, "jdupont@example.org", "s3cret");
    ASSERT_TRUE(manager.Session().IsLoggedOn());
    manager.iAfterMapi(true);
    calls.Take();
    ASSERT_TRUE(manager.iBeforeMapi()) << Str(manager.Session().LastError());
    EXPECT_EQ(calls.Take(), Opening(false));
    EXPECT_EQ(Str(manager.Session()->Identity().Address()), "office@example.org");
}

TEST_F(PyloManagerBracket, AFailedLogonReportsFalseAndKeepsWhatWasHandedOver) {
    // The store of the default provider lies below a regular file.
    WriteFile(root_ + "/blocker", "not a directory");
    WriteFile(root_ + "/system.conf",
              "[Office mail]\nstore = maildir://" + root_ +
                  "/blocker/office/\ntransport = local\naddress = office@example.org\n"
                  "default = yes\n\n");
    BracketProbe manager;
    ASSERT_TRUE(manager.LoadSettings());
    manager.SetLoginInfos(false, true, "jdupont@example.org", "s3cret");
    hostMainWindow = &hostMainWindow;
    HostWindowHooks::SetMainWindowHook(&HostMainWindow);
    SessionCalls calls(manager.Session().Session());

    EXPECT_FALSE(manager.iBeforeMapi());
    EXPECT_EQ(calls.Take(),
              "SetLoginInfo(\"jdupont@example.org\")=1 SetDefaultParent(window)=1 Logon(0,0,1)=0");
    EXPECT_EQ(Str(manager.LastError()), Str(manager.Session().LastError())) << "the session's reason";
    EXPECT_FALSE(manager.LastError().IsEmpty());
    EXPECT_EQ(Str(manager.LastError()).find("s3cret"), std::string::npos);
    EXPECT_FALSE(manager.Session().IsLoggedOn());
    EXPECT_EQ(manager.Session()->DefaultParent(), &hostMainWindow);
    EXPECT_TRUE(manager.iAfterMapi(true)) << "nothing to close";
    EXPECT_EQ(calls.Take(), "");
}

TEST_F(PyloManagerBracket, TheParentIsTheHostsMainWindowOrNone) {
    int window = 0;
    struct Case {
        const char* name;
        bool hook;
        void* answer;
        const char* reported;
    } const cases[] = {
        {"no UI module", false, nullptr, "SetDefaultParent(null)=1"},
        {"no main window", true, nullptr, "SetDefaultParent(null)=1"},
        {"a main window", true, &window, "SetDefaultParent(window)=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hostMainWindow = c.answer;
        HostWindowHooks::SetMainWindowHook(c.hook ? &HostMainWindow : nullptr);
        BracketProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        // A parent left from another opening must be replaced, not kept.
        int stale = 0;
        manager.Session()->SetDefaultParent(&stale);
        SessionCalls calls(manager.Session().Session());
        ASSERT_TRUE(manager.iBeforeMapi());
        EXPECT_EQ(calls.Take(),
                  std::string("SetLoginInfo(\"\")=1 ") + c.reported + " Logon(0,0,1)=1");
        EXPECT_EQ(manager.Session()->DefaultParent(), c.answer);
    }
}

TEST_F(PyloManagerBracket, ClosingFollowsKeepConnectedAndTheCallersPermission) {
    struct Case {
        bool keepConnected;
        bool mayClose;
        bool loggedOn;
        bool result;
        const char* calls;
        bool loggedOnAfter;
    } const cases[] = {
        {false, true, true, true, "Logoff()=1", false},
        {false, true, false, true, "", false},
        {false, false, true, true, "", true},
        {false, false, false, false, "", false},
        {true, true, true, true, "", true},
        {true, true, false, false, "", false},
        {true, false, true, true, "", true},
        {true, false, false, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep connected " << c.keepConnected << ", may close "
                                        << c.mayClose << ", logged on " << c.loggedOn);
        BracketProbe manager;
        ASSERT_TRUE(manager.LoadSettings());
        manager.SetLoginInfos(c.keepConnected, false, "", "");
        if (c.loggedOn) {
            ASSERT_TRUE(manager.iBeforeMapi());
        }
        SessionCalls calls(manager.Session().Session());
        EXPECT_EQ(manager.iAfterMapi(c.mayClose), c.result);
        EXPECT_EQ(calls.Take(), c.calls);
        EXPECT_EQ(manager.Session().IsLoggedOn(), c.loggedOnAfter);
    }
}

// Operations in a row, as the message operations bracket themselves: the
// session stays open while something is pending and opens again, with the
// login handed over again, after it was closed.
TEST_F(PyloManagerBracket, ASessionLeftOpenIsReusedAndAClosedOneReopened) {
    BracketProbe manager;
    ASSERT_TRUE(manager.LoadSettings());
    manager.SetCheckInfos(false, true, 0);
    SessionCalls calls(manager.Session().Session());

    ASSERT_TRUE(manager.iBeforeMapi());
    manager.iAfterMapi(false);  // something still pending
    ASSERT_TRUE(manager.iBeforeMapi());
    manager.iAfterMapi(true);  // the list ran empty
    ASSERT_TRUE(manager.iBeforeMapi());
    EXPECT_EQ(calls.Take(), Opening(true) + " Logoff()=1 " + Opening(true));

    // A copy shares the session, and so its state.
    BracketProbe copy;
    copy = manager;
    EXPECT_TRUE(copy.iBeforeMapi());
    EXPECT_TRUE(copy.iAfterMapi(true));
    EXPECT_FALSE(manager.Session().IsLoggedOn());
    EXPECT_EQ(calls.Take(), "Logoff()=1");
}

TEST_F(PyloManagerBracket, WithKeepConnectedTheSessionStaysOpenUntilASettingCloses) {
    BracketProbe manager;
    ASSERT_TRUE(manager.LoadSettings());
    manager.SetLoginInfos(true, false, "", "");
    SessionCalls calls(manager.Session().Session());
    for (int operation = 0; operation < 3; ++operation) {
        ASSERT_TRUE(manager.iBeforeMapi());
        EXPECT_TRUE(manager.iAfterMapi(true));
    }
    EXPECT_EQ(calls.Take(), Opening(false)) << "one logon for all three";

    manager.SetProvider("Home mail");  // a new DLL logs off
    EXPECT_EQ(calls.Take(), "Logoff()=1");
    ASSERT_TRUE(manager.iBeforeMapi());
    EXPECT_EQ(calls.Take(), Opening(false));
    EXPECT_EQ(Str(manager.Session()->Provider().StoreUrl()), "maildir://" + root_ + "/mail/home/");
}

}  // namespace
}  // namespace pylo::manager_testing
