#include "foundation/LoadString.h"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "foundation/ELoc.h"
#include "foundation/ResourceChain.h"

namespace pylo {

namespace {

std::uint16_t U16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool IsHighSurrogate(std::uint16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(std::uint16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Closes the conversion on every path.
struct Converter {
    iconv_t cd = iconv_open("WINDOWS-1252", "UTF-16LE");
    ~Converter() {
        if (IsOpen()) iconv_close(cd);
    }
    bool IsOpen() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// target becomes the `count` UTF-16LE code units at `units` in Windows-1252.
// Every unit gives at most one byte, so count bytes always suffice.
bool ToWindows1252(Chaine& target, const unsigned char* units, std::uint32_t count) {
    Converter converter;
    if (!converter.IsOpen()) return false;
    // iconv's prototype wants a non-const input pointer; it never writes there.
    char* in = const_cast<char*>(reinterpret_cast<const char*>(units));
    std::size_t inLeft = std::size_t{count} * 2;
    char* const buffer = target.GetEmptyBuffer(count);
    char* out = buffer;
    std::size_t outLeft = count;
    while (inLeft > 0) {
        if (iconv(converter.cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1))
            break;
        // EILSEQ: a character 1252 lacks, or a surrogate without its partner;
        // EINVAL: a high surrogate as the last unit. Either way one "?" stands
        // for the character and conversion goes on after it.
        if ((errno != EILSEQ && errno != EINVAL) || outLeft == 0) break;
        const auto* at = reinterpret_cast<const unsigned char*>(in);
        std::size_t skip = 2;
        if (IsHighSurrogate(U16(at)) && inLeft >= 4 && IsLowSurrogate(U16(at + 2))) skip = 4;
        in += skip;
        inLeft -= skip;
        *out++ = '?';
        --outLeft;
    }
    target.ReleaseBuffer(static_cast<int>(out - buffer));
    return !target.IsEmpty();
}

// One attempt: the string in the block of the given language, or with the
// language-neutral lookup for language 0.
bool LoadOnce(Chaine& target, std::uint16_t id, const ResourceModule& module,
              std::uint16_t language) {
    const auto block = static_cast<std::uint16_t>(id / 16 + 1);
    const ResourceModule::Resource resource =
        language != ELoc::kNeutral ? module.Find(ResourceModule::kStringTable, block, language)
                                   : module.Find(ResourceModule::kStringTable, block);
    if (!resource) return false;
    std::size_t at = 0;
    for (unsigned skip = id % 16; skip > 0; --skip) {
        if (at + 2 > resource.size) return false;
        at += 2 + 2 * std::size_t{U16(resource.data + at)};
    }
    if (at + 2 > resource.size) return false;
    std::uint32_t count = U16(resource.data + at);
    at += 2;
    const auto remaining = static_cast<std::uint32_t>((resource.size - at) / 2);
    if (count > remaining) count = remaining;
    if (count == 0) return false;
    return ToWindows1252(target, resource.data + at, count);
}

}  // namespace

bool LoadString(Chaine& target, std::uint16_t id, const ResourceModule* module) {
    if (module != nullptr && module->IsValid()) {
        const std::uint16_t language = ELoc::Instance().language;
        if (LoadOnce(target, id, *module, language)) return true;
        if (language != ELoc::kNeutral && LoadOnce(target, id, *module, ELoc::kNeutral))
            return true;
    }
    target = Chaine();
    return false;
}

bool LoadString(Chaine& target, std::uint16_t id) {
    const auto block = static_cast<std::uint16_t>(id / 16 + 1);
    return LoadString(target, id,
                      ResourceChain::FindModuleFor(ResourceModule::kStringTable, block));
}

bool LoadStringFromChain(Chaine& target, std::uint32_t id) {
    Chaine text;
    if (!LoadString(text, static_cast<std::uint16_t>(id))) return false;
    target = std::move(text);
    return true;
}

}  // namespace pylo
