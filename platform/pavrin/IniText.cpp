#include "platform/pavrin/IniText.h"

#include <cstdint>

namespace pylo::ini {

namespace {

constexpr std::string_view kLineBreaks = "\r\n";

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

Chaine ToChaine(std::string_view text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string_view View(const Chaine& text) {
    return std::string_view(text.Text(), text.Length());
}

// The value of a quoted form ("..." with escapes), or false when text is not
// exactly one such form. An unknown escape keeps its backslash.
bool Unquote(std::string_view text, std::string& out) {
    if (text.size() < 2 || text.front() != '"') return false;
    out.clear();
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return i + 1 == text.size();
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 == text.size()) return false;
        switch (text[i + 1]) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += '\\';
                continue;  // the next character is read as it stands
        }
        ++i;
    }
    return false;  // no closing quote
}

// What section names and keys have in common.
bool IsWritableName(std::string_view name) {
    return !name.empty() && name.find_first_of(kLineBreaks) == std::string_view::npos &&
           !IsBlank(name.front()) && !IsBlank(name.back()) && name.front() != ';' &&
           name.front() != '[';
}

}  // namespace

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

Line ReadLine(std::string_view line) {
    Line result;
    line = Trim(line);
    if (line.empty() || line.front() == ';') return result;
    const bool zero = line.find('\0') != std::string_view::npos;

    if (line.front() == '[') {
        const std::size_t close = line.find(']');
        const std::string_view name = close == std::string_view::npos || zero
                                          ? std::string_view()
                                          : Trim(line.substr(1, close - 1));
        if (name.empty()) {
            result.kind = LineKind::kBadSection;
            return result;
        }
        result.kind = LineKind::kSection;
        result.name = ToChaine(name);
        return result;
    }

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || zero) return result;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) return result;
    const std::string_view raw = Trim(line.substr(equals + 1));
    result.kind = LineKind::kValue;
    result.name = ToChaine(key);
    std::string unquoted;
    result.value = Unquote(raw, unquoted) ? ToChaine(unquoted) : ToChaine(raw);
    return result;
}

bool IsWritableSectionName(const Chaine& name) {
    return IsWritableName(View(name)) && name.Find(']') < 0;
}

bool IsWritableKey(const Chaine& key) {
    return IsWritableName(View(key)) && key.Find('=') < 0;
}

bool NeedsQuotes(const Chaine& value) {
    const std::string_view text = View(value);
    if (text.empty()) return false;
    return text.find_first_of(kLineBreaks) != std::string_view::npos || IsBlank(text.front()) ||
           IsBlank(text.back()) || text.front() == '"';
}

void AppendValue(std::string& out, const Chaine& value) {
    const std::string_view text = View(value);
    if (!NeedsQuotes(value)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
                break;
        }
    }
    out += '"';
}

}  // namespace pylo::ini
