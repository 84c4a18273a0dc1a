// The text form of an INI file, line by line: what a line says when read, and
// how names and values are written. Internal to libpavrin; EIniFile.h
// describes the format for the library's users.
//
// Blanks are spaces and tabs. A line is given without its line end (the line
// feed and a carriage return just before it are already gone).
#pragma once

#include <string>
#include <string_view>

#include "foundation/Chaine.h"

namespace pylo::ini {

enum class LineKind {
    kNothing,     // blank, comment or malformed: the line says nothing
    kSection,     // "[name]": name holds the section name
    kBadSection,  // starts with "[" but names no section: the keys after it are ignored
    kValue,       // "key=value": name and value hold them, the value as read (EIniFile.h)
    kEscapeNote,  // the comment kEscapeNote: the value on the next line is in the escaped form
};

// The comment line written before a value in the escaped form. A Windows
// reader skips it as any comment; this reader reads the next line's value
// with its escapes, and a value without it as a Windows reader does.
inline constexpr std::string_view kEscapeNote = "; escaped value: \\\\ \\\" \\r \\n";

// The views point into the line read, or for a value read with its escapes
// into the scratch string given to ReadLine.
struct Line {
    LineKind kind = LineKind::kNothing;
    std::string_view name;
    std::string_view value;
};

bool IsBlank(char c);

// What one line of a file says. A line holding a zero byte is malformed:
// a header then names no section, a key line is skipped. escaped says that
// the line before was kEscapeNote: a value in the escaped form is then read
// with its escapes, into scratch. zeroFree says that the caller knows the line
// holds no zero byte, which spares the search.
Line ReadLine(std::string_view line, bool escaped, std::string& scratch, bool zeroFree = false);

// Reads text line by line and calls take(line) with what each line says
// (a Line): a UTF-8 byte-order mark at the start is skipped, lines end with
// LF or CR LF, and a value after the line kEscapeNote is read with its
// escapes. A view into scratch is valid until take returns.
template <class Take>
void ReadLines(std::string_view text, std::string& scratch, Take take) {
    // One search of the whole text spares one per line in the usual case.
    const bool zeroFree = text.find('\0') == std::string_view::npos;
    bool escaped = false;  // the line before was kEscapeNote
    // The mark some editors put first, which would hide the first header.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const Line read = ReadLine(line, escaped, scratch, zeroFree);
        escaped = read.kind == LineKind::kEscapeNote;
        take(read);
    }
}

// True when name survives being written and read back as a section name, or
// as a key: not empty, no CR or LF, no blank at either end, not starting with
// ";" or "[", and no "]" in a section name or "=" in a key.
bool IsWritableSectionName(const Chaine& name);
bool IsWritableKey(const Chaine& key);

// How a value is written after the "=" of its line. A Windows reader takes a
// value as it stands, drops the blanks around it and then one pair of
// enclosing quotes, double or single, and knows no escape; every form but
// the escaped one reads the same there.
enum class ValueForm {
    kVerbatim,        // as it stands
    kInDoubleQuotes,  // "value": it is enclosed in quotes itself, or starts or ends with a blank
    kEscaped,         // "..." with \\ \" \r \n for \ " CR LF, after the line kEscapeNote:
                      // a value with a line break
};

// The form value is written in.
ValueForm FormOf(const Chaine& value);

// Appends the line "key=value" and its CR LF, the value in its form; before
// a value in the escaped form, the line kEscapeNote.
void AppendValueLine(std::string& out, const Chaine& key, const Chaine& value);

}  // namespace pylo::ini
