// MailCredentials: who a session logs in as, handed to the store and the
// transport for one call. The password is a view of the session's protected
// copy (SecretBuffer); a backend never keeps it, logs it or puts it in an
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
