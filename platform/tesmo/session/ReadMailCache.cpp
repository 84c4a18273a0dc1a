#include "platform/tesmo/session/ReadMailCache.h"

namespace EMapi {

namespace {

// What a kept mail costs, about, in bytes: its texts and a share for the
// objects around them.
std::size_t Cost(const std::string& listing, const EMessage& mail, const EListRecipients& list) {
    constexpr std::size_t kObject = 64;
    std::size_t cost = 256 + listing.size() + mail.Identifier().Length() + mail.Subject().Length() +
                       mail.Body().Length() + mail.MessageId().Length() + mail.Omitted().Length() +
                       mail.Originator().Name().Length() + mail.Originator().Address().Length();
    for (const EAttachedFile& file : mail.Attachments()) {
        cost += kObject + file.DisplayName().Length();
    }
    for (const pylo::PTableau<ERecipient>* part : {&list.To(), &list.Cc(), &list.Bcc()}) {
        for (const ERecipient& recipient : *part) {
            cost += kObject + recipient.Name().Length() + recipient.Address().Length();
        }
    }
    return cost;
}

// Copies that share no array storage with their source. Arrays count their
// sharers without atomics, so nothing the cache keeps may share an array
// with what a caller holds on another thread; the texts inside count
// atomically and may be shared.
EMessage Separate(const EMessage& mail, bool withAttachments) {
    EMessage copy;
    copy.Identifier() = mail.Identifier();
    copy.Subject() = mail.Subject();
    copy.Body() = mail.Body();
    copy.Originator() = mail.Originator();
    copy.MessageId() = mail.MessageId();
    copy.Date() = mail.Date();
    copy.Size() = mail.Size();
    copy.Unread() = mail.Unread();
    copy.Omitted() = mail.Omitted();
    // The verdict on its signature; the scope says which partners file
    // gave it.
    copy.Signer() = mail.Signer();
    copy.SignatureProblem() = mail.SignatureProblem();
    if (withAttachments) {
        for (const EAttachedFile& file : mail.Attachments())
            copy.Attachments().Append(file.WithoutFile());
    }
    return copy;
}

EListRecipients Separate(const EListRecipients& list) {
    EListRecipients copy;
    for (const ERecipient& recipient : list.To()) copy.To().Append(recipient);
    for (const ERecipient& recipient : list.Cc()) copy.Cc().Append(recipient);
    for (const ERecipient& recipient : list.Bcc()) copy.Bcc().Append(recipient);
    return copy;
}

}  // namespace

ReadMailCache& ReadMailCache::Process() {
    // Never destroyed: sessions may still be closing while the process exits.
    static ReadMailCache* cache = new ReadMailCache(kMaxMails, kMaxBytes);
    return *cache;
}

ReadMailCache::ReadMailCache(std::size_t maxMails, std::size_t maxBytes)
    : mails_(maxMails, maxBytes) {}

std::string ReadMailCache::Key(const std::string& scope, const pylo::Chaine& id) {
    std::string key = scope;
    key += '\n';
    key.append(id.Text(), id.Length());
    return key;
}

bool ReadMailCache::Find(const std::string& scope, const pylo::Chaine& id,
                         const std::string& listing, bool listAttachments, EMessage& mail_r,
                         EListRecipients& list_r) {
    if (scope.empty()) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const Entry* entry = mails_.Find(Key(scope, id));
    if (entry == nullptr || entry->listing != listing) return false;
    mail_r = Separate(entry->mail, listAttachments);
    list_r = Separate(entry->list);
    return true;
}

bool ReadMailCache::Contains(const std::string& scope, const pylo::Chaine& id,
                             const std::string& listing) {
    if (scope.empty()) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const Entry* entry = mails_.Find(Key(scope, id));
    return entry != nullptr && entry->listing == listing;
}

void ReadMailCache::Store(const std::string& scope, const pylo::Chaine& id,
                          const std::string& listing, const EMessage& mail,
                          const EListRecipients& list) {
    if (scope.empty()) return;
    Entry entry;
    entry.listing = listing;
    entry.mail = Separate(mail, true);
    entry.list = Separate(list);
    const std::size_t cost = Cost(listing, mail, list);
    std::lock_guard<std::mutex> guard(lock_);
    mails_.Put(Key(scope, id), std::move(entry), cost);
}

void ReadMailCache::Forget(const std::string& scope, const pylo::Chaine& id) {
    if (scope.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    mails_.Erase(Key(scope, id));
}

void ReadMailCache::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    mails_.Clear();
}

}  // namespace EMapi
