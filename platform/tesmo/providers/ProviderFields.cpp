#include "platform/tesmo/providers/ProviderFields.h"

#include <cstring>

namespace EMapi {
namespace {

using pylo::Chaine;

// In the order of ProviderFields::Key.
constexpr const char* kNames[] = {
    "store",   "transport",    "starttls",        "default",        "need-login",       "login",
    "address", "display-name", "ca-file",         "timeout",        "max-message-size", "split",
    "auth",    "grant",        "device-endpoint", "token-endpoint", "client-id",        "scope"};

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// 1 yes, 0 no, -1 neither.
int YesNo(const Chaine& value) {
    if (value.EqualsNoCase("yes")) return 1;
    if (value.EqualsNoCase("no")) return 0;
    return -1;
}

bool ParseSeconds(const Chaine& value, std::uint32_t& seconds_r) {
    if (value.IsEmpty() || value.Length() > 9) return false;
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < value.Length(); ++i) {
        const char c = value.Text()[i];
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    seconds_r = n;
    return true;
}

bool ParseBytes(const Chaine& value, std::uint64_t& bytes_r) {
    if (value.IsEmpty() || value.Length() > 15) return false;
    std::uint64_t n = 0;
    for (std::uint32_t i = 0; i < value.Length(); ++i) {
        const char c = value.Text()[i];
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    bytes_r = n;
    return true;
}

}  // namespace

ProviderFields::Field* ProviderFields::Find(const char* key, std::uint32_t length) {
    static_assert(sizeof kNames / sizeof kNames[0] == kCount, "a name for every key");
    for (int k = 0; k < kCount; ++k) {
        const char* name = kNames[k];
        if (std::strlen(name) != length) continue;
        bool same = true;
        for (std::uint32_t i = 0; i < length && same; ++i) same = LowerAscii(key[i]) == name[i];
        if (same) return &fields_[k];
    }
    return nullptr;
}

ProviderFields::Field* ProviderFields::FindLocatorKey(const char* key, std::uint32_t length) {
    for (int k = 0; k < kCount; ++k) {
        if (k != kDefault && std::strlen(kNames[k]) == length &&
            std::memcmp(kNames[k], key, length) == 0)
            return &fields_[k];
    }
    return nullptr;
}

ProviderFields::Field& ProviderFields::Of(const char* key) {
    return *Find(key, static_cast<std::uint32_t>(std::strlen(key)));
}

bool ProviderFields::Apply(MapiManager& m, bool strict) const {
    const Field& store = fields_[kStore];
    if (!store.present || !m.SetStore(store.value)) return false;
    const bool maildir = m.Store().GetScheme() == MailUrl::Scheme::Maildir;

    const Field& transport = fields_[kTransport];
    if (transport.present) {
        if (!m.SetTransport(transport.value)) return false;
    } else if (!maildir || !m.SetTransport("local")) {
        return false;
    }

    // Each optional key: applied when present and valid; an invalid one fails
    // only when strict.
    bool ok = true;
    auto check = [&](bool accepted) { ok = ok && (accepted || !strict); };

    m.SetStartTlsMode(MapiManager::StartTls::Required);
    if (const Field& f = fields_[kStartTls]; f.present) {
        if (f.value.EqualsNoCase("optional"))
            m.SetStartTlsMode(MapiManager::StartTls::Optional);
        else
            check(f.value.EqualsNoCase("required"));
    }
    m.SetDefault(false);
    if (const Field& f = fields_[kDefault]; f.present) {
        const int yes = YesNo(f.value);
        check(yes >= 0);
        m.SetDefault(yes == 1);
    }
    m.SetNeedLogin(!maildir);
    if (const Field& f = fields_[kNeedLogin]; f.present) {
        const int yes = YesNo(f.value);
        check(yes >= 0);
        if (yes >= 0) m.SetNeedLogin(yes == 1);
    }
    if (const Field& f = fields_[kLogin]; f.present) check(m.SetDefaultLogin(f.value));
    if (const Field& f = fields_[kAddress]; f.present) check(m.SetAddress(f.value));
    if (const Field& f = fields_[kDisplayName]; f.present) check(m.SetDisplayName(f.value));
    if (const Field& f = fields_[kCaFile]; f.present) check(m.SetCaFile(f.value));
    if (const Field& f = fields_[kTimeout]; f.present) {
        std::uint32_t seconds = 0;
        check(ParseSeconds(f.value, seconds) && m.SetTimeout(seconds));
    }
    m.SetMaxMessageSize(0);
    if (const Field& f = fields_[kMaxMessageSize]; f.present) {
        std::uint64_t bytes = 0;
        check(ParseBytes(f.value, bytes) && m.SetMaxMessageSize(bytes));
    }
    m.SetSplitLargeMail(false);
    if (const Field& f = fields_[kSplit]; f.present) {
        const int yes = YesNo(f.value);
        check(yes >= 0);
        m.SetSplitLargeMail(yes == 1);
    }

    m.SetAuthMode(MapiManager::Auth::Password);
    if (const Field& f = fields_[kAuth]; f.present) {
        if (f.value.EqualsNoCase("oauth2"))
            m.SetAuthMode(MapiManager::Auth::OAuth2);
        else if (!f.value.EqualsNoCase("password"))
            return false;
    }
    m.SetOAuthGrant(MapiManager::Grant::Device);
    if (const Field& f = fields_[kGrant]; f.present) {
        if (f.value.EqualsNoCase("client-credentials"))
            m.SetOAuthGrant(MapiManager::Grant::ClientCredentials);
        else if (!f.value.EqualsNoCase("device"))
            return false;
    }
    if (const Field& f = fields_[kDeviceEndpoint]; f.present) check(m.SetDeviceEndpoint(f.value));
    if (const Field& f = fields_[kTokenEndpoint]; f.present) check(m.SetTokenEndpoint(f.value));
    if (const Field& f = fields_[kClientId]; f.present) check(m.SetClientId(f.value));
    if (const Field& f = fields_[kScope]; f.present) check(m.SetScope(f.value));
    return ok && m.OAuthProblem().IsEmpty();
}

}  // namespace EMapi
