// MapiManager::LoginIsOk lives apart from the provider's fields: it needs a
// whole mail session.
#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

bool MapiManager::LoginIsOk(bool useDefaultLogin, const pylo::Chaine& user,
                            const pylo::Chaine& password, pylo::Chaine* why_r,
                            const std::shared_ptr<OAuthSignIn>& signIn) const {
    EMapiSession session;
    session.SetProvider(*this);
    session.SetOAuthSignIn(signIn);
    session.SetLoginInfo(useDefaultLogin ? DefaultLogin() : user, password);
    const bool ok = session.Logon(false, true, false);
    if (!ok && why_r != nullptr) *why_r = session.LastError();
    session.Logoff();
    return ok;
}

}  // namespace EMapi
