// ProvidersFile: reads one providers file into a list of providers. The
// format is described in EMapiSetting.h; this is its reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Chaine.h"
#include "foundation/PTableau.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

class ProvidersFile {
public:
    // The largest file read: 256 KiB. A larger one is ignored whole.
    static constexpr std::uint32_t kMaxSize = 256u * 1024u;

    // The providers of the file at path, in file order, appended to list_r
    // with the same rule as between files: a name already in list_r (compared
    // without regard to case) is replaced in place. A file that is missing,
    // not a regular file, unreadable, too large or holding a zero byte adds
    // nothing.
    static void Read(const pylo::Chaine& path, pylo::PTableau<MapiManager>& list_r);

    // The same for a text in memory.
    static void Parse(std::string_view text, pylo::PTableau<MapiManager>& list_r);

    // Adds manager to list_r, or replaces the entry of the same name in place.
    static void Merge(const MapiManager& manager, pylo::PTableau<MapiManager>& list_r);

    // UTF-8 text in Windows-1252: a character that Windows-1252 lacks becomes
    // "?". Text that is not valid UTF-8 is taken as Windows-1252 already and
    // kept byte for byte.
    static pylo::Chaine FromUtf8(std::string_view text);
};

}  // namespace EMapi
