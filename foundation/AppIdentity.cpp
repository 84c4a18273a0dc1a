#include "foundation/AppIdentity.h"

#include <sys/utsname.h>

#include <mutex>

#include "foundation/ChaineFile.h"
#include "foundation/GlobalDico.h"
#include "foundation/resources/LibraryModule.h"
#include "foundation/resources/LoadString.h"

namespace pylo {

namespace {

constexpr std::uint16_t kSkinSocietyId = 1;
constexpr std::uint16_t kSkinSocietyName = 100;

struct IdentityState {
    std::mutex lock;  // first-use set-up and the caches
    Chaine shortName;
    Chaine societyId;
    LibraryModule skin;
    bool skinPathFixed = false;
};

IdentityState& State() {
    static IdentityState state;
    return state;
}

// The skin module, its path fixed on first need; lock held.
const ResourceModule* Skin(IdentityState& state) {
    if (!state.skinPathFixed) {
        state.skin.SetPath(CombinePath(SkinDirectory(), "Editor.skn"));
        state.skinPathFixed = true;
    }
    return state.skin.Handle();
}

// The value of key in the process dictionary, and whether it is there.
bool Published(const char* key, Chaine& value_r) { return GlobalDico::Process().Fetch(key, value_r); }

}  // namespace

Chaine SkinDirectory() {
    Chaine directory = GetEnv("cdSkin");
    if (directory.IsEmpty()) {
        directory = ExeDirectory();
        SetEnv("cdSkin", directory);
    }
    return directory;
}

const Chaine& AppShortName() {
    IdentityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.shortName.IsEmpty()) state.shortName = GlobalDico::Process().Get("App.ShortName");
    return state.shortName;
}

const Chaine& AppSocietyID() {
    IdentityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.societyId.IsEmpty()) return state.societyId;
    if (const ResourceModule* skin = Skin(state)) LoadString(state.societyId, kSkinSocietyId, skin);
    if (state.societyId.IsEmpty()) state.societyId = GlobalDico::Process().Get("App.SocietyID", "ORX");
    return state.societyId;
}

Chaine AppSocietyName() {
    Chaine name;
    {
        IdentityState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (const ResourceModule* skin = Skin(state)) LoadString(name, kSkinSocietyName, skin);
    }
    if (!name.IsEmpty()) return name;
    if (Published("App.SocietyName", name)) return name;
    return AppSocietyID();
}

Chaine SiteName() {
    Chaine site;
    if (Published("Site.Name", site)) return site;
    struct utsname system {};
    if (uname(&system) != 0) return Chaine();
    return Chaine(system.nodename).Left(15);
}

Chaine FolderSociety() {
    Chaine folder;
    Published("Folder.Society", folder);
    return folder;
}

}  // namespace pylo
