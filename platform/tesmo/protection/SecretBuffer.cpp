#include "platform/tesmo/protection/SecretBuffer.h"

#include <sodium.h>

namespace pylo {

// The allocator is asked for at least one byte, so that an empty clear text
// still has a valid address to be written to.
SecretBuffer::SecretBuffer(std::size_t size)
    : bytes_(static_cast<unsigned char*>(sodium_malloc(size == 0 ? 1 : size))), size_(size) {}

SecretBuffer::~SecretBuffer() {
    if (bytes_ != nullptr) sodium_free(bytes_);  // wipes, unlocks, unmaps
}

}  // namespace pylo
