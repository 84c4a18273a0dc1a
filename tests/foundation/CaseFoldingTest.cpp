#include "foundation/CaseFolding.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pylo
