#include "foundation/resources/FormatResource.h"

#include <cstring>
#include <vector>

#include "foundation/resources/LoadString.h"

namespace pylo {

namespace {

constexpr std::size_t kMaxLength = 0x7FFFFFFEu;
constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

// Walks pattern once: counts the characters of the result, and also writes
// them when out is not null. kFailed for a malformed pattern, a missing
// insert or a result longer than kMaxLength.
std::size_t Expand(const char* pattern, const char* const* inserts, std::size_t count, char* out) {
    std::size_t length = 0;
    auto put = [&](const char* text, std::size_t n) {
        if (n > kMaxLength - length) return false;
        if (out != nullptr) std::memcpy(out + length, text, n);
        length += n;
        return true;
    };
    for (const char* p = pattern; *p != '\0';) {
        const char* literal = p;
        while (*p != '\0' && *p != '%') ++p;
        if (!put(literal, static_cast<std::size_t>(p - literal))) return kFailed;
        if (*p == '\0') break;
        const char c = p[1];
        p += 2;
        if (c >= '1' && c <= '9') {
            std::size_t n = static_cast<std::size_t>(c - '0');
            if (*p >= '0' && *p <= '9') n = 10 * n + static_cast<std::size_t>(*p++ - '0');
            if (*p == '!') {
                if (p[1] != 's' || p[2] != '!') return kFailed;
                p += 3;
            }
            if (n > count) return kFailed;
            const char* insert = inserts[n - 1];
            if (!put(insert, std::strlen(insert))) return kFailed;
            continue;
        }
        switch (c) {
            case '0':
                return length;
            case '%':
            case '!':
            case '.':
            case ' ':
                if (!put(&c, 1)) return kFailed;
                break;
            case 'n':
                if (!put("\r\n", 2)) return kFailed;
                break;
            case 'r':
                if (!put("\r", 1)) return kFailed;
                break;
            case 't':
                if (!put("\t", 1)) return kFailed;
                break;
            default:  // an unknown escape, or '%' ending the pattern
                return kFailed;
        }
    }
    return length;
}

bool IsResourceId(const char* text) {
    return reinterpret_cast<std::uintptr_t>(text) < 0x10000u;
}

}  // namespace

bool FormatInserts(Chaine& target, const char* pattern, const char* const* inserts,
                   std::size_t count) {
    if (pattern == nullptr || (count > 0 && inserts == nullptr)) return false;
    // Null inserts read as empty strings and resource ids as their strings,
    // as a Chaine built from them would.
    std::vector<Chaine> loaded;
    loaded.reserve(count);
    std::vector<const char*> texts(inserts, inserts + count);
    for (const char*& text : texts) {
        if (IsResourceId(text)) {
            loaded.emplace_back(text);
            text = loaded.back().Text();
        }
    }
    const std::size_t length = Expand(pattern, texts.data(), count, nullptr);
    if (length == kFailed) return false;
    // An insert may point into target's block: keep the old block alive
    // while the new one is filled.
    const Chaine old = target;
    char* buffer = target.GetEmptyBuffer(static_cast<std::uint32_t>(length));
    Expand(pattern, texts.data(), count, buffer);
    target.ReleaseBuffer(static_cast<int>(length));
    return true;
}

bool FormatResourceInserts(Chaine& target, std::uint16_t id, const char* const* inserts,
                           std::size_t count) {
    Chaine pattern;
    if (!LoadString(pattern, id)) return false;
    return FormatInserts(target, pattern, inserts, count);
}

}  // namespace pylo
