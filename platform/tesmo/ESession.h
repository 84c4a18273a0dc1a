// ESession: the host's handle on a mail session. Copies share one
// EMapiSession (EMapiSession.h), so a session logged on through one copy is
// logged on for all; the shared session ends with the last copy. Every call
// forwards to the shared session, IsLoggedOn() too.
#pragma once

#include <memory>

#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT ESession {
public:
    // A new session, not logged on.
    ESession();

    EMapiSession& Session() { return *session_; }
    const EMapiSession& Session() const { return *session_; }
    EMapiSession* operator->() { return session_.get(); }
    const EMapiSession* operator->() const { return session_.get(); }

    bool IsLoggedOn() const { return session_->IsLoggedOn(); }

    bool SetLoginInfo(const pylo::Chaine& user, const pylo::Chaine& password) {
        return session_->SetLoginInfo(user, password);
    }
    bool SetDefaultParent(void* window) { return session_->SetDefaultParent(window); }
    bool Logon(bool autoRefresh = false, bool newSession = false, bool allowPrompt = true) {
        return session_->Logon(autoRefresh, newSession, allowPrompt);
    }
    bool Logoff() { return session_->Logoff(); }
    bool FindNextMessageID(pylo::Chaine& id_r, bool unreadOnly = false) {
        return session_->FindNextMessageID(id_r, unreadOnly);
    }
    bool GetMessageHeader(const pylo::Chaine& id, EMessage& mail_r,
                          EListRecipients* list_r = nullptr) {
        return session_->GetMessageHeader(id, mail_r, list_r);
    }
    bool GetMessage(const pylo::Chaine& id, EMessage& mail_r, EListRecipients& list_r, bool peek,
                    bool listAttachments) {
        return session_->GetMessage(id, mail_r, list_r, peek, listAttachments);
    }
    bool GetMessageFiles(EMessage& mail_r, bool autoDelete) {
        return session_->GetMessageFiles(mail_r, autoDelete);
    }
    bool DeleteMessage(const pylo::Chaine& id) { return session_->DeleteMessage(id); }
    bool SendMail(EMessage& mail, const EListRecipients& list, bool showDialog = false) {
        return session_->SendMail(mail, list, showDialog);
    }
    const pylo::Chaine& LastError() const { return session_->LastError(); }

private:
    std::shared_ptr<EMapiSession> session_;
};

}  // namespace EMapi
