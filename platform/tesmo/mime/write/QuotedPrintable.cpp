#include "platform/tesmo/mime/write/QuotedPrintable.h"

#include <algorithm>

namespace EMapi {

namespace {
constexpr std::size_t kMaxLine = 76;
constexpr char kHex[] = "0123456789ABCDEF";
}  // namespace

std::string QuotedPrintable::Encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "\r\n") == 0) {
            out += '\n';
            column = 0;
            i += 2;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const bool lineEnds = i + 1 == text.size() || text.compare(i + 1, 2, "\r\n") == 0;
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
        std::size_t width = literal ? 1 : 3;
        // One column is kept for the "=" of a soft break.
        if (column + width > kMaxLine - 1) {
            out += "=\n";
            column = 0;
        }
        if (column == 0 && (c == '.' || (c == 'F' && text.compare(i, 5, "From ") == 0))) {
            literal = false;
            width = 3;
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
        column += width;
        ++i;
    }
    // A text that does not end with a line break ends with a soft one: the
    // line end that every writer adds to the last line then decodes to
    // nothing.
    if (!text.empty() &&
        text.substr(text.size() - std::min<std::size_t>(2, text.size())) != "\r\n") {
        out += "=\n";
    }
    return out;
}

}  // namespace EMapi
