// EAssociative<P>: pairs kept in insertion order, one value per key.
//
// Keys are compared for equality only (CompareKeys answers 0 or 1, by the key
// type's operator==; for Chaine that is Equals). Find tries the cursor first,
// then scans from the first entry; kFindOrInsert appends an absent key.
#pragma once

#include "foundation/EMapBase.h"

namespace pylo {

template <class P>
class EAssociative : public EMapBase<P> {
    using Base = EMapBase<P>;

public:
    using typename Base::Key;

    int CompareKeys(const Key& a, const Key& b) const override { return a == b ? 0 : 1; }

    int Find(const Key& key, int mode) override {
        const std::uint32_t n = this->entries_.Size();
        const int c = this->cursor_;
        if (c >= 0 && static_cast<std::uint32_t>(c) < n && CompareKeys(key, this->KeyAt(c)) == 0) return c;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (CompareKeys(key, this->KeyAt(i)) == 0) {
                this->cursor_ = static_cast<int>(i);
                return this->cursor_;
            }
        }
        if (mode == Base::kFindOrInsert) return this->InsertEmpty(n, key);
        this->cursor_ = -1;
        return -1;
    }

    bool RenameKey(const Key& oldKey, const Key& newKey) override {
        const int i = Find(oldKey, Base::kExact);
        if (i < 0 || Find(newKey, Base::kExact) >= 0) return false;
        this->entries_[static_cast<std::uint32_t>(i)].key = newKey;
        this->cursor_ = i;
        return true;
    }
};

}  // namespace pylo
