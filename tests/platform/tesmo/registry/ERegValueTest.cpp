#include "platform/tesmo/registry/ERegValue.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "tests/platform/tesmo/registry/SettingsTesting.h"

namespace pylo::testing_support {
namespace {

using Kind = ERegValue::Kind;

constexpr std::uint32_t kRoot = ERegKey::kApplicationRoot;

std::string AllBytesFrom1() {
    std::string s;
    for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

// Every byte the store writes is printable ASCII or a line feed.
void ExpectPrintable(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        ASSERT_TRUE(c == '\n' || (b >= 0x20 && b <= 0x7E)) << "byte " << int(b) << " in the file";
    }
}

using ERegValueTest = SettingsTest;

TEST_F(ERegValueTest, StringsComeBackByteForByte) {
    const std::string cases[] = {
        AllBytesFrom1(),
        "",
        "\r\n",
        "line one\nline two\r\n",
        "\"quoted\" and 'single'",
        "a = b = c",
        "  leading and trailing blanks  \t",
        "\\x41 is not an escape here, nor \\n",
        "# not a comment; [not a section]",
        "s:\"looks like a value\"",
        "caf\xE9 cr\xE8me \x80 \xFF",
        std::string(100000, 'x') + "\xE9",
    };
    ERegKey key("Pylo", kRoot);
    int i = 0;
    for (const std::string& text : cases) {
        SCOPED_TRACE(i);
        const Chaine name = ToChaine("Text" + std::to_string(i++));
        ASSERT_TRUE(key[name].Set(ToChaine(text)));
        EXPECT_EQ(key[name].Type(), Kind::String);
        EXPECT_EQ(Str(key[name].Get("default")), text);
        EXPECT_EQ(Str(key[name].Get("default", true)), text);
        EXPECT_EQ(key[name].Get(7u), 7u);  // a string is not a number
    }
    // Each value once more, after all the others were written.
    i = 0;
    for (const std::string& text : cases)
        EXPECT_EQ(Str(key[ToChaine("Text" + std::to_string(i++))].Get("")), text);
    ExpectPrintable(FileText());
}

TEST_F(ERegValueTest, NumbersComeBackAndReadAsTextOnRequest) {
    const struct {
        std::uint32_t number;
        const char* text;
    } cases[] = {
        {0, "0"}, {1, "1"}, {42, "42"}, {2147483648u, "2147483648"}, {4294967295u, "4294967295"}};
    ERegKey key("Pylo", kRoot);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ERegValue value = key["Port"];
        ASSERT_TRUE(value.Set(c.number));
        EXPECT_EQ(value.Type(), Kind::Number);
        EXPECT_EQ(value.Get(12345u), c.number);
        EXPECT_EQ(Str(value.Get("default", true)), c.text);
        EXPECT_EQ(Str(value.Get("default", false)), "default");
        std::vector<unsigned char> bytes = {1};
        EXPECT_FALSE(value.GetBinary(bytes));
        EXPECT_TRUE(bytes.empty());
    }
}

TEST_F(ERegValueTest, BinaryComesBackWithEveryByteValue) {
    std::vector<unsigned char> all(256);
    for (int b = 0; b < 256; ++b) all[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
    const std::vector<std::vector<unsigned char>> cases = {all,
                                                           {},
                                                           {0},
                                                           {0, 0xFF},
                                                           {1, 2, 3},
                                                           {0xFB, 0xFF, 0xBF, 0x3E},
                                                           std::vector<unsigned char>(70000, 0xAA)};
    ERegKey key("Pylo", kRoot);
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        ERegValue value = key["Blob"];
        ASSERT_TRUE(value.SetBinary(bytes.data(), bytes.size()));
        EXPECT_EQ(value.Type(), Kind::Binary);
        std::vector<unsigned char> back = {9, 9};
        ASSERT_TRUE(value.GetBinary(back));
        EXPECT_EQ(back, bytes);
        EXPECT_EQ(Str(value.Get("default", true)), "default");
        EXPECT_EQ(value.Get(5u), 5u);
        EXPECT_TRUE(value.GetBool());  // even when empty
    }
    ExpectPrintable(FileText());
}

TEST_F(ERegValueTest, AbsentValuesReadAsDefaults) {
    const auto expectAbsent = [](const ERegValue& value) {
        EXPECT_EQ(value.Type(), Kind::None);
        EXPECT_FALSE(value.Exists());
        EXPECT_FALSE(value.GetBool());
        EXPECT_EQ(Str(value.Get("fallback")), "fallback");
        EXPECT_EQ(Str(value.Get("fallback", true)), "fallback");
        EXPECT_EQ(value.Get(77u), 77u);
        std::vector<unsigned char> bytes = {1, 2};
        EXPECT_FALSE(value.GetBinary(bytes));
        EXPECT_TRUE(bytes.empty());
    };
    {
        SCOPED_TRACE("no settings file yet");
        expectAbsent(ERegKey("Pylo", kRoot)["Server"]);
    }
    ASSERT_TRUE(ERegKey("Pylo", kRoot)["Other"].Set("x"));
    {
        SCOPED_TRACE("another value of the key");
        expectAbsent(ERegKey("Pylo", kRoot)["Server"]);
    }
    {
        SCOPED_TRACE("a key that does not exist");
        expectAbsent(ERegKey("Elsewhere", kRoot)["Other"]);
    }
}

TEST_F(ERegValueTest, SetReplacesAValueOfAnyKind) {
    ERegKey key("Pylo", kRoot);
    ERegValue value = key["Mixed"];
    const unsigned char bytes[] = {0, 1, 2};
    ASSERT_TRUE(value.Set("text"));
    ASSERT_TRUE(value.Set(5u));
    EXPECT_EQ(value.Type(), Kind::Number);
    EXPECT_EQ(Str(value.Get("def")), "def");
    ASSERT_TRUE(value.SetBinary(bytes, sizeof bytes));
    EXPECT_EQ(value.Type(), Kind::Binary);
    EXPECT_EQ(value.Get(9u), 9u);
    ASSERT_TRUE(value.Set(""));
    EXPECT_EQ(value.Type(), Kind::String);
    EXPECT_EQ(Str(value.Get("def")), "");  // an empty string is a stored value
}

TEST_F(ERegValueTest, BoolIsPresenceAndDeleteRemovesOneValue) {
    ERegKey key("Pylo", kRoot);
    ASSERT_TRUE(key["Keep"].Set("kept"));

    ERegValue flag = key["Flag"];
    ASSERT_TRUE(flag.SetBool(true));
    EXPECT_TRUE(flag.GetBool());
    EXPECT_EQ(flag.Type(), Kind::Number);
    EXPECT_EQ(flag.Get(0u), 1u);
    ASSERT_TRUE(flag.SetBool(false));
    EXPECT_FALSE(flag.GetBool());
    EXPECT_FALSE(key.ValueExist("Flag"));

    // SetBool(true) on a stored value keeps it.
    ASSERT_TRUE(key["Keep"].SetBool(true));
    EXPECT_EQ(Str(key["Keep"].Get("")), "kept");

    ASSERT_TRUE(key["Keep"].Delete());
    EXPECT_FALSE(key.ValueExist("Keep"));
    EXPECT_TRUE(key["Keep"].Delete());  // already absent
    EXPECT_TRUE(key.CanRead());         // the key stays
}

TEST_F(ERegValueTest, RemovingFromAMissingStoreCreatesNothing) {
    ERegKey key("Pylo", kRoot);
    EXPECT_TRUE(key["Absent"].Delete());
    EXPECT_TRUE(key["Absent"].SetBool(false));
    EXPECT_TRUE(key.Clean());
    EXPECT_FALSE(PathExists(dir_));
}

TEST_F(ERegValueTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
    ERegKey key("Pylo", kRoot);
    ASSERT_TRUE(key["Server"].Set("one"));
    ASSERT_TRUE(key["SERVER"].Set("two"));
    EXPECT_EQ(Str(key["server"].Get("")), "two");
    ASSERT_TRUE(key["Caf\xE9"].Set(1u));
    EXPECT_EQ(key["CAF\xC9"].Get(0u), 1u);  // Windows-1252 letters fold too
    const std::string text = FileText();
    EXPECT_NE(text.find("Server = s:\"two\""), std::string::npos) << text;
    EXPECT_EQ(text.find("SERVER"), std::string::npos) << text;

    ASSERT_TRUE(key["sErVeR"].Delete());
    EXPECT_FALSE(key.ValueExist("Server"));
}

TEST_F(ERegValueTest, NamesMayHoldAnyByte) {
    const std::string names[] = {"",   "a b", "x=y",     "\"q\"",        "[s]",
                                 "#c", ";c",  " blank ", "caf\xE9\xFF",  "a\r\nb",
                                 "\\", "a/b", "../x",    AllBytesFrom1()};
    ERegKey key("Pylo", kRoot);
    for (std::size_t i = 0; i < std::size(names); ++i)
        ASSERT_TRUE(key[ToChaine(names[i])].Set(static_cast<std::uint32_t>(i)));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(key[ToChaine(names[i])].Get(999u), i);
    }
    ExpectPrintable(FileText());
}

TEST_F(ERegValueTest, ASetThatChangesNothingLeavesTheFileAlone) {
    ERegKey key("Pylo", kRoot);
    ASSERT_TRUE(key["Server"].Set("mail.example.com"));
    struct stat before {};
    ASSERT_EQ(stat(FilePath().c_str(), &before), 0);
    ASSERT_TRUE(key["SERVER"].Set("mail.example.com"));
    ASSERT_TRUE(key["Server"].SetBool(true));
    ASSERT_TRUE(key["Absent"].Delete());
    ASSERT_TRUE(key.Create());
    struct stat after {};
    ASSERT_EQ(stat(FilePath().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // every write replaces the file
}

TEST_F(ERegValueTest, TheFileSizeLimitHolds) {
    ERegKey key("Pylo", kRoot);
    ASSERT_TRUE(key["Small"].Set("kept"));
    const std::string before = FileText();

    // 4 MiB of bytes takes more than 4 MiB of base64.
    const std::vector<unsigned char> big(std::size_t{4} << 20, 0x55);
    EXPECT_FALSE(key["Big"].SetBinary(big.data(), big.size()));
    EXPECT_FALSE(key["Big"].SetBinary(big.data(), big.size() / 4 * 3 + 1000));
    EXPECT_EQ(FileText(), before);
    EXPECT_TRUE(key["Big"].SetBinary(big.data(), big.size() / 2));

    // A file made larger by hand is refused, and never overwritten.
    const std::string huge =
        "[Pylo]\nSmall = s:\"kept\"\n# " + std::string(std::size_t{4} << 20, 'x') + "\n";
    WriteText(FilePath(), huge);
    EXPECT_FALSE(key.CanRead());
    EXPECT_FALSE(key.CanWrite());
    EXPECT_EQ(Str(key["Small"].Get("default")), "default");
    EXPECT_FALSE(key["Other"].Set("x"));
    EXPECT_FALSE(key["Small"].Delete());
    EXPECT_EQ(FileText(), huge);
}

}  // namespace
}  // namespace pylo::testing_support
