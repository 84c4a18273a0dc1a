#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/EAssociative.h"
#include "foundation/FAssociative.h"
#include "foundation/FDictionnaryNoCase.h"
#include "foundation/FSortedMap.h"

namespace pylo {
namespace {

template <class Map>
std::vector<std::string> Keys(const Map& m) {
    std::vector<std::string> keys;
    for (const auto& e : m) keys.emplace_back(e.key.Text());
    return keys;
}

// Counts the comparisons a search makes.
struct CountingOrder {
    static inline int calls = 0;
    static int Compare(const Chaine& a, const Chaine& b) {
        ++calls;
        return DefaultKeyOrder<Chaine>::Compare(a, b);
    }
};

TEST(MapTest, KeysEqualButForCaseAreOneEntryOnlyWithoutCase) {
    FDictionnaryNoCase<Chaine> dico;
    FSortedMap<Chaine, Chaine> exact;
    for (const char* k : {"Site.Name", "SITE.NAME", "site.name"}) {
        dico[k] = k;
        exact[k] = k;
    }
    EXPECT_EQ(dico.Count(), 1u);
    EXPECT_TRUE(dico.KeyAt(0) == "Site.Name");  // the first spelling stays
    EXPECT_TRUE(dico.ValueAt(0) == "site.name");
    EXPECT_EQ(exact.Count(), 3u);
    EXPECT_EQ(Keys(exact), (std::vector<std::string>{"SITE.NAME", "Site.Name", "site.name"}));
}

TEST(MapTest, TheNoCaseOrderSortsAccentedLettersFirst) {
    FDictionnaryNoCase<int> dico;
    for (const char* k : {"b", "\xC9t\xE9", "A", "abc", "ABC\xC9", "abcd", "\xE9" "a"}) dico[k] = 1;
    // É (0xC9) counts as negative and sorts before every ASCII letter; the
    // terminator takes part, so ABC sorts after ABCÉ and before ABCD.
    EXPECT_EQ(Keys(dico), (std::vector<std::string>{"\xE9" "a", "\xC9t\xE9", "A", "ABC\xC9", "abc", "abcd", "b"}));
}

TEST(MapTest, FindModesOnASortedMap) {
    FSortedMap<Chaine, Chaine> m;
    EXPECT_EQ(m.Find("a", 0), -1);
    EXPECT_EQ(m.Find("a", 4), 0);  // the insertion position in an empty map is its count
    EXPECT_EQ(m.Cursor(), -1);     // ... but there is no entry to name
    EXPECT_EQ(m.Find("m", 3), 0);
    EXPECT_EQ(m.Find("c", 3), 0);
    EXPECT_EQ(m.Find("x", 3), 2);
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"c", "m", "x"}));

    struct Case {
        const char* key;
        int mode, result, cursor;
    } cases[] = {
        {"m", 0, 1, 1},  {"a", 0, -1, -1}, {"a", 4, 0, 0},  {"d", 4, 1, 1},
        {"n", 4, 2, 2},  {"z", 4, 3, 2},  {"x", 4, 2, 2},  {"c", 0, 0, 0},
        {"q", 7, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " mode " << c.mode);
        EXPECT_EQ(m.Find(c.key, c.mode), c.result);
        EXPECT_EQ(m.Cursor(), c.cursor);
    }
    EXPECT_EQ(m.Count(), 3u);
}

TEST(MapTest, ARepeatedFindCostsOneComparison) {
    FSortedMap<Chaine, int, CountingOrder> m;
    for (int i = 0; i < 1000; ++i) m[Chaine(std::to_string(100000 + i).c_str())] = i;
    CountingOrder::calls = 0;
    const int at = m.Find("100777", 3);
    EXPECT_GT(CountingOrder::calls, 1);
    EXPECT_LE(CountingOrder::calls, 13);  // the cursor, the ends, then halving
    CountingOrder::calls = 0;
    EXPECT_EQ(m.Find("100777", 3), at);
    EXPECT_EQ(CountingOrder::calls, 1);
    EXPECT_EQ(m.Count(), 1000u);
    EXPECT_EQ(m.ValueAt(static_cast<std::uint32_t>(at)), 777);
}

TEST(MapTest, RenameKeyKeepsTheOrder) {
    FSortedMap<Chaine, int> m;
    for (const char* k : {"b", "d", "f", "h"}) m[k] = k[0];
    struct Case {
        const char* from;
        const char* to;
        bool ok;
        std::vector<std::string> keys;
    } cases[] = {
        {"d", "f", false, {"b", "d", "f", "h"}},  // target present
        {"q", "r", false, {"b", "d", "f", "h"}},  // source absent
        {"b", "z", true, {"d", "f", "h", "z"}},   // to the end
        {"z", "a", true, {"a", "d", "f", "h"}},   // to the front
        {"f", "e", true, {"a", "d", "e", "h"}},   // in place
        {"d", "g", true, {"a", "e", "g", "h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        EXPECT_EQ(m.RenameKey(c.from, c.to), c.ok);
        EXPECT_EQ(Keys(m), c.keys);
    }
    EXPECT_EQ(*m.Lookup("g"), 'd');  // the value travels with its key
    EXPECT_EQ(*m.Lookup("a"), 'b');

    FDictionnaryNoCase<int> d;
    d["Key"] = 1;
    EXPECT_FALSE(d.RenameKey("key", "KEY"));  // the same key without case
}

TEST(MapTest, CopiesShareEntriesUntilOneChanges) {
    FDictionnaryNoCase<Chaine> a;
    a["one"] = "1";
    a["two"] = "2";
    FDictionnaryNoCase<Chaine> b(a);
    EXPECT_EQ(a.Entries().Storage(), b.Entries().Storage());
    b["three"] = "3";
    b.ValueAt(static_cast<std::uint32_t>(b.IndexOf("one"))) = "uno";
    EXPECT_EQ(a.Count(), 2u);
    EXPECT_TRUE(*a.Lookup("ONE") == "1");
    EXPECT_TRUE(*b.Lookup("ONE") == "uno");
    b.RemoveAt(0);
    EXPECT_EQ(b.Cursor(), -1);
    EXPECT_EQ(a.Count(), 2u);
}

TEST(MapTest, UnsortedMapsKeepInsertionOrder) {
    EAssociative<EPair<Chaine, Chaine>> m;
    EXPECT_EQ(m.Find("z", 3), 0);
    EXPECT_EQ(m.Find("a", 3), 1);
    EXPECT_EQ(m.Find("m", 3), 2);
    EXPECT_EQ(m.Find("A", 0), -1);  // case matters
    EXPECT_EQ(m.Cursor(), -1);
    EXPECT_EQ(m.Find("a", 0), 1);
    EXPECT_EQ(m.Cursor(), 1);
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(m.CompareKeys("x", "x"), 0);
    EXPECT_EQ(m.CompareKeys("x", "y"), 1);
    EXPECT_EQ(m.CompareKeys("y", "x"), 1);
    EXPECT_FALSE(m.RenameKey("a", "m"));
    EXPECT_TRUE(m.RenameKey("a", "b"));
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"z", "b", "m"}));

    FAssociative<int, Chaine> criteria;
    criteria[4] = "app";
    criteria[1] = "address";
    criteria[4] = "app2";
    EXPECT_EQ(criteria.Count(), 2u);
    EXPECT_EQ(criteria.KeyAt(0), 4);
    EXPECT_TRUE(criteria.ValueAt(0) == "app2");
}

}  // namespace
}  // namespace pylo
