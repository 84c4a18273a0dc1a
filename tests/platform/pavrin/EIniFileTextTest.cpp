// The text form of EIniFile: what is written, what is read, and that every
// value comes back as it went.
#include "platform/pavrin/EIniFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/platform/pavrin/IniTesting.h"

namespace {

using namespace pavrin_testing;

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
    EXPECT_EQ(WriteAndReadBack(ini, dir / "bytes.ini"), expected);
}

TEST(EIniFileTextTest, AwkwardValuesRoundTripAndPlainOnesStayVerbatim) {
    struct Case {
        const char* what;
        std::string value;
        bool verbatim;  // written exactly as it stands after "Key="
    };
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"CR", "a\rb", false},
        {"LF", "a\nb", false},
        {"CRLF", "a\r\nb", false},
        {"CRLF alone", "\r\n", false},
        {"LF at the end", "abc\n", false},
        {"CR at the start", "\rabc", false},
        {"equals", "a=b", true},
        {"equals first", "=a", true},
        {"semicolon", "a;b", true},
        {"semicolon first", ";not a comment", true},
        {"open bracket first", "[a", true},
        {"a header", "[General]", true},
        {"close bracket", "a]", true},
        {"leading quote", "\"a", false},
        {"inner quote", "a\"b", true},
        {"trailing quote", "a\"", true},
        {"quoted word", "\"a\"", false},
        {"lone quote", "\"", false},
        {"two quotes", "\"\"", false},
        {"leading blank", " a", false},
        {"trailing blank", "a ", false},
        {"leading tab", "\ta", false},
        {"trailing tab", "a\t", false},
        {"blanks only", " \t ", false},
        {"inner blanks", "a  \t b", true},
        {"backslashes", "C:\\Pylo\\Data\\", true},
        {"escape look-alikes", "\\r\\n\\\"\\\\", true},
        {"escape look-alikes quoted", "\"\\n\\\\\\", false},
        {"backslash before a blank", "x\\ ", false},
        {"Windows-1252", "\xC9t\xE9 \x80 \xFF", true},
        {"control bytes", "\x01\x1A\x7F", true},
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
    const std::vector<std::string> lines = CrLfLines(ReadBytes(path));
    ASSERT_EQ(lines.size(), 1 + cases.size());  // no value added a line
    EXPECT_EQ(lines[0], "[Values]");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string key = KeyName(static_cast<int>(i));
        EXPECT_EQ(Str((*read)[Chn(key)]), cases[i].value);
        const std::string plain = key + "=" + cases[i].value;
        if (cases[i].verbatim)
            EXPECT_EQ(lines[1 + i], plain);
        else
            EXPECT_NE(lines[1 + i], plain);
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
        EXPECT_EQ(CrLfLines(ReadBytes(path)).size(), 5u);  // two headers, two keys, one blank line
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
        {"General", "Escaped", "one\ntwo\tthree \"four\" five\\six"},
        {"General", "Extra", "merged"},  // from the second header of the section
        {"General", "Operation", "Import"},
        {"General", "Path", "C:\\Pylo\\Data"},
        {"General", "Program", "C:\\Program Files\\Pylo"},  // unknown escapes keep their backslash
        {"General", "Quoted", "  padded  "},
        {"General", "Sender", "Site Nord"},
        {"General", "Subject", "Prix; remise=10% [net] \"promo\""},
        {"General", "Tabbed", "value"},
        {"General", "TwoParts", "\"a\" \"b\""},  // no single quoted form: verbatim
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

}  // namespace
