#include "foundation/Numbers.h"

namespace pylo {

namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Writes the decimal digits of magnitude before `end` and returns where they
// start.
char* WriteDigits(char* end, std::uint32_t magnitude) {
    do {
        *--end = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return end;
}

void Assign(Chaine& target, bool negative, std::uint32_t magnitude) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* start = WriteDigits(end, magnitude);
    if (negative) *--start = '-';
    const auto length = static_cast<std::uint32_t>(end - start);
    // Room for 16 characters, nothing of the old text kept; then the string
    // is cut to the written length and compacted.
    char* buffer = target.GetEmptyBuffer(16);
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = start[i];
    target.ReleaseBuffer(static_cast<int>(length));
}

}  // namespace

std::int32_t ToLong(const Chaine& text) {
    const char* p = text;
    const char* const end = p + text.Length();
    // Blanks are removed everywhere, which is the same as stepping over them.
    while (p != end && IsCSpace(*p)) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    while (p != end && *p == ' ') ++p;
    std::uint32_t value = 0;
    for (; p != end; ++p) {
        if (*p == ' ') continue;
        if (*p < '0' || *p > '9') break;
        value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    }
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

void FromLong(Chaine& target, std::int32_t n) {
    const bool negative = n < 0;
    const std::uint32_t magnitude = negative ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    Assign(target, negative, magnitude);
}

void FromULong(Chaine& target, std::uint32_t n) { Assign(target, false, n); }

}  // namespace pylo
