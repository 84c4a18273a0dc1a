/*
 * Shared storage is copied only when an array is about to change it. The share count holds the
 * owners beyond the first, so zero means sole ownership. Open and Close go through MakePrivate
 * before touching existing slots, while Release drops one share or, for the last owner, destroys
 * everything.
 */
#include "foundation/TableauEx.h"

namespace pylo {

namespace {

void DestroyElements(const TableauEx::ElementOps& ops, MiniConAArray* s, std::uint32_t pos, std::uint32_t n) {
    if (ops.destroy == nullptr) return;
    for (std::uint32_t i = pos; i < pos + n; ++i) ops.destroy(s->table[i]);
}

}  // namespace

void TableauEx::ShareFrom(const TableauEx& other) noexcept {
    storage_ = other.storage_;
    if (storage_ != nullptr) ++storage_->shareCount;
}

void TableauEx::Release(const ElementOps& ops) noexcept {
    MiniConAArray* s = storage_;
    storage_ = nullptr;
    if (s == nullptr) return;
    if (s->shareCount != 0) {
        --s->shareCount;
        return;
    }
    DestroyElements(ops, s, 0, s->count);
    MiniConAArray::Destroy(s);
}

void TableauEx::MakePrivate(const ElementOps& ops) {
    MiniConAArray* s = storage_;
    if (s == nullptr || s->shareCount == 0) return;
    MiniConAArray* copy = MiniConAArray::Create(ops.size, s->count, s->count);
    for (std::uint32_t i = 0; i < s->count; ++i) ops.copy(copy->table[i], s->table[i]);
    // With two owners the count goes from 1 to 0, which leaves the other array sole owner of the
    // old storage.
    --s->shareCount;
    storage_ = copy;
}

void** TableauEx::Open(const ElementOps& ops, std::uint32_t pos, std::uint32_t n) {
    // Without a storage pos plays no part, as the new slots are the whole table.
    if (storage_ == nullptr) {
        storage_ = MiniConAArray::Create(ops.size, n, n);
        return storage_->table;
    }
    MakePrivate(ops);
    return storage_->InsertSlots(pos, n);
}

// Needs an existing storage: MakePrivate leaves a null one null.
void TableauEx::Close(const ElementOps& ops, std::uint32_t pos, std::uint32_t n) {
    MakePrivate(ops);
    DestroyElements(ops, storage_, pos, n);
    storage_->RemoveSlots(pos, n);
}

}  // namespace pylo
