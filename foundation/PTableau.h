// PTableau<T>: the growable array of the system, one pointer wide.
//
// Copies share their storage until one of them changes (copy on write through
// TableauEx). Const access never detaches; every mutable access, the non-const
// operator[] included, first makes the storage private. Elements never move:
// a reference to an element stays valid until that element is removed, even
// while the array grows.
//
// Capacity. The first insertion into an array without storage creates one of
// exactly the inserted count; after that it grows by 4 slots while the count is
// below 32, by count / 8 below 8193 and by 1024 beyond (MiniConAArray).
//
// Positions are checked: an insertion position past the end means the end, a
// removal reaching past the end stops there, and an index out of range for
// element access is a programming error (asserted in debug builds).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/TableauEx.h"

namespace pylo {

template <class T>
class PTableau : private TableauEx {
    static_assert(alignof(T) <= alignof(std::max_align_t), "element slots are max_align_t aligned");

public:
    PTableau() noexcept = default;

    // An array of `count` default-constructed elements with room for
    // `capacity` (the count when 0 is given).
    explicit PTableau(std::uint32_t count, std::uint32_t capacity = 0) {
        if (count == 0 && capacity == 0) return;
        storage_ = MiniConAArray::Create(sizeof(T), count, capacity);
        for (std::uint32_t i = 0; i < count; ++i) new (storage_->table[i]) T();
    }

    PTableau(const PTableau& other) noexcept { ShareFrom(other); }
    PTableau(PTableau&& other) noexcept { std::swap(storage_, other.storage_); }
    ~PTableau() { Release(kOps); }

    PTableau& operator=(const PTableau& other) noexcept {
        if (storage_ != other.storage_) {
            Release(kOps);
            ShareFrom(other);
        }
        return *this;
    }
    PTableau& operator=(PTableau&& other) noexcept {
        if (this != &other) {
            Release(kOps);
            std::swap(storage_, other.storage_);
        }
        return *this;
    }

    std::uint32_t Size() const { return storage_ == nullptr ? 0 : storage_->count; }
    bool IsEmpty() const { return Size() == 0; }
    // Further arrays sharing this one's storage (0 when it has its own).
    std::uint32_t ShareCount() const { return storage_ == nullptr ? 0 : storage_->shareCount; }
    using TableauEx::Storage;

    const T& At(std::uint32_t i) const {
        assert(i < Size());
        return *static_cast<const T*>(storage_->table[i]);
    }
    const T& operator[](std::uint32_t i) const { return At(i); }
    T& operator[](std::uint32_t i) {
        assert(i < Size());
        TableauEx::MakePrivate(kOps);
        return *static_cast<T*>(storage_->table[i]);
    }

    // Appends a copy of value and returns its index.
    std::uint32_t Append(const T& value) { return Emplace(Size(), value); }
    std::uint32_t Append(T&& value) { return Emplace(Size(), std::move(value)); }

    // Inserts n copies of value at pos.
    void Insert(std::uint32_t pos, std::uint32_t n, const T& value) {
        if (n == 0) return;
        if (pos > Size()) pos = Size();
        void** table = Open(kOps, pos, n);
        for (std::uint32_t i = pos; i < pos + n; ++i) new (table[i]) T(value);
    }
    void Insert(std::uint32_t pos, const T& value) { Emplace(pos, value); }
    void Insert(std::uint32_t pos, T&& value) { Emplace(pos, std::move(value)); }

    // Removes the n elements at pos.
    void Remove(std::uint32_t pos, std::uint32_t n = 1) {
        const std::uint32_t size = Size();
        if (pos >= size || n == 0) return;
        if (n > size - pos) n = size - pos;
        Close(kOps, pos, n);
    }
    void RemoveAll() { Release(kOps); }

    // Moves the element at from to position to, shifting those between.
    void Move(std::uint32_t from, std::uint32_t to) {
        assert(from < Size() && to < Size());
        if (from == to) return;
        TableauEx::MakePrivate(kOps);
        storage_->MoveSlot(from, to);
    }

    void MakePrivate() { TableauEx::MakePrivate(kOps); }

    // Gives an array without storage room for n elements at once, so that
    // appending up to n of them adds no chunk; an array that has storage is
    // left as it is.
    void Reserve(std::uint32_t n) {
        if (storage_ == nullptr && n != 0) storage_ = MiniConAArray::Create(sizeof(T), 0, n);
    }

    // Read-only iteration in index order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = const T&;
        using pointer = const T*;
        explicit const_iterator(void* const* at = nullptr) : at_(at) {}
        const T& operator*() const { return *static_cast<const T*>(*at_); }
        const T* operator->() const { return static_cast<const T*>(*at_); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }

    private:
        void* const* at_;
    };
    const_iterator begin() const { return const_iterator(storage_ == nullptr ? nullptr : storage_->table); }
    const_iterator end() const {
        return const_iterator(storage_ == nullptr ? nullptr : storage_->table + storage_->count);
    }

private:
    // `value` may be an element of this very array: elements never move, and
    // a storage that is made private stays alive for its other sharers, so the
    // reference survives Open.
    template <class U>
    std::uint32_t Emplace(std::uint32_t pos, U&& value) {
        if (pos > Size()) pos = Size();
        void** table = Open(kOps, pos, 1);
        new (table[pos]) T(std::forward<U>(value));
        return pos;
    }

    static void CopyElement(void* to, const void* from) { new (to) T(*static_cast<const T*>(from)); }
    static void DestroyElement(void* element) { static_cast<T*>(element)->~T(); }
    static constexpr ElementOps kOps = {
        static_cast<std::uint32_t>(sizeof(T)), &CopyElement,
        std::is_trivially_destructible_v<T> ? nullptr : &DestroyElement};
};

}  // namespace pylo
