// MiniString: a name of at most 255 characters held inline, zero-terminated.
//
// The key of the registry of process-wide objects. Its layout (256 bytes) is
// part of the contract between the modules of a process. Names are ordered
// without regard to case by the C library's strcasecmp, in the C locale.
#pragma once

#include <strings.h>

#include <cstring>

#include "foundation/KeyOrder.h"

namespace pylo {

struct MiniString {
    static constexpr std::size_t kCapacity = 256;

    MiniString() { text[0] = '\0'; }
    // A copy of name, cut to 255 characters; a null name gives "".
    MiniString(const char* name) {  // NOLINT(google-explicit-constructor)
        std::size_t n = name == nullptr ? 0 : strnlen(name, kCapacity - 1);
        std::memcpy(text, name == nullptr ? "" : name, n);
        text[n] = '\0';
    }

    char text[kCapacity];
};

template <>
struct DefaultKeyOrder<MiniString> {
    static int Compare(const MiniString& a, const MiniString& b) {
        const int c = strcasecmp(a.text, b.text);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
};

}  // namespace pylo
