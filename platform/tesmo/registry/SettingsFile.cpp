#include "platform/tesmo/registry/SettingsFile.h"

#include <algorithm>

namespace pylo {
namespace {

using Kind = ERegValue::Kind;

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The UTF-8 byte-order mark, which some editors put at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Written at the top of a file the store creates.
constexpr const char* kFileHeader[] = {
    "# Pylo settings. One [section] per key, one value per line:",
    "#   name = s:\"text\"  (\\\\ \\\" \\n \\r \\t \\xHH escapes; bytes are Windows-1252)",
    "#   name = n:42      (unsigned 32-bit number)",
    "#   name = b:AAEC    (binary bytes, base64)",
    "",
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::size_t SkipBlanks(std::string_view s, std::size_t pos) {
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    return pos;
}

std::string_view TrimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string_view View(const Chaine& c) {
    return std::string_view(c.Text(), c.Length());
}

Chaine ToChaine(std::string_view s) {
    return Chaine(s.data(), static_cast<std::uint32_t>(s.size()));
}

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void AppendQuoted(std::string& out, std::string_view bytes) {
    out += '"';
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b >= 0x20 && b <= 0x7E) {
                    out += c;
                } else {
                    out += "\\x";
                    out += kHexDigits[b >> 4];
                    out += kHexDigits[b & 0xF];
                }
        }
    }
    out += '"';
}

// Reads the quoted text starting at s[pos] == '"'; pos moves past the closing
// quote. False for a missing quote, a bad escape or a zero byte.
bool ReadQuoted(std::string_view s, std::size_t& pos, std::string& out) {
    out.clear();
    std::size_t i = pos + 1;
    while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') {
            pos = i;
            return true;
        }
        if (c == '\0') return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return false;
        const char e = s[i++];
        switch (e) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                if (i + 2 > s.size()) return false;
                const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
                if (hi < 0 || lo < 0 || (hi | lo) == 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

void AppendBase64(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool ReadBase64(std::string_view s, std::string& out) {
    out.clear();
    if (s.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        const std::size_t pad = last ? (s[i + 3] == '=' ? (s[i + 2] == '=' ? 2 : 1) : 0) : 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = k >= 4 - pad ? 0 : Base64Value(s[i + k]);
            if (d < 0) return false;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return true;
}

bool ReadNumber(std::string_view s, std::uint32_t& number) {
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    number = static_cast<std::uint32_t>(v);
    return true;
}

// `name = tag:value` from s[pos] on (pos at the first non-blank byte).
bool ReadValueLine(std::string_view s, std::size_t pos, Chaine& name, SettingValue& value) {
    std::string text;
    if (s[pos] == '"') {
        if (!ReadQuoted(s, pos, text)) return false;
        pos = SkipBlanks(s, pos);
        if (pos >= s.size() || s[pos] != '=') return false;
    } else {
        const std::size_t eq = s.find('=', pos);
        if (eq == std::string_view::npos) return false;
        const std::string_view bare = TrimBlanks(s.substr(pos, eq - pos));
        if (bare.empty() || bare.find('\0') != std::string_view::npos) return false;
        text.assign(bare);
        pos = eq;
    }
    name = ToChaine(text);

    pos = SkipBlanks(s, pos + 1);
    if (pos + 2 > s.size() || s[pos + 1] != ':') return false;
    const char tag = s[pos];
    pos += 2;
    value = SettingValue();
    switch (tag) {
        case 's':
        case 'S':
            if (pos >= s.size() || s[pos] != '"' || !ReadQuoted(s, pos, value.bytes)) return false;
            value.kind = Kind::String;
            return SkipBlanks(s, pos) == s.size();
        case 'n':
        case 'N':
            value.kind = Kind::Number;
            return ReadNumber(TrimBlanks(s.substr(pos)), value.number);
        case 'b':
        case 'B':
            value.kind = Kind::Binary;
            return ReadBase64(TrimBlanks(s.substr(pos)), value.bytes);
        default:
            return false;
    }
}

// "[name]" from s[pos] == '['; section is the normalised name.
bool ReadHeader(std::string_view s, std::size_t pos, Chaine& section) {
    pos = SkipBlanks(s, pos + 1);
    std::string text;
    if (pos < s.size() && s[pos] == '"') {
        if (!ReadQuoted(s, pos, text)) return false;
        pos = SkipBlanks(s, pos);
        if (pos >= s.size() || s[pos] != ']') return false;
    } else {
        const std::size_t close = s.find(']', pos);
        if (close == std::string_view::npos) return false;
        const std::string_view bare = TrimBlanks(s.substr(pos, close - pos));
        if (bare.find('\0') != std::string_view::npos) return false;
        text.assign(bare);
        pos = close;
    }
    if (SkipBlanks(s, pos + 1) != s.size()) return false;
    section = SettingsFile::SectionName(ToChaine(text));
    return true;
}

void AppendName(std::string& out, std::string_view name, bool slashes) {
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [slashes](char c) {
        return IsNameChar(c) || (slashes && c == '/');
    });
    if (bare)
        out += name;
    else
        AppendQuoted(out, name);
}

std::string HeaderLine(const Chaine& section) {
    std::string line = "[";
    if (!section.IsEmpty()) AppendName(line, View(section), true);
    line += ']';
    return line;
}

std::string ValueLine(const Chaine& name, const SettingValue& value) {
    std::string line;
    AppendName(line, View(name), false);
    line += " = ";
    switch (value.kind) {
        case Kind::String:
            line += "s:";
            AppendQuoted(line, value.bytes);
            break;
        case Kind::Number:
            line += "n:";
            line += std::to_string(value.number);
            break;
        case Kind::Binary:
            line += "b:";
            AppendBase64(line, value.bytes);
            break;
        case Kind::None:
            break;
    }
    return line;
}

bool IsBlankLine(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return IsBlank(c) || c == '\r'; });
}

}  // namespace

SettingsFile::SettingsFile() {
    sections_.emplace_back();
}

SettingsFile SettingsFile::Parse(std::string_view text) {
    SettingsFile file;
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        file.byteOrderMark_ = true;
        text.remove_prefix(kByteOrderMark.size());
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        file.AddLine(text.substr(start, end - start));
        start = end + 1;
    }
    file.current_ = 0;
    return file;
}

void SettingsFile::AddLine(std::string_view raw) {
    std::string_view s = raw;
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    const std::size_t pos = SkipBlanks(s, 0);
    if (pos < s.size() && s[pos] == '[') {
        Chaine name;
        const bool readable = ReadHeader(s, pos, name);
        if (readable) {
            if (const std::uint32_t* at = index_.Lookup(name)) {
                current_ = *at;
                return;
            }
        }
        current_ = static_cast<std::uint32_t>(sections_.size());
        Section& section = sections_.emplace_back();
        section.hasHeader = true;
        section.usable = readable;
        section.header.assign(raw);
        if (readable) {
            section.name = name;
            index_[name] = current_;
        }
        return;
    }
    Line line;
    line.text.assign(raw);
    if (sections_[current_].usable && pos < s.size() && s[pos] != '#' && s[pos] != ';')
        line.isValue = ReadValueLine(s, pos, line.name, line.value);
    if (!line.isValue) {
        line.name = Chaine();
        line.value = SettingValue();
    }
    sections_[current_].lines.push_back(std::move(line));
}

std::string SettingsFile::Text() const {
    std::string out;
    if (byteOrderMark_) out += kByteOrderMark;
    for (const Section& section : sections_) {
        if (section.hasHeader) {
            out += section.header;
            out += '\n';
        }
        for (const Line& line : section.lines) {
            out += line.text;
            out += '\n';
        }
    }
    return out;
}

Chaine SettingsFile::SectionName(const Chaine& subKey) {
    std::string out;
    std::string_view rest = View(subKey);
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of("/\\");
        const std::string_view part = rest.substr(0, cut);
        if (!part.empty()) {
            if (!out.empty()) out += '/';
            out += part;
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return ToChaine(out);
}

int SettingsFile::SectionIndex(const Chaine& section) const {
    const std::uint32_t* at = index_.Lookup(section);
    return at == nullptr ? -1 : static_cast<int>(*at);
}

bool SettingsFile::HasSection(const Chaine& section) const {
    return SectionIndex(section) >= 0;
}

const SettingValue* SettingsFile::Find(const Chaine& section, const Chaine& name) const {
    const int at = SectionIndex(section);
    if (at < 0) return nullptr;
    for (const Line& line : sections_[static_cast<std::size_t>(at)].lines)
        if (line.isValue && line.name.EqualsNoCase(name)) return &line.value;
    return nullptr;
}

std::uint32_t SettingsFile::EnsureSection(const Chaine& section, bool& created) {
    const int at = SectionIndex(section);
    created = at < 0;
    if (!created) return static_cast<std::uint32_t>(at);

    const bool emptyFile = sections_.size() == 1 && sections_[0].lines.empty();
    if (emptyFile) {
        for (const char* line : kFileHeader)
            sections_[0].lines.push_back(Line{line, false, Chaine(), {}});
    } else {
        // A blank line between the last section and the new one.
        const Section& last = sections_.back();
        const std::string& lastLine = last.lines.empty() ? last.header : last.lines.back().text;
        if (!IsBlankLine(lastLine)) sections_.back().lines.push_back(Line{});
    }
    Section& added = sections_.emplace_back();
    added.hasHeader = true;
    added.usable = true;
    added.name = section;
    added.header = HeaderLine(section);
    const auto index = static_cast<std::uint32_t>(sections_.size() - 1);
    index_[section] = index;
    return index;
}

bool SettingsFile::AddSection(const Chaine& section) {
    bool created = false;
    EnsureSection(section, created);
    return created;
}

bool SettingsFile::Set(const Chaine& section, const Chaine& name, const SettingValue& value) {
    bool changed = false;
    std::vector<Line>& lines = sections_[EnsureSection(section, changed)].lines;

    std::size_t first = lines.size();
    for (std::size_t i = 0; i < lines.size();) {
        if (!lines[i].isValue || !lines[i].name.EqualsNoCase(name)) {
            ++i;
        } else if (first == lines.size()) {
            first = i++;
        } else {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
        }
    }
    if (first < lines.size()) {
        Line& line = lines[first];
        if (line.value == value) return changed;
        line.value = value;
        line.text = ValueLine(line.name, value);
        return true;
    }

    // After the last value; in a section without values, after its last
    // line that is not blank, so that a blank line before the next header
    // stays there.
    std::size_t at = 0;
    bool anyValue = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].isValue) {
            at = i + 1;
            anyValue = true;
        }
    }
    if (!anyValue) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!IsBlankLine(lines[i].text)) at = i + 1;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                 Line{ValueLine(name, value), true, name, value});
    return true;
}

bool SettingsFile::Remove(const Chaine& section, const Chaine& name) {
    const int at = SectionIndex(section);
    if (at < 0) return false;
    std::vector<Line>& lines = sections_[static_cast<std::size_t>(at)].lines;
    const auto removed = std::remove_if(lines.begin(), lines.end(), [&name](const Line& line) {
        return line.isValue && line.name.EqualsNoCase(name);
    });
    const bool changed = removed != lines.end();
    lines.erase(removed, lines.end());
    return changed;
}

bool SettingsFile::Clean(const Chaine& section) {
    const int at = SectionIndex(section);
    if (at < 0) return false;
    std::vector<Line>& lines = sections_[static_cast<std::size_t>(at)].lines;
    const auto removed =
        std::remove_if(lines.begin(), lines.end(), [](const Line& line) { return line.isValue; });
    const bool changed = removed != lines.end();
    lines.erase(removed, lines.end());
    return changed;
}

}  // namespace pylo
