#include "platform/tesmo/oauth/OAuthSignIn.h"

#include <string.h>  // explicit_bzero

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/tesmo/oauth/ClientAssertion.h"
#include "platform/tesmo/oauth/TokenClient.h"
#include "platform/tesmo/protection/SecretBuffer.h"
#include "platform/tesmo/protection/Sodium.h"

namespace EMapi {

using pylo::Chaine;

namespace {

std::int64_t SystemNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string_view View(const std::shared_ptr<pylo::SecretBuffer>& secret) {
    if (!secret) return {};
    return {reinterpret_cast<const char*>(secret->Data()), secret->Size()};
}

std::string Text(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

// "the authorization server of <provider>" for the errors.
std::string Whose(const MapiManager& provider) {
    return provider.Name().IsEmpty() ? std::string("the provider's authorization server")
                                     : "the authorization server of " + Text(provider.Name());
}

Chaine Sentence(const std::string& text) {
    return Chaine(text.c_str());
}

// The sentence for an answer that gave no token.
std::string Refusal(const TokenAnswer& answer) {
    return answer.error.empty() ? std::string("no usable answer") : answer.error;
}

}  // namespace

OAuthSignIn::OAuthSignIn() = default;

OAuthSignIn::~OAuthSignIn() = default;

bool OAuthSignIn::Keep(std::shared_ptr<pylo::SecretBuffer>& slot, std::string_view bytes) {
    slot.reset();
    if (bytes.empty()) return true;
    if (!pylo::SodiumReady()) return false;
    auto secret = std::make_shared<pylo::SecretBuffer>(bytes.size());
    if (!secret->Valid()) return false;
    std::memcpy(secret->Data(), bytes.data(), bytes.size());
    slot = std::move(secret);
    return true;
}

bool OAuthSignIn::SetClientSecret(std::string_view secret) {
    std::lock_guard<std::mutex> hold(lock_);
    accessToken_.reset();
    return Keep(clientSecret_, secret);
}

bool OAuthSignIn::SetAssertionKey(std::string_view keyPem) {
    std::lock_guard<std::mutex> hold(lock_);
    accessToken_.reset();
    return Keep(assertionKey_, keyPem);
}

bool OAuthSignIn::SetRefreshToken(std::string_view refreshToken) {
    std::lock_guard<std::mutex> hold(lock_);
    accessToken_.reset();
    signInAgain_ = false;
    return Keep(refreshToken_, refreshToken);
}

bool OAuthSignIn::HasRefreshToken() const {
    std::lock_guard<std::mutex> hold(lock_);
    return refreshToken_ != nullptr;
}

void OAuthSignIn::SetRotated(Rotated rotated) {
    std::lock_guard<std::mutex> hold(lock_);
    rotated_ = std::move(rotated);
}

void OAuthSignIn::ForgetAccessToken() {
    std::lock_guard<std::mutex> hold(lock_);
    accessToken_.reset();
    expiresAt_ = 0;
}

std::int64_t OAuthSignIn::ExpiresAt() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accessToken_ ? expiresAt_ : 0;
}

Chaine OAuthSignIn::SignInAgainText(const MapiManager& provider, std::string_view why) {
    std::string text = "the OAuth 2.0 sign-in";
    if (!provider.Name().IsEmpty()) text += " with " + Text(provider.Name());
    text += " is not valid";
    if (!why.empty()) text.append(" (").append(why).append(")");
    text += ": sign in again; no password was sent";
    return Sentence(text);
}

bool OAuthSignIn::AccessToken(const MapiManager& provider,
                              std::shared_ptr<const pylo::SecretBuffer>& token_r, Chaine& error_r) {
    std::lock_guard<std::mutex> hold(lock_);
    token_r.reset();
    const std::int64_t now = SystemNow();
    // A token whose lifetime is unknown (expiresAt_ 0) is used for one logon.
    if (accessToken_ && expiresAt_ != 0 && now + margin_ < expiresAt_) {
        token_r = accessToken_;
        return true;
    }
    accessToken_.reset();
    if (!Request(provider, error_r)) return false;
    token_r = accessToken_;
    if (expiresAt_ == 0) accessToken_.reset();
    return true;
}

// Asks the token endpoint for a new access token; with the lock held.
bool OAuthSignIn::Request(const MapiManager& provider, Chaine& error_r) {
    const std::string endpoint = Text(provider.TokenEndpoint());
    const std::string clientId = Text(provider.ClientId());
    const std::string scope = Text(provider.Scope());
    std::vector<TokenClient::Field> form;
    std::string assertion;
    const bool device = provider.OAuthGrant() == MapiManager::Grant::Device;
    if (device) {
        if (signInAgain_ || !refreshToken_) {
            error_r = SignInAgainText(
                provider, signInAgain_ ? "its refresh token was refused" : "no sign-in is stored");
            return false;
        }
        form = {{"grant_type", "refresh_token"},
                {"refresh_token", View(refreshToken_)},
                {"client_id", clientId}};
        if (clientSecret_) form.push_back({"client_secret", View(clientSecret_)});
    } else {
        form = {{"grant_type", "client_credentials"}, {"client_id", clientId}};
        if (!scope.empty()) form.push_back({"scope", scope});
        if (assertionKey_) {
            std::string why;
            if (!ClientAssertion::Make(clientId, endpoint, View(assertionKey_), {}, SystemNow(),
                                       assertion, why)) {
                error_r = Sentence(Whose(provider) + " cannot be asked for a token: " + why);
                return false;
            }
            form.push_back({"client_assertion_type",
                            "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"});
            form.push_back({"client_assertion", assertion});
        } else if (clientSecret_) {
            form.push_back({"client_secret", View(clientSecret_)});
        } else {
            error_r = Sentence(Whose(provider) +
                               " cannot be asked for a token: no client secret or assertion key "
                               "is stored for this installation");
            return false;
        }
    }
    TokenAnswer answer;
    TokenClient::Post(endpoint, provider.CaFile(), static_cast<long>(provider.Timeout()), form,
                      TokenClient::Endpoint::Token, answer);
    explicit_bzero(assertion.data(), assertion.size());
    if (answer.outcome == TokenOutcome::SignInAgain && device) {
        refreshToken_.reset();
        signInAgain_ = true;
        if (rotated_) rotated_({});
        error_r = SignInAgainText(provider, "its refresh token was refused");
        return false;
    }
    if (answer.outcome != TokenOutcome::Granted) {
        error_r = Sentence(Whose(provider) + " gave no access token: " + Refusal(answer));
        return false;
    }
    const std::int64_t now = SystemNow();
    if (!Keep(accessToken_, answer.accessToken)) {
        error_r = Sentence("protected memory for the access token is not available");
        return false;
    }
    expiresAt_ = answer.expiresIn > 0 ? now + answer.expiresIn : 0;
    margin_ = std::min<std::int64_t>(kMarginSeconds, answer.expiresIn / 2);
    if (device && !answer.refreshToken.empty() && answer.refreshToken != View(refreshToken_)) {
        if (!Keep(refreshToken_, answer.refreshToken)) {
            error_r = Sentence("protected memory for the refresh token is not available");
            return false;
        }
        if (rotated_) rotated_(View(refreshToken_));
    }
    return true;
}

bool OAuthSignIn::StartDevice(const MapiManager& provider, DeviceCode& code_r, Chaine& error_r) {
    std::lock_guard<std::mutex> hold(lock_);
    code_r = DeviceCode();
    cancel_ = false;
    const std::string clientId = Text(provider.ClientId());
    const std::string scope = Text(provider.Scope());
    std::vector<TokenClient::Field> form = {{"client_id", clientId}};
    if (!scope.empty()) form.push_back({"scope", scope});
    if (clientSecret_) form.push_back({"client_secret", View(clientSecret_)});
    TokenAnswer answer;
    TokenClient::Post(Text(provider.DeviceEndpoint()), provider.CaFile(),
                      static_cast<long>(provider.Timeout()), form,
                      TokenClient::Endpoint::DeviceAuthorization, answer);
    if (answer.outcome != TokenOutcome::Granted) {
        error_r = Sentence(Whose(provider) + " did not start a sign-in: " + Refusal(answer));
        return false;
    }
    if (!Keep(deviceCode_, answer.deviceCode)) {
        error_r = Sentence("protected memory for the device code is not available");
        return false;
    }
    deviceInterval_ = answer.interval > 0 ? answer.interval : 5;
    code_r.userCode = answer.userCode;
    code_r.verificationUri = answer.verificationUri;
    code_r.verificationUriComplete = answer.verificationUriComplete;
    code_r.expiresIn = answer.expiresIn;
    code_r.interval = deviceInterval_;
    return true;
}

bool OAuthSignIn::FinishDevice(const MapiManager& provider, std::int64_t deadlineSeconds,
                               Chaine& error_r) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(std::max<std::int64_t>(0, deadlineSeconds));
    const std::string endpoint = Text(provider.TokenEndpoint());
    const std::string clientId = Text(provider.ClientId());
    for (;;) {
        std::int64_t interval = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!deviceCode_) {
                error_r = Sentence("no sign-in was started");
                return false;
            }
            std::vector<TokenClient::Field> form = {
                {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                {"device_code", View(deviceCode_)},
                {"client_id", clientId}};
            if (clientSecret_) form.push_back({"client_secret", View(clientSecret_)});
            TokenAnswer answer;
            TokenClient::Post(endpoint, provider.CaFile(), static_cast<long>(provider.Timeout()),
                              form, TokenClient::Endpoint::Token, answer);
            switch (answer.outcome) {
                case TokenOutcome::Granted: {
                    deviceCode_.reset();
                    const std::int64_t now = SystemNow();
                    if (!Keep(accessToken_, answer.accessToken) ||
                        !Keep(refreshToken_, answer.refreshToken)) {
                        error_r = Sentence("protected memory for the tokens is not available");
                        return false;
                    }
                    if (!refreshToken_) {
                        error_r = Sentence(Whose(provider) +
                                           " gave no refresh token: its scope must allow "
                                           "signing in again without the user (offline_access)");
                        return false;
                    }
                    expiresAt_ = answer.expiresIn > 0 ? now + answer.expiresIn : 0;
                    margin_ = std::min<std::int64_t>(kMarginSeconds, answer.expiresIn / 2);
                    signInAgain_ = false;
                    if (rotated_) rotated_(View(refreshToken_));
                    return true;
                }
                case TokenOutcome::Pending:
                    break;
                case TokenOutcome::SlowDown:
                    deviceInterval_ += 5;  // RFC 8628 §3.5
                    break;
                case TokenOutcome::Denied:
                    deviceCode_.reset();
                    error_r = Sentence("the sign-in was refused by the user");
                    return false;
                case TokenOutcome::Expired:
                case TokenOutcome::SignInAgain:
                    deviceCode_.reset();
                    error_r = Sentence(
                        "the sign-in code ran out before it was approved: "
                        "sign in again");
                    return false;
                default:
                    deviceCode_.reset();
                    error_r = Sentence(Whose(provider) + " ended the sign-in: " + Refusal(answer));
                    return false;
            }
            interval = deviceInterval_;
        }
        // Waits the interval in short steps, so that a cancel ends it soon.
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
        while (std::chrono::steady_clock::now() < next) {
            if (cancel_ || std::chrono::steady_clock::now() >= deadline) {
                std::lock_guard<std::mutex> hold(lock_);
                deviceCode_.reset();
                error_r = Sentence(cancel_ ? "the sign-in was cancelled"
                                           : "the sign-in was not approved in time");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void OAuthSignIn::Cancel() {
    cancel_ = true;
}

}  // namespace EMapi
