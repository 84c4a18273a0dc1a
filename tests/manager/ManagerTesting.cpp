#include "tests/manager/ManagerTesting.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/ChaineFile.h"
#include "manager/ManagerClock.h"
#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/registry/ERegKey.h"

namespace pylo::manager_testing {

namespace {

// The temporary directory of this test program: a directory of its own, so
// that the checks for leftover temporary files see only this program's files
// while other test programs run beside it. Set before any test, since the
// temporary directory is read once per process.
class TemporaryDirectoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") +
                              "/pylo-manager-tmp-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
        if (base != nullptr) old_ = base;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    void TearDown() override {
        if (old_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_.c_str(), 1);
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::string path_;
    std::string old_;
};

[[maybe_unused]] ::testing::Environment* const kTemporaryDirectory =
    ::testing::AddGlobalTestEnvironment(new TemporaryDirectoryEnvironment);

}  // namespace

std::string Str(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

SessionCalls::SessionCalls(const EMapi::EMapiSession& session)
    : session_(&session), previous_(Install(this)) {}

SessionCalls::~SessionCalls() {
    Install(previous_);
}

void SessionCalls::OnCall(const EMapi::EMapiSession& session, const char* call) {
    if (&session == session_) calls_.emplace_back(call);
}

std::string SessionCalls::Take() {
    std::string joined;
    for (const std::string& call : calls_) joined += (joined.empty() ? "" : " ") + call;
    calls_.clear();
    return joined;
}

namespace {

std::string Provider(const std::string& name, const std::string& store, const std::string& address,
                     bool isDefault) {
    return "[" + name + "]\nstore = maildir://" + store +
           "/\ntransport = local\naddress = " + address +
           "\ndefault = " + (isDefault ? "yes" : "no") + "\n\n";
}

}  // namespace

void ManagerTest::SetUp() {
    std::string pattern = Str(TempDirectory()) + "pylo-manager-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(mkdir(SettingsDir().c_str(), 0700), 0);
    using pylo::testing_support::EnvironmentValue;
    environment_.push_back(
        std::make_unique<EnvironmentValue>("PYLO_SETTINGS_DIR", SettingsDir().c_str()));
    environment_.push_back(std::make_unique<EnvironmentValue>("PYLO_KEY_DIR", KeyDir().c_str()));
    environment_.push_back(
        std::make_unique<EnvironmentValue>("XDG_DATA_HOME", (root_ + "/data").c_str()));
    environment_.push_back(
        std::make_unique<EnvironmentValue>("PYLO_LOCAL_ADDRESS", "me@example.org"));
    WriteFile(root_ + "/system.conf",
              Provider("Office mail", root_ + "/mail/office", "office@example.org", true) +
                  Provider("Archive", root_ + "/mail/archive", "archive@example.org", false));
    WriteFile(SettingsDir() + "/providers.conf",
              Provider("Home mail", root_ + "/mail/home", "home@example.org", false));
    ASSERT_TRUE(EMapi::EMapiSetting::SetSystemProvidersFile(Text(root_ + "/system.conf")));
    ASSERT_TRUE(EMapi::EMapiSession::SetDefaultProvider(Chaine()));
}

void ManagerTest::TearDown() {
    EMapi::EMapiSession::SetDefaultProvider(Chaine());
    EMapi::EMapiSetting::SetSystemProvidersFile(Chaine());
    ERegKey::SetApplicationRoot(Chaine());
    ManagerClock::Set(pylo::ETimeStamp());
    environment_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

Chaine ManagerTest::DllOf(const char* provider) {
    EMapi::EMapiSetting providers;
    EXPECT_TRUE(providers.ReadSettings());
    return providers.GetDll(provider);
}

void ManagerTest::DeliverToOffice(const std::string& data, const std::string& reference) {
    EMapi::ESession sender;
    ASSERT_TRUE(sender.Logon(false, false, true)) << Str(sender.LastError());
    PyloMsg msg;
    msg.Recipient().Set("Office", "office@example.org", "", "", "", "");
    msg.Data() = Text(data);
    msg.Reference() = Text(reference);
    msg.SetSubject(Text(data));
    EMapi::EMessage mail;
    EMapi::EListRecipients list;
    ASSERT_TRUE(msg.ToMsg(mail, list));
    ASSERT_TRUE(sender.SendMail(mail, list, false)) << Str(sender.LastError());
}

void ManagerTest::MoveOfficeMail() {
    WriteFile(root_ + "/system.conf",
              Provider("Office mail", root_ + "/mail/office2", "office@example.org", true) +
                  Provider("Archive", root_ + "/mail/archive", "archive@example.org", false));
}

}  // namespace pylo::manager_testing
