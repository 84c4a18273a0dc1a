/*
 * Checks how dialog data is parsed into a tree of nodes and how a dialog is chosen by language.
 * The data comes from two sources: PutNode writes nodes byte by byte, and DialogData compiles a
 * small script and takes the resource out of the table. The refusal tests start from data that
 * parses and then damage it, so that a failure can be put down to the change. The last test goes
 * through whole modules and the system language instead of calling the parser directly.
 */
#include "foundation/resources/DialogTemplate.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/foundation/resources/ResourceTesting.h"

namespace pylo {
namespace {

using Kind = DialogTemplate::Kind;

// The data of dialog 1 of a script in French.
Bytes DialogData(const std::string& body) {
    // The body is placed between the dialog line and its "end", so each of its lines must finish
    // with a newline.
    const Bytes table = CompileTable("language 1036\ndialog 1 \"T\"\n" + body + "end\n");
    const ResourceModule module(table.data(), table.size());
    const ResourceModule::Resource r = module.Find(ResourceModule::kDialog, 1, 1036);
    EXPECT_TRUE(r);
    // The bytes are copied because the resource only points at its data, while table and module
    // are destroyed on return. A dialog that is not found is reported above and gives empty data.
    return r ? Bytes(r.data, r.data + r.size) : Bytes{};
}

bool Parses(const Bytes& data) {
    return DialogTemplate::Parse(data.data(), data.size()).has_value();
}

// A node header as the encoding lays it out.
void PutNode(Bytes& out, Kind kind, std::uint8_t flags, std::uint16_t id, std::u16string_view text,
             std::uint16_t children) {
    // A node is 8 bytes of header, then its text: kind, flags, then id, text length in units and
    // number of children as 16-bit values, low byte first. "Titre" thus makes a node of 8 + 2 * 5
    // = 18 bytes.
    out.push_back(static_cast<unsigned char>(kind));
    out.push_back(flags);
    for (const std::uint16_t value : {id, static_cast<std::uint16_t>(text.size()), children}) {
        out.push_back(static_cast<unsigned char>(value & 0xFF));
        out.push_back(static_cast<unsigned char>(value >> 8));
    }
    for (const char16_t unit : text) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    }
}

// Nodes are stored parent first, and only the child counts give the nesting. The dialog announces
// 2 children and the row 1, so the edit belongs to the row and the OK button that follows is the
// dialog's second child.
TEST(DialogTemplateTest, ReadsTheEncodedTree) {
    Bytes data;
    PutNode(data, Kind::kDialog, 0, 7, u"Titre", 2);
    PutNode(data, Kind::kRow, 0, 0, u"", 1);
    PutNode(data, Kind::kEdit, DialogTemplate::kDigits, 101, u"42", 0);
    PutNode(data, Kind::kOk, DialogTemplate::kDefault, 1, u"OK", 0);
    const std::optional<DialogTemplate> dialog = DialogTemplate::Parse(data.data(), data.size());
    ASSERT_TRUE(dialog);
    using Node = DialogTemplate::Node;
    const Node expected{
        Kind::kDialog,
        0,
        7,
        u"Titre",
        {Node{Kind::kRow, 0, 0, u"", {Node{Kind::kEdit, DialogTemplate::kDigits, 101, u"42", {}}}},
         Node{Kind::kOk, DialogTemplate::kDefault, 1, u"OK", {}}}};
    EXPECT_EQ(dialog->Root(), expected);
}

TEST(DialogTemplateTest, RefusesEveryTruncationAndTrailingBytes) {
    const Bytes valid =
        DialogData("group 3 \"G\"\n row\n  label 0 \"a\"\n  stretch\n end\nend\nok 1 \"OK\"\n");
    ASSERT_TRUE(Parses(valid));
    // Every shorter length is tried, from 0 up, on the same bytes: a cut must be refused wherever
    // it falls, in a header, in a text or between two nodes.
    for (std::size_t size = 0; size < valid.size(); ++size) {
        EXPECT_FALSE(DialogTemplate::Parse(valid.data(), size)) << size;
    }
    Bytes longer = valid;
    longer.push_back(0);
    longer.push_back(0);
    EXPECT_FALSE(Parses(longer));
}

TEST(DialogTemplateTest, RefusesBrokenRules) {
    // Root at 0 (8 bytes + 1 unit of title "T"), its first child at 10.
    const Bytes valid = DialogData("edit 5 \"ab\" password\n");
    ASSERT_TRUE(Parses(valid));
    // The edit node at 10 has its flags at 11, id at 12, text length at 14, child count at 16 and
    // text at 18. The root's own child count is at 6. Each change works on a fresh copy of the
    // valid data, so the cases do not add up.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"unknown kind", [](Bytes& d) { d[10] = 9; }},
        {"a dialog inside the dialog",
         [](Bytes& d) { d[10] = static_cast<unsigned char>(Kind::kDialog); }},
        {"a root that is no dialog",
         [](Bytes& d) { d[0] = static_cast<unsigned char>(Kind::kColumn); }},
        {"a flag of another kind", [](Bytes& d) { d[11] = DialogTemplate::kDefault; }},
        {"an unknown flag", [](Bytes& d) { d[11] |= 0x80; }},
        {"children under a leaf", [](Bytes& d) { SetU16(d, 16, 1); }},
        {"a stretch with an id",
         [](Bytes& d) {
             // The flags are cleared so that the password flag left from the edit is not what gets
             // the node refused; the id 5 stays.
             d[10] = static_cast<unsigned char>(Kind::kStretch);
             d[11] = 0;
         }},
        {"text beyond the end", [](Bytes& d) { SetU16(d, 14, 100); }},
        {"more children than the data can hold", [](Bytes& d) { SetU16(d, 6, 0xFFFF); }},
    };
    for (const Case& c : cases) {
        Bytes data = valid;
        c.change(data);
        EXPECT_FALSE(Parses(data)) << c.what;
    }
}

TEST(DialogTemplateTest, LimitsTheDepth) {
    // A chain of columns under the dialog, `depth` nodes deep in all.
    auto chain = [](int depth) {
        // The last node announces no children, so the data is well formed at any depth and only
        // the depth can get it refused. A depth of 1 is the dialog alone.
        Bytes data;
        PutNode(data, Kind::kDialog, 0, 1, u"", depth > 1 ? 1 : 0);
        for (int level = 2; level <= depth; ++level)
            PutNode(data, Kind::kColumn, 0, 0, u"", level < depth ? 1 : 0);
        return data;
    };
    EXPECT_TRUE(Parses(chain(DialogTemplate::kMaxDepth)));
    // The limit itself is accepted and one level more is not. With 5000 levels, a parser that
    // recursed without a limit would go that deep.
    EXPECT_FALSE(Parses(chain(DialogTemplate::kMaxDepth + 1)));
    EXPECT_FALSE(Parses(chain(5000)));
}

TEST(DialogTemplateTest, LoadsInTheSystemLanguageElseNeutral) {
    const Bytes table = CompileTable(
        "language 1036\ndialog 9 \"fr\"\nend\nlanguage 1034\ndialog 9 \"es\"\nend\n"
        "language 2055\ndialog 9 \"de\"\nend\n");
    // The size field is 12 bytes into the entry. The German dialog takes 8 bytes of header and 4
    // of title, so 9 bytes end in the middle of "de".
    Bytes damaged = table;
    SetU32(damaged, FindEntry(damaged, ResourceModule::kDialog, 9, 2055) + 12,
           9);  // cut the German dialog
    const ResourceModule module(table.data(), table.size());
    const ResourceModule broken(damaged.data(), damaged.size());
    // Without a usable dialog in the system language, the lowest language id is taken: of 1034,
    // 1036 and 2055 that is the Spanish one, also for 1033 and 0.
    struct Case {
        const ResourceModule* module;
        std::uint16_t language;
        const char16_t* title;
    } cases[] = {
        {&module, 1036, u"fr"}, {&module, 2055, u"de"}, {&module, 1033, u"es"},
        {&module, 0, u"es"},    {&broken, 2055, u"es"},  // a damaged dialog counts as missing
    };
    for (const Case& c : cases) {
        const ScopedLanguage language(c.language);
        const std::optional<DialogTemplate> dialog = DialogTemplate::Load(9, c.module);
        ASSERT_TRUE(dialog) << c.language;
        EXPECT_EQ(dialog->Root().text, c.title) << c.language;
    }
    // An id in no language and a null module both give no dialog.
    EXPECT_FALSE(DialogTemplate::Load(10, &module));
    EXPECT_FALSE(DialogTemplate::Load(9, nullptr));
}

}  // namespace
}  // namespace pylo
