#include "foundation/resources/LoadString.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/resources/DialogTemplate.h"
#include "foundation/resources/ResourceChain.h"
#include "tests/foundation/resources/ResourceTesting.h"

namespace pylo {
namespace {

// Ids 96-111 are block 7, 112-127 block 8.
const char kScript[] = R"(
language 1034
strings
    100 "es100"
    101 "es101"
    102 ""
end
language 1036
strings
    100 "fr100"
    101 ""
    102 ""
    116 "fr116"
end
language 2055
strings
    100 "de100"
end
)";

TEST(LoadStringTest, TriesTheSystemLanguageThenTheNeutralLookup) {
    const Bytes table = CompileTable(kScript);
    const ResourceModule module(table.data(), table.size());
    struct Case {
        std::uint16_t language, id;
        const char* text;  // empty: not found
    } cases[] = {
        // clang-format off
        {1036, 100, "fr100"},
        {2055, 100, "de100"},
        {1034, 100, "es100"},
        {0, 100, "es100"},     // no language of ours: the lowest language id
        {1033, 100, "es100"},  // a language the module lacks
        {1036, 101, "es101"},  // an empty entry is missing: the neutral lookup finds Spanish
        {2055, 101, "es101"},  // the German block lacks the entry
        {1036, 102, ""},       // empty in both
        {1036, 103, ""},       // in no language
        {2055, 116, "fr116"},  // German has no block 8: the only one is French
        {0, 116, "fr116"},
        {1036, 200, ""},       // no block at all
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.language << "/" << c.id);
        const ScopedLanguage language(c.language);
        Chaine target("previous");
        EXPECT_EQ(LoadString(target, c.id, &module), c.text[0] != '\0');
        EXPECT_EQ(Str(target), c.text);
    }
}

TEST(LoadStringTest, NoModuleGivesAnEmptyString) {
    const Bytes table = CompileTable(kScript);
    const ResourceModule invalid(table.data(), table.size() - 1);
    for (const ResourceModule* module : {static_cast<const ResourceModule*>(nullptr), &invalid}) {
        Chaine target("previous");
        EXPECT_FALSE(LoadString(target, 100, module));
        EXPECT_TRUE(target.IsEmpty());
    }
}

TEST(LoadStringTest, ConvertsToWindows1252) {
    const Bytes table = CompileTable(R"(
language 1036
strings
    1 "é€œŸ«»"
    2 "Łódź"
    3 "a😀b"
    4 "漢字"
    5 "tab\there\r\n"
end
)");
    const ResourceModule module(table.data(), table.size());
    const ScopedLanguage language(1036);
    struct Case {
        std::uint16_t id;
        const char* text;
    } cases[] = {
        {1, "\xE9\x80\x9C\x9F\xAB\xBB"},
        {2,
         "?\xF3"
         "d?"},
        {3, "a?b"},  // a surrogate pair is one character
        {4, "??"},
        {5, "tab\there\r\n"},
    };
    for (const Case& c : cases) {
        Chaine target;
        EXPECT_TRUE(LoadString(target, c.id, &module));
        EXPECT_EQ(Str(target), c.text) << c.id;
    }
}

// A text written with combining marks is composed (NFC) where Windows-1252
// holds the composed character; elsewhere each character stands on its own.
TEST(LoadStringTest, ComposesCombiningMarksBeforeConverting) {
    struct Case {
        const char* what;
        const char* utf8;
        const char* text;
    } cases[] = {
        {"e and an acute accent", "Cafe\u0301", "Caf\xE9"},
        {"A and a ring, o and a diaeresis", "A\u030Angstro\u0308m", "\xC5ngstr\xF6m"},
        {"S and a caron, y and a diaeresis", "S\u030Cy\u0308", "\x8A\xFF"},
        {"an acute accent, then an ogonek 1252 cannot add", "a\u0301\u0328", "\xE1?"},
        {"a dot below 1252 cannot add, then an acute accent", "e\u0323\u0301", "\xE9?"},
        {"already composed", "Caf\u00E9", "Caf\xE9"},
        {"the Angstrom sign", "\u212B", "\xC5"},
        {"q and an acute accent: no composed form", "q\u0301x", "q?x"},
        {"e and a dot below: composed outside 1252", "e\u0323", "e?"},
        {"a mark with no base", "\u0301e", "?e"},
        {"Hangul syllables", "\uD55C\uAE00", "??"},
        {"Hangul jamo", "\u1100\u1161", "??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes table =
            CompileTable(std::string("language 1036\nstrings\n 1 \"") + c.utf8 + "\"\nend\n");
        const ResourceModule module(table.data(), table.size());
        const ScopedLanguage language(1036);
        Chaine target;
        EXPECT_TRUE(LoadString(target, 1, &module));
        EXPECT_EQ(Str(target), c.text);
    }
}

TEST(LoadStringTest, UnpairedSurrogatesBecomeQuestionMarks) {
    // The script cannot hold unpaired surrogates: patch them into the units
    // of a placeholder.
    struct Case {
        std::vector<std::uint16_t> units;
        const char* text;
    } cases[] = {
        {{'a', 0xD800, 'b', 'c'}, "a?bc"},       // high surrogate, then no low one
        {{'a', 'b', 'c', 0xDC00}, "abc?"},       // a low surrogate alone
        {{'a', 'b', 'c', 0xD83D}, "abc?"},       // a high surrogate ends the text
        {{0xDC00, 0xD800, 'a', 'b'}, "??ab"},    // the wrong order is no pair
        {{0xD800, 0xD83D, 0xDE00, 'x'}, "??x"},  // unpaired, then a pair
    };
    for (const Case& c : cases) {
        Bytes table = CompileTable("language 1036\nstrings\n 1 \"WXYZ\"\nend\n");
        ReplaceUnits(table, u"WXYZ", c.units);
        const ResourceModule module(table.data(), table.size());
        const ScopedLanguage language(1036);
        Chaine target;
        EXPECT_TRUE(LoadString(target, 1, &module));
        EXPECT_EQ(Str(target), c.text);
    }
}

TEST(LoadStringTest, StaysInsideADamagedBlock) {
    // Block 1: entry 0 "Connexion" (9 units), entry 1 "ok", the rest empty.
    // The entry's size is cut; the block starts with 2 + 18 bytes of entry 0.
    const Bytes valid = CompileTable("language 1036\nstrings\n 0 \"Connexion\"\n 1 \"ok\"\nend\n");
    const std::size_t entry = FindEntry(valid, ResourceModule::kStringTable, 1, 1036);
    struct Case {
        std::uint32_t size;
        std::uint16_t id;
        const char* text;
    } cases[] = {
        {2 + 2 * 4, 0, "Conn"},      // the count is cut to the units that remain
        {2 + 2 * 4 + 1, 0, "Conn"},  // an odd byte is no unit
        {2, 0, ""},                  // no unit left
        {1, 0, ""},                  // not even the count
        {0, 0, ""},
        {20 + 2 + 2, 1, "o"},
        {20 + 1, 1, ""},   // entry 1's count is cut
        {20, 1, ""},       // the block ends before entry 1
        {20 + 6, 15, ""},  // ends long before entry 15
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", id " << c.id);
        Bytes table = valid;
        SetU32(table, entry + 12, c.size);
        const ResourceModule module(table.data(), table.size());
        ASSERT_TRUE(module.IsValid());
        const ScopedLanguage language(1036);
        Chaine target;
        EXPECT_EQ(LoadString(target, c.id, &module), c.text[0] != '\0');
        EXPECT_EQ(Str(target), c.text);
    }
}

TEST(LoadStringTest, DamagedTablesAreReadSafely) {
    // Random bytes of a valid table changed: whatever the module accepts is
    // read within its bounds (the sanitizer builds check the reads).
    const Bytes valid = CompileTable(
        std::string(kScript) + "language 1036\ndialog 3 \"t\"\n row\n  ok 1 \"OK\"\n end\nend\n");
    std::mt19937 random(1036);
    const ScopedLanguage language(1036);
    for (int round = 0; round < 3000; ++round) {
        Bytes table = valid;
        for (int changes = 1 + round % 4; changes > 0; --changes) {
            table[random() % table.size()] = static_cast<unsigned char>(random());
        }
        const ResourceModule module(table.data(), table.size());
        for (std::uint16_t id = 96; id < 128; ++id) {
            Chaine target;
            LoadString(target, id, &module);
            EXPECT_LE(target.Length(), table.size() / 2);
        }
        DialogTemplate::Load(3, &module);
    }
}

// A module registered in the chain for the lifetime of the object.
class ScopedModule {
public:
    explicit ScopedModule(const char* script)
        : table_(CompileTable(script)), module_(table_.data(), table_.size()) {
        EXPECT_TRUE(ResourceChain::Register(&module_));
    }
    ~ScopedModule() { ResourceChain::Unregister(&module_); }

private:
    Bytes table_;
    ResourceModule module_;
};

TEST(LoadStringTest, ChaineLoadsResourceIdsThroughTheChain) {
    // The loader is installed before any code runs.
    EXPECT_EQ(GetStringLoader(), &LoadStringFromChain);
    const ScopedLanguage language(1036);
    EXPECT_EQ(Str(Chaine(MakeResourceId(13702))), "Connexion r\xE9ussie.");
    EXPECT_TRUE(Chaine(MakeResourceId(13799)).IsEmpty());  // not in any module

    // Id 0 is never looked up, even when a module holds a string 0.
    const ScopedModule zero("language 1036\nstrings\n 0 \"zero\"\nend\n");
    Chaine loaded;
    EXPECT_TRUE(LoadString(loaded, 0));
    EXPECT_EQ(Str(loaded), "zero");
    EXPECT_TRUE(Chaine(MakeResourceId(0)).IsEmpty());
}

TEST(LoadStringTest, TheNewestModuleWins) {
    const ScopedLanguage language(1036);
    {
        const ScopedModule skin("language 2055\nstrings\n 13702 \"skin\"\nend\n");
        // The skin has the block in German only: the neutral lookup takes it.
        EXPECT_EQ(Str(Chaine(MakeResourceId(13702))), "skin");
        // The skin's block hides the core module's one: 13703 is not in it.
        Chaine target("previous");
        EXPECT_FALSE(LoadString(target, 13703));
        EXPECT_TRUE(target.IsEmpty());
    }
    EXPECT_EQ(Str(Chaine(MakeResourceId(13702))), "Connexion r\xE9ussie.");
}

}  // namespace
}  // namespace pylo
