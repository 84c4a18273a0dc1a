// Several writers at once: processes writing concurrently never lose each
// other's values, and a writer killed at any moment leaves a whole file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "platform/tesmo/registry/ERegValue.h"
#include "tests/platform/tesmo/registry/SettingsTesting.h"

namespace pylo::testing_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRoot = ERegKey::kApplicationRoot;

// A T in memory shared with the children forked while it lives.
template <class T>
class SharedBlock {
public:
    SharedBlock() {
        void* memory =
            mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) block_ = new (memory) T();
    }
    ~SharedBlock() {
        if (block_ != nullptr) {
            block_->~T();
            munmap(block_, sizeof(T));
        }
    }
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;
    T* operator->() const { return block_; }
    T& Get() const { return *block_; }
    bool Valid() const { return block_ != nullptr; }

private:
    T* block_ = nullptr;
};

// Forks a child that runs body and leaves with _exit(status); it dies with the
// test process.
template <class Body>
pid_t Fork(Body body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(body());
    }
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class SettingsProcessesTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // The library takes its hold on the process-wide objects here, before
        // any fork, so that children share them instead of making their own.
        ASSERT_TRUE(ERegKey("Warm", kRoot).Create());
    }
};

struct WriterFigures {
    std::atomic<std::uint32_t> writes{0};    // Set calls that succeeded
    std::atomic<std::uint32_t> failures{0};  // Set calls that failed
    std::atomic<std::uint32_t> lost{0};      // own value not read back, or the other's going back
    std::atomic<std::uint32_t> otherChanged{0};  // the other's value moved between two own writes
};

struct TwoWriters {
    std::atomic<std::uint32_t> ready{0};
    std::atomic<std::uint32_t> go{0};
    WriterFigures writer[2];
};

// Each writer sets its own value to 1, 2, ... count, and after each write
// reads its value back and the other's.
int WriteOwnValue(TwoWriters& shared, int me, std::uint32_t count) {
    ERegKey key("Race", kRoot);
    const Chaine own = me == 0 ? "Writer0" : "Writer1";
    const Chaine other = me == 0 ? "Writer1" : "Writer0";
    WriterFigures& figures = shared.writer[me];
    shared.ready.fetch_add(1);
    if (!WaitUntil([&] { return shared.go.load() != 0; }, std::chrono::seconds(20))) return 2;
    std::uint32_t lastOther = 0;
    for (std::uint32_t i = 1; i <= count; ++i) {
        if (key[own].Set(i))
            figures.writes.fetch_add(1);
        else
            figures.failures.fetch_add(1);
        if (key[own].Get(0u) != i) figures.lost.fetch_add(1);
        const std::uint32_t seen = key[other].Get(0u);
        if (seen < lastOther) figures.lost.fetch_add(1);
        if (seen != lastOther) figures.otherChanged.fetch_add(1);
        lastOther = seen;
    }
    return 0;
}

TEST_F(SettingsProcessesTest, TwoProcessesWritingAtOnceKeepBothValues) {
    constexpr std::uint32_t kWrites = 500;
    SharedBlock<TwoWriters> shared;
    ASSERT_TRUE(shared.Valid());
    pid_t pids[2];
    for (int me = 0; me < 2; ++me)
        pids[me] = Fork([&shared, me] { return WriteOwnValue(shared.Get(), me, kWrites); });
    ASSERT_TRUE(WaitUntil([&] { return shared->ready.load() == 2; }, std::chrono::seconds(20)));
    const auto start = Clock::now();
    shared->go.store(1);
    for (const pid_t pid : pids) EXPECT_EQ(WaitExit(pid), 0);
    const double elapsed = MillisecondsSince(start);

    ERegKey key("Race", kRoot);
    EXPECT_EQ(key["Writer0"].Get(0u), kWrites);
    EXPECT_EQ(key["Writer1"].Get(0u), kWrites);
    for (int me = 0; me < 2; ++me) {
        SCOPED_TRACE(me);
        const WriterFigures& figures = shared->writer[me];
        EXPECT_EQ(figures.writes.load(), kWrites);
        EXPECT_EQ(figures.failures.load(), 0u);
        EXPECT_EQ(figures.lost.load(), 0u);
    }
    std::printf(
        "[ figures  ] two writers: %u + %u writes in %.0f ms; the other's value moved between "
        "two own writes %u and %u times\n",
        shared->writer[0].writes.load(), shared->writer[1].writes.load(), elapsed,
        shared->writer[0].otherChanged.load(), shared->writer[1].otherChanged.load());
}

TEST_F(SettingsProcessesTest, TwoThreadsWritingAtOnceKeepBothValues) {
    constexpr std::uint32_t kWrites = 100;
    std::atomic<std::uint32_t> failures{0};
    const auto writer = [&failures](const char* name) {
        ERegKey key("Threads", kRoot);
        for (std::uint32_t i = 1; i <= kWrites; ++i)
            if (!key[name].Set(i) || key[name].Get(0u) != i) failures.fetch_add(1);
    };
    std::thread first(writer, "First");
    std::thread second(writer, "Second");
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0u);
    ERegKey key("Threads", kRoot);
    EXPECT_EQ(key["First"].Get(0u), kWrites);
    EXPECT_EQ(key["Second"].Get(0u), kWrites);
}

// The writer killed again and again goes through the states 0, 1, 2, ...: state
// 2k - 1 is A = k, B = k - 1, state 2k is A = k, B = k. Each write moves one
// state on; a file always shows the state of its last completed write.
struct KilledWriter {
    std::atomic<std::uint32_t> started{0};
    std::atomic<std::uint32_t> inSet{0};      // 1 while the writer is inside Set
    std::atomic<std::uint32_t> completed{0};  // the state of the last Set that returned
    std::atomic<std::uint32_t> writes{0};     // Set calls that returned true, in all writers
};

int WriteStatesUntilKilled(KilledWriter& shared) {
    ERegKey key("Counter", kRoot);
    std::uint32_t state = key["A"].Get(0u) + key["B"].Get(0u);
    shared.started.store(1);
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t next = state + 1;
        shared.inSet.store(1);
        const bool written = next % 2 == 1 ? key["A"].Set((next + 1) / 2) : key["B"].Set(next / 2);
        shared.inSet.store(0);
        if (!written) return 3;
        shared.completed.store(next);
        shared.writes.fetch_add(1);
        state = next;
    }
    return 0;
}

TEST_F(SettingsProcessesTest, AWriterKilledAtAnyMomentLeavesAWholeFile) {
    constexpr int kKills = 200;
    constexpr int kMaxDelayMicroseconds = 3000;
    SharedBlock<KilledWriter> shared;
    ASSERT_TRUE(shared.Valid());
    std::mt19937_64 rng(20240229);
    const std::string scratch = base_ + "/scratch";
    const std::string newFile = dir_ + "/settings.conf.new";

    // The exact text of the store in a state, made by the same writes in the
    // same order (the fixture's key first) in a scratch store.
    const auto textOfState = [&scratch](std::uint32_t state) {
        RemoveTree(scratch);
        ERegKey::SetApplicationRoot(scratch.c_str());
        ERegKey warm("Warm", kRoot);
        ERegKey reference("Counter", kRoot);
        ERegKey::SetApplicationRoot(Chaine());
        warm.Create();
        if (state >= 1) reference["A"].Set((state + 1) / 2);
        if (state >= 2) reference["B"].Set(state / 2);
        return ReadText(scratch + "/settings.conf");
    };

    int killsInSet = 0, killsWithNewFile = 0, killsAfterRename = 0, exitedEarly = 0;
    std::uint32_t lastState = 0;
    const auto start = Clock::now();
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        shared->started.store(0);
        const pid_t pid = Fork([&shared] { return WriteStatesUntilKilled(shared.Get()); });
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(
            WaitUntil([&] { return shared->started.load() != 0; }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (kMaxDelayMicroseconds + 1)));
        ::kill(pid, SIGKILL);
        if (WaitExit(pid) != 100 + SIGKILL) ++exitedEarly;
        if (shared->inSet.load() != 0) ++killsInSet;
        // A new file left behind is this writer's: the one before was removed.
        if (unlink(newFile.c_str()) == 0) ++killsWithNewFile;
        shared->inSet.store(0);

        ERegKey key("Counter", kRoot);
        const std::uint32_t a = key["A"].Get(0u), b = key["B"].Get(0u);
        const std::uint32_t state = a + b;
        const std::uint32_t completed = shared->completed.load();
        ASSERT_TRUE(a == b || a == b + 1) << "A " << a << ", B " << b;
        ASSERT_TRUE(state == completed || state == completed + 1)
            << state << " after " << completed;
        ASSERT_GE(state, lastState);
        if (state == completed + 1) ++killsAfterRename;  // the file renamed, Set not yet returned
        ASSERT_EQ(FileText(), textOfState(state));
        shared->completed.store(state);
        lastState = state;
    }
    const double elapsed = MillisecondsSince(start);
    EXPECT_EQ(exitedEarly, 0);

    // The store goes on after a writer died with its new file made: the next
    // write replaces it (a link planted there is removed, not followed).
    WriteText(base_ + "/elsewhere", "untouched");
    ASSERT_EQ(symlink((base_ + "/elsewhere").c_str(), newFile.c_str()), 0);
    ASSERT_TRUE(ERegKey("Counter", kRoot)["A"].Set(0u));
    EXPECT_EQ(DirectoryEntries(dir_), (std::vector<std::string>{"settings.conf", "settings.lock"}));
    EXPECT_EQ(ReadText(base_ + "/elsewhere"), "untouched");
    ASSERT_EQ(unlink(newFile.c_str()), -1);
    WriteText(newFile, "half a file");
    ASSERT_TRUE(ERegKey("Counter", kRoot)["A"].Set(1u));
    EXPECT_EQ(DirectoryEntries(dir_), (std::vector<std::string>{"settings.conf", "settings.lock"}));

    std::printf(
        "[ figures  ] killed writer: %d kills in %.0f ms, %u writes completed (final state %u); "
        "%d kills inside Set: %d before the new file was made, %d while writing it, %d after the "
        "rename\n",
        kKills, elapsed, shared->writes.load(), lastState, killsInSet,
        killsInSet - killsWithNewFile - killsAfterRename, killsWithNewFile, killsAfterRename);
}

// A writer killed while it wrote leaves settings.conf.new. The first process
// to read the store afterwards removes it, unless a writer holds the lock:
// then the file is that writer's work.
TEST_F(SettingsProcessesTest, TheNewFileAKilledWriterLeftGoesWithTheNextReader) {
    // A store no process of this test has read yet, made by hand.
    const std::string store = base_ + "/killed";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    WriteText(store + "/settings.conf", "[Counter]\nA = n:1\n");
    WriteText(store + "/settings.lock", "");
    const std::string newFile = store + "/settings.conf.new";
    WriteText(newFile, "[Counter]\nA = n:");
    const auto reader = [&store] {
        return Fork([&store] {
            ERegKey::SetApplicationRoot(store.c_str());
            return ERegKey("Counter", kRoot)["A"].Get(0u) == 1u ? 0 : 1;
        });
    };

    SharedBlock<std::atomic<int>> holding;
    ASSERT_TRUE(holding.Valid());
    const pid_t writer = Fork([&store, &holding] {
        const int fd = open((store + "/settings.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
        holding->store(1);
        for (;;) pause();  // killed while it holds the lock
    });
    ASSERT_TRUE(WaitUntil([&] { return holding->load() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(WaitExit(reader()), 0);
    EXPECT_TRUE(PathExists(newFile)) << "a writer at work keeps its file";
    ::kill(writer, SIGKILL);
    EXPECT_EQ(WaitExit(writer), 100 + SIGKILL);

    EXPECT_EQ(WaitExit(reader()), 0);
    EXPECT_FALSE(PathExists(newFile)) << "left by a writer that died";
    EXPECT_EQ(DirectoryEntries(store),
              (std::vector<std::string>{"settings.conf", "settings.lock"}));
}

}  // namespace
}  // namespace pylo::testing_support
