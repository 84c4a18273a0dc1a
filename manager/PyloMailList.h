// PyloMailList: a list of mail messages held by value, in the order they were
// appended; the manager's pending and discarded lists.
//
// Membership (Contains) is the mail component's message equality
// (EMapi::EMessage::operator==). Every change goes through this class, so
// that a lookup index kept beside the entries can follow each change; today
// Contains walks the entries.
//
// A value type: copies share the entries' storage until one of them changes
// (PTableau), so a copy of a manager sees the lists of its source at the time
// of the copy. The storage's share count is a plain counter: a list and its
// copies are used from one thread at a time. No operation fails; a position
// out of range is a caller's error, checked only by the underlying array.
#pragma once

#include <cstdint>

#include "foundation/PTableau.h"
#include "platform/tesmo/EMessage.h"

class PyloMailList {
public:
    std::uint32_t Size() const { return entries_.Size(); }
    bool IsEmpty() const { return entries_.IsEmpty(); }
    const EMapi::EMessage& At(std::uint32_t pos) const { return entries_.At(pos); }
    // The entries themselves, read-only.
    const pylo::PTableau<EMapi::EMessage>& Entries() const { return entries_; }

    // Whether an entry equals mail.
    bool Contains(const EMapi::EMessage& mail) const {
        for (const EMapi::EMessage& entry : entries_)
            if (entry == mail) return true;
        return false;
    }

    // Adds mail after the last entry (also when an equal entry exists: the
    // callers test Contains first).
    void Append(const EMapi::EMessage& mail) { entries_.Append(mail); }
    // Removes the entry at pos; the later ones move up by one.
    void RemoveAt(std::uint32_t pos) { entries_.Remove(pos); }
    // Removes every entry; the messages go when their last sharer does.
    void RemoveAll() { entries_.RemoveAll(); }

private:
    pylo::PTableau<EMapi::EMessage> entries_;
};
