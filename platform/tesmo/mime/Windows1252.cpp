#include "platform/tesmo/mime/Windows1252.h"

#include <iconv.h>

#include <strings.h>
#include <cerrno>
#include <cstdint>

#include "platform/tesmo/mime/GMimeLibrary.h"

namespace EMapi {

namespace {

// The characters of bytes 0x80 to 0x9F; the undefined ones map to themselves.
constexpr char32_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char ByteFor(char32_t c) {
    if (c == 0) return '?';
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i) {
        if (kHigh[i] == c) return static_cast<char>(0x80 + i);
    }
    return '?';
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 character at text[i]; returns its length, 0 when the
// bytes there are not a valid sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t min;
    if (b0 < 0x80) {
        c = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

pylo::Chaine ToChaine(const std::string& bytes) {
    return pylo::Chaine(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The bytes unchanged but for NUL.
pylo::Chaine AsIs(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) {
        if (c == '\0') c = '?';
    }
    return ToChaine(out);
}

bool Is(const char* charset, const char* name) {
    return strcasecmp(charset, name) == 0;
}

}  // namespace

pylo::Chaine Windows1252::FromUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(utf8, i, c);
        if (length == 0) {
            out += '?';
            ++i;
            continue;
        }
        out += ByteFor(c);
        i += length;
    }
    return ToChaine(out);
}

std::string Windows1252::ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char byte : text) {
        const auto b = static_cast<unsigned char>(byte);
        AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : static_cast<char32_t>(b));
    }
    return out;
}

pylo::Chaine Windows1252::FromCharset(std::string_view bytes, const char* charset) {
    if (charset == nullptr || *charset == '\0' || Is(charset, "windows-1252") ||
        Is(charset, "cp1252") || Is(charset, "us-ascii") || Is(charset, "ascii")) {
        return AsIs(bytes);
    }
    if (Is(charset, "utf-8") || Is(charset, "utf8")) return FromUtf8(bytes);
    GMimeLibrary::Init();
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return AsIs(bytes);
    std::string utf8;
    utf8.reserve(bytes.size() * 2 + 16);
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (true) {
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t done = iconv(cd, inLeft > 0 ? &in : nullptr, &inLeft, &out, &outLeft);
        utf8.append(buffer, sizeof buffer - outLeft);
        if (done != static_cast<std::size_t>(-1)) {
            if (inLeft == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        // An invalid or truncated sequence: one "?" for its first byte.
        utf8 += '?';
        if (inLeft == 0) break;
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    g_mime_iconv_close(cd);
    return FromUtf8(utf8);
}

bool Windows1252::IsUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(bytes, i, c);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string Windows1252::NameToUtf8(std::string_view bytes) {
    return IsUtf8(bytes) ? std::string(bytes) : ToUtf8(bytes);
}

}  // namespace EMapi
