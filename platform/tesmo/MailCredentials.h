// MailCredentials: who a session logs in as, handed to the store and the
// transport. The password is a view of the session's protected copy
// (SecretBuffer), which the session keeps unchanged from a store's Open to
// its Close, so a store may keep the view that long (to log in again after a
// reconnection); a transport uses it for the one call. No backend copies it
// anywhere but into the command that carries it, logs it, or puts it in an
// error text.
#pragma once

#include <string_view>

#include "foundation/Chaine.h"

namespace EMapi {

struct MailCredentials {
    pylo::Chaine login;         // the login name; may be empty (no login)
    std::string_view password;  // empty when none was given
};

}  // namespace EMapi
