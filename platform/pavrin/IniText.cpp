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

std::string_view View(const Chaine& text) {
    return std::string_view(text.Text(), text.Length());
}

// The value of text in the escaped form: "..." with \\, \", \r and \n for a
// backslash, a double quote, CR and LF, and neither a lone backslash nor a
// bare double quote inside. False when text is not in that form.
bool Unescape(std::string_view text, std::string& out) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    text = text.substr(1, text.size() - 2);
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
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
            default:
                return false;
        }
    }
    return true;
}

// Whether a Windows reader takes the first and last byte of text off as a
// pair of enclosing quotes.
bool IsEnclosed(std::string_view text) {
    return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
           text.back() == text.front();
}

// Whether a Windows reader would drop c at either end of a value. It may
// count more bytes as blanks than the reader here does.
bool MayBeDropped(char c) {
    return IsBlank(c) || c == '\v' || c == '\f';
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

Line ReadLine(std::string_view line, bool escaped, std::string& scratch, bool zeroFree) {
    Line result;
    line = Trim(line);
    if (line == kEscapeNote) {
        result.kind = LineKind::kEscapeNote;
        return result;
    }
    if (line.empty() || line.front() == ';') return result;
    const bool zero = !zeroFree && line.find('\0') != std::string_view::npos;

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
        result.name = name;
        return result;
    }

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || zero) return result;
    const std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) return result;
    const std::string_view raw = Trim(line.substr(equals + 1));
    result.kind = LineKind::kValue;
    result.name = key;
    if (escaped && Unescape(raw, scratch)) {
        result.value = scratch;
    } else {
        result.value = IsEnclosed(raw) ? raw.substr(1, raw.size() - 2) : raw;
    }
    return result;
}

bool IsWritableSectionName(const Chaine& name) {
    return IsWritableName(View(name)) && name.Find(']') < 0;
}

bool IsWritableKey(const Chaine& key) {
    return IsWritableName(View(key)) && key.Find('=') < 0;
}

ValueForm FormOf(const Chaine& value) {
    const std::string_view text = View(value);
    if (text.find_first_of(kLineBreaks) != std::string_view::npos) return ValueForm::kEscaped;
    if (!IsEnclosed(text) &&
        (text.empty() || (!MayBeDropped(text.front()) && !MayBeDropped(text.back()))))
        return ValueForm::kVerbatim;
    return ValueForm::kInDoubleQuotes;
}

namespace {

void AppendValue(std::string& out, const Chaine& value, ValueForm form) {
    const std::string_view text = View(value);
    switch (form) {
        case ValueForm::kVerbatim:
            out += text;
            return;
        case ValueForm::kInDoubleQuotes:
            out += '"';
            out += text;
            out += '"';
            return;
        case ValueForm::kEscaped:
            break;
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

}  // namespace

void AppendValueLine(std::string& out, const Chaine& key, const Chaine& value) {
    const ValueForm form = FormOf(value);
    if (form == ValueForm::kEscaped) {
        out += kEscapeNote;
        out += "\r\n";
    }
    out += View(key);
    out += '=';
    AppendValue(out, value, form);
    out += "\r\n";
}

}  // namespace pylo::ini
