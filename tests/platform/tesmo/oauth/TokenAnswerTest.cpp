#include "platform/tesmo/oauth/TokenAnswer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using EMapi::TokenAnswer;
using EMapi::TokenOutcome;

TEST(TokenAnswerTest, ReadsAGrantWithItsOptionalFields) {
    TokenAnswer answer;
    TokenAnswer::ReadToken(200,
                           R"({"access_token":"at-1","token_type":"bearer","expires_in":3600,)"
                           R"("refresh_token":"rt-1","scope":"mail offline_access","extra":[1]})",
                           answer);
    ASSERT_EQ(answer.outcome, TokenOutcome::Granted) << answer.error;
    EXPECT_EQ(answer.accessToken, "at-1");
    EXPECT_EQ(answer.refreshToken, "rt-1");
    EXPECT_EQ(answer.scope, "mail offline_access");
    EXPECT_EQ(answer.expiresIn, 3600);

    TokenAnswer bare;
    TokenAnswer::ReadToken(200, R"({"access_token":"at-2","token_type":"Bearer"})", bare);
    ASSERT_EQ(bare.outcome, TokenOutcome::Granted) << bare.error;
    EXPECT_EQ(bare.refreshToken, "");
    EXPECT_EQ(bare.expiresIn, 0) << "a missing lifetime is unknown, not a default";
}

TEST(TokenAnswerTest, ReadsADeviceAuthorization) {
    TokenAnswer answer;
    TokenAnswer::ReadDevice(200,
                            R"({"device_code":"dc","user_code":"ABCD-EFGH",)"
                            R"("verification_uri":"https://login.example/device",)"
                            R"("verification_uri_complete":"https://login.example/device?c=1",)"
                            R"("expires_in":300,"interval":1})",
                            answer);
    ASSERT_EQ(answer.outcome, TokenOutcome::Granted) << answer.error;
    EXPECT_EQ(answer.deviceCode, "dc");
    EXPECT_EQ(answer.userCode, "ABCD-EFGH");
    EXPECT_EQ(answer.verificationUri, "https://login.example/device");
    EXPECT_EQ(answer.expiresIn, 300);
    EXPECT_EQ(answer.interval, 1);

    TokenAnswer draft;
    TokenAnswer::ReadDevice(200,
                            R"({"device_code":"dc","user_code":"X","expires_in":900,)"
                            R"("verification_url":"https://login.example/device"})",
                            draft);
    ASSERT_EQ(draft.outcome, TokenOutcome::Granted) << draft.error;
    EXPECT_EQ(draft.interval, 5) << "RFC 8628's default poll interval";
}

TEST(TokenAnswerTest, SortsErrorAnswersByTheirCode) {
    struct Case {
        long status;
        const char* body;
        TokenOutcome outcome;
    };
    const Case cases[] = {
        {400, R"({"error":"authorization_pending"})", TokenOutcome::Pending},
        {400, R"({"error":"slow_down"})", TokenOutcome::SlowDown},
        {400, R"({"error":"access_denied","error_description":"no"})", TokenOutcome::Denied},
        {400, R"({"error":"expired_token"})", TokenOutcome::Expired},
        {400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})",
         TokenOutcome::SignInAgain},
        {401, R"({"error":"invalid_client"})", TokenOutcome::Refused},
        {400, R"({"error":"invalid_scope"})", TokenOutcome::Refused},
        {503, R"({"error":"temporarily_unavailable"})", TokenOutcome::Failed},
        {400, "<html>Bad Request</html>", TokenOutcome::Failed},
        {302, "", TokenOutcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TokenAnswer answer;
        TokenAnswer::ReadToken(c.status, c.body, answer);
        EXPECT_EQ(answer.outcome, c.outcome);
        EXPECT_NE(answer.error.find(std::to_string(c.status)), std::string::npos) << answer.error;
        EXPECT_EQ(answer.accessToken, "");
    }
}

TEST(TokenAnswerTest, RefusesHostileAnswersWhole) {
    const std::string huge(TokenAnswer::kMaxAnswerBytes, ' ');
    const std::string longToken(TokenAnswer::kMaxTokenBytes + 1, 'a');
    std::string deep = R"({"access_token":"at","token_type":"Bearer","x":)";
    deep += std::string(50000, '[') + std::string(50000, ']') + "}";
    const std::string cases[] = {
        "",
        "null",
        "[]",
        R"("access_token")",
        huge + R"({"access_token":"at","token_type":"Bearer"})",
        deep,
        R"({"access_token":"at","token_type":"Bearer"} trailing)",
        R"({"access_token":"at","token_type":"Bearer")",
        R"({"token_type":"Bearer"})",
        R"({"access_token":"at"})",
        R"({"access_token":"at","token_type":"mac"})",
        R"({"access_token":42,"token_type":"Bearer"})",
        R"({"access_token":["at"],"token_type":"Bearer"})",
        R"({"access_token":"","token_type":"Bearer"})",
        R"({"access_token":"a t","token_type":"Bearer"})",
        R"({"access_token":"at\r\nA1 LOGOUT","token_type":"Bearer"})",
        R"({"access_token":"at\u0000x","token_type":"Bearer"})",
        R"({"access_token":"\u00e9t\u00e9","token_type":"Bearer"})",
        R"({"access_token":")" + longToken + R"(","token_type":"Bearer"})",
        R"({"access_token":"at","token_type":"Bearer","refresh_token":17})",
        R"({"access_token":"at","token_type":"Bearer","refresh_token":"r t"})",
        R"({"access_token":"at","token_type":"Bearer","expires_in":"3600"})",
        R"({"access_token":"at","token_type":"Bearer","expires_in":-1})",
        R"({"access_token":"at","token_type":"Bearer","expires_in":0})",
        R"({"access_token":"at","token_type":"Bearer","expires_in":1.5})",
        R"({"access_token":"at","token_type":"Bearer","expires_in":1e300})",
        R"({"access_token":"at","token_type":"Bearer","expires_in":99999999999})",
        R"({"access_token":"at","token_type":"Bearer","scope":{"a":1}})",
        R"({"access_token":"at","access_token":"other","token_type":"Bearer"})",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body.substr(0, 120));
        TokenAnswer answer;
        TokenAnswer::ReadToken(200, body, answer);
        EXPECT_EQ(answer.outcome, TokenOutcome::Malformed);
        EXPECT_EQ(answer.accessToken, "") << "nothing of a refused answer is kept";
        EXPECT_EQ(answer.refreshToken, "");
        EXPECT_EQ(answer.error.find("\r"), std::string::npos);
        EXPECT_FALSE(answer.error.empty());
    }
}

TEST(TokenAnswerTest, RefusesDeviceAnswersThatCouldMisleadTheUser) {
    const std::string cases[] = {
        R"({"user_code":"X","verification_uri":"https://a.example/d","expires_in":300})",
        R"({"device_code":"dc","verification_uri":"https://a.example/d","expires_in":300})",
        R"({"device_code":"dc","user_code":"X","expires_in":300})",
        R"({"device_code":"dc","user_code":"X","verification_uri":"https://a.example/d"})",
        R"({"device_code":"dc","user_code":"X","verification_uri":"http://a.example/d",)"
        R"("expires_in":300})",
        R"({"device_code":"dc","user_code":"X","verification_uri":"https://a.example/d\u001b[2J",)"
        R"("expires_in":300})",
        R"({"device_code":"dc","user_code":"X\u001b]0;","verification_uri":"https://a.example/d",)"
        R"("expires_in":300})",
        R"({"device_code":"dc","user_code":"X","verification_uri":"https://a.example/d",)"
        R"("expires_in":300,"interval":0})",
        R"({"device_code":"dc","user_code":"X","verification_uri":"https://a.example/d",)"
        R"j("expires_in":300,"verification_uri_complete":"javascript:alert(1)"})j",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        TokenAnswer answer;
        TokenAnswer::ReadDevice(200, body, answer);
        EXPECT_EQ(answer.outcome, TokenOutcome::Malformed);
        EXPECT_EQ(answer.deviceCode, "");
        EXPECT_EQ(answer.userCode, "");
    }
}

TEST(TokenAnswerTest, ErrorTextsHoldNoTokenAndNoControlByte) {
    TokenAnswer answer;
    TokenAnswer::ReadToken(400,
                           R"({"error":"invalid_grant","error_description":"bad\r\n\u001b[31m)" +
                               std::string(500, 'x') + R"("})",
                           answer);
    EXPECT_EQ(answer.outcome, TokenOutcome::SignInAgain);
    EXPECT_EQ(answer.error.find('\r'), std::string::npos);
    EXPECT_EQ(answer.error.find('\x1b'), std::string::npos);
    EXPECT_LT(answer.error.size(), 300u) << answer.error;

    TokenAnswer refused;
    TokenAnswer::ReadToken(200, R"({"access_token":"secret-token","token_type":"mac"})", refused);
    EXPECT_EQ(refused.error.find("secret-token"), std::string::npos) << refused.error;
}

}  // namespace
