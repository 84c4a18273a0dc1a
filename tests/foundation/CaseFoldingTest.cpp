#include "foundation/CaseFolding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Chaine.h"

namespace pylo {
namespace {

// The table is a contract with peers and with the host's own copy of it: check
// it at every boundary and at each of its exceptions.
TEST(CaseFoldingTest, TableAtItsBoundariesAndExceptions) {
    struct Case {
        unsigned char byte, folded;
    } cases[] = {
        {0x00, 0x00}, {0x40, 0x40}, {0x41, 0x41}, {0x60, 0x60}, {0x61, 0x41}, {0x7A, 0x5A},
        {0x7B, 0x7B}, {0x8A, 0x8A}, {0x9A, 0x9A}, {0x9F, 0x9F}, {0xC0, 0xC0}, {0xC9, 0xC9},
        {0xDF, 0xDF}, {0xE0, 0xC0}, {0xE1, 0xC0}, {0xE2, 0xC2}, {0xE9, 0xC9}, {0xEF, 0xCF},
        {0xF0, 0xF0}, {0xF1, 0xD1}, {0xF6, 0xD6}, {0xF7, 0xF7}, {0xF8, 0xD8}, {0xFD, 0xDD},
        {0xFE, 0xFE}, {0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FoldCase(c.byte), c.folded) << std::hex << int(c.byte);
    }
}

TEST(CaseFoldingTest, FoldingIsIdempotentAndOrderIsSigned) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        EXPECT_EQ(FoldCase(FoldCase(byte)), FoldCase(byte)) << b;
    }
    EXPECT_LT(FoldedOrder(0xC9), FoldedOrder('A'));
    EXPECT_LT(FoldedOrder(0xFF), FoldedOrder(0x00));
    EXPECT_LT(FoldedOrder(0x80), FoldedOrder(0xFF));
}

// CompareFolded and FoldedPrefix order texts as CompareNoCase orders the
// strings: texts of a few bytes around the folding's edges, every pair.
TEST(CaseFoldingTest, TheOrderOfBytesIsTheOrderOfStrings) {
    static const char alphabet[] = {'a',    'A',    'z',    '[',    '\x7F', '\x80',
                                    '\xC0', '\xE0', '\xE1', '\xF0', '\xFF', '0'};
    std::vector<std::string> texts = {"",           "LongKeyName1", "longkeyname1", "LongKeyName2",
                                      "LongKeyNam", "LONGKEYNAME12"};
    for (const char a : alphabet) {
        texts.emplace_back(1, a);
        for (const char b : alphabet) {
            texts.push_back({a, b});
            texts.push_back(std::string("Seven") + a + b);
            texts.push_back(std::string("EightBy") + a + b);
        }
    }
    const auto sign = [](int c) { return (c > 0) - (c < 0); };
    for (const std::string& x : texts) {
        const Chaine cx(x.c_str());
        for (const std::string& y : texts) {
            const int expected = cx.CompareNoCase(Chaine(y.c_str()));
            ASSERT_EQ(CompareFolded(x, y), expected) << x << " / " << y;
            const std::uint64_t px = FoldedPrefix(x), py = FoldedPrefix(y);
            if (px != py) {
                ASSERT_EQ(px < py ? -1 : 1, expected) << x << " / " << y;
            } else if (x.size() < 8 || y.size() < 8) {
                ASSERT_EQ(expected, 0) << x << " / " << y;
            }
            ASSERT_EQ(sign(expected), expected);
        }
    }
}

}  // namespace
}  // namespace pylo
