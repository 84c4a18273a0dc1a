// The manager's OAuth 2.0 sign-in against the test servers: a person signs
// in once with the device flow, the refresh token is sealed into the
// settings and serves the next runs, each rotation written at once, and a
// revoked one is dropped; an unattended installation keeps its assertion key
// sealed. No token or key is ever in the settings file in the clear.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/oauth/TokenClient.h"
#include "platform/tesmo/protection/DataProtection.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "platform/tesmo/registry/ERegValue.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/support/DeviceApproval.h"
#include "tests/support/ServerProviders.h"

namespace pylo::manager_testing {
namespace {

using testing_support::Servers;

constexpr const char* kDevice = "Fixture Sign-in";
constexpr const char* kService = "Fixture Service";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ManagerOAuth : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        const auto& oauth = Servers().oauth;
        const std::string endpoints = "auth = oauth2\ntoken-endpoint = " + oauth.tokenEndpoint +
                                      "\ndevice-endpoint = " + oauth.deviceEndpoint +
                                      "\nscope = " + oauth.scope + "\nneed-login = yes\n";
        std::ofstream(SettingsDir() + "/providers.conf", std::ios::app)
            << testing_support::ServerProviderEntry(
                   kDevice, endpoints + "grant = device\nclient-id = " + oauth.deviceClient + "\n")
            << testing_support::ServerProviderEntry(
                   kService, endpoints + "grant = client-credentials\nclient-id = " +
                                 oauth.serviceClient + "\n");
    }

    // The manager of a new run: settings loaded, provider and login set.
    void Use(PyloManager& manager, const char* provider, const std::string& login) {
        ASSERT_TRUE(manager.LoadSettings());
        ASSERT_TRUE(manager.SetProvider(provider));
        manager.SetLoginInfos(false, true, login.c_str(), "");
    }

    // The login test of the manager's provider, with its sign-in.
    bool LoginWorks(const PyloManager& manager, Chaine& why) {
        EMapi::MapiManager provider;
        if (!manager.CurrentProvider(provider, why)) return false;
        return provider.LoginIsOk(false, manager.UserName(), Chaine(), &why, manager.OAuthSignIn());
    }

    // The refresh token the settings hold, opened; empty when none.
    std::string StoredRefreshToken() const {
        ERegKey key(PyloManager::kDefaultSubKey, ERegKey::kApplicationRoot);
        std::vector<unsigned char> sealed;
        Chaine clear;
        if (!key["OAuthRefresh"].GetBinary(sealed)) return {};
        EXPECT_TRUE(DataProtection::Unprotect(sealed.data(), sealed.size(), clear));
        return Str(clear);
    }
};

TEST_F(ManagerOAuth, APersonSignsInOnceAndEachRotatedRefreshTokenIsWrittenAtOnce) {
    const auto& oauth = Servers().oauth;
    const auto* alice = Servers().User("alice");
    ASSERT_NE(alice, nullptr);
    std::vector<std::string> seen;
    {
        PyloManager first;
        Use(first, kDevice, alice->address);
        ASSERT_TRUE(first.SaveSettings());
        Chaine why;
        EXPECT_FALSE(LoginWorks(first, why));
        EXPECT_NE(Str(why).find("sign in again; no password was sent"), std::string::npos)
            << Str(why);

        EMapi::OAuthSignIn::DeviceCode code;
        ASSERT_TRUE(first.StartOAuthSignIn(code, why)) << Str(why);
        std::string problem;
        bool approved = false;
        std::thread person([&] {
            approved = testing_support::DeviceApproval::Approve(
                code.verificationUri, Servers().caCert, code.userCode, alice->address,
                alice->password, problem);
        });
        const bool finished = first.FinishOAuthSignIn(30, why);
        person.join();
        ASSERT_TRUE(approved) << problem;
        ASSERT_TRUE(finished) << Str(why);
        EXPECT_TRUE(first.OAuthSignedIn());
        seen.push_back(StoredRefreshToken());
        ASSERT_FALSE(seen.back().empty()) << "the refresh token is sealed at once";
        ASSERT_TRUE(LoginWorks(first, why)) << Str(why);
    }

    // Each run starts without an access token: its first logon refreshes,
    // and the rotated token is in the settings before the logon ends (the
    // next run would otherwise use a spent one, and the server would end the
    // whole sign-in).
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        PyloManager next;
        Use(next, kDevice, alice->address);
        EXPECT_TRUE(next.OAuthSignedIn());
        Chaine why;
        ASSERT_TRUE(LoginWorks(next, why)) << Str(why);
        seen.push_back(StoredRefreshToken());
        EXPECT_NE(seen.back(), seen[seen.size() - 2]);
    }

    const std::string signedIn = ReadAll(SettingsFile());
    EXPECT_NE(signedIn.find("OAuthRefresh"), std::string::npos);

    // Revoked elsewhere: sign in again, the stored token removed, and no loop.
    EMapi::TokenAnswer revoked;
    EMapi::TokenClient::Post(oauth.revocationEndpoint, Servers().caCert.c_str(), 10,
                             {{"client_id", oauth.deviceClient}, {"token", seen.back()}},
                             EMapi::TokenClient::Endpoint::Token, revoked);
    PyloManager last;
    Use(last, kDevice, alice->address);
    Chaine why;
    EXPECT_FALSE(LoginWorks(last, why));
    EXPECT_NE(Str(why).find("sign in again; no password was sent"), std::string::npos) << Str(why);
    EXPECT_EQ(StoredRefreshToken(), "");
    EXPECT_FALSE(last.OAuthSignedIn());

    const std::string settings = ReadAll(SettingsFile());
    EXPECT_EQ(settings.find("OAuthRefresh"), std::string::npos);
    for (const std::string& token : seen) {
        EXPECT_EQ(signedIn.find(token), std::string::npos) << "a refresh token in the clear";
        EXPECT_EQ(Str(why).find(token), std::string::npos);
    }
}

TEST_F(ManagerOAuth, AnUnattendedInstallationKeepsItsAssertionKeySealed) {
    const auto& oauth = Servers().oauth;
    const std::string key = ReadAll(oauth.serviceKey);
    {
        PyloManager setup;
        Use(setup, kService, oauth.serviceMailbox);
        ASSERT_TRUE(setup.SaveSettings());
        ASSERT_TRUE(setup.SetOAuthSecrets("", key));
    }
    PyloManager service;
    Use(service, kService, oauth.serviceMailbox);
    Chaine why;
    EXPECT_TRUE(LoginWorks(service, why)) << Str(why);
    EXPECT_FALSE(service.OAuthSignedIn()) << "client credentials need no refresh token";
    // The manager's own session logs on with the sign-in: with nothing
    // pending, GetMessage finds no mail, and says nothing went wrong.
    PyloMsg msg;
    EXPECT_FALSE(service.GetMessage(msg));
    EXPECT_TRUE(service.LastError().IsEmpty()) << Str(service.LastError());

    const std::string settings = ReadAll(SettingsFile());
    EXPECT_NE(settings.find("OAuthKey"), std::string::npos);
    // Any line of the key's base64 body would give it away.
    const std::string body = key.substr(key.find('\n') + 1, 40);
    EXPECT_EQ(settings.find(body), std::string::npos) << "the assertion key in the clear";

    // Removed again, the installation cannot sign in.
    ASSERT_TRUE(service.SetOAuthSecrets("", ""));
    PyloManager without;
    Use(without, kService, oauth.serviceMailbox);
    EXPECT_FALSE(LoginWorks(without, why));
    EXPECT_NE(Str(why).find("no client secret or assertion key"), std::string::npos) << Str(why);
}

}  // namespace
}  // namespace pylo::manager_testing
