/*
 * Exercises the shared memory block in which one process keeps its named objects: counting opens
 * and references, staying apart from other processes, and coping with whatever already lies under
 * its names. A handle goes through Open, Lock, queries or changes, Unlock and Close, and the two
 * names of a block, semaphore and memory, derive from the process id. Tests that plant something
 * under those names do it in a forked child, which has names of its own and no block yet, while
 * the test process keeps its pool. The child reports through its exit status: 0 for success,
 * another number for the step that failed.
 */
#include "foundation/process/ProcessStorage.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/GlobalDico.h"
#include "foundation/process/BlockStorage.h"
#include "foundation/process/NamedObject.h"
#include "tests/support/ForkedChild.h"

namespace pylo {
namespace {

// Holds the storage locked for the scope.
struct Locked {
    // Remembers whether the lock was obtained, so the destructor releases only what this object
    // holds. A Locked has to leave its scope before its handle is closed, hence the inner braces
    // in the tests.
    explicit Locked(ProcessStorage::Handle* h) : handle(h) { ok = ProcessStorage::Lock(h); }
    ~Locked() {
        if (ok) ProcessStorage::Unlock(handle);
    }
    ProcessStorage::Handle* handle;
    bool ok;
};

TEST(ProcessStorageTest, OpensCountAndTheRegistryCountsReferences) {
    BlockStorage::Current();  // this module holds the pool: the block exists
    ProcessStorage::Handle* first = ProcessStorage::Open();
    ASSERT_NE(first, nullptr);
    std::uint32_t opened;
    {
        Locked lock(first);
        // Taken as a baseline, since other holders in this program may have the block open too;
        // the later checks compare with it instead of with a fixed number.
        opened = ProcessStorage::OpenCount(first);
        EXPECT_GE(opened, 2u);  // the pool's handle and this one
        EXPECT_EQ(ProcessStorage::References(first, "BlockStorage V2"), 1u);
    }
    ProcessStorage::Handle* second = ProcessStorage::Open();
    ASSERT_NE(second, nullptr);
    int object = 0;
    {
        Locked lock(second);
        EXPECT_EQ(ProcessStorage::OpenCount(second), opened + 1);  // not set up again
        EXPECT_FALSE(ProcessStorage::Contains(second, "Test.Object"));
        // Register() stores the object with one reference and AddRef() makes it two. The first
        // Release() brings it to one and returns null; the second reaches zero, drops the name and
        // hands the pointer back, so the caller knows it is the one to destroy the object.
        EXPECT_EQ(ProcessStorage::Register(second, "Test.Object", &object), &object);
        EXPECT_TRUE(ProcessStorage::Contains(second, "TEST.OBJECT"));  // names ignore case
        EXPECT_EQ(ProcessStorage::AddRef(second, "test.object"), &object);
        EXPECT_EQ(ProcessStorage::References(second, "Test.Object"), 2u);
        EXPECT_EQ(ProcessStorage::Release(second, "Test.Object"), nullptr);
        EXPECT_EQ(ProcessStorage::Release(second, "Test.Object"), &object);  // the last reference
        EXPECT_FALSE(ProcessStorage::Contains(second, "Test.Object"));
    }
    ProcessStorage::Close(second);
    {
        Locked lock(first);
        // Closing the second handle takes back just its own count: with a baseline of 2, the count
        // went to 3 and is 2 again.
        EXPECT_EQ(ProcessStorage::OpenCount(first), opened);
    }
    ProcessStorage::Close(first);

    // A null handle answers nothing and breaks nothing.
    EXPECT_FALSE(ProcessStorage::Lock(nullptr));
    EXPECT_FALSE(ProcessStorage::Contains(nullptr, "x"));
    EXPECT_EQ(ProcessStorage::Register(nullptr, "x", &object), nullptr);
    ProcessStorage::Close(nullptr);
}

TEST(ProcessStorageTest, TwoProcessesNeverShareABlock) {
    // The pool and a dictionary entry exist before the fork, so the child inherits the parent's
    // memory and statics; it must still not take the parent's block for its own.
    BlockStorage& parentPool = BlockStorage::Current();
    char parentSemaphore[32], parentMemory[32];
    ProcessStorage::Names(parentSemaphore, parentMemory);
    GlobalDico::Process().Set("Test.Parent", "yes");

    const int status = testing_support::RunInChild([&] {
        char semaphore[32], memory[32];
        ProcessStorage::Names(semaphore, memory);
        // The names come from the current process id, so they must be computed anew after fork().
        if (std::strcmp(memory, parentMemory) == 0) return 1;
        ProcessStorage::Handle* h = ProcessStorage::Open();
        if (h == nullptr || !ProcessStorage::Lock(h)) return 2;
        // A fresh block of the child's own: nothing of the parent's is there.
        const bool fresh = ProcessStorage::OpenCount(h) == 1 &&
                           !ProcessStorage::Contains(h, "BlockStorage V2") &&
                           !ProcessStorage::Contains(h, "ProcessDico");
        int mine = 0;
        ProcessStorage::Register(h, "Child.Object", &mine);
        ProcessStorage::Unlock(h);
        ProcessStorage::Close(h);
        return fresh ? 0 : 3;
    });
    EXPECT_EQ(status, 0);

    // Looks from the other side once the child has ended: its object never reached this block, and
    // its closing took nothing away from the parent.
    ProcessStorage::Handle* h = ProcessStorage::Open();
    ASSERT_NE(h, nullptr);
    {
        Locked lock(h);
        EXPECT_FALSE(ProcessStorage::Contains(h, "Child.Object"));
        EXPECT_TRUE(ProcessStorage::Contains(h, "BlockStorage V2"));
    }
    ProcessStorage::Close(h);
    EXPECT_EQ(&BlockStorage::Current(), &parentPool);
    EXPECT_TRUE(GlobalDico::Process().Get("Test.Parent") == "yes");
}

// Plants a block of `size` bytes under the child's own name before anything
// opens it.
int PlantBlock(mode_t mode, std::size_t size,
               const std::function<void(unsigned char*, std::size_t)>& fill) {
    char semaphore[32], memory[32];
    ProcessStorage::Names(semaphore, memory);
    // O_EXCL makes the call fail if the name already exists, so what Open() meets later is
    // certainly the planted block.
    const int fd = shm_open(memory, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) return -1;
    // The umask may have trimmed the mode given to shm_open(); this sets it exactly.
    fchmod(fd, mode);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    fill(static_cast<unsigned char*>(view), size);
    munmap(view, size);
    // The descriptor stays open on purpose: through it the caller can still examine the block
    // after its name is gone.
    return fd;
}

// The bytes of a block that a process set up and left behind when it died.
std::vector<unsigned char> BlockOfADeadProcess() {
    const pid_t donor = fork();
    if (donor == 0) {
        ProcessStorage::Handle* h = ProcessStorage::Open();
        if (h != nullptr && ProcessStorage::Lock(h)) {
            static int object;
            // The marker that the stale block test looks for: finding this name in a new block
            // would mean that the old registry was taken over.
            ProcessStorage::Register(h, "Left.Behind", &object);
            ProcessStorage::Unlock(h);
        }
        _exit(0);  // dies without closing: the block stays
    }
    // Reaped only once its block is read: until then its pid names a process,
    // and the test processes running beside this one leave its names alone.
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(donor), &ended, WEXITED | WNOWAIT) != 0) return {};
    char name[32];
    // Names() answers for the calling process, so the donor's name is built here from its id in
    // upper-case hex: process 4660 gives /PStor1234.
    std::snprintf(name, sizeof name, "/PStor%X", static_cast<unsigned>(donor));
    std::vector<unsigned char> bytes;
    const int fd = shm_open(name, O_RDONLY, 0);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        // A short read empties the result, so the caller gets either the whole block or an empty
        // vector, which stands for failure.
        if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            bytes.clear();
    }
    if (fd >= 0) close(fd);
    shm_unlink(name);
    std::snprintf(name, sizeof name, "/PSMtx%X", static_cast<unsigned>(donor));
    sem_unlink(name);
    // Comes after both names are unlinked: until the donor is reaped its id cannot go to a new
    // process, whose names these would then be.
    waitpid(donor, nullptr, 0);
    return bytes;
}

TEST(ProcessStorageTest, AStaleBlockIsNeverTrusted) {
    BlockStorage::Current();
    const std::vector<unsigned char> dead = BlockOfADeadProcess();
    ASSERT_FALSE(dead.empty());
    // Apart from the last case the planted block has the size of a real one, so only its contents
    // can give it away. The first is the hardest, a well-formed block whose registry points into
    // another process's memory.
    struct Case {
        const char* what;
        std::size_t size;
        std::function<void(unsigned char*, std::size_t)> fill;
    } cases[] = {
        // What a dead process whose id this process now has would leave.
        {"left by another instance", dead.size(),
         [&](unsigned char* p, std::size_t n) { std::memcpy(p, dead.data(), n); }},
        {"garbage", dead.size(), [](unsigned char* p, std::size_t n) { std::memset(p, 0xAB, n); }},
        {"zeros", dead.size(), [](unsigned char* p, std::size_t n) { std::memset(p, 0, n); }},
        {"wrong size", 4096, [](unsigned char* p, std::size_t n) { std::memset(p, 0x5A, n); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = testing_support::RunInChild([&] {
            const int fd = PlantBlock(0600, c.size, c.fill);
            if (fd < 0) return 1;
            ProcessStorage::Handle* h = ProcessStorage::Open();
            if (h == nullptr || !ProcessStorage::Lock(h)) return 2;
            // A count of 1 means that the block was set up anew; had the planted one been adopted,
            // its own count would have been carried on.
            const bool fresh =
                ProcessStorage::OpenCount(h) == 1 && !ProcessStorage::Contains(h, "Left.Behind");
            int object = 0;
            ProcessStorage::Register(h, "Works", &object);
            const bool works = ProcessStorage::Release(h, "Works") == &object;
            ProcessStorage::Unlock(h);
            ProcessStorage::Close(h);
            struct stat st {};
            // A link count of 0, read through the descriptor kept open, shows that the planted
            // block lost its name: it was replaced by another, not cleared and reused.
            const bool unlinked = fstat(fd, &st) == 0 && st.st_nlink == 0;
            return fresh && works && unlinked ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
    }
}

// A block others can read, under the names of the choices given, in the child.
bool PlantRefused(std::initializer_list<unsigned> choices) {
    // Mode 0644 is what makes Open() refuse the block. Closing the descriptor leaves the name in
    // place, and Names() returning false for a choice out of range ends the planting as a failure.
    for (unsigned choice : choices) {
        char semaphore[64], memory[64];
        if (!ProcessStorage::Names(choice, semaphore, memory)) return false;
        const int fd = shm_open(memory, O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || fchmod(fd, 0644) != 0) return false;
        close(fd);
    }
    return true;
}

// Removes planted and real names alike. Names() returns false past the last choice, which ends the
// loop, and unlinking a name that does not exist merely fails.
void UnlinkEveryChoice() {
    char semaphore[64], memory[64];
    for (unsigned choice = 0; ProcessStorage::Names(choice, semaphore, memory); ++choice) {
        shm_unlink(memory);
        sem_unlink(semaphore);
    }
}

TEST(ProcessStorageTest, ARefusedBlockIsPassedOverForTheNextChoiceOfNames) {
    BlockStorage::Current();
    // The block in use is the first choice not refused: with 0 refused it is 1, with only 1
    // refused it stays 0, and with 0 and 1 refused it is 2.
    struct Case {
        std::initializer_list<unsigned> refused;
        unsigned inUse;
    } cases[] = {{{0}, 1}, {{1}, 0}, {{0, 1}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inUse);
        const int status = testing_support::RunInChild([&] {
            if (!PlantRefused(c.refused)) return 1;
            // Two opens, because each must pass over the same refused names and settle on the same
            // block; otherwise two modules of one process would not share their objects.
            ProcessStorage::Handle* first = ProcessStorage::Open();
            ProcessStorage::Handle* second = ProcessStorage::Open();
            char semaphore[64], memory[64], expected[64], unused[64];
            ProcessStorage::NamesInUse(second, semaphore, memory);
            ProcessStorage::Names(c.inUse, unused, expected);
            bool ok = first != nullptr && second != nullptr && std::strcmp(memory, expected) == 0;
            if (ok && ProcessStorage::Lock(second)) {
                ok = ProcessStorage::OpenCount(second) == 2;  // the one block, twice
                ProcessStorage::Unlock(second);
            }
            ProcessStorage::Close(first);
            ProcessStorage::Close(second);
            UnlinkEveryChoice();
            return ok ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(ProcessStorageTest, WhenEveryChoiceIsRefusedTheModuleWorksAlone) {
    BlockStorage::Current();
    const int status = testing_support::RunInChild([] {
        // These are all the choices there are, so Open() has no name left to try and returns null.
        if (!PlantRefused({0, 1, 2})) return 1;
        if (ProcessStorage::Open() != nullptr) return 2;
        // Named objects fall back to objects of this module alone.
        static NamedObject fresh(
            "Test.Private", [] { return static_cast<void*>(new int(7)); },
            [](void* p) { delete static_cast<int*>(p); });
        // Without a block there is no registry to find the object in, so the second Get() must
        // return the pointer kept from the first instead of creating another.
        void* object = fresh.Get();
        const bool ok =
            object != nullptr && *static_cast<int*>(object) == 7 && fresh.Get() == object;
        fresh.Exit();
        UnlinkEveryChoice();
        return ok ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcessStorageTest, ASemaphoreLeftAtZeroIsReplaced) {
    BlockStorage::Current();
    const int status = testing_support::RunInChild([] {
        char semaphore[32], memory[32];
        ProcessStorage::Names(semaphore, memory);
        // The initial value is 0, as if a holder had died before posting, so a plain wait on it
        // would block for good. sem_close() drops only this handle and leaves the name for Open()
        // to find.
        sem_t* stale = sem_open(semaphore, O_CREAT | O_EXCL, 0600, 0);  // a dead holder's
        if (stale == SEM_FAILED) return 1;
        sem_close(stale);
        ProcessStorage::Handle* h = ProcessStorage::Open();
        if (h == nullptr) return 2;
        ProcessStorage::Close(h);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcessStorageTest, NamesLeftByDeadProcessesAreRemoved) {
    BlockStorage::Current();
    // Processes that died without closing their storage, under each choice of
    // names (the earlier ones refused to them).
    for (unsigned choice = 0; choice < 3; ++choice) {
        SCOPED_TRACE(choice);
        // Only the child knows which names its storage ended up with, so it sends them through the
        // pipe before it exits.
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t dead = fork();
        if (dead == 0) {
            std::initializer_list<unsigned> refused[] = {{}, {0}, {0, 1}};
            char names[2][64] = {};
            // If planting fails the names stay all zeros, and the check for an empty memory name
            // in the parent catches it.
            if (PlantRefused(refused[choice])) {
                ProcessStorage::Handle* h = ProcessStorage::Open();
                ProcessStorage::NamesInUse(h, names[0], names[1]);
            }
            if (write(pipeFds[1], names, sizeof names) != sizeof names) _exit(1);
            _exit(0);
        }
        // With the parent's own write end closed, read() returns instead of waiting forever if the
        // child dies without writing.
        close(pipeFds[1]);
        char names[2][64] = {};
        const bool told = read(pipeFds[0], names, sizeof names) == sizeof names;
        close(pipeFds[0]);
        // Until it is reaped its pid still names a process, so the test
        // processes running beside this one cannot sweep its names before
        // they are seen.
        siginfo_t ended{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(dead), &ended, WEXITED | WNOWAIT), 0);
        char memory[160], semaphore[160];
        std::snprintf(memory, sizeof memory, "/dev/shm%s", names[1]);
        // On Linux, glibc keeps the semaphore /name as the file sem.name in /dev/shm, so the
        // leading slash is skipped here, while the shared memory path above uses it as its
        // separator.
        std::snprintf(semaphore, sizeof semaphore, "/dev/shm/sem.%s", names[0] + 1);
        const bool leftMemory = access(memory, F_OK) == 0;
        const bool leftSemaphore = access(semaphore, F_OK) == 0;
        // Stands before the assertions, so that a failing one leaves no zombie behind; from here
        // on the id no longer names a process and its names may be swept.
        waitpid(dead, nullptr, 0);
        ASSERT_TRUE(told && names[1][0] != '\0');
        ASSERT_TRUE(leftMemory);
        ASSERT_TRUE(leftSemaphore);

        // The next process to set up its block sweeps them.
        EXPECT_EQ(testing_support::RunInChild([] {
                      ProcessStorage::Handle* h = ProcessStorage::Open();
                      ProcessStorage::Close(h);
                      return h != nullptr ? 0 : 1;
                  }),
                  0);
        EXPECT_NE(access(memory, F_OK), 0);
        EXPECT_NE(access(semaphore, F_OK), 0);
    }
}

TEST(ProcessStorageTest, NamedObjectsAreCreatedOnceAndDestroyedByTheLastHolder) {
    // Static, so that the two lambdas can reach the counters without capturing anything.
    static int created = 0, destroyed = 0;
    const auto create = [] {
        ++created;
        return static_cast<void*>(new int(42));
    };
    const auto destroy = [](void* p) {
        ++destroyed;
        delete static_cast<int*>(p);
    };
    static NamedObject mine("Test.Shared", create, destroy);
    static NamedObject other("TEST.SHARED", create, destroy);  // another module's hold, same name
    void* a = mine.Get();
    void* b = other.Get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(created, 1);
    mine.Exit();
    EXPECT_EQ(destroyed, 0);
    // The object outlives the holder that created it. Get() has now been called twice on this
    // holder, yet a single Exit() below destroys the object, so a holder counts once however often
    // it is asked.
    EXPECT_EQ(*static_cast<int*>(other.Get()), 42);
    other.Exit();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(mine.Held(), nullptr);
}

}  // namespace
}  // namespace pylo
