// What the manager tests share: a private world of settings, keys and mail
// providers per test, a view of the manager's protected members, a recorder
// of the calls that reach its mail session, and a disk with no room.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/session/SessionCallObserver.h"
#include "tests/support/ScopedEnvironment.h"

namespace pylo::manager_testing {

std::string Str(const Chaine& text);
inline Chaine Text(const std::string& text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// The protected state of a manager, for the tests.
class ManagerProbe : public PyloManager {
public:
    ManagerProbe() = default;
    explicit ManagerProbe(const PyloManager& other) : PyloManager(other) {}
    using PyloManager::operator=;

    bool Loaded() const { return loaded_; }
    bool Scanned() const { return scanned_; }
    const Chaine& Dll() const { return dll_; }
    const Chaine& SubKey() const { return subKey_; }
    const Chaine& DataCriteria() const { return dataCriteria_; }
    const Chaine& DataCriteria2() const { return dataCriteria2_; }
    pylo::FAssociative<PyloCriteria, Chaine>& RecipientCriteria() { return recipientCriteria_; }
    pylo::FAssociative<PyloCriteria, Chaine>& SenderCriteria() { return senderCriteria_; }
    const pylo::ETimeStamp& LastCheckTime() const { return lastCheckTime_; }
    const Chaine& LastFolderSociety() const { return lastFolderSociety_; }
    PyloMailList& Pending() { return pending_; }
    PyloMailList& Discarded() { return discarded_; }
    EMapi::ESession& Session() { return session_; }
};

// Records the calls made on one session, as SessionCallObserver reports them.
class SessionCalls : public EMapi::SessionCallObserver {
public:
    explicit SessionCalls(const EMapi::EMapiSession& session);
    ~SessionCalls() override;
    SessionCalls(const SessionCalls&) = delete;
    SessionCalls& operator=(const SessionCalls&) = delete;

    void OnCall(const EMapi::EMapiSession& session, const char* call) override;
    // The calls so far, joined with " ", and forgets them.
    std::string Take();

private:
    const EMapi::EMapiSession* session_;
    SessionCallObserver* previous_;
    std::vector<std::string> calls_;
};

// Each test gets a fresh folder <root> holding:
//   settings/            the settings directory (PYLO_SETTINGS_DIR), with
//                        the user providers file settings/providers.conf
//   keys/                the key directory of the sealed password (PYLO_KEY_DIR)
//   system.conf          the system providers file
//   data/, mail/         the data directory and the Maildirs of the providers
// The providers: "Office mail" (the default) and "Archive" in the system file,
// "Home mail" in the user file, each a Maildir store with local delivery.
// The process-wide default provider and manager clock are put back after.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string SettingsDir() const { return root_ + "/settings"; }
    std::string SettingsFile() const { return SettingsDir() + "/settings.conf"; }
    std::string KeyDir() const { return root_ + "/keys"; }
    // The locator of a provider of this test's files; empty when unknown.
    static Chaine DllOf(const char* provider);
    // Rewrites the system providers file with "Office mail" at another store.
    void MoveOfficeMail();
    // Sends a message of this system, with data as its Data and subject text
    // and with reference, to the mailbox of "Office mail"
    // (office@example.org).
    void DeliverToOffice(const std::string& data = std::string(),
                         const std::string& reference = std::string());

    std::string root_;

private:
    std::vector<std::unique_ptr<pylo::testing_support::EnvironmentValue>> environment_;
};

// What call() returns when no file can be written: the soft file size limit
// is 0 (and SIGXFSZ ignored, so a write fails with EFBIG) while it runs.
template <class Call>
auto WithNoRoomForFiles(Call&& call) {
    rlimit saved{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved;
    none.rlim_cur = 0;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    const auto result = call();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    return result;
}

}  // namespace pylo::manager_testing
