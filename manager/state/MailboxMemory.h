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
// The journal. Record and Forget, which the manager calls for each mail it
// hands out, deletes or sets aside, do not write the whole file: they append
// one line to <file>.journal (0600) and fdatasync it, so that their cost
// does not grow with the memory. Its lines:
//   pylo-memory-journal 1 <mark> <scope>      the mark: the FNV-1a hash of
//                                             the file it follows, in hex, or
//                                             "none" when there was none
//   <R, H, or D for removed> <identifier> <FNV-1a hash of the line before
//                                          the blank, in hex>
// Load reads the file, then the journal's records in order, up to the first
// that is not whole (a process killed in a write: that tail is cut off, so
// that the next record follows the last whole one). A journal whose first
// line names another file (or another scope) is dropped: the file took it in
// already (Save writes the file, then removes the journal; a process killed
// in between leaves it so). A corrupt file takes no journal. Save is the
// compaction: the manager calls it at the end of each scan that changed or
// journaled anything. Files without a journal, as written before there was
// one, read as they always did.
//
// Pruning. A walk that reaches the end of the inbox names every identifier it
// met (Seen, between BeginWalk and EndWalk): EndWalk drops the entries of
// mails that are no longer in the mailbox, so the memory stays as small as
// the mailbox. A walk that stopped (EndWalk not called) prunes nothing.
//
// Cost: lookups and changes are hash-table operations; Save writes the whole
// file, about 30 bytes per entry; Record and Forget one line.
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
    // Whether an entry changed (Set, Remove, EndWalk) since the last Load or
    // Save.
    bool Dirty() const { return dirty_; }
    // The records of the journal since the file was written; Save takes them
    // in.
    std::size_t Journaled() const { return journaled_; }
    // Sets identifier's state and journals it (see above); the whole file is
    // saved instead when the journal cannot be written. True once it is on the
    // disk (at once for an empty identifier, or a state it had already there).
    bool Record(const pylo::Chaine& identifier, State state);
    // Removes identifier's entry, if there is one, and journals it as Record
    // does.
    bool Forget(const pylo::Chaine& identifier);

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
    std::string JournalPath() const;
    std::string JournalHeader() const;
    // Applies the journal, when there is one of this file (see above).
    void ReadJournal();
    bool Append(const std::string& record);

    pylo::Chaine path_;
    pylo::Chaine scope_;
    std::unordered_map<std::string, State> entries_;
    std::unordered_set<std::string> seen_;
    // The journal's mark of the file as last read or written (see above).
    std::string mark_;
    std::size_t journaled_ = 0;
    bool journalUsable_ = false;
    bool dirty_ = false;
};
