// The storage block behind a Chaine: a 12-byte header followed by the characters.
//
//   reference count  signed 32-bit   changed only atomically
//   length word      unsigned 32-bit characters + 1 (the terminator counts)
//   capacity         unsigned 32-bit bytes for characters, terminator included;
//                                    even = a slot of the shared pool,
//                                    odd  = a block of the process heap
//   characters       length word bytes, the last one zero
//
// The parity of the capacity is the only mark of ownership, so a block may be
// released by any module of the process, whichever module allocated it.
#pragma once

#include <atomic>
#include <cstdint>

namespace pylo {

struct CharBlock {
    std::atomic<std::int32_t> refs;
    std::uint32_t lengthWord;
    std::uint32_t capacity;

    char* Chars() { return reinterpret_cast<char*>(this + 1); }
    const char* Chars() const { return reinterpret_cast<const char*>(this + 1); }
    static CharBlock* FromChars(const char* chars) {
        return reinterpret_cast<CharBlock*>(const_cast<char*>(chars)) - 1;
    }
    bool IsPoolSlot() const { return (capacity & 1u) == 0; }
};

static_assert(sizeof(std::atomic<std::int32_t>) == 4, "the header is three 32-bit words");
static_assert(sizeof(CharBlock) == 12, "the header is three 32-bit words");

}  // namespace pylo
