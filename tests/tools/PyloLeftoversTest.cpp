// Runs of the pylo command killed (SIGKILL) at a random moment while they
// send or receive, round after round, then one run to the end: after that
// run nothing the killed runs left is there any more, in the temporary
// directory (private mail directories, PYL….TMP files, the INI writer's
// .ini-… files) or in a Maildir's tmp/ (files older than 36 hours). What a
// living process holds and what belongs to another user stay.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/process/ProcessInstance.h"
#include "tests/support/EndedRun.h"
#include "tests/support/TestRandom.h"
#include "tests/tools/PyloCommandTesting.h"

namespace {

using namespace pylo::command_testing;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A run takes several times longer under a sanitizer.
constexpr int kRounds = 12;
#else
constexpr int kRounds = 50;
#endif
constexpr std::size_t kFileBytes = std::size_t{4} << 20;
constexpr uid_t kNobody = 65534;

struct Leftovers {
    int mailDirectories = 0;  // pylo-mail-…
    int filesInThem = 0;
    int tempFiles = 0;      // <stem><hex>.TMP
    int iniFiles = 0;       // .ini-…
    int maildirTmp = 0;     // in a Maildir's tmp/
    int oldMaildirTmp = 0;  // of those, older than 36 hours
    std::uintmax_t bytes = 0;

    std::string Describe() const {
        return std::to_string(mailDirectories) + " pylo-mail-* directories with " +
               std::to_string(filesInThem) + " files, " + std::to_string(tempFiles) +
               " *.TMP files, " + std::to_string(iniFiles) + " .ini-* files, " +
               std::to_string(maildirTmp) + " Maildir tmp/ files (" +
               std::to_string(oldMaildirTmp) + " older than 36 h); " +
               std::to_string(bytes / 1024) + " KiB";
    }
};

bool Starts(const std::string& name, const char* prefix) {
    return name.rfind(prefix, 0) == 0;
}

bool Ends(const std::string& name, const char* suffix) {
    const std::string s = suffix;
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
}

// Seconds since the epoch, 36 hours and one minute ago.
time_t OldEnough() {
    return time(nullptr) - 36 * 3600 - 60;
}

class PyloLeftoversTest : public PyloCommandTest {
protected:
    void SetUp() override {
        PyloCommandTest::SetUp();
        tmp_ = root_ / "tmp";
        fs::create_directories(root_ / "outbox");
        std::ofstream(root_ / "outbox" / "order.bin", std::ios::binary)
            << std::string(kFileBytes, 'x');
        // Makes both Maildirs.
        ASSERT_EQ(Pylo("a", {"poll"}).status, 0);
        ASSERT_EQ(Pylo("b", {"poll"}).status, 0);
    }

    std::vector<std::string> SendArguments() const {
        return {"send",  "--to",        "b@pylo.test", "--data",
                "ORDER", "--reference", "R-1",         (root_ / "outbox" / "order.bin").string()};
    }

    fs::path Maildir(const std::string& who) const {
        return root_ / "mail-root" / "pylo" / "mail" / (who + "@pylo.test");
    }

    // What lies in the temporary directory and in the Maildirs' tmp/.
    Leftovers Count() const {
        Leftovers left;
        std::error_code ignored;
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp_)) {
            const std::string name = entry.path().filename().string();
            if (Starts(name, "pylo-mail-")) {
                ++left.mailDirectories;
                for (const fs::directory_entry& file :
                     fs::recursive_directory_iterator(entry.path())) {
                    ++left.filesInThem;
                    if (file.is_regular_file()) left.bytes += file.file_size(ignored);
                }
            } else if (Ends(name, ".TMP")) {
                ++left.tempFiles;
                left.bytes += entry.file_size(ignored);
            } else if (Starts(name, ".ini-")) {
                ++left.iniFiles;
                left.bytes += entry.file_size(ignored);
            }
        }
        for (const char* who : {"a", "b"}) {
            for (const fs::directory_entry& entry : fs::directory_iterator(Maildir(who) / "tmp")) {
                struct stat st {};
                if (lstat(entry.path().c_str(), &st) != 0) continue;
                ++left.maildirTmp;
                if (st.st_mtime < OldEnough() + 30) ++left.oldMaildirTmp;
                left.bytes += static_cast<std::uintmax_t>(st.st_size);
            }
        }
        return left;
    }

    // Makes every file in the Maildirs' tmp/ look 36 hours old, as if the
    // killed runs had been long ago; the Maildir convention lets a file in
    // tmp/ go only then.
    void AgeMaildirTmp() const {
        const timespec old[2] = {{OldEnough(), 0}, {OldEnough(), 0}};
        for (const char* who : {"a", "b"}) {
            for (const fs::directory_entry& entry : fs::directory_iterator(Maildir(who) / "tmp")) {
                EXPECT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
            }
        }
    }

    // Kills kRounds runs of arguments as who, each after a random delay of up
    // to one and a half times what a whole run takes; returns how many were
    // killed before their end.
    int KillRounds(const std::string& who, const std::vector<std::string>& arguments,
                   std::uint64_t seed) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome whole = Pylo(who, arguments);
        EXPECT_EQ(whole.status, 0) << whole.err;
        const long span = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
        pylo::testing_support::Random random(seed);
        int killed = 0, left = 0, most = 0;
        for (int round = 0; round < kRounds; ++round) {
            const long delay = static_cast<long>(random.Below(span + span / 2 + 1));
            if (PyloKilled(who, arguments, delay).status < 0) ++killed;
            // What this run left (a run sweeps what the runs before it left).
            const Leftovers now = Count();
            const int entries = now.mailDirectories + now.tempFiles + now.iniFiles;
            left += entries;
            most = std::max(most, entries);
        }
        std::cout << "[          ] " << killed << " of " << kRounds
                  << " runs killed (a whole run: " << span / 1000 << " ms); after a kill, up to "
                  << most << " entries in the temporary directory, " << left << " in all rounds\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (Under a sanitizer, starting up takes most of a run: few rounds
        // are killed while the run has files.)
        EXPECT_GT(left, 0) << "no kill cut a run short";
#endif
        // A run sweeps before it makes anything: never more than one run's
        // entries (a private directory, a temporary file, an INI writer's
        // file) lie there at once.
        EXPECT_LE(most, 3);
        return killed;
    }

    // Entries that the next run must leave alone: those of a living process
    // (this one), a fresh file in a Maildir's tmp/ (a delivery under way),
    // and another user's, named as a dead run of ours would name them.
    std::vector<fs::path> PlantOthers() const {
        std::vector<fs::path> planted;
        const std::string mine = pylo::ProcessTag();
        const std::string uid = std::to_string(geteuid());
        const fs::path living = tmp_ / ("pylo-mail-" + uid + "-" + mine + "-Living");
        fs::create_directories(living);
        std::ofstream(living / "order.bin") << "held by a living process";
        planted.push_back(living / "order.bin");
        for (const std::string& name :
             {"PYL" + mine + "00000001.TMP", ".ini-" + mine + "-Living"}) {
            std::ofstream(tmp_ / name) << "held by a living process";
            planted.push_back(tmp_ / name);
        }
        const fs::path delivering = Maildir("b") / "tmp" / "1700000000.M1P1Q1.fresh";
        std::ofstream(delivering) << "being delivered";
        planted.push_back(delivering);
        if (geteuid() == 0) {
            const std::string dead = pylo::testing_support::EndedRunTag();
            for (const std::string& name :
                 {"PYL" + dead + "00000001.TMP", ".ini-" + dead + "-Others"}) {
                std::ofstream(tmp_ / name) << "another user's";
                EXPECT_EQ(lchown((tmp_ / name).c_str(), kNobody, kNobody), 0);
                planted.push_back(tmp_ / name);
            }
            const fs::path theirs = tmp_ / ("pylo-mail-" + uid + "-" + dead + "-Others");
            fs::create_directories(theirs);
            std::ofstream(theirs / "order.bin") << "another user's";
            EXPECT_EQ(lchown(theirs.c_str(), kNobody, kNobody), 0);
            planted.push_back(theirs / "order.bin");
        }
        return planted;
    }

    // One run of arguments as who, to its end, removes every leftover of
    // the killed runs and nothing else.
    void ExpectSweptBy(const std::string& who, const std::vector<std::string>& arguments) const {
        const Leftovers before = Count();
        std::cout << "[          ] left by the killed runs: " << before.Describe() << "\n";
        AgeMaildirTmp();
        const std::vector<fs::path> planted = PlantOthers();
        const Outcome clean = Pylo(who, arguments);
        ASSERT_EQ(clean.status, 0) << clean.err;
        Leftovers after = Count();
        // The planted entries are not the killed runs'.
        for (const fs::path& path : planted) {
            EXPECT_TRUE(fs::exists(path)) << path << " must stay";
        }
        std::cout << "[          ] left after the next run: " << after.Describe() << "\n";
        const int plantedDirectories = geteuid() == 0 ? 2 : 1;
        const int plantedFiles = geteuid() == 0 ? 4 : 2;
        EXPECT_EQ(after.mailDirectories, plantedDirectories) << after.Describe();
        EXPECT_EQ(after.tempFiles + after.iniFiles, plantedFiles) << after.Describe();
        EXPECT_EQ(after.oldMaildirTmp, 0) << after.Describe();
    }

    fs::path tmp_;
};

TEST_F(PyloLeftoversTest, RunsKilledWhileSendingLeaveNothingAfterTheNextRun) {
    EXPECT_GT(KillRounds("a", SendArguments(), 18), 0);
    ExpectSweptBy("a", SendArguments());
}

TEST_F(PyloLeftoversTest, RunsKilledWhileReceivingLeaveNothingAfterTheNextRun) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Pylo("a", SendArguments()).status, 0);
    EXPECT_GT(KillRounds("b", {"poll"}, 6), 0);
    ExpectSweptBy("b", {"poll"});
}

}  // namespace
