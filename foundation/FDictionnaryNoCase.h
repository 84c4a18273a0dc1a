// FDictionnaryNoCase<V>: a dictionary keyed by Chaine without regard to case.
//
// Keys are ordered by Chaine::CompareNoCase, the order shared by every
// case-insensitive dictionary of the process (INI files, the process
// dictionary): keys that differ only in letter case are one entry, and the
// first spelling inserted is the one kept.
#pragma once

#include "foundation/FSortedMap.h"

namespace pylo {

template <class V>
class FDictionnaryNoCase : public FSortedMap<Chaine, V, NoCaseKeyOrder> {};

}  // namespace pylo
