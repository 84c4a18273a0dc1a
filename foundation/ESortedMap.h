// ESortedMap<P>: pairs kept in key order, one value per key.
//
// Find starts at the cursor (or the middle when there is none), settles keys
// outside the range against the first and last entries, then halves the
// interval between a lower and an upper bound, returning at once on equality.
// After a Find the cursor names the entry found or inserted, the insertion
// position for kInsertPosition (the last entry when that position is the end),
// or -1 for an absent key in kExact: it always names an existing entry or -1.
//
// The order comes from CompareKeys. A finished map (FSortedMap) overrides Find
// with the same search on its own non-virtual order, so that a lookup costs one
// virtual call rather than one per comparison.
#pragma once

#include <utility>

#include "foundation/EMapBase.h"

namespace pylo {

template <class P>
class ESortedMap : public EMapBase<P> {
    using Base = EMapBase<P>;

public:
    using typename Base::Key;
    using typename Base::Value;

    int Find(const Key& key, int mode) override {
        return Search(key, mode, [this](const Key& a, const Key& b) { return this->CompareKeys(a, b); });
    }

    bool RenameKey(const Key& oldKey, const Key& newKey) override {
        return Rename(oldKey, newKey, [this](const Key& a, const Key& b) { return this->CompareKeys(a, b); });
    }

    // Appends key and value, moving both in, as the last entry, and returns
    // the stored value; the cursor names it. For filling a map from entries
    // already in its order, without a search: key must sort after every key
    // present (asserted in debug builds).
    Value& AppendInOrder(Key&& key, Value&& value) {
        const std::uint32_t n = this->entries_.Size();
        assert(n == 0 || this->CompareKeys(this->KeyAt(n - 1), key) < 0);
        this->entries_.Append(P{std::move(key), std::move(value)});
        this->cursor_ = static_cast<int>(n);
        return this->entries_[n].value;
    }

protected:
    template <class Compare>
    int Search(const Key& key, int mode, Compare compare) {
        const std::uint32_t n = this->entries_.Size();
        if (n == 0) {
            if (mode == Base::kFindOrInsert) return this->InsertEmpty(0, key);
            this->cursor_ = -1;
            return mode == Base::kInsertPosition ? 0 : -1;
        }
        const auto keyAt = [this](std::int64_t i) -> const Key& {
            return this->entries_.At(static_cast<std::uint32_t>(i)).key;
        };
        const std::int64_t last = static_cast<std::int64_t>(n) - 1;
        std::int64_t found = -1;
        std::int64_t lo = -1;  // key sorts after entry lo
        std::int64_t hi = n;   // key sorts before entry hi
        const std::int64_t start =
            this->cursor_ >= 0 && this->cursor_ <= last ? this->cursor_ : last / 2;

        int c = compare(key, keyAt(start));
        if (c == 0) {
            found = start;
        } else if (c < 0) {
            hi = start;
            if (start > 0) {
                c = compare(key, keyAt(0));
                if (c == 0)
                    found = 0;
                else if (c < 0)
                    hi = 0;
                else
                    lo = 0;
            }
        } else {
            lo = start;
            if (start < last) {
                c = compare(key, keyAt(last));
                if (c == 0)
                    found = last;
                else if (c > 0)
                    lo = last;
                else
                    hi = last;
            }
        }
        while (found < 0 && hi - lo > 1) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            c = compare(key, keyAt(mid));
            if (c == 0)
                found = mid;
            else if (c < 0)
                hi = mid;
            else
                lo = mid;
        }
        if (found >= 0) {
            this->cursor_ = static_cast<int>(found);
            return this->cursor_;
        }
        const auto pos = static_cast<std::uint32_t>(hi);
        switch (mode) {
            case Base::kFindOrInsert:
                return this->InsertEmpty(pos, key);
            case Base::kInsertPosition:
                this->cursor_ = pos == n ? static_cast<int>(last) : static_cast<int>(pos);
                return static_cast<int>(pos);
            default:
                this->cursor_ = -1;
                return -1;
        }
    }

    template <class Compare>
    bool Rename(const Key& oldKey, const Key& newKey, Compare compare) {
        const int from = Search(oldKey, Base::kExact, compare);
        if (from < 0) return false;
        const int pos = Search(newKey, Base::kInsertPosition, compare);
        if (static_cast<std::uint32_t>(pos) < this->entries_.Size() &&
            compare(newKey, this->KeyAt(static_cast<std::uint32_t>(pos))) == 0)
            return false;  // newKey is present
        const auto f = static_cast<std::uint32_t>(from);
        const auto p = static_cast<std::uint32_t>(pos);
        this->entries_[f].key = newKey;
        const std::uint32_t to = p > f ? p - 1 : p;
        this->entries_.Move(f, to);
        this->cursor_ = static_cast<int>(to);
        return true;
    }
};

}  // namespace pylo
