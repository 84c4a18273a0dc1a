// Decimal numbers to and from text.
#pragma once

#include <cstdint>

#include "foundation/Chaine.h"

namespace pylo {

// The signed 32-bit number in text. Every blank (0x20) is removed first; then,
// as the C runtime's decimal conversion reads it, leading white space is
// skipped, an optional sign read, and digits taken up to the first non-digit.
// No digit gives 0. Numbers outside the 32-bit range wrap modulo 2^32, so that
// an unsigned 32-bit value written by FromULong comes back with the same bits:
// "4294967295" gives -1, which the caller reads as 4294967295 when unsigned.
std::int32_t ToLong(const Chaine& text);

// target becomes the decimal text of n: a minus sign for negative values, no
// leading zeros.
void FromLong(Chaine& target, std::int32_t n);
void FromULong(Chaine& target, std::uint32_t n);

}  // namespace pylo
