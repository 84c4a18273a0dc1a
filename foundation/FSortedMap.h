// FSortedMap<K, V>: the keyed form of ESortedMap, pairs of K and V kept in the
// order of Order (DefaultKeyOrder<K> unless given; see KeyOrder.h).
//
// CompareKeys and Find are final: the order is a template argument, so the
// search inlines it instead of calling CompareKeys once per comparison.
#pragma once

#include "foundation/EPair.h"
#include "foundation/ESortedMap.h"
#include "foundation/KeyOrder.h"

namespace pylo {

template <class K, class V, class Order = DefaultKeyOrder<K>>
class FSortedMap : public ESortedMap<EPair<K, V>> {
    using Base = ESortedMap<EPair<K, V>>;

public:
    int CompareKeys(const K& a, const K& b) const final { return Order::Compare(a, b); }
    int Find(const K& key, int mode) final { return this->Search(key, mode, Compare{}); }
    bool RenameKey(const K& oldKey, const K& newKey) final {
        return this->Rename(oldKey, newKey, Compare{});
    }

private:
    struct Compare {
        int operator()(const K& a, const K& b) const { return Order::Compare(a, b); }
    };
};

}  // namespace pylo
