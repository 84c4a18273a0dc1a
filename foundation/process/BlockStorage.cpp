#include "foundation/process/BlockStorage.h"

#include "foundation/process/NamedObject.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace pylo {

namespace {

constexpr std::uint32_t kHeaderSize = sizeof(CharBlock);

std::size_t PageRound(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void* MapMemory(std::size_t bytes, const char* what) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) FatalOutOfMemory(what);
    return p;
}

// A chunk is one mapping: the slots, then the descriptor after them.
std::size_t ChunkMappingSize(std::uint32_t count, std::uint32_t stride) {
    std::size_t slots = static_cast<std::size_t>(count) * stride;
    std::size_t descriptor =
        (slots + alignof(BlockChunk) - 1) / alignof(BlockChunk) * alignof(BlockChunk);
    return PageRound(descriptor + sizeof(BlockChunk));
}

BlockChunk* DescriptorOf(void* memory, std::uint32_t count, std::uint32_t stride) {
    std::size_t slots = static_cast<std::size_t>(count) * stride;
    std::size_t offset =
        (slots + alignof(BlockChunk) - 1) / alignof(BlockChunk) * alignof(BlockChunk);
    return reinterpret_cast<BlockChunk*>(static_cast<char*>(memory) + offset);
}

// The next-free link lives in the first word of a free slot's characters. The
// slot stride (76) does not keep that word pointer-aligned, hence memcpy.
CharBlock* NextFree(const CharBlock* slot) {
    CharBlock* next;
    std::memcpy(&next, slot->Chars(), sizeof next);
    return next;
}

void SetNextFree(CharBlock* slot, CharBlock* next) {
    std::memcpy(slot->Chars(), &next, sizeof next);
}

class PoolLock {
public:
    explicit PoolLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PoolLock() { pthread_mutex_unlock(&m_); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    pthread_mutex_t& m_;
};

}  // namespace

void FatalOutOfMemory(const char* what) {
    std::fprintf(stderr, "pylo: out of memory (%s)\n", what);
    std::abort();
}

namespace {

BlockStorage* NewPool(std::uint32_t slotSize) {
    void* memory = MapMemory(PageRound(sizeof(BlockStorage)), "string pool");
    auto* pool = static_cast<BlockStorage*>(memory);
    pthread_mutex_init(&pool->lock, nullptr);
    pool->slotSize = slotSize;
    pool->slotsPerChunk = BlockStorage::kSlotsPerChunk;
    pool->reserved[0] = 0;
    pool->reserved[1] = 1;
    pool->reserved[2] = 1;
    pool->reserved[3] = 0;
    pool->chunks = nullptr;
    pool->freeList = nullptr;
    return pool;
}

}  // namespace

BlockStorage* BlockStorage::Create() {
    BlockStorage* pool = NewPool(kSlotSize);
    PoolLock guard(pool->lock);
    pool->AddChunk();
    return pool;
}

BlockStorage* BlockStorage::CreateWithoutSlots() {
    return NewPool(0);
}

void BlockStorage::Destroy(BlockStorage* pool) {
    if (pool == nullptr) return;
    {
        PoolLock guard(pool->lock);
        std::vector<BlockChunk*> chunks;
        for (BlockChunk* c = pool->chunks; c != nullptr; c = c->next) chunks.push_back(c);
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            BlockChunk* c = *it;
            munmap(c->memory, ChunkMappingSize(c->count, c->stride));
        }
        pool->chunks = nullptr;
        pool->freeList = nullptr;
    }
    pthread_mutex_destroy(&pool->lock);
    munmap(pool, PageRound(sizeof(BlockStorage)));
}

void BlockStorage::AddChunk() {
    // Payload as requested, at least 4 and even: 64 stays 64.
    std::uint32_t payload = slotSize < 4 ? 4 : slotSize;
    payload = (payload + 1) & ~1u;
    const std::uint32_t stride = payload + kHeaderSize;
    const std::uint32_t count = slotsPerChunk;

    void* memory = MapMemory(ChunkMappingSize(count, stride), "string pool chunk");
    BlockChunk* chunk = DescriptorOf(memory, count, stride);
    chunk->memory = memory;
    chunk->payload = payload;
    chunk->stride = stride;
    chunk->count = count;
    chunk->next = nullptr;

    char* base = static_cast<char*>(memory);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* slot = new (base + static_cast<std::size_t>(i) * stride) CharBlock;
        slot->refs.store(0, std::memory_order_relaxed);
        slot->lengthWord = 0;
        slot->capacity = payload;
        CharBlock* next =
            i + 1 < count
                ? reinterpret_cast<CharBlock*>(base + static_cast<std::size_t>(i + 1) * stride)
                : nullptr;
        SetNextFree(slot, next);
    }

    BlockChunk** tail = &chunks;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = chunk;
    freeList = reinterpret_cast<CharBlock*>(base);
}

CharBlock* BlockStorage::Take(std::uint32_t n) {
    // Every slot has the capacity slotSize, so comparing with it is the same
    // test as comparing with the first free slot, and needs no lock.
    if (n > slotSize) {
        const std::uint32_t capacity = n | 1u;
        void* memory = std::malloc(static_cast<std::size_t>(capacity) + kHeaderSize);
        if (memory == nullptr) FatalOutOfMemory("string block");
        auto* block = new (memory) CharBlock;
        block->capacity = capacity;
        return block;
    }
    PoolLock guard(lock);
    CharBlock* slot = freeList;
    freeList = NextFree(slot);
    if (freeList == nullptr) AddChunk();
    return slot;
}

void BlockStorage::Give(CharBlock* block) {
    if (block->IsPoolSlot()) {
        if (slotSize == 0) return;  // another pool's slot, whose pool may be gone
        PoolLock guard(lock);
        SetNextFree(block, freeList);
        freeList = block;
    } else {
        block->~CharBlock();
        std::free(block);
    }
}

std::uint32_t BlockStorage::TakeSlots(CharBlock** slots, std::uint32_t n) {
    if (slotSize == 0 || n == 0) return 0;
    PoolLock guard(lock);
    for (std::uint32_t i = 0; i < n; ++i) {
        slots[i] = freeList;
        freeList = NextFree(freeList);
        if (freeList == nullptr) AddChunk();
    }
    return n;
}

void BlockStorage::GiveSlots(CharBlock* const* slots, std::uint32_t n) {
    if (slotSize == 0 || n == 0) return;
    // Linked outside the lock: the slots are no one else's yet.
    for (std::uint32_t i = 1; i < n; ++i) SetNextFree(slots[i], slots[i - 1]);
    PoolLock guard(lock);
    SetNextFree(slots[0], freeList);
    freeList = slots[n - 1];
}

std::uint32_t BlockStorage::FreeSlots() {
    PoolLock guard(lock);
    std::uint32_t n = 0;
    for (CharBlock* s = freeList; s != nullptr; s = NextFree(s)) ++n;
    return n;
}

std::uint32_t BlockStorage::ChunkCount() {
    PoolLock guard(lock);
    std::uint32_t n = 0;
    for (BlockChunk* c = chunks; c != nullptr; c = c->next) ++n;
    return n;
}

namespace {

void* CreatePool() {
    return BlockStorage::Create();
}
void* CreatePoolAlone() {
    return BlockStorage::CreateWithoutSlots();
}
void DestroyPool(void* pool) {
    BlockStorage::Destroy(static_cast<BlockStorage*>(pool));
}

// One pool for the whole process: the first module to ask creates it, the
// last to let go destroys it.
// Strings live in it, so it exits after every other object of the module.
// A module that works alone takes no slot of another module's pool back.
constinit NamedObject g_pool("BlockStorage V2", &CreatePool, &DestroyPool, /*exitsLast=*/true,
                             &CreatePoolAlone);

}  // namespace

BlockStorage& BlockStorage::Current() {
    return *static_cast<BlockStorage*>(g_pool.Get());
}

}  // namespace pylo
