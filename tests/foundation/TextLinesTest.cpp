#include "foundation/TextLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pylo {
namespace {

std::vector<std::string> Items(const PTableau<Chaine>& list) {
    std::vector<std::string> items;
    for (const Chaine& s : list) items.emplace_back(s.Text(), s.Length());
    return items;
}

using List = std::vector<std::string>;

TEST(TextLinesTest, Split) {
    struct Case {
        const char* text;
        List items;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a;b", {"a", "b"}},
        {"a;b;", {"a", "b", ""}},
        {";", {"", ""}},
        {"a;;b", {"a", "", "b"}},
        {";a", {"", "a"}},
        {"#;x;#", {"#", "x", "#"}},
        {"A;a", {"A", "a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Items(Split(c.text, ';')), c.items) << c.text;
}

TEST(TextLinesTest, SplitLines) {
    struct Case {
        const char* text;
        List lines;
    } cases[] = {
        {"", {""}},
        {"\r\r", {"\r\r"}},  // no line feed: carriage returns stay
        {"a\r\nb\r\n", {"a", "b", ""}},
        {"a\nb", {"a", "b"}},
        {"\r\nx\r\r\n", {"", "x", ""}},
        {"\r\r a \r\n", {" a ", ""}},
        {"\n\n", {"", "", ""}},
        {"only", {"only"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Items(SplitLines(c.text)), c.lines) << c.text;
}

TEST(TextLinesTest, AppendJoined) {
    Chaine target;
    const Chaine item("b");
    AppendJoined(target, ", ", item);
    EXPECT_TRUE(target == "b");
    EXPECT_EQ(target.Text(), item.Text());  // takes the item's block
    AppendJoined(target, ", ", "c");
    AppendJoined(target, ", ", "");
    EXPECT_TRUE(target == "b, c, ");

    // Joining lines drops the empty ones before the first non-empty line.
    Chaine joined;
    for (const char* line : {"", "", "first", "", "last"}) AppendJoined(joined, "\r\n", line);
    EXPECT_TRUE(joined == "first\r\n\r\nlast");
}

}  // namespace
}  // namespace pylo
