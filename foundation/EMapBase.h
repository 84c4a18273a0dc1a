// EMapBase<P>: what the associative containers have in common.
//
// In order: the table of virtual operations (destructor, RenameKey,
// CompareKeys, Find), the entries as a PTableau<P>, and the search cursor, the
// index of the entry found last (-1 for none). Copies share their entries until
// one side changes, exactly as PTableau does.
//
// Find modes:
//   kExact (0)          the entry's index, or -1 when the key is absent;
//   kFindOrInsert (3)   the entry's index, inserting the key with an empty
//                       (value-initialised) value when absent;
//   kInsertPosition (4) sorted maps: the index of a present key, else the
//                       index of the first entry whose key is greater (the
//                       count when there is none).
// Other mode values behave as kExact.
//
// The cursor makes a repeated lookup of one key cost one comparison. It
// changes on every Find, const lookups included, so a map shared between
// threads needs its owner's lock even for reading.
#pragma once

#include <cassert>
#include <cstdint>

#include "foundation/PTableau.h"

namespace pylo {

template <class P>
class EMapBase {
public:
    using Entry = P;
    using Key = typename P::KeyType;
    using Value = typename P::ValueType;

    static constexpr int kExact = 0;
    static constexpr int kFindOrInsert = 3;
    static constexpr int kInsertPosition = 4;

    virtual ~EMapBase() = default;
    // False when oldKey is absent or newKey present; the map keeps its order.
    virtual bool RenameKey(const Key& oldKey, const Key& newKey) = 0;
    // Negative, zero or positive as a sorts before, with or after b; unsorted
    // maps answer only zero (equal) or nonzero.
    virtual int CompareKeys(const Key& a, const Key& b) const = 0;
    virtual int Find(const Key& key, int mode) = 0;

    std::uint32_t Count() const { return entries_.Size(); }
    bool IsEmpty() const { return entries_.IsEmpty(); }
    int Cursor() const { return cursor_; }

    // The index of key, or -1 (mode kExact; moves the cursor only).
    int IndexOf(const Key& key) const { return const_cast<EMapBase*>(this)->Find(key, kExact); }
    bool Contains(const Key& key) const { return IndexOf(key) >= 0; }
    // The value stored under key, or null.
    const Value* Lookup(const Key& key) const {
        const int i = IndexOf(key);
        return i < 0 ? nullptr : &entries_.At(static_cast<std::uint32_t>(i)).value;
    }
    // The value stored under key, inserted empty when absent.
    Value& operator[](const Key& key) {
        const int i = Find(key, kFindOrInsert);
        return entries_[static_cast<std::uint32_t>(i)].value;
    }

    const P& EntryAt(std::uint32_t i) const { return entries_.At(i); }
    const Key& KeyAt(std::uint32_t i) const { return entries_.At(i).key; }
    const Value& ValueAt(std::uint32_t i) const { return entries_.At(i).value; }
    Value& ValueAt(std::uint32_t i) { return entries_[i].value; }

    // Removes the entry at index i; the cursor is reset.
    void RemoveAt(std::uint32_t i) {
        entries_.Remove(i);
        cursor_ = -1;
    }
    void RemoveAll() {
        entries_.RemoveAll();
        cursor_ = -1;
    }

    // Room for n entries in a map that has none (see PTableau::Reserve).
    void Reserve(std::uint32_t n) { entries_.Reserve(n); }

    const PTableau<P>& Entries() const { return entries_; }
    typename PTableau<P>::const_iterator begin() const { return entries_.begin(); }
    typename PTableau<P>::const_iterator end() const { return entries_.end(); }

protected:
    EMapBase() = default;
    EMapBase(const EMapBase&) = default;
    EMapBase& operator=(const EMapBase&) = default;

    // Inserts key with an empty value at pos and points the cursor at it.
    int InsertEmpty(std::uint32_t pos, const Key& key) {
        entries_.Insert(pos, P{key, Value()});
        cursor_ = static_cast<int>(pos);
        return cursor_;
    }

    PTableau<P> entries_;
    mutable std::int32_t cursor_ = -1;
};

}  // namespace pylo
