// TokenClient against the test authorization server (oidc-provider), and
// against scripted HTTPS servers that answer as no honest server would.
#include "platform/tesmo/oauth/TokenClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "platform/tesmo/oauth/ClientAssertion.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/platform/tesmo/network/NetworkTestSupport.h"

namespace {

using EMapi::ClientAssertion;
using EMapi::TokenAnswer;
using EMapi::TokenClient;
using EMapi::TokenOutcome;
using pylo::testing_support::MailServers;
using pylo::testing_support::ReadFile;
using pylo::testing_support::TlsTestServer;
using Endpoint = TokenClient::Endpoint;

constexpr long kTimeout = 10;

class TokenClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto found = MailServers::FromEnvironment(&error);
        ASSERT_TRUE(found) << error;
        servers_ = *found;
    }

    const pylo::testing_support::OAuthServer& OAuth() const { return servers_.oauth; }
    pylo::Chaine Ca() const { return pylo::Chaine(servers_.caCert.c_str()); }

    // Client credentials with an assertion made from keyFile (and certFile).
    void AskWithAssertion(const std::string& keyFile, const std::string& certFile,
                          TokenAnswer& answer) {
        std::string assertion, error;
        ASSERT_TRUE(ClientAssertion::Make(
            OAuth().serviceClient, OAuth().tokenEndpoint, ReadFile(keyFile),
            certFile.empty() ? "" : ReadFile(certFile), std::time(nullptr), assertion, error))
            << error;
        TokenClient::Post(
            OAuth().tokenEndpoint, Ca(), kTimeout,
            {{"grant_type", "client_credentials"},
             {"scope", OAuth().scope},
             {"client_id", OAuth().serviceClient},
             {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
             {"client_assertion", assertion}},
            Endpoint::Token, answer);
    }

    MailServers servers_;
};

TEST_F(TokenClientTest, AnUnattendedClientSignsInWithItsAssertionOrItsSecret) {
    TokenAnswer signed_;
    AskWithAssertion(OAuth().serviceKey, "", signed_);
    ASSERT_EQ(signed_.outcome, TokenOutcome::Granted) << signed_.error;
    EXPECT_FALSE(signed_.accessToken.empty());
    EXPECT_GT(signed_.expiresIn, 0);
    EXPECT_EQ(signed_.refreshToken, "") << "client credentials need no refresh token";

    TokenAnswer withCertificate;
    AskWithAssertion(OAuth().serviceKey, OAuth().serviceCert, withCertificate);
    EXPECT_EQ(withCertificate.outcome, TokenOutcome::Granted) << withCertificate.error;

    TokenAnswer secret;
    TokenClient::Post(OAuth().tokenEndpoint, Ca(), kTimeout,
                      {{"grant_type", "client_credentials"},
                       {"scope", OAuth().scope},
                       {"client_id", OAuth().serviceSecretClient},
                       {"client_secret", OAuth().serviceSecret}},
                      Endpoint::Token, secret);
    EXPECT_EQ(secret.outcome, TokenOutcome::Granted) << secret.error;
}

TEST_F(TokenClientTest, AWrongKeyOrSecretIsRefusedAndNamedWithoutIt) {
    // The mail servers' key is no key of the service client.
    TokenAnswer otherKey;
    AskWithAssertion(servers_.serverKey, "", otherKey);
    EXPECT_EQ(otherKey.outcome, TokenOutcome::Refused) << otherKey.error;
    EXPECT_NE(otherKey.error.find("invalid_client"), std::string::npos) << otherKey.error;

    const std::string wrong = OAuth().serviceSecret + "x";
    TokenAnswer secret;
    TokenClient::Post(OAuth().tokenEndpoint, Ca(), kTimeout,
                      {{"grant_type", "client_credentials"},
                       {"client_id", OAuth().serviceSecretClient},
                       {"client_secret", wrong}},
                      Endpoint::Token, secret);
    EXPECT_EQ(secret.outcome, TokenOutcome::Refused) << secret.error;
    EXPECT_EQ(secret.error.find(wrong), std::string::npos) << secret.error;

    std::string assertion, error;
    EXPECT_FALSE(ClientAssertion::Make(OAuth().serviceClient, OAuth().tokenEndpoint,
                                       ReadFile(OAuth().serviceKey), ReadFile(servers_.serverCert),
                                       std::time(nullptr), assertion, error));
    EXPECT_NE(error.find("not the certificate of the assertion key"), std::string::npos) << error;
}

TEST_F(TokenClientTest, StartsADeviceSignInThatWaitsForTheUser) {
    TokenAnswer device;
    TokenClient::Post(
        OAuth().deviceEndpoint, Ca(), kTimeout,
        {{"client_id", OAuth().deviceClient}, {"scope", "openid offline_access " + OAuth().scope}},
        Endpoint::DeviceAuthorization, device);
    ASSERT_EQ(device.outcome, TokenOutcome::Granted) << device.error;
    EXPECT_FALSE(device.userCode.empty());
    EXPECT_EQ(device.verificationUri, OAuth().verificationUrl);
    EXPECT_EQ(device.interval, 1);

    TokenAnswer poll;
    TokenClient::Post(OAuth().tokenEndpoint, Ca(), kTimeout,
                      {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                       {"device_code", device.deviceCode},
                       {"client_id", OAuth().deviceClient}},
                      Endpoint::Token, poll);
    EXPECT_EQ(poll.outcome, TokenOutcome::Pending) << poll.error;

    TokenAnswer refresh;
    TokenClient::Post(OAuth().tokenEndpoint, Ca(), kTimeout,
                      {{"grant_type", "refresh_token"},
                       {"refresh_token", "not-a-refresh-token"},
                       {"client_id", OAuth().deviceClient}},
                      Endpoint::Token, refresh);
    EXPECT_EQ(refresh.outcome, TokenOutcome::SignInAgain) << refresh.error;
}

// The form must reach the server exactly, whatever bytes its values hold.
TEST_F(TokenClientTest, EncodesTheFormSoThatNoValueAddsAField) {
    TokenAnswer answer;
    TokenClient::Post(
        OAuth().tokenEndpoint, Ca(), kTimeout,
        {{"grant_type", "client_credentials"},
         {"client_id", OAuth().serviceSecretClient},
         {"client_secret", OAuth().serviceSecret + "&client_secret=" + OAuth().serviceSecret}},
        Endpoint::Token, answer);
    EXPECT_EQ(answer.outcome, TokenOutcome::Refused) << answer.error;
}

TEST_F(TokenClientTest, RefusesACertificateAsTheMailServersDo) {
    struct Case {
        std::string endpoint;
        bool withCa;
        const char* why;
    };
    const Case cases[] = {
        {OAuth().wrongHostTokenEndpoint, true, "is not for that host name"},
        {OAuth().tokenEndpoint, false, "is not signed by a trusted authority"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        TokenAnswer answer;
        TokenClient::Post(c.endpoint, c.withCa ? Ca() : pylo::Chaine(), kTimeout,
                          {{"grant_type", "client_credentials"},
                           {"client_id", OAuth().serviceSecretClient},
                           {"client_secret", OAuth().serviceSecret}},
                          Endpoint::Token, answer);
        EXPECT_EQ(answer.outcome, TokenOutcome::Unreachable);
        EXPECT_NE(answer.error.find(c.why), std::string::npos) << answer.error;
        EXPECT_EQ(answer.accessToken, "");
    }
}

TEST_F(TokenClientTest, AsksOnlyAnHttpsAddressWithoutLoginData) {
    const std::string port = OAuth().issuer.substr(OAuth().issuer.rfind(':') + 1);
    const std::string cases[] = {
        "http://127.0.0.1:" + port + "/token",
        "ftp://127.0.0.1:" + port + "/token",
        "https://user:pw@127.0.0.1:" + port + "/token",
        "https://127.0.0.1:" + port + "/to ken",
        "https://127.0.0.1:" + port + "/token\r\nX: y",
        "127.0.0.1:" + port + "/token",
        "",
    };
    for (const std::string& endpoint : cases) {
        SCOPED_TRACE(endpoint);
        EXPECT_NE(TokenClient::EndpointProblem(endpoint), "");
        TokenAnswer answer;
        TokenClient::Post(endpoint, Ca(), kTimeout, {{"client_secret", "s3cr3t"}}, Endpoint::Token,
                          answer);
        EXPECT_EQ(answer.outcome, TokenOutcome::Unreachable);
        EXPECT_EQ(answer.error.find("pw@"), std::string::npos) << answer.error;
    }
    EXPECT_EQ(TokenClient::EndpointProblem(OAuth().tokenEndpoint), "");
}

// Scripted servers behind the fixture's own certificate.
class HostileTokenServerTest : public TokenClientTest {
protected:
    std::string Endpoint(const TlsTestServer& server) const {
        return "https://127.0.0.1:" + std::to_string(server.Port()) + "/token";
    }
    TlsTestServer Server() {
        return TlsTestServer(TlsTestServer::Protocol::Https, TlsTestServer::Mode::Implicit,
                             servers_.serverCert, servers_.serverKey);
    }
};

std::string HttpAnswer(const std::string& status, const std::string& body,
                       const std::string& more = "") {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + more + "Connection: close\r\n\r\n" + body;
}

TEST_F(HostileTokenServerTest, AHugeOrIllFormedAnswerIsMalformed) {
    const std::string huge =
        R"({"access_token":")" + std::string(8 << 20, 'a') + R"(","token_type":"Bearer"})";
    struct Case {
        const char* name;
        std::string answer;
        TokenOutcome outcome;
    };
    const Case cases[] = {
        {"eight megabytes", HttpAnswer("200 OK", huge), TokenOutcome::Malformed},
        {"a wrong type", HttpAnswer("200 OK", R"({"access_token":7,"token_type":"Bearer"})"),
         TokenOutcome::Malformed},
        {"no token", HttpAnswer("200 OK", R"({"token_type":"Bearer"})"), TokenOutcome::Malformed},
        {"not JSON", HttpAnswer("200 OK", "<html>hello</html>"), TokenOutcome::Malformed},
        {"a redirect, not followed",
         HttpAnswer("302 Found", "", "Location: https://127.0.0.1:1/token\r\n"),
         TokenOutcome::Failed},
        {"no HTTP at all", "SSH-2.0-OpenSSH\r\n", TokenOutcome::Unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server = Server();
        server.SetHttpAnswer(c.answer);
        TokenAnswer answer;
        TokenClient::Post(Endpoint(server), Ca(), kTimeout, {{"grant_type", "client_credentials"}},
                          Endpoint::Token, answer);
        EXPECT_EQ(answer.outcome, c.outcome) << answer.error;
        EXPECT_EQ(answer.accessToken, "");
        EXPECT_LT(answer.error.size(), 400u);
    }
}

TEST_F(HostileTokenServerTest, ASilentServerTimesOut) {
    TlsTestServer server = Server();
    const auto start = std::chrono::steady_clock::now();
    TokenAnswer answer;
    TokenClient::Post(Endpoint(server), Ca(), 2, {{"grant_type", "client_credentials"}},
                      Endpoint::Token, answer);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.outcome, TokenOutcome::Unreachable);
    EXPECT_NE(answer.error.find("within 2 s"), std::string::npos) << answer.error;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(8));
}

}  // namespace
