// PrivateDirectory: where it is made and with which rights, the file names
// derived from display names, and files that can never leave it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/ChaineFile.h"
#include "foundation/process/ProcessInstance.h"
#include "platform/tesmo/mime/PrivateDirectory.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"

namespace EMapi {
namespace {

using namespace testing_mime;

TEST(PrivateDirectoryTest, IsMadeOnceUnderTheTemporaryDirectoryForItsOwnerOnly) {
    std::string path;
    {
        PrivateDirectory directory;
        EXPECT_FALSE(directory.IsCreated());
        pylo::Chaine error;
        ASSERT_TRUE(directory.Create(error)) << error.Text();
        ASSERT_TRUE(directory.IsCreated());
        path = directory.Path();
        // Named for this user and this run, so that a later run can tell
        // whether it was left by a run that ended.
        const std::string prefix = std::string(pylo::TempDirectory().Text()) + "pylo-mail-" +
                                   std::to_string(geteuid()) + "-" + pylo::ProcessTag() + "-";
        EXPECT_EQ(path.substr(0, prefix.size()), prefix);
        EXPECT_EQ(path.size(), prefix.size() + 6);
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_TRUE(directory.Create(error));
        EXPECT_EQ(directory.Path(), path);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "an empty directory is removed";
}

TEST(PrivateDirectoryTest, StaysWhileAFileTheHostTookOverIsInIt) {
    std::string kept;
    std::string path;
    {
        PrivateDirectory directory;
        pylo::Chaine error;
        ASSERT_TRUE(directory.Create(error));
        path = directory.Path();
        const int fd = directory.CreateFileFor("kept.txt", kept, error);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_EQ(access(kept.c_str(), F_OK), 0);
    EXPECT_EQ(unlink(kept.c_str()), 0);
    EXPECT_EQ(rmdir(path.c_str()), 0);
}

struct NameCase {
    const char* name;
    std::string display;
    std::string safe;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

class SafeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeNameTest, FollowsTheRules) {
    const NameCase& c = GetParam();
    EXPECT_EQ(PrivateDirectory::SafeName(
                  pylo::Chaine(c.display.data(), static_cast<std::uint32_t>(c.display.size()))),
              c.safe);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeNameTest,
    ::testing::Values(
        NameCase{"Plain", "report.pdf", "report.pdf"}, NameCase{"Climbing", "../../x", "x"},
        NameCase{"Absolute", "/etc/passwd", "passwd"}, NameCase{"Backslash", "a\\b", "b"},
        NameCase{"MixedSeparators", "c:\\dir/sub\\file.txt", "file.txt"},
        NameCase{"TrailingSlash", "dir/", "attachment"}, NameCase{"Empty", "", "attachment"},
        NameCase{"Dot", ".", "attachment"}, NameCase{"DotDot", "..", "attachment"},
        NameCase{"Hidden", "...profile", "profile"},
        NameCase{"Blanks", "  spaced name . ", "spaced name"},
        NameCase{"Troublesome", "a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        // What a shell runs, expands, redirects or quotes, unquoted or in
        // double quotes, never reaches the file name; blanks and
        // parentheses do (a script quotes names).
        NameCase{"CommandSubstitution", "`touch x`;$(id)", "_touch x___(id)"},
        NameCase{"ShellSpecial", "a&b'c!d[e]f{g,h}i~j#k", "a_b_c_d_e_f_g,h_i_j_k"},
        NameCase{"Variable", "${HOME}.txt", "__HOME_.txt"},
        NameCase{"BlanksAndParenthesesStay", "Order 42 (copy).csv", "Order 42 (copy).csv"},
        NameCase{"LeadingDash", "-rf", "_rf"},
        NameCase{"LeadingDashes", "--delete x.txt", "_-delete x.txt"},
        NameCase{"DashAfterTrimmedDots", "..-n.txt", "_n.txt"},
        NameCase{"InnerDashStays", "a-b -c", "a-b -c"},
        NameCase{"OnlyADash", "-", "_"},
        NameCase{"Controls", "tab\there\x01\x1F\x7F", "tab_here___"},
        NameCase{"Utf8Kept", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.pdf",
                 "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.pdf"},
        NameCase{"Windows1252BecomesUtf8", "r\xE9sum\xE9 \x80.pdf",
                 "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.pdf"},
        NameCase{"UnicodeControls",
                 "a\xC2\x85"
                 "b\xE2\x80\xAE"
                 "txt.exe",
                 "a_b_txt.exe"},
        NameCase{"LongCutOnACharacter", std::string(115, 'n') + "\xC3\xA9\xC3\xA9.txt",
                 std::string(115, 'n') + ".txt"},
        NameCase{"ManyDots", "a.b.c.tar.gz", "a.b.c.tar.gz"},
        NameCase{"LongKeepsExtension", std::string(296, 'n') + ".txt",
                 std::string(116, 'n') + ".txt"},
        NameCase{"LongExtensionIsNotKept", std::string(200, 'n') + "." + std::string(20, 'e'),
                 std::string(120, 'n')},
        NameCase{"CutBeforeBlanks", "x" + std::string(200, ' ') + ".txt", "x.txt"},
        NameCase{"ExactlyMaximum", std::string(120, 'm'), std::string(120, 'm')}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

class CreateFileForTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(directory_.Create(error_)); }

    std::string Create(const pylo::Chaine& name) {
        std::string path;
        const int fd = directory_.CreateFileFor(name, path, error_);
        EXPECT_GE(fd, 0) << error_.Text();
        if (fd >= 0) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(write(fd, "x", 1), 1);
            close(fd);
        }
        created_.push_back(path);
        return path;
    }

    void TearDown() override {
        for (const std::string& path : created_) unlink(path.c_str());
    }

    PrivateDirectory directory_;
    pylo::Chaine error_;
    std::vector<std::string> created_;
};

TEST_F(CreateFileForTest, TakenNamesGetANumberBeforeTheExtension) {
    const std::string dir = directory_.Path() + "/";
    EXPECT_EQ(Create("same.txt"), dir + "same.txt");
    EXPECT_EQ(Create("same.txt"), dir + "same (2).txt");
    EXPECT_EQ(Create("../same.txt"), dir + "same (3).txt");
    EXPECT_EQ(Create("README"), dir + "README");
    EXPECT_EQ(Create("README"), dir + "README (2)");
    EXPECT_EQ(Create(""), dir + "attachment");
    EXPECT_EQ(Create(".."), dir + "attachment (2)");
    struct stat info {};
    ASSERT_EQ(lstat((dir + "same (2).txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The numbers go on from the last one given: a name planted ahead is
// stepped over, a number freed by a removed file is not given again.
TEST_F(CreateFileForTest, NumbersGoOnFromTheLastOneGiven) {
    const std::string dir = directory_.Path() + "/";
    EXPECT_EQ(Create("order.dat"), dir + "order.dat");
    WriteBytes(dir + "order (2).dat", "planted");
    created_.push_back(dir + "order (2).dat");
    EXPECT_EQ(Create("order.dat"), dir + "order (3).dat");
    ASSERT_EQ(unlink((dir + "order (3).dat").c_str()), 0);
    EXPECT_EQ(Create("order.dat"), dir + "order (4).dat");
    std::string last;
    for (int i = 5; i <= 2000; ++i) last = Create("order.dat");
    EXPECT_EQ(last, dir + "order (2000).dat");
}

TEST_F(CreateFileForTest, NeverFollowsALinkPlantedInTheDirectory) {
    ScratchDirectory outside;
    const std::string target = outside.File("target");
    WriteBytes(target, "untouched");
    const std::string link = directory_.Path() + "/planted.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    created_.push_back(link);
    EXPECT_EQ(Create("planted.txt"), directory_.Path() + "/planted (2).txt");
    EXPECT_EQ(ReadBytes(target), "untouched");
}

TEST(PrivateDirectoryErrorsTest, NoFileBeforeTheDirectoryExists) {
    PrivateDirectory directory;
    std::string path;
    pylo::Chaine error;
    EXPECT_EQ(directory.CreateFileFor("a.txt", path, error), -1);
    EXPECT_FALSE(error.IsEmpty());
}

}  // namespace
}  // namespace EMapi
