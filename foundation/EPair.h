// EPair<K, V>: one entry of an associative container, the key and then the value.
#pragma once

namespace pylo {

template <class K, class V>
struct EPair {
    using KeyType = K;
    using ValueType = V;

    K key;
    V value;
};

}  // namespace pylo
