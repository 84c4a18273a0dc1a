// ProviderFields: the keys of one provider as text, and the rules that turn
// them into a MapiManager. Shared by the providers file (EMapiSetting.h) and
// the locator (ProviderLocator.h), so both give a key the same meaning and
// the same default.
//
// Keys (compared without regard to ASCII case): store, transport, starttls,
// default, need-login, login, address, display-name, ca-file, timeout,
// max-message-size, split.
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
        kCount
    };
    Field fields_[kCount];
};

}  // namespace EMapi
