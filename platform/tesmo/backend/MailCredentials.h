// MailCredentials: who a session logs in as, handed to the store and the
// transport. The password is a view of the session's protected copy
// (SecretBuffer), which the session keeps unchanged from a store's Open to
// its Close, so a store may keep the view that long (to log in again after a
// reconnection); a transport uses it for the one call. No backend copies it
// anywhere but into the command that carries it, logs it, or puts it in an
// error text.
//
// With bearer, the password is an OAuth 2.0 access token of the login: IMAP
// logs in with AUTHENTICATE OAUTHBEARER or XOAUTH2 (whichever the server
// offers), POP3 with AUTH, SMTP with libcurl's bearer option; a token is
// never sent as a password, nor a password as a token. It is kept and
// redacted from the servers' replies exactly as a password. A token runs
// out, so a store that logs in again later in the same logon (POP3, to see
// new mail or after a lost connection) first asks renewToken for a valid
// one: the session's sign-in gives the one it holds, or a fresh one when it
// ran out. The view it gives replaces the password, and stays valid until
// the next call or the store's Close. Without renewToken the first token is
// used again.
//
// LoginDataProblem says why login data cannot go to a server at all: a CR,
// LF or NUL in the login name or the password would end the command that
// carries it early (or cut the password short), and what followed would
// reach the server as commands of its own ("secret\r\nDELE 1"). Every
// network backend refuses such data with that sentence before it connects.
// The sentence names the field, never its bytes. (A Chaine holds no NUL, so
// only the password can.)
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"

namespace EMapi {

struct MailCredentials {
    pylo::Chaine login;         // the login name; may be empty (no login)
    std::string_view password;  // empty when none was given
    bool bearer = false;        // password is an OAuth 2.0 access token
    // With bearer: a valid token for a new login of this logon (see above).
    std::function<bool(std::string_view& token_r, pylo::Chaine& error_r)> renewToken = nullptr;
};

// Empty when who can be sent; otherwise a sentence that ends "nothing was
// sent".
inline std::string LoginDataProblem(const MailCredentials& who) {
    static constexpr std::string_view kBreaks("\r\n\0", 3);
    const std::string_view login(who.login.Text(), who.login.Length());
    const char* field = login.find_first_of(kBreaks) != std::string_view::npos ? "login name"
                        : who.password.find_first_of(kBreaks) != std::string_view::npos ? "password"
                                                                                        : nullptr;
    if (field == nullptr) return {};
    return std::string("the ") + field +
           " holds a CR, LF or NUL character, which is never sent to a server; nothing was sent";
}

}  // namespace EMapi
