// A providers file (ProvidersFile::Parse, the reader behind EMapiSetting).
//
// Checks, from EMapiSetting.h and MapiManager.h: every provider read has a
// name, no two share one (compared without regard to case), each is complete
// (a store and a transport) and no text of it holds a control character;
// its locator rebuilds the same provider (every field but the name and the
// default flag); reading the same file again into the list changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/Chaine.h"
#include "foundation/PTableau.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "platform/tesmo/providers/ProvidersFile.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzProviderChecks.h"

namespace {

using EMapi::MapiManager;
using pylo::Chaine;
using pylo::PTableau;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::HasNoControl;
using pylo::fuzz::SameLocatedFields;

bool SameProviders(const PTableau<MapiManager>& a, const PTableau<MapiManager>& b) {
    if (a.Size() != b.Size()) return false;
    for (std::uint32_t i = 0; i < a.Size(); ++i) {
        if (a.At(i).Name() != b.At(i).Name() || a.At(i).IsDefault() != b.At(i).IsDefault() ||
            !SameLocatedFields(a.At(i), b.At(i)))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > EMapi::ProvidersFile::kMaxSize) return -1;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PTableau<MapiManager> list;
    EMapi::ProvidersFile::Parse(text, list);

    for (std::uint32_t i = 0; i < list.Size(); ++i) {
        const MapiManager& provider = list.At(i);
        FuzzCheck(!provider.Name().IsEmpty(), "a provider has a name");
        for (std::uint32_t k = 0; k < i; ++k)
            FuzzCheck(!list.At(k).Name().EqualsNoCase(provider.Name()), "names are unique");
        FuzzCheck(provider.IsComplete(), "a provider read has a store and a transport");
        for (const Chaine* field : {&provider.Name(), &provider.StoreUrl(), &provider.Transport(),
                                    &provider.DefaultLogin(), &provider.Address(),
                                    &provider.DisplayName(), &provider.CaFile()})
            FuzzCheck(HasNoControl(*field), "no text of a provider holds a control character");

        const Chaine locator = provider.Locator();
        FuzzCheck(!locator.IsEmpty(), "a complete provider has a locator");
        MapiManager rebuilt;
        FuzzCheck(MapiManager::FromLocator(locator, rebuilt), "the locator reads back");
        FuzzCheck(SameLocatedFields(provider, rebuilt), "the locator rebuilds the provider");
    }

    PTableau<MapiManager> twice = list;
    EMapi::ProvidersFile::Parse(text, twice);
    FuzzCheck(SameProviders(list, twice), "reading the same file again changes nothing");
    return 0;
}
