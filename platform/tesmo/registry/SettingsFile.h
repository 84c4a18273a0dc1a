// SettingsFile: the settings file of the store as text, and the changes made
// to it.
//
// The file is plain text that a person can back up, read and edit. Every
// byte the store writes is printable ASCII or a line feed (lines it did not
// change, and a byte-order mark, stay as they were); values are never
// re-encoded (a string is its Windows-1252 bytes, escaped where needed).
//
//   # Lines starting with "#" or ";" are comments; blank lines are allowed.
//   [Pylo]
//   Server = s:"mail.example.com"
//   Port = n:993
//   "Last check" = s:"caf\xE9 \"du coin\"\r\n"
//   Token = b:AAEC/w==
//   [Pylo/Site2]
//   Empty = b:
//
// Sections. "[name]" starts the section of a key; the name's components are
// separated by "/" (or "\", read as "/"), with blanks around the whole name
// ignored and empty components dropped. A name that is not made of letters,
// digits, "_", "-", "." and "/" is written quoted: ["Odd]name/sub"]. "[]" is
// the key with an empty sub key. A section header repeated later in the file
// continues the first section of that name (the repeated header is dropped
// at the next rewrite).
//
// Values. `name = tag:value`, blanks allowed around "=". The name is either
// bare (everything before "=", its surrounding blanks removed; it is written
// bare only when made of letters, digits, "_", "-" and ".") or quoted like a
// string. The tags:
//   s:"..."  a string. Between the quotes, \\ \" \n \r \t and \xHH (two hex
//            digits, 01-FF) stand for one byte; any other byte stands for
//            itself, so text typed in an editor is read byte for byte. The
//            writer escapes every byte outside 0x20-0x7E.
//   n:DIGITS an unsigned 32-bit number in decimal (0 to 4294967295).
//   b:BASE64 binary bytes in standard base64 with padding; "b:" alone is no
//            byte.
// Tags are read in either case. A value line carries nothing else after the
// value but blanks; a line may end in CR LF.
//
// A UTF-8 byte-order mark at the start of the file (some editors add one) is
// no part of the first line; a rewrite keeps it at the start.
//
// Reading never fails. A line that cannot be read (a bad escape, a number out
// of range, a value before the first section, a header that cannot be read and
// every value under it) is ignored, and kept as it is when the file is
// rewritten; so are comments and blank lines. Only lines of values that are
// changed are rewritten. When a name occurs more than once in a section, the
// first occurrence is the value; a Set rewrites that line and removes the
// others, a Remove removes them all. Names and sections are matched without
// regard to case (Chaine::EqualsNoCase) and keep their first spelling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/FDictionnaryNoCase.h"
#include "platform/tesmo/registry/ERegValue.h"

namespace pylo {

// One stored value: `bytes` holds a string's characters or a binary value's
// bytes, `number` a number; the other field stays empty.
struct SettingValue {
    ERegValue::Kind kind = ERegValue::Kind::None;
    std::string bytes;
    std::uint32_t number = 0;

    bool operator==(const SettingValue&) const = default;
};

class SettingsFile {
public:
    // The largest file the store reads or writes.
    static constexpr std::size_t kMaxSize = std::size_t{4} << 20;

    SettingsFile();

    // The file read from text (see the format above); never fails.
    static SettingsFile Parse(std::string_view text);
    // The file as text: the byte-order mark if the text read had one, then
    // unchanged lines as they were read, each line ended by a line feed. A
    // file with no mark, section or line at all is empty text.
    std::string Text() const;

    // The section name of a sub key: components separated by "/" or "\",
    // empty components dropped, joined with "/".
    static Chaine SectionName(const Chaine& subKey);

    // Queries take section names as SectionName gives them.
    bool HasSection(const Chaine& section) const;
    // The value stored under name in section, or null.
    const SettingValue* Find(const Chaine& section, const Chaine& name) const;

    // Changes; each returns true when the file changed (a Set of the value
    // already stored changes nothing). A new section goes to the end of the
    // file; a new value after the last value of its section.
    bool AddSection(const Chaine& section);
    // value.kind must not be None.
    bool Set(const Chaine& section, const Chaine& name, const SettingValue& value);
    bool Remove(const Chaine& section, const Chaine& name);
    // Removes every value of the section; the section and its other lines stay.
    bool Clean(const Chaine& section);

private:
    struct Line {
        std::string text;  // as read or as last written, without the line feed
        bool isValue = false;
        Chaine name;  // the rest only for a value
        SettingValue value;
    };
    struct Section {
        bool hasHeader = false;  // false only for the lines before the first header
        bool usable = false;     // a section whose values count
        Chaine name;
        std::string header;  // the header line
        std::vector<Line> lines;
    };

    void AddLine(std::string_view raw);
    int SectionIndex(const Chaine& section) const;
    std::uint32_t EnsureSection(const Chaine& section, bool& created);

    std::vector<Section> sections_;            // [0]: the lines before the first header
    FDictionnaryNoCase<std::uint32_t> index_;  // usable sections by name
    std::uint32_t current_ = 0;                // while parsing: the section lines go to
    bool byteOrderMark_ = false;               // the text read started with one
};

}  // namespace pylo
