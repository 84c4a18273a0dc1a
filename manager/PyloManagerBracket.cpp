// PyloManager's mail session bracket, and how an operation fails.
#include "manager/PyloManager.h"

#include "manager/HostWindowHooks.h"
#include "message/PyloMsg.h"

using pylo::Chaine;

bool PyloManager::iFail(const char* why) const {
    lastError_ = Chaine(why);
    iNoteError();
    return false;
}

bool PyloManager::iFailWithSession(const char* fallback) const {
    const Chaine& why = session_.LastError();
    lastError_ = why.IsEmpty() ? Chaine(fallback) : why;
    iNoteError();
    return false;
}

bool PyloManager::iBeforeMapi() const {
    if (!loaded_) return iFail("the settings are not loaded");
    session_->SetDnsKeys({dnsKeys_, std::string(dnsServer_.Text(), dnsServer_.Length())});
    if (session_.IsLoggedOn()) return true;
    // With explicit login off the provider's default login is used, whatever
    // user name SetLoginInfos was last given: the session must not open the
    // mailbox of a profile the user turned off.
    if (explicitLogin_) {
        session_.SetLoginInfo(userName_, password_);
    } else {
        session_.SetLoginInfo(Chaine(), Chaine());
    }
    session_.SetDefaultParent(HostWindowHooks::MainWindow());
    // The scan reads every message of this system it walks past: they may
    // come in one request rather than one each.
    session_->SetReadAhead(&PyloMsg::IsPyloMsg);
    return session_.Logon(autoRefresh_, false, true) ||
           iFailWithSession("the mail session cannot be opened");
}

bool PyloManager::iAfterMapi(bool mayClose) const {
    if (!loaded_) return false;
    if (keepConnected_ || !mayClose) return session_.IsLoggedOn();
    if (session_.IsLoggedOn()) return session_.Logoff();
    return true;
}
