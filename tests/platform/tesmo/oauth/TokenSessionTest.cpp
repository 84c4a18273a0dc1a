// Sessions that log on with OAuth 2.0 access tokens, against the real test
// servers: the authorization server gives the tokens, Dovecot checks them at
// each IMAP and POP3 login and for Postfix's SASL. The unattended sign-in
// with a client assertion or a secret, a person's device sign-in approved
// on the server's pages, rotation, expiry between two scans, revocation,
// and a user who never approves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ERecipient.h"
#include "platform/tesmo/ESession.h"
#include "platform/tesmo/oauth/OAuthSignIn.h"
#include "platform/tesmo/oauth/TokenClient.h"
#include "platform/tesmo/protection/SecretBuffer.h"
#include "tests/support/DeviceApproval.h"
#include "tests/support/ServerProviders.h"

namespace {

using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ERecipient;
using EMapi::ESession;
using EMapi::MapiManager;
using EMapi::OAuthSignIn;
using pylo::Chaine;
using pylo::testing_support::DeviceApproval;
using pylo::testing_support::Servers;
using Store = pylo::testing_support::ServerStore;

std::string Text(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string UniqueSubject(const std::string& what) {
    return "Pylo token test " + what + " " +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

MapiManager TokenProvider(Store store, MapiManager::Grant grant, const std::string& clientId) {
    MapiManager provider = pylo::testing_support::ServerProvider(store);
    provider.SetName("Token Test");
    provider.SetAuthMode(MapiManager::Auth::OAuth2);
    provider.SetOAuthGrant(grant);
    EXPECT_TRUE(provider.SetTokenEndpoint(Servers().oauth.tokenEndpoint.c_str()));
    EXPECT_TRUE(provider.SetDeviceEndpoint(Servers().oauth.deviceEndpoint.c_str()));
    EXPECT_TRUE(provider.SetClientId(clientId.c_str()));
    EXPECT_TRUE(provider.SetScope(Servers().oauth.scope.c_str()));
    return provider;
}

// Every refresh token the sign-in handed over to be written, in order.
struct Written {
    std::vector<std::string> tokens;
    void Attach(OAuthSignIn& signIn) {
        signIn.SetRotated([this](std::string_view token) { tokens.emplace_back(token); });
    }
};

bool LogOn(ESession& session, const MapiManager& provider,
           const std::shared_ptr<OAuthSignIn>& signIn, const std::string& login) {
    session->SetProvider(provider);
    session->SetOAuthSignIn(signIn);
    session.SetLoginInfo(login.c_str(), "");
    return session.Logon(false, true, true);
}

// Walks the inbox until subject shows up; false after the timeout.
bool Finds(ESession& session, const std::string& subject) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        Chaine id;
        while (session.FindNextMessageID(id, false)) {
            EMessage header;
            if (session.GetMessageHeader(id, header) && Text(header.Subject()) == subject) {
                return session.DeleteMessage(id);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!session.Logon(true, true, true)) return false;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool SendTo(ESession& session, const std::string& to, const std::string& subject) {
    EMessage mail;
    mail.Subject() = subject.c_str();
    mail.Body() = "sent with a token\r\n";
    EListRecipients list;
    list.To().Append(ERecipient("", to.c_str()));
    return session.SendMail(mail, list, false);
}

// A device sign-in of user, approved on the pages by a "person" in a thread
// of its own while the sign-in polls.
void SignInWithDevice(OAuthSignIn& signIn, const MapiManager& provider, const std::string& user) {
    const auto* person = Servers().User(user);
    ASSERT_NE(person, nullptr);
    OAuthSignIn::DeviceCode code;
    Chaine error;
    ASSERT_TRUE(signIn.StartDevice(provider, code, error)) << Text(error);
    EXPECT_EQ(code.verificationUri, Servers().oauth.verificationUrl);
    EXPECT_FALSE(code.userCode.empty());
    std::string why;
    bool approved = false;
    std::thread browser([&] {
        approved = DeviceApproval::Approve(code.verificationUri, Servers().caCert, code.userCode,
                                           person->address, person->password, why);
    });
    const bool finished = signIn.FinishDevice(provider, 30, error);
    browser.join();
    ASSERT_TRUE(approved) << why;
    ASSERT_TRUE(finished) << Text(error);
    EXPECT_TRUE(signIn.HasRefreshToken());
}

TEST(TokenSession, AnUnattendedInstallationScansAndSendsWithItsAssertionOrSecret) {
    const auto& oauth = Servers().oauth;
    auto assertion = std::make_shared<OAuthSignIn>();
    ASSERT_TRUE(assertion->SetAssertionKey(ReadFile(oauth.serviceKey)));
    auto secret = std::make_shared<OAuthSignIn>();
    ASSERT_TRUE(secret->SetClientSecret(oauth.serviceSecret));
    struct Case {
        const char* name;
        Store store;
        std::shared_ptr<OAuthSignIn> signIn;
        std::string client;
    };
    const Case cases[] = {
        {"IMAP STARTTLS, assertion", Store::ImapStartTls, assertion, oauth.serviceClient},
        {"IMAPS, assertion", Store::Imaps, assertion, oauth.serviceClient},
        {"POP3 STLS, secret", Store::Pop3StartTls, secret, oauth.serviceSecretClient},
        {"POP3S, assertion", Store::Pop3s, assertion, oauth.serviceClient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MapiManager provider =
            TokenProvider(c.store, MapiManager::Grant::ClientCredentials, c.client);
        ESession session;
        ASSERT_TRUE(LogOn(session, provider, c.signIn, oauth.serviceMailbox))
            << Text(session.LastError());
        const std::string subject = UniqueSubject(c.name);
        ASSERT_TRUE(SendTo(session, oauth.serviceMailbox, subject)) << Text(session.LastError());
        EXPECT_TRUE(Finds(session, subject)) << Text(session.LastError());
    }
}

TEST(TokenSession, ATokenOfAnotherMailboxOrAWrongKeyIsRefusedWithoutEchoingIt) {
    const auto& oauth = Servers().oauth;
    auto signIn = std::make_shared<OAuthSignIn>();
    ASSERT_TRUE(signIn->SetAssertionKey(ReadFile(oauth.serviceKey)));
    const MapiManager provider =
        TokenProvider(Store::Imaps, MapiManager::Grant::ClientCredentials, oauth.serviceClient);
    for (const Store store : {Store::Imaps, Store::Pop3s}) {
        ESession session;
        const MapiManager other =
            TokenProvider(store, MapiManager::Grant::ClientCredentials, oauth.serviceClient);
        EXPECT_FALSE(LogOn(session, other, signIn, Servers().User("alice")->address));
        const std::string error = Text(session.LastError());
        EXPECT_NE(error.find("the login with a token was refused"), std::string::npos) << error;
        std::shared_ptr<const pylo::SecretBuffer> token;
        Chaine why;
        ASSERT_TRUE(signIn->AccessToken(other, token, why)) << Text(why);
        const std::string held(reinterpret_cast<const char*>(token->Data()), token->Size());
        EXPECT_EQ(error.find(held), std::string::npos) << "the error shows the token";
    }

    // The mail servers' key is none of the client's: no token, no login.
    auto wrong = std::make_shared<OAuthSignIn>();
    ASSERT_TRUE(wrong->SetAssertionKey(ReadFile(Servers().serverKey)));
    ESession session;
    EXPECT_FALSE(LogOn(session, provider, wrong, oauth.serviceMailbox));
    EXPECT_NE(Text(session.LastError()).find("gave no access token"), std::string::npos)
        << Text(session.LastError());
}

TEST(TokenSession, DeviceSignInRotatesItsRefreshTokenAndARevokedOneAsksToSignInAgain) {
    const auto& oauth = Servers().oauth;
    const std::string alice = Servers().User("alice")->address;
    const MapiManager provider =
        TokenProvider(Store::ImapStartTls, MapiManager::Grant::Device, oauth.deviceClient);
    auto signIn = std::make_shared<OAuthSignIn>();
    Written written;
    written.Attach(*signIn);
    SignInWithDevice(*signIn, provider, "alice");
    ASSERT_EQ(written.tokens.size(), 1u) << "the first refresh token is written at once";

    ESession session;
    ASSERT_TRUE(LogOn(session, provider, signIn, alice)) << Text(session.LastError());
    const std::string subject = UniqueSubject("device");
    ASSERT_TRUE(SendTo(session, alice, subject)) << Text(session.LastError());
    EXPECT_TRUE(Finds(session, subject)) << Text(session.LastError());
    EXPECT_EQ(written.tokens.size(), 1u) << "a held access token needs no refresh";

    // A refresh rotates the refresh token, handed over before the logon ends.
    signIn->ForgetAccessToken();
    ASSERT_TRUE(LogOn(session, provider, signIn, alice)) << Text(session.LastError());
    ASSERT_EQ(written.tokens.size(), 2u);
    EXPECT_NE(written.tokens[1], written.tokens[0]);
    EXPECT_FALSE(written.tokens[1].empty());

    // Revoked elsewhere: the next refresh is refused, the token dropped.
    EMapi::TokenAnswer revoked;
    EMapi::TokenClient::Post(oauth.revocationEndpoint, Servers().caCert.c_str(), 10,
                             {{"client_id", oauth.deviceClient}, {"token", written.tokens[1]}},
                             EMapi::TokenClient::Endpoint::Token, revoked);
    signIn->ForgetAccessToken();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(LogOn(session, provider, signIn, alice));
        const std::string error = Text(session.LastError());
        EXPECT_NE(error.find("sign in again; no password was sent"), std::string::npos) << error;
        for (const std::string& token : written.tokens) {
            if (!token.empty()) {
                EXPECT_EQ(error.find(token), std::string::npos) << error;
            }
        }
        if (attempt == 1) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100))
                << "the second logon asks nobody";
        }
    }
    ASSERT_EQ(written.tokens.size(), 3u) << "the refused token is dropped where it is kept";
    EXPECT_EQ(written.tokens[2], "");
    EXPECT_FALSE(signIn->HasRefreshToken());

    // Nothing of the sign-in reaches a log of the servers (the
    // authorization server's, Dovecot's, Postfix's).
    for (const auto& entry : std::filesystem::directory_iterator(Servers().stateDir + "/log")) {
        const std::string log = ReadFile(entry.path().string());
        for (const std::string& token : written.tokens) {
            if (!token.empty()) {
                EXPECT_EQ(log.find(token), std::string::npos) << entry.path();
            }
        }
    }
}

// A device client with a secret of its own gives it at every request.
TEST(TokenSession, ADeviceClientWithASecretSignsInAndRefreshesWithIt) {
    const auto& oauth = Servers().oauth;
    const std::string carol = Servers().User("carol")->address;
    const MapiManager provider =
        TokenProvider(Store::Imaps, MapiManager::Grant::Device, oauth.confidentialClient);
    auto signIn = std::make_shared<OAuthSignIn>();
    ASSERT_TRUE(signIn->SetClientSecret(oauth.confidentialSecret));
    SignInWithDevice(*signIn, provider, "carol");
    signIn->ForgetAccessToken();
    ESession session;
    EXPECT_TRUE(LogOn(session, provider, signIn, carol)) << Text(session.LastError());
}

// Bob signed in over POP3S with the client whose access tokens live 4 s.
class ShortLivedToken : public ::testing::Test {
protected:
    void SetUp() override {
        written.Attach(*signIn);
        SignInWithDevice(*signIn, provider, "bob");
        expiresAt = signIn->ExpiresAt();
        ASSERT_GT(expiresAt, 0);
    }
    // Past the token's lifetime: Dovecot would refuse it.
    void WaitTillItRunsOut() const {
        while (std::time(nullptr) <= expiresAt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const std::string bob = Servers().User("bob")->address;
    const MapiManager provider =
        TokenProvider(Store::Pop3s, MapiManager::Grant::Device, Servers().oauth.shortClient);
    std::shared_ptr<OAuthSignIn> signIn = std::make_shared<OAuthSignIn>();
    Written written;
    std::int64_t expiresAt = 0;
};

TEST_F(ShortLivedToken, AnAccessTokenThatRunsOutBetweenTwoScansIsRenewedSilently) {
    ESession session;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(LogOn(session, provider, signIn, bob)) << Text(session.LastError());
    const auto held = std::chrono::steady_clock::now() - start;
    Chaine id;
    session.FindNextMessageID(id, false);
    session.Logoff();
    EXPECT_EQ(written.tokens.size(), 1u);

    WaitTillItRunsOut();
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(LogOn(session, provider, signIn, bob)) << Text(session.LastError());
    const auto refreshed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(written.tokens.size(), 2u) << "the refresh rotated the refresh token";
    EXPECT_GT(signIn->ExpiresAt(), expiresAt);
    id = Chaine();
    session.FindNextMessageID(id, false);
    EXPECT_TRUE(session.LastError().IsEmpty()) << Text(session.LastError());
    // The refresh alone, a few times (each rotates the refresh token).
    std::vector<std::chrono::steady_clock::duration> refreshes;
    for (int i = 0; i < 5; ++i) {
        signIn->ForgetAccessToken();
        std::shared_ptr<const pylo::SecretBuffer> token;
        Chaine why;
        start = std::chrono::steady_clock::now();
        ASSERT_TRUE(signIn->AccessToken(provider, token, why)) << Text(why);
        refreshes.push_back(std::chrono::steady_clock::now() - start);
    }
    std::sort(refreshes.begin(), refreshes.end());
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    std::printf(
        "logon with a held token: %lld us; with a refresh: %lld us; refresh alone "
        "(median of 5): %lld us\n",
        static_cast<long long>(duration_cast<microseconds>(held).count()),
        static_cast<long long>(duration_cast<microseconds>(refreshed).count()),
        static_cast<long long>(duration_cast<microseconds>(refreshes[2]).count()));
}

// POP3 shows new mail only to a new login: a session kept past its token's
// lifetime logs in again with a fresh token, not the one that ran out.
TEST_F(ShortLivedToken, AKeptPop3SessionLogsInAgainWithAFreshToken) {
    ESession session;
    ASSERT_TRUE(LogOn(session, provider, signIn, bob)) << Text(session.LastError());
    Chaine id;
    while (session.FindNextMessageID(id, false)) {
    }
    ASSERT_TRUE(session.LastError().IsEmpty()) << Text(session.LastError());
    WaitTillItRunsOut();
    // The walk starts again, in the same session.
    id = Chaine();
    session.FindNextMessageID(id, false);
    EXPECT_TRUE(session.LastError().IsEmpty()) << Text(session.LastError());
    EXPECT_EQ(written.tokens.size(), 2u) << "the second login refreshed the token";
    EXPECT_GT(signIn->ExpiresAt(), expiresAt);
    session.Logoff();
}

TEST(TokenSession, ASignInNobodyApprovesEndsAtItsDeadlineOrWhenCancelled) {
    const MapiManager provider =
        TokenProvider(Store::Imaps, MapiManager::Grant::Device, Servers().oauth.deviceClient);
    OAuthSignIn signIn;
    Written written;
    written.Attach(signIn);
    OAuthSignIn::DeviceCode code;
    Chaine error;
    ASSERT_TRUE(signIn.StartDevice(provider, code, error)) << Text(error);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(signIn.FinishDevice(provider, 2, error));
    EXPECT_NE(Text(error).find("not approved in time"), std::string::npos) << Text(error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

    ASSERT_TRUE(signIn.StartDevice(provider, code, error)) << Text(error);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        signIn.Cancel();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(signIn.FinishDevice(provider, 60, error));
    canceller.join();
    EXPECT_NE(Text(error).find("cancelled"), std::string::npos) << Text(error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(written.tokens.empty());
    EXPECT_FALSE(signIn.HasRefreshToken());
}

}  // namespace
