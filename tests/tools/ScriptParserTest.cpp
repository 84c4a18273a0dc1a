#include "tools/rc/ScriptParser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/foundation/resources/ResourceTesting.h"
#include "tools/rc/TableWriter.h"

namespace pylo::rc {
namespace {

struct Parsed {
    bool ok;
    std::string error;
    Script script;
};

Parsed Parse(std::string_view text) {
    Parsed p;
    p.ok = ParseScript(text, "dir/test.rcs", p.script, p.error);
    return p;
}

const std::string kLongString = "\"" + std::string(65535, 'x') + "\"";

TEST(ScriptParserTest, ReportsErrorsWithFileAndLine) {
    struct Case {
        std::string text;
        int line;
        const char* message;  // a part of the message
    } cases[] = {
        {"strings\nend\n", 1, "no language selected"},
        {"# comment\ndialog 1 \"t\"\nend\n", 2, "no language selected"},
        {"language 1036\nstrings\n 1 \"a\"\n\n 1 \"b\"\nend\n", 5,
         "string 1 already defined in language 1036 at line 3"},
        {"language 1036\nstrings\n 1 \"a\n", 3, "string not closed"},
        {"language 1036\nstrings\n 1 \"a\\x\"\nend\n", 3, "unknown escape '\\x'"},
        {"language 1036\nstrings\n 1 \"a\tb\"\nend\n", 3, "control character U+0009"},
        {"language 1036\nstrings\n 1 \"\xC3\x28\"\nend\n", 3, "invalid UTF-8"},
        {"language 1036\n# \xC0\xAF overlong\n", 2, "invalid UTF-8"},
        {"language 1036\nstrings\n 1 \"\xED\xA0\x80\"\nend\n", 3, "invalid UTF-8"},  // a surrogate
        {"language 1036\nstrings\n 1 \"\xF4\x90\x80\x80\"\nend\n", 3,
         "invalid UTF-8"},  // above U+10FFFF
        {"language 65536\n", 1, "out of range"},
        {"language 10x\n", 1, "malformed number"},
        {"language\n", 1, "expected a language id"},
        {"language 1 2\n", 1, "unexpected number 2"},
        {"language 1036\n$\n", 2, "unexpected character '$'"},
        {"language 1036\nstrings\n 1 \"a\"\n", 2, "'strings' is not closed"},
        {"language 1036\nstrings\n 1\nend\n", 3, "expected the string's text"},
        {"language 1036\nstrings\n 1 \"a\" 2\nend\n", 3, "expected a string, found number 2"},
        {"language 1036\nstrings\n \"more\"\nend\n", 3, "needs a string id above it"},
        {"language 1036\nstrings\n label\nend\n", 3, "expected a string id, a string or 'end'"},
        {"language 1036\nstrings\n 1 " + kLongString + " \"y\"\nend\n", 3, "longer than 65535"},
        {"language 1036\nstrings\nend end\n", 3, "unexpected 'end'"},
        {"end\n", 1, "'end' without a block"},
        {"language 1036\nstringz\n", 2,
         "expected 'language', 'strings' or 'dialog', found 'stringz'"},
        {"language 1036\ndialog 0 \"t\"\nend\n", 2, "a dialog id is 1 to 65535"},
        {"language 1036\ndialog 5\nend\n", 2, "expected the dialog's title"},
        {"language 1036\ndialog 5 \"a\"\nend\ndialog 5 \"b\"\nend\n", 4,
         "dialog 5 already defined in language 1036 at line 2"},
        {"language 1036\ndialog 5 \"t\"\n label 0 \"x\"\n", 2, "'dialog' is not closed"},
        {"language 1036\ndialog 5 \"t\"\n row\n  label 0 \"x\"\n", 3, "'row' is not closed"},
        {"language 1036\ndialog 5 \"t\"\n slider 3\nend\n", 3, "unknown element 'slider'"},
        {"language 1036\ndialog 5 \"t\"\n label \"x\"\nend\n", 3, "expected the control's id"},
        {"language 1036\ndialog 5 \"t\"\n button 3 \"x\" digits\nend\n", 3,
         "flag 'digits' does not apply to 'button'"},
        {"language 1036\ndialog 5 \"t\"\n label 3 \"x\" default\nend\n", 3,
         "flag 'default' does not apply to 'label'"},
        {"language 1036\ndialog 5 \"t\"\n edit 3 \"x\" bold\nend\n", 3,
         "expected a flag, found 'bold'"},
        {"language 1036\ndialog 5 \"t\"\n edit 3 \"x\" \"y\"\nend\n", 3,
         "expected a flag, found string"},
        {"language 1036\ndialog 5 \"t\"\n edit 3\n group 4 \"g\"\n  listbox 3\n end\nend\n", 5,
         "control id 3 already used in this dialog at line 3"},
        {"language 1036\ndialog 5 \"t\"\n group 4\n end\nend\n", 3, "expected the group's title"},
        {"language 1036\ndialog 5 \"t\"\n column 1\n end\nend\n", 3, "unexpected number 1"},
        {"language 1036\ndialog 5 \"t\"\n stretch 0\nend\n", 3, "unexpected number 0"},
        {"language 1036\ndialog 5 \"t\"\n 3 \"x\"\nend\n", 3, "expected a control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const Parsed p = Parse(c.text);
        ASSERT_FALSE(p.ok);
        const std::string prefix = "dir/test.rcs:" + std::to_string(c.line) + ": error: ";
        EXPECT_EQ(p.error.substr(0, prefix.size()), prefix) << p.error;
        EXPECT_NE(p.error.find(c.message), std::string::npos) << p.error;
    }
}

TEST(ScriptParserTest, LimitsTheNesting) {
    auto nested = [](int containers) {
        std::string text = "language 1\ndialog 1 \"t\"\n";
        for (int i = 0; i < containers; ++i) text += "column\n";
        text += "label 0 \"deepest\"\n";
        for (int i = 0; i < containers; ++i) text += "end\n";
        return text + "end\n";
    };
    // The dialog, the columns and the label: kMaxDepth levels at most.
    EXPECT_TRUE(Parse(nested(DialogTemplate::kMaxDepth - 2)).ok);
    const Parsed deep = Parse(nested(DialogTemplate::kMaxDepth - 1));
    ASSERT_FALSE(deep.ok);
    EXPECT_NE(deep.error.find(":" + std::to_string(DialogTemplate::kMaxDepth + 2) +
                              ": error: elements nested"),
              std::string::npos)
        << deep.error;
}

TEST(ScriptParserTest, ReadsStringsAsUtf16) {
    struct Case {
        std::string line;
        std::u16string text;
    } cases[] = {
        {"1 \"a\\n\\r\\t\\\"\\\\b\"", u"a\n\r\t\"\\b"},
        {"1 \"é€\"", u"é€"},
        {"1 \"😀\"", u"\xD83D\xDE00"},
        {"1 \"a\" \"b\"  \"c\"", u"abc"},
        {"1 \"a # b\" # a comment", u"a # b"},
        {"1 \"\"", u""},
        {"1 " + kLongString, std::u16string(65535, u'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        const Parsed p = Parse("language 7\nstrings\n" + c.line + "\nend\n");
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.script.languages.at(7).strings.at(1).text, c.text);
    }
}

TEST(ScriptParserTest, AcceptsTheLayoutsOfEditors) {
    // A byte order mark, CRLF line ends, tabs, a language taken up again, a
    // continued string, no final line feed.
    const Parsed p = Parse(
        "\xEF\xBB\xBFlanguage 1036\r\nstrings\r\n\t10 \"a\"\r\n\t   \"b\"\r\nend\r\n"
        "language 2055\nstrings\n 10 \"x\"\nend\n"
        "language 1036\nstrings\n 11 \"c\"\nend");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.script.languages.at(1036).strings.at(10).text, u"ab");
    EXPECT_EQ(p.script.languages.at(1036).strings.at(11).text, u"c");
    EXPECT_EQ(p.script.languages.at(2055).strings.at(10).text, u"x");
}

TEST(TableWriterTest, WritesTheStringBlockLayout) {
    // Ids 17 and 31 are indexes 1 and 15 of block 2; 100 is index 4 of block 7.
    const Bytes table = CompileTable(
        "language 1036\nstrings\n 31 \"c\"\n 17 \"ab\"\nend\n"
        "language 2055\nstrings\n 100 \"\"\nend\n"
        "language 1036\ndialog 2 \"\"\nend\n");
    Bytes expected = {'P', 'Y', 'R', 'T', 1, 0, 0, 0, 3, 0, 0, 0};
    auto u16 = [&](std::uint16_t v) {
        expected.push_back(static_cast<unsigned char>(v & 0xFF));
        expected.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto entry = [&](std::uint16_t type, std::uint16_t name, std::uint16_t language,
                     std::uint16_t offset, std::uint16_t size) {
        for (const std::uint16_t v : {type, name, language, std::uint16_t{0}, offset,
                                      std::uint16_t{0}, size, std::uint16_t{0}}) {
            u16(v);
        }
    };
    const std::uint16_t data = 12 + 3 * 16;
    entry(5, 2, 1036, data, 8);            // dialogs (type 5) first
    entry(6, 2, 1036, data + 8, 32 + 6);   // 16 counts, "ab" and "c"
    entry(6, 7, 2055, data + 8 + 38, 32);  // an explicit empty string keeps its block
    // The dialog: kind 1 and flags 0, id 2, no text, no children.
    for (const std::uint16_t v : {0x0001, 2, 0, 0}) u16(v);
    // Block 2: index 0 empty, 1 = "ab", 2-14 empty, 15 = "c".
    u16(0);
    for (const int v : {2, int{'a'}, int{'b'}}) u16(static_cast<std::uint16_t>(v));
    for (int i = 2; i < 15; ++i) u16(0);
    for (const int v : {1, int{'c'}}) u16(static_cast<std::uint16_t>(v));
    // Block 7: sixteen empty entries.
    for (int i = 0; i < 16; ++i) u16(0);
    EXPECT_EQ(table, expected);
}

TEST(TableWriterTest, EmitsSourceThatEmbedsTheTable) {
    const Bytes table = {'P', 'Y', 'R', 'T', 1, 0, 0, 0, 0, 0, 0, 0xAB};
    const std::string source = WriteSource(table, "pylo_resources_x", "pylo.rcs");
    EXPECT_EQ(source.rfind("// Generated by pylo-rc from pylo.rcs.", 0), 0u);
    EXPECT_NE(source.find("extern \"C\" const char pylo_resources_x = 0;"), std::string::npos);
    EXPECT_NE(
        source.find("0x50, 0x59, 0x52, 0x54, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xab,"),
        std::string::npos);
    EXPECT_NE(source.find("pylo::ResourceChain::Registrar g_registrar(kTable, sizeof kTable);"),
              std::string::npos);
    EXPECT_EQ(WriteSource(table, "", "a.rcs").find("extern"), std::string::npos);
}

}  // namespace
}  // namespace pylo::rc
