#include "foundation/resources/LoadString.h"

#include <glib.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/resources/ELoc.h"
#include "foundation/resources/ResourceChain.h"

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

// One character at a time into Windows-1252, through iconv.
class Windows1252 {
public:
    Windows1252() : cd_(iconv_open("WINDOWS-1252", "WCHAR_T")) {}
    ~Windows1252() {
        if (IsOpen()) iconv_close(cd_);
    }
    Windows1252(const Windows1252&) = delete;
    Windows1252& operator=(const Windows1252&) = delete;

    bool IsOpen() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The byte of c, or false when Windows-1252 lacks it.
    bool Convert(gunichar c, char& byte) {
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {  // where 1252 is Latin-1
            byte = static_cast<char>(c);
            return true;
        }
        wchar_t wide = static_cast<wchar_t>(c);
        char* in = reinterpret_cast<char*>(&wide);
        std::size_t inLeft = sizeof wide;
        char* out = &byte;
        std::size_t outLeft = 1;
        return iconv(cd_, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) &&
               outLeft == 0;
    }

    // Appends the bytes of every character of text to out; false, with out
    // unchanged, when one of them is missing from Windows-1252.
    bool ConvertAll(const gunichar* text, std::size_t n, std::string& out) {
        const std::size_t size = out.size();
        for (std::size_t i = 0; i < n; ++i) {
            char byte;
            if (!Convert(text[i], byte)) {
                out.resize(size);
                return false;
            }
            out += byte;
        }
        return true;
    }

    // Appends each character on its own: "?" for one 1252 lacks.
    void ConvertEach(const gunichar* text, std::size_t n, std::string& out) {
        for (std::size_t i = 0; i < n; ++i) {
            char byte;
            out += Convert(text[i], byte) ? byte : '?';
        }
    }

private:
    static_assert(sizeof(wchar_t) == 4, "iconv's WCHAR_T is UCS-4 here");
    iconv_t cd_;
};

// The NFC form of text[0, n), by GLib; empty when GLib refuses the text.
std::vector<gunichar> Composed(const gunichar* text, std::size_t n) {
    std::vector<gunichar> composed;
    gchar* utf8 = g_ucs4_to_utf8(text, static_cast<glong>(n), nullptr, nullptr, nullptr);
    gchar* normal = utf8 != nullptr ? g_utf8_normalize(utf8, -1, G_NORMALIZE_NFC) : nullptr;
    glong length = 0;
    gunichar* units = normal != nullptr ? g_utf8_to_ucs4_fast(normal, -1, &length) : nullptr;
    if (units != nullptr) composed.assign(units, units + length);
    g_free(units);
    g_free(normal);
    g_free(utf8);
    return composed;
}

// Appends one combining sequence (a character and the combining marks after
// it): its NFC form when Windows-1252 holds all of it; otherwise its base
// with those of the marks that compose with it into a character 1252 holds,
// then the other marks each on its own.
void AppendSequence(Windows1252& converter, const gunichar* text, std::size_t n, std::string& out) {
    char byte;
    if (n == 1 && text[0] < 0x300 && converter.Convert(text[0], byte)) {
        out += byte;  // below the combining marks, every character is its own NFC
        return;
    }
    const std::vector<gunichar> whole = Composed(text, n);
    if (!whole.empty() && converter.ConvertAll(whole.data(), whole.size(), out)) return;

    // The base, composed on its own (a singleton such as U+212B) when 1252
    // holds that; then the marks in canonical order, as NFC takes them. A mark
    // joins the base when no mark left over before it blocks it (one of the
    // same or a higher combining class) and the pair composes into a
    // character 1252 holds.
    gunichar base = text[0];
    const std::vector<gunichar> alone = Composed(text, 1);
    if (alone.size() == 1 && converter.Convert(alone[0], byte)) base = alone[0];
    std::vector<gunichar> marks(text + 1, text + n);
    // GLib's ordering reads the first mark and counts up to len - 1: never
    // call it without one.
    if (marks.size() > 1) g_unicode_canonical_ordering(marks.data(), marks.size());
    std::vector<gunichar> left;
    gint blocking = 0;
    for (const gunichar mark : marks) {
        const gint markClass = g_unichar_combining_class(mark);
        gunichar pair = 0;
        if (blocking < markClass && g_unichar_compose(base, mark, &pair) &&
            converter.Convert(pair, byte)) {
            base = pair;
        } else {
            left.push_back(mark);
            blocking = std::max(blocking, markClass);
        }
    }
    converter.ConvertEach(&base, 1, out);
    converter.ConvertEach(left.data(), left.size(), out);
}

// target becomes the `count` UTF-16LE code units at `units` in Windows-1252.
// Every unit gives at most one byte, so count bytes always suffice.
bool ToWindows1252(Chaine& target, const unsigned char* units, std::uint32_t count) {
    Windows1252 converter;
    if (!converter.IsOpen()) return false;
    // The characters, up to a U+0000; an unpaired surrogate stands as U+FFFD,
    // which 1252 lacks and which composes with nothing.
    std::vector<gunichar> text;
    text.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t unit = U16(units + 2 * i);
        if (unit == 0) break;
        if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(U16(units + 2 * i + 2))) {
            const std::uint16_t low = U16(units + 2 * ++i);
            text.push_back(0x10000 + ((gunichar{unit} - 0xD800) << 10) + (low - 0xDC00));
        } else {
            text.push_back(IsHighSurrogate(unit) || IsLowSurrogate(unit) ? 0xFFFD : unit);
        }
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start + 1;
        while (end < text.size() && g_unichar_combining_class(text[end]) != 0) ++end;
        AppendSequence(converter, text.data() + start, end - start, out);
        start = end;
    }
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), count));
    char* const buffer = target.GetEmptyBuffer(count);
    std::memcpy(buffer, out.data(), length);
    target.ReleaseBuffer(static_cast<int>(length));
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
