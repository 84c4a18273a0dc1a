/*
 * Runs the path, environment and temp-file helpers against the real process and file system. The
 * two path-splitting and path-joining tests are tables of plain text cases, so none of their paths
 * need exist. The other tests compare each helper with what the system itself reports through
 * readlink, getenv and stat. They leave nothing behind: the variable ends up deleted and both temp
 * files are unlinked.
 */
#include "foundation/ChaineFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/process/ProcessInstance.h"

namespace pylo {
namespace {

std::string Str(const Chaine& s) { return std::string(s.Text(), s.Length()); }

TEST(ChaineFileTest, DirectoryAndFileNameParts) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    } cases[] = {
        {"/", "", ""},                       // the root alone
        {"/prog", "/", "prog"},              // directly under the root: the root itself
        {"/opt/app/prog", "/opt/app", "prog"},
        {"/opt/app/", "/opt/app", ""},
        {"prog", "", "prog"},                // a bare file name
        {"app/prog", "app", "prog"},
        {"", "", ""},
        {"//x", "/", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Str(DirectoryPart(c.path)), c.directory);
        EXPECT_EQ(Str(FileNamePart(c.path)), c.name);
    }
}

TEST(ChaineFileTest, CombinePath) {
    struct Case {
        const char* directory;
        const char* path;
        const char* result;
    } cases[] = {
        {"/opt/app", "Editor.skn", "/opt/app/Editor.skn"},
        {"/opt/app/", "Editor.skn", "/opt/app/Editor.skn"},
        {"/opt/app", "/etc/pylo/Editor.skn", "/etc/pylo/Editor.skn"},  // absolute stands alone
        {"/opt/app", "../Editor.skn", "/opt/Editor.skn"},
        {"/opt/app", "./x/./y", "/opt/app/x/y"},
        {"/opt/app", "a/b/../c", "/opt/app/a/c"},
        {"/", "..", "/"},                    // nothing climbs above the root
        {"/", "../../x", "/x"},
        {"/opt", "../..", "/"},
        {"//opt//app//", "..//x", "/opt/x"},  // ".." after an empty component climbs a level
        {"/a//", "..", "/"},
        {"", "../../x", "../../x"},          // leading ".." components stay
        {"a", "../../x", "../x"},
        {"a/b", "../..", ""},
        {"/opt/../app", "", "/opt/../app"},  // an empty path: the directory, unchanged
        {"", "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.directory << " + " << c.path);
        const Chaine directory(c.directory);
        const Chaine before(directory);
        EXPECT_EQ(Str(CombinePath(directory, c.path)), c.result);
        EXPECT_TRUE(directory.Equals(before));
    }
}

TEST(ChaineFileTest, ExeDirectoryIsTheTestProgramsDirectory) {
    char buffer[4096];
    // readlink writes no terminator, so one byte is held back for it: n is at most 4095 and
    // buffer[n] stays inside the array.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0);
    buffer[n] = '\0';
    const std::string exe(buffer);
    EXPECT_EQ(Str(ExeDirectory()), exe.substr(0, exe.rfind('/')));
}

TEST(ChaineFileTest, EnvironmentVariables) {
    EXPECT_TRUE(SetEnv("PYLO_TEST_VAR", "value"));
    EXPECT_EQ(Str(GetEnv("PYLO_TEST_VAR")), "value");
    EXPECT_TRUE(SetEnv("PYLO_TEST_VAR", ""));  // an empty value deletes
    // An empty result from GetEnv would not tell a deleted variable from one set to an empty
    // value; getenv returns null only when the variable is gone.
    EXPECT_EQ(std::getenv("PYLO_TEST_VAR"), nullptr);
    EXPECT_TRUE(GetEnv("PYLO_TEST_VAR").IsEmpty());
    EXPECT_FALSE(SetEnv("BAD=NAME", "x"));
    EXPECT_FALSE(SetEnv("", "x"));
    EXPECT_TRUE(GetEnv("").IsEmpty());
}

TEST(ChaineFileTest, TempFileNamesAreNewPrivateEmptyFiles) {
    // The four-letter prefix is cut to three, so both names start with PYL and must differ in the
    // number that follows.
    const Chaine a = TempFileName("PYLO"), b = TempFileName("PYL");
    ASSERT_FALSE(a.IsEmpty());
    ASSERT_FALSE(b.IsEmpty());
    EXPECT_FALSE(a.Equals(b));
    const Chaine directory = TempDirectory();
    EXPECT_EQ(directory.Text()[directory.Length() - 1], '/');
    for (const Chaine& path : {a, b}) {
        SCOPED_TRACE(path.Text());
        // DirectoryPart drops the slash before the name while TempDirectory ends in one, so
        // "/tmp/" against "/tmp" matches only once the slash is put back.
        EXPECT_TRUE(Str(DirectoryPart(path) + "/") == Str(directory));
        const std::string name = Str(FileNamePart(path));
        EXPECT_EQ(name.substr(0, 3), "PYL");
        EXPECT_EQ(name.substr(name.size() - 4), ".TMP");
        // The first character from index 3 on that is not an upper-case hex digit must be the dot
        // of the suffix. In "PYL12AB.TMP", 11 characters long, that is index 7, which is 11 - 4.
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), name.size() - 4);
        // The number starts with this run's tag (Leftovers.h).
        EXPECT_EQ(name.substr(3, kProcessTagLength), ProcessTag());
        struct stat st {};
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        unlink(path);
    }
    EXPECT_TRUE(TempFileName("a/b").IsEmpty());  // a prefix never picks the directory
}

}  // namespace
}  // namespace pylo
