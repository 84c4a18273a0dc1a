// The settings file as a person sees it: the format the store writes, and
// files edited by hand, with comments, mistakes and odd spellings.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "platform/tesmo/registry/ERegValue.h"
#include "tests/platform/tesmo/registry/SettingsTesting.h"
#include "tests/support/TestSeeds.h"

namespace pylo::testing_support {
namespace {

using Kind = ERegValue::Kind;

constexpr std::uint32_t kRoot = ERegKey::kApplicationRoot;

class SettingsFileFormatTest : public SettingsTest {
protected:
    void WriteFile(const std::string& text) {
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        WriteText(FilePath(), text);
    }
};

TEST_F(SettingsFileFormatTest, TheStoreWritesThisText) {
    ERegKey pylo("Pylo", kRoot);
    ASSERT_TRUE(pylo["Server"].Set("mail.example.com"));
    ASSERT_TRUE(pylo["Port"].Set(993u));
    ASSERT_TRUE(pylo["Last check"].Set("caf\xE9 \"du coin\"\r\n\\"));
    const unsigned char token[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(pylo["Token"].SetBinary(token, sizeof token));
    ASSERT_TRUE(ERegKey("Pylo\\Site2", kRoot)["Empty"].SetBinary(nullptr, 0));
    ASSERT_TRUE(ERegKey("Odd]name", kRoot).Create());
    EXPECT_EQ(
        FileText(),
        "# Pylo settings. One [section] per key, one value per line:\n"
        "#   name = s:\"text\"  (\\\\ \\\" \\n \\r \\t \\xHH escapes; bytes are Windows-1252)\n"
        "#   name = n:42      (unsigned 32-bit number)\n"
        "#   name = b:AAEC    (binary bytes, base64)\n"
        "\n"
        "[Pylo]\n"
        "Server = s:\"mail.example.com\"\n"
        "Port = n:993\n"
        "\"Last check\" = s:\"caf\\xE9 \\\"du coin\\\"\\r\\n\\\\\"\n"
        "Token = b:AAEC/w==\n"
        "\n"
        "[Pylo/Site2]\n"
        "Empty = b:\n"
        "\n"
        "[\"Odd]name\"]\n");
}

// A file written by hand: what each value reads as.
const char kHandWritten[] =
    "# Edited by hand\r\n"
    "orphan = s:\"before any section\"\n"
    "[Pylo]\r\n"
    "Server=s:\"mail.example.com\"   \r\n"
    "  Port   =   N:00993\n"
    "\"Quoted Name\" = s:\"caf\\xe9 \\x41\\\"\\\\\\t\"\n"
    "Raw = S:\"\xE9 typed\tas is\"\n"
    "Empty = s:\"\"\n"
    "Blob = b:AAEC/w==\n"
    "NoBytes = b:\n"
    "Dup = s:\"first\"\n"
    "dup = s:\"second\"\n"
    "; a comment\n"
    "BadEscape = s:\"\\q\"\n"
    "BadZero = s:\"\\x00\"\n"
    "BadHex = s:\"\\x4\"\n"
    "Overflow = n:4294967296\n"
    "Negative = n:-1\n"
    "Unterminated = s:\"open\n"
    "BadBase64 = b:AAE\n"
    "BadPadding = b:A===\n"
    "BadTag = x:1\n"
    "NoTag = 5\n"
    "Trailing = s:\"x\" junk\n"
    "NoEquals\n"
    "= s:\"no name\"\n"
    "[ Pylo\\Site2 ]\n"
    "Server = s:\"site2\"\n"
    "[Broken\n"
    "Hidden = s:\"under a bad header\"\n"
    "[\"Odd]name\"]\n"
    "Value = n:7\n"
    "[PYLO]\n"
    "Late = n:1\n"
    "Server = s:\"a later duplicate\"\n";

TEST_F(SettingsFileFormatTest, AFileEditedByHandReadsAsWritten) {
    WriteFile(kHandWritten);
    const struct {
        const char* key;
        const char* name;
        Kind kind;
        std::string text;  // a string, or a binary value's bytes
        std::uint32_t number;
    } cases[] = {
        {"Pylo", "Server", Kind::String, "mail.example.com", 0},
        {"Pylo", "Port", Kind::Number, "", 993},
        {"Pylo", "quoted name", Kind::String, "caf\xE9 A\"\\\t", 0},
        {"Pylo", "Raw", Kind::String, "\xE9 typed\tas is", 0},
        {"Pylo", "Empty", Kind::String, "", 0},
        {"Pylo", "Blob", Kind::Binary, std::string("\0\1\2\xFF", 4), 0},
        {"Pylo", "NoBytes", Kind::Binary, "", 0},
        {"Pylo", "DUP", Kind::String, "first", 0},
        {"Pylo", "Late", Kind::Number, "", 1},
        {"Pylo/Site2", "Server", Kind::String, "site2", 0},
        {"Odd]name", "Value", Kind::Number, "", 7},
        // Lines that cannot be read count for nothing.
        {"", "orphan", Kind::None, "", 0},
        {"Pylo", "orphan", Kind::None, "", 0},
        {"Pylo", "BadEscape", Kind::None, "", 0},
        {"Pylo", "BadZero", Kind::None, "", 0},
        {"Pylo", "BadHex", Kind::None, "", 0},
        {"Pylo", "Overflow", Kind::None, "", 0},
        {"Pylo", "Negative", Kind::None, "", 0},
        {"Pylo", "Unterminated", Kind::None, "", 0},
        {"Pylo", "BadBase64", Kind::None, "", 0},
        {"Pylo", "BadPadding", Kind::None, "", 0},
        {"Pylo", "BadTag", Kind::None, "", 0},
        {"Pylo", "NoTag", Kind::None, "", 0},
        {"Pylo", "Trailing", Kind::None, "", 0},
        {"Pylo", "NoEquals", Kind::None, "", 0},
        {"Pylo", "", Kind::None, "", 0},
        {"Broken", "Hidden", Kind::None, "", 0},
        {"Pylo/Site2", "Hidden", Kind::None, "", 0},  // not taken by the section before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        ERegValue value = ERegKey(c.key, kRoot)[c.name];
        ASSERT_EQ(value.Type(), c.kind);
        if (c.kind == Kind::String) {
            EXPECT_EQ(Str(value.Get("default")), c.text);
        } else if (c.kind == Kind::Number) {
            EXPECT_EQ(value.Get(0u), c.number);
        } else if (c.kind == Kind::Binary) {
            std::vector<unsigned char> bytes;
            ASSERT_TRUE(value.GetBinary(bytes));
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.text);
        }
    }
    EXPECT_TRUE(ERegKey("Pylo", kRoot).CanRead());
    EXPECT_FALSE(ERegKey("Broken", kRoot).CanRead());
    EXPECT_FALSE(ERegKey("", kRoot).CanRead());  // no "[]" section
}

TEST_F(SettingsFileFormatTest, AWriteRewritesOnlyTheLinesItChanges) {
    const std::string before =
        "# Mail settings, kept by hand\n"
        "\n"
        "[Pylo]\r\n"
        "# the server\n"
        "Server=s:\"old.example.com\"\n"
        "  Port =N:143 \n"
        "Bad = n:x\n"
        "\n"
        "; the next site\n"
        "[Site2]\n"
        "Server = s:\"site2\"\n";
    WriteFile(before);
    ERegKey pylo("Pylo", kRoot);
    ASSERT_TRUE(pylo["server"].Set("new.example.com"));  // keeps the file's spelling
    ASSERT_TRUE(pylo["Added"].Set(1u));                  // after the last value
    ASSERT_TRUE(ERegKey("Site3", kRoot)["A"].Set("a"));  // a new section at the end
    EXPECT_EQ(FileText(),
              "# Mail settings, kept by hand\n"
              "\n"
              "[Pylo]\r\n"
              "# the server\n"
              "Server = s:\"new.example.com\"\n"
              "  Port =N:143 \n"
              "Added = n:1\n"
              "Bad = n:x\n"
              "\n"
              "; the next site\n"
              "[Site2]\n"
              "Server = s:\"site2\"\n"
              "\n"
              "[Site3]\n"
              "A = s:\"a\"\n");

    ASSERT_TRUE(pylo["Port"].Delete());
    ASSERT_TRUE(pylo.Clean());
    EXPECT_EQ(FileText(),
              "# Mail settings, kept by hand\n"
              "\n"
              "[Pylo]\r\n"
              "# the server\n"
              "Bad = n:x\n"
              "\n"
              "; the next site\n"
              "[Site2]\n"
              "Server = s:\"site2\"\n"
              "\n"
              "[Site3]\n"
              "A = s:\"a\"\n");
}

TEST_F(SettingsFileFormatTest, RepeatedNamesAndSectionsBecomeOne) {
    WriteFile(
        "[Pylo]\n"
        "A = n:1\n"
        "a = n:2\n"
        "B = n:1\n"
        "[Other]\n"
        "X = n:9\n"
        "[pylo]\n"
        "A = n:3\n"
        "b = n:2\n"
        "C = n:1\n");
    ERegKey pylo("Pylo", kRoot);
    EXPECT_EQ(pylo["A"].Get(0u), 1u);  // the first occurrence counts
    EXPECT_EQ(pylo["C"].Get(0u), 1u);  // the repeated section continues the first

    ASSERT_TRUE(pylo["A"].Set(5u));   // rewrites the first, drops the others
    ASSERT_TRUE(pylo["B"].Delete());  // drops every occurrence
    EXPECT_EQ(pylo["A"].Get(0u), 5u);
    EXPECT_FALSE(pylo.ValueExist("B"));
    EXPECT_EQ(FileText(),
              "[Pylo]\n"
              "A = n:5\n"
              "C = n:1\n"
              "[Other]\n"
              "X = n:9\n");
}

// Some editors start a file they save with the UTF-8 byte-order mark. The
// mark is no part of the first line, and a rewrite keeps it where it was.
TEST_F(SettingsFileFormatTest, AByteOrderMarkIsNoPartOfTheFirstLine) {
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char* what;
        std::string first;  // what comes before "[Pylo]"
    } cases[] = {
        {"a header first", ""},
        {"a comment first", "# saved by an editor\r\n"},
        {"a blank line first", "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(dir_);
        const std::string before = bom + c.first + "[Pylo]\r\nServer = s:\"mail.example.com\"\r\n";
        WriteFile(before);
        ERegKey pylo("Pylo", kRoot);
        EXPECT_TRUE(pylo.CanRead());
        EXPECT_EQ(Str(pylo["Server"].Get("")), "mail.example.com");
        ASSERT_TRUE(pylo["Port"].Set(993u));
        EXPECT_EQ(FileText(), before + "Port = n:993\n") << "one [Pylo], the mark kept";
        EXPECT_EQ(pylo["Port"].Get(0u), 993u);
    }
}

// Files of random pieces of the format and random bytes: every read answers,
// a write succeeds and reads back, and a value the file held before keeps its
// value.
class SettingsFileGarbageTest : public SettingsFileFormatTest,
                                public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SettingsFileGarbageTest, AnyFileCanBeReadAndWritten) {
    static const char* const pieces[] = {
        "[",  "]",    "\"", "\\",   "\\x", "\\x0", "\\xE9",       "=",    " = ", "s:",    "n:",
        "b:", "S:\"", "\r", "\n",   "\n",  "\t",   " ",           "#",    ";",   "Known", "K",
        "V",  "Fuzz", "/",  "\\\\", "0",   "42",   "99999999999", "AAEC", "==",  "\xE9",  "\xFF"};
    std::mt19937_64 rng(GetParam());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    const int files = 40;
    for (int f = 0; f < files; ++f) {
        std::string text = "[Known]\nK = n:5\n";
        const int count = static_cast<int>(rng() % 200);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t r = rng();
            if (r % 8 == 0)
                text += static_cast<char>(rng() % 256);  // NUL bytes included
            else if (r % 8 == 1)
                text += '\0';
            else
                text += pieces[rng() % std::size(pieces)];
        }
        WriteText(FilePath(), text);
        SCOPED_TRACE(f);
        ERegKey fuzz("Fuzz", kRoot);
        for (const char* name : {"K", "V", "Known", ""}) {
            (void)fuzz[name].Type();
            (void)fuzz[name].Get("", true);
            (void)ERegKey("Known", kRoot)[name].Get(0u);
        }
        (void)fuzz.CanRead();
        ASSERT_TRUE(fuzz.CanWrite());
        ASSERT_TRUE(fuzz["V"].Set(static_cast<std::uint32_t>(f)));
        EXPECT_EQ(fuzz["V"].Get(1000u), static_cast<std::uint32_t>(f));
        EXPECT_EQ(ERegKey("Known", kRoot)["K"].Get(0u), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SettingsFileGarbageTest, ::testing::ValuesIn(TestSeeds()),
                         SeedName);

}  // namespace
}  // namespace pylo::testing_support
