// The SASL messages that carry an access token: which mechanism is chosen,
// and the exact bytes of the client's first message.
#include "platform/tesmo/backend/BearerSasl.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using EMapi::BearerSasl;
using Mechanism = BearerSasl::Mechanism;

// The message the base64 text stands for, decoded by hand for the check.
std::string Decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<unsigned>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

TEST(BearerSasl, PrefersOAuthBearerThenXOAuth2AndNeverAPasswordMechanism) {
    struct Case {
        std::vector<std::string_view> offered;
        Mechanism expected;
    };
    const Case cases[] = {
        {{"PLAIN", "XOAUTH2", "OAUTHBEARER"}, Mechanism::OAuthBearer},
        {{"xoauth2", "oauthbearer"}, Mechanism::OAuthBearer},
        {{"PLAIN", "XOAUTH2"}, Mechanism::XOAuth2},
        {{"PLAIN", "LOGIN"}, Mechanism::None},
        {{"OAUTHBEARER2", "XOAUTH"}, Mechanism::None},
        {{}, Mechanism::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BearerSasl::Pick(c.offered), c.expected);
    }
}

TEST(BearerSasl, WritesTheFirstMessageOfEachMechanism) {
    struct Case {
        Mechanism mechanism;
        std::string login;
        std::string message;
    };
    const Case cases[] = {
        {Mechanism::OAuthBearer, "alice@pylo.test",
         std::string("n,a=alice@pylo.test,\x01"
                     "auth=Bearer tok.en-1\x01\x01")},
        // RFC 5801's escapes: a "," or "=" of the login cannot end the field.
        {Mechanism::OAuthBearer, "a,b=c",
         std::string("n,a=a=2Cb=3Dc,\x01"
                     "auth=Bearer tok.en-1\x01\x01")},
        {Mechanism::XOAuth2, "alice@pylo.test",
         std::string("user=alice@pylo.test\x01"
                     "auth=Bearer tok.en-1\x01\x01")},
        {Mechanism::None, "alice@pylo.test", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        const std::string encoded = BearerSasl::InitialResponse(c.mechanism, c.login, "tok.en-1");
        EXPECT_EQ(encoded.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(Decode(encoded), c.message);
    }
    EXPECT_EQ(BearerSasl::Base64(""), "");
    EXPECT_EQ(BearerSasl::Base64("f"), "Zg==");
    EXPECT_EQ(BearerSasl::Base64("fo"), "Zm8=");
    EXPECT_EQ(BearerSasl::Base64("foo"), "Zm9v");
    EXPECT_EQ(BearerSasl::Base64("\xFF\xFE"), "//4=");
    EXPECT_STREQ(BearerSasl::AbortResponse(Mechanism::OAuthBearer), "AQ==");
    EXPECT_STREQ(BearerSasl::AbortResponse(Mechanism::XOAuth2), "");
}

}  // namespace
