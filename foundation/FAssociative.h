// FAssociative<K, V>: the keyed form of EAssociative, pairs of K and V kept in
// insertion order and compared for equality by K's operator==.
#pragma once

#include "foundation/EAssociative.h"
#include "foundation/EPair.h"

namespace pylo {

template <class K, class V>
class FAssociative : public EAssociative<EPair<K, V>> {};

}  // namespace pylo
