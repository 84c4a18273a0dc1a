// BlockStorage: the pool of fixed-size character slots behind short Chaine values.
//
// A pool hands out 64-byte slots (12-byte header + 64 bytes of characters, a
// stride of 76 bytes) from a last-in first-out free list under one lock. Slots
// come in chunks of 512, mapped from the system; a chunk is added, under the
// lock, as soon as the free list runs dry, and chunks are never given back
// before the pool itself is destroyed. Requests larger than a slot go to the
// process heap with an odd capacity, so that any module can tell the two apart
// when it releases a block.
//
// The field order of BlockStorage and BlockChunk is a contract between all the
// modules of a process: each carries its own copy of this code, and all of them
// work on the one pool object.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "foundation/CharBlock.h"

namespace pylo {

struct BlockChunk {
    void* memory;           // start of the chunk's slots
    std::uint32_t payload;  // character bytes per slot (64)
    std::uint32_t stride;   // payload + 12
    std::uint32_t count;    // slots in the chunk
    BlockChunk* next;       // next chunk, or null
};

struct BlockStorage {
    pthread_mutex_t lock;         // guards every field below
    std::uint32_t slotSize;       // 64
    std::uint32_t slotsPerChunk;  // 512
    std::uint32_t reserved[4];    // 0, 1, 1, 0; never read by this library
    BlockChunk* chunks;           // first chunk
    CharBlock* freeList;          // first free slot

    static constexpr std::uint32_t kSlotSize = 64;
    static constexpr std::uint32_t kSlotsPerChunk = 512;

    // Maps a new pool with its first chunk. Never returns null: a system that
    // refuses the memory ends the process (see FatalOutOfMemory).
    static BlockStorage* Create();

    // Maps a pool without slots (slotSize 0), for a module that cannot share
    // the process's pool: every block it hands out comes from the process
    // heap, which all modules share, and a slot given to it (taken from
    // another module's pool) is left alone rather than put on a free list it
    // never came from. Its strings therefore outlive the module.
    static BlockStorage* CreateWithoutSlots();

    // Unmaps every chunk, the later ones first, then the pool. Every slot must
    // have been released; blocks still in use become dangling.
    static void Destroy(BlockStorage* pool);

    // A block with room for n bytes (terminator included): a pool slot when
    // n <= slotSize, else a heap block of capacity n | 1. The caller sets the
    // reference count and the length word.
    CharBlock* Take(std::uint32_t n);

    // Gives back a block whose reference count reached zero: a slot goes to the
    // head of the free list (a pool without slots keeps none), a heap block
    // back to the heap.
    void Give(CharBlock* block);

    // Takes up to n free slots (n > 0) under one lock, as n calls of
    // Take(slotSize) would, adding chunks as needed, and stores them in
    // slots[0..n). Returns n, or 0 for a pool without slots. For a caller
    // that makes many strings at once (ChaineBatch).
    std::uint32_t TakeSlots(CharBlock** slots, std::uint32_t n);

    // Gives back n slots of this pool (their reference counts reached zero)
    // under one lock, as n calls of Give would: slots[n - 1] ends first on
    // the free list. A pool without slots keeps none.
    void GiveSlots(CharBlock* const* slots, std::uint32_t n);

    // Slots currently on the free list (walks the list under the lock; for
    // tests and diagnostics).
    std::uint32_t FreeSlots();
    std::uint32_t ChunkCount();

    // The process's pool, "BlockStorage V2", shared by every module of the
    // process through NamedObject: created by the first module that needs it,
    // destroyed when the last module holding it exits. A module that cannot
    // reach the process storage works with a pool without slots of its own.
    static BlockStorage& Current();

private:
    void AddChunk();  // lock held
};

// Reports that the system refused memory and aborts. The library has no error
// path for exhausted memory: every caller would otherwise have to handle a
// string that silently lost its contents.
[[noreturn]] void FatalOutOfMemory(const char* what);

}  // namespace pylo
