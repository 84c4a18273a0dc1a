// The memory across restarts under kills: a host (MemoryHost.cpp) killed
// at random points of its scans, fetches and deletes, run after run over one
// Maildir that new orders and refused mails keep reaching.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "manager/state/MailboxMemory.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/support/TestRandom.h"

extern char** environ;

namespace pylo::manager_testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A run takes several times longer under a sanitizer.
constexpr int kKills = 40;
#else
constexpr int kKills = 200;
#endif

// Runs the host once, killing it after delay unless it ended before; whether
// it was killed.
bool RunHost(const std::string& system, const std::string& journal,
             std::chrono::microseconds delay) {
    std::vector<std::string> strings = {MEMORY_HOST, system, journal};
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, MEMORY_HOST, nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << MEMORY_HOST;
        return false;
    }
    if (delay.count() >= 0) {
        ::usleep(static_cast<useconds_t>(delay.count()));
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return false;
}

class ManagerMemoryKill : public ManagerTest {};

TEST_F(ManagerMemoryKill, NoRefusedMailComesBackAndEveryUndeletedOneComesBackFlagged) {
    {
        PyloManager settings;
        ASSERT_TRUE(settings.LoadSettings());
    }
    const std::string system = root_ + "/system.conf";
    const std::string journal = root_ + "/journal";
    testing_support::Random random(20240611);

    std::set<std::string> handed;  // offered at least once
    std::set<std::string> over;    // deleted, set aside, or refused: never again
    // Deleted or set aside, maybe, by a run killed before it wrote it down.
    std::set<std::string> uncertain;
    int next = 0;
    int kills = 0;
    int flaggedUnknown = 0;
    int redeliveries = 0;
    long long lasting = 0;  // the last run that ended, microseconds
    for (int run = 0; kills < kKills; ++run) {
        ASSERT_LT(run, kKills * 3) << "the host ends before it can be killed";
        // New mail for each run: two orders, and now and then one that the
        // criteria refuse.
        for (int i = 0; i < 2; ++i, ++next) DeliverToOffice("ORDER", "O" + std::to_string(next));
        if (run % 3 == 0) {
            DeliverToOffice("SPAM", "S" + std::to_string(next));
            over.insert("S" + std::to_string(next++));
        }

        std::filesystem::remove(journal);
        // One run in four is let alone, to learn how long a run lasts and to
        // check that a whole run offers everything owed; the others are
        // killed within that time.
        const bool kill = run % 4 != 0 && lasting > 0;
        const auto delay = std::chrono::microseconds(
            kill ? static_cast<long long>(random.Below(static_cast<std::uint64_t>(lasting) + 1))
                 : -1);
        const auto started = std::chrono::steady_clock::now();
        const bool killed = RunHost(system, journal, delay);
        if (!killed) {
            lasting = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
        }
        kills += killed ? 1 : 0;

        // The memory's file is whole whenever it exists.
        std::error_code missing;
        for (const auto& entry :
             std::filesystem::directory_iterator(root_ + "/data/pylo/memory", missing)) {
            if (entry.path().extension() != ".memory") continue;
            std::unordered_map<std::string, MailboxMemory::State> entries;
            ASSERT_TRUE(MailboxMemory::FromText(ReadFile(entry.path()), Chaine(), entries))
                << "run " << run << ": " << entry.path();
        }

        std::set<std::string> offered;
        std::set<std::string> owed;  // handed and not over, before this run
        for (const std::string& ref : handed) {
            if (over.count(ref) == 0 && uncertain.count(ref) == 0) owed.insert(ref);
        }
        std::istringstream lines(ReadFile(journal));
        bool done = false;
        std::string dealing;  // offered, and not yet dealt with
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string what, ref, flag;
            words >> what >> ref >> flag;
            if (what == "offer") {
                SCOPED_TRACE("run " + std::to_string(run) + ": " + line);
                EXPECT_EQ(over.count(ref), 0u) << "offered again after it was done with";
                EXPECT_TRUE(offered.insert(ref).second) << "offered twice in one run";
                if (flag == "0") {
                    EXPECT_EQ(handed.count(ref), 0u) << "a redelivery not flagged";
                } else {
                    ++redeliveries;
                    // Handed out by a run killed before it wrote that down.
                    if (handed.count(ref) == 0) ++flaggedUnknown;
                }
                handed.insert(ref);
                dealing = ref;
            } else if (what == "deleted" || what == "discarded") {
                over.insert(ref);
                uncertain.erase(ref);
                dealing.clear();
            } else if (what == "done") {
                done = true;
            }
        }
        if (killed && !dealing.empty()) uncertain.insert(dealing);
        if (done) {
            for (const std::string& ref : owed) {
                EXPECT_EQ(offered.count(ref), 1u) << "run " << run << ": " << ref << " not offered";
            }
        }
        if (::testing::Test::HasFailure()) break;
    }
    // A flagged mail the journal did not know can only come from a kill
    // between GetMessage and the journal's line: once per kill at most.
    EXPECT_LE(flaggedUnknown, kills);
    std::cout << "[          ] " << kills << " kills, " << redeliveries << " redeliveries ("
              << flaggedUnknown << " of mails handed out just before a kill), the last whole run "
              << lasting / 1000 << " ms\n";
}

}  // namespace
}  // namespace pylo::manager_testing
