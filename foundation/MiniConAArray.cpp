#include "foundation/MiniConAArray.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/process/BlockStorage.h"

namespace pylo {

namespace {

// Element slots start after the chunk's link word, at the strictest alignment
// that a fundamental type may need.
constexpr std::size_t kChunkHeader =
    (sizeof(void*) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

void* Allocate(std::size_t bytes, const char* what) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) FatalOutOfMemory(what);
    return p;
}

}  // namespace

std::uint32_t MiniConAArray::GrowthStep(std::uint32_t count) {
    if (count < 32) return 4;
    if (count < 8193) return count / 8;
    return 1024;
}

void* MiniConAArray::AddChunk(std::uint32_t slots) {
    void* chunk = Allocate(kChunkHeader + static_cast<std::size_t>(slots) * elementSize, "array chunk");
    std::memcpy(chunk, &chunks, sizeof chunks);  // link at the head of the list
    chunks = chunk;
    return static_cast<char*>(chunk) + kChunkHeader;
}

MiniConAArray* MiniConAArray::Create(std::uint32_t elementSize, std::uint32_t count, std::uint32_t capacity) {
    if (capacity == 0) capacity = count;
    if (capacity < count) capacity = count;
    auto* s = static_cast<MiniConAArray*>(Allocate(sizeof(MiniConAArray), "array storage"));
    s->elementSize = elementSize;
    s->count = count;
    s->capacity = capacity;
    s->shareCount = 0;
    s->table = nullptr;
    s->chunks = nullptr;
    s->inOrder = true;
    if (capacity != 0) {
        s->table = static_cast<void**>(Allocate(sizeof(void*) * capacity, "array table"));
        char* slots = static_cast<char*>(s->AddChunk(capacity));
        for (std::uint32_t i = 0; i < capacity; ++i) s->table[i] = slots + static_cast<std::size_t>(i) * elementSize;
    }
    return s;
}

void MiniConAArray::FreeAll() {
    std::free(table);
    table = nullptr;
    void* chunk = chunks;
    while (chunk != nullptr) {
        void* next;
        std::memcpy(&next, chunk, sizeof next);
        std::free(chunk);
        chunk = next;
    }
    chunks = nullptr;
    capacity = 0;
    count = 0;
    inOrder = true;
}

void MiniConAArray::Destroy(MiniConAArray* storage) {
    if (storage == nullptr) return;
    storage->FreeAll();
    std::free(storage);
}

void MiniConAArray::Grow(std::uint32_t pos, std::uint32_t n) {
    const std::uint32_t shortfall = count + n - capacity;
    std::uint32_t step = GrowthStep(count);
    if (step < shortfall) step = shortfall;

    char* fresh = static_cast<char*>(AddChunk(step));
    const std::uint32_t newCapacity = capacity + step;
    auto** newTable = static_cast<void**>(Allocate(sizeof(void*) * newCapacity, "array table"));

    // Live entries before pos, then the n new elements' slots (old spares
    // first, then the new chunk's), then the entries after pos, then the
    // remaining new slots as spares.
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < pos; ++i) newTable[out++] = table[i];
    std::uint32_t nextFresh = 0;
    std::uint32_t spare = count;
    for (std::uint32_t k = 0; k < n; ++k) {
        if (spare < capacity)
            newTable[out++] = table[spare++];
        else
            newTable[out++] = fresh + static_cast<std::size_t>(nextFresh++) * elementSize;
    }
    for (std::uint32_t i = pos; i < count; ++i) newTable[out++] = table[i];
    while (nextFresh < step) newTable[out++] = fresh + static_cast<std::size_t>(nextFresh++) * elementSize;

    std::free(table);
    table = newTable;
    if (pos != count) inOrder = false;
    capacity = newCapacity;
    count += n;
}

void** MiniConAArray::InsertSlots(std::uint32_t pos, std::uint32_t n) {
    if (n == 0) return table;
    if (count + n > capacity) {
        Grow(pos, n);
        return table;
    }
    if (pos != count) {
        // The spare entries at count .. count+n-1 take positions pos .. pos+n-1.
        void* taken[64];
        void** spares = n <= 64 ? taken : static_cast<void**>(Allocate(sizeof(void*) * n, "array table"));
        std::memcpy(spares, table + count, sizeof(void*) * n);
        std::memmove(table + pos + n, table + pos, sizeof(void*) * (count - pos));
        std::memcpy(table + pos, spares, sizeof(void*) * n);
        if (spares != taken) std::free(spares);
        inOrder = false;
    }
    count += n;
    return table;
}

void MiniConAArray::RemoveSlots(std::uint32_t pos, std::uint32_t n) {
    if (n == 0) return;
    if (n == count) {
        FreeAll();
        return;
    }
    if (pos + n != count) {
        void* removed[64];
        void** held = n <= 64 ? removed : static_cast<void**>(Allocate(sizeof(void*) * n, "array table"));
        std::memcpy(held, table + pos, sizeof(void*) * n);
        std::memmove(table + pos, table + pos + n, sizeof(void*) * (count - pos - n));
        std::memcpy(table + count - n, held, sizeof(void*) * n);
        if (held != removed) std::free(held);
        inOrder = false;
    }
    count -= n;
}

void MiniConAArray::MoveSlot(std::uint32_t from, std::uint32_t to) {
    if (from == to) return;
    void* moving = table[from];
    if (to < from)
        std::memmove(table + to + 1, table + to, sizeof(void*) * (from - to));
    else
        std::memmove(table + from, table + from + 1, sizeof(void*) * (to - from));
    table[to] = moving;
    inOrder = false;
}

}  // namespace pylo
