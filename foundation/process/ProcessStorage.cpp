#include "foundation/process/ProcessStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/FSortedMap.h"
#include "foundation/process/EPSItem.h"
#include "foundation/process/MiniString.h"
#include "foundation/process/ProcessInstance.h"

namespace pylo {

namespace {

using Registry = FSortedMap<MiniString, EPSItem>;

constexpr std::uint32_t kMagic = 0x50535432;  // "PST2"

struct SharedBlock {
    pthread_mutex_t lock;  // process-shared: each module reaches it through its own view
    std::uint32_t openCount;
    alignas(Registry) unsigned char registry[sizeof(Registry)];
    // Who set the block up.
    std::uint32_t magic;
    std::int32_t pid;
    std::uint64_t startTime;
};

Registry& RegistryOf(SharedBlock* block) {
    return *std::launder(reinterpret_cast<Registry*>(block->registry));
}

bool WaitFor(sem_t* semaphore) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;  // the semaphore is only ever held for a few instructions
    for (;;) {
        if (sem_timedwait(semaphore, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// How an attempt on one choice of names ended.
enum class Outcome {
    kOpened,
    kAbsent,   // nothing there (only when asked not to create)
    kRefused,  // something there that is not ours to use: the next choice is taken
    kFailed,   // the system refused (no memory, no descriptor): no choice is taken
};

Outcome OutcomeOf(int error) {
    return error == ENOENT                                       ? Outcome::kAbsent
           : error == EACCES || error == EPERM || error == ELOOP ? Outcome::kRefused
                                                                 : Outcome::kFailed;
}

// True when the semaphore named `name` is a file of the effective user that
// nobody else may open.
bool SemaphoreIsOurs(const char* name) {
    char path[96];
    std::snprintf(path, sizeof path, "/dev/shm/sem.%s", name + 1);
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// The named semaphore, locked, or null with the outcome. With `create`, it is
// made when absent (mode 0600 whatever the umask, so that every module may
// open it). A semaphore of ours left at zero by a dead process whose id was
// reused would block for ever: after a long wait it is taken to be stale,
// unlinked and made anew, once. `created` tells whether this call made it.
sem_t* AcquireSemaphore(const char* name, bool create, Outcome& outcome, bool& created) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        created = false;
        sem_t* semaphore = create ? sem_open(name, O_CREAT | O_EXCL, 0600, 1) : SEM_FAILED;
        if (semaphore != SEM_FAILED) {
            created = true;
            char path[96];
            std::snprintf(path, sizeof path, "/dev/shm/sem.%s", name + 1);
            chmod(path, 0600);
        } else if (!create || errno == EEXIST) {
            semaphore = sem_open(name, 0);
            if (semaphore == SEM_FAILED) {
                if (errno == ENOENT && create) continue;  // removed meanwhile
                outcome = OutcomeOf(errno);
                return nullptr;
            }
        } else {
            outcome = OutcomeOf(errno);
            return nullptr;
        }
        if (!created && !SemaphoreIsOurs(name)) {
            sem_close(semaphore);
            outcome = Outcome::kRefused;
            return nullptr;
        }
        if (WaitFor(semaphore)) {
            outcome = Outcome::kOpened;
            return semaphore;
        }
        const int error = errno;
        sem_close(semaphore);
        if (error != ETIMEDOUT || sem_unlink(name) != 0) break;
    }
    outcome = Outcome::kFailed;
    return nullptr;
}

void ReleaseSemaphore(sem_t* semaphore) {
    sem_post(semaphore);
    sem_close(semaphore);
}

// SipHash-2-4 of one 64-bit word under a 128-bit key: a keyed hash whose
// result tells nothing of the key.
std::uint64_t SipHash(const unsigned char* key, std::uint64_t word) {
    std::uint64_t k0, k1;
    std::memcpy(&k0, key, 8);
    std::memcpy(&k1, key + 8, 8);
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const auto compress = [&](std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    };
    compress(word, 2);
    compress(std::uint64_t{8} << 56, 2);  // the length, 8 bytes, in the last block
    v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The number that only this run of the process knows: the kernel's random
// bytes given to the program at its start (shared by every module), hashed
// with the process id so that the bytes themselves never show.
std::uint64_t RunSecret(pid_t pid) {
    const auto* random = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
    if (random == nullptr) return 0;
    return SipHash(random, (std::uint64_t{static_cast<std::uint32_t>(pid)} << 32) | geteuid());
}

// The process id in a name of ours: "PStor" or "sem.PSMtx", the id in
// hexadecimal, then for the later choices "." and the user id in decimal
// (which must be ours), then "." and 16 hexadecimal digits. 0 for any other
// name.
unsigned long PidInName(const char* name) {
    const char* at = std::strncmp(name, "PStor", 5) == 0       ? name + 5
                     : std::strncmp(name, "sem.PSMtx", 9) == 0 ? name + 9
                                                               : nullptr;
    if (at == nullptr || !std::isxdigit(static_cast<unsigned char>(*at))) return 0;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(at, &end, 16);
    if (*end == '.') {
        at = end + 1;
        if (!std::isdigit(static_cast<unsigned char>(*at))) return 0;
        if (std::strtoul(at, &end, 10) != geteuid()) return 0;
        if (*end == '.') {
            at = end + 1;
            int digits = 0;
            while (std::isxdigit(static_cast<unsigned char>(at[digits]))) ++digits;
            if (digits != 16) return 0;
            end = const_cast<char*>(at) + digits;
        }
    }
    return *end == '\0' && pid <= 0x7FFFFFFF ? pid : 0;
}

// Removes the names that processes of this user left behind when they died
// without closing their storage (killed, or ended by _exit). A name whose
// process still runs is left alone, whoever it now belongs to.
void SweepLeftovers() {
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return;
    const uid_t me = geteuid();
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        const unsigned long pid = PidInName(name);
        if (pid == 0 || static_cast<pid_t>(pid) == getpid()) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        char posixName[sizeof entry->d_name + 1];
        if (name[0] == 'P') {
            std::snprintf(posixName, sizeof posixName, "/%s", name);
            shm_unlink(posixName);
        } else {
            std::snprintf(posixName, sizeof posixName, "/%s", name + 4);
            sem_unlink(posixName);
        }
    }
    closedir(dir);
}

bool Trusted(const SharedBlock* block, std::int32_t pid, std::uint64_t startTime) {
    return block->magic == kMagic && block->pid == pid && block->startTime == startTime;
}

void SetUp(SharedBlock* block, std::int32_t pid, std::uint64_t startTime) {
    std::memset(static_cast<void*>(block), 0, sizeof *block);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&block->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    block->openCount = 0;
    new (block->registry) Registry();
    block->pid = pid;
    block->startTime = startTime;
    block->magic = kMagic;
}

}  // namespace

struct ProcessStorage::Handle {
    int fd;
    SharedBlock* block;
    pid_t owner;  // the process that opened the handle
    char semaphore[64];
    char memory[64];
};

namespace {

// One attempt on one choice of names: join the block of this process found
// there, or with `create` make it (or set up afresh one that is not to be
// trusted). On kOpened, `handle` holds the block with one more open handle.
Outcome OpenChoice(const char* semaphoreName, const char* memoryName, bool create,
                   ProcessStorage::Handle& handle) {
    Outcome outcome = Outcome::kFailed;
    bool madeSemaphore = false;
    sem_t* semaphore = AcquireSemaphore(semaphoreName, create, outcome, madeSemaphore);
    if (semaphore == nullptr) return outcome;

    // What this choice cannot use, no module of the process can: the
    // semaphore made for it goes, or it would outlive the process.
    const auto give_up = [&](Outcome result) {
        if (madeSemaphore && result == Outcome::kRefused) sem_unlink(semaphoreName);
        ReleaseSemaphore(semaphore);
        return result;
    };

    bool created = false;
    int fd = -1;
    if (create) {
        fd = shm_open(memoryName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    if (fd < 0 && (!create || errno == EEXIST)) {
        fd = shm_open(memoryName, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        return give_up(OutcomeOf(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return give_up(Outcome::kFailed);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (!created && (st.st_mode & 077) != 0)) {
        // Not ours to trust, nor to remove.
        close(fd);
        return give_up(Outcome::kRefused);
    }
    if (created) fchmod(fd, 0600);  // whatever the umask, every module may open it
    const auto fail = [&] {
        close(fd);
        if (created) shm_unlink(memoryName);
        return give_up(Outcome::kFailed);
    };
    const bool sized = static_cast<std::size_t>(st.st_size) == sizeof(SharedBlock);
    if (!create && !sized) {
        close(fd);
        return give_up(Outcome::kAbsent);
    }
    if (!sized && ftruncate(fd, sizeof(SharedBlock)) != 0) return fail();
    void* view = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail();
    auto* block = static_cast<SharedBlock*>(view);
    const pid_t pid = getpid();
    const std::uint64_t startTime = ProcessStartTime(pid);
    if (created || !sized || !Trusted(block, pid, startTime)) {
        if (!create) {
            munmap(view, sizeof(SharedBlock));
            close(fd);
            return give_up(Outcome::kAbsent);
        }
        SetUp(block, pid, startTime);
        SweepLeftovers();  // once per process: when its block is set up
    }

    pthread_mutex_lock(&block->lock);
    ++block->openCount;
    pthread_mutex_unlock(&block->lock);
    ReleaseSemaphore(semaphore);
    handle.fd = fd;
    handle.block = block;
    handle.owner = pid;
    std::snprintf(handle.semaphore, sizeof handle.semaphore, "%s", semaphoreName);
    std::snprintf(handle.memory, sizeof handle.memory, "%s", memoryName);
    return Outcome::kOpened;
}

}  // namespace

bool ProcessStorage::Names(unsigned choice, char (&semaphore)[64], char (&memory)[64]) {
    const pid_t pid = getpid();
    const auto hex = static_cast<unsigned>(pid);
    const auto uid = static_cast<unsigned>(geteuid());
    switch (choice) {
        case 0:
            std::snprintf(semaphore, sizeof semaphore, "/PSMtx%X", hex);
            std::snprintf(memory, sizeof memory, "/PStor%X", hex);
            return true;
        case 1:
            std::snprintf(semaphore, sizeof semaphore, "/PSMtx%X.%u", hex, uid);
            std::snprintf(memory, sizeof memory, "/PStor%X.%u", hex, uid);
            return true;
        case 2: {
            const auto secret = static_cast<unsigned long long>(RunSecret(pid));
            std::snprintf(semaphore, sizeof semaphore, "/PSMtx%X.%u.%016llX", hex, uid, secret);
            std::snprintf(memory, sizeof memory, "/PStor%X.%u.%016llX", hex, uid, secret);
            return true;
        }
        default:
            return false;
    }
}

void ProcessStorage::Names(char (&semaphore)[32], char (&memory)[32]) {
    const auto pid = static_cast<unsigned>(getpid());
    std::snprintf(semaphore, sizeof semaphore, "/PSMtx%X", pid);
    std::snprintf(memory, sizeof memory, "/PStor%X", pid);
}

ProcessStorage::Handle* ProcessStorage::Open() {
    // Every module of the process takes the same choice: the first that holds
    // this process's block, else the first where it can be made. A choice is
    // passed over only for what stays there (a name that is not ours), never
    // for a passing failure, which makes Open fail instead.
    Handle handle{};
    char semaphore[64], memory[64];
    for (unsigned choice = 0; Names(choice, semaphore, memory); ++choice) {
        if (OpenChoice(semaphore, memory, false, handle) == Outcome::kOpened)
            return new Handle(handle);
    }
    for (unsigned choice = 0; Names(choice, semaphore, memory); ++choice) {
        switch (OpenChoice(semaphore, memory, true, handle)) {
            case Outcome::kOpened:
                return new Handle(handle);
            case Outcome::kRefused:
                continue;
            case Outcome::kAbsent:
            case Outcome::kFailed:
                return nullptr;
        }
    }
    return nullptr;
}

void ProcessStorage::Close(Handle* storage) {
    if (storage == nullptr) return;
    SharedBlock* block = storage->block;
    if (storage->owner == getpid()) {
        // Held so that no module opens the block while the last handle tears it down.
        Outcome outcome;
        bool made;
        sem_t* semaphore = AcquireSemaphore(storage->semaphore, true, outcome, made);
        pthread_mutex_lock(&block->lock);
        const bool last = block->openCount-- == 1;
        pthread_mutex_unlock(&block->lock);
        if (last) {
            pthread_mutex_destroy(&block->lock);
            RegistryOf(block).Registry::RemoveAll();
            block->magic = 0;
            shm_unlink(storage->memory);
        }
        if (semaphore != nullptr) {
            if (last) sem_unlink(storage->semaphore);
            ReleaseSemaphore(semaphore);
        }
    }
    munmap(block, sizeof(SharedBlock));
    close(storage->fd);
    delete storage;
}

void ProcessStorage::NamesInUse(Handle* storage, char (&semaphore)[64], char (&memory)[64]) {
    semaphore[0] = memory[0] = '\0';
    if (storage == nullptr) return;
    std::snprintf(semaphore, sizeof semaphore, "%s", storage->semaphore);
    std::snprintf(memory, sizeof memory, "%s", storage->memory);
}

bool ProcessStorage::Owned(Handle* storage) {
    return storage != nullptr && storage->owner == getpid();
}

bool ProcessStorage::Lock(Handle* storage) {
    if (storage == nullptr || storage->owner != getpid()) return false;
    pthread_mutex_lock(&storage->block->lock);
    return true;
}

void ProcessStorage::Unlock(Handle* storage) {
    if (storage == nullptr || storage->owner != getpid()) return;
    pthread_mutex_unlock(&storage->block->lock);
}

bool ProcessStorage::Contains(Handle* storage, const char* name) {
    if (storage == nullptr) return false;
    return RegistryOf(storage->block).Registry::Find(MiniString(name), Registry::kExact) >= 0;
}

void* ProcessStorage::Register(Handle* storage, const char* name, void* object) {
    if (storage == nullptr) return nullptr;
    Registry& registry = RegistryOf(storage->block);
    const int i = registry.Registry::Find(MiniString(name), Registry::kFindOrInsert);
    EPSItem& item = registry.ValueAt(static_cast<std::uint32_t>(i));
    item.object = object;
    ++item.refs;
    return item.object;
}

void* ProcessStorage::AddRef(Handle* storage, const char* name) {
    if (storage == nullptr) return nullptr;
    Registry& registry = RegistryOf(storage->block);
    const int i = registry.Registry::Find(MiniString(name), Registry::kFindOrInsert);
    EPSItem& item = registry.ValueAt(static_cast<std::uint32_t>(i));
    ++item.refs;
    return item.object;
}

void* ProcessStorage::Release(Handle* storage, const char* name) {
    if (storage == nullptr) return nullptr;
    Registry& registry = RegistryOf(storage->block);
    const int i = registry.Registry::Find(MiniString(name), Registry::kFindOrInsert);
    const auto index = static_cast<std::uint32_t>(i);
    EPSItem& item = registry.ValueAt(index);
    if (item.refs > 0) --item.refs;
    if (item.refs != 0) return nullptr;
    void* object = item.object;
    registry.RemoveAt(index);
    if (registry.Count() == 0) registry.RemoveAll();  // an array left empty is freed
    return object;
}

std::uint32_t ProcessStorage::OpenCount(Handle* storage) {
    return storage == nullptr ? 0 : storage->block->openCount;
}

std::uint32_t ProcessStorage::References(Handle* storage, const char* name) {
    if (storage == nullptr) return 0;
    Registry& registry = RegistryOf(storage->block);
    const int i = registry.Registry::Find(MiniString(name), Registry::kExact);
    return i < 0 ? 0 : registry.ValueAt(static_cast<std::uint32_t>(i)).refs;
}

}  // namespace pylo
