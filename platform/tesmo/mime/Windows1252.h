// Windows1252: conversions between the library's Windows-1252 text and the
// UTF-8 or declared charsets of mail.
//
// Windows-1252 to UTF-8 is total: the five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the
// same value, both ways. Towards Windows-1252, a character the code page
// lacks, a byte sequence that is not valid in its charset, and NUL (which a
// Chaine cannot hold) each become "?". An unknown or missing charset takes
// the bytes as they are. Nothing here fails; every function is thread-safe
// (iconv descriptors come from GMime's locked cache). Hosts use it for the
// UTF-8 of terminals and files.
//
// File names. A path is the file system's bytes, UTF-8 on Linux, and a
// Chaine that holds a path holds those bytes as they are: it is opened with
// them, whatever text they spell. NameToUtf8 and NameToText read such bytes
// as text: as UTF-8 when they are valid UTF-8, else as Windows-1252 (a name
// made on a system that wrote Windows-1252 names).
#pragma once

#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT Windows1252 {
public:
    // UTF-8 text as Windows-1252.
    static pylo::Chaine FromUtf8(std::string_view utf8);

    // Windows-1252 bytes as UTF-8.
    static std::string ToUtf8(std::string_view text);
    static std::string ToUtf8(const pylo::Chaine& text) {
        return ToUtf8(std::string_view(text.Text(), text.Length()));
    }

    // Bytes in charset (a MIME charset name, any case or alias) as
    // Windows-1252; charset may be null or empty.
    static pylo::Chaine FromCharset(std::string_view bytes, const char* charset);

    // True when bytes are valid UTF-8 (ASCII included).
    static bool IsUtf8(std::string_view bytes);

    // A file name or path, as UTF-8 text: the bytes unchanged when they are
    // valid UTF-8, else converted from Windows-1252.
    static std::string NameToUtf8(std::string_view bytes);
    static std::string NameToUtf8(const pylo::Chaine& bytes) {
        return NameToUtf8(std::string_view(bytes.Text(), bytes.Length()));
    }

    // The same as Windows-1252 text, to show a path in a message: a
    // character that Windows-1252 lacks becomes "?".
    static pylo::Chaine NameToText(const pylo::Chaine& bytes) {
        return FromUtf8(NameToUtf8(bytes));
    }
};

}  // namespace EMapi
