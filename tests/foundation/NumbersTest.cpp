#include "foundation/Numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pylo {
namespace {

TEST(NumbersTest, ToLong) {
    struct Case {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {" 1 234 ", 1234},
        {"-7", -7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"- 7", -7},            // blanks are removed everywhere
        {"\t 42", 42},          // other white space only where it leads
        {"4\t2", 4},
        {"-\t7", 0},
        {"+15", 15},
        {"--5", 0},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"4294967295", -1},     // wraps, so an unsigned value keeps its bits
        {"2147483648", std::numeric_limits<std::int32_t>::min()},
        {"4294967296", 0},
        {"-1", -1},
        {"007", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(ToLong(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumbersTest, FromLongAndFromULong) {
    struct Case {
        std::int64_t n;
        bool isUnsigned;
        const char* text;
    } cases[] = {
        {0, false, "0"},
        {-1, false, "-1"},
        {std::numeric_limits<std::int32_t>::min(), false, "-2147483648"},
        {std::numeric_limits<std::int32_t>::max(), false, "2147483647"},
        {std::numeric_limits<std::uint32_t>::max(), true, "4294967295"},
        {0, true, "0"},
        {100, true, "100"},
    };
    for (const Case& c : cases) {
        Chaine target("old text that is longer than any number");
        const Chaine shared(target);
        if (c.isUnsigned)
            FromULong(target, static_cast<std::uint32_t>(c.n));
        else
            FromLong(target, static_cast<std::int32_t>(c.n));
        EXPECT_TRUE(target == c.text) << c.text << " got " << target.Text();
        EXPECT_EQ(target.Block()->capacity, 64u);  // compacted into a slot
        EXPECT_TRUE(shared == "old text that is longer than any number");
    }
}

TEST(NumbersTest, UnsignedValuesRoundTripThroughToLong) {
    for (std::uint32_t v : {0u, 1u, 2147483647u, 2147483648u, 4294967295u}) {
        Chaine text;
        FromULong(text, v);
        EXPECT_EQ(static_cast<std::uint32_t>(ToLong(text)), v);
    }
}

}  // namespace
}  // namespace pylo
