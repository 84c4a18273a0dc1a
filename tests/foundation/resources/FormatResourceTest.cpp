/*
 * Checks the replacement of inserts such as %1 in a pattern, first with patterns given directly to
 * FormatInserts, then with FormatResource, which takes the pattern from the string resources. The
 * resource tests set the language themselves, since it decides which text is loaded. Throughout, a
 * success replaces the target and a failure leaves it as it was, also when the target is one of
 * the inserts.
 */
#include "foundation/resources/FormatResource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/resources/ResourceTesting.h"

namespace pylo {
namespace {

const std::string kHyphens(92, '-');

TEST(FormatResourceTest, ExpandsTheInsertSyntax) {
    // Inserts 10 and 12 are words so that a wrong reading shows: %10 taken as insert 1 and a "0"
    // would give "10", not "ten".
    const std::vector<const char*> ten = {"1", "2", "3", "4",   "5",  "6",
                                          "7", "8", "9", "ten", "11", "twelve"};
    // After a %, a digit other than 0 starts an insert number, n, r and t give line break
    // characters, and signs such as "!" or "." stand for themselves. An unknown letter or a % at
    // the very end makes the formatting fail.
    struct Case {
        const char* pattern;
        std::size_t count;   // inserts taken from the front of `ten`
        const char* result;  // null: formatting fails
    } cases[] = {
        {"plain text", 0, "plain text"},
        {"", 0, ""},
        {"[%1]", 1, "[1]"},
        {"%2 %1 %2", 2, "2 1 2"},
        {"%1!s!x", 1, "1x"},
        {"%10|%1 0", 10, "ten|1 0"},
        {"%123", 12, "twelve3"},  // two digits at most: insert 12, then "3"
        {"%09", 0, ""},           // %0 ends the output
        {"a%0b", 0, "a"},
        {"%%|%!|%.|% |", 0, "%|!|.| |"},
        {"%n%r%t", 0, "\r\n\r\t"},
        {"line\nnext\r\n", 0, "line\nnext\r\n"},  // no wrapping: breaks pass through
        {"%2", 1, nullptr},                       // an insert not passed
        {"%99", 12, nullptr},
        {"%1!d!", 1, nullptr},  // a format other than s
        {"%1!s", 1, nullptr},   // no closing "!"
        {"%1!", 1, nullptr},
        {"%x", 0, nullptr},
        {"50%", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Chaine target("unchanged");
        const char* const before = target.Text();
        // The count is the limit, not the length of the array: "%2" with a count of 1 fails
        // although a second element exists.
        const bool ok = FormatInserts(target, c.pattern, ten.data(), c.count);
        EXPECT_EQ(ok, c.result != nullptr);
        if (ok) {
            EXPECT_EQ(Str(target), c.result);
        } else {
            EXPECT_EQ(Str(target), "unchanged");
            // The same address shows that a failure leaves the target's buffer in place, and does
            // not merely restore an equal text.
            EXPECT_EQ(target.Text(), before);
        }
    }
}

TEST(FormatResourceTest, CopiesInsertsAsTheyAre) {
    struct Case {
        const char* insert;
        const char* result;
    } cases[] = {
        {"%2 and %%", "<%2 and %%>"},  // never read for escapes
        {"", "<>"},
        {nullptr, "<>"},
        {"caf\xE9\r\n", "<caf\xE9\r\n>"},
    };
    for (const Case& c : cases) {
        Chaine target;
        // The address of the single pointer serves as an array of one insert. A null insert adds
        // nothing, like an empty one.
        ASSERT_TRUE(FormatInserts(target, "<%1>", &c.insert, 1));
        EXPECT_EQ(Str(target), c.result);
    }
}

TEST(FormatResourceTest, TargetMayBeAnInsertAndIsNeverShared) {
    const ScopedLanguage language(2055);
    Chaine target("old");
    const Chaine copy = target;  // shares target's block
    // The target is both insert and destination while its block is shared, so the result must not
    // be written into that block: the copy would change with it.
    ASSERT_TRUE(FormatResource(target, 13701, target));
    EXPECT_EQ(Str(target), "<Standard> (old)");
    EXPECT_EQ(Str(copy), "old");
    // Now target's block is its own: the insert is read from it while the
    // result is written.
    ASSERT_TRUE(FormatResource(target, 13701, target));
    EXPECT_EQ(Str(target), "<Standard> (<Standard> (old))");
}

TEST(FormatResourceTest, FormatsTheCoreStrings) {
    const std::string fr =
        "ATTENTION : Le contenu de ce message est destin\xE9 au logiciel Gestion 5.1\n" + kHyphens;
    const std::string de =
        "ACHTUNG : Der Inhalt dieser Meldung ist f\xFCr die Anwendung Gestion bestimmt 5.1\n" +
        kHyphens;
    // Languages 1034 and 0 expect the French texts: the Spanish table carries them, and 0 falls
    // back to that table.
    struct Case {
        std::uint16_t language;
        std::string warning;
        const char* defaultEntry;
    } cases[] = {
        {1036, fr,
         "<D\xE9"
         "faut> (Mandant 2)"},
        {1034, fr,
         "<D\xE9"
         "faut> (Mandant 2)"},
        {2055, de, "<Standard> (Mandant 2)"},
        {0, fr,
         "<D\xE9"
         "faut> (Mandant 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const ScopedLanguage language(c.language);
        Chaine target;
        // Inserts may be C strings and Chaine objects in the same call; the temporary Chaine lives
        // until the call has returned.
        ASSERT_TRUE(FormatResource(target, 13700, "Gestion", Chaine("5.1")));
        EXPECT_EQ(Str(target), c.warning);
        const Chaine client("Mandant 2");
        ASSERT_TRUE(FormatResource(target, 13701, client));
        EXPECT_EQ(Str(target), c.defaultEntry);
    }
}

TEST(FormatResourceTest, FailsWithoutChangingTheTarget) {
    const ScopedLanguage language(1036);
    Chaine target("unchanged");
    // String 13700 uses %2 as well, so one insert is too few. Further down, 13701 fails without
    // any, while 13702 has no inserts and succeeds with none.
    EXPECT_FALSE(FormatResource(target, 13700, "only one insert"));
    EXPECT_FALSE(FormatResource(target, 13799, "x"));  // no such string
    EXPECT_FALSE(FormatResource(target, 13701));
    EXPECT_EQ(Str(target), "unchanged");
    EXPECT_TRUE(FormatResource(target, 13702));
    EXPECT_EQ(Str(target), "Connexion r\xE9ussie.");
}

TEST(FormatResourceTest, AResourceIdInsertIsItsString) {
    const ScopedLanguage language(2055);
    Chaine target;
    // The id is resolved in the current language before it takes the place of %1: 13703 is
    // "Verbindung misslungen." in German.
    ASSERT_TRUE(FormatResource(target, 13701, MakeResourceId(13703)));
    EXPECT_EQ(Str(target), "<Standard> (Verbindung misslungen.)");
}

}  // namespace
}  // namespace pylo
