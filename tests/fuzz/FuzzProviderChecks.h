// FuzzProviderChecks: what the fuzz programs of the providers files and of
// the locator compare providers by.
#pragma once

#include <cstdint>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace pylo::fuzz {

// The fields a locator carries (every field but the name and the default
// flag; the OAuth 2.0 ones only for an OAuth 2.0 provider), the same in a and
// b.
inline bool SameLocatedFields(const EMapi::MapiManager& a, const EMapi::MapiManager& b) {
    return a.StoreUrl() == b.StoreUrl() && a.Transport() == b.Transport() &&
           a.StartTlsMode() == b.StartTlsMode() && a.NeedLogin() == b.NeedLogin() &&
           a.DefaultLogin() == b.DefaultLogin() && a.Address() == b.Address() &&
           a.DisplayName() == b.DisplayName() && a.CaFile() == b.CaFile() &&
           a.Timeout() == b.Timeout() && a.AuthMode() == b.AuthMode() &&
           (a.AuthMode() != EMapi::MapiManager::Auth::OAuth2 ||
            (a.OAuthGrant() == b.OAuthGrant() && a.DeviceEndpoint() == b.DeviceEndpoint() &&
             a.TokenEndpoint() == b.TokenEndpoint() && a.ClientId() == b.ClientId() &&
             a.Scope() == b.Scope()));
}

// No byte below 0x20, and no 0x7F.
inline bool HasNoControl(const Chaine& text) {
    for (std::uint32_t i = 0; i < text.Length(); ++i) {
        const auto c = static_cast<unsigned char>(text.Text()[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace pylo::fuzz
