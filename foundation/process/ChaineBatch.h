// ChaineBatch: many short strings made, or let go, for a few takes of the
// string pool's lock instead of one each.
//
// A Chaine of up to 63 characters lives in a slot of the process's pool
// (BlockStorage): making one takes a slot under the pool's lock, and the last
// release of one gives the slot back under the lock again. A batch takes free
// slots kGroup at a time, under one lock, for the strings it makes, and keeps
// the slots of the strings it lets go, giving them back kGroup at a time and
// the rest when it ends (a slot it keeps may also serve its next Make).
//
// What a batch makes is an ordinary Chaine: it outlives the batch, may be
// copied, changed and handed to other threads, and is released by whichever
// module of the process holds its last copy. Strings that do not fit a slot,
// and every string of a module whose pool has no slots, come from the heap
// as they would without a batch.
//
// While a batch lives it holds up to kGroup slots off the pool's free list
// (BlockStorage::FreeSlots does not count them). A batch is used by one
// thread, lives within one function, and must end before the module's pool
// does (module exit).
#pragma once

#include <cstdint>

#include "foundation/Chaine.h"

namespace pylo {

struct BlockStorage;

class ChaineBatch {
public:
    static constexpr std::uint32_t kGroup = 64;

    // A batch for about `strings` strings to make: its first take of slots
    // is for that many (at most kGroup), the later ones for kGroup each.
    explicit ChaineBatch(std::uint32_t strings = kGroup) noexcept;
    // Gives back the slots it still holds, under one lock.
    ~ChaineBatch();
    ChaineBatch(const ChaineBatch&) = delete;
    ChaineBatch& operator=(const ChaineBatch&) = delete;

    // The string Chaine(bytes, count) makes: the characters stop at the first
    // zero byte among the count bytes.
    Chaine Make(const char* bytes, std::uint32_t count);

    // What text = Chaine() does: text drops its reference and is left empty
    // (on a block that costs nothing to release); when that was the last
    // reference to a slot, the batch keeps the slot.
    void Release(Chaine& text) noexcept;

private:
    BlockStorage& pool_;
    std::uint32_t held_ = 0;  // slots_[0..held_) are free slots of pool_
    std::uint32_t group_;     // slots the next take asks for
    CharBlock* slots_[kGroup];
};

}  // namespace pylo
