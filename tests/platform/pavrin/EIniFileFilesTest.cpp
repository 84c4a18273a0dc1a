// EIniFile and the file system: opening for reading and for writing, the size
// limit, a Close that fails, and what is left on disk in each case.
#include "platform/pavrin/EIniFile.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/process/ProcessInstance.h"
#include "tests/platform/pavrin/IniTesting.h"
#include "tests/support/EndedRun.h"
#include "tests/support/ForkedChild.h"

namespace {

using namespace pavrin_testing;

// Runs EIniFile against real files in scratch directories and compares what its calls return with
// what is then on disk. Opening for reading loads the file and drops the sections held before;
// opening for writing reads nothing and keeps them. Changes reach the disk in Close, which needs
// an open file and leaves the object closed, whether the write succeeded or failed. The tests
// therefore go through Open, edits and Close, then look at the directory with ReadBytes and
// Entries. The two helpers below use lstat, so a symbolic link is judged as itself and not as its
// target.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns 0 when the name cannot be examined, the same as for a file with no permission bits. The
// callers expect 0640 and 0600, so a missing file still fails their checks. The mask drops the
// file type from st_mode.
mode_t Permissions(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(EIniFileFilesTest, ReadingStopsAtOneMebibyte) {
    struct Case {
        std::size_t size;
        bool opens;
    };
    const std::uint32_t limit = EIniFile::kMaxFileSize;
    // Ties the constant to a literal, so that changing the limit fails here instead of moving the
    // cases along with it.
    ASSERT_EQ(limit, 1024u * 1024u);
    const std::vector<Case> cases = {{limit - 1, true}, {limit, true}, {limit + 1, false}, {4 * limit, false}};
    ScratchDirectory dir;
    const std::string path = dir / "big.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string head = "[S]\r\nV=", tail = "\r\n";
        // Pads the value so that the whole file, not the value, has the size of the case. The head
        // takes 7 bytes and the tail 2, so a file of exactly 1048576 bytes holds a value of
        // 1048567.
        const std::string value(c.size - head.size() - tail.size(), 'x');
        WriteBytes(path, head + value + tail);
        EIniFile ini(Chn(path));
        // A section held before the load, so that the count of zero below shows it was dropped and
        // not merely that nothing was read.
        ini.Section("Held");
        EXPECT_EQ(ini.Open(true, false), c.opens);
        EXPECT_EQ(ini.IsOpen(), c.opens);
        if (c.opens) {
            // Comparing the full value also shows that a file at the limit is not cut short.
            EXPECT_EQ(Str(ini.Section("S")["V"]), value);
        } else {
            EXPECT_EQ(ini.SectionCount(), 0u);  // nothing held after a failed load
        }
    }
}

TEST(EIniFileFilesTest, OpeningForReadingNeedsARegularFileByItsFullPath) {
    ScratchDirectory dir;
    ASSERT_EQ(mkfifo((dir / "pipe.ini").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "folder.ini").c_str(), 0700), 0);
    WriteBytes(dir / "relative.ini", "[A]\r\nK=V\r\n");
    // The relative name would resolve from here: it is refused, not missing.
    const std::filesystem::path before = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back after the loop. The
    // loop uses EXPECT and not ASSERT, which would leave the test before that happens.
    std::filesystem::current_path(dir.Path());
    struct Case {
        const char* what;
        std::string name;
        bool missingIsEmpty;
        bool opens;
    };
    // The second argument of Open forgives a missing file and nothing else: with it set, the
    // directory and the empty name are still refused.
    const std::vector<Case> cases = {
        {"missing", dir / "missing.ini", false, false},
        {"missing, taken as empty", dir / "missing.ini", true, true},
        {"a directory", dir / "folder.ini", false, false},
        {"a directory, missing taken as empty", dir / "folder.ini", true, false},
        {"a FIFO (never waits for a writer)", dir / "pipe.ini", false, false},
        {"a relative name", "relative.ini", false, false},
        {"no name", "", true, false},
        {"a file", dir / "relative.ini", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EIniFile ini(Chn(c.name));
        ini.Section("Held").NamedLine("K") = "V";
        EXPECT_EQ(ini.Open(true, c.missingIsEmpty), c.opens);
        EXPECT_EQ(ini.IsOpen(), c.opens);
        EXPECT_EQ(ini.HasSection("Held"), false);  // a load starts afresh, even one that fails
    }
    std::filesystem::current_path(before);

    // A missing file opened as empty is written by Close.
    EIniFile fresh(Chn(dir / "missing.ini"));
    // The loop opened this name as empty too, but that object went without a Close, so the file is
    // still missing here.
    ASSERT_TRUE(fresh.Open(true, true));
    EXPECT_EQ(fresh.SectionCount(), 0u);
    fresh.Section("New").NamedLine("K") = "V";
    ASSERT_TRUE(fresh.Close());
    EXPECT_EQ(ReadBytes(dir / "missing.ini"), "[New]\r\nK=V\r\n");
}

TEST(EIniFileFilesTest, OpeningForWritingReadsNothingAndKeepsWhatIsHeld) {
    ScratchDirectory dir;
    const std::string path = dir / "new.ini";
    WriteBytes(path, "[OnDisk]\r\nK=V\r\n");  // the temporary file a caller made
    EIniFile ini(Chn(path));
    ini.Section("Built").NamedLine("K") = "before Open";
    ASSERT_TRUE(ini.Open(false, false));
    EXPECT_FALSE(ini.HasSection("OnDisk"));
    ini.Section("Built").NamedLine("L") = "after Open";
    ASSERT_TRUE(ini.Close());
    // The value set before Open is still there, and OnDisk is gone: Close replaces the old content
    // with the held sections and does not merge the two.
    EXPECT_EQ(ReadBytes(path), "[Built]\r\nK=before Open\r\nL=after Open\r\n");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"new.ini"});  // no temporary file left
}

TEST(EIniFileFilesTest, OpeningForWritingFailsWhereNothingCanBeWritten) {
    ScratchDirectory dir;
    WriteBytes(dir / "plain", "not a directory");
    ASSERT_EQ(mkdir((dir / "folder.ini").c_str(), 0700), 0);
    // Taken once, before any attempt, so that a file left behind by one case also fails the cases
    // after it.
    const std::vector<std::string> before = Entries(dir.Path());
    struct Case {
        const char* what;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"a directory that does not exist", dir / "absent/new.ini"},
        {"a parent that is a regular file", dir / "plain/new.ini"},
        {"a name that is a directory", dir / "folder.ini"},
        {"a relative name", "new.ini"},
        {"no name", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EIniFile ini(Chn(c.name));
        EXPECT_FALSE(ini.Open(false, false));
        EXPECT_FALSE(ini.IsOpen());
        // A failed Open leaves nothing to close, so Close reports failure as well.
        EXPECT_FALSE(ini.Close());
        EXPECT_EQ(Entries(dir.Path()), before);
        // Entries lists a directory without going into its subdirectories, so a file left inside
        // folder.ini needs a look of its own.
        EXPECT_TRUE(Entries(dir / "folder.ini").empty());
    }
}

TEST(EIniFileFilesTest, AFailedCloseLeavesNoFile) {
    struct Case {
        const char* what;
        // Changes the directory of the file (made writable for Open) so that
        // Close cannot write it.
        std::function<void(const std::string& directory, const std::string& file)> spoil;
        std::vector<std::string> left;  // what the file's directory then holds
    };
    const std::vector<Case> cases = {
        {"the directory is removed", [](const std::string& d, const std::string&) { rmdir(d.c_str()); }, {}},
        {"the directory becomes a regular file",
         [](const std::string& d, const std::string&) {
             rmdir(d.c_str());
             WriteBytes(d, "now a file");
         },
         {}},
        {"the name becomes an empty directory",
         [](const std::string&, const std::string& f) { mkdir(f.c_str(), 0700); },
         {"msg.ini"}},
        {"the name becomes a directory holding a file",
         [](const std::string&, const std::string& f) {
             mkdir(f.c_str(), 0700);
             WriteBytes(f + "/inside", "x");
         },
         {"msg.ini"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory dir;
        const std::string sub = dir / "out", path = sub + "/msg.ini";
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        EIniFile ini(Chn(path));
        ASSERT_TRUE(ini.Open(false, false));
        ini.Section("General").NamedLine("Operation") = "Import";
        // Done between a successful Open and Close, so the failure has to be noticed by Close
        // itself. The cases that call rmdir also rely on Open having left no file in the
        // directory, since rmdir removes only an empty one.
        c.spoil(sub, path);
        EXPECT_FALSE(ini.Close());
        EXPECT_FALSE(ini.IsOpen());
        EXPECT_FALSE(IsRegularFile(path));
        // In the last two cases msg.ini is the directory that spoil made, which a file cannot be
        // renamed over. A new file left from the attempt would show as a second entry.
        EXPECT_EQ(Entries(sub), c.left);
        EXPECT_EQ(ini.SectionCount(), 1u);  // the sections stay in memory
    }
}

// Root passes every permission check, so the child drops to another user to
// meet the checks a normal user meets.
TEST(EIniFileFilesTest, PermissionsAreHonoured) {
    constexpr uid_t kNobody = 65534;
    ScratchDirectory dir;
    const std::string own = dir / "own", locked = dir / "locked", secret = dir / "secret.ini";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    WriteBytes(secret, "[A]\r\nK=V\r\n");
    ASSERT_EQ(chmod(secret.c_str(), 0), 0);
    // The other user must be able to pass through the scratch directory. Otherwise the refusals
    // below would come from this parent and not from the permissions under test, and the child
    // could not open its own file either.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // The child needs to own this directory twice over: to open a file in it for writing, and
        // to be allowed the later chmod, which only the owner or root may do.
        ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
    }
    {
        // The library takes its hold on the string pool here, not in the child.
        EIniFile warm(Chn(CopyFixture(dir, "windows-style.ini")));
        ASSERT_TRUE(warm.Open(true, false));
    }

    const int status = pylo::testing_support::RunInChild([&] {
        // The groups go first, because after setuid the process no longer has the right to change
        // them. Status 90 is kept apart from the numbered failures, so the parent can skip the
        // test instead of failing it.
        if (root && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) return 90;
        EIniFile unreadable(Chn(secret));
        // The second attempt shows that a file that cannot be read is not taken for a missing one,
        // which would open as empty.
        if (unreadable.Open(true, false) || unreadable.Open(true, true)) return 1;
        EIniFile unwritable(Chn(locked + "/new.ini"));
        if (unwritable.Open(false, false)) return 2;
        EIniFile late(Chn(own + "/late.ini"));
        if (!late.Open(false, false)) return 3;
        late.Section("A").NamedLine("K") = "V";
        // Write permission is withdrawn only after Open has succeeded, so Close is the call that
        // meets the refusal.
        if (chmod(own.c_str(), 0555) != 0) return 4;
        if (late.Close()) return 5;
        return 0;
    });
    if (status == 90) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0) << "1: read a file without permission; 2: opened a read-only directory for writing; "
                            "3: could not open its own directory; 4: chmod; 5: wrote into a read-only directory";
    EXPECT_TRUE(Entries(locked).empty());
    EXPECT_TRUE(Entries(own).empty());
}

// A writer killed between making its new file and renaming it leaves the
// file. The next write of a process into that directory removes it, and
// leaves the new file of a writer still at work.
TEST(EIniFileFilesTest, TheNewFileOfAKilledWriterGoesWithTheNextWriteThere) {
    ScratchDirectory dir;
    const std::string killed = ".ini-" + pylo::testing_support::EndedRunTag() + "-Killed";
    // Carries the tag of the running process, so it stands for a writer still at work, while the
    // name above carries the tag of a run that has ended.
    const std::string living = ".ini-" + pylo::ProcessTag() + "-Living";
    WriteBytes(dir / killed, "[General]\r\nOpera");
    WriteBytes(dir / living, "[General]\r\n");
    EIniFile ini(Chn(dir / "msg.ini"));
    ASSERT_TRUE(ini.Open(false, false));
    ini.Section("General").NamedLine("Operation") = "Import";
    ASSERT_TRUE(ini.Close());
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{living, "msg.ini"}));
}

TEST(EIniFileFilesTest, TheDestructorWritesNothing) {
    ScratchDirectory dir;
    const std::string copy = CopyFixture(dir, "windows-style.ini"), fresh = dir / "fresh.ini";
    const std::string original = ReadBytes(copy);
    {
        // Both objects are still open with unsaved changes when the block ends, one opened for
        // reading and one for writing. Neither was closed, so the fixture keeps its bytes and
        // fresh.ini never appears.
        EIniFile loaded(Chn(copy));
        ASSERT_TRUE(loaded.Open(true, false));
        loaded.Section("General").NamedLine("Operation") = "Changed";
        loaded.Section("Added").NamedLine("K") = "V";
        EIniFile created(Chn(fresh));
        ASSERT_TRUE(created.Open(false, false));
        created.Section("A").NamedLine("K") = "V";
    }
    EXPECT_EQ(ReadBytes(copy), original);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"windows-style.ini"});
}

TEST(EIniFileFilesTest, CloseKeepsPermissionsAndReplacesLinks) {
    ScratchDirectory dir;
    // An existing file keeps its permission bits; a new one is 0600.
    const std::string shared = dir / "shared.ini";
    WriteBytes(shared, "[A]\r\nK=old\r\n");
    // Deliberately different from 0600, the mode of a new file, so a replacement that did not take
    // over the old bits would be noticed.
    ASSERT_EQ(chmod(shared.c_str(), 0640), 0);
    EIniFile existing(Chn(shared));
    ASSERT_TRUE(existing.Open(true, false));
    existing.Section("A").NamedLine("K") = "new";
    ASSERT_TRUE(existing.Close());
    EXPECT_EQ(ReadBytes(shared), "[A]\r\nK=new\r\n");
    EXPECT_EQ(Permissions(shared), 0640u);

    EIniFile created(Chn(dir / "created.ini"));
    ASSERT_TRUE(created.Open(false, false));
    // No section was added, yet Close still creates the file, empty.
    ASSERT_TRUE(created.Close());
    EXPECT_EQ(Permissions(dir / "created.ini"), 0600u);

    // A link is read through, but Close replaces the link, never its target.
    const std::string target = dir / "target.ini", link = dir / "link.ini";
    WriteBytes(target, "[A]\r\nK=target\r\n");
    // A relative link target is resolved from the directory of the link, so this reaches
    // target.ini beside it whatever the current directory is.
    ASSERT_EQ(symlink("target.ini", link.c_str()), 0);
    EIniFile linked(Chn(link));
    ASSERT_TRUE(linked.Open(true, false));
    EXPECT_EQ(Str(linked.Section("A")["K"]), "target");
    linked.Section("A").NamedLine("K") = "link";
    ASSERT_TRUE(linked.Close());
    // True only if the name itself is now a regular file: lstat would still report a link here if
    // Close had written through it.
    EXPECT_TRUE(IsRegularFile(link));
    EXPECT_EQ(ReadBytes(link), "[A]\r\nK=link\r\n");
    EXPECT_EQ(ReadBytes(target), "[A]\r\nK=target\r\n");
}

TEST(EIniFileFilesTest, TheNameIsFixedWhileOpenAndCloseNeedsAnOpenFile) {
    ScratchDirectory dir;
    const std::string path = dir / "a.ini", other = dir / "b.ini";
    EIniFile ini(Chn(path));
    ini.Section("A").NamedLine("K") = "V";
    // Holding sections is not enough for Close to write: without an Open it fails and creates no
    // file.
    EXPECT_FALSE(ini.Close());  // never opened
    EXPECT_FALSE(Exists(path));

    ASSERT_TRUE(ini.Open(false, false));
    // A refused name leaves the old one in place, so Close writes to the path that Open checked.
    // The listing below confirms it: a.ini is there and b.ini is not.
    EXPECT_FALSE(ini.SetFileName(Chn(other)));
    EXPECT_EQ(Str(ini.FileName()), path);
    ASSERT_TRUE(ini.Close());
    EXPECT_FALSE(ini.IsOpen());
    EXPECT_FALSE(ini.Close());  // closed already
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"a.ini"});

    // Once the file is closed the name may change again, even though the object still holds its
    // sections.
    EXPECT_TRUE(ini.SetFileName(Chn(other)));
    EXPECT_EQ(Str(ini.FileName()), other);
}

}  // namespace
