// PyloMailList: a list of mail messages held by value, in the order they were
// appended; the manager's pending and discarded lists.
//
// Membership (Contains) is the mail component's message equality
// (EMapi::EMessage::operator==), answered through an index kept beside the
// entries instead of a walk. That equality is not transitive (a mail without
// Message-ID equals mails with different Message-IDs through its
// identifier), so the index holds three multisets, each a count per key:
//   - the Message-IDs of the entries that have one;
//   - the identifiers of the entries without Message-ID;
//   - the identifiers of every entry.
// A mail with a Message-ID equals an entry with the same Message-ID, or an
// entry without one that has its non-empty identifier; a mail without
// Message-ID but with an identifier equals every entry with that identifier.
// Only a mail with neither (an unsent mail) is compared field by field, and
// only against the entries that have neither either: none come from a
// mailbox, so for the manager's lists this walk is empty.
//
// Every change goes through Append, RemoveAt and RemoveAll, which keep the
// index in step with the entries.
//
// A value type: copies share the entries' storage until one of them changes
// (PTableau), and share the index the same way (the first change of a shared
// index copies it), so a copy of a manager sees the lists of its source at
// the time of the copy. The share counts are not guarded: a list and its
// copies are used from one thread at a time. No operation fails (but for
// memory, which throws std::bad_alloc); a position out of range is a caller's
// error, checked only by the underlying array.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/Chaine.h"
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
        if (index_ == nullptr) return false;
        const Index& index = *index_;
        if (!mail.MessageId().IsEmpty()) {
            if (Has(index.messageIds, mail.MessageId())) return true;
            return !mail.Identifier().IsEmpty() &&
                   Has(index.identifiersWithoutMessageId, mail.Identifier());
        }
        if (!mail.Identifier().IsEmpty()) return Has(index.identifiers, mail.Identifier());
        if (index.anonymous == 0) return false;
        for (const EMapi::EMessage& entry : entries_)
            if (IsAnonymous(entry) && entry == mail) return true;
        return false;
    }

    // Adds mail after the last entry (also when an equal entry exists: the
    // callers test Contains first).
    void Append(const EMapi::EMessage& mail) {
        Index& index = OwnIndex();
        entries_.Append(mail);
        Count(index, mail, +1);
    }
    // Removes the entry at pos; the later ones move up by one.
    void RemoveAt(std::uint32_t pos) {
        if (pos >= entries_.Size()) return;
        Count(OwnIndex(), entries_.At(pos), -1);
        entries_.Remove(pos);
    }
    // Removes every entry; the messages go when their last sharer does.
    void RemoveAll() {
        entries_.RemoveAll();
        index_.reset();
    }

private:
    using Counts = std::unordered_map<std::string, std::uint32_t>;
    struct Index {
        Counts messageIds;
        Counts identifiersWithoutMessageId;
        Counts identifiers;
        std::uint32_t anonymous = 0;  // entries with neither
    };

    static std::string Key(const pylo::Chaine& text) {
        return std::string(text.Text(), text.Length());
    }
    static bool Has(const Counts& counts, const pylo::Chaine& text) {
        return counts.find(Key(text)) != counts.end();
    }
    static bool IsAnonymous(const EMapi::EMessage& mail) {
        return mail.MessageId().IsEmpty() && mail.Identifier().IsEmpty();
    }
    static void Step(Counts& counts, const pylo::Chaine& text, int delta) {
        if (delta > 0) {
            ++counts[Key(text)];
            return;
        }
        const auto found = counts.find(Key(text));
        if (found != counts.end() && --found->second == 0) counts.erase(found);
    }
    static void Count(Index& index, const EMapi::EMessage& mail, int delta) {
        if (IsAnonymous(mail)) {
            if (delta > 0) {
                ++index.anonymous;
            } else {
                --index.anonymous;
            }
            return;
        }
        if (!mail.MessageId().IsEmpty()) {
            Step(index.messageIds, mail.MessageId(), delta);
        } else {
            Step(index.identifiersWithoutMessageId, mail.Identifier(), delta);
        }
        if (!mail.Identifier().IsEmpty()) Step(index.identifiers, mail.Identifier(), delta);
    }

    // The index, made private to this list first when a copy shares it.
    Index& OwnIndex() {
        if (index_ == nullptr) {
            index_ = std::make_shared<Index>();
        } else if (index_.use_count() > 1) {
            index_ = std::make_shared<Index>(*index_);
        }
        return *index_;
    }

    pylo::PTableau<EMapi::EMessage> entries_;
    // Null while the list is empty or was never changed.
    std::shared_ptr<Index> index_;
};
