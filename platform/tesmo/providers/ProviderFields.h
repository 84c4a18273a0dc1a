// ProviderFields: the keys of one provider as text, and the rules that turn
// them into a MapiManager. Shared by the providers file (EMapiSetting.h) and
// the locator (ProviderLocator.h), so both give a key the same meaning and
// the same default.
//
// Keys (compared without regard to ASCII case): store, transport, starttls,
// default, need-login, login, address, display-name, ca-file, timeout,
// max-message-size, split, and for OAuth 2.0: auth, grant, device-endpoint,
// token-endpoint, client-id, scope.
//
// Defaults for absent keys: transport "local" with a maildir:// store (none
// otherwise), starttls required, default no, need-login yes for network
// stores and no for maildir, empty texts (system CAs), timeout 30,
// max-message-size 0 (no limit), split no.
//
// Values: starttls is "required" or "optional", default, need-login and split
// "yes" or "no" (any case), timeout decimal seconds, max-message-size decimal
// bytes (MapiManager::SetMaxMessageSize); the others go to the matching
// MapiManager setter as they are.
//
// auth is "password" (the default) or "oauth2", grant "device" (the default)
// or "client-credentials". Since they change what a login is, a value of
// either that is neither always fails, as does an oauth2 provider that
// cannot sign in (MapiManager::OAuthProblem: no token endpoint, no client
// id, or a device grant without its endpoint).
#pragma once

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

class ProviderFields {
public:
    struct Field {
        bool present = false;
        pylo::Chaine value;
    };

    // The field of a known key, or null.
    Field* Find(const char* key, std::uint32_t length);
    // The field of a key that a locator may carry (ProviderLocator.h), or
    // null: a known key spelled exactly, in lower case, other than default
    // (whether a provider is the default is the providers file's business).
    Field* FindLocatorKey(const char* key, std::uint32_t length);
    // The field of a key known to exist.
    Field& Of(const char* key);

    // Fills manager (its name untouched) from the fields. A missing or invalid
    // store or transport always fails. Another invalid value fails when
    // strict; otherwise it is ignored and the key's default applies.
    bool Apply(MapiManager& manager, bool strict) const;

private:
    enum Key {
        kStore,
        kTransport,
        kStartTls,
        kDefault,
        kNeedLogin,
        kLogin,
        kAddress,
        kDisplayName,
        kCaFile,
        kTimeout,
        kMaxMessageSize,
        kSplit,
        kAuth,
        kGrant,
        kDeviceEndpoint,
        kTokenEndpoint,
        kClientId,
        kScope,
        kCount
    };
    Field fields_[kCount];
};

}  // namespace EMapi
