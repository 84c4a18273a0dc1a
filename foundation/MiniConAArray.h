// MiniConAArray: the untyped storage behind every PTableau.
//
// One block per array holds the element size, the count, the capacity, a share
// count, a pointer table and a list of element chunks. Entry i of the table
// points at element i; entries from `count` on point at spare slots. Elements
// never move once constructed: insertion, removal and reordering move only
// table entries, so a reference to an element stays valid for as long as the
// element is in the array.
//
// This layer knows nothing of the elements' type: it hands out and takes back
// raw slots, and the typed layer (PTableau) constructs and destroys the
// elements in them. The share count is a plain counter: a storage and all the
// arrays sharing it are used from one thread at a time.
#pragma once

#include <cstdint>

namespace pylo {

struct MiniConAArray {
    std::uint32_t elementSize;  // bytes per element
    std::uint32_t count;        // elements in use
    std::uint32_t capacity;     // element slots allocated
    std::uint32_t shareCount;   // further arrays sharing this storage; 0 = one owner
    void** table;               // capacity entries
    void* chunks;               // chunk list; each chunk starts with the next one's address
    bool inOrder;               // the table still lists the slots in allocation order

    // A storage with `capacity` slots (`count` when 0 is given), of which the
    // first `count` are reserved for elements the caller constructs.
    static MiniConAArray* Create(std::uint32_t elementSize, std::uint32_t count, std::uint32_t capacity);

    // Frees the table, every chunk and the storage itself. The caller has
    // destroyed the elements.
    static void Destroy(MiniConAArray* storage);

    // Opens n slots at position pos (0 <= pos <= count), growing when needed,
    // and returns the table; entries pos to pos + n - 1 point at slots in which
    // the caller must construct the new elements. Growth adds a chunk of
    // 4 slots while the count is below 32, count / 8 below 8193 and 1024
    // beyond, raised to the shortfall when that is larger.
    void** InsertSlots(std::uint32_t pos, std::uint32_t n);

    // Takes back the n slots at position pos, whose elements the caller has
    // destroyed; they go to the end of the table as spare slots. Removing
    // every element frees the table and the chunks and leaves capacity 0.
    void RemoveSlots(std::uint32_t pos, std::uint32_t n);

    // Moves the element at position from to position to; the elements between
    // shift by one place. No element is copied.
    void MoveSlot(std::uint32_t from, std::uint32_t to);

    // The growth step for a storage of `count` elements.
    static std::uint32_t GrowthStep(std::uint32_t count);

private:
    void Grow(std::uint32_t pos, std::uint32_t n);
    void* AddChunk(std::uint32_t slots);
    void FreeAll();
};

}  // namespace pylo
