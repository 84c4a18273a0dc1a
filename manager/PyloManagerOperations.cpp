// PyloManager's message operations: the pending messages, fetching,
// deleting, setting aside and sending.
#include "manager/PyloManager.h"

#include "manager/state/MailboxMemory.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/dkim/PartnersFile.h"
#include "platform/tesmo/providers/EMapiSetting.h"

using pylo::Chaine;

namespace {

// mail as a list entry that holds no file: its attachments listed without
// their files, which stay with their other holders.
EMapi::EMessage WithoutFiles(const EMapi::EMessage& mail) {
    EMapi::EMessage kept = mail;
    pylo::PTableau<EMapi::EAttachedFile> listed;
    for (const EMapi::EAttachedFile& file : mail.Attachments()) listed.Append(file.WithoutFile());
    kept.Attachments() = listed;
    return kept;
}

}  // namespace

bool PyloManager::PendingMessages() const {
    lastError_ = Chaine();
    if (pending_.IsEmpty()) return false;
    if (!iBeforeMapi()) return true;
    for (std::uint32_t i = 0; i < pending_.Size();) {
        EMapi::EMessage scratch;
        const Chaine id = pending_.At(i).Identifier();
        if (session_.GetMessageHeader(id, scratch, nullptr)) {
            ++i;
        } else {
            pending_.RemoveAt(i);
        }
    }
    iAfterMapi(pending_.IsEmpty());
    return !pending_.IsEmpty();
}

namespace {

// The stamp of the user's partners file as it is now.
std::string PartnersStamp() {
    const Chaine partners = EMapi::EMapiSetting::UserPartnersFile();
    return EMapi::PartnersFile::Stamp(std::string(partners.Text(), partners.Length()));
}

}  // namespace

void PyloManager::iRefuse(const EMapi::EMessage& mail) const {
    refused_[mail.Identifier()] = mail.SignatureProblem();
    const EMapi::EMessage kept = WithoutFiles(mail);
    discarded_.Append(kept);
    signatureRefused_.emplace_back(kept, PartnersStamp());
}

void PyloManager::iRecheckRefused() {
    if (signatureRefused_.empty()) return;
    const std::string stamp = PartnersStamp();
    PyloMailList stale;
    std::erase_if(signatureRefused_, [&](const auto& refused) {
        if (refused.second == stamp) return false;
        stale.Append(refused.first);
        return true;
    });
    if (stale.IsEmpty()) return;
    const pylo::PTableau<EMapi::EMessage> entries = discarded_.Entries();
    discarded_.RemoveAll();
    for (const EMapi::EMessage& entry : entries) {
        if (!stale.Contains(entry)) discarded_.Append(entry);
    }
}

bool PyloManager::GetMessage(PyloMsg& msg) const {
    lastError_ = Chaine();
    skipped_.RemoveAll();
    refused_.RemoveAll();
    if (!iBeforeMapi()) return false;
    bool fetched = false;
    while (!fetched && !pending_.IsEmpty()) {
        const Chaine id = pending_.At(0).Identifier();
        EMapi::EMessage mail;
        EMapi::EListRecipients list(Chaine(""), Chaine(""), Chaine(""));
        // Reading the mail lists its attachments without their files; the
        // scan wrote none, so every one, the header attachment FromMsg
        // decodes as well as the data files the host gets through the
        // message, is written now. A mail whose files cannot be written
        // counts as unreadable: it leaves the list and stays in the mailbox.
        bool read = session_.GetMessage(id, mail, list, false, true);
        // Read again, it is judged with the partners file as it is now, and
        // refused before any of its files is written.
        if (read && !mail.SignatureProblem().IsEmpty()) {
            pending_.RemoveAt(0);
            iRefuse(mail);
            continue;
        }
        read = read && session_.GetMessageFiles(mail, true);
        if (!read) {
            iFailWithSession("a pending mail cannot be read");
            skipped_[id] = lastError_;
        }
        pending_.RemoveAt(0);
        if (read) {
            const EMapi::ERecipient receiver =
                list.To().IsEmpty() ? EMapi::ERecipient() : list.To().At(0);
            msg.FromMsg(mail, receiver);
            fetched = true;
            // On the disk before the host has the message: a host killed
            // before it deletes the mail gets it again, flagged.
            if (memory_ && mailboxMemory_ != nullptr) {
                const MailboxMemory::State* state = mailboxMemory_->Find(id);
                msg.Redelivered() = state != nullptr && *state == MailboxMemory::kHandedOut;
                mailboxMemory_->Record(id, MailboxMemory::kHandedOut);
            }
        }
    }
    iAfterMapi(pending_.IsEmpty());
    return fetched;
}

bool PyloManager::DeleteMessage(const PyloMsg& msg) const {
    lastError_ = Chaine();
    if (!iBeforeMapi()) return false;
    const Chaine& id = msg.GetMessage().Identifier();
    const bool deleted =
        session_.DeleteMessage(id) || iFailWithSession("the mail cannot be deleted");
    if (deleted && memory_ && mailboxMemory_ != nullptr) mailboxMemory_->Forget(id);
    iAfterMapi(pending_.IsEmpty());
    return deleted;
}

bool PyloManager::DiscardMessage(const PyloMsg& msg) const {
    // The entry only has to be recognised again: it holds no file, so the
    // host's files go when the host lets its message go.
    if (!discarded_.Contains(msg.GetMessage())) discarded_.Append(WithoutFiles(msg.GetMessage()));
    if (memory_ && mailboxMemory_ != nullptr) {
        mailboxMemory_->Record(msg.GetMessage().Identifier(), MailboxMemory::kSetAside);
    }
    return true;
}

bool PyloManager::SendMessage(const PyloMsg& msg) const {
    lastError_ = Chaine();
    if (!iBeforeMapi()) return false;
    bool sent = false;
    {
        EMapi::EMessage mail;
        EMapi::EListRecipients list(Chaine(""), Chaine(""), Chaine(""));
        const EMapi::DkimKey none;
        const Chaine selector =
            signingSelector_.IsEmpty() ? Chaine(kDefaultSelector) : signingSelector_;
        if (signing_ && signingKey_.IsEmpty()) {
            iFail("signing is on, but there is no signing key");
        } else if (!session_->SetSigning(signing_ ? signingKey_ : none, signingDomain_, selector)) {
            iFail("the signing domain or selector is not a plain DNS name");
        } else if (!msg.ToMsg(mail, list)) {
            iFail("the message cannot be made into a mail");
        } else {
            sent =
                session_.SendMail(mail, list, false) || iFailWithSession("the mail cannot be sent");
        }
        // The header file of a mail that was not sent goes with mail, its
        // last holder, here.
    }
    iAfterMapi(pending_.IsEmpty());
    return sent;
}
