// MailStore: where a session reads mail, the inbox of one mailbox. One
// implementation per kind of store: MaildirStore, ImapStore, Pop3Store.
//
// The session (EMapiSession) owns one store while it is logged on and calls
// it from one thread at a time. Every call that can fail returns false and
// sets error_r to a readable sentence naming what failed and where ("IMAP
// server 127.0.0.1:10143: the login was refused"); an error text never holds
// a password.
//
// Identifiers (StoreEntry::id) are stable and address one mail for as long as
// it stays in the mailbox: "<UIDVALIDITY>.<UID>" over IMAP (both decimal),
// the UIDL over POP3, the unique part of the file name in a Maildir (the
// name before ":2,"). A store never addresses mail by sequence number in a
// way that could reach another mail than the one named.
//
// Network stores check the server's certificate and host name before any
// login (TlsVerifier.h), apply the provider's timeout to every wait, and
// keep SIGPIPE away from the host (SigpipeGuard.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/ETimeStamp.h"
#include "platform/tesmo/backend/MailCredentials.h"
#include "platform/tesmo/backend/MessageFile.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

class ListedHeader;

struct StoreEntry {
    pylo::Chaine id;
    std::uint64_t size = 0;  // of the whole mail, 0 when unknown
    bool seen = false;       // read already (POP3 has no such flag: false)
    bool hasHeader = false;  // header (or kept) below is filled
    // Raw header lines of the mail (RFC 5322, CR LF or LF), at least Subject,
    // From, Date and Message-ID when present, as the server sent them; empty
    // once a header reducer replaced them by kept.
    std::string header;
    std::shared_ptr<const ListedHeader> kept;
};

// What a listing keeps of each header it reads, in place of its lines: given
// them, it returns what stands for them (the session's: ListedHeader.h).
using HeaderReducer = std::function<std::shared_ptr<const ListedHeader>(std::string_view lines)>;

class MailStore {
public:
    virtual ~MailStore() = default;

    // Connects (TLS as the provider says, certificate checked), logs in with
    // who (when the provider needs a login) and opens the inbox. mailbox is
    // the address whose mailbox is meant; a Maildir store opens
    // provider.MailboxDirectory(mailbox), creating cur/, new/ and tmp/ (0700)
    // when the directory does not exist yet. privateDirectory is the
    // session's private directory (0700) for temporary files.
    virtual bool Open(const MapiManager& provider, const MailCredentials& who,
                      const pylo::Chaine& mailbox, const std::string& privateDirectory,
                      pylo::Chaine& error_r) = 0;
    // Logs out and disconnects; never fails. Safe to call when not open.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // Makes mail that arrived since Open visible to List (a Maildir moves
    // nothing; IMAP asks the server with NOOP).
    virtual bool Refresh(pylo::Chaine& error_r) = 0;

    // Every mail of the inbox, oldest first (IMAP by UID, POP3 in the
    // server's order, Maildir by delivery time then name). With withHeaders,
    // each entry's header is filled as well, in one batched request where the
    // protocol has one (one UID FETCH over IMAP), and without marking mail
    // as read; a store may then leave the sizes unknown (0) when they would
    // cost more than the headers. With a header reducer set, each header is
    // reduced as soon as it is read, before the next one is: a listing then
    // holds the lines of one header at a time, however many mails it lists.
    virtual bool List(std::vector<StoreEntry>& entries_r, bool withHeaders,
                      pylo::Chaine& error_r) = 0;

    // The header lines of one mail (all of them, up to the blank line),
    // without marking it read. False when there is no such mail.
    virtual bool FetchHeader(const pylo::Chaine& id, std::string& header_r,
                             pylo::Chaine& error_r) = 0;

    // The whole mail, byte for byte as stored, in file_r: a Maildir store
    // refers to its own file, a network store writes a temporary file in the
    // private directory, streaming (a large mail is never held in memory;
    // IMAP fetches it in partial chunks). Never marks the mail read.
    virtual bool FetchMessage(const pylo::Chaine& id, MessageFile& file_r,
                              pylo::Chaine& error_r) = 0;

    // Several mails in one request, where the protocol has one (IMAP: one
    // UID FETCH for the set, each mail's first part at once and the rest of
    // a large one after): files_r gets one file per identifier, in order
    // (a small mail may be held in memory, MessageFile::Hold), left unset
    // for a mail that is not there. False when the
    // store has no such request (the default) or it failed; the caller then
    // fetches one by one.
    // How many mails FetchMessages takes at once; 0 for a store without it.
    virtual std::size_t MaxFetchMany() const { return 0; }
    virtual bool FetchMessages(const std::vector<pylo::Chaine>& /*ids*/,
                               std::vector<MessageFile>& /*files_r*/, pylo::Chaine& /*error_r*/) {
        return false;
    }

    // Marks one mail as read (IMAP \Seen, Maildir new/ to cur/ with the S
    // flag); a no-op for POP3. The identifier does not change.
    virtual bool MarkRead(const pylo::Chaine& id, pylo::Chaine& error_r) = 0;

    // While open: a text naming this mailbox (server, login, folder) when an
    // identifier always names the same bytes there, so that what was read
    // under it may be kept across sessions (ReadMailCache.h); empty when not
    // (the default: a Maildir is read in place, and POP3 promises less).
    virtual std::string CacheScope() const { return {}; }

    // While open: what changes when the store hands out its identifiers
    // anew, so that an identifier taken before may now name another mail or
    // none (IMAP: a new UIDVALIDITY). Empty (the default) for a store whose
    // identifiers never change: the Maildir's unique names, the UIDLs.
    virtual std::string IdentifierGeneration() const { return {}; }

    // The reducer List applies to the headers it reads; none (the default):
    // entries keep their lines.
    void SetHeaderReducer(HeaderReducer reduce) { reduce_ = std::move(reduce); }

    // Waiting for new mail (EMapiSession::WaitForNewMail). A store that can
    // be told of it as it comes (CanWatch: IMAP with IDLE, a Maildir) is
    // watched in slices, each one call of Watch, until one finds that mail
    // may have come or the caller's time is up; EndWatch then ends the
    // watch, and must come before any other call.
    //
    // What the last List saw, as a text that a watch in a later connection
    // compares with (IMAP "<UIDVALIDITY>.<highest UID>", a Maildir the time
    // new/ last changed, taken before the listing read it); empty before a
    // listing, and for a store that cannot watch.
    virtual std::string ListingMark() const { return {}; }
    virtual bool CanWatch() const { return false; }
    // One slice of a watch: returns within slice (and what the commands it
    // sends take, each within the provider's timeout), arrived_r true when
    // mail may have come since the listing marked since (an empty or another
    // mailbox's mark: at once). now is the caller's clock, by which a store
    // renews what a server lets last only so long (IMAP IDLE). False, the
    // watch ended, when it failed (a lost connection ends the store).
    virtual bool Watch(const std::string& /*since*/, const pylo::ETimeStamp& /*now*/,
                       std::chrono::milliseconds /*slice*/, bool& arrived_r,
                       pylo::Chaine& error_r) {
        arrived_r = false;
        error_r = pylo::Chaine("this mail store cannot be watched for new mail");
        return false;
    }
    // Ends the watch; never fails (a connection that cannot end it is
    // dropped). Nothing when there is none.
    virtual void EndWatch() {}

    // Removes one mail from the mailbox for good: IMAP stores \Deleted on
    // that UID and expunges that UID only (UID EXPUNGE); POP3 deletes it and
    // commits before returning; a Maildir unlinks its file. False when the
    // mail is not there.
    virtual bool Delete(const pylo::Chaine& id, pylo::Chaine& error_r) = 0;

protected:
    const HeaderReducer& Reducer() const { return reduce_; }
    // For List: the entry's header reduced, when there is a reducer.
    void Reduce(StoreEntry& entry) const {
        if (!reduce_ || !entry.hasHeader) return;
        entry.kept = reduce_(entry.header);
        std::string().swap(entry.header);
    }

private:
    HeaderReducer reduce_;
};

}  // namespace EMapi
