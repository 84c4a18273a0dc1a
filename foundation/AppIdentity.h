// The identity values of the running application.
//
// The host publishes who it is in the process dictionary (GlobalDico); a
// branding skin, the resource file "Editor.skn" in the skin directory, may
// override the publisher's identity. Nothing here is configured in the library.
//
//   AppShortName    "App.ShortName"     the host application's short name
//   AppSocietyID    skin string 1, else "App.SocietyID", else "ORX"
//   AppSocietyName  skin string 100, else "App.SocietyName", else AppSocietyID
//   SiteName        "Site.Name", else the computer's name (15 characters at most)
//   FolderSociety   "Folder.Society", the company folder open in the host
//
// Keys are matched without regard to case; the presence of a key decides, not
// its value ("Site.Name" present but empty gives an empty site name).
//
// AppShortName and AppSocietyID cache their value once it is not empty: an
// empty result is looked up again on the next call, a non-empty one never
// again. They return a reference to the module's cache, which lives until the
// module unloads and changes only once, from empty to its final value.
//
// The skin directory is the environment variable "cdSkin"; when it is empty,
// the executable's directory is stored in it on first use, for this process
// and the processes it starts. The skin is read once, as data, and never
// executed; a missing or invalid skin is simply absent.
#pragma once

#include "foundation/Chaine.h"

namespace pylo {

const Chaine& AppShortName();
const Chaine& AppSocietyID();
Chaine AppSocietyName();
Chaine SiteName();
Chaine FolderSociety();

// The skin directory (see above); fixes "cdSkin" when it is empty.
Chaine SkinDirectory();

}  // namespace pylo
