/*
 * Checks which language is chosen from the locale and that the texts follow it. The mapping from a
 * locale name to a language id is tested by direct calls. The rest runs a probe program as a child
 * process, so that each case has an environment of its own. The probe writes the language id, a
 * newline and the text, and the tests compare that output byte for byte.
 */
#include "foundation/resources/ELoc.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pylo {
namespace {

// The part before "_", "." or "@" has to be exactly "fr", "de" or "es" in lower case; the region
// does not count. So "fr_CA@euro" gives 1036, while "frr_DE" and "french" only begin like a match
// and give 0, as do null and the empty name.
TEST(ELocTest, MapsLocaleNamesToLanguages) {
    struct Case {
        const char* name;
        std::uint16_t language;
    } cases[] = {
        {"fr_FR.UTF-8", 1036},
        {"fr_CH", 1036},
        {"fr", 1036},
        {"fr_CA@euro", 1036},
        {"fr.UTF-8", 1036},
        {"de_CH.UTF-8", 2055},
        {"de_DE", 2055},
        {"de_AT.ISO-8859-1", 2055},
        {"de", 2055},
        {"es_ES.UTF-8", 1034},
        {"es_MX", 1034},
        {"en_US.UTF-8", 0},
        {"C", 0},
        {"C.UTF-8", 0},
        {"POSIX", 0},
        {"", 0},
        {nullptr, 0},
        {"frr_DE", 0},  // North Frisian
        {"french", 0},
        {"FR_fr", 0},
        {"it_CH", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ELoc::LanguageOfLocale(c.name), c.language) << (c.name ? c.name : "(null)");
    }
}


// Runs the probe with exactly the given environment (plus the sanitizer
// settings of this process, if any) and collects what it writes.
testing_support::ChildResult RunProbe(const std::vector<std::string>& environment,
                                      const std::vector<std::string>& arguments) {
    std::vector<std::string> env = environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        // A variable that is not set here is left out, not passed on as an empty one.
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return testing_support::RunProgram(PYLO_RESOURCE_PROBE, arguments, STDOUT_FILENO, &env);
}

// The expected texts are in Windows-1252, where \xE9 is a single byte, and not in UTF-8.
const char kFrench[] = "Connexion r\xE9ussie.";
const char kGerman[] = "Verbindung erfolgreich.";

// The first variable that is not empty decides, in the order LC_ALL, LC_MESSAGES, LANG. It decides
// even when its language is not one of ours: LC_ALL=en_US.UTF-8 gives 0 although LANG asks for
// German.
TEST(ELocTest, TakesTheLanguageFromTheLocaleVariables) {
    struct Case {
        std::vector<std::string> environment;
        const char* language;
        const char* text;  // string 13702
    } cases[] = {
        {{"LANG=fr_FR.UTF-8"}, "1036", kFrench},
        {{"LANG=de_CH.UTF-8"}, "2055", kGerman},
        {{"LANG=de_DE.UTF-8"}, "2055", kGerman},
        {{"LANG=es_ES.UTF-8"}, "1034", kFrench},  // the Spanish table carries the French texts
        {{"LANG=en_US.UTF-8"}, "0", kFrench},     // no table of ours: the Spanish one
        {{}, "0", kFrench},
        {{"LANG=C"}, "0", kFrench},
        {{"LC_ALL=de_CH.UTF-8", "LANG=fr_FR.UTF-8"}, "2055", kGerman},
        {{"LC_ALL=fr_FR.UTF-8", "LC_MESSAGES=de_CH.UTF-8", "LANG=de_CH.UTF-8"}, "1036", kFrench},
        {{"LC_MESSAGES=de_CH.UTF-8", "LANG=fr_FR.UTF-8"}, "2055", kGerman},
        // Empty variables are skipped.
        {{"LC_ALL=", "LC_MESSAGES=", "LANG=de_CH.UTF-8"}, "2055", kGerman},
        {{"LC_ALL=en_US.UTF-8", "LANG=de_CH.UTF-8"}, "0", kFrench},
        {{"LC_CTYPE=de_CH.UTF-8", "LANG=fr_FR.UTF-8"}, "1036", kFrench},  // not a variable we read
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& e : c.environment) what += e + " ";
        SCOPED_TRACE(what);
        const testing_support::ChildResult run = RunProbe(c.environment, {"string", "13702"});
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.output, std::string(c.language) + "\n" + c.text);
    }
}

TEST(ELocTest, FormatsInTheLanguageOfTheProcess) {
    const std::string hyphens(92, '-');
    // "D\xE9" and "faut" are separate literals because a hex escape takes in every hex digit that
    // follows: written together, the "fa" would become part of it.
    struct Case {
        const char* locale;
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {"LANG=de_CH.UTF-8",
         {"format", "13700", "Gestion", "5.1"},
         0,
         "2055\nACHTUNG : Der Inhalt dieser Meldung ist f\xFCr die Anwendung Gestion bestimmt "
         "5.1\n" +
             hyphens},
        {"LANG=fr_FR.UTF-8",
         {"format", "13700", "Gestion", "5.1"},
         0,
         "1036\nATTENTION : Le contenu de ce message est destin\xE9 au logiciel Gestion 5.1\n" +
             hyphens},
        {"LANG=fr_FR.UTF-8",
         {"format", "13701", "x"},
         0,
         "1036\n<D\xE9"
         "faut> (x)"},
        {"LANG=de_CH.UTF-8", {"format", "13703"}, 0, "2055\nVerbindung misslungen."},
        {"LANG=fr_FR.UTF-8", {"format", "13700", "Gestion"}, 3, "1036\n"},  // %2 not passed
    };
    for (const Case& c : cases) {
        // The parentheses join " " to a std::string first; two plain C strings could not be added.
        SCOPED_TRACE(c.locale + (" " + c.arguments[1]));
        const testing_support::ChildResult run = RunProbe({c.locale}, c.arguments);
        // A failed format is an expected outcome here: status 3, with the language line written
        // but no text after it.
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, c.output);
    }
}

}  // namespace
}  // namespace pylo
