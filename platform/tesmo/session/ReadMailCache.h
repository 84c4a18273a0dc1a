// ReadMailCache: mails the sessions of this process have read already, kept
// as read (fields, recipients, the list of attachments without files), so
// that reading one again transfers and decodes nothing, also in a later
// session.
//
// Only a store whose identifiers always name the same bytes takes part: its
// MailStore::CacheScope() is not empty (an IMAP mailbox, where a mail under
// one UIDVALIDITY and UID never changes). A mail is keyed on that scope and
// its identifier, and carries the listing: the digest of the header lines
// the store's listing gave for it (ListedHeader::Digest). Find answers only
// when the listing gives the same lines again, so a scope reused for other
// mail (a mailbox made anew with an old UIDVALIDITY) never gets another
// mail's contents.
//
// A mail keeps the verdict on its DKIM signature (EMessage::Signer), which
// depends on the partners file: the session puts that file's stamp into the
// scope (EMapiSession.h), so a changed file is a scope of its own.
//
// Bounded: the least recently used mails go first once the cache holds more
// than kMaxMails mails or about kMaxBytes of their text.
//
// What Find gives is the caller's own: attachments are new objects without a
// file, so nothing done with them reaches the cache or another reader.
//
// Threads: every member is thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/session/BoundedLruCache.h"

namespace EMapi {

class ReadMailCache {
public:
    static constexpr std::size_t kMaxMails = 100000;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    // The cache of the process.
    static ReadMailCache& Process();

    ReadMailCache(std::size_t maxMails, std::size_t maxBytes);

    // The mail id of scope, read as Store was given it, when it is there and
    // listed with the same listing; its attachments only with
    // listAttachments. False, nothing changed, otherwise.
    bool Find(const std::string& scope, const pylo::Chaine& id, const std::string& listing,
              bool listAttachments, EMessage& mail_r, EListRecipients& list_r);
    // Whether Find would answer for id of scope listed with listing.
    bool Contains(const std::string& scope, const pylo::Chaine& id, const std::string& listing);
    // Keeps mail (read with its attachments listed) and its recipients under
    // scope and id, with the listing it was listed with.
    void Store(const std::string& scope, const pylo::Chaine& id, const std::string& listing,
               const EMessage& mail, const EListRecipients& list);
    // Forgets the mail (it was deleted).
    void Forget(const std::string& scope, const pylo::Chaine& id);
    // Forgets every mail.
    void Clear();

private:
    struct Entry {
        std::string listing;
        EMessage mail;
        EListRecipients list;
    };

    static std::string Key(const std::string& scope, const pylo::Chaine& id);

    std::mutex lock_;
    BoundedLruCache<Entry> mails_;  // guarded by lock_
};

}  // namespace EMapi
