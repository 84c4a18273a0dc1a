// PyloManager's memory across restarts (MailboxMemory.h).
#include "manager/PyloManager.h"

#include "manager/state/MailboxMemory.h"

using pylo::Chaine;

bool PyloManager::SetMemory(bool on) {
    memory_ = on;
    return true;
}

MailboxMemory* PyloManager::iMemory(const Chaine& scope) const {
    if (!memory_ || scope.IsEmpty()) return nullptr;
    if (mailboxMemory_ == nullptr || !mailboxMemory_->Scope().Equals(scope)) {
        mailboxMemory_ = std::make_shared<MailboxMemory>();
        // A corrupt file reads as an empty memory, replaced by the next
        // save: the mails it held are judged once more, none is lost.
        mailboxMemory_->Load(MailboxMemory::PathFor(subKey_, scope), scope);
    }
    return mailboxMemory_.get();
}

bool PyloManager::iSaveMemory() const {
    // The scan's end: what changed, and the journal, go into the file.
    if (!memory_ || mailboxMemory_ == nullptr ||
        (!mailboxMemory_->Dirty() && mailboxMemory_->Journaled() == 0)) {
        return true;
    }
    return mailboxMemory_->Save();
}
