#include "foundation/ProcessStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/EPSItem.h"
#include "foundation/FSortedMap.h"
#include "foundation/MiniString.h"
#include "foundation/ProcessInstance.h"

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

Registry& RegistryOf(SharedBlock* block) { return *std::launder(reinterpret_cast<Registry*>(block->registry)); }

bool WaitFor(sem_t* semaphore) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;  // the semaphore is only ever held for a few instructions
    for (;;) {
        if (sem_timedwait(semaphore, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The named semaphore, locked. A semaphore left at zero by a dead process whose
// id was reused would block for ever: after a long wait it is taken to be
// stale, unlinked and made anew, once.
sem_t* AcquireSemaphore(const char* name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        sem_t* semaphore = sem_open(name, O_CREAT, 0600, 1);
        if (semaphore == SEM_FAILED) return nullptr;
        if (WaitFor(semaphore)) return semaphore;
        sem_close(semaphore);
        if (errno != ETIMEDOUT || sem_unlink(name) != 0) return nullptr;
    }
    return nullptr;
}

void ReleaseSemaphore(sem_t* semaphore) {
    sem_post(semaphore);
    sem_close(semaphore);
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
        const char* hex = std::strncmp(name, "PStor", 5) == 0       ? name + 5
                          : std::strncmp(name, "sem.PSMtx", 9) == 0 ? name + 9
                                                                    : nullptr;
        if (hex == nullptr || *hex == '\0') continue;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(hex, &end, 16);
        if (*end != '\0' || pid == 0 || pid > 0x7FFFFFFF || static_cast<pid_t>(pid) == getpid()) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        char posixName[32];
        if (hex == name + 5) {
            std::snprintf(posixName, sizeof posixName, "/PStor%lX", pid);
            shm_unlink(posixName);
        } else {
            std::snprintf(posixName, sizeof posixName, "/PSMtx%lX", pid);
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
};

void ProcessStorage::Names(char (&semaphore)[32], char (&memory)[32]) {
    const auto pid = static_cast<unsigned>(getpid());
    std::snprintf(semaphore, sizeof semaphore, "/PSMtx%X", pid);
    std::snprintf(memory, sizeof memory, "/PStor%X", pid);
}

ProcessStorage::Handle* ProcessStorage::Open() {
    char semaphoreName[32], memoryName[32];
    Names(semaphoreName, memoryName);
    sem_t* semaphore = AcquireSemaphore(semaphoreName);
    if (semaphore == nullptr) return nullptr;

    bool created = true;
    int fd = shm_open(memoryName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = shm_open(memoryName, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        // Not ours to trust, nor to remove.
        if (fd >= 0) close(fd);
        ReleaseSemaphore(semaphore);
        return nullptr;
    }
    const bool sized = static_cast<std::size_t>(st.st_size) == sizeof(SharedBlock);
    if (!sized && ftruncate(fd, sizeof(SharedBlock)) != 0) {
        close(fd);
        if (created) shm_unlink(memoryName);
        ReleaseSemaphore(semaphore);
        return nullptr;
    }
    void* view = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        if (created) shm_unlink(memoryName);
        ReleaseSemaphore(semaphore);
        return nullptr;
    }
    auto* block = static_cast<SharedBlock*>(view);
    const pid_t pid = getpid();
    const std::uint64_t startTime = ProcessStartTime(pid);
    if (created || !sized || !Trusted(block, pid, startTime)) {
        SetUp(block, pid, startTime);
        SweepLeftovers();  // once per process: when its block is set up
    }

    pthread_mutex_lock(&block->lock);
    ++block->openCount;
    pthread_mutex_unlock(&block->lock);
    ReleaseSemaphore(semaphore);
    return new Handle{fd, block, pid};
}

void ProcessStorage::Close(Handle* storage) {
    if (storage == nullptr) return;
    SharedBlock* block = storage->block;
    if (storage->owner == getpid()) {
        char semaphoreName[32], memoryName[32];
        Names(semaphoreName, memoryName);
        // Held so that no module opens the block while the last handle tears it down.
        sem_t* semaphore = AcquireSemaphore(semaphoreName);
        pthread_mutex_lock(&block->lock);
        const bool last = block->openCount-- == 1;
        pthread_mutex_unlock(&block->lock);
        if (last) {
            pthread_mutex_destroy(&block->lock);
            RegistryOf(block).Registry::RemoveAll();
            block->magic = 0;
            shm_unlink(memoryName);
        }
        if (semaphore != nullptr) {
            if (last) sem_unlink(semaphoreName);
            ReleaseSemaphore(semaphore);
        }
    }
    munmap(block, sizeof(SharedBlock));
    close(storage->fd);
    delete storage;
}

bool ProcessStorage::Owned(Handle* storage) { return storage != nullptr && storage->owner == getpid(); }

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

std::uint32_t ProcessStorage::OpenCount(Handle* storage) { return storage == nullptr ? 0 : storage->block->openCount; }

std::uint32_t ProcessStorage::References(Handle* storage, const char* name) {
    if (storage == nullptr) return 0;
    Registry& registry = RegistryOf(storage->block);
    const int i = registry.Registry::Find(MiniString(name), Registry::kExact);
    return i < 0 ? 0 : registry.ValueAt(static_cast<std::uint32_t>(i)).refs;
}

}  // namespace pylo
