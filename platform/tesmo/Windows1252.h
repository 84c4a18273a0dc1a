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
};

}  // namespace EMapi
