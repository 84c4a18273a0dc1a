// Text1252: the library's Windows-1252 text as Qt's UTF-16 text and back.
//
// Windows-1252 to UTF-16 is total: the five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the
// same value, both ways, so every Chaine comes back byte for byte. Towards
// Windows-1252, a character the code page lacks becomes "?", and NUL (which
// a Chaine cannot hold) ends the text. Pure functions, thread-safe.
#pragma once

#include <QString>

#include "foundation/Chaine.h"

namespace pylo::ui {

QString ToQString(const char* text, int length);
inline QString ToQString(const Chaine& text) {
    return ToQString(text.Text(), static_cast<int>(text.Length()));
}
// The bytes, without a terminator.
QByteArray To1252(const QString& text);
inline Chaine ToChaine(const QString& text) {
    const QByteArray bytes = To1252(text);
    return Chaine(bytes.constData(), static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace pylo::ui
