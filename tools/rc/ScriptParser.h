// The resource script language read by pylo-rc.
//
// A script (extension .rcs) is UTF-8 text, optionally starting with a byte
// order mark, made of lines; a carriage return before a line feed is ignored.
// It holds, per language, string tables and dialog templates:
//
//   # Comments run from '#' to the end of the line (outside strings).
//   language 1036
//
//   strings
//       13701 "<Défaut> (%1)"
//       13702 "Connexion réussie."
//       13700 "First part, "
//             "continued on the next line"
//   end
//
//   dialog 13709 "Paramètres"
//       group "Serveur"
//           row
//               label 0 "Adresse :"
//               edit 1001
//           end
//           edit 1002 "" digits
//       end
//       row
//           stretch
//           ok 1 "OK" default
//           cancel 2 "Annuler"
//       end
//   end
//
// Tokens are separated by blanks or tabs and never span lines:
//
//   word     a letter followed by letters, digits or '_': the keywords below
//   number   decimal digits, 0 to 65535
//   string   "..." holding any UTF-8 text except control characters, with the
//            escapes \n \r \t \" \\ (no other backslash is allowed)
//
// Grammar (one statement per line; NL is the end of a line):
//
//   script    = { "language" number NL | strings | dialog }
//   strings   = "strings" NL { number string { string } NL
//                            | string { string } NL } "end" NL
//   dialog    = "dialog" number string NL { element } "end" NL
//   element   = ( "column" | "row" ) NL { element } "end" NL
//             | "group" [ number ] string NL { element } "end" NL
//             | "stretch" NL
//             | control number [ string ] { flag } NL
//   control   = "label" | "static" | "checkbox" | "edit" | "listbox"
//             | "button" | "ok" | "cancel"
//   flag      = "digits" | "password"     (edit only)
//             | "default"                 (button, ok and cancel only)
//
// Meaning:
//
// - "language N" selects the language id of the tables and dialogs that
//   follow, until the next "language" line; there must be one before the
//   first "strings" or "dialog". A language may come back later: its entries
//   add up.
// - In "strings", a line "id text..." defines string id; the strings on one
//   line are joined. A line holding strings only continues the string of the
//   line above. An id defined twice in one language is an error. An explicit
//   "" is kept as an empty entry (which the runtime treats as missing).
// - A string is at most 65535 UTF-16 code units.
// - "dialog id title" defines dialog id (1 to 65535) once per language. Its
//   elements are laid out as a column. "column" and "row" stack their
//   elements vertically or horizontally; "group" draws a titled box around a
//   column (its id may be left out: 0). A control line gives the control's
//   kind, its id (0 = no id), its text (the label, or an edit's initial
//   value; empty when left out) and flags. Within a dialog no two controls
//   share an id other than 0. "static" is text of several lines; "stretch"
//   takes the space left in its row or column. Nesting is limited to
//   DialogTemplate::kMaxDepth levels, the dialog counting as one.
//
// The first error ends compilation; it is reported as "file:line: error: ...".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/resources/DialogTemplate.h"

namespace pylo::rc {

struct StringEntry {
    std::u16string text;
    int line = 0;
};

struct DialogEntry {
    DialogTemplate::Node root;  // kind kDialog, text = title
    int line = 0;
};

struct LanguageEntries {
    std::map<std::uint16_t, StringEntry> strings;
    std::map<std::uint16_t, DialogEntry> dialogs;
};

struct Script {
    std::map<std::uint16_t, LanguageEntries> languages;
};

// Parses the script `text`, read from file `fileName` (used in messages only).
// On failure returns false with error set to "fileName:line: error: message".
bool ParseScript(std::string_view text, const std::string& fileName, Script& script,
                 std::string& error);

}  // namespace pylo::rc
