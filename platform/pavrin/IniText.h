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
    kValue,       // "key=value": name and value hold them, the value unquoted
};

struct Line {
    LineKind kind = LineKind::kNothing;
    Chaine name;
    Chaine value;
};

bool IsBlank(char c);

// What one line of a file says. A line holding a zero byte is malformed:
// a header then names no section, a key line is skipped.
Line ReadLine(std::string_view line);

// True when name survives being written and read back as a section name, or
// as a key: not empty, no CR or LF, no blank at either end, not starting with
// ";" or "[", and no "]" in a section name or "=" in a key.
bool IsWritableSectionName(const Chaine& name);
bool IsWritableKey(const Chaine& key);

// True when value must be written in the quoted form: it holds a CR or LF,
// starts or ends with a blank, or starts with a double quote.
bool NeedsQuotes(const Chaine& value);

// Appends value as it follows the "=" of its line: verbatim, or quoted with
// \\, \", \r and \n escaped when NeedsQuotes says so.
void AppendValue(std::string& out, const Chaine& value);

}  // namespace pylo::ini
