// The provider locator the settings keep ("DLL", MapiManager::Locator and
// FromLocator, ProviderLocator.h), read from the input twice over:
//
//   - the input as a stored locator: one FromLocator accepts is complete,
//     holds no control character, and its locator reads back to the same
//     provider and is then built the same again; a locator refused leaves
//     the provider as it was;
//   - the input as the fields of a provider, a line each (store, transport,
//     login, address, display name, CA file, timeout, then a line whose
//     first byte gives the STARTTLS mode and the need for a login): what
//     the setters take, once complete, has a locator that rebuilds every
//     field, whatever bytes they hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzProviderChecks.h"

namespace {

using EMapi::MapiManager;
using pylo::Chaine;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::HasNoControl;
using pylo::fuzz::SameLocatedFields;

// A locator read back and built again: the same provider, the same text.
void CheckRoundTrip(const MapiManager& provider) {
    const Chaine locator = provider.Locator();
    FuzzCheck(!locator.IsEmpty(), "a complete provider has a locator");
    MapiManager again;
    FuzzCheck(MapiManager::FromLocator(locator, again), "a locator built reads back");
    FuzzCheck(SameLocatedFields(provider, again), "a locator rebuilds the provider");
    FuzzCheck(again.Locator() == locator, "a locator read back is built the same again");
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

Chaine Text(std::string_view line) {
    return Chaine(line.data(), static_cast<std::uint32_t>(line.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    MapiManager read;
    read.SetName("before");
    if (MapiManager::FromLocator(Text(input), read)) {
        FuzzCheck(read.Name().IsEmpty() && !read.IsDefault(), "a locator carries no name");
        FuzzCheck(read.IsComplete(), "a provider read from a locator is complete");
        for (const Chaine* field : {&read.StoreUrl(), &read.Transport(), &read.DefaultLogin(),
                                    &read.Address(), &read.DisplayName(), &read.CaFile()})
            FuzzCheck(HasNoControl(*field), "no field of a provider holds a control character");
        CheckRoundTrip(read);
    } else {
        FuzzCheck(read.Name() == "before", "a locator refused leaves the provider unchanged");
    }

    const std::vector<std::string_view> lines = Lines(input);
    if (lines.size() < 8) return 0;
    MapiManager made;
    made.SetStore(Text(lines[0]));
    made.SetTransport(Text(lines[1]));
    made.SetDefaultLogin(Text(lines[2]));
    made.SetAddress(Text(lines[3]));
    made.SetDisplayName(Text(lines[4]));
    made.SetCaFile(Text(lines[5]));
    std::uint32_t timeout = 0;
    for (const char c : lines[6].substr(0, 9))
        timeout = timeout * 10 + static_cast<unsigned char>(c) % 10;
    made.SetTimeout(timeout);
    const unsigned char flags = lines[7].empty() ? 0 : static_cast<unsigned char>(lines[7][0]);
    made.SetStartTlsMode((flags & 1) != 0 ? MapiManager::StartTls::Optional
                                          : MapiManager::StartTls::Required);
    made.SetNeedLogin((flags & 2) != 0);
    if (made.IsComplete()) CheckRoundTrip(made);
    return 0;
}
