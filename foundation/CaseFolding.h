// The system's case folding for Windows-1252 text.
//
// Every case-insensitive comparison in the process maps bytes through this one
// table before comparing them: Chaine::EqualsNoCase and CompareNoCase, the
// case-insensitive dictionaries, INI section and key names. A host that carries
// its own copy of the foundation must fold exactly the same way, or the
// dictionaries it shares with this library would disagree on their order.
//
//   0x61-0x7A (a-z)  -> 0x41-0x5A (A-Z)
//   0xE0-0xFE        -> the byte 0x20 lower, except 0xE1 -> 0xC0 and
//                       0xF0, 0xF7, 0xFE -> themselves
//   every other byte -> itself (0xFF included)
//
// The oddities (0xE1 folding onto 0xC0, 0xFF not folding onto 0x9F) are part of
// the contract with peers and stored files; do not "fix" them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pylo {

namespace detail {

constexpr std::array<unsigned char, 256> MakeCaseFoldTable() {
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int folded = b;
        if (b >= 0x61 && b <= 0x7A) {
            folded = b - 0x20;
        } else if (b >= 0xE0 && b <= 0xFE) {
            if (b == 0xE1)
                folded = 0xC0;
            else if (b == 0xF0 || b == 0xF7 || b == 0xFE)
                folded = b;
            else
                folded = b - 0x20;
        }
        table[static_cast<std::size_t>(b)] = static_cast<unsigned char>(folded);
    }
    return table;
}

inline constexpr std::array<unsigned char, 256> kCaseFoldTable = MakeCaseFoldTable();

}  // namespace detail

// The folded form of one byte.
constexpr unsigned char FoldCase(unsigned char byte) { return detail::kCaseFoldTable[byte]; }

// Folded bytes are ordered as signed 8-bit values: 0x80-0xFF sort before 0x00-0x7F.
constexpr int FoldedOrder(unsigned char byte) {
    return static_cast<int>(static_cast<std::int8_t>(FoldCase(byte)));
}

// The order of Chaine::CompareNoCase for texts given as bytes, none of them
// zero: -1, 0 or 1. Folded bytes compare as signed values and a text that
// ends first compares as a zero byte there.
constexpr int CompareFolded(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int x = FoldedOrder(static_cast<unsigned char>(a[i]));
        const int y = FoldedOrder(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    const int next = a.size() < b.size() ? FoldedOrder(static_cast<unsigned char>(b[n]))
                                         : -FoldedOrder(static_cast<unsigned char>(a[n]));
    return next > 0 ? -1 : 1;
}

// The first eight places of that order as one number, for sorting many texts
// fast: a text's folded bytes, each moved into unsigned order, then the end
// of the text, then zeros. When FoldedPrefix(a) < FoldedPrefix(b), a sorts
// before b; equal prefixes of texts of which one is shorter than 8 bytes mean
// equal texts, and otherwise CompareFolded decides.
constexpr std::uint64_t FoldedPrefix(std::string_view text) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const unsigned place = i < text.size()
                                   ? (FoldCase(static_cast<unsigned char>(text[i])) ^ 0x80u)
                               : i == text.size() ? 0x80u
                                                  : 0u;
        prefix = prefix << 8 | place;
    }
    return prefix;
}

}  // namespace pylo
