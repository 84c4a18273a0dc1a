// Loading a string resource in the user's language, as Windows-1252 text.
//
// A string is found in the string-table block id / 16 + 1 (see
// ResourceModule.h) and read in two attempts:
//
//   1. in the system language L of ELoc::Instance(): exactly that language,
//      or when L is 0 (no language of ours), the language-neutral lookup:
//      the block in language 0, else in the lowest language id the module has;
//   2. when that fails and L is not 0, with the language-neutral lookup.
//
// The Spanish table, whose language id (1034) is the lowest, carries the
// French texts, so on a locale without its own table the French texts show.
//
// One attempt skips the id % 16 entries before the string's own, each 2 bytes
// of count plus two bytes per code unit. It fails when the block is missing,
// when the end of the block comes before the entry's count, or when the entry
// is empty (count 0: an empty string is a missing string). A count reaching
// past the end of the block is cut to the code units that remain, so a
// damaged block never reads outside its resource.
//
// The UTF-16 text becomes Windows-1252 with its combining marks composed, as
// the Windows conversion's composite check does. Each combining sequence (a
// character and the combining marks after it) is taken in its Unicode
// composed form (NFC, by GLib) when Windows-1252 holds all of it: "e" U+0301
// becomes "é", U+212B ANGSTROM SIGN "Å". Otherwise its base takes as many of
// the marks in their order as compose into a character 1252 holds, and the
// rest stand each on their own ("e" U+0323 stays "e?"). Only sequences are
// composed: a character is never decomposed, so a precomposed character 1252
// lacks, a Hangul syllable among them, is one "?".
//
// A character that 1252 cannot hold becomes one "?" (through iconv): a
// surrogate pair counts as one character, an unpaired surrogate is one "?" on
// its own. A U+0000 ends the text, as a Chaine holds no zero byte. When iconv
// cannot convert to Windows-1252 at all, nothing is found.
#pragma once

#include <cstdint>

#include "foundation/Chaine.h"
#include "foundation/ResourceModule.h"

namespace pylo {

// target becomes string id of `module`, or empty when neither attempt finds a
// non-empty string (also for a null or invalid module). True when it was found.
bool LoadString(Chaine& target, std::uint16_t id, const ResourceModule* module);

// As above, from the module that the ResourceChain gives for block id / 16 + 1;
// target becomes empty when no module has that block.
bool LoadString(Chaine& target, std::uint16_t id);

// The StringLoader installed by default in Chaine (see Chaine.h): LoadString
// from the chain for the low 16 bits of id. target is changed only when a
// non-empty string was found.
bool LoadStringFromChain(Chaine& target, std::uint32_t id);

}  // namespace pylo
