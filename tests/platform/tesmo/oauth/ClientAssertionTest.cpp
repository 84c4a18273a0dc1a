#include "platform/tesmo/oauth/ClientAssertion.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using EMapi::ClientAssertion;

// base64url without padding, back to bytes.
std::string Unbase64Url(const std::string& text) {
    std::string padded = text;
    for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (padded.size() % 4 != 0) padded += '=';
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(padded.data()),
                      static_cast<unsigned>(padded.size())};
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_base64_decode2(&in, &out) != 0) return "<not base64>";
    std::string bytes(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return bytes;
}

// An RSA key made once for the whole program, in PEM, with its public half.
struct TestKey {
    std::string pem;
    gnutls_pubkey_t pub = nullptr;

    explicit TestKey(gnutls_pk_algorithm_t algorithm = GNUTLS_PK_RSA, unsigned bits = 2048) {
        gnutls_x509_privkey_t key;
        gnutls_x509_privkey_init(&key);
        gnutls_x509_privkey_generate(key, algorithm, bits, 0);
        gnutls_datum_t out{nullptr, 0};
        gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out);
        pem.assign(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
        gnutls_privkey_t priv;
        gnutls_privkey_init(&priv);
        gnutls_privkey_import_x509(priv, key, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
        gnutls_pubkey_init(&pub);
        gnutls_pubkey_import_privkey(pub, priv, 0, 0);
        gnutls_privkey_deinit(priv);
    }
    ~TestKey() { gnutls_pubkey_deinit(pub); }

    static const TestKey& Rsa() {
        static const TestKey key;
        return key;
    }
};

TEST(ClientAssertionTest, IsAnRs256TokenWithTheClaimsOfRfc7523) {
    const TestKey& key = TestKey::Rsa();
    std::string assertion, error;
    ASSERT_TRUE(ClientAssertion::Make("svc \"1\"", "https://login.example/token", key.pem, "",
                                      1'700'000'000, assertion, error))
        << error;
    const std::size_t dot1 = assertion.find('.');
    const std::size_t dot2 = assertion.rfind('.');
    ASSERT_NE(dot1, std::string::npos);
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(assertion.find_first_of("+/= "), std::string::npos) << "base64url, no padding";

    const auto header = nlohmann::json::parse(Unbase64Url(assertion.substr(0, dot1)));
    EXPECT_EQ(header["alg"], "RS256");
    EXPECT_FALSE(header.contains("x5t")) << "no certificate, no thumbprint";
    const auto claims =
        nlohmann::json::parse(Unbase64Url(assertion.substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(claims["iss"], "svc \"1\"") << "the client id, escaped as JSON";
    EXPECT_EQ(claims["sub"], "svc \"1\"");
    EXPECT_EQ(claims["aud"], "https://login.example/token");
    EXPECT_EQ(claims["iat"], 1'700'000'000);
    EXPECT_EQ(claims["exp"], 1'700'000'000 + ClientAssertion::kLifetimeSeconds);
    EXPECT_GE(claims["jti"].get<std::string>().size(), 20u);

    const std::string input = assertion.substr(0, dot2);
    const std::string signature = Unbase64Url(assertion.substr(dot2 + 1));
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(input.data())),
                              static_cast<unsigned>(input.size())};
    const gnutls_datum_t sig{reinterpret_cast<unsigned char*>(const_cast<char*>(signature.data())),
                             static_cast<unsigned>(signature.size())};
    EXPECT_EQ(gnutls_pubkey_verify_data2(key.pub, GNUTLS_SIGN_RSA_SHA256, 0, &data, &sig), 0)
        << "signed with the key, RSASSA-PKCS1-v1_5 over SHA-256";

    std::string again;
    ASSERT_TRUE(ClientAssertion::Make("svc", "https://login.example/token", key.pem, "",
                                      1'700'000'000, again, error));
    const auto claims2 = nlohmann::json::parse(
        Unbase64Url(again.substr(again.find('.') + 1, again.rfind('.') - again.find('.') - 1)));
    EXPECT_NE(claims2["jti"], claims["jti"]) << "every assertion is a new one";
}

TEST(ClientAssertionTest, RefusesWhatIsNotAnRsaKeyWithoutNamingIt) {
    const TestKey ecKey(GNUTLS_PK_ECDSA, 256);
    const std::string secretish = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleQ==\n";
    const std::string cases[] = {"", "not a key", secretish, ecKey.pem};
    for (const std::string& pem : cases) {
        SCOPED_TRACE(pem.substr(0, 40));
        std::string assertion = "sentinel", error;
        EXPECT_FALSE(ClientAssertion::Make("svc", "https://a/token", pem, "", 1, assertion, error));
        EXPECT_EQ(assertion, "");
        EXPECT_NE(error.find("not an RSA private key"), std::string::npos) << error;
        EXPECT_EQ(error.find("c2VjcmV0"), std::string::npos);
    }
    std::string assertion, error;
    EXPECT_FALSE(ClientAssertion::Make("svc", "https://a/token", TestKey::Rsa().pem,
                                       "-----BEGIN CERTIFICATE-----\nAAAA\n", 1, assertion, error));
    EXPECT_NE(error.find("not a certificate"), std::string::npos) << error;
}

TEST(ClientAssertionTest, Base64UrlMatchesRfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(ClientAssertion::Base64Url(bytes), text);
}

}  // namespace
