// The text form of EIniFile: what is written, what is read, and that every
// value comes back as it went.
#include "platform/pavrin/EIniFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pavrin/IniText.h"
#include "tests/platform/pavrin/IniTesting.h"
#include "tests/support/TestSeeds.h"

namespace {

using namespace pavrin_testing;

// The comment line written before a value in the escaped form.
const std::string kEscapeNote = "; escaped value: \\\\ \\\" \\r \\n";

// The lines of a written file, each ended by CR LF. A CR or LF anywhere else
// is a fault of the writer.
std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text after the last line end: "
                          << ::testing::PrintToString(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(lines.back().find_first_of("\r\n"), std::string::npos)
            << "line " << lines.size() << ": " << ::testing::PrintToString(lines.back());
        start = end + 2;
    }
    return lines;
}

std::string KeyName(int i) {
    char key[16];
    std::snprintf(key, sizeof key, "V%03d", i);
    return key;
}

// What a Windows reader (GetPrivateProfileString) gives for key in section
// of a file, written here apart from the library: the first such key of the
// first such section, names compared without regard to ASCII case; the value
// with the blanks around it dropped and then one pair of enclosing quotes,
// double or single, taken off. It knows no escape. A Windows reader may
// count more bytes as blanks than space and tab: this one drops vertical tabs
// and form feeds too, so a value that depends on them is caught.
std::optional<std::string> WindowsReads(const std::string& file, const std::string& section,
                                        const std::string& key) {
    const auto trim = [](std::string text) {
        const char* const blanks = " \t\v\f";
        const std::size_t first = text.find_first_not_of(blanks);
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    };
    const auto same = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    bool inSection = false;
    std::size_t start = 0;
    while (start < file.size()) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        std::string line = file.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = trim(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (inSection) return std::nullopt;  // past the first section of that name
            inSection =
                close != std::string::npos && same(trim(line.substr(1, close - 1)), section);
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inSection || equals == std::string::npos || !same(trim(line.substr(0, equals)), key))
            continue;
        std::string value = trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

bool HasLineBreak(const std::string& value) {
    return value.find_first_of("\r\n") != std::string::npos;
}

TEST(EIniFileTextTest, EveryByteValueRoundTrips) {
    ScratchDirectory dir;
    EIniFile ini;
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EIniFile::SectionDesc& whole = ini.Section("Whole");
    whole.NamedLine("Ascending") = Chn(all);
    whole.NamedLine("Descending") = Chn(std::string(all.rbegin(), all.rend()));
    // Each byte alone (first and last at once) and between two letters.
    EIniFile::SectionDesc& alone = ini.Section("Alone");
    EIniFile::SectionDesc& inside = ini.Section("Inside");
    for (int b = 1; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        alone.NamedLine(Chn(KeyName(b))) = Chn(byte);
        inside.NamedLine(Chn(KeyName(b))) = Chn("a" + byte + "b");
    }
    const std::vector<Item> expected = Items(ini);
    ASSERT_EQ(expected.size(), 2u + 2u * 255u);
    const std::string path = dir / "bytes.ini";
    EXPECT_EQ(WriteAndReadBack(ini, path), expected);
    // A Windows reader reads the same, but for a line break, which it cannot hold.
    const std::string file = ReadBytes(path);
    for (const Item& item : expected) {
        if (HasLineBreak(item.value)) continue;
        EXPECT_EQ(WindowsReads(file, item.section, item.key), item.value)
            << item.section << " " << item.key;
    }
}

// Every value reads back as it went; one without a line break reads the same
// in a Windows reader, and is written as it stands unless a Windows reader
// would lose its enclosing quotes or its blanks at either end. Only a line
// break is escaped.
TEST(EIniFileTextTest, AwkwardValuesRoundTripAndReadTheSameInAWindowsReader) {
    struct Case {
        const char* what;
        std::string value;
        std::string written;  // after "Key="
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"CR", "a\rb", "\"a\\rb\""},
        {"LF", "a\nb", "\"a\\nb\""},
        {"CRLF", "a\r\nb", "\"a\\r\\nb\""},
        {"CRLF alone", "\r\n", "\"\\r\\n\""},
        {"LF at the end", "abc\n", "\"abc\\n\""},
        {"CR at the start", "\rabc", "\"\\rabc\""},
        {"a line break and a path", "C:\\temp\r\nC:\\new", "\"C:\\\\temp\\r\\nC:\\\\new\""},
        {"equals", "a=b", "a=b"},
        {"equals first", "=a", "=a"},
        {"semicolon", "a;b", "a;b"},
        {"semicolon first", ";not a comment", ";not a comment"},
        {"open bracket first", "[a", "[a"},
        {"a header", "[General]", "[General]"},
        {"close bracket", "a]", "a]"},
        {"leading quote", "\"a", "\"a"},
        {"inner quote", "a\"b", "a\"b"},
        {"trailing quote", "a\"", "a\""},
        {"quoted word", "\"a\"", "\"\"a\"\""},
        {"lone quote", "\"", "\""},
        {"two quotes", "\"\"", "\"\"\"\""},
        {"single-quoted word", "'a'", "\"'a'\""},
        {"lone single quote", "'", "'"},
        {"two single quotes", "''", "\"''\""},
        {"mixed quotes", "\"a'", "\"a'"},
        {"leading blank", " a", "\" a\""},
        {"trailing blank", "a ", "\"a \""},
        {"leading tab", "\ta", "\"\ta\""},
        {"trailing tab", "a\t", "\"a\t\""},
        {"leading vertical tab", "\va", "\"\va\""},
        {"trailing form feed", "a\f", "\"a\f\""},
        {"blanks only", " \t ", "\" \t \""},
        {"inner blanks", "a  \t b", "a  \t b"},
        {"backslashes", "C:\\Pylo\\Data\\", "C:\\Pylo\\Data\\"},
        {"a Windows path", "C:\\temp\\new\\reports", "C:\\temp\\new\\reports"},
        {"a quoted Windows path", "\"C:\\new\\reports\"", "\"\"C:\\new\\reports\"\""},
        {"a path after a blank", " C:\\new\\reports", "\" C:\\new\\reports\""},
        {"a UNC path before a blank", "\\\\server\\new\\ ", "\"\\\\server\\new\\ \""},
        {"escape look-alikes", "\\r\\n\\\"\\\\", "\\r\\n\\\"\\\\"},
        {"escape look-alikes after a quote", "\"\\n\\\\\\", "\"\\n\\\\\\"},
        {"escape look-alikes enclosed", "\"\\n\\\\\"", "\"\"\\n\\\\\"\""},
        {"backslash before a blank", "x\\ ", "\"x\\ \""},
        {"Windows-1252", "\xC9t\xE9 \x80 \xFF", "\xC9t\xE9 \x80 \xFF"},
        {"control bytes", "\x01\x1A\x7F", "\x01\x1A\x7F"},
    };
    ScratchDirectory dir;
    EIniFile ini;
    EIniFile::SectionDesc& values = ini.Section("Values");
    for (std::size_t i = 0; i < cases.size(); ++i)
        values.NamedLine(Chn(KeyName(static_cast<int>(i)))) = Chn(cases[i].value);

    const std::string path = dir / "values.ini";
    EXPECT_EQ(WriteAndReadBack(ini, path), Items(ini));

    EIniFile back(Chn(path));
    ASSERT_TRUE(back.Open(true, false));
    const EIniFile::SectionDesc* read = back.FindSection("Values");
    ASSERT_NE(read, nullptr);
    const std::string file = ReadBytes(path);
    const std::vector<std::string> lines = CrLfLines(file);
    // One line a value, and the note before each escaped one: no value added
    // a line of its own.
    std::vector<std::string> expected = {"[Values]"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (HasLineBreak(cases[i].value)) expected.push_back(kEscapeNote);
        expected.push_back(KeyName(static_cast<int>(i)) + "=" + cases[i].written);
    }
    EXPECT_EQ(lines, expected);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string key = KeyName(static_cast<int>(i));
        EXPECT_EQ(Str((*read)[Chn(key)]), cases[i].value);
        if (!HasLineBreak(cases[i].value)) {
            EXPECT_EQ(WindowsReads(file, "Values", key), cases[i].value) << "a Windows reader";
        }
    }
}

// Random values made of what the forms are made of: quotes, backslashes,
// the letters of the escapes, blanks and line breaks.
class EIniFileRandomValuesTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(EIniFileRandomValuesTest, RoundTripAndReadTheSameInAWindowsReader) {
    static const char* const pieces[] = {"\\", "\"", "'",  "r",  "n",   "t",   " ",    "\t",  "\v",
                                         "a",  "C:", "\r", "\n", "\\r", "\\n", "\\\\", "\\\""};
    std::mt19937_64 rng(GetParam());
    ScratchDirectory dir;
    EIniFile ini;
    EIniFile::SectionDesc& values = ini.Section("Random");
    for (int i = 0; i < 300; ++i) {
        std::string value;
        for (int n = static_cast<int>(rng() % 7); n > 0; --n)
            value += pieces[rng() % std::size(pieces)];
        values.NamedLine(Chn(KeyName(i))) = Chn(value);
    }
    const std::vector<Item> expected = Items(ini);
    const std::string path = dir / "random.ini";
    EXPECT_EQ(WriteAndReadBack(ini, path), expected);
    const std::string file = ReadBytes(path);
    for (const Item& item : expected) {
        if (HasLineBreak(item.value)) continue;
        EXPECT_EQ(WindowsReads(file, item.section, item.key), item.value) << item.key;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EIniFileRandomValuesTest,
                         ::testing::ValuesIn(pylo::testing_support::TestSeeds()),
                         pylo::testing_support::SeedName);

// A file a Windows peer wrote: each value reads as a Windows reader reads
// it, backslashes included, whatever letter follows them.
TEST(EIniFileTextTest, ValuesAWindowsPeerWroteReadAsWritten) {
    struct Case {
        std::string line;   // after the key
        std::string value;  // what it stands for
    };
    const std::vector<Case> cases = {
        {"=\"C:\\temp\\new\\reports\"", "C:\\temp\\new\\reports"},
        {"=\"C:\\new\\reports\"", "C:\\new\\reports"},
        {"=\"C:\\reports\\new\\\"", "C:\\reports\\new\\"},
        {"=\"\\\\server\\new\"", "\\\\server\\new"},
        {"=\"D:\\r\\n\\\"data\\\"\"", "D:\\r\\n\\\"data\\\""},
        {"=\" C:\\new \"", " C:\\new "},
        {"=C:\\temp\\new\\reports", "C:\\temp\\new\\reports"},
        {"=C:\\new\\reports", "C:\\new\\reports"},
        {"=\"C:\\Program Files\\Pylo\\\"", "C:\\Program Files\\Pylo\\"},
        {"=\"\\\\server\\share\\new\"", "\\\\server\\share\\new"},
        {"=\\\\server\\reports\\", "\\\\server\\reports\\"},
        {"=\"\\\\\"", "\\\\"},
        {"=\"tab\\there\\\"\"", "tab\\there\\\""},
        {"=\"say \\\"hi\\\" \\\\ bye\"", "say \\\"hi\\\" \\\\ bye"},
        {"=\"say \"hi\" now\"", "say \"hi\" now"},
        {"=\"\"hi\"\"", "\"hi\""},
        {"='single quoted'", "single quoted"},
        {"=\"it's\"", "it's"},
        {"=\"mixed'", "\"mixed'"},
        {"=\"unclosed", "\"unclosed"},
        {"=\"", "\""},
        {"=\"\"", ""},
        {"=''", ""},
        {"=\"  padded  \"", "  padded  "},
        {"=   spaced out \t ", "spaced out"},
        {"  =  \"C:\\temp\"  ", "C:\\temp"},
        {"=a;b ; c", "a;b ; c"},
        {"=;not a comment", ";not a comment"},
        {"=\"x;y\"", "x;y"},
        {"=\"[General]\"", "[General]"},
        {"=\xC9t\xE9 \"\xE0\" No\xEBl", "\xC9t\xE9 \"\xE0\" No\xEBl"},
    };
    std::string file = "[General]\r\n";
    for (std::size_t i = 0; i < cases.size(); ++i)
        file += KeyName(static_cast<int>(i)) + cases[i].line + "\r\n";
    ScratchDirectory dir;
    const std::string path = dir / "windows.ini";
    WriteBytes(path, file);
    EIniFile ini(Chn(path));
    ASSERT_TRUE(ini.Open(true, false));
    const EIniFile::SectionDesc* general = ini.FindSection("General");
    ASSERT_NE(general, nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(cases[i].line));
        const std::string key = KeyName(static_cast<int>(i));
        EXPECT_EQ(Str((*general)[Chn(key)]), cases[i].value);
        EXPECT_EQ(WindowsReads(file, "General", key), cases[i].value) << "the model agrees";
    }
}

// A file saved by an editor that starts it with the UTF-8 byte-order mark:
// the mark is no part of the first header.
TEST(EIniFileTextTest, AByteOrderMarkIsNoPartOfTheFirstLine) {
    ScratchDirectory dir;
    const std::string path = dir / "marked.ini";
    WriteBytes(path, "\xEF\xBB\xBF[General]\r\nOperation=Import\r\n");
    EIniFile ini(Chn(path));
    ASSERT_TRUE(ini.Open(true, false));
    EXPECT_EQ(Items(ini), (std::vector<Item>{{"General", "Operation", "Import"}}));
}

// The note before a value makes its escapes count, for that value only.
// Without it, as an earlier Pylo wrote the escaped form, the escapes are
// plain text, as a Windows reader takes them.
TEST(EIniFileTextTest, OnlyTheNoteMakesEscapesCount) {
    const std::string note = kEscapeNote + "\r\n";
    struct Case {
        std::string lines;  // after "[General]", the last key being V
        std::string value;  // what V stands for
    };
    const std::vector<Case> cases = {
        {note + "V=\"line one\\r\\nline two\"", "line one\r\nline two"},
        {note + "V=\"C:\\\\temp\\r\\nC:\\\\new \\\"x\\\"\"", "C:\\temp\r\nC:\\new \"x\""},
        {note + "V  =  \"\\n\"  ", "\n"},
        {"  " + note + "V=\"a\\nb\"", "a\nb"},
        {"V=\"line one\\r\\nline two\"", "line one\\r\\nline two"},
        {"V=\"C:\\new\"", "C:\\new"},
        {note + "\r\nV=\"a\\nb\"", "a\\nb"},         // not the next line
        {note + "W=\"x\"\r\nV=\"a\\nb\"", "a\\nb"},  // taken by the line after it
        {note + "V=\"C:\\temp\"", "C:\\temp"},       // not the escaped form
        {note + "V=\"say \"hi\"\"", "say \"hi\""},   // a bare quote inside
        {note + "V=plain\\n", "plain\\n"},           // not in quotes
    };
    ScratchDirectory dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lines));
        const std::string path = dir / "noted.ini";
        WriteBytes(path, "[General]\r\n" + c.lines + "\r\n");
        EIniFile ini(Chn(path));
        ASSERT_TRUE(ini.Open(true, false));
        const EIniFile::SectionDesc* general = ini.FindSection("General");
        ASSERT_NE(general, nullptr);
        EXPECT_EQ(Str((*general)["V"]), c.value);
    }
}

TEST(EIniFileTextTest, NoValueAddsASectionOrAKey) {
    const std::vector<std::string> attempts = {
        "x\r\n[General]\r\nOperation=evil", "x\n[General]\nOperation=evil",
        "x\r[General]\rOperation=evil",     "\"x\"\r\n[General]\r\nOperation=evil",
        "x\\\"\r\nOperation=evil\r\n",      "\r\n[Intruder]\r\n",
        " \"\r\n[Intruder]\r\nKey=\"",
    };
    for (const std::string& attempt : attempts) {
        SCOPED_TRACE(::testing::PrintToString(attempt));
        ScratchDirectory dir;
        EIniFile ini;
        ini.Section("General").NamedLine("Operation") = "Import";
        ini.Section("Message").NamedLine("Note") = Chn(attempt);
        const std::string path = dir / "message.ini";
        const std::vector<Item> expected = {{"General", "Operation", "Import"},
                                            {"Message", "Note", attempt}};
        EXPECT_EQ(WriteAndReadBack(ini, path), expected);
        // Two headers, two keys, one blank line, and the note of the escaped
        // value.
        EXPECT_EQ(CrLfLines(ReadBytes(path)).size(), 6u);
    }
}

TEST(EIniFileTextTest, NamesDifferingInCaseAreOneSectionOrKey) {
    ScratchDirectory dir;
    EIniFile ini;
    ini.Section("General").NamedLine("Operation") = "first";
    ini.Section("GENERAL").NamedLine("OPERATION") = "second";
    ini.Section("general").NamedLine("operation") = "third";
    ini.Section("\xC9t\xE9").NamedLine("Cl\xE9") = "1";  // Windows-1252 letters fold too
    ini.Section("\xE9T\xC9").NamedLine("CL\xC9") = "2";
    EXPECT_EQ(ini.SectionCount(), 2u);
    EXPECT_TRUE(ini.HasSection("gEnErAl"));
    EXPECT_EQ(Str(ini.Section("General")["oPERATION"]), "third");

    const std::string path = dir / "case.ini";
    // The first spelling is the one kept.
    const std::vector<Item> expected = {{"\xC9t\xE9", "Cl\xE9", "2"},
                                        {"General", "Operation", "third"}};
    EXPECT_EQ(WriteAndReadBack(ini, path), expected);

    // Read back, a file's spellings are matched without case as well.
    WriteBytes(path, "[general]\r\nKEY=1\r\n[GENERAL]\r\nkey=2\r\n");
    EIniFile back(Chn(path));
    ASSERT_TRUE(back.Open(true, false));
    EXPECT_EQ(Items(back), (std::vector<Item>{{"general", "KEY", "2"}}));
}

TEST(EIniFileTextTest, ReadsAFileWrittenByHandOnWindows) {
    ScratchDirectory dir;
    EIniFile ini(Chn(CopyFixture(dir, "windows-style.ini")));
    ASSERT_TRUE(ini.Open(true, false));
    const std::vector<Item> expected = {
        {"Files", "Accents", "\xC9t\xE9 \xE0 No\xEBl"},
        {"Files", "Name", "PYLO.ini"},
        {"General", "Count", "2"},  // the last value of a key wins; the first spelling stays
        {"General", "Empty", ""},
        {"General", "Escaped", "one\\ntwo\\tthree \\\"four\\\" five\\\\six"},  // no escapes
        {"General", "Extra", "merged"},  // from the second header of the section
        {"General", "Operation", "Import"},
        {"General", "Path", "C:\\Pylo\\Data"},
        {"General", "Program", "C:\\Program Files\\Pylo"},
        {"General", "Quoted", "  padded  "},
        {"General", "Sender", "Site Nord"},
        {"General", "Subject", "Prix; remise=10% [net] \"promo\""},
        {"General", "Tabbed", "value"},
        {"General", "TwoParts", "a\" \"b"},  // one pair of enclosing quotes goes
        {"General", "Unclosed", "\"abc"},
        {"Last", "Final", "no line end"},
    };
    EXPECT_EQ(Items(ini), expected);
}

TEST(EIniFileTextTest, WritesWindowsText) {
    ScratchDirectory dir;
    const std::string path = dir / "out.ini";
    EIniFile ini(Chn(path));
    ASSERT_TRUE(ini.Open(false, false));
    ini.Section("B").NamedLine("k") = "v";
    ini.Section("a").NamedLine("Z") = " padded";
    ini.Section("a").NamedLine("y") = "say \"hi\"; x=[1]";
    ini.Section("C");  // a section without values
    ASSERT_TRUE(ini.Close());
    EXPECT_EQ(ReadBytes(path),
              "[a]\r\n"
              "y=say \"hi\"; x=[1]\r\n"
              "Z=\" padded\"\r\n"
              "\r\n"
              "[B]\r\n"
              "k=v\r\n"
              "\r\n"
              "[C]\r\n");

    EIniFile back(Chn(path));
    ASSERT_TRUE(back.Open(true, false));
    EXPECT_EQ(Items(back), Items(ini));

    // Nothing at all: an empty file.
    EIniFile empty(Chn(dir / "empty.ini"));
    ASSERT_TRUE(empty.Open(false, false));
    ASSERT_TRUE(empty.Close());
    EXPECT_EQ(ReadBytes(dir / "empty.ini"), "");
}

TEST(EIniFileTextTest, OnlyNamesThatReadBackAsThemselvesAreWritten) {
    struct Case {
        std::string name;
        bool asSection, asKey;  // writable as a section name, as a key
    };
    const std::vector<Case> cases = {
        {"", false, false},     {" A", false, false},       {"A ", false, false},
        {"\tA", false, false},  {"A\t", false, false},      {"A\rB", false, false},
        {"A\nB", false, false}, {"A\r\n[B]", false, false}, {";A", false, false},
        {"[A", false, false},   {"A]B", false, true},       {"A=B", true, false},
        {"A]=B", false, false}, {"A;B", true, true},        {"A[B", true, true},
        {"A B", true, true},    {"\"A\"", true, true},      {"\xC9t\xE9", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        EXPECT_EQ(EIniFile::IsWritableSectionName(Chn(c.name)), c.asSection);
        EXPECT_EQ(EIniFile::IsWritableKey(Chn(c.name)), c.asKey);
        for (const bool asSection : {true, false}) {
            ScratchDirectory dir;
            const std::string path = dir / "names.ini";
            const std::string before = "[Kept]\r\nKey=old\r\n";
            WriteBytes(path, before);
            EIniFile ini(Chn(path));
            ASSERT_TRUE(ini.Open(true, false));
            if (asSection)
                ini.Section(Chn(c.name)).NamedLine("Key") = "new";
            else
                ini.Section("Kept").NamedLine(Chn(c.name)) = "new";
            const bool writable = asSection ? c.asSection : c.asKey;
            EXPECT_EQ(ini.Close(), writable) << (asSection ? "as a section" : "as a key");
            if (!writable) {
                EXPECT_EQ(ReadBytes(path), before);  // untouched
                EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"names.ini"});
                continue;
            }
            EIniFile back(Chn(path));
            ASSERT_TRUE(back.Open(true, false));
            const EIniFile::SectionDesc* section =
                back.FindSection(asSection ? Chn(c.name) : "Kept");
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(Str((*section)[asSection ? "Key" : Chn(c.name)]), "new");
        }
    }
}

TEST(EIniFileTextTest, SectionsAreValues) {
    EIniFile::SectionDesc a;
    a.NamedLine("One") = "1";
    a.NamedLine("Two") = "2";

    EIniFile::SectionDesc copy(a);
    copy.NamedLine("Two") = "deux";
    EXPECT_EQ(Str(a["Two"]), "2");
    EXPECT_EQ(Str(copy["Two"]), "deux");

    EIniFile::SectionDesc assigned;
    assigned.NamedLine("Three") = "3";
    assigned = a;
    EXPECT_EQ(assigned.Count(), 2u);
    EXPECT_FALSE(assigned.HasKey("Three"));
    EXPECT_EQ(Str(assigned["one"]), "1");

    // Reading an absent key creates nothing.
    EXPECT_TRUE(Str(a["Missing"]).empty());
    EXPECT_FALSE(a.HasKey("Missing"));
    EXPECT_EQ(a.Count(), 2u);

    // A whole section assigned into a file replaces what it held.
    ScratchDirectory dir;
    EIniFile ini;
    ini.Section("Target").NamedLine("Old") = "x";
    ini.Section("Target") = a;
    a.NamedLine("Later") = "not in the file";
    const std::vector<Item> expected = {{"Target", "One", "1"}, {"Target", "Two", "2"}};
    EXPECT_EQ(WriteAndReadBack(ini, dir / "sections.ini"), expected);

    // The const lookups create nothing either.
    const EIniFile& view = ini;
    EXPECT_FALSE(view.HasSection("Nowhere"));
    EXPECT_EQ(view.FindSection("Nowhere"), nullptr);
    ASSERT_NE(view.FindSection("TARGET"), nullptr);
    EXPECT_EQ(view.SectionCount(), 1u);
}

// Random files of keys out of order, repeated in other spellings, in sections
// that come back, long keys that share their first eight letters, letters
// above 0x7F, comments, escaped values and malformed lines: a file reads
// exactly as storing each of its lines in turn through Section and NamedLine
// would, whatever the order of its lines.
class EIniFileRandomLinesTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(EIniFileRandomLinesTest, ReadsAsItsLinesStoredOneByOne) {
    static const char* const sections[] = {"General",   "GENERAL", "Text", "tEXT", "\xC9t\xE9",
                                           "\xE9T\xC9", "[bad",    "[]",   "Files"};
    static const char* const keys[] = {"K",
                                       "k",
                                       "Key",
                                       "KEY",
                                       "Line1",
                                       "line10",
                                       "Line2",
                                       "Reference",
                                       "REFERENCE",
                                       "Referenced",
                                       "LongKeyName1",
                                       "longkeyname1",
                                       "LongKeyName2",
                                       "LongKeyName",
                                       "LongKeyNam",
                                       "Cl\xE9",
                                       "CL\xC9",
                                       "a\x80",
                                       "A",
                                       "a\x80\x80",
                                       "\xFF",
                                       "Z",
                                       "Line1a"};
    static const char* const values[] = {
        "1", "", "  spaced  ", "\"quoted\"", "'single'", "C:\\temp\\new", "a=b;c", "\"a\\r\\nb\""};
    std::mt19937_64 rng(GetParam());
    const auto pick = [&rng](const auto& from) { return from[rng() % std::size(from)]; };
    std::string text;
    if (rng() % 4 == 0) text += "\xEF\xBB\xBF";
    text += "Before=any section\n";
    for (int i = 0; i < 400; ++i) {
        switch (rng() % 10) {
            case 0:
                text += std::string("[") + pick(sections) + "]\r\n";
                break;
            case 1:
                text += rng() % 2 ? "; a comment\n" : kEscapeNote + "\r\n";
                break;
            case 2:
                text += rng() % 2 ? std::string("  ") + pick(keys) + std::string(" = v\0x\n", 7)
                                  : std::string("no equals\n");
                break;
            default:
                text += std::string(pick(keys)) + (rng() % 2 ? "=" : " = ") + pick(values) +
                        std::to_string(i) + "\r\n";
                break;
        }
    }

    // The reference: every line of the text stored in turn.
    EIniFile expected;
    EIniFile::SectionDesc* section = nullptr;
    std::string scratch;
    pylo::ini::ReadLines(text, scratch, [&](const pylo::ini::Line& read) {
        if (read.kind == pylo::ini::LineKind::kSection)
            section = &expected.Section(Chn(std::string(read.name)));
        if (read.kind == pylo::ini::LineKind::kBadSection) section = nullptr;
        if (read.kind == pylo::ini::LineKind::kValue && section != nullptr)
            section->NamedLine(Chn(std::string(read.name))) = Chn(std::string(read.value));
    });

    ScratchDirectory dir;
    const std::string path = dir / "lines.ini";
    WriteBytes(path, text);
    EIniFile ini(Chn(path));
    ASSERT_TRUE(ini.Open(true, false));
    EXPECT_EQ(Items(ini), Items(expected));
    EXPECT_GT(Items(ini).size(), 20u);

    EIniFile fromBytes;
    ASSERT_TRUE(fromBytes.LoadBytes(text));
    EXPECT_EQ(Items(fromBytes), Items(expected)) << "the bytes read as the file of them";
}

// The bytes of a file read as the file does, up to the same limit: the same
// sections and values, or the same failure with no section held. Loading
// bytes neither opens the file nor needs a name.
TEST(EIniFileTextTest, BytesReadAsTheFileOfThem) {
    const std::string header = "[General]\r\nOperation=";
    const std::string largest =
        header + std::string(EIniFile::kMaxFileSize - header.size() - 2, 'o') + "\r\n";
    const struct {
        const char* name;
        std::string text;
        bool loads;
    } cases[] = {
        {"empty", "", true},
        {"a byte-order mark alone", "\xEF\xBB\xBF", true},
        {"a header", "\xEF\xBB\xBF[General]\nOperation = Op\nreference=\"R\"\n", true},
        {"escaped values", "[S]\r\n" + kEscapeNote + "\r\nK=\"a\\r\\nb\"\r\nL=\"a\\r\\nb\"\r\n",
         true},
        {"a zero byte",
         "[S]\nK=a" + std::string(1, '\0') + "b\nL=c\n[T" + std::string(1, '\0') + "]\nM=d\n",
         true},
        {"no line end at the end", "[S]\nK=last", true},
        {"keys before a section", "K=v\n[]\nL=w\n[S]x\nM=y", true},
        {"as large as may be", largest, true},
        {"one byte larger", largest + "x", false},
    };
    ScratchDirectory dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "bytes.ini";
        WriteBytes(path, c.text);
        EIniFile file(Chn(path));
        EXPECT_EQ(file.Open(true, false), c.loads);

        EIniFile bytes;
        bytes.Section("Held").NamedLine("Before") = "dropped";
        EXPECT_EQ(bytes.LoadBytes(c.text), c.loads);
        EXPECT_FALSE(bytes.IsOpen());
        EXPECT_EQ(Items(bytes), Items(file));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EIniFileRandomLinesTest,
                         ::testing::ValuesIn(pylo::testing_support::TestSeeds()),
                         pylo::testing_support::SeedName);

}  // namespace
