// Formatting a string resource with inserts, in the insert syntax of the
// Windows message formatter.
//
// Escapes of a template:
//
//   %1 ... %99   the n-th insert, as a zero-terminated string. At most two
//                digits are read: "%123" is insert 12 followed by "3". An
//                optional "!s!" may follow the number; any other "!...!"
//                format, or a "!" without its closing "!", makes formatting
//                fail (write "%!" for an exclamation mark right after an
//                insert).
//   %0           ends the output here.
//   %%  %!  %.   a percent sign, an exclamation mark, a full stop.
//   "% "         a blank.
//   %n           CR LF.   %r  CR.   %t  a tab.
//
// Any other character after "%", or a "%" ending the template, makes
// formatting fail. Everything else is copied as it is, line feeds and carriage
// returns included: there is no line width and no line wrapping. Inserts are
// copied as they are, never read for escapes. A null insert is an empty
// string; an insert made with MakeResourceId is the string it names (as for a
// Chaine built from it).
//
// Formatting fails when the template refers to an insert that was not passed,
// when it is malformed, when the result would exceed 2^31 - 2 characters, or
// (FormatResource) when the string resource cannot be loaded. A failure
// leaves target unchanged. On success target's block is resized for the
// result, its old characters discarded, and filled; an insert may be target
// itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foundation/Chaine.h"

namespace pylo {

// Formats pattern with count inserts into target; true on success.
bool FormatInserts(Chaine& target, const char* pattern, const char* const* inserts,
                   std::size_t count);

// Formats string resource id (LoadString from the chain) with count inserts.
bool FormatResourceInserts(Chaine& target, std::uint16_t id, const char* const* inserts,
                           std::size_t count);

// FormatResourceInserts with the inserts given as arguments: anything that
// converts to const char*, a Chaine included.
template <typename... Inserts>
bool FormatResource(Chaine& target, std::uint16_t id, const Inserts&... inserts) {
    static_assert((std::is_convertible_v<const Inserts&, const char*> && ...),
                  "an insert must convert to const char*");
    const std::array<const char*, sizeof...(Inserts) + 1> array{
        static_cast<const char*>(inserts)..., nullptr};
    return FormatResourceInserts(target, id, array.data(), sizeof...(Inserts));
}

}  // namespace pylo
