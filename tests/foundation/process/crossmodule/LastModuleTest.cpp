// This program carries no foundation of its own: it loads two modules that
// each carry one, and unloads them one after the other. The first to unload
// leaves the pool to the other; the last destroys it and the process storage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestModuleApi.h"

namespace {

bool Mapped(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto a = reinterpret_cast<unsigned long>(address);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && a >= from && a < to)
            return true;
    }
    return false;
}

bool StorageExists() {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/PStor%X", static_cast<unsigned>(getpid()));
    return access(name, F_OK) == 0;
}

TEST(LastModuleTest, TheLastModuleToUnloadDestroysThePool) {
    TestModule a, b;
    ASSERT_TRUE(a.Load(PYLO_TEST_MODULE_A)) << dlerror();
    ASSERT_TRUE(b.Load(PYLO_TEST_MODULE_B)) << dlerror();
    ASSERT_NE(a.handle, b.handle);
    void* pool = a.pool();
    EXPECT_EQ(b.pool(), pool);
    EXPECT_EQ(b.references("BlockStorage V2"), 2u);
    EXPECT_TRUE(StorageExists());

    ASSERT_TRUE(a.Unload());
    EXPECT_EQ(b.references("BlockStorage V2"), 1u);
    EXPECT_EQ(b.pool(), pool);
    EXPECT_TRUE(Mapped(pool));

    ASSERT_TRUE(b.Unload());
    EXPECT_FALSE(Mapped(pool));  // the pool was given back to the system
    EXPECT_FALSE(StorageExists());
}

// What a killed process of another user leaves under a name this process now
// has: something of that name that this process must not use.
enum class Planted {
    kMemoryOthersCanRead,  // shared memory of ours, mode 0644
    kMemoryReadOnly,       // mode 0400: only root may open it for writing
    kMemoryOfAnotherUser,  // owned by nobody, mode 0600 (made as root only)
    kSemaphoreOthersCanUse,
    kSemaphoreReadOnly,
    kSemaphoreOfAnotherUser,
};

bool IsSemaphore(Planted what) {
    return what == Planted::kSemaphoreOthersCanUse || what == Planted::kSemaphoreReadOnly ||
           what == Planted::kSemaphoreOfAnotherUser;
}

bool Exists(const char* posixName, bool semaphore) {
    char path[96];
    std::snprintf(path, sizeof path, "/dev/shm/%s%s", semaphore ? "sem." : "", posixName + 1);
    struct stat st {};
    return lstat(path, &st) == 0;
}

bool Plant(Planted what, const char* semaphoreName, const char* memoryName) {
    constexpr uid_t kNobody = 65534;
    const bool foreign =
        what == Planted::kMemoryOfAnotherUser || what == Planted::kSemaphoreOfAnotherUser;
    const mode_t mode = foreign ? 0600
                        : what == Planted::kMemoryReadOnly || what == Planted::kSemaphoreReadOnly
                            ? 0400
                            : 0644;
    if (!IsSemaphore(what)) {
        const int fd = shm_open(memoryName, O_RDWR | O_CREAT | O_EXCL, mode);
        const bool ok = fd >= 0 && fchmod(fd, mode) == 0 && ftruncate(fd, 4096) == 0 &&
                        (!foreign || fchown(fd, kNobody, kNobody) == 0);
        if (fd >= 0) close(fd);
        return ok;
    }
    sem_t* semaphore = sem_open(semaphoreName, O_CREAT | O_EXCL, mode, 1);
    if (semaphore == SEM_FAILED) return false;
    sem_close(semaphore);
    char path[96];
    std::snprintf(path, sizeof path, "/dev/shm/sem.%s", semaphoreName + 1);
    return chmod(path, mode) == 0 && (!foreign || chown(path, kNobody, kNobody) == 0);
}

// Runs body in a child, which starts with no module loaded; its result is the
// child's exit status, or 100 + the signal that ended it.
int InChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

// An empty string made by a module outlives the module as any other does: a
// host keeps the empty fields of a message after the module that filled
// them is gone.
TEST(LastModuleTest, AnEmptyStringOutlivesItsModule) {
    const int status = InChild([] {
        TestModule a, b;
        if (!a.Load(PYLO_TEST_MODULE_A) || !b.Load(PYLO_TEST_MODULE_B)) return 1;
        alignas(void*) unsigned char empty[64];
        alignas(void*) unsigned char copy[64];
        // B holds the process's objects too, as the host would.
        if (a.pool() != b.pool()) return 4;
        a.makeEmpty(empty);
        a.copy(copy, empty);
        if (!a.Unload()) return 2;
        b.release(copy);
        b.release(empty);
        return b.Unload() ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "100 + n: the process ended by signal n";
}

// Whatever is found under the names of the process storage, the modules of
// one process share one pool and one dictionary, and a string of one module
// outlives that module in another.
TEST(LastModuleTest, ModulesAgreeWhateverIsFoundUnderTheStorageNames) {
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned, Planted>> planted;  // under the names of which choice
        bool rootOnly;
    } cases[] = {
        {"memory others can read", {{0, Planted::kMemoryOthersCanRead}}, false},
        {"memory that cannot be opened", {{0, Planted::kMemoryReadOnly}}, false},
        {"memory of another user", {{0, Planted::kMemoryOfAnotherUser}}, true},
        {"a semaphore others can use", {{0, Planted::kSemaphoreOthersCanUse}}, false},
        {"a semaphore that cannot be opened", {{0, Planted::kSemaphoreReadOnly}}, false},
        {"a semaphore of another user", {{0, Planted::kSemaphoreOfAnotherUser}}, true},
        {"the first two choices",
         {{0, Planted::kMemoryOthersCanRead}, {1, Planted::kSemaphoreOthersCanUse}},
         false},
        // Nothing can be shared: each module works alone, and still no string
        // of one module is given to the pool of another.
        {"every choice",
         {{0, Planted::kMemoryOthersCanRead},
          {1, Planted::kMemoryOthersCanRead},
          {2, Planted::kSemaphoreOthersCanUse}},
         false},
    };
    for (const Case& c : cases) {
        if (c.rootOnly && geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        const bool shared = c.planted.size() < 3;
        const int status = InChild([&] {
            // The names this process's storage may take, from a module that
            // is then unloaded again.
            std::vector<std::pair<std::string, std::string>> names;
            {
                TestModule probe;
                if (!probe.Load(PYLO_TEST_MODULE_A)) return Fail(dlerror());
                char semaphore[64], memory[64];
                for (unsigned choice = 0; probe.storageNames(choice, semaphore, memory); ++choice)
                    names.emplace_back(semaphore, memory);
                if (!probe.Unload()) return Fail("probe not unloaded");
            }
            if (names.size() != 3) return Fail("not three choices");
            std::vector<bool> plantedSemaphore(names.size()), plantedMemory(names.size());
            for (const auto& [choice, what] : c.planted) {
                if (!Plant(what, names[choice].first.c_str(), names[choice].second.c_str()))
                    return Fail("cannot plant");
                (IsSemaphore(what) ? plantedSemaphore : plantedMemory)[choice] = true;
            }

            TestModule a, b;
            if (!a.Load(PYLO_TEST_MODULE_A) || !b.Load(PYLO_TEST_MODULE_B)) return Fail(dlerror());
            if ((a.pool() == b.pool()) != shared) return Fail("pools");
            a.dicoSet("App.ShortName", "HOSTAPP");
            alignas(8) unsigned char memory[8], kept[8];
            b.appShortName(memory);
            const bool seen =
                std::strcmp(*reinterpret_cast<const char* const*>(memory), "HOSTAPP") == 0;
            b.release(memory);
            if (seen != shared) return Fail("App.ShortName");

            // A string of module A released by B, and one kept past A's unloading.
            const std::uint32_t free = b.freeSlots();
            a.make(memory, "made in module A");
            b.release(memory);
            if (b.freeSlots() != free) return Fail("slot not back");
            a.make(kept, "kept after module A");
            if (!a.Unload()) return Fail("A not unloaded");
            for (int i = 0; i < 1000; ++i) {
                b.make(memory, "made in module B");
                b.release(memory);
            }
            if (std::strcmp(*reinterpret_cast<const char* const*>(kept), "kept after module A") !=
                0)
                return Fail("kept string");
            b.release(kept);
            if (!b.Unload()) return Fail("B not unloaded");

            // Nothing is left behind but what was planted.
            int left = 0;
            for (std::size_t i = 0; i < names.size(); ++i) {
                const bool semaphore = Exists(names[i].first.c_str(), true);
                const bool block = Exists(names[i].second.c_str(), false);
                if (semaphore && !plantedSemaphore[i]) {
                    std::fprintf(stderr, "left %s\n", names[i].first.c_str());
                    ++left;
                }
                if (block && !plantedMemory[i]) {
                    std::fprintf(stderr, "left %s\n", names[i].second.c_str());
                    ++left;
                }
                sem_unlink(names[i].first.c_str());
                shm_unlink(names[i].second.c_str());
            }
            return left == 0 ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
