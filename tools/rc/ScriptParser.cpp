#include "tools/rc/ScriptParser.h"

#include <optional>
#include <utility>
#include <vector>

namespace pylo::rc {

namespace {

using Node = DialogTemplate::Node;
using Kind = DialogTemplate::Kind;

constexpr std::size_t kMaxUnits = 0xFFFF;

struct Token {
    enum class Type { kWord, kNumber, kString };
    Type type;
    std::string word;
    std::uint16_t number = 0;
    std::u16string text;
};

struct Line {
    int number;
    std::vector<Token> tokens;
};

// Thrown inside the parser, turned into the error text by ParseScript.
struct Failure {
    int line;
    std::string message;
};

[[noreturn]] void Fail(int line, std::string message) {
    throw Failure{line, std::move(message)};
}

// Decodes the UTF-8 sequence at s[i], advancing i. Overlong forms, surrogates
// and code points above U+10FFFF are refused.
bool DecodeUtf8(std::string_view s, std::size_t& i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    std::size_t extra;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    return true;
}

void AppendUtf16(std::u16string& text, char32_t cp) {
    if (cp < 0x10000) {
        text.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string Describe(char32_t cp) {
    if (cp > 0x20 && cp < 0x7F) return std::string("'") + static_cast<char>(cp) + "'";
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "U+";
    for (int shift = cp > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4)
        text += kHex[(cp >> shift) & 0xF];
    return text;
}

std::string Describe(const Token& token) {
    switch (token.type) {
        case Token::Type::kWord:
            return "'" + token.word + "'";
        case Token::Type::kNumber:
            return "number " + std::to_string(token.number);
        case Token::Type::kString:
            break;
    }
    return "string";
}

// The string literal starting at line[pos] (the opening quote); pos moves
// past the closing quote.
std::u16string ReadString(std::string_view line, std::size_t& pos, int number) {
    std::u16string text;
    ++pos;
    while (true) {
        if (pos == line.size()) Fail(number, "string not closed on its line");
        char32_t cp;
        if (!DecodeUtf8(line, pos, cp)) Fail(number, "invalid UTF-8");
        if (cp == '"') return text;
        if (cp == '\\') {
            if (pos == line.size()) Fail(number, "string not closed on its line");
            const char e = line[pos++];
            switch (e) {
                case 'n':
                    cp = '\n';
                    break;
                case 'r':
                    cp = '\r';
                    break;
                case 't':
                    cp = '\t';
                    break;
                case '"':
                    cp = '"';
                    break;
                case '\\':
                    cp = '\\';
                    break;
                default:
                    Fail(number, "unknown escape '\\" + std::string(1, e) +
                                     "' (use \\n, \\r, \\t, \\\" or \\\\)");
            }
        } else if (cp < 0x20 || cp == 0x7F) {
            Fail(number,
                 "control character " + Describe(cp) + " in a string (write it as an escape)");
        }
        AppendUtf16(text, cp);
        if (text.size() > kMaxUnits) Fail(number, "string longer than 65535 UTF-16 code units");
    }
}

std::vector<Token> Tokenize(std::string_view line, int number) {
    // Comments may hold any text, but it must be UTF-8 too.
    for (std::size_t i = 0; i < line.size();) {
        char32_t cp;
        if (!DecodeUtf8(line, i, cp)) Fail(number, "invalid UTF-8");
    }
    std::vector<Token> tokens;
    std::size_t pos = 0;
    while (true) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos == line.size() || line[pos] == '#') break;
        const char c = line[pos];
        Token token;
        if (c == '"') {
            token.type = Token::Type::kString;
            token.text = ReadString(line, pos, number);
        } else if (IsDigit(c)) {
            token.type = Token::Type::kNumber;
            std::uint32_t value = 0;
            for (; pos < line.size() && IsDigit(line[pos]); ++pos) {
                value = 10 * value + static_cast<std::uint32_t>(line[pos] - '0');
                if (value > 0xFFFF) Fail(number, "number out of range (0 to 65535)");
            }
            if (pos < line.size() && (IsLetter(line[pos]) || line[pos] == '_')) {
                Fail(number, "malformed number");
            }
            token.number = static_cast<std::uint16_t>(value);
        } else if (IsLetter(c)) {
            token.type = Token::Type::kWord;
            const std::size_t start = pos;
            while (pos < line.size() &&
                   (IsLetter(line[pos]) || IsDigit(line[pos]) || line[pos] == '_')) {
                ++pos;
            }
            token.word = std::string(line.substr(start, pos - start));
        } else {
            std::size_t i = pos;
            char32_t cp = 0;
            DecodeUtf8(line, i, cp);
            Fail(number, "unexpected character " + Describe(cp));
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// The lines of text that hold tokens.
std::vector<Line> SplitLines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<Line> lines;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<Token> tokens = Tokenize(line, number);
        if (!tokens.empty()) lines.push_back(Line{number, std::move(tokens)});
    }
    return lines;
}

struct ControlWord {
    const char* word;
    Kind kind;
};

constexpr ControlWord kControls[] = {
    {"label", Kind::kLabel}, {"static", Kind::kStatic},   {"checkbox", Kind::kCheckBox},
    {"edit", Kind::kEdit},   {"listbox", Kind::kListBox}, {"button", Kind::kButton},
    {"ok", Kind::kOk},       {"cancel", Kind::kCancel},
};

struct FlagWord {
    const char* word;
    std::uint8_t flag;
};

constexpr FlagWord kFlags[] = {
    {"default", DialogTemplate::kDefault},
    {"digits", DialogTemplate::kDigits},
    {"password", DialogTemplate::kPassword},
};

class Parser {
public:
    Parser(std::vector<Line> lines, Script& script) : lines_(std::move(lines)), script_(script) {}

    void Run() {
        while (next_ < lines_.size()) {
            const Line& line = lines_[next_++];
            const Token& head = line.tokens[0];
            if (head.type != Token::Type::kWord) {
                Fail(line.number,
                     "expected 'language', 'strings' or 'dialog', found " + Describe(head));
            }
            if (head.word == "language") {
                language_ = NumberAt(line, 1, "a language id");
                EndAt(line, 2);
            } else if (head.word == "strings") {
                EndAt(line, 1);
                Strings(line, Current(line));
            } else if (head.word == "dialog") {
                Dialog(line, Current(line));
            } else if (head.word == "end") {
                Fail(line.number, "'end' without a block to close");
            } else {
                Fail(line.number,
                     "expected 'language', 'strings' or 'dialog', found " + Describe(head));
            }
        }
    }

private:
    LanguageEntries& Current(const Line& line) {
        if (!language_) Fail(line.number, "no language selected: write 'language <id>' first");
        return script_.languages[*language_];
    }

    static bool Is(const Line& line, std::size_t i, Token::Type type) {
        return i < line.tokens.size() && line.tokens[i].type == type;
    }

    static std::uint16_t NumberAt(const Line& line, std::size_t i, const char* what) {
        if (!Is(line, i, Token::Type::kNumber)) Fail(line.number, std::string("expected ") + what);
        return line.tokens[i].number;
    }

    static const std::u16string& StringAt(const Line& line, std::size_t i, const char* what) {
        if (!Is(line, i, Token::Type::kString)) Fail(line.number, std::string("expected ") + what);
        return line.tokens[i].text;
    }

    static void EndAt(const Line& line, std::size_t i) {
        if (i < line.tokens.size()) Fail(line.number, "unexpected " + Describe(line.tokens[i]));
    }

    static void AppendStrings(const Line& line, std::size_t from, std::u16string& text) {
        for (std::size_t i = from; i < line.tokens.size(); ++i) {
            if (line.tokens[i].type != Token::Type::kString) {
                Fail(line.number, "expected a string, found " + Describe(line.tokens[i]));
            }
            text += line.tokens[i].text;
            if (text.size() > kMaxUnits)
                Fail(line.number, "string longer than 65535 UTF-16 code units");
        }
    }

    void Strings(const Line& open, LanguageEntries& entries) {
        StringEntry* last = nullptr;
        while (next_ < lines_.size()) {
            const Line& line = lines_[next_++];
            const Token& head = line.tokens[0];
            if (head.type == Token::Type::kWord && head.word == "end") {
                EndAt(line, 1);
                return;
            }
            if (head.type == Token::Type::kNumber) {
                StringAt(line, 1, "the string's text");
                const auto [it, added] = entries.strings.try_emplace(head.number);
                if (!added) {
                    Fail(line.number, "string " + std::to_string(head.number) +
                                          " already defined in language " +
                                          std::to_string(*language_) + " at line " +
                                          std::to_string(it->second.line));
                }
                it->second.line = line.number;
                AppendStrings(line, 1, it->second.text);
                last = &it->second;
            } else if (head.type == Token::Type::kString) {
                if (last == nullptr)
                    Fail(line.number, "a continued string needs a string id above it");
                AppendStrings(line, 0, last->text);
            } else {
                Fail(line.number,
                     "expected a string id, a string or 'end', found " + Describe(head));
            }
        }
        Fail(open.number, "'strings' is not closed by 'end'");
    }

    void Dialog(const Line& open, LanguageEntries& entries) {
        const std::uint16_t id = NumberAt(open, 1, "a dialog id");
        if (id == 0) Fail(open.number, "a dialog id is 1 to 65535");
        DialogEntry entry;
        entry.line = open.number;
        entry.root.kind = Kind::kDialog;
        entry.root.id = id;
        entry.root.text = StringAt(open, 2, "the dialog's title");
        EndAt(open, 3);
        if (const auto it = entries.dialogs.find(id); it != entries.dialogs.end()) {
            Fail(open.number, "dialog " + std::to_string(id) + " already defined in language " +
                                  std::to_string(*language_) + " at line " +
                                  std::to_string(it->second.line));
        }
        controlIds_.clear();
        Body(open, "dialog", 1, entry.root);
        entries.dialogs.emplace(id, std::move(entry));
    }

    void UseControlId(const Line& line, std::uint16_t id) {
        if (id == 0) return;
        const auto [it, added] = controlIds_.try_emplace(id, line.number);
        if (!added) {
            Fail(line.number, "control id " + std::to_string(id) +
                                  " already used in this dialog at line " +
                                  std::to_string(it->second));
        }
    }

    // The elements of a container opened at line `open`, up to its "end".
    void Body(const Line& open, const std::string& what, int depth, Node& parent) {
        while (next_ < lines_.size()) {
            const Line& line = lines_[next_++];
            const Token& head = line.tokens[0];
            if (head.type != Token::Type::kWord) {
                Fail(line.number, "expected a control, 'column', 'row', 'group' or 'end', found " +
                                      Describe(head));
            }
            if (head.word == "end") {
                EndAt(line, 1);
                return;
            }
            if (depth + 1 > DialogTemplate::kMaxDepth) {
                Fail(line.number, "elements nested more than " +
                                      std::to_string(DialogTemplate::kMaxDepth) + " levels deep");
            }
            if (parent.children.size() == 0xFFFF)
                Fail(line.number, "more than 65535 elements in one container");
            parent.children.push_back(Element(line, depth + 1));
        }
        Fail(open.number, "'" + what + "' is not closed by 'end'");
    }

    Node Element(const Line& line, int depth) {
        const std::string& word = line.tokens[0].word;
        Node node;
        if (word == "column" || word == "row") {
            node.kind = word == "column" ? Kind::kColumn : Kind::kRow;
            EndAt(line, 1);
            Body(line, word, depth, node);
            return node;
        }
        if (word == "group") {
            node.kind = Kind::kGroup;
            std::size_t i = 1;
            if (Is(line, i, Token::Type::kNumber)) node.id = line.tokens[i++].number;
            node.text = StringAt(line, i, "the group's title");
            EndAt(line, i + 1);
            UseControlId(line, node.id);
            Body(line, word, depth, node);
            return node;
        }
        if (word == "stretch") {
            node.kind = Kind::kStretch;
            EndAt(line, 1);
            return node;
        }
        const ControlWord* control = nullptr;
        for (const ControlWord& c : kControls) {
            if (word == c.word) control = &c;
        }
        if (control == nullptr) Fail(line.number, "unknown element '" + word + "'");
        node.kind = control->kind;
        node.id = NumberAt(line, 1, "the control's id (0 for none)");
        std::size_t i = 2;
        if (Is(line, i, Token::Type::kString)) node.text = line.tokens[i++].text;
        for (; i < line.tokens.size(); ++i) {
            const Token& token = line.tokens[i];
            const FlagWord* flag = nullptr;
            if (token.type == Token::Type::kWord) {
                for (const FlagWord& f : kFlags) {
                    if (token.word == f.word) flag = &f;
                }
            }
            if (flag == nullptr) Fail(line.number, "expected a flag, found " + Describe(token));
            if ((DialogTemplate::AllowedFlags(node.kind) & flag->flag) == 0) {
                Fail(line.number,
                     "flag '" + std::string(flag->word) + "' does not apply to '" + word + "'");
            }
            node.flags |= flag->flag;
        }
        UseControlId(line, node.id);
        return node;
    }

    std::vector<Line> lines_;
    std::size_t next_ = 0;
    Script& script_;
    std::optional<std::uint16_t> language_;
    std::map<std::uint16_t, int> controlIds_;  // id -> line, in the current dialog
};

}  // namespace

bool ParseScript(std::string_view text, const std::string& fileName, Script& script,
                 std::string& error) {
    try {
        Parser parser(SplitLines(text), script);
        parser.Run();
        return true;
    } catch (const Failure& failure) {
        error = fileName + ":" + std::to_string(failure.line) + ": error: " + failure.message;
        return false;
    }
}

}  // namespace pylo::rc
