#include "platform/tesmo/EMapiSetting.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "foundation/ChaineFile.h"
#include "platform/tesmo/ProvidersFile.h"
#include "platform/tesmo/SettingsStore.h"

namespace EMapi {
namespace {

using pylo::Chaine;

std::mutex& SystemFileLock() {
    static std::mutex lock;
    return lock;
}

Chaine& SystemFileOverride() {
    static Chaine path;
    return path;
}

bool IsAbsolute(const Chaine& path) {
    return !path.IsEmpty() && path.Text()[0] == '/';
}

Chaine Join(const Chaine& directory, const char* name) {
    if (directory.Text()[directory.Length() - 1] == '/') return directory + name;
    return directory + "/" + name;
}

// The password database entry of the real user: home (absolute) and name.
void PasswdEntry(Chaine& home_r, Chaine& name_r) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return;
    home_r = found->pw_dir;
    name_r = found->pw_name;
}

Chaine DataDirectory() {
    const Chaine data = pylo::GetEnv("XDG_DATA_HOME");
    if (IsAbsolute(data)) return data;
    Chaine home = pylo::GetEnv("HOME");
    if (!IsAbsolute(home)) {
        Chaine user;
        PasswdEntry(home, user);
        if (!IsAbsolute(home)) return Chaine();
    }
    return Join(Join(home, ".local"), "share");
}

Chaine LocalAddress(const MapiManager& probe) {
    const Chaine own = pylo::GetEnv("PYLO_LOCAL_ADDRESS");
    if (!probe.MailboxDirectory(own).IsEmpty()) return own;
    Chaine home;
    Chaine user;
    PasswdEntry(home, user);
    if (user.IsEmpty()) user = pylo::GetEnv("USER");
    char host[256] = {};
    Chaine hostName = gethostname(host, sizeof host - 1) == 0 ? Chaine(host) : Chaine();
    if (hostName.IsEmpty()) hostName = "localhost";
    const Chaine address = user + "@" + hostName;
    return probe.MailboxDirectory(address).IsEmpty() ? Chaine() : address;
}

bool BuiltIn(MapiManager& out_r) {
    const Chaine data = DataDirectory();
    if (data.IsEmpty()) return false;
    MapiManager m;
    if (!m.SetName(EMapiSetting::kLocalMailName) ||
        !m.SetStore(Chaine("maildir://") + Join(Join(data, "pylo"), "mail/")) || !m.SetTransport("local"))
        return false;
    m.SetDefault(true);
    m.SetNeedLogin(false);
    const Chaine address = LocalAddress(m);
    m.SetAddress(address);
    m.SetDefaultLogin(address);
    out_r = m;
    return true;
}

}  // namespace

bool EMapiSetting::SetSystemProvidersFile(const Chaine& path) {
    if (!path.IsEmpty() && !IsAbsolute(path)) return false;
    const std::lock_guard<std::mutex> hold(SystemFileLock());
    SystemFileOverride() = path;
    return true;
}

Chaine EMapiSetting::SystemProvidersFile() {
    const std::lock_guard<std::mutex> hold(SystemFileLock());
    return SystemFileOverride().IsEmpty() ? Chaine(kSystemProvidersFile) : SystemFileOverride();
}

Chaine EMapiSetting::UserProvidersFile() {
    const Chaine directory = pylo::SettingsStore::Directory();
    return directory.IsEmpty() ? Chaine() : Join(directory, "providers.conf");
}

EMapiSetting::EMapiSetting() : builtIn_(false) {}

bool EMapiSetting::ReadSettings() {
    pylo::PTableau<MapiManager> list;
    ProvidersFile::Read(SystemProvidersFile(), list);
    ProvidersFile::Read(UserProvidersFile(), list);
    builtIn_ = false;
    if (list.IsEmpty()) {
        MapiManager local;
        if (BuiltIn(local)) {
            list.Append(local);
            builtIn_ = true;
        }
    }
    managers_ = list;
    return !managers_.IsEmpty();
}

Chaine EMapiSetting::DefaultManager() const {
    for (const MapiManager& m : managers_)
        if (m.IsDefault()) return m.Name();
    return Chaine();
}

const MapiManager* EMapiSetting::Find(const Chaine& name) const {
    for (const MapiManager& m : managers_)
        if (m.Name().EqualsNoCase(name)) return &m;
    return nullptr;
}

Chaine EMapiSetting::GetDll(const Chaine& name) const {
    const MapiManager* m = Find(name);
    return m == nullptr ? Chaine() : m->Locator();
}

}  // namespace EMapi
