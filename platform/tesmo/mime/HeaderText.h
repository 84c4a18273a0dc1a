// HeaderText: the subject and display names of a mail header, Windows-1252
// text, as MimeWriter encodes them and as MimeReader hands them to GMime, so
// that every byte of them comes back: through this library and through any
// reader that follows RFC 2047 (Python's e-mail package, say).
//
// Writing. A text that a reader could not give back as it is goes as encoded
// words: one with a byte outside printable ASCII, a blank at either end
// (readers trim header values), or "=?" anywhere (lenient decoders, GMime and
// Python among them, decode what looks like an encoded word even inside a
// quoted string). Encoded words are declared windows-1252, except for a
// text holding one of the five bytes that code page leaves undefined (0x81,
// 0x8D, 0x8F, 0x90, 0x9D): no windows-1252 decoder reads those (iconv and
// Python both refuse them), so such a text goes as UTF-8, the five bytes
// being the C1 controls of the same value (Windows1252.h).
//
// Reading. GMime decodes windows-1252 through iconv and so turns those five
// bytes into "?", in encoded words and in undeclared 8-bit text alike.
// RecodeUndefinedBytes gives the raw value of a header with exactly the
// parts that hold them recoded as UTF-8, for GMime to decode the rest as it
// would have.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Chaine.h"

namespace EMapi {

class HeaderText {
public:
    // Whether text must go as encoded words to come back unchanged (above).
    static bool NeedsEncoding(const pylo::Chaine& text);

    // text as RFC 2047 Q-encoded words, each at most 75 characters and never
    // splitting a character, separated by "\n " (a folded line; the writer
    // turns "\n" into the mail's line end). Empty for an empty text.
    static std::string EncodedWords(const pylo::Chaine& text);

    // raw (a header's value as the mail has it) with every encoded word
    // declared Windows-1252 (windows-1252, cp1252 and their usual aliases, a
    // language suffix allowed) whose bytes hold one of the five undefined
    // bytes rewritten as a UTF-8 encoded word, and every blank-separated run
    // of undeclared 8-bit text that holds one of them and is not UTF-8
    // converted to UTF-8 from Windows-1252. True with recoded_r set when
    // something was rewritten; false, recoded_r untouched, when GMime reads
    // raw right as it is.
    static bool RecodeUndefinedBytes(std::string_view raw, std::string& recoded_r);
};

}  // namespace EMapi
