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

// How a value is written after the "=" of its line. A Windows reader takes a
// value as it stands, drops the blanks around it and then one pair of
// enclosing quotes, double or single, and knows no escape; every form but
// the escaped one reads the same there.
enum class ValueForm {
    kVerbatim,        // as it stands
    kInDoubleQuotes,  // "value": it is enclosed in quotes itself, or starts or ends with a blank
    kInSingleQuotes,  // 'value': the same, where "value" would read as the escaped form
    kEscaped,         // "..." with \\ \" \r \n for \ " CR LF: a value with a line break
};

// The form value is written in.
ValueForm FormOf(const Chaine& value);

// Appends value as it follows the "=" of its line, in its form.
void AppendValue(std::string& out, const Chaine& value);

}  // namespace pylo::ini
