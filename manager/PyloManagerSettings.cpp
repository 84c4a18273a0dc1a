// PyloManager's settings: kept under the sub key, and changed in memory
// (the provider, the login, the polling).
#include "manager/PyloManager.h"

#include <limits>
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
    return true;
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
