// TokenAnswer: what an OAuth 2.0 authorization server answered at its token
// endpoint (RFC 6749 §5, RFC 8628 §3.5) or its device authorization endpoint
// (RFC 8628 §3.2), read as untrusted input.
//
// The answer is at most kMaxAnswerBytes of JSON (nlohmann-json), an object
// whose fields are checked one by one before any is taken:
// - tokens and codes are 1 to kMaxTokenBytes (user codes kMaxCodeBytes)
//   bytes from 0x21 to 0x7E, since they go into SASL strings, HTTP forms and
//   nowhere else, and a blank or a control byte would change what those say;
// - `token_type` must be "Bearer" (in any letter case), the only kind a mail
//   server takes;
// - numbers (`expires_in`, `interval`) must be whole and in range
//   (1 to kMaxSeconds); a missing `expires_in` of an access token reads as 0,
//   "unknown": the caller then asks for a new token at every logon;
// - the verification address must be https:// and printable ASCII, at most
//   kMaxUriBytes;
// - a field of another JSON type than the one named, a field named twice,
//   a nesting deeper than 16 levels, or anything after the object makes the
//   whole answer Malformed. Unknown fields are ignored, and what they hold is
//   dropped as it is read.
// An error answer (HTTP 400 or 401 with `error`) is sorted by its code: the
// device flow's authorization_pending and slow_down, the user's
// access_denied, the device code's expired_token, and invalid_grant (the
// refresh token or the device code is no longer good: sign in again); any
// other code means the provider's settings are wrong (Refused). Another HTTP
// status is Failed.
//
// error holds a sentence for the user: the server's error code and at most
// 200 bytes of its description, made printable; never a token or a code.
//
// The strings that hold secrets (access and refresh tokens, the device code)
// are the caller's to move into guarded memory; Wipe() zeroes them and the
// destructor wipes what is left. nlohmann-json's own copies of them are
// zeroed before they are given back.
// Threading: no shared state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace EMapi {

enum class TokenOutcome {
    Granted,      // tokens (or, for the device endpoint, the codes) in the answer
    Pending,      // authorization_pending: the user has not approved yet
    SlowDown,     // slow_down: poll less often
    Denied,       // access_denied: the user refused
    Expired,      // expired_token: the device code ran out before approval
    SignInAgain,  // invalid_grant: the refresh token or device code is no longer good
    Refused,      // any other error code: the provider's settings are wrong
    Failed,       // an HTTP status without an OAuth error answer
    Malformed,    // not an answer that the rules above accept
    Unreachable,  // no answer: see TokenClient (connection, certificate, time)
};

class TokenAnswer {
public:
    static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
    static constexpr std::size_t kMaxTokenBytes = 16 * 1024;
    static constexpr std::size_t kMaxCodeBytes = 64;
    static constexpr std::size_t kMaxUriBytes = 2048;
    static constexpr long kMaxSeconds = 366L * 24 * 3600;

    TokenAnswer() = default;
    ~TokenAnswer() { Wipe(); }
    TokenAnswer(const TokenAnswer&) = delete;
    TokenAnswer& operator=(const TokenAnswer&) = delete;

    // An answer of the token endpoint: access_token, token_type, expires_in,
    // and an optional refresh_token and scope.
    static void ReadToken(long httpStatus, std::string_view body, TokenAnswer& out);
    // An answer of the device authorization endpoint: device_code,
    // user_code, verification_uri (or verification_url), expires_in, and an
    // optional verification_uri_complete and interval (5 when missing).
    static void ReadDevice(long httpStatus, std::string_view body, TokenAnswer& out);

    void Wipe();

    TokenOutcome outcome = TokenOutcome::Malformed;
    std::string error;  // empty when Granted

    std::string accessToken;   // secret
    std::string refreshToken;  // secret; empty when none was sent
    std::string scope;
    long expiresIn = 0;  // seconds; 0: unknown

    std::string deviceCode;  // secret
    std::string userCode;    // shown to the user, once
    std::string verificationUri;
    std::string verificationUriComplete;  // empty when none was sent
    long interval = 0;                    // seconds between polls
};

}  // namespace EMapi
