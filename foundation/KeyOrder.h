// The key orders of the sorted maps.
//
// DefaultKeyOrder<K> is the order of FSortedMap<K, V>: -1 when a < b, 0 when
// a == b, else 1. For Chaine keys it is the unsigned byte order of the
// zero-terminated texts (strcmp), so keys that differ only in letter case are
// distinct. NoCaseKeyOrder is the order of FDictionnaryNoCase: CompareNoCase.
#pragma once

#include <cstring>

#include "foundation/Chaine.h"

namespace pylo {

template <class K>
struct DefaultKeyOrder {
    static int Compare(const K& a, const K& b) {
        if (a < b) return -1;
        return a == b ? 0 : 1;
    }
};

template <>
struct DefaultKeyOrder<Chaine> {
    static int Compare(const Chaine& a, const Chaine& b) {
        if (std::strcmp(a, b) < 0) return -1;
        return a.Equals(b) ? 0 : 1;
    }
};

struct NoCaseKeyOrder {
    static int Compare(const Chaine& a, const Chaine& b) { return a.CompareNoCase(b); }
};

}  // namespace pylo
