// SecretBuffer: a fixed-size block of memory for a key or a clear text.
//
// The bytes come from libsodium's guarded allocator: the pages are locked in
// memory where the system allows it (so they are not written to swap), kept
// out of core dumps, fenced by inaccessible pages on both sides, and wiped
// before they are given back. The size is fixed at construction; the buffer
// can neither be copied nor moved, so no second copy of the bytes is ever made
// by the buffer itself.
//
// Call SodiumReady() before making one.
#pragma once

#include <cstddef>

namespace pylo {

class SecretBuffer {
public:
    // size bytes, not yet set to anything; Valid() is false when the memory was
    // refused. A size of zero gives a valid buffer of no bytes.
    explicit SecretBuffer(std::size_t size);
    // Wipes the bytes and gives the memory back.
    ~SecretBuffer();

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    bool Valid() const { return bytes_ != nullptr; }
    unsigned char* Data() { return bytes_; }
    const unsigned char* Data() const { return bytes_; }
    std::size_t Size() const { return size_; }

private:
    unsigned char* bytes_;
    std::size_t size_;
};

}  // namespace pylo
