#include "platform/tesmo/protection/DataProtection.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/tesmo/protection/KeyFile.h"
#include "platform/tesmo/protection/SecretBuffer.h"
#include "platform/tesmo/protection/Sodium.h"

using pylo::Chaine;
using pylo::KeyFile;
using pylo::SecretBuffer;

static_assert(DataProtection::kNonceSize == crypto_secretbox_NONCEBYTES,
              "the nonce is secretbox's");
static_assert(DataProtection::kTagSize == crypto_secretbox_MACBYTES, "the tag is secretbox's");

namespace {

constexpr std::size_t kNonceOffset = 1;
// The secretbox: the tag, then the encrypted bytes.
constexpr std::size_t kBoxOffset = kNonceOffset + DataProtection::kNonceSize;

// The longest text a Chaine holds: its length word counts the terminator too.
constexpr std::size_t kMaxClearLength = std::numeric_limits<std::uint32_t>::max() - 1;

}  // namespace

bool DataProtection::Protect(const Chaine& clear, std::vector<unsigned char>& sealed_r) {
    sealed_r.clear();
    if (!pylo::SodiumReady()) return false;
    SecretBuffer key(KeyFile::kKeySize);
    if (!KeyFile::Load(true, key)) return false;

    const std::size_t length = clear.Length();
    std::vector<unsigned char> sealed(kOverhead + length);
    sealed[0] = kVersion;
    randombytes_buf(sealed.data() + kNonceOffset, kNonceSize);
    // Encrypts straight from the Chaine's characters: no other copy of the
    // clear text is made.
    if (crypto_secretbox_easy(sealed.data() + kBoxOffset,
                              reinterpret_cast<const unsigned char*>(clear.Text()), length,
                              sealed.data() + kNonceOffset, key.Data()) != 0) {
        return false;
    }
    sealed_r.swap(sealed);
    return true;
}

bool DataProtection::Unprotect(const unsigned char* data, std::size_t size, Chaine& clear_r) {
    clear_r = Chaine();
    if (data == nullptr || size < kOverhead || data[0] != kVersion ||
        size - kOverhead > kMaxClearLength) {
        return false;
    }
    if (!pylo::SodiumReady()) return false;
    SecretBuffer key(KeyFile::kKeySize);
    if (!KeyFile::Load(false, key)) return false;

    const std::size_t length = size - kOverhead;
    SecretBuffer clear(length);
    if (!clear.Valid() ||
        crypto_secretbox_open_easy(clear.Data(), data + kBoxOffset, size - kBoxOffset,
                                   data + kNonceOffset, key.Data()) != 0) {
        return false;
    }
    // Protect never seals a zero byte (a Chaine holds none): a seal that opens
    // to one was not made by it, and is refused rather than cut short.
    if (std::memchr(clear.Data(), 0, length) != nullptr) return false;
    clear_r =
        Chaine(reinterpret_cast<const char*>(clear.Data()), static_cast<std::uint32_t>(length));
    return true;
}
