// DkimKey: new keys of both kinds, their PEM form read back, the published
// records, and the keys and names refused.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/tesmo/dkim/DkimKey.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using Kind = DkimKey::Kind;

// The PEM text of a new key of OpenSSL's algorithm name (and RSA size).
std::string OtherKeyPem(const char* algorithm, std::size_t bits = 0) {
    EVP_PKEY* key = bits != 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, bits)
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, "P-256");
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

class DkimKeyKindTest : public ::testing::TestWithParam<Kind> {};

TEST_P(DkimKeyKindTest, NewKeyComesBackFromItsPemAndPublishesItsRecord) {
    DkimKey key;
    Chaine error;
    ASSERT_TRUE(DkimKey::Generate(GetParam(), key, error)) << error.Text();
    EXPECT_EQ(key.GetKind(), GetParam());
    EXPECT_EQ(key.Pem().substr(0, 27), "-----BEGIN PRIVATE KEY-----");

    const bool ed = GetParam() == Kind::Ed25519;
    // Ed25519: the 32 raw bytes (44 base64 characters); RSA 2048: the
    // SubjectPublicKeyInfo (294 bytes, 392 characters).
    const std::regex record(ed ? "v=DKIM1; k=ed25519; p=[A-Za-z0-9+/]{43}="
                               : "v=DKIM1; k=rsa; p=MIIBIjAN[A-Za-z0-9+/]{384}");
    EXPECT_TRUE(std::regex_match(key.Record(), record)) << key.Record();

    DkimKey again;
    ASSERT_TRUE(DkimKey::FromPem(key.Pem(), again, error)) << error.Text();
    EXPECT_EQ(again.Record(), key.Record());
    EXPECT_EQ(again.Pem(), key.Pem());

    DkimKey other;
    ASSERT_TRUE(DkimKey::Generate(GetParam(), other, error));
    EXPECT_NE(other.Record(), key.Record());

    // The zone line: quoted pieces of at most 250 characters that join into
    // the record.
    const std::string txt = key.TxtRecord("pylo", "lyon.example");
    const std::string head = "pylo._domainkey.lyon.example. IN TXT (";
    ASSERT_EQ(txt.substr(0, head.size()), head) << txt;
    std::string joined;
    const std::regex piece("\"([^\"]*)\"");
    for (std::sregex_iterator it(txt.begin(), txt.end(), piece), end; it != end; ++it) {
        EXPECT_LE((*it)[1].length(), 250);
        joined += (*it)[1].str();
    }
    EXPECT_EQ(joined, key.Record());
    EXPECT_EQ(key.PartnersLine("pylo", "lyon.example"),
              "pylo._domainkey.lyon.example " + key.Record());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DkimKeyKindTest, ::testing::Values(Kind::Ed25519, Kind::Rsa),
                         [](const auto& info) {
                             return info.param == Kind::Ed25519 ? "Ed25519" : "Rsa";
                         });

TEST(DkimKeyTest, RefusesWhatIsNoUsableSigningKey) {
    struct Case {
        const char* name;
        std::string pem;
    } cases[] = {
        {"empty", ""},
        {"not PEM", "hello"},
        {"a public key",
         "-----BEGIN PUBLIC "
         "KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
         "-----END PUBLIC KEY-----\n"},
        {"RSA of 512 bits", OtherKeyPem("RSA", 512)},
        {"an EC key", OtherKeyPem("EC")},
    };
    for (const Case& c : cases) {
        DkimKey key;
        Chaine error;
        EXPECT_FALSE(DkimKey::FromPem(c.pem, key, error)) << c.name;
        EXPECT_TRUE(key.IsEmpty()) << c.name;
        EXPECT_FALSE(error.IsEmpty()) << c.name;
    }
    DkimKey none;
    Chaine error;
    EXPECT_FALSE(DkimKey::Generate(Kind::None, none, error));
    EXPECT_EQ(none.Record(), "");
    EXPECT_EQ(none.TxtRecord("pylo", "lyon.example"), "");
}

TEST(DkimKeyTest, OnlyDnsNamesGoIntoRecords) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"lyon.example", true}, {"pylo", true},       {"s-2024_a", true}, {"", false},
        {".lyon", false},       {"lyon.", false},     {"a..b", false},    {"a b", false},
        {"a;b", false},         {"a\r\nX: 1", false}, {"a=b", false},     {"caf\xE9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DkimKey::IsDnsName(c.text), c.ok) << c.text;
    EXPECT_FALSE(DkimKey::IsDnsName(Chaine(std::string(254, 'a').c_str())));

    DkimKey key;
    Chaine error;
    ASSERT_TRUE(DkimKey::Generate(Kind::Ed25519, key, error));
    EXPECT_EQ(key.TxtRecord("pylo", "lyon.example\nevil"), "");
    EXPECT_EQ(key.PartnersLine("a b", "lyon.example"), "");
}

}  // namespace
}  // namespace EMapi
