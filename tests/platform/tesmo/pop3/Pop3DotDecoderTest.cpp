// Pop3DotDecoder: dot-unstuffing of POP3 multi-line replies, fed in pieces
// split at every possible place.
#include <gtest/gtest.h>

#include <string>

#include "platform/tesmo/pop3/Pop3DotDecoder.h"

namespace {

struct Case {
    const char* name;
    std::string wire;  // what follows the +OK line
    std::string data;  // what the decoder must give
    std::size_t used;  // bytes used (the rest follows the reply)
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"Empty", ".\r\n", "", 3},
    {"OneLine", "Subject: x\r\n.\r\n", "Subject: x\r\n", 15},
    {"StuffedDot", "..hidden\r\n.\r\n", ".hidden\r\n", 13},
    {"DoubleStuffed", "...\r\n.\r\n", "..\r\n", 8},
    {"DotInsideALine", "a.b\r\n.x\r\n.\r\n", "a.b\r\nx\r\n", 12},
    {"DotAtEndOfLineIsData", "end.\r\n.\r\n", "end.\r\n", 9},
    {"BlankLines", "\r\n\r\n.\r\n", "\r\n\r\n", 7},
    {"LenientTerminator", "x\n.\n", "x\n", 4},
    {"StopsAfterTheEnd", "x\r\n.\r\n+OK next", "x\r\n", 6},
    {"DotCrWithoutLf", ".\rz\r\n.\r\n", "\rz\r\n", 8},
};

class Pop3DotDecoderTest : public ::testing::TestWithParam<Case> {};

TEST_P(Pop3DotDecoderTest, SameResultWhereverTheInputIsSplit) {
    const Case& c = GetParam();
    for (std::size_t split = 0; split <= c.wire.size(); ++split) {
        for (std::size_t second = split; second <= c.wire.size(); ++second) {
            EMapi::Pop3DotDecoder decoder;
            std::string out;
            std::size_t used = decoder.Feed(c.wire.data(), split, out);
            if (!decoder.Done()) used += decoder.Feed(c.wire.data() + split, second - split, out);
            if (!decoder.Done()) {
                used += decoder.Feed(c.wire.data() + second, c.wire.size() - second, out);
            }
            ASSERT_TRUE(decoder.Done()) << "split at " << split << "," << second;
            EXPECT_EQ(out, c.data) << "split at " << split << "," << second;
            EXPECT_EQ(used, c.used) << "split at " << split << "," << second;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Pop3DotDecoderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST(Pop3DotDecoder, UnfinishedReplyIsNotDone) {
    EMapi::Pop3DotDecoder decoder;
    std::string out;
    EXPECT_EQ(decoder.Feed("abc\r\n.", 6, out), 6u);
    EXPECT_FALSE(decoder.Done());
    EXPECT_EQ(out, "abc\r\n");
}

}  // namespace
