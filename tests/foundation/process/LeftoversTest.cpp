// Runs told apart by their tags, and the sweep of what ended runs left in a
// shared directory: what it removes, and everything it must leave alone (a
// living run's entries, another user's, links, files the host took over).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ChaineFile.h"
#include "foundation/process/Leftovers.h"
#include "foundation/process/ProcessInstance.h"
#include "tests/support/EndedRun.h"

namespace pylo {
namespace {

using testing_support::EndedRunTag;

// Serves as both user id and group id for the child that plays another user; it must differ from
// the id the test runs under, which holds because that child exists only when the test runs as
// root.
constexpr uid_t kNobody = 65534;

// The mask keeps the low 32 bits, so the result is exactly eight upper-case digits even where
// unsigned long has 64: 42 gives 0000002A, and a value one past FFFFFFFF wraps to 00000000.
std::string Hex8(unsigned long value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08lX", value & 0xFFFFFFFFul);
    return digits;
}

// A tag is three groups of eight digits: pid namespace, process id, start time. This takes the
// first, so that tests can put a tag together with one group changed.
std::string OwnNamespace() {
    return ProcessTag().substr(0, 8);
}

TEST(ProcessInstanceTest, ATagNamesThisRun) {
    const std::string tag = ProcessTag();
    EXPECT_TRUE(IsProcessTag(tag)) << tag;
    EXPECT_EQ(tag.substr(8, 8), Hex8(static_cast<unsigned long>(getpid())));
    EXPECT_EQ(tag.substr(16), Hex8(ProcessStartTime(getpid())));
    // The start time must not be 0 here, because a tag with eight zeros in that group means that
    // the start time is unknown.
    EXPECT_NE(ProcessStartTime(getpid()), 0u);
    EXPECT_EQ(ProcessTag(), tag) << "the same all along the run";
    // The child's tag has to be worked out in the child: a value computed earlier in the parent
    // and carried across fork() would make the two equal.
    const std::string child = EndedRunTag();
    ASSERT_TRUE(IsProcessTag(child)) << child;
    EXPECT_NE(child, tag) << "a child of fork() is a run of its own";
}

// Any doubt has to count as not ended, since the answer decides whether files are deleted. Only a
// reaped process and a reused id give true; unknown, foreign and malformed tags give false.
TEST(ProcessInstanceTest, OnlyARunThatCertainlyEndedCountsAsEnded) {
    const std::string self = ProcessTag();
    const std::string ended = EndedRunTag();
    const std::string pid = self.substr(8, 8);
    const std::string start = self.substr(16);
    // Differs from the real tag in the last group alone: a start time of 0x1234 becomes 00001235,
    // still a well-formed tag.
    const std::string otherStart = Hex8(ProcessStartTime(getpid()) + 1);
    struct Case {
        const char* what;
        std::string tag;
        bool ended;
    };
    // Each tag departs from a valid one in a single respect, so a wrong answer points to its rule.
    // The one from another namespace is built on the reaped child's id and start time, which would
    // count as ended if the first group were ignored.
    const Case cases[] = {
        {"this run", self, false},
        {"a child that was reaped", ended, true},
        {"this id with another start time: the id was reused", OwnNamespace() + pid + otherStart,
         true},
        {"this id, start time unknown", OwnNamespace() + pid + "00000000", false},
        {"another pid namespace",
         Hex8(std::stoul(OwnNamespace(), nullptr, 16) + 1) + ended.substr(8), false},
        {"process id 0", OwnNamespace() + "00000000" + start, false},
        {"lower case", OwnNamespace() + pid + "0000abcd", false},
        {"too short", self.substr(1), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessTagEnded(c.tag), c.ended) << c.what << ": " << c.tag;
    }
}

// A directory of its own for each test, shared with other users as /tmp is
// (mode 1777), removed with what is left in it.
class LeftoversTest : public ::testing::Test {
protected:
    // mkdtemp() overwrites the X's in place, which is why the patterns are mutable strings passed
    // through data(). The members are assigned only after it succeeds, so TearDown() never works
    // on an unexpanded pattern.
    void SetUp() override {
        std::string pattern = std::string(TempDirectory().Text()) + "pylo-leftovers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // mkdtemp() creates the directory with mode 0700, so the shared mode has to be set
        // afterwards.
        ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
        // Stands beside dir_, not inside it, and serves as the target of the links: if its file
        // disappears, a link was followed.
        std::string outside = std::string(TempDirectory().Text()) + "pylo-outside-XXXXXX";
        ASSERT_NE(mkdtemp(outside.data()), nullptr);
        outside_ = outside;
        Write(outside_ + "/precious", "never removed");
    }
    // FTW_DEPTH visits contents before their directory, so remove() finds each directory empty;
    // FTW_PHYS keeps the walk from following links. If SetUp() stopped early a path is still
    // empty, and nftw() just fails on it.
    void TearDown() override {
        for (const std::string& top : {dir_, outside_}) {
            nftw(
                top.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
                16, FTW_DEPTH | FTW_PHYS);
        }
    }

    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // lstat() looks at the entry itself, so a link counts as present whatever its target; stat()
    // would answer for the target instead.
    static bool Exists(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }
    std::string In(const std::string& name) const { return dir_ + "/" + name; }
    // The effective id, because that is the one the kernel gives as owner to files this process
    // creates.
    static std::string Uid() { return std::to_string(geteuid()); }

    std::string dir_;
    std::string outside_;
};

// Builds all the entries first, sweeps once, then compares each with its expected fate, so entries
// that go and entries that stay are side by side during the same sweep.
TEST_F(LeftoversTest, AnEndedRunsEntriesGoAndEveryOtherEntryStays) {
    const std::string ended = EndedRunTag();
    const std::string living = ProcessTag();
    ASSERT_TRUE(IsProcessTag(ended));
    const std::string mailOf = "pylo-mail-" + Uid() + "-";

    struct Entry {
        std::string path;  // relative to the directory
        bool stays;
        const char* why;
    };
    std::vector<Entry> entries;
    // Creates the file and records the expectation together; directories and links are made by
    // hand below and push their own entry.
    const auto file = [&](const std::string& name, bool stays, const char* why) {
        Write(In(name), "x");
        entries.push_back({name, stays, why});
    };
    file("PYL" + ended + "0000002A.TMP", false, "an ended run's temporary file");
    file("PY" + ended + "0000002B.TMP", false, "a temporary file of a short prefix");
    file(".ini-" + ended + "-AbCdEf", false, "an ended run's INI file");
    file("PYL" + living + "0000002A.TMP", true, "a living run's temporary file");
    file(".ini-" + living + "-AbCdEf", true, "a living run's INI file");
    file("PYL1A2B.TMP", true, "a name without a tag");
    // Only the lower-case digit in the number after the tag sets this apart from the first file,
    // which goes.
    file("PYL" + ended + "0000002a.TMP", true, "not the form of the name");
    file("notes-" + ended + ".txt", true, "not one of the names");

    // An ended run's private mail directory, whole.
    const std::string dead = mailOf + ended + "-Killed";
    // The contents cover a plain file, a hidden one, links to a file and to a directory, and a
    // nested directory. One entry for the top is enough, since a directory can go only once it is
    // empty.
    ASSERT_EQ(mkdir(In(dead).c_str(), 0700), 0);
    Write(In(dead + "/order.csv"), "data");
    Write(In(dead + "/.mail-AbCdEf"), "a whole mail");
    ASSERT_EQ(symlink((outside_ + "/precious").c_str(), In(dead + "/link").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), In(dead + "/linked-directory").c_str()), 0);
    ASSERT_EQ(mkdir(In(dead + "/nested").c_str(), 0700), 0);
    Write(In(dead + "/nested/deeper"), "x");
    entries.push_back({dead, false, "an ended run's private directory"});

    // One that holds files the host took over.
    const std::string kept = mailOf + ended + "-HostsX";
    ASSERT_EQ(mkdir(In(kept).c_str(), 0700), 0);
    // Two pairs and their halves: taken.csv stays because its mark lies beside it, and the mark
    // stays with it. left.csv has no mark, and .kept-moved.csv has no moved.csv left to protect,
    // so both go.
    for (const char* name : {"taken.csv", ".kept-taken.csv", "left.csv", ".kept-moved.csv"}) {
        Write(In(kept + "/" + name), "x");
    }
    entries.push_back({kept + "/taken.csv", true, "a file the host took over"});
    entries.push_back({kept + "/.kept-taken.csv", true, "the mark of a file taken over"});
    entries.push_back({kept + "/left.csv", false, "the library's file beside it"});
    entries.push_back({kept + "/.kept-moved.csv", false, "a mark whose file the host moved"});

    // Names of a private directory that are not one.
    const std::string notOurs =
        "pylo-mail-" + std::to_string(geteuid() + 1) + "-" + ended + "-Other";
    ASSERT_EQ(mkdir(In(notOurs).c_str(), 0700), 0);
    entries.push_back({notOurs, true, "another user's id in the name"});
    const std::string oldForm = "pylo-mail-Ab12Cd";
    ASSERT_EQ(mkdir(In(oldForm).c_str(), 0700), 0);
    entries.push_back({oldForm, true, "a name without a tag"});
    const std::string livingDirectory = mailOf + living + "-Living";
    ASSERT_EQ(mkdir(In(livingDirectory).c_str(), 0700), 0);
    Write(In(livingDirectory + "/order.csv"), "data");
    entries.push_back({livingDirectory + "/order.csv", true, "a living run's private directory"});
    const std::string linkToOutside = mailOf + ended + "-Linked";
    // The name is right in all its parts and the link is our own; only its type tells it from a
    // private directory.
    ASSERT_EQ(symlink(outside_.c_str(), In(linkToOutside).c_str()), 0);
    entries.push_back({linkToOutside, true, "a link, never followed"});
    const std::string directoryAsFile = "PYL" + ended + "0000002C.TMP";
    ASSERT_EQ(mkdir(In(directoryAsFile).c_str(), 0700), 0);
    entries.push_back({directoryAsFile, true, "a directory with a file's name"});
    const std::string fileAsDirectory = mailOf + ended + "-AFile";
    file(fileAsDirectory, true, "a file with a directory's name");

    // Another user's entries with an ended run's names, made by that user.
    const bool root = geteuid() == 0;
    const std::string theirs = mailOf + ended + "-Theirs";
    const std::string inOurs = mailOf + ended + "-Shared";
    if (root) {
        ASSERT_EQ(mkdir(In(inOurs).c_str(), 0777), 0);
        // The umask may trim the mode given to mkdir(), and the child must be able to write here
        // as another user.
        ASSERT_EQ(chmod(In(inOurs).c_str(), 0777), 0);
        // Empties the stdio buffers before fork(), so the child starts without a copy of pending
        // output.
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            // The group goes first: once the user id is no longer 0, the process may not change
            // its group ids.
            if (setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0) {
                _exit(90);
            }
            Write(In("PYL" + ended + "0000002D.TMP"), "theirs");
            Write(In(".ini-" + ended + "-Theirs"), "theirs");
            if (mkdir(In(theirs).c_str(), 0700) != 0) _exit(91);
            Write(In(theirs + "/order.csv"), "theirs");
            Write(In(inOurs + "/order.csv"), "theirs");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        entries.push_back({"PYL" + ended + "0000002D.TMP", true, "another user's file"});
        entries.push_back({".ini-" + ended + "-Theirs", true, "another user's INI file"});
        entries.push_back({theirs + "/order.csv", true, "another user's directory"});
        // The sweep runs as root here, so neither modes nor the sticky bit would stop it; these
        // entries stay only if it looks at the owner.
        entries.push_back({inOurs + "/order.csv", true, "another user's file in ours"});
    }

    SweepLeftovers(dir_.c_str(), kEveryLeftover);
    for (const Entry& e : entries) {
        EXPECT_EQ(Exists(In(e.path)), e.stays) << e.why << ": " << e.path;
    }
    EXPECT_TRUE(Exists(outside_ + "/precious")) << "nothing is followed out";
    EXPECT_TRUE(Exists(In(kept))) << "the host's files keep their directory";
    if (root) {
        EXPECT_TRUE(Exists(In(inOurs))) << "kept by the file it cannot remove";
    }
}

// The kinds are bits that can be combined. The first sweep passes one and must leave the other two
// entries, and the second passes those two, which shows that they were sweepable all along.
TEST_F(LeftoversTest, OnlyTheKindsAskedForGo) {
    const std::string ended = EndedRunTag();
    const std::string temp = "PYL" + ended + "0000002A.TMP", ini = ".ini-" + ended + "-AbCdEf";
    const std::string mail = "pylo-mail-" + Uid() + "-" + ended + "-Killed";
    Write(In(temp), "x");
    Write(In(ini), "x");
    ASSERT_EQ(mkdir(In(mail).c_str(), 0700), 0);
    SweepLeftovers(dir_.c_str(), kLeftoverIniFile);
    EXPECT_TRUE(Exists(In(temp)));
    EXPECT_FALSE(Exists(In(ini)));
    EXPECT_TRUE(Exists(In(mail)));
    SweepLeftovers(dir_.c_str(), kLeftoverTempFile | kLeftoverMailDirectory);
    EXPECT_FALSE(Exists(In(temp)));
    EXPECT_FALSE(Exists(In(mail)));
}

// LeftoverName() gives the part before the varying end. For a temporary file it is the bare tag,
// because the caller's own prefix, such as PYL or PY, goes in front of it; the other two end in a
// dash ready for a suffix.
TEST(LeftoverNameTest, NamesCarryTheRunsTagAndTheUser) {
    const std::string tag = ProcessTag();
    EXPECT_EQ(LeftoverName(kLeftoverTempFile), tag);
    EXPECT_EQ(LeftoverName(kLeftoverIniFile), ".ini-" + tag + "-");
    EXPECT_EQ(LeftoverName(kLeftoverMailDirectory),
              "pylo-mail-" + std::to_string(geteuid()) + "-" + tag + "-");
    EXPECT_EQ(TakenOverMark("order.csv"), ".kept-order.csv");
}

}  // namespace
}  // namespace pylo
