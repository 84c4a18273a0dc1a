// OAuthSignIn: the OAuth 2.0 sign-in of one user with one provider, and the
// access tokens it gets for the sessions' logons.
//
// It holds the secrets the provider's grant needs, each in guarded memory
// (SecretBuffer) and wiped when replaced or dropped: the client secret or
// the client assertion key (PEM) of the client-credentials grant, the
// refresh token of the device grant, and the access token held last with
// the time it runs out. Nothing of it is logged, shown or put in an error.
//
// AccessToken gives a token that is good for at least a margin more: the
// held one, else a new one from the provider's token endpoint (TokenClient):
// - device grant: the refresh_token grant with the stored refresh token
//   (and the client secret, for a client that has one, as Gmail's); a
//   rotated refresh token (a new one in the answer) replaces the old one at
//   once, and the Rotated callback is called with it before AccessToken
//   returns, so that the caller writes it where it keeps it: the server
//   ends the whole sign-in when an old one is used again.
// - client-credentials grant: a client assertion signed with the key
//   (ClientAssertion), else the client secret; no refresh token.
// The margin is kMarginSeconds, or half the token's lifetime when that is
// shorter; a token whose lifetime the server did not say is used once.
//
// The sign-in-again error. When the server says the refresh token is no
// longer good (invalid_grant: revoked, expired, used twice), the refresh
// token is dropped, Rotated is called with an empty token, and the error
// says to sign in again; every later AccessToken fails at once with that
// sentence without asking the server, until SetRefreshToken gives a new one.
// So a refused sign-in never loops, and no password is ever asked for.
//
// The device sign-in (RFC 8628): StartDevice asks the device authorization
// endpoint for a user code and a verification address; FinishDevice polls
// the token endpoint at the server's interval (slowed down when asked) until
// the user approves, refuses, the code runs out, the deadline passes or the
// cancel flag is set; on approval it keeps the refresh token and the access
// token (and calls Rotated with the refresh token).
//
// Threading: a mutex guards the state; AccessToken and the device calls may
// run on any thread, one at a time per object (FinishDevice does not hold
// the mutex while it waits, so Cancel and the other calls still run).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace pylo {
class SecretBuffer;
}

namespace EMapi {

class TESMO_EXPORT OAuthSignIn {
public:
    static constexpr std::int64_t kMarginSeconds = 60;

    using Rotated = std::function<void(std::string_view refreshToken)>;

    // What the user is shown to approve a device sign-in.
    struct DeviceCode {
        std::string userCode;
        std::string verificationUri;
        std::string verificationUriComplete;  // may be empty
        std::int64_t expiresIn = 0;           // seconds
        std::int64_t interval = 0;            // seconds between polls
    };

    OAuthSignIn();
    ~OAuthSignIn();
    OAuthSignIn(const OAuthSignIn&) = delete;
    OAuthSignIn& operator=(const OAuthSignIn&) = delete;

    // False when guarded memory cannot be had (the secret is then dropped).
    bool SetClientSecret(std::string_view secret);
    bool SetAssertionKey(std::string_view keyPem);
    bool SetRefreshToken(std::string_view refreshToken);
    bool HasRefreshToken() const;
    void SetRotated(Rotated rotated);
    // Forgets the held access token (the next AccessToken asks anew).
    void ForgetAccessToken();

    // A token for a logon to provider, good for the margin at least. On
    // true token_r shares the guarded bytes (unchanged while token_r lives);
    // on false error_r says why, never naming a secret.
    bool AccessToken(const MapiManager& provider,
                     std::shared_ptr<const pylo::SecretBuffer>& token_r, pylo::Chaine& error_r);
    // When the held access token runs out (0: none held).
    std::int64_t ExpiresAt() const;

    bool StartDevice(const MapiManager& provider, DeviceCode& code_r, pylo::Chaine& error_r);
    // Waits at most deadlineSeconds; false with error_r on refusal, expiry,
    // time-out or cancel.
    bool FinishDevice(const MapiManager& provider, std::int64_t deadlineSeconds,
                      pylo::Chaine& error_r);
    // Ends a FinishDevice that waits, from any thread.
    void Cancel();

    // The text of the sign-in-again error.
    static pylo::Chaine SignInAgainText(const MapiManager& provider, std::string_view why);

private:
    bool Request(const MapiManager& provider, pylo::Chaine& error_r);
    bool Keep(std::shared_ptr<pylo::SecretBuffer>& slot, std::string_view bytes);

    mutable std::mutex lock_;
    Rotated rotated_;
    std::shared_ptr<pylo::SecretBuffer> clientSecret_;
    std::shared_ptr<pylo::SecretBuffer> assertionKey_;
    std::shared_ptr<pylo::SecretBuffer> refreshToken_;
    std::shared_ptr<pylo::SecretBuffer> accessToken_;
    std::shared_ptr<pylo::SecretBuffer> deviceCode_;
    std::int64_t expiresAt_ = 0;
    std::int64_t margin_ = 0;
    std::int64_t deviceInterval_ = 5;
    bool signInAgain_ = false;
    std::atomic<bool> cancel_{false};
};

}  // namespace EMapi
