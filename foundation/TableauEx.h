// TableauEx: the untyped half of PTableau, one pointer to a MiniConAArray.
//
// It implements the sharing protocol once for every element type: copies share
// the storage and add one to its share count; before any change the storage is
// made private (copied element by element into a storage of exactly the
// current count); the last owner destroys the elements and frees the storage.
// The typed layer passes the element operations in at each call, so a
// PTableau stays one pointer wide.
#pragma once

#include <cstdint>

#include "foundation/MiniConAArray.h"

namespace pylo {

class TableauEx {
public:
    struct ElementOps {
        std::uint32_t size;
        void (*copy)(void* to, const void* from);  // copy-constructs into raw memory
        void (*destroy)(void* element);            // null for trivial destructors
    };

    // The storage, for tests and diagnostics; null for an array that never held
    // an element.
    const MiniConAArray* Storage() const { return storage_; }

protected:
    TableauEx() noexcept = default;
    ~TableauEx() = default;
    TableauEx(const TableauEx&) = delete;
    TableauEx& operator=(const TableauEx&) = delete;

    // Shares other's storage (share count + 1). The current storage must have
    // been released.
    void ShareFrom(const TableauEx& other) noexcept;
    // Drops this array's hold on its storage; the last owner destroys it.
    void Release(const ElementOps& ops) noexcept;
    // Gives this array a storage of its own when it is shared.
    void MakePrivate(const ElementOps& ops);
    // Makes the storage private and opens n raw slots at pos, creating a
    // storage of exactly n slots when there is none. Returns the table.
    void** Open(const ElementOps& ops, std::uint32_t pos, std::uint32_t n);
    // Makes the storage private, destroys the n elements at pos and takes
    // their slots back.
    void Close(const ElementOps& ops, std::uint32_t pos, std::uint32_t n);

    MiniConAArray* storage_ = nullptr;
};

}  // namespace pylo
