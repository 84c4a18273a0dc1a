#include "platform/tesmo/providers/EMapiSetting.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "foundation/ChaineFile.h"
#include "platform/tesmo/providers/ProvidersFile.h"
#include "platform/tesmo/registry/SettingsStore.h"
#include "platform/tesmo/registry/UserDirectories.h"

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

Chaine LocalAddress(const MapiManager& probe) {
    const Chaine own = pylo::GetEnv("PYLO_LOCAL_ADDRESS");
    if (!probe.MailboxDirectory(own).IsEmpty()) return own;
    const Chaine user = pylo::UserName();
    char host[256] = {};
    Chaine hostName = gethostname(host, sizeof host - 1) == 0 ? Chaine(host) : Chaine();
    if (hostName.IsEmpty()) hostName = "localhost";
    const Chaine address = user + "@" + hostName;
    return probe.MailboxDirectory(address).IsEmpty() ? Chaine() : address;
}

bool BuiltIn(MapiManager& out_r) {
    const Chaine data = pylo::DataHome();
    if (data.IsEmpty()) return false;
    MapiManager m;
    if (!m.SetName(EMapiSetting::kLocalMailName) ||
        !m.SetStore(Chaine("maildir://") + pylo::JoinPath(pylo::JoinPath(data, "pylo"), "mail/")) ||
        !m.SetTransport("local"))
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
    return directory.IsEmpty() ? Chaine() : pylo::JoinPath(directory, "providers.conf");
}

Chaine EMapiSetting::UserPartnersFile() {
    const Chaine directory = pylo::SettingsStore::Directory();
    return directory.IsEmpty() ? Chaine() : pylo::JoinPath(directory, "partners.conf");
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
