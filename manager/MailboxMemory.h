// MailboxMemory: what a manager with memory turned on (PyloManager::
// SetMemory) remembers of one mailbox across restarts, by the mails'
// identifiers in it:
//   kSetAside   refused by the criteria or set aside by DiscardMessage: a
//               later scan, of this process or of a later one, does not read
//               the mail again;
//   kHandedOut  handed to the host by GetMessage and not deleted since: a
//               later scan offers it again, flagged as a redelivery.
// A mailbox is one settings section (the sub key) and one identifier scope
// of the session (EMapiSession::IdentifierScope: the store's kind, place and
// login, and the IMAP UIDVALIDITY): identifiers mean nothing under another
// scope, so another scope is another memory, and a new UIDVALIDITY starts
// afresh.
//
// The file. PathFor gives <data dir>/pylo/memory/<section>-<hash>.memory,
// the hash (64-bit FNV-1a, in hex) being the scope's; the scope itself is
// the file's second line, and a file of another scope reads as missing.
// Text, mode 0600:
//   pylo-memory 1
//   scope <scope>
//   <state letter R or H> <identifier>      one line per entry, in no order
//   end <entries> <FNV-1a hash of every line before this one, in hex>
// Texts are written with "%XX" for "%", control bytes, blanks and bytes
// above 0x7E. Save replaces the file whole and fsyncs it and its directory
// (pylo::ini::ReplaceFile): a process killed at any point leaves the old
// file or the new one. A file that does not read back exactly so (cut,
// changed, another version) is corrupt: Load starts empty, and the next Save
// replaces it.
//
// Pruning. A walk that reaches the end of the inbox names every identifier it
// met (Seen, between BeginWalk and EndWalk): EndWalk drops the entries of
// mails that are no longer in the mailbox, so the memory stays as small as
// the mailbox. A walk that stopped (EndWalk not called) prunes nothing.
//
// Cost: lookups and changes are hash-table operations; Save writes the whole
// file, about 30 bytes per entry.
//
// Internal to the manager (exported for its tests). A value type; used by
// one thread at a time. Nothing throws but for memory.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/Chaine.h"
#include "message/PyloExport.h"

class PYLO_EXPORT MailboxMemory {
public:
    enum State : char { kSetAside = 'R', kHandedOut = 'H' };
    enum class LoadResult { kRead, kMissing, kCorrupt };

    // The file of a settings section and a scope; empty without a data
    // directory.
    static pylo::Chaine PathFor(const pylo::Chaine& subKey, const pylo::Chaine& scope);

    // Empty, bound to no file: Save fails.
    MailboxMemory() = default;
    // Reads the file at path for scope, replacing every entry; the memory
    // is bound to path and scope from then on, whatever the result.
    LoadResult Load(const pylo::Chaine& path, const pylo::Chaine& scope);
    // Writes every entry to the bound file (see above); true when it is on
    // the disk. Clears Dirty on success.
    bool Save();
    // Whether an entry changed since the last Load or Save.
    bool Dirty() const { return dirty_; }

    const pylo::Chaine& Scope() const { return scope_; }
    std::size_t Size() const { return entries_.size(); }
    // The state of identifier; null when it has none.
    const State* Find(const pylo::Chaine& identifier) const;
    void Set(const pylo::Chaine& identifier, State state);
    // Whether there was an entry.
    bool Remove(const pylo::Chaine& identifier);

    void BeginWalk();
    void Seen(const pylo::Chaine& identifier);
    // Drops the entries of identifiers the walk did not name.
    void EndWalk();

    // The file's form, and back: false, with entries_r empty, for a text
    // that is not a whole file of scope.
    std::string ToText() const;
    static bool FromText(const std::string& text, const pylo::Chaine& scope,
                         std::unordered_map<std::string, State>& entries_r);

private:
    pylo::Chaine path_;
    pylo::Chaine scope_;
    std::unordered_map<std::string, State> entries_;
    std::unordered_set<std::string> seen_;
    bool dirty_ = false;
};
