#include "platform/tesmo/mime/HeaderText.h"

#include <glib.h>

#include <strings.h>
#include <cstring>

#include "platform/tesmo/mime/Windows1252.h"

namespace EMapi {

namespace {

constexpr std::size_t kMaxWord = 75;

bool IsUndefined(unsigned char c) {
    return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

bool HasUndefined(std::string_view bytes) {
    for (const char c : bytes) {
        if (IsUndefined(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// RFC 2047 Q encoding keeps these in clear, in any header, phrases included.
bool IsQSafe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

void AppendQ(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (IsQSafe(c)) {
        out += static_cast<char>(c);
    } else if (c == ' ') {
        out += '_';
    } else {
        out += {'=', kHex[c >> 4], kHex[c & 0x0F]};
    }
}

// The length of the UTF-8 character that starts with lead (valid UTF-8).
std::size_t Utf8Length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Whether charset (an encoded word's, maybe with an RFC 2231 "*language")
// names Windows-1252, which GMime converts with iconv's.
bool IsWindows1252(std::string_view charset) {
    const std::string name(charset.substr(0, charset.find('*')));
    for (const char* alias :
         {"windows-1252", "windows1252", "cp1252", "cp-1252", "x-cp1252", "ms-ansi"}) {
        if (strcasecmp(name.c_str(), alias) == 0) return true;
    }
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DecodeQ(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            bytes += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

std::string DecodeB(std::string_view text) {
    const std::string copy(text);
    gsize length = 0;
    guchar* decoded = g_base64_decode(copy.c_str(), &length);
    std::string bytes(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
    return bytes;
}

std::string Utf8Word(std::string_view windows1252) {
    const std::string utf8 = Windows1252::ToUtf8(windows1252);
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(utf8.data()), utf8.size());
    std::string word = std::string("=?utf-8?B?") + base64 + "?=";
    g_free(base64);
    return word;
}

// raw with its windows-1252 encoded words that hold an undefined byte
// rewritten as UTF-8 ones; false when there is none.
bool RecodeWords(std::string_view raw, std::string& out_r) {
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = raw.find("=?", pos);
        if (start == std::string_view::npos) break;
        pos = start + 2;
        const std::size_t mark = raw.find('?', start + 2);
        if (mark == std::string_view::npos || mark + 2 >= raw.size() || raw[mark + 2] != '?') {
            continue;
        }
        const char encoding = raw[mark + 1];
        const std::size_t end = raw.find("?=", mark + 3);
        if (end == std::string_view::npos) break;
        const std::string_view charset = raw.substr(start + 2, mark - start - 2);
        const std::string_view text = raw.substr(mark + 3, end - mark - 3);
        if (charset.find_first_of(" \t\r\n") != std::string_view::npos ||
            text.find_first_of("\r\n") != std::string_view::npos ||
            std::strchr("QqBb", encoding) == nullptr || !IsWindows1252(charset)) {
            continue;
        }
        const std::string bytes =
            encoding == 'Q' || encoding == 'q' ? DecodeQ(text) : DecodeB(text);
        pos = end + 2;
        if (!HasUndefined(bytes)) continue;
        out.append(raw.substr(copied, start - copied));
        out += Utf8Word(bytes);
        copied = pos;
    }
    if (copied == 0) return false;
    out.append(raw.substr(copied));
    out_r = std::move(out);
    return true;
}

// text with each blank-separated run of 8-bit bytes that holds an undefined
// byte and is not UTF-8 converted from Windows-1252; false when there is none.
bool RecodeRuns(std::string_view text, std::string& out_r) {
    std::string out;
    bool changed = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t blank = text.find_first_of(" \t\r\n", pos);
        const std::size_t end = blank == std::string_view::npos ? text.size() : blank + 1;
        const std::string_view run = text.substr(pos, end - pos);
        if (HasUndefined(run) &&
            !g_utf8_validate(run.data(), static_cast<gssize>(run.size()), nullptr)) {
            out += Windows1252::ToUtf8(run);
            changed = true;
        } else {
            out.append(run);
        }
        pos = end;
    }
    if (changed) out_r = std::move(out);
    return changed;
}

}  // namespace

bool HeaderText::NeedsEncoding(const pylo::Chaine& text) {
    const std::string_view bytes(text.Text(), text.Length());
    if (bytes.empty()) return false;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return true;
    }
    return bytes.front() == ' ' || bytes.back() == ' ' ||
           bytes.find("=?") != std::string_view::npos;
}

std::string HeaderText::EncodedWords(const pylo::Chaine& text) {
    const std::string_view original(text.Text(), text.Length());
    const bool utf8 = HasUndefined(original);
    const std::string bytes = utf8 ? Windows1252::ToUtf8(original) : std::string(original);
    const std::string prefix = utf8 ? "=?utf-8?Q?" : "=?windows-1252?Q?";
    std::string out;
    std::string word;
    const auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += "\n ";
        out += prefix + word + "?=";
        word.clear();
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length =
            utf8 ? Utf8Length(static_cast<unsigned char>(bytes[i])) : std::size_t{1};
        std::string token;
        for (std::size_t k = i; k < i + length && k < bytes.size(); ++k) {
            AppendQ(token, static_cast<unsigned char>(bytes[k]));
        }
        if (prefix.size() + word.size() + token.size() + 2 > kMaxWord) flush();
        word += token;
        i += length;
    }
    flush();
    return out;
}

bool HeaderText::RecodeUndefinedBytes(std::string_view raw, std::string& recoded_r) {
    if (!HasUndefined(raw) && raw.find("=?") == std::string_view::npos) return false;
    std::string words;
    const bool wordsChanged = RecodeWords(raw, words);
    std::string runs;
    const bool runsChanged = RecodeRuns(wordsChanged ? std::string_view(words) : raw, runs);
    if (!wordsChanged && !runsChanged) return false;
    recoded_r = runsChanged ? std::move(runs) : std::move(words);
    return true;
}

}  // namespace EMapi
