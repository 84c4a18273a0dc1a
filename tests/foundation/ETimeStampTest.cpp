#include "foundation/ETimeStamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pylo {
namespace {

TEST(ETimeStampTest, FromAmount) {
    struct Case {
        int unit;
        double amount;
        std::int64_t ticks;
    } cases[] = {
        {ETimeStamp::kSecond, 60.0, 600'000'000},
        {ETimeStamp::kSecond, 0.5, 5'000'000},
        {ETimeStamp::kNanosecond, 250.0, 2},
        {ETimeStamp::kNanosecond, -250.0, -2},  // truncated toward zero
        {ETimeStamp::kMillisecond, 1.5, 15'000},
        {ETimeStamp::kDay, 1.0, 864'000'000'000},
        {ETimeStamp::kCentury, 1.0, 31'556'736'000'000'000},
        {ETimeStamp::k100Nanoseconds, 2.9, 2},
        {42, 1.0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ETimeStamp::FromAmount(c.unit, c.amount), c.ticks) << c.unit;
}

TEST(ETimeStampTest, Dates) {
    constexpr std::int64_t kDay = 864'000'000'000;
    struct Case {
        int y, mo, d, h, mi, s, ms;
        std::int64_t ticks;
    } cases[] = {
        {2004, 3, 1, 0, 0, 0, 0, 731'640 * kDay},
        {2004, 2, 29, 0, 0, 0, 0, 731'639 * kDay},
        {1, 1, 1, 0, 0, 0, 0, 1},  // distinct from the null stamp
        {1, 1, 1, 0, 0, 0, 1, 10'000},
        {1970, 1, 1, 0, 0, 0, 0, 719'162 * kDay},
        {2000, 3, 1, 12, 30, 15, 250, 730'179 * kDay + 12 * 36'000'000'000 + 30 * 600'000'000LL +
                                           15 * 10'000'000LL + 250 * 10'000LL},
        {1900, 3, 1, 0, 0, 0, 0, 693'654 * kDay},  // 1900 is no leap year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d);
        EXPECT_EQ(ETimeStamp::FromDate(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms).Ticks(), c.ticks);
    }
}

TEST(ETimeStampTest, NowAgreesWithTheSystemClock) {
    const auto unix = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t expected =
        719'162LL * 864'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(unix).count() * 10'000;
    const ETimeStamp now = ETimeStamp::Now();
    EXPECT_NEAR(static_cast<double>(now.Ticks()), static_cast<double>(expected), 2.0 * 10'000'000);
    EXPECT_GT(now - ETimeStamp(), ETimeStamp::FromAmount(ETimeStamp::kCentury, 10.0));
}

TEST(ETimeStampTest, DifferenceAndComparison) {
    const ETimeStamp null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.Ticks(), 0);
    const ETimeStamp a = ETimeStamp::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const ETimeStamp b = ETimeStamp::Now();
    EXPECT_NEAR(static_cast<double>(b - a), 11'000'000.0, 2'000'000.0);
    EXPECT_LT(a, b);
    EXPECT_LT(null, a);

    const ETimeStamp words(0xFFFFFFFFu, 0x7FFFFFFFu);
    EXPECT_EQ(words.Ticks(), 0x7FFFFFFFFFFFFFFFLL);
    const ETimeStamp negative = ETimeStamp::FromTicks(-5);
    EXPECT_EQ(negative.Low(), 0xFFFFFFFBu);
    EXPECT_EQ(negative.High(), 0xFFFFFFFFu);
    EXPECT_LT(negative, null);  // signed comparison
}

}  // namespace
}  // namespace pylo
