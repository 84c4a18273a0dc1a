// pylo-rc as the build runs it, and the fixture script compiled into this
// program by pylo_add_resources.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/resources/DialogTemplate.h"
#include "foundation/resources/LoadString.h"
#include "foundation/resources/ResourceChain.h"
#include "tests/foundation/resources/ResourceTesting.h"
#include "tests/support/ChildProcess.h"

namespace pylo {
namespace {

using Kind = DialogTemplate::Kind;
using Node = DialogTemplate::Node;


// Runs pylo-rc with arguments and collects its standard error.
testing_support::ChildResult RunCompiler(const std::vector<std::string>& arguments) {
    return testing_support::RunProgram(PYLO_RC, arguments, STDERR_FILENO);
}

// Any failure of stat counts as absent, a missing parent directory included. It follows links, so
// a dangling one is absent too, and a directory counts as present.
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A file that can't be opened gives an empty string, so a missing output fails the text checks of
// the caller and needs no check of its own here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a fresh directory, so an output found there can only come from the run under
// test.
class RcCommandTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "pylo-rc-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs the writable string, which afterwards
        // holds the real name. A failure here is fatal and keeps the test body from running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory: a test that writes a file under another name must
        // add it to this list, or the directory stays behind. Names a test didn't make just fail
        // to unlink, which is ignored.
        for (const char* name : {"bad.rcs", "out.cpp", "Editor.skn"})
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

// The French dialog 40000 of tests/data/dialogs.rcs.
Node FrenchSettings() {
    // A Node lists kind, flags, id, text and children, in that order; parts without an id of their
    // own, such as labels, rows and stretches, have 0. The port field, for example, takes digits
    // only, has id 102 and starts as "110". The order of children must match the script's.
    return Node{Kind::kDialog,
                0,
                40000,
                u"Paramètres de messagerie",
                {Node{Kind::kGroup,
                      0,
                      100,
                      u"Serveur",
                      {Node{Kind::kRow,
                            0,
                            0,
                            u"",
                            {Node{Kind::kLabel, 0, 0, u"Adresse :", {}},
                             Node{Kind::kEdit, 0, 101, u"", {}}}},
                       Node{Kind::kRow,
                            0,
                            0,
                            u"",
                            {Node{Kind::kLabel, 0, 0, u"Port :", {}},
                             Node{Kind::kEdit, DialogTemplate::kDigits, 102, u"110", {}},
                             Node{Kind::kStretch, 0, 0, u"", {}}}},
                       Node{Kind::kEdit, DialogTemplate::kPassword, 103, u"", {}}}},
                 Node{Kind::kStatic, 0, 0, u"Deux lignes\nde texte", {}},
                 Node{Kind::kCheckBox, 0, 104, u"Garder une copie", {}},
                 Node{Kind::kListBox, 0, 105, u"", {}},
                 Node{Kind::kColumn, 0, 0, u"", {Node{Kind::kButton, 0, 106, u"Tester", {}}}},
                 Node{Kind::kRow,
                      0,
                      0,
                      u"",
                      {Node{Kind::kStretch, 0, 0, u"", {}},
                       Node{Kind::kOk, DialogTemplate::kDefault, 1, u"OK", {}},
                       Node{Kind::kCancel, 0, 2, u"Annuler", {}}}}}};
}

// The German dialog has the same id, 40000, but another tree than the French one, not just other
// words, so a test can't take one for the other.
Node GermanSettings() {
    return Node{Kind::kDialog,
                0,
                40000,
                u"Mail-Einstellungen",
                {Node{Kind::kLabel, 0, 0, u"Adresse:", {}},
                 Node{Kind::kRow,
                      0,
                      0,
                      u"",
                      {Node{Kind::kButton, DialogTemplate::kDefault, 106, u"Testen", {}},
                       Node{Kind::kCancel, 0, 2, u"Abbrechen", {}}}}}};
}

// Language 0 expects the French tree, like 1036. The lookup falls back for each resource by
// itself: under 2055, dialog 40000 is German while 40001 and the strings are the French ones.
TEST(RcFixtureTest, CompiledInDialogsAndStringsAreFound) {
    struct Case {
        std::uint16_t language;
        Node dialog;
    } cases[] = {{1036, FrenchSettings()}, {2055, GermanSettings()}, {0, FrenchSettings()}};
    for (const Case& c : cases) {
        const ScopedLanguage language(c.language);
        const std::optional<DialogTemplate> dialog = DialogTemplate::Load(40000);
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(dialog) << c.language;
        EXPECT_EQ(dialog->Root(), c.dialog) << c.language;
    }
    const ScopedLanguage language(2055);  // no German strings: the French ones
    const std::optional<DialogTemplate> empty = DialogTemplate::Load(40001);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Root(), (Node{Kind::kDialog, 0, 40001, u"Vide", {}}));
    // Strings are expected with one byte per character: é is the single byte E9, where UTF-8 would
    // have C3 A9. Dialog texts are UTF-16 instead.
    EXPECT_EQ(Str(Chaine(MakeResourceId(40000))), "R\xE9glages\tavanc\xE9s");
    EXPECT_EQ(Str(Chaine(MakeResourceId(40001))), "Ligne 1\r\nLigne \"2\"\\");
    EXPECT_EQ(Str(Chaine(MakeResourceId(40015))), "\x80");
}

TEST_F(RcCommandTest, WritesAResourceModuleReadAsData) {
    const std::string skin = dir_ + "/Editor.skn";
    const testing_support::ChildResult run = RunCompiler({"--binary", skin, PYLO_FIXTURE});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::unique_ptr<ResourceModule> module = ResourceModule::Open(skin.c_str());
    ASSERT_NE(module, nullptr);
    const ScopedLanguage language(2055);
    // The module argument matters: the same ids are also compiled into this program, so without it
    // the checks would pass and the written file would go untested.
    const std::optional<DialogTemplate> dialog = DialogTemplate::Load(40000, module.get());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->Root(), GermanSettings());
    Chaine text;
    EXPECT_TRUE(LoadString(text, 40015, module.get()));
    EXPECT_EQ(Str(text), "\x80");
    EXPECT_FALSE(Exists(skin + ".tmp"));
}

TEST_F(RcCommandTest, WritesBothOutputsOfOneScript) {
    const std::string source = dir_ + "/out.cpp", skin = dir_ + "/Editor.skn";
    const testing_support::ChildResult run =
        RunCompiler({"-o", source, "--anchor", "keep_me", "--binary", skin, PYLO_FIXTURE});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string text = ReadAll(source);
    // rfind from position 0 can match only at the start, so this is a prefix test. The heading
    // names the script without its directory.
    EXPECT_EQ(text.rfind("// Generated by pylo-rc from dialogs.rcs.", 0), 0u);
    // A const at namespace scope is internal to its file by default; extern "C" makes it visible
    // to the linker under the plain name keep_me.
    EXPECT_NE(text.find("extern \"C\" const char keep_me = 0;"), std::string::npos);
    EXPECT_NE(ResourceModule::Open(skin.c_str()), nullptr);
}

TEST_F(RcCommandTest, ASyntaxErrorFailsWithFileAndLineAndWritesNothing) {
    const std::string script = dir_ + "/bad.rcs", source = dir_ + "/out.cpp",
                      skin = dir_ + "/Editor.skn";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the compiler starts. The open quote is on the fourth line, after "language",
    // "strings" and the good entry 1, hence the ":4:" below.
    std::ofstream(script) << "language 1036\nstrings\n  1 \"ok\"\n  2 \"broken\nend\n";
    const testing_support::ChildResult run = RunCompiler({"-o", source, "--binary", skin, script});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, script + ":4: error: string not closed on its line\n");
    // The valid entry before the error must not leave a partial output of either kind.
    EXPECT_FALSE(Exists(source));
    EXPECT_FALSE(Exists(skin));
}

TEST_F(RcCommandTest, RefusesBadCommandLines) {
    // The last two cases: an anchor without -o, so with no C++ source to hold it, and two scripts
    // where one is accepted. A bad command line gives status 2 and the usage text; a script that
    // fails gives 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {PYLO_FIXTURE},                                             // no output
        {"-o"},                                                     // no value
        {"--binary", dir_ + "/Editor.skn"},                         // no script
        {"--level", "3", PYLO_FIXTURE},                             // unknown option
        {"-o", dir_ + "/out.cpp", "--anchor", "1x", PYLO_FIXTURE},  // no C identifier
        {"--binary", dir_ + "/Editor.skn", "--anchor", "a", PYLO_FIXTURE},
        {"--binary", dir_ + "/Editor.skn", PYLO_FIXTURE, PYLO_FIXTURE},
    };
    for (const std::vector<std::string>& arguments : cases) {
        const testing_support::ChildResult run = RunCompiler(arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("usage: pylo-rc"), std::string::npos);
    }
    // The second script is a directory, which POSIX lets a program open for reading, failing only
    // at the read. It must still get the same message as a missing file.
    for (const std::string& script : {dir_ + "/none.rcs", dir_}) {
        const testing_support::ChildResult run = RunCompiler({"--binary", dir_ + "/Editor.skn", script});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, script + ": error: cannot open the script\n");
    }
}

}  // namespace
}  // namespace pylo
