// PyloManager's settings: kept under the sub key, and changed in memory
// (the provider, the login, the polling).
#include "manager/PyloManager.h"

#include <string.h>  // explicit_bzero

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/protection/DataProtection.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "platform/tesmo/registry/ERegBatch.h"
#include "platform/tesmo/registry/ERegKey.h"
#include "platform/tesmo/registry/ERegValue.h"

using pylo::Chaine;

namespace {

constexpr const char* kLog = "Log";
constexpr const char* kPwd = "Pwd";
constexpr const char* kProvider = "Provider";
constexpr const char* kDll = "DLL";
constexpr const char* kTime = "Time";
constexpr const char* kCheckFolderOpen = "CheckFolderOpen";
constexpr const char* kKeepSession = "KeepSession";
constexpr const char* kSynchOnCheck = "SynchOnCheck";
constexpr const char* kMemory = "Memory";
constexpr const char* kSign = "Sign";
constexpr const char* kSignDomain = "SignDomain";
constexpr const char* kSignSelector = "SignSelector";
constexpr const char* kSignKey = "SignKey";
constexpr const char* kDnsKeys = "DnsKeys";
constexpr const char* kDnsServer = "DnsServer";
constexpr const char* kOAuthRefresh = "OAuthRefresh";
constexpr const char* kOAuthSecret = "OAuthSecret";
constexpr const char* kOAuthKey = "OAuthKey";

// A string setting; a number is read as its decimal text.
Chaine ReadString(const ERegValue& value) {
    return value.Get(Chaine(""), true);
}

// The password held by "Pwd": a seal is opened (empty when it cannot be), a
// plain string is the password itself.
Chaine ReadPassword(const ERegValue& value) {
    std::vector<unsigned char> sealed;
    if (value.GetBinary(sealed)) {
        Chaine clear;
        if (!DataProtection::Unprotect(sealed.data(), sealed.size(), clear)) return Chaine();
        return clear;
    }
    return ReadString(value);
}

// The signing key held by "SignKey": only a seal of a key's PEM text is
// one; anything else (no value, a plain string, a seal of another user's
// key, a text that is no key) reads as no key.
EMapi::DkimKey ReadSigningKey(const ERegValue& value) {
    std::vector<unsigned char> sealed;
    Chaine pem;
    EMapi::DkimKey key;
    Chaine error;
    if (value.GetBinary(sealed) && DataProtection::Unprotect(sealed.data(), sealed.size(), pem)) {
        EMapi::DkimKey::FromPem(std::string_view(pem.Text(), pem.Length()), key, error);
    }
    return key;
}

// Opens the seal of name into signIn through keep; a missing value, a plain
// string or a seal of another key gives nothing. The clear text is wiped.
template <typename Keep>
void ReadSealed(const ERegValue& value, Keep keep) {
    std::vector<unsigned char> sealed;
    Chaine clear;
    if (value.GetBinary(sealed) && DataProtection::Unprotect(sealed.data(), sealed.size(), clear)) {
        keep(std::string_view(clear.Text(), clear.Length()));
        ::explicit_bzero(const_cast<char*>(clear.Text()), clear.Length());
    }
}

// Seals clear into the value name of subKey at once (empty: removes it).
// Never in the clear: a text that cannot be sealed removes the value, and
// the result is false.
bool WriteSealed(const Chaine& subKey, const char* name, std::string_view clear) {
    ERegKey key(subKey, ERegKey::kApplicationRoot);
    if (!key.CanWrite()) return false;
    ERegBatch values(key);
    bool sealed = true;
    if (clear.empty()) {
        values.Delete(name);
    } else {
        std::vector<unsigned char> seal;
        Chaine text(clear.data(), static_cast<std::uint32_t>(clear.size()));
        sealed = DataProtection::Protect(text, seal);
        ::explicit_bzero(const_cast<char*>(text.Text()), text.Length());
        if (sealed) {
            values.SetBinary(name, seal.data(), seal.size());
        } else {
            values.Delete(name);
        }
    }
    return values.Commit() && sealed;
}

// A name that a signing setting may hold: empty, or a plain DNS name.
bool IsSigningName(const Chaine& name) {
    return name.IsEmpty() || EMapi::DkimKey::IsDnsName(name);
}

// A string setting, stored only when not empty.
void WriteString(ERegBatch& values, const char* name, const Chaine& text) {
    if (text.IsEmpty()) {
        values.Delete(name);
    } else {
        values.Set(name, text);
    }
}

}  // namespace

bool PyloManager::SetSubKey(const Chaine& subKey) {
    subKey_ = subKey;
    return true;
}

bool PyloManager::LoadSettings() {
    ERegKey key(subKey_, ERegKey::kApplicationRoot);
    key.Create();
    loaded_ = true;
    if (!key.CanRead()) return false;

    if (key.ValueExist(kLog) || key.ValueExist(kPwd)) {
        userName_ = ReadString(key[kLog]);
        password_ = ReadPassword(key[kPwd]);
        explicitLogin_ = true;
    } else {
        userName_ = Chaine();
        password_ = Chaine();
        explicitLogin_ = false;
    }
    // The stored DLL first: SetProvider keeps it for a provider this machine
    // does not know.
    dll_ = ReadString(key[kDll]);
    SetProvider(ReadString(key[kProvider]));
    checkTime_ = key[kTime].Get(std::uint32_t{0});
    checkOnStart_ = key[kCheckFolderOpen].GetBool();
    keepConnected_ = key[kKeepSession].GetBool();
    autoRefresh_ = key[kSynchOnCheck].GetBool();
    memory_ = key[kMemory].GetBool();
    signing_ = key[kSign].GetBool();
    // A name edited by hand into something else could change what the
    // signature says: such a name is dropped.
    signingDomain_ = ReadString(key[kSignDomain]);
    if (!IsSigningName(signingDomain_)) signingDomain_ = Chaine();
    signingSelector_ = ReadString(key[kSignSelector]);
    if (!IsSigningName(signingSelector_)) signingSelector_ = Chaine();
    signingKey_ = ReadSigningKey(key[kSignKey]);
    dnsKeys_ = key[kDnsKeys].GetBool();
    dnsServer_ = ReadString(key[kDnsServer]);
    if (!EMapi::DkimVerifier::IsDnsServer(dnsServer_)) dnsServer_ = Chaine();
    LoadSignIn(key);
    return true;
}

// A new sign-in, so that copies made before keep theirs, filled from the
// sealed values; a refresh token it is handed over is written at once.
void PyloManager::LoadSignIn(ERegKey& key) {
    auto signIn = std::make_shared<EMapi::OAuthSignIn>();
    ReadSealed(key[kOAuthRefresh], [&](std::string_view t) { signIn->SetRefreshToken(t); });
    ReadSealed(key[kOAuthSecret], [&](std::string_view t) { signIn->SetClientSecret(t); });
    ReadSealed(key[kOAuthKey], [&](std::string_view t) { signIn->SetAssertionKey(t); });
    const Chaine subKey = subKey_;
    signIn->SetRotated([subKey](std::string_view refreshToken) {
        WriteSealed(subKey, kOAuthRefresh, refreshToken);
    });
    signIn_ = std::move(signIn);
    session_->SetOAuthSignIn(signIn_);
}

bool PyloManager::SetOAuthSecrets(const std::string& clientSecret,
                                  const std::string& assertionKeyPem) {
    const bool ok = WriteSealed(subKey_, kOAuthSecret, clientSecret) &&
                    WriteSealed(subKey_, kOAuthKey, assertionKeyPem) &&
                    signIn_->SetClientSecret(clientSecret) &&
                    signIn_->SetAssertionKey(assertionKeyPem);
    if (!ok) {
        WriteSealed(subKey_, kOAuthSecret, {});
        WriteSealed(subKey_, kOAuthKey, {});
        signIn_->SetClientSecret({});
        signIn_->SetAssertionKey({});
    }
    return ok;
}

bool PyloManager::OAuthSignedIn() const {
    return signIn_->HasRefreshToken();
}

bool PyloManager::CurrentProvider(EMapi::MapiManager& provider_r, Chaine& why_r) const {
    EMapi::EMapiSetting providers;
    providers.ReadSettings();
    if (!dll_.IsEmpty()) {
        if (EMapi::MapiManager::FromLocator(dll_, provider_r)) {
            provider_r.SetName(provider_.IsEmpty() ? Chaine("the provider") : provider_);
            return true;
        }
        why_r = "the provider of the settings cannot be read back from its locator";
        return false;
    }
    const EMapi::MapiManager* chosen = providers.Find(providers.DefaultManager());
    if (chosen == nullptr) {
        why_r = "no mail provider is installed or marked as default";
        return false;
    }
    provider_r = *chosen;
    return true;
}

bool PyloManager::StartOAuthSignIn(EMapi::OAuthSignIn::DeviceCode& code_r, Chaine& why_r) {
    EMapi::MapiManager provider;
    if (!CurrentProvider(provider, why_r)) return false;
    return StartOAuthSignIn(provider, code_r, why_r);
}

bool PyloManager::StartOAuthSignIn(const EMapi::MapiManager& provider,
                                   EMapi::OAuthSignIn::DeviceCode& code_r, Chaine& why_r) {
    if (provider.AuthMode() != EMapi::MapiManager::Auth::OAuth2 ||
        provider.OAuthGrant() != EMapi::MapiManager::Grant::Device) {
        why_r =
            "the provider does not sign a person in with OAuth 2.0 (auth = oauth2, "
            "grant = device)";
        return false;
    }
    return signIn_->StartDevice(provider, code_r, why_r);
}

bool PyloManager::FinishOAuthSignIn(std::int64_t seconds, Chaine& why_r) {
    EMapi::MapiManager provider;
    if (!CurrentProvider(provider, why_r)) return false;
    return FinishOAuthSignIn(provider, seconds, why_r);
}

bool PyloManager::FinishOAuthSignIn(const EMapi::MapiManager& provider, std::int64_t seconds,
                                    Chaine& why_r) {
    if (!signIn_->FinishDevice(provider, seconds, why_r)) return false;
    // The session logs on anew with the new sign-in.
    if (session_.IsLoggedOn()) session_.Logoff();
    return true;
}

void PyloManager::CancelOAuthSignIn() {
    signIn_->Cancel();
}

bool PyloManager::SaveSettings() const {
    ERegKey key(subKey_, ERegKey::kApplicationRoot);
    if (!key.CanWrite()) return false;

    // Every value goes in one rewrite of the store (which also creates the
    // key): a host killed while it saves leaves the old settings or the new
    // ones, never a login of one with the password or provider of the other.
    ERegBatch values(key);
    bool sealed = true;
    if (explicitLogin_) {
        values.Set(kLog, userName_);
        std::vector<unsigned char> seal;
        if (DataProtection::Protect(password_, seal)) {
            values.SetBinary(kPwd, seal.data(), seal.size());
        } else {
            // Never in the clear; nor may an older password stay behind.
            values.Delete(kPwd);
            sealed = false;
        }
    } else {
        values.Delete(kLog);
        values.Delete(kPwd);
    }
    WriteString(values, kProvider, provider_);
    WriteString(values, kDll, dll_);
    if (checkTime_ == 0) {
        values.Delete(kTime);
    } else {
        values.Set(kTime, checkTime_);
    }
    // A flag is written only as true; false is its absence.
    values.SetBool(kCheckFolderOpen, checkOnStart_);
    values.SetBool(kKeepSession, keepConnected_);
    values.SetBool(kSynchOnCheck, autoRefresh_);
    values.SetBool(kMemory, memory_);
    values.SetBool(kSign, signing_);
    WriteString(values, kSignDomain, signingDomain_);
    WriteString(values, kSignSelector, signingSelector_);
    values.SetBool(kDnsKeys, dnsKeys_);
    WriteString(values, kDnsServer, dnsServer_);
    if (signingKey_.IsEmpty()) {
        values.Delete(kSignKey);
    } else {
        std::vector<unsigned char> seal;
        const std::string_view pem = signingKey_.Pem();
        if (DataProtection::Protect(Chaine(std::string(pem).c_str()), seal)) {
            values.SetBinary(kSignKey, seal.data(), seal.size());
        } else {
            // Never in the clear, nor an older key left in its place.
            values.Delete(kSignKey);
            sealed = false;
        }
    }
    // ERegKey::Clean would remove every value of the key, so it is not called.
    return values.Commit() && sealed;
}

bool PyloManager::SetCheckInfos(bool checkOnStart, bool autoRefresh, unsigned long checkTime) {
    checkOnStart_ = checkOnStart;
    autoRefresh_ = autoRefresh;
    // The store holds 32 bits; a longer interval stays the longest one rather
    // than wrapping round to a short one (or to 0, no periodic check).
    constexpr unsigned long kMax = std::numeric_limits<std::uint32_t>::max();
    checkTime_ = static_cast<std::uint32_t>(checkTime > kMax ? kMax : checkTime);
    return true;
}

bool PyloManager::SetLoginInfos(bool keepConnected, bool useExplicitLogin, const Chaine& userName,
                                const Chaine& password) {
    if (useExplicitLogin == explicitLogin_ && keepConnected == keepConnected_ &&
        userName.Equals(userName_) && password.Equals(password_)) {
        return true;
    }
    explicitLogin_ = useExplicitLogin;
    userName_ = userName;
    password_ = password;
    keepConnected_ = keepConnected;
    if (explicitLogin_ && session_.IsLoggedOn()) session_.Logoff();
    session_.SetLoginInfo(userName_, password_);
    return true;
}

bool PyloManager::SetProvider(const Chaine& provider) {
    if (provider.EqualsNoCase(provider_)) return true;

    Chaine dll;
    if (!provider.IsEmpty()) {
        EMapi::EMapiSetting providers;
        if (providers.ReadSettings()) {
            dll = providers.GetDll(provider);
            if (dll.IsEmpty()) dll = providers.GetDll(Chaine());
        }
        if (dll.IsEmpty()) dll = dll_;
    }
    if (!dll.Equals(dll_)) {
        dll_ = dll;
        if (session_.IsLoggedOn()) session_.Logoff();
    }
    EMapi::EMapiSession::SetDefaultProvider(dll_);
    provider_ = provider;
    return true;
}

bool PyloManager::SetSigning(bool sign, const Chaine& domain, const Chaine& selector) {
    if (!IsSigningName(domain) || !IsSigningName(selector)) return false;
    signing_ = sign;
    signingDomain_ = domain;
    signingSelector_ = selector;
    return true;
}

bool PyloManager::SetDnsKeys(bool on, const Chaine& server) {
    if (!EMapi::DkimVerifier::IsDnsServer(server)) return false;
    dnsKeys_ = on;
    dnsServer_ = server;
    return true;
}

bool PyloManager::NewSigningKey(EMapi::DkimKey::Kind kind) {
    EMapi::DkimKey key;
    Chaine error;
    if (!EMapi::DkimKey::Generate(kind, key, error)) return false;
    signingKey_ = key;
    return true;
}

bool PyloManager::SetSigningKey(const EMapi::DkimKey& key) {
    signingKey_ = key;
    return true;
}
