// Sealing and opening: round trips, the layout of a seal, and the refusal of
// every seal that was not made by Protect with the current key.
#include "platform/tesmo/protection/DataProtection.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "tests/platform/tesmo/protection/KeyDirectoryFixture.h"

namespace pylo {
namespace {

using namespace testing_support;

std::string EveryNonZeroByte() {
    std::string bytes;
    for (int c = 1; c <= 255; ++c) bytes += static_cast<char>(c);
    return bytes;
}

std::string Repeated(const std::string& unit, std::size_t length) {
    std::string text;
    while (text.size() < length) text += unit;
    text.resize(length);
    return text;
}

bool Contains(const std::vector<unsigned char>& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

using DataProtectionTest = KeyDirectoryFixture;

TEST_F(DataProtectionTest, RoundTrip) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"ASCII", "correct horse battery staple"},
        {"every byte from 1 to 255", EveryNonZeroByte()},
        {"Windows-1252 letters", "Mot de passe d\xE9j\xE0 \xE9t\xE9 \x80 \x9C"},
        {"63 characters, the last in a pool slot", Repeated("abc", 63)},
        {"64 characters, the first on the heap", Repeated("abc", 64)},
        {"long", Repeated("Pass\xA7word-", 100000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Chaine clear(c.text.data(), static_cast<std::uint32_t>(c.text.size()));
        ASSERT_EQ(clear.Length(), c.text.size());
        const std::vector<unsigned char> sealed = Seal(clear);
        ASSERT_EQ(sealed.size(), DataProtection::kOverhead + c.text.size());
        EXPECT_EQ(sealed[0], DataProtection::kVersion);
        if (c.text.size() >= 8) {
            EXPECT_FALSE(Contains(sealed, c.text.substr(0, 8))) << "the text is in the clear";
        }
        EXPECT_EQ(Open(sealed), c.text);
    }
}

TEST_F(DataProtectionTest, SealsOfOneTextDifferAndAllOpen) {
    constexpr int kSeals = 4;
    std::set<std::vector<unsigned char>> nonces, boxes;
    for (int i = 0; i < kSeals; ++i) {
        const std::vector<unsigned char> sealed = Seal("the same password");
        nonces.emplace(sealed.begin() + 1, sealed.begin() + 1 + DataProtection::kNonceSize);
        boxes.emplace(sealed.begin() + 1 + DataProtection::kNonceSize, sealed.end());
        EXPECT_EQ(Open(sealed), "the same password");
    }
    EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kSeals));
    EXPECT_EQ(boxes.size(), static_cast<std::size_t>(kSeals));
}

TEST_F(DataProtectionTest, AnotherKeyDirectoryCannotOpen) {
    const std::vector<unsigned char> first = Seal("first");
    UseKeyDir(root_ + "/other");
    EXPECT_EQ(Open(first), std::nullopt) << "no key there yet";
    const std::vector<unsigned char> second = Seal("second");  // makes the other key
    EXPECT_EQ(Open(first), std::nullopt);
    EXPECT_EQ(Open(second), "second");
    EXPECT_NE(ReadBytes(KeyPath()), ReadBytes(root_ + "/other/key"));

    UseKeyDir(KeyDir());
    EXPECT_EQ(Open(first), "first");
    EXPECT_EQ(Open(second), std::nullopt);
}

TEST_F(DataProtectionTest, AnotherHomeCannotOpen) {
    SetVariable("PYLO_KEY_DIR", nullptr);
    const std::vector<unsigned char> sealed = Seal("at home");
    EXPECT_EQ(Mode(root_ + "/home/.local/share/pylo/key"), 0600);

    SetVariable("HOME", (root_ + "/elsewhere").c_str());
    EXPECT_EQ(Open(sealed), std::nullopt);
    Seal("elsewhere");
    EXPECT_EQ(Open(sealed), std::nullopt);

    SetVariable("HOME", (root_ + "/home").c_str());
    EXPECT_EQ(Open(sealed), "at home");
}

// Every byte of every part of a seal matters: changing any of them, in any
// bit, makes the seal unopenable. A version byte of 0, 3, 0x81 or 0xFE is an
// unknown version.
TEST_F(DataProtectionTest, EveryAlteredByteIsRefused) {
    const std::string text = "p\xE0ssw0rd!";
    const std::vector<unsigned char> sealed = Seal(text.c_str());
    ASSERT_EQ(Open(sealed), text);
    const std::size_t tagStart = 1 + DataProtection::kNonceSize;
    const std::size_t textStart = tagStart + DataProtection::kTagSize;
    struct Region {
        const char* name;
        std::size_t begin, end;
    } regions[] = {
        {"version", 0, 1},
        {"nonce", 1, tagStart},
        {"tag", tagStart, textStart},
        {"encrypted text", textStart, sealed.size()},
    };
    for (const Region& region : regions) {
        for (std::size_t at = region.begin; at < region.end; ++at) {
            for (const unsigned char mask : {0x01, 0x02, 0x80, 0xFF}) {
                SCOPED_TRACE(testing::Message()
                             << region.name << ", byte " << at << " ^ " << int(mask));
                std::vector<unsigned char> altered = sealed;
                altered[at] ^= mask;
                EXPECT_EQ(Open(altered), std::nullopt);
            }
        }
    }
    EXPECT_EQ(Open(sealed), text) << "the original still opens";
}

TEST_F(DataProtectionTest, TruncatedOrLengthenedSealsAreRefused) {
    const std::vector<unsigned char> sealed = Seal("truncate me");
    for (std::size_t size = 0; size < sealed.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "first " << size << " bytes");
        EXPECT_EQ(Open(std::vector<unsigned char>(sealed.begin(), sealed.begin() + size)),
                  std::nullopt);
    }
    std::vector<unsigned char> longer = sealed;
    longer.push_back(0);
    EXPECT_EQ(Open(longer), std::nullopt);

    Chaine clear("before");
    EXPECT_FALSE(DataProtection::Unprotect(nullptr, 0, clear));
    EXPECT_TRUE(clear.IsEmpty());
}

// The layout of the header, checked against libsodium itself with the key
// read from the key file: seals made either way open either way, and a seal
// whose text holds a zero byte (which no Chaine has) is refused.
TEST_F(DataProtectionTest, SealLayoutIsTheDocumentedOne) {
    ASSERT_GE(sodium_init(), 0);
    const std::vector<unsigned char> sealed = Seal("layout");
    const std::string key = ReadBytes(KeyPath());
    ASSERT_EQ(key.size(), crypto_secretbox_KEYBYTES);
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());

    const std::size_t boxStart = 1 + crypto_secretbox_NONCEBYTES;
    std::vector<unsigned char> clear(sealed.size() - boxStart - crypto_secretbox_MACBYTES);
    ASSERT_EQ(crypto_secretbox_open_easy(clear.data(), sealed.data() + boxStart,
                                         sealed.size() - boxStart, sealed.data() + 1, keyBytes),
              0);
    EXPECT_EQ(std::string(clear.begin(), clear.end()), "layout");

    auto sealByHand = [&](const std::string& text) {
        std::vector<unsigned char> made(DataProtection::kOverhead + text.size());
        made[0] = 1;
        randombytes_buf(made.data() + 1, crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(made.data() + boxStart,
                              reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                              made.data() + 1, keyBytes);
        return made;
    };
    EXPECT_EQ(Open(sealByHand("made by hand")), "made by hand");
    EXPECT_EQ(Open(sealByHand(std::string("zero\0inside", 11))), std::nullopt);
}

}  // namespace
}  // namespace pylo
