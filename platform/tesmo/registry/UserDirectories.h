// The per-user base directories of the XDG conventions, as Pylo uses them.
//
// Only absolute values count: a relative $HOME or $XDG_*_HOME is ignored, as
// the conventions say. When $HOME is not usable, the home directory comes
// from the password database. An empty result means there is no usable
// directory.
#pragma once

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace pylo {

// $HOME, else the home directory of the real user's password entry.
Chaine HomeDirectory();
// The real user's login name from the password database, else $USER.
Chaine UserName();
// $XDG_CONFIG_HOME, else <home>/.config.
Chaine ConfigHome();
// $XDG_DATA_HOME, else <home>/.local/share. Exported: the manager keeps its
// state files there.
TESMO_EXPORT Chaine DataHome();

// directory + "/" + name, without doubling a final "/".
Chaine JoinPath(const Chaine& directory, const char* name);

}  // namespace pylo
